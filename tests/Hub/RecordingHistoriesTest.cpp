// The hub's choice of the events and locations history of a device (one shared pair, or one
// pair per device with separate device folders) and the storage-thread tasks that write what
// the histories hold: "flush event" per event, one hub-wide "flush locations" at a time, and
// nothing once the hub is shutting down.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/EventsHistory.h"
#include "Registry/HistoryTestSupport.h"
#include "Registry/LocationsHistory.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Registry/MonitorTestSupport.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/Scheduler.h"
#include "Runtime/SettableClock.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/DeviceRecordMessages.h"
#include "Support/KeepingLogger.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/LocationPacket.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using contexttest::CContextHarness;
typedef CMessagingProtocolManagement CMPM;

std::string StatusMessage(int device)
{
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    status.m_vVideoChannels.resize(1);
    status.m_vVideoChannels[0].m_bEnabled = true;
    std::string text;
    mu::CreateXMLMessageString(status, text);
    return text;
}

SCaptureDeviceEvent Event(int device, int index = 0)
{
    SCaptureDeviceEvent event;
    event.m_eetType = SCaptureDeviceEvent::ET_INPUT_PORT_VALUE_SET;
    event.m_iDeviceID = device;
    event.m_iIndex = index;
    return event;
}

// A fix the locations history takes: it carries a calendar global time.
SLocationPacket Fix(int device)
{
    SLocationPacket fix;
    fix.m_uiDeviceID = static_cast<unsigned int>(device);
    fix.m_uiFlags = SLocationPacket::LF_GLOBAL_TIME_VALID | SLocationPacket::LF_POSITION_VALID;
    fix.m_uiGlobalTime = 1700000000;
    return fix;
}

class RecordingHistories : public ::testing::Test
{
protected:
    RecordingHistories() : m_Hub(m_Logger)
    {
        // The histories write their day files under a folder of the test's own.
        Config()->SetRootDir(m_Root.WPath());
        Config()->m_bRecordEvents = true;
        Config()->m_bRecordLocations = true;
    }

    CMPM* Hub() { return m_Hub.Get(); }
    CMediaRecorderConfiguration* Config() { return Hub()->GetLocalRecorderConfigPtr(); }
    void Register(int device)
    {
        m_vDevices.emplace_back(new CContextHarness(Hub(), &m_Logger));
        ASSERT_TRUE(m_vDevices.back()->Feed(devicetest::ConfigMessage(device)));
        ASSERT_TRUE(m_vDevices.back()->Feed(StatusMessage(device)));
        ASSERT_TRUE(Hub()->HasDevice(device));
    }
    CEventsHistory* EventsOf(int device, CStickyScope& scope) { return Hub()->GetRecordingEventsHistory(device, scope); }
    CLocationsHistory* LocationsOf(int device, CStickyScope& scope)
    {
        return Hub()->GetRecordingLocationsHistory(device, scope);
    }
    // Storage work is queued for the storage thread: the local storage scheduler exists and
    // the test runs it.
    IScheduler* QueueStorageWork()
    {
        Hub()->EnqueueLocalStorageCommands(true);
        return Hub()->GetLocalStorageScheduler();
    }
    bool FlushEventPending(IScheduler* storage, int device)
    {
        return storage->FindTask(nullptr, &CMPM::TimeToWriteEventToFile, Hub(), device);
    }
    bool FlushLocationsPending(IScheduler* storage, int device)
    {
        return storage->FindTask(nullptr, &CMPM::TimeToWriteMemoryLocationsToFiles, Hub(), device);
    }

    // Lines in the history files of that name (or name prefix) anywhere under the root.
    int Lines(const std::string& name) { return historytest::CountLines(m_Root.Path(), name); }
    // Those of them that hold both texts.
    int LinesWith(const std::string& name, const std::string& text, const std::string& also = "")
    {
        int lines = 0;
        for (const auto& path : historytest::FilesNamed(m_Root.Path(), name))
        {
            std::string content = historytest::ReadText(path);
            size_t begin = 0;
            for (size_t end = content.find("\r\n"); end != std::string::npos; end = content.find("\r\n", begin))
            {
                std::string line = content.substr(begin, end - begin);
                if (line.find(text) != std::string::npos && line.find(also) != std::string::npos)
                    ++lines;
                begin = end + 2;
            }
        }
        return lines;
    }

