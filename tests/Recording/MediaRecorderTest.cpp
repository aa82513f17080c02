// The media recorder fed with device media packets: the format and extension of a recording,
// where files end by size and time, a recording of known length examined and then renamed and
// deleted as a set, failed creation, a changed image size, a volume that fills up while
// recording and a recording process killed mid-file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Recording/MediaFileIndexRecord.h"
#include "Recording/MediaRecorder.h"
#include "Recording/RecordingStorageInterfaces.h"
#include "Runtime/CalendarTime.h"
#include "Support/KeepingLogger.h"
#include "Support/TextLoggerScope.h"
#include "RecorderTestSupport.h"

using namespace recordertest;
using writertest::CTempDir;
using writertest::FileExists;
using writertest::ReadFile;
using writertest::ReadIndex;

namespace
{
// In microseconds. START is a whole number of seconds, so the offsets that the tests add to it can
// be read as seconds into the recording.
const unsigned long long START = 5000000ULL;
// 40 ms a frame is 25 frames a second, the rate of the test stream, so its 250 access units span
// 10 s.
const unsigned long long FRAME_US = 40000ULL;

// The order of the members matters. The logger is installed before the bench exists, and the bench
// gets the path of a directory already made. Destruction runs the other way, so the bench goes
// while its directory and the logger are still there.
class MediaRecorderTest : public ::testing::Test
{
protected:
    MediaRecorderTest() : m_scope(&m_logger), m_bench(m_dir.m_sPath) {}

    testsupport::CKeepingLogger m_logger;
    testsupport::CTextLoggerScope m_scope;
    CTempDir m_dir;
    CRecorderBench m_bench;
};

// An H.264 stream of 10 s at 25 frames, one key frame a second, made once by ffmpeg.
const TBytes& TestStream()
{
    // Kept for the whole process, so several tests share one ffmpeg run. Without ffmpeg it stays
    // empty, so the tests check for their tool before they ask for it.
    static TBytes stream;
    if (stream.empty())
    {
        static CTempDir dir;
        std::string path = dir.File("test.h264");
        // A key frame every 25 frames is one a second, which the tests of file lengths count on.
        // Without B-frames the stored order is the display order, so access unit i can simply be
        // stamped i * 40 ms. The bitstream filter gives the NAL units the start codes that a raw
        // recording stores.
        tooltest::Run("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 10 -c:v libx264 -g 25 -bf 0 "
                      "-pix_fmt yuv420p -bsf:v h264_mp4toannexb -f h264 " +
                      tooltest::Quote(path));
        stream = ReadFile(path);
    }
    return stream;
}

// Every packet of the access units, timed from START.
std::vector<SMediaPacket> VideoPackets(CPacketSource& source, const std::vector<SAccessUnit>& units,
                                       unsigned long long start = START)
{
    std::vector<SMediaPacket> packets;
    // The time goes with the access unit, not the packet: unit i is stamped start + i * 40 ms,
    // however many packets it is split into.
    for (size_t i = 0; i < units.size(); ++i)
        for (const SMediaPacket& packet : DevicePackets(source, units[i], start + i * FRAME_US))
            packets.push_back(packet);
    return packets;
}

// Counts index records, one for each packet written, so parameter sets are counted as well as
// pictures. The end marker is left out.
int FrameRecords(const std::string& indexPath)
{
    int frames = 0;
    for (const SMediaFileIndexRecord& record : ReadIndex(indexPath))
        if (record.m_iChannel != SCT_END_OF_STREAM)
            ++frames;
    return frames;
}

// The marker tells a file that was closed from one whose writer was stopped: the test with the
// killed process expects it in the closed files and not in the open one. An empty index counts as
// not closed.
bool EndsWithEndOfStream(const std::string& indexPath)
{
    std::vector<SMediaFileIndexRecord> records = ReadIndex(indexPath);
    return !records.empty() && records.back().m_iChannel == SCT_END_OF_STREAM;
}

// Every frame record lies inside the media file.
bool IndexFitsMedia(const std::string& indexPath, const std::string& mediaPath)
{
    // A record may end exactly at the file size; one byte beyond it fails. The end marker
    // describes no media and is passed over.
    unsigned long long size = FileSize(mediaPath);
    for (const SMediaFileIndexRecord& record : ReadIndex(indexPath))
        if (record.m_iChannel != SCT_END_OF_STREAM && record.m_ullOffset + record.m_uiSize > size)
            return false;
    return true;
}

// The size includes the four-byte start code and the header byte, so it is the exact number of
// bytes that the packet adds to a raw file. It must be at least 5, because those bytes are set
// without a check.
TBytes Nal(unsigned char header, size_t size)
{
    // The filler contains no zeros, so no second start code can appear inside the unit.
    TBytes nal(size, 0x5A);
    nal[0] = nal[1] = nal[2] = 0;
    nal[3] = 1;
    nal[4] = header;
    return nal;
}
} // namespace

