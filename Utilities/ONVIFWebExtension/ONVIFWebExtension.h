#pragma once

// The ONVIF front, which presents the server's devices to ONVIF clients. Created by the program
// entry as AutoDeleteThreadObjectImpl<CONVIFWebExtension>; it holds a reference on the logger
// until it goes. Its monitor part (local monitor identifier 4) holds one on the hub from
// SetMessagingProtocol until ReleaseResources. Start and Stop bracket the time the front serves.

#include <atomic>

#include "Registry/MonitorBehaviorBase.h"
#include "Runtime/LoggerInterfaces.h"

class INetworkConnectionsProvider;

class CONVIFWebExtension : public CMonitorBehaviorBase
{
public:
    CONVIFWebExtension();

    CONVIFWebExtension(const CONVIFWebExtension&) = delete;
    CONVIFWebExtension& operator=(const CONVIFWebExtension&) = delete;

    // Counted.
    void SetXMLLogger(IXMLLogger* logger);
    // Not counted: the process's provider.
    void SetNetworkProvider(INetworkConnectionsProvider* provider) { m_pncpNetworkProvider = provider; }

    bool Start();
    void Stop();
    bool IsStarted() const { return m_bStarted.load(); }

protected:
    ~CONVIFWebExtension() override;

private:
    IXMLLogger* m_pxlLogger;
    INetworkConnectionsProvider* m_pncpNetworkProvider;
    std::atomic<bool> m_bStarted;
};
