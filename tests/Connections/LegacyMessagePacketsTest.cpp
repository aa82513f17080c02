// Legacy message packets over real UDP on 127.0.0.1: a hub with a datagram listener, and a
// datagram-only "VUZ Bin" peer written here that opens a traditional packet session, reads the
// server's message packets, acknowledges them (or not) and reassembles the messages.

#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Support/DatagramTestSupport.h"
#include "Support/HubTestSupport.h"
#include "Support/WaitUntil.h"
#include "Wire/BinaryPacketFields.h"

namespace
{

using datagram_test::CUdpSocket;
using testsupport::WaitUntil;
typedef SBinaryPacketFields SBPF;
typedef CMessagingConnnectionContext MCC;

const unsigned FLAG_BEGIN = 0x01;

// The payload is handed over as a writable copy, and an empty one goes in as a null pointer with
// length 0. The finished bytes come back in a string of their own, because the packet that owns
// the buffer ends with this function.
std::string SessionPacket(unsigned flags, unsigned number, unsigned acknowledged, const std::string& payload = "")
{
    SBinaryPacketFields packet;
    std::string copy = payload;
    EXPECT_TRUE(packet.AllocateCompressedMessagePacket(copy.empty() ? nullptr : &copy[0],
                                                       static_cast<int>(copy.size()), flags, number, acknowledged));
    return std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength));
}

// The buffer starts at zlib's worst case for this input length; compress then overwrites size with
// the length really used, and the resize cuts the string to it. Without the cut the payload would
// carry trailing zero bytes.
std::string Deflate(const std::string& text)
{
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(size, '\0');
    EXPECT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(&out[0]), &size,
                             reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size())));
    out.resize(size);
    return out;
}

// The 16 spare bytes let a result slightly longer than expected come back whole and show up as a
// mismatch. A longer one does not fit, so uncompress fails and the marker text is returned, which
// equals no message a test compares it with.
std::string Inflate(const std::string& bytes, size_t expected)
{
    std::string out(expected + 16, '\0');
    uLongf size = static_cast<uLongf>(out.size());
    if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                   static_cast<uLong>(bytes.size())) != Z_OK)
        return std::string("<inflate failed>");
    out.resize(size);
    return out;
}

// A message whose text compresses badly, so that its compressed form has a known order of size.
std::string Message(size_t randomBytes, unsigned seed)
{
    // The output of mt19937 is fixed by the C++ standard, so the same length and seed give the
    // same text every time. Tests rely on this to build the expected message a second time instead
    // of keeping it.
    std::mt19937 random(seed);
    std::string text = "<vuz:Message xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:Note vuz:Text=\"";
    static const char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Each of 62 equally likely characters carries almost 6 bits, so zlib saves only about a
    // quarter: 4,000 characters become roughly 3,000 bytes, enough for several packets of 1,000.
    for (size_t i = 0; i < randomBytes; ++i)
        text += DIGITS[random() % 62];
    text += "\"/></vuz:Message>";
    return text;
}

const char EVENT_MESSAGE[] =
    "<vuz:Message xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:CaptureDeviceEvent vuz:Type=\"Device Connected\" "
    "vuz:DeviceID=\"3\"/></vuz:Message>";

// Keeps the fields beyond the parse: the datagram buffer and the parsed packet in Receive last for
// one turn of its loop, so the payload has to be copied out of them.
struct SReceived
{
    unsigned m_uType = 0;
    unsigned m_uFlags = 0;
    unsigned m_uNumber = 0;
    unsigned m_uAcknowledged = 0;
    std::string m_sPayload;
};

