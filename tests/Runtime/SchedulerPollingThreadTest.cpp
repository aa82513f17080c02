/*
 * Tests the thread that drives a scheduler: starting and stopping it, what it runs, what it keeps
 * alive and how it is counted. The fixture holds one reference to a scheduler and one to a polling
 * object, and the tests look for the thread by the name given to Start. A task run there fills an
 * SRunRecord and signals m_weRan; with m_bHold set it then blocks on m_weGate, which lets a test
 * act while the task is certainly running. Stop returns without waiting for a busy thread, so the
 * tests wait for its name to vanish.
 */
#include "Runtime/SchedulerPollingThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "Runtime/Scheduler.h"
#include "Runtime/WinEvent.h"
#include "ThreadsReportProbe.h"

namespace
{

struct SRunRecord
{
    CWinEvent m_weRan;
    CWinEvent m_weGate;  // the task waits for it when m_bHold is set
    // Set it before Schedule: it is a plain bool that the polling thread reads.
    bool m_bHold = false;
    std::atomic<int> m_iRuns{0};
    std::atomic<unsigned long> m_ulThread{0};
};

void RecordRun(IScheduler*, void* context, int, bool&)
{
    auto* record = static_cast<SRunRecord*>(context);
    // The thread id and the count are written before the signal, so a test that has waited for
    // m_weRan reads finished values.
    record->m_ulThread = static_cast<unsigned long>(pthread_self());
    ++record->m_iRuns;
    record->m_weRan.Signal();
    if (record->m_bHold)
        record->m_weGate.Wait(0xFFFFFFFF);
}

class SchedulerPollingThreadTest : public ::testing::Test
{
protected:
    SchedulerPollingThreadTest()
        : m_pScheduler(new AutoDeleteThreadObjectImpl<CScheduler>()),
          m_pThread(new AutoDeleteThreadObjectImpl<CSchedulerPollingThread>())
    {
        // New objects start with no reference; this first one belongs to the fixture.
        m_pScheduler->AddRef();
        m_pThread->AddRef();
    }
    ~SchedulerPollingThreadTest() override
    {
        // Null when a test has given up its reference itself, as the one on lifetimes does.
        if (m_pThread)
            m_pThread->Release();
        m_pScheduler->Release();
    }

