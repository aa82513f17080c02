#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Registry/MonitorChannelsMap.h"
#include "Wire/MonitorIdentification.h"
#include "Support/DatagramTestSupport.h"
#include "Support/HubTestSupport.h"
#include "Support/WaitUntil.h"
#include "Wire/BiPacketStream.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MediaPacket.h"

namespace
{

using datagram_test::CUdpSocket;
using testsupport::WaitUntil;
typedef SBinaryPacketFields SBPF;
typedef AutoDeleteThreadObjectImpl<CMessagingConnnectionContext> CCountedContext;

std::string StreamPacket(SBPF::EBinaryPacketType type, unsigned char session, unsigned int number = 0,
                         const std::string& payload = std::string())
{
    SBinaryPacketFields packet;
    packet.m_bptPacketType = type;
    packet.m_bySession = session;
    packet.m_uiPacketIndex = number;
    unsigned int numbers[1] = {number};
    if (type == SBPF::BPT_STREAM_MULTIPLE_ACK)
    {
        packet.m_iArrayCount = 1;
        packet.m_puiSequenceNumbers = numbers;
    }
    std::string copy = payload;
    if (!copy.empty())
    {
        packet.m_bPayloadInside = true;
        packet.m_pPayloadPtr = &copy[0];
        packet.m_iPayloadLength = static_cast<int>(copy.size());
    }
    EXPECT_TRUE(packet.CreatePacketFromItems());
    return std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength));
}

const char EVENT_MESSAGE[] =
    "<vuz:Message xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:CaptureDeviceEvent vuz:Type=\"Device Connected\" "
    "vuz:DeviceID=\"3\"/></vuz:Message>";

// Datagram contexts of a hub, driven by hand: the stream packets go straight to the context as
// the hub's packet entry hands them over, and the hub's scheduler runs only when polled.
class PacketStreamContext : public hubtest::CHubTest
{
protected:
    void TearDown() override
    {
        for (CMessagingConnnectionContext* context : m_vContexts)
        {
            context->Disconnect();
            context->Release();
        }
        m_vContexts.clear();
        CHubTest::TearDown();
    }

    // A datagram context for the peer socket, with its datagram sender.
    CMessagingConnnectionContext* NewContext(bool accepted)
    {
        CMessagingConnnectionContext* context = new CCountedContext();
        context->AddRef();
        m_vContexts.push_back(context);
        context->SetUDPContextParameters(m_pHub, accepted, "127.0.0.1", "127.0.0.1", m_peer.GetPort(), &m_logger,
                                         &m_provider, ECF_UNKNOWN);
        context->SetLocalUDPContextParameters("127.0.0.1", 0);
        context->SetInterfaceName(L"lo");
        bool targetSet = false;
        EXPECT_TRUE(context->InitPacketsSender(targetSet));
        return context;
    }

    // The packet as the hub's entry hands it over: read into a pool packet, under the
    // conversation lock; true when the context kept it.
    bool Deliver(CMessagingConnnectionContext* context, const std::string& bytes)
    {
        SBinaryPacketFields* packet = m_pHub->AllocateBinaryPacket(SBPF::BPT_RECEIVE_BUFFER);
        EXPECT_NE(nullptr, packet);
        if (!packet)
            return false;
        std::memcpy(packet->m_mbpBuffer.GetData(), bytes.data(), bytes.size());
        EXPECT_EQ(SBPF::BPR_OK, packet->ReadItemsFromPacket(packet->m_mbpBuffer.GetData(), static_cast<int>(bytes.size())));
        bool release = true;
        {
            CMessagingConnnectionContext::CConversationLock lock(*context);
            context->HandleConnectionPacket(packet, release);
        }
        if (release)
            packet->ReturnPacket();
        return !release;
    }

    CBiPacketStream* Stream(CMessagingConnnectionContext* context, CStickyScope& scope)
    {
        return context->SetPacketStream(scope, false);
    }

    std::string Text(const wchar_t* name, int at) { return Narrow(m_logger.Parameter(static_cast<size_t>(at), name)); }
    static std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

    CUdpSocket m_peer;
    std::vector<CMessagingConnnectionContext*> m_vContexts;
};

} // namespace

