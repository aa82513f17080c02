/*
 * Checks CWinEvent as a manual-reset event: a signal stays set for later and concurrent waiters
 * until Reset clears it, and a timed wait answers false at its deadline. The single-threaded tests
 * measure elapsed time on a steady clock. Where threads block, each one publishes its id first,
 * WaitUntilBlocked is called on that id before the signal, and the answers come back through
 * atomics.
 */
#include "Runtime/WinEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "BlockedThreadProbe.h"

namespace
{

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Label "threads": WinEvent.*
TEST(WinEvent, ZeroWaitAnswersAtOnce)
{
    CWinEvent event;
    ASSERT_TRUE(event.IsValid());
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(event.Wait(0));
    EXPECT_LT(ElapsedMs(start), 5000);
    EXPECT_TRUE(event.Signal());
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(0)) << "manual reset: stays signalled";
    EXPECT_TRUE(event.Reset());
    EXPECT_FALSE(event.Wait(0));
}

TEST(WinEvent, SignalledEventReturnsAtOnceUntilReset)
{
    CWinEvent event;
    event.Signal();
    Clock::time_point start = Clock::now();
    EXPECT_TRUE(event.Wait(0xFFFFFFFF));
    EXPECT_TRUE(event.Wait(60000));
    // Half of the 60000 ms timeout, so a wait that ran to its timeout would fail here while slow
    // scheduling is tolerated.
    EXPECT_LT(ElapsedMs(start), 30000);

    event.Reset();
    start = Clock::now();
    EXPECT_FALSE(event.Wait(150));
    EXPECT_GE(ElapsedMs(start), 140);
}

TEST(WinEvent, TimedWaitReachesItsDeadline)
{
    CWinEvent event;
    // Waits across a whole second and with a millisecond part that carries into seconds.
    for (DWORD milliseconds : {1u, 999u, 1250u})
    {
        Clock::time_point start = Clock::now();
        EXPECT_FALSE(event.Wait(milliseconds));
        // The 10 ms allowance accepts a slightly early return: 1250 must last at least 1240 ms.
        EXPECT_GE(ElapsedMs(start), static_cast<long>(milliseconds) - 10) << milliseconds;
    }
}

TEST(WinEvent, SignalWakesEveryWaiter)
{
    CWinEvent event;
    std::atomic<int> woken{0};
    std::atomic<long> waiterIds[6] = {};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 6; ++i)
        waiters.emplace_back([&, i] {
            // Stored before the wait, because the main thread needs the id to see this thread
            // block.
            waiterIds[i].store(CurrentThreadId());
            if (event.Wait(i % 2 ? 0xFFFFFFFF : 120000))
                woken.fetch_add(1);
        });
    for (const std::atomic<long>& id : waiterIds)
        EXPECT_TRUE(WaitUntilBlocked(id));
    // Nobody may get through before the signal; a timed-out wait answers false and is not counted
    // either.
    EXPECT_EQ(0, woken.load());
    EXPECT_TRUE(event.Signal());
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(6, woken.load());
}

TEST(WinEvent, ResetMakesWaitersWaitAgain)
{
    CWinEvent event;
    event.Signal();
    event.Reset();
    std::atomic<bool> done{false};
    std::atomic<bool> result{false};
    std::atomic<long> waiterId{0};
    std::thread waiter([&] {
        waiterId.store(CurrentThreadId());
        result.store(event.Wait(0xFFFFFFFF));
        done.store(true);
    });
    EXPECT_TRUE(WaitUntilBlocked(waiterId));
    EXPECT_FALSE(done.load());
    event.Signal();
    waiter.join();
    EXPECT_TRUE(result.load());
}

TEST(WinEvent, ZeroWaitOnASignalledEventIsTrueUnderContention)
{
    CWinEvent event;
    event.Signal();
    std::atomic<int> falseAnswers{0};
    std::atomic<bool> stop{false};
    // Another thread keeps taking the event's mutex by signalling it again and again.
    std::thread signaller([&] {
        while (!stop.load())
            event.Signal();
    });
    std::vector<std::thread> pollers;
    for (int t = 0; t < 4; ++t)
        pollers.emplace_back([&] {
            // A zero wait that gave up because the mutex was busy would answer false and be
            // counted here.
            for (int i = 0; i < 20000; ++i)
                if (!event.Wait(0))
                    falseAnswers.fetch_add(1);
        });
    for (std::thread& poller : pollers)
        poller.join();
    // Set only after the pollers are joined, so contention lasts through their polling; without it
    // the signaller would loop forever and its join would hang.
    stop.store(true);
    signaller.join();
    EXPECT_EQ(0, falseAnswers.load());
}

}  // namespace
