/*
 * Checks a mutex that records its owning thread and a lock count, together with the scoped holder
 * that locks and releases it. Whether the mutex is free is tested from a second thread, because
 * the owner's own Lock(0) succeeds as a re-lock. Wrong use is observed through the report on
 * standard output, which lists the mutex state and then the calling thread's trail of
 * CFunctionSwitch entries. Tests that compare whole reports therefore run in a new thread whose
 * trail holds one known entry.
 */
#include "Runtime/MutexProtection.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/StateReport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BlockedThreadProbe.h"

namespace
{

// Lock(0) from another thread; unlocks again when it got the lock.
bool TryLockElsewhere(CMutualExclusion& exclusion)
{
    bool locked = false;
    std::thread([&] {
        locked = exclusion.Lock(0);
        // The unlock has to happen in this thread, since one from another thread is refused. It is
        // skipped after a failed Lock because that would print an error report.
        if (locked)
        {
            EXPECT_TRUE(exclusion.IsLockedByCurrentThread());
            exclusion.Unlock();
        }
        FreeThreadExVarsStorage();
    }).join();
    return locked;
}

bool OwnedElsewhere(CMutualExclusion& exclusion)
{
    // Starts as true so that a check that never ran cannot look like the expected "not owned".
    bool owned = true;
    std::thread([&] { owned = exclusion.IsLockedByCurrentThread(); }).join();
    return owned;
}

std::string LowBitsHex(pthread_t thread)
{
    // The report shows the low 32 bits of the thread ID, so 0x7F1234ABCD00 becomes "0x34ABCD00".
    // With the terminator this takes 11 of the 16 bytes.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(thread & 0xFFFFFFFFu));
    return text;
}

// Runs the body on its own thread with a caller entry on its trail.
template <class F>
void RunWithTrail(F body)
{
    std::thread([&] {
        {
            // The inner block ends this entry's life before FreeThreadExVarsStorage releases the
            // thread's storage; the other order would run its destructor after the release.
            CFunctionSwitch fs("TST::Run");
            body();
        }
        FreeThreadExVarsStorage();
    }).join();
}

// Label "threads": MutualExclusion.*
TEST(MutualExclusion, FreshMutexIsValidAndFree)
{
    CMutualExclusion exclusion;
    EXPECT_TRUE(exclusion.IsValid());
    EXPECT_FALSE(exclusion.IsLocked());
    EXPECT_FALSE(exclusion.IsLockedByCurrentThread());
    EXPECT_TRUE(TryLockElsewhere(exclusion));
}

TEST(MutualExclusion, RelockByOwnerIsReportedCountedAndNeedsTwoUnlocks)
{
    RunWithTrail([] {
        CMutualExclusion exclusion;
        ASSERT_TRUE(exclusion.Lock(0xFFFFFFFF));
        testing::internal::CaptureStdout();
        // A re-lock by the owner succeeds at once, even with a zero timeout. The report shows the
        // count as it was before this call, so it says 1 while the mutex now stands at 2.
        EXPECT_TRUE(exclusion.Lock(0));
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ("Thread Relocking Error [count=1]\r\n"
                  "MtEx::Lock m_dwLockingThreadID=" + LowBitsHex(pthread_self()) + " m_iLockCount=1\r\n"
                  "TST::Run\r\n\r\n",
                  printed);

        EXPECT_TRUE(exclusion.IsLockedByCurrentThread());
        EXPECT_FALSE(TryLockElsewhere(exclusion));
        // This takes the count from 2 to 1 and the mutex stays owned; the second Unlock brings it
        // to 0 and frees it.
        exclusion.Unlock();
        EXPECT_TRUE(exclusion.IsLocked());
        EXPECT_TRUE(exclusion.IsLockedByCurrentThread());
        EXPECT_FALSE(TryLockElsewhere(exclusion));
        exclusion.Unlock();
        EXPECT_FALSE(exclusion.IsLocked());
        EXPECT_FALSE(exclusion.IsLockedByCurrentThread());
        EXPECT_FALSE(OwnedElsewhere(exclusion));
        EXPECT_TRUE(TryLockElsewhere(exclusion));
    });
}

TEST(MutualExclusion, RelockReportIsLimitedTo200Bytes)
{
    RunWithTrail([] {
        CFunctionSwitch deep("TST::Deep");
        // The text has 79 characters and appears in two trail entries, which makes 158. The first
        // report line adds 58 with its line break, so the full report would pass 200 even before
        // the names are counted.
        const char* szStage = "a stage text long enough to push the report past its limit of two hundred bytes";
        SFuncStateParam stage1, stage2;
        SetNewFuncParam(&stage1, "szStage", &szStage, EFSPT_STRING);
        deep.AddParam(&stage1);
        CFunctionSwitch deeper("TST::Deeper");
        SetNewFuncParam(&stage2, "szStage", &szStage, EFSPT_STRING);
        deeper.AddParam(&stage2);

        CMutualExclusion exclusion;
        exclusion.Lock(0xFFFFFFFF);
        testing::internal::CaptureStdout();
        exclusion.Lock(0xFFFFFFFF);
        std::string printed = testing::internal::GetCapturedStdout();
        const std::string heading = "Thread Relocking Error [count=1]\r\n";
        ASSERT_EQ(0u, printed.find(heading));
        // Guards the subtraction below: the sizes are unsigned and would wrap to a huge number if
        // the output were shorter.
        ASSERT_GE(printed.size(), heading.size() + 2);
        // The limit applies to the text between the heading and the closing line break, whose two
        // bytes are the 2 taken off here.
        EXPECT_LE(printed.size() - heading.size() - 2, 200u);
        // The trail is printed from the newest entry back, so the innermost function survives the
        // cut while older ones may be lost.
        EXPECT_NE(std::string::npos, printed.find("TST::Deeper szStage=\"a stage"));
        exclusion.Unlock();
        exclusion.Unlock();
    });
}

TEST(MutualExclusion, UnlockOfAFreeMutexIsReportedAndIgnored)
{
    RunWithTrail([] {
        CMutualExclusion exclusion;
        testing::internal::CaptureStdout();
        exclusion.Unlock();
        std::string printed = testing::internal::GetCapturedStdout();
        // A free mutex shows 0xFFFFFFFF as its owner and a count of 0.
        EXPECT_EQ("Mutex unlock error: count=0\r\n"
                  "MtEx::Unlock m_dwLockingThreadID=0xFFFFFFFF m_iLockCount=0\r\n"
                  "TST::Run\r\n\r\n",
                  printed);
        EXPECT_FALSE(exclusion.IsLocked());
        // The refused Unlock must leave the count at 0. Had it dropped to -1, this Lock and the
        // single Unlock after it would not balance.
        EXPECT_TRUE(exclusion.Lock(0));
        EXPECT_TRUE(exclusion.IsLockedByCurrentThread());
        exclusion.Unlock();
        EXPECT_TRUE(TryLockElsewhere(exclusion));
    });
}

TEST(MutualExclusion, UnlockByAnotherThreadIsRefused)
{
    CMutualExclusion exclusion;
    ASSERT_TRUE(exclusion.Lock(0xFFFFFFFF));
    std::string printed;
    std::thread([&] {
        testing::internal::CaptureStdout();
        exclusion.Unlock();
        printed = testing::internal::GetCapturedStdout();
        FreeThreadExVarsStorage();
    }).join();
    // Compared only up to the function name, because the values after it include a thread ID that
    // differs from run to run.
    EXPECT_EQ(0u, printed.find("Mutex unlock error: not the owner, count=1\r\nMtEx::Unlock ")) << printed;
    EXPECT_TRUE(exclusion.IsLocked());
    EXPECT_TRUE(exclusion.IsLockedByCurrentThread());
    EXPECT_FALSE(TryLockElsewhere(exclusion));
    exclusion.Unlock();
    EXPECT_TRUE(TryLockElsewhere(exclusion));
}

TEST(MutualExclusion, NonZeroTimeoutWaitsUntilFree)
{
    CMutualExclusion exclusion;
    ASSERT_TRUE(exclusion.Lock(0xFFFFFFFF));
    std::atomic<bool> acquired{false};
    std::atomic<long> waiterId{0};
    std::thread waiter([&] {
        // Stored before Lock so that the probe knows which thread to watch while that thread is
        // blocked; it is 0 until then.
        waiterId.store(CurrentThreadId());
        if (exclusion.Lock(5))
        {
            acquired.store(true);
            exclusion.Unlock();
        }
    });
    // Real time is the point here: the waiter blocks, then waits far beyond the 5 ms a timed
    // lock would give up after.
    EXPECT_TRUE(WaitUntilBlocked(waiterId));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired.load());
    // Has to come before the join: the waiter does not give up after its 5 ms, so joining first
    // would hang.
    exclusion.Unlock();
    waiter.join();
    EXPECT_TRUE(acquired.load());
}

