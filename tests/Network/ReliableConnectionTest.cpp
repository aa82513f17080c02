#include "Network/ReliableConnection.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "FakeNameServer.h"
#include "NetworkNamespace.h"
#include "Network/BufferedConnectionReader.h"
#include "Network/ConnectionsServer.h"
#include "Support/ManualClock.h"
#include "Support/TcpTestSupport.h"

using namespace tcptest;

namespace
{

typedef IConnectionProtocolManagement ICPM;

unsigned long long Fnv1a(unsigned long long hash, const char* data, size_t length)
{
    for (size_t i = 0; i < length; ++i)
    {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ULL;
    }
    return hash;
}

const unsigned long long kFnvStart = 14695981039346656037ULL;

std::string Pattern(size_t length, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string data(length, '\0');
    for (char& c : data)
        c = static_cast<char>(generator());
    return data;
}

// Records each finished block, then runs the hook (set before any block is sent).
class CHookedTransportHandler : public IDataTransportHandler
{
public:
    bool HandleTransportDone(const void* data, int length, int result) override
    {
        m_rthRecorded.HandleTransportDone(data, length, result);
        if (m_fnHook)
            m_fnHook();
        return true;
    }

    CRecordingTransportHandler m_rthRecorded;
    std::function<void()> m_fnHook;
};

// Reads the peer's end until the connection closes; the byte count is final once joined.
class CDrainingPeer
{
public:
    explicit CDrainingPeer(int fd) : m_llReceived(0)
    {
        m_tReader = std::thread([this, fd] {
            std::vector<char> buffer(65536);
            ssize_t count;
            while ((count = recv(fd, buffer.data(), buffer.size(), 0)) > 0)
                m_llReceived.fetch_add(count);
        });
    }
    ~CDrainingPeer() { Join(); }
    long long Join()
    {
        if (m_tReader.joinable())
            m_tReader.join();
        return m_llReceived.load();
    }

private:
    std::atomic<long long> m_llReceived;
    std::thread m_tReader;
};

// Blocks reported once each in order: whole ones first, then those the close cut short (only
// the first of them may have left in part). A close writes what the socket takes at once
// first, so when the peer reads fast enough (mayAllFinish) no block may be left to cut.
// Returns the bytes reported as written.
long long CheckClosedInOrder(const std::vector<CRecordingTransportHandler::SDone>& done, const std::string& source,
                             const std::vector<size_t>& offsets, int block, bool mayAllFinish = false)
{
    long long written = 0;
    bool closed = false;
    for (size_t i = 0; i < done.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(source.data() + offsets[i], done[i].m_pData);
        if (done[i].m_iResult == 0)
        {
            EXPECT_FALSE(closed);
            if (i > 0)
            {
                EXPECT_EQ(block, done[i].m_iLength);
            }
        }
        else
        {
            EXPECT_EQ(TR_CONNECTION_CLOSED, done[i].m_iResult);
            if (closed)
                EXPECT_EQ(0, done[i].m_iLength);
            else
                EXPECT_LT(done[i].m_iLength, block);
            closed = true;
        }
        written += done[i].m_iLength;
    }
    EXPECT_TRUE(closed || mayAllFinish);
    return written;
}

class ReliableConnectionTest : public ::testing::Test, public CTcpFixtureBase
{
protected:
    ReliableConnectionTest() : CTcpFixtureBase(3) {}

    void TearDown() override
    {
        StopInput();
        for (IInternetConnection* connection : m_vHeld)
        {
            connection->Disconnect();
            connection->Release();
        }
        m_vHeld.clear();
        m_rrReceiver.ReleaseAll();
        for (int fd : m_viFds)
            close(fd);
    }

    IInternetConnection* NewConnection()
    {
        IInternetConnection* connection = m_scpProvider.CreateConnectionObject();
        connection->AddRef();
        m_vHeld.push_back(connection);
        return connection;
    }

    int Keep(int fd)
    {
        if (fd >= 0)
            m_viFds.push_back(fd);
        return fd;
    }

    // An outgoing connection to a plain listener of the test, open, with the peer's
    // blocking socket. Input threads must run.
    IInternetConnection* ConnectToPlain(CPlainListener& peerListener, int& peer)
    {
        IInternetConnection* connection = NewConnection();
        EXPECT_TRUE(connection->Connect("127.0.0.1", false, peerListener.Port(), &m_rrReceiver));
        peer = Keep(peerListener.Accept());
        EXPECT_GE(peer, 0);
        EXPECT_TRUE(WaitUntil([&] { return m_rrReceiver.Count(connection, ICPM::CE_START) == 1; }));
        return connection;
    }

    // A connection attached to the accepted end of a plain pair; nothing polls it unless
    // the input threads run. peer is the other, blocking end.
    CReliableConnection* AttachToPlainPair(int& peer)
    {
        CPlainListener plain;
        peer = Keep(ConnectPlain(plain.Port()));
        int accepted = plain.Accept();
        EXPECT_GE(accepted, 0);
        CReliableConnection::SetSocketOptions(accepted);
        CSocketConnectionsProvider::SetNonBlockingSocket(accepted);
        CReliableConnection* connection = new AutoDeleteThreadObjectImpl<CReliableConnection>(&m_scpProvider);
        connection->AddRef();
        m_vHeld.push_back(connection);
        connection->Attach(accepted, "127.0.0.1", LocalPortOf(peer), true, &m_rrReceiver);
        return connection;
    }

    // Sends blocks of the source until they are refused while nothing drains any more (the
    // peer does not read); returns how many were accepted. Input threads must run.
    int FillUntilStuck(IInternetConnection* connection, const std::string& source, size_t block,
                       CRecordingTransportHandler& handler)
    {
        int accepted = 0;
        const int maxBlocks = static_cast<int>(source.size() / block);
        while (accepted < maxBlocks)
        {
            if (connection->Send(source.data() + block * static_cast<size_t>(accepted), static_cast<int>(block),
                                 &handler) != 0)
            {
                ++accepted;
                continue;
            }
            size_t finished = handler.Count();
            EXPECT_TRUE(m_pitThreads->WaitForWholeCycles());
            if (handler.Count() == finished && connection->GetAvailableWriteQueueLength() < static_cast<int>(block))
                break;
        }
        return accepted;
    }

    CRecordingReceiver m_rrReceiver;
    std::vector<IInternetConnection*> m_vHeld;
    std::vector<int> m_viFds;
};

// Label "threads": ReliableConnectionTest.*
TEST_F(ReliableConnectionTest, BlockLimitsFollowTheHeaderSize)
{
    const int header = static_cast<int>(sizeof(CReliableConnection::SPacketHeader));
    const int largest = 262144 - header;
    int peer = -1;
    CReliableConnection* connection = AttachToPlainPair(peer);

    EXPECT_EQ(largest, connection->GetMaxWriteQueueLength());
    EXPECT_EQ(largest, connection->GetAvailableWriteQueueLength());

    CRecordingTransportHandler handler;
    std::string big = Pattern(static_cast<size_t>(largest) + 1, 7);
    EXPECT_EQ(0, connection->Send(big.data(), largest + 1, &handler));
    EXPECT_EQ(1, m_pklLogger.Count("TCP Send: no place for block of size " + std::to_string(largest + 1)));
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());

    EXPECT_EQ(largest, connection->Send(big.data(), largest, &handler));
    EXPECT_EQ(largest + header, connection->GetCurrentWriteQueueLength());
    EXPECT_EQ(0, connection->GetAvailableWriteQueueLength());
    EXPECT_EQ(0u, handler.Count());

    // A full queue first moves what the socket takes; the next block then has room.
    EXPECT_EQ(1, connection->Send(big.data() + largest, 1, &handler));
    auto done = handler.Done();
    ASSERT_EQ(2u, done.size());
    EXPECT_EQ(big.data(), done[0].m_pData);
    EXPECT_EQ(largest, done[0].m_iLength);
    EXPECT_EQ(0, done[0].m_iResult);
    EXPECT_EQ(big.data() + largest, done[1].m_pData);
    EXPECT_EQ(1, done[1].m_iLength);
    EXPECT_EQ(0, done[1].m_iResult);
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    EXPECT_EQ(largest, connection->GetAvailableWriteQueueLength());

