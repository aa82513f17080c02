// Export of recordings: the walk over the days of a range, copying file sets, joining a
// stream's recordings of a day into one valid file per run (raw streams by bytes, containers
// through their writer), and the lists of devices with stored data.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Recording/MediaRecorder.h"
#include "Registry/EventsHistory.h"
#include "Registry/LocationsHistory.h"
#include "RecordingSetSupport.h"
#include "Support/TextLoggerScope.h"

using namespace settest;

// The empty if branch with the skip in the else lets callers end the macro with a semicolon and
// keeps it from capturing an else that follows. GTEST_SKIP returns from the enclosing function, so
// the macro belongs directly in a test body or SetUp, not in a helper whose caller would carry on.
#define SKIP_WITHOUT_TOOL(name)                                                                                       \
    if (tooltest::HasTool(name)) {} else                                                                               \
    GTEST_SKIP() << "the tool " << name << " is not installed"

namespace
{
const std::string DAY = "2024/05 May/07";

mu::STimeComponents Date(int y, int m, int d)
{
    mu::STimeComponents t;
    t.m_iYear = y;
    t.m_iMonth = m;
    t.m_iDay = d;
    return t;
}

// Gives the plain text lines in the order logged, leaving out XML records. Severity is lost, so a
// test that needs it goes through the records itself.
std::vector<std::string> Lines(const testsupport::CKeepingLogger& logger)
{
    std::vector<std::string> lines;
    for (const auto& record : logger.Records())
        if (!record.m_bXML)
            lines.push_back(record.m_sText);
    return lines;
}

// Counts lines, not hits: a line that holds the text twice counts once.
int CountContaining(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

// Sorts because a directory listing has no promised order. Each wide character is narrowed to one
// char, which holds only for ASCII names such as the ones used here.
std::vector<std::string> Sorted(const std::string& folder, const wchar_t* suffix)
{
    std::vector<std::wstring> names;
    mu::FindFiles(Wide(folder).c_str(), suffix, names);
    std::vector<std::string> out;
    for (const std::wstring& name : names)
        out.emplace_back(name.begin(), name.end());
    std::sort(out.begin(), out.end());
    return out;
}

// Only a description: enough for the device lists.
void Describe(const CTempDir& dir, const std::string& folder, const std::string& base, int device)
{
    // A failed ASSERT leaves this helper only, not the test that called it; the failure is still
    // recorded.
    ASSERT_TRUE(mu::CreateDirectoriesPath(Wide(dir.File(folder))));
    ASSERT_TRUE(WriteDescription(dir.File(folder + "/" + base), ".h264", device, "2024/05/07 10:00:00", true, false));
}

// Fixture for tests that need real media: SetUp makes one sample, from which the tests record
// their sets through RecordSet. The sample lives in its own temporary folder, apart from the
// recordings root, so it cannot turn up in a folder listing.
class CMadeMediaTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_TOOL("ffmpeg");
        SKIP_WITHOUT_TOOL("ffprobe");
        std::string why;
        if (!m_cmMedia.Make(m_tdMedia, why))
            GTEST_SKIP() << why;
        // Only the source folder is made; the target is left for the export to create.
        ASSERT_TRUE(mu::CreateDirectoriesPath(Wide(Source())));
    }
    std::string Source() const { return m_tdRoot.File("Recordings/" + DAY); }
    std::string Target() const { return m_tdRoot.File("Export/" + DAY); }

    CTempDir m_tdMedia;
    CTempDir m_tdRoot;
    CMadeMedia m_cmMedia{0x10, 1};
};
} // namespace