TEST(MutualExclusion, ExcludesUnderContention)
{
    CMutualExclusion exclusion;
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i)
            {
                // One attempt in three uses a zero timeout and may fail. Adding t shifts the
                // pattern for each thread: thread 1 tries without waiting at i = 2, 5, 8 and so
                // on.
                CMutexProtection protection(exclusion, (i + t) % 3 == 0 ? 0 : 0xFFFFFFFF);
                if (!protection.IsLocked())
                    continue;
                // fetch_add returns the value before the addition, so anything but 0 means that
                // another thread was in the section at the same moment.
                if (inside.fetch_add(1) != 0)
                    overlaps.fetch_add(1);
                // Deliberately not atomic: the mutex alone protects it, so a failure to exclude
                // could lose increments.
                ++counter;
                inside.fetch_sub(1);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, overlaps.load());
    // Failed attempts skip the increment, so no exact number can be expected in this round. The
    // second round waits for every lock and must reach exactly 40000.
    EXPECT_GT(counter, 0);
    EXPECT_FALSE(exclusion.IsLocked());

    counter = 0;
    // Removes the joined threads; joining them again in the second round would throw.
    threads.clear();
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i)
            {
                CMutexProtection protection(exclusion, 0xFFFFFFFF);
                ++counter;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(8 * 5000, counter);
}

