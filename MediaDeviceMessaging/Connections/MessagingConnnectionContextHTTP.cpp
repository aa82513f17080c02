// The HTTP and RTSP side of a connection context: the request being answered and the replies.

#include "Connections/MessagingConnnectionContext.h"
#include "Runtime/MutexProtection.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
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

bool CMessagingConnnectionContext::SendHTTPContentHeader(const char*, bool, unsigned long long) { return false; }
bool CMessagingConnnectionContext::SendHTTPContent(const char*, bool, const void*, int, bool) { return false; }
bool CMessagingConnnectionContext::WriteHTMLRedirectCode(int, const char*, bool) { return false; }
bool CMessagingConnnectionContext::SendHTMLTextError(const char*, bool) { return false; }
