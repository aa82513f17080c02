#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/BinaryMessageWriter.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"
#include "Network/TrailingBuffersProvider.h"
#include "Runtime/SafeStreamBuffer.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/DatagramTestSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceEvent.h"

using contexttest::CCountedContext;

namespace
{

typedef CMessagingConnnectionContext MCC;

// One completion as a handler was told it.
struct SDone
{
    // The address as it was passed; the bytes are not copied, so it must not be read after the
    // send's buffer is gone.
    const void* m_pData;
    int m_iLength;
    int m_iResult;
};

// Keeps each completion in order of arrival, so a test can check both the values and that there
// was exactly one.
class CRecordingHandler : public IDataTransportHandler
{
public:
    bool HandleTransportDone(const void* data, int length, int result) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vDone.push_back({data, length, result});
        return true;
    }
    // Returns a copy made under the lock, so callers can index the result without holding the
    // mutex.
    std::vector<SDone> Done()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vDone;
    }

private:
    std::mutex m_mutex;
    std::vector<SDone> m_vDone;
};

// A memory connection whose free queue room, refusals and completions the test decides.
class CTestConnection : public tlstest::CMemoryConnection
{
public:
    // Refuses, forwards or defers one write. The counter goes up before the refusal check, so
    // m_iRefuseSend = 1 hits the first call, and a refused write counts as a send too. A refusal
    // returns 0, leaves nothing in Sent() and does not tell the handler, so the caller has to
    // complete it.
    int Send(const void* data, int length, IDataTransportHandler* handler) override
    {
        ++m_iSends;
        if (m_iRefuseSend == m_iSends)
            return 0;
        // The base class gets no handler, because the completion is told or deferred below;
        // passing it on could have it told twice.
        int sent = tlstest::CMemoryConnection::Send(data, length, nullptr);
        // The handler hears only of a block taken whole; a shorter count is left to the caller to
        // deal with.
        if (sent == length && handler)
        {
            if (m_bDefer)
                m_vDeferred.push_back({handler, data, length});
            else
                handler->HandleTransportDone(data, length, 0);
        }
        return sent;
    }
    // The context compares this with the length of the whole frame, header included, before it
    // writes.
    int GetAvailableWriteQueueLength() override { return m_iRoom; }
    // The transport reports every deferred block as gone.
    void CompleteDeferred()
    {
        // The list is swapped out first because a completion may lead to another Send, which would
        // append to m_vDeferred while it is being walked. Blocks added that way wait for the next
        // call.
        std::vector<SDeferred> deferred;
        deferred.swap(m_vDeferred);
        for (const SDeferred& block : deferred)
            block.m_pHandler->HandleTransportDone(block.m_pData, block.m_iLength, 0);
    }

    // A write accepted but not yet reported. The data pointer is borrowed, so the sender must keep
    // the bytes alive until CompleteDeferred.
    struct SDeferred
    {
        IDataTransportHandler* m_pHandler;
        const void* m_pData;
        int m_iLength;
    };
    // 1 << 20 is 1048576 bytes, far more than these tests write, so room only matters where a test
    // lowers it.
    int m_iRoom = 1 << 20;
    bool m_bDefer = false;
    // Tests add to this count to aim a refusal: m_iSends + 1 is the very next write, m_iSends + 2
    // the one after it.
    int m_iSends = 0;
    int m_iRefuseSend = 0;  // the number of the send to refuse (1 = the first), 0 none
    std::vector<SDeferred> m_vDeferred;
};
typedef AutoDeleteThreadObjectImpl<CTestConnection> CCountedTestConnection;

// Real datagram sockets, with the buffering requirements the test sets.
class CBufferingProvider : public CSocketConnectionsProvider
{
public:
    // A set of EBR_ bits, 0 for no copying needed. Tests set it before they make the context.
    int GetExternalBufferingRequirements() override { return m_iRequirements; }
    int m_iRequirements = 0;
};

// Stores the message before it answers, so m_vMessages also shows writes that were turned down
// with m_bAccept false.
class CTestWriter : public IBinaryMessageWriter
{
public:
    bool WriteBinaryMessage(const void* data, int length) override
    {
        m_vMessages.emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
        return m_bAccept;
    }
    bool m_bAccept = true;
    std::vector<std::string> m_vMessages;
};

// Buffers that follow the packet bytes.
class CTrailing : public ITrailingBuffersProvider
{
public:
    // Indexes start at 1, since the packet itself comes before these buffers. With three buffers 1
    // to 3 succeed, while 0 and 4 return false and leave the outputs untouched.
    bool GetTrailingBuffer(int index, void** data, int* length) override
    {
        if (index < 1 || index > static_cast<int>(m_vBuffers.size()))
            return false;
        *data = const_cast<char*>(m_vBuffers[static_cast<size_t>(index - 1)].first);
        *length = m_vBuffers[static_cast<size_t>(index - 1)].second;
        return true;
    }
    std::vector<std::pair<const char*, int>> m_vBuffers;
};

