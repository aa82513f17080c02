#include "Wire/BiPacketStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Network/DeferredDatagrams.h"
#include "Support/PacketStreamTestSupport.h"

using namespace stream_test;

namespace
{

TBytes Bytes(std::initializer_list<int> values)
{
    TBytes bytes;
    for (int value : values)
        bytes.push_back(static_cast<unsigned char>(value));
    return bytes;
}

// "VUZ", the type and the version.
TBytes Header(int type)
{
    return Bytes({'V', 'U', 'Z', type, 2});
}

TBytes Join(TBytes a, const TBytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Moves the manual clock to the next task either peer's scheduler has (when any).
void AdvanceToNextTask(CPeer& a, CPeer& b)
{
    long long waitA = 0, waitB = 0;
    bool pendingA = a.m_thHub.m_pScheduler->GetTimeToNextTask(waitA);
    bool pendingB = b.m_thHub.m_pScheduler->GetTimeToNextTask(waitB);
    long long wait = pendingA && pendingB ? std::min(waitA, waitB) : pendingA ? waitA : waitB;
    if ((pendingA || pendingB) && wait > 0)
        CManualClock::Advance(wait);
}

// Runs both schedulers and the relay until the condition holds or a generous time is up.
// Peers on the manual clock: when nothing moves, the time jumps to the next task.
bool Drive(CPeer& a, CPeer& b, CLossyRelay& relay, const std::function<bool()>& done, int seconds = 60)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        int work = a.m_thHub.Poll() + b.m_thHub.Poll() + relay.Step();
        if (work <= 2)
            AdvanceToNextTask(a, b);
    }
    return true;
}

// Opens a client stream a towards a server stream b through the relay. The start goes
// without faults: a late copy of a Client Start restarts the server's session by design, and
// the connection engine, not the stream, deals with that.
void Open(CPeer& a, CPeer& b, CLossyRelay& relay)
{
    bool faults = relay.m_bFaults;
    relay.m_bFaults = false;
    ASSERT_TRUE(a.m_pStream->Connect("127.0.0.1", false, 1, nullptr));
    EXPECT_EQ(IConnection::CS_CONNECTING, a.m_pStream->GetConnectionStatus());
    ASSERT_TRUE(Drive(a, b, relay, [&] {
        return a.m_pStream->GetConnectionStatus() == IConnection::CS_CONNECTION_OPEN &&
               b.m_pStream->GetConnectionStatus() == IConnection::CS_CONNECTION_OPEN;
    }));
    for (int i = 0; i < 8; ++i)
    {
        a.m_thHub.Poll();
        b.m_thHub.Poll();
        relay.Step();
    }
    relay.m_bFaults = faults;
}

// On the manual clock: a sends three bytes, b acknowledges them after the round trip and the
// acknowledgement reaches a, which takes one round-trip sample.
void OneRoundTrip(CPeer& a, CPeer& b, CLossyRelay& relay, long long microseconds)
{
    ASSERT_EQ(3, a.m_pStream->Send("abc", 3, nullptr));
    CManualClock::Advance(microseconds);
    relay.Step();     // the data reaches b
    b.m_thHub.Poll(); // b acknowledges
    relay.Step();     // the acknowledgement reaches a
}

// Both directions at once; true when every byte arrived once and in order.
void Exchange(CPeer& a, CPeer& b, CLossyRelay& relay, size_t size, int chunk, unsigned int seed)
{
    std::string toB = PatternText(size, seed);
    std::string toA = PatternText(size / 2 + 1, seed + 1);
    std::string startA = a.m_sReceived, startB = b.m_sReceived;
    size_t offsetA = 0, offsetB = 0;
    bool done = Drive(a, b, relay, [&] {
        a.Write(toB, offsetA, chunk);
        b.Write(toA, offsetB, chunk);
        return b.m_sReceived.size() >= startB.size() + toB.size() && a.m_sReceived.size() >= startA.size() + toA.size() &&
               a.m_pStream->IsEmptyOutputQueue() && b.m_pStream->IsEmptyOutputQueue();
    });
    char reportA[1024], reportB[1024];
    a.m_pStream->DebugReport(reportA, sizeof(reportA));
    b.m_pStream->DebugReport(reportB, sizeof(reportB));
    ASSERT_TRUE(done) << "a sent " << offsetA << "/" << toB.size() << " b received " << b.m_sReceived.size() - startB.size()
                      << "; b sent " << offsetB << "/" << toA.size() << " a received "
                      << a.m_sReceived.size() - startA.size() << "\n" << reportA << reportB;
    EXPECT_TRUE(b.m_sReceived == startB + toB);
    EXPECT_TRUE(a.m_sReceived == startA + toA);
    EXPECT_EQ(a.m_iAcceptedSends, a.m_chHandler.m_iCalls.load());
    EXPECT_EQ(b.m_iAcceptedSends, b.m_chHandler.m_iCalls.load());
}

} // namespace

// Label "threads": BiPacketStream.*
// Every packet type of the stream, byte for byte, from one session: client start, server
// start, features, data, ack, multi-ack, alive, reset and end.
TEST(BiPacketStream, PacketsAreByteExact)
{
    CPeer client(512), server(300);
    unsigned char session = static_cast<unsigned char>(client.m_pStream->GetSession() + 1);

    ASSERT_TRUE(client.m_pStream->Connect(nullptr, false, 0, nullptr));
    client.m_thHub.Poll();
    std::vector<TBytes> sent = client.m_tsSender.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(Join(Header(47), Bytes({session, 0x00, 0x02, 0x4C, 0x04})), sent[0]);

    server.Deliver(sent[0]);
    server.m_thHub.Poll();
    std::vector<TBytes> answers = server.m_tsSender.Take();
    ASSERT_EQ(2u, answers.size());
    EXPECT_EQ(Join(Header(48), Bytes({session, 0x2C, 0x01, 0x4C, 0x04})), answers[0]);
    EXPECT_EQ(Join(Header(54), Bytes({session, 3, 0, 0, 0})), answers[1]);
    EXPECT_EQ(IConnection::CS_CONNECTION_OPEN, server.m_pStream->GetConnectionStatus());

    // Before the features arrive the client acknowledges with single Acks.
    client.Deliver(answers[0]);
    client.m_thHub.Poll();
    client.m_tsSender.Take();
    EXPECT_EQ(IConnection::CS_CONNECTION_OPEN, client.m_pStream->GetConnectionStatus());
    EXPECT_EQ(300 * 1100, client.m_pStream->GetMaxWriteQueueLength());

    ASSERT_EQ(3, server.m_pStream->Send("abc", 3, nullptr));
    std::vector<TBytes> data = server.m_tsSender.Take();
    ASSERT_EQ(1u, data.size());
    EXPECT_EQ(Join(Header(44), Bytes({session, 0, 0, 0, 0, 3, 0, 'a', 'b', 'c'})), data[0]);

    client.Deliver(data[0]);
    EXPECT_EQ("abc", client.m_sReceived);
    client.m_thHub.Poll();
    std::vector<TBytes> acks = client.m_tsSender.Take();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(Join(Header(45), Bytes({session, 0, 0, 0, 0})), acks[0]);

    // With the features, numbers are collected into one Multi-Ack.
    client.Deliver(answers[1]);
    ASSERT_EQ(3, server.m_pStream->Send("def", 3, nullptr));
    ASSERT_EQ(2, server.m_pStream->Send("gh", 2, nullptr));
    for (const TBytes& datagram : server.m_tsSender.Take())
        client.Deliver(datagram);
    client.m_thHub.Poll();
    acks = client.m_tsSender.Take();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(Join(Header(53), Bytes({session, 2, 0, 1, 0, 0, 0, 2, 0, 0, 0})), acks[0]);
    EXPECT_EQ("abcdefgh", client.m_sReceived);

    ASSERT_TRUE(client.m_pStream->ScheduleSendAlivePacket());
    client.m_thHub.Poll();
    std::vector<TBytes> alive = client.m_tsSender.Take();
    ASSERT_EQ(1u, alive.size());
    EXPECT_EQ(Join(Header(62), Bytes({session})), alive[0]);

    // An Alive of another session is answered with a Reset carrying that session.
    TBytes wrongAlive = Join(Header(62), Bytes({static_cast<unsigned char>(session + 7)}));
    server.Deliver(wrongAlive);
    server.m_thHub.Poll();
    std::vector<TBytes> reset = server.m_tsSender.Take();
    ASSERT_EQ(1u, reset.size());
    EXPECT_EQ(Join(Header(46), Bytes({static_cast<unsigned char>(session + 7)})), reset[0]);

    client.m_pStream->Disconnect();
    std::vector<TBytes> end = client.m_tsSender.Take();
    ASSERT_EQ(1u, end.size());
    EXPECT_EQ(Join(Header(49), Bytes({session})), end[0]);
    server.Deliver(end[0]);
    EXPECT_EQ(1, server.m_iEnds);
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, server.m_pStream->GetConnectionStatus());
    EXPECT_EQ(0, client.m_thHub.UsedPackets());
    EXPECT_EQ(0, server.m_thHub.UsedPackets());
}

