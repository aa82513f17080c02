#pragma once

#include <cstddef>
#include <functional>

#include "Runtime/SeededHash.h"
#include "Wire/MediaPacket.h"
#include "Wire/MessagingEnumerations.h"

// The key of a live stream: a device's channel of one type and index.
struct SStreamSource
{
    int m_iDeviceID = 0;
    ESourceChannelType m_esctChannelType = static_cast<ESourceChannelType>(0);
    int m_iChannelIndex = 0;

    // By device, channel type and channel index, each as a signed number.
    bool operator<(const SStreamSource& other) const
    {
        if (m_iDeviceID != other.m_iDeviceID)
            return m_iDeviceID < other.m_iDeviceID;
        if (m_esctChannelType != other.m_esctChannelType)
            return static_cast<int>(m_esctChannelType) < static_cast<int>(other.m_esctChannelType);
        return m_iChannelIndex < other.m_iChannelIndex;
    }
    bool operator==(const SStreamSource& other) const
    {
        return m_iDeviceID == other.m_iDeviceID && m_esctChannelType == other.m_esctChannelType &&
               m_iChannelIndex == other.m_iChannelIndex;
    }

    static SStreamSource FromMediaPacket(const SMediaPacket& media)
    {
        SStreamSource source;
        source.m_iDeviceID = media.m_iDeviceID;
        source.m_esctChannelType = media.m_sctChannelType;
        source.m_iChannelIndex = media.m_iChannelIndex;
        return source;
    }
};

// A stream key's hash under the process's secret key (devices choose their numbers).
struct SStreamSourceHash
{
    size_t operator()(const SStreamSource& source) const
    {
        return static_cast<size_t>(CSeededHash::Words(
            static_cast<unsigned long long>(static_cast<unsigned int>(source.m_iDeviceID)) << 32 |
                static_cast<unsigned int>(source.m_esctChannelType),
            static_cast<unsigned int>(source.m_iChannelIndex)));
    }
};
