#pragma once

#include <atomic>

#include "Runtime/SimpleThread.h"
#include "Runtime/Sticky.h"
#include "Runtime/WinEvent.h"

class IScheduler;

// Runs a given scheduler on a thread of its own until stopped. Created as
// AutoDeleteThreadObjectImpl<CSchedulerPollingThread>; the thread holds a reference on the
// object while it runs.
class CSchedulerPollingThread : private CSimpleThread, public ISticky
{
public:
    CSchedulerPollingThread();

    // False without a scheduler; true at once when already running (the scheduler is then
    // ignored); otherwise keeps a reference on the scheduler and starts the thread.
    bool Start(const char* name, IScheduler* scheduler);
    // Clears the running flag and wakes the thread; does not wait for it.
    bool Stop();
    // Threads started and not yet out of ThreadMain (counted before the thread exists, so that
    // an owner waiting for 0 never lets go while a new thread has yet to take its reference).
    int GetNumRunningThreads() const { return m_iRunningThreads.load(); }

protected:
    ~CSchedulerPollingThread();

private:
    int ThreadMain(void* argument) override;

    CWinEvent m_weWakeEvent;
    std::atomic<bool> m_bRunning;
    std::atomic<int> m_iRunningThreads;
    IScheduler* m_pisScheduler;
};
