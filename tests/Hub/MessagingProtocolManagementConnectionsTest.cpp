/*
 * Runs a hub's server on loopback ports and checks, from the peers' side, that connection contexts
 * come and go with their connections. The fixture starts the server and two input threads before a
 * test body runs, and most tests then open real TCP clients, send whole or partial messages and
 * end the connection in some way. The server works on other threads, so results are mostly polled
 * with a wait, through the hub's connection count and the text it logs. The last test calls the
 * hub directly and reads the datagram it sends back.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/HubTestSupport.h"
#include "Support/KeepingLogger.h"
#include "Support/ReservedPort.h"
#include "Support/WaitUntil.h"
#include "Wire/BinaryPacketFields.h"

namespace
{

using testsupport::WaitUntil;

using hubtest::CClient;

// A fatal assertion in SetUp keeps the test body from running, so the tests can rely on a started
// server and both input threads.
class MessagingProtocolManagementConnections : public hubtest::CHubTest
{
protected:
    // This is only the starting log level; tests that count log entries lower it first.
    MessagingProtocolManagementConnections() : CHubTest(IBaseLogger::SEV_STATUS) {}

    void SetUp() override
    {
        CHubTest::SetUp();
        ASSERT_NE(0, m_tcpPort.Port());
        ASSERT_NE(0, m_udpPort.Port());
        ASSERT_TRUE(m_pHub->StartServer(&m_provider, "127.0.0.1", m_tcpPort.Port(), m_udpPort.Port()))
            << std::string(m_logger.AllXML().begin(), m_logger.AllXML().end());
        ASSERT_EQ(2, m_pHub->StartInputThreads(&m_listener, 2));
    }

    // Input threads change this number while the test runs, so the tests poll it rather than read
    // it once.
    int Contexts() { return m_pHub->GetConnectionsSet()->GetNumConnections(); }
    // Counts log entries, not calls, so the result depends on the log level and on when the log
    // was last cleared.
    int Dispatched() { return m_logger.Count(std::wstring(L"HandleCaptureDeviceEvent")); }

    testsupport::CReservedPort m_tcpPort;
    testsupport::CReservedPort m_udpPort;
};

} // namespace

// Label "threads": MessagingProtocolManagementConnections.*
TEST_F(MessagingProtocolManagementConnections, EachConnectionHasOneContextThatEveryEndReleases)
{
    m_logger.SetLowest(IBaseLogger::SEV_UNDEFINED);
    const std::string message = contexttest::EventMessage();
    // A prefix without its end, which leaves the server waiting for the rest of the message.
    const std::string half = message.substr(0, message.size() / 2);
    enum EEnd
    {
        PEER_CLOSE,
        PEER_RESET,
        SERVER_DISCONNECT,
        OVERSIZED_MESSAGE
    };
    struct SCase
    {
        const char* m_szName;
        bool m_bWholeMessageFirst;
        EEnd m_eEnd;
    };
    // All the cases leave an unfinished half behind. The first sends a complete message ahead of
    // it, so it expects one dispatch and the others none.
    const SCase cases[] = {
        {"peer close after a message", true, PEER_CLOSE},
        {"peer close in the middle of a message", false, PEER_CLOSE},
        {"reset in the middle of a message", false, PEER_RESET},
        {"server disconnect in the middle of a message", false, SERVER_DISCONNECT},
        {"error in the middle of a message", false, OVERSIZED_MESSAGE},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        // The counts below are exact per case; without clearing, the second case would find two
        // connection beginnings instead of one.
        m_logger.Clear();
        CClient client(m_tcpPort.Port());
        ASSERT_TRUE(client.Connected());
        // The context must be seen to exist first, or the later wait for zero could succeed before
        // the server had taken the connection.
        ASSERT_TRUE(WaitUntil([&]() { return Contexts() == 1; }));
        ASSERT_TRUE(client.Send(c.m_bWholeMessageFirst ? message + half : half));
        if (c.m_bWholeMessageFirst)
        {
            EXPECT_TRUE(WaitUntil([&]() { return Dispatched() == 1; }));
        }
        switch (c.m_eEnd)
        {
        case PEER_CLOSE:
            client.Close();
            break;
        case PEER_RESET:
            client.Reset();
            break;
        case SERVER_DISCONNECT:
            // The half message has been taken in before the server lets the client go.
            EXPECT_TRUE(WaitUntil([&]() { return m_logger.Has(std::wstring(L"XML String token search")); }));
            EXPECT_EQ(1, m_pHub->DisconnectRemoteClients());
            EXPECT_TRUE(client.SeesEnd());
            break;
        case OVERSIZED_MESSAGE:
            // The pending half plus this many characters exceeds the limit, and a run of 'a' can't
            // complete the message. The send result is ignored because the server may end the
            // connection before taking it all.
            client.Send(std::string(CMessagingConnnectionContext::MAX_XML_MESSAGE_SIZE, 'a'));
            EXPECT_TRUE(client.SeesEnd());
            EXPECT_TRUE(m_logger.Has(std::wstring(L"XML message too long")));
            break;
        }
        EXPECT_TRUE(WaitUntil([&]() { return Contexts() == 0; }));
        // Checked once the context is gone, so a half message dispatched during the teardown would
        // show up here too.
        EXPECT_EQ(c.m_bWholeMessageFirst ? 1 : 0, Dispatched());
        EXPECT_EQ(1, m_logger.Count(std::wstring(L"Reliable Connection Beginning")));
    }
}

TEST_F(MessagingProtocolManagementConnections, ConnectionsAtOnceHaveAContextEach)
{
    m_logger.SetLowest(IBaseLogger::SEV_UNDEFINED);
    std::vector<std::unique_ptr<CClient>> clients;
    for (int i = 0; i < 4; ++i)
    {
        clients.emplace_back(new CClient(m_tcpPort.Port()));
        ASSERT_TRUE(clients.back()->Connected());
    }
    // All four contexts must exist together before anything is sent, so that the messages meet
    // connections open at the same time.
    ASSERT_TRUE(WaitUntil([&]() { return Contexts() == 4; }));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(clients[static_cast<size_t>(i)]->Send(contexttest::EventMessage(i + 1)));
    EXPECT_TRUE(WaitUntil([&]() { return Dispatched() == 4; }));
    EXPECT_EQ(4, m_logger.Count(std::wstring(L"Received: vuz:CaptureDeviceEvent")));
    // Destroying the client objects is what ends the connections here.
    clients.clear();
    EXPECT_TRUE(WaitUntil([&]() { return Contexts() == 0; }));
}

TEST_F(MessagingProtocolManagementConnections, ARefusedFirstByteEndsTheConnectionAndItsContext)
{
    // Set before the client connects, so that the setting already holds when the first byte
    // arrives.
    m_pHub->AllowSecureConnections(false);
    CClient client(m_tcpPort.Port());
    ASSERT_TRUE(client.Connected());
    // These bytes open a TLS handshake record. None is zero, so the literal reaches the server as
    // three bytes.
    ASSERT_TRUE(client.Send("\x16\x03\x01"));
    EXPECT_TRUE(client.SeesEnd());
    EXPECT_TRUE(WaitUntil([&]() { return Contexts() == 0; }));
    EXPECT_TRUE(m_logger.Has(std::wstring(L"SSL connection ignored")));
}

TEST_F(MessagingProtocolManagementConnections, ContextsReleasedWhilePeersSendAndClose)
{
    // Peers send, close and reset while the server lets every client go again and again:
    // no event may reach a context that has been let go.
    const std::string message = contexttest::EventMessage();
    std::atomic<bool> done(false);
    std::atomic<int> connections(0);
    std::vector<std::thread> peers;
    for (int t = 0; t < 6; ++t)
    {
        // The index t is captured by value because the loop changes it while the threads run; the
        // rest is shared by reference and outlives them through the joins below.
        peers.emplace_back([&, t]() {
            for (int i = 0; i < 40; ++i)
            {
                CClient client(m_tcpPort.Port());
                if (!client.Connected())
                    continue;
                ++connections;
                for (int k = 0; k < 3; ++k)
                {
                    // Splitting at byte 20 makes a message arrive in two sends. A failed send is
                    // expected here, since the server may already have dropped the client.
                    if (!client.Send(message.substr(0, 20)) || !client.Send(message.substr(20)))
                        break;
                }
                // Leaves a tail of varying length: with i = 2 and t = 3 it is 17 bytes, given a
                // longer message, and the odd sum 5 then picks a reset. With both at 0 it is empty
                // and the client closes.
                client.Send(message.substr(0, (i * 7 + t) % message.size()));
                if ((i + t) % 2)
                    client.Reset();
                else
                    client.Close();
            }
        });
    }
    std::thread server([&]() {
        while (!done.load())
        {
            m_pHub->DisconnectRemoteClients();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Peers are joined before the flag is set, so disconnects go on for as long as any peer is
    // running.
    for (std::thread& peer : peers)
        peer.join();
    done = true;
    server.join();
    // Guards against a pass in which no client ever connected.
    EXPECT_GT(connections.load(), 0);
    EXPECT_TRUE(WaitUntil([&]() { return Contexts() == 0; }));
}

namespace
{

// A datagram listener as the packet entry sees it: its senders are the provider's own.
class CReceiverDouble : public IPacketsReceiver
{
public:
    explicit CReceiverDouble(INetworkConnectionsProvider* provider) : m_pProvider(provider) {}
    // Fixed counts: the double lives on the test's stack, so releasing it must not delete it.
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    void Disconnect() override {}
    IPacketsSender* CreatePacketsSender() override { return m_pProvider ? m_pProvider->CreatePacketsSender() : nullptr; }
    int GetPortNumber() override { return 0; }
    const char* GetListenAddress() override { return "127.0.0.1"; }
    const wchar_t* GetInterfaceName() override { return L""; }

private:
    INetworkConnectionsProvider* m_pProvider;
};

} // namespace

TEST_F(MessagingProtocolManagementConnections, AnUnknownDatagramSenderIsAnsweredWithASessionReset)
{
    m_logger.SetLowest(IBaseLogger::SEV_UNDEFINED);
    int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still zero, so the system picks a free one, which getsockname
    // then reads back.
    ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    socklen_t length = sizeof(address);
    getsockname(peer, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);

    CReceiverDouble receiver(&m_provider);
    // The values 13 and 40 are looked up again below as the logged Type and Size.
    EXPECT_TRUE(m_pHub->ResetBackUDPSender(&receiver, "127.0.0.1", port, 13, 40));
    pollfd ready{peer, POLLIN, 0};
    // Waits at most five seconds, so a missing answer fails the test instead of blocking in recv.
    ASSERT_EQ(1, poll(&ready, 1, 5000));
    char buffer[256];
    ssize_t received = recv(peer, buffer, sizeof(buffer), 0);
    close(peer);
    SBinaryPacketFields packet;
    ASSERT_EQ(0, packet.ReadItemsFromPacket(buffer, static_cast<int>(received)));
    EXPECT_EQ(SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PART, packet.m_bptPacketType);
    EXPECT_EQ(16u, packet.m_uiFlags);
    EXPECT_EQ(0, packet.m_iPayloadLength);
    int at = m_logger.Find(L"Invalid context packet rejection");
    // A negative index must stop the test here, before the cast to size_t turns it into a huge
    // one.
    ASSERT_GE(at, 0);
    EXPECT_EQ(L"13", m_logger.Parameter(static_cast<size_t>(at), L"Type"));
    EXPECT_EQ(L"40", m_logger.Parameter(static_cast<size_t>(at), L"Size"));

    // A listener that cannot make a sender: nothing is sent.
    CReceiverDouble none(nullptr);
    EXPECT_FALSE(m_pHub->ResetBackUDPSender(&none, "127.0.0.1", port, 13, 40));
}
