// Guest channels: identifiers and RTP ports of the map, clocks, format and carrier, the
// pending ring and the report entry, the context and connection a distribution reaches.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Runtime/MutexProtection.h"
#include "Runtime/SafeStreamBuffer.h"
#include "Runtime/Sticky.h"
#include "Streaming/GuestMonitorChannel.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"

namespace
{

CGuestMonitorChannel* NewChannel()
{
    CGuestMonitorChannel* channel = new AutoDeleteThreadObjectImpl<CGuestMonitorChannel>();
    channel->AddRef();
    return channel;
}

} // namespace

TEST(GuestMonitorChannelsMap, IdentifiersAreNeverReusedAndPortsWrap)
{
    CGuestMonitorChannelsMap map;
    CGuestMonitorChannel* first = NewChannel();
    CGuestMonitorChannel* second = NewChannel();
    CGuestMonitorChannel* third = NewChannel();
    EXPECT_EQ(1u, map.AddChannel(first));
    EXPECT_EQ(2u, map.AddChannel(second));
    EXPECT_EQ(2u, second->GetIdentifier());
    EXPECT_TRUE(map.RemoveChannel(1));
    EXPECT_FALSE(map.RemoveChannel(1));
    EXPECT_EQ(3u, map.AddChannel(third));
    {
        CStickyScope scope;
        EXPECT_EQ(nullptr, map.FindChannel(1, scope));
        EXPECT_EQ(third, map.FindChannel(3, scope));
        EXPECT_EQ(third, scope.m_p);
    }
    for (int port = 5432; port <= 5998; port += 2)
        ASSERT_EQ(port, map.GetUDPPort());
    EXPECT_EQ(5432, map.GetUDPPort());

    char report[1000];
    int written = map.ReportState(report, sizeof(report));
    EXPECT_EQ(static_cast<int>(std::strlen(report)), written);
    EXPECT_NE(nullptr, std::strstr(report, " mid=2 "));
    EXPECT_NE(nullptr, std::strstr(report, " mid=3 "));
    // An entry that does not fit is left out whole.
    EXPECT_EQ(written / 2, map.ReportState(report, written / 2 + 10));
    map.ReleaseAllChannels();
    first->Release();
    second->Release();
    third->Release();
}

TEST(GuestMonitorChannel, ClocksFormatsAndCarriers)
{
    CGuestMonitorChannel* channel = NewChannel();
    channel->m_iVideoChannelIndex = 0;
    EXPECT_EQ(90000, channel->GetVideoRTPFrequency());
    channel->SetAudioSampleRate(0); // ignored
    EXPECT_EQ(0, channel->GetAudioRTPFrequency());
    channel->m_iAudioChannelIndex = 0;
    channel->SetAudioSampleRate(16000);
    channel->SetVideoFrameRate(25);
    // H.264 keeps its 90 kHz clock beside the audio clock.
    EXPECT_EQ(90000, channel->GetRTPFrequency(SCT_VIDEO_STREAM));
    EXPECT_EQ(16000, channel->GetRTPFrequency(SCT_AUDIO_STREAM));
    EXPECT_EQ(0, channel->GetRTPFrequency(SCT_SERIAL_PORT_STREAM));
    EXPECT_EQ(64, channel->m_iAudioFrameInterval);
    EXPECT_EQ(40, channel->m_iVideoFrameInterval);
    EXPECT_EQ(64, channel->m_iLargestFrameInterval);
    channel->Release();

    struct SCase
    {
        ETransportLayerProtocol m_eBefore;
        CGuestMonitorChannel::EMediaStreamFormat m_eFormat;
        ETransportLayerProtocol m_eAfter;
    };
    const SCase cases[] = {
        {ETLP_ANY, CGuestMonitorChannel::EMSF_RTSP, ETLP_UDP},
        {ETLP_TCP, CGuestMonitorChannel::EMSF_RTSP, ETLP_TCP},
        {ETLP_UDP, CGuestMonitorChannel::EMSF_RTMP, ETLP_TCP},
        {ETLP_ANY, CGuestMonitorChannel::EMSF_HTTP_FLV, ETLP_TCP},
    };
    for (const SCase& c : cases)
    {
        CGuestMonitorChannel* guest = NewChannel();
        guest->SetTransportLayerProtocol(c.m_eBefore);
        guest->SetStreamFormat(c.m_eFormat);
        EXPECT_EQ(c.m_eAfter, guest->GetTransportLayerProtocol()) << c.m_eFormat << " after " << c.m_eBefore;
        guest->Release();
    }
}

