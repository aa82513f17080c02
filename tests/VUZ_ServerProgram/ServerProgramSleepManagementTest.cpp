// Sleep management on the real server: battery devices with a sleep action in the settings file
// connect as a device program does, get their sleep command once they have sent their status
// extension, and one that does not come back in time is reported "Device Oversleep" to the
// monitors that may see it, and marked late in the settings file. The administrator and the
// users of the user area list, set and remove actions on the sleep pages with curl and in the
// browser.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "Registry/AccessPermissionTables.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/Clocks.h"
#include "Support/PageToken.h"
#include "VUZ_ServerProgram/BrowserScenario.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/CaptureDeviceCommand.h"

#include "../Data/ExternalTools.h"

using namespace servertest;

namespace
{

const int DEVICE = 6210;
const int SECOND_DEVICE = 6211;
const int OTHER_DEVICE = 6212; // alice may only watch it
// MD5 of "secret", the administrator's password.
const char SECRET_HASH[] = "5EBE2294ECD0E0F08EAB7690D2A6EE69";

// The local time seconds from now, as a sleep action writes it.
std::string LocalTimeText(long long fromNow)
{
    mu::STimeComponents time;
    mu::GetLocalTimeComponents(static_cast<unsigned long long>(mu::GetCurrentUTCTime() + fromNow), time);
    std::string text;
    mu::GetTimeComponentsAsString(time, text);
    return text;
}

// alice may operate the devices and only watch the other one, carol may only find them; the
// administrator's password is "secret"; the actions of the test.
std::string Parameters(const std::string& actions)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(2);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetUserEntry(1, L"carol", L"secret", false);
    tables.SetNumUserDeviceAccessPermissionEntries(5);
    tables.SetUserDeviceAccessPermissionEntry(0, L"alice", DEVICE, EDAL_LEVEL_ACTIVE);
    tables.SetUserDeviceAccessPermissionEntry(1, L"alice", SECOND_DEVICE, EDAL_LEVEL_ACTIVE);
    tables.SetUserDeviceAccessPermissionEntry(2, L"carol", DEVICE, EDAL_LEVEL_SEARCHABLE);
    tables.SetUserDeviceAccessPermissionEntry(3, L"carol", SECOND_DEVICE, EDAL_LEVEL_SEARCHABLE);
    tables.SetUserDeviceAccessPermissionEntry(4, L"alice", OTHER_DEVICE, EDAL_LEVEL_PASSIVE);
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    std::string text;
    document.GetXML(text);
    const std::string end = "</vuz:ServerParameters>";
    return text.substr(0, text.rfind(end)) + "<vuz:SleepManagementActions>" + actions +
           "</vuz:SleepManagementActions><vuz:ServerAdminSettings><vuz:AdminPasswordHash>" + SECRET_HASH +
           "</vuz:AdminPasswordHash></vuz:ServerAdminSettings>" + end;
}

// A battery device program: its attributes, configuration and status (it can sleep), then its
// status extension with the battery at 40 %.
bool RegisterBatteryDevice(CPeer& peer, int device)
{
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = L"Device Program";
    attributes.m_wsVersion = L"6.5";
    attributes.m_etlpTransportProtocol = ETLP_TCP;
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = device;
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    status.m_wsDeviceName = L"Buoy";
    status.m_bCanSleep = true;
    CCaptureDeviceStatusExtension extension;
    extension.m_iDeviceID = device;
    extension.SetPartialBatteryPower(0.4);
    return peer.Send(Frame(Text(attributes)) + Frame(Text(configuration)) + Frame(Text(status))) &&
           ServerHasRead(peer) && peer.Send(Frame(Text(extension))) && ServerHasRead(peer);
}

// The message around the position read back into a command record.
bool ReadCommand(const std::string& text, size_t at, SCaptureDeviceCommand& command)
{
    size_t begin = text.rfind("<vuz:Message", at);
    size_t end = text.find("</vuz:Message>", at);
    if (begin == std::string::npos || end == std::string::npos)
        return false;
    std::string message = text.substr(begin, end + 14 - begin);
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromText(message.data(), static_cast<int>(message.size()));
    CEasyXMLNode element = root.IsValid() ? root.GetChildByName(L"vuz:CaptureDeviceCommand") : CEasyXMLNode();
    if (!element.IsValid())
        return false;
    command.FromXML(element);
    return true;
}

