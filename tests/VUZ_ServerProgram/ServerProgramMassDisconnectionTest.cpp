// Many devices leaving the real server at once: every monitor hears of each of them once, and
// the server stopped with a fleet still connected ends cleanly, without its watchdog.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/MaintenanceMessage.h"

using namespace servertest;

namespace
{

const int FIRST_DEVICE = 5000;
const int DEVICES = 300;
const int LEAVING = 200;
const int MONITORS = 2;

// alice ("secret") may see every device; all peers come from one address, so the connection
// limits are off.
std::string Parameters()
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(true);
    tables.SetDefaultAccessLevel(EDAL_LEVEL_PASSIVE);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    CEasyXMLNode admin = root.AppendChild(L"vuz:ServerAdminSettings", g_wszProductNamespaceURI);
    CEasyXMLNode limits = admin.AppendChild(L"vuz:ConnectionLimits", g_wszProductNamespaceURI);
    limits.SetAttributeValue(L"vuz:MaxPerAddress", g_wszProductNamespaceURI, 0);
    limits.SetAttributeValue(L"vuz:MaxUnidentified", g_wszProductNamespaceURI, 0);
    limits.SetAttributeValue(L"vuz:MaxUnidentifiedPerAddress", g_wszProductNamespaceURI, 0);
    limits.SetAttributeValue(L"vuz:IdentificationSeconds", g_wszProductNamespaceURI, 30);
    std::string text;
    document.GetXML(text);
    return text;
}

// A device program announcing itself, its configuration and its status.
bool Register(CPeer& peer, int device)
{
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = L"Device Program";
    attributes.m_wsVersion = L"6.5.0.1";
    attributes.m_etlpTransportProtocol = ETLP_TCP;
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = device;
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    status.m_wsDeviceName = L"Fleet " + std::to_wstring(device);
    return peer.Connected() &&
           peer.Send(Frame(Text(attributes)) + Frame(Text(configuration)) + Frame(Text(status))) &&
           ServerHasRead(peer);
}

// How many "Device Disconnection" messages the monitor received about each device.
std::map<int, int> DisconnectionsTold(const std::string& text)
{
    std::map<int, int> told;
    const std::string type = "Device Disconnection";
    const std::string tag = "<vuz:DeviceID>";
    for (size_t at = text.find(type); at != std::string::npos; at = text.find(type, at + type.size()))
    {
        size_t id = text.find(tag, at);
        size_t end = text.find("</vuz:Message>", at);
        if (id == std::string::npos || (end != std::string::npos && id > end))
            ++told[0]; // a disconnection naming no device
        else
            ++told[std::atoi(text.c_str() + id + tag.size())];
    }
    return told;
}

} // namespace

TEST(ServerProgramMassDisconnection, EveryMonitorHearsOfEachLeavingDeviceAndTheServerStopsWithAFleet)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters()));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    // The peers stay connected, in the server's namespace, until the server is stopped.
    std::vector<std::unique_ptr<CPeer>> monitors;
    std::vector<std::unique_ptr<CPeer>> devices;
    bool ran = instance.m_ns.RunInside([&]() {
        for (int m = 0; m < MONITORS; ++m)
        {
            monitors.emplace_back(new CPeer());
            ASSERT_TRUE(LogIn(*monitors.back(), L"alice")) << m;
        }
        for (int i = 0; i < DEVICES; ++i)
        {
            devices.emplace_back(new CPeer());
            ASSERT_TRUE(Register(*devices.back(), FIRST_DEVICE + i)) << i;
        }

        // Two thirds of the fleet leave together.
        for (int i = 0; i < LEAVING; ++i)
            devices[i]->Close();
        std::map<int, int> expected;
        for (int i = 0; i < LEAVING; ++i)
            expected[FIRST_DEVICE + i] = 1;
        for (int m = 0; m < MONITORS; ++m)
        {
            CPeer& monitor = *monitors[m];
            monitor.WaitFor([&]() { return DisconnectionsTold(monitor.Text()).size() >= expected.size(); }, 60000);
            // Anything told twice arrives with the rest.
            ASSERT_TRUE(ServerHasRead(monitor)) << m;
            EXPECT_EQ(expected, DisconnectionsTold(monitor.Text())) << m;
        }

        // The rest of the fleet and the monitors are still connected when the server is stopped.
        for (int i = LEAVING; i < DEVICES; ++i)
            EXPECT_TRUE(ServerHasRead(*devices[i])) << i;
    });
    ASSERT_TRUE(ran);
    StopAndReadLogs(instance);
    EXPECT_EQ(std::string::npos, instance.m_server.Output().find("failed to re-arm")) << instance.m_server.Output();
}
