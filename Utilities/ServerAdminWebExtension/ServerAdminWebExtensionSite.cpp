// The administration extension as a web site: routing, sessions, the checks of requests that
// change something, and the login-failure accounting of the site's login paths.

#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SiteRequest.h"

#include <cstring>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Connections/URLParamsMap.h"
#include "Connections/WebServerExtContext.h"
#include "Data/HTMLEscapes.h"
#include "Data/XMLLogMessage.h"
#include "Hub/LoginFailureLimiter.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/BasicStringsMap.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/StateReport.h"
#include "Runtime/URLCoding.h"
#include "Runtime/Sticky.h"
#include "Security/RequestTokens.h"
#include "ServerAdminWebExtension/HeadRequestContext.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "ServerAdminWebExtension/ServerAdminRoutes.h"
#include "ServerAdminWebExtension/ServerAdminSessionContext.h"
#include "ServerAdminWebExtension/ServerAdminSoftwareUpdatePages.h"
#include "ServerAdminWebExtension/SessionCookiesMap.h"

// Keep this without a trailing slash: GetStoredFiles cuts exactly this many characters off the
// URL, and the rest must still begin with a slash.
const char CServerAdminWebExtension::URL_PREFIX[] = "/admin";
// The site has a single account. This name is the user in its log records and, together with the
// peer's address, the key under which the limiter counts failures.
const wchar_t CServerAdminWebExtension::LOGIN_NAME[] = L"administrator";

namespace
{

// The name under which IsRequestTokenValid looks for the token, in a form's body as well as in a
// URL's query, so forms and links have to use the same name.
const char TOKEN_FIELD[] = "token";
const char SESSION_COOKIE[] = "sid";
// 32 MiB (32 * 1024 * 1024), the largest body AcceptLargePostContent takes for a software file.
const int MAX_SOFTWARE_FILE_LENGTH = 33554432;
// 4 MiB (4 * 1024 * 1024), the same limit for an uploaded settings file.
const int MAX_SETTINGS_FILE_LENGTH = 4194304;

// Pages a session with the default password may still reach.
bool IsAllowedWithDefaultPassword(const std::string& path)
{
    // The password change page and its post have to be in this list. Get and Post redirect every
    // path outside it to change_password_page while the default password is in force, so without
    // its own entry that page would redirect to itself for ever.
    return path.empty() || path == "/" || path == "/login_page" || path == "/login" || path == "/logout" ||
           path == "/change_password_page" || path == "/password_change";
}

} // namespace

bool CServerAdminWebExtension::ParseRequestObject(const char* url, std::string& path, CURLParamsMap& parameters)
{
    return mu::ParseSiteRequest(url, URL_PREFIX, path, parameters);
}

// Turns the login on for a cookie that the cookie map still accepts, and does nothing otherwise.
// It never turns a login off, so BeginRequest calls it after the session's own BeginRequest().
void CServerAdminWebExtension::CheckCookies(IWebServerExtContext* context, CServerAdminSessionContext* session)
{
    const char* header = context->GetCookies();
    if (!header || !*header)
        return;
    CBasicStringsMap cookies;
    cookies.FromCookieHeader(header, static_cast<int>(std::strlen(header)));
    std::string cookie;
    if (cookies.GetParam(SESSION_COOKIE, cookie) && !cookie.empty() && m_pscmCookies->RevalidateCookie(cookie))
    {
        session->SetLoggedIn(true);
        session->SetCookie(cookie);
    }
}

// Gives the session context stored in the connection's private data slot, creating it on first use
// and reusing it for later requests that find the slot filled. The login is worked out again from
// the cookies each time. Null means that there is no slot, and the callers then return false
// without an answer.
CServerAdminSessionContext* CServerAdminWebExtension::BeginRequest(IWebServerExtContext* context)
{
    void** slot = context->GetPrivateDataPtr();
    if (!slot)
        return nullptr;
    if (!*slot)
        *slot = new CServerAdminSessionContext();
    CServerAdminSessionContext* session = static_cast<CServerAdminSessionContext*>(*slot);
    session->BeginRequest();
    CheckCookies(context, session);
    return session;
}

