// The hub's RTSP handlers: the RTSP server of guest players is CRtspServer.

#include "Hub/MessagingProtocolManagement.h"

// Each handler hands its RTSP request to m_rsRtspServer and returns that object's result
// unchanged. The connection context travels with the call, so the server learns from its arguments
// which connection asked. Nothing is tested, locked or stored on the way, so the rules on urls and
// on the order of requests are not kept here.
bool CMessagingProtocolManagement::HandleRTSPOptionsQuery(CMessagingConnnectionContext& context, const char* url)
{
    return m_rsRtspServer.HandleRTSPOptionsQuery(context, url);
}

bool CMessagingProtocolManagement::HandleRTSPDescribeQuery(CMessagingConnnectionContext& context, const char* url)
{
    return m_rsRtspServer.HandleRTSPDescribeQuery(context, url);
}

bool CMessagingProtocolManagement::HandleRTSPSetupQuery(CMessagingConnnectionContext& context, const char* url,
                                                        const char* transport)
{
    // The transport text goes on unparsed beside the url, and a null pointer would go on as it is.
    return m_rsRtspServer.HandleRTSPSetupQuery(context, url, transport);
}

bool CMessagingProtocolManagement::HandleRTSPPlayQuery(CMessagingConnnectionContext& context, const char* url)
{
    return m_rsRtspServer.HandleRTSPPlayQuery(context, url);
}

bool CMessagingProtocolManagement::HandleRTSPTearDownQuery(CMessagingConnnectionContext& context, const char* url)
{
    return m_rsRtspServer.HandleRTSPTearDownQuery(context, url);
}

bool CMessagingProtocolManagement::HandleRTSPGetParameterQuery(CMessagingConnnectionContext& context, const char* url)
{
    return m_rsRtspServer.HandleRTSPGetParameterQuery(context, url);
}

bool CMessagingProtocolManagement::HandleRTSPSetParameterQuery(CMessagingConnnectionContext& context, const char* url)
{
    return m_rsRtspServer.HandleRTSPSetParameterQuery(context, url);
}

int CMessagingProtocolManagement::ApplyRTSPTrackParams(CMessagingConnnectionContext& context,
                                                       CGuestMonitorChannel* channel, int track,
                                                       const std::string& transport, std::string& reason)
{
    // The int result and the reason both come from the server, which gets the caller's own reason
    // string by reference.
    return m_rsRtspServer.ApplyRTSPTrackParams(context, channel, track, transport, reason);
}

bool CMessagingProtocolManagement::AppendRTSPPlaybackTrackInformation(CGuestMonitorChannel* channel,
                                                                      ESourceChannelType type, std::string& header)
{
    // The header is the caller's string, passed by reference, so whatever the server does to it
    // shows there directly.
    return m_rsRtspServer.AppendRTSPPlaybackTrackInformation(channel, type, header);
}
