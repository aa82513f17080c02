// Sessions and identified connections end with their user, on the real server: alice's cookies
// from both logins, her monitor application and her WebSockets lose her when the administrator
// deletes her, her other cookies when her password changes (on the administration site, in the
// user area, by a settings restore), while bob's go on; a logout ends a WebSocket identified by
// the same cookie; a change of the administrator password ends the other administrator
// sessions; and a refused login leaves no password in the titles of the status pages.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Registry/AccessPermissionTables.h"
#include "Support/PageToken.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"

#include "../Data/ExternalTools.h"

using namespace servertest;

namespace
{

const std::string HOST = "http://127.0.0.1:" + std::to_string(TCP_PORT);
const std::string USER = HOST + "/user/";
const std::string ADMIN = HOST + "/admin/";
const std::string ORIGIN = " -H 'Origin: " + HOST + "' ";
// MD5 of "secret", upper-case hexadecimal: the administrator's password.
const char SECRET_HASH[] = "5EBE2294ECD0E0F08EAB7690D2A6EE69";
const int DOCK = 5121;
const int GATE = 5122;
const int YARD = 5123;

using pagetest::TokenOf;

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The tables with alice's password, bob's "secret" and nobody else; the administrator's
// password "secret".
std::string Parameters(const wchar_t* alicePassword)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetUserEntryByName(L"alice", alicePassword, false);
    tables.SetUserEntryByName(L"bob", L"secret", false);
    std::string text = ServerParametersText(tables);
    text.insert(text.rfind("</vuz:ServerParameters>"), std::string("<vuz:ServerAdminSettings><vuz:AdminPasswordHash>") +
                                                            SECRET_HASH + "</vuz:AdminPasswordHash></vuz:ServerAdminSettings>");
    return text;
}

// The "usid" value an answer sets; empty when none.
std::string SetCookieOf(const std::string& reply)
{
    const std::string mark = "Set-Cookie: usid=";
    size_t at = reply.find(mark);
    if (at == std::string::npos)
        return std::string();
    at += mark.size();
    return reply.substr(at, reply.find_first_of(";\r", at) - at);
}

// A WebSocket client on raw TCP: the upgrade, masked text frames out, text frames in.
class CWebSocketClient
{
public:
    explicit CWebSocketClient(int fd) : m_fd(fd) {}
    ~CWebSocketClient()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CWebSocketClient(const CWebSocketClient&) = delete;
    CWebSocketClient& operator=(const CWebSocketClient&) = delete;

