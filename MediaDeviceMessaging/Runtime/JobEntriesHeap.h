#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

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

// A growable array of job entries kept as a binary heap with the earliest entry on top, and
// beside it an index of the pending entries by task object and by arrival callback (each
// alone and with context and id), so that matching entries are found without a scan.
//
// The array moves exactly as std::push_heap / std::pop_heap would move an array of the
// entries themselves: the array order (which entry is "first") is the same.
class CJobEntriesHeap
{
public:
    // Reserves room for capacity entries; IsValid tells whether that succeeded.
    explicit CJobEntriesHeap(int capacity);
    ~CJobEntriesHeap();

    CJobEntriesHeap(const CJobEntriesHeap&) = delete;
    CJobEntriesHeap& operator=(const CJobEntriesHeap&) = delete;

    bool IsValid() const { return m_bValid; }
    int GetLength() const { return static_cast<int>(m_vSlots.size()); }
    // The earliest entry, null when empty.
    const SJobEntry* GetTop() const { return m_vSlots.empty() ? nullptr : &EntryOf(m_vSlots[0]); }
    // An entry in array (heap) order, 0 <= index < GetLength(). Of a removed entry only the
    // state and the due time are kept.
    const SJobEntry& GetEntry(int index) const { return EntryOf(m_vSlots[index]); }

    // False only when the array or the index cannot grow.
    bool Push(const SJobEntry& entry);
    // Removes the top entry; nothing when empty.
    void Pop();

    // A pending entry matches when its task object is task or its arrival callback is arrived
    // (a null one matches nothing); byKey also asks for equal context and id.
    // The array index of the first matching pending entry, -1 when none.
    int FindFirst(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, bool byKey, void* context, int id) const;
    bool HasMatch(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, bool byKey, void* context, int id) const;
    // The array indices of every matching pending entry, ascending. False when memory ran out.
    bool FindAll(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, std::vector<int>& indices) const;

    // Flags a pending entry removed; it stays in the array until dropped.
    void MarkRemoved(int index);
    // Drops every removed entry, leaving the pending ones in the order that popping them all
    // and pushing them onto a new heap gives. False (nothing changed) when memory ran out.
    bool DropRemoved();

    // Changes whenever entries move in the array (push, pop, drop).
    unsigned GetLayoutStamp() const { return m_uLayoutStamp; }

    // The index's hash of a key: ids are often device numbers or connection indices that
    // peers choose, so the hash is seeded per process and nobody outside can aim keys at one
    // bucket.
    static size_t HashKey(std::uintptr_t owner, const void* context, int id, int kind);

private:
    // The index lists: by task object or by arrival callback, each with or without context and id.
    enum
    {
        IK_TASK_KEY,
        IK_ARRIVED_KEY,
        IK_TASK,
        IK_ARRIVED,
        IK_COUNT
    };

    struct SIndexKey
    {
        std::uintptr_t m_uOwner;
        void* m_pContext;
        int m_iID;
        int m_iKind;

        bool operator==(const SIndexKey& other) const
        {
            return m_uOwner == other.m_uOwner && m_pContext == other.m_pContext && m_iID == other.m_iID &&
                   m_iKind == other.m_iKind;
        }
    };

    struct SIndexKeyHash
    {
        size_t operator()(const SIndexKey& key) const;
    };

    // A place in the heap: a pending entry's node, or a removed entry (node -1).
    struct SSlot
    {
        long long m_llDueTime;
        int m_iNode;
    };

    const SJobEntry& EntryOf(const SSlot& slot) const
    {
        if (slot.m_iNode >= 0)
            return m_vNodes[slot.m_iNode].m_jeEntry;
        m_jeRemoved.m_llDueTime = slot.m_llDueTime;
        return m_jeRemoved;
    }

    struct SNode
    {
        SJobEntry m_jeEntry;
        int m_aiPrev[IK_COUNT];
        int m_aiNext[IK_COUNT];
        bool m_bLinked;
    };

    static bool HasOwner(const SJobEntry& entry, int kind);
    static SIndexKey KeyOf(const SJobEntry& entry, int kind);
    static SIndexKey MakeKey(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, int kind, void* context, int id);
    // First node of a list, -1 when none.
    int ListHead(const SIndexKey& key) const;

    int NewNode(const SJobEntry& entry);
    void FreeNode(int node);
    // False when memory ran out (the node is then in no list).
    bool Link(int node);
    void Unlink(int node);
    void UnlinkFrom(int node, int kind);

    void Place(int position, const SSlot& slot)
    {
        m_vSlots[position] = slot;
        if (slot.m_iNode >= 0)
            m_viPositions[slot.m_iNode] = position;
    }
    void SiftUp(int hole, int top, const SSlot& value);
    void AdjustDown(int hole, int length, const SSlot& value);

    std::vector<SSlot> m_vSlots;
    std::vector<SNode> m_vNodes;
    // Each node's place in m_vSlots (kept apart, as the heap moves rewrite them); the next
    // free node while free.
    std::vector<int> m_viPositions;
    int m_iFreeNode;
    // What a removed entry reads as.
    mutable SJobEntry m_jeRemoved;
    // The heads of the lists: those with context and id, and the few by task or callback alone.
    typedef std::unordered_map<SIndexKey, int, SIndexKeyHash> ListsMap;
    ListsMap& Lists(int kind) { return m_amapLists[kind == IK_TASK_KEY || kind == IK_ARRIVED_KEY ? 0 : 1]; }
    const ListsMap& Lists(int kind) const
    {
        return m_amapLists[kind == IK_TASK_KEY || kind == IK_ARRIVED_KEY ? 0 : 1];
    }
    ListsMap m_amapLists[2];
    unsigned m_uLayoutStamp;
    bool m_bValid;
};
