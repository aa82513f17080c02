#include <gtest/gtest.h>

#include <mutex>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Data/DailyDebugLog.h"
#include "Data/LogTestSupport.h"
#include "Data/SyncXML.h"
#include "Data/XMLLogMessage.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FileTestSupport.h"
#include "Runtime/Clock.h"
#include "Runtime/Scheduler.h"
#include "Runtime/Sticky.h"
#include "Support/ManualClock.h"

namespace
{
const char BOM[] = "\xEF\xBB\xBF";

// The log's wall clock in these tests; the host clock is never touched.
std::atomic<long long> g_llNow(0);
long long TestClock()
{
    return g_llNow;
}

// Unix seconds of a local time in the zone in force.
long long Local(int year, int month, int day, int hour, int minute, int second)
{
    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    return static_cast<long long>(mktime(&fields));
}

std::string DayFile(int year, int month, int day)
{
    static const char* const months[] = {"",     "January", "February",  "March",   "April",    "May",     "June",
                                         "July", "August",  "September", "October", "November", "December"};
    char path[200];
    std::snprintf(path, sizeof(path), "Recordings/%04d/%02d %s/%02d/DebugLog_%04d_%02d_%02d.txt", year, month,
                  months[month], day, year, month, day);
    return path;
}

// The scheduler, noting every task asked of it.
class CNotingScheduler : public CScheduler
{
public:
    explicit CNotingScheduler(IClock* clock = nullptr) : CScheduler(clock) {}

    struct SRequest
    {
        long long m_llDelay;
        std::string m_sName;
        int m_iId;
    };

    // Writers on several threads ask for flushes at once.
    bool Schedule(long long delay, const char* name, IScheduledTask* task, PFN_ScheduledTimeArrived arrived,
                  PFN_ScheduledTaskAbort abort, void* context, int id) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mRequests);
            m_vRequests.push_back({delay, name ? name : "", id});
        }
        return CScheduler::Schedule(delay, name, task, arrived, abort, context, id);
    }

    int Count(const char* name, int id) const
    {
        std::lock_guard<std::mutex> lock(m_mRequests);
        int count = 0;
        for (const SRequest& request : m_vRequests)
            if (request.m_sName == name && request.m_iId == id)
                ++count;
        return count;
    }

    // Seconds of the latest day check asked for; -1 when none was.
    long long LastDayCheckSeconds() const
    {
        std::lock_guard<std::mutex> lock(m_mRequests);
        for (auto it = m_vRequests.rbegin(); it != m_vRequests.rend(); ++it)
            if (it->m_iId == 1)
                return it->m_llDelay / 1000000;
        return -1;
    }

    std::vector<SRequest> m_vRequests;
    mutable std::mutex m_mRequests;
};

struct SDayCallbacks
{
    int m_iEnds = 0;
    int m_iStarts = 0;
};

void EndOfDay(ITextLogger* logger, void* data)
{
    ++static_cast<SDayCallbacks*>(data)->m_iEnds;
    logger->LogMessage(IBaseLogger::SEV_STATUS, "end of day");
}

void StartOfDay(ITextLogger* logger, void* data)
{
    ++static_cast<SDayCallbacks*>(data)->m_iStarts;
    logger->LogMessage(IBaseLogger::SEV_STATUS, "start of day");
}

class DailyDebugLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.IsValid());
        m_config.SetRootDir(m_folder.WPath("Recordings"));
        m_pLog = new AutoDeleteThreadObjectImpl<CDailyDebugLog>();
        m_pLog->AddRef();
        m_pLog->SetClockSource(&TestClock);
        m_pLog->SetBufferSize(4096);
        m_pLog->SetRecConfig(&m_config);
        g_llNow = Local(2024, 5, 6, 10, 20, 30);
    }

    void TearDown() override
    {
        if (m_pScheduler)
            m_pScheduler->AbortAll();
        m_pLog->ReleaseResources();
        m_pLog->Release();
        if (m_pScheduler)
            m_pScheduler->Release();
    }

    void UseScheduler(IClock* clock = nullptr)
    {
        m_pScheduler = new AutoDeleteThreadObjectImpl<CNotingScheduler>(clock);
        m_pScheduler->AddRef();
        m_pLog->SetStorageScheduler(m_pScheduler);
    }

    // Runs the tasks that are due now (flushes and configuration changes).
    void RunDueTasks()
    {
        while (m_pScheduler->CountPresentPendingTasks() > 0)
            m_pScheduler->Poll();
    }

    // The writers run at once while a storage thread polls the scheduler (the flushes); then
    // the due tasks run and the log is saved.
    void WriteWhileFlushing(int writers, const std::function<void(int)>& writer)
    {
        std::atomic<bool> done(false);
        std::thread storage([&] {
            while (!done)
            {
                m_pScheduler->Poll();
                std::this_thread::yield();
            }
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < writers; ++t)
            threads.emplace_back(writer, t);
        for (std::thread& thread : threads)
            thread.join();
        done = true;
        storage.join();
        RunDueTasks();
        m_pLog->SaveLog(false);
    }

    // The pending day check arrives (its time on the test clock has come).
    void ArriveDayCheck()
    {
        ASSERT_TRUE(m_pScheduler->FindTask(nullptr, &CDailyDebugLog::TimeToSaveLog, m_pLog, 1));
        m_pLog->AddRef(); // the reference a queued task holds
        bool reschedule = false;
        CDailyDebugLog::TimeToSaveLog(m_pScheduler, m_pLog, 1, reschedule);
    }

    void Record(IBaseLogger::Severity severity, const wchar_t* text)
    {
        CXMLLogMessage record(text);
        m_pLog->LogMessage(severity, record);
    }

    void UseCallbacks()
    {
        m_pLog->SetTermLogCallback(&EndOfDay, &m_callbacks);
        m_pLog->SetInitLogCallback(&StartOfDay, &m_callbacks);
    }

    std::string Read(const std::string& relative) const { return m_folder.ReadFile(relative); }
    bool Exists(const std::string& relative) const { return mu::FileExists(m_folder.Path(relative).c_str()); }

    logtest::CTimeZoneScope m_zone{logtest::CENTRAL_EUROPE_ZONE};
    filetest::CScratchFolder m_folder;
    CMediaRecorderConfiguration m_config;
    CDailyDebugLog* m_pLog = nullptr;
    CNotingScheduler* m_pScheduler = nullptr;
    SDayCallbacks m_callbacks;
};
} // namespace

