// Live device streams played from the real server, end to end: a device streams H.264 and
// AAC made by ffmpeg; ffmpeg and rtmpdump play it over RTMP, ffmpeg reads it as HTTP-FLV, and
// ffprobe describes both; the frames they decode are the very frames the device sent. curl
// reads the player pages, and the password of an HTTP-FLV request reaches no log.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Data/ExternalTools.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/MediaToolSupport.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MediaPacket.h"
#include "Wire/XMLMessageEnvelope.h"

using namespace servertest;

namespace
{

using servertest::Frame;
using servertest::Text;

typedef mediatest::TBytes TBytes;

const int DEVICE = 4713;
const char PASSWORD[] = "Zq7-pw.x";
const unsigned long long BASE_TIME = 2000000ULL;
const size_t FRAGMENT = 900;
// Video frames of one pass of the source; the device sends it twice.
const int PASS_FRAMES = 30;
const unsigned long long PASS_TIME = 3000000ULL;
// Frames the ffmpeg players keep.
const int PLAYED_FRAMES = 50;

// alice may watch the device; without a user the public level lets RTMP players watch it too.
std::string Parameters()
{
    CAccessPermissionTables tables;
    MakeDevicePublic(tables, DEVICE);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"alice", L"Zq7-pw.x", true);
    tables.SetNumUserDeviceAccessPermissionEntries(1);
    tables.SetUserDeviceAccessPermissionEntry(0, L"alice", DEVICE, EDAL_LEVEL_PASSIVE);
    return ServerParametersText(tables);
}

struct SDevicePacket
{
    ESourceChannelType m_esctChannel;
    unsigned long long m_ullTime;
    unsigned m_uiFlags;
    TBytes m_vData;
};

// Three seconds of 160x120 H.264 at 10 frames a second and of AAC, cut into device packets.
bool MakeSource(const mediatest::CTempDir& dir, std::vector<SDevicePacket>& packets, std::string& why)
{
    const std::string ffmpeg = "ffmpeg -v error -nostdin -y ";
    std::string output;
    if (tooltest::Run(ffmpeg + "-f lavfi -i testsrc2=size=160x120:rate=10 -t 3 -c:v libx264 -profile:v baseline "
                               "-g 10 -bitexact -flags +bitexact -fflags +bitexact -bsf:v h264_mp4toannexb -f h264 " +
                          tooltest::Quote(dir.File("v.h264")),
                      &output) != 0)
    {
        why = "ffmpeg cannot encode H.264: " + output;
        return false;
    }
    if (tooltest::Run(ffmpeg + "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 3.2 -ac 1 -c:a aac -bitexact "
                               "-flags +bitexact -f adts " +
                          tooltest::Quote(dir.File("a.aac")),
                      &output) != 0)
    {
        why = "ffmpeg cannot encode AAC: " + output;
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
            packet.m_uiFlags |= 0x10;
        if (type == 5 || type == 7 || type == 8)
            packet.m_uiFlags |= 8;
        packets.push_back(packet);
        if (type == 1 || type == 5)
            ++frame;
    }
    TBytes adts = mediatest::ReadFile(dir.File("a.aac"));
    size_t o = 0;
    int audio = 0;
    while (o + 7 <= adts.size())
    {
        size_t length = ((adts[o + 3] & 3) << 11) | (adts[o + 4] << 3) | (adts[o + 5] >> 5);
        if (length < 7 || o + length > adts.size())
            break;
        unsigned long long time = static_cast<unsigned long long>(audio) * 1024ull * 1000000 / 44100;
        if (time >= PASS_TIME)
            break;
        packets.push_back({SCT_AUDIO_STREAM, time, 0, TBytes(adts.begin() + static_cast<long>(o),
                                                             adts.begin() + static_cast<long>(o + length))});
        ++audio;
        o += length;
    }
    // In time order; at the same time the audio first, so that both stream headers are known
    // when the first key frame comes.
    std::stable_sort(packets.begin(), packets.end(), [](const SDevicePacket& a, const SDevicePacket& b) {
        return a.m_ullTime != b.m_ullTime ? a.m_ullTime < b.m_ullTime
                                          : a.m_esctChannel == SCT_AUDIO_STREAM && b.m_esctChannel != SCT_AUDIO_STREAM;
    });
    if (frame != PASS_FRAMES || audio < 100)
    {
        why = "unexpected media from ffmpeg";
        return false;
    }
    return true;
}

