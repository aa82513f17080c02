// The user area's own pages on the real server, with curl as the browser: alice logs in by the
// hub's form, browses and downloads her files (whole, by a range, and on a connection that ends
// after the answer), deletes one by the confirmed form with her session's token, changes her
// password and logs in with the new one; the login by query parameters keeps the password out
// of the logs; a large upload on a fresh connection is hers by the session cookie alone; and
// one browser run of login, files and deletion.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Registry/AccessPermissionTables.h"
#include "Support/PageToken.h"
#include "Support/PausePage.h"
#include "VUZ_ServerProgram/BrowserScenario.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerProcess.h"

#include "../Data/ExternalTools.h"

using namespace servertest;

namespace
{

const std::string HOST = "http://127.0.0.1:" + std::to_string(TCP_PORT);
const std::string BASE = HOST + "/user/";

// alice ("secret") and bob ("other"), both kept as hashes.
std::string Parameters()
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetUserEntryByName(L"alice", L"secret", false);
    tables.SetUserEntryByName(L"bob", L"other", false);
    // alice sees device 7400 (its marker image is hers to set), no other.
    tables.SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
    tables.AddUserDeviceAccessPermissionEntry(L"alice", 7400, EDAL_LEVEL_LOCATION_AWARE);
    return ServerParametersText(tables);
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

using pagetest::TokenOf;

// The fields of a text log record after its text: ' name="value"' each, a backslash in a value
// taking the next character as it is. Empty when the rest is not such fields.
std::vector<std::pair<std::string, std::string>> ReadLogFields(const std::string& rest)
{
    std::vector<std::pair<std::string, std::string>> fields;
    size_t at = 0;
    while (at < rest.size())
    {
        size_t open = rest.find("=\"", at);
        if (rest[at] != ' ' || open == std::string::npos)
            return {};
        std::string value;
        size_t i = open + 2;
        for (; i < rest.size() && rest[i] != '"'; ++i)
        {
            if (rest[i] == '\\' && i + 1 < rest.size())
                ++i;
            value += rest[i];
        }
        if (i >= rest.size())
            return {};
        fields.emplace_back(rest.substr(at + 1, open - at - 1), value);
        at = i + 1;
    }
    return fields;
}

std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 13 + i / 509) & 0xFF);
    return bytes;
}

std::string BigEndian(uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[size_t(i)] = char((value >> (24 - 8 * i)) & 0xFF);
    return bytes;
}

std::string Chunk(const std::string& type, const std::string& data)
{
    std::string typed = type + data;
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()));
    return BigEndian(uint32_t(data.size())) + typed + BigEndian(uint32_t(crc));
}

