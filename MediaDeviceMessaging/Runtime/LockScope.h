#pragma once

// Holds one locked object for the length of a scope.

#include "Runtime/Sticky.h"

class CLockScope
{
public:
    CLockScope() = default;
    ~CLockScope() { Assign(nullptr); }
    CLockScope(const CLockScope&) = delete;
    CLockScope& operator=(const CLockScope&) = delete;

    // Locks the new object, then unlocks the one held before.
    void Assign(ILockable* object)
    {
        if (object)
            object->Lock(0xFFFFFFFFUL);
        ILockable* previous = m_pObject;
        m_pObject = object;
        if (previous)
            previous->Unlock();
    }
    ILockable* Get() const { return m_pObject; }

private:
    ILockable* m_pObject = nullptr;
};