class CDevice
{
public:
    // The microphone's codec and sample rate (AAC at 44.1 kHz unless told).
    void SetAudio(EMediaCodec codec, int sampleRate)
    {
        m_emcAudio = codec;
        m_iSampleRate = sampleRate;
    }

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
        configuration.m_iNumVideoChannels = 1;
        configuration.m_iNumAudioChannels = 1;
        CCaptureDeviceStatus status;
        status.m_iDeviceID = DEVICE;
        status.m_wsDeviceName = L"Gate <camera>";
        status.m_vVideoChannels.resize(1);
        status.m_vVideoChannels[0].m_bEnabled = true;
        status.m_vVideoChannels[0].m_wsName = L"Gate";
        status.m_vVideoChannels[0].m_emcCodec = EMC_H264_VIDEO;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iFrameRate = 10;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iBitrate = 200000;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iWidth = 160;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iHeight = 120;
        status.m_vAudioChannels.resize(1);
        status.m_vAudioChannels[0].m_bEnabled = true;
        status.m_vAudioChannels[0].m_emcCodec = m_emcAudio;
        status.m_vAudioChannels[0].m_iSampleRate = m_iSampleRate;
        status.m_vAudioChannels[0].m_iNumChannels = 1;
        status.m_vAudioChannels[0].m_iBitrate = m_emcAudio == EMC_AAC_AUDIO ? 64000 : m_iSampleRate * 8;
        if (m_emcAudio != EMC_AAC_AUDIO)
            status.m_vAudioChannels[0].m_iChannelSampleSize = 1;
        // The records are taken once a test message behind them is answered.
        return m_peer.Send(Frame(Text(attributes)) + Frame(Text(configuration)) + Frame(Text(status))) &&
               ServerHasRead(m_peer);
    }

    // The packets in real time from the time offset on; sent, when given, is told each packet
    // once it has gone.
    bool Stream(const std::vector<SDevicePacket>& packets, unsigned long long offset,
                const std::function<void(const SDevicePacket&)>& sent = nullptr)
    {
        auto started = std::chrono::steady_clock::now();
        for (const SDevicePacket& p : packets)
        {
            auto due = started + std::chrono::microseconds(static_cast<long long>(p.m_ullTime));
            while (std::chrono::steady_clock::now() < due)
                m_peer.Read(5);
            if (!SendPacket(p, offset))
                return false;
            if (sent)
                sent(p);
        }
        return true;
    }
    CPeer& Peer() { return m_peer; }

private:
    bool SendPacket(const SDevicePacket& p, unsigned long long offset)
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
            media.m_ullTimestamp = BASE_TIME + offset + p.m_ullTime;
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
    EMediaCodec m_emcAudio = EMC_AAC_AUDIO;
    int m_iSampleRate = 44100;
};

// The video of the source with G.711 audio in its place: ffmpeg's A-law or mu-law samples of
// three seconds at 8 kHz, as a device sends them, 20 ms (160 samples) a packet; the samples
// are kept in sent.
bool MakeG711Source(const mediatest::CTempDir& dir, const std::vector<SDevicePacket>& source, const char* format,
                    std::vector<SDevicePacket>& packets, TBytes& sent, std::string& why)
{
    std::string output;
    const std::string file = dir.File(std::string("a.") + format);
    if (tooltest::Run("ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 -ac 1 "
                      "-c:a pcm_" + std::string(format) + " -f " + format + " " + tooltest::Quote(file),
                      &output) != 0)
    {
        why = "ffmpeg cannot encode G.711: " + output;
        return false;
    }
    sent = mediatest::ReadFile(file);
    if (sent.size() != 24000)
    {
        why = "unexpected G.711 from ffmpeg";
        return false;
    }
    packets.clear();
    for (const SDevicePacket& p : source)
        if (p.m_esctChannel == SCT_VIDEO_STREAM)
            packets.push_back(p);
    for (size_t o = 0; o < sent.size(); o += 160)
        packets.push_back({SCT_AUDIO_STREAM, o * 125, 0,
                           TBytes(sent.begin() + static_cast<long>(o), sent.begin() + static_cast<long>(o + 160))});
    std::stable_sort(packets.begin(), packets.end(), [](const SDevicePacket& a, const SDevicePacket& b) {
        return a.m_ullTime != b.m_ullTime ? a.m_ullTime < b.m_ullTime
                                          : a.m_esctChannel == SCT_AUDIO_STREAM && b.m_esctChannel != SCT_AUDIO_STREAM;
    });
    return true;
}

