#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Hub/BinaryPacketsCensus.h"
#include "Hub/DeviceLocalTimeSource.h"
#include "Hub/MediaPacketTimeID.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"
#include "Runtime/Sticky.h"
#include "Streaming/MediaStream.h"
#include "Streaming/StreamingMap.h"
#include "Support/DatagramTestSupport.h"
#include "Support/HubTestSupport.h"
#include "Support/KeepingLogger.h"
#include "Support/WaitUntil.h"
#include "Wire/BiPacketStream.h"
#include "Wire/BinaryPacketsPool.h"
#include "Wire/MediaPacket.h"

namespace
{

const int DEVICE = 7;
const int OTHER_DEVICE = 8;
// Device clocks run this far behind the server's local clock.
const unsigned long long CLOCK_OFFSET = 1000000;

using testsupport::WaitUntil;

// The registered devices: their timestamps are the local ones less a fixed offset.
class CDeviceTimes : public IDeviceLocalTimeSource
{
public:
    bool GetLocalTimestamp(int device, unsigned long long deviceTimestamp, unsigned long long& local) override
    {
        if (device != DEVICE && device != OTHER_DEVICE)
            return false;
        local = deviceTimestamp + CLOCK_OFFSET;
        return true;
    }
};

class HubPacketPool : public hubtest::CHubTest
{
protected:
    HubPacketPool() : CHubTest(IBaseLogger::SEV_STATUS) {}

    void SetUp() override
    {
        CHubTest::SetUp();
        m_pHub->SetDeviceLocalTimeSource(&m_times);
    }

    void TearDown() override
    {
        CHubTest::TearDown();
        for (CMediaStream* stream : m_vStreams)
            stream->Release();
        m_vStreams.clear();
    }

    // The pool at its new size (it is idle, so the size applies at once).
    void ResizePool(int size)
    {
        m_pHub->SetBinaryPacketsPoolSize(size);
        ASSERT_EQ(size, m_pHub->GetCurrentBinaryPacketsPoolSize());
    }

    CMediaStream* AddStream(int device, int channelIndex)
    {
        SStreamSource source;
        source.m_iDeviceID = device;
        source.m_esctChannelType = SCT_VIDEO_STREAM;
        source.m_iChannelIndex = channelIndex;
        CMediaStream* stream = new AutoDeleteThreadObjectImpl<CMediaStream>(source);
        stream->AddRef();
        m_vStreams.push_back(stream);
        EXPECT_TRUE(m_pHub->GetStreamingMap()->AddMediaStream(stream));
        return stream;
    }

    // A relayed video packet of the device as the media stream keeps it: in the stream's
    // index and in the hub's reserved map. Being sent, it waits for one transport.
    SBinaryPacketFields* Keep(unsigned long long timestamp, unsigned int packetIndex, EBinaryPacketStatus status,
                              int device = DEVICE, CMediaStream* stream = nullptr)
    {
        SBinaryPacketFields* packet = m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_DATAGRAM);
        EXPECT_NE(nullptr, packet);
        if (!packet)
            return nullptr;
        Fill(*packet, timestamp, packetIndex, device);
        if (status == BPS_SEND_RESERVE)
        {
            packet->m_bSending = true;
            packet->m_iPendingTransports = 1;
        }
        packet->m_bpsStatus = status;
        if (stream)
            stream->AddPacketToMap(packetIndex);
        EXPECT_TRUE(m_pHub->StoreDeviceMediaPacketInReservedMap(packet));
        return packet;
    }

    static void Fill(SBinaryPacketFields& packet, unsigned long long timestamp, unsigned int packetIndex,
                     int device = DEVICE)
    {
        packet.m_bptPacketType = SBinaryPacketFields::BPT_VIDEO;
        packet.m_uiDeviceID = static_cast<unsigned int>(device);
        packet.m_uiChannelIndex = 0;
        packet.m_uiPacketIndex = packetIndex;
        packet.m_ullTimestamp = timestamp;
    }

    static SMediaPacket MediaOf(const SBinaryPacketFields& packet)
    {
        SMediaPacket media;
        EXPECT_TRUE(packet.GetMediaPacket(media));
        return media;
    }

    // Kept packets in the reserved map.
    int KeptCount()
    {
        return m_pHub->GetPotentiallyAvailableBinaryPacketsCount() - m_pHub->GetBinaryPacketsAvailableCount();
    }

    int Find(const wchar_t* text, IBaseLogger::Severity* severity = nullptr)
    {
        return m_logger.Find(std::wstring(L"vuz:Text=\"") + text + L"\"", 0, severity);
    }

    CDeviceTimes m_times;
    std::vector<CMediaStream*> m_vStreams;
};

} // namespace

