// The hub's identification of monitors and users: forwards to its CPeerIdentification.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Hub/PeerIdentification.h"

// Passes each way a peer can identify itself (a monitor's message, an authentication header, query
// parameters, a cookie or a scheduled login) to the object in m_upPeerIdentification, and returns
// its answer. No identification state is kept in these methods; it lies behind that pointer and in
// the connection's context, which goes along by reference. The pointer is used without a test, so
// it must be set before connections are served.
bool CMessagingProtocolManagement::HandleMonitorIdentification(CMessagingConnnectionContext& context,
                                                               CMonitorIdentification& identification,
                                                               bool fromMessage)
{
    return m_upPeerIdentification->HandleMonitorIdentification(context, identification, fromMessage);
}

void CMessagingProtocolManagement::AddMonitoringUserFromConnection(CMessagingConnnectionContext& context,
                                                                   const CMonitorIdentification& identification)
{
    m_upPeerIdentification->AddMonitoringUserFromConnection(context, identification);
}

bool CMessagingProtocolManagement::CheckForUserAuthenticationHeader(CMessagingConnnectionContext& context,
                                                                    const char* method)
{
    return m_upPeerIdentification->CheckForUserAuthenticationHeader(context, method);
}

bool CMessagingProtocolManagement::CheckForUserIdentificationQueryParameters(CMessagingConnnectionContext& context,
                                                                             const CURLParamsMap& parameters)
{
    return m_upPeerIdentification->CheckForUserIdentificationQueryParameters(context, parameters);
}

void CMessagingProtocolManagement::CheckUserSessionCookie(CMessagingConnnectionContext& context)
{
    m_upPeerIdentification->CheckUserSessionCookie(context);
}

bool CMessagingProtocolManagement::HandleCookieMonitorIdentification(CMessagingConnnectionContext& context,
                                                                     const std::string& cookie)
{
    return m_upPeerIdentification->HandleCookieMonitorIdentification(context, cookie);
}

// Takes the context's index instead of the context, so the caller need not hold a reference to the
// connection for the scheduled work.
bool CMessagingProtocolManagement::ScheduleRequestUserAuthenticationFromHttpClient(int contextIndex)
{
    return m_upPeerIdentification->ScheduleRequestUserAuthenticationFromHttpClient(contextIndex);
}

// Reduces the context to its index and goes on through the overload above, so both forms take one
// path and only the number travels further.
bool CMessagingProtocolManagement::ScheduleRequestUserAuthenticationFromHttpClient(
    CMessagingConnnectionContext& context)
{
    return ScheduleRequestUserAuthenticationFromHttpClient(context.GetIndex());
}

// Passes the credentials and the redirect target on together. The result is that of the scheduling
// call, so true does not yet mean that the user is logged in.
bool CMessagingProtocolManagement::ScheduleUserLogin(CMessagingConnnectionContext& context, const std::string& user,
                                                     const std::string& password, const std::string& redirect)
{
    return m_upPeerIdentification->ScheduleUserLogin(context, user, password, redirect);
}
