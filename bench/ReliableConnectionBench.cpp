// Loopback TCP throughput through CReliableConnection, against a plain blocking socket pair
// doing the same transfer in the same run (the ceiling).
//
//   scripts/bench ReliableConnectionBench
//
// Each iteration moves kTotal bytes from a sender to a receiver in writes of the argument's
// size. Reliable: the sender is a connection opened with Connect, the receiver the
// connection a CConnectionsServer accepted; both are served by two input threads polling a
// CSocketTrafficListener (100 ms waits, as the server's). The benchmark thread calls Send;
// a refused block is offered again after a short back-off (wait_for_progress 0: the
// caller's own retries move the queue) or once the sending connection reported a finished
// block or CE_WRITE (wait_for_progress 1, at most 1 ms: only the input threads move the
// queue, as for a writer driven by its events). The receiver reads on CE_READ with Receive
// until nothing is left. Plain: a blocking
// client socket sends with send() from the benchmark thread and a second thread receives
// with recv(); both sockets get the connections' socket options (buffers of 256 KiB,
// keep-alive, linger), so the figures differ only by the transport layer. One-sided: the
// connection sends to a plain blocking reader (BM_ReliableSendsToPlain), or a plain blocking
// writer sends to a connection that reads on CE_READ (BM_PlainSendsToReliable), to tell the
// sending and the receiving costs apart.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Network/ConnectionsServer.h"
#include "Network/ReliableConnection.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"

namespace
{

const long long kTotal = 32LL << 20;
const int kInputThreads = 2;
const unsigned kWaitMs = 100;
const int kReceiveBuffer = 262144;

void Fail(const char* what)
{
    std::fprintf(stderr, "ReliableConnectionBench: %s\n", what);
    std::exit(1);
}

// Counts what the receiving connection reads and what the sending one completed.
class CBenchReceiver : public IConnectionProtocolManagement, public IDataTransportHandler
{
public:
    CBenchReceiver() : m_llReceived(0), m_llCompleted(0), m_piicAccepted(nullptr), m_piicOpened(nullptr) {}

    void ManageConnectionProtocol(bool incoming, const char*, const char*, int, const char*, int,
                                  IInternetConnection* connection, EConversationExtent event,
                                  INetworkConnectionsProvider*) override
    {
        if (event == CE_START)
        {
            connection->AddRef();
            std::lock_guard<std::mutex> guard(m_mutex);
            (incoming ? m_piicAccepted : m_piicOpened) = connection;
            m_cv.notify_all();
        }
        else if (event == CE_WRITE && !incoming)
        {
            Signal();
        }
        else if (event == CE_READ && incoming)
        {
            // One input thread at a time serves the connection's input.
            int count;
            while ((count = connection->Receive(m_vBuffer.data(), kReceiveBuffer)) > 0)
                m_llReceived.fetch_add(count, std::memory_order_relaxed);
        }
    }

    bool HandleTransportDone(const void*, int length, int result) override
    {
        if (result == 0)
            m_llCompleted.fetch_add(length, std::memory_order_relaxed);
        Signal();
        return true;
    }

    // Completions and CE_WRITE of the sending side: the queue has room again.
    unsigned long long Progress() const { return m_ullProgress.load(); }
    void Signal()
    {
        m_ullProgress.fetch_add(1);
        if (m_iWaiters.load() > 0)
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_cvProgress.notify_all();
        }
    }
    // Until the sending side reports progress after the reading `since`, at most a millisecond.
    void WaitForProgress(unsigned long long since)
    {
        m_iWaiters.fetch_add(1);
        {
            std::unique_lock<std::mutex> guard(m_mutex);
            m_cvProgress.wait_for(guard, std::chrono::milliseconds(1), [&] { return m_ullProgress.load() != since; });
        }
        m_iWaiters.fetch_sub(1);
    }

    // Until the accepted (incoming) or the opened connection has started.
    void WaitFor(bool incoming)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        if (!m_cv.wait_for(guard, std::chrono::seconds(10),
                           [&] { return (incoming ? m_piicAccepted : m_piicOpened) != nullptr; }))
            Fail("connection did not start");
    }

    void WaitForBoth()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        if (!m_cv.wait_for(guard, std::chrono::seconds(10),
                           [this] { return m_piicAccepted != nullptr && m_piicOpened != nullptr; }))
            Fail("connection did not start");
    }

    std::vector<char> m_vBuffer = std::vector<char>(kReceiveBuffer);
    std::atomic<long long> m_llReceived;
    std::atomic<long long> m_llCompleted;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::condition_variable m_cvProgress;
    std::atomic<unsigned long long> m_ullProgress{0};
    std::atomic<int> m_iWaiters{0};
    IInternetConnection* m_piicAccepted;
    IInternetConnection* m_piicOpened;
};

