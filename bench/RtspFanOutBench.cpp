// RTSP fan-out: one live H.264 stream of about 2 Mbit/s (made by ffmpeg: lavfi testsrc2 with
// noise, 1280x720, 25 frames a second, x264 baseline, one key frame a second) played over
// RTP/UDP by N guests, served by the VUZ server program and, in the same run, by
// gst-rtsp-server (bench/rtsp_fanout_gst_server.py) serving the same elementary stream.
// Floors without RTSP show what the kernel alone costs: a forked sender that sends the same
// datagrams to every guest with one sendmmsg call a datagram, with one sendto a guest, with
// sendmmsg calls of up to 1,024 over a frame's datagrams (as gst-rtsp-server sends), and with
// each guest's runs of a frame's datagrams cut by the kernel (UDP GSO, the cheapest way this
// machine sends them; see CFloorSender). Their guests receive on addresses of their own as the
// servers' do (the kernel's cost per datagram grows with the addresses sent to); one more, the
// sendmmsg floor with every guest on 127.0.0.1, shows how much.
//
// Every server runs as its own process in a network namespace of the benchmark's own, one
// after the other. The VUZ server gets the stream from a test device over TCP, cut into device
// packets so that its RTP datagrams are at most 1400 bytes (the payloader's MTU on the
// gst-rtsp-server side). Each guest does a real DESCRIBE / SETUP (client_port) / PLAY on a TCP
// connection of its own, from an address of 127.0.0.0/8 of its own (as players on hosts of their
// own: the server caps connections per address), and receives RTP on a UDP socket of its own
// bound to that address; a few receiver threads
// sweep the sockets with recvmmsg every 10 ms (never sleeping on them: on loopback the sender
// would pay for waking them) and count every guest's packets and sequence-number gaps.
// After all guests receive and a warm-up, one window is measured:
//   server_cores   the server process's CPU time (user + system, /proc/<pid>/stat) per second;
//   guests/core    N / server_cores;
//   us/datagram    server CPU time per datagram the guests received;
//   lost           sequence-number gaps summed over the guests; stalled: guests that received
//                  less than half of the median guest; rx_drops: datagrams the receiving sockets
//                  dropped (SO_RXQ_OVFL, the load generator's own loss); late: packets out
//                  of order or duplicated over the whole run (none expected on loopback);
//   media_rate     RTP time the slowest guest's stream advanced per second of the window;
//   loss_free      1 when lost, stalled and rx_drops are 0 and media_rate is at least 0.97.
// gen_cores is the benchmark process's own CPU (device, receivers) and loadavg the machine's
// load: the figures hold only for a machine with cores to spare.
// At the end a summary gives per server the largest N served without loss, and per N the
// servers' cores side by side with the ratio of VUZ's guests per core to gst-rtsp-server's, and
// VUZ's CPU per datagram over each sendmmsg floor's (* where either lost). The guest counts are
// 25, 100, 200, 400 and 1,000, or those of VUZ_RTSP_FANOUT_GUESTS (e.g. "100,1000,5000"); the
// server's limit of unidentified connections is lifted for them.
// VUZ_RTSP_FANOUT_SERVER_CORES (a CPU list such as "2-3") pins the servers under test (the VUZ
// server, gst-rtsp-server and the floors' sender), VUZ_RTSP_FANOUT_CLIENT_CORES the benchmark's
// own threads (the device, the receivers); the run starts by printing the load average, marked
// as not counting above 1.5.
//
// Needs root (ip netns), ffmpeg with libx264, and for the reference python3-gi,
// gir1.2-gst-rtsp-server-1.0, gstreamer1.0-rtsp and gstreamer1.0-plugins-good (scripts/bench
// installs them). Without a part, the benchmarks that need it are skipped with the reason.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/DeviceRecordMessages.h"
#include "Support/MediaToolSupport.h"
#include "Support/ServerFraming.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MediaPacket.h"
#include "Wire/XMLMessageEnvelope.h"

#include "LoadSupport.h"

namespace
{

using servertest::Frame;
using servertest::Text;

typedef std::vector<unsigned char> TBytes;

const int FPS = 25;
const int WIDTH = 1280;
const int HEIGHT = 720;
const int BITRATE = 2000000;
const int SOURCE_SECONDS = 10;
// Device payload per packet: 12 bytes of RTP header and 2 of FU-A header make 1400.
const size_t DEVICE_PAYLOAD = 1386;
const int RTP_MTU = 1400;
const int DEVICE = 41;
const int VUZ_TCP_PORT = 12654;
const int GST_PORT = 8554;
const int FIRST_GUEST_PORT = 20000;
// The RTSP guests' source addresses follow this one (host order): 127.1.0.1, 127.1.0.2, ...
const uint32_t GUEST_ADDRESSES = 0x7F010000u;
const int RECEIVER_THREADS = 3;
const int SWEEP_MS = 10;
const int HANDSHAKE_SECONDS = 60;
const int WARMUP_MS = 2000;
const int WINDOW_MS = 6000;
// The slowest guest's media time must keep up with the clock within this (a window edge can
// fall anywhere within a frame of 40 ms).
const double MIN_MEDIA_RATE = 0.97;
const char PYTHON[] = "/usr/bin/python3";

// The cores the servers under test run on: those of VUZ_RTSP_FANOUT_SERVER_CORES, else the ones
// the benchmark started with (before its own threads were pinned).
cpu_set_t g_ServerCores;

// The cores of the environment variable ("2-3,6"); false when it is not set. Exits when the list
// is not one of the cores the benchmark may use: a figure taken elsewhere than asked does not count.
bool CoresOfVariable(const char* name, const cpu_set_t& allowed, cpu_set_t& cores)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return false;
    cpu_set_t both;
    if (loadbench::ParseCores(text, cores))
    {
        CPU_AND(&both, &cores, &allowed);
        if (CPU_EQUAL(&both, &cores))
            return true;
    }
    std::fprintf(stderr, "%s=%s: not a list of this machine's cores\n", name, text);
    std::exit(2);
}

// In a server's process: its cores.
void PinServer()
{
    sched_setaffinity(0, sizeof(g_ServerCores), &g_ServerCores);
}

long ClockTicks()
{
    static long ticks = sysconf(_SC_CLK_TCK);
    return ticks;
}

// User + system CPU seconds of a process (all its threads).
double ProcessCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Fields after the command: state (3) ... utime (14), stime (15).
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size() && fields.size() < 13)
    {
        size_t end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 13)
        return -1;
    return double(std::strtoull(fields[11].c_str(), nullptr, 10) + std::strtoull(fields[12].c_str(), nullptr, 10)) /
           double(ClockTicks());
}

double LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

bool Shell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

