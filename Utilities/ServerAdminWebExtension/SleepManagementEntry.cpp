/*
 * Holds the sleep setting of a device, stores it as XML, turns it into a command and works out
 * when the device should be back. The action type decides which value counts: m_iMinutes is an
 * interval for repeating and a minute of the day for daily, while m_wstrTime is a local date and
 * time for temporary. ApplyOnDevice has PrepareSleepCommand check the action and build the
 * command, then sends it or logs the refusal. SetLastSeen records the moment from which
 * GetWakeupDueTime counts for repeating and daily actions, and ScheduleWakeupTest turns the due
 * time into a delay. Moments are Unix seconds; texts are local time.
 */
#include "ServerAdminWebExtension/SleepManagementEntry.h"

#include <cstdio>
#include <cwchar>

#include "Data/XMLBinding.h"
#include "Data/XMLLogMessage.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/StateReport.h"
#include "Wire/CaptureDeviceCommand.h"

// SyncXML stores these texts, so changing one makes settings saved with the old text unrecognised.
const SSleepManagementActionTypeEnum g_vsmateSleepManagementActionTypes[5] = {
    {SMAT_UNDEFINED, L"Undefined"}, {SMAT_REPEATING, L"Repeating"}, {SMAT_DAILY, L"Daily"},
    {SMAT_TEMPORARY, L"Temporary"}, {SMAT_INDEFINITE, L"Indefinite"},
};

const char SSleepManagementEntry::WAKEUP_TEST_TASK[] = "device wakeup test";

namespace
{

const wchar_t TYPE_NAME[] = L"vuz:Type";
const wchar_t NAME_NAME[] = L"vuz:Name";
const wchar_t MINUTES_NAME[] = L"vuz:Minutes";
const wchar_t TIME_NAME[] = L"vuz:Time";
const wchar_t MAX_WAKEUP_NAME[] = L"vuz:MaxWakeupMinutes";
const wchar_t SHUTDOWNS_NAME[] = L"vuz:NumShutdowns";
const wchar_t LAST_SEEN_NAME[] = L"vuz:LastSeenTime";
const wchar_t LATE_NAME[] = L"vuz:Late";
const wchar_t LIMIT_NAME[] = L"vuz:OperationLimit";
const wchar_t PORT_WAKEUP_NAME[] = L"vuz:PortWakeup";
const wchar_t BATTERY_NAME[] = L"vuz:Battery";
const wchar_t PARTIAL_POWER_NAME[] = L"vuz:PartialPower";

bool HasMinutes(ESleepManagementActionType type)
{
    return type == SMAT_REPEATING || type == SMAT_DAILY;
}

// Relies on SMAT_UNDEFINED and SMAT_INDEFINITE being the lowest and highest values of the
// enumeration.
bool IsKnownType(ESleepManagementActionType type)
{
    return type >= SMAT_UNDEFINED && type <= SMAT_INDEFINITE;
}

long long CurrentTime()
{
    return mu::GetCurrentUTCTime();
}

const wchar_t* LimitName(EDeviceOperationLimit limit)
{
    const wchar_t* name = mu::syncxml::FindEnumName(g_DeviceOperationLimits, limit);
    return name ? name : L"Unknown";
}

} // namespace

// The maximum wakeup time starts at -1, which GetWakeupDueTime takes as no wakeup test; the
// undefined action makes PrepareSleepCommand refuse until a type is set.
SSleepManagementEntry::SSleepManagementEntry()
    : m_eActionType(SMAT_UNDEFINED),
      m_eOperationLimit(EDOL_COMPLETE_SHUTDOWN),
      m_iMinutes(0),
      m_iNumShutdowns(0),
      m_iPortWakeupMinutes(0),
      m_iMaxWakeupMinutes(-1),
      m_dPartialBatteryPower(-1.0),
      m_bLate(false),
      m_bPortWakeup(false),
      m_bStatusExtensionSeen(false),
      m_llLastSeen(0)
{
}

