#pragma once

// The key of a kept device media packet: its time in the server's local time base, then its
// index within its channel, then the channel index. Keys order field by field in that order,
// so the oldest packet comes first.
struct SMediaPacketTimeID
{
    unsigned long long m_ullTimestamp = 0; // microseconds, local monotonic clock
    unsigned int m_uiPacketIndex = 0;
    int m_iChannelIndex = 0;

    bool operator<(const SMediaPacketTimeID& other) const
    {
        if (m_ullTimestamp != other.m_ullTimestamp)
            return m_ullTimestamp < other.m_ullTimestamp;
        if (m_uiPacketIndex != other.m_uiPacketIndex)
            return m_uiPacketIndex < other.m_uiPacketIndex;
        return m_iChannelIndex < other.m_iChannelIndex;
    }
    bool operator==(const SMediaPacketTimeID& other) const
    {
        return m_ullTimestamp == other.m_ullTimestamp && m_uiPacketIndex == other.m_uiPacketIndex &&
               m_iChannelIndex == other.m_iChannelIndex;
    }
};
