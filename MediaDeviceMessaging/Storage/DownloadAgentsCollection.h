#pragma once

// The file downloads of the server, one agent per transfer from a peer into this server
// (device backups, fetched recordings), made by the transfer commands. The hub owns the
// collection and closes the traffic period of every agent once a second.

#include "Runtime/MutualExclusion.h"
#include "Wire/MessagingEnumerations.h"

class CFileDownloadAgent;
class CLockScope;
class CMessagingProtocolManagement;
class IXMLLogger;
struct SFileDownloadEntry;

class CDownloadAgentsCollection
{
public:
    // The hub is not counted: it owns the collection.
    explicit CDownloadAgentsCollection(CMessagingProtocolManagement* hub);
    ~CDownloadAgentsCollection();

    CDownloadAgentsCollection(const CDownloadAgentsCollection&) = delete;
    CDownloadAgentsCollection& operator=(const CDownloadAgentsCollection&) = delete;

    // Counted.
    void SetXMLLogger(IXMLLogger* logger);
    // The largest payload of one transfer packet, in bytes.
    void SetMaxPacketDataSize(int bytes);
    int GetMaxPacketDataSize();
    // Closes the traffic period of every agent (once a second).
    void HandleSummaryPeriodComplete();
    // Rows of the administration summary (with no array: the number of agents). No agents
    // are kept yet: 0.
    int GetFileDownloadsSummary(SFileDownloadEntry* entries, int maxEntries);
    // Closes every transfer and lets go of the hub and the logger.
    void ReleaseAllResources();

    // The agent of the transfer, locked in the scope. No download agents are kept yet:
    // always null.
    CFileDownloadAgent* GetDownloadAgent(int transferIdentifier, CLockScope& scope);
    // Ends the transfer for the reason; false when there is no such transfer (none are kept
    // yet: always false).
    bool CloseDownloadAgent(int transferIdentifier, EFileTransferEndReason reason);

private:
    CMutualExclusion m_meExclusion;
    CMessagingProtocolManagement* m_pmpmHub;
    IXMLLogger* m_pxlLogger;
    int m_iMaxPacketDataSize;
};
