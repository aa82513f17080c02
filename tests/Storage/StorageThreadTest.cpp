// The hub's storage thread: storage commands queued for it and dispatched by type, the
// midnight actions under a clock of the test's own, the storage functional state of the
// recordings volume, and shutdown with commands still queued.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Hub/MessagingProtocolManagement.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/Clocks.h"
#include "Runtime/FileAccess.h"
#include "Runtime/Scheduler.h"
#include "Runtime/SettableClock.h"
#include "Runtime/Sticky.h"
#include "Recording/LocalStorageCommandExecutor.h"
#include "Storage/StorageFunctionalStateHandler.h"
#include "Support/KeepingLogger.h"
#include "Support/WaitUntil.h"
#include "StorageTestSupport.h"
#include "Wire/CaptureDeviceCommand.h"

namespace
{

typedef SCaptureDeviceCommand SCDC;
using storagetest::CScratchFolder;
using storagetest::Exists;
using storagetest::Wide;
using testsupport::WaitUntil;

// One executor call as CRecordingExecutor saw it. The value is the command's index, the recorder
// number for StopRecording, or 1 or 0 for the flag of CloseLocalRecordings; the thread tells where
// the call ran.
struct SRun
{
    std::string m_sExecutor;
    int m_iValue = 0;
    std::thread::id m_thread;
};

// Keeps every call; the first command may be held until the test lets it go.
class CRecordingExecutor : public ILocalStorageCommandExecutor
{
public:
    void SetupRecorder(const SCaptureDeviceCommand& command) override { Add("SetupRecorder", command.m_iIndex); }
    void StopRecording(int recorder) override { Add("StopRecording", recorder); }
    void SendRecordingsList(const SCaptureDeviceCommand& c, CMessagingConnnectionContext*) override
    {
        Add("SendRecordingsList", c.m_iIndex);
    }
    void HandlePlaybackCommand(const SCaptureDeviceCommand& c, CMessagingConnnectionContext*) override
    {
        Add("HandlePlaybackCommand", c.m_iIndex);
    }
    void RenameRecording(const SCaptureDeviceCommand& c, CMessagingConnnectionContext*) override
    {
        Add("RenameRecording", c.m_iIndex);
    }
    void DeleteRecording(const SCaptureDeviceCommand& c, CMessagingConnnectionContext*) override
    {
        Add("DeleteRecording", c.m_iIndex);
    }
    void DeleteDirectory(const SCaptureDeviceCommand& c, CMessagingConnnectionContext*) override
    {
        Add("DeleteDirectory", c.m_iIndex);
    }
    void SendDeviceFileContent(const SCaptureDeviceCommand& c, CMessagingConnnectionContext*) override
    {
        Add("SendDeviceFileContent", c.m_iIndex);
    }
    void ExtractMediaSection(const SCaptureDeviceCommand& c, CMessagingConnnectionContext*) override
    {
        Add("ExtractMediaSection", c.m_iIndex);
    }
    void CloseLocalRecordings(bool now) override { Add("CloseLocalRecordings", now ? 1 : 0); }

    // Must come before the first command: Add blocks only the call that makes the list one entry
    // long.
    void HoldFirst()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bHold = true;
    }
    // Does no harm when no call is held, so the fixture's destructor can call it every time.
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bHold = false;
        m_cv.notify_all();
    }
    // True only while the first call is blocked inside Add. Tests wait for this before they queue
    // more, so the later commands are sure to arrive behind a running one.
    bool IsHolding()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bHolding;
    }
    // Returns a copy made under the lock, so a test can walk through it while the storage thread
    // adds further calls.
    std::vector<SRun> Runs()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vRuns;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vRuns.size();
    }

