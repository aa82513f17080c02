// Relay fan-out through the hub on 127.0.0.1: one device connection sends media packets with
// 1,000 bytes of payload, the hub relays each to M monitor connections. Beside it, the
// ceiling: the same frames written by a bare loop of send() on M plain socket pairs.
//
// Counters: "pkts/s/target" (packets delivered per second to each target) and
// "cpu_us/pkt" (CPU time of the whole process, the readers and the sender included, per
// delivered packet, from getrusage). Both sides read with the same reader (one epoll thread).
// At the end the hub's figures are printed against the TCP floor's at each M.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"
#include "Registry/MonitorChannel.h"
#include "Registry/MonitorChannelsMap.h"
#include "Runtime/Sticky.h"
#include "Streaming/MediaStream.h"
#include "Streaming/StreamingMap.h"
#include "Support/NullLogger.h"
#include "Support/ReservedPort.h"
#include "Support/WaitUntil.h"
#include "Support/ServerFraming.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MediaPacket.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using servertest::Frame;

// This id ties the set-up together: the configuration, the status, the stream source, the
// announcement and the generated frames all carry it.
const int DEVICE = 5;
const int PAYLOAD_SIZE = 1000;
// Frames generated per benchmark iteration. With a window of 2 batches, up to 128 frames per
// target, on average, can be outstanding before the sender waits.
const unsigned int BATCH = 64;

// Repeats send() because a stream socket may take only part of the buffer. The sending sockets
// stay in blocking mode, so a full socket buffer pauses the caller here instead of failing.
// MSG_NOSIGNAL makes a closed peer an error return, where SIGPIPE would end the process. A zero
// length returns true without a call.
bool SendAll(int fd, const char* data, size_t length)
{
    size_t sent = 0;
    while (sent < length)
    {
        ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Returns a connected blocking socket that the caller must close, or -1. If socket() itself fails,
// connect is skipped and the -1 passes through.
int ConnectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// The port in host byte order. It is what the other end sees as the remote port, which lets
// ConnectMonitor match its socket to the hub's context.
int LocalPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// One thread reads every target socket through one epoll set and counts the bytes; the
// sender waits until all of a batch has arrived. A single poller keeps the readers' own cost
// small beside the server's at 1,000 targets.
class CReaders
{
public:
    // Registers the sockets before the thread starts, so the thread needs no lock for the set or
    // for m_bFailed. The sockets stay the caller's and must remain open until this object is
    // destroyed.
    explicit CReaders(const std::vector<int>& sockets) : m_iEpoll(epoll_create1(EPOLL_CLOEXEC))
    {
        for (int fd : sockets)
        {
            // Read() drains a socket until recv() has nothing left. On a blocking socket that last
            // call would hang the one thread serving all targets.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            // A failure is only recorded: the thread is started all the same, so the destructor
            // can always join it. Callers check Failed() before sending.
            if (m_iEpoll == -1 || epoll_ctl(m_iEpoll, EPOLL_CTL_ADD, fd, &event) != 0)
                m_bFailed = true;
        }
        m_tThread = std::thread([this]() { Read(); });
    }
    // The thread notices the flag after at most one 20 ms epoll timeout. The epoll descriptor is
    // closed only after the join, as Read() uses it until then.
    ~CReaders()
    {
        m_bStop = true;
        m_tThread.join();
        if (m_iEpoll != -1)
            close(m_iEpoll);
    }
    bool Failed() const { return m_bFailed; }
    // True when total bytes have arrived within the limit.
    bool WaitFor(unsigned long long total)
    {
        // The lock is held from storing the target until the wait releases it. If Read() loads the
        // old target, its bytes were added earlier and the predicate sees them; if it loads the
        // new one, its notify needs this mutex and so comes after the wait has begun. Either way
        // no wake-up is lost. A total of 0 returns true at once.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ullWanted = total;
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&]() { return m_ullReceived.load() >= total; });
    }
    // A sum over every target, with no split by socket.
    unsigned long long Received() const { return m_ullReceived.load(); }

private:
    void Read()
    {
        std::vector<char> buffer(1 << 16);
        epoll_event events[256];
        while (!m_bStop.load())
        {
            // The timeout bounds how long a stop request can go unseen when no data comes. An
            // error returns -1, which skips the loop below.
            int ready = epoll_wait(m_iEpoll, events, 256, 20);
            unsigned long long got = 0;
            for (int i = 0; i < ready; ++i)
            {
                ssize_t n;
                // Ends with 0 when the peer has closed and with -1 when the socket is empty, so
                // the check below can tell the two apart.
                while ((n = recv(events[i].data.fd, buffer.data(), buffer.size(), 0)) > 0)
                    got += static_cast<unsigned long long>(n);
                // A closed target leaves the set.
                if (n == 0)
                    epoll_ctl(m_iEpoll, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
            }
            if (got == 0)
                continue;
            // The atomic addition returns the new total, and it must come before the load of
            // m_ullWanted: WaitFor relies on this order to miss no wake-up.
            unsigned long long now = m_ullReceived += got;
            if (now >= m_ullWanted.load())
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_cv.notify_all();
            }
        }
    }

    int m_iEpoll;
    bool m_bFailed = false;
    std::atomic<bool> m_bStop{false};
    std::atomic<unsigned long long> m_ullReceived{0};
    // Starts at the largest value, so nothing is notified before the first WaitFor sets a real
    // target.
    std::atomic<unsigned long long> m_ullWanted{~0ULL};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::thread m_tThread;
};

