// A recording's file set read through its description: the base name rule, the device and
// channels a description leaves out, the end time and duration from the index, and renaming
// and deleting the set as a whole, only inside the recordings roots.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Data/SyncXML.h"
#include "Recording/MediaFileIndexRecord.h"
#include "Recording/MediaRecorder.h"
#include "Recording/RecordingStorageInterfaces.h"
#include "Runtime/Clocks.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FileSystem.h"
#include "Support/KeepingLogger.h"
#include "Support/TextLoggerScope.h"
#include "RecorderTestSupport.h"

using namespace recordertest;
using writertest::CTempDir;
using writertest::FileExists;
using writertest::WriteFile;

namespace
{
// Narrows the URI one character at a time, which keeps the text right only as long as every
// character is ASCII.
std::string Utf8Namespace()
{
    std::wstring uri = g_wszProductNamespaceURI;
    return std::string(uri.begin(), uri.end());
}

// Builds the XML of a ".mfd" by joining strings. Nothing is escaped, so arguments must already be
// valid XML text, and channels is inserted as raw elements between the starting time and the file
// type.
std::string Description(const std::string& extension, const std::string& type, const std::string& device = "12",
                        const std::string& start = "2026/12/15 10:00:00", const std::string& channels = "")
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<vuz:MediaFileDescription xmlns:vuz=\"" +
                       Utf8Namespace() + "\" vuz:LocalDevice=\"False\">"
                       "<vuz:MediaFileExtension>" +
                       extension + "</vuz:MediaFileExtension>";
    // An empty device drops the whole element instead of writing an empty one, which is how the
    // tests get a description that leaves its device out.
    if (!device.empty())
        text += "<vuz:DeviceID>" + device + "</vuz:DeviceID>";
    text += "<vuz:StartingTime>" + start + "</vuz:StartingTime>" + channels + "<vuz:MediaFileType>" + type +
            "</vuz:MediaFileType></vuz:MediaFileDescription>";
    return text;
}

// Writes the characters only, without a terminating zero, so a file read back can be compared
// directly with the string it was made from.
void WriteText(const std::string& path, const std::string& text)
{
    WriteFile(path, TBytes(text.begin(), text.end()));
}

// A version 2 index whose records carry the given times (microseconds).
void WriteIndex(const std::string& path, const std::vector<unsigned long long>& times)
{
    // The ASSERT macros need a function returning void, and here they leave only this helper. A
    // failure is recorded, but the calling test carries on with an incomplete index.
    CFileAccess file;
    ASSERT_TRUE(file.Open(Wide(path).c_str(), CFileAccess::FM_CREATE_OVERWRITE, false));
    SMediaFileIndexRecord record;
    record.m_iVersion = 2;
    ASSERT_TRUE(record.WriteVersion(file));
    // Records describe adjoining 10-byte pieces of media, so the third one gets offset 20. An
    // empty list of times leaves an index with just its version.
    unsigned long long offset = 0;
    for (unsigned long long time : times)
    {
        // One record object is reused for all entries. The version set before the loop stays in
        // it, and only time and offset differ from entry to entry.
        record.m_ullTime = time;
        record.m_ullOffset = offset;
        record.m_uiSize = 10;
        record.m_iChannel = SCT_VIDEO_STREAM;
        offset += 10;
        ASSERT_TRUE(record.WriteToFile(file));
    }
}

// Gathers the many output arguments of GetMediaFileStatus. The channels start at -1, the value the
// tests expect where a recording has no such channel, because 0 is a real channel.
struct SStatus
{
    bool m_bResult = false;
    EMediaFileType m_eType = MFT_UNDEFINED;
    std::wstring m_wsStart, m_wsEnd, m_wsExtension;
    int m_iDuration = 0, m_iDevice = 0, m_iVideo = -1, m_iAudio = -1;
    bool m_bLocal = false;
};

// Takes the path of the set without an extension; the callers write the description at the same
// path plus ".mfd".
SStatus Status(const std::string& base)
{
    SStatus s;
    s.m_bResult = CMediaRecorder::GetMediaFileStatus(Wide(base), s.m_eType, s.m_wsStart, s.m_wsEnd, s.m_iDuration,
                                                     s.m_wsExtension, s.m_iDevice, s.m_iVideo, s.m_iAudio, s.m_bLocal);
    return s;
}

// Formats seconds as local time through the mu helpers, so the expected text follows the time zone
// of the machine running the test.
std::wstring LocalText(unsigned long long seconds)
{
    mu::STimeComponents time;
    mu::GetLocalTimeComponents(seconds, time);
    std::wstring text;
    mu::GetTimeComponentsAsString(time, text);
    return text;
}

