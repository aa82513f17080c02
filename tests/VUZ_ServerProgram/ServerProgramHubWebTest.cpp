// The hub's own web routes of the real server, with curl as the browser: status lines, types,
// HEAD, header names in any letter case, bad parameters, the user session cookie from the
// login form to the logout, and the administrator's session on the inner-state queries; and
// the user login, logout and map page in a real browser.

#include <gtest/gtest.h>

#include <string>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/TrackerTestSupport.h"
#include "Support/BasicCredentials.h"
#include "VUZ_ServerProgram/BrowserScenario.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerProcess.h"

#include "../Data/ExternalTools.h"

using namespace servertest;
using httptest::CookieValue;

namespace
{

const std::string HUB_BASE = "http://127.0.0.1:" + std::to_string(TCP_PORT);

// curl inside the namespace: the status line, the headers and the body.
std::string HubCurl(SServerInstance& instance, const std::string& arguments)
{
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 " + arguments + " 2>&1");
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void StartWithAlice(SServerInstance& instance)
{
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", ALICE_ONLY_PARAMETERS));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
}

const char TRACKER_IMEI[] = "359710049057711";
const int TRACKER_DEVICE = 12;
const int TRACKER_SOURCE_PORT = 40522;

// alice may see the tracker's position; the tracker is registered as device 12, "Bike".
std::string TrackerParameters()
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetNumUserDeviceAccessPermissionEntries(1);
    tables.SetUserDeviceAccessPermissionEntry(0, L"alice", TRACKER_DEVICE, EDAL_LEVEL_ACTIVE);
    return TrackerParametersText(tables, TRACKER_IMEI, TRACKER_DEVICE);
}

// The tracker's text packet as one datagram from its own port (socat in the namespace). The
// browser scenario sends the next fix itself, from the same port.
std::string SendFixCommand(SServerInstance& instance, const std::string& latitude)
{
    std::string packet = trackertest::TrackerPacket(TRACKER_IMEI, "123456", latitude, "N", "03448.0000", "E");
    std::string send = "printf '%s' " + tooltest::Quote(packet) + " | timeout 5 ip netns exec " + instance.m_ns.Name() +
                       " socat -u STDIN UDP4-SENDTO:127.0.0.1:" + std::to_string(UDP_PORT) +
                       ",sourceport=" + std::to_string(TRACKER_SOURCE_PORT);
    return send;
}

} // namespace

// Each route as curl gets it: status, type and a part of the body; HEAD gets the same head
// without a body; paths in any case where the route allows it.
TEST(ServerProgramHubWeb, RoutesAnswerCurlWithTheirStatusAndType)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    StartWithAlice(instance);

    struct SCase
    {
        const char* m_szArguments;
        const char* m_szStatus;
        const char* m_szPart;
    };
    const SCase cases[] = {
        {"/crossdomain.xml", "200 OK", "<site-control permitted-cross-domain-policies=\"all\" />"},
        {"/FCS/Ident", "200 OK", "<ip>127.0.0.1:12654</ip>"},
        {"/favicon.ico", "200 OK", "Content-Type: image/vnd.microsoft.icon"},
        {"/user/mpegts.js", "200 OK", "mpegts"},
        {"/swfobject.js", "404 Not Found", ""},
        {"/images/back.gif", "200 OK", "GIF89a"},
        {"/images/hand_point.png", "200 OK", "Content-Type: image/png"},
        {"/images/xml.jpg", "200 OK", "Content-Type: image/jpg"},
        {"/UserLogin?redirect=/map", "200 OK", "name='redirect' value='/map'"},
        {"/videostreams.html", "200 OK", "You are not logged in."},
        {"/map", "200 OK", "var iSessionDeviceID = -1;"},
        {"/queries/getdevicessummary", "200 OK", "<vuz:Message"},
        {"/queries/threadstacks", "403 Forbidden", ""},
        {"/debug/binarypacketspool", "403 Forbidden", ""},
        {"/WEBSOCKET", "404 Not Found", ""},
        {"/no/such/page", "404 Not Found", "Not Found"},
        {"/", "200 OK", "<title>Zededer</title>"},
    };
    for (const SCase& c : cases)
    {
        std::string get = HubCurl(instance, "'" + HUB_BASE + c.m_szArguments + "'");
        EXPECT_EQ(0u, get.find(std::string("HTTP/1.1 ") + c.m_szStatus + "\r\n")) << c.m_szArguments << "\n"
                                                                               << get.substr(0, 400);
        EXPECT_TRUE(Contains(get, c.m_szPart)) << c.m_szArguments << "\n" << get.substr(0, 400);
        std::string head = HubCurl(instance, "-I '" + HUB_BASE + c.m_szArguments + "'");
        EXPECT_EQ(get.substr(0, get.find("\r\n\r\n") + 4), head) << c.m_szArguments;
    }
    // Bad parameters of the login post, and a POST route with a query.
    EXPECT_EQ(0u, HubCurl(instance, "-d username=alice " + HUB_BASE + "/userlogin").find("HTTP/1.1 400 Bad Request"));
    EXPECT_EQ(0u, HubCurl(instance, "-d password=secret " + HUB_BASE + "/userlogin").find("HTTP/1.1 400 Bad Request"));
    EXPECT_EQ(0u, HubCurl(instance, "-d 'username=alice&password=secret' '" + HUB_BASE + "/userlogin?a=1'")
                      .find("HTTP/1.1 404 Not Found"));
    std::string log = StopAndReadLogs(instance);
    EXPECT_TRUE(Contains(log, "HTTP GET page not found!")) << log;
    EXPECT_TRUE(Contains(log, "HTTP POST page not found!")) << log;
}

