#pragma once

// Packets of a device channel that a monitor did not receive (packet type 41).
struct SMissingPacketsReport
{
    unsigned int m_uiDeviceID = 0;
    unsigned int m_uiChannelType = 0;  // one byte on the wire
    unsigned int m_uiChannelIndex = 0; // one byte on the wire
    unsigned int m_uiFirstMissingIndex = 0;
    unsigned int m_uiMissingCount = 0;
};