// The way back from LocalText: reads text such as "2026/12/15 10:00:00" as local time and gives
// seconds.
unsigned long long LocalSeconds(const std::string& text)
{
    mu::STimeComponents time;
    mu::GetTimeComponentsFromString(Wide(text), time);
    unsigned long long seconds = 0;
    mu::SetLocalTimeComponents(seconds, time);
    return seconds;
}

// The roots for one test, put back to none after it.
class CRootsScope
{
public:
    // The roots are set through a static call and so outlive the test body. Tests declare this
    // object after their temporary folder, so it is destroyed first and the roots are cleared
    // before the folder object goes.
    explicit CRootsScope(const std::vector<std::string>& roots)
    {
        std::vector<std::wstring> wide;
        for (const std::string& root : roots)
            wide.push_back(Wide(root));
        CMediaRecorder::SetMediaFilesRoots(wide);
    }
    ~CRootsScope() { CMediaRecorder::SetMediaFilesRoots({}); }
};
} // namespace

TEST(MediaFileDescription, BaseNamesOfTheNumericShapeAreReadBack)
{
    // The channel in a name counts from 1 and is returned counting from 0, so "23_59_59_7_10"
    // gives device 7 and channel 9. The device may have leading zeros or many digits, while a
    // one-digit hour, an empty part, a trailing letter or a sixth part makes the name fail.
    struct
    {
        const wchar_t* m_szName;
        bool m_bResult;
        int m_iHour, m_iMinute, m_iSecond, m_iDevice, m_iChannel;
    } cases[] = {
        {L"14_03_22_0012_1", true, 14, 3, 22, 12, 0},
        {L"23_59_59_7_10", true, 23, 59, 59, 7, 9},
        {L"00_00_00_123456789_2", true, 0, 0, 0, 123456789, 1},
        {L"14_03_22_12", false, 0, 0, 0, 0, 0},
        {L"4_03_22_0012_1", false, 0, 0, 0, 0, 0},
        {L"14_03_22_0012_1a", false, 0, 0, 0, 0, 0},
        {L"14_03_22__1", false, 0, 0, 0, 0, 0},
        {L"14_03_22_0012_", false, 0, 0, 0, 0, 0},
        {L"14_03_22_0012_1_2", false, 0, 0, 0, 0, 0},
        {L"14_03_22_Gate_Front", false, 0, 0, 0, 0, 0},
        {L"", false, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_szName, c.m_szName + wcslen(c.m_szName)));
        // No case expects -1, so an output that is left unwritten on success shows up as a
        // mismatch.
        int hour = -1, minute = -1, second = -1, device = -1, channel = -1;
        ASSERT_EQ(c.m_bResult,
                  CMediaRecorder::GetMediaInformationFromBaseFileName(c.m_szName, hour, minute, second, device, channel));
        // For a refused name only the result counts; the zeros in those rows are filler and are
        // not compared.
        if (!c.m_bResult)
            continue;
        EXPECT_EQ(c.m_iHour, hour);
        EXPECT_EQ(c.m_iMinute, minute);
        EXPECT_EQ(c.m_iSecond, second);
        EXPECT_EQ(c.m_iDevice, device);
        EXPECT_EQ(c.m_iChannel, channel);
    }
}