    std::string received;
    ASSERT_TRUE(ReadExactly(peer, received, big.size()));
    EXPECT_TRUE(received == big);
}

// The sending side ends only once nothing waits in the queue: the peer then reads every
// byte and the end, no later block is taken, and what the peer still sends can be read.
TEST_F(ReliableConnectionTest, OutputShutsDownOnlyAfterTheQueueHasLeft)
{
    const int largest = 262144 - static_cast<int>(sizeof(CReliableConnection::SPacketHeader));
    int peer = -1;
    CReliableConnection* connection = AttachToPlainPair(peer);
    CRecordingTransportHandler handler;
    std::string big = Pattern(static_cast<size_t>(largest) + 1, 3);
    EXPECT_EQ(largest, connection->Send(big.data(), largest, &handler));
    EXPECT_FALSE(connection->ShutdownOutput());
    // The next block moves the queue first.
    EXPECT_EQ(1, connection->Send(big.data() + largest, 1, &handler));
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    EXPECT_TRUE(connection->ShutdownOutput());
    EXPECT_TRUE(connection->ShutdownOutput());
    EXPECT_EQ(0, connection->Send("late", 4, &handler));

    std::string received;
    ASSERT_TRUE(ReadExactly(peer, received, big.size()));
    EXPECT_TRUE(received == big);
    char byte;
    EXPECT_EQ(0, recv(peer, &byte, 1, 0));

    ASSERT_EQ(5, send(peer, "after", 5, MSG_NOSIGNAL));
    char buffer[16] = {};
    ASSERT_TRUE(WaitUntil([&] { return connection->GetAvailableReadQueueLength() == 5; }));
    EXPECT_EQ(5, connection->Receive(buffer, sizeof(buffer)));
    EXPECT_EQ("after", std::string(buffer, 5));
    EXPECT_EQ(IConnection::CS_CONNECTION_OPEN, connection->GetConnectionStatus());
}

// One input thread waits with a long timeout while the idle connection watches for input
// only. A send that leaves blocks queued behind a full socket makes the waiting thread watch
// for output at once: the queue leaves as soon as the peer reads, with no other event.
TEST_F(ReliableConnectionTest, QueuedBlocksWakeAnInputThreadAlreadyWaiting)
{
    int peer = -1;
    CReliableConnection* connection = AttachToPlainPair(peer);
    std::atomic<bool> stop(false);
    std::thread input([&] {
        while (!stop.load())
            m_stlListener.Wait(60000);
    });
    ASSERT_TRUE(WaitUntil([&] { return m_rrReceiver.Count(connection, ICPM::CE_WRITE) >= 1; }));
    // Back inside its wait, on input only.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const size_t block = 65536;
    const int maxBlocks = 200;
    std::string source = Pattern(block * maxBlocks, 5);
    CRecordingTransportHandler handler;
    int accepted = 0;
    while (accepted < maxBlocks &&
           connection->Send(source.data() + block * static_cast<size_t>(accepted), static_cast<int>(block),
                            &handler) != 0)
        ++accepted;
    ASSERT_LT(accepted, maxBlocks);
    EXPECT_GT(connection->GetCurrentWriteQueueLength(), 0);

    std::string received;
    EXPECT_TRUE(ReadExactly(peer, received, block * static_cast<size_t>(accepted), 10000));
    EXPECT_TRUE(received == source.substr(0, block * static_cast<size_t>(accepted)));
    EXPECT_TRUE(WaitUntil([&] { return handler.Count() == static_cast<size_t>(accepted); }));
    auto done = handler.Done();
    ASSERT_EQ(static_cast<size_t>(accepted), done.size());
    for (int i = 0; i < accepted; ++i)
    {
        EXPECT_EQ(source.data() + block * static_cast<size_t>(i), done[static_cast<size_t>(i)].m_pData);
        EXPECT_EQ(0, done[static_cast<size_t>(i)].m_iResult);
    }

    // Input from the peer ends the last wait.
    stop = true;
    ASSERT_EQ(1, send(peer, "x", 1, MSG_NOSIGNAL));
    input.join();
}

TEST_F(ReliableConnectionTest, OutgoingConnectionReportsStartReadWriteAndEnd)
{
    CPlainListener peerListener;
    StartInput();
    std::mutex mutex;
    std::string received;
    m_rrReceiver.SetHook([&](IInternetConnection* connection, ICPM::EConversationExtent event) {
        if (event != ICPM::CE_READ)
            return;
        char buffer[256];
        int count = connection->Receive(buffer, sizeof(buffer));
        std::lock_guard<std::mutex> guard(mutex);
        received.append(buffer, static_cast<size_t>(count));
    });
    int peer = -1;
    IInternetConnection* connection = ConnectToPlain(peerListener, peer);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(IConnection::CS_CONNECTION_OPEN, connection->GetConnectionStatus());

    SEvent start = m_rrReceiver.Events()[0];
    EXPECT_EQ(ICPM::CE_START, start.m_eEvent);
    EXPECT_FALSE(start.m_bIncoming);
    EXPECT_EQ("127.0.0.1", start.m_sRemoteHost);
    EXPECT_EQ("127.0.0.1", start.m_sRemoteAddress);
    EXPECT_EQ(peerListener.Port(), start.m_iRemotePort);
    EXPECT_EQ("127.0.0.1", start.m_sLocalAddress);
    sockaddr_in peerSide;
    socklen_t length = sizeof(peerSide);
    ASSERT_EQ(0, getpeername(peer, reinterpret_cast<sockaddr*>(&peerSide), &length));
    EXPECT_EQ(ntohs(peerSide.sin_port), start.m_iLocalPort);
    EXPECT_EQ(ntohs(peerSide.sin_port), connection->GetLocalPort());
    EXPECT_EQ(&m_scpProvider, start.m_pncpProvider);

    CRecordingTransportHandler handler;
    const char hello[] = "hello";
    EXPECT_EQ(5, connection->Send(hello, 5, &handler));
    std::string got;
    ASSERT_TRUE(ReadExactly(peer, got, 5));
    EXPECT_EQ("hello", got);
    ASSERT_TRUE(WaitUntil([&] { return handler.Count() == 1; }));
    EXPECT_EQ(hello, handler.Done()[0].m_pData);
    EXPECT_EQ(5, handler.Done()[0].m_iLength);
    EXPECT_EQ(0, handler.Done()[0].m_iResult);
    // The drained queue is reported.
    EXPECT_TRUE(WaitUntil([&] { return m_rrReceiver.Count(connection, ICPM::CE_WRITE) >= 1; }));

    ASSERT_EQ(5, send(peer, "world", 5, MSG_NOSIGNAL));
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return received == "world";
    }));

    close(peer);
    m_viFds.clear();
    ASSERT_TRUE(WaitUntil([&] { return m_rrReceiver.Count(connection, ICPM::CE_END) >= 1; }));
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, connection->GetConnectionStatus());
    EXPECT_EQ(IConnection::ERQS_ERROR, connection->GetReadQueueStatus());
    EXPECT_EQ(0, connection->Send(hello, 5, &handler));
    EXPECT_EQ(1u, handler.Count());

    auto events = m_rrReceiver.EventsOf(connection);
    EXPECT_EQ(ICPM::CE_START, events.front());
    EXPECT_EQ(1, m_rrReceiver.Count(connection, ICPM::CE_START));
    auto firstRead = std::find(events.begin(), events.end(), ICPM::CE_READ);
    auto firstEnd = std::find(events.begin(), events.end(), ICPM::CE_END);
    EXPECT_TRUE(firstRead < firstEnd);
}

