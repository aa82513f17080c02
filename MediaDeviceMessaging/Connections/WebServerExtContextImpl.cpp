/*
 * Gives web extensions their view of one connection, mostly by forwarding to it; without a
 * connection the calls answer with null, 0 or false. The context holds a reference on the
 * connection from construction to destruction. Outgoing bytes pass through Write or WriteReply,
 * which may first add the no-framing lines to the head. A body too large for one write is stored
 * by SetReplyBody, pushed on by ContinueReplyBody as the queue drains, and let go by
 * DropReplyBody; a mutex guards the pointer to it but is not held while writing.
 */
#include "Connections/WebServerExtContextImpl.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/WSMemBlockUploadAgent.h"
#include "Runtime/MutexProtection.h"

#include <climits>
#include <cstring>
#include <string>

namespace
{
// A header the request did not have is null to the extensions.
const char* NullWhenEmpty(const char* text)
{
    return text && *text ? text : nullptr;
}
} // namespace

CWebServerExtContextImpl::CWebServerExtContextImpl(CMessagingConnnectionContext* connection)
    : m_pConnection(connection)
{
    if (m_pConnection)
        m_pConnection->AddRef();
}

CWebServerExtContextImpl::~CWebServerExtContextImpl()
{
    if (m_pReplyBody)
        m_pReplyBody->Release();
    if (m_pConnection)
        m_pConnection->Release();
}

// Builds in ruled a copy of the head with the no-framing lines right after its status line; true
// tells the caller to send that copy in place of the original.
bool CWebServerExtContextImpl::TakeFramingRule(const void* head, int length, std::string& ruled)
{
    // The exchange takes the request once: the first write of positive length clears it, so later
    // body pieces go out untouched and two threads cannot both take it.
    if (length <= 0 || !m_bDenyFraming.exchange(false))
        return false;
    static const char STATUS[] = "HTTP/1.";
    const char* text = static_cast<const char*>(head);
    size_t size = static_cast<size_t>(length);
    if (size < sizeof(STATUS) - 1 || std::memcmp(text, STATUS, sizeof(STATUS) - 1) != 0)
        return false;
    const char* lineEnd = static_cast<const char*>(std::memchr(text, '\n', size));
    if (!lineEnd)
        return false;
    // One past the newline: in "HTTP/1.1 200 OK\r\n" the newline is at offset 16, so split is 17
    // and the added lines become the first headers.
    size_t split = static_cast<size_t>(lineEnd - text) + 1;
    ruled.reserve(size + std::strlen(NO_FRAMING_LINES));
    ruled.assign(text, split);
    ruled += NO_FRAMING_LINES;
    ruled.append(text + split, size - split);
    return ruled.size() <= static_cast<size_t>(INT_MAX);
}

bool CWebServerExtContextImpl::Write(const void* data, int length)
{
    if (!m_pConnection || length < 0 || (!data && length > 0))
        return false;
    std::string ruled;
    if (TakeFramingRule(data, length, ruled))
        return m_pConnection->SendMessage(ruled.data(), static_cast<int>(ruled.size()), nullptr);
    return m_pConnection->SendMessage(data, length, nullptr);
}

bool CWebServerExtContextImpl::WriteReply(const void* head, int headLength, const void* body, int bodyLength)
{
    // A head is required, while the body may be null when its length is 0.
    if (!m_pConnection || headLength <= 0 || !head || bodyLength < 0 || (!body && bodyLength > 0))
        return false;
    std::string ruled;
    if (TakeFramingRule(head, headLength, ruled))
        return m_pConnection->SendHTTPReply(ruled.data(), static_cast<int>(ruled.size()), body, bodyLength);
    return m_pConnection->SendHTTPReply(static_cast<const char*>(head), headLength, body, bodyLength);
}

void** CWebServerExtContextImpl::GetPrivateDataPtr()
{
    IWebServerExtension* extension = m_pRemembered.load();
    if (!m_pConnection || !extension)
        return nullptr;
    // The slot is that of the extension remembered at this moment; true makes it when it is
    // missing.
    return m_pConnection->GetWebExtensionDataPtr(extension, true);
}

const char* CWebServerExtContextImpl::GetContentBoundary()
{
    return m_pConnection ? NullWhenEmpty(m_pConnection->GetHttpContentBoundary()) : nullptr;
}

int CWebServerExtContextImpl::GetContextID()
{
    return m_pConnection ? m_pConnection->GetIndex() : 0;
}

