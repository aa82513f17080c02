// The WebSocket server side over an in-memory connection: the upgrade answer and its refusals,
// the frame reader (frames cut at every byte, the three length forms, masks, control frames,
// fragments, oversized and unmasked frames), the browser's JSON messages and the frame writer.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Connections/HttpReadContext.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Connections/UserSessionCookiesMap.h"
#include "Data/JSONObjectPtr.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"

using contexttest::CContextHarness;
using contexttest::CHubHolder;
typedef CMessagingConnnectionContext MCC;

namespace
{

const char RFC_KEY[] = "dGhlIHNhbXBsZSBub25jZQ==";
const char UPGRADE_REPLY[] = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: vuz\r\n\r\n";
const char BAD_REQUEST[] = "HTTP/1.1 400 Bad Request";
const unsigned char MASK[4] = {0x37, 0xFA, 0x21, 0x3D};

enum
{
    OP_CONT = 0,
    OP_TEXT = 1,
    OP_BINARY = 2,
    OP_CLOSE = 8,
    OP_PING = 9,
    OP_PONG = 10
};

std::string UpgradeRequest(const std::string& extra, const std::string& path = "/websocket",
                           const std::string& method = "GET")
{
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:12654\r\nConnection: Upgrade\r\n"
           "Upgrade: websocket\r\nSec-WebSocket-Key: " + RFC_KEY + "\r\nSec-WebSocket-Version: 13\r\n" + extra +
           "\r\n";
}

// A client frame: the first byte as given, the shortest length form unless one is forced
// (7, 16 or 64), masked unless told otherwise.
std::string Frame(int first, const std::string& payload, bool masked = true, int form = 0,
                  unsigned long long declared = ~0ULL)
{
    unsigned long long length = declared == ~0ULL ? payload.size() : declared;
    if (!form)
        form = length <= 125 ? 7 : length <= 0xFFFF ? 16 : 64;
    std::string frame(1, char(first));
    unsigned char maskBit = masked ? 0x80 : 0;
    if (form == 7)
        frame += char(maskBit | length);
    else if (form == 16)
    {
        frame += char(maskBit | 126);
        frame += char((length >> 8) & 0xFF);
        frame += char(length & 0xFF);
    }
    else
    {
        frame += char(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += char((length >> shift) & 0xFF);
    }
    if (masked)
        frame.append(reinterpret_cast<const char*>(MASK), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        frame += masked ? char(payload[i] ^ MASK[i % 4]) : payload[i];
    return frame;
}

std::string Text(const std::string& payload, bool final = true)
{
    return Frame((final ? 0x80 : 0) | OP_TEXT, payload);
}

std::string CloseCode(int code)
{
    return std::string{char(code >> 8), char(code & 0xFF)};
}

struct SFrame
{
    int m_iFirst;
    std::string m_sPayload;
    size_t m_uHeaderSize;
};

// The server's frames; a masked or cut frame fails the test.
std::vector<SFrame> ParseFrames(const std::string& bytes)
{
    std::vector<SFrame> frames;
    size_t at = 0;
    while (at < bytes.size())
    {
        EXPECT_LE(at + 2, bytes.size());
        if (at + 2 > bytes.size())
            break;
        unsigned char second = static_cast<unsigned char>(bytes[at + 1]);
        EXPECT_EQ(0, second & 0x80) << "server frames are not masked";
        unsigned long long length = second & 0x7F;
        size_t header = 2;
        if (length == 126)
            header = 4;
        else if (length == 127)
            header = 10;
        if (at + header > bytes.size())
        {
            ADD_FAILURE() << "cut header";
            break;
        }
        if (header > 2)
        {
            length = 0;
            for (size_t i = 2; i < header; ++i)
                length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
        }
        if (at + header + length > bytes.size())
        {
            ADD_FAILURE() << "cut payload";
            break;
        }
        frames.push_back({static_cast<unsigned char>(bytes[at]), bytes.substr(at + header, length), header});
        at += header + length;
    }
    return frames;
}

std::string CookieMessage(const std::string& cookie)
{
    return "{\"MessageType\": \"vuz:CookieMonitorIdentification\", \"CookieValue\": \"" + cookie + "\"}";
}

// The JSON message of a server text frame.
std::string MessageType(const SFrame& frame, std::string* user = nullptr)
{
    CJSONObjectPtr object;
    if (!object.FromText(frame.m_sPayload.data(), static_cast<int>(frame.m_sPayload.size())))
        return "(no JSON)";
    std::string type;
    object.GetValue(L"MessageType", type);
    if (user)
        object.GetValue(L"User", *user);
    return type;
}

class WebSocketServerSide : public ::testing::Test
{
protected:
    WebSocketServerSide() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger) {}

    // A context that has answered the upgrade.
    void Upgrade(CContextHarness& harness)
    {
        ASSERT_TRUE(harness.Feed(UpgradeRequest("Sec-WebSocket-Protocol: vuz\r\n")));
        ASSERT_EQ(UPGRADE_REPLY, harness.Connection()->TakeSent());
        ASSERT_EQ(ECF_WEB_SOCKET, harness->GetConnectionFormatValue());
        m_uDelivered = UpgradeRequest("Sec-WebSocket-Protocol: vuz\r\n").size();
    }

    // The bytes arrive one by one, a readable event for each; what the server sent before
    // the last byte is returned in early.
    std::string FeedByteByByte(CContextHarness& harness, const std::string& bytes, std::string& early)
    {
        harness.Connection()->Deliver(bytes);
        for (size_t i = 1; i < bytes.size(); ++i)
        {
            harness.Connection()->SetVisible(m_uDelivered + i);
            EXPECT_TRUE(harness->Conversation());
        }
        early = harness.Connection()->TakeSent();
        m_uDelivered += bytes.size();
        harness.Connection()->SetVisible(m_uDelivered);
        harness->Conversation();
        return harness.Connection()->TakeSent();
    }

    std::vector<SFrame> Exchange(CContextHarness& harness, const std::string& bytes)
    {
        m_uDelivered += bytes.size();
        harness.Connection()->Deliver(bytes);
        harness.Connection()->SetVisible(m_uDelivered);
        harness->Conversation();
        return ParseFrames(harness.Connection()->TakeSent());
    }

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
    size_t m_uDelivered = 0;
};

// The same fixture for the tests that start threads.
class WebSocketFrameWriterThreads : public WebSocketServerSide
{
};

} // namespace

TEST_F(WebSocketServerSide, TheUpgradeIsAnsweredWithTheAcceptValueOfTheKey)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    Upgrade(harness);
    EXPECT_EQ(MCC::WSFS_HEADER, harness->GetWebSocketFrameState());
    EXPECT_TRUE(m_logger.Has(std::wstring(L"HTTP Protocol Upgrade to WebSocket")));
    EXPECT_TRUE(harness->IsActive());
    // The upgrade headers went with the request.
    EXPECT_EQ("", harness->GetHttpReadContext()->m_sUpgrade);
}

