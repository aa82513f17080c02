#include "Streaming/GuestMonitorChannelsMap.h"

#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Streaming/GuestMonitorChannel.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

CGuestMonitorChannelsMap::CGuestMonitorChannelsMap() : m_uiLastID(0), m_iNextUDPPort(FIRST_UDP_PORT)
{
}

CGuestMonitorChannelsMap::~CGuestMonitorChannelsMap()
{
    ReleaseAllChannels();
}

unsigned int CGuestMonitorChannelsMap::AddChannel(CGuestMonitorChannel* channel)
{
    if (!channel)
        return 0;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    unsigned int id = ++m_uiLastID;
    channel->AddRef();
    m_mapChannels[id] = channel;
    channel->m_uiGuestChannelID = id;
    return id;
}

int CGuestMonitorChannelsMap::GetUDPPort()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    int port = m_iNextUDPPort;
    m_iNextUDPPort += 2;
    if (m_iNextUDPPort > LAST_UDP_PORT)
        m_iNextUDPPort = FIRST_UDP_PORT;
    return port;
}

int CGuestMonitorChannelsMap::ReportState(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    buffer[0] = 0;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    int used = 0;
    for (auto& item : m_mapChannels)
    {
        int written = item.second->ReportState(buffer + used, size - used);
        if (written <= 0)
            break;
        used += written;
    }
    buffer[used < size ? used : size - 1] = 0;
    return used;
}

CGuestMonitorChannel* CGuestMonitorChannelsMap::FindChannel(unsigned int id, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto found = m_mapChannels.find(id);
    if (found == m_mapChannels.end())
        return nullptr;
    scope.Assign(found->second);
    return found->second;
}

bool CGuestMonitorChannelsMap::RemoveChannel(unsigned int id)
{
    CFunctionSwitch fs("GMCM::RC");
    CGuestMonitorChannel* channel = nullptr;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        auto found = m_mapChannels.find(id);
        if (found == m_mapChannels.end())
            return false;
        channel = found->second;
        m_mapChannels.erase(found);
    }
    channel->Release();
    return true;
}

void CGuestMonitorChannelsMap::ReleaseAllChannels()
{
    CFunctionSwitch fs("GMCM::RAC");
    std::map<unsigned int, CGuestMonitorChannel*> channels;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        channels.swap(m_mapChannels);
    }
    for (auto& item : channels)
        item.second->Release();
}
