#include <gtest/gtest.h>

#include <climits>

#include "Runtime/Clocks.h"
#include "Runtime/PreciseTimer.h"

namespace
{

// Bounds are generous: a loaded machine may oversleep by far, never undersleep.
const unsigned long long s_ullGenerousMicroseconds = 5000000;

TEST(PreciseTimer, NeverStartedStopwatch)
{
    CPreciseTimer timer;
    EXPECT_TRUE(timer.HasTimePassed(0));
    EXPECT_TRUE(timer.HasTimePassed(-5));
    EXPECT_FALSE(timer.HasTimePassed(1));
    EXPECT_EQ(timer.GetTime(), 0u);
    EXPECT_EQ(timer.GetRawTime(), 0u);
    EXPECT_EQ(timer.StopTimer(), 0);
    EXPECT_EQ(timer.GetRawFutureTime(1000), 1000000u);
}

TEST(PreciseTimer, StartReturnsTheCurrentReading)
{
    CPreciseTimer timer;
    unsigned long long before = CPreciseTimer::GetCurrentRawTime();
    unsigned long long started = timer.StartTimer();
    unsigned long long after = CPreciseTimer::GetCurrentRawTime();
    EXPECT_LE(before, started);
    EXPECT_LE(started, after);
}

TEST(PreciseTimer, StoppedStopwatchKeepsItsElapsedTime)
{
    CPreciseTimer timer;
    unsigned long long started = timer.StartTimer();
    mu::SleepMS(2);
    long long stoppedAt = timer.StopTimer();
    EXPECT_EQ(timer.GetRawTime(), static_cast<unsigned long long>(stoppedAt) - started);
    unsigned long long elapsed = timer.GetTime();
    EXPECT_GE(elapsed, 2000u);
    EXPECT_LT(elapsed, s_ullGenerousMicroseconds);

    mu::SleepMS(20);
    EXPECT_EQ(timer.GetTime(), elapsed);
    EXPECT_EQ(timer.StopTimer(), 0);
    EXPECT_EQ(timer.GetTime(), elapsed);
    EXPECT_TRUE(timer.HasTimePassed(2000));
    EXPECT_FALSE(timer.HasTimePassed(static_cast<long long>(elapsed) + 1));
}

TEST(PreciseTimer, StartRestartsFromZero)
{
    CPreciseTimer timer;
    timer.StartTimer();
    mu::SleepMS(20);
    timer.StopTimer();
    ASSERT_GE(timer.GetTime(), 20000u);

    // Elapsed is exactly the span between the restart and the stop: nothing carried over.
    unsigned long long started = timer.StartTimer();
    long long stopped = timer.StopTimer();
    EXPECT_EQ(timer.GetRawTime(), static_cast<unsigned long long>(stopped) - started);
}

TEST(PreciseTimer, RunningStopwatchAdvancesAndNeverGoesBack)
{
    CPreciseTimer timer;
    timer.StartTimer();
    EXPECT_FALSE(timer.HasTimePassed(s_ullGenerousMicroseconds * 100));
    unsigned long long previous = timer.GetRawTime();
    for (int i = 0; i < 1000; ++i)
    {
        unsigned long long now = timer.GetRawTime();
        ASSERT_GE(now, previous);
        previous = now;
    }
    mu::SleepMS(5);
    EXPECT_TRUE(timer.HasTimePassed(5000));
    EXPECT_GE(timer.GetTime(), 5000u);
}

TEST(PreciseTimer, FutureTimeOfARunningStopwatch)
{
    CPreciseTimer timer;
    timer.StartTimer();
    unsigned long long before = timer.GetRawTime();
    unsigned long long future = timer.GetRawFutureTime(1000);
    unsigned long long after = timer.GetRawTime();
    EXPECT_GE(future, before + 1000000);
    EXPECT_LE(future, after + 1000000);
}

TEST(PreciseTimer, NoTimeoutWhileTheTimeIsBeingSet)
{
    CPreciseTimer timer;
    timer.StartTimer();
    mu::SleepMS(2);
    ASSERT_TRUE(timer.HasTimePassed(1000));

    g_bSettingTime = true;
    EXPECT_FALSE(timer.HasTimePassed(1000));
    EXPECT_TRUE(timer.HasTimePassed(0));
    g_bSettingTime = false;
    EXPECT_TRUE(timer.HasTimePassed(1000));
}

TEST(PreciseTimer, HugeWaitsNeverPass)
{
    CPreciseTimer timer;
    timer.StartTimer();
    EXPECT_FALSE(timer.HasTimePassed(LLONG_MAX));
    EXPECT_FALSE(timer.HasTimePassed(LLONG_MAX / 1000 + 1));
}

TEST(PreciseTimer, UnitConversions)
{
    EXPECT_EQ(CPreciseTimer::GetRawTimeFromMicroseconds(1500), 1500000u);
    EXPECT_EQ(CPreciseTimer::GetRawTimeInMicroseconds(1999), 1u);
    EXPECT_EQ(CPreciseTimer::GetRawTimeInMicroseconds(5000000000000LL), 5000000000u);
    EXPECT_EQ(static_cast<long long>(CPreciseTimer::GetRawTimeInMicroseconds(-1999)), -1);
}

} // namespace
