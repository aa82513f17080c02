// MP4 recording through the real server, end to end: a device streams H.264 and AAC made by
// ffmpeg, a monitor records them with the MP4 format configured, and the signed file set holds
// the very frames streamed, with sample tables that cover every sample; after a kill -9 in the
// middle of a recording, the next start rebuilds the MP4 file left without its moov from its
// index, and it plays up to the kill.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/ExternalTools.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Recording/DigitalSignature.h"
#include "Recording/MP4BoxWalker.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Support/MediaToolSupport.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/RecordedMedia.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MediaPacket.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"

using namespace servertest;

namespace
{
const int DEVICE = 4713;
const char PASS_PHRASE[] = "mp4recordingpassphrase987654321";
const unsigned long long BASE_TIME = 2000000ULL;

typedef mediatest::TBytes TBytes;

// alice may record the device; recordings of audio and video are MP4, signed, through the
// recording ring.
std::string Parameters(const std::string& recordings)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetNumUserDeviceAccessPermissionEntries(1);
    tables.SetUserDeviceAccessPermissionEntry(0, L"alice", DEVICE, EDAL_LEVEL_ACTIVE);
    CMediaRecorderConfiguration recorder;
    recorder.SetRootDir(std::wstring(recordings.begin(), recordings.end()));
    recorder.m_bSignFiles = true;
    recorder.m_iBufferSize = 1048576;
    recorder.m_bRecordIfMotionDetected = false;
    recorder.m_eAudioVideoFileFormat = EMFF_MP4;
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    recorder.ToXML(root);
    CEasyXMLNode admin = root.AppendChild(L"vuz:ServerAdminSettings", g_wszProductNamespaceURI);
    CEasyXMLNode phrase = admin.AppendChild(L"vuz:SignaturePassPhrase", g_wszProductNamespaceURI);
    phrase.SetTextValue(std::string(PASS_PHRASE));
    std::string text;
    document.GetXML(text);
    return text;
}

// The device of these tests.
class CDevice : public CMediaDevice
{
public:
    CDevice() : CMediaDevice(DEVICE, BASE_TIME, L"Dock camera") {}
};

SCaptureDeviceCommand RecordingCommand(SCaptureDeviceCommand::ECommandType type, int index)
{
    SCaptureDeviceCommand command;
    command.m_ectType = type;
    command.m_iDeviceID = DEVICE;
    command.m_emrMachineRole = SCaptureDeviceCommand::MR_SERVER;
    command.m_iVideoChannel = 0;
    command.m_iAudioChannel = 0;
    command.m_iIndex = index;
    return command;
}

std::vector<std::string> Find(const std::string& folder, const std::string& pattern)
{
    std::string listing = Capture("find " + tooltest::Quote(folder) + " -name " + tooltest::Quote(pattern) + " | sort");
    std::vector<std::string> files;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty())
            files.push_back(line);
    return files;
}

std::string Probe(const std::string& path, const std::string& entries)
{
    std::string output;
    tooltest::Run("ffprobe -v error -count_frames -show_entries " + entries + " -of default=noprint_wrappers=1 " +
                      tooltest::Quote(path),
                  &output);
    return output;
}

bool SignatureHolds(const TBytes& file, const std::string& signature)
{
    TBytes sig = mediatest::ReadFile(signature);
    std::string publicKey;
    if (file.empty() || sig.empty() || !digisign::GetPublicKeyText(PASS_PHRASE, publicKey))
        return false;
    void* context = digisign::CreateSignatureContext();
    digisign::SignBuffer(context, file.data(), static_cast<int>(file.size()));
    return digisign::VerifySignature(context, publicKey, std::string(sig.begin(), sig.end()));
}