private:
    // Runs on whichever thread the hub uses for the command. The call is recorded before it may
    // block, so Count already includes a held call.
    void Add(const char* executor, int value)
    {
        SRun run;
        run.m_sExecutor = executor;
        run.m_iValue = value;
        run.m_thread = std::this_thread::get_id();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_vRuns.push_back(run);
        if (m_bHold && m_vRuns.size() == 1)
        {
            m_bHolding = true;
            // The wait gives up the mutex, which lets the test call Count, IsHolding and Release
            // meanwhile. The predicate keeps a spurious wakeup from ending the hold.
            m_cv.wait(lock, [this] { return !m_bHold; });
            m_bHolding = false;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bHold = false;
    bool m_bHolding = false;
    std::vector<SRun> m_vRuns;
};

// Keeps the reported states in order, repeats included, so a test can compare the whole history.
// It has no lock and suits tests that change the state from their own thread.
class CCountingStateHandler : public IStorageFunctionalStateHandler
{
public:
    void HandleStorageFunctionalState(EStorageFunctionalState state) override { m_vStates.push_back(state); }
    std::vector<EStorageFunctionalState> m_vStates;
};

// The index doubles as a mark: the executor records it, so a test can tell which command arrived.
SCaptureDeviceCommand LocalCommand(SCDC::ECommandType type, int index)
{
    SCaptureDeviceCommand command;
    command.m_ectType = type;
    command.m_iDeviceID = 5;
    command.m_iIndex = index;
    command.m_emrMachineRole = SCDC::MR_LOCAL;
    return command;
}

// Sets up a hub whose storage commands end in m_executor. No storage thread is started here; a
// test that wants one calls StartStorageThread, and otherwise the work stays on the test's thread.
class StorageHubTest : public ::testing::Test
{
protected:
    StorageHubTest() : m_logger(IBaseLogger::SEV_STATUS)
    {
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        // This reference is given back by Release in the destructor.
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        // The hub gets plain pointers to the logger and the executor. Both are members of this
        // fixture, so they still exist while the destructor body shuts the hub down.
        m_pHub->SetLogger(&m_logger);
        m_pHub->SetLocalStorageCommandExecutor(&m_executor);
    }
    ~StorageHubTest() override
    {
        // Comes first so that a storage thread still blocked in Add, for instance after a failed
        // assertion, can finish while the hub shuts down. A test may have called
        // ReleaseAllResources itself, so the hub has to accept a second call.
        m_executor.Release();
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
    }

    testsupport::CKeepingLogger m_logger;
    CRecordingExecutor m_executor;
    CMessagingProtocolManagement* m_pHub;
};

// ---- Commands ----

class StorageCommandQueue : public StorageHubTest
{
};

// Label "threads": StorageCommandQueue.*
TEST_F(StorageCommandQueue, EachStorageTypeReachesItsExecutor)
{
    // A null executor name means that the command must not reach the executor at all.
    struct SCase
    {
        SCDC::ECommandType m_eType;
        const char* m_szExecutor;
    };
    const SCase cases[] = {
        {SCDC::CT_START_RECORDING, "SetupRecorder"},
        {SCDC::CT_STOP_RECORDING, "StopRecording"},
        {SCDC::CT_GET_RECORDINGS_LIST, "SendRecordingsList"},
        {SCDC::CT_INITIALIZE_PLAYBACK, "HandlePlaybackCommand"},
        {SCDC::CT_CLOSE_PLAYBACK, "HandlePlaybackCommand"},
        {SCDC::CT_START_PLAYBACK, "HandlePlaybackCommand"},
        {SCDC::CT_STOP_PLAYBACK, "HandlePlaybackCommand"},
        {SCDC::CT_SET_PLAYBACK_POSITION, "HandlePlaybackCommand"},
        {SCDC::CT_PAUSE_PLAYBACK, "HandlePlaybackCommand"},
        {SCDC::CT_PLAYBACK_SET_ALIVE, "HandlePlaybackCommand"},
        {SCDC::CT_SET_PLAYBACK_FRAME_RATE, "HandlePlaybackCommand"},
        {SCDC::CT_RENAME_RECORDING, "RenameRecording"},
        {SCDC::CT_DELETE_RECORDING, "DeleteRecording"},
        {SCDC::CT_DELETE_DIRECTORY, "DeleteDirectory"},
        // Stored files are sent by the hub's own upload agents.
        {SCDC::CT_REQUEST_FILE_CONTENT, nullptr},
        {SCDC::CT_SET_PLAYBACK_SPEED, "HandlePlaybackCommand"},
        {SCDC::CT_PLAYBACK_NEXT_MEDIA_FILE, "HandlePlaybackCommand"},
        {SCDC::CT_SET_PLAYBACK_TIME, "HandlePlaybackCommand"},
        {SCDC::CT_RESEND_PLAYBACK_PACKET, "HandlePlaybackCommand"},
        {SCDC::CT_CLONE_MEDIA_SECTION, "ExtractMediaSection"},
        {SCDC::CT_INITIALIZE_ABSTRACT_PLAYBACK, "HandlePlaybackCommand"},
        {SCDC::CT_START_STREAMING, nullptr},
    };
    // Grows with each case, so a value left over from an earlier command cannot pass for the
    // current one.
    int index = 0;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_eType);
        size_t before = m_executor.Count();
        // Bypasses the queue and runs on this thread, which is why the count can be checked right
        // after it without waiting.
        m_pHub->ExecuteLocalStorageCommand(LocalCommand(c.m_eType, ++index), nullptr);
        if (!c.m_szExecutor)
        {
            EXPECT_EQ(before, m_executor.Count());
            continue;
        }
        // Stops the test here if nothing was recorded, since back() below needs a non-empty list.
        ASSERT_EQ(before + 1, m_executor.Count());
        SRun run = m_executor.Runs().back();
        EXPECT_EQ(c.m_szExecutor, run.m_sExecutor);
        // "Stop Recording" takes the command's index as the recorder.
        EXPECT_EQ(index, run.m_iValue);
    }
}

