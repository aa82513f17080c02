#include <gtest/gtest.h>

#include <linux/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;

namespace
{

// curl inside the namespace: the status line, the headers and the body it received.
std::string Curl(SServerInstance& instance, const std::string& arguments)
{
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 " + arguments +
                   " http://127.0.0.1:" + std::to_string(TCP_PORT) + "/ 2>&1");
}

// Raw peers, one connection each and all at once: each sends its bytes whole and reads until
// the server closes (or, for a connection the server keeps, until the peer's own time-out).
// Each prints its name, the status codes it received, how its connection ended ("closed",
// "reset" or "open") and the CSeq values of the answers. With an argument (case names joined
// by commas), only those cases run, one after the other.
const char FRAMING_PEERS[] = R"PY(
import re, socket, sys, threading

def exchange(data, timeout):
    s = socket.create_connection(('127.0.0.1', 12654), timeout=5)
    s.settimeout(timeout)
    got = b''
    end = 'open'
    try:
        s.sendall(data)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                end = 'closed'
                break
            got += chunk
    except (ConnectionResetError, BrokenPipeError):
        end = 'reset'
    except socket.timeout:
        end = 'open'
    s.close()
    statuses = re.findall(rb'(?:^|\n)(?:HTTP|RTSP)/1\.[01] (\d{3}) ', got)
    cseqs = re.findall(rb'\nCSeq: (\d+)\r', got)
    return ' '.join(x.decode() for x in statuses) or '-', end, ' '.join(x.decode() for x in cseqs) or '-'

body = b'GET /second HTTP/1.1\r\nHost: a\r\n\r\n'
n = str(len(body)).encode()
def post(lines, rest=body):
    return b'POST /x HTTP/1.1\r\nHost: a\r\n' + lines + b'\r\n\r\n' + rest
def get_line(length):
    return b'GET /' + b'a' * (length - len(b'GET / HTTP/1.1')) + b' HTTP/1.1\r\nHost: a\r\n\r\n'
KEPT = 3
ENDS = 10
cases = [
    ('lower-case length', post(b'content-length: ' + n), KEPT),
    ('two lengths', post(b'Content-Length: ' + n + b'\r\nContent-Length: 5'), ENDS),
    ('length list', post(b'Content-Length: 0, 42'), ENDS),
    ('space before colon', post(b'Content-Length : ' + n), ENDS),
    ('length not a number', post(b'Content-Length: 3x'), ENDS),
    ('negative length', post(b'Content-Length: -3'), ENDS),
    ('length too large', post(b'Content-Length: 99999999999'), ENDS),
    ('chunked', post(b'Transfer-Encoding: chunked', b'5\r\nhello\r\n0\r\n\r\n' + body), ENDS),
    ('chunked and length', post(b'Transfer-Encoding: chunked\r\nContent-Length: ' + n), ENDS),
    ('unknown method', b'PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n' + body, ENDS),
    ('connection close', b'GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n' + body, ENDS),
    ('http/1.0', b'GET / HTTP/1.0\r\n\r\n' + body, ENDS),
    ('http/1.0 keep-alive', b'GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n', KEPT),
    ('answer after a delay', b'GET /websocket_auth HTTP/1.0\r\n\r\n', ENDS),
    ('request line 1201', get_line(1201), KEPT),
    ('request line 8192', get_line(8192), KEPT),
    ('request line 8193', get_line(8193), ENDS),
    ('header line 8193', b'GET / HTTP/1.1\r\nCookie: ' + b'c' * 8185 + b'\r\n\r\n', ENDS),
    ('header block 70 KiB', b'GET / HTTP/1.1\r\n' + (b'X-Pad: ' + b'p' * 991 + b'\r\n') * 70 + b'\r\n', ENDS),
    ('rtsp cseq', b'OPTIONS * RTSP/1.0\r\ncseq: 7\r\n\r\n', KEPT),
    ('rtsp refused', b'DESCRIBE rtsp://127.0.0.1/s RTSP/1.0\r\nCSeq: 9\r\nContent-Length: 1, 2\r\n\r\n', ENDS),
]
for i in range(3):
    cases.append(('request line 100 KiB #%d' % i, get_line(100 * 1024), ENDS))
results = {}
def run(case):
    results[case[0]] = exchange(case[1], case[2])
if len(sys.argv) > 1:
    chosen = sys.argv[1].split(',')
    cases = [case for case in cases if case[0] in chosen]
    for case in cases:
        run(case)
else:
    threads = [threading.Thread(target=run, args=(case,)) for case in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
for case in cases:
    print('%s|%s|%s|%s' % ((case[0],) + results[case[0]]))
)PY";

} // namespace