TEST_F(WebSocketServerSide, OnlyAnAcceptableUpgradeOnAWebSocketPathIsAnswered)
{
    m_hub->GetAccessPermissionTables()->SetNumUserEntries(1);
    m_hub->GetAccessPermissionTables()->SetUserEntry(0, L"alice", L"secret-a", true);
    struct SCase
    {
        const char* m_pszName;
        std::string m_sRequest;
        const char* m_pszReplyStart;  // "" nothing answered at once
        bool m_bUpgraded;
    };
    const std::string vuz = "Sec-WebSocket-Protocol: vuz\r\n";
    const std::string base = UpgradeRequest(vuz);
    auto replacedIn = [](std::string request, const std::string& from, const std::string& to) {
        request.replace(request.find(from), from.size(), to);
        return request;
    };
    auto replaced = [&](const std::string& from, const std::string& to) { return replacedIn(base, from, to); };
    const std::string ownOriginOtherCase = replacedIn(UpgradeRequest(vuz + "Origin: HTTPS://VUZ.example:443\r\n"),
                                                      "127.0.0.1:12654", "vuz.example:443");
    const SCase cases[] = {
        {"plain", base, UPGRADE_REPLY, true},
        {"more connection tokens", replaced("Connection: Upgrade", "Connection: keep-alive, Upgrade"),
         UPGRADE_REPLY, true},
        {"capital upgrade", replaced("Upgrade: websocket", "Upgrade: WebSocket"), BAD_REQUEST, false},
        {"no subprotocol", UpgradeRequest(""), BAD_REQUEST, false},
        {"other subprotocol", UpgradeRequest("Sec-WebSocket-Protocol: chat\r\n"), BAD_REQUEST, false},
        {"own origin", UpgradeRequest(vuz + "Origin: http://127.0.0.1:12654\r\n"), UPGRADE_REPLY, true},
        {"own origin, other letter case", ownOriginOtherCase, UPGRADE_REPLY, true},
        {"foreign origin", UpgradeRequest(vuz + "Origin: http://evil.example\r\n"), BAD_REQUEST, false},
        {"origin of another port", UpgradeRequest(vuz + "Origin: http://127.0.0.1:8080\r\n"), BAD_REQUEST, false},
        {"null origin", UpgradeRequest(vuz + "Origin: null\r\n"), BAD_REQUEST, false},
        {"origin without host", replaced("Host: 127.0.0.1:12654\r\n", "Origin: http://127.0.0.1:12654\r\n"),
         BAD_REQUEST, false},
        {"other letter case of the path", UpgradeRequest(vuz, "/WebSocket"), "HTTP/1.1 404 Not Found", false},
        {"HEAD", UpgradeRequest(vuz, "/websocket", "HEAD"), BAD_REQUEST, false},
        {"auth route without a user", UpgradeRequest(vuz, "/websocket_auth"), "", false},
        {"auth route with a user", UpgradeRequest(vuz + "Authorization: Basic YWxpY2U6c2VjcmV0LWE=\r\n",
                                                  "/websocket_auth"),
         UPGRADE_REPLY, true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        CContextHarness harness(m_hub.Get(), &m_logger);
        EXPECT_TRUE(harness.Feed(c.m_sRequest));
        std::string reply = harness.Connection()->TakeSent();
        if (c.m_bUpgraded)
            EXPECT_EQ(c.m_pszReplyStart, reply);
        else
            EXPECT_EQ(0u, reply.find(c.m_pszReplyStart)) << reply;
        EXPECT_EQ(c.m_bUpgraded, harness->GetConnectionFormatValue() == ECF_WEB_SOCKET);
        EXPECT_TRUE(harness->IsActive());
    }
    EXPECT_TRUE(m_logger.Has(std::wstring(L"WebSocket upgrade from a foreign origin refused")));
}

// Each length form, cut at every byte: the message is handled once, after its last byte.
TEST_F(WebSocketServerSide, FramesCutAtEveryByteAreReadInAllLengthForms)
{
    struct SCase
    {
        size_t m_uSize;
        int m_iForm;
        size_t m_uHeaderSize;
    };
    const SCase cases[] = {
        {100, 7, 6},   {125, 7, 6},       {126, 16, 8},      {300, 16, 8},  {65535, 16, 8},
        {65536, 64, 14}, {70000, 64, 14}, {100, 64, 14},  // a long form for a short payload
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_uSize);
        CContextHarness harness(m_hub.Get(), &m_logger);
        Upgrade(harness);
        std::string message = CookieMessage("unknown");
        message.resize(c.m_uSize, ' ');
        std::string frame = Frame(0x80 | OP_TEXT, message, true, c.m_iForm);
        ASSERT_EQ(c.m_uHeaderSize + c.m_uSize, frame.size());
        std::string early;
        std::string last = FeedByteByByte(harness, frame, early);
        EXPECT_EQ("", early);
        std::vector<SFrame> frames = ParseFrames(last);
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(0x80 | OP_TEXT, frames[0].m_iFirst);
        EXPECT_EQ("Cookie-Rejected", MessageType(frames[0]));
        EXPECT_EQ(MCC::WSFS_HEADER, harness->GetWebSocketFrameState());
    }
}

