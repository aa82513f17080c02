#pragma once

class CMessagingConnnectionContext;
struct SRTMPPacket;

// What a connection context hands the hub of the streaming protocols it reads: RTSP requests
// and replies, and RTMP messages.
class IStreamingHub
{
public:
    virtual bool HandleRTSPOptionsQuery(CMessagingConnnectionContext& context, const char* url) = 0;
    virtual bool HandleRTSPDescribeQuery(CMessagingConnnectionContext& context, const char* url) = 0;
    virtual bool HandleRTSPSetupQuery(CMessagingConnnectionContext& context, const char* url,
                                      const char* transport) = 0;
    virtual bool HandleRTSPPlayQuery(CMessagingConnnectionContext& context, const char* url) = 0;
    virtual bool HandleRTSPTearDownQuery(CMessagingConnnectionContext& context, const char* url) = 0;
    virtual bool HandleRTSPGetParameterQuery(CMessagingConnnectionContext& context, const char* url) = 0;
    virtual bool HandleRTSPSetParameterQuery(CMessagingConnnectionContext& context, const char* url) = 0;
    // A reply to an RTSP request of this server.
    virtual void HandleRTSPServerReply(CMessagingConnnectionContext& context, int code, const char* transport) = 0;
    virtual bool HandleRTMPPacket(CMessagingConnnectionContext& context, SRTMPPacket& message) = 0;

protected:
    ~IStreamingHub() = default;
};
