#include "Registry/MonitorChannelsVector.h"

#include "Registry/MonitorChannel.h"

CMonitorChannelsVector::CMonitorChannelsVector()
{
    m_vChannels.reserve(5);
}

CMonitorChannelsVector::~CMonitorChannelsVector()
{
    ReleaseAll();
}

void CMonitorChannelsVector::Insert(CMonitorChannel* channel)
{
    if (!channel)
        return;
    channel->AddRef();
    m_vChannels.push_back(channel);
}

void CMonitorChannelsVector::ReleaseAll()
{
    for (CMonitorChannel* channel : m_vChannels)
        channel->Release();
    m_vChannels.clear();
}

int CMonitorChannelsVector::SendMessageToMonitors(const void*, int, unsigned) { return 0; }
void CMonitorChannelsVector::SendDevicePacketToMonitors(SBinaryPacketFields*) {}