TEST_F(WebSocketServerSide, ControlFramesAreAnsweredAndFragmentsJoined)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    Upgrade(harness);
    // A ping is answered with its payload; a pong and an empty ping need no more than that.
    std::vector<SFrame> frames = Exchange(harness, Frame(0x80 | OP_PING, "abc") + Frame(0x80 | OP_PONG, "x") +
                                                       Frame(0x80 | OP_PING, ""));
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(0x80 | OP_PONG, frames[0].m_iFirst);
    EXPECT_EQ("abc", frames[0].m_sPayload);
    EXPECT_EQ(0x80 | OP_PONG, frames[1].m_iFirst);
    EXPECT_EQ("", frames[1].m_sPayload);

    // Three fragments with a ping among them, each cut at every byte.
    std::string message = CookieMessage("unknown");
    std::string fragments = Text(message.substr(0, 10), false) + Frame(OP_CONT, message.substr(10, 20)) +
                            Frame(0x80 | OP_PING, "p") + Frame(0x80 | OP_CONT, message.substr(30));
    std::string early;
    frames = ParseFrames(FeedByteByByte(harness, fragments, early));
    std::vector<SFrame> before = ParseFrames(early);
    ASSERT_EQ(1u, before.size());
    EXPECT_EQ(0x80 | OP_PONG, before[0].m_iFirst);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ("Cookie-Rejected", MessageType(frames[0]));

    // An empty final fragment ends the message too.
    frames = Exchange(harness, Text(message, false) + Frame(0x80 | OP_CONT, ""));
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ("Cookie-Rejected", MessageType(frames[0]));

    // A close is answered with its code and ends the connection (an empty one with an
    // empty close).
    frames = Exchange(harness, Frame(0x80 | OP_CLOSE, CloseCode(1000) + "bye"));
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(0x80 | OP_CLOSE, frames[0].m_iFirst);
    EXPECT_EQ(CloseCode(1000), frames[0].m_sPayload);
    EXPECT_FALSE(harness->IsActive());

    CContextHarness second(m_hub.Get(), &m_logger);
    m_uDelivered = 0;
    Upgrade(second);
    frames = Exchange(second, Frame(0x80 | OP_CLOSE, ""));
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(0x80 | OP_CLOSE, frames[0].m_iFirst);
    EXPECT_EQ("", frames[0].m_sPayload);
    EXPECT_FALSE(second->IsActive());
}