class ServerProgramMP4Recording : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_instance.m_ns.IsReady())
            GTEST_SKIP() << "network namespaces are not permitted here";
        ASSERT_TRUE(m_instance.m_folder.IsValid());
        ASSERT_TRUE(m_instance.m_server.IsInstalled());
        if (!tooltest::HasTool("ffmpeg") || !tooltest::HasTool("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
        std::string why;
        if (!m_media.Make(m_dir, why))
            GTEST_SKIP() << why;
        m_sRecordings = m_instance.m_folder.Path("Data/Recordings");
        ASSERT_TRUE(m_instance.m_folder.MakeFolder("Data"));
        ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(m_sRecordings)));
    }
    void Start()
    {
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    }
    // Starts a recording by command and streams the media up to the limit; then stops the
    // recording, or kills the server while the device is still connected.
    void RecordAndStream(unsigned long long limit, bool stop)
    {
        bool ran = m_instance.m_ns.RunInside([&]() {
            CDevice device;
            ASSERT_TRUE(device.Register(0));
            CPeer alice;
            ASSERT_TRUE(LogIn(alice, L"alice"));
            size_t mark = alice.Mark();
            SCaptureDeviceCommand start = RecordingCommand(SCaptureDeviceCommand::CT_START_RECORDING, 0);
            ASSERT_TRUE(alice.Send(Frame(Text(start))));
            ASSERT_TRUE(alice.WaitFor([&]() { return LastRecording(alice.Text(), mark) >= 0; })) << alice.Text();
            int id = LastRecording(alice.Text(), mark);
            ASSERT_TRUE(device.Peer().WaitForText("Start Streaming")) << device.Peer().Text();
            ASSERT_TRUE(device.Stream(m_media, 2.0, limit));
            // All of it reached the server; a stop files what the ring still holds.
            ASSERT_TRUE(ServerHasRead(device.Peer()));
            if (!stop)
            {
                // A stop of no recording has the ring filed before the process is killed.
                SCaptureDeviceCommand none = RecordingCommand(SCaptureDeviceCommand::CT_STOP_RECORDING, id + 1000);
                mark = alice.Mark();
                ASSERT_TRUE(alice.Send(Frame(Text(none))));
                ASSERT_TRUE(alice.WaitForText("Device Command Rejected", mark)) << alice.Text();
                ASSERT_TRUE(m_instance.m_server.Signal(SIGKILL));
                return;
            }
            mark = alice.Mark();
            SCaptureDeviceCommand stop = RecordingCommand(SCaptureDeviceCommand::CT_STOP_RECORDING, id);
            ASSERT_TRUE(alice.Send(Frame(Text(stop))));
            ASSERT_TRUE(alice.WaitFor([&]() { return LastRecording(alice.Text(), mark) == -2; })) << alice.Text();
        });
        ASSERT_TRUE(ran);
    }

    SServerInstance m_instance;
    mediatest::CTempDir m_dir;
    CSourceMedia m_media;
    std::string m_sRecordings;
};

} // namespace

// Label "threads": ServerProgramMP4Recording.ARecordingOfH264AndAACIsAPlayableMP4WithTheStreamedFrames
TEST_F(ServerProgramMP4Recording, ARecordingOfH264AndAACIsAPlayableMP4WithTheStreamedFrames)
{
    Start();
    ASSERT_NO_FATAL_FAILURE(RecordAndStream(~0ULL, true));
    StopAndReadLogs(m_instance);

    std::vector<std::string> media = Find(m_sRecordings, "*.mp4");
    ASSERT_EQ(1u, media.size()) << Capture("find " + m_sRecordings);
    std::string base = media[0].substr(0, media[0].size() - 4);
    EXPECT_FALSE(mediatest::ReadFile(base + ".mfd").empty());
    TBytes file = mediatest::ReadFile(media[0]);
    EXPECT_TRUE(SignatureHolds(file, base + ".sig"));

    std::string streams = Probe(media[0], "stream=codec_name,nb_read_frames,duration");
    EXPECT_NE(std::string::npos, streams.find("codec_name=h264")) << streams;
    EXPECT_NE(std::string::npos, streams.find("codec_name=aac")) << streams;
    EXPECT_NE(std::string::npos, streams.find("nb_read_frames=" + std::to_string(m_media.m_iVideoFrames))) << streams;
    EXPECT_NE(std::string::npos, streams.find("nb_read_frames=" + std::to_string(m_media.m_iAudioFrames))) << streams;
    EXPECT_NE(std::string::npos, streams.find("duration=3.000000")) << streams;
    EXPECT_EQ(FrameHashes(m_dir.File("v.h264"), "v"), FrameHashes(media[0], "v"));
    EXPECT_EQ(FrameHashes(m_dir.File("a.aac"), "a"), FrameHashes(media[0], "a"));

    // Every sample of both tracks in its stts; the esds names the recorded bit rate.
    mp4test::SBox root;
    ASSERT_TRUE(mp4test::ParseBytes(file, root));
    for (const char* handler : {"vide", "soun"})
    {
        SCOPED_TRACE(handler);
        const mp4test::SBox* trak = mp4test::Track(root, handler);
        ASSERT_NE(nullptr, trak);
        const mp4test::SBox* stbl = trak->Find("mdia/minf/stbl");
        ASSERT_NE(nullptr, stbl);
        unsigned samples = 0;
        for (const auto& entry : mp4test::SttsEntries(*stbl->Find("stts")))
            samples += entry.first;
        EXPECT_EQ(mp4test::StszSizes(*stbl->Find("stsz")).size(), samples);
    }
    const mp4test::SBox* esds = mp4test::Track(root, "soun")->Find("mdia/minf/stbl/stsd/mp4a/esds");
    ASSERT_NE(nullptr, esds);
    double seconds = m_media.m_iAudioFrames * 1024.0 / 44100;
    // Version and flags, the ES descriptor's tag and size, its 3 bytes, the decoder descriptor's tag
    // and size: the average bit rate is 9 bytes into that descriptor's body.
    ASSERT_GT(esds->m_vBody.size(), 4u + 5 + 2 + 13u);
    EXPECT_NEAR(m_media.m_llAudioBytes * 8 / seconds, static_cast<double>(mp4test::BE(&esds->m_vBody[4 + 5 + 2 + 9], 4)),
                2.0);

    if (tooltest::HasTool("mediainfo"))
    {
        std::string info = Capture("mediainfo --Inform='Video;%Format%' " + tooltest::Quote(media[0])) + "|" +
                           Capture("mediainfo --Inform='Audio;%Format%' " + tooltest::Quote(media[0]));
        EXPECT_EQ("AVC\n|AAC\n", info);
    }
    if (tooltest::HasTool("gst-discoverer-1.0"))
    {
        std::string discovered = Capture("gst-discoverer-1.0 " + tooltest::Quote(media[0]));
        EXPECT_NE(std::string::npos, discovered.find("H.264")) << discovered;
        EXPECT_NE(std::string::npos, discovered.find("MPEG-4 AAC")) << discovered;
    }
}

