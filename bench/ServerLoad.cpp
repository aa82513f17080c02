// Load generator for the real server program: starts VUZ_Server in a network namespace of its
// own and drives it with thousands of simulated devices and monitors from a few epoll threads.
//
//   bench_ServerLoad [idle|churn|slow|relay-tcp|relay-udp|relay-overload|fdlimit|limits|closestorm|waves|dropall|all] [name=value ...]
//   bench_ServerLoad adminpages [name=value ...]
//   bench_ServerLoad sleepers [name=value ...]
//   (server=<path> runs another build of the program; logs=<folder> keeps its data folder and output)
//
// Scenarios (each on a fresh server):
//   idle       N device connections register and then only keep alive; RSS per connection and
//              the server's CPU per second for the idle fleet; then the same fleet against a
//              bare keep-alive floor (one epoll process reading and sending keep-alives) and the
//              server's CPU against the floor's (floor=0 leaves it out).
//   churn      devices connect, register and drop at a fixed rate; file descriptors, RSS and
//              connection beginnings/endings before and after.
//   slow       one streaming device, many monitors that stop reading and a few that keep reading;
//              memory per stalled monitor and the rates of the device and the readers.
//   relay-tcp  N devices each streaming to one monitor, everything over TCP.
//   relay-udp  the same with the devices (and with monitors=udp the monitors) on packet-stream
//              sessions over UDP; then a raw UDP relay (recvfrom and sendto on one thread) with
//              as many senders at the same rate, and the server's packets per core against it.
//              The peers run the project's own packet stream (window 512, resends and
//              acknowledgements as a device's), over hubs of the generator. Besides the rates:
//              the datagrams the server read and sent per delivered packet (from the peers'
//              own counts and the drops at the server's socket in /proc/PID/net/udp) and those
//              drops per second. input_threads=N sets the server's input threads (and so its
//              UDP sockets); pool=N its binary packet pool.
//   relay-overload  relay-udp's fleet (TCP monitors unless monitors=udp, input_threads=1) at rising rates
//              (start_pps, step_percent) until one loses more than loss_free_per_mille; the
//              capacity is the delivered rate of the highest loss-free one. Then the devices
//              offer twice that rate: the delivered rate there against the capacity (goal
//              >= 0.9), with the datagrams read per delivered packet and the server's CPU per
//              delivered packet against the capacity's. A rate that loses is measured twice
//              before it ends the search. perf=<file> records a profile of the server meanwhile.
//              Then the relay at fixed offered rates for the whole fleet (fixed_rates, default
//              30000,45000,60000,90000 packets a second; fixed_settle and fixed_window seconds),
//              each from a quiet relay: the delivered rate and the delivered rate per core of the
//              server. search=0 leaves out the capacity search and its twice.
//              relay-tcp, relay-udp and each step of relay-overload print where the server's binary
//              packets are a second before the end of the measured window, from the census on the
//              administrator's pool page (one fetch a window): "<name>.pool_census: free N, kept N,
//              held for resending N, waiting N, behind gaps N, in flight N of SIZE".
//   fdlimit    the server with a low open files limit (nofile_server=300) flooded with more
//              connections than it can hold: its CPU, its accept failure log lines, and whether
//              the connections it holds are still served (a kept HTTP connection's latency).
//   limits     connections per source address, unidentified connections in all, and peers
//              that never identify (a slow HTTP header, node attributes asking for an hour)
//              against the server's default connection limits: how many it holds, over time.
//   closestorm N registered devices fall silent at once and time out together: how long the
//              server takes to close them and the latency of plain HTTP requests meanwhile
//              (one new connection per request every probe_ms, default 10), against the same
//              probes before the closing: the ratio of the p99s.
//   waves      waves of N device connections that register and go: the server's RSS after
//              each wave.
//   dropall    N registered devices (udp=1: over packet-stream sessions) and a few monitors;
//              the devices leave at once: how long until every monitor was told of every lost
//              device, and the server's CPU meanwhile; then the fleet comes back and the server
//              is stopped with it: whether it ends cleanly, without its watchdog.
//   adminpages N registered devices (default 10,000) and a few monitors; the administrator logs
//              into /admin and fetches the list pages again and again (connected devices and
//              users at several "from" values, and the connections and calls pages unless they
//              answer 404): per page the median and largest latency and the bytes; and the
//              round trip of a test message from pinging devices and monitors without and with
//              the pages being fetched, and their ratio.
//   sleepers   N battery devices (default 2,000), each with a sleep action in the settings file,
//              register (a status each) at a fixed rate and then all leave at once: for the
//              arrivals and for the departures, the server's CPU seconds and the wall time until
//              it is quiet again (a second with less than 2% of a core).
// server_cores=LIST and generator_cores=LIST (as taskset's, "2-3,6") pin the server and the
// generator; each run prints the load average at its start and does not count above 1.5.
// Figures are printed as "name: value" lines. The existing scenarios run with the connection
// limits off (all their peers come from one address).

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <deque>
#include <sstream>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Runtime/SendingContextThread.h"
#include "Support/PacketStreamDispatch.h"
#include "Wire/BiPacketStream.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/BinaryPacketsPool.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/PacketStreamHub.h"
#include "Wire/MediaPacket.h"
#include "Wire/MonitorIdentification.h"

#include "Runtime/MD5Hash.h"

#include "AdminSiteClient.h"
#include "LoadSupport.h"
#include "SendingPacketsHub.h"

namespace
{

using namespace loadbench;

const int PAYLOAD_SIZE = 1000;
const int FIRST_DEVICE = 100000;

// ---------------------------------------------------------------------------------------------
// Messages, as the devices and monitors of the tests send them.

std::string DeviceRegistration(int device, bool udp)
{
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = device;
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    status.m_wsDeviceName = L"Load device " + std::to_wstring(device);
    status.m_vVideoChannels.resize(1);
    status.m_vVideoChannels[0].m_bEnabled = true;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iFrameRate = 25;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iBitrate = 1000000;
    return NodeAttributes(L"Device Program", udp) + Frame(Text(configuration)) + Frame(Text(status));
}

std::wstring UserName(int user) { return L"user" + std::to_wstring(user); }
std::wstring UserPassword(int user) { return L"pw" + std::to_wstring(user); }

std::string StartStreaming(int device)
{
    SCaptureDeviceCommand start;
    start.m_ectType = SCaptureDeviceCommand::CT_START_STREAMING;
    start.m_iDeviceID = device;
    start.m_sctMediaType = SCT_VIDEO_STREAM;
    start.m_iIndex = 0;
    return Frame(Text(start));
}

// The server's tables: users "user<i>" (password "pw<i>") each watch their device at level
// Passive; listed users only, and no level on devices without a row (as in a fleet where each
// user sees their own devices).
std::string Parameters(const std::vector<std::pair<int, int>>& userDevices)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
    int users = 0;
    for (const auto& entry : userDevices)
        users = std::max(users, entry.first + 1);
    tables.SetNumUserEntries(users);
    for (int user = 0; user < users; ++user)
        tables.SetUserEntry(user, UserName(user), UserPassword(user), false);
    tables.SetNumUserDeviceAccessPermissionEntries(static_cast<int>(userDevices.size()));
    for (size_t i = 0; i < userDevices.size(); ++i)
        tables.SetUserDeviceAccessPermissionEntry(static_cast<int>(i), UserName(userDevices[i].first),
                                                  userDevices[i].second, EDAL_LEVEL_PASSIVE);
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    return XMLText(document);
}

// The load comes from one address: the per-address and unidentified limits are off.
std::string NoLimitsElement() { return ConnectionLimitsElement(0, 0, 0, 30); }
std::string NoConnectionLimits() { return SettingsWith(NoLimitsElement()); }

// ---------------------------------------------------------------------------------------------
// Peers: one simulated device or monitor on a TCP connection or a packet-stream session.

class CPeer;
using CWorker = CEpollWorker<CPeer>;

struct SCounters : SConnectionCounters
{
    std::atomic<long long> m_llMediaSent{0};
    std::atomic<long long> m_llMediaSkipped{0}; // not sent: the device's own output backed up
    std::atomic<long long> m_llMediaReceived{0};
    std::atomic<int> m_iConnecting{0};
    std::atomic<long long> m_llConnectMicroseconds{0}; // summed over the connections made
    std::atomic<int> m_iIntroduced{0};
    std::atomic<int> m_iStreamStarted{0};
    std::atomic<int> m_iTestMessages{0};
    std::atomic<int> m_iAlivesSent{0};
    std::atomic<long long> m_llDisconnectionsTold{0}; // "Device Disconnection" messages to monitors
    // Packet-stream sessions: datagrams the peers sent to the server and received from it.
    std::atomic<long long> m_llDatagramsToServer{0};
    std::atomic<long long> m_llDatagramsFromServer{0};
};

SCounters g_counters;

// Round trips of test messages ("Test Message" answered by "Test Message Received"), in
// milliseconds with the time each was sent; a negative time is one not answered in 10 s.
struct SPingSamples
{
    std::mutex m_mutex;
    std::vector<std::pair<Clock::time_point, double>> m_vSamples;
    void Add(Clock::time_point sent, double milliseconds)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vSamples.emplace_back(sent, milliseconds);
    }
};

SPingSamples g_pings;

// The packet-stream side of the peers: the hub a stream takes its packets and its sending
// thread from, and a datagram sender on a peer's connected UDP socket. A device or monitor
// over UDP runs the project's own stream, so that it numbers, acknowledges, resends and paces
// as a device does.
class CPeerStreamHub : public CSendingPacketsHub
{
public:
    explicit CPeerStreamHub(int packets) : CSendingPacketsHub(packets, "Peer Sending Thread") {}
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int Size() { return m_bppPool.GetNumPackets(); }
    int Peak() { return m_bppPool.GetPeakPacketsUsed(); }
};

// The hubs of the generator's peers (kept to the end of the program: streams may still hold
// them when it exits). A peer takes the hub of its device number.
const int PEER_HUBS = 8;

std::vector<CPeerStreamHub*>& PeerStreamHubs()
{
    // Room for every stream's window: a device's pool never runs short before its window does.
    static std::vector<CPeerStreamHub*> s_vHubs = [] {
        std::vector<CPeerStreamHub*> hubs;
        for (int i = 0; i < PEER_HUBS; ++i)
            hubs.push_back(new CPeerStreamHub(static_cast<int>(Option("peer_pool", 160000))));
        return hubs;
    }();
    return s_vHubs;
}

CPeerStreamHub& PeerStreamHub(int device) { return *PeerStreamHubs()[static_cast<size_t>(device) % PEER_HUBS]; }

// The most packets any peer hub had in use, and its size.
std::string PeerHubsPeak()
{
    int peak = 0, size = 0;
    for (CPeerStreamHub* hub : PeerStreamHubs())
    {
        peak = std::max(peak, hub->Peak());
        size = hub->Size();
    }
    return std::to_string(peak) + " of " + std::to_string(size);
}

class CPeerDatagramSender : public IPacketsSender
{
public:
    explicit CPeerDatagramSender(int fd) : m_fd(fd) {}
    void Disconnect() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fd = -1;
    }
    bool SetTarget(const char*, bool, bool, int) override { return true; }
    int Send(const void* data, int length, IDataTransportHandler* handler, ITrailingBuffersProvider*) override
    {
        ssize_t sent = -1;
        int error = EBADF;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_fd >= 0)
            {
                sent = send(m_fd, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
                error = sent < 0 ? errno : 0;
            }
        }
        if (sent >= 0)
            ++g_counters.m_llDatagramsToServer;
        int count = static_cast<int>(sent);
        if (handler)
            handler->HandleTransportDone(data, count, sent < 0 ? error : 0);
        return count;
    }
    const char* GetPreciseRemoteAddress() override { return "127.0.0.1"; }
    int GetLocalPortNumber() override { return 0; }
    bool IsReadyToSend() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fd >= 0;
    }

private:
    std::mutex m_mutex;
    int m_fd;
};

class CPeer : public SPeerBase
{
public:
    CPeer(ERole role, bool udp, int device, int user) : SPeerBase(role, device, user), m_bUdp(udp) {}
    ~CPeer() { Close(false); }

    bool m_bUdp;
    bool m_bReading = true;
    int m_iRcvBuf = 0;           // SO_RCVBUF before connect, 0 for the default
    double m_dPacketsPerSecond = 0; // device media rate, 0 for none
    Clock::time_point m_tpCloseAt = Clock::time_point::max();
    int m_iAliveSeconds = 17;    // the device side's keep-alive time for T = 60
    bool m_bRegister = true;     // a device that only announces itself registers no device
    long long m_llReceived = 0;  // media packets received (monitor)
    int m_iPingMs = 0;           // a test message every that many ms (0: none)

    bool Open(CWorker& worker);
    void Close(bool byServer);
    void OnEvents(unsigned events)
    {
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
            OnReadable();
        if (events & EPOLLOUT)
            OnWritable();
    }
    void OnReadable();
    void OnWritable();
    void OnConnected();
    void Tick(Clock::time_point now);
    void StopReading();
    // Says one last thing now, then neither reads nor sends any more, as a peer whose network
    // went away: the server hears the last of all such peers in the same second.
    void Silence()
    {
        SendBytes(Maintenance(SMaintenanceMessage::MMT_ALIVE));
        StopReading();
        m_tpNextAlive = Clock::time_point::max();
        m_dPacketsPerSecond = 0;
    }
    void StartMedia(double rate)
    {
        m_dPacketsPerSecond = rate;
        m_tpNextMedia = Clock::now();
    }

private:
    void SendBytes(const std::string& bytes);
    void FlushTcp();
    void TakeStreamBytes(const char* data, size_t length);
    void TakeText(const std::string& text);
    void UpdateInterest();

    // Packet-stream session: hands waiting messages to the stream while it takes them.
    void PumpStream();

    CWorker* m_pWorker = nullptr;
    Clock::time_point m_tpConnectStarted;
    std::string m_sTextTail;
    bool m_bIntroduced = false;
    Clock::time_point m_tpNextMedia;
    unsigned int m_uiMediaIndex = 0;
    std::unique_ptr<servertest::CMediaFrameTemplate> m_pFrames;
    bool m_bPingOut = false;
    Clock::time_point m_tpPingSent;
    Clock::time_point m_tpNextPing;

