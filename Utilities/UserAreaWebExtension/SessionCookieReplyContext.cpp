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

bool CSessionCookieReplyContext::WithCookieLine(const void* data, int length, std::string& head)
{
    head.assign(static_cast<const char*>(data), size_t(length));
    if (head.compare(0, sizeof(HTTP_HEAD) - 1, HTTP_HEAD) != 0)
        return false;
    size_t end = head.find("\r\n");
    if (end == std::string::npos || head.size() + m_sLine.size() > size_t(INT_MAX))
        return false;
    head.insert(end + 2, m_sLine);
    return true;
}

bool CSessionCookieReplyContext::Write(const void* data, int length)
{
    std::string head;
    if (m_bSent || !data || length <= 0 || !WithCookieLine(data, length, head))
        return m_pContext->Write(data, length);
    // Only a head that went counts: one the queue refused goes again with the line.
    m_bSent = m_pContext->Write(head.data(), static_cast<int>(head.size()));
    return m_bSent;
}

bool CSessionCookieReplyContext::WriteReply(const void* head, int headLength, const void* body, int bodyLength)
{
    std::string withCookie;
    if (m_bSent || !head || headLength <= 0 || !WithCookieLine(head, headLength, withCookie))
        return m_pContext->WriteReply(head, headLength, body, bodyLength);
    // As for Write: a reply the connection refused goes again with the line.
    m_bSent = m_pContext->WriteReply(withCookie.data(), static_cast<int>(withCookie.size()), body, bodyLength);
    return m_bSent;
}

int CSessionCookieReplyContext::GetAvailableWriteQueueLength()
{
    // Room for the line the head grows by.
    int room = m_pContext->GetAvailableWriteQueueLength();
    return m_bSent ? room : room - static_cast<int>(m_sLine.size());
}
