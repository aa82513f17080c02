/*
 * Runs callbacks once their delay has passed, on whichever thread calls Poll, GetTimeToNextTask or
 * Wait; all three go through RunDueTasks, which takes due entries off the top of a heap. One lock
 * guards the heap, the count of removed entries and the waiting event. It is released around each
 * task and abort callback, so callbacks may call back into the scheduler, and the heap can differ
 * after each one. Removal only marks an entry; it leaves the heap on reaching the top or in a
 * rebuild. Delays are in microseconds, clock readings and due times in thousandths of that.
 */
#include "Runtime/Scheduler.h"

#include <climits>
#include <vector>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/JobEntriesHeap.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Runtime/TextConversions.h"
#include "Runtime/WinEvent.h"

namespace
{
const unsigned long kInfinite = 0xFFFFFFFFUL;
const int kInitialHeapRoom = 50;
}  // namespace

CScheduler::CScheduler(IClock* clock)
    : m_bReportTaskBacklog(false),
      m_pjehHeap(new CJobEntriesHeap(kInitialHeapRoom)),
      m_pweWaitingEvent(nullptr),
      m_iSequenceCounter(0),
      m_iNumInvalidItems(0),
      m_llLastTimeReading(0)
{
    m_ptClock.SetClock(clock);
    m_ptClock.StartTimer();
}

// Abort callbacks run from here and receive this scheduler, so the heap is deleted only after the
// last of them has returned.
CScheduler::~CScheduler()
{
    AbortAll();
    delete m_pjehHeap;
}

// Called with the scheduler lock held. Due times and the current time both come from here, so they
// can be compared directly.
long long CScheduler::ClockNow()
{
    return static_cast<long long>(m_ptClock.GetRawTime());
}

bool CScheduler::Schedule(long long delay, const char* name, IScheduledTask* task, PFN_ScheduledTimeArrived arrived,
                          PFN_ScheduledTaskAbort abort, void* context, int id)
{
    CFunctionSwitch fs("SCH::Sched");
    CMutexProtection lock(m_meSchedulerLock, kInfinite);
    if (!lock.IsLocked())
        return false;

    // Saturated: a huge delay stays far in the future instead of wrapping into the past.
    long long offset;
    if (__builtin_mul_overflow(delay, 1000LL, &offset))
        offset = delay > 0 ? LLONG_MAX : LLONG_MIN;
    // A delay of 5000 microseconds gives an offset of 5000000 clock units. The due time counts
    // from now, so a rescheduled task starts its delay after it has finished: with a 10 ms delay
    // and a 3 ms run, starts are about 13 ms apart.
    long long due;
    if (__builtin_add_overflow(ClockNow(), offset, &due))
        due = offset > 0 ? LLONG_MAX : LLONG_MIN;

    // Sequence numbers run from 1 and start again at 1 rather than overflow.
    m_iSequenceCounter = m_iSequenceCounter == INT_MAX ? 1 : m_iSequenceCounter + 1;

    // The delay is kept beside the due time because a reschedule passes it to Schedule again and
    // PrintQueue shows it. The sequence number identifies this entry after Push has placed it,
    // which is how the wake-up test below knows whether it became the top.
    SJobEntry entry;
    entry.m_llDelay = delay;
    entry.m_llDueTime = due;
    entry.m_pszName = name;
    entry.m_pstTask = task;
    entry.m_pfnTimeArrived = arrived;
    entry.m_pfnAbort = abort;
    entry.m_pContext = context;
    entry.m_iID = id;
    entry.m_iSequenceNumber = m_iSequenceCounter;
    entry.m_iState = SJobEntry::JES_PENDING;
    if (!m_pjehHeap->Push(entry))
        return false;

    // The waiting thread sleeps until the former top entry; an earlier one must wake it.
    if (m_pweWaitingEvent && m_pjehHeap->GetTop()->m_iSequenceNumber == entry.m_iSequenceNumber)
        m_pweWaitingEvent->Signal();
    return true;
}