TEST_F(ReliableConnectionTest, AttachedConnectionPollsOutputUntilWritableAndOnceAfterEachWrite)
{
    int peer = -1;
    CReliableConnection* connection = AttachToPlainPair(peer);
    const int both = ISocketTrafficHandler::SEF_INPUT | ISocketTrafficHandler::SEF_OUTPUT;
    const int header = static_cast<int>(sizeof(CReliableConnection::SPacketHeader));

    // Accepted: started at once, output polled until first seen writable.
    EXPECT_EQ(std::vector<ICPM::EConversationExtent>({ICPM::CE_START}), m_rrReceiver.EventsOf(connection));
    EXPECT_TRUE(m_rrReceiver.Events()[0].m_bIncoming);
    EXPECT_EQ(both, connection->GetEventFlags());

    // Not yet known to be writable: the block waits for output readiness.
    CRecordingTransportHandler handler;
    EXPECT_EQ(2, connection->Send("ab", 2, &handler));
    EXPECT_EQ(0u, handler.Count());
    EXPECT_EQ(2 + header, connection->GetCurrentWriteQueueLength());

    connection->HandleOutput();
    EXPECT_EQ(1u, handler.Count());
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    EXPECT_EQ(1, m_rrReceiver.Count(connection, ICPM::CE_WRITE));
    // Something was written: output is polled once more, then no longer.
    EXPECT_EQ(both, connection->GetEventFlags());
    connection->HandleOutput();
    EXPECT_EQ(2, m_rrReceiver.Count(connection, ICPM::CE_WRITE));
    EXPECT_EQ(ISocketTrafficHandler::SEF_INPUT, connection->GetEventFlags());

    // Writable and idle: written on the caller's thread at once, and so is the next block
    // while the socket takes every write whole.
    EXPECT_EQ(2, connection->Send("cd", 2, &handler));
    EXPECT_EQ(2u, handler.Count());
    EXPECT_FALSE(connection->IsSending());
    EXPECT_EQ(both, connection->GetEventFlags());
    EXPECT_EQ(1, connection->Send("e", 1, &handler));
    EXPECT_EQ(3u, handler.Count());
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    connection->HandleOutput();
    EXPECT_EQ(3, m_rrReceiver.Count(connection, ICPM::CE_WRITE));
    EXPECT_EQ(ISocketTrafficHandler::SEF_INPUT, connection->GetEventFlags());

    std::string got;
    ASSERT_TRUE(ReadExactly(peer, got, 5));
    EXPECT_EQ("abcde", got);
    auto done = handler.Done();
    const char* expected[] = {"ab", "cd", "e"};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_STREQ(expected[i], static_cast<const char*>(done[i].m_pData));
        EXPECT_EQ(0, done[i].m_iResult);
    }
}

// A close while the socket still holds bytes the peer has not read returns at once (with the
// linger option it would hold the closing thread, an input thread, for up to a second); the
// system still delivers the bytes and ends the connection in order behind it.
TEST_F(ReliableConnectionTest, CloseWithUnreadBytesDoesNotWaitForThePeer)
{
    int peer = -1;
    CReliableConnection* connection = AttachToPlainPair(peer);
    connection->HandleOutput();
    std::string data(65536, 'q');
    const int fd = connection->GetSocket();
    size_t queued = 0;
    for (ssize_t n; (n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT)) > 0;)
        queued += static_cast<size_t>(n);
    auto start = std::chrono::steady_clock::now();
    connection->Reconnect();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(500));
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, connection->GetConnectionStatus());
    // Every byte arrives, then the orderly end.
    size_t received = 0;
    char buffer[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ssize_t n = 1;
    while (n > 0 && std::chrono::steady_clock::now() < deadline)
    {
        pollfd ready{peer, POLLIN, 0};
        if (poll(&ready, 1, 50) != 1)
            continue;
        n = recv(peer, buffer, sizeof(buffer), 0);
        if (n > 0)
            received += static_cast<size_t>(n);
    }
    EXPECT_EQ(0, n);
    EXPECT_EQ(queued, received);
}

// Input with nothing to read ends the connection; the warning is only for an event that
// is not the first since the connection opened. A Receive that meets the peer's close ends
// it without an event. A reset peer ends it as a closed one, with no error of its own.
TEST_F(ReliableConnectionTest, PeerCloseEndsTheConnection)
{
    struct SCase
    {
        const char* m_szName;
        const char* m_szData;
        bool m_bReceiveUntilClosed;
        bool m_bEndReported;
        int m_iWarnings;
        bool m_bReset;
    };
    const SCase cases[] = {
        {"close without data", "", false, true, 0, false},
        {"close after data", "payload", false, true, 1, false},
        {"receive meets the close", "payload", true, false, 0, false},
        {"reset without data", "", false, true, 0, true},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.m_szName);
        int before = m_pklLogger.Count("Empty read queue length after data can be read at 127.0.0.1:");
        int peer = -1;
        CReliableConnection* connection = AttachToPlainPair(peer);
        size_t length = std::strlen(test.m_szData);
        if (length > 0)
        {
            ASSERT_EQ(static_cast<ssize_t>(length), send(peer, test.m_szData, length, MSG_NOSIGNAL));
        }
        if (test.m_bReset)
        {
            linger abortive = {1, 0};
            ASSERT_EQ(0, setsockopt(peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive)));
            close(peer);
            m_viFds.erase(std::remove(m_viFds.begin(), m_viFds.end(), peer), m_viFds.end());
        }
        else
        {
            shutdown(peer, SHUT_WR);
        }
        ASSERT_TRUE(WaitUntil([&] {
            pollfd entry = {connection->GetSocket(), POLLIN, 0};
            return poll(&entry, 1, 0) == 1;
        }));

        if (length > 0)
        {
            connection->ReadInput();
            EXPECT_EQ(1, m_rrReceiver.Count(connection, ICPM::CE_READ));
            EXPECT_EQ(IConnection::ERQS_NOT_EMPTY, connection->GetReadQueueStatus());
            EXPECT_EQ(static_cast<int>(length), connection->GetAvailableReadQueueLength());
            char buffer[64];
            int wanted = test.m_bReceiveUntilClosed ? static_cast<int>(sizeof(buffer)) : static_cast<int>(length);
            EXPECT_EQ(static_cast<int>(length), connection->Receive(buffer, wanted));
            EXPECT_EQ(std::string(test.m_szData), std::string(buffer, length));
            if (test.m_bReceiveUntilClosed)
            {
                EXPECT_EQ(0, connection->Receive(buffer, sizeof(buffer)));
            }
        }
        if (!test.m_bReceiveUntilClosed)
            connection->ReadInput();

        EXPECT_EQ(test.m_bEndReported ? 1 : 0, m_rrReceiver.Count(connection, ICPM::CE_END));
        EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, connection->GetConnectionStatus());
            EXPECT_EQ(ISocketTrafficHandler::SEF_NONE, connection->GetEventFlags());
        EXPECT_EQ(test.m_iWarnings,
                  m_pklLogger.Count("Empty read queue length after data can be read at 127.0.0.1:") - before);
        EXPECT_EQ(0, m_pklLogger.Count("Error in IOCTL FIONREAD"));
    }
    // Every closed socket also left the traffic listener.
    EXPECT_EQ(ISocketTrafficListener::WR_NOTHING_TO_POLL, m_stlListener.Wait(0));
}

// The receiver may go once Disconnect returns: a call to it that another thread is making
// is waited for.
TEST_F(ReliableConnectionTest, DisconnectWaitsForAReceiverCallOnAnotherThread)
{
    int peer = -1;
    CReliableConnection* connection = AttachToPlainPair(peer);
    std::mutex mutex;
    std::condition_variable changed;
    bool inCall = false;
    bool release = false;
    m_rrReceiver.SetHook([&](IInternetConnection*, ICPM::EConversationExtent event) {
        if (event != ICPM::CE_READ)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        inCall = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    ASSERT_EQ(1, send(peer, "x", 1, MSG_NOSIGNAL));
    ASSERT_TRUE(WaitUntil([&] {
        pollfd entry = {connection->GetSocket(), POLLIN, 0};
        return poll(&entry, 1, 0) == 1;
    }));

    std::thread input([connection] { connection->ReadInput(); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return inCall; });
    }
    std::future<void> disconnected = std::async(std::launch::async, [connection] { connection->Disconnect(); });
    EXPECT_EQ(std::future_status::timeout, disconnected.wait_for(std::chrono::milliseconds(300)));
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    EXPECT_EQ(std::future_status::ready, disconnected.wait_for(std::chrono::seconds(10)));
    input.join();
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, connection->GetConnectionStatus());
}

