// MP4 recording through the real server, end to end: a device streams H.264 and AAC made by
// ffmpeg, a monitor records them with the MP4 format configured, and the signed file set holds
// the very frames streamed, with sample tables that cover every sample; after a kill -9 in the
// middle of a recording, the next start names the MP4 file left without its moov in a Warning.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/ExternalTools.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/AccessPermissionTables.h"
#include "Recording/DigitalSignature.h"
#include "Recording/MP4BoxWalker.h"
#include "Recording/MediaRecorderConfiguration.h"
#include "Support/MediaToolSupport.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/ServerPeer.h"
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
const size_t FRAGMENT = 900;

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

struct SDevicePacket
{
    ESourceChannelType m_esctChannel;
    unsigned long long m_ullTime;
    unsigned m_uiFlags;
    TBytes m_vData;
};

// x264 baseline at 10 frames/s and AAC at 44.1 kHz, 3 s, as a device sends them: one NAL unit
// per video unit (parameter sets flagged 0x18, IDR slices 8), one ADTS frame per audio packet.
class CSourceMedia
{
public:
    bool Make(const mediatest::CTempDir& dir, std::string& why)
    {
        const std::string ffmpeg = "ffmpeg -v error -nostdin -y ";
        std::string output;
        if (tooltest::Run(ffmpeg + "-f lavfi -i testsrc2=size=160x120:rate=10 -t 3 -c:v libx264 -profile:v baseline "
                                   "-g 10 -bitexact -flags +bitexact -fflags +bitexact -bsf:v h264_mp4toannexb -f h264 " +
                              tooltest::Quote(dir.File("v.h264")),
                          &output) != 0 ||
            tooltest::Run(ffmpeg + "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 -ac 1 -c:a aac -bitexact "
                                   "-flags +bitexact -f adts " +
                              tooltest::Quote(dir.File("a.aac")),
                          &output) != 0)
        {
            why = "ffmpeg cannot encode the source media: " + output;
            return false;
        }
        unsigned long long frame = 0;
        for (const TBytes& unit : mediatest::SplitNalUnits(mediatest::ReadFile(dir.File("v.h264"))))
        {
            if (unit.empty())
                continue;
            int type = unit[0] & 0x1F;
            SDevicePacket packet{SCT_VIDEO_STREAM, frame * 100000, 0, {0, 0, 0, 1}};
            packet.m_vData.insert(packet.m_vData.end(), unit.begin(), unit.end());
            if (type == 7 || type == 8)
                packet.m_uiFlags |= 0x18;
            if (type == 5)
                packet.m_uiFlags |= 8;
            m_vPackets.push_back(packet);
            if (type == 1 || type == 5)
            {
                ++frame;
                ++m_iVideoFrames;
            }
        }
        TBytes adts = mediatest::ReadFile(dir.File("a.aac"));
        size_t o = 0;
        while (o + 7 <= adts.size())
        {
            size_t length = ((adts[o + 3] & 3) << 11) | (adts[o + 4] << 3) | (adts[o + 5] >> 5);
            if (length < 7 || o + length > adts.size())
                break;
            m_vPackets.push_back({SCT_AUDIO_STREAM, static_cast<unsigned long long>(m_iAudioFrames) * 1024ull * 1000000 / 44100,
                                  0, TBytes(adts.begin() + static_cast<long>(o), adts.begin() + static_cast<long>(o + length))});
            m_llAudioBytes += static_cast<long long>(length) - 7;
            ++m_iAudioFrames;
            o += length;
        }
        std::stable_sort(m_vPackets.begin(), m_vPackets.end(), [](const SDevicePacket& a, const SDevicePacket& b) {
            return a.m_ullTime < b.m_ullTime;
        });
        if (m_iVideoFrames != 30 || m_iAudioFrames < 100)
        {
            why = "unexpected media from ffmpeg";
            return false;
        }
        return true;
    }

    std::vector<SDevicePacket> m_vPackets;
    int m_iVideoFrames = 0;
    int m_iAudioFrames = 0;
    long long m_llAudioBytes = 0;
};

class CDevice
{
public:
    bool Register()
    {
        if (!m_peer.Connected())
            return false;
        SMaintenanceMessage attributes;
        attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        attributes.m_wsApplicationName = L"Device Program";
        attributes.m_wsVersion = L"6.5";
        attributes.m_etlpTransportProtocol = ETLP_TCP;
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = DEVICE;
        CCaptureDeviceStatus status;
        status.m_iDeviceID = DEVICE;
        status.m_wsDeviceName = L"Dock camera";
        status.m_vVideoChannels.resize(1);
        status.m_vVideoChannels[0].m_bEnabled = true;
        status.m_vVideoChannels[0].m_emcCodec = EMC_H264_VIDEO;
        status.m_vVideoChannels[0].m_iAttachedAudioChannel = 0;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iFrameRate = 10;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iBitrate = 200000;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iWidth = 160;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iHeight = 120;
        status.m_vAudioChannels.resize(1);
        status.m_vAudioChannels[0].m_bEnabled = true;
        status.m_vAudioChannels[0].m_emcCodec = EMC_AAC_AUDIO;
        status.m_vAudioChannels[0].m_iSampleRate = 44100;
        status.m_vAudioChannels[0].m_iNumChannels = 1;
        status.m_vAudioChannels[0].m_iBitrate = 64000;
        bool sent = m_peer.Send(Frame(Text(attributes)) + Frame(Text(configuration)) + Frame(Text(status)));
        m_peer.Read(300);
        return sent;
    }

