/*
 * Exercises a UDP sender obtained from a test provider by sending real datagrams to peer sockets
 * on the loopback address. Each test sets a target, sends, and then compares three views of the
 * outcome: the return value of Send, the completion recorded by the handler, and what the peer
 * received. The cases cover dotted addresses, names that are unresolved or still pending, an
 * oversized datagram and a change of target. The last one runs in its own network namespace, with
 * a fake name server supplying the answer.
 */
#include "Network/DatagramSender.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "Support/DatagramTestSupport.h"
#include "Support/ProcessKeepingLogger.h"
#include "FakeNameServer.h"
#include "NetworkNamespace.h"

using namespace datagram_test;
using testsupport::CProcessKeepingLogger;

namespace
{

// Keeps every completion a sender reports.
class CRecordingTransportHandler : public IDataTransportHandler
{
public:
    // Holds the reported pointer, not a copy of the bytes, so it may be compared as an address but
    // read only while the sending test's buffer is alive.
    struct SDone
    {
        const void* m_pData;
        int m_iLength;
        int m_iResult;
    };

    // Appends in call order, so index 0 is the oldest completion and back() the latest.
    bool HandleTransportDone(const void* data, int length, int result) override
    {
        m_vDone.push_back({data, length, result});
        return true;
    }

    std::vector<SDone> m_vDone;
};

class DatagramSenderTest : public ::testing::Test
{
protected:
    DatagramSenderTest() : m_tpProvider(&m_stlTraffic) {}