    historytest::CTempFolder m_Root;
    testsupport::CKeepingLogger m_Logger{IBaseLogger::SEV_UNDEFINED};
    // A clock a test may give the hub; it outlives the hub.
    CSettableClock m_Clock{1939291200}; // 2031-06-15 12:00:00 UTC
    monitortest::CHub m_Hub;
    std::vector<std::unique_ptr<CContextHarness>> m_vDevices;
};

TEST_F(RecordingHistories, WithoutSeparateDeviceFoldersEveryDeviceUsesTheSharedHistories)
{
    Register(7);
    Config()->m_bSeparateDeviceFolders = false;
    for (int device : {7, 8, 0})
    {
        CStickyScope scope;
        EXPECT_EQ(Hub()->GetSharedEventsHistory(), EventsOf(device, scope)) << device;
        EXPECT_EQ(Hub()->GetSharedLocationsHistory(), LocationsOf(device, scope)) << device;
    }
    // The device's registration may have logged events of its own already.
    int before = Lines("EventsLog_");
    SCaptureDeviceEvent first = Event(7);
    SCaptureDeviceEvent other = Event(8);
    Hub()->ApplyCaptureDeviceEvent(first);
    Hub()->ApplyCaptureDeviceEvent(other);
    // Storage work is not queued: both were written at once.
    EXPECT_EQ(before + 2, Lines("EventsLog_"));
    EXPECT_EQ(0, Hub()->GetSharedEventsHistory()->GetNumberOfEntries());

    // The shared pair writes the server's daily files.
    mu::STimeComponents day;
    day.m_iYear = 2026;
    day.m_iMonth = 3;
    day.m_iDay = 9;
    std::wstring events;
    std::wstring locations = L"x/";
    CEventsHistory::AppendFileNameForTime(day, 0, events);
    CLocationsHistory::AppendFileNameForTime(day, 0, locations);
    EXPECT_EQ(L"EventsLog_2026_03_09.txt", events);
    EXPECT_EQ(L"x/LocationsLog_2026_03_09.txt", locations);
    events.clear();
    CEventsHistory::AppendFileNameForTime(day, 7, events);
    EXPECT_EQ(L"DeviceEvents_7.txt", events);
}

TEST_F(RecordingHistories, WithSeparateDeviceFoldersADeviceGetsItsOwnHistoriesConfiguredOnce)
{
    Register(7);
    Register(8);
    Config()->m_bSeparateDeviceFolders = true;
    CStickyScope scope;
    CEventsHistory* events = EventsOf(7, scope);
    CLocationsHistory* locations = LocationsOf(7, scope);
    ASSERT_NE(nullptr, events);
    ASSERT_NE(nullptr, locations);
    EXPECT_NE(Hub()->GetSharedEventsHistory(), events);
    EXPECT_NE(Hub()->GetSharedLocationsHistory(), locations);
    EXPECT_EQ(7, events->GetDeviceID());
    EXPECT_TRUE(events->IsDailyMode());
    EXPECT_EQ(Config(), events->GetRecorderConfiguration());
    EXPECT_EQ(static_cast<IHasLastDeviceStatus*>(Hub()), events->GetLastDeviceStatusSource());
    EXPECT_EQ(7, locations->GetDeviceID());
    EXPECT_TRUE(locations->IsDailyMode());
    EXPECT_EQ(Config(), locations->GetRecorderConfiguration());

    // A second lookup finds the same histories and does not configure them again.
    events->SetDeviceID(70);
    locations->SetDeviceID(70);
    CStickyScope again;
    EXPECT_EQ(events, EventsOf(7, again));
    EXPECT_EQ(locations, LocationsOf(7, again));
    EXPECT_EQ(70, events->GetDeviceID());
    EXPECT_EQ(70, locations->GetDeviceID());

    // Each device its own; the events of device 7 go to device 7's history only.
    CStickyScope other;
    EXPECT_NE(events, EventsOf(8, other));
    // Written in device 7's folder, under the identifier it had when first configured.
    events->SetDeviceID(7);
    int shared = Lines("EventsLog_");
    int before = Lines("DeviceEvents_7.txt");
    SCaptureDeviceEvent event = Event(7);
    Hub()->ApplyCaptureDeviceEvent(event);
    EXPECT_EQ(before + 1, Lines("DeviceEvents_7.txt"));
    EXPECT_EQ(0, Lines("DeviceEvents_8.txt"));
    EXPECT_EQ(shared, Lines("EventsLog_"));
    EXPECT_TRUE(historytest::AnyFileUnder(m_Root.Path() + "/Device 7", "DeviceEvents_7.txt"));
}

