// WS-Discovery of the real server: the server's namespace and a client namespace joined by a
// veth pair with multicast on (10.77.0.1 and 10.77.0.2), so that probes really cross a link.
// Devices that register are announced with Hello and found by the npm onvif client's discovery
// and by onvif-tools' onvif-util; a device that disconnects is announced with Bye. A python
// listener in the client namespace sees the multicast announcements.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Network/NetworkNamespace.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;

namespace
{

const char SERVER_ADDRESS[] = "10.77.0.1";
const char CLIENT_ADDRESS[] = "10.77.0.2";

// Writes every datagram that reaches the discovery group on the client's link into the output
// file, each followed by a line "=====", after a first line "ready"; ends when the stop file
// appears (or after two minutes).
const char MULTICAST_LISTENER[] = R"(
import os, socket, struct, sys, time
out, stop = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('', 3702))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack('4s4s', socket.inet_aton('239.255.255.250'), socket.inet_aton(sys.argv[3])))
s.settimeout(0.2)
with open(out, 'ab', buffering=0) as f:
    f.write(b'ready\n')
    end = time.time() + 120
    while not os.path.exists(stop) and time.time() < end:
        try:
            data, sender = s.recvfrom(65536)
        except socket.timeout:
            continue
        f.write(('from %s:%d\n' % sender).encode() + data + b'\n=====\n')
)";

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string OnvifFolder()
{
    return std::string(VUZ_TEST_SOURCE_DIR) + "/../onvif";
}

// The server's namespace joined to a client namespace of the test's own.
class CDiscoveryLink
{
public:
    explicit CDiscoveryLink(const std::string& serverNamespace)
    {
        const std::string server = "ip -n " + serverNamespace + " ";
        const std::string client = "ip -n " + m_client.Name() + " ";
        m_bReady = m_client.IsCreated() && m_client.Ip("link set lo up") &&
                   Run(server + "link add eth0 type veth peer name eth0 netns " + m_client.Name()) &&
                   Run(server + "addr add " + SERVER_ADDRESS + "/24 dev eth0") &&
                   Run(client + "addr add " + CLIENT_ADDRESS + "/24 dev eth0");
        for (const std::string& side : {server, client})
            m_bReady = m_bReady && Run(side + "link set eth0 multicast on") && Run(side + "link set eth0 up") &&
                       Run(side + "route add 224.0.0.0/4 dev eth0");
    }

    bool IsReady() const { return m_bReady; }
    // A command run inside the client namespace; its output.
    std::string Inside(const std::string& command) const
    {
        return Capture("ip netns exec " + m_client.Name() + " " + command + " 2>&1");
    }

private:
    static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

    CTestNetworkNamespace m_client;
    bool m_bReady = false;
};

// The python listener running on a thread of the test until stopped.
class CMulticastListener
{
public:
    CMulticastListener(SServerInstance& instance, const CDiscoveryLink& link) : m_instance(instance)
    {
        m_bWritten = instance.m_folder.WriteFile("listener.py", MULTICAST_LISTENER);
        m_thread = std::thread([this, &link]() {
            link.Inside("/usr/bin/python3 " + m_instance.m_folder.Path("listener.py") + " " +
                        m_instance.m_folder.Path("multicast.txt") + " " + m_instance.m_folder.Path("stop") + " " +
                        CLIENT_ADDRESS);
        });
    }
    ~CMulticastListener()
    {
        m_instance.m_folder.WriteFile("stop", "");
        m_thread.join();
    }

    std::string Seen() const { return m_instance.m_folder.ReadFile("multicast.txt"); }
    bool WaitFor(const std::string& part, int seconds = 15) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!Has(Seen(), part))
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    bool IsWritten() const { return m_bWritten; }

private:
    SServerInstance& m_instance;
    bool m_bWritten;
    std::thread m_thread;
};

// Runs a discovery client in the client namespace until its output holds every part (the
// first probes after the link came up may be lost), at most a few times.
std::string DiscoverUntil(const CDiscoveryLink& link, const std::string& command,
                          const std::vector<std::string>& parts)
{
    std::string output;
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        output = link.Inside(command);
        bool all = true;
        for (const std::string& part : parts)
            all = all && Has(output, part);
        if (all)
            break;
    }
    return output;
}

} // namespace