// Each test starts with a session already open and works from both ends of it: m_peer is the
// remote side on the wire, while m_pContext is the hub's own object for the same session, used to
// queue messages and read counters. The hub's input thread runs meanwhile, so state that follows
// from a datagram is awaited with WaitUntil rather than checked at once.
class LegacyMessagePackets : public hubtest::CHubTest
{
protected:
    void SetUp() override
    {
        CHubTest::SetUp();
        // The temporary socket gives up its port at the end of the statement, so something else
        // may take the port before the listener binds it. Hence the retries with a fresh port;
        // m_iPort stays 0 until a listener has started.
        for (int attempt = 0; attempt < 20 && m_iPort == 0; ++attempt)
        {
            int port = CUdpSocket().GetPort();
            if (port != 0 && m_pHub->StartDatagramsListener(&m_provider, nullptr, "127.0.0.1", port))
                m_iPort = port;
        }
        // A fatal failure here ends SetUp and makes gtest skip the test body, so no test runs with
        // a null m_pContext.
        ASSERT_NE(0, m_iPort);
        ASSERT_EQ(1, m_pHub->StartInputThreads(&m_listener, 1));
        ASSERT_TRUE(Send(SessionPacket(FLAG_BEGIN, 1, 0)));
        // The begin packet is handled on the input thread. Looking the context up before this log
        // entry appears could find nothing.
        ASSERT_TRUE(WaitUntil([&]() { return m_logger.Has(std::wstring(L"Traditional Packet Session Beginning")); }));
        m_pContext = dynamic_cast<MCC*>(m_pHub->GetConnectionsSet()->FindContextByIndex(1, m_scope));
        ASSERT_NE(nullptr, m_pContext);
        ASSERT_TRUE(m_pContext->HasLegacyMessageRing());
    }

    void TearDown() override
    {
        // Emptied before the base class tears down. As a member the scope would otherwise keep its
        // content until the fixture is destroyed, which comes after TearDown.
        m_scope.Assign(nullptr);
        CHubTest::TearDown();
    }

    bool Send(const std::string& datagram) { return m_peer.SendTo(datagram.data(), datagram.size(), "127.0.0.1", m_iPort); }

    // The next message packet (types 13 and 18) within the time.
    bool Receive(SReceived& received, int milliseconds = 3000)
    {
        // One deadline covers the whole call. Datagrams that are skipped below use up the
        // remaining time instead of starting it again, so a stream of other packets cannot keep
        // the loop running.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;)
        {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
            // The cast cuts to whole milliseconds, so less than one millisecond left counts as
            // expired and the socket is not asked to wait for 0.
            if (left <= 0)
                return false;
            std::vector<unsigned char> data;
            sockaddr_in sender{};
            if (!m_peer.Receive(data, sender, left))
                return false;
            SBinaryPacketFields packet;
            if (packet.ReadItemsFromPacket(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size())) !=
                SBPF::BPR_OK)
                continue;
            if (packet.m_bptPacketType != SBPF::BPT_COMPRESSED_MESSAGE_PART &&
                packet.m_bptPacketType != SBPF::BPT_COMPRESSED_MESSAGE)
                continue;
            // Written only for a message packet, so after a false return the caller's structure
            // still holds what it held before.
            received.m_uType = packet.m_bptPacketType;
            received.m_uFlags = packet.m_uiFlags;
            received.m_uNumber = packet.m_uiPacketIndex;
            received.m_uAcknowledged = packet.m_uiAcknowledgedValue;
            received.m_sPayload.assign(static_cast<const char*>(packet.m_pPayloadPtr),
                                       static_cast<size_t>(packet.m_iPayloadLength));
            return true;
        }
    }

    // The next fragment whose number differs from the last one taken (resends are skipped).
    bool ReceiveNewFragment(SReceived& received, unsigned last, int milliseconds = 3000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < deadline)
        {
            // Waits in slices of 200 ms, so the call may run over its deadline by up to one slice.
            // Only the number just before is compared; last = 0 serves as "nothing taken yet". A
            // skipped resend has already overwritten received, so its content counts only after a
            // true return.
            if (!Receive(received, 200))
                continue;
            if (received.m_uNumber != last)
                return true;
        }
        return false;
    }

    // The peer's own packets are numbered too: SetUp used 1 for the begin packet, so the first
    // acknowledgement goes out as number 2. The hub's number being acknowledged travels in the
    // separate third field.
    bool Acknowledge(unsigned number) { return Send(SessionPacket(0x08, ++m_uPeerCounter, number)); }

    // Reads and acknowledges fragments until one without the more-fragments flag; the
    // fragments' payloads in order.
    std::vector<SReceived> TakeMessage(unsigned& last)
    {
        // The parameter last is read and written: on return it holds the number of the final
        // fragment, so a following call skips late resends of it. If a fragment does not arrive,
        // the test is marked as failed and the part collected so far is returned, so callers still
        // check the size or the text.
        std::vector<SReceived> fragments;
        for (;;)
        {
            SReceived fragment;
            if (!ReceiveNewFragment(fragment, last))
            {
                ADD_FAILURE() << "fragment " << fragments.size() << " missing";
                return fragments;
            }
            last = fragment.m_uNumber;
            fragments.push_back(fragment);
            // Sent before the more-fragments flag is looked at, so the final fragment is
            // acknowledged as well; without that its message would keep its slot in the ring.
            EXPECT_TRUE(Acknowledge(fragment.m_uNumber));
            if (!(fragment.m_uFlags & MCC::MPF_MORE_FRAGMENTS))
                return fragments;
        }
    }

    // The fragments are slices of a single zlib stream and cannot be inflated one by one; they
    // have to be put together in the order of their numbers first.
    static std::string Joined(const std::vector<SReceived>& fragments)
    {
        std::string joined;
        for (const SReceived& fragment : fragments)
            joined += fragment.m_sPayload;
        return joined;
    }

    // With the default flags a message takes a slot in the ring until it is acknowledged; with 0
    // it bypasses the ring and goes out once. A false result means the message was refused.
    bool Queue(const std::string& text, unsigned flags = 4)
    {
        return m_pContext->SendXMLTextMessage(text.data(), static_cast<int>(text.size()), nullptr, flags);
    }

    // The peer asks for packets no larger than the hub's maximum packet data (1,000 bytes).
    void LimitPackets() { m_pContext->SetRemoteSoftwareParams(EZELApplicationType(), EHWSWPlatformType(), 1, false, false, true); }

    CUdpSocket m_peer;
    int m_iPort = 0;
    // Starts at 1 because SetUp sends the begin packet with that number.
    unsigned m_uPeerCounter = 1;
    CStickyScope m_scope;
    MCC* m_pContext = nullptr;
};

} // namespace