// Label "threads": DailyDebugLog.*
TEST_F(DailyDebugLog, TextLinesAndRecordsGoToTheDayFile)
{
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "plain line");
    m_pLog->LogMessageF(IBaseLogger::SEV_WARNING, "n=%d", 5);
    CXMLLogMessage record(L"Disconnection time change");
    record.AddParameter(L"Remote Address", L"127.0.0.1");
    CEasyXMLNode detail = record.GetRoot().AppendChild(L"vuz:Detail", g_wszProductNamespaceURI);
    detail.SetAttributeValue(L"vuz:Text", g_wszProductNamespaceURI, L"Gr\u00FC\u00DFe");
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, record);
    m_pLog->LogMessage(IBaseLogger::SEV_UNDEFINED, "hidden");
    m_pLog->LogMessageF(IBaseLogger::SEV_UNDEFINED, "hidden %d", 1);
    Record(IBaseLogger::SEV_UNDEFINED, L"hidden");
    m_pLog->SaveLog(false);

    EXPECT_EQ(std::string(BOM) + "plain line\r\nn=5\r\n"
                                 "10:20:30 Disconnection time change Remote Address=\"127.0.0.1\"\r\n"
                                 "Gr\xC3\xBC\xC3\x9F" "e\r\n",
              Read(DayFile(2024, 5, 6)));
}

TEST_F(DailyDebugLog, AnErrorQueuesOneFlushUntilItRan)
{
    UseScheduler();
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "status");
    EXPECT_EQ(0, m_pScheduler->Count("flush daily log", 0));
    m_pLog->LogMessage(IBaseLogger::SEV_ERROR, "first error");
    m_pLog->LogMessageF(IBaseLogger::SEV_ERROR, "second %s", "error");
    Record(IBaseLogger::SEV_ERROR, L"third error");
    EXPECT_EQ(1, m_pScheduler->Count("flush daily log", 0));
    EXPECT_FALSE(Exists(DayFile(2024, 5, 6)));

    RunDueTasks();
    EXPECT_EQ(std::string(BOM) + "status\r\nfirst error\r\nsecond error\r\n10:20:30 third error\r\n",
              Read(DayFile(2024, 5, 6)));
    m_pLog->LogMessage(IBaseLogger::SEV_ERROR, "fourth error");
    EXPECT_EQ(2, m_pScheduler->Count("flush daily log", 0));
}

TEST_F(DailyDebugLog, AHalfFullBufferQueuesAFlush)
{
    UseScheduler();
    const std::string line(100, 'a'); // 102 bytes with CR LF
    for (int i = 0; i < 20; ++i)
        m_pLog->LogMessage(IBaseLogger::SEV_STATUS, line.c_str());
    EXPECT_EQ(0, m_pScheduler->Count("flush daily log", 0)); // 2056 bytes free
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, line.c_str());
    EXPECT_EQ(1, m_pScheduler->Count("flush daily log", 0)); // 1954 bytes free
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, line.c_str());
    EXPECT_EQ(1, m_pScheduler->Count("flush daily log", 0));
    RunDueTasks();
    EXPECT_EQ(3u + 22u * 102u, Read(DayFile(2024, 5, 6)).size());
}

