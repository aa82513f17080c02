#pragma once

#include <atomic>

#include "Connections/WebServerExtContext.h"

class CMessagingConnnectionContext;
class IWebServerExtension;

// The context object of one connection, as the web extensions see it. Created only as
// AutoDeleteThreadObjectImpl<CWebServerExtContextImpl>; it holds a reference on the
// connection. Every operation goes to the connection.
class CWebServerExtContextImpl : public IWebServerExtContext
{
public:
    explicit CWebServerExtContextImpl(CMessagingConnnectionContext* connection);

    CWebServerExtContextImpl(const CWebServerExtContextImpl&) = delete;
    CWebServerExtContextImpl& operator=(const CWebServerExtContextImpl&) = delete;

    bool Write(const void* data, int length) override;
    // The slot of the remembered extension; null when none is remembered.
    void** GetPrivateDataPtr() override;
    const char* GetContentBoundary() override;
    int GetContextID() override;
    const char* GetHost() override;
    const char* GetAuthorization() override;
    bool GetHTTPRange(unsigned long long& first, unsigned long long& count) override;
    const char* GetCookies() override;
    void SetFileUploadAgent(CFileUploadAgent* agent) override;
    int GetAvailableWriteQueueLength() override;
    const char* GetOrigin() override;
    const char* GetReferer() override;
    bool IsSecureConnection() override;
    void SetReplyContinues(bool continues) override;
    bool SetRequestBodyFile(int descriptor) override;

    CMessagingConnnectionContext* GetConnection() const { return m_pConnection; }
    // The extension that answered the connection's last request, or the one being tried.
    // Touched only under the connection's conversation lock.
    IWebServerExtension* GetRememberedExtension() const { return m_pRemembered.load(); }
    void SetRememberedExtension(IWebServerExtension* extension) { m_pRemembered = extension; }

protected:
    ~CWebServerExtContextImpl();

private:
    CMessagingConnnectionContext* m_pConnection;
    std::atomic<IWebServerExtension*> m_pRemembered{nullptr};
};