// An RGB PNG of noise, which does not compress: well over the 4,096 bytes of a small body.
std::string NoisePNG(uint32_t side)
{
    std::string raw;
    uint32_t state = 12345;
    for (uint32_t y = 0; y < side; ++y)
    {
        raw += '\0';
        for (uint32_t x = 0; x < side * 3; ++x)
        {
            state = state * 1103515245u + 12345u;
            raw += char(state >> 24);
        }
    }
    uLongf size = compressBound(uLong(raw.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(raw.data()),
             uLong(raw.size()));
    packed.resize(size);
    std::string header = BigEndian(side) + BigEndian(side) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", header) + Chunk("IDAT", packed) + Chunk("IEND", "");
}

class ServerProgramUserPages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_INSTANCE_READY(m_instance);
        REQUIRE_TOOL("curl", "curl");
        CScratch& folder = m_instance.m_folder;
        ASSERT_TRUE(folder.MakeFolder("Data"));
        ASSERT_TRUE(folder.WriteFile("Data/ServerParameters.xml", Parameters()));
        for (const char* made : {"Data/Users", "Data/Users/alice", "Data/Users/alice/Exports", "Data/Users/bob",
                                 "secret"})
            ASSERT_TRUE(folder.MakeFolder(made)) << made;
        m_sLarge = Pattern(200000);
        ASSERT_TRUE(folder.WriteFile("Data/Users/alice/Exports/trip.tar", m_sLarge));
        ASSERT_TRUE(folder.WriteFile("Data/Users/alice/notes.txt", "alice's notes"));
        ASSERT_TRUE(folder.WriteFile("Data/Users/bob/bob.txt", "bob's"));
        ASSERT_TRUE(folder.WriteFile("secret/key.txt", "not alice's"));
        ASSERT_EQ(0, symlink(folder.Path("secret/key.txt").c_str(), folder.Path("Data/Users/alice/key.txt").c_str()));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    }

    typedef filetest::CScratchFolder CScratch;

    // curl inside the namespace with a cookie jar: headers and body.
    std::string Curl(const std::string& arguments, const std::string& jar = "alice.txt")
    {
        std::string path = m_instance.m_folder.Path(jar);
        return Capture("ip netns exec " + m_instance.m_ns.Name() + " curl -s -i --max-time 10 -b " + path + " -c " +
                       path + " " + arguments + " 2>&1");
    }
    // The body saved as a file of the instance's folder; the status code.
    std::string Download(const std::string& arguments, const std::string& file, const std::string& jar = "alice.txt")
    {
        std::string path = m_instance.m_folder.Path(jar);
        return Capture("ip netns exec " + m_instance.m_ns.Name() + " curl -s --max-time 10 -b " + path + " -o " +
                       m_instance.m_folder.Path(file) + " -w '%{http_code}' " + arguments + " 2>&1");
    }
    bool LogIn(const std::string& user, const std::string& password, const std::string& jar = "alice.txt")
    {
        return Has(Curl("-d username=" + user + " -d password=" + password + " " + HOST + "/userlogin", jar),
                   "Set-Cookie: usid=");
    }
    // The file holds the large file's bytes (a short message when not).
    ::testing::AssertionResult SameAsLarge(const std::string& file)
    {
        std::string bytes = m_instance.m_folder.ReadFile(file);
        if (bytes == m_sLarge)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << file << " holds " << bytes.size() << " bytes, not the "
                                             << m_sLarge.size() << " bytes of the file";
    }
    bool Exists(const std::string& name)
    {
        struct stat info;
        return lstat(m_instance.m_folder.Path(name).c_str(), &info) == 0;
    }

    SServerInstance m_instance;
    std::string m_sLarge;
};

} // namespace

