// The sleep action of a device and the map of them: the XML form in the settings file, the
// command each action sends, the checks of impossible times, the wake-up test's due time.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/XMLLogMessage.h"
#include "Runtime/Clocks.h"
#include "Runtime/Scheduler.h"
#include "Runtime/SettableClock.h"
#include "ServerAdminWebExtension/SleepableDevicesMap.h"
#include "Support/TimeZoneScope.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

typedef CStaticStickyImpl<SSleepManagementEntry> CEntry;

mu::STimeComponents Time(int year, int month, int day, int hour, int minute, int second = 0)
{
    mu::STimeComponents time;
    time.m_iYear = year;
    time.m_iMonth = month;
    time.m_iDay = day;
    time.m_iHour = hour;
    time.m_iMinute = minute;
    time.m_iSecond = second;
    return time;
}

// Unix seconds of a local time of the present time zone.
long long At(int year, int month, int day, int hour, int minute, int second = 0)
{
    unsigned long long seconds = 0;
    mu::SetLocalTimeComponents(seconds, Time(year, month, day, hour, minute, second));
    return static_cast<long long>(seconds);
}

const char NS[] = "xmlns:vuz=\"http://www.zededer.com/vuz\"";

// The XML text of the entry written into an element of its own.
std::wstring Written(SSleepManagementEntry& entry)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:SleepManagementAction", g_wszProductNamespaceURI);
    entry.SyncXML(root, true);
    std::wstring text;
    document.GetXML(text);
    return text;
}

// The entry read from the element's text (over what it already holds).
bool Read(const std::string& element, SSleepManagementEntry& entry)
{
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromText(element.data(), static_cast<int>(element.size()));
    if (!root.IsValid())
        return false;
    entry.SyncXML(root, false);
    return true;
}

