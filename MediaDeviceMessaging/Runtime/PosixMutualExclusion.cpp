/*
 * Wraps a pthread mutex with an owner identifier, an owned flag and a lock count, so that
 * relocking and mismatched unlocking are reported on stdout. Lock takes the platform mutex first
 * and then records the owner; Unlock clears the record before releasing it. Each successful Lock,
 * a relock included, needs its own Unlock.
 */
#include "Runtime/MutualExclusion.h"

#include "Runtime/StateReport.h"

#include <cstdio>
#include <cstring>

namespace
{
const pthread_t kNoOwner = static_cast<pthread_t>(~0UL);
const int kErrorReportSize = 200;

pthread_mutex_t* PlatformMutex(void* object)
{
    return static_cast<pthread_mutex_t*>(object);
}
}  // namespace

CMutualExclusion::CMutualExclusion()
    : m_pMutextObject(nullptr), m_iLockCount(0), m_dwLockingThreadID(kNoOwner), m_bIsOwned(false)
{
    // The pointer is set only if initialisation succeeds; while null, Lock returns false and the
    // destructor destroys nothing.
    if (pthread_mutex_init(&m_mutex, nullptr) == 0)
        m_pMutextObject = &m_mutex;
}

CMutualExclusion::~CMutualExclusion()
{
    if (!m_pMutextObject)
        return;
    pthread_mutex_destroy(PlatformMutex(m_pMutextObject));
}

bool CMutualExclusion::IsLockedByCurrentThread() const
{
    // Only the owner writes its own identifier, so the owner always sees it here.
    return m_bIsOwned.load(std::memory_order_acquire) &&
           pthread_equal(m_dwLockingThreadID.load(std::memory_order_relaxed), pthread_self());
}

// The format must consume an int and then a "%.*s" pair, matching count, length and report.
// Without thread storage, length stays 0 and nothing is read from the unfilled buffer.
void CMutualExclusion::ReportError(const char* tag, const char* format, int count)
{
    // The report begins with this mutex's state, then the caller's trail.
    CFunctionSwitch fs(tag);
    SFuncStateParam ownerParam, countParam;
    SetNewFuncParam(&ownerParam, "m_dwLockingThreadID", &m_dwLockingThreadID, EFSPT_HEXUINT);
    fs.AddParam(&ownerParam);
    SetNewFuncParam(&countParam, "m_iLockCount", &m_iLockCount, EFSPT_DECINT);
    fs.AddParam(&countParam);

    char report[kErrorReportSize];
    int length = 0;
    if (SPosixThreadExceptionVars* storage = GetAllocExVarsStorage())
        length = WriteStateReport(storage->m_pfseCurrent, report, sizeof(report));
    std::printf(format, count, length, report);
    std::fflush(stdout);
}

bool CMutualExclusion::Lock(unsigned long timeout)
{
    if (!m_pMutextObject)
        return false;
    // A relock raises only the count, from 1 to 2 for instance, because locking a default pthread
    // mutex again from its owner could block forever.
    if (IsLockedByCurrentThread())
    {
        int count = m_iLockCount.load(std::memory_order_relaxed);
        ReportError("MtEx::Lock", "Thread Relocking Error [count=%d]\r\n%.*s\r\n", count);
        m_iLockCount.store(count + 1, std::memory_order_relaxed);
        return true;
    }
    // Zero tries once and returns false if the mutex is taken; any other value waits until it is
    // free.
    int result = timeout == 0 ? pthread_mutex_trylock(PlatformMutex(m_pMutextObject))
                              : pthread_mutex_lock(PlatformMutex(m_pMutextObject));
    if (result != 0)
        return false;
    // Only the owner changes the count, and it holds the mutex now: no locked add needed.
    m_iLockCount.store(m_iLockCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    m_dwLockingThreadID.store(pthread_self(), std::memory_order_relaxed);
    // Stored last with release order, so a thread that sees the flag set also sees the identifier
    // written before it.
    m_bIsOwned.store(true, std::memory_order_release);
    return true;
}

void CMutualExclusion::Unlock()
{
    int count = m_iLockCount.load(std::memory_order_relaxed);
    if (count <= 0)
    {
        ReportError("MtEx::Unlock", "Mutex unlock error: count=%d\r\n%.*s\r\n", count);
        return;
    }
    if (!IsLockedByCurrentThread())
    {
        ReportError("MtEx::Unlock", "Mutex unlock error: not the owner, count=%d\r\n%.*s\r\n", count);
        return;
    }
    m_iLockCount.store(count - 1, std::memory_order_relaxed);
    // An outer Lock is still open: going from 2 to 1 keeps the mutex, and only 1 to 0 releases it.
    if (count - 1 > 0)
        return;
    // The record is cleared while the mutex is still held; after the release, these stores could
    // overwrite what the next owner wrote.
    m_bIsOwned.store(false, std::memory_order_relaxed);
    m_dwLockingThreadID.store(kNoOwner, std::memory_order_relaxed);
    int result = pthread_mutex_unlock(PlatformMutex(m_pMutextObject));
    if (result != 0)
    {
        std::printf("Mutex unlock error %d\r\n", result);
        std::fflush(stdout);
    }
}
