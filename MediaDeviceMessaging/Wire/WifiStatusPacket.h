#pragma once

// A device's WiFi state (packet type 36); the payload is the network name (at most 255
// bytes). The WiFi bytes travel in the order 1, 3, 2, 4.
struct SWifiStatusPacket
{
    unsigned int m_uiDeviceID = 0;
    unsigned int m_uiFlags = 0;
    unsigned int m_uiWifiValue = 0;
    unsigned char m_byWifiByte1 = 0;
    unsigned char m_byWifiByte2 = 0;
    unsigned char m_byWifiByte3 = 0;
    unsigned char m_byWifiByte4 = 0;
    unsigned char m_byPayloadLength = 0;
    void* m_pPayload = nullptr;
};
