#include "Runtime/JobEntriesHeap.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

CJobEntriesHeap::CJobEntriesHeap(int capacity) : m_pjeEntries(nullptr), m_iLength(0), m_iCapacity(0)
{
    if (capacity < 1)
        capacity = 1;
    m_pjeEntries = static_cast<SJobEntry*>(std::malloc(sizeof(SJobEntry) * static_cast<size_t>(capacity)));
    if (m_pjeEntries)
        m_iCapacity = capacity;
}

CJobEntriesHeap::~CJobEntriesHeap()
{
    std::free(m_pjeEntries);
}

bool CJobEntriesHeap::Push(const SJobEntry& entry)
{
    if (m_iLength == m_iCapacity)
    {
        if (m_iCapacity == INT_MAX)
            return false;
        int capacity = m_iCapacity > INT_MAX / 2 ? INT_MAX : (m_iCapacity > 0 ? m_iCapacity * 2 : 50);
        void* grown = std::realloc(m_pjeEntries, sizeof(SJobEntry) * static_cast<size_t>(capacity));
        if (!grown)
            return false;
        m_pjeEntries = static_cast<SJobEntry*>(grown);
        m_iCapacity = capacity;
    }
    m_pjeEntries[m_iLength++] = entry;
    std::push_heap(m_pjeEntries, m_pjeEntries + m_iLength, SLaterJobEntryComp());
    return true;
}

void CJobEntriesHeap::Pop()
{
    if (m_iLength == 0)
        return;
    std::pop_heap(m_pjeEntries, m_pjeEntries + m_iLength, SLaterJobEntryComp());
    --m_iLength;
}
