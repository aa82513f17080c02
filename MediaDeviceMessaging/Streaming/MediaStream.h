#pragma once

// The live stream of one source: its targets and the packets it keeps for resending.
//
// This is the least the hub needs until the full live stream exists: targets are entered by
// AddTarget / RemoveTarget (stream commands do not connect them yet); every device packet is
// kept in a small store by packet index (and entered in the hub's reserved map), the oldest
// going when the store is full; packets are handed to local and guest targets at once, in
// the order they came, without waiting for missing ones; no loss detection, encoder targets,
// MP4 headers or recordings.
// Made as AutoDeleteThreadObjectImpl<CMediaStream>; the streaming map holds one reference.
//
// Lock: the stream's lock guards the targets and the store; it is never held while the hub
// is called (the hub's pool mutex is taken before it when a kept packet is given up).

#include <deque>
#include <map>
#include <vector>

#include "Runtime/MutualExclusion.h"
#include "Runtime/Sticky.h"
#include "Streaming/StreamSource.h"
#include "Streaming/StreamTargetsVector.h"
#include "Wire/MediaPacket.h"
#include "Wire/MessagingEnumerations.h"

class CMessagingConnnectionContext;
class CMessagingProtocolManagement;
struct SBinaryPacketFields;

class CMediaStream : public virtual ISticky
{
public:
    // Packets kept for resending at most.
    static constexpr int MAX_STORED_PACKETS = 256;

    // The hub is not counted: it owns the streaming map that holds the stream. Without a hub
    // nothing is kept or distributed.
    explicit CMediaStream(const SStreamSource& source, CMessagingProtocolManagement* hub = nullptr);

    CMediaStream(const CMediaStream&) = delete;
    CMediaStream& operator=(const CMediaStream&) = delete;

    const SStreamSource& GetSource() const { return m_ssSource; }

    // ---- Targets ----

    // False when the target is there already.
    bool AddTarget(const SStreamTarget& target);
    // False when it was not there.
    bool RemoveTarget(const SStreamTarget& target);
    // A copy of the targets in the order they joined.
    void GetStreamTargets(CStreamTargetsVector& targets);
    int GetTargetsCount();

    // ---- Packets ----

    // A device packet: kept for resending when the hub's reserved map takes it (true then),
    // and handed to the local and guest targets.
    bool Update(const SMediaPacket& media, SBinaryPacketFields* packet, CMessagingConnnectionContext* context);
    // Resends the kept packets from first on, count of them at most, to the context; the
    // number sent.
    int SendStoredPackets(unsigned int first, unsigned int count, CMessagingConnnectionContext* context);
    // Packets asked for, resent, and asked for but no longer kept. With adapt the counters
    // start again.
    void GetResendingStats(unsigned int& requested, unsigned int& resent, unsigned int& missing, bool adapt);
    // The stream header for the destination in *header and its size: none yet (0).
    int GetMP4StreamHeader(EMediaStreamDestination destination, void** header);
    // The recording attached to the stream: none yet (-1).
    int GetRecordingIndex() const { return -1; }

    // ---- Index of kept packets ----

    // Enters a packet index in the store without a packet.
    void AddPacketToMap(unsigned int packetIndex);
    // Drops the packet from the store (the hub gave it up); false when it was not there.
    bool RemovePacketFromMap(unsigned int packetIndex);
    bool IsPacketInMap(unsigned int packetIndex);
    int GetNumPacketsInMap();

protected:
    ~CMediaStream() = default;

private:
    CMutualExclusion m_meExclusion;
    const SStreamSource m_ssSource;
    CMessagingProtocolManagement* const m_pmpmHub;
    CStreamTargetsVector m_stvTargets;
    // A kept packet: the media record that finds it in the reserved map (no payload).
    struct SStored
    {
        SMediaPacket m_mpMedia;
        bool m_bInReservedMap = false;
    };
    // Kept packets by packet index; the order they came in for giving up the oldest.
    std::map<unsigned int, SStored> m_mapStored;
    std::deque<unsigned int> m_dqStoreOrder;
    unsigned int m_uiRequested = 0;
    unsigned int m_uiResent = 0;
    unsigned int m_uiMissing = 0;
};
