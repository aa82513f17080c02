// The device access checks.

#include "Hub/DeviceAccessControl.h"

#include "Connections/AccessHub.h"
#include "Hub/IProtocolLog.h"
#include "Hub/IUserRegistries.h"
#include "Hub/MessagingProtocolManagement.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/IConnectedDeviceStatus.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/LoggerSeverity.h"
#include "Runtime/Sticky.h"
#include "Wire/CaptureDeviceCommand.h"

namespace
{

// Connections this server opened itself hold every right; null means the hub itself.
bool HoldsEveryRight(CMessagingConnnectionContext* context)
{
    return !context || context->IsServerOpenedLink();
}

} // namespace

bool CDeviceAccessControl::LoggerTakes(IBaseLogger::Severity severity) const
{
    return LoggerWants(m_log.GetLogger(), severity);
}

// Settles the level by the first rule that fits: a link with every right, missing tables
// (forbidden), the connection's monitor channel, then the public level of the device.
EDeviceAccessLevel CDeviceAccessControl::GetDeviceAccessLevel(int device, CMessagingConnnectionContext* context)
{
    // Comes first because it also catches a null context, which the code below dereferences.
    if (HoldsEveryRight(context))
        return EDAL_LEVEL_ADMINISTRATIVE;
    CAccessPermissionTables* tables = m_registries.GetAccessPermissionTables();
    if (!tables)
        return EDAL_LEVEL_FORBIDDEN;
    // Lives until the return, so the channel stays held while it is asked for the level.
    CStickyScope scope;
    if (CMonitorChannel* channel = context->GetMonitorChannel(scope))
        return channel->GetDeviceAccessLevel(device, tables);
    // Reached only by a connection without a monitor channel. The device's public level counts
    // only while unlisted users are allowed; otherwise the answer is forbidden whatever that level
    // is.
    if (!tables->AreUnlistedUsersAllowed())
        return EDAL_LEVEL_FORBIDDEN;
    return tables->GetPublicDeviceAccessLevel(device);
}

// The same order of rules as for a device, but ending in the level that applies when no particular
// device is meant: features asked for with device 0 and server-indexed commands.
EDeviceAccessLevel CDeviceAccessControl::GetDefaultAccessLevel(CMessagingConnnectionContext* context)
{
    if (HoldsEveryRight(context))
        return EDAL_LEVEL_ADMINISTRATIVE;
    CAccessPermissionTables* tables = m_registries.GetAccessPermissionTables();
    if (!tables)
        return EDAL_LEVEL_FORBIDDEN;
    CStickyScope scope;
    if (CMonitorChannel* channel = context->GetMonitorChannel(scope))
        return channel->GetDefaultAccessLevel(tables);
    if (!tables->AreUnlistedUsersAllowed())
        return EDAL_LEVEL_FORBIDDEN;
    return tables->GetDefaultAccessLevel();
}

// Follows the order of GetDeviceAccessLevel but leaves the comparison to the channel or the
// tables. Missing tables give false for any level, while a barred unlisted user is compared as
// holding the forbidden level.
bool CDeviceAccessControl::IsDeviceAccessSufficient(int device, CMessagingConnnectionContext* context,
                                                    EDeviceAccessLevel level)
{
    if (HoldsEveryRight(context))
        return true;
    CAccessPermissionTables* tables = m_registries.GetAccessPermissionTables();
    if (!tables)
        return false;
    CStickyScope scope;
    if (CMonitorChannel* channel = context->GetMonitorChannel(scope))
        return channel->IsDeviceAccessLevelSufficient(device, tables, level);
    // Without an identified user only the unlisted-users rule applies.
    if (!tables->AreUnlistedUsersAllowed())
        return CAccessPermissionTables::IsAccessPermitted(EDAL_LEVEL_FORBIDDEN, level);
    return tables->IsPublicDeviceAccessSufficient(device, level);
}

