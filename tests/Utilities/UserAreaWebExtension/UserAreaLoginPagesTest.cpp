#include <gtest/gtest.h>

#include <string>

#include "Registry/AccessPermissionTables.h"
#include "ServerAdminWebExtension/Saveable.h"
#include "Support/PageToken.h"
#include "UserAreaWebExtension/UserAreaLoginPages.h"
#include "UserAreaWebExtension/UserAreaSessionContext.h"
#include "UserAreaWebExtension/UserAreaWebExtension.h"
#include "Utilities/UserAreaWebExtension/UserAreaContextDouble.h"

namespace
{

class CSaverDouble : public ISaveable
{
public:
    bool Save() override
    {
        ++m_iSaves;
        return m_bWrites;
    }

    int m_iSaves = 0;
    bool m_bWrites = true;
};

// alice ("secret", kept in clear text) is the hub's user on connection 1, whose browser has
// a session cookie; bob's password ("hunter2") is kept as a hash.
class CLoginBench
{
public:
    CLoginBench()
    {
        m_area.SetUserAreaHub(&m_hub);
        m_area.SetSaveble(&m_saver);
        CAccessPermissionTables& tables = m_hub.m_aptTables;
        tables.AllowUnlistedUsers(false);
        tables.SetUserEntryByName(L"alice", L"secret", true);
        tables.SetUserEntryByName(L"bob", L"hunter2", false);
        m_hub.m_mapUsers[1] = L"alice";
        m_context.m_sCookies = "usid=C0FFEE";
    }
    ~CLoginBench() { m_area.ReleasePrivateData(m_context.m_pPrivateData); }

    std::string Get(const std::string& url)
    {
        m_bHandled = m_area.Get(&m_context, url.c_str(), true);
        return m_context.Take();
    }
    std::string Post(const std::string& url, const std::string& body)
    {
        m_bHandled = m_area.Post(&m_context, url.c_str(), body.data(), static_cast<int>(body.size()));
        return m_context.Take();
    }
    CUserAreaSessionContext* Session() { return static_cast<CUserAreaSessionContext*>(m_context.m_pPrivateData); }
    bool Accepts(const wchar_t* user, const wchar_t* password)
    {
        return m_hub.m_aptTables.FindUserEntry(user, password) >= 0;
    }

    CUserAreaHubDouble m_hub;
    CSaverDouble m_saver;
    CUserAreaWebExtension m_area;
    CUserAreaContextDouble m_context{1};
    bool m_bHandled = false;
};

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

using pagetest::TokenOf;

} // namespace