// From the source address (host order) when one is given, else from the one the kernel picks.
int ConnectTcp(int port, uint32_t source = INADDR_ANY)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (source != INADDR_ANY)
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(source);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
        {
            close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

bool SendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size())
    {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

bool WaitForTcpPort(int port, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        int fd = ConnectTcp(port);
        if (fd >= 0)
        {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// What every benchmark shares: the namespace the whole process has entered, and the stream.
class CEnvironment
{
public:
    static CEnvironment& Get()
    {
        static CEnvironment environment;
        return environment;
    }

    const std::string& Problem() const { return m_sProblem; }
    const std::string& MediaFile() const { return m_sMediaFile; }
    const std::vector<std::vector<TBytes>>& Frames() const { return m_vFrames; }
    double MediaBitrate() const { return m_dBitrate; }

    ~CEnvironment()
    {
        if (!m_sNamespace.empty())
            Shell("ip netns del " + m_sNamespace);
        if (!m_sFolder.empty())
            Shell("rm -rf '" + m_sFolder + "'");
    }

private:
    CEnvironment()
    {
        char folder[] = "/tmp/vuz-rtsp-fanout-XXXXXX";
        if (!mkdtemp(folder))
        {
            m_sProblem = "no temporary folder";
            return;
        }
        m_sFolder = folder;
        m_sMediaFile = m_sFolder + "/source.h264";
        std::string encode = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=" + std::to_string(WIDTH) + "x" +
                             std::to_string(HEIGHT) + ":rate=" + std::to_string(FPS) + " -t " +
                             std::to_string(SOURCE_SECONDS) +
                             " -vf noise=alls=12:allf=t -c:v libx264 -preset veryfast -profile:v baseline -b:v 2M "
                             "-minrate 2M -maxrate 2M -bufsize 1M -g " +
                             std::to_string(FPS) + " -bf 0 -threads 2 -f h264 '" + m_sMediaFile + "' 2>/dev/null";
        if (!Shell(encode))
        {
            m_sProblem = "ffmpeg with libx264 (package ffmpeg) cannot make the H.264 stream";
            return;
        }
        std::ifstream in(m_sMediaFile, std::ios::binary);
        TBytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        m_vFrames = mediatest::GroupAccessUnits(stream);
        if (m_vFrames.empty())
        {
            m_sProblem = "the H.264 stream has no access units";
            return;
        }
        m_dBitrate = double(stream.size()) * 8 * FPS / double(m_vFrames.size());

        // The whole process (and every thread and child it starts from now on) lives in the
        // namespace: the VUZ server listens on its fixed ports there.
        m_sNamespace = "vuzbench" + std::to_string(getpid());
        if (!Shell("ip netns add " + m_sNamespace + " 2>/dev/null"))
        {
            m_sNamespace.clear();
            m_sProblem = "network namespaces are not permitted here (root needed)";
            return;
        }
        int fd = open(("/var/run/netns/" + m_sNamespace).c_str(), O_RDONLY | O_CLOEXEC);
        bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            close(fd);
        if (!entered || !Shell("ip link set lo up"))
            m_sProblem = "cannot enter the network namespace";
    }

    std::string m_sProblem;
    std::string m_sFolder;
    std::string m_sMediaFile;
    std::string m_sNamespace;
    std::vector<std::vector<TBytes>> m_vFrames;
    double m_dBitrate = 0;
};

// A child process with its output in a file; SIGTERM (then SIGKILL) when the object goes.
class CChildProcess
{
public:
    bool Start(const std::vector<std::string>& arguments, const std::string& folder, const std::string& output)
    {
        std::vector<std::string> texts(arguments);
        std::vector<char*> argv;
        for (std::string& text : texts)
            argv.push_back(&text[0]);
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0)
        {
            PinServer();
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out < 0 || (!folder.empty() && chdir(folder.c_str()) != 0))
                _exit(120);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(121);
        }
        return m_pid > 0;
    }
    ~CChildProcess() { Stop(); }
    void Stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; ++i)
        {
            if (waitpid(m_pid, &status, WNOHANG) == m_pid)
            {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    // A forked copy of this process running the function until it is stopped.
    bool Fork(const std::function<void()>& function)
    {
        m_pid = fork();
        if (m_pid == 0)
        {
            PinServer();
            function();
            _exit(0);
        }
        return m_pid > 0;
    }
    bool Running() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// A server under test: started, the URL its guests play, its process.
class IServer
{
public:
    virtual ~IServer() = default;
    virtual std::string Start() = 0; // the problem, empty on success
    virtual std::string Url() const = 0;
    virtual pid_t Pid() const = 0;
    virtual int Port() const = 0;
    // False for a sender that needs no RTSP: it is given the guests' RTP addresses instead.
    virtual bool SpeaksRtsp() const { return true; }
    // False for a sender whose guests all receive on 127.0.0.1.
    virtual bool GuestsHaveOwnAddresses() const { return true; }
    virtual std::string Prepare(const std::vector<sockaddr_in>&) { return std::string(); }
};

// The VUZ server program in a scratch folder of its own ("bin" beside "Data"), fed by a test
// device over TCP in real time.
class CVuzServer : public IServer
{
public:
    ~CVuzServer() override
    {
        m_bStop = true;
        if (m_device.joinable())
            m_device.join();
        m_process.Stop();
        if (!m_sFolder.empty())
            Shell("rm -rf '" + m_sFolder + "'");
    }

    std::string Start() override
    {
        char folder[] = "/tmp/vuz-rtsp-server-XXXXXX";
        if (!mkdtemp(folder))
            return "no temporary folder";
        m_sFolder = folder;
        if (mkdir((m_sFolder + "/bin").c_str(), 0700) != 0 || mkdir((m_sFolder + "/Data").c_str(), 0700) != 0 ||
            !Shell(std::string("cp '") + VUZ_SERVER_BINARY + "' '" + m_sFolder + "/bin/'"))
            return "cannot install the server program";
        // Every user may watch the device (level 5), without a login.
        CAccessPermissionTables tables;
        tables.AllowUnlistedUsers(true);
        tables.SetNumDefaultDeviceAccessPermissionEntries(1);
        tables.SetDefaultDeviceAccessPermissionEntry(0, DEVICE, EDAL_LEVEL_PASSIVE);
        CEasyXML document;
        CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
        tables.ToXML(root);
        std::string parameters;
        document.GetXML(parameters);
        // The players have not identified themselves (RTSP has no login here): the limit of
        // such connections is lifted, as an operator serving thousands of players would.
        size_t end = parameters.rfind("</vuz:ServerParameters>");
        if (end != std::string::npos)
            parameters.insert(end, "<vuz:ServerAdminSettings><vuz:ConnectionLimits vuz:MaxPerAddress=\"256\" "
                                   "vuz:MaxUnidentified=\"0\" vuz:MaxUnidentifiedPerAddress=\"0\" "
                                   "vuz:IdentificationSeconds=\"30\"/>"
                                   "</vuz:ServerAdminSettings>");
        std::ofstream(m_sFolder + "/Data/ServerParameters.xml") << parameters;
        if (!m_process.Start({m_sFolder + "/bin/VUZ_Server"}, m_sFolder + "/bin", m_sFolder + "/output.txt"))
            return "cannot start the server program";
        if (!WaitForTcpPort(VUZ_TCP_PORT, 30))
            return "the server program does not listen";
        m_device = std::thread([this]() { RunDevice(); });
        // The stream is there once the device sent its first key frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (!m_bDeviceUp)
            return "the device could not connect";
        return std::string();
    }
    std::string Url() const override
    {
        return "rtsp://127.0.0.1:" + std::to_string(VUZ_TCP_PORT) + "/stream/device_" + std::to_string(DEVICE) +
               "_camera_1.sdp";
    }
    pid_t Pid() const override { return m_process.Pid(); }
    int Port() const override { return VUZ_TCP_PORT; }

private:
    static std::string MediaPacket(unsigned int serial, unsigned long long time, unsigned int flags,
                                   const unsigned char* data, size_t length)
    {
        SMediaPacket media;
        media.m_iDeviceID = DEVICE;
        media.m_sctChannelType = SCT_VIDEO_STREAM;
        media.m_iChannelIndex = 0;
        media.m_uiPacketIndex = serial;
        media.m_uiFlags = flags;
        media.m_ullTimestamp = time;
        media.m_pPayload = const_cast<unsigned char*>(data);
        media.m_iPayloadLength = static_cast<int>(length);
        SBinaryPacketFields packet;
        packet.m_bPayloadInside = true;
        if (!packet.AllocateMediaPacket(media))
            return std::string();
        return Frame(std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength)));
    }

    // Registers, then sends the stream in a loop, one frame every 40 ms on the clock.
    void RunDevice()
    {
        int fd = ConnectTcp(VUZ_TCP_PORT);
        if (fd < 0)
            return;
        SMaintenanceMessage attributes;
        attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        attributes.m_wsApplicationName = L"Device Program";
        attributes.m_wsVersion = L"6.5";
        attributes.m_etlpTransportProtocol = ETLP_TCP;
        if (!SendAll(fd, Frame(Text(attributes)) + Frame(devicetest::CameraConfigMessage(DEVICE)) +
                              Frame(devicetest::CameraStatusMessage(DEVICE, L"Bench camera", WIDTH, HEIGHT, FPS, BITRATE))))
        {
            close(fd);
            return;
        }
        m_bDeviceUp = true;
        const std::vector<std::vector<TBytes>>& frames = CEnvironment::Get().Frames();
        unsigned int serial = 1;
        unsigned long long time = 1000000;
        auto due = std::chrono::steady_clock::now();
        std::string bytes;
        char sink[4096];
        for (size_t n = 0; !m_bStop; ++n)
        {
            const std::vector<TBytes>& frame = frames[n % frames.size()];
            bool key = false;
            for (const TBytes& unit : frame)
                key = key || (unit[4] & 0x1F) == 5;
            bytes.clear();
            for (const TBytes& unit : frame)
            {
                int type = unit[4] & 0x1F;
                unsigned int common = (key ? 8u : 0u) | (type == 7 || type == 8 ? 0x10u : 0u);
                for (size_t at = 0; at < unit.size(); at += DEVICE_PAYLOAD)
                {
                    size_t end = std::min(unit.size(), at + DEVICE_PAYLOAD);
                    unsigned int flags = common | (at == 0 ? 1u : 0u) | (end == unit.size() ? 2u : 0u);
                    bytes += MediaPacket(serial++, time, flags, unit.data() + at, end - at);
                }
            }
            if (!SendAll(fd, bytes))
                break;
            while (recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0)
            {
            }
            time += 1000000 / FPS;
            due += std::chrono::microseconds(1000000 / FPS);
            std::this_thread::sleep_until(due);
        }
        close(fd);
    }

    std::string m_sFolder;
    CChildProcess m_process;
    std::thread m_device;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bDeviceUp{false};
};

// gst-rtsp-server through the Python script beside this file.
class CGstServer : public IServer
{
public:
    std::string Start() override
    {
        if (access(PYTHON, X_OK) != 0 ||
            !Shell(std::string(PYTHON) + " -c \"import gi; gi.require_version('GstRtspServer', '1.0'); "
                                         "from gi.repository import GstRtspServer\" 2>/dev/null"))
            return "gst-rtsp-server for Python is missing (python3-gi, gir1.2-gst-rtsp-server-1.0, "
                   "gstreamer1.0-rtsp)";
        m_sOutput = "/tmp/vuz-rtsp-gst-" + std::to_string(getpid()) + ".txt";
        if (!m_process.Start({PYTHON, RTSP_FANOUT_GST_SERVER, CEnvironment::Get().MediaFile(),
                              std::to_string(GST_PORT), std::to_string(FPS), std::to_string(RTP_MTU)},
                             std::string(), m_sOutput))
            return "cannot start the gst-rtsp-server script";
        if (!WaitForTcpPort(GST_PORT, 30))
            return "gst-rtsp-server does not listen";
        return std::string();
    }
    ~CGstServer() override
    {
        m_process.Stop();
        if (!m_sOutput.empty() && !getenv("RTSP_FANOUT_KEEP_OUTPUT"))
            unlink(m_sOutput.c_str());
    }
    std::string Url() const override { return "rtsp://127.0.0.1:" + std::to_string(GST_PORT) + "/live"; }
    pid_t Pid() const override { return m_process.Pid(); }
    int Port() const override { return GST_PORT; }

private:
    CChildProcess m_process;
    std::string m_sOutput;
};

// The floor of the cost: no RTSP and no server, a forked sender that sends the same stream as
// RTP datagrams of at most 1400 bytes (single NAL unit or FU-A packets, as rtph264pay makes
// them) in real time, to every guest. Its guests receive on addresses of their own, as the
// servers' do (the kernel's cost per datagram grows with the number of addresses sent to), or
// all on 127.0.0.1. How it sends:
//   per datagram   one sendmmsg call a datagram for all guests (the floor as first measured);
//   sendto         one sendto call a datagram and guest;
//   per frame      a frame's datagrams to all guests in sendmmsg calls of up to 1,024, one
//                  datagram to every guest after the other (as gst-rtsp-server's multiudpsink
//                  sends a buffer list: strace -f -c shows only sendmmsg calls of up to 1,024);
//   gso            the same calls, but each message carries a run of a frame's datagrams to one
//                  guest as one buffer cut by the kernel (UDP_SEGMENT): equal datagrams but the
//                  run's last, which may be shorter. The datagrams on the wire are the same.
class CFloorSender : public IServer
{
public:
    enum EMode
    {
        PER_DATAGRAM,
        SENDTO,
        PER_FRAME,
        GSO
    };
    CFloorSender(EMode mode, bool ownAddresses) : m_eMode(mode), m_bOwnAddresses(ownAddresses) {}

    std::string Start() override { return std::string(); }
    std::string Url() const override { return std::string(); }
    pid_t Pid() const override { return m_process.Pid(); }
    int Port() const override { return 0; }
    bool SpeaksRtsp() const override { return false; }
    bool GuestsHaveOwnAddresses() const override { return m_bOwnAddresses; }

    std::string Prepare(const std::vector<sockaddr_in>& targets) override
    {
        // Per frame its datagrams: RTP header (sequence and time filled in when sent) and payload.
        std::vector<std::vector<std::string>> frames;
        for (const std::vector<TBytes>& frame : CEnvironment::Get().Frames())
        {
            std::vector<std::string> datagrams;
            for (const TBytes& unit : frame)
            {
                const unsigned char* nal = unit.data() + 4;
                size_t length = unit.size() - 4;
                if (length + 12 <= size_t(RTP_MTU))
                {
                    datagrams.push_back(std::string(12, '\0') + std::string(nal, nal + length));
                    continue;
                }
                for (size_t at = 1; at < length; at += size_t(RTP_MTU) - 14)
                {
                    size_t end = std::min(length, at + size_t(RTP_MTU) - 14);
                    std::string datagram(12, '\0');
                    datagram.push_back(char((nal[0] & 0xE0) | 28));
                    datagram.push_back(char((at == 1 ? 0x80 : 0) | (end == length ? 0x40 : 0) | (nal[0] & 0x1F)));
                    datagram.append(nal + at, nal + end);
                    datagrams.push_back(datagram);
                }
            }
            frames.push_back(datagrams);
        }
        EMode mode = m_eMode;
        if (!m_process.Fork([frames, targets, mode]() mutable {
                if (mode == PER_FRAME || mode == GSO)
                    SendFrames(frames, targets, mode == GSO);
                else
                    Send(frames, targets, mode == PER_DATAGRAM);
            }))
            return "cannot fork the sender";
        return std::string();
    }

private:
    // The RTP header of the next datagram (the marker on a frame's last).
    static void Stamp(unsigned char* rtp, bool last, uint16_t seq, uint32_t time)
    {
        rtp[0] = 0x80;
        rtp[1] = static_cast<unsigned char>((last ? 0x80 : 0) | 96);
        rtp[2] = static_cast<unsigned char>(seq >> 8);
        rtp[3] = static_cast<unsigned char>(seq);
        for (int b = 0; b < 4; ++b)
            rtp[4 + b] = static_cast<unsigned char>(time >> (24 - 8 * b));
    }

    static void SendFrames(std::vector<std::vector<std::string>>& frames, const std::vector<sockaddr_in>& targets, bool gso)
    {
        // A GSO run: at most this many datagrams and bytes (an IP packet's 64 KiB).
        const size_t MAX_SEGMENTS = 40;
        const size_t MAX_RUN_BYTES = 60000;
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        uint16_t seq = 0;
        uint32_t time = 0;
        std::string joined;
        std::vector<mmsghdr> messages;
        std::vector<iovec> vectors;
        std::vector<std::vector<char>> controls;
        auto due = std::chrono::steady_clock::now();
        for (size_t n = 0;; ++n)
        {
            std::vector<std::string>& frame = frames[n % frames.size()];
            // The frame's datagrams one after the other, and where each run of them begins.
            joined.clear();
            std::vector<size_t> offsets, sizes;
            for (size_t d = 0; d < frame.size(); ++d)
            {
                Stamp(reinterpret_cast<unsigned char*>(&frame[d][0]), d + 1 == frame.size(), seq++, time);
                offsets.push_back(joined.size());
                sizes.push_back(frame[d].size());
                joined += frame[d];
            }
            struct SRun
            {
                size_t m_uiFirst, m_uiCount, m_uiBytes, m_uiSegment;
            };
            std::vector<SRun> runs;
            for (size_t d = 0; d < frame.size();)
            {
                SRun run{d, 1, sizes[d], sizes[d]};
                if (gso)
                    while (d + run.m_uiCount < frame.size() && run.m_uiCount < MAX_SEGMENTS &&
                           run.m_uiBytes + sizes[d + run.m_uiCount] <= MAX_RUN_BYTES &&
                           sizes[d + run.m_uiCount] <= run.m_uiSegment)
                    {
                        bool shorter = sizes[d + run.m_uiCount] < run.m_uiSegment;
                        run.m_uiBytes += sizes[d + run.m_uiCount];
                        ++run.m_uiCount;
                        if (shorter)
                            break;
                    }
                runs.push_back(run);
                d += run.m_uiCount;
            }
            // Run after run, each to every guest, as the datagrams go in the per frame floor.
            size_t total = runs.size() * targets.size();
            messages.assign(total, mmsghdr());
            vectors.resize(total);
            controls.resize(total);
            size_t m = 0;
            for (const SRun& run : runs)
                for (const sockaddr_in& target : targets)
                {
                    vectors[m].iov_base = &joined[offsets[run.m_uiFirst]];
                    vectors[m].iov_len = run.m_uiBytes;
                    msghdr& header = messages[m].msg_hdr;
                    header.msg_name = const_cast<sockaddr_in*>(&target);
                    header.msg_namelen = sizeof(target);
                    header.msg_iov = &vectors[m];
                    header.msg_iovlen = 1;
                    if (run.m_uiCount > 1)
                    {
                        controls[m].assign(CMSG_SPACE(sizeof(uint16_t)), 0);
                        header.msg_control = controls[m].data();
                        header.msg_controllen = controls[m].size();
                        cmsghdr* control = CMSG_FIRSTHDR(&header);
                        control->cmsg_level = SOL_UDP;
                        control->cmsg_type = UDP_SEGMENT;
                        control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                        uint16_t segment = static_cast<uint16_t>(run.m_uiSegment);
                        std::memcpy(CMSG_DATA(control), &segment, sizeof(segment));
                    }
                    ++m;
                }
            for (size_t at = 0; at < total;)
            {
                int sent = sendmmsg(fd, &messages[at], unsigned(std::min<size_t>(1024, total - at)), 0);
                if (sent <= 0)
                {
                    ++at; // the front message refused: the others still go
                    continue;
                }
                at += size_t(sent);
            }
            time += 90000 / FPS;
            due += std::chrono::microseconds(1000000 / FPS);
            std::this_thread::sleep_until(due);
        }
    }

    static void Send(std::vector<std::vector<std::string>>& frames, const std::vector<sockaddr_in>& targets, bool batched)
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        std::vector<mmsghdr> messages(targets.size());
        std::vector<iovec> vectors(targets.size());
        uint16_t seq = 0;
        uint32_t time = 0;
        auto due = std::chrono::steady_clock::now();
        for (size_t n = 0;; ++n)
        {
            std::vector<std::string>& frame = frames[n % frames.size()];
            for (size_t d = 0; d < frame.size(); ++d)
            {
                unsigned char* rtp = reinterpret_cast<unsigned char*>(&frame[d][0]);
                rtp[0] = 0x80;
                rtp[1] = static_cast<unsigned char>((d + 1 == frame.size() ? 0x80 : 0) | 96);
                rtp[2] = static_cast<unsigned char>(seq >> 8);
                rtp[3] = static_cast<unsigned char>(seq);
                ++seq;
                for (int b = 0; b < 4; ++b)
                    rtp[4 + b] = static_cast<unsigned char>(time >> (24 - 8 * b));
                if (!batched)
                {
                    for (const sockaddr_in& target : targets)
                        sendto(fd, rtp, frame[d].size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
                    continue;
                }
                for (size_t g = 0; g < targets.size(); ++g)
                {
                    vectors[g].iov_base = rtp;
                    vectors[g].iov_len = frame[d].size();
                    std::memset(&messages[g], 0, sizeof(messages[g]));
                    messages[g].msg_hdr.msg_name = const_cast<sockaddr_in*>(&targets[g]);
                    messages[g].msg_hdr.msg_namelen = sizeof(targets[g]);
                    messages[g].msg_hdr.msg_iov = &vectors[g];
                    messages[g].msg_hdr.msg_iovlen = 1;
                }
                for (size_t at = 0; at < targets.size();)
                {
                    int sent = sendmmsg(fd, &messages[at], unsigned(std::min<size_t>(1024, targets.size() - at)), 0);
                    if (sent <= 0)
                        break;
                    at += size_t(sent);
                }
            }
            time += 90000 / FPS;
            due += std::chrono::microseconds(1000000 / FPS);
            std::this_thread::sleep_until(due);
        }
    }

    CChildProcess m_process;
    EMode m_eMode;
    bool m_bOwnAddresses;
};

// One player: its RTSP connection, its RTP and RTCP sockets and what it received. The counts
// are written by one receiver thread and read by the measuring thread.
struct SGuest
{
    int m_iTcp = -1;
    int m_iRtp = -1;
    int m_iRtcp = -1;
    int m_iPort = 0;
    uint32_t m_uiHost = INADDR_LOOPBACK; // host order
    std::string m_sInput;
    std::string m_sReply;
    std::string m_sSession;
    std::string m_sSetupUrl;

    bool m_bStarted = false;
    uint16_t m_usLastSeq = 0;
    uint64_t m_ullFirst = 0;
    uint64_t m_ullHighest = 0;
    std::atomic<uint64_t> m_ullReceived{0};
    std::atomic<uint64_t> m_ullExpected{0};
    std::atomic<uint64_t> m_ullBytes{0};
    std::atomic<uint64_t> m_ullLate{0}; // out of order or twice: counted, but hides a gap
    std::atomic<uint32_t> m_uiOverflows{0};
    std::atomic<uint32_t> m_uiTimestamp{0}; // RTP time of the newest packet

    ~SGuest()
    {
        for (int fd : {m_iTcp, m_iRtp, m_iRtcp})
            if (fd >= 0)
                close(fd);
    }

    // Reads what is there; true once a whole reply (headers and Content-Length body) is in.
    bool ReadReply()
    {
        char buffer[4096];
        for (;;)
        {
            ssize_t n = recv(m_iTcp, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0)
                break;
            m_sInput.append(buffer, size_t(n));
        }
        size_t end = m_sInput.find("\r\n\r\n");
        if (end == std::string::npos)
            return false;
        size_t body = 0;
        std::string head = m_sInput.substr(0, end + 2);
        std::string value;
        if (Header(head, "Content-Length", value))
            body = size_t(std::atol(value.c_str()));
        if (m_sInput.size() < end + 4 + body)
            return false;
        m_sReply = m_sInput.substr(0, end + 4 + body);
        m_sInput.erase(0, end + 4 + body);
        return true;
    }

    static bool Header(const std::string& head, const char* name, std::string& value)
    {
        std::string key = std::string("\r\n") + name + ":";
        size_t at = 0;
        for (;;)
        {
            at = head.find("\r\n", at);
            if (at == std::string::npos)
                return false;
            if (strncasecmp(head.c_str() + at, key.c_str(), key.size()) == 0)
                break;
            at += 2;
        }
        at += key.size();
        while (at < head.size() && head[at] == ' ')
            ++at;
        size_t end = head.find("\r\n", at);
        value = head.substr(at, end - at);
        return true;
    }

    void Count(const unsigned char* rtp, ssize_t length)
    {
        if (length < 12 || (rtp[0] & 0xC0) != 0x80)
            return;
        uint16_t seq = uint16_t((rtp[2] << 8) | rtp[3]);
        if (!m_bStarted)
        {
            m_bStarted = true;
            m_ullFirst = m_ullHighest = seq;
            m_usLastSeq = seq;
            m_uiTimestamp.store(uint32_t((rtp[4] << 24) | (rtp[5] << 16) | (rtp[6] << 8) | rtp[7]),
                                std::memory_order_relaxed);
        }
        else
        {
            int16_t step = int16_t(uint16_t(seq - m_usLastSeq));
            if (step > 0)
            {
                m_ullHighest += uint64_t(step);
                m_usLastSeq = seq;
                m_uiTimestamp.store(uint32_t((rtp[4] << 24) | (rtp[5] << 16) | (rtp[6] << 8) | rtp[7]),
                                    std::memory_order_relaxed);
            }
            else
                m_ullLate.fetch_add(1, std::memory_order_relaxed);
        }
        m_ullReceived.fetch_add(1, std::memory_order_relaxed);
        m_ullBytes.fetch_add(uint64_t(length), std::memory_order_relaxed);
        m_ullExpected.store(m_ullHighest - m_ullFirst + 1, std::memory_order_relaxed);
    }
};

// A UDP socket bound to the address (host order) and port with a large receive buffer; -1 when
// the port is taken.
int BindUdp(uint32_t host, int port, int buffer)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(host);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        close(fd);
        return -1;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof(one));
    return fd;
}

