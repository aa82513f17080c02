#pragma once

// The device access checks: the level a connection holds for a device, features and commands
// against the levels they need. Owned by the hub, which forwards its access members here; it
// reads the access tables and device status, and asks the access side of the connections
// (the hub's GetDeviceAccessLevel, which tests may stand in for) where a check needs a
// device's level.

#include "Runtime/LoggerInterfaces.h"
#include "Wire/MessagingEnumerations.h"

class CMessagingConnnectionContext;
class IAccessHub;
class IConnectedDeviceStatus;
class IProtocolLog;
class IUserRegistries;
struct SCaptureDeviceCommand;

class CDeviceAccessControl
{
public:
    CDeviceAccessControl(IUserRegistries& registries, IAccessHub& access, IConnectedDeviceStatus& devices,
                         IProtocolLog& log)
        : m_registries(registries), m_access(access), m_devices(devices), m_log(log)
    {
    }

    CDeviceAccessControl(const CDeviceAccessControl&) = delete;
    CDeviceAccessControl& operator=(const CDeviceAccessControl&) = delete;

    // The access level of the connection to the device: every right for a null context and for
    // a connection this server opened, else its users' best or the unlisted-users rule.
    EDeviceAccessLevel GetDeviceAccessLevel(int device, CMessagingConnnectionContext* context);
    // The level of a connection when no device is named.
    EDeviceAccessLevel GetDefaultAccessLevel(CMessagingConnnectionContext* context);
    bool IsDeviceAccessSufficient(int device, CMessagingConnnectionContext* context, EDeviceAccessLevel level);
    bool VerifyFeatureContextPermissions(int device, EDeviceFeature feature, CMessagingConnnectionContext* context);
    // May rewrite the command (channel name and state of "Set Channel Attributes").
    bool ApplyCommandContextPermissions(SCaptureDeviceCommand& command, CMessagingConnnectionContext& context);

private:
    bool LoggerTakes(IBaseLogger::Severity severity) const;

    IUserRegistries& m_registries;
    IAccessHub& m_access;
    IConnectedDeviceStatus& m_devices;
    IProtocolLog& m_log;
};
