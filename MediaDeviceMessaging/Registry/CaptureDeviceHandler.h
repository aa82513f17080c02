#pragma once

// An in-process capture device (a local device): the hub shows its records to monitors like
// those of a registered device and hands the commands for it to the object instead of a
// connection.

#include "DeviceModel/HasCaptureDeviceInformation.h"
#include "Wire/MessagingEnumerations.h"

class INetworkCommandContext;
struct SCaptureDeviceCommand;

class ICaptureDeviceHandler : public IHasCaptureDeviceInformation
{
public:
    // The sending connection's command context (may be null) and the command.
    virtual void HandleCaptureDeviceCommand(INetworkCommandContext* sender, SCaptureDeviceCommand& command) = 0;
    virtual void HandleLocalRecorderStatusChange(bool recording) = 0;
    // Not called by the hub.
    virtual void HandleLocalDeviceAttached(bool attached) = 0;
    virtual void HandleLocalDeviceIdle() = 0;
    virtual void HandlePacketSendFailure() = 0;
    virtual void HandleStorageFunctionalState(EStorageFunctionalState state) = 0;

protected:
    ~ICaptureDeviceHandler() = default;
};
