#pragma once

// The last known records of a device, connected or not. Each operation returns whether it
// answered.

#include <string>

class CCaptureDeviceStatus;
struct SGeoFences;

class IHasLastDeviceStatus
{
public:
    virtual bool GetLastDeviceStatus(int device, CCaptureDeviceStatus& status) = 0;
    // The device name of its status record.
    virtual bool GetLastDeviceName(int device, std::wstring& name) = 0;
    virtual bool GetLastDeviceGeoFences(int device, SGeoFences& fences) = 0;
    // The name of the device's fence at that index.
    virtual bool GetLastDeviceZoneName(int device, int zone, std::wstring& name) = 0;

protected:
    ~IHasLastDeviceStatus() = default;
};
