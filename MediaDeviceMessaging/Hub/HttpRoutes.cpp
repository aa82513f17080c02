// The hub's HTTP routes.

#include "Hub/HttpRoutes.h"


#include "Connections/HTTPReplyWriters.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Connections/URLParamsMap.h"
#include "Connections/WebServerExtensionsSet.h"
#include "Hub/IHttpPages.h"
#include "Hub/IUserAuthentication.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/Sticky.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace
{
const char NOT_FOUND[] = "Not Found";

bool WebExtensionsAnswerGet(IHttpPages& pages, CMessagingConnnectionContext& context, const char* url, bool withBody)
{
    CWebServerExtensionsSet* extensions = pages.GetWebServerExtensionsSet();
    return extensions && extensions->Get(&context, url, withBody);
}
} // namespace

bool CHttpRoutes::HandleHttpGetQuery(CMessagingConnnectionContext& context, const char* url, bool withBody)
{
    if (!url)
        return false;
    // Who asks: the Authorization header, then the session cookie, then (past the root) the
    // query's user name and password.
    m_authentication.CheckForUserAuthenticationHeader(context, "GET");
    m_authentication.CheckUserSessionCookie(context);
    // The web sites answer before the hub's own pages.
    if (WebExtensionsAnswerGet(m_pages, context, url, withBody))
        return true;
    std::string path;
    CURLParamsMap parameters;
    mu::ParseRequestObject(url, path, parameters);
    if (path != "/")
        m_authentication.CheckForUserIdentificationQueryParameters(context, parameters);
    if (HandleWebSocketRoute(context, path, withBody))
        return true;
    if (m_pages.HandleStoredFilesRoute(context, url, withBody))
        return true;
    if (path == "/queries/transfer_progress")
    {
        const char* question = std::strchr(url, '?');
        return m_pages.SendTransferProgess(&context, question ? std::string(question + 1) : std::string(), withBody);
    }
    if (path.compare(0, 8, "/stream/") == 0)
    {
        const char* question = std::strchr(url, '?');
        return m_pages.HandleHTTPStreamRequests(context, path, question ? std::string(question + 1) : std::string(),
                                                withBody) ||
               context.SendHTTPError(404, NOT_FOUND);
    }
    {
        // Client stream pages.
        std::string lower(path);
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const char* question = std::strchr(url, '?');
        if (m_pages.HandleClientStreamGetRoute(context, lower, question ? std::string(question + 1) : std::string(),
                                               withBody))
            return true;
    }
    return context.SendDefaultHttpContent(withBody);
}

bool CHttpRoutes::HandleHttpPost(CMessagingConnnectionContext& context, const char* url, const void* body, int length)
{
    if (!url)
        return false;
    m_authentication.CheckForUserAuthenticationHeader(context, "POST");
    m_authentication.CheckUserSessionCookie(context);
    CWebServerExtensionsSet* extensions = m_pages.GetWebServerExtensionsSet();
    if (extensions && extensions->Post(&context, url, body, length))
        return true;
    // A posted form identifies like a query; the hub's routes take no query.
    CURLParamsMap parameters;
    if (body && length > 0)
        parameters.FromBuffer(static_cast<const char*>(body), length);
    m_authentication.CheckForUserIdentificationQueryParameters(context, parameters);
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
        bool scheduled = m_authentication.ScheduleUserLogin(context, user, password, redirect);
        std::fill(password.begin(), password.end(), '\0');
        return scheduled;
    }
    if (route.substr(0, route.find('?')) == "/set_client_stream")
        return m_pages.HandleSetClientStreamPost(context, parameters);
    return context.SendHTTPError(404, NOT_FOUND);
}

bool CHttpRoutes::AcceptLargePostContent(CMessagingConnnectionContext& context, const char* url, int length)
{
    CWebServerExtensionsSet* extensions = url ? m_pages.GetWebServerExtensionsSet() : nullptr;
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
            m_authentication.ScheduleRequestUserAuthenticationFromHttpClient(context);
            return true;
        }
    }
    // Only a GET request can be upgraded.
    if (!withBody || !context.AnswerWebSocketRequest())
        context.SendHTTPError(400, "Bad Request");
    return true;
}
