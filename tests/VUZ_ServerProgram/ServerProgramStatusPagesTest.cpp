// The administration site's pages of the server's running state, on the real server with curl
// as the administrator's browser and a device and a monitor application connected: every page
// and text report needs the administrator, peers' texts show escaped, the calls list follows
// a device's call to the monitor, the network page lists the loopback interface.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Data/EasyXML.h"
#include "Data/ExternalTools.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/BrowserScenario.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MonitorMessage.h"

using namespace servertest;

namespace
{

// MD5 of "secret", upper-case hexadecimal.
const char SECRET_HASH[] = "5EBE2294ECD0E0F08EAB7690D2A6EE69";
const std::string BASE = "http://127.0.0.1:" + std::to_string(TCP_PORT) + "/admin/";
const int DEVICE = 7501;
const wchar_t DEVICE_NAME[] = L"Gate <b>&";
const char ESCAPED_NAME[] = "Gate &lt;b&gt;&amp;";

// alice ("secret") may watch every device; the administrator's password is "secret".
std::string Parameters(const std::string& recordings)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(true);
    tables.SetDefaultAccessLevel(EDAL_LEVEL_PASSIVE);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    CMediaRecorderConfiguration recorder;
    recorder.SetRootDir(std::wstring(recordings.begin(), recordings.end()));
    return AdminParametersText(tables, recorder, SECRET_HASH);
}

// curl inside the namespace with the instance's cookie jar: headers and body.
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

std::string Body(const std::string& reply)
{
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

bool AdminLogIn(SServerInstance& instance)
{
    return Has(Curl(instance, "-d 'password=secret' " + BASE + "login"), "url=main_menu");
}

template <typename F> std::string PageWhen(SServerInstance& instance, const std::string& page, F condition,
                                           int seconds = 15)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string reply = Curl(instance, BASE + page);
    while (!condition(reply) && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        reply = Curl(instance, BASE + page);
    }
    return reply;
}

// A device program that announces itself and its status with its name.
bool RegisterDevice(CPeer& peer)
{
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = L"Device Program";
    attributes.m_wsVersion = L"6.5.0.1 <i>";
    attributes.m_etlpTransportProtocol = ETLP_TCP;
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = DEVICE;
    configuration.m_iNumVideoChannels = 1;
    CCaptureDeviceStatus status;
    status.m_iDeviceID = DEVICE;
    status.m_wsDeviceName = DEVICE_NAME;
    status.m_vVideoChannels.resize(1);
    return peer.Connected() &&
           peer.Send(Frame(Text(attributes)) + Frame(Text(configuration)) + Frame(Text(status))) &&
           ServerHasRead(peer);
}

// The monitor identifier the server gave the monitor at its login; 0 when none is seen.
int MonitorID(const CPeer& monitor)
{
    const std::string tag = "<vuz:MonitorID>";
    size_t at = monitor.Text().find(tag);
    return at == std::string::npos ? 0 : std::atoi(monitor.Text().c_str() + at + tag.size());
}

class ServerProgramStatusPages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_INSTANCE_READY(m_instance);
        REQUIRE_TOOL("curl", "curl");
        ASSERT_TRUE(m_instance.m_folder.MakeFolder("Data"));
        std::string recordings = m_instance.m_folder.Path("Data/Recordings");
        ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(recordings)));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    }

    // A device and alice, logged in; the device has called alice.
    void ConnectPeers()
    {
        bool ran = m_instance.m_ns.RunInside([&]() {
            m_device.reset(new CPeer());
            ASSERT_TRUE(RegisterDevice(*m_device));
            m_alice.reset(new CPeer());
            ASSERT_TRUE(LogIn(*m_alice, L"alice"));
        });
        ASSERT_TRUE(ran);
        ASSERT_FALSE(HasFatalFailure());
        int monitor = MonitorID(*m_alice);
        ASSERT_GT(monitor, 0) << m_alice->Text();
        SMonitorMessage call;
        call.m_emtType = SMonitorMessage::MT_CALL_RESPONSE;
        call.m_iDeviceID = DEVICE;
        call.m_wsMonitorsChain = std::to_wstring(monitor) + L",1";
        call.m_bEnable = true;
        ASSERT_TRUE(m_device->Send(Frame(Text(call))));
        ASSERT_TRUE(ServerHasRead(*m_device));
    }

    SServerInstance m_instance;
    std::unique_ptr<CPeer> m_device;
    std::unique_ptr<CPeer> m_alice;
};

struct SStatusPage
{
    const char* m_pszPath;
    const char* m_pszContentType;
    const char* m_pszExpected; // a part every answer holds
};

