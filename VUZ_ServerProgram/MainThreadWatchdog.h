#pragma once

// The watchdog over the main scheduler: a one-shot POSIX timer on the monotonic clock whose
// expiry raises SIGALRM, re-armed every second by the task "Main Thread ReArm Alarm" on the
// main scheduler. The main scheduler runs only while an input thread polls it, so the alarm
// fires when no input thread has done so for the whole timeout (30 s); the alarm then takes
// the fatal-state path (see CProgramSignals). Nothing disarms the timer: when the shutdown
// begins the re-arm task stops re-arming and the timer is armed one last time, so a shutdown
// stuck for a whole timeout ends the same way, whichever of its steps hangs. One watchdog per
// process.

class IScheduler;

class CMainThreadWatchdog
{
public:
    static const int DEFAULT_TIMEOUT_SECONDS = 30;
    static const long long REARM_PERIOD = 1000000; // microseconds

    // Creates and arms the timer, then schedules the re-arm task on the scheduler. Failures
    // are logged at Error on the process text logger and leave the server without a
    // watchdog (false).
    static bool InitializeMainThreadTimer(IScheduler* mainScheduler);
    // Sets the timer to expire in that many seconds (no interval); false when there is no
    // timer or the call failed.
    static bool ReArmAlarm(int seconds);
    // ReArmAlarm with the timeout in force; async-signal-safe (no lock, no allocation, no trail).
    static void ReArmAlarmFromSignal();
    // The re-arm task: re-arms with the timeout in force and asks to run again, until the
    // shutdown is guarded.
    static void TimeToReArmAlarm(IScheduler* scheduler, void* context, int id, bool& reschedule);
    // The shutdown begins: the re-arm task re-arms no more and the timer gets one last whole
    // timeout for the shutdown. False when there is no timer.
    static bool GuardShutdown();

    static int GetTimeoutSeconds();
    // For tests only: a shorter timeout, in force from the next arming.
    static void SetTimeoutSecondsForTest(int seconds);
};
