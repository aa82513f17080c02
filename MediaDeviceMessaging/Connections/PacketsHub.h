#pragma once

#include "Wire/BinaryPacketFields.h"

class CMessagingConnnectionContext;
class INetworkConnectionsProvider;
class IPacketsSender;
class IScheduler;

// What a connection context takes from the hub for its packets: the binary packet pool, the
// sending scheduler, datagram senders and the dispatch of a received packet.
class IPacketsHub
{
public:
    // Null when the pool is empty.
    virtual SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType tag) = 0;
    // All of them or none.
    virtual bool AllocateMultipleBinaryPackets(int count, SBinaryPacketFields** packets,
                                               SBinaryPacketFields::EBinaryPacketType tag) = 0;
    virtual int GetBinaryPacketsAvailableCount() = 0;
    virtual int GetCurrentBinaryPacketsPoolSize() = 0;
    virtual int GetPotentiallyAvailableBinaryPacketsCount() = 0;
    virtual int GetMinimalReservedPacketsNumber() const = 0;
    // Packets map size of one packet stream.
    virtual int GetConnectionPacketsPoolSize() const = 0;
    // Largest data of one packet for peers that ask for limited packets.
    virtual int GetMaxPacketDataSize() const = 0;
    virtual IScheduler* GetSendingScheduler() = 0;
    // A sender whose datagrams leave from the listener of that address, or null.
    virtual IPacketsSender* CreatePacketsSender(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                                                const char* address) = 0;
    // The dispatch by packet type; true when the type is one it handles. A handler that keeps
    // the packet clears release.
    virtual bool ProcessContextPacket(CMessagingConnnectionContext* context, SBinaryPacketFields& packet,
                                      bool& release) = 0;

protected:
    ~IPacketsHub() = default;
};