const SStatusPage PAGES[] = {
    {"files_and_folders", "text/html", "<title>Files And Folders</title>"},
    {"traffic_summary", "text/html", "<h2>General Traffic</h2>"},
    {"connections", "text/html", "<h2>General Connections</h2>"},
    {"calls", "text/html", "<title>User Device Calls</title>"},
    {"latest_log_messages", "text/html", "<th>Message</th>"},
    {"latest_events", "text/html", "<title>Latest Events</title>"},
    {"ip", "text/html", "<title>Network Information</title>"},
    {"report_main_scheduler", "text/plain", ""},
    {"report_storage_scheduler", "text/plain", ""},
    {"report_sending_scheduler", "text/plain", ""},
    {"report_recording_state", "text/plain", ""},
    {"report_connections_state", "text/plain", ""},
};

} // namespace

// Without the administrator every page leads to the login; with it, each page answers with
// its content type, the device's texts escaped on the connections and calls pages and in
// the log, the loopback address and interface on the network page, non-empty reports.
TEST_F(ServerProgramStatusPages, TheAdministratorReadsEveryStatusPageWithPeersTextsEscaped)
{
    for (const SStatusPage& page : PAGES)
    {
        std::string reply = Curl(m_instance, BASE + page.m_pszPath);
        EXPECT_TRUE(Has(reply, std::string("url=login_page?redirect=") + page.m_pszPath)) << reply;
        EXPECT_FALSE(Has(reply, "text/plain")) << reply;
    }
    ASSERT_TRUE(AdminLogIn(m_instance));
    ConnectPeers();
    ASSERT_FALSE(HasFatalFailure());

    for (const SStatusPage& page : PAGES)
    {
        std::string reply = Curl(m_instance, BASE + page.m_pszPath);
        EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK")) << page.m_pszPath << reply;
        EXPECT_TRUE(Has(reply, std::string("Content-Type: ") + page.m_pszContentType)) << page.m_pszPath << reply;
        EXPECT_TRUE(Has(reply, page.m_pszExpected)) << page.m_pszPath << reply;
        EXPECT_FALSE(Body(reply).empty()) << page.m_pszPath;
        if (std::string(page.m_pszContentType) == "text/html")
        {
            EXPECT_FALSE(Has(reply, "<b>&")) << page.m_pszPath << reply;
        }
    }

    std::string page = Curl(m_instance, BASE + "connections");
    EXPECT_TRUE(Has(page, std::string("<td>") + ESCAPED_NAME + "</td>")) << page;
    EXPECT_TRUE(Has(page, "<td>6.5.0.1 &lt;i&gt;</td>")) << page;
    EXPECT_TRUE(Has(page, "<td>127.0.0.1</td>")) << page;
    EXPECT_TRUE(Has(page, "<td>Local Host</td><td>Local</td>")) << page;
    EXPECT_TRUE(Has(page, "<td>Monitor Application</td>")) << page;

    page = PageWhen(m_instance, "calls", [](const std::string& reply) { return Has(reply, "<td>alice</td>"); });
    EXPECT_TRUE(Has(page, std::string("<tr><td>alice</td><td>") + ESCAPED_NAME + "</td></tr>")) << page;
    EXPECT_TRUE(Has(page, "content='3'")) << page;

    page = Curl(m_instance, BASE + "ip");
    EXPECT_TRUE(Has(page, "<td>127.0.0.1</td>")) << page;
    EXPECT_TRUE(Has(page, "<td>lo</td>")) << page;

    page = Curl(m_instance, BASE + "files_and_folders");
    EXPECT_TRUE(Has(page, "ServerParameters.xml</td>")) << page;
    EXPECT_TRUE(Has(page, m_instance.m_folder.Path("Data/Recordings"))) << page;

    page = Curl(m_instance, BASE + "report_connections_state");
    EXPECT_GT(Body(page).size(), 0u) << page;
    page = Curl(m_instance, BASE + "report_main_scheduler");
    EXPECT_GT(Body(page).size(), 0u) << page;

    // The log table is whole and closed.
    page = Curl(m_instance, BASE + "latest_log_messages");
    EXPECT_TRUE(Has(page, "<th>Time</th><th>Message</th><th>Parameters</th>")) << page;
    EXPECT_TRUE(Has(page, "</table></body></html>")) << page;

    // The call ends with the monitor.
    m_alice.reset();
    page = PageWhen(m_instance, "calls", [](const std::string& reply) { return Has(reply, "No calls found."); });
    EXPECT_TRUE(Has(page, "<p>No calls found.</p>")) << page;
    StopAndReadLogs(m_instance);
}

// In a browser each status page opens without a console error, and the self-refreshing pages
// reload themselves.
TEST_F(ServerProgramStatusPages, InABrowserEveryStatusPageOpensAndTheListsRefresh)
{
    SKIP_UNLESS_BROWSER();
    ConnectPeers();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_BROWSER_SCENARIO_PASSES(m_instance, "admin_status_pages");
    StopAndReadLogs(m_instance);
}
