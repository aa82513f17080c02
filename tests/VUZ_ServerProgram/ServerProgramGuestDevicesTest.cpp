// A GPS tracker of another maker registered through the administration pages of the real
// server: the tracker (socat) sends its text packets before it is registered, the list page
// offers to add it, the administrator (curl as the browser) stores it as device 12 named
// "Bike <1>" with positions, and a logged-in monitor is introduced to device 12 with its name
// when the tracker reports again; the settings file keeps the registration, and a removal
// takes the confirming POST.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "Data/HTMLEscapes.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/ServerFraming.h"
#include "Support/TrackerTestSupport.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"

#include "../Data/ExternalTools.h"

using namespace servertest;

namespace
{

const char IMEI[] = "359710049057798";
const int DEVICE = 12;
const int TRACKER_PORT = 40514;
// MD5 of "secret", upper-case hexadecimal.
const char SECRET_HASH[] = "5EBE2294ECD0E0F08EAB7690D2A6EE69";
const std::string BASE = "http://127.0.0.1:" + std::to_string(TCP_PORT) + "/admin/";
const std::string ORIGIN = "-H 'Origin: http://127.0.0.1:" + std::to_string(TCP_PORT) + "' ";

// alice may watch device 12; the administrator's password is "secret"; no tracker registered.
std::string Parameters()
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetNumUserDeviceAccessPermissionEntries(1);
    tables.SetUserDeviceAccessPermissionEntry(0, L"alice", DEVICE, EDAL_LEVEL_PASSIVE);
    std::string text = ServerParametersText(tables);
    size_t end = text.rfind("</vuz:ServerParameters>");
    text.insert(end, "<vuz:ServerAdminSettings><vuz:AdminPasswordHash>" + std::string(SECRET_HASH) +
                         "</vuz:AdminPasswordHash></vuz:ServerAdminSettings>");
    return text;
}

std::string Curl(SServerInstance& instance, const std::string& arguments)
{
    std::string jar = instance.m_folder.Path("cookies.txt");
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 -b " + jar + " -c " + jar +
                   " " + arguments + " 2>&1");
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The session's request token after a login (empty on failure).
std::string AdminLogIn(SServerInstance& instance)
{
    if (!Has(Curl(instance, "-d 'password=secret' " + BASE + "login"), "url=main_menu"))
        return std::string();
    std::string page = Curl(instance, BASE + "change_password_page");
    size_t at = page.find("name='token' value='");
    return at == std::string::npos ? std::string() : page.substr(at + 20, 32);
}

// socat sends the text as one datagram to the server's UDP port from the tracker's own port.
void SendTracker(const std::string& space, const std::string& text)
{
    std::string output;
    ASSERT_EQ(0, tooltest::Run("printf '%s' " + tooltest::Quote(text) + " | timeout 5 ip netns exec " + space +
                                   " socat -u STDIN UDP4-SENDTO:127.0.0.1:" + std::to_string(UDP_PORT) +
                                   ",sourceport=" + std::to_string(TRACKER_PORT),
                               &output))
        << output;
}

} // namespace

// Label "threads": ServerProgramGuestDevices.*
TEST(ServerProgramGuestDevices, ATrackerRegisteredOnThePagesAppearsAsItsDevice)
{
    if (!tooltest::HasTool("socat"))
        GTEST_SKIP() << "socat (package socat) is not installed";
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters()));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    const std::string report = trackertest::TrackerPacket(IMEI, "123456", "3206.0000", "N", "03448.0000", "E");

    // The unregistered tracker's packet is logged and remembered: the list offers to add it.
    const std::string token = AdminLogIn(instance);
    ASSERT_EQ(32u, token.size());
    std::string list;
    const std::string add = "onclick='window.location=\"" +
                            mu::HTMLText(mu::JavaScriptString(std::string("edit_non_vuz_device?guid=") + IMEI)) +
                            "\";'>Add " + IMEI + "</button>";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Has(list, add) && std::chrono::steady_clock::now() < deadline)
    {
        SendTracker(instance.m_ns.Name(), report);
        list = Curl(instance, BASE + "non-VUZ-devices");
        if (!Has(list, add))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(Has(list, add)) << list;
    EXPECT_TRUE(Has(list, "No devices were found in the guest devices management module.")) << list;

    // The form the button leads to holds the hardware ID; storing it needs the token.
    std::string form = Curl(instance, BASE + "edit_non_vuz_device?guid=" + IMEI);
    EXPECT_TRUE(Has(form, std::string("name='guid' value='") + IMEI + "'")) << form;
    const std::string fields = std::string("guid=") + IMEI + "&devid=12&devname=Bike%20%3C1%3E&location=on";
    EXPECT_TRUE(Has(Curl(instance, ORIGIN + "--data '" + fields + "' " + BASE + "set_non_vuz_device"), "403 Forbidden"));
    std::string stored = Curl(instance, ORIGIN + "--data '" + fields + "&token=" + token + "' " + BASE + "set_non_vuz_device");
    EXPECT_TRUE(Has(stored, "url=non-VUZ-devices")) << stored;
    list = Curl(instance, BASE + "non-VUZ-devices");
    EXPECT_FALSE(Has(list, ">Add " + std::string(IMEI))) << list;
    EXPECT_TRUE(Has(list, std::string("<td>") + IMEI + "</td><td>12</td><td>Bike &lt;1&gt;</td>")) << list;
    std::string saved = instance.m_server.DataFile("ServerParameters.xml");
    EXPECT_TRUE(Has(saved, std::string("vuz:HardwareID=\"") + IMEI + "\"")) << saved;

    // The tracker now reports as device 12 with its name.
    bool introduced = false;
    std::string monitorText;
    bool ran = instance.m_ns.RunInside([&]() {
        CPeer monitor;
        ASSERT_TRUE(LogIn(monitor, L"alice"));
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!introduced && std::chrono::steady_clock::now() < until)
        {
            SendTracker(instance.m_ns.Name(), report);
            introduced = monitor.WaitFor(
                [&]() {
                    return Has(monitor.Text(), "vuz:CaptureDeviceStatus") && Has(monitor.Text(), "Bike &lt;1&gt;");
                },
                500);
        }
        monitorText = monitor.Text();
    });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(introduced) << monitorText;
    EXPECT_TRUE(Has(monitorText, "vuz:DeviceID=\"12\"") || Has(monitorText, "<vuz:DeviceID>12</vuz:DeviceID>"))
        << monitorText;
    EXPECT_TRUE(Has(monitorText, IMEI)) << monitorText;
    // Positions: the device's status has its GPS active.
    EXPECT_TRUE(Has(monitorText, "<vuz:GPS><vuz:Active>True</vuz:Active>")) << monitorText;

    // The list's Remove button only asks; the confirming POST removes and saves.
    std::string confirm = Curl(instance, BASE + "delete_non_vuz_device?guid=" + IMEI);
    EXPECT_TRUE(Has(confirm, "<form name='input' action='delete_non_vuz_device' method='post'>")) << confirm;
    EXPECT_TRUE(Has(instance.m_server.DataFile("ServerParameters.xml"), IMEI));
    std::string removed =
        Curl(instance, ORIGIN + "--data 'guid=" + std::string(IMEI) + "&token=" + token + "' " + BASE + "delete_non_vuz_device");
    EXPECT_TRUE(Has(removed, "url=non-VUZ-devices")) << removed;
    EXPECT_FALSE(Has(instance.m_server.DataFile("ServerParameters.xml"), IMEI));

    std::string log = StopAndReadLogs(instance);
    EXPECT_TRUE(Has(log, "Tracker packet for unknown device")) << log;
}
