// The locations history: the line form and its reading, the day files (folders, names, the
// switch to a new day), writing at once and deferred, reading back in a new history object,
// export, and the search of a file by time.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Registry/HistoryTestSupport.h"
#include "Runtime/SettableClock.h"
#include "Registry/LocationsHistory.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Support/KeepingLogger.h"
#include "Support/TextLoggerScope.h"

namespace
{

using historytest::CTempFolder;
using historytest::LocalTime;
using historytest::ReadText;
using historytest::WriteText;

const unsigned POSITION = SLocationPacket::LF_POSITION_VALID;
const unsigned HEIGHT = SLocationPacket::LF_HEIGHT_VALID;
const unsigned GLOBAL = SLocationPacket::LF_GLOBAL_TIME_VALID;

SLocationPacket Fix(int device, double latitude, double longitude = 0, unsigned flags = POSITION)
{
    SLocationPacket fix;
    fix.m_uiDeviceID = static_cast<unsigned>(device);
    fix.m_uiFlags = flags;
    fix.m_dLatitude = latitude;
    fix.m_dLongitude = longitude;
    return fix;
}

// "YYYY/MM/DD hh:mm:ss " and the fix's text, one line.
std::string Line(const char* time, int device, double latitude)
{
    char line[160];
    std::snprintf(line, sizeof(line), "%s vuz:DeviceID=%d vuz:Latitude=%3.6f vuz:Longitude=1.000000\r\n", time, device,
                  latitude);
    return line;
}

class LocationsHistory : public ::testing::Test
{
protected:
    LocationsHistory()
    {
        m_Config.SetRootDir(m_Root.WPath());
        m_Clock.SetUTCTime(static_cast<long long>(LocalTime(2024, 3, 5, 12, 0, 0)));
    }

    std::unique_ptr<CLocationsHistory> Make(int device = 0)
    {
        std::unique_ptr<CLocationsHistory> history(new CLocationsHistory());
        history->SetRecorderConfiguration(&m_Config);
        history->SetDailyMode(true);
        history->SetDeviceID(device);
        history->SetClock(&m_Clock);
        return history;
    }
    std::string SharedFile(int day) const
    {
        char name[96];
        std::snprintf(name, sizeof(name), "2024/03 March/%02d/LocationsLog_2024_03_%02d.txt", day, day);
        return m_Root.File(name);
    }
    // A history opened for searching a file of the given text.
    std::unique_ptr<CLocationsHistory> Search(const std::string& text)
    {
        const std::string path = m_Root.File("search.txt");
        WriteText(path, text);
        std::unique_ptr<CLocationsHistory> history(new CLocationsHistory());
        EXPECT_TRUE(history->OpenLocationsLogFileForReading(CTempFolder::Widen(path)));
        return history;
    }

