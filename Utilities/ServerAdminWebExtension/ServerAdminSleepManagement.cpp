// The administration extension's sleep management of battery devices: the device hooks, the
// two scheduled tasks, the decision of when a device is sent to sleep, and the sleep pages as
// the user web area reaches them.

#include "ServerAdminWebExtension/ServerAdminWebExtension.h"

#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "Hub/IDeviceSleepSupport.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/CaptureDeviceHandler.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"
#include "Runtime/StateReport.h"
#include "ServerAdminWebExtension/ServerAdminSleepPages.h"
#include "ServerAdminWebExtension/SleepableDevicesMap.h"
#include "Wire/BatteryStatusReport.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/CaptureDeviceEvent.h"

// Device statuses, events and battery reports update a per-device entry in the map returned by
// GetSleepManagement, and DecideSleep turns that entry, together with backup and input alarm
// state, into no action, an immediate command or a delayed task. Both ApplySleepManagement
// overloads carry out the decision, and the delayed task ends in the same SendSleepCommand as the
// immediate path by entry. A disconnection arms a second task that marks the device late unless a
// connection removes it first. The scheduler pointer is read under m_meScheduler, since scheduled
// work and incoming events share it. Handlers gather a changed flag and ask for one save at their
// end.
const char CServerAdminWebExtension::SLEEP_TASK[] = "set device to sleep";

namespace
{
const long long MICROSECONDS_PER_MINUTE = 60000000LL;
// The battery report's flag: the partial battery power is known.
const unsigned int BATTERY_PARTIAL_POWER_KNOWN = 4;
} // namespace

// The checks run from cheapest to most involved, and the first that holds the device awake wins.
// With m_bPortWakeup set, -1 minutes gives SD_NONE, 0 gives SD_NOW and 5 gives SD_DELAYED; with it
// clear, 5 minutes still gives SD_NOW, because the delay applies only after a port wake-up. This
// is more than a query: an input in alarm also removes the pending sleep task.
CServerAdminWebExtension::ESleepDecision CServerAdminWebExtension::DecideSleep(int iDeviceID,
                                                                               const SSleepManagementEntry& entry)
{
    if (entry.m_eActionType == SMAT_UNDEFINED)
        return SD_NONE;
    if (IsBackingUpDeviceRecordings(iDeviceID))
        return SD_NONE;
    // Woken by an input port with no limit: it stays awake.
    if (entry.m_bPortWakeup && entry.m_iPortWakeupMinutes < 0)
        return SD_NONE;
    // Stays 0 when no hub is available, so the device then counts as having no input in alarm.
    int inAlarm = 0;
    {
        // The inner block ends the hub scope before the scheduler mutex is taken below, so the two
        // are not held together.
        CStickyScope hubScope;
        if (IDeviceSleepSupport* hub = GetMessagingProtocol<IDeviceSleepSupport>(hubScope))
            inAlarm = hub->GetNumDeviceInputPortsInAlarmState(iDeviceID);
    }
    if (inAlarm >= 1)
    {
        // Sleep waits for the next status or input-port event.
        CMutexProtection schedulerLock(m_meScheduler, 0xFFFFFFFFUL);
        // A delay armed earlier must go, because SetDeviceToSleep sends the command without asking
        // DecideSleep again and would put the device to sleep in mid-alarm.
        if (IScheduler* scheduler = m_pisScheduler)
            scheduler->RemoveTask(nullptr, &TimeToSetDeviceToSleep, this, iDeviceID);
        return SD_NONE;
    }
    // Negative minutes with m_bPortWakeup set returned earlier, so whatever passes this test has a
    // delay of at least one minute.
    if (entry.m_iPortWakeupMinutes == 0 || !entry.m_bPortWakeup)
        return SD_NOW;
    return SD_DELAYED;
}

// Arms the delayed sleep, replacing one already pending for the device. Repeated statuses or port
// events therefore restart the delay instead of queuing several commands. Without a scheduler
// nothing is armed and the caller is not told.
void CServerAdminWebExtension::ScheduleSetDeviceToSleep(int iDeviceID, int minutes)
{
    CMutexProtection schedulerLock(m_meScheduler, 0xFFFFFFFFUL);
    IScheduler* scheduler = m_pisScheduler;
    if (!scheduler)
        return;
    scheduler->RemoveTask(nullptr, &TimeToSetDeviceToSleep, this, iDeviceID);
    // The product is formed in 64 bits: 36 minutes are 2,160,000,000 microseconds, already more
    // than a 32-bit int holds.
    scheduler->Schedule(static_cast<long long>(minutes) * MICROSECONDS_PER_MINUTE, SLEEP_TASK, nullptr,
                        &TimeToSetDeviceToSleep, nullptr, this, iDeviceID);
}

