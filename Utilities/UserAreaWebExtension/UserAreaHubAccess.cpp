#include "UserAreaWebExtension/UserAreaHubAccess.h"

#include "Connections/FileTransferHub.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Hub/IUserAuthentication.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/Sticky.h"
#include "Wire/MonitorIdentification.h"

bool CUserAreaHubAccess::GetConnectionUserName(int contextIndex, std::wstring& user)
{
    CStickyScope contextScope;
    CMessagingConnnectionContext* context = m_pfthConnections->GetContextByIndex(contextIndex, contextScope);
    if (!context)
        return false;
    CStickyScope channelScope;
    CMonitorChannel* channel = context->GetMonitorChannel(channelScope);
    if (!channel)
        return false;
    CMonitorIdentification identification;
    if (!channel->GetSignificantMonitorIdentification(identification) || identification.m_wsUserName.empty())
        return false;
    user = identification.m_wsUserName;
    return true;
}

bool CUserAreaHubAccess::ScheduleUserAuthentication(int contextIndex)
{
    CStickyScope contextScope;
    CMessagingConnnectionContext* context = m_pfthConnections->GetContextByIndex(contextIndex, contextScope);
    return context && m_puaAuthentication->ScheduleRequestUserAuthenticationFromHttpClient(*context);
}
