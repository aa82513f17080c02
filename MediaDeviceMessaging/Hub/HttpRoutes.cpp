// The hub's web front: the routing of GET, HEAD and POST requests.

#include "Hub/HttpRoutes.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/URLParamsMap.h"
#include "Connections/WebServerExtensionsSet.h"
#include "Data/XMLLogMessage.h"
#include "Hub/IHttpPages.h"
#include "Hub/INodeConnectionNotification.h"
#include "Hub/IProtocolLog.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Hub/IUserAuthentication.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/CharacterEncodings.h"
#include "Data/LogRateLimiter.h"
#include "Runtime/LoggerSeverity.h"
#include "Runtime/SecretText.h"
#include "Runtime/Sticky.h"
#include "Runtime/URLCoding.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
// Takes each GET, HEAD or POST request from its URL to an answer. The request is counted, its
// credentials are read, and the web server extensions may answer first; then GET and HEAD walk a
// table of routes in order, while POST compares the whole lowered URL with a few names. Handlers
// send a page themselves or pass the request on to the pages interface, and one that returns false
// lets the search go on. What nobody serves is logged within a limit and answered with 404. The
// credentials come before every answer, because reading them also drops a user left over from the
// connection's previous request.
const char NOT_FOUND[] = "Not Found";

std::string Lower(const std::string& text)
{
    std::string lower(text);
    // The cast to unsigned char is needed: tolower is undefined for negative values, which bytes
    // from 128 up would be where char is signed.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The first request of a connection tells the in-process monitors that a node came.
void NoteRequest(INodeConnectionNotification& nodes, CMessagingConnnectionContext& context)
{
    // The test itself does the counting, so this must run once a request; the GET and the POST
    // entry each call it once.
    if (context.CountHTTPRequest() == 1)
        nodes.SendNodeConnectionNotificationToMonitorHandlers(context, true);
}

// After the Authorization header and the session cookie: an earlier request's channel that
// they did not name again goes, before anything answers the request.
void SettleRequestUsers(IHttpPages& pages, CMessagingConnnectionContext& context)
{
    CStickyScope scope;
    CMonitorChannel* channel = context.GetMonitorChannel(scope);
    // ReadRequestCredentials sets the mark just before the header and the cookie are checked, so a
    // channel that still has it was renewed by neither.
    if (channel && channel->IsFromEarlierRequest())
        pages.ForgetConnectionUsers(context);
}

} // namespace