// The references held on the object besides the caller's.
int References(ISticky* object)
{
    // The pair leaves the count as it was and yields its value. Tests compare it with an earlier
    // reading, such as held + 1 while a copy is in flight, and do not rely on the absolute number.
    object->AddRef();
    return object->Release();
}

class MessagingConnnectionContextSend : public ::testing::Test
{
protected:
    MessagingConnnectionContextSend() : m_logger(IBaseLogger::SEV_UNDEFINED), m_pHub(new AutoDeleteThreadObjectImpl<contexttest::CIntroducingHub>())
    {
        // The fixture's own reference comes first, so that no AddRef and Release pair during
        // set-up can end the hub.
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pHub->SetLogger(&m_logger);
        m_provider.SetSocketTrafficListener(&m_listener);
        m_provider.GetNetworkInterfaces()->Update();
    }
    ~MessagingConnnectionContextSend() override
    {
        // Contexts go first, as they were given the hub and the connections and may still use them
        // while disconnecting. Connections follow, and the hub is shut down and released last.
        for (CMessagingConnnectionContext* context : m_vContexts)
        {
            context->Disconnect();
            context->Release();
        }
        for (CTestConnection* connection : m_vConnections)
            connection->Release();
        m_pHub->DisconnectEverything();
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
        m_provider.SetSocketTrafficListener(nullptr);
    }

    // The fixture holds the reference taken here and drops it in its destructor, so a test must
    // not release the context itself.
    CMessagingConnnectionContext* NewContext()
    {
        CMessagingConnnectionContext* context = new CCountedContext();
        context->AddRef();
        m_vContexts.push_back(context);
        return context;
    }

    // An outgoing stream context of the format; TCP only (channel kind 3) unless said.
    CMessagingConnnectionContext* StreamContext(EConnectionFormat format, CTestConnection*& connection,
                                                bool tcpOnly = true)
    {
        connection = new CCountedTestConnection();
        // The test's own reference keeps the connection readable after the context has let go of
        // it, as when Sent() is checked on an ended stream.
        connection->AddRef();
        m_vConnections.push_back(connection);
        CMessagingConnnectionContext* context = NewContext();
        if (tcpOnly)
            context->SetTransportProtocol(ETLP_TCP);
        context->SetTCPContextParameters(m_pHub, connection, false, "127.0.0.1", "127.0.0.1", 40000, false, &m_logger,
                                         &m_provider, format, false);
        return context;
    }

    // A datagram peer context aimed at the test's socket.
    CMessagingConnnectionContext* DatagramContext(bool withSender = true)
    {
        CMessagingConnnectionContext* context = NewContext();
        context->SetUDPContextParameters(m_pHub, true, "127.0.0.1", "127.0.0.1", m_peer.GetPort(), &m_logger,
                                         &m_provider, ECF_VUZ_BINARY_ZLIB);
        context->SetLocalUDPContextParameters("127.0.0.1", 0);
        bool targetSet = false;
        // Without InitPacketsSender the context has no object to send datagrams with, which is the
        // state that the missing-transport tests need.
        if (withSender)
        {
            EXPECT_TRUE(context->InitPacketsSender(targetSet));
        }
        return context;
    }

    // Takes a packet from the hub's pool. The caller must either call ReturnPacket or hand the
    // packet to ScheduleSendPacket, otherwise the checks for an empty used pool fail. EXPECT does
    // not stop the function, so null can come back and callers assert on it.
    SBinaryPacketFields* TokenPacket(unsigned int token)
    {
        SBinaryPacketFields* packet = m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_DATAGRAM);
        EXPECT_NE(nullptr, packet);
        if (packet)
        {
            EXPECT_TRUE(packet->AllocateConnectionTokenTestPacket(token));
        }
        return packet;
    }

    // Copies by length, so zero bytes inside the packet survive. Take the copy before scheduling a
    // packet, because it goes back to its pool once sent.
    std::string Bytes(SBinaryPacketFields* packet)
    {
        return std::string(packet->m_pPacketPtr, static_cast<size_t>(packet->m_iPacketLength));
    }

    testsupport::CKeepingLogger m_logger;
    // Held through one counted reference, released at the end of the destructor.
    contexttest::CIntroducingHub* m_pHub;
    CSocketTrafficListener m_listener;
    CBufferingProvider m_provider;
    datagram_test::CUdpSocket m_peer; // the datagram peer
    // One reference is held for each entry here and in m_vConnections until the destructor runs.
    std::vector<CMessagingConnnectionContext*> m_vContexts;
    std::vector<CTestConnection*> m_vConnections;
};

// Builds the frame a binary stream is expected to carry: four fixed bytes, the payload length in
// four bytes with the lowest first, then the payload. A payload of 300 bytes (0x12C) gives the
// length bytes 2C 01 00 00 and a frame of 308.
std::string Frame(const std::string& payload)
{
    std::string frame("\x01\x2A\x53\xE8", 4);
    unsigned int length = static_cast<unsigned int>(payload.size());
    for (int i = 0; i < 4; ++i)
        frame += static_cast<char>((length >> (8 * i)) & 0xFF);
    return frame + payload;
}

} // namespace