// Receiver threads over the guests' RTP sockets.
class CReceivers
{
public:
    explicit CReceivers(std::vector<std::unique_ptr<SGuest>>& guests) : m_vGuests(guests)
    {
        for (int t = 0; t < RECEIVER_THREADS; ++t)
            m_vThreads.emplace_back([this, t]() { Run(t); });
    }
    ~CReceivers()
    {
        m_bStop = true;
        for (std::thread& thread : m_vThreads)
            thread.join();
    }

private:
    // Sweeps its share of the sockets every SWEEP_MS without waiting on them: a receiver
    // that sleeps on a socket would be woken by each datagram, and on loopback the sender's
    // thread pays for that wake-up, which a player on another host never costs the server.
    void Run(int thread)
    {
        const int BATCH = 32;
        std::vector<unsigned char> buffers(size_t(BATCH) * 2048);
        mmsghdr messages[BATCH];
        iovec vectors[BATCH];
        char controls[BATCH][CMSG_SPACE(sizeof(uint32_t))];
        while (!m_bStop)
        {
            auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(SWEEP_MS);
            for (size_t i = size_t(thread); i < m_vGuests.size(); i += RECEIVER_THREADS)
            {
                SGuest& guest = *m_vGuests[i];
                for (;;)
                {
                    for (int m = 0; m < BATCH; ++m)
                    {
                        vectors[m].iov_base = &buffers[size_t(m) * 2048];
                        vectors[m].iov_len = 2048;
                        std::memset(&messages[m].msg_hdr, 0, sizeof(messages[m].msg_hdr));
                        messages[m].msg_hdr.msg_iov = &vectors[m];
                        messages[m].msg_hdr.msg_iovlen = 1;
                        messages[m].msg_hdr.msg_control = controls[m];
                        messages[m].msg_hdr.msg_controllen = sizeof(controls[m]);
                    }
                    int count = recvmmsg(guest.m_iRtp, messages, BATCH, MSG_DONTWAIT, nullptr);
                    if (count <= 0)
                        break;
                    for (int m = 0; m < count; ++m)
                    {
                        guest.Count(&buffers[size_t(m) * 2048], ssize_t(messages[m].msg_len));
                        for (cmsghdr* c = CMSG_FIRSTHDR(&messages[m].msg_hdr); c;
                             c = CMSG_NXTHDR(&messages[m].msg_hdr, c))
                            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
                            {
                                uint32_t drops = 0;
                                std::memcpy(&drops, CMSG_DATA(c), sizeof(drops));
                                guest.m_uiOverflows.store(drops, std::memory_order_relaxed);
                            }
                    }
                    if (count < BATCH)
                        break;
                }
            }
            std::this_thread::sleep_until(due);
        }
    }

