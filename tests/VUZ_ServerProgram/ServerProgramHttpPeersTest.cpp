#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Registry/AccessPermissionTables.h"
#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;

// Real HTTP and RTSP peers against the server on the messaging port. "/websocket_auth" is the
// route that needs a logged-in user: an identified connection gets past the check (and, not
// being a WebSocket request, is answered 400 at once); any other gets the server's challenge
// one second later.

namespace
{

const std::string URL = "http://127.0.0.1:" + std::to_string(TCP_PORT);

// A command inside the namespace, its standard output and error.
std::string RunInside(SServerInstance& instance, const std::string& command)
{
    return Capture("ip netns exec " + instance.m_ns.Name() + " " + command + " 2>&1");
}

// curl inside the namespace with the status lines and headers of every reply in its output.
std::string Curl(SServerInstance& instance, const std::string& arguments)
{
    return RunInside(instance, "curl -s -i --max-time 15 " + arguments);
}

// The status code of curl's last reply (curl's own "%{http_code}").
std::string CurlCode(SServerInstance& instance, const std::string& arguments)
{
    return RunInside(instance, "curl -s -o /dev/null --max-time 15 -w '%{http_code}' " + arguments);
}

void StartServer(SServerInstance& instance, const char* parameters)
{
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", parameters));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
}

// alice with the clear password "secret": the challenge then asks for Digest authentication.
const char ALICE_CLEAR_PARAMETERS[] =
    "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:AccessPermissionTables>"
    "<vuz:AllowUnlistedUsers>False</vuz:AllowUnlistedUsers>"
    "<vuz:UserPasswordTable>"
    "<vuz:UserPasswordEntry vuz:Password=\"secret\" vuz:UserName=\"alice\"/>"
    "</vuz:UserPasswordTable>"
    "</vuz:AccessPermissionTables></vuz:ServerParameters>";

// Asks for a challenge on "/websocket_auth", then answers it in several ways, one connection
// each, and prints the status line the server gave to each answer.
const char DIGEST_PEER[] = R"PY(
import hashlib, re, socket, time

def md5(text):
    return hashlib.md5(text.encode()).hexdigest()

def ask(authorization=None, target='/websocket_auth'):
    s = socket.create_connection(('127.0.0.1', 12654), timeout=5)
    request = 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:12654\r\n' % target
    if authorization:
        request += 'Authorization: %s\r\n' % authorization
    s.sendall((request + '\r\n').encode())
    data = b''
    try:
        while b'\r\n\r\n' not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    s.close()
    return data.decode('latin-1')

def answer(nonce, realm='user@127.0.0.1', uri='/websocket_auth', nc='00000001', qop='auth', password='secret'):
    ha1 = md5('alice:%s:%s' % (realm, password))
    ha2 = md5('GET:%s' % uri)
    if qop:
        response = md5('%s:%s:%s:c0ffee:%s:%s' % (ha1, nonce, nc, qop, ha2))
        extra = ',qop=%s,nc=%s,cnonce="c0ffee"' % (qop, nc)
    else:
        response = md5('%s:%s:%s' % (ha1, nonce, ha2))
        extra = ''
    return 'Digest username="alice",realm="%s",nonce="%s",uri="%s"%s,response="%s"' % (
        realm, nonce, uri, extra, response)

def clock_nonce(microseconds):
    return ''.join('%02X' % ((microseconds >> (8 * i)) & 0xFF) for i in range(8))

challenge = ask()
print('challenge', challenge.split('\r\n')[0])
match = re.search(r'WWW-Authenticate: Digest realm="user@127.0.0.1",qop="auth",nonce="([0-9A-F]+)"', challenge)
print('digest challenge', bool(match))
nonce = match.group(1) if match else ''
now = time.monotonic_ns() // 1000
cases = [
    ('right', answer(nonce)),
    ('replayed', answer(nonce)),
    ('next count', answer(nonce, nc='00000002')),
    ('forged', answer(clock_nonce(now))),
    ('stale', answer(clock_nonce(now - 400 * 1000000))),
    ('retimed', answer(clock_nonce(now - 1000000) + nonce[16:])),
    ('other uri', answer(nonce, uri='/other')),
    ('other realm', answer(nonce, realm='elsewhere')),
    ('bad nc', answer(nonce, nc='00000000')),
]
for name, authorization in cases:
    print(name, ask(authorization).split('\r\n')[0])
# The short form takes a nonce of its own once.
match = re.search(r'nonce="([0-9A-F]+)"', ask())
short = answer(match.group(1) if match else '', qop='')
for name in ('no qop', 'no qop replayed'):
    print(name, ask(short).split('\r\n')[0])
)PY";

} // namespace