int CScheduler::FindEntryIndex(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, bool byKey, void* context,
                               int id)
{
    return m_pjehHeap->FindFirst(task, arrived, byKey, context, id);
}

// Called with the lock held and returns with it held, but releases it in between. Indexes and
// entry references the caller got earlier may be stale afterwards.
void CScheduler::AbortEntry(int index, bool checkRebuildAtOnce)
{
    const SJobEntry& entry = m_pjehHeap->GetEntry(index);
    // Copied out before the lock is released, since a rebuild or another thread may move or
    // overwrite the entry while the callbacks run.
    IScheduledTask* task = entry.m_pstTask;
    PFN_ScheduledTaskAbort abort = entry.m_pfnAbort;
    void* context = entry.m_pContext;
    int id = entry.m_iID;
    // Marked before the callbacks run, so that another thread removing the same task meanwhile
    // finds the entry no longer pending and does not abort it twice.
    m_pjehHeap->MarkRemoved(index);
    ++m_iNumInvalidItems;
    if (checkRebuildAtOnce)
        CheckHeapRebuild();

    m_meSchedulerLock.Unlock();
    if (task)
        task->Abort(this, context, id);
    if (abort)
        abort(this, context, id);
    m_meSchedulerLock.Lock(kInfinite);
}

void CScheduler::CheckHeapRebuild()
{
    // Rebuilds only when more than half of at least ten entries are removed, so the cost is spread
    // over many removals. With 12 entries, 6 removed ones are left alone (12 >= 12), while 7
    // trigger the rebuild (12 < 14).
    int length = m_pjehHeap->GetLength();
    if (length <= 9 || length >= 2 * m_iNumInvalidItems)
        return;
    // The count is cleared only if the rebuild succeeded; otherwise the marked entries are still
    // in the heap and must stay counted.
    if (m_pjehHeap->DropRemoved())
        m_iNumInvalidItems = 0;
}

// Removes every pending entry that matches and returns how many were aborted. A task that is
// running at the moment has no entry in the heap, so it is neither aborted nor counted.
int CScheduler::RemoveTask(IScheduledTask* task, PFN_ScheduledTimeArrived arrived)
{
    CFunctionSwitch fs("SCH::RT1");
    if (!m_meSchedulerLock.Lock(kInfinite))
        return 0;
    int count = 0;
    // Aborted in array order. The lock is released around each abort; while nothing has
    // moved in the array meanwhile the list found first still holds (minus entries removed
    // by others), else the search starts over.
    std::vector<int> matching;
    for (;;)
    {
        if (!m_pjehHeap->FindAll(task, arrived, matching))
        {
            // No room for the list: one entry at a time.
            int index = FindEntryIndex(task, arrived, false, nullptr, 0);
            if (index < 0)
                break;
            AbortEntry(index, false);
            ++count;
            continue;
        }
        // The only way out after a successful search is an empty result, so entries that a
        // callback or another thread adds during the aborts are found by the next pass.
        if (matching.empty())
            break;
        unsigned stamp = m_pjehHeap->GetLayoutStamp();
        for (int index : matching)
        {
            if (m_pjehHeap->GetLayoutStamp() != stamp)
                break;
            if (m_pjehHeap->GetEntry(index).m_iState != SJobEntry::JES_PENDING)
                continue;
            // No rebuild here: it would move entries and make the remaining indexes in the list
            // useless. It is done once, after the loop.
            AbortEntry(index, false);
            ++count;
        }
    }
    CheckHeapRebuild();
    m_meSchedulerLock.Unlock();
    return count;
}

// Removes one entry, the first found, even when several share the same task, context and id. The
// rebuild check can run at once because no other index is in use.
bool CScheduler::RemoveTask(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, void* context, int id)
{
    CFunctionSwitch fs("SCH::RT2");
    if (!m_meSchedulerLock.Lock(kInfinite))
        return false;
    int index = FindEntryIndex(task, arrived, true, context, id);
    if (index >= 0)
        AbortEntry(index, true);
    m_meSchedulerLock.Unlock();
    return index >= 0;
}

