#pragma once

// The file uploads of the server, one agent per transfer from this server to a peer, made by
// the transfer requests and the HTTP serving of stored files. The hub owns the collection and
// closes the traffic period of every agent once a second. Agents are handed out locked:
// the collection's mutex is taken before an agent's lock, and agents are closed and released
// only after the mutex is released.

#include <atomic>

#include "Storage/AgentsCollection.h"
#include "Wire/BinaryPacketFields.h"

class CFileUploadAgent;
class CLockScope;
class CMessagingConnnectionContext;
class IFileUploadManagement;
class IXMLLogger;
struct SFileUploadEntry;

class CUploadAgentsCollection : public TAgentsCollection<CFileUploadAgent, IFileUploadManagement>
{
public:
    // Defaults of the bounds.
    static const int DEFAULT_MAX_AGENTS = 64;
    static const int DEFAULT_MAX_AGENTS_PER_CONNECTION = 8;
    static const int DEFAULT_WINDOW_BLOCKS = 64;

    // The hub is not counted: it owns the collection.
    explicit CUploadAgentsCollection(IFileUploadManagement* hub);
    ~CUploadAgentsCollection();

    CUploadAgentsCollection(const CUploadAgentsCollection&) = delete;
    CUploadAgentsCollection& operator=(const CUploadAgentsCollection&) = delete;

    // Rows of the administration summary in id order (with no array or n <= 0: the number
    // of agents).
    int GetFileUploadsSummary(SFileUploadEntry* entries, int maxEntries);
    // Closes every transfer and lets go of the hub and the logger.
    void ReleaseAllResources();

    // The first agent in id order of the connection, monitor list and receive token, locked
    // in the scope; null when there is none.
    CFileUploadAgent* FindUploadAgent(CMessagingConnnectionContext* context, const unsigned int* ids, int count,
                                      unsigned int receiveToken, CLockScope& scope);
    CFileUploadAgent* FindUploadAgent(CMessagingConnnectionContext* context, const CMonitorIDsVector& ids,
                                      unsigned int receiveToken, CLockScope& scope);
    // A new agent, locked in the scope. Null when the bound of agents in all is reached.
    CFileUploadAgent* CreateUploadAgent(CLockScope& scope);
    // The same for a connection: null also when the connection has its bound of agents.
    CFileUploadAgent* CreateUploadAgent(CMessagingConnnectionContext* context, CLockScope& scope);
    // Takes the agent out, then closes and releases it; an unknown id does nothing.
    void CloseFileUploadAgent(int id);
    // The close function given to every agent.
    static void CloseUploadAgentFunc(void* collection, int id);
    // Every agent of the connection ends at its next activity check.
    void HandleConnectionTermination(CMessagingConnnectionContext* context);

    // Bounds (with those of every collection): blocks in flight per agent (1 to 64, 1000
    // bytes each). Values below 1 are ignored.
    void SetWindowBlocks(int blocks);
    int GetWindowBlocks();

    // Requests and acknowledgements refused (unknown transfer, range or offset).
    void CountRefusedRequest() { ++m_ullRefusedRequests; }
    unsigned long long GetRefusedRequests() const { return m_ullRefusedRequests.load(); }

private:
    CFileUploadAgent* CreateLocked(CMessagingConnnectionContext* context, CLockScope& scope);

    int m_iLastID;
    int m_iWindowBlocks;
    std::atomic<unsigned long long> m_ullRefusedRequests;
};
