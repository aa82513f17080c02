#pragma once

// The pass-through to the devices' own web interfaces under "/DeviceInterface/". Created by
// the program entry as AutoDeleteThreadObjectImpl<CDeviceInterfaceWebExtension>. Its monitor
// part (local monitor identifier 3) holds a reference on the hub from SetMessagingProtocol
// until ReleaseResources.

#include "Registry/MonitorBehaviorBase.h"

class CDeviceInterfaceWebExtension : public CMonitorBehaviorBase
{
public:
    CDeviceInterfaceWebExtension();

    CDeviceInterfaceWebExtension(const CDeviceInterfaceWebExtension&) = delete;
    CDeviceInterfaceWebExtension& operator=(const CDeviceInterfaceWebExtension&) = delete;

protected:
    ~CDeviceInterfaceWebExtension() override;
};
