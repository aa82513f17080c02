#pragma once

// nginx as a reverse proxy in front of the server, inside the test's namespace: it listens on a
// loopback port of its own and keeps its connections to the server's messaging port open for
// the next requests (an upstream with "keepalive"), as a proxy that speaks TLS to browsers does
// for the many clients behind it. Its connections to the server come from 127.0.0.2, so that
// the test tells them from its own. It runs in the foreground as one process with its
// configuration, pid, logs and temporary files in the scratch folder, and is ended (SIGKILL)
// with the object when the test has not stopped it.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Runtime/FileTestSupport.h"
#include "VUZ_ServerProgram/ServerProcess.h"

namespace servertest
{

class CReverseProxy
{
public:
    // The address nginx connects to the server from.
    static constexpr const char* UPSTREAM_SOURCE = "127.0.0.2";
    // Debian's program (package nginx-light), outside the PATH of users other than root.
    static constexpr const char* NGINX = "/usr/sbin/nginx";

    CReverseProxy(const filetest::CScratchFolder& folder, int port) : m_folder(folder), m_iPort(port), m_pid(-1) {}

    ~CReverseProxy()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            int status;
            waitpid(m_pid, &status, 0);
        }
    }

    CReverseProxy(const CReverseProxy&) = delete;
    CReverseProxy& operator=(const CReverseProxy&) = delete;

    int Port() const { return m_iPort; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(m_iPort); }

    // Writes the configuration and runs nginx with it inside the namespace; false when either
    // failed. Whether it listens is the caller's to wait for.
    bool Start(const std::string& namespaceName)
    {
        if (!m_folder.MakeFolder("nginx") || !m_folder.WriteFile("nginx/nginx.conf", Configuration()))
            return false;
        std::string configuration = m_folder.Path("nginx/nginx.conf");
        std::string errors = m_folder.Path("nginx/error.log");
        std::string prefix = m_folder.Path("nginx") + "/";
        std::string output = m_folder.Path("nginx/output.txt");
        std::string space = "/var/run/netns/" + namespaceName;
        m_pid = fork();
        if (m_pid == 0)
        {
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            int spaceFd = open(space.c_str(), O_RDONLY | O_CLOEXEC);
            if (out < 0 || spaceFd < 0 || setns(spaceFd, CLONE_NEWNET) != 0)
                _exit(120);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            execl(NGINX, NGINX, "-p", prefix.c_str(), "-e", errors.c_str(), "-c", configuration.c_str(),
                  static_cast<char*>(nullptr));
            _exit(121);
        }
        return m_pid > 0;
    }

    // Ends nginx (SIGTERM) and waits for it; true when it exited by itself in time.
    bool Stop(int seconds)
    {
        if (m_pid <= 0 || kill(m_pid, SIGTERM) != 0)
            return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                m_pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_pid = -1;
        return true;
    }

    // What nginx printed and logged.
    std::string Output() const
    {
        return m_folder.ReadFile("nginx/output.txt") + m_folder.ReadFile("nginx/error.log");
    }

    // The local ports of nginx's established connections to the server's messaging port, seen
    // from inside the namespace.
    static std::set<int> UpstreamPorts(const std::string& namespaceName)
    {
        std::string listing = Capture("ip netns exec " + namespaceName +
                                      " ss -Htn state established '( src " + UPSTREAM_SOURCE +
                                      " and dst 127.0.0.1:" + std::to_string(TCP_PORT) + " )'");
        std::set<int> ports;
        std::istringstream lines(listing);
        std::string line;
        const std::string local = std::string(UPSTREAM_SOURCE) + ":";
        while (std::getline(lines, line))
        {
            size_t at = line.find(local);
            if (at != std::string::npos)
                ports.insert(std::atoi(line.c_str() + at + local.size()));
        }
        return ports;
    }

private:
    std::string Configuration() const
    {
        auto path = [&](const char* name) { return m_folder.Path(std::string("nginx/") + name); };
        return "daemon off;\n"
               "master_process off;\n"
               "pid " + path("nginx.pid") + ";\n"
               "error_log " + path("error.log") + " info;\n"
               "events { worker_connections 64; }\n"
               "http {\n"
               "  access_log " + path("access.log") + ";\n"
               "  client_body_temp_path " + path("body") + ";\n"
               "  proxy_temp_path " + path("proxy") + ";\n"
               "  fastcgi_temp_path " + path("fastcgi") + ";\n"
               "  uwsgi_temp_path " + path("uwsgi") + ";\n"
               "  scgi_temp_path " + path("scgi") + ";\n"
               "  upstream vuz {\n"
               "    server 127.0.0.1:" + std::to_string(TCP_PORT) + ";\n"
               "    keepalive 2;\n"
               "  }\n"
               "  server {\n"
               "    listen 127.0.0.1:" + std::to_string(m_iPort) + ";\n"
               "    location / {\n"
               "      proxy_pass http://vuz;\n"
               "      proxy_http_version 1.1;\n"
               "      proxy_set_header Connection \"\";\n"
               "      proxy_bind " + UPSTREAM_SOURCE + ";\n"
               "      proxy_buffering off;\n"
               "    }\n"
               "  }\n"
               "}\n";
    }

    const filetest::CScratchFolder& m_folder;
    int m_iPort;
    pid_t m_pid;
};

} // namespace servertest