// Label "threads": HubPacketPool.*
TEST_F(HubPacketPool, SingleAllocationTakesOverTheOldestKeptPacketButNeverOneBeingSent)
{
    ResizePool(3);
    CMediaStream* stream = AddStream(DEVICE, 0);
    SBinaryPacketFields* newer = Keep(300, 3, BPS_SEND_RESERVE, DEVICE, stream);
    SBinaryPacketFields* older = Keep(100, 1, BPS_SEND_RESERVE, DEVICE, stream);
    SBinaryPacketFields* middle = Keep(200, 2, BPS_SEND_RESERVE, DEVICE, stream);
    ASSERT_EQ(0, m_pHub->GetBinaryPacketsAvailableCount());

    // Only packets being sent: nothing to give.
    EXPECT_EQ(nullptr, m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_PING));
    IBaseLogger::Severity severity = IBaseLogger::SEV_UNDEFINED;
    int position = Find(L"Binary packet allocation failure", &severity);
    ASSERT_GE(position, 0);
    EXPECT_EQ(IBaseLogger::SEV_ERROR, severity);
    EXPECT_EQ(L"25", m_logger.Parameter(static_cast<size_t>(position), L"Type"));
    EXPECT_EQ(3, KeptCount());

    // Sent: the newest and the middle one are kept now; the older one of those comes first.
    EXPECT_TRUE(newer->HandleTransportDone(nullptr, 0, 0));
    EXPECT_TRUE(middle->HandleTransportDone(nullptr, 0, 0));
    m_logger.Clear();
    SBinaryPacketFields* packet = m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_PING);
    EXPECT_EQ(middle, packet);
    EXPECT_EQ(BPS_LOCK, packet->m_bpsStatus);
    EXPECT_EQ(SBinaryPacketFields::BPT_PING, packet->m_bptPacketType);
    EXPECT_FALSE(stream->IsPacketInMap(2));
    EXPECT_TRUE(stream->IsPacketInMap(1));
    EXPECT_TRUE(stream->IsPacketInMap(3));
    position = Find(L"Using saved packet", &severity);
    ASSERT_GE(position, 0);
    EXPECT_EQ(IBaseLogger::SEV_WARNING, severity);
    EXPECT_EQ(L"7", m_logger.Parameter(static_cast<size_t>(position), L"Device"));
    EXPECT_EQ(L"1", m_logger.Parameter(static_cast<size_t>(position), L"ChType"));
    EXPECT_EQ(L"0", m_logger.Parameter(static_cast<size_t>(position), L"ChIndex"));
    EXPECT_EQ(L"2", m_logger.Parameter(static_cast<size_t>(position), L"Packet-index"));
    EXPECT_EQ(2, KeptCount());

    EXPECT_EQ(newer, m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_PING));
    EXPECT_EQ(nullptr, m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_PING));
    EXPECT_EQ(3, m_pHub->GetBinaryPacketsUsedPoolSize());

    // Recovery empties the map but hands out nothing that is still held: the packet being
    // sent comes back with its send, the two taken over stay with their holder.
    EXPECT_EQ(0, m_pHub->RecoverLostPackets());
    EXPECT_EQ(BPS_SEND_ONCE, older->m_bpsStatus);
    EXPECT_FALSE(stream->IsPacketInMap(1));
    EXPECT_EQ(nullptr, m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_PING));
    EXPECT_TRUE(older->HandleTransportDone(nullptr, 0, 0));
    EXPECT_EQ(older, m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_PING));
    for (SBinaryPacketFields* held : {older, middle, newer})
        held->ReturnPacket();
    EXPECT_EQ(0, m_pHub->GetBinaryPacketsUsedPoolSize());
}

// Bulk allocations: free packets first, then kept ones oldest first, always leaving the
// minimal reserved number for the input threads; all or nothing.
TEST_F(HubPacketPool, BulkAllocationLeavesTheReserveForTheInputThreads)
{
    struct SCase
    {
        int m_iFree;
        int m_iKept;
        int m_iBeingSent;
        int m_iInputThreads;
        int m_iCount;
        bool m_bResult;
        int m_iTakenFromMap;
    };
    const SCase cases[] = {
        {3, 20, 0, 2, 10, true, 7},   // 10 + 2 < 23
        {5, 0, 0, 0, 4, true, 0},     // one left for receiving
        {5, 0, 0, 0, 5, false, 0},    // none would be left
        {5, 0, 0, 2, 4, false, 0},    // one left, two wanted
        {2, 2, 0, 0, 3, false, 0},    // 3 + 1 is not less than 4
        {0, 0, 3, 0, 1, false, 0},    // only packets being sent
        {2, 2, 3, 0, 4, true, 2},     // the packets being sent are passed over
        {5, 0, 0, 0, 100, false, 0},  // more than the pool
        {40, 0, 0, 0, 38, true, 0},   // a pool of 40 keeps a sixteenth (2) for receiving
        {40, 0, 0, 0, 39, false, 0},
        {5, 0, 0, 0, 0, false, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "free " << c.m_iFree << " kept " << c.m_iKept << " sent "
                                        << c.m_iBeingSent << " threads " << c.m_iInputThreads << " count "
                                        << c.m_iCount);
        TearDown();
        m_logger.Clear();
        SetUp();
        ResizePool(c.m_iFree + c.m_iKept + c.m_iBeingSent);
        if (c.m_iInputThreads > 0)
        {
            ASSERT_EQ(c.m_iInputThreads, m_pHub->StartInputThreads(&m_listener, c.m_iInputThreads));
        }
        CMediaStream* stream = AddStream(DEVICE, 0);
        // Kept packets are stored newest first, so the map has to order them.
        std::vector<SBinaryPacketFields*> sent;
        for (int i = 0; i < c.m_iBeingSent; ++i)
            sent.push_back(Keep(10 + static_cast<unsigned>(i), 1000 + static_cast<unsigned>(i), BPS_SEND_RESERVE,
                                DEVICE, stream));
        for (int i = c.m_iKept; i > 0; --i)
            Keep(100 * static_cast<unsigned>(i), static_cast<unsigned>(i), BPS_RESERVED, DEVICE, stream);
        int used = m_pHub->GetBinaryPacketsUsedPoolSize();

        std::vector<SBinaryPacketFields*> packets(static_cast<size_t>(std::max(c.m_iCount, 1)), nullptr);
        bool result =
            m_pHub->AllocateMultipleBinaryPackets(c.m_iCount, packets.data(), SBinaryPacketFields::BPT_STREAM_DATA);
        EXPECT_EQ(c.m_bResult, result);
        if (result)
        {
            std::set<SBinaryPacketFields*> distinct(packets.begin(), packets.end());
            EXPECT_EQ(static_cast<size_t>(c.m_iCount), distinct.size());
            std::vector<unsigned int> fromMap;
            for (SBinaryPacketFields* packet : packets)
            {
                EXPECT_EQ(BPS_LOCK, packet->m_bpsStatus);
                EXPECT_EQ(SBinaryPacketFields::BPT_STREAM_DATA, packet->m_bptPacketType);
                if (packet->m_uiPacketIndex > 0 && packet->m_uiPacketIndex < 1000)
                    fromMap.push_back(packet->m_uiPacketIndex);
            }
            // The oldest kept packets, and they left the stream's index.
            std::sort(fromMap.begin(), fromMap.end());
            ASSERT_EQ(static_cast<size_t>(c.m_iTakenFromMap), fromMap.size());
            for (int i = 0; i < c.m_iTakenFromMap; ++i)
            {
                EXPECT_EQ(static_cast<unsigned int>(i + 1), fromMap[static_cast<size_t>(i)]);
                EXPECT_FALSE(stream->IsPacketInMap(static_cast<unsigned int>(i + 1)));
            }
            EXPECT_EQ(c.m_iKept - c.m_iTakenFromMap + c.m_iBeingSent, KeptCount());
            if (c.m_iTakenFromMap > 0)
            {
                int position = Find(L"Removed reserved media packets for multiple packet allocation");
                ASSERT_GE(position, 0);
                EXPECT_EQ(std::to_wstring(c.m_iTakenFromMap),
                          m_logger.Parameter(static_cast<size_t>(position), L"Packets-Removed"));
                EXPECT_EQ(L"True", m_logger.Parameter(static_cast<size_t>(position), L"Helped"));
            }
            for (SBinaryPacketFields* packet : packets)
                packet->ReturnPacket();
        }
        else
        {
            // Nothing held, nothing given up.
            EXPECT_EQ(used, m_pHub->GetBinaryPacketsUsedPoolSize());
            EXPECT_EQ(c.m_iKept + c.m_iBeingSent, KeptCount());
            EXPECT_EQ(c.m_iKept + c.m_iBeingSent, stream->GetNumPacketsInMap());
            IBaseLogger::Severity severity = IBaseLogger::SEV_UNDEFINED;
            int position = Find(L"Multiple packets not available", &severity);
            ASSERT_GE(position, 0);
            EXPECT_EQ(IBaseLogger::SEV_WARNING, severity);
            EXPECT_EQ(std::to_wstring(c.m_iCount), m_logger.Parameter(static_cast<size_t>(position), L"Num-Packets"));
            if (c.m_iCount > 0)
            {
                EXPECT_EQ(std::to_wstring(c.m_iFree), m_logger.Parameter(static_cast<size_t>(position), L"Num-Free"));
                EXPECT_EQ(std::to_wstring(c.m_iKept + c.m_iBeingSent),
                          m_logger.Parameter(static_cast<size_t>(position), L"Num-Reserved"));
            }
        }
        for (SBinaryPacketFields* packet : sent)
            packet->HandleTransportDone(nullptr, 0, 0);
        m_pHub->StopInputThreads();
    }
}