bool CDeviceAccessControl::VerifyFeatureContextPermissions(int device, EDeviceFeature feature,
                                                           CMessagingConnnectionContext* context)
{
    if (!context)
        return true;
    // Device 0 stands for no particular device and takes the connection's default level; any other
    // identifier, say 7, is looked up as a device.
    EDeviceAccessLevel held =
        device != 0 ? m_access.GetDeviceAccessLevel(device, context) : GetDefaultAccessLevel(context);
    return CAccessPermissionTables::IsAccessPermitted(held, GetRequiredAccessLevelForDeviceFeature(feature));
}

// Decides whether the command may go on, and may also rewrite it. The caller has to pass on this
// same object after a true result, since a copy made earlier would still carry the name and enable
// flag as sent.
bool CDeviceAccessControl::ApplyCommandContextPermissions(SCaptureDeviceCommand& command,
                                                          CMessagingConnnectionContext& context)
{
    // A server-indexed command names a server connection, not a device: it needs
    // administrative rights by the connection's default level, unless this server's storage
    // carries it out and checks it by its rows and files.
    bool serverIndexed = command.IsServerIndexed();
    // True here means only that the decision is left to execution, not that the connection was
    // found to hold the right.
    if (serverIndexed && CMessagingProtocolManagement::IsStorageCommandCheckedOnExecution(command.m_ectType))
        return true;
    // A server-indexed command is not about a device, so its m_iDeviceID is not looked up among
    // the device rights.
    EDeviceAccessLevel held =
        serverIndexed ? GetDefaultAccessLevel(&context) : m_access.GetDeviceAccessLevel(command.m_iDeviceID, &context);
    // The command's own required level is asked for only when it addresses a device.
    EDeviceAccessLevel needed = serverIndexed ? EDAL_LEVEL_ADMINISTRATIVE : command.GetRequiredAccessLevelForCommand();
    if (!CAccessPermissionTables::IsAccessPermitted(held, needed))
    {
        // The record is built only if the logger takes warnings; the command is rejected either
        // way.
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            // A command without a name gives null, logged as an empty string.
            const wchar_t* name = command.GetCommandName();
            CXMLLogMessage record(L"Command Rejection (internal permissions)");
            record.AddParameter(L"Command", name ? name : L"");
            context.AppendMinimalConnectionParameters(record);
            record.Send(m_log.GetLogger(), IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    // The connection has already passed the check for the command itself. This second, stricter
    // test concerns just two of its fields, so failing it does not reject the command but puts the
    // channel's present values in their place.
    if (command.m_ectType == SCaptureDeviceCommand::CT_SET_CHANNEL_ATTRIBUTES &&
        !CAccessPermissionTables::IsAccessPermitted(held, EDAL_LEVEL_ADMINISTRATIVE))
    {
        // Only an administrator may rename or switch a channel through this command.
        CCaptureDeviceStatus status;
        if (m_devices.GetDeviceStatus(command.m_iDeviceID, status))
        {
            std::wstring name;
            // Video, audio and audio-out channels are looked up separately, so the same index can
            // mean a different channel in each. For example, a non-administrator sends the name
            // "Gate" and disable for video channel 1, now called "Yard" and enabled: the command
            // goes on with "Yard" and enabled, its other fields as sent.
            switch (command.m_sctMediaType)
            {
            case SCT_VIDEO_STREAM:
                status.GetVideoChannelName(command.m_iIndex, name);
                command.m_wsName = name;
                command.m_bEnable = status.IsVideoChannelEnabled(command.m_iIndex);
                break;
            case SCT_AUDIO_STREAM:
                status.GetAudioChannelName(command.m_iIndex, name);
                command.m_wsName = name;
                command.m_bEnable = status.IsAudioChannelEnabled(command.m_iIndex);
                break;
            case SCT_AUDIO_OUT_STREAM:
                status.GetAudioOutChannelName(command.m_iIndex, name);
                command.m_wsName = name;
                command.m_bEnable = status.IsAudioOutChannelEnabled(command.m_iIndex);
                break;
            default: break;
            }
        }
    }
    return true;
}