// Acts on the caller's own entry, which need not be stored in the map yet;
// HandleSleepManagementEntryChange uses it before storing the action. ApplyOnDevice may report a
// change through changed, while the delayed and idle cases leave the flag as it was.
void CServerAdminWebExtension::ApplySleepManagement(int iDeviceID, SSleepManagementEntry* entry, bool& changed)
{
    CFunctionSwitch fs("SAWE::ASM1");
    if (!entry)
        return;
    switch (DecideSleep(iDeviceID, *entry))
    {
    case SD_NOW:
        entry->ApplyOnDevice(iDeviceID, this, changed, m_pxlLogger, GetSleepManagement()->GetCurrentTime());
        break;
    case SD_DELAYED:
        ScheduleSetDeviceToSleep(iDeviceID, entry->m_iPortWakeupMinutes);
        break;
    default:
        break;
    }
}

// Looks the entry up by device. The result tells only whether an entry exists: true is also
// returned when the decision was to do nothing or to wait.
bool CServerAdminWebExtension::ApplySleepManagement(int iDeviceID, bool& changed)
{
    CFunctionSwitch fs("SAWE::ASM2");
    // The decision is made on a copy, outside any map update, because it consults the hub and may
    // lock the scheduler. SendSleepCommand goes back to the stored entry, so what it changes is
    // not lost with this copy.
    CStaticStickyImpl<SSleepManagementEntry> entry;
    if (!GetSleepManagement()->GetEntry(iDeviceID, entry))
        return false;
    switch (DecideSleep(iDeviceID, entry))
    {
    case SD_NOW:
        SendSleepCommand(iDeviceID, changed);
        break;
    case SD_DELAYED:
        ScheduleSetDeviceToSleep(iDeviceID, entry.m_iPortWakeupMinutes);
        break;
    default:
        break;
    }
    return true;
}

// Builds the command inside the map update, where the entry can be adjusted, then logs and sends
// after the update has returned. It can only raise changed, never clear it, so callers may pass a
// flag that earlier steps have already set.
void CServerAdminWebExtension::SendSleepCommand(int iDeviceID, bool& changed)
{
    CFunctionSwitch fs("SAWE::SSC");
    CSleepableDevicesMap* sleep = GetSleepManagement();
    long long now = sleep->GetCurrentTime();
    SCaptureDeviceCommand command;
    CXMLLogMessage record(L"Apply Device Sleep State");
    CStaticStickyImpl<SSleepManagementEntry> refused;
    bool prepared = false;
    sleep->UpdateEntry(iDeviceID, [&](SSleepManagementEntry& entry) {
        // Runs before the command is prepared and with the same now, so both steps judge the entry
        // against one moment.
        entry.ValidateFutureTime(now);
        prepared = entry.PrepareSleepCommand(iDeviceID, now, command, record);
        // Copied out so that the refusal can be logged once the update is over.
        if (!prepared)
            static_cast<SSleepManagementEntry&>(refused) = entry;
    });
    // Also reached when the update found no entry to work on, since prepared is then still false.
    if (!prepared)
    {
        refused.LogRefusedAction(iDeviceID, m_pxlLogger);
        return;
    }
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    // Set before sending: it marks that the entry was prepared for a sleep, not that the device
    // received the command.
    changed = true;
    SendCommandToDevice(command, true);
}

// Saves immediately rather than through SaveSettingsSoon. A failure is logged with the device but
// not returned, so callers carry on as after a success.
void CServerAdminWebExtension::SaveSleepSettings(int iDeviceID)
{
    // SaveSettings has to stay the left operand; the other way round, a logger that takes no
    // errors would prevent the save itself.
    if (!SaveSettings() && LoggerTakes(IBaseLogger::SEV_ERROR))
    {
        CXMLLogMessage record(L"Settings file not saved");
        record.AddParameter(L"Setting", L"Sleep management");
        record.AddParameter(L"Device ID", iDeviceID);
        record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
    }
}