// The hub's GET routes, first match wins.
const CHttpRoutes::SGetRoute CHttpRoutes::s_vGetRoutes[] = {
    {"/userlogin", false, false, RA_ANYONE, &CHttpRoutes::RouteUserLogin},
    {"/userlogout", false, false, RA_ANYONE, &CHttpRoutes::RouteUserLogout},
    {"/queries/getdevicessummary", false, false, RA_ANYONE, &CHttpRoutes::RouteDevicesSummary},
    {"/queries/getdevicelocations", false, false, RA_ANYONE, &CHttpRoutes::RouteDeviceLocations},
    {"/queries/threadstacks", false, false, RA_ADMINISTRATOR, &CHttpRoutes::RouteThreadStacks},
    {"/queries/transfer_progress", false, false, RA_ANYONE, &CHttpRoutes::RouteTransferProgress},
    {"/debug/binarypacketspool", false, false, RA_ADMINISTRATOR, &CHttpRoutes::RoutePacketsPool},
    {"/commands/ptz", false, false, RA_ANYONE, &CHttpRoutes::RouteCommand},
    {"/command/setportvalue", false, false, RA_ANYONE, &CHttpRoutes::RouteCommand},
    {"/command/sms", false, false, RA_ANYONE, &CHttpRoutes::RouteCommand},
    {"/crossdomain.xml", false, false, RA_ANYONE, &CHttpRoutes::RouteCrossDomain},
    {"/fcs/ident", false, false, RA_ANYONE, &CHttpRoutes::RouteServerIdentification},
    {"/favicon.ico", false, false, RA_ANYONE, &CHttpRoutes::RouteIcon},
    {"/images/back.gif", false, false, RA_ANYONE, &CHttpRoutes::RouteBuiltInFile},
    {"/images/folder.gif", false, false, RA_ANYONE, &CHttpRoutes::RouteBuiltInFile},
    {"/images/film.png", false, false, RA_ANYONE, &CHttpRoutes::RouteBuiltInFile},
    {"/images/text.jpg", false, false, RA_ANYONE, &CHttpRoutes::RouteBuiltInFile},
    {"/images/hand_point.png", false, false, RA_ANYONE, &CHttpRoutes::RouteBuiltInFile},
    {"/images/tape.png", false, false, RA_ANYONE, &CHttpRoutes::RouteBuiltInFile},
    {"/images/xml.jpg", false, false, RA_ANYONE, &CHttpRoutes::RouteBuiltInFile},
    {"/videostreams.html", false, false, RA_ANYONE, &CHttpRoutes::RoutePublicMenu},
    {"/user_menu", false, false, RA_ANYONE, &CHttpRoutes::RouteUserMenu},
    {"/websocket", true, false, RA_ANYONE, &CHttpRoutes::RouteWebSocket},
    {"/websocket_auth", true, false, RA_ANYONE, &CHttpRoutes::RouteWebSocket},
    {"/map", false, false, RA_ANYONE, &CHttpRoutes::RouteMap},
    {"/client_streams", false, false, RA_ANYONE, &CHttpRoutes::RouteClientStreams},
    {"/edit_client_stream", false, false, RA_ANYONE, &CHttpRoutes::RouteClientStreams},
    {"/delete_client_stream", false, false, RA_ANYONE, &CHttpRoutes::RouteClientStreams},
    {"/delete_all_client_streams", false, false, RA_ANYONE, &CHttpRoutes::RouteClientStreams},
    {"/stream/", false, true, RA_ANYONE, &CHttpRoutes::RouteStreams},
    {"/Recordings", true, false, RA_ANYONE, &CHttpRoutes::RouteStoredFiles},
    {"/Recordings/", true, true, RA_ANYONE, &CHttpRoutes::RouteStoredFiles},
    {"/Downloads", true, false, RA_ANYONE, &CHttpRoutes::RouteStoredFiles},
    {"/Downloads/", true, true, RA_ANYONE, &CHttpRoutes::RouteStoredFiles},
};

bool CHttpRoutes::Matches(const SGetRoute& route, const std::string& path, const std::string& lowerPath)
{
    // Rows without exact case are compared with the lowered path, so their table text has to be
    // lower case itself: "/Map" finds "/map". The stored-file rows keep their case, and
    // "/recordings" does not find "/Recordings".
    const std::string& subject = route.m_bExactCase ? path : lowerPath;
    // A prefix row compares only as many characters as it has itself: "/stream/12_0.flv" fits
    // "/stream/". A path shorter than the prefix does not fit.
    return route.m_bPrefix ? subject.compare(0, std::strlen(route.m_szPath), route.m_szPath) == 0
                           : subject == route.m_szPath;
}

const CHttpRoutes::SGetRoute* CHttpRoutes::FindGetRoute(const std::string& path, const std::string& lowerPath)
{
    // Gives the first row that fits, without looking at its access rule or calling its handler. A
    // row found here can therefore still refuse the request, which is why HandleHttpGetQuery walks
    // the table itself.
    for (const SGetRoute& route : s_vGetRoutes)
    {
        if (Matches(route, path, lowerPath))
            return &route;
    }
    return nullptr;
}

