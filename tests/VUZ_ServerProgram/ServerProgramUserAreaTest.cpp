// The user web area of the real server, with curl as the browser: the start redirect, the
// login form the hub offers to a browser it does not know, the users the hub identifies by
// their credentials or their "usid" session cookie, the embedded browser libraries, and the
// hub's challenge to a POST without a user.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/TrackerTestSupport.h"
#include "VUZ_ServerProgram/BrowserScenario.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerProcess.h"

#include "../Data/ExternalTools.h"

using namespace servertest;

namespace
{

const std::string BASE = "http://127.0.0.1:" + std::to_string(TCP_PORT) + "/user";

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

const char IMEI[] = "359710049057798";
const int TRACKER_DEVICE = 12;
const int TRACKER_PORT = 40512;

// alice ("secret") may watch device 12, a GPS tracker of another maker registered by its IMEI.
std::string TrackerParameters()
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetNumUserDeviceAccessPermissionEntries(1);
    tables.SetUserDeviceAccessPermissionEntry(0, L"alice", TRACKER_DEVICE, EDAL_LEVEL_PASSIVE);
    return TrackerParametersText(tables, IMEI, TRACKER_DEVICE);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// The parameters file admits alice and names the monitor page's map sources.
TEST(ServerProgramUserArea, UsersReachTheMonitorPageByCredentialsOrSessionCookie)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    std::string parameters = ALICE_ONLY_PARAMETERS;
    parameters.insert(parameters.rfind("</vuz:ServerParameters>"),
                      "<vuz:ServerAdminSettings><vuz:MonitorPageMap vuz:Library=\"http://maps.test/ol.js\" "
                      "vuz:Tiles=\"http://tiles.test/${z}/${x}/${y}.png\" vuz:CycleTiles=\"\"/>"
                      "</vuz:ServerAdminSettings>");
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", parameters));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    std::string reply = Curl(instance, BASE);
    EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK") && Has(reply, "url=/user/interactive.html'")) << reply;
    // Not the area's: the hub's own answer.
    EXPECT_FALSE(Has(Curl(instance, BASE + "s"), "/user/interactive.html"));

    // A browser the hub does not know goes to the hub's login form and back.
    reply = Curl(instance, BASE + "/interactive.html");
    EXPECT_TRUE(Has(reply, "url=/userlogin?redirect=/user/interactive.html'")) << reply;
    EXPECT_FALSE(Has(reply, "VUZ Monitor Client"));
    reply = Curl(instance, "-u alice:wrong " + BASE + "/interactive.html");
    EXPECT_TRUE(Has(reply, "url=/userlogin?redirect=")) << reply;

    // Known by the credentials of the request.
    reply = Curl(instance, "-u alice:secret " + BASE + "/interactive.html");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK")) << reply;
    EXPECT_TRUE(Has(reply, "<title>VUZ Client Interactive Web Page</title>"));
    EXPECT_TRUE(Has(reply, "Cache-Control: no-cache, no-store, max-age=0, must-revalidate"));
    EXPECT_TRUE(Has(reply, "library: \"http://maps.test/ol.js\",") &&
                Has(reply, "tiles: \"http://tiles.test/${z}/${x}/${y}.png\",") && Has(reply, "cycleTiles: \"\","))
        << reply;

    // Known by the session cookie of the hub's login form, on later connections too.
    reply = Curl(instance, "-d username=alice -d password=secret http://127.0.0.1:" + std::to_string(TCP_PORT) +
                               "/userlogin");
    ASSERT_TRUE(Has(reply, "Set-Cookie: usid=")) << reply;
    for (int i = 0; i < 2; ++i)
    {
        reply = Curl(instance, BASE + "/interactive.html");
        EXPECT_TRUE(Has(reply, "VUZ Monitor Client")) << reply;
    }
    EXPECT_TRUE(Has(Curl(instance, BASE + "/main_menu"), "url=interactive.html'"));

    // The browser libraries, open to everyone, as the packages installed them.
    const std::string modules = std::string(VUZ_TEST_SOURCE_DIR) + "/../../Utilities/UserAreaWebExtension/web/node_modules/";
    std::string downloaded = instance.m_folder.Path("jstree.js");
    std::string code = Capture("ip netns exec " + instance.m_ns.Name() + " curl -s --max-time 10 -o " + downloaded +
                               " -w '%{http_code} %{content_type}' " + BASE + "/jstree.js 2>&1");
    EXPECT_EQ("200 application/javascript", code);
    std::string expected = ReadFile(modules + "jstree/dist/jstree.min.js");
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(ReadFile(downloaded) == expected);
    reply = Curl(instance, "-I " + BASE + "/tree_40px.png");
    EXPECT_TRUE(Has(reply, "Content-Type: image/png") && Has(reply, "Content-Length: 1880\r\n")) << reply;
    EXPECT_FALSE(Has(reply, "Cache-Control"));

    // The area's logout hands the browser to the hub's logout, which ends the cookie session.
    reply = Curl(instance, BASE + "/logout");
    EXPECT_TRUE(Has(reply, "url=/userlogout?redirect=/user'")) << reply;

    StopAndReadLogs(instance);
}

