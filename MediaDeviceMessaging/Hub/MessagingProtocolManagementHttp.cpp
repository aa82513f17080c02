// The hub's HTTP and RTSP entry: what the request reader of a connection hands over. The
// HTTP routes are a CHttpRoutes.

#include "Hub/MessagingProtocolManagement.h"

#include "Hub/HttpRoutes.h"

bool CMessagingProtocolManagement::HandleHttpGetQuery(CMessagingConnnectionContext& context, const char* url,
                                                      bool withBody)
{
    return m_upHttpRoutes->HandleHttpGetQuery(context, url, withBody);
}

bool CMessagingProtocolManagement::HandleHttpPost(CMessagingConnnectionContext& context, const char* url,
                                                  const void* body, int length)
{
    return m_upHttpRoutes->HandleHttpPost(context, url, body, length);
}

bool CMessagingProtocolManagement::AcceptLargePostContent(CMessagingConnnectionContext& context, const char* url,
                                                          int length)
{
    return m_upHttpRoutes->AcceptLargePostContent(context, url, length);
}

void CMessagingProtocolManagement::HandleSocialNetwork1WebReply(CMessagingConnnectionContext&, const char*, int,
                                                                const SSocialNetwork1ConnectionParams*)
{
}

void CMessagingProtocolManagement::HandleRTSPServerReply(CMessagingConnnectionContext&, int, const char*)
{
}