// Data through a relay that drops, duplicates, delays and reorders: every byte arrives
// exactly once and in order, in both directions, for several seeds.
TEST(BiPacketStream, LossyRelayDeliversEveryByteOnceInOrder)
{
    for (std::uint32_t seed : {1u, 77u, 2024u, 9u})
    {
        SCOPED_TRACE(seed);
        CPeer a(64, 400, MANUAL_CLOCK), b(64, 400, MANUAL_CLOCK);
        CLossyRelay relay(a, b, seed);
        Open(a, b, relay);
        Exchange(a, b, relay, 120000, 1500, seed);
        EXPECT_GT(relay.m_aiFates[CLossyRelay::F_DROP], 0);
        EXPECT_GT(relay.m_aiFates[CLossyRelay::F_DUPLICATE], 0);
        EXPECT_GT(relay.m_aiFates[CLossyRelay::F_HOLD], 0);
        EXPECT_GT(a.m_pStream->GetResentCount() + b.m_pStream->GetResentCount(), 0u);
    }
}

// Short writes join the last unsent packet; a write of several frames takes consecutive
// numbers; refusals when the window is full.
TEST(BiPacketStream, SendCutsJoinsAndRefuses)
{
    CPeer a(8, 400, MANUAL_CLOCK), b(8, 400, MANUAL_CLOCK);
    CLossyRelay relay(a, b, 5);
    relay.m_bFaults = false;
    Open(a, b, relay);

    // Window 8: threshold 6. Fill six packets in flight so that later ones wait unsent.
    std::string big = PatternText(6 * 1100, 3);
    ASSERT_EQ(static_cast<int>(big.size()), a.m_pStream->Send(big.data(), static_cast<int>(big.size()), nullptr));
    EXPECT_EQ(6u, a.m_pStream->GetNextOutputNumber());
    ASSERT_EQ(100, a.m_pStream->Send(big.data(), 100, nullptr));
    ASSERT_EQ(100, a.m_pStream->Send(big.data(), 100, nullptr));
    EXPECT_EQ(7u, a.m_pStream->GetNextOutputNumber()); // the second write was joined
    EXPECT_EQ(6 * 1100 + 200, a.m_pStream->GetCurrentWriteQueueLength());
    // Two packets are free; three are needed.
    EXPECT_EQ(0, a.m_pStream->Send(big.data(), 2500, nullptr));
    EXPECT_EQ(0, a.m_pStream->Send(big.data(), 2500, nullptr));
    EXPECT_EQ(1, a.m_xlLogger.Count(L"Not enough local resources to send packets in a stream"));

    ASSERT_TRUE(Drive(a, b, relay, [&] { return a.m_pStream->IsEmptyOutputQueue(); }));
    EXPECT_EQ(big + big.substr(0, 100) + big.substr(0, 100), b.m_sReceived);
    EXPECT_EQ(0, a.m_pStream->GetCurrentWriteQueueLength());
    EXPECT_EQ(0, a.m_thHub.UsedPackets());
}

// A hub short of packets refuses the whole write, warning once until a write gets its
// packets again; nothing of a refused write is numbered, queued or sent later.
TEST(BiPacketStream, SendWithoutHubPacketsIsRefused)
{
    const wchar_t* const warning = L"Not enough global resources to send packets in a stream";
    CPeer a(8), b(8);
    CLossyRelay relay(a, b, 5);
    relay.m_bFaults = false;
    Open(a, b, relay);

    std::string text = PatternText(1500, 4);
    a.m_thHub.m_bRefuse = true;
    EXPECT_EQ(0, a.m_pStream->Send(text.data(), 1500, &a.m_chHandler));
    EXPECT_EQ(0, a.m_pStream->Send(text.data(), 1500, &a.m_chHandler));
    EXPECT_EQ(1, a.m_xlLogger.Count(warning));
    EXPECT_EQ(0u, a.m_pStream->GetNextOutputNumber());
    EXPECT_EQ(0, a.m_pStream->GetCurrentWriteQueueLength());
    EXPECT_TRUE(a.m_pStream->IsEmptyOutputQueue());

    a.m_thHub.m_bRefuse = false;
    ASSERT_EQ(1500, a.m_pStream->Send(text.data(), 1500, &a.m_chHandler));
    a.m_thHub.m_bRefuse = true;
    EXPECT_EQ(0, a.m_pStream->Send(text.data(), 1500, &a.m_chHandler));
    EXPECT_EQ(2, a.m_xlLogger.Count(warning));
    a.m_thHub.m_bRefuse = false;

    ASSERT_TRUE(Drive(a, b, relay, [&] { return a.m_pStream->IsEmptyOutputQueue(); }));
    EXPECT_EQ(text, b.m_sReceived);
    EXPECT_EQ(1, a.m_chHandler.m_iCalls.load());
    EXPECT_EQ(0, a.m_thHub.UsedPackets());
}

// A sender that refuses the first fragment of a write: the write is still taken, its caller
// is told once, and the resend task sends every fragment once the sender works again. One
// fragment carries the caller's handler itself; 260 fragments exceed the stack array.
TEST(BiPacketStream, FragmentsTheSenderRefusesWaitForTheResendTask)
{
    for (int fragments : {1, 3, 260})
    {
        SCOPED_TRACE(testing::Message() << fragments << " fragments");
        CPeer a(300), b(300);
        CLossyRelay relay(a, b, 5);
        relay.m_bFaults = false;
        Open(a, b, relay);

        int length = (fragments - 1) * 1100 + 700;
        std::string text = PatternText(static_cast<size_t>(length), 6);
        a.m_tsSender.m_bFail = true;
        ASSERT_EQ(length, a.m_pStream->Send(text.data(), length, &a.m_chHandler));
        EXPECT_EQ(1, a.m_chHandler.m_iCalls.load());
        EXPECT_EQ(static_cast<unsigned int>(fragments), a.m_pStream->GetNextOutputNumber());
        EXPECT_EQ(length, a.m_pStream->GetCurrentWriteQueueLength());
        a.m_tsSender.m_bFail = false;

        ASSERT_TRUE(Drive(a, b, relay, [&] { return a.m_pStream->IsEmptyOutputQueue(); }));
        EXPECT_TRUE(b.m_sReceived == text);
        EXPECT_EQ(1, a.m_chHandler.m_iCalls.load());
        EXPECT_EQ(0, a.m_pStream->GetCurrentWriteQueueLength());
        EXPECT_EQ(0, a.m_thHub.UsedPackets());
    }
}

// Data packets out of order wait for the gap; beyond the window they are dropped unacknowledged.
TEST(BiPacketStream, ReceiveWindowOrderAndDrops)
{
    CPeer client(512), server(16);
    ASSERT_TRUE(client.m_pStream->Connect(nullptr, false, 0, nullptr));
    client.m_thHub.Poll();
    server.Deliver(client.m_tsSender.Take()[0]);
    server.m_thHub.Poll();
    server.m_tsSender.Take();
    unsigned char session = server.m_pStream->GetSession();

    auto data = [&](unsigned int number, char value) {
        return Join(Header(44), Bytes({session, static_cast<int>(number & 0xFF), static_cast<int>((number >> 8) & 0xFF), 0,
                                       0, 2, 0, value, value}));
    };
    server.Deliver(data(2, 'c'));
    server.Deliver(data(1, 'b'));
    EXPECT_EQ("", server.m_sReceived);
    EXPECT_EQ(IConnection::ERQS_EMPTY, server.m_pStream->GetReadQueueStatus());
    EXPECT_EQ(0, server.m_pStream->GetAvailableReadQueueLength());
    server.Deliver(data(16, 'x')); // 0 + window 16: beyond
    server.Deliver(data(15, 'p'));
    server.Deliver(data(0, 'a'));
    EXPECT_EQ("aabbcc", server.m_sReceived);
    server.Deliver(data(1, 'z')); // already delivered: acknowledged again, discarded
    EXPECT_EQ("aabbcc", server.m_sReceived);

    server.m_thHub.Poll();
    std::vector<unsigned int> acked;
    for (const TBytes& ack : server.m_tsSender.Take())
    {
        ASSERT_EQ(45, ack[3]);
        acked.push_back(ack[6] | (ack[7] << 8));
    }
    std::sort(acked.begin(), acked.end());
    // A number whose Ack is still waiting is not acknowledged twice.
    EXPECT_EQ((std::vector<unsigned int>{0, 1, 2, 15}), acked);

    // A closed stream holding packets behind a gap reports an error.
    server.m_pStream->Disconnect();
    EXPECT_EQ(IConnection::ERQS_EMPTY, server.m_pStream->GetReadQueueStatus());
    EXPECT_EQ(0, server.m_thHub.UsedPackets());
}