// A login goes on only to a page of this site.
TEST(UserAreaLoginPages, LoginTargetStaysOnThisSite)
{
    const struct
    {
        const char* m_pszRequested;
        const char* m_pszTarget;
    } cases[] = {
        {"", "main_menu"},
        {"Files/", "Files/"},
        {"device_images?from=20", "device_images?from=20"},
        {"/user/Files/Exports/", "/user/Files/Exports/"},
        {"Files/a:b", "Files/a:b"},
        {"//evil.test/user", "main_menu"},
        {"https://evil.test/", "main_menu"},
        {"javascript:alert(1)", "main_menu"},
        {"/\\evil.test", "main_menu"},
        {" //evil.test", "main_menu"},
        {"\t//evil.test", "main_menu"},
        {"/user/Files/\n", "main_menu"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.m_pszTarget, MakeUserLoginTarget(c.m_pszRequested)) << c.m_pszRequested;
}

// The login form of a connection with a user: its fields, and the target kept as text.
TEST(UserAreaLoginPages, LoginFormCarriesTheTarget)
{
    CLoginBench bench;
    std::string page = bench.Get("/user/login_page?redirect=Files/%27%3E%3Cb%3E");
    EXPECT_TRUE(Has(page, "<title>User Login</title>") && Has(page, "<h1>User Login</h1>")) << page;
    EXPECT_TRUE(Has(page, "<form name='login' action='login' method='post'>"));
    EXPECT_TRUE(Has(page, "User Name:</td><td><input type='text' name='username'"));
    EXPECT_TRUE(Has(page, "Password:</td><td><input type='password' name='password'"));
    EXPECT_TRUE(Has(page, "<input type='hidden' name='redirect' value='Files/&#39;&gt;&lt;b&gt;'/>")) << page;
    EXPECT_TRUE(Has(page, "<input type='submit' value='Login'/>"));
    EXPECT_TRUE(Has(bench.Get("/user/login_page"), "name='redirect' value=''"));
}

// The form's login and the one by query parameters give the same answers. A success gives the
// browser a new session cookie of the name, which identifies its later requests; a failure
// gives none. Neither leaves a user on the connection: its next request without the cookie is
// nobody's.
TEST(UserAreaLoginPages, LoginsByFormAndByQuery)
{
    const struct
    {
        const char* m_pszFields;
        const char* m_pszAnswer;
        bool m_bAccepted;
    } cases[] = {
        {"password=hunter2", "Error: Missing username", false},
        {"username=bob", "Error: Missing password", false},
        {"username=bob&password=Hunter2", "Error: Incorrect user and/or password.", false},
        {"username=carol&password=", "Error: Incorrect user and/or password.", false},
        {"username=&password=", "Error: Incorrect user and/or password.", false},
        {"username=bob&password=hunter2", "url=main_menu'", true},
        {"username=bob&password=hunter2&redirect=Files%2FExports%2F", "url=Files/Exports/'", true},
        {"username=bob&password=hunter2&redirect=%2F%2Fevil.test%2F", "url=main_menu'", true},
    };
    const char* COOKIE_LINE = "HTTP/1.1 200 OK\r\nSet-Cookie: usid=cookie-1; Path=/; HttpOnly; SameSite=Lax\r\n";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_pszFields);
        CLoginBench form;
        form.Get("/user/main_menu");
        std::string reply = form.Post("/user/login", c.m_pszFields);
        EXPECT_TRUE(Has(reply, c.m_pszAnswer)) << reply;
        EXPECT_EQ(c.m_bAccepted ? 0u : std::string::npos, reply.find(COOKIE_LINE)) << reply;
        EXPECT_EQ(c.m_bAccepted ? 1u : 0u, form.m_hub.m_mapCookies.size());
        if (c.m_bAccepted)
        {
            EXPECT_EQ(L"bob", form.m_hub.m_mapCookies["cookie-1"]);
            EXPECT_TRUE(Has(reply, "<title>Login Successful</title><meta http-equiv='refresh' content='1;url="));
            EXPECT_TRUE(Has(reply, "<h1>Login Successful</h1><a href='main_menu'>Main Menu</a>")) << reply;
        }
        EXPECT_TRUE(form.Session()->GetUserName().empty());

        CLoginBench query;
        query.m_hub.m_mapUsers.clear();
        query.m_context.m_sCookies.clear();
        reply = query.Get(std::string("/user/login_redirect?") + c.m_pszFields);
        EXPECT_TRUE(Has(reply, c.m_pszAnswer)) << reply;
        EXPECT_EQ(c.m_bAccepted ? 0u : std::string::npos, reply.find(COOKIE_LINE)) << reply;
        EXPECT_EQ(c.m_bAccepted ? 1u : 0u, query.m_hub.m_mapCookies.size());
        if (c.m_bAccepted)
        {
            EXPECT_EQ(L"bob", query.m_hub.m_mapCookies["cookie-1"]);
            EXPECT_TRUE(Has(reply, "<title>Redirect</title>")) << reply;
        }
        EXPECT_TRUE(query.Session()->GetUserName().empty());
        EXPECT_TRUE(Has(query.Get("/user/change_password_page"), "url=/userlogin?redirect=")) << "nobody's";
    }
}