TEST(GuestMonitorChannel, PendingRingKeepsWholePacketsAndEmptiesAfterRepeatedFailures)
{
    CGuestMonitorChannel* channel = NewChannel();
    EXPECT_EQ(nullptr, channel->PrepareToWritePendingPacket(SCT_VIDEO_STREAM, 1, 131061));
    EXPECT_EQ(0, channel->m_iPendingAllocationFailures);

    const std::string payloads[] = {"first", std::string(1000, 'x'), "third"};
    unsigned long long time = 100;
    for (const std::string& payload : payloads)
    {
        char* area = channel->PrepareToWritePendingPacket(SCT_AUDIO_STREAM, time++, static_cast<int>(payload.size()));
        ASSERT_NE(nullptr, area);
        std::memcpy(area, payload.data(), payload.size());
        ASSERT_TRUE(channel->CommitPendingPacket(area, static_cast<int>(payload.size())));
    }
    EXPECT_EQ(3, channel->m_iPendingPackets);
    time = 100;
    for (const std::string& payload : payloads)
    {
        ESourceChannelType type = SCT_UNDEFINED;
        unsigned long long at = 0;
        int size = 0;
        char* data = channel->GetPendingPacket(type, at, size);
        ASSERT_NE(nullptr, data);
        EXPECT_EQ(SCT_AUDIO_STREAM, type);
        EXPECT_EQ(time++, at);
        EXPECT_EQ(payload, std::string(data, static_cast<size_t>(size)));
        ASSERT_TRUE(channel->ReleasePendingPacket(data, size));
    }
    ESourceChannelType type = SCT_VIDEO_STREAM;
    unsigned long long at = 1;
    int size = 1;
    EXPECT_EQ(nullptr, channel->GetPendingPacket(type, at, size));
    EXPECT_EQ(0ULL, at);
    EXPECT_EQ(0, size);
    EXPECT_EQ(SCT_UNDEFINED, type);

    // A full ring refuses three times; the fourth failure empties it and the packet fits.
    const int big = 60000;
    for (int i = 0; i < 2; ++i)
    {
        char* area = channel->PrepareToWritePendingPacket(SCT_VIDEO_STREAM, 1, big);
        ASSERT_NE(nullptr, area);
        ASSERT_TRUE(channel->CommitPendingPacket(area, big));
    }
    for (int i = 1; i <= 3; ++i)
    {
        EXPECT_EQ(nullptr, channel->PrepareToWritePendingPacket(SCT_VIDEO_STREAM, 1, big));
        EXPECT_EQ(i, channel->m_iPendingAllocationFailures);
    }
    char* area = channel->PrepareToWritePendingPacket(SCT_VIDEO_STREAM, 7, big);
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(0, channel->m_iPendingAllocationFailures);
    ASSERT_TRUE(channel->CommitPendingPacket(area, big));
    EXPECT_EQ(1, channel->m_iPendingPackets);
    EXPECT_NE(nullptr, channel->GetPendingPacket(type, at, size));
    EXPECT_EQ(7ULL, at);

    channel->ResetClientSessionParameters();
    EXPECT_EQ(nullptr, channel->GetPendingPacket(type, at, size));
    channel->Release();
}

TEST(GuestMonitorChannelsMap, PortPairsAreHeldByOneGuestUntilReleased)
{
    CGuestMonitorChannelsMap map;
    map.SetUDPPortRange(7000, 7004); // three pairs
    CGuestMonitorChannel* guest = NewChannel();
    unsigned int id = map.AddChannel(guest);
    std::vector<int> tried;
    // Another program holds 7002: its pair is passed over.
    auto bind = [&](int port) {
        tried.push_back(port);
        return port != 7002;
    };
    EXPECT_EQ(7000, map.ReserveUDPPortPair(id, bind));
    EXPECT_EQ(7004, map.ReserveUDPPortPair(id, bind));
    EXPECT_EQ(0, map.ReserveUDPPortPair(99, bind));
    EXPECT_EQ((std::vector<int>{7000, 7002, 7004, 7002}), tried);
    EXPECT_EQ(2, map.GetReservedUDPPortPairs());
    map.ReleaseUDPPortPair(7000);
    EXPECT_EQ(7000, map.ReserveUDPPortPair(99, bind));
    // The guest's pairs go with it; another guest's stay.
    EXPECT_TRUE(map.RemoveChannel(id));
    EXPECT_EQ(1, map.GetReservedUDPPortPairs());
    EXPECT_EQ(7004, map.ReserveUDPPortPair(98, bind));
    map.ReleaseAllChannels();
    EXPECT_EQ(0, map.GetReservedUDPPortPairs());
    guest->Release();
}