TEST(MediaRecorderExport, DayRangeCrossesMonthsAndStaysOutOfDeviceFolders)
{
    CTempDir dir;
    // Each folder has its own device number, so the collected set shows exactly which days were
    // visited. Besides the days at and next to both ends of the range, there is the same day in
    // another year, a day in a later month, and a matching day under a device folder.
    const struct
    {
        const char* folder;
        int device;
    } days[] = {{"2024/05 May/29", 29}, {"2024/05 May/30", 30}, {"2024/05 May/31", 31},
                {"2024/06 June/01", 1},  {"2024/06 June/02", 2},  {"2024/06 June/03", 3},
                {"2023/05 May/30", 230}, {"2024/07 July/01", 71}, {"Device 9/2024/05 May/30", 9}};
    for (const auto& day : days)
        Describe(dir, day.folder, "10_00_00_0001_1", day.device);

    // May 30 also holds the day's events and locations of devices 30 and 44.
    std::string events, locations;
    // Device 44 has no recording, only log entries, so finding it proves that the collection reads
    // the day's logs too.
    for (int device : {30, 44})
    {
        SEventHistoricalEntry event;
        event.m_iNumber = device;
        event.m_ullTime = 1717056000ULL + device;
        event.m_cdeEvent.m_eetType = SCaptureDeviceEvent::ET_AUDIO_BITRATE_CHANGE;
        event.m_cdeEvent.m_iDeviceID = device;
        std::string line;
        CEventsHistory::EntryToTextLine(event, line);
        // Entries are joined with nothing between them, so the line end has to come from
        // EntryToTextLine.
        events += line;
        SLocationHistoricalEntry fix;
        fix.m_iNumber = device;
        fix.m_ullTime = 1717056000ULL + device;
        fix.m_lpFix.m_uiDeviceID = static_cast<unsigned>(device);
        fix.m_lpFix.m_dLatitude = 45.5;
        fix.m_lpFix.m_dLongitude = 9.25;
        CLocationsHistory::EntryToTextLine(fix, line);
        locations += line;
    }
    WriteFile(dir.File("2024/05 May/30/EventsLog_2024_05_30.txt"), TBytes(events.begin(), events.end()));
    WriteFile(dir.File("2024/05 May/30/LocationsLog_2024_05_30.txt"), TBytes(locations.begin(), locations.end()));

    CDeviceIDsSet devices;
    // Both ends count: 30 May to 2 June gives devices 30, 31, 1 and 2, plus 44 from the logs.
    // Device 29 lies a day early, 3 a day late.
    CMediaRecorder::CollectDeviceIDsFromPeriod(Wide(dir.m_sPath), Date(2024, 5, 30), Date(2024, 6, 2), devices);
    EXPECT_EQ((std::set<int>{30, 31, 1, 2, 44}), static_cast<std::set<int>&>(devices));

    // The export walks the same days: only their recordings arrive.
    CMediaRecorder::SExportFilesParameters p;
    p.m_tcFrom = Date(2024, 5, 30);
    p.m_tcTo = Date(2024, 6, 2);
    // All devices with recordings are chosen, so the dates and folders alone decide which
    // recordings arrive. 44 is left out to show that the log export filters by device.
    for (int device : {29, 30, 31, 1, 2, 3, 230, 71, 9})
        p.m_disDevices.insert(device);
    p.m_wsSourceRoot = Wide(dir.m_sPath);
    p.m_wsDestination = Wide(dir.File("out"));
    testsupport::CKeepingLogger logger;
    // Passed as a plain pointer: the logger has to outlive the ExportFiles call.
    p.m_ptlLogger = &logger;
    CMediaRecorder::ExportFiles(p);
    for (const auto& day : days)
    {
        bool expected = day.device == 30 || day.device == 31 || day.device == 1 || day.device == 2;
        EXPECT_EQ(expected, FileExists(dir.File("out/" + std::string(day.folder) + "/10_00_00_0001_1.mfd")))
            << day.folder;
    }
    std::vector<std::string> lines = Lines(logger);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("Starting file export.", lines.front());
    EXPECT_EQ("File export done.", lines.back());
    // Only the chosen devices' events and locations (44 is not chosen).
    EXPECT_EQ(1, CountContaining(lines, "1 events exported to file " + dir.File("out/2024/05 May/30/EventsLog_2024_05_30.txt")));
    EXPECT_EQ(1, CountContaining(lines, "1 locations exported to file " + dir.File("out/2024/05 May/30/LocationsLog_2024_05_30.txt")));
    // Reading the exported file back shows which device's entry survived, where the log line gives
    // only a count.
    CEventsHistory exported;
    ASSERT_TRUE(exported.ReadEventsLogFile(Wide(dir.File("out/2024/05 May/30/EventsLog_2024_05_30.txt")).c_str()));
    CDeviceIDsSet exportedDevices;
    exported.GetDevices(exportedDevices);
    EXPECT_EQ((std::set<int>{30}), static_cast<std::set<int>&>(exportedDevices));

    // With device folders the recordings root holds no year folders of its own.
    CDeviceIDsSet none;
    CTempDir separate;
    Describe(separate, "Device 9/2024/05 May/30", "10_00_00_0009_1", 9);
    // The range covers the whole year, so an empty result comes from the folder layout and not
    // from the dates.
    CMediaRecorder::CollectDeviceIDsFromPeriod(Wide(separate.m_sPath), Date(2024, 1, 1), Date(2024, 12, 31), none);
    EXPECT_TRUE(none.empty());
}

