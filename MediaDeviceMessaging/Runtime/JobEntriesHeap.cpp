/*
 * Keeps job entries in a binary heap, earliest due time on top, and finds them by task or callback
 * without scanning it. The heap array holds small slots, each a due time and a node number; the
 * entry itself sits in the node, which is linked into hash-indexed lists by owner. m_viPositions
 * leads from a node back to its slot, so it has to follow the moves of slots. Removal takes two
 * steps: MarkRemoved frees the node but leaves the slot, and Pop or DropRemoved takes the slot out
 * later. m_uLayoutStamp changes when slots are added, taken out or rearranged.
 */
#include "Runtime/JobEntriesHeap.h"

#include <algorithm>
#include <climits>
#include <new>

#include "Runtime/SeededHash.h"

namespace
{

// Later-first order on the slots, as SLaterJobEntryComp on the entries.
struct SLaterSlotComp
{
    template <class T>
    bool operator()(const T& a, const T& b) const
    {
        return a.m_llDueTime > b.m_llDueTime;
    }
};

}  // namespace

size_t CJobEntriesHeap::HashKey(std::uintptr_t owner, const void* context, int id, int kind)
{
    // The id fills the upper half of the third word and the kind the lower: id 1 and kind 2 give
    // 0x0000000100000002. Going through unsigned stops a negative kind from spreading its sign
    // over the id.
    const std::uint64_t words[3] = {owner, reinterpret_cast<std::uintptr_t>(context),
                                    static_cast<std::uint64_t>(static_cast<unsigned>(id)) << 32 |
                                        static_cast<unsigned>(kind)};
    return static_cast<size_t>(CSeededHash::Bytes(words, sizeof(words)));
}

size_t CJobEntriesHeap::SIndexKeyHash::operator()(const SIndexKey& key) const
{
    return HashKey(key.m_uOwner, key.m_pContext, key.m_iID, key.m_iKind);
}

CJobEntriesHeap::CJobEntriesHeap(int capacity) : m_iFreeNode(-1), m_jeRemoved(), m_uLayoutStamp(0), m_bValid(false)
{
    m_jeRemoved.m_iState = SJobEntry::JES_REMOVED;
    if (capacity < 1)
        capacity = 1;
    // A failed allocation does not leave the constructor as an exception; it shows as m_bValid
    // staying false.
    try
    {
        m_vSlots.reserve(static_cast<size_t>(capacity));
        m_vNodes.reserve(static_cast<size_t>(capacity));
        m_viPositions.reserve(static_cast<size_t>(capacity));
        m_bValid = true;
    }
    catch (const std::bad_alloc&)
    {
    }
}

CJobEntriesHeap::~CJobEntriesHeap() = default;

bool CJobEntriesHeap::HasOwner(const SJobEntry& entry, int kind)
{
    // An entry without a task is in no task list, and one without a callback in no callback list.
    // Link and UnlinkFrom both rely on this test, so the owners of a linked entry must not change.
    return kind == IK_TASK_KEY || kind == IK_TASK ? entry.m_pstTask != nullptr : entry.m_pfnTimeArrived != nullptr;
}

CJobEntriesHeap::SIndexKey CJobEntriesHeap::MakeKey(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, int kind,
                                                    void* context, int id)
{
    SIndexKey key;
    key.m_uOwner = kind == IK_TASK_KEY || kind == IK_TASK ? reinterpret_cast<std::uintptr_t>(task)
                                                          : reinterpret_cast<std::uintptr_t>(arrived);
    // The kinds without a key blank out context and id, so that one list collects everything of an
    // owner. An entry with task T, context C and id 5 is found under (T, C, 5) and also under (T,
    // null, 0).
    bool keyed = kind == IK_TASK_KEY || kind == IK_ARRIVED_KEY;
    key.m_pContext = keyed ? context : nullptr;
    key.m_iID = keyed ? id : 0;
    key.m_iKind = kind;
    return key;
}

CJobEntriesHeap::SIndexKey CJobEntriesHeap::KeyOf(const SJobEntry& entry, int kind)
{
    return MakeKey(entry.m_pstTask, entry.m_pfnTimeArrived, kind, entry.m_pContext, entry.m_iID);
}