TEST_F(StorageCommandQueue, BeforeTheStorageThreadACommandRunsAtOnceOnTheReceivingThread)
{
    EXPECT_TRUE(m_pHub->FilterCaptureDeviceStreamingMessages(LocalCommand(SCDC::CT_GET_RECORDINGS_LIST, 1), nullptr));
    std::vector<SRun> runs = m_executor.Runs();
    // No wait is needed: the command has already run when the filter call returns.
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(std::this_thread::get_id(), runs[0].m_thread);
}

TEST_F(StorageCommandQueue, QueuedCommandsRunOnTheStorageThreadOldestFirst)
{
    ASSERT_TRUE(m_pHub->StartStorageThread());
    // Set before the first command is sent; otherwise that command could run through before the
    // hold takes effect.
    m_executor.HoldFirst();
    EXPECT_TRUE(m_pHub->FilterCaptureDeviceStreamingMessages(LocalCommand(SCDC::CT_GET_RECORDINGS_LIST, 1), nullptr));
    // From here on the storage thread is stuck in command 1, so commands 2 and 3 can only queue
    // up.
    ASSERT_TRUE(WaitUntil([&] { return m_executor.IsHolding(); }));
    // Two more arrive together while the first runs: one task for both.
    IScheduler* storage = m_pHub->GetLocalStorageScheduler();
    EXPECT_TRUE(m_pHub->FilterCaptureDeviceStreamingMessages(LocalCommand(SCDC::CT_DELETE_RECORDING, 2), nullptr));
    EXPECT_TRUE(m_pHub->FilterCaptureDeviceStreamingMessages(LocalCommand(SCDC::CT_STOP_RECORDING, 3), nullptr));
    // Still one: neither of the two new commands ran on this thread or overtook the held one.
    EXPECT_EQ(1u, m_executor.Count());
    EXPECT_TRUE(storage->FindTask(nullptr, &CMessagingProtocolManagement::TimeToDequeueStorageCommand, m_pHub, 0));
    m_executor.Release();
    ASSERT_TRUE(WaitUntil([&] { return m_executor.Count() == 3; }));
    std::vector<SRun> runs = m_executor.Runs();
    const char* order[] = {"SendRecordingsList", "DeleteRecording", "StopRecording"};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(order[i], runs[i].m_sExecutor);
        // The commands were numbered 1 to 3 in the order sent, so entry 0 must carry 1, entry 1
        // must carry 2 and entry 2 must carry 3.
        EXPECT_EQ(static_cast<int>(i) + 1, runs[i].m_iValue);
        EXPECT_NE(std::this_thread::get_id(), runs[i].m_thread);
        // Being off the test's thread is not enough; all three must share one thread.
        EXPECT_EQ(runs[0].m_thread, runs[i].m_thread);
    }
}