// A pool that stays short fails every stream's send: the shortage is logged once, and again
// only after a bulk allocation has succeeded in between.
TEST_F(HubPacketPool, BulkAllocationFailuresAreLoggedOncePerShortage)
{
    ResizePool(40);
    const std::wstring text = L"vuz:Text=\"Multiple packets not available\"";
    SBinaryPacketFields* packets[40] = {};
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(m_pHub->AllocateMultipleBinaryPackets(39, packets, SBinaryPacketFields::BPT_STREAM_DATA));
    EXPECT_EQ(1, m_logger.Count(text));

    ASSERT_TRUE(m_pHub->AllocateMultipleBinaryPackets(2, packets, SBinaryPacketFields::BPT_STREAM_DATA));
    packets[0]->ReturnPacket();
    packets[1]->ReturnPacket();
    EXPECT_FALSE(m_pHub->AllocateMultipleBinaryPackets(39, packets, SBinaryPacketFields::BPT_STREAM_DATA));
    EXPECT_FALSE(m_pHub->AllocateMultipleBinaryPackets(39, packets, SBinaryPacketFields::BPT_STREAM_DATA));
    EXPECT_EQ(2, m_logger.Count(text));
}

TEST_F(HubPacketPool, StoringAnExistingKeyFailsAndKeepsTheFirstPacket)
{
    SBinaryPacketFields* first = Keep(500, 4, BPS_RESERVED);
    SBinaryPacketFields* second = m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_DATAGRAM);
    ASSERT_NE(nullptr, second);
    Fill(*second, 500, 4);
    second->m_uiChannelIndex = 0;
    second->m_bpsStatus = BPS_RESERVED;
    EXPECT_FALSE(m_pHub->StoreDeviceMediaPacketInReservedMap(second));
    int position = Find(L"Attempt to store a media packet with an existing key to the reserved map.");
    ASSERT_GE(position, 0);
    EXPECT_EQ(L"1", m_logger.Parameter(static_cast<size_t>(position), L"Type"));
    EXPECT_EQ(L"7", m_logger.Parameter(static_cast<size_t>(position), L"Device ID"));
    EXPECT_EQ(L"4", m_logger.Parameter(static_cast<size_t>(position), L"Status"));
    EXPECT_EQ(L"0", m_logger.Parameter(static_cast<size_t>(position), L"Index"));
    EXPECT_EQ(1, KeptCount());

    // The entry is the first packet's: freeing the key gives that one back.
    int used = m_pHub->GetBinaryPacketsUsedPoolSize();
    m_pHub->FreeDeviceMediaPacketFromReservedMap(MediaOf(*first));
    EXPECT_EQ(used - 1, m_pHub->GetBinaryPacketsUsedPoolSize());
    EXPECT_EQ(BPS_AVAIL, first->m_bpsStatus);
    EXPECT_EQ(BPS_RESERVED, second->m_bpsStatus);
    EXPECT_EQ(0, KeptCount());
    second->ReturnPacket();
}

// A device numbers its audio and video packets apart and often stamps both with the same
// time: the audio packet is kept beside the video one, and freeing it leaves the video one.
TEST_F(HubPacketPool, AudioAndVideoPacketsOfTheSameTimeAndIndexAreBothKept)
{
    SBinaryPacketFields* video = Keep(500, 0, BPS_RESERVED);
    SBinaryPacketFields* audio = m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_DATAGRAM);
    ASSERT_NE(nullptr, audio);
    Fill(*audio, 500, 0);
    audio->m_bptPacketType = SBinaryPacketFields::BPT_AUDIO;
    audio->m_bpsStatus = BPS_RESERVED;
    EXPECT_TRUE(m_pHub->StoreDeviceMediaPacketInReservedMap(audio));
    EXPECT_LT(Find(L"Attempt to store a media packet with an existing key to the reserved map."), 0);
    EXPECT_EQ(2, KeptCount());
    m_pHub->FreeDeviceMediaPacketFromReservedMap(MediaOf(*audio));
    EXPECT_EQ(BPS_AVAIL, audio->m_bpsStatus);
    EXPECT_EQ(BPS_RESERVED, video->m_bpsStatus);
    EXPECT_EQ(1, KeptCount());
    m_pHub->FreeDeviceMediaPacketFromReservedMap(MediaOf(*video));
    EXPECT_EQ(0, KeptCount());
}

