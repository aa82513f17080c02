// The administration extension sends battery devices to sleep and watches them wake: the
// device hooks, the delayed sleep after a port wake-up, the input-port alarms that hold sleep
// back, the wake-up test with "Device Oversleep", new actions from the pages and the actions of
// the settings file at start-up. The hub is a double that records commands and events; the
// scheduler and the wall time move only when the test moves them.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "Hub/IDeviceSleepSupport.h"
#include "Registry/IDeviceCommandSender.h"
#include "Runtime/Clocks.h"
#include "Runtime/FileTestSupport.h"
#include "Runtime/Scheduler.h"
#include "Runtime/SettableClock.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SleepableDevicesMap.h"
#include "Registry/LocalDeviceDouble.h"
#include "Support/KeepingLogger.h"
#include "Support/TimeZoneScope.h"
#include "Wire/BatteryStatusReport.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/CaptureDeviceEvent.h"

// Label "threads": SleepManagement.DevicesOnManyThreadsWhileActionsChange

namespace
{

typedef CStaticStickyImpl<SSleepManagementEntry> CEntry;
typedef SCaptureDeviceCommand SCDC;
typedef SCaptureDeviceEvent SCDE;

// The hub as the sleep management sees it.
class CSleepHubDouble : public IDeviceCommandSender, public IDeviceSleepSupport
{
public:
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    bool SendCommandToDevice(SCaptureDeviceCommand& command, bool ackRequested) override
    {
        EXPECT_TRUE(ackRequested);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vCommands.push_back(command);
        return true;
    }
    int CommandsFor(int device)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int count = 0;
        for (const SCaptureDeviceCommand& command : m_vCommands)
            count += command.m_iDeviceID == device ? 1 : 0;
        return count;
    }
    bool HasDevice(int device) override { return device == m_iConnected; }
    int GetNumDeviceInputPortsInAlarmState(int) override { return m_iPortsInAlarm; }
    void DistributeDeviceEvent(SCaptureDeviceEvent& event) override { m_vEvents.push_back(event); }

    std::mutex m_mutex;
    std::vector<SCaptureDeviceCommand> m_vCommands;
    std::vector<SCaptureDeviceEvent> m_vEvents;
    std::atomic<int> m_iConnected{0};
    std::atomic<int> m_iPortsInAlarm{0};
};

// Unix seconds of a local time.
long long LocalSeconds(int year, int month, int day, int hour, int minute, int second = 0)
{
    mu::STimeComponents time;
    time.m_iYear = year;
    time.m_iMonth = month;
    time.m_iDay = day;
    time.m_iHour = hour;
    time.m_iMinute = minute;
    time.m_iSecond = second;
    unsigned long long seconds = 0;
    mu::SetLocalTimeComponents(seconds, time);
    return static_cast<long long>(seconds);
}

const long long MINUTE = 60;

class SleepManagement : public ::testing::Test
{
protected:
    SleepManagement() : m_Clock(LocalSeconds(2030, 6, 15, 12, 0, 0))
    {
        m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>(&m_Clock);
        m_pScheduler->AddRef();
    }
    ~SleepManagement() override
    {
        if (m_pAdmin)
        {
            m_pAdmin->ReleaseResources();
            m_pAdmin->Release();
        }
        m_pScheduler->Release();
    }

