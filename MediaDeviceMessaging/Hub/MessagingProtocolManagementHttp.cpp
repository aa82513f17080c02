// The hub's HTTP and RTSP entry: what the request reader of a connection hands over.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/HTTPReplyWriters.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Connections/URLParamsMap.h"
#include "Connections/WebServerExtensionsSet.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace
{
const char NOT_FOUND[] = "Not Found";

bool WebExtensionsAnswerGet(CMessagingProtocolManagement& hub, CMessagingConnnectionContext& context, const char* url,
                            bool withBody)
{
    CWebServerExtensionsSet* extensions = hub.GetWebServerExtensionsSet();
    return extensions && extensions->Get(&context, url, withBody);
}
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
    // The web sites answer before the hub's own pages.
    if (WebExtensionsAnswerGet(*this, context, url, withBody))
        return true;
    std::string path;
    CURLParamsMap parameters;
    mu::ParseRequestObject(url, path, parameters);
    if (path != "/")
        CheckForUserIdentificationQueryParameters(context, parameters);
    if (HandleWebSocketRoute(context, path, withBody))
        return true;
    if (HandleStoredFilesRoute(context, url, withBody))
        return true;
    if (path == "/queries/transfer_progress")
    {
        const char* question = std::strchr(url, '?');
        return SendTransferProgess(&context, question ? std::string(question + 1) : std::string(), withBody);
    }
    if (path.compare(0, 8, "/stream/") == 0)
    {
        const char* question = std::strchr(url, '?');
        return HandleHTTPStreamRequests(context, path, question ? std::string(question + 1) : std::string(), withBody) ||
               context.SendHTTPError(404, NOT_FOUND);
    }
    {
        // Client stream pages.
        std::string lower(path);
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const char* question = std::strchr(url, '?');
        if (HandleClientStreamGetRoute(context, lower, question ? std::string(question + 1) : std::string(), withBody))
            return true;
    }
    return context.SendDefaultHttpContent(withBody);
}

bool CMessagingProtocolManagement::HandleHttpPost(CMessagingConnnectionContext& context, const char* url,
                                                  const void* body, int length)
{
    if (!url)
        return false;
    CheckForUserAuthenticationHeader(context, "POST");
    CheckUserSessionCookie(context);
    CWebServerExtensionsSet* extensions = GetWebServerExtensionsSet();
    if (extensions && extensions->Post(&context, url, body, length))
        return true;
    // A posted form identifies like a query; the hub's routes take no query.
    CURLParamsMap parameters;
    if (body && length > 0)
        parameters.FromBuffer(static_cast<const char*>(body), length);
    CheckForUserIdentificationQueryParameters(context, parameters);
    std::string route(url);
    for (char& c : route)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (route == "/userlogin")
    {
        std::string user;
        std::string password;
        std::string redirect;
        if (!parameters.GetParam("username", user) || !parameters.GetParam("password", password))
            return context.SendHTTPError(400, "Bad Request");
        parameters.GetParam("redirect", redirect);
        bool scheduled = ScheduleUserLogin(context, user, password, redirect);
        std::fill(password.begin(), password.end(), '\0');
        return scheduled;
    }
    if (route.substr(0, route.find('?')) == "/set_client_stream")
        return HandleSetClientStreamPost(context, parameters);
    return context.SendHTTPError(404, NOT_FOUND);
}

bool CMessagingProtocolManagement::AcceptLargePostContent(CMessagingConnnectionContext& context, const char* url,
                                                          int length)
{
    CWebServerExtensionsSet* extensions = url ? GetWebServerExtensionsSet() : nullptr;
    return extensions && extensions->AcceptLargePostContent(&context, url, length);
}

void CMessagingProtocolManagement::HandleSocialNetwork1WebReply(CMessagingConnnectionContext&, const char*, int,
                                                                const SSocialNetwork1ConnectionParams*)
{
}

void CMessagingProtocolManagement::HandleRTSPServerReply(CMessagingConnnectionContext&, int, const char*)
{
}