// Copies member by member, so a member added to the struct must be added here too or assignment
// silently leaves it behind.
SSleepManagementEntry& SSleepManagementEntry::operator=(const SSleepManagementEntry& other)
{
    m_eActionType = other.m_eActionType;
    m_eOperationLimit = other.m_eOperationLimit;
    m_iMinutes = other.m_iMinutes;
    m_iNumShutdowns = other.m_iNumShutdowns;
    m_iPortWakeupMinutes = other.m_iPortWakeupMinutes;
    m_iMaxWakeupMinutes = other.m_iMaxWakeupMinutes;
    m_dPartialBatteryPower = other.m_dPartialBatteryPower;
    m_wstrName = other.m_wstrName;
    m_wstrTime = other.m_wstrTime;
    m_wstrLastSeenTime = other.m_wstrLastSeenTime;
    m_bLate = other.m_bLate;
    m_bPortWakeup = other.m_bPortWakeup;
    m_bStatusExtensionSeen = other.m_bStatusExtensionSeen;
    m_llLastSeen = other.m_llLastSeen;
    return *this;
}

// The type comes first because on loading it decides which of the minutes and the time is read.
// m_llLastSeen is not stored; after a load GetLastSeenMoment works from the text instead.
void SSleepManagementEntry::SyncXML(CEasyXMLNode& node, bool bSave)
{
    SyncXMLAttributeEnum(node, TYPE_NAME, g_wszProductNamespaceURI, g_vsmateSleepManagementActionTypes, bSave,
                         m_eActionType);
    SyncAttribute(node, NAME_NAME, bSave, m_wstrName);
    if (HasMinutes(m_eActionType))
        SyncAttribute(node, MINUTES_NAME, bSave, m_iMinutes);
    else if (m_eActionType == SMAT_TEMPORARY)
        SyncAttribute(node, TIME_NAME, bSave, m_wstrTime);
    SyncAttribute(node, MAX_WAKEUP_NAME, bSave, m_iMaxWakeupMinutes);
    SyncAttribute(node, SHUTDOWNS_NAME, bSave, m_iNumShutdowns);
    SyncAttribute(node, LAST_SEEN_NAME, bSave, m_wstrLastSeenTime);
    SyncAttribute(node, LATE_NAME, bSave, m_bLate);
    SyncXMLAttributeEnum(node, LIMIT_NAME, g_wszProductNamespaceURI, g_DeviceOperationLimits, bSave,
                         m_eOperationLimit);
    // When the child node is not valid, the member keeps the value it had.
    CEasyXMLNode portWakeup = node.SyncChild(PORT_WAKEUP_NAME, g_wszProductNamespaceURI, bSave);
    if (portWakeup.IsValid())
        SyncAttribute(portWakeup, MINUTES_NAME, bSave, m_iPortWakeupMinutes);
    CEasyXMLNode battery = node.SyncChild(BATTERY_NAME, g_wszProductNamespaceURI, bSave);
    if (battery.IsValid())
        SyncAttribute(battery, PARTIAL_POWER_NAME, bSave, m_dPartialBatteryPower);
}

// On false neither the command nor the record has been touched and the count has not moved, so the
// caller can drop them.
bool SSleepManagementEntry::PrepareSleepCommand(int iDeviceID, long long now, SCaptureDeviceCommand& command,
                                                CXMLLogMessage& record)
{
    std::wstring problem;
    // The undefined action is tested separately because CheckAction accepts it. The problem text
    // is dropped here; LogRefusedAction works it out again.
    if (!IsKnownType(m_eActionType) || m_eActionType == SMAT_UNDEFINED || !CheckAction(problem))
        return false;
    command.m_iDeviceID = iDeviceID;
    command.m_edolOperationLimit = m_eOperationLimit;
    record.AddParameter(L"Device ID", iDeviceID);
    record.AddParameter(L"Limit", LimitName(m_eOperationLimit));
    switch (m_eActionType)
    {
    case SMAT_REPEATING:
        command.m_ectType = SCaptureDeviceCommand::CT_SLEEP_MINUTES;
        command.m_iValue = m_iMinutes;
        record.AddParameter(L"Minutes", command.m_iValue);
        break;
    case SMAT_DAILY:
    {
        // The minutes that pass until the local clock shows the daily time (a daily time less than
        // two minutes ahead counts as tomorrow's), counted from the start of the present minute:
        // across a daylight-saving change the local clock gains or loses an hour on the way.
        mu::STimeComponents local;
        UnixToLocal(now, local);
        // At 10:00:30 with a daily time of 10:05, counting from 10:00:00 gives 300 seconds, so 5
        // minutes; counting from now would give 270 seconds, cut down to 4.
        long long minuteStart = now - local.m_iSecond;
        command.m_ectType = SCaptureDeviceCommand::CT_SLEEP_MINUTES;
        // From 22:00 to 07:00 this is 540 minutes on an ordinary night, and 480 or 600 when the
        // clock moves an hour forward or back.
        command.m_iValue = static_cast<int>((NextDailyTime(m_iMinutes, now) - minuteStart) / 60);
        record.AddParameter(L"Minutes", command.m_iValue);
        break;
    }
    case SMAT_TEMPORARY:
        command.m_ectType = SCaptureDeviceCommand::CT_SLEEP_UNTIL;
        command.m_wsTime = m_wstrTime;
        record.AddParameter(L"Until", m_wstrTime);
        break;
    // Just SMAT_INDEFINITE arrives here, as the test at the top has turned away the undefined and
    // unknown types.
    default:
        command.m_ectType = SCaptureDeviceCommand::CT_SLEEP_INDEFINITELY;
        break;
    }
    // Counts the commands built, before it is known whether a monitor is there to send them.
    ++m_iNumShutdowns;
    record.AddParameter(L"Count", m_iNumShutdowns);
    return true;
}

