#include <gtest/gtest.h>

#include <string>

#include "Connections/URLParamsMap.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/FileTestSupport.h"
#include "Runtime/Scheduler.h"
#include "Runtime/SettableClock.h"
#include "Runtime/Sticky.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SessionCookiesMap.h"
#include "Utilities/ServerAdminWebExtension/AdminContextDouble.h"

namespace
{

// The extension on a data folder of its own, without a hub (password checks run at once).
class CSiteBench
{
public:
    CSiteBench()
    {
        m_pAdmin = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
        m_pAdmin->AddRef();
        if (m_folder.IsValid())
            m_pAdmin->InitFromDataFolder(m_folder.WPath() + L"/");
    }
    ~CSiteBench()
    {
        m_pAdmin->ReleasePrivateData(m_context.m_pPrivateData);
        m_pAdmin->ReleaseResources();
        m_pAdmin->Release();
    }

    std::string Get(const std::string& url, bool withBody = true)
    {
        m_bHandled = m_pAdmin->Get(&m_context, url.c_str(), withBody);
        return m_context.Take();
    }
    std::string Post(const std::string& url, const std::string& body)
    {
        m_bHandled = m_pAdmin->Post(&m_context, url.c_str(), body.data(), static_cast<int>(body.size()));
        return m_context.Take();
    }
    // Logs in with the password; the session's cookie goes into the context's Cookie header.
    std::string Login(const std::string& password)
    {
        std::string reply = Post("/admin/login", "password=" + password + "&redirect=users");
        size_t at = reply.find("Set-Cookie: sid=");
        if (at != std::string::npos)
            m_context.m_sCookies = "sid=" + reply.substr(at + 16, reply.find(';', at) - at - 16);
        return reply;
    }
    std::string Token()
    {
        std::string page = Get("/admin/change_password_page");
        size_t at = page.find("name='token' value='");
        return at == std::string::npos ? std::string() : page.substr(at + 20, 32);
    }