// A POST without a user is answered by the hub's challenge a second later; with the
// credentials the browser then sends, it is served.
TEST(ServerProgramUserArea, PostWithoutUserIsChallenged)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", ALICE_ONLY_PARAMETERS));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    std::string reply = Curl(instance, "-w 'TIME=%{time_total}' -d a=1 " + BASE + "/");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 401")) << reply;
    EXPECT_TRUE(Has(reply, "WWW-Authenticate:")) << reply;
    size_t time = reply.find("TIME=");
    ASSERT_NE(std::string::npos, time);
    EXPECT_GE(std::atof(reply.c_str() + time + 5), 0.9);

    reply = Curl(instance, "--anyauth -u alice:secret -d a=1 " + BASE + "/");
    EXPECT_TRUE(Has(reply, "url=/user/interactive.html'")) << reply;
    StopAndReadLogs(instance);
}

// A kept-alive connection is no login: once the session cookie has expired (the hub's logout
// on a connection of its own ends it), the next request of the first connection with that
// cookie is nobody's, as is a request without the Basic credentials of the one before it.
TEST(ServerProgramUserArea, AKeptAliveConnectionKeepsNoUserPastItsCredentials)
{
    REQUIRE_TOOL("curl", "curl");
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", ALICE_ONLY_PARAMETERS));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    const std::string host = "http://127.0.0.1:" + std::to_string(TCP_PORT);

    std::string reply = Curl(instance, "-d username=alice -d password=secret " + host + "/userlogin");
    size_t at = reply.find("Set-Cookie: usid=");
    ASSERT_NE(std::string::npos, at) << reply;
    at += 17;
    const std::string cookie = " -H 'Cookie: usid=" + reply.substr(at, reply.find_first_of(";\r", at) - at) + "'";
    const std::string first = instance.m_folder.Path("first.html");
    const std::string last = instance.m_folder.Path("last.html");
    const std::string page = BASE + "/interactive.html";
    const std::string report = " -w '%{http_code} %{num_connects} %{local_port}\\n' ";
    struct
    {
        const char* m_pszCase;
        std::string m_sFirst;  // the options of the first request
        std::string m_sMiddle; // a request on a connection of its own between them, if any
        std::string m_sLast;   // the options of the last request, on the first connection
    } cases[] = {
        {"cookie", cookie,
         " --next -s -H 'Connection: close'" + cookie + " -o /dev/null" + report + "http://localhost:" +
             std::to_string(TCP_PORT) + "/userlogout",
         cookie},
        {"basic", " -u alice:secret", "", ""},
    };
    for (const auto& c : cases)
    {
        std::string output = Capture("ip netns exec " + instance.m_ns.Name() + " curl -s --max-time 10" + c.m_sFirst +
                                     " -o " + first + report + page + c.m_sMiddle + " --next -s --max-time 10" +
                                     c.m_sLast + " -o " + last + report + page + " 2>&1");
        std::vector<std::string> lines;
        for (size_t begin = 0, end; (end = output.find('\n', begin)) != std::string::npos; begin = end + 1)
            lines.push_back(output.substr(begin, end - begin));
        ASSERT_EQ(c.m_sMiddle.empty() ? 2u : 3u, lines.size()) << c.m_pszCase << output;
        std::string opened = lines.front().substr(0, lines.front().find(' ', 4));
        EXPECT_EQ("200 1", opened) << c.m_pszCase << output;
        // The last request went on the first request's connection (the logout went on one of its
    // own: another host name).
        EXPECT_EQ("200 0" + lines.front().substr(lines.front().rfind(' ')), lines.back()) << c.m_pszCase << output;
        EXPECT_TRUE(Has(instance.m_folder.ReadFile("first.html"), "VUZ Monitor Client")) << c.m_pszCase;
        std::string after = instance.m_folder.ReadFile("last.html");
        EXPECT_TRUE(Has(after, "url=/userlogin?redirect=/user/interactive.html'")) << c.m_pszCase << after;
        EXPECT_FALSE(Has(after, "VUZ Monitor Client")) << c.m_pszCase;
    }
    StopAndReadLogs(instance);
}

// The monitor page in a real browser, with a GPS tracker of another maker as the device: the
// user logs in, the page's WebSocket is welcomed, the tracker appears in the device tree and
// moves on the map as its reports alternate between two positions; the user logs out.
TEST(ServerProgramUserArea, TheMonitorPageShowsAMovingDevice)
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

    std::atomic<bool> done(false);
    std::string output;
    std::thread browser([&]() {
        output = RunBrowserScenario(instance, "user_monitor");
        done = true;
    });
    // The tracker reports as trackers do, again and again, from one place and then another.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (int report = 0; !done && std::chrono::steady_clock::now() < deadline; ++report)
    {
        const char* latitude = (report / 4) % 2 ? "3212.0000" : "3206.0000";
        std::string text = trackertest::TrackerPacket(IMEI, "123456", latitude, "N", "03448.0000", "E");
        tooltest::Run("printf '%s' " + tooltest::Quote(text) + " | timeout 5 ip netns exec " + instance.m_ns.Name() +
                          " socat -u STDIN UDP4-SENDTO:127.0.0.1:" + std::to_string(UDP_PORT) +
                          ",sourceport=" + std::to_string(TRACKER_PORT),
                      nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    browser.join();
    EXPECT_NE(std::string::npos, output.find("PASS user_monitor")) << output;
    StopAndReadLogs(instance);
}