// Label "threads": LegacyMessagePackets.*
TEST_F(LegacyMessagePackets, ALongMessageGoesInAcknowledgedFragmentsOfTheHubsPacketSize)
{
    LimitPackets();
    std::string text = Message(4000, 1);
    ASSERT_TRUE(Queue(text));
    unsigned last = 0;
    SReceived first;
    ASSERT_TRUE(ReceiveNewFragment(first, last));
    // Nothing more goes before the first fragment is acknowledged.
    EXPECT_TRUE(m_peer.ReceivesNothing(300));
    EXPECT_EQ(SBPF::BPT_COMPRESSED_MESSAGE_PART, first.m_uType);
    last = first.m_uNumber;
    ASSERT_TRUE(Acknowledge(first.m_uNumber));
    // Passing the first fragment's number makes TakeMessage skip a resend of it that may have left
    // before the acknowledgement arrived. The first fragment is therefore put in front by hand
    // below.
    std::vector<SReceived> rest = TakeMessage(last);
    std::vector<SReceived> fragments{first};
    fragments.insert(fragments.end(), rest.begin(), rest.end());
    ASSERT_GE(fragments.size(), 3u);
    for (size_t i = 0; i < fragments.size(); ++i)
    {
        SCOPED_TRACE(i);
        bool lastOne = i + 1 == fragments.size();
        EXPECT_TRUE(fragments[i].m_uFlags & MCC::MPF_NUMBERED);
        // Compared both ways: the flag must be set on every fragment but the last, and must be
        // clear on the last, since that is how the receiver knows the message is complete.
        EXPECT_EQ(!lastOne, (fragments[i].m_uFlags & MCC::MPF_MORE_FRAGMENTS) != 0);
        if (!lastOne)
            EXPECT_EQ(1000u, fragments[i].m_sPayload.size());
        else
            EXPECT_LE(fragments[i].m_sPayload.size(), 1000u);
        // Every fragment takes a new number.
        EXPECT_EQ(first.m_uNumber + i, fragments[i].m_uNumber);
    }
    EXPECT_EQ(text, Inflate(Joined(fragments), text.size()));
    // Fully acknowledged: the slot is free and nothing is queued; the round trip was measured.
    EXPECT_TRUE(WaitUntil([&]() { return m_pContext->GetLegacyRingUsedCount() == 0; }));
    EXPECT_EQ(0, m_pContext->GetQueuedMessageBytes());
    // The value is in microseconds, as the comparison in the resend test shows, so this asks for
    // less than one second.
    EXPECT_LT(m_pContext->GetLastRoundTripTime(), 1000000);
}

