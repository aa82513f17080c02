#pragma once

#include <string>

#include "Runtime/Sticky.h"

// The one way threads are started: derive, implement ThreadMain, call StartThread with a
// name. Each thread gets a root entry "Posix Thread Main" on its function-state trail, is
// detached when ThreadMain returns (no thread is ever joined) and frees its trail storage.
class CSimpleThread
{
public:
    CSimpleThread();

    CSimpleThread(const CSimpleThread&) = delete;
    CSimpleThread& operator=(const CSimpleThread&) = delete;

    // Starts one more thread running ThreadMain(argument). The name is copied. False when the
    // thread cannot be created (the error number is kept in m_iLastError).
    bool StartThread(const char* name, void* argument, unsigned long* threadId);

    // Runs on the new thread; the result is the thread's exit value.
    virtual int ThreadMain(void* argument) = 0;

    int m_iLastError;            // 0 when the last start succeeded
    unsigned long m_ulThreadID;  // the latest thread started, 0 before any

protected:
    // Neither stops nor waits for a running thread: the owner makes sure it has left
    // ThreadMain before the object goes.
    ~CSimpleThread() = default;
};

// What a new thread receives; one reference for the starter, one for the new thread.
// Created as AutoDeleteThreadObjectImpl<SSimpleThreadFunctionParameters>.
struct SSimpleThreadFunctionParameters : public ISticky
{
    SSimpleThreadFunctionParameters(CSimpleThread* thread, void* argument, const char* name)
        : m_pstThread(thread), m_pArgument(argument), m_sThreadName(name ? name : "")
    {
    }

    CSimpleThread* m_pstThread;
    void* m_pArgument;
    std::string m_sThreadName;

protected:
    ~SSimpleThreadFunctionParameters() = default;
};