// A status shows the device is back, so it clears the late mark and refreshes the name and wake-up
// cause. Returns false when the device has no sleep entry.
bool CServerAdminWebExtension::ApplyDeviceStatusOnSleepEntry(const CCaptureDeviceStatus& status, bool& changed)
{
    int device = status.m_iDeviceID;
    bool extensionSeen = false;
    bool present = GetSleepManagement()->UpdateEntry(device, [&](SSleepManagementEntry& entry) {
        entry.m_wstrName = status.m_wsDeviceName;
        entry.m_bLate = false;
        entry.m_bPortWakeup = status.m_bPortWakeup;
        extensionSeen = entry.m_bStatusExtensionSeen;
    });
    if (!present)
        return false;
    changed = true;
    // Until the connection's first status extension arrives, the decision is left to
    // ProcessStatusExtWithSleepEntry. The flag was copied out because ApplySleepManagement reads
    // the map itself and is called after the update.
    if (extensionSeen)
        ApplySleepManagement(device, changed);
    return true;
}

// Takes over the battery power and notices the first extension since the last disconnection.
// Returns false when the device has no sleep entry.
bool CServerAdminWebExtension::ProcessStatusExtWithSleepEntry(const CCaptureDeviceStatusExtension& extension,
                                                              bool& changed)
{
    int device = extension.m_iDeviceID;
    double power = extension.GetPartialBatteryPower();
    bool first = false;
    bool powerChanged = false;
    bool present = GetSleepManagement()->UpdateEntry(device, [&](SSleepManagementEntry& entry) {
        // A negative power is ignored and keeps the stored value. With 80 stored, a report of 80
        // changes nothing, 79 is stored and leads to a save, and -1 leaves 80.
        if (power >= 0 && power != entry.m_dPartialBatteryPower)
        {
            entry.m_dPartialBatteryPower = power;
            powerChanged = true;
        }
        if (!entry.m_bStatusExtensionSeen)
        {
            entry.m_bStatusExtensionSeen = true;
            first = true;
        }
    });
    if (!present)
        return false;
    if (powerChanged)
        changed = true;
    // The first status extension after a connection sends the device to sleep.
    if (first)
        ApplySleepManagement(device, changed);
    return true;
}

void CServerAdminWebExtension::AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status)
{
    CFunctionSwitch fs("SAWE::ACDS");
    bool changed = false;
    ApplyDeviceStatusOnSleepEntry(status, changed);
    ApplyDeviceStatusOnBackupEntry(status, changed);
    if (changed)
        SaveSettingsSoon();
}

void CServerAdminWebExtension::AcceptCaptureDeviceStatusExtension(const CCaptureDeviceStatusExtension& extension)
{
    CFunctionSwitch fs("SAWE::ACDSE");
    bool changed = false;
    // A backup this extension starts holds the sleep back.
    ProcessStatusExtWithBackupEntry(extension);
    ProcessStatusExtWithSleepEntry(extension, changed);
    if (changed)
        SaveSettingsSoon();
}

// Feeds a device handler's current state through the same path as arriving messages. The status
// goes first so that m_bPortWakeup is up to date when the extension triggers the sleep decision.
void CServerAdminWebExtension::AcceptLocalDevice(ICaptureDeviceHandler* device)
{
    if (!device)
        return;
    if (const CCaptureDeviceStatus* status = device->GetDeviceStatus())
        AcceptCaptureDeviceStatus(*status);
    if (const CCaptureDeviceStatusExtension* extension = device->GetDeviceStatusExtension())
        AcceptCaptureDeviceStatusExtension(*extension);
}

void CServerAdminWebExtension::HandleDeviceEvent(const SCaptureDeviceEvent& event)
{
    CFunctionSwitch fs("SAWE::HDE");
    int device = event.m_iDeviceID;
    CSleepableDevicesMap* sleep = GetSleepManagement();
    bool changed = false;
    bool save = false;
    switch (event.m_eetType)
    {
    case SCaptureDeviceEvent::ET_DEVICE_CONNECTED:
    {
        CMutexProtection schedulerLock(m_meScheduler, 0xFFFFFFFFUL);
        // The device is back in time, so the oversleep alarm is dropped. A late mark already set
        // is cleared by the next status, not here.
        if (IScheduler* scheduler = m_pisScheduler)
            scheduler->RemoveTask(nullptr, &DeviceOversleepTime, this, device);
        break;
    }
    case SCaptureDeviceEvent::ET_DEVICE_DISCONNECTED:
    {
        long long now = sleep->GetCurrentTime();
        CStaticStickyImpl<SSleepManagementEntry> entry;
        bool present = sleep->UpdateEntry(device, [&](SSleepManagementEntry& held) {
            held.SetLastSeen(now);
            // Cleared so that the first status extension of the next connection triggers a new
            // sleep decision.
            held.m_bStatusExtensionSeen = false;
            held.m_bPortWakeup = false;
            static_cast<SSleepManagementEntry&>(entry) = held;
        });
        changed = present;
        CMutexProtection schedulerLock(m_meScheduler, 0xFFFFFFFFUL);
        if (IScheduler* scheduler = m_pisScheduler)
        {
            // A delayed sleep is pointless once the device is gone, so it is removed even without
            // an entry. The oversleep test is armed only for devices with one, after removing any
            // older test.
            scheduler->RemoveTask(nullptr, &TimeToSetDeviceToSleep, this, device);
            if (present)
            {
                scheduler->RemoveTask(nullptr, &DeviceOversleepTime, this, device);
                entry.ScheduleWakeupTest(device, scheduler, &DeviceOversleepTime, this, now);
            }
        }
        save = changed;
        break;
    }
    case SCaptureDeviceEvent::ET_DEVICE_RENAME:
        save = sleep->UpdateEntry(device, [&](SSleepManagementEntry& held) { held.m_wstrName = event.m_wsName; });
        break;
    case SCaptureDeviceEvent::ET_INPUT_PORT_VALUE_SET:
        // Sleep resumes when the inputs leave alarm, and waits while one is in alarm.
        ApplySleepManagement(device, changed);
        save = changed;
        break;
    default:
        break;
    }
    bool backupChanged = false;
    // The backup side is given the event whatever its type, including types ignored above, and its
    // change shares the single save request below.
    HandleDeviceEventOnBackupEntry(event, backupChanged);
    if (save || backupChanged)
        SaveSettingsSoon();
}