// A login whose session cannot be made says so and leaves the request nobody's.
TEST(UserAreaLoginPages, LoginWithoutASessionCookieIsRefused)
{
    CLoginBench bench;
    bench.m_hub.m_mapUsers.clear();
    bench.m_hub.m_bNoCookies = true;
    std::string reply = bench.Get("/user/login_redirect?username=bob&password=hunter2");
    EXPECT_TRUE(Has(reply, "Error: No session could be started.")) << reply;
    EXPECT_FALSE(Has(reply, "Set-Cookie")) << reply;
    EXPECT_TRUE(bench.Session()->GetUserName().empty());
}

// The hub's failure limiter decides on each of the area's logins: a blocked one is refused even
// with the right password, and counted there. Its answer is the pause page with the hub's text
// (of the name's pause or the address's), never a wrong password or an error, and it returns to
// the login's own page when the pause ends.
TEST(UserAreaLoginPages, BlockedLoginsShowThePauseAndReturnToTheirPage)
{
    const struct
    {
        const char* m_pszPath;
        const char* m_pszFields; // a query for a GET, a form for a POST ("token=" gets the token)
        bool m_bPost;
        const char* m_pszReturn;
    } paths[] = {
        {"/user/login", "username=bob&password=hunter2&redirect=Files%2FExports%2F", true,
         "login_page?redirect=Files%2FExports%2F"},
        {"/user/login_redirect", "username=bob&password=hunter2", false, "login_page?redirect=main_menu"},
        {"/user/password_change", "token=&oldpass=secret&newpass1=n&newpass2=n", true, "change_password_page"},
        {"/user/device_images", "username=alice&password=secret", false, "device_images"},
    };
    const char* texts[] = {"Logins of this name from this address are paused for 42 seconds.",
                           "Logins from this address are paused for 42 seconds."};
    for (const auto& path : paths)
        for (const char* text : texts)
        {
            SCOPED_TRACE(std::string(path.m_pszPath) + " " + text);
            CLoginBench bench;
            std::string fields = path.m_pszFields;
            if (fields.compare(0, 6, "token=") == 0)
                fields.insert(6, TokenOf(bench.Get("/user/change_password_page")));
            bench.m_hub.m_bLoginsBlocked = true;
            bench.m_hub.m_iPauseSeconds = 42;
            bench.m_hub.m_sPauseText = text;
            std::string reply = path.m_bPost ? bench.Post(path.m_pszPath, fields)
                                             : bench.Get(std::string(path.m_pszPath) + "?" + fields);
            EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK")) << reply;
            EXPECT_TRUE(Has(reply, "<title>Login Paused</title>")) << reply;
            EXPECT_TRUE(Has(reply, std::string("<h1>") + text + "</h1>")) << reply;
            EXPECT_TRUE(Has(reply, std::string("<meta http-equiv='refresh' content='42;url=") + path.m_pszReturn +
                                       "'/>"))
                << reply;
            EXPECT_FALSE(Has(reply, "Error")) << reply;
            EXPECT_FALSE(Has(reply, "Incorrect")) << reply;
            EXPECT_EQ(1, bench.m_hub.m_iFailedLogins);
            EXPECT_TRUE(bench.Accepts(L"alice", L"secret"));
            EXPECT_EQ(0, bench.m_saver.m_iSaves);
        }
}

// The change-password form ticks "Keep clear text" when the user's password is kept so.
TEST(UserAreaLoginPages, PasswordFormShowsHowThePasswordIsKept)
{
    CLoginBench bench;
    std::string page = bench.Get("/user/change_password_page");
    EXPECT_TRUE(Has(page, "<title>Change Password</title>") && Has(page, "<h1>Change Password</h1>")) << page;
    EXPECT_TRUE(Has(page, "<form name='input' action='password_change' method='post'>"));
    for (const char* field : {"name='oldpass'", "name='newpass1'", "name='newpass2'", "value='Set'"})
        EXPECT_TRUE(Has(page, field)) << field;
    EXPECT_TRUE(Has(page, "<input type='checkbox' name='save_text' checked/>")) << page;
    EXPECT_EQ(32u, TokenOf(page).size());

    bench.m_hub.m_mapUsers[1] = L"bob";
    page = bench.Get("/user/change_password_page");
    EXPECT_TRUE(Has(page, "<input type='checkbox' name='save_text'/>")) << page;
}

