#pragma once

#include "Runtime/MutualExclusion.h"
#include "Runtime/PreciseTimer.h"
#include "Runtime/Sticky.h"

class CWinEvent;
class IClock;
class CJobEntriesHeap;
class IScheduler;

// A queued job as an object. The scheduler takes no reference on it: its owner removes its
// tasks before it goes.
class IScheduledTask
{
public:
    // The task is due; setting reschedule asks for the same task again after the same delay.
    virtual void TimeArrived(IScheduler* scheduler, void* context, int id, bool& reschedule) = 0;
    // The task was removed or the scheduler is being emptied; it will not run.
    virtual void Abort(IScheduler* scheduler, void* context, int id) = 0;

protected:
    ~IScheduledTask() = default;
};

// A queued job as plain callbacks (used alone or together with a task object).
typedef void (*PFN_ScheduledTimeArrived)(IScheduler* scheduler, void* context, int id, bool& reschedule);
typedef void (*PFN_ScheduledTaskAbort)(IScheduler* scheduler, void* context, int id);

// Runs delayed and periodic jobs on whichever thread drives it (Poll, GetTimeToNextTask,
// Wait); jobs run with the scheduler unlocked, so they may use the scheduler themselves.
// Delays are microseconds.
//
// RemoveTask and FindTask match a pending entry when the given task object equals the
// entry's, or the given arrival callback equals the entry's (either may be null); the
// four-argument forms also require equal context and id.
class IScheduler : public ISticky
{
public:
    // Always queues (false only when memory for the queue cannot be had). A delay of 0 or
    // less is due at once; name is kept by pointer and must outlive the entry.
    virtual bool Schedule(long long delay, const char* name, IScheduledTask* task, PFN_ScheduledTimeArrived arrived,
                          PFN_ScheduledTaskAbort abort, void* context, int id) = 0;
    // Aborts every matching entry; returns how many.
    virtual int RemoveTask(IScheduledTask* task, PFN_ScheduledTimeArrived arrived) = 0;
    // Aborts the first matching entry (array order); true when there was one.
    virtual bool RemoveTask(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, void* context, int id) = 0;
    // Empties the queue, aborting every pending entry in due order.
    virtual void AbortAll() = 0;
    virtual bool FindTask(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, void* context, int id) = 0;
    virtual bool FindTask(IScheduledTask* task, PFN_ScheduledTimeArrived arrived) = 0;
    // Runs due tasks without waiting for the lock: 1 when nothing was run or dropped (also
    // when the lock was busy), 2 otherwise.
    virtual int Poll() = 0;
    // Runs due tasks, then gives the microseconds to the next pending one; false (argument
    // unchanged) when none is queued.
    virtual bool GetTimeToNextTask(long long& microseconds) = 0;
    // Pending entries whose due time has come.
    virtual int CountPresentPendingTasks() = 0;
    // The queue report; returns its length (0 when even the header does not fit).
    virtual int PrintQueue(char* buffer, int size) = 0;
    // Runs due tasks, then sleeps on the event until the next task is due, a Schedule makes
    // an earlier one, or the event is signalled. One wait per call; callers loop.
    virtual void Wait(CWinEvent& event) = 0;
    // Entries in the queue, removed ones not yet dropped included.
    virtual int GetQueueLength() = 0;

protected:
    ~IScheduler() = default;
};

// The scheduler: a min-heap of job entries by due time, with an index of the pending entries
// beside it for removal and look-up. Removal flags entries; they are dropped when they reach
// the top or when more than half of a heap of 10 or more entries is flagged (the heap is then
// rebuilt). Created as AutoDeleteThreadObjectImpl<CScheduler>.
class CScheduler : public IScheduler
{
public:
    // Reads the raw time of the clock (the system's when null), which outlives the scheduler.
    explicit CScheduler(IClock* clock = nullptr);

    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    bool Schedule(long long delay, const char* name, IScheduledTask* task, PFN_ScheduledTimeArrived arrived,
                  PFN_ScheduledTaskAbort abort, void* context, int id) override;
    int RemoveTask(IScheduledTask* task, PFN_ScheduledTimeArrived arrived) override;
    bool RemoveTask(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, void* context, int id) override;
    void AbortAll() override;
    bool FindTask(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, void* context, int id) override;
    bool FindTask(IScheduledTask* task, PFN_ScheduledTimeArrived arrived) override;
    int Poll() override;
    bool GetTimeToNextTask(long long& microseconds) override;
    int CountPresentPendingTasks() override;
    int PrintQueue(char* buffer, int size) override;
    void Wait(CWinEvent& event) override;
    int GetQueueLength() override;

    // When set, a drive that runs 32, 64, 128 ... due tasks in a row logs a warning.
    bool m_bReportTaskBacklog;

protected:
    ~CScheduler();

    // The scheduler's time in nanoseconds: the elapsed time of m_ptClock on the given clock.
    // A subclass may drive the scheduler from a clock of its own.
    virtual long long ClockNow();

    // Guards everything below, including the clock.
    CMutualExclusion m_meSchedulerLock;
    CPreciseTimer m_ptClock;
    CJobEntriesHeap* m_pjehHeap;
    CWinEvent* m_pweWaitingEvent;
    int m_iSequenceCounter;
    int m_iNumInvalidItems;
    long long m_llLastTimeReading;

private:
    // Index of the first matching pending entry in array order, -1 when none.
    int FindEntryIndex(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, bool byKey, void* context, int id);
    // Flags the entry removed, unlocks, calls its abort operations and locks again.
    void AbortEntry(int index, bool checkRebuildAtOnce);
    void CheckHeapRebuild();
    // The common core of Poll, GetTimeToNextTask and Wait; entered with the lock held.
    // tryLock: take the lock back with a try-lock and stop when it is busy. On return
    // locked tells whether the lock is still held; the result is true when a pending
    // entry remains (its wait in timeToNext).
    bool RunDueTasks(bool tryLock, bool& locked, long long& timeToNext, bool& workDone);
};