TEST_F(DailyDebugLog, LongLines)
{
    struct SCase
    {
        bool m_bFormatted;
        size_t m_uLength;
        bool m_bKept;
    };
    const SCase cases[] = {
        {true, 1021, true}, {true, 1022, false}, {true, 3000, false},
        {false, 1500, true}, {false, 4094, true}, {false, 4095, false},
    };
    for (const SCase& c : cases)
    {
        const std::string text(c.m_uLength, 'x');
        if (c.m_bFormatted)
            m_pLog->LogMessageF(IBaseLogger::SEV_STATUS, "%s", text.c_str());
        else
            m_pLog->LogMessage(IBaseLogger::SEV_STATUS, text.c_str());
        m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "end");
        m_pLog->SaveLog(false);
    }
    // A lost line is said where it went missing.
    std::string expected = BOM;
    for (const SCase& c : cases)
        expected += (c.m_bKept ? std::string(c.m_uLength, 'x') + "\r\n" : std::string("1 log lines lost\r\n")) + "end\r\n";
    EXPECT_EQ(expected, Read(DayFile(2024, 5, 6)));
}

TEST_F(DailyDebugLog, AddedFormattedLinesHaveNoTimeAndNoSeverity)
{
    UseScheduler();
    const std::string kept(1021, 'x');
    const std::string tooLong(1022, 'y');
    const std::string last(1021, 'z');
    m_pLog->AddTextF("n=%d", 5);
    m_pLog->AddTextF("%s", kept.c_str());
    m_pLog->AddTextF("%s", tooLong.c_str());
    EXPECT_EQ(0, m_pScheduler->Count("flush daily log", 0)); // 3068 bytes free
    m_pLog->AddTextF("%s", last.c_str());
    EXPECT_EQ(1, m_pScheduler->Count("flush daily log", 0)); // 2027 bytes free
    RunDueTasks();
    EXPECT_EQ(std::string(BOM) + "n=5\r\n" + kept + "\r\n1 log lines lost\r\n" + last + "\r\n",
              Read(DayFile(2024, 5, 6)));
}

TEST_F(DailyDebugLog, AppendsToTheDayFileThatExists)
{
    std::wstring relative, folder;
    mu::STimeComponents day;
    day.m_iYear = 2024;
    day.m_iMonth = 5;
    day.m_iDay = 6;
    ASSERT_TRUE(m_config.CreateDirectoryForNewFile(EFTC_RECORDING, day, 0, relative, folder));
    ASSERT_TRUE(m_folder.WriteFile(DayFile(2024, 5, 6), std::string(BOM) + "earlier\r\n"));

    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "later");
    m_pLog->SaveLog(false);
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "latest");
    m_pLog->SaveLog(false);
    EXPECT_EQ(std::string(BOM) + "earlier\r\nlater\r\nlatest\r\n", Read(DayFile(2024, 5, 6)));
}

// The day's folder deleted while its file is open: the next flush makes both again.
TEST_F(DailyDebugLog, ADayFileDeletedWhileOpenIsMadeAgain)
{
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "before");
    m_pLog->SaveLog(false);
    ASSERT_EQ(std::string(BOM) + "before\r\n", Read(DayFile(2024, 5, 6)));
    std::string day = DayFile(2024, 5, 6);
    ASSERT_EQ(2u, std::filesystem::remove_all(m_folder.Path(day.substr(0, day.rfind('/')))));

    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "after");
    m_pLog->SaveLog(false);
    EXPECT_EQ(std::string(BOM) + "after\r\n", Read(DayFile(2024, 5, 6)));
}

// The day's file moved away (renamed, its folder taken elsewhere) while open: the next
// flush writes to a file of the day's name again, not into the moved one.
TEST_F(DailyDebugLog, ADayFileMovedWhileOpenIsMadeAgainByItsName)
{
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "before");
    m_pLog->SaveLog(false);
    const std::string day = DayFile(2024, 5, 6);
    ASSERT_EQ(std::string(BOM) + "before\r\n", Read(day));
    std::filesystem::rename(m_folder.Path(day), m_folder.Path(day + ".moved"));

    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "after");
    m_pLog->SaveLog(false);
    EXPECT_EQ(std::string(BOM) + "after\r\n", Read(day));
    EXPECT_EQ(std::string(BOM) + "before\r\n", Read(day + ".moved"));
}

// A line reaches the file within a second (of the scheduler's clock) of its arrival, without
// an Error and long before the ring fills: its arrival in a drained ring queues a flush one
// second later, once until that flush has run.
TEST_F(DailyDebugLog, ALineIsWrittenWithinASecond)
{
    class CTestClock : public IClock
    {
    public:
        unsigned long long GetRawTime() override { return CManualClock::Read(); }
        long long GetUTCTime() override { return g_llNow; }
    } clock;
    UseScheduler(&clock);
    const std::string day = DayFile(2024, 5, 6);
    for (int round = 1; round <= 2; ++round)
    {
        SCOPED_TRACE(round);
        m_pLog->LogMessage(IBaseLogger::SEV_STATUS, ("first of round " + std::to_string(round)).c_str());
        m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "second");
        EXPECT_EQ(round, m_pScheduler->Count("flush daily log", 2));
        EXPECT_EQ(0, m_pScheduler->Count("flush daily log", 0));
        EXPECT_EQ(CDailyDebugLog::LINE_WAIT, m_pScheduler->m_vRequests.back().m_llDelay);
        CManualClock::Advance(CDailyDebugLog::LINE_WAIT - 1);
        RunDueTasks();
        EXPECT_EQ(round == 1 ? std::string() : std::string(BOM) + "first of round 1\r\nsecond\r\n",
                  Exists(day) ? Read(day) : std::string());
        CManualClock::Advance(1);
        RunDueTasks();
        EXPECT_NE(std::string::npos, Read(day).find("first of round " + std::to_string(round) + "\r\nsecond\r\n"));
    }
}