// The MD5 of each decoded frame of the file's video.
std::vector<std::string> FrameHashes(const std::string& path)
{
    std::string output;
    tooltest::Run("ffmpeg -v error -nostdin -i " + tooltest::Quote(path) + " -map 0:v -f framemd5 -", &output);
    std::vector<std::string> hashes;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        // Decoder remarks (a unit without a picture) are no frames.
        size_t comma = line.rfind(',');
        if (comma != std::string::npos && line.size() - comma == 34)
            hashes.push_back(line.substr(comma + 2));
    }
    return hashes;
}

// The presentation times (ms) of the file's video packets.
std::vector<long> VideoTimes(const std::string& path)
{
    std::string output;
    tooltest::Run("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + tooltest::Quote(path),
                  &output);
    std::vector<long> times;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
            times.push_back(std::stol(line));
    return times;
}

bool IsPrefix(const std::vector<std::string>& part, const std::vector<std::string>& whole)
{
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

class ServerProgramRtmpPlay : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_instance.m_ns.IsReady())
            GTEST_SKIP() << "network namespaces are not permitted here";
        ASSERT_TRUE(m_instance.m_folder.IsValid());
        ASSERT_TRUE(m_instance.m_server.IsInstalled());
        REQUIRE_TOOL("ffmpeg", "ffmpeg");
        REQUIRE_TOOL("ffprobe", "ffmpeg");
        REQUIRE_TOOL("rtmpdump", "rtmpdump");
        REQUIRE_TOOL("curl", "curl");
        std::string why;
        if (!MakeSource(m_dir, m_packets, why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(m_instance.m_folder.MakeFolder("Data"));
        ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters()));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    }

    std::string Inside(const std::string& command)
    {
        return Capture("ip netns exec " + m_instance.m_ns.Name() + " " + command + " 2>&1");
    }

    // Waits until the device has been asked for the given number of media streams: once a
    // guest plays, the server asks the device to start its media (or, for a stream that runs
    // already and has few viewers, to refresh its encoder).
    static bool WaitForMediaStarts(size_t count, CPeer& device)
    {
        return device.WaitFor([&]() { return MediaStarts(device.Text()) >= count; }, 60000);
    }
    static size_t MediaStarts(const std::string& text)
    {
        size_t found = 0;
        for (const char* type : {"vuz:Type=\"Start Streaming\"", "vuz:Type=\"Refresh Encoder\""})
            for (size_t at = text.find(type); at != std::string::npos; at = text.find(type, at + 1))
                ++found;
        return found;
    }

    SServerInstance m_instance;
    mediatest::CTempDir m_dir;
    std::vector<SDevicePacket> m_packets;
};

} // namespace