// The packets a stream holds by where they wait: sent and not yet acknowledged, not yet sent
// (too many in flight), and received behind a gap; the run delivery takes next is not behind
// a gap, read or not.
TEST(BiPacketStream, HeldPacketsAreCountedByWhereTheyWait)
{
    auto held = [](CPeer& peer) {
        CBiPacketStream::SHeldPackets counts = peer.m_pStream->CountHeldPackets();
        return std::vector<unsigned int>{counts.m_uiSentUnacknowledged, counts.m_uiNotYetSent, counts.m_uiBehindGaps};
    };
    CPeer a(8, 400, MANUAL_CLOCK), b(8, 400, MANUAL_CLOCK);
    CLossyRelay relay(a, b, 5);
    relay.m_bFaults = false;
    Open(a, b, relay);
    EXPECT_EQ((std::vector<unsigned int>{0, 0, 0}), held(a));
    // Window 8: six in flight reach the threshold, the seventh waits unsent.
    std::string big = PatternText(6 * 1100, 9);
    ASSERT_EQ(static_cast<int>(big.size()), a.m_pStream->Send(big.data(), static_cast<int>(big.size()), nullptr));
    ASSERT_EQ(100, a.m_pStream->Send(big.data(), 100, nullptr));
    EXPECT_EQ((std::vector<unsigned int>{6, 1, 0}), held(a));
    ASSERT_TRUE(Drive(a, b, relay, [&] { return a.m_pStream->IsEmptyOutputQueue(); }));
    EXPECT_EQ((std::vector<unsigned int>{0, 0, 0}), held(a));

    // b's input, handed over packet by packet and read only when the test says so.
    unsigned char session = b.m_pStream->GetSession();
    unsigned int next = b.m_pStream->GetNextInputNumber();
    auto hand = [&](unsigned int offset) {
        unsigned int number = next + offset;
        TBytes bytes = Join(Header(44), Bytes({session, static_cast<int>(number & 0xFF),
                                               static_cast<int>((number >> 8) & 0xFF), 0, 0, 1, 0, 'q'}));
        SBinaryPacketFields* packet = b.m_thHub.AllocateBinaryPacket(SBinaryPacketFields::BPT_RECEIVE_BUFFER);
        ASSERT_NE(nullptr, packet);
        std::memcpy(packet->m_mbpBuffer.GetData(), bytes.data(), bytes.size());
        ASSERT_EQ(0, packet->ReadItemsFromPacket(packet->m_mbpBuffer.GetData(), static_cast<int>(bytes.size())));
        bool returnPacket = true, progress = false, readable = false;
        EXPECT_TRUE(b.m_pStream->HandleDataPacket(packet, returnPacket, progress, readable));
        if (returnPacket)
            packet->ReturnPacket();
    };
    hand(2);
    hand(3);
    EXPECT_EQ((std::vector<unsigned int>{0, 0, 2}), held(b));
    hand(0); // next, not read yet: 2 and 3 still wait behind 1
    EXPECT_EQ((std::vector<unsigned int>{0, 0, 2}), held(b));
    hand(1);
    EXPECT_EQ((std::vector<unsigned int>{0, 0, 0}), held(b));
    b.ReadAll();
    EXPECT_EQ((std::vector<unsigned int>{0, 0, 0}), held(b));
    EXPECT_EQ(next + 4, b.m_pStream->GetNextInputNumber());
}

// Where a Data packet lies for the input side, with the same bounds as the input's own tests:
// beyond the window and other sessions are not kept; delivered or held numbers are had; any
// other number but the next one would be held behind the gap.
TEST(BiPacketStream, DataPacketsAreLocatedAsTheInputWouldTakeThem)
{
    CPeer client(512), server(16);
    ASSERT_TRUE(client.m_pStream->Connect(nullptr, false, 0, nullptr));
    client.m_thHub.Poll();
    server.Deliver(client.m_tsSender.Take()[0]);
    server.m_thHub.Poll();
    server.m_tsSender.Take();
    unsigned char session = server.m_pStream->GetSession();
    auto data = [&](unsigned int number, unsigned char packetSession) {
        return Join(Header(44), Bytes({packetSession, static_cast<int>(number & 0xFF), static_cast<int>((number >> 8) & 0xFF),
                                       0, 0, 1, 0, 'd'}));
    };
    server.Deliver(data(0, session));
    server.Deliver(data(1, session));
    server.Deliver(data(5, session)); // held behind the gap 2 to 4; the next number is 2
    struct SCase
    {
        unsigned int m_uiNumber;
        bool m_bOwnSession;
        CBiPacketStream::EDataPlace m_ePlace;
    };
    const SCase cases[] = {
        {0, true, CBiPacketStream::EDP_HAD},   {1, true, CBiPacketStream::EDP_HAD},
        {5, true, CBiPacketStream::EDP_HAD},   {2, true, CBiPacketStream::EDP_NEXT},
        {3, true, CBiPacketStream::EDP_HELD_AHEAD},  {6, true, CBiPacketStream::EDP_HELD_AHEAD},
        {17, true, CBiPacketStream::EDP_HELD_AHEAD},
        {18, true, CBiPacketStream::EDP_NOT_KEPT}, // 2 + window 16
        {3, false, CBiPacketStream::EDP_NOT_KEPT},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_uiNumber);
        TBytes bytes = data(c.m_uiNumber, c.m_bOwnSession ? session : static_cast<unsigned char>(session + 1));
        SBinaryPacketFields packet;
        ASSERT_EQ(SBinaryPacketFields::BPR_OK, packet.ReadItemsFromPacket(bytes.data(), static_cast<int>(bytes.size())));
        EXPECT_EQ(c.m_ePlace, server.m_pStream->LocateDataPacket(&packet));
    }
    server.m_pStream->Disconnect();
    TBytes next = data(2, session);
    SBinaryPacketFields packet;
    ASSERT_EQ(SBinaryPacketFields::BPR_OK, packet.ReadItemsFromPacket(next.data(), static_cast<int>(next.size())));
    EXPECT_EQ(CBiPacketStream::EDP_NOT_KEPT, server.m_pStream->LocateDataPacket(&packet));
}

