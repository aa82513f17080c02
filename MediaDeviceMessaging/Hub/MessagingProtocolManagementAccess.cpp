// The hub's device access checks: forwards to its CDeviceAccessControl.

#include "Hub/MessagingProtocolManagement.h"

#include "Hub/DeviceAccessControl.h"

// Passes the hub's questions about device access to the access control object it holds, so callers
// need to know only the hub. The methods return the answer as it comes and add no check, lock or
// default of their own. The object must be in place before the first call, since the pointer is
// used without a test. A command goes on by non-const reference, so the call may change it for the
// caller.
EDeviceAccessLevel CMessagingProtocolManagement::GetDeviceAccessLevel(int device, CMessagingConnnectionContext* context)
{
    return m_upDeviceAccessControl->GetDeviceAccessLevel(device, context);
}

EDeviceAccessLevel CMessagingProtocolManagement::GetDefaultAccessLevel(CMessagingConnnectionContext* context)
{
    return m_upDeviceAccessControl->GetDefaultAccessLevel(context);
}

bool CMessagingProtocolManagement::IsDeviceAccessSufficient(int device, CMessagingConnnectionContext* context,
                                                            EDeviceAccessLevel level)
{
    return m_upDeviceAccessControl->IsDeviceAccessSufficient(device, context, level);
}

bool CMessagingProtocolManagement::VerifyFeatureContextPermissions(int device, EDeviceFeature feature,
                                                                   CMessagingConnnectionContext* context)
{
    return m_upDeviceAccessControl->VerifyFeatureContextPermissions(device, feature, context);
}

bool CMessagingProtocolManagement::ApplyCommandContextPermissions(SCaptureDeviceCommand& command,
                                                                  CMessagingConnnectionContext& context)
{
    return m_upDeviceAccessControl->ApplyCommandContextPermissions(command, context);
}
