#pragma once

// The server program as a child process of a test: installed with a scratch folder of its own
// ("bin" with the program beside "Data"), started inside a network namespace with its output
// going to a file, and ended (SIGKILL) with the object when the test has not ended it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Network/NetworkNamespace.h"
#include "Runtime/FileTestSupport.h"

namespace servertest
{

const int TCP_PORT = 12654;
const int UDP_PORT = 12655;

// Output of a shell command.
inline std::string Capture(const std::string& command)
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

inline int CountOccurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class CServerProcess
{
public:
    // Copies the program into <folder>/bin.
    explicit CServerProcess(const filetest::CScratchFolder& folder) : m_folder(folder), m_pid(-1)
    {
        m_bInstalled = folder.MakeFolder("bin") &&
                       std::system(("cp " + std::string(VUZ_SERVER_BINARY) + " " + folder.Path("bin")).c_str()) == 0;
    }

    ~CServerProcess()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            int status;
            waitpid(m_pid, &status, 0);
        }
    }

    CServerProcess(const CServerProcess&) = delete;
    CServerProcess& operator=(const CServerProcess&) = delete;

    bool IsInstalled() const { return m_bInstalled; }

    // Runs "bin/VUZ_Server" with the arguments inside the namespace, from the bin folder.
    bool Start(const std::string& namespaceName, const std::vector<std::string>& arguments)
    {
        std::string program = m_folder.Path("bin/VUZ_Server");
        std::string folder = m_folder.Path("bin");
        std::string output = m_folder.Path("output.txt");
        std::string space = "/var/run/netns/" + namespaceName;
        std::vector<std::string> texts(1, program);
        texts.insert(texts.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& text : texts)
            argv.push_back(&text[0]);
        argv.push_back(nullptr);

        m_pid = fork();
        if (m_pid == 0)
        {
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            int spaceFd = open(space.c_str(), O_RDONLY | O_CLOEXEC);
            if (out < 0 || spaceFd < 0 || setns(spaceFd, CLONE_NEWNET) != 0 || chdir(folder.c_str()) != 0)
                _exit(120);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            execv(program.c_str(), argv.data());
            _exit(121);
        }
        return m_pid > 0;
    }

    // Runs the installed program as the command line names it (a path relative to the
    // working folder, which is a folder of the scratch folder) from that working folder.
    bool StartAs(const std::string& namespaceName, const std::string& programArgument, const std::string& workingFolder)
    {
        std::string program = m_folder.Path("bin/VUZ_Server");
        std::string folder = m_folder.Path(workingFolder);
        std::string output = m_folder.Path("output.txt");
        std::string space = "/var/run/netns/" + namespaceName;
        std::string argument = programArgument;
        char* argv[] = {&argument[0], nullptr};
        m_pid = fork();
        if (m_pid == 0)
        {
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            int spaceFd = open(space.c_str(), O_RDONLY | O_CLOEXEC);
            if (out < 0 || spaceFd < 0 || setns(spaceFd, CLONE_NEWNET) != 0 || chdir(folder.c_str()) != 0)
                _exit(120);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            execv(program.c_str(), argv);
            _exit(121);
        }
        return m_pid > 0;
    }

    bool Signal(int signal) { return m_pid > 0 && kill(m_pid, signal) == 0; }
    // The running program's process identifier (-1 before the start).
    int Pid() const { return m_pid; }

    // The exit code, or -1 when the process did not exit normally within the time (it is then
    // killed) or when it was ended by a signal.
    int WaitForExit(int seconds)
    {
        if (m_pid <= 0)
            return -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        for (;;)
        {
            pid_t done = waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid)
                break;
            if (done < 0 || std::chrono::steady_clock::now() > deadline)
            {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                m_pid = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool IsRunning() { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }

    // The resident memory of the running process in KiB (VmRSS), -1 when unknown.
    long ResidentKiB() const
    {
        std::string status = m_pid > 0 ? Capture("cat /proc/" + std::to_string(m_pid) + "/status") : std::string();
        size_t at = status.find("VmRSS:");
        return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
    }

    std::string Output() const { return m_folder.ReadFile("output.txt"); }
    std::string DataFile(const std::string& name) const { return m_folder.ReadFile("Data/" + name); }
    bool HasDataFile(const std::string& name) const { return access(m_folder.Path("Data/" + name).c_str(), F_OK) == 0; }
    // Every daily debug log written under the recordings folder, joined.
    std::string DebugLogs() const
    {
        return Capture("find " + m_folder.Path("Data/Recordings") + " -name 'DebugLog_*.txt' -exec cat {} +");
    }

private:
    const filetest::CScratchFolder& m_folder;
    bool m_bInstalled;
    pid_t m_pid;
};

// A namespace of the test's own with its loopback interface up.
class CServerNamespace
{
public:
    CServerNamespace() : m_bReady(m_ns.IsCreated() && m_ns.Ip("link set lo up")) {}

    bool IsReady() const { return m_bReady; }
    const std::string& Name() const { return m_ns.Name(); }

    // True when a TCP connection to the port is accepted from inside the namespace.
    bool TcpAccepts(int port)
    {
        bool accepted = false;
        m_ns.RunInside([&]() {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return;
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
            close(fd);
        });
        return accepted;
    }

    // Runs the function on a thread inside the namespace; false when it could not enter.
    bool RunInside(const std::function<void()>& function) { return m_ns.RunInside(function); }

    // True when a UDP socket is bound to the port in the namespace.
    bool UdpBound(int port)
    {
        std::string listing = Capture("ip netns exec " + Name() + " ss -Hlun 'sport = :" + std::to_string(port) + "'");
        return listing.find(":" + std::to_string(port)) != std::string::npos;
    }

    // Waits until both server ports answer.
    bool WaitForServerPorts(int seconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!(TcpAccepts(TCP_PORT) && UdpBound(UDP_PORT)))
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    CTestNetworkNamespace m_ns;
    bool m_bReady;
};

// Start-up and the first ports answering take well under this even in a sanitizer build.
const int START_SECONDS = 30;
// The orderly shutdown takes a few hundred milliseconds; the watchdog would end a stuck one
// after 30 s.
const int STOP_SECONDS = 40;

// One server of a test: its namespace, its folder and its process (which ends first).
struct SServerInstance
{
    CServerNamespace m_ns;
    filetest::CScratchFolder m_folder;
    CServerProcess m_server{m_folder};
};

// A namespace and a folder of the test's own, with the program installed.
#define ASSERT_INSTANCE_READY(instance)                                              \
    do                                                                               \
    {                                                                                \
        if (!(instance).m_ns.IsReady())                                              \
            GTEST_SKIP() << "network namespaces are not permitted here";             \
        ASSERT_TRUE((instance).m_folder.IsValid());                                  \
        ASSERT_TRUE((instance).m_server.IsInstalled());                              \
    } while (0)

// Ends the server in order and returns its debug logs; it must not have crashed.
inline std::string StopAndReadLogs(SServerInstance& instance)
{
    EXPECT_TRUE(instance.m_server.Signal(SIGTERM));
    EXPECT_EQ(0, instance.m_server.WaitForExit(STOP_SECONDS)) << instance.m_server.Output();
    EXPECT_FALSE(instance.m_server.HasDataFile("Crashes.txt")) << instance.m_server.DataFile("Crashes.txt");
    return instance.m_server.DebugLogs();
}

// A parameters file whose access tables admit listed users only: alice, whose password
// "secret" is stored as its hash.
const char ALICE_ONLY_PARAMETERS[] =
    "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:AccessPermissionTables>"
    "<vuz:AllowUnlistedUsers>False</vuz:AllowUnlistedUsers>"
    "<vuz:UserPasswordTable>"
    "<vuz:UserPasswordEntry vuz:PasswordHash=\"5EBE2294ECD0E0F08EAB7690D2A6EE69\" vuz:UserName=\"alice\"/>"
    "</vuz:UserPasswordTable>"
    "</vuz:AccessPermissionTables></vuz:ServerParameters>";

// A plain TCP connection to the messaging port from inside the namespace, from the source
// address when one is named (any of 127.0.0.0/8); -1 when it failed.
inline int ConnectToServer(const char* source = nullptr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(TCP_PORT));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    bool bound = !source || (inet_pton(AF_INET, source, &from.sin_addr) == 1 &&
                             bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0);
    if (fd >= 0 && bound && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// Sends all the bytes on the socket; false when it fails or is closed.
inline bool SendWhole(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (fd >= 0 && sent < bytes.size())
    {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return sent == bytes.size();
}

// Appends what arrives on the socket within the time; false when the connection ended.
inline bool ReadAppending(int fd, std::string& bytes, int milliseconds)
{
    pollfd ready{fd, POLLIN, 0};
    if (fd < 0 || poll(&ready, 1, milliseconds) != 1)
        return fd >= 0;
    char chunk[65536];
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0)
        return false;
    bytes.append(chunk, static_cast<size_t>(n));
    return true;
}

// Reads (read(50 ms) each turn) until the condition holds, the time passes or the read fails.
template <typename F, typename R> bool ReadUntil(F condition, R read, int milliseconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline || !read(50))
            return condition();
    }
    return true;
}

} // namespace servertest