TEST(MediaFileDescription, DeviceAndChannelsLeftOutAreTakenFromTheName)
{
    // The scope is declared after the logger it points to, so it is destroyed first and never
    // outlives that logger.
    testsupport::CKeepingLogger logger;
    testsupport::CTextLoggerScope scope(&logger);
    CTempDir dir;
    // The name's "_2" becomes channel 1, given to video or audio by the type; a mixed file takes 1
    // for video and 0 for audio. Only a device left out is replaced from the name: -3 is kept as
    // it is, with a warning and no channels, and 40 wins over the name's 12 without one.
    struct
    {
        const char* m_szName;
        const char* m_szType;
        const char* m_szDevice;
        int m_iDevice, m_iVideo, m_iAudio;
        bool m_bWarning;
    } cases[] = {
        {"14_03_22_0012_2", "Video File", "", 12, 1, -1, true},
        {"14_03_22_0012_2", "Mixed File", "", 12, 1, 0, true},
        {"14_03_22_0012_2", "Audio File", "", 12, -1, 1, true},
        {"14_03_22_Gate_Front", "Video File", "", 0, -1, -1, true},
        {"14_03_22_0012_2", "Video File", "-3", -3, -1, -1, true},
        {"14_03_22_0012_2", "Video File", "40", 40, -1, -1, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_szName) + " " + c.m_szType + " [" + c.m_szDevice + "]");
        // Several cases write the same file name, so each description has to be written right
        // before it is read.
        WriteText(dir.File(std::string(c.m_szName) + ".mfd"), Description(".H264", c.m_szType, c.m_szDevice));
        // The logger keeps messages from earlier cases, so a warning is recognised by the count
        // growing and not by the message being present.
        int before = logger.Count("Missing or invalid media file device ID");
        SStatus s = Status(dir.File(c.m_szName));
        ASSERT_TRUE(s.m_bResult);
        EXPECT_EQ(c.m_iDevice, s.m_iDevice);
        EXPECT_EQ(c.m_iVideo, s.m_iVideo);
        EXPECT_EQ(c.m_iAudio, s.m_iAudio);
        EXPECT_EQ(c.m_bWarning, logger.Count("Missing or invalid media file device ID") > before);
        EXPECT_EQ(L".H264", s.m_wsExtension);
    }
}

TEST(MediaFileDescription, DescriptionsThatCannotBeReadFailWithAWarning)
{
    testsupport::CKeepingLogger logger;
    testsupport::CTextLoggerScope scope(&logger);
    CTempDir dir;
    // No description was written under this name, so the read fails before any content is looked
    // at.
    EXPECT_FALSE(Status(dir.File("missing")).m_bResult);
    EXPECT_TRUE(logger.Has("Invalid XML description file"));

    // The XML is well formed and only the type text is unknown, which is why a different message
    // is expected than for the missing file.
    WriteText(dir.File("bad.mfd"), Description(".H264", "Video Clip"));
    EXPECT_FALSE(Status(dir.File("bad")).m_bResult);
    EXPECT_TRUE(logger.Has("Missing valid media file type information"));

    // An extension that would lead out of the folder is no extension.
    WriteText(dir.File("evil.mfd"), Description("/../../etc/passwd", "Video File"));
    EXPECT_FALSE(Status(dir.File("evil")).m_bResult);
    // The extension can also be asked for on its own, so that call has to refuse the same
    // description too.
    std::wstring extension;
    EXPECT_FALSE(CMediaRecorder::GetMediaFileExtension(Wide(dir.File("evil")), extension));
}

// The end comes from the index's own times, not from the file's change time (which on Linux
// is no creation time); without index times, from the modification time.
TEST(MediaFileDescription, EndAndDurationComeFromTheIndexTimes)
{
    // The duration is the last index time in whole seconds, rounded: 9960000 microseconds give 10
    // and 400000 give 0. The end is the start plus that, so 50400 seconds (14 hours) after 10:00
    // is midnight of the next day. 90000 seconds are 25 hours, more than a day, so the index times
    // are dropped for the modification time.
    CTempDir dir;
    const std::string start = "2026/12/15 10:00:00";
    struct
    {
        const char* m_szCase;
        std::vector<unsigned long long> m_vTimes;
        int m_iDuration;
        const wchar_t* m_szEnd;   // null: the modification time
    } cases[] = {
        {"one hour", {0, 40000, 3599960000ULL, 3600000000ULL}, 3600, L"2026/12/15 11:00:00"},
        {"rounded", {0, 9960000ULL}, 10, L"2026/12/15 10:00:10"},
        {"under a second", {0, 400000}, 0, L"2026/12/15 10:00:00"},
        {"over midnight", {0, 50400000000ULL}, 50400, L"2026/12/16 00:00:00"},
        {"over a day", {0, 90000000000ULL}, 0, nullptr},
        {"no records", {}, 0, nullptr},
    };
    // Each case gets its own base name, so no index or description of an earlier case can be
    // picked up.
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szCase);
        std::string base = dir.File("set" + std::to_string(n++));
        WriteText(base + ".mfd", Description(".H264", "Video File", "12", start));
        WriteIndex(base + ".mif", c.m_vTimes);
        // A modification time an hour and a half after the start; the change time is now.
        unsigned long long modified = LocalSeconds(start) + 5400;
        // Has to come after WriteIndex, because writing the file would set its modification time
        // to now again.
        ASSERT_TRUE(mu::SetFileTimesByPath(Wide(base + ".mif").c_str(), 0, modified, modified));
        SStatus s = Status(base);
        ASSERT_TRUE(s.m_bResult);
        EXPECT_EQ(Wide(start), s.m_wsStart);
        if (c.m_szEnd)
        {
            // The modification time lies 5400 seconds after the start, a duration none of these
            // rows expects, so a wrong fallback to it would be noticed.
            EXPECT_EQ(c.m_iDuration, s.m_iDuration);
            EXPECT_EQ(c.m_szEnd, s.m_wsEnd);
        }
        else
        {
            // Here the end is 11:30:00, 5400 seconds after the start. The duration column of these
            // rows is not used.
            EXPECT_EQ(LocalText(modified), s.m_wsEnd);
            EXPECT_EQ(5400, s.m_iDuration);
        }
    }

    // Only an older ".index" (no times in its records): the modification time.
    std::string base = dir.File("older");
    WriteText(base + ".mfd", Description(".H264", "Video File", "12", start));
    // The content is just 50 equal bytes; the expected values come from the file's time alone.
    WriteFile(base + ".index", TBytes(50, 1));
    unsigned long long modified = LocalSeconds(start) + 120;
    ASSERT_TRUE(mu::SetFileTimesByPath(Wide(base + ".index").c_str(), 0, modified, modified));
    SStatus s = Status(base);
    ASSERT_TRUE(s.m_bResult);
    EXPECT_EQ(120, s.m_iDuration);
    EXPECT_EQ(LocalText(modified), s.m_wsEnd);
}