    std::vector<std::unique_ptr<SGuest>>& m_vGuests;
    std::vector<std::thread> m_vThreads;
    std::atomic<bool> m_bStop{false};
};

// Sends one request to every guest that the function gives one for and waits for every
// reply; the problem, empty when all were 200.
std::string Exchange(std::vector<std::unique_ptr<SGuest>>& guests, const char* method,
                     const std::function<std::string(SGuest&)>& request)
{
    for (auto& guest : guests)
        if (!SendAll(guest->m_iTcp, request(*guest)))
            return std::string(method) + ": cannot send";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(HANDSHAKE_SECONDS);
    std::vector<pollfd> waiting;
    std::vector<SGuest*> owners;
    for (auto& guest : guests)
    {
        waiting.push_back(pollfd{guest->m_iTcp, POLLIN, 0});
        owners.push_back(guest.get());
    }
    while (!waiting.empty())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return std::string(method) + ": " + std::to_string(waiting.size()) + " replies missing";
        if (poll(waiting.data(), waiting.size(), 200) < 0)
            return std::string(method) + ": poll failed";
        for (size_t i = 0; i < waiting.size();)
        {
            if ((waiting[i].revents & (POLLIN | POLLHUP | POLLERR)) && owners[i]->ReadReply())
            {
                if (owners[i]->m_sReply.compare(0, 13, "RTSP/1.0 200 ") != 0)
                    return std::string(method) + " answered: " +
                           owners[i]->m_sReply.substr(0, owners[i]->m_sReply.find("\r\n"));
                waiting.erase(waiting.begin() + long(i));
                owners.erase(owners.begin() + long(i));
                continue;
            }
            if (waiting[i].revents & (POLLHUP | POLLERR))
                return std::string(method) + ": connection closed";
            waiting[i].revents = 0;
            ++i;
        }
    }
    return std::string();
}

