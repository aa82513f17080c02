#pragma once

class IClock;

// Stopwatch on the raw clock (signed 64-bit nanoseconds of the monotonic clock). The elapsed
// value only grows: a backward step of the clock freezes it. No lock: one owner per stopwatch.
class CPreciseTimer
{
public:
    // A raw clock in nanoseconds.
    typedef unsigned long long (*PFN_RawClock)();

    CPreciseTimer();

    // Reads this clock from now on (GetCurrentRawTime when null); the elapsed time so far is kept.
    void SetClockSource(PFN_RawClock clock);
    // Reads the raw time of this clock from now on (GetCurrentRawTime when null); the elapsed
    // time so far is kept. The clock outlives the stopwatch. The later of the two calls holds.
    void SetClock(IClock* clock);

    // Elapsed = 0, running from now; returns now.
    unsigned long long StartTimer();
    // Adds the time since the last reading when positive; returns now.
    unsigned long long UpdateElapsed();
    // When running: updates, stops and returns the reading; when stopped: returns 0.
    long long StopTimer();

    // Elapsed microseconds (updated first when running).
    unsigned long long GetTime();
    // Elapsed nanoseconds (updated first when running).
    unsigned long long GetRawTime();
    // The elapsed nanoseconds this stopwatch will show `us` microseconds from now.
    unsigned long long GetRawFutureTime(long long us);
    // True at once for us <= 0; false while the system time is being set; else elapsed >= us.
    bool HasTimePassed(long long us);

    // The raw clock now, in nanoseconds.
    static unsigned long long GetCurrentRawTime();
    static unsigned long long GetRawTimeFromMicroseconds(long long us);
    static unsigned long long GetRawTimeInMicroseconds(long long ns);

private:
    void UpdateIfRunning();
    unsigned long long ReadClock();

    PFN_RawClock m_pfnRawClock;
    IClock* m_pClock;
    bool m_bRunning;
    long long m_llLastReading;
    long long m_llElapsed;
};
