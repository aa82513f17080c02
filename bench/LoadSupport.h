#pragma once

// Pieces shared by the load generators: name=value options, message framing as devices and
// monitors send it, the server program run in a network namespace of its own, and its figures
// from /proc.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Data/ZlibCompress.h"
#include "Network/NetworkNamespace.h"
#include "Runtime/FileTestSupport.h"
#include "Runtime/MemBlockPtr.h"
#include "Support/ServerFraming.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"

namespace loadbench
{

using servertest::Frame;
using servertest::Text;

using Clock = std::chrono::steady_clock;

const int TCP_PORT = 12654;
const int UDP_PORT = 12655;

// ---------------------------------------------------------------------------------------------
// Settings from the command line (name=value).

inline std::map<std::string, std::string> g_mapOptions;

inline long Option(const std::string& name, long fallback)
{
    auto found = g_mapOptions.find(name);
    return found == g_mapOptions.end() ? fallback : std::strtol(found->second.c_str(), nullptr, 10);
}

inline std::string TextOption(const std::string& name, const std::string& fallback)
{
    auto found = g_mapOptions.find(name);
    return found == g_mapOptions.end() ? fallback : found->second;
}

// Takes name=value arguments from the first on into the options; false (after printing the usage
// line, "%s" for the program) at an argument that is not one.
inline bool ReadOptions(int argc, char** argv, int first, const char* usage)
{
    for (int i = first; i < argc; ++i)
    {
        std::string argument = argv[i];
        size_t equals = argument.find('=');
        if (equals == std::string::npos)
        {
            std::printf(usage, argv[0]);
            return false;
        }
        g_mapOptions[argument.substr(0, equals)] = argument.substr(equals + 1);
    }
    return true;
}

// Polls the condition every 50 ms for up to the given seconds; false when it never held.
inline bool WaitFor(std::function<bool()> condition, int seconds)
{
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!condition())
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

inline double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

inline void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void Say(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// Messages, as the devices and monitors of the tests send them.

inline std::string Maintenance(SMaintenanceMessage::EMessageType type)
{
    SMaintenanceMessage message;
    message.m_emtType = type;
    return Frame(Text(message));
}

// The node attributes a device or monitor program opens with.
inline std::string NodeAttributes(const wchar_t* application, bool udp)
{
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = application;
    attributes.m_wsVersion = L"6.5";
    attributes.m_etlpTransportProtocol = udp ? ETLP_UDP : ETLP_TCP;
    return Frame(Text(attributes));
}

// A monitor program's login as the given user.
inline std::string MonitorLogin(const std::wstring& user, const std::wstring& password, bool udp)
{
    CMonitorIdentification identification;
    identification.m_wsUserName = user;
    identification.m_wsPassword = password;
    return NodeAttributes(L"Monitor Application", udp) + Frame(Text(identification));
}

// The document as text (a settings file).
inline std::string XMLText(CEasyXML& document)
{
    std::string text;
    document.GetXML(text);
    return text;
}

// Cuts the whole frames off the front of the input: frame(payload, size) for each. Bytes that do
// not start a frame go to stray(data, size) with all that follows them, and are dropped.
template <typename FrameFunction, typename StrayFunction>
void TakeFrames(std::string& input, FrameFunction frame, StrayFunction stray)
{
    size_t at = 0;
    while (input.size() - at >= 8)
    {
        const char* head = input.data() + at;
        if (std::memcmp(head, "\x01\x2A\x53\xE8", 4) != 0)
        {
            stray(head, input.size() - at);
            at = input.size();
            break;
        }
        unsigned int size = 0;
        for (int i = 0; i < 4; ++i)
            size |= static_cast<unsigned int>(static_cast<unsigned char>(head[4 + i])) << (8 * i);
        if (input.size() - at < 8 + static_cast<size_t>(size))
            break;
        frame(head + 8, static_cast<size_t>(size));
        at += 8 + static_cast<size_t>(size);
    }
    input.erase(0, at);
}

// True for a binary packet ("VUZ" and its type) rather than an XML message.
inline bool IsBinaryPacket(const char* payload, size_t size) { return size >= 4 && std::memcmp(payload, "VUZ", 3) == 0; }

// Hands the text of an XML message frame to take(text): as it is, or inflated when compressed (up
// to limit bytes); a frame that is neither counts as malformed.
template <typename TakeFunction>
void TakeMessage(const char* payload, size_t size, unsigned int limit, std::atomic<long long>& malformed,
                 TakeFunction take)
{
    if (size > 0 && payload[0] == '<')
    {
        take(std::string(payload, size));
        return;
    }
    CMemBlockPtr block;
    unsigned int length = 0;
    if (ZlibUncompressBuffer(payload, static_cast<unsigned int>(size), block, &length, limit) == 0 && length > 0)
        take(std::string(reinterpret_cast<const char*>(block.GetData()), length));
    else
        ++malformed;
}

// ---------------------------------------------------------------------------------------------
// Connections of the simulated peers.

// A non-blocking socket connecting to the server on the loopback; -1 when it cannot.
inline int ConnectLoopback(bool udp, int receiveBuffer)
{
    int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    if (!udp)
    {
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(udp ? UDP_PORT : TCP_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A full accept queue holds a connect back: it completes from the loop.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno != EINPROGRESS)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Adds the socket to the epoll set or changes what it waits for; ptr comes back with its events.
inline bool Watch(int epoll, int operation, int fd, void* ptr, unsigned events)
{
    epoll_event event{};
    event.events = events;
    event.data.ptr = ptr;
    return epoll_ctl(epoll, operation, fd, &event) == 0;
}

// The error a non-blocking connect ended with (0: connected).
inline int ConnectError(int fd)
{
    int error = 0;
    socklen_t length = sizeof(error);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

// Reads what the socket holds, at most 16 chunks a call, into take(data, length), which returns
// false once the peer has closed. False when the connection ended or failed (errno tells; 0 for
// an orderly end).
template <typename TakeFunction> bool ReadAvailable(int fd, TakeFunction take)
{
    char chunk[65536];
    for (int round = 0; round < 16; ++round)
    {
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n > 0)
        {
            if (!take(chunk, static_cast<size_t>(n)))
                return true;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        if (n == 0)
            errno = 0;
        return false;
    }
    return true;
}

// Bytes queued for a stream socket.
class COutput
{
public:
    void Append(const std::string& bytes)
    {
        if (m_stAt >= m_sBytes.size())
            Clear();
        m_sBytes += bytes;
    }
    // Sends what the socket takes; false when the connection failed.
    bool Flush(int fd)
    {
        while (m_stAt < m_sBytes.size())
        {
            ssize_t n = send(fd, m_sBytes.data() + m_stAt, m_sBytes.size() - m_stAt, MSG_NOSIGNAL);
            if (n > 0)
            {
                m_stAt += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                break;
            return false;
        }
        if (m_stAt >= m_sBytes.size())
            Clear();
        else if (m_stAt > (4u << 20))
        {
            m_sBytes.erase(0, m_stAt);
            m_stAt = 0;
        }
        return true;
    }
    size_t Pending() const { return m_sBytes.size() - m_stAt; }

private:
    void Clear()
    {
        m_sBytes.clear();
        m_stAt = 0;
    }

    std::string m_sBytes;
    size_t m_stAt = 0;
};

// Connection figures every generator keeps.
struct SConnectionCounters
{
    std::atomic<int> m_iConnected{0};
    std::atomic<int> m_iConnectFailures{0};
    std::atomic<int> m_iClosedByServer{0};
    std::atomic<int> m_iLoggedIn{0};
    std::atomic<long long> m_llMalformed{0};
};

// What every simulated peer has: its role, its device or user and its connection to the server.
struct SPeerBase
{
    enum ERole
    {
        DEVICE,
        MONITOR
    };

    SPeerBase(ERole role, int device, int user) : m_eRole(role), m_iDevice(device), m_iUser(user) {}
    bool IsOpen() const { return m_bOpen; }

    ERole m_eRole;
    int m_iDevice;
    int m_iUser;
    int m_fd = -1;
    bool m_bOpen = false;
    bool m_bConnecting = false;
    bool m_bWantWrite = false;
    COutput m_oOut;
    std::string m_sIn;
    Clock::time_point m_tpNextAlive;
    bool m_bLoggedIn = false; // monitor
};

// A monitor's login is accepted when the server sets its monitor identifier; true once, when the
// monitor should answer Ready.
inline bool LoginAccepted(const std::string& text, bool& loggedIn, SConnectionCounters& counters)
{
    if (loggedIn || text.find("Set Monitor ID") == std::string::npos)
        return false;
    loggedIn = true;
    ++counters.m_iLoggedIn;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Worker threads in the server's namespace, each running its peers from one epoll loop. A peer
// has bool Open(CEpollWorker<Peer>&), void OnEvents(unsigned), void Tick(now) and bool IsOpen().

struct SWorkerSettings
{
    SConnectionCounters* m_pCounters = nullptr;
    Clock::duration m_dScanEvery = Clock::duration::zero(); // how often the peers tick (0: every round)
    bool m_bDropClosed = false;                             // closed peers go at each scan
};

template <typename Peer> class CEpollWorker
{
public:
    explicit CEpollWorker(const SWorkerSettings& settings)
        : m_wsSettings(settings), m_iEpoll(epoll_create1(EPOLL_CLOEXEC))
    {
    }
    ~CEpollWorker()
    {
        Stop();
        m_vPeers.clear();
        close(m_iEpoll);
    }

    void Start(const std::string& space)
    {
        m_thread = std::thread([this, space]() {
            int fd = open(("/var/run/netns/" + space).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                std::abort();
            close(fd);
            Run();
        });
    }
    void Stop()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Runs the function on the worker's thread.
    void Post(std::function<void(CEpollWorker&)> task)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vTasks.push_back(std::move(task));
    }
    // Waits until the tasks posted so far have run.
    void Sync()
    {
        std::atomic<bool> done{false};
        Post([&](CEpollWorker&) { done = true; });
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    void Add(std::unique_ptr<Peer> peer)
    {
        if (peer->Open(*this))
            m_vPeers.push_back(std::move(peer));
        else if (m_wsSettings.m_pCounters)
            ++m_wsSettings.m_pCounters->m_iConnectFailures;
    }
    std::vector<std::unique_ptr<Peer>>& Peers() { return m_vPeers; }
    int Epoll() const { return m_iEpoll; }

private:
    void Run()
    {
        epoll_event events[512];
        Clock::time_point nextScan = Clock::now();
        while (!m_bStop)
        {
            int count = epoll_wait(m_iEpoll, events, 512, 2);
            for (int i = 0; i < count; ++i)
                static_cast<Peer*>(events[i].data.ptr)->OnEvents(events[i].events);
            std::vector<std::function<void(CEpollWorker&)>> tasks;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                tasks.swap(m_vTasks);
            }
            for (auto& task : tasks)
                task(*this);
            Clock::time_point now = Clock::now();
            if (now < nextScan)
                continue;
            for (auto& peer : m_vPeers)
                peer->Tick(now);
            if (m_wsSettings.m_bDropClosed)
                m_vPeers.erase(std::remove_if(m_vPeers.begin(), m_vPeers.end(),
                                              [](const std::unique_ptr<Peer>& peer) { return !peer->IsOpen(); }),
                               m_vPeers.end());
            nextScan = now + m_wsSettings.m_dScanEvery;
        }
        m_vPeers.clear();
    }

    SWorkerSettings m_wsSettings;
    int m_iEpoll;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::mutex m_mutex;
    std::vector<std::function<void(CEpollWorker&)>> m_vTasks;
    std::vector<std::unique_ptr<Peer>> m_vPeers;
};

// The workers of one run; peers are shared out among them in turn.
template <typename Peer> class CLoadGenerator
{
public:
    using CWorker = CEpollWorker<Peer>;

    CLoadGenerator(const std::string& space, int threads, const SWorkerSettings& settings)
    {
        for (int i = 0; i < threads; ++i)
        {
            m_vWorkers.emplace_back(new CWorker(settings));
            m_vWorkers.back()->Start(space);
        }
    }
    ~CLoadGenerator()
    {
        for (auto& worker : m_vWorkers)
            worker->Stop();
    }
    CWorker& Next() { return *m_vWorkers[m_stNext++ % m_vWorkers.size()]; }
    void Add(std::function<std::unique_ptr<Peer>()> make)
    {
        Next().Post([make](CWorker& worker) { worker.Add(make()); });
    }
    // Runs the function for every peer on its own worker, one worker at a time, so that the
    // function needs no lock of its own.
    void ForEachPeer(std::function<void(Peer&)> function)
    {
        for (auto& worker : m_vWorkers)
        {
            worker->Post([function](CWorker& self) {
                for (auto& peer : self.Peers())
                    function(*peer);
            });
            worker->Sync();
        }
    }
    void Sync()
    {
        for (auto& worker : m_vWorkers)
            worker->Sync();
    }

private:
    std::vector<std::unique_ptr<CWorker>> m_vWorkers;
    size_t m_stNext = 0;
};

// ---------------------------------------------------------------------------------------------
// The server process and its figures.

struct SProcessFigures
{
    unsigned long long m_ullCpuTicks = 0; // user + system
    long m_lRssKB = 0;
    int m_iFds = 0;
    int m_iThreads = 0;
};

inline SProcessFigures ReadFigures(pid_t pid)
{
    SProcessFigures figures;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line))
    {
        size_t close = line.rfind(')');
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        std::vector<std::string> fields;
        while (rest >> field)
            fields.push_back(field);
        // Fields from the state (3rd) on: utime is the 14th, stime the 15th.
        if (fields.size() > 13)
            figures.m_ullCpuTicks = std::stoull(fields[11]) + std::stoull(fields[12]);
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line))
    {
        if (line.compare(0, 6, "VmRSS:") == 0)
            figures.m_lRssKB = std::strtol(line.c_str() + 6, nullptr, 10);
        else if (line.compare(0, 8, "Threads:") == 0)
            figures.m_iThreads = static_cast<int>(std::strtol(line.c_str() + 8, nullptr, 10));
    }
    if (DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str()))
    {
        while (dirent* entry = readdir(folder))
            figures.m_iFds += entry->d_name[0] != '.' ? 1 : 0;
        closedir(folder);
    }
    return figures;
}

inline std::string Shell(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[512];
    size_t count;
    while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, count);
    pclose(pipe);
    return output;
}

inline double LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    double load = 0;
    file >> load;
    return load;
}

// A figure taken while the machine's load average was above this does not count.
const double QUIET_LOAD = 1.5;

// The load average at a run's start, and whether the run counts.
inline std::string LoadMark()
{
    double load = LoadAverage();
    char text[160];
    std::snprintf(text, sizeof(text), "load average %.2f at the start%s", load,
                  load > QUIET_LOAD ? " (above 1.5: this run does not count)" : "");
    return text;
}

// "2-3,6" into a CPU set; false when the text names no CPU or is not such a list.
inline bool ParseCores(const std::string& text, cpu_set_t& cores)
{
    CPU_ZERO(&cores);
    std::stringstream parts(text);
    std::string part;
    int count = 0;
    while (std::getline(parts, part, ','))
    {
        int first = -1, last = -1;
        char extra = 0;
        if (std::sscanf(part.c_str(), "%d-%d%c", &first, &last, &extra) == 2 ||
            (std::sscanf(part.c_str(), "%d%c", &first, &extra) == 1 && (last = first) >= 0))
        {
            if (first < 0 || last < first || last >= CPU_SETSIZE)
                return false;
            for (int core = first; core <= last; ++core, ++count)
                CPU_SET(core, &cores);
        }
        else
            return false;
    }
    return count > 0;
}

// Pins the calling thread (and the threads and processes it starts later) to the cores of the
// option; nothing without the option. Exits on a list that cannot be used: a figure taken on
// other cores than asked would not be the one asked for.
inline void PinToOption(const char* option)
{
    std::string text = TextOption(option, std::string());
    if (text.empty())
        return;
    cpu_set_t cores;
    if (!ParseCores(text, cores) || sched_setaffinity(0, sizeof(cores), &cores) != 0)
    {
        std::fprintf(stderr, "%s=%s: not a list of this machine's cores\n", option, text.c_str());
        std::exit(2);
    }
}

// The cores of the option as given, or "any".
inline std::string CoresText(const char* option)
{
    std::string text = TextOption(option, std::string());
    return text.empty() ? "any" : text;
}

class CServer
{
public:
    CServer() = default;
    ~CServer() { Stop(); }

