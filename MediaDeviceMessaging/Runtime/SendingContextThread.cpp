#include "Runtime/SendingContextThread.h"

#include "Runtime/Scheduler.h"
#include "Runtime/StateReport.h"

CSendingContextThread::CSendingContextThread(IClock* clock)
    : m_bRunning(true), m_iRunningThreads(0), m_pisScheduler(new AutoDeleteThreadObjectImpl<CScheduler>(clock))
{
    m_pisScheduler->AddRef();
}

CSendingContextThread::~CSendingContextThread()
{
    // Nothing drives the scheduler any more: what is left is aborted now, also when a
    // queued task's owner holds the scheduler and would keep both alive for ever.
    m_pisScheduler->AbortAll();
    m_pisScheduler->Release();
}

IScheduler* CSendingContextThread::GetSendingScheduler(int& index)
{
    index = 0;
    return m_pisScheduler;
}

bool CSendingContextThread::Start(const char* name)
{
    ++m_iRunningThreads;
    // The argument tells the thread that it is counted already.
    bool started = StartThread(name, this, nullptr);
    if (!started)
        --m_iRunningThreads;
    return started;
}

int CSendingContextThread::ThreadMain(void* argument)
{
    CFunctionSwitch fs("SCT::TM");
    AddRef();
    if (argument != this)
        ++m_iRunningThreads;
    while (m_bRunning)
        m_pisScheduler->Wait(m_weWakeEvent);
    --m_iRunningThreads;
    Release();
    return 0;
}

bool CSendingContextThread::Stop()
{
    CFunctionSwitch fs("SCT::Stop");
    m_bRunning = false;
    return m_weWakeEvent.Signal();
}