// The track's URL from the DESCRIBE answer: its last "a=control:" against Content-Base.
std::string SetupUrl(const std::string& reply, const std::string& url)
{
    size_t end = reply.find("\r\n\r\n");
    std::string base = url;
    std::string value;
    if (SGuest::Header(reply.substr(0, end + 2), "Content-Base", value) && !value.empty())
        base = value;
    size_t at = reply.rfind("a=control:");
    if (at == std::string::npos || at < end)
        return base;
    at += 10;
    std::string control = reply.substr(at, reply.find_first_of("\r\n", at) - at);
    if (control == "*")
        return base;
    if (control.compare(0, 7, "rtsp://") == 0)
        return control;
    return base + (base.back() == '/' ? "" : "/") + control;
}

// The guests with their RTP and RTCP sockets and, for an RTSP server, connected, described,
// set up and playing; the problem, empty on success.
std::string ConnectGuests(std::vector<std::unique_ptr<SGuest>>& guests, int count, IServer& server)
{
    std::string url = server.Url();
    int port = FIRST_GUEST_PORT;
    for (int i = 0; i < count; ++i)
    {
        std::unique_ptr<SGuest> guest(new SGuest());
        // Players come from hosts of their own, as a server's per-address connection cap
        // expects: each RTSP guest connects from, and receives on, an address of 127.0.0.0/8
        // of its own (the RTP goes to the address the RTSP connection came from). The
        // floors send to the same addresses (or, for comparison, all to 127.0.0.1).
        uint32_t host =
            server.GuestsHaveOwnAddresses() ? GUEST_ADDRESSES + static_cast<uint32_t>(i) + 1 : INADDR_LOOPBACK;
        while (guest->m_iRtp < 0 && port < 60000)
        {
            guest->m_iRtp = BindUdp(host, port, 4 << 20);
            guest->m_iRtcp = guest->m_iRtp >= 0 ? BindUdp(host, port + 1, 65536) : -1;
            if (guest->m_iRtcp < 0 && guest->m_iRtp >= 0)
            {
                close(guest->m_iRtp);
                guest->m_iRtp = -1;
            }
            guest->m_iPort = port;
            guest->m_uiHost = host;
            port += 2;
        }
        if (server.SpeaksRtsp())
            guest->m_iTcp = ConnectTcp(server.Port(), host);
        if (guest->m_iRtp < 0 || (server.SpeaksRtsp() && guest->m_iTcp < 0))
            return "cannot open the guests' sockets";
        guests.push_back(std::move(guest));
    }
    if (!server.SpeaksRtsp())
    {
        std::vector<sockaddr_in> targets;
        for (auto& guest : guests)
        {
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_port = htons(static_cast<uint16_t>(guest->m_iPort));
            target.sin_addr.s_addr = htonl(guest->m_uiHost);
            targets.push_back(target);
        }
        return server.Prepare(targets);
    }
    std::string problem = Exchange(guests, "DESCRIBE", [&](SGuest&) {
        return "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
    });
    if (!problem.empty())
        return problem;
    for (auto& guest : guests)
        guest->m_sSetupUrl = SetupUrl(guest->m_sReply, url);
    problem = Exchange(guests, "SETUP", [&](SGuest& guest) {
        return "SETUP " + guest.m_sSetupUrl + " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" +
               std::to_string(guest.m_iPort) + "-" + std::to_string(guest.m_iPort + 1) + "\r\n\r\n";
    });
    if (!problem.empty())
        return problem;
    for (auto& guest : guests)
    {
        std::string value;
        SGuest::Header(guest->m_sReply.substr(0, guest->m_sReply.find("\r\n\r\n") + 2), "Session", value);
        guest->m_sSession = value.substr(0, value.find(';'));
    }
    return Exchange(guests, "PLAY", [&](SGuest& guest) {
        return "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + guest.m_sSession + "\r\nRange: npt=0.000-\r\n\r\n";
    });
}

