#pragma once

// The one poll loop of the server. Every socket the server listens on or talks through is
// registered here as an ISocketTrafficHandler keyed by its descriptor. Any number of input
// threads call Wait at once: each waits on the shared level-triggered epoll set, takes the
// reported sockets that no other thread serves and serves them on the calling thread, least
// recently served first. A socket reported to a thread while another serves it leaves the
// set until that service is done. After each service the handler's event flags are asked
// again; flags that change outside a service are picked up at once by UpdateEventFlags, by
// the next cycle for the records named to NoteEventFlagsChanged, and for handlers that do not
// report their changes by a pass over their idle records, run in every cycle for few such
// records and otherwise paced to a small share of the loop and to a few times a second. Descriptors epoll refuses (closed numbers,
// regular files) are polled with poll beside the epoll set. The lock is held only while
// records are chosen and armed; never around the wait or a handler call other than
// GetEventFlags, so handlers may add and remove handlers.

#include <atomic>
#include <cstdint>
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

    SSocketHandlerRecord(ISocketTrafficHandler* handler, int socket, long long servedIndex);
    SSocketHandlerRecord(const SSocketHandlerRecord&) = delete;
    SSocketHandlerRecord& operator=(const SSocketHandlerRecord&) = delete;

    ISocketTrafficHandler* m_psthHandler;   // referenced by the record
    const bool m_bReportsChanges;           // the handler's ReportsEventFlagChanges
    // The cycle counter when the record was added or last served. Written by the thread
    // that owns the record's service bits.
    long long m_llServedIndex;
    // Set under the map's lock; service bits are cleared by the serving thread without it.
    std::atomic<int> m_iStateBits;
    // The thread whose poll set holds the record (pthread_self), -1 when not polled.
    // Read and written under the map's lock. Used only for records polled with poll.
    long m_lPollingThreadID;

    // Under the map's lock.
    const int m_iSocket;          // the descriptor it is registered under
    unsigned m_uSlot;             // its entry in the slot table, named by its epoll events
    unsigned m_uEvents;           // the epoll events of its registration
    bool m_bRegistered;           // the descriptor is in the epoll set
    bool m_bArmed;                // registered under the record's own tag
    bool m_bFallback;             // epoll refused the descriptor: polled with poll
    bool m_bRemoved;              // no longer in the map
    bool m_bQueued;               // waits in the map's list of records to arm
    bool m_bTaken;                // taken for service by a wait, until its services are done
    // The map's service count when a service of the record last ended, written before its
    // bit is cleared. A wait that began before it may hold readiness the service consumed.
    std::atomic<unsigned long long> m_ullServiceEnd;

protected:
    ~SSocketHandlerRecord();
};

// Records taken for one kind of service in one cycle, each with a reference held and the
// list's state bit set on it. One wait's worth of records fits without allocation.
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
    enum { INLINE_RECORDS = 64 };

    int m_iStateBit;
    int m_iCount;
    int m_iCapacity;
    SSocketHandlerRecord** m_ppshrRecords;   // m_apshrInline or an allocated block
    SSocketHandlerRecord* m_apshrInline[INLINE_RECORDS];
};

// The registered records with the lock, the epoll set and the counters of the poll cycle.
class CSocketHandlersMap
{
public:
    CSocketHandlersMap();
    ~CSocketHandlersMap();

    CSocketHandlersMap(const CSocketHandlersMap&) = delete;
    CSocketHandlersMap& operator=(const CSocketHandlersMap&) = delete;

    void AddHandler(ISocketTrafficHandler* handler);
    void RemoveHandler(ISocketTrafficHandler* handler, bool waitForPoll);
    void UpdateEventFlags(ISocketTrafficHandler* handler);
    void NoteEventFlagsChanged(ISocketTrafficHandler* handler);
    int Wait(unsigned milliseconds);
    unsigned long long GetAndResetRawWaitTime();

    // Ready sockets taken by one wait.
    enum { MAX_EVENTS = 64 };

private:
    struct SSlot
    {
        SSocketHandlerRecord* m_pshrRecord;   // null when free
        std::uint32_t m_uSequence;            // bumped on every arming: older reports are stale
    };

    // Under the lock: asks the handler for its flags and brings the registration in line.
    void UpdateRegistrationLocked(SSocketHandlerRecord* record);
    // Takes the lock and brings the registration of a record whose services are done in line.
    void Rearm(SSocketHandlerRecord* record);
    // Under the lock: the flags of the records named since the last cycle are asked again,
    // and every idle record's when the pass is due.
    void ResyncIfDueLocked();
    void SetArmedLocked(SSocketHandlerRecord* record, bool armed);
    void SetTakenLocked(SSocketHandlerRecord* record, bool taken);
    void UnregisterLocked(SSocketHandlerRecord* record);
    // Under the lock: the records in the calling thread's poll set leave it.
    void ClearPollingBits(long thread);

    std::map<int, SSocketHandlerRecord*> m_mapRecords;
    std::vector<SSlot> m_vSlots;
    std::vector<unsigned> m_vFreeSlots;
    // New records, armed by the next cycle.
    std::vector<SSocketHandlerRecord*> m_vecRefresh;
    // Records whose handlers do not report their changes: the pass over idle records.
    std::vector<SSocketHandlerRecord*> m_vecUnreporting;
    // Records epoll refused, polled with poll (usually none).
    std::vector<SSocketHandlerRecord*> m_vecFallback;
    // Removed records still in another thread's poll set, each waited for by its remover,
    // which holds the reference.
    std::vector<SSocketHandlerRecord*> m_vecLeaving;
    CMutualExclusion m_meExclusion;
    int m_iEpoll;
    int m_iArmedCount;                                // records armed and not taken
    // Sockets whose handlers' flags changed outside a service, asked again by the next cycle.
    CMutualExclusion m_meChanged;
    std::vector<int> m_vChangedSockets;
    std::atomic<bool> m_bChanged;
    int m_iWaitingThreads;                            // threads inside epoll_wait or poll
    long long m_llCycleCounter;                       // waits that reported a ready socket
    int m_iLastPollError;
    unsigned long long m_ullNextResync;               // raw time of the next pass over idle records
    std::atomic<unsigned long long> m_ullServiceCount;   // services ended so far
    std::atomic<unsigned long long> m_ullTotalWaitTime;  // raw nanoseconds inside the wait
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
    // socket polled with poll stays bound past close until poll returns; the epoll set
    // holds no socket open); the caller must have woken that poll or accept waiting for its
    // timeout. A thread waiting on the epoll set wakes once more on the removed socket's
    // next event and ignores it.
    void RemoveHandler(ISocketTrafficHandler* handler, bool waitForPoll = false);
    // Asks the handler's event flags again now and brings its registration in line, waking a
    // thread waiting on the epoll set when the socket is ready for what is newly wanted. For
    // flags changed outside a service; a record being served, new or polled with poll is
    // left to its next cycle.
    void UpdateEventFlags(ISocketTrafficHandler* handler);
    // The handler's flags may have changed outside a service: the next cycle asks them again
    // and brings its registration in line. Takes only a small lock of its own.
    void NoteEventFlagsChanged(ISocketTrafficHandler* handler);

    int Wait(unsigned milliseconds) override;
    unsigned long long GetAndResetRawWaitTime() override;

private:
    CSocketHandlersMap* m_pshmHandlers;
};
