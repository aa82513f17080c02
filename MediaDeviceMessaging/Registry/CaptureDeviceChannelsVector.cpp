/*
 * Holds referenced channels in a list that can be walked without the map's lock, and gives the
 * references back on destruction.
 */
#include "Registry/CaptureDeviceChannelsVector.h"

#include "Registry/CaptureDeviceChannel.h"
#include "Registry/CaptureDeviceChannelsMap.h"

namespace
{
// Matches the five entries of the allocator in TChannels, so the first five insertions need no
// regrowth.
const size_t INNER_ROOM = 5;
}

CCaptureDeviceChannelsVector::CCaptureDeviceChannelsVector(ICaptureDeviceChannelsManagement* hub) : m_pmpmHub(hub)
{
    m_vChannels.reserve(INNER_ROOM);
}

CCaptureDeviceChannelsVector::CCaptureDeviceChannelsVector(CCaptureDeviceChannelsMap& map,
                                                           ICaptureDeviceChannelsManagement* hub)
    : m_pmpmHub(hub)
{
    // The map fills the list under its own lock, referencing the channels before they can be
    // removed.
    map.ToVector(*this);
}

CCaptureDeviceChannelsVector::~CCaptureDeviceChannelsVector()
{
    ReleaseAll();
}

void CCaptureDeviceChannelsVector::Insert(CCaptureDeviceChannel* channel)
{
    if (!channel)
        return;
    channel->AddRef();
    m_vChannels.push_back(channel);
}

void CCaptureDeviceChannelsVector::ReleaseAll()
{
    // The entries leave the vector before a last reference deletes a channel.
    std::vector<CCaptureDeviceChannel*> channels(m_vChannels.begin(), m_vChannels.end());
    m_vChannels.clear();
    for (CCaptureDeviceChannel* channel : channels)
        channel->Release();
}
