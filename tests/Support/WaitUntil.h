#pragma once

// Waiting for a condition that another thread makes true.

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport
{

// Waits until the condition holds, polling every few milliseconds; false after the limit.
inline bool WaitUntil(const std::function<bool()>& condition, int milliseconds = 10000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace testsupport