    bool Start(const std::string& parameters)
    {
        if (!m_ns.IsCreated() || !m_ns.Ip("link set lo up") || !m_folder.IsValid())
            return false;
        // Room for tens of thousands of short-lived client ports.
        std::system(("ip netns exec " + m_ns.Name() +
                     " sysctl -q -w net.ipv4.ip_local_port_range='1024 65000' net.ipv4.tcp_tw_reuse=1")
                        .c_str());
        if (!m_folder.MakeFolder("bin") || !m_folder.MakeFolder("Data") ||
            std::system(("cp " + TextOption("server", VUZ_SERVER_BINARY) + " " + m_folder.Path("bin/VUZ_Server")).c_str()) != 0)
            return false;
        if (!parameters.empty() && !m_folder.WriteFile("Data/ServerParameters.xml", parameters))
            return false;
        std::string program = m_folder.Path("bin/VUZ_Server");
        std::string folder = m_folder.Path("bin");
        std::string output = m_folder.Path("output.txt");
        std::string space = "/var/run/netns/" + m_ns.Name();
        long openFiles = m_lOpenFiles;
        m_pid = fork();
        if (m_pid == 0)
        {
            // The server's own cores (server_cores=...), apart from the generator's.
            PinToOption("server_cores");
            if (openFiles > 0)
            {
                rlimit files{};
                files.rlim_cur = files.rlim_max = static_cast<rlim_t>(openFiles);
                setrlimit(RLIMIT_NOFILE, &files);
            }
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            int spaceFd = open(space.c_str(), O_RDONLY | O_CLOEXEC);
            if (out < 0 || spaceFd < 0 || setns(spaceFd, CLONE_NEWNET) != 0 || chdir(folder.c_str()) != 0)
                _exit(120);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            char* argv[] = {&program[0], nullptr};
            execv(program.c_str(), argv);
            _exit(121);
        }
        if (m_pid <= 0)
            return false;
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline)
        {
            bool accepted = false;
            m_ns.RunInside([&]() {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(TCP_PORT);
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                accepted = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
                if (fd >= 0)
                    close(fd);
            });
            if (accepted)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // SIGTERM and the orderly shutdown; true when it exited with 0 and wrote no crash report.
    bool Stop()
    {
        if (m_pid <= 0)
            return true;
        auto begin = Clock::now();
        pid_t pid = m_pid;
        kill(m_pid, SIGTERM);
        int status = 0;
        auto deadline = begin + std::chrono::seconds(60);
        pid_t done = 0;
        while ((done = waitpid(m_pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        if (done != m_pid)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
        // logs=<folder> keeps the server's data folder (debug logs) and output for a look afterwards.
        std::string keep = TextOption("logs", std::string());
        if (!keep.empty())
            std::system(("mkdir -p " + keep + " && cp -r " + m_folder.Path("Data") + " " + m_folder.Path("output.txt") +
                         " " + keep + "/")
                            .c_str());
        bool clean = done != 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                     access(m_folder.Path("Data/Crashes.txt").c_str(), F_OK) != 0;
        // Every stop, clean or not: how long SIGTERM took and how the process ended.
        if (done != pid)
            Say("server.stop: not ended %.1f s after SIGTERM (killed)\n", seconds);
        else if (WIFEXITED(status))
            Say("server.stop: %.2f s after SIGTERM, exit code %d\n", seconds, WEXITSTATUS(status));
        else
            Say("server.stop: %.2f s after SIGTERM, ended by signal %d\n", seconds,
                WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (!clean)
            Say("server: did not stop cleanly (status %d)\n", status);
        return clean;
    }

    // The server's open files limit (before Start; 0: inherited).
    void SetOpenFilesLimit(long count) { m_lOpenFiles = count; }
    pid_t Pid() const { return m_pid; }
    bool Running() const { return m_pid > 0 && kill(m_pid, 0) == 0; }
    SProcessFigures Figures() const { return ReadFigures(m_pid); }
    const std::string& Namespace() const { return m_ns.Name(); }
    // A path inside the server's installation folder ("Data/...", "output.txt").
    std::string Path(const std::string& relative) const { return m_folder.Path(relative); }
    // Occurrences of the text in the daily debug logs written so far.
    long CountInLogs(const std::string& text) const
    {
        std::string count = Shell("find " + m_folder.Path("Data") + " -name 'DebugLog_*.txt' -exec cat {} + | grep -c '" +
                                  text + "'");
        return std::strtol(count.c_str(), nullptr, 10);
    }
    // Socket counts seen from inside the namespace ("ss -s" totals).
    std::string Sockets() const
    {
        std::string text = Shell("ip netns exec " + m_ns.Name() + " ss -s | head -2 | tail -1");
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

private:
    CTestNetworkNamespace m_ns;
    filetest::CScratchFolder m_folder;
    pid_t m_pid = -1;
    long m_lOpenFiles = 0;
};

// The administration settings' connection limits as a settings file element (0: no limit), to
// put inside "vuz:ServerParameters".
inline std::string ConnectionLimitsElement(int perAddress, int unidentified, int unidentifiedPerAddress,
                                           int identificationSeconds)
{
    return "<vuz:ServerAdminSettings><vuz:ConnectionLimits vuz:MaxPerAddress=\"" + std::to_string(perAddress) +
           "\" vuz:MaxUnidentified=\"" + std::to_string(unidentified) + "\" vuz:MaxUnidentifiedPerAddress=\"" +
           std::to_string(unidentifiedPerAddress) + "\" vuz:IdentificationSeconds=\"" +
           std::to_string(identificationSeconds) + "\"/></vuz:ServerAdminSettings>";
}

// A settings file that holds only the element.
inline std::string SettingsWith(const std::string& element)
{
    std::wstring uri(g_wszProductNamespaceURI);
    return "<vuz:ServerParameters xmlns:vuz=\"" + std::string(uri.begin(), uri.end()) + "\">" + element +
           "</vuz:ServerParameters>";
}

// Inserts the element into a settings file text, before its end.
inline std::string AddToSettings(const std::string& settings, const std::string& element)
{
    size_t end = settings.rfind("</vuz:ServerParameters>");
    if (end == std::string::npos)
        return SettingsWith(element);
    return settings.substr(0, end) + element + settings.substr(end);
}

// Plain HTTP requests for the status page from a thread inside the namespace, one every period,
// each on a new connection (or all on one kept connection); the latency of each, from the
// connect to the whole answer, is kept with the time it was sent. A request without a whole
// answer within the time-out counts as failed.
class CHttpProbe
{
public:
    struct SSample
    {
        Clock::time_point m_tpSent;
        double m_dMilliseconds; // < 0: failed
    };

    CHttpProbe(const std::string& space, int periodMs, bool keepConnection, const char* source = nullptr)
        : m_iPeriodMs(periodMs), m_bKeep(keepConnection), m_sSource(source ? source : "")
    {
        m_thread = std::thread([this, space]() {
            int fd = open(("/var/run/netns/" + space).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                std::abort();
            close(fd);
            Run();
        });
    }
    ~CHttpProbe() { Stop(); }
    void Stop()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_iFd >= 0)
            close(m_iFd);
        m_iFd = -1;
    }
    std::vector<SSample> Samples()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vSamples;
    }
    // Figures of the samples sent within [from, to).
    struct SFigures
    {
        int m_iCount = 0;
        int m_iFailed = 0;
        int m_iOver100 = 0;
        double m_dMax = 0;
        double m_dP99 = 0;
        double m_dMedian = 0;
    };
    SFigures Figures(Clock::time_point from, Clock::time_point to)
    {
        SFigures figures;
        std::vector<double> times;
        for (const SSample& sample : Samples())
        {
            if (sample.m_tpSent < from || sample.m_tpSent >= to)
                continue;
            ++figures.m_iCount;
            if (sample.m_dMilliseconds < 0)
            {
                ++figures.m_iFailed;
                continue;
            }
            times.push_back(sample.m_dMilliseconds);
            figures.m_iOver100 += sample.m_dMilliseconds > 100 ? 1 : 0;
        }
        if (!times.empty())
        {
            std::sort(times.begin(), times.end());
            figures.m_dMax = times.back();
            figures.m_dMedian = times[times.size() / 2];
            figures.m_dP99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
        }
        return figures;
    }
    static std::string Describe(const SFigures& figures)
    {
        char text[256];
        std::snprintf(text, sizeof(text), "%d requests, median %.1f ms, p99 %.1f ms, max %.1f ms, %d over 100 ms, %d failed",
                      figures.m_iCount, figures.m_dMedian, figures.m_dP99, figures.m_dMax, figures.m_iOver100,
                      figures.m_iFailed);
        return text;
    }

private:
    int Connect()
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        timeval timeout{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        if (!m_sSource.empty())
        {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, m_sSource.c_str(), &local.sin_addr);
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(TCP_PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            close(fd);
            return -1;
        }
        return fd;
    }
    // One request and its whole answer (headers and Content-Length body).
    bool Exchange(int fd)
    {
        static const char request[] = "GET / HTTP/1.1\r\nHost: probe\r\n\r\n";
        if (send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(request) - 1))
            return false;
        std::string answer;
        char buffer[8192];
        for (;;)
        {
            size_t end = answer.find("\r\n\r\n");
            if (end != std::string::npos)
            {
                size_t length = 0;
                size_t at = answer.find("Content-Length:");
                if (at != std::string::npos && at < end)
                    length = std::strtoul(answer.c_str() + at + 15, nullptr, 10);
                if (answer.size() >= end + 4 + length)
                    return true;
            }
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return false;
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    void Run()
    {
        while (!m_bStop)
        {
            Clock::time_point sent = Clock::now();
            if (!m_bKeep || m_iFd < 0)
            {
                if (m_iFd >= 0)
                    close(m_iFd);
                m_iFd = Connect();
            }
            bool ok = m_iFd >= 0 && Exchange(m_iFd);
            double ms = ok ? std::chrono::duration<double, std::milli>(Clock::now() - sent).count() : -1;
            if (!ok && m_iFd >= 0)
            {
                close(m_iFd);
                m_iFd = -1;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_vSamples.push_back({sent, ms});
            }
            std::this_thread::sleep_until(sent + std::chrono::milliseconds(m_iPeriodMs));
        }
    }

    int m_iPeriodMs;
    bool m_bKeep;
    std::string m_sSource;
    int m_iFd = -1;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<SSample> m_vSamples;
};

// CPU of the server over a span: percent of one core.
struct SCpuSpan
{
    SProcessFigures m_pfStart;
    Clock::time_point m_tpStart;
    void Begin(const CServer& server)
    {
        m_pfStart = server.Figures();
        m_tpStart = Clock::now();
    }
    double PercentOfCore(const CServer& server, SProcessFigures* last = nullptr) const
    {
        SProcessFigures now = server.Figures();
        if (last)
            *last = now;
        double seconds = Seconds(Clock::now() - m_tpStart);
        double cpu = static_cast<double>(now.m_ullCpuTicks - m_pfStart.m_ullCpuTicks) / sysconf(_SC_CLK_TCK);
        return seconds > 0 ? 100.0 * cpu / seconds : 0;
    }
    double CpuSeconds(const CServer& server) const
    {
        return static_cast<double>(server.Figures().m_ullCpuTicks - m_pfStart.m_ullCpuTicks) / sysconf(_SC_CLK_TCK);
    }
};

} // namespace loadbench
