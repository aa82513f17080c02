#pragma once

// Identification of monitors and users: identification messages, Authorization headers,
// query parameters, session cookies, the delayed challenge and the login form. Owned by the
// hub, which forwards its identification members here; it reaches the access tables, the
// monitor channels, the session cookies and the login failure limiter through the user
// registries, the connections through the connections side, and schedules its delayed
// answers on the sending scheduler.
//
// Every path that checks a password goes through the login failure limiter: a blocked
// (address, user name) pair is refused without a check. Passwords never reach a record.

#include <string>

#include "Hub/DigestNonceCounts.h"
#include "Runtime/LoggerInterfaces.h"

class CMessagingConnnectionContext;
class CMonitorIdentification;
class CURLParamsMap;
class CUserSessionCookiesMap;
class IConnectionLifetimeHub;
class IHubSchedulers;
class IProtocolLog;
class IUserRegistries;
struct SHttpAuthorization;

class CPeerIdentification
{
public:
    CPeerIdentification(IUserRegistries& registries, IConnectionLifetimeHub& connections, IHubSchedulers& schedulers,
                        IProtocolLog& log)
        : m_registries(registries), m_connections(connections), m_schedulers(schedulers), m_log(log)
    {
    }

    CPeerIdentification(const CPeerIdentification&) = delete;
    CPeerIdentification& operator=(const CPeerIdentification&) = delete;

    // The name and password of the logout pseudo-identity.
    bool IsLogoutIdentity(const CMonitorIdentification& identification);
    // The one identification decision; fromMessage only for a "vuz:MonitorIdentification"
    // message. True when the user was attached (or the logout done).
    bool HandleMonitorIdentification(CMessagingConnnectionContext& context, CMonitorIdentification& identification,
                                     bool fromMessage);
    // Attaches the user to the connection's monitor channel (made and registered on first
    // use). No check of its own.
    void AddMonitoringUserFromConnection(CMessagingConnnectionContext& context,
                                         const CMonitorIdentification& identification);
    // The Authorization header of the request being read ("GET", "POST" or "DESCRIBE").
    bool CheckForUserAuthenticationHeader(CMessagingConnnectionContext& context, const char* method);
    // "username" and "password" of a query or form.
    bool CheckForUserIdentificationQueryParameters(CMessagingConnnectionContext& context,
                                                   const CURLParamsMap& parameters);
    // The "usid" cookie of the request being read.
    void CheckUserSessionCookie(CMessagingConnnectionContext& context);
    // A cookie a WebSocket client sent; true when its user was added.
    bool HandleCookieMonitorIdentification(CMessagingConnnectionContext& context, const std::string& cookie);
    // The delayed authentication challenge ("request authentication", one second later).
    bool ScheduleRequestUserAuthenticationFromHttpClient(int contextIndex);
    // The login form's answer ("user login", half a second later); the texts as posted.
    bool ScheduleUserLogin(CMessagingConnnectionContext& context, const std::string& user, const std::string& password,
                           const std::string& redirect);
    // Where the records of identification go.
    IProtocolLog& Log() const { return m_log; }

private:
    // What the request's credentials made of the request: its user, or its logout.
    static void NoteRequestUser(CMessagingConnnectionContext& context, const CMonitorIdentification& identification,
                                bool accepted, bool logout);
    bool LoggerTakes(IBaseLogger::Severity severity) const;
    // A right Digest answer is taken once: false (and a record) for a replay.
    bool TakeDigestAnswer(CMessagingConnnectionContext& context, const SHttpAuthorization& authorization,
                          const std::wstring& user);
    // The cookie's user added to the connection, which remembers the cookie.
    bool IdentifyBySessionCookie(CMessagingConnnectionContext& context, CUserSessionCookiesMap& sessions,
                                 const std::string& cookie, CMonitorIdentification& identification);

    IUserRegistries& m_registries;
    IConnectionLifetimeHub& m_connections;
    IHubSchedulers& m_schedulers;
    IProtocolLog& m_log;
    // The Digest answers taken on the routes, by user and nonce.
    CDigestNonceCounts m_dncDigestAnswers;
};
