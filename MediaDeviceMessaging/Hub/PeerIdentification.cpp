// Identification of monitors and users.

#include "Hub/PeerIdentification.h"

#include "Connections/ConnectionLifetimeHub.h"
#include "Hub/IProtocolLog.h"
#include "Hub/IUserRegistries.h"
#include "Hub/MessagingProtocolManagement.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Connections/HttpAuthorization.h"
#include "Connections/MessageCarrying.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Connections/URLParamsMap.h"
#include "Connections/WebServerExtContext.h"
#include "Connections/UserSessionCookiesMap.h"
#include "Data/XMLLogMessage.h"
#include "Recording/IHubSchedulers.h"
#include "Registry/AccessPermissionTables.h"
#include "Hub/LoginFailureLimiter.h"
#include "Network/ConnectionsSet.h"
#include "Registry/MonitorChannel.h"
#include "Registry/MonitorChannelsMap.h"
#include "Runtime/BasicStringsMap.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/LoggerSeverity.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"
#include "Runtime/SecretText.h"
#include "Runtime/Sticky.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/MonitorMessage.h"

namespace
{

// Decides who a connection or request speaks for: by user name and password, HTTP Basic or Digest,
// query parameters, the login form or a session cookie. Password checks go through the login
// failure limiter before the access tables, and an accepted user ends up in
// AddMonitoringUserFromConnection, which gives the connection a monitor channel; the login form
// instead hands out a cookie that later requests bring back. Challenges and form answers are sent
// by delayed tasks that delete themselves. Passwords are wiped from the strings used here once
// they have served.
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const wchar_t LOGOUT_USER_NAME[] = L"logout";
const unsigned SET_MONITOR_ID_SEND_FLAGS = 4;
// Scheduler delays are in microseconds: a second before a challenge and half a second before the
// answer to a login form.
const long long AUTHENTICATION_REQUEST_DELAY = 1000000;
const long long USER_LOGIN_DELAY = 500000;

// A printf format whose one argument is the target. It stands inside a single-quoted attribute, so
// it has to come through EscapeForAttribute, and a literal percent sign added to the page would
// have to be doubled.
const char LOGIN_SUCCESS_PAGE[] =
    "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>User Login "
    "Successful</title><style>h1 { text-align: center; }</style><meta http-equiv='REFRESH' "
    "content='1;url=%s'/></head><body><h1>User Login Successful</h1><br/></body></html>";
const char LOGIN_FAILURE_PAGE[] =
    "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>User Login "
    "Failure</title><style>h1 { text-align: center; }</style><meta http-equiv='REFRESH' "
    "content='1;url=%s'/></head><body><h1>User Login Failure!</h1><br/></body></html>";
// The arguments are the body length, the framing lines, the cookie and the TLS suffix, in that
// order. The framing lines come directly before Set-Cookie, so they must bring their own line end.
const char LOGIN_SUCCESS_HEADER[] = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
                                    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
                                    "Pragma: no-cache\r\n%sSet-Cookie: usid=%s; Path=/; HttpOnly; SameSite=Lax%s\r\n\r\n";
const char LOGIN_PAGE_HEADER[] = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
                                 "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
                                 "Pragma: no-cache\r\n%s\r\n";

// The answer to a login that a pause refused or that started one: the heading, the pause under
// it when it is not the heading, and the way back to the target once the pause is over.
std::string PausePage(const char* title, const std::string& heading, const std::string& pause, int seconds,
                      const std::string& target)
{
    // The refresh uses the same number of seconds as the pause, so with 30 the browser returns
    // after 30 seconds. The target is inserted as it is and must already be escaped.
    return std::string("<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>") +
           title + "</title><style>h1, p { text-align: center; }</style><meta http-equiv='REFRESH' content='" +
           std::to_string(seconds) + ";url=" + target + "'/></head><body><h1>" + heading + "</h1>" +
           (heading == pause ? std::string() : "<p>" + pause + "</p>") + "<br/></body></html>";
}

// Channel creation on a connection happens once even when two threads identify on it.
CMutualExclusion& ChannelCreationLock()
{
    // One lock for all connections. A function-local static is constructed on first use, and the
    // language makes that safe between threads.
    static CMutualExclusion s_meLock;
    return s_meLock;
}

std::wstring FromUTF8(const std::string& text)
{
    std::wstring wide;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), wide);
    return wide;
}

