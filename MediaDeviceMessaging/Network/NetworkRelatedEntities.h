#pragma once

// Everything bound to one network connections provider's network: its TCP server, its UDP
// listeners (one default listener, or one per local address) and its local address list
// with the change listeners. Created as AutoDeleteThreadObjectImpl<CNetworkRelatedEntities>.

#include "Network/NetworkAddressesVector.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/Sticky.h"

class CNetworkRelatedEntities : public virtual ISticky
{
public:
    CNetworkRelatedEntities();
    virtual ~CNetworkRelatedEntities();

    CNetworkRelatedEntities(const CNetworkRelatedEntities&) = delete;
    CNetworkRelatedEntities& operator=(const CNetworkRelatedEntities&) = delete;

    // Also given to the address list; the provider's interface list is taken.
    void SetProvider(INetworkConnectionsProvider* provider);
    void SetLogger(IXMLLogger* logger);
    void SetAddressBinding(bool binding) { m_bAddressBinding = binding; }
    void SetConnectionsSet(CConnectionsSet* set) { m_navAddresses.SetConnectionsSet(set); }
    void SetConnectionsServer(IDisconnectable* server);

    bool StartDatagramsListener(const wchar_t* name, const char* address, int& port, IPacketParser* parser);
    void StopDatagramsListener(const wchar_t* name, const char* address, int port);
    bool FindOrAddPacketsReceiver(const wchar_t* name, const char* address, IPacketParser* parser);
    IPacketsSender* CreatePacketsSender(const wchar_t* name, const char* address);
    int GetDatagramListeningPortForAddress(const wchar_t* name, const char* address);
    void AddChangesListener(INetworkAddressChangesListener* listener);
    void RemoveChangesListener(INetworkAddressChangesListener* listener);
    void HandleAllNetworkAddressesAsNew(INetworkAddressChangesListener* listener);
    // True when the interface list reported a change (the address list is then rebuilt).
    bool TestNetworkChanges();
    int RebuildAddresses() { return m_navAddresses.Rebuild(); }
    void DisconnectMainServer();
    void DisconnectPacketsReceiver();
    void DisconnectEverything();
    void ReleaseResources();

    INetworkConnectionsProvider* GetProvider() const { return m_pncpProvider; }
    bool HasInterfaces() const { return m_pniInterfaces != nullptr; }
    bool HasConnectionsServer();
    CNetworkAddressesVector& Addresses() { return m_navAddresses; }

private:
    bool LoggerTakes(IBaseLogger::Severity severity) const;
    void LogAddress(const wchar_t* text, const wchar_t* name, const char* address, IBaseLogger::Severity severity);

    CMutualExclusion m_meExclusion;
    INetworkConnectionsProvider* m_pncpProvider;
    IPacketsReceiver* m_pprDefaultReceiver;
    IDisconnectable* m_pdConnectionsServer;
    INetworkInterfaces* m_pniInterfaces;
    IXMLLogger* m_pxlLogger;
    bool m_bAddressBinding;
    CNetworkAddressesVector m_navAddresses;
};
