#pragma once

// Live device streams for browsers below "/stream/": the Flash player pages (RTMP or
// HTTP-FLV) and the endless HTTP-FLV file.

#include <string>

class CGuestMonitorChannel;
class CMessagingConnnectionContext;
class IAccessHub;
class IConnectedDeviceStatus;
class IGuestSessions;
class IProtocolLog;
class IUserAuthentication;

class CHttpFlvStreams
{
public:
    CHttpFlvStreams(IGuestSessions& guests, IUserAuthentication& authentication, IAccessHub& access,
                    IConnectedDeviceStatus& devices, IProtocolLog& log)
        : m_guests(guests), m_authentication(authentication), m_access(access), m_devices(devices), m_log(log)
    {
    }
    CHttpFlvStreams(const CHttpFlvStreams&) = delete;
    CHttpFlvStreams& operator=(const CHttpFlvStreams&) = delete;

    // A GET or HEAD below "/stream/": the player pages and the HTTP-FLV stream. False when the
    // path names none of them or the stream cannot be served (the caller answers 404).
    bool HandleHTTPStreamRequests(CMessagingConnnectionContext& context, const std::string& path,
                                  const std::string& query, bool withBody);
    // The audio tag flags of an RTMP or HTTP-FLV guest with audio, from the device status
    // (AAC, G.711 A-law or mu-law at 8 kHz, linear PCM at a rate FLV knows). False, with a
    // log record, for audio that FLV cannot carry.
    bool PrepareFLVGuestAudio(CMessagingConnnectionContext& context, CGuestMonitorChannel* channel);
    // The HTML page of a stream's Flash player, or its error page.
    bool SendStreamPage(CMessagingConnnectionContext& context, const std::string& identifier, bool rtmpPlayer,
                        bool withBody);
    // The devices list page the web pages link back to.
    static const char* GetStreamsListPageName(bool identifiedUser);

private:
    IGuestSessions& m_guests;
    IUserAuthentication& m_authentication;
    IAccessHub& m_access;
    IConnectedDeviceStatus& m_devices;
    IProtocolLog& m_log;
};