// Unknown paths come at a peer's pace: the records are limited per address.
void CHttpRoutes::LogNotFound(CMessagingConnnectionContext& context, const wchar_t* text, const std::string& query)
{
    std::string address;
    context.GetAnyRemoteAddress(address);
    unsigned int suppressed = 0;
    // Asked before any text is prepared, so that a flood of unknown paths costs little. The number
    // of records held back comes out in the last argument and is added to the next record that
    // passes.
    if (!m_log.TakesPeerRecord(IBaseLogger::SEV_WARNING, address, suppressed))
        return;
    CXMLLogMessage record(text);
    // Secrets are hidden in the raw text, before PeerText changes it. This matters for POST above
    // all, which passes its whole URL, query included; GET passes the path alone.
    std::string shown = CLogRateLimiter::PeerText(mu::HideTargetSecrets(query));
    std::wstring wide;
    mu::ConvertString(shown.data(), static_cast<int>(shown.size()), wide);
    record.AddParameter(L"Query", wide.c_str());
    context.AppendMinimalConnectionParameters(record);
    CMessagingProtocolManagement::AddSuppressedParameter(record, suppressed);
    record.Send(m_log.GetLogger(), IBaseLogger::SEV_WARNING);
}

bool CHttpRoutes::HandleHttpGetQuery(CMessagingConnnectionContext& context, const char* url, bool withBody)
{
    // Without a URL nothing is sent; false is the only sign.
    if (!url)
        return false;
    NoteRequest(m_nodes, context);
    ReadRequestCredentials(context, "GET");
    // The web sites answer before the hub's own pages.
    CWebServerExtensionsSet* extensions = m_pages.GetWebServerExtensionsSet();
    // The extensions get the URL whole, query included, and with the user already settled by the
    // line above.
    if (extensions && extensions->Get(&context, url, withBody))
        return true;
    std::string target(url);
    size_t question = target.find('?');
    // Without a question mark the position is npos and the whole target becomes the path.
    // "/map?id=5" is cut at 4 into "/map" and "id=5"; the question mark itself belongs to neither
    // part.
    std::string path = target.substr(0, question);
    std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);
    // The root page is answered ahead of the table, so a row for "/" would never be reached.
    if (path == "/")
        return context.SendDefaultHttpContent(withBody);
    CURLParamsMap parameters;
    parameters.FromBuffer(query.data(), static_cast<int>(query.size()));
    // Users named in the query are looked at only now, when the extensions have declined and the
    // request is not for the root page.
    m_authentication.CheckForUserIdentificationQueryParameters(context, parameters);
    // Used for matching only. Handlers receive the path in its own case and lower it themselves
    // where they need to.
    std::string lowerPath = Lower(path);
    // A row whose handler does not serve the request lets the later rows try.
    for (const SGetRoute& route : s_vGetRoutes)
    {
        if (!Matches(route, path, lowerPath))
            continue;
        // The right is checked when a row fits and before its handler runs. A refusal ends the
        // request with 403; later rows are not tried.
        if (route.m_eAccess == RA_ADMINISTRATOR && !m_pages.IsAdministratorRequest(context))
            return SendError(context, 403, "Forbidden", withBody);
        // True means that the request has its answer. After false the walk goes on: a built-in
        // image without data, say, finds no other row and ends in the 404 below.
        if ((this->*route.m_pfnHandler)(context, path, query, withBody))
            return true;
    }
    LogNotFound(context, L"HTTP GET page not found!", path);
    return SendError(context, 404, NOT_FOUND, withBody);
}

