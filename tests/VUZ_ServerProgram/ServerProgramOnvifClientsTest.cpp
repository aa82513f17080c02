// The ONVIF front on an ordinary host, as camera-management applications meet it: the server's
// namespace is joined to a client namespace by a veth pair whose server side is named like a
// PC's card ("enp0s3"). Two cameras that report the same hardware identifier register; the
// three clients people use each read what such an application reads: the npm onvif client
// through its own connect() flow, node-onvif (discovery, init, profiles, stream address) and
// onvif-tools' onvif-util (discovery, information, profiles, stream address); ffprobe plays
// the address they got. An attacker on the link then probes the server's address as fast as
// it can: the answers stay within their bound and the log within a few records.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Data/ExternalTools.h"
#include "Support/MediaToolSupport.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/OnvifClientSupport.h"
#include "VUZ_ServerProgram/OnvifDiscoverySupport.h"
#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;
using namespace onviftest;

namespace
{

const wchar_t SHARED_HARDWARE_ID[] = L"00A0C9F1E2D3";

// viewer may do anything with devices 7 and 8. The public level is "Advanced": the
// discovery clients probe without credentials, and onvif-util sends one WS-Security nonce with
// every request of a second.
const char CLIENTS_PARAMETERS[] =
    "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:AccessPermissionTables>"
    "<vuz:AllowUnlistedUsers>False</vuz:AllowUnlistedUsers>"
    "<vuz:UserPasswordTable>"
    "<vuz:UserPasswordEntry vuz:UserName=\"viewer\" vuz:Password=\"Cam3ra-pass\"/>"
    "</vuz:UserPasswordTable>"
    "<vuz:DefaultDeviceAccessPermissionsTable>"
    "<vuz:AccessPermissionEntry vuz:DeviceID=\"7\" vuz:DeviceAccessLevel=\"Advanced\"/>"
    "<vuz:AccessPermissionEntry vuz:DeviceID=\"8\" vuz:DeviceAccessLevel=\"Advanced\"/>"
    "</vuz:DefaultDeviceAccessPermissionsTable>"
    "<vuz:UserDeviceAccessPermissionsTable>"
    "<vuz:AccessPermissionEntry vuz:DeviceAccessLevel=\"Administrative\">"
    "<vuz:UserName>viewer</vuz:UserName><vuz:DeviceID>7</vuz:DeviceID></vuz:AccessPermissionEntry>"
    "<vuz:AccessPermissionEntry vuz:DeviceAccessLevel=\"Administrative\">"
    "<vuz:UserName>viewer</vuz:UserName><vuz:DeviceID>8</vuz:DeviceID></vuz:AccessPermissionEntry>"
    "</vuz:UserDeviceAccessPermissionsTable>"
    "</vuz:AccessPermissionTables></vuz:ServerParameters>";

// Sends the probe to the server's own address from one port as fast as it can for the
// seconds given, and prints "sent <probes> received <datagrams> <bytes>" of the answers that
// arrived until a second after the last probe.
const char PROBE_FLOOD[] = R"(
import socket, sys, time
target, seconds = sys.argv[1], float(sys.argv[2])
probe = (b'<?xml version="1.0" encoding="UTF-8"?><e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" '
         b'xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
         b'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><e:Header>'
         b'<w:MessageID>uuid:84ede3de-7dec-11d0-c360-f01234567890</w:MessageID>'
         b'<w:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>'
         b'<w:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action></e:Header>'
         b'<e:Body><d:Probe/></e:Body></e:Envelope>')
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('', 0))
s.setblocking(False)
sent = received = size = 0
end = time.time() + seconds
while time.time() < end + 1.0:
    if time.time() < end:
        s.sendto(probe, (target, 3702))
        sent += 1
    try:
        while True:
            data = s.recv(65536)
            received += 1
            size += len(data)
    except BlockingIOError:
        time.sleep(0.002)
print('sent %d received %d %d' % (sent, received, size))
)";

// The number after the word in the text ("received 12" gives 12 for "received"); -1 without it.
long long NumberAfter(const std::string& text, const std::string& word)
{
    size_t at = text.find(word + " ");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + word.size() + 1);
}