    // The extension with the settings of the folder (a file written first when given), the
    // hub double, the test's clock and scheduler.
    CServerAdminWebExtension* Start(const std::string& settings = "")
    {
        EXPECT_TRUE(m_Folder.IsValid());
        if (!settings.empty())
        {
            EXPECT_TRUE(m_Folder.WriteFile("ServerParameters.xml", settings));
        }
        m_pAdmin = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
        m_pAdmin->AddRef();
        m_pAdmin->SetXMLLogger(&m_Logger);
        m_pAdmin->SetSleepClock(&m_Clock);
        m_pAdmin->InitFromDataFolder(m_Folder.WPath() + L"/");
        m_pAdmin->SetMessagingProtocol(&m_Hub);
        m_pAdmin->ScheduleTasks(m_pScheduler);
        return m_pAdmin;
    }
    // A new action, as the action page hands it on.
    void SetAction(int device, ESleepManagementActionType type, int minutes, int tolerance = -1,
                   int portWakeup = 0)
    {
        CEntry entry;
        entry.m_eActionType = type;
        entry.m_iMinutes = minutes;
        entry.m_iMaxWakeupMinutes = tolerance;
        entry.m_iPortWakeupMinutes = portWakeup;
        ASSERT_TRUE(m_pAdmin->HandleSleepManagementEntryChange(device, entry));
    }
    void Status(int device, const wchar_t* name, bool portWakeup = false)
    {
        CCaptureDeviceStatus status;
        status.m_iDeviceID = device;
        status.m_wsDeviceName = name;
        status.m_bPortWakeup = portWakeup;
        m_pAdmin->AcceptCaptureDeviceStatus(status);
    }
    void StatusExtension(int device, double battery = -1)
    {
        CCaptureDeviceStatusExtension extension;
        extension.m_iDeviceID = device;
        extension.SetPartialBatteryPower(battery);
        m_pAdmin->AcceptCaptureDeviceStatusExtension(extension);
    }
    void Event(int device, SCDE::EEventType type, const wchar_t* name = L"")
    {
        SCaptureDeviceEvent event;
        event.m_eetType = type;
        event.m_iDeviceID = device;
        event.m_wsName = name;
        m_pAdmin->HandleDeviceEvent(event);
    }
    // A device that connects and reports its state.
    void Connect(int device, bool portWakeup = false)
    {
        m_Hub.m_iConnected = device;
        Event(device, SCDE::ET_DEVICE_CONNECTED);
        Status(device, L"Truck", portWakeup);
        StatusExtension(device);
    }
    void Disconnect(int device)
    {
        m_Hub.m_iConnected = 0;
        Event(device, SCDE::ET_DEVICE_DISCONNECTED);
    }
    void Advance(long long seconds)
    {
        m_Clock.AdvanceSeconds(seconds);
        m_pScheduler->Poll();
    }
    CEntry Entry(int device)
    {
        CEntry entry;
        EXPECT_TRUE(m_pAdmin->GetSleepManagement()->GetEntry(device, entry)) << device;
        return entry;
    }
    std::vector<int> CommandTypes()
    {
        std::vector<int> types;
        for (const SCaptureDeviceCommand& command : m_Hub.m_vCommands)
            types.push_back(command.m_ectType);
        return types;
    }
    // The settings file once the changes waiting for the coalesced save are written.
    std::string SavedFile()
    {
        m_pAdmin->FlushSettings();
        return FileNow();
    }
    std::string FileNow() { return m_Folder.ReadFile("ServerParameters.xml"); }

    filetest::CScratchFolder m_Folder;
    testsupport::CKeepingLogger m_Logger{IBaseLogger::SEV_UNDEFINED};
    CSettableClock m_Clock;
    IScheduler* m_pScheduler;
    CSleepHubDouble m_Hub;
    CServerAdminWebExtension* m_pAdmin = nullptr;
};

} // namespace

