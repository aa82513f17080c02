#pragma once

// A snapshot of device channels for work done without the channels map's lock. Each entry
// holds one reference; up to five entries need no heap memory.

#include <cstddef>
#include <vector>

#include "Runtime/PredictedAllocator.h"

class CCaptureDeviceChannel;
class CCaptureDeviceChannelsMap;
class ICaptureDeviceChannelsManagement;

class CCaptureDeviceChannelsVector
{
public:
    typedef std::vector<CCaptureDeviceChannel*, PredictedAllocator<CCaptureDeviceChannel*, 5>> TChannels;

    explicit CCaptureDeviceChannelsVector(ICaptureDeviceChannelsManagement* hub);
    // Every channel of the map.
    CCaptureDeviceChannelsVector(CCaptureDeviceChannelsMap& map, ICaptureDeviceChannelsManagement* hub);
    ~CCaptureDeviceChannelsVector();

    CCaptureDeviceChannelsVector(const CCaptureDeviceChannelsVector&) = delete;
    CCaptureDeviceChannelsVector& operator=(const CCaptureDeviceChannelsVector&) = delete;

    void Reserve(size_t count) { m_vChannels.reserve(count); }
    // Takes a reference and appends.
    void Insert(CCaptureDeviceChannel* channel);
    void ReleaseAll();

    const TChannels& Channels() const { return m_vChannels; }
    size_t Size() const { return m_vChannels.size(); }
    ICaptureDeviceChannelsManagement* GetHub() const { return m_pmpmHub; }

private:
    TChannels m_vChannels;
    ICaptureDeviceChannelsManagement* m_pmpmHub;
};
