// Goodput of one reliable packet stream over loopback UDP, with a relay between the peers
// that drops a share of the datagrams in both directions, and plain UDP of the same payload
// sizes in the same run (the ceiling).
//
//   scripts/bench BiPacketStreamBench
//
// Each peer is set up as the server sets up a UDP connection: a datagram listener on
// 127.0.0.1 made by the socket connections provider and served by an input thread of its own
// traffic listener, the listener's sender, a hub with a packet pool of 2048 and a sending
// thread, and a stream with the window of 512 (the listening socket gets buffers as large as
// the relay's). Arriving datagrams are read into pool packets
// and dispatched to the stream under a per-peer lock, as the connection engine does. The
// relay is a thread with two sockets: what a peer sends reaches it, and it forwards or drops
// each datagram by a seeded table.
//
// BM_Stream/<loss per mille>/<write size>: the benchmark thread writes kTotal bytes per
// iteration in writes of that size and waits for the receiver to hold them all. Counters:
// datagrams per KB delivered (both directions, as the relay saw them), the data share of
// them, resent packets per KB and per Data packet numbered, writes refused for a full window
// per KB, datagrams lost outside the relay (socket buffers), and the sender's smoothed
// round-trip time and resend timeout at the end.
// BM_PlainUdp/<write size>/<through relay>: a socket sends datagrams of that size as fast as
// it can; the receiver counts what arrives (no recovery).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Wire/PacketStreamHub.h"
#include "Wire/BiPacketStream.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"
#include "Runtime/Scheduler.h"
#include "Runtime/SendingContextThread.h"
#include "Support/PacketStreamDispatch.h"
#include "Wire/BinaryPacketsPool.h"

#include "SendingPacketsHub.h"

namespace
{

const long long kTotal = 4LL << 20;
const unsigned kWindow = 512;
const int kPoolPackets = 2048;

void Fail(const char* what)
{
    std::fprintf(stderr, "BiPacketStreamBench: %s\n", what);
    std::exit(1);
}

sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

const int kSocketBuffer = 4 << 20;

// Receive and send buffers of at least kSocketBuffer (the kernel reports twice what was set).
void EnlargeBuffers(int s)
{
    for (int option : {SO_RCVBUF, SO_SNDBUF})
    {
        int current = 0;
        socklen_t length = sizeof(current);
        if (getsockopt(s, SOL_SOCKET, option, &current, &length) == 0 && current >= 2 * kSocketBuffer)
            continue;
        int size = kSocketBuffer;
        setsockopt(s, SOL_SOCKET, option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE, &size, sizeof(size));
    }
}

int OpenSocket(int& port)
{
    int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    EnlargeBuffers(s);
    sockaddr_in local = Loopback(0);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
        Fail("bind failed");
    socklen_t length = sizeof(local);
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &length);
    port = ntohs(local.sin_port);
    return s;
}

// Two sockets: a datagram that reaches one leaves from the other towards that side's peer,
// unless the table drops it.
class CRelay
{
public:
    CRelay() : m_iPortA(0), m_iPortB(0), m_uiPermille(0), m_iTargetA(0), m_iTargetB(0), m_uiState(0x9E3779B9u)
    {
        m_iSocketA = OpenSocket(m_iPortA);
        m_iSocketB = OpenSocket(m_iPortB);
    }
    ~CRelay()
    {
        Stop();
        close(m_iSocketA);
        close(m_iSocketB);
    }

    // a and b: the listening ports of the two peers.
    void Start(int a, int b)
    {
        m_iTargetA = a;
        m_iTargetB = b;
        m_tThread = std::thread([this] { Run(); });
    }
    void Stop()
    {
        m_bStop = true;
        if (m_tThread.joinable())
            m_tThread.join();
    }

    int m_iPortA, m_iPortB; // where peer a and peer b send
    std::atomic<unsigned> m_uiPermille;
    std::atomic<long long> m_llFromA{0}, m_llFromB{0}, m_llForwarded{0};

private:
    bool Drop()
    {
        m_uiState ^= m_uiState << 13;
        m_uiState ^= m_uiState >> 17;
        m_uiState ^= m_uiState << 5;
        return m_uiState % 1000 < m_uiPermille.load(std::memory_order_relaxed);
    }

