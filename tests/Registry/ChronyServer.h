#pragma once

// chronyd as the real NTP server of a test: inside the test's network namespace, serving its
// own clock (never setting it: -x) on 127.0.0.1:123, with its configuration, pid and drift
// files in the test's folder. Ended with the object.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "Runtime/FileTestSupport.h"

namespace sntptest
{

const char CHRONYD[] = "/usr/sbin/chronyd";

// chronyd inside the namespace with a configuration, pid and drift file in the folder; -x:
// it never sets the clock.
class CChronyServer
{
public:
    CChronyServer(const std::string& namespaceName, const filetest::CScratchFolder& folder)
    {
        std::string configuration = folder.Path("chrony.conf");
        // Commands only through a socket in the folder (chronyc, run from outside the namespace).
        m_sCommandSocket = folder.Path("chronyd.sock");
        std::ofstream(configuration) << "local stratum 8\nallow\nport 123\nbindaddress 127.0.0.1\ncmdport 0\n"
                                        "bindcmdaddress "
                                     << m_sCommandSocket << "\npidfile " << folder.Path("chronyd.pid")
                                     << "\ndriftfile " << folder.Path("drift") << "\n";
        std::string space = "/var/run/netns/" + namespaceName;
        std::string output = folder.Path("chronyd.log");
        m_pid = fork();
        if (m_pid == 0)
        {
            int spaceFd = open(space.c_str(), O_RDONLY | O_CLOEXEC);
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (spaceFd < 0 || out < 0 || setns(spaceFd, CLONE_NEWNET) != 0)
                _exit(120);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            execl(CHRONYD, CHRONYD, "-x", "-d", "-u", "root", "-f", configuration.c_str(), static_cast<char*>(nullptr));
            _exit(121);
        }
    }
    ~CChronyServer()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGCONT);
        kill(m_pid, SIGTERM);
        int status;
        waitpid(m_pid, &status, 0);
    }
    CChronyServer(const CChronyServer&) = delete;
    CChronyServer& operator=(const CChronyServer&) = delete;

    bool Started() const { return m_pid > 0; }
    bool Pause() { return kill(m_pid, SIGSTOP) == 0; }
    bool Resume() { return kill(m_pid, SIGCONT) == 0; }

    // The NTP requests chronyd has received from its clients so far (its client log).
    int NtpRequests() const
    {
        std::string command = "chronyc -h '" + m_sCommandSocket + "' -n -c clients 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return 0;
        int requests = 0;
        char line[512];
        // Hostname,NTP,Drop,...: one line per client.
        while (fgets(line, sizeof(line), pipe))
        {
            const char* comma = strchr(line, ',');
            if (comma)
                requests += atoi(comma + 1);
        }
        pclose(pipe);
        return requests;
    }

private:
    pid_t m_pid;
    std::string m_sCommandSocket;
};

} // namespace sntptest