TEST_F(PacketStreamContext, PingTokensMustBeNewerWithTheCounterAllowedToWrap)
{
    CMessagingConnnectionContext* context = NewContext(true);
    struct SStep
    {
        unsigned int m_uiToken;
        bool m_bTaken;
    };
    // After a reset the last token is 0xFFFFFFFF: it exceeds 5 by more than the wrap distance.
    const SStep steps[] = {{5, true},           {5, false}, {4, false}, {6, true},
                           {0xFFFFFFF0u, true}, {2, true},  {1, false}, {0x70000003u, true}};
    int taken = 0;
    for (const SStep& step : steps)
    {
        SCOPED_TRACE(step.m_uiToken);
        unsigned int last = context->GetLastPingToken();
        m_logger.Clear();
        EXPECT_EQ(step.m_bTaken, context->SetContextPingTokenReceived(step.m_uiToken));
        EXPECT_EQ(2, context->GetTokenKeepAliveState());
        taken += step.m_bTaken ? 1 : 0;
        EXPECT_EQ(taken, context->GetUDPProgressCount());
        EXPECT_EQ(step.m_bTaken ? step.m_uiToken : last, context->GetLastPingToken());
        int at = m_logger.Find(L"Invalid ping context token");
        EXPECT_EQ(step.m_bTaken, at < 0);
        if (at >= 0)
        {
            EXPECT_EQ(IBaseLogger::SEV_WARNING, m_logger.SeverityOf(static_cast<size_t>(at)));
            EXPECT_EQ(std::to_string(step.m_uiToken), Text(L"Input", at));
            EXPECT_EQ(std::to_string(last), Text(L"Last", at));
        }
    }
    // A new conversation takes 5 again, once.
    context->ResetConversation();
    EXPECT_EQ(0, context->GetTokenKeepAliveState());
    EXPECT_TRUE(context->SetContextPingTokenReceived(5));
    EXPECT_FALSE(context->SetContextPingTokenReceived(5));
}

TEST_F(PacketStreamContext, OnlyThePongOfTheKeepAliveNumberCounts)
{
    CMessagingConnnectionContext* context = NewContext(true);
    EXPECT_FALSE(context->SetContextPongTokenReceived(3));
    EXPECT_EQ(2, context->GetTokenKeepAliveState());
    EXPECT_EQ(0, context->GetUDPProgressCount());
    int at = m_logger.Find(L"Invalid pong context token");
    ASSERT_GE(at, 0);
    EXPECT_EQ("3", Text(L"Input", at));
    EXPECT_EQ("0", Text(L"Ping", at));
    EXPECT_TRUE(context->SetContextPongTokenReceived(0));
    EXPECT_EQ(1, context->GetUDPProgressCount());
}

TEST_F(PacketStreamContext, ADatagramIsTakenOnlyWhereInterfaceLocalAddressSenderAndPortMatch)
{
    CMessagingConnnectionContext* context = NewContext(true);
    int port = m_peer.GetPort();
    struct SCase
    {
        const char* m_szName;
        const wchar_t* m_wszInterface;
        const char* m_szLocal;
        const char* m_szRemote;
        int m_iPort;
        bool m_bTaken;
    };
    const SCase cases[] = {
        {"all match", L"lo", "127.0.0.1", "127.0.0.1", port, true},
        {"no interface or local address named", L"", "", "127.0.0.1", port, true},
        {"another interface", L"eth7", "127.0.0.1", "127.0.0.1", port, false},
        {"another local address", L"lo", "127.0.0.2", "127.0.0.1", port, false},
        {"another sender", L"lo", "127.0.0.1", "127.0.0.9", port, false},
        {"another port", L"lo", "127.0.0.1", "127.0.0.1", port + 1, false},
        {"another provider", nullptr, nullptr, "127.0.0.1", port, false},
    };
    int datagrams = 0;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        INetworkConnectionsProvider* provider = c.m_wszInterface ? &m_provider : nullptr;
        EXPECT_EQ(c.m_bTaken,
                  context->HandlePacketArrival(provider, c.m_wszInterface, c.m_szLocal, c.m_szRemote, c.m_iPort, 100));
        datagrams += c.m_bTaken ? 1 : 0;
        EXPECT_EQ(datagrams, context->GetReceivedDatagramsCount());
        EXPECT_EQ(datagrams, context->GetUDPProgressCount());
    }
    // A peer that uses tokens shows progress by them, not by every datagram.
    ASSERT_TRUE(context->SetContextPingTokenReceived(1));
    int progress = context->GetUDPProgressCount();
    EXPECT_TRUE(context->HandlePacketArrival(&m_provider, L"lo", "127.0.0.1", "127.0.0.1", port, 100));
    EXPECT_EQ(datagrams + 1, context->GetReceivedDatagramsCount());
    EXPECT_EQ(progress, context->GetUDPProgressCount());

    // A checked target with another address than the reliable one changes nothing.
    context->SetReliableRemoteNumericAddress("127.0.0.1");
    EXPECT_FALSE(context->SetUDPTarget("127.0.0.2", port + 5, true));
    EXPECT_EQ("127.0.0.1", context->GetPacketRemoteAddress());
    EXPECT_EQ(port, context->GetRemoteDatagramPort());
}