// The login form's cookie identifies alice whatever the letter case of the header names; the
// logout forgets it. The inner-state queries take the administration site's session only.
TEST(ServerProgramHubWeb, SessionCookiesFromLoginToLogoutAndTheAdministratorsQueries)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    StartWithAlice(instance);

    std::string login = HubCurl(instance, "-d 'username=alice&password=secret&redirect=' " + HUB_BASE + "/userlogin");
    EXPECT_TRUE(Contains(login, "User Login Successful")) << login;
    EXPECT_TRUE(Contains(login, "; Path=/; HttpOnly; SameSite=")) << login;
    std::string usid = CookieValue(login, "usid");
    ASSERT_FALSE(usid.empty()) << login;

    for (const char* header : {"Cookie", "cookie", "COOKIE", "cOoKiE"})
    {
        std::string menu =
            HubCurl(instance, "-H '" + std::string(header) + ": lang=en; usid=" + usid + "' " + HUB_BASE + "/user_menu");
        EXPECT_TRUE(Contains(menu, "You are logged in as alice.")) << header << "\n" << menu;
    }
    for (const char* header : {"Authorization", "AUTHORIZATION", "authorization"})
    {
        std::string menu = HubCurl(instance, "-H '" + std::string(header) + ": Basic YWxpY2U6c2VjcmV0' " + HUB_BASE +
                                                 "/user_menu");
        EXPECT_TRUE(Contains(menu, "You are logged in as alice.")) << header << "\n" << menu;
    }
    // Without a user the menu answers with a challenge a second later.
    EXPECT_EQ(0u, HubCurl(instance, HUB_BASE + "/user_menu").find("HTTP/1.1 401"));

    std::string logout =
        HubCurl(instance, "-H 'Cookie: usid=" + usid + "' '" + HUB_BASE + "/userlogout?redirect=/videostreams.html'");
    EXPECT_TRUE(Contains(logout, "Goodbye alice")) << logout;
    EXPECT_TRUE(Contains(logout, "Set-Cookie: usid=; Path=/")) << logout;
    EXPECT_EQ(0u, HubCurl(instance, "-H 'Cookie: usid=" + usid + "' " + HUB_BASE + "/user_menu").find("HTTP/1.1 401"));

    // A user is no administrator; the administration site's session is.
    EXPECT_EQ(0u, HubCurl(instance, "-u alice:secret " + HUB_BASE + "/queries/threadstacks").find("HTTP/1.1 403"));
    std::string admin = HubCurl(instance, "-d 'password=kqv' " + HUB_BASE + "/admin/login");
    std::string sid = CookieValue(admin, "sid");
    ASSERT_FALSE(sid.empty()) << admin;
    std::string stacks = HubCurl(instance, "-H 'Cookie: sid=" + sid + "' " + HUB_BASE + "/queries/threadstacks");
    EXPECT_EQ(0u, stacks.find("HTTP/1.1 200 OK\r\n")) << stacks;
    EXPECT_TRUE(Contains(stacks, "Content-Type: text/plain")) << stacks;
    std::string pool = HubCurl(instance, "-H 'Cookie: sid=" + sid + "' " + HUB_BASE + "/debug/binarypacketspool");
    EXPECT_TRUE(Contains(pool, "Binary Packets Pool Dump")) << pool.substr(0, 400);
    EXPECT_EQ(0u, HubCurl(instance, "-H 'Cookie: sid=" + sid + "x' " + HUB_BASE + "/queries/threadstacks")
                      .find("HTTP/1.1 403"));
    std::string log = StopAndReadLogs(instance);
    EXPECT_FALSE(Contains(log, "secret")) << log;
    EXPECT_FALSE(Contains(log, usid)) << log;
}

// A user logs in and out through the login form in Chromium; the map page shows the tracker's
// marker and moves it with the next fix (its map script stubbed), and without the script lists
// the position as text.
TEST(ServerProgramHubWeb, BrowserUserLoginLogoutAndMap)
{
    SKIP_UNLESS_BROWSER();
    if (!tooltest::HasTool("socat"))
        GTEST_SKIP() << "socat (package socat) is not installed";
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", TrackerParameters()));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    std::string output;
    ASSERT_EQ(0, tooltest::Run(SendFixCommand(instance, "3206.0000"), &output)) << output;
    std::string locations;
    for (int i = 0; i < 100 && !Contains(locations, "vuz:Latitude"); ++i)
    {
        locations = HubCurl(instance, "-u alice:secret " + HUB_BASE + "/queries/getdevicelocations");
        if (!Contains(locations, "vuz:Latitude"))
            usleep(100000);
    }
    ASSERT_TRUE(Contains(locations, "vuz:Latitude=\"32.100000\"")) << locations;
    EXPECT_BROWSER_SCENARIO_PASSES(instance, "user_login_map");
    StopAndReadLogs(instance);
}
