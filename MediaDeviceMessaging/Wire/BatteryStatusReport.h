#pragma once

// A device's battery state (packet type 28). Flags: 0x1 voltage known, 0x4 charge level
// known, 0x8 charging, 0x10 full.
struct SBatteryStatusReport
{
    unsigned int m_uiDeviceID = 0;
    unsigned int m_uiFlags = 0;
    unsigned int m_uiBatteryValue = 0;
    double m_dVoltage = 0;     // volts
    double m_dChargeLevel = 0;

    // "Full", "Charging", the voltage as "%.2fv" or "Unknown"; the length as snprintf gives.
    int Report(char* buffer, int size) const;
};
