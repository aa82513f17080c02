#pragma once

// One position fix of a device, copied by value.
struct SLocationPacket
{
    enum ELocationFlags
    {
        LF_HEIGHT_VALID = 0x1,
        LF_DEVICE_FLAG = 0x2,           // set by the device; selects the timed packet form
        LF_DEVICE_TIMESTAMP = 0x4,      // the timestamp is the device's own
        LF_POSITION_VALID = 0x8,        // latitude and longitude
        LF_GLOBAL_TIME_VALID = 0x10,
        LF_FIRST_FIX = 0x100
    };

    unsigned int m_uiDeviceID = 0;
    unsigned int m_uiFlags = 0;
    unsigned int m_uiSatellitesCount = 0;
    unsigned int m_uiGlobalTime = 0;       // seconds
    double m_dLatitude = 0;                // degrees, north positive
    double m_dLongitude = 0;               // degrees, east positive
    double m_dHeight = 0;                  // metres
    unsigned long long m_ullTimestamp = 0; // microseconds
    int m_iReserved1 = -1;
    int m_iReserved2 = 0;
};