bool CHttpRoutes::HandleHttpPost(CMessagingConnnectionContext& context, const char* url, const void* body, int length)
{
    if (!url)
        return false;
    // Same order as for GET: count, credentials, extensions, and only then the hub's own names.
    NoteRequest(m_nodes, context);
    ReadRequestCredentials(context, "POST");
    CWebServerExtensionsSet* extensions = m_pages.GetWebServerExtensionsSet();
    if (extensions && extensions->Post(&context, url, body, length))
        return true;
    // The whole URL is the route: a URL with a query names none.
    std::string route = Lower(url);
    CURLParamsMap parameters;
    // Only the body is read as form fields; a null or empty one leaves the set empty, and each
    // handler then deals with its missing fields.
    if (body && length > 0)
        parameters.FromBuffer(static_cast<const char*>(body), length);
    // The login form is checked once, by its delayed answer.
    if (route == "/userlogin")
        return HandleUserLoginPostData(context, parameters);
    // Comes after the login branch: run earlier, it would check the login form's user name and
    // password here and then again in the scheduled login.
    m_authentication.CheckForUserIdentificationQueryParameters(context, parameters);
    // The first flag is true here and false in RouteCommand, which tells the shared endpoint a
    // POST from a GET. False means that the route is no command, and the names below are tried.
    if (m_pages.HandleCommandEndpoint(context, route, parameters, true, true))
        return true;
    if (route == "/set_client_stream")
        return m_pages.HandleSetClientStreamPost(context, parameters);
    if (route == "/fcm")
        return m_pages.HandleFCMRequest(context, parameters);
    LogNotFound(context, L"HTTP POST page not found!", url);
    return SendError(context, 404, NOT_FOUND, true);
}

bool CHttpRoutes::AcceptLargePostContent(CMessagingConnnectionContext& context, const char* url, int length)
{
    // Only the extensions can take a large body; without a URL or without extensions it is
    // refused.
    CWebServerExtensionsSet* extensions = url ? m_pages.GetWebServerExtensionsSet() : nullptr;
    if (!extensions)
        return false;
    // The request's own credentials name the user before the body is read.
    ReadRequestCredentials(context, "POST");
    // If HandleHttpPost then gets the same request, its own call to ReadRequestCredentials returns
    // at once, so the user settled here also counts there.
    return extensions->AcceptLargePostContent(&context, url, length);
}

// Each request is answered as the user its own credentials name, or as nobody: a kept
// connection (a reverse proxy's above all) carries the requests of many people one after the
// other. The channel of the previous request waits for this request's credentials
// (SettleRequestUsers). A failed password counts once a request in the login limiter and a
// Digest answer is taken once, so the credentials are read once.
void CHttpRoutes::ReadRequestCredentials(CMessagingConnnectionContext& context, const char* method)
{
    // False means that the credentials of the current request were read already; the user settled
    // then stays.
    if (!context.BeginHTTPCredentialsRead())
        return;
    {
        // The inner block lets go of the channel before the checks below, which may put another in
        // its place.
        CStickyScope scope;
        if (CMonitorChannel* channel = context.GetMonitorChannel(scope))
            channel->SetFromEarlierRequest(true);
    }
    // Mark, check, settle: the order is the point. Marked after the checks, the channel that this
    // request's own credentials had just named would be taken for an old one and dropped.
    m_authentication.CheckForUserAuthenticationHeader(context, method);
    m_authentication.CheckUserSessionCookie(context);
    SettleRequestUsers(m_pages, context);
}

bool CHttpRoutes::HandleUserLoginPostData(CMessagingConnnectionContext& context, const CURLParamsMap& parameters)
{
    std::string user;
    std::string password;
    std::string redirect;
    // Both fields have to be present, otherwise the form is answered with 400 and no login is
    // scheduled.
    if (!parameters.GetParam("username", user) || !parameters.GetParam("password", password))
        return SendError(context, 400, "Bad Request", true);
    // Optional: when the field is missing, the text stays empty and the login goes on.
    parameters.GetParam("redirect", redirect);
    // The result only says whether the check was scheduled, not whether the password was right.
    bool scheduled = m_authentication.ScheduleUserLogin(context, user, password, redirect);
    // The local copy is wiped once it has been handed over, whether or not the scheduling worked.
    mu::WipeText(password);
    return scheduled;
}

