#include "Registry/MonitorChannelsMap.h"
#include "Runtime/MutexProtection.h"

#include "Registry/MonitorChannel.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
} // namespace

CMonitorChannelsMap::CMonitorChannelsMap(CAccessPermissionTables* tables) : m_uiLastID(0), m_paptTables(tables) {}

CMonitorChannelsMap::~CMonitorChannelsMap()
{
    LoseAllMonitors();
}

unsigned int CMonitorChannelsMap::AcceptNewMonitorChannel(CMonitorChannel* channel)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    unsigned int id = ++m_uiLastID;
    channel->SetMonitorChannelID(id);
    channel->AddRef();
    m_mChannels[id] = channel;
    return id;
}

CMonitorChannel* CMonitorChannelsMap::FindMonitorChannel(unsigned int id, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    TChannels::iterator found = m_mChannels.find(id);
    if (found == m_mChannels.end())
        return nullptr;
    scope.Assign(found->second);
    return found->second;
}

bool CMonitorChannelsMap::LoseMonitorChannel(CMessagingProtocolManagement*, unsigned int id)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    TChannels::iterator found = m_mChannels.find(id);
    if (found == m_mChannels.end())
        return false;
    CMonitorChannel* channel = found->second;
    m_mChannels.erase(found);
    channel->SetConnectionContext(nullptr);
    channel->Release();
    return true;
}

void CMonitorChannelsMap::LoseAllMonitors()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (TChannels::value_type& entry : m_mChannels)
        entry.second->Release();
    m_mChannels.clear();
}

int CMonitorChannelsMap::GetNumMonitors()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mChannels.size());
}

int CMonitorChannelsMap::SendMessageToMonitors(const char*, int, CCaptureDeviceChannel*, unsigned) { return 0; }
int CMonitorChannelsMap::SendDevicePacketToMonitors(SBinaryPacketFields*, CCaptureDeviceChannel*, EDeviceFeature)
{
    return 0;
}
int CMonitorChannelsMap::SendCompleteDeviceToMonitors(CCaptureDeviceChannel*) { return 0; }
int CMonitorChannelsMap::GetConnectedUsers(SConnectedUserEntry*, int) { return 0; }
int CMonitorChannelsMap::SearchConnectedUsers(const std::wstring&, SConnectedUserEntry*, int) { return 0; }
int CMonitorChannelsMap::GetUserDeviceCalls(SUserDeviceCallEntry*, int) { return 0; }
