/*
 * Keeps a fixed array of records and threads the free ones into a doubly linked list by array
 * index, so taking one is constant time while giving one back searches the array. One mutex guards
 * both.
 */
#include "Network/DatagramAttributesPool.h"

#include <string.h>

#include <new>

#include "Runtime/MutexProtection.h"

namespace
{
const unsigned long INFINITE_LOCK_WAIT = 0xFFFFFFFFUL;
}

CDatagramAttributesPool::CDatagramAttributesPool(int count)
    : m_peEntries(count > 0 ? new (std::nothrow) SEntry[count] : nullptr), m_iCount(0), m_iFreeHead(-1)
{
    // A failed allocation or a count of zero or less leaves the list empty, so Allocate returns
    // null.
    if (m_peEntries == nullptr)
        return;
    m_iCount = count;
    for (int i = 0; i < count; ++i)
    {
        m_peEntries[i].m_iPrevious = i - 1;
        // With count 3 the next links are 1, 2, -1.
        m_peEntries[i].m_iNext = i + 1 < count ? i + 1 : -1;
        m_peEntries[i].m_bInUse = false;
        memset(&m_peEntries[i].m_ipaRecord, 0, sizeof(m_peEntries[i].m_ipaRecord));
    }
    m_iFreeHead = 0;
}

CDatagramAttributesPool::~CDatagramAttributesPool()
{
    delete[] m_peEntries;
}

SInPacketAttributes* CDatagramAttributesPool::Allocate()
{
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    if (m_iFreeHead < 0)
        return nullptr;
    SEntry& entry = m_peEntries[m_iFreeHead];
    m_iFreeHead = entry.m_iNext;
    if (m_iFreeHead >= 0)
        m_peEntries[m_iFreeHead].m_iPrevious = -1;
    entry.m_iPrevious = -1;
    entry.m_iNext = -1;
    entry.m_bInUse = true;
    // The record keeps its previous user's contents; only the constructor zeroes it.
    return &entry.m_ipaRecord;
}

void CDatagramAttributesPool::Free(SInPacketAttributes* record)
{
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    for (int i = 0; i < m_iCount; ++i)
    {
        SEntry& entry = m_peEntries[i];
        if (&entry.m_ipaRecord != record)
            continue;
        // Relinking a free head entry would make it its own successor.
        if (!entry.m_bInUse)
            return;
        entry.m_bInUse = false;
        entry.m_iPrevious = -1;
        entry.m_iNext = m_iFreeHead;
        if (m_iFreeHead >= 0)
            m_peEntries[m_iFreeHead].m_iPrevious = i;
        m_iFreeHead = i;
        return;
    }
}
