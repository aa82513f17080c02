#pragma once

// The guest channels of the server by identifier: one per RTSP, RTMP or HTTP-FLV viewer and
// per outgoing push of a stream. The map gives the identifiers (1, 2, ... never reused) and
// hands out the UDP ports of RTP senders. It holds one reference on each channel; look-ups
// hand a channel out with a reference taken into the caller's scope.

#include <functional>
#include <map>

#include "Runtime/MutualExclusion.h"
#include "Runtime/Sticky.h"
#include "Connections/LiveStreamInterfaces.h"

class CGuestMonitorChannel;

class CGuestMonitorChannelsMap final : public IGuestMonitorChannelsMap
{
public:
    static const int FIRST_UDP_PORT = 5432;
    static const int LAST_UDP_PORT = 5998;

    CGuestMonitorChannelsMap();
    ~CGuestMonitorChannelsMap();

    CGuestMonitorChannelsMap(const CGuestMonitorChannelsMap&) = delete;
    CGuestMonitorChannelsMap& operator=(const CGuestMonitorChannelsMap&) = delete;

    // Takes a reference and gives the channel the next identifier, which is returned; 0 for
    // no channel.
    unsigned int AddChannel(CGuestMonitorChannel* channel);
    // The channel with a reference held by the scope, or null (the scope left as it was).
    CGuestMonitorChannel* FindChannel(unsigned int id, CStickyScope& scope);
    bool RemoveChannel(unsigned int id) override;
    // Empties the map and drops its references.
    void ReleaseAllChannels();
    // The next RTP port: 5432, 5434, ... 5998, then 5432 again.
    int GetUDPPort();
    // The RTP ports of guests' UDP tracks: each pair is an even RTP port within the range
    // and the RTCP port after it.
    void SetUDPPortRange(int first, int last);
    // Reserves for the guest the next pair that no guest holds and that bind takes (it opens
    // the pair's sockets); the RTP port, or 0 when the range has no free pair.
    int ReserveUDPPortPair(unsigned int owner, const std::function<bool(int)>& bind);
    void ReleaseUDPPortPair(int port);
    // Pairs held by guests.
    int GetReservedUDPPortPairs();
    // Every channel's entry in identifier order, up to the first that does not fit; the
    // characters written.
    int ReportState(char* buffer, int size);

private:
    CMutualExclusion m_meExclusion;
    std::map<unsigned int, CGuestMonitorChannel*> m_mapChannels;
    unsigned int m_uiLastID;
    int m_iNextUDPPort;
    int m_iFirstUDPPort;
    int m_iLastUDPPort;
    int m_iNextPairPort;
    // RTP port of a reserved pair -> the guest that holds it.
    std::map<int, unsigned int> m_mapReservedPorts;
};
