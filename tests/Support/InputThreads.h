#pragma once

// Input threads for tests: run the traffic listener's poll cycle until stopped, and tell when
// every thread has been round its loop since a given moment.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Network/ConnectionInterfaces.h"

namespace testsupport
{

class CInputThreads
{
public:
    explicit CInputThreads(ISocketTrafficListener& listener, int count = 2)
        : m_iCount(count), m_paiCycles(new std::atomic<int>[count]())
    {
        for (int i = 0; i < count; ++i)
            m_vThreads.emplace_back([this, &listener, i]() {
                while (!m_bStop.load())
                {
                    int result = listener.Wait(20);
                    if (result == ISocketTrafficListener::WR_NOTHING_TO_POLL ||
                        result == ISocketTrafficListener::WR_POLL_FAILED)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    ++m_paiCycles[i];
                }
            });
    }
    explicit CInputThreads(ISocketTrafficListener* listener, int count = 2) : CInputThreads(*listener, count) {}
    ~CInputThreads() { Stop(); }

    CInputThreads(const CInputThreads&) = delete;
    CInputThreads& operator=(const CInputThreads&) = delete;

    // Returns once every thread has ended a whole cycle begun after the call: what the sockets
    // were ready for by then has been served. False when the threads stopped first or a minute
    // passed.
    bool WaitForWholeCycles()
    {
        std::vector<int> before;
        for (int i = 0; i < m_iCount; ++i)
            before.push_back(m_paiCycles[i].load());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;)
        {
            bool done = true;
            for (int i = 0; i < m_iCount && done; ++i)
                done = m_paiCycles[i].load() >= before[static_cast<size_t>(i)] + 2;
            if (done)
                return true;
            if (m_bStop.load() || std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void Stop()
    {
        m_bStop = true;
        for (std::thread& thread : m_vThreads)
            if (thread.joinable())
                thread.join();
    }

private:
    std::atomic<bool> m_bStop{false};
    const int m_iCount;
    std::unique_ptr<std::atomic<int>[]> m_paiCycles;
    std::vector<std::thread> m_vThreads;
};

} // namespace testsupport