// Single Acks of the Data packets handled before the sending thread runs wait in one list:
// they leave together, in arrival order, each number once; a long wait is logged once, not
// once for every number added to it.
TEST(BiPacketStream, WaitingSingleAcksLeaveTogetherInArrivalOrder)
{
    CPeer client(512), server(512, 800);
    ASSERT_TRUE(client.m_pStream->Connect(nullptr, false, 0, nullptr));
    client.m_thHub.Poll();
    server.Deliver(client.m_tsSender.Take()[0]);
    server.m_thHub.Poll();
    server.m_tsSender.Take();
    unsigned char session = server.m_pStream->GetSession();
    auto data = [&](unsigned int number) {
        return Join(Header(44), Bytes({session, static_cast<int>(number & 0xFF), static_cast<int>((number >> 8) & 0xFF),
                                       0, 0, 1, 0, static_cast<int>(number & 0xFF)}));
    };
    auto acked = [&]() {
        std::vector<unsigned int> numbers;
        for (const TBytes& ack : server.m_tsSender.Take())
        {
            EXPECT_EQ(45, ack[3]);
            numbers.push_back(ack[6] | (ack[7] << 8));
        }
        return numbers;
    };
    const wchar_t* warning = L"Accumulating stream acknowledge packets";

    std::vector<unsigned int> order = {3, 1, 0, 2, 1, 3};
    for (unsigned int i = 4; i < 30; ++i)
        order.push_back(i);
    order.push_back(17); // a repeat while its Ack waits
    for (unsigned int number : order)
        server.Deliver(data(number));
    EXPECT_EQ(30, server.m_pStream->GetPendingTaskCount(CBiPacketStream::ESPT_ACK));
    EXPECT_EQ(1, server.m_xlLogger.Count(warning));
    server.m_thHub.Poll();
    std::vector<unsigned int> expected = {3, 1, 0, 2};
    for (unsigned int i = 4; i < 30; ++i)
        expected.push_back(i);
    EXPECT_EQ(expected, acked());
    EXPECT_EQ(0, server.m_pStream->GetPendingTaskCount(CBiPacketStream::ESPT_ACK));

    // Once sent, a number is acknowledged again when its packet comes again; a new long wait
    // is logged again.
    for (unsigned int number : {1u, 30u, 31u})
        server.Deliver(data(number));
    server.m_thHub.Poll();
    EXPECT_EQ((std::vector<unsigned int>{1, 30, 31}), acked());
    EXPECT_EQ(1, server.m_xlLogger.Count(warning));
    for (unsigned int i = 32; i < 50; ++i)
        server.Deliver(data(i));
    EXPECT_EQ(2, server.m_xlLogger.Count(warning));
    server.m_thHub.Poll();
    EXPECT_EQ(18u, acked().size());
    EXPECT_EQ(50u, server.m_sReceived.size());
    EXPECT_EQ(0, server.m_thHub.UsedPackets());
}

// A server stream opened by a client whose Acks the test reads; with multi, the client's
// features (Multi-Ack) have reached the server.
static void OpenForAcks(CPeer& client, CPeer& server, bool multi)
{
    ASSERT_TRUE(client.m_pStream->Connect(nullptr, false, 0, nullptr));
    client.m_thHub.Poll();
    server.Deliver(client.m_tsSender.Take()[0]);
    server.m_thHub.Poll();
    server.m_tsSender.Take();
    if (multi)
        server.Deliver(Join(Header(54), Bytes({server.m_pStream->GetSession(), 3, 0, 0, 0})));
    ASSERT_EQ(multi, (server.m_pStream->GetPeerFeatures() & CBiPacketStream::FEATURE_MULTI_ACK) != 0);
}

static TBytes DataPacket(unsigned char session, unsigned int number)
{
    return Join(Header(44), Bytes({session, static_cast<int>(number & 0xFF), static_cast<int>((number >> 8) & 0xFF), 0,
                                   0, 1, 0, static_cast<int>(number & 0xFF)}));
}

// The numbers of the Acks and Multi-Acks sent, in order.
static std::vector<unsigned int> AckedNumbers(const std::vector<TBytes>& sent)
{
    std::vector<unsigned int> numbers;
    for (const TBytes& ack : sent)
    {
        if (ack[3] == 45)
        {
            numbers.push_back(ack[6] | (ack[7] << 8));
            continue;
        }
        EXPECT_EQ(53, ack[3]);
        unsigned int count = ack[6] | (ack[7] << 8);
        EXPECT_EQ(8u + 4u * count, ack.size());
        for (unsigned int i = 0; i < count && 8 + 4 * i + 1 < ack.size(); ++i)
            numbers.push_back(ack[8 + 4 * i] | (ack[9 + 4 * i] << 8));
    }
    return numbers;
}

// Data handled while the input thread's batch of datagrams is open is acknowledged at the
// batch's end, not by a task of the sending thread: single Acks in arrival order, each number
// once; with the peer's Multi-Ack feature one Multi-Ack of the numbers as they came.
TEST(BiPacketStream, AcknowledgementsOfAnInputBatchLeaveAtItsEnd)
{
    std::vector<unsigned int> order = {3, 1, 0, 2, 1, 3};
    for (unsigned int i = 4; i < 30; ++i)
        order.push_back(i);
    order.push_back(17);
    std::vector<unsigned int> once = {3, 1, 0, 2};
    for (unsigned int i = 4; i < 30; ++i)
        once.push_back(i);
    struct SCase
    {
        bool m_bMulti;
        std::vector<unsigned int> m_vExpected;
        size_t m_uiPackets;
    } cases[] = {{false, once, once.size()}, {true, order, 1}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_bMulti ? "Multi-Ack" : "single Acks");
        CPeer client(512), server(512, 800);
        OpenForAcks(client, server, c.m_bMulti);
        unsigned char session = server.m_pStream->GetSession();
        {
            CDeferredDatagrams batch;
            for (unsigned int number : order)
                server.Deliver(DataPacket(session, number));
            // The sending thread runs meanwhile and has none of them to send.
            server.m_thHub.Poll();
            EXPECT_TRUE(server.m_tsSender.Take().empty());
        }
        std::vector<TBytes> sent = server.m_tsSender.Take();
        EXPECT_EQ(c.m_uiPackets, sent.size());
        EXPECT_EQ(c.m_vExpected, AckedNumbers(sent));
        EXPECT_EQ(0, server.m_pStream->GetPendingTaskCount(CBiPacketStream::ESPT_ACK));
        EXPECT_EQ(0, server.m_pStream->GetPendingTaskCount(CBiPacketStream::ESPT_MULTI_ACK));

        // Without a batch the sending thread's task sends them, as before.
        server.Deliver(DataPacket(session, 30));
        EXPECT_TRUE(server.m_tsSender.Take().empty());
        server.m_thHub.Poll();
        EXPECT_EQ((std::vector<unsigned int>{30}), AckedNumbers(server.m_tsSender.Take()));
        EXPECT_EQ(31u, server.m_sReceived.size());
        server.m_pStream->Disconnect();
        EXPECT_EQ(0, server.m_thHub.UsedPackets());
    }
}

// A stream cleared while its Acks wait for the batch's end sends none of them at the end.
TEST(BiPacketStream, AStreamClearedDuringAnInputBatchSendsNoAcksAtItsEnd)
{
    for (bool multi : {false, true})
    {
        SCOPED_TRACE(multi ? "Multi-Ack" : "single Acks");
        CPeer client(512), server(512, 800);
        OpenForAcks(client, server, multi);
        unsigned char session = server.m_pStream->GetSession();
        {
            CDeferredDatagrams batch;
            for (unsigned int number : {0u, 1u, 2u})
                server.Deliver(DataPacket(session, number));
            server.m_pStream->Clear(IConnection::CS_CONNECTION_CLOSED);
        }
        EXPECT_TRUE(server.m_tsSender.Take().empty());
        EXPECT_EQ(0, server.m_pStream->GetPendingTaskCount(CBiPacketStream::ESPT_MULTI_ACK));
    }
}

// A wait holds a window of single Acks at most: a number beyond is not acknowledged (its
// sender sends it again, and it is acknowledged in a later wait).
TEST(BiPacketStream, AWaitHoldsAWindowOfSingleAcksAtMost)
{
    CPeer client(512), server(300, 800);
    OpenForAcks(client, server, false);
    ASSERT_EQ(300u, server.m_pStream->MaxAcksWaiting());
    unsigned char session = server.m_pStream->GetSession();
    for (unsigned int number = 0; number < 350; ++number)
        server.Deliver(DataPacket(session, number));
    EXPECT_EQ(300, server.m_pStream->GetPendingTaskCount(CBiPacketStream::ESPT_ACK));
    EXPECT_EQ(350u, server.m_sReceived.size());
    server.m_thHub.Poll();
    std::vector<unsigned int> first(300);
    for (unsigned int i = 0; i < 300; ++i)
        first[i] = i;
    EXPECT_EQ(first, AckedNumbers(server.m_tsSender.Take()));
    server.Deliver(DataPacket(session, 340));
    server.m_thHub.Poll();
    EXPECT_EQ((std::vector<unsigned int>{340}), AckedNumbers(server.m_tsSender.Take()));
    server.m_pStream->Disconnect();
    EXPECT_EQ(0, server.m_thHub.UsedPackets());
}

