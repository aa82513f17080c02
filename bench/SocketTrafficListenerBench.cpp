// Cost of one served event in the socket traffic listener with many registered sockets of
// which one is busy. The busy socket keeps one unread byte, so it is ready in every cycle
// and its handler does no I/O: the figure is the listener's own cost (choosing and flagging
// records, poll over all of them, sorting and serving). A raw poll over the same number of
// descriptors is measured alongside for comparison.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Network/SocketTrafficListener.h"

namespace
{

class CBenchHandler : public ISocketTrafficHandler
{
public:
    explicit CBenchHandler(int socket) : m_iSocket(socket) {}

    int GetEventFlags() override { return SEF_INPUT; }
    int GetSocket() override { return m_iSocket; }
    void* ReadInput() override { return nullptr; }
    void ProcessInputObject(void*) override {}
    void HandleOutput() override {}
    void HandleError() override {}

private:
    int m_iSocket;
};

typedef AutoDeleteThreadObjectImpl<CBenchHandler> CCountedBenchHandler;

void RaiseOpenFilesLimit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// `registered` sockets: one end of the busy pair and the ends of idle pairs.
class CSocketsSetup
{
public:
    explicit CSocketsSetup(int registered)
    {
        RaiseOpenFilesLimit();
        int busy[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, busy) != 0)
        {
            perror("socketpair");
            std::exit(1);
        }
        m_viFds.assign(busy, busy + 2);
        m_viRegistered.push_back(busy[0]);
        while (static_cast<int>(m_viRegistered.size()) < registered)
        {
            int idle[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, idle) != 0)
            {
                perror("socketpair (raise the open-files limit)");
                std::exit(1);
            }
            m_viFds.insert(m_viFds.end(), idle, idle + 2);
            for (int fd : idle)
                if (static_cast<int>(m_viRegistered.size()) < registered)
                    m_viRegistered.push_back(fd);
        }
        char byte = 'x';
        if (send(busy[1], &byte, 1, MSG_NOSIGNAL) != 1)
            std::exit(1);
    }
    ~CSocketsSetup()
    {
        for (int fd : m_viFds)
            close(fd);
    }

    std::vector<int> m_viFds;
    std::vector<int> m_viRegistered;  // the busy one first
};

struct SListenerSetup
{
    explicit SListenerSetup(int registered) : m_ssSockets(registered)
    {
        for (int fd : m_ssSockets.m_viRegistered)
        {
            CCountedBenchHandler* handler = new CCountedBenchHandler(fd);
            handler->AddRef();
            m_stlListener.AddHandler(handler);
            m_vHandlers.push_back(handler);
        }
    }
    ~SListenerSetup()
    {
        for (CCountedBenchHandler* handler : m_vHandlers)
        {
            m_stlListener.RemoveHandler(handler);
            handler->Release();
        }
    }

    CSocketsSetup m_ssSockets;
    CSocketTrafficListener m_stlListener;
    std::vector<CCountedBenchHandler*> m_vHandlers;
};

SListenerSetup* g_plsSetup = nullptr;

// One iteration is one input-thread cycle. Like the input-thread loop, a thread that found
// nothing to poll (every socket taken by another thread) backs off before trying again;
// here for 1 ms instead of the loop's wait time.
void BM_ServedEvent(benchmark::State& state)
{
    if (state.thread_index() == 0)
        g_plsSetup = new SListenerSetup(static_cast<int>(state.range(0)));
    long long served = 0, idle = 0;
    for (auto _ : state)
    {
        int result = g_plsSetup->m_stlListener.Wait(100);
        if (result == ISocketTrafficListener::WR_SERVED)
            ++served;
        else
        {
            ++idle;
            if (result == ISocketTrafficListener::WR_NOTHING_TO_POLL || result == ISocketTrafficListener::WR_POLL_FAILED)
                usleep(1000);
        }
    }
    state.counters["events"] = benchmark::Counter(static_cast<double>(served));
    state.counters["idle_cycles"] = benchmark::Counter(static_cast<double>(idle));
    state.counters["per_event"] =
        benchmark::Counter(static_cast<double>(served), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (state.thread_index() == 0)
    {
        delete g_plsSetup;
        g_plsSetup = nullptr;
    }
}

BENCHMARK(BM_ServedEvent)->Arg(10)->Arg(1000)->Arg(10000)->Threads(1)->Threads(4)->UseRealTime()->MinTime(1.0);

// The kernel's share: one poll over the same descriptors, one of them ready.
void BM_RawPoll(benchmark::State& state)
{
    CSocketsSetup sockets(static_cast<int>(state.range(0)));
    std::vector<pollfd> entries;
    for (int fd : sockets.m_viRegistered)
        entries.push_back(pollfd{fd, POLLIN, 0});
    for (auto _ : state)
    {
        int ready = poll(entries.data(), entries.size(), 100);
        benchmark::DoNotOptimize(ready);
    }
    state.counters["per_event"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_RawPoll)->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime();

} // namespace
