// The hub's web front over memory connections: the order in which a request is offered (the
// web extensions, the previous request's extension first, before the hub's own routes), the
// access rule of each route, the answers of the routes (status lines, types, caching, HEAD),
// the user pages (login form, logout, device menu, map) and the one node notification of a
// connection's first request.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "Connections/HttpAuthorization.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Connections/UserSessionCookiesMap.h"
#include "Connections/WebServerExtContext.h"
#include "Connections/WebServerExtension.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/HttpRoutes.h"
#include "Hub/IAdministratorCheck.h"
#include "Hub/LoginFailureLimiter.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/DeviceLocationMap.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Registry/MonitorChannel.h"
#include "Registry/MonitorChannelsMap.h"
#include "Runtime/Clocks.h"
#include "Runtime/MutexProtection.h"
#include "Network/ConnectionsSet.h"
#include "Runtime/Scheduler.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/LocationPacket.h"
#include "Wire/MonitorMessage.h"
#include "Wire/XMLMessageEnvelope.h"

namespace httproutestest
{

using contexttest::CContextHarness;
using contexttest::CHubHolder;

const int DEVICE = 7;

std::string BodyOf(const std::string& answer)
{
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string HeadOf(const std::string& answer)
{
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? answer : answer.substr(0, end + 4);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An extension that claims the paths it is given and notes every request offered to it.
class CClaimingExtension : public IWebServerExtension
{
public:
    CClaimingExtension(const char* name, std::vector<std::string>& offers, std::vector<std::string> paths)
        : m_sName(name), m_vOffers(offers), m_vPaths(std::move(paths))
    {
    }
    bool Get(IWebServerExtContext* context, const char* url, bool) override
    {
        m_vOffers.push_back(m_sName + " " + url);
        for (const std::string& path : m_vPaths)
        {
            if (path == url)
            {
                std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_sName.size()) +
                                    "\r\n\r\n" + m_sName;
                context->Write(reply.data(), static_cast<int>(reply.size()));
                return true;
            }
        }
        return false;
    }
    bool Post(IWebServerExtContext*, const char* url, const void*, int) override
    {
        m_vOffers.push_back(m_sName + " POST " + url);
        return false;
    }
    bool AcceptLargePostContent(IWebServerExtContext*, const char*, int) override { return false; }
    void ReleasePrivateData(void*) override {}
    void ContinueWriteReliableBuffer(IWebServerExtContext*) override {}

private:
    std::string m_sName;
    std::vector<std::string>& m_vOffers;
    std::vector<std::string> m_vPaths;
};

// The administration site's answer: the cookie "sid=good" is its logged-in administrator.
class CAdministratorDouble : public IAdministratorCheck
{
public:
    bool IsAdministratorRequest(const char* cookies) override { return cookies && Has(cookies, "sid=good"); }
};

// Counts the node notifications the in-process monitors hear.
class CNodesHandler : public CMonitorBehaviorBase
{
public:
    void HandleNodeConnection(const SMonitorMessage&) override
    {
        CMutexProtection lock(m_meLock, 0xFFFFFFFFUL);
        ++m_iConnections;
    }
    int Connections()
    {
        CMutexProtection lock(m_meLock, 0xFFFFFFFFUL);
        return m_iConnections;
    }

private:
    CMutualExclusion m_meLock;
    int m_iConnections = 0;
};

class HttpRoutes : public ::testing::Test
{
protected:
    HttpRoutes() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger) {}

    void SetUp() override
    {
        CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
        tables->AllowUnlistedUsers(false);
        tables->SetNumUserEntries(2);
        tables->SetUserEntry(0, L"alice", L"secret", true);
        tables->SetUserEntry(1, L"bob", L"other", true);
        tables->SetNumUserDeviceAccessPermissionEntries(1);
        tables->SetUserDeviceAccessPermissionEntry(0, L"alice", DEVICE, EDAL_LEVEL_ADMINISTRATIVE);
        m_hub->SetAdministratorCheck(&m_administrator);
        m_hub->SetProgramEnvironment(static_cast<EZELApplicationType>(6), L"VUZ Server", L"Zededer", EHWSWPT_LINUX_x86, 0);
    }
    void TearDown() override
    {
        m_hub->SetAdministratorCheck(nullptr);
        for (CMessagingConnnectionContext* context : m_vRegistered)
            m_hub->GetConnectionsSet()->ReleaseConnectionContext(context);
    }

    // registered: in the hub's connections, where a delayed challenge finds it.
    std::unique_ptr<CContextHarness> Browser(bool registered = false)
    {
        std::unique_ptr<CContextHarness> harness(new CContextHarness(m_hub.Get(), &m_logger));
        (*harness)->SetTCPContextParameters(m_hub.Get(), harness->Connection(), true, "127.0.0.1", "127.0.0.1",
                                            40000, false, &m_logger, nullptr, ECF_UNKNOWN, false);
        (*harness)->SetOutgoingConnectionFlags(false);
        (*harness)->SetLocalTCPContextParameters("127.0.0.1", 12654);
        if (registered)
        {
            m_hub->GetConnectionsSet()->AddConnectionContext(harness->Context());
            m_vRegistered.push_back(harness->Context());
        }
        return harness;
    }

    std::string Request(CContextHarness& browser, const std::string& method, const std::string& target,
                        const std::string& headers = "")
    {
        browser.Connection()->TakeSent();
        EXPECT_TRUE(browser.Feed(method + " " + target + " HTTP/1.1\r\nHost: vuz.test:12654\r\n" + headers + "\r\n"));
        return browser.Connection()->TakeSent();
    }

    std::string Post(CContextHarness& browser, const std::string& target, const std::string& body)
    {
        browser.Connection()->TakeSent();
        EXPECT_TRUE(browser.Feed("POST " + target + " HTTP/1.1\r\nHost: vuz.test\r\nContent-Type: "
                                 "application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body));
        return browser.Connection()->TakeSent();
    }

    // A device connected on its own connection, with a named camera whose microphone is on, an
    // unnamed second camera and (when located) a last fix.
    std::unique_ptr<CContextHarness> ConnectDevice(bool located)
    {
        std::unique_ptr<CContextHarness> device(new CContextHarness(m_hub.Get(), &m_logger));
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = DEVICE;
        configuration.m_iNumVideoChannels = 2;
        configuration.m_iNumAudioChannels = 1;
        CCaptureDeviceStatus status;
        status.m_iDeviceID = DEVICE;
        status.m_wsDeviceName = L"Gate <b>";
        status.m_vVideoChannels.resize(2);
        status.m_vVideoChannels[0].m_wsName = L"Front";
        status.m_vVideoChannels[0].m_bEnabled = true;
        status.m_vVideoChannels[0].m_iAttachedAudioChannel = 0;
        status.m_vVideoChannels[1].m_bEnabled = true;
        status.m_vAudioChannels.resize(1);
        status.m_vAudioChannels[0].m_bEnabled = true;
        std::string configText;
        std::string statusText;
        mu::CreateXMLMessageString(configuration, configText);
        mu::CreateXMLMessageString(status, statusText);
        EXPECT_TRUE(device->Feed(configText + statusText));
        EXPECT_TRUE(m_hub->HasDevice(DEVICE));
        if (located)
        {
            SLocationPacket fix;
            fix.m_uiDeviceID = DEVICE;
            fix.m_dLatitude = 47.5;
            fix.m_dLongitude = 19.25;
            fix.m_uiFlags = SLocationPacket::LF_POSITION_VALID;
            bool isNew = false;
            m_hub->GetDeviceLocationMap()->SetDeviceLocation(fix, isNew);
        }
        return device;
    }

    // The delayed answer of a login post: the scheduler polled until it comes (5 s at most).
    static std::string AwaitAnswer(IScheduler& scheduler, CContextHarness& browser)
    {
        std::string answer;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (answer.empty() && std::chrono::steady_clock::now() < deadline)
        {
            scheduler.Poll();
            answer = browser.Connection()->TakeSent();
            if (answer.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return answer;
    }

    // A request challenged a second later: its challenge, polled for. One answer at a time:
    // the connection reads its next request only once the challenge has gone.
    std::string Challenge(CContextHarness& browser)
    {
        return AwaitAnswer(*m_hub->GetSendingScheduler(), browser);
    }

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
    CAdministratorDouble m_administrator;
    std::vector<CMessagingConnnectionContext*> m_vRegistered;
};

// The hub's routes in order: what each GET answers, in the case the route takes.
TEST_F(HttpRoutes, GetRoutesAnswerInTheirOrderAndCase)
{
    struct SCase
    {
        const char* m_szTarget;
        const char* m_szStatus;
        const char* m_szHeader; // a header line the answer must carry
        const char* m_szBody;   // text the body must hold
    };
    const SCase cases[] = {
        {"/", "200 OK", "Content-Type: text/html", "<title>"},
        {"/UserLogin", "200 OK", "Cache-Control: no-cache", "User Login</title>"},
        {"/USERLOGIN?redirect=/user_menu", "200 OK", "Content-Type: text/html", "value='/user_menu'"},
        {"/crossdomain.xml", "200 OK", "Content-Type: text/xml",
         "<cross-domain-policy>\r\n  <allow-access-from domain=\"*\" secure=\"false\" />\r\n"},
        {"/FCS/Ident", "200 OK", "Content-Type: text/xml",
         "<fcs>\r\n<Company>Quorlith Ltd</Company>\r\n<Team>Zededer Server</Team>\r\n<ip>127.0.0.1:12654</ip>"},
        {"/favicon.ico", "200 OK", "Content-Type: image/vnd.microsoft.icon", ""},
        {"/images/Folder.gif", "200 OK", "Content-Type: image/gif", "GIF89a"},
        {"/images/text.jpg", "200 OK", "Content-Type: image/jpg", ""},
        {"/images/film.png", "200 OK", "Content-Type: image/png", "PNG"},
        {"/queries/getdevicessummary", "200 OK", "Content-Type: text/xml", "vuz:Message"},
        {"/queries/getdevicelocations", "200 OK", "Content-Type: text/xml", "vuz:LocationsSummary"},
        {"/videostreams.html", "200 OK", "Content-Type: text/html", "You are not logged in."},
        {"/map?device_id=3", "200 OK", "Content-Type: text/html", "var iSessionDeviceID = 3;"},
        // Exact case only.
        {"/WebSocket", "404 Not Found", "Content-Type: text/plain", "Not Found"},
        {"/recordings", "404 Not Found", "Content-Type: text/plain", ""},
        {"/Recordings", "200 OK", "Content-Type: text/html", "url=/Recordings/"},
        {"/Downloads", "200 OK", "Content-Type: text/html", "url=/Downloads/"},
        // The Flash movies and their script are gone; an unknown path.
        {"/playstream.swf", "404 Not Found", "", ""},
        {"/swfobject.js", "404 Not Found", "", ""},
        {"/no/such/page", "404 Not Found", "", ""},
    };
    auto browser = Browser();
    for (const SCase& c : cases)
    {
        std::string answer = Request(*browser, "GET", c.m_szTarget);
        EXPECT_EQ(0u, answer.find(std::string("HTTP/1.1 ") + c.m_szStatus + "\r\n")) << c.m_szTarget << "\n" << answer;
        EXPECT_TRUE(Has(HeadOf(answer), c.m_szHeader)) << c.m_szTarget << "\n" << answer;
        EXPECT_TRUE(Has(BodyOf(answer), c.m_szBody)) << c.m_szTarget << "\n" << answer;
    }
    // Logged with the path, as many as the per-address limit lets through.
    EXPECT_TRUE(m_logger.Has(L"HTTP GET page not found!"));
    EXPECT_TRUE(m_logger.Has(L"vuz:Value=\"/WebSocket\""));
}

// Each of the hub's routes with its access rule: the ones that show the server's inner state
// need the administrator (403 otherwise, whoever the user is), the others never ask.
TEST_F(HttpRoutes, EachRouteKeepsItsAccessRule)
{
    struct SCase
    {
        const char* m_szPath;
        CHttpRoutes::EAccess m_eAccess;
    };
    const SCase cases[] = {
        {"/queries/threadstacks", CHttpRoutes::RA_ADMINISTRATOR},
        {"/debug/binarypacketspool", CHttpRoutes::RA_ADMINISTRATOR},
        {"/Queries/ThreadStacks", CHttpRoutes::RA_ADMINISTRATOR},
        {"/userlogin", CHttpRoutes::RA_ANYONE},
        {"/userlogout", CHttpRoutes::RA_ANYONE},
        {"/queries/getdevicessummary", CHttpRoutes::RA_ANYONE},
        {"/queries/getdevicelocations", CHttpRoutes::RA_ANYONE},
        {"/queries/transfer_progress", CHttpRoutes::RA_ANYONE},
        {"/crossdomain.xml", CHttpRoutes::RA_ANYONE},
        {"/fcs/ident", CHttpRoutes::RA_ANYONE},
        {"/favicon.ico", CHttpRoutes::RA_ANYONE},
        {"/videostreams.html", CHttpRoutes::RA_ANYONE},
        {"/user_menu", CHttpRoutes::RA_ANYONE},
        {"/map", CHttpRoutes::RA_ANYONE},
        {"/client_streams", CHttpRoutes::RA_ANYONE},
        {"/stream/device_1_camera_1.html", CHttpRoutes::RA_ANYONE},
        {"/Recordings/", CHttpRoutes::RA_ANYONE},
    };
    for (const SCase& c : cases)
    {
        std::string path = c.m_szPath;
        std::string lower;
        for (char ch : path)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const CHttpRoutes::SGetRoute* route = CHttpRoutes::FindGetRoute(path, lower);
        ASSERT_NE(nullptr, route) << path;
        EXPECT_EQ(c.m_eAccess, route->m_eAccess) << path;
    }

    // The rule at work: a user is no administrator; the administration site's session is.
    auto browser = Browser();
    for (const char* path : {"/queries/threadstacks", "/debug/binarypacketspool"})
    {
        std::string anonymous = Request(*browser, "GET", path);
        EXPECT_EQ(0u, anonymous.find("HTTP/1.1 403 Forbidden\r\n")) << path << "\n" << anonymous;
        std::string user = Request(*browser, "GET", path, "Authorization: Basic YWxpY2U6c2VjcmV0\r\n");
        EXPECT_EQ(0u, user.find("HTTP/1.1 403 Forbidden\r\n")) << path << "\n" << user;
        std::string wrongSession = Request(*browser, "GET", path, "Cookie: sid=bad\r\n");
        EXPECT_EQ(0u, wrongSession.find("HTTP/1.1 403 Forbidden\r\n")) << path << "\n" << wrongSession;
        std::string administrator = Request(*browser, "GET", path, "cookie: theme=dark; sid=good\r\n");
        EXPECT_EQ(0u, administrator.find("HTTP/1.1 200 OK\r\n")) << path << "\n" << administrator;
        EXPECT_TRUE(Has(administrator, "Cache-Control: no-cache")) << administrator;
    }
    std::string pool = Request(*browser, "GET", "/debug/binarypacketspool", "Cookie: sid=good\r\n");
    EXPECT_TRUE(Has(pool, "Binary Packets Pool Dump"));
    // The pool's census comes before its table, one "Label: N" line each, and adds up to the
    // pool's size.
    const char* const labels[] = {"Free", "Kept for missing-packet resends", "Held for resending",
                                  "Waiting to be sent", "Held behind gaps", "In flight"};
    size_t table = pool.find("Used: ");
    ASSERT_NE(std::string::npos, table) << pool.substr(0, 600);
    size_t at = pool.find("\nPool size: ");
    ASSERT_LT(at, table) << pool.substr(0, 600);
    int size = std::atoi(pool.c_str() + at + 12);
    EXPECT_EQ(m_hub->GetCurrentBinaryPacketsPoolSize(), size);
    int sum = 0;
    for (const char* label : labels)
    {
        size_t line = pool.find(std::string("\n") + label + ": ", at);
        ASSERT_LT(line, table) << label << "\n" << pool.substr(0, 600);
        sum += std::atoi(pool.c_str() + line + std::strlen(label) + 3);
        at = line;
    }
    EXPECT_GT(size, 0);
    EXPECT_EQ(size, sum);
    // Without an administration site nobody is the administrator.
    m_hub->SetAdministratorCheck(nullptr);
    EXPECT_EQ(0u, Request(*browser, "GET", "/queries/threadstacks", "Cookie: sid=good\r\n")
                      .find("HTTP/1.1 403 Forbidden\r\n"));
}

// The web extensions see a request before the hub's routes; the extension that served the
// connection's previous request is asked first; a request no extension takes reaches the hub.
TEST_F(HttpRoutes, ExtensionsComeFirstThePreviousOneBeforeTheOthers)
{
    std::vector<std::string> offers;
    CClaimingExtension first("first", offers, {"/userlogin", "/first"});
    CClaimingExtension second("second", offers, {"/second"});
    m_hub->RegisterWebServerExtension(&first);
    m_hub->RegisterWebServerExtension(&second);
    auto browser = Browser();

    // An extension's claim wins over the hub's own route of the same path.
    EXPECT_EQ("first", BodyOf(Request(*browser, "GET", "/userlogin")));
    EXPECT_EQ("second", BodyOf(Request(*browser, "GET", "/second")));
    offers.clear();
    // The previous request's extension is asked first, then the others once each.
    EXPECT_EQ("first", BodyOf(Request(*browser, "GET", "/first")));
    ASSERT_FALSE(offers.empty());
    EXPECT_EQ("second /first", offers.front());
    offers.clear();
    std::string hub = Request(*browser, "GET", "/crossdomain.xml");
    EXPECT_TRUE(Has(hub, "<cross-domain-policy>")) << hub;
    ASSERT_FALSE(offers.empty());
    EXPECT_EQ("first /crossdomain.xml", offers.front());
    offers.clear();
    std::string post = Post(*browser, "/nothing", "a=1");
    EXPECT_EQ(0u, post.find("HTTP/1.1 404 Not Found\r\n")) << post;
    EXPECT_FALSE(offers.empty());
    EXPECT_TRUE(m_logger.Has(L"HTTP POST page not found!"));
}

// HEAD gets the same header lines as GET, Content-Length included, and no body, on pages,
// built-in files and errors alike; the connection stays usable for the next request.
TEST_F(HttpRoutes, HeadSendsTheHeaderAlone)
{
    auto browser = Browser();
    for (const char* path : {"/userlogin", "/crossdomain.xml", "/images/tape.png", "/no/such/page",
                             "/queries/threadstacks", "/userlogout"})
    {
        std::string get = Request(*browser, "GET", path);
        std::string head = Request(*browser, "HEAD", path);
        EXPECT_EQ(HeadOf(get), head) << path;
        EXPECT_TRUE(Has(head, "Content-Length: ")) << path << "\n" << head;
        EXPECT_FALSE(BodyOf(get).empty()) << path;
    }
}

// The login post: both fields needed (400 otherwise), the URL compared whole (a query makes it
// no route); a good login answers after the delay with an HttpOnly SameSite cookie that then
// identifies the browser; a bad one answers the failure page and sets none.
TEST_F(HttpRoutes, LoginPostNeedsBothFieldsAndSetsAProtectedCookie)
{
    auto browser = Browser();
    for (const char* body : {"username=alice", "password=secret", "redirect=/x"})
        EXPECT_EQ(0u, Post(*browser, "/userlogin", body).find("HTTP/1.1 400 Bad Request\r\n")) << body;
    EXPECT_EQ(0u, Post(*browser, "/userlogin?x=1", "username=alice&password=secret")
                      .find("HTTP/1.1 404 Not Found\r\n"));

    // The delayed answer comes from the sending scheduler; run it by hand.
    EXPECT_EQ("", Post(*browser, "/UserLogin", "username=+alice+&password=secret&redirect="));
    IScheduler* scheduler = m_hub->GetSendingScheduler();
    ASSERT_NE(nullptr, scheduler);
    std::string answer = AwaitAnswer(*scheduler, *browser);
    ASSERT_TRUE(Has(answer, "User Login Successful")) << answer;
    EXPECT_TRUE(Has(answer, "url=/user_menu")) << answer;
    size_t at = answer.find("Set-Cookie: usid=");
    ASSERT_NE(std::string::npos, at) << answer;
    std::string line = answer.substr(at, answer.find("\r\n", at) - at);
    EXPECT_TRUE(Has(line, "; Path=/") && Has(line, "HttpOnly") && Has(line, "SameSite=")) << line;
    std::string cookie = line.substr(12, line.find(';') - 12);
    // The same connection, identified by the form and then by the cookie, names alice once.
    std::string same = Request(*browser, "GET", "/user_menu", "Cookie: " + cookie + "\r\n");
    EXPECT_TRUE(Has(same, "<p>You are logged in as alice.</p>")) << same;

    auto other = Browser();
    std::string menu = Request(*other, "GET", "/user_menu", "Cookie: " + cookie + "\r\n");
    EXPECT_TRUE(Has(menu, "You are logged in as alice.")) << menu;

    auto intruder = Browser();
    EXPECT_EQ("", Post(*intruder, "/userlogin", "username=alice&password=guess&redirect=//evil.example/"));
    std::string failure = AwaitAnswer(*scheduler, *intruder);
    EXPECT_TRUE(Has(failure, "User Login Failure!")) << failure;
    EXPECT_FALSE(Has(failure, "Set-Cookie")) << failure;
    EXPECT_FALSE(Has(failure, "evil.example")) << failure;
}

// The login form keeps the redirect as text; the logout ends the channel, forgets the cookie
// and tells the browser to drop it, and its refresh never leaves the server.
TEST_F(HttpRoutes, LoginFormEscapesAndLogoutEndsTheSession)
{
    auto browser = Browser();
    std::string form = BodyOf(Request(*browser, "GET", "/userlogin?redirect=%27%3E%3Cscript%3Ex%3C/script%3E"));
    std::wstring shortName = m_hub->GetShortTitle();
    EXPECT_TRUE(Has(form, "<title>" + std::string(shortName.begin(), shortName.end()) + " User Login</title>")) << form;
    EXPECT_TRUE(Has(form, "<form name='input' action='userlogin' method='post'>")) << form;
    EXPECT_TRUE(Has(form, "value='&apos;&gt;&lt;script&gt;x&lt;/script&gt;'")) << form;
    EXPECT_FALSE(Has(form, "<script>")) << form;

    std::string cookie;
    m_hub->GetUserSessionCookies()->CreateCookie(cookie, L"alice");
    std::string menu = Request(*browser, "GET", "/user_menu", "Cookie: usid=" + cookie + "\r\n");
    ASSERT_TRUE(Has(menu, "You are logged in as alice.")) << menu;

    std::string logout =
        Request(*browser, "GET", "/userlogout?redirect=/videostreams.html", "Cookie: usid=" + cookie + "\r\n");
    EXPECT_EQ(0u, logout.find("HTTP/1.1 200 OK\r\n")) << logout;
    EXPECT_TRUE(Has(logout, "Set-Cookie: usid=; Path=/")) << logout;
    EXPECT_TRUE(Has(logout, "<h1>Goodbye alice</h1>")) << logout;
    EXPECT_TRUE(Has(logout, "content='1;url=/videostreams.html'")) << logout;
    CStickyScope scope;
    EXPECT_EQ(nullptr, (*browser)->GetMonitorChannel(scope));
    std::wstring user;
    EXPECT_FALSE(m_hub->GetUserSessionCookies()->RevalidateCookie(cookie, user));

    std::string away = Request(*browser, "GET", "/userlogout?redirect=http://evil.example/");
    EXPECT_TRUE(Has(away, "<h1>Goodbye </h1>")) << away;
    EXPECT_FALSE(Has(away, "evil.example")) << away;
}

// The device menu: the public variant lists what the public may see and says nobody is logged
// in; the user variant without a user sends no page (the challenge follows); with a user it
// lists the cameras, the camera with its microphone, the location and (for level 8) the client
// streams, carrying the user's name but never the password.
TEST_F(HttpRoutes, DeviceMenuListsWhatTheUserMaySee)
{
    auto device = ConnectDevice(true);
    auto browser = Browser(true);
    EXPECT_EQ("", Request(*browser, "GET", "/user_menu"));
    EXPECT_EQ(0u, Challenge(*browser).find("HTTP/1.1 401 "));

    std::string menu = BodyOf(Request(*browser, "GET", "/user_menu", "Authorization: Basic YWxpY2U6c2VjcmV0\r\n"));
    EXPECT_TRUE(Has(menu, "<title>Zededer Video Streams</title>")) << menu;
    EXPECT_TRUE(Has(menu, "<h1><u>Zededer Devices</u></h1>")) << menu;
    EXPECT_TRUE(Has(menu, "You are logged in as alice.")) << menu;
    EXPECT_TRUE(Has(menu, "<li>Gate &lt;b&gt;<ul>")) << menu;
    EXPECT_TRUE(Has(menu, "<a href='/stream/device_7_camera_1.html?username=alice'>Front</a>")) << menu;
    EXPECT_TRUE(Has(menu, "<a href='/stream/device_7_camera_1_mic_1.html?username=alice'>Front + Mic 1</a>"))
        << menu;
    EXPECT_TRUE(Has(menu, "<a href='/stream/device_7_camera_2.html?username=alice'>Camera 2</a>")) << menu;
    EXPECT_TRUE(Has(menu, "<a href='map?device_id=7&username=alice'>Location</a>")) << menu;
    EXPECT_TRUE(Has(menu, "<a href='client_streams?device_id=7&username=alice'>Client Streams</a>")) << menu;
    EXPECT_FALSE(Has(menu, "secret")) << menu;

    // The public variant for an identified request.
    std::string open =
        BodyOf(Request(*browser, "GET", "/videostreams.html", "Authorization: Basic YWxpY2U6c2VjcmV0\r\n"));
    EXPECT_TRUE(Has(open, "You are not logged in.")) << open;
    EXPECT_TRUE(Has(open, "Gate &lt;b&gt;")) << open;

    // A user without rights on the device sees no devices and no client streams.
    m_hub->GetAccessPermissionTables()->SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
    auto bob = Browser();
    std::string bobs = BodyOf(Request(*bob, "GET", "/user_menu", "Authorization: Basic Ym9iOm90aGVy\r\n"));
    EXPECT_TRUE(Has(bobs, "You are logged in as bob.")) << bobs;
    EXPECT_TRUE(Has(bobs, "No devices found.")) << bobs;
}

// The logout pseudo-identity on the menu: the first arrival logs the channel out and the page
// moves the browser to the public menu with false credentials.
TEST_F(HttpRoutes, LogoutIdentityOnTheMenuSendsTheLogoutPage)
{
    auto browser = Browser();
    ASSERT_TRUE(Has(Request(*browser, "GET", "/user_menu", "Authorization: Basic YWxpY2U6c2VjcmV0\r\n"),
                    "You are logged in as alice."));
    // "logout:quilvent"
    std::string page = Request(*browser, "GET", "/user_menu", "Authorization: Basic bG9nb3V0OnF1aWx2ZW50\r\n");
    EXPECT_TRUE(Has(page, "<h1>Logout successful!</h1>")) << page;
    EXPECT_TRUE(Has(page, "content='2;url=http://logout:zarquen@vuz.test:12654/videostreams.html'")) << page;
}

// One kept connection carries the requests of several people (a reverse proxy's): each is
// answered as the user its own credentials name, or as nobody, whatever came before it.
TEST_F(HttpRoutes, EachRequestOnAKeptConnectionIsAnsweredAsItsOwnUser)
{
    auto device = ConnectDevice(false);
    // Only alice may see the device.
    m_hub->GetAccessPermissionTables()->SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
    std::string bobsCookie;
    m_hub->GetUserSessionCookies()->CreateCookie(bobsCookie, L"bob");
    const std::string alice = "Authorization: Basic YWxpY2U6c2VjcmV0\r\n"; // alice:secret
    struct SCase
    {
        const char* m_szWho;
        std::string m_sHeaders;
        const char* m_szMenuUser; // null: no menu, the challenge follows
    };
    const SCase cases[] = {
        {"alice", alice, "alice"},
        {"no credentials", "", nullptr},
        {"alice without her password", "Authorization: Basic YWxpY2U6\r\n", nullptr},
        {"alice again", alice, "alice"},
        {"mallory with a wrong password", "Authorization: Basic bWFsbG9yeTp3cm9uZw==\r\n", nullptr},
        {"alice once more", alice, "alice"},
        {"bob by his session cookie", "Cookie: usid=" + bobsCookie + "\r\n", "bob"},
        {"an unknown session cookie", "Cookie: usid=no-such-session\r\n", nullptr},
    };
    auto browser = Browser(true);
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szWho);
        std::string menu = Request(*browser, "GET", "/user_menu", c.m_sHeaders);
        if (!c.m_szMenuUser)
        {
            EXPECT_EQ("", menu);
            EXPECT_EQ(0u, Challenge(*browser).find("HTTP/1.1 401 "));
        }
        std::string summary = BodyOf(Request(*browser, "GET", "/queries/getdevicessummary", c.m_sHeaders));
        bool alices = c.m_szMenuUser && std::string(c.m_szMenuUser) == "alice";
        if (c.m_szMenuUser)
        {
            EXPECT_TRUE(Has(menu, std::string("You are logged in as ") + c.m_szMenuUser + ".")) << menu;
        }
        EXPECT_EQ(alices, Has(menu, "Gate &lt;b&gt;")) << menu;
        EXPECT_EQ(alices, Has(summary, "Gate &lt;b&gt;")) << summary;
        std::string open = BodyOf(Request(*browser, "GET", "/videostreams.html", c.m_sHeaders));
        EXPECT_EQ(alices, Has(open, "Gate &lt;b&gt;")) << open;
    }
}

// A request of the user of the connection's channel keeps the channel: no new identifier and
// no record for each page a browser loads. Another user's, a failed or a missing
// identification still takes it away.
TEST_F(HttpRoutes, TheSameUsersRequestKeepsTheChannelAnyOtherDropsIt)
{
    std::string alicesCookie;
    m_hub->GetUserSessionCookies()->CreateCookie(alicesCookie, L"alice");
    const std::string alice = "Authorization: Basic YWxpY2U6c2VjcmV0\r\n"; // alice:secret
    const std::string bob = "Authorization: Basic Ym9iOm90aGVy\r\n";      // bob:other
    enum EChannel
    {
        NEW,
        KEPT,
        NONE
    };
    struct SCase
    {
        const char* m_szWho;
        std::string m_sHeaders;
        EChannel m_eChannel;
        const char* m_szMenuUser; // null: no menu, the challenge follows
    };
    const SCase cases[] = {
        {"alice", alice, NEW, "alice"},
        {"alice again", alice, KEPT, "alice"},
        {"alice by her session cookie", "Cookie: usid=" + alicesCookie + "\r\n", KEPT, "alice"},
        {"bob", bob, NEW, "bob"},
        {"bob again", bob, KEPT, "bob"},
        {"no credentials", "", NONE, nullptr},
        {"alice after nobody", alice, NEW, "alice"},
        {"alice with a wrong password", "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n", NONE, nullptr},
        {"alice after her failure", alice, NEW, "alice"},
        {"bob's cookie holder without a session", "Cookie: usid=no-such-session\r\n", NONE, nullptr},
    };
    auto browser = Browser(true);
    CMonitorChannelsMap* channels = m_hub->GetMonitorChannelsMap();
    unsigned int previous = 0;
    int made = 0;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szWho);
        int records = m_logger.Count(L"Remote monitor accepted locally");
        std::string menu = Request(*browser, "GET", "/user_menu", c.m_sHeaders);
        if (c.m_szMenuUser)
            EXPECT_TRUE(Has(menu, std::string("You are logged in as ") + c.m_szMenuUser + ".")) << menu;
        else
        {
            EXPECT_EQ("", menu);
            EXPECT_EQ(0u, Challenge(*browser).find("HTTP/1.1 401 "));
        }
        CStickyScope scope;
        CMonitorChannel* channel = (*browser)->GetMonitorChannel(scope);
        unsigned int id = channel ? channel->GetMonitorChannelID() : 0;
        switch (c.m_eChannel)
        {
        case NEW:
            ASSERT_NE(nullptr, channel);
            EXPECT_NE(previous, id);
            EXPECT_EQ(records + 1, m_logger.Count(L"Remote monitor accepted locally"));
            ++made;
            break;
        case KEPT:
            EXPECT_EQ(previous, id);
            EXPECT_EQ(records, m_logger.Count(L"Remote monitor accepted locally"));
            break;
        case NONE: EXPECT_EQ(nullptr, channel); break;
        }
        // The connection's one channel is the only one registered: a dropped one is gone.
        EXPECT_EQ(channel ? 1 : 0, channels->GetNumMonitors());
        if (previous != 0 && previous != id)
        {
            CStickyScope gone;
            EXPECT_EQ(nullptr, channels->FindMonitorChannel(previous, gone));
        }
        previous = id;
    }
    EXPECT_EQ(4, made);
}

// The logout pseudo-identity logs out the request that carries it, on a fresh connection too.
TEST_F(HttpRoutes, TheLogoutIdentityOnAFreshConnectionSendsTheLogoutPage)
{
    auto browser = Browser();
    std::string page = Request(*browser, "GET", "/user_menu", "Authorization: Basic bG9nb3V0OnF1aWx2ZW50\r\n");
    EXPECT_TRUE(Has(page, "<h1>Logout successful!</h1>")) << page;
    // The next request without credentials is nobody's: the challenge follows.
    EXPECT_EQ("", Request(*browser, "GET", "/user_menu"));
}

// The map page: the device asked for, the polling address with the user's name (no password)
// and the list link by identification; the locations query shows the fix to a user who may see it.
TEST_F(HttpRoutes, MapPageAndLocationsQuery)
{
    auto device = ConnectDevice(true);
    auto browser = Browser();
    std::string anonymous = BodyOf(Request(*browser, "GET", "/map"));
    EXPECT_TRUE(Has(anonymous, "var iSessionDeviceID = -1;")) << anonymous;
    EXPECT_TRUE(Has(anonymous, "var sPollAddress = \"/queries/getdevicelocations\";")) << anonymous;
    EXPECT_TRUE(Has(anonymous, "<a href=\"videostreams.html\">Devices List</a>")) << anonymous;
    EXPECT_TRUE(Has(anonymous, "maps.googleapis.com")) << anonymous;

    m_hub->SetMapScriptAddress("https://maps.example/api.js?key=a&b=<c>");
    std::string page =
        BodyOf(Request(*browser, "GET", "/map?device_id=7", "Authorization: Basic YWxpY2U6c2VjcmV0\r\n"));
    EXPECT_TRUE(Has(page, "var iSessionDeviceID = 7;")) << page;
    EXPECT_TRUE(Has(page, "\"/queries/getdevicelocations?username=alice\"")) << page;
    EXPECT_TRUE(Has(page, "src=\"https://maps.example/api.js?key=a&amp;b=&lt;c&gt;\"")) << page;
    EXPECT_FALSE(Has(page, "secret")) << page;

    std::string locations = BodyOf(
        Request(*browser, "GET", "/queries/getdevicelocations", "Authorization: Basic YWxpY2U6c2VjcmV0\r\n"));
    EXPECT_TRUE(Has(locations, "<vuz:DeviceLocation vuz:DeviceID=\"7\"")) << locations;
    EXPECT_TRUE(Has(locations, "vuz:Latitude=\"47.500000\"")) << locations;
    std::string summary = BodyOf(
        Request(*browser, "GET", "/queries/getdevicessummary", "Authorization: Basic YWxpY2U6c2VjcmV0\r\n"));
    EXPECT_TRUE(Has(summary, "Gate &lt;b&gt;")) << summary;
}

// The first request of a connection, GET or POST, tells the in-process monitors once.
TEST_F(HttpRoutes, FirstRequestNotifiesTheMonitorsOnce)
{
    CNodesHandler* handler = new AutoDeleteThreadObjectImpl<CNodesHandler>();
    handler->AddRef();
    m_hub->RegisterMonitorHandler(handler);
    auto byGet = Browser();
    Request(*byGet, "GET", "/crossdomain.xml");
    Request(*byGet, "GET", "/no/such/page");
    EXPECT_EQ(1, handler->Connections());
    auto byPost = Browser();
    Post(*byPost, "/nothing", "a=1");
    Request(*byPost, "HEAD", "/userlogin");
    EXPECT_EQ(2, handler->Connections());
    handler->Release();
}

// An extension that takes a large body (an upload) and then leaves the request to the others.
class CBodyTakingExtension : public IWebServerExtension
{
public:
    bool Get(IWebServerExtContext*, const char*, bool) override { return false; }
    bool Post(IWebServerExtContext*, const char*, const void*, int length) override
    {
        m_vLengths.push_back(length);
        return false;
    }
    bool AcceptLargePostContent(IWebServerExtContext*, const char*, int) override { return true; }
    void ReleasePrivateData(void*) override {}
    void ContinueWriteReliableBuffer(IWebServerExtContext*) override {}

