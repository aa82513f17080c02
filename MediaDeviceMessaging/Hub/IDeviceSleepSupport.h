#pragma once

// What the sleep management of battery devices uses of the hub: whether a device is connected,
// how many of its input ports are in alarm, and the server's own device events (the oversleep
// alarm). The hub implements it; holders reach it through the in-process monitor's hub.

struct SCaptureDeviceEvent;

class IDeviceSleepSupport
{
public:
    virtual bool HasDevice(int device) = 0;
    virtual int GetNumDeviceInputPortsInAlarmState(int device) = 0;
    // Applied and sent to the monitors entitled to the device, connected or not.
    virtual void DistributeDeviceEvent(SCaptureDeviceEvent& event) = 0;

protected:
    ~IDeviceSleepSupport() = default;
};
