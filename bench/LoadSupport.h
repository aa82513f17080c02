#pragma once

// Pieces shared by the load generators: name=value options, message framing as devices and
// monitors send it, the server program run in a network namespace of its own, and its figures
// from /proc.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Network/NetworkNamespace.h"
#include "Runtime/FileTestSupport.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/XMLMessageEnvelope.h"

namespace loadbench
{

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

inline std::string Frame(const std::string& payload)
{
    std::string frame("\x01\x2A\x53\xE8", 4);
    unsigned int size = static_cast<unsigned int>(payload.size());
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    return frame + payload;
}

template <typename T> inline std::string Text(T& record)
{
    std::string text;
    mu::CreateXMLMessageString(record, text);
    return text;
}

inline std::string Maintenance(SMaintenanceMessage::EMessageType type)
{
    SMaintenanceMessage message;
    message.m_emtType = type;
    return Frame(Text(message));
}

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
        m_pid = fork();
        if (m_pid == 0)
        {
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
        kill(m_pid, SIGTERM);
        int status = 0;
        auto deadline = Clock::now() + std::chrono::seconds(60);
        pid_t done = 0;
        while ((done = waitpid(m_pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
        if (!clean)
            Say("server: did not stop cleanly (status %d)\n", status);
        return clean;
    }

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
