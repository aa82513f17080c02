#pragma once

// What the local capture-device handlers use of the hub: their introductions and messages to
// monitors, and the clock they tune. The hub implements it; it is not counted.

class CMessagingConnnectionContext;
class CStringsVector;
class IHasCaptureDeviceInformation;
struct SMonitorMessage;
namespace mu
{
struct STimeComponents;
}

class ICaptureDeviceHandlersManagement
{
public:
    virtual bool BuildDeviceConnectionMessagesForMonitor(IHasCaptureDeviceInformation* info, CStringsVector* texts,
                                                         CMessagingConnnectionContext* context) = 0;
    virtual bool DistributeMonitorMessage(SMonitorMessage& message, int sendFlags) = 0;
    virtual void SetTime(const mu::STimeComponents& time) = 0;

protected:
    ~ICaptureDeviceHandlersManagement() = default;
};