TEST_F(CMadeMediaTest, CopyTakesTheChosenDevicesSetsAndSkipsAMissingSignature)
{
    // Three sets: device 5 without a signature, device 5 with one, and device 6, which is not
    // chosen. That makes 3 + 4 = 7 files to copy.
    RecordSet(m_cmMedia, Source() + "/10_00_00_0005_1", ".h264", "2024/05/07 10:00:00", 3);
    RecordSet(m_cmMedia, Source() + "/10_00_05_0005_1", ".h264", "2024/05/07 10:00:05", 3);
    WriteFile(Source() + "/10_00_05_0005_1.sig", {1, 2, 3});
    ASSERT_TRUE(WriteDescription(Source() + "/10_00_09_0006_1", ".h264", 6, "2024/05/07 10:00:09", true, false));
    WriteFile(Source() + "/10_00_09_0006_1.h264", {0, 0, 0, 1, 0x65});

    testsupport::CKeepingLogger logger;
    CDeviceIDsSet devices;
    devices.insert(5);
    CMediaRecorder::ExportDeviceMediaFilesFromFolder(Wide(Source()), Wide(Target()), devices, &logger);

    EXPECT_EQ((std::vector<std::string>{"10_00_00_0005_1.h264", "10_00_00_0005_1.mfd", "10_00_00_0005_1.mif",
                                        "10_00_05_0005_1.h264", "10_00_05_0005_1.mfd", "10_00_05_0005_1.mif",
                                        "10_00_05_0005_1.sig"}),
              Sorted(Target(), L""));
    std::vector<std::string> lines = Lines(logger);
    EXPECT_EQ(7, CountContaining(lines, "\" was copied to \""));
    EXPECT_EQ(0, CountContaining(lines, "10_00_00_0005_1.sig"));
    EXPECT_EQ(ReadFile(Source() + "/10_00_05_0005_1.h264"), ReadFile(Target() + "/10_00_05_0005_1.h264"));
}