// Listing, downloads whole and in part, no way out of her folder, and the deletion that needs
// the token of her session.
TEST_F(ServerProgramUserPages, UserBrowsesDownloadsAndDeletesHerFiles)
{
    ASSERT_TRUE(LogIn("alice", "secret"));
    std::string root = Curl(BASE + "Files/");
    EXPECT_TRUE(Has(root, "<title>User directory of /</title>")) << root;
    EXPECT_TRUE(Has(root, "<a href='Exports/'>Exports/</a>") && Has(root, "<a href='notes.txt'>notes.txt</a>"));
    EXPECT_FALSE(Has(root, "key.txt")) << root;
    EXPECT_FALSE(Has(root, "../"));
    std::string exports = Curl(BASE + "Files/Exports/");
    EXPECT_TRUE(Has(exports, "<a href='../'>../</a>")) << exports;
    EXPECT_TRUE(Has(exports, "<img src='/user/images/tar.gif'")) << exports;
    EXPECT_TRUE(Has(exports, "195.3 KB")) << exports;

    // Whole, in part, and on a connection that ends after its answer (the body is many blocks).
    EXPECT_EQ("200", Download(BASE + "Files/Exports/trip.tar", "whole.tar"));
    EXPECT_TRUE(SameAsLarge("whole.tar"));
    EXPECT_EQ("206", Download("-r 100000-100099 " + BASE + "Files/Exports/trip.tar", "part.tar"));
    EXPECT_EQ(m_sLarge.substr(100000, 100), m_instance.m_folder.ReadFile("part.tar"));
    EXPECT_EQ("206", Download("-r 199990- " + BASE + "Files/Exports/trip.tar", "end.tar"));
    EXPECT_EQ(m_sLarge.substr(199990), m_instance.m_folder.ReadFile("end.tar"));
    EXPECT_EQ("416", Download("-r 200000- " + BASE + "Files/Exports/trip.tar", "none.tar"));
    EXPECT_EQ("200", Download("--http1.0 " + BASE + "Files/Exports/trip.tar", "closed.tar"));
    EXPECT_TRUE(SameAsLarge("closed.tar"));
    std::string head = Curl("-I " + BASE + "Files/notes.txt");
    EXPECT_TRUE(Has(head, "HTTP/1.1 200 OK") && Has(head, "Content-Length: 13\r\n")) << head;

    // Nothing outside her folder: not bob's, not through a link, not by "..".
    for (const char* path : {"Files/../bob/bob.txt", "Files/%2e%2e/bob/bob.txt", "Files/key.txt", "Files//notes.txt"})
        EXPECT_EQ("404", Download("--path-as-is " + BASE + path, "refused.txt")) << path;
    EXPECT_FALSE(Has(m_instance.m_folder.ReadFile("refused.txt"), "not alice's"));

    // A GET only asks; the POST needs the token of her session.
    std::string asked = Curl("'" + BASE + "delete_file?name=/notes.txt'");
    EXPECT_TRUE(Has(asked, "<form method='post' action='/user/delete_file'")) << asked;
    EXPECT_TRUE(Exists("Data/Users/alice/notes.txt"));
    const std::string token = TokenOf(exports);
    ASSERT_EQ(32u, token.size()) << exports;
    std::string reply = Curl("--data-urlencode name=/Exports/trip.tar " + BASE + "delete_file");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 403 Forbidden")) << reply;
    reply = Curl("-H 'Origin: http://evil.test' --data-urlencode name=/Exports/trip.tar -d token=" + token + " " +
                 BASE + "delete_file");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 403 Forbidden")) << reply;
    ASSERT_TRUE(LogIn("bob", "other", "bob.txt"));
    reply = Curl("--data-urlencode name=/Exports/trip.tar -d token=" + token + " " + BASE + "delete_file", "bob.txt");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 403 Forbidden")) << reply;
    reply = Curl("--data-urlencode name=/key.txt -d token=" + token + " " + BASE + "delete_file");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 404 Not Found")) << reply;
    EXPECT_TRUE(Exists("Data/Users/alice/Exports/trip.tar") && Exists("Data/Users/alice/key.txt") &&
                Exists("secret/key.txt"));
    reply = Curl("--data-urlencode name=/Exports/trip.tar -d token=" + token + " " + BASE + "delete_file");
    EXPECT_TRUE(Has(reply, "url=/user/Files/Exports/'")) << reply;
    EXPECT_FALSE(Exists("Data/Users/alice/Exports/trip.tar"));

    std::string logs = StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(logs, "User area request without a valid token")) << logs;
    EXPECT_TRUE(Has(logs, "User area request from another site refused")) << logs;
}

