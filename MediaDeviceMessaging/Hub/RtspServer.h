#pragma once

// The RTSP server of guest players on the main TCP port. The connection context reads a
// request, recognises its method and hands it to the hub, which forwards it here. The
// connection's guest channel is the RTSP session (the guest channels map is the sessions
// table); the media and the DESCRIBE answer with its SDP go out with the guest media
// distribution.

#include <string>

#include "Wire/MessagingEnumerations.h"

class CGuestMonitorChannel;
class CGuestMonitorChannelsMap;
class CMessagingConnnectionContext;
class IConnectedDeviceStatus;
class IConnectionLifetimeHub;
class IGuestSessions;
class INodeConnectionNotification;
class IProtocolLog;
class IUserAuthentication;

class CRtspServer
{
public:
    CRtspServer(IGuestSessions& guests, IUserAuthentication& authentication, IConnectedDeviceStatus& devices,
                IConnectionLifetimeHub& connections, INodeConnectionNotification& nodes, IProtocolLog& log)
        : m_guests(guests), m_authentication(authentication), m_devices(devices), m_connections(connections),
          m_nodes(nodes), m_log(log)
    {
    }
    CRtspServer(const CRtspServer&) = delete;
    CRtspServer& operator=(const CRtspServer&) = delete;

    // One handler per method, on the connection's input thread; the context has stored the
    // request's CSeq and URL.
    bool HandleRTSPOptionsQuery(CMessagingConnnectionContext& context, const char* url);
    bool HandleRTSPDescribeQuery(CMessagingConnnectionContext& context, const char* url);
    bool HandleRTSPSetupQuery(CMessagingConnnectionContext& context, const char* url, const char* transport);
    bool HandleRTSPPlayQuery(CMessagingConnnectionContext& context, const char* url);
    bool HandleRTSPTearDownQuery(CMessagingConnnectionContext& context, const char* url);
    bool HandleRTSPGetParameterQuery(CMessagingConnnectionContext& context, const char* url);
    bool HandleRTSPSetParameterQuery(CMessagingConnnectionContext& context, const char* url);
    // Appends ";seq=..;rtptime=.." of the guest's track to an RTP-Info entry; false (nothing
    // appended) before the track's first complete packet. The guest's distribution lock is held.
    bool AppendRTSPPlaybackTrackInformation(CGuestMonitorChannel* channel, ESourceChannelType type,
                                            std::string& header);
    // The RTSP status code of a SETUP's Transport text applied to the track: 200, 461, or
    // 453 when the RTP port range has no free pair for a UDP track.
    int ApplyRTSPTrackParams(CMessagingConnnectionContext& context, CGuestMonitorChannel* channel, int track,
                             const std::string& transport, std::string& reason);

private:
    // Counts an RTSP request on the connection; the first tells the monitor handlers that a
    // node connected.
    void CountGuestRTSPRequest(CMessagingConnnectionContext& context);
    // An RTSP answer to a player: through its guest's sending ring, behind the media queued
    // there, when it has a guest; else at once.
    bool SendGuestRTSPReply(CMessagingConnnectionContext& context, const std::string& reply);
    CGuestMonitorChannelsMap* GuestChannels() const;

    IGuestSessions& m_guests;
    IUserAuthentication& m_authentication;
    IConnectedDeviceStatus& m_devices;
    IConnectionLifetimeHub& m_connections;
    INodeConnectionNotification& m_nodes;
    IProtocolLog& m_log;
};