// Close to the end of the sequence numbers the client renews the session: a new session
// byte, both numberings from 0, and the data flows on.
static void RenewNearLimit(std::uint32_t seed)
{
    SCOPED_TRACE(seed);
    CPeer a(16, 400, MANUAL_CLOCK), b(16, 400, MANUAL_CLOCK);
    CLossyRelay relay(a, b, seed);
    Open(a, b, relay);
    unsigned int limit = 0xFFFFFFFFu - 16;
    a.m_pStream->MoveNumbers(limit - 3, 0);
    b.m_pStream->MoveNumbers(0, limit - 3);
    EXPECT_FALSE(a.m_pStream->IsTimeToReconnect());
    EXPECT_FALSE(b.m_pStream->IsTimeToReconnect());

    std::string text = PatternText(6 * 1100, 11);
    size_t offset = 0;
    ASSERT_TRUE(Drive(a, b, relay, [&] {
        a.Write(text, offset, 1100);
        return b.m_sReceived.size() == text.size() && a.m_pStream->IsEmptyOutputQueue();
    }));
    EXPECT_EQ(text, b.m_sReceived);
    EXPECT_EQ(limit + 3, a.m_pStream->GetNextOutputNumber());
    EXPECT_TRUE(a.m_pStream->IsTimeToReconnect());
    EXPECT_FALSE(b.m_pStream->IsTimeToReconnect()); // the server never renews

    unsigned char oldSession = a.m_pStream->GetSession();
    relay.m_bFaults = false;
    ASSERT_EQ(IConnection::RR_SUCCESS, a.m_pStream->Reconnect());
    ASSERT_TRUE(Drive(a, b, relay, [&] {
        return a.m_pStream->GetConnectionStatus() == IConnection::CS_CONNECTION_OPEN &&
               b.m_pStream->GetSession() == a.m_pStream->GetSession();
    }));
    for (int i = 0; i < 8; ++i)
        relay.Step();
    relay.m_bFaults = true;
    EXPECT_NE(oldSession, a.m_pStream->GetSession());
    EXPECT_EQ(0u, a.m_pStream->GetNextOutputNumber());
    EXPECT_EQ(0u, b.m_pStream->GetNextInputNumber());
    EXPECT_FALSE(a.m_pStream->IsTimeToReconnect());
    Exchange(a, b, relay, 20000, 900, 12);
}

TEST(BiPacketStream, SessionRenewalNearSequenceLimit)
{
    for (std::uint32_t seed : {9u, 6u, 4u})
        RenewNearLimit(seed);
}

// Keep-alive needs the peer's feature; an End of the right session closes the peer and
// throws its queued data away, one of another session is ignored.
TEST(BiPacketStream, KeepAliveAndEnd)
{
    CPeer a(32, 400, MANUAL_CLOCK), b(32, 400, MANUAL_CLOCK);
    CLossyRelay relay(a, b, 3);
    relay.m_bFaults = false;
    EXPECT_FALSE(a.m_pStream->ScheduleSendAlivePacket()); // no features known yet
    Open(a, b, relay);
    ASSERT_TRUE(a.m_pStream->ScheduleSendAlivePacket());
    ASSERT_TRUE(a.m_pStream->ScheduleSendAlivePacket()); // one is already waiting
    ASSERT_TRUE(Drive(a, b, relay, [&] { return b.m_iAlives > 0; }));
    a.m_thHub.Poll();
    relay.Step();
    EXPECT_EQ(1, b.m_iAlives);

    // Queued data of b: b's own window is full of unacknowledged packets once relaying stops.
    std::string text = PatternText(3000, 4);
    ASSERT_EQ(3000, b.m_pStream->Send(text.data(), 3000, nullptr));
    EXPECT_FALSE(b.m_pStream->IsEmptyOutputQueue());

    EXPECT_FALSE(b.m_pStream->HandleEndPacket(static_cast<unsigned char>(b.m_pStream->GetSession() + 1)));
    EXPECT_EQ(IConnection::CS_CONNECTION_OPEN, b.m_pStream->GetConnectionStatus());

    a.m_pStream->Disconnect();
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, a.m_pStream->GetConnectionStatus());
    relay.Step();
    EXPECT_EQ(1, b.m_iEnds);
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, b.m_pStream->GetConnectionStatus());
    EXPECT_TRUE(b.m_pStream->IsEmptyOutputQueue());
    EXPECT_EQ(0, b.m_pStream->Send("x", 1, nullptr));
    b.m_thHub.Poll();
    relay.Step();
    EXPECT_EQ(0, b.m_thHub.UsedPackets());
}

// On the stream's own clock: an unacknowledged Data packet goes again once twice the first
// round-trip estimate (500 ms) has passed; the queue delay and the peer's silence are measured
// on the same clock.
TEST(BiPacketStream, ResendAndDelaysFollowTheStreamsClock)
{
    CPeer a(16, 400, MANUAL_CLOCK), b(16, 400, MANUAL_CLOCK);
    CLossyRelay relay(a, b, 1);
    relay.m_bFaults = false;
    Open(a, b, relay);
    ASSERT_EQ(3, a.m_pStream->Send("abc", 3, nullptr)); // sent at once; the relay keeps it
    unsigned int resent = a.m_pStream->GetResentCount();

    CManualClock::Advance(999999);
    a.m_thHub.Poll();
    EXPECT_EQ(resent, a.m_pStream->GetResentCount());
    EXPECT_EQ(999999000, a.m_pStream->GetOutputQueueDelayTime());
    CManualClock::Advance(1);
    a.m_thHub.Poll();
    EXPECT_EQ(resent + 1, a.m_pStream->GetResentCount());
    EXPECT_TRUE(a.m_pStream->HasTimePassedSincePeerNotification(1000000));
}

// A client whose server never answers keeps sending its start; a sender that is not ready
// makes Connect fail with nothing sent.
TEST(BiPacketStream, ClientStartRepeatsAndConnectNeedsReadySender)
{
    CPeer a(16);
    a.m_tsSender.m_bReady = false;
    EXPECT_FALSE(a.m_pStream->Connect(nullptr, false, 0, nullptr));
    a.m_thHub.Poll();
    EXPECT_TRUE(a.m_tsSender.Take().empty());

    a.m_tsSender.m_bReady = true;
    ASSERT_TRUE(a.m_pStream->Connect(nullptr, false, 0, nullptr));
    a.m_thHub.Poll();
    EXPECT_EQ(1u, a.m_tsSender.Take().size());
    long long wait = 0;
    ASSERT_TRUE(a.m_thHub.m_pScheduler->GetTimeToNextTask(wait));
    EXPECT_GT(wait, 1000000);
    EXPECT_LE(wait, 2000000);
    EXPECT_EQ(0, a.m_pStream->GetLocalPort());
}

// A second Client Start while the answer waits changes nothing; one of another session on
// an open stream starts a new session and drops all queued data.
TEST(BiPacketStream, ClientStartReplacesSession)
{
    CPeer server(16);
    auto start = [](unsigned char session) { return Join(Header(47), Bytes({session, 16, 0, 0x4C, 0x04})); };
    server.Deliver(start(5));
    server.Deliver(start(5));
    server.m_thHub.Poll();
    EXPECT_EQ(2u, server.m_tsSender.Take().size()); // one Server Start, one Features
    EXPECT_EQ(5, server.m_pStream->GetSession());
    server.Deliver(Join(Header(54), Bytes({5, 3, 0, 0, 0})));
    ASSERT_EQ(5000, server.m_pStream->Send(PatternText(5000, 1).data(), 5000, nullptr));
    server.m_tsSender.Take();

    server.Deliver(start(9));
    EXPECT_EQ(9, server.m_pStream->GetSession());
    EXPECT_TRUE(server.m_pStream->IsEmptyOutputQueue());
    EXPECT_EQ(0u, server.m_pStream->GetNextOutputNumber());
    server.m_thHub.Poll();
    std::vector<TBytes> answers = server.m_tsSender.Take();
    ASSERT_EQ(2u, answers.size());
    EXPECT_EQ(48, answers[0][3]);
    EXPECT_EQ(9, answers[0][5]);
    EXPECT_EQ(0, server.m_thHub.UsedPackets());
}

