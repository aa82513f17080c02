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
    // Threads between entering and leaving ThreadMain.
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
