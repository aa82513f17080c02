#pragma once

// The packet store of one live stream: the stream's latest device packets by serial number.
// The packets belong to the hub's binary packet pool (and its reserved map); the store only
// indexes them, with the media record each came with. Node memory for capacity + 1 entries is
// made with the store, so that entering a packet never allocates. Guarded by the stream's
// mutex.

#include <functional>
#include <map>

#include "Runtime/StaticItemsStdAllocator.h"
#include "Wire/MediaPacket.h"

class IXMLLogger;
struct SBinaryPacketFields;

class CStreamReservedPacketsMap
{
public:
    struct SEntry
    {
        SBinaryPacketFields* m_pPacket = nullptr;
        // The packet's media record (its payload inside the packet); null payload for a
        // packet that is not a media packet.
        SMediaPacket m_mpMedia;
        bool m_bMedia = false;
    };
    typedef std::pair<const unsigned int, SEntry> TNode;
    typedef std::map<unsigned int, SEntry, std::less<unsigned int>, CStaticItemsStdAllocator<TNode>> TIndex;

    CStreamReservedPacketsMap(unsigned int capacity, IXMLLogger* logger);

    CStreamReservedPacketsMap(const CStreamReservedPacketsMap&) = delete;
    CStreamReservedPacketsMap& operator=(const CStreamReservedPacketsMap&) = delete;

    unsigned int GetCapacity() const { return m_uiCapacity; }
    TIndex& Index() { return m_mapIndex; }
    bool IsEmpty() const { return m_mapIndex.empty(); }
    size_t GetCount() const { return m_mapIndex.size(); }

    // Enters the packet under the serial (the received counter grows and the resend latency
    // check runs, even when the serial was there); returns the entry.
    TIndex::iterator Insert(unsigned int serial, SBinaryPacketFields* packet, const SMediaPacket& media, bool isMedia);
    // The newest stored packet's time minus this one's, when later, raises the maximum resend
    // latency.
    void CompareResendLatency(const SEntry& entry);
    void ResetCounters();

    // Statistics, in this order: received, resent, unserved requests, maximum resend
    // latency (microseconds), late packets, dropped late packets.
    unsigned int m_uiReceived = 0;
    unsigned int m_uiResent = 0;
    unsigned int m_uiUnserved = 0;
    unsigned int m_uiMaxResendLatency = 0;
    unsigned int m_uiLate = 0;
    unsigned int m_uiDroppedLate = 0;
    IXMLLogger* m_pxlLogger;

private:
    unsigned int m_uiCapacity;
    TIndex m_mapIndex;
};
