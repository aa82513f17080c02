#pragma once

// The records of connected devices that the recorders collection reads for its recordings
// and triggers. The hub implements it. Each getter is false when the hub holds no record.

class CCaptureDeviceConfiguration;
class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
struct SGeoFences;
struct SLocationPacket;

class IRecordedDeviceRecords
{
public:
    virtual bool GetDeviceStatus(int device, CCaptureDeviceStatus& status) = 0;
    virtual bool GetDeviceConfig(int device, CCaptureDeviceConfiguration& configuration) = 0;
    virtual bool GetDeviceStatusExtension(int device, CCaptureDeviceStatusExtension& extension) = 0;
    virtual bool GetDeviceLocation(int device, SLocationPacket& location) = 0;
    virtual bool GetDeviceGeoFences(int device, SGeoFences& fences) = 0;
    virtual bool IsLocalDevice(int device) = 0;
    virtual bool HasDevice(int device) = 0;

protected:
    ~IRecordedDeviceRecords() = default;
};