// The counterpart of the allocation in BeginRequest. The cast has to name the same type that was
// stored there, since the slot holds a plain void pointer.
void CServerAdminWebExtension::ReleasePrivateData(void* data)
{
    delete static_cast<CServerAdminSessionContext*>(data);
}

// Two results come back: the return value says whether the request may go on, and "answered" tells
// whether the 403 reply was written when it may not. Callers return "answered" as their own
// result. A request that changes nothing passes at once, even if needsToken is set.
bool CServerAdminWebExtension::PassesRequestChecks(IWebServerExtContext* context,
                                                   CServerAdminSessionContext* session, const std::string& path,
                                                   const CURLParamsMap& parameters, bool changesState,
                                                   bool needsToken, bool& answered)
{
    answered = false;
    if (!changesState)
        return true;
    // The origin is checked before the token, so a request from another site is refused and logged
    // as such whether or not it carries a token.
    if (!mu::IsSameOriginRequest(context))
    {
        LogPeerRequest(L"Administration request from another site refused", GetRemoteAddress(context), path);
        answered = WriteHTMLStatusError(context, 403, "Forbidden", "Request from another site refused");
        return false;
    }
    if (needsToken && !IsRequestTokenValid(session, parameters))
    {
        LogPeerRequest(L"Administration request without a valid token", GetRemoteAddress(context), path);
        answered = WriteHTMLStatusError(context, 403, "Forbidden", "Missing or invalid request token");
        return false;
    }
    return true;
}

bool CServerAdminWebExtension::Get(IWebServerExtContext* context, const char* url, bool withBody)
{
    CFunctionSwitch fs("SAWE::Get");
    std::string path;
    CURLParamsMap parameters;
    if (!context || !ParseRequestObject(url, path, parameters))
        return false;
    // No other site frames the pages of this one.
    context->DenyFraming();
    // Stored files have no entry in the route table, so they branch off before the lookup, which
    // would otherwise end the request with false. GetStoredFiles makes its own login and password
    // checks.
    if (IsStoredFilesPath(path))
        return GetStoredFiles(context, url, withBody);
    const SGetRequestHandlerEntry* entry = FindGetRequestHandler(path);
    if (!entry)
        return false;
    CServerAdminSessionContext* session = BeginRequest(context);
    if (!session)
        return false;
    // Every reply below goes through "writer", never straight to the context, so that a request
    // without a body is treated alike for pages, redirects and errors.
    CHeadRequestContext head(context);
    IWebServerExtContext* writer = withBody ? context : &head;
    // The wanted page travels along without its leading slash: "/main_menu" becomes
    // "login_page?redirect=main_menu". The coding keeps special characters of the path from being
    // read as further parameters.
    if (entry->m_bNeedsLogin && !session->IsLoggedIn())
        return WriteHTMLRedirectCode(writer, 0, "login_page?redirect=" + mu::URLComponent(path.substr(1)));
    // Asked only for a logged-in session, and the cheap path test comes before the password test,
    // which has to take the storage mutex.
    if (session->IsLoggedIn() && !IsAllowedWithDefaultPassword(path) && IsAdminPasswordDefault())
        return WriteHTMLRedirectCode(writer, 0, "change_password_page");
    // An action open to everyone (the logout) changes nothing without a session.
    bool needsToken = entry->m_bNeedsLogin || session->IsLoggedIn();
    bool answered;
    if (!PassesRequestChecks(writer, session, path, parameters, entry->m_bChangesState, needsToken, answered))
        return answered;
    // A route that is known but has no handler is answered with 404, whereas a path missing from
    // the table returned false above and got no reply from this method.
    if (!entry->m_pfnHandler)
        return WriteHTMLStatusError(writer, 404, "Not Found", "Page not found");
    return entry->m_pfnHandler(this, session, writer, path, parameters, withBody);
}

