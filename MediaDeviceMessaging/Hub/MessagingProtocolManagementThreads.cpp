// The hub's input threads and sending thread, and the jobs it runs every second.

#include "Hub/MessagingProtocolManagement.h"

#include <algorithm>
#include <cstdlib>

#include "Connections/WebServerExtensionsSet.h"
#include "Hub/ManagementPollingThread.h"
#include "Network/ConnectionsSet.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Runtime/Clocks.h"
#include "Runtime/MiscLinuxSystemUsage.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"
#include "Runtime/SendingContextThread.h"
#include "Runtime/StateReport.h"
#include "Storage/DownloadAgentsCollection.h"
#include "Storage/UploadAgentsCollection.h"
#include "Streaming/StreamingMap.h"

namespace
{

// Runs the hub's input threads and sending thread, and does its periodic work once a second. The
// thread objects are counted: a method takes a reference under m_meExclusion, works on the object
// outside the lock and releases it. The one-second job drives the connections, agents, streaming
// and time queries in a fixed order, and moves longer work, such as unfinished connection ticks
// and memory trimming, into tasks of their own.
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const int INPUT_THREADS_END_POLL_MS = 5;

} // namespace

// Returns how many threads this call started, which may differ from count. Calls add up: if 4 and
// then 2 threads start, m_iMinimalReservedNumber grows by 6.
int CMessagingProtocolManagement::StartInputThreads(ISocketTrafficListener* listener, int count)
{
    CFunctionSwitch fs("MPM::SIT");
    CManagementPollingThread* threads;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        if (!m_pmptInputThreads)
        {
            m_pmptInputThreads = new AutoDeleteThreadObjectImpl<CManagementPollingThread>();
            m_pmptInputThreads->AddRef();
        }
        threads = m_pmptInputThreads;
        threads->AddRef();
    }
    // The hub and the listener are set only while no input thread runs, since running threads use
    // them. A listener given while threads are running is therefore ignored.
    if (!threads->IsRunning())
    {
        threads->SetProtocolManagement(this);
        if (listener)
            threads->SetSocketTrafficListener(listener);
    }
    int started = threads->StartThreads("VUZ Polling", count);
    m_iMinimalReservedNumber += started;
    threads->Release();
    return started;
}

void CMessagingProtocolManagement::StopInputThreads()
{
    CFunctionSwitch fs("MPM::StIT");
    CManagementPollingThread* threads = GetInputThreads();
    if (threads)
    {
        // The thread object stays in m_pmptInputThreads, so a later StartInputThreads uses it
        // again.
        threads->Stop();
        threads->Release();
    }
    m_iMinimalReservedNumber = 0;
}

// Only waits; the threads must be told to stop elsewhere, as StopInputThreads does. There is no
// time limit, so an input thread that called this would wait for its own end.
void CMessagingProtocolManagement::WaitForInputThreadsToEnd()
{
    CFunctionSwitch fs("MPM::WITE");
    CManagementPollingThread* threads = GetInputThreads();
    if (!threads)
        return;
    // Polled without m_meExclusion, so threads that need that lock on their way out can still
    // finish.
    while (threads->GetNumRunningThreads() > 0)
        mu::SleepMS(INPUT_THREADS_END_POLL_MS);
    threads->Release();
}

int CMessagingProtocolManagement::GetNumInputThreads()
{
    CManagementPollingThread* threads = GetInputThreads();
    if (!threads)
        return 0;
    int count = threads->GetNumRunningThreads();
    threads->Release();
    return count;
}

// The caller owns the reference that comes with a non-null result and must release it.
CManagementPollingThread* CMessagingProtocolManagement::GetInputThreads()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_pmptInputThreads)
        m_pmptInputThreads->AddRef();
    return m_pmptInputThreads;
}

bool CMessagingProtocolManagement::CreateSendingContextThread()
{
    CFunctionSwitch fs("MPM::CSCT");
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Either pointer being set counts as done, so a provider that is already installed is kept.
    if (m_psctSendingThread || m_pscpSendingContextProvider)
        return true;
    CSendingContextThread* thread = new AutoDeleteThreadObjectImpl<CSendingContextThread>(m_pClock);
    thread->AddRef();
    if (!thread->Start("Sending Thread"))
    {
        // Drops the only reference. The members are still null, so a later call can try again.
        thread->Release();
        return false;
    }
    // Published only once the thread runs. Both members name the same object, with the one
    // reference taken above behind them.
    m_psctSendingThread = thread;
    m_pscpSendingContextProvider = thread;
    return true;
}

// Falls back to the main scheduler, whereas the overload with an index returns null when there is
// no provider.
IScheduler* CMessagingProtocolManagement::GetSendingScheduler()
{
    int index = 0;
    IScheduler* scheduler = GetSendingScheduler(index);
    return scheduler ? scheduler : m_pisMainScheduler;
}