TEST_F(LegacyMessagePackets, AMessageQueuedBehindAnotherGoesOnceTheFirstIsAcknowledged)
{
    std::string one = Message(300, 2);
    std::string two = Message(300, 3);
    ASSERT_TRUE(Queue(one));
    SReceived first;
    ASSERT_TRUE(Receive(first));
    ASSERT_TRUE(Queue(two));
    // One slot is the message already sent but not acknowledged, the other the message waiting
    // behind it.
    EXPECT_EQ(2, m_pContext->GetLegacyRingUsedCount());
    // An acknowledgement of another number moves nothing.
    ASSERT_TRUE(Acknowledge(first.m_uNumber + 7));
    ASSERT_TRUE(WaitUntil([&]() { return m_logger.Has(std::wstring(L"Mismatch packet acknowledge number")); }));
    int at = m_logger.Find(L"Mismatch packet acknowledge number");
    EXPECT_EQ(IBaseLogger::SEV_WARNING, m_logger.SeverityOf(static_cast<size_t>(at)));
    EXPECT_TRUE(m_peer.ReceivesNothing(200));
    EXPECT_EQ(2, m_pContext->GetLegacyRingUsedCount());

    ASSERT_TRUE(Acknowledge(first.m_uNumber));
    unsigned last = first.m_uNumber;
    std::vector<SReceived> second = TakeMessage(last);
    ASSERT_EQ(1u, second.size());
    // Each message fits one packet, so the second takes the number right after the first. The
    // mismatched acknowledgement in between used up none of the hub's numbers.
    EXPECT_EQ(first.m_uNumber + 1, second[0].m_uNumber);
    EXPECT_EQ(one, Inflate(first.m_sPayload, one.size()));
    EXPECT_EQ(two, Inflate(second[0].m_sPayload, two.size()));
    EXPECT_TRUE(WaitUntil([&]() { return m_pContext->GetLegacyRingUsedCount() == 0; }));
}

