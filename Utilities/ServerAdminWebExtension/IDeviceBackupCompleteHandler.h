#pragma once

// Told by a device backup at the end of each full pass over the device's recordings (the
// administration extension then lets the device go to sleep). Not counted.

class IDeviceBackupCompleteHandler
{
public:
    virtual void HandleDeviceBackupComplete(int iDeviceID) = 0;

protected:
    ~IDeviceBackupCompleteHandler() = default;
};
