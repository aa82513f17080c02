/*
 * Drives the hub with datagrams from real loopback UDP sockets and checks how they are answered,
 * logged and counted. Small builders turn packet fields into raw bytes; the fixture opens the
 * datagram listener with one input thread, and its helpers send, wait for a log record and read an
 * answer. The hub handles these datagrams on its own thread, so the tests synchronise through the
 * log and poll counters that may lag behind it. Records stay in the logger until cleared, so
 * waiting again for the same text needs a clear or a count. Three tests call the hub's processing
 * methods directly instead, to see return values and the packet pool.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"
#include "Support/DatagramTestSupport.h"
#include "Support/HubTestSupport.h"
#include "Support/KeepingLogger.h"
#include "Support/ServerFraming.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/WaitUntil.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/BinaryPacketFields.h"

namespace
{

using datagram_test::CUdpSocket;
using testsupport::WaitUntil;
typedef SBinaryPacketFields SBPF;

// Serialises the fields first, since the packet pointer and length are read from the result. The
// bytes are copied by length, so zero bytes inside survive and the text outlives the packet.
std::string Bytes(SBinaryPacketFields& packet)
{
    EXPECT_TRUE(packet.CreatePacketFromItems());
    return std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength));
}

std::string Packet(SBPF::EBinaryPacketType type)
{
    SBinaryPacketFields packet;
    packet.m_bptPacketType = type;
    return Bytes(packet);
}

// A message packet with explicit session flags. As the tests use them, 0x01 begins a session, 0x02
// ends it, 0x04 marks a numbered message, 0x08 acknowledges one and 0x10 resets; they combine by
// OR. The 1 passed after the flags is the number the hub is later expected to acknowledge.
std::string SessionPacket(unsigned int flags, const std::string& payload = std::string())
{
    SBinaryPacketFields packet;
    // The call gets a pointer into this local copy, so the caller's const text stays untouched. An
    // empty payload is passed as null with length 0.
    std::string copy = payload;
    EXPECT_TRUE(packet.AllocateCompressedMessagePacket(copy.empty() ? nullptr : &copy[0],
                                                       static_cast<int>(copy.size()), flags, 1, 0));
    return std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength));
}

// Uses the overload without flags, so the packet carries a message but belongs to no session; the
// hub is expected to ignore it instead of opening one.
std::string CompressedMessagePacket(const std::string& payload)
{
    SBinaryPacketFields packet;
    std::string copy = payload;
    EXPECT_TRUE(packet.AllocateCompressedMessagePacket(&copy[0], static_cast<int>(copy.size())));
    return std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength));
}

class HubPacketDispatch : public hubtest::CHubTest
{
protected:
    void SetUp() override
    {
        CHubTest::SetUp();
        // A free port is found by binding a temporary socket, which is gone at the end of that
        // statement, before the hub binds the same number. Another process can take the port in
        // between, hence up to 20 attempts; m_iPort stays 0 until one succeeds.
        for (int attempt = 0; attempt < 20 && m_iPort == 0; ++attempt)
        {
            int port = CUdpSocket().GetPort();
            if (port != 0 && m_pHub->StartDatagramsListener(&m_provider, nullptr, "127.0.0.1", port))
                m_iPort = port;
        }
        ASSERT_NE(0, m_iPort);
        // Started after the listener, as a datagram needs both to be handled. The return value has
        // to match the single thread asked for.
        ASSERT_EQ(1, m_pHub->StartInputThreads(&m_listener, 1));
    }

    // Sends the datagram and waits for the record that its handling logs last.
    bool SendAndWaitFor(CUdpSocket& peer, const std::string& datagram, const wchar_t* text)
    {
        EXPECT_TRUE(peer.SendTo(datagram.data(), datagram.size(), "127.0.0.1", m_iPort));
        // Looks at everything logged since the last clear, so a text that is already there
        // satisfies the wait at once. False means that the time ran out.
        return WaitUntil([&]() { return m_logger.Has(std::wstring(text)); });
    }

    // The answer to the peer, or an empty text when none comes within the time.
    std::string Answer(CUdpSocket& peer, int milliseconds)
    {
        // Silence costs the full time given. Callers therefore pass a few hundred milliseconds
        // where no answer is expected and 3000 where one is, which returns as soon as it arrives.
        std::vector<unsigned char> data;
        sockaddr_in sender{};
        if (!peer.Receive(data, sender, milliseconds))
            return std::string();
        EXPECT_EQ(m_iPort, ntohs(sender.sin_port)); // from the listening port
        return std::string(data.begin(), data.end());
    }

    // 0 means that no listener is open yet; the loop in SetUp relies on it to know when to stop.
    int m_iPort = 0;
};

} // namespace

// Label "threads": HubPacketDispatch.*
TEST_F(HubPacketDispatch, DatagramsOfUnknownSendersAreAnsweredByTypeAndNeverWithMoreBytes)
{
    SBinaryPacketFields location;
    location.m_bptPacketType = SBPF::BPT_LOCATION;
    location.m_uiDeviceID = 7;
    SBinaryPacketFields data;
    data.m_bptPacketType = SBPF::BPT_STREAM_DATA;
    // Any value other than the default would do; the stream reset sent back has to carry this same
    // 9, so that the sender can tell which session is meant.
    data.m_bySession = 9;
    SBinaryPacketFields token;
    token.m_bptPacketType = SBPF::BPT_CONNECTION_TOKEN_TEST;
    token.m_uiConnectionToken = 0x1234;
    SBinaryPacketFields reset;
    reset.m_bptPacketType = SBPF::BPT_STREAM_RESET;
    const std::string tracker = "imei:359586015829802,tracker,0809231929,,F,112909.397,A,2234.4669,N,11354.3287,E,,;";
    // One datagram from a sender without a session and the reaction expected to it. A null record
    // means that nothing in the log is awaited for that row.
    struct SCase
    {
        const char* m_szName;
        std::string m_sDatagram;
        const wchar_t* m_wszLogged;    // the record its handling logs
        int m_iAnswerType;             // -1: no answer
        unsigned int m_uiAnswerFlags;  // of a type-18 answer
    };
    // Packets that need a session get a reset in the form of their own kind: stream data a stream
    // reset, device and message packets a message part with flag 0x10. Resets and echo replies get
    // silence, so two ends cannot keep answering each other. The keep-alive is rejected in the log
    // like the device packet but not answered, because a reset would be longer than the keep-alive
    // itself.
    const SCase cases[] = {
        {"echo request", Packet(SBPF::BPT_ECHO_REQUEST), nullptr, SBPF::BPT_ECHO_REPLY, 0},
        {"device packet", Bytes(location), L"Invalid context packet rejection", SBPF::BPT_COMPRESSED_MESSAGE_PART, 0x10},
        {"keep-alive smaller than a reset", Packet(SBPF::BPT_KEEP_ALIVE), L"Invalid context packet rejection", -1, 0},
        {"stream data", Bytes(data), L"Sending packet stream reset due to missing context", SBPF::BPT_STREAM_RESET, 0},
        {"stream reset", Bytes(reset), nullptr, -1, 0},
        {"unknown token", Bytes(token), L"No context match for token", -1, 0},
        {"message packet", CompressedMessagePacket(std::string(20, 'x')), L"Packet Message Ignored",
         SBPF::BPT_COMPRESSED_MESSAGE_PART, 0x10},
        {"session packet", SessionPacket(0x04, "abc"), L"Invalid context packet rejection",
         SBPF::BPT_COMPRESSED_MESSAGE_PART, 0x10},
        {"session reset", SessionPacket(0x10), nullptr, -1, 0},
        {"tracker text", tracker, L"Tracker packet but missing information retriever", -1, 0},
        {"echo answer", Packet(SBPF::BPT_ECHO_REPLY), nullptr, -1, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        m_logger.Clear();
        // A new socket for each row keeps a late answer to an earlier row from being read as the
        // answer to this one.
        CUdpSocket peer;
        ASSERT_TRUE(peer.IsBound());
        ASSERT_TRUE(peer.SendTo(c.m_sDatagram.data(), c.m_sDatagram.size(), "127.0.0.1", m_iPort));
        std::string answer = Answer(peer, c.m_iAnswerType < 0 ? 300 : 3000);
        if (c.m_wszLogged)
        {
            // The record may be written after the answer went out, so it is polled for. The
            // streamed text is evaluated only when the expectation fails and then shows the whole
            // log; narrowing each wide character is good enough for ASCII records.
            EXPECT_TRUE(WaitUntil([&]() { return m_logger.Has(std::wstring(c.m_wszLogged)); }))
                << [&]() {
                       std::wstring all = m_logger.AllXML();
                       return std::string(all.begin(), all.end());
                   }();
        }
        if (c.m_iAnswerType < 0)
        {
            EXPECT_EQ(std::string(), answer);
        }
        else
        {
            SBinaryPacketFields read;
            ASSERT_EQ(SBPF::BPR_OK, read.ReadItemsFromPacket(answer.data(), static_cast<int>(answer.size())));
            EXPECT_EQ(c.m_iAnswerType, static_cast<int>(read.m_bptPacketType));
            // The hub must not send an unknown sender more bytes than it received from it.
            // Together with the empty payload this limits an answer to a bare packet.
            EXPECT_LE(answer.size(), c.m_sDatagram.size());
            EXPECT_EQ(0, read.m_iPayloadLength);
            // The flags are compared for message parts alone; in the other rows the expected value
            // is just a filler 0.
            if (c.m_iAnswerType == SBPF::BPT_COMPRESSED_MESSAGE_PART)
            {
                EXPECT_EQ(c.m_uiAnswerFlags, read.m_uiFlags);
            }
            if (c.m_iAnswerType == SBPF::BPT_STREAM_RESET)
            {
                EXPECT_EQ(9, read.m_bySession);
            }
        }
        // No datagram opened a session.
        EXPECT_EQ(0, m_pHub->GetConnectionsSet()->GetNumConnections());
    }
    // Every packet taken from the pool for these datagrams has to be back. The input thread may
    // still be returning the last one, hence the wait.
    EXPECT_TRUE(WaitUntil([&]() { return m_pHub->GetBinaryPacketsUsedPoolSize() == 0; }));
}

TEST_F(HubPacketDispatch, UnreadableDatagramsAreLoggedWithTheirBytesOnlyWhenShort)
{
    // The two sizes lie on either side of the limit for logging contents: 40 bytes are logged in
    // hexadecimal, 41 are logged by size alone.
    for (int size : {40, 41})
    {
        SCOPED_TRACE(size);
        m_logger.Clear();
        CUdpSocket peer;
        std::string datagram(static_cast<size_t>(size), '\x7F');
        ASSERT_TRUE(SendAndWaitFor(peer, datagram, L"Invalid packet received"));
        int at = m_logger.Find(L"Invalid packet received");
        EXPECT_EQ(std::to_wstring(size), m_logger.Parameter(static_cast<size_t>(at), L"Size"));
        std::wstring hex;
        // Builds the expected dump: for size 40 it is "7F" forty times, 80 characters; for size 41
        // the first condition fails at once and the text stays empty.
        for (int i = 0; size <= 40 && i < size; ++i)
            hex += L"7F";
        EXPECT_EQ(hex, m_logger.Parameter(static_cast<size_t>(at), L"Buffer"));
    }
}

TEST_F(HubPacketDispatch, SessionStartsAreRefusedWhileInsecureConnectionsAreNotAllowed)
{
    // Has to be set before the start is sent, as the setting is consulted when a session would
    // open. The refusal shows in the log, while the sender hears nothing and no context is left
    // behind.
    m_pHub->AllowInsecureConnections(false);
    CUdpSocket peer;
    ASSERT_TRUE(SendAndWaitFor(peer, SessionPacket(0x01, "abc"), L"Insecure packet connection ignored"));
    EXPECT_EQ(std::string(), Answer(peer, 300));
    EXPECT_EQ(0, m_pHub->GetConnectionsSet()->GetNumConnections());
}

TEST_F(HubPacketDispatch, ExternalMessagesAreDispatchedByTheirFirstByte)
{
    CStickyScope scope;
    // This context is made by hand and handed to the scope, so no delete appears here. It is not
    // added to the connections set, which is why the test releases its resources itself at the
    // end.
    CMessagingConnnectionContext* context = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    scope.Assign(context);
    context->SetUDPContextParameters(m_pHub, true, "127.0.0.1", "127.0.0.1", 1, &m_logger, &m_provider,
                                     ECF_EXT_MSG);
    // No ping with token 5 was sent, so the pong is logged as invalid. The call still returns
    // true: the result says that the data was recognised and dispatched, not that its content was
    // accepted.
    SBinaryPacketFields pong;
    pong.m_bptPacketType = SBPF::BPT_PONG;
    pong.m_uiTransferID = 5;
    std::string packet = Bytes(pong);
    // Taken before the first call and compared after the accepted and the refused input, so a
    // packet that is not returned to the pool on either path shows up as a lower count.
    int available = m_pHub->GetBinaryPacketsAvailableCount();
    EXPECT_TRUE(m_pHub->ProcessExternalBinaryMessage(context, packet.data(), static_cast<int>(packet.size())));
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Invalid pong context token")));
    EXPECT_EQ(available, m_pHub->GetBinaryPacketsAvailableCount());

    // Starts with '<', so it is taken as plain XML text without any packet around it.
    const std::string plain = "<vuz:Message><vuz:CaptureDeviceEvent/></vuz:Message>";
    EXPECT_TRUE(m_pHub->ProcessExternalBinaryMessage(context, plain.data(), static_cast<int>(plain.size())));
    EXPECT_TRUE(m_logger.Has(std::wstring(L"HandleCaptureDeviceEvent")));

    struct SCase
    {
        std::string m_sData;
        int m_iFirst;
    };
    // Each text fails at a different point: 'V' leads to the packet reader, 'x' (0x78) to the zlib
    // reader, and 0xFF to neither. The logged first character is a signed char, so 0xFF appears as
    // 255 - 256 = -1. The last literal is split because "\xFFabc" would read a, b and c as further
    // hexadecimal digits.
    const SCase refused[] = {
        {"VUZ\x02", 'V'},   // no valid packet
        {"x\x01\x02", 'x'}, // no zlib stream
        {"\xFF""abc", -1},
    };
    for (const SCase& c : refused)
    {
        m_logger.Clear();
        EXPECT_FALSE(m_pHub->ProcessExternalBinaryMessage(context, c.m_sData.data(), static_cast<int>(c.m_sData.size())));
        int at = m_logger.Find(L"Failed to handle external binary message");
        ASSERT_GE(at, 0);
        EXPECT_EQ(std::to_wstring(c.m_iFirst), m_logger.Parameter(static_cast<size_t>(at), L"First-Char"));
    }
    EXPECT_EQ(available, m_pHub->GetBinaryPacketsAvailableCount());
    // The length decides, not the pointer: with length 0 there is no first byte to dispatch on,
    // and the call has to refuse instead of reading the 'x'.
    EXPECT_FALSE(m_pHub->ProcessExternalBinaryMessage(context, "x", 0));
    context->ReleaseResources();
}

namespace
{

// Compresses the text with zlib by running python3, so the tests that use it need that program and
// a writable /tmp. popen gives a pipe in one direction only, which is why the input travels
// through a temporary file and the output through the pipe. If the command cannot run, the result
// is empty.
std::string Deflated(const std::string& text)
{
    std::string command = "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'";
    // mkstemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char inName[] = "/tmp/vuz_dispatch_in_XXXXXX";
    int in = mkstemp(inName);
    EXPECT_EQ(static_cast<ssize_t>(text.size()), write(in, text.data(), text.size()));
    close(in);
    std::string result;
    FILE* pipe = popen((command + " < " + inName).c_str(), "r");
    char buffer[4096];
    size_t count;
    // The output is binary, so it is appended by count; treating it as a C string would cut it at
    // the first zero byte.
    while (pipe && (count = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        result.append(buffer, count);
    if (pipe)
        pclose(pipe);
    // Removed after pclose, which waits for the command to finish, so the file is still there when
    // the shell opens it.
    unlink(inName);
    return result;
}

const char EVENT_MESSAGE[] =
    "<vuz:Message xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:CaptureDeviceEvent vuz:Type=\"Device Connected\" "
    "vuz:DeviceID=\"3\"/></vuz:Message>";

// The packet with which a client opens stream session 1. It is built afresh on each call with
// identical bytes, so separate calls can supply the data and the size.
std::string Start()
{
    SBinaryPacketFields start;
    start.m_bptPacketType = SBPF::BPT_STREAM_CLIENT_START;
    start.m_bySession = 1;
    return Bytes(start);
}

} // namespace

TEST_F(HubPacketDispatch, AClientStartOpensOneSessionForItsSender)
{
    CUdpSocket peer;
    ASSERT_TRUE(SendAndWaitFor(peer, Start(), L"Binary Packet Stream Session Beginning"));
    EXPECT_EQ(1, m_pHub->GetConnectionsSet()->GetNumConnections());
    EXPECT_EQ(1, m_pHub->GetUnidentifiedDatagramSessionsCount());
    // The next start of the same sender is its context's.
    ASSERT_TRUE(peer.SendTo(Start().data(), Start().size(), "127.0.0.1", m_iPort));
    // "Client start packet stream" is logged for both starts, but a session beginning for the
    // first alone. Waiting for the second record makes sure that the repeat was handled before the
    // counts below are read.
    ASSERT_TRUE(WaitUntil([&]() { return m_logger.Count(std::wstring(L"Client start packet stream")) == 2; }));
    EXPECT_EQ(1, m_pHub->GetConnectionsSet()->GetNumConnections());
    EXPECT_EQ(1, m_logger.Count(std::wstring(L"Binary Packet Stream Session Beginning")));
    CStickyScope scope;
    CMessagingConnnectionContext* context =
        dynamic_cast<CMessagingConnnectionContext*>(m_pHub->GetConnectionsSet()->FindContextByIndex(1, scope));
    ASSERT_NE(nullptr, context);
    EXPECT_TRUE(context->IsAccepted());
    // A start carries no message, so nothing has yet shown which format the peer speaks.
    EXPECT_EQ(ECF_UNKNOWN, context->GetConnectionFormatValue());
    EXPECT_EQ(peer.GetPort(), context->GetRemoteDatagramPort());
}

TEST_F(HubPacketDispatch, ATraditionalSessionCarriesMessagesUntilItsEnd)
{
    CUdpSocket peer;
    // Flags 0x01 | 0x04 = 0x05: one datagram both begins the session and delivers its first
    // numbered message, and the hub has to process the two in that order.
    ASSERT_TRUE(SendAndWaitFor(peer, SessionPacket(0x01 | 0x04, Deflated(EVENT_MESSAGE)), L"HandleCaptureDeviceEvent"));
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Traditional Packet Session Beginning")));
    EXPECT_EQ(1, m_pHub->GetConnectionsSet()->GetNumConnections());
    CStickyScope scope;
    CMessagingConnnectionContext* context =
        dynamic_cast<CMessagingConnnectionContext*>(m_pHub->GetConnectionsSet()->FindContextByIndex(1, scope));
    ASSERT_NE(nullptr, context);
    // Unlike a bare stream start, the compressed message in the first datagram settles the format.
    EXPECT_EQ(ECF_VUZ_BINARY_ZLIB, context->GetConnectionFormatValue());
    // Gives up the reference before the session is ended, so this test does not hold on to a
    // context that the hub is to remove. The pointer must not be used from here on.
    scope.Assign(nullptr);
    // The numbered message is acknowledged.
    SBinaryPacketFields acknowledgement;
    std::string answer = Answer(peer, 3000);
    ASSERT_EQ(SBPF::BPR_OK, acknowledgement.ReadItemsFromPacket(answer.data(), static_cast<int>(answer.size())));
    EXPECT_EQ(SBPF::BPT_COMPRESSED_MESSAGE_PART, acknowledgement.m_bptPacketType);
    EXPECT_EQ(0x08u, acknowledgement.m_uiFlags);
    // The number that SessionPacket put into the message comes back, so the sender knows which
    // message arrived.
    EXPECT_EQ(1u, acknowledgement.m_uiAcknowledgedValue);

    ASSERT_TRUE(SendAndWaitFor(peer, SessionPacket(0x02), L"End Session packet received"));
    // The record of the end is logged before the clean-up is known to be complete, so both counts
    // are polled down to 0.
    EXPECT_TRUE(WaitUntil([&]() { return m_pHub->GetConnectionsSet()->GetNumConnections() == 0; }));
    EXPECT_TRUE(WaitUntil([&]() { return m_pHub->GetUnidentifiedDatagramSessionsCount() == 0; }));
    // Nothing answers an end.
    EXPECT_EQ(std::string(), Answer(peer, 200));
}

TEST_F(HubPacketDispatch, SessionsOfUnidentifiedPeersAreBounded)
{
    // One session of each kind fills the limit of 2: a message session and a stream session count
    // against the same bound, so the third start is refused whichever kind it is.
    m_pHub->SetMaxUnidentifiedDatagramSessions(2);
    CUdpSocket first;
    CUdpSocket second;
    CUdpSocket third;
    ASSERT_TRUE(SendAndWaitFor(first, SessionPacket(0x01), L"Traditional Packet Session Beginning"));
    ASSERT_TRUE(SendAndWaitFor(second, Start(), L"Binary Packet Stream Session Beginning"));
    ASSERT_TRUE(SendAndWaitFor(third, Start(), L"Unidentified datagram sessions limit reached"));
    int at = m_logger.Find(L"Unidentified datagram sessions limit reached");
    EXPECT_EQ(IBaseLogger::SEV_WARNING, m_logger.SeverityOf(static_cast<size_t>(at)));
    EXPECT_EQ(std::to_wstring(third.GetPort()), m_logger.Parameter(static_cast<size_t>(at), L"Sender port"));
    // The refused start left neither a context nor a count.
    EXPECT_EQ(2, m_pHub->GetConnectionsSet()->GetNumConnections());
    EXPECT_EQ(2, m_pHub->GetUnidentifiedDatagramSessionsCount());

    // A session that ends makes room again.
    ASSERT_TRUE(SendAndWaitFor(first, SessionPacket(0x10), L"Reset packet received"));
    // The reset takes the count from 2 to 1. It has to be seen before the third peer tries again,
    // or its start could still meet the full bound.
    ASSERT_TRUE(WaitUntil([&]() { return m_pHub->GetUnidentifiedDatagramSessionsCount() == 1; }));
    // The same record is already in the log from the second peer; without the clear the next wait
    // would succeed before the hub had done anything.
    m_logger.Clear();
    ASSERT_TRUE(SendAndWaitFor(third, Start(), L"Binary Packet Stream Session Beginning"));
    EXPECT_EQ(2, m_pHub->GetConnectionsSet()->GetNumConnections());
}

// A session whose peer identifies itself (here a device registers) leaves the bound of
// unidentified sessions: at the bound, silent peers do not keep devices out.
TEST_F(HubPacketDispatch, IdentifiedSessionsLeaveTheBoundOfUnidentifiedOnes)
{
    m_pHub->SetMaxUnidentifiedDatagramSessions(2);
    CUdpSocket silent;
    CUdpSocket device;
    ASSERT_TRUE(SendAndWaitFor(silent, Start(), L"Binary Packet Stream Session Beginning"));
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = 5;
    // Begins a session and registers device 5 in one datagram. For a moment the session counts as
    // unidentified, which the limit of 2 still allows beside the silent peer.
    ASSERT_TRUE(SendAndWaitFor(device, SessionPacket(0x01 | 0x04, Deflated(servertest::Text(configuration))),
                               L"Found Capture Device"));
    EXPECT_TRUE(WaitUntil([&]() { return m_pHub->GetUnidentifiedDatagramSessionsCount() == 1; }));

    // Two more silent peers: one fits, the next finds the bound.
    CUdpSocket second;
    CUdpSocket third;
    m_logger.Clear();
    ASSERT_TRUE(SendAndWaitFor(second, Start(), L"Binary Packet Stream Session Beginning"));
    ASSERT_TRUE(SendAndWaitFor(third, Start(), L"Unidentified datagram sessions limit reached"));
    // Three connections (the silent peer, the device and the second silent peer) but only two
    // counted as unidentified; the limit applies to the second number.
    EXPECT_EQ(3, m_pHub->GetConnectionsSet()->GetNumConnections());
    EXPECT_EQ(2, m_pHub->GetUnidentifiedDatagramSessionsCount());

    // The device's session ending does not give back a count it no longer holds.
    ASSERT_TRUE(SendAndWaitFor(device, SessionPacket(0x02), L"End Session packet received"));
    // Connections go from 3 to 2 while the unidentified count stays at 2. Had the device's end
    // lowered it again, it would show 1 and one silent peer too many could enter.
    EXPECT_TRUE(WaitUntil([&]() { return m_pHub->GetConnectionsSet()->GetNumConnections() == 2; }));
    EXPECT_EQ(2, m_pHub->GetUnidentifiedDatagramSessionsCount());
}

TEST_F(HubPacketDispatch, PingsWithNewTokensAreAnsweredWithPongsOfTheSameSize)
{
    CUdpSocket peer;
    // A ping is judged by the context of its sender, so a session has to exist first. This start
    // has no numbered message and gets no acknowledgement, so the next datagram the peer reads is
    // the pong.
    ASSERT_TRUE(SendAndWaitFor(peer, SessionPacket(0x01), L"Traditional Packet Session Beginning"));
    SBinaryPacketFields ping;
    ping.m_bptPacketType = SBPF::BPT_PING;
    ping.m_uiTransferID = 5;
    std::string datagram = Bytes(ping);
    ASSERT_TRUE(peer.SendTo(datagram.data(), datagram.size(), "127.0.0.1", m_iPort));
    std::string answer = Answer(peer, 3000);
    SBinaryPacketFields pong;
    ASSERT_EQ(SBPF::BPR_OK, pong.ReadItemsFromPacket(answer.data(), static_cast<int>(answer.size())));
    EXPECT_EQ(SBPF::BPT_PONG, pong.m_bptPacketType);
    EXPECT_EQ(5u, pong.m_uiTransferID);
    // Equal sizes matter in both directions: the round trip is measured with the same load, and
    // the answer is no larger than the request.
    EXPECT_EQ(datagram.size(), answer.size());
    // The same token again is refused and not answered.
    ASSERT_TRUE(SendAndWaitFor(peer, datagram, L"Invalid ping context token"));
    EXPECT_EQ(std::string(), Answer(peer, 300));
    EXPECT_TRUE(WaitUntil([&]() { return m_pHub->GetBinaryPacketsUsedPoolSize() == 0; }));
}

// The type-10 token test opens the datagram path of a VUZ conversation over TCP whose peer
// announced a transport other than TCP alone, once: its own socket's test aims the connection at
// it and readies the parameters ("Send Features" once); the same token from another address
// later takes nothing. Any other connection's token takes nothing at any time: a web request,
// an RTSP player, a WebSocket, an RTMP player, a VUZ peer on TCP alone, a datagram session.
TEST_F(HubPacketDispatch, ATokenTestOpensOnlyAnAwaitedDatagramPathAndOnlyOnce)
{
    using contexttest::CContextHarness;
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = L"Viewer";
    attributes.m_wsVersion = L"2.1";
    // Changes the shared attributes and serialises them, so the rows differ in the announced
    // transport alone.
    auto nodeAttributes = [&](ETransportLayerProtocol transport) {
        attributes.m_etlpTransportProtocol = transport;
        std::string text;
        mu::CreateXMLMessageString(attributes, text);
        return text;
    };
    auto tokenTest = [](int token) {
        SBinaryPacketFields packet;
        packet.m_bptPacketType = SBPF::BPT_CONNECTION_TOKEN_TEST;
        packet.m_uiConnectionToken = static_cast<unsigned int>(token);
        return Bytes(packet);
    };
    // A connection as its first bytes make it, and whether its token may open a datagram path.
    struct SCase
    {
        const char* m_szName;
        std::string m_sRequest;    // what the peer sent on its connection
        EConnectionFormat m_eFormat;
        bool m_bOpens;
    };
    // The last two rows differ only in the transport, TCP against any, which isolates the
    // condition that opens the path. The RTMP row is built with counts because its 1537 bytes are
    // mostly zeros and a literal would stop at the first one.
    const SCase cases[] = {
        {"web request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ECF_HTTP, false},
        {"RTSP player", "OPTIONS rtsp://127.0.0.1:12654/stream/device_7_camera_1.sdp RTSP/1.0\r\nCSeq: 1\r\n\r\n",
         ECF_RTSP, false},
        {"WebSocket",
         "GET /websocket HTTP/1.1\r\nHost: 127.0.0.1:12654\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: vuz\r\n\r\n",
         ECF_WEB_SOCKET, false},
        {"RTMP player", std::string(1, '\x03') + std::string(1536, '\0'), ECF_RTMP, false},
        {"VUZ peer on TCP alone", nodeAttributes(ETLP_TCP), ECF_VUZ_XML, false},
        {"VUZ peer on any transport", nodeAttributes(ETLP_ANY), ECF_VUZ_XML, true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        CContextHarness harness(m_pHub, &m_logger);
        // The token of a datagram is looked up among the hub's connections, so the harness context
        // has to be in the set before the test packet is sent. It is taken out again at the end of
        // the row.
        m_pHub->GetConnectionsSet()->AddConnectionContext(harness.Context());
        harness.Feed(c.m_sRequest);
        // Guards the row itself: if the request were not recognised, the token would be rejected
        // for another reason and the row would prove nothing.
        ASSERT_EQ(c.m_eFormat, harness->GetConnectionFormatValue());
        const std::string datagram = tokenTest(harness->GetToken());
        // Cleared after the request was fed, so the records counted below come from the datagram
        // and not from the connection's own start.
        m_logger.Clear();
        CUdpSocket guesser;
        // Opened, the accepting side answers last with the peer's token, which this peer never gave.
        ASSERT_TRUE(SendAndWaitFor(guesser, datagram,
                                   c.m_bOpens ? L"Missing remote connection token" : L"Connection token rejected"));
        if (c.m_bOpens)
        {
            EXPECT_TRUE(m_logger.Has(std::wstring(L"Connection token test packet received")));
            EXPECT_EQ(guesser.GetPort(), harness->GetRemoteDatagramPort());
            EXPECT_TRUE(harness->AreParametersReady());
            EXPECT_EQ(1, m_logger.Count(std::wstring(L"Sent: vuz:MaintenanceMessage")));
            // The path is taken: the token from another address takes nothing.
            m_logger.Clear();
            CUdpSocket other;
            ASSERT_TRUE(SendAndWaitFor(other, datagram, L"Connection token rejected"));
            EXPECT_FALSE(m_logger.Has(std::wstring(L"Connection token test packet received")));
            EXPECT_EQ(0, m_logger.Count(std::wstring(L"Sent: vuz:MaintenanceMessage")));
            EXPECT_EQ(std::string(), Answer(other, 300));
        }
        else
        {
            EXPECT_FALSE(m_logger.Has(std::wstring(L"Connection token test packet received")));
            EXPECT_EQ(0, m_logger.Count(std::wstring(L"Sent: vuz:MaintenanceMessage")));
            EXPECT_EQ(std::string(), Answer(guesser, 300));
        }
        // Checked after the second sender had its try: an opened path still points at the first
        // one, and a path that was never opened has port 0.
        EXPECT_EQ(c.m_bOpens ? guesser.GetPort() : 0, harness->GetRemoteDatagramPort());
        m_pHub->GetConnectionsSet()->ReleaseConnectionContext(harness.Context());
    }

    // A datagram session's token, from another address, takes nothing either.
    CUdpSocket peer;
    ASSERT_TRUE(SendAndWaitFor(peer, SessionPacket(0x01), L"Traditional Packet Session Beginning"));
    CStickyScope scope;
    CMessagingConnnectionContext* session = nullptr;
    // The rows above used the same connections set, so the index of the new session is not known
    // in advance. Contexts of any other channel kind are skipped.
    for (int index = 1; index < 100 && !session; ++index)
    {
        session = dynamic_cast<CMessagingConnnectionContext*>(
            m_pHub->GetConnectionsSet()->FindContextByIndex(index, scope));
        if (session && session->GetChannelKind() != CMessagingConnnectionContext::CK_UDP)
            session = nullptr;
    }
    ASSERT_NE(nullptr, session);
    m_logger.Clear();
    CUdpSocket other;
    ASSERT_TRUE(SendAndWaitFor(other, tokenTest(session->GetToken()), L"Connection token rejected"));
    // The session keeps sending to the peer that opened it; knowing the token does not move it to
    // another address.
    EXPECT_EQ(peer.GetPort(), session->GetRemoteDatagramPort());
    EXPECT_FALSE(session->AreParametersReady());
}

namespace
{

// A receiver whose answers are recorded instead of sent.
class CRecordingReceiver : public IPacketsReceiver, public IPacketsSender
{
public:
    // The fixed counts never reach 0, so a caller that releases its reference does not try to end
    // an object that lives on the test's stack.
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    void Disconnect() override {}
    // Receiver and sender are the same object, so whatever the hub answers through a created
    // sender ends up in m_vSent.
    IPacketsSender* CreatePacketsSender() override { return this; }
    int GetPortNumber() override { return 12655; }
    const char* GetListenAddress() override { return "127.0.0.1"; }
    const wchar_t* GetInterfaceName() override { return L"lo"; }
    bool SetTarget(const char*, bool, bool, int) override { return true; }
    // Copies the bytes, as the caller's buffer need not outlive the call, and reports the full
    // length, so the hub takes the datagram as completely sent.
    int Send(const void* data, int length, IDataTransportHandler*, ITrailingBuffersProvider*) override
    {
        m_vSent.emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
        return length;
    }
    const char* GetPreciseRemoteAddress() override { return "127.0.0.1"; }
    int GetLocalPortNumber() override { return 12655; }
    bool IsReadyToSend() override { return true; }

    std::vector<std::string> m_vSent;
};

} // namespace

TEST_F(HubPacketDispatch, WithThePoolExhaustedAndNothingToRecoverTheDatagramIsDropped)
{
    // With the input threads stopped, the test's own calls are the ones that take packets from the
    // pool, and the counts below are exact.
    m_pHub->StopInputThreads();
    m_pHub->SetBinaryPacketsPoolSize(2);
    ASSERT_EQ(2, m_pHub->GetCurrentBinaryPacketsPoolSize());
    // Takes both packets of the pool, so the next allocation fails. With no connection there is
    // also none to disconnect for getting packets back.
    SBinaryPacketFields* held[2] = {m_pHub->AllocateBinaryPacket(SBPF::BPT_DATAGRAM),
                                    m_pHub->AllocateBinaryPacket(SBPF::BPT_DATAGRAM)};
    ASSERT_NE(nullptr, held[1]);
    m_logger.Clear();
    CRecordingReceiver receiver;
    const std::string echo = Packet(SBPF::BPT_ECHO_REQUEST);
    for (int round = 0; round < 2; ++round)
        m_pHub->ProcessPacket(&receiver, &m_provider, "127.0.0.1", 40000, echo.data(), static_cast<int>(echo.size()),
                              nullptr);
    EXPECT_EQ(2, m_logger.Count(std::wstring(L"Process Packet: binary pool allocation failure")));
    int at = m_logger.Find(L"Packet allocation error recovery report");
    ASSERT_GE(at, 0);
    EXPECT_EQ(L"0", m_logger.Parameter(static_cast<size_t>(at), L"Disconnected"));
    EXPECT_EQ(L"0", m_logger.Parameter(static_cast<size_t>(at), L"Recovered"));
    at = m_logger.Find(L"Process Packet: binary pool allocation failure");
    // The type is known although no packet could be allocated, so it has to come from the raw
    // datagram.
    EXPECT_EQ(std::to_wstring(SBPF::BPT_ECHO_REQUEST), m_logger.Parameter(static_cast<size_t>(at), L"Type"));
    EXPECT_TRUE(receiver.m_vSent.empty());
    for (SBinaryPacketFields* packet : held)
        packet->ReturnPacket();
    // With a packet again the echo is answered.
    m_pHub->ProcessPacket(&receiver, &m_provider, "127.0.0.1", 40000, echo.data(), static_cast<int>(echo.size()),
                          nullptr);
    ASSERT_EQ(1u, receiver.m_vSent.size());
    EXPECT_EQ(Packet(SBPF::BPT_ECHO_REPLY), receiver.m_vSent[0]);
    // Covers the two packets held by the test and the one used for the echo that was answered.
    EXPECT_EQ(0, m_pHub->GetBinaryPacketsUsedPoolSize());
}

TEST_F(HubPacketDispatch, TheContextDispatchTakesTheTypesOfItsTableOnly)
{
    CStickyScope scope;
    CMessagingConnnectionContext* context = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    scope.Assign(context);
    context->SetUDPContextParameters(m_pHub, true, "127.0.0.1", "127.0.0.1", 1, &m_logger, &m_provider,
                                     ECF_VUZ_BINARY_ZLIB);
    // The packet types that the context dispatch handles itself. Numbers in neither list, such as
    // 3, 25 and 30, are not checked here.
    const int handled[] = {1,  2,  4,  5,  6,  7,  8,  9,  11, 14, 15, 19, 20, 21, 22, 23, 24, 26, 27, 28, 29, 31,
                           32, 33, 34, 35, 36, 37, 38, 39, 41, 42, 43, 50, 51, 52, 55, 63, 64, 65, 66};
    // Types the dispatch leaves to others. Among them are 10, the token test, and 18, the message
    // part, which the datagram tests above show being handled on the way in.
    const int declined[] = {10, 12, 13, 16, 17, 18, 40, 44, 45, 46, 47, 48, 49, 53, 54, 62};
    SBinaryPacketFields packet;
    for (int type : handled)
    {
        SCOPED_TRACE(type);
        packet.m_bptPacketType = static_cast<SBPF::EBinaryPacketType>(type);
        // Starts as false, so finding true afterwards proves that the call set it.
        bool release = false;
        EXPECT_TRUE(m_pHub->ProcessContextPacket(context, packet, release));
        // No device is registered and nobody has access to one: nothing is kept.
        EXPECT_TRUE(release);
    }
    for (int type : declined)
    {
        SCOPED_TRACE(type);
        packet.m_bptPacketType = static_cast<SBPF::EBinaryPacketType>(type);
        bool release = false;
        EXPECT_FALSE(m_pHub->ProcessContextPacket(context, packet, release));
        // Declining a type does not keep the packet either: the caller still has to release it.
        EXPECT_TRUE(release);
    }
    context->ReleaseResources();
}
