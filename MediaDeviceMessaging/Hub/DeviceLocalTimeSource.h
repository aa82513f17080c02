#pragma once

// Where the hub learns whether a device is known and how its media timestamps map to the
// server's local time base (microseconds of the monotonic clock). The device registry
// answers this once it exists; until then the hub has no source and knows no device.
class IDeviceLocalTimeSource
{
public:
    // False for a device that is not registered. An in-process device gives the timestamp
    // as it is; a registered remote device converts it with its channel's time base.
    virtual bool GetLocalTimestamp(int device, unsigned long long deviceTimestamp,
                                   unsigned long long& localTimestamp) = 0;

protected:
    ~IDeviceLocalTimeSource() = default;
};
