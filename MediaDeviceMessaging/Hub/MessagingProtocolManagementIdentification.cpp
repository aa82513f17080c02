// The hub's identification of monitors and users: identification messages, Authorization
// headers, query parameters, session cookies, the delayed challenge and the login form.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/URLParamsMap.h"
#include "Wire/MonitorIdentification.h"

bool CMessagingProtocolManagement::HandleMonitorIdentification(CMessagingConnnectionContext&,
                                                               CMonitorIdentification&, bool)
{
    return false;
}

void CMessagingProtocolManagement::AddMonitoringUserFromConnection(CMessagingConnnectionContext&,
                                                                   const CMonitorIdentification&)
{
}

bool CMessagingProtocolManagement::CheckForUserAuthenticationHeader(CMessagingConnnectionContext&, const char*)
{
    return false;
}

bool CMessagingProtocolManagement::CheckForUserIdentificationQueryParameters(CMessagingConnnectionContext&,
                                                                             const CURLParamsMap&)
{
    return false;
}

void CMessagingProtocolManagement::CheckUserSessionCookie(CMessagingConnnectionContext&) {}

bool CMessagingProtocolManagement::HandleCookieMonitorIdentification(CMessagingConnnectionContext&,
                                                                     const std::string&)
{
    return false;
}

bool CMessagingProtocolManagement::ScheduleRequestUserAuthenticationFromHttpClient(int)
{
    return false;
}

bool CMessagingProtocolManagement::ScheduleRequestUserAuthenticationFromHttpClient(
    CMessagingConnnectionContext& context)
{
    return ScheduleRequestUserAuthenticationFromHttpClient(context.GetIndex());
}

bool CMessagingProtocolManagement::ScheduleUserLogin(CMessagingConnnectionContext&, const std::string&,
                                                     const std::string&, const std::string&)
{
    return false;
}
