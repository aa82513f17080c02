#pragma once

#include <string>

class CGuestMonitorChannel;
class CGuestMonitorChannelsMap;
class CMemBlockPtr;
class CMessagingConnnectionContext;
class CStickyScope;
struct SStreamSource;

// The guest channels of player connections (RTSP, RTMP, HTTP-FLV) as the players' protocol
// handlers use them: attach one to a connection from a stream identifier, start and stop its
// streams, let it go, and write into its sending ring.
class IGuestSessions
{
public:
    // Null before the hub's resources exist; no reference is handed out.
    virtual CGuestMonitorChannelsMap* GetGuestMonitorChannelsMap() const = 0;
    // A guest channel for the player on the context, its reference in the scope: 0 attached,
    // 1 bad identifier, device not connected or channel out of range, 2 access refused.
    virtual int AttachGuestMonitor(CMessagingConnnectionContext& context, const std::string& identifier,
                                   CGuestMonitorChannel** out, CStickyScope& scope) = 0;
    // Lets go of the connection's guest channel and clears the connection's guest identifier.
    virtual void ReleaseGuestMonitorOfConnection(CMessagingConnnectionContext& context) = 0;
    // Asks the device to start or stop the streams of the guest's tracks.
    virtual void StartStopStreamingGuestMonitor(CMessagingConnnectionContext& context, CGuestMonitorChannel* channel,
                                                bool start) = 0;
    // An RTSP answer written into the guest's sending ring, behind the media queued there. The
    // distribution lock is held.
    virtual bool WriteGuestRTSPAnswer(CGuestMonitorChannel* channel, const std::string& answer) = 0;
    // The Broadcast header of the source as the guest distribution last copied it; its size.
    virtual int GetGuestStreamHeader(const SStreamSource& source, CMemBlockPtr& header) = 0;

protected:
    ~IGuestSessions() = default;
};