// A refused block is offered again after short pauses (no system call), then after giving
// up the processor, so that an oversubscribed machine still runs the input threads. Each
// attempt also moves what the socket takes from the queue.
void WaitBeforeRetry(int round)
{
    if (round < 16)
    {
        for (int i = 0; i < 64; ++i)
            __builtin_ia32_pause();
        return;
    }
    std::this_thread::yield();
}

class CReliableSetup
{
public:
    CReliableSetup() : m_bStop(false)
    {
        m_scpProvider.SetResolverFilePaths("", "", "");
        m_scpProvider.SetSocketTrafficListener(&m_stlListener);
        int port = 0;
        m_pclServer = m_scpProvider.AcceptConnections("127.0.0.1", &port, &m_brReceiver);
        if (m_pclServer == nullptr)
            Fail("server did not start");
        m_pclServer->AddRef();
        for (int i = 0; i < kInputThreads; ++i)
            m_vThreads.emplace_back([this] {
                while (!m_bStop.load())
                    if (m_stlListener.Wait(kWaitMs) >= ISocketTrafficListener::WR_NOTHING_TO_POLL)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        IInternetConnection* client = m_scpProvider.CreateConnectionObject();
        client->AddRef();
        if (!client->Connect("127.0.0.1", false, port, &m_brReceiver))
            Fail("connect failed");
        m_brReceiver.WaitForBoth();
        client->Release();
    }

    ~CReliableSetup()
    {
        m_brReceiver.m_piicOpened->Disconnect();
        m_brReceiver.m_piicAccepted->Disconnect();
        m_bStop = true;
        for (std::thread& thread : m_vThreads)
            thread.join();
        m_pclServer->Disconnect();
        m_pclServer->Release();
        m_brReceiver.m_piicOpened->Release();
        m_brReceiver.m_piicAccepted->Release();
        m_scpProvider.SetSocketTrafficListener(nullptr);
    }

    CSocketTrafficListener m_stlListener;
    CSocketConnectionsProvider m_scpProvider;
    CBenchReceiver m_brReceiver;
    IConnectionsListener* m_pclServer;
    std::atomic<bool> m_bStop;
    std::vector<std::thread> m_vThreads;
};

void BM_ReliableConnection(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    const bool waitForProgress = state.range(1) != 0;
    std::vector<char> block(static_cast<size_t>(size), 'r');
    CReliableSetup setup;
    CBenchReceiver& receiver = setup.m_brReceiver;
    IInternetConnection* sender = receiver.m_piicOpened;
    long long expected = 0;
    for (auto _ : state)
    {
        int round = 0;
        for (long long sent = 0; sent < kTotal;)
        {
            unsigned long long progress = receiver.Progress();
            if (sender->Send(block.data(), size, &receiver) == size)
            {
                sent += size;
                round = 0;
            }
            else if (waitForProgress)
            {
                receiver.WaitForProgress(progress);
            }
            else
            {
                WaitBeforeRetry(round++);
            }
        }
        expected += kTotal;
        while (receiver.m_llReceived.load(std::memory_order_relaxed) < expected ||
               receiver.m_llCompleted.load(std::memory_order_relaxed) < expected)
            std::this_thread::yield();
    }
    if (receiver.m_llCompleted.load() != expected || receiver.m_llReceived.load() != expected)
        Fail("completions do not add up");
    state.SetBytesProcessed(state.iterations() * kTotal);
}

// A connected pair of blocking loopback sockets with the connections' options.
void PlainPair(int& client, int& server)
{
    int listening = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listening < 0 || bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listening, 1) != 0 || getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        Fail("plain listener");
    client = socket(AF_INET, SOCK_STREAM, 0);
    CReliableConnection::SetSocketOptions(client);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        Fail("plain connect");
    server = accept(listening, nullptr, nullptr);
    if (server < 0)
        Fail("plain accept");
    CReliableConnection::SetSocketOptions(server);
    close(listening);
}

void BM_PlainBlockingSockets(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<char> block(size, 'p');
    int client = -1;
    int server = -1;
    PlainPair(client, server);
    std::atomic<long long> received(0);
    std::thread reader([&] {
        std::vector<char> buffer(kReceiveBuffer);
        ssize_t count;
        while ((count = recv(server, buffer.data(), buffer.size(), 0)) > 0)
            received.fetch_add(count, std::memory_order_relaxed);
    });
    long long expected = 0;
    for (auto _ : state)
    {
        for (long long sent = 0; sent < kTotal;)
        {
            ssize_t count = send(client, block.data(), size, MSG_NOSIGNAL);
            if (count <= 0)
                Fail("plain send");
            sent += count;
        }
        expected += kTotal;
        while (received.load(std::memory_order_relaxed) < expected)
            std::this_thread::yield();
    }
    shutdown(client, SHUT_WR);
    reader.join();
    close(client);
    close(server);
    state.SetBytesProcessed(state.iterations() * kTotal);
}

// One side only, to tell the costs apart: the connection sends (retrying writer) to a plain
// blocking reader thread, or a plain blocking writer sends to a connection that reads on
// CE_READ. The plain end gets the connections' socket options.
class COneSidedSetup
{
public:
    explicit COneSidedSetup(bool reliableSends) : m_bStop(false), m_iPlain(-1)
    {
        m_scpProvider.SetResolverFilePaths("", "", "");
        m_scpProvider.SetSocketTrafficListener(&m_stlListener);
        for (int i = 0; i < kInputThreads; ++i)
            m_vThreads.emplace_back([this] {
                while (!m_bStop.load())
                    if (m_stlListener.Wait(kWaitMs) >= ISocketTrafficListener::WR_NOTHING_TO_POLL)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        int listening = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address;
        std::memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (reliableSends)
        {
            if (listening < 0 || bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                listen(listening, 1) != 0 ||
                getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0)
                Fail("plain listener");
            IInternetConnection* client = m_scpProvider.CreateConnectionObject();
            client->AddRef();
            if (!client->Connect("127.0.0.1", false, ntohs(address.sin_port), &m_brReceiver))
                Fail("connect failed");
            m_iPlain = accept(listening, nullptr, nullptr);
            if (m_iPlain < 0)
                Fail("plain accept");
            CReliableConnection::SetSocketOptions(m_iPlain);
            m_brReceiver.WaitFor(false);
            client->Release();
            m_pclServer = nullptr;
        }
        else
        {
            close(listening);
            int port = 0;
            m_pclServer = m_scpProvider.AcceptConnections("127.0.0.1", &port, &m_brReceiver);
            if (m_pclServer == nullptr)
                Fail("server did not start");
            m_pclServer->AddRef();
            address.sin_port = htons(static_cast<unsigned short>(port));
            m_iPlain = socket(AF_INET, SOCK_STREAM, 0);
            CReliableConnection::SetSocketOptions(m_iPlain);
            if (connect(m_iPlain, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                Fail("plain connect");
            m_brReceiver.WaitFor(true);
            return;
        }
        close(listening);
    }

    ~COneSidedSetup()
    {
        IInternetConnection* connection =
            m_brReceiver.m_piicOpened != nullptr ? m_brReceiver.m_piicOpened : m_brReceiver.m_piicAccepted;
        connection->Disconnect();
        m_bStop = true;
        for (std::thread& thread : m_vThreads)
            thread.join();
        if (m_pclServer != nullptr)
        {
            m_pclServer->Disconnect();
            m_pclServer->Release();
        }
        connection->Release();
        close(m_iPlain);
        m_scpProvider.SetSocketTrafficListener(nullptr);
    }

    CSocketTrafficListener m_stlListener;
    CSocketConnectionsProvider m_scpProvider;
    CBenchReceiver m_brReceiver;
    IConnectionsListener* m_pclServer;
    std::atomic<bool> m_bStop;
    std::vector<std::thread> m_vThreads;
    int m_iPlain;
};

void BM_ReliableSendsToPlain(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    std::vector<char> block(static_cast<size_t>(size), 's');
    COneSidedSetup setup(true);
    CBenchReceiver& receiver = setup.m_brReceiver;
    IInternetConnection* sender = receiver.m_piicOpened;
    std::atomic<long long> received(0);
    std::thread reader([&] {
        std::vector<char> buffer(kReceiveBuffer);
        ssize_t count;
        while ((count = recv(setup.m_iPlain, buffer.data(), buffer.size(), 0)) > 0)
            received.fetch_add(count, std::memory_order_relaxed);
    });
    long long expected = 0;
    for (auto _ : state)
    {
        int round = 0;
        for (long long sent = 0; sent < kTotal;)
        {
            if (sender->Send(block.data(), size, &receiver) == size)
            {
                sent += size;
                round = 0;
            }
            else
            {
                WaitBeforeRetry(round++);
            }
        }
        expected += kTotal;
        while (received.load(std::memory_order_relaxed) < expected ||
               receiver.m_llCompleted.load(std::memory_order_relaxed) < expected)
            std::this_thread::yield();
    }
    sender->Disconnect();
    reader.join();
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_PlainSendsToReliable(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<char> block(size, 'q');
    COneSidedSetup setup(false);
    CBenchReceiver& receiver = setup.m_brReceiver;
    long long expected = 0;
    for (auto _ : state)
    {
        for (long long sent = 0; sent < kTotal;)
        {
            ssize_t count = send(setup.m_iPlain, block.data(), size, MSG_NOSIGNAL);
            if (count <= 0)
                Fail("plain send");
            sent += count;
        }
        expected += kTotal;
        while (receiver.m_llReceived.load(std::memory_order_relaxed) < expected)
            std::this_thread::yield();
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

} // namespace

BENCHMARK(BM_ReliableConnection)
    ->ArgsProduct({{1024, 65536}, {0, 1}})
    ->ArgNames({"write", "wait_for_progress"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBlockingSockets)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReliableSendsToPlain)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSendsToReliable)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
