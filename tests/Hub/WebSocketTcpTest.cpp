// The interactive page's WebSocket over real TCP against Python's websockets client: the
// handshake with the "vuz" subprotocol, the cookie identification, the alive message, the
// server's text frames, a ping, the close handshake and a foreign Origin refused.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Connections/UserSessionCookiesMap.h"
#include "Data/JSONObjectPtr.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Support/HubTestSupport.h"
#include "Support/WaitUntil.h"

namespace
{

// The client: one JSON line per step on its standard output.
const char CLIENT_SCRIPT[] = R"PY(
import asyncio, json, sys
import websockets

port, cookie, origin = sys.argv[1], sys.argv[2], sys.argv[3]
uri = "ws://127.0.0.1:%s/websocket" % port

def report(**fields):
    print(json.dumps(fields), flush=True)

async def session():
    async with websockets.connect(uri, subprotocols=["vuz"], origin=origin, open_timeout=20,
                                  close_timeout=20, ping_interval=None, max_size=None) as ws:
        report(step="open", subprotocol=ws.subprotocol)
        await ws.send(json.dumps({"MessageType": "vuz:CookieMonitorIdentification", "CookieValue": cookie}))
        while True:
            text = await asyncio.wait_for(ws.recv(), 20)
            if isinstance(text, str) and text.startswith("<"):
                report(step="xml", text=text)
                continue
            report(step="json", message=json.loads(text), text=isinstance(text, str))
            break
        await ws.send(json.dumps({"MessageType": "vuz:Alive"}))
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 20)
        report(step="pong")
        await ws.close(code=1000)
        report(step="closed", code=ws.close_code)

async def refused():
    try:
        async with websockets.connect(uri, subprotocols=["vuz"], origin=origin, open_timeout=20):
            report(step="open")
    except websockets.exceptions.InvalidStatusCode as error:
        report(step="refused", status=error.status_code)

asyncio.run(session() if cookie != "-" else refused())
)PY";

// An interpreter that has the websockets module (Debian python3-websockets); empty when none.
std::string FindPython()
{
    // The system interpreter is tried first, then whichever python3 the PATH finds.
    for (const char* candidate : {"/usr/bin/python3", "python3"})
    {
        // The exit status is 0 only when the interpreter exists and the import succeeds, so one
        // command checks both. Its output is discarded to keep the test log readable.
        std::string command = std::string(candidate) + " -c 'import websockets' > /dev/null 2>&1";
        if (std::system(command.c_str()) == 0)
            return candidate;
    }
    return std::string();
}

// Runs the Python script as a separate process against the serving hub and turns each line it
// prints into a JSON object, so a test can judge the client's view step by step. The hub's own
// view is checked through its log.
class HubWebSocketTcp : public hubtest::CServingHubTest
{
protected:
    HubWebSocketTcp() : hubtest::CServingHubTest(1) {}

    // The client's JSON lines.
    std::vector<CJSONObjectPtr> RunClient(const std::string& cookie, const std::string& origin)
    {
        std::vector<CJSONObjectPtr> lines;
        std::string python = FindPython();
        // ASSERT macros need a function returning void, so failures here are reported with EXPECT
        // and followed by an explicit return of the empty list.
        EXPECT_FALSE(python.empty()) << "Python's websockets is missing (Debian package python3-websockets)";
        if (python.empty())
            return lines;
        // A writable array, because mkstemp replaces the X characters in place with the name it
        // chose.
        char name[] = "/tmp/vuz_ws_client_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        if (fd < 0)
            return lines;
        // Only the unique name is needed from here on; the script is written through a stream of
        // its own.
        close(fd);
        // The temporary stream is destroyed at the end of this statement, so the script is flushed
        // and closed before the interpreter opens it.
        std::ofstream(name) << CLIENT_SCRIPT;
        // The timeout command ends a client that hangs, which also ends the reading loop below.
        // Standard error is merged into the output, so a Python traceback arrives as lines that
        // are not JSON and fails the test with its text.
        std::string command = "timeout 90 " + python + " " + name + " " + std::to_string(m_tcpPort.Port()) + " " +
                              cookie + " '" + origin + "' 2>&1";
        if (FILE* pipe = popen(command.c_str(), "r"))
        {
            // One fgets call must take a whole line, since a part of one would not parse as JSON;
            // this leaves room for 65535 characters, line end included.
            char buffer[65536];
            while (std::fgets(buffer, sizeof(buffer), pipe))
            {
                CJSONObjectPtr line;
                if (line.FromText(buffer, static_cast<int>(std::strlen(buffer))))
                    lines.push_back(line);
                else
                    ADD_FAILURE() << "client: " << buffer;
            }
            pclose(pipe);
        }
        // The script can go now, because pclose has waited for the client to end.
        std::remove(name);
        return lines;
    }

