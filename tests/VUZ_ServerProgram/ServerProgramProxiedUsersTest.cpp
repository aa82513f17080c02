// Each HTTP request is answered as the user its own credentials name, whatever an earlier
// request on the same connection was. Through nginx, which keeps its connections to the server
// open for the next clients' requests, alice (the login form's cookie, or "up" on a stream),
// bob (his own cookie) and a visitor without credentials take turns over several rounds: the
// device menu, a live HTTP-FLV stream that alice alone may watch and a recording of her device
// each answer every one of them as who they are, while nginx's one connection to the server
// carries them all. Without a proxy, curl's one kept connection shows the same after alice's
// Basic login: her name without the password, a wrong user and bob's cookie are not alice.
// The user area too: after alice's logins by its form and by its query, her pages, her files and
// the token of her forms answer her cookies only, through nginx and on one kept connection.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Data/ExternalTools.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Support/MediaToolSupport.h"
#include "Support/BasicCredentials.h"
#include "Support/PageToken.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/ReverseProxy.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/XMLMessageEnvelope.h"

using namespace servertest;
using httptest::CookieValue;

namespace
{

const int ALICES_CAMERA = 4741;
const int BOBS_CAMERA = 4742;
const int PROXY_PORT = 18080;
const int ROUNDS = 3;
const unsigned long long BASE_TIME = 5000000ULL;
const unsigned long long PASS_TIME = 3000000ULL;
// Passes the camera streams at most (3 s each) while the rounds run.
const int MAX_PASSES = 80;
const char DAY[] = "Data/Recordings/2026/12 December/15";
const char CLIP_PATH[] = "/Recordings/2026/12%20December/15/clip.mp4";
const size_t CLIP_SIZE = 100000;
const std::string DIRECT = "http://127.0.0.1:" + std::to_string(TCP_PORT);
const std::string ALICES_STREAM = "/stream/device_" + std::to_string(ALICES_CAMERA) + "_camera_1.flv";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// alice ("secret") may watch her camera, bob ("other") his; nobody else is let in. The
// recordings are kept in the instance's folder.
std::string Parameters(const std::string& recordings)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
    tables.SetUserEntryByName(L"alice", L"secret", false);
    tables.SetUserEntryByName(L"bob", L"other", false);
    tables.AddUserDeviceAccessPermissionEntry(L"alice", ALICES_CAMERA, EDAL_LEVEL_PASSIVE);
    tables.AddUserDeviceAccessPermissionEntry(L"bob", BOBS_CAMERA, EDAL_LEVEL_PASSIVE);
    return RecordingParametersText(tables, recordings);
}

// The description that makes a recording one of alice's camera.
std::string Description()
{
    std::wstring uri = g_wszProductNamespaceURI;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vuz:MediaFileDescription xmlns:vuz=\"" +
           std::string(uri.begin(), uri.end()) +
           "\"><vuz:MediaFileExtension>.mp4</vuz:MediaFileExtension><vuz:DeviceID>" + std::to_string(ALICES_CAMERA) +
           "</vuz:DeviceID><vuz:MediaFileType>Video File</vuz:MediaFileType></vuz:MediaFileDescription>";
}

struct SReply
{
    std::string m_sHead;
    std::string m_sBody;
};

// Who asks: the user's name, the curl options and ffmpeg input options that carry the
// credentials, the camera the user's menu lists and the one it does not (a visitor has none of
// these).
struct SClient
{
    std::string m_sName;
    std::string m_sCurl;
    std::string m_sFfmpeg;
    const char* m_szCamera;
    const char* m_szOtherCamera;
};

