#pragma once

// Helpers of the registry tests: contexts over memory connections whose write queue a test
// sets, channels counted as the hub makes them, and device records carried through XML.

#include <atomic>
#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Runtime/Sticky.h"
#include "Support/KeepingLogger.h"
#include "Support/MemoryConnection.h"

namespace registrytest
{

// A memory connection whose write queue length the test sets.
class CQueuedConnection : public tlstest::CMemoryConnection
{
public:
    int GetCurrentWriteQueueLength() override { return m_iQueued.load(); }
    std::atomic<int> m_iQueued{0};
};

typedef AutoDeleteThreadObjectImpl<CQueuedConnection> CCountedQueuedConnection;
typedef AutoDeleteThreadObjectImpl<CMessagingConnnectionContext> CCountedContext;
typedef AutoDeleteThreadObjectImpl<CCaptureDeviceChannel> CCountedChannel;

// One accepted-side context over its own connection; the test holds one reference.
class CTestContext
{
public:
    CTestContext(CMessagingProtocolManagement* hub, IXMLLogger* logger, int port = 40000)
        : m_pConnection(new CCountedQueuedConnection()), m_pContext(new CCountedContext())
    {
        m_pConnection->AddRef();
        m_pContext->AddRef();
        m_pContext->SetTCPContextParameters(hub, m_pConnection, true, "127.0.0.1", "127.0.0.1", port, false, logger,
                                            nullptr, ECF_VUZ_BINARY_ZLIB, false);
    }
    ~CTestContext()
    {
        m_pContext->Release();
        m_pConnection->Release();
    }
    CTestContext(const CTestContext&) = delete;
    CTestContext& operator=(const CTestContext&) = delete;

    CMessagingConnnectionContext* Get() const { return m_pContext; }
    CCountedQueuedConnection* Connection() const { return m_pConnection; }
    // The context's reference count as it stands (one reference is taken and given back).
    int References() const
    {
        int count = m_pContext->AddRef();
        m_pContext->Release();
        return count - 1;
    }

private:
    CCountedQueuedConnection* m_pConnection;
    CMessagingConnnectionContext* m_pContext;
};

// A record element written by write(parent), parsed back from text; valid while it lives.
class CRecordXML
{
public:
    template <class TWrite>
    explicit CRecordXML(TWrite write)
    {
        CEasyXML written;
        CEasyXMLNode root = written.AddRoot(L"vuz:Message", g_wszProductNamespaceURI);
        write(root);
        std::string utf8;
        written.GetXML(utf8);
        CEasyXMLNode parsedRoot = m_Document.LoadFromText(utf8.c_str(), static_cast<int>(utf8.size()));
        m_nElement = parsedRoot.GetFirstChild();
    }
    CEasyXMLNode& Element() { return m_nElement; }

private:
    CEasyXML m_Document;
    CEasyXMLNode m_nElement;
};

inline CRecordXML ConfigurationXML(int device, const std::wstring& password = L"")
{
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = device;
    configuration.m_wsPassword = password;
    return CRecordXML([&](CEasyXMLNode& parent) { configuration.ToXML(parent); });
}

inline CRecordXML StatusXML(int device, const std::wstring& name)
{
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    status.m_wsDeviceName = name;
    return CRecordXML([&](CEasyXMLNode& parent) { status.ToXML(parent); });
}

// A new channel, as the hub makes it: configuration from XML and its first context. The
// caller owns the one reference.
inline CCaptureDeviceChannel* NewChannel(int device, CMessagingConnnectionContext* context,
                                         const std::wstring& password = L"")
{
    CCaptureDeviceChannel* channel = new CCountedChannel();
    channel->AddRef();
    CRecordXML xml = ConfigurationXML(device, password);
    channel->SetConfiguration(xml.Element());
    channel->AddConnectionContext(context);
    return channel;
}

} // namespace registrytest