void CScheduler::AbortAll()
{
    CFunctionSwitch fs("SCH::AA");
    if (!m_meSchedulerLock.Lock(kInfinite))
        return;
    while (const SJobEntry* top = m_pjehHeap->GetTop())
    {
        // Copied and popped before the callbacks, so the entry can't be found or aborted again
        // while the lock is released. The top is fetched anew each time round, so entries
        // scheduled by an abort callback are aborted too.
        SJobEntry entry = *top;
        m_pjehHeap->Pop();
        if (entry.m_iState == SJobEntry::JES_REMOVED)
        {
            // The count must match the marked entries still in the heap, so each one popped is
            // taken off it.
            --m_iNumInvalidItems;
            continue;
        }
        m_meSchedulerLock.Unlock();
        if (entry.m_pstTask)
            entry.m_pstTask->Abort(this, entry.m_pContext, entry.m_iID);
        if (entry.m_pfnAbort)
            entry.m_pfnAbort(this, entry.m_pContext, entry.m_iID);
        m_meSchedulerLock.Lock(kInfinite);
    }
    m_meSchedulerLock.Unlock();
}

// False while the matching task is running, because its entry is out of the heap until it is
// rescheduled.
bool CScheduler::FindTask(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, void* context, int id)
{
    CFunctionSwitch fs("SCH::FT1");
    CMutexProtection lock(m_meSchedulerLock, kInfinite);
    return lock.IsLocked() && m_pjehHeap->HasMatch(task, arrived, true, context, id);
}

bool CScheduler::FindTask(IScheduledTask* task, PFN_ScheduledTimeArrived arrived)
{
    CFunctionSwitch fs("SCH::FT2");
    CMutexProtection lock(m_meSchedulerLock, kInfinite);
    return lock.IsLocked() && m_pjehHeap->HasMatch(task, arrived, false, nullptr, 0);
}

