/*
 * Checks a stopwatch that adds up elapsed time from a clock that can be replaced. Exact results
 * are tested with clocks moved by hand, while tests on the real clock compare order and wide
 * bounds. Raw values are nanoseconds, whereas GetTime, HasTimePassed and the clocks' Advance use
 * microseconds, which explains the factor of 1000 throughout. The manual clock and g_bSettingTime
 * are shared by the tests, so readings are compared with each other and the flag is cleared after
 * use.
 */
#include <gtest/gtest.h>

#include <climits>

#include "Support/ManualClock.h"
#include "Runtime/Clocks.h"
#include "Runtime/PreciseTimer.h"
#include "Runtime/SettableClock.h"

namespace
{

// Far beyond any real-clock span in these tests, even on a loaded machine.
const unsigned long long s_ullGenerousMicroseconds = 5000000;

// A stopwatch on the manual clock.
class CManualTimer : public CPreciseTimer
{
public:
    // The source is set before any start, so the first reading already comes from the manual
    // clock.
    CManualTimer() { SetClockSource(&CManualClock::Read); }
};

TEST(PreciseTimer, NeverStartedStopwatch)
{
    CPreciseTimer timer;
    // A wait of zero or less has passed even without a start; a positive one has not, because the
    // elapsed time stays 0.
    EXPECT_TRUE(timer.HasTimePassed(0));
    EXPECT_TRUE(timer.HasTimePassed(-5));
    EXPECT_FALSE(timer.HasTimePassed(1));
    EXPECT_EQ(timer.GetTime(), 0u);
    EXPECT_EQ(timer.GetRawTime(), 0u);
    EXPECT_EQ(timer.StopTimer(), 0);
    // Without a start the elapsed time is 0, so this is just the wait converted: 1000 microseconds
    // are 1000000 raw units.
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
    CManualTimer timer;
    unsigned long long started = timer.StartTimer();
    CManualClock::Advance(2000);
    long long stoppedAt = timer.StopTimer();
    // StopTimer returns the clock reading at the stop, not the elapsed time, so the start reading
    // has to be subtracted.
    EXPECT_EQ(timer.GetRawTime(), static_cast<unsigned long long>(stoppedAt) - started);
    unsigned long long elapsed = timer.GetTime();
    EXPECT_GE(elapsed, 2000u);
    EXPECT_LT(elapsed, s_ullGenerousMicroseconds);

    CManualClock::Advance(20000);
    EXPECT_EQ(timer.GetTime(), elapsed);
    // A second stop returns 0 instead of a reading and leaves the elapsed time alone.
    EXPECT_EQ(timer.StopTimer(), 0);
    EXPECT_EQ(timer.GetTime(), elapsed);
    EXPECT_TRUE(timer.HasTimePassed(2000));
    EXPECT_FALSE(timer.HasTimePassed(static_cast<long long>(elapsed) + 1));
}

TEST(PreciseTimer, StartRestartsFromZero)
{
    CManualTimer timer;
    timer.StartTimer();
    CManualClock::Advance(20000);
    timer.StopTimer();
    // Makes sure there is something to carry over: without a reset the next span would come out as
    // 20003 microseconds instead of 3.
    ASSERT_GE(timer.GetTime(), 20000u);

    // Elapsed is exactly the span between the restart and the stop: nothing carried over.
    unsigned long long started = timer.StartTimer();
    CManualClock::Advance(3);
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

    CManualTimer manual;
    manual.StartTimer();
    CManualClock::Advance(4999);
    // The limit is inclusive: 4999 microseconds are not enough for a wait of 5000, and exactly
    // 5000 are.
    EXPECT_FALSE(manual.HasTimePassed(5000));
    CManualClock::Advance(1);
    EXPECT_TRUE(manual.HasTimePassed(5000));
    EXPECT_GE(manual.GetTime(), 5000u);
}

// A step back of the clock freezes the elapsed time; it grows again from the lower reading.
TEST(PreciseTimer, BackwardStepOfTheClockFreezesTheElapsedTime)
{
    CManualTimer timer;
    timer.StartTimer();
    CManualClock::Advance(1000);
    ASSERT_EQ(timer.GetRawTime(), 1000000u);
    // Goes back 7 ms after an advance of 1 ms, so the clock now stands 6 ms below the reading at
    // the start.
    CManualClock::Set(CManualClock::Read() - 7000000);
    EXPECT_EQ(timer.GetRawTime(), 1000000u);
    EXPECT_FALSE(timer.HasTimePassed(1001));
    CManualClock::Advance(2);
    // The elapsed time is a sum of forward steps between readings, not the distance from the
    // start: 1000 + 2 = 1002 microseconds. The read after the step back made the lower reading the
    // new base.
    EXPECT_EQ(timer.GetRawTime(), 1002000u);
    CManualClock::Advance(7000); // back above the first reading: no jump either
    EXPECT_EQ(timer.GetRawTime(), 8002000u);
}

// A running stopwatch keeps what it measured when its clock is replaced and goes on with the
// new clock; null gives the real clock back.
TEST(PreciseTimer, ReplacedClockKeepsTheElapsedTime)
{
    CPreciseTimer timer;
    timer.StartTimer();
    // The manual clock's present reading becomes the new base, so the distance between the two
    // unrelated clocks is not counted as elapsed time.
    timer.SetClockSource(&CManualClock::Read);
    unsigned long long measured = timer.GetRawTime();
    EXPECT_EQ(timer.GetRawTime(), measured) << "the manual clock stands still";
    CManualClock::Advance(250);
    EXPECT_EQ(timer.GetRawTime(), measured + 250000);

    timer.SetClockSource(nullptr);
    unsigned long long before = CPreciseTimer::GetCurrentRawTime();
    EXPECT_GE(timer.UpdateElapsed(), before) << "reads the raw clock again";
    EXPECT_GE(timer.GetRawTime(), measured + 250000);
    // Upper bound in microseconds: the first part converted from raw units, the 250 from the
    // manual clock, and an allowance for the real time since the switch.
    EXPECT_LT(timer.GetTime(), measured / 1000 + 250 + s_ullGenerousMicroseconds);

    CPreciseTimer stopped;
    stopped.SetClockSource(&CManualClock::Read);
    EXPECT_EQ(stopped.StartTimer(), CManualClock::Read());
    CManualClock::Advance(40);
    EXPECT_EQ(static_cast<unsigned long long>(stopped.StopTimer()), CManualClock::Read());
    EXPECT_EQ(stopped.GetTime(), 40u);
}

TEST(PreciseTimer, FutureTimeOfARunningStopwatch)
{
    CPreciseTimer timer;
    timer.StartTimer();
    unsigned long long before = timer.GetRawTime();
    unsigned long long future = timer.GetRawFutureTime(1000);
    unsigned long long after = timer.GetRawTime();
    // The future time is the elapsed time plus the wait, not a clock reading. The stopwatch keeps
    // running between calls, so the result is bracketed by two readings.
    EXPECT_GE(future, before + 1000000);
    EXPECT_LE(future, after + 1000000);
}

TEST(PreciseTimer, NoTimeoutWhileTheTimeIsBeingSet)
{
    CManualTimer timer;
    timer.StartTimer();
    CManualClock::Advance(2000);
    ASSERT_TRUE(timer.HasTimePassed(1000));

    // While this flag is set, positive waits count as not passed, but a wait of zero still passes.
    // The measured time is kept, so the same wait passes as soon as the flag is cleared.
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
    // The smallest wait whose value in raw units exceeds LLONG_MAX. A plain signed multiplication
    // by 1000 would overflow, so this checks the edge as well as the extreme.
    EXPECT_FALSE(timer.HasTimePassed(LLONG_MAX / 1000 + 1));
}

TEST(PreciseTimer, UnitConversions)
{
    EXPECT_EQ(CPreciseTimer::GetRawTimeFromMicroseconds(1500), 1500000u);
    EXPECT_EQ(CPreciseTimer::GetRawTimeInMicroseconds(1999), 1u);
    EXPECT_EQ(CPreciseTimer::GetRawTimeInMicroseconds(5000000000000LL), 5000000000u);
    // Fractions are cut off towards zero, so 1999 gives 1 and -1999 gives -1 rather than -2. The
    // cast brings back the sign from the unsigned result.
    EXPECT_EQ(static_cast<long long>(CPreciseTimer::GetRawTimeInMicroseconds(-1999)), -1);
}

} // namespace