    // cookie: the upgrade request's "usid" (none when empty).
    bool Upgrade(const std::string& cookie)
    {
        std::string request = "GET /websocket HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(TCP_PORT) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                              "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: vuz\r\n"
                              "Origin: " +
                              HOST + "\r\n" + (cookie.empty() ? "" : "Cookie: usid=" + cookie + "\r\n") + "\r\n";
        if (!Send(request) || !WaitFor([this]() { return m_sRaw.find("\r\n\r\n") != std::string::npos; }))
            return false;
        size_t end = m_sRaw.find("\r\n\r\n") + 4;
        bool upgraded = m_sRaw.compare(0, 12, "HTTP/1.1 101") == 0;
        m_sRaw.erase(0, end);
        m_bUpgraded = upgraded;
        if (upgraded)
            TakeFrames();
        return upgraded;
    }
    // The identification message with the cookie (empty: the upgrade's cookie alone); its
    // answer, "Welcome" or "Cookie-Rejected", is waited for.
    std::string Identify(const std::string& cookie)
    {
        size_t mark = m_sText.size();
        if (!SendText("{\"MessageType\": \"vuz:CookieMonitorIdentification\", \"CookieValue\": \"" + cookie + "\"}"))
            return "not sent";
        WaitFor([&]() { return Has(m_sText.substr(mark), "Welcome") || Has(m_sText.substr(mark), "Cookie-Rejected"); });
        std::string answer = m_sText.substr(mark);
        return Has(answer, "Cookie-Rejected") ? "Cookie-Rejected" : Has(answer, "Welcome") ? "Welcome" : "no answer";
    }
    template <typename F> bool WaitFor(F condition, int milliseconds = 10000)
    {
        return ReadUntil(condition, [this](int ms) { return Read(ms); }, milliseconds);
    }
    // Every text frame's payload so far, one after the other.
    const std::string& Text() const { return m_sText; }

private:
    bool Send(const std::string& bytes)
    {
        return SendWhole(m_fd, bytes);
    }
    bool SendText(const std::string& payload)
    {
        const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
        std::string frame(1, char(0x81));
        if (payload.size() < 126)
            frame += char(0x80 | payload.size());
        else
        {
            frame += char(0x80 | 126);
            frame += char(payload.size() >> 8);
            frame += char(payload.size() & 0xFF);
        }
        frame.append(reinterpret_cast<const char*>(mask), 4);
        for (size_t i = 0; i < payload.size(); ++i)
            frame += char(payload[i] ^ mask[i % 4]);
        return Send(frame);
    }
    bool Read(int milliseconds)
    {
        if (!ReadAppending(m_fd, m_sRaw, milliseconds))
            return false;
        if (m_bUpgraded)
            TakeFrames();
        return true;
    }
    // Server frames are not masked.
    void TakeFrames()
    {
        for (;;)
        {
            if (m_sRaw.size() < 2)
                return;
            size_t length = static_cast<unsigned char>(m_sRaw[1]) & 0x7F;
            size_t at = 2;
            if (length == 126 || length == 127)
            {
                size_t bytes = length == 126 ? 2 : 8;
                if (m_sRaw.size() < at + bytes)
                    return;
                length = 0;
                for (size_t i = 0; i < bytes; ++i)
                    length = (length << 8) | static_cast<unsigned char>(m_sRaw[at + i]);
                at += bytes;
            }
            if (m_sRaw.size() < at + length)
                return;
            unsigned opcode = static_cast<unsigned char>(m_sRaw[0]) & 0x0F;
            if (opcode == 1 || opcode == 2 || opcode == 0)
                m_sText += m_sRaw.substr(at, length) + "\n";
            m_sRaw.erase(0, at + length);
        }
    }

    int m_fd;
    bool m_bUpgraded = false;
    std::string m_sRaw;
    std::string m_sText;
};

