// The access tables edited from the administration site of the real server: the administrator
// (curl, or Chromium through the browser harness) closes the factory tables, adds a user and
// gives that user "Active" on one of two connected devices; the user then logs in as a monitor
// application and is told of that device only. Taking the row away again hides it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "VUZ_ServerProgram/BrowserScenario.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;

namespace
{

const int DOCK = 5121;
const int GATE = 5122;
// MD5 of "secret", upper-case hexadecimal: the administrator's password.
const char SECRET_HASH[] = "5EBE2294ECD0E0F08EAB7690D2A6EE69";
const std::string BASE = "http://127.0.0.1:" + std::to_string(TCP_PORT) + "/admin/";

const char ADMIN_ONLY_PARAMETERS[] =
    "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:ServerAdminSettings>"
    "<vuz:AdminPasswordHash>5EBE2294ECD0E0F08EAB7690D2A6EE69</vuz:AdminPasswordHash>"
    "</vuz:ServerAdminSettings></vuz:ServerParameters>";

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class ServerProgramAccessPages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_instance.m_ns.IsReady())
            GTEST_SKIP() << "network namespaces are not permitted here";
        ASSERT_TRUE(m_instance.m_folder.IsValid());
        ASSERT_TRUE(m_instance.m_server.IsInstalled());
        ASSERT_TRUE(m_instance.m_folder.MakeFolder("Data"));
        ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/ServerParameters.xml", ADMIN_ONLY_PARAMETERS));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
        // The two devices, connected before the tables change (unlisted devices stay admitted).
        bool ran = m_instance.m_ns.RunInside([&]() {
            m_dock.reset(new CMediaDevice(DOCK, 1000000ULL, L"Dock camera"));
            m_gate.reset(new CMediaDevice(GATE, 1000000ULL, L"Gate camera"));
            ASSERT_TRUE(m_dock->Register(0));
            ASSERT_TRUE(m_gate->Register(0));
        });
        ASSERT_TRUE(ran);
    }
    void TearDown() override
    {
        m_dock.reset();
        m_gate.reset();
        if (m_instance.m_server.IsRunning())
            StopAndReadLogs(m_instance);
    }

    // curl inside the namespace with the instance's cookie jar: headers and body.
    std::string Curl(const std::string& arguments)
    {
        std::string jar = m_instance.m_folder.Path("cookies.txt");
        return Capture("ip netns exec " + m_instance.m_ns.Name() + " curl -s -i --max-time 10 -b " + jar + " -c " +
                       jar + " " + arguments + " 2>&1");
    }
    // A form posted from the site's pages with the session's token.
    std::string PostForm(const std::string& page, const std::string& form)
    {
        return Curl("-H 'Origin: http://127.0.0.1:" + std::to_string(TCP_PORT) + "' -d '" + form + "&token=" +
                    m_sToken + "' " + BASE + page);
    }
    bool AdminLogIn()
    {
        if (!Has(Curl("-d 'password=secret' " + BASE + "login"), "url=main_menu"))
            return false;
        std::string page = Curl(BASE + "edit_user");
        size_t at = page.find("name='token' value='");
        m_sToken = at == std::string::npos ? std::string() : page.substr(at + 20, page.find('\'', at + 20) - at - 20);
        return !m_sToken.empty();
    }
    // What bob's monitor application is told after its login (empty when it could not log in).
    std::string MonitorSees(const wchar_t* user)
    {
        std::string seen;
        m_instance.m_ns.RunInside([&]() {
            CPeer monitor;
            if (!LogIn(monitor, user))
                return;
            // The devices summary and records come with the login; a test message behind them
            // is answered after them.
            if (ServerHasRead(monitor))
                seen = monitor.Text();
        });
        return seen;
    }

    SServerInstance m_instance;
    std::unique_ptr<CMediaDevice> m_dock;
    std::unique_ptr<CMediaDevice> m_gate;
    std::string m_sToken;
};

} // namespace

