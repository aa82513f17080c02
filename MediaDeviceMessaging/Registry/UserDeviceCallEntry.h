#pragma once

#include <string>

// One open call of a logged-in monitor's user with a device.
struct SUserDeviceCallEntry
{
    std::wstring m_wsUserName;
    unsigned int m_uiDeviceID = 0;
};
