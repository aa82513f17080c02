// The hub's storage thread, its local storage scheduler, the midnight storage actions and the
// storage functional state of the recordings volume.

#include "Hub/MessagingProtocolManagement.h"

#include "Hub/StorageFunctionalState.h"

#include <sys/stat.h>
#include <unistd.h>

#include "Recording/LocalStorageCommandExecutor.h"
#include "Recording/MediaRecordersCollection.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clock.h"
#include "Runtime/Clocks.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FileSystem.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"
#include "Runtime/SchedulerPollingThread.h"
#include "Runtime/StateReport.h"
#include "Storage/StorageFunctionalStateHandler.h"

namespace
{

// Gives the hub's storage work a scheduler and thread of its own and closes the recording files
// shortly after local midnight. Starting the thread first creates the local scheduler, because the
// thread polls whatever GetLocalStorageScheduler returns, and that is the main scheduler until a
// local one exists. The midnight work is a chain of single tasks: each run reads the local time of
// day and schedules the next from it. The thread and scheduler pointers are shared between threads
// under m_meExclusion.
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const long long SECONDS_PER_DAY = 86400;
// The first run comes one second after midnight, the later ones at 00:01:00.
const long long FIRST_MIDNIGHT_OFFSET = 1;
const long long NEXT_MIDNIGHT_OFFSET = 60;
// A run up to 00:04:59 starts new recording files.
const long long MIDNIGHT_ACTION_WINDOW = 300;
const long long MICROSECONDS_PER_SECOND = 1000000;

} // namespace

bool CMessagingProtocolManagement::StartStorageThread()
{
    CFunctionSwitch fs("MPM::SST");
    CSchedulerPollingThread* thread;
    {
        // Held only while the thread object is made and referenced; EnqueueLocalStorageCommands
        // and GetLocalStorageScheduler below take the same lock themselves.
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        if (!m_psptStorageThread)
        {
            m_psptStorageThread = new AutoDeleteThreadObjectImpl<CSchedulerPollingThread>();
            m_psptStorageThread->AddRef();
        }
        thread = m_psptStorageThread;
        // A reference for this call, so that the object outlives the use below, which happens
        // outside the lock.
        thread->AddRef();
    }
    // Has to come before Start: it makes the local scheduler that the next line hands to the
    // thread.
    EnqueueLocalStorageCommands(true);
    bool started = thread->Start("storage", GetLocalStorageScheduler());
    thread->Release();
    return started;
}

// Turning this off only clears the flag. A local scheduler that already exists stays in place and
// is still what GetLocalStorageScheduler returns.
void CMessagingProtocolManagement::EnqueueLocalStorageCommands(bool enable)
{
    m_bEnqueueStorageCommands = enable;
    if (!enable)
        return;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_pisLocalStorageScheduler)
        return;
    CScheduler* scheduler = new AutoDeleteThreadObjectImpl<CScheduler>(m_pClock);
    // Set before the pointer is published, so that whoever gets the scheduler through the lock
    // finds it configured.
    scheduler->m_bReportTaskBacklog = true;
    scheduler->AddRef();
    m_pisLocalStorageScheduler = scheduler;
}

// The pointer is lent without a reference of its own, and it is null when neither scheduler
// exists.
IScheduler* CMessagingProtocolManagement::GetLocalStorageScheduler()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_pisLocalStorageScheduler ? m_pisLocalStorageScheduler : m_pisMainScheduler;
}

void CMessagingProtocolManagement::ScheduleMidnightStorageActions(bool enable)
{
    CFunctionSwitch fs("MPM::SMSA");
    m_bMidnightStorageActions = enable;
    IScheduler* scheduler = GetLocalStorageScheduler();
    if (!scheduler)
        return;
    // Removed before the enable test, so that disabling cancels the pending run and repeated
    // enabling leaves one task instead of several.
    scheduler->RemoveTask(nullptr, &CMessagingProtocolManagement::MidnightArrived, this, 0);
    long long seconds = 0;
    if (!enable || !GetSecondsSinceLocalMidnight(seconds))
        return;
    // At 22:00:00 seconds is 79200, so the delay is 86400 + 1 - 79200 = 7201 seconds, which ends
    // at 00:00:01.
    scheduler->Schedule((SECONDS_PER_DAY + FIRST_MIDNIGHT_OFFSET - seconds) * MICROSECONDS_PER_SECOND,
                        "first midnight storage update", nullptr, &CMessagingProtocolManagement::MidnightArrived,
                        nullptr, this, 0);
}

void CMessagingProtocolManagement::MidnightArrived(IScheduler*, void* hub, int, bool&)
{
    static_cast<CMessagingProtocolManagement*>(hub)->RunMidnightActions();
}

// With the hub shutting down or no sane clock it returns before scheduling, which ends the chain
// until ScheduleMidnightStorageActions is called again, as SetTime does.
void CMessagingProtocolManagement::RunMidnightActions()
{
    CFunctionSwitch fs("MPM::MA");
    long long seconds = 0;
    if (m_bShuttingDown || !GetSecondsSinceLocalMidnight(seconds))
        return;
    // A run that comes at 23:01:00, say after the clock went back an hour, closes nothing; it only
    // schedules the next run 86400 + 60 - 82860 = 3600 seconds ahead.
    if (seconds < MIDNIGHT_ACTION_WINDOW)
    {
        // The atomic pointer is loaded once, so the executor tested is the one called. The
        // recorders are closed directly only when there is no executor.
        if (ILocalStorageCommandExecutor* executor = m_plsceStorageExecutor.load())
            executor->CloseLocalRecordings(false);
        else if (m_pmrcRecorders)
            m_pmrcRecorders->CloseAllInternalFiles(false);
    }
    IScheduler* scheduler = GetLocalStorageScheduler();
    scheduler->Schedule((SECONDS_PER_DAY + NEXT_MIDNIGHT_OFFSET - seconds) * MICROSECONDS_PER_SECOND,
                        "next midnight storage update", nullptr, &CMessagingProtocolManagement::MidnightArrived,
                        nullptr, this, 0);
}

// An installed calendar function comes first, then the hub's clock, then the system time. On
// false, seconds is left as it was.
bool CMessagingProtocolManagement::GetSecondsSinceLocalMidnight(long long& seconds) const
{
    mu::STimeComponents now;
    if (m_pfnLocalCalendarTime)
        m_pfnLocalCalendarTime(now);
    else if (m_pClock)
        mu::GetLocalTimeComponents(static_cast<unsigned long long>(m_pClock->GetUTCTime()), now);
    else
        mu::GetCurrentLocalTimeComponents(now);
    if (!mu::IsCurrentTimeSane(now))
        return false;
    seconds = now.m_iHour * 3600LL + now.m_iMinute * 60LL + now.m_iSecond;
    return true;
}

// ---- Storage functional state ----

void CMessagingProtocolManagement::AnalyzeStorageFunctionalState()
{
    m_upStorageFunctionalState->AnalyzeStorageFunctionalState();
}

bool CMessagingProtocolManagement::MeasureStorageDiskSpace(const wchar_t* folder, unsigned long long& total,
                                                           unsigned long long& free)
{
    return m_fnStorageDiskSpace ? m_fnStorageDiskSpace(folder, total, free)
                                : mu::GetDiskSpaceAvailable(folder, total, free);
}

void CMessagingProtocolManagement::SetStorageFunctionalState(EStorageFunctionalState state)
{
    m_upStorageFunctionalState->SetStorageFunctionalState(state);
}