// Raw peers on the messaging port: a body is framed by its length whatever the case of the
// header's name (never answered as a request of its own); framing that other servers could
// read otherwise, an unknown method and lines or header blocks past their bounds are answered
// 400, 501, 414 or 431 and the connection ends after the answer, with the whole answer read
// by the peer (no reset, even while it still sends); requests that say so end their
// connection after the reply; RTSP answers echo the request's CSeq. Each refusal is logged when
// the refusals come one at a time: logging never waits, so of a burst of them the debug log (a
// small ring between its writes) and the log recorder (a record that finds its lock busy) may
// each drop some.
TEST(ServerProgramHttp, FramingAndLimitsAreAnsweredAndEndTheConnectionCleanly)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", ALICE_ONLY_PARAMETERS));
    ASSERT_TRUE(instance.m_folder.WriteFile("peers.py", FRAMING_PEERS));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    const std::string peers = "ip netns exec " + instance.m_ns.Name() + " /usr/bin/python3 " +
                              instance.m_folder.Path("peers.py");
    std::string out = Capture(peers + " 2>&1");
    const char* expected[] = {
        "lower-case length|404|open|-",
        "two lengths|400|closed|-",
        "length list|400|closed|-",
        "space before colon|400|closed|-",
        "length not a number|400|closed|-",
        "negative length|400|closed|-",
        "length too large|400|closed|-",
        "chunked|501|closed|-",
        "chunked and length|400|closed|-",
        "unknown method|501|closed|-",
        "connection close|200|closed|-",
        "http/1.0|200|closed|-",
        "http/1.0 keep-alive|200|open|-",
        "answer after a delay|401|closed|-",
        // Long request lines are read whole; their path names no page.
        "request line 1201|404|open|-",
        "request line 8192|404|open|-",
        "request line 8193|414|closed|-",
        "header line 8193|431|closed|-",
        "header block 70 KiB|431|closed|-",
        "rtsp cseq|200|open|7",
        "rtsp refused|400|closed|9",
        "request line 100 KiB #0|414|closed|-",
        "request line 100 KiB #1|414|closed|-",
        "request line 100 KiB #2|414|closed|-",
    };
    for (const char* line : expected)
        EXPECT_NE(std::string::npos, out.find(std::string(line) + "\n")) << line << "\n" << out;

    // One refusal of each kind at a time, each after the connection before it ended.
    struct SRefusal
    {
        const char* m_pszAnswer; // a line of expected
        const char* m_pszRecord;
    };
    const SRefusal refusals[] = {
        {"length not a number|400|closed|-", "Invalid HTTP content length"},
        {"space before colon|400|closed|-", "Invalid HTTP header line"},
        {"chunked|501|closed|-", "Unsupported HTTP transfer coding"},
        {"chunked and length|400|closed|-", "Invalid HTTP transfer coding"},
        {"unknown method|501|closed|-", "Unknown HTTP method"},
        {"request line 8193|414|closed|-", "HTTP request line too long"},
        {"header line 8193|431|closed|-", "HTTP request header too large"},
    };
    std::string names;
    for (const SRefusal& refusal : refusals)
    {
        std::string answer = refusal.m_pszAnswer;
        names += (names.empty() ? "" : ",") + answer.substr(0, answer.find('|'));
    }
    std::string one = Capture(peers + " '" + names + "' 2>&1");
    for (const SRefusal& refusal : refusals)
        EXPECT_NE(std::string::npos, one.find(std::string(refusal.m_pszAnswer) + "\n"))
            << refusal.m_pszAnswer << "\n" << one;

    const std::string log = StopAndReadLogs(instance) + instance.m_server.DataFile("ServerLog.xml");
    for (const SRefusal& refusal : refusals)
        EXPECT_NE(std::string::npos, log.find(refusal.m_pszRecord)) << refusal.m_pszRecord;
}

// A browser's Cookie line of more than 1,000 bytes keeps its session cookie: the connection
// that sends it is identified.
TEST(ServerProgramHttp, ALongCookieLineKeepsTheSessionCookie)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", ALICE_ONLY_PARAMETERS));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    const std::string url = "http://127.0.0.1:" + std::to_string(TCP_PORT);
    const std::string inside = "ip netns exec " + instance.m_ns.Name() + " ";

    std::string login = Capture(inside + "curl -s -i --max-time 15 -d username=alice -d password=secret " + url +
                                "/userlogin 2>&1");
    size_t at = login.find("Set-Cookie: usid=");
    ASSERT_NE(std::string::npos, at) << login;
    std::string usid = login.substr(at + 12, login.find(';', at) - at - 12);
    const std::string pad = "pad=" + std::string(1500, 'p') + "; theme=dark; ";
    auto code = [&](const std::string& cookies) {
        return Capture(inside + "curl -s -o /dev/null --max-time 15 -w '%{http_code}' -H 'Cookie: " + cookies + "' " +
                       url + "/websocket_auth 2>&1");
    };
    // Identified, the request gets past the check and, being no WebSocket request, is refused.
    EXPECT_EQ("400", code(usid));
    EXPECT_EQ("400", code(pad + usid));
    EXPECT_EQ("401", code(pad + "usid=AAAAAAAAAAAAAAAAAAAAAA=="));
    StopAndReadLogs(instance);
}