TEST_F(ServerProgramMP4Recording, AnMP4LeftWithoutItsMoovByAKillIsRebuiltAtTheNextStart)
{
    Start();
    ASSERT_NO_FATAL_FAILURE(RecordAndStream(1500000, false));
    m_instance.m_server.WaitForExit(10);
    std::vector<std::string> media = Find(m_sRecordings, "*.mp4");
    ASSERT_EQ(1u, media.size()) << Capture("find " + m_sRecordings);
    TBytes interrupted = mediatest::ReadFile(media[0]);
    ASSERT_GT(interrupted.size(), 1000u);
    // Nothing plays it as the kill left it.
    int status = tooltest::Run("ffprobe -v quiet " + tooltest::Quote(media[0]));
    EXPECT_NE(0, status);

    Start();
    std::string log = StopAndReadLogs(m_instance);
    EXPECT_NE(std::string::npos, log.find("Interrupted recording " + media[0] + " rebuilt")) << log.substr(0, 4000);
    EXPECT_EQ(std::string::npos, log.find("Incomplete recording " + media[0])) << log.substr(0, 4000);

    // It plays now: without a decoding error, the pictures and the audio streamed before the
    // kill, as the source has them, and its set is still listed as one recording.
    std::string output;
    EXPECT_EQ(0, tooltest::Run("ffmpeg -v error -xerror -nostdin -i " + tooltest::Quote(media[0]) + " -f null - 2>&1",
                               &output))
        << output;
    EXPECT_TRUE(output.empty()) << output;
    std::vector<std::string> sourceVideo = FrameHashes(m_dir.File("v.h264"), "v");
    std::vector<std::string> video = FrameHashes(media[0], "v");
    EXPECT_GE(video.size(), 5u);
    ASSERT_LE(video.size(), sourceVideo.size());
    EXPECT_EQ(std::vector<std::string>(sourceVideo.begin(), sourceVideo.begin() + static_cast<long>(video.size())),
              video);
    std::vector<std::string> sourceAudio = FrameHashes(m_dir.File("a.aac"), "a");
    std::vector<std::string> audio = FrameHashes(media[0], "a");
    EXPECT_GE(audio.size(), 5u);
    ASSERT_LE(audio.size(), sourceAudio.size());
    EXPECT_EQ(std::vector<std::string>(sourceAudio.begin(), sourceAudio.begin() + static_cast<long>(audio.size())),
              audio);
    std::string base = media[0].substr(0, media[0].size() - 4);
    EXPECT_FALSE(mediatest::ReadFile(base + ".mfd").empty());
    EXPECT_EQ(1u, Find(m_sRecordings, "*.mp4").size());
}