int CJobEntriesHeap::ListHead(const SIndexKey& key) const
{
    const ListsMap& lists = Lists(key.m_iKind);
    auto found = lists.find(key);
    return found == lists.end() ? -1 : found->second;
}

int CJobEntriesHeap::NewNode(const SJobEntry& entry)
{
    int node = m_iFreeNode;
    // Free nodes form a chain through m_viPositions, which has no slot position to hold for them.
    // After freeing 3 and then 5, node 5 is handed out first and its cell leads to 3.
    if (node >= 0)
        m_iFreeNode = m_viPositions[node];
    else
    {
        if (m_vNodes.size() >= static_cast<size_t>(INT_MAX))
            return -1;
        // Both vectors must stay equally long, as one node number indexes both; if the second
        // cannot grow, the first is cut back.
        try
        {
            m_viPositions.push_back(-1);
        }
        catch (const std::bad_alloc&)
        {
            return -1;
        }
        try
        {
            m_vNodes.emplace_back();
        }
        catch (const std::bad_alloc&)
        {
            m_viPositions.pop_back();
            return -1;
        }
        node = static_cast<int>(m_vNodes.size()) - 1;
    }
    SNode& created = m_vNodes[node];
    created.m_jeEntry = entry;
    m_viPositions[node] = -1;
    created.m_bLinked = false;
    return node;
}

void CJobEntriesHeap::FreeNode(int node)
{
    // Unlinking comes first because it needs the entry's owner, context and id to find the lists.
    Unlink(node);
    m_viPositions[node] = m_iFreeNode;
    m_iFreeNode = node;
}

bool CJobEntriesHeap::Link(int node)
{
    SNode& linked = m_vNodes[node];
    for (int kind = 0; kind < IK_COUNT; ++kind)
    {
        linked.m_aiPrev[kind] = -1;
        linked.m_aiNext[kind] = -1;
    }
    linked.m_bLinked = true;
    for (int kind = 0; kind < IK_COUNT; ++kind)
    {
        if (!HasOwner(linked.m_jeEntry, kind))
            continue;
        try
        {
            // New entries go first: a list is in no particular order.
            auto inserted = Lists(kind).emplace(KeyOf(linked.m_jeEntry, kind), node);
            if (!inserted.second)
            {
                int head = inserted.first->second;
                linked.m_aiNext[kind] = head;
                m_vNodes[head].m_aiPrev[kind] = node;
                inserted.first->second = node;
            }
        }
        catch (const std::bad_alloc&)
        {
            // Only the kinds already done are undone. In the others the node has -1 on both sides,
            // so UnlinkFrom would take it for the head of its list and erase a key that still
            // leads to other nodes.
            for (int done = 0; done < kind; ++done)
                UnlinkFrom(node, done);
            linked.m_bLinked = false;
            return false;
        }
    }
    return true;
}

void CJobEntriesHeap::UnlinkFrom(int node, int kind)
{
    SNode& linked = m_vNodes[node];
    if (!HasOwner(linked.m_jeEntry, kind))
        return;
    int prev = linked.m_aiPrev[kind];
    int next = linked.m_aiNext[kind];
    if (next >= 0)
        m_vNodes[next].m_aiPrev[kind] = prev;
    if (prev >= 0)
        m_vNodes[prev].m_aiNext[kind] = next;
    else
    {
        // Without a predecessor the node is the head, so the map has to change. The key goes with
        // its last node: a key in the map always means a list that is not empty, which HasMatch
        // relies on.
        ListsMap& lists = Lists(kind);
        auto head = lists.find(KeyOf(linked.m_jeEntry, kind));
        if (head != lists.end())
        {
            if (next >= 0)
                head->second = next;
            else
                lists.erase(head);
        }
    }
    linked.m_aiPrev[kind] = -1;
    linked.m_aiNext[kind] = -1;
}

void CJobEntriesHeap::Unlink(int node)
{
    // Covers a node whose Link failed, which Push still hands to FreeNode.
    if (!m_vNodes[node].m_bLinked)
        return;
    for (int kind = 0; kind < IK_COUNT; ++kind)
        UnlinkFrom(node, kind);
    m_vNodes[node].m_bLinked = false;
}