// Only records the charge level; no sleep decision follows from it. A repeated equal level causes
// no save.
void CServerAdminWebExtension::HandleBatteryStatusReport(const SBatteryStatusReport& report)
{
    if (!(report.m_uiFlags & BATTERY_PARTIAL_POWER_KNOWN))
        return;
    int device = static_cast<int>(report.m_uiDeviceID);
    double power = report.m_dChargeLevel;
    bool changed = false;
    GetSleepManagement()->UpdateEntry(device, [&](SSleepManagementEntry& entry) {
        if (power != entry.m_dPartialBatteryPower)
        {
            entry.m_dPartialBatteryPower = power;
            changed = true;
        }
    });
    if (changed)
        SaveSettingsSoon();
}

// Checks an action set by a user, applies it if the device is connected, stores it and saves at
// once. False means it was refused before anything was applied or stored, with the reason in
// problem if the caller passed one.
bool CServerAdminWebExtension::HandleSleepManagementEntryChange(int iDeviceID, SSleepManagementEntry& entry,
                                                                std::wstring* problem)
{
    CFunctionSwitch fs("SAWE::HSMEC");
    std::wstring reason;
    if (iDeviceID <= 0)
        reason = L"Invalid device identifier";
    else
        entry.CheckAction(reason);
    if (!reason.empty())
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Sleep action refused");
            record.AddParameter(L"Device ID", iDeviceID);
            record.AddParameter(L"Reason", reason);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        if (problem)
            *problem = reason;
        return false;
    }
    bool connected = false;
    {
        CStickyScope hubScope;
        if (IDeviceSleepSupport* hub = GetMessagingProtocol<IDeviceSleepSupport>(hubScope))
            connected = hub->HasDevice(iDeviceID);
    }
    bool changed = false;
    // Comes before the entry is stored, so what applying it alters in the entry is handed to
    // SetActionForDevice too. The changed flag is not needed here, because the save below is
    // unconditional.
    if (connected)
        ApplySleepManagement(iDeviceID, &entry, changed);
    entry.m_bLate = false;
    // The page's copy may be older than the entry: a disconnection meanwhile keeps its last seen
    // time and flags.
    CSleepableDevicesMap* sleep = GetSleepManagement();
    sleep->SetActionForDevice(iDeviceID, entry);
    if (!connected)
    {
        CStaticStickyImpl<SSleepManagementEntry> stored;
        // Read back so that the wake-up test is computed from the entry as stored, not from the
        // page's copy.
        bool present = sleep->GetEntry(iDeviceID, stored);
        long long now = sleep->GetCurrentTime();
        CMutexProtection schedulerLock(m_meScheduler, 0xFFFFFFFFUL);
        if (IScheduler* scheduler = m_pisScheduler)
        {
            // The old test belongs to the previous action and is removed even if no new one can be
            // armed.
            scheduler->RemoveTask(nullptr, &DeviceOversleepTime, this, iDeviceID);
            if (present)
                stored.ScheduleWakeupTest(iDeviceID, scheduler, &DeviceOversleepTime, this, now);
        }
    }
    SaveSleepSettings(iDeviceID);
    return true;
}