// Label "threads": ServerProgramRtmpPlay.*
TEST_F(ServerProgramRtmpPlay, PlayersOverRtmpAndHttpFlvGetTheDevicesVeryFrames)
{
    const std::string port = std::to_string(TCP_PORT);
    const std::string rtmp = "rtmp://127.0.0.1:" + port + "/live/";
    const std::string http = "http://127.0.0.1:" + port + "/stream/";
    const std::string both = "device_" + std::to_string(DEVICE) + "_camera_1_mic_1";
    const std::string video = "device_" + std::to_string(DEVICE) + "_camera_1";
    const std::string ffmpeg = "timeout -s INT 45 ffmpeg -v error -nostdin -y -i ";
    std::string outputs[5];
    std::string pages[3];

    bool ran = m_instance.m_ns.RunInside([&]() {
        CDevice device;
        ASSERT_TRUE(device.Register());
        std::vector<std::thread> players;
        players.emplace_back([&]() {
            outputs[0] = Inside(ffmpeg + rtmp + both + " -map 0:v? -map 0:a? -c copy -t 5.2 -f flv " + m_dir.File("rtmp.flv"));
        });
        players.emplace_back([&]() {
            outputs[1] = Inside("timeout -s INT 25 rtmpdump -q -v -r " + rtmp + video + " -o " + m_dir.File("dump.flv"));
        });
        players.emplace_back([&]() {
            outputs[2] = Inside(ffmpeg + "'" + http + both + ".flv?up=alice," + PASSWORD + "' -map 0:v? -map 0:a? -c copy -t 5.2 -f flv " + m_dir.File("http.flv"));
        });
        players.emplace_back([&]() {
            outputs[3] = Inside("timeout 25 ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate "
                                "-of csv=p=0 " +
                                rtmp + both);
        });
        players.emplace_back([&]() {
            outputs[4] = Inside("timeout 25 ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate "
                                "-of csv=p=0 " +
                                http + both + ".flv");
        });
        // Every player plays (a loaded machine starts them slowly) before the device streams:
        // video for five players, audio for four.
        EXPECT_TRUE(WaitForMediaStarts(9, device.Peer())) << device.Peer().Text();
        pages[0] = Inside("curl -s -i --max-time 10 " + http + "rtmp/" + video);
        pages[1] = Inside("curl -s -i --max-time 10 -u alice:" + std::string(PASSWORD) + " " + http + both + ".html");
        pages[2] = Inside("curl -s -i --max-time 10 '" + http + both + ".flv?up=alice,wrong'");

        EXPECT_TRUE(device.Stream(m_packets, 0));
        EXPECT_TRUE(device.Stream(m_packets, PASS_TIME));
        // A last audio second lets the video held for time order go out.
        std::vector<SDevicePacket> tail;
        for (const SDevicePacket& p : m_packets)
            if (p.m_esctChannel == SCT_AUDIO_STREAM && p.m_ullTime < 1000000)
                tail.push_back(p);
        EXPECT_TRUE(device.Stream(tail, 2 * PASS_TIME));
        for (std::thread& player : players)
            player.join();
    });

    ASSERT_TRUE(ran);

    std::vector<std::string> source = FrameHashes(m_dir.File("v.h264"));
    ASSERT_EQ(static_cast<size_t>(PASS_FRAMES), source.size());
    std::vector<std::string> expected = source;
    expected.insert(expected.end(), source.begin(), source.end());

    // ffmpeg over RTMP and over HTTP-FLV, rtmpdump over RTMP, each stopped while it plays:
    // what they got is the device's frames from the first on, byte-identical, none lost.
    const char* files[] = {"rtmp.flv", "dump.flv", "http.flv"};
    for (int i = 0; i < 3; ++i)
    {
        std::vector<std::string> played = FrameHashes(m_dir.File(files[i]));
        EXPECT_GE(played.size(), static_cast<size_t>(PLAYED_FRAMES)) << files[i] << outputs[i];
        EXPECT_TRUE(IsPrefix(played, expected)) << files[i] << outputs[i];
    }

    // Times: 100 ms apart from 0, the second pass 3 s after the first (a frame's parameter
    // sets travel as packets of its time).
    std::vector<long> times = VideoTimes(m_dir.File("rtmp.flv"));
    times.erase(std::unique(times.begin(), times.end()), times.end());
    EXPECT_GE(times.size(), static_cast<size_t>(PASS_FRAMES + 1));
    for (size_t i = 0; i < times.size(); ++i)
        EXPECT_EQ(static_cast<long>(i) * 100, times[i] - times[0]) << i;

    for (int i : {3, 4})
    {
        EXPECT_NE(std::string::npos, outputs[i].find("h264,160,120")) << i << outputs[i];
        EXPECT_NE(std::string::npos, outputs[i].find("aac,44100")) << outputs[i];
    }

    // The pages, by curl: both play the stream over HTTP-FLV in a <video> element through
    // mpegts.js; the RTMP page names this server's RTMP address; a user's page carries no password.
    std::string page = pages[0];
    EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK\r\n")) << page;
    EXPECT_NE(std::string::npos, page.find("<code id=\"RtmpAddress\">" + rtmp + video + "</code>")) << page;
    EXPECT_NE(std::string::npos, page.find("<title>Gate &lt;camera&gt;</title>")) << page;
    EXPECT_NE(std::string::npos, page.find("<script src=\"/user/mpegts.js\"")) << page;
    EXPECT_NE(std::string::npos, page.find("<video id=\"VideoObject\"")) << page;
    EXPECT_NE(std::string::npos, page.find("hasVideo: true, hasAudio: false,")) << page;
    EXPECT_NE(std::string::npos, page.find("'/stream/" + video + ".flv'}")) << page;
    page = pages[1];
    EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK\r\n")) << page;
    EXPECT_NE(std::string::npos, page.find("<script src=\"/user/mpegts.js\"")) << page;
    EXPECT_NE(std::string::npos, page.find("<video id=\"VideoObject\"")) << page;
    EXPECT_NE(std::string::npos, page.find("hasVideo: true, hasAudio: true,")) << page;
    EXPECT_NE(std::string::npos, page.find("'/stream/" + both + ".flv'}")) << page;
    EXPECT_EQ(std::string::npos, page.find("RtmpAddress")) << page;
    EXPECT_EQ(std::string::npos, page.find(PASSWORD)) << page;
    // A refused "up" gets 404.
    page = pages[2];
    EXPECT_EQ(0u, page.find("HTTP/1.1 404 Not Found\r\n")) << page;

    std::string log = StopAndReadLogs(m_instance);
    EXPECT_NE(std::string::npos, log.find("RTMP play")) << log.substr(0, 4000);
    EXPECT_EQ(std::string::npos, log.find(PASSWORD));
}