// A flood of lines keeps the day's file within its bound: whole lines, then one line that
// says so; the rest of the day is dropped and counted in the next day's first line.
TEST_F(DailyDebugLog, ADayFileStaysWithinItsSizeBound)
{
    UseScheduler();
    m_pLog->SetMaxFileSize(1000);
    g_llNow = Local(2024, 5, 6, 23, 0, 0);
    m_pLog->ScheduleNextLogFlush(false);
    const std::string line(49, 'x');  // 51 bytes with its line end
    for (int i = 1; i <= 40; ++i)
    {
        m_pLog->LogMessage(IBaseLogger::SEV_STATUS, line.c_str());
        if (i % 10 == 0)
            m_pLog->SaveLog(false);
    }
    const std::string notice =
        "Daily debug log size limit of 1000 bytes reached: the rest of the day's text is dropped\r\n";
    std::string kept;
    for (int i = 0; i < 16; ++i)
        kept += line + "\r\n";
    EXPECT_EQ(std::string(BOM) + kept + notice, Read(DayFile(2024, 5, 6)));
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "later");
    m_pLog->SaveLog(false);
    EXPECT_EQ(std::string(BOM) + kept + notice, Read(DayFile(2024, 5, 6)));

    g_llNow = Local(2024, 5, 7, 0, 0, 1);
    ArriveDayCheck();
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "new day");
    m_pLog->SaveLog(false);
    // 24 lines of 51 bytes and "later" with its line end.
    EXPECT_EQ(std::string(BOM) + "Daily debug log of 2024/05/06: 1231 bytes dropped for its size limit\r\nnew day\r\n",
              Read(DayFile(2024, 5, 7)));
}

// A day's file that reached its bound before (another run of the same day) takes no more,
// until the bound is lifted.
TEST_F(DailyDebugLog, AFullDayFileFromBeforeTakesNothingMore)
{
    std::wstring relative, folder;
    mu::STimeComponents day;
    day.m_iYear = 2024;
    day.m_iMonth = 5;
    day.m_iDay = 6;
    ASSERT_TRUE(m_config.CreateDirectoryForNewFile(EFTC_RECORDING, day, 0, relative, folder));
    const std::string earlier = std::string(BOM) + std::string(900, 'e') + "\r\n";
    ASSERT_TRUE(m_folder.WriteFile(DayFile(2024, 5, 6), earlier));
    m_pLog->SetMaxFileSize(1000);
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "later");
    m_pLog->SaveLog(false);
    EXPECT_EQ(earlier, Read(DayFile(2024, 5, 6)));
    m_pLog->SetMaxFileSize(0);
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "unbounded");
    m_pLog->SaveLog(false);
    EXPECT_EQ(earlier + "unbounded\r\n", Read(DayFile(2024, 5, 6)));
}

TEST_F(DailyDebugLog, DayChangeOneSecondAfterMidnight)
{
    UseScheduler();
    UseCallbacks();
    g_llNow = Local(2024, 5, 6, 23, 59, 59);
    m_pLog->ScheduleNextLogFlush(false);
    EXPECT_EQ(2, m_pScheduler->LastDayCheckSeconds());
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "before midnight");

    g_llNow = Local(2024, 5, 7, 0, 0, 1);
    ArriveDayCheck();
    EXPECT_EQ(1, m_callbacks.m_iEnds);
    EXPECT_EQ(1, m_callbacks.m_iStarts);
    EXPECT_EQ(std::string(BOM) + "before midnight\r\nend of day\r\n", Read(DayFile(2024, 5, 6)));
    EXPECT_FALSE(Exists(DayFile(2024, 5, 7)));
    // At least once an hour, to notice a change of the clock.
    EXPECT_EQ(3600, m_pScheduler->LastDayCheckSeconds());

    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "after midnight");
    m_pLog->SaveLog(false);
    EXPECT_EQ(std::string(BOM) + "start of day\r\nafter midnight\r\n", Read(DayFile(2024, 5, 7)));
    EXPECT_EQ(std::string(BOM) + "before midnight\r\nend of day\r\n", Read(DayFile(2024, 5, 6)));
}

TEST_F(DailyDebugLog, ShutdownFlushEndsTheDay)
{
    UseScheduler();
    UseCallbacks();
    m_pLog->ScheduleNextLogFlush(false);
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "last words");
    m_pLog->SaveLog(true);
    EXPECT_EQ(1, m_callbacks.m_iEnds);
    EXPECT_EQ(std::string(BOM) + "last words\r\nend of day\r\n", Read(DayFile(2024, 5, 6)));
}

