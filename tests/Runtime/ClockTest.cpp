#include "Runtime/Clock.h"

#include <gtest/gtest.h>

#include "Runtime/Clocks.h"
#include "Runtime/PreciseTimer.h"
#include "Runtime/SettableClock.h"
#include "Runtime/SystemClock.h"

// The system clock gives the readings the server read before clocks were injected.
TEST(SystemClock, ReadsTheRawClockAndTheWallClock)
{
    IClock* clock = CSystemClock::Get();
    ASSERT_NE(nullptr, clock);
    EXPECT_EQ(clock, CSystemClock::Get());

    long long wallBefore = mu::GetCurrentUTCTime();
    unsigned long long rawBefore = CPreciseTimer::GetCurrentRawTime();
    unsigned long long raw = clock->GetRawTime();
    unsigned long long stamp = clock->GetTimestamp();
    long long wall = clock->GetUTCTime();
    unsigned long long rawAfter = CPreciseTimer::GetCurrentRawTime();
    long long wallAfter = mu::GetCurrentUTCTime();

    EXPECT_GE(raw, rawBefore);
    EXPECT_LE(raw, rawAfter);
    EXPECT_GE(stamp, rawBefore / 1000);
    EXPECT_LE(stamp, mu::GetTimestamp());
    EXPECT_GE(wall, wallBefore);
    EXPECT_LE(wall, wallAfter);
}

// Both readings move only when told; the wall clock counts the whole seconds the raw clock
// passes, so steps shorter than a second add up.
TEST(SettableClock, AdvanceMovesBothReadings)
{
    CSettableClock clock(1700000000LL);
    const unsigned long long raw = clock.GetRawTime();
    EXPECT_EQ(raw, clock.GetRawTime()) << "stands still";
    EXPECT_EQ(raw / 1000, clock.GetTimestamp());

    struct SStep
    {
        long long m_llMicroseconds;
        unsigned long long m_ullRawSince;
        long long m_llWall;
    };
    const SStep steps[] = {
        {999999, 999999000ULL, 1700000000LL},
        {1, 1000000000ULL, 1700000001LL},
        {1500000, 2500000000ULL, 1700000002LL},
        {1500000, 4000000000ULL, 1700000004LL},
        {0, 4000000000ULL, 1700000004LL},
    };
    for (const SStep& step : steps)
    {
        clock.Advance(step.m_llMicroseconds);
        EXPECT_EQ(raw + step.m_ullRawSince, clock.GetRawTime()) << step.m_llMicroseconds;
        EXPECT_EQ(step.m_llWall, clock.GetUTCTime()) << step.m_llMicroseconds;
    }
    clock.AdvanceSeconds(86400);
    EXPECT_EQ(1700086404LL, clock.GetUTCTime());

    // Either reading may be set alone, also backwards.
    clock.SetUTCTime(1600000000LL);
    EXPECT_EQ(raw + 86404000000000ULL, clock.GetRawTime());
    EXPECT_EQ(1600000000LL, clock.GetUTCTime());
    clock.SetRawTime(5000);
    EXPECT_EQ(5000u, clock.GetRawTime());
    EXPECT_EQ(5u, clock.GetTimestamp());
    EXPECT_EQ(1600000000LL, clock.GetUTCTime());
}
