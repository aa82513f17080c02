/*
 * Fills the device records from a tracker's registration; the rules get just the device ID and the
 * fences are not touched.
 */
#include "ServerAdminWebExtension/AutoCaptureDeviceInformation.h"

#include "Runtime/CharacterEncodings.h"
#include "ServerAdminWebExtension/GuestDevicesMap.h"

void CAutoCaptureDeviceInformation::FromGuestDeviceInformation(const std::string& hardwareID,
                                                               const SGuestDeviceInformation* registration)
{
    // Without a registration the records stay as they were.
    if (!registration)
        return;
    // Four records carry the device ID separately, so it is set in each to keep them matching.
    int device = registration->m_iDeviceID;
    m_cdcConfiguration.m_iDeviceID = device;
    m_cdsStatus.m_iDeviceID = device;
    m_cdrRules.m_iDeviceID = device;
    m_cdseStatusExtension.m_iDeviceID = device;
    m_cdcConfiguration.m_wsHardwareID.clear();
    mu::ConvertString(hardwareID.data(), static_cast<int>(hardwareID.size()), m_cdcConfiguration.m_wsHardwareID);
    m_cdcConfiguration.m_bGPSEnabled = registration->m_bLocation;
    m_cdsStatus.m_bGPSActive = registration->m_bLocation;
    m_cdsStatus.m_wsDeviceName = registration->m_wstrName;
}