TEST_F(PacketStreamContext, OnlyAClientStartMakesTheStreamOfAnAcceptedContext)
{
    CMessagingConnnectionContext* context = NewContext(true);
    EXPECT_FALSE(Deliver(context, StreamPacket(SBPF::BPT_STREAM_DATA, 4, 0, "<")));
    EXPECT_FALSE(context->HasPacketStream());
    Deliver(context, StreamPacket(SBPF::BPT_STREAM_CLIENT_START, 4));
    ASSERT_TRUE(context->HasPacketStream());
    CStickyScope scope;
    CBiPacketStream* stream = Stream(context, scope);
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ(4, stream->GetSession());
    EXPECT_EQ(IConnection::CS_CONNECTION_OPEN, stream->GetConnectionStatus());
    EXPECT_EQ(static_cast<unsigned int>(m_pHub->GetConnectionPacketsPoolSize()), stream->GetOwnWindow());
    CStickyScope connectionScope;
    EXPECT_EQ(stream, context->GetConnection(connectionScope));
    EXPECT_EQ(ECF_UNKNOWN, context->GetConnectionFormatValue());
}

// What each packet does to an accepted packet-stream session: an end or reset of its own
// session ends the context; others of another session, acknowledgements and data do not.
TEST_F(PacketStreamContext, EndsAndResetsOfTheOwnSessionEndAnAcceptedContext)
{
    struct SCase
    {
        const char* m_szName;
        SBPF::EBinaryPacketType m_eType;
        unsigned char m_bySession;
        bool m_bAlive;
        const char* m_szResetAccepted; // the reset's log, or null when none
    };
    const SCase cases[] = {
        {"reset", SBPF::BPT_STREAM_RESET, 7, false, "True"},
        {"reset of another session", SBPF::BPT_STREAM_RESET, 8, true, "False"},
        {"end", SBPF::BPT_STREAM_END, 7, false, nullptr},
        {"end of another session", SBPF::BPT_STREAM_END, 8, true, nullptr},
        {"ack", SBPF::BPT_STREAM_ACK, 7, true, nullptr},
        {"multi-ack", SBPF::BPT_STREAM_MULTIPLE_ACK, 7, true, nullptr},
        {"data", SBPF::BPT_STREAM_DATA, 7, true, nullptr},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        CMessagingConnnectionContext* context = NewContext(true);
        Deliver(context, StreamPacket(SBPF::BPT_STREAM_CLIENT_START, 7));
        m_logger.Clear();
        Deliver(context, StreamPacket(c.m_eType, c.m_bySession, 0, c.m_eType == SBPF::BPT_STREAM_DATA ? "<" : ""));
        EXPECT_EQ(c.m_bAlive, context->IsAlive());
        int at = m_logger.Find(L"Stream reset packet received");
        EXPECT_EQ(c.m_szResetAccepted != nullptr, at >= 0);
        if (at >= 0)
        {
            EXPECT_EQ(IBaseLogger::SEV_WARNING, m_logger.SeverityOf(static_cast<size_t>(at)));
            EXPECT_EQ(c.m_szResetAccepted, Text(L"Accepted", at));
            EXPECT_EQ(std::to_string(c.m_bySession), Text(L"Session", at));
        }
        // An ended context has let its stream go.
        EXPECT_EQ(c.m_bAlive, context->HasPacketStream());
    }
    m_pHub->Poll();
    for (CMessagingConnnectionContext* context : m_vContexts)
        context->Disconnect();
    EXPECT_TRUE(WaitUntil([&]() {
        m_pHub->Poll();
        return m_pHub->GetBinaryPacketsUsedPoolSize() == 0;
    }));
}

