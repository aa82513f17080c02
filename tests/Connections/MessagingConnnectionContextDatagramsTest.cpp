/*
 * Drives a messaging context as a datagram peer over a UDP socket on the loopback address, and
 * checks how its packet sender is made, aimed, used and dropped. The fixture hands the context a
 * hub, a logger and a connection provider; the context makes its sender when asked, and the bytes
 * sent come out at the fixture's own socket. Two tests feed in a late address answer by hand, one
 * to a datagram context and one to a stream context.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/DatagramTestSupport.h"
#include "Support/KeepingLogger.h"

using contexttest::CCountedContext;
using contexttest::CHubHolder;

namespace
{

class MessagingConnnectionContextDatagrams : public ::testing::Test
{
protected:
    // The provider gets its listener before the context can ask it for a socket. The reference
    // taken here is the fixture's own and is given back in the destructor.
    MessagingConnnectionContextDatagrams()
        : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger), m_pContext(new CCountedContext())
    {
        m_provider.SetSocketTrafficListener(&m_listener);
        m_provider.GetNetworkInterfaces()->Update();
        m_pContext->AddRef();
    }
    // The context goes first, while the hub, provider and logger it was given still exist. The
    // provider then lets go of the listener: members are destroyed in reverse order, so m_listener
    // dies before m_provider, which would otherwise keep a pointer to a destroyed object.
    ~MessagingConnnectionContextDatagrams() override
    {
        m_pContext->Disconnect();
        m_pContext->Release();
        m_hub->DisconnectEverything();
        m_provider.SetSocketTrafficListener(nullptr);
    }

    // A datagram peer context whose sender binds to 127.0.0.1.
    void SetUpDatagramPeer(const char* name, const char* address, int port)
    {
        m_pContext->SetUDPContextParameters(m_hub.Get(), true, name, address, port, &m_logger, &m_provider,
                                            ECF_VUZ_BINARY_ZLIB);
        // Port 0 leaves the choice of a free port to the system, so tests running side by side do
        // not collide. The port picked shows up later in GetLocalUDPPort.
        m_pContext->SetLocalUDPContextParameters("127.0.0.1", 0);
    }

    std::string Records()
    {
        std::wstring all = m_logger.AllXML();
        return std::string(all.begin(), all.end());
    }

    // Declared first and so destroyed last, because the hub and the context are both handed its
    // address.
    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
    // The provider outlives the listener (connections it holds unregister as they go).
    CSocketConnectionsProvider m_provider;
    CSocketTrafficListener m_listener;
    CMessagingConnnectionContext* m_pContext;
    datagram_test::CUdpSocket m_peer; // the datagram peer
};

} // namespace

TEST_F(MessagingConnnectionContextDatagrams, AnInitialisedSenderIsAimedAtADottedPeerAndReachesIt)
{
    ASSERT_NE(0, m_peer.GetPort());
    // The address is left empty, so the numeric one has to come from the name.
    SetUpDatagramPeer("127.0.0.1", "", m_peer.GetPort());
    CStickyScope none;
    EXPECT_EQ(nullptr, m_pContext->GetPacketsSender(none));

    bool targetSet = false;
    ASSERT_TRUE(m_pContext->InitPacketsSender(targetSet)) << Records();
    EXPECT_TRUE(targetSet);
    // The dotted name answered at once and became the numeric address.
    EXPECT_EQ("127.0.0.1", m_pContext->GetPacketRemoteAddress());
    EXPECT_NE(0, m_pContext->GetLocalUDPPort());

    CStickyScope scope;
    IPacketsSender* sender = m_pContext->GetPacketsSender(scope);
    ASSERT_NE(nullptr, sender);
    // The length is given because the second byte is NUL: 4 bytes, a space and 8 letters make 13.
    // Built from the literal alone, the string would end after its first byte.
    const std::string bytes("\x01\x00\xfe\x7f datagram", 13);
    EXPECT_EQ(13, sender->Send(bytes.data(), 13, nullptr, nullptr));
    EXPECT_EQ(bytes, m_peer.ReceiveText());

    // A second call keeps the same sender.
    ASSERT_TRUE(m_pContext->InitPacketsSender(targetSet));
    CStickyScope again;
    EXPECT_EQ(sender, m_pContext->GetPacketsSender(again));
}

TEST_F(MessagingConnnectionContextDatagrams, DisconnectingTheSenderLeavesNone)
{
    SetUpDatagramPeer("127.0.0.1", "127.0.0.1", m_peer.GetPort());
    bool targetSet = false;
    ASSERT_TRUE(m_pContext->InitPacketsSender(targetSet));
    m_pContext->DisconnectPacketsSender();
    CStickyScope scope;
    EXPECT_EQ(nullptr, m_pContext->GetPacketsSender(scope));
    // No sender is left by now, so this checks that a repeated disconnect does no harm; getting
    // past the call is the whole test.
    m_pContext->DisconnectPacketsSender();
}

TEST_F(MessagingConnnectionContextDatagrams, WithoutAProviderNoSenderIsMade)
{
    m_pContext->SetUDPContextParameters(m_hub.Get(), true, "127.0.0.1", "", m_peer.GetPort(), &m_logger, nullptr,
                                        ECF_VUZ_BINARY_ZLIB);
    // Starts as true so that the check below shows the failing call itself wrote false.
    bool targetSet = true;
    EXPECT_FALSE(m_pContext->InitPacketsSender(targetSet));
    EXPECT_FALSE(targetSet);
}

// A late answer fills only empty addresses: the reliable one unless the context is datagram
// only, the packet one (and the sender's aim) unless it is stream only.
TEST_F(MessagingConnnectionContextDatagrams, ALateAnswerFillsOnlyTheEmptyAddressesOfItsTransport)
{
    ASSERT_NE(0, m_peer.GetPort());
    SetUpDatagramPeer("127.0.0.1", "", m_peer.GetPort());
    bool targetSet = false;
    ASSERT_TRUE(m_pContext->InitPacketsSender(targetSet));
    // The peer is now known by a name whose lookup is under way (no query is made here).
    m_pContext->SetRemoteAddress("peer-name");
    // Naming a new peer emptied the old numeric address; otherwise the answer below would find
    // nothing to fill.
    EXPECT_EQ("", m_pContext->GetPacketRemoteAddress());

    m_pContext->HandleAddressResolved("127.0.0.1", nullptr);
    EXPECT_EQ("127.0.0.1", m_pContext->GetPacketRemoteAddress());
    EXPECT_EQ("", m_pContext->GetReliableRemoteAddress());
    int at = m_logger.Find(L"Target address resolved");
    ASSERT_GE(at, 0);
    EXPECT_EQ(IBaseLogger::SEV_WARNING, m_logger.SeverityOf(static_cast<size_t>(at)));
    EXPECT_TRUE(m_logger.Has(std::wstring(L"peer-name")));
    CStickyScope scope;
    IPacketsSender* sender = m_pContext->GetPacketsSender(scope);
    ASSERT_NE(nullptr, sender);
    const std::string bytes("aimed", 5);
    EXPECT_EQ(5, sender->Send(bytes.data(), 5, nullptr, nullptr));
    EXPECT_EQ(bytes, m_peer.ReceiveText());

    // A second answer replaces nothing.
    m_pContext->HandleAddressResolved("127.0.0.2", nullptr);
    EXPECT_EQ("127.0.0.1", m_pContext->GetPacketRemoteAddress());
}

TEST_F(MessagingConnnectionContextDatagrams, ALateAnswerOnAStreamOnlyContextFillsTheReliableAddress)
{
    contexttest::CCountedMemoryConnection* connection = new contexttest::CCountedMemoryConnection();
    CStickyScope hold(connection);
    // Makes the context stream only, which is why its packet address stays empty below.
    m_pContext->SetTransportProtocol(ETLP_TCP);
    m_pContext->SetTCPContextParameters(m_hub.Get(), connection, false, "stream-peer", "", 40000, false, &m_logger,
                                        &m_provider, ECF_VUZ_XML, false);
    m_pContext->HandleAddressResolved("127.0.0.3", nullptr);
    EXPECT_EQ("127.0.0.3", m_pContext->GetReliableRemoteAddress());
    EXPECT_EQ("", m_pContext->GetPacketRemoteAddress());
    EXPECT_EQ(0, m_pContext->GetReconnectAttempts());
    EXPECT_TRUE(m_logger.Has(std::wstring(L"stream-peer")));
}