// Runs when the delay after a port wake-up has elapsed.
void CServerAdminWebExtension::SetDeviceToSleep(int iDeviceID)
{
    CFunctionSwitch fs("SAWE::SDTS");
    bool changed = false;
    SendSleepCommand(iDeviceID, changed);
    if (changed)
        SaveSettingsSoon();
}

// Scheduler callback: context is the extension passed as this to Schedule, and id is the device
// identifier.
void CServerAdminWebExtension::TimeToSetDeviceToSleep(IScheduler*, void* context, int id, bool&)
{
    static_cast<CServerAdminWebExtension*>(context)->SetDeviceToSleep(id);
}

// Runs when a sleeping device has not connected by its expected time. The event is distributed and
// logged even if the device has no entry; only the late mark needs one.
void CServerAdminWebExtension::HandleDeviceOversleep(int iDeviceID)
{
    CFunctionSwitch fs("SAWE::HDO");
    SCaptureDeviceEvent event;
    event.m_eetType = SCaptureDeviceEvent::ET_DEVICE_OVERSLEEP;
    event.m_iDeviceID = iDeviceID;
    {
        CStickyScope hubScope;
        if (IDeviceSleepSupport* hub = GetMessagingProtocol<IDeviceSleepSupport>(hubScope))
            hub->DistributeDeviceEvent(event);
    }
    // Saved with the next change of the settings.
    GetSleepManagement()->UpdateEntry(iDeviceID, [](SSleepManagementEntry& entry) { entry.m_bLate = true; });
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Device Oversleep");
        record.AddParameter(L"Device ID", iDeviceID);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
}

void CServerAdminWebExtension::DeviceOversleepTime(IScheduler*, void* context, int id, bool&)
{
    static_cast<CServerAdminWebExtension*>(context)->HandleDeviceOversleep(id);
}

// DecideSleep answers SD_NONE during a backup, so the decision is taken again here. Its other
// conditions still apply: an input in alarm keeps the device awake.
void CServerAdminWebExtension::HandleDeviceBackupComplete(int iDeviceID)
{
    CFunctionSwitch fs("SAWE::HDBC");
    bool changed = false;
    ApplySleepManagement(iDeviceID, changed);
    if (changed)
        SaveSettingsSoon();
}

bool CServerAdminWebExtension::SleepManagementDevices(const std::wstring& user, IWebServerExtContext* context,
                                                      const CURLParamsMap& parameters, bool withBody)
{
    // The leading :: is needed because the member of the same name hides the free function that
    // builds the page.
    return ::SleepManagementDevices(this, user, context, parameters, withBody);
}

bool CServerAdminWebExtension::EditDeviceSleep(const std::wstring& user, const std::string& token,
                                               IWebServerExtContext* context, const CURLParamsMap& parameters,
                                               bool withBody)
{
    return ::EditDeviceSleep(this, user, token, context, parameters, withBody);
}

bool CServerAdminWebExtension::CancelDeviceSleep(const std::wstring& user, const std::string& token,
                                                 IWebServerExtContext* context, const CURLParamsMap& parameters,
                                                 bool withBody)
{
    return ::CancelDeviceSleep(this, user, token, context, parameters, withBody);
}

bool CServerAdminWebExtension::SetDeviceSleepAction(const std::wstring& user, IWebServerExtContext* context,
                                                    const void* body, int length)
{
    return ::SetDeviceSleepAction(this, user, context, body, length);
}

bool CServerAdminWebExtension::CancelDeviceSleep(const std::wstring& user, IWebServerExtContext* context,
                                                 const void* body, int length)
{
    return ::CancelDeviceSleep(this, user, context, body, length);
}

// Logs a refused page request, limited per remote address through the hub. Without a hub, records
// are written without that limit.
void CServerAdminWebExtension::LogRefusedSleepRequest(IWebServerExtContext* context, const std::wstring& user,
                                                      const char* reason)
{
    std::string address = GetRemoteAddress(context);
    unsigned int suppressed = 0;
    // The logger is asked first, so a record it would not take never reaches the hub's per-address
    // check.
    if (!LoggerTakes(IBaseLogger::SEV_WARNING) ||
        (Hub() && !Hub()->TakesPeerRecord(IBaseLogger::SEV_WARNING, address, suppressed)))
        return;
    CXMLLogMessage record(L"Sleep page request refused");
    record.AddParameter(L"User", user.empty() ? std::wstring(LOGIN_NAME) : user);
    if (!address.empty())
        record.AddParameter(L"Address", address.c_str());
    record.AddParameter(L"Reason", reason);
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}