class ServerProgramProxiedUsers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_INSTANCE_READY(m_instance);
        REQUIRE_TOOL("curl", "curl");
        filetest::CScratchFolder& folder = m_instance.m_folder;
        ASSERT_TRUE(folder.MakeFolder("Data"));
        ASSERT_EQ(0, system(("mkdir -p '" + folder.Path(DAY) + "'").c_str()));
        ASSERT_TRUE(folder.WriteFile("Data/ServerParameters.xml", Parameters(folder.Path("Data/Recordings"))));
        std::mt19937 random(11);
        m_sClip.resize(CLIP_SIZE);
        for (char& c : m_sClip)
            c = static_cast<char>(random());
        ASSERT_TRUE(folder.WriteFile(std::string(DAY) + "/clip.mp4", m_sClip));
        ASSERT_TRUE(folder.WriteFile(std::string(DAY) + "/clip.mfd", Description()));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    }

    // nginx in the namespace, accepting on its port.
    void StartProxy(CReverseProxy& proxy)
    {
        ASSERT_TRUE(proxy.Start(m_instance.m_ns.Name()));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(START_SECONDS);
        while (!m_instance.m_ns.TcpAccepts(PROXY_PORT) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(m_instance.m_ns.TcpAccepts(PROXY_PORT)) << proxy.Output();
    }

    std::string Inside(const std::string& command)
    {
        return Capture("ip netns exec " + m_instance.m_ns.Name() + " " + command);
    }

    // One request by curl inside the namespace: the head and the body, of which at most
    // `limit` bytes are read (an endless stream then ends the transfer).
    SReply Get(const std::string& url, const std::string& options, size_t limit = 1 << 20)
    {
        std::string reply = Inside("curl -s -i --max-time 30 " + options + " '" + url + "' | head -c " +
                                   std::to_string(limit));
        size_t end = reply.find("\r\n\r\n");
        if (end == std::string::npos)
            return SReply{reply, std::string()};
        return SReply{reply.substr(0, end + 2), reply.substr(end + 4)};
    }

    // The login form's session cookie of the user; empty when the login failed.
    std::string LogIn(const std::string& base, const std::string& user, const std::string& password)
    {
        return CookieValue(Get(base + "/userlogin", "-d username=" + user + " -d password=" + password).m_sHead,
                           "usid");
    }

    // The pictures ffmpeg decodes from the first five of the stream's video; its messages.
    int DecodedPictures(const std::string& url, const std::string& options, const std::string& name,
                        std::string& messages)
    {
        const std::string hashes = m_dir.File(name + ".md5");
        tooltest::Run("ip netns exec " + m_instance.m_ns.Name() +
                          " timeout -k 10 60 ffmpeg -v error -nostdin -y -xerror -analyzeduration 1000000 " + options +
                          " -i '" + url + "' -map 0:v:0 -frames:v 5 -f framemd5 " + tooltest::Quote(hashes),
                      &messages);
        TBytes bytes = mediatest::ReadFile(hashes);
        std::istringstream lines(std::string(bytes.begin(), bytes.end()));
        std::string line;
        int pictures = 0;
        while (std::getline(lines, line))
            if (!line.empty() && line[0] != '#')
                ++pictures;
        return pictures;
    }

    SServerInstance m_instance;
    mediatest::CTempDir m_dir;
    std::string m_sClip;
};