// A repeating action of 30 minutes with a tolerance of 10: the first status extension after the
// connection sends the command, later statuses again, the disconnection at 12:00:00 schedules the test for
// 12:40:00, a reconnection cancels it; otherwise "Device Oversleep" goes out at 12:40:00 and the
// entry is late until the next status.
TEST_F(SleepManagement, RepeatingDeviceIsSentToSleepAndWatchedForOversleep)
{
    Start();
    SetAction(7, SMAT_REPEATING, 30, 10);
    EXPECT_TRUE(m_Hub.m_vCommands.empty());

    m_Hub.m_iConnected = 7;
    Event(7, SCDE::ET_DEVICE_CONNECTED);
    Status(7, L"Truck");
    EXPECT_TRUE(m_Hub.m_vCommands.empty()); // waits for the status extension
    EXPECT_NE(std::string::npos, SavedFile().find("vuz:Name=\"Truck\""));
    StatusExtension(7, 0.5);
    ASSERT_EQ(1u, m_Hub.m_vCommands.size());
    const SCaptureDeviceCommand& command = m_Hub.m_vCommands[0];
    EXPECT_EQ(SCDC::CT_SLEEP_MINUTES, command.m_ectType);
    EXPECT_EQ(30, command.m_iValue);
    EXPECT_EQ(7, command.m_iDeviceID);
    EXPECT_EQ(EDOL_COMPLETE_SHUTDOWN, command.m_edolOperationLimit);
    int record = m_Logger.Find(L"Apply Device Sleep State");
    ASSERT_GE(record, 0);
    EXPECT_EQ(L"1", m_Logger.Parameter(size_t(record), L"Count"));
    EXPECT_EQ(L"Complete Shutdown", m_Logger.Parameter(size_t(record), L"Limit"));
    EXPECT_EQ(L"30", m_Logger.Parameter(size_t(record), L"Minutes"));
    StatusExtension(7, 0.5);
    EXPECT_EQ(1u, m_Hub.m_vCommands.size());
    // A later status of the device applies the action again.
    Status(7, L"Truck");
    EXPECT_EQ(2u, m_Hub.m_vCommands.size());
    std::string saved = SavedFile();
    EXPECT_NE(std::string::npos, saved.find("vuz:NumShutdowns=\"2\"")) << saved;
    EXPECT_NE(std::string::npos, saved.find("vuz:PartialPower=\"0.5\"")) << saved;

    Disconnect(7);
    EXPECT_EQ(L"2030/06/15 12:00:00", Entry(7).m_wstrLastSeenTime);
    EXPECT_NE(std::string::npos, SavedFile().find("vuz:LastSeenTime=\"2030/06/15 12:00:00\""));
    Advance(39 * MINUTE);
    Connect(7);
    EXPECT_EQ(3u, m_Hub.m_vCommands.size());
    Advance(10 * MINUTE);
    EXPECT_TRUE(m_Hub.m_vEvents.empty());

    Disconnect(7); // 12:49:00: due 13:29:00
    Advance(40 * MINUTE - 1);
    EXPECT_TRUE(m_Hub.m_vEvents.empty());
    Advance(1);
    ASSERT_EQ(1u, m_Hub.m_vEvents.size());
    EXPECT_EQ(SCDE::ET_DEVICE_OVERSLEEP, m_Hub.m_vEvents[0].m_eetType);
    EXPECT_EQ(7, m_Hub.m_vEvents[0].m_iDeviceID);
    EXPECT_TRUE(Entry(7).m_bLate);
    Advance(60 * MINUTE);
    EXPECT_EQ(1u, m_Hub.m_vEvents.size());

    m_Hub.m_iConnected = 7;
    Event(7, SCDE::ET_DEVICE_CONNECTED);
    Status(7, L"Truck");
    EXPECT_FALSE(Entry(7).m_bLate);
    EXPECT_NE(std::string::npos, SavedFile().find("vuz:Late=\"False\""));
}

// Woken by an input port: with no limit the device stays awake; with a limit of 5 minutes it is
// sent to sleep 5 minutes after its first status extension. An input in alarm cancels the
// pending sleep, and the next input event that finds none in alarm schedules it again.
TEST_F(SleepManagement, PortWakeupLimitAndInputAlarms)
{
    Start();
    SetAction(7, SMAT_INDEFINITE, 0, -1, -1);
    Connect(7, true);
    Advance(24 * 60 * MINUTE);
    Event(7, SCDE::ET_INPUT_PORT_VALUE_SET);
    EXPECT_TRUE(m_Hub.m_vCommands.empty());
    Disconnect(7);

    SetAction(7, SMAT_INDEFINITE, 0, -1, 5);
    Connect(7, true);
    EXPECT_TRUE(m_Hub.m_vCommands.empty());
    Advance(5 * MINUTE - 1);
    EXPECT_TRUE(m_Hub.m_vCommands.empty());
    Advance(1);
    EXPECT_EQ(std::vector<int>{SCDC::CT_SLEEP_INDEFINITELY}, CommandTypes());
    Disconnect(7);

    Connect(7, true);
    Advance(3 * MINUTE);
    m_Hub.m_iPortsInAlarm = 1;
    Event(7, SCDE::ET_INPUT_PORT_VALUE_SET);
    Advance(60 * MINUTE);
    EXPECT_EQ(1u, m_Hub.m_vCommands.size());
    m_Hub.m_iPortsInAlarm = 0;
    Event(7, SCDE::ET_INPUT_PORT_VALUE_SET);
    Advance(5 * MINUTE - 1);
    EXPECT_EQ(1u, m_Hub.m_vCommands.size());
    Advance(1);
    EXPECT_EQ(2u, m_Hub.m_vCommands.size());

    // Not woken by a port: at once, unless an input is in alarm.
    Disconnect(7);
    m_Hub.m_iPortsInAlarm = 1;
    Connect(7, false);
    EXPECT_EQ(2u, m_Hub.m_vCommands.size());
    m_Hub.m_iPortsInAlarm = 0;
    Event(7, SCDE::ET_INPUT_PORT_VALUE_SET);
    EXPECT_EQ(3u, m_Hub.m_vCommands.size());

    // A disconnection drops the pending sleep.
    Disconnect(7);
    Connect(7, true);
    Disconnect(7);
    Advance(10 * MINUTE);
    EXPECT_EQ(3u, m_Hub.m_vCommands.size());
}

