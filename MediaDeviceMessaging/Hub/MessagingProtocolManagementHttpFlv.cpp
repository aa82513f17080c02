// The hub's HTTP-FLV handlers: the streams below "/stream/" are served by CHttpFlvStreams.

#include "Hub/MessagingProtocolManagement.h"

// Passes the HTTP-FLV requests, the stream pages and the guests' audio preparation to
// m_hfsHttpFlvStreams. That object is a member held by value, so it lives exactly as long as the
// hub and needs no null test.
bool CMessagingProtocolManagement::PrepareFLVGuestAudio(CMessagingConnnectionContext& context,
                                                        CGuestMonitorChannel* channel)
{
    return m_hfsHttpFlvStreams.PrepareFLVGuestAudio(context, channel);
}

// A static function of CHttpFlvStreams gives the name, so the choice rests on identifiedUser alone
// and on no state of this hub's streams.
const char* CMessagingProtocolManagement::GetStreamsListPageName(bool identifiedUser)
{
    return CHttpFlvStreams::GetStreamsListPageName(identifiedUser);
}

bool CMessagingProtocolManagement::HandleHTTPStreamRequests(CMessagingConnnectionContext& context,
                                                            const std::string& path, const std::string& query,
                                                            bool withBody)
{
    return m_hfsHttpFlvStreams.HandleHTTPStreamRequests(context, path, query, withBody);
}

bool CMessagingProtocolManagement::SendStreamPage(CMessagingConnnectionContext& context, const std::string& identifier,
                                                  bool rtmpPlayer, bool withBody)
{
    return m_hfsHttpFlvStreams.SendStreamPage(context, identifier, rtmpPlayer, withBody);
}