// A change needs the session's token from a page of this site and alice's old password; the
// new one, trimmed, is kept as the box says and saved.
TEST(UserAreaLoginPages, PasswordChanges)
{
    const struct
    {
        const char* m_pszFields; // after the token
        const char* m_pszOrigin;
        const char* m_pszAnswer;
        const wchar_t* m_pwszPassword; // alice's afterwards
    } cases[] = {
        {"NOTOKEN&oldpass=secret&newpass1=n&newpass2=n", "", "403 Forbidden", L"secret"},
        {"BADTOKEN&oldpass=secret&newpass1=n&newpass2=n", "", "403 Forbidden", L"secret"},
        {"&oldpass=secret&newpass1=n&newpass2=n", "http://evil.test", "Request from another site refused", L"secret"},
        {"&newpass1=n&newpass2=n", "", "Error: Missing old password", L"secret"},
        {"&oldpass=secret&newpass1=n", "", "Error: Missing new password", L"secret"},
        {"&oldpass=secret&newpass2=n", "", "Error: Missing new password", L"secret"},
        {"&oldpass=secret&newpass1=n1&newpass2=n2", "", "Error: New passwords do not match", L"secret"},
        {"&oldpass=secre&newpass1=n&newpass2=n", "", "Error: Incorrect user and/or old password.", L"secret"},
        {"&oldpass=+secret%09&newpass1=%20new+one+&newpass2=new%20one", "", "<h1>Password Changed</h1>",
         L"new one"},
        {"&oldpass=secret&newpass1=n&newpass2=n&save_text=on", "http://127.0.0.1:12654", "url=main_menu'", L"n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_pszFields);
        CLoginBench bench;
        std::string token = TokenOf(bench.Get("/user/change_password_page"));
        ASSERT_FALSE(token.empty());
        std::string fields = c.m_pszFields;
        if (fields.compare(0, 7, "NOTOKEN") == 0)
            fields = fields.substr(8);
        else if (fields.compare(0, 8, "BADTOKEN") == 0)
            fields = "token=" + token.substr(1) + "0" + fields.substr(8);
        else
            fields = "token=" + token + fields;
        bench.m_context.m_sOrigin = c.m_pszOrigin;
        std::string reply = bench.Post("/user/password_change", fields);
        EXPECT_TRUE(Has(reply, c.m_pszAnswer)) << reply;
        EXPECT_TRUE(bench.Accepts(L"alice", c.m_pwszPassword));
        bool changed = std::wstring(c.m_pwszPassword) != L"secret";
        EXPECT_EQ(changed ? 1 : 0, bench.m_saver.m_iSaves);
        EXPECT_TRUE(bench.Session()->GetUserName().empty()) << "nothing stays on the connection";
        if (changed)
        {
            std::wstring clear;
            EXPECT_EQ(Has(fields, "save_text=on"), bench.m_hub.m_aptTables.GetUserPassword(L"alice", clear));
        }
    }
}

// A change whose settings cannot be written holds in memory and says so.
TEST(UserAreaLoginPages, PasswordChangeThatCannotBeSavedSaysSo)
{
    CLoginBench bench;
    bench.m_saver.m_bWrites = false;
    std::string token = TokenOf(bench.Get("/user/change_password_page"));
    std::string reply = bench.Post("/user/password_change", "token=" + token + "&oldpass=secret&newpass1=n&newpass2=n");
    EXPECT_TRUE(Has(reply, "Error: Password changed but settings could not be saved")) << reply;
    EXPECT_TRUE(bench.Accepts(L"alice", L"n"));
}
