#include <gtest/gtest.h>

#include <string>

#include "Connections/HTTPReplyWriters.h"
#include "UserAreaWebExtension/SessionCookieReplyContext.h"
#include "Utilities/UserAreaWebExtension/UserAreaContextDouble.h"

// The first reply head gets the cookie's line right after its status line, as the hub's login
// form sets it (Secure only inside TLS); an ended session's line has the browser drop the
// cookie. The line goes once, the body is untouched, and the request reads as carrying the new
// cookie.
TEST(SessionCookieReplyContext, TheFirstHeadCarriesTheCookieLine)
{
    const struct
    {
        const char* m_pszCookie;
        bool m_bSecure;
        const char* m_pszLine;
        const char* m_pszCookies; // what the request then carries; null: none
    } cases[] = {
        {"AbC+/9==", false, "Set-Cookie: usid=AbC+/9==; Path=/; HttpOnly; SameSite=Lax\r\n", "usid=AbC+/9=="},
        {"AbC+/9==", true, "Set-Cookie: usid=AbC+/9==; Path=/; HttpOnly; SameSite=Lax; Secure\r\n", "usid=AbC+/9=="},
        {"", false, "Set-Cookie: usid=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax\r\n", nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_pszLine);
        CUserAreaContextDouble connection;
        connection.m_sCookies = "usid=OLD";
        connection.m_bSecure = c.m_bSecure;
        CSessionCookieReplyContext reply(&connection, c.m_pszCookie);
        EXPECT_STREQ(c.m_pszCookies, reply.GetCookies());
        ASSERT_TRUE(mu::WriteHttpContent("text/html", false, "<p>HTTP/1.1 200</p>", 19, &reply));
        ASSERT_TRUE(reply.Write("HTTP/1.1 200 OK\r\n\r\n", 19));
        EXPECT_TRUE(reply.IsCookieSent());
        std::string written = connection.Take();
        EXPECT_EQ(0u, written.find(std::string("HTTP/1.1 200 OK\r\n") + c.m_pszLine)) << written;
        EXPECT_EQ(written.find("Set-Cookie"), written.rfind("Set-Cookie")) << written;
        EXPECT_NE(std::string::npos, written.find("\r\n\r\n<p>HTTP/1.1 200</p>HTTP/1.1 200 OK\r\n\r\n")) << written;
    }
}

// A head too large for the output queue with the line is refused whole, never sent without it.
TEST(SessionCookieReplyContext, NoHeadGoesWithoutTheLine)
{
    CUserAreaContextDouble connection;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    connection.m_iWriteRoom = static_cast<int>(head.size()) + 10;
    CSessionCookieReplyContext reply(&connection, "C");
    EXPECT_FALSE(reply.Write(head.data(), static_cast<int>(head.size())));
    EXPECT_TRUE(connection.Take().empty());
    EXPECT_FALSE(reply.IsCookieSent());
}

// A head the connection refused did not carry the line: the head written next carries it, by
// either way of writing a reply.
TEST(SessionCookieReplyContext, TheLineCountsAsSentOnlyOnceWritten)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    const struct
    {
        const char* m_pszWay;
        bool (*m_pfnWrite)(IWebServerExtContext& context, const std::string& head);
    } ways[] = {
        {"Write", [](IWebServerExtContext& context, const std::string& text) {
             return context.Write(text.data(), static_cast<int>(text.size())) && context.Write("ok", 2);
         }},
        {"WriteReply", [](IWebServerExtContext& context, const std::string& text) {
             return context.WriteReply(text.data(), static_cast<int>(text.size()), "ok", 2);
         }},
    };
    for (const auto& way : ways)
    {
        SCOPED_TRACE(way.m_pszWay);
        CUserAreaContextDouble connection;
        connection.m_iWriteRoom = static_cast<int>(head.size()) - 1;
        CSessionCookieReplyContext reply(&connection, "C");
        EXPECT_FALSE(way.m_pfnWrite(reply, head));
        EXPECT_FALSE(reply.IsCookieSent());
        EXPECT_TRUE(connection.Take().empty());
        connection.m_iWriteRoom = 1 << 20;
        ASSERT_TRUE(way.m_pfnWrite(reply, head));
        EXPECT_TRUE(reply.IsCookieSent());
        EXPECT_EQ("HTTP/1.1 200 OK\r\nSet-Cookie: usid=C; Path=/; HttpOnly; SameSite=Lax\r\nContent-Length: 2\r\n\r\nok",
                  connection.Take());
    }
}