// The sender runs at most WINDOW batches ahead of what every target has read, so that the
// connections stay busy without the sender running away from slow readers.
const unsigned long long WINDOW = 2;

// The byte total that must have arrived before the next batch may go out. With 10 targets and
// frames of F bytes a batch adds 640F and the window is 1280F: after batches one and two the
// result is 0, so there is no wait; after the third it is 1920F - 1280F = 640F, one batch's worth.
// The comparison keeps the unsigned subtraction from wrapping.
unsigned long long Behind(unsigned long long expected, size_t frame, int targets)
{
    unsigned long long window = WINDOW * BATCH * frame * static_cast<unsigned long long>(targets);
    return expected > window ? expected - window : 0;
}

// User plus system time summed over all threads, so the hub's input threads and the reader are
// counted with the sender. Only differences between two calls are used.
double ProcessCPUSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The figures of each run, by benchmark and M, for the closing comparison.
struct SFigures
{
    double m_dRate = 0;    // packets per second per target
    double m_dCpuUs = 0;   // CPU microseconds per delivered packet
};
// The library may call a benchmark function several times while it looks for an iteration count.
// Each call overwrites the entry, so the last run's figures remain.
std::map<std::string, std::map<int, SFigures>> g_mapFigures;

// Turns totals into per-packet figures. For example, 128,000 packets delivered to 10 targets in 2
// s with 0.64 s of CPU give 6,400 packets per second per target and 5 us per packet. A run that
// delivered nothing, or took no time, gives 0 instead of a division by zero.
void Report(benchmark::State& state, double cpu, unsigned long long delivered, int targets, const char* name,
            double seconds)
{
    SFigures& figures = g_mapFigures[name][targets];
    figures.m_dRate = seconds > 0 ? static_cast<double>(delivered) / targets / seconds : 0;
    figures.m_dCpuUs = delivered ? cpu * 1e6 / static_cast<double>(delivered) : 0.0;
    // kIsRate makes the library divide by the elapsed time, so the value passed here is a plain
    // count per target.
    state.counters["pkts/s/target"] =
        benchmark::Counter(static_cast<double>(delivered) / targets, benchmark::Counter::kIsRate);
    state.counters["cpu_us/pkt"] = delivered ? cpu * 1e6 / static_cast<double>(delivered) : 0.0;
    state.counters["delivered"] = static_cast<double>(delivered);
}

// The hub with a registered device, its stream and M bound monitor connections.
class CHubRelay
{
public:
    // Brings up everything a run needs before timing begins. A failed step leaves m_bReady false
    // and skips the later ones; the destructor copes with such a partly built relay.
    explicit CHubRelay(int monitors)
    {
        m_provider.SetSocketTrafficListener(&m_listener);
        m_provider.GetNetworkInterfaces()->Update();
        // The AddRef below is paired with the Release at the end of the destructor.
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pHub->SetLogger(&m_logger);
        // Every target comes from 127.0.0.1 and stays without identification.
        m_pHub->SetConnectionLimits(0, 0, 0, 0);
        // The order matters and && stops at the first failure: the device can connect only once
        // the server listens, and the input threads must be running for its messages to be
        // handled.
        m_bReady = m_pHub->StartServer(&m_provider, "127.0.0.1", m_tcp.Port(), m_udp.Port()) &&
                   m_pHub->StartInputThreads(&m_listener, 2) == 2 && ConnectDevice() && MakeStream();
        for (int i = 0; i < monitors && m_bReady; ++i)
            m_bReady = ConnectMonitor();
    }
    // Closes the client sockets first, then gives back the stream and channel references while the
    // hub still exists. The hub follows, and the listener is detached from the provider last. A
    // reader over Monitors() must be gone by then.
    ~CHubRelay()
    {
        if (m_iDevice >= 0)
            close(m_iDevice);
        for (int fd : m_vMonitors)
            close(fd);
        if (m_pStream)
            m_pStream->Release();
        for (CMonitorChannel* channel : m_vChannels)
            channel->Release();
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
        m_provider.SetSocketTrafficListener(nullptr);
    }