// Local days of 23 and 25 hours: every hour is filed under its own date, and the day change
// comes at the local midnight.
TEST_F(DailyDebugLog, DaylightSavingDaysEndAtLocalMidnight)
{
    struct SCase
    {
        long long m_llDayStart; // local 00:00:00 of the day
        long long m_llNextDay;  // local 00:00:00 of the next day
        int m_iMonth;
        int m_iDay;
        int m_iHours;
        int m_iNextMonth;
        int m_iNextDay;
    };
    const SCase cases[] = {
        {1711839600LL, 1711922400LL, 3, 31, 23, 4, 1}, // 2024-03-31, summer time begins
        {1729980000LL, 1730070000LL, 10, 27, 25, 10, 28}, // 2024-10-27, summer time ends
    };
    UseScheduler();
    for (const SCase& c : cases)
    {
        ASSERT_EQ(c.m_llDayStart, Local(2024, c.m_iMonth, c.m_iDay, 0, 0, 0));
        g_llNow = c.m_llDayStart;
        m_pLog->SaveLog(false); // ends whatever day the previous case left open
        m_pLog->ScheduleNextLogFlush(false);
        Record(IBaseLogger::SEV_STATUS, L"tick");
        int checks = 0;
        while (g_llNow < c.m_llNextDay)
        {
            long long delay = m_pScheduler->LastDayCheckSeconds();
            ASSERT_GT(delay, 0);
            ASSERT_LE(delay, 3600);
            ASSERT_LT(++checks, 30);
            g_llNow += delay;
            ArriveDayCheck();
            Record(IBaseLogger::SEV_STATUS, L"tick");
        }
        EXPECT_LE(g_llNow, c.m_llNextDay + 1);
        m_pLog->SaveLog(false);

        std::string day = Read(DayFile(2024, c.m_iMonth, c.m_iDay));
        int ticks = 0;
        for (size_t at = day.find("tick"); at != std::string::npos; at = day.find("tick", at + 1))
            ++ticks;
        EXPECT_EQ(c.m_iHours, ticks) << day;
        EXPECT_EQ(0u, day.find(std::string(BOM) + "00:00:00 tick\r\n"));
        EXPECT_NE(std::string::npos, day.find("23:00:00 tick\r\n"));
        std::string next = Read(DayFile(2024, c.m_iNextMonth, c.m_iNextDay));
        EXPECT_EQ(std::string(BOM) + "00:00:00 tick\r\n", next);
    }
}

TEST_F(DailyDebugLog, PlanningFollowsTheCalendar)
{
    UseScheduler();
    struct SCase
    {
        long long m_llNow;
        long long m_llDelay;
    };
    const SCase cases[] = {
        {Local(2024, 5, 6, 23, 59, 59), 2},
        {Local(2024, 5, 6, 23, 30, 0), 1801},
        {Local(2024, 5, 6, 12, 0, 0), 3600},
        {Local(2024, 12, 31, 23, 59, 0), 61},
        {Local(2024, 2, 28, 23, 59, 30), 31},
        // The last hour of the 23-hour and of the 25-hour day.
        {Local(2024, 3, 31, 23, 20, 0), 2401},
        {Local(2024, 10, 27, 23, 20, 0), 2401},
        // The second 02:30 of the 25-hour day (standard time again).
        {1729992600LL, 3600},
    };
    for (const SCase& c : cases)
    {
        g_llNow = c.m_llNow;
        m_pLog->ScheduleNextLogFlush(false);
        EXPECT_EQ(c.m_llDelay, m_pScheduler->LastDayCheckSeconds()) << c.m_llNow;
    }
    // One day check is pending, however often it was planned.
    m_pScheduler->AbortAll();
    EXPECT_EQ(0, m_pScheduler->GetQueueLength());
}

TEST_F(DailyDebugLog, AChangeOfTheClockIsNoticed)
{
    UseScheduler();
    UseCallbacks();
    // Moved back an hour shortly before midnight: the check arrives early and is planned again.
    g_llNow = Local(2024, 5, 6, 23, 59, 0);
    m_pLog->ScheduleNextLogFlush(false);
    EXPECT_EQ(61, m_pScheduler->LastDayCheckSeconds());
    g_llNow = Local(2024, 5, 6, 23, 0, 1);
    ArriveDayCheck();
    EXPECT_EQ(0, m_callbacks.m_iEnds);
    EXPECT_EQ(3600, m_pScheduler->LastDayCheckSeconds());
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "evening");
    m_pLog->SaveLog(false);

    // Moved on to the next morning: the next flush ends the old day first.
    g_llNow = Local(2024, 5, 7, 9, 0, 0);
    m_pLog->LogMessage(IBaseLogger::SEV_ERROR, "pending");
    RunDueTasks();
    EXPECT_EQ(1, m_callbacks.m_iEnds);
    EXPECT_EQ(std::string(BOM) + "evening\r\npending\r\nend of day\r\n", Read(DayFile(2024, 5, 6)));
    EXPECT_EQ(3600, m_pScheduler->LastDayCheckSeconds());
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "morning");
    m_pLog->SaveLog(false);
    EXPECT_EQ(std::string(BOM) + "start of day\r\nmorning\r\n", Read(DayFile(2024, 5, 7)));
}