class ServerProgramUserSessions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_INSTANCE_READY(m_instance);
        REQUIRE_TOOL("curl", "curl");
        auto& folder = m_instance.m_folder;
        ASSERT_TRUE(folder.MakeFolder("Data"));
        ASSERT_TRUE(folder.WriteFile("Data/ServerParameters.xml", Parameters(L"secret")));
        for (const char* made : {"Data/Users", "Data/Users/alice", "Data/Users/bob"})
            ASSERT_TRUE(folder.MakeFolder(made)) << made;
        for (const char* file : {"notes.txt", "a.txt", "b.txt", "c.txt", "d.txt"})
            ASSERT_TRUE(folder.WriteFile(std::string("Data/Users/alice/") + file, "alice's notes"));
        ASSERT_TRUE(folder.WriteFile("Data/Users/bob/notes.txt", "bob's notes"));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    }
    void TearDown() override
    {
        m_devices.clear();
        m_peers.clear();
        m_sockets.clear();
        if (m_instance.m_server.IsRunning())
            StopAndReadLogs(m_instance);
    }

    // curl inside the namespace: headers and body.
    std::string Curl(const std::string& arguments)
    {
        return Capture("ip netns exec " + m_instance.m_ns.Name() + " curl -s -i --max-time 10 " + arguments + " 2>&1");
    }
    // With the session cookie alone.
    std::string CurlAs(const std::string& cookie, const std::string& arguments)
    {
        return Curl("-H 'Cookie: usid=" + cookie + "' " + arguments);
    }
    // With the administrator's cookie jar.
    std::string Admin(const std::string& arguments, const std::string& jar = "admin.txt")
    {
        std::string path = m_instance.m_folder.Path(jar);
        return Curl("-b " + path + " -c " + path + " " + arguments);
    }
    bool AdminLogIn(const std::string& jar = "admin.txt", const std::string& password = "secret")
    {
        if (!Has(Admin("-d 'password=" + password + "' " + ADMIN + "login", jar), "url=main_menu"))
            return false;
        m_sAdminToken = TokenOf(Admin(ADMIN + "edit_user", jar));
        return !m_sAdminToken.empty();
    }
    std::string AdminPost(const std::string& page, const std::string& form)
    {
        return Admin(ORIGIN + "-d '" + form + "&token=" + m_sAdminToken + "' " + ADMIN + page);
    }
    // The cookie of a login by the hub's form or the area's login by query.
    std::string LogIn(const std::string& user, const std::string& password, bool byForm = true)
    {
        std::string reply = byForm ? Curl("-d username=" + user + " -d password=" + password + " " + HOST + "/userlogin")
                                   : Curl("'" + USER + "login_redirect?username=" + user + "&password=" + password + "'");
        return SetCookieOf(reply);
    }
    // The request token of the cookie's pages.
    std::string TokenFor(const std::string& cookie) { return TokenOf(CurlAs(cookie, USER + "change_password_page")); }

    // What the cookie still gets of its user: her pages with her token, "/user_menu" as her,
    // her file, and a file deleted with the token taken before.
    struct SReach
    {
        bool m_bPages;
        bool m_bMenu;
        bool m_bFile;
        bool m_bDeletes;
    };
    SReach Reach(const std::string& cookie, const std::string& user, const std::string& token,
                 const std::string& victim)
    {
        SReach reach;
        std::string page = CurlAs(cookie, USER + "change_password_page");
        reach.m_bPages = Has(page, "name='oldpass'") && !TokenOf(page).empty() &&
                         Has(CurlAs(cookie, USER + "export_recordings"), "<title>Export Recordings</title>");
        reach.m_bMenu = Has(CurlAs(cookie, HOST + "/user_menu"), "You are logged in as " + user);
        reach.m_bFile = Has(CurlAs(cookie, USER + "Files/notes.txt"), user + "'s notes");
        reach.m_bDeletes = false;
        if (!victim.empty())
        {
            CurlAs(cookie, ORIGIN + "--data-urlencode name=/" + victim + " -d token=" + token + " " + USER +
                               "delete_file");
            struct stat info;
            reach.m_bDeletes =
                stat(m_instance.m_folder.Path("Data/Users/" + user + "/" + victim).c_str(), &info) != 0;
        }
        return reach;
    }
    ::testing::AssertionResult Reaches(const std::string& cookie, const std::string& user, const std::string& token,
                                       const std::string& victim, bool expected)
    {
        SReach reach = Reach(cookie, user, token, victim);
        bool deletes = victim.empty() ? expected : reach.m_bDeletes;
        if (reach.m_bPages == expected && reach.m_bMenu == expected && reach.m_bFile == expected &&
            deletes == expected)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "pages " << reach.m_bPages << ", menu " << reach.m_bMenu << ", file "
                                             << reach.m_bFile << ", delete " << deletes << "; expected " << expected;
    }

    // A monitor application of the user ("secret"), logged in and ready.
    CPeer* Monitor(const wchar_t* user)
    {
        CPeer* peer = nullptr;
        m_instance.m_ns.RunInside([&]() {
            std::unique_ptr<CPeer> made(new CPeer());
            if (made->Connected() && servertest::LogIn(*made, user))
                peer = made.get();
            m_peers.push_back(std::move(made));
        });
        return peer;
    }
    // A WebSocket identified by the cookie, on its upgrade request or in its message.
    CWebSocketClient* WebSocket(const std::string& cookie, bool onUpgrade)
    {
        CWebSocketClient* client = nullptr;
        m_instance.m_ns.RunInside([&]() {
            std::unique_ptr<CWebSocketClient> made(new CWebSocketClient(ConnectToServer()));
            if (made->Upgrade(onUpgrade ? cookie : std::string()) &&
                made->Identify(onUpgrade ? std::string() : cookie) == "Welcome")
                client = made.get();
            m_sockets.push_back(std::move(made));
        });
        return client;
    }
    bool Connect(int device, const wchar_t* name)
    {
        bool registered = false;
        m_instance.m_ns.RunInside([&]() {
            std::unique_ptr<CMediaDevice> made(new CMediaDevice(device, 1000000ULL, name));
            registered = made->Register(0);
            m_devices.push_back(std::move(made));
        });
        return registered;
    }

    SServerInstance m_instance;
    std::string m_sAdminToken;
    std::vector<std::unique_ptr<CPeer>> m_peers;
    std::vector<std::unique_ptr<CWebSocketClient>> m_sockets;
    std::vector<std::unique_ptr<CMediaDevice>> m_devices;
};

} // namespace