std::string Attribute(const std::string& text, size_t from, const std::string& name)
{
    size_t at = text.find(name + "=\"", from);
    if (at == std::string::npos)
        return std::string();
    at += name.size() + 2;
    return text.substr(at, text.find('"', at) - at);
}

// Monitor applications that answer the server's test messages, so that their connections stay up
// while the test waits.
class CAnsweringMonitors
{
public:
    explicit CAnsweringMonitors(std::vector<CPeer*> peers) : m_vPeers(peers), m_vAnswered(peers.size(), 0) {}

    // Until the peer's text after from holds the part; false at the deadline.
    bool WaitForText(CPeer& peer, const std::string& part, size_t from, int milliseconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (peer.Text().find(part, from) == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            for (size_t i = 0; i < m_vPeers.size(); ++i)
            {
                m_vPeers[i]->Read(20);
                Answer(i);
            }
        }
        return true;
    }

private:
    void Answer(size_t index)
    {
        const std::string test = "<vuz:MaintenanceMessage vuz:Type=\"Test Message\"/>";
        CPeer& peer = *m_vPeers[index];
        for (size_t at = peer.Text().find(test, m_vAnswered[index]); at != std::string::npos;
             at = peer.Text().find(test, m_vAnswered[index]))
        {
            m_vAnswered[index] = at + test.size();
            SMaintenanceMessage received;
            received.m_emtType = SMaintenanceMessage::MMT_TEST_MESSAGE_RECEIVED;
            peer.Send(Frame(Text(received)));
        }
    }

    std::vector<CPeer*> m_vPeers;
    std::vector<size_t> m_vAnswered;
};

class ServerProgramSleepManagement : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_INSTANCE_READY(m_instance); }
    void Start(const std::string& actions)
    {
        ASSERT_TRUE(m_instance.m_folder.MakeFolder("Data"));
        ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(actions)));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    }

    SServerInstance m_instance;
};

} // namespace

// A device told to sleep until a time with a tolerance of one minute: it gets "Sleep Until"
// with that time once its status extension is in, goes away, and a minute after the time alice
// hears "Device Oversleep" while carol, who may not see the device, hears nothing. The settings
// file then holds the late flag, the command count, the battery and when it was last seen.
TEST_F(ServerProgramSleepManagement, ADeviceThatOversleepsIsReportedToTheMonitorsThatMaySeeIt)
{
    const std::string until = LocalTimeText(15);
    Start("<vuz:SleepManagementAction vuz:DeviceID=\"" + std::to_string(DEVICE) +
          "\" vuz:Type=\"Temporary\" vuz:Time=\"" + until +
          "\" vuz:MaxWakeupMinutes=\"1\" vuz:OperationLimit=\"Wireless Modems Disabled\"/>");
    ASSERT_FALSE(HasFatalFailure());
    std::unique_ptr<CPeer> device, alice, carol;
    ASSERT_TRUE(m_instance.m_ns.RunInside([&]() {
        alice.reset(new CPeer());
        carol.reset(new CPeer());
        device.reset(new CPeer());
        ASSERT_TRUE(LogIn(*alice, L"alice"));
        ASSERT_TRUE(LogIn(*carol, L"carol"));
        ASSERT_TRUE(RegisterBatteryDevice(*device, DEVICE));
    }));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(device->WaitForText("Sleep Until")) << device->Text();
    SCaptureDeviceCommand command;
    ASSERT_TRUE(ReadCommand(device->Text(), device->Text().find("Sleep Until"), command)) << device->Text();
    EXPECT_EQ(SCaptureDeviceCommand::CT_SLEEP_UNTIL, command.m_ectType);
    EXPECT_EQ(std::wstring(until.begin(), until.end()), command.m_wsTime);
    EXPECT_EQ(EDOL_WIRELESS_MODEMS_DISABLED, command.m_edolOperationLimit);
    EXPECT_EQ(DEVICE, command.m_iDeviceID);

    // The device sleeps; the test is due a minute after its wake-up time.
    size_t aliceMark = alice->Mark();
    device.reset();
    CAnsweringMonitors monitors({alice.get(), carol.get()});
    ASSERT_TRUE(monitors.WaitForText(*alice, "Device Oversleep", aliceMark, 120000)) << alice->Text().substr(aliceMark);
    size_t oversleep = alice->Text().find("Device Oversleep", aliceMark);
    EXPECT_EQ(std::to_string(DEVICE), Attribute(alice->Text(), alice->Text().rfind("<vuz:CaptureDeviceEvent", oversleep),
                                                "vuz:DeviceID"));
    EXPECT_GE(LocalTimeText(-60), until); // not before the time and its tolerance
    // carol's connection went on all along.
    ASSERT_TRUE(ServerHasRead(*carol)) << carol->Text();
    EXPECT_EQ(std::string::npos, carol->Text().find("Device Oversleep")) << carol->Text();

    alice.reset();
    carol.reset();
    StopAndReadLogs(m_instance);
    std::string saved = m_instance.m_server.DataFile("ServerParameters.xml");
    size_t entry = saved.find("<vuz:SleepManagementAction ");
    ASSERT_NE(std::string::npos, entry) << saved;
    EXPECT_EQ("True", Attribute(saved, entry, "vuz:Late")) << saved;
    EXPECT_EQ("1", Attribute(saved, entry, "vuz:NumShutdowns")) << saved;
    EXPECT_EQ("Buoy", Attribute(saved, entry, "vuz:Name")) << saved;
    EXPECT_EQ("0.4", Attribute(saved, entry, "vuz:PartialPower")) << saved;
    EXPECT_EQ(19u, Attribute(saved, entry, "vuz:LastSeenTime").size()) << saved;
}