// Frames that break the protocol or pass the size bound end the connection with a close
// frame of their code, before any payload is read.
TEST_F(WebSocketServerSide, BrokenAndOversizedFramesEndTheConnectionWithTheirCloseCode)
{
    const std::string message = CookieMessage("unknown");
    const std::string bigPart(600000, ' ');
    struct SCase
    {
        const char* m_pszName;
        std::string m_sBytes;
        int m_iCode;
    };
    const SCase cases[] = {
        {"unmasked", Frame(0x80 | OP_TEXT, message, false), 1002},
        {"reserved bit", Frame(0xC0 | OP_TEXT, message), 1002},
        {"unknown opcode", Frame(0x80 | 3, message), 1002},
        {"continuation of nothing", Frame(0x80 | OP_CONT, message), 1002},
        {"new message inside another", Text("{", false) + Text(message), 1002},
        {"long ping", Frame(0x80 | OP_PING, std::string(126, 'p')), 1002},
        {"fragmented ping", Frame(OP_PING, "p"), 1002},
        {"close with one byte", Frame(0x80 | OP_CLOSE, "x"), 1002},
        {"close with a code no peer sends", Frame(0x80 | OP_CLOSE, CloseCode(1005)), 1002},
        {"close with an unassigned code", Frame(0x80 | OP_CLOSE, CloseCode(2000)), 1002},
        {"one byte over the bound", Frame(0x80 | OP_TEXT, "", true, 64, 1048577), 1009},
        {"64-bit length", Frame(0x80 | OP_BINARY, "", true, 64, 1ULL << 63), 1009},
        {"length of 2^32", Frame(0x80 | OP_BINARY, "", true, 64, 1ULL << 32), 1009},
        {"fragments over the bound", Text(bigPart, false) + Frame(0x80 | OP_CONT, "", true, 64, 600000), 1009},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        CContextHarness harness(m_hub.Get(), &m_logger);
        Upgrade(harness);
        EXPECT_FALSE(harness.Feed(c.m_sBytes));
        std::vector<SFrame> frames = ParseFrames(harness.Connection()->TakeSent());
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(0x80 | OP_CLOSE, frames[0].m_iFirst);
        EXPECT_EQ(CloseCode(c.m_iCode), frames[0].m_sPayload);
        EXPECT_FALSE(harness->IsActive());
    }
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Web Socket frame not masked")));
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Web Socket message too long")));
}