    // Must stay declared before the provider: members are constructed in this order and destroyed
    // in reverse, so the listener outlives the provider that was given its address.
    CSocketTrafficListener m_stlTraffic;
    CTestProvider m_tpProvider;
};

// Label "threads": DatagramSenderTest.*
TEST_F(DatagramSenderTest, DottedTargetIsKnownAtOnceAndTheFirstSendOpensTheSocket)
{
    CUdpSocket peer;
    CHeld<IPacketsSender> sender(m_tpProvider.CreatePacketsSender());
    EXPECT_TRUE(sender->SetTarget("127.0.0.1", false, false, peer.GetPort()));
    EXPECT_STREQ("127.0.0.1", sender->GetPreciseRemoteAddress());
    EXPECT_FALSE(sender->IsReadyToSend());
    EXPECT_EQ(0, sender->GetLocalPortNumber());

    CRecordingTransportHandler handler;
    const char payload[] = "first datagram";
    // 14 counts the text without its terminating null; the array itself has 15 bytes.
    EXPECT_EQ(14, sender->Send(payload, 14, &handler, nullptr));
    EXPECT_TRUE(sender->IsReadyToSend());
    // The completion is expected as soon as Send returns, so there is no waiting here.
    ASSERT_EQ(1u, handler.m_vDone.size());
    // Compares addresses, not text: the handler must get back the very buffer passed to Send.
    EXPECT_EQ(payload, handler.m_vDone[0].m_pData);
    EXPECT_EQ(14, handler.m_vDone[0].m_iLength);
    EXPECT_EQ(TR_COMPLETE, handler.m_vDone[0].m_iResult);

    std::vector<unsigned char> data;
    sockaddr_in from{};
    ASSERT_TRUE(peer.Receive(data, from));
    EXPECT_EQ("first datagram", std::string(data.begin(), data.end()));

    // Disconnect returns to idle; the next send opens a new socket towards the same target.
    sender->Disconnect();
    EXPECT_FALSE(sender->IsReadyToSend());
    EXPECT_EQ(3, sender->Send("abc", 3, nullptr, nullptr));
    ASSERT_TRUE(peer.Receive(data, from));
    EXPECT_EQ("abc", std::string(data.begin(), data.end()));
}

TEST_F(DatagramSenderTest, ZeroLengthDatagramIsSentAndReportedComplete)
{
    CUdpSocket peer;
    CHeld<IPacketsSender> sender(m_tpProvider.CreatePacketsSender());
    ASSERT_TRUE(sender->SetTarget("127.0.0.1", false, false, peer.GetPort()));
    CRecordingTransportHandler handler;
    // An unresolved target also makes Send return 0, so only the result code and the peer's
    // receipt tell an empty datagram from one not sent.
    EXPECT_EQ(0, sender->Send("", 0, &handler, nullptr));
    ASSERT_EQ(1u, handler.m_vDone.size());
    EXPECT_EQ(0, handler.m_vDone[0].m_iLength);
    EXPECT_EQ(TR_COMPLETE, handler.m_vDone[0].m_iResult);
    // Starts with one byte so that the final check for emptiness proves Receive replaced the
    // contents.
    std::vector<unsigned char> data{1};
    sockaddr_in from{};
    ASSERT_TRUE(peer.Receive(data, from));
    EXPECT_TRUE(data.empty());
}

TEST_F(DatagramSenderTest, NameWithoutResolutionIsNeverSent)
{
    CHeld<IPacketsSender> sender(m_tpProvider.CreatePacketsSender());
    // With false as the second argument the name is not looked up, which the DNS call count of 0
    // confirms at the end.
    EXPECT_FALSE(sender->SetTarget("peer.vuz.test", false, false, 5000));
    CRecordingTransportHandler handler;
    // Sending twice shows that the first refusal changes nothing: each attempt gets its own
    // completion.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(0, sender->Send("x", 1, &handler, nullptr));
    ASSERT_EQ(2u, handler.m_vDone.size());
    for (const auto& done : handler.m_vDone)
    {
        EXPECT_EQ(0, done.m_iLength);
        EXPECT_EQ(TR_TARGET_UNKNOWN, done.m_iResult);
    }
    EXPECT_FALSE(sender->IsReadyToSend());
    EXPECT_STREQ("", sender->GetPreciseRemoteAddress());
    EXPECT_EQ(0, m_tpProvider.m_iDNSCalls.load());
}

TEST_F(DatagramSenderTest, GeneralBroadcastAddressCountsAsAnAddress)
{
    // Only the target is set: nothing is sent to it.
    CHeld<IPacketsSender> sender(m_tpProvider.CreatePacketsSender());
    // This address has the same bits as INADDR_NONE, the error value of inet_addr, so a parser
    // relying on that value would mistake it for a name.
    EXPECT_TRUE(sender->SetTarget("255.255.255.255", false, true, 137));
    EXPECT_STREQ("255.255.255.255", sender->GetPreciseRemoteAddress());
}

TEST_F(DatagramSenderTest, FailedSendIsReportedWithTheErrorAndLogged)
{
    CProcessKeepingLogger logger;
    CUdpSocket peer;
    CHeld<IPacketsSender> sender(m_tpProvider.CreatePacketsSender());
    ASSERT_TRUE(sender->SetTarget("127.0.0.1", false, false, peer.GetPort()));
    // An IPv4 UDP datagram carries at most 65507 bytes of payload, so the system refuses 70000
    // with EMSGSIZE.
    std::vector<char> tooLarge(70000, 'z');
    CRecordingTransportHandler handler;
    EXPECT_EQ(-1, sender->Send(tooLarge.data(), static_cast<int>(tooLarge.size()), &handler, nullptr));
    ASSERT_EQ(1u, handler.m_vDone.size());
    EXPECT_EQ(-1, handler.m_vDone[0].m_iLength);
    // On a socket failure the result carries the errno value rather than a TR_ code.
    EXPECT_EQ(EMSGSIZE, handler.m_vDone[0].m_iResult);
    ASSERT_EQ(1u, logger.Lines().size());
    // 90 is the Linux number for EMSGSIZE; the expected text depends on the platform.
    EXPECT_EQ("Failed to send UDP packet: socket error 90 = Message too long", logger.Lines()[0]);

    // Nothing ended: the next send goes out.
    EXPECT_EQ(2, sender->Send("ok", 2, &handler, nullptr));
    EXPECT_EQ(TR_COMPLETE, handler.m_vDone[1].m_iResult);
}

TEST_F(DatagramSenderTest, NewTargetPendingResolutionDoesNotReceiveTheOldTargetsDatagrams)
{
    CUdpSocket oldPeer;
    CHeld<IPacketsSender> sender(m_tpProvider.CreatePacketsSender());
    ASSERT_TRUE(sender->SetTarget("127.0.0.1", false, false, oldPeer.GetPort()));
    // Opens the socket towards the old peer first, so the later refusal is checked on a sender
    // that has already been sending.
    ASSERT_EQ(1, sender->Send("1", 1, nullptr, nullptr));
    std::vector<unsigned char> data;
    sockaddr_in from{};
    ASSERT_TRUE(oldPeer.Receive(data, from));

    // No name server: the new name stays unresolved.
    EXPECT_FALSE(sender->SetTarget("elsewhere.vuz.test", true, false, oldPeer.GetPort()));
    CRecordingTransportHandler handler;
    EXPECT_EQ(0, sender->Send("2", 1, &handler, nullptr));
    ASSERT_EQ(1u, handler.m_vDone.size());
    EXPECT_EQ(TR_TARGET_UNKNOWN, handler.m_vDone[0].m_iResult);
    EXPECT_TRUE(oldPeer.ReceivesNothing());

    // The same target again keeps its address.
    ASSERT_TRUE(sender->SetTarget("127.0.0.1", false, false, oldPeer.GetPort()));
    ASSERT_TRUE(sender->SetTarget("127.0.0.1", false, false, oldPeer.GetPort()));
    EXPECT_EQ(1, sender->Send("3", 1, nullptr, nullptr));
    ASSERT_TRUE(oldPeer.Receive(data, from));
    EXPECT_EQ("3", std::string(data.begin(), data.end()));
}

TEST_F(DatagramSenderTest, PendingNameIsSentToOnceTheAnswerArrives)
{
    // The name server must be on port 53: the test's own network namespace has it free.
    CTestNetworkNamespace ns;
    SKIP_WITHOUT_NAMESPACE(ns);
    // A new network namespace starts with its loopback interface down, and both the name server
    // and the peer need it.
    ASSERT_TRUE(ns.Ip("link set lo up"));
    m_tpProvider.m_vNameServers = {"127.0.0.1"};
    CInputThreads threads(&m_stlTraffic);
    // A failing ASSERT inside the lambda leaves only the lambda, so the check of entered below
    // still runs.
    bool entered = ns.RunInside([&]() {
        CFakeNameServer server("127.0.0.1", 53);
        ASSERT_TRUE(server.IsBound());
        CUdpSocket peer;
        CHeld<IPacketsSender> sender(m_tpProvider.CreatePacketsSender());
        // False here means that the address is not known yet; the lookup has started, as the query
        // received next shows.
        EXPECT_FALSE(sender->SetTarget("peer.vuz.test", true, false, peer.GetPort()));
        SDnsQuery query;
        ASSERT_TRUE(server.ReceiveQuery(query));
        EXPECT_EQ("peer.vuz.test", query.m_sName);

        CRecordingTransportHandler handler;
        EXPECT_EQ(0, sender->Send("early", 5, &handler, nullptr));
        ASSERT_EQ(1u, handler.m_vDone.size());
        EXPECT_EQ(TR_TARGET_UNKNOWN, handler.m_vDone[0].m_iResult);
        EXPECT_TRUE(server.ReceivesNothingWithin(100));  // still pending: not asked again

        ASSERT_TRUE(server.Reply(query, AnswerA(query, "127.0.0.1")));
        int sent = 0;
        // The answer is processed asynchronously, so sending is retried until it returns 4. Every
        // attempt made too early adds another completion, which is why the next check uses back()
        // and not a fixed index.
        EXPECT_TRUE(WaitFor([&] { return (sent = sender->Send("late", 4, &handler, nullptr)) == 4; }));
        EXPECT_EQ(TR_COMPLETE, handler.m_vDone.back().m_iResult);
        EXPECT_STREQ("127.0.0.1", sender->GetPreciseRemoteAddress());
        std::vector<unsigned char> data;
        sockaddr_in from{};
        ASSERT_TRUE(peer.Receive(data, from));
        EXPECT_EQ("late", std::string(data.begin(), data.end()));
        // Refused sends are dropped, not queued: neither "early" nor a failed retry may turn up
        // after "late".
        EXPECT_TRUE(peer.ReceivesNothing(100));
    });
    EXPECT_TRUE(entered);
}

} // namespace