// A daily action sends the minutes until its time of day; an action whose date cannot exist
// sends nothing, and its device stays connected and served.
TEST_F(ServerProgramSleepManagement, DailyMinutesAndNoCommandForAnImpossibleDate)
{
    // Three hours ahead, on the minute.
    mu::STimeComponents later;
    mu::GetLocalTimeComponents(static_cast<unsigned long long>(mu::GetCurrentUTCTime() + 3 * 3600), later);
    int minuteOfDay = later.GetNumDayMinutes();
    Start("<vuz:SleepManagementAction vuz:DeviceID=\"" + std::to_string(DEVICE) +
          "\" vuz:Type=\"Daily\" vuz:Minutes=\"" + std::to_string(minuteOfDay) +
          "\"/><vuz:SleepManagementAction vuz:DeviceID=\"" + std::to_string(SECOND_DEVICE) +
          "\" vuz:Type=\"Temporary\" vuz:Time=\"2099/02/30 08:00:00\"/>");
    ASSERT_FALSE(HasFatalFailure());
    std::unique_ptr<CPeer> daily, impossible;
    ASSERT_TRUE(m_instance.m_ns.RunInside([&]() {
        daily.reset(new CPeer());
        impossible.reset(new CPeer());
        ASSERT_TRUE(RegisterBatteryDevice(*daily, DEVICE));
        ASSERT_TRUE(RegisterBatteryDevice(*impossible, SECOND_DEVICE));
    }));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(daily->WaitForText("Sleep Minutes")) << daily->Text();
    SCaptureDeviceCommand command;
    ASSERT_TRUE(ReadCommand(daily->Text(), daily->Text().find("Sleep Minutes"), command)) << daily->Text();
    EXPECT_EQ(SCaptureDeviceCommand::CT_SLEEP_MINUTES, command.m_ectType);
    // 180 minutes, one less when a minute began between the test's reading and the server's.
    EXPECT_GE(command.m_iValue, 179);
    EXPECT_LE(command.m_iValue, 180);
    EXPECT_EQ(EDOL_COMPLETE_SHUTDOWN, command.m_edolOperationLimit);

    ASSERT_TRUE(ServerHasRead(*impossible));
    EXPECT_EQ(std::string::npos, impossible->Text().find("Sleep")) << impossible->Text();
    daily.reset();
    impossible.reset();
    StopAndReadLogs(m_instance);
}

