#pragma once

// The current local IPv4 addresses of one network connections provider, one entry per
// interface address, rebuilt from the provider's interface list. It opens a UDP listener on
// every address while automatic listeners are on (also on addresses that come later), tells
// the registered change listeners of each address that comes or goes (new ones before lost
// ones), and disconnects the connections of an address that goes. Listeners and the
// connections set are called with the list's mutex released.

#include <vector>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/PredictedAllocator.h"
#include "Network/ChangeListenersSet.h"
#include "Network/NetworkAddressEntry.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/Sticky.h"

class CConnectionsSet;

class CNetworkAddressesVector
{
public:
    typedef std::vector<SNetworkAddressEntry*, PredictedAllocator<SNetworkAddressEntry*, 3>> TEntries;

    CNetworkAddressesVector();
    ~CNetworkAddressesVector();

    CNetworkAddressesVector(const CNetworkAddressesVector&) = delete;
    CNetworkAddressesVector& operator=(const CNetworkAddressesVector&) = delete;

    // Also takes the provider's interface list.
    void SetProvider(INetworkConnectionsProvider* provider);
    // Counted.
    void SetLogger(IXMLLogger* logger);
    void SetConnectionsSet(CConnectionsSet* set) { m_pcsConnections = set; }

    // The first entry of that address (and name, unless null), referenced into the scope.
    SNetworkAddressEntry* Get(const char* address, const wchar_t* name, CStickyScope& scope);
    // Brings interface index of the list into this list (see the source).
    SNetworkAddressEntry* GetOrAdd(int index, CStickyScope& scope);
    // Follows the interface list; returns the number of entries removed.
    int Rebuild();

    void SetAutomaticDatagramListeners(int port, IPacketParser* parser);
    void UnsetAutomaticDatagramListeners();
    void DisableAutomaticDatagramListeners();
    bool AreAutomaticListenersOn();
    // Every entry's listener, each asking for the same port.
    void StartDatagramsListeners(int port, IPacketParser* parser);
    void StopDatagramsListeners(int port);
    void StopDatagramListeners();

    void AddChangesListener(INetworkAddressChangesListener* listener);
    void RemoveChangesListener(INetworkAddressChangesListener* listener);
    // Every current address to the listener as new, in list order; it need not be registered.
    void HandleAllNetworkAddressesAsNew(INetworkAddressChangesListener* listener);
    // Every registered listener is told Disconnect and unregistered.
    void RemoveAllAutoConnectionObjects();

    // A snapshot: same logger and provider, every entry with a reference of its own.
    void CopyTo(CNetworkAddressesVector& other);
    void RemoveAll();

    INetworkConnectionsProvider* GetProvider() const { return m_pncpProvider; }
    INetworkInterfaces* GetInterfaces() const { return m_pniInterfaces; }
    // The entries (for a snapshot, which nobody else changes).
    const TEntries& Entries() const { return m_vEntries; }
    int GetCount();

private:
    bool LoggerTakes(IBaseLogger::Severity severity) const;
    void HandleAddressLoss(SNetworkAddressEntry* entry);

    TEntries m_vEntries;
    CMutualExclusion m_meExclusion;
    INetworkConnectionsProvider* m_pncpProvider;
    IPacketParser* m_pppAutomaticParser;
    INetworkInterfaces* m_pniInterfaces;
    CConnectionsSet* m_pcsConnections;
    IXMLLogger* m_pxlLogger;
    CChangeListenersSet m_clsListeners;
    bool m_bAutomaticListeners;
    int m_iAutomaticPort;
};
