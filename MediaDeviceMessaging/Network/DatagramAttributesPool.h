#pragma once

// A fixed set of records that carry received datagrams from a listener's ReadInput to its
// ProcessInputObject, so that no allocation happens per datagram.

#include <netinet/in.h>

#include "Network/ReturnablePacket.h"
#include "Runtime/MutualExclusion.h"

// One queued datagram.
struct SInPacketAttributes
{
    sockaddr_in m_saSenderAddress;
    int m_iAddressLength;             // 16
    int m_iReceivedLength;            // as the receive call gave it: may be 0, negative or
                                      // larger than the buffer (the datagram was cut)
    void* m_pBuffer;
    int m_iBufferSize;
    IReturnablePacket* m_prpOwner;    // owns the buffer
    SInPacketAttributes* m_pNext;     // the next datagram read in the same wake-up, or null
};

class CDatagramAttributesPool
{
public:
    explicit CDatagramAttributesPool(int count);
    ~CDatagramAttributesPool();

    CDatagramAttributesPool(const CDatagramAttributesPool&) = delete;
    CDatagramAttributesPool& operator=(const CDatagramAttributesPool&) = delete;

    // The head of the free list, or null when every record is in use.
    SInPacketAttributes* Allocate();
    // Takes back a record of this pool that is in use (last freed, first reused); anything
    // else is ignored.
    void Free(SInPacketAttributes* record);

private:
    struct SEntry
    {
        int m_iPrevious;
        int m_iNext;
        bool m_bInUse;
        SInPacketAttributes m_ipaRecord;
    };

    CMutualExclusion m_meExclusion;
    SEntry* m_peEntries;
    int m_iCount;
    int m_iFreeHead;    // -1: none free
};