    bool Ready() const { return m_bReady; }
    int Device() const { return m_iDevice; }
    // The descriptors stay owned by the relay, which closes them in its destructor.
    const std::vector<int>& Monitors() const { return m_vMonitors; }

private:
    // Plays the device's side: a configuration and a status, each framed, go out in one write. The
    // hub handles them on its own threads, hence the wait until it lists the device.
    bool ConnectDevice()
    {
        m_iDevice = ConnectTo(m_tcp.Port());
        if (m_iDevice < 0)
            return false;
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = DEVICE;
        CCaptureDeviceStatus status;
        status.m_iDeviceID = DEVICE;
        status.m_vVideoChannels.resize(1);
        std::string config;
        std::string text;
        mu::CreateXMLMessageString(configuration, config);
        mu::CreateXMLMessageString(status, text);
        std::string bytes = Frame(config) + Frame(text);
        return SendAll(m_iDevice, bytes.data(), bytes.size()) &&
               testsupport::WaitUntil([&]() { return m_pHub->HasDevice(DEVICE); });
    }
    // The source's device id and channel type describe the stream that the monitors are later
    // added to. The reference taken here is released in the destructor.
    bool MakeStream()
    {
        SStreamSource source;
        source.m_iDeviceID = DEVICE;
        source.m_esctChannelType = SCT_VIDEO_STREAM;
        m_pStream = new AutoDeleteThreadObjectImpl<CMediaStream>(source, m_pHub);
        m_pStream->AddRef();
        return m_pHub->GetStreamingMap()->AddMediaStream(m_pStream);
    }
    // Connects one client socket, finds the hub's context for it, binds a monitor channel to that
    // context and adds the channel to the stream. It returns false as soon as a step fails or a
    // wait runs out.
    bool ConnectMonitor()
    {
        int fd = ConnectTo(m_tcp.Port());
        if (fd < 0)
            return false;
        // Stored before any further step, so the destructor closes it even if the rest fails.
        m_vMonitors.push_back(fd);
        SBinaryPacketFields keepAlive;
        keepAlive.m_bptPacketType = SBinaryPacketFields::BPT_KEEP_ALIVE;
        keepAlive.CreatePacketFromItems();
        std::string frame = Frame(std::string(keepAlive.m_pPacketPtr, static_cast<size_t>(keepAlive.m_iPacketLength)));
        if (!SendAll(fd, frame.data(), frame.size()))
            return false;
        int port = LocalPort(fd);
        // Declared outside the search so that its hold on the context outlasts candidateScope,
        // which ends with each index tried.
        CStickyScope scope;
        CMessagingConnnectionContext* context = nullptr;
        testsupport::WaitUntil([&]() {
            // Contexts get rising indices: the search starts after the last monitor's.
            for (int index = m_iNextIndex; index < m_iNextIndex + 64 && !context; ++index)
            {
                CStickyScope candidateScope;
                // A missing context and one of another type both come out as null and are skipped.
                // The device's own connection fails the port test.
                CMessagingConnnectionContext* candidate = dynamic_cast<CMessagingConnnectionContext*>(
                    m_pHub->GetConnectionsSet()->FindContextByIndex(index, candidateScope));
                if (!candidate || candidate->GetReliableRemotePort() != port)
                    continue;
                CMessagingConnnectionContext::CConversationLock lock(*candidate);
                // The connection is accepted only once it shows this format; until then WaitUntil
                // repeats the search. The format is read under the conversation lock.
                if (candidate->GetConnectionFormatValue() == ECF_VUZ_BINARY_ZLIB)
                {
                    scope.Assign(candidate);
                    context = candidate;
                    // If this monitor was found at index 7, the next search covers 8 to 71, so
                    // set-up for 1,000 monitors does not rescan those already bound.
                    m_iNextIndex = index + 1;
                }
            }
            return context != nullptr;
        });
        if (!context)
            return false;
        CMonitorChannel* channel = new AutoDeleteThreadObjectImpl<CMonitorChannel>();
        channel->AddRef();
        m_vChannels.push_back(channel);
        // The id returned here is what the stream target below uses to name this channel.
        unsigned int id = m_pHub->GetMonitorChannelsMap()->AcceptNewMonitorChannel(channel);
        channel->SetConnectionContext(context);
        context->SetMonitorChannel(channel);
        context->SetDeviceDatagramsEnabled(true);
        // Media must come over the TCP connection, since that is the socket CReaders counts.
        context->SetTransportProtocol(ETLP_TCP);
        // Introduced to the device as a monitor is when it joins; otherwise the hub's first
        // message about the device queues the introduction, and the monitor takes no device
        // packets until it went.
        context->QueueDeviceToSend(DEVICE);
        if (!testsupport::WaitUntil([&]() { return context->IsDeviceAnnounced(DEVICE); }))
            return false;
        SStreamTarget target;
        target.m_iKind = SStreamTarget::KIND_MONITOR;
        target.m_uiIdentifier = id;
        return m_pStream->AddTarget(target);
    }

