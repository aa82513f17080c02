#pragma once

#include <string>

// One row of the connected-devices query. Traffic numbers are those of the last completed
// period summed over the device's connections.
struct SConnectedDeviceEntry
{
    unsigned int m_uiDeviceID = 0;
    int m_iReceivedBytes = 0;
    int m_iSentBytes = 0;
    unsigned int m_uiReceivedPackets = 0;
    unsigned int m_uiSentPackets = 0;
    int m_iVersionNumber = 0; // the peer's software version on the default connection
    bool m_bCanSleep = false;
    std::wstring m_wsDeviceName;
    std::string m_sRemoteAddress;
};
