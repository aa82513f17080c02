#pragma once

// What the playback agents collection uses of the hub for the playback services it hands its
// agents. The hub implements it; it is not counted (the hub owns the collection).

#include "Wire/BinaryPacketFields.h"

class CMediaRecorderConfiguration;
class IScheduler;
struct SLocationPlaybackPacket;
struct SMonitorMessage;
struct SPlaybackMediaPacket;

class IPlaybackManagement
{
public:
    // No reference is handed out by either.
    virtual IScheduler* GetLocalStorageScheduler() = 0;
    virtual IScheduler* GetSendingScheduler() = 0;
    virtual SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType tag) = 0;
    virtual bool IsMonitorAvailableForPackets(unsigned int* chain, unsigned int count) = 0;
    virtual void SendPlaybackPacket(SPlaybackMediaPacket& media, SBinaryPacketFields& packet, bool& release) = 0;
    virtual void SendPlaybackLocation(SLocationPlaybackPacket& location, SBinaryPacketFields& packet,
                                      bool& release) = 0;
    virtual bool DistributeMonitorMessage(SMonitorMessage& message, int sendFlags) = 0;
    // The recorders' configuration, or null.
    virtual CMediaRecorderConfiguration* GetLocalRecorderConfigPtr() = 0;

protected:
    ~IPlaybackManagement() = default;
};
