#pragma once

// The current records of one device. The pointers stay valid while the caller holds a
// reference; no lock is taken.

#include "Runtime/Sticky.h"

class CCaptureDeviceConfiguration;
class CCaptureDeviceRules;
class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
struct SGeoFences;

class IHasCaptureDeviceInformation : public virtual ISticky
{
public:
    virtual const CCaptureDeviceConfiguration* GetDeviceConfig() = 0;
    virtual const CCaptureDeviceStatus* GetDeviceStatus() = 0;
    virtual const CCaptureDeviceRules* GetDeviceRules() = 0;
    virtual const CCaptureDeviceStatusExtension* GetDeviceStatusExtension() = 0;
    virtual const SGeoFences* GetDeviceGeoFences() = 0;

protected:
    ~IHasCaptureDeviceInformation() = default;
};
