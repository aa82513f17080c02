#pragma once

#include <string>

class CMessagingConnnectionContext;
class CMonitorIdentification;
class CURLParamsMap;

// The identification of users that HTTP, RTSP and HTTP-FLV requests ask for: the credentials a
// request carries, the delayed challenge of a client that must log in, and the login form.
class IUserAuthentication
{
public:
    // fromMessage only for a "vuz:MonitorIdentification" message. True when the user was
    // attached (or the logout done).
    virtual bool HandleMonitorIdentification(CMessagingConnnectionContext& context,
                                             CMonitorIdentification& identification, bool fromMessage) = 0;
    // The Authorization header of the request being read ("GET", "POST" or "DESCRIBE").
    virtual bool CheckForUserAuthenticationHeader(CMessagingConnnectionContext& context, const char* method) = 0;
    // "username" and "password" of a query or form.
    virtual bool CheckForUserIdentificationQueryParameters(CMessagingConnnectionContext& context,
                                                           const CURLParamsMap& parameters) = 0;
    // The "usid" cookie of the request being read.
    virtual void CheckUserSessionCookie(CMessagingConnnectionContext& context) = 0;
    // The delayed authentication challenge ("request authentication", one second later).
    virtual bool ScheduleRequestUserAuthenticationFromHttpClient(CMessagingConnnectionContext& context) = 0;
    // The login form's answer ("user login", half a second later); the texts as posted.
    virtual bool ScheduleUserLogin(CMessagingConnnectionContext& context, const std::string& user,
                                   const std::string& password, const std::string& redirect) = 0;

protected:
    ~IUserAuthentication() = default;
};
