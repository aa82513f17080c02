/*
 * Checks, byte for byte, the HTTP replies a messaging context writes to its connection. A memory
 * connection records each accepted write on its own, and can refuse a chosen write or claim a
 * small block size, so a test sees both the text of a reply and how it was split. The tables pair
 * a reply call with its expected result and writes; a loop builds a connection and a context,
 * joins them, runs the call and compares. The status page and the web extension replies travel the
 * same path, the latter through a wrapper around the context.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Connections/WebServerExtContextImpl.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"

using contexttest::CCountedContext;
using contexttest::CHubHolder;

namespace
{
// Ends with its own line break, so Head adds just the blank line that closes the header.
const std::string NO_CACHE = "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";

// A memory connection that keeps each write apart and refuses the write the test names.
class CWritesConnection : public tlstest::CMemoryConnection
{
public:
    // The context measures a reply against this value to choose between one write and two, so
    // lowering it lets a five-byte body count as too long.
    int GetMaxWriteQueueLength() override { return m_iMaxBlock; }
    // A refused write returns 0 without reaching the base class, so it leaves no trace in
    // m_vWrites. For an accepted one, the bytes kept are those the base class reports as taken,
    // not the length asked for.
    int Send(const void* data, int length, IDataTransportHandler* handler) override
    {
        // Counting comes first, so the first write is number 1 and a setting of 0 matches none.
        // Refused attempts count too.
        if (++m_iSends == m_iRefuseSend)
            return 0;
        int sent = tlstest::CMemoryConnection::Send(data, length, handler);
        if (sent > 0)
            m_vWrites.emplace_back(static_cast<const char*>(data), static_cast<size_t>(sent));
        return sent;
    }
    int m_iSends = 0;
    int m_iRefuseSend = 0; // 1 = the first write, 0 none
    int m_iMaxBlock = 262112; // the longest block it takes
    std::vector<std::string> m_vWrites;
};
// The tests create this form with new, take a reference and end with Release; they do not delete
// it.
typedef AutoDeleteThreadObjectImpl<CWritesConnection> CCountedWritesConnection;

// Builds the expected header of a 200 reply. The length comes as text, so a case can name a value
// such as 5000000000 without sending that much. Head("text/plain", true, "5") is 64 bytes long: 17
// for the status line, 26 for the type, 19 for the length and 2 for the blank line.
std::string Head(const std::string& type, bool cacheable, const std::string& length)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + length + "\r\n" +
           (cacheable ? "" : NO_CACHE) + "\r\n";
}

class MessagingConnnectionContextHTTP : public ::testing::Test
{
protected:
    // The hub is built on the logger, so m_logger has to stay declared before m_hub.
    MessagingConnnectionContextHTTP() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger) {}

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
};

// One reply call on a context; its bool says whether the reply was sent.
typedef std::function<bool(CMessagingConnnectionContext*)> FReply;

} // namespace

// A reply goes in one write, header and body together, or not at all; only a reply longer than
// one block of the connection goes as the header, then the body.
TEST_F(MessagingConnnectionContextHTTP, RepliesAreWrittenWhole)
{
    // The pages are spelled out in full, so a change to their markup has to be made here as well.
    // The number before ";url=" is the delay in seconds that the case passes as its first
    // argument.
    const std::string redirect = "<html><head><title>Redirect</title><meta http-equiv='refresh' "
                                 "content='0;url=/Recordings/'/></head><body><p>Redirecting</p></body></html>";
    const std::string redirectLater = "<html><head><title>Redirect</title><meta http-equiv='refresh' "
                                      "content='5;url=user_menu'/></head><body><p>Redirecting</p></body></html>";
    const std::string error = "<html><head><title>Error</title></head><body><p style='text-align:center;color:red;'>"
                              "<h1>Error: Device not found</h1></p></body></html>";
    // 312 characters, to show that a header far longer than usual is neither cut nor split.
    const std::string longType = "application/" + std::string(300, 'x');
    const int BLOCK = 262112;
    // One reply with the conditions it meets. m_vWrites lists the accepted writes in order, and an
    // empty list means that nothing reached the peer.
    struct SCase
    {
        const char* m_pszName;
        FReply m_fReply;
        int m_iRefuseSend;
        int m_iMaxBlock;
        bool m_bResult;
        std::vector<std::string> m_vWrites;
    };
    // The block sizes sit on the edge. For "hello" the header has 64 bytes and the whole reply 69:
    // a block of 68 forces two writes, a block of 69 still takes one. Refusing write 2 tells the
    // two ways apart: a reply that fits succeeds because it has no second write, while a split one
    // returns false with its header already sent. The redirect case uses the body's own size as
    // the block, so the header alone pushes the reply over.
    const SCase cases[] = {
        {"cacheable header",
         [](CMessagingConnnectionContext* c) { return c->SendHTTPContentHeader("text/plain", true, 5); },
         0,
         BLOCK,
         true,
         {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"}},
        {"64-bit length, not cacheable",
         [](CMessagingConnnectionContext* c) { return c->SendHTTPContentHeader("video/mp4", false, 5000000000ULL); },
         0,
         BLOCK,
         true,
         {Head("video/mp4", false, "5000000000")}},
        {"long content type, whole",
         [&](CMessagingConnnectionContext* c) { return c->SendHTTPContentHeader(longType.c_str(), true, 7); },
         0,
         BLOCK,
         true,
         {Head(longType, true, "7")}},
        {"refused header",
         [](CMessagingConnnectionContext* c) { return c->SendHTTPContentHeader("text/plain", true, 5); },
         1,
         BLOCK,
         false,
         {}},
        {"content",
         [](CMessagingConnnectionContext* c) { return c->SendHTTPContent("text/plain", true, "hello", 5, true); },
         0,
         BLOCK,
         true,
         {Head("text/plain", true, "5") + "hello"}},
        {"content without body (HEAD)",
         [](CMessagingConnnectionContext* c) {
             // The last argument withholds the body, yet the header still announces all 10 bytes,
             // as an answer to HEAD should.
             return c->SendHTTPContent("text/html", false, "0123456789", 10, false);
         },
         0,
         BLOCK,
         true,
         {Head("text/html", false, "10")}},
        {"content without data",
         [](CMessagingConnnectionContext* c) { return c->SendHTTPContent("text/html", false, nullptr, 4, true); },
         0,
         BLOCK,
         true,
         {Head("text/html", false, "4")}},
        {"content, header refused",
         [](CMessagingConnnectionContext* c) { return c->SendHTTPContent("text/plain", true, "hello", 5, true); },
         1,
         BLOCK,
         false,
         {}},
        {"content, no second write",
         [](CMessagingConnnectionContext* c) { return c->SendHTTPContent("text/plain", true, "hello", 5, true); },
         2,
         BLOCK,
         true,
         {Head("text/plain", true, "5") + "hello"}},
        {"content longer than a block",
         [](CMessagingConnnectionContext* c) { return c->SendHTTPContent("text/plain", true, "hello", 5, true); },
         0,
         int(Head("text/plain", true, "5").size()) + 4,
         true,
         {Head("text/plain", true, "5"), "hello"}},
        {"content longer than a block, body refused",
         [](CMessagingConnnectionContext* c) { return c->SendHTTPContent("text/plain", true, "hello", 5, true); },
         2,
         int(Head("text/plain", true, "5").size()) + 4,
         false,
         {Head("text/plain", true, "5")}},
        {"content as long as a block",
         [](CMessagingConnnectionContext* c) { return c->SendHTTPContent("text/plain", true, "hello", 5, true); },
         0,
         int(Head("text/plain", true, "5").size()) + 5,
         true,
         {Head("text/plain", true, "5") + "hello"}},
        {"redirect",
         [](CMessagingConnnectionContext* c) { return c->WriteHTMLRedirectCode(0, "/Recordings/", true); },
         0,
         BLOCK,
         true,
         {Head("text/html", false, std::to_string(redirect.size())) + redirect}},
        {"redirect without body",
         [](CMessagingConnnectionContext* c) { return c->WriteHTMLRedirectCode(5, "user_menu", false); },
         0,
         BLOCK,
         true,
         {Head("text/html", false, std::to_string(redirectLater.size()))}},
        {"redirect longer than a block, body refused",
         [](CMessagingConnnectionContext* c) { return c->WriteHTMLRedirectCode(0, "/Recordings/", true); },
         2,
         int(redirect.size()),
         false,
         {Head("text/html", false, std::to_string(redirect.size()))}},
        {"error page",
         [](CMessagingConnnectionContext* c) { return c->SendHTMLTextError("Device not found", true); },
         0,
         BLOCK,
         true,
         {Head("text/html", false, std::to_string(error.size())) + error}},
        {"error page without body",
         [](CMessagingConnnectionContext* c) { return c->SendHTMLTextError("Device not found", false); },
         0,
         BLOCK,
         true,
         {Head("text/html", false, std::to_string(error.size()))}},
        {"error page, header refused",
         [](CMessagingConnnectionContext* c) { return c->SendHTMLTextError("Device not found", true); },
         1,
         BLOCK,
         false,
         {}},
    };
    // A new connection and context for each case keep the write count and the recorded writes from
    // carrying over.
    for (const SCase& c : cases)
    {
        CWritesConnection* connection = new CCountedWritesConnection();
        // The test's own reference keeps the connection alive, so its recorded writes can still be
        // read after the reply.
        connection->AddRef();
        connection->m_iRefuseSend = c.m_iRefuseSend;
        connection->m_iMaxBlock = c.m_iMaxBlock;
        CMessagingConnnectionContext* context = new CCountedContext();
        context->AddRef();
        context->SetTCPContextParameters(m_hub.Get(), connection, true, "127.0.0.1", "127.0.0.1", 40000, false,
                                         &m_logger, nullptr, ECF_VUZ_BINARY_ZLIB, false);
        EXPECT_EQ(c.m_bResult, c.m_fReply(context)) << c.m_pszName;
        // Comparing the whole lists checks the number of writes, their order and their bytes at
        // once. As EXPECT does not leave the function, the releases below run after a mismatch
        // too.
        EXPECT_EQ(c.m_vWrites, connection->m_vWrites) << c.m_pszName;
        context->Release();
        connection->Release();
    }
}

// Texts put into the pages cannot add markup or leave the refresh attribute.
TEST_F(MessagingConnnectionContextHTTP, PageTextsAreEscaped)
{
    CWritesConnection* connection = new CCountedWritesConnection();
    connection->AddRef();
    CMessagingConnnectionContext* context = new CCountedContext();
    context->AddRef();
    context->SetTCPContextParameters(m_hub.Get(), connection, true, "127.0.0.1", "127.0.0.1", 40000, false, &m_logger,
                                     nullptr, ECF_VUZ_BINARY_ZLIB, false);
    // The apostrophe would close the content='...' attribute and the ">" the tag, so both have to
    // be replaced along with "<" and "&". The slash stays as it is.
    EXPECT_TRUE(context->WriteHTMLRedirectCode(0, "x'/><script>a&b</script>", true));
    EXPECT_TRUE(context->SendHTMLTextError("<b>\"name\"</b>", true));
    // Two replies, each in a single write. This stops the test on any other count, because the
    // lines below index both entries.
    ASSERT_EQ(2u, connection->m_vWrites.size());
    // Cuts off the header: the search finds the blank line and 4 skips its two line breaks. It
    // relies on the reply having one.
    auto body = [](const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); };
    EXPECT_EQ("<html><head><title>Redirect</title><meta http-equiv='refresh' content='0;url=x&apos;/&gt;&lt;script&gt;"
              "a&amp;b&lt;/script&gt;'/></head><body><p>Redirecting</p></body></html>",
              body(connection->m_vWrites[0]));
    EXPECT_EQ("<html><head><title>Error</title></head><body><p style='text-align:center;color:red;'>"
              "<h1>Error: &lt;b&gt;&quot;name&quot;&lt;/b&gt;</h1></p></body></html>",
              body(connection->m_vWrites[1]));
    context->Release();
    connection->Release();
}

TEST_F(MessagingConnnectionContextHTTP, NothingIsSentWithoutAConnection)
{
    // The context is given no parameters at all, so it has no connection, and each kind of reply
    // has to report failure instead of using one.
    CMessagingConnnectionContext* context = new CCountedContext();
    context->AddRef();
    EXPECT_FALSE(context->SendHTTPContentHeader("text/plain", true, 1));
    EXPECT_FALSE(context->SendHTTPContent("text/plain", true, "x", 1, true));
    EXPECT_FALSE(context->WriteHTMLRedirectCode(0, "/", true));
    EXPECT_FALSE(context->SendHTMLTextError("Device not found", true));
    context->Release();
}

// The status page is built for each request from the hub's title, the recordings' key and the
// asking connection's address as they are then; the up time cell holds a text. Each reply goes
// in one write, with the page's length; HEAD gets the header alone.
TEST_F(MessagingConnnectionContextHTTP, TheStatusPageShowsTheTitleKeyAndAddressOfEachRequest)
{
    // These two texts enclose the up time cell, the one part of the page that cannot be predicted.
    // They serve both to build the expected page and to find the cell in the real one.
    const std::string UP_TIME = "<tr><th>Up time</th><td>";
    const std::string ADDRESS = "</td></tr><tr><th>Your address</th><td>";
    // Builds the expected page with "*" for the up time. Title and address go in unchanged, so a
    // step has to pass them already escaped. An empty key drops both the key row and the base
    // point row.
    auto page = [&](const std::string& title, const std::string& address, const std::string& key,
                    const std::string& base) {
        std::string rows;
        if (!key.empty())
            rows = "<tr><th>Recordings public key</th><td>" + key + "</td></tr><tr><th>Base point</th><td>" + base +
                   "</td></tr>";
        return "<html><head><title>" + title + "</title><meta http-equiv='refresh' content='50'/></head><body><h1><u>" +
               title + "</u></h1><br/><table border='1'><tr><th>Version</th><td>6.5.0.1</td></tr>" + UP_TIME + "*" +
               ADDRESS + address + "</td></tr>" + rows + "</table></body></html>";
    };
    struct SStep
    {
        const wchar_t* m_pwszTitle;
        const char* m_pszKey;
        const char* m_pszBase;
        const char* m_pszAddress;
        bool m_bWithBody;
        std::string m_sPage; // the up time as "*"
    };
    // Neighbouring steps differ in little, so a page kept from an earlier request would show. From
    // the first to the second only the address changes, then only the title, and from the fourth
    // to the fifth only the base point. The sixth clears the key, so its rows have to vanish
    // again, and the last repeats it without a body.
    const SStep steps[] = {
        {L"First <Hub>", "", "", "10.0.0.1", true, page("First &lt;Hub&gt;", "10.0.0.1", "", "")},
        {L"First <Hub>", "", "", "10.0.0.2", true, page("First &lt;Hub&gt;", "10.0.0.2", "", "")},
        {L"Second", "", "", "10.0.0.2", true, page("Second", "10.0.0.2", "", "")},
        {L"Second", "ab01", "cd02", "10.0.0.3", true, page("Second", "10.0.0.3", "ab01", "cd02")},
        {L"Second", "ab01", "ef03", "10.0.0.3", true, page("Second", "10.0.0.3", "ab01", "ef03")},
        {L"Second", "", "", "10.0.0.1", true, page("Second", "10.0.0.1", "", "")},
        {L"Second", "", "", "10.0.0.1", false, page("Second", "10.0.0.1", "", "")},
    };
    for (const SStep& step : steps)
    {
        SCOPED_TRACE(step.m_pszAddress + std::string(" ") + step.m_pszKey + std::string(" ") + step.m_pszBase);
        // The hub is shared by all the steps and keeps what it was told, so title and key are set
        // each time, even when they stay the same.
        m_hub->SetProgramEnvironment(EZELAPPT_CONSOLE_APPLICATION, L"VUZ_Server", step.m_pwszTitle, EHWSWPT_LINUX_x86, 0);
        m_hub->SetRecordingSignatureKey(step.m_pszKey, step.m_pszBase);
        CWritesConnection* connection = new CCountedWritesConnection();
        connection->AddRef();
        CMessagingConnnectionContext* context = new CCountedContext();
        context->AddRef();
        context->SetTCPContextParameters(m_hub.Get(), connection, true, step.m_pszAddress, step.m_pszAddress, 40000,
                                         false, &m_logger, nullptr, ECF_VUZ_BINARY_ZLIB, false);
        EXPECT_TRUE(context->SendDefaultHttpContent(step.m_bWithBody));
        ASSERT_EQ(1u, connection->m_vWrites.size());
        const std::string& reply = connection->m_vWrites[0];
        size_t end = reply.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, end);
        // The blank line stays with the head, because the text from Head ends with it too.
        std::string head = reply.substr(0, end + 4);
        std::string body = reply.substr(end + 4);
        if (step.m_bWithBody)
        {
            // The expected length is taken from the body received, since the up time makes the
            // page's size vary. The page is announced as cacheable, so no cache lines are
            // expected.
            EXPECT_EQ(Head("text/html", true, std::to_string(body.size())), head);
            size_t from = body.find(UP_TIME);
            size_t to = body.find(ADDRESS);
            // The strict comparison demands at least one character between the two marks: with an
            // empty cell, "to" would equal the end of UP_TIME.
            ASSERT_TRUE(from != std::string::npos && to != std::string::npos && to > from + UP_TIME.size()) << body;
            // Puts "*" in place of the real up time, after which the rest of the page can be
            // compared exactly.
            body.replace(from + UP_TIME.size(), to - from - UP_TIME.size(), "*");
            EXPECT_EQ(step.m_sPage, body);
        }
        else
        {
            // The length of the page with an up time of at least one character.
            const std::string start = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: ";
            // The number is read from right behind this text, so the test stops if the head begins
            // differently.
            ASSERT_EQ(0u, head.find(start)) << head;
            // The expected page counts one character for the up time, the least it can hold, so
            // the announced length may be larger but not smaller.
            EXPECT_GE(std::strtoul(head.c_str() + start.size(), nullptr, 10), step.m_sPage.size()) << head;
            // Rebuilding the head from the number just read checks everything around it, including
            // that nothing follows the length but the blank line.
            EXPECT_EQ(Head("text/html", true, std::to_string(std::strtoul(head.c_str() + start.size(), nullptr, 10))),
                      head);
            EXPECT_EQ("", body);
        }
        context->Release();
        connection->Release();
    }
}

// The web extensions' replies through the connection's context: head and body in one write, or
// nothing when the connection refuses it; a reply without body is its head alone.
TEST_F(MessagingConnnectionContextHTTP, ExtensionRepliesLeaveInOneWrite)
{
    const std::string soap = "<Envelope/>";
    // Written out because Head knows no SOAPAction line. The 11 is the length of "<Envelope/>".
    const std::string soapHead = "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
                                 "Content-Length: 11\r\nSOAPAction: \"http://www.w3.org/2003/05/soap-envelope\"\r\n\r\n";
    struct SCase
    {
        const char* m_pszName;
        std::function<bool(IWebServerExtContext*)> m_fReply;
        int m_iRefuseSend;
        bool m_bResult;
        std::vector<std::string> m_vWrites;
    };
    // Refusing the second write and still expecting success shows that head and body left
    // together. With null data the head announces 4 bytes and nothing follows it.
    const SCase cases[] = {
        {"content", [](IWebServerExtContext* c) { return mu::WriteHttpContent("text/plain", true, "hi", 2, c); }, 0,
         true, {Head("text/plain", true, "2") + "hi"}},
        {"content, no second write",
         [](IWebServerExtContext* c) { return mu::WriteHttpContent("text/plain", false, "hi", 2, c); }, 2, true,
         {Head("text/plain", false, "2") + "hi"}},
        {"content refused", [](IWebServerExtContext* c) { return mu::WriteHttpContent("text/plain", true, "hi", 2, c); },
         1, false, {}},
        {"content without body",
         [](IWebServerExtContext* c) { return mu::WriteHttpContent("text/plain", true, nullptr, 4, c); }, 0, true,
         {Head("text/plain", true, "4")}},
        {"soap", [&](IWebServerExtContext* c) { return mu::WriteSoapReply(soap, c); }, 0, true, {soapHead + soap}},
        {"soap refused", [&](IWebServerExtContext* c) { return mu::WriteSoapReply(soap, c); }, 1, false, {}},
    };
    for (const SCase& c : cases)
    {
        CWritesConnection* connection = new CCountedWritesConnection();
        connection->AddRef();
        connection->m_iRefuseSend = c.m_iRefuseSend;
        CMessagingConnnectionContext* context = new CCountedContext();
        context->AddRef();
        context->SetTCPContextParameters(m_hub.Get(), connection, true, "127.0.0.1", "127.0.0.1", 40000, false,
                                         &m_logger, nullptr, ECF_VUZ_BINARY_ZLIB, false);
        // The extension writers see only this wrapper; what they write goes through it to the
        // context and on to the recording connection.
        IWebServerExtContext* web = new AutoDeleteThreadObjectImpl<CWebServerExtContextImpl>(context);
        web->AddRef();
        EXPECT_EQ(c.m_bResult, c.m_fReply(web)) << c.m_pszName;
        EXPECT_EQ(c.m_vWrites, connection->m_vWrites) << c.m_pszName;
        // Released in the reverse order of creation, so the wrapper goes before the context it was
        // built on, and the context before its connection.
        web->Release();
        context->Release();
        connection->Release();
    }
}