TEST_F(HubPacketPool, AFullMapGivesUpItsOldestEntry)
{
    ResizePool(3);
    CMediaStream* stream = AddStream(DEVICE, 0);
    SBinaryPacketFields* kept = Keep(10, 1, BPS_RESERVED, DEVICE, stream);
    SBinaryPacketFields* sending = Keep(20, 2, BPS_SEND_RESERVE, DEVICE, stream);
    SBinaryPacketFields* third = Keep(30, 3, BPS_RESERVED, DEVICE, stream);
    ASSERT_EQ(3, KeptCount());

    // Packets from outside the pool fill the map further.
    SBinaryPacketFields outside[3];
    for (int i = 0; i < 3; ++i)
    {
        Fill(outside[i], 40 + static_cast<unsigned>(i), 4 + static_cast<unsigned>(i));
        outside[i].m_bpsStatus = BPS_RESERVED;
    }
    // The oldest is kept: it goes back to the pool.
    EXPECT_TRUE(m_pHub->StoreDeviceMediaPacketInReservedMap(&outside[0]));
    EXPECT_EQ(BPS_AVAIL, kept->m_bpsStatus);
    EXPECT_EQ(2, m_pHub->GetBinaryPacketsUsedPoolSize());
    EXPECT_FALSE(stream->IsPacketInMap(1));
    // The next oldest is being sent: it goes back when its send completes.
    EXPECT_TRUE(m_pHub->StoreDeviceMediaPacketInReservedMap(&outside[1]));
    EXPECT_EQ(BPS_SEND_ONCE, sending->m_bpsStatus);
    EXPECT_FALSE(stream->IsPacketInMap(2));
    EXPECT_EQ(2, m_pHub->GetBinaryPacketsUsedPoolSize());
    EXPECT_TRUE(sending->HandleTransportDone(nullptr, 0, 0));
    EXPECT_EQ(1, m_pHub->GetBinaryPacketsUsedPoolSize());
    EXPECT_EQ(3, KeptCount());

    // An oldest entry in a status the map does not expect is left alone.
    third->m_bpsStatus = BPS_LOCK;
    EXPECT_FALSE(m_pHub->StoreDeviceMediaPacketInReservedMap(&outside[2]));
    int position = Find(L"Invalid media packet status in reserved map (store)");
    ASSERT_GE(position, 0);
    EXPECT_EQ(L"1", m_logger.Parameter(static_cast<size_t>(position), L"Status"));
    EXPECT_TRUE(stream->IsPacketInMap(3));
    EXPECT_EQ(3, KeptCount());

    third->m_bpsStatus = BPS_RESERVED;
    m_pHub->RemoveAllPacketsFromReservedMap();
    EXPECT_EQ(0, KeptCount());
    EXPECT_EQ(0, m_pHub->GetBinaryPacketsUsedPoolSize());
    EXPECT_EQ(0, stream->GetNumPacketsInMap());
}

TEST_F(HubPacketPool, FreeingAndRemovingFollowThePacketStatus)
{
    CMediaStream* stream = AddStream(DEVICE, 0);
    SBinaryPacketFields* kept = Keep(10, 1, BPS_RESERVED, DEVICE, stream);
    SBinaryPacketFields* sending = Keep(20, 2, BPS_SEND_RESERVE, DEVICE, stream);
    SBinaryPacketFields* odd = Keep(30, 3, BPS_RESERVED, DEVICE, stream);
    SBinaryPacketFields* other = Keep(15, 1, BPS_RESERVED, OTHER_DEVICE);
    SBinaryPacketFields* otherSending = Keep(25, 2, BPS_SEND_RESERVE, OTHER_DEVICE);
    ASSERT_EQ(5, m_pHub->GetBinaryPacketsUsedPoolSize());

    m_pHub->FreeDeviceMediaPacketFromReservedMap(MediaOf(*kept));
    EXPECT_EQ(BPS_AVAIL, kept->m_bpsStatus);
    m_pHub->FreeDeviceMediaPacketFromReservedMap(MediaOf(*sending));
    EXPECT_EQ(BPS_SEND_ONCE, sending->m_bpsStatus);
    odd->m_bpsStatus = BPS_SEND_ONCE;
    m_pHub->FreeDeviceMediaPacketFromReservedMap(MediaOf(*odd));
    int position = Find(L"Invalid media packet status in reserved map (free)");
    ASSERT_GE(position, 0);
    EXPECT_EQ(L"3", m_logger.Parameter(static_cast<size_t>(position), L"Status"));
    EXPECT_EQ(3, KeptCount());
    // Gone already: reported.
    m_pHub->FreeDeviceMediaPacketFromReservedMap(MediaOf(*sending));
    position = Find(L"Failed to find media packet in the reserved map");
    ASSERT_GE(position, 0);
    EXPECT_EQ(L"7", m_logger.Parameter(static_cast<size_t>(position), L"Device-ID"));
    EXPECT_EQ(L"1", m_logger.Parameter(static_cast<size_t>(position), L"Channel-Type"));
    EXPECT_EQ(L"0", m_logger.Parameter(static_cast<size_t>(position), L"Channel-Index"));
    EXPECT_TRUE(sending->HandleTransportDone(nullptr, 0, 0));
    EXPECT_EQ(BPS_AVAIL, sending->m_bpsStatus);

    // The other device's packets go; the odd one stays with its entry.
    m_pHub->RemoveAllDeviceMediaPacketsFromReservedMap(OTHER_DEVICE);
    EXPECT_EQ(BPS_AVAIL, other->m_bpsStatus);
    EXPECT_EQ(BPS_SEND_ONCE, otherSending->m_bpsStatus);
    EXPECT_EQ(1, KeptCount());
    m_pHub->RemoveAllDeviceMediaPacketsFromReservedMap(DEVICE);
    EXPECT_GE(Find(L"Invalid media packet status in reserved map (remove device packets)"), 0);
    EXPECT_EQ(1, KeptCount());
    m_pHub->RemoveAllPacketsFromReservedMap();
    EXPECT_GE(Find(L"Invalid media packet status in reserved map (remove all)"), 0);
    EXPECT_EQ(1, KeptCount());
    // The odd packet stays in the stream's index too: nothing gave it up.
    EXPECT_TRUE(stream->IsPacketInMap(3));

    odd->m_bpsStatus = BPS_RESERVED;
    m_pHub->RemoveAllPacketsFromReservedMap();
    EXPECT_TRUE(otherSending->HandleTransportDone(nullptr, 0, 0));
    EXPECT_EQ(0, m_pHub->GetBinaryPacketsUsedPoolSize());
    EXPECT_EQ(0, KeptCount());
}

