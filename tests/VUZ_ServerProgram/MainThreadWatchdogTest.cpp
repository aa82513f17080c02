#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "MainThreadWatchdog.h"
#include "ProgramSignals.h"
#include "Runtime/ExceptionReport.h"
#include "Runtime/FileTestSupport.h"
#include "Runtime/Scheduler.h"
#include "Runtime/WinEvent.h"

// Each case runs in a child process of its own (forked, so that it writes into the test's
// folder): the watchdog and the signal handling are process-wide and the alarm ends the process.

namespace
{

// Twice the re-arm period, so that a polled scheduler always re-arms in time.
const int TIMEOUT_SECONDS = 2;

// The crash reporter and the signal handling as the program entry installs them.
void InstallAsTheProgram(const std::wstring& crashFile)
{
    SetPosixExceptionHandler("VUZ Server", "6.5.0.1", crashFile.c_str(), 0, nullptr);
    CWinEvent* done = new CWinEvent();
    done->Reset();
    if (!CProgramSignals::Install(done))
        _exit(10);
    SetCrashEvent(done);
}

IScheduler* NewScheduler()
{
    IScheduler* scheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    scheduler->AddRef();
    return scheduler;
}

class MainThreadWatchdog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::testing::FLAGS_gtest_death_test_style = "fast";
        ASSERT_TRUE(m_folder.IsValid());
    }

    std::wstring CrashFile() const { return m_folder.WPath("Crashes.txt"); }

    filetest::CScratchFolder m_folder;
};

} // namespace

TEST_F(MainThreadWatchdog, AMainSchedulerNobodyPollsEndsTheProcessWithAReport)
{
    EXPECT_EXIT(
        {
            InstallAsTheProgram(CrashFile());
            CMainThreadWatchdog::SetTimeoutSecondsForTest(TIMEOUT_SECONDS);
            if (!CMainThreadWatchdog::InitializeMainThreadTimer(NewScheduler()))
                _exit(11);
            // Nobody polls for five timeouts: the watchdog must end the process meanwhile.
            std::this_thread::sleep_for(std::chrono::seconds(5 * TIMEOUT_SECONDS));
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    std::string report = m_folder.ReadFile("Crashes.txt");
    EXPECT_NE(std::string::npos, report.find("VUZ Server 6.5.0.1 ")) << report;
    EXPECT_NE(std::string::npos, report.find("\r\nMain scheduler failed to re-arm alarm!\r\n")) << report;
    // The report holds the trails of the threads, the watch thread's among them.
    EXPECT_NE(std::string::npos, report.find("AlarmSignal")) << report;
}

TEST_F(MainThreadWatchdog, AMainSchedulerThatIsPolledKeepsTheProcessAlive)
{
    EXPECT_EXIT(
        {
            InstallAsTheProgram(CrashFile());
            CMainThreadWatchdog::SetTimeoutSecondsForTest(TIMEOUT_SECONDS);
            IScheduler* scheduler = NewScheduler();
            if (!CMainThreadWatchdog::InitializeMainThreadTimer(scheduler))
                _exit(11);
            // As an input thread does: several timeouts pass while the scheduler is polled.
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3 * TIMEOUT_SECONDS);
            while (std::chrono::steady_clock::now() < end)
            {
                scheduler->Poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ("", m_folder.ReadFile("Crashes.txt"));
}

TEST_F(MainThreadWatchdog, ATerminationSignalSignalsTheDoneEventAndASecondOneEndsAtOnce)
{
    for (int signal : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(
            {
                SetPosixExceptionHandler("VUZ Server", "6.5.0.1", CrashFile().c_str(), 0, nullptr);
                CWinEvent* done = new CWinEvent();
                done->Reset();
                if (!CProgramSignals::Install(done))
                    _exit(10);
                if (CProgramSignals::GetTerminationSignal() != 0)
                    _exit(11);
                raise(signal);
                if (!done->Wait(5000))
                    _exit(12);
                if (CProgramSignals::GetTerminationSignal() != signal)
                    _exit(13);
                // The orderly shutdown would run now; a second signal does not wait for it.
                raise(signal == SIGTERM ? SIGINT : SIGTERM);
                // The process ends within this time or the test fails with exit code 0.
                std::this_thread::sleep_for(std::chrono::seconds(5));
                _exit(0);
            },
            ::testing::KilledBySignal(signal == SIGTERM ? SIGINT : SIGTERM), "");
    }
    // A termination signal is no crash.
    EXPECT_EQ("", m_folder.ReadFile("Crashes.txt"));
}

// Once the shutdown is guarded, an input thread that still polls the main scheduler no longer
// re-arms the alarm: a shutdown that hangs for a whole timeout ends through the fatal-state
// path, one that finishes in time ends normally.
TEST_F(MainThreadWatchdog, AShutdownThatHangsForATimeoutEndsTheProcessEvenWhileTheSchedulerIsPolled)
{
    struct SCase
    {
        const char* m_szName;
        int m_iShutdownSeconds; // how long the shutdown takes
        int m_iExitCode;
    };
    const SCase cases[] = {
        {"hangs", 5 * TIMEOUT_SECONDS, 1},
        {"finishes in time", 0, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        EXPECT_EXIT(
            {
                InstallAsTheProgram(CrashFile());
                CMainThreadWatchdog::SetTimeoutSecondsForTest(TIMEOUT_SECONDS);
                IScheduler* scheduler = NewScheduler();
                if (!CMainThreadWatchdog::InitializeMainThreadTimer(scheduler))
                    _exit(11);
                // The input thread polls on through the whole shutdown.
                std::thread input([scheduler]() {
                    for (;;)
                    {
                        scheduler->Poll();
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                });
                input.detach();
                // The input thread polls for a while before the shutdown begins, as in a server.
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                if (!CMainThreadWatchdog::GuardShutdown())
                    _exit(12);
                // The shutdown's work (a hang when it takes longer than the timeout).
                std::this_thread::sleep_for(std::chrono::seconds(c.m_iShutdownSeconds));
                _exit(0);
            },
            ::testing::ExitedWithCode(c.m_iExitCode), "");
    }
    std::string report = m_folder.ReadFile("Crashes.txt");
    // One report: the hung shutdown's.
    size_t first = report.find("\r\nMain scheduler failed to re-arm alarm!\r\n");
    EXPECT_NE(std::string::npos, first) << report;
    EXPECT_EQ(std::string::npos, report.find("\r\nMain scheduler failed to re-arm alarm!\r\n", first + 1)) << report;
}
