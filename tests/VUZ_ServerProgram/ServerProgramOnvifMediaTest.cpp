// The ONVIF media profiles and stream address of the real server: a device with one camera and
// one microphone registers on the messaging port; the npm onvif client lists its profiles,
// makes one, puts a video encoder configuration in and takes it out, deletes it and asks for
// the stream address, which ffprobe then plays over RTP/UDP and over RTSP-interleaved TCP
// while the device streams. A changed video encoder reaches the device as a command when the
// address is asked for again. onvif-tools' onvif-util lists the profiles and reads the address
// too. Every SOAP answer the npm client receives is checked well-formed with xmllint.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Data/ExternalTools.h"
#include "Network/NetworkNamespace.h"
#include "Support/MediaToolSupport.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/OnvifClientSupport.h"
#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;
using namespace onviftest;

namespace
{

// The address with the user's credentials in it, as a player is given them.
std::string WithCredentials(const std::string& uri)
{
    const std::string scheme = "rtsp://";
    if (uri.compare(0, scheme.size(), scheme) != 0)
        return uri;
    return scheme + "viewer:Cam3ra-pass@" + uri.substr(scheme.size());
}

// A server with the parameters and device 7 registered with its hardware identifier.
class CRunningOnvifServer
{
public:
    bool Start(SServerInstance& instance, const std::string& parameters = ONVIF_PARAMETERS)
    {
        if (!instance.m_folder.MakeFolder("Data") ||
            !instance.m_folder.WriteFile("Data/ServerParameters.xml", parameters) ||
            !instance.m_server.Start(instance.m_ns.Name(), {}) || !instance.m_ns.WaitForServerPorts(START_SECONDS))
            return false;
        bool registered = false;
        instance.m_ns.RunInside([&]() {
            m_pDevice.reset(new CMediaDevice(DEVICE, 5000000ULL, L"Gate camera"));
            m_pDevice->DeclareChannels(1, 1);
            m_pDevice->DeclareIdentity(L"00A0C9F1E2D3", L"VX-200", L"6.5.3");
            // The camera streams 160x120 at 10 frames/s and 200 kbit/s.
            m_pDevice->DeclareVideoCapabilities({CCaptureDeviceConfiguration::SImageSize(L"QQVGA", 160, 120, 25),
                                                 CCaptureDeviceConfiguration::SImageSize(L"QVGA", 320, 240, 25)},
                                                25, 2000000);
            registered = m_pDevice->Register(0);
        });
        return registered;
    }

    std::unique_ptr<CMediaDevice> m_pDevice;
};

// The frames ffprobe decoded of the stream whose line begins with the text ("h264,160,120,"
// for the camera, "aac," for the microphone); -1 when there is no such stream.
int DecodedFrames(const std::string& probe, const std::string& stream)
{
    for (size_t at = probe.find(stream); at != std::string::npos; at = probe.find(stream, at + 1))
    {
        if (at != 0 && probe[at - 1] != '\n')
            continue;
        return std::atoi(probe.c_str() + at + stream.size());
    }
    return -1;
}

// ffprobe's "codec,width,height,frames" lines for two seconds of the address's stream, read
// while the device streams.
std::string ProbeWhileTheDeviceStreams(SServerInstance& instance, CMediaDevice& device, const CSourceMedia& media,
                                       const std::string& uri, const char* transport)
{
    std::string output;
    // The server answers DESCRIBE once the device's media arrive: ffprobe asks first, and the
    // device streams when the server asks it to start.
    size_t mark = device.Peer().Mark();
    std::thread player([&]() {
        output = Capture("ip netns exec " + instance.m_ns.Name() +
                         " timeout -s INT 40 ffprobe -v error -rtsp_transport " + transport +
                         " -read_intervals %+2 -count_frames -show_entries "
                         "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
                         tooltest::Quote(WithCredentials(uri)) + " 2>&1");
    });
    bool started = device.Peer().WaitFor(
        [&]() { return device.Peer().Text().find("vuz:Type=\"Start Streaming\"", mark) != std::string::npos; }, 30000);
    if (started)
    {
        device.Stream(media, 0, 1.0);
        device.Stream(media, 3000000ULL, 1.0);
    }
    player.join();
    if (!started)
        output += "\n(the device was never asked to stream)\n" + device.Peer().Text();
    return output;
}

} // namespace