// A new action: refused with a reason when its time cannot exist (nothing stored); for a
// connected device applied at once and stored with its count; for a device away, its wake-up
// test scheduled from the action's time.
TEST_F(SleepManagement, NewActionsFromThePages)
{
    Start();
    CEntry impossible;
    impossible.m_eActionType = SMAT_TEMPORARY;
    impossible.m_wstrTime = L"2030/02/30 08:00:00";
    std::wstring problem;
    EXPECT_FALSE(m_pAdmin->HandleSleepManagementEntryChange(7, impossible, &problem));
    EXPECT_EQ(L"Invalid date or time", problem);
    EXPECT_EQ(0, m_pAdmin->GetSleepManagement()->GetNumDevices());
    int refused = m_Logger.Find(L"Sleep action refused");
    ASSERT_GE(refused, 0);
    EXPECT_EQ(L"7", m_Logger.Parameter(size_t(refused), L"Device ID"));
    EXPECT_EQ(IBaseLogger::SEV_WARNING, m_Logger.SeverityOf(size_t(refused)));

    m_Hub.m_iConnected = 7;
    CEntry until;
    until.m_eActionType = SMAT_TEMPORARY;
    until.m_wstrTime = L"2030/06/15 18:00:00";
    until.m_iMaxWakeupMinutes = 15;
    until.m_bLate = true;
    ASSERT_TRUE(m_pAdmin->HandleSleepManagementEntryChange(7, until));
    ASSERT_EQ(1u, m_Hub.m_vCommands.size());
    EXPECT_EQ(SCDC::CT_SLEEP_UNTIL, m_Hub.m_vCommands[0].m_ectType);
    EXPECT_EQ(L"2030/06/15 18:00:00", m_Hub.m_vCommands[0].m_wsTime);
    CEntry stored = Entry(7);
    EXPECT_EQ(1, stored.m_iNumShutdowns);
    EXPECT_FALSE(stored.m_bLate);
    EXPECT_NE(std::string::npos, SavedFile().find("vuz:Time=\"2030/06/15 18:00:00\""));

    // Device 8 is away: due at 18:15:00.
    until.m_iNumShutdowns = 0;
    ASSERT_TRUE(m_pAdmin->HandleSleepManagementEntryChange(8, until));
    EXPECT_EQ(1u, m_Hub.m_vCommands.size());
    Advance(6 * 60 * MINUTE + 15 * MINUTE - 1);
    EXPECT_TRUE(m_Hub.m_vEvents.empty());
    Advance(1);
    ASSERT_EQ(1u, m_Hub.m_vEvents.size());
    EXPECT_EQ(8, m_Hub.m_vEvents[0].m_iDeviceID);
    EXPECT_TRUE(Entry(8).m_bLate);
    // Its time has passed: "Now" at the next look-up, and no command.
    EXPECT_EQ(SMAT_UNDEFINED, Entry(8).m_eActionType);
    Connect(8);
    EXPECT_EQ(1u, m_Hub.m_vCommands.size());
}

