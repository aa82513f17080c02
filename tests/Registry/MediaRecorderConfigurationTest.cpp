/*
 * Checks the recorder settings in three ways: the dated folders derived from them, their XML form,
 * and their use by several threads at once. The folder tests compare paths for a category, date
 * and device, then create such folders in a scratch directory. The XML tests go through ToText and
 * FromText, so that one object's output can be read into another and compared. The last test
 * replaces roots and threshold in a loop while other threads read and save the same object.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FileTestSupport.h"

namespace
{
// Sets only the date part and checks no range, so a test can also pass a month such as 13.
mu::STimeComponents Date(int year, int month, int day)
{
    mu::STimeComponents date;
    date.m_iYear = year;
    date.m_iMonth = month;
    date.m_iDay = day;
    return date;
}
} // namespace

TEST(MediaRecorderConfiguration, DatedFolders)
{
    CMediaRecorderConfiguration config;
    // The root ends with a separator here, yet the expected paths have a single one: a trailing
    // separator must not be doubled when the dated part is added.
    config.SetRootDir(L"/data/Recordings/");
    config.SetDownloadsRoot(L"/data/Downloads");

    struct SCase
    {
        EFileTransferCategory m_eCategory;
        bool m_bDeviceFolders;
        bool m_bDownloadsDeviceFolders;
        int m_iDevice;
        const wchar_t* m_szRelative;
        const wchar_t* m_szFull;
    };
    // A device folder needs a positive device number and the flag of the category itself: device
    // 12 gives "Device 12/2024/05 May/07", while 0 and -3 give the plain date. Recordings and
    // downloads each ignore the other's flag. Software updates and the undefined category use the
    // recordings root and get no device folder even with both flags on.
    const SCase cases[] = {
        {EFTC_RECORDING, false, false, 12, L"2024/05 May/07", L"/data/Recordings/2024/05 May/07"},
        {EFTC_RECORDING, true, false, 12, L"Device 12/2024/05 May/07", L"/data/Recordings/Device 12/2024/05 May/07"},
        {EFTC_RECORDING, true, false, 0, L"2024/05 May/07", L"/data/Recordings/2024/05 May/07"},
        {EFTC_RECORDING, true, false, -3, L"2024/05 May/07", L"/data/Recordings/2024/05 May/07"},
        {EFTC_DOWNLOADS, true, false, 12, L"2024/05 May/07", L"/data/Downloads/2024/05 May/07"},
        {EFTC_DOWNLOADS, false, true, 12, L"Device 12/2024/05 May/07", L"/data/Downloads/Device 12/2024/05 May/07"},
        {EFTC_SOFTWARE_UPDATE, true, true, 12, L"2024/05 May/07", L"/data/Recordings/2024/05 May/07"},
        {EFTC_UNDEFINED, true, true, 12, L"2024/05 May/07", L"/data/Recordings/2024/05 May/07"},
    };
    for (const SCase& c : cases)
    {
        config.m_bSeparateDeviceFolders = c.m_bDeviceFolders;
        config.m_bSeparateDownloadsDeviceFolders = c.m_bDownloadsDeviceFolders;
        // Filled beforehand to show that the call replaces both strings and does not append to
        // them.
        std::wstring relative = L"old", full = L"old";
        ASSERT_TRUE(config.GetDirectoryForTime(c.m_eCategory, Date(2024, 5, 7), c.m_iDevice, relative, full));
        EXPECT_EQ(c.m_szRelative, relative);
        EXPECT_EQ(c.m_szFull, full);
    }

    // Without a separate downloads root, downloads share the recordings root.
    config.SetDownloadsRoot(L"");
    // Both device folder flags are still on from the last case; device 0 keeps the device folder
    // out of these paths.
    std::wstring relative, full;
    ASSERT_TRUE(config.GetDirectoryForTime(EFTC_DOWNLOADS, Date(2023, 12, 31), 0, relative, full));
    EXPECT_EQ(L"/data/Recordings/2023/12 December/31", full);
    // A month outside the calendar is no failure: the number is kept and the name becomes
    // "Undefined".
    ASSERT_TRUE(config.GetDirectoryForTime(EFTC_RECORDING, Date(2023, 13, 1), 0, relative, full));
    EXPECT_EQ(L"2023/13 Undefined/01", relative);
}

TEST(MediaRecorderConfiguration, EmptyRootGivesNoFolder)
{
    CMediaRecorderConfiguration config;
    std::wstring relative, full;
    EXPECT_FALSE(config.GetDirectoryForTime(EFTC_RECORDING, Date(2024, 5, 7), 0, relative, full));
    // Creation has to refuse as well, or folders would be made relative to wherever the process
    // runs.
    EXPECT_FALSE(config.CreateDirectoryForNewFile(EFTC_RECORDING, Date(2024, 5, 7), 0, relative, full));
    // A downloads root alone does not serve recordings.
    config.SetDownloadsRoot(L"/data/Downloads");
    // The fallback works in one direction only: downloads may use the recordings root, but
    // recordings never use the downloads root.
    EXPECT_FALSE(config.GetDirectoryForTime(EFTC_RECORDING, Date(2024, 5, 7), 0, relative, full));
    EXPECT_EQ(L"/data/Downloads", config.GetRootDir(EFTC_DOWNLOADS));
    EXPECT_EQ(L"", config.GetRootDir(EFTC_RECORDING));
}

TEST(MediaRecorderConfiguration, CreatesEveryMissingFolder)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CMediaRecorderConfiguration config;
    // The "Recordings" folder does not exist yet either, so the call has to make the root as well
    // as the four levels below it.
    config.SetRootDir(folder.WPath("Recordings"));
    config.m_bSeparateDeviceFolders = true;
    std::wstring relative, full;
    ASSERT_TRUE(config.CreateDirectoryForNewFile(EFTC_RECORDING, Date(2024, 5, 7), 3, relative, full));
    EXPECT_EQ(folder.WPath("Recordings/Device 3/2024/05 May/07"), full);
    // FileExists answers true for a folder too, so it serves to check the deepest level.
    EXPECT_TRUE(mu::FileExists(full.c_str()));
    // Again: the folders exist already.
    EXPECT_TRUE(config.CreateDirectoryForNewFile(EFTC_RECORDING, Date(2024, 5, 7), 3, relative, full));

    // A plain file takes the place of the root. No folder can be made below a file, so the failure
    // of the file system has to come back as false.
    ASSERT_TRUE(folder.WriteFile("blocker", "x"));
    config.SetRootDir(folder.WPath("blocker"));
    EXPECT_FALSE(config.CreateDirectoryForNewFile(EFTC_RECORDING, Date(2024, 5, 7), 0, relative, full));
}

namespace
{

// Has to match g_wszProductNamespaceURI, since ToText declares the namespace from that constant
// and the expected layout is put together with this text.
const char NS[] = "xmlns:vuz=\"http://www.zededer.com/vuz\"";

// ToXML adds its own element below the node it is given, so the result is a vuz:Message with one
// vuz:MediaRecorderConfig inside.
std::string ToText(CMediaRecorderConfiguration& config)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:Message", g_wszProductNamespaceURI);
    config.ToXML(root);
    std::string text;
    document.GetXML(text);
    return text;
}

// Reads the "vuz:MediaRecorderConfig" element of the text into config.
void FromText(CMediaRecorderConfiguration& config, const std::string& text)
{
    // A failed ASSERT leaves only this helper, not the calling test; config then keeps its earlier
    // values and the caller's checks run on them.
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromText(text.data(), static_cast<int>(text.size()));
    ASSERT_TRUE(root.IsValid()) << text;
    std::wstring name;
    root.GetName(name);
    // Takes both shapes the tests use: the bare settings element, or the one ToText wraps in
    // vuz:Message.
    CEasyXMLNode element = name == L"vuz:MediaRecorderConfig" ? root : root.GetChildByName(L"vuz:MediaRecorderConfig");
    ASSERT_TRUE(element.IsValid()) << text;
    config.FromXML(element);
}

} // namespace

TEST(MediaRecorderConfiguration, DefaultsAreWrittenInTheRecordLayout)
{
    CMediaRecorderConfiguration config;
    EXPECT_EQ(8, config.GetXMLMessageType());
    void** data = nullptr;
    // Zero means there is no binary part to send beside the XML.
    EXPECT_EQ(0, config.GetExtraBinaryData(&data));
    // The whole text is compared, so the order of the elements counts too. With encryption off
    // there is no key attribute and with type None no address, while the Downloads element is
    // written even when its root is empty.
    EXPECT_EQ(std::string("<vuz:Message ") + NS +
                  "><vuz:MediaRecorderConfig vuz:SeparateDeviceFolders=\"False\"><vuz:RootDirectory/>"
                  "<vuz:FileSizeSplitThreshold>0</vuz:FileSizeSplitThreshold>"
                  "<vuz:FileTimeSplitThreshold>0</vuz:FileTimeSplitThreshold><vuz:BufferSize>0</vuz:BufferSize>"
                  "<vuz:EnableFileSystemOptimizations>False</vuz:EnableFileSystemOptimizations>"
                  "<vuz:VerifyWrites>False</vuz:VerifyWrites><vuz:RecordIfMotionDetected>True"
                  "</vuz:RecordIfMotionDetected><vuz:DeleteOldFiles>True</vuz:DeleteOldFiles>"
                  "<vuz:SignFiles>False</vuz:SignFiles><vuz:RecordLocations>True</vuz:RecordLocations>"
                  "<vuz:RecordEvents>True</vuz:RecordEvents><vuz:RecordVideoOnAlarm>False</vuz:RecordVideoOnAlarm>"
                  "<vuz:RecordAudioOnAlarm>False</vuz:RecordAudioOnAlarm>"
                  "<vuz:RecordingEventTime>60</vuz:RecordingEventTime><vuz:UseNamesInFiles>False</vuz:UseNamesInFiles>"
                  "<vuz:RecordMediaTraffic>False</vuz:RecordMediaTraffic><vuz:AudioFileFormat>Raw</vuz:AudioFileFormat>"
                  "<vuz:VideoFileFormat>Raw</vuz:VideoFileFormat>"
                  "<vuz:AudioVideoFileFormat>FLV</vuz:AudioVideoFileFormat><vuz:Encryption vuz:Enable=\"False\"/>"
                  "<vuz:RemoteFileSystem><vuz:RemoteFileSystemType>None</vuz:RemoteFileSystemType>"
                  "</vuz:RemoteFileSystem><vuz:Downloads vuz:RootDirectory=\"\" vuz:SeparateDeviceFolders=\"False\"/>"
                  "</vuz:MediaRecorderConfig></vuz:Message>",
              ToText(config));
}

TEST(MediaRecorderConfiguration, EveryFieldComesBack)
{
    // Every value set below differs from its default, so a field that is skipped on writing or
    // reading comes back as the default and is noticed. A new setting should be added here with a
    // value other than its default.
    CMediaRecorderConfiguration written;
    written.SetRootDir(L"/data/Recordings");
    written.SetDownloadsRoot(L"/data/Downloads");
    // Above 4294967296, so it survives only if the whole path from member to text and back uses 64
    // bits.
    written.m_llFileSizeSplitThreshold = 5000000000LL;
    written.m_iRecordingEventTime = 7;
    written.m_iBufferSize = 1048576;
    written.m_iFileTimeSplitThreshold = 900;
    written.m_bEnableFileSystemOptimizations = true;
    written.m_bVerifyWrites = true;
    written.m_bRecordIfMotionDetected = false;
    written.m_bDeleteOldFiles = false;
    written.m_bSignFiles = true;
    written.m_bRecordLocations = false;
    written.m_bRecordVideoOnAlarm = true;
    written.m_bRecordAudioOnAlarm = true;
    written.m_bRecordEvents = false;
    written.m_bUseNamesInFiles = true;
    written.m_bRecordMediaTraffic = true;
    written.m_bSeparateDeviceFolders = true;
    written.m_bSeparateDownloadsDeviceFolders = true;
    written.m_eAudioFileFormat = EMFF_WAV;
    written.m_eVideoFileFormat = EMFF_AVI;
    written.m_eAudioVideoFileFormat = EMFF_MP4;
    // A type other than None is needed here, as the address and the login are left out of the text
    // otherwise.
    written.m_rfsRemoteFileSystem.m_eType = ERFST_SMB;
    written.m_rfsRemoteFileSystem.m_wsAddress = L"//nas/share";
    written.m_rfsRemoteFileSystem.m_wsUserName = L"rec";
    written.m_rfsRemoteFileSystem.m_wsPassword = L"pw";
    // Must be on for the key to be written and read at all.
    written.m_feFileEncryption.m_bEnable = true;
    written.m_feFileEncryption.m_wsKey = L"scramble";

    CMediaRecorderConfiguration read;
    FromText(read, ToText(written));
    // Equal texts cover all that ToXML writes, but a field it left out would be missing from both.
    // The checks below therefore look at some members directly.
    EXPECT_EQ(ToText(written), ToText(read));
    EXPECT_EQ(L"/data/Downloads", read.GetDownloadsRoot());
    EXPECT_EQ(5000000000LL, read.m_llFileSizeSplitThreshold);
    EXPECT_EQ(EMFF_MP4, read.m_eAudioVideoFileFormat);
    EXPECT_EQ(L"pw", read.m_rfsRemoteFileSystem.m_wsPassword);
    EXPECT_EQ(L"scramble", read.m_feFileEncryption.m_wsKey);
    EXPECT_TRUE(read.m_bSeparateDownloadsDeviceFolders);
    EXPECT_TRUE(read.HasSeparateDownloadsDirectory());
}

TEST(MediaRecorderConfiguration, ReadingKeepsWhatTheTextDoesNotSet)
{
    CMediaRecorderConfiguration config;
    // These four values must survive the reading, each for a different reason: an unknown format
    // name, encryption switched off, no remote file system, and an element that is absent.
    config.m_eAudioFileFormat = EMFF_WAV;
    config.m_feFileEncryption.m_wsKey = L"kept";
    config.m_rfsRemoteFileSystem.m_wsAddress = L"//kept";
    config.m_iBufferSize = 4096;
    FromText(config, std::string("<vuz:MediaRecorderConfig ") + NS +
                         "><vuz:AudioFileFormat>Ogg</vuz:AudioFileFormat><vuz:VideoFileFormat>MP4</vuz:VideoFileFormat>"
                         "<vuz:Encryption vuz:Enable=\"False\" vuz:Key=\"ignored\"/>"
                         "<vuz:RemoteFileSystem><vuz:RemoteFileSystemType>None</vuz:RemoteFileSystemType>"
                         "<vuz:Address>ignored</vuz:Address></vuz:RemoteFileSystem></vuz:MediaRecorderConfig>");
    EXPECT_EQ(EMFF_WAV, config.m_eAudioFileFormat);   // not a name of the table
    EXPECT_EQ(EMFF_MP4, config.m_eVideoFileFormat);
    // The flag is taken from the text although the key beside it is ignored.
    EXPECT_FALSE(config.m_feFileEncryption.m_bEnable);
    EXPECT_EQ(L"kept", config.m_feFileEncryption.m_wsKey);
    EXPECT_EQ(L"//kept", config.m_rfsRemoteFileSystem.m_wsAddress);
    EXPECT_EQ(4096, config.m_iBufferSize);

    // Written with encryption off and no remote file system: no key, no address.
    std::string text = ToText(config);
    EXPECT_NE(std::string::npos, text.find("<vuz:Encryption vuz:Enable=\"False\"/>")) << text;
    // Both the key and the address contain "kept", so this one search shows that neither reached
    // the text, though both are still held in memory.
    EXPECT_EQ(std::string::npos, text.find("kept")) << text;
    EXPECT_NE(std::string::npos,
              text.find("<vuz:RemoteFileSystem><vuz:RemoteFileSystemType>None</vuz:RemoteFileSystemType>"
                        "</vuz:RemoteFileSystem>"))
        << text;
}

TEST(MediaRecorderConfiguration, SeparateDownloadsDirectory)
{
    struct SCase
    {
        const wchar_t* m_szRoot;
        const wchar_t* m_szDownloads;
        bool m_bSeparate;
    };
    // Separate means a downloads root that is not empty and differs from the recordings root. The
    // comparison is by exact text, so "recordings" and "Recordings" count as two folders. An empty
    // recordings root does not matter.
    const SCase cases[] = {
        {L"/data/Recordings", L"", false},
        {L"/data/Recordings", L"/data/Recordings", false},
        {L"/data/Recordings", L"/data/recordings", true},
        {L"/data/Recordings", L"/data/Downloads", true},
        {L"", L"/data/Downloads", true},
    };
    for (const SCase& c : cases)
    {
        CMediaRecorderConfiguration config;
        config.SetRootDir(c.m_szRoot);
        config.SetDownloadsRoot(c.m_szDownloads);
        EXPECT_EQ(c.m_bSeparate, config.HasSeparateDownloadsDirectory()) << c.m_szDownloads;
    }
}

// Label "threads": MediaRecorderConfigurationThreads.*
// The administration form replaces the settings while the recording threads read them: the
// readers always see one of the roots and one of the thresholds that were written whole, and
// the settings can be saved meanwhile.
TEST(MediaRecorderConfigurationThreads, ReadersSeeWholeValuesWhileTheSettingsAreReplaced)
{
    CMediaRecorderConfiguration config;
    // Long enough to live outside the string's own buffer.
    const std::wstring first = L"/data/first/" + std::wstring(200, L'a');
    // The roots differ in length (212 and 312 characters) as well as in content, so a mixture of
    // the two equals neither.
    const std::wstring second = L"/srv/second/" + std::wstring(300, L'b');
    const long long small = 1048576LL;
    // Small is 0x0000000000100000, so a value read half from each, such as 0x7FFFFFFF00100000,
    // matches neither of them.
    const long long large = 0x7FFFFFFF00000001LL; // both halves differ from small's
    // Set before any thread starts, so that the very first read already finds one of the expected
    // values.
    config.SetRootDir(first);
    config.SetDownloadsRoot(second);
    config.m_llFileSizeSplitThreshold = small;

    std::atomic<bool> stop(false);
    std::atomic<int> bad(0);
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&]() {
            while (!stop)
            {
                // Each root is checked by itself and not as a pair: they are replaced by two
                // separate calls, so for a moment both may hold the same text.
                std::wstring root = config.GetRootDir(EFTC_RECORDING);
                std::wstring downloads = config.GetRootDir(EFTC_DOWNLOADS);
                std::wstring relative, full;
                config.GetDirectoryForTime(EFTC_RECORDING, Date(2024, 5, 7), 3, relative, full);
                long long threshold = config.m_llFileSizeSplitThreshold;
                // compare gives 0 on a match, so the product is 0 when the path begins with either
                // root. Only the beginning is checked, because the device folder comes and goes
                // with the flag the main thread switches.
                if ((root != first && root != second) || (downloads != first && downloads != second) ||
                    full.compare(0, 5, L"/data") * full.compare(0, 4, L"/srv") != 0 ||
                    (threshold != small && threshold != large))
                    ++bad;
            }
        });
    // The saved text is not checked; this thread is here so that ToXML runs while the setters do.
    // Each round builds a new document, so only config is shared.
    std::thread saver([&]() {
        while (!stop)
        {
            CEasyXML document;
            CEasyXMLNode root = document.AddRoot(L"vuz:Root", g_wszProductNamespaceURI);
            config.ToXML(root);
        }
    });
    for (int i = 0; i < 2000; ++i)
    {
        // Even rounds write second, first and large; odd rounds write first, second and small,
        // which is also the state at the start.
        config.SetRootDir(i % 2 ? first : second);
        config.SetDownloadsRoot(i % 2 ? second : first);
        config.m_llFileSizeSplitThreshold = i % 2 ? small : large;
        // Changes in steps of three while the roots change in steps of two, so each root is met
        // with the flag on and off.
        config.m_bSeparateDeviceFolders = i % 3 == 0;
    }
    // The threads refer to locals of this test, so all of them have to be joined before it
    // returns. Joining also makes the count in bad final before it is checked.
    stop = true;
    for (std::thread& reader : readers)
        reader.join();
    saver.join();
    EXPECT_EQ(0, bad.load());
}
