/*
 * Tests the encrypting connection wrapper at both ends of a link, first over an in-memory byte
 * stream and then over real TCP on the loopback address. The first Send of one end starts a
 * handshake, and data given to it meanwhile is stored and goes out once the session is
 * established. The handshake advances only when an end is asked for its read status or read from,
 * so the tests drive both ends in turn, through Drain and Pump or by hand. The in-memory stream
 * can split, withhold or refuse bytes, which gives exact control over partial packets and failed
 * writes. The TCP tests read from connection events instead and guard each side with a mutex.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Network/BufferedConnectionReader.h"
#include "Network/ReliableConnection.h"
#include "Runtime/Sticky.h"
#include "Security/RSA.h"
#include "Security/RSA_Singletone.h"
#include "Security/SecureInternetConnection.h"
#include "SecureSessionTestSupport.h"
#include "Support/KeepingLogger.h"
#include "Support/TcpTestSupport.h"

using namespace securetest;

namespace
{

// One end of an in-memory byte stream. What it sends lands in the peer's input; its input
// is handed out in pieces whose sizes a test chooses, so that packets split across reads.
class CMemoryConnection : public IInternetConnection
{
public:
    void Disconnect() override { ++m_iDisconnects; }
    // The fixed results of this class differ from one another, so the pass-through test can tell
    // which call was forwarded.
    int GetCurrentWriteQueueLength() override { return 11; }
    int Send(const void* data, int length, IDataTransportHandler* handler) override
    {
        // Nothing written is reported as 0, both on demand and when no peer is linked; the handler
        // is then not told.
        if (m_bRefuse || m_pPeer == nullptr)
            return 0;
        m_pPeer->m_sInput.append(static_cast<const char*>(data), static_cast<size_t>(length));
        m_sSent.append(static_cast<const char*>(data), static_cast<size_t>(length));
        // Completion is reported before Send returns, so a caller must be ready for its handler to
        // run inside the call.
        if (handler != nullptr)
            handler->HandleTransportDone(data, length, 0);
        return length;
    }
    int Receive(void* buffer, int size) override
    {
        // Limited by the current piece, so one call never crosses into the next piece even when
        // more bytes wait. The subtraction below therefore cannot go under zero.
        int count = std::min(size, Available());
        std::memcpy(buffer, m_sInput.data() + m_uiRead, static_cast<size_t>(count));
        // Input is not erased, only passed over; tests may append to m_sInput at any moment.
        m_uiRead += static_cast<size_t>(count);
        m_uiPieceLeft -= static_cast<unsigned int>(count);
        return count;
    }
    EConnectionStatus GetConnectionStatus() override { return CS_CONNECTION_OPEN; }
    EReconnectResult Reconnect() override
    {
        ++m_iReconnects;
        return RR_FAILURE;
    }
    EReadQueueStatus GetReadQueueStatus() override { return Available() > 0 ? ERQS_NOT_EMPTY : ERQS_EMPTY; }
    int GetAvailableReadQueueLength() override { return Available(); }
    int GetAvailableWriteQueueLength() override { return 5000; }
    int GetMaxWriteQueueLength() override { return 6000; }
    // Larger than 32 bits hold, so a wrapper that narrowed the value would be noticed.
    long long GetOutputQueueDelayTime() override { return 1234567890123LL; }
    const char* GetLocalAddress() const override { return "127.0.0.9"; }
    int GetLocalPort() const override { return 4321; }
    void SetLocalAddress(const char* address) override { m_sLocalAddress = address; }
    void SetInterfaceName(const wchar_t* name) override { m_wsInterface = name; }
    bool Connect(const char* host, bool allowResolution, int port, IConnectionProtocolManagement* receiver) override
    {
        m_sConnectHost = host;
        m_bConnectResolution = allowResolution;
        m_iConnectPort = port;
        m_pConnectReceiver = receiver;
        return true;
    }
    // True for one value only, which shows that the argument arrives unchanged.
    bool HasTimePassedSincePeerNotification(long long microseconds) override { return microseconds == 77; }

    // Bytes waiting: the rest of the current piece.
    int Available()
    {
        size_t waiting = m_sInput.size() - m_uiRead;
        if (waiting == 0)
            return 0;
        // A new size is drawn only when the last piece is used up, so asking again without reading
        // gives the same limit. With pieces of 3 and 10 bytes waiting, the reads give 3, 3, 3 and
        // 1. A size of 0 is raised to 1, since an empty piece would look like an empty stream and
        // stall the reader.
        if (m_uiPieceLeft == 0)
            m_uiPieceLeft = m_fnPieceSize ? std::max(1u, m_fnPieceSize()) : 1u << 30;
        return static_cast<int>(std::min<size_t>(m_uiPieceLeft, waiting));
    }

    CMemoryConnection* m_pPeer = nullptr;
    std::string m_sInput;
    size_t m_uiRead = 0;
    unsigned int m_uiPieceLeft = 0;
    std::function<unsigned int()> m_fnPieceSize;
    // All bytes this end has sent, kept apart from the peer's input so that packets can be
    // inspected after they were read.
    std::string m_sSent;
    bool m_bRefuse = false;
    int m_iDisconnects = 0;
    int m_iReconnects = 0;
    std::string m_sLocalAddress;
    std::wstring m_wsInterface;
    std::string m_sConnectHost;
    bool m_bConnectResolution = false;
    int m_iConnectPort = 0;
    IConnectionProtocolManagement* m_pConnectReceiver = nullptr;
};

typedef AutoDeleteSimpleObjectImpl<CMemoryConnection> CMemoryConnectionImpl;
typedef AutoDeleteThreadObjectImpl<CSecureInternetConnection> CSecureImpl;

// A wrapper over an in-memory connection, read the way the connection engine reads.
class CEnd
{
public:
    // Both objects are reference counted: the constructor takes one reference on each and the
    // destructor gives it back, with no delete.
    CEnd() : m_pPlain(new CMemoryConnectionImpl()), m_pSecure(new CSecureImpl())
    {
        m_pPlain->AddRef();
        m_pSecure->AddRef();
        // The reader's size equals the largest packet the wrapper accepts, 131072 bytes including
        // the 17 that are not content.
        m_pReader.reset(new CBufferedConnectionReader(m_pPlain, 131072));
        m_pSecure->SetWrappedConnection(m_pPlain, m_pReader.get());
        m_pSecure->SetLogger(&m_xlLogger);
    }
    ~CEnd()
    {
        // The reader goes first because it reads from m_pPlain. The logger is a member and is
        // destroyed after this body, so it is still there while the wrapper is released.
        m_pReader.reset();
        m_pSecure->Release();
        m_pPlain->Release();
    }

    // Reads everything readable now; true when anything came.
    bool Drain()
    {
        bool any = false;
        char buffer[70000];
        // Asking for the status does work: it takes in waiting packets and answers handshake
        // packets. The loop thus moves the handshake on even when it yields no data.
        while (m_pSecure->GetReadQueueStatus() == IConnection::ERQS_NOT_EMPTY)
        {
            int count = m_pSecure->Receive(buffer, sizeof(buffer));
            // Without this stop a status that promised data but delivered none would loop for
            // ever.
            if (count <= 0)
                break;
            m_sReceived.append(buffer, static_cast<size_t>(count));
            any = true;
        }
        return any;
    }

    std::string Raw(size_t from = 0) const { return m_pPlain->m_sSent.substr(from); }

    CMemoryConnectionImpl* m_pPlain;
    CSecureImpl* m_pSecure;
    std::unique_ptr<CBufferedConnectionReader> m_pReader;
    testsupport::CKeepingLogger m_xlLogger;
    std::string m_sReceived;
};

// Two linked ends, built alike. Which one is the client is decided only by who sends first.
class SecureConnectionTest : public ::testing::Test
{
protected:
    SecureConnectionTest()
    {
        m_eClient.m_pPlain->m_pPeer = m_eServer.m_pPlain;
        m_eServer.m_pPlain->m_pPeer = m_eClient.m_pPlain;
    }

    void Pump()
    {
        // One packet often causes an answer, so both ends are read in turn until neither has raw
        // input nor readable content. The bound turns an endless exchange, or an end that stopped
        // reading, into a failure instead of a hang.
        for (int round = 0; round < 100000; ++round)
        {
            m_eServer.Drain();
            m_eClient.Drain();
            if (m_eServer.m_pPlain->Available() == 0 && m_eClient.m_pPlain->Available() == 0 &&
                m_eServer.m_pSecure->GetReadQueueStatus() != IConnection::ERQS_NOT_EMPTY &&
                m_eClient.m_pSecure->GetReadQueueStatus() != IConnection::ERQS_NOT_EMPTY)
                return;
        }
        ADD_FAILURE() << "still moving";
    }

    void Establish()
    {
        // This Send only starts the handshake; the text itself arrives during Pump, so its arrival
        // proves that the session stands.
        ASSERT_EQ(5, m_eClient.m_pSecure->Send("hello", 5, nullptr));
        Pump();
        ASSERT_EQ("hello", m_eServer.m_sReceived);
        // Tests start with nothing received. The handshake bytes remain in m_sSent, so a test that
        // looks at later packets must note its length first.
        m_eServer.m_sReceived.clear();
    }

    // Puts raw bytes into the server's input.
    void Inject(const std::string& bytes) { m_eServer.m_pPlain->m_sInput += bytes; }

    CEnd m_eClient;
    CEnd m_eServer;
};

// The same seed gives the same bytes on each run, so a failure can be repeated.
std::string Bytes(size_t length, unsigned int seed)
{
    std::mt19937 generator(seed);
    std::string data(length, '\0');
    for (char& c : data)
        c = static_cast<char>(generator());
    return data;
}

// Label "threads": SecureConnectionTest.*
TEST_F(SecureConnectionTest, DataFlowsBothWaysWhateverTheReadPieces)
{
    struct SDelivery
    {
        const char* name;
        unsigned int maxPiece;  // 0: whole
        unsigned int seed;      // 0: fixed pieces
    };
    const SDelivery deliveries[] = {{"whole", 0, 0}, {"bytes", 1, 0}, {"threes", 3, 0}, {"random 13", 13, 5},
                                    {"random 5000", 5000, 6}, {"random 70000", 70000, 7}};
    for (const SDelivery& delivery : deliveries)
    {
        SCOPED_TRACE(delivery.name);
        CEnd client;
        CEnd server;
        client.m_pPlain->m_pPeer = server.m_pPlain;
        server.m_pPlain->m_pPeer = client.m_pPlain;
        // Both ends get the same cutting rule, so handshake packets are split in both directions
        // too.
        for (CEnd* end : {&client, &server})
        {
            if (delivery.maxPiece == 0)
                continue;
            if (delivery.seed == 0)
            {
                unsigned int piece = delivery.maxPiece;
                end->m_pPlain->m_fnPieceSize = [piece] { return piece; };
            }
            else
            {
                // The function object may be copied, and the shared pointer makes the copies
                // continue one sequence instead of each restarting it. The sizes run from 1 to
                // maxPiece.
                auto generator = std::make_shared<std::mt19937>(delivery.seed);
                unsigned int maxPiece = delivery.maxPiece;
                end->m_pPlain->m_fnPieceSize = [generator, maxPiece] { return (*generator)() % maxPiece + 1; };
            }
        }
        std::string up;
        std::string down;
        // 131055 bytes of content and the other 17 bytes make a packet of exactly 131072, the
        // largest allowed. It is left out for single-byte delivery, which would need one read for
        // each byte.
        std::vector<size_t> sizes = {1, 200, 3000, 1024, 131055, 17};
        if (delivery.maxPiece == 1)
            sizes = {1, 200, 3000, 1024};
        for (size_t i = 0; i < sizes.size(); ++i)
        {
            std::string a = Bytes(sizes[i], static_cast<unsigned int>(i));
            std::string b = Bytes(sizes[i], static_cast<unsigned int>(i + 100));
            EXPECT_EQ(static_cast<int>(a.size()), client.m_pSecure->Send(a.data(), static_cast<int>(a.size()), nullptr));
            up += a;
            // In the first round only the client sends, since its Send is what begins the
            // handshake; from then on both directions carry data.
            if (i > 0)
            {
                EXPECT_EQ(static_cast<int>(b.size()),
                          server.m_pSecure->Send(b.data(), static_cast<int>(b.size()), nullptr));
                down += b;
            }
            // Reads until both ends have caught up. The bound ends a stalled exchange, and the
            // comparisons after the loop then fail.
            for (int round = 0; round < 1000000 && (server.m_sReceived.size() < up.size() ||
                                                     client.m_sReceived.size() < down.size());
                 ++round)
            {
                server.Drain();
                client.Drain();
            }
        }
        // Compared as a bool so that a failure does not print hundreds of kilobytes of binary
        // data.
        EXPECT_TRUE(up == server.m_sReceived);
        EXPECT_TRUE(down == client.m_sReceived);
        EXPECT_FALSE(client.m_pSecure->IsInErrorState());
        EXPECT_FALSE(server.m_pSecure->IsInErrorState());
    }
}

TEST_F(SecureConnectionTest, PartialPacketIsEmptyUntilItsLastByte)
{
    Establish();
    size_t start = m_eClient.m_pPlain->m_sSent.size();
    // Hold the client's packet back and let it in byte by byte.
    CStaticStickyImpl<CMemoryConnection> sink;
    // The packet now goes to the sink, so the server sees nothing until the test feeds it the copy
    // taken from m_sSent.
    m_eClient.m_pPlain->m_pPeer = &sink;
    ASSERT_EQ(4, m_eClient.m_pSecure->Send("data", 4, nullptr));
    std::string packet = m_eClient.Raw(start);
    // Four bytes of content and 17 others.
    ASSERT_EQ(21u, packet.size());
    for (size_t i = 0; i < packet.size(); ++i)
    {
        // Checked before each byte goes in, so the last check runs with 20 of the 21 bytes
        // present.
        EXPECT_EQ(IConnection::ERQS_EMPTY, m_eServer.m_pSecure->GetReadQueueStatus()) << i;
        EXPECT_EQ(0, m_eServer.m_pSecure->GetAvailableReadQueueLength());
        Inject(packet.substr(i, 1));
    }
    EXPECT_EQ(4, m_eServer.m_pSecure->GetAvailableReadQueueLength());
    EXPECT_EQ(IConnection::ERQS_NOT_EMPTY, m_eServer.m_pSecure->GetReadQueueStatus());
    char buffer[16];
    EXPECT_EQ(4, m_eServer.m_pSecure->Receive(buffer, sizeof(buffer)));
    EXPECT_EQ("data", std::string(buffer, 4));
    // The sink is a local object and the client outlives it, so the link must not keep pointing
    // there.
    m_eClient.m_pPlain->m_pPeer = m_eServer.m_pPlain;
}

// A read stops at the end of a packet even if the buffer has room and another packet waits. Ten
// bytes read by threes come as 3, 3, 3 and 1, and the fourth read does not top itself up from
// "abcde".
TEST_F(SecureConnectionTest, SmallReadsDeliverOnePacketBeforeTheNext)
{
    Establish();
    ASSERT_EQ(10, m_eClient.m_pSecure->Send("0123456789", 10, nullptr));
    ASSERT_EQ(5, m_eClient.m_pSecure->Send("abcde", 5, nullptr));
    EXPECT_EQ(10, m_eServer.m_pSecure->GetAvailableReadQueueLength());
    std::string got;
    char buffer[3];
    for (int i = 0; i < 4; ++i)
    {
        int count = m_eServer.m_pSecure->Receive(buffer, sizeof(buffer));
        got.append(buffer, static_cast<size_t>(count));
        // After the fourth read the first packet is used up and the length shown is that of the
        // next one, 5 and not 0.
        if (i < 3)
        {
            EXPECT_EQ(10 - static_cast<int>(got.size()), m_eServer.m_pSecure->GetAvailableReadQueueLength());
        }
    }
    EXPECT_EQ("0123456789", got);
    EXPECT_EQ(5, m_eServer.m_pSecure->GetAvailableReadQueueLength());
    EXPECT_EQ(3, m_eServer.m_pSecure->Receive(buffer, sizeof(buffer)));
    EXPECT_EQ(2, m_eServer.m_pSecure->Receive(buffer, sizeof(buffer)));
    EXPECT_EQ("de", std::string(buffer, 2));
    EXPECT_EQ(0, m_eServer.m_pSecure->Receive(buffer, sizeof(buffer)));
}

TEST_F(SecureConnectionTest, HandshakePacketsYieldNoReadableBytes)
{
    // Taken and stored in full, so the result is the caller's length although only the connection
    // request has gone out.
    ASSERT_EQ(2, m_eClient.m_pSecure->Send("hi", 2, nullptr));
    // The connection request: processed, nothing to read, no bytes waiting.
    EXPECT_EQ(IConnection::ERQS_EMPTY, m_eServer.m_pSecure->GetReadQueueStatus());
    EXPECT_EQ(0, m_eServer.m_pSecure->GetAvailableReadQueueLength());
    char buffer[8];
    EXPECT_EQ(0, m_eServer.m_pSecure->Receive(buffer, sizeof(buffer)));
    // The key request came back to the client.
    EXPECT_GT(m_eClient.m_pPlain->Available(), 17);
}

// A content packet that came right behind a handshake packet is read in the same call.
TEST_F(SecureConnectionTest, ContentBehindTheConfirmationIsNotLeftUnread)
{
    ASSERT_EQ(2, m_eClient.m_pSecure->Send("hi", 2, nullptr));
    // Three steps by hand: the server answers the request with its key, the client sends its
    // confirmation, and the server confirms. The client has not yet read that last packet, so the
    // content sent next lies right behind it.
    EXPECT_EQ(IConnection::ERQS_EMPTY, m_eServer.m_pSecure->GetReadQueueStatus());
    EXPECT_EQ(IConnection::ERQS_EMPTY, m_eClient.m_pSecure->GetReadQueueStatus());
    EXPECT_EQ(IConnection::ERQS_EMPTY, m_eServer.m_pSecure->GetReadQueueStatus());
    // Server is established; it answers before the client has read the confirmation.
    ASSERT_EQ(3, m_eServer.m_pSecure->Send("ack", 3, nullptr));
    // If the call stopped after the handshake packet it would report empty, and with no further
    // bytes arriving nothing would prompt a reader to look again.
    EXPECT_EQ(IConnection::ERQS_NOT_EMPTY, m_eClient.m_pSecure->GetReadQueueStatus());
    char buffer[8];
    EXPECT_EQ(3, m_eClient.m_pSecure->Receive(buffer, sizeof(buffer)));
    EXPECT_EQ("ack", std::string(buffer, 3));
}

TEST_F(SecureConnectionTest, WriteRoomIsZeroWhileBlocksAreStored)
{
    // Before anything is sent the wrapper shows the room of the connection below it.
    EXPECT_EQ(5000, m_eClient.m_pSecure->GetAvailableWriteQueueLength());
    tcptest::CRecordingTransportHandler handler;
    std::vector<std::string> blocks;
    for (int i = 0; i < 10; ++i)
        blocks.push_back(i == 5 || i == 6 ? std::string("twin") : Bytes(100 + i, static_cast<unsigned int>(i)));
    // The blocks are all built before the first Send because the handler's pointers are compared
    // with these strings later; growing the vector in between could move them.
    for (const std::string& block : blocks)
        EXPECT_EQ(static_cast<int>(block.size()),
                  m_eClient.m_pSecure->Send(block.data(), static_cast<int>(block.size()), &handler));
    EXPECT_EQ(0, m_eClient.m_pSecure->GetAvailableWriteQueueLength());
    // The eleventh is pushed back: not taken, not reported.
    EXPECT_EQ(0, m_eClient.m_pSecure->Send("eleventh", 8, &handler));
    auto done = handler.Done();
    // The stored blocks are reported as done before the handshake has finished, each with the
    // caller's own pointer and length.
    ASSERT_EQ(10u, done.size());
    for (size_t i = 0; i < done.size(); ++i)
    {
        EXPECT_EQ(blocks[i].data(), done[i].m_pData);
        EXPECT_EQ(static_cast<int>(blocks[i].size()), done[i].m_iLength);
        EXPECT_EQ(0, done[i].m_iResult);
    }
    Pump();
    std::string all;
    for (const std::string& block : blocks)
        all += block;
    EXPECT_EQ(all, m_eServer.m_sReceived);
    // The room returns once the stored blocks have gone out, and the block pushed back before is
    // now taken.
    EXPECT_EQ(5000, m_eClient.m_pSecure->GetAvailableWriteQueueLength());
    EXPECT_EQ(8, m_eClient.m_pSecure->Send("eleventh", 8, &handler));
}

TEST_F(SecureConnectionTest, FetchLimits)
{
    struct SRow
    {
        const char* name;
        unsigned int length;
        const wchar_t* error;  // null: fetched and handed to the session
    };
    // The limits hold for the length written in the packet, which counts the whole packet: 17 to
    // 131072 are accepted. 0xFFFFFFFF would be -1 as a signed int and must still count as too
    // large.
    const SRow rows[] = {
        {"largest", 131072, nullptr},
        {"one above", 131073, L"Fetch buffer overflow"},
        {"huge", 0xFFFFFFFFu, L"Fetch buffer overflow"},
        {"bare packet", 17, nullptr},
        {"one below", 16, L"Fetch buffer underflow"},
        {"zero", 0, L"Fetch buffer underflow"},
    };
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        CEnd server;
        std::string packet = MakePacket(129, "");
        // The length stands in bytes 3 to 6, highest byte first.
        packet[3] = static_cast<char>(row.length >> 24);
        packet[4] = static_cast<char>(row.length >> 16);
        packet[5] = static_cast<char>(row.length >> 8);
        packet[6] = static_cast<char>(row.length);
        // Only an acceptable length is backed by real bytes. A bad one must be refused from the
        // header alone, without waiting for a body that does not come.
        if (row.length > 17 && row.length <= 131072)
            packet.resize(row.length, '\0');
        server.m_pPlain->m_sInput = packet;
        IConnection::EReadQueueStatus status = server.m_pSecure->GetReadQueueStatus();
        if (row.error == nullptr)
        {
            EXPECT_EQ(IConnection::ERQS_EMPTY, status);
            EXPECT_FALSE(server.m_pSecure->IsInErrorState());
            // The whole packet was taken and handed over: an unexpected type, dropped.
            EXPECT_EQ(1, server.m_xlLogger.Count(L"Unexpected content packet. Expected:1 Received:129"));
            continue;
        }
        EXPECT_EQ(IConnection::ERQS_ERROR, status);
        EXPECT_TRUE(server.m_pSecure->IsInErrorState());
        EXPECT_EQ(1, server.m_xlLogger.Count(row.error));
        // A broken connection refuses to send, and shows no room and no data, until Reset.
        EXPECT_EQ(-1, server.m_pSecure->Send("x", 1, nullptr));
        EXPECT_EQ(0, server.m_pSecure->GetAvailableWriteQueueLength());
        EXPECT_EQ(0, server.m_pSecure->GetAvailableReadQueueLength());
        server.m_pSecure->Reset();
        EXPECT_FALSE(server.m_pSecure->IsInErrorState());
        EXPECT_EQ(5000, server.m_pSecure->GetAvailableWriteQueueLength());
    }
}

TEST_F(SecureConnectionTest, SessionRefusalIsAFailureAndBreaksTheConnection)
{
    Establish();
    tcptest::CRecordingTransportHandler handler;
    // 131056 bytes of content make a packet of 131073, one more than the limit. The handler must
    // hear nothing, since the data was not taken.
    std::string tooLarge(131072 - 16, 'x');
    EXPECT_EQ(-1, m_eClient.m_pSecure->Send(tooLarge.data(), static_cast<int>(tooLarge.size()), &handler));
    EXPECT_EQ(0u, handler.Count());
    EXPECT_TRUE(m_eClient.m_pSecure->IsInErrorState());
    EXPECT_EQ(1, m_eClient.m_xlLogger.Count(L"SendSecurePacket - buffer overflow"));
    EXPECT_EQ(IConnection::ERQS_ERROR, m_eClient.m_pSecure->GetReadQueueStatus());
    EXPECT_EQ(-1, m_eClient.m_pSecure->Send("x", 1, &handler));
    // A bad argument gets the same answer as any other Send while the connection is broken.
    EXPECT_EQ(-1, m_eClient.m_pSecure->Send(nullptr, -1, &handler));
}

// Once the session stands, a content packet the connection below does not take costs only that
// block: the caller sees -1, no completion is reported, and the next Send works.
TEST_F(SecureConnectionTest, RefusedContentPacketFailsThatSendOnly)
{
    Establish();
    tcptest::CRecordingTransportHandler handler;
    m_eClient.m_pPlain->m_bRefuse = true;
    EXPECT_EQ(-1, m_eClient.m_pSecure->Send("lost", 4, &handler));
    EXPECT_EQ(0u, handler.Count());
    EXPECT_FALSE(m_eClient.m_pSecure->IsInErrorState());
    m_eClient.m_pPlain->m_bRefuse = false;
    EXPECT_EQ(4, m_eClient.m_pSecure->Send("kept", 4, &handler));
    EXPECT_EQ(1u, handler.Count());
}

// Unlike a lost content packet, a lost handshake packet leaves the two ends unable to agree on
// keys, so the whole connection is marked broken.
TEST_F(SecureConnectionTest, RefusedHandshakePacketBreaksTheConnection)
{
    tcptest::CRecordingTransportHandler handler;
    m_eClient.m_pPlain->m_bRefuse = true;
    EXPECT_EQ(-1, m_eClient.m_pSecure->Send("first", 5, &handler));
    EXPECT_EQ(0u, handler.Count());
    EXPECT_TRUE(m_eClient.m_pSecure->IsInErrorState());
    EXPECT_EQ(1, m_eClient.m_xlLogger.Count(L"Secure handshake packet not written"));
    m_eClient.m_pPlain->m_bRefuse = false;
    m_eClient.m_pSecure->Reset();
    // Establish expects exactly "hello" at the server, so this also shows that Reset discarded the
    // earlier "first".
    Establish();
}

TEST_F(SecureConnectionTest, BadPeerKeyConfirmationBreaksTheConnection)
{
    // The server takes a key confirmation only after a connection request, so the request comes
    // first.
    Inject(MakePacket(1, ""));
    EXPECT_EQ(IConnection::ERQS_EMPTY, m_eServer.m_pSecure->GetReadQueueStatus());
    // Encrypted with the right public key, so decryption succeeds and it is the numbers inside
    // that are refused.
    Inject(MakePacket(4, RSA::Encrypt("1025 4321 200003",
                                      RSA_Singletone::GetInstance().GetKeyPair().m_rkPublicKey) +
                             std::string(1, '\0')));
    EXPECT_EQ(IConnection::ERQS_ERROR, m_eServer.m_pSecure->GetReadQueueStatus());
    EXPECT_EQ(1, m_eServer.m_xlLogger.Count(L"Confirmation key overflow"));
    // Only the key request went out: no confirmation.
    std::string sent = m_eServer.Raw();
    ASSERT_GT(sent.size(), 17u);
    // The length in the first packet equals everything sent, so there was exactly one packet.
    // Bytes 14 and 15 hold its type, here 3.
    EXPECT_EQ(sent.size(), Field(sent, 3, 4));
    EXPECT_EQ(3u, Field(sent, 14, 2));
}

TEST_F(SecureConnectionTest, ReportsAreLoggedWithTheirSeverity)
{
    Establish();
    auto records = m_eServer.m_xlLogger.Records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(IBaseLogger::SEV_STATUS, records[0].m_eSeverity);
    EXPECT_NE(std::wstring::npos, records[0].m_wsXML.find(L"Secure session connection request was recieved"));
    EXPECT_NE(std::wstring::npos, records[1].m_wsXML.find(L"Secure session encryption confirmed"));
    // A packet that is merely out of place is reported as a status and does not break the session.
    Inject(MakePacket(129, "", 2));
    m_eServer.m_pSecure->GetReadQueueStatus();
    EXPECT_EQ(IBaseLogger::SEV_STATUS, m_eServer.m_xlLogger.Records().back().m_eSeverity);
    // The length is 0x7FFFFFFF, far above the limit, which is an error. The explicit count of 8
    // keeps the zero bytes, at which a plain literal would end.
    Inject(std::string("\xCE\xED\x01\x7F\xFF\xFF\xFF\x00", 8));
    m_eServer.m_pSecure->GetReadQueueStatus();
    EXPECT_EQ(IBaseLogger::SEV_ERROR, m_eServer.m_xlLogger.Records().back().m_eSeverity);

    // A logger that takes errors only hears the error.
    CEnd quiet;
    quiet.m_xlLogger.SetLowest(IBaseLogger::SEV_ERROR);
    quiet.m_pPlain->m_sInput = MakePacket(1, "") + std::string("\xCE\xED\x01\x00\x00\x00\x00\x00", 8);
    quiet.m_pSecure->GetReadQueueStatus();
    // Asking a broken connection again must not log the error a second time.
    quiet.m_pSecure->GetReadQueueStatus();
    ASSERT_EQ(1u, quiet.m_xlLogger.Records().size());
    EXPECT_EQ(IBaseLogger::SEV_ERROR, quiet.m_xlLogger.Records()[0].m_eSeverity);
}

TEST_F(SecureConnectionTest, OperationsPassToTheWrappedConnection)
{
    CSecureInternetConnection* secure = m_eClient.m_pSecure;
    CMemoryConnection* plain = m_eClient.m_pPlain;
    EXPECT_EQ(11, secure->GetCurrentWriteQueueLength());
    EXPECT_EQ(6000, secure->GetMaxWriteQueueLength());
    EXPECT_EQ(1234567890123LL, secure->GetOutputQueueDelayTime());
    EXPECT_STREQ("127.0.0.9", secure->GetLocalAddress());
    EXPECT_EQ(4321, secure->GetLocalPort());
    EXPECT_EQ(IConnection::CS_CONNECTION_OPEN, secure->GetConnectionStatus());
    // The argument and the result both have to pass through, hence one value for each answer.
    EXPECT_TRUE(secure->HasTimePassedSincePeerNotification(77));
    EXPECT_FALSE(secure->HasTimePassedSincePeerNotification(78));
    secure->SetLocalAddress("127.0.0.5");
    EXPECT_EQ("127.0.0.5", plain->m_sLocalAddress);
    secure->SetInterfaceName(L"lo");
    EXPECT_EQ(L"lo", plain->m_wsInterface);
    tcptest::CRecordingReceiver receiver;
    EXPECT_TRUE(secure->Connect("127.0.0.1", true, 12654, &receiver));
    EXPECT_EQ("127.0.0.1", plain->m_sConnectHost);
    EXPECT_TRUE(plain->m_bConnectResolution);
    EXPECT_EQ(12654, plain->m_iConnectPort);
    EXPECT_EQ(&receiver, plain->m_pConnectReceiver);

    // Disconnect and Reconnect start the handshake again.
    Establish();
    secure->Disconnect();
    EXPECT_EQ(1, plain->m_iDisconnects);
    EXPECT_EQ(IConnection::RR_FAILURE, secure->Reconnect());
    EXPECT_EQ(1, plain->m_iReconnects);
    // Marks the end of the first session's bytes, so the comparison sees only what follows the
    // reconnect.
    size_t before = plain->m_sSent.size();
    // The old keys are gone even though Reconnect itself reported failure: "new" is stored, and a
    // bare connection request goes out instead, 0x11 = 17 bytes long and of type 1.
    EXPECT_EQ(3, secure->Send("new", 3, nullptr));
    EXPECT_EQ(std::string("\xCE\xED\x01\x00\x00\x00\x11\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00", 17),
              m_eClient.Raw(before));

    // Without a wrapped connection.
    CSecureImpl* bare = new CSecureImpl();
    bare->AddRef();
    EXPECT_EQ(0, bare->GetCurrentWriteQueueLength());
    EXPECT_EQ(0, bare->GetMaxWriteQueueLength());
    EXPECT_EQ(0, bare->GetAvailableWriteQueueLength());
    EXPECT_EQ(0LL, bare->GetOutputQueueDelayTime());
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, bare->GetConnectionStatus());
    EXPECT_EQ(IConnection::RR_NOT_POSSIBLE, bare->Reconnect());
    EXPECT_FALSE(bare->Connect("127.0.0.1", false, 1, nullptr));
    EXPECT_EQ(IConnection::ERQS_ERROR, bare->GetReadQueueStatus());
    EXPECT_EQ(-1, bare->Send("x", 1, nullptr));
    bare->Release();
}

// Both ends over real TCP on 127.0.0.1: the accepting side wraps each accepted connection and
// echoes what it reads; the connecting side wraps its outgoing connection.
class SecureConnectionTcpTest : public ::testing::Test, public tcptest::CTcpFixtureBase
{
protected:
    // One end of the TCP link. Connection events and the test body use it from different threads,
    // so the mutex covers the wrapper as well as the received text.
    struct SSide
    {
        std::mutex m_mutex;
        CSecureImpl* m_pSecure = nullptr;
        std::unique_ptr<CBufferedConnectionReader> m_pReader;
        std::string m_sReceived;
        bool m_bEcho = false;
        testsupport::CKeepingLogger m_xlLogger;

        // Takes no lock itself: the caller must hold m_mutex. The connection is only borrowed; its
        // reference is kept and released elsewhere.
        void Wrap(IInternetConnection* connection)
        {
            m_pSecure = new CSecureImpl();
            m_pSecure->AddRef();
            m_pReader.reset(new CBufferedConnectionReader(connection, 131072));
            m_pSecure->SetWrappedConnection(connection, m_pReader.get());
            m_pSecure->SetLogger(&m_xlLogger);
        }
        // Locks m_mutex, which is not recursive, so it must not be called with the lock held.
        void Read()
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // An event may come before Wrap has run; there is nothing to read with yet.
            if (m_pSecure == nullptr)
                return;
            std::vector<char> buffer(65536);
            while (m_pSecure->GetReadQueueStatus() == IConnection::ERQS_NOT_EMPTY)
            {
                int count = m_pSecure->Receive(buffer.data(), static_cast<int>(buffer.size()));
                if (count <= 0)
                    break;
                m_sReceived.append(buffer.data(), static_cast<size_t>(count));
                // The echo goes out piece by piece as it is read and under the same lock, which
                // keeps its order.
                if (m_bEcho)
                {
                    EXPECT_EQ(count, m_pSecure->Send(buffer.data(), count, nullptr));
                }
            }
        }
        size_t Size()
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return m_sReceived.size();
        }
        // Takes no lock, so it may run only when no more events can arrive.
        void Release()
        {
            m_pReader.reset();
            if (m_pSecure != nullptr)
                m_pSecure->Release();
            m_pSecure = nullptr;
        }
    };

    void TearDown() override
    {
        // Input stops first so that no hook uses a side while it is taken apart. The wrappers and
        // their readers then go before the connections they use. The null checks matter because a
        // failed ASSERT can end the test before these objects exist.
        StopInput();
        if (m_pServer != nullptr)
        {
            m_pServer->Disconnect();
            m_pServer->Release();
        }
        m_sServerSide.Release();
        m_sClientSide.Release();
        m_rrServer.ReleaseAll();
        m_rrClient.ReleaseAll();
        if (m_pClientConnection != nullptr)
        {
            m_pClientConnection->Disconnect();
            m_pClientConnection->Release();
        }
    }

    IConnectionsListener* m_pServer = nullptr;
    IInternetConnection* m_pClientConnection = nullptr;
    tcptest::CRecordingReceiver m_rrServer;
    tcptest::CRecordingReceiver m_rrClient;
    SSide m_sServerSide;
    SSide m_sClientSide;
};

// Label "threads": SecureConnectionTcpTest.*
TEST_F(SecureConnectionTcpTest, EchoThroughWrappersOverLoopback)
{
    m_sServerSide.m_bEcho = true;
    // Both hooks are set before the listener opens, so the first event cannot be missed. Wrap
    // needs the lock taken here, while Read takes it itself.
    m_rrServer.SetHook([this](IInternetConnection* connection, IConnectionProtocolManagement::EConversationExtent event) {
        if (event == IConnectionProtocolManagement::CE_START)
        {
            std::lock_guard<std::mutex> guard(m_sServerSide.m_mutex);
            m_sServerSide.Wrap(connection);
        }
        else if (event == IConnectionProtocolManagement::CE_READ)
            m_sServerSide.Read();
    });
    m_rrClient.SetHook([this](IInternetConnection*, IConnectionProtocolManagement::EConversationExtent event) {
        if (event == IConnectionProtocolManagement::CE_READ)
            m_sClientSide.Read();
    });
    // The listener writes the port it got into this variable, and the client connects to that one.
    int port = 0;
    m_pServer = m_scpProvider.AcceptConnections("127.0.0.1", &port, &m_rrServer);
    ASSERT_NE(nullptr, m_pServer);
    m_pServer->AddRef();
    StartInput();

    m_pClientConnection = m_scpProvider.CreateConnectionObject();
    ASSERT_NE(nullptr, m_pClientConnection);
    m_pClientConnection->AddRef();
    {
        // The client is wrapped before it connects, so a read event already finds its wrapper.
        std::lock_guard<std::mutex> guard(m_sClientSide.m_mutex);
        m_sClientSide.Wrap(m_pClientConnection);
    }
    ASSERT_TRUE(m_sClientSide.m_pSecure->Connect("127.0.0.1", false, port, &m_rrClient));
    ASSERT_TRUE(tcptest::WaitUntil([&] { return m_rrClient.CountAll(IConnectionProtocolManagement::CE_START) == 1; }));

    std::string sent;
    // Five blocks are fewer than the ten that can be stored, so waiting for the handshake does not
    // make Send push one back. The third fills the largest packet.
    for (size_t size : {5u, 70000u, 131055u, 1u, 3000u})
    {
        std::string block = Bytes(size, static_cast<unsigned int>(size));
        // Held for one Send at a time, so the read hook can advance the handshake between blocks.
        std::lock_guard<std::mutex> guard(m_sClientSide.m_mutex);
        ASSERT_EQ(static_cast<int>(size), m_sClientSide.m_pSecure->Send(block.data(), static_cast<int>(size), nullptr));
        sent += block;
    }
    // What the client receives is the echo, so when all of it is back the server must have read
    // all of it too.
    ASSERT_TRUE(tcptest::WaitUntil([&] { return m_sClientSide.Size() >= sent.size(); }));
    {
        std::lock_guard<std::mutex> guard(m_sClientSide.m_mutex);
        EXPECT_TRUE(sent == m_sClientSide.m_sReceived);
        EXPECT_FALSE(m_sClientSide.m_pSecure->IsInErrorState());
    }
    // Taken after the client's lock was given up, so the test does not hold both at once.
    std::lock_guard<std::mutex> guard(m_sServerSide.m_mutex);
    EXPECT_TRUE(sent == m_sServerSide.m_sReceived);
    ASSERT_NE(nullptr, m_sServerSide.m_pSecure);
    EXPECT_FALSE(m_sServerSide.m_pSecure->IsInErrorState());
    // One confirmation for the whole exchange: the later blocks ran on the same session.
    EXPECT_EQ(1, m_sServerSide.m_xlLogger.Count(L"Secure session encryption confirmed"));
}

} // namespace