// Sets changed to true but never to false, so the caller initialises it and can gather the result
// over several entries.
void SSleepManagementEntry::ApplyOnDevice(int iDeviceID, CMonitorBehaviorBase* monitor, bool& changed,
                                          IXMLLogger* logger, long long now)
{
    CFunctionSwitch fs("SSME::AOD");
    SCaptureDeviceCommand command;
    CXMLLogMessage record(L"Apply Device Sleep State");
    if (!PrepareSleepCommand(iDeviceID, now, command, record))
    {
        LogRefusedAction(iDeviceID, logger);
        return;
    }
    if (logger && IBaseLogger::SEV_WARNING >= logger->GetLowestLoggerServerity())
        record.Send(logger, IBaseLogger::SEV_WARNING);
    // The shutdown count has grown, so the entry differs from its stored form even when there is
    // no monitor to take the command.
    changed = true;
    if (monitor)
        monitor->SendCommandToDevice(command, true);
}

void SSleepManagementEntry::ApplyOnDevice(int iDeviceID, CMonitorBehaviorBase* monitor, bool& changed,
                                          IXMLLogger* logger)
{
    ApplyOnDevice(iDeviceID, monitor, changed, logger, CurrentTime());
}

void SSleepManagementEntry::GetDisplayedAction(std::string& text) const
{
    char buffer[128];
    switch (m_eActionType)
    {
    case SMAT_UNDEFINED:
        text = "Now";
        break;
    case SMAT_REPEATING:
        mu::GetTimeSpanStringMinutes(m_iMinutes, buffer, sizeof(buffer));
        text = std::string("Every ") + buffer;
        break;
    case SMAT_DAILY:
        // A value of 615 is shown as "Daily at 10:15".
        std::snprintf(buffer, sizeof(buffer), "Daily at %02d:%02d", m_iMinutes / 60, m_iMinutes % 60);
        text = buffer;
        break;
    case SMAT_TEMPORARY:
    {
        std::string time;
        mu::ConvertString(m_wstrTime.data(), static_cast<int>(m_wstrTime.size()), time);
        text = "At " + time;
        break;
    }
    case SMAT_INDEFINITE:
        text = "Externally";
        break;
    default:
        text = "Unknown";
        break;
    }
}

void SSleepManagementEntry::GetDisplayedPortWakeupTime(std::string& text) const
{
    if (m_iPortWakeupMinutes < 0)
        text = "Unlimited";
    else if (m_iPortWakeupMinutes == 0)
        text = "None";
    else
        text = std::to_string(m_iPortWakeupMinutes) + " minutes";
}

void SSleepManagementEntry::GetDisplayedMaxWakeupTime(std::string& text) const
{
    // Zero and negative values read alike here, as GetWakeupDueTime treats them alike.
    if (m_iMaxWakeupMinutes <= 0)
        text = "Undefined";
    else
        text = std::to_string(m_iMaxWakeupMinutes) + " minutes";
}

