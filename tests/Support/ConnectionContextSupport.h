#pragma once

// A connection context on the accepted side of an in-memory connection, with a real hub and a
// logger that keeps every record: the bytes a test delivers are what the peer sent, and each
// Conversation call is one readable event.

#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/Sticky.h"
#include "Support/KeepingLogger.h"
#include "Support/MemoryConnection.h"

namespace contexttest
{

typedef AutoDeleteThreadObjectImpl<tlstest::CMemoryConnection> CCountedMemoryConnection;
typedef AutoDeleteThreadObjectImpl<CMessagingConnnectionContext> CCountedContext;

// The hub that the contexts of a test talk to.
class CHubHolder
{
public:
    explicit CHubHolder(IXMLLogger& logger)
        : m_pHub(new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>())
    {
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pHub->SetLogger(&logger);
    }
    ~CHubHolder()
    {
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
    }
    CHubHolder(const CHubHolder&) = delete;
    CHubHolder& operator=(const CHubHolder&) = delete;

    CMessagingProtocolManagement* operator->() const { return m_pHub; }
    CMessagingProtocolManagement* Get() const { return m_pHub; }

private:
    CMessagingProtocolManagement* m_pHub;
};

// One context over one memory connection.
class CContextHarness
{
public:
    CContextHarness(CMessagingProtocolManagement* hub, IXMLLogger* logger)
        : m_pConnection(new CCountedMemoryConnection()), m_pContext(new CCountedContext())
    {
        m_pConnection->AddRef();
        m_pContext->AddRef();
        m_pContext->SetTCPContextParameters(hub, m_pConnection, true, "127.0.0.1", "127.0.0.1", 40000, false, logger,
                                            nullptr, ECF_VUZ_BINARY_ZLIB, false);
    }
    ~CContextHarness()
    {
        // A connection always ends before its context goes: what hangs on it is let go.
        if (m_pContext->IsActive())
            m_pContext->Disconnect();
        m_pContext->Release();
        m_pConnection->Release();
    }
    CContextHarness(const CContextHarness&) = delete;
    CContextHarness& operator=(const CContextHarness&) = delete;

    // The peer's bytes arrive; one readable event.
    bool Feed(const std::string& bytes)
    {
        m_pConnection->Deliver(bytes);
        return m_pContext->Conversation();
    }

    CMessagingConnnectionContext* operator->() const { return m_pContext; }
    CMessagingConnnectionContext* Context() const { return m_pContext; }
    tlstest::CMemoryConnection* Connection() const { return m_pConnection; }

private:
    tlstest::CMemoryConnection* m_pConnection;
    CMessagingConnnectionContext* m_pContext;
};

const char MESSAGE_START[] = "<vuz:Message xmlns:vuz=\"http://www.zededer.com/vuz\">";
const char MESSAGE_END[] = "</vuz:Message>";

// A message holding the record elements.
inline std::string Message(const std::string& records)
{
    return MESSAGE_START + records + MESSAGE_END;
}

inline std::string EventMessage(int device = 7)
{
    return Message("<vuz:CaptureDeviceEvent vuz:Type=\"Device Connected\" vuz:DeviceID=\"" + std::to_string(device) +
                   "\"/>");
}

// A hub whose registry introduces every device but 13 with two messages.
class CIntroducingHub : public CMessagingProtocolManagement
{
public:
    bool BuildDeviceConnectionMessagesForMonitor(int device, CStringsVector* texts, CMessagingConnnectionContext*) override
    {
        if (device == 13)
            return false;
        if (texts)
        {
            texts->push_back("<first device=\"" + std::to_string(device) + "\"/>");
            texts->push_back("<second/>");
        }
        return true;
    }
};

} // namespace contexttest
