/*
 * Runs threads that alternate between polling the hub's scheduler and waiting for socket traffic
 * until the next task is due. Hub and listener must be set before StartThreads, because each
 * thread reads them once at its start and ends at once without a scheduler. Stop clears the
 * running flag and signals the wake event, but does not wait for the threads.
 */
#include "Hub/ManagementPollingThread.h"

#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/PreciseTimer.h"
#include "Runtime/Scheduler.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

CManagementPollingThread::CManagementPollingThread()
    : m_pmpmHub(nullptr), m_pstlListener(nullptr), m_ullRawWaitTime(0), m_bRunning(false), m_iRunningThreads(0)
{
}

CManagementPollingThread::~CManagementPollingThread()
{
    if (m_pmpmHub)
        m_pmpmHub->Release();
}

void CManagementPollingThread::SetProtocolManagement(CMessagingProtocolManagement* hub)
{
    // Referenced before the old hub is released, so setting the same hub again cannot drop its
    // last reference.
    if (hub)
        hub->AddRef();
    CMessagingProtocolManagement* previous;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        previous = m_pmpmHub;
        m_pmpmHub = hub;
    }
    if (previous)
        previous->Release();
}

void CManagementPollingThread::SetSocketTrafficListener(ISocketTrafficListener* listener)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // No reference is taken: the listener must outlive the threads that copied this pointer.
    m_pstlListener = listener;
}

int CManagementPollingThread::StartThreads(const char* name, int count)
{
    CFunctionSwitch fs("MPT::ST");
    if (count <= 0)
        return 0;
    // Set before any thread starts, so that a Stop right after the start is not undone.
    if (!m_bRunning.exchange(true))
        m_weWakeEvent.Reset();
    int started = 0;
    for (int i = 0; i < count; ++i)
    {
        // Counted before the start, so a thread that ends at once cannot take the count below
        // zero.
        ++m_iRunningThreads;
        if (StartThread(name, nullptr, nullptr))
            ++started;
        else
            --m_iRunningThreads;
    }
    return started;
}

int CManagementPollingThread::ThreadMain(void*)
{
    CFunctionSwitch fs("MPT::TM");
    AddRef();
    IScheduler* scheduler = nullptr;
    ISocketTrafficListener* listener;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        if (m_pmpmHub)
            scheduler = m_pmpmHub->GetScheduler();
        // Referenced under the lock, so the scheduler stays valid if the hub is replaced while
        // this thread runs.
        if (scheduler)
            scheduler->AddRef();
        listener = m_pstlListener;
    }
    while (m_bRunning.load() && scheduler)
    {
        scheduler->Poll();
        unsigned wait = CMessagingProtocolManagement::INPUT_THREAD_MAX_WAIT_MS;
        long long untilNext = 0;
        // With 1500 microseconds left the wait is 2 ms; an overdue task gives 0, and no task
        // leaves the maximum.
        if (scheduler->GetTimeToNextTask(untilNext))
        {
            // Rounded up: a task due within the next millisecond is waited for, not polled for
            // with waits of nothing until its time comes.
            long long milliseconds = untilNext > 0 ? (untilNext + 999) / 1000 : 0;
            if (milliseconds < static_cast<long long>(wait))
                wait = static_cast<unsigned>(milliseconds);
        }
        int result = listener ? listener->Wait(wait) : ISocketTrafficListener::WR_NOTHING_TO_POLL;
        if (result == ISocketTrafficListener::WR_SERVED || result == ISocketTrafficListener::WR_TIMEOUT)
            continue;
        // Nothing to poll, or the poll failed: wait here instead.
        unsigned long long start = CPreciseTimer::GetCurrentRawTime();
        m_weWakeEvent.Wait(wait);
        m_ullRawWaitTime += CPreciseTimer::GetCurrentRawTime() - start;
    }
    if (scheduler)
        scheduler->Release();
    // Release may destroy this object, so the count is lowered first and no member is used
    // afterwards.
    --m_iRunningThreads;
    Release();
    return 0;
}

void CManagementPollingThread::Stop()
{
    CFunctionSwitch fs("MPT::Stop");
    // Cleared before the signal, so a woken thread sees it. A thread inside the listener's wait
    // notices when that call returns.
    m_bRunning = false;
    m_weWakeEvent.Signal();
}

unsigned long long CManagementPollingThread::GetAndResetRawWaitTime()
{
    // Read and zeroed in one step, so time added by a running thread is not lost.
    unsigned long long total = m_ullRawWaitTime.exchange(0);
    ISocketTrafficListener* listener;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        listener = m_pstlListener;
    }
    if (listener)
        total += listener->GetAndResetRawWaitTime();
    return total;
}