// The moves of std::push_heap: the hole climbs while its parent is due later.
void CJobEntriesHeap::SiftUp(int hole, int top, const SSlot& value)
{
    int parent = (hole - 1) / 2;
    // An equal due time stops the climb, so a new entry stays below one due at the same moment.
    while (hole > top && m_vSlots[parent].m_llDueTime > value.m_llDueTime)
    {
        Place(hole, m_vSlots[parent]);
        hole = parent;
        parent = (hole - 1) / 2;
    }
    Place(hole, value);
}

// The moves of std::pop_heap: the hole goes down to a leaf by the earlier child (the right
// one on a tie), then the value climbs from there.
void CJobEntriesHeap::AdjustDown(int hole, int length, const SSlot& value)
{
    const int top = hole;
    int child = hole;
    while (child < (length - 1) / 2)
    {
        child = 2 * (child + 1);
        if (m_vSlots[child].m_llDueTime > m_vSlots[child - 1].m_llDueTime)
            --child;
        Place(hole, m_vSlots[child]);
        hole = child;
    }
    // With an even length one slot has a left child only, which the loop leaves out. For length 6
    // the loop stops at slot 2, whose single child is slot 5.
    if ((length & 1) == 0 && child == (length - 2) / 2)
    {
        child = 2 * (child + 1);
        Place(hole, m_vSlots[child - 1]);
        hole = child - 1;
    }
    SiftUp(hole, top, value);
}

