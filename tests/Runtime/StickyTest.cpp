/*
 * Checks reference-counted objects and the pointers that own things. An implementation template
 * wraps a plain class with the counting, a new object starts at zero references, and the release
 * that returns 0 destroys it. A probe on the test's stack outlives the object and records its
 * destruction, so the result can be checked after the object is gone. Further cases cover counting
 * under the object's own lock, a scope object that holds one reference, objects that are never
 * deleted by their count, and owning pointers for arrays and single objects.
 */
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BlockedThreadProbe.h"

namespace
{

// Must outlive the object that points to it. The members are atomic because the last release, and
// so the destructor, may run on another thread.
struct SProbe
{
    std::atomic<int> iDestroyed{0};
    std::atomic<pthread_t> thDestroyer{};
};

// Reports its destruction to the probe. The thread is stored before the count goes up, so whoever
// sees the new count also finds the thread.
class CCounted : public ISticky
{
public:
    explicit CCounted(SProbe* probe) : m_pProbe(probe) {}
    ~CCounted()
    {
        m_pProbe->thDestroyer.store(pthread_self());
        m_pProbe->iDestroyed.fetch_add(1);
    }

private:
    SProbe* m_pProbe;
};

class CLockableCounted : public ILockableSticky
{
public:
    explicit CLockableCounted(SProbe* probe) : m_pProbe(probe) {}
    ~CLockableCounted() { m_pProbe->iDestroyed.fetch_add(1); }

private:
    SProbe* m_pProbe;
};

// Two interfaces that share one count through the virtual base.
class IReaderSide : public virtual ISticky
{
public:
    virtual int Read() = 0;

protected:
    // Protected, so users of the interface cannot delete the object through it and have to end
    // their use with Release.
    ~IReaderSide() = default;
};
class IWriterSide : public virtual ISticky
{
public:
    virtual int Write() = 0;

protected:
    ~IWriterSide() = default;
};
// Virtual inheritance leaves a single ISticky part in this object. Without it each side would
// bring its own, and a release through one would know nothing of references taken through the
// other.
class CReaderWriter : public IReaderSide, public IWriterSide
{
public:
    explicit CReaderWriter(SProbe* probe) : m_pProbe(probe) {}
    ~CReaderWriter() { m_pProbe->iDestroyed.fetch_add(1); }
    int Read() override { return 1; }
    int Write() override { return 2; }

private:
    SProbe* m_pProbe;
};

// The count of an object that outlives the probe.
int CountOf(ISticky* object)
{
    // Release returns the count as it was before the AddRef: 2 goes to 3 and back to 2. The caller
    // must hold a reference, because on a count of 0 this pair would destroy the object.
    object->AddRef();
    return object->Release();
}

// Takes the implementation as a template parameter so that the threaded and the simple one go
// through exactly the same steps.
template <template <class> class Impl>
void CheckFirstAndLastReference()
{
    SProbe probe;
    ISticky* object = new Impl<CCounted>(&probe);
    EXPECT_EQ(1, object->AddRef());
    EXPECT_EQ(2, object->AddRef());
    EXPECT_EQ(1, object->Release());
    EXPECT_EQ(0, probe.iDestroyed.load());
    EXPECT_EQ(0, object->Release());
    EXPECT_EQ(1, probe.iDestroyed.load());
}

// Label "threads": Sticky.*
TEST(Sticky, FirstAddRefGivesOneAndTheLastReleaseDestroysOnce)
{
    CheckFirstAndLastReference<AutoDeleteThreadObjectImpl>();
    CheckFirstAndLastReference<AutoDeleteSimpleObjectImpl>();
}

// References taken through one interface have to count for the other, so the object must survive
// the reader's release and go with the writer's.
TEST(Sticky, InterfacesThroughVirtualBaseShareOneCount)
{
    SProbe probe;
    auto* object = new AutoDeleteThreadObjectImpl<CReaderWriter>(&probe);
    IReaderSide* reader = object;
    IWriterSide* writer = object;
    EXPECT_EQ(1, reader->AddRef());
    EXPECT_EQ(2, writer->AddRef());
    EXPECT_EQ(1, reader->Release());
    EXPECT_EQ(0, probe.iDestroyed.load());
    EXPECT_EQ(0, writer->Release());
    EXPECT_EQ(1, probe.iDestroyed.load());
}

// Many threads release one object together, and exactly one of them may see 0. The run is repeated
// 20 times because the interleaving differs from run to run.
TEST(Sticky, ConcurrentReferencesReachZeroExactlyOnce)
{
    for (int round = 0; round < 20; ++round)
    {
        SProbe probe;
        const int threads = 8;
        const int handedOut = 200;
        ISticky* object = new AutoDeleteThreadObjectImpl<CCounted>(&probe);
        // With the creator's reference the count reaches 1 + 8 * 200 = 1601, so giving that one
        // back must return 1600. Each worker then owns 200 of them.
        object->AddRef();
        for (int i = 0; i < threads * handedOut; ++i)
            object->AddRef();
        // The creator's own reference goes first, so the last release happens on a worker.
        EXPECT_EQ(threads * handedOut, object->Release());

        std::atomic<int> zeros{0};
        std::atomic<int> negatives{0};
        std::atomic<pthread_t> zeroThread{};
        std::atomic<int> ready{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                // Workers wait for each other here, so that their releases really overlap.
                ready.fetch_add(1);
                while (ready.load() < threads)
                    std::this_thread::yield();
                for (int i = 0; i < handedOut; ++i)
                {
                    // Borrow and give back around each owned release.
                    if (object->AddRef() <= 1)
                        negatives.fetch_add(1);
                    // Gives back the borrowed reference. The result needs no check, since this
                    // thread still holds the owned one released next. For the same reason the
                    // AddRef above must return at least 2.
                    object->Release();
                    int count = object->Release();
                    if (count == 0)
                    {
                        zeros.fetch_add(1);
                        zeroThread.store(pthread_self());
                    }
                    else if (count < 0)
                        negatives.fetch_add(1);
                }
            });
        for (std::thread& worker : workers)
            worker.join();
        ASSERT_EQ(1, zeros.load());
        ASSERT_EQ(0, negatives.load());
        ASSERT_EQ(1, probe.iDestroyed.load());
        // The object is destroyed inside the Release that returns 0, so both must name the same
        // thread.
        EXPECT_TRUE(pthread_equal(zeroThread.load(), probe.thDestroyer.load()));
    }
}