// A peer that logged in before it ever reported its state still loses its monitor with its
// session.
TEST_F(PacketStreamContext, AnEndedSessionTakesItsMonitorAlongBeforeAnyReportedState)
{
    CMessagingConnnectionContext* context = NewContext(true);
    Deliver(context, StreamPacket(SBPF::BPT_STREAM_CLIENT_START, 7));
    CMonitorIdentification user;
    user.m_wsUserName = L"anna";
    m_pHub->AddMonitoringUserFromConnection(*context, user);
    CMonitorChannelsMap* monitors = m_pHub->GetMonitorChannelsMap();
    ASSERT_EQ(1, monitors->GetNumMonitors());

    Deliver(context, StreamPacket(SBPF::BPT_STREAM_END, 7));
    EXPECT_FALSE(context->IsAlive());
    EXPECT_EQ(0, monitors->GetNumMonitors());
}

TEST_F(PacketStreamContext, TheOutgoingSideReconnectsAfterAResetAndStopsAfterAnEnd)
{
    CMessagingConnnectionContext* context = NewContext(false);
    context->SetPacketStream();
    CStickyScope scope;
    CBiPacketStream* stream = Stream(context, scope);
    ASSERT_NE(nullptr, stream);
    ASSERT_TRUE(stream->Connect("127.0.0.1", false, m_peer.GetPort(), nullptr));
    unsigned char session = stream->GetSession();
    Deliver(context, StreamPacket(SBPF::BPT_STREAM_SERVER_START, session));
    ASSERT_EQ(IConnection::CS_CONNECTION_OPEN, stream->GetConnectionStatus());

    Deliver(context, StreamPacket(SBPF::BPT_STREAM_RESET, session));
    EXPECT_TRUE(context->IsAlive());
    EXPECT_EQ(IConnection::CS_CONNECTING, stream->GetConnectionStatus());
    EXPECT_EQ(static_cast<unsigned char>(session + 1), stream->GetSession());
    // The new session's client start goes to the peer.
    m_pHub->Poll();
    SBinaryPacketFields start;
    std::string sent = m_peer.ReceiveText();
    ASSERT_EQ(SBPF::BPR_OK, start.ReadItemsFromPacket(sent.data(), static_cast<int>(sent.size())));
    EXPECT_EQ(SBPF::BPT_STREAM_CLIENT_START, start.m_bptPacketType);
    EXPECT_EQ(stream->GetSession(), start.m_bySession);

    Deliver(context, StreamPacket(SBPF::BPT_STREAM_END, stream->GetSession()));
    EXPECT_TRUE(context->IsAlive());
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, stream->GetConnectionStatus());
}

TEST_F(PacketStreamContext, AClientStartTakesTLSOffAndTheNextFirstByteOpensANewSession)
{
    CMessagingConnnectionContext* context = NewContext(true);
    Deliver(context, StreamPacket(SBPF::BPT_STREAM_CLIENT_START, 1));
    // The record header is incomplete: the session waits for the rest.
    EXPECT_TRUE(Deliver(context, StreamPacket(SBPF::BPT_STREAM_DATA, 1, 0, "\x16")));
    ASSERT_TRUE(context->HasStdSecureConnection());
    EXPECT_TRUE(context->IsAlive());
    EXPECT_EQ(1, context->GetUDPProgressCount());

    // A start while the answer to the last one still waits is that start again.
    Deliver(context, StreamPacket(SBPF::BPT_STREAM_CLIENT_START, 2));
    EXPECT_TRUE(context->HasStdSecureConnection());
    m_pHub->Poll();
    Deliver(context, StreamPacket(SBPF::BPT_STREAM_CLIENT_START, 2));
    EXPECT_FALSE(context->HasStdSecureConnection());
    EXPECT_TRUE(context->IsAlive());
    EXPECT_EQ(ECF_UNKNOWN, context->GetConnectionFormatValue());
    CStickyScope scope;
    CBiPacketStream* stream = Stream(context, scope);
    ASSERT_NE(nullptr, stream);
    // The transport went on: the stream is the connection again and still open.
    EXPECT_EQ(IConnection::CS_CONNECTION_OPEN, stream->GetConnectionStatus());
    CStickyScope connectionScope;
    EXPECT_EQ(stream, context->GetConnection(connectionScope));
    EXPECT_FALSE(m_logger.Has(std::wstring(L"Disconnecting packet stream.")));

    EXPECT_TRUE(Deliver(context, StreamPacket(SBPF::BPT_STREAM_DATA, 2, 0, "\x16")));
    EXPECT_TRUE(context->HasStdSecureConnection());
    EXPECT_TRUE(context->IsAlive());
}