// The names of the attributes, sorted.
std::vector<std::wstring> AttributeNames(const std::wstring& text)
{
    std::vector<std::wstring> names;
    for (size_t at = text.find(L" vuz:"); at != std::wstring::npos; at = text.find(L" vuz:", at + 1))
    {
        size_t end = text.find(L'=', at);
        if (end != std::wstring::npos)
            names.push_back(text.substr(at + 1, end - at - 1));
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// Each type writes its own time item and no other; the port wake-up and the battery are
// children; the unsaved flags stay out.
TEST(SleepManagementEntry, WritesTheItemsOfItsTypeInOrder)
{
    struct SCase
    {
        ESleepManagementActionType type;
        std::vector<std::wstring> attributes;
    };
    const std::vector<std::wstring> tail = {L"vuz:MaxWakeupMinutes", L"vuz:NumShutdowns", L"vuz:LastSeenTime",
                                            L"vuz:Late", L"vuz:OperationLimit"};
    auto with = [&](std::vector<std::wstring> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        std::sort(head.begin(), head.end());
        return head;
    };
    const SCase cases[] = {
        {SMAT_UNDEFINED, with({L"vuz:Type", L"vuz:Name"})},
        {SMAT_REPEATING, with({L"vuz:Type", L"vuz:Name", L"vuz:Minutes"})},
        {SMAT_DAILY, with({L"vuz:Type", L"vuz:Name", L"vuz:Minutes"})},
        {SMAT_TEMPORARY, with({L"vuz:Type", L"vuz:Name", L"vuz:Time"})},
        {SMAT_INDEFINITE, with({L"vuz:Type", L"vuz:Name"})},
        {static_cast<ESleepManagementActionType>(9), with({L"vuz:Name"})},
    };
    for (const SCase& c : cases)
    {
        CEntry entry;
        entry.m_eActionType = c.type;
        entry.m_iMinutes = 90;
        entry.m_wstrTime = L"2030/06/15 08:30:00";
        entry.m_wstrName = L"Truck <7>";
        entry.m_bPortWakeup = true;
        entry.m_bStatusExtensionSeen = true;
        std::wstring text = Written(entry);
        std::wstring root = text.substr(0, text.find(L'>'));
        EXPECT_EQ(c.attributes, AttributeNames(root)) << text;
        EXPECT_NE(std::wstring::npos, text.find(L"<vuz:PortWakeup vuz:Minutes=\"0\"/>")) << text;
        EXPECT_NE(std::wstring::npos, text.find(L"<vuz:Battery vuz:PartialPower=\"-1\"/>")) << text;
        EXPECT_NE(std::wstring::npos, text.find(L"vuz:OperationLimit=\"Complete Shutdown\"")) << text;
        EXPECT_NE(std::wstring::npos, text.find(L"vuz:Late=\"False\"")) << text;
        EXPECT_NE(std::wstring::npos, text.find(L"Truck &lt;7&gt;")) << text;
    }
}

// A written entry reads back whole (the unsaved flags excepted); reading leaves what is missing
// or unknown as it was, and takes the time items only for the type just read.
TEST(SleepManagementEntry, ReadsBackAndLeavesWhatIsMissing)
{
    CEntry written;
    written.m_eActionType = SMAT_TEMPORARY;
    written.m_eOperationLimit = EDOL_WIRELESS_MODEMS_DISABLED;
    written.m_wstrTime = L"2030/06/15 08:30:00";
    written.m_iNumShutdowns = 4;
    written.m_iPortWakeupMinutes = -1;
    written.m_iMaxWakeupMinutes = 15;
    written.m_dPartialBatteryPower = 0.25;
    written.m_wstrName = L"Truck";
    written.m_wstrLastSeenTime = L"2030/06/14 23:59:59";
    written.m_bLate = true;
    written.m_bPortWakeup = true;
    std::wstring text = Written(written);
    std::string narrow(text.begin(), text.end());

    CEntry read;
    ASSERT_TRUE(Read(narrow, read));
    EXPECT_EQ(SMAT_TEMPORARY, read.m_eActionType);
    EXPECT_EQ(EDOL_WIRELESS_MODEMS_DISABLED, read.m_eOperationLimit);
    EXPECT_EQ(L"2030/06/15 08:30:00", read.m_wstrTime);
    EXPECT_EQ(4, read.m_iNumShutdowns);
    EXPECT_EQ(-1, read.m_iPortWakeupMinutes);
    EXPECT_EQ(15, read.m_iMaxWakeupMinutes);
    EXPECT_DOUBLE_EQ(0.25, read.m_dPartialBatteryPower);
    EXPECT_EQ(L"Truck", read.m_wstrName);
    EXPECT_EQ(L"2030/06/14 23:59:59", read.m_wstrLastSeenTime);
    EXPECT_TRUE(read.m_bLate);
    EXPECT_FALSE(read.m_bPortWakeup);

    // Unknown names and items of another type change nothing.
    CEntry kept;
    kept.m_iMinutes = 77;
    kept.m_wstrTime = L"kept";
    ASSERT_TRUE(Read(std::string("<vuz:SleepManagementAction ") + NS +
                         " vuz:Type=\"Sometimes\" vuz:OperationLimit=\"Half\" vuz:Minutes=\"5\""
                         " vuz:Time=\"2030/01/01 00:00:00\"/>",
                     kept));
    EXPECT_EQ(SMAT_UNDEFINED, kept.m_eActionType);
    EXPECT_EQ(EDOL_COMPLETE_SHUTDOWN, kept.m_eOperationLimit);
    EXPECT_EQ(77, kept.m_iMinutes);
    EXPECT_EQ(L"kept", kept.m_wstrTime);
    EXPECT_EQ(-1, kept.m_iMaxWakeupMinutes);
    EXPECT_DOUBLE_EQ(-1.0, kept.m_dPartialBatteryPower);

    CEntry daily;
    ASSERT_TRUE(Read(std::string("<vuz:SleepManagementAction ") + NS +
                         " vuz:Type=\"Daily\" vuz:Minutes=\"600\" vuz:Time=\"2030/01/01 00:00:00\"/>",
                     daily));
    EXPECT_EQ(600, daily.m_iMinutes);
    EXPECT_EQ(L"", daily.m_wstrTime);
}

// The command of each action, with the minutes of a daily time counted from now (a time less
// than two minutes ahead is tomorrow's), and the record of it.
TEST(SleepManagementEntry, SleepCommandOfEachAction)
{
    struct SCase
    {
        ESleepManagementActionType type;
        int minutes;
        int nowHour, nowMinute;
        SCaptureDeviceCommand::ECommandType command;
        int value;
        const wchar_t* parameter;
        const wchar_t* parameterValue;
    };
    const SCase cases[] = {
        {SMAT_REPEATING, 30, 10, 0, SCaptureDeviceCommand::CT_SLEEP_MINUTES, 30, L"Minutes", L"30"},
        {SMAT_DAILY, 10 * 60 + 1, 10, 0, SCaptureDeviceCommand::CT_SLEEP_MINUTES, 1441, L"Minutes", L"1441"},
        {SMAT_DAILY, 10 * 60 + 2, 10, 0, SCaptureDeviceCommand::CT_SLEEP_MINUTES, 2, L"Minutes", L"2"},
        {SMAT_DAILY, 9 * 60, 10, 0, SCaptureDeviceCommand::CT_SLEEP_MINUTES, 1380, L"Minutes", L"1380"},
        {SMAT_DAILY, 10 * 60, 10, 0, SCaptureDeviceCommand::CT_SLEEP_MINUTES, 1440, L"Minutes", L"1440"},
        {SMAT_DAILY, 0, 23, 59, SCaptureDeviceCommand::CT_SLEEP_MINUTES, 1, L"Minutes", L"1"},
        {SMAT_TEMPORARY, 0, 10, 0, SCaptureDeviceCommand::CT_SLEEP_UNTIL, 0, L"Until", L"2030/06/15 08:30:00"},
        {SMAT_INDEFINITE, 0, 10, 0, SCaptureDeviceCommand::CT_SLEEP_INDEFINITELY, 0, nullptr, nullptr},
    };
    for (const SCase& c : cases)
    {
        CEntry entry;
        entry.m_eActionType = c.type;
        entry.m_iMinutes = c.minutes;
        entry.m_wstrTime = L"2030/06/15 08:30:00";
        entry.m_eOperationLimit = EDOL_WIRELESS_MODEMS_DISABLED;
        entry.m_iNumShutdowns = 2;
        SCaptureDeviceCommand command;
        CXMLLogMessage record(L"Apply Device Sleep State");
        ASSERT_TRUE(entry.PrepareSleepCommand(7, At(2030, 6, 15, c.nowHour, c.nowMinute), command, record))
            << c.type << " " << c.minutes;
        EXPECT_EQ(c.command, command.m_ectType);
        EXPECT_EQ(7, command.m_iDeviceID);
        EXPECT_EQ(EDOL_WIRELESS_MODEMS_DISABLED, command.m_edolOperationLimit);
        if (c.command == SCaptureDeviceCommand::CT_SLEEP_MINUTES)
        {
            EXPECT_EQ(c.value, command.m_iValue) << c.minutes;
        }
        if (c.command == SCaptureDeviceCommand::CT_SLEEP_UNTIL)
        {
            EXPECT_EQ(L"2030/06/15 08:30:00", command.m_wsTime);
        }
        EXPECT_EQ(3, entry.m_iNumShutdowns);
        // The command as it travels.
        std::string xml;
        mu::CreateXMLMessageString(command, xml);
        EXPECT_NE(std::string::npos, xml.find("Wireless Modems Disabled")) << xml;
        std::wstring logged;
        record.GetXML(logged);
        EXPECT_NE(std::wstring::npos, logged.find(L"Wireless Modems Disabled")) << logged;
        EXPECT_NE(std::wstring::npos, logged.find(L"\"3\"")) << logged; // the count
        if (c.parameter)
        {
            EXPECT_NE(std::wstring::npos, logged.find(c.parameter)) << logged;
            EXPECT_NE(std::wstring::npos, logged.find(c.parameterValue)) << logged;
        }
    }
}

// No command for "Now", for a type outside the table, nor for an action that cannot be carried
// out; the count stays.
TEST(SleepManagementEntry, NoCommandWithoutAPossibleAction)
{
    struct SCase
    {
        ESleepManagementActionType type;
        int minutes;
        const wchar_t* time;
    };
    const SCase cases[] = {
        {SMAT_UNDEFINED, 30, L""},
        {static_cast<ESleepManagementActionType>(5), 30, L""},
        {SMAT_REPEATING, 0, L""},
        {SMAT_DAILY, 1440, L""},
        {SMAT_DAILY, -1, L""},
        {SMAT_TEMPORARY, 0, L"2030/02/30 08:00:00"},
        {SMAT_TEMPORARY, 0, L"soon"},
    };
    for (const SCase& c : cases)
    {
        CEntry entry;
        entry.m_eActionType = c.type;
        entry.m_iMinutes = c.minutes;
        entry.m_wstrTime = c.time;
        SCaptureDeviceCommand command;
        CXMLLogMessage record(L"Apply Device Sleep State");
        EXPECT_FALSE(entry.PrepareSleepCommand(7, At(2030, 1, 1, 0, 0), command, record)) << c.type;
        EXPECT_EQ(0, entry.m_iNumShutdowns);
    }
}

// Impossible dates and times are refused with a reason; possible ones, the last day of a month
// and 29 February of a leap year included, are taken.
TEST(SleepManagementEntry, ImpossibleTimesAreRefusedWithAReason)
{
    struct SCase
    {
        ESleepManagementActionType type;
        int minutes;
        const wchar_t* time;
        const wchar_t* problem; // null: accepted
    };
    const SCase cases[] = {
        {SMAT_TEMPORARY, 0, L"2032/02/29 23:59:59", nullptr},
        {SMAT_TEMPORARY, 0, L"2030/12/31 00:00:00", nullptr},
        {SMAT_TEMPORARY, 0, L"2030/02/29 08:00:00", L"Invalid date or time"},
        {SMAT_TEMPORARY, 0, L"2030/04/31 08:00:00", L"Invalid date or time"},
        {SMAT_TEMPORARY, 0, L"2030/13/01 08:00:00", L"Invalid date or time"},
        {SMAT_TEMPORARY, 0, L"2030/00/10 08:00:00", L"Invalid date or time"},
        {SMAT_TEMPORARY, 0, L"2030/06/00 08:00:00", L"Invalid date or time"},
        {SMAT_TEMPORARY, 0, L"2030/06/15 24:00:00", L"Invalid date or time"},
        {SMAT_TEMPORARY, 0, L"2030/06/15 08:60:00", L"Invalid date or time"},
        {SMAT_TEMPORARY, 0, L"2030/06/15 08:00:60", L"Invalid date or time"},
        {SMAT_TEMPORARY, 0, L"", L"Invalid date or time"},
        {SMAT_DAILY, 0, L"", nullptr},
        {SMAT_DAILY, 1439, L"", nullptr},
        {SMAT_DAILY, 1440, L"", L"Invalid time of day"},
        {SMAT_REPEATING, 1, L"", nullptr},
        {SMAT_REPEATING, 0, L"", L"Invalid repeat value"},
        {SMAT_UNDEFINED, -5, L"", nullptr},
        {SMAT_INDEFINITE, -5, L"", nullptr},
        {static_cast<ESleepManagementActionType>(5), 0, L"", L"Invalid sleep action"},
    };
    for (const SCase& c : cases)
    {
        CEntry entry;
        entry.m_eActionType = c.type;
        entry.m_iMinutes = c.minutes;
        entry.m_wstrTime = c.time;
        std::wstring problem;
        EXPECT_EQ(c.problem == nullptr, entry.CheckAction(problem)) << c.type << " " << c.minutes;
        EXPECT_EQ(c.problem ? c.problem : L"", problem);
    }
}

// A temporary action whose time has passed, or is no possible time, becomes "Now"; one still
// ahead and the other types stay.
TEST(SleepManagementEntry, PassedWakeupTimeBecomesNow)
{
    const long long now = At(2030, 6, 15, 10, 0, 0);
    struct SCase
    {
        ESleepManagementActionType type;
        const wchar_t* time;
        ESleepManagementActionType after;
    };
    const SCase cases[] = {
        {SMAT_TEMPORARY, L"2030/06/15 09:59:59", SMAT_UNDEFINED},
        {SMAT_TEMPORARY, L"2030/06/15 10:00:00", SMAT_TEMPORARY},
        {SMAT_TEMPORARY, L"2031/01/01 00:00:00", SMAT_TEMPORARY},
        {SMAT_TEMPORARY, L"2030/06/31 10:00:00", SMAT_UNDEFINED},
        {SMAT_TEMPORARY, L"tomorrow", SMAT_UNDEFINED},
        {SMAT_REPEATING, L"2000/01/01 00:00:00", SMAT_REPEATING},
        {SMAT_INDEFINITE, L"", SMAT_INDEFINITE},
    };
    for (const SCase& c : cases)
    {
        CEntry entry;
        entry.m_eActionType = c.type;
        entry.m_wstrTime = c.time;
        entry.ValidateFutureTime(now);
        EXPECT_EQ(c.after, entry.m_eActionType) << c.time;
    }
}

TEST(SleepManagementEntry, DisplayedTexts)
{
    struct SCase
    {
        ESleepManagementActionType type;
        int minutes;
        const char* action;
    };
    const SCase actions[] = {
        {SMAT_UNDEFINED, 0, "Now"},
        {SMAT_REPEATING, 90, "Every 1 hours and 30 minutes"},
        {SMAT_DAILY, 8 * 60 + 5, "Daily at 08:05"},
        {SMAT_TEMPORARY, 0, "At 2030/06/15 08:30:00"},
        {SMAT_INDEFINITE, 0, "Externally"},
        {static_cast<ESleepManagementActionType>(7), 0, "Unknown"},
    };
    for (const SCase& c : actions)
    {
        CEntry entry;
        entry.m_eActionType = c.type;
        entry.m_iMinutes = c.minutes;
        entry.m_wstrTime = L"2030/06/15 08:30:00";
        std::string text;
        entry.GetDisplayedAction(text);
        EXPECT_EQ(c.action, text);
    }
    const std::pair<int, const char*> portWakeups[] = {{-1, "Unlimited"}, {0, "None"}, {5, "5 minutes"}};
    for (const auto& c : portWakeups)
    {
        CEntry entry;
        entry.m_iPortWakeupMinutes = c.first;
        std::string text;
        entry.GetDisplayedPortWakeupTime(text);
        EXPECT_EQ(c.second, text);
    }
    const std::pair<int, const char*> tolerances[] = {{-1, "Undefined"}, {0, "Undefined"}, {10, "10 minutes"}};
    for (const auto& c : tolerances)
    {
        CEntry entry;
        entry.m_iMaxWakeupMinutes = c.first;
        std::string text;
        entry.GetDisplayedMaxWakeupTime(text);
        EXPECT_EQ(c.second, text);
    }
}

// The wake-up test is due after the period and the tolerance from the last disconnection
// (repeating), the tolerance after the next daily time (daily), or the tolerance after the
// wake-up time (temporary); none without a tolerance, for the other types, or when the due time
// has passed.
TEST(SleepManagementEntry, WakeupTestIsScheduledForItsDueTime)
{
    CSettableClock clock;
    IScheduler* scheduler = new AutoDeleteThreadObjectImpl<CScheduler>(&clock);
    CStickyScope schedulerScope(scheduler);
    const long long now = At(2030, 6, 15, 12, 0, 0);
    struct SCase
    {
        ESleepManagementActionType type;
        int tolerance;
        const wchar_t* time;
        const wchar_t* lastSeen;
        long long dueSeconds; // -1: not scheduled
    };
    const SCase cases[] = {
        {SMAT_REPEATING, 10, L"", L"2030/06/15 12:00:00", 40 * 60},
        {SMAT_REPEATING, 10, L"", L"2030/06/15 11:20:00", 0},
        {SMAT_REPEATING, 10, L"", L"2030/06/15 11:19:59", -1},
        {SMAT_REPEATING, 10, L"", L"", -1},
        {SMAT_REPEATING, 0, L"", L"2030/06/15 12:00:00", -1},
        {SMAT_TEMPORARY, 5, L"2030/06/16 12:00:00", L"", 24 * 3600 + 5 * 60},
        {SMAT_TEMPORARY, -1, L"2030/06/16 12:00:00", L"", -1},
        {SMAT_DAILY, 10, L"", L"2030/06/15 12:00:00", 12 * 3600 + 40 * 60},
        {SMAT_DAILY, 10, L"", L"", -1},
        {SMAT_INDEFINITE, 10, L"", L"2030/06/15 12:00:00", -1},
    };
    int arrived = 0;
    PFN_ScheduledTimeArrived callback = [](IScheduler*, void* context, int id, bool&) {
        EXPECT_EQ(7, id);
        ++*static_cast<int*>(context);
    };
    for (const SCase& c : cases)
    {
        CEntry entry;
        entry.m_eActionType = c.type;
        entry.m_iMinutes = 30;
        entry.m_iMaxWakeupMinutes = c.tolerance;
        entry.m_wstrTime = c.time;
        entry.m_wstrLastSeenTime = c.lastSeen;
        arrived = 0;
        EXPECT_EQ(c.dueSeconds >= 0, entry.ScheduleWakeupTest(7, scheduler, callback, &arrived, now)) << c.lastSeen;
        if (c.dueSeconds > 0)
        {
            clock.AdvanceSeconds(c.dueSeconds - 1);
            scheduler->Poll();
            EXPECT_EQ(0, arrived);
            clock.AdvanceSeconds(1);
        }
        scheduler->Poll();
        EXPECT_EQ(c.dueSeconds >= 0 ? 1 : 0, arrived) << c.lastSeen;
        EXPECT_EQ(0, scheduler->GetQueueLength());
    }
    CEntry entry;
    entry.m_eActionType = SMAT_REPEATING;
    entry.m_iMaxWakeupMinutes = 10;
    entry.m_wstrLastSeenTime = L"2030/06/15 12:00:00";
    EXPECT_FALSE(entry.ScheduleWakeupTest(7, nullptr, callback, &arrived, now));
}

// In a zone with daylight saving (Europe/Berlin: 29 March 2026 02:00 CET becomes 03:00 CEST, 25
// October 2026 03:00 CEST becomes 02:00 CET) the local times keep their clock time: a daily
// wake-up is sent the minutes that really pass until its clock time, and a wake-up test is due
// the tolerance after the local time of the wake-up, also when it is scheduled after the change.
TEST(SleepManagementEntry, LocalTimesAcrossDaylightSavingChanges)
{
    testsupport::CTimeZoneScope zone("Europe/Berlin");
    struct SDaily
    {
        long long now;
        int minutes;
        int value;
    };
    const SDaily dailies[] = {
        {At(2026, 3, 28, 22, 0), 7 * 60, 8 * 60},     // spring: one hour less
        {At(2026, 10, 24, 22, 0), 7 * 60, 10 * 60},   // autumn: one hour more
        {At(2026, 3, 29, 1, 30), 3 * 60, 30},         // 01:30 CET to 03:00 CEST
        {At(2026, 6, 15, 22, 0), 7 * 60, 9 * 60},     // no change
    };
    for (const SDaily& c : dailies)
    {
        CEntry entry;
        entry.m_eActionType = SMAT_DAILY;
        entry.m_iMinutes = c.minutes;
        SCaptureDeviceCommand command;
        CXMLLogMessage record(L"Apply Device Sleep State");
        ASSERT_TRUE(entry.PrepareSleepCommand(7, c.now + 25, command, record));
        EXPECT_EQ(c.value, command.m_iValue) << c.now;
    }

    CSettableClock clock;
    IScheduler* scheduler = new AutoDeleteThreadObjectImpl<CScheduler>(&clock);
    CStickyScope schedulerScope(scheduler);
    struct SWakeup
    {
        ESleepManagementActionType type;
        int minutes;
        const wchar_t* time;
        const wchar_t* lastSeen;
        long long now;
        long long dueSeconds; // -1: not scheduled
    };
    const SWakeup wakeups[] = {
        // Until 04:00 CEST, asked at 01:00 CET: two hours and the tolerance.
        {SMAT_TEMPORARY, 0, L"2026/03/29 04:00:00", L"", At(2026, 3, 29, 1, 0), 2 * 3600 + 600},
        // Until 04:00 CET, asked at 01:00 CEST: four hours and the tolerance.
        {SMAT_TEMPORARY, 0, L"2026/10/25 04:00:00", L"", At(2026, 10, 25, 1, 0), 4 * 3600 + 600},
        // Gone at 23:00 CET for four hours: due 03:10 CET, that is 04:10 CEST; at 03:30 CEST
        // still 40 minutes ahead.
        {SMAT_REPEATING, 240, L"", L"2026/03/28 23:00:00", At(2026, 3, 29, 3, 30), 40 * 60},
        // Gone at 22:00 CEST for five hours: due 02:10 CET (the second 02:10); at the second
        // 02:05 five minutes ahead.
        {SMAT_REPEATING, 300, L"", L"2026/10/24 22:00:00", At(2026, 10, 25, 1, 5) + 2 * 3600, 5 * 60},
        // Daily at 07:00, gone at 22:00 CET: due 07:10 CEST, nine hours and ten minutes of the
        // clock but eight hours and ten minutes later.
        {SMAT_DAILY, 7 * 60, L"", L"2026/03/28 22:00:00", At(2026, 3, 28, 22, 0), 8 * 3600 + 600},
        {SMAT_DAILY, 7 * 60, L"", L"2026/10/24 22:00:00", At(2026, 10, 24, 22, 0), 10 * 3600 + 600},
    };
    int arrived = 0;
    PFN_ScheduledTimeArrived callback = [](IScheduler*, void* context, int, bool&) { ++*static_cast<int*>(context); };
    for (const SWakeup& c : wakeups)
    {
        CEntry entry;
        entry.m_eActionType = c.type;
        entry.m_iMinutes = c.minutes;
        entry.m_iMaxWakeupMinutes = 10;
        entry.m_wstrTime = c.time;
        entry.m_wstrLastSeenTime = c.lastSeen;
        arrived = 0;
        EXPECT_EQ(c.dueSeconds >= 0, entry.ScheduleWakeupTest(7, scheduler, callback, &arrived, c.now)) << c.time
                                                                                                         << c.lastSeen;
        if (c.dueSeconds < 0)
            continue;
        clock.AdvanceSeconds(c.dueSeconds - 1);
        scheduler->Poll();
        EXPECT_EQ(0, arrived) << c.time << c.lastSeen;
        clock.AdvanceSeconds(1);
        scheduler->Poll();
        EXPECT_EQ(1, arrived) << c.time << c.lastSeen;
    }

    // A disconnection in the hour the autumn change repeats is reckoned from its moment, not
    // from its clock text.
    CEntry entry;
    entry.m_eActionType = SMAT_REPEATING;
    entry.m_iMinutes = 60;
    entry.m_iMaxWakeupMinutes = 10;
    long long second0230 = At(2026, 10, 25, 1, 30) + 2 * 3600; // the second 02:30, CET
    entry.SetLastSeen(second0230);
    EXPECT_EQ(L"2026/10/25 02:30:00", entry.m_wstrLastSeenTime);
    long long due = 0;
    ASSERT_TRUE(entry.GetWakeupDueTime(due));
    EXPECT_EQ(second0230 + 70 * 60, due);
}

// ---- The map ----

// The settings element: one child per device in device-ID order, other children replaced;
// read back with the first of two elements for one device, elements without an integer device
// ID and of other names skipped.
TEST(SleepableDevicesMap, XMLFormKeepsTheFirstOfADevice)
{
    const std::string text = std::string("<vuz:SleepManagementActions ") + NS + ">" +
                             "<vuz:SleepManagementAction vuz:DeviceID=\"9\" vuz:Type=\"Indefinite\" vuz:Name=\"B\"/>"
                             "<vuz:SleepManagementAction vuz:DeviceID=\"3\" vuz:Type=\"Repeating\" vuz:Minutes=\"30\"/>"
                             "<vuz:SleepManagementAction vuz:DeviceID=\"9\" vuz:Type=\"Daily\" vuz:Name=\"Second\"/>"
                             "<vuz:SleepManagementAction vuz:DeviceID=\"x\" vuz:Type=\"Daily\"/>"
                             "<vuz:SleepManagementAction vuz:Type=\"Daily\"/>"
                             "<vuz:Other vuz:DeviceID=\"4\" vuz:Type=\"Daily\"/>"
                             "</vuz:SleepManagementActions>";
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromText(text.data(), static_cast<int>(text.size()));
    ASSERT_TRUE(root.IsValid());
    CSleepableDevicesMap map;
    map.FromXML(root);
    EXPECT_EQ(2, map.GetNumDevices());
    CEntry entry;
    ASSERT_TRUE(map.GetEntry(9, entry));
    EXPECT_EQ(SMAT_INDEFINITE, entry.m_eActionType);
    EXPECT_EQ(L"B", entry.m_wstrName);
    ASSERT_TRUE(map.GetEntry(3, entry));
    EXPECT_EQ(SMAT_REPEATING, entry.m_eActionType);
    EXPECT_EQ(30, entry.m_iMinutes);
    EXPECT_FALSE(map.GetEntry(4, entry));

    CEasyXML out;
    CEasyXMLNode outRoot = out.AddRoot(L"vuz:SleepManagementActions", g_wszProductNamespaceURI);
    outRoot.AppendChild(L"vuz:SleepManagementAction", g_wszProductNamespaceURI);
    map.ToXML(outRoot);
    std::wstring written;
    out.GetXML(written);
    size_t first = written.find(L"vuz:DeviceID=\"3\"");
    size_t second = written.find(L"vuz:DeviceID=\"9\"");
    ASSERT_NE(std::wstring::npos, first) << written;
    ASSERT_NE(std::wstring::npos, second) << written;
    EXPECT_LT(first, second);
    int children = 0;
    for (CEasyXMLNode child = outRoot.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        ++children;
    EXPECT_EQ(2, children);

    // A second read replaces everything.
    const std::string empty = std::string("<vuz:SleepManagementActions ") + NS + "/>";
    CEasyXML emptyDocument;
    CEasyXMLNode emptyRoot = emptyDocument.LoadFromText(empty.data(), static_cast<int>(empty.size()));
    map.FromXML(emptyRoot);
    EXPECT_EQ(0, map.GetNumDevices());
}

// Entries are set by copy, read as copies with a passed time turned to "Now", changed in place
// and removed; a look-up hands a reference that outlives the entry's removal.
TEST(SleepableDevicesMap, EntriesAreCopiedInAndOut)
{
    mu::STimeComponents local = Time(2030, 6, 15, 10, 0, 0);
    unsigned long long seconds = 0;
    mu::SetLocalTimeComponents(seconds, local);
    CSettableClock clock(static_cast<long long>(seconds));
    CSleepableDevicesMap map;
    map.SetClock(&clock);
    mu::STimeComponents now;
    map.GetCurrentLocalTime(now);
    EXPECT_EQ(local, now);

    CEntry entry;
    entry.m_eActionType = SMAT_TEMPORARY;
    entry.m_wstrTime = L"2030/06/15 10:00:30";
    entry.m_bStatusExtensionSeen = true;
    map.ManageSleepForDevice(5, entry);
    entry.m_wstrName = L"changed after";
    CEntry copy;
    ASSERT_TRUE(map.GetEntry(5, copy));
    EXPECT_EQ(L"", copy.m_wstrName);
    EXPECT_TRUE(copy.m_bStatusExtensionSeen);
    EXPECT_TRUE(map.UpdateEntry(5, [](SSleepManagementEntry& held) { held.m_wstrName = L"Truck"; }));
    EXPECT_FALSE(map.UpdateEntry(6, [](SSleepManagementEntry&) { ADD_FAILURE(); }));

    CStickyScope scope;
    SSleepManagementEntry* held = map.GetSleepingStateForDevice(5, scope);
    ASSERT_NE(nullptr, held);
    EXPECT_EQ(L"Truck", held->m_wstrName);
    EXPECT_EQ(SMAT_TEMPORARY, held->m_eActionType);

    clock.AdvanceSeconds(31);
    ASSERT_TRUE(map.GetEntry(5, copy));
    EXPECT_EQ(SMAT_UNDEFINED, copy.m_eActionType);

    map.RemoveSleepManagementForDevice(5);
    map.RemoveSleepManagementForDevice(5);
    EXPECT_EQ(0, map.GetNumDevices());
    EXPECT_EQ(L"Truck", held->m_wstrName); // still held by the scope
}
