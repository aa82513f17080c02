#pragma once

// What a media recorder uses of the hub: the device's last records, and what its writer
// asks (IRecordingStreamHeaders). The hub implements it; recorders count it.

#include "Recording/IRecordingStreamHeaders.h"

class CCaptureDeviceConfiguration;
class CCaptureDeviceRules;
class CCaptureDeviceStatus;

class IMediaRecorderManagement : public IRecordingStreamHeaders
{
public:
    virtual bool GetLastDeviceConfig(int device, CCaptureDeviceConfiguration& configuration) = 0;
    virtual bool GetLastDeviceStatus(int device, CCaptureDeviceStatus& status) = 0;
    virtual bool GetDeviceRules(int device, CCaptureDeviceRules& rules) = 0;

protected:
    ~IMediaRecorderManagement() = default;
};