TEST(GuestMonitorChannel, EmptyingTheSendingRingKeepsTheAnswersInTheirOrder)
{
    CGuestMonitorChannel* channel = NewChannel();
    const std::string media(4000, 'm');
    ASSERT_TRUE(channel->WriteSendingBlock(media.data(), static_cast<int>(media.size())));
    const std::string first = "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n";
    ASSERT_TRUE(channel->WriteSendingBlock(first.data(), static_cast<int>(first.size()), true));
    ASSERT_TRUE(channel->WriteSendingBlock(media.data(), static_cast<int>(media.size())));
    const std::string second = "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n";
    ASSERT_TRUE(channel->WriteSendingBlock(second.data(), static_cast<int>(second.size()), true));

    channel->DropQueuedSendingBlocks();
    std::string left;
    int size = 0;
    while (char* block = channel->SendingBuffer()->PollBlockToRead(size))
    {
        if (size <= 0)
            break;
        left.append(block, static_cast<size_t>(size));
        ASSERT_TRUE(channel->SendingBuffer()->CommitReadBlock(block, size));
    }
    EXPECT_EQ(first + second, left);
    channel->Release();
}

namespace
{

SGuestMediaMessage Message(ESourceChannelType type, const std::shared_ptr<const std::string>& body,
                           unsigned long long time)
{
    SGuestMediaMessage message;
    message.m_spBody = body;
    message.m_iHeadLength = 12;
    message.m_eType = type;
    message.m_ullTime = time;
    return message;
}

} // namespace

// Both message queues of a guest hold up to BUFFER_SIZE bytes, heads included; a message
// that would pass it is refused and left with the caller. Drops are whole and tell whether
// pictures went with them. The bodies are shared: the channel's references go with it.
TEST(GuestMonitorChannel, MediaMessageQueuesAreBoundedAndDropWholeMessages)
{
    auto body = std::make_shared<const std::string>(30000 - 12, 'b');
    const int fits = CGuestMonitorChannel::BUFFER_SIZE / 30000;
    struct SCase
    {
        const char* m_pszName;
        ESourceChannelType m_eLast;
        bool m_bVideoDropped;
    };
    const SCase cases[] = {{"audio only", SCT_AUDIO_STREAM, false}, {"a picture among them", SCT_VIDEO_STREAM, true}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        CGuestMonitorChannel* channel = NewChannel();
        for (int i = 0; i < fits; ++i)
        {
            ESourceChannelType type = i == fits - 1 ? c.m_eLast : SCT_AUDIO_STREAM;
            ASSERT_TRUE(channel->QueueOutgoingMessage(Message(type, body, i)));
            ASSERT_TRUE(channel->HoldPendingMessage(Message(type, body, i)));
        }
        SGuestMediaMessage over = Message(SCT_AUDIO_STREAM, body, 99);
        EXPECT_FALSE(channel->QueueOutgoingMessage(std::move(over)));
        EXPECT_FALSE(channel->HoldPendingMessage(std::move(over)));
        EXPECT_EQ(body, over.m_spBody);
        EXPECT_EQ(fits * 30000, channel->GetOutgoingBytes());
        EXPECT_EQ(fits, channel->GetPendingMessageCount());
        EXPECT_EQ(1 + 2 * fits + 1, body.use_count());

        // The pending messages leave in their order.
        SGuestMediaMessage front = channel->TakePendingMessage();
        EXPECT_EQ(0u, front.m_ullTime);
        ASSERT_NE(nullptr, channel->FrontPendingMessage());
        EXPECT_EQ(1u, channel->FrontPendingMessage()->m_ullTime);
        EXPECT_EQ(c.m_bVideoDropped, channel->DropPendingMessages());
        EXPECT_EQ(c.m_bVideoDropped, channel->DropOutgoingMessages());
        EXPECT_EQ(0, channel->GetOutgoingBytes());
        EXPECT_EQ(nullptr, channel->FrontPendingMessage());
        ASSERT_TRUE(channel->QueueOutgoingMessage(Message(SCT_AUDIO_STREAM, body, 100)));
        ASSERT_TRUE(channel->HoldPendingMessage(Message(SCT_AUDIO_STREAM, body, 100)));
        channel->Release();
        // The channel's references went with it; the taken message and over keep theirs.
        EXPECT_EQ(3, body.use_count());
    }
}