    // Packet-stream session: the project's own stream, client side, with a hub of the load
    // generator (packet pool and sending thread) and a sender on the peer's socket. Messages
    // wait here while the stream has no room for them.
    static const size_t MAX_PENDING = 2000;
    static const unsigned int STREAM_WINDOW = 512; // as the server's sessions have by default
    bool m_bStreamStarted = false;
    CBiPacketStream* m_pStream = nullptr;      // counted
    CPeerDatagramSender* m_pSender = nullptr; // counted
    std::deque<std::string> m_dqPending;
    void ReadDatagrams();
    void EndStream();
};

bool CPeer::Open(CWorker& worker)
{
    m_pWorker = &worker;
    // A stream peer's socket holds its window (as the server's does): a busy generator thread
    // does not lose what the server sent.
    static const int STREAM_SOCKET_BUFFER = 1 << 20;
    m_fd = ConnectLoopback(m_bUdp, m_iRcvBuf > 0 || !m_bUdp ? m_iRcvBuf : STREAM_SOCKET_BUFFER);
    if (m_fd < 0)
        return false;
    m_bConnecting = true;
    ++g_counters.m_iConnecting;
    m_bOpen = true;
    m_tpConnectStarted = Clock::now();
    m_bWantWrite = true;
    Watch(worker.Epoll(), EPOLL_CTL_ADD, m_fd, this, EPOLLIN | EPOLLOUT);
    return true;
}

void CPeer::OnConnected()
{
    int error = ConnectError(m_fd);
    m_bConnecting = false;
    --g_counters.m_iConnecting;
    if (error != 0)
    {
        ++g_counters.m_iConnectFailures;
        epoll_ctl(m_pWorker->Epoll(), EPOLL_CTL_DEL, m_fd, nullptr);
        close(m_fd);
        m_fd = -1;
        m_bOpen = false;
        return;
    }
    ++g_counters.m_iConnected;
    g_counters.m_llConnectMicroseconds +=
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_tpConnectStarted).count();
    Clock::time_point now = Clock::now();
    // Keep-alives spread over the period.
    m_tpNextAlive = now + std::chrono::milliseconds(1000 * m_iAliveSeconds / 2 + std::rand() % (1000 * m_iAliveSeconds));
    if (m_eRole == DEVICE)
        m_pFrames.reset(new servertest::CMediaFrameTemplate(m_iDevice, PAYLOAD_SIZE, 20000));
    if (m_bUdp)
    {
        // Client Start now and every 2 s until the server answers.
        m_pSender = new AutoDeleteThreadObjectImpl<CPeerDatagramSender>(m_fd);
        m_pSender->AddRef();
        m_pStream = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
        m_pStream->AddRef();
        m_pStream->SetProtocolManagement(&PeerStreamHub(m_iDevice));
        m_pStream->SetPacketsSender(m_pSender);
        m_pStream->SetRemoteAddress("127.0.0.1", UDP_PORT);
        m_pStream->AllocatePacketsMap(STREAM_WINDOW);
        m_pStream->Connect(nullptr, false, 0, nullptr);
    }
    if (m_eRole == DEVICE && !m_bRegister)
        SendBytes(Maintenance(SMaintenanceMessage::MMT_NODE_ATTRIBUTES));
    else if (m_eRole == DEVICE)
        SendBytes(DeviceRegistration(m_iDevice, m_bUdp));
    else
        SendBytes(MonitorLogin(UserName(m_iUser), UserPassword(m_iUser), m_bUdp));
    UpdateInterest();
}

void CPeer::Close(bool byServer)
{
    if (m_fd < 0)
        return;
    bool counted = !m_bConnecting;
    if (m_bConnecting)
        --g_counters.m_iConnecting;
    m_bConnecting = false;
    EndStream();
    if (m_pWorker)
        epoll_ctl(m_pWorker->Epoll(), EPOLL_CTL_DEL, m_fd, nullptr);
    close(m_fd);
    m_fd = -1;
    if (m_bOpen && counted)
    {
        --g_counters.m_iConnected;
        if (byServer)
            ++g_counters.m_iClosedByServer;
    }
    m_bOpen = false;
}

void CPeer::UpdateInterest()
{
    bool want = (!m_bUdp && m_oOut.Pending() > 0) || m_bConnecting;
    if (want == m_bWantWrite || m_fd < 0)
        return;
    m_bWantWrite = want;
    Watch(m_pWorker->Epoll(), EPOLL_CTL_MOD, m_fd, this, (m_bReading ? EPOLLIN : 0u) | (want ? EPOLLOUT : 0u));
}

void CPeer::StopReading()
{
    m_bReading = false;
    if (m_fd < 0)
        return;
    Watch(m_pWorker->Epoll(), EPOLL_CTL_MOD, m_fd, this, m_bWantWrite ? EPOLLOUT : 0u);
}

void CPeer::SendBytes(const std::string& bytes)
{
    if (!m_bOpen && m_fd < 0)
        return;
    if (m_bUdp)
    {
        if (m_dqPending.size() < MAX_PENDING)
            m_dqPending.push_back(bytes);
        PumpStream();
        return;
    }
    m_oOut.Append(bytes);
    FlushTcp();
}

void CPeer::FlushTcp()
{
    if (!m_oOut.Flush(m_fd))
    {
        Close(true);
        return;
    }
    UpdateInterest();
}

void CPeer::OnWritable()
{
    if (m_bConnecting)
        OnConnected();
    else if (m_bOpen)
        FlushTcp();
}

void CPeer::OnReadable()
{
    if (m_bConnecting)
    {
        OnConnected();
        if (!m_bOpen)
            return;
    }
    if (!m_bOpen)
        return;
    if (m_bUdp)
    {
        ReadDatagrams();
        return;
    }
    bool standing = ReadAvailable(m_fd, [this](const char* data, size_t length) {
        TakeStreamBytes(data, length);
        return m_bOpen;
    });
    if (!standing)
        Close(true);
}

void CPeer::TakeStreamBytes(const char* data, size_t length)
{
    m_sIn.append(data, length);
    TakeFrames(
        m_sIn,
        [this](const char* payload, size_t size) {
            if (!IsBinaryPacket(payload, size))
                TakeMessage(payload, size, 1 << 20, g_counters.m_llMalformed,
                            [this](const std::string& text) { TakeText(text); });
            else if (static_cast<unsigned char>(payload[3]) == SBinaryPacketFields::BPT_VIDEO)
            {
                ++m_llReceived;
                ++g_counters.m_llMediaReceived;
            }
        },
        // Plain XML outside frames.
        [this](const char* stray, size_t size) { TakeText(std::string(stray, size)); });
}

void CPeer::TakeText(const std::string& text)
{
    std::string seen = m_sTextTail + text;
    m_sTextTail = seen.size() > 64 ? seen.substr(seen.size() - 64) : seen;
    if (m_bPingOut && text.find("Test Message Received") != std::string::npos)
    {
        m_bPingOut = false;
        g_pings.Add(m_tpPingSent, std::chrono::duration<double, std::milli>(Clock::now() - m_tpPingSent).count());
    }
    if (seen.find("\"Test Message\"") != std::string::npos)
    {
        ++g_counters.m_iTestMessages;
        SendBytes(Maintenance(SMaintenanceMessage::MMT_TEST_MESSAGE_RECEIVED));
    }
    if (m_eRole != MONITOR)
        return;
    if (text.find("Device Disconnection") != std::string::npos)
        ++g_counters.m_llDisconnectionsTold;
    if (LoginAccepted(seen, m_bLoggedIn, g_counters))
        SendBytes(Maintenance(SMaintenanceMessage::MMT_READY));
    if (m_bLoggedIn && !m_bIntroduced && seen.find("vuz:CaptureDeviceConfig") != std::string::npos)
    {
        m_bIntroduced = true;
        ++g_counters.m_iIntroduced;
        SendBytes(StartStreaming(m_iDevice));
        ++g_counters.m_iStreamStarted;
    }
}

void CPeer::Tick(Clock::time_point now)
{
    if (!m_bOpen || m_bConnecting)
        return;
    if (now >= m_tpCloseAt)
    {
        Close(false);
        return;
    }
    if (m_bUdp)
        PumpStream();
    if (m_iPingMs > 0 && (m_eRole == DEVICE || m_bLoggedIn))
    {
        if (m_bPingOut && now - m_tpPingSent > std::chrono::seconds(10))
        {
            m_bPingOut = false;
            g_pings.Add(m_tpPingSent, -1);
        }
        if (!m_bPingOut && now >= m_tpNextPing)
        {
            m_bPingOut = true;
            m_tpPingSent = now;
            m_tpNextPing = now + std::chrono::milliseconds(m_iPingMs);
            SendBytes(Maintenance(SMaintenanceMessage::MMT_TEST_MESSAGE));
        }
    }
    if (m_dPacketsPerSecond > 0 && m_pFrames && m_pFrames->Valid())
    {
        auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / m_dPacketsPerSecond));
        // A peer far behind (a stalled generator) does not burst to catch up.
        if (now - m_tpNextMedia > std::chrono::seconds(1))
            m_tpNextMedia = now;
        while (m_tpNextMedia <= now && m_bOpen)
        {
            bool backedUp = m_bUdp ? m_dqPending.size() >= MAX_PENDING / 2 : m_oOut.Pending() > (256u << 10);
            if (backedUp)
                ++g_counters.m_llMediaSkipped;
            else
            {
                SendBytes(m_pFrames->Next(m_uiMediaIndex++));
                ++g_counters.m_llMediaSent;
            }
            m_tpNextMedia += period;
        }
        m_tpNextAlive = now + std::chrono::seconds(m_iAliveSeconds);
    }
    else if (now >= m_tpNextAlive)
    {
        SendBytes(Maintenance(SMaintenanceMessage::MMT_ALIVE));
        ++g_counters.m_iAlivesSent;
        m_tpNextAlive = now + std::chrono::seconds(m_iAliveSeconds);
    }
}

void CPeer::PumpStream()
{
    if (!m_pStream)
        return;
    if (!m_bStreamStarted && m_pStream->GetConnectionStatus() == IConnection::CS_CONNECTION_OPEN)
        m_bStreamStarted = true;
    // The stream takes a message whole or not at all (window or packets full).
    while (!m_dqPending.empty() &&
           m_pStream->Send(m_dqPending.front().data(), static_cast<int>(m_dqPending.front().size()), nullptr) > 0)
        m_dqPending.pop_front();
}

void CPeer::ReadDatagrams()
{
    CPeerStreamHub& hub = PeerStreamHub(m_iDevice);
    char spare[4096];
    for (int round = 0; round < 64 && m_bOpen; ++round)
    {
        // Into a packet of the pool, as the server's listener reads; without one the datagram
        // is read and dropped, as the server drops it when its pool is empty.
        SBinaryPacketFields* packet = hub.AllocateBinaryPacket(SBinaryPacketFields::BPT_RECEIVE_BUFFER);
        void* buffer = packet ? static_cast<void*>(packet->m_mbpBuffer.GetData()) : spare;
        size_t size = packet ? packet->m_mbpBuffer.GetSize() : sizeof(spare);
        ssize_t length = recv(m_fd, buffer, size, MSG_DONTWAIT);
        if (length <= 0)
        {
            if (packet)
                packet->ReturnPacket();
            if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED))
                return;
            Close(true);
            return;
        }
        ++g_counters.m_llDatagramsFromServer;
        if (!packet)
            continue;
        bool returnPacket = true;
        stream_test::SStreamPacketOutcome outcome;
        if (packet->ReadItemsFromPacket(buffer, static_cast<int>(length)) == SBinaryPacketFields::BPR_OK)
            outcome = stream_test::DispatchStreamPacket(*m_pStream, packet, returnPacket);
        if (returnPacket)
            packet->ReturnPacket();
        if (outcome.m_bReset || outcome.m_bEnded)
        {
            Close(true);
            return;
        }
        if (outcome.m_bReadable)
        {
            char bytes[16384];
            int count;
            while (m_bOpen && m_pStream && (count = m_pStream->Receive(bytes, sizeof(bytes))) > 0)
                TakeStreamBytes(bytes, static_cast<size_t>(count));
        }
        PumpStream();
    }
}

void CPeer::EndStream()
{
    // The stream sends its End and lets go of its tasks, the hub and the sender.
    if (m_pStream)
    {
        m_pStream->Disconnect();
        m_pStream->ReleaseExternalObjects();
        m_pStream->Release();
        m_pStream = nullptr;
    }
    if (m_pSender)
    {
        m_pSender->Disconnect();
        m_pSender->Release();
        m_pSender = nullptr;
    }
    m_bStreamStarted = false;
}

// ---------------------------------------------------------------------------------------------
// The generator: worker threads in the server's namespace.

class CGenerator : public CLoadGenerator<CPeer>
{
public:
    // The peers tick every 5 ms; closed ones go.
    CGenerator(const std::string& space, int threads)
        : CLoadGenerator(space, threads, {&g_counters, std::chrono::milliseconds(5), true})
    {
    }
};

void ResetCounters()
{
    g_counters.m_llMediaSent = 0;
    g_counters.m_llMediaSkipped = 0;
    g_counters.m_llMediaReceived = 0;
    g_counters.m_iConnected = 0;
    g_counters.m_iConnecting = 0;
    g_counters.m_llConnectMicroseconds = 0;
    g_counters.m_iConnectFailures = 0;
    g_counters.m_iClosedByServer = 0;
    g_counters.m_iLoggedIn = 0;
    g_counters.m_iIntroduced = 0;
    g_counters.m_iStreamStarted = 0;
    g_counters.m_iTestMessages = 0;
    g_counters.m_iAlivesSent = 0;
    g_counters.m_llDisconnectionsTold = 0;
    g_counters.m_llMalformed = 0;
}