bool CHttpRoutes::HandleWebSocketRoute(CMessagingConnnectionContext& context, const std::string& path, bool withBody)
{
    // Compared in exact case, like the two table rows that lead here.
    bool authorized = path == "/websocket_auth";
    if (path != "/websocket" && !authorized)
        return false;
    if (authorized)
    {
        CStickyScope monitorScope;
        CMonitorChannel* monitor = context.GetMonitorChannel(monitorScope);
        std::wstring user;
        // Having a channel is not enough: it must also give a user name that is not empty. Plain
        // "/websocket" skips this test and is open without a user.
        if (!monitor || !monitor->GetAnyUserName(user) || user.empty())
        {
            // The client is asked to authenticate and the route reports the request as served;
            // false would let the router add a 404.
            m_authentication.ScheduleRequestUserAuthenticationFromHttpClient(context);
            return true;
        }
    }
    // Only a GET request can be upgraded.
    if (!withBody || !context.AnswerWebSocketRequest())
        SendError(context, 400, "Bad Request", withBody);
    // True after a 400 as well, for the same reason: the request has had its one answer.
    return true;
}

// All errors of the routes go through here, so that a HEAD request gets headers alone. POST
// callers always pass true.
bool CHttpRoutes::SendError(CMessagingConnnectionContext& context, int code, const char* text, bool withBody)
{
    if (withBody)
        return context.SendHTTPError(code, text);
    // The same header lines as the answer to GET; the body is left out.
    char header[200];
    // The length is that of the text plus two, to announce what the answer to a GET would carry:
    // "Not Found" has 9 characters and gives 11.
    int length = std::snprintf(header, sizeof(header),
                               "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n", code, text,
                               static_cast<int>(std::strlen(text)) + 2);
    // snprintf returns the length the full text would have had, so 200 or more means that it was
    // cut. Nothing is sent then, rather than an incomplete header.
    return length > 0 && length < static_cast<int>(sizeof(header)) && context.SendMessage(header, length, nullptr);
}

// ---- Route handlers ----

bool CHttpRoutes::RouteUserLogin(CMessagingConnnectionContext& context, const std::string&, const std::string& query,
                                 bool withBody)
{
    CURLParamsMap parameters;
    parameters.FromBuffer(query.data(), static_cast<int>(query.size()));
    SendUserLoginPage(context, parameters, withBody);
    // Like the other handlers that send a page themselves, this one reports success whatever
    // became of the sending: an answer was begun, and a 404 must not come after it.
    return true;
}

bool CHttpRoutes::RouteUserLogout(CMessagingConnnectionContext& context, const std::string&, const std::string& query,
                                  bool withBody)
{
    CURLParamsMap parameters;
    parameters.FromBuffer(query.data(), static_cast<int>(query.size()));
    SendUserLogoutPage(context, parameters, withBody);
    return true;
}

bool CHttpRoutes::RouteDevicesSummary(CMessagingConnnectionContext& context, const std::string&, const std::string&,
                                      bool withBody)
{
    SendDevicesSummary(context, withBody);
    return true;
}

bool CHttpRoutes::RouteDeviceLocations(CMessagingConnnectionContext& context, const std::string&, const std::string&,
                                       bool withBody)
{
    SendDeviceLocations(context, withBody);
    return true;
}

// The administrator's right is checked by the table walk alone. Neither this handler nor
// RoutePacketsPool asks again, so every row that leads to one of them has to carry
// RA_ADMINISTRATOR.
bool CHttpRoutes::RouteThreadStacks(CMessagingConnnectionContext& context, const std::string&, const std::string&,
                                    bool withBody)
{
    SendThreadStacks(context, withBody);
    return true;
}

bool CHttpRoutes::RouteTransferProgress(CMessagingConnnectionContext& context, const std::string&,
                                        const std::string& query, bool withBody)
{
    // The result is dropped on purpose of the routing: even a failed answer ends the search here.
    m_pages.SendTransferProgess(&context, query, withBody);
    return true;
}

