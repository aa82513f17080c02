#pragma once

#include <atomic>

#include "Runtime/Clock.h"

// A clock that moves only when its owner sets or advances it (tests). Both readings move
// together; any thread may read or move it.
class CSettableClock final : public IClock
{
public:
    // Starts well above 0 on both readings, so that a test may also step back.
    CSettableClock() : m_ullRawTime(1000000000000ULL), m_llUTCTime(1600000000LL) {}
    explicit CSettableClock(long long utcSeconds) : m_ullRawTime(1000000000000ULL), m_llUTCTime(utcSeconds) {}

    CSettableClock(const CSettableClock&) = delete;
    CSettableClock& operator=(const CSettableClock&) = delete;

    unsigned long long GetRawTime() override { return m_ullRawTime.load(); }
    long long GetUTCTime() override { return m_llUTCTime.load(); }

    // Moves both readings on; the wall clock by whole seconds as the raw clock passes them.
    void Advance(long long microseconds)
    {
        unsigned long long before = m_ullRawTime.fetch_add(static_cast<unsigned long long>(microseconds) * 1000ULL);
        unsigned long long after = before + static_cast<unsigned long long>(microseconds) * 1000ULL;
        m_llUTCTime.fetch_add(static_cast<long long>(after / 1000000000ULL) -
                              static_cast<long long>(before / 1000000000ULL));
    }
    void AdvanceSeconds(long long seconds) { Advance(seconds * 1000000LL); }
    // Sets one reading alone (also backwards).
    void SetRawTime(unsigned long long nanoseconds) { m_ullRawTime.store(nanoseconds); }
    void SetUTCTime(long long seconds) { m_llUTCTime.store(seconds); }

private:
    std::atomic<unsigned long long> m_ullRawTime;
    std::atomic<long long> m_llUTCTime;
};
