#pragma once

#include "Wire/MessagingEnumerations.h"

class CMessagingConnnectionContext;

// The access checks of requests that name a device feature or no device at all.
class IDeviceAccessChecks
{
public:
    // The level of a connection when no device is named.
    virtual EDeviceAccessLevel GetDefaultAccessLevel(CMessagingConnnectionContext* context) = 0;
    virtual bool VerifyFeatureContextPermissions(int device, EDeviceFeature feature,
                                                 CMessagingConnnectionContext* context) = 0;

protected:
    ~IDeviceAccessChecks() = default;
};