namespace
{
// A recording set and a neighbour under a root.
struct SSetFiles
{
    // Writes two complete sets whose names differ in one digit, so a match that is too wide would
    // hit the neighbour. Except for the descriptions, each file of a set contains its own original
    // name, which lets a test tell after a rename which file it is looking at.
    explicit SSetFiles(const std::string& folder) : m_sFolder(folder)
    {
        for (const char* base : {"10_00_00_0012_1", "10_00_01_0012_1"})
        {
            WriteText(Path(base, ".mfd"), Description(".H264", "Video File"));
            for (const char* extension : {".mif", ".H264", ".sig", ".header", ".WAV", ".mif.partial", ".H264.partial"})
                WriteText(Path(base, extension), std::string(base) + extension);
        }
        // Shares the base name of the first set but has an extension that doesn't belong to a set,
        // so deleting by name prefix alone would wrongly take it.
        WriteText(folder + "/10_00_00_0012_1.txt", "not of the set");
    }
    std::string Path(const std::string& base, const std::string& extension) const
    {
        return m_sFolder + "/" + base + extension;
    }
    std::string m_sFolder;
};

// Must list the same extensions the constructor of SSetFiles writes: the delete test expects each
// of them to exist for the neighbouring set.
const char* const SET_EXTENSIONS[] = {".mfd", ".mif", ".H264", ".sig", ".header", ".WAV", ".mif.partial", ".H264.partial"};
} // namespace

TEST(MediaFileDescription, DeletingTakesTheWholeSetAndNothingElse)
{
    CTempDir dir;
    CRootsScope roots({dir.m_sPath});
    SSetFiles files(dir.m_sPath);
    // The base name is passed without an extension; the ".mfd" beside it is what makes the call
    // treat it as a set.
    ASSERT_TRUE(CMediaRecorder::DeleteMediaFiles(Wide(dir.m_sPath), L"10_00_00_0012_1"));
    for (const char* extension : SET_EXTENSIONS)
    {
        SCOPED_TRACE(extension);
        EXPECT_FALSE(FileExists(files.Path("10_00_00_0012_1", extension)));
        EXPECT_TRUE(FileExists(files.Path("10_00_01_0012_1", extension)));
    }
    EXPECT_TRUE(FileExists(dir.File("10_00_00_0012_1.txt")));

    // Without a description the name is one plain file.
    ASSERT_TRUE(CMediaRecorder::DeleteMediaFiles(Wide(dir.m_sPath), L"10_00_00_0012_1.txt"));
    EXPECT_FALSE(FileExists(dir.File("10_00_00_0012_1.txt")));
}