    CScheduler* m_pScheduler;
    CSchedulerPollingThread* m_pThread;
};

// Label "threads": SchedulerPollingThreadTest.*
TEST_F(SchedulerPollingThreadTest, StartWithoutASchedulerStartsNothing)
{
    EXPECT_FALSE(m_pThread->Start("polling none", nullptr));
    EXPECT_EQ(0, CountThreadsNamed("polling none"));
}

TEST_F(SchedulerPollingThreadTest, RunsTheSchedulersTasksOnItsThreadUntilStopped)
{
    ASSERT_TRUE(m_pThread->Start("polling runs", m_pScheduler));
    EXPECT_TRUE(WaitForThreadsNamed("polling runs", 1));
    EXPECT_TRUE(m_pThread->Start("polling runs", nullptr) == false) << "no scheduler is refused first";
    // A second Start on a running thread reports success but creates nothing, so the new name must
    // not turn up in the count below.
    EXPECT_TRUE(m_pThread->Start("polling runs again", m_pScheduler)) << "already running";
    EXPECT_EQ(1, CountThreadsNamed("polling runs"));
    EXPECT_EQ(0, CountThreadsNamed("polling runs again"));

    // Scheduled while the thread sleeps without limit: the new earliest entry wakes it.
    SRunRecord record;
    m_pScheduler->Schedule(0, "polled", nullptr, RecordRun, nullptr, &record, 1);
    ASSERT_TRUE(record.m_weRan.Wait(60000));
    EXPECT_NE(static_cast<unsigned long>(pthread_self()), record.m_ulThread.load());

    EXPECT_TRUE(m_pThread->Stop());
    // Once the thread is gone no further run can come, which makes the count of one final.
    EXPECT_TRUE(WaitForThreadsNamed("polling runs", 0));
    EXPECT_EQ(1, record.m_iRuns.load());
}

TEST_F(SchedulerPollingThreadTest, StopThenStartRunsANewThread)
{
    ASSERT_TRUE(m_pThread->Start("polling first", m_pScheduler));
    EXPECT_TRUE(WaitForThreadsNamed("polling first", 1));
    m_pThread->Stop();
    EXPECT_TRUE(WaitForThreadsNamed("polling first", 0));

    ASSERT_TRUE(m_pThread->Start("polling second", m_pScheduler));
    EXPECT_TRUE(WaitForThreadsNamed("polling second", 1));
    SRunRecord record;
    m_pScheduler->Schedule(1000, "polled later", nullptr, RecordRun, nullptr, &record, 1);
    ASSERT_TRUE(record.m_weRan.Wait(60000));
    m_pThread->Stop();
    EXPECT_TRUE(WaitForThreadsNamed("polling second", 0));
}

TEST_F(SchedulerPollingThreadTest, StopDuringATaskEndsTheThreadAfterTheTask)
{
    ASSERT_TRUE(m_pThread->Start("polling busy", m_pScheduler));
    SRunRecord record;
    record.m_bHold = true;
    m_pScheduler->Schedule(0, "holding", nullptr, RecordRun, nullptr, &record, 1);
    ASSERT_TRUE(record.m_weRan.Wait(60000));
    m_pThread->Stop();
    // Stop has returned while the task still blocks on the gate, so it does not join the thread.
    EXPECT_EQ(1, CountThreadsNamed("polling busy")) << "still inside the task";
    record.m_weGate.Signal();
    EXPECT_TRUE(WaitForThreadsNamed("polling busy", 0));
}

TEST_F(SchedulerPollingThreadTest, TheThreadKeepsItsObjectAndSchedulerAlive)
{
    ASSERT_TRUE(m_pThread->Start("polling owner gone", m_pScheduler));
    SRunRecord record;
    record.m_bHold = true;
    m_pScheduler->Schedule(0, "holding", nullptr, RecordRun, nullptr, &record, 1);
    ASSERT_TRUE(record.m_weRan.Wait(60000));

    // Every outside reference goes while the task runs; the thread still uses both objects.
    m_pThread->Stop();
    m_pThread->Release();
    m_pThread = nullptr;
    CScheduler* scheduler = m_pScheduler;
    // Release returns the count that is left, so an AddRef and Release pair reads it without
    // changing it: 3 + 1 - 1 = 3.
    scheduler->AddRef();
    EXPECT_EQ(3, scheduler->Release()) << "the test's, the polling object's and its running thread's";
    record.m_weGate.Signal();
    EXPECT_TRUE(WaitForThreadsNamed("polling owner gone", 0));
    scheduler->AddRef();
    EXPECT_EQ(1, scheduler->Release()) << "the thread and the polling object released it when they went";
}

TEST_F(SchedulerPollingThreadTest, CountsItsThreadUntilItHasLeftTheLoop)
{
    EXPECT_EQ(0, m_pThread->GetNumRunningThreads());
    ASSERT_TRUE(m_pThread->Start("polling counted", m_pScheduler));
    // Read straight after Start without any wait, so the count must go up before Start returns.
    EXPECT_EQ(1, m_pThread->GetNumRunningThreads()) << "counted from its start";
    SRunRecord record;
    record.m_bHold = true;
    m_pScheduler->Schedule(0, "holding", nullptr, RecordRun, nullptr, &record, 1);
    ASSERT_TRUE(record.m_weRan.Wait(60000));
    EXPECT_EQ(1, m_pThread->GetNumRunningThreads());
    m_pThread->Stop();
    EXPECT_EQ(1, m_pThread->GetNumRunningThreads()) << "still inside the task";
    record.m_weGate.Signal();
    EXPECT_TRUE(WaitForThreadsNamed("polling counted", 0));
    EXPECT_EQ(0, m_pThread->GetNumRunningThreads());
}

}  // namespace
