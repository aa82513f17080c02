/*
 * Fans text and binary packets out to a list of monitor channels, each kept alive by one reference
 * that Insert takes and ReleaseAll gives back, the latter also at destruction.
 */
#include "Registry/MonitorChannelsVector.h"

#include "Registry/MonitorChannel.h"

CMonitorChannelsVector::CMonitorChannelsVector()
{
    // One request for five slots up front means the vector does not reallocate before a sixth
    // channel is inserted.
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

int CMonitorChannelsVector::SendMessageToMonitors(const void* text, int length, unsigned sendFlags)
{
    int sent = 0;
    for (CMonitorChannel* channel : m_vChannels)
        if (channel->SendMessageToMonitor(text, length, sendFlags))
            ++sent;
    return sent;
}

void CMonitorChannelsVector::SendDevicePacketToMonitors(SBinaryPacketFields* packet)
{
    for (CMonitorChannel* channel : m_vChannels)
        channel->SendDevicePacketToMonitor(packet);
}
