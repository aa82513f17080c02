// The events history: its day files (folders, names, line form), writing at once and deferred,
// the switch to a new day's file, reading files back in a new history object, export and the
// display form of an entry.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/HasLastDeviceStatus.h"
#include "Registry/EventsHistory.h"
#include "Registry/HistoryTestSupport.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/SettableClock.h"

namespace
{

using historytest::CTempFolder;
using historytest::LocalTime;
using historytest::ReadText;
using historytest::WriteText;
typedef SCaptureDeviceEvent SCDE;

SCaptureDeviceEvent Event(SCDE::EEventType type, int device, int index = 0, int value = 0)
{
    SCaptureDeviceEvent event;
    event.m_eetType = type;
    event.m_iDeviceID = device;
    event.m_iIndex = index;
    event.m_iValue = value;
    return event;
}

SCaptureDeviceEvent Rename(int device, const std::wstring& name, const std::wstring& comment = L"")
{
    SCaptureDeviceEvent event = Event(SCDE::ET_OUTPUT_PORT_RENAME, device, 2);
    event.m_wsName = name;
    event.m_wsComment = comment;
    return event;
}

// A device known by its last status: its name, one zone and one input port.
class CStatusSource : public IHasLastDeviceStatus
{
public:
    bool GetLastDeviceStatus(int device, CCaptureDeviceStatus& status) override
    {
        if (device != 7)
            return false;
        status.m_wsDeviceName = L"Truck";
        status.m_vInputPorts.resize(1);
        status.m_vInputPorts[0].m_wsName = L"Door";
        return true;
    }
    bool GetLastDeviceName(int device, std::wstring& name) override
    {
        name = L"Truck";
        return device == 7;
    }
    bool GetLastDeviceGeoFences(int, SGeoFences&) override { return false; }
    bool GetLastDeviceZoneName(int device, int zone, std::wstring& name) override
    {
        if (device != 7 || zone != 0)
            return false;
        name = L"Depot";
        return true;
    }
};

class EventsHistory : public ::testing::Test
{
protected:
    EventsHistory()
    {
        m_Config.SetRootDir(m_Root.WPath());
        m_Clock.SetUTCTime(static_cast<long long>(LocalTime(2024, 3, 5, 12, 0, 0)));
    }

    // A history as the hub makes it: daily, on the test clock.
    std::unique_ptr<CEventsHistory> Make(int device = 0)
    {
        std::unique_ptr<CEventsHistory> history(new CEventsHistory());
        history->SetRecorderConfiguration(&m_Config);
        history->SetDailyMode(true);
        history->SetDeviceID(device);
        history->SetClock(&m_Clock);
        return history;
    }
    std::string SharedFile(int day) const
    {
        char name[96];
        std::snprintf(name, sizeof(name), "2024/03 March/%02d/EventsLog_2024_03_%02d.txt", day, day);
        return m_Root.File(name);
    }