// Deleted by the administrator, alice keeps nothing: neither cookie (from the hub's form and
// from the area's login by query) reaches her pages, the menu as her, her file or a deletion
// with her token; her monitor application and her WebSockets are told of no further device.
// bob, logged in the same ways, goes on.
TEST_F(ServerProgramUserSessions, ADeletedUserKeepsNoSessionAndNoConnection)
{
    ASSERT_TRUE(Connect(DOCK, L"Dock camera"));
    std::vector<std::string> alice = {LogIn("alice", "secret"), LogIn("alice", "secret", false)};
    const std::string bob = LogIn("bob", "secret");
    ASSERT_FALSE(alice[0].empty() || alice[1].empty() || bob.empty());
    std::vector<std::string> tokens = {TokenFor(alice[0]), TokenFor(alice[1])};
    const std::string bobToken = TokenFor(bob);
    for (size_t i = 0; i < alice.size(); ++i)
        EXPECT_TRUE(Reaches(alice[i], "alice", tokens[i], i == 0 ? "a.txt" : "b.txt", true)) << i;
    CPeer* aliceMonitor = Monitor(L"alice");
    CPeer* bobMonitor = Monitor(L"bob");
    CWebSocketClient* aliceSockets[] = {WebSocket(alice[0], true), WebSocket(alice[1], false)};
    CWebSocketClient* bobSocket = WebSocket(bob, false);
    ASSERT_TRUE(aliceMonitor && bobMonitor && aliceSockets[0] && aliceSockets[1] && bobSocket);
    for (CWebSocketClient* socket : aliceSockets)
        EXPECT_TRUE(socket->WaitFor([socket]() { return Has(socket->Text(), "Dock camera"); })) << socket->Text();

    ASSERT_TRUE(AdminLogIn());
    EXPECT_TRUE(Has(AdminPost("delete_user", "name=alice&dispfrom=0"), "url=users")) << "deleted";

    for (size_t i = 0; i < alice.size(); ++i)
        EXPECT_TRUE(Reaches(alice[i], "alice", tokens[i], i == 0 ? "c.txt" : "d.txt", false)) << i;
    EXPECT_TRUE(Reaches(bob, "bob", bobToken, "", true));
    // A device that comes now is told to bob's connections only.
    size_t aliceMark = aliceMonitor->Mark();
    ASSERT_TRUE(Connect(GATE, L"Gate camera"));
    EXPECT_TRUE(bobMonitor->WaitForText("Gate camera"));
    EXPECT_TRUE(bobSocket->WaitFor([bobSocket]() { return Has(bobSocket->Text(), "Gate camera"); }));
    // Each of alice's connections has read all the server sent it before its answer.
    EXPECT_TRUE(ServerHasRead(*aliceMonitor));
    EXPECT_FALSE(Has(aliceMonitor->Text().substr(aliceMark), "Gate camera"));
    for (CWebSocketClient* socket : aliceSockets)
    {
        EXPECT_EQ("Cookie-Rejected", socket->Identify(""));
        EXPECT_FALSE(Has(socket->Text(), "Gate camera"));
    }
    // She cannot log in again; bob's cookie is still his.
    EXPECT_EQ("", LogIn("alice", "secret"));
    EXPECT_TRUE(Reaches(bob, "bob", bobToken, "", true));
}

