// Section extraction: the recording that covers the requested time is found by its
// description, the start record by interpolation over the index, the section begins where a
// player can begin (a key frame, or parameter sets in a raw stream) and is a whole file of its
// own format that ffprobe reads; requests that find nothing leave no files behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Recording/MediaRecorder.h"
#include "RecordingSetSupport.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Support/TextLoggerScope.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MonitorMessage.h"

using namespace settest;

// The empty if branch with a trailing else lets the macro take a semicolon and stand before other
// code without capturing a later else. GTEST_SKIP returns from the function it is written in, so
// the macro belongs in a void function such as SetUp or a test body.
#define SKIP_WITHOUT_TOOL(name)                                                                                       \
    if (tooltest::HasTool(name)) {} else                                                                               \
    GTEST_SKIP() << "the tool " << name << " is not installed"

namespace
{
// The day folder relative to the recordings root. The same text is what a request carries in
// m_wsDirectory and what the reply gives back, so it must have no leading slash.
const std::string DAY = "2024/05 May/07";
// The base name starts with the start time, 10_00_00, which has to agree with the 10:00:00 that
// the tests write into the description.
const std::string BASE = "10_00_00_0005_1";

// The request carries neither a directory nor a name, so the recording has to be found from the
// time and the source device alone. Tests that search by name or timestamp fill in those fields
// afterwards.
SCaptureDeviceCommand Request(const std::string& time, int seconds)
{
    SCaptureDeviceCommand command;
    command.m_ectType = SCaptureDeviceCommand::CT_CLONE_MEDIA_SECTION;
    command.m_emrMachineRole = SCaptureDeviceCommand::MR_SERVER;
    command.m_iDeviceID = 5;
    command.m_iSourceDeviceID = 5;
    // The index and the monitors chain are arbitrary marks: the first test checks that the reply
    // carries both back unchanged.
    command.m_iIndex = 17;
    command.m_wsMonitorsChain = L"3";
    command.m_eftcStorageSource = EFTC_RECORDING;
    command.m_wsTime = Wide(time);
    command.m_iTime = seconds;
    command.m_iVideoChannel = -1;
    command.m_iAudioChannel = -1;
    return command;
}

// Lists the extracted files by their eight-character prefix, so the source recordings in the same
// folder are left out. Callers use it to check that nothing was left behind and to clear the
// folder between two extractions.
std::vector<std::string> Sections(const std::string& folder)
{
    std::vector<std::wstring> names;
    mu::FindFiles(Wide(folder).c_str(), L"", names);
    std::vector<std::string> out;
    // The names are narrowed character by character, which holds because the names used here are
    // plain ASCII.
    for (const std::wstring& name : names)
        if (name.compare(0, 8, L"Section_") == 0)
            out.emplace_back(name.begin(), name.end());
    // Directory order is not fixed, and one test compares the whole list.
    std::sort(out.begin(), out.end());
    return out;
}

class CSectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The root lies inside the temporary directory of this test, so a recording of another
        // test can never match a request.
        m_mrcConfiguration.SetRootDir(Wide(m_tdRoot.File("Recordings")));
        // The recordings are written straight into this folder with the format writers, without a
        // recorder that would create it.
        ASSERT_TRUE(mu::CreateDirectoriesPath(Wide(Folder())));
    }
    std::string Folder() const { return m_tdRoot.File("Recordings/" + DAY); }
    bool Extract(const SCaptureDeviceCommand& command, SMonitorMessage& reply)
    {
        return CMediaRecorder::ExtractMediaSection(command, &m_mrcConfiguration, reply);
    }

    CTempDir m_tdRoot;
    CMediaRecorderConfiguration m_mrcConfiguration;
};

class CMadeSectionTest : public CSectionTest
{
protected:
    // A skip in SetUp keeps the test body from running, so the tests of this class can rely on the
    // made media and on both tools.
    void SetUp() override
    {
        CSectionTest::SetUp();
        SKIP_WITHOUT_TOOL("ffmpeg");
        SKIP_WITHOUT_TOOL("ffprobe");
        std::string why;
        if (!m_cmMedia.Make(m_tdMedia, why))
            GTEST_SKIP() << why;
    }
    CTempDir m_tdMedia;
    CMadeMedia m_cmMedia{0x10, 1};
};