namespace
{

const std::string HOST = "http://127.0.0.1:" + std::to_string(TCP_PORT);
const std::string ADMIN = HOST + "/admin/";
const std::string USER = HOST + "/user/";
const std::string SAME_ORIGIN = "-H 'Origin: " + HOST + "' ";

// curl inside the namespace with the browser's cookie jar: headers and body.
std::string Curl(SServerInstance& instance, const std::string& jar, const std::string& arguments)
{
    std::string path = instance.m_folder.Path(jar);
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 -b " + path + " -c " + path +
                   " " + arguments + " 2>&1");
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

using pagetest::TokenOf;

// A form posted from the site's own page.
std::string PostForm(SServerInstance& instance, const std::string& jar, const std::string& url,
                     const std::string& form)
{
    return Curl(instance, jar, SAME_ORIGIN + "-d '" + form + "' " + url);
}

// The cells of the device's row in a list page; empty when it has none.
std::string RowOf(const std::string& page, int device)
{
    size_t at = page.find("<tr><td>" + std::to_string(device) + "</td>");
    return at == std::string::npos ? std::string() : page.substr(at, page.find("</tr>", at) - at);
}

} // namespace

// With curl as the browser: the administrator lists every action, gives the connected battery
// device an action (refused without the session's token or from another site), which it gets
// at once, and removes another after confirming; alice, in the user area, sees and changes only
// the devices she may operate, with her own session's token and from the area's pages only, and
// removes one of hers by the confirmation's POST.
TEST_F(ServerProgramSleepManagement, AdministratorAndUserSetListAndRemoveActions)
{
    REQUIRE_TOOL("curl", "curl");
    Start("<vuz:SleepManagementAction vuz:DeviceID=\"" + std::to_string(SECOND_DEVICE) +
          "\" vuz:Type=\"Repeating\" vuz:Minutes=\"90\" vuz:Name=\"Float &lt;2&gt;\"/>"
          "<vuz:SleepManagementAction vuz:DeviceID=\"" +
          std::to_string(OTHER_DEVICE) + "\" vuz:Type=\"Indefinite\" vuz:Name=\"Mast\"/>");
    ASSERT_FALSE(HasFatalFailure());
    std::unique_ptr<CPeer> device;
    ASSERT_TRUE(m_instance.m_ns.RunInside([&]() {
        device.reset(new CPeer());
        ASSERT_TRUE(RegisterBatteryDevice(*device, DEVICE));
    }));
    ASSERT_FALSE(HasFatalFailure());

    // The administrator.
    ASSERT_TRUE(Has(Curl(m_instance, "admin.txt", "-d password=secret " + ADMIN + "login"), "url=main_menu"));
    std::string list = Curl(m_instance, "admin.txt", ADMIN + "sleep_management");
    EXPECT_TRUE(Has(RowOf(list, SECOND_DEVICE), "<td>Float &lt;2&gt;</td><td>Every ")) << list;
    EXPECT_TRUE(Has(RowOf(list, OTHER_DEVICE), "<td>Mast</td><td>Externally</td>")) << list;
    EXPECT_TRUE(RowOf(list, DEVICE).empty()) << list;
    std::string form = Curl(m_instance, "admin.txt", ADMIN + "edit_device_sleep");
    EXPECT_TRUE(Has(form, "<option value='" + std::to_string(DEVICE) + "'>Buoy</option>")) << form;
    const std::string adminToken = TokenOf(form);
    ASSERT_EQ(32u, adminToken.size()) << form;
    const std::string indefinite = "devid=" + std::to_string(DEVICE) + "&sleep_action=4&op_limit=3";
    EXPECT_TRUE(Has(PostForm(m_instance, "admin.txt", ADMIN + "set_device_sleep_action", indefinite),
                    "403 Forbidden"));
    EXPECT_TRUE(Has(Curl(m_instance, "admin.txt",
                         "-H 'Origin: http://elsewhere.example' -d '" + indefinite + "&token=" + adminToken + "' " +
                             ADMIN + "set_device_sleep_action"),
                    "403 Forbidden"));
    EXPECT_FALSE(Has(device->Text(), "Sleep Indefinitely"));
    std::string stored =
        PostForm(m_instance, "admin.txt", ADMIN + "set_device_sleep_action", indefinite + "&token=" + adminToken);
    EXPECT_TRUE(Has(stored, "url=sleep_management")) << stored;
    ASSERT_TRUE(device->WaitForText("Sleep Indefinitely")) << device->Text();
    SCaptureDeviceCommand command;
    ASSERT_TRUE(ReadCommand(device->Text(), device->Text().find("Sleep Indefinitely"), command));
    EXPECT_EQ(EDOL_WIRELESS_MODEMS_DISABLED, command.m_edolOperationLimit);
    list = Curl(m_instance, "admin.txt", ADMIN + "sleep_management");
    EXPECT_TRUE(Has(RowOf(list, DEVICE), "<td>Buoy</td><td>Externally</td>")) << list;
    EXPECT_TRUE(Has(RowOf(list, DEVICE), "<td>Online</td><td></td>")) << list;

    // alice, in the user area.
    std::string login = Curl(m_instance, "alice.txt", "-d username=alice -d password=secret " + HOST + "/userlogin");
    ASSERT_TRUE(Has(login, "Set-Cookie: usid=")) << login;
    list = Curl(m_instance, "alice.txt", USER + "sleep_management");
    EXPECT_FALSE(RowOf(list, DEVICE).empty()) << list;
    EXPECT_FALSE(RowOf(list, SECOND_DEVICE).empty()) << list;
    EXPECT_TRUE(RowOf(list, OTHER_DEVICE).empty()) << list;
    // The stored action of a device alice may not operate is refused as its save is.
    form = Curl(m_instance, "alice.txt", USER + "edit_device_sleep?devid=" + std::to_string(OTHER_DEVICE));
    EXPECT_TRUE(Has(form, "<h1>Error: Invalid user permission</h1>")) << form;
    EXPECT_FALSE(Has(form, "name='sleep_action'")) << form;
    EXPECT_FALSE(Has(form, "Mast")) << form;
    form = Curl(m_instance, "alice.txt", USER + "edit_device_sleep?devid=" + std::to_string(SECOND_DEVICE));
    EXPECT_TRUE(Has(form, "name='sleep_action'")) << form;
    EXPECT_FALSE(Has(form, "value='" + std::to_string(OTHER_DEVICE) + "'")) << form;
    const std::string aliceToken = TokenOf(form);
    ASSERT_EQ(32u, aliceToken.size()) << form;
    EXPECT_NE(adminToken, aliceToken);
    const std::string daily = "sleep_action=2&repeat_hour=06&repeat_minute=30";
    std::string refused = PostForm(m_instance, "alice.txt", USER + "set_device_sleep_action",
                                   "devid=" + std::to_string(OTHER_DEVICE) + "&" + daily + "&token=" + aliceToken);
    EXPECT_TRUE(Has(refused, "<h1>Error: Invalid user permission</h1>")) << refused;
    const std::string mine = "devid=" + std::to_string(SECOND_DEVICE) + "&" + daily;
    EXPECT_TRUE(Has(PostForm(m_instance, "alice.txt", USER + "set_device_sleep_action", mine), "403 Forbidden"));
    EXPECT_TRUE(Has(PostForm(m_instance, "alice.txt", USER + "set_device_sleep_action", mine + "&token=" + adminToken),
                    "403 Forbidden"));
    EXPECT_TRUE(Has(Curl(m_instance, "alice.txt",
                         "-H 'Origin: http://elsewhere.example' -d '" + mine + "&token=" + aliceToken + "' " + USER +
                             "set_device_sleep_action"),
                    "403 Forbidden"));
    stored = PostForm(m_instance, "alice.txt", USER + "set_device_sleep_action", mine + "&token=" + aliceToken);
    EXPECT_TRUE(Has(stored, "url=sleep_management")) << stored;
    list = Curl(m_instance, "alice.txt", USER + "sleep_management");
    EXPECT_TRUE(Has(RowOf(list, SECOND_DEVICE), "<td>Daily at 06:30</td>")) << list;

    // alice removes her device's action: the link asks, the POST removes.
    std::string confirm =
        Curl(m_instance, "alice.txt", USER + "cancel_device_sleep?devid=" + std::to_string(SECOND_DEVICE));
    EXPECT_TRUE(Has(confirm, "action='cancel_device_sleep' method='post'")) << confirm;
    EXPECT_EQ(aliceToken, TokenOf(confirm));
    const std::string second = "devid=" + std::to_string(SECOND_DEVICE);
    EXPECT_TRUE(Has(PostForm(m_instance, "alice.txt", USER + "cancel_device_sleep", second), "403 Forbidden"));
    EXPECT_TRUE(Has(Curl(m_instance, "alice.txt", USER + "sleep_management"), "Daily at 06:30"));
    EXPECT_TRUE(Has(PostForm(m_instance, "alice.txt", USER + "cancel_device_sleep",
                             "devid=" + std::to_string(OTHER_DEVICE) + "&token=" + aliceToken),
                    "<h1>Error: Invalid user permission</h1>"));
    EXPECT_TRUE(Has(PostForm(m_instance, "alice.txt", USER + "cancel_device_sleep", second + "&token=" + aliceToken),
                    "url=sleep_management"));
    EXPECT_TRUE(RowOf(Curl(m_instance, "alice.txt", USER + "sleep_management"), SECOND_DEVICE).empty());

    // The administrator removes the other action the same way.
    const std::string other = "devid=" + std::to_string(OTHER_DEVICE);
    confirm = Curl(m_instance, "admin.txt", ADMIN + "cancel_device_sleep?" + other);
    EXPECT_TRUE(Has(confirm, "Remove the sleep action of device " + std::to_string(OTHER_DEVICE) + " (Mast)?"))
        << confirm;
    EXPECT_FALSE(RowOf(Curl(m_instance, "admin.txt", ADMIN + "sleep_management"), OTHER_DEVICE).empty());
    EXPECT_TRUE(Has(PostForm(m_instance, "admin.txt", ADMIN + "cancel_device_sleep", other), "403 Forbidden"));
    EXPECT_TRUE(Has(PostForm(m_instance, "admin.txt", ADMIN + "cancel_device_sleep", other + "&token=" + adminToken),
                    "url=sleep_management"));
    list = Curl(m_instance, "admin.txt", ADMIN + "sleep_management");
    EXPECT_TRUE(RowOf(list, OTHER_DEVICE).empty()) << list;
    EXPECT_FALSE(RowOf(list, DEVICE).empty()) << list;

    device.reset();
    std::string logs = StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(logs, "Administration request without a valid token")) << logs;
    EXPECT_TRUE(Has(logs, "Administration request from another site refused")) << logs;
    EXPECT_TRUE(Has(logs, "User area request without a valid token")) << logs;
    EXPECT_TRUE(Has(logs, "User area request from another site refused")) << logs;
    EXPECT_TRUE(Has(logs, "Sleep page request refused")) << logs;
    std::string saved = m_instance.m_server.DataFile("ServerParameters.xml");
    size_t kept = saved.find("<vuz:SleepManagementAction vuz:DeviceID=\"" + std::to_string(DEVICE) + "\"");
    ASSERT_NE(std::string::npos, kept) << saved;
    EXPECT_EQ("Indefinite", Attribute(saved, kept, "vuz:Type")) << saved;
    EXPECT_FALSE(Has(saved, "vuz:DeviceID=\"" + std::to_string(SECOND_DEVICE) + "\"")) << saved;
    EXPECT_FALSE(Has(saved, "vuz:DeviceID=\"" + std::to_string(OTHER_DEVICE) + "\"")) << saved;
}

// In the browser: the action form of a stored action enables the controls of the action chosen
// and disables the others; "Apply" stores it and the list shows it.
TEST_F(ServerProgramSleepManagement, TheActionFormInTheBrowser)
{
    SKIP_UNLESS_BROWSER();
    Start("<vuz:SleepManagementAction vuz:DeviceID=\"" + std::to_string(OTHER_DEVICE) +
          "\" vuz:Type=\"Indefinite\" vuz:Name=\"Mast\"/>");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_BROWSER_SCENARIO_PASSES(m_instance, "admin_sleep_action");
    StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(m_instance.m_server.DataFile("ServerParameters.xml"), "vuz:Minutes=\"180\""));
}
