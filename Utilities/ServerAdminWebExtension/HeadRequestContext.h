#pragma once

// The view of a connection that a HEAD request's page writes to: the reply's header goes
// through, the body after it is dropped (and counted as written), so that every page answers
// HEAD with the header it would send for GET.

#include <string>

#include "Connections/WebServerExtContext.h"

class CHeadRequestContext : public IWebServerExtContext
{
public:
    explicit CHeadRequestContext(IWebServerExtContext* context) : m_pContext(context), m_bHeaderDone(false) {}

    // Lives on the stack of one request.
    int AddRef() override { return 2; }
    int Release() override { return 1; }

    bool Write(const void* data, int length) override;
    void** GetPrivateDataPtr() override { return m_pContext->GetPrivateDataPtr(); }
    const char* GetContentBoundary() override { return m_pContext->GetContentBoundary(); }
    int GetContextID() override { return m_pContext->GetContextID(); }
    const char* GetHost() override { return m_pContext->GetHost(); }
    const char* GetAuthorization() override { return m_pContext->GetAuthorization(); }
    bool GetHTTPRange(unsigned long long& first, unsigned long long& count) override
    {
        return m_pContext->GetHTTPRange(first, count);
    }
    const char* GetCookies() override { return m_pContext->GetCookies(); }
    void SetFileUploadAgent(CFileUploadAgent* agent) override { m_pContext->SetFileUploadAgent(agent); }
    int GetAvailableWriteQueueLength() override { return m_pContext->GetAvailableWriteQueueLength(); }
    const char* GetOrigin() override { return m_pContext->GetOrigin(); }
    const char* GetReferer() override { return m_pContext->GetReferer(); }
    bool IsSecureConnection() override { return m_pContext->IsSecureConnection(); }

private:
    IWebServerExtContext* m_pContext;
    bool m_bHeaderDone;
    std::string m_sHeader;
};
