#include "Hub/MessagingProtocolManagement.h"

#include "Connections/UserSessionCookiesMap.h"
#include "Registry/MonitorChannel.h"
#include "Registry/MonitorChannelsMap.h"
#include "Registry/MonitorChannelsVector.h"
#include "Runtime/StateReport.h"

void CMessagingProtocolManagement::AccessRowsChanged(const std::vector<std::wstring>& users,
                                                     const std::vector<int>& devices, bool everyDevice)
{
    if (!users.empty())
    {
        EndUserIdentities(users);
        // A connection that lost its user is judged again on every device.
        everyDevice = true;
    }
    RecheckLiveStreamAccess(devices, everyDevice);
}

void CMessagingProtocolManagement::EndUserIdentities(const std::vector<std::wstring>& users)
{
    CFunctionSwitch fs("MPM::EUI");
    if (users.empty())
        return;
    if (m_puscmSessionCookies)
        m_puscmSessionCookies->ExpireUserCookies(users);
    if (!m_pmcmMonitorChannels)
        return;
    CMonitorChannelsVector channels;
    m_pmcmMonitorChannels->CollectMonitorChannels(
        [&users](CMonitorChannel& channel) { return channel.HasAnyUser(users); }, channels);
    for (CMonitorChannel* channel : channels.Channels())
        RemoveMonitorChannelUsers(*channel, users);
}