// The actions of the settings file at start-up: a passed temporary time becomes "Now", a device
// still asleep gets its wake-up test, a tolerance of 0 gets none; the actions are written back
// before the kept records and the guest devices.
TEST_F(SleepManagement, ActionsOfTheSettingsFileAtStartUp)
{
    Start("<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\">"
          "<vuz:SleepManagementActions>"
          "<vuz:SleepManagementAction vuz:DeviceID=\"3\" vuz:Type=\"Temporary\" vuz:Time=\"2030/06/15 11:00:00\"/>"
          "<vuz:SleepManagementAction vuz:DeviceID=\"4\" vuz:Type=\"Repeating\" vuz:Minutes=\"60\""
          " vuz:MaxWakeupMinutes=\"5\" vuz:LastSeenTime=\"2030/06/15 11:30:00\" vuz:Name=\"Buoy\"/>"
          "<vuz:SleepManagementAction vuz:DeviceID=\"5\" vuz:Type=\"Repeating\" vuz:Minutes=\"60\""
          " vuz:MaxWakeupMinutes=\"0\" vuz:LastSeenTime=\"2030/06/15 11:30:00\"/>"
          "<vuz:SleepManagementAction vuz:DeviceID=\"4\" vuz:Type=\"Indefinite\"/>"
          "</vuz:SleepManagementActions>"
          "<vuz:OtherRecord/>"
          "</vuz:ServerParameters>");
    EXPECT_EQ(3, m_pAdmin->GetSleepManagement()->GetNumDevices());
    EXPECT_EQ(SMAT_UNDEFINED, Entry(3).m_eActionType);
    EXPECT_EQ(L"Buoy", Entry(4).m_wstrName);
    Advance(35 * MINUTE - 1);
    EXPECT_TRUE(m_Hub.m_vEvents.empty());
    Advance(1);
    ASSERT_EQ(1u, m_Hub.m_vEvents.size());
    EXPECT_EQ(4, m_Hub.m_vEvents[0].m_iDeviceID);
    Advance(24 * 60 * MINUTE);
    EXPECT_EQ(1u, m_Hub.m_vEvents.size());

    ASSERT_TRUE(m_pAdmin->SaveSettings());
    std::string saved = SavedFile();
    size_t actions = saved.find("<vuz:SleepManagementActions");
    size_t other = saved.find("<vuz:OtherRecord");
    size_t guests = saved.find("<vuz:GuestDevices");
    ASSERT_NE(std::string::npos, actions) << saved;
    EXPECT_LT(actions, other);
    EXPECT_LT(other, guests);
    EXPECT_NE(std::string::npos, saved.find("vuz:Late=\"True\"")) << saved;
}

