#pragma once

// The guest channels of the server by identifier: one per RTSP, RTMP or HTTP-FLV viewer and
// per outgoing push of a stream. The map gives the identifiers (1, 2, ... never reused) and
// hands out the UDP ports of RTP senders. It holds one reference on each channel; look-ups
// hand a channel out with a reference taken into the caller's scope.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Runtime/MutualExclusion.h"
#include "Runtime/Sticky.h"
#include "Connections/LiveStreamInterfaces.h"

class CGuestMonitorChannel;
class CSocketRef;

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
    // The identifiers of the channels that watch the device.
    std::vector<unsigned int> GetDeviceChannels(int device);
    // The next RTP port: 5432, 5434, ... 5998, then 5432 again.
    int GetUDPPort();
    // The RTP ports of guests' UDP tracks: each pair is an even RTP port within the range
    // and the RTCP port after it.
    void SetUDPPortRange(int first, int last);
    // Reserves for the guest the next pair that no guest holds and that bind takes (it opens
    // the pair's sockets); the RTP port, or 0 when the range has no free pair.
    int ReserveUDPPortPair(unsigned int owner, const std::function<bool(int)>& bind);
    // Joins the guest to the pair held under the key (one stream's track from one local
    // address), or reserves the next free pair for the key as ReserveUDPPortPair does, open
    // giving the pair's RTP and RTCP sockets (one reference each, which the map takes over).
    // The RTP port with the pair's sockets referenced into the scopes; 0 when the key has no
    // pair and the range has no free one.
    int ShareUDPPortPair(unsigned int owner, const std::string& key,
                         const std::function<bool(int, CSocketRef*&, CSocketRef*&)>& open, CStickyScope& rtp,
                         CStickyScope& rtcp);
    // The pair goes back to the range, whoever holds it.
    void ReleaseUDPPortPair(int port);
    // The guest lets go of the pair; the pair goes back to the range once no guest holds it.
    void LeaveUDPPortPair(int port, unsigned int owner);
    // Pairs held by guests.
    int GetReservedUDPPortPairs();
    // Guests that hold the pair of the port.
    int GetUDPPortPairHolders(int port);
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
    struct SPortPair
    {
        std::vector<unsigned int> m_vOwners;
        std::string m_sKey; // empty for a pair of one guest
        CSocketRef* m_apSockets[2] = {nullptr, nullptr}; // counted; a shared pair's RTP and RTCP
    };
    // Takes the owner off the pair; the sockets of a pair left empty are appended to gone.
    void LeavePairLocked(std::map<int, SPortPair>::iterator pair, unsigned int owner, std::vector<CSocketRef*>& gone);
    // The next pair that no guest holds and that bind takes; 0 when none.
    int NextFreePairLocked(const std::function<bool(int)>& bind);

    // RTP port of a reserved pair -> the guests that hold it.
    std::map<int, SPortPair> m_mapReservedPorts;
    // Key of a shared pair -> its RTP port.
    std::map<std::string, int> m_mapSharedPorts;
};