TEST_F(WebSocketServerSide, AMessageOfExactlyTheBoundIsTaken)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    Upgrade(harness);
    std::string message = CookieMessage("unknown");
    std::string first(message.substr(0, 5));
    std::string rest(message.substr(5));
    rest.resize(MCC::MAX_WEB_SOCKET_MESSAGE - first.size(), ' ');
    std::vector<SFrame> frames = Exchange(harness, Text(first, false) + Frame(0x80 | OP_CONT, rest));
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ("Cookie-Rejected", MessageType(frames[0]));
    EXPECT_TRUE(harness->IsActive());
}

TEST_F(WebSocketServerSide, TheBrowsersMessagesAreUnderstood)
{
    std::string cookie;
    m_hub->GetUserSessionCookies()->CreateCookie(cookie, L"alice");
    std::string nameless;
    m_hub->GetUserSessionCookies()->CreateCookie(nameless, L"");
    struct SCase
    {
        const char* m_pszName;
        std::string m_sPayload;
        int m_iFirst;
        const char* m_pszReply;  // "" none
    };
    const SCase cases[] = {
        {"plain text", "hello", 0x80 | OP_TEXT, ""},
        {"XML", "<vuz:Message/>", 0x80 | OP_TEXT, ""},
        {"binary", std::string("\x01\x02\x00\x7b", 4), 0x80 | OP_BINARY, ""},
        {"no message type", "{\"CookieValue\": \"x\"}", 0x80 | OP_TEXT, ""},
        {"unknown message type", "{\"MessageType\": \"vuz:Other\"}", 0x80 | OP_TEXT, ""},
        {"alive", "{\"MessageType\": \"vuz:Alive\"}", 0x80 | OP_TEXT, ""},
        {"cookie identification without a cookie", "{\"MessageType\": \"vuz:CookieMonitorIdentification\"}",
         0x80 | OP_TEXT, ""},
        {"unknown cookie", CookieMessage("0123"), 0x80 | OP_TEXT, "Cookie-Rejected"},
        {"cookie of a user without a name", CookieMessage(nameless), 0x80 | OP_TEXT, "Cookie-Rejected"},
        {"cookie as a binary message", CookieMessage(cookie), 0x80 | OP_BINARY, "Welcome"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        CContextHarness harness(m_hub.Get(), &m_logger);
        Upgrade(harness);
        std::vector<SFrame> frames = Exchange(harness, Frame(c.m_iFirst, c.m_sPayload));
        if (!*c.m_pszReply)
        {
            EXPECT_TRUE(frames.empty());
        }
        else
        {
            ASSERT_FALSE(frames.empty());
            EXPECT_EQ(c.m_pszReply, MessageType(frames.back()));
        }
        EXPECT_TRUE(harness->IsActive());
    }
    EXPECT_EQ(1, m_logger.CountAt(L"WebSocket Client is alive!", IBaseLogger::SEV_WARNING));
}

TEST_F(WebSocketServerSide, AnAcceptedCookieIsWelcomedEveryTimeAndOpensDeviceDatagramsOnce)
{
    std::string cookie;
    m_hub->GetUserSessionCookies()->CreateCookie(cookie, L"alice");
    CContextHarness harness(m_hub.Get(), &m_logger);
    Upgrade(harness);
    EXPECT_FALSE(harness->IsDeviceDatagramsEnabled());
    for (int round = 0; round < 2; ++round)
    {
        std::vector<SFrame> frames = Exchange(harness, Text(CookieMessage(cookie)));
        // The first time the new monitor channel announces its identifier (XML in a text frame).
        ASSERT_EQ(round ? 1u : 2u, frames.size());
        if (!round)
        {
            EXPECT_NE(std::string::npos, frames[0].m_sPayload.find("Set Monitor ID")) << frames[0].m_sPayload;
            frames.erase(frames.begin());
        }
        std::string user;
        EXPECT_EQ("Welcome", MessageType(frames[0], &user));
        EXPECT_EQ("alice", user);
        EXPECT_TRUE(harness->IsDeviceDatagramsEnabled());
    }
    EXPECT_EQ(L"alice", harness->GetTitle());
}

// The page cannot read the HttpOnly session cookie and sends an empty value: a connection
// already identified is welcomed all the same; one that is not is still refused.
TEST_F(WebSocketServerSide, AnIdentifiedConnectionIsWelcomedWithoutAReadableCookie)
{
    CContextHarness stranger(m_hub.Get(), &m_logger);
    Upgrade(stranger);
    std::vector<SFrame> frames = Exchange(stranger, Text(CookieMessage("")));
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ("Cookie-Rejected", MessageType(frames[0]));

    std::string cookie;
    m_hub->GetUserSessionCookies()->CreateCookie(cookie, L"alice");
    CContextHarness harness(m_hub.Get(), &m_logger);
    Upgrade(harness);
    Exchange(harness, Text(CookieMessage(cookie)));
    frames = Exchange(harness, Text(CookieMessage("")));
    ASSERT_EQ(1u, frames.size());
    std::string user;
    EXPECT_EQ("Welcome", MessageType(frames[0], &user));
    EXPECT_EQ("alice", user);
}

TEST_F(WebSocketServerSide, OutgoingFramesUseTheShortestLengthForm)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    // JSON objects go only on a WebSocket.
    CJSONObjectPtr object;
    object.SetValue(L"MessageType", "x");
    EXPECT_FALSE(harness->SendMessage(object));
    Upgrade(harness);
    struct SCase
    {
        int m_iSize;
        size_t m_uHeaderSize;
    };
    const SCase cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {70000, 10}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_iSize);
        std::string data(static_cast<size_t>(c.m_iSize), 'd');
        EXPECT_TRUE(harness->SendMessageToWebSocket(MCC::WSMT_BINARY, data.data(), c.m_iSize));
        std::string sent = harness.Connection()->TakeSent();
        std::vector<SFrame> frames = ParseFrames(sent);
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(0x80 | OP_BINARY, frames[0].m_iFirst);
        EXPECT_EQ(c.m_uHeaderSize, frames[0].m_uHeaderSize);
        EXPECT_EQ(data, frames[0].m_sPayload);
    }
    EXPECT_TRUE(harness->SendWebSocketAliveMessage());
    std::vector<SFrame> frames = ParseFrames(harness.Connection()->TakeSent());
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(0x80 | OP_TEXT, frames[0].m_iFirst);
    EXPECT_EQ("vuz:Alive", MessageType(frames[0]));
    // A refused write is reported.
    harness.Connection()->RefuseNextSends(1);
    EXPECT_FALSE(harness->SendMessageToWebSocket(MCC::WSMT_TEXT, "t", 1));
}

// Label "threads": WebSocketFrameWriterThreads.*
// Frames written by several threads at once stay whole: each goes out in one write.
TEST_F(WebSocketFrameWriterThreads, FramesFromTwoThreadsNeverMix)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    Upgrade(harness);
    const int FRAMES = 2000;
    std::atomic<int> ready{0};
    auto sender = [&](char fill) {
        // Both start together, so that their writes meet.
        ++ready;
        while (ready.load() < 2)
            std::this_thread::yield();
        for (int i = 0; i < FRAMES; ++i)
        {
            std::string data(static_cast<size_t>(100 + (i * 37) % 400), fill);
            harness->SendMessageToWebSocket(MCC::WSMT_BINARY, data.data(), static_cast<int>(data.size()));
        }
    };
    std::thread first(sender, 'a');
    std::thread second(sender, 'b');
    first.join();
    second.join();
    std::vector<SFrame> frames = ParseFrames(harness.Connection()->TakeSent());
    ASSERT_EQ(2u * FRAMES, frames.size());
    for (const SFrame& frame : frames)
    {
        ASSERT_FALSE(frame.m_sPayload.empty());
        EXPECT_EQ(std::string::npos, frame.m_sPayload.find_first_not_of(frame.m_sPayload[0]));
    }
}