TEST_F(StorageCommandQueue, CommandsStillQueuedAtShutdownAreNeverRun)
{
    ASSERT_TRUE(m_pHub->StartStorageThread());
    m_executor.HoldFirst();
    m_pHub->FilterCaptureDeviceStreamingMessages(LocalCommand(SCDC::CT_GET_RECORDINGS_LIST, 1), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return m_executor.IsHolding(); }));
    m_pHub->FilterCaptureDeviceStreamingMessages(LocalCommand(SCDC::CT_DELETE_RECORDING, 2), nullptr);
    m_pHub->FilterCaptureDeviceStreamingMessages(LocalCommand(SCDC::CT_RENAME_RECORDING, 3), nullptr);
    // Shutdown runs on a thread of its own because the storage thread is still held: this thread
    // has to stay free to let it go.
    std::thread release([this] { m_pHub->ReleaseAllResources(); });
    // The hold may end only once the hub is known to be shutting down. Released earlier, the
    // storage thread could go on to commands 2 and 3 before the shutdown began.
    ASSERT_TRUE(WaitUntil([&] { return m_pHub->IsShuttingDown(); }));
    m_executor.Release();
    release.join();
    // Only the held command was recorded; the delete and the rename were dropped with the queue.
    EXPECT_EQ(1u, m_executor.Count());
}

// ---- Midnight actions ----

mu::STimeComponents g_Now;

// The hub takes the address of a plain function as its time source, so the time it hands out has
// to live in a global that SetNow changes.
void TestNow(mu::STimeComponents& time)
{
    time = g_Now;
}

// The date is fixed to 31 May, so the next midnight also crosses into a new month. The year is a
// parameter so that a test can set a clock that is plainly wrong, such as 1970.
void SetNow(int year, int hour, int minute, int second)
{
    g_Now = mu::STimeComponents();
    g_Now.m_iYear = year;
    g_Now.m_iMonth = 5;
    g_Now.m_iDay = 31;
    g_Now.m_iHour = hour;
    g_Now.m_iMinute = minute;
    g_Now.m_iSecond = second;
}

// Two times are at work here: the hub reads the calendar from g_Now, which moves only through
// SetNow, while the scheduler's waiting time keeps running down. Tests therefore set the time
// first, then schedule or run the task, then check the wait.
class StorageMidnight : public StorageHubTest
{
protected:
    StorageMidnight()
    {
        m_pHub->SetLocalCalendarTimeSource(&TestNow);
        // The local storage scheduler without its thread: the test runs the task itself.
        m_pHub->EnqueueLocalStorageCommands(true);
        m_pScheduler = m_pHub->GetLocalStorageScheduler();
    }
    // Asks for the midnight task of this hub, whatever its due time.
    bool Pending() const
    {
        return m_pScheduler->FindTask(nullptr, &CMessagingProtocolManagement::MidnightArrived, m_pHub, 0);
    }
    // Seconds to the pending midnight task, rounded up.
    long long SecondsToTask() const
    {
        long long microseconds = -1;
        if (!m_pScheduler->GetTimeToNextTask(microseconds))
            return -1;
        // A little time passes between scheduling and asking, so the remainder falls just short of
        // the whole second. With 1999500 microseconds left, (1999500 + 999999) / 1000000 gives 2
        // again.
        return (microseconds + 999999) / 1000000;
    }
    // The pending task comes due: it is taken off the queue and run.
    void RunTask()
    {
        // Taken off before the run, so a task that Pending finds afterwards was scheduled by the
        // run itself.
        m_pScheduler->RemoveTask(nullptr, &CMessagingProtocolManagement::MidnightArrived, m_pHub, 0);
        bool reschedule = false;
        CMessagingProtocolManagement::MidnightArrived(m_pScheduler, m_pHub, 0, reschedule);
        // The action arms its next run as a new task with a new delay and does not ask the
        // scheduler to repeat the old one.
        EXPECT_FALSE(reschedule);
    }
    int Closes() const
    {
        int count = 0;
        // Runs locks the mutex and so is not const, hence the cast in this const method.
        for (const SRun& run : const_cast<CRecordingExecutor&>(m_executor).Runs())
            if (run.m_sExecutor == "CloseLocalRecordings")
            {
                // The midnight action must ask for closing with the flag "now" off.
                EXPECT_EQ(0, run.m_iValue);
                ++count;
            }
        return count;
    }

    IScheduler* m_pScheduler;
};