// A device's own histories read the hub's clock, as the shared ones do.
TEST_F(RecordingHistories, ADevicesOwnHistoriesTakeTheHubsClock)
{
    Register(7);
    Hub()->SetClock(&m_Clock);
    Config()->m_bSeparateDeviceFolders = true;
    QueueStorageWork();
    CStickyScope scope;
    CEventsHistory* events = EventsOf(7, scope);
    ASSERT_NE(nullptr, events);
    SCaptureDeviceEvent event = Event(7);
    Hub()->ApplyCaptureDeviceEvent(event);
    ASSERT_EQ(1, events->GetNumberOfEntries());
    int number = 0;
    std::wstring time, device, type, element, value, comment;
    ASSERT_TRUE(events->GetEventEntry(0, number, time, device, type, element, value, comment));
    EXPECT_NE(std::wstring::npos, time.find(L"2031")) << std::string(time.begin(), time.end());
}

// An unregistered device has no events history; its fixes go to the server's own history.
TEST_F(RecordingHistories, AnUnregisteredDeviceWithSeparateDeviceFolders)
{
    Config()->m_bSeparateDeviceFolders = true;
    CStickyScope scope;
    EXPECT_EQ(nullptr, EventsOf(9, scope));
    EXPECT_EQ(Hub()->GetSharedLocationsHistory(), LocationsOf(9, scope));
    SCaptureDeviceEvent event = Event(9);
    Hub()->ApplyCaptureDeviceEvent(event);
    EXPECT_EQ(0, Lines("EventsLog_"));
}

// Notes the types of the device events the in-process monitors hear of.
class CEventTypesHandler : public CMonitorBehaviorBase
{
public:
    void HandleDeviceEvent(const SCaptureDeviceEvent& event) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vTypes.push_back(std::make_pair(static_cast<int>(event.m_eetType), event.m_iDeviceID));
    }
    int Count(int type, int device)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return static_cast<int>(std::count(m_vTypes.begin(), m_vTypes.end(), std::make_pair(type, device)));
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<int, int>> m_vTypes;
};

// When the last connection of a device ends, "Device Disconnected" reaches the in-process
// monitors and the history that records the device: the shared one, or the device's own.
TEST_F(RecordingHistories, TheEndOfADevicesLastConnectionIsRecordedAsDeviceDisconnected)
{
    const int disconnected = SCaptureDeviceEvent::ET_DEVICE_DISCONNECTED;
    CEventTypesHandler* handler = new AutoDeleteThreadObjectImpl<CEventTypesHandler>();
    CStickyScope handlerScope(handler);
    Hub()->RegisterMonitorHandler(handler);
    for (bool separate : {false, true})
    {
        SCOPED_TRACE(separate ? "own history" : "shared history");
        Config()->m_bSeparateDeviceFolders = separate;
        const int device = separate ? 8 : 7;
        const std::string file = separate ? "DeviceEvents_8.txt" : "EventsLog_";
        Register(device);
        // The device's own history exists once an event was recorded for it.
        SCaptureDeviceEvent first = Event(device);
        Hub()->ApplyCaptureDeviceEvent(first);
        ASSERT_EQ(0, LinesWith(file, "Device Disconnected"));

        m_vDevices.back()->Context()->Disconnect();
        EXPECT_FALSE(Hub()->HasDevice(device));
        EXPECT_EQ(1, handler->Count(disconnected, device));
        EXPECT_EQ(1, LinesWith(file, "vuz:DeviceID=\"" + std::to_string(device) + "\"", "Device Disconnected"));
        EXPECT_EQ(1, LinesWith("EventsLog_", "Device Disconnected")) << "the shared history's one";
    }
}