// A receiver that disconnects from inside its own call does not wait for itself.
TEST_F(ReliableConnectionTest, ReceiverMayDisconnectFromItsOwnCall)
{
    int peer = -1;
    CReliableConnection* connection = AttachToPlainPair(peer);
    m_rrReceiver.SetHook([](IInternetConnection* from, ICPM::EConversationExtent event) {
        if (event == ICPM::CE_READ)
            from->Disconnect();
    });
    ASSERT_EQ(1, send(peer, "x", 1, MSG_NOSIGNAL));
    ASSERT_TRUE(WaitUntil([&] {
        pollfd entry = {connection->GetSocket(), POLLIN, 0};
        return poll(&entry, 1, 0) == 1;
    }));
    connection->ReadInput();
    EXPECT_EQ(1, m_rrReceiver.Count(connection, ICPM::CE_READ));
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, connection->GetConnectionStatus());
}

TEST_F(ReliableConnectionTest, ConnectRefusedEndsWithoutStart)
{
    // A bound socket that does not listen: connections to its port are refused.
    int holder = Keep(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = LoopbackAddress(0);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    int port = LocalPortOf(holder);
    StartInput();

    IInternetConnection* connection = NewConnection();
    if (connection->Connect("127.0.0.1", false, port, &m_rrReceiver))
    {
        ASSERT_TRUE(WaitUntil([&] { return m_rrReceiver.Count(connection, ICPM::CE_END) >= 1; }));
        EXPECT_EQ(1, m_pklLogger.Count("Error 111 [Connection refused] in connection from"));
    }
    else
    {
        EXPECT_EQ(1, m_pklLogger.Count("Failed to connect a TCP client socket: socket error 111"));
    }
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, connection->GetConnectionStatus());
    EXPECT_EQ(0, m_rrReceiver.Count(connection, ICPM::CE_START));
    EXPECT_EQ(0, m_rrReceiver.Count(connection, ICPM::CE_READ));
}

TEST_F(ReliableConnectionTest, NameWithoutResolutionFailsAtOnce)
{
    CPlainListener peerListener;
    IInternetConnection* connection = NewConnection();
    EXPECT_FALSE(connection->Connect("localhost", false, peerListener.Port(), &m_rrReceiver));
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, connection->GetConnectionStatus());
    EXPECT_TRUE(m_rrReceiver.Events().empty());
    EXPECT_EQ(ISocketTrafficListener::WR_NOTHING_TO_POLL, m_stlListener.Wait(0));
}

TEST_F(ReliableConnectionTest, NameFromTheHostsFileConnectsAtOnce)
{
    CPlainListener peerListener;
    StartInput();
    IInternetConnection* connection = NewConnection();
    ASSERT_TRUE(connection->Connect("localhost", true, peerListener.Port(), &m_rrReceiver));
    int peer = Keep(peerListener.Accept());
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(WaitUntil([&] { return m_rrReceiver.Count(connection, ICPM::CE_START) == 1; }));
    SEvent start = m_rrReceiver.Events()[0];
    EXPECT_EQ("localhost", start.m_sRemoteHost);
    EXPECT_EQ("127.0.0.1", start.m_sRemoteAddress);
    EXPECT_EQ(peerListener.Port(), start.m_iRemotePort);
}

// The fixture's provider names 127.0.0.1 as the only name server. Port 53 is taken by the
// test in a network namespace of its own, where the input threads run as well (a connection
// whose name is answered opens its socket on the input thread).
TEST_F(ReliableConnectionTest, NameAnsweredLaterConnectsAndAnUnansweredOneClosesAfterFiveSeconds)
{
    CTestNetworkNamespace ns;
    SKIP_WITHOUT_NAMESPACE(ns);
    ASSERT_TRUE(ns.Ip("link set lo up"));
    bool entered = ns.RunInside([&]() {
        datagram_test::CFakeNameServer nameServer("127.0.0.1", 53);
        ASSERT_TRUE(nameServer.IsBound());
        CPlainListener peerListener;
        StartInput();

        IInternetConnection* answered = NewConnection();
        ASSERT_TRUE(answered->Connect("vuz-peer.example", true, peerListener.Port(), &m_rrReceiver));
        EXPECT_EQ(IConnection::CS_CONNECTING, answered->GetConnectionStatus());
        datagram_test::SDnsQuery query;
        ASSERT_TRUE(nameServer.ReceiveQuery(query));
        EXPECT_EQ("vuz-peer.example", query.m_sName);
        ASSERT_TRUE(nameServer.Reply(query, datagram_test::AnswerA(query, "127.0.0.1")));
        int peer = Keep(peerListener.Accept());
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(WaitUntil([&] { return m_rrReceiver.Count(answered, ICPM::CE_START) == 1; }));
        SEvent start = m_rrReceiver.Events()[0];
        EXPECT_EQ("vuz-peer.example", start.m_sRemoteHost);
        EXPECT_EQ("127.0.0.1", start.m_sRemoteAddress);
        EXPECT_EQ(IConnection::CS_CONNECTION_OPEN, answered->GetConnectionStatus());

        IInternetConnection* unanswered = NewConnection();
        CReliableConnection* timed = dynamic_cast<CReliableConnection*>(unanswered);
        ASSERT_NE(nullptr, timed);
        timed->SetClockSource(&CManualClock::Read);
        ASSERT_TRUE(unanswered->Connect("vuz-nobody.example", true, peerListener.Port(), &m_rrReceiver));
        ASSERT_TRUE(nameServer.ReceiveQuery(query));
        EXPECT_EQ("vuz-nobody.example", query.m_sName);
        EXPECT_EQ(IConnection::CS_CONNECTING, unanswered->GetConnectionStatus());
        CManualClock::Advance(CReliableConnection::RESOLUTION_TIME_LIMIT - 1);
        EXPECT_EQ(IConnection::CS_CONNECTING, unanswered->GetConnectionStatus());
        CManualClock::Advance(1);
        EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, unanswered->GetConnectionStatus());
        // An answer that comes too late starts nothing.
        nameServer.Reply(query, datagram_test::AnswerA(query, "127.0.0.1"));
        EXPECT_EQ(-1, peerListener.Accept(300));
        EXPECT_TRUE(m_rrReceiver.EventsOf(unanswered).empty());
        StopInput();
    });
    EXPECT_TRUE(entered);
}

TEST_F(ReliableConnectionTest, ReconnectGoesBackToTheLastTargetOfAnOutgoingConnection)
{
    CPlainListener peerListener;
    StartInput();
    int peer = -1;
    IInternetConnection* connection = ConnectToPlain(peerListener, peer);

    EXPECT_EQ(IConnection::RR_SUCCESS, connection->Reconnect());
    int second = Keep(peerListener.Accept());
    ASSERT_GE(second, 0);
    ASSERT_TRUE(WaitUntil([&] { return m_rrReceiver.Count(connection, ICPM::CE_START) == 2; }));
    EXPECT_EQ(peerListener.Port(), m_rrReceiver.Events().back().m_iRemotePort);

    connection->Disconnect();
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, connection->GetConnectionStatus());
    EXPECT_EQ(IConnection::RR_NOT_POSSIBLE, connection->Reconnect());
    EXPECT_STREQ("", connection->GetLocalAddress());

    // Accepted connections have no target of their own.
    int other = -1;
    CReliableConnection* accepted = AttachToPlainPair(other);
    EXPECT_EQ(IConnection::RR_NOT_POSSIBLE, accepted->Reconnect());
}

// The peer does not read: the socket buffers fill, blocks wait in the queue and Send
// refuses what no longer fits. Once the peer reads, every accepted block leaves whole.
TEST_F(ReliableConnectionTest, BackPressureRefusesBlocksUntilThePeerReads)
{
    CPlainListener peerListener;
    StartInput();
    int peer = -1;
    IInternetConnection* connection = ConnectToPlain(peerListener, peer);
    const size_t block = 65536;
    const int maxBlocks = 200;
    std::string source = Pattern(block * maxBlocks, 11);
    CRecordingTransportHandler handler;

    int accepted = FillUntilStuck(connection, source, block, handler);
    ASSERT_LT(accepted, maxBlocks);
    EXPECT_GE(accepted, 4);
    EXPECT_LT(connection->GetAvailableWriteQueueLength(), static_cast<int>(block));
    EXPECT_GT(connection->GetCurrentWriteQueueLength(), 0);
    EXPECT_GE(m_pklLogger.Count("TCP Send: no place for block of size 65536"), 1);
    size_t finishedEarly = handler.Count();
    EXPECT_LT(finishedEarly, static_cast<size_t>(accepted));
    int writesBefore = m_rrReceiver.Count(connection, ICPM::CE_WRITE);

    std::string received;
    ASSERT_TRUE(ReadExactly(peer, received, block * static_cast<size_t>(accepted), 30000));
    EXPECT_TRUE(received == source.substr(0, block * static_cast<size_t>(accepted)));
    ASSERT_TRUE(WaitUntil([&] { return handler.Count() == static_cast<size_t>(accepted); }));
    auto done = handler.Done();
    for (int i = 0; i < accepted; ++i)
    {
        EXPECT_EQ(source.data() + block * static_cast<size_t>(i), done[static_cast<size_t>(i)].m_pData);
        EXPECT_EQ(static_cast<int>(block), done[static_cast<size_t>(i)].m_iLength);
        EXPECT_EQ(0, done[static_cast<size_t>(i)].m_iResult);
    }
    EXPECT_TRUE(WaitUntil([&] { return m_rrReceiver.Count(connection, ICPM::CE_WRITE) > writesBefore; }));
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    EXPECT_EQ(0, connection->GetOutputQueueDelayTime());
}