// Label "threads": MutexProtection.*
TEST(MutexProtection, UnlocksEarlyLocksAgainAndReleasesAtScopeEnd)
{
    CMutualExclusion exclusion;
    {
        CMutexProtection protection(exclusion, 0xFFFFFFFF);
        EXPECT_TRUE(protection.IsLocked());
        EXPECT_TRUE(exclusion.IsLockedByCurrentThread());
        // Locking a holder that holds the lock is not a re-lock of the mutex.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(protection.Lock(0xFFFFFFFF));
        EXPECT_EQ("", testing::internal::GetCapturedStdout());

        protection.Unlock();
        EXPECT_FALSE(protection.IsLocked());
        EXPECT_FALSE(exclusion.IsLocked());
        EXPECT_TRUE(TryLockElsewhere(exclusion));
        protection.Unlock();  // nothing to do: no report, no change
        EXPECT_FALSE(exclusion.IsLocked());

        // The holder can lock again after an early release. It is left locked here so that the end
        // of the scope has something to release.
        EXPECT_TRUE(protection.Lock(0));
        EXPECT_TRUE(exclusion.IsLockedByCurrentThread());
    }
    EXPECT_FALSE(exclusion.IsLocked());
}

TEST(MutexProtection, ZeroTimeoutOnAHeldMutexLeavesItToItsOwner)
{
    CMutualExclusion exclusion;
    ASSERT_TRUE(exclusion.Lock(0xFFFFFFFF));
    std::thread([&] {
        {
            CMutexProtection protection(exclusion, 0);
            EXPECT_FALSE(protection.IsLocked());
            EXPECT_FALSE(protection.Lock(0));
        }
        FreeThreadExVarsStorage();
    }).join();
    // The holder that failed to lock has been destroyed by now, and its destructor must not have
    // released the lock of this thread.
    EXPECT_TRUE(exclusion.IsLockedByCurrentThread());
    exclusion.Unlock();
    EXPECT_FALSE(exclusion.IsLocked());
}

}  // namespace
