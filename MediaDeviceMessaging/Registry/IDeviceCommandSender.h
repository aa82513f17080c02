#pragma once

// How in-process monitors and the monitor channels send commands to devices. The hub
// implements it; holders of an in-process monitor's hub count it.

#include "Runtime/Sticky.h"

struct SCaptureDeviceCommand;

class IDeviceCommandSender : public virtual ISticky
{
public:
    // A command with no sender connection; false when it is refused or cannot be sent.
    virtual bool SendCommandToDevice(SCaptureDeviceCommand& command, bool ackRequested) = 0;

protected:
    ~IDeviceCommandSender() = default;
};