// Every failure of a packet send reaches the handler once, with length 0 and its code, and
// puts nothing on the wire.
TEST_F(MessagingConnnectionContextSend, EachPacketRouteFailureCompletesTheHandlerOnceWithItsCode)
{
    // Each name is one way to make the send fail; the switch below turns it into a context, and
    // the table pairs it with the expected code and log text.
    enum ESetUp
    {
        NO_SENDER,
        ENDED_STREAM,
        CLOSED_STREAM,
        SHORT_QUEUE,
        XML_STREAM,
        REFUSED_WRITE,
        WEB_SOCKET,
        PUSH,
        EXTERNAL_REFUSES,
        EXTERNAL_TOO_LARGE
    };
    struct SCase
    {
        ESetUp m_eSetUp;
        int m_iResult;
        const wchar_t* m_wszLogged;  // null: nothing particular
    };
    const SCase cases[] = {
        {NO_SENDER, MCC::SR_NO_TRANSPORT, L"Packet sending failed - missing packet sender object!"},
        {ENDED_STREAM, MCC::SR_NO_TRANSPORT, nullptr},
        {CLOSED_STREAM, MCC::SR_CONNECTION_NOT_OPEN, nullptr},
        {SHORT_QUEUE, MCC::SR_NO_QUEUE_ROOM, L"Write queue not long enough"},
        {XML_STREAM, MCC::SR_NO_BINARY_FORM, nullptr},
        {REFUSED_WRITE, MCC::SR_WRITE_FAILED, nullptr},
        {WEB_SOCKET, MCC::SR_OUTSIDE_WRITE_FAILED, nullptr},
        {PUSH, MCC::SR_OUTSIDE_WRITE_FAILED, nullptr},
        {EXTERNAL_REFUSES, MCC::SR_OUTSIDE_WRITE_FAILED, nullptr},
        {EXTERNAL_TOO_LARGE, MCC::SR_NO_OUTPUT_BLOCK, L"Write output allocation failure"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_eSetUp);
        CTestConnection* connection = nullptr;
        CTestWriter writer;
        CTrailing trailing;
        CMessagingConnnectionContext* context = nullptr;
        switch (c.m_eSetUp)
        {
        case NO_SENDER:
            context = DatagramContext(false);
            break;
        case ENDED_STREAM:
            context = StreamContext(ECF_VUZ_BINARY_ZLIB, connection);
            // Ending the context takes its transport away, whereas the next case closes only the
            // connection underneath; the two are told apart by their result codes.
            context->Disconnect();
            break;
        case CLOSED_STREAM:
            context = StreamContext(ECF_VUZ_BINARY_ZLIB, connection);
            connection->Disconnect();
            break;
        case SHORT_QUEUE:
            // The room is set further down, because it depends on the length of a packet that does
            // not exist yet.
            context = StreamContext(ECF_VUZ_BINARY_ZLIB, connection);
            break;
        case XML_STREAM:
            context = StreamContext(ECF_VUZ_XML, connection);
            break;
        case REFUSED_WRITE:
            context = StreamContext(ECF_VUZ_BINARY_ZLIB, connection);
            connection->m_iRefuseSend = 1;
            break;
        case WEB_SOCKET:
            context = StreamContext(ECF_WEB_SOCKET, connection);
            // The same refusal as in the case above, but the WebSocket route reports it as
            // SR_OUTSIDE_WRITE_FAILED and not as SR_WRITE_FAILED.
            connection->m_iRefuseSend = 1;
            break;
        case PUSH:
            context = NewContext();
            context->SetFCMContextParameters(m_pHub, &m_logger, "app", "token");
            break;
        case EXTERNAL_REFUSES:
        case EXTERNAL_TOO_LARGE:
            context = NewContext();
            context->SetExternalMessagingContextParameters(m_pHub, &m_logger, &writer);
            // The writer accepts in the too-large case, so the failure there can only come from
            // the size check.
            writer.m_bAccept = c.m_eSetUp != EXTERNAL_REFUSES;
            break;
        }
        SBinaryPacketFields* packet = TokenPacket(77);
        ASSERT_NE(nullptr, packet);
        // The frame header takes 8 bytes, so length + 8 would just fit and length + 7 does not.
        if (c.m_eSetUp == SHORT_QUEUE)
            connection->m_iRoom = packet->m_iPacketLength + 7;  // one byte short of the frame
        CRecordingHandler handler;
        // The logger keeps records from earlier cases, so only the growth by one is checked and
        // not the total.
        int logged = c.m_wszLogged ? m_logger.Count(std::wstring(c.m_wszLogged)) : 0;
        if (c.m_eSetUp == EXTERNAL_TOO_LARGE)
        {
            // The frame would pass the largest block: refused before anything is read.
            trailing.m_vBuffers = {{packet->m_pPacketPtr, INT_MAX - 8}};
            // This case needs trailing buffers, which SendPacketWithHandler does not take. INT_MAX
            // - 8 plus the 8-byte header already reaches INT_MAX, so adding the packet goes past
            // what an int can hold. The buffer points at a short packet, so a route that began to
            // copy would run off its end.
            EXPECT_EQ(0, context->SendBinaryPacketAsMessage(packet->m_pPacketPtr, packet->m_iPacketLength, &handler,
                                                            &trailing));
        }
        else
        {
            // The false return and the completion both report the failure; a caller that acts on
            // both would handle it twice.
            EXPECT_FALSE(context->SendPacketWithHandler(packet, &handler, true));
        }
        std::vector<SDone> done = handler.Done();
        ASSERT_EQ(1u, done.size());
        EXPECT_EQ(0, done[0].m_iLength);
        EXPECT_EQ(c.m_iResult, done[0].m_iResult);
        // Datagram, push and external cases have no stream connection, and the pointer stays null.
        if (connection)
        {
            EXPECT_EQ("", connection->Sent());
        }
        if (c.m_eSetUp == EXTERNAL_TOO_LARGE)
        {
            EXPECT_TRUE(writer.m_vMessages.empty());
        }
        if (c.m_wszLogged)
        {
            EXPECT_EQ(logged + 1, m_logger.Count(std::wstring(c.m_wszLogged)));
        }
        // A failed send leaves the packet with its owner, so it is returned here on each turn; the
        // pool check after the loop depends on it.
        packet->ReturnPacket();
    }
    EXPECT_EQ(0, m_pHub->GetBinaryPacketsUsedPoolSize());
}

