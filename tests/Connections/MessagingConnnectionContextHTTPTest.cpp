#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"

using contexttest::CCountedContext;
using contexttest::CHubHolder;

namespace
{
const std::string NO_CACHE = "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";

// A memory connection that keeps each write apart and refuses the write the test names.
class CWritesConnection : public tlstest::CMemoryConnection
{
public:
    int Send(const void* data, int length, IDataTransportHandler* handler) override
    {
        if (++m_iSends == m_iRefuseSend)
            return 0;
        int sent = tlstest::CMemoryConnection::Send(data, length, handler);
        if (sent > 0)
            m_vWrites.emplace_back(static_cast<const char*>(data), static_cast<size_t>(sent));
        return sent;
    }
    int m_iSends = 0;
    int m_iRefuseSend = 0; // 1 = the first write, 0 none
    std::vector<std::string> m_vWrites;
};
typedef AutoDeleteThreadObjectImpl<CWritesConnection> CCountedWritesConnection;

std::string Head(const std::string& type, bool cacheable, const std::string& length)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + length + "\r\n" +
           (cacheable ? "" : NO_CACHE) + "\r\n";
}

class MessagingConnnectionContextHTTP : public ::testing::Test
{
protected:
    MessagingConnnectionContextHTTP() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger) {}

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
};

typedef std::function<bool(CMessagingConnnectionContext*)> FReply;

} // namespace

TEST_F(MessagingConnnectionContextHTTP, RepliesAreWrittenAsHeaderThenBody)
{
    const std::string redirect = "<html><head><title>Redirect</title><meta http-equiv='refresh' "
                                 "content='0;url=/Recordings/'/></head><body><p>Redirecting</p></body></html>";
    const std::string redirectLater = "<html><head><title>Redirect</title><meta http-equiv='refresh' "
                                      "content='5;url=user_menu'/></head><body><p>Redirecting</p></body></html>";
    const std::string error = "<html><head><title>Error</title></head><body><p style='text-align:center;color:red;'>"
                              "<h1>Error: Device not found</h1></p></body></html>";
    const std::string longType = "application/" + std::string(300, 'x');
    struct SCase
    {
        const char* m_pszName;
        FReply m_fReply;
        int m_iRefuseSend;
        bool m_bResult;
        std::vector<std::string> m_vWrites;
    };
    const SCase cases[] = {
        {"cacheable header",
         [](CMessagingConnnectionContext* c) { return c->SendHTTPContentHeader("text/plain", true, 5); },
         0,
         true,
         {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"}},
        {"64-bit length, not cacheable",
         [](CMessagingConnnectionContext* c) { return c->SendHTTPContentHeader("video/mp4", false, 5000000000ULL); },
         0,
         true,
         {Head("video/mp4", false, "5000000000")}},
        {"long content type, whole",
         [&](CMessagingConnnectionContext* c) { return c->SendHTTPContentHeader(longType.c_str(), true, 7); },
         0,
         true,
         {Head(longType, true, "7")}},
        {"refused header",
         [](CMessagingConnnectionContext* c) { return c->SendHTTPContentHeader("text/plain", true, 5); },
         1,
         false,
         {}},
        {"content",
         [](CMessagingConnnectionContext* c) { return c->SendHTTPContent("text/plain", true, "hello", 5, true); },
         0,
         true,
         {Head("text/plain", true, "5"), "hello"}},
        {"content without body (HEAD)",
         [](CMessagingConnnectionContext* c) {
             return c->SendHTTPContent("text/html", false, "0123456789", 10, false);
         },
         0,
         true,
         {Head("text/html", false, "10")}},
        {"content without data",
         [](CMessagingConnnectionContext* c) { return c->SendHTTPContent("text/html", false, nullptr, 4, true); },
         0,
         true,
         {Head("text/html", false, "4")}},
        {"content, header refused",
         [](CMessagingConnnectionContext* c) { return c->SendHTTPContent("text/plain", true, "hello", 5, true); },
         1,
         false,
         {}},
        {"content, body refused",
         [](CMessagingConnnectionContext* c) { return c->SendHTTPContent("text/plain", true, "hello", 5, true); },
         2,
         false,
         {Head("text/plain", true, "5")}},
        {"redirect",
         [](CMessagingConnnectionContext* c) { return c->WriteHTMLRedirectCode(0, "/Recordings/", true); },
         0,
         true,
         {Head("text/html", false, std::to_string(redirect.size())), redirect}},
        {"redirect without body",
         [](CMessagingConnnectionContext* c) { return c->WriteHTMLRedirectCode(5, "user_menu", false); },
         0,
         true,
         {Head("text/html", false, std::to_string(redirectLater.size()))}},
        {"redirect, body refused",
         [](CMessagingConnnectionContext* c) { return c->WriteHTMLRedirectCode(0, "/Recordings/", true); },
         2,
         false,
         {Head("text/html", false, std::to_string(redirect.size()))}},
        {"error page",
         [](CMessagingConnnectionContext* c) { return c->SendHTMLTextError("Device not found", true); },
         0,
         true,
         {Head("text/html", false, std::to_string(error.size())), error}},
        {"error page without body",
         [](CMessagingConnnectionContext* c) { return c->SendHTMLTextError("Device not found", false); },
         0,
         true,
         {Head("text/html", false, std::to_string(error.size()))}},
        {"error page, header refused",
         [](CMessagingConnnectionContext* c) { return c->SendHTMLTextError("Device not found", true); },
         1,
         false,
         {}},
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
        EXPECT_EQ(c.m_bResult, c.m_fReply(context)) << c.m_pszName;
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
    EXPECT_TRUE(context->WriteHTMLRedirectCode(0, "x'/><script>a&b</script>", true));
    EXPECT_TRUE(context->SendHTMLTextError("<b>\"name\"</b>", true));
    ASSERT_EQ(4u, connection->m_vWrites.size());
    EXPECT_EQ("<html><head><title>Redirect</title><meta http-equiv='refresh' content='0;url=x&apos;/&gt;&lt;script&gt;"
              "a&amp;b&lt;/script&gt;'/></head><body><p>Redirecting</p></body></html>",
              connection->m_vWrites[1]);
    EXPECT_EQ("<html><head><title>Error</title></head><body><p style='text-align:center;color:red;'>"
              "<h1>Error: &lt;b&gt;&quot;name&quot;&lt;/b&gt;</h1></p></body></html>",
              connection->m_vWrites[3]);
    context->Release();
    connection->Release();
}

TEST_F(MessagingConnnectionContextHTTP, NothingIsSentWithoutAConnection)
{
    CMessagingConnnectionContext* context = new CCountedContext();
    context->AddRef();
    EXPECT_FALSE(context->SendHTTPContentHeader("text/plain", true, 1));
    EXPECT_FALSE(context->SendHTTPContent("text/plain", true, "x", 1, true));
    EXPECT_FALSE(context->WriteHTMLRedirectCode(0, "/", true));
    EXPECT_FALSE(context->SendHTMLTextError("Device not found", true));
    context->Release();
}