// ffmpeg joins a video stream that runs already, copies its video and audio and ends
// by itself after three seconds: its pictures are the device's, a gapless run from a key
// picture.
TEST_F(ServerProgramRtmpPlay, FfmpegJoiningARunningVideoStreamPlaysOn)
{
    // Passes the device streams at most while the player runs.
    const unsigned long long MAX_PASSES = 20;
    const std::string video = "device_" + std::to_string(DEVICE) + "_camera_1";
    const std::string command = "timeout -s INT 30 ffmpeg -v error -nostdin -y -i rtmp://127.0.0.1:" +
                                std::to_string(TCP_PORT) + "/live/" + video + " -map 0:v? -map 0:a? -c copy -t 3 -f flv " +
                                m_dir.File("late.flv") + "; echo exit=$?";
    std::string output;
    std::atomic<bool> ended{false};
    unsigned long long passes = 0;
    bool ran = m_instance.m_ns.RunInside([&]() {
        CDevice device;
        ASSERT_TRUE(device.Register());
        // The player asks once the device has sent the first pass's picture 14, in the middle
        // of its second picture group.
        std::thread player;
        auto join = [&](const SDevicePacket& p) {
            if (player.joinable() || p.m_esctChannel != SCT_VIDEO_STREAM || p.m_ullTime < 1400000ULL)
                return;
            player = std::thread([&]() {
                output = Inside(command);
                ended = true;
            });
        };
        // The device streams on until the player has had its three seconds, however slowly a
        // loaded machine starts it.
        EXPECT_TRUE(device.Stream(m_packets, 0, join));
        for (passes = 1; passes < MAX_PASSES && !ended; ++passes)
            EXPECT_TRUE(device.Stream(m_packets, passes * PASS_TIME));
        if (player.joinable())
            player.join();
    });
    ASSERT_TRUE(ran);
    EXPECT_NE(std::string::npos, output.find("exit=0")) << output;

    std::vector<std::string> source = FrameHashes(m_dir.File("v.h264"));
    ASSERT_EQ(static_cast<size_t>(PASS_FRAMES), source.size());
    std::vector<std::string> sent;
    for (unsigned long long pass = 0; pass < passes; ++pass)
        sent.insert(sent.end(), source.begin(), source.end());
    std::vector<std::string> played = FrameHashes(m_dir.File("late.flv"));
    EXPECT_GE(played.size(), 25u) << output;
    bool run = false;
    for (size_t key = 0; !played.empty() && key + played.size() <= sent.size() && !run; key += 10)
        run = std::equal(played.begin(), played.end(), sent.begin() + static_cast<long>(key));
    EXPECT_TRUE(run) << played.size() << " pictures\n" << output;
    StopAndReadLogs(m_instance);
}