// Each way alice's password changes ends every cookie she had, those of earlier changes too;
// the user area's change answers with a new cookie, which is good; the new password logs in;
// bob's cookie is untouched throughout.
TEST_F(ServerProgramUserSessions, APasswordChangeEndsEveryCookieOfTheUser)
{
    ASSERT_TRUE(AdminLogIn());
    const std::string bob = LogIn("bob", "secret");
    ASSERT_FALSE(bob.empty());
    const std::string bobToken = TokenFor(bob);
    const std::string restored = m_instance.m_folder.Path("restored.xml");
    ASSERT_TRUE(m_instance.m_folder.WriteFile("restored.xml", Parameters(L"restored")));
    struct SCase
    {
        const char* m_pszWay;
        const char* m_pszPassword; // after the change
    };
    const SCase cases[] = {{"administration site", "changed1"}, {"user area", "changed2"}, {"settings restore", "restored"}};
    std::string password = "secret";
    std::vector<std::string> earlier;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszWay);
        std::vector<std::string> alice = {LogIn("alice", password), LogIn("alice", password, false)};
        ASSERT_FALSE(alice[0].empty() || alice[1].empty());
        for (const std::string& cookie : alice)
            EXPECT_TRUE(Reaches(cookie, "alice", "", "", true));
        std::string way = c.m_pszWay;
        std::string fresh;
        if (way == "administration site")
        {
            EXPECT_TRUE(Has(AdminPost("set_user", std::string("dispfrom=0&username=alice&newpass1=") + c.m_pszPassword +
                                                      "&newpass2=" + c.m_pszPassword),
                            "url=users"));
        }
        else if (way == "user area")
        {
            std::string reply = CurlAs(alice[0], ORIGIN + "-d token=" + TokenFor(alice[0]) + " -d oldpass=" + password +
                                                     " -d newpass1=" + c.m_pszPassword + " -d newpass2=" +
                                                     c.m_pszPassword + " " + USER + "password_change");
            EXPECT_TRUE(Has(reply, "Password Changed")) << reply;
            fresh = SetCookieOf(reply);
            EXPECT_FALSE(fresh.empty()) << reply;
        }
        else
        {
            std::string page = Admin(ADMIN + "backup_settings");
            size_t at = page.find("upload_settings_file?");
            ASSERT_NE(std::string::npos, at) << page;
            std::string action = page.substr(at, page.find('\'', at) - at);
            EXPECT_TRUE(Has(Admin(ORIGIN + "-F 'file=@" + restored + "' '" + ADMIN + action + "'"),
                            "Parameters Saved"));
        }
        for (const std::string& cookie : alice)
            EXPECT_TRUE(Reaches(cookie, "alice", "", "", false));
        for (const std::string& cookie : earlier)
            EXPECT_TRUE(Reaches(cookie, "alice", "", "", false)) << "from an earlier change";
        if (!fresh.empty())
        {
            EXPECT_TRUE(Reaches(fresh, "alice", "", "", true)) << "the changing browser's new cookie";
        }
        EXPECT_EQ("", LogIn("alice", password));
        password = c.m_pszPassword;
        std::string next = LogIn("alice", password);
        EXPECT_TRUE(Reaches(next, "alice", "", "", true)) << "the new password";
        earlier.insert(earlier.end(), alice.begin(), alice.end());
        earlier.push_back(next);
        if (!fresh.empty())
            earlier.push_back(fresh);
        EXPECT_TRUE(Reaches(bob, "bob", bobToken, "", true));
        // The next way's change must end these as well.
    }
}

// A logout ends the session's cookie on every connection it identified: alice's WebSockets,
// identified by that cookie on the upgrade and by the identification message, are told of no
// further device, while one identified by another cookie of hers goes on.
TEST_F(ServerProgramUserSessions, ALogoutEndsTheWebSocketsOfItsCookie)
{
    ASSERT_TRUE(Connect(DOCK, L"Dock camera"));
    const std::string cookie = LogIn("alice", "secret");
    const std::string other = LogIn("alice", "secret", false);
    ASSERT_FALSE(cookie.empty() || other.empty());
    CWebSocketClient* ended[] = {WebSocket(cookie, true), WebSocket(cookie, false)};
    CWebSocketClient* going = WebSocket(other, false);
    ASSERT_TRUE(ended[0] && ended[1] && going);

    EXPECT_TRUE(Has(CurlAs(cookie, HOST + "/userlogout"), "Goodbye alice"));
    ASSERT_TRUE(Connect(GATE, L"Gate camera"));
    EXPECT_TRUE(going->WaitFor([going]() { return Has(going->Text(), "Gate camera"); }));
    for (CWebSocketClient* socket : ended)
    {
        EXPECT_EQ("Cookie-Rejected", socket->Identify(""));
        EXPECT_FALSE(Has(socket->Text(), "Gate camera"));
    }
    EXPECT_EQ("Welcome", going->Identify(""));
    EXPECT_TRUE(Reaches(other, "alice", "", "", true));
    // Identified again, the connection goes on.
    EXPECT_EQ("Welcome", ended[1]->Identify(other));
    ASSERT_TRUE(Connect(YARD, L"Yard camera"));
    EXPECT_TRUE(ended[1]->WaitFor([&]() { return Has(ended[1]->Text(), "Yard camera"); }));
}

