#include "UserAreaWebExtension/SessionCookieReplyContext.h"

#include <climits>
#include <cstring>

#include "Runtime/SecretText.h"

namespace
{
const char COOKIE_NAME[] = "usid";
const char HTTP_HEAD[] = "HTTP/";
} // namespace

CSessionCookieReplyContext::CSessionCookieReplyContext(IWebServerExtContext* context, const std::string& cookie)
    : m_pContext(context), m_bSent(false)
{
    // As the hub's login form sets it: for the whole port, never read by scripts, over TLS
    // never sent in the clear.
    m_sLine = std::string("Set-Cookie: ") + COOKIE_NAME + "=" + cookie + "; Path=/; " +
              (cookie.empty() ? "Max-Age=0; " : "") + "HttpOnly; SameSite=Lax" +
              (context->IsSecureConnection() ? "; Secure" : "") + "\r\n";
    if (!cookie.empty())
        m_sCookies = std::string(COOKIE_NAME) + "=" + cookie;
}

CSessionCookieReplyContext::~CSessionCookieReplyContext()
{
    mu::WipeText(m_sLine);
    mu::WipeText(m_sCookies);
}

std::string CSessionCookieReplyContext::WithCookieLine(const void* data, int length)
{
    std::string head(static_cast<const char*>(data), size_t(length));
    if (m_bSent || head.compare(0, sizeof(HTTP_HEAD) - 1, HTTP_HEAD) != 0)
        return head;
    size_t end = head.find("\r\n");
    if (end == std::string::npos)
        return head;
    head.insert(end + 2, m_sLine);
    m_bSent = true;
    return head;
}

bool CSessionCookieReplyContext::Write(const void* data, int length)
{
    if (m_bSent || !data || length <= 0)
        return m_pContext->Write(data, length);
    std::string head = WithCookieLine(data, length);
    if (head.size() > size_t(INT_MAX))
        return false;
    return m_pContext->Write(head.data(), static_cast<int>(head.size()));
}

bool CSessionCookieReplyContext::WriteReply(const void* head, int headLength, const void* body, int bodyLength)
{
    if (m_bSent || !head || headLength <= 0)
        return m_pContext->WriteReply(head, headLength, body, bodyLength);
    std::string withCookie = WithCookieLine(head, headLength);
    if (withCookie.size() > size_t(INT_MAX))
        return false;
    return m_pContext->WriteReply(withCookie.data(), static_cast<int>(withCookie.size()), body, bodyLength);
}

int CSessionCookieReplyContext::GetAvailableWriteQueueLength()
{
    // Room for the line the head grows by.
    int room = m_pContext->GetAvailableWriteQueueLength();
    return m_bSent ? room : room - static_cast<int>(m_sLine.size());
}