// A "VUZ Bin" stream takes the packet and its trailing buffers as one frame, with the
// handler going down to the transport when the packet asks for the transport's completion.
TEST_F(MessagingConnnectionContextSend, AStreamPacketIsOneFrameWithItsTrailingBuffers)
{
    CTestConnection* connection = nullptr;
    CMessagingConnnectionContext* context = StreamContext(ECF_VUZ_BINARY_ZLIB, connection);
    // The length is given because the bytes include a zero, at which a plain literal would be cut
    // off.
    const std::string packet("\x10\x20\x30\x00\x40", 5);
    CTrailing trailing;
    trailing.m_vBuffers = {{"abc", 3}, {"", 0}, {"de", 2}};
    CRecordingHandler handler;
    // Exactly the room of the frame: taken.
    connection->m_iRoom = 8 + 10;
    // The return value is the packet's own length, 5, while the handler hears of the whole frame:
    // 8 header bytes + 5 + 3 + 0 + 2 = 18. The empty buffer in the middle adds nothing and does
    // not end the list.
    EXPECT_EQ(5, context->SendBinaryPacketAsMessage(packet.data(), 5, &handler, &trailing));
    EXPECT_EQ(Frame(packet + "abcde"), connection->Sent());
    // The transport reported the frame.
    ASSERT_EQ(1u, handler.Done().size());
    EXPECT_EQ(18, handler.Done()[0].m_iLength);
    EXPECT_EQ(1u, context->GetSentSummary()->m_ullTotalPackets);
    // The byte total adds 40 to each stream packet, so this frame counts as 58; the datagram test
    // below sees 28 added instead.
    EXPECT_EQ(18u + 40u, context->GetSentSummary()->m_ullTotalBytes);
    // A write marks the output as not drained, and it stays so until ContinueWriteReliableBuffer
    // is called.
    EXPECT_FALSE(context->IsOutputDrained());
}

// The outside writer does its own framing, so both the message it gets and the length the handler
// is told are the bare packet, without the 8 header bytes.
TEST_F(MessagingConnnectionContextSend, AnExternalContextGetsThePayloadWithoutTheFrameHeader)
{
    CTestWriter writer;
    CMessagingConnnectionContext* context = NewContext();
    context->SetExternalMessagingContextParameters(m_pHub, &m_logger, &writer);
    SBinaryPacketFields* packet = TokenPacket(5);
    ASSERT_NE(nullptr, packet);
    CRecordingHandler handler;
    EXPECT_TRUE(context->SendPacketWithHandler(packet, &handler, false));
    ASSERT_EQ(1u, writer.m_vMessages.size());
    EXPECT_EQ(Bytes(packet), writer.m_vMessages[0]);
    ASSERT_EQ(1u, handler.Done().size());
    EXPECT_EQ(packet->m_iPacketLength, handler.Done()[0].m_iLength);
    EXPECT_EQ(0, handler.Done()[0].m_iResult);
    packet->ReturnPacket();
}

// The datagram route over a real socket on 127.0.0.1.
TEST_F(MessagingConnnectionContextSend, ADatagramPacketReachesThePeerByteExact)
{
    // Port 0 would mean the test's socket was never bound, and the send would have nowhere to go.
    ASSERT_NE(0, m_peer.GetPort());
    CMessagingConnnectionContext* context = DatagramContext();
    SBinaryPacketFields* packet = TokenPacket(0x01020304);
    ASSERT_NE(nullptr, packet);
    CRecordingHandler handler;
    EXPECT_TRUE(context->SendPacketWithHandler(packet, &handler, true));
    EXPECT_EQ(Bytes(packet), m_peer.ReceiveText());
    EXPECT_EQ(1, context->GetDatagramsSent());
    EXPECT_EQ(0, context->GetDatagramIdleSeconds());
    EXPECT_EQ(1u, context->GetSentSummary()->m_ullTotalPackets);
    EXPECT_EQ(static_cast<unsigned long long>(packet->m_iPacketLength + 28), context->GetSentSummary()->m_ullTotalBytes);
    // Told by the context itself, once, right after the send.
    ASSERT_EQ(1u, handler.Done().size());
    EXPECT_EQ(packet->m_iPacketLength, handler.Done()[0].m_iLength);
    EXPECT_EQ(0, handler.Done()[0].m_iResult);
    packet->ReturnPacket();
}

