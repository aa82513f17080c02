// The administration extension's side of the automatic device backups: the lists the devices
// answer with, the backup check of the sleep management and the backup part of the device
// hooks.

#include "ServerAdminWebExtension/ServerAdminWebExtension.h"

#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "Runtime/StateReport.h"
#include "ServerAdminWebExtension/BackupDeviceEntry.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/MonitorMessage.h"

// A list from a device without a backup entry is dropped silently, because the lookup gives null
// and nothing else runs.
void CServerAdminWebExtension::AcceptMediaFilesList(const SMonitorMessage& message)
{
    CFunctionSwitch fs("SAWE::AMFL");
    CStickyScope scope;
    if (CBackupDeviceEntry* entry = GetDeviceBackupSettings()->GetDeviceEntry(message.m_iDeviceID, scope))
        entry->ProcessMediaFilesList(message.m_wsDirectory, message.m_vMediaFiles);
}

// Answers true only when the device has a backup entry and that entry is active; an unknown device
// counts as not backing up. Each call writes its result to the log when warnings are taken,
// whichever way it turned out.
bool CServerAdminWebExtension::IsBackingUpDeviceRecordings(int iDeviceID)
{
    CStickyScope scope;
    CBackupDeviceEntry* entry = GetDeviceBackupSettings()->GetDeviceEntry(iDeviceID, scope);
    bool result = entry && entry->IsActive();
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Device Backup Check");
        record.AddParameter(L"Device ID", iDeviceID);
        record.AddParameter(L"Result", result ? L"True" : L"False");
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    return result;
}

// The flag is handed on to the entry and is not touched when the device has none, so the caller
// must initialise it.
void CServerAdminWebExtension::ApplyDeviceStatusOnBackupEntry(const CCaptureDeviceStatus& status, bool& changed)
{
    CStickyScope scope;
    if (CBackupDeviceEntry* entry = GetDeviceBackupSettings()->GetDeviceEntry(status.m_iDeviceID, scope))
        entry->ApplyDeviceStatus(status, changed);
}

void CServerAdminWebExtension::ProcessStatusExtWithBackupEntry(const CCaptureDeviceStatusExtension& extension)
{
    CStickyScope scope;
    if (CBackupDeviceEntry* entry = GetDeviceBackupSettings()->GetDeviceEntry(extension.m_iDeviceID, scope))
        entry->ProcessStatusExtension(extension);
}

// Only two event types have an effect here. A disconnection deactivates the entry and leaves the
// flag alone, while a rename sets the flag even if the new name equals the old one. The flag is
// never cleared, so a true set earlier by the caller survives.
void CServerAdminWebExtension::HandleDeviceEventOnBackupEntry(const SCaptureDeviceEvent& event, bool& changed)
{
    CStickyScope scope;
    CBackupDeviceEntry* entry = GetDeviceBackupSettings()->GetDeviceEntry(event.m_iDeviceID, scope);
    if (!entry)
        return;
    if (event.m_eetType == SCaptureDeviceEvent::ET_DEVICE_DISCONNECTED)
        entry->Deactivate();
    else if (event.m_eetType == SCaptureDeviceEvent::ET_DEVICE_RENAME)
    {
        entry->SetDeviceName(event.m_wsName);
        changed = true;
    }
}