    CSettableClock m_Clock;
    CTempFolder m_Root;
    CMediaRecorderConfiguration m_Config;
};

// The line: local time, two spaces, the attributes in name order with escaped values, CR LF.
TEST_F(EventsHistory, WritesOneLineOfTheTimeAndTheEventsAttributes)
{
    auto history = Make();
    ASSERT_EQ(0, history->LogEvent(Rename(7, L"Gate \"A\" & B", L"set by hand"), true));
    EXPECT_EQ("2024/03/05 12:00:00  vuz:Comment=\"set by hand\" vuz:DeviceID=\"7\" vuz:Index=\"2\" "
              "vuz:Name=\"Gate &quot;A&quot; &amp; B\" vuz:Type=\"Output Port Rename\"\r\n",
              ReadText(SharedFile(5)));
    // Written at once, a history that is not file-backed keeps nothing.
    EXPECT_EQ(0, history->GetNumberOfEntries());
}

// Shared and per-device histories, with and without per-device folders, write their own files.
TEST_F(EventsHistory, DayFileFoldersAndNames)
{
    struct SCase
    {
        bool separate;
        int device;
        const char* file;
    };
    const SCase cases[] = {
        {false, 0, "2024/03 March/05/EventsLog_2024_03_05.txt"},
        {true, 0, "2024/03 March/05/EventsLog_2024_03_05.txt"},
        {true, 17, "Device 17/2024/03 March/05/DeviceEvents_17.txt"},
        {false, 17, "2024/03 March/05/DeviceEvents_17.txt"},
    };
    for (const SCase& c : cases)
    {
        CTempFolder root;
        m_Config.SetRootDir(root.WPath());
        m_Config.m_bSeparateDeviceFolders = c.separate;
        auto history = Make(c.device);
        history->LogEvent(Event(SCDE::ET_ZONE_ENTRY, 17), true);
        EXPECT_EQ(1, historytest::CountLines(root.Path(), "")) << c.file;
        EXPECT_NE("", ReadText(root.File(c.file))) << c.file;
    }
}

// A new history object on the same folder reads back what the first one wrote, in order, with
// every field; the file stays readable after more lines are appended.
TEST_F(EventsHistory, AFileBackedHistoryLoadsTheDayFileAfterARestart)
{
    SCaptureDeviceEvent battery = Event(SCDE::ET_MINIMAL_PARTIAL_BATTERY_POWER_CHANGE, 8);
    battery.m_dRealValue = 0.25;
    {
        auto history = Make();
        history->LogEvent(Rename(7, L"Gate \u00e9", L"first"), true);
        m_Clock.AdvanceSeconds(1);
        history->LogEvent(battery, true);
    }
    m_Clock.AdvanceSeconds(60);
    auto restarted = Make();
    ASSERT_TRUE(restarted->InitCurrentLog());
    EXPECT_TRUE(restarted->IsFileBacked());
    ASSERT_EQ(2, restarted->GetNumberOfEntries());
    restarted->LogEvent(Event(SCDE::ET_ZONE_EXIT, 7), true);
    ASSERT_EQ(3, restarted->GetNumberOfEntries());

    CEventsHistory reader;
    ASSERT_TRUE(reader.ReadEventsLogFile(historytest::CTempFolder::Widen(SharedFile(5)).c_str()));
    ASSERT_EQ(3, reader.GetNumberOfEntries());
    int number = 0;
    std::wstring time, device, type, element, value, comment;
    ASSERT_TRUE(reader.GetEventEntry(0, number, time, device, type, element, value, comment));
    EXPECT_EQ(1, number);
    EXPECT_EQ(L"2024/03/05 12:00:00", time);
    EXPECT_EQ(L"Output Port Rename", type);
    EXPECT_EQ(L"Gate \u00e9", value);
    EXPECT_EQ(L"first", comment);
    ASSERT_TRUE(reader.GetEventEntry(1, number, time, device, type, element, value, comment));
    EXPECT_EQ(2, number);
    EXPECT_EQ(L"2024/03/05 12:00:01", time);
    EXPECT_EQ(L"8", device);
    EXPECT_EQ(L"25.0%", value);
    ASSERT_TRUE(reader.GetEventEntry(2, number, time, device, type, element, value, comment));
    EXPECT_EQ(L"2024/03/05 12:01:01", time);
    EXPECT_FALSE(reader.GetEventEntry(3, number, time, device, type, element, value, comment));
}

// Line breaks in a device's texts cannot make a line of their own, and read back as they were.
TEST_F(EventsHistory, LineBreaksInTextsCannotForgeALine)
{
    const std::wstring forged = L"x\r\n2024/03/05 11:00:00  vuz:DeviceID=\"99\" vuz:Type=\"Zone Entry\"\r\nend\n";
    {
        auto history = Make();
        history->LogEvent(Rename(7, forged, L"a\rb\nc"), true);
    }
    std::string text = ReadText(SharedFile(5));
    EXPECT_EQ(1, historytest::CountLines(m_Root.Path(), "EventsLog_"));
    EXPECT_NE(std::string::npos, text.find("&#13;&#10;2024/03/05 11:00:00"));

    CEventsHistory reader;
    ASSERT_TRUE(reader.ReadEventsLogFile(historytest::CTempFolder::Widen(SharedFile(5)).c_str()));
    ASSERT_EQ(1, reader.GetNumberOfEntries());
    CDeviceIDsSet devices;
    reader.GetDevices(devices);
    EXPECT_EQ(1u, devices.size());
    EXPECT_TRUE(devices.Find(7));
    int number = 0;
    std::wstring time, device, type, element, value, comment;
    ASSERT_TRUE(reader.GetEventEntry(0, number, time, device, type, element, value, comment));
    EXPECT_EQ(forged, value);
    EXPECT_EQ(L"a\rb\nc", comment);
}

// The first event after local midnight opens the new day's file in the new day's folder and
// leaves only itself in memory, numbered 1.
TEST_F(EventsHistory, TheFirstEventOfANewDayOpensTheNewDaysFile)
{
    auto history = Make();
    ASSERT_TRUE(history->InitCurrentLog());
    history->LogEvent(Event(SCDE::ET_ZONE_ENTRY, 7), true);
    m_Clock.SetUTCTime(static_cast<long long>(LocalTime(2024, 3, 5, 23, 59, 59)));
    history->LogEvent(Event(SCDE::ET_ZONE_EXIT, 7), true);
    ASSERT_EQ(2, history->GetNumberOfEntries());

    m_Clock.SetUTCTime(static_cast<long long>(LocalTime(2024, 3, 6, 0, 0, 0)));
    bool newDate = false;
    EXPECT_EQ(0, history->LogEvent(Event(SCDE::ET_ZONE_ENTRY, 7), true, &newDate));
    EXPECT_TRUE(newDate);
    ASSERT_EQ(1, history->GetNumberOfEntries());
    int number = 0;
    std::wstring time, device, type, element, value, comment;
    ASSERT_TRUE(history->GetEventEntry(0, number, time, device, type, element, value, comment));
    EXPECT_EQ(1, number);
    EXPECT_EQ(L"2024/03/06 00:00:00", time);
    EXPECT_EQ(2, historytest::CountLines(m_Root.Path(), "EventsLog_2024_03_05.txt"));
    EXPECT_EQ("2024/03/06 00:00:00  vuz:DeviceID=\"7\" vuz:Index=\"0\" vuz:Type=\"Zone Entry\"\r\n",
              ReadText(SharedFile(6)));
}

// Deferred entries wait in memory; a deferred run writes them in order, a not file-backed
// history forgets them then, and what is still held at destruction reaches the file.
TEST_F(EventsHistory, DeferredEntriesAreWrittenByTheRunAndAtDestruction)
{
    auto history = Make(7);
    EXPECT_EQ(0, history->LogEvent(Event(SCDE::ET_ZONE_ENTRY, 7), false));
    EXPECT_EQ(1, history->LogEvent(Event(SCDE::ET_ZONE_EXIT, 7), false));
    EXPECT_EQ(0, historytest::CountLines(m_Root.Path(), "DeviceEvents_7.txt"));
    history->WriteMemoryEntriesToFiles();
    EXPECT_EQ(0, history->GetNumberOfEntries());
    EXPECT_EQ(2, historytest::CountLines(m_Root.Path(), "DeviceEvents_7.txt"));

    history->LogEvent(Event(SCDE::ET_ZONE_ENTRY, 7, 1), false);
    history.reset();
    EXPECT_EQ(3, historytest::CountLines(m_Root.Path(), "DeviceEvents_7.txt"));
}

// A deferred run whose writes fail keeps what it could not write; a later run writes it.
TEST_F(EventsHistory, ADeferredRunThatCannotWriteKeepsItsEntries)
{
    for (int device : {0, 7})
    {
        SCOPED_TRACE(device);
        m_Config.SetRootDir(L"");
        auto history = Make(device);
        history->LogEvent(Event(SCDE::ET_ZONE_ENTRY, 7), false);
        history->LogEvent(Event(SCDE::ET_ZONE_EXIT, 7), false);
        history->WriteMemoryEntriesToFiles();
        EXPECT_TRUE(history->IsWriteSuppressed());
        EXPECT_EQ(2, history->GetNumberOfEntries());

        m_Config.SetRootDir(m_Root.WPath());
        history->HandleConfigurationChange();
        history->WriteMemoryEntriesToFiles();
        EXPECT_EQ(0, history->GetNumberOfEntries());
        std::string file = device > 0 ? "DeviceEvents_7.txt" : "EventsLog_";
        EXPECT_EQ(2, historytest::CountLines(m_Root.Path(), file));
    }
}

// Equal events (type, device, index, value and name) in one second are logged once.
TEST_F(EventsHistory, RepeatsInOneSecondAreDropped)
{
    auto history = Make();
    SCaptureDeviceEvent event = Rename(7, L"Gate", L"one");
    EXPECT_EQ(0, history->LogEvent(event, false));
    SCaptureDeviceEvent other = event;
    other.m_wsComment = L"two";
    other.m_dRealValue = 3;
    EXPECT_EQ(-1, history->LogEvent(other, false));
    other.m_iValue = 1;
    EXPECT_EQ(1, history->LogEvent(other, false));
    EXPECT_EQ(-1, history->LogEvent(other, false));
    m_Clock.AdvanceSeconds(1);
    EXPECT_EQ(2, history->LogEvent(other, false));
}

// Without a recordings root nothing is written and an entry written at once stays held; once
// the configuration changes it is written with the next one.
TEST_F(EventsHistory, WithoutARecordingsRootEntriesWaitForAConfigurationChange)
{
    m_Config.SetRootDir(L"");
    auto history = Make();
    history->LogEvent(Event(SCDE::ET_ZONE_ENTRY, 7), true);
    EXPECT_TRUE(history->IsWriteSuppressed());
    EXPECT_EQ(1, history->GetNumberOfEntries());

    m_Config.SetRootDir(m_Root.WPath());
    history->LogEvent(Event(SCDE::ET_ZONE_EXIT, 7), true);
    EXPECT_EQ(0, historytest::CountLines(m_Root.Path(), ""));
    history->HandleConfigurationChange();
    history->LogEvent(Event(SCDE::ET_ZONE_ENTRY, 8), true);
    EXPECT_EQ(3, historytest::CountLines(m_Root.Path(), "EventsLog_"));
    EXPECT_EQ(0, history->GetNumberOfEntries());
}

// Lines appended to a day file that already holds lines go after them, also when the last
// line was cut by an interrupted write.
TEST_F(EventsHistory, NewLinesGoAtTheEndOfAnExistingFile)
{
    auto first = Make();
    first->LogEvent(Event(SCDE::ET_ZONE_ENTRY, 7), true);
    first.reset();
    std::string before = ReadText(SharedFile(5));
    WriteText(SharedFile(5), before + "2024/03/05 12:00:00  vuz:Devi");

    auto second = Make();
    second->LogEvent(Event(SCDE::ET_ZONE_EXIT, 8), true);
    second.reset();
    std::string after = ReadText(SharedFile(5));
    ASSERT_EQ(0u, after.find(before));

    CEventsHistory reader;
    ASSERT_TRUE(reader.ReadEventsLogFile(historytest::CTempFolder::Widen(SharedFile(5)).c_str()));
    // The cut line is ended and read as it stands; the new line after it is whole.
    ASSERT_EQ(3, reader.GetNumberOfEntries());
    int number = 0;
    std::wstring time, device, type, element, value, comment;
    ASSERT_TRUE(reader.GetEventEntry(2, number, time, device, type, element, value, comment));
    EXPECT_EQ(L"8", device);
    EXPECT_EQ(L"Zone Exit", type);
}

// Reading: short and malformed lines are skipped, a bare time loads a default event, a line
// over 1,000 bytes is skipped and reading goes on, a last line without CR LF is not read.
TEST_F(EventsHistory, ReadingSkipsWhatIsNoEntry)
{
    const std::string good = "2024/03/05 10:00:00  vuz:DeviceID=\"7\" vuz:Index=\"0\" vuz:Type=\"Zone Entry\"";
    std::string text;
    text += "2024/03/05 10:00:0\r\n";                   // 18 bytes
    text += "2024/03/05 10:00:00\r\n";                  // 19 bytes
    text += "2024-03-05 10:00:00  vuz:DeviceID=\"1\"\r\n"; // not the time form
    text += "2024/03/05 10:00:01 \r\n";                 // time and a space: a default event
    text += good + " vuz:Comment=\"" + std::string(1001, 'x') + "\"\r\n";
    text += good + "\r\n";
    text += good;                                       // no CR LF
    const std::string path = m_Root.File("EventsLog_2024_03_05.txt");
    WriteText(path, text);

    CEventsHistory reader;
    ASSERT_TRUE(reader.ReadEventsLogFile(historytest::CTempFolder::Widen(path).c_str()));
    ASSERT_EQ(2, reader.GetNumberOfEntries());
    int number = 0;
    std::wstring time, device, type, element, value, comment;
    ASSERT_TRUE(reader.GetEventEntry(0, number, time, device, type, element, value, comment));
    EXPECT_EQ(L"2024/03/05 10:00:01", time);
    EXPECT_EQ(L"Unknown", type);
    ASSERT_TRUE(reader.GetEventEntry(1, number, time, device, type, element, value, comment));
    EXPECT_EQ(2, number);
    EXPECT_EQ(L"Zone Entry", type);

    EXPECT_FALSE(reader.ReadEventsLogFile(m_Root.WFile("missing.txt").c_str()));
    EXPECT_EQ(2, reader.GetNumberOfEntries());
}

// Export writes the entries of the chosen devices to a new file in new folders; nothing is
// made when nothing matches.
TEST_F(EventsHistory, ExportWritesTheChosenDevicesEntries)
{
    {
        auto history = Make();
        history->LogEvent(Event(SCDE::ET_ZONE_ENTRY, 7), true);
        history->LogEvent(Event(SCDE::ET_ZONE_ENTRY, 8), true);
        history->LogEvent(Event(SCDE::ET_ZONE_EXIT, 7), true);
    }
    CEventsHistory loaded;
    ASSERT_TRUE(loaded.ReadEventsLogFile(historytest::CTempFolder::Widen(SharedFile(5)).c_str()));

    CDeviceIDsSet none;
    none.insert(9);
    const std::string target = m_Root.File("export/a/EventsLog_2024_03_05.txt");
    EXPECT_EQ(0, loaded.ExportSpecificDeviceEvents(historytest::CTempFolder::Widen(target).c_str(), none));
    EXPECT_FALSE(historytest::AnyFileUnder(m_Root.Path(), "export"));

    CDeviceIDsSet seven;
    seven.insert(7);
    EXPECT_EQ(2, loaded.ExportSpecificDeviceEvents(historytest::CTempFolder::Widen(target).c_str(), seven));
    std::string exported = ReadText(target);
    EXPECT_EQ(2, historytest::CountLines(m_Root.Path() + "/export", "EventsLog_"));
    EXPECT_EQ(std::string::npos, exported.find("\"8\""));
}

// The display form names devices, elements and values through the status source.
TEST_F(EventsHistory, DisplayFormUsesTheStatusSource)
{
    CStatusSource source;
    auto history = Make();
    history->SetLastDeviceStatusSource(&source);
    SCaptureDeviceEvent battery = Event(SCDE::ET_MINIMAL_PARTIAL_BATTERY_POWER_CHANGE, 7);
    battery.m_dRealValue = 0.25;
    struct SCase
    {
        SCaptureDeviceEvent event;
        const wchar_t *device, *type, *element, *value;
    };
    const SCase cases[] = {
        {Event(SCDE::ET_ZONE_ENTRY, 7, 0), L"Truck", L"Zone Entry", L"Depot (1)", L""},
        {Event(SCDE::ET_ZONE_ENTRY, 8, 0), L"8", L"Zone Entry", L"1", L""},
        {battery, L"Truck", L"Minimal Partial Battery Power Change", L"", L"25.0%"},
        {Event(SCDE::ET_INPUT_PORT_VALUE_SET, 7, 0, 1), L"Truck", L"Input Port Value Set", L"Door (1)", L"1"},
        {Event(SCDE::ET_OUTPUT_PORT_VALUE_SET, 7, 3, 5), L"Truck", L"Output Port Value Set", L"4", L"5"},
        {Event(static_cast<SCDE::EEventType>(85), 7, 0, 5), L"Truck", L"Unknown", L"1", L"5"},
    };
    for (const SCase& c : cases)
        history->LogEvent(c.event, false);
    for (int i = 0; i < static_cast<int>(sizeof(cases) / sizeof(cases[0])); ++i)
    {
        int number = 0;
        std::wstring time, device, type, element, value, comment;
        ASSERT_TRUE(history->GetEventEntry(i, number, time, device, type, element, value, comment));
        EXPECT_EQ(cases[i].device, device) << i;
        EXPECT_EQ(cases[i].type, type) << i;
        EXPECT_EQ(cases[i].element, element) << i;
        EXPECT_EQ(cases[i].value, value) << i;
    }
}

} // namespace
