#pragma once

// What a live stream and the streaming map use of the hub. The hub implements it; it is not
// counted (the hub owns the streaming map and outlives every stream in it).

#include "Wire/BinaryPacketFields.h"

class CMediaStream;
class CMessagingConnnectionContext;
class CStreamTargetsVector;
class IScheduler;
struct SMediaPacket;
struct SStreamSource;

class IMediaStreamManagement
{
public:
    // Enters the packet in the hub's reserved map. A full map gives up its oldest entry: it
    // leaves the map at once and is handed back in *evicted (null when none) for
    // CompleteReservedPacketEviction, which the caller runs once it holds no stream mutex.
    virtual bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* packet, SBinaryPacketFields** evicted) = 0;
    // Takes the given-up packet out of its stream's store, then lets it go.
    virtual void CompleteReservedPacketEviction(SBinaryPacketFields* evicted) = 0;
    // The stream drops the packet: a kept one goes back to the pool, one being sent goes back
    // when its send completes.
    virtual void FreeDeviceMediaPacketFromReservedMap(const SMediaPacket& media) = 0;
    // Local handlers and guests receive the stream's packets in serial order.
    virtual void DistributeSequentiallyRequestedDeviceMedia(CMediaStream* stream, const SMediaPacket& media,
                                                            CStreamTargetsVector& targets) = 0;
    // One kept packet (found by its media record in the reserved map, never another packet
    // in its place) sent again to the context; false when that is not possible now.
    virtual bool ResendKeptMediaPacket(const SMediaPacket& media, CMessagingConnnectionContext* context) = 0;
    virtual void HandleMediaPackesLoss(int lostPackets, bool longDelay, bool longQueue, bool manyPackets) = 0;
    virtual SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType tag) = 0;
    virtual int GetCodec(const SStreamSource& source) = 0;
    virtual int EstimatePacketRate(const SStreamSource& source) = 0;
    virtual int GetNumDeviceConnections(int device) = 0;
    // The sending thread's scheduler, or the main scheduler without one. No reference.
    virtual IScheduler* GetSendingScheduler() = 0;

protected:
    ~IMediaStreamManagement() = default;
};
