// The hub's HTTP and RTSP entry: what the request reader of a connection hands over.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/HTTPReplyWriters.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Connections/URLParamsMap.h"

#include <string>

namespace
{
const char NOT_FOUND[] = "Not Found";
} // namespace

bool CMessagingProtocolManagement::HandleHttpGetQuery(CMessagingConnnectionContext& context, const char* url,
                                                      bool withBody)
{
    if (!url)
        return false;
    // Who asks: the Authorization header, then the session cookie, then (past the root) the
    // query's user name and password.
    CheckForUserAuthenticationHeader(context, "GET");
    CheckUserSessionCookie(context);
    std::string path;
    CURLParamsMap parameters;
    mu::ParseRequestObject(url, path, parameters);
    if (path != "/")
        CheckForUserIdentificationQueryParameters(context, parameters);
    if (HandleWebSocketRoute(context, path, withBody))
        return true;
    return context.SendDefaultHttpContent(withBody);
}

bool CMessagingProtocolManagement::HandleHttpPost(CMessagingConnnectionContext& context, const char*, const void*,
                                                  int)
{
    return context.SendHTTPError(404, NOT_FOUND);
}

bool CMessagingProtocolManagement::AcceptLargePostContent(CMessagingConnnectionContext&, const char*, int)
{
    return false;
}

void CMessagingProtocolManagement::HandleSocialNetwork1WebReply(CMessagingConnnectionContext&, const char*, int,
                                                                const SSocialNetwork1ConnectionParams*)
{
}

bool CMessagingProtocolManagement::HandleRTSPOptionsQuery(CMessagingConnnectionContext& context, const char*)
{
    return context.SendRTSPError(404, NOT_FOUND);
}

bool CMessagingProtocolManagement::HandleRTSPDescribeQuery(CMessagingConnnectionContext& context, const char*)
{
    return context.SendRTSPError(404, NOT_FOUND);
}

bool CMessagingProtocolManagement::HandleRTSPSetupQuery(CMessagingConnnectionContext& context, const char*,
                                                        const char*)
{
    return context.SendRTSPError(404, NOT_FOUND);
}

bool CMessagingProtocolManagement::HandleRTSPPlayQuery(CMessagingConnnectionContext& context, const char*)
{
    return context.SendRTSPError(404, NOT_FOUND);
}

bool CMessagingProtocolManagement::HandleRTSPTearDownQuery(CMessagingConnnectionContext& context, const char*)
{
    return context.SendRTSPError(404, NOT_FOUND);
}

bool CMessagingProtocolManagement::HandleRTSPGetParameterQuery(CMessagingConnnectionContext& context, const char*)
{
    return context.SendRTSPError(404, NOT_FOUND);
}

bool CMessagingProtocolManagement::HandleRTSPSetParameterQuery(CMessagingConnnectionContext& context, const char*)
{
    return context.SendRTSPError(404, NOT_FOUND);
}

void CMessagingProtocolManagement::HandleRTSPServerReply(CMessagingConnnectionContext&, int, const char*)
{
}
