#pragma once

#include "Wire/MessagingEnumerations.h"

// One packet of a playback going to particular monitors (packet types 6, 7 and 38 from the
// source channel types 3, 4 and 8).
struct SPlaybackMediaPacket
{
    int m_iDeviceID = 0;
    ESourceChannelType m_sctChannelType = SCT_UNDEFINED;
    int m_iChannelIndex = 0;
    unsigned int m_uiPacketIndex = 0;
    unsigned int m_uiFlags = 0;
    unsigned long long m_ullTimestamp = 0;
    void* m_pPayload = nullptr;
    int m_iPayloadLength = 0;
    unsigned int m_uiReserved1 = 0;
    unsigned int m_uiReserved2 = 0;
    int m_iNumMonitors = 0;
    const unsigned int* m_puiMonitorIDs = nullptr; // null when the list is empty
    unsigned int m_uiPlaybackValueB = 0;
    unsigned int m_uiPlaybackValueC = 0;
    unsigned int m_uiPlaybackValueA = 0;
    unsigned int m_uiPlaybackValueD = 0;
};
