#pragma once

// Lets a test wait until another thread of the process blocks (on a lock, an event or a
// sleep) instead of sleeping for a while and hoping that it did.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

// The kernel identifier of the calling thread.
inline long CurrentThreadId()
{
    return static_cast<long>(syscall(SYS_gettid));
}

// True when the thread sleeps in the kernel (state S in its stat file).
inline bool IsThreadBlocked(long thread)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%ld/stat", thread);
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr)
        return false;
    char text[512];
    size_t length = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    text[length] = 0;
    // The state follows the name, which stands in parentheses and may hold ')' itself.
    const char* nameEnd = std::strrchr(text, ')');
    return nameEnd != nullptr && nameEnd[1] == ' ' && nameEnd[2] == 'S';
}

// Waits (generously) until the thread has published its identifier (non-zero) and blocks;
// false when it never did.
inline bool WaitUntilBlocked(const std::atomic<long>& thread)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (thread.load() == 0 || !IsThreadBlocked(thread.load()))
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}
