// The ends of session cookies: the connections they identified lose their users.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/StreamTarget.h"
#include "Connections/UserSessionCookiesMap.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MonitorChannel.h"
#include "Registry/MonitorChannelsMap.h"
#include "Registry/MonitorChannelsVector.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"

bool CMessagingProtocolManagement::IsSessionUserKnown(const std::wstring& user)
{
    CAccessPermissionTables* tables = m_paptAccessTables;
    return !tables || tables->FindUserEntry(user) >= 0 || tables->AreUnlistedUsersAllowed();
}

void CMessagingProtocolManagement::SessionCookiesEnded(const std::vector<std::string>& cookies)
{
    CFunctionSwitch fs("MPM::SCE");
    if (!m_pmcmMonitorChannels || cookies.empty())
        return;
    CMonitorChannelsVector channels;
    m_pmcmMonitorChannels->CollectMonitorChannels(
        [&cookies](CMonitorChannel& channel) { return channel.HasAnySessionCookie(cookies); }, channels);
    bool lost = false;
    for (CMonitorChannel* channel : channels.Channels())
        lost = RemoveMonitorChannelUsers(*channel, channel->TakeSessionCookieUsers(cookies)) || lost;
    // A connection that lost its user is judged again on every device.
    if (lost)
        RecheckLiveStreamAccess(std::vector<int>(), true);
}

bool CMessagingProtocolManagement::RemoveMonitorChannelUsers(CMonitorChannel& channel,
                                                            const std::vector<std::wstring>& users)
{
    bool ended = false;
    if (users.empty() || channel.RemoveUsers(users, ended) == 0)
        return false;
    if (!ended)
        return true;
    // As at a logout: the channel leaves the registry with its calls and live streams, and its
    // connection, which may identify anew.
    CStickyScope scope;
    CMessagingConnnectionContext* context = channel.GetConnectionContext(scope);
    unsigned int id = channel.GetMonitorChannelID();
    if (m_pmcmMonitorChannels && m_pmcmMonitorChannels->LoseMonitorChannel(this, id))
        DisconnectStreamTarget(SStreamTarget::KIND_MONITOR, id);
    if (context)
        context->UnbindMonitorChannel(&channel);
    return true;
}
