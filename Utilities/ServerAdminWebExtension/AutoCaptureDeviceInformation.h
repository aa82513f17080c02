#pragma once

// A complete set of device records built for a registered tracker of another maker: all in
// their default state but for the device ID, hardware ID, name and GPS flags of its
// registration. Counted; each look-up makes a new one, so later changes of the registration
// do not reach it.

#include <string>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "DeviceModel/GeoFences.h"
#include "DeviceModel/HasCaptureDeviceInformation.h"

struct SGuestDeviceInformation;

class CAutoCaptureDeviceInformation : public IHasCaptureDeviceInformation
{
public:
    const CCaptureDeviceConfiguration* GetDeviceConfig() override { return &m_cdcConfiguration; }
    const CCaptureDeviceStatus* GetDeviceStatus() override { return &m_cdsStatus; }
    const CCaptureDeviceRules* GetDeviceRules() override { return &m_cdrRules; }
    const CCaptureDeviceStatusExtension* GetDeviceStatusExtension() override { return &m_cdseStatusExtension; }
    const SGeoFences* GetDeviceGeoFences() override { return &m_gfFences; }

    void FromGuestDeviceInformation(const std::string& hardwareID, const SGuestDeviceInformation* registration);

protected:
    virtual ~CAutoCaptureDeviceInformation() = default;

private:
    CCaptureDeviceConfiguration m_cdcConfiguration;
    CCaptureDeviceStatus m_cdsStatus;
    CCaptureDeviceRules m_cdrRules;
    CCaptureDeviceStatusExtension m_cdseStatusExtension;
    SGeoFences m_gfFences;
};