// A Multi-Ack carries at most 200 numbers. Of 250 Data packets handled before the sending
// thread runs, 200 are acknowledged at once and the rest when the peer sends them again; the
// warning is written once per overflow.
TEST(BiPacketStream, MultiAckHoldsAtMost200Numbers)
{
    CPeer client(512), server(512, 800);
    ASSERT_TRUE(client.m_pStream->Connect(nullptr, false, 0, nullptr));
    client.m_thHub.Poll();
    server.Deliver(client.m_tsSender.Take()[0]);
    server.m_thHub.Poll();
    server.m_tsSender.Take();
    unsigned char session = server.m_pStream->GetSession();
    server.Deliver(Join(Header(54), Bytes({session, 3, 0, 0, 0})));

    auto data = [&](unsigned int number) {
        return Join(Header(44), Bytes({session, static_cast<int>(number & 0xFF), static_cast<int>((number >> 8) & 0xFF),
                                       0, 0, 1, 0, static_cast<int>(number & 0xFF)}));
    };
    auto numbers = [](const TBytes& ack) {
        std::vector<unsigned int> result;
        unsigned int count = ack[6] | (ack[7] << 8);
        for (unsigned int i = 0; i < count; ++i)
        {
            size_t at = 8 + 4 * i;
            result.push_back(ack[at] | (ack[at + 1] << 8) | (ack[at + 2] << 16) |
                             (static_cast<unsigned int>(ack[at + 3]) << 24));
        }
        return result;
    };
    auto range = [](unsigned int from, unsigned int to) {
        std::vector<unsigned int> result;
        for (unsigned int i = from; i < to; ++i)
            result.push_back(i);
        return result;
    };
    const wchar_t* warning = L"Too many stream acknowledge packet numbers";

    for (unsigned int i = 0; i < 250; ++i)
        server.Deliver(data(i));
    EXPECT_EQ(250u, server.m_sReceived.size());
    EXPECT_EQ(1, server.m_xlLogger.Count(warning));
    server.m_thHub.Poll();
    std::vector<TBytes> acks = server.m_tsSender.Take();
    ASSERT_EQ(1u, acks.size());
    ASSERT_EQ(808u, acks[0].size());
    EXPECT_EQ(53, acks[0][3]);
    EXPECT_EQ(range(0, 200), numbers(acks[0]));

    // The peer resends what it heard nothing of: old data, acknowledged now.
    for (unsigned int i = 200; i < 250; ++i)
        server.Deliver(data(i));
    server.m_thHub.Poll();
    acks = server.m_tsSender.Take();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(8u + 4 * 50, acks[0].size());
    EXPECT_EQ(range(200, 250), numbers(acks[0]));
    EXPECT_EQ(250u, server.m_sReceived.size());

    // Once numbers were taken again, the next overflow is reported again.
    for (unsigned int i = 250; i < 460; ++i)
        server.Deliver(data(i));
    EXPECT_EQ(2, server.m_xlLogger.Count(warning));
    server.m_thHub.Poll();
    acks = server.m_tsSender.Take();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(range(250, 450), numbers(acks[0]));
    EXPECT_EQ(460u, server.m_sReceived.size());
    EXPECT_EQ(0, server.m_thHub.UsedPackets());
}

// The resend timeout: the smoothed round trip plus four times its mean deviation (at least
// the clock's millisecond), kept within the floor and the 5 s cap; twice the initial 500 ms
// before any sample. The last RTT stays the last sample.
TEST(BiPacketStream, ResendTimeoutFollowsSmoothedRoundTripAndItsSpread)
{
    const long long us = 1000, ms = 1000000;
    struct SCase
    {
        const char* m_pName;
        std::vector<long long> m_vSamples;
        long long m_llSmoothed, m_llVariation, m_llTimeout;
    };
    const SCase cases[] = {
        {"no sample", {}, 500 * ms, 250 * ms, 1000 * ms},
        {"first sample", {40 * ms}, 40 * ms, 20 * ms, 120 * ms},
        {"steady samples narrow the spread", {40 * ms, 40 * ms}, 40 * ms, 15 * ms, 100 * ms},
        {"a late sample widens it", {40 * ms, 40 * ms, 120 * ms}, 50 * ms, 31250 * us, 175 * ms},
        {"loopback samples meet the floor", {100 * us, 100 * us, 100 * us}, 100 * us, 28125, 2 * ms},
        {"a huge sample meets the cap", {3000 * ms}, 3000 * ms, 1500 * ms, 5000 * ms},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pName);
        CBiPacketStream* stream = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
        stream->AddRef();
        for (long long sample : c.m_vSamples)
            stream->HandlePacketRTT(sample);
        EXPECT_EQ(c.m_llSmoothed, stream->GetSmoothedRTT());
        EXPECT_EQ(c.m_llVariation, stream->GetRTTVariation());
        EXPECT_EQ(c.m_llTimeout, stream->GetResendTimeout());
        EXPECT_EQ(c.m_vSamples.empty() ? 500 * ms : c.m_vSamples.back(), stream->GetLastRTT());
        // Each further send of a packet doubles its wait, up to the cap.
        long long expected = c.m_llTimeout;
        for (int sends = 1; sends <= 8; ++sends)
        {
            EXPECT_EQ(expected, stream->GetPacketResendTime(sends)) << sends << " sends";
            expected = std::min(2 * expected, 5000 * ms);
        }
        stream->Release();
    }
}

// After a measured round trip of 40 ms, a Data packet nobody acknowledges goes again exactly
// when the timeout (40 + 4 x 20 = 120 ms) has passed, and once more after twice that.
TEST(BiPacketStream, UnacknowledgedPacketGoesAgainAfterTheMeasuredTimeout)
{
    CPeer a(16, 400, MANUAL_CLOCK), b(16, 400, MANUAL_CLOCK);
    CLossyRelay relay(a, b, 1);
    relay.m_bFaults = false;
    Open(a, b, relay);

    ASSERT_NO_FATAL_FAILURE(OneRoundTrip(a, b, relay, 40000));
    ASSERT_EQ("abc", b.m_sReceived);
    ASSERT_TRUE(a.m_pStream->IsEmptyOutputQueue());
    EXPECT_EQ(40000000, a.m_pStream->GetLastRTT());
    EXPECT_EQ(120000000, a.m_pStream->GetResendTimeout());

    ASSERT_EQ(3, a.m_pStream->Send("def", 3, nullptr)); // the relay keeps it from now on
    unsigned int resent = a.m_pStream->GetResentCount();
    for (long long wait : {120000LL, 240000LL})
    {
        CManualClock::Advance(wait - 1);
        a.m_thHub.Poll();
        EXPECT_EQ(resent, a.m_pStream->GetResentCount()) << wait;
        CManualClock::Advance(1);
        a.m_thHub.Poll();
        EXPECT_EQ(++resent, a.m_pStream->GetResentCount()) << wait;
    }
}

// The peer drops numbers at or beyond its next expected number plus its window. While the
// lowest unacknowledged packet is missing, later packets are acknowledged one by one and the
// output map shrinks, but no number beyond that packet plus the window leaves: it waits until
// the gap is acknowledged, then goes, and every byte arrives once and in order.
TEST(BiPacketStream, NothingLeavesBeyondThePeersWindow)
{
    CPeer a(8, 400, MANUAL_CLOCK), b(8, 400, MANUAL_CLOCK);
    CLossyRelay relay(a, b, 1);
    relay.m_bFaults = false;
    Open(a, b, relay);

    // a's datagrams are kept here; b's acknowledgements reach a at once.
    std::vector<TBytes> fromA;
    a.m_tsSender.m_fnForward = [&](const TBytes& bytes) { fromA.push_back(bytes); };
    b.m_tsSender.m_fnForward = [&](const TBytes& bytes) { a.Deliver(bytes); };
    auto number = [](const TBytes& datagram) {
        return datagram[6] | (datagram[7] << 8) | (datagram[8] << 16) | (static_cast<unsigned int>(datagram[9]) << 24);
    };

    std::string text = PatternText(9 * 1100, 8);
    std::vector<TBytes> held;
    for (int i = 0; i < 8; ++i)
    {
        ASSERT_EQ(1100, a.m_pStream->Send(text.data() + i * 1100, 1100, nullptr));
        ASSERT_EQ(1u, fromA.size()) << i;
        ASSERT_EQ(static_cast<unsigned int>(i), number(fromA[0]));
        if (i == 0)
            held.push_back(fromA[0]); // lost for now
        else
            b.Deliver(fromA[0]);
        fromA.clear();
        b.m_thHub.Poll();
    }
    // Only packet 0 is unacknowledged; packet 8 would lie beyond b's window.
    EXPECT_EQ(1100, a.m_pStream->GetCurrentWriteQueueLength());
    ASSERT_EQ(1100, a.m_pStream->Send(text.data() + 8 * 1100, 1100, nullptr));
    a.m_thHub.Poll();
    EXPECT_TRUE(fromA.empty());

    b.Deliver(held[0]);
    b.m_thHub.Poll(); // acknowledges 0
    a.m_thHub.Poll(); // packet 8 leaves
    ASSERT_EQ(1u, fromA.size());
    EXPECT_EQ(8u, number(fromA[0]));
    b.Deliver(fromA[0]);
    b.m_thHub.Poll();
    EXPECT_EQ(text, b.m_sReceived);
    EXPECT_TRUE(a.m_pStream->IsEmptyOutputQueue());
    EXPECT_EQ(0u, a.m_pStream->GetResentCount());
}