    // The media in real time, quicker by the factor; only the packets before the limit.
    bool Stream(const CSourceMedia& media, double speed, unsigned long long limit = ~0ULL)
    {
        auto started = std::chrono::steady_clock::now();
        for (const SDevicePacket& p : media.m_vPackets)
        {
            if (p.m_ullTime >= limit)
                break;
            auto due = started + std::chrono::microseconds(static_cast<long long>(p.m_ullTime / speed));
            while (std::chrono::steady_clock::now() < due)
                m_peer.Read(5);
            if (!SendPacket(p))
                return false;
        }
        m_peer.Read(100);
        return true;
    }
    CPeer& Peer() { return m_peer; }

private:
    bool SendPacket(const SDevicePacket& p)
    {
        std::string bytes;
        size_t step = p.m_esctChannel == SCT_VIDEO_STREAM ? FRAGMENT : p.m_vData.size();
        for (size_t o = 0; o < p.m_vData.size(); o += step)
        {
            size_t length = std::min(step, p.m_vData.size() - o);
            std::string payload(reinterpret_cast<const char*>(p.m_vData.data() + o), length);
            SMediaPacket media;
            media.m_iDeviceID = DEVICE;
            media.m_sctChannelType = p.m_esctChannel;
            media.m_iChannelIndex = 0;
            media.m_uiPacketIndex = p.m_esctChannel == SCT_VIDEO_STREAM ? m_uiVideo++ : m_uiAudio++;
            media.m_uiFlags = p.m_uiFlags | (o == 0 ? 1u : 0u) | (o + length >= p.m_vData.size() ? 2u : 0u);
            media.m_ullTimestamp = BASE_TIME + p.m_ullTime;
            media.m_pPayload = &payload[0];
            media.m_iPayloadLength = static_cast<int>(length);
            SBinaryPacketFields packet;
            packet.m_bPayloadInside = true;
            if (!packet.AllocateMediaPacket(media))
                return false;
            bytes += Frame(std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength)));
        }
        return m_peer.Send(bytes);
    }

    CPeer m_peer;
    unsigned int m_uiVideo = 0;
    unsigned int m_uiAudio = 0;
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

// The identifier of the one recording in the last "Media Recording Status" after the mark;
// -1 while there is none, -2 once the list is empty again.
int LastRecording(const std::string& text, size_t from)
{
    size_t at = text.rfind("Media Recording Status");
    if (at == std::string::npos || at < from)
        return -1;
    size_t end = text.find("</vuz:Message>", at);
    std::string message = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t id = message.find("vuz:Identifier=\"");
    return id == std::string::npos ? -2 : std::atoi(message.c_str() + id + 16);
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

std::vector<std::string> FrameHashes(const std::string& path, const char* kind)
{
    std::string output;
    tooltest::Run("ffmpeg -v error -nostdin -i " + tooltest::Quote(path) + " -map 0:" + kind + " -f framemd5 -",
                  &output);
    std::vector<std::string> hashes;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        size_t comma = line.rfind(',');
        hashes.push_back(comma == std::string::npos ? "?" + line : line.substr(comma + 1));
    }
    return hashes;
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
            ASSERT_TRUE(device.Register());
            CPeer alice;
            ASSERT_TRUE(LogIn(alice, L"alice"));
            size_t mark = alice.Mark();
            SCaptureDeviceCommand start = RecordingCommand(SCaptureDeviceCommand::CT_START_RECORDING, 0);
            ASSERT_TRUE(alice.Send(Frame(Text(start))));
            ASSERT_TRUE(alice.WaitFor([&]() { return LastRecording(alice.Text(), mark) >= 0; })) << alice.Text();
            int id = LastRecording(alice.Text(), mark);
            ASSERT_TRUE(device.Peer().WaitForText("Start Streaming")) << device.Peer().Text();
            ASSERT_TRUE(device.Stream(m_media, 2.0, limit));
            // The storage thread files what the ring holds.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (!stop)
            {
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

TEST_F(ServerProgramMP4Recording, AnMP4LeftWithoutItsMoovIsNamedAsIncompleteAtTheNextStart)
{
    Start();
    ASSERT_NO_FATAL_FAILURE(RecordAndStream(1500000, false));
    m_instance.m_server.WaitForExit(10);
    std::vector<std::string> media = Find(m_sRecordings, "*.mp4");
    ASSERT_EQ(1u, media.size()) << Capture("find " + m_sRecordings);
    TBytes interrupted = mediatest::ReadFile(media[0]);
    ASSERT_GT(interrupted.size(), 1000u);
    // Nothing plays it.
    int status = tooltest::Run("ffprobe -v quiet " + tooltest::Quote(media[0]));
    EXPECT_NE(0, status);

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Start();
    std::string log = StopAndReadLogs(m_instance);
    EXPECT_NE(std::string::npos, log.find("Incomplete recording " + media[0])) << log.substr(0, 4000);
    EXPECT_EQ(interrupted, mediatest::ReadFile(media[0]));
}