// In Europe/Berlin, through the scheduler's clock: a wake-up at a local time is tested the
// tolerance after that local time across both daylight-saving changes (neither an hour late in
// spring nor a false "Device Oversleep" an hour early in autumn), a daily wake-up is sent the
// minutes that really pass until its clock time, and a daily action gets its wake-up test.
TEST_F(SleepManagement, WakeupsKeepLocalTimeAcrossDaylightSaving)
{
    testsupport::CTimeZoneScope zone("Europe/Berlin");
    m_Clock.SetUTCTime(LocalSeconds(2026, 3, 29, 1, 0)); // 01:00 CET
    Start();
    CEntry until;
    until.m_eActionType = SMAT_TEMPORARY;
    until.m_wstrTime = L"2026/03/29 04:00:00"; // CEST, two hours on
    until.m_iMaxWakeupMinutes = 10;
    ASSERT_TRUE(m_pAdmin->HandleSleepManagementEntryChange(8, until));
    Advance(2 * 60 * MINUTE + 10 * MINUTE - 1);
    EXPECT_TRUE(m_Hub.m_vEvents.empty());
    Advance(1);
    ASSERT_EQ(1u, m_Hub.m_vEvents.size());
    EXPECT_EQ(8, m_Hub.m_vEvents[0].m_iDeviceID);

    m_Clock.SetUTCTime(LocalSeconds(2026, 10, 25, 1, 0)); // 01:00 CEST
    until.m_wstrTime = L"2026/10/25 04:00:00";             // CET, four hours on
    ASSERT_TRUE(m_pAdmin->HandleSleepManagementEntryChange(9, until));
    Advance(4 * 60 * MINUTE + 10 * MINUTE - 1);
    EXPECT_EQ(1u, m_Hub.m_vEvents.size());
    Advance(1);
    ASSERT_EQ(2u, m_Hub.m_vEvents.size());
    EXPECT_EQ(9, m_Hub.m_vEvents[1].m_iDeviceID);

    // Daily at 07:00 from 22:00 CET the night before the spring change: 480 minutes; gone at
    // 22:00, it is tested at 07:10 CEST.
    m_Clock.SetUTCTime(LocalSeconds(2026, 3, 28, 22, 0));
    SetAction(7, SMAT_DAILY, 7 * 60, 10);
    Connect(7);
    ASSERT_EQ(1u, m_Hub.m_vCommands.size());
    EXPECT_EQ(8 * 60, m_Hub.m_vCommands[0].m_iValue);
    Disconnect(7);
    Advance(8 * 60 * MINUTE + 10 * MINUTE - 1);
    EXPECT_EQ(2u, m_Hub.m_vEvents.size());
    Advance(1);
    ASSERT_EQ(3u, m_Hub.m_vEvents.size());
    EXPECT_EQ(7, m_Hub.m_vEvents[2].m_iDeviceID);
    EXPECT_TRUE(Entry(7).m_bLate);
}

// At start-up a temporary action whose wake-up time has passed while the server was down keeps
// its wake-up test (the device is reported when the tolerance runs out) before it becomes
// "Now"; a daily action of a device asleep gets its test too.
TEST_F(SleepManagement, OverdueTemporaryActionAtStartUpIsStillTested)
{
    Start("<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\">"
          "<vuz:SleepManagementActions>"
          "<vuz:SleepManagementAction vuz:DeviceID=\"3\" vuz:Type=\"Temporary\" vuz:Time=\"2030/06/15 11:55:00\""
          " vuz:MaxWakeupMinutes=\"10\"/>"
          "<vuz:SleepManagementAction vuz:DeviceID=\"6\" vuz:Type=\"Daily\" vuz:Minutes=\"780\""
          " vuz:MaxWakeupMinutes=\"10\" vuz:LastSeenTime=\"2030/06/15 11:00:00\"/>"
          "</vuz:SleepManagementActions>"
          "</vuz:ServerParameters>");
    EXPECT_EQ(SMAT_UNDEFINED, Entry(3).m_eActionType);
    Advance(5 * MINUTE - 1);
    EXPECT_TRUE(m_Hub.m_vEvents.empty());
    Advance(1);
    ASSERT_EQ(1u, m_Hub.m_vEvents.size());
    EXPECT_EQ(3, m_Hub.m_vEvents[0].m_iDeviceID);
    EXPECT_TRUE(Entry(3).m_bLate);
    Advance(65 * MINUTE);
    ASSERT_EQ(2u, m_Hub.m_vEvents.size());
    EXPECT_EQ(6, m_Hub.m_vEvents[1].m_iDeviceID);
}

// The action page works on a copy of the entry: a disconnection while the form is posted keeps
// its last seen time and clears the status flags, and the new action's wake-up test is reckoned
// from that disconnection.
TEST_F(SleepManagement, NewActionKeepsADisconnectionThatCameMeanwhile)
{
    Start();
    SetAction(7, SMAT_INDEFINITE, 0);
    Connect(7);
    CEntry copy = Entry(7); // the page reads the entry
    EXPECT_TRUE(copy.m_bStatusExtensionSeen);
    Advance(MINUTE);
    Disconnect(7); // 12:01:00
    copy.m_eActionType = SMAT_REPEATING;
    copy.m_iMinutes = 30;
    copy.m_iMaxWakeupMinutes = 10;
    copy.m_iNumShutdowns = 0;
    ASSERT_TRUE(m_pAdmin->HandleSleepManagementEntryChange(7, copy));
    CEntry stored = Entry(7);
    EXPECT_EQ(SMAT_REPEATING, stored.m_eActionType);
    EXPECT_EQ(L"2030/06/15 12:01:00", stored.m_wstrLastSeenTime);
    EXPECT_FALSE(stored.m_bStatusExtensionSeen);
    EXPECT_NE(std::string::npos, SavedFile().find("vuz:LastSeenTime=\"2030/06/15 12:01:00\""));
    // Due 12:41:00.
    Advance(40 * MINUTE - 1);
    EXPECT_TRUE(m_Hub.m_vEvents.empty());
    Advance(1);
    ASSERT_EQ(1u, m_Hub.m_vEvents.size());
    // The next connection sends the new action at its first status extension.
    Connect(7);
    ASSERT_EQ(2u, m_Hub.m_vCommands.size());
    EXPECT_EQ(SCDC::CT_SLEEP_MINUTES, m_Hub.m_vCommands[1].m_ectType);
}

