#pragma once

#include "Wire/MessagingEnumerations.h"

// One live media packet of a device channel (packet types 1, 2, 21, 39, 42, 50, 52, 63, 64).
struct SMediaPacket
{
    int m_iDeviceID = 0;
    ESourceChannelType m_sctChannelType = SCT_UNDEFINED;
    int m_iChannelIndex = 0;
    unsigned int m_uiPacketIndex = 0;
    unsigned int m_uiFlags = 0;
    unsigned long long m_ullTimestamp = 0; // microseconds, device clock
    void* m_pPayload = nullptr;
    int m_iPayloadLength = 0;
    unsigned int m_uiReserved1 = 0;
    unsigned int m_uiReserved2 = 0;
};