TEST_F(LegacyMessagePackets, ALostFragmentIsResentWithItsNumberEveryFifthRoundTripUntilAcknowledged)
{
    LimitPackets();
    // A first exchange measures a short round trip.
    ASSERT_TRUE(Queue(Message(100, 4)));
    unsigned last = 0;
    TakeMessage(last);
    ASSERT_TRUE(WaitUntil([&]() { return m_pContext->GetLegacyRingUsedCount() == 0; }));
    long long rtt = m_pContext->GetLastRoundTripTime();
    // Keeps the waits below long enough: at 500,000 microseconds five round trips take 2.5
    // seconds, half of the 5,000 ms given to Receive.
    ASSERT_LT(rtt, 500000);

    std::string text = Message(4000, 5);
    ASSERT_TRUE(Queue(text));
    SReceived one;
    ASSERT_TRUE(ReceiveNewFragment(one, last));
    ASSERT_TRUE(Acknowledge(one.m_uNumber));
    // The second fragment is lost twice: it comes again with the same number and data.
    SReceived two;
    ASSERT_TRUE(ReceiveNewFragment(two, one.m_uNumber));
    ASSERT_TRUE(two.m_uFlags & MCC::MPF_MORE_FRAGMENTS);
    // Taken once the fragment has arrived, slightly later than the hub sent it, so the measured
    // gap can come out a little short. The check therefore allows 2,000 microseconds: with a round
    // trip of 1,000 the resend must not come before 5 * 1,000 - 2,000 = 3,000.
    auto sent = std::chrono::steady_clock::now();
    SReceived again;
    // Receive and not ReceiveNewFragment, because the repeated number is exactly what is awaited
    // here and the other method would skip it.
    ASSERT_TRUE(Receive(again, 5000));
    auto resent = std::chrono::steady_clock::now();
    EXPECT_EQ(two.m_uNumber, again.m_uNumber);
    EXPECT_EQ(two.m_sPayload, again.m_sPayload);
    // Not before five round trips.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(resent - sent).count(), 5 * rtt - 2000);
    ASSERT_TRUE(Receive(again, 5000));
    EXPECT_EQ(two.m_uNumber, again.m_uNumber);
    EXPECT_GE(m_pContext->GetMessagePacketsInFlight(), 2);

    ASSERT_TRUE(Acknowledge(two.m_uNumber));
    last = two.m_uNumber;
    std::vector<SReceived> rest = TakeMessage(last);
    // Each fragment goes in once; the resent copies in again stay out, or the joined zlib stream
    // would hold the same slice twice and not inflate.
    std::vector<SReceived> fragments{one, two};
    fragments.insert(fragments.end(), rest.begin(), rest.end());
    EXPECT_EQ(text, Inflate(Joined(fragments), text.size()));
    ASSERT_TRUE(WaitUntil([&]() { return m_pContext->GetLegacyRingUsedCount() == 0; }));
    // A resent fragment's acknowledgement measured nothing.
    EXPECT_EQ(0, m_pContext->GetMissingResponseTicks());
}

TEST_F(LegacyMessagePackets, TheTwentyFirstUnacknowledgedMessageIsRefusedAndCounted)
{
    // None is acknowledged, so every message keeps its slot. Seeds 10 to 29 make the texts
    // distinct, so that a lost or swapped message shows in the comparison below.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(Queue(Message(50, 10 + i))) << i;
    EXPECT_EQ(20, m_pContext->GetLegacyRingUsedCount());
    EXPECT_FALSE(Queue(Message(50, 40)));
    EXPECT_EQ(1, m_pContext->GetLegacyRingFullCount());
    EXPECT_EQ(20, m_pContext->GetLegacyRingHighestUsedCount());
    // Find gives a position in the log; it is checked to be 0 or more before the cast to size_t,
    // which would turn a negative result into a huge index.
    int at = m_logger.Find(L"Message Queue Full");
    ASSERT_GE(at, 0);
    EXPECT_EQ(IBaseLogger::SEV_ERROR, m_logger.SeverityOf(static_cast<size_t>(at)));
    // Nothing was overwritten: the twenty go out in order once acknowledged.
    unsigned last = 0;
    for (int i = 0; i < 20; ++i)
    {
        SCOPED_TRACE(i);
        // The variable last is carried from message to message. While the ring was being filled,
        // the first message may have been resent several times, and those copies are still waiting
        // in the peer's socket.
        std::vector<SReceived> message = TakeMessage(last);
        ASSERT_EQ(1u, message.size());
        std::string expected = Message(50, 10 + i);
        EXPECT_EQ(expected, Inflate(message[0].m_sPayload, expected.size()));
    }
    EXPECT_TRUE(WaitUntil([&]() { return m_pContext->GetLegacyRingUsedCount() == 0; }));
    // Room again.
    EXPECT_TRUE(Queue(Message(50, 41)));
}

