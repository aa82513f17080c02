// The hub's RTMP handlers: RTMP play is served by CRtmpPlay.

#include "Hub/MessagingProtocolManagement.h"

// The three handlers forward their arguments and return the result of m_rpRtmpPlay unchanged. The
// packet is passed by non-const reference.
bool CMessagingProtocolManagement::HandleRTMPPacket(CMessagingConnnectionContext& context, SRTMPPacket& message)
{
    return m_rpRtmpPlay.HandleRTMPPacket(context, message);
}

bool CMessagingProtocolManagement::HandleRTMPInvoke(CMessagingConnnectionContext& context, SRTMPPacket& message)
{
    return m_rpRtmpPlay.HandleRTMPInvoke(context, message);
}

// Takes the channel as a plain pointer and passes it on without a null test.
bool CMessagingProtocolManagement::SendRTMPChannelMetaData(CMessagingConnnectionContext& context,
                                                           CGuestMonitorChannel* channel, unsigned streamId)
{
    return m_rpRtmpPlay.SendRTMPChannelMetaData(context, channel, streamId);
}