TEST_F(DailyDebugLog, AFailedFlushIsTriedAgainAtTheNextCheck)
{
    UseScheduler();
    UseCallbacks();
    ASSERT_TRUE(m_folder.WriteFile("blocker", "not a folder"));
    m_config.SetRootDir(m_folder.WPath("blocker/Recordings"));

    g_llNow = Local(2024, 5, 6, 23, 59, 59);
    m_pLog->ScheduleNextLogFlush(false);
    m_pLog->LogMessage(IBaseLogger::SEV_ERROR, "kept");
    RunDueTasks();
    EXPECT_EQ(1, m_pScheduler->Count("flush daily log", 0));
    // After a failure the checks ask for no flush.
    m_pLog->LogMessage(IBaseLogger::SEV_ERROR, "kept too");
    EXPECT_EQ(1, m_pScheduler->Count("flush daily log", 0));

    // The day-change flush fails as well; the next check is planned all the same.
    g_llNow = Local(2024, 5, 7, 0, 0, 1);
    ArriveDayCheck();
    EXPECT_EQ(1, m_callbacks.m_iEnds);
    EXPECT_EQ(3600, m_pScheduler->LastDayCheckSeconds());
    EXPECT_TRUE(m_pScheduler->FindTask(nullptr, &CDailyDebugLog::TimeToSaveLog, m_pLog, 1));

    // Once the folder can be made, the next check writes what waited.
    m_config.SetRootDir(m_folder.WPath("Recordings"));
    g_llNow += 3600;
    ArriveDayCheck();
    EXPECT_EQ(std::string(BOM) + "kept\r\nkept too\r\nend of day\r\nstart of day\r\n", Read(DayFile(2024, 5, 7)));
    m_pLog->LogMessage(IBaseLogger::SEV_ERROR, "flushes again");
    EXPECT_EQ(2, m_pScheduler->Count("flush daily log", 0));
}

// At start-up an Error may be logged before the settings name the recordings root: that
// flush leaves the text waiting without stopping the later ones, so the log does not lose
// everything until the next day check.
TEST_F(DailyDebugLog, TextWaitsForTheRecordingsRoot)
{
    UseScheduler();
    m_pLog->ScheduleNextLogFlush(false);
    m_config.SetRootDir(L"");
    m_pLog->LogMessage(IBaseLogger::SEV_ERROR, "settings file missing");
    EXPECT_EQ(1, m_pScheduler->Count("flush daily log", 0));
    RunDueTasks();
    std::vector<std::wstring> folders;
    EXPECT_LE(mu::FindSubDirectories(m_folder.WPath().c_str(), folders), 0);

    m_config.SetRootDir(m_folder.WPath("Recordings"));
    const std::string line(100, 'a');
    for (int i = 0; i < 21; ++i)
        m_pLog->LogMessage(IBaseLogger::SEV_STATUS, line.c_str());
    EXPECT_EQ(2, m_pScheduler->Count("flush daily log", 0));
    RunDueTasks();
    std::string text = Read(DayFile(2024, 5, 6));
    EXPECT_EQ(0u, text.find(std::string(BOM) + "settings file missing\r\n" + line + "\r\n"));
    EXPECT_EQ(3u + 23u + 21u * 102u, text.size());
}

TEST_F(DailyDebugLog, TextWaitsForAPlausibleClock)
{
    UseScheduler();
    g_llNow = 1000; // 1970
    m_pLog->ScheduleNextLogFlush(false);
    EXPECT_EQ(60, m_pScheduler->LastDayCheckSeconds());
    m_pLog->LogMessage(IBaseLogger::SEV_ERROR, "early");
    RunDueTasks();
    ArriveDayCheck();
    EXPECT_EQ(60, m_pScheduler->LastDayCheckSeconds());
    std::vector<std::wstring> folders;
    EXPECT_LE(mu::FindSubDirectories(m_folder.WPath().c_str(), folders), 0);

    g_llNow = Local(2024, 5, 6, 22, 0, 0);
    ArriveDayCheck();
    EXPECT_EQ(std::string(BOM) + "early\r\n", Read(DayFile(2024, 5, 6)));
    EXPECT_EQ(3600, m_pScheduler->LastDayCheckSeconds());
}

TEST_F(DailyDebugLog, ConfigurationChangeMovesTheFile)
{
    UseScheduler();
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "one");
    m_pLog->SaveLog(false);
    m_config.SetRootDir(m_folder.WPath("Other"));
    m_pLog->HandleConfigurationChange();
    EXPECT_EQ(1, m_pScheduler->Count("config changed", 0));
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "two");
    RunDueTasks();
    EXPECT_EQ(std::string(BOM) + "one\r\n", Read(DayFile(2024, 5, 6)));
    EXPECT_EQ(std::string(BOM) + "two\r\n", Read("Other" + DayFile(2024, 5, 6).substr(10)));
}