struct SResult
{
    std::string m_sServer;
    int m_iGuests = 0;
    double m_dCores = 0;
    double m_dMicrosecondsPerDatagram = 0;
    bool m_bLossFree = false;
};
std::vector<SResult> g_vResults;

// Starts the server, plays it with the state's number of guests and measures one window. A
// problem before the window is returned (the benchmark is skipped with it on the last try).
std::string Measure(benchmark::State& state, IServer& server, const char* name, bool lastTry)
{
    const CEnvironment& environment = CEnvironment::Get();
    if (!environment.Problem().empty())
    {
        state.SkipWithError(environment.Problem().c_str());
        return std::string();
    }
    int count = int(state.range(0));
    std::string problem = server.Start();
    std::vector<std::unique_ptr<SGuest>> guests;
    if (problem.empty())
        problem = ConnectGuests(guests, count, server);
    if (!problem.empty())
    {
        if (lastTry)
            state.SkipWithError(problem.c_str());
        return problem;
    }
    std::unique_ptr<CReceivers> receivers(new CReceivers(guests));
    // Every guest receives before the warm-up starts.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;)
    {
        int silent = 0;
        for (auto& guest : guests)
            silent += guest->m_ullReceived.load() == 0 ? 1 : 0;
        if (silent == 0)
            break;
        if (std::chrono::steady_clock::now() > deadline)
        {
            problem = std::to_string(silent) + " guests receive nothing";
            if (lastTry)
                state.SkipWithError(problem.c_str());
            return problem;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(WARMUP_MS));

    struct SSnapshot
    {
        uint64_t m_ullReceived, m_ullExpected, m_ullBytes;
        uint32_t m_uiOverflows, m_uiTimestamp;
    };
    auto snapshot = [&]() {
        std::vector<SSnapshot> taken;
        for (auto& guest : guests)
            taken.push_back({guest->m_ullReceived.load(), guest->m_ullExpected.load(), guest->m_ullBytes.load(),
                             guest->m_uiOverflows.load(), guest->m_uiTimestamp.load()});
        return taken;
    };
    double load = 0;
    double cores = 0;
    double generatorCores = 0;
    double seconds = 0;
    std::vector<SSnapshot> before, after;
    for (auto _ : state)
    {
        load = LoadAverage();
        double cpu0 = ProcessCpuSeconds(server.Pid());
        double self0 = ProcessCpuSeconds(getpid());
        before = snapshot();
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(WINDOW_MS));
        after = snapshot();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cores = (ProcessCpuSeconds(server.Pid()) - cpu0) / seconds;
        generatorCores = (ProcessCpuSeconds(getpid()) - self0) / seconds;
        state.SetIterationTime(seconds);
    }
    receivers.reset();

    uint64_t received = 0, lost = 0, bytes = 0, overflows = 0;
    std::vector<uint64_t> each;
    // The media time each guest's stream advanced in the window, per second of the window:
    // below 1 the server falls behind the live stream.
    double slowest = 1e9;
    for (size_t i = 0; i < guests.size(); ++i)
    {
        slowest = std::min(slowest, double(uint32_t(after[i].m_uiTimestamp - before[i].m_uiTimestamp)) / 90000.0 / seconds);
        uint64_t got = after[i].m_ullReceived - before[i].m_ullReceived;
        uint64_t expected = after[i].m_ullExpected - before[i].m_ullExpected;
        received += got;
        lost += expected > got ? expected - got : 0;
        bytes += after[i].m_ullBytes - before[i].m_ullBytes;
        overflows += after[i].m_uiOverflows - before[i].m_uiOverflows;
        each.push_back(got);
    }
    std::vector<uint64_t> sorted(each);
    std::sort(sorted.begin(), sorted.end());
    uint64_t median = sorted[sorted.size() / 2];
    int stalled = 0;
    for (uint64_t got : each)
        stalled += got * 2 < median ? 1 : 0;
    bool lossFree = lost == 0 && stalled == 0 && overflows == 0 && slowest >= MIN_MEDIA_RATE;

    state.counters["guests"] = count;
    state.counters["server_cores"] = cores;
    state.counters["guests/core"] = cores > 0 ? count / cores : 0;
    state.counters["pkt/s/guest"] = double(received) / seconds / count;
    state.counters["Mbit/s/guest"] = double(bytes) * 8 / seconds / count / 1e6;
    state.counters["lost"] = double(lost);
    state.counters["stalled"] = stalled;
    state.counters["rx_drops"] = double(overflows);
    uint64_t late = 0;
    for (auto& guest : guests)
        late += guest->m_ullLate.load();
    state.counters["late"] = double(late);
    state.counters["media_rate"] = slowest;
    state.counters["loss_free"] = lossFree ? 1 : 0;
    double perDatagram = received > 0 ? cores * 1e6 * seconds / double(received) : 0;
    state.counters["us/datagram"] = perDatagram;
    state.counters["gen_cores"] = generatorCores;
    state.counters["loadavg"] = load;
    g_vResults.push_back(SResult{name, count, cores, perDatagram, lossFree});
    return std::string();
}

