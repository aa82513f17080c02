// The hub's HTTP routes.

#include "Hub/HttpRoutes.h"

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/HTTPReplyWriters.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Connections/URLParamsMap.h"
#include "Connections/WebServerExtensionsSet.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/Sticky.h"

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

bool CHttpRoutes::HandleHttpGetQuery(CMessagingConnnectionContext& context, const char* url, bool withBody)
{
    if (!url)
        return false;
    // Who asks: the Authorization header, then the session cookie, then (past the root) the
    // query's user name and password.
    m_hub.CheckForUserAuthenticationHeader(context, "GET");
    m_hub.CheckUserSessionCookie(context);
    // The web sites answer before the hub's own pages.
    if (WebExtensionsAnswerGet(m_hub, context, url, withBody))
        return true;
    std::string path;
    CURLParamsMap parameters;
    mu::ParseRequestObject(url, path, parameters);
    if (path != "/")
        m_hub.CheckForUserIdentificationQueryParameters(context, parameters);
    if (HandleWebSocketRoute(context, path, withBody))
        return true;
    if (m_hub.HandleStoredFilesRoute(context, url, withBody))
        return true;
    if (path == "/queries/transfer_progress")
    {
        const char* question = std::strchr(url, '?');
        return m_hub.SendTransferProgess(&context, question ? std::string(question + 1) : std::string(), withBody);
    }
    if (path.compare(0, 8, "/stream/") == 0)
    {
        const char* question = std::strchr(url, '?');
        return m_hub.HandleHTTPStreamRequests(context, path, question ? std::string(question + 1) : std::string(),
                                              withBody) ||
               context.SendHTTPError(404, NOT_FOUND);
    }
    {
        // Client stream pages.
        std::string lower(path);
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const char* question = std::strchr(url, '?');
        if (m_hub.HandleClientStreamGetRoute(context, lower, question ? std::string(question + 1) : std::string(),
                                             withBody))
            return true;
    }
    return context.SendDefaultHttpContent(withBody);
}

bool CHttpRoutes::HandleHttpPost(CMessagingConnnectionContext& context, const char* url, const void* body, int length)
{
    if (!url)
        return false;
    m_hub.CheckForUserAuthenticationHeader(context, "POST");
    m_hub.CheckUserSessionCookie(context);
    CWebServerExtensionsSet* extensions = m_hub.GetWebServerExtensionsSet();
    if (extensions && extensions->Post(&context, url, body, length))
        return true;
    // A posted form identifies like a query; the hub's routes take no query.
    CURLParamsMap parameters;
    if (body && length > 0)
        parameters.FromBuffer(static_cast<const char*>(body), length);
    m_hub.CheckForUserIdentificationQueryParameters(context, parameters);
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
        bool scheduled = m_hub.ScheduleUserLogin(context, user, password, redirect);
        std::fill(password.begin(), password.end(), '\0');
        return scheduled;
    }
    if (route.substr(0, route.find('?')) == "/set_client_stream")
        return m_hub.HandleSetClientStreamPost(context, parameters);
    return context.SendHTTPError(404, NOT_FOUND);
}

bool CHttpRoutes::AcceptLargePostContent(CMessagingConnnectionContext& context, const char* url, int length)
{
    CWebServerExtensionsSet* extensions = url ? m_hub.GetWebServerExtensionsSet() : nullptr;
    return extensions && extensions->AcceptLargePostContent(&context, url, length);
}

bool CHttpRoutes::HandleWebSocketRoute(CMessagingConnnectionContext& context, const std::string& path, bool withBody)
{
    bool authorized = path == "/websocket_auth";
    if (path != "/websocket" && !authorized)
        return false;
    if (authorized)
    {
        CStickyScope monitorScope;
        CMonitorChannel* monitor = context.GetMonitorChannel(monitorScope);
        std::wstring user;
        if (!monitor || !monitor->GetAnyUserName(user) || user.empty())
        {
            m_hub.ScheduleRequestUserAuthenticationFromHttpClient(context);
            return true;
        }
    }
    // Only a GET request can be upgraded.
    if (!withBody || !context.AnswerWebSocketRequest())
        context.SendHTTPError(400, "Bad Request");
    return true;
}