// A transport that does not copy: the context copies the bytes and waits for the transport;
// meanwhile a second write is refused whole.
TEST_F(MessagingConnnectionContextSend, CopyAndWaitRefusesASecondWriteUntilTheFirstIsDone)
{
    m_provider.m_iRequirements = MCC::EBR_STREAM_NOT_COPIED;
    CTestConnection* connection = nullptr;
    CMessagingConnnectionContext* context = StreamContext(ECF_VUZ_XML, connection);
    // Makes sure the provider's setting has reached the context; otherwise the copying path would
    // not be tested at all.
    ASSERT_EQ(MCC::EBR_STREAM_NOT_COPIED, context->GetExternalBufferingRequirements());
    connection->m_bDefer = true;
    int held = References(context);
    std::string bytes("first");
    EXPECT_TRUE(context->SendMessage(bytes.data(), 5, nullptr));
    ASSERT_EQ(1u, connection->m_vDeferred.size());
    // The transport got the context's copy, not the caller's bytes.
    EXPECT_NE(static_cast<const void*>(bytes.data()), connection->m_vDeferred[0].m_pData);
    EXPECT_EQ(MCC::TS_STREAM_COPY, context->GetTransportSource());
    // The extra reference keeps the context, and with it the copied bytes, alive until the
    // transport reports the block as done.
    EXPECT_EQ(held + 1, References(context));

    // The refusal comes from the context before the connection is asked, as the wire still holds
    // only the first text.
    EXPECT_FALSE(context->SendMessage("second", 6, nullptr));
    EXPECT_EQ("first", connection->Sent());

    connection->CompleteDeferred();
    EXPECT_EQ(MCC::TS_NONE, context->GetTransportSource());
    EXPECT_EQ(held, References(context));
    EXPECT_TRUE(context->SendMessage("third", 5, nullptr));
    EXPECT_EQ("firstthird", connection->Sent());
    connection->CompleteDeferred();

    // A refused copy leaves the send state clean for the next write.
    connection->m_iRefuseSend = connection->m_iSends + 1;
    // The refusal matches one send number only, so the write after this one passes without
    // resetting it. The reference and the source must be given back here at once, because no
    // completion will come for a refused block.
    EXPECT_FALSE(context->SendMessage("lost", 4, nullptr));
    EXPECT_EQ(MCC::TS_NONE, context->GetTransportSource());
    EXPECT_EQ(held, References(context));
    EXPECT_TRUE(context->SendMessage("again", 5, nullptr));
    connection->CompleteDeferred();
    EXPECT_EQ("firstthirdagain", connection->Sent());
    EXPECT_EQ(held, References(context));
}

// Here the sender reports within the call, so the source is already back to TS_NONE when it
// returns. The second send would be refused as busy if that state had stayed.
TEST_F(MessagingConnnectionContextSend, CopyAndWaitForDatagramsEndsWithTheSendersReport)
{
    m_provider.m_iRequirements = MCC::EBR_DATAGRAM_NOT_COPIED;
    CMessagingConnnectionContext* context = DatagramContext();
    int held = References(context);
    const std::string bytes("datagram copy", 13);
    EXPECT_EQ(13, context->SendPacketDirectly(bytes.data(), 13, nullptr, nullptr, false));
    EXPECT_EQ(bytes, m_peer.ReceiveText());
    EXPECT_EQ(MCC::TS_NONE, context->GetTransportSource());
    EXPECT_EQ(held, References(context));
    EXPECT_EQ(13, context->SendPacketDirectly(bytes.data(), 13, nullptr, nullptr, false));
    EXPECT_EQ(2, context->GetDatagramsSent());
}

TEST_F(MessagingConnnectionContextSend, AScheduledPacketIsSentOnTheSchedulerAndCompletedOnce)
{
    ASSERT_NE(0, m_peer.GetPort());
    CMessagingConnnectionContext* context = DatagramContext();
    int held = References(context);
    SBinaryPacketFields* packet = TokenPacket(9);
    ASSERT_NE(nullptr, packet);
    // Copied now, because the packet belongs to the context once it is scheduled and is back in
    // its pool after the send.
    std::string bytes = Bytes(packet);
    CRecordingHandler handler;
    packet->m_pCompletionHandler = &handler;
    ASSERT_TRUE(context->ScheduleSendPacket(packet, true));
    // The pending work holds a reference, so the context cannot be destroyed before the scheduler
    // gets to it.
    EXPECT_EQ(held + 1, References(context));
    // Runs the scheduled send; the checks that follow rely on it having finished.
    m_pHub->Poll();
    EXPECT_EQ(bytes, m_peer.ReceiveText());
    ASSERT_EQ(1u, handler.Done().size());
    EXPECT_EQ(0, handler.Done()[0].m_iResult);
    EXPECT_EQ(held, References(context));
    EXPECT_EQ(0, m_pHub->GetBinaryPacketsUsedPoolSize());
}

