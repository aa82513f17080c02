// The binary packet pool as the hub uses it: allocation with a reserve for the input threads,
// receive buffers for the datagram listeners, the reserved map of kept device media packets,
// recovery, resizing, and the pool's counts, census and dump.

#include "Hub/MessagingProtocolManagement.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Hub/BinaryPacketsCensus.h"
#include "Hub/DeviceLocalTimeSource.h"
#include "Hub/ReservedPacketsMap.h"
#include "Network/MessagingContextsVector.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Streaming/MediaStream.h"
#include "Streaming/StreamingMap.h"
#include "Wire/BiPacketStream.h"
#include "Wire/BinaryPacketsPool.h"
#include "Wire/MediaPacket.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

const char POOL_DUMP_HEAD[] =
    "<html><head><title>Binary Packets Pool Dump</title></head><body><p><h1>Binary Packets Pool Dump</h1>";
const char POOL_DUMP_TAIL[] = "</p></body></html>";
// Room the pool's table leaves at the end of the page.
const int POOL_DUMP_TAIL_ROOM = 100;
// Kept media packets give way while fewer than this share (1/n) of the pool is free.
const int KEPT_PACKETS_HEADROOM_SHARE = 16;
// Bulk allocations leave at least this share (1/n) of the pool free.
const int BULK_RESERVE_SHARE = 16;

// Packet index and timestamp are left out on purpose of the lookup: all packets of one device,
// channel type and channel index lead to the same stream.
SStreamSource SourceOf(const SMediaPacket& media)
{
    SStreamSource source;
    source.m_iDeviceID = media.m_iDeviceID;
    source.m_esctChannelType = media.m_sctChannelType;
    source.m_iChannelIndex = media.m_iChannelIndex;
    return source;
}

// The media stream of a decoded media packet, referenced into scope; null when it has none.
CMediaStream* FindStream(CStreamingMap* streaming, const SMediaPacket& media, CStickyScope& scope)
{
    return streaming ? streaming->GetMediaStream(SourceOf(media), scope) : nullptr;
}

} // namespace

// ---- Allocation ----