TEST_F(CMadeMediaTest, ThreeRawRecordingsJoinIntoOneStreamWhoseIndexFindsEveryFrame)
{
    const char* bases[] = {"10_00_00_0005_1", "10_00_04_0005_1", "10_00_08_0005_1"};
    int second = 0;
    for (const char* base : bases)
    {
        // Gives 10:00:00, 10:00:04 and 10:00:08. The fixed zero before the number works for
        // seconds below 10 only.
        RecordSet(m_cmMedia, Source() + "/" + base, ".h264", "2024/05/07 10:00:0" + std::to_string(second), 3);
        second += 4;
    }
    testsupport::CKeepingLogger logger;
    CDeviceIDsSet devices;
    devices.insert(5);
    CMediaRecorder::IntegrateDeviceMediaFilesFromFolder(Wide(Source()), Wide(Target()), devices, &logger);

    EXPECT_EQ((std::vector<std::string>{"10_00_00_0005_1.h264", "10_00_00_0005_1.mfd", "10_00_00_0005_1.mif"}),
              Sorted(Target(), L""));
    const std::string joined = Target() + "/10_00_00_0005_1";
    TBytes media = ReadFile(joined + ".h264");
    TBytes source = ReadFile(Source() + "/" + bases[0] + ".h264");
    // The same sample is recorded each time, so the joined stream is three times one source, with
    // nothing added or dropped at the joins.
    ASSERT_EQ(3 * source.size(), media.size());

    // Every record points at the bytes of its frame, in order; times go on one frame step
    // after each join.
    std::vector<SMediaFileIndexRecord> sourceIndex = ReadIndex(Source() + "/" + bases[0] + ".mif");
    ASSERT_EQ(SCT_END_OF_STREAM, sourceIndex.back().m_iChannel);
    // Each recording's index closes with an end-of-stream record, while the joined index keeps a
    // single one at the very end. Removing it here leaves n records, so the joined index holds 3 *
    // n + 1.
    sourceIndex.pop_back();
    std::vector<SMediaFileIndexRecord> records = ReadIndex(joined + ".mif");
    ASSERT_EQ(3 * sourceIndex.size() + 1, records.size());
    ASSERT_EQ(SCT_END_OF_STREAM, records.back().m_iChannel);
    EXPECT_EQ(media.size(), records.back().m_ullOffset);
    for (size_t i = 0; i + 1 < records.size(); ++i)
    {
        const SMediaFileIndexRecord& r = records[i];
        // Wraps around to the matching source record: with n records per recording, joined record
        // n + 1 is compared with source record 1.
        const SMediaFileIndexRecord& s = sourceIndex[i % sourceIndex.size()];
        SCOPED_TRACE("record " + std::to_string(i));
        ASSERT_EQ(s.m_uiSize, r.m_uiSize);
        // Has to hold before the comparison below, whose iterators would otherwise run past the
        // media.
        ASSERT_LE(r.m_ullOffset + r.m_uiSize, media.size());
        EXPECT_TRUE(std::equal(media.begin() + static_cast<long>(r.m_ullOffset),
                               media.begin() + static_cast<long>(r.m_ullOffset + r.m_uiSize),
                               source.begin() + static_cast<long>(s.m_ullOffset)));
        EXPECT_EQ(s.m_uiFlags, r.m_uiFlags);
        if (i > 0)
        {
            // Unsigned, so a time that went back would wrap to a huge step and fail. A step of 0
            // is allowed for records that share a time.
            unsigned long long step = r.m_ullTime - records[i - 1].m_ullTime;
            EXPECT_TRUE(step == 0 || step == 100000) << step;
            EXPECT_GE(r.m_ullTime, records[i - 1].m_ullTime);
        }
    }
    // 90 pictures starting at 0 put the last one 89 steps later, at 8900000; size() - 2 skips the
    // closing record.
    EXPECT_EQ(89u * 100000, records[records.size() - 2].m_ullTime);

    EXPECT_EQ(90, CountVideoFrames(joined + ".h264"));
    std::vector<std::string> once = FrameHashes(Source() + "/" + bases[0] + ".h264", "v");
    std::vector<std::string> thrice = once;
    thrice.insert(thrice.end(), once.begin(), once.end());
    thrice.insert(thrice.end(), once.begin(), once.end());
    EXPECT_EQ(thrice, FrameHashes(joined + ".h264", "v"));
    std::vector<std::string> lines = Lines(logger);
    EXPECT_EQ(3, CountContaining(lines, " records from file "));
    EXPECT_EQ(3, CountContaining(lines, "bytes]."));
}