// The password change needs the old password and the token; the new one then logs in and the
// old one no longer does; the login by query parameters works without the password reaching
// the logs; logout goes through the hub's.
TEST_F(ServerProgramUserPages, UserChangesHerPasswordAndLogsInWithTheNewOne)
{
    ASSERT_TRUE(LogIn("alice", "secret"));
    std::string page = Curl(BASE + "change_password_page");
    const std::string token = TokenOf(page);
    ASSERT_EQ(32u, token.size()) << page;
    std::string reply = Curl("-d oldpass=secret -d newpass1=Fresh1 -d newpass2=Fresh1 " + BASE + "password_change");
    EXPECT_TRUE(Has(reply, "403 Forbidden")) << reply;
    reply = Curl("-d token=" + token + " -d oldpass=wrong -d newpass1=Fresh1 -d newpass2=Fresh1 " + BASE +
                 "password_change");
    EXPECT_TRUE(Has(reply, "Incorrect user and/or old password.")) << reply;
    reply = Curl("-d token=" + token + " -d oldpass=secret -d newpass1=Fresh1 -d 'newpass2=Fresh1%20' " + BASE +
                 "password_change");
    EXPECT_TRUE(Has(reply, "<h1>Password Changed</h1>")) << reply;
    EXPECT_FALSE(Has(m_instance.m_server.DataFile("ServerParameters.xml"), "Fresh1"));

    EXPECT_FALSE(LogIn("alice", "secret", "old.txt"));
    EXPECT_TRUE(LogIn("alice", "Fresh1", "new.txt"));
    EXPECT_TRUE(Has(Curl(BASE + "Files/", "new.txt"), "User directory of /"));

    // The query login of other programs: on its own connection, into this site only.
    const std::string query = BASE + "login_redirect?username=alice&password=Fresh1&redirect=";
    reply = Curl("'" + query + "Files%2F'", "query.txt");
    EXPECT_TRUE(Has(reply, "url=Files/'")) << reply;
    reply = Curl("'" + query + "%2F%2Fevil.test%2F'", "query.txt");
    EXPECT_TRUE(Has(reply, "url=main_menu'")) << reply;
    reply = Curl("'" + BASE + "login_redirect?username=alice&password=NotThisOne'", "query.txt");
    EXPECT_TRUE(Has(reply, "Error: Incorrect user and/or password.")) << reply;

    reply = Curl(BASE + "logout", "new.txt");
    EXPECT_TRUE(Has(reply, "url=/userlogout?redirect=/user'")) << reply;

    std::string logs = StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(logs, "User area login failed")) << logs;
    EXPECT_FALSE(Has(logs, "NotThisOne"));
    EXPECT_FALSE(Has(logs, "Fresh1"));
}

// An empty new password, or one that is not whole UTF-8 text (which would be kept as the hash
// of its start), is refused as on the administration site: the user name alone then logs in
// by no road, and the old password still does.
TEST_F(ServerProgramUserPages, AnEmptyOrUndecodableNewPasswordIsRefused)
{
    ASSERT_TRUE(LogIn("alice", "secret"));
    const std::string token = TokenOf(Curl(BASE + "change_password_page"));
    ASSERT_EQ(32u, token.size());
    const struct
    {
        const char* m_szNew;
        const char* m_szError;
    } cases[] = {
        {"", "New password may not be empty"},
        {"%20", "New password may not be empty"},
        {"%FFsecret", "New password may hold only UTF-8 text"},
        {"sec%E2%82ret", "New password may hold only UTF-8 text"},
    };
    for (const auto& c : cases)
    {
        std::string reply = Curl("-d token=" + token + " -d oldpass=secret -d 'newpass1=" + c.m_szNew +
                                 "' -d 'newpass2=" + c.m_szNew + "' " + BASE + "password_change");
        EXPECT_TRUE(Has(reply, c.m_szError)) << c.m_szNew << "\n" << reply;
        EXPECT_FALSE(Has(reply, "Password Changed")) << c.m_szNew;
    }
    // Neither the empty password nor a stray byte logs alice in; her password still does.
    for (const char* password : {"", "%FF"})
        EXPECT_FALSE(LogIn("alice", password, "empty.txt")) << password;
    EXPECT_TRUE(LogIn("alice", "secret", "again.txt"));
    StopAndReadLogs(m_instance);
}

// The name and password of the device images page (which switch the session's user) count
// against the login-failure limiter as every login does: five wrong ones there pause alice's
// logins from the address, on that page and on the form, and the pages say so.
TEST_F(ServerProgramUserPages, TheDeviceImagesLoginGoesThroughTheFailureLimiter)
{
    ASSERT_TRUE(LogIn("bob", "other", "guess.txt"));
    for (int i = 0; i < 5; ++i)
    {
        std::string reply = Curl("'" + BASE + "device_images?username=alice&password=wrong" + std::to_string(i) + "'",
                                 "guess.txt");
        EXPECT_TRUE(Has(reply, "Incorrect user and/or password.")) << reply;
        EXPECT_EQ(i == 4, Has(reply, "Logins of this name from this address are paused for 60 seconds.")) << i
                                                                                                          << reply;
    }
    std::string reply = Curl("'" + BASE + "device_images?username=alice&password=secret'", "guess.txt");
    EXPECT_TRUE(Has(reply, "Logins of this name from this address are paused for ")) << reply;
    EXPECT_FALSE(Has(reply, "Incorrect user and/or password.")) << reply;
    EXPECT_FALSE(LogIn("alice", "secret"));
    std::string logs = StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(logs, "Too many failed logins")) << logs;
    EXPECT_TRUE(Has(logs, "Logins of this name from this address are paused for ")) << logs;
}

