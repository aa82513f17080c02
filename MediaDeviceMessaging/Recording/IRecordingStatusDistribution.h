#pragma once

// How the recorders collection has its status told to the monitors. The hub implements it.

class IRecordingStatusDistribution
{
public:
    // To the in-process monitors, then as a message to every monitor.
    virtual void DistributeLocalRecordingStatusToMonitors() = 0;
    // To the local capture-device handlers.
    virtual void DistributeLocalDeviceRecordingStatusToMonitors(bool manual) = 0;

protected:
    ~IRecordingStatusDistribution() = default;
};
