#pragma once

// The key of a kept device media packet: its time in the server's local time base, then its
// index within its channel, then the channel index, then the channel type and the device (a
// device's audio and video packets, or two devices' packets, may share the first three).
// Keys order field by field in that order, so the oldest packet comes first.
struct SMediaPacketTimeID
{
    unsigned long long m_ullTimestamp = 0; // microseconds, local monotonic clock
    unsigned int m_uiPacketIndex = 0;
    int m_iChannelIndex = 0;
    int m_iChannelType = 0;
    int m_iDeviceID = 0;

    bool operator<(const SMediaPacketTimeID& other) const
    {
        if (m_ullTimestamp != other.m_ullTimestamp)
            return m_ullTimestamp < other.m_ullTimestamp;
        if (m_uiPacketIndex != other.m_uiPacketIndex)
            return m_uiPacketIndex < other.m_uiPacketIndex;
        if (m_iChannelIndex != other.m_iChannelIndex)
            return m_iChannelIndex < other.m_iChannelIndex;
        if (m_iChannelType != other.m_iChannelType)
            return m_iChannelType < other.m_iChannelType;
        return m_iDeviceID < other.m_iDeviceID;
    }
    bool operator==(const SMediaPacketTimeID& other) const
    {
        return m_ullTimestamp == other.m_ullTimestamp && m_uiPacketIndex == other.m_uiPacketIndex &&
               m_iChannelIndex == other.m_iChannelIndex && m_iChannelType == other.m_iChannelType &&
               m_iDeviceID == other.m_iDeviceID;
    }
};