// Matches a root itself or anything below it, but not a longer name with the same beginning.
// "/Recordings" has 11 characters: "/Recordings/a" has a slash at index 11 and matches,
// "/RecordingsOld" has an "O" there and does not. A path shorter than the root already fails the
// comparison, so path[length] is read only when it exists.
bool CServerAdminWebExtension::IsStoredFilesPath(const std::string& path)
{
    for (const char* root : {"/Recordings", "/Downloads"})
    {
        size_t length = std::strlen(root);
        if (path.compare(0, length, root) == 0 && (path.size() == length || path[length] == '/'))
            return true;
    }
    return false;
}

// Repeats the login and default password checks of Get, because stored file requests leave Get
// before reaching them. The login redirect leads to the main menu, not back to the file.
bool CServerAdminWebExtension::GetStoredFiles(IWebServerExtContext* context, const char* url, bool withBody)
{
    CServerAdminSessionContext* session = BeginRequest(context);
    if (!session)
        return false;
    CHeadRequestContext head(context);
    IWebServerExtContext* writer = withBody ? context : &head;
    if (!session->IsLoggedIn())
        return WriteHTMLRedirectCode(writer, 0, "login_page?redirect=main_menu");
    if (IsAdminPasswordDefault())
        return WriteHTMLRedirectCode(writer, 0, "change_password_page");
    // The hub works on its own connection object, found by the context's ID. Without a hub or such
    // a connection the method returns false and writes nothing.
    CMessagingProtocolManagement* hub = Hub();
    CStickyScope scope;
    CMessagingConnnectionContext* connection = hub ? hub->GetContextByIndex(context->GetContextID(), scope) : nullptr;
    if (!connection)
        return false;
    // The hub's stored files with the administrator's rights, under the site's prefix (the
    // listings link relatively).
    std::string local = url + std::strlen(URL_PREFIX);
    // The hub gets the URL as it came, less the prefix, not the parsed path: "/admin/Recordings/a"
    // becomes "/Recordings/a", with any query still attached. The context and "writer" are not
    // passed, so withBody has to be handed over separately.
    if (hub->HandleAdministratorStoredFilesRoute(*connection, local.c_str(), withBody))
        return true;
    return WriteHTMLStatusError(writer, 404, "Not Found", "Page not found");
}

// Runs the same sequence as Get: route, session, login, default password, request checks, handler.
// The differences are the place where the token is looked for and the fixed redirect target after
// a missing login.
bool CServerAdminWebExtension::Post(IWebServerExtContext* context, const char* url, const void* body, int length)
{
    CFunctionSwitch fs("SAWE::Post");
    std::string path;
    CURLParamsMap parameters;
    if (!context || !ParseRequestObject(url, path, parameters))
        return false;
    // No other site frames the pages of this one.
    context->DenyFraming();
    const SPostRequestHandlerEntry* entry = FindPostRequestHandler(path);
    if (!entry)
        return false;
    CServerAdminSessionContext* session = BeginRequest(context);
    if (!session)
        return false;
    if (entry->m_bNeedsLogin && !session->IsLoggedIn())
        return WriteHTMLRedirectCode(context, 0, "login_page?redirect=main_menu");
    if (session->IsLoggedIn() && !IsAllowedWithDefaultPassword(path) && IsAdminPasswordDefault())
        return WriteHTMLRedirectCode(context, 0, "change_password_page");
    // The token of a form comes in its body, of a multipart upload in the URL's query; a login
    // has no session to bind one to.
    const char* boundary = context->GetContentBoundary();
    // Decides where the token is read. A multipart body is not parsed here, so its token has to be
    // in the URL; for any other body the form fields count and a token in the URL is ignored.
    bool multipart = boundary && *boundary;
    CURLParamsMap form;
    // An empty or null body leaves the form without fields, so a route that needs a token is then
    // refused with 403.
    if (!multipart && body && length > 0)
        form.FromBuffer(static_cast<const char*>(body), length);
    bool answered;
    bool needsToken = entry->m_bNeedsLogin;
    if (!PassesRequestChecks(context, session, path, multipart ? parameters : form, entry->m_bChangesState, needsToken,
                             answered))
        return answered;
    if (!entry->m_pfnHandler)
        return WriteHTMLStatusError(context, 404, "Not Found", "Page not found");
    // The handler receives the URL's parameters and the raw body. The form parsed above serves the
    // token check only.
    return entry->m_pfnHandler(this, session, context, path, parameters, body, length);
}

