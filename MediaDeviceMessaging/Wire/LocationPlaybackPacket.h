#pragma once

#include "Wire/LocationPacket.h"

// A recorded position fix going to particular monitors (packet type 32).
struct SLocationPlaybackPacket : public SLocationPacket
{
    int m_iNumMonitors = 0;
    const unsigned int* m_puiMonitorIDs = nullptr; // null when the list is empty
    unsigned int m_uiChannelIndex = 0;
    unsigned int m_uiPlaybackValueD = 0;
    unsigned int m_uiPlaybackKind = 0; // one byte on the wire
};