// Each of the area's own logins answers a paused one with the pause page: the sentence tells
// whether alice's name is paused from the address or the whole address is, and the page goes
// back to the login's own page when the pause is over.
TEST_F(ServerProgramUserPages, APausedLoginShowsWhatIsPausedAndReturnsToItsPage)
{
    ASSERT_TRUE(LogIn("alice", "secret"));
    ASSERT_TRUE(LogIn("bob", "other", "bob.txt"));
    const std::string token = TokenOf(Curl(BASE + "change_password_page"));
    ASSERT_EQ(32u, token.size());
    const struct
    {
        std::string m_sArguments;
        const char* m_szJar;
        const char* m_szReturn;
    } paths[] = {
        {"-d username=alice -d password=secret -d redirect=Files/ " + BASE + "login", "bob.txt",
         "login_page?redirect=Files%2F"},
        {"'" + BASE + "login_redirect?username=alice&password=secret'", "guess.txt", "login_page?redirect=main_menu"},
        {"-d token=" + token + " -d oldpass=secret -d newpass1=n -d newpass2=n " + BASE + "password_change",
         "alice.txt", "change_password_page"},
        {"'" + BASE + "device_images?username=alice&password=secret'", "bob.txt", "device_images"},
    };
    auto checkPaths = [&](const std::string& sentence) {
        for (const auto& path : paths)
        {
            SCOPED_TRACE(path.m_sArguments);
            std::string reply = Curl(path.m_sArguments, path.m_szJar);
            EXPECT_FALSE(Has(reply, "Incorrect")) << reply;
            pagetest::ExpectPausePage(reply, sentence, path.m_szReturn);
        }
    };

    // Five wrong passwords of alice pause her name from the address.
    for (int i = 0; i < 5; ++i)
        Curl("'" + BASE + "login_redirect?username=alice&password=wrong" + std::to_string(i) + "'", "guess.txt");
    checkPaths("Logins of this name from this address are paused for ");
    // Other names fail until the address has failed twenty times: then every name is paused.
    for (int i = 0; i < 15; ++i)
    {
        std::string reply = Curl("'" + BASE + "login_redirect?username=u" + std::to_string(i) + "&password=x'",
                                 "guess.txt");
        EXPECT_EQ(i == 14, Has(reply, "Incorrect user and/or password. Logins from this address are paused for "
                                      "60 seconds.")) << i << reply;
    }
    checkPaths("Logins from this address are paused for ");
    EXPECT_TRUE(Has(Curl("'" + BASE + "login_redirect?username=bob&password=other'", "guess.txt"),
                    "Logins from this address are paused for "));
    std::string logs = StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(logs, "Logins of this name from this address are paused for ")) << logs;
}