SBinaryPacketFields* CMessagingProtocolManagement::AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType tag)
{
    // Two sources are tried in order: a free packet of the pool, then a kept one from the reserved
    // map. Without a pool neither is tried and the call ends in the logged failure.
    SBinaryPacketFields* packet = nullptr;
    {
        CMutexProtection lock(m_mePoolExclusion, WAIT_FOREVER);
        if (m_pbppPacketsPool)
        {
            packet = m_pbppPacketsPool->GetAvailable();
            if (packet)
            {
                // The status is set before the pool mutex is released, so the packet leaves this
                // block already marked as taken.
                packet->m_bpsStatus = BPS_LOCK;
                packet->m_bptPacketType = tag;
                return packet;
            }
            // Reached only when the pool has nothing free. The packet comes back out of the map
            // and in BPS_LOCK, but its stream still lists it, which is settled below without the
            // pool mutex.
            packet = TakeReservedPacketLocked();
        }
    }
    if (packet)
    {
        // Taken over from the reserved map: its media stream lets it go too.
        SMediaPacket media;
        CStickyScope scope;
        // The scope is declared before the stream pointer and keeps the stream referenced until
        // the block ends. The media fields are decoded here, ahead of MinimalReset, because they
        // are what identifies the stream and the packet index to remove.
        CMediaStream* stream = packet->GetMediaPacket(media) ? FindStream(m_psmStreaming, media, scope) : nullptr;
        if (stream)
        {
            if (LoggerTakes(IBaseLogger::SEV_WARNING))
            {
                CXMLLogMessage record(L"Using saved packet");
                record.AddParameter(L"Device", media.m_iDeviceID);
                record.AddParameter(L"ChType", static_cast<int>(media.m_sctChannelType));
                record.AddParameter(L"ChIndex", media.m_iChannelIndex);
                record.AddParameter(L"Packet-index", media.m_uiPacketIndex);
                record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
            stream->RemovePacketFromMap(media.m_uiPacketIndex);
        }
        packet->MinimalReset();
        packet->m_bptPacketType = tag;
        return packet;
    }
    if (LoggerTakes(IBaseLogger::SEV_ERROR))
    {
        CXMLLogMessage record(L"Binary packet allocation failure");
        record.AddParameter(L"Type", static_cast<int>(tag));
        record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
    }
    return nullptr;
}

bool CMessagingProtocolManagement::AllocateMultipleBinaryPackets(int count, SBinaryPacketFields** packets,
                                                                 SBinaryPacketFields::EBinaryPacketType tag)
{
    // Bulk senders (stream output windows) leave the input threads at least a share of the
    // pool: the acknowledgements that give their packets back arrive in receive buffers.
    long long reserve = std::max(GetMinimalReservedPacketsNumber(),
                                 m_iBinaryPacketsPoolSize.load() / BULK_RESERVE_SHARE);
    // These counts outlive the locked block because the code after it needs them: free and
    // reserved go into the shortage record, and firstFromMap splits the array into pool packets
    // before it and former map packets from it on.
    int free = 0;
    int reserved = 0;
    int held = 0;
    int firstFromMap = 0;
    {
        CMutexProtection lock(m_mePoolExclusion, WAIT_FOREVER);
        if (m_pbppPacketsPool && m_prpmReservedPackets && packets && count > 0)
        {
            free = m_pbppPacketsPool->GetNumAvailablePackets();
            reserved = static_cast<int>(m_prpmReservedPackets->size());
            // Only this hub takes packets from the pool, under this mutex: the free count
            // can only grow meanwhile.
            if (count + reserve <= free)
            {
                // Example with a pool of 1600 and a minimal reserve of 1: the reserve is 1600 / 16
                // = 100, so a request for 20 is served from the pool alone once 120 packets are
                // free.
                held = m_pbppPacketsPool->GetMultipleAvailable(count, count, packets);
                firstFromMap = held;
            }
            else if (count + reserve < static_cast<long long>(free) + reserved)
            {
                // Here the kept packets count towards the reserve. With the reserve at 100 and a
                // request for 20, 15 free and 200 kept packets pass the test (120 < 215): 15 come
                // from the pool and 5 from the map. With 110 free and 5 kept the test fails (120 <
                // 115) and nothing is taken.
                int fromPool = free < count ? free : count;
                held = fromPool > 0 ? m_pbppPacketsPool->GetMultipleAvailable(fromPool, fromPool, packets) : 0;
                firstFromMap = held;
                CReservedPacketsMap::iterator entry = m_prpmReservedPackets->begin();
                // The walk starts at the oldest entry and skips those that cannot be taken, so it
                // may reach the end with held still below count. That case is handled as a failure
                // further down.
                while (held < count && entry != m_prpmReservedPackets->end())
                {
                    SBinaryPacketFields* packet = entry->second;
                    CMutexProtection packetLock(packet->m_meExclusion, WAIT_FOREVER);
                    if (packet->m_bpsStatus != BPS_RESERVED || packet->IsHeldByTransport())
                    {
                        ++entry;
                        continue;
                    }
                    // The status changes under the packet's own mutex, the same one under which
                    // the other methods here test it before they take an entry.
                    packet->m_bpsStatus = BPS_LOCK;
                    packets[held++] = packet;
                    entry = m_prpmReservedPackets->erase(entry);
                }
            }
            // Only the pool's packets still need the status; those from the map received it when
            // they were taken.
            for (int i = 0; i < firstFromMap; ++i)
                packets[i]->m_bpsStatus = BPS_LOCK;
        }
    }

    // The former map packets are finished after the pool mutex is released, because a stream takes
    // that mutex inside its own and calling it with the mutex held would reverse the order.
    int removed = 0;
    for (int i = firstFromMap; i < held; ++i)
    {
        // The stream is found through the media data in the packet, so this has to come before the
        // reset.
        if (RemovePacketFromMediaStream(packets[i]))
            ++removed;
        packets[i]->MinimalReset();
    }
    if (removed > 0 && LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Removed reserved media packets for multiple packet allocation");
        record.AddParameter(L"Packets-Removed", removed);
        record.AddParameter(L"Helped", held == count);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    // The request is all or nothing: the tag is set and true returned only when every requested
    // packet is held. A count of zero or less is reported as a failure.
    if (count > 0 && held == count)
    {
        for (int i = 0; i < held; ++i)
            packets[i]->m_bptPacketType = tag;
        // A success ends the shortage, so the next failure is logged again. The flag is read first
        // and written only when it is set, which spares the usual path a write to a shared
        // variable.
        if (m_bBulkShortageLogged.load(std::memory_order_relaxed))
            m_bBulkShortageLogged.store(false, std::memory_order_relaxed);
        return true;
    }
    // A partial result goes back completely. Packets that came from the map return to the pool,
    // not to the map, since their streams have already dropped them.
    for (int i = 0; i < held; ++i)
        packets[i]->ReturnPacket();
    // Once per shortage: while the pool stays short every stream's send fails here, and a
    // record for each would cost the input threads more than the sends themselves.
    if (LoggerTakes(IBaseLogger::SEV_WARNING) && !m_bBulkShortageLogged.exchange(true))
    {
        CXMLLogMessage record(L"Multiple packets not available");
        record.AddParameter(L"Num-Packets", count);
        record.AddParameter(L"Num-Free", free);
        record.AddParameter(L"Num-Reserved", reserved);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    return false;
}

// Lends the storage of a pool packet as a receive buffer. The buffer pointer leads into the
// returned packet, so it may be used only as long as that packet is held. On a null result neither
// output has been written.
IReturnablePacket* CMessagingProtocolManagement::AllocatePacketBuffer(void** buffer, int* size)
{
    CFunctionSwitch fs("MPM::APB");
    if (!buffer || !size || m_bShuttingDown.load())
        return nullptr;
    // This is the allocation that may take over kept media packets, so receiving can go on when
    // the pool itself has nothing free.
    SBinaryPacketFields* packet = AllocateBinaryPacket(SBinaryPacketFields::BPT_RECEIVE_BUFFER);
    if (!packet)
        return nullptr;
    unsigned char* data = packet->m_mbpBuffer.GetData();
    unsigned int capacity = packet->m_mbpBuffer.GetSize();
    // A packet without usable storage has to be returned here, because the caller gets null and
    // could not give it back.
    if (!data || capacity == 0)
    {
        packet->ReturnPacket();
        return nullptr;
    }
    *buffer = data;
    *size = capacity > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(capacity);
    return packet;
}

// The caller holds the pool mutex. The packet returned is out of the map and in BPS_LOCK, but the
// caller still has to make its stream forget it and reset it. Null means that there is no map or
// that no entry can be taken now.
SBinaryPacketFields* CMessagingProtocolManagement::TakeReservedPacketLocked()
{
    if (!m_prpmReservedPackets)
        return nullptr;
    for (CReservedPacketsMap::iterator entry = m_prpmReservedPackets->begin(); entry != m_prpmReservedPackets->end();
         ++entry)
    {
        SBinaryPacketFields* packet = entry->second;
        // Wherever both are held in these methods, the pool mutex is taken first and the packet's
        // mutex second. Reversing that order in one place could deadlock.
        CMutexProtection packetLock(packet->m_meExclusion, WAIT_FOREVER);
        // Packets being sent stay (also while their last completion runs), and so do packets
        // whose status the map does not expect.
        if (packet->m_bpsStatus != BPS_RESERVED || packet->IsHeldByTransport())
            continue;
        packet->m_bpsStatus = BPS_LOCK;
        m_prpmReservedPackets->erase(entry);
        return packet;
    }
    return nullptr;
}

// Call this without the pool mutex and before the packet is reset: it decodes the media fields
// from the packet to find the stream. False means that the packet holds no media or that its
// stream no longer exists.
bool CMessagingProtocolManagement::RemovePacketFromMediaStream(SBinaryPacketFields* packet)
{
    SMediaPacket media;
    if (!packet || !packet->GetMediaPacket(media))
        return false;
    CStickyScope scope;
    CMediaStream* stream = FindStream(m_psmStreaming, media, scope);
    if (!stream)
        return false;
    stream->RemovePacketFromMap(media.m_uiPacketIndex);
    return true;
}

// ---- Reserved map ----

bool CMessagingProtocolManagement::GetMediaPacketTimeID(int device, int channelIndex, unsigned int packetIndex,
                                                        unsigned long long timestamp, SMediaPacketTimeID& id)
{
    // The pointer is loaded once, so the test and the call below work with the same source even if
    // another thread replaces it in between.
    IDeviceLocalTimeSource* times = m_pdltsDeviceTimes.load();
    unsigned long long local = 0;
    if (times)
    {
        // A source that cannot convert the timestamp ends the attempt; the registered device's
        // channel is asked only when no source is set at all.
        if (!times->GetLocalTimestamp(device, timestamp, local))
            return false;
    }
    else
    {
        // Without a source of its own the hub asks the registered device's channel.
        CStickyScope scope;
        CCaptureDeviceChannel* channel = FindDevice(device, scope);
        if (!channel)
            return false;
        local = channel->GetLocalTimestamp(timestamp);
    }
    // The key carries the converted local time and not the device's own timestamp. The methods
    // below treat the first map entry as the oldest, whichever device it came from.
    id.m_ullTimestamp = local;
    id.m_uiPacketIndex = packetIndex;
    id.m_iChannelIndex = channelIndex;
    // This overload is not given a channel type and enters 0. The overload that takes a media
    // packet replaces it with the real type, so keys from the two differ unless that type is 0.
    id.m_iChannelType = 0;
    id.m_iDeviceID = device;
    return true;
}

bool CMessagingProtocolManagement::GetMediaPacketTimeID(const SMediaPacket& media, SMediaPacketTimeID& id)
{
    if (!GetMediaPacketTimeID(media.m_iDeviceID, media.m_iChannelIndex, media.m_uiPacketIndex, media.m_ullTimestamp,
                              id))
        return false;
    id.m_iChannelType = static_cast<int>(media.m_sctChannelType);
    return true;
}

void CMessagingProtocolManagement::LogReservedPacketStatus(const wchar_t* text, unsigned int device, int status)
{
    if (!LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    CXMLLogMessage record(text);
    record.AddParameter(L"Device ID", device);
    record.AddParameter(L"Status", status);
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

// For callers that hold neither the pool mutex nor a stream mutex: an evicted packet is finished
// right here, and that calls into its stream.
bool CMessagingProtocolManagement::StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* packet)
{
    SBinaryPacketFields* evicted = nullptr;
    bool stored = StoreDeviceMediaPacketInReservedMap(packet, &evicted);
    // The eviction is completed whatever the result of the store, because an entry may already
    // have left the map when the new packet is then refused for a duplicate key.
    if (evicted)
        CompleteReservedPacketEviction(evicted);
    return stored;
}

// For callers that hold a mutex of their own. A packet handed out through evictedOut has left the
// map but is unfinished: the caller must pass it to CompleteReservedPacketEviction after releasing
// its mutexes, even when this returns false.
bool CMessagingProtocolManagement::StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* packet,
                                                                      SBinaryPacketFields** evictedOut)
{
    // Without a place for the evicted packet the other overload takes over. It passes a valid
    // address back in, so the two do not call each other endlessly.
    if (!evictedOut)
        return StoreDeviceMediaPacketInReservedMap(packet);
    *evictedOut = nullptr;
    if (!packet)
        return false;
    SMediaPacket media;
    SMediaPacketTimeID id;
    // The key is worked out before the pool mutex is taken, because it may need a lookup of the
    // device.
    if (!packet->GetMediaPacket(media) ||
        !GetMediaPacketTimeID(media, id))
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"No time ID for media packet");
            record.AddParameter(L"Device ID", packet->m_uiDeviceID);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }

    CMutexProtection lock(m_mePoolExclusion, WAIT_FOREVER);
    if (!m_prpmReservedPackets || m_iBinaryPacketsPoolSize.load() <= 0)
        return false;
    // The pool size bounds the map. Below that bound an eviction is optional and depends on the
    // free count; at the bound the store needs one to go ahead.
    if (m_prpmReservedPackets->size() < static_cast<size_t>(m_iBinaryPacketsPoolSize.load()))
    {
        // Kept packets leave a share of the pool free, so that receiving does not have to
        // take them over one by one: below it, the oldest one that is no longer being sent
        // goes back with this store.
        int headroom = m_iBinaryPacketsPoolSize.load() / KEPT_PACKETS_HEADROOM_SHARE;
        // With a pool of 1600 the headroom is 1600 / 16 = 100, so a store made while 99 packets
        // are free evicts one entry, and with 100 free it evicts none. A pool of fewer than 16
        // packets has a headroom of 0 and never evicts here.
        if (m_pbppPacketsPool && !m_prpmReservedPackets->empty() &&
            m_pbppPacketsPool->GetNumAvailablePackets() < headroom)
        {
            CReservedPacketsMap::iterator oldest = m_prpmReservedPackets->begin();
            SBinaryPacketFields* evicted = oldest->second;
            CMutexProtection packetLock(evicted->m_meExclusion, WAIT_FOREVER);
            // Only the first entry is considered. If it is still being sent it stays, no later
            // entry is tried, and the new packet is stored without an eviction.
            if (evicted->m_bpsStatus == BPS_RESERVED)
            {
                m_prpmReservedPackets->erase(oldest);
                *evictedOut = evicted;
            }
        }
    }
    else
    {
        // Full: the oldest entry leaves the map now; its stream lets it go and it is finished
        // by CompleteReservedPacketEviction, with no pool or stream mutex held.
        CReservedPacketsMap::iterator oldest = m_prpmReservedPackets->begin();
        // The map cannot be empty here: its size has reached the pool size, which was checked to
        // be above zero.
        SBinaryPacketFields* evicted = oldest->second;
        {
            CMutexProtection packetLock(evicted->m_meExclusion, WAIT_FOREVER);
            int status = evicted->m_bpsStatus;
            if (status != BPS_SEND_RESERVE && status != BPS_RESERVED)
            {
                LogReservedPacketStatus(L"Invalid media packet status in reserved map (store)", evicted->m_uiDeviceID,
                                        status);
                // The entry with the unexpected status stays in the map, and as no room was made
                // the new packet is not stored. evictedOut is still null.
                return false;
            }
            m_prpmReservedPackets->erase(oldest);
        }
        *evictedOut = evicted;
    }
    // An entry that already has this key is not replaced: the earlier packet stays in the map and
    // the new one remains with the caller, who learns of it through false.
    if (!m_prpmReservedPackets->emplace(id, packet).second)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Attempt to store a media packet with an existing key to the reserved map.");
            record.AddParameter(L"Type", static_cast<int>(packet->m_bptPacketType));
            record.AddParameter(L"Device ID", packet->m_uiDeviceID);
            record.AddParameter(L"Status", static_cast<int>(packet->m_bpsStatus.load()));
            record.AddParameter(L"Index", packet->m_uiChannelIndex);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    // The status of the stored packet is not touched here. It matters later, as an entry can be
    // taken over for a new allocation only while it is in BPS_RESERVED.
    return true;
}

// A shortcut that looks at the first entry only and needs the map to exist. True means that the
// entry was removed; giveBack is set only if the caller also has to return the packet. False
// merely sends the caller to the search by key.
bool CMessagingProtocolManagement::TakeOldestReservedEntryOf(const SMediaPacket& media, SBinaryPacketFields*& giveBack)
{
    // Pool mutex held. The entry is recognized by the packet's own fields, under its lock.
    if (m_prpmReservedPackets->empty())
        return false;
    CReservedPacketsMap::iterator oldest = m_prpmReservedPackets->begin();
    SBinaryPacketFields* packet = oldest->second;
    CMutexProtection packetLock(packet->m_meExclusion, WAIT_FOREVER);
    int status = packet->m_bpsStatus;
    SMediaPacket kept;
    // All five identifying fields must agree. The timestamps compared are the device's own, so no
    // conversion to local time is needed.
    if ((status != BPS_SEND_RESERVE && status != BPS_RESERVED) || !packet->GetMediaPacket(kept) ||
        kept.m_iDeviceID != media.m_iDeviceID || kept.m_sctChannelType != media.m_sctChannelType ||
        kept.m_iChannelIndex != media.m_iChannelIndex || kept.m_uiPacketIndex != media.m_uiPacketIndex ||
        kept.m_ullTimestamp != media.m_ullTimestamp)
        return false;
    m_prpmReservedPackets->erase(oldest);
    // A packet still being sent must not go back to the pool yet. Changing BPS_SEND_RESERVE to
    // BPS_SEND_ONCE ends the map's claim while the send goes on; only one in BPS_RESERVED is
    // handed to the caller.
    if (status == BPS_SEND_RESERVE)
        packet->m_bpsStatus = BPS_SEND_ONCE;
    else
        giveBack = packet;
    return true;
}

// Second half of an eviction, for a packet that is already out of the map. It works in three
// steps: decode under the packet's mutex, let the stream forget the packet with no mutex held
// here, then settle the status under the packet's mutex again.
void CMessagingProtocolManagement::CompleteReservedPacketEviction(SBinaryPacketFields* evicted)
{
    if (!evicted)
        return;
    SMediaPacket media;
    bool isMedia;
    {
        CMutexProtection packetLock(evicted->m_meExclusion, WAIT_FOREVER);
        isMedia = evicted->GetMediaPacket(media);
    }
    // The stream forgets the packet before it can go back to the pool.
    if (isMedia)
    {
        CStickyScope scope;
        CMediaStream* stream = FindStream(m_psmStreaming, media, scope);
        if (stream)
            stream->RemovePacketFromMap(media.m_uiPacketIndex);
    }
    bool giveBack = false;
    {
        CMutexProtection packetLock(evicted->m_meExclusion, WAIT_FOREVER);
        // The status is read afresh because the packet's mutex was free during the stream call. A
        // send may have finished since the entry was erased, turning a packet that was being sent
        // into one that can be returned now.
        int status = evicted->m_bpsStatus;
        if (status == BPS_SEND_RESERVE)
            evicted->m_bpsStatus = BPS_SEND_ONCE;
        else if (status == BPS_RESERVED)
            giveBack = true;
        else
            LogReservedPacketStatus(L"Invalid media packet status in reserved map (evict)", evicted->m_uiDeviceID,
                                    status);
    }
    // Returned only after the packet's mutex has been released by the end of the block above.
    if (giveBack)
        evicted->ReturnPacket();
}

// Takes one packet out of the map when its stream gives it up. Unlike an eviction it does not call
// the stream. The first entry is tried first, then the search by key.
void CMessagingProtocolManagement::FreeDeviceMediaPacketFromReservedMap(const SMediaPacket& media)
{
    SBinaryPacketFields* giveBack = nullptr;
    {
        // A stream gives up its oldest packets, which are mostly the map's oldest entries:
        // those are found without working out their key (a lookup of the device).
        CMutexProtection lock(m_mePoolExclusion, WAIT_FOREVER);
        if (!m_prpmReservedPackets)
            return;
        if (TakeOldestReservedEntryOf(media, giveBack))
        {
            // Unlocked explicitly so that the packet is returned without the pool mutex; the
            // packet's own mutex was released when the helper returned.
            lock.Unlock();
            if (giveBack)
                giveBack->ReturnPacket();
            return;
        }
    }
    SMediaPacketTimeID id;
    if (!GetMediaPacketTimeID(media, id))
        return;
    {
        CMutexProtection lock(m_mePoolExclusion, WAIT_FOREVER);
        // Tested again because the pool mutex was free while the key was worked out, and the map
        // may have been replaced meanwhile, as a change of the pool size does.
        if (!m_prpmReservedPackets)
            return;
        CReservedPacketsMap::iterator entry = m_prpmReservedPackets->find(id);
        if (entry == m_prpmReservedPackets->end())
        {
            if (LoggerTakes(IBaseLogger::SEV_WARNING))
            {
                CXMLLogMessage record(L"Failed to find media packet in the reserved map");
                record.AddParameter(L"Device-ID", media.m_iDeviceID);
                record.AddParameter(L"Channel-Type", static_cast<int>(media.m_sctChannelType));
                record.AddParameter(L"Channel-Index", media.m_iChannelIndex);
                record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
            return;
        }
        SBinaryPacketFields* packet = entry->second;
        CMutexProtection packetLock(packet->m_meExclusion, WAIT_FOREVER);
        int status = packet->m_bpsStatus;
        if (status == BPS_SEND_RESERVE)
        {
            m_prpmReservedPackets->erase(entry);
            packet->m_bpsStatus = BPS_SEND_ONCE;
        }
        else if (status == BPS_RESERVED)
        {
            m_prpmReservedPackets->erase(entry);
            // Only noted here. The return follows after the block, when both the packet's and the
            // pool's mutex are released.
            giveBack = packet;
        }
        else
            LogReservedPacketStatus(L"Invalid media packet status in reserved map (free)", packet->m_uiDeviceID,
                                    status);
    }
    if (giveBack)
        giveBack->ReturnPacket();
}

// Entries are matched by the device id in the packet and not by key, so this needs no timestamp
// conversion and works for a device that can no longer be looked up. The streams are not told, so
// it differs from the evictions.
void CMessagingProtocolManagement::RemoveAllDeviceMediaPacketsFromReservedMap(int device)
{
    CMutexProtection lock(m_mePoolExclusion, WAIT_FOREVER);
    if (!m_prpmReservedPackets)
        return;
    CReservedPacketsMap::iterator entry = m_prpmReservedPackets->begin();
    while (entry != m_prpmReservedPackets->end())
    {
        SBinaryPacketFields* packet = entry->second;
        // The return is postponed past the inner block so that the packet's mutex is released
        // first. The pool mutex stays held for the whole walk.
        bool giveBack = false;
        {
            CMutexProtection packetLock(packet->m_meExclusion, WAIT_FOREVER);
            if (packet->m_uiDeviceID != static_cast<unsigned int>(device))
            {
                ++entry;
                continue;
            }
            int status = packet->m_bpsStatus;
            if (status == BPS_SEND_RESERVE)
            {
                // erase yields the following entry, so the iterator is advanced by hand only in
                // the branches that keep their entry.
                entry = m_prpmReservedPackets->erase(entry);
                packet->m_bpsStatus = BPS_SEND_ONCE;
            }
            else if (status == BPS_RESERVED)
            {
                entry = m_prpmReservedPackets->erase(entry);
                giveBack = true;
            }
            else
            {
                LogReservedPacketStatus(L"Invalid media packet status in reserved map (remove device packets)",
                                        packet->m_uiDeviceID, status);
                ++entry;
            }
        }
        if (giveBack)
            packet->ReturnPacket();
    }
}

void CMessagingProtocolManagement::RemoveAllPacketsFromReservedMap()
{
    // The packets are collected under the pool mutex and finished after it is released, because
    // finishing them calls into their streams.
    std::vector<SBinaryPacketFields*> removed;
    {
        CMutexProtection lock(m_mePoolExclusion, WAIT_FOREVER);
        RemoveAllPacketsFromReservedMapLocked(removed);
    }
    CompleteReservedPacketsEviction(removed);
}

// The caller holds the pool mutex and must pass the collected packets to
// CompleteReservedPacketsEviction after releasing it; until then they are in neither the map nor
// the pool. New packets are appended, and entries with an unexpected status are logged and stay.
void CMessagingProtocolManagement::RemoveAllPacketsFromReservedMapLocked(std::vector<SBinaryPacketFields*>& removed)
{
    if (!m_prpmReservedPackets)
        return;
    CReservedPacketsMap::iterator entry = m_prpmReservedPackets->begin();
    while (entry != m_prpmReservedPackets->end())
    {
        SBinaryPacketFields* packet = entry->second;
        CMutexProtection packetLock(packet->m_meExclusion, WAIT_FOREVER);
        int status = packet->m_bpsStatus;
        if (status != BPS_SEND_RESERVE && status != BPS_RESERVED)
        {
            LogReservedPacketStatus(L"Invalid media packet status in reserved map (remove all)", packet->m_uiDeviceID,
                                    status);
            ++entry;
            continue;
        }
        // Finished once the pool mutex is released: the stream must not keep a packet that
        // leaves the map, whether it is still being sent or kept.
        entry = m_prpmReservedPackets->erase(entry);
        removed.push_back(packet);
    }
}

void CMessagingProtocolManagement::CompleteReservedPacketsEviction(std::vector<SBinaryPacketFields*>& removed)
{
    for (SBinaryPacketFields* packet : removed)
        CompleteReservedPacketEviction(packet);
    // Emptied so that the vector can be filled again without finishing a packet twice, which the
    // change of the pool size relies on.
    removed.clear();
}

// The map is emptied and the streams let go of its packets before the pool is asked to return what
// is missing. The result is the pool's answer, or 0 without a pool.
int CMessagingProtocolManagement::RecoverLostPackets()
{
    CFunctionSwitch fs("MPM::RLP");
    std::vector<SBinaryPacketFields*> removed;
    {
        CMutexProtection lock(m_mePoolExclusion, WAIT_FOREVER);
        RemoveAllPacketsFromReservedMapLocked(removed);
    }
    CompleteReservedPacketsEviction(removed);
    CMutexProtection lock(m_mePoolExclusion, WAIT_FOREVER);
    return m_pbppPacketsPool ? m_pbppPacketsPool->ReturnAllMissingPackets() : 0;
}

// ---- Sizes and counts ----

void CMessagingProtocolManagement::SetBinaryPacketsPoolSize(int count)
{
    // Only the upper end is clamped. A count of zero or less passes this point and is refused by
    // the checks below, which leaves the pool as it is.
    if (count > CBinaryPacketsPool::MAX_NUM_PACKETS)
        count = CBinaryPacketsPool::MAX_NUM_PACKETS;
    std::vector<SBinaryPacketFields*> removed;
    {
        CMutexProtection lock(m_mePoolExclusion, WAIT_FOREVER);
        int current = m_iBinaryPacketsPoolSize.load();
        if (!m_pbppPacketsPool || current <= 0 || current == count || count <= 0)
            return;
        RemoveAllPacketsFromReservedMapLocked(removed);
    }
    // Without the pool mutex: the streams forget the packets first.
    CompleteReservedPacketsEviction(removed);
    CMutexProtection lock(m_mePoolExclusion, WAIT_FOREVER);
    // The same conditions are checked a second time, because the pool mutex was free while the
    // streams were called and another thread may have changed the size.
    int current = m_iBinaryPacketsPoolSize.load();
    if (!m_pbppPacketsPool || current <= 0 || current == count || count <= 0)
        return;
    m_iBinaryPacketsPoolSize = count;
    // A second emptying for packets stored while the mutex was free. The vector is empty at this
    // point, since the first round cleared it.
    RemoveAllPacketsFromReservedMapLocked(removed);
    // Entries stored meanwhile are finished below, once the map is made anew.
    CReservedPacketsMap* fresh = new CReservedPacketsMap(static_cast<size_t>(count) + 1);
    if (m_prpmReservedPackets)
    {
        // Entries the emptying left (an unexpected status) stay in the map's keeping.
        for (const CReservedPacketsMap::value_type& entry : *m_prpmReservedPackets)
        {
            if (fresh->size() < static_cast<size_t>(count))
                fresh->emplace(entry.first, entry.second);
        }
        delete m_prpmReservedPackets;
    }
    // The map is replaced under the pool mutex. The other methods read this pointer only after
    // locking that mutex, so they cannot be left with the deleted map.
    m_prpmReservedPackets = fresh;
    m_pbppPacketsPool->SetNumPackets(count);
    // Released before the last packets are finished, since that calls into their streams.
    lock.Unlock();
    CompleteReservedPacketsEviction(removed);
}

// A new size takes effect only from 1 up to one below the pool size, for example 1 to 1599 with a
// pool of 1600. The argument is returned in either case, so the result does not tell whether it
// was taken.
int CMessagingProtocolManagement::SetConnectionPacketsPoolSize(int count)
{
    if (count > 0 && count < m_iBinaryPacketsPoolSize.load())
        m_iConnectionPacketsPoolSize = count;
    return count;
}

int CMessagingProtocolManagement::GetCurrentBinaryPacketsPoolSize()
{
    return m_pbppPacketsPool ? m_pbppPacketsPool->GetNumPackets() : 0;
}

int CMessagingProtocolManagement::GetBinaryPacketsUsedPoolSize()
{
    return m_pbppPacketsPool ? m_pbppPacketsPool->GetNumUsedPackets() : 0;
}

int CMessagingProtocolManagement::GetBinaryPacketsPeakUsageCount()
{
    return m_pbppPacketsPool ? m_pbppPacketsPool->GetPeakPacketsUsed() : 0;
}

int CMessagingProtocolManagement::GetBinaryPacketsAvailableCount()
{
    return m_pbppPacketsPool ? m_pbppPacketsPool->GetNumAvailablePackets() : 0;
}

// Both counts are read under one hold of the pool mutex. The sum is an upper limit: it includes
// kept packets that are still being sent, which an allocation would skip.
int CMessagingProtocolManagement::GetPotentiallyAvailableBinaryPacketsCount()
{
    CMutexProtection lock(m_mePoolExclusion, WAIT_FOREVER);
    int free = m_pbppPacketsPool ? m_pbppPacketsPool->GetNumAvailablePackets() : 0;
    return free + (m_prpmReservedPackets ? static_cast<int>(m_prpmReservedPackets->size()) : 0);
}

// At least 1, so that the reserve for bulk allocations is not zero in a pool of fewer than 16
// packets, where the share of 1/16 rounds down to 0.
int CMessagingProtocolManagement::GetMinimalReservedPacketsNumber() const
{
    int number = m_iMinimalReservedNumber.load();
    return number > 0 ? number : 1;
}

void CMessagingProtocolManagement::TakeBinaryPacketsCensus(SBinaryPacketsCensus& census)
{
    // Starts from a fresh census, so nothing of the caller's earlier figures survives.
    census = SBinaryPacketsCensus();
    // The streams first, with no lock of the hub held: a stream takes the pool mutex inside
    // its own. A connection that ends meanwhile keeps its stream alive through the scope.
    long long sent = 0, waiting = 0, behindGaps = 0;
    if (m_pcsConnections)
    {
        CMessagingContextsVector snapshot(m_pcsConnections, nullptr);
        for (IMessagingConnectionContext* member : snapshot.Contexts())
        {
            // Members of another type, and contexts without a packet stream, are passed over and
            // add nothing to the sums.
            CMessagingConnnectionContext* context = dynamic_cast<CMessagingConnnectionContext*>(member);
            CStickyScope scope;
            CBiPacketStream* stream = context ? context->GetPacketStream(scope) : nullptr;
            if (!stream)
                continue;
            CBiPacketStream::SHeldPackets held = stream->CountHeldPackets();
            sent += held.m_uiSentUnacknowledged;
            waiting += held.m_uiNotYetSent;
            behindGaps += held.m_uiBehindGaps;
        }
    }
    long long size = 0, free = 0, kept = 0;
    {
        // The pool's figures are read together under its mutex, but later than the streams'
        // figures, so the census is not a picture of a single instant.
        CMutexProtection lock(m_mePoolExclusion, WAIT_FOREVER);
        kept = m_prpmReservedPackets ? static_cast<long long>(m_prpmReservedPackets->size()) : 0;
        if (m_pbppPacketsPool)
        {
            size = m_pbppPacketsPool->GetNumPackets();
            free = m_pbppPacketsPool->GetNumAvailablePackets();
        }
    }
    // The sums are kept in 64 bits and cut to INT_MAX only here. There is no lower limit, so a
    // value that can be negative needs its own.
    auto bounded = [](long long count) { return static_cast<int>(std::min<long long>(count, INT_MAX)); };
    census.m_iSize = bounded(size);
    census.m_iFree = bounded(free);
    census.m_iKept = bounded(kept);
    census.m_iHeldForResending = bounded(sent);
    census.m_iWaitingToBeSent = bounded(waiting);
    census.m_iBehindGaps = bounded(behindGaps);
    // Whatever is not accounted for counts as in flight: 1000 packets with 700 free, 150 kept, 60
    // sent, 30 waiting and 10 behind gaps leave 50. As the figures come from different moments the
    // remainder can drop below zero, and 0 is then reported.
    census.m_iInFlight = bounded(std::max<long long>(0, size - free - kept - sent - waiting - behindGaps));
}

// Returns the length of the page without its terminating zero, or 0 with the buffer unwritten when
// there is no buffer or it is too small.
int CMessagingProtocolManagement::WriteBinaryPacketsPoolDumpHTML(char* text, int size)
{
    const int head = static_cast<int>(sizeof(POOL_DUMP_HEAD) - 1);
    // The tail has 18 characters, so it fits with its terminating zero into the 100 characters
    // that are kept back for it.
    const int tail = static_cast<int>(sizeof(POOL_DUMP_TAIL) - 1);
    if (!text || size < head + POOL_DUMP_TAIL_ROOM + 1)
        return 0;
    std::memcpy(text, POOL_DUMP_HEAD, static_cast<size_t>(head));
    int length = head;
    // The census, one "Label: N" line each, when it fits before the room kept for the end.
    SBinaryPacketsCensus census;
    TakeBinaryPacketsCensus(census);
    // The size check above guarantees at least 1 here, so snprintf always has room for its
    // terminating zero.
    int room = size - length - POOL_DUMP_TAIL_ROOM;
    int written = std::snprintf(text + length, static_cast<size_t>(room),
                                "<pre>\nPool size: %d\nFree: %d\nKept for missing-packet resends: %d\n"
                                "Held for resending: %d\nWaiting to be sent: %d\nHeld behind gaps: %d\n"
                                "In flight: %d\n</pre>",
                                census.m_iSize, census.m_iFree, census.m_iKept, census.m_iHeldForResending,
                                census.m_iWaitingToBeSent, census.m_iBehindGaps, census.m_iInFlight);
    // snprintf returns the length the whole text would have needed. A result of room or more means
    // that the text was cut, and length then stays at the end of the head.
    if (written > 0 && written < room)
        length += written;
    // Drops the start of a census that was cut, and leaves a valid string at this position before
    // the pool's table is added.
    text[length] = '\0';
    if (m_pbppPacketsPool)
        length += m_pbppPacketsPool->DumpHTML(text + length, size - length - POOL_DUMP_TAIL_ROOM);
    // The extra character is the terminating zero, which the returned length leaves out.
    std::memcpy(text + length, POOL_DUMP_TAIL, static_cast<size_t>(tail) + 1);
    return length + tail;
}
