#pragma once

// Reads the all-threads state report for the threads started under a given name.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Runtime/StateReport.h"

inline std::string AllThreadsReport()
{
    std::vector<char> buffer(1 << 20);
    int length = WriteThreadsStateReport(buffer.data(), static_cast<int>(buffer.size()));
    return std::string(buffer.data(), static_cast<size_t>(length > 0 ? length : 0));
}

// How many threads the report shows with this name.
inline int CountThreadsNamed(const std::string& name)
{
    std::string report = AllThreadsReport();
    std::string key = "szThreadName=\"" + name + "\"";
    int count = 0;
    for (size_t at = report.find(key); at != std::string::npos; at = report.find(key, at + key.size()))
        ++count;
    return count;
}

// Waits (generously) until the report shows count threads with this name; true when it does.
inline bool WaitForThreadsNamed(const std::string& name, int count)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (CountThreadsNamed(name) != count)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