TEST_F(DailyDebugLog, ConfigurationChangeWithoutScheduler)
{
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "one");
    m_pLog->SaveLog(false);
    m_config.SetRootDir(m_folder.WPath("Other"));
    m_pLog->HandleConfigurationChange();
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "two");
    m_pLog->SaveLog(false);
    EXPECT_EQ(std::string(BOM) + "one\r\nDaily debug Log: configuration change, NULL storage scheduler!\r\n",
              Read(DayFile(2024, 5, 6)));
    EXPECT_EQ(std::string(BOM) + "two\r\n", Read("Other" + DayFile(2024, 5, 6).substr(10)));
}

TEST_F(DailyDebugLog, NothingIsWrittenWithoutAConfiguration)
{
    m_pLog->SetRecConfig(nullptr);
    m_pLog->LogMessage(IBaseLogger::SEV_ERROR, "waits");
    EXPECT_FALSE(Exists(DayFile(2024, 5, 6)));
    m_pLog->SetRecConfig(&m_config);
    m_pLog->SaveLog(false);
    EXPECT_EQ(std::string(BOM) + "waits\r\n", Read(DayFile(2024, 5, 6)));
}

TEST_F(DailyDebugLog, ReleasedLogTakesNoMoreText)
{
    UseScheduler();
    m_pLog->ScheduleNextLogFlush(false);
    m_pLog->LogMessage(IBaseLogger::SEV_STATUS, "kept");
    m_pLog->SaveLog(false);
    m_pLog->ReleaseResources();
    EXPECT_FALSE(m_pScheduler->FindTask(nullptr, &CDailyDebugLog::TimeToSaveLog, m_pLog, 1));
    m_pLog->LogMessage(IBaseLogger::SEV_ERROR, "dropped");
    m_pLog->LogMessageF(IBaseLogger::SEV_ERROR, "dropped %d", 2);
    Record(IBaseLogger::SEV_ERROR, L"dropped");
    m_pLog->SaveLog(true);
    m_pLog->ScheduleNextLogFlush(false);
    EXPECT_EQ(std::string(BOM) + "kept\r\n", Read(DayFile(2024, 5, 6)));
}

TEST_F(DailyDebugLog, AppendsFromManyThreadsStayWhole)
{
    UseScheduler();
    m_pLog->SetBufferSize(1 << 16);
    const int threads = 4;
    const int perThread = 300;
    WriteWhileFlushing(threads, [&](int t) {
        for (int i = 0; i < perThread; ++i)
        {
            if (i % 3 == 0)
                m_pLog->LogMessageF(i % 50 == 0 ? IBaseLogger::SEV_ERROR : IBaseLogger::SEV_STATUS,
                                    "thread %d line %d", t, i);
            else
            {
                char text[40];
                std::snprintf(text, sizeof(text), "thread %d line %d", t, i);
                m_pLog->LogMessage(IBaseLogger::SEV_STATUS, text);
            }
        }
    });

    std::string text = Read(DayFile(2024, 5, 6));
    ASSERT_EQ(0u, text.find(BOM));
    std::set<std::string> lines;
    size_t start = 3;
    while (start < text.size())
    {
        size_t end = text.find("\r\n", start);
        ASSERT_NE(std::string::npos, end);
        std::string line = text.substr(start, end - start);
        int t = -1, i = -1;
        char extra;
        ASSERT_EQ(2, std::sscanf(line.c_str(), "thread %d line %d%c", &t, &i, &extra)) << line;
        EXPECT_TRUE(lines.insert(line).second) << line;
        start = end + 2;
    }
    EXPECT_EQ(size_t(threads * perThread), lines.size());
}