// The menu as the client's own credentials make it, whoever asked before on the connection:
// a user's own cameras, the challenge a second later for a visitor.
void ExpectOwnMenu(const SClient& client, const SReply& menu)
{
    SCOPED_TRACE(client.m_sName + "\n" + menu.m_sHead + menu.m_sBody);
    if (!client.m_szCamera)
    {
        EXPECT_EQ(0u, menu.m_sHead.find("HTTP/1.1 401 "));
        EXPECT_TRUE(Has(menu.m_sHead, "WWW-Authenticate: Basic realm="));
        EXPECT_FALSE(Has(menu.m_sBody, "logged in as"));
        EXPECT_FALSE(Has(menu.m_sBody, "camera"));
        return;
    }
    EXPECT_EQ(0u, menu.m_sHead.find("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(Has(menu.m_sBody, "You are logged in as " + client.m_sName + "."));
    EXPECT_TRUE(Has(menu.m_sBody, client.m_szCamera));
    EXPECT_FALSE(Has(menu.m_sBody, client.m_szOtherCamera));
    EXPECT_TRUE(client.m_sName == "alice" || !Has(menu.m_sBody, "alice"));
}

// The challenge a second later, and nothing of the stream or the file.
void ExpectChallenge(const SClient& client, const SReply& reply)
{
    SCOPED_TRACE(client.m_sName + "\n" + reply.m_sHead);
    EXPECT_EQ(0u, reply.m_sHead.find("HTTP/1.1 401 "));
    EXPECT_TRUE(Has(reply.m_sHead, "WWW-Authenticate: Basic realm="));
    EXPECT_NE(0u, reply.m_sBody.find("FLV"));
}

// One request to the user area: the path, the request's "usid" cookie (empty: none) and a
// URL-encoded form (empty: a GET).
typedef std::function<SReply(const std::string& path, const std::string& cookie, const std::string& form)> TAsk;

// An HTTP/1.1 connection that stays open for one request after the other; a reply is read to
// the end of its Content-Length. Broken (and every later reply empty) when the server closes.
class CKeptConnection
{
public:
    explicit CKeptConnection(int port) : m_iSocket(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_iSocket >= 0 && connect(m_iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            Break();
    }
    ~CKeptConnection() { Break(); }
    CKeptConnection(const CKeptConnection&) = delete;
    CKeptConnection& operator=(const CKeptConnection&) = delete;

    bool IsOpen() const { return m_iSocket >= 0; }

    // headers: more header lines, each ending in CRLF.
    SReply Ask(const std::string& path, const std::string& cookie, const std::string& form,
               const std::string& headers = std::string())
    {
        std::string request = std::string(form.empty() ? "GET " : "POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(TCP_PORT) + "\r\n" + headers;
        if (!cookie.empty())
            request += "Cookie: usid=" + cookie + "\r\n";
        if (!form.empty())
            request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(form.size()) + "\r\n";
        request += "\r\n" + form;
        if (!IsOpen() || send(m_iSocket, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        {
            Break();
            return SReply();
        }
        size_t end;
        while ((end = m_sRead.find("\r\n\r\n")) == std::string::npos)
            if (!ReadMore())
                return SReply();
        SReply reply{m_sRead.substr(0, end + 2), std::string()};
        size_t length = 0;
        size_t at = reply.m_sHead.find("Content-Length: ");
        if (at != std::string::npos)
            length = std::stoul(reply.m_sHead.substr(at + 16));
        while (m_sRead.size() < end + 4 + length)
            if (!ReadMore())
                return SReply();
        reply.m_sBody = m_sRead.substr(end + 4, length);
        m_sRead.erase(0, end + 4 + length);
        return reply;
    }

private:
    bool ReadMore()
    {
        pollfd ready{m_iSocket, POLLIN, 0};
        char piece[65536];
        ssize_t count = IsOpen() && poll(&ready, 1, 30000) == 1 ? recv(m_iSocket, piece, sizeof(piece), 0) : -1;
        if (count <= 0)
        {
            Break();
            return false;
        }
        m_sRead.append(piece, size_t(count));
        return true;
    }
    void Break()
    {
        if (m_iSocket >= 0)
            close(m_iSocket);
        m_iSocket = -1;
    }

    int m_iSocket;
    std::string m_sRead;
};

// A user-area client: whose requests they are and the cookie they carry (a visitor: none).
struct SAreaClient
{
    std::string m_sName;
    std::string m_sCookie;
    std::string m_sNotes; // what "notes.txt" of the user's files holds; empty: no files
};

// The user's own pages, files and forms, whoever asked before on the connection: alice by the
// cookies of her two logins, bob by his, and a visitor by none, over several rounds. A page
// that needs a user sends the visitor to the login form; a token of alice's pages changes
// nothing for bob or the visitor; each user's own token deletes that user's own file only.
// after: called after every request, with what it was.
void UserAreaRounds(const TAsk& ask, const std::vector<SAreaClient>& clients, filetest::CScratchFolder& folder,
                    int rounds, const std::function<void(const std::string&)>& after)
{
    const SAreaClient* alice = &clients[0];
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string file = "round" + std::to_string(round) + ".txt";
        for (const char* user : {"alice", "bob"})
            ASSERT_TRUE(folder.WriteFile(std::string("Data/Users/") + user + "/" + file, user));
        std::map<std::string, std::string> tokens; // by cookie
        for (const SAreaClient& client : clients)
        {
            SCOPED_TRACE(client.m_sName + " " + client.m_sCookie);
            const bool user = !client.m_sCookie.empty();
            for (const char* page : {"/user/change_password_page", "/user/export_recordings", "/user/Files/notes.txt"})
            {
                SReply reply = ask(page, client.m_sCookie, "");
                after(client.m_sName + " " + page);
                SCOPED_TRACE(reply.m_sHead + reply.m_sBody.substr(0, 2000));
                EXPECT_EQ(0u, reply.m_sHead.find("HTTP/1.1 200 OK\r\n"));
                EXPECT_EQ(!user, Has(reply.m_sBody, std::string("url=/userlogin?redirect=") + page));
                if (std::strcmp(page, "/user/Files/notes.txt") == 0)
                {
                    EXPECT_EQ(user, reply.m_sBody == client.m_sNotes);
                    EXPECT_TRUE(client.m_sName == "alice" || !Has(reply.m_sBody, alice->m_sNotes));
                    continue;
                }
                std::string token = pagetest::TokenOf(reply.m_sBody);
                EXPECT_EQ(user ? 32u : 0u, token.size());
                if (!tokens[client.m_sCookie].empty())
                {
                    EXPECT_EQ(tokens[client.m_sCookie], token) << "one token for the pages of one session";
                }
                tokens[client.m_sCookie] = token;
            }
        }
        // The token of alice's pages is nobody else's, not even the same alice's under her
        // other session cookie.
        for (const SAreaClient& client : clients)
        {
            SCOPED_TRACE(client.m_sName + " " + client.m_sCookie);
            if (client.m_sCookie == alice->m_sCookie)
                continue;
            SReply reply = ask("/user/delete_file", client.m_sCookie, "name=%2F" + file + "&token=" + tokens[alice->m_sCookie]);
            after(client.m_sName + " with alice's token");
            if (client.m_sCookie.empty())
                EXPECT_EQ(0u, reply.m_sHead.find("HTTP/1.1 401 ")) << reply.m_sHead << "the challenge";
            else
                EXPECT_EQ(0u, reply.m_sHead.find("HTTP/1.1 403 Forbidden\r\n")) << reply.m_sHead;
            EXPECT_TRUE(folder.ReadFile("Data/Users/alice/" + file) == "alice");
            EXPECT_TRUE(folder.ReadFile("Data/Users/bob/" + file) == "bob");
        }
        // Each user's own token deletes that user's file, no other.
        for (const SAreaClient& client : clients)
        {
            if (client.m_sCookie.empty() || (client.m_sName == "alice" && &client != alice))
                continue;
            SCOPED_TRACE(client.m_sName);
            SReply reply = ask("/user/delete_file", client.m_sCookie, "name=%2F" + file + "&token=" + tokens[client.m_sCookie]);
            after(client.m_sName + " with the own token");
            EXPECT_TRUE(Has(reply.m_sBody, "url=/user/Files/'")) << reply.m_sHead << reply.m_sBody;
            struct stat info;
            EXPECT_NE(0, stat(folder.Path("Data/Users/" + client.m_sName + "/" + file).c_str(), &info));
        }
        EXPECT_NE(0, access(folder.Path("Data/Users/alice/" + file).c_str(), F_OK));
        EXPECT_NE(0, access(folder.Path("Data/Users/bob/" + file).c_str(), F_OK));
    }
}

// alice logs in by the area's query and then by its form, bob by the hub's login form; each
// answer gives a session cookie. Empty cookies when a login failed.
std::vector<SAreaClient> UserAreaLogins(const TAsk& ask, const std::function<void(const std::string&)>& after)
{
    SReply query = ask("/user/login_redirect?username=alice&password=secret&redirect=Files%2F", "", "");
    after("alice's query login");
    EXPECT_TRUE(Has(query.m_sBody, "url=Files/'")) << query.m_sHead << query.m_sBody;
    const std::string byQuery = httptest::CookieValue(query.m_sHead, "usid");
    // The area's form is for a browser that is already someone: alice by her first cookie.
    SReply form = ask("/user/login", byQuery, "username=alice&password=secret&redirect=main_menu");
    after("alice's form login");
    EXPECT_TRUE(Has(form.m_sBody, "<h1>Login Successful</h1>")) << form.m_sHead << form.m_sBody;
    const std::string byForm = httptest::CookieValue(form.m_sHead, "usid");
    EXPECT_NE(byQuery, byForm);
    SReply hub = ask("/userlogin", "", "username=bob&password=other");
    after("bob's login");
    const std::string bob = httptest::CookieValue(hub.m_sHead, "usid");
    EXPECT_FALSE(byQuery.empty() || byForm.empty() || bob.empty());
    return {{"alice", byForm, "alice's notes"},
            {"bob", bob, "bob's notes"},
            {"visitor", "", ""},
            {"alice", byQuery, "alice's notes"}};
}

} // namespace

// Label "threads": ServerProgramProxiedUsers.ThroughAProxysKeptConnectionEveryClientIsAnsweredAsItself
TEST_F(ServerProgramProxiedUsers, ThroughAProxysKeptConnectionEveryClientIsAnsweredAsItself)
{
    ASSERT_EQ(0, access(CReverseProxy::NGINX, X_OK)) << "nginx is missing (Debian package nginx-light)";
    REQUIRE_TOOL("ss", "iproute2");
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    CSourceMedia media;
    std::string why;
    if (!media.Make(m_dir, why))
        GTEST_SKIP() << why;
    CReverseProxy proxy(m_instance.m_folder, PROXY_PORT);
    ASSERT_NO_FATAL_FAILURE(StartProxy(proxy));
    const std::string base = proxy.Base();
    const std::string& ns = m_instance.m_ns.Name();

    // Waits until nginx holds no connection to the server (a stream's ends with it).
    auto upstreamsClosed = [&]() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!CReverseProxy::UpstreamPorts(ns).empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return CReverseProxy::UpstreamPorts(ns).empty();
    };

    int keptRequests = 0;
    auto rounds = [&]() {
        const std::string aliceCookie = LogIn(base, "alice", "secret");
        const std::string bobCookie = LogIn(base, "bob", "other");
        ASSERT_FALSE(aliceCookie.empty());
        ASSERT_FALSE(bobCookie.empty());
        const SClient alice{"alice", "-H 'Cookie: usid=" + aliceCookie + "'",
                            "-headers 'Cookie: usid=" + aliceCookie + "'", "Quay camera", "Yard camera"};
        const SClient bob{"bob", "-H 'Cookie: usid=" + bobCookie + "'", "", "Yard camera", "Quay camera"};
        const SClient visitor{"visitor", "", "", nullptr, nullptr};
        for (int round = 0; round < ROUNDS; ++round)
        {
            SCOPED_TRACE("round " + std::to_string(round));
            // The round's requests go over the one connection nginx keeps to the server; after
            // each, that connection is still its only one.
            std::set<int> kept;
            auto stillKept = [&](const std::string& what) {
                std::set<int> ports = CReverseProxy::UpstreamPorts(ns);
                if (kept.empty())
                    kept = ports;
                EXPECT_EQ(1u, ports.size()) << what;
                EXPECT_EQ(kept, ports) << what;
                ++keptRequests;
            };
            for (const SClient* client : {&alice, &bob, &visitor})
            {
                ExpectOwnMenu(*client, Get(base + "/user_menu", client->m_sCurl));
                stillKept(client->m_sName + "'s menu");
            }
            for (const SClient* client : {&alice, &bob, &visitor})
            {
                SReply clip = Get(base + CLIP_PATH, client->m_sCurl);
                if (client == &alice)
                {
                    EXPECT_EQ(0u, clip.m_sHead.find("HTTP/1.1 200 OK\r\n")) << clip.m_sHead;
                    EXPECT_TRUE(clip.m_sBody == m_sClip) << clip.m_sBody.size() << " bytes";
                }
                else
                {
                    ExpectChallenge(*client, clip);
                    EXPECT_FALSE(clip.m_sBody == m_sClip);
                }
                stillKept(client->m_sName + "'s recording");
            }
            // The connection carried alice's requests: bob and the visitor are still refused
            // her stream on it.
            for (const SClient* client : {&bob, &visitor})
            {
                ExpectChallenge(*client, Get(base + ALICES_STREAM, client->m_sCurl, 4096));
                stillKept(client->m_sName + "'s stream");
            }
            // alice's stream: by her cookie over the kept connection, which the endless answer
            // then ends (ffmpeg decodes its pictures), and by "up" over a new one.
            std::string messages;
            EXPECT_EQ(5, DecodedPictures(base + ALICES_STREAM, alice.m_sFfmpeg, std::to_string(round), messages))
                << messages;
            SReply head = Get(base + ALICES_STREAM + "?up=alice,secret", "", 4096);
            EXPECT_EQ(0u, head.m_sHead.find("HTTP/1.1 200 OK\r\n")) << head.m_sHead;
            EXPECT_TRUE(Has(head.m_sHead, "Content-Type: video/x-flv\r\n")) << head.m_sHead;
            EXPECT_EQ(0u, head.m_sBody.find("FLV\x01")) << head.m_sBody;
            EXPECT_TRUE(upstreamsClosed()) << "round " << round;
        }
    };

    bool ran = m_instance.m_ns.RunInside([&]() {
        CMediaDevice alices(ALICES_CAMERA, BASE_TIME, L"Quay camera");
        alices.DeclareChannels(1, 1);
        CMediaDevice bobs(BOBS_CAMERA, BASE_TIME, L"Yard camera");
        bobs.DeclareChannels(1, 1);
        ASSERT_TRUE(alices.Register(0));
        ASSERT_TRUE(bobs.Register(0));
        // alice's camera streams until the rounds are over; bob's sends its status between her
        // passes (a device silent for a minute is dropped).
        std::atomic<bool> over(false);
        std::thread cameras([&]() {
            for (int pass = 0; pass < MAX_PASSES && !over; ++pass)
            {
                alices.Stream(media, static_cast<unsigned long long>(pass) * PASS_TIME, 1.0);
                bobs.SendStatus(0);
                bobs.Peer().Read(0);
            }
        });
        rounds();
        over = true;
        cameras.join();
    });
    ASSERT_TRUE(ran);
    EXPECT_EQ(ROUNDS * 8, keptRequests);
    EXPECT_TRUE(proxy.Stop(STOP_SECONDS)) << proxy.Output();
    std::string logs = StopAndReadLogs(m_instance);
    if (HasFailure())
        std::cerr << proxy.Output() << logs.substr(0, 20000);
}

// After alice's Basic login on one kept connection, the requests that follow on it are answered
// as their own credentials say: her name without the password and a wrong user get the
// challenge, bob's cookie his menu, a request without credentials the challenge again.
TEST_F(ServerProgramProxiedUsers, OnOneKeptConnectionEachRequestIsAnsweredAsItsCredentialsSay)
{
    const std::string bobCookie = LogIn(DIRECT, "bob", "other");
    ASSERT_FALSE(bobCookie.empty());
    const struct
    {
        std::string m_sOptions;
        const char* m_szStatus;
        const char* m_szUser;
    } cases[] = {
        {"-u alice:secret", "200", "alice"},
        {"-u alice:", "401", nullptr},
        {"-u mallory:wrong", "401", nullptr},
        {"-H 'Cookie: usid=" + bobCookie + "'", "200", "bob"},
        {"", "401", nullptr},
    };
    std::string command = "curl";
    int n = 0;
    for (const auto& c : cases)
    {
        const std::string file = m_instance.m_folder.Path("menu" + std::to_string(n++));
        command += std::string(n > 1 ? " --next" : "") + " -s --max-time 30 -w '%{num_connects} %{http_code}\\n' -D '" +
                   file + ".head' -o '" + file + ".body' " + c.m_sOptions + " " + DIRECT + "/user_menu";
    }
    std::istringstream answers(Inside(command));
    n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_sOptions);
        std::string connects, status;
        answers >> connects >> status;
        // Only the first request opened a connection.
        EXPECT_EQ(n == 0 ? "1" : "0", connects);
        EXPECT_EQ(c.m_szStatus, status);
        std::string body = m_instance.m_folder.ReadFile("menu" + std::to_string(n) + ".body");
        std::string head = m_instance.m_folder.ReadFile("menu" + std::to_string(n) + ".head");
        if (c.m_szUser)
        {
            EXPECT_TRUE(Has(body, std::string("You are logged in as ") + c.m_szUser + ".")) << body;
        }
        else
        {
            EXPECT_TRUE(Has(head, "WWW-Authenticate: Basic realm=")) << head;
            EXPECT_FALSE(Has(body, "logged in as")) << body;
        }
        EXPECT_TRUE(n == 0 || !Has(body, "alice")) << body;
        ++n;
    }
    StopAndReadLogs(m_instance);
}

// The user area through nginx's kept connection: alice's two logins of the area, bob's cookie
// and a visitor take turns on her password page, her export page, a file of her folder and a
// form with her token; each is answered as who they are, and nginx's one connection to the
// server carries them all. Her logout then ends the cookie it was sent with.
TEST_F(ServerProgramProxiedUsers, ThroughAProxysKeptConnectionTheUserAreaAnswersEachAsItself)
{
    ASSERT_EQ(0, access(CReverseProxy::NGINX, X_OK)) << "nginx is missing (Debian package nginx-light)";
    REQUIRE_TOOL("ss", "iproute2");
    filetest::CScratchFolder& folder = m_instance.m_folder;
    for (const char* user : {"alice", "bob"})
    {
        ASSERT_TRUE(folder.MakeFolder(std::string("Data/Users/") + user));
        ASSERT_TRUE(folder.WriteFile(std::string("Data/Users/") + user + "/notes.txt", user + std::string("'s notes")));
    }
    CReverseProxy proxy(folder, PROXY_PORT);
    ASSERT_NO_FATAL_FAILURE(StartProxy(proxy));
    const std::string base = proxy.Base();
    const std::string& ns = m_instance.m_ns.Name();

    TAsk ask = [&](const std::string& path, const std::string& cookie, const std::string& form) {
        std::string options = cookie.empty() ? std::string() : "-H 'Cookie: usid=" + cookie + "'";
        if (!form.empty())
            options += " --data-raw '" + form + "'";
        return Get(base + path, options);
    };
    // Every request goes over the one connection nginx keeps to the server.
    std::set<int> kept;
    int requests = 0;
    auto stillKept = [&](const std::string& what) {
        std::set<int> ports = CReverseProxy::UpstreamPorts(ns);
        if (kept.empty())
            kept = ports;
        EXPECT_EQ(1u, ports.size()) << what;
        EXPECT_EQ(kept, ports) << what;
        ++requests;
    };
    std::vector<SAreaClient> clients = UserAreaLogins(ask, stillKept);
    ASSERT_FALSE(HasFailure());
    UserAreaRounds(ask, clients, folder, ROUNDS, stillKept);

    SReply logout = ask("/user/logout", clients[3].m_sCookie, "");
    EXPECT_TRUE(Has(logout.m_sHead, "Set-Cookie: usid=; Path=/; Max-Age=0;")) << logout.m_sHead;
    SReply after = ask("/user/change_password_page", clients[3].m_sCookie, "");
    EXPECT_TRUE(Has(after.m_sBody, "url=/userlogin?redirect=")) << after.m_sBody;
    EXPECT_EQ(3 + ROUNDS * 17, requests);
    EXPECT_TRUE(proxy.Stop(STOP_SECONDS)) << proxy.Output();
    std::string logs = StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(logs, "User area request without a valid token")) << logs.substr(0, 20000);
    if (HasFailure())
        std::cerr << proxy.Output() << logs.substr(0, 20000);
}

