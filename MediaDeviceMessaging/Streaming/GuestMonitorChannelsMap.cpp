#include "Streaming/GuestMonitorChannelsMap.h"

#include <iterator>

#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Streaming/GuestMonitorChannel.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

CGuestMonitorChannelsMap::CGuestMonitorChannelsMap()
    : m_uiLastID(0),
      m_iNextUDPPort(FIRST_UDP_PORT),
      m_iFirstUDPPort(FIRST_UDP_PORT),
      m_iLastUDPPort(LAST_UDP_PORT),
      m_iNextPairPort(FIRST_UDP_PORT)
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
    if (m_iNextUDPPort > m_iLastUDPPort)
        m_iNextUDPPort = m_iFirstUDPPort;
    return port;
}

void CGuestMonitorChannelsMap::SetUDPPortRange(int first, int last)
{
    if (first <= 0 || last < first || last > 65534)
        return;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_iFirstUDPPort = first;
    m_iLastUDPPort = last;
    m_iNextUDPPort = first;
    m_iNextPairPort = first;
}

int CGuestMonitorChannelsMap::ReserveUDPPortPair(unsigned int owner, const std::function<bool(int)>& bind)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    int pairs = (m_iLastUDPPort - m_iFirstUDPPort) / 2 + 1;
    for (int n = 0; n < pairs; ++n)
    {
        int port = m_iNextPairPort;
        m_iNextPairPort += 2;
        if (m_iNextPairPort > m_iLastUDPPort)
            m_iNextPairPort = m_iFirstUDPPort;
        // A port another program holds is passed over like one of ours.
        if (m_mapReservedPorts.count(port) || !bind(port))
            continue;
        m_mapReservedPorts[port] = owner;
        return port;
    }
    return 0;
}

void CGuestMonitorChannelsMap::ReleaseUDPPortPair(int port)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_mapReservedPorts.erase(port);
}

int CGuestMonitorChannelsMap::GetReservedUDPPortPairs()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mapReservedPorts.size());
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
        // The guest's RTP ports go back to the range.
        for (auto port = m_mapReservedPorts.begin(); port != m_mapReservedPorts.end();)
            port = port->second == id ? m_mapReservedPorts.erase(port) : std::next(port);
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
        m_mapReservedPorts.clear();
    }
    for (auto& item : channels)
        item.second->Release();
}
