/*
 * Runs two stream peers against each other over real UDP sockets on the loopback address. A
 * datagram read by an input thread goes from a listener through CPeerParser into the peer's
 * stream, while one sending thread polls both hubs to push data out. The listeners start first
 * because each sender needs the other side's port number. The main thread writes, waits and
 * compares, reading received text through a locked copy.
 */
#include "Wire/BiPacketStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Support/DatagramTestSupport.h"
#include "Network/DatagramsListener.h"
#include "Network/SocketTrafficListener.h"
#include "Support/PacketStreamTestSupport.h"

using namespace stream_test;

namespace
{

// The hub's datagram entry for one peer: every datagram goes to the peer's stream.
class CPeerParser : public IPacketParser
{
public:
    explicit CPeerParser(CPeer& peer) : m_pPeer(peer) {}
    void ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*, int, const void* data, int length,
                       IReturnablePacket* packet) override
    {
        // Deliver gets its own copy of the bytes, so the packet can go back to its owner as soon
        // as the call returns.
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        m_pPeer.Deliver(TBytes(bytes, bytes + length));
        if (packet)
            packet->ReturnPacket();
    }
    IReturnablePacket* AllocatePacketBuffer(void**, int*) override { return nullptr; }

private:
    CPeer& m_pPeer;
};

// Returns a copy made while the peer's mutex is held, because input threads may be appending to
// the text when the test looks at it.
std::string Received(CPeer& peer)
{
    std::lock_guard<std::recursive_mutex> guard(peer.m_mutex);
    return peer.m_sReceived;
}

} // namespace

// Label "threads": BiPacketStreamUdp.*
// Two streams on 127.0.0.1, each behind a datagram listener polled by input threads, with a
// sending thread that runs their schedulers: a large exchange in both directions arrives
// whole and in order, and the End closes the other side.
TEST(BiPacketStreamUdp, ExchangeOverLoopbackSockets)
{
    datagram_test::CInputThreads* input = nullptr;
    CSocketTrafficListener traffic;
    datagram_test::CTestProvider provider(&traffic);
    CPeer a(128, 700), b(128, 700);
    CPeerParser parserA(a), parserB(b);

    auto start = [&](IPacketParser* parser) {
        CDatagramsListener* listener = new AutoDeleteThreadObjectImpl<CDatagramsListener>();
        listener->SetProvider(&provider, &traffic);
        listener->SetParser(parser);
        // Port 0 lets the system pick a free port, so the number has to be read back with
        // GetPortNumber before a sender can be aimed at it.
        EXPECT_TRUE(listener->StartListener(nullptr, "127.0.0.1", 0, true, false));
        return listener;
    };
    datagram_test::CHeld<CDatagramsListener> listenerA(start(&parserA));
    datagram_test::CHeld<CDatagramsListener> listenerB(start(&parserB));
    datagram_test::CHeld<IPacketsSender> senderA(listenerA->CreatePacketsSender());
    datagram_test::CHeld<IPacketsSender> senderB(listenerB->CreatePacketsSender());
    ASSERT_TRUE(senderA->SetTarget("127.0.0.1", false, false, listenerB->GetPortNumber()));
    ASSERT_TRUE(senderB->SetTarget("127.0.0.1", false, false, listenerA->GetPortNumber()));
    a.m_pStream->SetPacketsSender(senderA.Get());
    b.m_pStream->SetPacketsSender(senderB.Get());

    std::atomic<bool> stop{false};
    std::thread sending([&] {
        // The thread sleeps only when the two Poll results add up to 2 or less; a higher sum
        // starts the next round at once.
        while (!stop)
            if (a.m_thHub.Poll() + b.m_thHub.Poll() <= 2)
                std::this_thread::sleep_for(std::chrono::microseconds(300));
    });
    input = new datagram_test::CInputThreads(&traffic, 2);

    ASSERT_TRUE(a.m_pStream->Connect("127.0.0.1", false, listenerB->GetPortNumber(), nullptr));
    EXPECT_TRUE(datagram_test::WaitFor(
        [&] {
            return a.m_pStream->GetConnectionStatus() == IConnection::CS_CONNECTION_OPEN &&
                   b.m_pStream->GetConnectionStatus() == IConnection::CS_CONNECTION_OPEN;
        },
        20000));

    std::string toB = PatternText(400000, 21), toA = PatternText(150000, 22);
    size_t offsetA = 0, offsetB = 0;
    // The condition also drives the exchange: every evaluation offers both peers more text before
    // it compares sizes. Sizes only end the wait; the content is compared afterwards.
    bool done = datagram_test::WaitFor(
        [&] {
            a.Write(toB, offsetA, 4000);
            b.Write(toA, offsetB, 700);
            return Received(b).size() >= toB.size() && Received(a).size() >= toA.size();
        },
        120000);
    EXPECT_TRUE(done) << offsetA << " " << Received(b).size() << " " << offsetB << " " << Received(a).size();
    EXPECT_TRUE(Received(b) == toB);
    EXPECT_TRUE(Received(a) == toA);
    EXPECT_TRUE(datagram_test::WaitFor(
        [&] { return a.m_pStream->IsEmptyOutputQueue() && b.m_pStream->IsEmptyOutputQueue(); }, 20000));
    // Checked once both output queues are empty, when each accepted send must have had exactly one
    // completion call.
    EXPECT_EQ(a.m_iAcceptedSends, a.m_chHandler.m_iCalls.load());

    a.m_pStream->Disconnect();
    EXPECT_TRUE(datagram_test::WaitFor(
        [&] { return b.m_pStream->GetConnectionStatus() == IConnection::CS_CONNECTION_CLOSED; }, 20000));

    // The threads use the peers and listeners of this frame, so both kinds are stopped before the
    // listeners disconnect and the locals go away.
    stop = true;
    sending.join();
    input->Stop();
    delete input;
    listenerA->Disconnect();
    listenerB->Disconnect();
}