// Data held behind a gap may not take the last share (1/8) of the pool: with many peers it
// would leave no packet to receive the ones the streams wait for. The awaited packet is
// always taken: it is read at once and frees the ones behind it.
TEST_F(PacketStreamContext, DataAheadOfAGapIsRefusedWhileThePoolIsShortButTheAwaitedPacketIsTaken)
{
    m_pHub->SetBinaryPacketsPoolSize(16);
    CMessagingConnnectionContext* context = NewContext(true);
    Deliver(context, StreamPacket(SBPF::BPT_STREAM_CLIENT_START, 3));
    m_pHub->Poll(); // the server start and features go and come back to the pool
    ASSERT_EQ(0, m_pHub->GetBinaryPacketsUsedPoolSize());
    const std::string message(EVENT_MESSAGE);
    const size_t half = message.size() / 2;
    auto received = [&](unsigned int number, const std::string& part) {
        SBinaryPacketFields* packet = m_pHub->AllocateBinaryPacket(SBPF::BPT_RECEIVE_BUFFER);
        EXPECT_NE(nullptr, packet);
        std::string bytes = StreamPacket(SBPF::BPT_STREAM_DATA, 3, number, part);
        std::memcpy(packet->m_mbpBuffer.GetData(), bytes.data(), bytes.size());
        EXPECT_EQ(SBPF::BPR_OK,
                  packet->ReadItemsFromPacket(packet->m_mbpBuffer.GetData(), static_cast<int>(bytes.size())));
        return packet;
    };
    SBinaryPacketFields* ahead = received(1, message.substr(half));
    SBinaryPacketFields* awaited = received(0, message.substr(0, half));
    std::vector<SBinaryPacketFields*> held;
    while (m_pHub->GetBinaryPacketsAvailableCount() > 1)
        held.push_back(m_pHub->AllocateBinaryPacket(SBPF::BPT_RECEIVE_BUFFER));
    CStickyScope scope;
    CBiPacketStream* stream = Stream(context, scope);

    // One packet left, below the share of two: the packet ahead of the gap is refused.
    bool release = true;
    context->HandleConnectionPacket(ahead, release);
    EXPECT_TRUE(release);
    EXPECT_EQ(0, context->GetUDPProgressCount());

    // None left at all: the awaited packet is still taken.
    held.push_back(m_pHub->AllocateBinaryPacket(SBPF::BPT_RECEIVE_BUFFER));
    ASSERT_EQ(0, m_pHub->GetPotentiallyAvailableBinaryPacketsCount());
    context->HandleConnectionPacket(awaited, release);
    EXPECT_FALSE(release);
    EXPECT_EQ(1, context->GetUDPProgressCount());
    EXPECT_EQ(1u, stream->GetNextInputNumber());
    EXPECT_FALSE(m_logger.Has(std::wstring(L"HandleCaptureDeviceEvent")));

    // With the share free again the rest is taken and the message read.
    for (int i = 0; i < 2; ++i)
    {
        held.back()->ReturnPacket();
        held.pop_back();
    }
    release = true;
    context->HandleConnectionPacket(ahead, release);
    EXPECT_FALSE(release);
    EXPECT_EQ(2u, stream->GetNextInputNumber());
    EXPECT_TRUE(m_logger.Has(std::wstring(L"HandleCaptureDeviceEvent")));
    for (SBinaryPacketFields* packet : held)
        packet->ReturnPacket();
}

