#include "Network/ConnectionsServer.h"

#include <gtest/gtest.h>

#include "Network/ReliableConnection.h"
#include "Support/TcpTestSupport.h"

using namespace tcptest;

namespace
{

typedef IConnectionProtocolManagement ICPM;

class ConnectionsServerTest : public ::testing::Test, public CTcpFixtureBase
{
protected:
    ConnectionsServerTest() : CTcpFixtureBase(2) {}

    void TearDown() override
    {
        StopInput();
        for (IConnectionsListener* server : m_vServers)
        {
            server->Disconnect();
            server->Release();
        }
        m_rrReceiver.ReleaseAll();
        for (int fd : m_viFds)
            close(fd);
    }

    IConnectionsListener* Start(const char* address, int& port)
    {
        IConnectionsListener* server = m_scpProvider.AcceptConnections(address, &port, &m_rrReceiver);
        if (server != nullptr)
        {
            server->AddRef();
            m_vServers.push_back(server);
        }
        return server;
    }

    CRecordingReceiver m_rrReceiver;
    std::vector<IConnectionsListener*> m_vServers;
    std::vector<int> m_viFds;
};

TEST_F(ConnectionsServerTest, PortZeroIsChosenByTheSystemAndWrittenBack)
{
    for (const char* address : {"127.0.0.1", "", static_cast<const char*>(nullptr)})
    {
        SCOPED_TRACE(address != nullptr ? address : "null");
        int port = 0;
        IConnectionsListener* server = Start(address, port);
        ASSERT_NE(nullptr, server);
        EXPECT_GT(port, 0);
        EXPECT_EQ(port, server->GetPortNumber());
        int client = ConnectPlain(port);
        EXPECT_GE(client, 0);
        m_viFds.push_back(client);
    }
}

TEST_F(ConnectionsServerTest, AcceptedConnectionStartsIncomingAndHearsWriteOnce)
{
    int port = 0;
    ASSERT_NE(nullptr, Start("127.0.0.1", port));
    StartInput();
    int client = ConnectPlain(port);
    ASSERT_GE(client, 0);
    m_viFds.push_back(client);
    ASSERT_TRUE(WaitUntil([&] { return m_rrReceiver.CountAll(ICPM::CE_WRITE) == 1; }));

    std::vector<SEvent> events = m_rrReceiver.Events();
    ASSERT_EQ(2u, events.size());
    const SEvent& start = events[0];
    EXPECT_EQ(ICPM::CE_START, start.m_eEvent);
    EXPECT_TRUE(start.m_bIncoming);
    EXPECT_EQ("127.0.0.1", start.m_sRemoteHost);
    EXPECT_EQ("127.0.0.1", start.m_sRemoteAddress);
    EXPECT_EQ(LocalPortOf(client), start.m_iRemotePort);
    EXPECT_EQ("127.0.0.1", start.m_sLocalAddress);
    EXPECT_EQ(port, start.m_iLocalPort);
    EXPECT_EQ(&m_scpProvider, start.m_pncpProvider);
    EXPECT_EQ(ICPM::CE_WRITE, events[1].m_eEvent);
    EXPECT_EQ(start.m_piicConnection, events[1].m_piicConnection);

    IInternetConnection* connection = start.m_piicConnection;
    EXPECT_EQ(IConnection::CS_CONNECTION_OPEN, connection->GetConnectionStatus());
    EXPECT_EQ(IConnection::RR_NOT_POSSIBLE, connection->Reconnect());
}

TEST_F(ConnectionsServerTest, BindFailureIsLoggedAndLeavesNothingRegistered)
{
    CPlainListener holder;
    int port = holder.Port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(nullptr, Start("127.0.0.1", port));
    EXPECT_EQ(1, m_pklLogger.Count("Failed to bind a TCP server socket: socket error 98 = "));
    EXPECT_EQ(ISocketTrafficListener::WR_NOTHING_TO_POLL, m_stlListener.Wait(0));

    // Direct use: the server itself reports the failure and stays closed.
    CConnectionsServer* server = new AutoDeleteThreadObjectImpl<CConnectionsServer>(&m_scpProvider, &m_rrReceiver);
    CStickyScope hold(static_cast<IConnectionsListener*>(server));
    EXPECT_FALSE(server->StartServer("127.0.0.1", &port));
    EXPECT_EQ(EADDRINUSE, server->GetLastSocketError());
    EXPECT_EQ(-1, server->GetPortNumber());
    EXPECT_EQ(-1, server->GetSocket());
    EXPECT_FALSE(server->StartServer("not an address", &port));
    EXPECT_EQ(EINVAL, server->GetLastSocketError());
}

// Connections that wait together are taken in one round of the input loop, up to its bound
// of 64; the rest follow in the next round.
TEST_F(ConnectionsServerTest, WaitingClientsAreAcceptedManyPerRound)
{
    int port = 0;
    ASSERT_NE(nullptr, Start("127.0.0.1", port));
    const int clients = 70;
    std::set<int> clientPorts;
    for (int i = 0; i < clients; ++i)
    {
        int fd = ConnectPlain(port);
        ASSERT_GE(fd, 0);
        m_viFds.push_back(fd);
        clientPorts.insert(LocalPortOf(fd));
    }
    // Drive the cycles on this thread and count what each one accepts.
    std::vector<int> perRound;
    for (int cycle = 0; cycle < 100 && m_rrReceiver.CountAll(ICPM::CE_START) < clients; ++cycle)
    {
        int before = m_rrReceiver.CountAll(ICPM::CE_START);
        m_stlListener.Wait(100);
        if (m_rrReceiver.CountAll(ICPM::CE_START) > before)
            perRound.push_back(m_rrReceiver.CountAll(ICPM::CE_START) - before);
    }
    EXPECT_EQ((std::vector<int>{64, clients - 64}), perRound);
    std::set<int> acceptedPorts;
    for (const SEvent& event : m_rrReceiver.Events())
        if (event.m_eEvent == ICPM::CE_START)
        {
            EXPECT_TRUE(event.m_bIncoming);
            acceptedPorts.insert(event.m_iRemotePort);
        }
    EXPECT_EQ(clientPorts, acceptedPorts);
    // An emptied queue is no failure.
    EXPECT_EQ(0, m_pklLogger.Count("Failed to accept socket"));
}

TEST_F(ConnectionsServerTest, DisconnectStopsListeningButAcceptedConnectionsGoOn)
{
    int port = 0;
    IConnectionsListener* server = Start("127.0.0.1", port);
    ASSERT_NE(nullptr, server);
    StartInput();
    int client = ConnectPlain(port);
    ASSERT_GE(client, 0);
    m_viFds.push_back(client);
    ASSERT_TRUE(WaitUntil([&] { return m_rrReceiver.CountAll(ICPM::CE_START) == 1; }));
    IInternetConnection* connection = m_rrReceiver.Started(true)[0];

    server->Disconnect();
    EXPECT_EQ(-1, server->GetPortNumber());
    server->Disconnect();
    EXPECT_EQ(-1, ConnectPlain(port));

    std::mutex mutex;
    std::string received;
    m_rrReceiver.SetHook([&](IInternetConnection* from, ICPM::EConversationExtent event) {
        if (event != ICPM::CE_READ)
            return;
        char buffer[64];
        int count = from->Receive(buffer, sizeof(buffer));
        std::lock_guard<std::mutex> guard(mutex);
        received.append(buffer, static_cast<size_t>(count > 0 ? count : 0));
    });
    ASSERT_EQ(4, send(client, "ping", 4, MSG_NOSIGNAL));
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return received == "ping";
    }));
    EXPECT_EQ(4, connection->Send("pong", 4, nullptr));
    std::string reply;
    ASSERT_TRUE(ReadExactly(client, reply, 4));
    EXPECT_EQ("pong", reply);
}

} // namespace