// A fresh server for a second try when the first could not be played (gst-rtsp-server now
// and then leaves its shared stream silent for the players of a burst of set-ups).
template <typename TServer, typename... TArguments>
void MeasureServer(benchmark::State& state, const char* name, TArguments... arguments)
{
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        TServer server(arguments...);
        std::string problem = Measure(state, server, name, attempt == 1);
        if (problem.empty() || attempt == 1)
            return;
        std::fprintf(stderr, "%s with %d guests: %s; trying once more\n", name, int(state.range(0)), problem.c_str());
    }
}

void BM_VuzRtspFanOut(benchmark::State& state)
{
    MeasureServer<CVuzServer>(state, "VUZ");
}

void BM_GstRtspFanOut(benchmark::State& state)
{
    MeasureServer<CGstServer>(state, "gst-rtsp-server");
}

void BM_SendmmsgFloor(benchmark::State& state)
{
    MeasureServer<CFloorSender>(state, "sendmmsg floor", CFloorSender::PER_DATAGRAM, true);
}

void BM_SendtoFloor(benchmark::State& state)
{
    MeasureServer<CFloorSender>(state, "sendto floor", CFloorSender::SENDTO, true);
}

// The sendmmsg floor with every guest on 127.0.0.1, as the floors were measured before.
void BM_SendmmsgFloorOneAddress(benchmark::State& state)
{
    MeasureServer<CFloorSender>(state, "sendmmsg 1 addr", CFloorSender::PER_DATAGRAM, false);
}