// The lines of the output that begin with the word and a blank.
std::vector<std::string> Lines(const std::string& output, const std::string& word)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < output.size())
    {
        size_t end = output.find('\n', at);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(at, end - at);
        if (line.compare(0, word.size() + 1, word + " ") == 0)
            lines.push_back(line.substr(word.size() + 1));
        at = end + 1;
    }
    return lines;
}

// A lower-case UUID in the 8-4-4-4-12 form after "urn:uuid:".
bool IsEndpointUUID(const std::string& urn)
{
    const std::string prefix = "urn:uuid:";
    if (urn.compare(0, prefix.size(), prefix) != 0 || urn.size() != prefix.size() + 36)
        return false;
    for (size_t i = 0; i < 36; ++i)
    {
        char c = urn[prefix.size() + i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The frames ffprobe decoded of the stream whose line begins with the text; -1 without it.
int DecodedFrames(const std::string& probe, const std::string& stream)
{
    for (size_t at = probe.find(stream); at != std::string::npos; at = probe.find(stream, at + 1))
    {
        if (at == 0 || probe[at - 1] == '\n')
            return std::atoi(probe.c_str() + at + stream.size());
    }
    return -1;
}

} // namespace

TEST(ServerProgramOnvifClients, ThreeClientsReadTheCamerasOfAnOrdinaryHostAndProbeFloodsStayBounded)
{
    std::string missing = MissingClient();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    if (access((OnvifFolder() + "/node_modules/node-onvif/package.json").c_str(), R_OK) != 0)
        GTEST_SKIP() << "the npm node-onvif package is not installed in tests/onvif (scripts/test installs it)";
    if (Capture("command -v onvif-util").empty())
        GTEST_SKIP() << "onvif-util is not installed (Debian package onvif-tools; scripts/test installs it)";
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    mediatest::CTempDir dir;
    CSourceMedia media;
    std::string why;
    if (!media.Make(dir, why))
        GTEST_SKIP() << why;
    CDiscoveryLink link(instance.m_ns.Name(), "enp0s3");
    ASSERT_TRUE(link.IsReady());
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", CLIENTS_PARAMETERS));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    ASSERT_TRUE(instance.m_ns.UdpBound(3702)) << instance.m_server.Output();
    CMulticastListener listener(instance, link);
    ASSERT_TRUE(listener.IsWritten());
    ASSERT_TRUE(listener.WaitFor("ready\n"));

    // Two cameras of one make that report the same hardware identifier.
    std::unique_ptr<CMediaDevice> gate;
    std::unique_ptr<CMediaDevice> yard;
    bool registered = false;
    instance.m_ns.RunInside([&]() {
        gate.reset(new CMediaDevice(7, 5000000ULL, L"Gate camera"));
        gate->DeclareChannels(1, 1);
        gate->DeclareIdentity(SHARED_HARDWARE_ID, L"VX-200", L"6.5.3");
        gate->DeclareVideoCapabilities({CCaptureDeviceConfiguration::SImageSize(L"QQVGA", 160, 120, 25)}, 25, 2000000);
        yard.reset(new CMediaDevice(8, 0, L"Yard camera"));
        yard->DeclareChannels(1, 0);
        yard->DeclareIdentity(SHARED_HARDWARE_ID, L"VX-200", L"6.5.3");
        registered = gate->Register(0) && yard->Register(0);
    });
    ASSERT_TRUE(registered);

    // Both are announced from the enp0s3 address, each under its own endpoint.
    ASSERT_TRUE(listener.WaitFor("/onvif/device_8")) << listener.Seen() << StopAndReadLogs(instance);
    std::string seen = listener.Seen();
    EXPECT_TRUE(Has(seen, "http://10.77.0.1:12654/onvif/device_7")) << seen;
    EXPECT_EQ(2, CountOccurrences(seen, "/discovery/Hello")) << seen;

    // node-onvif: both cameras by distinct endpoints, each read through init().
    const std::string nodeOnvif = "node " + OnvifFolder() + "/camera_app.js node-onvif viewer Cam3ra-pass";
    std::string output = DiscoverUntil(link, nodeOnvif, {"device_7", "device_8", "done"});
    std::vector<std::string> found = Lines(output, "found");
    ASSERT_EQ(2u, found.size()) << output;
    std::set<std::string> endpoints;
    for (const std::string& line : found)
    {
        std::string urn = line.substr(0, line.find(' '));
        EXPECT_TRUE(IsEndpointUUID(urn)) << line;
        endpoints.insert(urn);
    }
    EXPECT_EQ(2u, endpoints.size()) << output;
    EXPECT_TRUE(Has(found[0], " http://10.77.0.1:12654/onvif/device_7 Gate camera")) << output;
    EXPECT_TRUE(Has(found[1], " http://10.77.0.1:12654/onvif/device_8 Yard camera")) << output;
    EXPECT_TRUE(Has(output, "information http://10.77.0.1:12654/onvif/device_7 Quorlith VX-200 00A0C9F1E2D3\n"))
        << output;
    EXPECT_TRUE(Has(output, "profiles http://10.77.0.1:12654/onvif/device_7 0:Camera 1 + Mic 1:H264:AAC\n")) << output;
    EXPECT_TRUE(Has(output, "profiles http://10.77.0.1:12654/onvif/device_8 0:Camera 1:H264:-\n")) << output;
    const std::string gateStream = "rtsp://10.77.0.1:12654/stream/device_7_camera_1_mic_1.sdp";
    EXPECT_TRUE(Has(output, "stream http://10.77.0.1:12654/onvif/device_7 " + gateStream + "\n")) << output;
    EXPECT_FALSE(Has(output, "error ")) << output;

    // The endpoints are the same after a restart of the server.
    std::vector<std::string> before(endpoints.begin(), endpoints.end());

    // The npm onvif client's connect() flow, then what an application reads next.
    output = link.Inside("node " + OnvifFolder() + "/camera_app.js onvif 10.77.0.1 12654 /onvif/device_7 viewer "
                         "Cam3ra-pass");
    EXPECT_TRUE(Has(output, "connect ok\n")) << output;
    EXPECT_TRUE(Has(output, "profiles 0:Camera 1 + Mic 1\n")) << output;
    EXPECT_TRUE(Has(output, "activeSource H264 160x120 10 fps 200 kbit/s ptz=no\n")) << output;
    EXPECT_TRUE(Has(output, "useCount 1\n")) << output;
    EXPECT_TRUE(Has(output, "multicast {\"address\":{\"type\":\"IPv4\",\"IPv4Address\":\"0.0.0.0\"},\"port\":0,"
                            "\"TTL\":1,\"autoStart\":false}\n"))
        << output;
    EXPECT_TRUE(Has(output, "sessionTimeout PT60S\n")) << output;
    EXPECT_TRUE(Has(output, "information Quorlith VX-200 6.5.3 00A0C9F1E2D3\n")) << output;
    EXPECT_TRUE(Has(output, "stream " + gateStream + "\n")) << output;
    EXPECT_TRUE(Has(output, "streamValidity false false PT0S\n")) << output;
    EXPECT_FALSE(Has(output, "error ")) << output;
    EXPECT_FALSE(Has(output, "warning ")) << output;

    // onvif-util finds both cameras, then reads a camera's information, profiles and stream
    // address.
    output = DiscoverUntil(link, "timeout 60 onvif-util -a", {"Found 2 cameras"});
    // onvif-util may put a space between the address and the name.
    for (const char* camera : {"(Gate_camera VX_200)\n", "(Yard_camera VX_200)\n"})
        EXPECT_TRUE(Has(output, std::string("10.77.0.1") + camera) || Has(output, std::string("10.77.0.1 ") + camera))
            << output;
    output.clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Has(output, "successfully connected to host") && std::chrono::steady_clock::now() < deadline)
        output = link.Inside("sh -c \"printf 'get profiles\\nget rtsp\\nquit\\n' | timeout 20 "
                             "onvif-util -u viewer -p Cam3ra-pass 10.77.0.1\"");
    // It takes the first camera that answers from the address: either of the two.
    EXPECT_TRUE(Has(output, "successfully connected to host")) << output;
    const bool gateFirst = Has(output, "serial: 7\n");
    EXPECT_TRUE(Has(output, gateFirst ? "name:   Gate_camera VX_200\n" : "name:   Yard_camera VX_200\n")) << output;
    EXPECT_TRUE(gateFirst || Has(output, "serial: 8\n")) << output;
    EXPECT_TRUE(Has(output, "Token 0: 0")) << output;
    EXPECT_TRUE(Has(output, gateFirst ? gateStream : "rtsp://10.77.0.1:12654/stream/device_8_camera_1.sdp")) << output;
    EXPECT_FALSE(Has(output, "ERROR")) << output;

    // ffprobe plays the address the clients got while the gate camera streams.
    std::string probe;
    size_t mark = gate->Peer().Mark();
    std::thread player([&]() {
        probe = link.Inside("timeout -s INT 40 ffprobe -v error -rtsp_transport tcp -read_intervals %+2 "
                            "-count_frames -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
                            tooltest::Quote("rtsp://viewer:Cam3ra-pass@" + gateStream.substr(7)));
    });
    bool started = gate->Peer().WaitFor(
        [&]() { return gate->Peer().Text().find("vuz:Type=\"Start Streaming\"", mark) != std::string::npos; }, 30000);
    if (started)
    {
        gate->Stream(media, 0, 1.0);
        gate->Stream(media, 3000000ULL, 1.0);
    }
    player.join();
    ASSERT_TRUE(started) << gate->Peer().Text();
    EXPECT_GE(DecodedFrames(probe, "h264,160,120,"), 8) << probe;

    // A flood of probes from one port gets at most the burst and the refill of its address;
    // a few log records say so, not one per probe.
    ASSERT_TRUE(instance.m_folder.WriteFile("flood.py", PROBE_FLOOD));
    auto floodStart = std::chrono::steady_clock::now();
    output = link.Inside("/usr/bin/python3 " + instance.m_folder.Path("flood.py") + " 10.77.0.1 3");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
    long long sent = NumberAfter(output, "sent");
    long long received = NumberAfter(output, "received");
    long long bytes = received >= 0 ? NumberAfter(output.substr(output.find("received ") + 9), std::to_string(received))
                                    : -1;
    EXPECT_GE(sent, 100) << output;
    EXPECT_GT(bytes, 0) << output;
    // 64 KiB at once and 16 KiB a second after.
    EXPECT_LE(bytes, 64 * 1024 + static_cast<long long>(16 * 1024 * seconds)) << output;

    // The endpoints again after a restart.
    gate.reset();
    yard.reset();
    std::string logs = StopAndReadLogs(instance);
    EXPECT_LE(CountOccurrences(logs, "Discovery answers to this address are over their limit"),
              static_cast<int>(seconds) + 2)
        << output;
    EXPECT_EQ(0, CountOccurrences(logs, "No local ethernet address found"));

    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    instance.m_ns.RunInside([&]() {
        gate.reset(new CMediaDevice(7, 0, L"Gate camera"));
        gate->DeclareChannels(1, 1);
        gate->DeclareIdentity(SHARED_HARDWARE_ID, L"VX-200", L"6.5.3");
        yard.reset(new CMediaDevice(8, 0, L"Yard camera"));
        yard->DeclareChannels(1, 0);
        yard->DeclareIdentity(SHARED_HARDWARE_ID, L"VX-200", L"6.5.3");
        registered = gate->Register(0) && yard->Register(0);
    });
    ASSERT_TRUE(registered);
    output = DiscoverUntil(link, nodeOnvif, {"device_7", "device_8", "done"});
    std::vector<std::string> after;
    for (const std::string& line : Lines(output, "found"))
        after.push_back(line.substr(0, line.find(' ')));
    std::sort(after.begin(), after.end());
    EXPECT_EQ(before, after) << output;
    gate.reset();
    yard.reset();
    StopAndReadLogs(instance);
}