// Decides whether a large body is accepted at all. The route needs a handler, the length must fit
// the limit of its path, and the session must be logged in. False refuses the body without writing
// a reply.
bool CServerAdminWebExtension::AcceptLargePostContent(IWebServerExtContext* context, const char* url, int length)
{
    std::string path;
    CURLParamsMap parameters;
    if (!context || !ParseRequestObject(url, path, parameters))
        return false;
    const SPostRequestHandlerEntry* entry = FindPostRequestHandler(path);
    if (!entry || !entry->m_pfnHandler)
        return false;
    // Only two paths may send a large body. For the others the limit is 0, so that any length
    // above zero is refused.
    int limit = path == "/software_file_content" ? MAX_SOFTWARE_FILE_LENGTH
                : path == "/upload_settings_file" ? MAX_SETTINGS_FILE_LENGTH
                                                  : 0;
    if (length < 0 || length > limit)
        return false;
    CServerAdminSessionContext* session = BeginRequest(context);
    if (!session || !session->IsLoggedIn())
        return false;
    // A software file goes to disk as it arrives.
    if (path == "/software_file_content")
    {
        int descriptor = OpenSoftwareUploadFile(this);
        session->SetUploadFile(descriptor);
        if (descriptor >= 0 && !context->SetRequestBodyFile(descriptor))
            session->SetUploadFile(-1);
    }
    return true;
}

// Makes the token that IsRequestTokenValid later checks. It is bound to "admin:" plus the session
// cookie, and both methods must build that text identically or no token would match. Without a
// cookie there is nothing to bind to and the result is empty.
std::string CServerAdminWebExtension::GetRequestToken(const CServerAdminSessionContext* session)
{
    if (!session || session->GetCookie().empty())
        return std::string();
    return CRequestTokens::Make("admin:" + session->GetCookie());
}

bool CServerAdminWebExtension::IsRequestTokenValid(const CServerAdminSessionContext* session,
                                                   const CURLParamsMap& parameters)
{
    std::string token;
    if (!session || session->GetCookie().empty() || !parameters.GetParam(TOKEN_FIELD, token))
        return false;
    return CRequestTokens::Check(token, "admin:" + session->GetCookie());
}

// The lambda runs inside AccessSettings and writes to the local variable by reference, so the
// result is final once that call returns. The settings are read only while the storage mutex is
// held.
bool CServerAdminWebExtension::CheckAdminPassword(const std::string& password)
{
    bool right = false;
    m_spsStorage.AccessSettings([&](CServerAdminSettings& settings) { right = settings.CheckAdminPassword(password); });
    return right;
}

bool CServerAdminWebExtension::IsAdminPasswordDefault()
{
    bool isDefault = false;
    m_spsStorage.AccessSettings([&](CServerAdminSettings& settings) { isDefault = settings.IsAdminPasswordDefault(); });
    return isDefault;
}

// The hash is computed before AccessSettings, so the storage mutex is held only for the
// assignment. The new password is in force from then on; the returned value reports only whether
// SaveSettings succeeded.
bool CServerAdminWebExtension::SetAdminPassword(const std::string& password)
{
    std::wstring hash = CServerAdminSettings::HashAdminPassword(password);
    m_spsStorage.AccessSettings([&](CServerAdminSettings& settings) { settings.SetAdminPasswordHash(hash); });
    return SaveSettings();
}

// Gives an empty text when there is no hub, context or connection. LogRequest then leaves the
// address out of its record.
std::string CServerAdminWebExtension::GetRemoteAddress(IWebServerExtContext* context)
{
    std::string address;
    if (!Hub() || !context)
        return address;
    CStickyScope scope;
    if (CMessagingConnnectionContext* connection = Hub()->GetContextByIndex(context->GetContextID(), scope))
        connection->GetAnyRemoteAddress(address);
    return address;
}

