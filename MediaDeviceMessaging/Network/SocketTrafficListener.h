#pragma once

// The one poll loop of the server. Every socket the server listens on or talks through is
// registered here as an ISocketTrafficHandler keyed by its descriptor. Any number of input
// threads call Wait at once: each polls the sockets no other thread is polling or serving,
// then serves the ready ones on the calling thread, least recently served first. The lock
// is held only while records are chosen and while poll results are sorted; never around
// poll or a handler call, so handlers may add and remove handlers.

#include <atomic>
#include <map>
#include <vector>

#include "Network/ConnectionInterfaces.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/Sticky.h"

// One registered socket. Created as AutoDeleteThreadObjectImpl<SSocketHandlerRecord>; the
// map and every service list that holds the record hold a reference on it.
struct SSocketHandlerRecord : public ISticky
{
    enum EStateBits
    {
        SHRS_INPUT = 1,     // input waiting to be served
        SHRS_OUTPUT = 2,    // output waiting to be served
        SHRS_ERROR = 4,     // error waiting to be served
        SHRS_POLLING = 8    // in one thread's poll set
    };

    SSocketHandlerRecord(ISocketTrafficHandler* handler, long long servedIndex);
    SSocketHandlerRecord(const SSocketHandlerRecord&) = delete;
    SSocketHandlerRecord& operator=(const SSocketHandlerRecord&) = delete;

    ISocketTrafficHandler* m_psthHandler;   // referenced by the record
    // The cycle counter when the record was added or last served. Written by the thread
    // that owns the record's service bits.
    long long m_llServedIndex;
    // Set under the map's lock; service bits are cleared by the serving thread without it.
    std::atomic<int> m_iStateBits;
    // The thread whose poll set holds the record (pthread_self), -1 when not polled.
    // Read and written under the map's lock.
    long m_lPollingThreadID;

protected:
    ~SSocketHandlerRecord();
};

// Records taken for one kind of service in one cycle, each with a reference held and the
// list's state bit set on it. Three records fit without allocation.
class CSocketTrafficHandlersVector
{
public:
    explicit CSocketTrafficHandlersVector(int stateBit);
    ~CSocketTrafficHandlersVector();

    CSocketTrafficHandlersVector(const CSocketTrafficHandlersVector&) = delete;
    CSocketTrafficHandlersVector& operator=(const CSocketTrafficHandlersVector&) = delete;

    // Takes a reference and sets the state bit; false (record untouched) when out of memory.
    bool Add(SSocketHandlerRecord* record);
    // Least recently served first.
    void SortByServedIndex();
    int GetCount() const { return m_iCount; }
    SSocketHandlerRecord* Get(int index) const { return m_ppshrRecords[index]; }
    int GetStateBit() const { return m_iStateBit; }

private:
    enum { INLINE_RECORDS = 3 };

    int m_iStateBit;
    int m_iCount;
    int m_iCapacity;
    SSocketHandlerRecord** m_ppshrRecords;   // m_apshrInline or an allocated block
    SSocketHandlerRecord* m_apshrInline[INLINE_RECORDS];
};

// The registered records with the lock and counters of the poll cycle.
class CSocketHandlersMap
{
public:
    CSocketHandlersMap();
    ~CSocketHandlersMap();

    CSocketHandlersMap(const CSocketHandlersMap&) = delete;
    CSocketHandlersMap& operator=(const CSocketHandlersMap&) = delete;

    void AddHandler(ISocketTrafficHandler* handler);
    void RemoveHandler(ISocketTrafficHandler* handler, bool waitForPoll);
    int Wait(unsigned milliseconds);
    unsigned long long GetAndResetRawWaitTime();

private:
    // Poll entries kept on the stack up to this many records.
    enum { STACK_POLL_ENTRIES = 125 };

    // Under the lock: the records in the calling thread's poll set leave it.
    void ClearPollingBits(long thread);

    std::map<int, SSocketHandlerRecord*> m_mapRecords;
    // Removed records still in another thread's poll set, each waited for by its remover,
    // which holds the reference.
    std::vector<SSocketHandlerRecord*> m_vecLeaving;
    CMutualExclusion m_meExclusion;
    long long m_llCycleCounter;                       // poll calls that reported a ready socket
    int m_iLastPollError;
    std::atomic<unsigned long long> m_ullTotalWaitTime;  // raw nanoseconds inside poll
    short m_sInputEvents;
    short m_sOutputEvents;
};

class CSocketTrafficListener : public ISocketTrafficListener
{
public:
    CSocketTrafficListener();
    ~CSocketTrafficListener();

    CSocketTrafficListener(const CSocketTrafficListener&) = delete;
    CSocketTrafficListener& operator=(const CSocketTrafficListener&) = delete;

    // Registers the handler under its GetSocket value with a reference on it; a descriptor
    // already registered keeps its first handler. Waits for the lock.
    void AddHandler(ISocketTrafficHandler* handler);
    // Unregisters the record of the handler's current GetSocket value; a thread serving it
    // keeps it alive until done. Call before the descriptor is closed or changed. With
    // waitForPoll, returns only once no other thread is inside poll on the descriptor (a
    // polled socket stays bound past close until poll returns); the caller must have woken
    // that poll or accept waiting for its timeout.
    void RemoveHandler(ISocketTrafficHandler* handler, bool waitForPoll = false);

    int Wait(unsigned milliseconds) override;
    unsigned long long GetAndResetRawWaitTime() override;

private:
    CSocketHandlersMap* m_pshmHandlers;
};