// A raw H.264 recording of synthetic frames: one every 100 ms for the given seconds, parameter
// sets and a key frame every keyEvery frames (2 s).
void RecordSynthetic(const std::string& basePath, int seconds, int keyEvery = 20)
{
    // The assertions below return from this helper only. A test that calls it goes on, and then
    // fails on the missing recording.
    TWriterScope<TSetWriter<CRawFileFormatWriter>> writer;
    ASSERT_TRUE(writer->Create(Wide(basePath), L".h264", L".mif"));
    writer->SetChannels(5, -1, 0);
    ASSERT_TRUE(writer->WriteFileHeader());
    for (int frame = 0; frame < seconds * 10; ++frame)
    {
        // Times are in microseconds and begin at 7 s rather than at 0. Frame 3020 is stamped
        // 7000000 + 302000000 = 309000000, yet it lies 302 s into the recording.
        unsigned long long t = 7000000 + frame * 100000ULL;
        // A key frame goes out as three packets with one timestamp: two parameter sets flagged
        // 0x10 and the key frame flagged 8. In the index these show up as flags 2 and 1, which the
        // tests check.
        if (frame % keyEvery == 0)
        {
            Put(writer.m_pWriter, SCT_VIDEO_STREAM, t, {0, 0, 0, 1, 0x67, 1, 2}, 0x10);
            Put(writer.m_pWriter, SCT_VIDEO_STREAM, t, {0, 0, 0, 1, 0x68, 3}, 0x10);
            // The last byte holds the low eight bits of the frame number, so a test can tell from
            // the media which frame a section starts with.
            Put(writer.m_pWriter, SCT_VIDEO_STREAM, t, {0, 0, 0, 1, 0x65, static_cast<unsigned char>(frame)}, 8);
        }
        else
            Put(writer.m_pWriter, SCT_VIDEO_STREAM, t, {0, 0, 0, 1, 0x41, static_cast<unsigned char>(frame)}, 0);
    }
    writer->Close();
}
} // namespace