    // The result of GetValue is ignored, as the callers compare the text with the one they expect.
    static std::string Text(const CJSONObjectPtr& line, const wchar_t* name)
    {
        std::string value;
        line.GetValue(name, value);
        return value;
    }
};

} // namespace

// Label "threads": HubWebSocketTcp.*
TEST_F(HubWebSocketTcp, ThePageSessionRunsWithARealClient)
{
    std::string cookie;
    m_pHub->GetUserSessionCookies()->CreateCookie(cookie, L"alice");
    // Same scheme, host and port as the server the client connects to, so the hub sees its own
    // origin.
    std::string origin = "http://127.0.0.1:" + std::to_string(m_tcpPort.Port());
    std::vector<CJSONObjectPtr> lines = RunClient(cookie, origin);
    // One line each for open, xml, json, pong and closed. This must be fatal, because the indexes
    // below rely on it.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("open", Text(lines[0], L"step"));
    EXPECT_EQ("vuz", Text(lines[0], L"subprotocol"));
    // The new monitor channel's identifier comes first, as XML in a text frame.
    EXPECT_EQ("xml", Text(lines[1], L"step"));
    EXPECT_NE(std::string::npos, Text(lines[1], L"text").find("Set Monitor ID"));
    EXPECT_EQ("json", Text(lines[2], L"step"));
    bool text = false;
    // The script reports here whether the frame arrived as a Python str, which the websockets
    // library gives for text frames and not for binary ones.
    EXPECT_TRUE(lines[2].GetValue(L"text", text));
    EXPECT_TRUE(text);
    CJSONObjectPtr welcome = lines[2].GetObject(L"message");
    EXPECT_EQ("Welcome", Text(welcome, L"MessageType"));
    EXPECT_EQ("alice", Text(welcome, L"User"));
    // The client prints this only after the pong to its own ping has arrived.
    EXPECT_EQ("pong", Text(lines[3], L"step"));
    EXPECT_EQ("closed", Text(lines[4], L"step"));
    int code = 0;
    EXPECT_TRUE(lines[4].GetValue(L"code", code));
    EXPECT_EQ(1000, code);
    EXPECT_TRUE(m_logger.Has(std::wstring(L"HTTP Protocol Upgrade to WebSocket")));
    // The alive message gets no answer that the client reports, so the hub's log is the evidence
    // that it arrived.
    EXPECT_TRUE(m_logger.Has(std::wstring(L"WebSocket Client is alive!")));
}

// No cookie is created here, so the value sent belongs to no session. The handshake itself still
// succeeds; the refusal comes as a message.
TEST_F(HubWebSocketTcp, AnUnknownCookieIsRejected)
{
    std::string origin = "http://127.0.0.1:" + std::to_string(m_tcpPort.Port());
    std::vector<CJSONObjectPtr> lines = RunClient("0123456789abcdef", origin);
    ASSERT_LE(2u, lines.size());
    // The JSON answer directly follows the open step: unlike in the accepted session, no XML with
    // a monitor identifier precedes it.
    EXPECT_EQ("json", Text(lines[1], L"step"));
    EXPECT_EQ("Cookie-Rejected", Text(lines[1].GetObject(L"message"), L"MessageType"));
}

TEST_F(HubWebSocketTcp, AForeignOriginIsRefused)
{
    // The cookie "-" makes the script run refused(), which only attempts the handshake and reports
    // the HTTP status.
    std::vector<CJSONObjectPtr> lines = RunClient("-", "http://evil.example");
    // A single line shows that the connection was never opened.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("refused", Text(lines[0], L"step"));
    int status = 0;
    EXPECT_TRUE(lines[0].GetValue(L"status", status));
    EXPECT_EQ(400, status);
    EXPECT_TRUE(m_logger.Has(std::wstring(L"WebSocket upgrade from a foreign origin refused")));
}