TEST_F(MediaRecorderTest, FormatAndExtensionFollowTheChannelsAndTheConfiguration)
{
    // Each row gives the recorded channels, with -1 for none, the three configured formats, the
    // audio codec, and the format and extension expected. The configured format that counts is the
    // one for the row's combination of channels; the other two are there to be ignored.
    struct
    {
        const char* m_szCase;
        int m_iVideo, m_iAudio;
        EMediaFileFormat m_eAudio, m_eVideo, m_eBoth;
        EMediaCodec m_eAudioCodec;
        EMediaFileFormat m_eFormat;
        // The extension is compared exactly, upper or lower case included: raw files and WAV use
        // capitals, the other containers small letters.
        const wchar_t* m_szExtension;
    } cases[] = {
        {"video, default", 0, -1, EMFF_RAW, EMFF_RAW, EMFF_FLV, EMC_PCM_AUDIO, EMFF_RAW, L".H264"},
        {"audio PCM, default", -1, 0, EMFF_RAW, EMFF_RAW, EMFF_FLV, EMC_PCM_AUDIO, EMFF_WAV, L".WAV"},
        {"audio G.711, default", -1, 0, EMFF_RAW, EMFF_RAW, EMFF_FLV, EMC_PCMU_AUDIO, EMFF_RAW, L".PCMU"},
        {"audio AAC, any", -1, 0, EMFF_ANY, EMFF_RAW, EMFF_FLV, EMC_AAC_AUDIO, EMFF_RAW, L".AAC"},
        {"both, default", 0, 0, EMFF_RAW, EMFF_RAW, EMFF_FLV, EMC_PCM_AUDIO, EMFF_FLV, L".flv"},
        {"both, raw", 0, 0, EMFF_RAW, EMFF_RAW, EMFF_RAW, EMC_PCM_AUDIO, EMFF_FLV, L".flv"},
        {"both, WAV", 0, 0, EMFF_RAW, EMFF_RAW, EMFF_WAV, EMC_PCM_AUDIO, EMFF_AVI, L".avi"},
        {"video, MP4", 0, -1, EMFF_RAW, EMFF_MP4, EMFF_FLV, EMC_PCM_AUDIO, EMFF_MP4, L".mp4"},
        {"video, FLV", 0, -1, EMFF_RAW, EMFF_FLV, EMFF_FLV, EMC_PCM_AUDIO, EMFF_FLV, L".flv"},
        {"video, WAV", 0, -1, EMFF_RAW, EMFF_WAV, EMFF_FLV, EMC_PCM_AUDIO, EMFF_WAV, L""},
        {"audio, AVI", -1, 0, EMFF_AVI, EMFF_RAW, EMFF_FLV, EMC_PCM_AUDIO, EMFF_AVI, L".avi"},
    };
    // Some rows show a format being replaced. Raw PCM sound becomes WAV, and sound with pictures
    // becomes FLV when raw is set and AVI when WAV is set. Video set to WAV keeps that format but
    // has no extension.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szCase);
        // The configuration and the codec have to be in place before the recorder gets its first
        // packet, since the format is chosen from them.
        m_bench.m_mrcConfiguration.m_eAudioFileFormat = c.m_eAudio;
        m_bench.m_mrcConfiguration.m_eVideoFileFormat = c.m_eVideo;
        m_bench.m_mrcConfiguration.m_eAudioVideoFileFormat = c.m_eBoth;
        m_bench.m_pHub->m_cdsStatus.m_vAudioChannels[0].m_emcCodec = c.m_eAudioCodec;
        CMediaRecorder* recorder = m_bench.NewRecorder(c.m_iVideo, c.m_iAudio);
        CPacketSource source(c.m_iVideo >= 0 ? SCT_VIDEO_STREAM : SCT_AUDIO_STREAM);
        // One packet is enough to make the recorder settle on a format. Its result is not checked,
        // because the row without an extension need not produce a file.
        recorder->HandleMediaPacket(source.Frame(Nal(0x67, 20), START, 0x18));
        EXPECT_EQ(c.m_eFormat, recorder->GetMediaFileFormat());
        EXPECT_EQ(c.m_szExtension, recorder->GetExtension());
        recorder->Close();
    }
}

// The format is changed in the middle of a recording, so the recorder must end the raw file and
// open an FLV file with a different writer.
TEST_F(MediaRecorderTest, AChangedFormatGetsAWriterOfItsOwn)
{
    CMediaRecorder* recorder = m_bench.NewRecorder(0, -1);
    CPacketSource camera(SCT_VIDEO_STREAM);
    // This packet opens the first file, which is still raw, with 20 bytes.
    ASSERT_LT(0, recorder->HandleMediaPacket(camera.Frame(Nal(0x67, 20), START, 0x18)));
    m_bench.m_mrcConfiguration.m_eVideoFileFormat = EMFF_FLV;
    // Tells the recorder that its configuration has changed. The next packet carries parameter
    // sets, so a new file may begin with it.
    recorder->HandleConfigurationChange();
    recorder->HandleMediaPacket(camera.Frame(Nal(0x67, 20), START + FRAME_US, 0x18));
    EXPECT_EQ(L".flv", recorder->GetExtension());
    recorder->Close();
    std::vector<std::string> sets = DescribedSets(m_dir.m_sPath);
    ASSERT_EQ(2u, sets.size());
    // The raw file holds the first packet and nothing of the second: 20 bytes.
    EXPECT_EQ(20u, FileSize(sets[0] + ".H264"));
    TBytes flv = ReadFile(sets[1] + ".flv");
    ASSERT_GE(flv.size(), 3u);
    // An FLV file opens with these three letters, so the content changed along with the extension.
    EXPECT_EQ("FLV", std::string(flv.begin(), flv.begin() + 3));
}

