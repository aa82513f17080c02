#include "MainThreadWatchdog.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/Scheduler.h"
#include "Runtime/StateReport.h"

namespace
{

timer_t s_tMainThreadProtectionTimer;
// Set once the timer exists; the timer identifier is written before.
std::atomic<bool> s_bTimerCreated(false);
std::atomic<int> s_iTimeoutSeconds(CMainThreadWatchdog::DEFAULT_TIMEOUT_SECONDS);
// Set when the shutdown begins: from then on the re-arm task no longer re-arms.
std::atomic<bool> s_bShutdownGuarded(false);

// Async-signal-safe: timer_settime only.
int ArmTimer(int seconds)
{
    if (!s_bTimerCreated.load())
        return -1;
    itimerspec value;
    memset(&value, 0, sizeof(value));
    value.it_value.tv_sec = seconds;
    return timer_settime(s_tMainThreadProtectionTimer, 0, &value, nullptr);
}

void LogTimerFailure(const char* format, int result)
{
    int error = errno;
    char text[256];
    const char* message = strerror_r(error, text, sizeof(text));
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, format, result, error, message);
}

} // namespace

bool CMainThreadWatchdog::InitializeMainThreadTimer(IScheduler* mainScheduler)
{
    CFunctionSwitch fs("IMTT");
    if (!s_bTimerCreated.load())
    {
        // No event given: the expiry raises SIGALRM to the process.
        int result = timer_create(CLOCK_MONOTONIC, nullptr, &s_tMainThreadProtectionTimer);
        if (result != 0)
        {
            LogTimerFailure("Failed to create main thread alarm timer (%d): (%d) %s", result);
            return false;
        }
        s_bTimerCreated = true;
    }
    int result = ArmTimer(GetTimeoutSeconds());
    if (result != 0)
    {
        LogTimerFailure("Failed to set initial main thread timer (%d): (%d) %s", result);
        return false;
    }
    return mainScheduler && mainScheduler->Schedule(REARM_PERIOD, "Main Thread ReArm Alarm", nullptr,
                                                    &CMainThreadWatchdog::TimeToReArmAlarm, nullptr, nullptr, 0);
}

bool CMainThreadWatchdog::ReArmAlarm(int seconds)
{
    CFunctionSwitch fs("ReArmAlarm");
    return ArmTimer(seconds) == 0;
}

void CMainThreadWatchdog::ReArmAlarmFromSignal()
{
    int savedErrno = errno;
    ArmTimer(s_iTimeoutSeconds.load());
    errno = savedErrno;
}

void CMainThreadWatchdog::TimeToReArmAlarm(IScheduler*, void*, int, bool& reschedule)
{
    CFunctionSwitch fs("TTRAAl");
    // Input threads poll on while the shutdown runs: they must not keep a hung shutdown alive.
    if (s_bShutdownGuarded.load())
    {
        reschedule = false;
        return;
    }
    ReArmAlarm(GetTimeoutSeconds());
    reschedule = true;
}

bool CMainThreadWatchdog::GuardShutdown()
{
    CFunctionSwitch fs("GS");
    s_bShutdownGuarded = true;
    return ReArmAlarm(GetTimeoutSeconds());
}

int CMainThreadWatchdog::GetTimeoutSeconds()
{
    return s_iTimeoutSeconds.load();
}

void CMainThreadWatchdog::SetTimeoutSecondsForTest(int seconds)
{
    s_iTimeoutSeconds = seconds;
}