// A stopwatch on a given clock reads that clock alone, keeps what it measured when the clock
// changes, and freezes when the clock steps back; the later of SetClock and SetClockSource holds.
TEST(PreciseTimer, GivenClockDrivesTheStopwatch)
{
    CSettableClock clock;
    CPreciseTimer timer;
    timer.SetClock(&clock);
    EXPECT_EQ(timer.StartTimer(), clock.GetRawTime());
    clock.Advance(300);
    EXPECT_EQ(timer.GetTime(), 300u);
    // SetRawTime takes raw units, so this is a step back of 1 ms, well below the reading at the
    // start.
    clock.SetRawTime(clock.GetRawTime() - 1000000);
    EXPECT_EQ(timer.GetTime(), 300u) << "a step back freezes the elapsed time";
    clock.Advance(5);
    EXPECT_EQ(timer.GetTime(), 305u);

    timer.SetClockSource(&CManualClock::Read);
    // The replaced clock moves on by a second, which must not count: 305 + 7 from the manual clock
    // gives 312.
    clock.Advance(1000000);
    CManualClock::Advance(7);
    EXPECT_EQ(timer.GetTime(), 312u) << "the clock source replaced the clock";
    // Returning to the first clock takes its present reading as the base. The second it gained
    // while detached is left out, and 312 + 8 gives 320.
    timer.SetClock(&clock);
    CManualClock::Advance(1000000);
    clock.Advance(8);
    EXPECT_EQ(timer.GetTime(), 320u) << "and the clock the source";
}
