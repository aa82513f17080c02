#pragma once

// The file uploads of the server, one agent per transfer from this server to a peer (files,
// folder listings, device backups), made by the transfer commands. The hub owns the
// collection and closes the traffic period of every agent once a second.

#include "Runtime/MutualExclusion.h"

class CFileUploadAgent;
class CLockScope;
class CMessagingConnnectionContext;
class CMessagingProtocolManagement;
class IXMLLogger;
struct SFileUploadEntry;

class CUploadAgentsCollection
{
public:
    // The hub is not counted: it owns the collection.
    explicit CUploadAgentsCollection(CMessagingProtocolManagement* hub);
    ~CUploadAgentsCollection();

    CUploadAgentsCollection(const CUploadAgentsCollection&) = delete;
    CUploadAgentsCollection& operator=(const CUploadAgentsCollection&) = delete;

    // Counted.
    void SetXMLLogger(IXMLLogger* logger);
    // Closes the traffic period of every agent (once a second).
    void HandleSummaryPeriodComplete();
    // Rows of the administration summary (with no array: the number of agents). No agents
    // are kept yet: 0.
    int GetFileUploadsSummary(SFileUploadEntry* entries, int maxEntries);
    // Closes every transfer and lets go of the hub and the logger.
    void ReleaseAllResources();

    // The agent of the connection with the receive token, locked in the scope. No upload
    // agents are kept yet: always null.
    CFileUploadAgent* FindUploadAgent(CMessagingConnnectionContext* context, unsigned int* monitorsChain,
                                      int chainLength, unsigned int receiveToken, CLockScope& scope);
    // A new agent, locked in the scope. No upload agents are made yet: always null.
    CFileUploadAgent* CreateUploadAgent(CLockScope& scope);

private:
    CMutualExclusion m_meExclusion;
    CMessagingProtocolManagement* m_pmpmHub;
    IXMLLogger* m_pxlLogger;
};