    CSettableClock m_Clock;
    CTempFolder m_Root;
    CMediaRecorderConfiguration m_Config;
};

// The text of a fix by its flags, and what reading it back gives.
TEST_F(LocationsHistory, FixTextAndReadingBack)
{
    struct SCase
    {
        unsigned flags;
        unsigned globalTime;
        double height;
        const wchar_t* text;
    };
    const SCase cases[] = {
        {POSITION, 0, 0, L"vuz:DeviceID=7 vuz:Latitude=32.100000 vuz:Longitude=-0.500000"},
        {POSITION | HEIGHT, 0, 12.5, L"vuz:DeviceID=7 vuz:Latitude=32.100000 vuz:Longitude=-0.500000 vuz:Height=12.5"},
        {POSITION | GLOBAL, 3661, 0,
         L"vuz:DeviceID=7 vuz:Latitude=32.100000 vuz:Longitude=-0.500000 vuz:GlobalTime=010101"},
        {POSITION | GLOBAL | HEIGHT, 1700000000, 3, L"vuz:DeviceID=7 vuz:Latitude=32.100000 vuz:Longitude=-0.500000 "
                                                    L"vuz:Height=3 vuz:GlobalDate=20231114 vuz:GlobalTime=221320"},
        // Flags without position still write the position; satellites and timestamp never.
        {GLOBAL | 0x4, 86400, 0,
         L"vuz:DeviceID=7 vuz:Latitude=32.100000 vuz:Longitude=-0.500000 "
         L"vuz:GlobalDate=19700102 vuz:GlobalTime=000000"},
    };
    for (const SCase& c : cases)
    {
        SLocationPacket fix = Fix(7, 32.1, -0.5, c.flags);
        fix.m_uiGlobalTime = c.globalTime;
        fix.m_dHeight = c.height;
        fix.m_uiSatellitesCount = 9;
        fix.m_ullTimestamp = 123;
        std::wstring text;
        CLocationsHistory::LocationPacketToString(fix, text);
        EXPECT_EQ(c.text, text);

        SLocationPacket read;
        ASSERT_TRUE(CLocationsHistory::LocationPacketFromString(text, read)) << text;
        EXPECT_EQ(7u, read.m_uiDeviceID);
        EXPECT_EQ((c.flags & (HEIGHT | GLOBAL)) | POSITION, read.m_uiFlags) << text;
        EXPECT_DOUBLE_EQ(32.1, read.m_dLatitude);
        EXPECT_DOUBLE_EQ(-0.5, read.m_dLongitude);
        EXPECT_DOUBLE_EQ(c.height, read.m_dHeight);
        EXPECT_EQ(c.flags & GLOBAL ? c.globalTime : 0u, read.m_uiGlobalTime);
        EXPECT_EQ(0u, read.m_uiSatellitesCount);
        EXPECT_EQ(0u, read.m_ullTimestamp);
    }
}

TEST_F(LocationsHistory, ReadingAFixText)
{
    struct SCase
    {
        const wchar_t* text;
        bool accepted;
        unsigned flags;
        unsigned globalTime;
    };
    const SCase cases[] = {
        {L"vuz:Longitude=2 vuz:Latitude=1 vuz:DeviceID=7", true, POSITION, 0},
        {L"vuz:DeviceID=7 vuz:Latitude=1", false, 0, 0},
        {L"vuz:DeviceID=7 vuz:Longitude=2", false, 0, 0},
        {L"vuz:Latitude=1 vuz:Longitude=2", false, 0, 0},
        {L"vuz:DeviceID=x vuz:Latitude=1 vuz:Longitude=2", false, 0, 0},
        {L"vuz:DeviceID=7 vuz:Latitude=1 vuz:Longitude=2 vuz:GlobalTime=01010", true, POSITION, 0},
        {L"vuz:DeviceID=7 vuz:Latitude=1 vuz:Longitude=2 vuz:GlobalDate=20231114", true, POSITION, 0},
        {L"vuz:DeviceID=7 vuz:Latitude=1 vuz:Longitude=2 vuz:GlobalDate=2023111 vuz:GlobalTime=000001", true,
         POSITION | GLOBAL, 1},
        {L"vuz:DeviceID=7 vuz:Latitude=1 vuz:Longitude=2 vuz:GlobalTime=0a0101", true, POSITION, 0},
    };
    for (const SCase& c : cases)
    {
        SLocationPacket read;
        EXPECT_EQ(c.accepted, CLocationsHistory::LocationPacketFromString(c.text, read)) << c.text;
        if (!c.accepted)
            continue;
        EXPECT_EQ(c.flags, read.m_uiFlags) << c.text;
        EXPECT_EQ(c.globalTime, read.m_uiGlobalTime) << c.text;
    }
}

// Written lines read back in a new history object on the same folder, in order.
TEST_F(LocationsHistory, LinesReadBackAfterARestart)
{
    {
        auto history = Make();
        EXPECT_EQ(0, history->LogLocation(Fix(7, 1.5, 2.5), true));
        m_Clock.AdvanceSeconds(2);
        SLocationPacket high = Fix(8, -3, 4, POSITION | HEIGHT);
        high.m_dHeight = 120;
        EXPECT_EQ(0, history->LogLocation(high, true));
    }
    EXPECT_EQ("2024/03/05 12:00:00 vuz:DeviceID=7 vuz:Latitude=1.500000 vuz:Longitude=2.500000\r\n"
              "2024/03/05 12:00:02 vuz:DeviceID=8 vuz:Latitude=-3.000000 vuz:Longitude=4.000000 vuz:Height=120\r\n",
              ReadText(SharedFile(5)));

    CLocationsHistory reader;
    ASSERT_TRUE(reader.ReadLocationsLogFile(CTempFolder::Widen(SharedFile(5))));
    EXPECT_TRUE(reader.IsFileBacked());
    EXPECT_EQ(2, reader.GetNumberOfEntries());
    CDeviceIDsSet devices;
    reader.GetDevices(devices);
    EXPECT_EQ(2u, devices.size());
    EXPECT_TRUE(devices.Find(7) && devices.Find(8));
    EXPECT_FALSE(reader.ReadLocationsLogFile(m_Root.WFile("missing.txt")));
}

// Day files: per-device folders and names, and the switch to the next day's folder.
TEST_F(LocationsHistory, DayFilesOfSharedAndPerDeviceHistories)
{
    m_Config.m_bSeparateDeviceFolders = true;
    auto shared = Make();
    auto own = Make(17);
    shared->LogLocation(Fix(7, 1), true);
    own->LogLocation(Fix(17, 1), true);
    m_Clock.SetUTCTime(static_cast<long long>(LocalTime(2024, 3, 6, 0, 0, 1)));
    shared->LogLocation(Fix(7, 2), true);
    own->LogLocation(Fix(17, 2), true);
    for (const char* file :
         {"2024/03 March/05/LocationsLog_2024_03_05.txt", "2024/03 March/06/LocationsLog_2024_03_06.txt",
          "Device 17/2024/03 March/05/DeviceLocations_17.txt", "Device 17/2024/03 March/06/DeviceLocations_17.txt"})
        EXPECT_EQ(1, historytest::LinesOf(m_Root.File(file))) << file;
    EXPECT_EQ(m_Root.WFile("Device 17/2024/03 March/06/DeviceLocations_17.txt"), own->GetFilePath());
}

// Held fixes are written by the deferred run, and at destruction when still held; without a
// configuration nothing is written and nothing is suppressed.
TEST_F(LocationsHistory, HeldFixesAreWrittenByTheRunAndAtDestruction)
{
    auto history = Make(7);
    EXPECT_EQ(1, history->LogLocation(Fix(7, 1), false));
    EXPECT_EQ(2, history->LogLocation(Fix(7, 2), false));
    EXPECT_EQ(2, history->WriteMemoryLocationsToFiles(true));
    EXPECT_EQ(0, history->GetNumberOfEntries());
    EXPECT_EQ(2, historytest::CountLines(m_Root.Path(), "DeviceLocations_7.txt"));
    history->LogLocation(Fix(7, 3), false);
    history.reset();
    EXPECT_EQ(3, historytest::CountLines(m_Root.Path(), "DeviceLocations_7.txt"));

    CLocationsHistory unconfigured;
    unconfigured.SetDailyMode(true);
    unconfigured.LogLocation(Fix(7, 1), true);
    EXPECT_FALSE(unconfigured.IsWriteSuppressed());
    m_Config.SetRootDir(L"");
    auto rootless = Make();
    rootless->LogLocation(Fix(7, 1), true);
    EXPECT_TRUE(rootless->IsWriteSuppressed());
    EXPECT_EQ(3, historytest::CountLines(m_Root.Path(), ""));
}

// A search on the history's own file leaves the position inside it; the next line still goes
// at the end.
TEST_F(LocationsHistory, LinesAreAppendedAfterASearchMovedThePosition)
{
    const unsigned long long start = static_cast<unsigned long long>(m_Clock.GetUTCTime());
    auto history = Make(7);
    for (int i = 0; i < 20; ++i)
    {
        history->LogLocation(Fix(7, i), true);
        m_Clock.AdvanceSeconds(10);
    }
    SLocationHistoricalEntry found;
    EXPECT_EQ(CLocationsHistory::FBT_NEW_FIX, history->FindByTime(7, start, found));
    history->LogLocation(Fix(7, 20), true);
    history.reset();

    CLocationsHistory reader;
    auto files = historytest::FilesNamed(m_Root.Path(), "DeviceLocations_7");
    ASSERT_EQ(1u, files.size());
    ASSERT_TRUE(reader.ReadLocationsLogFile(CTempFolder::Widen(files[0])));
    ASSERT_EQ(21, reader.GetNumberOfEntries());
    for (int i = 0; i <= 20; ++i)
    {
        EXPECT_EQ(CLocationsHistory::FBT_NEW_FIX, reader.FindByTime(7, start + 10 * i, found)) << i;
        EXPECT_DOUBLE_EQ(i, found.m_lpFix.m_dLatitude);
    }
}

// Loading skips a line over 1,000 bytes and goes on; a last line without CR LF is not read.
TEST_F(LocationsHistory, LoadingSkipsLongLinesAndTheUnfinishedLastLine)
{
    std::string text = Line("2024/03/05 10:00:00", 7, 1);
    text += "2024/03/05 10:00:01 vuz:DeviceID=7 vuz:Latitude=2 vuz:Longitude=2 " + std::string(1000, ' ') + "\r\n";
    text += "garbage\r\n";
    text += Line("2024/03/05 10:00:02", 7, 3);
    text += "2024/03/05 10:00:03 vuz:DeviceID=7 vuz:Latitude=4 vuz:Longitude=4";
    const std::string path = m_Root.File("LocationsLog_2024_03_05.txt");
    WriteText(path, text);
    CLocationsHistory reader;
    ASSERT_TRUE(reader.ReadLocationsLogFile(CTempFolder::Widen(path)));
    EXPECT_EQ(2, reader.GetNumberOfEntries());
}

// Export writes the chosen devices' fixes to a new file in new folders, nothing when none match.
TEST_F(LocationsHistory, ExportWritesTheChosenDevicesFixes)
{
    const std::string path = m_Root.File("LocationsLog_2024_03_05.txt");
    WriteText(path, Line("2024/03/05 10:00:00", 7, 1) + Line("2024/03/05 10:00:01", 8, 2) +
                        Line("2024/03/05 10:00:02", 7, 3));
    CLocationsHistory loaded;
    ASSERT_TRUE(loaded.ReadLocationsLogFile(CTempFolder::Widen(path)));
    CDeviceIDsSet none;
    none.insert(9);
    const std::string target = m_Root.File("out/x/LocationsLog_2024_03_05.txt");
    EXPECT_EQ(0, loaded.ExportSpecificDeviceLocations(CTempFolder::Widen(target).c_str(), none));
    EXPECT_FALSE(historytest::AnyFileUnder(m_Root.Path(), "out"));
    CDeviceIDsSet seven;
    seven.insert(7);
    EXPECT_EQ(2, loaded.ExportSpecificDeviceLocations(CTempFolder::Widen(target).c_str(), seven));
    EXPECT_EQ(Line("2024/03/05 10:00:00", 7, 1) + Line("2024/03/05 10:00:02", 7, 3), ReadText(target));
}

// A sequence of searches on a small file of two devices: answers 1, 2 and 3 and the fixes.
TEST_F(LocationsHistory, SearchByTimeAnswers)
{
    auto history = Search(Line("2024/03/05 10:00:00", 7, 1) + Line("2024/03/05 10:00:00", 8, 100) +
                          Line("2024/03/05 10:00:10", 8, 101) + Line("2024/03/05 10:00:20", 7, 2) +
                          Line("2024/03/05 10:00:30", 8, 102) + Line("2024/03/05 10:00:40", 7, 3));
    struct SCase
    {
        int device, minute, second, answer;
        double latitude;
    };
    const SCase cases[] = {
        {7, 59, 59, 1, 0}, // before the first line (the previous hour)
        {7, 0, 0, 3, 1},   {7, 0, 0, 2, 1},   {7, 0, 5, 2, 1}, {7, 0, 7, 2, 1}, {7, 0, 25, 3, 2},
        // After the last line: as for the last line.
        {7, 0, 45, 3, 3},  {7, 1, 0, 2, 3},   {7, 5, 0, 2, 3},
        // A step back reads the earlier fix again.
        {7, 0, 15, 3, 1},  {7, 0, 20, 3, 2},
    };
    for (const SCase& c : cases)
    {
        unsigned long long time = LocalTime(2024, 3, 5, c.minute == 59 ? 9 : 10, c.minute, c.second);
        SLocationHistoricalEntry found;
        ASSERT_EQ(c.answer, history->FindByTime(c.device, time, found)) << c.minute << ":" << c.second;
        if (c.answer != CLocationsHistory::FBT_NOT_FOUND)
        {
            EXPECT_DOUBLE_EQ(c.latitude, found.m_lpFix.m_dLatitude) << c.minute << ":" << c.second;
        }
    }
    SLocationHistoricalEntry found;
    // No line of the device, or no line at all.
    const unsigned long long later = LocalTime(2024, 3, 5, 11, 0, 0);
    EXPECT_EQ(CLocationsHistory::FBT_NOT_FOUND, Search(Line("2024/03/05 10:00:00", 8, 1))->FindByTime(7, later, found));
    EXPECT_EQ(CLocationsHistory::FBT_NOT_FOUND, Search("")->FindByTime(7, later, found));
}

// A line over 512 bytes, or one that is no entry, ends a search with 1.
TEST_F(LocationsHistory, SearchStopsAtABrokenLine)
{
    for (const std::string& broken :
         {std::string("2024/03/05 10:00:05 vuz:DeviceID=7 vuz:Latitude=2 vuz:Longitude=2") + std::string(500, ' ') +
              "\r\n",
          std::string("2024/03/05 10:00:05 no fix\r\n")})
    {
        auto history = Search(Line("2024/03/05 10:00:00", 8, 1) + broken + Line("2024/03/05 10:00:10", 7, 3));
        SLocationHistoricalEntry found;
        EXPECT_EQ(CLocationsHistory::FBT_NOT_FOUND, history->FindByTime(7, LocalTime(2024, 3, 5, 10, 0, 20), found));
    }
}

// A day file of one device with a line every few seconds, searched at moments going forward
// with jumps and now and then back: every answer is the last line at or before the moment,
// and 2 exactly when it is the fix given last.
TEST_F(LocationsHistory, SearchesOfALongFileAgreeWithItsLines)
{
    const unsigned long long start = LocalTime(2024, 3, 5, 6, 0, 0);
    std::mt19937 random(7);
    std::vector<unsigned long long> times;
    std::string text;
    unsigned long long time = start;
    for (int i = 0; i < 4000; ++i)
    {
        times.push_back(time);
        mu::STimeComponents local;
        mu::GetLocalTimeComponents(time, local);
        std::wstring stamp;
        mu::GetTimeComponentsAsString(local, stamp);
        text += Line(std::string(stamp.begin(), stamp.end()).c_str(), 7, i);
        time += 1 + random() % 4;
    }
    auto history = Search(text);
    testsupport::CKeepingLogger logger;
    testsupport::CTextLoggerScope scope(&logger);
    int previous = -1;
    unsigned long long moment = start - 5;
    for (int step = 0; step < 600; ++step)
    {
        unsigned roll = random() % 20;
        if (roll == 0)
            moment = moment > start + 600 ? moment - random() % 600 : start;
        else if (roll < 4)
            moment += random() % 3000;
        else
            moment += random() % 40;
        int expected = -1;
        for (size_t i = 0; i < times.size() && times[i] <= moment; ++i)
            expected = static_cast<int>(i);
        SLocationHistoricalEntry found;
        int answer = history->FindByTime(7, moment, found);
        if (expected < 0)
        {
            EXPECT_EQ(CLocationsHistory::FBT_NOT_FOUND, answer) << step;
            continue;
        }
        ASSERT_NE(CLocationsHistory::FBT_NOT_FOUND, answer) << step << " at " << moment - start;
        EXPECT_DOUBLE_EQ(expected, found.m_lpFix.m_dLatitude) << step << " at " << moment - start;
        if (expected != previous)
            EXPECT_EQ(CLocationsHistory::FBT_NEW_FIX, answer) << step;
        else if (roll != 0)
        {
            EXPECT_EQ(CLocationsHistory::FBT_SAME_FIX, answer) << step;
        }
        previous = expected;
    }
    EXPECT_EQ(0, logger.Size());
}

} // namespace