// Without a scheduler the packet is completed with -786, goes back to its pool, and the
// context's reference is given back.
TEST_F(MessagingConnnectionContextSend, APacketThatCannotBeScheduledIsCompletedWithItsCode)
{
    CMessagingConnnectionContext* context = NewContext();
    // The null hub is what leaves the context without a scheduler. The packet below still comes
    // from the fixture's hub, and so does the pool it must return to.
    context->SetUDPContextParameters(nullptr, true, "127.0.0.1", "127.0.0.1", 9, &m_logger, nullptr,
                                     ECF_VUZ_BINARY_ZLIB);
    context->SetTransportProtocol(ETLP_UDP);
    int held = References(context);
    SBinaryPacketFields* packet = TokenPacket(9);
    ASSERT_NE(nullptr, packet);
    CRecordingHandler handler;
    packet->m_pCompletionHandler = &handler;
    // The context takes over the packet even when it returns false, so the test must not call
    // ReturnPacket as well.
    EXPECT_FALSE(context->ScheduleSendPacket(packet, true));
    ASSERT_EQ(1u, handler.Done().size());
    EXPECT_EQ(0, handler.Done()[0].m_iLength);
    EXPECT_EQ(MCC::SR_NOT_SCHEDULED, handler.Done()[0].m_iResult);
    EXPECT_EQ(held, References(context));
    EXPECT_EQ(0, m_pHub->GetBinaryPacketsUsedPoolSize());
}

// A context that ends with packets still scheduled completes each of them once.
TEST_F(MessagingConnnectionContextSend, EndingWithScheduledPacketsCompletesEachOnce)
{
    CMessagingConnnectionContext* context = DatagramContext();
    int held = References(context);
    CRecordingHandler handlers[3];
    for (CRecordingHandler& handler : handlers)
    {
        SBinaryPacketFields* packet = TokenPacket(1);
        ASSERT_NE(nullptr, packet);
        packet->m_pCompletionHandler = &handler;
        ASSERT_TRUE(context->ScheduleSendPacket(packet, false));
    }
    EXPECT_EQ(held + 3, References(context));
    // Ends the context while all three packets are still waiting; Poll then finds it ended and has
    // to complete them without sending.
    context->Disconnect();
    m_pHub->Poll();
    for (CRecordingHandler& handler : handlers)
    {
        ASSERT_EQ(1u, handler.Done().size());
        EXPECT_EQ(0, handler.Done()[0].m_iLength);
        // Only a failure is required, not a certain code.
        EXPECT_NE(0, handler.Done()[0].m_iResult);
    }
    EXPECT_EQ(held, References(context));
    EXPECT_EQ(0, m_pHub->GetBinaryPacketsUsedPoolSize());
}

