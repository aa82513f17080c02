// Cost of the scheduler's hot paths against the number of pending tasks.
#include <benchmark/benchmark.h>

#include <random>

#include "Runtime/Scheduler.h"

namespace
{

const long long kHour = 3600LL * 1000 * 1000;

void NoOp(IScheduler*, void*, int, bool&) {}

// A scheduler holding `pending` tasks due within the next hour or two.
CScheduler* NewLoadedScheduler(long long pending)
{
    CScheduler* scheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    scheduler->AddRef();
    std::mt19937_64 random(1);
    for (long long i = 0; i < pending; ++i)
        scheduler->Schedule(kHour + static_cast<long long>(random() % static_cast<unsigned long long>(kHour)), "pending",
                            nullptr, NoOp, nullptr, nullptr, static_cast<int>(i));
    return scheduler;
}

// One task scheduled due at once and run by the next Poll: a climb to the top of the heap
// and its removal from there.
void BM_ScheduleAndRunDueTask(benchmark::State& state)
{
    CScheduler* scheduler = NewLoadedScheduler(state.range(0));
    for (auto _ : state)
    {
        scheduler->Schedule(-1, "due", nullptr, NoOp, nullptr, nullptr, 0);
        benchmark::DoNotOptimize(scheduler->Poll());
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations());
    scheduler->Release();
}
BENCHMARK(BM_ScheduleAndRunDueTask)->Arg(100)->Arg(10000)->Arg(1000000)->Complexity(benchmark::oLogN);

void TimerArrived(IScheduler*, void*, int, bool&) {}

// A timer armed and cancelled again, as a packet stream does per packet: a short delay among
// `pending` far later tasks, found and removed by its (callback, context, id).
void BM_ArmAndCancel(benchmark::State& state)
{
    CScheduler* scheduler = NewLoadedScheduler(state.range(0));
    int context = 0;
    int id = 0;
    for (auto _ : state)
    {
        scheduler->Schedule(200000, "timer", nullptr, TimerArrived, nullptr, &context, id);
        benchmark::DoNotOptimize(scheduler->RemoveTask(nullptr, TimerArrived, &context, id));
        id = (id + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
    scheduler->Release();
}
BENCHMARK(BM_ArmAndCancel)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

// Whether a timer is armed (it is not), among `pending` other tasks.
void BM_FindTaskMissing(benchmark::State& state)
{
    CScheduler* scheduler = NewLoadedScheduler(state.range(0));
    int context = 0;
    scheduler->Schedule(200000, "timer", nullptr, TimerArrived, nullptr, &context, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(scheduler->FindTask(nullptr, TimerArrived, &context, 2));
    state.SetItemsProcessed(state.iterations());
    scheduler->Release();
}
BENCHMARK(BM_FindTaskMissing)->Arg(100)->Arg(100000);

// A Poll that finds nothing due.
void BM_PollNothingDue(benchmark::State& state)
{
    CScheduler* scheduler = NewLoadedScheduler(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(scheduler->Poll());
    scheduler->Release();
}
BENCHMARK(BM_PollNothingDue)->Arg(100)->Arg(1000000);

}  // namespace