    testsupport::CReservedPort m_tcp;
    testsupport::CReservedPort m_udp;
    CSocketTrafficListener m_listener;
    CSocketConnectionsProvider m_provider;
    testsupport::CNullLogger m_logger;
    CMessagingProtocolManagement* m_pHub = nullptr;
    CMediaStream* m_pStream = nullptr;
    std::vector<CMonitorChannel*> m_vChannels;
    std::vector<int> m_vMonitors;
    int m_iDevice = -1;
    // First context index that the next ConnectMonitor call will look at.
    int m_iNextIndex = 0;
    bool m_bReady = false;
};

// Each iteration sends one batch on the device connection and then waits for the readers to come
// within the window. Set-up stays outside the timed loop and outside the CPU measurement.
void BM_HubRelayFanOut(benchmark::State& state)
{
    const int monitors = static_cast<int>(state.range(0));
    CHubRelay relay(monitors);
    servertest::CMediaFrameTemplate frames(DEVICE, PAYLOAD_SIZE, 1000);
    if (!relay.Ready() || !frames.Valid())
    {
        state.SkipWithError("hub set-up failed");
        return;
    }
    // Declared after relay and therefore destroyed before it: the reader thread has stopped by the
    // time the relay closes the sockets.
    CReaders readers(relay.Monitors());
    if (readers.Failed())
    {
        state.SkipWithError("reader set-up failed");
        return;
    }
    unsigned int index = 0;
    std::string batch;
    unsigned long long expected = 0;
    bool complete = true;
    double cpuStart = ProcessCPUSeconds();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        batch.clear();
        for (unsigned int i = 0; i < BATCH; ++i)
            batch += frames.Next(++index);
        SendAll(relay.Device(), batch.data(), batch.size());
        // Every frame is due once per monitor: with 10 monitors an iteration adds 640 frames'
        // worth of bytes.
        expected += static_cast<unsigned long long>(BATCH) * frames.Size() * static_cast<unsigned long long>(monitors);
        // WaitFor stands on the left of && so that it still runs, and still paces the sender,
        // after an earlier wait has timed out.
        complete = readers.WaitFor(Behind(expected, frames.Size(), monitors)) && complete;
    }
    // The loop may end with up to two batches under way. They are awaited before the clocks are
    // read, so their cost and their delivery fall in the same measurement.
    complete = readers.WaitFor(expected) && complete;
    double cpu = ProcessCPUSeconds() - cpuStart;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The counter appears only when a wait timed out, marking figures that rest on partial
    // delivery.
    if (!complete)
        state.counters["incomplete"] = 1;
    // Bytes received divided by the frame size give packets; a partial frame is dropped by the
    // integer division.
    Report(state, cpu, readers.Received() / frames.Size(), monitors, "hub", seconds);
}