// The administrator's new password, set on its page or by a settings restore, ends every other
// administrator session; the session that changed it goes on, and the new password logs in.
TEST_F(ServerProgramUserSessions, AnAdministratorPasswordChangeEndsTheOtherSessions)
{
    ASSERT_TRUE(AdminLogIn("other.txt"));
    ASSERT_TRUE(AdminLogIn("admin.txt"));
    auto loggedIn = [this](const std::string& jar) { return !Has(Admin(ADMIN + "main_menu", jar), "login_page"); };
    EXPECT_TRUE(loggedIn("other.txt") && loggedIn("admin.txt"));
    EXPECT_TRUE(Has(AdminPost("password_change", "oldpass=secret&newpass1=better&newpass2=better"), "Password Changed"));
    EXPECT_FALSE(loggedIn("other.txt"));
    EXPECT_TRUE(loggedIn("admin.txt"));
    EXPECT_TRUE(AdminLogIn("third.txt", "better"));

    // A settings restore that brings another password back does the same.
    ASSERT_TRUE(m_instance.m_folder.WriteFile("restored.xml", Parameters(L"secret")));
    std::string page = Admin(ADMIN + "backup_settings");
    size_t at = page.find("upload_settings_file?");
    ASSERT_NE(std::string::npos, at) << page;
    std::string action = page.substr(at, page.find('\'', at) - at);
    EXPECT_TRUE(Has(Admin(ORIGIN + "-F 'file=@" + m_instance.m_folder.Path("restored.xml") + "' '" + ADMIN + action + "'"),
                    "Parameters Saved"));
    EXPECT_FALSE(loggedIn("third.txt"));
    EXPECT_TRUE(loggedIn("admin.txt"));
    EXPECT_TRUE(AdminLogIn("fourth.txt", "secret"));
}

// A refused login leaves its password nowhere on the status pages, whichever way the request
// carried it, while the request's connection is listed there.
TEST_F(ServerProgramUserSessions, ARefusedLoginLeavesNoPasswordOnTheStatusPages)
{
    ASSERT_TRUE(AdminLogIn());
    struct SCase
    {
        const char* m_pszWay;
        std::string m_sRequest;
        const char* m_pszShown; // the masked target the title shows
    };
    const SCase cases[] = {
        {"stream user and password", "GET /stream/device_5121_camera_1.flv?up=alice,Hunter2up HTTP/1.1\r\n",
         "up=alice,***"},
        {"user-info", "GET http://alice:Hunter2info@127.0.0.1:" + std::to_string(TCP_PORT) + "/user_menu HTTP/1.1\r\n",
         "http://alice:***@127.0.0.1"},
        {"password parameter", "GET /user_menu?username=alice&password=Hunter2param HTTP/1.1\r\n", "password=***"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszWay);
        CPeer* peer = nullptr;
        m_instance.m_ns.RunInside([&]() {
            m_peers.emplace_back(new CPeer());
            peer = m_peers.back().get();
        });
        ASSERT_TRUE(peer && peer->Connected());
        ASSERT_TRUE(peer->Send(c.m_sRequest + "Host: 127.0.0.1\r\n\r\n"));
        // The request has been read: its connection stands in the list with its title.
        std::string page;
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < deadline && !Has(page, c.m_pszShown);)
            page = Admin(ADMIN + "connections");
        EXPECT_TRUE(Has(page, c.m_pszShown)) << page;
        for (const char* list : {"connections", "report_connections_state"})
        {
            page = Admin(ADMIN + list);
            EXPECT_FALSE(Has(page, "Hunter2")) << list << ": " << page;
        }
    }
}