TEST_F(MessagingConnnectionContextSend, DeviceIntroductionsGoOnePerDrainedOutputAndNeverTwice)
{
    CTestConnection* connection = nullptr;
    CMessagingConnnectionContext* context = StreamContext(ECF_VUZ_XML, connection);
    // Not drained yet: queued.
    EXPECT_EQ(2, context->QueueDeviceToSend(5));
    EXPECT_EQ(3, context->QueueDeviceToSend(5));
    EXPECT_EQ(2, context->QueueDeviceToSend(6));
    EXPECT_EQ("", connection->Sent());

    // Each drain introduces one device, the smallest first.
    context->ContinueWriteReliableBuffer();
    EXPECT_EQ("<first device=\"5\"/><second/>", connection->TakeSent());
    EXPECT_TRUE(context->IsDeviceAnnounced(5));
    EXPECT_TRUE(context->IsDevicePending(6));
    // Being introduced is remembered, so a repeat is answered with 0 and does not join the queue
    // again.
    EXPECT_EQ(0, context->QueueDeviceToSend(5));
    context->ContinueWriteReliableBuffer();
    EXPECT_EQ("<first device=\"6\"/><second/>", connection->TakeSent());
    EXPECT_EQ(2, context->GetDevicesAnnounced());
    unsigned int number = 0;
    std::string text;
    // Index 0 is the latest text kept, so after the pair for device 6 it gives the second of the
    // two.
    ASSERT_TRUE(context->GetSentText(0, number, text));
    EXPECT_EQ("<second/>", text);

    // A drained output with nothing pending introduces a new device at once.
    context->ContinueWriteReliableBuffer();
    EXPECT_TRUE(context->IsOutputDrained());
    EXPECT_EQ(1, context->QueueDeviceToSend(7));
    EXPECT_EQ("<first device=\"7\"/><second/>", connection->TakeSent());

    // A device the registry cannot introduce is logged and dropped.
    context->ContinueWriteReliableBuffer();
    // The output is drained, so the device is tried right away. The failed build removes it from
    // the pending set without marking it as introduced, which keeps it from blocking the devices
    // behind it.
    EXPECT_EQ(2, context->QueueDeviceToSend(13));
    EXPECT_EQ(1, m_logger.CountAt(L"Build Device Connection Messages Failure", IBaseLogger::SEV_ERROR));
    EXPECT_FALSE(context->IsDevicePending(13));
    EXPECT_FALSE(context->IsDeviceAnnounced(13));

    // A failed send is logged; the device counts as introduced.
    connection->m_iRefuseSend = connection->m_iSends + 1;
    // Nothing was written for device 13, so the output still counts as drained and device 8 is
    // tried without another drain.
    EXPECT_EQ(2, context->QueueDeviceToSend(8));
    EXPECT_EQ(1, m_logger.CountAt(L"Send Device Connection Messages Failure", IBaseLogger::SEV_ERROR));
    EXPECT_TRUE(context->IsDeviceAnnounced(8));

    // A device that went is introduced again when it comes back.
    context->HandleDeviceDisconnection(5);
    // The answer would be 0 if the disconnection had not cleared the record of the earlier
    // introduction.
    EXPECT_EQ(2, context->QueueDeviceToSend(5));

    // Once a graceful end is asked for, a drained output introduces nothing more.
    EXPECT_EQ(context, context->DisconnectGracefully());
    // Throws away what has been written so far, so the next check sees only what the drain adds.
    connection->TakeSent();
    context->ContinueWriteReliableBuffer();
    EXPECT_EQ("", connection->Sent());
    EXPECT_TRUE(context->IsDevicePending(5));

    // A reset forgets both sets and the graceful end.
    context->ResetConversation();
    EXPECT_FALSE(context->IsGracefulDisconnectRequested());
    EXPECT_FALSE(context->IsDevicePending(5));
    EXPECT_FALSE(context->IsDeviceAnnounced(7));
    EXPECT_EQ(0, context->GetDevicesAnnounced());
    EXPECT_EQ(0, context->GetSentTextCount());
}

TEST_F(MessagingConnnectionContextSend, WithoutAnyTransportNoIntroductionIsTried)
{
    CMessagingConnnectionContext* context = DatagramContext(false);
    EXPECT_EQ(2, context->QueueDeviceToSend(5));
    // With no transport the pending device is not used up: the call answers 3 and device 5 stays
    // queued for a later try.
    EXPECT_EQ(3, context->SendPendingDevicesInformation());
    EXPECT_TRUE(context->IsDevicePending(5));
}

TEST_F(MessagingConnnectionContextSend, XMLTextsGoInOrderAndStopAtTheFirstFailure)
{
    CTestConnection* connection = nullptr;
    CMessagingConnnectionContext* context = StreamContext(ECF_VUZ_XML, connection);
    CStringsVector none;
    // An empty list is a success, as there is nothing that could fail.
    EXPECT_TRUE(context->SendXMLTextMessages(none, 4));

    CStringsVector texts;
    texts.push_back("<one/>");
    texts.push_back("<two/>");
    texts.push_back("<three/>");
    // Aims at the second text. The third would be accepted if it were tried, so its absence from
    // the wire shows that the loop stopped.
    connection->m_iRefuseSend = connection->m_iSends + 2;
    EXPECT_FALSE(context->SendXMLTextMessages(texts, 4));
    EXPECT_EQ("<one/>", connection->Sent());
    // Each text is kept before it is sent.
    EXPECT_EQ(2, context->GetSentTextCount());
}

// Only formats with XML messages send them; the others refuse and leave the handler alone.
TEST_F(MessagingConnnectionContextSend, XMLMessagesGoByFormat)
{
    struct SCase
    {
        EConnectionFormat m_eFormat;
        bool m_bSent;
        std::string m_sWire;
        // 0 where the format refuses: the caller learns of it from the return value alone.
        int m_iCompletions;
        int m_iResult;
    };
    const SCase cases[] = {
        {ECF_VUZ_XML, true, "<m/>", 1, 0},
        {ECF_HTTP, false, "", 0, 0},
        {ECF_RTSP, false, "", 0, 0},
        {ECF_RTMP, false, "", 0, 0},
        // One final text frame, unmasked.
        {ECF_WEB_SOCKET, true, "\x81\x04<m/>", 1, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.m_eFormat));
        CTestConnection* connection = nullptr;
        CMessagingConnnectionContext* context = StreamContext(c.m_eFormat, connection, false);
        CRecordingHandler handler;
        EXPECT_EQ(c.m_bSent, context->SendXMLTextMessage("<m/>", 4, &handler, 0));
        EXPECT_EQ(c.m_sWire, connection->Sent());
        // Must stop the test on a mismatch, since the first entry is read next.
        ASSERT_EQ(static_cast<size_t>(c.m_iCompletions), handler.Done().size());
        if (c.m_iCompletions)
        {
            EXPECT_EQ(c.m_iResult, handler.Done()[0].m_iResult);
        }
    }
}