TEST_F(CMadeSectionTest, SectionsOfEveryFormatArePlayableFilesFromAKeyFrame)
{
    // The formats share one base name and one folder, so each pass has to remove what the pass
    // before it left.
    for (const char* extension : {".flv", ".avi", ".mp4", ".h264"})
    {
        SCOPED_TRACE(extension);
        // With an earlier section still there, the new one would be named a second later,
        // Section_10_00_02_0005_1, and the name check below would fail.
        for (const std::string& name : Sections(Folder()))
            mu::DeleteFilePath(Wide(Folder() + "/" + name).c_str());
        const std::string source = Folder() + "/" + BASE;
        RecordSet(m_cmMedia, source, extension, "2024/05/07 10:00:00", 60);

        SMonitorMessage reply;
        // One second of media, asked for from one second after the recording's start.
        ASSERT_TRUE(Extract(Request("2024/05/07 10:00:01", 1), reply));
        ASSERT_EQ(SMonitorMessage::MT_NEW_MEDIA_SECTION, reply.m_emtType);
        EXPECT_EQ(L"Section_10_00_01_0005_1", reply.m_wsName);
        EXPECT_EQ(Wide(extension), reply.m_wsMediaFileExtension);
        EXPECT_EQ(Wide(DAY), reply.m_wsDirectory);
        EXPECT_EQ(L"2024/05/07 10:00:01", reply.m_wsStartingTime);
        EXPECT_EQ(17, reply.m_iIndex);
        EXPECT_EQ(L"3", reply.m_wsMonitorsChain);
        EXPECT_EQ(ESHT_NODE, reply.m_eshtStorageHostType);

        const std::string section = Folder() + "/Section_10_00_01_0005_1";
        EXPECT_EQ("", ProbeErrors(section + extension));
        // The pictures from a key frame at or after 1 s, for one second.
        std::vector<std::string> all = FrameHashes(source + extension, "v");
        // The hashes stand for the picture contents, so the section can be compared with its
        // source without relying on timestamps or container layout.
        std::vector<std::string> cut = FrameHashes(section + extension, "v");
        ASSERT_EQ(30u, all.size());
        ASSERT_FALSE(cut.empty());
        // Searching for the whole sequence shows that the section is one unbroken run of the
        // source's pictures: a lost, repeated or reordered picture would make the search fail.
        auto at = std::search(all.begin(), all.end(), cut.begin(), cut.end());
        ASSERT_NE(all.end(), at);
        size_t first = static_cast<size_t>(at - all.begin());
        // Two starts are accepted, because the start record is interpolated and may land just past
        // the key frame at picture 10; the next one is picture 20.
        EXPECT_TRUE(first == 10 || first == 20) << first;
        // Both ends of the second count, so ten pictures a second give eleven. From picture 10
        // that is min(11, 20) = 11, and from picture 20 the source ends first: min(11, 10) = 10.
        EXPECT_EQ(std::min<size_t>(11, 30 - first), cut.size());
        EXPECT_EQ(static_cast<int>(cut.size()), CountVideoFrames(section + extension));
        // The raw stream holds video alone, so there is no sound to compare.
        if (std::string(extension) != ".h264")
        {
            std::vector<std::string> audio = PacketHashes(source + extension, "a");
            std::vector<std::string> audioCut = PacketHashes(section + extension, "a");
            ASSERT_FALSE(audioCut.empty());
            EXPECT_NE(audio.end(), std::search(audio.begin(), audio.end(), audioCut.begin(), audioCut.end()));
        }

        // Its own index, from time 0, starting where a player can start.
        ExpectIndexPointsIntoFile(section, extension);
        std::vector<SMediaFileIndexRecord> records = ReadIndex(section + ".mif");
        ASSERT_FALSE(records.empty());
        // Starts at the largest value so that the first record lowers it. The minimum over all
        // records is taken because the first record need not be the earliest.
        unsigned long long earliest = ~0ULL;
        for (const SMediaFileIndexRecord& r : records)
            earliest = std::min(earliest, r.m_ullTime);
        EXPECT_EQ(0u, earliest);
        // A raw stream has to begin with its parameter sets, index flag 2. The containers are
        // judged by their first video record, which must be a key frame, flag 1.
        if (std::string(extension) == ".h264")
            EXPECT_EQ(2u, records.front().m_uiFlags & 2);
        else
        {
            auto video = std::find_if(records.begin(), records.end(), [](const SMediaFileIndexRecord& r) {
                return r.m_iChannel == SCT_VIDEO_STREAM;
            });
            ASSERT_NE(records.end(), video);
            EXPECT_EQ(1u, video->m_uiFlags & 1);
            // The sound starts with the picture (an MP4 lists it before the picture).
            unsigned long long firstAudio = ~0ULL;
            for (const SMediaFileIndexRecord& r : records)
                if (r.m_iChannel == SCT_AUDIO_STREAM)
                    firstAudio = std::min(firstAudio, r.m_ullTime);
            // Index times are in microseconds, so the first sound lies less than 23.3 ms after the
            // section's start.
            EXPECT_LT(firstAudio, 23300u);
        }
        for (const SMediaFileIndexRecord& r : records)
            if (r.m_iChannel != SCT_END_OF_STREAM)
            {
                EXPECT_LE(r.m_ullTime, 1000000u);
            }

        // Its description: the source's with the section's start.
        EMediaFileType type;
        std::wstring start, end, ext;
        int duration = 0, device = 0, v = -1, a = -1;
        bool local = false;
        // The path is given without an extension; the media file's extension is one of the
        // results.
        ASSERT_TRUE(CMediaRecorder::GetMediaFileStatus(Wide(section), type, start, end, duration, ext, device, v, a,
                                                       local));
        EXPECT_EQ(L"2024/05/07 10:00:01", start);
        EXPECT_EQ(5, device);
        EXPECT_EQ(Wide(extension), ext);
        // Removes the whole source set. Otherwise the next format would find a second media file
        // under the same base name.
        for (const std::string& suffix : {std::string(".mfd"), std::string(".mif"), std::string(extension)})
            mu::DeleteFilePath(Wide(source + suffix).c_str());
    }
}