// Output readiness served by hand: a write that meets a full socket leaves the block
// current and partly written; later readiness completes it with its full length.
TEST_F(ReliableConnectionTest, PartlyWrittenBlockFinishesWholeOnLaterReadiness)
{
    int peer = -1;
    CReliableConnection* connection = AttachToPlainPair(peer);
    connection->HandleOutput();
    const size_t block = 65536;
    std::string source = Pattern(block * 64, 3);
    CRecordingTransportHandler handler;
    int accepted = 0;
    while (accepted < 64 && !connection->IsSending())
    {
        if (connection->Send(source.data() + block * static_cast<size_t>(accepted), static_cast<int>(block),
                             &handler) != 0)
            ++accepted;
        connection->HandleOutput();
    }
    ASSERT_TRUE(connection->IsSending());
    EXPECT_GT(connection->GetOutputQueueDelayTime(), 0);
    size_t finished = handler.Count();
    ASSERT_LT(finished, static_cast<size_t>(accepted));

    std::string received;
    std::thread reader([&] { ReadExactly(peer, received, block * static_cast<size_t>(accepted), 30000); });
    for (int i = 0; i < 100000 && handler.Count() < static_cast<size_t>(accepted); ++i)
    {
        pollfd entry = {connection->GetSocket(), POLLOUT, 0};
        if (poll(&entry, 1, 100) == 1)
            connection->HandleOutput();
    }
    reader.join();
    EXPECT_TRUE(received == source.substr(0, block * static_cast<size_t>(accepted)));
    auto done = handler.Done();
    ASSERT_EQ(static_cast<size_t>(accepted), done.size());
    // The block that met the full socket is among these.
    for (size_t i = finished; i < done.size(); ++i)
    {
        EXPECT_EQ(source.data() + block * i, done[i].m_pData);
        EXPECT_EQ(static_cast<int>(block), done[i].m_iLength);
        EXPECT_EQ(0, done[i].m_iResult);
    }
    EXPECT_FALSE(connection->IsSending());
    EXPECT_EQ(0, connection->GetOutputQueueDelayTime());
}

// A gathered send the socket takes whole costs no poll of output and brings no CE_WRITE;
// RequestWriteReport brings one. One the socket takes only in part is polled for, and its
// rest leaves when output is served, followed by CE_WRITE as a plain send is.
TEST_F(ReliableConnectionTest, AGatheredSendTakenWholeLeavesOutputUnpolledUntilAReportIsAsked)
{
    int peer = -1;
    CReliableConnection* connection = AttachToPlainPair(peer);
    const int both = ISocketTrafficHandler::SEF_INPUT | ISocketTrafficHandler::SEF_OUTPUT;
    connection->HandleOutput();
    EXPECT_EQ(ISocketTrafficHandler::SEF_INPUT, connection->GetEventFlags());
    int writes = m_rrReceiver.Count(connection, ICPM::CE_WRITE);

    SSendPiece pieces[2] = {{"head", 4}, {"body", 4}};
    EXPECT_EQ(8, connection->SendGathered(pieces, 2));
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    EXPECT_EQ(ISocketTrafficHandler::SEF_INPUT, connection->GetEventFlags());
    EXPECT_EQ(writes, m_rrReceiver.Count(connection, ICPM::CE_WRITE));

    connection->RequestWriteReport();
    EXPECT_EQ(both, connection->GetEventFlags());
    connection->HandleOutput();
    EXPECT_EQ(writes + 1, m_rrReceiver.Count(connection, ICPM::CE_WRITE));
    EXPECT_EQ(ISocketTrafficHandler::SEF_INPUT, connection->GetEventFlags());
    std::string got;
    ASSERT_TRUE(ReadExactly(peer, got, 8));
    EXPECT_EQ("headbody", got);

    // The peer does not read: a send meets a full socket and its rest is queued.
    std::string source = Pattern(1 << 20, 3);
    std::string expected;
    bool partial = false;
    for (int round = 0; round < 400 && !partial; ++round)
    {
        SSendPiece big[2] = {{source.data(), 16}, {source.data() + 16, 60000}};
        ASSERT_EQ(60016, connection->SendGathered(big, 2));
        expected.append(source, 0, 60016);
        partial = connection->GetCurrentWriteQueueLength() > 0;
    }
    ASSERT_TRUE(partial);
    EXPECT_EQ(both, connection->GetEventFlags());
    std::string received;
    std::thread reader([&] { ReadExactly(peer, received, expected.size(), 30000); });
    for (int i = 0; i < 100000 && connection->GetCurrentWriteQueueLength() > 0; ++i)
    {
        pollfd entry = {connection->GetSocket(), POLLOUT, 0};
        if (poll(&entry, 1, 100) == 1)
            connection->HandleOutput();
    }
    reader.join();
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    EXPECT_TRUE(received == expected);
    EXPECT_GT(m_rrReceiver.Count(connection, ICPM::CE_WRITE), writes + 1);
}

// Gathered sends served by hand, the peer not reading at first: each is written with one
// gathered write while nothing waits, the part a full socket does not take is queued (the
// rest of the right piece), later ones queue behind it, and one the queue has no room for is
// refused whole. The peer then reads every accepted send whole and in order.
TEST_F(ReliableConnectionTest, GatheredSendsArriveWholeAndInOrderOrNotAtAll)
{
    int peer = -1;
    CReliableConnection* connection = AttachToPlainPair(peer);
    connection->HandleOutput();
    // A head, a body and a trailer, each of another length, from one pattern.
    const size_t heads[] = {12, 1, 16};
    const size_t bodies[] = {40000, 777, 65000};
    std::string source = Pattern(4 << 20, 5);
    std::string expected;
    size_t at = 0;
    int refused = 0;
    bool partial = false;
    for (int round = 0; round < 400 && refused == 0; ++round)
    {
        size_t head = heads[round % 3];
        size_t body = bodies[round % 3];
        if (at + head + body + 4 > source.size())
            at = 0;
        SSendPiece pieces[3] = {{source.data() + at, static_cast<int>(head)},
                                {source.data() + at + head, static_cast<int>(body)},
                                {source.data() + at + head + body, 4}};
        int total = static_cast<int>(head + body + 4);
        int sent = connection->SendGathered(pieces, 3);
        if (sent == 0)
        {
            ++refused;
            break;
        }
        ASSERT_EQ(total, sent);
        expected.append(source, at, static_cast<size_t>(total));
        at += static_cast<size_t>(total);
        partial = partial || connection->IsSending();
    }
    EXPECT_TRUE(partial);
    EXPECT_EQ(1, refused);
    // Nothing to send, or more pieces than one gathered write takes.
    std::vector<SSendPiece> many(CReliableConnection::MAX_GATHERED_PIECES + 1, SSendPiece{source.data(), 1});
    SSendPiece empty{source.data(), 0};
    EXPECT_EQ(0, connection->SendGathered(&empty, 1));
    EXPECT_EQ(0, connection->SendGathered(many.data(), static_cast<int>(many.size())));

    std::string received;
    std::thread reader([&] { ReadExactly(peer, received, expected.size(), 30000); });
    for (int i = 0; i < 100000 && connection->GetCurrentWriteQueueLength() > 0; ++i)
    {
        pollfd entry = {connection->GetSocket(), POLLOUT, 0};
        if (poll(&entry, 1, 100) == 1)
            connection->HandleOutput();
    }
    reader.join();
    EXPECT_EQ(expected.size(), received.size());
    EXPECT_TRUE(received == expected);
    // Nothing else follows: the refused send left no part behind.
    pollfd entry = {peer, POLLIN, 0};
    EXPECT_EQ(0, poll(&entry, 1, 50));
}