// Called with the lock held; on return, locked tells whether it still is, and the caller must
// unlock only then. Returns true when a task that is not yet due remains, and only then is
// timeToNext set. With tryLock, a busy lock after a task ends the run and leaves the remaining
// entries for a later one.
bool CScheduler::RunDueTasks(bool tryLock, bool& locked, long long& timeToNext, bool& workDone)
{
    CFunctionSwitch fs("SCH::RDT");
    const char* szStage = "initial";
    const char* szTask = nullptr;
    SFuncStateParam stageParam;
    SFuncStateParam taskParam;
    SetNewFuncParam(&stageParam, "szStage", &szStage, EFSPT_STRING);
    SetNewFuncParam(&taskParam, "szTask", &szTask, EFSPT_STRING);
    fs.AddParam(&stageParam);
    fs.AddParam(&taskParam);

    locked = true;
    workDone = false;
    bool pendingLeft = false;
    bool warned = false;
    int executed = 0;
    // One reading serves the run: a task due by it is due, and the clock is read again only
    // when the next task is not yet due by the reading held.
    long long now = 0;
    bool read = false;
    for (;;)
    {
        szStage = "find due task";
        const SJobEntry* top = m_pjehHeap->GetTop();
        if (!top)
            break;
        if (top->m_iState == SJobEntry::JES_REMOVED)
        {
            m_pjehHeap->Pop();
            --m_iNumInvalidItems;
            workDone = true;
            continue;
        }
        // With a reading of 1000 and due times 900, 1000 and 1200, the first two run on that
        // reading, and the third causes a new one.
        if (!read || top->m_llDueTime > now)
        {
            now = ClockNow();
            read = true;
            m_llLastTimeReading = now;
        }
        if (top->m_llDueTime > now)
        {
            // Rounded down to whole microseconds: 1999 units left give 1, and 999 give 0.
            timeToNext = (top->m_llDueTime - now) / 1000;
            pendingLeft = true;
            break;
        }

        // The entry is out of the heap while it runs: not found, not removable.
        SJobEntry job = *top;
        m_pjehHeap->Pop();
        m_meSchedulerLock.Unlock();
        locked = false;

        szStage = "run task";
        szTask = job.m_pszName;
        bool reschedule = false;
        if (job.m_pstTask)
            job.m_pstTask->TimeArrived(this, job.m_pContext, job.m_iID, reschedule);
        if (job.m_pfnTimeArrived)
            job.m_pfnTimeArrived(this, job.m_pContext, job.m_iID, reschedule);
        szStage = "reschedule";
        // Schedule takes the lock itself, so this comes before the lock is retaken below. The task
        // gets a new entry with a new sequence number.
        if (reschedule)
            Schedule(job.m_llDelay, job.m_pszName, job.m_pstTask, job.m_pfnTimeArrived, job.m_pfnAbort, job.m_pContext,
                     job.m_iID);
        szTask = nullptr;
        workDone = true;

        ++executed;
        // The bit test passes only for powers of two, so a long run is reported at 32, 64, 128 and
        // so on rather than after each task.
        if (m_bReportTaskBacklog && g_ptlTextLogger && executed >= 32 && (executed & (executed - 1)) == 0)
        {
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Executing tasks (%d) Last is \"%s\".", executed,
                            job.m_pszName ? job.m_pszName : "");
            warned = true;
        }

        szStage = "lock";
        if (!m_meSchedulerLock.Lock(tryLock ? 0 : kInfinite))
            break;
        locked = true;
    }

    if (warned)
    {
        szStage = "backlog end";
        // The log call is made without the lock. A tryLock caller does not get it back, so locked
        // is then false even if the loop ended holding it.
        if (locked)
            m_meSchedulerLock.Unlock();
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Tasks execution end (%d).", executed);
        locked = !tryLock && m_meSchedulerLock.Lock(kInfinite);
    }
    return pendingLeft;
}

// Doesn't wait for the lock. Returns 2 when a task ran or a removed entry was dropped, and 1 when
// there was nothing to do or the lock was busy.
int CScheduler::Poll()
{
    CFunctionSwitch fs("SCH::Poll");
    if (!m_meSchedulerLock.Lock(0))
        return 1;
    bool locked;
    bool workDone;
    long long timeToNext;
    RunDueTasks(true, locked, timeToNext, workDone);
    if (locked)
        m_meSchedulerLock.Unlock();
    return workDone ? 2 : 1;
}

// Not a mere query: due tasks run on the calling thread first. The argument is left untouched when
// false is returned.
bool CScheduler::GetTimeToNextTask(long long& microseconds)
{
    CFunctionSwitch fs("SCH::GTTNT");
    if (!m_meSchedulerLock.Lock(kInfinite))
        return false;
    bool locked;
    bool workDone;
    long long timeToNext = 0;
    bool pending = RunDueTasks(false, locked, timeToNext, workDone);
    if (locked)
        m_meSchedulerLock.Unlock();
    if (pending)
        microseconds = timeToNext;
    return pending;
}

