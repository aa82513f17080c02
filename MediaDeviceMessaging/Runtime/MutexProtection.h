#pragma once

#include "Runtime/MutualExclusion.h"

// Scoped lock on a CMutualExclusion; can be unlocked early and locked again in its scope.
class CMutexProtection
{
public:
    CMutexProtection(CMutualExclusion& exclusion, unsigned long timeout)
        : m_meExclusion(exclusion), m_bIsLocked(exclusion.Lock(timeout))
    {
    }
    ~CMutexProtection() { Unlock(); }

    CMutexProtection(const CMutexProtection&) = delete;
    CMutexProtection& operator=(const CMutexProtection&) = delete;

    bool IsLocked() const { return m_bIsLocked; }

    bool Lock(unsigned long timeout)
    {
        if (!m_bIsLocked)
            m_bIsLocked = m_meExclusion.Lock(timeout);
        return m_bIsLocked;
    }

    void Unlock()
    {
        if (!m_bIsLocked)
            return;
        m_bIsLocked = false;
        m_meExclusion.Unlock();
    }

private:
    CMutualExclusion& m_meExclusion;
    bool m_bIsLocked;
};

// Puts value into slot under the mutex, taking a reference on it, and releases the object the
// slot held once the mutex is free again (its last Release may call back). Either may be null.
template <class T>
void ReplaceCountedReference(CMutualExclusion& exclusion, T*& slot, T* value)
{
    if (value)
        value->AddRef();
    T* previous;
    {
        CMutexProtection lock(exclusion, 0xFFFFFFFFUL);
        previous = slot;
        slot = value;
    }
    if (previous)
        previous->Release();
}