TEST(MediaFileDescription, RenamingMovesTheSetAndNeverOverwritesAnother)
{
    CTempDir dir;
    CRootsScope roots({dir.m_sPath});
    SSetFiles files(dir.m_sPath);
    ASSERT_TRUE(CMediaRecorder::RenameMediaFiles(Wide(dir.m_sPath), L"10_00_00_0012_1", L"kept"));
    // The two ".partial" files are not checked here, so this test says nothing about where they
    // end up.
    for (const char* extension : {".mfd", ".mif", ".H264", ".sig", ".header", ".WAV"})
    {
        SCOPED_TRACE(extension);
        EXPECT_FALSE(FileExists(files.Path("10_00_00_0012_1", extension)));
        EXPECT_TRUE(FileExists(files.Path("kept", extension)));
        // The description holds XML and not its own name, so only its place is checked.
        if (std::string(extension) == ".mfd")
            continue;
        TBytes content = writertest::ReadFile(files.Path("kept", extension));
        EXPECT_EQ(std::string("10_00_00_0012_1") + extension, std::string(content.begin(), content.end()));
    }

    // Onto an existing set: nothing of the existing set is replaced, and the result says so.
    ASSERT_FALSE(CMediaRecorder::RenameMediaFiles(Wide(dir.m_sPath), L"kept", L"10_00_01_0012_1"));
    // Checks both sides of the refused rename: the target still has its own content, and the
    // source files are still under "kept", so neither set is lost or split.
    for (const char* extension : {".mif", ".H264", ".sig"})
    {
        TBytes content = writertest::ReadFile(files.Path("10_00_01_0012_1", extension));
        EXPECT_EQ(std::string("10_00_01_0012_1") + extension, std::string(content.begin(), content.end()));
        EXPECT_TRUE(FileExists(files.Path("kept", extension)));
    }

    // An older ".index" instead of the ".mif" is enough.
    WriteText(dir.File("old.mfd"), Description(".H264", "Video File"));
    WriteText(dir.File("old.index"), "index");
    WriteText(dir.File("old.H264"), "media");
    EXPECT_TRUE(CMediaRecorder::RenameMediaFiles(Wide(dir.m_sPath), L"old", L"older"));
    EXPECT_TRUE(FileExists(dir.File("older.index")));
    // No media file: not a successful rename.
    WriteText(dir.File("bare.mfd"), Description(".H264", "Video File"));
    // With description and index present, the missing ".H264" is the one thing that can make this
    // rename fail.
    WriteText(dir.File("bare.mif"), "index");
    EXPECT_FALSE(CMediaRecorder::RenameMediaFiles(Wide(dir.m_sPath), L"bare", L"barer"));
}

TEST(MediaFileDescription, NamesAndFoldersOutsideTheRootsAreRefused)
{
    testsupport::CKeepingLogger logger;
    testsupport::CTextLoggerScope scope(&logger);
    CTempDir root, outside;
    // Three levels below the root, so a name needs three "../" to get back to it. The space in the
    // month folder is why the path is quoted for the shell.
    std::string folder = root.File("2026/12 December/15");
    ASSERT_EQ(0, system(("mkdir -p " + tooltest::Quote(folder)).c_str()));
    // The outside folder holds both a set and a plain file called "victim", so damage shows
    // whether a name is taken as a set or as a single file.
    WriteText(outside.File("victim.mfd"), Description(".H264", "Video File"));
    WriteText(outside.File("victim.H264"), "victim");
    WriteText(outside.File("victim"), "victim");
    // Through this link a path begins with the root as text while the folder it reaches lies
    // outside, so comparing path prefixes would not be enough.
    ASSERT_EQ(0, symlink(outside.m_sPath.c_str(), root.File("link").c_str()));
    // A description in the root that names a file outside through its extension.
    WriteText(root.File("evil.mfd"), Description("/../../victim", "Video File"));
    // A description that is a link to one outside.
    ASSERT_EQ(0, symlink(outside.File("victim.mfd").c_str(), root.File("linked.mfd").c_str()));

    CRootsScope roots({root.m_sPath});
    // Leads from the root to the victim by way of the parent folder, which works when both
    // temporary folders lie side by side.
    std::string relative = "../" + outside.m_sPath.substr(outside.m_sPath.rfind('/') + 1) + "/victim";
    // The rows cover names with separators or "..", a folder outside, the link reached directly
    // and through "2026/..", and last a good folder and name whose description has an extension
    // leading out. Names such as "victim..x" are refused for their form, although no such file
    // exists.
    struct
    {
        std::string m_sFolder;
        std::wstring m_wsBase;
    } cases[] = {
        {folder, Wide("../../../" + relative)},
        {folder, L"a/b"},
        {folder, L"a\\b"},
        {folder, L".."},
        {folder, L"victim..x"},
        {root.m_sPath, Wide(relative)},
        {outside.m_sPath, L"victim"},
        {root.File("link"), L"victim"},
        {root.File("2026/../link"), L"victim"},
        {root.m_sPath, L"evil"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_sFolder + " " + std::string(c.m_wsBase.begin(), c.m_wsBase.end()));
        // Each refused call has to log exactly one warning, so the delete and the rename together
        // raise the count by 2.
        int warnings = logger.CountAt(IBaseLogger::SEV_WARNING);
        EXPECT_FALSE(CMediaRecorder::DeleteMediaFiles(Wide(c.m_sFolder), c.m_wsBase));
        EXPECT_FALSE(CMediaRecorder::RenameMediaFiles(Wide(c.m_sFolder), c.m_wsBase, L"renamed"));
        EXPECT_EQ(warnings + 2, logger.CountAt(IBaseLogger::SEV_WARNING));
        EXPECT_TRUE(FileExists(outside.File("victim.mfd")));
        EXPECT_TRUE(FileExists(outside.File("victim.H264")));
        EXPECT_TRUE(FileExists(outside.File("victim")));
    }

    // A linked description is not read: its target and the files it names stay.
    CMediaRecorder::DeleteMediaFiles(Wide(root.m_sPath), L"linked");
    // Only the rename has to report failure. The result of the delete before it is left open, and
    // what counts is that the outside files remain.
    EXPECT_FALSE(CMediaRecorder::RenameMediaFiles(Wide(root.m_sPath), L"linked", L"renamed"));
    EXPECT_TRUE(FileExists(outside.File("victim.mfd")));
    EXPECT_TRUE(FileExists(outside.File("victim.H264")));

    // Without any root nothing is touched.
    CMediaRecorder::SetMediaFilesRoots({});
    WriteText(root.File("set.mfd"), Description(".H264", "Video File"));
    // The set lies in a folder that was accepted as a root until the list was emptied, so the
    // refusal comes from having no roots and not from the name.
    EXPECT_FALSE(CMediaRecorder::DeleteMediaFiles(Wide(root.m_sPath), L"set"));
    EXPECT_TRUE(FileExists(root.File("set.mfd")));
}