namespace
{
// The lines of a day file after its signature; a line without its CR LF is kept as it is.
std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = text.compare(0, 3, BOM) == 0 ? 3 : 0;
    while (start < text.size())
    {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// What a burst left in the file: per writer the line numbers kept, in file order, and the
// lines the loss notices count.
struct SBurstResult
{
    std::vector<std::vector<int>> m_vKept;
    long long m_llLost = 0;
    int m_iNotices = 0;
    std::vector<std::string> m_vOther;
};

SBurstResult ReadBurst(const std::string& text, int writers)
{
    SBurstResult result;
    result.m_vKept.resize(static_cast<size_t>(writers));
    for (const std::string& line : LinesOf(text))
    {
        int t = -1, i = -1;
        unsigned int lost = 0;
        char end = 0;
        if (std::sscanf(line.c_str(), "writer %d line %d %c", &t, &i, &end) == 3 && t >= 0 && t < writers)
            result.m_vKept[static_cast<size_t>(t)].push_back(i);
        else if (std::sscanf(line.c_str(), "%u log lines lost%c", &lost, &end) == 1 && lost > 0)
        {
            result.m_llLost += lost;
            ++result.m_iNotices;
        }
        else
            result.m_vOther.push_back(line);
    }
    return result;
}

// A line as long as a record of an identified request, numbered by its writer.
void LogBurstLine(CDailyDebugLog& log, int writer, int line)
{
    if (line % 2 == 0)
        log.LogMessageF(IBaseLogger::SEV_STATUS, "writer %d line %d %s", writer, line, std::string(160, 'r').c_str());
    else
    {
        char text[220];
        std::snprintf(text, sizeof(text), "writer %d line %d %s", writer, line, std::string(160, 'r').c_str());
        log.LogMessage(IBaseLogger::SEV_STATUS, text);
    }
}
} // namespace

// Lines that find the ring full are counted: the file says how many went missing, at the
// place where they did, and at its end for a loss after the last line that found room.
TEST_F(DailyDebugLog, LostLinesAreSaidWhereTheyWentMissing)
{
    UseScheduler(); // its flush waits until the test runs it
    const std::string filler(100, 'f');
    for (int i = 0; i < 60; ++i)
        m_pLog->LogMessageF(IBaseLogger::SEV_STATUS, "line %02d %s", i, filler.c_str());
    RunDueTasks();
    for (int i = 60; i < 63; ++i)
        m_pLog->LogMessageF(IBaseLogger::SEV_STATUS, "line %02d %s", i, filler.c_str());
    for (int i = 63; i < 150; ++i)
        m_pLog->LogMessageF(IBaseLogger::SEV_STATUS, "line %02d %s", i, filler.c_str());
    RunDueTasks();
    m_pLog->SaveLog(false);

    std::vector<std::string> lines = LinesOf(Read(DayFile(2024, 5, 6)));
    // line 0 .. k-1, "60-k log lines lost", line 60 .. m-1, "150-m log lines lost".
    size_t at = 0;
    int expected = 0;
    std::vector<int> notices;
    while (at < lines.size())
    {
        unsigned int lost = 0;
        int number = -1;
        if (std::sscanf(lines[at].c_str(), "%u log lines lost", &lost) == 1)
        {
            notices.push_back(static_cast<int>(lost));
            expected += static_cast<int>(lost);
        }
        else
        {
            ASSERT_EQ(1, std::sscanf(lines[at].c_str(), "line %d", &number)) << lines[at];
            EXPECT_EQ(expected, number) << "a loss without its notice before line " << number;
            char text[16];
            std::snprintf(text, sizeof(text), "line %02d ", number);
            EXPECT_EQ(text + filler, lines[at]);
            expected = number + 1;
        }
        ++at;
    }
    EXPECT_EQ(150, expected);
    ASSERT_EQ(2u, notices.size());
    EXPECT_GT(notices[0], 0);
    EXPECT_EQ("line 60 " + filler, lines[60 - static_cast<size_t>(notices[0]) + 1]);
    EXPECT_EQ(std::to_string(notices[1]) + " log lines lost", lines.back());
}

// The server's ring holds a burst of thousands of record-sized lines from many threads while
// the storage thread does not come to the flush at all.
TEST_F(DailyDebugLog, TheServersRingHoldsABurstFromManyThreads)
{
    UseScheduler(); // not run during the burst
    m_pLog->SetBufferSize(CDailyDebugLog::BURST_BUFFER_SIZE);
    const int writers = 8;
    const int perWriter = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < perWriter; ++i)
                LogBurstLine(*m_pLog, t, i);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(1, m_pScheduler->Count("flush daily log", 0));
    RunDueTasks();

    SBurstResult result = ReadBurst(Read(DayFile(2024, 5, 6)), writers);
    EXPECT_EQ(0, result.m_iNotices);
    EXPECT_TRUE(result.m_vOther.empty()) << result.m_vOther.front();
    for (int t = 0; t < writers; ++t)
    {
        SCOPED_TRACE(t);
        ASSERT_EQ(size_t(perWriter), result.m_vKept[static_cast<size_t>(t)].size());
        for (int i = 0; i < perWriter; ++i)
            EXPECT_EQ(i, result.m_vKept[static_cast<size_t>(t)][static_cast<size_t>(i)]);
    }
}

// Many threads overrun a small ring while the storage thread flushes: every line is either in
// the file, in its writer's order, or counted by a notice.
TEST_F(DailyDebugLog, AnOverrunFromManyThreadsIsCountedExactly)
{
    UseScheduler();
    const int writers = 8;
    const int perWriter = 1500;
    WriteWhileFlushing(writers, [this](int t) {
        for (int i = 0; i < perWriter; ++i)
            LogBurstLine(*m_pLog, t, i);
    });

    SBurstResult result = ReadBurst(Read(DayFile(2024, 5, 6)), writers);
    EXPECT_TRUE(result.m_vOther.empty()) << result.m_vOther.front();
    long long kept = 0;
    for (int t = 0; t < writers; ++t)
    {
        const std::vector<int>& lines = result.m_vKept[static_cast<size_t>(t)];
        kept += static_cast<long long>(lines.size());
        for (size_t i = 1; i < lines.size(); ++i)
            ASSERT_LT(lines[i - 1], lines[i]) << "writer " << t;
    }
    EXPECT_EQ(static_cast<long long>(writers) * perWriter, kept + result.m_llLost)
        << kept << " kept, " << result.m_llLost << " counted in " << result.m_iNotices << " notices";
}
