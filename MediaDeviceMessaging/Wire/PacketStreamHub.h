#pragma once

#include "Runtime/Sticky.h"
#include "Wire/BinaryPacketFields.h"

class IScheduler;

// What a reliable packet stream takes from the hub: binary packets of the hub's pool and the
// scheduler of the sending thread. The hub implements it; the stream holds it counted.
class IPacketStreamHub : public virtual ISticky
{
public:
    // One free packet in status "Lock" with the type set, or null.
    virtual SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType type) = 0;
    // All or nothing: count packets in status "Lock" with the type set, or false with none taken.
    virtual bool AllocateMultipleBinaryPackets(int count, SBinaryPacketFields** packets,
                                               SBinaryPacketFields::EBinaryPacketType type) = 0;
    // Free packets of the pool now (no lock taken).
    virtual int GetBinaryPacketsAvailableCount() = 0;
    // The scheduler of the sending thread; the caller takes its own reference.
    virtual IScheduler* GetSendingScheduler() = 0;

protected:
    ~IPacketStreamHub() = default;
};
