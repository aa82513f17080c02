#pragma once

// One XML message of a legacy message queue: the compressed text and the message packet that
// carries it to the peer, one fragment at a time.

#include "Runtime/MemBlockPtr.h"
#include "Wire/BinaryPacketFields.h"

struct SMessagePacketEntry
{
    SMessagePacketEntry() = default;
    SMessagePacketEntry(const SMessagePacketEntry&) = delete;
    SMessagePacketEntry& operator=(const SMessagePacketEntry&) = delete;

    // "PacketEntry Number=%d CurSize=%d RemSize=%d\r\n"; the characters written, 0 when the
    // line does not fit.
    int ReportState(char* buffer, int size) const;
    // Being sent is the embedded packet's flag.
    bool IsBeingSent() const { return m_bpfPacket.m_bSending; }
    const unsigned char* GetPositionData() const { return m_mbpData.GetData() + m_iDataPosition; }

    CMemBlockPtr m_mbpData;             // the compressed message, grown as needed
    SBinaryPacketFields m_bpfPacket;    // type 18, rebuilt for each fragment
    unsigned int m_uiNumber = 0;        // packet number of the fragment in flight
    int m_iRemainingSize = 0;           // compressed bytes not yet acknowledged
    int m_iCurrentSize = 0;             // bytes of the fragment in flight; 0 none
    int m_iTotalSize = 0;
    SMessagePacketEntry* m_pNext = nullptr;
    bool m_bUpdateHeader = false;
    bool m_bNotBuilt = true;
    int m_iDataPosition = 0;            // first byte not yet acknowledged
    bool m_bIncludePayload = true;
    unsigned int m_uiFlags = 0;
    unsigned int m_uiAcknowledgeNumber = 0;
};