// Served by hand, the peer not reading: once the socket met a full buffer and a block found
// no room in the queue, blocks as long are refused until room comes back, while a shorter one
// that fits the room left is still taken. Everything leaves in order once the peer reads.
TEST_F(ReliableConnectionTest, ShorterBlockFitsAfterALongerOneWasRefused)
{
    int peer = -1;
    CReliableConnection* connection = AttachToPlainPair(peer);
    connection->HandleOutput();
    const size_t block = 65536;
    const int maxBlocks = 64;
    const size_t shorter = 100;
    std::string source = Pattern(block * maxBlocks + shorter, 21);
    CRecordingTransportHandler handler;
    int accepted = 0;
    while (accepted < maxBlocks && connection->Send(source.data() + block * static_cast<size_t>(accepted),
                                                    static_cast<int>(block), &handler) != 0)
        ++accepted;
    ASSERT_LT(accepted, maxBlocks);
    ASSERT_TRUE(connection->IsSending());
    const std::string refusal = "TCP Send: no place for block of size 65536";
    const int refusals = m_pklLogger.Count(refusal);
    EXPECT_GE(refusals, 1);
    const char* next = source.data() + block * static_cast<size_t>(accepted);
    EXPECT_EQ(0, connection->Send(next, static_cast<int>(block), &handler));
    EXPECT_EQ(refusals + 1, m_pklLogger.Count(refusal));
    ASSERT_GE(connection->GetAvailableWriteQueueLength(), static_cast<int>(shorter));
    EXPECT_EQ(static_cast<int>(shorter), connection->Send(next, static_cast<int>(shorter), &handler));
    const size_t total = block * static_cast<size_t>(accepted) + shorter;

    std::string received;
    std::thread reader([&] { ReadExactly(peer, received, total, 30000); });
    for (int i = 0; i < 100000 && handler.Count() < static_cast<size_t>(accepted) + 1; ++i)
    {
        pollfd entry = {connection->GetSocket(), POLLOUT, 0};
        if (poll(&entry, 1, 100) == 1)
            connection->HandleOutput();
    }
    reader.join();
    EXPECT_TRUE(received == source.substr(0, total));
    auto done = handler.Done();
    ASSERT_EQ(static_cast<size_t>(accepted) + 1, done.size());
    for (size_t i = 0; i < done.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(source.data() + block * i, done[i].m_pData);
        EXPECT_EQ(i + 1 < done.size() ? static_cast<int>(block) : static_cast<int>(shorter), done[i].m_iLength);
        EXPECT_EQ(0, done[i].m_iResult);
    }
    // Room came back: the long block is taken now.
    EXPECT_EQ(static_cast<int>(block), connection->Send(next, static_cast<int>(block), &handler));
}

