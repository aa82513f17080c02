// The administration site of the real server, with curl as the browser: the login with its
// delayed password check and its cookie, the change of the default password, the session's
// token and the origin check on changes, the login-failure limiter, the logout, and the
// settings file with its backup across a restart.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "Support/PausePage.h"
#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;

namespace
{

const std::string BASE = "http://127.0.0.1:" + std::to_string(TCP_PORT) + "/admin/";

// curl inside the namespace with a cookie jar of the instance: headers and body.
std::string Curl(SServerInstance& instance, const std::string& arguments, const std::string& jarName = "cookies.txt")
{
    std::string jar = instance.m_folder.Path(jarName);
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 -b " + jar + " -c " + jar +
                   " " + arguments + " 2>&1");
}

std::string TokenOf(const std::string& page)
{
    size_t at = page.find("name='token' value='");
    return at == std::string::npos ? std::string() : page.substr(at + 20, 32);
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

unsigned Mode(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 0777u : 0;
}

} // namespace

TEST(ServerProgramAdminSite, TheAdministratorLogsInChangesThePasswordAndLogsOut)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    // Without a session a page leads to the login form, which keeps the target escaped.
    std::string reply = Curl(instance, BASE + "users");
    EXPECT_TRUE(Has(reply, "url=login_page?redirect=users")) << reply;
    reply = Curl(instance, "'" + BASE + "login_page?redirect=%27%3E%3Cscript%3Ex'");
    EXPECT_TRUE(Has(reply, "value='&#39;&gt;&lt;script&gt;x'")) << reply;

    // The default password: the answer comes half a second later with the cookie, and leads
    // to the change-password page, as every page does until the password is changed.
    reply = Curl(instance, "-w 'TIME=%{time_total}' -d 'password=kqv&redirect=users' " + BASE + "login");
    ASSERT_TRUE(Has(reply, "Login Successful")) << reply;
    size_t time = reply.find("TIME=");
    ASSERT_NE(std::string::npos, time);
    EXPECT_GE(std::atof(reply.c_str() + time + 5), 0.5);
    EXPECT_TRUE(Has(reply, "Set-Cookie: sid=")) << reply;
    EXPECT_TRUE(Has(reply, "; Path=/admin; HttpOnly; SameSite=Strict\r\n")) << reply;
    EXPECT_TRUE(Has(reply, "url=change_password_page"));
    EXPECT_TRUE(Has(Curl(instance, BASE + "main_menu"), "url=change_password_page"));

    std::string token = TokenOf(Curl(instance, BASE + "change_password_page"));
    ASSERT_EQ(32u, token.size());
    const std::string change = "-d 'oldpass=kqv&newpass1=Adm1n%20pass&newpass2=Adm1n%20pass";
    EXPECT_TRUE(Has(Curl(instance, change + "' " + BASE + "password_change"), "HTTP/1.1 403 Forbidden"));
    EXPECT_TRUE(Has(Curl(instance, "-H 'Origin: http://evil.example' " + change + "&token=" + token + "' " + BASE +
                                       "password_change"),
                    "HTTP/1.1 403 Forbidden"));
    reply = Curl(instance, "-H 'Origin: http://127.0.0.1:12654' " + change + "&token=" + token + "' " + BASE +
                               "password_change");
    EXPECT_TRUE(Has(reply, "Password Changed")) << reply;

    // The main menu: version, up time and the storage state.
    reply = Curl(instance, BASE + "main_menu");
    EXPECT_TRUE(Has(reply, "<td>Version</td><td>6.5.0.1</td>")) << reply;
    EXPECT_TRUE(Has(reply, "<td>Up time</td><td>"));
    EXPECT_TRUE(Has(reply, "<span id='storage-state' style='color: green'>OK</span>"));
    EXPECT_TRUE(Has(Curl(instance, BASE + "users"), "<h1>Users</h1>"));
    EXPECT_TRUE(Has(Curl(instance, BASE + "server_authentication"), "<h1>Server Authentication</h1>"));

    // A logout needs the token; it ends the session at once.
    EXPECT_TRUE(Has(Curl(instance, BASE + "logout"), "HTTP/1.1 403 Forbidden"));
    reply = Curl(instance, BASE + "logout?token=" + token);
    EXPECT_TRUE(Has(reply, "Logout Successful")) << reply;
    EXPECT_TRUE(Has(Curl(instance, BASE + "main_menu"), "url=login_page?redirect=main_menu"));

    // Five wrong passwords pause the administrator's logins from the address, and the fifth
    // says so; the right password is then refused with the pause, never as a wrong one.
    for (int i = 0; i < 5; ++i)
    {
        reply = Curl(instance, "-d 'password=wrong" + std::to_string(i) + "' " + BASE + "login");
        EXPECT_TRUE(Has(reply, "Incorrect Administrator Password!")) << reply;
        EXPECT_EQ(i == 4, Has(reply, "<p>Logins of this name from this address are paused for 60 seconds.</p>"))
            << i << reply;
    }
    reply = Curl(instance, "-d 'password=Adm1n+pass' " + BASE + "login");
    EXPECT_TRUE(Has(reply, "<h1>Logins of this name from this address are paused for ")) << reply;
    EXPECT_TRUE(Has(reply, " seconds.</h1>")) << reply;
    EXPECT_FALSE(Has(reply, "Incorrect Administrator Password!")) << reply;
    EXPECT_FALSE(Has(reply, "Set-Cookie"));

    std::string logs = StopAndReadLogs(instance);
    EXPECT_TRUE(Has(logs, "The administrator password is the default")) << logs.substr(0, 4000);
    std::string recorded = instance.m_server.DataFile("ServerLog.xml");
    EXPECT_TRUE(Has(recorded, "Too many failed logins")) << recorded;
    EXPECT_TRUE(Has(recorded, "Logins of this name from this address are paused for ")) << recorded;
    EXPECT_TRUE(Has(recorded, "Administrator login failed"));
    EXPECT_FALSE(Has(recorded, "Adm1n"));
    EXPECT_FALSE(Has(logs, "Adm1n"));
    EXPECT_EQ(0600u, Mode(instance.m_folder.Path("Data/ServerParameters.xml")));
    EXPECT_EQ(0600u, Mode(instance.m_folder.Path("Data/ServerParameters.bak")));
    EXPECT_FALSE(Has(instance.m_server.DataFile("ServerParameters.xml"), "Adm1n"));

    // The new password is kept: after a restart it logs in straight to its target, and the
    // default password no longer starts a warning.
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    reply = Curl(instance, "-d 'password=%20Adm1n+pass%20&redirect=users' " + BASE + "login");
    EXPECT_TRUE(Has(reply, "url=users")) << reply;
    EXPECT_TRUE(Has(Curl(instance, BASE + "main_menu"), "Server Administration"));
    StopAndReadLogs(instance);
}

