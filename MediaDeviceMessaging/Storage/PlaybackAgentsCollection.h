#pragma once

// The playbacks of recordings to monitors, one agent per playback, made by the playback
// commands on the storage thread. The hub owns the collection.

#include "Runtime/MutualExclusion.h"

class CMessagingProtocolManagement;
class IXMLLogger;

class CPlaybackAgentsCollection
{
public:
    CPlaybackAgentsCollection();
    ~CPlaybackAgentsCollection();

    CPlaybackAgentsCollection(const CPlaybackAgentsCollection&) = delete;
    CPlaybackAgentsCollection& operator=(const CPlaybackAgentsCollection&) = delete;

    // Not counted: the hub owns the collection.
    void SetMessagingProtocol(CMessagingProtocolManagement* hub);
    // Counted.
    void SetXMLLogger(IXMLLogger* logger);
    // The largest payload of one playback packet, in bytes.
    void SetMaxPacketDataSize(int bytes);
    int GetMaxPacketDataSize();
    // Closes every playback and lets go of the hub and the logger.
    void ReleaseAllResources();

private:
    CMutualExclusion m_meExclusion;
    CMessagingProtocolManagement* m_pmpmHub;
    IXMLLogger* m_pxlLogger;
    int m_iMaxPacketDataSize;
};
