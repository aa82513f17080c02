#pragma once

// The guest channels of the server by identifier: one per RTSP, RTMP or HTTP-FLV viewer and
// per outgoing push of a stream. The map holds one reference on each channel; look-ups hand
// a channel out with a reference taken into the caller's scope.

#include <map>

#include "Runtime/MutualExclusion.h"
#include "Runtime/Sticky.h"
#include "Streaming/LiveStreamInterfaces.h"

class CGuestMonitorChannelsMap final : public IGuestMonitorChannelsMap
{
public:
    CGuestMonitorChannelsMap();
    ~CGuestMonitorChannelsMap();

    CGuestMonitorChannelsMap(const CGuestMonitorChannelsMap&) = delete;
    CGuestMonitorChannelsMap& operator=(const CGuestMonitorChannelsMap&) = delete;

    // Takes a reference; false (nothing taken) when the identifier is in use.
    bool AddChannel(IGuestMonitorChannel* channel);
    // The channel with a reference held by the scope, or null.
    IGuestMonitorChannel* FindChannel(unsigned int id, CStickyScope& scope);
    bool RemoveChannel(unsigned int id) override;
    // Empties the map and drops its references.
    void ReleaseAllChannels();

private:
    CMutualExclusion m_meExclusion;
    std::map<unsigned int, IGuestMonitorChannel*> m_mapChannels;
};