    filetest::CScratchFolder m_folder;
    CServerAdminWebExtension* m_pAdmin;
    CAdminContextDouble m_context;
    bool m_bHandled = false;
};

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

// Only the prefix alone or followed by "/" is the site's; the path is what follows it, the
// query goes into the parameters.
TEST(ServerAdminSite, TheSiteClaimsItsPrefixOnly)
{
    struct
    {
        const char* m_pszUrl;
        bool m_bClaimed;
        const char* m_pszPath;
    } cases[] = {
        {"/admin", true, ""},
        {"/admin/", true, "/"},
        {"/admin/main_menu?x=1", true, "/main_menu"},
        {"/administrator", false, ""},
        {"/adminx/main_menu", false, ""},
        {"/admin?x=1", false, ""},
        {"/user/admin", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases)
    {
        std::string path = "unchanged";
        CURLParamsMap parameters;
        EXPECT_EQ(c.m_bClaimed, CServerAdminWebExtension::ParseRequestObject(c.m_pszUrl, path, parameters))
            << c.m_pszUrl;
        if (c.m_bClaimed)
        {
            EXPECT_EQ(c.m_pszPath, path) << c.m_pszUrl;
        }
    }
    std::string path;
    CURLParamsMap parameters;
    ASSERT_TRUE(CServerAdminWebExtension::ParseRequestObject("/admin/users?from=20&x=a%20b", path, parameters));
    std::string value;
    EXPECT_TRUE(parameters.GetParam("x", value));
    EXPECT_EQ("a b", value);
}

// Routing: the root redirects to the main menu, unknown paths and other letter cases are not
// the site's, protected pages send a browser without a session to the login form, and a
// connection without a slot is not served.
TEST(ServerAdminSite, RequestsAreRoutedByTheTables)
{
    CSiteBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    for (const char* url : {"/admin", "/admin/"})
    {
        std::string reply = bench.Get(url);
        EXPECT_TRUE(bench.m_bHandled) << url;
        EXPECT_TRUE(Has(reply, "content='0; url=/admin/main_menu'")) << reply;
    }
    EXPECT_TRUE(Has(bench.Post("/admin", "x=1"), "url=/admin/main_menu"));
    for (const char* url : {"/admin/Main_Menu", "/admin/nothing", "/admin/main_menu/"})
    {
        EXPECT_EQ("", bench.Get(url)) << url;
        EXPECT_FALSE(bench.m_bHandled) << url;
    }
    std::string reply = bench.Get("/admin/users?from=20");
    EXPECT_TRUE(bench.m_bHandled);
    EXPECT_TRUE(Has(reply, "content='0; url=login_page?redirect=users'")) << reply;
    EXPECT_TRUE(Has(bench.Get("/admin/main_menu"), "url=login_page?redirect=main_menu"));
    EXPECT_TRUE(Has(bench.Get("/admin/non-VUZ-devices"), "url=login_page?redirect=non-VUZ-devices"));
    // The login form carries the target escaped.
    reply = bench.Get("/admin/login_page?redirect=%27%3E%3Cscript%3E");
    EXPECT_TRUE(Has(reply, "value='&#39;&gt;&lt;script&gt;'")) << reply;
    EXPECT_FALSE(Has(reply, "<script>"));

    bench.m_context.m_bHasSlot = false;
    EXPECT_EQ("", bench.Get("/admin/login_page"));
    EXPECT_FALSE(bench.m_bHandled);
}

// A HEAD request gets the header of the page and no body.
TEST(ServerAdminSite, AHeadRequestGetsTheHeaderOnly)
{
    CSiteBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    std::string full = bench.Get("/admin/login_page");
    std::string head = bench.Get("/admin/login_page", false);
    ASSERT_TRUE(bench.m_bHandled);
    size_t end = full.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, end);
    EXPECT_EQ(full.substr(0, end + 4), head);
}

// The default password logs in (trimmed), sets an HttpOnly, SameSite=Strict cookie on the
// site's path and leads to the change-password page, as does every page until the password
// is changed; then the target page is reached and pages not built yet answer 404.
TEST(ServerAdminSite, TheDefaultPasswordLeadsToTheChangePasswordPage)
{
    CSiteBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    std::string reply = bench.Login("%20kqv%20");
    EXPECT_TRUE(Has(reply, "Login Successful")) << reply;
    EXPECT_TRUE(Has(reply, "; Path=/admin; HttpOnly; SameSite=Strict\r\n")) << reply;
    EXPECT_FALSE(Has(reply, "Secure"));
    EXPECT_TRUE(Has(reply, "url=change_password_page"));
    EXPECT_TRUE(Has(bench.Get("/admin/main_menu"), "url=change_password_page"));
    EXPECT_TRUE(Has(bench.Get("/admin/users"), "url=change_password_page"));

    std::string token = bench.Token();
    ASSERT_EQ(32u, token.size());
    struct
    {
        const char* m_pszForm;
        const char* m_pszAnswer;
    } refusals[] = {
        {"newpass1=a&newpass2=a", "Missing old password"},
        {"oldpass=kqv&newpass1=a", "Missing new password"},
        {"oldpass=kqv&newpass1=abc&newpass2=abd", "New passwords do not match"},
        {"oldpass=kqv&newpass1=%20&newpass2=", "New password may not be empty"},
        {"oldpass=kqv&newpass1=kqv&newpass2=kqv", "may not be the default password"},
    };
    for (const auto& c : refusals)
        EXPECT_TRUE(Has(bench.Post("/admin/password_change", std::string(c.m_pszForm) + "&token=" + token),
                        c.m_pszAnswer))
            << c.m_pszForm;
    reply = bench.Post("/admin/password_change", "oldpass=kqv&newpass1=n3w%20pw&newpass2=n3w%20pw&token=" + token);
    EXPECT_TRUE(Has(reply, "Password Changed")) << reply;
    std::string saved = bench.m_folder.ReadFile("ServerParameters.xml");
    std::wstring hash = CServerAdminSettings::HashAdminPassword("n3w pw");
    EXPECT_TRUE(Has(saved, "<vuz:AdminPasswordHash>" + std::string(hash.begin(), hash.end()) + "<")) << saved;
    EXPECT_FALSE(Has(saved, "n3w"));
    EXPECT_FALSE(bench.m_pAdmin->IsAdminPasswordDefault());

    reply = bench.Get("/admin/main_menu");
    EXPECT_TRUE(Has(reply, "<h1 style='text-align: center'>VUZ Server Administration</h1>")) << reply;
    EXPECT_TRUE(Has(reply, "<td>Version</td><td>6.5.0.1</td>"));
    EXPECT_TRUE(Has(reply, "logout?token=" + token));
    reply = bench.Get("/admin/users");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK")) << reply; // built (without a hub there are no tables to list)
    reply = bench.Get("/admin/server_authentication");
    EXPECT_TRUE(Has(reply, "<h1>Server Authentication</h1>")) << reply;

    // The old password no longer logs in, the new one does and goes to its target.
    bench.m_context.m_sCookies.clear();
    EXPECT_TRUE(Has(bench.Login("kqv"), "Incorrect Administrator Password!"));
    EXPECT_TRUE(bench.m_context.m_sCookies.empty());
    reply = bench.Login("n3w+pw");
    EXPECT_TRUE(Has(reply, "url=users")) << reply;
}

// Requests that change something need the session's token and a request from the site's own
// pages; a logout ends the session at once.
TEST(ServerAdminSite, ChangesNeedTheTokenAndTheSameOrigin)
{
    CSiteBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    bench.m_context.m_bSecure = true;
    EXPECT_TRUE(Has(bench.Login("kqv"), "; HttpOnly; SameSite=Strict; Secure\r\n"));
    std::string token = bench.Token();
    ASSERT_FALSE(token.empty());
    const std::string change = "oldpass=kqv&newpass1=x1&newpass2=x1";
    EXPECT_TRUE(Has(bench.Post("/admin/password_change", change), "403 Forbidden"));
    EXPECT_TRUE(Has(bench.Post("/admin/password_change", change + "&token=" + (token[0] == '0' ? "1" : "0") + token.substr(1)),
                    "403 Forbidden"));
    bench.m_context.m_sOrigin = "http://evil.example";
    EXPECT_TRUE(Has(bench.Post("/admin/password_change", change + "&token=" + token), "403 Forbidden"));
    bench.m_context.m_sOrigin.clear();
    bench.m_context.m_sReferer = "http://evil.example/admin/main_menu";
    EXPECT_TRUE(Has(bench.Post("/admin/password_change", change + "&token=" + token), "403 Forbidden"));
    bench.m_context.m_sReferer = "http://127.0.0.1:12654/admin/change_password_page";
    bench.m_context.m_sOrigin = "http://127.0.0.1:12654";
    EXPECT_TRUE(Has(bench.Post("/admin/password_change", change + "&token=" + token), "Password Changed"));

    // A login from another site is refused too.
    bench.m_context.m_sOrigin = "http://evil.example";
    EXPECT_TRUE(Has(bench.Post("/admin/login", "password=x1"), "403 Forbidden"));
    bench.m_context.m_sOrigin.clear();
    bench.m_context.m_sReferer.clear();

    EXPECT_TRUE(Has(bench.Get("/admin/logout"), "403 Forbidden"));
    EXPECT_TRUE(Has(bench.Get("/admin/main_menu"), "Server Administration"));
    std::string reply = bench.Get("/admin/logout?token=" + token);
    EXPECT_TRUE(Has(reply, "Logout Successful")) << reply;
    EXPECT_TRUE(Has(reply, "Set-Cookie: sid=; Path=/admin; Max-Age=0"));
    EXPECT_TRUE(Has(bench.Get("/admin/main_menu"), "url=login_page?redirect=main_menu"));
    EXPECT_EQ(0, bench.m_pAdmin->GetSessionCookies()->GetNumCookies());
    // Without a session there is nothing to end: the logout needs no token.
    EXPECT_TRUE(Has(bench.Get("/admin/logout"), "Logout Successful"));
}

// A wrong old password ends the session; a missing password field is answered at once.
TEST(ServerAdminSite, AWrongOldPasswordEndsTheSession)
{
    CSiteBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    EXPECT_TRUE(Has(bench.Post("/admin/login", "redirect=users"), "Error: Missing password"));
    bench.Login("kqv");
    std::string token = bench.Token();
    EXPECT_TRUE(Has(bench.Post("/admin/password_change", "oldpass=bad&newpass1=a&newpass2=a&token=" + token),
                    "Incorrect old password"));
    EXPECT_TRUE(Has(bench.Get("/admin/change_password_page"), "url=login_page"));
    EXPECT_TRUE(bench.m_pAdmin->IsAdminPasswordDefault());
}

// Login targets are pages of the site; anything else, and actions, go to the main menu.
TEST(ServerAdminSite, LoginTargetsArePagesOfTheSite)
{
    struct
    {
        const char* m_pszRequested;
        const char* m_pszTarget;
    } cases[] = {
        {"", "main_menu"},
        {"users", "users"},
        {"users?from=20", "users?from=20"},
        {"users?x='><", "main_menu"},
        {"disconnect_remote_clients", "main_menu"},
        {"disconnect_", "main_menu"},
        {"logout", "main_menu"},
        {"//evil.example/", "main_menu"},
        {"javascript:alert(1)", "main_menu"},
        {"http://evil.example/admin/users", "main_menu"},
        {"/admin/users", "main_menu"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.m_pszTarget, MakeLoginRedirectTarget(c.m_pszRequested)) << c.m_pszRequested;
}

// Error pages escape their message.
TEST(ServerAdminSite, ErrorPagesEscapeTheirMessage)
{
    CAdminContextDouble context;
    ASSERT_TRUE(WriteHTMLTextError(&context, "<b>&'\""));
    std::string page = context.Take();
    EXPECT_TRUE(Has(page, "<h1>Error: &lt;b&gt;&amp;&#39;&quot;</h1>")) << page;
    EXPECT_TRUE(Has(page, "HTTP/1.1 200 OK"));
}

// With a hub, the password is checked on the sending scheduler half a second after the form
// arrived; nothing is answered before.
TEST(ServerAdminSite, ThePasswordIsCheckedHalfASecondLater)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CSettableClock clock;
    CMessagingProtocolManagement* hub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    hub->AddRef();
    hub->SetClock(&clock);
    hub->InitializeResources();
    CServerAdminWebExtension* admin = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
    admin->AddRef();
    admin->SetProtocolManagement(hub);
    admin->InitFromDataFolder(folder.WPath() + L"/");
    CAdminContextDouble context;
    IScheduler* scheduler = hub->GetSendingScheduler();
    ASSERT_NE(nullptr, scheduler);
    const std::string form = "password=kqv";
    EXPECT_TRUE(admin->Post(&context, "/admin/login", form.data(), static_cast<int>(form.size())));
    EXPECT_EQ("", context.Take());
    clock.Advance(499999);
    scheduler->Poll();
    EXPECT_EQ("", context.Take()) << "before half a second";
    clock.Advance(1);
    scheduler->Poll();
    std::string reply = context.Take();
    EXPECT_TRUE(Has(reply, "Set-Cookie: sid=")) << reply;
    admin->ReleasePrivateData(context.m_pPrivateData);
    admin->ReleaseResources();
    admin->Release();
    hub->ReleaseAllResources();
    hub->Release();
}