// Containers are not joined by bytes (no player reads two MP4 files put end to end): the
// frames go through the writer of the format into one file.
TEST_F(CMadeMediaTest, ContainersJoinThroughTheirWriterIntoOnePlayableFile)
{
    for (const char* extension : {".mp4", ".flv", ".avi"})
    {
        SCOPED_TRACE(extension);
        CTempDir root;
        const std::string S = root.File("in"), D = root.File("out");
        ASSERT_TRUE(mu::CreateDirectoriesPath(Wide(S)));
        const char* bases[] = {"10_00_00_0005_1", "10_00_04_0005_1", "10_00_08_0005_1"};
        std::vector<std::string> video, audio;
        for (const char* base : bases)
        {
            RecordSet(m_cmMedia, S + "/" + base, extension, "2024/05/07 10:00:00", 3);
            std::vector<std::string> v = FrameHashes(S + "/" + base + extension, "v");
            std::vector<std::string> a = PacketHashes(S + "/" + base + extension, "a");
            ASSERT_EQ(30u, v.size());
            ASSERT_FALSE(a.empty());
            // The hashes of the sources, put end to end, are what the joined file must give: a
            // lost, repeated or reordered frame would break the match.
            video.insert(video.end(), v.begin(), v.end());
            audio.insert(audio.end(), a.begin(), a.end());
        }
        testsupport::CKeepingLogger logger;
        CDeviceIDsSet devices;
        devices.insert(5);
        CMediaRecorder::IntegrateDeviceMediaFilesFromFolder(Wide(S), Wide(D), devices, &logger);

        const std::string joined = D + "/10_00_00_0005_1";
        std::vector<std::string> expected = {"10_00_00_0005_1" + std::string(extension), "10_00_00_0005_1.mfd",
                                             "10_00_00_0005_1.mif"};
        // The place of the media file depends on its extension: .avi and .flv sort before .mfd,
        // .mp4 after .mif.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, Sorted(D, L""));
        EXPECT_EQ("", ProbeErrors(joined + extension));
        EXPECT_EQ(90, CountVideoFrames(joined + extension));
        EXPECT_EQ(video, FrameHashes(joined + extension, "v"));
        EXPECT_EQ(audio, PacketHashes(joined + extension, "a"));
        ExpectIndexPointsIntoFile(joined, extension);
        // The pictures keep their pace across the joins: one frame step, or where the audio
        // of a recording ran on past its last picture (by 42 ms here), one audio frame after
        // that audio.
        std::vector<SMediaFileIndexRecord> records = ReadIndex(joined + ".mif");
        std::vector<unsigned long long> times;
        // Video records alone, as audio records in the same index have times of their own.
        for (const SMediaFileIndexRecord& r : records)
            if (r.m_iChannel == SCT_VIDEO_STREAM)
                times.push_back(r.m_ullTime);
        ASSERT_EQ(90u, times.size());
        for (size_t i = 1; i < times.size(); ++i)
        {
            // Unsigned again: a backward step passes this check by wrapping but fails the upper
            // bound below.
            EXPECT_GE(times[i] - times[i - 1], 100000u) << i;
            EXPECT_LE(times[i] - times[i - 1], 141814u) << i;
        }
    }
}

TEST_F(CMadeMediaTest, AnExtensionChangeStartsASecondRun)
{
    RecordSet(m_cmMedia, Source() + "/10_00_00_0005_1", ".flv", "2024/05/07 10:00:00", 3);
    RecordSet(m_cmMedia, Source() + "/10_00_04_0005_1", ".flv", "2024/05/07 10:00:04", 3);
    RecordSet(m_cmMedia, Source() + "/10_00_08_0005_1", ".mp4", "2024/05/07 10:00:08", 3);
    CDeviceIDsSet devices;
    devices.insert(5);
    CMediaRecorder::IntegrateDeviceMediaFilesFromFolder(Wide(Source()), Wide(Target()), devices, nullptr);
    // The two .flv recordings form one run under the first name, 2 * 30 = 60 frames; the .mp4
    // starts a new run under its own name with 30.
    EXPECT_EQ((std::vector<std::string>{"10_00_00_0005_1.flv", "10_00_00_0005_1.mfd", "10_00_00_0005_1.mif",
                                        "10_00_08_0005_1.mfd", "10_00_08_0005_1.mif", "10_00_08_0005_1.mp4"}),
              Sorted(Target(), L""));
    EXPECT_EQ(60, CountVideoFrames(Target() + "/10_00_00_0005_1.flv"));
    EXPECT_EQ(30, CountVideoFrames(Target() + "/10_00_08_0005_1.mp4"));
}

TEST_F(CMadeMediaTest, AScrambledContainerIsCopiedFileByFileWithAnError)
{
    RecordSet(m_cmMedia, Source() + "/10_00_00_0005_1", ".mp4", "2024/05/07 10:00:00", 3, "k3y");
    testsupport::CKeepingLogger logger;
    CDeviceIDsSet devices;
    devices.insert(5);
    CMediaRecorder::IntegrateDeviceMediaFilesFromFolder(Wide(Source()), Wide(Target()), devices, &logger);
    // A container that cannot be joined still has to arrive, byte for byte as it was.
    EXPECT_EQ(ReadFile(Source() + "/10_00_00_0005_1.mp4"), ReadFile(Target() + "/10_00_00_0005_1.mp4"));
    bool error = false;
    // Severity and text have to match in the same record, which is why the records are searched
    // and not the output of Lines.
    for (const auto& record : logger.Records())
        error = error || (record.m_eSeverity == IBaseLogger::SEV_ERROR &&
                          record.m_sText.find("cannot be joined") != std::string::npos);
    EXPECT_TRUE(error);
}