// The queued messages leave in gathered writes of at most 32; a write that leaves some behind
// asks the connection for a write report (a socket connection brings none after a gathered
// write it took whole), the one that empties the queue does not.
TEST(GuestMonitorChannel, AFlushThatLeavesMessagesAsksForAWriteReport)
{
    testsupport::CKeepingLogger logger;
    contexttest::CContextHarness harness(nullptr, &logger);
    CGuestMonitorChannel* channel = NewChannel();
    std::string expected;
    const int MESSAGES = 40;
    for (int i = 0; i < MESSAGES; ++i)
    {
        auto body = std::make_shared<const std::string>(100, static_cast<char>('a' + i % 26));
        SGuestMediaMessage message = Message(SCT_AUDIO_STREAM, body, static_cast<unsigned long long>(i));
        for (int h = 0; h < message.m_iHeadLength; ++h)
            message.m_aucHead[h] = static_cast<unsigned char>(i);
        expected.append(reinterpret_cast<const char*>(message.m_aucHead), static_cast<size_t>(message.m_iHeadLength));
        expected += *body;
        ASSERT_TRUE(channel->QueueOutgoingMessage(std::move(message)));
    }
    EXPECT_TRUE(channel->FlushOutgoingMessages(harness.Context()));
    EXPECT_EQ((MESSAGES - 32) * 112, channel->GetOutgoingBytes());
    EXPECT_EQ(1, harness.Connection()->WriteReportRequests());
    EXPECT_TRUE(channel->FlushOutgoingMessages(harness.Context()));
    EXPECT_EQ(0, channel->GetOutgoingBytes());
    EXPECT_EQ(1, harness.Connection()->WriteReportRequests());
    EXPECT_FALSE(channel->FlushOutgoingMessages(harness.Context()));
    EXPECT_EQ(expected, harness.Connection()->TakeSent());
    channel->Release();
}

namespace
{

// A context that tells when it is gone.
class CWatchedContext : public CMessagingConnnectionContext
{
public:
    explicit CWatchedContext(std::atomic<bool>* gone) : m_pGone(gone) {}
    ~CWatchedContext() override { m_pGone->store(true); }

private:
    std::atomic<bool>* m_pGone;
};

// The references an object holds besides the caller's.
int CountOf(ISticky* object)
{
    int count = object->AddRef() - 1;
    object->Release();
    return count;
}

} // namespace