// The bare loop over connected pairs: every frame to every sender, the readers at most WINDOW
// batches behind; closes every descriptor at the end.
void RunBareLoop(benchmark::State& state, const std::vector<int>& senders, const std::vector<int>& receivers,
                 const char* name)
{
    const int targets = static_cast<int>(senders.size());
    servertest::CMediaFrameTemplate frames(DEVICE, PAYLOAD_SIZE, 1000);
    // Held by pointer so that the reader can be destroyed before the receiving sockets are closed
    // below.
    std::unique_ptr<CReaders> owner(new CReaders(receivers));
    CReaders& readers = *owner;
    unsigned int index = 0;
    unsigned long long expected = 0;
    double cpuStart = ProcessCPUSeconds();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        for (unsigned int i = 0; i < BATCH; ++i)
        {
            const std::string& frame = frames.Next(++index);
            // One send() per frame and target, 64 x M calls a batch, while the hub benchmark hands
            // its 64 frames to the device socket in one buffer.
            for (int fd : senders)
                SendAll(fd, frame.data(), frame.size());
        }
        expected += static_cast<unsigned long long>(BATCH) * frames.Size() * static_cast<unsigned long long>(targets);
        readers.WaitFor(Behind(expected, frames.Size(), targets));
    }
    readers.WaitFor(expected);
    double cpu = ProcessCPUSeconds() - cpuStart;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Report(state, cpu, readers.Received() / frames.Size(), targets, name, seconds);
    for (int fd : senders)
        close(fd);
    // Joins the reader thread first, so no descriptor is closed while the thread may still be
    // reading it.
    owner.reset();
    for (int fd : receivers)
        close(fd);
}

// Unix-domain pairs leave out the TCP stack. The result is reported under "unix", which the
// closing comparison does not use.
void BM_BareSendLoop(benchmark::State& state)
{
    const int targets = static_cast<int>(state.range(0));
    std::vector<int> senders;
    std::vector<int> receivers;
    for (int i = 0; i < targets; ++i)
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        {
            state.SkipWithError("socketpair failed");
            return;
        }
        senders.push_back(pair[0]);
        receivers.push_back(pair[1]);
    }
    RunBareLoop(state, senders, receivers, "unix");
}

// Plain TCP socket pairs on 127.0.0.1, as the hub's connections are.
void BM_BareSendLoopTcp(benchmark::State& state)
{
    // The port is left at 0 in bind, so the system picks a free one; getsockname then writes it
    // into address, where the connect loop reads it.
    const int targets = static_cast<int>(state.range(0));
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 256) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        close(listener);
        state.SkipWithError("listener failed");
        return;
    }
    std::vector<int> senders;
    std::vector<int> receivers;
    for (int i = 0; i < targets; ++i)
    {
        int client = ConnectTo(ntohs(address.sin_port));
        // The kernel completes the connection into the listen backlog, so one thread can connect
        // first and accept afterwards. Accepting after each connect keeps both ends at the same
        // position in the two vectors.
        int accepted = accept(listener, nullptr, nullptr);
        senders.push_back(accepted);
        receivers.push_back(client);
    }
    close(listener);
    RunBareLoop(state, senders, receivers, "tcp");
}

// The hub against the TCP floor measured in the same run, at each M both ran with.
void PrintComparison()
{
    // Looking up a name that never ran creates an empty map, so a filtered run prints nothing. The
    // second lookup may insert, but references into a std::map stay valid.
    const std::map<int, SFigures>& hub = g_mapFigures["hub"];
    const std::map<int, SFigures>& floor = g_mapFigures["tcp"];
    for (const auto& entry : hub)
    {
        auto bare = floor.find(entry.first);
        // Skips an M that only one side ran, and figures that would cause a division by zero.
        if (bare == floor.end() || entry.second.m_dCpuUs <= 0 || bare->second.m_dRate <= 0)
            continue;
        // For example, 5 us for the hub against 4 us for the floor prints a cpu ratio of 0.80, and
        // 6,000 against 8,000 packets per second a rate ratio of 0.75. In both, 1 means level with
        // the bare loop.
        std::printf("relay.M%d: hub %.2f us/pkt, tcp floor %.2f us/pkt, cpu ratio floor/hub %.2f; rate ratio hub/floor %.2f\n",
                    entry.first, entry.second.m_dCpuUs, bare->second.m_dCpuUs,
                    bare->second.m_dCpuUs / entry.second.m_dCpuUs, entry.second.m_dRate / bare->second.m_dRate);
    }
}

} // namespace

// UseRealTime because much of the work happens on other threads: the calling thread's CPU time
// would distort the iteration count and the rates.
BENCHMARK(BM_HubRelayFanOut)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSendLoopTcp)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSendLoop)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Two descriptors a target, and the hub's own.
    rlimit files{};
    // Raising the soft limit to the hard one needs no privilege. At M = 1000 the sockets alone
    // take about 2,000 descriptors, more than a common soft limit of 1,024.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max)
    {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    // Must follow the runs, since they fill g_mapFigures.
    PrintComparison();
    benchmark::Shutdown();
    return 0;
}
