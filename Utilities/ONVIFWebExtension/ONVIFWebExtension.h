#pragma once

// The ONVIF front, which presents the server's devices to ONVIF clients. Created by the program
// entry as AutoDeleteThreadObjectImpl<CONVIFWebExtension>; it holds references on the hub and
// the logger until it goes. Start and Stop bracket the time the front serves.

#include <atomic>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/Sticky.h"

class CMessagingProtocolManagement;
class INetworkConnectionsProvider;

class CONVIFWebExtension : public virtual ISticky
{
public:
    CONVIFWebExtension();

    CONVIFWebExtension(const CONVIFWebExtension&) = delete;
    CONVIFWebExtension& operator=(const CONVIFWebExtension&) = delete;

    // Counted.
    void SetMessagingProtocol(CMessagingProtocolManagement* hub);
    void SetXMLLogger(IXMLLogger* logger);
    // Not counted: the process's provider.
    void SetNetworkProvider(INetworkConnectionsProvider* provider) { m_pncpNetworkProvider = provider; }

    bool Start();
    void Stop();
    bool IsStarted() const { return m_bStarted.load(); }

protected:
    virtual ~CONVIFWebExtension();

private:
    CMessagingProtocolManagement* m_pmpmHub;
    IXMLLogger* m_pxlLogger;
    INetworkConnectionsProvider* m_pncpNetworkProvider;
    std::atomic<bool> m_bStarted;
};