// LockedAddRef and LockedRelease are for a thread that already holds the object's lock. They leave
// it held as long as references remain: the count goes 2, 3, 2, 1 here and the lock is still
// taken.
TEST(Sticky, LockedReleaseKeepsTheLockUntilTheLastReference)
{
    SProbe probe;
    auto* object = new AutoDeleteThreadObjectImpl<CLockableCounted>(&probe);
    ILockableSticky* lockable = object;
    lockable->AddRef();
    lockable->AddRef();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(lockable->Lock(0xFFFFFFFF));
    EXPECT_EQ(3, lockable->LockedAddRef());
    EXPECT_EQ(2, lockable->LockedRelease());
    EXPECT_EQ(1, lockable->LockedRelease());
    EXPECT_TRUE(lockable->IsLocked());
    EXPECT_TRUE(lockable->IsLockedByCurrentThread());
    bool lockedElsewhere = true;
    // The lock is tried from another thread because only there does the current holder stand in
    // the way. The join comes before the result is read.
    std::thread([&] { lockedElsewhere = lockable->Lock(0); }).join();
    EXPECT_FALSE(lockedElsewhere);
    lockable->Unlock();
    EXPECT_FALSE(lockable->IsLocked());

    ASSERT_TRUE(lockable->Lock(0));
    // The last reference goes while the lock is held. No Unlock may follow, since the object no
    // longer exists.
    EXPECT_EQ(0, lockable->LockedRelease());
    EXPECT_EQ(1, probe.iDestroyed.load());
    // Neither a re-lock nor an unlock error was reported on the way.
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// A plain AddRef takes the object's lock for itself, so it has to wait while another thread holds
// it.
TEST(Sticky, AnotherThreadsAddRefWaitsForTheLockHolder)
{
    SProbe probe;
    auto* object = new AutoDeleteThreadObjectImpl<CLockableCounted>(&probe);
    object->AddRef();
    ASSERT_TRUE(object->Lock(0xFFFFFFFF));
    std::atomic<int> result{0};
    std::atomic<long> otherId{0};
    std::thread other([&] {
        // Published before the call that blocks, so the main thread knows which thread to watch.
        otherId.store(CurrentThreadId());
        result.store(object->AddRef());
    });
    EXPECT_TRUE(WaitUntilBlocked(otherId));
    // AddRef returns at least 1, so 0 can only mean that it has not come back yet.
    EXPECT_EQ(0, result.load());
    // Has to come before the join, because the other thread cannot finish until the lock is free.
    object->Unlock();
    other.join();
    EXPECT_EQ(2, result.load());
    object->Release();
    EXPECT_EQ(0, object->Release());
    EXPECT_EQ(1, probe.iDestroyed.load());
}

// The holder calling plain AddRef locks a second time. That is reported on standard output, but
// the reference is still counted.
TEST(Sticky, PlainAddRefByTheLockHolderIsAReportedRelock)
{
    std::thread([] {
        SProbe probe;
        auto* object = new AutoDeleteThreadObjectImpl<CLockableCounted>(&probe);
        object->AddRef();
        ASSERT_TRUE(object->Lock(0xFFFFFFFF));
        testing::internal::CaptureStdout();
        EXPECT_EQ(2, object->AddRef());
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(0u, printed.find("Thread Relocking Error [count=1]\r\n")) << printed;
        // The re-lock was undone by AddRef's own unlock: one Unlock frees the object's lock.
        EXPECT_TRUE(object->IsLockedByCurrentThread());
        object->Unlock();
        EXPECT_FALSE(object->IsLocked());
        object->Release();
        object->Release();
        EXPECT_EQ(1, probe.iDestroyed.load());
        FreeThreadExVarsStorage();
    }).join();
}

// Holds the only reference to another object.
class CParent : public ISticky
{
public:
    // Once the creator has given up its own reference, the child lives exactly as long as this
    // parent.
    explicit CParent(ISticky* child) : m_pChild(child) { m_pChild->AddRef(); }
    ~CParent() { m_pChild->Release(); }

private:
    ISticky* m_pChild;
};

TEST(StickyScope, HoldsOneReferenceForItsScope)
{
    SProbe probe;
    ISticky* object = new AutoDeleteThreadObjectImpl<CCounted>(&probe);
    object->AddRef();
    {
        CStickyScope scope(object);
        EXPECT_EQ(object, scope.m_p);
        EXPECT_EQ(2, CountOf(object));
    }
    EXPECT_EQ(1, CountOf(object));
    {
        // With a null pointer there is nothing to count, so construction, Assign and destruction
        // must all cope with it.
        CStickyScope empty(nullptr);
        EXPECT_EQ(nullptr, empty.m_p);
        empty.Assign(nullptr);
        EXPECT_EQ(nullptr, empty.m_p);
    }
    object->Release();
    EXPECT_EQ(1, probe.iDestroyed.load());
}

// Follows the counts of two objects through each kind of assignment. The test keeps one reference
// to each, so a count of 2 means that the scope holds the object and 1 that it does not.
TEST(StickyScope, AssignCases)
{
    SProbe first, second;
    ISticky* a = new AutoDeleteThreadObjectImpl<CCounted>(&first);
    ISticky* b = new AutoDeleteThreadObjectImpl<CCounted>(&second);
    a->AddRef();
    b->AddRef();

    CStickyScope scope;
    scope.Assign(a);
    EXPECT_EQ(a, scope.m_p);
    EXPECT_EQ(2, CountOf(a));

    scope.Assign(a);  // the pointer already held: no change
    EXPECT_EQ(2, CountOf(a));

    scope.Assign(b);
    EXPECT_EQ(b, scope.m_p);
    EXPECT_EQ(1, CountOf(a));
    EXPECT_EQ(2, CountOf(b));

    scope.Assign(nullptr);
    EXPECT_EQ(nullptr, scope.m_p);
    EXPECT_EQ(1, CountOf(b));

    // An object only this scope keeps alive survives being assigned again ...
    scope.Assign(a);
    a->Release();
    EXPECT_EQ(0, first.iDestroyed.load());
    // The scope now has the only reference. Releasing the old pointer first would destroy the
    // object just before it is taken again.
    scope.Assign(a);
    EXPECT_EQ(0, first.iDestroyed.load());
    EXPECT_EQ(1, CountOf(a));
    // ... and goes when the scope lets go of it.
    scope.Assign(b);
    EXPECT_EQ(1, first.iDestroyed.load());
    scope.Assign(nullptr);
    b->Release();
    EXPECT_EQ(1, second.iDestroyed.load());
}

// The child goes from 1 to 2 when the parent takes it and back to 1 when the creator lets go.
// Assign must raise it to 2 before it drops the parent, whose destructor brings it back to 1. In
// the other order the child would reach 0 and be gone before the scope could take it.
TEST(StickyScope, NewReferenceIsTakenBeforeTheOldOneIsDropped)
{
    SProbe childProbe;
    ISticky* child = new AutoDeleteThreadObjectImpl<CCounted>(&childProbe);
    child->AddRef();
    ISticky* parent = new AutoDeleteThreadObjectImpl<CParent>(child);
    child->Release();  // now only the parent keeps the child
    {
        CStickyScope scope(parent);  // the parent's only reference
        scope.Assign(child);
        EXPECT_EQ(0, childProbe.iDestroyed.load());
        EXPECT_EQ(1, CountOf(child));
    }
    EXPECT_EQ(1, childProbe.iDestroyed.load());
}

// For objects whose life is set by their surroundings, such as a local or a member. AddRef gives 2
// and Release gives 1 however often they are called, so no caller ever sees 0, and the destructor
// runs once, at the end of the block.
TEST(StaticSticky, CountsNothingAndNeverDestroys)
{
    SProbe probe;
    {
        CStaticStickyImpl<CCounted> member(&probe);
        ISticky* object = &member;
        EXPECT_EQ(2, object->AddRef());
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(1, object->Release());
        {
            CStickyScope scope(object);
        }
        EXPECT_EQ(0, probe.iDestroyed.load());
    }
    EXPECT_EQ(1, probe.iDestroyed.load());
}

// Counts the live elements, so both a missed and a doubled destruction change the number.
struct SElement
{
    static int s_iAlive;
    SElement() { ++s_iAlive; }
    ~SElement() { --s_iAlive; }
};
int SElement::s_iAlive = 0;

TEST(OwningPointers, FreeWhatTheyHoldAndNothingElse)
{
    {
        MultObjPtr<SElement> elements(3);
        ASSERT_NE(nullptr, elements.Get());
        EXPECT_EQ(3, SElement::s_iAlive);
    }
    EXPECT_EQ(0, SElement::s_iAlive);
    {
        // The cast selects the constructor that takes over a pointer; the plain numbers below
        // select the one that allocates that many elements. Counts of 0 and less allocate nothing
        // and leave the pointer null.
        MultObjPtr<SElement> none(static_cast<SElement*>(nullptr));
        MultObjPtr<SElement> zero(0);
        MultObjPtr<SElement> negative(-4);
        EXPECT_EQ(nullptr, none.Get());
        EXPECT_EQ(nullptr, zero.Get());
        EXPECT_EQ(nullptr, negative.Get());
    }
    {
        MultObjPtr<unsigned char> bytes(new unsigned char[16]);
        bytes[3] = 7;
        EXPECT_EQ(7, bytes.Get()[3]);
        bytes.Assign(new unsigned char[8]);  // the first array is freed here
        MultObjPtr<char> text(new char[4]);
    }
    {
        SnglObjPtr<SElement> single(new SElement);
        EXPECT_EQ(1, SElement::s_iAlive);
        // The new element is built before Assign runs, so two are alive for a moment; the old one
        // is then deleted and the count is back at 1.
        single.Assign(new SElement);
        EXPECT_EQ(1, SElement::s_iAlive);
        SnglObjPtr<SElement> none;
        EXPECT_EQ(nullptr, none.Get());
    }
    EXPECT_EQ(0, SElement::s_iAlive);
}

}  // namespace