// While storage work is queued an event stays in memory until its "flush event" task runs.
TEST_F(RecordingHistories, QueuedStorageWorkLeavesEventsInMemoryUntilTheFlushTask)
{
    Register(7);
    IScheduler* storage = QueueStorageWork();
    for (bool separate : {false, true})
    {
        Config()->m_bSeparateDeviceFolders = separate;
        CStickyScope scope;
        CEventsHistory* history = EventsOf(7, scope);
        const std::string file = separate ? "DeviceEvents_7.txt" : "EventsLog_";
        int written = Lines(file);
        SCaptureDeviceEvent first = Event(7, 1);
        SCaptureDeviceEvent second = Event(7, 2);
        Hub()->ApplyCaptureDeviceEvent(first);
        Hub()->ApplyCaptureDeviceEvent(second);
        EXPECT_EQ(2, history->GetNumberOfEntries()) << separate;
        EXPECT_EQ(written, Lines(file)) << separate;
        EXPECT_TRUE(FlushEventPending(storage, 7)) << separate;
        storage->Poll();
        EXPECT_FALSE(FlushEventPending(storage, 7)) << separate;
        EXPECT_EQ(0, history->GetNumberOfEntries()) << separate;
        EXPECT_EQ(written + 2, Lines(file)) << separate;
    }
}

// The locations flush is one for the whole hub: fixes of two devices arriving together make
// one task, for the first device; the other device's fixes wait in its history.
TEST_F(RecordingHistories, TwoDevicesFixesMakeOneLocationsFlush)
{
    Register(7);
    Register(8);
    Config()->m_bSeparateDeviceFolders = true;
    IScheduler* storage = QueueStorageWork();
    SLocationPacket first = Fix(7);
    SLocationPacket second = Fix(8);
    Hub()->DistributeDeviceLocation(first, nullptr, false);
    Hub()->DistributeDeviceLocation(second, nullptr, false);
    EXPECT_TRUE(Hub()->IsFlushLocationsPending());
    EXPECT_TRUE(FlushLocationsPending(storage, 7));
    EXPECT_FALSE(FlushLocationsPending(storage, 8));

    CStickyScope scope;
    CLocationsHistory* seven = LocationsOf(7, scope);
    CLocationsHistory* eight = LocationsOf(8, scope);
    EXPECT_EQ(1, seven->GetNumberOfEntries());
    EXPECT_EQ(1, eight->GetNumberOfEntries());
    storage->Poll();
    EXPECT_FALSE(Hub()->IsFlushLocationsPending());
    EXPECT_EQ(0, seven->GetNumberOfEntries());
    EXPECT_EQ(1, eight->GetNumberOfEntries());
    EXPECT_EQ(1, Lines("DeviceLocations_7.txt"));
    EXPECT_EQ(0, Lines("DeviceLocations_8.txt"));

    // The next fix of device 8 schedules its flush.
    Hub()->DistributeDeviceLocation(second, nullptr, false);
    EXPECT_TRUE(FlushLocationsPending(storage, 8));
    storage->Poll();
    EXPECT_EQ(0, eight->GetNumberOfEntries());
    EXPECT_EQ(2, Lines("DeviceLocations_8.txt"));
}

