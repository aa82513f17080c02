#pragma once

// The file uploads of the server, one agent per transfer from this server to a peer (files,
// folder listings, device backups), made by the transfer commands. The hub owns the
// collection and closes the traffic period of every agent once a second.

#include "Runtime/MutualExclusion.h"

class CMessagingProtocolManagement;
class IXMLLogger;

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
    // Closes every transfer and lets go of the hub and the logger.
    void ReleaseAllResources();

private:
    CMutualExclusion m_meExclusion;
    CMessagingProtocolManagement* m_pmpmHub;
    IXMLLogger* m_pxlLogger;
};
