#pragma once

// The status records of connected devices, for the device location map. The hub implements
// it; it is not counted.

class CCaptureDeviceStatus;

class IConnectedDeviceStatus
{
public:
    // False when the device is not connected or its record does not carry its identifier.
    virtual bool GetDeviceStatus(int device, CCaptureDeviceStatus& status) = 0;

protected:
    ~IConnectedDeviceStatus() = default;
};