IScheduler* CMessagingProtocolManagement::GetSendingScheduler(int& index)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!m_pscpSendingContextProvider)
    {
        // Tells the caller that no sending scheduler was chosen.
        index = -1;
        return nullptr;
    }
    return m_pscpSendingContextProvider->GetSendingScheduler(index);
}

void CMessagingProtocolManagement::Poll()
{
    if (m_pisMainScheduler)
        m_pisMainScheduler->Poll();
}

void CMessagingProtocolManagement::OneSecondPassed(IScheduler*, void* hub, int, bool& reschedule)
{
    // Keeps the task going every second, also while shutting down, when RunOneSecondJobs returns
    // at once.
    reschedule = true;
    static_cast<CMessagingProtocolManagement*>(hub)->RunOneSecondJobs();
}

void CMessagingProtocolManagement::ContinueConnectionTicksArrived(IScheduler*, void* context, int, bool& reschedule)
{
    CMessagingProtocolManagement* hub = static_cast<CMessagingProtocolManagement*>(context);
    // Repeats as long as ContinueTicks returns true; the tests before it end the task when the hub
    // shuts down or has no connections.
    reschedule = !hub->m_bShuttingDown && hub->m_pcsConnections && hub->m_pcsConnections->ContinueTicks();
}

void CMessagingProtocolManagement::ReleaseFreeMemoryArrived(IScheduler*, void*, int, bool& reschedule)
{
    reschedule = false;
    mu::ReleaseFreeMemory();
}

void CMessagingProtocolManagement::CheckMemoryRelease()
{
    // Trimming holds the allocator's locks: it waits until the connections that went have
    // gone and the count has stayed put, so that it never runs in the middle of a wave.
    int count = m_pcsConnections->GetNumConnections();
    // Steady means that the count moved by less than a tenth of MEMORY_RELEASE_DROP since the last
    // second, up or down.
    bool steady = std::abs(count - m_iConnectionsLastSecond) < MEMORY_RELEASE_DROP / 10;
    m_iConnectionsLastSecond = count;
    m_iConnectionsPeak = std::max(m_iConnectionsPeak, count);
    m_iSteadySeconds = steady ? m_iSteadySeconds + 1 : 0;
    ++m_iSecondsSinceMemoryRelease;
    // All four conditions must hold. With a peak of 1000 connections and 600 left nothing is
    // trimmed, whatever the drop limit, because 600 is above half the peak.
    if (m_iSecondsSinceMemoryRelease < MEMORY_RELEASE_SECONDS || m_iSteadySeconds < MEMORY_RELEASE_STEADY_SECONDS ||
        m_iConnectionsPeak - count < MEMORY_RELEASE_DROP || count > m_iConnectionsPeak / 2)
        return;
    IScheduler* scheduler = GetLocalStorageScheduler();
    // FindTask keeps a second trim from being queued while one is waiting.
    if (scheduler && !scheduler->FindTask(nullptr, &ReleaseFreeMemoryArrived))
        scheduler->Schedule(0, "release free memory", nullptr, &ReleaseFreeMemoryArrived, nullptr, nullptr, 0);
    // The present count becomes the new peak, so the next trim needs a new rise and fall.
    m_iConnectionsPeak = count;
    m_iSecondsSinceMemoryRelease = 0;
}

void CMessagingProtocolManagement::RunOneSecondJobs()
{
    CFunctionSwitch fs("MPM::OSP");
    if (m_bShuttingDown)
        return;
    m_pcsConnections->HandleSummaryPeriodComplete();
    m_puacUploadAgents->HandleSummaryPeriodComplete();
    m_pdacDownloadAgents->HandleSummaryPeriodComplete();
    m_psmStreaming->HandlePeriodComplete();
    m_pcsConnections->OneSecondPassed();
    // Ticks that OneSecondPassed left over go on in a task after a pause. FindTask allows one such
    // task at a time, even when it is still busy a second later.
    if (m_pcsConnections->HasPendingTicks() && m_pisMainScheduler &&
        !m_pisMainScheduler->FindTask(nullptr, &ContinueConnectionTicksArrived))
        m_pisMainScheduler->Schedule(END_SLICE_PAUSE_MICROSECONDS, "continue connection ticks", nullptr,
                                     &ContinueConnectionTicksArrived, nullptr, this, 0);
    CheckRefusalEpisode();
    CheckMemoryRelease();
    if (CWebServerExtensionsSet* extensions = m_pwsesWebExtensions.load())
        extensions->ReleaseEndedContexts();
    if (m_pcdcmDeviceChannels)
        m_pcdcmDeviceChannels->HandleOneSecondPeriod();
    CountTimeRequerySecond();
    LogSuppressedPeerRecords();
    CManagementPollingThread* threads = GetInputThreads();
    if (threads)
    {
        // Read and reset together, so the value covers the time since the previous reading.
        m_ullLastInputWaitTime = threads->GetAndResetRawWaitTime();
        threads->Release();
    }
}
