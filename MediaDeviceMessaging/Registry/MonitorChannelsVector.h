#pragma once

// A snapshot of monitor channels for sending without the monitor channels map's lock. Each
// entry holds one reference; up to five entries need no heap memory.

#include <cstddef>
#include <vector>

#include "Runtime/PredictedAllocator.h"

class CMonitorChannel;
struct SBinaryPacketFields;

class CMonitorChannelsVector
{
public:
    typedef std::vector<CMonitorChannel*, PredictedAllocator<CMonitorChannel*, 5>> TChannels;

    CMonitorChannelsVector();
    ~CMonitorChannelsVector();

    CMonitorChannelsVector(const CMonitorChannelsVector&) = delete;
    CMonitorChannelsVector& operator=(const CMonitorChannelsVector&) = delete;

    // Takes a reference and appends.
    void Insert(CMonitorChannel* channel);
    void ReleaseAll();

    // To every entry in order; the number of monitors whose send succeeded.
    int SendMessageToMonitors(const void* text, int length, unsigned sendFlags);
    // The same packet to every entry in order.
    void SendDevicePacketToMonitors(SBinaryPacketFields* packet);

    const TChannels& Channels() const { return m_vChannels; }
    size_t Size() const { return m_vChannels.size(); }

private:
    TChannels m_vChannels;
};
