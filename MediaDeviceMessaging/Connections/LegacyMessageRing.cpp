/*
 * Hands out a fixed set of message slots in rotation and links the used ones into a first-in,
 * first-out queue. Slots and queue are separate: unlinking an entry does not free its slot.
 */
#include "Connections/LegacyMessageRing.h"

int SLegacyMessageRing::TakeSlot()
{
    // Only the slot at the next position is tried, so slots go out in strict rotation, 19 being
    // followed by 0.
    if (m_iUsedCount >= SLOTS || m_vbyUsed[m_iNextPosition])
    {
        ++m_iFullCount;
        return -1;
    }
    int index = m_iNextPosition;
    m_vbyUsed[index] = 1;
    if (++m_iUsedCount > m_iHighestUsedCount)
        m_iHighestUsedCount = m_iUsedCount;
    m_iNextPosition = (m_iNextPosition + 1) % SLOTS;
    return index;
}

void SLegacyMessageRing::FreeSlot(int index)
{
    // Freeing a slot twice changes nothing, which keeps the used count equal to the marked slots.
    if (index < 0 || index >= SLOTS || !m_vbyUsed[index])
        return;
    m_vbyUsed[index] = 0;
    --m_iUsedCount;
}

int SLegacyMessageRing::IndexOf(const SMessagePacketEntry* entry) const
{
    for (int i = 0; i < SLOTS; ++i)
        if (&m_vmpeEntries[i] == entry)
            return i;
    return -1;
}

void SLegacyMessageRing::Append(SMessagePacketEntry* entry)
{
    entry->m_pNext = nullptr;
    if (m_pmpeTail)
        m_pmpeTail->m_pNext = entry;
    else
        m_pmpeHead = entry;
    m_pmpeTail = entry;
}

SMessagePacketEntry* SLegacyMessageRing::RemoveHead()
{
    SMessagePacketEntry* head = m_pmpeHead;
    if (!head)
        return nullptr;
    m_pmpeHead = head->m_pNext;
    head->m_pNext = nullptr;
    // Without this, Append would link the next entry behind the removed one and leave the head
    // null.
    if (!m_pmpeHead)
        m_pmpeTail = nullptr;
    return head;
}
