/*
 * Measures time by summing the differences between successive clock readings instead of keeping a
 * start time. While the stopwatch runs, queries first add the stretch since the last reading, so
 * even the getters change its state. A change of clock closes the stretch on the old clock and
 * takes a fresh reading from the new one, because readings of two clocks cannot be subtracted from
 * each other.
 */
#include "Runtime/PreciseTimer.h"

#include <climits>

#include "Runtime/Clock.h"
#include "Runtime/Clocks.h"

CPreciseTimer::CPreciseTimer()
    : m_pfnRawClock(&CPreciseTimer::GetCurrentRawTime), m_pClock(nullptr), m_bRunning(false), m_llLastReading(0),
      m_llElapsed(0)
{
}

void CPreciseTimer::SetClockSource(PFN_RawClock clock)
{
    UpdateIfRunning();
    m_pfnRawClock = clock ? clock : &CPreciseTimer::GetCurrentRawTime;
    // Cleared because ReadClock prefers this object to the function.
    m_pClock = nullptr;
    // A running stopwatch goes on from the new clock's present reading.
    if (m_bRunning)
        m_llLastReading = static_cast<long long>(ReadClock());
}

void CPreciseTimer::SetClock(IClock* clock)
{
    UpdateIfRunning();
    m_pClock = clock;
    if (m_bRunning)
        m_llLastReading = static_cast<long long>(ReadClock());
}

unsigned long long CPreciseTimer::ReadClock()
{
    return m_pClock ? m_pClock->GetRawTime() : m_pfnRawClock();
}

unsigned long long CPreciseTimer::StartTimer()
{
    unsigned long long now = ReadClock();
    m_llElapsed = 0;
    m_llLastReading = static_cast<long long>(now);
    m_bRunning = true;
    return now;
}

unsigned long long CPreciseTimer::UpdateElapsed()
{
    unsigned long long now = ReadClock();
    // The signed result exposes a backward step: 100 after 150 gives -50 and adds nothing. The
    // last reading still moves to 100, so a following 130 adds 30.
    long long difference = static_cast<long long>(now - static_cast<unsigned long long>(m_llLastReading));
    if (difference > 0)
        m_llElapsed += difference;
    m_llLastReading = static_cast<long long>(now);
    return now;
}

long long CPreciseTimer::StopTimer()
{
    if (!m_bRunning)
        return 0;
    unsigned long long now = UpdateElapsed();
    m_bRunning = false;
    return static_cast<long long>(now);
}

void CPreciseTimer::UpdateIfRunning()
{
    if (m_bRunning)
        UpdateElapsed();
}

unsigned long long CPreciseTimer::GetTime()
{
    UpdateIfRunning();
    return static_cast<unsigned long long>(m_llElapsed / 1000);
}

unsigned long long CPreciseTimer::GetRawTime()
{
    UpdateIfRunning();
    return static_cast<unsigned long long>(m_llElapsed);
}

unsigned long long CPreciseTimer::GetRawFutureTime(long long us)
{
    UpdateIfRunning();
    // With 5000 ns elapsed and us = 2 this gives 7000.
    return static_cast<unsigned long long>(m_llElapsed) + GetRawTimeFromMicroseconds(us);
}

bool CPreciseTimer::HasTimePassed(long long us)
{
    if (us <= 0)
        return true;
    if (g_bSettingTime)
        return false;
    UpdateIfRunning();
    // Beyond this bound the product below would overflow; it is about 292 years, so it counts as
    // not passed.
    if (us > LLONG_MAX / 1000)
        return false;
    return m_llElapsed >= us * 1000;
}

unsigned long long CPreciseTimer::GetRawTimeFromMicroseconds(long long us)
{
    // Unsigned arithmetic: wraps like the signed product would, without overflow.
    return static_cast<unsigned long long>(us) * 1000ULL;
}

unsigned long long CPreciseTimer::GetRawTimeInMicroseconds(long long ns)
{
    return static_cast<unsigned long long>(ns / 1000);
}