// Freeing takes the media's own entry only: not the oldest one when that is another device's
// packet of the same channel and index, nor one whose time differs.
TEST_F(HubPacketPool, FreeingTakesOnlyTheMediasOwnEntry)
{
    SBinaryPacketFields* other = Keep(10, 4, BPS_RESERVED, OTHER_DEVICE);
    SBinaryPacketFields* mine = Keep(20, 4, BPS_RESERVED, DEVICE);
    m_pHub->FreeDeviceMediaPacketFromReservedMap(MediaOf(*mine));
    EXPECT_EQ(BPS_AVAIL, mine->m_bpsStatus);
    EXPECT_EQ(BPS_RESERVED, other->m_bpsStatus);
    EXPECT_EQ(1, KeptCount());

    SMediaPacket later = MediaOf(*other);
    later.m_ullTimestamp += 1;
    m_pHub->FreeDeviceMediaPacketFromReservedMap(later);
    EXPECT_GE(Find(L"Failed to find media packet in the reserved map"), 0);
    EXPECT_EQ(BPS_RESERVED, other->m_bpsStatus);
    EXPECT_EQ(1, KeptCount());

    m_pHub->FreeDeviceMediaPacketFromReservedMap(MediaOf(*other));
    EXPECT_EQ(BPS_AVAIL, other->m_bpsStatus);
    EXPECT_EQ(0, KeptCount());
    EXPECT_EQ(0, m_pHub->GetBinaryPacketsUsedPoolSize());
}

TEST_F(HubPacketPool, APacketOfAnUnknownDeviceIsNotKept)
{
    SBinaryPacketFields* packet = m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_DATAGRAM);
    ASSERT_NE(nullptr, packet);
    Fill(*packet, 100, 1, 99);
    packet->m_bpsStatus = BPS_RESERVED;
    EXPECT_FALSE(m_pHub->StoreDeviceMediaPacketInReservedMap(packet));
    int position = Find(L"No time ID for media packet");
    ASSERT_GE(position, 0);
    EXPECT_EQ(L"99", m_logger.Parameter(static_cast<size_t>(position), L"Device ID"));
    EXPECT_EQ(0, KeptCount());
    SMediaPacketTimeID id;
    EXPECT_FALSE(m_pHub->GetMediaPacketTimeID(99, 0, 1, 100, id));

    // Without a device registry no device is known at all.
    m_pHub->SetDeviceLocalTimeSource(nullptr);
    Fill(*packet, 100, 1, DEVICE);
    EXPECT_FALSE(m_pHub->StoreDeviceMediaPacketInReservedMap(packet));
    m_logger.Clear();
    m_pHub->FreeDeviceMediaPacketFromReservedMap(MediaOf(*packet));
    EXPECT_EQ(0, m_logger.Size());
    packet->ReturnPacket();
}

TEST_F(HubPacketPool, KeysOrderByLocalTimeThenPacketThenChannel)
{
    SMediaPacketTimeID id;
    ASSERT_TRUE(m_pHub->GetMediaPacketTimeID(DEVICE, 2, 9, 500, id));
    EXPECT_EQ(500 + CLOCK_OFFSET, id.m_ullTimestamp);
    EXPECT_EQ(9u, id.m_uiPacketIndex);
    EXPECT_EQ(2, id.m_iChannelIndex);
    struct SCase
    {
        SMediaPacketTimeID m_a;
        SMediaPacketTimeID m_b;
    };
    // a comes before b in each row.
    const SCase cases[] = {
        {{1, 9, 9}, {2, 0, 0}},
        {{1, 1, 9}, {1, 2, 0}},
        {{1, 1, -1}, {1, 1, 0}},
        {{0xFFFFFFFFULL, 0xFFFFFFFFu, 0}, {0x100000000ULL, 0, 0}},
    };
    for (const SCase& c : cases)
    {
        EXPECT_TRUE(c.m_a < c.m_b);
        EXPECT_FALSE(c.m_b < c.m_a);
    }
}

// A relay that keeps every packet does not drain the pool: once few packets are free, each
// store gives back the oldest kept one, and receiving never has to take one over.
TEST_F(HubPacketPool, KeptPacketsLeaveAShareOfThePoolFree)
{
    ResizePool(64);
    CMediaStream* stream = AddStream(DEVICE, 0);
    const unsigned int packets = 300;
    for (unsigned int i = 1; i <= packets; ++i)
        ASSERT_NE(nullptr, Keep(100 + i, i, BPS_RESERVED, DEVICE, stream));
    EXPECT_LT(Find(L"Using saved packet"), 0);
    int free = m_pHub->GetBinaryPacketsAvailableCount();
    EXPECT_GE(free, 64 / 16 - 1);
    EXPECT_LE(free, 64 / 16);
    EXPECT_EQ(64 - free, KeptCount());
    // The given-up ones have left the stream too.
    EXPECT_FALSE(stream->IsPacketInMap(1));

    // Packets still being sent are never given up early.
    std::vector<SBinaryPacketFields*> sending;
    for (unsigned int i = packets + 1; m_pHub->GetBinaryPacketsAvailableCount() > 0; ++i)
        sending.push_back(Keep(100 + i, i, BPS_SEND_RESERVE, DEVICE, stream));
    for (SBinaryPacketFields* packet : sending)
        EXPECT_EQ(BPS_SEND_RESERVE, packet->m_bpsStatus);
    for (SBinaryPacketFields* packet : sending)
        EXPECT_TRUE(packet->HandleTransportDone(nullptr, 0, 0));
    m_pHub->RemoveAllPacketsFromReservedMap();
    EXPECT_EQ(0, m_pHub->GetBinaryPacketsUsedPoolSize());
}

TEST_F(HubPacketPool, ResizingToTheSameSizeKeepsTheMap)
{
    Keep(10, 1, BPS_RESERVED);
    Keep(20, 2, BPS_RESERVED);
    m_pHub->SetBinaryPacketsPoolSize(m_pHub->GetCurrentBinaryPacketsPoolSize());
    EXPECT_EQ(2, KeptCount());
    for (int ignored : {0, -3})
    {
        m_pHub->SetBinaryPacketsPoolSize(ignored);
        EXPECT_EQ(2, KeptCount());
        EXPECT_EQ(2048, m_pHub->GetCurrentBinaryPacketsPoolSize());
    }

    // A new size gives every kept packet back, and the pool is idle again.
    m_pHub->SetBinaryPacketsPoolSize(64);
    EXPECT_EQ(0, KeptCount());
    EXPECT_EQ(64, m_pHub->GetCurrentBinaryPacketsPoolSize());
    EXPECT_EQ(0, m_pHub->GetBinaryPacketsUsedPoolSize());
    EXPECT_EQ(64, m_pHub->SetConnectionPacketsPoolSize(64));
    EXPECT_EQ(512, m_pHub->GetConnectionPacketsPoolSize());
    EXPECT_EQ(63, m_pHub->SetConnectionPacketsPoolSize(63));
    EXPECT_EQ(63, m_pHub->GetConnectionPacketsPoolSize());
}