// Adds peers at a steady rate per second.
void AddPaced(CGenerator& generator, int count, int perSecond, std::function<std::unique_ptr<CPeer>(int)> make)
{
    Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i)
    {
        Clock::time_point due = start + std::chrono::microseconds(1000000LL * i / perSecond);
        if (due > Clock::now())
            std::this_thread::sleep_until(due);
        generator.Add([make, i]() { return make(i); });
    }
}

void PrintFigures(const char* label, const SProcessFigures& figures)
{
    Say("  %s: rss %ld KB, fds %d, threads %d\n", label, figures.m_lRssKB, figures.m_iFds, figures.m_iThreads);
}

int Threads() { return static_cast<int>(Option("threads", 4)); }

// ---------------------------------------------------------------------------------------------
// Scenarios.

double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// The floor of an idle fleet: what its keep-alive traffic costs at the wire. A process of its
// own (this program run as "keepalive-floor", in the namespace) accepts the devices on the
// server's port and serves them as the server's one input thread would, with nothing else: a
// level-triggered epoll set, one read per readiness (the bytes are dropped), and each
// connection sent one keep-alive frame every 20 seconds of its own, due times kept per second.
// Runs until it is killed.
int RunKeepAliveFloor()
{
    const int period = 20;
    const std::string keepAlive = Maintenance(SMaintenanceMessage::MMT_ALIVE);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(TCP_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 4096) != 0)
        return 1;
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    std::vector<std::vector<int>> due(period + 1);   // connections by second of the ring
    std::vector<epoll_event> events(64);
    std::vector<char> buffer(65536);
    auto start = Clock::now();
    long long second = 0;
    for (;;)
    {
        long long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        int timeout = static_cast<int>(std::max(0LL, (second + 1) * 1000 - elapsed));
        int count = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout);
        for (int e = 0; e < count; ++e)
        {
            int fd = events[e].data.fd;
            if (fd == listener)
            {
                int accepted;
                while ((accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0)
                {
                    epoll_event added{};
                    added.events = EPOLLIN;
                    added.data.fd = accepted;
                    epoll_ctl(epoll, EPOLL_CTL_ADD, accepted, &added);
                    due[(second + period) % (period + 1)].push_back(accepted);
                }
                continue;
            }
            ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            {
                // Its due entry stays; the send to the closed number fails and drops it.
                epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                shutdown(fd, SHUT_RDWR);
            }
        }
        elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        while ((second + 1) * 1000 <= elapsed)
        {
            ++second;
            std::vector<int>& now = due[second % (period + 1)];
            std::vector<int>& later = due[(second + period) % (period + 1)];
            for (int fd : now)
                if (send(fd, keepAlive.data(), keepAlive.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0)
                    later.push_back(fd);
                else
                    close(fd);
            now.clear();
        }
    }
}

// The same fleet against the floor, started in the namespace; its CPU over the window in
// percent of a core (-1: it did not start or took no connection).
double IdleFloor(const std::string& space, int count, int rate, int window)
{
    ResetCounters();
    pid_t floor = fork();
    if (floor == 0)
    {
        int fd = open(("/var/run/netns/" + space).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
            _exit(120);
        char name[] = "bench_ServerLoad";
        char mode[] = "keepalive-floor";
        char* argv[] = {name, mode, nullptr};
        execv("/proc/self/exe", argv);
        _exit(121);
    }
    if (floor < 0)
        return -1;
    auto stop = [floor]() {
        kill(floor, SIGKILL);
        waitpid(floor, nullptr, 0);
    };
    std::this_thread::sleep_for(std::chrono::seconds(1));
    CGenerator generator(space, Threads());
    AddPaced(generator, count, rate, [](int i) {
        return std::unique_ptr<CPeer>(new CPeer(CPeer::DEVICE, false, FIRST_DEVICE + i, 0));
    });
    generator.Sync();
    WaitFor([]() { return g_counters.m_iConnecting == 0; }, 300);
    WaitFor([&]() { return ReadFigures(floor).m_iFds >= g_counters.m_iConnected.load(); }, 300);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    SProcessFigures before = ReadFigures(floor);
    int alivesBefore = g_counters.m_iAlivesSent;
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(window));
    SProcessFigures after = ReadFigures(floor);
    double seconds = Seconds(Clock::now() - start);
    int open = g_counters.m_iConnected;
    Say("idle.floor: %d connections held (%d fds), %d device alives in the window, closed by the floor %d\n", open,
        after.m_iFds, g_counters.m_iAlivesSent - alivesBefore, g_counters.m_iClosedByServer.load());
    generator.ForEachPeer([](CPeer& peer) { peer.Close(false); });
    stop();
    double cpu = static_cast<double>(after.m_ullCpuTicks - before.m_ullCpuTicks) / sysconf(_SC_CLK_TCK);
    return open > 0 && seconds > 0 ? 100.0 * cpu / seconds : -1;
}

