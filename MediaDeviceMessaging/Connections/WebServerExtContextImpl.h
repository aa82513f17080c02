#pragma once

#include <atomic>
#include <string>

#include "Runtime/MutualExclusion.h"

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
    bool WriteReply(const void* head, int headLength, const void* body, int bodyLength) override;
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
    // Holds the agent (a reference) until its body is out, the connection asks for the next
    // answer, or the context goes; the connection's reply continues meanwhile.
    bool SetReplyBody(CWSMemBlockUploadAgent* agent) override;
    // The next piece of a held body, as much as the write queue takes; false when none is held.
    bool ContinueReplyBody();
    // Lets a held body go unfinished (a new request replaces its answer).
    void DropReplyBody();
    bool SetRequestBodyFile(int descriptor) override;
    // The first write after it, when it is a reply head, gets NO_FRAMING_LINES after its status
    // line; any write ends the rule, and so does the next request (AllowFraming).
    void DenyFraming() override { m_bDenyFraming = true; }
    void AllowFraming() { m_bDenyFraming = false; }

    CMessagingConnnectionContext* GetConnection() const { return m_pConnection; }
    // The extension that answered the connection's last request, or the one being tried.
    // Touched only under the connection's conversation lock.
    IWebServerExtension* GetRememberedExtension() const { return m_pRemembered.load(); }
    void SetRememberedExtension(IWebServerExtension* extension) { m_pRemembered = extension; }

protected:
    ~CWebServerExtContextImpl();

    // The head with the framing lines after its status line when the rule is pending (and
    // then true); false leaves the head as it is.
    bool TakeFramingRule(const void* head, int length, std::string& ruled);

private:
    CMessagingConnnectionContext* m_pConnection;
    std::atomic<IWebServerExtension*> m_pRemembered{nullptr};
    CMutualExclusion m_meReplyBody;
    CWSMemBlockUploadAgent* m_pReplyBody = nullptr; // counted
    std::atomic<bool> m_bDenyFraming{false};
};