// While the peer is silent, a resend waits half the smoothed round trip (250 ms before any
// sample) for every resend made since the peer was last heard; first sends of queued packets
// do not count. Three fragments the sender refused go out at the first timeout (1 s), their
// first resend after another second, the next 250 ms later, the one after 500 ms later.
TEST(BiPacketStream, SilentPeerSpacingCountsResendsOnly)
{
    CPeer a(8, 400, MANUAL_CLOCK), b(8, 400, MANUAL_CLOCK);
    CLossyRelay relay(a, b, 1);
    relay.m_bFaults = false;
    Open(a, b, relay);

    std::string text = PatternText(3 * 1100, 9);
    a.m_tsSender.m_bFail = true;
    ASSERT_EQ(3300, a.m_pStream->Send(text.data(), 3300, nullptr));
    a.m_tsSender.m_bFail = false;
    unsigned int resent = a.m_pStream->GetResentCount();

    CManualClock::Advance(1000000);
    a.m_thHub.Poll(); // the three first sends; the relay keeps everything from now on
    EXPECT_EQ(resent, a.m_pStream->GetResentCount());
    for (long long wait : {1000000LL, 250000LL, 500000LL})
    {
        CManualClock::Advance(wait - 1);
        a.m_thHub.Poll();
        EXPECT_EQ(resent, a.m_pStream->GetResentCount()) << wait;
        CManualClock::Advance(1);
        a.m_thHub.Poll();
        EXPECT_EQ(++resent, a.m_pStream->GetResentCount()) << wait;
    }
}

// An acknowledgement of a packet sent later shows an earlier one lost: that one goes again
// once the later packet's round trip and a quarter of the smoothed one have passed since its
// own send, long before its timeout. A packet sent after the acknowledged one still waits for
// its timeout.
TEST(BiPacketStream, PacketOvertakenByALaterAcknowledgementGoesAgainBeforeItsTimeout)
{
    CPeer a(16, 400, MANUAL_CLOCK), b(16, 400, MANUAL_CLOCK);
    CLossyRelay relay(a, b, 1);
    relay.m_bFaults = false;
    Open(a, b, relay);

    // One round trip of 40 ms: smoothed 40 ms, spread 20 ms.
    ASSERT_NO_FATAL_FAILURE(OneRoundTrip(a, b, relay, 40000));
    ASSERT_TRUE(a.m_pStream->IsEmptyOutputQueue());

    // a's datagrams are kept here; b's acknowledgements reach a at once.
    std::vector<TBytes> fromA;
    a.m_tsSender.m_fnForward = [&](const TBytes& bytes) { fromA.push_back(bytes); };
    b.m_tsSender.m_fnForward = [&](const TBytes& bytes) { a.Deliver(bytes); };
    ASSERT_EQ(3, a.m_pStream->Send("def", 3, nullptr)); // lost
    ASSERT_EQ(3, a.m_pStream->Send("ghi", 3, nullptr));
    ASSERT_EQ(2u, fromA.size());
    TBytes later = fromA[1];
    fromA.clear();
    CManualClock::Advance(40000);
    b.Deliver(later);
    b.m_thHub.Poll(); // a sample of 40 ms: smoothed 40 ms, spread 15 ms, timeout 100 ms
    ASSERT_EQ(100000000, a.m_pStream->GetResendTimeout());
    ASSERT_EQ(3, a.m_pStream->Send("jkl", 3, nullptr)); // lost too, sent after "ghi"
    fromA.clear();
    unsigned int resent = a.m_pStream->GetResentCount();

    // "def" is due 40 + 40 / 4 ms after its send.
    CManualClock::Advance(10000 - 1);
    a.m_thHub.Poll();
    EXPECT_EQ(resent, a.m_pStream->GetResentCount());
    EXPECT_TRUE(fromA.empty());
    CManualClock::Advance(1);
    a.m_thHub.Poll();
    EXPECT_EQ(resent + 1, a.m_pStream->GetResentCount());
    ASSERT_EQ(1u, fromA.size());
    EXPECT_EQ('f', fromA[0].back());
    fromA.clear();

    // "jkl" waits for its own timeout, 100 ms after its send.
    CManualClock::Advance(90000 - 1);
    a.m_thHub.Poll();
    EXPECT_EQ(resent + 1, a.m_pStream->GetResentCount());
    CManualClock::Advance(1);
    a.m_thHub.Poll();
    EXPECT_EQ(resent + 2, a.m_pStream->GetResentCount());
    ASSERT_EQ(1u, fromA.size());
    EXPECT_EQ('l', fromA[0].back());
}

// A peer whose Multi-Ack came back full (200 numbers) could not acknowledge everything that
// reached it before its sending thread ran; from then on no more packets are in flight than
// one Multi-Ack can acknowledge, so that the peer need not drop numbers. Before that, the
// usual three quarters of the window leave at once.
TEST(BiPacketStream, AfterAFullMultiAckAtMost200PacketsAreInFlight)
{
    CPeer a(512, 1400, MANUAL_CLOCK), b(512, 1400, MANUAL_CLOCK);
    CLossyRelay relay(a, b, 1);
    relay.m_bFaults = false;
    Open(a, b, relay);

    std::vector<TBytes> fromA;
    a.m_tsSender.m_fnForward = [&](const TBytes& bytes) { fromA.push_back(bytes); };
    b.m_tsSender.m_fnForward = [&](const TBytes& bytes) { a.Deliver(bytes); };
    std::string text = PatternText(1100, 2);
    auto write = [&](int packets) {
        for (int i = 0; i < packets; ++i)
            ASSERT_EQ(1100, a.m_pStream->Send(text.data(), 1100, nullptr));
    };

    write(300);
    EXPECT_EQ(300u, fromA.size()); // below the threshold of 384: all at once
    for (const TBytes& datagram : fromA)
        b.Deliver(datagram);
    fromA.clear();
    b.m_thHub.Poll(); // one Multi-Ack of 200 numbers; 100 are not acknowledged
    EXPECT_EQ(1, b.m_xlLogger.Count(L"Too many stream acknowledge packet numbers"));
    EXPECT_EQ(100u * 1100, static_cast<unsigned int>(a.m_pStream->GetCurrentWriteQueueLength()));

    write(150);
    EXPECT_EQ(100u, fromA.size()); // 100 more in flight, the other 50 wait
    a.m_thHub.Poll();
    EXPECT_EQ(100u, fromA.size());

    // Their acknowledgement makes room: the waiting 50 leave.
    for (const TBytes& datagram : fromA)
        b.Deliver(datagram);
    fromA.clear();
    b.m_thHub.Poll();
    a.m_thHub.Poll();
    EXPECT_EQ(50u, fromA.size());
    EXPECT_EQ(0u, a.m_pStream->GetResentCount());
}

// The acknowledgement of a packet sent twice may answer its first send, so it shows nothing
// lost: an earlier packet still in flight keeps its own timeout.
TEST(BiPacketStream, AcknowledgementOfAResentPacketShowsNothingLost)
{
    CPeer a(16, 400, MANUAL_CLOCK), b(16, 400, MANUAL_CLOCK);
    CLossyRelay relay(a, b, 1);
    relay.m_bFaults = false;
    Open(a, b, relay);

    // One round trip of 40 ms: timeout 120 ms.
    ASSERT_NO_FATAL_FAILURE(OneRoundTrip(a, b, relay, 40000));
    ASSERT_EQ(120000000, a.m_pStream->GetResendTimeout());

    std::vector<TBytes> fromA;
    a.m_tsSender.m_fnForward = [&](const TBytes& bytes) { fromA.push_back(bytes); };
    b.m_tsSender.m_fnForward = [&](const TBytes& bytes) { a.Deliver(bytes); };
    ASSERT_EQ(3, a.m_pStream->Send("def", 3, nullptr));
    ASSERT_EQ(3, a.m_pStream->Send("ghi", 3, nullptr));
    ASSERT_EQ(2u, fromA.size());
    TBytes firstGhi = fromA[1];
    unsigned int resent = a.m_pStream->GetResentCount();

    CManualClock::Advance(120000);
    a.m_thHub.Poll(); // "def" again
    CManualClock::Advance(20000);
    a.m_thHub.Poll(); // "ghi" again, half a round trip later (the peer is silent)
    ASSERT_EQ(resent + 2, a.m_pStream->GetResentCount());

    // The first "ghi" arrives late; its acknowledgement comes 45 ms after the second send.
    CManualClock::Advance(45000);
    b.Deliver(firstGhi);
    b.m_thHub.Poll();
    a.m_thHub.Poll();
    EXPECT_EQ(resent + 2, a.m_pStream->GetResentCount());

    // "def" goes at its own doubled timeout, 240 ms after its second send.
    CManualClock::Advance(240000 - 65000 - 1);
    a.m_thHub.Poll();
    EXPECT_EQ(resent + 2, a.m_pStream->GetResentCount());
    CManualClock::Advance(1);
    a.m_thHub.Poll();
    EXPECT_EQ(resent + 3, a.m_pStream->GetResentCount());
}

