// Live guests of a device that packs its H.264 as devices do: it leaves the parameter-set flag
// to the server, puts an SEI before every picture, and either sends every NAL unit as a unit
// of its own or a whole picture (SPS, PPS, SEI and slice) as one unit. ffmpeg, rtmpdump, curl
// and GStreamer play it over RTMP, HTTP-FLV and RTSP, some from the start and some joining
// while it runs; every one of them decodes (ffmpeg with -xerror) the device's very frames,
// a gapless run from a key picture on. The late players join once the device has sent a
// picture in the middle of a picture group, the device streams on until each of them has
// joined, and the players that do not end by themselves are stopped once it has sent all.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Data/ExternalTools.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/MediaToolSupport.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/XMLMessageEnvelope.h"

using namespace servertest;

namespace
{

const int DEVICE = 4721;
const unsigned long long BASE_TIME = 5000000ULL;
const unsigned long long PASS_TIME = 3000000ULL;
const int GOP = 10;
// The first pass's picture 14: in the middle of its second picture group.
const unsigned long long LATE_JOIN_TIME = 1400000ULL;
// Passes the device streams at most while the late players join.
const int MAX_PASSES = 12;

// Anybody may watch the device (RTMP and RTSP players carry no user).
std::string PublicParameters()
{
    CAccessPermissionTables tables;
    MakeDevicePublic(tables, DEVICE);
    return ServerParametersText(tables);
}

struct SDecoded
{
    int m_iExit = -1;
    std::string m_sErrors;
    std::vector<std::string> m_vHashes;
};

// The MD5 of every picture ffmpeg decodes from the file's video; ffmpeg stops at the first
// decoding error.
SDecoded DecodeVideo(const std::string& path)
{
    SDecoded decoded;
    const std::string hashes = path + ".md5";
    decoded.m_iExit = tooltest::Run("ffmpeg -v error -nostdin -y -xerror -i " + tooltest::Quote(path) +
                                        " -map 0:v -f framemd5 " + tooltest::Quote(hashes),
                                    &decoded.m_sErrors);
    TBytes bytes = mediatest::ReadFile(hashes);
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    std::string line;
    while (std::getline(lines, line))
    {
        size_t comma = line.rfind(',');
        if (!line.empty() && line[0] != '#' && comma != std::string::npos && line.size() - comma == 34)
            decoded.m_vHashes.push_back(line.substr(comma + 2));
    }
    return decoded;
}

// Where the played pictures begin in the sent ones: a gapless run from a key picture; -1 when
// they are no such run.
int RunStart(const std::vector<std::string>& played, const std::vector<std::string>& sent)
{
    if (played.empty())
        return -1;
    for (size_t k = 0; k + played.size() <= sent.size(); k += GOP)
        if (std::equal(played.begin(), played.end(), sent.begin() + static_cast<long>(k)))
            return static_cast<int>(k);
    return -1;
}

// A player stopped by the test (SIGINT, as a user's Ctrl-C) once the device has sent what it
// needs, not after a time of its own; the time-out only ends one that hangs.
std::string StoppedByTest(const std::string& command, const std::string& pidFile)
{
    return "sh -c 'echo $$ > " + pidFile + "; exec timeout -k 10 -s INT 120 " + command + "'";
}

// An FLV file cut where its player was stopped, back to its last whole tag (a stopped player
// ends at any byte).
void KeepWholeFlvTags(const std::string& path)
{
    TBytes bytes = mediatest::ReadFile(path);
    size_t end = 13;
    if (bytes.size() < end || bytes[0] != 'F' || bytes[1] != 'L' || bytes[2] != 'V')
        return;
    for (;;)
    {
        if (end + 11 > bytes.size())
            break;
        size_t size = (size_t(bytes[end + 1]) << 16) | (size_t(bytes[end + 2]) << 8) | bytes[end + 3];
        if (end + 11 + size + 4 > bytes.size())
            break;
        end += 11 + size + 4;
    }
    if (end < bytes.size())
    {
        EXPECT_EQ(0, truncate(path.c_str(), static_cast<off_t>(end))) << path;
    }
}

bool HasBytes(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && status.st_size > 0;
}

struct SPlayer
{
    const char* m_szName;
    std::string m_sFile;
    // Joins while the device streams instead of before.
    bool m_bLate;
    // Plays from the first picture the device sends: a video-only player that asks before
    // the device starts (one with audio too starts when both stream headers are known, a
    // key picture later when the audio comes after the first picture).
    bool m_bFromFirst;
    size_t m_uiMinPictures;
    bool m_bAudio;
    // Run as it is (ffmpeg, which ends after a stream time), else stopped by the test.
    std::string m_sCommand;
    bool m_bEndsItself;
    std::string m_sOutput = std::string();
};

class ServerProgramLiveGuests : public ::testing::TestWithParam<EVideoPacking>
{
protected:
    void SetUp() override
    {
        ASSERT_INSTANCE_READY(m_instance);
        REQUIRE_TOOL("ffmpeg", "ffmpeg");
        REQUIRE_TOOL("ffprobe", "ffmpeg");
        REQUIRE_TOOL("rtmpdump", "rtmpdump");
        REQUIRE_TOOL("curl", "curl");
        REQUIRE_TOOL("gst-launch-1.0", "gstreamer1.0-tools");
        SSourceOptions options;
        options.m_ePacking = GetParam();
        options.m_bFlagParameterSets = false;
        options.m_bSEIPerPicture = true;
        std::string why;
        if (!m_media.Make(m_dir, why, options))
            GTEST_SKIP() << why;
        ASSERT_TRUE(m_instance.m_folder.MakeFolder("Data"));
        ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/ServerParameters.xml", PublicParameters()));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    }

    std::string Inside(const std::string& command)
    {
        return Capture("ip netns exec " + m_instance.m_ns.Name() + " " + command + " 2>&1");
    }

    // The media streams the device has been asked for: once a guest plays, the server asks the
    // device to start its media (or, for a stream that runs already and has few viewers, to
    // refresh its encoder).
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
    CSourceMedia m_media;
};

} // namespace

TEST_P(ServerProgramLiveGuests, EveryPlayerDecodesTheDevicesPicturesFromAKeyPicture)
{
    const std::string port = std::to_string(TCP_PORT);
    const std::string rtmp = "rtmp://127.0.0.1:" + port + "/live/";
    const std::string http = "http://127.0.0.1:" + port + "/stream/";
    const std::string rtsp = "rtsp://127.0.0.1:" + port + "/stream/";
    const std::string both = "device_" + std::to_string(DEVICE) + "_camera_1_mic_1";
    const std::string video = "device_" + std::to_string(DEVICE) + "_camera_1";
    const std::string ffmpeg = "timeout -k 10 -s INT 120 ffmpeg -v error -nostdin -y ";
    auto file = [&](const char* name) { return m_dir.File(name); };

    std::vector<SPlayer> players = {
        {"ffmpeg RTMP", file("rtmp.flv"), false, false, 30, true,
         ffmpeg + "-i " + rtmp + both + " -map 0:v? -map 0:a? -c copy -t 5 -f flv " + file("rtmp.flv"), true},
        {"rtmpdump", file("dump.flv"), false, true, 45, false,
         "rtmpdump -q -v -r " + rtmp + video + " -o " + file("dump.flv"), false},
        {"curl HTTP-FLV", file("http.flv"), false, false, 30, true,
         "curl -s -N -o " + file("http.flv") + " " + http + both + ".flv", false},
        {"ffmpeg RTSP/TCP", file("rtsp.mkv"), false, false, 20, true,
         ffmpeg + "-rtsp_transport tcp -i " + rtsp + both + ".sdp -map 0 -c copy -t 3 -f matroska " + file("rtsp.mkv"),
         true},
        {"GStreamer RTSP/UDP", file("gst.h264"), false, false, 20, false,
         "gst-launch-1.0 -q -e rtspsrc location=" + rtsp + video +
             ".sdp protocols=udp ! rtph264depay ! video/x-h264,stream-format=byte-stream ! filesink location=" +
             file("gst.h264"),
         false},
        {"late rtmpdump", file("late-dump.flv"), true, false, 15, false,
         "rtmpdump -q -v -r " + rtmp + video + " -o " + file("late-dump.flv"), false},
        {"late curl HTTP-FLV", file("late-http.flv"), true, false, 15, false,
         "curl -s -N -o " + file("late-http.flv") + " " + http + video + ".flv", false},
        {"late GStreamer RTSP/TCP", file("late-gst.h264"), true, false, 10, false,
         "gst-launch-1.0 -q -e rtspsrc location=" + rtsp + video +
             ".sdp protocols=tcp ! rtph264depay ! video/x-h264,stream-format=byte-stream ! filesink buffer-mode=unbuffered "
             "location=" + file("late-gst.h264"),
         false},
    };
    // The players the test stops run with their process identifiers in files; a player's flag
    // is set once it has ended.
    std::unique_ptr<std::atomic<bool>[]> ended(new std::atomic<bool>[players.size()]());
    auto pidFile = [&](size_t n) { return m_dir.File("player-" + std::to_string(n) + ".pid"); };
    auto play = [&](size_t n) {
        SPlayer& player = players[n];
        player.m_sOutput =
            Inside(player.m_bEndsItself ? player.m_sCommand : StoppedByTest(player.m_sCommand, pidFile(n)));
        ended[n] = true;
    };
    auto stop = [&](bool late) {
        for (size_t n = 0; n < players.size(); ++n)
        {
            TBytes text = mediatest::ReadFile(pidFile(n));
            int pid = std::atoi(std::string(text.begin(), text.end()).c_str());
            if (players[n].m_bLate == late && !players[n].m_bEndsItself && !ended[n] && pid > 0)
                kill(pid, SIGINT);
        }
    };
    // The late players have had what they need from the device: each has had bytes from the
    // server (the GStreamer player only once it has a picture) before a whole pass began.
    auto lateJoined = [&]() {
        for (const SPlayer& player : players)
            if (player.m_bLate && !HasBytes(player.m_sFile))
                return false;
        return true;
    };

    int passes = 0;
    bool ran = m_instance.m_ns.RunInside([&]() {
        CMediaDevice device(DEVICE, BASE_TIME, L"Quay camera");
        device.DeclareChannels(1, 1);
        ASSERT_TRUE(device.Register(0));
        std::vector<std::thread> threads;
        for (size_t n = 0; n < players.size(); ++n)
            if (!players[n].m_bLate)
                threads.emplace_back(play, n);
        // Every early player plays (a loaded machine starts them slowly) before the device
        // streams: the device is asked for video for five players and audio for three (the
        // RTSP players ask at DESCRIBE and play once the description, which comes with the
        // media, is answered).
        EXPECT_TRUE(device.Peer().WaitFor([&]() { return MediaStarts(device.Peer().Text()) >= 8; }, 60000))
            << device.Peer().Text();

        // The late players ask once the device has sent the first pass's picture 14, in the
        // middle of its second picture group: the moment of the join within the stream is what
        // this case tests.
        bool launched = false;
        auto join = [&](const SDevicePacket& p) {
            if (launched || p.m_esctChannel != SCT_VIDEO_STREAM || p.m_ullTime < LATE_JOIN_TIME)
                return;
            launched = true;
            for (size_t n = 0; n < players.size(); ++n)
                if (players[n].m_bLate)
                    threads.emplace_back(play, n);
        };
        EXPECT_TRUE(device.Stream(m_media, 0, 1.0, join)) << device.Peer().Text();
        // Two passes at least, and a whole pass after every late player has joined.
        bool joined = false;
        for (passes = 1; passes < MAX_PASSES && (passes < 2 || !joined); ++passes)
        {
            joined = lateJoined();
            EXPECT_TRUE(device.Stream(m_media, static_cast<unsigned long long>(passes) * PASS_TIME, 1.0));
        }
        EXPECT_TRUE(joined) << "the late players had no bytes after " << passes << " passes";
        // A last second of audio lets the video held for time order go out.
        CSourceMedia tail;
        for (const SDevicePacket& p : m_media.m_vPackets)
            if (p.m_esctChannel == SCT_AUDIO_STREAM && p.m_ullTime < 1000000)
                tail.m_vPackets.push_back(p);
        EXPECT_TRUE(device.Stream(tail, static_cast<unsigned long long>(passes) * PASS_TIME, 1.0));
        // The server has handled all the device sent (it answers a test message behind it);
        // the players that do not end by themselves are stopped then.
        EXPECT_TRUE(ServerHasRead(device.Peer()));
        stop(false);
        stop(true);
        for (std::thread& thread : threads)
            thread.join();
    });
    ASSERT_TRUE(ran);

    std::vector<std::string> source = DecodeVideo(m_dir.File("v.h264")).m_vHashes;
    ASSERT_EQ(30u, source.size());
    std::vector<std::string> sent;
    for (int pass = 0; pass < passes; ++pass)
        sent.insert(sent.end(), source.begin(), source.end());

    for (const SPlayer& player : players)
    {
        if (!player.m_bEndsItself)
            KeepWholeFlvTags(player.m_sFile);
        SDecoded played = DecodeVideo(player.m_sFile);
        EXPECT_EQ(0, played.m_iExit) << player.m_szName << "\n" << played.m_sErrors << player.m_sOutput;
        EXPECT_GE(played.m_vHashes.size(), player.m_uiMinPictures) << player.m_szName << "\n" << player.m_sOutput;
        int start = RunStart(played.m_vHashes, sent);
        EXPECT_GE(start, 0) << player.m_szName << ": " << played.m_vHashes.size() << " pictures\n" << player.m_sOutput;
        if (player.m_bFromFirst)
        {
            EXPECT_EQ(0, start) << player.m_szName;
        }
        if (player.m_bAudio)
        {
            std::string streams;
            tooltest::Run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                              tooltest::Quote(player.m_sFile),
                          &streams);
            EXPECT_NE(std::string::npos, streams.find("aac")) << player.m_szName << ": " << streams;
        }
    }
    std::string log = StopAndReadLogs(m_instance);
    if (HasFailure())
        std::cerr << log.substr(0, 20000);
}

INSTANTIATE_TEST_SUITE_P(Packings, ServerProgramLiveGuests,
                         ::testing::Values(EVideoPacking::NalUnitPerUnit, EVideoPacking::PicturePerUnit),
                         [](const ::testing::TestParamInfo<EVideoPacking>& info) {
                             return info.param == EVideoPacking::NalUnitPerUnit ? std::string("NalUnitPerUnit")
                                                                                 : std::string("PicturePerUnit");
                         });