// A camera with a G.711 microphone: ffmpeg over RTMP and curl over HTTP-FLV get the samples
// as FLV's A-law or mu-law audio, the very bytes the device sent; a microphone FLV cannot
// carry (G.711 at 16 kHz) gets the players a clear refusal at once.
TEST_F(ServerProgramRtmpPlay, G711MicrophonesReachRtmpAndHttpFlvPlayers)
{
    const std::string port = std::to_string(TCP_PORT);
    const std::string both = "device_" + std::to_string(DEVICE) + "_camera_1_mic_1";
    const std::string audio = "device_" + std::to_string(DEVICE) + "_mic_1";
    struct SCase
    {
        EMediaCodec m_emcCodec;
        const char* m_szFormat;
        std::string m_sName;
    };
    for (const SCase& c : {SCase{EMC_PCMA_AUDIO, "alaw", "alaw"}, SCase{EMC_PCMU_AUDIO, "mulaw", "mulaw"}})
    {
        SCOPED_TRACE(c.m_sName);
        std::vector<SDevicePacket> packets;
        TBytes sent;
        std::string why;
        ASSERT_TRUE(MakeG711Source(m_dir, m_packets, c.m_szFormat, packets, sent, why)) << why;
        const std::string rtmpFile = m_dir.File(c.m_sName + "-rtmp.flv");
        const std::string httpFile = m_dir.File(c.m_sName + "-http.flv");
        std::string outputs[2];
        bool ran = m_instance.m_ns.RunInside([&]() {
            CDevice device;
            device.SetAudio(c.m_emcCodec, 8000);
            ASSERT_TRUE(device.Register());
            std::thread rtmp([&]() {
                outputs[0] = Inside("timeout -s INT 30 ffmpeg -v error -nostdin -y -i rtmp://127.0.0.1:" + port +
                                    "/live/" + both + " -map 0:v? -map 0:a? -c copy -t 4 -f flv " + rtmpFile + "; echo exit=$?");
            });
            std::thread http([&]() {
                outputs[1] = Inside("curl -s --max-time 8 -o " + httpFile + " http://127.0.0.1:" + port + "/stream/" +
                                    audio + ".flv");
            });
            // Video and audio for ffmpeg, audio for curl.
            EXPECT_TRUE(WaitForMediaStarts(3, device.Peer())) << device.Peer().Text();
            EXPECT_TRUE(device.Stream(packets, 0));
            EXPECT_TRUE(device.Stream(packets, PASS_TIME));
            rtmp.join();
            http.join();
        });
        ASSERT_TRUE(ran);
        EXPECT_NE(std::string::npos, outputs[0].find("exit=0")) << outputs[0];
        for (const std::string& file : {rtmpFile, httpFile})
        {
            std::string streams;
            tooltest::Run("ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate,channels "
                          "-of csv=p=0 " + tooltest::Quote(file),
                          &streams);
            EXPECT_EQ("pcm_" + c.m_sName + ",8000,1\n", streams) << file;
            // The samples ffmpeg reads from the file are a run of those sent, a second at least.
            std::string samples = file + ".raw";
            std::string output;
            EXPECT_EQ(0, tooltest::Run("ffmpeg -v error -nostdin -y -xerror -i " + tooltest::Quote(file) +
                                           " -map 0:a -c copy -f " + c.m_szFormat + " " + tooltest::Quote(samples),
                                       &output))
                << output;
            TBytes played = mediatest::ReadFile(samples);
            EXPECT_GE(played.size(), 8000u) << file;
            TBytes twice = sent;
            twice.insert(twice.end(), sent.begin(), sent.end());
            EXPECT_NE(twice.end(), std::search(twice.begin(), twice.end(), played.begin(), played.end())) << file;
        }
    }
    StopAndReadLogs(m_instance);
}

TEST_F(ServerProgramRtmpPlay, AMicrophoneFlvCannotCarryIsRefusedAtOnce)
{
    const std::string port = std::to_string(TCP_PORT);
    const std::string both = "device_" + std::to_string(DEVICE) + "_camera_1_mic_1";
    std::string rtmp;
    std::string http;
    bool ran = m_instance.m_ns.RunInside([&]() {
        CDevice device;
        device.SetAudio(EMC_PCMA_AUDIO, 16000);
        ASSERT_TRUE(device.Register());
        auto started = std::chrono::steady_clock::now();
        rtmp = Inside("timeout -s KILL 30 ffmpeg -v error -nostdin -y -i rtmp://127.0.0.1:" + port + "/live/" + both +
                      " -c copy -f flv /dev/null; echo exit=$?");
        http = Inside("curl -s -i --max-time 30 http://127.0.0.1:" + port + "/stream/" + both + ".flv");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    });
    ASSERT_TRUE(ran);
    // ffmpeg ends with an error of its own, not killed by the time-out.
    EXPECT_EQ(std::string::npos, rtmp.find("exit=0")) << rtmp;
    EXPECT_EQ(std::string::npos, rtmp.find("exit=137")) << rtmp;
    EXPECT_EQ(0u, http.find("HTTP/1.1 415 Unsupported Media Type\r\n")) << http;
    std::string log = StopAndReadLogs(m_instance);
    EXPECT_NE(std::string::npos, log.find("Audio cannot be carried in FLV")) << log.substr(0, 4000);
}