// A frame's datagrams to every guest in sendmmsg calls of up to 1,024, as gst-rtsp-server sends.
void BM_FrameSendmmsgFloor(benchmark::State& state)
{
    MeasureServer<CFloorSender>(state, "sendmmsg frame", CFloorSender::PER_FRAME, true);
}

// The same datagrams, each guest's runs of them cut by the kernel (UDP GSO): this machine's floor.
void BM_GsoFloor(benchmark::State& state)
{
    MeasureServer<CFloorSender>(state, "GSO floor", CFloorSender::GSO, true);
}

// The guest counts: VUZ_RTSP_FANOUT_GUESTS="100,1000,5000" in place of the default list.
void Guests(benchmark::internal::Benchmark* benchmark)
{
    std::vector<int> counts = {25, 100, 200, 400, 1000};
    if (const char* list = std::getenv("VUZ_RTSP_FANOUT_GUESTS"))
    {
        counts.clear();
        for (const char* at = list; *at;)
        {
            char* end = nullptr;
            long n = std::strtol(at, &end, 10);
            if (end == at)
                break;
            if (n > 0 && n <= 20000)
                counts.push_back(int(n));
            at = *end == ',' ? end + 1 : end;
        }
    }
    for (int n : counts)
        benchmark->Arg(n);
    benchmark->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_VuzRtspFanOut)->Apply(Guests);
BENCHMARK(BM_GstRtspFanOut)->Apply(Guests);
BENCHMARK(BM_SendmmsgFloor)->Apply(Guests);
BENCHMARK(BM_SendtoFloor)->Apply(Guests);
BENCHMARK(BM_SendmmsgFloorOneAddress)->Apply(Guests);
BENCHMARK(BM_FrameSendmmsgFloor)->Apply(Guests);
BENCHMARK(BM_GsoFloor)->Apply(Guests);

const char* const SERVERS[] = {"VUZ",           "gst-rtsp-server", "sendmmsg floor", "sendto floor",
                               "sendmmsg 1 addr", "sendmmsg frame",  "GSO floor"};
const int SERVER_COUNT = 7;

// Per server the largest N served without loss and its guests per core; per N the servers'
// cores side by side and the ratio of VUZ's guests per core to gst-rtsp-server's.
void PrintSummary()
{
    if (g_vResults.empty())
        return;
    std::printf("\nStream: %.2f Mbit/s H.264, %dx%d at %d frames/s, RTP packets of at most %d bytes\n",
                CEnvironment::Get().MediaBitrate() / 1e6, WIDTH, HEIGHT, FPS, RTP_MTU);
    for (const char* name : SERVERS)
    {
        const SResult* best = nullptr;
        for (const SResult& result : g_vResults)
            if (result.m_sServer == name && result.m_bLossFree && (!best || result.m_iGuests > best->m_iGuests))
                best = &result;
        if (best)
            std::printf("%-16s largest N without loss %4d: server cores %.3f, guests per core %.0f\n", name,
                        best->m_iGuests, best->m_dCores, best->m_dCores > 0 ? best->m_iGuests / best->m_dCores : 0);
        else if (std::any_of(g_vResults.begin(), g_vResults.end(),
                             [&](const SResult& result) { return result.m_sServer == name; }))
            std::printf("%-16s no N served without loss\n", name);
    }
    std::vector<int> counts;
    for (const SResult& result : g_vResults)
        if (std::find(counts.begin(), counts.end(), result.m_iGuests) == counts.end())
            counts.push_back(result.m_iGuests);
    std::sort(counts.begin(), counts.end());
    std::printf("\nserver cores (server CPU per datagram received; * = loss)\n%6s", "N");
    for (const char* name : SERVERS)
        std::printf(" %17s", name);
    std::printf(" %12s %13s %13s %13s %13s\n", "VUZ/gst g/c", "VUZ/floor us", "VUZ/1addr us", "VUZ/frame us",
                "VUZ/GSO us");
    for (int count : counts)
    {
        std::printf("%6d", count);
        const SResult* found[SERVER_COUNT] = {};
        for (int s = 0; s < SERVER_COUNT; ++s)
        {
            for (const SResult& result : g_vResults)
                if (result.m_iGuests == count && result.m_sServer == SERVERS[s])
                    found[s] = &result;
            if (found[s])
                std::printf(" %6.3f (%4.1f us)%s", found[s]->m_dCores, found[s]->m_dMicrosecondsPerDatagram,
                            found[s]->m_bLossFree ? " " : "*");
            else
                std::printf(" %17s", "-");
        }
        if (found[0] && found[1] && found[0]->m_bLossFree && found[1]->m_bLossFree && found[0]->m_dCores > 0)
            std::printf(" %12.2f", found[1]->m_dCores / found[0]->m_dCores);
        else
            std::printf(" %12s", "-");
        // The server's CPU per datagram over the floors' (the goal is at most 1.2 of the floor to
        // the guests' own addresses); * where either lost. The GSO floor is the cheapest way this
        // machine sends the datagrams; the frame floor sends them as gst-rtsp-server does.
        for (int floor : {2, 4, 5, 6})
            if (found[0] && found[floor] && found[floor]->m_dMicrosecondsPerDatagram > 0)
                std::printf(" %12.2f%s", found[0]->m_dMicrosecondsPerDatagram / found[floor]->m_dMicrosecondsPerDatagram,
                            found[0]->m_bLossFree && found[floor]->m_bLossFree ? " " : "*");
            else
                std::printf(" %13s", "-");
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    cpu_set_t started;
    if (sched_getaffinity(0, sizeof(started), &started) != 0)
        return 1;
    if (!CoresOfVariable("VUZ_RTSP_FANOUT_SERVER_CORES", started, g_ServerCores))
        g_ServerCores = started;
    // The threads started from here on (the device's, the receivers') keep these cores.
    cpu_set_t client;
    if (CoresOfVariable("VUZ_RTSP_FANOUT_CLIENT_CORES", started, client) &&
        sched_setaffinity(0, sizeof(client), &client) != 0)
        return 1;
    std::printf("%s\n", loadbench::LoadMark().c_str());
    std::fflush(stdout);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    PrintSummary();
    benchmark::Shutdown();
    return 0;
}
