#pragma once

// The view of a connection that the user area's login and logout pages answer through: the
// first reply head written gets a Set-Cookie line of the session cookie "usid" (a new session,
// or its end), and the request reads as one that carries the new cookie. Everything else goes
// to the connection as it is.

#include <string>

#include "Connections/WebServerExtContext.h"

class CSessionCookieReplyContext : public IWebServerExtContext
{
public:
    // cookie: the new session's value; empty: the browser's cookie ends.
    CSessionCookieReplyContext(IWebServerExtContext* context, const std::string& cookie);
    ~CSessionCookieReplyContext();

    CSessionCookieReplyContext(const CSessionCookieReplyContext&) = delete;
    CSessionCookieReplyContext& operator=(const CSessionCookieReplyContext&) = delete;

    // Lives on the stack of one request.
    int AddRef() override { return 2; }
    int Release() override { return 1; }

    bool Write(const void* data, int length) override;
    bool WriteReply(const void* head, int headLength, const void* body, int bodyLength) override;
    void** GetPrivateDataPtr() override { return m_pContext->GetPrivateDataPtr(); }
    const char* GetContentBoundary() override { return m_pContext->GetContentBoundary(); }
    int GetContextID() override { return m_pContext->GetContextID(); }
    const char* GetHost() override { return m_pContext->GetHost(); }
    const char* GetAuthorization() override { return m_pContext->GetAuthorization(); }
    bool GetHTTPRange(unsigned long long& first, unsigned long long& count) override
    {
        return m_pContext->GetHTTPRange(first, count);
    }
    // The new cookie alone, or no cookie when the session ends.
    const char* GetCookies() override { return m_sCookies.empty() ? nullptr : m_sCookies.c_str(); }
    void SetFileUploadAgent(CFileUploadAgent* agent) override { m_pContext->SetFileUploadAgent(agent); }
    int GetAvailableWriteQueueLength() override;
    const char* GetOrigin() override { return m_pContext->GetOrigin(); }
    const char* GetReferer() override { return m_pContext->GetReferer(); }
    bool IsSecureConnection() override { return m_pContext->IsSecureConnection(); }
    void SetReplyContinues(bool continues) override { m_pContext->SetReplyContinues(continues); }
    bool SetReplyBody(CWSMemBlockUploadAgent* agent) override { return m_pContext->SetReplyBody(agent); }
    void DenyFraming() override { m_pContext->DenyFraming(); }

    // The Set-Cookie line went out with a reply head.
    bool IsCookieSent() const { return m_bSent; }

private:
    // The reply head with the Set-Cookie line after its status line; false when the data is
    // no reply head.
    bool WithCookieLine(const void* data, int length, std::string& head);

    IWebServerExtContext* m_pContext;
    std::string m_sLine;
    std::string m_sCookies;
    bool m_bSent;
};
