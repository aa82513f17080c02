// The hub's device access checks: the level a connection holds for a device, features and
// commands against the levels they need.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Hub/AccessPermissionTables.h"
#include "Registry/MonitorChannel.h"
#include "Wire/CaptureDeviceCommand.h"

EDeviceAccessLevel CMessagingProtocolManagement::GetDeviceAccessLevel(int, CMessagingConnnectionContext*)
{
    return EDAL_LEVEL_FORBIDDEN;
}

EDeviceAccessLevel CMessagingProtocolManagement::GetDefaultAccessLevel(CMessagingConnnectionContext*)
{
    return EDAL_LEVEL_FORBIDDEN;
}

bool CMessagingProtocolManagement::IsDeviceAccessSufficient(int, CMessagingConnnectionContext*, EDeviceAccessLevel)
{
    return false;
}

bool CMessagingProtocolManagement::VerifyFeatureContextPermissions(int, EDeviceFeature, CMessagingConnnectionContext*)
{
    return false;
}

bool CMessagingProtocolManagement::ApplyCommandContextPermissions(SCaptureDeviceCommand&,
                                                                  CMessagingConnnectionContext&)
{
    return false;
}