// A fleet of sleepable devices reporting at once writes the settings file once for all their
// changes, a short while later; what changed meanwhile is all in it, and a release before that
// writes it too.
TEST_F(SleepManagement, TheDevicesChangesAreSavedTogether)
{
    Start();
    const int DEVICES = 50;
    for (int device = 1; device <= DEVICES; ++device)
        SetAction(device, SMAT_INDEFINITE, 0);
    std::string before = FileNow();
    for (int device = 1; device <= DEVICES; ++device)
    {
        m_Hub.m_iConnected = device;
        Status(device, (L"Unit " + std::to_wstring(device)).c_str());
        StatusExtension(device, device / 100.0);
    }
    EXPECT_EQ(before, FileNow());
    Advance(1);
    std::string after = FileNow();
    for (int device = 1; device <= DEVICES; ++device)
        EXPECT_NE(std::string::npos, after.find("vuz:Name=\"Unit " + std::to_string(device) + "\"")) << device;

    Disconnect(DEVICES);
    EXPECT_EQ(after, FileNow());
    m_pAdmin->ReleaseResources();
    std::string released = FileNow();
    EXPECT_NE(std::string::npos, released.find("vuz:LastSeenTime=\"2030/06/15 12:00:01\"")) << released;
}

// A device inside the server process: its status and status extension are taken as a connected
// device's are, so that its sleep action is applied.
TEST_F(SleepManagement, AnInProcessDeviceIsSentToSleepLikeAConnectedOne)
{
    Start();
    SetAction(7, SMAT_REPEATING, 30);
    m_Hub.m_iConnected = 7;
    localdevicetest::CLocalDevice* device = localdevicetest::NewLocalDevice(7, L"Boiler");
    CStickyScope deviceScope;
    deviceScope.Assign(device);
    device->Release();
    device->m_extension.m_iDeviceID = 7;
    m_pAdmin->AcceptLocalDevice(device);
    ASSERT_EQ(1u, m_Hub.m_vCommands.size());
    EXPECT_EQ(7, m_Hub.m_vCommands[0].m_iDeviceID);
    EXPECT_EQ(SCDC::CT_SLEEP_MINUTES, m_Hub.m_vCommands[0].m_ectType);
    EXPECT_EQ(L"Boiler", Entry(7).m_wstrName);
    m_pAdmin->AcceptLocalDevice(nullptr);
    EXPECT_EQ(1u, m_Hub.m_vCommands.size());
}

// A removed entry: the pending sleep finds nothing to do, the pending wake-up test still reports
// the device.
TEST_F(SleepManagement, RemovedEntryLeavesItsPendingTasksHarmless)
{
    Start();
    SetAction(7, SMAT_REPEATING, 30, 10, 5);
    Connect(7, true);
    m_pAdmin->GetSleepManagement()->RemoveSleepManagementForDevice(7);
    Advance(5 * MINUTE);
    EXPECT_TRUE(m_Hub.m_vCommands.empty());

    SetAction(9, SMAT_REPEATING, 30, 10);
    m_Hub.m_iConnected = 9;
    Disconnect(9);
    m_pAdmin->GetSleepManagement()->RemoveSleepManagementForDevice(9);
    Advance(40 * MINUTE);
    ASSERT_EQ(1u, m_Hub.m_vEvents.size());
    EXPECT_EQ(9, m_Hub.m_vEvents[0].m_iDeviceID);
}

