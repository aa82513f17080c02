#pragma once

// The file downloads of the server, one agent per transfer from a peer into this server
// (device backups, fetched recordings). The hub owns the collection and closes the traffic
// period of every agent once a second. Agents are handed out locked: the collection's mutex
// is taken before an agent's lock, and agents are closed and released only after the mutex
// is released. An agent's id is its receive token: an unpredictable positive value.

#include <atomic>

#include "Storage/AgentsCollection.h"
#include "Wire/MessagingEnumerations.h"

class CFileDownloadAgent;
class CFileDownloadsConfiguration;
class CLockScope;
class CMessagingConnnectionContext;
class IFileDownloadManagement;
class IXMLLogger;
struct SFileDownloadEntry;

class CDownloadAgentsCollection : public TAgentsCollection<CFileDownloadAgent, IFileDownloadManagement>
{
public:
    // Defaults of the bounds.
    static const int DEFAULT_MAX_AGENTS = 64;
    static const int DEFAULT_MAX_AGENTS_PER_CONNECTION = 8;

    // The hub is not counted: it owns the collection.
    explicit CDownloadAgentsCollection(IFileDownloadManagement* hub);
    ~CDownloadAgentsCollection();

    CDownloadAgentsCollection(const CDownloadAgentsCollection&) = delete;
    CDownloadAgentsCollection& operator=(const CDownloadAgentsCollection&) = delete;

    // The largest payload of one transfer packet, in bytes.
    void SetMaxPacketDataSize(int bytes);
    int GetMaxPacketDataSize();
    // Owned by the collection.
    CFileDownloadsConfiguration* GetConfiguration() const { return m_pConfiguration; }
    // Rows of the administration summary in id order (with no array or n <= 0: the number
    // of agents).
    int GetFileDownloadsSummary(SFileDownloadEntry* entries, int maxEntries);
    // Closes and releases every agent and lets go of the hub and the logger.
    void ReleaseAllResources();

    // A new agent with a fresh token, locked in the scope; null when the bound of agents in
    // all is reached.
    CFileDownloadAgent* CreateDownloadAgent(CLockScope& scope);
    // The same for a connection: null also when the connection has its bound of agents. The
    // agent is bound to the connection.
    CFileDownloadAgent* CreateDownloadAgent(CMessagingConnnectionContext* context, CLockScope& scope);
    // The agent of the token, locked in the scope; null when there is none.
    CFileDownloadAgent* GetDownloadAgent(int id, CLockScope& scope);
    // Takes the agent out, gives it the reason (0 keeps its own), closes and releases it.
    // The caller holds no lock of the agent. An unknown id does nothing.
    void CloseDownloadAgent(int id, EFileTransferEndReason reason);
    // Every agent bound to the connection is taken out, closed and released.
    void HandleConnectionTermination(CMessagingConnnectionContext* context);
    // Every agent fetching from the device by its identifier (no connection of its own) is
    // taken out, closed with "Unknown" and released: a device that is gone frees its places.
    void HandleDeviceDisconnection(int device);

    // Blocks, answers and errors refused (unknown token, wrong connection or device, out of
    // range, bad CRC).
    void CountRefusedBlock() { ++m_ullRefusedBlocks; }
    unsigned long long GetRefusedBlocks() const { return m_ullRefusedBlocks.load(); }

private:
    int NewID();
    static void CloseAndRelease(CFileDownloadAgent* agent, EFileTransferEndReason reason);

    CFileDownloadsConfiguration* m_pConfiguration;
    int m_iMaxPacketDataSize;
    std::atomic<unsigned long long> m_ullRefusedBlocks;
};