TEST_F(LegacyMessagePackets, ThePeersNumberedPacketsAreAcknowledgedAloneOrOnTheHeadFragment)
{
    // Queue empty: a standalone acknowledgement without payload.
    ASSERT_TRUE(Send(SessionPacket(0x04, 7, 0, Deflate(EVENT_MESSAGE))));
    SReceived alone;
    ASSERT_TRUE(Receive(alone));
    // Compared for equality, not as a bit test: a standalone acknowledgement carries no other
    // flag, so it is not numbered and calls for no acknowledgement in return.
    EXPECT_EQ(static_cast<unsigned>(MCC::MPF_ACKNOWLEDGEMENT), alone.m_uFlags);
    EXPECT_EQ(7u, alone.m_uAcknowledged);
    EXPECT_TRUE(alone.m_sPayload.empty());

    // A fragment in flight carries the next one.
    ASSERT_TRUE(Queue(Message(100, 6)));
    SReceived head;
    ASSERT_TRUE(Receive(head));
    EXPECT_FALSE(head.m_uFlags & MCC::MPF_ACKNOWLEDGEMENT);
    ASSERT_TRUE(Send(SessionPacket(0x04, 8, 0, Deflate(EVENT_MESSAGE))));
    SReceived carried;
    ASSERT_TRUE(Receive(carried));
    // The number is unchanged, so the head fragment itself was sent again with the acknowledgement
    // added. A new number would make the peer take it for another fragment.
    EXPECT_EQ(head.m_uNumber, carried.m_uNumber);
    EXPECT_TRUE(carried.m_uFlags & MCC::MPF_ACKNOWLEDGEMENT);
    EXPECT_EQ(8u, carried.m_uAcknowledged);
    EXPECT_FALSE(m_pContext->IsMessageAcknowledgementOwed());
}

TEST_F(LegacyMessagePackets, MessagesWithoutFlagsGoAsOneUnnumberedPacket)
{
    std::string text = Message(200, 7);
    ASSERT_TRUE(Queue(text, 0));
    SReceived packet;
    ASSERT_TRUE(Receive(packet));
    EXPECT_EQ(SBPF::BPT_COMPRESSED_MESSAGE, packet.m_uType);
    EXPECT_EQ(text, Inflate(packet.m_sPayload, text.size()));
    // An unnumbered packet is not kept for a resend, so nothing stays behind in the ring and the
    // peer sends no acknowledgement in this test.
    EXPECT_EQ(0, m_pContext->GetLegacyRingUsedCount());
    EXPECT_EQ(0, m_pContext->GetQueuedMessageBytes());
    EXPECT_TRUE(WaitUntil([&]() { return m_pHub->GetBinaryPacketsUsedPoolSize() == 0; }));
}

TEST_F(LegacyMessagePackets, AMessageTooLargeForOnePacketOfAPeerWithoutFragmentsIsRefused)
{
    // 100,000 random characters compress to far more than one packet can carry.
    ASSERT_FALSE(Queue(Message(100000, 8)));
    // At almost 6 bits per character the compressed form is about 74,000 bytes, more than the
    // 65,507 that a UDP datagram over IPv4 can hold. LimitPackets was not called, so the context
    // does not split the message.
    int at = m_logger.Find(L"Message fragment out of range");
    ASSERT_GE(at, 0);
    EXPECT_EQ(IBaseLogger::SEV_WARNING, m_logger.SeverityOf(static_cast<size_t>(at)));
    EXPECT_EQ(0, m_pContext->GetLegacyRingUsedCount());
    // The queue is not blocked by it.
    std::string text = Message(100, 9);
    ASSERT_TRUE(Queue(text));
    SReceived packet;
    ASSERT_TRUE(Receive(packet));
    EXPECT_EQ(text, Inflate(packet.m_sPayload, text.size()));
}

TEST_F(LegacyMessagePackets, AConversationResetEmptiesTheQueueAndTheNumbersGoOn)
{
    ASSERT_TRUE(Queue(Message(100, 11)));
    ASSERT_TRUE(Queue(Message(100, 12)));
    SReceived first;
    ASSERT_TRUE(Receive(first));
    m_pContext->ResetConversation();
    EXPECT_EQ(0, m_pContext->GetLegacyRingUsedCount());
    EXPECT_EQ(0, m_pContext->GetQueuedMessageBytes());
    ASSERT_TRUE(Queue(Message(100, 13)));
    SReceived next;
    // The first message was never acknowledged, and copies of it sent before the reset may still
    // be waiting in the socket; its number is passed so that they are skipped.
    ASSERT_TRUE(ReceiveNewFragment(next, first.m_uNumber));
    // Since numbers are not used again after a reset, a late acknowledgement for the dropped
    // packet cannot match the new one.
    EXPECT_GT(next.m_uNumber, first.m_uNumber);
}