// An MP4 still being written has no moov yet, so no codec header: a section of it would not
// play, so none is cut.
TEST_F(CMadeSectionTest, AnMP4WithoutItsMoovGivesNoSection)
{
    const std::string source = Folder() + "/" + BASE;
    RecordSet(m_cmMedia, source, ".mp4", "2024/05/07 10:00:00", 60);
    TBytes file = ReadFile(source + ".mp4");
    std::vector<SMediaFileIndexRecord> records = ReadIndex(source + ".mif");
    ASSERT_FALSE(records.empty());
    // Cutting at the offset of the last index record takes away the moov, which follows the media
    // data. The index and the description stay whole, so the request still finds its recording and
    // fails only at the codec header.
    file.resize(records.back().m_ullOffset);
    WriteFile(source + ".mp4", file);
    testsupport::CKeepingLogger logger;
    // The scope is declared after the logger and so ends before it, which keeps the logger alive
    // for as long as it is installed.
    testsupport::CTextLoggerScope scope(&logger);
    SMonitorMessage reply;
    // A true result means that the request was answered, not that a section was cut. The message
    // type tells the two apart.
    ASSERT_TRUE(Extract(Request("2024/05/07 10:00:01", 1), reply));
    EXPECT_EQ(SMonitorMessage::MT_MEDIA_SECTION_NOT_FOUND, reply.m_emtType);
    EXPECT_TRUE(Sections(Folder()).empty());
    bool logged = false;
    // The not-found reply alone would also fit a request that matched no recording, so the log has
    // to show that the missing header was the reason.
    for (const auto& record : logger.Records())
        logged = logged || record.m_sText.find("no codec header") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(CSectionTest, ThirtySecondsFromTheKeyFrameAtTheInterpolatedRecord)
{
    const std::string source = Folder() + "/" + BASE;
    // 600 s give 6000 frames, with a key frame at every 20th.
    RecordSynthetic(source, 600);
    ASSERT_TRUE(WriteDescription(source, ".h264", 5, "2024/05/07 10:00:00", true, false));
    // The duration bounds the span that a requested time must fall into. The writer is used here
    // without a recorder, so the test has to supply the description and the duration itself.
    SetDuration(source, 600);

    SMonitorMessage reply;
    // 10:05:01 is 301 s into the recording, which is frame 3010. That is no key frame, so the
    // section has to begin at frame 3020.
    SCaptureDeviceCommand command = Request("2024/05/07 10:05:01", 30);
    ASSERT_TRUE(Extract(command, reply));
    ASSERT_EQ(SMonitorMessage::MT_NEW_MEDIA_SECTION, reply.m_emtType);
    EXPECT_EQ(L"Section_10_05_01_0005_1", reply.m_wsName);

    std::vector<SMediaFileIndexRecord> records = ReadIndex(Folder() + "/Section_10_05_01_0005_1.mif");
    TBytes media = ReadFile(Folder() + "/Section_10_05_01_0005_1.h264");
    ASSERT_GE(records.size(), 4u);
    ASSERT_EQ(SCT_END_OF_STREAM, records.back().m_iChannel);
    // With the end marker gone, back() is the last frame and size() counts media records only.
    records.pop_back();
    // Parameter sets first, then the key frame; the frame that follows 30 s later is the last.
    EXPECT_EQ(2u, records[0].m_uiFlags);
    // Records 0 and 1 are the two parameter sets, so the key frame is record 2.
    EXPECT_EQ(1u, records[2].m_uiFlags);
    EXPECT_EQ(0u, records[0].m_ullTime);
    EXPECT_EQ(30000000u, records.back().m_ullTime);
    // The section runs from frame 3020 to frame 3320 with both ends included, which is 301 frames.
    // Key frames fall on 3020, 3040 and so on up to 3320, 16 of them with two parameter sets each:
    // 301 + 32 = 333 records.
    EXPECT_EQ(300u + 1 + 2 * 16, records.size());
    // The key frame is the first at or after 5 min 1 s: the one at 5 min 2 s (frame 3020).
    ASSERT_LE(records[2].m_ullOffset + records[2].m_uiSize, media.size());
    // The frame number follows the four-byte start code and the header byte. For frame 3020 it is
    // 3020 - 11 * 256 = 204.
    EXPECT_EQ(static_cast<unsigned char>(3020 % 256), media[records[2].m_ullOffset + 5]);
    // Adding up the sizes shows that the records follow one another from offset 0 with no gap or
    // overlap and end exactly at the end of the file.
    unsigned long long offset = 0;
    for (const SMediaFileIndexRecord& r : records)
    {
        EXPECT_EQ(offset, r.m_ullOffset);
        offset += r.m_uiSize;
    }
    EXPECT_EQ(media.size(), offset);

    // A timestamp instead of a time: the same start.
    for (const std::string& name : Sections(Folder()))
        mu::DeleteFilePath(Wide(Folder() + "/" + name).c_str());
    // The time text is emptied so that the timestamp decides the start.
    command.m_wsTime.clear();
    // The timestamp counts microseconds from the recording's start, not from the packets' own 7 s.
    // 301.5 s is reported as the whole second 10:05:01, and the next key frame is still the one at
    // 302 s.
    command.m_llTimestamp = 301500000;
    command.m_wsDirectory = Wide(DAY);
    ASSERT_TRUE(Extract(command, reply));
    ASSERT_EQ(SMonitorMessage::MT_NEW_MEDIA_SECTION, reply.m_emtType);
    EXPECT_EQ(L"2024/05/07 10:05:01", reply.m_wsStartingTime);
    // The name in the reply may stay the same because the first section was deleted above; the
    // media must match it byte for byte.
    EXPECT_EQ(TBytes(media), ReadFile(Folder() + "/Section_10_05_01_0005_1.h264"));
}

// The same time cut again never overwrites the earlier section: its name is moved on by a
// second while its description and the reply keep the time asked for.
TEST_F(CSectionTest, ASecondSectionOfTheSameSecondGetsANameOfItsOwn)
{
    const std::string source = Folder() + "/" + BASE;
    RecordSynthetic(source, 60);
    ASSERT_TRUE(WriteDescription(source, ".h264", 5, "2024/05/07 10:00:00", true, false));
    SetDuration(source, 60);

    // In the order the sections are made: the first gets the requested second, and each later one
    // the next second that is free.
    const char* names[] = {"Section_10_00_05_0005_1", "Section_10_00_06_0005_1", "Section_10_00_07_0005_1"};
    std::vector<TBytes> media;
    // Three different lengths, so the sizes below show which request a file belongs to.
    for (int seconds : {10, 20, 5})
    {
        SCOPED_TRACE(seconds);
        SMonitorMessage reply;
        ASSERT_TRUE(Extract(Request("2024/05/07 10:00:05", seconds), reply));
        ASSERT_EQ(SMonitorMessage::MT_NEW_MEDIA_SECTION, reply.m_emtType);
        // The number of sections collected so far picks the expected name, so media must grow once
        // per pass.
        const std::string name = names[media.size()];
        EXPECT_EQ(Wide(name), reply.m_wsName);
        EXPECT_EQ(L"2024/05/07 10:00:05", reply.m_wsStartingTime);
        CEasyXML document;
        // Reads the description file itself, since the reply alone would not show what was stored
        // on disk.
        CEasyXMLNode description = document.LoadFromFile(Wide(Folder() + "/" + name + ".mfd").c_str());
        std::wstring start;
        ASSERT_TRUE(description.GetChildValue(L"vuz:StartingTime", start));
        EXPECT_EQ(L"2024/05/07 10:00:05", start);
        media.push_back(ReadFile(Folder() + "/" + name + ".h264"));
    }
    // Each section holds what its own request asked for.
    EXPECT_LT(media[0].size(), media[1].size());
    // The 5 s section must be smaller than the 10 s one: a section written over an earlier file or
    // under the wrong name would break this order.
    EXPECT_LT(media[2].size(), media[0].size());
    // Three complete sets of media, description and index, and nothing else. The order is that of
    // the sorted list, with .h264 before .mfd before .mif.
    EXPECT_EQ((std::vector<std::string>{std::string(names[0]) + ".h264", std::string(names[0]) + ".mfd",
                                        std::string(names[0]) + ".mif", std::string(names[1]) + ".h264",
                                        std::string(names[1]) + ".mfd", std::string(names[1]) + ".mif",
                                        std::string(names[2]) + ".h264", std::string(names[2]) + ".mfd",
                                        std::string(names[2]) + ".mif"}),
              Sections(Folder()));
}

TEST_F(CSectionTest, RequestsThatFindNothingAnswerNotFoundAndLeaveNoFiles)
{
    // The first has parameter sets and a key frame only at its start: nothing to start a
    // section with after it.
    const std::string source = Folder() + "/" + BASE;
    // 30 s are 300 frames, so with a key frame every 1000 only frame 0 is one.
    RecordSynthetic(source, 30, 1000);
    ASSERT_TRUE(WriteDescription(source, ".h264", 5, "2024/05/07 10:00:00", true, false));
    SetDuration(source, 30);
    // The same device and the same start, but with a key frame every 2 s. The last request of this
    // test can therefore find a section here at a time where the first recording has none.
    const std::string other = "10_00_00_0005_2";
    RecordSynthetic(Folder() + "/" + other, 30);
    ASSERT_TRUE(WriteDescription(Folder() + "/" + other, ".h264", 5, "2024/05/07 10:00:00", true, false));
    SetDuration(Folder() + "/" + other, 30);
    // The link sits inside the day folder, so its path looks like one below the root although it
    // leads outside.
    ASSERT_EQ(0, symlink("/tmp", (Folder() + "/away").c_str()));
    const std::string away = DAY + "/away";

    // The last column separates two outcomes. True is a well-formed request that gets a not-found
    // reply; false is a request that Extract refuses, and then the reply is not looked at. The
    // table holds bare pointers, so the strings it points to have to outlive it.
    const struct
    {
        const char* what;
        const char* time;
        const char* directory;
        const char* name;
        int sourceDevice;
        bool answered;
    } cases[] = {
        {"a name that is not in the folder", "2024/05/07 10:00:05", DAY.c_str(), "10_00_00_0005_9", 5, true},
        {"the recording's own start (strict)", "2024/05/07 10:00:00", "", "", 5, true},
        {"after the recording's end", "2024/05/07 10:00:45", "", "", 5, true},
        {"another device", "2024/05/07 10:00:05", "", "", 6, true},
        {"no place to start after the time", "2024/05/07 10:00:05", DAY.c_str(), BASE.c_str(), 5, true},
        {"no time and no timestamp", "", DAY.c_str(), "", 5, false},
        {"a directory that climbs out", "2024/05/07 10:00:05", "2024/../../..", "", 5, false},
        {"a name with a separator", "2024/05/07 10:00:05", DAY.c_str(), "../x", 5, false},
        {"a link that leads out of the root", "2024/05/07 10:00:05", away.c_str(), "", 5, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SCaptureDeviceCommand command = Request(c.time, 10);
        command.m_wsDirectory = Wide(c.directory);
        command.m_wsName = Wide(c.name);
        // Set from the table in every case, so that a wrong device is tested with an otherwise
        // matching time.
        command.m_iSourceDeviceID = c.sourceDevice;
        SMonitorMessage reply;
        EXPECT_EQ(c.answered, Extract(command, reply));
        if (c.answered)
        {
            EXPECT_EQ(SMonitorMessage::MT_MEDIA_SECTION_NOT_FOUND, reply.m_emtType);
        }
        // Checked after refused requests as well as after answered ones: neither may leave a
        // partly written section.
        EXPECT_TRUE(Sections(Folder()).empty());
    }

    // By name, inside the span: found.
    SCaptureDeviceCommand command = Request("2024/05/07 10:00:05", 10);
    command.m_wsDirectory = Wide(DAY);
    command.m_wsName = Wide(other);
    // When the recording is given by name, a source device of 0 does not prevent the match.
    command.m_iSourceDeviceID = 0;
    SMonitorMessage reply;
    ASSERT_TRUE(Extract(command, reply));
    EXPECT_EQ(SMonitorMessage::MT_NEW_MEDIA_SECTION, reply.m_emtType);
    // The section ends in _1 although its source ends in _2: the number is the section's own and
    // is not copied.
    EXPECT_EQ(L"Section_10_00_05_0005_1", reply.m_wsName);
}

// A scrambled raw stream cut by bytes stays scrambled at the section's own offsets.
TEST_F(CSectionTest, AScrambledRawSectionIsScrambledAtItsOwnOffsets)
{
    const std::string source = Folder() + "/" + BASE;
    {
        TWriterScope<TSetWriter<CRawFileFormatWriter>> writer;
        ASSERT_TRUE(writer->Create(Wide(source), L".h264", L".mif"));
        writer->SetChannels(5, -1, 0);
        // The key has to be set before the header and the first packet are written, so that the
        // whole file is scrambled from its first byte.
        writer->EncryptFile(true, L"k3y!x");
        ASSERT_TRUE(writer->WriteFileHeader());
        for (int frame = 0; frame < 100; ++frame)
        {
            unsigned long long t = 1000000 + frame * 100000ULL;
            // Just one parameter set precedes each key frame here, so in a section the key frame
            // is record 1, not record 2.
            if (frame % 20 == 0)
                Put(writer.m_pWriter, SCT_VIDEO_STREAM, t, {0, 0, 0, 1, 0x67, 1, 2}, 0x10);
            Put(writer.m_pWriter, SCT_VIDEO_STREAM, t,
                {0, 0, 0, 1, static_cast<unsigned char>(frame % 20 == 0 ? 0x65 : 0x41),
                 static_cast<unsigned char>(frame)},
                frame % 20 == 0 ? 8u : 0u);
        }
        writer->Close();
    }
    ASSERT_TRUE(WriteDescription(source, ".h264", 5, "2024/05/07 10:00:00", true, false, true));
    SetDuration(source, 10);
    // The extraction takes the key from the configuration, so it must be the one the source was
    // written with.
    m_mrcConfiguration.m_feFileEncryption.m_bEnable = true;
    m_mrcConfiguration.m_feFileEncryption.m_wsKey = L"k3y!x";

    SMonitorMessage reply;
    // 3 s is frame 30, which is no key frame, so the cut begins at frame 40.
    ASSERT_TRUE(Extract(Request("2024/05/07 10:00:03", 2), reply));
    ASSERT_EQ(SMonitorMessage::MT_NEW_MEDIA_SECTION, reply.m_emtType);
    TBytes media = ReadFile(Folder() + "/Section_10_00_03_0005_1.h264");
    const std::string key = "k3y!x";
    // The key repeats every five bytes, counted from the start of the file. Frame 40's parameter
    // set lies at 2 * 7 + 40 * 6 = 254 in the source, where key position 4 applies, but at 0 in
    // the section, where position 0 applies. Bytes copied without scrambling them anew would not
    // come out here.
    for (size_t i = 0; i < media.size(); ++i)
        media[i] ^= static_cast<unsigned char>(key[i % key.size()]);
    std::vector<SMediaFileIndexRecord> records = ReadIndex(Folder() + "/Section_10_00_03_0005_1.mif");
    ASSERT_GE(records.size(), 3u);
    for (const SMediaFileIndexRecord& r : records)
    {
        if (r.m_iChannel == SCT_END_OF_STREAM)
            continue;
        ASSERT_LE(r.m_ullOffset + r.m_uiSize, media.size());
        // A start code, 0 0 0 1, at the offset of each record shows that both the unscrambling and
        // the offsets are right.
        EXPECT_EQ(0, media[r.m_ullOffset]);
        EXPECT_EQ(1, media[r.m_ullOffset + 3]);
    }
    // Parameter sets, then the key frame of frame 40 (4 s, the first at or after 3 s).
    EXPECT_EQ(0x67, media[records[0].m_ullOffset + 4]);
    EXPECT_EQ(0x65, media[records[1].m_ullOffset + 4]);
    // The byte after the header is the frame number, so 40 confirms which key frame was chosen.
    EXPECT_EQ(40, media[records[1].m_ullOffset + 5]);
}