bool CJobEntriesHeap::Push(const SJobEntry& entry)
{
    if (m_vSlots.size() >= static_cast<size_t>(INT_MAX))
        return false;
    // All that can fail comes before the slot is added: once the room is reserved, push_back
    // cannot throw, so a refused entry leaves the heap as it was. Room grows from 0 to 16, then to
    // 48.
    try
    {
        // Doubled, as push_back would, but before the node is taken.
        if (m_vSlots.size() == m_vSlots.capacity())
            m_vSlots.reserve(m_vSlots.size() > INT_MAX / 2 ? static_cast<size_t>(INT_MAX) : 2 * m_vSlots.size() + 16);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    int node = -1;
    // An entry in another state gets a slot with node -1: it takes its turn by due time but no
    // search finds it.
    if (entry.m_iState == SJobEntry::JES_PENDING)
    {
        node = NewNode(entry);
        if (node < 0)
            return false;
        if (!Link(node))
        {
            FreeNode(node);
            return false;
        }
    }
    SSlot slot{entry.m_llDueTime, node};
    m_vSlots.push_back(slot);
    SiftUp(static_cast<int>(m_vSlots.size()) - 1, 0, slot);
    ++m_uLayoutStamp;
    return true;
}

void CJobEntriesHeap::Pop()
{
    if (m_vSlots.empty())
        return;
    // Read before AdjustDown overwrites the top slot.
    int node = m_vSlots[0].m_iNode;
    int last = static_cast<int>(m_vSlots.size()) - 1;
    if (last > 0)
    {
        SSlot value = m_vSlots[last];
        AdjustDown(0, last, value);
    }
    m_vSlots.pop_back();
    if (node >= 0)
        FreeNode(node);
    ++m_uLayoutStamp;
}

int CJobEntriesHeap::FindFirst(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, bool byKey, void* context,
                               int id) const
{
    int best = -1;
    const int kinds[2] = {byKey ? IK_TASK_KEY : IK_TASK, byKey ? IK_ARRIVED_KEY : IK_ARRIVED};
    const bool given[2] = {task != nullptr, arrived != nullptr};
    for (int k = 0; k < 2; ++k)
    {
        if (!given[k])
            continue;
        // The list is unordered, so it is walked to its end for the lowest position. That is the
        // first match in the heap array, not always the earliest due: slot 1 may be due after slot
        // 2.
        for (int node = ListHead(MakeKey(task, arrived, kinds[k], context, id)); node >= 0;
             node = m_vNodes[node].m_aiNext[kinds[k]])
        {
            int position = m_viPositions[node];
            if (best < 0 || position < best)
                best = position;
        }
    }
    return best;
}

bool CJobEntriesHeap::HasMatch(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, bool byKey, void* context,
                               int id) const
{
    return (task && ListHead(MakeKey(task, arrived, byKey ? IK_TASK_KEY : IK_TASK, context, id)) >= 0) ||
           (arrived && ListHead(MakeKey(task, arrived, byKey ? IK_ARRIVED_KEY : IK_ARRIVED, context, id)) >= 0);
}

bool CJobEntriesHeap::FindAll(IScheduledTask* task, PFN_ScheduledTimeArrived arrived, std::vector<int>& indices) const
{
    indices.clear();
    try
    {
        if (task)
            for (int node = ListHead(MakeKey(task, arrived, IK_TASK, nullptr, 0)); node >= 0;
                 node = m_vNodes[node].m_aiNext[IK_TASK])
                indices.push_back(m_viPositions[node]);
        if (arrived)
            for (int node = ListHead(MakeKey(task, arrived, IK_ARRIVED, nullptr, 0)); node >= 0;
                 node = m_vNodes[node].m_aiNext[IK_ARRIVED])
                // An entry with both that task and that callback is already listed.
                if (!task || m_vNodes[node].m_jeEntry.m_pstTask != task)
                    indices.push_back(m_viPositions[node]);
    }
    catch (const std::bad_alloc&)
    {
        indices.clear();
        return false;
    }
    // Ascending positions, as a scan of the heap array would give them.
    std::sort(indices.begin(), indices.end());
    return true;
}

void CJobEntriesHeap::MarkRemoved(int index)
{
    // Nothing of a removed entry is read again: its node is free at once.
    int node = m_vSlots[index].m_iNode;
    if (node < 0)
        return;
    FreeNode(node);
    // The slot keeps its due time and place, so the heap order holds and no other position
    // changes. Positions from FindAll therefore stay usable while several entries are marked in
    // turn, but not across a Push, Pop or DropRemoved.
    m_vSlots[index].m_iNode = -1;
}

bool CJobEntriesHeap::DropRemoved()
{
    std::vector<SSlot> rebuilt;
    try
    {
        // Reserving for all slots up front makes this the only step that can fail, while the heap
        // is still whole.
        rebuilt.reserve(m_vSlots.size());
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    // The pending entries come out in due order, each staying where it lands (at the end).
    // With no equal due times among them that order is simply the sorted one.
    for (const SSlot& slot : m_vSlots)
        if (slot.m_iNode >= 0)
            rebuilt.push_back(slot);
    std::sort(rebuilt.begin(), rebuilt.end(),
              [](const SSlot& a, const SSlot& b) { return a.m_llDueTime < b.m_llDueTime; });
    bool distinct = std::adjacent_find(rebuilt.begin(), rebuilt.end(), [](const SSlot& a, const SSlot& b) {
                        return a.m_llDueTime == b.m_llDueTime;
                    }) == rebuilt.end();
    // Clearing m_vSlots makes the loop below run zero times: due times 10, 20, 30 are used as
    // sorted, since an ascending array is already a valid heap. With 10, 20, 20 the sort could put
    // the equal ones in another order than popping does, so the sorted result is dropped.
    if (distinct)
        m_vSlots.clear();
    else
        rebuilt.clear();
    // Otherwise popped one by one, as the heap of entries itself would be.
    for (size_t length = m_vSlots.size(); length > 0; --length)
    {
        std::pop_heap(m_vSlots.begin(), m_vSlots.begin() + static_cast<std::ptrdiff_t>(length), SLaterSlotComp());
        const SSlot& popped = m_vSlots[length - 1];
        if (popped.m_iNode >= 0)
        {
            rebuilt.push_back(popped);
            std::push_heap(rebuilt.begin(), rebuilt.end(), SLaterSlotComp());
        }
    }
    m_vSlots.swap(rebuilt);
    // Each slot left has a node, so m_iNode can be used as an index without a test for -1.
    for (size_t i = 0; i < m_vSlots.size(); ++i)
        m_viPositions[m_vSlots[i].m_iNode] = static_cast<int>(i);
    ++m_uLayoutStamp;
    return true;
}