// A password change while the administrator's logins are paused does not look at the old
// password: it shows the pause page, which tells whether the administrator's name is paused
// from the address or the whole address is, and returns to the change form when the pause is
// over; the log says the same as the page. The password stays.
TEST(ServerProgramAdminSite, APausedPasswordChangeShowsWhatIsPausedAndReturnsToTheForm)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    const std::string origin = "-H 'Origin: http://127.0.0.1:" + std::to_string(TCP_PORT) + "' ";

    // Two sessions, each with its token; a change ends the session that a pause refused.
    std::string tokens[2];
    const char* jars[2] = {"first.txt", "second.txt"};
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_TRUE(Has(Curl(instance, "-d 'password=kqv' " + BASE + "login", jars[i]), "Login Successful"));
        tokens[i] = TokenOf(Curl(instance, BASE + "change_password_page", jars[i]));
        ASSERT_EQ(32u, tokens[i].size());
    }
    auto change = [&](int session, const std::string& sentence) {
        std::string reply = Curl(instance, origin + "-d 'oldpass=kqv&newpass1=n3w&newpass2=n3w&token=" +
                                               tokens[session] + "' " + BASE + "password_change",
                                 jars[session]);
        EXPECT_FALSE(Has(reply, "Error")) << reply;
        EXPECT_FALSE(Has(reply, "Password Changed")) << reply;
        pagetest::ExpectPausePage(reply, sentence, "change_password_page");
    };

    for (int i = 0; i < 5; ++i)
        Curl(instance, "-d 'password=wrong" + std::to_string(i) + "' " + BASE + "login", "guess.txt");
    change(0, "Logins of this name from this address are paused for ");
    // Fifteen failed user logins make twenty from the address: every name is paused.
    for (int i = 0; i < 15; ++i)
        Curl(instance, "'http://127.0.0.1:" + std::to_string(TCP_PORT) + "/user/login_redirect?username=u" +
                           std::to_string(i) + "&password=x'",
             "guess.txt");
    change(1, "Logins from this address are paused for ");

    // The records of one address are bounded per minute: the twenty failures use them up before
    // the address's pause.
    StopAndReadLogs(instance);
    std::string recorded = instance.m_server.DataFile("ServerLog.xml");
    EXPECT_TRUE(Has(recorded, "Logins of this name from this address are paused for ")) << recorded;
    // The pauses end with the process; the default password still logs in.
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    std::string reply = Curl(instance, "-d 'password=kqv' " + BASE + "login", "after.txt");
    EXPECT_TRUE(Has(reply, "url=change_password_page")) << reply;
    StopAndReadLogs(instance);
}