const char* CWebServerExtContextImpl::GetHost()
{
    return m_pConnection ? NullWhenEmpty(m_pConnection->GetHTTPQueryHost()) : nullptr;
}

const char* CWebServerExtContextImpl::GetAuthorization()
{
    return m_pConnection ? NullWhenEmpty(m_pConnection->GetHTTPAuthorization()) : nullptr;
}

bool CWebServerExtContextImpl::GetHTTPRange(unsigned long long& first, unsigned long long& count)
{
    if (!m_pConnection)
    {
        first = 0;
        count = 0;
        return false;
    }
    return m_pConnection->GetHTTPRange(first, count);
}

const char* CWebServerExtContextImpl::GetCookies()
{
    return m_pConnection ? NullWhenEmpty(m_pConnection->GetCookies()) : nullptr;
}

void CWebServerExtContextImpl::SetReplyContinues(bool continues)
{
    if (m_pConnection)
        m_pConnection->SetHTTPReplyContinues(continues);
}

bool CWebServerExtContextImpl::SetRequestBodyFile(int descriptor)
{
    if (!m_pConnection)
        return false;
    m_pConnection->SetHTTPBodyFile(descriptor);
    return true;
}

void CWebServerExtContextImpl::SetFileUploadAgent(CFileUploadAgent* agent)
{
    if (m_pConnection)
        m_pConnection->SetFileUploadAgent(agent);
}

int CWebServerExtContextImpl::GetAvailableWriteQueueLength()
{
    return m_pConnection ? m_pConnection->GetReliableOutputQueueAvailableLength() : 0;
}

const char* CWebServerExtContextImpl::GetOrigin()
{
    return m_pConnection ? NullWhenEmpty(m_pConnection->GetHTTPOrigin()) : nullptr;
}

const char* CWebServerExtContextImpl::GetReferer()
{
    return m_pConnection ? NullWhenEmpty(m_pConnection->GetHTTPReferer()) : nullptr;
}

bool CWebServerExtContextImpl::IsSecureConnection()
{
    return m_pConnection && m_pConnection->IsTLSConnection();
}

bool CWebServerExtContextImpl::SetReplyBody(CWSMemBlockUploadAgent* agent)
{
    if (!m_pConnection || !agent)
        return false;
    // This context's own reference, taken before the pointer is published, so that
    // ContinueReplyBody cannot pick up an agent not yet counted here.
    agent->AddRef();
    CWSMemBlockUploadAgent* previous;
    {
        CMutexProtection lock(m_meReplyBody, 0xFFFFFFFFUL);
        previous = m_pReplyBody;
        m_pReplyBody = agent;
    }
    // Released outside the mutex, since this may run the agent's destructor.
    if (previous)
        previous->Release();
    // A connection that ends after its answer waits for the whole body.
    m_pConnection->SetHTTPReplyContinues(true);
    return true;
}

bool CWebServerExtContextImpl::ContinueReplyBody()
{
    CWSMemBlockUploadAgent* agent;
    {
        CMutexProtection lock(m_meReplyBody, 0xFFFFFFFFUL);
        agent = m_pReplyBody;
        // A second reference for the time of the writing: a replacement or drop on another thread
        // then cannot destroy the agent under the loop.
        if (agent)
            agent->AddRef();
    }
    if (!agent)
        return false;
    // The agent writes through this context only while it is driven: holding the context
    // between events would keep it, and the agent with it, alive.
    agent->SetContext(this);
    // Writes until the body is out or a piece does not go. With 10,000 bytes left and 4,096 free,
    // one piece leaves 5,904; if nothing has drained by then, the next finds no room and the rest
    // waits for another call.
    while (!agent->IsDone() && agent->WriteBlock())
    {
    }
    // Gives back the reference taken on this context above; the caller must hold its own, as the
    // object is still used below.
    agent->SetContext(nullptr);
    bool done = agent->IsDone();
    agent->Release();
    if (done)
        DropReplyBody();
    // True means that a body was held, even when no byte of it went out.
    return true;
}

void CWebServerExtContextImpl::DropReplyBody()
{
    CWSMemBlockUploadAgent* agent;
    {
        CMutexProtection lock(m_meReplyBody, 0xFFFFFFFFUL);
        agent = m_pReplyBody;
        m_pReplyBody = nullptr;
    }
    // A repeated drop ends here and leaves the connection's reply state alone.
    if (!agent)
        return;
    agent->Release();
    if (m_pConnection)
        m_pConnection->SetHTTPReplyContinues(false);
}
