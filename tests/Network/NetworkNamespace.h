#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

// A network namespace of the test's own, removed with everything in it when the object goes.
// Code run by RunInside sees only the namespace's interfaces.
class CTestNetworkNamespace
{
public:
    CTestNetworkNamespace()
    {
        static std::atomic<int> s_iCounter(0);
        m_sName = "vuzt" + std::to_string(getpid()) + "_" + std::to_string(s_iCounter++);
        m_bCreated = Shell("ip netns add " + m_sName + " 2>/dev/null");
    }

    ~CTestNetworkNamespace()
    {
        if (m_bCreated)
            Shell("ip netns del " + m_sName);
    }

    bool IsCreated() const { return m_bCreated; }
    const std::string& Name() const { return m_sName; }

    // Runs "ip -n <namespace> <arguments>"; true on success.
    bool Ip(const std::string& arguments) { return Shell("ip -n " + m_sName + " " + arguments); }

    // Runs the function on a thread that has entered the namespace; false when it could not.
    bool RunInside(const std::function<void()>& function)
    {
        bool entered = false;
        std::thread worker([&]() {
            std::string path = "/var/run/netns/" + m_sName;
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            entered = setns(fd, CLONE_NEWNET) == 0;
            close(fd);
            if (entered)
                function();
        });
        worker.join();
        return entered;
    }

private:
    static bool Shell(const std::string& command) { return system(command.c_str()) == 0; }

    std::string m_sName;
    bool m_bCreated;
};

#define SKIP_WITHOUT_NAMESPACE(ns)                                                   \
    do                                                                               \
    {                                                                                \
        if (!(ns).IsCreated())                                                       \
            GTEST_SKIP() << "network namespaces are not permitted here";             \
    } while (0)
