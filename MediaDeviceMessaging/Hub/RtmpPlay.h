#pragma once

// The play side of the RTMP server: the messages an RTMP connection reads, the commands
// players send (connect, createStream, FCSubscribe, play, pause, deleteStream, closeStream),
// the guest channel they attach and start, and the onMetaData message sent before the first
// media. The connection context does the handshake and the chunking.

#include <string>

class CGuestMonitorChannel;
class CHttpFlvStreams;
class CMessagingConnnectionContext;
class CRTMPValuesVector;
class IConnectedDeviceStatus;
class IGuestSessions;
class IProtocolLog;
struct SMediaPacket;
struct SRTMPPacket;

class CRtmpPlay
{
public:
    // The FLV audio of a guest is prepared as the HTTP-FLV streams prepare it.
    CRtmpPlay(IGuestSessions& guests, IConnectedDeviceStatus& devices, CHttpFlvStreams& flv, IProtocolLog& log)
        : m_guests(guests), m_devices(devices), m_flv(flv), m_log(log)
    {
    }
    CRtmpPlay(const CRtmpPlay&) = delete;
    CRtmpPlay& operator=(const CRtmpPlay&) = delete;

    // One complete message an RTMP connection read, on the connection's input thread: AMF0
    // commands go to HandleRTMPInvoke, a window acknowledgement size is answered with
    // onBWDone, acknowledgements and user control messages are taken; false for any other type.
    bool HandleRTMPPacket(CMessagingConnnectionContext& context, SRTMPPacket& message);
    // An AMF0 command: connect, createStream and unknown commands are answered here, the
    // stream commands by HandleRTMPPlayCommand. False when the message is no usable command or
    // its stream is not available.
    bool HandleRTMPInvoke(CMessagingConnnectionContext& context, SRTMPPacket& message);
    // FCSubscribe, play, pause, deleteStream or closeStream of a player, the values read from
    // the command and the message stream it came on. False when it cannot be carried out (no
    // stream name, a stream that cannot be attached, no guest channel): nothing is answered.
    bool HandleRTMPPlayCommand(CMessagingConnnectionContext& context, const std::string& command,
                               const CRTMPValuesVector& values, unsigned int stream);
    // What an RTMP guest still lacks before its first media: the play start messages and the
    // metadata. False while the metadata cannot be built (retried with the next packet). The
    // guest's distribution lock is held.
    bool SendRTMPPlayStart(CMessagingConnnectionContext& context, CGuestMonitorChannel* channel,
                           const SMediaPacket& media);
    // The onMetaData data message of the guest channel on the message stream; false without
    // the device status, the channel attributes or the stream headers, or when it is too long.
    bool SendRTMPChannelMetaData(CMessagingConnnectionContext& context, CGuestMonitorChannel* channel,
                                 unsigned streamId);

private:
    IGuestSessions& m_guests;
    IConnectedDeviceStatus& m_devices;
    CHttpFlvStreams& m_flv;
    IProtocolLog& m_log;
};