    void Run()
    {
        std::vector<unsigned char> buffer(65536);
        sockaddr_in toA = Loopback(m_iTargetA), toB = Loopback(m_iTargetB);
        while (!m_bStop.load(std::memory_order_relaxed))
        {
            pollfd entries[2] = {{m_iSocketA, POLLIN, 0}, {m_iSocketB, POLLIN, 0}};
            if (poll(entries, 2, 20) <= 0)
                continue;
            for (int side = 0; side < 2; ++side)
            {
                if (!(entries[side].revents & POLLIN))
                    continue;
                for (;;)
                {
                    ssize_t length = recv(entries[side].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (length <= 0)
                        break;
                    (side == 0 ? m_llFromA : m_llFromB).fetch_add(1, std::memory_order_relaxed);
                    if (Drop())
                        continue;
                    // From a's side out of b's socket towards b, and the other way round.
                    int out = side == 0 ? m_iSocketB : m_iSocketA;
                    const sockaddr_in& target = side == 0 ? toB : toA;
                    if (sendto(out, buffer.data(), static_cast<size_t>(length), 0,
                               reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == length)
                        m_llForwarded.fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
    }

    int m_iSocketA, m_iSocketB;
    int m_iTargetA, m_iTargetB;
    std::uint32_t m_uiState;
    std::atomic<bool> m_bStop{false};
    std::thread m_tThread;
};

// The hub as a stream sees it: a packet pool and a sending thread.
class CBenchHub : public CSendingPacketsHub
{
public:
    CBenchHub() : CSendingPacketsHub(kPoolPackets, "Sending Thread")
    {
        if (!Started())
            Fail("sending thread did not start");
    }
    virtual ~CBenchHub() { Stop(); }
};

// One end: provider, traffic listener with its input thread, datagram listener, hub and
// stream; the parser reads each datagram into a pool packet and dispatches it.
class CPeer : public IPacketParser
{
public:
    CPeer() : m_pprReceiver(nullptr), m_ppsSender(nullptr), m_iPort(0)
    {
        m_scpProvider.SetResolverFilePaths("", "", "");
        m_scpProvider.SetSocketTrafficListener(&m_stlTraffic);
        m_pprReceiver = m_scpProvider.AcceptPackets(nullptr, "127.0.0.1", &m_iPort, false, this);
        if (!m_pprReceiver)
            Fail("listener did not start");
        m_pprReceiver->AddRef();
        // The listening socket's buffers at least the relay's, so that datagrams are dropped
        // by the relay's table only.
        ISocketTrafficHandler* handler = dynamic_cast<ISocketTrafficHandler*>(m_pprReceiver);
        if (!handler)
            Fail("listener has no socket");
        EnlargeBuffers(handler->GetSocket());
        m_ppsSender = m_pprReceiver->CreatePacketsSender();
        m_ppsSender->AddRef();
        m_pStream = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
        m_pStream->AddRef();
        m_pStream->SetProtocolManagement(&m_hub);
        m_pStream->SetPacketsSender(m_ppsSender);
        m_pStream->AllocatePacketsMap(kWindow);
        m_tInput = std::thread([this] {
            while (!m_bStop.load(std::memory_order_relaxed))
                if (m_stlTraffic.Wait(100) >= ISocketTrafficListener::WR_NOTHING_TO_POLL)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    ~CPeer()
    {
        m_pStream->Disconnect();
        m_bStop = true;
        m_tInput.join();
        m_pprReceiver->Disconnect();
        m_pprReceiver->Release();
        m_ppsSender->Disconnect();
        m_ppsSender->Release();
        m_pStream->Release();
        m_scpProvider.SetSocketTrafficListener(nullptr);
    }

    void Target(int port)
    {
        if (!m_ppsSender->SetTarget("127.0.0.1", false, false, port))
            Fail("sender target refused");
        m_pStream->SetRemoteAddress("127.0.0.1", port);
    }

    IReturnablePacket* AllocatePacketBuffer(void** buffer, int* size) override
    {
        SBinaryPacketFields* packet = m_hub.AllocateBinaryPacket(SBinaryPacketFields::BPT_RECEIVE_BUFFER);
        if (!packet)
            return nullptr;
        *buffer = packet->m_mbpBuffer.GetData();
        *size = static_cast<int>(packet->m_mbpBuffer.GetSize());
        return packet;
    }

    void ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*, int, const void* data, int length,
                       IReturnablePacket* returnable) override
    {
        m_llDatagrams.fetch_add(1, std::memory_order_relaxed);
        SBinaryPacketFields* packet = static_cast<SBinaryPacketFields*>(returnable);
        if (!packet)
            return; // the pool was empty: dropped before the stream, as the hub does
        bool returnPacket = true;
        if (packet->ReadItemsFromPacket(data, length) == 0)
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            Dispatch(packet, returnPacket);
        }
        if (returnPacket)
            packet->ReturnPacket();
    }

    void Dispatch(SBinaryPacketFields* packet, bool& returnPacket)
    {
        stream_test::SStreamPacketOutcome outcome = stream_test::DispatchStreamPacket(*m_pStream, packet, returnPacket);
        if (outcome.m_bReadable)
        {
            char buffer[16384];
            int count;
            while ((count = m_pStream->Receive(buffer, sizeof(buffer))) > 0)
                m_llReceived.fetch_add(count, std::memory_order_relaxed);
        }
        if (outcome.m_bReadable || outcome.m_bWritable)
            m_cv.notify_all();
    }

    // Waits a little for the condition's change (an acknowledgement or delivered bytes).
    void Nap()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_cv.wait_for(guard, std::chrono::milliseconds(1));
    }

    CStaticStickyImpl<CBenchHub> m_hub;
    CSocketTrafficListener m_stlTraffic;
    CSocketConnectionsProvider m_scpProvider;
    IPacketsReceiver* m_pprReceiver;
    IPacketsSender* m_ppsSender;
    CBiPacketStream* m_pStream;
    int m_iPort;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::atomic<long long> m_llReceived{0}, m_llDatagrams{0};
    std::atomic<bool> m_bStop{false};
    std::thread m_tInput;
};

void WaitOpen(CPeer& a, CPeer& b)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (a.m_pStream->GetConnectionStatus() != IConnection::CS_CONNECTION_OPEN ||
           b.m_pStream->GetConnectionStatus() != IConnection::CS_CONNECTION_OPEN ||
           (a.m_pStream->GetPeerFeatures() & CBiPacketStream::FEATURE_MULTI_ACK) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
            Fail("stream did not open");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void BM_Stream(benchmark::State& state)
{
    const unsigned permille = static_cast<unsigned>(state.range(0));
    const int size = static_cast<int>(state.range(1));
    std::vector<char> block(static_cast<size_t>(size), 's');
    CRelay relay;
    CPeer a, b;
    a.Target(relay.m_iPortA);
    b.Target(relay.m_iPortB);
    relay.Start(a.m_iPort, b.m_iPort);
    if (!a.m_pStream->Connect("127.0.0.1", false, relay.m_iPortA, nullptr))
        Fail("connect failed");
    WaitOpen(a, b);
    relay.m_uiPermille = permille;

    long long fromA0 = relay.m_llFromA, fromB0 = relay.m_llFromB, forwarded0 = relay.m_llForwarded;
    long long arrived0 = a.m_llDatagrams + b.m_llDatagrams;
    unsigned resent0 = a.m_pStream->GetResentCount();
    unsigned numbered0 = a.m_pStream->GetNextOutputNumber();
    const long long perIteration = (kTotal + size - 1) / size * size;
    long long expected = 0;
    long long refusals = 0;
    for (auto _ : state)
    {
        for (long long sent = 0; sent < perIteration;)
        {
            if (a.m_pStream->Send(block.data(), size, nullptr) == size)
            {
                sent += size;
            }
            else
            {
                ++refusals;
                a.Nap();
            }
        }
        expected += perIteration;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (b.m_llReceived.load(std::memory_order_relaxed) < expected)
        {
            if (std::chrono::steady_clock::now() > deadline)
                Fail("data did not arrive");
            b.Nap();
        }
    }
    relay.m_uiPermille = 0;
    if (b.m_llReceived.load() != expected)
    {
        std::fprintf(stderr, "received %lld, sent %lld\n", b.m_llReceived.load(), expected);
        Fail("delivered bytes do not add up");
    }
    double kb = static_cast<double>(expected) / 1000.0;
    long long fromA = relay.m_llFromA - fromA0, fromB = relay.m_llFromB - fromB0;
    state.counters["dgrams_per_KB"] = static_cast<double>(fromA + fromB) / kb;
    state.counters["data_dgrams_per_KB"] = static_cast<double>(fromA) / kb;
    state.counters["ack_dgrams_per_KB"] = static_cast<double>(fromB) / kb;
    // Writes refused for a full window (the writer then waits for room, at most 1 ms).
    state.counters["refused_writes_per_KB"] = static_cast<double>(refusals) / kb;
    state.counters["resent_per_KB"] = static_cast<double>(a.m_pStream->GetResentCount() - resent0) / kb;
    // Resends per Data packet numbered (goal on a lossless path: below 1%).
    unsigned int numbered = a.m_pStream->GetNextOutputNumber() - numbered0;
    state.counters["resent_share"] =
        numbered ? static_cast<double>(a.m_pStream->GetResentCount() - resent0) / numbered : 0.0;
    // Forwarded by the relay but never read by a peer (socket buffers).
    state.counters["lost_outside_relay"] =
        static_cast<double>((relay.m_llForwarded - forwarded0) - (a.m_llDatagrams + b.m_llDatagrams - arrived0));
    state.counters["srtt_ms"] = static_cast<double>(a.m_pStream->GetSmoothedRTT()) / 1e6;
    state.counters["resend_timeout_ms"] = static_cast<double>(a.m_pStream->GetResendTimeout()) / 1e6;
    state.SetBytesProcessed(expected);
    relay.Stop();
}

// Plain datagrams of the write size, straight to a receiving socket or through the relay.
void BM_PlainUdp(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    const bool throughRelay = state.range(1) != 0;
    int receiverPort = 0, senderPort = 0;
    int receiver = OpenSocket(receiverPort);
    int sender = OpenSocket(senderPort);
    CRelay relay;
    int target = receiverPort;
    if (throughRelay)
    {
        relay.Start(senderPort, receiverPort);
        target = relay.m_iPortA;
    }
    std::atomic<long long> received{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<char> buffer(65536);
        while (!stop.load(std::memory_order_relaxed))
        {
            pollfd entry{receiver, POLLIN, 0};
            if (poll(&entry, 1, 20) <= 0)
                continue;
            ssize_t length;
            while ((length = recv(receiver, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0)
                received.fetch_add(length, std::memory_order_relaxed);
        }
    });
    std::vector<char> block(static_cast<size_t>(size), 'p');
    sockaddr_in to = Loopback(target);
    long long sentBytes = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        for (long long sent = 0; sent < kTotal; sent += size)
        {
            if (sendto(sender, block.data(), block.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != size)
                Fail("plain send failed");
            sentBytes += size;
        }
    }
    // What arrives within a moment after the last send counts.
    long long before = -1;
    while (received.load() != before)
    {
        before = received.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    reader.join();
    relay.Stop();
    close(receiver);
    close(sender);
    state.counters["received_share"] = static_cast<double>(received.load()) / static_cast<double>(sentBytes);
    state.counters["received_MB_per_s"] = static_cast<double>(received.load()) / seconds / 1e6;
    state.SetBytesProcessed(sentBytes);
}

} // namespace

BENCHMARK(BM_Stream)
    ->ArgsProduct({{0, 10, 50}, {1100, 256}})
    ->ArgNames({"loss_permille", "write"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_PlainUdp)
    ->ArgsProduct({{1100, 256}, {0, 1}})
    ->ArgNames({"write", "relay"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