TEST(ServerProgramOnvifMedia, TheNpmClientEditsProfilesAndTheStreamAddressPlaysOverUdpAndTcp)
{
    std::string missing = MissingClient();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    mediatest::CTempDir dir;
    CSourceMedia media;
    std::string why;
    if (!media.Make(dir, why))
        GTEST_SKIP() << why;
    CRunningOnvifServer server;
    ASSERT_TRUE(server.Start(instance)) << instance.m_server.Output();
    ASSERT_TRUE(instance.m_folder.MakeFolder("answers"));
    CMediaDevice& device = *server.m_pDevice;
    size_t beforeClient = device.Peer().Mark();

    std::string output = Capture("ip netns exec " + instance.m_ns.Name() + " node " + OnvifFolder() +
                                 "/client.js 127.0.0.1 " + std::to_string(TCP_PORT) + " /onvif/device_" +
                                 std::to_string(DEVICE) + " viewer Cam3ra-pass Wrong-pass " +
                                 instance.m_folder.Path("answers") + " media 2>&1");

    // The default profile of the camera with its microphone, fixed, with both sources and
    // encoders.
    std::string line = StepLine(output, "GetProfiles");
    EXPECT_TRUE(Has(line, " ok ")) << output;
    EXPECT_EQ(1, CountOccurrences(line, "\"fixed\":")) << line;
    EXPECT_TRUE(Has(line, "[{\"$\":{\"fixed\":true,\"token\":0},")) << line;
    EXPECT_TRUE(Has(line, "\"name\":\"Camera 1 + Mic 1\"")) << line;
    EXPECT_TRUE(Has(line, "\"videoSourceConfiguration\"")) << line;
    EXPECT_TRUE(Has(line, "\"audioSourceConfiguration\"")) << line;
    EXPECT_TRUE(Has(line, "\"videoEncoderConfiguration\"")) << line;
    EXPECT_TRUE(Has(line, "\"audioEncoderConfiguration\"")) << line;
    EXPECT_TRUE(Has(line, "\"resolution\":{\"width\":160,\"height\":120}")) << line;
    EXPECT_TRUE(Has(StepLine(output, "GetProfile"), "\"token\":\"0\"")) << output;
    EXPECT_TRUE(Has(StepLine(output, "GetVideoEncoderConfigurations"), " ok ")) << output;

    // A profile of the client's own: not fixed, empty until the encoder is put in.
    line = StepLine(output, "CreateProfile");
    EXPECT_TRUE(Has(line, " ok ")) << output;
    EXPECT_TRUE(Has(line, "\"fixed\":false")) << line;
    EXPECT_TRUE(Has(line, "\"name\":\"Mobile\"")) << line;
    std::string token = StepValue(output, "CreatedToken");
    EXPECT_EQ(0u, token.find("Profile_")) << output;
    EXPECT_TRUE(Has(StepLine(output, "AddVideoEncoderConfiguration"), " ok ")) << output;
    line = StepLine(output, "GetCreatedProfile");
    EXPECT_TRUE(Has(line, " ok ")) << output;
    EXPECT_TRUE(Has(line, "videoEncoderConfiguration")) << line;
    EXPECT_FALSE(Has(line, "videoSourceConfiguration")) << line;
    EXPECT_TRUE(Has(StepLine(output, "RemoveVideoEncoderConfiguration"), " ok ")) << output;
    line = StepLine(output, "GetEmptiedProfile");
    EXPECT_TRUE(Has(line, " ok ")) << output;
    EXPECT_FALSE(Has(line, "videoEncoderConfiguration")) << line;
    EXPECT_TRUE(Has(StepLine(output, "DeleteProfile"), " ok ")) << output;
    line = StepLine(output, "GetProfilesAfterDelete");
    EXPECT_TRUE(Has(line, " ok ")) << output;
    EXPECT_FALSE(Has(line, token)) << line;
    // The deleted profile is gone: asking for it is a fault, not an empty success.
    EXPECT_TRUE(Has(StepLine(output, "GetDeletedProfile"), " error ")) << output;

    // The address the RTSP server serves for the camera with its microphone, on the host and
    // port the client used.
    const std::string expected = "rtsp://127.0.0.1:" + std::to_string(TCP_PORT) + "/stream/device_7_camera_1_mic_1.sdp";
    EXPECT_EQ(expected, StepValue(output, "StreamUriUdp")) << output;
    EXPECT_EQ(expected, StepValue(output, "StreamUriTcp")) << output;

    std::vector<std::string> answers = FilesIn(instance.m_folder.Path("answers"));
    EXPECT_GE(answers.size(), 15u) << output;
    for (const std::string& name : answers)
        EXPECT_EQ("", Capture("xmllint --noout '" + instance.m_folder.Path("answers/" + name) + "' 2>&1")) << name;

    // The changed encoder reached the device when the address was asked for again, as a
    // command with the new bitrate in bit/s.
    EXPECT_TRUE(Has(StepLine(output, "SetVideoEncoderConfiguration"), " ok ")) << output;
    EXPECT_EQ(expected, StepValue(output, "StreamUriAfterSet")) << output;
    EXPECT_TRUE(device.Peer().WaitForText("<vuz:Bitrate>96000</vuz:Bitrate>", beforeClient)) << device.Peer().Text();
    std::string commands = device.Peer().Text().substr(beforeClient);
    EXPECT_TRUE(Has(commands, "vuz:Type=\"Set Bit Rate\"")) << commands;

    // The address plays: the device's H.264 pictures and its AAC, over UDP and over TCP.
    for (const char* transport : {"udp", "tcp"})
    {
        std::string probe = ProbeWhileTheDeviceStreams(instance, device, media, expected, transport);
        // Two seconds of 10 pictures a second and of 44.1 kHz AAC (43 frames a second).
        EXPECT_GE(DecodedFrames(probe, "h264,160,120,"), 8) << transport << "\n" << probe;
        EXPECT_GE(DecodedFrames(probe, "aac,"), 40) << transport << "\n" << probe;
    }
    StopAndReadLogs(instance);
}