TEST_F(ServerProgramAccessPages, AUserGivenOneDeviceSeesOnlyThatDevice)
{
    ASSERT_TRUE(AdminLogIn());
    // Factory tables: every user admitted as administrator, which the main menu warns of.
    std::string menu = Curl(BASE + "main_menu");
    EXPECT_TRUE(Has(menu, "id='access-warning'")) << menu;
    // Before the change bob is unlisted and admitted: he sees both devices.
    std::string before = MonitorSees(L"bob");
    EXPECT_TRUE(Has(before, "Dock camera") && Has(before, "Gate camera")) << before;

    EXPECT_TRUE(Has(PostForm("set_default_user_device_access",
                             "def_user_dev_access_level=Forbidden&allow_unlisted_devices=on"),
                    "url=main_menu"));
    EXPECT_FALSE(Has(Curl(BASE + "main_menu"), "id='access-warning'"));
    EXPECT_EQ("", MonitorSees(L"bob")); // unlisted users are refused now

    EXPECT_TRUE(Has(PostForm("set_user", "dispfrom=0&username=bob&newpass1=secret&newpass2=secret"),
                    "url=users?from=0"));
    // The form offers the connected devices; bob gets Active on the dock camera.
    std::string form = Curl(BASE + "edit_device");
    EXPECT_TRUE(Has(form, "<option value='5121'>[5121] Dock camera</option>")) << form;
    EXPECT_TRUE(Has(PostForm("set_user_device_access_level", "index=&username=bob&devid=5121&user_access_level=Active"),
                    "url=user_device_access"));
    std::string list = Curl(BASE + "user_device_access");
    EXPECT_TRUE(Has(list, "<tr><td>bob</td><td style='color:red;'>5121</td><td>Dock camera</td><td>Active</td>"))
        << list;

    std::string seen = MonitorSees(L"bob");
    EXPECT_TRUE(Has(seen, "Dock camera")) << seen;
    EXPECT_TRUE(Has(seen, std::to_string(DOCK)));
    EXPECT_FALSE(Has(seen, "Gate camera")) << seen;
    EXPECT_FALSE(Has(seen, std::to_string(GATE)));

    // The search: the dock camera by a word of its name once it has a password row, with its
    // connection; bob by his name, with his monitor's connection while it is logged in.
    EXPECT_TRUE(Has(PostForm("set_device", "devid=5121&newpass1=dock&newpass2=dock"), "url=devices"));
    std::unique_ptr<CPeer> monitor;
    m_instance.m_ns.RunInside([&]() {
        monitor.reset(new CPeer());
        ASSERT_TRUE(LogIn(*monitor, L"bob"));
    });
    ASSERT_FALSE(HasFatalFailure());
    std::string found = Curl(BASE + "search?text=dock");
    EXPECT_TRUE(Has(found, "<h2>Devices</h2>")) << found;
    EXPECT_TRUE(Has(found, "<h2>User Device Access</h2>"));
    size_t connected = found.find("<h2>Connected Devices</h2>");
    ASSERT_NE(std::string::npos, connected) << found;
    EXPECT_TRUE(Has(found.substr(connected), "<td>127.0.0.1</td><td>5121</td><td>Dock camera</td>")) << found;
    EXPECT_FALSE(Has(found, "Gate camera"));
    found = Curl(BASE + "search?text=BOB");
    connected = found.find("<h2>Connected Users</h2>");
    ASSERT_NE(std::string::npos, connected) << found;
    EXPECT_TRUE(Has(found.substr(connected), "<td>127.0.0.1</td><td>bob</td>")) << found;
    EXPECT_TRUE(Has(found, "End of search results for text: BOB"));
    monitor.reset();

    // The row taken away (the list's Delete form): bob sees no device.
    EXPECT_TRUE(Has(PostForm("del_user_device_access", "index=0&dispfrom=0"), "url=user_device_access?from=0"));
    seen = MonitorSees(L"bob");
    EXPECT_TRUE(Has(seen, "Set Monitor ID")) << seen;
    EXPECT_FALSE(Has(seen, "Dock camera")) << seen;
    EXPECT_FALSE(Has(seen, "Gate camera"));

    // The file holds the tables, bob's password as its hash only.
    std::string saved = m_instance.m_server.DataFile("ServerParameters.xml");
    EXPECT_TRUE(Has(saved, SECRET_HASH)) << saved;
    EXPECT_TRUE(Has(saved, "bob"));
    EXPECT_FALSE(Has(saved, "\"secret\""));
    std::string logs = StopAndReadLogs(m_instance);
    EXPECT_FALSE(Has(logs, "newpass")) << logs.substr(0, 2000);
}

// The same with Chromium: the forms' selections fill their hidden fields, the Delete buttons
// post; the monitor check is the same.
TEST_F(ServerProgramAccessPages, TheBrowserGivesAUserOneDevice)
{
    SKIP_UNLESS_BROWSER();
    EXPECT_BROWSER_SCENARIO_PASSES(m_instance, "admin_access_tables");
    std::string seen = MonitorSees(L"bob");
    EXPECT_TRUE(Has(seen, "Dock camera")) << seen;
    EXPECT_FALSE(Has(seen, "Gate camera")) << seen;
    EXPECT_FALSE(Has(seen, std::to_string(GATE)));
    std::string carl = MonitorSees(L"carl");
    EXPECT_EQ("", carl); // added, then deleted in the browser
}
