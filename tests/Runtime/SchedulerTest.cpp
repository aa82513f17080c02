/*
 * Tests the scheduler's queue: due order, rescheduling, removal, aborts, waiting, backlog
 * warnings, the printed report and use from several threads. Callbacks write what they saw into
 * one global journal, and a test takes and empties it after each step, so every comparison covers
 * just the events since the last take. Delays are given in microseconds, while raw clock readings
 * and the report's due times are 1000 times finer. Most tests run on the real clock and allow
 * slack; those that need exact times advance a settable one. The last test replays random
 * operations on the scheduler and on a plain reference heap.
 */
#include "Runtime/Scheduler.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/ScheduledTaskMethod.h"
#include "Runtime/SettableClock.h"
#include "Runtime/WinEvent.h"
#include "Support/ProcessKeepingLogger.h"

namespace
{

// One hour in microseconds, the unit of Schedule's delay. Tests use it for entries that must stay
// in the future while they run.
const long long kHour = 3600LL * 1000 * 1000;

// The clock of the schedulers that tests drive by hand.
CSettableClock g_scClock;

// Gives tests the scheduler's lock and its waiting-thread state.
class CInspectableScheduler : public CScheduler
{
public:
    explicit CInspectableScheduler(IClock* clock = nullptr) : CScheduler(clock) {}
    CMutualExclusion& SchedulerLock() { return m_meSchedulerLock; }
    // Tells whether some thread is inside Wait with its event registered. The pointer is read
    // under the scheduler's lock because the waiting thread is another one than the test's.
    bool HasWaitingThread()
    {
        CMutexProtection lock(m_meSchedulerLock, 0xFFFFFFFF);
        return m_pweWaitingEvent != nullptr;
    }
};

// The same on the settable clock.
class CManualClockScheduler : public CInspectableScheduler
{
public:
    // All these schedulers share one clock that is moved on but not set back between tests, so
    // tests compare due times with each other and not with fixed values.
    CManualClockScheduler() : CInspectableScheduler(&g_scClock) {}
};

// What the callbacks saw, in order.
struct SEvent
{
    std::string m_sWhat;
    void* m_pContext;
    int m_iID;

    bool operator==(const SEvent& other) const
    {
        return m_sWhat == other.m_sWhat && m_pContext == other.m_pContext && m_iID == other.m_iID;
    }
    // Orders by the same three fields that equality compares, so two lists with the same events
    // become equal once both are sorted.
    bool operator<(const SEvent& other) const
    {
        if (m_sWhat != other.m_sWhat)
            return m_sWhat < other.m_sWhat;
        if (m_pContext != other.m_pContext)
            return m_pContext < other.m_pContext;
        return m_iID < other.m_iID;
    }
};

// Lets a failed comparison print the events in readable form. The context goes back to the number
// that Ctx packed, so a run of task T with context 5 and id 9 prints as runT/5/9.
std::ostream& operator<<(std::ostream& out, const SEvent& event)
{
    return out << event.m_sWhat << "/" << reinterpret_cast<intptr_t>(event.m_pContext) << "/" << event.m_iID;
}

// Needed because tasks may run on driving threads while the test's own thread takes the journal.
std::mutex g_mtxJournal;
std::vector<SEvent> g_vJournal;

void Note(const char* what, void* context, int id)
{
    std::lock_guard<std::mutex> lock(g_mtxJournal);
    g_vJournal.push_back({what, context, id});
}

// Swapping leaves the global journal empty, so each call returns the events since the previous
// call and nothing is seen twice.
std::vector<SEvent> TakeJournal()
{
    std::lock_guard<std::mutex> lock(g_mtxJournal);
    std::vector<SEvent> events;
    events.swap(g_vJournal);
    return events;
}

// One counted scheduler per test, released at the end.
class SchedulerTest : public ::testing::Test
{
protected:
    SchedulerTest() : m_pScheduler(new AutoDeleteThreadObjectImpl<CInspectableScheduler>())
    {
        m_pScheduler->AddRef();
        // The journal is global: drop what an earlier test left, such as the aborts noted when its
        // scheduler was destroyed.
        TakeJournal();
    }
    // The last release destroys the scheduler, which aborts the entries still pending. A task
    // object local to a test body must therefore have left the queue before the body ends.
    ~SchedulerTest() override { m_pScheduler->Release(); }

    CInspectableScheduler* m_pScheduler;
};

// Works on its own copy. Used where the test does not want to depend on the order of the events,
// for instance with entries scheduled at practically the same time.
std::vector<SEvent> Sorted(std::vector<SEvent> events)
{
    std::sort(events.begin(), events.end());
    return events;
}

void ArrivedA(IScheduler*, void* context, int id, bool&) { Note("runA", context, id); }
void ArrivedB(IScheduler*, void* context, int id, bool&) { Note("runB", context, id); }
void AbortNote(IScheduler*, void* context, int id) { Note("abort", context, id); }

// A task object that notes its calls under its own label.
class CNotingTask : public IScheduledTask
{
public:
    // The label tells the events of several task objects apart: label T gives runT and abortT.
    explicit CNotingTask(const char* label) : m_sRun(std::string("run") + label), m_sAbort(std::string("abort") + label) {}
    virtual ~CNotingTask() = default;
    void TimeArrived(IScheduler*, void* context, int id, bool&) override { Note(m_sRun.c_str(), context, id); }
    void Abort(IScheduler*, void* context, int id) override { Note(m_sAbort.c_str(), context, id); }

private:
    std::string m_sRun;
    std::string m_sAbort;
};

// Packs a small number into a context pointer. Such a context is compared and noted but must not
// be dereferenced.
void* Ctx(intptr_t value)
{
    return reinterpret_cast<void*>(value);
}

// The due times ("rt=") of the report's entries, by name.
long long DueTimeOf(CScheduler* scheduler, const char* name)
{
    // Searches the printed report and returns the absolute due time in raw clock units, or -1 if
    // no pending entry has that name. With several entries of one name the first printed line
    // counts.
    std::vector<char> buffer(65536);
    int length = scheduler->PrintQueue(buffer.data(), static_cast<int>(buffer.size()));
    std::string report(buffer.data(), static_cast<size_t>(length));
    // The leading bracket, which closes the sequence number, anchors the name at its start: "]
    // short: " does not match the line of an entry called "just short".
    std::string key = std::string("] ") + name + ": ";
    size_t at = report.find(key);
    if (at == std::string::npos)
        return -1;
    size_t rt = report.find("[rt=", at);
    return std::stoll(report.substr(rt + 4));
}

// Label "threads": SchedulerTest.*
TEST_F(SchedulerTest, EveryDueTaskRunsInOnePollAndTheResultTellsWhetherAnythingRan)
{
    // Poll returns 1 when there was nothing to do and 2 when it did some work.
    EXPECT_EQ(1, m_pScheduler->Poll()) << "empty";
    m_pScheduler->Schedule(0, "first", nullptr, ArrivedA, nullptr, Ctx(1), 1);
    m_pScheduler->Schedule(0, "second", nullptr, ArrivedA, nullptr, Ctx(1), 2);
    m_pScheduler->Schedule(-250000, "late", nullptr, ArrivedA, nullptr, Ctx(1), 3);
    m_pScheduler->Schedule(kHour, "later", nullptr, ArrivedA, nullptr, Ctx(1), 4);

    EXPECT_EQ(2, m_pScheduler->Poll());
    EXPECT_EQ(Sorted({{"runA", Ctx(1), 1}, {"runA", Ctx(1), 2}, {"runA", Ctx(1), 3}}), Sorted(TakeJournal()));
    EXPECT_EQ(1, m_pScheduler->Poll()) << "only a future task is left";
    EXPECT_TRUE(TakeJournal().empty());
    EXPECT_EQ(1, m_pScheduler->GetQueueLength());
}

// The clock a scheduler reads, counting its readings; a task may move it on.
class CCountingClock final : public IClock
{
public:
    unsigned long long GetRawTime() override
    {
        // Only raw readings count, since those are what due times are compared with.
        ++m_iReads;
        return m_scClock.GetRawTime();
    }
    long long GetUTCTime() override { return m_scClock.GetUTCTime(); }