// Without a hub or its limiter no login counts as blocked.
bool CServerAdminWebExtension::IsLoginBlocked(const std::string& address)
{
    CLoginFailureLimiter* limiter = Hub() ? Hub()->GetLoginFailureLimiter() : nullptr;
    return limiter && limiter->IsBlocked(address, LOGIN_NAME, limiter->Now());
}

// The text is cleared first, so a caller reusing its string does not keep an old message when
// there is no limiter and the pause is 0.
int CServerAdminWebExtension::GetLoginPause(const std::string& address, std::string& text)
{
    CLoginFailureLimiter* limiter = Hub() ? Hub()->GetLoginFailureLimiter() : nullptr;
    text.clear();
    return limiter ? limiter->GetPause(address, LOGIN_NAME, limiter->Now(), text) : 0;
}

void CServerAdminWebExtension::LogLoginPause(const std::string& address, const std::string& text)
{
    std::wstring wide;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), wide);
    LogPeerRequest(wide.c_str(), address, std::string());
}

// The failure is logged before the limiter is looked up, so it is recorded even where nothing
// counts failures.
void CServerAdminWebExtension::RecordLoginFailure(const std::string& address)
{
    LogPeerRequest(L"Administrator login failed", address, std::string());
    CLoginFailureLimiter* limiter = Hub() ? Hub()->GetLoginFailureLimiter() : nullptr;
    if (!limiter)
        return;
    // The two block results are logged through LogRequest directly, past the per-address bound of
    // LogPeerRequest, so the notice of a block is not suppressed along with the ordinary failure
    // records.
    switch (limiter->RecordFailure(address, LOGIN_NAME, limiter->Now()))
    {
    case CLoginFailureLimiter::LB_USER:
        LogRequest(IBaseLogger::SEV_WARNING, L"Too many failed logins", address, std::string());
        break;
    case CLoginFailureLimiter::LB_ADDRESS:
        LogRequest(IBaseLogger::SEV_WARNING, L"Too many failed logins from the address", address, std::string());
        break;
    default:
        break;
    }
}

// Reports the success under the same address and name as the failures, so that the limiter can
// match them.
void CServerAdminWebExtension::RecordLoginSuccess(const std::string& address)
{
    if (CLoginFailureLimiter* limiter = Hub() ? Hub()->GetLoginFailureLimiter() : nullptr)
        limiter->RecordSuccess(address, LOGIN_NAME);
    LogRequest(IBaseLogger::SEV_STATUS, L"Administrator logged in", address, std::string());
}

// Null without a hub, so callers must be ready for that.
IScheduler* CServerAdminWebExtension::GetLoginScheduler()
{
    return Hub() ? Hub()->GetSendingScheduler() : nullptr;
}

// The severity is tested before the record is built, which saves the text conversion for records
// the logger does not take. Empty addresses and paths are left out instead of being written as
// empty parameters.
void CServerAdminWebExtension::LogRequest(IBaseLogger::Severity severity, const wchar_t* text,
                                          const std::string& address, const std::string& path)
{
    if (!LoggerTakes(severity))
        return;
    CXMLLogMessage record(text);
    record.AddParameter(L"User", LOGIN_NAME);
    if (!address.empty())
        record.AddParameter(L"Address", address.c_str());
    if (!path.empty())
    {
        std::wstring wide;
        mu::ConvertString(path.data(), static_cast<int>(path.size()), wide);
        record.AddParameter(L"Path", wide);
    }
    record.Send(m_pxlLogger, severity);
}

// Without a hub there is nothing to do the bounding and the record is written each time.
void CServerAdminWebExtension::LogPeerRequest(const wchar_t* text, const std::string& address, const std::string& path)
{
    // Records a peer can cause at its own pace are bounded per address.
    unsigned int suppressed = 0;
    if (!Hub() || Hub()->TakesPeerRecord(IBaseLogger::SEV_WARNING, address, suppressed))
        LogRequest(IBaseLogger::SEV_WARNING, text, address, path);
}