// The same on one kept connection to the server, without a proxy: the logins, the pages, the
// files and the forms of alice, bob and a visitor, one request after the other; then a large
// body, read only for a request that names its user itself.
TEST_F(ServerProgramProxiedUsers, OnOneKeptConnectionTheUserAreaAnswersEachAsItself)
{
    filetest::CScratchFolder& folder = m_instance.m_folder;
    for (const char* user : {"alice", "bob"})
    {
        ASSERT_TRUE(folder.MakeFolder(std::string("Data/Users/") + user));
        ASSERT_TRUE(folder.WriteFile(std::string("Data/Users/") + user + "/notes.txt", user + std::string("'s notes")));
    }
    bool ran = m_instance.m_ns.RunInside([&]() {
        CKeptConnection connection(TCP_PORT);
        ASSERT_TRUE(connection.IsOpen());
        TAsk ask = [&](const std::string& path, const std::string& cookie, const std::string& form) {
            return connection.Ask(path, cookie, form);
        };
        auto open = [&](const std::string& what) { ASSERT_TRUE(connection.IsOpen()) << what; };
        std::vector<SAreaClient> clients = UserAreaLogins(ask, open);
        ASSERT_FALSE(HasFailure());
        UserAreaRounds(ask, clients, folder, ROUNDS, open);
        // A large body is read for a request whose own credentials name a user (alice by her
        // Basic credentials: the page gets it and refuses what is no upload form), never for
        // one without, after all of alice's requests and logins on the connection.
        const std::string large = "devid=1&" + std::string(5000, 'x');
        const std::string path = "/user/set_external_device_image_file";
        SReply basic = connection.Ask(path, "", large, "Authorization: Basic YWxpY2U6c2VjcmV0\r\n");
        EXPECT_EQ(0u, basic.m_sHead.find("HTTP/1.1 200 OK\r\n")) << basic.m_sHead << basic.m_sBody;
        EXPECT_TRUE(Has(basic.m_sBody, "Error: Invalid upload protocol")) << basic.m_sBody;
        SReply nobody = connection.Ask(path, "", large);
        EXPECT_EQ(0u, nobody.m_sHead.find("HTTP/1.1 413 ")) << nobody.m_sHead << nobody.m_sBody;
    });
    EXPECT_TRUE(ran);
    StopAndReadLogs(m_instance);
}