TEST(MediaFileDescription, StoredFilesBelongToADeviceAndAFeature)
{
    // This description is the only file created; the other paths in the table don't exist on disk.
    CTempDir dir;
    WriteText(dir.File("10_00_00_0012_1.mfd"), Description(".H264", "Video File", "12"));
    // A recording is looked up by its base name, with or without an extension, and description and
    // name both say device 12. For the other files the number in the name is the device, so
    // "000000000427" gives 427, and the server files give 0. An image without such a number and a
    // media file without a description belong to no device.
    struct
    {
        std::string m_sPath;
        bool m_bResult;
        int m_iDevice;
        EDeviceFeature m_eFeature;
    } cases[] = {
        {dir.File("10_00_00_0012_1.H264"), true, 12, EDF_PLAYBACK},
        {dir.File("10_00_00_0012_1"), true, 12, EDF_PLAYBACK},
        {dir.File("10_00_00_0012_1.mif"), true, 12, EDF_PLAYBACK},
        {dir.File("DeviceLocations_5.txt"), true, 5, EDF_VIEW_LOCATION},
        {dir.File("ServerLocations.txt"), true, 0, EDF_VIEW_LOCATION},
        {dir.File("DeviceEvents_6.txt"), true, 6, EDF_VIEW_EVENTS},
        {dir.File("DeviceLog_7.txt"), true, 7, EDF_VIEW_LOG},
        {dir.File("ServerLog.txt"), true, 0, EDF_VIEW_LOG},
        {dir.File("transfers_list_9.txt"), true, 9, EDF_VIEW_FILE_TRANSFERS},
        {dir.File("StillImage_000000000427.jpg"), true, 427, EDF_WATCH_VIDEO},
        {dir.File("Gate_Motion_5.jpg"), true, 5, EDF_WATCH_VIDEO},
        {dir.File("notes.txt"), false, 0, EDF_PLAYBACK},
        {dir.File("photo.jpg"), false, 0, EDF_PLAYBACK},
        {dir.File("other.flv"), false, 0, EDF_PLAYBACK},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_sPath);
        int device = -1;
        EDeviceFeature feature = EDF_PLAYBACK;
        ASSERT_EQ(c.m_bResult, CMediaRecorder::GetFileAssociatedDeviceAndFeatures(Wide(c.m_sPath), device, feature));
        // On failure the outputs are not compared, so the device and feature in those rows are
        // filler.
        if (c.m_bResult)
        {
            EXPECT_EQ(c.m_iDevice, device);
            EXPECT_EQ(c.m_eFeature, feature);
        }
    }
}
