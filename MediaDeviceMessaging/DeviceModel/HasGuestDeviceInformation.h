#pragma once

// The stored records of devices of other makers (plain GPS trackers), by their hardware
// identifier (the IMEI of their text packets).

#include <string>

class CStickyScope;
class IHasCaptureDeviceInformation;

class IHasGuestDeviceInformation
{
public:
    // The configuration, status, rules, status extension and fences stored for the tracker,
    // held by the scope; null, scope untouched, for an identifier that is not configured.
    virtual IHasCaptureDeviceInformation* GetGuestDeviceInformation(const std::string& imei, CStickyScope& scope) = 0;

protected:
    ~IHasGuestDeviceInformation() = default;
};
