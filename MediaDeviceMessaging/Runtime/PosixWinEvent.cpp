/*
 * Provides an event that stays signalled until it is reset, so one Signal releases all present
 * waiters and lets later ones straight through. CWinEvent owns a CPosixEventObject and forwards to
 * it; the signalled flag there is guarded by the mutex and alone decides a wait's result. The
 * state and the pending thread id that CWinEvent stores beside it use relaxed order and
 * synchronise nothing.
 */
#include "Runtime/WinEvent.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <new>

namespace
{
const DWORD kWaitForever = 0xFFFFFFFFu;
const DWORD kNoThread = 0xFFFFFFFFu;
}  // namespace

// A condition variable, its mutex and the signalled flag. Timed waits are measured on the
// real-time clock (the condition variable's default).
class CPosixEventObject
{
public:
    CPosixEventObject()
    {
        // The two results are kept apart so that the destructor destroys only what was really
        // created.
        m_bConditionCreated = pthread_cond_init(&m_cvCondition, nullptr) == 0;
        m_bMutexCreated = pthread_mutex_init(&m_mtxMutex, nullptr) == 0;
        m_bValid = m_bConditionCreated && m_bMutexCreated;
    }

    ~CPosixEventObject()
    {
        if (m_bMutexCreated)
            pthread_mutex_destroy(&m_mtxMutex);
        if (m_bConditionCreated)
            pthread_cond_destroy(&m_cvCondition);
    }

    CPosixEventObject(const CPosixEventObject&) = delete;
    CPosixEventObject& operator=(const CPosixEventObject&) = delete;

    bool IsValid() const { return m_bValid; }

    bool Wait(DWORD milliseconds)
    {
        if (milliseconds == kWaitForever)
            return WaitMicroseconds(-1);
        // Widened first: a long wait such as 5000000 ms is 5000000000 us, more than 32 bits hold.
        return WaitMicroseconds(static_cast<long long>(milliseconds) * 1000);
    }

    // Below 0: without limit.
    bool WaitMicroseconds(long long microseconds)
    {
        if (!m_bValid)
            return false;
        // Every holder keeps this mutex for a few instructions only, so a zero wait takes it
        // too: a try-lock could answer "not signalled" for a signalled event.
        if (pthread_mutex_lock(&m_mtxMutex) != 0)
            return false;
        // A signalled event or a zero wait goes straight to reading the flag.
        if (!m_bSignalled && microseconds != 0)
        {
            if (microseconds < 0)
            {
                // pthread_cond_wait may wake without a signal, so the flag is tested again each
                // time. The wait releases the mutex while it sleeps, which lets Signal in.
                while (!m_bSignalled)
                {
                    if (pthread_cond_wait(&m_cvCondition, &m_mtxMutex) != 0)
                        break;
                }
            }
            else
            {
                // The deadline is an absolute time, so waiting again after a spurious wake-up does
                // not lengthen the total wait.
                timespec deadline{};
                clock_gettime(CLOCK_REALTIME, &deadline);
                deadline.tv_sec += static_cast<time_t>(microseconds / 1000000);
                deadline.tv_nsec += static_cast<long>(microseconds % 1000000) * 1000L;
                // Both parts are below one second, so a single carry is enough: 800000000 +
                // 300000000 ns becomes 1 s and 100000000 ns.
                if (deadline.tv_nsec > 999999999L)
                {
                    deadline.tv_sec += 1;
                    deadline.tv_nsec -= 1000000000L;
                }
                while (!m_bSignalled)
                {
                    int result = pthread_cond_timedwait(&m_cvCondition, &m_mtxMutex, &deadline);
                    if (result != 0 && result != EINTR)
                        break;
                }
            }
        }
        // The flag is read, not the wait's result, so a signal that arrives just as the time runs
        // out still counts.
        bool signalled = m_bSignalled;
        pthread_mutex_unlock(&m_mtxMutex);
        return signalled;
    }

    bool Signal()
    {
        if (!m_bValid || pthread_mutex_lock(&m_mtxMutex) != 0)
            return false;
        // Set under the mutex: a waiter that has just found the flag false is already asleep on
        // the condition by the time this runs, so it cannot miss the broadcast.
        m_bSignalled = true;
        int result = pthread_cond_broadcast(&m_cvCondition);
        pthread_mutex_unlock(&m_mtxMutex);
        return result == 0;
    }

    bool Reset()
    {
        if (!m_bValid || pthread_mutex_lock(&m_mtxMutex) != 0)
            return false;
        m_bSignalled = false;
        pthread_mutex_unlock(&m_mtxMutex);
        return true;
    }

private:
    pthread_cond_t m_cvCondition;
    pthread_mutex_t m_mtxMutex;
    bool m_bSignalled = false;
    bool m_bConditionCreated = false;
    bool m_bMutexCreated = false;
    bool m_bValid = false;
};

CWinEvent::CWinEvent()
    : m_pEventObject(new (std::nothrow) CPosixEventObject), m_iState(0), m_dwPendingThreadID(kNoThread)
{
}

CWinEvent::~CWinEvent()
{
    delete m_pEventObject;
}

bool CWinEvent::IsValid() const
{
    return m_pEventObject && m_pEventObject->IsValid();
}

bool CWinEvent::Wait(DWORD milliseconds)
{
    m_dwPendingThreadID.store(static_cast<DWORD>(pthread_self() & 0xFFFFFFFFu), std::memory_order_relaxed);
    bool signalled = m_pEventObject && m_pEventObject->Wait(milliseconds);
    m_dwPendingThreadID.store(kNoThread, std::memory_order_relaxed);
    return signalled;
}

bool CWinEvent::WaitMicroseconds(long long microseconds)
{
    // A negative time means no limit to the event object, so it is clamped here and this entry
    // never waits forever.
    if (microseconds < 0)
        microseconds = 0;
    m_dwPendingThreadID.store(static_cast<DWORD>(pthread_self() & 0xFFFFFFFFu), std::memory_order_relaxed);
    bool signalled = m_pEventObject && m_pEventObject->WaitMicroseconds(microseconds);
    m_dwPendingThreadID.store(kNoThread, std::memory_order_relaxed);
    return signalled;
}

bool CWinEvent::Signal()
{
    m_iState.store(1, std::memory_order_relaxed);
    return m_pEventObject && m_pEventObject->Signal();
}

bool CWinEvent::Reset()
{
    m_iState.store(0, std::memory_order_relaxed);
    return m_pEventObject && m_pEventObject->Reset();
}