TEST_F(MediaRecorderTest, FilesEndBySizeWhereANewFileMayBegin)
{
    // The limit is in bytes. The three parts below differ in where a file is allowed to end once
    // this size is reached.
    m_bench.m_mrcConfiguration.m_llFileSizeSplitThreshold = 10000;

    // Audio ends a file at any packet: four packets of 2,000 bytes after the 44-byte header.
    CMediaRecorder* audio = m_bench.NewRecorder(-1, 0);
    CPacketSource sound(SCT_AUDIO_STREAM);
    // 1000 samples of two bytes make 2000 bytes and last 125 ms, which is the step between the
    // packets below.
    TBytes pcm = Tone(1000);
    for (int i = 0; i < 12; ++i)
        EXPECT_LT(0, audio->HandleMediaPacket(sound.Packet(pcm, START + i * 125000ULL, 3)));
    audio->Close();
    std::vector<std::string> sets = DescribedSets(m_dir.m_sPath);
    // A file holds 44 + 4 * 2000 = 8044 bytes, and a fifth packet would bring it to 10044, over
    // the limit. Twelve packets therefore make three files of half a second each, and two of them
    // begin within the same second.
    ASSERT_EQ(3u, sets.size()) << "files of one second keep their own names";
    for (const std::string& set : sets)
    {
        EXPECT_EQ(8044u, FileSize(set + ".WAV"));
        EXPECT_EQ(4, FrameRecords(set + ".mif"));
    }
    // Each set is removed with all its files, so that the next part counts only its own.
    for (const std::string& set : sets)
        ASSERT_EQ(0, system(("rm -f " + tooltest::Quote(set) + ".*").c_str()));

    // Once parameter sets were seen, a file grows past the size until the next of them.
    CMediaRecorder* video = m_bench.NewRecorder(0, -1);
    CPacketSource camera(SCT_VIDEO_STREAM);
    unsigned long long time = START;
    // One group is 12 + 6 + 4000 + 4 * 1500 = 10018 bytes. The limit is passed by the fourth small
    // frame, but that frame still goes into the same file, since a new one has to wait for the
    // next parameter sets.
    for (int gop = 0; gop < 3; ++gop)
    {
        video->HandleMediaPacket(camera.Frame(Nal(0x67, 12), time, 0x18));
        video->HandleMediaPacket(camera.Frame(Nal(0x68, 6), time, 0x18));
        video->HandleMediaPacket(camera.Frame(Nal(0x65, 4000), time, 8));
        // The time moves on inside the call, so the small frames are stamped 40, 80, 120 and 160
        // ms after the key frame. The step after the loop puts the next group at 200 ms.
        for (int p = 1; p < 5; ++p)
            video->HandleMediaPacket(camera.Frame(Nal(0x41, 1500), time += FRAME_US, 0));
        time += FRAME_US;
    }
    video->Close();
    sets = DescribedSets(m_dir.m_sPath);
    ASSERT_EQ(3u, sets.size());
    for (const std::string& set : sets)
    {
        TBytes media = ReadFile(set + ".H264");
        // 10018 bytes, more than the limit: the group was kept whole instead of being split at its
        // last frame.
        EXPECT_EQ(12u + 6 + 4000 + 4 * 1500, media.size());
        ASSERT_GT(media.size(), 5u);
        EXPECT_EQ(0x67, media[4]) << "every file begins with the parameter sets";
    }
    for (const std::string& set : sets)
        ASSERT_EQ(0, system(("rm -f " + tooltest::Quote(set) + ".*").c_str()));

    // Video that never carried parameter sets ends a file at any packet.
    CMediaRecorder* plain = m_bench.NewRecorder(0, -1);
    CPacketSource bare(SCT_VIDEO_STREAM);
    // Two packets of 6000 bytes would exceed 10000, and with no parameter sets to wait for, each
    // packet ends up in a file of its own.
    for (int i = 0; i < 4; ++i)
        plain->HandleMediaPacket(bare.Frame(Nal(0x41, 6000), START + i * FRAME_US, 0));
    plain->Close();
    EXPECT_EQ(4u, DescribedSets(m_dir.m_sPath).size());
}

// Sound can end a file at any packet, so here the time limit alone decides where the files end.
TEST_F(MediaRecorderTest, FilesEndWhenMoreThanTheTimeLimitHasPassed)
{
    m_bench.m_mrcConfiguration.m_iFileTimeSplitThreshold = 60;
    CMediaRecorder* recorder = m_bench.NewRecorder(-1, 0);
    CPacketSource sound(SCT_AUDIO_STREAM);
    TBytes pcm = Tone(100);
    // Seconds after the first packet, and the file each packet lands in.
    struct
    {
        // Microseconds after the first packet. At 60.9 s the first file still takes the packet,
        // because 60 whole seconds are not more than 60; at 61.0 s a new file begins. The limit
        // then counts from that file's own start, so the next one begins at 122.0 s, which is 61 s
        // later.
        unsigned long long m_ullOffset;
        int m_iFile;
    } packets[] = {{0, 0}, {30000000, 0}, {60900000, 0}, {61000000, 1}, {90000000, 1}, {122000000, 2}, {122100000, 2}};
    for (const auto& p : packets)
        recorder->HandleMediaPacket(sound.Packet(pcm, START + p.m_ullOffset, 3));
    recorder->Close();
    std::vector<std::string> sets = DescribedSets(m_dir.m_sPath);
    ASSERT_EQ(3u, sets.size());
    // Filled from the table so that the two cannot drift apart; it comes to 3, 2 and 2 packets.
    int expected[3] = {0, 0, 0};
    for (const auto& p : packets)
        ++expected[p.m_iFile];
    for (size_t i = 0; i < sets.size(); ++i)
        EXPECT_EQ(expected[i], FrameRecords(sets[i] + ".mif")) << sets[i];
}