// While the pool is short, a data packet the stream already has takes no packet: it is
// acknowledged again (so that the peer stops sending it) as long as the input threads' reserve
// is left, where one to be held behind the gap needs the share (1/8) of the pool.
TEST_F(PacketStreamContext, WhileThePoolIsShortDataTheStreamHasIsAcknowledgedAgain)
{
    m_pHub->SetBinaryPacketsPoolSize(32);
    CMessagingConnnectionContext* context = NewContext(true);
    Deliver(context, StreamPacket(SBPF::BPT_STREAM_CLIENT_START, 3));
    m_pHub->Poll();
    ASSERT_EQ(0, m_pHub->GetBinaryPacketsUsedPoolSize());
    ASSERT_EQ(1, m_pHub->GetMinimalReservedPacketsNumber());
    // With the pool free, packet 5 is held ahead of the gap 0 to 4.
    ASSERT_TRUE(Deliver(context, StreamPacket(SBPF::BPT_STREAM_DATA, 3, 5, "e")));
    CStickyScope scope;
    CBiPacketStream* stream = Stream(context, scope);
    ASSERT_NE(nullptr, stream);
    auto oldData = [&]() {
        char report[1024];
        stream->DebugReport(report, sizeof(report));
        const char* at = std::strstr(report, "Old-Data=");
        return at ? std::atoi(at + 9) : -1;
    };
    struct SStep
    {
        int m_iPotential;      // free packets when it arrives
        unsigned int m_uiNumber;
        bool m_bKept;
        bool m_bAcknowledged;  // taken by the stream as one it had
    };
    const SStep steps[] = {
        {3, 7, false, false}, // to be held: 3 below the 4 it needs
        {3, 5, false, true},  // held already
        {4, 3, true, false},  // to be held, with the share left
        {1, 3, false, true},  // held now: the reserve of 1 is left
        {0, 3, false, false}, // not even the reserve
    };
    std::vector<SBinaryPacketFields*> packets;
    for (const SStep& step : steps)
    {
        SBinaryPacketFields* packet = m_pHub->AllocateBinaryPacket(SBPF::BPT_RECEIVE_BUFFER);
        ASSERT_NE(nullptr, packet);
        std::string bytes = StreamPacket(SBPF::BPT_STREAM_DATA, 3, step.m_uiNumber, "x");
        std::memcpy(packet->m_mbpBuffer.GetData(), bytes.data(), bytes.size());
        ASSERT_EQ(SBPF::BPR_OK,
                  packet->ReadItemsFromPacket(packet->m_mbpBuffer.GetData(), static_cast<int>(bytes.size())));
        packets.push_back(packet);
    }
    std::vector<SBinaryPacketFields*> held;
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i)
    {
        const SStep& step = steps[i];
        SCOPED_TRACE(i);
        while (m_pHub->GetBinaryPacketsAvailableCount() > step.m_iPotential)
            held.push_back(m_pHub->AllocateBinaryPacket(SBPF::BPT_RECEIVE_BUFFER));
        ASSERT_EQ(step.m_iPotential, m_pHub->GetPotentiallyAvailableBinaryPacketsCount());
        int old = oldData();
        bool release = true;
        {
            CMessagingConnnectionContext::CConversationLock lock(*context);
            context->HandleConnectionPacket(packets[i], release);
        }
        EXPECT_EQ(step.m_bKept, !release);
        EXPECT_EQ(step.m_bAcknowledged ? old + 1 : old, oldData());
        if (release)
            packets[i]->ReturnPacket();
    }
    EXPECT_EQ(0u, stream->GetNextInputNumber());
    for (SBinaryPacketFields* packet : held)
        packet->ReturnPacket();
}