TEST_F(HubPacketPool, ReceiveBuffersComeFromThePool)
{
    ResizePool(2);
    void* buffer = nullptr;
    int size = 4096;
    IReturnablePacket* first = m_pHub->AllocatePacketBuffer(&buffer, &size);
    ASSERT_NE(nullptr, first);
    SBinaryPacketFields* packet = static_cast<SBinaryPacketFields*>(first);
    EXPECT_EQ(SBinaryPacketFields::BPT_RECEIVE_BUFFER, packet->m_bptPacketType);
    EXPECT_EQ(BPS_LOCK, packet->m_bpsStatus);
    EXPECT_EQ(packet->m_mbpBuffer.GetData(), buffer);
    const int storage = CBinaryPacketsPool::PACKET_STORAGE_SIZE;
    EXPECT_EQ(storage, size);
    void* second = nullptr;
    IReturnablePacket* other = m_pHub->AllocatePacketBuffer(&second, &size);
    ASSERT_NE(nullptr, other);
    EXPECT_NE(buffer, second);
    // None left: the listener reads into its own buffer.
    EXPECT_EQ(nullptr, m_pHub->AllocatePacketBuffer(&buffer, &size));
    first->ReturnPacket();
    other->ReturnPacket();
    EXPECT_EQ(0, m_pHub->GetBinaryPacketsUsedPoolSize());
}

TEST_F(HubPacketPool, AReceivedDatagramGoesThroughAPoolBufferAndBack)
{
    int port = 0;
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt)
    {
        int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        close(probe);
        if (port != 0 && !m_pHub->StartDatagramsListener(&m_provider, nullptr, "127.0.0.1", port))
            port = 0;
    }
    ASSERT_NE(0, port);
    ASSERT_EQ(1, m_pHub->StartInputThreads(&m_listener, 1));

    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(3, sendto(sender, "VUZ", 3, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)));
    close(sender);
    EXPECT_TRUE(WaitUntil([&]() { return m_pHub->GetBinaryPacketsPeakUsageCount() >= 1; }));
    EXPECT_TRUE(WaitUntil([&]() { return m_pHub->GetBinaryPacketsUsedPoolSize() == 0; }));
    m_pHub->DisconnectEverything();
}

