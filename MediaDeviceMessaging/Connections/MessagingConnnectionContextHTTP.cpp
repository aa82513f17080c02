// The HTTP and RTSP side of a connection context: the request being answered and the replies.

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLEscapes.h"
#include "Runtime/MutexProtection.h"

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const int HEADER_SIZE = 200;
const char NO_CACHE_LINES[] = "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";
} // namespace

SHttpReadContext* CMessagingConnnectionContext::GetHttpReadContext()
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    if (!m_phrcHttpRead)
        m_phrcHttpRead = new SHttpReadContext();
    return m_phrcHttpRead;
}

const char* CMessagingConnnectionContext::GetHTTPQueryHost()
{
    return m_phrcHttpRead ? m_phrcHttpRead->m_sHost.c_str() : nullptr;
}

const char* CMessagingConnnectionContext::GetHTTPAuthorization()
{
    return m_phrcHttpRead ? m_phrcHttpRead->m_sAuthorization.c_str() : nullptr;
}

const char* CMessagingConnnectionContext::GetCookies()
{
    return m_phrcHttpRead ? m_phrcHttpRead->m_sCookie.c_str() : nullptr;
}

bool CMessagingConnnectionContext::IsHTTPDataRequest()
{
    return m_phrcHttpRead && m_phrcHttpRead->m_iHTTPKind != SHttpReadContext::HK_HEAD;
}

bool CMessagingConnnectionContext::SendHTTPContentHeader(const char* contentType, bool cacheable,
                                                         unsigned long long length)
{
    static const char TEMPLATE[] = "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %llu\r\n%s\r\n";
    if (!contentType)
        contentType = "";
    const char* cacheLines = cacheable ? "" : NO_CACHE_LINES;
    char header[HEADER_SIZE];
    int written = std::snprintf(header, sizeof(header), TEMPLATE, contentType, length, cacheLines);
    if (written <= 0)
        return false;
    if (written < int(sizeof(header)))
        return SendMessage(header, written, nullptr);
    // A long content type: the header still goes whole, never cut.
    std::vector<char> longHeader(size_t(written) + 1);
    std::snprintf(longHeader.data(), longHeader.size(), TEMPLATE, contentType, length, cacheLines);
    return SendMessage(longHeader.data(), written, nullptr);
}

bool CMessagingConnnectionContext::SendHTTPContent(const char* contentType, bool cacheable, const void* body,
                                                   int length, bool withBody)
{
    unsigned long long contentLength = length > 0 ? static_cast<unsigned long long>(length) : 0;
    if (!SendHTTPContentHeader(contentType, cacheable, contentLength))
        return false;
    if (body && withBody && length > 0)
        return SendMessage(body, length, nullptr);
    return true;
}

bool CMessagingConnnectionContext::WriteHTMLRedirectCode(int seconds, const char* url, bool withBody)
{
    // The target goes into an HTML attribute: escaped, so that no text can end the attribute.
    std::string target(url ? url : "");
    mu::EscapeXML(target);
    std::string page = "<html><head><title>Redirect</title><meta http-equiv='refresh' content='";
    page += std::to_string(seconds);
    page += ";url=";
    page += target;
    page += "'/></head><body><p>Redirecting</p></body></html>";
    if (page.size() > size_t(INT_MAX))
        return false;
    return SendHTTPContent("text/html", false, page.data(), int(page.size()), withBody);
}

bool CMessagingConnnectionContext::SendHTMLTextError(const char* message, bool withBody)
{
    // The message is page text: escaped, so that no text becomes markup.
    std::string text(message ? message : "");
    mu::EscapeXML(text);
    std::string page = "<html><head><title>Error</title></head><body>"
                       "<p style='text-align:center;color:red;'><h1>Error: ";
    page += text;
    page += "</h1></p></body></html>";
    if (page.size() > size_t(INT_MAX))
        return false;
    return SendHTTPContent("text/html", false, page.data(), int(page.size()), withBody);
}
