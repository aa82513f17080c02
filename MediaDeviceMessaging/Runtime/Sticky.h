#pragma once

#include "Runtime/MutualExclusion.h"

#include <new>
#include <utility>

// Intrusive reference counting: the object carries its own count and the last Release
// deletes it. Objects are only destroyed by their implementation template, which knows
// the concrete type, so the interface has no virtual destructor.
class ISticky
{
public:
    virtual int AddRef() = 0;
    virtual int Release() = 0;

protected:
    ~ISticky() = default;
};

// An object with its own lock. A zero timeout is a try-lock; any other value waits.
class ILockable
{
public:
    virtual bool Lock(unsigned long timeout) = 0;
    virtual void Unlock() = 0;
    virtual bool IsLocked() = 0;
    virtual bool IsLockedByCurrentThread() = 0;

protected:
    ~ILockable() = default;
};

// An object whose lock and reference count are one mutex. A thread that holds the lock
// changes the count with LockedAddRef and LockedRelease only.
class ILockableSticky : public virtual ISticky, public ILockable
{
public:
    virtual int LockedAddRef() = 0;
    // At 0 the object unlocks itself and is gone; otherwise the caller still holds the lock.
    virtual int LockedRelease() = 0;

protected:
    ~ILockableSticky() = default;
};

// Makes T reference counted under the object's own mutex, which is also the object's lock.
// Created with new, count 0; the creator takes the first reference at once.
template <class T>
class AutoDeleteThreadObjectImpl final : public T
{
public:
    template <class... Args>
    explicit AutoDeleteThreadObjectImpl(Args&&... args) : T(std::forward<Args>(args)...), m_iRefCount(0)
    {
    }

    AutoDeleteThreadObjectImpl(const AutoDeleteThreadObjectImpl&) = delete;
    AutoDeleteThreadObjectImpl& operator=(const AutoDeleteThreadObjectImpl&) = delete;

    int AddRef()
    {
        m_meExclusion.Lock(0xFFFFFFFFUL);
        int count = ++m_iRefCount;
        m_meExclusion.Unlock();
        return count;
    }

    int Release()
    {
        m_meExclusion.Lock(0xFFFFFFFFUL);
        int count = --m_iRefCount;
        m_meExclusion.Unlock();
        if (count == 0)
            delete this;
        return count;
    }

    bool Lock(unsigned long timeout) { return m_meExclusion.Lock(timeout); }
    void Unlock() { m_meExclusion.Unlock(); }
    bool IsLocked() { return m_meExclusion.IsLocked(); }
    bool IsLockedByCurrentThread() { return m_meExclusion.IsLockedByCurrentThread(); }

    int LockedAddRef() { return ++m_iRefCount; }

    int LockedRelease()
    {
        int count = --m_iRefCount;
        if (count != 0)
            return count;
        m_meExclusion.Unlock();
        delete this;
        return 0;
    }

private:
    ~AutoDeleteThreadObjectImpl() = default;

    int m_iRefCount;
    CMutualExclusion m_meExclusion;
};

// Makes T reference counted without a lock, for objects one thread holds at a time.
template <class T>
class AutoDeleteSimpleObjectImpl final : public T
{
public:
    template <class... Args>
    explicit AutoDeleteSimpleObjectImpl(Args&&... args) : T(std::forward<Args>(args)...), m_iRefCount(0)
    {
    }

    AutoDeleteSimpleObjectImpl(const AutoDeleteSimpleObjectImpl&) = delete;
    AutoDeleteSimpleObjectImpl& operator=(const AutoDeleteSimpleObjectImpl&) = delete;

    int AddRef() { return ++m_iRefCount; }

    int Release()
    {
        int count = --m_iRefCount;
        if (count == 0)
            delete this;
        return count;
    }

private:
    ~AutoDeleteSimpleObjectImpl() = default;

    int m_iRefCount;
};

// Lets an object whose lifetime is decided elsewhere be handed to code that takes
// references: counting is a no-op and nothing is ever deleted.
template <class T>
class CStaticStickyImpl : public T
{
public:
    template <class... Args>
    explicit CStaticStickyImpl(Args&&... args) : T(std::forward<Args>(args)...)
    {
    }

    int AddRef() { return 2; }
    int Release() { return 1; }
};

// Holds one reference for the life of a scope. Registry look-ups fill it through Assign.
class CStickyScope
{
public:
    explicit CStickyScope(ISticky* p = nullptr) : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    ~CStickyScope()
    {
        if (m_p)
            m_p->Release();
    }

    CStickyScope(const CStickyScope&) = delete;
    CStickyScope& operator=(const CStickyScope&) = delete;

    // The new reference is taken before the old one is dropped.
    void Assign(ISticky* p)
    {
        if (p == m_p)
            return;
        if (p)
            p->AddRef();
        ISticky* previous = m_p;
        m_p = p;
        if (previous)
            previous->Release();
    }

    ISticky* m_p;
};

// Owns an array from array-new (null allowed).
template <class T>
class MultObjPtr
{
public:
    explicit MultObjPtr(int count) : m_pObjects(count > 0 ? new (std::nothrow) T[count] : nullptr) {}
    explicit MultObjPtr(T* objects = nullptr) : m_pObjects(objects) {}
    ~MultObjPtr() { delete[] m_pObjects; }

    MultObjPtr(const MultObjPtr&) = delete;
    MultObjPtr& operator=(const MultObjPtr&) = delete;

    // Frees the held array and holds the given one.
    void Assign(T* objects)
    {
        if (objects == m_pObjects)
            return;
        delete[] m_pObjects;
        m_pObjects = objects;
    }

    T* Get() const { return m_pObjects; }
    operator T*() const { return m_pObjects; }

private:
    T* m_pObjects;
};

// Owns one object from new (null allowed).
template <class T>
class SnglObjPtr
{
public:
    explicit SnglObjPtr(T* object = nullptr) : m_pObject(object) {}
    ~SnglObjPtr() { delete m_pObject; }

    SnglObjPtr(const SnglObjPtr&) = delete;
    SnglObjPtr& operator=(const SnglObjPtr&) = delete;

    // Deletes the held object and holds the given one.
    void Assign(T* object)
    {
        if (object == m_pObject)
            return;
        delete m_pObject;
        m_pObject = object;
    }

    T* Get() const { return m_pObject; }
    T* operator->() const { return m_pObject; }
    T& operator*() const { return *m_pObject; }
    operator T*() const { return m_pObject; }

private:
    T* m_pObject;
};
