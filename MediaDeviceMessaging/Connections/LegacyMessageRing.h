#pragma once

// The slots of a datagram-only peer's legacy message queue and the queue through them. Not
// locked: the owning context's message-ring mutex guards it.

#include "Connections/MessagePacketEntry.h"

struct SLegacyMessageRing
{
    static const int SLOTS = 20;

    SLegacyMessageRing() = default;
    SLegacyMessageRing(const SLegacyMessageRing&) = delete;
    SLegacyMessageRing& operator=(const SLegacyMessageRing&) = delete;

    // Takes the slot at the next position; -1 (and one more full count) when no slot is free.
    int TakeSlot();
    void FreeSlot(int index);
    // The slot index of an entry of this ring; -1 for any other pointer.
    int IndexOf(const SMessagePacketEntry* entry) const;
    void Append(SMessagePacketEntry* entry);
    // Unlinks the head; the next entry becomes the head.
    SMessagePacketEntry* RemoveHead();

    int m_iNextPosition = 0;
    int m_iUsedCount = 0;
    int m_iHighestUsedCount = 0;
    int m_iFullCount = 0;
    unsigned char m_vbyUsed[SLOTS] = {};
    bool m_bInOrder = true;
    SMessagePacketEntry m_vmpeEntries[SLOTS];
    SMessagePacketEntry* m_pmpeHead = nullptr;
    SMessagePacketEntry* m_pmpeTail = nullptr;
};