// A close from another thread while the input threads move a full queue: every accepted
// block is reported once, whole blocks first and then the ones cut short, and the bytes
// reported as written are exactly the bytes the peer receives.
TEST_F(ReliableConnectionTest, DisconnectDuringBulkWritesAccountsForEveryByte)
{
    CPlainListener peerListener;
    StartInput();
    const size_t block = 65536;
    std::string data = Pattern(block, 31);
    for (int delay : {5, 40, 120})
    {
        SCOPED_TRACE(delay);
        int peer = -1;
        IInternetConnection* connection = ConnectToPlain(peerListener, peer);
        std::atomic<long long> received(0);
        std::thread reader([&] {
            std::vector<char> buffer(block);
            ssize_t count;
            while ((count = recv(peer, buffer.data(), buffer.size(), 0)) > 0)
                received.fetch_add(count);
        });
        CRecordingTransportHandler handler;
        // The delay counts from the first accepted block, so that the close meets the writes
        // however late this thread gets to run.
        std::atomic<bool> sending(false);
        std::thread closer([&] {
            while (!sending.load())
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            connection->Disconnect();
        });
        int accepted = 0;
        while (connection->GetConnectionStatus() == IConnection::CS_CONNECTION_OPEN)
        {
            if (connection->Send(data.data(), static_cast<int>(block), &handler) != 0)
            {
                ++accepted;
                sending.store(true);
            }
            else
            {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        sending.store(true);
        closer.join();
        reader.join();
        EXPECT_GT(accepted, 0);
        auto done = handler.Done();
        ASSERT_EQ(static_cast<size_t>(accepted), done.size());
        long long written = 0;
        bool closed = false;
        for (const auto& entry : done)
        {
            if (entry.m_iResult == 0)
            {
                EXPECT_FALSE(closed);
                EXPECT_EQ(static_cast<int>(block), entry.m_iLength);
            }
            else
            {
                // Only the first block cut short can have left in part.
                EXPECT_EQ(TR_CONNECTION_CLOSED, entry.m_iResult);
                if (closed)
                    EXPECT_EQ(0, entry.m_iLength);
                else
                    EXPECT_LT(entry.m_iLength, static_cast<int>(block));
                closed = true;
            }
            written += entry.m_iLength;
        }
        EXPECT_EQ(written, received.load());
    }
}

// One thread reports a finished block, held in its handler, while blocks sent meanwhile
// finish or wait behind the full socket: their reports fall to that thread. A Disconnect
// from a third thread returns only once all of them, the ones it cut short included, have
// been reported, since the owner may let go of the handler then.
TEST_F(ReliableConnectionTest, DisconnectWaitsForBlocksReportedOnAnotherThread)
{
    int peer = -1;
    CReliableConnection* connection = AttachToPlainPair(peer);
    connection->HandleOutput();   // found writable: blocks are written at once
    const int block = 65536;
    const int maxBlocks = 64;
    const int first = 100;
    std::string source = Pattern(static_cast<size_t>(block) * maxBlocks, 41);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls(0);
    CHookedTransportHandler handler;
    handler.m_fnHook = [&] {
        if (calls.fetch_add(1) == 0)
        {
            entered.set_value();
            released.wait();
        }
    };
    std::thread reporter([&] { EXPECT_EQ(first, connection->Send(source.data(), first, &handler)); });
    entered.get_future().wait();

    std::vector<size_t> offsets = {0};
    while (offsets.size() < static_cast<size_t>(maxBlocks))
    {
        size_t offset = static_cast<size_t>(block) * offsets.size();
        if (connection->Send(source.data() + offset, block, &handler) == 0)
            break;
        offsets.push_back(offset);
    }
    // Checked without leaving: the reporter waits for its release.
    EXPECT_LT(offsets.size(), static_cast<size_t>(maxBlocks));
    EXPECT_GT(connection->GetCurrentWriteQueueLength(), 0);
    EXPECT_EQ(1u, handler.m_rthRecorded.Count());

    CDrainingPeer reader(peer);
    std::future<void> disconnected = std::async(std::launch::async, [&] { connection->Disconnect(); });
    EXPECT_EQ(std::future_status::timeout, disconnected.wait_for(std::chrono::milliseconds(200)));
    EXPECT_EQ(1u, handler.m_rthRecorded.Count());
    release.set_value();
    disconnected.get();
    auto done = handler.m_rthRecorded.Done();
    reporter.join();
    ASSERT_EQ(offsets.size(), done.size());
    EXPECT_EQ(first, done[0].m_iLength);
    EXPECT_EQ(0, done[0].m_iResult);
    EXPECT_EQ(CheckClosedInOrder(done, source, offsets, block, true), reader.Join());
}

// A handler that disconnects from its own report: the close does not wait for itself, and
// the blocks it cut short are reported after that call returns.
TEST_F(ReliableConnectionTest, HandlerMayDisconnectFromItsOwnReport)
{
    int peer = -1;
    CReliableConnection* connection = AttachToPlainPair(peer);
    connection->HandleOutput();
    const int block = 65536;
    const int maxBlocks = 64;
    std::string source = Pattern(static_cast<size_t>(block) * maxBlocks, 43);
    std::atomic<bool> armed(false);
    CHookedTransportHandler handler;
    handler.m_fnHook = [&] {
        if (armed.exchange(false))
            connection->Disconnect();
    };
    std::vector<size_t> offsets;
    while (offsets.size() < static_cast<size_t>(maxBlocks))
    {
        size_t offset = static_cast<size_t>(block) * offsets.size();
        if (connection->Send(source.data() + offset, block, &handler) == 0)
            break;
        offsets.push_back(offset);
    }
    ASSERT_LT(offsets.size(), static_cast<size_t>(maxBlocks));
    const size_t finished = handler.m_rthRecorded.Count();
    ASSERT_GE(offsets.size(), finished + 2);

    armed.store(true);
    CDrainingPeer reader(peer);
    for (int i = 0; i < 1000 && connection->GetConnectionStatus() == IConnection::CS_CONNECTION_OPEN; ++i)
    {
        pollfd entry = {connection->GetSocket(), POLLOUT, 0};
        if (poll(&entry, 1, 100) == 1)
            connection->HandleOutput();
    }
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, connection->GetConnectionStatus());
    auto done = handler.m_rthRecorded.Done();
    ASSERT_EQ(offsets.size(), done.size());
    // The block whose report disconnected finished whole; the next one was cut short.
    EXPECT_EQ(0, done[finished].m_iResult);
    EXPECT_EQ(TR_CONNECTION_CLOSED, done[finished + 1].m_iResult);
    EXPECT_EQ(CheckClosedInOrder(done, source, offsets, block), reader.Join());
}

// A close first writes what is queued and reports it; from that report the connection is
// closed again, on the same thread or another, and a new socket takes the freed number. The
// first close then closes nothing more: the new socket stays open, and every queued block is
// reported once, in order, as far as the peer received it.
TEST_F(ReliableConnectionTest, CloseReportingItsLastWritesNeverClosesTheNumberTwice)
{
    for (bool otherThread : {false, true})
    {
        SCOPED_TRACE(otherThread ? "closed again on another thread" : "closed again from the report");
        int peer = -1;
        CReliableConnection* connection = AttachToPlainPair(peer);
        const int block = 100;
        std::string source = Pattern(2 * block, 47);
        const int fd = connection->GetSocket();
        ASSERT_GE(fd, 0);
        std::atomic<bool> armed(false);
        int reopened = -1;
        std::thread closer;
        CHookedTransportHandler handler;
        handler.m_fnHook = [&] {
            if (!armed.exchange(false))
                return;
            if (otherThread)
            {
                closer = std::thread([connection] { connection->Disconnect(); });
                // The number is given up after the socket is taken away: wait for both.
                EXPECT_TRUE(WaitUntil([&] { return connection->GetSocket() == -1 && fcntl(fd, F_GETFD) == -1; }));
            }
            else
            {
                connection->Disconnect();
            }
            // The lowest free number from the closed one on: that one, once it is free.
            int spare = socket(AF_INET, SOCK_DGRAM, 0);
            reopened = fcntl(spare, F_DUPFD, fd);
            close(spare);
        };
        // Never found writable: both blocks wait in the queue for the close.
        ASSERT_EQ(block, connection->Send(source.data(), block, &handler));
        ASSERT_EQ(block, connection->Send(source.data() + block, block, &handler));
        EXPECT_EQ(0u, handler.m_rthRecorded.Count());

        armed.store(true);
        connection->Disconnect();
        if (closer.joinable())
            closer.join();
        ASSERT_EQ(fd, reopened);
        EXPECT_NE(-1, fcntl(reopened, F_GETFD));
        close(reopened);

        auto done = handler.m_rthRecorded.Done();
        ASSERT_EQ(2u, done.size());
        EXPECT_EQ(source.data(), done[0].m_pData);
        EXPECT_EQ(block, done[0].m_iLength);
        EXPECT_EQ(0, done[0].m_iResult);
        EXPECT_EQ(source.data() + block, done[1].m_pData);
        // The other thread's close writes the second block first; a close from the report
        // cuts it short.
        EXPECT_EQ(otherThread ? block : 0, done[1].m_iLength);
        EXPECT_EQ(otherThread ? 0 : TR_CONNECTION_CLOSED, done[1].m_iResult);
        CDrainingPeer reader(peer);
        EXPECT_EQ(done[0].m_iLength + done[1].m_iLength, reader.Join());
    }
}

TEST_F(ReliableConnectionTest, ClosingReportsEveryQueuedBlockOnceInQueueOrder)
{
    CPlainListener peerListener;
    StartInput();
    int peer = -1;
    IInternetConnection* connection = ConnectToPlain(peerListener, peer);
    const size_t block = 16384;
    const int maxBlocks = 800;
    std::string source = Pattern(block * maxBlocks, 5);
    CRecordingTransportHandler handler;
    int accepted = FillUntilStuck(connection, source, block, handler);
    ASSERT_LT(accepted, maxBlocks);

    connection->Disconnect();
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, connection->GetConnectionStatus());
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    auto done = handler.Done();
    ASSERT_EQ(static_cast<size_t>(accepted), done.size());
    int closedFrom = -1;
    for (int i = 0; i < accepted; ++i)
    {
        SCOPED_TRACE(i);
        const auto& entry = done[static_cast<size_t>(i)];
        EXPECT_EQ(source.data() + block * static_cast<size_t>(i), entry.m_pData);
        if (entry.m_iResult == TR_CONNECTION_CLOSED)
        {
            if (closedFrom < 0)
                closedFrom = i;
            else
                EXPECT_EQ(0, entry.m_iLength);   // only the first can have left in part
            EXPECT_LT(entry.m_iLength, static_cast<int>(block));
        }
        else
        {
            EXPECT_LT(closedFrom, 0);            // nothing finishes after a closed one
            EXPECT_EQ(0, entry.m_iResult);
            EXPECT_EQ(static_cast<int>(block), entry.m_iLength);
        }
    }
    EXPECT_GE(accepted - closedFrom, 3);
    EXPECT_EQ(0, connection->Send(source.data(), 1, &handler));
    EXPECT_EQ(static_cast<size_t>(accepted), handler.Count());
}

// Several connection pairs send pseudo-random streams both ways at once, in blocks of
// varying size, served by several input threads; every stream arrives whole and in order.
TEST_F(ReliableConnectionTest, LargeTransfersArriveWholeThroughSeveralInputThreads)
{
    const int pairs = 4;
    const size_t streamLength = 3 * 1024 * 1024;
    std::mutex mutex;
    std::map<IInternetConnection*, std::pair<unsigned long long, size_t>> receivedStreams;
    m_rrReceiver.SetHook([&](IInternetConnection* connection, ICPM::EConversationExtent event) {
        if (event != ICPM::CE_READ)
            return;
        // One input thread at a time serves a connection's input.
        static thread_local std::vector<char> buffer(65536);
        unsigned long long hash;
        size_t length;
        {
            std::lock_guard<std::mutex> guard(mutex);
            auto found = receivedStreams.emplace(connection, std::make_pair(kFnvStart, size_t(0))).first;
            hash = found->second.first;
            length = found->second.second;
        }
        int count;
        while ((count = connection->Receive(buffer.data(), static_cast<int>(buffer.size()))) > 0)
        {
            hash = Fnv1a(hash, buffer.data(), static_cast<size_t>(count));
            length += static_cast<size_t>(count);
        }
        std::lock_guard<std::mutex> guard(mutex);
        receivedStreams[connection] = std::make_pair(hash, length);
    });

    int port = 0;
    IConnectionsListener* server = m_scpProvider.AcceptConnections("127.0.0.1", &port, &m_rrReceiver);
    ASSERT_NE(nullptr, server);
    server->AddRef();
    StartInput();
    std::vector<IInternetConnection*> clients;
    for (int i = 0; i < pairs; ++i)
    {
        IInternetConnection* client = NewConnection();
        ASSERT_TRUE(client->Connect("127.0.0.1", false, port, &m_rrReceiver));
        clients.push_back(client);
    }
    ASSERT_TRUE(WaitUntil([&] { return m_rrReceiver.CountAll(ICPM::CE_START) == 2 * pairs; }));
    std::vector<IInternetConnection*> ends = m_rrReceiver.Started(true);
    ends.insert(ends.end(), clients.begin(), clients.end());

    std::vector<std::unique_ptr<CRecordingTransportHandler>> handlers;
    std::vector<int> blocksSent(ends.size(), 0);
    std::vector<unsigned long long> expected;
    std::vector<std::thread> senders;
    for (size_t i = 0; i < ends.size(); ++i)
        handlers.emplace_back(new CRecordingTransportHandler());
    for (size_t i = 0; i < ends.size(); ++i)
    {
        std::string data = Pattern(streamLength, 100 + static_cast<unsigned>(i));
        expected.push_back(Fnv1a(kFnvStart, data.data(), data.size()));
        senders.emplace_back([&, i, data]() {
            std::mt19937 sizes(static_cast<unsigned>(i));
            size_t offset = 0;
            while (offset < data.size())
            {
                size_t size = 1 + sizes() % 65536;
                if (size > data.size() - offset)
                    size = data.size() - offset;
                if (ends[i]->Send(data.data() + offset, static_cast<int>(size), handlers[i].get()) == 0)
                {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                offset += size;
                ++blocksSent[i];
            }
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(mutex);
            size_t complete = 0;
            for (auto& entry : receivedStreams)
                if (entry.second.second == streamLength)
                    ++complete;
            return complete == ends.size();
        },
        60000));

    std::vector<unsigned long long> hashes;
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto& entry : receivedStreams)
            hashes.push_back(entry.second.first);
    }
    std::sort(hashes.begin(), hashes.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, hashes);
    for (size_t i = 0; i < ends.size(); ++i)
    {
        ASSERT_TRUE(WaitUntil([&] { return handlers[i]->Count() == static_cast<size_t>(blocksSent[i]); }));
        for (const auto& done : handlers[i]->Done())
            EXPECT_EQ(0, done.m_iResult);
    }
    EXPECT_EQ(0, m_rrReceiver.CountAll(ICPM::CE_END));

    StopInput();
    server->Disconnect();
    server->Release();
}