    std::vector<int> m_vLengths;
};

// An Authorization header with alice's Digest answer for the request, under the nonce; the
// short form (RFC 2069) without a count.
std::string DigestAnswer(const std::string& method, const std::string& uri, const std::string& nonce,
                         const std::string& nc, const std::string& password = "secret")
{
    SHttpAuthorization answer;
    answer.m_sUserName = "alice";
    answer.m_sRealm = "user@vuz.test";
    answer.m_sNonce = nonce;
    answer.m_sUri = uri;
    if (!nc.empty())
    {
        answer.m_sQop = "auth";
        answer.m_sNc = nc;
        answer.m_sCNonce = "c0ffee";
    }
    std::string response;
    answer.GetPasswordDigest(method, password, response);
    std::string header = "Authorization: Digest username=\"alice\",realm=\"user@vuz.test\",nonce=\"" + nonce +
                         "\",uri=\"" + uri + "\"";
    if (!nc.empty())
        header += ",qop=auth,nc=" + nc + ",cnonce=\"c0ffee\"";
    return header + ",response=\"" + response + "\"\r\n";
}

std::string FreshNonce()
{
    std::string nonce;
    mu::MakeDigestNonce(mu::GetTimestamp(), nonce);
    return nonce;
}

// A wrong password counts once a request in the login limiter, with Basic and with Digest,
// also when an extension took the request's large body first (the credentials are read before
// the body comes): four such requests leave alice free, the fifth blocks her.
TEST_F(HttpRoutes, AWrongPasswordCountsOnceARequestAlsoBeforeALargeBody)
{
    CBodyTakingExtension extension;
    m_hub->RegisterWebServerExtension(&extension);
    CLoginFailureLimiter* limiter = m_hub->GetLoginFailureLimiter();
    const std::string body(CMessagingConnnectionContext::MAX_HTTP_BODY_WITHOUT_CONSENT + 100, 'b');
    struct SCase
    {
        const char* m_szName;
        std::function<std::string()> m_fnHeader;
    };
    const SCase cases[] = {
        {"Basic", []() { return std::string("Authorization: Basic YWxpY2U6d3Jvbmc=\r\n"); }}, // alice:wrong
        {"Digest", []() { return DigestAnswer("POST", "/upload", FreshNonce(), "00000001", "wrong"); }},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        limiter->RecordSuccess("127.0.0.1", L"alice");
        m_logger.Clear();
        extension.m_vLengths.clear();
        auto browser = Browser();
        for (int request = 1; request <= CLoginFailureLimiter::MAX_FAILURES; ++request)
        {
            SCOPED_TRACE(request);
            browser->Connection()->TakeSent();
            ASSERT_TRUE(browser->Feed("POST /upload HTTP/1.1\r\nHost: vuz.test\r\n" + c.m_fnHeader() +
                                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
            std::string answer = browser->Connection()->TakeSent();
            EXPECT_EQ(0u, answer.find("HTTP/1.1 404 Not Found\r\n")) << answer;
            EXPECT_EQ(request == CLoginFailureLimiter::MAX_FAILURES,
                      limiter->IsBlocked("127.0.0.1", L"alice", limiter->Now()));
        }
        // The extension took every body.
        EXPECT_FALSE(extension.m_vLengths.empty());
        for (int length : extension.m_vLengths)
            EXPECT_EQ(static_cast<int>(body.size()), length);
        EXPECT_EQ(1, m_logger.Count(L"Too many failed logins"));
    }
    limiter->RecordSuccess("127.0.0.1", L"alice");
}

// A right Digest answer is taken once: its nonce count must rise (RFC 7616), and the short
// form takes its nonce once. A replay is refused with a record, counts no failed login, and
// the next count goes on; a large body's answer is read once, before the body.
TEST_F(HttpRoutes, ADigestAnswerIsTakenOnceItsCountRising)
{
    CBodyTakingExtension extension;
    m_hub->RegisterWebServerExtension(&extension);
    const std::string nonce = FreshNonce();
    std::string other;
    do
        other = FreshNonce();
    while (other == nonce);
    struct SCase
    {
        const char* m_szName;
        std::string m_sNonce;
        const char* m_szCount; // empty: the short form
        bool m_bTaken;
    };
    const SCase cases[] = {
        {"first count", nonce, "00000001", true},
        {"the same count again", nonce, "00000001", false},
        {"a higher count", nonce, "00000003", true},
        {"a lower count", nonce, "00000002", false},
        {"the short form under the used nonce", nonce, "", false},
        {"the short form under a new nonce", other, "", true},
        {"the short form again", other, "", false},
        {"the next count", nonce, "00000004", true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        m_logger.Clear();
        // A connection of its own: a refused request's connection waits for its challenge.
        auto browser = Browser();
        std::string menu = Request(*browser, "GET", "/user_menu", DigestAnswer("GET", "/user_menu", c.m_sNonce, c.m_szCount));
        if (c.m_bTaken)
            EXPECT_TRUE(Has(menu, "You are logged in as alice.")) << menu;
        else
            EXPECT_EQ("", menu);
        EXPECT_EQ(c.m_bTaken ? 0 : 1, m_logger.Count(L"User rejected with a replayed HTTP digest"));
    }
    CLoginFailureLimiter* limiter = m_hub->GetLoginFailureLimiter();
    for (int replay = 0; replay < CLoginFailureLimiter::MAX_FAILURES; ++replay)
    {
        auto browser = Browser();
        Request(*browser, "GET", "/user_menu", DigestAnswer("GET", "/user_menu", nonce, "00000004"));
        EXPECT_EQ(1, m_logger.Count(L"User rejected with a replayed HTTP digest") - replay);
    }
    EXPECT_FALSE(limiter->IsBlocked("127.0.0.1", L"alice", limiter->Now()));

    // The answer of a request with a large body, read before the body, names alice for it.
    m_logger.Clear();
    const std::string body(CMessagingConnnectionContext::MAX_HTTP_BODY_WITHOUT_CONSENT + 100, 'b');
    auto browser = Browser();
    ASSERT_TRUE(browser->Feed("POST /upload HTTP/1.1\r\nHost: vuz.test\r\n" +
                              DigestAnswer("POST", "/upload", nonce, "00000005") +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_FALSE(extension.m_vLengths.empty());
    EXPECT_EQ(0, m_logger.Count(L"User rejected with a replayed HTTP digest"));
    CStickyScope scope;
    CMonitorChannel* channel = (*browser)->GetMonitorChannel(scope);
    ASSERT_NE(nullptr, channel);
    std::wstring user;
    EXPECT_TRUE(channel->GetAnyUserName(user));
    EXPECT_EQ(L"alice", user);
}

} // namespace httproutestest