TEST_F(StorageMidnight, FirstRunOneSecondAfterMidnightThenDailyAtOneMinutePast)
{
    SetNow(2024, 23, 59, 59);
    m_pHub->ScheduleMidnightStorageActions(true);
    EXPECT_TRUE(m_pHub->AreMidnightStorageActionsEnabled());
    ASSERT_TRUE(Pending());
    // One second to midnight and one more after it: 23:59:59 to 00:00:01.
    EXPECT_EQ(2, SecondsToTask());

    struct SCase
    {
        // The clock when the task runs, how many closings that run adds, and the seconds until the
        // run after it.
        int m_iHour, m_iMinute, m_iSecond;
        int m_iCloses;
        long long m_llNext;
    };
    // The next run is at 00:01:00 tomorrow, 86460 seconds after today's midnight, so the wait is
    // 86460 less the seconds of the day: 86460 - 1 = 86459 for 00:00:01, 86460 - 299 = 86161 for
    // 00:04:59, and 86460 - 46800 = 39660 for 13:00:00. Closing happens up to 00:04:59 and no
    // longer at 00:05:00.
    const SCase runs[] = {
        {0, 0, 1, 1, 86459},   // 00:01:00 tomorrow
        {0, 1, 0, 1, 86400},
        {0, 4, 59, 1, 86161},
        {0, 5, 0, 0, 86160},   // too late to close, still re-armed
        {13, 0, 0, 0, 39660},
    };
    // A running total, because the executor keeps the calls of all earlier runs.
    int closes = 0;
    for (const SCase& c : runs)
    {
        SCOPED_TRACE(c.m_iHour * 3600 + c.m_iMinute * 60 + c.m_iSecond);
        SetNow(2024, c.m_iHour, c.m_iMinute, c.m_iSecond);
        RunTask();
        closes += c.m_iCloses;
        EXPECT_EQ(closes, Closes());
        ASSERT_TRUE(Pending());
        EXPECT_EQ(c.m_llNext, SecondsToTask());
    }
}

TEST_F(StorageMidnight, AnInsaneClockSuspendsTheChainUntilRescheduled)
{
    SetNow(1970, 0, 0, 1);
    m_pHub->ScheduleMidnightStorageActions(true);
    // With a clock in 1970 no delay to midnight can be trusted, so nothing is scheduled.
    EXPECT_FALSE(Pending());

    SetNow(2024, 12, 0, 0);
    m_pHub->ScheduleMidnightStorageActions(true);
    ASSERT_TRUE(Pending());
    // Twelve hours are 43200 seconds, plus the one second after midnight.
    EXPECT_EQ(43201, SecondsToTask());
    // Rescheduling replaces the pending task.
    m_pHub->ScheduleMidnightStorageActions(true);
    // RemoveTask returns how many tasks it took off; a second call that added instead of replacing
    // would give 2.
    EXPECT_EQ(1, m_pScheduler->RemoveTask(nullptr, &CMessagingProtocolManagement::MidnightArrived));
    EXPECT_FALSE(Pending());

    m_pHub->ScheduleMidnightStorageActions(true);
    // The clock goes wrong after the task was scheduled. The run must then neither close
    // recordings nor arm a next one.
    SetNow(1970, 0, 0, 1);
    RunTask();
    EXPECT_EQ(0, Closes());
    EXPECT_FALSE(Pending());

    SetNow(2024, 23, 0, 0);
    m_pHub->ScheduleMidnightStorageActions(true);
    EXPECT_TRUE(Pending());
    // Turning the actions off also takes the pending task away, so no run is left to come due.
    m_pHub->ScheduleMidnightStorageActions(false);
    EXPECT_FALSE(Pending());
    EXPECT_FALSE(m_pHub->AreMidnightStorageActionsEnabled());
}