// curl on the messaging port gets the status page with the server's title; with the user name
// and password of the parameters file its connection is identified as alice's; a wrong
// password is refused and no password reaches the logs.
TEST(ServerProgramHttp, CurlGetsTheStatusPageAndBasicAuthorizationIdentifiesTheConnection)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", ALICE_ONLY_PARAMETERS));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    std::string plain = Curl(instance, "");
    EXPECT_EQ(0u, plain.find("HTTP/1.1 200 OK\r\n")) << plain;
    EXPECT_NE(std::string::npos, plain.find("<title>Zededer</title>")) << plain;
    EXPECT_NE(std::string::npos, plain.find("<td>127.0.0.1</td>")) << plain;

    std::string head = Curl(instance, "-I");
    EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(std::string::npos, head.find("<html>")) << head;

    std::string wrong = Curl(instance, "-u alice:guess-1");
    EXPECT_EQ(0u, wrong.find("HTTP/1.1 200 OK\r\n")) << wrong;
    std::string right = Curl(instance, "-u alice:secret");
    EXPECT_EQ(0u, right.find("HTTP/1.1 200 OK\r\n")) << right;

    std::string post = Curl(instance, "-X POST -d a=1");
    EXPECT_EQ(0u, post.find("HTTP/1.1 404 Not Found\r\n")) << post;

    std::string log = StopAndReadLogs(instance);
    EXPECT_EQ(1, CountOccurrences(log, "Remote monitor accepted locally")) << log;
    EXPECT_NE(std::string::npos, log.find("User Rejection (internal permissions)")) << log;
    for (const char* secret : {"secret", "guess-1"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

// Replies of one request each on a kept connection, the status page among them: each reaches the
// peer whole in one TCP segment, its header and body together (the peer counts the segments
// that brought data).
TEST(ServerProgramHttp, EachSmallReplyArrivesInOneSegment)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    struct SRequest
    {
        const char* m_pszRequest;
        const char* m_pszBodyText; // a text the body holds ("" for a reply without body)
    };
    const SRequest requests[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "<th>Your address</th><td>127.0.0.1</td>"},
        {"GET /crossdomain.xml HTTP/1.1\r\nHost: a\r\n\r\n", "cross-domain-policy"},
        {"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", ""},
        {"GET /favicon.ico HTTP/1.1\r\nHost: a\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "<th>Up time</th>"},
    };
    bool ran = instance.m_ns.RunInside([&]() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(TCP_PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        auto dataSegments = [fd]() {
            tcp_info info{};
            socklen_t length = sizeof(info);
            EXPECT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length));
            return info.tcpi_data_segs_in;
        };
        for (const SRequest& request : requests)
        {
            SCOPED_TRACE(request.m_pszRequest);
            unsigned before = dataSegments();
            std::string text = request.m_pszRequest;
            ASSERT_EQ(ssize_t(text.size()), send(fd, text.data(), text.size(), MSG_NOSIGNAL));
            bool head = text.compare(0, 5, "HEAD ") == 0;
            std::string reply;
            size_t whole = std::string::npos;
            while (whole == std::string::npos || reply.size() < whole)
            {
                char buffer[65536];
                ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
                ASSERT_GT(n, 0) << reply;
                reply.append(buffer, size_t(n));
                size_t end = reply.find("\r\n\r\n");
                size_t at = reply.find("Content-Length: ");
                if (end != std::string::npos && at < end)
                    whole = end + 4 + (head ? 0 : std::strtoul(reply.c_str() + at + 16, nullptr, 10));
            }
            EXPECT_EQ(whole, reply.size());
            EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\n")) << reply;
            EXPECT_NE(std::string::npos, reply.find(request.m_pszBodyText)) << reply;
            EXPECT_EQ(1u, dataSegments() - before) << reply;
        }
        close(fd);
    });
    EXPECT_TRUE(ran);
    StopAndReadLogs(instance);
}