TEST(ServerProgramOnvifDiscovery, DevicesAreAnnouncedFoundByClientsAndSaidGoodbyeTo)
{
    if (Capture("command -v node").empty() ||
        access((OnvifFolder() + "/node_modules/onvif/package.json").c_str(), R_OK) != 0)
        GTEST_SKIP() << "the npm onvif client is not installed in tests/onvif (scripts/test installs it)";
    if (access("/usr/bin/onvif-util", X_OK) != 0)
        GTEST_SKIP() << "onvif-util is not installed (Debian package onvif-tools; scripts/test installs it)";
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    CDiscoveryLink link(instance.m_ns.Name());
    ASSERT_TRUE(link.IsReady());
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    ASSERT_TRUE(instance.m_ns.UdpBound(3702)) << instance.m_server.Output();

    CMulticastListener listener(instance, link);
    ASSERT_TRUE(listener.IsWritten());
    ASSERT_TRUE(listener.WaitFor("ready\n"));

    // Two cameras register; each is announced with its endpoint and its address on the link.
    std::unique_ptr<CMediaDevice> gate;
    std::unique_ptr<CMediaDevice> yard;
    bool registered = false;
    instance.m_ns.RunInside([&]() {
        gate.reset(new CMediaDevice(7, 0, L"Gate camera"));
        gate->DeclareChannels(1, 0);
        gate->DeclareIdentity(L"00A0C9F1E2D3", L"VX-200", L"6.5.3");
        yard.reset(new CMediaDevice(8, 0, L"Yard camera"));
        yard->DeclareChannels(1, 0);
        yard->DeclareIdentity(L"BEEF", L"VX-100", L"6.5.3");
        registered = gate->Register(0) && yard->Register(0);
    });
    ASSERT_TRUE(registered);
    const std::string gateUUID = "urn:uuid:00000000-0000-0000-0000-00a0c9f1e2d3";
    const std::string yardUUID = "urn:uuid:00000000-0000-0000-0000-00000000beef";
    ASSERT_TRUE(listener.WaitFor(yardUUID)) << listener.Seen();
    std::string seen = listener.Seen();
    EXPECT_TRUE(Has(seen, "http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello")) << seen;
    EXPECT_TRUE(Has(seen, gateUUID)) << seen;
    EXPECT_TRUE(Has(seen, "http://10.77.0.1:12654/onvif/device_7")) << seen;
    EXPECT_TRUE(Has(seen, "from 10.77.0.1:3702\n")) << seen;

    // The npm client probes from a port of its own and reads one device per answer.
    std::string found = DiscoverUntil(link, "node " + OnvifFolder() + "/discover.js 3000",
                                      {gateUUID, yardUUID});
    EXPECT_TRUE(Has(found, "device " + gateUUID + " http://10.77.0.1:12654/onvif/device_7\n")) << found;
    EXPECT_TRUE(Has(found, "device " + yardUUID + " http://10.77.0.1:12654/onvif/device_8\n")) << found;
    EXPECT_TRUE(Has(found, "done 2\n")) << found;
    EXPECT_FALSE(Has(found, "error")) << found;

    // onvif-util waits half a second for answers, then names the cameras by their scopes.
    found = DiscoverUntil(link, "timeout 60 onvif-util -a", {"(Gate_camera", "(Yard_camera"});
    EXPECT_TRUE(Has(found, "Found 2 cameras\n")) << found;
    EXPECT_TRUE(Has(found, "10.77.0.1(Gate_camera VX_200)\n")) << found;
    EXPECT_TRUE(Has(found, "10.77.0.1(Yard_camera VX_100)\n")) << found;

    // The yard camera goes: a Bye for its endpoint.
    yard.reset();
    ASSERT_TRUE(listener.WaitFor("/discovery/Bye")) << listener.Seen();
    seen = listener.Seen();
    std::string bye = seen.substr(seen.find("/discovery/Bye"));
    EXPECT_TRUE(Has(bye.substr(0, bye.find("=====")), yardUUID)) << bye;
    found = DiscoverUntil(link, "node " + OnvifFolder() + "/discover.js 2000", {gateUUID});
    EXPECT_TRUE(Has(found, "done 1\n")) << found;

    gate.reset();
    std::string logs = StopAndReadLogs(instance);
    EXPECT_FALSE(Has(logs, "Failed to listen to ONVIF discovery packets!"));
}