// Receivers, relays and bulk senders draw on a small pool at once: no packet is ever held
// twice, and every packet comes back.
TEST_F(HubPacketPool, ConcurrentUseHandsNoPacketOutTwice)
{
    ResizePool(24);
    std::mutex heldLock;
    std::set<SBinaryPacketFields*> held;
    std::atomic<int> doubles(0);
    auto take = [&](SBinaryPacketFields* packet) {
        std::lock_guard<std::mutex> lock(heldLock);
        if (!held.insert(packet).second)
            ++doubles;
    };
    auto give = [&](SBinaryPacketFields* packet) {
        std::lock_guard<std::mutex> lock(heldLock);
        held.erase(packet);
    };
    std::atomic<unsigned int> clock(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
    {
        // Relays: keep media packets, half of them still being sent; free some again.
        threads.emplace_back([&, t]() {
            for (int i = 0; i < 2000; ++i)
            {
                SBinaryPacketFields* packet = m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_DATAGRAM);
                if (!packet)
                    continue;
                take(packet);
                unsigned int now = clock++;
                Fill(*packet, now, now, t == 0 ? DEVICE : OTHER_DEVICE);
                bool sending = i % 2 == 0;
                if (sending)
                    packet->m_iPendingTransports = 1;
                packet->m_bpsStatus = sending ? BPS_SEND_RESERVE : BPS_RESERVED;
                SMediaPacket media = MediaOf(*packet);
                give(packet);
                if (!m_pHub->StoreDeviceMediaPacketInReservedMap(packet))
                {
                    packet->m_bpsStatus = BPS_SEND_ONCE;
                    if (!sending)
                        packet->ReturnPacket();
                }
                if (sending)
                    packet->HandleTransportDone(nullptr, 0, 0);
                if (i % 3 == 0)
                    m_pHub->FreeDeviceMediaPacketFromReservedMap(media);
            }
        });
    }
    threads.emplace_back([&]() {
        // A receiver: single packets, given back at once.
        for (int i = 0; i < 4000; ++i)
        {
            void* buffer = nullptr;
            int size = 0;
            IReturnablePacket* packet = m_pHub->AllocatePacketBuffer(&buffer, &size);
            if (!packet)
                continue;
            take(static_cast<SBinaryPacketFields*>(packet));
            give(static_cast<SBinaryPacketFields*>(packet));
            packet->ReturnPacket();
        }
    });
    threads.emplace_back([&]() {
        // A bulk sender.
        SBinaryPacketFields* packets[6];
        for (int i = 0; i < 1500; ++i)
        {
            if (!m_pHub->AllocateMultipleBinaryPackets(6, packets, SBinaryPacketFields::BPT_STREAM_DATA))
                continue;
            for (SBinaryPacketFields* packet : packets)
                take(packet);
            for (SBinaryPacketFields* packet : packets)
            {
                give(packet);
                packet->ReturnPacket();
            }
        }
    });
    threads.emplace_back([&]() {
        // Devices going, and recoveries.
        for (int i = 0; i < 400; ++i)
        {
            if (i % 4 == 3)
                m_pHub->RecoverLostPackets();
            else
                m_pHub->RemoveAllDeviceMediaPacketsFromReservedMap(i % 2 ? DEVICE : OTHER_DEVICE);
            std::this_thread::yield();
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, doubles.load());
    m_pHub->RecoverLostPackets();
    EXPECT_EQ(0, m_pHub->GetBinaryPacketsUsedPoolSize());
    EXPECT_EQ(0, KeptCount());
}

TEST_F(HubPacketPool, ThePoolDumpPageFramesThePoolTableAndStopsShortOfTheEnd)
{
    ResizePool(2);
    const std::string head =
        "<html><head><title>Binary Packets Pool Dump</title></head><body><p><h1>Binary Packets Pool Dump</h1>";
    const std::string tail = "</p></body></html>";
    // The census comes first, one "Label: N" line each.
    const std::string census = "<pre>\nPool size: 2\nFree: 2\nKept for missing-packet resends: 0\n"
                               "Held for resending: 0\nWaiting to be sent: 0\nHeld behind gaps: 0\nIn flight: 0\n"
                               "</pre>";
    std::vector<char> text(32768);
    int length = m_pHub->WriteBinaryPacketsPoolDumpHTML(text.data(), static_cast<int>(text.size()));
    std::string page(text.data(), static_cast<size_t>(length));
    EXPECT_EQ(0u, page.find(head + census + "Used: 0; Available: 2<br/><table")) << page;
    EXPECT_NE(std::string::npos, page.find("<tr><td>1</td><td>0</td><td>Avail</td>"));
    const std::string end = "</table><br/>" + tail;
    ASSERT_GT(page.size(), end.size());
    EXPECT_EQ(end, page.substr(page.size() - end.size()));
    EXPECT_EQ('\0', text[static_cast<size_t>(length)]);

    // The table gets what is left less 100 bytes: here only its heading fits.
    const int small = static_cast<int>(head.size() + census.size()) + 260;
    length = m_pHub->WriteBinaryPacketsPoolDumpHTML(text.data(), small);
    ASSERT_GT(length, 0);
    EXPECT_LE(length + 100, small);
    page.assign(text.data(), static_cast<size_t>(length));
    EXPECT_EQ(std::string::npos, page.find("<tr><td>0</td>"));
    EXPECT_EQ(tail, page.substr(page.size() - tail.size()));
    // No room for the frame: nothing.
    EXPECT_EQ(0, m_pHub->WriteBinaryPacketsPoolDumpHTML(text.data(), static_cast<int>(head.size()) + 50));
}

namespace
{

typedef AutoDeleteThreadObjectImpl<CMessagingConnnectionContext> CCountedContext;

// Packet-stream sessions of the hub's connections beside its pool: each context is a member of
// the hub's connections set, its stream packets handed to it as the hub's packet entry does,
// and the hub's scheduler runs only when polled.
class HubPacketCensus : public HubPacketPool
{
protected:
    void TearDown() override
    {
        for (CMessagingConnnectionContext* context : m_vContexts)
        {
            m_pHub->GetConnectionsSet()->Disconnect(context);
            context->Release();
        }
        m_vContexts.clear();
        for (SBinaryPacketFields* packet : m_vHeld)
            packet->ReturnPacket();
        m_vHeld.clear();
        HubPacketPool::TearDown();
    }

    // An accepted datagram context of the hub with an open stream session; window 0 leaves the
    // stream its own. The stream's first packets (its answers) have gone back to the pool.
    CBiPacketStream* OpenSession(unsigned char session, unsigned int window, CStickyScope& scope)
    {
        CMessagingConnnectionContext* context = NewContext();
        m_vContexts.push_back(context);
        Deliver(context, Start(session, window));
        m_pHub->Poll();
        return context->GetPacketStream(scope);
    }

    // A member of the hub's connections with one reference for the caller.
    CMessagingConnnectionContext* NewContext()
    {
        CMessagingConnnectionContext* context = new CCountedContext();
        context->AddRef();
        context->SetUDPContextParameters(m_pHub, true, "127.0.0.1", "127.0.0.1", m_peer.GetPort(), &m_logger,
                                         &m_provider, ECF_UNKNOWN);
        context->SetLocalUDPContextParameters("127.0.0.1", 0);
        bool targetSet = false;
        EXPECT_TRUE(context->InitPacketsSender(targetSet));
        m_pHub->GetConnectionsSet()->AddConnectionContext(context);
        return context;
    }

    // The packet as the hub's entry hands it over: read into a pool packet, under the
    // conversation lock.
    void Deliver(CMessagingConnnectionContext* context, const std::string& bytes)
    {
        SBinaryPacketFields* packet = m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_RECEIVE_BUFFER);
        ASSERT_NE(nullptr, packet);
        std::memcpy(packet->m_mbpBuffer.GetData(), bytes.data(), bytes.size());
        ASSERT_EQ(SBinaryPacketFields::BPR_OK,
                  packet->ReadItemsFromPacket(packet->m_mbpBuffer.GetData(), static_cast<int>(bytes.size())));
        bool release = true;
        {
            CMessagingConnnectionContext::CConversationLock lock(*context);
            context->HandleConnectionPacket(packet, release);
        }
        if (release)
            packet->ReturnPacket();
    }

    static std::string Start(unsigned char session, unsigned int window)
    {
        SBinaryPacketFields start;
        start.m_bptPacketType = SBinaryPacketFields::BPT_STREAM_CLIENT_START;
        start.m_bySession = session;
        start.m_uiPlaybackValueB = window;
        start.m_uiHighestValue = CBiPacketStream::FRAME_SIZE;
        return Bytes(start);
    }

    static std::string Data(unsigned char session, unsigned int number)
    {
        SBinaryPacketFields data;
        data.m_bptPacketType = SBinaryPacketFields::BPT_STREAM_DATA;
        data.m_bySession = session;
        data.m_uiPacketIndex = number;
        char payload[] = "x";
        data.m_bPayloadInside = true;
        data.m_pPayloadPtr = payload;
        data.m_iPayloadLength = 1;
        return Bytes(data);
    }

    static std::string Bytes(SBinaryPacketFields& packet)
    {
        EXPECT_TRUE(packet.CreatePacketFromItems());
        return std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength));
    }

    SBinaryPacketsCensus Census()
    {
        SBinaryPacketsCensus census;
        m_pHub->TakeBinaryPacketsCensus(census);
        return census;
    }

    // The "Label: N" lines of the pool page.
    std::map<std::string, int> PageFigures()
    {
        std::vector<char> text(32768);
        int length = m_pHub->WriteBinaryPacketsPoolDumpHTML(text.data(), static_cast<int>(text.size()));
        std::string page(text.data(), static_cast<size_t>(std::max(length, 0)));
        std::map<std::string, int> figures;
        size_t at = 0;
        while ((at = page.find('\n', at)) != std::string::npos)
        {
            size_t end = page.find('\n', ++at);
            size_t colon = page.find(": ", at);
            if (end == std::string::npos || colon == std::string::npos || colon > end)
                continue;
            figures[page.substr(at, colon - at)] = std::atoi(page.c_str() + colon + 2);
        }
        return figures;
    }

    static int Sum(const SBinaryPacketsCensus& census)
    {
        return census.m_iFree + census.m_iKept + census.m_iHeldForResending + census.m_iWaitingToBeSent +
               census.m_iBehindGaps + census.m_iInFlight;
    }

    static std::string Text(const SBinaryPacketsCensus& census)
    {
        return "size " + std::to_string(census.m_iSize) + ", free " + std::to_string(census.m_iFree) + ", kept " +
               std::to_string(census.m_iKept) + ", held " + std::to_string(census.m_iHeldForResending) +
               ", waiting " + std::to_string(census.m_iWaitingToBeSent) + ", behind gaps " +
               std::to_string(census.m_iBehindGaps) + ", in flight " + std::to_string(census.m_iInFlight);
    }

    datagram_test::CUdpSocket m_peer;
    std::vector<CMessagingConnnectionContext*> m_vContexts;
    std::vector<SBinaryPacketFields*> m_vHeld;
};

} // namespace

