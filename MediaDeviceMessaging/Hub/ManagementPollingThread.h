#pragma once

// The input threads of the hub. Any number of threads run the one loop of this shared
// object: each runs the due tasks of the hub's main scheduler, then waits in the socket
// traffic listener for socket events (serving them on the same thread) for at most 100 ms or
// until the next task is due. Created as AutoDeleteThreadObjectImpl<CManagementPollingThread>;
// every running thread holds a reference on it.

#include <atomic>

#include "Runtime/MutualExclusion.h"
#include "Runtime/SimpleThread.h"
#include "Runtime/Sticky.h"
#include "Runtime/WinEvent.h"

class CMessagingProtocolManagement;
class ISocketTrafficListener;

class CManagementPollingThread : public CSimpleThread, public ISticky
{
public:
    CManagementPollingThread();

    // Counted: the new hub is referenced before the old one is released.
    void SetProtocolManagement(CMessagingProtocolManagement* hub);
    // Not counted; must outlive the threads.
    void SetSocketTrafficListener(ISocketTrafficListener* listener);

    // Starts count more threads named name; returns how many started.
    int StartThreads(const char* name, int count);
    int ThreadMain(void* argument) override;
    // Every thread leaves at its next check, within one wait unless a task or a socket
    // handler is still running. Does not wait.
    void Stop();
    bool IsRunning() const { return m_bRunning.load(); }
    // Threads started and not yet out of ThreadMain (counted before each thread exists).
    int GetNumRunningThreads() const { return m_iRunningThreads.load(); }

    // The raw time (nanoseconds) the threads waited on the wake event, plus the listener's
    // own; restarts from 0.
    unsigned long long GetAndResetRawWaitTime();

protected:
    ~CManagementPollingThread();

private:
    CMutualExclusion m_meExclusion;   // guards the hub and the listener
    CMessagingProtocolManagement* m_pmpmHub;
    ISocketTrafficListener* m_pstlListener;
    std::atomic<unsigned long long> m_ullRawWaitTime;
    std::atomic<bool> m_bRunning;
    std::atomic<int> m_iRunningThreads;
    CWinEvent m_weWakeEvent;
};
