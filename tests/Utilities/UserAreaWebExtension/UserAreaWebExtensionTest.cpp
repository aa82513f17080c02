#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "Connections/URLParamsMap.h"
#include "Runtime/FileTestSupport.h"
#include "UserAreaWebExtension/SleepManagementWebInterface.h"
#include "UserAreaWebExtension/UserAreaSessionContext.h"
#include "UserAreaWebExtension/UserAreaWebExtension.h"
#include "Utilities/UserAreaWebExtension/UserAreaContextDouble.h"

namespace
{

// The area with a hub double; every connection's session goes with the bench.
class CAreaBench
{
public:
    CAreaBench() { m_area.SetUserAreaHub(&m_hub); }
    ~CAreaBench()
    {
        m_area.ReleasePrivateData(m_context.m_pPrivateData);
        m_area.ReleasePrivateData(m_second.m_pPrivateData);
    }

    std::string Get(const std::string& url, bool withBody = true) { return Get(m_context, url, withBody); }
    std::string Get(CUserAreaContextDouble& context, const std::string& url, bool withBody = true)
    {
        m_bHandled = m_area.Get(&context, url.c_str(), withBody);
        return context.Take();
    }
    std::string Post(const std::string& url, const std::string& body)
    {
        m_bHandled = m_area.Post(&m_context, url.c_str(), body.data(), static_cast<int>(body.size()));
        return m_context.Take();
    }
    CUserAreaSessionContext* Session() { return static_cast<CUserAreaSessionContext*>(m_context.m_pPrivateData); }

