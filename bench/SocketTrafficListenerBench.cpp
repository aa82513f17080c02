// Cost of one served event in the socket traffic listener with many registered sockets of
// which one is busy. The busy socket keeps one unread byte, so it is ready in every cycle
// and its handler does no I/O: the figure is the listener's own cost (choosing and flagging
// records, poll over all of them, sorting and serving). A raw poll over the same number of
// descriptors is measured alongside for comparison, and so is a raw epoll loop.
//
// UDP intake: one datagram listener shares the traffic listener with idle registered
// sockets while a sender thread floods its port on 127.0.0.1; the figure is datagrams
// handed to the parser per second. A raw epoll loop draining the same socket with
// recvmmsg, with the same socket buffer size, is the reference.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Network/DatagramsListener.h"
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

// A raw level-triggered epoll loop over the same descriptors, one of them ready.
void BM_RawEpoll(benchmark::State& state)
{
    CSocketsSetup sockets(static_cast<int>(state.range(0)));
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (int fd : sockets.m_viRegistered)
    {
        epoll_event event;
        event.events = EPOLLIN;
        event.data.u64 = static_cast<unsigned>(fd);
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    }
    epoll_event events[64];
    for (auto _ : state)
    {
        int ready = epoll_wait(epoll, events, 64, 100);
        benchmark::DoNotOptimize(ready);
    }
    close(epoll);
    state.counters["per_event"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_RawEpoll)->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime();

const int DATAGRAM_SIZE = 200;

// Floods a port on 127.0.0.1 from its own thread until stopped.
class CDatagramFlood
{
public:
    explicit CDatagramFlood(int port) : m_bStop(false)
    {
        m_iSocket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in target;
        std::memset(&target, 0, sizeof(target));
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<unsigned short>(port));
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_iSocket < 0 || connect(m_iSocket, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0)
        {
            perror("udp sender");
            std::exit(1);
        }
        m_thread = std::thread([this] { Run(); });
    }
    ~CDatagramFlood()
    {
        m_bStop = true;
        m_thread.join();
        close(m_iSocket);
    }

private:
    void Run()
    {
        enum { BATCH = 32 };
        char payload[DATAGRAM_SIZE];
        std::memset(payload, 'd', sizeof(payload));
        iovec vectors[BATCH];
        mmsghdr messages[BATCH];
        std::memset(messages, 0, sizeof(messages));
        for (int i = 0; i < BATCH; ++i)
        {
            vectors[i].iov_base = payload;
            vectors[i].iov_len = sizeof(payload);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        while (!m_bStop.load(std::memory_order_relaxed))
            if (sendmmsg(m_iSocket, messages, BATCH, 0) < 0)
                std::this_thread::yield();
    }

    int m_iSocket;
    std::atomic<bool> m_bStop;
    std::thread m_thread;
};

// Hands out buffers from a small pool and counts the datagrams it is given.
class CCountingParser : public IPacketParser
{
public:
    enum { BUFFERS = 64, BUFFER_SIZE = 2048 };

    class CPacket : public IReturnablePacket
    {
    public:
        void ReturnPacket() override { m_pcpOwner->Return(this); }
        CCountingParser* m_pcpOwner = nullptr;
        unsigned char m_abData[BUFFER_SIZE];
    };

    CCountingParser() : m_vPackets(BUFFERS)
    {
        for (CPacket& packet : m_vPackets)
        {
            packet.m_pcpOwner = this;
            m_vFree.push_back(&packet);
        }
    }

    IReturnablePacket* AllocatePacketBuffer(void** buffer, int* size) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_vFree.empty())
            return nullptr;
        CPacket* packet = m_vFree.back();
        m_vFree.pop_back();
        *buffer = packet->m_abData;
        *size = BUFFER_SIZE;
        return packet;
    }
    void ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char* address, int port, const void*,
                       int length, IReturnablePacket* packet) override
    {
        benchmark::DoNotOptimize(address);
        benchmark::DoNotOptimize(port);
        m_llBytes.fetch_add(length, std::memory_order_relaxed);
        m_llDatagrams.fetch_add(1, std::memory_order_relaxed);
        if (packet != nullptr)
            packet->ReturnPacket();
    }
    void Return(CPacket* packet)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vFree.push_back(packet);
    }

    std::atomic<long long> m_llDatagrams{0};
    std::atomic<long long> m_llBytes{0};

