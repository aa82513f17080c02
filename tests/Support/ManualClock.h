#pragma once

// A raw clock (nanoseconds) that moves only when a test advances it, for the stopwatches and
// schedulers of the code under test. One per process; any thread may read it.

#include <atomic>

class CManualClock
{
public:
    // Fits CPreciseTimer::PFN_RawClock.
    static unsigned long long Read() { return Now().load(); }
    static void Advance(long long microseconds)
    {
        Now().fetch_add(static_cast<unsigned long long>(microseconds) * 1000ULL);
    }
    // Sets the reading (also backwards).
    static void Set(unsigned long long nanoseconds) { Now().store(nanoseconds); }

private:
    static std::atomic<unsigned long long>& Now()
    {
        // Well above 0, so that a test can also step it back.
        static std::atomic<unsigned long long> s_ullNow{1000000000000ULL};
        return s_ullNow;
    }
};
