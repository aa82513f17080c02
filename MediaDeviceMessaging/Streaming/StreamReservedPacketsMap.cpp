/*
 * Indexes one stream's packets by serial and keeps the counters of a statistics period. Insert
 * counts the arrival, measures how far it lags the newest stored packet, then adds or overwrites
 * the entry.
 */
#include "Streaming/StreamReservedPacketsMap.h"

CStreamReservedPacketsMap::CStreamReservedPacketsMap(unsigned int capacity, IXMLLogger* logger)
    : m_pxlLogger(logger),
      m_uiCapacity(capacity),
      m_mapIndex(std::less<unsigned int>(), CStaticItemsStdAllocator<TNode>(static_cast<size_t>(capacity) + 1))
{
}

CStreamReservedPacketsMap::TIndex::iterator CStreamReservedPacketsMap::Insert(unsigned int serial,
                                                                             SBinaryPacketFields* packet,
                                                                             const SMediaPacket& media, bool isMedia)
{
    ++m_uiReceived;
    SEntry entry;
    entry.m_pPacket = packet;
    entry.m_mpMedia = media;
    entry.m_bMedia = isMedia;
    // Runs before the entry goes in, so the comparison is with what was stored earlier.
    CompareResendLatency(entry);
    TIndex::iterator position = m_mapIndex.find(serial);
    if (position != m_mapIndex.end())
        position->second = entry;
    else
        position = m_mapIndex.emplace(serial, entry).first;
    return position;
}

void CStreamReservedPacketsMap::CompareResendLatency(const SEntry& entry)
{
    if (m_mapIndex.empty())
        return;
    const SEntry& newest = m_mapIndex.rbegin()->second;
    if (newest.m_pPacket == entry.m_pPacket)
        return;
    unsigned long long newestTime = newest.m_mpMedia.m_ullTimestamp;
    unsigned long long thisTime = entry.m_mpMedia.m_ullTimestamp;
    // The order test comes first because an unsigned difference would wrap. With the newest at
    // 5000000 and this one at 4700000, the lag of 300000 replaces a smaller maximum.
    if (newestTime > thisTime && newestTime - thisTime > static_cast<unsigned long long>(m_uiMaxResendLatency))
        m_uiMaxResendLatency = static_cast<unsigned int>(newestTime - thisTime);
}

void CStreamReservedPacketsMap::ResetCounters()
{
    m_uiReceived = m_uiResent = m_uiUnserved = m_uiMaxResendLatency = m_uiLate = m_uiDroppedLate = 0;
}