// A monitor on a packet-stream session reads its media from the stream: a packet sent to the
// context travels framed inside the stream's data, not as a bare datagram beside it.
TEST_F(PacketStreamContext, APacketForAStreamSessionTravelsFramedOnTheStream)
{
    CMessagingConnnectionContext* context = NewContext(true);
    Deliver(context, StreamPacket(SBPF::BPT_STREAM_CLIENT_START, 5));
    // The peer speaks framed binary messages on the stream.
    std::string message(EVENT_MESSAGE);
    std::string frame("\x01\x2A\x53\xE8", 4);
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>((message.size() >> (8 * i)) & 0xFF));
    Deliver(context, StreamPacket(SBPF::BPT_STREAM_DATA, 5, 0, frame + message));
    m_pHub->Poll();
    ASSERT_TRUE(context->HasPacketStream());
    ASSERT_EQ(ECF_VUZ_BINARY_ZLIB, context->GetConnectionFormatValue());
    std::string payload(200, 'm');
    SMediaPacket media;
    media.m_iDeviceID = 9;
    media.m_sctChannelType = SCT_VIDEO_STREAM;
    media.m_uiPacketIndex = 77;
    media.m_pPayload = &payload[0];
    media.m_iPayloadLength = static_cast<int>(payload.size());
    SBinaryPacketFields packet;
    packet.m_bPayloadInside = true;
    ASSERT_TRUE(packet.AllocateMediaPacket(media));
    std::string bytes(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength));
    EXPECT_TRUE(context->SendPacketWithHandler(&packet, nullptr, false));
    m_pHub->Poll();

    // The datagrams that reach the peer: the server start and features first, then the media.
    SBinaryPacketFields seen;
    bool framed = false;
    for (std::string datagram = m_peer.ReceiveText(1000); !datagram.empty() && !framed;
         datagram = m_peer.ReceiveText(300))
    {
        ASSERT_EQ(SBPF::BPR_OK, seen.ReadItemsFromPacket(datagram.data(), static_cast<int>(datagram.size())));
        ASSERT_NE(SBPF::BPT_VIDEO, seen.m_bptPacketType) << "sent beside the stream";
        if (seen.m_bptPacketType != SBPF::BPT_STREAM_DATA)
            continue;
        EXPECT_EQ(5, seen.m_bySession);
        std::string data(static_cast<const char*>(seen.m_pPayloadPtr), static_cast<size_t>(seen.m_iPayloadLength));
        ASSERT_GE(data.size(), 8 + bytes.size());
        EXPECT_EQ(std::string("\x01\x2A\x53\xE8", 4), data.substr(0, 4));
        EXPECT_EQ(bytes, data.substr(8, bytes.size()));
        framed = true;
    }
    EXPECT_TRUE(framed);
}

// One peer's address set holds at most 64 pairs, however many it is given.
TEST_F(PacketStreamContext, TheNetworkAddressesOfOnePeerAreBounded)
{
    CMessagingConnnectionContext* context = NewContext(true);
    for (int i = 0; i < 1000; ++i)
        context->MergeRemoteAppAddress(L"10.0.0.1", i);
    EXPECT_EQ(CMessagingConnnectionContext::MAX_REMOTE_APP_ADDRESSES, context->GetRemoteAppAddressesCount());
    EXPECT_FALSE(context->MergeRemoteAppAddress(L"10.0.0.2", 1));
    SMaintenanceMessage message;
    context->FillMessageWithNetworkAppAddresses(message);
    EXPECT_EQ(CMessagingConnnectionContext::MAX_REMOTE_APP_ADDRESSES, message.m_vNetworkAppAddresses.size());
}

TEST_F(PacketStreamContext, TheNetworkAddressesOfThePeerAreAppendedInOrderOnce)
{
    CMessagingConnnectionContext* context = NewContext(true);
    EXPECT_TRUE(context->MergeRemoteAppAddress(L"10.0.0.2", 12655));
    EXPECT_TRUE(context->MergeRemoteAppAddress(L"10.0.0.1", 12655));
    EXPECT_FALSE(context->MergeRemoteAppAddress(L"10.0.0.2", 12655));
    EXPECT_TRUE(context->MergeRemoteAppAddress(L"10.0.0.1", 80));
    SMaintenanceMessage message;
    message.m_vNetworkAppAddresses.resize(1);
    message.m_vNetworkAppAddresses[0].m_wsAddress = L"kept";
    context->FillMessageWithNetworkAppAddresses(message);
    ASSERT_EQ(4u, message.m_vNetworkAppAddresses.size());
    EXPECT_EQ(L"kept", message.m_vNetworkAppAddresses[0].m_wsAddress);
    EXPECT_EQ(L"10.0.0.1", message.m_vNetworkAppAddresses[1].m_wsAddress);
    EXPECT_EQ(80, message.m_vNetworkAppAddresses[1].m_iPort);
    EXPECT_EQ(12655, message.m_vNetworkAppAddresses[2].m_iPort);
    EXPECT_EQ(L"10.0.0.2", message.m_vNetworkAppAddresses[3].m_wsAddress);
}