bool Idle()
{
    const int count = static_cast<int>(Option("devices", 10000));
    const int rate = static_cast<int>(Option("rate", 2000));
    const int window = static_cast<int>(Option("window", 60));
    const bool registering = Option("register", 1) != 0;
    Say("== idle: %d device connections%s, keep-alives only; load average %.1f\n", count,
        registering ? "" : " that do not register", LoadAverage());
    ResetCounters();
    CServer server;
    if (!server.Start(NoConnectionLimits()))
        return false;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    SProcessFigures before = server.Figures();
    PrintFigures("before", before);
    CGenerator generator(server.Namespace(), Threads());
    Clock::time_point begin = Clock::now();
    AddPaced(generator, count, rate, [registering](int i) {
        std::unique_ptr<CPeer> peer(new CPeer(CPeer::DEVICE, false, FIRST_DEVICE + i, 0));
        peer->m_bRegister = registering;
        return peer;
    });
    generator.Sync();
    WaitFor([]() { return g_counters.m_iConnecting == 0; }, 300);
    Say("  connected %d of %d in %.1f s (failures %d, still connecting %d, mean connect time %.1f ms)\n",
        g_counters.m_iConnected.load(), count, Seconds(Clock::now() - begin), g_counters.m_iConnectFailures.load(),
        g_counters.m_iConnecting.load(),
        g_counters.m_iConnected > 0 ? g_counters.m_llConnectMicroseconds / 1000.0 / g_counters.m_iConnected : 0.0);
    // A connection counts as connected once the system completed it; the server may still be
    // accepting its backlog. The window starts once it holds them all.
    Clock::time_point accepting = Clock::now();
    bool accepted = WaitFor([&]() { return server.Figures().m_iFds >= g_counters.m_iConnected.load(); }, 300);
    Say("  the server held them all %.1f s later%s\n", Seconds(Clock::now() - accepting),
        accepted ? "" : " (not within 300 s)");
    // Registration and the first replies settle.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    SProcessFigures loaded = server.Figures();
    PrintFigures("connected", loaded);
    SCpuSpan span;
    span.Begin(server);
    int alivesBefore = g_counters.m_iAlivesSent;
    int testsBefore = g_counters.m_iTestMessages;
    for (int second = 10; second <= window; second += 10)
    {
        std::this_thread::sleep_until(span.m_tpStart + std::chrono::seconds(second));
        Say("  t=%ds cpu %.2f%% of one core, open %d, closed by server %d\n", second, span.PercentOfCore(server),
            g_counters.m_iConnected.load(), g_counters.m_iClosedByServer.load());
    }
    SProcessFigures after;
    double cpu = span.PercentOfCore(server, &after);
    int open = g_counters.m_iConnected;
    Say("idle.connections: %d\n", open);
    Say("idle.closed_by_server: %d\n", g_counters.m_iClosedByServer.load());
    Say("idle.rss_before_kb: %ld\n", before.m_lRssKB);
    Say("idle.rss_after_kb: %ld\n", after.m_lRssKB);
    Say("idle.rss_per_connection_kb: %.1f (goal <= 64)\n",
        open > 0 ? static_cast<double>(after.m_lRssKB - before.m_lRssKB) / open : 0.0);
    Say("idle.fds: %d\n", after.m_iFds);
    Say("idle.cpu_percent_of_core: %.2f over %d s (goal < 5)\n", cpu, window);
    Say("idle.device_alives_sent: %d, test_messages_answered: %d in the window\n",
        g_counters.m_iAlivesSent - alivesBefore, g_counters.m_iTestMessages - testsBefore);
    Say("idle.server_sockets: %s\n", server.Sockets().c_str());
    generator.ForEachPeer([](CPeer& peer) { peer.Close(false); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    PrintFigures("all closed", server.Figures());
    bool stopped = server.Stop();
    // The floor in the same run, on the server's port once the server has gone (floor=0: none).
    if (registering && Option("floor", 1) != 0)
    {
        double floorCpu = IdleFloor(server.Namespace(), count, rate, window);
        Say("idle.floor_cpu_percent_of_core: %.2f over %d s\n", floorCpu, window);
        Say("idle.server_to_floor: %.2f times the floor's CPU\n", floorCpu > 0 ? cpu / floorCpu : 0.0);
    }
    return stopped;
}

bool Churn()
{
    const int rate = static_cast<int>(Option("rate", 1000));
    const int seconds = static_cast<int>(Option("seconds", 30));
    const int rounds = static_cast<int>(Option("rounds", 2));
    const int lifeMs = static_cast<int>(Option("life_ms", 1000));
    const int ids = static_cast<int>(Option("ids", 5000));
    Say("== churn: %d connections per second for %d s (x%d rounds), each registers and drops after ~%d ms; "
        "device identifiers from a pool of %d; load average %.1f\n",
        rate, seconds, rounds, lifeMs, ids, LoadAverage());
    ResetCounters();
    CServer server;
    if (!server.Start(NoConnectionLimits()))
        return false;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    SProcessFigures before = server.Figures();
    PrintFigures("before", before);
    CGenerator generator(server.Namespace(), Threads());
    int next = 0;
    for (int round = 1; round <= rounds; ++round)
    {
        Clock::time_point start = Clock::now();
        int count = rate * seconds;
        AddPaced(generator, count, rate, [&next, lifeMs, ids](int i) {
            std::unique_ptr<CPeer> peer(new CPeer(CPeer::DEVICE, false, FIRST_DEVICE + (next + i) % ids, 0));
            peer->m_tpCloseAt = Clock::now() + std::chrono::milliseconds(lifeMs / 2 + std::rand() % (lifeMs + 1));
            return peer;
        });
        next += count;
        double took = Seconds(Clock::now() - start);
        WaitFor([]() { return g_counters.m_iConnected == 0 && g_counters.m_iConnecting == 0; }, 60);
        // The server ends what it saw end.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        SProcessFigures after = server.Figures();
        Say("  round %d: %d connections in %.1f s (failures %d, closed by server %d, mean connect time %.1f ms)\n",
            round, count, took, g_counters.m_iConnectFailures.load(), g_counters.m_iClosedByServer.load(),
            g_counters.m_llConnectMicroseconds / 1000.0 / std::max(1, count * round));
        PrintFigures("after", after);
        Say("churn.round%d.fds_delta: %d\n", round, after.m_iFds - before.m_iFds);
        Say("churn.round%d.rss_delta_kb: %ld\n", round, after.m_lRssKB - before.m_lRssKB);
        Say("churn.round%d.threads_delta: %d\n", round, after.m_iThreads - before.m_iThreads);
        Say("churn.round%d.server_sockets: %s\n", round, server.Sockets().c_str());
    }
    // Contexts made and ended, from the server's own log of connection beginnings and endings.
    bool stopped = server.Stop();
    Say("churn.logged_connection_beginnings: %ld\n", server.CountInLogs("Reliable Connection Beginning"));
    Say("churn.logged_connection_endings: %ld\n", server.CountInLogs("Reliable Connection Ending"));
    return stopped;
}

bool Slow()
{
    const int stalled = static_cast<int>(Option("stalled", 1000));
    const int readers = static_cast<int>(Option("readers", 10));
    const double rate = static_cast<double>(Option("pps", 50));
    const int window = static_cast<int>(Option("window", 60));
    const int rcvbuf = static_cast<int>(Option("rcvbuf", 4096));
    const int device = FIRST_DEVICE;
    Say("== slow monitors: one device at %.0f packets/s of %d bytes, %d monitors stop reading (SO_RCVBUF %d), "
        "%d keep reading; load average %.1f\n",
        rate, PAYLOAD_SIZE, stalled, rcvbuf, readers, LoadAverage());
    ResetCounters();
    std::vector<std::pair<int, int>> access;
    for (int user = 0; user < stalled + readers; ++user)
        access.emplace_back(user, device);
    CServer server;
    if (!server.Start(AddToSettings(Parameters(access), NoLimitsElement())))
        return false;
    CGenerator generator(server.Namespace(), Threads());
    CPeer* devicePeer = nullptr;
    generator.Add([&devicePeer, device]() {
        std::unique_ptr<CPeer> peer(new CPeer(CPeer::DEVICE, false, device, 0));
        devicePeer = peer.get();
        return peer;
    });
    generator.Sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    AddPaced(generator, stalled + readers, 1000, [stalled, rcvbuf, device](int i) {
        std::unique_ptr<CPeer> peer(new CPeer(CPeer::MONITOR, false, device, i));
        if (i < stalled)
            peer->m_iRcvBuf = rcvbuf;
        return peer;
    });
    if (!WaitFor([&]() { return g_counters.m_iStreamStarted >= stalled + readers; }, 60))
        Say("  only %d of %d monitors started the stream (logged in %d)\n", g_counters.m_iStreamStarted.load(),
            stalled + readers, g_counters.m_iLoggedIn.load());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    SProcessFigures before = server.Figures();
    PrintFigures("monitors in, before the stream", before);
    generator.ForEachPeer([rate](CPeer& peer) {
        if (peer.m_eRole == CPeer::DEVICE)
            peer.StartMedia(rate);
    });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // The stalled monitors stop reading.
    generator.ForEachPeer([](CPeer& peer) {
        if (peer.m_eRole == CPeer::MONITOR && peer.m_iRcvBuf > 0)
            peer.StopReading();
    });
    SProcessFigures stalledStart = server.Figures();
    PrintFigures("streaming, monitors stall", stalledStart);
    long long sentStart = g_counters.m_llMediaSent;
    long long skippedStart = g_counters.m_llMediaSkipped;
    std::vector<long long> readerStart;
    generator.ForEachPeer([&readerStart](CPeer& peer) {
        if (peer.m_eRole == CPeer::MONITOR && peer.m_iRcvBuf == 0)
            readerStart.push_back(peer.m_llReceived);
    });
    SCpuSpan span;
    span.Begin(server);
    SProcessFigures last;
    for (int second = 10; second <= window; second += 10)
    {
        std::this_thread::sleep_until(span.m_tpStart + std::chrono::seconds(second));
        last = server.Figures();
        Say("  t=%ds rss %ld KB (+%.1f KB per stalled monitor), device sent %lld\n", second, last.m_lRssKB,
            static_cast<double>(last.m_lRssKB - before.m_lRssKB) / stalled, g_counters.m_llMediaSent - sentStart);
    }
    double elapsed = Seconds(Clock::now() - span.m_tpStart);
    double cpu = span.PercentOfCore(server);
    std::vector<long long> readerEnd;
    generator.ForEachPeer([&readerEnd](CPeer& peer) {
        if (peer.m_eRole == CPeer::MONITOR && peer.m_iRcvBuf == 0)
            readerEnd.push_back(peer.m_llReceived);
    });
    double deviceRate = (g_counters.m_llMediaSent - sentStart) / elapsed;
    double slowest = 1e18, fastest = 0;
    for (size_t i = 0; i < readerEnd.size() && i < readerStart.size(); ++i)
    {
        double readerRate = (readerEnd[i] - readerStart[i]) / elapsed;
        slowest = std::min(slowest, readerRate);
        fastest = std::max(fastest, readerRate);
    }
    Say("slow.device_packets_per_second: %.1f (asked %.0f; not sent because its own output backed up: %lld)\n",
        deviceRate, rate, g_counters.m_llMediaSkipped - skippedStart);
    Say("slow.reading_monitors_packets_per_second: min %.1f max %.1f (%zu monitors)\n", slowest, fastest,
        readerEnd.size());
    Say("slow.rss_per_stalled_monitor_kb: %.1f (goal <= 300; from monitors logged in to the end)\n",
        static_cast<double>(last.m_lRssKB - before.m_lRssKB) / stalled);
    Say("slow.rss_growth_while_stalled_kb: %ld\n", last.m_lRssKB - stalledStart.m_lRssKB);
    Say("slow.server_cpu_percent_of_core: %.1f\n", cpu);
    Say("slow.closed_by_server: %d\n", g_counters.m_iClosedByServer.load());
    Say("slow.server_sockets: %s\n", server.Sockets().c_str());
    return server.Stop();
}

// A raw UDP relay, the floor of the relay over UDP: as many senders as devices send datagrams
// of the same size at the same rate to one relay socket; one relay thread reads each datagram
// (recvfrom) and sends it on (sendto) to its sender's receiver, as the server's one input
// thread does; the receivers count what arrives. All on this namespace's loopback.
struct SRawRelayFigures
{
    double m_dSentPerSecond = 0;
    double m_dDeliveredPerSecond = 0;
    double m_dLossPercent = 0;
    double m_dRelayCpuPercent = 0;
    double m_dRelayCpuUsPerPacket = 0;
};

int LoopbackUdpSocket(sockaddr_in& bound)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    bound = sockaddr_in{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(bound);
    if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

SRawRelayFigures RawUdpRelay(int pairs, double rate, int payload, int seconds)
{
    SRawRelayFigures figures;
    sockaddr_in relayAddress{};
    int relay = LoopbackUdpSocket(relayAddress);
    std::vector<int> senders(pairs, -1), receivers(pairs, -1);
    std::vector<sockaddr_in> receiverAddresses(pairs);
    std::map<int, int> pairBySenderPort;
    bool ready = relay >= 0;
    for (int i = 0; ready && i < pairs; ++i)
    {
        sockaddr_in senderAddress{};
        senders[i] = LoopbackUdpSocket(senderAddress);
        receivers[i] = LoopbackUdpSocket(receiverAddresses[i]);
        ready = senders[i] >= 0 && receivers[i] >= 0 &&
                connect(senders[i], reinterpret_cast<sockaddr*>(&relayAddress), sizeof(relayAddress)) == 0;
        pairBySenderPort[ntohs(senderAddress.sin_port)] = i;
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> measuring{false};
    std::atomic<long long> sent{0}, delivered{0};
    double relayCpu = 0;
    if (ready)
    {
        timeval wait{0, 100000};
        setsockopt(relay, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        std::thread relayThread([&] {
            // The relay thread stands where the server runs.
            PinToOption("server_cores");
            std::vector<char> buffer(65536);
            double cpuStart = 0;
            bool counting = false;
            while (!stop.load())
            {
                if (!counting && measuring.load())
                {
                    counting = true;
                    cpuStart = ThreadCpuSeconds();
                }
                if (counting && !measuring.load())
                {
                    counting = false;
                    relayCpu = ThreadCpuSeconds() - cpuStart;
                }
                sockaddr_in from{};
                socklen_t length = sizeof(from);
                ssize_t got = recvfrom(relay, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (got <= 0)
                    continue;
                auto found = pairBySenderPort.find(ntohs(from.sin_port));
                if (found == pairBySenderPort.end())
                    continue;
                const sockaddr_in& to = receiverAddresses[found->second];
                sendto(relay, buffer.data(), static_cast<size_t>(got), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            }
        });
        std::thread receiverThread([&] {
            int epoll = epoll_create1(EPOLL_CLOEXEC);
            for (int i = 0; i < pairs; ++i)
            {
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.fd = receivers[i];
                epoll_ctl(epoll, EPOLL_CTL_ADD, receivers[i], &event);
            }
            std::vector<epoll_event> events(256);
            std::vector<char> buffer(65536);
            while (!stop.load())
            {
                int count = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
                for (int e = 0; e < count; ++e)
                    while (recv(events[e].data.fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0)
                        if (measuring.load())
                            ++delivered;
            }
            close(epoll);
        });
        std::thread senderThread([&] {
            // Every sender sends once per period; the period gives the asked rate.
            const auto period = std::chrono::duration<double>(1.0 / rate);
            std::vector<char> datagram(static_cast<size_t>(payload), 'r');
            auto next = Clock::now();
            while (!stop.load())
            {
                for (int i = 0; i < pairs; ++i)
                    if (send(senders[i], datagram.data(), datagram.size(), MSG_DONTWAIT) > 0 && measuring.load())
                        ++sent;
                next += std::chrono::duration_cast<Clock::duration>(period);
                std::this_thread::sleep_until(next);
            }
        });
        // Warm-up, then the measured window.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        measuring = true;
        auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        measuring = false;
        double elapsed = Seconds(Clock::now() - start);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
        senderThread.join();
        relayThread.join();
        receiverThread.join();
        figures.m_dSentPerSecond = sent / elapsed;
        figures.m_dDeliveredPerSecond = delivered / elapsed;
        figures.m_dLossPercent = sent > 0 ? 100.0 * (sent - std::min(sent.load(), delivered.load())) / sent : 0.0;
        figures.m_dRelayCpuPercent = 100.0 * relayCpu / elapsed;
        figures.m_dRelayCpuUsPerPacket = delivered > 0 ? 1e6 * relayCpu / delivered : 0.0;
    }
    for (int fd : senders)
        if (fd >= 0)
            close(fd);
    for (int fd : receivers)
        if (fd >= 0)
            close(fd);
    if (relay >= 0)
        close(relay);
    return figures;
}

// Datagrams the kernel dropped (receive buffer full) at the UDP sockets of a process's network
// namespace: at those bound to the port (the server's) and at all others (the peers').
struct SUdpDrops
{
    long long m_llAtPort = 0;
    long long m_llElsewhere = 0;
};

SUdpDrops UdpDrops(pid_t pid, int port)
{
    SUdpDrops drops;
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::vector<std::string> items;
        for (std::string item; fields >> item;)
            items.push_back(item);
        if (items.size() < 13)
            continue;
        size_t colon = items[1].find(':');
        int local = colon == std::string::npos ? -1 : static_cast<int>(std::strtol(items[1].c_str() + colon + 1, nullptr, 16));
        long long dropped = std::atoll(items.back().c_str());
        (local == port ? drops.m_llAtPort : drops.m_llElsewhere) += dropped;
    }
    return drops;
}

// The namespace's UDP counts (/proc/PID/net/snmp): datagrams delivered to sockets, dropped for a
// full receive buffer, and sent.
struct SUdpTotals
{
    long long m_llIn = 0;
    long long m_llRcvbufErrors = 0;
    long long m_llOut = 0;
};

SUdpTotals UdpTotals(pid_t pid)
{
    SUdpTotals totals;
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/snmp");
    std::string names, values;
    while (std::getline(table, names) && std::getline(table, values))
    {
        if (names.compare(0, 4, "Udp:") != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
        {
            if (name == "InDatagrams")
                totals.m_llIn = std::atoll(value.c_str());
            else if (name == "RcvbufErrors")
                totals.m_llRcvbufErrors = std::atoll(value.c_str());
            else if (name == "OutDatagrams")
                totals.m_llOut = std::atoll(value.c_str());
        }
        break;
    }
    return totals;
}

// perf record of the server for the given seconds, in the background; nothing without a file.
void StartProfile(pid_t pid, const std::string& file, int seconds)
{
    if (file.empty())
        return;
    // perf_graph=dwarf for builds without frame pointers.
    std::string command = "perf record -q -F 499 --call-graph " + TextOption("perf_graph", "fp") + " -p " +
                          std::to_string(pid) + " -o " + file + " -- sleep " +
                          std::to_string(seconds) + " >/dev/null 2>&1 &";
    if (std::system(command.c_str()) != 0)
        Say("  perf could not be started\n");
}

// The element of the administration settings that gives the administrator the password.
std::string AdminPasswordElement(const std::string& password)
{
    std::string hash;
    mu::GetMD5Hash(std::wstring(password.begin(), password.end()), mu::LC_UPPER, hash);
    return "<vuz:AdminPasswordHash>" + hash + "</vuz:AdminPasswordHash>";
}

// The relay scenarios' settings: device i's user may see it, no connection limits, the
// administrator's password, the input threads and the packet pool when given (0: the
// server's own).
std::string RelaySettings(int pairs, int inputThreads, int pool, const std::string& password)
{
    std::vector<std::pair<int, int>> access;
    for (int i = 0; i < pairs; ++i)
        access.emplace_back(i, FIRST_DEVICE + i);
    std::string admin = NoLimitsElement();
    admin.insert(admin.rfind("</vuz:ServerAdminSettings>"), AdminPasswordElement(password));
    if (inputThreads > 0)
        admin.insert(admin.rfind("</vuz:ServerAdminSettings>"),
                     "<vuz:Threads><vuz:Input>" + std::to_string(inputThreads) + "</vuz:Input></vuz:Threads>");
    if (pool > 0)
        admin.insert(admin.rfind("</vuz:ServerAdminSettings>"),
                     "<vuz:PacketsPool vuz:Size=\"" + std::to_string(pool) + "\"/>");
    return AddToSettings(Parameters(access), admin);
}

// Where the server's binary packets are, from the census at the head of the administrator's
// pool page: one fetch near the end of a measured window.
class CPoolCensusReader
{
public:
    CPoolCensusReader(const std::string& space, const std::string& password)
        : m_client(space, TCP_PORT, 10), m_sPassword(password)
    {
    }

    // Before the measuring: the fetches then take no login.
    bool LogIn()
    {
        m_bLoggedIn = m_client.LogIn(m_sPassword);
        return m_bLoggedIn;
    }

    // Sleeps until the end, fetching the census a second before it (half way when the wait is
    // shorter than two seconds): "free N, kept N, held for resending N, waiting N, behind gaps
    // N, in flight N of SIZE", or why there is none.
    std::string SleepUntilEnd(Clock::time_point end)
    {
        Clock::duration left = end - Clock::now();
        Clock::duration lead = std::chrono::seconds(1);
        std::this_thread::sleep_for(left >= 2 * lead ? left - lead : left / 2);
        std::string census = Fetch();
        std::this_thread::sleep_until(end);
        return census;
    }

private:
    std::string Fetch()
    {
        CAdminSiteClient::SAnswer answer;
        // A session the site has let go is opened again once.
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            if (!m_bLoggedIn && !LogIn())
                return "not fetched (the administrator's login failed)";
            answer = m_client.GetPath("/debug/binarypacketspool");
            if (answer.m_iStatus != 403)
                break;
            m_bLoggedIn = false;
        }
        if (answer.m_iStatus != 200)
            return "not fetched (" +
                   (answer.m_sFailure.empty() ? "status " + std::to_string(answer.m_iStatus) : answer.m_sFailure) +
                   ")";
        const char* const labels[] = {"Free", "Kept for missing-packet resends", "Held for resending",
                                      "Waiting to be sent", "Held behind gaps", "In flight", "Pool size"};
        long long figures[7];
        for (int i = 0; i < 7; ++i)
        {
            std::string line = std::string("\n") + labels[i] + ": ";
            size_t at = answer.m_sBody.find(line);
            if (at == std::string::npos)
                return std::string("not fetched (no \"") + labels[i] + "\" on the page)";
            figures[i] = std::atoll(answer.m_sBody.c_str() + at + line.size());
        }
        char text[256];
        std::snprintf(text, sizeof(text),
                      "free %lld, kept %lld, held for resending %lld, waiting %lld, behind gaps %lld, in flight %lld "
                      "of %lld",
                      figures[0], figures[1], figures[2], figures[3], figures[4], figures[5], figures[6]);
        return text;
    }

    CAdminSiteClient m_client;
    std::string m_sPassword;
    bool m_bLoggedIn = false;
};

// A password for the administrator of one run.
std::string RunAdminPassword() { return "bench" + std::to_string(std::rand()); }

bool Relay(bool udpDevices)
{
    const int pairs = static_cast<int>(Option("pairs", 1000));
    const double rate = static_cast<double>(Option("pps", 50));
    const int window = static_cast<int>(Option("window", 20));
    const bool udpMonitors = udpDevices && TextOption("monitors", "tcp") == "udp";
    // The server's input threads (0: its default), and with them its UDP sockets.
    const int inputThreads = static_cast<int>(Option("input_threads", 0));
    // The server's binary packet pool (0: its settings' default).
    const int pool = static_cast<int>(Option("pool", 0));
    const char* name = udpDevices ? "relay_udp" : "relay_tcp";
    Say("== %s: %d devices (%s) each streaming %.0f packets/s of %d bytes to one monitor (%s); "
        "input threads %s; load average %.1f\n",
        name, pairs, udpDevices ? "packet-stream sessions over UDP" : "TCP", rate, PAYLOAD_SIZE,
        udpMonitors ? "packet-stream sessions over UDP" : "TCP",
        inputThreads > 0 ? std::to_string(inputThreads).c_str() : "default", LoadAverage());
    ResetCounters();
    CServer server;
    const std::string password = RunAdminPassword();
    if (!server.Start(RelaySettings(pairs, inputThreads, pool, password)))
        return false;
    CPoolCensusReader census(server.Namespace(), password);
    if (!census.LogIn())
        Say("  the administrator's login failed: no pool census\n");
    SProcessFigures before = server.Figures();
    CGenerator generator(server.Namespace(), Threads());
    AddPaced(generator, pairs, 1000, [udpDevices](int i) {
        return std::unique_ptr<CPeer>(new CPeer(CPeer::DEVICE, udpDevices, FIRST_DEVICE + i, 0));
    });
    generator.Sync();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    AddPaced(generator, pairs, 1000, [udpMonitors](int i) {
        return std::unique_ptr<CPeer>(new CPeer(CPeer::MONITOR, udpMonitors, FIRST_DEVICE + i, i));
    });
    if (!WaitFor([&]() { return g_counters.m_iStreamStarted >= pairs; }, 60))
        Say("  only %d of %d monitors started the stream (logged in %d, introduced %d)\n",
            g_counters.m_iStreamStarted.load(), pairs, g_counters.m_iLoggedIn.load(),
            g_counters.m_iIntroduced.load());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    PrintFigures("connected", server.Figures());
    generator.ForEachPeer([rate](CPeer& peer) {
        if (peer.m_eRole == CPeer::DEVICE)
            peer.StartMedia(rate);
    });
    // Warm-up, then the measured window.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    long long sent0 = g_counters.m_llMediaSent, received0 = g_counters.m_llMediaReceived;
    long long skipped0 = g_counters.m_llMediaSkipped;
    long long toServer0 = g_counters.m_llDatagramsToServer, fromServer0 = g_counters.m_llDatagramsFromServer;
    SUdpDrops drops0 = UdpDrops(server.Pid(), UDP_PORT);
    SUdpTotals totals0 = UdpTotals(server.Pid());
    StartProfile(server.Pid(), TextOption("perf", std::string()), window);
    SCpuSpan span;
    span.Begin(server);
    std::string poolCensus = census.SleepUntilEnd(span.m_tpStart + std::chrono::seconds(window));
    double elapsed = Seconds(Clock::now() - span.m_tpStart);
    double cpu = span.CpuSeconds(server);
    SUdpTotals totals1 = UdpTotals(server.Pid());
    long long sent = g_counters.m_llMediaSent - sent0;
    long long received = g_counters.m_llMediaReceived - received0;
    long long toServer = g_counters.m_llDatagramsToServer - toServer0;
    long long fromServer = g_counters.m_llDatagramsFromServer - fromServer0;
    SUdpDrops drops1 = UdpDrops(server.Pid(), UDP_PORT);
    long long serverDrops = drops1.m_llAtPort - drops0.m_llAtPort;
    long long peerDrops = drops1.m_llElsewhere - drops0.m_llElsewhere;
    SProcessFigures after = server.Figures();
    // What was in flight at the end arrives.
    generator.ForEachPeer([](CPeer& peer) {
        if (peer.m_eRole == CPeer::DEVICE)
            peer.StartMedia(0);
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long long sentAll = g_counters.m_llMediaSent, receivedAll = g_counters.m_llMediaReceived;
    Say("%s.sent_packets_per_second: %.0f (asked %.0f; not sent, device output backed up: %lld)\n", name,
        sent / elapsed, pairs * rate, g_counters.m_llMediaSkipped - skipped0);
    Say("%s.delivered_packets_per_second: %.0f\n", name, received / elapsed);
    Say("%s.loss_percent: %.2f in the window; %.2f over the whole run (%lld sent, %lld delivered)\n", name,
        sent > 0 ? 100.0 * (sent - received) / sent : 0.0,
        sentAll > 0 ? 100.0 * (sentAll - receivedAll) / sentAll : 0.0, sentAll, receivedAll);
    Say("%s.server_cpu_percent_of_core: %.1f\n", name, 100.0 * cpu / elapsed);
    Say("%s.server_cpu_us_per_delivered_packet: %.2f\n", name, received > 0 ? 1e6 * cpu / received : 0.0);
    if (udpDevices)
    {
        // What the server read is what the peers sent it less what its sockets dropped; what it
        // sent is what the peers read plus what their sockets dropped.
        double perDelivered = received > 0 ? 1.0 / static_cast<double>(received) : 0.0;
        Say("%s.server_datagrams_read_per_delivered_packet: %.2f (%lld read)\n", name,
            static_cast<double>(toServer - serverDrops) * perDelivered, toServer - serverDrops);
        Say("%s.server_datagrams_sent_per_delivered_packet: %.2f (%lld sent)\n", name,
            static_cast<double>(fromServer + peerDrops) * perDelivered, fromServer + peerDrops);
        Say("%s.server_socket_drops_per_second: %.0f (peers' sockets: %.0f)\n", name, serverDrops / elapsed,
            peerDrops / elapsed);
        // The kernel's own count for the namespace: what the sockets' drops add up to.
        Say("%s.namespace_udp_per_second: %.0f delivered to sockets, %.0f dropped for a full receive buffer, "
            "%.0f sent\n",
            name, (totals1.m_llIn - totals0.m_llIn) / elapsed, (totals1.m_llRcvbufErrors - totals0.m_llRcvbufErrors) / elapsed,
            (totals1.m_llOut - totals0.m_llOut) / elapsed);
        Say("%s.peer_hub_packets_peak: %s\n", name, PeerHubsPeak().c_str());
    }
    Say("%s.pool_census: %s\n", name, poolCensus.c_str());
    Say("%s.rss_kb: %ld (before %ld)\n", name, after.m_lRssKB, before.m_lRssKB);
    Say("%s.closed_by_server: %d, malformed frames: %lld\n", name, g_counters.m_iClosedByServer.load(),
        g_counters.m_llMalformed.load());
    bool stopped = server.Stop();
    if (udpDevices)
    {
        // The floor in the same run, with the same devices, rate, size and window.
        SRawRelayFigures raw = RawUdpRelay(pairs, rate, PAYLOAD_SIZE, window);
        double serverUs = received > 0 ? 1e6 * cpu / received : 0.0;
        Say("%s.raw_relay: sent %.0f/s, delivered %.0f/s, loss %.2f%%, relay thread %.1f%% of a core, "
            "%.2f us per delivered packet\n",
            name, raw.m_dSentPerSecond, raw.m_dDeliveredPerSecond, raw.m_dLossPercent, raw.m_dRelayCpuPercent,
            raw.m_dRelayCpuUsPerPacket);
        Say("%s.server_to_raw_relay: %.3f of the raw relay's packets per core (goal >= 0.5); delivered %.3f of its "
            "rate\n",
            name, serverUs > 0 ? raw.m_dRelayCpuUsPerPacket / serverUs : 0.0,
            raw.m_dDeliveredPerSecond > 0 ? (received / elapsed) / raw.m_dDeliveredPerSecond : 0.0);
        double loss = sent > 0 ? 100.0 * (sent - received) / sent : 0.0;
        Say("%s.loss_against_raw_relay: %.2f%% against %.2f%% (goal: no more than the raw relay's) - %s\n", name,
            loss, raw.m_dLossPercent, loss <= raw.m_dLossPercent ? "met" : "not met");
    }
    return stopped;
}

// The relay past its capacity: one fleet of devices over packet-stream sessions, each
// streaming to one monitor, at rising rates until one loses packets; the capacity is the
// delivered rate of the highest loss-free one. Then the devices offer twice that rate, and
// the delivered rate there is set against the capacity (goal: at least 90%).
struct SRelayStep
{
    double m_dPerDevice = 0;
    double m_dSent = 0;        // packets a second
    double m_dDelivered = 0;   // packets a second
    double m_dLossPercent = 0;
    double m_dCpuPercent = 0;
    double m_dReadPerDelivered = 0;
    double m_dDropsPerSecond = 0;
    double m_dSentPerPacket = 0;  // datagrams the devices sent per media packet (first sends and resends)
    double m_dFromServer = 0;     // datagrams a second the devices received (acknowledgements)
    double m_dWaitPercent = 0; // the server's threads waiting for a CPU, percent of a core
    long long m_llSkipped = 0;
};

// The time the server's threads ran and waited for a CPU (nanoseconds, summed over its
// threads): on a shared machine, how much of a slow step was the machine's.
struct SSchedTimes
{
    long long m_llRun = 0;
    long long m_llWait = 0;
};

SSchedTimes ServerSchedTimes(pid_t pid)
{
    SSchedTimes times;
    std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(folder.c_str());
    if (!tasks)
        return times;
    while (dirent* entry = readdir(tasks))
    {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat(folder + "/" + entry->d_name + "/schedstat");
        long long run = 0, wait = 0;
        if (stat >> run >> wait)
        {
            times.m_llRun += run;
            times.m_llWait += wait;
        }
    }
    closedir(tasks);
    return times;
}

SRelayStep MeasureRelayStep(CServer& server, CGenerator& generator, CPoolCensusReader& census, int pairs,
                            double perDevice, int settle, int window, const std::string& perfFile)
{
    generator.ForEachPeer([perDevice](CPeer& peer) {
        if (peer.m_eRole == CPeer::DEVICE)
            peer.StartMedia(perDevice);
    });
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    long long sent0 = g_counters.m_llMediaSent, received0 = g_counters.m_llMediaReceived;
    long long skipped0 = g_counters.m_llMediaSkipped, toServer0 = g_counters.m_llDatagramsToServer;
    long long fromServer0 = g_counters.m_llDatagramsFromServer;
    SUdpDrops drops0 = UdpDrops(server.Pid(), UDP_PORT);
    StartProfile(server.Pid(), perfFile, window);
    SCpuSpan span;
    span.Begin(server);
    SSchedTimes sched0 = ServerSchedTimes(server.Pid());
    std::string poolCensus = census.SleepUntilEnd(span.m_tpStart + std::chrono::seconds(window));
    double elapsed = Seconds(Clock::now() - span.m_tpStart);
    double cpu = span.CpuSeconds(server);
    SSchedTimes sched1 = ServerSchedTimes(server.Pid());
    SRelayStep step;
    step.m_dWaitPercent = 100.0 * static_cast<double>(sched1.m_llWait - sched0.m_llWait) / 1e9 / elapsed;
    step.m_dPerDevice = perDevice;
    long long sent = g_counters.m_llMediaSent - sent0;
    long long received = g_counters.m_llMediaReceived - received0;
    long long drops = UdpDrops(server.Pid(), UDP_PORT).m_llAtPort - drops0.m_llAtPort;
    long long read = g_counters.m_llDatagramsToServer - toServer0 - drops;
    step.m_dSent = sent / elapsed;
    step.m_dDelivered = received / elapsed;
    step.m_dLossPercent = sent > 0 ? 100.0 * static_cast<double>(sent - received) / static_cast<double>(sent) : 0.0;
    step.m_dCpuPercent = 100.0 * cpu / elapsed;
    step.m_dReadPerDelivered = received > 0 ? static_cast<double>(read) / static_cast<double>(received) : 0.0;
    step.m_dDropsPerSecond = drops / elapsed;
    step.m_dSentPerPacket =
        sent > 0 ? static_cast<double>(g_counters.m_llDatagramsToServer - toServer0) / static_cast<double>(sent) : 0.0;
    step.m_dFromServer = (g_counters.m_llDatagramsFromServer - fromServer0) / elapsed;
    step.m_llSkipped = g_counters.m_llMediaSkipped - skipped0;
    Say("  %d x %.1f/s: sent %.0f/s, delivered %.0f/s, loss %.2f%%, server %.1f%% of a core (waited for a CPU "
        "%.1f%%), %.2f datagrams read per delivered packet, socket drops %.0f/s, not sent (device backed up) %lld, "
        "devices sent %.2f datagrams per media packet and received %.0f/s\n",
        pairs, perDevice, step.m_dSent, step.m_dDelivered, step.m_dLossPercent, step.m_dCpuPercent,
        step.m_dWaitPercent, step.m_dReadPerDelivered, step.m_dDropsPerSecond, step.m_llSkipped,
        step.m_dSentPerPacket, step.m_dFromServer);
    Say("relay_overload.pool_census: %s\n", poolCensus.c_str());
    return step;
}

std::vector<double> RateList(const std::string& text)
{
    std::vector<double> rates;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
    {
        char* end = nullptr;
        double rate = std::strtod(item.c_str(), &end);
        if (end != item.c_str() && rate > 0)
            rates.push_back(rate);
    }
    return rates;
}

// Stops the devices' media and waits until the monitors have received nothing for a second
// (at most 20 s): the packet streams' resends of a step are over before the next begins.
void StopMediaUntilQuiet(CGenerator& generator)
{
    generator.ForEachPeer([](CPeer& peer) {
        if (peer.m_eRole == CPeer::DEVICE)
            peer.StartMedia(0);
    });
    Clock::time_point until = Clock::now() + std::chrono::seconds(20);
    long long last = g_counters.m_llMediaReceived;
    while (Clock::now() < until)
    {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        long long now = g_counters.m_llMediaReceived;
        if (now == last)
            return;
        last = now;
    }
}

// The relay at fixed offered rates, each from a quiet relay: the delivered rate and the
// delivered rate per core of the server at each, figures that do not hang on where a
// capacity search happened to stop.
void MeasureFixedRates(CServer& server, CGenerator& generator, CPoolCensusReader& census, int pairs,
                       const std::vector<double>& rates, int settle, int window)
{
    for (double rate : rates)
    {
        StopMediaUntilQuiet(generator);
        SRelayStep step = MeasureRelayStep(server, generator, census, pairs, rate / pairs, settle, window,
                                           std::string());
        double perCore = step.m_dCpuPercent > 0 ? step.m_dDelivered / (step.m_dCpuPercent / 100.0) : 0.0;
        Say("relay_overload.fixed_rate_%.0f: offered %.0f/s (sent %.0f/s), delivered %.0f/s (%.3f of the offered), "
            "loss %.2f%%, server %.1f%% of a core, %.0f delivered a second per core, %.2f datagrams read per "
            "delivered packet, socket drops %.0f/s, %.2f datagrams sent by the devices per media packet\n",
            rate, rate, step.m_dSent, step.m_dDelivered, rate > 0 ? step.m_dDelivered / rate : 0.0,
            step.m_dLossPercent, step.m_dCpuPercent, perCore, step.m_dReadPerDelivered, step.m_dDropsPerSecond,
            step.m_dSentPerPacket);
    }
}

bool RelayOverload()
{
    const int pairs = static_cast<int>(Option("pairs", 1000));
    // The first rate (packets a second per device), the factor between rates, and the loss
    // in percent up to which a rate counts as loss-free.
    const double start = static_cast<double>(Option("start_pps", 20));
    const double factor = static_cast<double>(Option("step_percent", 15)) / 100.0 + 1.0;
    const double lossFree = static_cast<double>(Option("loss_free_per_mille", 5)) / 10.0;
    const int settle = static_cast<int>(Option("settle", 4));
    const int window = static_cast<int>(Option("window", 8));
    // The rate past capacity settles longer: the resends build up.
    const int overloadSettle = static_cast<int>(Option("overload_settle", 10));
    const int overloadWindow = static_cast<int>(Option("overload_window", 15));
    const int inputThreads = static_cast<int>(Option("input_threads", 1));
    const int pool = static_cast<int>(Option("pool", 0));
    // perf=<file>: a profile of the server while it is offered twice its capacity.
    const std::string perfFile = TextOption("perf", std::string());
    // monitors=udp: the monitors on packet-stream sessions over UDP too.
    const bool udpMonitors = TextOption("monitors", "tcp") == "udp";
    // search=0 skips the capacity search and twice the capacity, leaving the fixed rates.
    const bool search = Option("search", 1) != 0;
    // Offered rates in packets a second for the whole fleet, each measured from a quiet relay.
    const std::vector<double> fixedRates = RateList(TextOption("fixed_rates", "30000,45000,60000,90000"));
    const int fixedSettle = static_cast<int>(Option("fixed_settle", 10));
    const int fixedWindow = static_cast<int>(Option("fixed_window", 15));
    Say("== relay_overload: %d devices (packet-stream sessions over UDP) each streaming to one monitor (%s), "
        "packets of %d bytes; input threads %d; rates from %.0f/s per device, x%.2f a step, loss-free up to "
        "%.2f%%; load average %.1f\n",
        pairs, udpMonitors ? "packet-stream session over UDP" : "TCP", PAYLOAD_SIZE, inputThreads, start, factor,
        lossFree, LoadAverage());
    ResetCounters();
    CServer server;
    const std::string password = RunAdminPassword();
    if (!server.Start(RelaySettings(pairs, inputThreads, pool, password)))
        return false;
    Say("  server pid %d\n", static_cast<int>(server.Pid()));
    CPoolCensusReader census(server.Namespace(), password);
    if (!census.LogIn())
        Say("  the administrator's login failed: no pool census\n");
    CGenerator generator(server.Namespace(), Threads());
    AddPaced(generator, pairs, 1000, [](int i) {
        return std::unique_ptr<CPeer>(new CPeer(CPeer::DEVICE, true, FIRST_DEVICE + i, 0));
    });
    generator.Sync();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    AddPaced(generator, pairs, 1000, [udpMonitors](int i) {
        return std::unique_ptr<CPeer>(new CPeer(CPeer::MONITOR, udpMonitors, FIRST_DEVICE + i, i));
    });
    if (!WaitFor([&]() { return g_counters.m_iStreamStarted >= pairs; }, 60))
        Say("  only %d of %d monitors started the stream\n", g_counters.m_iStreamStarted.load(), pairs);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    SRelayStep capacity;
    bool found = false;
    // A rate that loses is measured once more before it ends the search: on a shared machine
    // a moment without a core loses packets at any rate.
    for (double rate = start; search && rate < 1000; rate *= factor)
    {
        SRelayStep step = MeasureRelayStep(server, generator, census, pairs, rate, settle, window, std::string());
        if (step.m_dLossPercent > lossFree || step.m_llSkipped > 0)
            step = MeasureRelayStep(server, generator, census, pairs, rate, settle, window, std::string());
        if (step.m_dLossPercent > lossFree || step.m_llSkipped > 0)
            break;
        capacity = step;
        found = true;
    }
    bool stopped = true;
    if (!search)
    {
    }
    else if (!found)
    {
        Say("relay_overload: no loss-free rate from %.0f/s per device\n", start);
    }
    else
    {
        Say("relay_overload.capacity_packets_per_second: %.0f (%d x %.1f/s, loss %.2f%%, server %.1f%% of a core, "
            "%.2f datagrams read per delivered packet)\n",
            capacity.m_dDelivered, pairs, capacity.m_dPerDevice, capacity.m_dLossPercent, capacity.m_dCpuPercent,
            capacity.m_dReadPerDelivered);
        SRelayStep twice = MeasureRelayStep(server, generator, census, pairs, 2 * capacity.m_dPerDevice,
                                            overloadSettle, overloadWindow, perfFile);
        double ratio = capacity.m_dDelivered > 0 ? twice.m_dDelivered / capacity.m_dDelivered : 0.0;
        Say("relay_overload.twice_capacity: offered %.0f/s (sent %.0f/s), delivered %.0f/s, loss %.2f%%, "
            "server %.1f%% of a core (waited for a CPU %.1f%%), %.2f datagrams read per delivered packet, socket "
            "drops %.0f/s\n",
            pairs * twice.m_dPerDevice, twice.m_dSent, twice.m_dDelivered, twice.m_dLossPercent, twice.m_dCpuPercent,
            twice.m_dWaitPercent, twice.m_dReadPerDelivered, twice.m_dDropsPerSecond);
        Say("relay_overload.delivered_to_capacity: %.3f (goal >= 0.9) - %s\n", ratio, ratio >= 0.9 ? "met" : "not met");
        // The server's CPU for each delivered packet, there against at the capacity: what
        // overload costs when the server's own core, not the machine, sets the pace.
        double usAtCapacity = capacity.m_dDelivered > 0 ? 1e4 * capacity.m_dCpuPercent / capacity.m_dDelivered : 0.0;
        double usTwice = twice.m_dDelivered > 0 ? 1e4 * twice.m_dCpuPercent / twice.m_dDelivered : 0.0;
        Say("relay_overload.server_us_per_delivered_packet: %.1f at twice the capacity against %.1f at it (%.2f times)\n",
            usTwice, usAtCapacity, usAtCapacity > 0 ? usTwice / usAtCapacity : 0.0);
    }
    MeasureFixedRates(server, generator, census, pairs, fixedRates, fixedSettle, fixedWindow);
    StopMediaUntilQuiet(generator);
    Say("relay_overload.closed_by_server: %d, malformed frames: %lld\n", g_counters.m_iClosedByServer.load(),
        g_counters.m_llMalformed.load());
    stopped = server.Stop();
    return stopped;
}

// ---------------------------------------------------------------------------------------------
// Bare peers: connections from a chosen source address that say nothing, trickle an HTTP
// header, or announce themselves with node attributes and keep alive without ever identifying.

struct SRawCounters
{
    std::atomic<int> m_iOpen{0};
    std::atomic<int> m_iClosedByServer{0};
    std::atomic<int> m_iFailed{0};
};

class CRawPeer
{
public:
    enum EMode
    {
        SILENT,
        SLOW_HTTP,       // one header byte every few seconds, never the header's end
        NODE_ATTRIBUTES  // node attributes asking for an hour, then "Alive" every 10 s
    };

    CRawPeer(EMode mode, const std::string& source, SRawCounters& counters)
        : m_eMode(mode), m_sSource(source), m_rcCounters(counters)
    {
    }
    ~CRawPeer() { Close(false); }

    bool Open(CEpollWorker<CRawPeer>& worker)
    {
        m_pWorker = &worker;
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, m_sSource.c_str(), &local.sin_addr);
        bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(TCP_PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno != EINPROGRESS)
        {
            close(m_fd);
            m_fd = -1;
            ++m_rcCounters.m_iFailed;
            return false;
        }
        m_bConnecting = true;
        Watch(worker.Epoll(), EPOLL_CTL_ADD, m_fd, this, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
        return true;
    }
    void OnEvents(unsigned events)
    {
        if (m_fd < 0)
            return;
        if (m_bConnecting)
        {
            m_bConnecting = false;
            if (ConnectError(m_fd) != 0)
            {
                ++m_rcCounters.m_iFailed;
                Drop();
                return;
            }
            m_bOpen = true;
            ++m_rcCounters.m_iOpen;
            Watch(m_pWorker->Epoll(), EPOLL_CTL_MOD, m_fd, this, EPOLLIN | EPOLLRDHUP);
            m_tpNext = Clock::now();
            if (m_eMode == NODE_ATTRIBUTES)
                Send(LongNodeAttributes());
            return;
        }
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        {
            char buffer[4096];
            for (;;)
            {
                ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
                if (n > 0)
                    continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                Close(true);
                return;
            }
        }
    }
    void Tick(Clock::time_point now)
    {
        if (!m_bOpen || now < m_tpNext)
            return;
        if (m_eMode == SLOW_HTTP)
        {
            static const char header[] = "GET / HTTP/1.1\r\nX-Slow: ";
            Send(m_iSent < static_cast<int>(sizeof(header) - 1) ? std::string(1, header[m_iSent]) : std::string("a"));
            ++m_iSent;
            m_tpNext = now + std::chrono::seconds(3);
        }
        else if (m_eMode == NODE_ATTRIBUTES)
        {
            if (m_iSent++ > 0)
                Send(Maintenance(SMaintenanceMessage::MMT_ALIVE));
            m_tpNext = now + std::chrono::seconds(10);
        }
        else
            m_tpNext = Clock::time_point::max();
    }
    bool IsOpen() const { return m_bOpen || m_bConnecting; }
    void Close(bool byServer)
    {
        if (m_fd < 0)
            return;
        if (m_bOpen)
        {
            --m_rcCounters.m_iOpen;
            if (byServer)
                ++m_rcCounters.m_iClosedByServer;
        }
        m_bOpen = false;
        Drop();
    }

    static std::string LongNodeAttributes()
    {
        SMaintenanceMessage attributes;
        attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        attributes.m_wsApplicationName = L"Device Program";
        attributes.m_wsVersion = L"6.5";
        attributes.m_etlpTransportProtocol = ETLP_TCP;
        attributes.m_iDisconnectionTime = 3600;
        return Frame(Text(attributes));
    }

private:
    void Send(const std::string& bytes)
    {
        if (send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN)
            Close(true);
    }
    void Drop()
    {
        if (m_pWorker)
            epoll_ctl(m_pWorker->Epoll(), EPOLL_CTL_DEL, m_fd, nullptr);
        close(m_fd);
        m_fd = -1;
        m_bConnecting = false;
    }

    EMode m_eMode;
    std::string m_sSource;
    SRawCounters& m_rcCounters;
    CEpollWorker<CRawPeer>* m_pWorker = nullptr;
    int m_fd = -1;
    bool m_bConnecting = false;
    bool m_bOpen = false;
    int m_iSent = 0;
    Clock::time_point m_tpNext = Clock::time_point::max();
};

// Adds bare peers spread over source addresses 127.0.<net>.1 ... at a steady rate.
void AddRawPaced(CLoadGenerator<CRawPeer>& generator, int count, int perAddress, int net, int perSecond,
                 CRawPeer::EMode mode, SRawCounters& counters)
{
    Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i)
    {
        Clock::time_point due = start + std::chrono::microseconds(1000000LL * i / perSecond);
        if (due > Clock::now())
            std::this_thread::sleep_until(due);
        std::string source = "127.0." + std::to_string(net) + "." + std::to_string(1 + i / perAddress);
        generator.Add([mode, source, &counters]() { return std::unique_ptr<CRawPeer>(new CRawPeer(mode, source, counters)); });
    }
    generator.Sync();
}

void ReportProbe(const char* name, CHttpProbe& probe, Clock::time_point from, Clock::time_point to)
{
    Say("%s: %s\n", name, CHttpProbe::Describe(probe.Figures(from, to)).c_str());
}

// The server out of descriptors: a flood of connections beyond its open files limit.
bool FdLimit()
{
    const long limit = Option("nofile_server", 300);
    const int flood = static_cast<int>(Option("flood", 600));
    const int devices = static_cast<int>(Option("devices", 50));
    const int window = static_cast<int>(Option("window", 15));
    Say("== fdlimit: open files limit %ld, %d registered devices, then %d more connections; load average %.1f\n",
        limit, devices, flood, LoadAverage());
    ResetCounters();
    CServer server;
    server.SetOpenFilesLimit(limit);
    if (!server.Start(NoConnectionLimits()))
        return false;
    CGenerator generator(server.Namespace(), Threads());
    AddPaced(generator, devices, 500, [](int i) {
        return std::unique_ptr<CPeer>(new CPeer(CPeer::DEVICE, false, FIRST_DEVICE + i, 0));
    });
    generator.Sync();
    WaitFor([]() { return g_counters.m_iConnecting == 0; }, 30);
    CHttpProbe kept(server.Namespace(), 100, true);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long linesBefore = server.CountInLogs("");
    SRawCounters raw;
    CLoadGenerator<CRawPeer> flooders(server.Namespace(), 2, {nullptr, std::chrono::milliseconds(50), false});
    SCpuSpan span;
    span.Begin(server);
    Clock::time_point start = Clock::now();
    AddRawPaced(flooders, flood, 100, 3, 1000, CRawPeer::SILENT, raw);
    std::this_thread::sleep_until(start + std::chrono::seconds(window));
    Clock::time_point end = Clock::now();
    double cpu = span.PercentOfCore(server);
    SProcessFigures figures = server.Figures();
    Say("fdlimit.server_fds: %d (limit %ld)\n", figures.m_iFds, limit);
    Say("fdlimit.flood_held_open: %d of %d (closed by the server %d, connect failures %d)\n", raw.m_iOpen.load(),
        flood, raw.m_iClosedByServer.load(), raw.m_iFailed.load());
    Say("fdlimit.server_cpu_percent_of_core: %.1f over %d s\n", cpu, window);
    Say("fdlimit.devices_closed_by_server: %d of %d\n", g_counters.m_iClosedByServer.load(), devices);
    ReportProbe("fdlimit.kept_connection_probe", kept, start, end);
    // The flood goes: new connections are accepted again.
    flooders.ForEachPeer([](CRawPeer& peer) { peer.Close(false); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    CHttpProbe fresh(server.Namespace(), 100, false);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    fresh.Stop();
    ReportProbe("fdlimit.new_connections_after", fresh, start, Clock::now());
    kept.Stop();
    // The debug log is whole once the server has stopped.
    bool stopped = server.Stop();
    Say("fdlimit.accept_failure_log_lines: %ld\n", server.CountInLogs("Failed to accept socket"));
    Say("fdlimit.accepting_again_log_lines: %ld\n", server.CountInLogs("Accepting connections again"));
    Say("fdlimit.debug_log_lines: %ld (%ld before the flood)\n", server.CountInLogs(""), linesBefore);
    return stopped;
}

// The default connection limits against peers that never identify.
bool Limits()
{
    const int window = static_cast<int>(Option("window", 45));
    Say("== limits: the default connection limits; load average %.1f\n", LoadAverage());
    ResetCounters();
    CServer server;
    if (!server.Start(std::string()))
        return false;
    SRawCounters raw;
    CLoadGenerator<CRawPeer> peers(server.Namespace(), 2, {nullptr, std::chrono::milliseconds(50), true});
    // One address.
    AddRawPaced(peers, 400, 400, 4, 1000, CRawPeer::SILENT, raw);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Say("limits.one_address_held: %d of 400\n", raw.m_iOpen.load());
    peers.ForEachPeer([](CRawPeer& peer) { peer.Close(false); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Unidentified peers from 13 addresses.
    AddRawPaced(peers, 1300, 100, 5, 1000, CRawPeer::SLOW_HTTP, raw);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Say("limits.unidentified_held: %d of 1300 (from 13 addresses)\n", raw.m_iOpen.load());
    peers.ForEachPeer([](CRawPeer& peer) { peer.Close(false); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Peers that talk but never identify, beside registered devices.
    SRawCounters slow, attributes;
    CGenerator generator(server.Namespace(), 1);
    const int devices = 20;
    AddPaced(generator, devices, 500, [](int i) {
        return std::unique_ptr<CPeer>(new CPeer(CPeer::DEVICE, false, FIRST_DEVICE + i, 0));
    });
    Clock::time_point start = Clock::now();
    AddRawPaced(peers, 900, 100, 6, 2000, CRawPeer::SLOW_HTTP, slow);
    AddRawPaced(peers, 50, 50, 7, 1000, CRawPeer::NODE_ATTRIBUTES, attributes);
    for (int second = 5; second <= window; second += 5)
    {
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
        Say("  t=%ds held: slow HTTP headers %d of 900, node attributes of an hour %d of 50, registered devices %d "
            "of %d\n",
            second, slow.m_iOpen.load(), attributes.m_iOpen.load(), g_counters.m_iConnected.load(), devices);
    }
    Say("limits.slow_http_held_after_%ds: %d of 900\n", window, slow.m_iOpen.load());
    Say("limits.node_attributes_held_after_%ds: %d of 50\n", window, attributes.m_iOpen.load());
    Say("limits.registered_devices_held_after_%ds: %d of %d\n", window, g_counters.m_iConnected.load(), devices);
    peers.ForEachPeer([](CRawPeer& peer) { peer.Close(false); });
    bool stopped = server.Stop();
    Say("limits.refusal_log_lines: %ld\n", server.CountInLogs("Connections refused"));
    Say("limits.unidentified_timeout_log_lines: %ld\n", server.CountInLogs("Unidentified connection timeout"));
    return stopped;
}

// Registered devices that go silent together time out in the same second.
bool CloseStorm()
{
    const int count = static_cast<int>(Option("devices", 5000));
    const int rate = static_cast<int>(Option("rate", 2500));
    // The closing lasts a few seconds: probes close together give its p99 enough samples.
    const int period = static_cast<int>(Option("probe_ms", 10));
    Say("== closestorm: %d registered devices fall silent at once; HTTP probe every %d ms; load average %.1f\n",
        count, period, LoadAverage());
    ResetCounters();
    CServer server;
    if (!server.Start(NoConnectionLimits()))
        return false;
    SProcessFigures before = server.Figures();
    CGenerator generator(server.Namespace(), Threads());
    AddPaced(generator, count, rate, [](int i) {
        return std::unique_ptr<CPeer>(new CPeer(CPeer::DEVICE, false, FIRST_DEVICE + i, 0));
    });
    generator.Sync();
    WaitFor([]() { return g_counters.m_iConnecting == 0; }, 120);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Say("  connected %d of %d\n", g_counters.m_iConnected.load(), count);
    CHttpProbe probe(server.Namespace(), period, false);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Clock::time_point silent = Clock::now();
    generator.ForEachPeer([](CPeer& peer) { peer.Silence(); });
    int loaded = server.Figures().m_iFds;
    // The server's descriptors tell when its closing begins and ends.
    Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::max();
    Clock::time_point deadline = silent + std::chrono::seconds(200);
    while (Clock::now() < deadline)
    {
        int fds = server.Figures().m_iFds;
        if (first == Clock::time_point::max() && fds < loaded - 10)
            first = Clock::now();
        if (fds <= before.m_iFds + 10)
        {
            last = Clock::now();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    probe.Stop();
    // Before: the quiet time between the silence and the first close, up to 50 s.
    Clock::time_point quietEnd = std::min(first - std::chrono::seconds(2), silent + std::chrono::seconds(50));
    CHttpProbe::SFigures quiet = probe.Figures(silent, quietEnd);
    if (first == Clock::time_point::max() || last == Clock::time_point::max())
        Say("closestorm: the connections were not all closed within 200 s\n");
    else
    {
        Say("closestorm.first_close_after_silence_s: %.1f\n", Seconds(first - silent));
        Say("closestorm.closing_took_s: %.2f\n", Seconds(last - first));
        CHttpProbe::SFigures closing = probe.Figures(first - std::chrono::seconds(1), last + std::chrono::seconds(1));
        Say("closestorm.probe_during_closing: %s\n", CHttpProbe::Describe(closing).c_str());
        Say("closestorm.probe_before_closing: %s\n", CHttpProbe::Describe(quiet).c_str());
        if (quiet.m_dP99 > 0)
            Say("closestorm.p99_during_over_before: %.2f (goal <= 3)\n", closing.m_dP99 / quiet.m_dP99);
        if (quiet.m_dMedian > 0)
            Say("closestorm.median_during_over_before: %.2f\n", closing.m_dMedian / quiet.m_dMedian);
    }
    bool stopped = server.Stop();
    Say("closestorm.timeout_log_lines: %ld\n", server.CountInLogs("TCP Connection Receive Timeout"));
    return stopped;
}

// Waves of connections that register and go: what the server keeps of them.
bool Waves()
{
    const int count = static_cast<int>(Option("devices", 5000));
    const int waves = static_cast<int>(Option("waves", 7));
    const int rate = static_cast<int>(Option("rate", 2500));
    const int settle = static_cast<int>(Option("settle", 8));
    Say("== waves: %d waves of %d registering device connections; load average %.1f\n", waves, count, LoadAverage());
    ResetCounters();
    CServer server;
    if (!server.Start(NoConnectionLimits()))
        return false;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    SProcessFigures before = server.Figures();
    Say("waves.rss_start_kb: %ld\n", before.m_lRssKB);
    long peak = before.m_lRssKB;
    for (int wave = 1; wave <= waves; ++wave)
    {
        CGenerator generator(server.Namespace(), Threads());
        // The same fleet comes back in every wave.
        AddPaced(generator, count, rate, [](int i) {
            return std::unique_ptr<CPeer>(new CPeer(CPeer::DEVICE, false, FIRST_DEVICE + i, 0));
        });
        generator.Sync();
        WaitFor([]() { return g_counters.m_iConnecting == 0; }, 60);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        long loaded = server.Figures().m_lRssKB;
        peak = std::max(peak, loaded);
        generator.ForEachPeer([](CPeer& peer) { peer.Close(false); });
        WaitFor([&]() { return server.Figures().m_iFds <= before.m_iFds + 10; }, 60);
        // The server hands back what it freed once the count has stayed put for a while.
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        SProcessFigures after = server.Figures();
        Say("waves.wave%d: rss with the wave %ld KB, after it %ld KB (fds %d)\n", wave, loaded, after.m_lRssKB,
            after.m_iFds);
    }
    SProcessFigures end = server.Figures();
    Say("waves.rss_end_kb: %ld (start %ld, peak with a wave %ld)\n", end.m_lRssKB, before.m_lRssKB, peak);
    return server.Stop();
}


// A whole fleet leaves at once, then a fleet is connected when the server is stopped: the
// disconnection pass (every lost device told to every monitor) and a clean stop.
bool DropAll()
{
    const int count = static_cast<int>(Option("devices", 3000));
    const int monitors = static_cast<int>(Option("monitors", 10));
    const int rate = static_cast<int>(Option("rate", 2000));
    const bool udp = Option("udp", 0) != 0;
    Say("== dropall: %d devices (%s) and %d monitors; the devices leave at once, then come back and the server "
        "is stopped with them; load average %.1f\n",
        count, udp ? "packet-stream sessions over UDP" : "TCP", monitors, LoadAverage());
    ResetCounters();
    // Monitor m sees device m; every monitor is told of every device that leaves.
    std::vector<std::pair<int, int>> access;
    for (int m = 0; m < monitors; ++m)
        access.emplace_back(m, FIRST_DEVICE + m);
    CServer server;
    if (!server.Start(AddToSettings(Parameters(access), NoLimitsElement())))
        return false;
    std::unique_ptr<CGenerator> devices(new CGenerator(server.Namespace(), Threads()));
    auto connectFleet = [&](CGenerator& generator) {
        AddPaced(generator, count, rate, [udp](int i) {
            return std::unique_ptr<CPeer>(new CPeer(CPeer::DEVICE, udp, FIRST_DEVICE + i, 0));
        });
        generator.Sync();
        WaitFor([]() { return g_counters.m_iConnecting == 0; }, 120);
        WaitFor([&]() { return server.Figures().m_iFds >= g_counters.m_iConnected.load(); }, 120);
        // Registration settles.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    };
    connectFleet(*devices);
    CGenerator watchers(server.Namespace(), 1);
    AddPaced(watchers, monitors, 100, [](int m) {
        return std::unique_ptr<CPeer>(new CPeer(CPeer::MONITOR, false, FIRST_DEVICE + m, m));
    });
    WaitFor([&]() { return g_counters.m_iLoggedIn >= monitors; }, 60);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    int connected = g_counters.m_iConnected;
    Say("  connected %d devices and monitors (logged in %d of %d monitors)\n", connected,
        g_counters.m_iLoggedIn.load(), monitors);
    PrintFigures("connected", server.Figures());

    // Every device leaves at once.
    const long long expected = static_cast<long long>(count) * monitors;
    g_counters.m_llDisconnectionsTold = 0;
    SCpuSpan span;
    span.Begin(server);
    devices->ForEachPeer([](CPeer& peer) { peer.Close(false); });
    bool told = WaitFor([&]() { return g_counters.m_llDisconnectionsTold >= expected; }, 300);
    double took = Seconds(Clock::now() - span.m_tpStart);
    double cpu = span.CpuSeconds(server);
    Say("dropall.disconnections_told: %lld of %lld%s\n", g_counters.m_llDisconnectionsTold.load(), expected,
        told ? "" : " (not within 300 s)");
    Say("dropall.disconnection_pass_s: %.2f (server CPU %.2f s)\n", took, cpu);
    Say("dropall.server_running_after_pass: %s\n", server.Running() ? "yes" : "no");
    devices.reset();

    // The fleet again, and the server stopped with it and the monitors connected.
    ResetCounters();
    std::unique_ptr<CGenerator> again(new CGenerator(server.Namespace(), Threads()));
    connectFleet(*again);
    Say("  connected again %d devices\n", g_counters.m_iConnected.load());
    Clock::time_point stopping = Clock::now();
    bool clean = server.Stop();
    Say("dropall.stop_s: %.2f\n", Seconds(Clock::now() - stopping));
    Say("dropall.clean_stop: %s\n", clean ? "yes" : "no");
    long watchdog = std::strtol(
        Shell("grep -c 'failed to re-arm' " + server.Path("output.txt") + " " + server.Path("Data/Crashes.txt") +
              " 2>/dev/null | awk -F: '{s += $NF} END {print s + 0}'")
            .c_str(),
        nullptr, 10);
    Say("dropall.watchdog_messages: %ld\n", watchdog);
    again.reset();
    return clean && told;
}

// The round trips sent within [from, to): "n, median, p99, max, unanswered".
struct SPingFigures
{
    int m_iCount = 0;
    int m_iUnanswered = 0;
    double m_dMedian = 0;
    double m_dP99 = 0;
    double m_dMax = 0;
};

SPingFigures PingFigures(Clock::time_point from, Clock::time_point to)
{
    SPingFigures figures;
    std::vector<double> times;
    {
        std::lock_guard<std::mutex> lock(g_pings.m_mutex);
        for (const auto& sample : g_pings.m_vSamples)
        {
            if (sample.first < from || sample.first >= to)
                continue;
            ++figures.m_iCount;
            if (sample.second < 0)
                ++figures.m_iUnanswered;
            else
                times.push_back(sample.second);
        }
    }
    if (!times.empty())
    {
        std::sort(times.begin(), times.end());
        figures.m_dMedian = times[times.size() / 2];
        figures.m_dP99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
        figures.m_dMax = times.back();
    }
    return figures;
}

void SayPings(const char* label, const SPingFigures& figures)
{
    Say("%s: %d test messages, median %.2f ms, p99 %.2f ms, max %.2f ms, %d unanswered\n", label, figures.m_iCount,
        figures.m_dMedian, figures.m_dP99, figures.m_dMax, figures.m_iUnanswered);
}

int CountOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The administration site's list pages with a large fleet connected.
bool AdminPages()
{
    const int count = static_cast<int>(Option("devices", 10000));
    const int monitors = static_cast<int>(Option("monitors", 50));
    const int rate = static_cast<int>(Option("rate", 2000));
    const int rounds = static_cast<int>(Option("rounds", 10));
    const int window = static_cast<int>(Option("window", 20));
    const int pingMs = static_cast<int>(Option("ping_ms", 100));
    const int pingers = static_cast<int>(Option("pingers", 20));
    Say("== adminpages: %d devices and %d monitors; the administrator fetches the list pages %d times each "
        "(and again until %d s have passed); "
        "%d devices and every monitor send a test message every %d ms; load average %.1f\n",
        count, monitors, rounds, window, std::min(pingers, count), pingMs, LoadAverage());
    ResetCounters();
    {
        std::lock_guard<std::mutex> lock(g_pings.m_mutex);
        g_pings.m_vSamples.clear();
    }
    // Monitor m may see device m; the administrator's password is made for the run.
    std::vector<std::pair<int, int>> access;
    for (int m = 0; m < monitors; ++m)
        access.emplace_back(m, FIRST_DEVICE + m);
    std::string password = RunAdminPassword();
    std::string admin = NoLimitsElement();
    admin.insert(admin.rfind("</vuz:ServerAdminSettings>"), AdminPasswordElement(password));
    CServer server;
    if (!server.Start(AddToSettings(Parameters(access), admin)))
        return false;
    CGenerator generator(server.Namespace(), Threads());
    Clock::time_point begin = Clock::now();
    AddPaced(generator, count, rate, [count, pingers, pingMs](int i) {
        std::unique_ptr<CPeer> peer(new CPeer(CPeer::DEVICE, false, FIRST_DEVICE + i, 0));
        // The pinging devices are spread over the fleet.
        if (pingers > 0 && i % std::max(1, count / pingers) == 0)
            peer->m_iPingMs = pingMs;
        return peer;
    });
    generator.Sync();
    WaitFor([]() { return g_counters.m_iConnecting == 0; }, 300);
    WaitFor([&]() { return server.Figures().m_iFds >= g_counters.m_iConnected.load(); }, 300);
    AddPaced(generator, monitors, 200, [pingMs](int m) {
        std::unique_ptr<CPeer> peer(new CPeer(CPeer::MONITOR, false, FIRST_DEVICE + m, m));
        peer->m_iPingMs = pingMs;
        return peer;
    });
    WaitFor([&]() { return g_counters.m_iLoggedIn >= monitors; }, 120);
    // Registration and the monitors' introductions settle.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Say("  connected %d devices and monitors in %.1f s (logged in %d of %d monitors)\n", g_counters.m_iConnected.load(),
        Seconds(Clock::now() - begin), g_counters.m_iLoggedIn.load(), monitors);
    PrintFigures("connected", server.Figures());

    // The fleet's round trips without the pages.
    Clock::time_point quietStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(window));
    Clock::time_point quietEnd = Clock::now();

    CAdminSiteClient client(server.Namespace(), TCP_PORT, 10);
    if (!client.LogIn(password))
    {
        Say("adminpages: the administrator's login failed\n");
        server.Stop();
        return false;
    }
    std::vector<std::string> pages = {"main_menu",
                                      "connected_devices",
                                      "connected_devices?from=" + std::to_string(count / 2),
                                      "connected_devices?from=" + std::to_string(std::max(0, count - 20)),
                                      "connected_users",
                                      "connected_users?from=20",
                                      "connected_users?from=" + std::to_string(std::max(0, monitors - 20)),
                                      "connections",
                                      "calls"};
    struct SPageFigures
    {
        std::vector<double> m_vTimes;
        size_t m_stBytes = 0;
        int m_iRows = 0;
        int m_iFailed = 0;
        std::string m_sFailure;
        bool m_bSkipped = false;
    };
    std::map<std::string, SPageFigures> figures;
    SCpuSpan span;
    span.Begin(server);
    Clock::time_point fetchStart = Clock::now();
    // The rounds asked for, and more until the window has passed (for the fleet's figures).
    for (int round = 0; round < rounds || Clock::now() - fetchStart < std::chrono::seconds(window); ++round)
    {
        for (const std::string& page : pages)
        {
            SPageFigures& page_figures = figures[page];
            if (page_figures.m_bSkipped)
                continue;
            CAdminSiteClient::SAnswer answer = client.Get(page);
            if (answer.m_iStatus == 404)
            {
                page_figures.m_bSkipped = true;
                continue;
            }
            if (answer.m_iStatus != 200)
            {
                ++page_figures.m_iFailed;
                page_figures.m_sFailure = answer.m_sFailure.empty() ? "status " + std::to_string(answer.m_iStatus)
                                                                    : answer.m_sFailure;
                // A page that fails twice is not asked again.
                page_figures.m_bSkipped = page_figures.m_iFailed >= 2;
                continue;
            }
            page_figures.m_vTimes.push_back(answer.m_dMilliseconds);
            page_figures.m_stBytes = answer.m_sHead.size() + answer.m_sBody.size();
            page_figures.m_iRows = CountOf(answer.m_sBody, "<tr><td>");
        }
    }
    Clock::time_point fetchEnd = Clock::now();
    double cpu = span.PercentOfCore(server);
    Say("adminpages.fetching_s: %.1f (server CPU %.1f%% of one core)\n", Seconds(fetchEnd - fetchStart), cpu);
    for (const std::string& page : pages)
    {
        SPageFigures& page_figures = figures[page];
        if (page_figures.m_bSkipped && page_figures.m_vTimes.empty() && page_figures.m_iFailed == 0)
        {
            Say("adminpages.page %s: skipped (404)\n", page.c_str());
            continue;
        }
        std::vector<double>& times = page_figures.m_vTimes;
        std::sort(times.begin(), times.end());
        Say("adminpages.page %s: %zu answers, median %.2f ms, max %.2f ms, %zu bytes, %d rows, %d failed%s%s\n",
            page.c_str(), times.size(), times.empty() ? 0.0 : times[times.size() / 2],
            times.empty() ? 0.0 : times.back(), page_figures.m_stBytes, page_figures.m_iRows, page_figures.m_iFailed,
            page_figures.m_sFailure.empty() ? "" : " - ", page_figures.m_sFailure.c_str());
    }
    SPingFigures quiet = PingFigures(quietStart, quietEnd);
    SPingFigures busy = PingFigures(fetchStart, fetchEnd);
    SayPings("adminpages.fleet_without_pages", quiet);
    SayPings("adminpages.fleet_with_pages", busy);
    Say("adminpages.fleet_ratio: median %.2f, p99 %.2f, max %.2f (with pages / without)\n",
        quiet.m_dMedian > 0 ? busy.m_dMedian / quiet.m_dMedian : 0.0, quiet.m_dP99 > 0 ? busy.m_dP99 / quiet.m_dP99 : 0.0,
        quiet.m_dMax > 0 ? busy.m_dMax / quiet.m_dMax : 0.0);
    Say("adminpages.closed_by_server: %d\n", g_counters.m_iClosedByServer.load());
    bool stopped = server.Stop();
    Say("adminpages.no_place_log_lines: %ld\n", server.CountInLogs("no place for block"));
    return stopped;
}

} // namespace

// The server's CPU seconds from before until it is quiet (a second with less than 2% of a
// core), and the wall time from begin to the start of that quiet second.
void ReportUntilQuiet(const CServer& server, const char* phase, Clock::time_point begin, const SProcessFigures& before)
{
    SProcessFigures last = server.Figures();
    Clock::time_point quietFrom = Clock::now();
    for (int second = 0; second < 900; ++second)
    {
        quietFrom = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        SProcessFigures now = server.Figures();
        double cpu = static_cast<double>(now.m_ullCpuTicks - last.m_ullCpuTicks) / sysconf(_SC_CLK_TCK);
        last = now;
        if (cpu < 0.02)
            break;
    }
    Say("sleepers.%s.cpu_seconds: %.2f\n", phase,
        static_cast<double>(last.m_ullCpuTicks - before.m_ullCpuTicks) / sysconf(_SC_CLK_TCK));
    Say("sleepers.%s.quiet_after_seconds: %.1f\n", phase, Seconds(quietFrom - begin));
}

bool Sleepers()
{
    const int count = static_cast<int>(Option("devices", 2000));
    const int rate = static_cast<int>(Option("rate", 1000));
    Say("== sleepers: %d battery devices with sleep actions register and leave; load average %.1f\n", count,
        LoadAverage());
    std::string actions = "<vuz:SleepManagementActions>";
    for (int i = 0; i < count; ++i)
    {
        std::string device = std::to_string(FIRST_DEVICE + i);
        actions += "<vuz:SleepManagementAction vuz:DeviceID=\"" + device +
                   "\" vuz:Type=\"Indefinite\" vuz:Name=\"Load device " + device + "\"/>";
    }
    actions += "</vuz:SleepManagementActions>";
    ResetCounters();
    CServer server;
    if (!server.Start(AddToSettings(NoConnectionLimits(), actions)))
        return false;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    CGenerator generator(server.Namespace(), Threads());
    SProcessFigures before = server.Figures();
    Clock::time_point begin = Clock::now();
    AddPaced(generator, count, rate, [](int i) {
        return std::unique_ptr<CPeer>(new CPeer(CPeer::DEVICE, false, FIRST_DEVICE + i, 0));
    });
    generator.Sync();
    WaitFor([]() { return g_counters.m_iConnecting == 0; }, 300);
    Say("  connected %d of %d\n", g_counters.m_iConnected.load(), count);
    ReportUntilQuiet(server, "arrive", begin, before);
    before = server.Figures();
    begin = Clock::now();
    generator.ForEachPeer([](CPeer& peer) { peer.Close(false); });
    ReportUntilQuiet(server, "leave", begin, before);
    return server.Stop();
}

int main(int argc, char** argv)
{
    std::string scenario = argc > 1 ? argv[1] : "all";
    for (int i = 2; i < argc; ++i)
    {
        std::string argument = argv[i];
        size_t equals = argument.find('=');
        if (equals != std::string::npos)
            g_mapOptions[argument.substr(0, equals)] = argument.substr(equals + 1);
    }
    signal(SIGPIPE, SIG_IGN);
    // The peers' queues grow and shrink by hundreds of megabytes when the server falls behind:
    // the heaps keep what they took rather than giving it back and taking it again.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 24);
    if (scenario == "keepalive-floor")
        return RunKeepAliveFloor();
    // Room for every client socket here and, inherited, for the server's.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    rlimit wanted{};
    wanted.rlim_cur = wanted.rlim_max = static_cast<rlim_t>(Option("nofile", 262144));
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0)
    {
        // Without the right to raise the hard limit: up to it.
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    getrlimit(RLIMIT_NOFILE, &files);
    Say("open files limit: %llu\n", static_cast<unsigned long long>(files.rlim_cur));
    std::srand(12345);
    // server_cores=LIST pins the server (and the raw relay's thread), generator_cores=LIST this
    // generator's threads; each on cores of its own for a figure that counts.
    cpu_set_t cores;
    for (const char* option : {"server_cores", "generator_cores"})
        if (!TextOption(option, std::string()).empty() && !ParseCores(TextOption(option, std::string()), cores))
        {
            Say("%s=%s: not a list of cores\n", option, TextOption(option, std::string()).c_str());
            return 2;
        }
    PinToOption("generator_cores");
    Say("machine: %ld CPUs, %s; server on cores %s, generator on cores %s\n", sysconf(_SC_NPROCESSORS_ONLN),
        LoadMark().c_str(), CoresText("server_cores").c_str(), CoresText("generator_cores").c_str());
    bool ok = true;
    bool any = false;
    auto run = [&](const char* name, std::function<bool()> body) {
        if (scenario == "all" || scenario == name)
        {
            any = true;
            Say("%s: %s\n", name, LoadMark().c_str());
            bool done = body();
            if (!done)
                Say("%s: FAILED to run\n", name);
            ok = ok && done;
        }
    };
    run("idle", Idle);
    run("churn", Churn);
    run("slow", Slow);
    run("relay-tcp", []() { return Relay(false); });
    run("relay-udp", []() { return Relay(true); });
    run("relay-overload", RelayOverload);
    run("fdlimit", FdLimit);
    run("limits", Limits);
    run("closestorm", CloseStorm);
    run("waves", Waves);
    run("dropall", DropAll);
    run("adminpages", AdminPages);
    run("sleepers", Sleepers);
    if (!any)
    {
        Say("usage: %s [idle|churn|slow|relay-tcp|relay-udp|relay-overload|fdlimit|limits|closestorm|waves|dropall|adminpages|sleepers|all] [name=value ...]\n",
            argv[0]);
        return 2;
    }
    return ok ? 0 : 1;
}