// Ten seconds of video recorded, examined by its description and index, read by ffprobe, and
// renamed and deleted as one set.
TEST_F(MediaRecorderTest, ARecordingOfKnownLengthIsExaminedRenamedAndDeleted)
{
    // Has to come before TestStream, which would otherwise return an empty stream and fail the
    // count below.
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    std::vector<SAccessUnit> units = AccessUnits(TestStream());
    ASSERT_EQ(250u, units.size());
    CMediaRecorder* recorder = m_bench.NewRecorder(0, -1);
    CPacketSource camera(SCT_VIDEO_STREAM);
    TBytes expected;
    // A positive result is the number of bytes that the packet added to the file, so for a raw
    // recording the sum must equal the size of the stream.
    long long grown = 0;
    for (const SMediaPacket& packet : VideoPackets(camera, units))
    {
        int result = recorder->HandleMediaPacket(packet);
        ASSERT_GE(result, 0);
        grown += result;
    }
    // A raw recording is the NAL units one after another with nothing added, so the expected file
    // can be built from the units alone.
    for (const SAccessUnit& unit : units)
        for (const TBytes& nal : unit.m_vNalUnits)
            expected.insert(expected.end(), nal.begin(), nal.end());
    EXPECT_EQ(static_cast<long long>(expected.size()), grown);
    // Folder and name are taken while the file is open, so that the same pair can be asked about
    // again after Close.
    std::wstring relative = recorder->GetRelativeFolder();
    std::wstring name = recorder->GetMediaFileName();
    EXPECT_TRUE(recorder->IsWritingFile(relative, name));
    recorder->Close();
    // The answer depends on the file being open, not on its existence: it is still on the disk at
    // this point.
    EXPECT_FALSE(recorder->IsWritingFile(relative, name));

    std::vector<std::string> sets = DescribedSets(m_dir.m_sPath);
    ASSERT_EQ(1u, sets.size());
    const std::string base = sets[0];
    EXPECT_EQ(expected, ReadFile(base + ".H264"));
    EXPECT_EQ("250\n", writertest::Output("ffprobe -v error -count_frames -show_entries stream=nb_read_frames "
                                          "-of csv=p=0 " + tooltest::Quote(base + ".H264")));

    // The starting values differ from the results expected below, so a value that the call left
    // unset would be noticed.
    EMediaFileType type = MFT_UNDEFINED;
    std::wstring start, end, extension;
    int duration = 0, device = 0, video = -2, audio = -2;
    bool local = true;
    ASSERT_TRUE(CMediaRecorder::GetMediaFileStatus(Wide(base), type, start, end, duration, extension, device, video,
                                                   audio, local));
    EXPECT_EQ(MFT_VIDEO_FILE, type);
    // The last frame is stamped 9.96 s after the first, and the duration in whole seconds comes
    // out as 10.
    EXPECT_EQ(10, duration);
    mu::STimeComponents startTime;
    ASSERT_TRUE(mu::GetTimeComponentsFromString(start, startTime));
    // The expected end is worked out with calendar arithmetic, not by changing the text, so it
    // also holds when the recording runs across a minute, an hour or midnight.
    startTime.FromStandardTimeValue(startTime.GetStandardTimeValue() + 10);
    std::wstring tenLater;
    mu::GetTimeComponentsAsString(startTime, tenLater);
    EXPECT_EQ(tenLater, end);
    EXPECT_EQ(L".H264", extension);
    EXPECT_EQ(DEVICE, device);
    EXPECT_EQ(0, video);
    EXPECT_EQ(-1, audio);
    EXPECT_FALSE(local);
    std::string description;
    TBytes text = ReadFile(base + ".mfd");
    description.assign(text.begin(), text.end());
    // The description carries the width of the picture, 320 for this stream.
    EXPECT_NE(std::string::npos, description.find("vuz:Width=\"320\""));
    EXPECT_NE(std::string::npos, description.find("Video File"));

    // As a set: renamed, then deleted.
    std::string folder = base.substr(0, base.rfind('/'));
    std::string baseName = base.substr(base.rfind('/') + 1);
    // Renaming and deleting work below the registered roots. The list is static and outlives the
    // recorder, so the test empties it again at the end.
    CMediaRecorder::SetMediaFilesRoots({Wide(m_dir.m_sPath)});
    // The base name stands for the whole set: description, index and media file are renamed
    // together, and a set of which only part had moved would show up in the loop below.
    ASSERT_TRUE(CMediaRecorder::RenameMediaFiles(Wide(folder), Wide(baseName), L"kept"));
    for (const char* ext : {".mfd", ".mif", ".H264"})
    {
        EXPECT_FALSE(FileExists(base + ext));
        EXPECT_TRUE(FileExists(folder + "/kept" + ext));
    }
    ASSERT_TRUE(CMediaRecorder::DeleteMediaFiles(Wide(folder), L"kept"));
    EXPECT_TRUE(DescribedSets(m_dir.m_sPath).empty());
    // Lists hidden names as well, so a temporary file left behind would also be seen.
    EXPECT_EQ("", writertest::Output("ls -A " + tooltest::Quote(folder)));
    CMediaRecorder::SetMediaFilesRoots({});
}

