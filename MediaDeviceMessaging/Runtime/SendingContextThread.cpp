#include "Runtime/SendingContextThread.h"

#include "Runtime/Scheduler.h"
#include "Runtime/StateReport.h"

CSendingContextThread::CSendingContextThread()
    : m_bRunning(true), m_iRunningThreads(0), m_pisScheduler(new AutoDeleteThreadObjectImpl<CScheduler>())
{
    m_pisScheduler->AddRef();
}

CSendingContextThread::~CSendingContextThread()
{
    m_pisScheduler->Release();
}

IScheduler* CSendingContextThread::GetSendingScheduler(int& index)
{
    index = 0;
    return m_pisScheduler;
}

int CSendingContextThread::ThreadMain(void*)
{
    CFunctionSwitch fs("SCT::TM");
    AddRef();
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
