#pragma once

// Everything bound to the network of each network connections provider the server uses (its
// TCP server, its UDP listeners, its local address list with the change listeners), and the
// "Network Changes Test" that follows interface changes every 3 seconds. Operations that
// name a provider find its entities under the map's mutex, take a reference and work on
// them with the mutex released; walks that call out work on a snapshot.

#include <map>

#include "Network/NetworkEntitiesVector.h"
#include "Network/NetworkRelatedEntities.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/ScheduledTaskMethod.h"

class IScheduler;

class CNetworkProvidersMap
{
public:
    static const long long CHANGES_TEST_INTERVAL = 3000000; // microseconds

    CNetworkProvidersMap();
    ~CNetworkProvidersMap();

    CNetworkProvidersMap(const CNetworkProvidersMap&) = delete;
    CNetworkProvidersMap& operator=(const CNetworkProvidersMap&) = delete;

    // Listeners and outgoing connections bound to each local address separately.
    void EnableAddressBinding(bool binding) { m_bAddressBinding = binding; }
    bool IsAddressBindingEnabled() const { return m_bAddressBinding; }
    void SetConnectionsSet(CConnectionsSet* set) { m_pcsConnections = set; }
    // Counted. Entities made afterwards get it.
    void SetLogger(IXMLLogger* logger);

    void AddNetworkProvider(INetworkConnectionsProvider* provider);
    void SetConnectionsServer(INetworkConnectionsProvider* provider, IDisconnectable* server);
    // An address: that address's listener. No address: with address binding, one listener on
    // every local address with the requested port (and on later ones); false, logged at
    // Error, when not one could be opened. Otherwise one default listener, its port written
    // back.
    bool StartDatagramsListener(INetworkConnectionsProvider* provider, const wchar_t* name, const char* address,
                                int& port, IPacketParser* parser);
    void StopDatagramListeners(INetworkConnectionsProvider* provider, const wchar_t* name, const char* address,
                               int port);
    bool FindOrAddPacketsReceiver(INetworkConnectionsProvider* provider, const wchar_t* name, const char* address,
                                  IPacketParser* parser);
    // A sender whose datagrams leave from the listener of that address (or the default one).
    IPacketsSender* CreatePacketsSender(INetworkConnectionsProvider* provider, const wchar_t* name,
                                        const char* address);
    int GetDatagramListeningPortForAddress(INetworkConnectionsProvider* provider, const wchar_t* name,
                                           const char* address);
    void AddChangesListener(INetworkConnectionsProvider* provider, INetworkAddressChangesListener* listener);
    void RemoveChangesListener(INetworkConnectionsProvider* provider, INetworkAddressChangesListener* listener);
    void HandleAllNetworkAddressesAsNew(INetworkConnectionsProvider* provider,
                                        INetworkAddressChangesListener* listener);
    void ReleaseNetworkProvider(INetworkConnectionsProvider* provider);
    // The provider of the n-th entities (map order) that have a TCP server.
    INetworkConnectionsProvider* FindServerProvider(int n);
    bool HasInterfaces();

    void RescheduleChangesTest(IScheduler* scheduler, long long delay);
    void TimeToTestNetworkChanges(IScheduler* scheduler, void* context, int id, bool& reschedule);
    // 1 when there was nothing to test, 2 when the providers were tested.
    int TestNetworkChanges();
    void DisconnectEverything();
    void ReleaseAllResources();

private:
    // Entities with a reference for the caller; null when find only and not there.
    CNetworkRelatedEntities* Find(INetworkConnectionsProvider* provider);
    CNetworkRelatedEntities* FindOrAddProvider(INetworkConnectionsProvider* provider);
    void CopyTo(CNetworkEntitiesVector& snapshot);
    bool LoggerTakes(IBaseLogger::Severity severity) const;

    std::map<INetworkConnectionsProvider*, CNetworkRelatedEntities*> m_mapProviders;
    CMutualExclusion m_meExclusion;
    bool m_bAddressBinding;
    CConnectionsSet* m_pcsConnections;
    IXMLLogger* m_pxlLogger;
    CScheduledTaskMethod<CNetworkProvidersMap>* m_pstTest;
    // Where the test is scheduled (counted), so that destruction leaves no entry behind.
    IScheduler* m_pisTestScheduler;
};