TEST_F(MediaRecorderTest, AudioAndVideoGoIntoOneFlv)
{
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    std::vector<SAccessUnit> units = AccessUnits(TestStream());
    CMediaRecorder* recorder = m_bench.NewRecorder(0, 0);
    CPacketSource camera(SCT_VIDEO_STREAM), microphone(SCT_AUDIO_STREAM);
    std::vector<SMediaPacket> video = VideoPackets(camera, units);
    TBytes pcm = Tone(800);   // 100 ms
    // Position in the video packets, shared by the loop and by the flush that follows it, so that
    // no packet is sent twice or left out.
    size_t next = 0;
    for (int i = 0; i < 100; ++i)
    {
        unsigned long long time = START + i * 100000ULL;
        // The pictures due up to this moment go in before the sound, so the recorder gets the two
        // streams in the order of their timestamps.
        while (next < video.size() && video[next].m_ullTimestamp <= time)
            ASSERT_LE(0, recorder->HandleMediaPacket(video[next++]));
        ASSERT_LE(0, recorder->HandleMediaPacket(microphone.Packet(pcm, time, 3)));
    }
    // The last sound is at 9.9 s, so the frames at 9.92 s and 9.96 s are still to be sent.
    while (next < video.size())
        recorder->HandleMediaPacket(video[next++]);
    recorder->Close();

    std::vector<std::string> sets = DescribedSets(m_dir.m_sPath);
    ASSERT_EQ(1u, sets.size());
    EMediaFileType type = MFT_UNDEFINED;
    std::wstring start, end, extension;
    int duration = 0, device = 0, videoChannel = -1, audioChannel = -1;
    bool local = false;
    ASSERT_TRUE(CMediaRecorder::GetMediaFileStatus(Wide(sets[0]), type, start, end, duration, extension, device,
                                                   videoChannel, audioChannel, local));
    EXPECT_EQ(MFT_MIXED_FILE, type);
    EXPECT_EQ(L".flv", extension);
    EXPECT_EQ(0, videoChannel);
    EXPECT_EQ(0, audioChannel);
    std::string streams = writertest::Output("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                                             tooltest::Quote(sets[0] + ".flv"));
    // Searched for by name, since the order in which the container lists its streams does not
    // matter here.
    EXPECT_NE(std::string::npos, streams.find("h264")) << streams;
    EXPECT_NE(std::string::npos, streams.find("pcm_s16le")) << streams;
    double seconds = std::atof(writertest::Output("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                                  tooltest::Quote(sets[0] + ".flv")).c_str());
    // The writer waits a while for codec headers from the hub (there is no live stream here)
    // before it builds them from the stream; the index and the container agree on what remains.
    EXPECT_GT(seconds, 4.0);
    // The description gives whole seconds and ffprobe gives fractions, so the tolerance has to
    // leave room for half a second of rounding.
    EXPECT_NEAR(seconds, duration, 0.6);
}

TEST_F(MediaRecorderTest, AFailedCreationDropsPacketsUntilTheConfigurationChanges)
{
    CMediaRecorder* recorder = m_bench.NewRecorder(-1, 0);
    // Set high enough that no retry falls due while the test runs. Otherwise a packet could be
    // recorded before the configuration change that is being tested.
    recorder->SetCreateRetryInterval(3600000);
    CPacketSource sound(SCT_AUDIO_STREAM);
    TBytes pcm = Tone(100);

    // Without the device's records nothing is created, and every packet says so.
    m_bench.m_pHub->m_bHasRecords = false;
    EXPECT_EQ(-1, recorder->HandleMediaPacket(sound.Packet(pcm, START, 3)));
    EXPECT_EQ(-1, recorder->HandleMediaPacket(sound.Packet(pcm, START + 1, 3)));
    // Missing device records are not remembered as a failed creation, so the next packet tries
    // again with no need of a configuration change.
    EXPECT_FALSE(recorder->IsCreateFailed());
    m_bench.m_pHub->m_bHasRecords = true;

    // A root that cannot be created: the first packet fails, the next ones are dropped.
    m_bench.m_mrcConfiguration.SetRootDir(L"/proc/no-such-root");
    // The failure itself answers -1. After it the recorder remembers the failure and answers 0,
    // meaning that the packet was dropped without another attempt.
    EXPECT_EQ(-1, recorder->HandleMediaPacket(sound.Packet(pcm, START + 2, 3)));
    EXPECT_TRUE(recorder->IsCreateFailed());
    EXPECT_EQ(0, recorder->HandleMediaPacket(sound.Packet(pcm, START + 3, 3)));
    // Once for the real attempt. Neither the packets without device records nor the dropped packet
    // add a message of this kind.
    EXPECT_EQ(1, m_logger.Count("failed to create a media file"));

    m_bench.m_mrcConfiguration.SetRootDir(Wide(m_dir.m_sPath));
    // The root is good again, but the recorder has not been told, so it goes on dropping packets.
    EXPECT_EQ(0, recorder->HandleMediaPacket(sound.Packet(pcm, START + 4, 3)));
    // Clears the remembered failure, so the next packet creates a file again and returns the bytes
    // written.
    recorder->HandleConfigurationChange();
    EXPECT_LT(0, recorder->HandleMediaPacket(sound.Packet(pcm, START + 5, 3)));
    EXPECT_FALSE(recorder->IsCreateFailed());
    recorder->Close();
    EXPECT_EQ(1u, DescribedSets(m_dir.m_sPath).size());
}

TEST_F(MediaRecorderTest, ALargerImageEndsTheFileAtTheNextParameterSets)
{
    // The size is set before the recorder exists, so 640 by 480 is what the later update is
    // compared with.
    m_bench.m_pHub->m_cdsStatus.m_vVideoChannels[0].m_Encoders[0].m_iWidth = 640;
    m_bench.m_pHub->m_cdsStatus.m_vVideoChannels[0].m_Encoders[0].m_iHeight = 480;
    CMediaRecorder* recorder = m_bench.NewRecorder(0, -1);
    CPacketSource camera(SCT_VIDEO_STREAM);
    recorder->HandleMediaPacket(camera.Frame(Nal(0x67, 12), START, 0x18));
    recorder->HandleMediaPacket(camera.Frame(Nal(0x65, 500), START, 8));

    // The new size goes both into the hub's status and into the update. The update makes the
    // recorder want a new file, and the second description must then show the new width.
    CCaptureDeviceStatus status = m_bench.m_pHub->m_cdsStatus;
    status.m_vVideoChannels[0].m_Encoders[0].m_iWidth = 1280;
    status.m_vVideoChannels[0].m_Encoders[0].m_iHeight = 720;
    m_bench.m_pHub->m_cdsStatus = status;
    recorder->HandleDeviceStatusUpdate(status);
    // The change only marks the file for closing. Ending it at once would leave a new file without
    // parameter sets at its start.
    EXPECT_TRUE(recorder->IsClosePending());
    // A frame that depends on earlier ones still belongs to the old file, so there is still one
    // set after it.
    recorder->HandleMediaPacket(camera.Frame(Nal(0x41, 300), START + FRAME_US, 0));
    EXPECT_EQ(1u, DescribedSets(m_dir.m_sPath).size());
    // These parameter sets end the old file and open the new one, which settles the pending close.
    recorder->HandleMediaPacket(camera.Frame(Nal(0x67, 12), START + 2 * FRAME_US, 0x18));
    EXPECT_FALSE(recorder->IsClosePending());
    recorder->Close();

    std::vector<std::string> sets = DescribedSets(m_dir.m_sPath);
    ASSERT_EQ(2u, sets.size());
    // The first file has its parameter sets, the key frame and the late frame, 812 bytes; the
    // second set of parameter sets is not in it.
    EXPECT_EQ(12u + 500 + 300, FileSize(sets[0] + ".H264"));
    TBytes text = ReadFile(sets[1] + ".mfd");
    EXPECT_NE(std::string::npos, std::string(text.begin(), text.end()).find("vuz:Width=\"1280\""));
}

TEST_F(MediaRecorderTest, NamesInFilesAreFileNamesOfTheDeviceAndChannel)
{
    m_bench.m_mrcConfiguration.m_bUseNamesInFiles = true;
    // The slash would split the name into a folder and a file if it were used as it stands.
    m_bench.m_pHub->m_cdsStatus.m_wsDeviceName = L"Gate/North";
    // The channel has no name of its own, so the file name has to be formed without one.
    m_bench.m_pHub->m_cdsStatus.m_vAudioChannels[0].m_wsName = L"";
    CMediaRecorder* recorder = m_bench.NewRecorder(-1, 0);
    CPacketSource sound(SCT_AUDIO_STREAM);
    ASSERT_LT(0, recorder->HandleMediaPacket(sound.Packet(Tone(100), START, 3)));
    std::wstring name = recorder->GetMediaFileName();
    recorder->Close();
    EXPECT_EQ(std::wstring::npos, name.find(L'/'));
    // Guards the substr below, which needs at least six characters, and shows that more than the
    // bare ending is there.
    ASSERT_GT(name.size(), 15u);
    EXPECT_EQ(L"_1.WAV", name.substr(name.size() - 6));
    // The readable part of the device name has to survive the replacement of the slash.
    EXPECT_NE(std::wstring::npos, name.find(L"Gate")) << std::string(name.begin(), name.end());
}

namespace
{
// Keeps the reported states in the order they arrive: the first entry shows what the full volume
// caused, and the last one the state after recording has resumed.
class CStorageStates : public IRecordingStorageStateListener
{
public:
    void HandleRecordingStorageState(int device, EStorageFunctionalState state, const std::wstring&) override
    {
        EXPECT_EQ(DEVICE, device);
        m_vStates.push_back(state);
    }
    std::vector<EStorageFunctionalState> m_vStates;
};

// A small tmpfs of its own, unmounted at the end.
class CSmallVolume
{
public:
    // Mounting needs the right to do so. A failure is kept in m_bMounted, so that the test can
    // stop with a clear message and the destructor does not unmount what was never mounted.
    explicit CSmallVolume(const std::string& path, const char* size) : m_sPath(path)
    {
        m_bMounted = mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~CSmallVolume()
    {
        // A detached unmount succeeds even while a file on the volume is still open, so a test
        // that stops early does not leave the mount behind.
        if (m_bMounted)
            umount2(m_sPath.c_str(), MNT_DETACH);
    }
    // Fills what is left with a file of its own.
    void Fill()
    {
        // dd is given no count, so it writes until the volume is full. Its error at that point is
        // expected and is thrown away.
        tooltest::Run("dd if=/dev/zero of=" + tooltest::Quote(m_sPath + "/filler") + " bs=4k 2>/dev/null");
    }
    void Free() { unlink((m_sPath + "/filler").c_str()); }
    std::string m_sPath;
    bool m_bMounted = false;
};
} // namespace

// The volume fills up while recording: the file ends consistent with what reached it, the
// state goes Full, packets are refused meanwhile, and recording resumes once space returns.
TEST_F(MediaRecorderTest, AFullVolumeEndsTheFileCleanlyAndRecordingResumesWithSpace)
{
    CTempDir mountPoint;
    // Declared after the directory it is mounted on, so it is unmounted before that directory is
    // removed.
    CSmallVolume volume(mountPoint.m_sPath, "1m");
    ASSERT_TRUE(volume.m_bMounted) << "mounting a tmpfs needs root";
    m_bench.m_mrcConfiguration.SetRootDir(Wide(mountPoint.m_sPath + "/rec"));
    CStorageStates states;
    CMediaRecorder* recorder = m_bench.NewRecorder(0, -1);
    // Set before the first packet, so that no change of state is missed.
    recorder->SetStorageStateListener(&states);
    CPacketSource camera(SCT_VIDEO_STREAM);

    unsigned long long time = START;
    // The time moves on with every call, including those whose packet is refused, just as a camera
    // keeps sending while nothing can be stored.
    auto frame = [&](unsigned char header, size_t size, unsigned flags) {
        return recorder->HandleMediaPacket(camera.Frame(Nal(header, size), time += FRAME_US, flags));
    };
    ASSERT_LT(0, frame(0x67, 12, 0x18));
    ASSERT_LT(0, frame(0x65, 3000, 8));
    // Filled only now, when the set exists and holds two packets, so the error strikes a file that
    // is being written rather than its creation.
    volume.Fill();
    int result = 0;
    int written = 0;
    // Some frames may still fit after the filling, so the number written is counted instead of
    // assumed. The limit of 200 keeps the loop from running on if no error ever comes.
    for (int i = 0; i < 200 && result >= 0; ++i)
        if ((result = frame(0x41, 5000, 0)) > 0)
            ++written;
    ASSERT_EQ(-1, result) << "the filler left room for every frame";
    ASSERT_FALSE(states.m_vStates.empty());
    // The first state reported has to be Full, and the listener hears of it by the time the
    // refused packet returns.
    EXPECT_EQ(ESFS_FULL, states.m_vStates[0]);
    EXPECT_TRUE(m_logger.Has("Recording write error"));

    // The closed file holds whole frames only, and its index lists exactly them.
    std::vector<std::string> sets = DescribedSets(mountPoint.m_sPath + "/rec");
    ASSERT_EQ(1u, sets.size());
    const std::string first = sets[0];
    // The size is exact: the part of the refused frame that may have reached the disk must be gone
    // again. With three frames written it would be 12 + 3000 + 15000 = 18012 bytes.
    EXPECT_EQ(12u + 3000 + 5000u * written, FileSize(first + ".H264"));
    // The 2 stands for the parameter sets and the key frame sent before the volume was filled.
    EXPECT_EQ(2 + written, FrameRecords(first + ".mif"));
    EXPECT_TRUE(IndexFitsMedia(first + ".mif", first + ".H264"));

    // Still full: nothing is created, and no half set is left behind.
    for (int i = 0; i < 5; ++i)
        EXPECT_GE(0, frame(0x67, 12, 0x18));
    EXPECT_EQ(1u, DescribedSets(mountPoint.m_sPath + "/rec").size());

    volume.Free();
    // Unlike a root that cannot be created, a full volume needs no configuration change: the first
    // packet after space has returned is recorded.
    ASSERT_LT(0, frame(0x67, 12, 0x18));
    ASSERT_LT(0, frame(0x65, 3000, 8));
    // The listener must also learn that recording works again, so the latest state is OK.
    EXPECT_EQ(ESFS_OK, states.m_vStates.back());
    recorder->Close();
    sets = DescribedSets(mountPoint.m_sPath + "/rec");
    ASSERT_EQ(2u, sets.size());
    EXPECT_EQ(12u + 3000 + 5000u * written, FileSize(first + ".H264")) << "the first file is untouched";
    for (const std::string& set : sets)
        EXPECT_TRUE(IndexFitsMedia(set + ".mif", set + ".H264")) << set;
    // The second file was closed in the normal way, so its index ends with the marker.
    EXPECT_TRUE(EndsWithEndOfStream(sets[1] + ".mif"));
}

// Recording processes killed while they write: the closed files are whole, the open one is
// readable up to its last packet (a WAV once its header is mended), and the set is examined and
// deleted as any other.
TEST_F(MediaRecorderTest, AKilledRecordingLeavesWholeFilesAndAReadableLastOne)
{
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    std::vector<SAccessUnit> units = AccessUnits(TestStream());
    ASSERT_EQ(250u, units.size());
    // The child sends one byte through this pipe when its packets are written. Killing it without
    // waiting for that byte would make the number of files depend on timing.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    // The child works on its own copy of the bench but in the same directory on disk, so the
    // parent can examine the files after the child is gone.
    pid_t child = fork();
    ASSERT_LE(0, child);
    if (child == 0)
    {
        close(ready[0]);
        // Files of two key-frame intervals; the fourth file is left open after 0.5 s of it.
        m_bench.m_mrcConfiguration.m_iFileTimeSplitThreshold = 1;
        CMediaRecorder* camera = m_bench.NewRecorder(0, -1);
        CMediaRecorder* microphone = m_bench.NewRecorder(-1, 0);
        CPacketSource video(SCT_VIDEO_STREAM), audio(SCT_AUDIO_STREAM);
        TBytes pcm = Tone(800);
        unsigned long long nextAudio = START;
        for (const SMediaPacket& packet : VideoPackets(video, units))
        {
            // The last picture sent is at 6.48 s. The open video file then holds frames 150 to
            // 162, which are 13, and the open sound file the packets from 6.0 s to 6.4 s, five of
            // 100 ms each.
            if (packet.m_ullTimestamp >= START + 6500000ULL)
                break;
            // Sends the sound due up to this picture, so both recorders advance together.
            for (; nextAudio <= packet.m_ullTimestamp; nextAudio += 100000ULL)
                if (microphone->HandleMediaPacket(audio.Packet(pcm, nextAudio, 3)) < 0)
                    _exit(3);
            if (camera->HandleMediaPacket(packet) < 0)
                _exit(3);
        }
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(4);
        // Keeps the child alive with its files open, so that the kill finds them unfinished.
        for (;;)
            pause();
    }
    // The parent has to give up its own writing end; otherwise the read below would wait forever
    // if the child ended without sending its byte.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    close(ready[0]);
    // This signal cannot be caught, so no Close and no destructor runs in the child.
    kill(child, SIGKILL);
    int status = 0;
    // Once the child has been waited for, it can write no more, and the files can be examined.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));

    std::vector<std::string> videoSets, audioSets;
    // Both recorders write below the same root, so the sets are told apart by the media file that
    // belongs to them.
    for (const std::string& set : DescribedSets(m_dir.m_sPath))
        (FileExists(set + ".H264") ? videoSets : audioSets).push_back(set);
    // Whole seconds must exceed 1, so a file ends 2 s after its start: files begin at 0, 2, 4 and
    // 6 s, and the last is still open.
    ASSERT_EQ(4u, videoSets.size());
    ASSERT_EQ(4u, audioSets.size());
    for (size_t i = 0; i < 4; ++i)
    {
        const bool open = i == 3;
        for (const std::string& set : {videoSets[i], audioSets[i]})
        {
            SCOPED_TRACE(set);
            const bool isVideo = set == videoSets[i];
            const std::string media = set + (isVideo ? ".H264" : ".WAV");
            // The marker is written on closing, so its absence identifies the file that was
            // interrupted.
            EXPECT_EQ(!open, EndsWithEndOfStream(set + ".mif"));
            // Holds for the open file too: its index must not list a packet that the media file
            // does not contain.
            EXPECT_TRUE(IndexFitsMedia(set + ".mif", media));

            EMediaFileType type = MFT_UNDEFINED;
            std::wstring start, end, extension;
            int duration = -1, device = 0, videoChannel = -1, audioChannel = -1;
            bool local = false;
            ASSERT_TRUE(CMediaRecorder::GetMediaFileStatus(Wide(set), type, start, end, duration, extension, device,
                                                           videoChannel, audioChannel, local));
            // The description is usable even for the open file, so it must have been on disk
            // before the recording ended.
            EXPECT_EQ(isVideo ? MFT_VIDEO_FILE : MFT_AUDIO_FILE, type);
            // 2 s each closed file; the open one from 6.0 s to its last packet.
            EXPECT_EQ(open ? 0 : 2, duration);
            // Only the open WAV needs its header.
            EXPECT_EQ(open && !isVideo, CMediaRecorder::RepairInterruptedRecording(Wide(set)));
        }
        std::string frames = writertest::Output("ffprobe -v error -count_frames -show_entries "
                                                "stream=nb_read_frames -of csv=p=0 " +
                                                tooltest::Quote(videoSets[i] + ".H264"));
        // A closed file has 2 s at 25 frames, 50 pictures. Only the first line of the output is
        // compared.
        EXPECT_EQ(open ? "13" : "50", frames.substr(0, frames.find('\n')));
        // Read after the loop above has mended the open file's header, since ffprobe takes the
        // length of a WAV file from there.
        double seconds = std::atof(writertest::Output("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                                      tooltest::Quote(audioSets[i] + ".WAV")).c_str());
        // Twenty packets of 100 ms in a closed file, and five in the one that was open.
        EXPECT_NEAR(open ? 0.5 : 2.0, seconds, 0.01) << audioSets[i];
    }
    // The header was mended in the loop, so a second call finds nothing to do and returns false.
    EXPECT_FALSE(CMediaRecorder::RepairInterruptedRecording(Wide(audioSets[3])));

    std::string folder = videoSets[3].substr(0, videoSets[3].rfind('/'));
    CMediaRecorder::SetMediaFilesRoots({Wide(m_dir.m_sPath)});
    // The interrupted sets are deleted by base name, in the same way as the closed recording in
    // the earlier test.
    for (const std::string& set : {videoSets[3], audioSets[3]})
        EXPECT_TRUE(CMediaRecorder::DeleteMediaFiles(Wide(folder), Wide(set.substr(set.rfind('/') + 1))));
    CMediaRecorder::SetMediaFilesRoots({});
    // Of the eight sets, the two open ones are gone and the six closed ones are untouched.
    EXPECT_EQ(6u, DescribedSets(m_dir.m_sPath).size());
}