// A distribution reaches the guest's context without a reference of its own while it holds the
// guest's distribution lock: a context the guest lets go meanwhile (its player left) lives until
// the lock is let go; one let go while nobody holds the lock goes at once. Without the delay the
// turn below reads a freed context (AddressSanitizer).
// Label "threads": GuestMonitorChannelContexts.*
TEST(GuestMonitorChannelContexts, AContextLetGoDuringATurnLivesUntilTheTurnEnds)
{
    enum EHolder
    {
        NOBODY,
        THIS_THREAD,
        ANOTHER_THREAD
    };
    struct SCase
    {
        const char* m_pszName;
        EHolder m_eHolder;
        bool m_bReplaced; // another context takes its place rather than none
    };
    const SCase cases[] = {{"lock free", NOBODY, false},
                           {"lock held by the thread that lets go", THIS_THREAD, false},
                           {"lock held by a distribution", ANOTHER_THREAD, false},
                           {"replaced during a distribution", ANOTHER_THREAD, true}};
    testsupport::CKeepingLogger logger;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        CGuestMonitorChannel* channel = NewChannel();
        std::atomic<bool> gone{false};
        auto* connection = new contexttest::CCountedMemoryConnection();
        connection->AddRef();
        CMessagingConnnectionContext* context = new AutoDeleteThreadObjectImpl<CWatchedContext>(&gone);
        context->AddRef();
        context->SetTCPContextParameters(nullptr, connection, true, "127.0.0.1", "127.0.0.1", 40000, false, &logger,
                                         nullptr, ECF_VUZ_BINARY_ZLIB, false);
        channel->SetConnectionContext(context);
        // The channel's reference is the only one left.
        context->Release();
        contexttest::CContextHarness other(nullptr, &logger);

        std::atomic<bool> holding{false};
        std::atomic<bool> letGo{false};
        std::thread distribution;
        if (c.m_eHolder == ANOTHER_THREAD)
            distribution = std::thread([&]() {
                CMutexProtection turn(channel->DistributionLock(), 0xFFFFFFFFUL);
                CMessagingConnnectionContext* seen = channel->DistributionContext();
                EXPECT_EQ(connection, channel->DistributionConnection(seen));
                holding = true;
                while (!letGo)
                    std::this_thread::yield();
                // The player has left; the turn goes on with what it took.
                EXPECT_FALSE(gone.load());
                EXPECT_NE(0u, seen->GetRTMPOutChunkSize());
                EXPECT_NE(0u, seen->GetConnectionSerial());
                turn.Unlock();
                channel->ReleaseRetiredContexts();
            });
        CMutexProtection own(channel->DistributionLock(), c.m_eHolder == THIS_THREAD ? 0xFFFFFFFFUL : 0);
        if (c.m_eHolder != THIS_THREAD)
            own.Unlock();
        while (c.m_eHolder == ANOTHER_THREAD && !holding)
            std::this_thread::yield();

        context->Disconnect();
        if (c.m_bReplaced)
            channel->SetConnectionContext(other.Context());
        else
            channel->ReleaseConnectionContext(context);
        EXPECT_EQ(c.m_eHolder == NOBODY, gone.load());
        EXPECT_EQ(c.m_bReplaced ? other.Context() : nullptr, channel->DistributionContext());
        letGo = true;
        if (distribution.joinable())
            distribution.join();
        own.Unlock();
        channel->ReleaseRetiredContexts();
        EXPECT_TRUE(gone.load());
        // The connection the distribution kept is let go with its context.
        EXPECT_EQ(1, CountOf(connection));
        channel->Release();
        connection->Release();
    }
}

// The context's connection is looked up again whenever it changes (a secure wrapper put over it,
// the end of the connection) and otherwise taken from the channel, which keeps one reference on
// it; a write after the change goes to the new connection, never to the one replaced.
TEST(GuestMonitorChannelContexts, TheKeptConnectionFollowsTheContexts)
{
    testsupport::CKeepingLogger logger;
    contexttest::CContextHarness harness(nullptr, &logger);
    contexttest::CContextHarness other(nullptr, &logger);
    CGuestMonitorChannel* channel = NewChannel();
    channel->SetConnectionContext(harness.Context());
    tlstest::CMemoryConnection* plain = harness.Connection();
    int before = CountOf(plain);
    {
        CMutexProtection turn(channel->DistributionLock(), 0xFFFFFFFFUL);
        CMessagingConnnectionContext* context = channel->DistributionContext();
        ASSERT_EQ(harness.Context(), context);
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(plain, channel->DistributionConnection(context));
        EXPECT_EQ(before + 1, CountOf(plain));

        // Another context asked with the same channel gets its own connection.
        EXPECT_EQ(other.Connection(), channel->DistributionConnection(other.Context()));
        EXPECT_EQ(before, CountOf(plain));
        EXPECT_EQ(plain, channel->DistributionConnection(context));

        harness->SetSecureConnection();
        IInternetConnection* wrapped = channel->DistributionConnection(context);
        ASSERT_NE(nullptr, wrapped);
        EXPECT_NE(static_cast<IInternetConnection*>(plain), wrapped);
        CStickyScope scope;
        EXPECT_EQ(harness->GetConnection(scope), wrapped);

        harness->Disconnect();
        EXPECT_EQ(nullptr, channel->DistributionConnection(context));
        channel->QueueOutgoingMessage(Message(SCT_AUDIO_STREAM, std::make_shared<const std::string>(10, 'a'), 1));
        EXPECT_FALSE(channel->FlushOutgoingMessages(context));
    }
    EXPECT_EQ("", plain->TakeSent());
    channel->ReleaseConnectionContext(harness.Context());
    channel->Release();
}
