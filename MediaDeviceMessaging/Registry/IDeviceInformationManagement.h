#pragma once

// What the device information exchange uses of the hub besides the last device records
// (IHasLastDeviceStatus): the last configuration and the storage thread's scheduler. The hub
// implements it; the exchange reaches it through the hub it holds as a monitor.

class CCaptureDeviceConfiguration;
class IScheduler;

class IDeviceInformationManagement
{
public:
    virtual bool GetLastDeviceConfig(int device, CCaptureDeviceConfiguration& configuration) = 0;
    // No reference is handed out.
    virtual IScheduler* GetLocalStorageScheduler() = 0;

protected:
    ~IDeviceInformationManagement() = default;
};