void CScheduler::Wait(CWinEvent& event)
{
    CFunctionSwitch fs("SCH::Wait");
    if (!m_meSchedulerLock.Lock(kInfinite))
        return;
    // Registered before the run and under the lock, so a task scheduled at any point from here on,
    // even between the unlock and the wait, signals the event if it becomes the earliest.
    m_pweWaitingEvent = &event;
    bool locked;
    bool workDone;
    long long timeToNext = 0;
    // The result picks the wait below: 1500 microseconds are waited for exactly, no pending task
    // means waiting for a signal, and a distance of 4294967295 ms or more gets the longest finite
    // wait.
    bool pending = RunDueTasks(false, locked, timeToNext, workDone);
    if (locked)
        m_meSchedulerLock.Unlock();

    // Until the next task is due, to the microsecond: a task due within the next millisecond
    // is waited for, not polled for with waits of nothing until its time comes. The longest
    // finite wait stays below the endless one.
    if (!pending)
        event.Wait(0xFFFFFFFFu);
    else if (timeToNext / 1000 >= 0xFFFFFFFFLL)
        event.Wait(0xFFFFFFFEu);
    else
        event.WaitMicroseconds(timeToNext > 0 ? timeToNext : 0);
    // A signal erased here is not lost work: the next Wait looks at the heap before it sleeps.
    event.Reset();

    m_meSchedulerLock.Lock(kInfinite);
    // Cleared under the lock, since Schedule reads and signals this pointer under it and the event
    // belongs to the caller, who may destroy it after the return.
    m_pweWaitingEvent = nullptr;
    m_meSchedulerLock.Unlock();
}

int CScheduler::CountPresentPendingTasks()
{
    CFunctionSwitch fs("SCH::CPPT");
    CMutexProtection lock(m_meSchedulerLock, kInfinite);
    if (!lock.IsLocked())
        return 0;
    long long now = ClockNow();
    int count = 0;
    int length = m_pjehHeap->GetLength();
    // The whole array is scanned because heap order says nothing about the entries below the top
    // beyond their not being due earlier than it.
    for (int i = 0; i < length; ++i)
    {
        const SJobEntry& entry = m_pjehHeap->GetEntry(i);
        if (entry.m_iState == SJobEntry::JES_PENDING && entry.m_llDueTime <= now)
            ++count;
    }
    return count;
}

// Lists pending entries in array order, which is not the order they will run in. Returns the text
// length; a header that does not fit gives an empty string and 0.
int CScheduler::PrintQueue(char* buffer, int size)
{
    CFunctionSwitch fs("SCH::PQ");
    if (!buffer || size <= 0)
        return 0;
    // Under the lock: another thread may grow (move) the array or read the clock meanwhile.
    CMutexProtection lock(m_meSchedulerLock, kInfinite);
    if (!lock.IsLocked())
    {
        buffer[0] = 0;
        return 0;
    }
    int length = mu::SNPrintF(buffer, size, "Job Entries Heap Time=%lld Removed=%d\r\n", ClockNow(), m_iNumInvalidItems);
    if (length < 0 || length >= size)
    {
        buffer[0] = 0;
        return 0;
    }
    int count = m_pjehHeap->GetLength();
    for (int i = 0; i < count; ++i)
    {
        const SJobEntry& entry = m_pjehHeap->GetEntry(i);
        if (entry.m_iState != SJobEntry::JES_PENDING)
            continue;
        char delayText[30];
        // Delays from 5 seconds up are shown as a time span in whole seconds, shorter ones with
        // milliseconds: 1500000 prints as 1.500 seconds.
        if (entry.m_llDelay >= 5000000)
            mu::GetTimeSpanString(entry.m_llDelay / 1000000, delayText, sizeof(delayText));
        else
            mu::SNPrintF(delayText, sizeof(delayText), "%.3f seconds", static_cast<double>(entry.m_llDelay) / 1000000.0);
        int room = size - length;
        int line = mu::SNPrintF(buffer + length, room, "[%d] %s: %s [rt=%lld]\r\n", entry.m_iSequenceNumber,
                                entry.m_pszName ? entry.m_pszName : "", delayText, entry.m_llDueTime);
        if (line < 0 || line >= room)
        {
            // A line that does not fit is cut off whole, so the text ends after the last complete
            // line.
            buffer[length] = 0;
            break;
        }
        length += line;
    }
    return length;
}

// Counts removed entries that are still in the heap, so it can exceed the number of pending tasks.
int CScheduler::GetQueueLength()
{
    CFunctionSwitch fs("SCH::GQL");
    CMutexProtection lock(m_meSchedulerLock, kInfinite);
    return lock.IsLocked() ? m_pjehHeap->GetLength() : 0;
}
