#pragma once

#include <pthread.h>

#include <atomic>

// A non-recursive mutex that knows its owner. A re-lock by the owner does not deadlock:
// it is reported on standard output and counted, so the owner unlocks once more for each.
// A zero timeout is a try-lock; any other value waits without limit.
class CMutualExclusion
{
public:
    CMutualExclusion();
    ~CMutualExclusion();

    CMutualExclusion(const CMutualExclusion&) = delete;
    CMutualExclusion& operator=(const CMutualExclusion&) = delete;

    bool Lock(unsigned long timeout);
    // Refused and reported when the mutex is free or owned by another thread.
    void Unlock();

    bool IsValid() const { return m_pMutextObject != nullptr; }
    bool IsLocked() const { return m_iLockCount.load(std::memory_order_relaxed) > 0; }
    bool IsLockedByCurrentThread() const;

private:
    void ReportError(const char* tag, const char* format, int count);

    // The pthread mutex lives inside the object, on its cache line: a lock touches one line.
    pthread_mutex_t m_mutex;
    void* m_pMutextObject;                         // &m_mutex once initialised, else null
    std::atomic<int> m_iLockCount;                 // times the owner holds it; 0 when free
    std::atomic<pthread_t> m_dwLockingThreadID;    // the owner; all ones when free (informational)
    std::atomic<bool> m_bIsOwned;                  // whether m_dwLockingThreadID names the owner
};