// The storage scheduler and the midnight actions read the hub's clock: the first run comes
// when the clock passes one second after local midnight, the next is due at 00:01:00 a day on.
TEST(StorageMidnightClock, TheStorageSchedulerRunsTheMidnightActionsOnTheHubsClock)
{
    mu::STimeComponents evening;
    evening.m_iYear = 2024;
    evening.m_iMonth = 5;
    evening.m_iDay = 31;
    evening.m_iHour = 23;
    evening.m_iMinute = 59;
    evening.m_iSecond = 58;
    unsigned long long seconds = 0;
    // Turns the local time of day into the seconds the clock starts from, so the test means local
    // midnight in whatever time zone it runs.
    mu::SetLocalTimeComponents(seconds, evening);
    CSettableClock clock(static_cast<long long>(seconds));
    testsupport::CKeepingLogger logger(IBaseLogger::SEV_STATUS);
    CRecordingExecutor executor;
    CMessagingProtocolManagement* hub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    hub->AddRef();
    // The clock is handed over before the hub sets up its resources and before the storage
    // scheduler is requested below.
    hub->SetClock(&clock);
    hub->InitializeResources();
    hub->SetLogger(&logger);
    hub->SetLocalStorageCommandExecutor(&executor);
    // The local storage scheduler without its thread: the test drives it.
    hub->EnqueueLocalStorageCommands(true);
    IScheduler* scheduler = hub->GetLocalStorageScheduler();
    auto closes = [&executor] {
        int count = 0;
        for (const SRun& run : executor.Runs())
            count += run.m_sExecutor == "CloseLocalRecordings" ? 1 : 0;
        return count;
    };

    hub->ScheduleMidnightStorageActions(true);
    // Advance counts microseconds. From 23:59:58 the first run is 3000000 away; this stops one
    // microsecond short of it, and the next Advance lands exactly on it.
    clock.Advance(2999999);
    scheduler->Poll();
    EXPECT_EQ(0, closes()) << "00:00:00.999999";
    clock.Advance(1);
    scheduler->Poll();
    EXPECT_EQ(1, closes()) << "00:00:01";
    long long wait = -1;
    ASSERT_TRUE(scheduler->GetTimeToNextTask(wait));
    // The settable clock stands still between calls, so the wait is exact and needs no rounding:
    // from 00:00:01 to 00:01:00 tomorrow is 86400 + 59 seconds.
    EXPECT_EQ(86459LL * 1000000LL, wait);

    executor.Release();
    hub->ReleaseAllResources();
    hub->Release();
}

// ---- Storage functional state ----

class StorageFunctionalState : public StorageHubTest
{
protected:
    StorageFunctionalState()
    {
        m_pHub->SetStorageFunctionalStateHandler(&m_handler);
        // Replaces the measuring of the disk, so that a test can claim any volume size. The probe
        // reads the members at the time of each call, and returning false stands for a volume that
        // could not be measured. The test file is still written to the real scratch folder.
        m_pHub->SetStorageDiskSpaceProbe([this](const wchar_t*, unsigned long long& total, unsigned long long& free) {
            total = m_ullTotal;
            free = m_ullFree;
            return m_bMeasured;
        });
        m_sRoot = m_scratch / "Recordings";
        std::filesystem::create_directories(m_sRoot);
        SetRoot(m_sRoot);
    }
    void SetRoot(const std::string& root) { m_pHub->GetLocalRecorderConfigPtr()->SetRootDir(Wide(root)); }
    // Sets what the probe will report, runs one analysis and returns the verdict.
    EStorageFunctionalState Analyze(unsigned long long total, unsigned long long free, bool measured = true)
    {
        m_ullTotal = total;
        m_ullFree = free;
        m_bMeasured = measured;
        m_pHub->AnalyzeStorageFunctionalState();
        // Whatever the verdict, no test file may stay behind. Exists does not follow links, so a
        // link left under that name is noticed too.
        EXPECT_FALSE(Exists(m_sRoot + "/TestFile.tmp"));
        return m_pHub->GetStorageFunctionalState();
    }

    CScratchFolder m_scratch;
    std::string m_sRoot;
    CCountingStateHandler m_handler;
    unsigned long long m_ullTotal = 0;
    unsigned long long m_ullFree = 0;
    bool m_bMeasured = true;
};