// The hub's login form counts one failure a try: three mistypes and then the right password
// log alice in. Past the limit the form refuses even the right password, with the pause and
// its seconds instead of a wrong-password page, and the log says the same.
TEST_F(ServerProgramUserPages, ThreeMistypesThenTheRightPasswordLogInAndAPauseIsShown)
{
    const std::string form = HOST + "/userlogin";
    for (int i = 0; i < 3; ++i)
    {
        std::string reply = Curl("-d username=alice -d password=mistyped" + std::to_string(i) + " " + form);
        EXPECT_TRUE(Has(reply, "<h1>User Login Failure!</h1>")) << reply;
        EXPECT_FALSE(Has(reply, "paused")) << reply;
    }
    EXPECT_TRUE(LogIn("alice", "secret"));

    for (int i = 0; i < 5; ++i)
    {
        std::string reply = Curl("-d username=alice -d password=wrong" + std::to_string(i) + " " + form);
        EXPECT_TRUE(Has(reply, "<h1>User Login Failure!</h1>")) << reply;
        EXPECT_EQ(i == 4, Has(reply, "<p>Logins of this name from this address are paused for 60 seconds.</p>"))
            << i << reply;
    }
    std::string reply = Curl("-d username=alice -d password=secret -d redirect=/user/ " + form);
    EXPECT_TRUE(Has(reply, "<h1>Logins of this name from this address are paused for ")) << reply;
    EXPECT_FALSE(Has(reply, "User Login Failure!")) << reply;
    EXPECT_FALSE(Has(reply, "Set-Cookie")) << reply;
    // The page returns to the form once the pause is over.
    size_t seconds = reply.find("paused for ");
    ASSERT_NE(std::string::npos, seconds);
    int left = std::atoi(reply.c_str() + seconds + 11);
    EXPECT_GE(left, 55);
    EXPECT_LE(left, 60);
    EXPECT_TRUE(Has(reply, "content='" + std::to_string(left) + ";url=/user/'")) << reply;
    // Other users from the address still log in.
    EXPECT_TRUE(LogIn("bob", "other", "bob.txt"));

    std::string logs = StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(logs, "Logins of this name from this address are paused for ")) << logs;
}

// A name that a user sends with quotes in it stays one value of its record: the text log reads
// back with the record's own fields only.
TEST_F(ServerProgramUserPages, AQuotedUserNameCannotForgeFieldsOfItsRecord)
{
    const std::string forged = "a\" Remote Address=\"1.2.3.4";
    std::string reply = Curl("--data-urlencode 'username=" + forged + "' -d password=x " + HOST + "/userlogin");
    EXPECT_TRUE(Has(reply, "User Login Failure!")) << reply;
    std::string logs = StopAndReadLogs(m_instance);
    size_t at = logs.find("User Rejection (internal permissions)");
    ASSERT_NE(std::string::npos, at) << logs;
    std::string line = logs.substr(at, logs.find("\r\n", at) - at);
    std::vector<std::pair<std::string, std::string>> fields =
        ReadLogFields(line.substr(std::strlen("User Rejection (internal permissions)")));
    ASSERT_FALSE(fields.empty()) << line;
    int addresses = 0;
    for (const auto& field : fields)
    {
        if (field.first == "User Name")
        {
            EXPECT_EQ(forged, field.second) << line;
        }
        if (field.first == "Remote Address")
        {
            ++addresses;
            EXPECT_NE("1.2.3.4", field.second) << line;
        }
    }
    EXPECT_EQ(1, addresses) << line;
}

// The pages of the administration site and of the user's area carry the rule that no other
// site frames them, on every kind of answer; the progress page that the upload page frames
// does not.
TEST_F(ServerProgramUserPages, AdministrationAndUserPagesMayNotBeFramed)
{
    ASSERT_TRUE(LogIn("alice", "secret"));
    const struct
    {
        const char* m_szRequest;
        bool m_bDenied;
    } cases[] = {
        {"/admin/login_page", true},
        {"/admin/main_menu", true},             // the redirect to the login
        {"-d password=wrong /admin/login", true}, // the delayed answer
        {"-I /admin/login_page", true},         // HEAD
        {"/user/interactive.html", true},
        {"/user/interactive.css", true},
        {"/user/Files/", true},
        {"/user/nothing_here", false},          // the hub's 404
        {"/userlogin", true},
        {"-d username=alice -d password=secret /userlogin", true},
        {"/user_menu", true},
        {"/queries/transfer_progress?context_id=1", false},
    };
    for (const auto& c : cases)
    {
        std::string request = c.m_szRequest;
        size_t path = request.rfind(' ');
        path = path == std::string::npos ? 0 : path + 1;
        request.insert(path, "'" + HOST);
        request += "'";
        std::string reply = Curl(request);
        std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
        SCOPED_TRACE(request + "\n" + head);
        ASSERT_TRUE(Has(head, "HTTP/1.1 ")) << reply;
        EXPECT_EQ(c.m_bDenied, Has(head, "\r\nX-Frame-Options: DENY\r\n"));
        EXPECT_EQ(c.m_bDenied, Has(head, "\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"));
    }
    StopAndReadLogs(m_instance);
}