    CUserAreaHubDouble m_hub;
    CUserAreaWebExtension m_area;
    CUserAreaContextDouble m_context{1};
    CUserAreaContextDouble m_second{2};
    bool m_bHandled = false;
};

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string Body(const std::string& reply)
{
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string WEB_FOLDER = std::string(VUZ_TEST_SOURCE_DIR) + "/../../../Utilities/UserAreaWebExtension/web/";

// The sleep pages of the administration site, as the area forwards them.
class CSleepPagesDouble : public ISleepManagementWebInterface
{
public:
    bool SleepManagementDevices(const std::wstring& user, IWebServerExtContext*, const CURLParamsMap&, bool) override
    {
        m_sCalls += "list:";
        m_wsUser = user;
        return true;
    }
    bool EditDeviceSleep(const std::wstring& user, const std::string& token, IWebServerExtContext*,
                         const CURLParamsMap& parameters, bool) override
    {
        std::string device;
        parameters.GetParam("devid", device);
        m_sCalls += "edit " + device + ":";
        m_wsUser = user;
        m_sToken = token;
        return true;
    }
    bool CancelDeviceSleep(const std::wstring& user, const std::string& token, IWebServerExtContext*,
                           const CURLParamsMap&, bool) override
    {
        m_sCalls += "cancel:";
        m_wsUser = user;
        m_sToken = token;
        return true;
    }
    bool CancelDeviceSleep(const std::wstring& user, IWebServerExtContext*, const void* body, int length) override
    {
        m_sCalls += "remove " + std::string(static_cast<const char*>(body), size_t(length)) + ":";
        m_wsUser = user;
        return true;
    }
    bool SetDeviceSleepAction(const std::wstring& user, IWebServerExtContext*, const void* body, int length) override
    {
        m_sCalls += "set " + std::string(static_cast<const char*>(body), size_t(length)) + ":";
        m_wsUser = user;
        return true;
    }

    std::string m_sCalls;
    std::wstring m_wsUser;
    std::string m_sToken; // given to the last form page
};

} // namespace

// Only the prefix alone or followed by "/" is the area's, and only paths of its tables.
TEST(UserArea, ClaimsOnlyItsPrefixAndItsRoutes)
{
    struct
    {
        const char* url;
        bool handled;
        const char* answer; // part of the answer when handled
    } cases[] = {
        {"/user", true, "url=/user/interactive.html"},
        {"/user/", true, "url=/user/interactive.html"},
        {"/user/?from=20", true, "url=/user/interactive.html"},
        {"/users", false, ""},
        {"/userlogin", false, ""},
        {"/user?x=1", false, ""},
        {"/admin/", false, ""},
        {"/user/Files", false, ""},
        {"/user/nothing_here", false, ""},
        {"/user/interactive.CSS", false, ""},
    };
    for (const auto& c : cases)
    {
        CAreaBench bench;
        std::string reply = bench.Get(c.url);
        EXPECT_EQ(c.handled, bench.m_bHandled) << c.url;
        EXPECT_TRUE(Has(reply, c.answer)) << c.url << "\n" << reply;
        if (!c.handled)
        {
            EXPECT_TRUE(reply.empty()) << c.url;
        }
    }
}

// A page that needs a user sends a browser the hub has not identified to the hub's login form,
// with the whole URL encoded as the way back; pages open to everyone are served.
TEST(UserArea, UnknownBrowserIsSentToTheLoginForm)
{
    struct
    {
        const char* url;
        const char* target; // empty: served without login
    } cases[] = {
        {"/user/interactive.html", "/userlogin?redirect=/user/interactive.html"},
        {"/user/main_menu", "/userlogin?redirect=/user/main_menu"},
        {"/user/device_images?from=20&from=40", "/userlogin?redirect=/user/device_images%3Ffrom%3D20%26from%3D40"},
        {"/user/Files/", "/userlogin?redirect=/user/Files/"},
        {"/user/Files/Exports/a b.tar", "/userlogin?redirect=/user/Files/Exports/a%20b.tar"},
        {"/user/interactive.css", ""},
        {"/user/jquery.js", ""},
        {"/user/logout", ""},
    };
    for (const auto& c : cases)
    {
        CAreaBench bench;
        std::string reply = bench.Get(c.url);
        EXPECT_TRUE(bench.m_bHandled) << c.url;
        if (*c.target)
        {
            EXPECT_TRUE(Has(reply, std::string("url=") + c.target + "'")) << c.url << "\n" << reply;
        }
        else
        {
            EXPECT_FALSE(Has(reply, "/userlogin?redirect=/user/")) << c.url;
        }
    }
}

// Each request is answered as the user the hub identified by that request's own credentials,
// or as nobody: the session holds no user between requests, so a later request of the same
// connection without credentials (a proxy's next visitor, an expired cookie) is nobody's, and
// a user is never seen on another connection. The area's own login is no exception: it gives
// a cookie, and the connection stays nobody's.
TEST(UserArea, EachRequestIsAnsweredAsItsOwnUser)
{
    CAreaBench bench;
    bench.m_hub.m_aptTables.SetUserEntryByName(L"carol", L"pw", true);
    bench.m_hub.m_mapUsers[1] = L"alice";
    std::string page = bench.Get("/user/interactive.html");
    EXPECT_TRUE(Has(page, "HTTP/1.1 200 OK")) << page;
    EXPECT_TRUE(Has(page, "<title>VUZ Client Interactive Web Page</title>"));
    ASSERT_NE(nullptr, bench.Session());
    EXPECT_TRUE(bench.Session()->GetUserName().empty()) << "nothing stays after the request";
    EXPECT_TRUE(Has(bench.Get(bench.m_second, "/user/interactive.html"), "url=/userlogin?redirect="));

    bench.m_hub.m_mapUsers.clear();
    EXPECT_TRUE(Has(bench.Get("/user/interactive.html"), "url=/userlogin?redirect=")) << "the cookie expired";
    bench.Post("/user/", "a=1");
    EXPECT_EQ(1u, bench.m_hub.m_vChallenged.size()) << "a POST without the cookie is challenged";

    // The area's own login: the answer carries the cookie; the connection's next request
    // without it is nobody's.
    std::string login = bench.Get("/user/login_redirect?username=carol&password=pw");
    EXPECT_TRUE(Has(login, "Set-Cookie: usid=cookie-1; Path=/; HttpOnly; SameSite=Lax\r\n")) << login;
    EXPECT_TRUE(Has(bench.Get("/user/interactive.html"), "url=/userlogin?redirect=")) << "no login stays";
    EXPECT_TRUE(Has(bench.Get("/user/change_password_page"), "url=/userlogin?redirect="));
    bench.Post("/user/password_change", "a=1");
    EXPECT_EQ(2u, bench.m_hub.m_vChallenged.size());

    bench.m_hub.m_mapUsers[1] = L"bob";
    EXPECT_TRUE(Has(bench.Get("/user/interactive.html"), "HTTP/1.1 200 OK")) << "the request's user";

    // The area's logout ends the request's cookie and has the browser drop it, then hands it to
    // the hub's logout.
    bench.m_context.m_sCookies = "usid=cookie-1";
    std::string logout = bench.Get("/user/logout");
    EXPECT_TRUE(Has(logout, "url=/userlogout?redirect=/user'")) << logout;
    EXPECT_TRUE(Has(logout, "Set-Cookie: usid=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax\r\n")) << logout;
    EXPECT_EQ(std::vector<std::string>{"cookie-1"}, bench.m_hub.m_vExpiredCookies);
    EXPECT_TRUE(bench.m_hub.m_mapCookies.empty());
}

// The way back after the hub's logout stays one value of its query.
TEST(UserArea, LogoutKeepsTheWayBackInsideItsParameter)
{
    CAreaBench bench;
    std::string reply = bench.Get("/user/logout?redirect=/main_menu%3Fa%3D1%26b%3D2");
    EXPECT_TRUE(Has(reply, "url=/userlogout?redirect=/user/main_menu%3Fa%3D1%26b%3D2'")) << reply;
}

// A POST is served only to a recognised user; without one nothing is written now and the hub
// is asked for its challenge on this connection.
TEST(UserArea, PostWithoutUserGetsTheHubsChallenge)
{
    CAreaBench bench;
    std::string reply = bench.Post("/user/", "a=1");
    EXPECT_TRUE(bench.m_bHandled);
    EXPECT_TRUE(reply.empty()) << reply;
    ASSERT_EQ(1u, bench.m_hub.m_vChallenged.size());
    EXPECT_EQ(1, bench.m_hub.m_vChallenged[0]);

    bench.m_hub.m_mapUsers[1] = L"bob";
    EXPECT_TRUE(Has(bench.Post("/user", ""), "url=/user/interactive.html"));
    EXPECT_EQ(1u, bench.m_hub.m_vChallenged.size());
    bench.Post("/user/not_a_page", "");
    EXPECT_FALSE(bench.m_bHandled);
    bench.Post("/users/", "");
    EXPECT_FALSE(bench.m_bHandled);
}

// A connection without a private-data slot is not served.
TEST(UserArea, ConnectionWithoutSlotIsNotServed)
{
    CAreaBench bench;
    bench.m_context.m_bHasSlot = false;
    for (const char* url : {"/user/", "/user/jquery.js", "/user/Files/"})
    {
        EXPECT_TRUE(bench.Get(url).empty());
        EXPECT_FALSE(bench.m_bHandled) << url;
    }
    bench.Post("/user/", "");
    EXPECT_FALSE(bench.m_bHandled);
}

// The one large body the area takes is a device image file of at most 1 MiB, from a user the
// connection already names: before that, no body larger than a small form is read.
TEST(UserArea, AcceptsOnlyTheDeviceImageUpload)
{
    {
        CAreaBench nobody;
        EXPECT_FALSE(nobody.m_area.AcceptLargePostContent(&nobody.m_context, "/user/set_external_device_image_file", 5000));
    }
    struct
    {
        const char* url;
        int length;
        bool accepted;
    } cases[] = {
        {"/user/set_external_device_image_file", 1048576, true},
        {"/user/set_external_device_image_file?devid=3", 5000, true},
        {"/user/set_external_device_image_file", 1048577, false},
        {"/user/do_export_recordings", 5000, false},
        {"/userset_external_device_image_file", 5000, false},
        {"/admin/set_external_device_image_file", 5000, false},
    };
    CAreaBench bench;
    bench.m_hub.m_mapUsers[1] = L"alice";
    for (const auto& c : cases)
        EXPECT_EQ(c.accepted, bench.m_area.AcceptLargePostContent(&bench.m_context, c.url, c.length)) << c.url;
}

// A large body is read only for a request whose own credentials name a user: an earlier
// request of the connection, also one that logged in with the area's own login, counts for
// nothing.
TEST(UserArea, LargeBodyNeedsTheRequestsOwnUser)
{
    CAreaBench bench;
    bench.m_hub.m_aptTables.SetUserEntryByName(L"carol", L"pw", true);
    const char* url = "/user/set_external_device_image_file";
    bench.m_hub.m_mapUsers[1] = L"alice";
    EXPECT_TRUE(Has(bench.Get("/user/interactive.html"), "200 OK"));
    EXPECT_TRUE(bench.m_area.AcceptLargePostContent(&bench.m_context, url, 5000));
    bench.m_hub.m_mapUsers.clear();
    EXPECT_FALSE(bench.m_area.AcceptLargePostContent(&bench.m_context, url, 5000)) << "alice asked before";
    EXPECT_TRUE(Has(bench.Get("/user/login_redirect?username=carol&password=pw"), "Set-Cookie: usid="));
    EXPECT_FALSE(bench.m_area.AcceptLargePostContent(&bench.m_context, url, 5000)) << "carol logged in before";
}

// The embedded files are the installed packages' files byte for byte (the tree theme with its
// sprite sheets renamed), with their content types; only the page and its style sheet carry
// the no-cache lines.
TEST(UserArea, EmbeddedFilesAreServedAsInstalled)
{
    const std::string modules = WEB_FOLDER + "node_modules/";
    struct
    {
        const char* url;
        std::string source;
        const char* type;
        bool cacheable;
    } cases[] = {
        {"/user/interactive.css", WEB_FOLDER + "interactive.css", "text/css", false},
        {"/user/jquery.js", modules + "jquery/dist/jquery.min.js", "application/javascript", true},
        {"/user/jstree.js", modules + "jstree/dist/jstree.min.js", "application/javascript", true},
        {"/user/jquery.cookie.js", modules + "jquery.cookie/jquery.cookie.js", "application/javascript", true},
        {"/user/tree_32px.png", modules + "jstree/dist/themes/default/32px.png", "image/png", true},
        {"/user/tree_40px.png", modules + "jstree/dist/themes/default/40px.png", "image/png", true},
        {"/user/throbber.gif", modules + "jstree/dist/themes/default/throbber.gif", "image/gif", true},
    };
    for (const auto& c : cases)
    {
        std::string expected = ReadFile(c.source);
        ASSERT_FALSE(expected.empty()) << c.source << " (npm ci in the web folder)";
        CAreaBench bench;
        std::string reply = bench.Get(c.url);
        EXPECT_EQ(expected, Body(reply)) << c.url;
        EXPECT_TRUE(Has(reply, std::string("Content-Type: ") + c.type)) << c.url;
        EXPECT_TRUE(Has(reply, "Content-Length: " + std::to_string(expected.size()) + "\r\n")) << c.url;
        EXPECT_EQ(!c.cacheable, Has(reply, "Cache-Control: no-cache, no-store, max-age=0, must-revalidate")) << c.url;
        EXPECT_EQ(!c.cacheable, Has(reply, "Pragma: no-cache")) << c.url;
    }
    CAreaBench bench;
    std::string css = Body(bench.Get("/user/treestyles.css"));
    std::string theme = ReadFile(modules + "jstree/dist/themes/default/style.css");
    EXPECT_FALSE(Has(css, "url(\"32px.png\")") || Has(css, "url(\"40px.png\")"));
    EXPECT_TRUE(Has(css, "url(\"tree_32px.png\")") && Has(css, "url(\"tree_40px.png\")") &&
                Has(css, "url(\"throbber.gif\")"));
    EXPECT_EQ(theme.size() + 18 * 5, css.size());
}

// A HEAD request gets the file's header and length without the bytes.
TEST(UserArea, HeadOfAFileSendsTheHeaderOnly)
{
    CAreaBench bench;
    std::string get = bench.Get("/user/jquery.js");
    std::string head = bench.Get("/user/jquery.js", false);
    EXPECT_TRUE(bench.m_bHandled);
    EXPECT_EQ(get.substr(0, get.find("\r\n\r\n") + 4), head);
}

// A file larger than the connection's free room goes out in pieces as the connection drains;
// between pieces nothing holds the connection, so a peer that leaves midway does not keep it.
TEST(UserArea, LargeFileIsPacedAndHoldsNoConnectionBetweenPieces)
{
    CAreaBench bench;
    bench.m_context.m_iWriteRoom = 10000;
    std::string reply = bench.Get("/user/jstree.js");
    EXPECT_TRUE(bench.m_bHandled);
    EXPECT_EQ(0, bench.m_context.m_iReferences);
    size_t pieces = 1;
    for (int i = 0; i < 100; ++i)
    {
        bench.m_area.ContinueWriteReliableBuffer(&bench.m_context);
        EXPECT_EQ(0, bench.m_context.m_iReferences);
        std::string piece = bench.m_context.Take();
        if (piece.empty())
            break;
        reply += piece;
        ++pieces;
    }
    std::string expected = ReadFile(WEB_FOLDER + "node_modules/jstree/dist/jstree.min.js");
    EXPECT_EQ(expected, Body(reply));
    EXPECT_GT(pieces, 10u);

    // A new answer on the connection replaces one still being sent.
    bench.Get("/user/jquery.js");
    bench.m_context.Take();
    std::string next = bench.Get("/user/interactive.css");
    for (int i = 0; i < 100; ++i)
        bench.m_area.ContinueWriteReliableBuffer(&bench.m_context);
    EXPECT_EQ(ReadFile(WEB_FOLDER + "interactive.css"), Body(next));
    EXPECT_TRUE(bench.m_context.Take().empty());
}

// The sleep pages come from the administration site for the session's user; without it they
// do not exist. Their forms get the session's token, and a form posted back reaches the pages
// only with it.
TEST(UserArea, SleepPagesAreTheAdministrationSitesForTheUser)
{
    CAreaBench bench;
    EXPECT_TRUE(Has(bench.Get("/user/sleep_management"), "url=/userlogin?redirect=/user/sleep_management"));
    bench.m_hub.m_mapUsers[1] = L"carol";
    EXPECT_TRUE(Has(bench.Get("/user/sleep_management"), "404 Not Found"));

    CSleepPagesDouble pages;
    bench.m_area.SetSleepManagementWebInterface(&pages);
    bench.Get("/user/sleep_management");
    bench.Get("/user/edit_device_sleep?devid=7");
    const std::string token = UserTokenFor(L"carol", &bench.m_context);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(token, pages.m_sToken);
    pages.m_sToken.clear();
    bench.Get("/user/cancel_device_sleep?devid=7");
    EXPECT_EQ(token, pages.m_sToken);
    std::string wrong = token;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    for (const char* path : {"/user/set_device_sleep_action", "/user/cancel_device_sleep"})
        for (const std::string& form : {std::string("devid=7&sleep_action=1"), "devid=7&token=" + wrong})
            EXPECT_TRUE(Has(bench.Post(path, form), "403 Forbidden")) << path << " " << form;
    EXPECT_EQ(4u, bench.m_hub.m_vRefusals.size());
    bench.Post("/user/set_device_sleep_action", "devid=7&sleep_action=1&token=" + token);
    bench.Post("/user/cancel_device_sleep", "devid=7&token=" + token);
    EXPECT_EQ("list:edit 7:cancel:set devid=7&sleep_action=1&token=" + token + ":remove devid=7&token=" + token + ":",
              pages.m_sCalls);
    EXPECT_EQ(L"carol", pages.m_wsUser);
}

// The users folder is kept without its trailing separator and made; a user's folder lies
// directly under it.
TEST(UserArea, UsersFolderIsMadeAndHoldsEachUsersFolder)
{
    filetest::CScratchFolder scratch;
    ASSERT_TRUE(scratch.IsValid());
    CUserAreaWebExtension area;
    area.SetUsersFolder(scratch.WPath() + L"/Users/");
    EXPECT_EQ(scratch.WPath() + L"/Users", area.GetUsersFolder());
    struct stat info;
    EXPECT_EQ(0, stat((scratch.Path() + "/Users").c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(scratch.WPath() + L"/Users/dave", area.GetUserFolder(L"dave"));
    EXPECT_FALSE(area.SaveSettings());
}

// The monitor page carries the map sources it was given, each inside its JavaScript string
// whatever it holds; its length follows.
TEST(UserArea, MonitorPageCarriesTheMapSources)
{
    CAreaBench bench;
    bench.m_hub.m_mapUsers[1] = L"alice";
    std::string page = bench.Get("/user/interactive.html");
    EXPECT_TRUE(Has(page, "library: \"\",")) << page.substr(0, 2000);
    EXPECT_FALSE(Has(page, "@MAP_"));

    bench.m_area.SetMonitorPageMap(L"https://maps.example/ol.js", L"https://tiles.example/${z}/${x}/${y}.png?k=1&j=2",
                                   L"x\"</script><script>alert(1)</script>\\");
    page = bench.Get("/user/interactive.html");
    EXPECT_TRUE(Has(page, "library: \"https://maps.example/ol.js\","));
    EXPECT_TRUE(Has(page, "tiles: \"https://tiles.example/${z}/${x}/${y}.png?k=1\\u0026j=2\","));
    EXPECT_TRUE(Has(page, "cycleTiles: \"x\\u0022\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\\u005c\","))
        << page.substr(0, 2000);
    EXPECT_FALSE(Has(page, "alert(1)</script>"));
    EXPECT_TRUE(Has(page, "Content-Length: " + std::to_string(Body(page).size()) + "\r\n"));
    std::string head = bench.Get("/user/interactive.html", false);
    EXPECT_EQ(page.substr(0, page.find("\r\n\r\n") + 4), head);
}