// The byte at a position of the flood: consecutive bytes differ, so a lost, doubled or
// reordered block shows at its first byte.
char FloodByte(size_t position)
{
    return static_cast<char>((position * 2654435761ULL) >> 11);
}

// One peer floods faster than the reader checks its bytes; the other sends a line once the
// flood is under way. The one input thread (the test's) reads both through buffered readers,
// as the conversations do: it comes back from the flooding socket after a bounded share of
// its input, serves the other socket while the flood goes on, and the flood arrives whole
// and in order.
// Within an input event a reader is told what waits in the socket and never more: what the
// event found, less each receive; bytes that arrive meanwhile are read too, and the queue is
// empty once all is taken.
TEST_F(ReliableConnectionTest, AvailableInputDuringAnEventIsWhatWaitsNeverMore)
{
    int peer = -1;
    CReliableConnection* connection = AttachToPlainPair(peer);
    const std::string first(1000, 'a');
    const std::string later = "bcd";
    std::vector<int> available;
    std::string received;
    int reads = 0;
    m_rrReceiver.SetHook([&](IInternetConnection* reported, ICPM::EConversationExtent event) {
        if (event != ICPM::CE_READ || reported != connection)
            return;
        ++reads;
        char buffer[400];
        available.push_back(connection->GetAvailableReadQueueLength());
        int count = connection->Receive(buffer, sizeof(buffer));
        received.append(buffer, static_cast<size_t>(std::max(count, 0)));
        available.push_back(connection->GetAvailableReadQueueLength());
        if (reads == 1)
        {
            EXPECT_EQ(static_cast<ssize_t>(later.size()), send(peer, later.data(), later.size(), MSG_NOSIGNAL));
        }
        while ((count = connection->Receive(buffer, sizeof(buffer))) > 0)
            received.append(buffer, static_cast<size_t>(count));
        available.push_back(connection->GetAvailableReadQueueLength());
    });
    ASSERT_EQ(static_cast<ssize_t>(first.size()), send(peer, first.data(), first.size(), MSG_NOSIGNAL));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.size() < first.size() + later.size() && std::chrono::steady_clock::now() < deadline)
        m_stlListener.Wait(100);
    m_rrReceiver.SetHook(nullptr);

    EXPECT_EQ(first + later, received);
    ASSERT_EQ(3u, available.size());
    EXPECT_EQ(1000, available[0]);
    EXPECT_EQ(600, available[1]);
    EXPECT_EQ(0, available[2]);
    EXPECT_EQ(1, reads);
    EXPECT_EQ(0, m_rrReceiver.CountAll(ICPM::CE_END));
}

TEST_F(ReliableConnectionTest, FloodingPeerLeavesTheInputThreadToOtherSocketsAndArrivesWhole)
{
    const size_t floodLength = 48 * 1024 * 1024;
    const size_t lineAfter = 1024 * 1024;
    const std::string line = "still here\n";
    int floodPeer = -1;
    int quietPeer = -1;
    CReliableConnection* flooded = AttachToPlainPair(floodPeer);
    CReliableConnection* quiet = AttachToPlainPair(quietPeer);
    CBufferedConnectionReader floodReader(flooded);
    CBufferedConnectionReader quietReader(quiet);

    size_t received = 0;
    size_t firstMismatch = SIZE_MAX;
    size_t largestEvent = 0;
    size_t floodEvents = 0;
    size_t receivedWhenLineCame = SIZE_MAX;
    bool lineSent = false;
    bool errorStatus = false;
    std::string quietText;
    m_rrReceiver.SetHook([&](IInternetConnection* connection, ICPM::EConversationExtent event) {
        if (event != ICPM::CE_READ)
            return;
        char buffer[16384];
        int count;
        if (connection == quiet)
        {
            while ((count = quietReader.Read(buffer, sizeof(buffer), false)) > 0)
                quietText.append(buffer, static_cast<size_t>(count));
            if (receivedWhenLineCame == SIZE_MAX && !quietText.empty())
                receivedWhenLineCame = received;
            return;
        }
        ++floodEvents;
        size_t inEvent = 0;
        while ((count = floodReader.Read(buffer, sizeof(buffer), false)) > 0)
        {
            for (int i = 0; i < count && firstMismatch == SIZE_MAX; ++i)
                if (buffer[i] != FloodByte(received + static_cast<size_t>(i)))
                    firstMismatch = received + static_cast<size_t>(i);
            received += static_cast<size_t>(count);
            inEvent += static_cast<size_t>(count);
        }
        // A reader that stopped at the event's share sees no error, only an empty queue.
        if (floodReader.GetReadQueueStatus() == IConnection::ERQS_ERROR)
            errorStatus = true;
        largestEvent = std::max(largestEvent, inEvent);
        if (!lineSent && received >= lineAfter)
        {
            lineSent = true;
            EXPECT_EQ(static_cast<ssize_t>(line.size()), send(quietPeer, line.data(), line.size(), MSG_NOSIGNAL));
        }
    });

    std::thread flooder([&] {
        std::vector<char> block(65536);
        size_t sent = 0;
        while (sent < floodLength)
        {
            size_t length = std::min(block.size(), floodLength - sent);
            for (size_t i = 0; i < length; ++i)
                block[i] = FloodByte(sent + i);
            ssize_t n = send(floodPeer, block.data(), length, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((received < floodLength || quietText.size() < line.size()) && firstMismatch == SIZE_MAX &&
           std::chrono::steady_clock::now() < deadline)
        m_stlListener.Wait(100);
    // Frees a flooder stuck in a send when the reading stopped early.
    shutdown(floodPeer, SHUT_RDWR);
    flooder.join();
    m_rrReceiver.SetHook(nullptr);

    EXPECT_EQ(SIZE_MAX, firstMismatch);
    EXPECT_EQ(floodLength, received);
    EXPECT_FALSE(errorStatus);
    EXPECT_LE(largestEvent, static_cast<size_t>(CReliableConnection::INPUT_BYTES_PER_EVENT));
    EXPECT_GE(floodEvents, floodLength / CReliableConnection::INPUT_BYTES_PER_EVENT);
    EXPECT_EQ(line, quietText);
    // Served while the flood still had most of its bytes to come.
    EXPECT_LT(receivedWhenLineCame, floodLength / 2);
    EXPECT_EQ(0, m_rrReceiver.CountAll(ICPM::CE_END));
}

} // namespace