// A second loss shown while the first lost packet has gone again already: the resend task is
// brought forward for it too, not only for the lowest packet.
TEST(BiPacketStream, EveryOvertakenPacketGoesAgainAfterTheLossDetectionTime)
{
    CPeer a(16, 400, MANUAL_CLOCK), b(16, 400, MANUAL_CLOCK);
    CLossyRelay relay(a, b, 1);
    relay.m_bFaults = false;
    Open(a, b, relay);
    ASSERT_NO_FATAL_FAILURE(OneRoundTrip(a, b, relay, 40000));

    std::vector<TBytes> fromA;
    a.m_tsSender.m_fnForward = [&](const TBytes& bytes) { fromA.push_back(bytes); };
    b.m_tsSender.m_fnForward = [&](const TBytes& bytes) { a.Deliver(bytes); };
    auto arrivesAfter = [&](long long microseconds) {
        TBytes datagram = fromA.back();
        fromA.clear();
        CManualClock::Advance(microseconds);
        b.Deliver(datagram);
        b.m_thHub.Poll();
    };
    ASSERT_EQ(3, a.m_pStream->Send("def", 3, nullptr)); // lost
    ASSERT_EQ(3, a.m_pStream->Send("ghi", 3, nullptr));
    arrivesAfter(40000); // 40 ms round trips: loss detection time 40 + 10 ms
    ASSERT_EQ(3, a.m_pStream->Send("jkl", 3, nullptr)); // lost
    ASSERT_EQ(3, a.m_pStream->Send("mno", 3, nullptr));
    fromA.erase(fromA.begin());
    unsigned int resent = a.m_pStream->GetResentCount();

    CManualClock::Advance(10000);
    a.m_thHub.Poll(); // "def", 50 ms after its send
    ASSERT_EQ(resent + 1, a.m_pStream->GetResentCount());
    fromA.erase(fromA.end() - 1);
    arrivesAfter(30000); // "mno" acknowledged 40 ms after its send
    CManualClock::Advance(10000 - 1);
    a.m_thHub.Poll();
    EXPECT_EQ(resent + 1, a.m_pStream->GetResentCount());
    CManualClock::Advance(1);
    a.m_thHub.Poll(); // "jkl", 50 ms after its send
    EXPECT_EQ(resent + 2, a.m_pStream->GetResentCount());
    ASSERT_FALSE(fromA.empty());
    EXPECT_EQ('l', fromA.back().back());
}

// Packets shown lost by an acknowledged later send go again together once the loss detection
// time has passed: the peer is there, so they are not spaced out as resends to a silent peer
// are. A resend on a timeout is still spaced out after them.
TEST(BiPacketStream, PacketsOvertakenByAnAcknowledgedSendGoAgainWithoutSpacing)
{
    CPeer a(16, 400, MANUAL_CLOCK), b(16, 400, MANUAL_CLOCK);
    CLossyRelay relay(a, b, 1);
    relay.m_bFaults = false;
    Open(a, b, relay);
    // 40 ms round trips: loss detection time 40 + 10 ms, resend timeout 120 ms.
    ASSERT_NO_FATAL_FAILURE(OneRoundTrip(a, b, relay, 40000));
    ASSERT_EQ(120000000, a.m_pStream->GetResendTimeout());

    std::vector<TBytes> fromA;
    a.m_tsSender.m_fnForward = [&](const TBytes& bytes) { fromA.push_back(bytes); };
    b.m_tsSender.m_fnForward = [&](const TBytes& bytes) { a.Deliver(bytes); };
    for (const char* text : {"def", "ghi", "jkl", "mno"}) // the first three are lost
        ASSERT_EQ(3, a.m_pStream->Send(text, 3, nullptr));
    ASSERT_EQ(4u, fromA.size());
    TBytes last = fromA.back();
    fromA.clear();
    CManualClock::Advance(40000);
    b.Deliver(last);
    b.m_thHub.Poll(); // "mno" acknowledged
    unsigned int resent = a.m_pStream->GetResentCount();

    CManualClock::Advance(10000 - 1);
    a.m_thHub.Poll();
    EXPECT_EQ(resent, a.m_pStream->GetResentCount());
    CManualClock::Advance(1);
    a.m_thHub.Poll();
    a.m_thHub.Poll();
    EXPECT_EQ(resent + 3, a.m_pStream->GetResentCount());
    ASSERT_EQ(3u, fromA.size());
    EXPECT_EQ('f', fromA[0].back());
    EXPECT_EQ('i', fromA[1].back());
    EXPECT_EQ('l', fromA[2].back());

    // All three lost again: their next sends wait for the doubled timeout, and the peer is
    // silent now, so the second and third wait half a round trip more each.
    fromA.clear();
    CManualClock::Advance(240000);
    a.m_thHub.Poll();
    EXPECT_EQ(resent + 4, a.m_pStream->GetResentCount());
    CManualClock::Advance(20000 - 1);
    a.m_thHub.Poll();
    EXPECT_EQ(resent + 4, a.m_pStream->GetResentCount());
    CManualClock::Advance(1);
    a.m_thHub.Poll();
    EXPECT_EQ(resent + 5, a.m_pStream->GetResentCount());
}

// Packets queued for room in flight leave with the acknowledgement that makes room, on the
// thread that handles it, in number order; the sending thread need not run first.
TEST(BiPacketStream, QueuedPacketsLeaveWithTheAcknowledgementThatMakesRoom)
{
    CPeer a(16, 1400, MANUAL_CLOCK), b(16, 1400, MANUAL_CLOCK);
    CLossyRelay relay(a, b, 1);
    relay.m_bFaults = false;
    Open(a, b, relay);

    std::vector<TBytes> fromA;
    a.m_tsSender.m_fnForward = [&](const TBytes& bytes) { fromA.push_back(bytes); };
    b.m_tsSender.m_fnForward = [&](const TBytes& bytes) { a.Deliver(bytes); };
    auto number = [](const TBytes& datagram) {
        return datagram[6] | (datagram[7] << 8) | (datagram[8] << 16) | (static_cast<unsigned int>(datagram[9]) << 24);
    };
    unsigned int first = a.m_pStream->GetNextOutputNumber();
    std::string text = PatternText(16 * 1100, 12);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(1100, a.m_pStream->Send(text.data() + i * 1100, 1100, nullptr));
    ASSERT_EQ(12u, fromA.size()); // three quarters of the window; four wait

    std::vector<TBytes> sent;
    sent.swap(fromA);
    for (const TBytes& datagram : sent)
        b.Deliver(datagram);
    b.m_thHub.Poll(); // the Multi-Ack reaches a, which sends the four at once
    ASSERT_EQ(4u, fromA.size());
    for (unsigned int i = 0; i < 4; ++i)
        EXPECT_EQ(first + 12 + i, number(fromA[i]));
    for (const TBytes& datagram : fromA)
        b.Deliver(datagram);
    fromA.clear();
    b.m_thHub.Poll();
    EXPECT_TRUE(a.m_pStream->IsEmptyOutputQueue());
    EXPECT_EQ(text, b.m_sReceived.substr(b.m_sReceived.size() - text.size()));
    EXPECT_EQ(0u, a.m_pStream->GetResentCount());
    a.m_thHub.Poll();
    EXPECT_TRUE(fromA.empty());
}