// Parses into a local, so the caller's time is unchanged on failure.
bool SSleepManagementEntry::ParseTime(const std::wstring& text, mu::STimeComponents& time)
{
    mu::STimeComponents parsed;
    if (!mu::GetTimeComponentsFromString(text, parsed))
        return false;
    // The month is checked before the day because the number of days is looked up by month: 31
    // April is refused, since April has 30. A second of 60 is refused too.
    if (parsed.m_iMonth < 1 || parsed.m_iMonth > 12 || parsed.m_iDay < 1 ||
        parsed.m_iDay > mu::GetNumDaysInMonth(parsed.m_iMonth, parsed.m_iYear) || parsed.m_iHour < 0 ||
        parsed.m_iHour > 23 || parsed.m_iMinute < 0 || parsed.m_iMinute > 59 || parsed.m_iSecond < 0 ||
        parsed.m_iSecond > 59)
        return false;
    time = parsed;
    return true;
}

void SSleepManagementEntry::FormatTime(const mu::STimeComponents& time, std::wstring& text)
{
    mu::GetTimeComponentsAsString(time, text);
}

// In the hour repeated when clocks go back, two moments share one local time, so a moment passed
// through UnixToLocal and back may come out an hour off.
long long SSleepManagementEntry::LocalToUnix(const mu::STimeComponents& time)
{
    unsigned long long seconds = 0;
    mu::SetLocalTimeComponents(seconds, time);
    return static_cast<long long>(seconds);
}

void SSleepManagementEntry::UnixToLocal(long long seconds, mu::STimeComponents& time)
{
    mu::GetLocalTimeComponents(static_cast<unsigned long long>(seconds), time);
}

// Expects a minute of the day from 0 to below MINUTES_PER_DAY; both callers check this first. The
// result lies on the local date of the moment or on the next one.
long long SSleepManagementEntry::NextDailyTime(int minuteOfDay, long long moment)
{
    mu::STimeComponents local;
    UnixToLocal(moment, local);
    // At 10:00, minute 600 of the day, a daily time of 10:01 is 601 and not above 601, so it means
    // tomorrow; 10:02 is still today.
    bool tomorrow = !(minuteOfDay > local.GetNumDayMinutes() + 1);
    local.m_iHour = minuteOfDay / 60;
    local.m_iMinute = minuteOfDay % 60;
    local.m_iSecond = 0;
    if (tomorrow)
    {
        // Noon of the next day, whatever the length of this one, then its clock time.
        mu::STimeComponents noon = local;
        noon.m_iHour = 12;
        noon.m_iMinute = 0;
        // Across a clock change the 24 hours end at 11:00 or 13:00, still on the next date.
        // Starting from 23:30 they could end at 00:30 two dates on. Going through Unix time also
        // carries over the end of a month or year.
        UnixToLocal(LocalToUnix(noon) + 24 * 3600, noon);
        // The date alone is taken over; the hour and minute set above stay, and the final
        // conversion applies the clock offset of that date.
        local.m_iYear = noon.m_iYear;
        local.m_iMonth = noon.m_iMonth;
        local.m_iDay = noon.m_iDay;
    }
    return LocalToUnix(local);
}

// Prefers the exact number, which has no doubt about a repeated hour, over the text. Returns 0
// when neither gives a moment, which callers take as not known.
long long SSleepManagementEntry::GetLastSeenMoment() const
{
    if (m_llLastSeen > 0)
        return m_llLastSeen;
    mu::STimeComponents seen;
    return ParseTime(m_wstrLastSeenTime, seen) ? LocalToUnix(seen) : 0;
}

// Sets text and number together; setting the text alone would leave GetLastSeenMoment answering
// with the older number.
void SSleepManagementEntry::SetLastSeen(long long moment)
{
    mu::STimeComponents local;
    UnixToLocal(moment, local);
    FormatTime(local, m_wstrLastSeenTime);
    m_llLastSeen = moment;
}

// True means that the entry was altered and its action is now undefined. This happens to a
// temporary action whose time has passed or cannot be parsed; a time equal to now is kept, and so
// is the text in m_wstrTime.
bool SSleepManagementEntry::ValidateFutureTime(long long now)
{
    if (m_eActionType != SMAT_TEMPORARY)
        return false;
    mu::STimeComponents until;
    if (ParseTime(m_wstrTime, until) && LocalToUnix(until) >= now)
        return false;
    m_eActionType = SMAT_UNDEFINED;
    return true;
}

bool SSleepManagementEntry::ValidateFutureTime()
{
    return ValidateFutureTime(CurrentTime());
}