    CSettableClock m_scClock;
    std::atomic<int> m_iReads{0};
};

// The callback has no other way to reach the clock, because its context is used for the journal.
// Set only while the test's local clock exists.
CCountingClock* g_pccCountingClock = nullptr;

void ArrivedMovingClock(IScheduler*, void* context, int id, bool&)
{
    Note("runMove", context, id);
    // Moves on by 2000 microseconds, past the 1000 of the entry that waits behind this one, so
    // that entry falls due in the middle of the run.
    g_pccCountingClock->m_scClock.Advance(2000);
}

// A run of due tasks reads the clock once, and again only for a task that is not due by the
// reading it holds: one that became due while the run went on still runs in it.
TEST(SchedulerClock, ARunOfDueTasksReadsTheClockOnceMoreOnlyForATaskNotYetDue)
{
    // Declared before the scheduler is made and outliving its release, as the scheduler keeps
    // reading it.
    CCountingClock clock;
    g_pccCountingClock = &clock;
    CScheduler* scheduler = new AutoDeleteThreadObjectImpl<CScheduler>(&clock);
    scheduler->AddRef();
    TakeJournal();
    for (int i = 0; i < 10; ++i)
        scheduler->Schedule(0, "due", nullptr, ArrivedA, nullptr, Ctx(1), i);
    scheduler->Schedule(0, "moves the clock", nullptr, ArrivedMovingClock, nullptr, Ctx(2), 0);
    scheduler->Schedule(1000, "due after the move", nullptr, ArrivedB, nullptr, Ctx(3), 0);
    scheduler->Schedule(kHour, "later", nullptr, ArrivedB, nullptr, Ctx(4), 0);

    // Drops the readings made while scheduling; from here on just those of the poll are counted.
    clock.m_iReads = 0;
    EXPECT_EQ(2, scheduler->Poll());
    std::vector<SEvent> journal = TakeJournal();
    // Ten due tasks, the one that moves the clock and the one that became due through it; the task
    // an hour away stays queued.
    ASSERT_EQ(12u, journal.size());
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((SEvent{"runB", Ctx(3), 0}), journal.back());
    // The run's first reading, one after the move, one that finds the hour's task not due.
    EXPECT_EQ(3, clock.m_iReads.load());
    EXPECT_EQ(1, scheduler->GetQueueLength());
    scheduler->Release();
    g_pccCountingClock = nullptr;
}

TEST_F(SchedulerTest, TaskObjectAndCallbackBothRunInThatOrder)
{
    CNotingTask task("T");
    m_pScheduler->Schedule(0, "both", &task, ArrivedA, AbortNote, Ctx(5), 9);
    EXPECT_EQ(2, m_pScheduler->Poll());
    // One entry may carry a task object and a callback. Both get the same context and id, the
    // object first.
    EXPECT_EQ((std::vector<SEvent>{{"runT", Ctx(5), 9}, {"runA", Ctx(5), 9}}), TakeJournal());
}

TEST_F(SchedulerTest, NegativeDelayRunsAtOnceAndLeavesOtherDueTimesAlone)
{
    m_pScheduler->Schedule(kHour, "one hour", nullptr, ArrivedA, nullptr, Ctx(1), 1);
    m_pScheduler->Schedule(2 * kHour, "two hours", nullptr, ArrivedA, nullptr, Ctx(1), 2);
    long long oneHour = DueTimeOf(m_pScheduler, "one hour");
    long long twoHours = DueTimeOf(m_pScheduler, "two hours");
    ASSERT_GT(oneHour, 0);
    EXPECT_GE(twoHours - oneHour, kHour * 1000);
    // The two Schedule calls read the real clock one after the other, so the distance may exceed
    // an hour by the time between them; a minute of slack covers a slow machine.
    EXPECT_LT(twoHours - oneHour, (kHour + 60LL * 1000 * 1000) * 1000);

    m_pScheduler->Schedule(-1000000, "negative", nullptr, ArrivedA, nullptr, Ctx(1), 3);
    EXPECT_EQ(1, m_pScheduler->CountPresentPendingTasks());
    EXPECT_EQ(2, m_pScheduler->Poll());
    EXPECT_EQ((std::vector<SEvent>{{"runA", Ctx(1), 3}}), TakeJournal());
    // Due times are absolute, so a new entry in the past must leave them exactly as they were,
    // with no tolerance.
    EXPECT_EQ(oneHour, DueTimeOf(m_pScheduler, "one hour"));
    EXPECT_EQ(twoHours, DueTimeOf(m_pScheduler, "two hours"));
}

TEST_F(SchedulerTest, HugeDelaysStayInTheFuture)
{
    // The largest and the smallest 64-bit delay. Multiplying either by 1000 for the raw clock
    // would overflow, and a wrapped result could turn the far future into the past and run it at
    // once.
    m_pScheduler->Schedule(0x7FFFFFFFFFFFFFFFLL, "forever", nullptr, ArrivedA, nullptr, Ctx(1), 1);
    m_pScheduler->Schedule(-0x7FFFFFFFFFFFFFFFLL - 1, "long ago", nullptr, ArrivedA, nullptr, Ctx(1), 2);
    EXPECT_EQ(2, m_pScheduler->Poll());
    EXPECT_EQ((std::vector<SEvent>{{"runA", Ctx(1), 2}}), TakeJournal());
    long long wait = 0;
    EXPECT_TRUE(m_pScheduler->GetTimeToNextTask(wait));
    // Exact equality is not asked for; more than 1000 hours is enough to show that the delay did
    // not wrap.
    EXPECT_GT(wait, 1000 * kHour);
}

// Runs once after the delay, taking 30 ms of the manual clock, and asks for one more run.
struct SReschedulingTask
{
    int m_iRuns = 0;
    // This field and the two below start with the opposite of what the test expects, so a callback
    // that did not fill them in makes the test fail.
    bool m_bFoundWhileRunning = true;
    int m_iRemovedWhileRunning = -1;
    bool m_bRemovedByKeyWhileRunning = true;
};

// While it runs, the task looks for its own entry and tries to remove it in both forms, then keeps
// the answers for the test. It asks for another run after the first one only.
void RescheduleOnce(IScheduler* scheduler, void* context, int id, bool& reschedule)
{
    auto* state = static_cast<SReschedulingTask*>(context);
    ++state->m_iRuns;
    state->m_bFoundWhileRunning = scheduler->FindTask(nullptr, RescheduleOnce);
    state->m_iRemovedWhileRunning = scheduler->RemoveTask(nullptr, RescheduleOnce);
    state->m_bRemovedByKeyWhileRunning = scheduler->RemoveTask(nullptr, RescheduleOnce, context, id);
    // 30 ms is longer than the delay of 20 ms, so a due time counted from the start of the run
    // would already have passed and could not be mistaken for one counted from its end.
    g_scClock.Advance(30000);
    reschedule = state->m_iRuns == 1;
}

// Notes the context as a bare address without reading it, so it needs no live state behind it when
// the entry left in the queue is aborted.
void AbortReschedulingTask(IScheduler*, void* context, int id) { Note("abort", context, id); }

// With the entry made at time T, it is first due at T + 20 ms, runs until T + 50 ms and is due
// again at T + 70 ms. That is 50 ms after the first due time, or 50,000,000 in the raw units of
// the report.
TEST_F(SchedulerTest, RescheduledTaskCountsItsDelayFromTheEndOfItsRun)
{
    const long long delay = 20000;  // 20 ms
    CManualClockScheduler* scheduler = new AutoDeleteThreadObjectImpl<CManualClockScheduler>();
    CStickyScope hold(scheduler);
    SReschedulingTask state;
    scheduler->Schedule(delay, "again", nullptr, RescheduleOnce, AbortReschedulingTask, &state, 7);
    EXPECT_TRUE(scheduler->FindTask(nullptr, RescheduleOnce, &state, 7)) << "found while it waits";
    long long firstDue = DueTimeOf(scheduler, "again");

    // Moves the clock exactly to the due time: an entry whose time equals the reading counts as
    // due.
    g_scClock.Advance(delay);
    scheduler->Poll();
    // One poll gives one run here, because the new due time lies 20 ms past the clock when the run
    // ends.
    ASSERT_EQ(1, state.m_iRuns);
    EXPECT_FALSE(state.m_bFoundWhileRunning) << "out of the heap while it runs";
    EXPECT_EQ(0, state.m_iRemovedWhileRunning);
    EXPECT_FALSE(state.m_bRemovedByKeyWhileRunning);
    EXPECT_TRUE(TakeJournal().empty()) << "nothing was aborted";

    EXPECT_TRUE(scheduler->FindTask(nullptr, RescheduleOnce, &state, 7)) << "queued again after the run";
    EXPECT_EQ(1, scheduler->GetQueueLength());
    long long secondDue = DueTimeOf(scheduler, "again");
    // The run began at or after the first due time and took at least 30 ms.
    EXPECT_GE(secondDue, firstDue + 30 * 1000 * 1000 + delay * 1000);

    std::vector<char> buffer(4096);
    scheduler->PrintQueue(buffer.data(), static_cast<int>(buffer.size()));
    EXPECT_NE(nullptr, std::strstr(buffer.data(), "[2] again: ")) << "new sequence number: " << buffer.data();
}

TEST_F(SchedulerTest, TaskMethodCallsTheBoundMembers)
{
    struct SOwner
    {
        void Arrived(IScheduler*, void* context, int id, bool& reschedule)
        {
            Note("member run", context, id);
            // True after the first run, as 1 < 2, and false after the second, which ends the
            // series.
            reschedule = ++m_iRuns < 2;
        }
        void Aborted(IScheduler*, void* context, int id) { Note("member abort", context, id); }
        int m_iRuns = 0;
    } owner;

    CScheduledTaskMethod<SOwner> withAbort(&owner, &SOwner::Arrived, &SOwner::Aborted);
    CScheduledTaskMethod<SOwner> withoutAbort(&owner, &SOwner::Arrived, nullptr);

    // Reschedules once with delay 0, so both runs happen in one Poll.
    m_pScheduler->Schedule(0, "method", &withAbort, nullptr, nullptr, Ctx(3), 4);
    EXPECT_EQ(2, m_pScheduler->Poll());
    EXPECT_EQ((std::vector<SEvent>{{"member run", Ctx(3), 4}, {"member run", Ctx(3), 4}}), TakeJournal());

    m_pScheduler->Schedule(kHour, "method", &withAbort, nullptr, nullptr, Ctx(3), 5);
    m_pScheduler->Schedule(kHour, "method", &withoutAbort, nullptr, nullptr, Ctx(3), 6);
    // Both method objects must leave the queue here, since they and their owner go away before the
    // fixture releases the scheduler.
    EXPECT_EQ(1, m_pScheduler->RemoveTask(&withAbort, nullptr));
    // An entry whose task has no abort member still counts as removed; it just adds nothing to the
    // journal.
    EXPECT_EQ(1, m_pScheduler->RemoveTask(&withoutAbort, nullptr));
    EXPECT_EQ((std::vector<SEvent>{{"member abort", Ctx(3), 5}}), TakeJournal());
}

// ---- RemoveTask forms ----

CNotingTask g_ntTaskOne("1");
// Differs from the first only in its label and address; entries are matched by the address.
CNotingTask g_ntTaskTwo("2");

struct SQueued
{
    IScheduledTask* m_pTask;
    PFN_ScheduledTimeArrived m_pfnArrived;
    intptr_t m_iContext;
    int m_iID;
};

// Entries: 1 {T1, A, X, 1}, 2 {-, A, X, 2}, 3 {-, A, Y, 1}, 4 {T1, B, Y, 3}, 5 {T2, -, X, 1}, 6 = 2.
const SQueued kQueue[] = {
    {&g_ntTaskOne, ArrivedA, 'X', 1}, {nullptr, ArrivedA, 'X', 2}, {nullptr, ArrivedA, 'Y', 1},
    {&g_ntTaskOne, ArrivedB, 'Y', 3}, {&g_ntTaskTwo, nullptr, 'X', 1}, {nullptr, ArrivedA, 'X', 2},
};

// One call of RemoveTask with its expected result and aborts. The context and the id matter only
// when m_bByKey picks the four-argument form.
struct SRemoveCase
{
    const char* m_pszName;
    IScheduledTask* m_pTask;
    PFN_ScheduledTimeArrived m_pfnArrived;
    bool m_bByKey;
    intptr_t m_iContext;
    int m_iID;
    int m_iResult;  // count, or 0/1 for the keyed form
    // Compared after sorting on both sides, so the order of the aborts is not checked here.
    std::vector<SEvent> m_vAborts;
};

// The events one abort of this entry must leave. Every entry is queued with AbortNote, so "abort"
// is present each time, and an entry with a task object adds that object's own. Entry 4 gives
// abort1 and abort, both with context Y and id 3; entry 2 gives abort alone.
std::vector<SEvent> AbortsOf(const SQueued& entry)
{
    std::vector<SEvent> events;
    if (entry.m_pTask == &g_ntTaskOne)
        events.push_back({"abort1", Ctx(entry.m_iContext), entry.m_iID});
    if (entry.m_pTask == &g_ntTaskTwo)
        events.push_back({"abort2", Ctx(entry.m_iContext), entry.m_iID});
    events.push_back({"abort", Ctx(entry.m_iContext), entry.m_iID});
    return events;
}

// Takes entry numbers counted from 1, as in the list above kQueue, hence the index number - 1.
std::vector<SEvent> AbortsOfEntries(std::initializer_list<int> numbers)
{
    std::vector<SEvent> events;
    for (int number : numbers)
        for (const SEvent& event : AbortsOf(kQueue[number - 1]))
            events.push_back(event);
    return Sorted(events);
}

class RemoveTaskForms : public SchedulerTest, public ::testing::WithParamInterface<SRemoveCase>
{
};

TEST_P(RemoveTaskForms, AbortsExactlyTheMatchingEntries)
{
    const SRemoveCase& test = GetParam();
    // Each entry gets its own due time, 1 ms after the previous one. All lie an hour ahead, so
    // none of them can run during the test.
    long long delay = kHour;
    for (const SQueued& entry : kQueue)
        m_pScheduler->Schedule(delay += 1000, "queued", entry.m_pTask, entry.m_pfnArrived, AbortNote, Ctx(entry.m_iContext),
                               entry.m_iID);
    TakeJournal();

    if (test.m_bByKey)
        EXPECT_EQ(test.m_iResult != 0,
                  m_pScheduler->RemoveTask(test.m_pTask, test.m_pfnArrived, Ctx(test.m_iContext), test.m_iID));
    else
        EXPECT_EQ(test.m_iResult, m_pScheduler->RemoveTask(test.m_pTask, test.m_pfnArrived));
    std::vector<SEvent> aborted = Sorted(TakeJournal());
    EXPECT_EQ(Sorted(test.m_vAborts), aborted);

    // Whatever was not aborted is still pending: AbortAll reaches exactly the rest.
    std::vector<SEvent> everything = AbortsOfEntries({1, 2, 3, 4, 5, 6});
    m_pScheduler->AbortAll();
    std::vector<SEvent> rest = Sorted(TakeJournal());
    // What the removal aborted and what AbortAll then aborted must together be all six entries
    // exactly once. An entry that was lost, or aborted twice, breaks the equality.
    std::vector<SEvent> together = aborted;
    together.insert(together.end(), rest.begin(), rest.end());
    EXPECT_EQ(everything, Sorted(together));
    EXPECT_EQ(0, m_pScheduler->GetQueueLength());
}

// Arguments are joined by "or": T2 with callback B takes entry 5 for its object and entry 4 for
// its callback. A null argument matches nothing, not even entries whose own field is null. The
// keyed form asks for context and id as well: callback A with Y and 2 finds nothing, since entry 3
// is Y with 1 and entries 2 and 6 are X with 2.
INSTANTIATE_TEST_SUITE_P(
    Scheduler, RemoveTaskForms,
    ::testing::Values(
        SRemoveCase{"EveryEntryOfACallback", nullptr, ArrivedA, false, 0, 0, 4, AbortsOfEntries({1, 2, 3, 6})},
        SRemoveCase{"EveryEntryOfATaskObject", &g_ntTaskOne, nullptr, false, 0, 0, 2, AbortsOfEntries({1, 4})},
        SRemoveCase{"EitherArgumentMatches", &g_ntTaskTwo, ArrivedB, false, 0, 0, 2, AbortsOfEntries({4, 5})},
        SRemoveCase{"NothingGivenMatchesNothing", nullptr, nullptr, false, 0, 0, 0, {}},
        SRemoveCase{"KeyedRemovesOneOfTwoIdentical", nullptr, ArrivedA, true, 'X', 2, 1, AbortsOfEntries({2})},
        SRemoveCase{"KeyedByTaskObject", &g_ntTaskOne, nullptr, true, 'Y', 3, 1, AbortsOfEntries({4})},
        SRemoveCase{"KeyedNeedsContextAndId", nullptr, ArrivedA, true, 'Y', 2, 0, {}},
        SRemoveCase{"KeyedEitherArgument", &g_ntTaskTwo, ArrivedB, true, 'X', 1, 1, AbortsOfEntries({5})}),
    [](const ::testing::TestParamInfo<SRemoveCase>& info) { return std::string(info.param.m_pszName); });

// Two entries alike in all that a key can name: each keyed removal takes one of them, and the
// third call finds none.
TEST_F(SchedulerTest, KeyedRemovalLeavesTheIdenticalTwinQueued)
{
    m_pScheduler->Schedule(kHour, "twin", nullptr, ArrivedA, AbortNote, Ctx('X'), 2);
    m_pScheduler->Schedule(kHour, "twin", nullptr, ArrivedA, AbortNote, Ctx('X'), 2);
    EXPECT_TRUE(m_pScheduler->RemoveTask(nullptr, ArrivedA, Ctx('X'), 2));
    EXPECT_TRUE(m_pScheduler->FindTask(nullptr, ArrivedA, Ctx('X'), 2));
    EXPECT_TRUE(m_pScheduler->RemoveTask(nullptr, ArrivedA, Ctx('X'), 2));
    EXPECT_FALSE(m_pScheduler->FindTask(nullptr, ArrivedA, Ctx('X'), 2));
    EXPECT_FALSE(m_pScheduler->FindTask(nullptr, ArrivedA));
    EXPECT_FALSE(m_pScheduler->RemoveTask(nullptr, ArrivedA, Ctx('X'), 2));
    EXPECT_EQ(2u, TakeJournal().size());
    // Removal only marks an entry. With fewer than ten in the queue there is no rebuild, so both
    // marked ones still count towards the length.
    EXPECT_EQ(2, m_pScheduler->GetQueueLength()) << "removed entries stay until dropped";
    // Here 2 does not mean that a task ran: clearing marked entries off the front is reported the
    // same way.
    EXPECT_EQ(2, m_pScheduler->Poll()) << "dropping removed entries counts as work";
    EXPECT_EQ(0, m_pScheduler->GetQueueLength());
    EXPECT_TRUE(TakeJournal().empty()) << "removed entries never run";
}

// ---- Rebuild rule ----

struct SRebuildCase
{
    int m_iQueued;
    int m_iRemovedAtOnce;  // by the two-argument form
    int m_iLength;         // GetQueueLength afterwards
};

class RebuildRule : public SchedulerTest, public ::testing::WithParamInterface<SRebuildCase>
{
};

TEST_P(RebuildRule, TwoArgumentRemovalRebuildsWhenMoreThanHalfOfTenOrMoreAreRemoved)
{
    const SRebuildCase& test = GetParam();
    // Due times fall as i grows, so each new entry is earlier than all before it and moves to the
    // front of the heap. The entries to remove are the first ones added and thus the latest due,
    // which polling would not reach for a long time.
    for (int i = 0; i < test.m_iQueued; ++i)
        m_pScheduler->Schedule(kHour + (test.m_iQueued - i) * 1000, "rebuild", nullptr,
                               i < test.m_iRemovedAtOnce ? ArrivedA : ArrivedB, nullptr, Ctx(1), i);
    EXPECT_EQ(test.m_iRemovedAtOnce, m_pScheduler->RemoveTask(nullptr, ArrivedA));
    EXPECT_EQ(test.m_iLength, m_pScheduler->GetQueueLength());
    EXPECT_TRUE(m_pScheduler->FindTask(nullptr, ArrivedB) == (test.m_iRemovedAtOnce < test.m_iQueued));
}

// A rebuild needs at least ten entries and twice the removed ones to exceed the size. 10 with 6
// removed rebuilds, as 12 > 10, and leaves 4; 10 with 5 does not, as 10 is not more than 10. Nine
// entries stay even when all nine are removed. 51 of 100 is over the limit, 50 is not.
INSTANTIATE_TEST_SUITE_P(Scheduler, RebuildRule,
                         ::testing::Values(SRebuildCase{10, 7, 3}, SRebuildCase{10, 5, 10}, SRebuildCase{10, 6, 4},
                                           SRebuildCase{9, 9, 9}, SRebuildCase{9, 8, 9}, SRebuildCase{100, 51, 49},
                                           SRebuildCase{100, 50, 100}));

TEST_F(SchedulerTest, KeyedRemovalsRebuildAtTheSixthOfTen)
{
    for (int i = 0; i < 10; ++i)
        m_pScheduler->Schedule(kHour + i * 1000, "one by one", nullptr, ArrivedA, AbortNote, Ctx(1), i);
    // The sixth removal makes 12 > 10, so the queue shrinks to the 4 survivors. The seventh marks
    // one of these, but a queue of 4 is too short to be rebuilt and its length stays.
    const int expected[] = {10, 10, 10, 10, 10, 4, 4};
    for (int i = 0; i < 7; ++i)
    {
        EXPECT_TRUE(m_pScheduler->RemoveTask(nullptr, ArrivedA, Ctx(1), i));
        EXPECT_EQ(expected[i], m_pScheduler->GetQueueLength()) << "after removal " << i + 1;
    }
    // Drops the seven aborts of the removals, so that only those of AbortAll are compared.
    TakeJournal();
    // The survivors are intact and come out in due order.
    m_pScheduler->AbortAll();
    EXPECT_EQ((std::vector<SEvent>{{"abort", Ctx(1), 7}, {"abort", Ctx(1), 8}, {"abort", Ctx(1), 9}}), TakeJournal());
}

// ---- AbortAll ----

int g_iAbortsThatSchedule = 0;

// The counter is tested before it is lowered: set to 1, the first abort schedules a follow-up and
// the later ones do not. The follow-up has this same abort callback, so without the limit draining
// the queue would not end.
void AbortAndScheduleOnce(IScheduler* scheduler, void* context, int id)
{
    Note("abort", context, id);
    if (g_iAbortsThatSchedule-- > 0)
        scheduler->Schedule(0, "scheduled while aborting", nullptr, ArrivedA, AbortAndScheduleOnce, context, id + 100);
}

TEST_F(SchedulerTest, AbortAllGoesInDueOrderSkipsRemovedAndDrainsWhatAbortsSchedule)
{
    // Scheduled out of order on purpose, so the ascending aborts must come from the due times.
    const int hours[] = {5, 1, 3, 2, 4};
    for (int h : hours)
        m_pScheduler->Schedule(h * kHour, "hours", nullptr, ArrivedA, AbortAndScheduleOnce, Ctx(1), h);
    // Keeps the abort of the keyed removal from scheduling anything. That abort still lowers the
    // counter, to -1, which is why it is set anew before AbortAll.
    g_iAbortsThatSchedule = 0;
    EXPECT_TRUE(m_pScheduler->RemoveTask(nullptr, ArrivedA, Ctx(1), 3));
    EXPECT_EQ((std::vector<SEvent>{{"abort", Ctx(1), 3}}), TakeJournal());

    g_iAbortsThatSchedule = 1;
    m_pScheduler->AbortAll();
    // The entry scheduled by the first abort is due at once, so it is next.
    EXPECT_EQ((std::vector<SEvent>{{"abort", Ctx(1), 1}, {"abort", Ctx(1), 101}, {"abort", Ctx(1), 2}, {"abort", Ctx(1), 4},
                                   {"abort", Ctx(1), 5}}),
              TakeJournal());
    EXPECT_EQ(0, m_pScheduler->GetQueueLength());
    // A result of 1 shows that not even a marked entry was left to drop.
    EXPECT_EQ(1, m_pScheduler->Poll());

    std::vector<char> buffer(256);
    m_pScheduler->PrintQueue(buffer.data(), static_cast<int>(buffer.size()));
    // The report's count of removed entries must also be back at zero, or later rebuild decisions
    // would start from a wrong number.
    EXPECT_NE(nullptr, std::strstr(buffer.data(), "Removed=0")) << buffer.data();
}

TEST(SchedulerLifetime, DestroyingTheSchedulerAbortsItsPendingTasks)
{
    CScheduler* scheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    scheduler->AddRef();
    scheduler->Schedule(kHour, "pending", nullptr, ArrivedA, AbortNote, Ctx(2), 1);
    scheduler->Schedule(kHour, "removed", nullptr, ArrivedB, AbortNote, Ctx(2), 2);
    // This entry gets its abort here, and the journal is emptied after it. The destruction must
    // not abort it a second time.
    scheduler->RemoveTask(nullptr, ArrivedB);
    TakeJournal();
    EXPECT_EQ(0, scheduler->Release());
    EXPECT_EQ((std::vector<SEvent>{{"abort", Ctx(2), 1}}), TakeJournal());
}

// ---- Driving ----

TEST_F(SchedulerTest, PollDoesNotWaitForABusyLock)
{
    m_pScheduler->Schedule(0, "due", nullptr, ArrivedA, nullptr, Ctx(1), 1);
    CWinEvent locked;
    CWinEvent release;
    // The lock is held by a second thread across the whole first poll. The locked event makes sure
    // that it has been taken before the poll starts.
    std::thread holder([&] {
        m_pScheduler->SchedulerLock().Lock(0xFFFFFFFF);
        locked.Signal();
        release.Wait(0xFFFFFFFF);
        m_pScheduler->SchedulerLock().Unlock();
    });
    ASSERT_TRUE(locked.Wait(60000));
    // A poll that cannot get the lock gives the same answer as one that finds nothing due, and the
    // due task stays queued for the next poll.
    EXPECT_EQ(1, m_pScheduler->Poll());
    EXPECT_TRUE(TakeJournal().empty());
    release.Signal();
    holder.join();
    EXPECT_EQ(2, m_pScheduler->Poll());
    EXPECT_EQ(1u, TakeJournal().size());
}

TEST_F(SchedulerTest, TimeToNextTaskRunsDueTasksFirst)
{
    // A value that no computed wait would give, so it shows whether the call wrote to the
    // variable.
    long long wait = -7;
    EXPECT_FALSE(m_pScheduler->GetTimeToNextTask(wait));
    EXPECT_EQ(-7, wait) << "left unchanged";

    m_pScheduler->Schedule(0, "due", nullptr, ArrivedA, nullptr, Ctx(1), 1);
    m_pScheduler->Schedule(kHour, "hour", nullptr, ArrivedA, nullptr, Ctx(1), 2);
    m_pScheduler->Schedule(30 * kHour, "removed", nullptr, ArrivedB, nullptr, Ctx(1), 3);
    m_pScheduler->RemoveTask(nullptr, ArrivedB);
    // The due task runs inside this call, and the wait then refers to the entry an hour away.
    EXPECT_TRUE(m_pScheduler->GetTimeToNextTask(wait));
    EXPECT_EQ((std::vector<SEvent>{{"runA", Ctx(1), 1}}), TakeJournal());
    EXPECT_LE(wait, kHour);
    // The real clock has moved on since the entry was made, so the wait may be a little below an
    // hour; a minute is allowed.
    EXPECT_GT(wait, kHour - 60LL * 1000 * 1000);

    m_pScheduler->RemoveTask(nullptr, ArrivedA);
    wait = -7;
    EXPECT_FALSE(m_pScheduler->GetTimeToNextTask(wait)) << "only removed entries are left";
    EXPECT_EQ(-7, wait);
    // Both marked entries, due in an hour and in thirty hours, are cleared without waiting for
    // their due times.
    EXPECT_EQ(0, m_pScheduler->GetQueueLength()) << "dropped on the way";
}

TEST_F(SchedulerTest, CountPresentPendingTasksSkipsFutureAndRemovedEntries)
{
    m_pScheduler->Schedule(-1, "due", nullptr, ArrivedA, nullptr, Ctx(1), 1);
    m_pScheduler->Schedule(0, "due", nullptr, ArrivedA, nullptr, Ctx(1), 2);
    m_pScheduler->Schedule(-1, "removed", nullptr, ArrivedB, nullptr, Ctx(1), 3);
    m_pScheduler->Schedule(kHour, "future", nullptr, ArrivedA, nullptr, Ctx(1), 4);
    m_pScheduler->RemoveTask(nullptr, ArrivedB);
    EXPECT_EQ(2, m_pScheduler->CountPresentPendingTasks());
    // The length counts all entries, including the future one and the marked one that the count
    // above leaves out.
    EXPECT_EQ(4, m_pScheduler->GetQueueLength());
}

TEST_F(SchedulerTest, WaitRunsDueTasksAndReturnsOnASignalledEvent)
{
    CWinEvent event;
    // Signalled in advance, so Wait returns once the due task has run and does not sleep until the
    // entry an hour ahead.
    event.Signal();
    m_pScheduler->Schedule(0, "due", nullptr, ArrivedA, nullptr, Ctx(1), 1);
    m_pScheduler->Schedule(kHour, "hour", nullptr, ArrivedA, nullptr, Ctx(1), 2);
    m_pScheduler->Wait(event);
    EXPECT_EQ((std::vector<SEvent>{{"runA", Ctx(1), 1}}), TakeJournal());
    EXPECT_FALSE(event.Wait(0)) << "reset after the wait";
    EXPECT_FALSE(m_pScheduler->HasWaitingThread());
}

TEST_F(SchedulerTest, WaitOnAnEmptyQueueWakesWhenAnotherThreadSchedules)
{
    CWinEvent event;
    std::future<void> waiter = std::async(std::launch::async, [&] { m_pScheduler->Wait(event); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The entry must be scheduled only after the other thread has registered its event; before
    // that, the test would not exercise the wake-up. The deadline keeps a failure from hanging the
    // test.
    while (!m_pScheduler->HasWaitingThread() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(m_pScheduler->HasWaitingThread());

    // Due in an hour: only the signal of the new earliest entry can end the wait.
    m_pScheduler->Schedule(kHour, "wake up", nullptr, ArrivedA, nullptr, Ctx(1), 1);
    bool woke = waiter.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // If the wake-up failed, end the wait by hand, as get would otherwise block until the hour is
    // over.
    if (!woke)
        event.Signal();
    waiter.get();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(m_pScheduler->HasWaitingThread());
    // The new entry ended the wait but is not due, so it must not have run.
    EXPECT_TRUE(TakeJournal().empty());
}

// A thread that loops on Wait sleeps until its next task is due, also within the last
// millisecond: it does not poll with waits of nothing until the task's time comes.
TEST_F(SchedulerTest, ALoopOnWaitSleepsUntilATaskDueWithinMilliseconds)
{
    // Microseconds: two delays below one millisecond and two with a fraction above it. A wait cut
    // down to whole milliseconds would be zero for 300 and 800.
    for (long long delay : {300LL, 800LL, 1500LL, 2700LL})
    {
        CWinEvent event;
        m_pScheduler->Schedule(delay, "soon", nullptr, ArrivedA, nullptr, Ctx(1), 1);
        // A later task, so that the wait that runs the first one ends too.
        m_pScheduler->Schedule(delay + 50000, "later", nullptr, ArrivedB, nullptr, Ctx(1), 2);
        int waits = 0;
        std::vector<SEvent> ran;
        // The bound ends the loop if the task does not run; a loop that spins without sleeping
        // would use up a large part of it.
        while (ran.empty() && waits < 100000)
        {
            m_pScheduler->Wait(event);
            ++waits;
            ran = TakeJournal();
        }
        // Clears the later task away, or it could run in the next round and be taken for that
        // round's result.
        m_pScheduler->RemoveTask(nullptr, ArrivedB);
        ASSERT_FALSE(ran.empty());
        EXPECT_EQ((SEvent{"runA", Ctx(1), 1}), ran.front()) << delay << " us";
        // A few returns without a run are allowed, but waiting in a busy loop would take far more
        // than five.
        EXPECT_LE(waits, 5) << "a task due in " << delay << " us";
    }
}

TEST_F(SchedulerTest, WaitIsNotWokenByALaterEntry)
{
    CWinEvent event;
    m_pScheduler->Schedule(kHour, "earliest", nullptr, ArrivedA, nullptr, Ctx(1), 1);
    std::future<void> waiter = std::async(std::launch::async, [&] { m_pScheduler->Wait(event); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!m_pScheduler->HasWaitingThread() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The entry at two hours does not become the earliest, so the sleeping thread has no reason to
    // recompute its wait.
    m_pScheduler->Schedule(2 * kHour, "later", nullptr, ArrivedA, nullptr, Ctx(1), 2);
    // A timeout is the expected result: the waiter must still be asleep after 200 ms.
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(200)));
    // Ends the wait, so that the waiter has finished with the event before it goes out of scope.
    event.Signal();
    waiter.get();
}

// ---- Backlog warnings ----

// The logged lines, each after "W " for a warning and "? " otherwise.
std::vector<std::string> TaggedLines(const testsupport::CKeepingLogger& logger)
{
    std::vector<std::string> lines;
    for (const testsupport::SLogRecord& record : logger.Records())
        lines.push_back(std::string(record.m_eSeverity == IBaseLogger::SEV_WARNING ? "W " : "? ") + record.m_sText);
    return lines;
}

struct SBacklogCase
{
    bool m_bReport;
    int m_iTasks;
    std::vector<std::string> m_vLines;
};

// Tasks alternate between the names by their index. The 32nd and the 64th task have the indexes 31
// and 63, both odd, which is why the warnings name "odd task".
const char* const kTaskNames[] = {"even task", "odd task"};

class BacklogWarnings : public SchedulerTest, public ::testing::WithParamInterface<SBacklogCase>
{
};

TEST_P(BacklogWarnings, LongRunsOfDueTasksAreReported)
{
    const SBacklogCase& test = GetParam();
    // Made before the poll, so that it receives the warnings logged while the tasks run.
    testsupport::CProcessKeepingLogger logger;
    m_pScheduler->m_bReportTaskBacklog = test.m_bReport;
    // Due times ascend with the id, so the order of the runs is known.
    for (int i = 0; i < test.m_iTasks; ++i)
        m_pScheduler->Schedule(-1000000 + i, kTaskNames[i % 2], nullptr, ArrivedA, nullptr, Ctx(1), i);
    EXPECT_EQ(2, m_pScheduler->Poll());
    EXPECT_EQ(static_cast<size_t>(test.m_iTasks), TakeJournal().size());
    EXPECT_EQ(test.m_vLines, TaggedLines(logger));
}

// A warning comes at every 32nd task of a run, and a closing one with the total if there was at
// least one. 70 tasks give 32, 64 and the end; 32 give one and the end; 31 give nothing. With the
// report switched off, 70 tasks stay silent too.
INSTANTIATE_TEST_SUITE_P(
    Scheduler, BacklogWarnings,
    ::testing::Values(SBacklogCase{true, 70,
                                   {"W Executing tasks (32) Last is \"odd task\".",
                                    "W Executing tasks (64) Last is \"odd task\".", "W Tasks execution end (70)."}},
                      SBacklogCase{true, 32, {"W Executing tasks (32) Last is \"odd task\".", "W Tasks execution end (32)."}},
                      SBacklogCase{true, 31, {}}, SBacklogCase{false, 70, {}}));

TEST_F(SchedulerTest, BacklogIsCountedPerDrive)
{
    testsupport::CProcessKeepingLogger logger;
    m_pScheduler->m_bReportTaskBacklog = true;
    // Three runs of 20 make 60 tasks, enough for a warning at 32 if the count carried over from
    // one drive to the next.
    for (int round = 0; round < 3; ++round)
    {
        for (int i = 0; i < 20; ++i)
            m_pScheduler->Schedule(0, "short run", nullptr, ArrivedA, nullptr, Ctx(1), i);
        long long wait = 0;
        EXPECT_FALSE(m_pScheduler->GetTimeToNextTask(wait));
    }
    EXPECT_TRUE(logger.Lines().empty());
    TakeJournal();
}

// ---- Several driving threads ----

const int kSpreadTasks = 2000;
// The tasks with ids 0 to 499 each schedule one more. Follow-ups use the slots from 2000 on, so
// task 7 is followed by id 2007.
const int kFollowUps = 500;
std::atomic<int> g_aiRunCounts[kSpreadTasks + kFollowUps];
std::atomic<int> g_iTotalRuns{0};

// A follow-up has an id of at least 2000 and schedules nothing itself, so the total ends at 2500.
// The total is raised last: once it reads 2500, each counted run has already raised its own slot.
void CountRun(IScheduler* scheduler, void*, int id, bool&)
{
    g_aiRunCounts[id].fetch_add(1);
    if (id < kFollowUps)
        scheduler->Schedule(0, "follow-up", nullptr, CountRun, nullptr, nullptr, kSpreadTasks + id);
    g_iTotalRuns.fetch_add(1);
}

TEST_F(SchedulerTest, SeveralDrivingThreadsRunEachTaskExactlyOnce)
{
    // These counters are global and keep the values of an earlier run when the tests are repeated
    // in one process.
    for (auto& count : g_aiRunCounts)
        count = 0;
    g_iTotalRuns = 0;
    // A fixed seed gives the same delays, all below 20 ms, in each run.
    std::mt19937 random(12345);
    for (int i = 0; i < kSpreadTasks; ++i)
        m_pScheduler->Schedule(static_cast<long long>(random() % 20000), "spread", nullptr, CountRun, nullptr, nullptr, i);

    std::atomic<bool> stop{false};
    std::atomic<int> drives[4] = {};
    std::vector<std::thread> drivers;
    // One thread drives through GetTimeToNextTask and three through Poll, so both ways of taking
    // tasks compete for the same entries.
    for (int t = 0; t < 4; ++t)
        drivers.emplace_back([&, t] {
            while (!stop)
            {
                if (t == 0)
                {
                    long long wait;
                    m_pScheduler->GetTimeToNextTask(wait);
                }
                else
                    m_pScheduler->Poll();
                // Raised after the drive has ended, so the counter holds completed drives.
                drives[t].fetch_add(1);
                std::this_thread::yield();
            }
        });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (g_iTotalRuns < kSpreadTasks + kFollowUps && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Every driver ends a drive that began after the last run, so a second run of any task
    // taken meanwhile would show.
    int drivesSoFar[4];
    for (int t = 0; t < 4; ++t)
        drivesSoFar[t] = drives[t].load();
    // Two more per thread, not one: the first may be a drive that was already under way at the
    // snapshot, but the second must have begun after it.
    for (int t = 0; t < 4; ++t)
        while (drives[t].load() < drivesSoFar[t] + 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    stop = true;
    for (auto& driver : drivers)
        driver.join();

    EXPECT_EQ(kSpreadTasks + kFollowUps, g_iTotalRuns.load());
    int wrong = 0;
    // A slot with 0 is a lost task and one with 2 a task taken by two threads; the total alone
    // could hide one of each.
    for (int i = 0; i < kSpreadTasks + kFollowUps; ++i)
        if (g_aiRunCounts[i] != 1)
            ++wrong;
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(0, m_pScheduler->GetQueueLength());
}

// ---- Queue report ----

TEST_F(SchedulerTest, QueueReportListsPendingEntriesWithTheirDelays)
{
    m_pScheduler->Schedule(1500000, "short", nullptr, ArrivedA, nullptr, Ctx(1), 1);
    m_pScheduler->Schedule(kHour + 61LL * 1000 * 1000, "long", nullptr, ArrivedA, nullptr, Ctx(1), 2);
    // One microsecond below five seconds still prints in the form with decimals, rounded to 5.000
    // seconds, while exactly five seconds prints as "5 seconds". The pair pins down where the form
    // changes.
    m_pScheduler->Schedule(4999999, "just short", nullptr, ArrivedA, nullptr, Ctx(1), 3);
    m_pScheduler->Schedule(5000000, "five", nullptr, ArrivedA, nullptr, Ctx(1), 4);
    m_pScheduler->Schedule(kHour, "removed", nullptr, ArrivedB, nullptr, Ctx(1), 5);
    m_pScheduler->RemoveTask(nullptr, ArrivedB);

    std::vector<char> buffer(4096);
    int length = m_pScheduler->PrintQueue(buffer.data(), static_cast<int>(buffer.size()));
    std::string report(buffer.data());
    // The returned length excludes the terminating zero.
    ASSERT_EQ(static_cast<size_t>(length), report.size());

    long long time = -1;
    int removed = -1;
    ASSERT_EQ(2, std::sscanf(report.c_str(), "Job Entries Heap Time=%lld Removed=%d\r\n", &time, &removed));
    EXPECT_EQ(1, removed);
    EXPECT_GT(time, 0);
    // The 2 takes in the line break, so the sizes added up below cover every byte of the report.
    std::string header = report.substr(0, report.find("\r\n") + 2);

    char longText[30];
    // 3661 seconds is the hour plus 61 seconds of the entry named long.
    mu::GetTimeSpanString(3661, longText, sizeof(longText));
    const struct
    {
        const char* m_pszName;
        int m_iSequence;
        std::string m_sDelay;
    } lines[] = {{"short", 1, "1.500 seconds"}, {"long", 2, longText}, {"just short", 3, "5.000 seconds"}, {"five", 4, "5 seconds"}};
    size_t total = header.size();
    for (const auto& line : lines)
    {
        char expected[200];
        // The delay is printed as it was scheduled, not as the time left, so it can be compared
        // exactly although the real clock runs on. The due time is read from a further report and
        // does not change between reports.
        std::snprintf(expected, sizeof(expected), "[%d] %s: %s [rt=%lld]\r\n", line.m_iSequence, line.m_pszName,
                      line.m_sDelay.c_str(), DueTimeOf(m_pScheduler, line.m_pszName));
        EXPECT_NE(std::string::npos, report.find(expected)) << expected << " in\n" << report;
        total += std::strlen(expected);
    }
    // The header and the four expected lines must fill the report completely, so an additional
    // line would show here whatever it said.
    EXPECT_EQ(total, report.size()) << "no line for the removed entry";
    EXPECT_EQ(std::string::npos, report.find("removed"));
}

TEST_F(SchedulerTest, QueueReportStopsAtTheFirstLineThatDoesNotFit)
{
    m_pScheduler->Schedule(kHour, "first", nullptr, ArrivedA, nullptr, Ctx(1), 1);
    m_pScheduler->Schedule(2 * kHour, "second", nullptr, ArrivedA, nullptr, Ctx(1), 2);

    std::vector<char> buffer(4096);
    int whole = m_pScheduler->PrintQueue(buffer.data(), static_cast<int>(buffer.size()));
    std::string report(buffer.data(), static_cast<size_t>(whole));
    size_t headerLength = report.find("\r\n") + 2;
    size_t firstLineEnd = report.find("\r\n", headerLength) + 2;
    // The clock's digits may grow between calls; a few bytes of slack keep the cut in place.
    int size = static_cast<int>(firstLineEnd) + 8;
    // One byte more than PrintQueue is told about, filled with a marker that must survive the
    // call.
    std::vector<char> small(static_cast<size_t>(size) + 1, '#');
    int length = m_pScheduler->PrintQueue(small.data(), size);
    EXPECT_EQ(static_cast<int>(std::strlen(small.data())), length);
    EXPECT_NE(nullptr, std::strstr(small.data(), "] first: "));
    EXPECT_EQ(nullptr, std::strstr(small.data(), "second"));
    EXPECT_EQ('#', small[static_cast<size_t>(size)]) << "nothing written past the buffer";

    // The fixed start of the header, up to "Time=", already takes 22 characters, so 20 bytes
    // cannot hold it. The result is then an empty string and a length of 0.
    char tiny[20];
    EXPECT_EQ(0, m_pScheduler->PrintQueue(tiny, sizeof(tiny))) << "the header does not fit";
    EXPECT_EQ('\0', tiny[0]);
    EXPECT_EQ(0, m_pScheduler->PrintQueue(nullptr, 100));
}

TEST_F(SchedulerTest, QueueReportIsSafeWhileAnotherThreadGrowsTheHeap)
{
    std::atomic<bool> stop{false};
    std::thread grower([&] {
        // Ends early once the reports are done. Every entry lies an hour ahead, so the queue only
        // grows during the test.
        for (int i = 0; i < 20000 && !stop; ++i)
            m_pScheduler->Schedule(kHour + i, "grow", nullptr, ArrivedA, nullptr, Ctx(1), i);
    });
    std::vector<char> buffer(65536);
    for (int i = 0; i < 200; ++i)
    {
        int length = m_pScheduler->PrintQueue(buffer.data(), static_cast<int>(buffer.size()));
        ASSERT_GT(length, 0);
        // When the queue outgrows the buffer the report is cut at a line, but the length and the
        // terminator must still agree.
        ASSERT_EQ(static_cast<size_t>(length), std::strlen(buffer.data()));
    }
    stop = true;
    grower.join();
}

}  // namespace

// ---- Removal and look-up against a plain reference ----

namespace
{

// The queue as a plain array of entries under the standard heap algorithms, searched by a
// scan: which entry is first, what is aborted and run, and in which order.
class CReferenceQueue
{
public:
    struct SEntry
    {
        long long m_llDue;
        int m_iSequence;
        IScheduledTask* m_pTask;
        PFN_ScheduledTimeArrived m_pfnArrived;
        PFN_ScheduledTaskAbort m_pfnAbort;
        void* m_pContext;
        int m_iID;
        // A removed entry stays in the array with this mark, until it reaches the front in Poll or
        // a rebuild leaves it out.
        bool m_bRemoved;
    };
    struct SLater
    {
        // The standard heap keeps the greatest element in front, so ordering by "later" puts the
        // earliest due there. Equal due times are not ordered further: their places follow from
        // the heap operations, and the comparison with the scheduler depends on those being alike.
        bool operator()(const SEntry& a, const SEntry& b) const { return a.m_llDue > b.m_llDue; }
    };

    void Schedule(long long delay, IScheduledTask* task, PFN_ScheduledTimeArrived arrived,
                  PFN_ScheduledTaskAbort abort, void* context, int id)
    {
        // Microseconds become raw units through the factor 1000. Sequence numbers start at 1, like
        // those in the scheduler's report.
        m_vHeap.push_back({static_cast<long long>(g_scClock.GetRawTime()) + delay * 1000, ++m_iSequence, task, arrived,
                           abort, context, id, false});
        std::push_heap(m_vHeap.begin(), m_vHeap.end(), SLater());
    }

    int RemoveAll(IScheduledTask* task, PFN_ScheduledTimeArrived arrived)
    {
        int count = 0;
        // Searches again from the start after each abort, because an abort callback may schedule
        // an entry and shift the array. Aborted entries are marked and skipped by the search, so
        // the loop ends.
        for (int index; (index = First(task, arrived, false, nullptr, 0)) >= 0; ++count)
            Abort(index, false);
        // Runs once, after the last abort, unlike the keyed form. The moment matters: an entry
        // scheduled by an abort lands elsewhere in the array if a rebuild comes first.
        Rebuild();
        return count;
    }

    bool RemoveOne(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, void* context, int id)
    {
        int index = First(task, arrived, true, context, id);
        if (index < 0)
            return false;
        Abort(index, true);
        return true;
    }

    bool Find(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, bool byKey, void* context, int id)
    {
        return First(task, arrived, byKey, context, id) >= 0;
    }

    void Poll()
    {
        // One reading is enough, since the callbacks used with this queue do not move the clock.
        long long now = static_cast<long long>(g_scClock.GetRawTime());
        while (!m_vHeap.empty())
        {
            SEntry top = m_vHeap.front();
            // A marked entry at the front is dropped even if its time has not come; only a pending
            // one that lies ahead ends the loop.
            if (!top.m_bRemoved && top.m_llDue > now)
                break;
            std::pop_heap(m_vHeap.begin(), m_vHeap.end(), SLater());
            m_vHeap.pop_back();
            if (top.m_bRemoved)
            {
                --m_iRemoved;
                continue;
            }
            // The callbacks take it as an argument, but none of those used with this queue asks
            // for another run, so the value is not looked at.
            bool reschedule = false;
            if (top.m_pTask)
                top.m_pTask->TimeArrived(nullptr, top.m_pContext, top.m_iID, reschedule);
            if (top.m_pfnArrived)
                top.m_pfnArrived(nullptr, top.m_pContext, top.m_iID, reschedule);
        }
    }

    // The sequence numbers of the pending entries in array order, and the queue length.
    std::vector<int> PendingSequences() const
    {
        // Keeps the array order instead of sorting, because the scheduler's report is expected to
        // list its entries in that same order.
        std::vector<int> sequences;
        for (const SEntry& entry : m_vHeap)
            if (!entry.m_bRemoved)
                sequences.push_back(entry.m_iSequence);
        return sequences;
    }
    int Length() const { return static_cast<int>(m_vHeap.size()); }

private:
    // Returns the lowest matching index, or -1. Which of several equal entries is taken matters,
    // as it decides the order of the aborts and which sequence numbers remain.
    int First(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, bool byKey, void* context, int id)
    {
        for (size_t i = 0; i < m_vHeap.size(); ++i)
        {
            const SEntry& entry = m_vHeap[i];
            if (entry.m_bRemoved)
                continue;
            if (!((task && entry.m_pTask == task) || (arrived && entry.m_pfnArrived == arrived)))
                continue;
            if (byKey && (entry.m_pContext != context || entry.m_iID != id))
                continue;
            return static_cast<int>(i);
        }
        return -1;
    }

    // A keyed removal rebuilds before the abort callbacks run.
    void Abort(int index, bool rebuildAtOnce)
    {
        // Copied because the rebuild below replaces the array, and a callback that schedules can
        // make it reallocate.
        SEntry entry = m_vHeap[static_cast<size_t>(index)];
        // Marked before the callbacks run, so a search made from then on no longer finds the
        // entry.
        m_vHeap[static_cast<size_t>(index)].m_bRemoved = true;
        ++m_iRemoved;
        if (rebuildAtOnce)
            Rebuild();
        if (entry.m_pTask)
            entry.m_pTask->Abort(nullptr, entry.m_pContext, entry.m_iID);
        if (entry.m_pfnAbort)
            entry.m_pfnAbort(nullptr, entry.m_pContext, entry.m_iID);
    }

    void Rebuild()
    {
        // Twelve entries with 6 removed stay as they are, since 12 >= 12; with 7 removed, 12 < 14
        // and the array is rebuilt.
        if (m_vHeap.size() <= 9 || static_cast<int>(m_vHeap.size()) >= 2 * m_iRemoved)
            return;
        std::vector<SEntry> rebuilt;
        // Pops in due order and pushes each pending entry into a new heap. Just filtering the
        // array would leave equal due times in other places and break the comparison of the
        // orders.
        while (!m_vHeap.empty())
        {
            std::pop_heap(m_vHeap.begin(), m_vHeap.end(), SLater());
            if (!m_vHeap.back().m_bRemoved)
            {
                rebuilt.push_back(m_vHeap.back());
                std::push_heap(rebuilt.begin(), rebuilt.end(), SLater());
            }
            m_vHeap.pop_back();
        }
        m_vHeap.swap(rebuilt);
        m_iRemoved = 0;
    }

    std::vector<SEntry> m_vHeap;
    int m_iSequence = 0;
    int m_iRemoved = 0;
};

// While an abort runs, either queue may be asked to schedule a follow-up (the callbacks
// of both sides share the code below).
std::function<void(void* context, int id)> g_fnScheduleFromAbort;

void AbortThatSchedules(IScheduler*, void* context, int id)
{
    Note("abortS", context, id);
    // The function is set only while the reference test runs; calling an empty one would throw.
    if (g_fnScheduleFromAbort)
        g_fnScheduleFromAbort(context, id);
}

void ArrivedFollowUp(IScheduler*, void* context, int id, bool&) { Note("runF", context, id); }

// The sequence numbers in the queue report, in its order.
std::vector<int> ReportedSequences(CScheduler* scheduler)
{
    // Allows 100 bytes for each entry plus 200 for the header. The report stops at the first line
    // that does not fit, so a short buffer would lose entries.
    std::vector<char> buffer(static_cast<size_t>(scheduler->GetQueueLength() + 2) * 100);
    int length = scheduler->PrintQueue(buffer.data(), static_cast<int>(buffer.size()));
    std::vector<int> sequences;
    std::string report(buffer.data(), static_cast<size_t>(length));
    // Each entry line follows a line break, the first one that of the header. Skipping the three
    // characters "\r\n[" leads to the number: "\r\n[12] entry" gives 12.
    for (size_t at = report.find("\r\n["); at != std::string::npos; at = report.find("\r\n[", at + 1))
        sequences.push_back(std::atoi(report.c_str() + at + 3));
    return sequences;
}

CNotingTask g_ntReferenceOne("1");
CNotingTask g_ntReferenceTwo("2");

}  // namespace

// Random schedules (many equal due times), removals of both forms, look-ups and polls, on
// the scheduler and on the reference: the same answers, the same aborts and runs in the
// same order, the same queue in the same array order. Some aborts schedule a follow-up
// while the removal is under way.
TEST(SchedulerReference, RemovalAndLookUpMatchAScanOfThePlainHeap)
{
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u})
    {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        CManualClockScheduler* scheduler = new AutoDeleteThreadObjectImpl<CManualClockScheduler>();
        scheduler->AddRef();
        // A guard without an object: the deleter of a shared_ptr runs even for a null pointer, so
        // the cleanup also happens when a failed ASSERT leaves the test early.
        std::shared_ptr<void> release(nullptr, [scheduler](void*) {
            // Cleared first, because releasing the scheduler aborts what is pending, and the
            // function refers to locals that are destroyed before this guard.
            g_fnScheduleFromAbort = nullptr;
            scheduler->Release();
            TakeJournal();
        });
        CReferenceQueue reference;
        TakeJournal();
        // The null entries produce tasks with just one kind of target or none, and removals that
        // match nothing.
        IScheduledTask* const tasks[] = {nullptr, &g_ntReferenceOne, &g_ntReferenceTwo};
        PFN_ScheduledTimeArrived const callbacks[] = {nullptr, ArrivedA, ArrivedB};
        PFN_ScheduledTaskAbort const aborts[] = {nullptr, AbortNote, AbortThatSchedules};
        auto pick = [&random](int count) { return static_cast<int>(random() % static_cast<unsigned>(count)); };

        bool onReference = false;
        // Called from inside an abort on either side. onReference directs the follow-up to the
        // queue being worked on, and adding 1000 to the id keeps follow-ups apart from ordinary
        // entries.
        g_fnScheduleFromAbort = [&](void* context, int id) {
            long long delay = static_cast<long long>(random() % 5) * 1000;
            if (onReference)
                reference.Schedule(delay, nullptr, ArrivedFollowUp, nullptr, context, id + 1000);
            else
                scheduler->Schedule(delay, "follow-up", nullptr, ArrivedFollowUp, nullptr, context, id + 1000);
        };
        // Runs the same step on both sides (the follow-up delays drawn identically) and
        // compares the journals.
        auto both = [&](const std::function<int()>& onScheduler, const std::function<int()>& onReferenceQueue) {
            // Aborts draw their delays from the same generator. Restoring the saved state before
            // the second side gives both sides the same numbers, provided that they abort alike.
            std::mt19937 saved = random;
            onReference = false;
            int result = onScheduler();
            std::vector<SEvent> seen = TakeJournal();
            random = saved;
            onReference = true;
            int expected = onReferenceQueue();
            std::vector<SEvent> wanted = TakeJournal();
            EXPECT_EQ(expected, result);
            EXPECT_EQ(wanted, seen);
        };

        // Stops at the first mismatch, since the two queues would differ in all later steps as
        // well.
        for (int step = 0; step < 3000 && !HasFailure(); ++step)
        {
            IScheduledTask* task = tasks[pick(3)];
            PFN_ScheduledTimeArrived arrived = callbacks[pick(3)];
            void* context = Ctx(1 + pick(2));
            int id = pick(4);
            // Of 20 values, 9 schedule, 4 remove by key, 2 remove all matches, 2 look up and 3
            // poll. More is added than taken away, which lets the queue reach the sizes where
            // rebuilds happen.
            int op = pick(20);
            if (op < 9)
            {
                // Whole milliseconds from 0 to 7, while the clock moves by at most 2 ms per poll,
                // so many entries share a due time.
                long long delay = static_cast<long long>(pick(8)) * 1000;
                PFN_ScheduledTaskAbort abort = aborts[pick(3)];
                ASSERT_TRUE(scheduler->Schedule(delay, "entry", task, arrived, abort, context, id));
                reference.Schedule(delay, task, arrived, abort, context, id);
            }
            else if (op < 13)
                both([&] { return scheduler->RemoveTask(task, arrived, context, id) ? 1 : 0; },
                     [&] { return reference.RemoveOne(task, arrived, context, id) ? 1 : 0; });
            else if (op < 15)
                both([&] { return scheduler->RemoveTask(task, arrived); },
                     [&] { return reference.RemoveAll(task, arrived); });
            else if (op < 17)
            {
                EXPECT_EQ(reference.Find(task, arrived, true, context, id),
                          scheduler->FindTask(task, arrived, context, id));
                EXPECT_EQ(reference.Find(task, arrived, false, nullptr, 0), scheduler->FindTask(task, arrived));
            }
            else
            {
                // Advanced once for both, outside the compared step, since the scheduler and the
                // reference read the same clock.
                g_scClock.Advance(pick(3) * 1000);
                // Multiplying by 0 discards Poll's result, for which the reference has no
                // counterpart; the journals are what is compared.
                both([&] { return scheduler->Poll() * 0; },
                     [&] {
                         reference.Poll();
                         return 0;
                     });
            }
            // The lengths include marked entries, so they differ as soon as one side rebuilds and
            // the other does not.
            ASSERT_EQ(reference.Length(), scheduler->GetQueueLength()) << "step " << step;
            // Comparing the array order after every step catches a wrong heap move at once, even
            // before it changes the order of a run.
            ASSERT_EQ(reference.PendingSequences(), ReportedSequences(scheduler)) << "step " << step;
        }
    }
}