bool CHttpRoutes::RoutePacketsPool(CMessagingConnnectionContext& context, const std::string&, const std::string&,
                                   bool withBody)
{
    SendBinaryPacketsPoolDumpHTML(context, withBody);
    return true;
}

bool CHttpRoutes::RouteCommand(CMessagingConnnectionContext& context, const std::string& path,
                               const std::string& query, bool withBody)
{
    CURLParamsMap parameters;
    parameters.FromBuffer(query.data(), static_cast<int>(query.size()));
    // The rows match in any case but hand over the path as it was written, so it is lowered for
    // the endpoint's own comparison. The endpoint's result is passed on, and false leads to the
    // 404.
    return m_pages.HandleCommandEndpoint(context, Lower(path), parameters, false, withBody);
}

bool CHttpRoutes::RouteIcon(CMessagingConnnectionContext& context, const std::string&, const std::string&,
                            bool withBody)
{
    SendHTTPIcon(context, withBody);
    return true;
}

bool CHttpRoutes::RouteBuiltInFile(CMessagingConnnectionContext& context, const std::string& path,
                                   const std::string&, bool withBody)
{
    // Seven image rows share this handler, and the path picks the file. It is lowered because
    // "/images/Tape.png" fits its row too.
    const SBuiltInFile* file = FindBuiltInFile(Lower(path));
    // A file this build does not carry is not served.
    if (!file || !file->m_pData)
        return false;
    context.SendHTTPContent(file->m_szContentType, true, file->m_pData, file->m_iLength, withBody);
    return true;
}

bool CHttpRoutes::RoutePublicMenu(CMessagingConnnectionContext& context, const std::string&, const std::string&,
                                  bool withBody)
{
    // The same page as in RouteUserMenu, differing in one flag. The stream pages link here for a
    // visitor without identification and to "/user_menu" for one who has it.
    SendUserDeviceMenuPage(context, false, withBody);
    return true;
}

bool CHttpRoutes::RouteUserMenu(CMessagingConnnectionContext& context, const std::string&, const std::string&,
                                bool withBody)
{
    SendUserDeviceMenuPage(context, true, withBody);
    return true;
}

bool CHttpRoutes::RouteWebSocket(CMessagingConnnectionContext& context, const std::string& path, const std::string&,
                                 bool withBody)
{
    return HandleWebSocketRoute(context, path, withBody);
}

bool CHttpRoutes::RouteMap(CMessagingConnnectionContext& context, const std::string&, const std::string& query,
                           bool withBody)
{
    SendGoogleMapLocationPage(context, query, withBody);
    return true;
}

bool CHttpRoutes::RouteClientStreams(CMessagingConnnectionContext& context, const std::string& path,
                                     const std::string& query, bool withBody)
{
    // Four rows lead here and are told apart only by the lowered path, so a further client stream
    // page needs a row in the table and a case behind this call.
    return m_pages.HandleClientStreamGetRoute(context, Lower(path), query, withBody);
}

bool CHttpRoutes::RouteStreams(CMessagingConnnectionContext& context, const std::string& path,
                               const std::string& query, bool withBody)
{
    // False for an unknown extension, refused credentials or an unavailable device becomes the
    // 404, as no later row fits such a path.
    return m_pages.HandleHTTPStreamRequests(context, Lower(path), query, withBody);
}

bool CHttpRoutes::RouteStoredFiles(CMessagingConnnectionContext& context, const std::string& path,
                                   const std::string& query, bool withBody)
{
    // Puts back together what the GET entry took apart, as the stored-files side wants one URL:
    // "/Recordings/a" and "x=1" become "/Recordings/a?x=1". An empty query adds no question mark.
    // The path keeps its case, since the names below it may differ in case alone.
    std::string url = query.empty() ? path : path + "?" + query;
    return m_pages.HandleStoredFilesRoute(context, url.c_str(), withBody);
}