// Judges the form of the values, not whether they still make sense now: a temporary time in the
// past passes, and ValidateFutureTime deals with it. The problem is written on false and otherwise
// left alone.
bool SSleepManagementEntry::CheckAction(std::wstring& problem) const
{
    mu::STimeComponents time;
    switch (m_eActionType)
    {
    case SMAT_UNDEFINED:
    case SMAT_INDEFINITE:
        return true;
    case SMAT_REPEATING:
        if (m_iMinutes >= 1)
            return true;
        problem = L"Invalid repeat value";
        return false;
    case SMAT_DAILY:
        if (m_iMinutes >= 0 && m_iMinutes < MINUTES_PER_DAY)
            return true;
        problem = L"Invalid time of day";
        return false;
    case SMAT_TEMPORARY:
        if (ParseTime(m_wstrTime, time))
            return true;
        problem = L"Invalid date or time";
        return false;
    default:
        problem = L"Invalid sleep action";
        return false;
    }
}

void SSleepManagementEntry::LogRefusedAction(int iDeviceID, IXMLLogger* logger) const
{
    std::wstring problem;
    // CheckAction comes last because it also fills in the reason logged below. Undefined and
    // unknown types leave silently, so what gets logged is a known action with an unusable value.
    if (m_eActionType == SMAT_UNDEFINED || !IsKnownType(m_eActionType) || CheckAction(problem))
        return;
    if (!logger || IBaseLogger::SEV_WARNING < logger->GetLowestLoggerServerity())
        return;
    CXMLLogMessage record(L"Sleep action not applied");
    record.AddParameter(L"Device ID", iDeviceID);
    record.AddParameter(L"Reason", problem);
    record.Send(logger, IBaseLogger::SEV_WARNING);
}

// False means that no return is expected, and due is left alone. True with due 0 means that a
// return is expected but the moment to count from, or the time itself, is missing or unusable.
bool SSleepManagementEntry::GetWakeupDueTime(long long& due) const
{
    if (m_iMaxWakeupMinutes <= 0)
        return false;
    // Widened before multiplying, so a large number of minutes cannot overflow an int.
    long long tolerance = static_cast<long long>(m_iMaxWakeupMinutes) * 60;
    mu::STimeComponents until;
    switch (m_eActionType)
    {
    case SMAT_REPEATING:
    {
        long long seen = GetLastSeenMoment();
        // Last seen at 1,000,000 with a repeat of 30 minutes and a tolerance of 10, the device is
        // due at 1,000,000 + 1,800 + 600 = 1,002,400.
        due = seen > 0 ? seen + static_cast<long long>(m_iMinutes) * 60 + tolerance : 0;
        return true;
    }
    case SMAT_DAILY:
    {
        long long seen = GetLastSeenMoment();
        // The range is tested here because this path does not pass through CheckAction.
        // NextDailyTime applies the same two-minute rule as the sleep command: a device seen at
        // 10:14 with a daily time of 10:15 is due the next day.
        due = seen > 0 && m_iMinutes >= 0 && m_iMinutes < MINUTES_PER_DAY ? NextDailyTime(m_iMinutes, seen) + tolerance
                                                                           : 0;
        return true;
    }
    case SMAT_TEMPORARY:
        due = ParseTime(m_wstrTime, until) ? LocalToUnix(until) + tolerance : 0;
        return true;
    default:
        return false;
    }
}

bool SSleepManagementEntry::ScheduleWakeupTest(int iDeviceID, IScheduler* scheduler,
                                               PFN_ScheduledTimeArrived callback, void* context, long long now)
{
    long long due = 0;
    if (!scheduler || !GetWakeupDueTime(due))
        return false;
    // Also catches a due time of 0, the mark for an unknown moment. A due time equal to now passes
    // and gives a delay of zero.
    if (due < now)
        return false;
    // Seconds become microseconds: a device due in 90 seconds gives 90,000,000. The device ID goes
    // along as the last argument, next to the caller's context.
    return scheduler->Schedule((due - now) * 1000000LL, WAKEUP_TEST_TASK, nullptr, callback, nullptr, context,
                               iDeviceID);
}

bool SSleepManagementEntry::ScheduleWakeupTest(int iDeviceID, IScheduler* scheduler,
                                               PFN_ScheduledTimeArrived callback, void* context)
{
    return ScheduleWakeupTest(iDeviceID, scheduler, callback, context, CurrentTime());
}