TEST_F(LegacyMessagePackets, AMessageWhoseFragmentsPassTheBoundIsRefusedWholeAndTheNextOneIsRead)
{
    // 17 payloads of this size make 1,020,000 bytes, still under 1,048,576; the 18th would bring
    // the sum to 1,080,000.
    std::string garbage(60000, 'g');
    unsigned number = 100;
    auto hand = [&](unsigned flags, const std::string& payload) {
        SBinaryPacketFields packet;
        std::string copy = payload;
        ASSERT_TRUE(packet.AllocateCompressedMessagePacket(&copy[0], static_cast<int>(copy.size()), flags, number++, 0));
        // The packets are handed to the context on the test's thread, past the socket, while the
        // hub's input thread is running. The conversation lock keeps the two from working on the
        // context together.
        MCC::CConversationLock lock(*m_pContext);
        m_pContext->HandleCompressedMessagePacket(packet);
    };
    // 18 fragments of 60,000 bytes pass the bound of 1 MB; the 18th is refused with the rest
    // of its message, the last fragment (without the more-fragments flag) included.
    for (int i = 0; i < 20; ++i)
        hand(0x04 | (i < 19 ? 0x20 : 0), garbage);
    // Three fragments are refused, the 18th to the 20th, but the warning comes once for the whole
    // message.
    EXPECT_EQ(1, m_logger.Count(std::wstring(L"Message fragments out of range")));
    int at = m_logger.Find(L"Message fragments out of range");
    ASSERT_GE(at, 0);
    EXPECT_EQ(IBaseLogger::SEV_WARNING, m_logger.SeverityOf(static_cast<size_t>(at)));
    EXPECT_FALSE(m_logger.Has(std::wstring(L"Message Decompression Failure")));
    // The next message is read whole.
    hand(0x04, Deflate(EVENT_MESSAGE));
    EXPECT_TRUE(WaitUntil([&]() { return m_logger.Has(std::wstring(L"HandleCaptureDeviceEvent")); }));
    // A message that inflates past the XML reader's bound is not read.
    hand(0x04, Deflate(std::string(2 * MCC::MAX_XML_MESSAGE_SIZE, ' ')));
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Decompressed message too big")));
}

// The end of the session is told to the peer once: an empty packet with the disconnect flag,
// numbered after the last packet sent and acknowledging the peer's last numbered packet.
TEST_F(LegacyMessagePackets, DisconnectSendsOneFinalPacketWithTheDisconnectFlag)
{
    ASSERT_TRUE(Send(SessionPacket(0x04, 7, 0, Deflate(EVENT_MESSAGE))));
    SReceived acknowledgement;
    ASSERT_TRUE(Receive(acknowledgement));
    ASSERT_EQ(7u, acknowledgement.m_uAcknowledged);
    // Read after the acknowledgement has come in and before Disconnect, so that the final packet
    // can be checked against the very next number.
    unsigned last = m_pContext->GetMessageNumberCounter();

    m_pContext->Disconnect();
    m_pContext->Disconnect();
    SReceived final;
    ASSERT_TRUE(Receive(final));
    EXPECT_EQ(SBPF::BPT_COMPRESSED_MESSAGE_PART, final.m_uType);
    // The flag stands alone: the final packet does carry the acknowledged value 7, but without the
    // acknowledgement flag.
    EXPECT_EQ(static_cast<unsigned>(MCC::MPF_DISCONNECT), final.m_uFlags);
    EXPECT_EQ(last + 1, final.m_uNumber);
    EXPECT_EQ(7u, final.m_uAcknowledged);
    EXPECT_TRUE(final.m_sPayload.empty());
    SReceived second;
    EXPECT_FALSE(Receive(second, 500)) << "flags " << second.m_uFlags;
    EXPECT_TRUE(WaitUntil([&]() { return m_pHub->GetBinaryPacketsUsedPoolSize() == 0; }));
}
