#include "Network/ConnectionsServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <mutex>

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

// Label "threads": ConnectionsServerTest.*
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
    ISticky& sticky = static_cast<IConnectionsListener&>(*server);
    CStickyScope hold(&sticky);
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

namespace
{

// Lowers the process's open files limit to just above what is open and takes every free
// descriptor below it, so that the next accept fails with EMFILE; puts everything back after.
class CDescriptorsExhausted
{
public:
    CDescriptorsExhausted()
    {
        getrlimit(RLIMIT_NOFILE, &m_rlSaved);
        int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (probe < 0)
            return;
        close(probe);
        rlimit lowered = m_rlSaved;
        lowered.rlim_cur = static_cast<rlim_t>(probe + 4);
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            return;
        for (;;)
        {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            m_viFillers.push_back(fd);
        }
        m_bExhausted = errno == EMFILE;
    }
    ~CDescriptorsExhausted() { Release(); }
    void Release()
    {
        for (int fd : m_viFillers)
            close(fd);
        m_viFillers.clear();
        setrlimit(RLIMIT_NOFILE, &m_rlSaved);
    }
    bool IsExhausted() const { return m_bExhausted; }

private:
    rlimit m_rlSaved{};
    std::vector<int> m_viFillers;
    bool m_bExhausted = false;
};

// True once the peer has closed the connection (end of stream or reset).
bool SeesEnd(int fd, int milliseconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 20) > 0)
        {
            char byte;
            ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno == ECONNRESET);
        }
    }
    return false;
}

} // namespace

// Out of descriptors, accept fails while the listening socket stays readable. The server turns
// the waiting peers away at once with its spare descriptor, then asks for no input for its
// pause, logs the failure once for the whole episode, and goes on serving the open
// connections; once descriptors are free it accepts again and says how many it turned away.
TEST_F(ConnectionsServerTest, OutOfDescriptorsTurnsPeersAwayPausesAndLogsOncePerEpisode)
{
    int port = 0;
    IConnectionsListener* listener = Start("127.0.0.1", port);
    ASSERT_NE(nullptr, listener);
    CConnectionsServer* server = dynamic_cast<CConnectionsServer*>(listener);
    ASSERT_NE(nullptr, server);
    const int pause = 3000;
    server->SetAcceptPause(pause);
    StartInput();
    int kept = ConnectPlain(port);
    ASSERT_GE(kept, 0);
    m_viFds.push_back(kept);
    ASSERT_TRUE(WaitUntil([&] { return m_rrReceiver.CountAll(ICPM::CE_START) == 1; }));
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
    // The sanitizer's first type check of an object needs a free descriptor: the logger and the
    // reading of the open connection are used once before they run out.
    ASSERT_EQ(2, send(kept, "pi", 2, MSG_NOSIGNAL));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return received == "pi";
    }));
    ASSERT_NE(nullptr, g_ptlTextLogger);
    (void)g_ptlTextLogger->GetLowestLoggerServerity();
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_STATUS, "Descriptors run out next");
    // The peers' sockets exist before the descriptors run out.
    const int batch = 10;
    std::vector<int> first, second;
    for (int i = 0; i < batch; ++i)
    {
        first.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        second.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        m_viFds.push_back(first.back());
        m_viFds.push_back(second.back());
    }
    sockaddr_in address = LoopbackAddress(port);
    auto connectAll = [&](const std::vector<int>& fds) {
        for (int fd : fds)
            ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    };

    CDescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.IsExhausted());
    // The pause starts after this moment: what is seen before it has passed is seen paused.
    const auto pauseLastsUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause - 100);
    auto inPause = [&] { return std::chrono::steady_clock::now() < pauseLastsUntil; };
    connectAll(first);
    for (int fd : first)
        EXPECT_TRUE(SeesEnd(fd, 10000));
    EXPECT_EQ(batch, server->GetTurnedAwayCount());
    // Paused: the socket is not polled, so peers that come now wait in its queue. A machine
    // too slow to get here within the pause cannot see it.
    // The round that turned them away takes whatever waits until the queue is empty: it has
    // ended before more peers come.
    ASSERT_TRUE(m_pitThreads->WaitForWholeCycles());
    const bool paused = server->IsAcceptPaused();
    const int flags = server->GetEventFlags();
    if (inPause())
    {
        EXPECT_TRUE(paused);
        EXPECT_EQ(0, flags);
    }
    connectAll(second);
    ASSERT_TRUE(m_pitThreads->WaitForWholeCycles());
    const long long turnedAway = server->GetTurnedAwayCount();
    const bool countedInPause = inPause();
    if (countedInPause)
    {
        EXPECT_EQ(batch, turnedAway);
    }
    // The open connection is served meanwhile.
    ASSERT_EQ(2, send(kept, "ng", 2, MSG_NOSIGNAL));
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return received == "ping";
    }));
    // After the pause the waiting peers are turned away as well, within the same episode.
    for (int fd : second)
        EXPECT_TRUE(SeesEnd(fd, 10000));
    EXPECT_EQ(2 * batch, server->GetTurnedAwayCount());
    EXPECT_EQ(1, m_pklLogger.Count("Failed to accept socket: socket error 24 = "));
    EXPECT_EQ(1, m_rrReceiver.CountAll(ICPM::CE_START));

    // Descriptors free again: the next peer is accepted, and the episode's end is told once.
    exhausted.Release();
    if (!countedInPause)
        std::cout << "The pause ended before the waiting peers were counted" << std::endl;
    ASSERT_TRUE(WaitUntil([&] { return !server->IsAcceptPaused(); }));
    int late = ConnectPlain(port);
    ASSERT_GE(late, 0);
    m_viFds.push_back(late);
    EXPECT_TRUE(WaitUntil([&] { return m_rrReceiver.CountAll(ICPM::CE_START) == 2; }));
    EXPECT_EQ(1, m_pklLogger.Count("Accepting connections again; 20 turned away while out of descriptors"));
    EXPECT_EQ(1, m_pklLogger.Count("Failed to accept socket"));
}
