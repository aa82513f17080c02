/*
 * Turns the battery flags into a short text, testing full, then charging, then voltage, so a full
 * device on its charger reads "Full".
 */
#include "Wire/BatteryStatusReport.h"

#include <cstdio>

int SBatteryStatusReport::Report(char* buffer, int size) const
{
    size_t room = size > 0 ? static_cast<size_t>(size) : 0;
    if (m_uiFlags & 0x10)
        return std::snprintf(buffer, room, "Full");
    if (m_uiFlags & 0x8)
        return std::snprintf(buffer, room, "Charging");
    if (m_uiFlags & 0x1)
        return std::snprintf(buffer, room, "%.2fv", m_dVoltage);
    return std::snprintf(buffer, room, "Unknown");
}