// The page text with a posted value inside a quoted attribute.
std::string EscapeForAttribute(const std::string& text)
{
    // Built in one pass over the input, so the ampersand of an inserted entity is not escaped
    // again: a'b&c becomes a&#39;b&amp;c.
    std::string escaped;
    for (char c : text)
    {
        switch (c)
        {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '\'': escaped += "&#39;"; break;
        case '"': escaped += "&quot;"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

// A path on this server: one "/" first, never "//" or "/\\" (which browsers read as another
// host), no control characters.
bool IsLocalPath(const std::string& target)
{
    // "/user_menu" and a lone "/" pass; "//host", "user_menu" and the empty text do not.
    if (target.empty() || target[0] != '/' || (target.size() > 1 && (target[1] == '/' || target[1] == '\\')))
        return false;
    for (char c : target)
    {
        // The cast matters where char is signed: without it the bytes of UTF-8 text from 0x80 up
        // would be negative and count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

std::string FormatPage(const char* format, const std::string& text)
{
    // The first call only measures. The second needs room for the terminating null, which the
    // resize then cuts off again.
    int length = std::snprintf(nullptr, 0, format, text.c_str());
    if (length <= 0)
        return std::string();
    std::string page(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(&page[0], page.size(), format, text.c_str());
    page.resize(static_cast<size_t>(length));
    return page;
}

void TrimSpaces(std::string& text)
{
    const char* spaces = " \t\r\n";
    size_t first = text.find_first_not_of(spaces);
    // A text of blanks alone becomes empty; past this test find_last_not_of is sure to find a
    // character.
    if (first == std::string::npos)
    {
        text.clear();
        return;
    }
    size_t last = text.find_last_not_of(spaces);
    text = text.substr(first, last - first + 1);
}

// "user", and "@" with the request's host name without its port when it has a usable one. A
// host with characters outside a host name is left out of the challenge.
std::string MakeRealm(CMessagingConnnectionContext& context)
{
    return mu::MakeAuthenticationRealm(context.GetHTTPQueryHost());
}

CMessagingConnnectionContext* FindContextByIndex(IConnectionLifetimeHub& connections, int index, CStickyScope& scope)
{
    CConnectionsSet* set = connections.GetConnectionsSet();
    if (!set)
        return nullptr;
    // Null when the index is no longer in the set or belongs to another kind of context. The scope
    // keeps a found context alive for the caller.
    return dynamic_cast<CMessagingConnnectionContext*>(set->FindContextByIndex(index, scope));
}

// Failed logins come at the peer's pace: bounded per address, the name cut to a short text.
// limited: the record is one a peer can repeat at will; the lock records come once a block.
void LogUserRecord(IProtocolLog& log, CMessagingConnnectionContext& context, const wchar_t* text,
                   const std::wstring& user, bool limited = true)
{
    std::string address;
    context.GetAnyRemoteAddress(address);
    unsigned int suppressed = 0;
    // The limiter is asked only for limited records; for the others suppressed stays 0.
    if (limited && !log.TakesPeerRecord(IBaseLogger::SEV_WARNING, address, suppressed))
        return;
    CXMLLogMessage record(text);
    // PeerText works on narrow text, so the name goes to UTF-8 for the cut and back to wide text
    // for the record.
    std::string name;
    mu::ConvertString(user.data(), static_cast<int>(user.size()), name);
    record.AddParameter(L"User Name", FromUTF8(CLogRateLimiter::PeerText(name)).c_str());
    context.AppendMinimalConnectionParameters(record);
    CMessagingProtocolManagement::AddSuppressedParameter(record, suppressed);
    record.Send(log.GetLogger(), IBaseLogger::SEV_WARNING);
}

// A failed login of the pair; the block it may start, of the pair or of the whole address, is
// logged once.
void CountLoginFailure(IUserRegistries& registries, IProtocolLog& log, CMessagingConnnectionContext& context,
                       const std::string& address, const std::wstring& user, unsigned long long now)
{
    // The result names the block that this failure started, if it started one; other failures add
    // to the count without a record here.
    switch (registries.GetLoginFailureLimiter()->RecordFailure(address, user, now))
    {
    case CLoginFailureLimiter::LB_USER: LogUserRecord(log, context, L"Too many failed logins", user, false); break;
    case CLoginFailureLimiter::LB_ADDRESS:
        LogUserRecord(log, context, L"Too many failed logins from the address", user, false);
        break;
    default: break;
    }
}

// The password check of the access tables behind the failure limiter.
bool CheckUserCredentials(IUserRegistries& registries, IProtocolLog& log, CMessagingConnnectionContext& context,
                          const std::wstring& user, const std::wstring& password)
{
    CLoginFailureLimiter* limiter = registries.GetLoginFailureLimiter();
    std::string address;
    context.GetAnyRemoteAddress(address);
    // One reading serves both the block test and the failure count, so the two agree on the time
    // of the attempt.
    unsigned long long now = limiter->Now();
    // While blocked even the right password is refused. The attempt is neither checked nor counted
    // as a further failure.
    if (limiter->IsBlocked(address, user, now))
        return false;
    CAccessPermissionTables* tables = registries.GetAccessPermissionTables();
    // Without access tables nobody is accepted, and the attempt counts as a failure like a wrong
    // password.
    if (tables && tables->AcceptUser(user, password))
    {
        limiter->RecordSuccess(address, user);
        return true;
    }
    LogUserRecord(log, context, L"User Rejection (internal permissions)", user);
    CountLoginFailure(registries, log, context, address, user, now);
    return false;
}

} // namespace

// The delayed challenge to an HTTP or RTSP client that must log in.
struct SDelayedAuthenticationTask final : public IScheduledTask
{
    // The realm is taken from the request that needs the login, while it is the current one.
    // withBody: false for the answer to a HEAD request, which has its head alone.
    SDelayedAuthenticationTask(IConnectionLifetimeHub& connections, IUserRegistries& registries, int index,
                               const std::string& realm, bool withBody)
        : m_connections(connections), m_registries(registries), m_iIndex(index), m_sRealm(realm),
          m_bWithBody(withBody)
    {
    }

    // The task owns itself: it is deleted either here or in Abort, so nothing may touch it after
    // either call.
    void TimeArrived(IScheduler*, void*, int, bool& reschedule) override
    {
        reschedule = false;
        Challenge();
        delete this;
    }
    void Abort(IScheduler*, void*, int) override { delete this; }

    void Challenge()
    {
        CStickyScope scope;
        // The task keeps the index instead of a reference, so the connection may have ended during
        // the delay; then there is nobody left to challenge.
        CMessagingConnnectionContext* context = FindContextByIndex(m_connections, m_iIndex, scope);
        if (!context)
            return;
        const std::string& realm = m_sRealm;
        CAccessPermissionTables* tables = m_registries.GetAccessPermissionTables();
        // Checking a digest answer needs the password in clear. Where the tables hold hashed
        // passwords, the client is asked for Basic instead.
        EHttpAuthType scheme = tables && tables->HasHashedUserPasswords() ? EHAT_BASIC : EHAT_DIGEST;
        std::string reply;
        bool made;
        // Only HTTP and RTSP have such a challenge. For any other connection made is false and
        // nothing is sent.
        switch (context->GetConnectionFormatValue())
        {
        case ECF_HTTP: made = mu::RequestHttpAuthentication(realm, scheme, reply); break;
        case ECF_RTSP:
            made = mu::RequestRTSPAuthentication(context->GetRTSPSequenceNumber(), realm, scheme, reply);
            break;
        default: made = false; break;
        }
        // The answer to a HEAD request ends after the blank line: the four characters are the two
        // line ends that close the head.
        size_t head = reply.find("\r\n\r\n");
        if (made && !m_bWithBody && head != std::string::npos)
            reply.resize(head + 4);
        if (made && !reply.empty())
            context->SendMessage(reply.data(), static_cast<int>(reply.size()), nullptr);
    }

private:
    // Private, so that the task can only live on the heap and be deleted by its own methods.
    ~SDelayedAuthenticationTask() = default;

    IConnectionLifetimeHub& m_connections;
    IUserRegistries& m_registries;
    int m_iIndex;
    std::string m_sRealm;
    bool m_bWithBody;
};

// The answer to the user-area login form, given a moment after the form arrived.
struct SUserLoginDelayTask final : public IScheduledTask
{
    SUserLoginDelayTask(CPeerIdentification& identification, IUserRegistries& registries,
                        CMessagingConnnectionContext* context, const std::string& user, const std::string& password,
                        const std::string& redirect)
        : m_identification(identification), m_registries(registries), m_pContext(context), m_sUserName(user), m_sPassword(password), m_sRedirect(redirect)
    {
        // Counted, so that the connection's object is still there when the delay ends; Abort gives
        // the reference back.
        m_pContext->AddRef();
    }

    void TimeArrived(IScheduler* scheduler, void* context, int id, bool& reschedule) override
    {
        reschedule = false;
        Answer();
        // Abort is also the normal ending: it releases the context and deletes the task, so
        // nothing may follow it.
        Abort(scheduler, context, id);
    }
    void Abort(IScheduler*, void*, int) override
    {
        m_pContext->Release();
        delete this;
    }

    // Sends one of four pages: success, failure, failure that started a pause, or refusal during a
    // pause. The password is compared only when no pause was running.
    void Answer()
    {
        CMonitorIdentification identification;
        identification.m_wsUserName = FromUTF8(m_sUserName);
        identification.m_wsPassword = FromUTF8(m_sPassword);
        // The member is wiped as soon as its wide copy exists; the copy is wiped after the check.
        mu::WipeText(m_sPassword);
        CLoginFailureLimiter* limiter = m_registries.GetLoginFailureLimiter();
        std::string address;
        m_pContext->GetAnyRemoteAddress(address);
        // While the address is paused the password is not checked, and the page says so.
        std::string text;
        int paused = limiter->GetPause(address, identification.m_wsUserName, limiter->Now(), text);
        bool accepted = false;
        // paused is the pause found before the check, while pause also takes in one that this
        // attempt starts. With paused 0 and pause 60 the login has just failed and begun a pause
        // of 60 seconds; with both at 60 it was never checked.
        int pause = paused;
        if (paused == 0)
        {
            // The form's user goes with the session cookie, not with the connection, which may
            // carry other people's requests next (a proxy's kept connection).
            accepted = !m_identification.IsLogoutIdentity(identification) &&
                       CheckUserCredentials(m_registries, m_identification.Log(), *m_pContext,
                                            identification.m_wsUserName, identification.m_wsPassword);
            if (!accepted)
                pause = limiter->GetPause(address, identification.m_wsUserName, limiter->Now(), text);
        }
        mu::WipeText(identification.m_wsPassword);
        // The posted target is followed only within this server.
        if (!IsLocalPath(m_sRedirect))
            m_sRedirect.clear();
        if (accepted)
        {
            std::string cookie;
            if (CUserSessionCookiesMap* cookies = m_registries.GetUserSessionCookies())
                cookies->CreateCookie(cookie, identification.m_wsUserName);
            std::string target = m_sRedirect.empty() ? std::string("/user_menu") : m_sRedirect;
            // The target passed IsLocalPath or is the default, and it is still escaped because a
            // local path can contain quotes.
            std::string body = FormatPage(LOGIN_SUCCESS_PAGE, EscapeForAttribute(target));
            char header[512];
            // Scripts of the page never read the session; over TLS it is never sent in the clear.
            const char* secure = m_pContext->HasStdSecureConnection() ? "; Secure" : "";
            int length = std::snprintf(header, sizeof(header), LOGIN_SUCCESS_HEADER, static_cast<int>(body.size()),
                                       IWebServerExtContext::NO_FRAMING_LINES, cookie.c_str(), secure);
            // snprintf returns the length it needed, so a value of the buffer's size or more means
            // a cut header; then nothing is sent.
            if (length <= 0 || length >= static_cast<int>(sizeof(header)))
                return;
            // The body follows only if the header was taken, since a body alone would be read as a
            // broken reply.
            if (m_pContext->SendMessage(header, length, nullptr))
                m_pContext->SendMessage(body.data(), static_cast<int>(body.size()), nullptr);
            return;
        }
        std::string body;
        std::string target = EscapeForAttribute(m_sRedirect);
        if (pause > 0)
        {
            // Only an attempt during a running pause is logged here; a pause that this attempt
            // started was already logged by CountLoginFailure.
            if (paused > 0)
                LogUserRecord(m_identification.Log(), *m_pContext, FromUTF8(text).c_str(),
                              identification.m_wsUserName);
            // In the first case heading and pause text are the same, which makes PausePage leave
            // out the paragraph below the heading.
            body = paused > 0 ? PausePage("User Login Paused", text, text, pause, target)
                              : PausePage("User Login Failure", "User Login Failure!", text, pause, target);
        }
        else
            body = FormatPage(LOGIN_FAILURE_PAGE, target);
        char header[512];
        int length = std::snprintf(header, sizeof(header), LOGIN_PAGE_HEADER, static_cast<int>(body.size()),
                                   IWebServerExtContext::NO_FRAMING_LINES);
        if (length > 0 && length < static_cast<int>(sizeof(header)))
            m_pContext->SendHTTPReply(header, length, body.data(), static_cast<int>(body.size()));
    }

private:
    // Covers a task aborted before Answer ran, when the password is still in the member.
    ~SUserLoginDelayTask() { mu::WipeText(m_sPassword); }

    CPeerIdentification& m_identification;
    IUserRegistries& m_registries;
    CMessagingConnnectionContext* m_pContext; // counted
    std::string m_sUserName;
    std::string m_sPassword;
    std::string m_sRedirect;
};

bool CPeerIdentification::LoggerTakes(IBaseLogger::Severity severity) const
{
    return LoggerWants(m_log.GetLogger(), severity);
}

bool CPeerIdentification::IsLogoutIdentity(const CMonitorIdentification& identification)
{
    // Both the reserved name and the logout password must match, so a user name alone does not
    // make a logout.
    return identification.m_wsUserName == LOGOUT_USER_NAME &&
           identification.m_wsPassword == m_registries.GetLogoutPassword();
}

// Links that the server opened itself skip the password, push token and logout checks and go
// straight to the channel.
bool CPeerIdentification::HandleMonitorIdentification(CMessagingConnnectionContext& context,
                                                      CMonitorIdentification& identification, bool fromMessage)
{
    // A page is the answer only to a message on a connection that does not use the VUZ messaging
    // format. In that case the result says whether the page was sent, not whether the user was
    // accepted.
    bool answerPage = fromMessage && !context.IsVUZMessagingFormat();
    if (!context.IsServerOpenedLink())
    {
        if (identification.m_wsUserName == LOGOUT_USER_NAME && identification.m_wsPassword == m_registries.GetLogoutPassword())
        {
            CStickyScope scope;
            CMonitorChannel* channel = context.GetMonitorChannel(scope);
            // An earlier request's channel is not this request's: it goes once the request's
            // credentials are read.
            if (!channel || channel->IsFromEarlierRequest())
                return false;
            // Logging out takes two steps. The first request marks the channel and returns true;
            // the next one with the same identity clears the mark and returns false, so that its
            // caller can ask for new credentials.
            if (channel->IsLoggedOut())
            {
                channel->ClearLoggedOut();
                return false;
            }
            channel->Logout();
            return true;
        }
        // A push token speaks only for the user whose monitor registered it.
        std::wstring pushUser = context.GetFCMUser();
        // An empty push user sets no limit. Otherwise the names must agree before the password is
        // looked at, and a mismatch is not counted as a failed login.
        if (!pushUser.empty() && identification.m_wsUserName != pushUser)
        {
            LogUserRecord(m_log, context, L"User Rejection (push token of another user)", identification.m_wsUserName);
            return false;
        }
        if (!CheckUserCredentials(m_registries, m_log, context, identification.m_wsUserName, identification.m_wsPassword))
        {
            if (answerPage)
                return context.SendHTMLTextError("Invalid user name or password", context.IsHTTPDataRequest());
            return false;
        }
    }
    AddMonitoringUserFromConnection(context, identification);
    if (answerPage)
        return context.WriteHTMLRedirectCode(0, "user_menu", context.IsHTTPDataRequest());
    return true;
}

// Callers must have proved the identity already, as nothing is checked here. It ends in one of
// three ways: the channel is kept, it gains an identification, or a new one is made and
// registered.
void CPeerIdentification::AddMonitoringUserFromConnection(CMessagingConnnectionContext& context,
                                                          const CMonitorIdentification& identification)
{
    context.SetTitle(identification.m_wsUserName);
    {
        // A web request of the user of the connection's channel keeps it (no new identifier, no
        // record); any other user's request has a channel of its own.
        CStickyScope scope;
        CMonitorChannel* channel = context.GetMonitorChannel(scope);
        if (channel && channel->IsFromEarlierRequest())
        {
            // True when the channel already belongs to this same user; it is then taken over by
            // clearing the mark of an earlier request.
            if (channel->ReplaceSameUser(identification))
            {
                channel->SetFromEarlierRequest(false);
                return;
            }
            // Another user's request: the old users go first, so that this request does not act
            // with their rights.
            m_registries.ForgetConnectionUsers(context);
        }
    }
    // The channel is looked up again under the lock, because another thread may have bound one in
    // the meantime.
    CMutexProtection lock(ChannelCreationLock(), WAIT_FOREVER);
    CStickyScope scope;
    if (CMonitorChannel* channel = context.GetMonitorChannel(scope))
    {
        // False means that the channel has ended and cannot take users any more, so it is unbound
        // and replaced below.
        if (channel->AddIdentification(identification))
            return;
        // Its users ended and the hub drops it: this identification starts a channel anew.
        context.UnbindMonitorChannel(channel);
    }
    // A connection that has ended would never lose a new channel again.
    if (!m_registries.GetMonitorChannelsMap() || !context.IsAlive())
        return;
    CMonitorChannel* channel = new AutoDeleteThreadObjectImpl<CMonitorChannel>();
    // This method's own reference, held while the channel is passed to the map and the connection,
    // and released once both have it.
    channel->AddRef();
    channel->SetConnectionContext(&context);
    // The user is added before the map gets the channel, so that nobody finds a channel without
    // one.
    channel->AddIdentification(identification);
    unsigned int id = m_registries.GetMonitorChannelsMap()->AcceptNewMonitorChannel(channel);
    // A web request's connection takes no messages: its user is known, there is nothing to tell.
    if (CarriesMessages(context.GetConnectionFormatValue()))
    {
        SMonitorMessage message;
        message.m_emtType = SMonitorMessage::MT_SET_MONITOR_ID;
        message.m_iMonitorID = static_cast<int>(id);
        context.SendMessage(message, SET_MONITOR_ID_SEND_FLAGS);
    }
    context.SetMonitorChannel(channel);
    channel->Release();
    // Released early: the log record needs no protection, and other connections may be waiting for
    // this shared lock.
    lock.Unlock();
    if (LoggerTakes(IBaseLogger::SEV_STATUS))
    {
        CXMLLogMessage record(L"Remote monitor accepted locally");
        record.AddParameter(L"Remote ID", static_cast<int>(id));
        context.AppendMinimalConnectionParameters(record);
        record.Send(m_log.GetLogger(), IBaseLogger::SEV_STATUS);
    }
}

// The logout test wins over acceptance, because a successful logout also returns true and would
// otherwise make "logout" the request's user.
void CPeerIdentification::NoteRequestUser(CMessagingConnnectionContext& context,
                                          const CMonitorIdentification& identification, bool accepted, bool logout)
{
    // The logout pseudo-identity logs out the request that carries it.
    if (logout)
        context.SetHTTPLogoutRequest();
    else if (accepted)
        context.SetHTTPRequestUser(identification.m_wsUserName);
}

// Returns true only if the header identified a user or carried out a logout. A missing header,
// another scheme or a blocked user gives false without a reply from here.
bool CPeerIdentification::CheckForUserAuthenticationHeader(CMessagingConnnectionContext& context, const char* method)
{
    const char* header = context.GetHTTPAuthorization();
    if (!header || !*header)
        return false;
    SHttpAuthorization authorization;
    authorization.Parse(header);
    // Basic carries the password itself, here in m_sResponse, so it takes the same path as the
    // other password logins.
    if (authorization.m_ehatType == EHAT_BASIC)
    {
        CMonitorIdentification identification;
        identification.m_wsUserName = FromUTF8(authorization.m_sUserName);
        identification.m_wsPassword = FromUTF8(authorization.m_sResponse);
        mu::WipeText(authorization.m_sResponse);
        // Worked out while the password is still there, since the comparison needs it and it is
        // wiped after the identification.
        bool logout = IsLogoutIdentity(identification);
        bool accepted = HandleMonitorIdentification(context, identification, false);
        mu::WipeText(identification.m_wsPassword);
        NoteRequestUser(context, identification, accepted, logout);
        return accepted;
    }
    if (authorization.m_ehatType != EHAT_DIGEST)
        return false;
    CMonitorIdentification identification;
    identification.m_wsUserName = FromUTF8(authorization.m_sUserName);
    CLoginFailureLimiter* limiter = m_registries.GetLoginFailureLimiter();
    std::string address;
    context.GetAnyRemoteAddress(address);
    unsigned long long now = limiter->Now();
    // Digest does not pass through CheckUserCredentials, so the block test, the success and the
    // failure are handled in this method.
    if (limiter->IsBlocked(address, identification.m_wsUserName, now))
        return false;
    bool accepted = false;
    // Kept apart from accepted: a right answer that is replayed leaves right true and accepted
    // false, and so is not counted as a failure.
    bool right = false;
    CAccessPermissionTables* tables = m_registries.GetAccessPermissionTables();
    // Digest can be checked only if the tables give out the password. If they do not, right stays
    // false, and with a fresh nonce the attempt counts as failed.
    if (tables && tables->GetUserPassword(identification.m_wsUserName, identification.m_wsPassword))
    {
        std::string password = mu::WideStringToNarrow(identification.m_wsPassword);
        // The answer counts only for the challenge of this host and the request it comes with.
        right = authorization.MatchesRequest(MakeRealm(context), context.GetHTTPRequestURL()) &&
                authorization.CheckPasswordDigest(method ? method : "", password);
        mu::WipeText(password);
        // Taken only after the digest proved right, so that a wrong answer cannot use up a nonce
        // count of the real user.
        accepted = right && TakeDigestAnswer(context, authorization, identification.m_wsUserName);
    }
    if (accepted)
    {
        limiter->RecordSuccess(address, identification.m_wsUserName);
        // The digest has already proved the user, so the password path of
        // HandleMonitorIdentification is skipped.
        AddMonitoringUserFromConnection(context, identification);
        context.SetHTTPRequestUser(identification.m_wsUserName);
    }
    else if (authorization.m_bNonceFresh && !right)
    {
        // A stale nonce only asks for a new challenge, and a replayed right answer is no
        // guess: neither says anything about the password.
        CountLoginFailure(m_registries, m_log, context, address, identification.m_wsUserName, now);
    }
    mu::WipeText(identification.m_wsPassword);
    return accepted;
}

bool CPeerIdentification::TakeDigestAnswer(CMessagingConnnectionContext& context,
                                           const SHttpAuthorization& authorization, const std::wstring& user)
{
    // qop "auth" leaves the body unsigned and a captured header could carry another request:
    // each answer is taken once, its nonce count rising; the short form takes its nonce once.
    unsigned long long count =
        authorization.m_sQop.empty() ? 0 : std::strtoull(authorization.m_sNc.c_str(), nullptr, 16);
    unsigned long long now = mu::GetTimestamp();
    // The count is hexadecimal: an nc of "0000000a" is taken as 10, while an answer without qop is
    // taken with 0. The entry is given an expiry one nonce lifetime from now.
    switch (m_dncDigestAnswers.Take(user, authorization.m_sNonce, count, now + SHttpAuthorization::NONCE_LIFETIME, now))
    {
    case CDigestNonceCounts::DN_TAKEN: return true;
    case CDigestNonceCounts::DN_REPLAYED:
        LogUserRecord(m_log, context, L"User rejected with a replayed HTTP digest", user);
        return false;
    case CDigestNonceCounts::DN_FULL:
        LogUserRecord(m_log, context, L"User rejected with too many recent credentials", user);
        return false;
    }
    // Any other result is refused.
    return false;
}

// Both parameters must be present, even if empty; otherwise the request counts as having no
// credentials, and no failure is recorded.
bool CPeerIdentification::CheckForUserIdentificationQueryParameters(CMessagingConnnectionContext& context,
                                                                    const CURLParamsMap& parameters)
{
    std::string user;
    std::string password;
    if (!parameters.GetParam("username", user) || !parameters.GetParam("password", password))
        return false;
    CMonitorIdentification identification;
    identification.m_wsUserName = FromUTF8(user);
    identification.m_wsPassword = FromUTF8(password);
    mu::WipeText(password);
    // As with the Basic header, decided before the password is wiped.
    bool logout = IsLogoutIdentity(identification);
    bool accepted = HandleMonitorIdentification(context, identification, false);
    mu::WipeText(identification.m_wsPassword);
    NoteRequestUser(context, identification, accepted, logout);
    return accepted;
}

// Has no result: a missing, empty or expired cookie leaves the request without a user, and other
// ways of identification can still follow.
void CPeerIdentification::CheckUserSessionCookie(CMessagingConnnectionContext& context)
{
    const char* header = context.GetCookies();
    if (!header || !*header)
        return;
    CBasicStringsMap cookies;
    cookies.FromCookieHeader(header, static_cast<int>(std::strlen(header)));
    std::string value;
    CUserSessionCookiesMap* sessions = m_registries.GetUserSessionCookies();
    CMonitorIdentification identification;
    // The tests run from left to right, so the channel is touched only with a session map and a
    // non-empty usid value at hand.
    if (sessions && cookies.GetParam("usid", value) && !value.empty() &&
        IdentifyBySessionCookie(context, *sessions, value, identification))
        context.SetHTTPRequestUser(identification.m_wsUserName);
}

bool CPeerIdentification::IdentifyBySessionCookie(CMessagingConnnectionContext& context,
                                                  CUserSessionCookiesMap& sessions, const std::string& cookie,
                                                  CMonitorIdentification& identification)
{
    // The map supplies the user name for a valid cookie; the password stays empty, as the login
    // form checked it when the cookie was made.
    if (!sessions.RevalidateCookie(cookie, identification.m_wsUserName))
        return false;
    AddMonitoringUserFromConnection(context, identification);
    // The cookie's end takes its user from the connection again.
    CStickyScope scope;
    // Looked up afterwards because the call above may have made or replaced the channel. It is
    // null if the connection ended, and the cookie is then not noted.
    if (CMonitorChannel* channel = context.GetMonitorChannel(scope))
        channel->AddSessionCookie(cookie, identification.m_wsUserName);
    return true;
}

// For a cookie handed over directly instead of in a header. Unlike CheckUserSessionCookie it does
// not set the HTTP request's user.
bool CPeerIdentification::HandleCookieMonitorIdentification(CMessagingConnnectionContext& context,
                                                            const std::string& cookie)
{
    CUserSessionCookiesMap* cookies = m_registries.GetUserSessionCookies();
    if (!cookies || cookie.empty())
        return false;
    CMonitorIdentification identification;
    return IdentifyBySessionCookie(context, *cookies, cookie, identification);
}

// True means that the challenge is queued, not sent: the client may be gone by the time the task
// looks up the index.
bool CPeerIdentification::ScheduleRequestUserAuthenticationFromHttpClient(int contextIndex)
{
    IScheduler* scheduler = m_schedulers.GetSendingScheduler();
    if (!scheduler)
        return false;
    std::string realm;
    bool withBody = true;
    {
        CStickyScope scope;
        CMessagingConnnectionContext* context = FindContextByIndex(m_connections, contextIndex, scope);
        // If the context is already gone the values do not matter, because the task will not find
        // it either.
        realm = context ? MakeRealm(*context) : std::string("user");
        withBody = !context || context->IsHTTPDataRequest();
    }
    SDelayedAuthenticationTask* task =
        new SDelayedAuthenticationTask(m_connections, m_registries, contextIndex, realm, withBody);
    if (!scheduler->Schedule(AUTHENTICATION_REQUEST_DELAY, "request authentication", task, nullptr, nullptr, this,
                             contextIndex))
    {
        // The scheduler did not take the task, so it has to be ended here; Abort deletes it and
        // the pointer is dead afterwards.
        task->Abort(scheduler, this, contextIndex);
        return false;
    }
    return true;
}

// Queues the check of a login form instead of doing it here, so the result says only whether an
// answer will be given, not whether the user is accepted.
bool CPeerIdentification::ScheduleUserLogin(CMessagingConnnectionContext& context, const std::string& user,
                                            const std::string& password, const std::string& redirect)
{
    IScheduler* scheduler = m_schedulers.GetSendingScheduler();
    if (!scheduler)
        return false;
    std::string name = user;
    std::string pass = password;
    // Blanks around both values are dropped, so " anna " logs in as "anna"; a password that begins
    // or ends with a blank cannot be entered through this form.
    TrimSpaces(name);
    TrimSpaces(pass);
    SUserLoginDelayTask* task = new SUserLoginDelayTask(*this, m_registries, &context, name, pass, redirect);
    // The task has its own copy by now, which it wipes itself.
    mu::WipeText(pass);
    if (!scheduler->Schedule(USER_LOGIN_DELAY, "user login", task, nullptr, nullptr, this, context.GetIndex()))
    {
        // Gives back the context reference taken by the constructor and, through the destructor,
        // wipes the task's password.
        task->Abort(scheduler, this, context.GetIndex());
        return false;
    }
    return true;
}
