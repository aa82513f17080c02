#include "Streaming/GuestMonitorChannelsMap.h"

#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

CGuestMonitorChannelsMap::CGuestMonitorChannelsMap()
{
}

CGuestMonitorChannelsMap::~CGuestMonitorChannelsMap()
{
    ReleaseAllChannels();
}

bool CGuestMonitorChannelsMap::AddChannel(IGuestMonitorChannel* channel)
{
    if (!channel)
        return false;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!m_mapChannels.emplace(channel->GetIdentifier(), channel).second)
        return false;
    channel->AddRef();
    return true;
}

IGuestMonitorChannel* CGuestMonitorChannelsMap::FindChannel(unsigned int id, CStickyScope& scope)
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
    IGuestMonitorChannel* channel = nullptr;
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
    std::map<unsigned int, IGuestMonitorChannel*> channels;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        channels.swap(m_mapChannels);
    }
    for (auto& item : channels)
        item.second->Release();
}