private:
    std::mutex m_mutex;
    std::vector<CPacket> m_vPackets;
    std::vector<CPacket*> m_vFree;
};

// Datagrams taken in per second through the traffic listener with `range(0)` idle sockets
// registered beside the datagram listener (0: the datagram listener alone).
void BM_UdpIntake(benchmark::State& state)
{
    int idle = static_cast<int>(state.range(0));
    SListenerSetup* setup = new SListenerSetup(idle + 1);
    // The busy pair of the setup is left out: only the datagram socket is ever ready.
    setup->m_stlListener.RemoveHandler(setup->m_vHandlers.front());
    CCountingParser parser;
    CDatagramsListener* listener = new AutoDeleteThreadObjectImpl<CDatagramsListener>();
    listener->AddRef();
    listener->SetProvider(nullptr, &setup->m_stlListener);
    listener->SetParser(&parser);
    if (!listener->StartListener(L"", "127.0.0.1", 0, true, false))
    {
        state.SkipWithError("cannot start the datagram listener");
        listener->Release();
        delete setup;
        return;
    }
    {
        CDatagramFlood flood(listener->GetPortNumber());
        for (auto _ : state)
        {
            int result = setup->m_stlListener.Wait(100);
            benchmark::DoNotOptimize(result);
        }
    }
    state.counters["datagrams"] =
        benchmark::Counter(static_cast<double>(parser.m_llDatagrams.load()), benchmark::Counter::kIsRate);
    listener->Disconnect();
    listener->Release();
    delete setup;
}

BENCHMARK(BM_UdpIntake)->Arg(0)->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime()->MinTime(1.0);

// The reference: a raw epoll loop with the same idle descriptors draining the datagram
// socket with recvmmsg.
void BM_RawUdpIntake(benchmark::State& state)
{
    int idle = static_cast<int>(state.range(0));
    CSocketsSetup sockets(idle + 1);
    int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, IPPROTO_UDP);
    sockaddr_in local;
    std::memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(local);
    if (receiver < 0 || bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        getsockname(receiver, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    {
        state.SkipWithError("cannot bind the receiver");
        return;
    }
    // The same buffer as the datagram listener asks for.
    int buffer = CDatagramsListener::SOCKET_BUFFER_BYTES;
    setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event;
    event.events = EPOLLIN;
    event.data.u64 = static_cast<unsigned>(receiver);
    epoll_ctl(epoll, EPOLL_CTL_ADD, receiver, &event);
    for (size_t i = 1; i < sockets.m_viRegistered.size(); ++i)
    {
        int fd = sockets.m_viRegistered[i];
        event.data.u64 = static_cast<unsigned>(fd);
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    }
    enum { BATCH = 32 };
    static unsigned char buffers[BATCH][2048];
    iovec vectors[BATCH];
    sockaddr_in senders[BATCH];
    mmsghdr messages[BATCH];
    long long received = 0;
    {
        CDatagramFlood flood(ntohs(local.sin_port));
        epoll_event events[64];
        for (auto _ : state)
        {
            int ready = epoll_wait(epoll, events, 64, 100);
            for (int e = 0; e < ready; ++e)
            {
                if (events[e].data.u64 != static_cast<unsigned>(receiver))
                    continue;
                std::memset(messages, 0, sizeof(messages));
                for (int i = 0; i < BATCH; ++i)
                {
                    vectors[i].iov_base = buffers[i];
                    vectors[i].iov_len = sizeof(buffers[i]);
                    messages[i].msg_hdr.msg_iov = &vectors[i];
                    messages[i].msg_hdr.msg_iovlen = 1;
                    messages[i].msg_hdr.msg_name = &senders[i];
                    messages[i].msg_hdr.msg_namelen = sizeof(senders[i]);
                }
                int got = recvmmsg(receiver, messages, BATCH, MSG_DONTWAIT, nullptr);
                if (got > 0)
                    received += got;
            }
        }
    }
    close(epoll);
    close(receiver);
    state.counters["datagrams"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RawUdpIntake)->Arg(0)->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime()->MinTime(1.0);

} // namespace
