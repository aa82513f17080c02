#pragma once

// The pass-through to the devices' own web interfaces under "/DeviceInterface/". Created by
// the program entry as AutoDeleteThreadObjectImpl<CDeviceInterfaceWebExtension>; it holds a
// reference on the hub from SetMessagingProtocol until ReleaseResources.

#include "Runtime/Sticky.h"

class CMessagingProtocolManagement;

class CDeviceInterfaceWebExtension : public virtual ISticky
{
public:
    CDeviceInterfaceWebExtension();

    CDeviceInterfaceWebExtension(const CDeviceInterfaceWebExtension&) = delete;
    CDeviceInterfaceWebExtension& operator=(const CDeviceInterfaceWebExtension&) = delete;

    // Counted.
    void SetMessagingProtocol(CMessagingProtocolManagement* hub);
    // Lets go of the hub.
    void ReleaseResources();

protected:
    virtual ~CDeviceInterfaceWebExtension();

private:
    CMessagingProtocolManagement* m_pmpmHub;
};