// Battery reports with the partial power known, renames and the end of a backup pass reach the
// entry; the settings are saved when it changed.
TEST_F(SleepManagement, BatteryRenameAndBackupEnd)
{
    Start();
    SetAction(7, SMAT_DAILY, 18 * 60);
    SBatteryStatusReport report;
    report.m_uiDeviceID = 7;
    report.m_dChargeLevel = 0.75;
    report.m_uiFlags = 0x1;
    m_pAdmin->HandleBatteryStatusReport(report);
    EXPECT_DOUBLE_EQ(-1.0, Entry(7).m_dPartialBatteryPower);
    report.m_uiFlags = 0x4;
    m_pAdmin->HandleBatteryStatusReport(report);
    EXPECT_DOUBLE_EQ(0.75, Entry(7).m_dPartialBatteryPower);
    EXPECT_NE(std::string::npos, SavedFile().find("vuz:PartialPower=\"0.75\""));

    Event(7, SCDE::ET_DEVICE_RENAME, L"Boat & Co");
    EXPECT_EQ(L"Boat & Co", Entry(7).m_wstrName);
    EXPECT_NE(std::string::npos, SavedFile().find("vuz:Name=\"Boat &amp; Co\""));

    // 18:00 daily, at 12:00: 360 minutes.
    m_Hub.m_iConnected = 7;
    m_pAdmin->HandleDeviceBackupComplete(7);
    ASSERT_EQ(1u, m_Hub.m_vCommands.size());
    EXPECT_EQ(360, m_Hub.m_vCommands[0].m_iValue);
    m_pAdmin->HandleDeviceBackupComplete(8);
    EXPECT_EQ(1u, m_Hub.m_vCommands.size());
}

// Devices report on input threads of their own while the scheduler runs the pending tasks: every
// command sent is counted in its entry; then actions are changed from another thread meanwhile.
TEST_F(SleepManagement, DevicesOnManyThreadsWhileActionsChange)
{
    Start();
    const int DEVICES = 4;
    const int ROUNDS = 10;
    for (int device = 1; device <= DEVICES; ++device)
        SetAction(device, device % 2 ? SMAT_REPEATING : SMAT_DAILY, 30 * device, 5, 1);
    m_Hub.m_iConnected = -1;
    std::atomic<bool> done{false};
    auto report = [&](int device) {
        for (int round = 0; round < ROUNDS; ++round)
        {
            Event(device, SCDE::ET_DEVICE_CONNECTED);
            Status(device, L"Truck", round % 3 == 0);
            StatusExtension(device, round / 100.0);
            Event(device, SCDE::ET_INPUT_PORT_VALUE_SET);
            Event(device, SCDE::ET_DEVICE_DISCONNECTED);
        }
    };
    auto drive = [&]() {
        while (!done)
        {
            m_Clock.AdvanceSeconds(30);
            m_pScheduler->Poll();
        }
    };
    {
        std::thread scheduler(drive);
        std::vector<std::thread> devices;
        for (int device = 1; device <= DEVICES; ++device)
            devices.emplace_back(report, device);
        for (std::thread& thread : devices)
            thread.join();
        done = true;
        scheduler.join();
    }
    for (int device = 1; device <= DEVICES; ++device)
    {
        EXPECT_GT(m_Hub.CommandsFor(device), 0) << device;
        EXPECT_EQ(m_Hub.CommandsFor(device), Entry(device).m_iNumShutdowns) << device;
    }

    done = false;
    std::thread pages([&]() {
        for (int round = 0; round < ROUNDS; ++round)
            SetAction(1 + round % DEVICES, round % 2 ? SMAT_INDEFINITE : SMAT_REPEATING, 10, 5, 0);
        done = true;
    });
    std::thread scheduler(drive);
    while (!done)
        report(1 + std::rand() % DEVICES);
    pages.join();
    scheduler.join();
    EXPECT_EQ(DEVICES, m_pAdmin->GetSleepManagement()->GetNumDevices());
}
