/*
 * Runs an object's ThreadMain on a new detached POSIX thread. StartThread packs the object,
 * argument and name into a reference-counted record and passes it to pthread_create;
 * PosixThreadMain unpacks it, does the work and gives its reference back. Because each side holds
 * its own reference, neither depends on the other finishing first.
 */
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>

#include "Runtime/SimpleThread.h"
#include "Runtime/StateReport.h"

namespace
{
void* PosixThreadMain(void* parameters)
{
    auto* record = static_cast<SSimpleThreadFunctionParameters*>(parameters);
    // The thread's own copy: the name stays readable on the trail after the record goes.
    std::string threadName(record->m_sThreadName);
    const char* szThreadName = threadName.c_str();
    unsigned long tid = static_cast<unsigned long>(pthread_self());
    // Registered below by address, like the name and the id, so the variable has to stay in scope
    // for as long as fs uses it.
    const char* szStage = "initial";

    CFunctionSwitch fs("Posix Thread Main");
    SFuncStateParam nameParam;
    SFuncStateParam tidParam;
    SFuncStateParam stageParam;
    SetNewFuncParam(&nameParam, "szThreadName", &szThreadName, EFSPT_STRING);
    SetNewFuncParam(&tidParam, "tid", &tid, EFSPT_HEXUINT);
    SetNewFuncParam(&stageParam, "szStage", &szStage, EFSPT_STRING);
    fs.AddParam(&nameParam);
    fs.AddParam(&tidParam);
    fs.AddParam(&stageParam);

    szStage = "thread main function execution";
    int result = record->m_pstThread->ThreadMain(record->m_pArgument);

    szStage = "release parameters";
    record->Release();

    szStage = "detach thread";
    // Once detached, the thread frees its resources on exit and cannot be joined, so the value
    // returned below reaches nobody.
    pthread_detach(pthread_self());

    szStage = "final";
    // Left by hand: the destructor would run only at the return, after the thread's storage has
    // been freed.
    fs.Leave();
    FreeThreadExVarsStorage();
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}
}  // namespace

CSimpleThread::CSimpleThread() : m_iLastError(0), m_ulThreadID(0)
{
}

bool CSimpleThread::StartThread(const char* name, void* argument, unsigned long* threadId)
{
    CFunctionSwitch fs("ST::ST");
    SSimpleThreadFunctionParameters* record =
        new (std::nothrow) AutoDeleteThreadObjectImpl<SSimpleThreadFunctionParameters>(this, argument, name);
    if (!record)
    {
        m_iLastError = ENOMEM;
        return false;
    }
    record->AddRef();  // the caller's
    record->AddRef();  // the new thread's

    pthread_t thread;
    // pthread_create returns its error code and does not set errno.
    int error = pthread_create(&thread, nullptr, PosixThreadMain, record);
    if (error != 0)
    {
        m_iLastError = error;
        // No thread will run, so its reference is dropped here; the caller's goes below on both
        // paths.
        record->Release();
    }
    else
    {
        m_iLastError = 0;
        m_ulThreadID = static_cast<unsigned long>(thread);
        if (threadId)
            *threadId = m_ulThreadID;
    }
    record->Release();
    return error == 0;
}
