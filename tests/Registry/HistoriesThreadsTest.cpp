// Several threads writing into one events or locations history at once (the hub's input
// threads and its storage thread): every line reaches the day file whole, none is lost.

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "Registry/EventsHistory.h"
#include "Registry/HistoryTestSupport.h"
#include "Runtime/SettableClock.h"
#include "Registry/LocationsHistory.h"
#include "Registry/MediaRecorderConfiguration.h"

namespace
{

// Together with PER_THREAD this makes 4 x 150 = 600 entries, the number both tests expect back
// from a single day file.
const int THREADS = 4;
const int PER_THREAD = 150;

// The histories are given pointers to m_Config and m_Clock. Both are fixture members, so they
// outlive the history, which is a local of the test body.
class HistoriesThreads : public ::testing::Test
{
protected:
    HistoriesThreads()
    {
        m_Config.SetRootDir(m_Root.WPath());
        // Noon, on a clock that neither test moves: the 600 lines share one date, so exactly one
        // day file may appear.
        m_Clock.SetUTCTime(static_cast<long long>(historytest::LocalTime(2024, 3, 5, 12, 0, 0)));
    }

    CSettableClock m_Clock;
    historytest::CTempFolder m_Root;
    CMediaRecorderConfiguration m_Config;
};

// Label "threads": HistoriesThreads.*
TEST_F(HistoriesThreads, EventsWrittenAtOnceAndDeferredAllReachTheFile)
{
    CEventsHistory history;
    history.SetRecorderConfiguration(&m_Config);
    history.SetDailyMode(true);
    history.SetClock(&m_Clock);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&history, t] {
            for (int i = 0; i < PER_THREAD; ++i)
            {
                SCaptureDeviceEvent event;
                event.m_eetType = SCaptureDeviceEvent::ET_ZONE_ENTRY;
                // Each pair of device (1 to 4) and index (0 to 149) is logged for one event only,
                // so a lost line can be told from a repeated one.
                event.m_iDeviceID = t + 1;
                event.m_iIndex = i;
                // One thread defers and flushes, as the storage thread does.
                bool now = t != 0;
                // A negative result of a deferred call makes the thread flush and offer the same
                // event again. For the other threads !now is false, so they offer an event once
                // and a failed write shows only in the counts below.
                while (history.LogEvent(event, now) < 0 && !now)
                    history.WriteMemoryEntriesToFiles();
                // Flushes after i = 9, 19 and so on up to 149, so the last flush comes after the
                // thread's last event.
                if (!now && i % 10 == 9)
                    history.WriteMemoryEntriesToFiles();
            }
        });
    for (auto& thread : threads)
        thread.join();
    history.CloseFiles();

    auto files = historytest::FilesNamed(m_Root.Path(), "EventsLog_");
    ASSERT_EQ(1u, files.size());
    CEventsHistory reader;
    ASSERT_TRUE(reader.ReadEventsLogFile(historytest::CTempFolder::Widen(files[0]).c_str()));
    ASSERT_EQ(THREADS * PER_THREAD, reader.GetNumberOfEntries());
    std::set<std::wstring> seen;
    for (int i = 0; i < THREADS * PER_THREAD; ++i)
    {
        int number = 0;
        std::wstring time, device, type, element, value, comment;
        ASSERT_TRUE(reader.GetEventEntry(i, number, time, device, type, element, value, comment));
        EXPECT_EQ(L"Zone Entry", type);
        // 600 entries that give 600 different keys mean that no event is missing and none was
        // written twice.
        seen.insert(device + L"/" + element);
    }
    EXPECT_EQ(static_cast<size_t>(THREADS * PER_THREAD), seen.size());
}

TEST_F(HistoriesThreads, FixesWrittenAtOnceAndDeferredAllReachTheFile)
{
    CLocationsHistory history;
    history.SetRecorderConfiguration(&m_Config);
    history.SetDailyMode(true);
    history.SetClock(&m_Clock);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&history, t] {
            for (int i = 0; i < PER_THREAD; ++i)
            {
                SLocationPacket fix;
                fix.m_uiDeviceID = static_cast<unsigned>(t + 1);
                fix.m_uiFlags = SLocationPacket::LF_POSITION_VALID;
                fix.m_dLatitude = i;
                bool now = t != 0;
                // Same retry as for events: only the deferring thread loops, flushing until its
                // fix is taken.
                while (history.LogLocation(fix, now) < 0 && !now)
                    history.WriteMemoryLocationsToFiles(true);
                if (!now && i % 10 == 9)
                    history.WriteMemoryLocationsToFiles(true);
            }
        });
    for (auto& thread : threads)
        thread.join();
    history.CloseFiles();

    auto files = historytest::FilesNamed(m_Root.Path(), "LocationsLog_");
    ASSERT_EQ(1u, files.size());
    CLocationsHistory reader;
    ASSERT_TRUE(reader.ReadLocationsLogFile(historytest::CTempFolder::Widen(files[0])));
    EXPECT_EQ(THREADS * PER_THREAD, reader.GetNumberOfEntries());
    // Loading skips lines it cannot parse, so the raw line count is checked too: a damaged extra
    // line would raise it above 600 while the entry count stayed right.
    EXPECT_EQ(THREADS * PER_THREAD, historytest::LinesOf(files[0]));
}

} // namespace