// Marker images are kept only for the devices the user may see: an upload or a drawn image for
// another device number is refused with a status and stores nothing. A body larger than a
// small form is read only for a user known on the connection: without one it is refused
// before it is read.
TEST_F(ServerProgramUserPages, ImagesOnlyForSeenDevicesAndNoLargeBodyBeforeTheUser)
{
    const std::string png = NoisePNG(48);
    ASSERT_TRUE(m_instance.m_folder.WriteFile("large.png", png));
    const std::string upload = "-F dispfrom=0 -F file=@" + m_instance.m_folder.Path("large.png") + " ";
    std::string reply = Curl("-F devid=7400 -F token=x " + upload + BASE + "set_external_device_image_file", "none.txt");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 413")) << reply;

    ASSERT_TRUE(LogIn("alice", "secret"));
    const std::string token = TokenOf(Curl(BASE + "new_image?devid=7400&dispfrom=0"));
    ASSERT_EQ(32u, token.size());
    for (const char* device : {"7401", "0", "-5"})
    {
        reply = Curl(std::string("-F devid=") + device + " -F token=" + token + " " + upload + BASE +
                     "set_external_device_image_file");
        EXPECT_TRUE(Has(reply, "HTTP/1.1 403 Forbidden") && Has(reply, "No access to this device.")) << reply;
        reply = Curl("'" + BASE + "set_device_image?devid=" + device + "&name=circle&token=" + token + "'");
        EXPECT_TRUE(Has(reply, "HTTP/1.1 403 Forbidden") && Has(reply, "No access to this device.")) << reply;
    }
    EXPECT_FALSE(Exists("Data/Users/alice/DeviceImages/7401.png"));
    reply = Curl("-F devid=7400 -F token=" + token + " " + upload + BASE + "set_external_device_image_file");
    EXPECT_TRUE(Has(reply, "url=device_images?from=0'")) << reply;
    EXPECT_TRUE(Exists("Data/Users/alice/DeviceImages/7400.png"));
    std::string logs = StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(logs, "Device image for a device the user may not see refused")) << logs;
}

// A body over the small-body limit comes on a connection of its own; the session cookie alone
// makes it alice's, and her session's token lets it store the image.
TEST_F(ServerProgramUserPages, LargeUploadOnAFreshConnectionBelongsToTheCookiesSession)
{
    ASSERT_TRUE(LogIn("alice", "secret"));
    const std::string png = NoisePNG(48);
    ASSERT_GT(png.size(), 4096u);
    ASSERT_TRUE(m_instance.m_folder.WriteFile("large.png", png));
    std::string page = Curl(BASE + "new_image?devid=7400&dispfrom=0");
    const std::string token = TokenOf(page);
    ASSERT_EQ(32u, token.size()) << page;
    std::string reply = Curl("-F devid=7400 -F dispfrom=0 -F token=" + token + " -F file=@" +
                             m_instance.m_folder.Path("large.png") + " " + BASE + "set_external_device_image_file");
    EXPECT_TRUE(Has(reply, "url=device_images?from=0'")) << reply;
    EXPECT_EQ(png, m_instance.m_folder.ReadFile("Data/Users/alice/DeviceImages/7400.png"));
    StopAndReadLogs(m_instance);
}

// In a browser: the hub's login form, the files listing, and a deletion confirmed in the
// browser's dialog.
TEST_F(ServerProgramUserPages, InABrowserTheUserDeletesAFileAfterConfirming)
{
    SKIP_UNLESS_BROWSER();
    EXPECT_BROWSER_SCENARIO_PASSES(m_instance, "user_files");
    EXPECT_FALSE(Exists("Data/Users/alice/notes.txt"));
    EXPECT_TRUE(Exists("Data/Users/alice/Exports/trip.tar"));
    StopAndReadLogs(m_instance);
}
