#pragma once

#include "Runtime/Scheduler.h"

// One queued job of a CScheduler.
struct SJobEntry
{
    enum
    {
        JES_PENDING = 1,
        JES_REMOVED = 2
    };

    long long m_llDelay;    // microseconds, as given to Schedule
    long long m_llDueTime;  // raw nanoseconds on the scheduler's clock
    const char* m_pszName;  // static text, kept by pointer
    IScheduledTask* m_pstTask;
    PFN_ScheduledTimeArrived m_pfnTimeArrived;
    PFN_ScheduledTaskAbort m_pfnAbort;
    void* m_pContext;
    int m_iID;
    int m_iSequenceNumber;
    int m_iState;
};

// Heap order: an entry sinks below another when it is due later. Equal due times have no
// order among themselves.
struct SLaterJobEntryComp
{
    bool operator()(const SJobEntry& a, const SJobEntry& b) const { return a.m_llDueTime > b.m_llDueTime; }
};

// A growable array of job entries kept as a binary heap with the earliest entry on top.
class CJobEntriesHeap
{
public:
    // Reserves room for capacity entries; IsValid tells whether that succeeded.
    explicit CJobEntriesHeap(int capacity);
    ~CJobEntriesHeap();

    CJobEntriesHeap(const CJobEntriesHeap&) = delete;
    CJobEntriesHeap& operator=(const CJobEntriesHeap&) = delete;

    bool IsValid() const { return m_pjeEntries != nullptr; }
    int GetLength() const { return m_iLength; }
    // The earliest entry, null when empty.
    SJobEntry* GetTop() { return m_iLength > 0 ? m_pjeEntries : nullptr; }
    // An entry in array (heap) order, 0 <= index < GetLength().
    SJobEntry& GetEntry(int index) { return m_pjeEntries[index]; }

    // False only when the array cannot grow.
    bool Push(const SJobEntry& entry);
    // Removes the top entry; nothing when empty.
    void Pop();

private:
    SJobEntry* m_pjeEntries;
    int m_iLength;
    int m_iCapacity;
};