TEST(ServerProgramOnvifMedia, OnvifUtilListsTheProfilesAndReadsTheStreamAddress)
{
    if (Capture("command -v onvif-util").empty())
        GTEST_SKIP() << "onvif-util is not installed (Debian package onvif-tools; scripts/test installs it)";
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    // onvif-util finds cameras by WS-Discovery: it runs in a namespace of its own joined to the
    // server's by an ethernet pair that carries the multicast group.
    CTestNetworkNamespace client;
    ASSERT_TRUE(client.IsCreated() && client.Ip("link set lo up"));
    const std::string server = "ip -n " + instance.m_ns.Name() + " ";
    const std::string peer = "ip -n " + client.Name() + " ";
    ASSERT_EQ(0, std::system((server + "link add eth0 type veth peer name eth0 netns " + client.Name() + " && " +
                              server + "addr add 10.77.0.1/24 dev eth0 && " + peer + "addr add 10.77.0.2/24 dev eth0")
                                 .c_str()));
    for (const std::string& side : {server, peer})
        ASSERT_EQ(0, std::system((side + "link set eth0 multicast on && " + side + "link set eth0 up && " + side +
                                  "route add 224.0.0.0/4 dev eth0")
                                     .c_str()));
    // Anybody may read the device's media: onvif-util sends the same WS-Security nonce with
    // every request of one second, which the server refuses as a replay after the first, so
    // its requests count at the public level.
    std::string parameters = ONVIF_PARAMETERS;
    size_t searchable = parameters.find("\"Searchable\"");
    ASSERT_NE(std::string::npos, searchable);
    parameters.replace(searchable, 12, "\"Advanced\"");
    CRunningOnvifServer onvif;
    ASSERT_TRUE(onvif.Start(instance, parameters)) << instance.m_server.Output();

    // onvif-util listens half a second for the answer to its one probe, and a probe answer may
    // wait up to half a second: it asks again until it finds the camera (or the minute passes).
    std::string output;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Has(output, "successfully connected to host") && std::chrono::steady_clock::now() < deadline)
        output = Capture("printf 'get profiles\\nget rtsp\\nquit\\n' | timeout 20 ip netns exec " + client.Name() +
                         " onvif-util -u viewer -p Cam3ra-pass 10.77.0.1 2>&1");
    EXPECT_TRUE(Has(output, "successfully connected to host")) << output;
    // "get profiles": the one default profile by its token; "get rtsp": its stream address on
    // the address the client reached the server at.
    EXPECT_TRUE(Has(output, "Token 0: 0")) << output;
    EXPECT_TRUE(Has(output, "rtsp://10.77.0.1:12654/stream/device_7_camera_1_mic_1.sdp")) << output;
    EXPECT_FALSE(Has(output, "ERROR")) << output;
    StopAndReadLogs(instance);
}