namespace
{

// The hub's datagram listener on 127.0.0.1 with an input thread: the peer talks to it over UDP.
class PacketStreamContextUdp : public hubtest::CHubTest
{
protected:
    void SetUp() override
    {
        CHubTest::SetUp();
        for (int attempt = 0; attempt < 20 && m_iPort == 0; ++attempt)
        {
            int port = CUdpSocket().GetPort();
            if (port != 0 && m_pHub->StartDatagramsListener(&m_provider, nullptr, "127.0.0.1", port))
                m_iPort = port;
        }
        ASSERT_NE(0, m_iPort);
        ASSERT_EQ(1, m_pHub->StartInputThreads(&m_listener, 1));
    }

    bool Send(CUdpSocket& peer, const std::string& datagram)
    {
        return peer.SendTo(datagram.data(), datagram.size(), "127.0.0.1", m_iPort);
    }

    // The next datagram of the type that reaches the peer, read into the packet.
    bool ReceiveType(CUdpSocket& peer, SBPF::EBinaryPacketType type, SBinaryPacketFields& packet,
                     int milliseconds = 3000)
    {
        for (int i = 0; i < 10; ++i)
        {
            std::string bytes = peer.ReceiveText(milliseconds);
            if (bytes.empty())
                return false;
            if (packet.ReadItemsFromPacket(bytes.data(), static_cast<int>(bytes.size())) == SBPF::BPR_OK &&
                packet.m_bptPacketType == type)
                return true;
        }
        return false;
    }

    int m_iPort = 0;
};

} // namespace

// Label "threads": PacketStreamContextUdp.*
TEST_F(PacketStreamContextUdp, ASessionStartsCarriesAMessageAndEndsOverTheWire)
{
    CUdpSocket peer;
    ASSERT_TRUE(Send(peer, StreamPacket(SBPF::BPT_STREAM_CLIENT_START, 3)));
    SBinaryPacketFields answer;
    ASSERT_TRUE(ReceiveType(peer, SBPF::BPT_STREAM_SERVER_START, answer));
    EXPECT_EQ(3, answer.m_bySession);
    CStickyScope scope;
    CMessagingConnnectionContext* context =
        dynamic_cast<CMessagingConnnectionContext*>(m_pHub->GetConnectionsSet()->FindContextByIndex(1, scope));
    ASSERT_NE(nullptr, context);
    EXPECT_TRUE(context->HasPacketStream());

    ASSERT_TRUE(Send(peer, StreamPacket(SBPF::BPT_STREAM_DATA, 3, 0, EVENT_MESSAGE)));
    ASSERT_TRUE(ReceiveType(peer, SBPF::BPT_STREAM_ACK, answer));
    EXPECT_EQ(3, answer.m_bySession);
    EXPECT_EQ(0u, answer.m_uiPacketIndex);
    EXPECT_TRUE(WaitUntil([&]() { return m_logger.Has(std::wstring(L"HandleCaptureDeviceEvent")); }));
    // The start came before the context: the data is its first datagram.
    EXPECT_EQ(1, context->GetReceivedDatagramsCount());
    EXPECT_EQ(2, context->GetUDPProgressCount()); // the arrival and the new data

    // A non-stream packet of a stream context is dropped unanswered.
    SBinaryPacketFields echo;
    echo.m_bptPacketType = SBPF::BPT_ECHO_REQUEST;
    ASSERT_TRUE(echo.CreatePacketFromItems());
    ASSERT_TRUE(Send(peer, std::string(echo.m_pPacketPtr, static_cast<size_t>(echo.m_iPacketLength))));
    EXPECT_TRUE(WaitUntil([&]() { return context->GetReceivedDatagramsCount() == 2; }));
    EXPECT_FALSE(ReceiveType(peer, SBPF::BPT_ECHO_REPLY, answer, 300));

    ASSERT_TRUE(Send(peer, StreamPacket(SBPF::BPT_STREAM_END, 3)));
    EXPECT_TRUE(WaitUntil([&]() { return !context->IsAlive(); }));
    // The input thread lets the stream go just after the context stops being alive.
    EXPECT_TRUE(WaitUntil([&]() { return !context->HasPacketStream(); }));
    scope.Assign(nullptr);
    EXPECT_TRUE(WaitUntil([&]() { return m_pHub->GetBinaryPacketsUsedPoolSize() == 0; }));
}