// curl --digest answers the server's Digest challenge (from the route that needs a user) and is
// identified; a wrong password gets the challenge again. A raw peer shows what the check
// takes: only a nonce the server issued, for this realm and request target, with qop "auth"
// and a nonce count that rises with each answer, or in the short form without qop (RFC 2069)
// once a nonce; a replayed answer is refused.
TEST(ServerProgramHttpPeers, DigestAuthenticationTakesOnlyTheServersNonceForThisRequest)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    StartServer(instance, ALICE_CLEAR_PARAMETERS);

    std::string right = Curl(instance, "--digest -u alice:secret " + URL + "/websocket_auth");
    EXPECT_EQ(0u, right.find("HTTP/1.1 401 Unauthorized\r\n")) << right;
    EXPECT_NE(std::string::npos,
              right.find("WWW-Authenticate: Digest realm=\"user@127.0.0.1\",qop=\"auth\",nonce=\""))
        << right;
    EXPECT_NE(std::string::npos, right.find("\r\n\r\nHTTP/1.1 400 Bad Request\r\n")) << right;
    EXPECT_EQ("401", CurlCode(instance, "--digest -u alice:guess-1 " + URL + "/websocket_auth"));

    ASSERT_TRUE(instance.m_folder.WriteFile("digest.py", DIGEST_PEER));
    std::string peer = RunInside(instance, "/usr/bin/python3 " + instance.m_folder.Path("digest.py"));
    EXPECT_EQ("challenge HTTP/1.1 401 Unauthorized\n"
              "digest challenge True\n"
              "right HTTP/1.1 400 Bad Request\n"
              "replayed HTTP/1.1 401 Unauthorized\n"
              "next count HTTP/1.1 400 Bad Request\n"
              "forged HTTP/1.1 401 Unauthorized\n"
              "stale HTTP/1.1 401 Unauthorized\n"
              "retimed HTTP/1.1 401 Unauthorized\n"
              "other uri HTTP/1.1 401 Unauthorized\n"
              "other realm HTTP/1.1 401 Unauthorized\n"
              "bad nc HTTP/1.1 401 Unauthorized\n"
              "no qop HTTP/1.1 400 Bad Request\n"
              "no qop replayed HTTP/1.1 401 Unauthorized\n",
              peer);

    std::string log = StopAndReadLogs(instance);
    EXPECT_EQ(4, CountOccurrences(log, "Remote monitor accepted locally")) << log;
    EXPECT_EQ(2, CountOccurrences(log, "User rejected with a replayed HTTP digest")) << log;
    for (const char* secret : {"secret", "guess-1"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

// The login form with a cookie jar: the "usid" cookie is HttpOnly, SameSite=Lax, for the
// whole site and Secure over TLS; a later connection with the jar is identified without
// credentials, a forged or absent cookie is not, and a wrong password sets no cookie. The
// page refreshes to a posted target only when it is a path on this server.
TEST(ServerProgramHttpPeers, TheLoginFormSetsASessionCookieThatIdentifiesLaterRequests)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    StartServer(instance, ALICE_ONLY_PARAMETERS);
    std::string jar = instance.m_folder.Path("jar.txt");

    std::string failed = Curl(instance, "-c " + jar + " -d username=alice -d password=guess-2 " + URL + "/userlogin");
    EXPECT_EQ(0u, failed.find("HTTP/1.1 200 OK\r\n")) << failed;
    EXPECT_NE(std::string::npos, failed.find("<h1>User Login Failure!</h1>")) << failed;
    EXPECT_EQ(std::string::npos, failed.find("Set-Cookie")) << failed;

    std::string login = Curl(instance, "-c " + jar + " -d username=alice -d password=secret " + URL + "/userlogin");
    EXPECT_EQ(0u, login.find("HTTP/1.1 200 OK\r\n")) << login;
    EXPECT_NE(std::string::npos, login.find("<h1>User Login Successful</h1>")) << login;
    EXPECT_NE(std::string::npos, login.find("content='1;url=/user_menu'")) << login;
    size_t cookieLine = login.find("Set-Cookie: usid=");
    ASSERT_NE(std::string::npos, cookieLine) << login;
    std::string cookie = login.substr(cookieLine, login.find("\r\n", cookieLine) - cookieLine);
    // 128 bits in Base64: 22 characters and the padding.
    EXPECT_EQ(17u + 24u, cookie.find(';')) << cookie;
    EXPECT_EQ("==; Path=/; HttpOnly; SameSite=Lax", cookie.substr(17 + 22)) << cookie;
    std::string stored = instance.m_folder.ReadFile("jar.txt");
    EXPECT_NE(std::string::npos, stored.find("#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\tusid\t")) << stored;

    // Over TLS (the server's own certificate) the cookie is never sent in the clear.
    std::string secure = Curl(instance, "-k -d username=alice -d password=secret https://127.0.0.1:" +
                                            std::to_string(TCP_PORT) + "/userlogin");
    EXPECT_NE(std::string::npos, secure.find("==; Path=/; HttpOnly; SameSite=Lax; Secure\r\n")) << secure;

    // A posted target is followed only within this server.
    for (const auto& target : std::vector<std::pair<std::string, std::string>>{
             {"https://evil.example/", "/user_menu"},
             {"//evil.example/x", "/user_menu"},
             {"/user/interactive.html?a=1&b=2", "/user/interactive.html?a=1&amp;b=2"}})
    {
        std::string page = Curl(instance, "-d username=alice -d password=secret --data-urlencode 'redirect=" +
                                              target.first + "' " + URL + "/userlogin");
        EXPECT_NE(std::string::npos, page.find("content='1;url=" + target.second + "'")) << page;
    }

    EXPECT_EQ("400", CurlCode(instance, "-b " + jar + " " + URL + "/websocket_auth"));
    EXPECT_EQ("401", CurlCode(instance, "-b usid=AAAAAAAAAAAAAAAAAAAAAA== " + URL + "/websocket_auth"));
    EXPECT_EQ("401", CurlCode(instance, URL + "/websocket_auth"));

    std::string log = StopAndReadLogs(instance);
    // Only the request with the cookie: the form's logins give their user to the cookie, not to
    // the connection.
    EXPECT_EQ(1, CountOccurrences(log, "Remote monitor accepted locally")) << log;
    EXPECT_NE(std::string::npos, log.find("User Rejection (internal permissions)")) << log;
    for (const char* secret : {"secret", "guess-2"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

// Posted bodies: a small one to a page nobody serves is answered 404, one past 4,096 bytes
// 413, and in both cases the same connection serves the next request.
TEST(ServerProgramHttpPeers, PostedBodiesAreAnsweredAndTheConnectionStaysUsable)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    StartServer(instance, ALICE_ONLY_PARAMETERS);
    ASSERT_TRUE(instance.m_folder.WriteFile("small.bin", std::string(100, 's')));
    ASSERT_TRUE(instance.m_folder.WriteFile("large.bin", std::string(5000, 'l')));

    struct SCase
    {
        const char* m_pszFile;
        const char* m_pszStatus;
    };
    for (const SCase& c : {SCase{"small.bin", "HTTP/1.1 404 Not Found\r\n"},
                           SCase{"large.bin", "HTTP/1.1 413 content too large\r\n"}})
    {
        std::string out = Curl(instance, "-v -X POST --data-binary @" + instance.m_folder.Path(c.m_pszFile) + " " + URL +
                                             "/upload --next -s -i -v --max-time 15 " + URL + "/");
        EXPECT_NE(std::string::npos, out.find(c.m_pszStatus)) << c.m_pszFile << "\n" << out;
        size_t second = out.find("HTTP/1.1 200 OK\r\n");
        EXPECT_NE(std::string::npos, second) << c.m_pszFile << "\n" << out;
        EXPECT_LT(out.find(c.m_pszStatus), second) << c.m_pszFile << "\n" << out;
        EXPECT_NE(std::string::npos, out.find("<title>Zededer</title>")) << c.m_pszFile << "\n" << out;
        EXPECT_NE(std::string::npos, out.find("Re-using existing connection")) << c.m_pszFile << "\n" << out;
    }

    std::string log = StopAndReadLogs(instance);
    (void)log;
}

// GStreamer's rtspsrc answers the server's Digest challenge in the short form of RFC 2069
// (no qop): it is let in (the stream then names no registered device: 404), and its
// attempts do not lock the user out.
TEST(ServerProgramHttpPeers, RtspsrcLogsInWithTheShortDigestForm)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(1);
    // Kept in the clear, so that the challenge asks for Digest.
    tables.SetUserEntry(0, L"alice", L"secret", true);
    tables.SetNumDefaultUserAccessPermissionEntries(1);
    tables.SetDefaultUserAccessPermissionEntry(0, L"alice", EDAL_LEVEL_ADMINISTRATIVE);
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    std::string parameters;
    document.GetXML(parameters);
    StartServer(instance, parameters.c_str());

    const std::string location = "rtsp://127.0.0.1:" + std::to_string(TCP_PORT) + "/stream/device_41_camera_1.sdp";
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        std::string out = RunInside(instance, "timeout 60 gst-launch-1.0 rtspsrc location=" + location +
                                                  " user-id=alice user-pw=secret protocols=tcp ! fakesink");
        EXPECT_NE(std::string::npos, out.find("Not Found")) << out;
        EXPECT_EQ(std::string::npos, out.find("Unauthorized")) << out;
    }
    // The user is not locked out.
    EXPECT_EQ("400", CurlCode(instance, "--digest -u alice:secret " + URL + "/websocket_auth"));

    std::string log = StopAndReadLogs(instance);
    EXPECT_EQ(4, CountOccurrences(log, "Remote monitor accepted locally")) << log;
    EXPECT_EQ(std::string::npos, log.find("secret"));
}

// ffprobe's RTSP client on the messaging port: the server answers its first request (OPTIONS)
// with RTSP 404 and the request's CSeq, which ffprobe reports, and goes on serving HTTP.
TEST(ServerProgramHttpPeers, FfprobeReportsTheRtspNotFound)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    StartServer(instance, ALICE_ONLY_PARAMETERS);

    std::string out = RunInside(instance, "timeout 30 ffprobe -hide_banner -rw_timeout 10000000 rtsp://127.0.0.1:" +
                                        std::to_string(TCP_PORT) + "/live/device_7_camera_1 2>&1; echo \"exit $?\"");
    // A path that names no device stream.
    EXPECT_NE(std::string::npos, out.find("method DESCRIBE failed: 404 Not Found")) << out;
    // The reply carries the request's sequence number.
    EXPECT_EQ(std::string::npos, out.find("CSeq")) << out;
    EXPECT_EQ(std::string::npos, out.find("exit 0")) << out;
    EXPECT_EQ(std::string::npos, out.find("exit 124")) << out;
    EXPECT_EQ("200", CurlCode(instance, URL + "/"));

    StopAndReadLogs(instance);
}

// A user name and password in the query of a page other than the root identify the
// connection; the password reaches neither the logs nor the server's output.
TEST(ServerProgramHttpPeers, APasswordInTheQueryIdentifiesAndIsNeverLogged)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    StartServer(instance, ALICE_ONLY_PARAMETERS);

    EXPECT_EQ("400", CurlCode(instance, "'" + URL + "/websocket_auth?username=alice&password=secret'"));
    EXPECT_EQ("401", CurlCode(instance, "'" + URL + "/websocket_auth?username=alice&password=guess-3'"));
    std::string page = Curl(instance, "'" + URL + "/user_menu?username=alice&password=secret'");
    EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK\r\n")) << page;
    EXPECT_NE(std::string::npos, page.find("You are logged in as alice.")) << page;

    std::string log = StopAndReadLogs(instance);
    EXPECT_EQ(2, CountOccurrences(log, "Remote monitor accepted locally")) << log;
    std::string output = instance.m_server.Output();
    for (const char* secret : {"secret", "guess-3"})
    {
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
        EXPECT_EQ(std::string::npos, output.find(secret)) << secret;
    }
}
