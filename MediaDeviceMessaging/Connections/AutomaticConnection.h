#pragma once

// A connection the server opens itself to another party, from every local address: for each
// local address that comes up it opens a messaging connection (a path) to the target and
// keeps the set of paths up to date as addresses and connections come and go. With
// "Prioritize" only the path of the best interface priority (the smaller number) stays;
// with "All Together" every path that connects stays and senders ask for the most available
// one. Created as AutoDeleteThreadObjectImpl<CAutomaticConnection>; the paths hold
// references on it (it is their connection probe). Its lock is never held while it calls out
// to the hub, the connections set, the probe or a path's operations; like the connections
// set it comes before a context's own mutex (it counts references of paths under it), so a
// context reports to its probe without holding its own mutex.

#include <string>

#include "Network/MessagingConnectionContext.h"
#include "Runtime/LoggerInterfaces.h"
#include "Connections/AutomaticConnectionHub.h"
#include "Connections/ConnectionIndicesSet.h"
#include "Connections/HasPreferredConnectionContext.h"
#include "Connections/LocalAddressConnectionMap.h"
#include "Network/NetworkAddressChangesListener.h"
#include "Runtime/MutualExclusion.h"
#include "Connections/LiveStreamInterfaces.h"
#include "Wire/MessagingEnumerations.h"

class CConnectionsSet;
class CMonitorIdentification;
class CXMLLogMessage;

class CAutomaticConnection : public IConnectionProbe,
                             public INetworkAddressChangesListener,
                             public IHasPreferredConnectionContext
{
public:
    CAutomaticConnection();
    virtual ~CAutomaticConnection();

    CAutomaticConnection(const CAutomaticConnection&) = delete;
    CAutomaticConnection& operator=(const CAutomaticConnection&) = delete;

    // IConnectionProbe: a path context's connected state changed.
    void HandleConnectionStateChange(IMessagingConnectionContext* context, const char* localAddress, int priority,
                                     bool connected) override;
    // IHasPreferredConnectionContext
    IMessagingConnectionContext* GetPreferredConnectionContext(IMessagingConnectionContext* context,
                                                               CStickyScope& scope) override;
    double GetAverageQueueSaturation() override;
    long long GetShortestOutputQueueDelayTime() override;
    int GetConnectionsCount() override;
    // INetworkAddressChangesListener
    void Disconnect() override;
    void HandleNewNetworkAddress(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                                 ENetworkInterfaceType type, int priority, const char* localAddress) override;
    void HandleNetworkAddressLoss(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                                  ENetworkInterfaceType type, int priority, const char* localAddress) override;

    // Counted pointers: the new one is taken before the old one is given back.
    void SetProtocol(IAutomaticConnectionHub* hub);
    void SetConnectionProbe(IConnectionProbe* probe);
    void SetGuestMonitorChannel(IGuestMonitorChannel* channel);
    // Keeps its own copy of the user name and password (null: none).
    void SetMonitorIdentification(CMonitorIdentification* identification);

    // Set by the hub before the object is registered.
    void SetConnectionsSet(CConnectionsSet* set) { m_pcsConnections = set; }
    void SetProvider(INetworkConnectionsProvider* provider) { m_pncpProvider = provider; }
    void SetLogger(IXMLLogger* logger) { m_pxlLogger = logger; }
    void SetStreamingMap(IStreamingMap* map) { m_psmStreamingMap = map; }
    void SetGuestChannelsMap(IGuestMonitorChannelsMap* map) { m_pgcmGuestChannels = map; }
    void SetConnectionParameters(void* parameters) { m_pConnectionParameters = parameters; }
    void SetTransportProtocol(ETransportLayerProtocol protocol) { m_etlpProtocol = protocol; }
    void SetConnectionFormat(EConnectionFormat format) { m_ecfFormat = format; }
    void SetUtilizationPolicy(ENetworkInterfaceUtilizationPolicy policy) { m_eniupPolicy = policy; }
    void SetTarget(const std::string& target) { m_sTarget = target; }
    void SetPorts(int tcpPort, int udpPort)
    {
        m_iTCPPort = tcpPort;
        m_iUDPPort = udpPort;
    }
    void SetSecure(bool secure) { m_bSecure = secure; }

    int GetCurrentPriority();

private:
    bool LoggerTakes(IBaseLogger::Severity severity) const;
    // "Interface" when the name is not empty, else "Source Address".
    static void AddSource(CXMLLogMessage& record, const wchar_t* interfaceName, const char* localAddress);
    // The probe with a reference for the caller, or null.
    IConnectionProbe* TakeProbeReference();
    // Everything left when no path remains: the probe hears of it and, under Prioritize,
    // every address is announced again.
    void HandleNoPathLeft(IMessagingConnectionContext* context, const char* localAddress, int priority);

    CMutualExclusion m_meExclusion;
    IAutomaticConnectionHub* m_pachHub;
    CConnectionsSet* m_pcsConnections;
    INetworkConnectionsProvider* m_pncpProvider;
    IConnectionProbe* m_picpProbe;
    IXMLLogger* m_pxlLogger;
    CConnectionIndicesSet* m_pcisIndices;
    CMonitorIdentification* m_pmiIdentification;
    IGuestMonitorChannel* m_pgmcGuestChannel;
    IStreamingMap* m_psmStreamingMap;
    IGuestMonitorChannelsMap* m_pgcmGuestChannels;
    void* m_pConnectionParameters;
    CLocalAddressConnectionMap* m_placmPaths;
    ETransportLayerProtocol m_etlpProtocol;
    EConnectionFormat m_ecfFormat;
    ENetworkInterfaceUtilizationPolicy m_eniupPolicy;
    std::string m_sTarget;
    int m_iTCPPort;
    int m_iUDPPort;
    int m_iCurrentPriority;
    bool m_bSecure;
};