// A new password is hashed whole: one holding a byte sequence that is not UTF-8 ("%FF" before
// the text, which would leave the hash of the empty password) is refused for the administrator
// and for a user, as an empty one is; the empty password then logs in nobody.
TEST(ServerProgramAdminSite, APasswordThatIsNotWholeUTF8TextIsRefused)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    const std::string origin = "-H 'Origin: http://127.0.0.1:" + std::to_string(TCP_PORT) + "' ";

    ASSERT_TRUE(Has(Curl(instance, "-d 'password=kqv' " + BASE + "login"), "Login Successful"));
    std::string token = TokenOf(Curl(instance, BASE + "change_password_page"));
    ASSERT_EQ(32u, token.size());
    for (const char* refused : {"%FFsecret", "secret%C3", "%C0%AFsecret"})
    {
        std::string reply = Curl(instance, origin + "-d 'oldpass=kqv&newpass1=" + refused + "&newpass2=" + refused +
                                               "&token=" + token + "' " + BASE + "password_change");
        EXPECT_TRUE(Has(reply, "New password may hold only UTF-8 text")) << refused << "\n" << reply;
        EXPECT_FALSE(Has(reply, "Password Changed")) << refused;
    }
    std::string reply = Curl(instance, origin + "-d 'oldpass=kqv&newpass1=Adm1n%C3%A9&newpass2=Adm1n%C3%A9&token=" +
                                           token + "' " + BASE + "password_change");
    EXPECT_TRUE(Has(reply, "Password Changed")) << reply;

    // A user's password set by the administrator.
    token = TokenOf(Curl(instance, BASE + "edit_user"));
    ASSERT_EQ(32u, token.size());
    reply = Curl(instance, origin + "-d 'username=bob&newpass1=%FFx&newpass2=%FFx&token=" + token + "' " + BASE +
                               "set_user");
    EXPECT_TRUE(Has(reply, "New password may hold only UTF-8 text")) << reply;
    reply = Curl(instance, origin + "-d 'username=bob&newpass1=&newpass2=&token=" + token + "' " + BASE + "set_user");
    EXPECT_TRUE(Has(reply, "New password may not be empty")) << reply;

    // The empty password does not log the administrator in; the password that was set does.
    reply = Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 -d 'password=' " + BASE +
                    "login 2>&1");
    EXPECT_TRUE(Has(reply, "Incorrect Administrator Password!")) << reply;
    reply = Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 -d 'password=Adm1n%C3%A9' " +
                    BASE + "login 2>&1");
    EXPECT_TRUE(Has(reply, "Login Successful")) << reply;
    StopAndReadLogs(instance);
}

// A settings file that does not parse: the server starts from its backup and says so in the
// log and on the main menu.
TEST(ServerProgramAdminSite, ADamagedSettingsFileIsReportedOnTheMainMenu)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", "<vuz:ServerParameters xmlns:vuz=\"x\"><cut"));
    ASSERT_TRUE(instance.m_folder.WriteFile(
        "Data/ServerParameters.bak",
        "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:ServerAdminSettings>"
        "<vuz:AdminPasswordHash>5EBE2294ECD0E0F08EAB7690D2A6EE69</vuz:AdminPasswordHash>"
        "</vuz:ServerAdminSettings></vuz:ServerParameters>"));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    std::string reply = Curl(instance, "-d 'password=secret' " + BASE + "login");
    ASSERT_TRUE(Has(reply, "url=main_menu")) << reply;
    reply = Curl(instance, BASE + "main_menu");
    EXPECT_TRUE(Has(reply, "could not be read: the settings were taken from the backup")) << reply;
    std::string logs = StopAndReadLogs(instance);
    EXPECT_TRUE(Has(logs, "Settings file could not be read"));
    EXPECT_TRUE(Has(logs, "Settings taken from the backup"));
}

