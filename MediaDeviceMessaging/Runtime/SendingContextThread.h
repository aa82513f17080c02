#pragma once

#include <atomic>

#include "Runtime/SimpleThread.h"
#include "Runtime/Sticky.h"
#include "Runtime/WinEvent.h"

class IClock;
class IScheduler;

// Gives the scheduler on which sending work runs.
class ISendingContextProvider
{
public:
    virtual IScheduler* GetSendingScheduler(int& index) = 0;

protected:
    ~ISendingContextProvider() = default;
};

// A thread with a private scheduler. Created as AutoDeleteThreadObjectImpl<CSendingContextThread>;
// the owner starts it with StartThread and a name, and stops it with Stop. When the object
// goes, the tasks still queued on its scheduler are aborted.
class CSendingContextThread : public ISendingContextProvider, public CSimpleThread, public ISticky
{
public:
    // The scheduler reads the clock (the system's when null), which outlives the thread object.
    explicit CSendingContextThread(IClock* clock = nullptr);

    // Index 0 and the own scheduler, without a reference (the provider keeps it alive).
    IScheduler* GetSendingScheduler(int& index) override;
    // Starts the thread; it is counted before it exists.
    bool Start(const char* name);
    int ThreadMain(void* argument) override;
    // Clears the running flag and wakes the thread; does not wait for it.
    bool Stop();
    // Threads started and not yet out of ThreadMain (one started by Start is counted before it
    // exists, so that an owner waiting for 0 never lets go while it has yet to take its reference).
    int GetNumRunningThreads() const { return m_iRunningThreads.load(); }

protected:
    ~CSendingContextThread();

private:
    std::atomic<bool> m_bRunning;
    std::atomic<int> m_iRunningThreads;
    CWinEvent m_weWakeEvent;
    IScheduler* m_pisScheduler;
};