// What the histories hold when the hub releases its resources is written then; the flush
// tasks that come after write nothing, and the locations flush still clears the pending flag.
TEST_F(RecordingHistories, HeldEntriesAreWrittenAtReleaseAndNotByLaterFlushTasks)
{
    QueueStorageWork();
    SCaptureDeviceEvent event = Event(7);
    Hub()->ApplyCaptureDeviceEvent(event);
    SLocationPacket fix = Fix(7);
    Hub()->DistributeDeviceLocation(fix, nullptr, false);
    CEventsHistory* events = Hub()->GetSharedEventsHistory();
    CLocationsHistory* locations = Hub()->GetSharedLocationsHistory();
    ASSERT_EQ(1, events->GetNumberOfEntries());
    ASSERT_EQ(1, locations->GetNumberOfEntries());
    ASSERT_EQ(0, Lines("EventsLog_"));
    ASSERT_EQ(0, Lines("LocationsLog_"));

    Hub()->ReleaseAllResources();
    EXPECT_EQ(0, events->GetNumberOfEntries());
    EXPECT_EQ(0, locations->GetNumberOfEntries());
    EXPECT_EQ(1, Lines("EventsLog_"));
    EXPECT_EQ(1, Lines("LocationsLog_"));

    // Held again after the release: the flush tasks leave them alone.
    events->LogEvent(Event(7, 5), false);
    locations->LogLocation(fix, false);
    Hub()->FlushEventsListToFile(7);
    Hub()->FlushLocationsArrayToFile(7);
    EXPECT_EQ(1, events->GetNumberOfEntries());
    EXPECT_EQ(1, locations->GetNumberOfEntries());
    EXPECT_EQ(1, Lines("EventsLog_"));
    EXPECT_FALSE(Hub()->IsFlushLocationsPending());
}

// A device's own histories write what they hold when the hub releases its resources too.
TEST_F(RecordingHistories, DeviceHistoriesWriteHeldEntriesAtRelease)
{
    Register(7);
    Config()->m_bSeparateDeviceFolders = true;
    QueueStorageWork();
    SCaptureDeviceEvent event = Event(7, 3);
    Hub()->ApplyCaptureDeviceEvent(event);
    SLocationPacket fix = Fix(7);
    Hub()->DistributeDeviceLocation(fix, nullptr, false);
    int events = Lines("DeviceEvents_7.txt");
    ASSERT_EQ(0, Lines("DeviceLocations_7.txt"));

    Hub()->ReleaseAllResources();
    EXPECT_EQ(events + 1, Lines("DeviceEvents_7.txt"));
    EXPECT_EQ(1, Lines("DeviceLocations_7.txt"));
    EXPECT_TRUE(historytest::AnyFileUnder(m_Root.Path() + "/Device 7", "DeviceLocations_7.txt"));
}

// A history that is not file-backed holds a bounded number of unwritten entries and refuses
// more; written ones leave it.
TEST_F(RecordingHistories, AHistoryHoldsABoundedNumberOfUnwrittenEntries)
{
    CEventsHistory events;
    CLocationsHistory locations;
    SLocationPacket fix = Fix(7);
    for (int i = 0; i < CEventsHistory::MAX_MEMORY_ENTRIES; ++i)
        ASSERT_EQ(i, events.LogEvent(Event(7, i), false));
    EXPECT_EQ(-1, events.LogEvent(Event(7, 1000), false));
    EXPECT_EQ(CEventsHistory::MAX_MEMORY_ENTRIES, events.GetNumberOfEntries());
    for (int i = 1; i <= CLocationsHistory::MAX_MEMORY_ENTRIES; ++i)
        ASSERT_EQ(i, locations.LogLocation(fix, false));
    EXPECT_EQ(-1, locations.LogLocation(fix, false));
    // Without removal the fixes stay held.
    EXPECT_EQ(CLocationsHistory::MAX_MEMORY_ENTRIES, locations.WriteMemoryLocationsToFiles(false));
    EXPECT_EQ(CLocationsHistory::MAX_MEMORY_ENTRIES, locations.GetNumberOfEntries());
    EXPECT_EQ(CLocationsHistory::MAX_MEMORY_ENTRIES, locations.WriteMemoryLocationsToFiles(true));
    EXPECT_EQ(0, locations.GetNumberOfEntries());
}

} // namespace
