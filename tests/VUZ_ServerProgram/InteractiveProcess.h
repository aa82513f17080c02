#pragma once

// A command-line client run as a child process that a test talks to line by line: lines go to
// its standard input, and what it writes (standard output and error together) is kept so that
// the test waits for the text that ends an answer. Ended (SIGKILL) with the object when it has
// not exited.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace servertest
{

class CInteractiveProcess
{
public:
    CInteractiveProcess() = default;
    ~CInteractiveProcess() { Stop(); }

    CInteractiveProcess(const CInteractiveProcess&) = delete;
    CInteractiveProcess& operator=(const CInteractiveProcess&) = delete;

    // Starts the program with its arguments (a launcher such as "ip netns exec <name>" first);
    // false when it could not be started.
    bool Start(const std::vector<std::string>& arguments)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return false;
        if (pipe2(out, O_CLOEXEC) != 0)
        {
            close(in[0]);
            close(in[1]);
            return false;
        }
        m_pid = fork();
        if (m_pid == 0)
        {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            std::vector<char*> args;
            for (const std::string& a : arguments)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_iIn = in[1];
        m_iOut = out[0];
        m_bEnded = m_pid < 0;
        return m_pid > 0;
    }

    // One line to its input; false when it no longer reads.
    bool Send(const std::string& line)
    {
        std::string text = line + "\n";
        if (m_iIn < 0)
            return false;
        sigset_t pipeSignal, previous;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
        bool written = write(m_iIn, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        timespec none{};
        while (sigtimedwait(&pipeSignal, nullptr, &none) > 0)
        {
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return written;
    }

    // Reads its output until the text from the position on satisfies the condition, it ends
    // its output, or the deadline passes; true when the condition held.
    bool WaitFor(size_t from, const std::function<bool(const std::string&)>& condition, int seconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;)
        {
            if (condition(m_sOutput.size() > from ? m_sOutput.substr(from) : std::string()))
                return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (m_bEnded || left.count() <= 0)
                return false;
            pollfd p{m_iOut, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[4096];
            ssize_t n = read(m_iOut, buffer, sizeof(buffer));
            if (n > 0)
                m_sOutput.append(buffer, static_cast<size_t>(n));
            else
                m_bEnded = true;
        }
    }

    // Everything it wrote so far.
    const std::string& Output() const { return m_sOutput; }
    // True once its output ended (it exited or closed it).
    bool Ended() const { return m_bEnded; }

    // Closes its input and waits up to the seconds for it to exit, then ends it.
    void Stop(int seconds = 10)
    {
        if (m_iIn >= 0)
            close(m_iIn);
        m_iIn = -1;
        if (m_pid > 0)
        {
            WaitFor(m_sOutput.size(), [](const std::string&) { return false; }, seconds);
            kill(m_pid, SIGKILL);
            int status;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_iOut >= 0)
            close(m_iOut);
        m_iOut = -1;
        m_bEnded = true;
    }

private:
    pid_t m_pid = -1;
    int m_iIn = -1;
    int m_iOut = -1;
    bool m_bEnded = false;
    std::string m_sOutput;
};

} // namespace servertest