TEST_F(MessagingConnnectionContextSend, ARecordIsSentAsAMessageAndLogged)
{
    CTestConnection* connection = nullptr;
    CMessagingConnnectionContext* context = StreamContext(ECF_VUZ_XML, connection);
    SCaptureDeviceEvent event;
    event.m_eetType = SCaptureDeviceEvent::ET_CONNECTION_PROVIDER_NAME;
    event.m_iDeviceID = 42;
    EXPECT_TRUE(context->SendMessage(event, 4));
    std::string wire = connection->Sent();
    EXPECT_NE(std::string::npos, wire.find("<vuz:Message"));
    EXPECT_NE(std::string::npos, wire.find("vuz:CaptureDeviceEvent"));
    unsigned int number = 0;
    std::string text;
    ASSERT_TRUE(context->GetSentText(0, number, text));
    // The text kept for a record is the complete message as it went out, not just the event inside
    // it.
    EXPECT_EQ(wire, text);
    EXPECT_EQ(1, m_logger.CountAt(L"Sent: vuz:CaptureDeviceEvent", IBaseLogger::SEV_UNDEFINED));

    connection->m_iRefuseSend = connection->m_iSends + 1;
    EXPECT_FALSE(context->SendMessage(event, 4));
    // A failed send raises the severity to a warning and changes the wording, so it can be told
    // from the success record above.
    EXPECT_EQ(1, m_logger.CountAt(L"Failed to send: vuz:CaptureDeviceEvent", IBaseLogger::SEV_WARNING));
}

TEST_F(MessagingConnnectionContextSend, AStreamingSendingBufferTakesTheWritesInsteadOfTheConnection)
{
    CTestConnection* connection = nullptr;
    CMessagingConnnectionContext* context = StreamContext(ECF_VUZ_XML, connection);
    CSafeStreamBuffer* buffer = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
    // Keeps the buffer alive for the whole test, also after the context is told to drop it.
    CStickyScope hold(buffer);
    // Eight bytes of room: the write of 5 fits, while the one of 9 cannot, even with the buffer
    // empty again.
    ASSERT_TRUE(buffer->SetBufferSize(8));
    context->SetReliableSendingBuffer(buffer);
    CRecordingHandler handler;
    EXPECT_TRUE(context->SendWithSendingBuffer("abcde", 5, &handler));
    ASSERT_EQ(1u, handler.Done().size());
    EXPECT_EQ(5, handler.Done()[0].m_iLength);
    EXPECT_EQ(0, handler.Done()[0].m_iResult);
    EXPECT_EQ("", connection->Sent());
    char read[8] = {0};
    // Reading the bytes back shows where the write went and empties the buffer before the refused
    // one.
    EXPECT_EQ(5, buffer->Read(read, 5, 5));
    EXPECT_EQ("abcde", std::string(read, 5));
    // No room: refused, the handler not told.
    EXPECT_FALSE(context->SendWithSendingBuffer("123456789", 9, &handler));
    EXPECT_EQ(1u, handler.Done().size());

    // Clearing the buffer sends later writes to the connection again.
    context->SetReliableSendingBuffer(nullptr);
    EXPECT_TRUE(context->SendWithSendingBuffer("xyz", 3, nullptr));
    EXPECT_EQ("xyz", connection->Sent());
}

// One copy in flight holds back copies on the other transport too: a datagram is refused,
// logged, while a stream copy waits for its transport.
TEST_F(MessagingConnnectionContextSend, AStreamCopyInFlightHoldsBackADatagramCopy)
{
    // Both transports need copies, which is the condition for them to compete for the single copy
    // in flight.
    m_provider.m_iRequirements = MCC::EBR_STREAM_NOT_COPIED | MCC::EBR_DATAGRAM_NOT_COPIED;
    CTestConnection* connection = nullptr;
    // Not limited to TCP, so the same context can also have a packets sender.
    CMessagingConnnectionContext* context = StreamContext(ECF_VUZ_BINARY_ZLIB, connection, false);
    context->SetLocalUDPContextParameters("127.0.0.1", 0);
    bool targetSet = false;
    ASSERT_TRUE(context->InitPacketsSender(targetSet));
    connection->m_bDefer = true;
    // Accepted but not completed, so the stream copy stays in flight until CompleteDeferred.
    ASSERT_TRUE(context->SendMessage("stream", 6, nullptr));
    EXPECT_EQ(0, context->SendPacketDirectly("datagram", 8, nullptr, nullptr, true));
    int at = m_logger.Find(L"Packet sending rejected - busy");
    ASSERT_GE(at, 0);
    EXPECT_EQ(IBaseLogger::SEV_WARNING, m_logger.SeverityOf(static_cast<size_t>(at)));
    // The record carries the number of the transport source that is still busy, as text.
    EXPECT_EQ(L"2", m_logger.Parameter(static_cast<size_t>(at), L"Current-Source"));
    EXPECT_EQ(0, context->GetDatagramsSent());
    connection->CompleteDeferred();
    EXPECT_EQ(MCC::TS_NONE, context->GetTransportSource());
}
