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
#include "VUZ_ServerProgram/OnvifDiscoverySupport.h"
#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;
using namespace onviftest;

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
    const std::string gateUUID = "urn:uuid:7731cf96-4bb1-5bd7-a834-b906cf073187";
    const std::string yardUUID = "urn:uuid:88fbd39f-0a26-5480-add1-2194f0a5fb91";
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
