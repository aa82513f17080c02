#pragma once

// A motion level of a device's video channel (packet type 51); only a record whose valid
// flag is 1 may be sent.
struct SVisualMotionSensing
{
    unsigned int m_uiDeviceID = 0;
    unsigned int m_uiChannelIndex = 0; // 16 bits on the wire
    unsigned int m_uiMotionLevel = 0;  // 16 bits on the wire
    unsigned int m_uiValid = 0;
};