// Label "threads": HubPacketCensus.*
// Each packet is found where it waits: a stream's output sent and not acknowledged and its
// output not yet sent, another stream's input behind a gap, a kept media packet, receive
// buffers in flight; the rest is free, and the figures add up to the pool's size.
TEST_F(HubPacketCensus, EachPacketIsCountedWhereItWaitsAndTheFiguresAddUpToThePoolSize)
{
    ResizePool(64);
    CStickyScope gapScope;
    CBiPacketStream* gapped = OpenSession(5, 0, gapScope);
    ASSERT_NE(nullptr, gapped);
    // Numbers 2 and 3 wait for 0 and 1; their acknowledgements go and come back.
    Deliver(m_vContexts.back(), Data(5, 2));
    Deliver(m_vContexts.back(), Data(5, 3));
    m_pHub->Poll();

    // A window of 4 sends 3 packets at once; a fourth waits for room.
    CStickyScope sendingScope;
    CBiPacketStream* sending = OpenSession(3, 4, sendingScope);
    ASSERT_NE(nullptr, sending);
    ASSERT_TRUE(WaitUntil([&]() { return m_pHub->GetBinaryPacketsUsedPoolSize() == 2; }));
    const std::string bytes(3 * CBiPacketStream::FRAME_SIZE, 'b');
    ASSERT_EQ(static_cast<int>(bytes.size()), sending->Send(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    ASSERT_EQ(1, sending->Send(bytes.data(), 1, nullptr));

    Keep(100, 1, BPS_RESERVED);
    for (int i = 0; i < 2; ++i)
        m_vHeld.push_back(m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_RECEIVE_BUFFER));

    SBinaryPacketsCensus census;
    // The first sends end once the sender is done with them.
    ASSERT_TRUE(WaitUntil([&]() {
        census = Census();
        return census.m_iInFlight == 2;
    })) << Text(census);
    EXPECT_EQ(64, census.m_iSize);
    EXPECT_EQ(3, census.m_iHeldForResending);
    EXPECT_EQ(1, census.m_iWaitingToBeSent);
    EXPECT_EQ(2, census.m_iBehindGaps);
    EXPECT_EQ(1, census.m_iKept);
    EXPECT_EQ(64 - 3 - 1 - 2 - 1 - 2, census.m_iFree);
    EXPECT_EQ(census.m_iSize, Sum(census)) << Text(census);
    // The administrator's page shows the same figures.
    const std::map<std::string, int> expected = {{"Pool size", 64},
                                                 {"Free", census.m_iFree},
                                                 {"Kept for missing-packet resends", 1},
                                                 {"Held for resending", 3},
                                                 {"Waiting to be sent", 1},
                                                 {"Held behind gaps", 2},
                                                 {"In flight", 2}};
    EXPECT_EQ(expected, PageFigures());

    // The sessions end: their packets go back to the pool.
    for (CMessagingConnnectionContext* context : m_vContexts)
        m_pHub->GetConnectionsSet()->Disconnect(context);
    ASSERT_TRUE(WaitUntil([&]() {
        census = Census();
        return census.m_iFree == 64 - 1 - 2;
    })) << Text(census);
    EXPECT_EQ(0, census.m_iHeldForResending + census.m_iWaitingToBeSent + census.m_iBehindGaps);
    EXPECT_EQ(2, census.m_iInFlight);
    EXPECT_EQ(census.m_iSize, Sum(census)) << Text(census);
}

// The census walks the streams of the connections while sessions open, hold packets and end
// on another thread: every figure it gives stays within the pool.
TEST_F(HubPacketCensus, SessionsEndingDuringTheCensusLeaveItWithinThePool)
{
    ResizePool(256);
    const int rounds = 150;
    std::atomic<int> done{0};
    std::thread sessions([&]() {
        for (int round = 0; round < rounds; ++round)
        {
            unsigned char session = static_cast<unsigned char>(round % 200 + 1);
            CStickyScope scope;
            CMessagingConnnectionContext* context = NewContext();
            Deliver(context, Start(session, 0));
            Deliver(context, Data(session, 1));
            CBiPacketStream* stream = context->GetPacketStream(scope);
            if (stream)
                stream->Send("abc", 3, nullptr);
            m_pHub->GetConnectionsSet()->Disconnect(context);
            context->Release();
            done.store(round + 1);
        }
    });
    int taken = 0;
    while (done.load() < rounds)
    {
        SBinaryPacketsCensus census = Census();
        ++taken;
        // Read one after the other while packets move, the figures need not add up; each
        // stays within the pool.
        ASSERT_EQ(256, census.m_iSize);
        for (int figure : {census.m_iFree, census.m_iKept, census.m_iHeldForResending, census.m_iWaitingToBeSent,
                           census.m_iBehindGaps, census.m_iInFlight})
        {
            ASSERT_GE(figure, 0) << Text(census);
            ASSERT_LE(figure, 256) << Text(census);
        }
    }
    sessions.join();
    EXPECT_GT(taken, 0);
    m_pHub->Poll();
    SBinaryPacketsCensus census;
    ASSERT_TRUE(WaitUntil([&]() {
        census = Census();
        return census.m_iFree == 256;
    })) << Text(census);
    EXPECT_EQ(256, Sum(census));
}
