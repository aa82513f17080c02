/*
 * Runs a thread object that owns a private scheduler, mostly on real threads. A test takes a
 * counted reference and, where it starts the thread, calls Stop and then waits until no thread of
 * that name is left before it checks the outcome. The last Release must return 0; it destroys the
 * object, and that is when tasks still queued get their abort callback. Thread names differ
 * between the tests because the waits count threads by name.
 */
#include "Runtime/SendingContextThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "Runtime/Scheduler.h"
#include "Runtime/WinEvent.h"
#include "ThreadsReportProbe.h"

namespace
{

std::atomic<int> g_iAborted{0};
std::atomic<unsigned long> g_ulRanOn{0};

// The context must be a CWinEvent that outlives the task. The id is stored before the signal, so a
// test that returns from Wait reads the id of this run.
void RunOnSendingThread(IScheduler*, void* context, int, bool&)
{
    g_ulRanOn = static_cast<unsigned long>(pthread_self());
    static_cast<CWinEvent*>(context)->Signal();
}

void CountAbort(IScheduler*, void*, int) { ++g_iAborted; }

// The object is on the heap because it deletes itself when its count reaches 0. The caller owns
// the one reference taken here and must give it back with Release.
CSendingContextThread* NewSendingThread()
{
    CSendingContextThread* thread = new AutoDeleteThreadObjectImpl<CSendingContextThread>();
    thread->AddRef();
    return thread;
}

// Label "threads": SendingContextThread.*
TEST(SendingContextThread, GivesItsOwnSchedulerWithIndexZero)
{
    CSendingContextThread* thread = NewSendingThread();
    // Starting from 7, and from -1 in the loop, shows that the call writes the index itself: a
    // call that left it alone would fail the check for 0.
    int index = 7;
    IScheduler* scheduler = thread->GetSendingScheduler(index);
    EXPECT_EQ(0, index);
    ASSERT_NE(nullptr, scheduler);
    for (int i = 0; i < 3; ++i)
    {
        index = -1;
        EXPECT_EQ(scheduler, thread->GetSendingScheduler(index));
        EXPECT_EQ(0, index);
    }
    ISendingContextProvider* provider = thread;
    EXPECT_EQ(scheduler, provider->GetSendingScheduler(index));
    EXPECT_EQ(0, thread->Release());
}

TEST(SendingContextThread, RunsItsSchedulerUntilStoppedAndAbortsWhatIsLeftWhenItGoes)
{
    CSendingContextThread* thread = NewSendingThread();
    int index;
    IScheduler* scheduler = thread->GetSendingScheduler(index);
    ASSERT_TRUE(thread->StartThread("sending thread test", nullptr, nullptr));
    EXPECT_TRUE(WaitForThreadsNamed("sending thread test", 1));

    CWinEvent ran;
    scheduler->Schedule(0, "send", nullptr, RunOnSendingThread, nullptr, &ran, 1);
    ASSERT_TRUE(ran.Wait(60000));
    EXPECT_EQ(thread->m_ulThreadID, g_ulRanOn.load());

    g_iAborted = 0;
    // The delay is 3,600,000,000, too large for a 32-bit int, hence the LL on the first factor. It
    // keeps the task queued past Stop, so the count is still 0 after the thread has ended and
    // becomes 1 only with the Release.
    scheduler->Schedule(3600LL * 1000 * 1000, "never", nullptr, RunOnSendingThread, CountAbort, &ran, 2);
    EXPECT_TRUE(thread->Stop());
    EXPECT_TRUE(WaitForThreadsNamed("sending thread test", 0));
    EXPECT_EQ(0, g_iAborted.load());
    EXPECT_EQ(0, thread->Release());
    EXPECT_EQ(1, g_iAborted.load()) << "the private scheduler went with the object";
}

// A task's owner that holds the scheduler, as transfer agents do: the task's abort lets
// the owner go, and the owner then lets go of the scheduler.
struct SSchedulerHolder
{
    IScheduler* m_pisScheduler = nullptr;
    int m_iAborts = 0;
};

void ReleaseHeldScheduler(IScheduler*, void* context, int)
{
    SSchedulerHolder* holder = static_cast<SSchedulerHolder*>(context);
    ++holder->m_iAborts;
    holder->m_pisScheduler->Release();
    holder->m_pisScheduler = nullptr;
}

// A stopped thread whose scheduler is also held by the owner of a queued task: the task is
// aborted when the thread goes, so the owner and the scheduler go too (a leak check sees
// the scheduler left behind otherwise).
TEST(SendingContextThread, AbortsWhatIsLeftWhenItGoesEvenWhenATaskOwnerHoldsTheScheduler)
{
    CSendingContextThread* thread = NewSendingThread();
    int index;
    IScheduler* scheduler = thread->GetSendingScheduler(index);
    ASSERT_TRUE(thread->StartThread("sending thread held", nullptr, nullptr));
    EXPECT_TRUE(WaitForThreadsNamed("sending thread held", 1));

    SSchedulerHolder holder;
    // This reference belongs to the holder and is given back only in ReleaseHeldScheduler. The
    // queued task thus keeps the scheduler alive until its abort runs. The holder is on the stack,
    // so the thread object has to go before this test returns.
    scheduler->AddRef();
    holder.m_pisScheduler = scheduler;
    ASSERT_TRUE(scheduler->Schedule(3600LL * 1000 * 1000, "held", nullptr, RunOnSendingThread, ReleaseHeldScheduler,
                                    &holder, 3));
    EXPECT_TRUE(thread->Stop());
    EXPECT_TRUE(WaitForThreadsNamed("sending thread held", 0));
    EXPECT_EQ(0, holder.m_iAborts);
    EXPECT_EQ(0, thread->Release());
    EXPECT_EQ(1, holder.m_iAborts);
    EXPECT_EQ(nullptr, holder.m_pisScheduler);
}

TEST(SendingContextThread, CountsItsThreadUntilItHasLeftTheLoop)
{
    CSendingContextThread* thread = NewSendingThread();
    EXPECT_EQ(0, thread->GetNumRunningThreads());
    ASSERT_TRUE(thread->Start("sending thread counted"));
    // Read without waiting for the thread to run anything, so the count must already be raised
    // when Start returns.
    EXPECT_EQ(1, thread->GetNumRunningThreads()) << "counted from its start";
    int index;
    CWinEvent ran;
    thread->GetSendingScheduler(index)->Schedule(0, "send", nullptr, RunOnSendingThread, nullptr, &ran, 1);
    ASSERT_TRUE(ran.Wait(60000));
    EXPECT_EQ(1, thread->GetNumRunningThreads());
    EXPECT_TRUE(thread->Stop());
    EXPECT_TRUE(WaitForThreadsNamed("sending thread counted", 0));
    EXPECT_EQ(0, thread->GetNumRunningThreads());
    EXPECT_EQ(0, thread->Release());
}

}  // namespace
