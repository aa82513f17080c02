// HTTP keep-alive requests per second on 127.0.0.1 for a small fixed reply: the hub's status
// page ("GET /") served on one input thread, against nginx with one worker process serving
// the same page as a static file, both driven in the same run by the same load generator.
//
// The generator keeps CONNECTIONS keep-alive connections over GENERATOR_THREADS threads; each
// connection sends one request, reads the whole reply (headers and Content-Length body) and
// sends the next. Counters: "req/s" (replies read per second) and "replies".
//
// nginx is looked up as /usr/sbin/nginx (Debian nginx-light, installed by scripts/bench); its
// configuration, logs and page go to a temporary folder, it runs as the current user in the
// foreground on a port of its own and is stopped at the end. Without it that benchmark is
// skipped.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Hub/MessagingProtocolManagement.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"
#include "Runtime/Sticky.h"
#include "Support/NullLogger.h"
#include "Support/ReservedPort.h"

namespace
{

const int CONNECTIONS = 32;
const int GENERATOR_THREADS = 2;
const int BATCH = 2000;
const char REQUEST[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: keepalive-bench\r\nAccept: */*\r\n\r\n";
const char NGINX[] = "/usr/sbin/nginx";

int ConnectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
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

// The length of the first whole reply at the front of text (headers and body), 0 while it is
// incomplete, -1 when it is not a 200 reply with a Content-Length.
long WholeReply(const std::string& text)
{
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos)
        return 0;
    if (text.compare(0, 13, "HTTP/1.1 200 ") != 0)
        return -1;
    size_t at = std::string::npos;
    for (size_t line = text.find("\r\n"); line < end; line = text.find("\r\n", line + 2))
        if (strncasecmp(text.c_str() + line + 2, "Content-Length:", 15) == 0)
        {
            at = line + 2 + 15;
            break;
        }
    if (at == std::string::npos)
        return -1;
    long body = std::strtol(text.c_str() + at, nullptr, 10);
    size_t whole = end + 4 + static_cast<size_t>(body);
    return text.size() >= whole ? static_cast<long>(whole) : 0;
}

// Keep-alive connections to one port, driven a batch at a time.
class CLoadGenerator
{
public:
    explicit CLoadGenerator(int port)
    {
        for (int i = 0; i < CONNECTIONS; ++i)
        {
            int fd = ConnectTo(port);
            if (fd < 0)
                return;
            m_vSockets.push_back(fd);
        }
    }
    ~CLoadGenerator()
    {
        for (int fd : m_vSockets)
            close(fd);
    }
    bool Ready() const { return int(m_vSockets.size()) == CONNECTIONS; }

    // Sends requests until count replies have been read; the replies read, less on an error.
    // The first reply of the generator's life is kept.
    long Run(long count)
    {
        std::atomic<long> left{count};
        std::atomic<long> done{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < GENERATOR_THREADS; ++t)
            threads.emplace_back([&, t]() { Drive(t, left, done); });
        for (std::thread& thread : threads)
            thread.join();
        return done.load();
    }
    const std::string& FirstReply() const { return m_sFirstReply; }

private:
    struct SConnection
    {
        int m_iFd;
        std::string m_sInput;
        bool m_bWaiting;
    };

    bool Send(int fd)
    {
        size_t length = sizeof(REQUEST) - 1;
        return send(fd, REQUEST, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
    }

    // A thread's share of the connections: one request each in flight while requests are left.
    void Drive(int thread, std::atomic<long>& left, std::atomic<long>& done)
    {
        int poller = epoll_create1(EPOLL_CLOEXEC);
        std::vector<SConnection> connections;
        for (size_t i = size_t(thread); i < m_vSockets.size(); i += GENERATOR_THREADS)
            connections.push_back(SConnection{m_vSockets[i], std::string(), false});
        int waiting = 0;
        for (size_t i = 0; i < connections.size(); ++i)
        {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            epoll_ctl(poller, EPOLL_CTL_ADD, connections[i].m_iFd, &event);
            if (left.fetch_sub(1) > 0 && Send(connections[i].m_iFd))
            {
                connections[i].m_bWaiting = true;
                ++waiting;
            }
        }
        char buffer[16384];
        bool failed = false;
        while (waiting > 0 && !failed)
        {
            epoll_event events[64];
            int ready = epoll_wait(poller, events, 64, 5000);
            if (ready <= 0)
                break;
            for (int e = 0; e < ready && !failed; ++e)
            {
                SConnection& connection = connections[events[e].data.u64];
                ssize_t n = recv(connection.m_iFd, buffer, sizeof(buffer), 0);
                if (n <= 0)
                {
                    failed = true;
                    break;
                }
                connection.m_sInput.append(buffer, size_t(n));
                long whole = WholeReply(connection.m_sInput);
                if (whole < 0)
                    failed = true;
                if (whole <= 0)
                    continue;
                if (!m_bFirstReplyTaken.exchange(true))
                    m_sFirstReply = connection.m_sInput.substr(0, size_t(whole));
                connection.m_sInput.erase(0, size_t(whole));
                done.fetch_add(1);
                if (left.fetch_sub(1) > 0 && Send(connection.m_iFd))
                    continue;
                connection.m_bWaiting = false;
                --waiting;
            }
        }
        close(poller);
    }

    std::vector<int> m_vSockets;
    std::atomic<bool> m_bFirstReplyTaken{false};
    std::string m_sFirstReply;
};

void Measure(benchmark::State& state, int port)
{
    CLoadGenerator generator(port);
    if (!generator.Ready() || generator.Run(CONNECTIONS) != CONNECTIONS)
    {
        state.SkipWithError("the server does not answer");
        return;
    }
    long replies = 0;
    bool complete = true;
    for (auto _ : state)
    {
        long answered = generator.Run(BATCH);
        replies += answered;
        complete = complete && answered == BATCH;
    }
    if (!complete)
        state.SkipWithError("replies were lost");
    state.counters["req/s"] = benchmark::Counter(double(replies), benchmark::Counter::kIsRate);
    state.counters["replies"] = double(replies);
}

// The hub on 127.0.0.1 with one input thread.
class CHubServer
{
public:
    CHubServer()
    {
        m_provider.SetSocketTrafficListener(&m_listener);
        m_provider.GetNetworkInterfaces()->Update();
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pHub->SetLogger(&m_logger);
        m_bReady = m_pHub->StartServer(&m_provider, "127.0.0.1", m_tcp.Port(), m_udp.Port()) &&
                   m_pHub->StartInputThreads(&m_listener, 1) == 1;
    }
    ~CHubServer()
    {
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
        m_provider.SetSocketTrafficListener(nullptr);
    }
    bool Ready() const { return m_bReady; }
    int Port() const { return m_tcp.Port(); }

private:
    testsupport::CReservedPort m_tcp;
    testsupport::CReservedPort m_udp;
    CSocketTrafficListener m_listener;
    CSocketConnectionsProvider m_provider;
    testsupport::CNullLogger m_logger{IBaseLogger::SEV_WARNING};
    CMessagingProtocolManagement* m_pHub = nullptr;
    bool m_bReady = false;
};

// The body of the hub's status page, for nginx to serve the same reply.
std::string HubPage()
{
    CHubServer server;
    if (!server.Ready())
        return std::string();
    CLoadGenerator generator(server.Port());
    if (!generator.Ready() || generator.Run(1) != 1)
        return std::string();
    const std::string& reply = generator.FirstReply();
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// nginx, one worker process, in the foreground on its own port with its files in a
// temporary folder.
class CNginx
{
public:
    explicit CNginx(const std::string& page)
    {
        char folder[] = "/tmp/vuz-nginx-bench-XXXXXX";
        if (page.empty() || access(NGINX, X_OK) != 0 || !mkdtemp(folder))
            return;
        m_sFolder = folder;
        mkdir((m_sFolder + "/html").c_str(), 0700);
        std::ofstream(m_sFolder + "/html/index.html") << page;
        std::ofstream conf(m_sFolder + "/nginx.conf");
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << m_sFolder
             << "/nginx.pid;\nerror_log " << m_sFolder << "/error.log warn;\n"
             << "events { worker_connections 256; }\n"
             << "http {\n  access_log off;\n  keepalive_requests 1000000;\n  keepalive_timeout 60s;\n"
             << "  default_type text/html;\n  client_body_temp_path " << m_sFolder << "/body;\n"
             << "  proxy_temp_path " << m_sFolder << "/proxy;\n  fastcgi_temp_path " << m_sFolder
             << "/fastcgi;\n  uwsgi_temp_path " << m_sFolder << "/uwsgi;\n  scgi_temp_path " << m_sFolder
             << "/scgi;\n"
             << "  server {\n    listen 127.0.0.1:" << m_port.Port() << ";\n    root " << m_sFolder
             << "/html;\n    location / { index index.html; }\n  }\n}\n";
        conf.close();
        m_pid = fork();
        if (m_pid == 0)
        {
            std::string config = m_sFolder + "/nginx.conf";
            std::string errors = m_sFolder + "/error.log";
            execl(NGINX, NGINX, "-p", m_sFolder.c_str(), "-e", errors.c_str(), "-c", config.c_str(), (char*)nullptr);
            _exit(127);
        }
        // Ready when it answers.
        for (int i = 0; i < 100 && m_pid > 0; ++i)
        {
            int fd = ConnectTo(m_port.Port());
            if (fd >= 0)
            {
                close(fd);
                m_bReady = true;
                break;
            }
            usleep(20000);
        }
    }
    ~CNginx()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGQUIT);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        if (!m_sFolder.empty())
        {
            std::string command = "rm -rf '" + m_sFolder + "'";
            if (std::system(command.c_str()) != 0)
                std::fprintf(stderr, "Could not remove %s\n", m_sFolder.c_str());
        }
    }
    bool Ready() const { return m_bReady; }
    int Port() const { return m_port.Port(); }

private:
    testsupport::CReservedPort m_port;
    std::string m_sFolder;
    pid_t m_pid = -1;
    bool m_bReady = false;
};

void BM_HubKeepAlive(benchmark::State& state)
{
    CHubServer server;
    if (!server.Ready())
    {
        state.SkipWithError("hub set-up failed");
        return;
    }
    Measure(state, server.Port());
}
BENCHMARK(BM_HubKeepAlive)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_NginxKeepAlive(benchmark::State& state)
{
    std::string page = HubPage();
    if (page.empty())
    {
        state.SkipWithError("the hub's page could not be read");
        return;
    }
    CNginx nginx(page);
    if (!nginx.Ready())
    {
        state.SkipWithError("nginx is not installed or did not start");
        return;
    }
    Measure(state, nginx.Port());
}
BENCHMARK(BM_NginxKeepAlive)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace
