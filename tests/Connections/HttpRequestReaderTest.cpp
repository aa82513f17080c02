/*
 * Feeds raw HTTP and RTSP bytes to a server-side connection context and checks what it answers,
 * what it records about the request and whether the connection goes on. A harness wraps one
 * context around a scripted connection: bytes are delivered or fed in, Conversation reads them,
 * and TakeSent hands over what was written since the last look. The tests therefore depend on call
 * order, because an answer not taken would mix with the next one. Most tables build a new harness
 * for each case, while the logger and hub belong to the fixture and last for the whole test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Connections/HttpReadContext.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"

using contexttest::CContextHarness;
using contexttest::CHubHolder;

namespace
{

// Stops after Content-Type, so that it can be matched as a prefix without fixing the page's
// length. The text/html type also tells a real page from the text/plain refusals.
const char STATUS_OK[] = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
// The answer to a request with "CSeq: 3".
const char RTSP_NOT_FOUND[] = "RTSP/1.0 404 Not Found\r\nCSeq: 3\r\nContent-Length: 0\r\n\r\n";

// A text shorter than the prefix simply compares unequal: compare cuts the range at the end of the
// text, and position 0 is in range even for an empty text.
bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The search resumes one character after the last hit, so overlapping hits count: "aa" is found
// twice in "aaa".
int CountOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The body is exactly the last length bytes of the result. Tests that cut the request count back
// from its end and rely on this.
std::string Post(const std::string& target, size_t length)
{
    return "POST " + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
           std::string(length, 'b');
}

// GoogleTest constructs this anew for each test. The logger is declared before the hub because the
// hub's constructor takes it and members are built in declaration order; swapping them would hand
// over an unconstructed logger.
class HttpRequestReader : public ::testing::Test
{
protected:
    HttpRequestReader() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger) {}

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
};

} // namespace

// Checks that the reader keeps its state between reads wherever the input breaks: inside the
// method, a header name, or between CR and LF. Both line ends are tried, since a bare LF has to
// end a line as well.
TEST_F(HttpRequestReader, ARequestCutAtEveryByteIsAnsweredOnceWhenWhole)
{
    const std::string endings[] = {"\r\n", "\n"};
    for (const std::string& end : endings)
    {
        const std::string request = "GET /?status=1 HTTP/1.1" + end + "Host: example" + end +
                                    "User-Agent: curl/8.5.0" + end + end;
        // The request is 66 bytes with CR LF and 62 with LF, so the cuts run to 65 and 61. The
        // last cut holds back just the final LF, which must still be enough to delay the answer.
        for (size_t cut = 1; cut < request.size(); ++cut)
        {
            SCOPED_TRACE(testing::Message() << "line end " << end.size() << ", cut at " << cut);
            CContextHarness harness(m_hub.Get(), &m_logger);
            harness.Connection()->Deliver(request);
            // The whole request is queued, but the first Conversation may see only this many
            // bytes. The limit has to be set before that call, or the request would be read in one
            // go.
            harness.Connection()->SetVisible(cut);
            EXPECT_TRUE(harness->Conversation());
            EXPECT_EQ("", harness.Connection()->TakeSent());
            harness.Connection()->SetVisible(request.size());
            EXPECT_TRUE(harness->Conversation());
            std::string reply = harness.Connection()->TakeSent();
            EXPECT_TRUE(StartsWith(reply, STATUS_OK)) << reply;
            // A second status line would mean that the resumed read had answered the request
            // twice.
            EXPECT_EQ(1, CountOf(reply, "HTTP/1.1"));
            EXPECT_NE(std::string::npos, reply.find("<tr><th>Your address</th><td>127.0.0.1</td></tr>"));
            EXPECT_NE(std::string::npos, reply.find("content='50'"));
            EXPECT_EQ(ECF_HTTP, harness->GetConnectionFormatValue());
            EXPECT_EQ(L"/?status=1", harness->GetTitle());
            EXPECT_EQ("/?status=1", harness->GetHTTPRequestURL());
            // The User-Agent "curl/8.5.0" is split at the slash into name and version.
            EXPECT_EQ(L"curl", harness->GetRemoteApplicationName());
            EXPECT_EQ(L"8.5.0", harness->GetRemoteVersionText());
            EXPECT_TRUE(harness->IsActive());
        }
    }
}

// Header names are compared without regard to case; blanks around the value are not part of it.
TEST_F(HttpRequestReader, HeaderNamesAreReadInAnyCase)
{
    // One header line and the field it must end up in. Each case is run with four spellings of the
    // name and three separators, so the 16 cases give 192 header lines.
    struct SCase
    {
        const char* m_pszName;
        const char* m_pszValue;
        // A pointer to member lets one loop check a different string of the read context in each
        // case.
        std::string SHttpReadContext::*m_pMember;
        // What the field holds after reading, which is not always the whole value: Content-Type
        // leaves just its boundary, and User-Agent is divided into product and details. An empty
        // string means that the header must not touch the field.
        const char* m_pszKept;
    };
    const SCase cases[] = {
        {"Host", "example:12654", &SHttpReadContext::m_sHost, "example:12654"},
        {"Authorization", "Basic YTpi", &SHttpReadContext::m_sAuthorization, "Basic YTpi"},
        {"Range", "bytes=1-2", &SHttpReadContext::m_sRange, "bytes=1-2"},
        {"Cookie", "usid=abc; a=b", &SHttpReadContext::m_sCookie, "usid=abc; a=b"},
        {"Connection", "Upgrade", &SHttpReadContext::m_sConnection, "Upgrade"},
        {"Upgrade", "websocket", &SHttpReadContext::m_sUpgrade, "websocket"},
        {"Sec-WebSocket-Key", "dGhl", &SHttpReadContext::m_sWebSocketKey, "dGhl"},
        {"Sec-WebSocket-Protocol", "vuz", &SHttpReadContext::m_sWebSocketProtocol, "vuz"},
        {"Origin", "http://h", &SHttpReadContext::m_sOrigin, "http://h"},
        {"Content-Type", "multipart/form-data; boundary=----xyz", &SHttpReadContext::m_sBoundary, "----xyz"},
        {"Content-Type", "text/plain", &SHttpReadContext::m_sBoundary, ""},
        {"Transport", "RTP/AVP;unicast", &SHttpReadContext::m_sTransport, "RTP/AVP;unicast"},
        {"User-Agent", "Mozilla/5.0 (X11)", &SHttpReadContext::m_sUserAgentProduct, "Mozilla"},
        {"User-Agent", "Mozilla/5.0 (X11)", &SHttpReadContext::m_sUserAgentDetails, "5.0"},
        {"User-Agent", "VLC (Linux; x64)", &SHttpReadContext::m_sUserAgentDetails, "Linux; x64"},
        {"X-Other", "x", &SHttpReadContext::m_sHost, ""},
    };
    // Gives the name as written, in lower case, in upper case and alternating from an upper-case
    // start: "Host" becomes "Host", "host", "HOST" and "HoSt".
    auto spellings = [](const std::string& name) {
        std::string lower = name;
        std::string upper = name;
        std::string alternating = name;
        for (size_t i = 0; i < name.size(); ++i)
        {
            // The cast matters because tolower and toupper are undefined for negative values other
            // than EOF, which a plain char can hold.
            lower[i] = char(std::tolower(static_cast<unsigned char>(name[i])));
            upper[i] = char(std::toupper(static_cast<unsigned char>(name[i])));
            alternating[i] = i % 2 ? lower[i] : upper[i];
        }
        return std::vector<std::string>{name, lower, upper, alternating};
    };
    for (const SCase& c : cases)
    {
        for (const std::string& name : spellings(c.m_pszName))
        {
            for (const char* separator : {": ", ":", ":  \t"})
            {
                // The trailing blank and tab, like those in the third separator, must be gone from
                // the stored value.
                std::string line = name + separator + c.m_pszValue + " \t";
                SCOPED_TRACE(line);
                CContextHarness harness(m_hub.Get(), &m_logger);
                // No empty line yet: the request is still being read.
                EXPECT_TRUE(harness.Feed("GET / HTTP/1.1\r\n" + line + "\r\n"));
                SHttpReadContext* http = harness->GetHttpReadContext();
                EXPECT_EQ(c.m_pszKept, http->*c.m_pMember);
                EXPECT_EQ(SHttpReadContext::HK_GET, http->m_iHTTPKind);
            }
        }
    }
    // All 16 pairs of spellings for the two numeric headers. They are checked by effect: the
    // sequence number can be queried, and the length decides when the answer is sent.
    for (const std::string& sequence : spellings("CSeq"))
    {
        for (const std::string& length : spellings("Content-Length"))
        {
            SCOPED_TRACE(sequence + " " + length);
            CContextHarness harness(m_hub.Get(), &m_logger);
            // Two of the three body bytes arrive with the header block, so a reader that missed
            // the length would answer at once. CSeq is picked up on an HTTP request too.
            EXPECT_TRUE(harness.Feed("POST /x HTTP/1.1\r\n" + length + ": 3\r\n" + sequence + ": 17\r\n\r\nab"));
            EXPECT_EQ(17, harness->GetRTSPSequenceNumber());
            // The body is waited for, whatever the case of its length's name.
            EXPECT_EQ("", harness.Connection()->TakeSent());
            EXPECT_TRUE(harness.Feed("c"));
            EXPECT_TRUE(StartsWith(harness.Connection()->TakeSent(), "HTTP/1.1 404 Not Found\r\n"));
        }
    }
}

// A length, however its name is written, frames the body: the body is never read as a
// request of its own.
TEST_F(HttpRequestReader, ABodyIsNeverReadAsASecondRequest)
{
    // The body is itself a complete 27-byte request for a page that exists. Were it taken for a
    // request, a 200 would follow the 404.
    const std::string body = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string length = std::to_string(body.size());
    // The last spelling adds a tab, a leading zero and a trailing blank, giving "027", which must
    // still count as 27.
    for (const std::string& line : {"content-length: " + length, "CONTENT-LENGTH: " + length,
                                    "Content-Length:" + length, "Content-length:\t0" + length + " "})
    {
        SCOPED_TRACE(line);
        CContextHarness harness(m_hub.Get(), &m_logger);
        EXPECT_TRUE(harness.Feed("POST /x HTTP/1.1\r\nHost: h\r\n" + line + "\r\n\r\n" + body));
        // Extra reads give wrongly left-over bytes a chance to be answered. The output is taken
        // only afterwards, so a second answer would break the exact comparison.
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(harness->Conversation());
        // The length 11 is the nine characters of "Not Found" plus CR LF.
        EXPECT_EQ("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nNot Found\r\n",
                  harness.Connection()->TakeSent());
        // A missing page is an ordinary answer and leaves the connection open, unlike the refusals
        // in the next test.
        EXPECT_FALSE(harness->IsHTTPEnding());
    }
}

// Framing that other servers could read otherwise, or a method the server lacks, is answered
// and ends the connection once the answer has gone: the sending side is shut down and what
// the peer sends after it is thrown away, never read as a request.
TEST_F(HttpRequestReader, UnsafeFramingIsAnsweredAndEndsTheConnection)
{
    // The head is given without its closing line ends, which the loop appends together with
    // further bytes. The record is the text the logger must have received.
    struct SCase
    {
        const char* m_pszHead; // request line and header lines
        int m_iCode;
        const wchar_t* m_pszRecord;
    };
    // The code depends on the kind of problem. A transfer coding that ends in "chunked" is
    // understood but unsupported, giving 501; together with a Content-Length, in either order, or
    // with "chunked" missing or not last, it gives 400. Methods are compared with regard to case,
    // so "get" is unknown and gets 501, while a line without a method or a target gets 400.
    const SCase cases[] = {
        {"POST /x HTTP/1.1\r\nContent-Length: -5", 400, L"Invalid HTTP content length"},
        {"POST /x HTTP/1.1\r\nContent-Length: 12x", 400, L"Invalid HTTP content length"},
        {"POST /x HTTP/1.1\r\nContent-Length: 99999999999", 400, L"Invalid HTTP content length"},
        {"POST /x HTTP/1.1\r\nContent-Length: ", 400, L"Invalid HTTP content length"},
        {"POST /x HTTP/1.1\r\nContent-Length: 0, 42", 400, L"Invalid HTTP content length"},
        {"POST /x HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 4", 400, L"Invalid HTTP content length"},
        {"POST /x HTTP/1.1\r\nContent-Length : 3", 400, L"Invalid HTTP header line"},
        {"POST /x HTTP/1.1\r\nContent-Length\t: 3", 400, L"Invalid HTTP header line"},
        {"GET / HTTP/1.1\r\nHost: a\r\n folded", 400, L"Invalid HTTP header line"},
        {"GET / HTTP/1.1\r\nNo colon here", 400, L"Invalid HTTP header line"},
        {"GET / HTTP/1.1\r\nHost: a\rb", 400, L"Invalid HTTP header line"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked", 501, L"Unsupported HTTP transfer coding"},
        {"POST /x HTTP/1.1\r\ntransfer-encoding: gzip, Chunked", 501, L"Unsupported HTTP transfer coding"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3", 400, L"Invalid HTTP transfer coding"},
        {"POST /x HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked", 400, L"Invalid HTTP transfer coding"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: gzip", 400, L"Invalid HTTP transfer coding"},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked, identity", 400, L"Invalid HTTP transfer coding"},
        {"PUT /x HTTP/1.1", 501, L"Unknown HTTP method"},
        {"OPTIONS * HTTP/1.1", 501, L"Unknown HTTP method"},
        {"get / HTTP/1.1", 501, L"Unknown HTTP method"},
        {"DELETE /a HTTP/1.0\r\nContent-Length: 3", 501, L"Unknown HTTP method"},
        {"hello", 400, L"Invalid HTTP request line"},
        {"GET", 400, L"Invalid HTTP request line"},
        {" / HTTP/1.1", 400, L"Invalid HTTP request line"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszHead);
        // The logger outlives the round. Without this, a record left by an earlier case with the
        // same text would satisfy the check below.
        m_logger.Clear();
        CContextHarness harness(m_hub.Get(), &m_logger);
        // What follows the header block would be a body or a next request to someone.
        EXPECT_TRUE(harness.Feed(std::string(c.m_pszHead) + "\r\n\r\nabcGET / HTTP/1.1\r\n\r\n"));
        // The reason phrase doubles as the body, followed by CR LF, hence size plus 2: "Bad
        // Request" gives 13 and "Not Implemented" gives 17.
        const std::string reason = c.m_iCode == 501 ? "Not Implemented" : "Bad Request";
        EXPECT_EQ("HTTP/1.1 " + std::to_string(c.m_iCode) + " " + reason + "\r\nContent-Type: text/plain\r\n" +
                      "Content-Length: " + std::to_string(reason.size() + 2) + "\r\n\r\n" + reason + "\r\n",
                  harness.Connection()->TakeSent());
        EXPECT_TRUE(m_logger.Has(c.m_pszRecord));
        EXPECT_TRUE(harness->IsHTTPLingering());
        EXPECT_TRUE(harness.Connection()->IsOutputShut());
        // A well-formed request sent after the refusal must get no answer either. The empty read
        // queue shows that its bytes were consumed and not just left waiting, and the context
        // stays active because its linger is still running.
        EXPECT_TRUE(harness.Feed("GET / HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(harness->Conversation());
        EXPECT_EQ("", harness.Connection()->TakeSent());
        EXPECT_EQ(0, harness.Connection()->GetAvailableReadQueueLength());
        EXPECT_TRUE(harness->IsActive());
    }
}

// Lengths that agree are one length.
TEST_F(HttpRequestReader, RepeatedEqualLengthsFrameTheBody)
{
    // A list of equal values, a repeated header and leading zeros all come to a length of 3, so
    // "abc" is the body and the GET after it is a request of its own.
    for (const char* lines : {"Content-Length: 3, 3", "Content-Length: 3\r\nContent-Length: 3", "Content-Length: 003"})
    {
        SCOPED_TRACE(lines);
        CContextHarness harness(m_hub.Get(), &m_logger);
        EXPECT_TRUE(harness.Feed(std::string("POST /x HTTP/1.1\r\n") + lines + "\r\n\r\nabcGET / HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(StartsWith(harness.Connection()->TakeSent(), "HTTP/1.1 404 Not Found\r\n"));
        // The second request is already queued behind the body. It needs another read but no new
        // data, since one call answers one request.
        EXPECT_TRUE(harness->Conversation());
        EXPECT_TRUE(StartsWith(harness.Connection()->TakeSent(), STATUS_OK));
    }
}

// An ending connection throws away what the peer sends and closes once the linger has passed.
TEST_F(HttpRequestReader, AnEndingConnectionClosesAfterItsLinger)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    EXPECT_TRUE(harness.Feed("PUT / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(StartsWith(harness.Connection()->TakeSent(), "HTTP/1.1 501 Not Implemented\r\n"));
    // The peer keeps sending during the whole linger. Incoming data must neither prolong it nor
    // pile up: each tick returns 0, empties the queue and leaves the context active.
    for (int second = 1; second <= CMessagingConnnectionContext::HTTP_LINGER_SECONDS; ++second)
    {
        harness.Connection()->Deliver(std::string(100000, 'x'));
        EXPECT_EQ(0, harness->OneSecondPassed());
        EXPECT_TRUE(harness->IsActive());
        EXPECT_EQ(0, harness.Connection()->GetAvailableReadQueueLength());
    }
    // The first tick beyond HTTP_LINGER_SECONDS gives a non-zero result and the context is no
    // longer active. Nothing more is written to the peer on the way out.
    EXPECT_NE(0, harness->OneSecondPassed());
    EXPECT_FALSE(harness->IsActive());
    EXPECT_EQ("", harness.Connection()->TakeSent());
}

// A request that does not keep its connection ends it after the reply: HTTP/1.1 with
// "close", HTTP/1.0 (or no version) without "keep-alive".
TEST_F(HttpRequestReader, TheConnectionEndsAfterTheReplyWhenTheRequestSaysSo)
{
    // A request head and whether the connection is expected to stay open after its reply.
    struct SCase
    {
        const char* m_pszHead;
        bool m_bKept;
    };
    // "close" wins over "keep-alive" when both are listed, and the tokens are matched in any case.
    // A request line without a version is treated like HTTP/1.0, so it ends the connection unless
    // told otherwise. The RTSP case is kept although it says "close".
    const SCase cases[] = {
        {"GET / HTTP/1.1", true},
        {"GET / HTTP/1.1\r\nConnection: keep-alive", true},
        {"GET / HTTP/1.1\r\nConnection: close", false},
        {"GET / HTTP/1.1\r\nconnection: Keep-Alive, CLOSE", false},
        {"HEAD / HTTP/1.1\r\nConnection: close", false},
        {"POST /x HTTP/1.1\r\nContent-Length: 2\r\nConnection: close", false},
        {"GET / HTTP/1.0", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive", true},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive", true},
        {"GET /", false},
        // RTSP sessions live on their connection.
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nConnection: close", true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszHead);
        CContextHarness harness(m_hub.Get(), &m_logger);
        // For the POST, "ok" is its two-byte body. In the other cases it runs into the next
        // request line, making the method "okGET"; a kept connection still answers that in some
        // way, which is why the last check asks for any output and not for a given status.
        EXPECT_TRUE(harness.Feed(std::string(c.m_pszHead) + "\r\n\r\nokGET /second HTTP/1.1\r\n\r\n"));
        std::string first = harness.Connection()->TakeSent();
        // The search begins at the blank after the version, so it fits HTTP and RTSP replies
        // alike. Both statuses are accepted because "/x" names no page.
        EXPECT_TRUE(first.find(" 200 OK\r\n") != std::string::npos || first.find(" 404 Not Found\r\n") != std::string::npos)
            << first;
        // Lingering and the shut sending side go together: the peer sees the end of the output
        // while its own late bytes are still taken in.
        EXPECT_EQ(!c.m_bKept, harness->IsHTTPLingering());
        EXPECT_EQ(!c.m_bKept, harness.Connection()->IsOutputShut());
        EXPECT_TRUE(harness->Conversation());
        EXPECT_EQ(c.m_bKept, !harness.Connection()->TakeSent().empty());
    }
}

// Uses two connections, one for GET and one for HEAD, and takes the real page as the measure for
// what the HEAD reply may claim.
TEST_F(HttpRequestReader, HeadSendsTheHeaderWithTheFullLengthAndNoBody)
{
    CContextHarness get(m_hub.Get(), &m_logger);
    EXPECT_TRUE(get.Feed("GET / HTTP/1.1\r\n\r\n"));
    std::string full = get.Connection()->TakeSent();
    size_t headerEnd = full.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, headerEnd);
    // The 4 added here is the length of CR LF CR LF, so the header includes its empty line and the
    // rest of the reply is exactly the body.
    std::string header = full.substr(0, headerEnd + 4);
    size_t bodyLength = full.size() - header.size();
    EXPECT_NE(std::string::npos, header.find("Content-Length: " + std::to_string(bodyLength) + "\r\n"));

    CContextHarness head(m_hub.Get(), &m_logger);
    EXPECT_TRUE(head.Feed("HEAD / HTTP/1.1\r\n\r\n"));
    std::string reply = head.Connection()->TakeSent();
    EXPECT_EQ(header.substr(0, header.find("Content-Length")), reply.substr(0, reply.find("Content-Length")));
    EXPECT_NE(std::string::npos, reply.find("Content-Length: " + std::to_string(bodyLength) + "\r\n"));
    // The empty line must be the very end of the reply; a single body byte after it would break
    // the equality.
    EXPECT_EQ(reply.size(), reply.find("\r\n\r\n") + 4);
}

// Checks the parsed state and the answer in two steps. The RTSP version in the request line is
// what moves the context from HTTP to the RTSP format, even for methods it will refuse.
TEST_F(HttpRequestReader, RTSPRequestLinesSwitchTheFormatAndAreAnsweredNotFound)
{
    // The URL is kept as sent, while the title is its path without scheme, host and port. For
    // OPTIONS the URL is empty and the title is the rest of the line; refused methods leave both
    // empty.
    struct SCase
    {
        const char* m_pszLine;
        int m_iKind;
        const char* m_pszURL;
        const wchar_t* m_pszTitle;
        const char* m_pszStatus; // the answer's status line
    };
    // Without a session SETUP and PLAY get 454, whereas TEARDOWN and the two parameter methods are
    // still answered 200.
    const SCase cases[] = {
        {"OPTIONS * RTSP/1.0", SHttpReadContext::RK_OPTIONS, "", L"* RTSP/1.0", "RTSP/1.0 200 OK"},
        // No device 0 to describe.
        {"DESCRIBE rtsp://host:554/stream/5.sdp RTSP/1.0", SHttpReadContext::RK_DESCRIBE,
         "rtsp://host:554/stream/5.sdp", L"/stream/5.sdp", "RTSP/1.0 404 Not Found"},
        // No session on the connection.
        {"SETUP rtsp://host/stream/5.sdp/trackID=0 RTSP/1.0", SHttpReadContext::RK_SETUP,
         "rtsp://host/stream/5.sdp/trackID=0", L"/stream/5.sdp/trackID=0", "RTSP/1.0 454 Session Not Found"},
        {"PLAY rtsp://host/s RTSP/1.0", SHttpReadContext::RK_PLAY, "rtsp://host/s", L"/s",
         "RTSP/1.0 454 Session Not Found"},
        {"TEARDOWN rtsp://host/s RTSP/1.0", SHttpReadContext::RK_TEARDOWN, "rtsp://host/s", L"/s", "RTSP/1.0 200 OK"},
        {"GET_PARAMETER rtsp://host/s RTSP/1.0", SHttpReadContext::RK_GET_PARAMETER, "rtsp://host/s", L"/s",
         "RTSP/1.0 200 OK"},
        {"SET_PARAMETER rtsp://host/s RTSP/1.0", SHttpReadContext::RK_SET_PARAMETER, "rtsp://host/s", L"/s",
         "RTSP/1.0 200 OK"},
        {"FETCH rtsp://host/s RTSP/1.0", SHttpReadContext::RK_UNKNOWN, "", L"", "RTSP/1.0 501 Not Implemented"},
        // Methods of RTSP that a live stream does not allow.
        {"ANNOUNCE rtsp://host/s RTSP/1.0", SHttpReadContext::RK_NOT_ALLOWED, "", L"", "RTSP/1.0 405 Method Not Allowed"},
        {"PAUSE rtsp://host/s RTSP/1.0", SHttpReadContext::RK_NOT_ALLOWED, "", L"", "RTSP/1.0 405 Method Not Allowed"},
        {"RECORD rtsp://host/s RTSP/1.0", SHttpReadContext::RK_NOT_ALLOWED, "", L"", "RTSP/1.0 405 Method Not Allowed"},
        {"REDIRECT rtsp://host/s RTSP/1.0", SHttpReadContext::RK_NOT_ALLOWED, "", L"", "RTSP/1.0 405 Method Not Allowed"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszLine);
        CContextHarness harness(m_hub.Get(), &m_logger);
        // The closing empty line is held back so that kind, URL, title and sequence number can be
        // examined while the request is still open. The line fed afterwards triggers the answer.
        EXPECT_TRUE(harness.Feed(std::string(c.m_pszLine) + "\r\nCSeq: 3\r\n"));
        EXPECT_EQ(ECF_RTSP, harness->GetConnectionFormatValue());
        EXPECT_EQ(c.m_iKind, harness->GetHttpReadContext()->m_iRTSPKind);
        EXPECT_EQ(c.m_pszURL, harness->GetHTTPRequestURL());
        EXPECT_EQ(c.m_pszTitle, harness->GetTitle());
        EXPECT_EQ(3, harness->GetRTSPSequenceNumber());
        EXPECT_TRUE(harness.Feed("\r\n"));
        // Every answer carries the request's CSeq; an unknown method gets 501, one not allowed 405.
        std::string sent = harness.Connection()->TakeSent();
        EXPECT_EQ(0u, sent.find(std::string(c.m_pszStatus) + "\r\nCSeq: 3\r\n")) << sent;
        if (c.m_iKind == SHttpReadContext::RK_DESCRIBE)
        {
            // The loop's general check covers just the start of the answer. This one also proves
            // that nothing follows the empty content.
            EXPECT_EQ(RTSP_NOT_FOUND, sent);
        }
        if (c.m_iKind == SHttpReadContext::RK_NOT_ALLOWED)
        {
            EXPECT_EQ("RTSP/1.0 405 Method Not Allowed\r\nCSeq: 3\r\nAllow: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, "
                      "GET_PARAMETER, SET_PARAMETER\r\nContent-Length: 0\r\n\r\n",
                      sent);
        }
        EXPECT_TRUE(harness->IsActive());
    }
}

// Calls the sending methods directly after one request has set the sequence number to 41, and
// follows how that number is used and changed.
TEST_F(HttpRequestReader, RTSPRepliesEchoTheRequestsSequenceNumber)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    EXPECT_TRUE(harness.Feed("PLAY rtsp://h/s RTSP/1.0\r\nCSeq: 41\r\n\r\n"));
    // Throws away the answer to the PLAY itself, so that the next look shows only what
    // SendRTSPReply wrote.
    harness.Connection()->TakeSent();
    EXPECT_TRUE(harness->SendRTSPReply(""));
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 41\r\n\r\n", harness.Connection()->TakeSent());
    // From here on SendRTSPReply adds a Session line with this ID; before, it left the line out.
    // SendRTSPContent below does not add one.
    harness->SetGuestMonitorChannelID(9);
    EXPECT_TRUE(harness->SendRTSPReply("Range: npt=0-\r\n"));
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 41\r\nSession: 9\r\nRange: npt=0-\r\n\r\n", harness.Connection()->TakeSent());
    // The accepted side answers with the request's number, however often.
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_TRUE(harness->SendRTSPContent("RTSP/1.0 200 OK", "text/parameters", nullptr, 0));
        EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 41\r\nContent-Type: text/parameters\r\nContent-Length: 0\r\n\r\n",
                  harness.Connection()->TakeSent());
    }
    // Even a start line that is a request reuses 41 here, and the content follows its header
    // directly. The length 5 counts "v=0" with CR LF.
    EXPECT_TRUE(harness->SendRTSPContent("ANNOUNCE rtsp://x/y RTSP/1.0", "application/sdp", "v=0\r\n", 5));
    EXPECT_EQ("ANNOUNCE rtsp://x/y RTSP/1.0\r\nCSeq: 41\r\nContent-Type: application/sdp\r\nContent-Length: 5\r\n\r\n"
              "v=0\r\n",
              harness.Connection()->TakeSent());
    // A request made by this side takes the next number, 42, and stores it: the error sent
    // afterwards carries 42 and no longer 41. Answers to the peer have to be written before this
    // call if they are to carry the peer's number.
    EXPECT_TRUE(harness->SendRTSPOptionsRequest());
    EXPECT_EQ("OPTIONS * RTSP/1.0\r\nCSeq: 42\r\n\r\n", harness.Connection()->TakeSent());
    EXPECT_TRUE(harness->SendRTSPError(454, "Session Not Found"));
    EXPECT_EQ("RTSP/1.0 454 Session Not Found\r\nCSeq: 42\r\nContent-Length: 0\r\n\r\n",
              harness.Connection()->TakeSent());
}

// RTSP answers, refusals included, carry the request's CSeq however its name is written.
TEST_F(HttpRequestReader, RTSPAnswersEchoTheSequenceNumberOfAnyCase)
{
    // The expected start includes the CSeq line. The last member tells whether the answer ends the
    // connection: a missing stream does not, a malformed or oversized header does.
    struct SCase
    {
        std::string m_sRequest;
        std::string m_sAnswerStart;
        bool m_bEnds;
    };
    // In the refused cases CSeq stands before the offending line, so the number is already known
    // when the refusal is written. The offences are two lengths that differ, a blank before the
    // colon and a line of more than 8 KiB.
    const SCase cases[] = {
        {"OPTIONS * RTSP/1.0\r\ncseq: 5\r\n\r\n", "RTSP/1.0 200 OK\r\nCSeq: 5\r\n", false},
        {"DESCRIBE rtsp://h/s RTSP/1.0\r\nCSEQ: 6\r\n\r\n", "RTSP/1.0 404 Not Found\r\nCSeq: 6\r\n", false},
        {"DESCRIBE rtsp://h/s RTSP/1.0\r\nCSeq: 9\r\nContent-Length: 1, 2\r\n\r\n",
         "RTSP/1.0 400 Bad Request\r\nCSeq: 9\r\nContent-Length: 0\r\n\r\n", true},
        {"DESCRIBE rtsp://h/s RTSP/1.0\r\nCSeq: 10\r\nAccept : application/sdp\r\n\r\n",
         "RTSP/1.0 400 Bad Request\r\nCSeq: 10\r\nContent-Length: 0\r\n\r\n", true},
        {"DESCRIBE rtsp://h/s RTSP/1.0\r\nCSeq: 11\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n",
         "RTSP/1.0 431 Request Header Fields Too Large\r\nCSeq: 11\r\nContent-Length: 0\r\n\r\n", true},
    };
    for (const SCase& c : cases)
    {
        // Shortened so that a failure message does not print the 9000 padding characters.
        SCOPED_TRACE(c.m_sRequest.substr(0, 60));
        CContextHarness harness(m_hub.Get(), &m_logger);
        EXPECT_TRUE(harness.Feed(c.m_sRequest));
        std::string sent = harness.Connection()->TakeSent();
        EXPECT_EQ(0u, sent.find(c.m_sAnswerStart)) << sent;
        EXPECT_EQ(c.m_bEnds, harness->IsHTTPLingering());
    }
}

// Tries the limits on the number of lines and on the total size separately. The header lines
// themselves stay below the limit for a single line, so that one cannot be the cause of a refusal.
TEST_F(HttpRequestReader, AHeaderBlockAboveItsBoundsIsAnswered431AndEndsTheConnection)
{
    struct SCase
    {
        int m_iLines;      // header lines after the request line
        size_t m_uLength;  // each with its CR LF
        bool m_bAnswered;  // served, or refused with 431
    };
    // 200 lines and 64 KiB are the bounds.
    const SCase cases[] = {{198, 12, true}, {200, 12, false}, {64, 990, true}, {67, 990, false}, {14, 5000, false}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.m_iLines << " x " << c.m_uLength);
        m_logger.Clear();
        CContextHarness harness(m_hub.Get(), &m_logger);
        // The 9 taken off is "X-Pad: " plus CR LF, so the line is exactly m_uLength bytes. Lengths
        // below 9 would wrap around, as the type is unsigned.
        std::string line = "X-Pad: " + std::string(c.m_uLength - 9, 'p') + "\r\n";
        std::string request = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < c.m_iLines; ++i)
            request += line;
        request += "\r\n";
        // The block arrives in several reads, so the limits must hold across them. After a refusal
        // the remaining pieces are still fed, and taking them must not fail.
        for (size_t at = 0; at < request.size(); at += 4096)
            EXPECT_TRUE(harness.Feed(request.substr(at, 4096)));
        std::string sent = harness.Connection()->TakeSent();
        EXPECT_EQ(!c.m_bAnswered, harness->IsHTTPLingering());
        if (c.m_bAnswered)
            EXPECT_TRUE(StartsWith(sent, STATUS_OK));
        else
        {
            // The length 33 is the 31 characters of the phrase plus CR LF.
            EXPECT_EQ("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nContent-Length: 33\r\n"
                      "\r\nRequest Header Fields Too Large\r\n",
                      sent);
            EXPECT_TRUE(m_logger.Has(L"HTTP request header too large"));
        }
    }
}

// Lines of up to 8 KiB (line end not counted) are read whole, so a browser's long Cookie line
// keeps its session cookie; a longer request line is answered 414, a longer header line 431.
TEST_F(HttpRequestReader, LongLinesAreReadUpToTheirBoundAndAnsweredBeyondIt)
{
    const size_t bound = CMessagingConnnectionContext::MAX_HTTP_LINE;
    struct SCase
    {
        bool m_bRequestLine; // the long line is the request line, else a Cookie line
        size_t m_uLength;    // without its line end
        const char* m_pszEnd;
        const char* m_pszStatus;
    };
    // A line of the bound with CR LF and one a byte longer with LF take the same number of bytes
    // on the wire, yet the first is served and the second refused. This pins down that the line
    // end is not counted.
    const SCase cases[] = {
        // Read whole; the long path names no page.
        {true, 1201, "\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {true, bound, "\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {true, bound, "\n", "HTTP/1.1 404 Not Found\r\n"},
        {true, bound + 1, "\n", "HTTP/1.1 414 URI Too Long\r\n"},
        {true, 100000, "\r\n", "HTTP/1.1 414 URI Too Long\r\n"},
        {false, 1500, "\r\n", "HTTP/1.1 200 OK\r\n"},
        {false, bound, "\r\n", "HTTP/1.1 200 OK\r\n"},
        {false, bound + 1, "\r\n", "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {false, 100000, "\r\n", "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.m_bRequestLine ? "request line " : "cookie line ") << c.m_uLength);
        const std::string head = c.m_bRequestLine ? "GET /" : "Cookie: pad=";
        const std::string tail = c.m_bRequestLine ? " HTTP/1.1" : "; usid=abc";
        // Fills up to the wanted length: a request line of 1201 has 5 characters in front and 9
        // behind, leaving 1187 of padding. In the Cookie line the usid pair comes last, so it
        // would be the first thing lost if the line were cut.
        std::string line = head + std::string(c.m_uLength - head.size() - tail.size(), 'k') + tail;
        ASSERT_EQ(c.m_uLength, line.size());
        std::string request = c.m_bRequestLine ? line + c.m_pszEnd + "Host: h\r\n"
                                               : "GET / HTTP/1.1\r\n" + line + c.m_pszEnd + "Host: h\r\n";
        CContextHarness harness(m_hub.Get(), &m_logger);
        // In pieces, so that the long line spans reads.
        for (size_t at = 0; at < request.size(); at += 1777)
            EXPECT_TRUE(harness.Feed(request.substr(at, 1777)));
        // Read and answered (a page or its absence), not refused for its size.
        bool served = std::string(c.m_pszStatus).find("200") != std::string::npos ||
                      std::string(c.m_pszStatus).find("404") != std::string::npos;
        if (served && !c.m_bRequestLine)
        {
            // Skips the 8 characters of "Cookie: " and compares the entire value, which is read
            // before the empty line completes the request.
            EXPECT_EQ(line.substr(8), harness->GetCookies());
        }
        // Completes a request that is being served. After a refusal these two bytes are merely
        // thrown away, and the answer already written is the one taken next.
        EXPECT_TRUE(harness.Feed("\r\n"));
        std::string sent = harness.Connection()->TakeSent();
        EXPECT_TRUE(StartsWith(sent, c.m_pszStatus)) << sent.substr(0, 80);
        EXPECT_EQ(!served, harness->IsHTTPLingering());
    }
}

// Pins the limit to the byte: 4096 is accepted and 4097 gets 413. Unlike the refusals for bad
// framing, this one reads past the whole body and leaves the connection usable.
TEST_F(HttpRequestReader, ABodyAboveTheLimitNeedsTheHubsConsentAndIsSkippedWhenRefused)
{
    struct SCase
    {
        size_t m_uLength;
        std::string m_sReply;
    };
    const SCase cases[] = {
        {0, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nNot Found\r\n"},
        {4096, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nNot Found\r\n"},
        {4097, "HTTP/1.1 413 content too large\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n\r\n"
               "content too large\r\n"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_uLength);
        CContextHarness harness(m_hub.Get(), &m_logger);
        std::string request = Post("/upload", c.m_uLength);
        // The body in two reads: nothing is answered before its last byte.
        size_t half = request.size() - c.m_uLength / 2 - 1;
        EXPECT_TRUE(harness.Feed(request.substr(0, half)));
        EXPECT_EQ("", harness.Connection()->TakeSent());
        EXPECT_TRUE(harness.Feed(request.substr(half)));
        EXPECT_EQ(c.m_sReply, harness.Connection()->TakeSent());
        // The connection stays in step: the next request is read as one.
        EXPECT_TRUE(harness.Feed("GET / HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(StartsWith(harness.Connection()->TakeSent(), STATUS_OK));
    }
}

// Follows one upload from before its start to its end; progress can be asked for only while a body
// is being received.
TEST_F(HttpRequestReader, TheUploadProgressIsFoundByIndexOrByTheContextIdParameter)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    harness->SetIndex(12);
    int percent = -1;
    EXPECT_FALSE(harness->GetHTTPDownloadProgress(12, percent));
    std::string request = Post("/upload?context_id=77", 4000);
    // Sends the header and 1000 of the 4000 body bytes, which makes the 25 percent expected below.
    EXPECT_TRUE(harness.Feed(request.substr(0, request.size() - 3000)));
    EXPECT_TRUE(harness->GetHTTPDownloadProgress(12, percent));
    EXPECT_EQ(25, percent);
    // Reset so that the 25 has to come from the lookup by context_id and cannot be left over from
    // the one by index.
    percent = -1;
    EXPECT_TRUE(harness->GetHTTPDownloadProgress(77, percent));
    EXPECT_EQ(25, percent);
    EXPECT_FALSE(harness->GetHTTPDownloadProgress(78, percent));
    // The last 3000 bytes complete the upload, after which the lookup reports failure again and
    // not 100 percent.
    EXPECT_TRUE(harness.Feed(request.substr(request.size() - 3000)));
    EXPECT_FALSE(harness->GetHTTPDownloadProgress(12, percent));
}

// Both requests arrive in one delivery. The title checked after each step shows that the second is
// not parsed ahead while the first is being answered.
TEST_F(HttpRequestReader, PipelinedRequestsAreAnsweredOnePerReadableEvent)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    EXPECT_TRUE(harness.Feed("GET /a HTTP/1.1\r\n\r\nHEAD /b HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(1, CountOf(harness.Connection()->TakeSent(), "HTTP/1.1 404 Not Found"));
    EXPECT_EQ(L"/a", harness->GetTitle());
    EXPECT_TRUE(harness->Conversation());
    EXPECT_EQ(1, CountOf(harness.Connection()->TakeSent(), "HTTP/1.1 404 Not Found"));
    EXPECT_EQ(L"/b", harness->GetTitle());
}

TEST_F(HttpRequestReader, ByteRangesGiveTheStartAndTheCount)
{
    // The count is last minus first plus 1, so 100-199 gives 100 and 0-0 gives 1. A count of 0
    // goes with a range that has no end or whose end lies before its start; both still succeed
    // with the start.
    struct SCase
    {
        const char* m_pszRange;
        bool m_bResult;
        unsigned long long m_ullStart;
        unsigned long long m_ullCount;
    };
    // The start 5000000000 does not fit in 32 bits and must come through whole. The 20-digit
    // number exceeds even 64 bits and is refused instead of being wrapped or clamped.
    const SCase cases[] = {
        {"bytes=100-", true, 100, 0},
        {"bytes=100-199", true, 100, 100},
        {"bytes=200-100", true, 200, 0},
        {"bytes=0-0", true, 0, 1},
        {"bytes=5000000000-5000000009", true, 5000000000ULL, 10},
        // A suffix range is not a start: the whole content is answered.
        {"bytes=-500", false, 0, 0},
        {"bytes=12", false, 0, 0},
        {"bytes=", false, 0, 0},
        {"items=1-2", false, 0, 0},
        {"bytes=a-b", false, 0, 0},
        {"bytes=99999999999999999999-", false, 0, 0},
    };
    CContextHarness harness(m_hub.Get(), &m_logger);
    unsigned long long start = 1;
    unsigned long long count = 1;
    // A context that has read no Range header reports no range.
    EXPECT_FALSE(harness->GetHTTPRange(start, count));
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszRange);
        // Sets the field directly, so the cases exercise the range parser alone and one context
        // serves them all.
        harness->GetHttpReadContext()->m_sRange = c.m_pszRange;
        // Starting from 7 shows that a failed call sets both outputs to 0 and does not leave them
        // as they were.
        start = count = 7;
        EXPECT_EQ(c.m_bResult, harness->GetHTTPRange(start, count));
        EXPECT_EQ(c.m_ullStart, start);
        EXPECT_EQ(c.m_ullCount, count);
    }
}

// Takes a title containing markup characters and an ampersand. The ampersand must become "&amp;"
// once, without the entities made from the angle brackets being escaped a second time.
TEST_F(HttpRequestReader, TheStatusPageEscapesTheServerTitle)
{
    // Replaces the title before the context exists; the type, platform and version are passed back
    // unchanged from the hub.
    m_hub->SetProgramEnvironment(m_hub->GetApplicationType(), L"vuz", L"Cam <b>&</b> Server",
                                 m_hub->GetPlatformType(), m_hub->GetVersionNumber());
    CContextHarness harness(m_hub.Get(), &m_logger);
    EXPECT_TRUE(harness.Feed("GET / HTTP/1.1\r\n\r\n"));
    std::string reply = harness.Connection()->TakeSent();
    EXPECT_NE(std::string::npos, reply.find("<title>Cam &lt;b&gt;&amp;&lt;/b&gt; Server</title>"));
    EXPECT_NE(std::string::npos, reply.find("<tr><th>Version</th><td>6.5.0.1</td></tr>"));
    EXPECT_EQ(std::string::npos, reply.find("<b>"));
}

// The request is fed without its closing empty line, so the value must already be masked as soon
// as the request line has been read. The parameters before and after it stay readable.
TEST_F(HttpRequestReader, APasswordInTheQueryNeverBecomesTheTitle)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    EXPECT_TRUE(harness.Feed("GET /page?username=bob&password=s3cret&x=1 HTTP/1.1\r\n"));
    EXPECT_EQ(L"/page?username=bob&password=***&x=1", harness->GetTitle());
}

// Here the context is the one that asks. It has to remember that its request was a HEAD, because
// the reply alone does not show that its body is absent.
TEST_F(HttpRequestReader, TheAnswerToThisSidesHeadRequestIsReadWithoutABody)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    EXPECT_TRUE(harness->SentHTTPHeadersRequest());
    EXPECT_EQ("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", harness.Connection()->TakeSent());
    // The reply's Content-Length names the body that a HEAD answer leaves out: the next
    // request is read at once.
    EXPECT_TRUE(harness.Feed("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
    // The reply is consumed without an answer, and the GET behind it waits for the next read. Had
    // the 5000 bytes been waited for, the GET would have been swallowed as part of a body.
    EXPECT_EQ("", harness.Connection()->TakeSent());
    EXPECT_TRUE(harness->Conversation());
    EXPECT_TRUE(StartsWith(harness.Connection()->TakeSent(), STATUS_OK));
    // The same connection can still send a request of its own after having served one.
    EXPECT_TRUE(harness->SendSocialNetworkStateCheckRequest());
    EXPECT_EQ("GET /commonapi/checkstate HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n",
              harness.Connection()->TakeSent());
}
