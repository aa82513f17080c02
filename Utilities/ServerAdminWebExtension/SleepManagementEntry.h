#pragma once

// The sleep action of one battery device: what the server tells it when it has connected and
// reported its state (sleep some minutes, until a time of day, until a date and time, or until
// an outside trigger), how long an input port may keep it awake, and how late it may come back
// before the monitors hear "Device Oversleep". Kept in the settings file as
// "vuz:SleepManagementAction".
//
// Times are local calendar time in the form "YYYY/MM/DD hh:mm:ss"; they are reckoned as moments
// of the present time zone, so that a wake-up keeps its local time across a daylight-saving
// change. The operations that depend on the present take it as an argument, in Unix seconds (the
// forms without it read the system's clock).

#include <string>

#include "Runtime/CalendarTime.h"
#include "Runtime/Sticky.h"
#include "Runtime/Scheduler.h"
#include "Wire/MessagingEnumerations.h"

class CEasyXMLNode;
class CMonitorBehaviorBase;
class CXMLLogMessage;
class IXMLLogger;
struct SCaptureDeviceCommand;

enum ESleepManagementActionType : int
{
    SMAT_UNDEFINED = 0,   // left awake ("Now")
    SMAT_REPEATING = 1,   // sleep m_iMinutes every time
    SMAT_DAILY = 2,       // sleep until the minute of the day m_iMinutes
    SMAT_TEMPORARY = 3,   // sleep until m_wstrTime
    SMAT_INDEFINITE = 4,  // sleep until an outside trigger
};

typedef SEnumerationRow<ESleepManagementActionType> SSleepManagementActionTypeEnum;
extern const SSleepManagementActionTypeEnum g_vsmateSleepManagementActionTypes[5];

struct SSleepManagementEntry : public virtual ISticky
{
    static const int MINUTES_PER_DAY = 1440;

    SSleepManagementEntry();
    SSleepManagementEntry(const SSleepManagementEntry& other) { *this = other; }
    SSleepManagementEntry& operator=(const SSleepManagementEntry& other);

    // Both ways: true writes the entry's items into the node, false reads them.
    void SyncXML(CEasyXMLNode& node, bool bSave);

    // The sleep command of the action for the device (false for type 0 or a type outside the
    // table, and for an action CheckAction refuses): the command, the log record "Apply Device
    // Sleep State" with its parameters, and the shutdown count increased.
    bool PrepareSleepCommand(int iDeviceID, long long now, SCaptureDeviceCommand& command, CXMLLogMessage& record);
    // Sends the sleep command through the in-process monitor (acknowledgement asked for), logs
    // it as a Warning and sets changed; nothing for an action without a command.
    void ApplyOnDevice(int iDeviceID, CMonitorBehaviorBase* monitor, bool& changed, IXMLLogger* logger,
                       long long now);
    void ApplyOnDevice(int iDeviceID, CMonitorBehaviorBase* monitor, bool& changed, IXMLLogger* logger);

    // The texts of the entries table.
    void GetDisplayedAction(std::string& text) const;
    void GetDisplayedPortWakeupTime(std::string& text) const;
    void GetDisplayedMaxWakeupTime(std::string& text) const;

    // A type-3 entry whose time is before now, or is no possible time, becomes type 0; true when
    // it did.
    bool ValidateFutureTime(long long now);
    bool ValidateFutureTime();

    // Whether the action can be carried out: false with the reason for a type outside the
    // table, a repeat period below one minute, a time of day outside 00:00 .. 23:59, or a date
    // and time that does not exist (30 February, hour 24...) or is not in the form.
    bool CheckAction(std::wstring& problem) const;
    // A Warning "Sleep action not applied" with the reason, when CheckAction refuses a type 1 to 3.
    void LogRefusedAction(int iDeviceID, IXMLLogger* logger) const;

    // The Unix seconds at which the device is overdue: last seen + period + tolerance (type 1),
    // the first daily time after the last seen moment + tolerance (type 2), wake-up time +
    // tolerance (type 3). False for other types and when the tolerance is 0 or less. A time text
    // that cannot be read counts as a moment long past.
    bool GetWakeupDueTime(long long& due) const;
    // Schedules "device wakeup test" (the device ID as task ID) for the due time; false when there
    // is no scheduler, no test, or the due time has passed.
    bool ScheduleWakeupTest(int iDeviceID, IScheduler* scheduler, PFN_ScheduledTimeArrived callback, void* context,
                            long long now);
    bool ScheduleWakeupTest(int iDeviceID, IScheduler* scheduler, PFN_ScheduledTimeArrived callback, void* context);

    // A possible local time in the entry's time form (month, day of month and clock in range).
    static bool ParseTime(const std::wstring& text, mu::STimeComponents& time);
    static void FormatTime(const mu::STimeComponents& time, std::wstring& text);
    // Local calendar time and Unix seconds in the present time zone. A local time the clocks
    // skip counts as the same clock time in the new offset; one they pass twice is the C
    // library's choice.
    static long long LocalToUnix(const mu::STimeComponents& time);
    static void UnixToLocal(long long seconds, mu::STimeComponents& time);
    // The next moment the local clock shows the minute of the day after the moment: that day's
    // when it is more than one minute after the moment's minute, else the next day's.
    static long long NextDailyTime(int minuteOfDay, long long moment);
    // The last seen moment: the Unix seconds of the last disconnection when this process saw it,
    // else the stored text read as local time (0 when it cannot be read).
    long long GetLastSeenMoment() const;
    void SetLastSeen(long long moment);

    static const char WAKEUP_TEST_TASK[];

    ESleepManagementActionType m_eActionType;
    EDeviceOperationLimit m_eOperationLimit;
    int m_iMinutes;
    int m_iNumShutdowns;
    int m_iPortWakeupMinutes;   // negative: unlimited, 0: none
    int m_iMaxWakeupMinutes;    // 0 or less: no wake-up test
    double m_dPartialBatteryPower; // negative: not reported
    std::wstring m_wstrName;
    std::wstring m_wstrTime;
    std::wstring m_wstrLastSeenTime;
    bool m_bLate;
    bool m_bPortWakeup;           // not stored
    bool m_bStatusExtensionSeen;  // not stored
    long long m_llLastSeen;       // not stored: Unix seconds of m_wstrLastSeenTime, 0 when unknown

protected:
    ~SSleepManagementEntry() = default;
};