// A settings file that parses but has another root: the defaults, the default password among
// them, are in force, and the main menu and the log say why.
TEST(ServerProgramAdminSite, ASettingsFileOfAnotherRootIsReportedOnTheMainMenu)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile(
        "Data/ServerParameters.xml",
        "<vuz:Parameters xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:ServerAdminSettings>"
        "<vuz:AdminPasswordHash>5EBE2294ECD0E0F08EAB7690D2A6EE69</vuz:AdminPasswordHash>"
        "</vuz:ServerAdminSettings></vuz:Parameters>"));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    ASSERT_TRUE(Has(Curl(instance, "-d 'password=kqv' " + BASE + "login"), "url=change_password_page"));
    std::string token = TokenOf(Curl(instance, BASE + "change_password_page"));
    ASSERT_EQ(32u, token.size());
    std::string reply = Curl(instance, "-H 'Origin: http://127.0.0.1:12654' -d 'oldpass=kqv&newpass1=Adm1n%20pass"
                                       "&newpass2=Adm1n%20pass&token=" + token + "' " + BASE + "password_change");
    ASSERT_TRUE(Has(reply, "Password Changed")) << reply;
    reply = Curl(instance, BASE + "main_menu");
    EXPECT_TRUE(Has(reply, "is no settings document (root ") && Has(reply, "vuz:Parameters") &&
                Has(reply, "): the default settings are used"))
        << reply;
    std::string logs = StopAndReadLogs(instance);
    EXPECT_TRUE(Has(logs, "Settings file is no settings document"));
}

// "Browse Recordings" and "Browse Downloads" of the main menu open for the administrator who
// is offered them, whatever the default access of users: the session lists both trees and
// downloads their files; without the session they lead to the login.
TEST(ServerProgramAdminSite, TheMenuBrowsesRecordingsAndDownloads)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    for (const char* folder : {"Data", "Data/Recordings", "Data/Recordings/2026", "Data/Downloads"})
        ASSERT_TRUE(instance.m_folder.MakeFolder(folder)) << folder;
    ASSERT_TRUE(instance.m_folder.WriteFile(
        "Data/ServerParameters.xml",
        "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:ServerAdminSettings>"
        "<vuz:AdminPasswordHash>5EBE2294ECD0E0F08EAB7690D2A6EE69</vuz:AdminPasswordHash>"
        "</vuz:ServerAdminSettings></vuz:ServerParameters>"));
    const std::string recording(70000, 'r');
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/Recordings/2026/take.mp4", recording));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/Downloads/fetched.bin", "fetched bytes"));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    // Without the session: the login, no listing.
    std::string reply = Curl(instance, BASE + "Recordings/");
    EXPECT_TRUE(Has(reply, "url=login_page")) << reply;
    EXPECT_FALSE(Has(reply, "2026"));

    ASSERT_TRUE(Has(Curl(instance, "-d 'password=secret' " + BASE + "login"), "url=main_menu"));
    std::string menu = Curl(instance, BASE + "main_menu");
    EXPECT_TRUE(Has(menu, "href='Recordings/'>Browse Recordings</a>")) << menu;
    EXPECT_TRUE(Has(menu, "href='Downloads/'>Browse Downloads</a>")) << menu;

    EXPECT_TRUE(Has(Curl(instance, BASE + "Recordings"), "url=Recordings/"));
    reply = Curl(instance, BASE + "Recordings/");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 200") && Has(reply, "href='2026/'")) << reply;
    reply = Curl(instance, BASE + "Recordings/2026/");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 200") && Has(reply, "take.mp4")) << reply;
    std::string jar = instance.m_folder.Path("cookies.txt");
    std::string fetched = Capture("ip netns exec " + instance.m_ns.Name() + " curl -s --max-time 10 -b " + jar + " " +
                                  BASE + "Recordings/2026/take.mp4");
    EXPECT_TRUE(fetched == recording) << fetched.size();
    reply = Curl(instance, BASE + "Downloads/");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 200") && Has(reply, "fetched.bin")) << reply;
    EXPECT_TRUE(Has(Curl(instance, BASE + "Downloads/fetched.bin"), "\r\n\r\nfetched bytes"));
    EXPECT_TRUE(Has(Curl(instance, BASE + "Downloads/missing.bin"), "HTTP/1.1 404"));
    StopAndReadLogs(instance);
}
