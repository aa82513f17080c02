#pragma once

// The push-messaging connections of the server: the table of registered push applications
// with their credentials and one client per application that has been connected. The hub
// owns the pool and is the callback of every client. The server keys are credentials: they
// are never logged.
//
// The pool mutex guards the client list; a client is looked up and called under it. Clients
// are closed and deleted outside it, so that a client's own events, which may call back into
// the pool through the hub, can always finish.

#include <string>
#include <vector>

#include "Push/FCMAppServerParams.h"
#include "Push/FCMXMPPClient.h"
#include "Runtime/MutualExclusion.h"

class INetworkConnectionsProvider;
class IScheduler;
class IXMLLogger;

class CFCMConnections
{
public:
    CFCMConnections();
    // DisconnectAll, then the table is wiped.
    ~CFCMConnections();

    CFCMConnections(const CFCMConnections&) = delete;
    CFCMConnections& operator=(const CFCMConnections&) = delete;

    // Counted; given to every client made afterwards.
    void SetXMLLogger(IXMLLogger* logger);
    // Not counted (the hub owns the pool); given to every client made afterwards.
    void SetCallback(IFCMAppCallback* callback);
    // Where the connection server is and how it is checked; for clients made afterwards.
    void SetServerSettings(const SFCMServerSettings& settings);
    // Counted; the clients time their reconnections on it.
    void SetScheduler(IScheduler* scheduler);

    // Appends an application to the table (duplicates are not checked: the first one is used).
    void RegisterAppServerEntry(const std::string& name, long long senderId, const std::string& key);
    int GetNumAppServerEntries();

    // True at once when a client of that name exists, whatever its state. Else a client is made
    // from the table's entry and connected; it is kept only when its connection started.
    bool Connect(INetworkConnectionsProvider* provider, const std::string& appName);
    // The client of that exact name takes the message (its queue rules); false without one.
    bool EnqueueDataMessage(const std::string& appName, const std::string& token, const void* data, int length);
    // With entries and a positive count: one row per client in list order, at most count, and
    // the number filled. Otherwise the number of clients.
    int GetStatistics(SFCMClientStatisticEntry* entries, int count);
    // Closes and deletes every client.
    void DisconnectAll();

private:
    bool LoggerTakesWarnings() const;

    CMutualExclusion m_meExclusion;
    CFCMAppServerParams m_fasParams;
    std::vector<CFCMXMPPClient*> m_vClients;
    IFCMAppCallback* m_pfacCallback;
    IXMLLogger* m_pxlLogger;
    IScheduler* m_pisScheduler;
    SFCMServerSettings m_fssServer;
};
