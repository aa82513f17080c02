/*
 * Drives a scheduler from a dedicated thread. Start takes a reference on the scheduler and
 * launches the thread, which loops in Wait on the wake event. Stop clears the running flag first
 * and signals the event second, so the loop finds the flag down when the wait returns.
 */
#include "Runtime/SchedulerPollingThread.h"

#include "Runtime/Scheduler.h"
#include "Runtime/StateReport.h"

CSchedulerPollingThread::CSchedulerPollingThread() : m_bRunning(false), m_iRunningThreads(0), m_pisScheduler(nullptr)
{
}

CSchedulerPollingThread::~CSchedulerPollingThread()
{
    if (m_pisScheduler)
        m_pisScheduler->Release();
}

bool CSchedulerPollingThread::Start(const char* name, IScheduler* scheduler)
{
    CFunctionSwitch fs("SPT::Start");
    if (!scheduler)
        return false;
    if (m_bRunning)
        return true;
    if (scheduler != m_pisScheduler)
    {
        // The new reference is taken before the old one is given up.
        scheduler->AddRef();
        if (m_pisScheduler)
            m_pisScheduler->Release();
        m_pisScheduler = scheduler;
    }
    m_weWakeEvent.Reset();
    m_bRunning = true;
    ++m_iRunningThreads;
    bool started = StartThread(name, nullptr, nullptr);
    if (!started)
    {
        --m_iRunningThreads;
        m_bRunning = false;
    }
    return started;
}

bool CSchedulerPollingThread::Stop()
{
    CFunctionSwitch fs("SPT::Stop");
    m_bRunning = false;
    return m_weWakeEvent.Signal();
}

int CSchedulerPollingThread::ThreadMain(void*)
{
    CFunctionSwitch fs("SPT::TM");
    AddRef();
    // The thread keeps the scheduler it was started with, even when a later Start
    // replaces the member before this thread has left its loop.
    IScheduler* scheduler = m_pisScheduler;
    scheduler->AddRef();
    while (m_bRunning)
        scheduler->Wait(m_weWakeEvent);
    scheduler->Release();
    // Counted down while the thread's own reference still holds the object, which Release may
    // destroy.
    --m_iRunningThreads;
    Release();
    return 0;
}