TEST_F(StorageFunctionalState, VerdictsOnTheRecordingsVolume)
{
    const unsigned long long MiB = 1ULL << 20;
    const unsigned long long TiB = 1ULL << 40;
    // The state before the first analysis.
    EXPECT_EQ(ESFS_MISSING, m_pHub->GetStorageFunctionalState());
    EXPECT_EQ(ESFS_LIMITED, Analyze(512 * MiB, 256 * MiB));
    // One byte below 1 GiB is still limited; the next line has exactly 1 GiB and is not. Its 100
    // MiB free are well above a 256th of the volume, which is 4 MiB.
    EXPECT_EQ(ESFS_LIMITED, Analyze(1073741823ULL, 100 * MiB));
    EXPECT_EQ(ESFS_OK, Analyze(1073741824ULL, 100 * MiB));
    // Sizes beyond 32 bits: 8 TiB with exactly a 256th free is not full, one byte less is.
    EXPECT_EQ(ESFS_OK, Analyze(8 * TiB, 8 * TiB / 256));
    EXPECT_EQ(ESFS_FULL, Analyze(8 * TiB, 8 * TiB / 256 - 1));
    // The sizes look fine, but a failed measurement overrides them.
    EXPECT_EQ(ESFS_MISSING, Analyze(8 * TiB, 8 * TiB, false));

    // Full is decided without a test file: a root that does not exist stays "Full".
    SetRoot(m_scratch / "Gone");
    EXPECT_EQ(ESFS_FULL, Analyze(8 * TiB, 0));
    // Measured but not writable.
    EXPECT_EQ(ESFS_READ_ONLY, Analyze(8 * TiB, TiB));

    // A link or a FIFO placed under the test file's name: the test writes a file of its own,
    // never through the link (its target keeps its bytes) and never waits on the FIFO.
    SetRoot(m_sRoot);
    std::string target = m_scratch / "target";
    ASSERT_TRUE(CFileAccess::SetStrFileContent(target.c_str(), "kept bytes"));
    ASSERT_EQ(0, symlink(target.c_str(), (m_sRoot + "/TestFile.tmp").c_str()));
    // Analyze also checks that the name is free again, so the next symlink call can use the same
    // name.
    EXPECT_EQ(ESFS_OK, Analyze(8 * TiB, TiB));
    std::string kept;
    ASSERT_TRUE(CFileAccess::GetStrFileContent(target.c_str(), kept));
    EXPECT_EQ("kept bytes", kept);
    // Writes to /dev/full fail for lack of space, so a test that wrote through this link could not
    // come out as OK.
    ASSERT_EQ(0, symlink("/dev/full", (m_sRoot + "/TestFile.tmp").c_str()));
    EXPECT_EQ(ESFS_OK, Analyze(8 * TiB, TiB));
    // Opening a FIFO for writing blocks until a reader comes, and there is none here.
    ASSERT_EQ(0, mkfifo((m_sRoot + "/TestFile.tmp").c_str(), 0600));
    EXPECT_EQ(ESFS_OK, Analyze(8 * TiB, TiB));
    // A folder under that name cannot be replaced: no test file, not writable.
    ASSERT_TRUE(std::filesystem::create_directory(m_sRoot + "/TestFile.tmp"));
    // Called directly because Analyze expects the name to be gone, while this folder stays. The
    // probe still reports the sizes of the last Analyze call, 8 TiB with 1 TiB free.
    m_pHub->AnalyzeStorageFunctionalState();
    EXPECT_EQ(ESFS_READ_ONLY, m_pHub->GetStorageFunctionalState());
    std::filesystem::remove(m_sRoot + "/TestFile.tmp");

    SetRoot("");
    EXPECT_EQ(ESFS_MISSING, Analyze(8 * TiB, TiB));

    // One entry per change, not per analysis: the two LIMITED verdicts at the start give one
    // entry, and so do the three OK verdicts for the links and the FIFO. The initial MISSING is
    // not in the list because nothing changed to it.
    const std::vector<EStorageFunctionalState> changes = {ESFS_LIMITED, ESFS_OK,        ESFS_FULL, ESFS_MISSING,
                                                          ESFS_FULL,    ESFS_READ_ONLY, ESFS_OK,   ESFS_READ_ONLY,
                                                          ESFS_MISSING};
    EXPECT_EQ(changes, m_handler.m_vStates);
}

TEST_F(StorageFunctionalState, TheSameStateIsReportedOnce)
{
    // A fresh hub is already in this state, so the handler hears nothing.
    m_pHub->SetStorageFunctionalState(ESFS_MISSING);
    EXPECT_TRUE(m_handler.m_vStates.empty());
    m_pHub->SetStorageFunctionalState(ESFS_FULL);
    m_pHub->SetStorageFunctionalState(ESFS_FULL);
    EXPECT_EQ(ESFS_LIMITED, Analyze(512ULL << 20, 256ULL << 20));
    // The free space differs from the call before, but the verdict does not, so nothing is
    // reported.
    EXPECT_EQ(ESFS_LIMITED, Analyze(512ULL << 20, 255ULL << 20));
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ((std::vector<EStorageFunctionalState>{ESFS_FULL, ESFS_LIMITED}), m_handler.m_vStates);
}

} // namespace
