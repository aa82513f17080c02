/*
 * Feeds raw wire data to a running server and judges it by its answers and its log. Small helpers
 * turn packet fields into bytes, wrap bytes in stream frames and move them over a socket. Each
 * test starts a server instance and waits for its ports. It then does its network work in a lambda
 * run inside the instance's network namespace, which stores what it saw in locals. The
 * expectations follow once the lambda has returned, and the log is read last, because that stops
 * the server.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Support/DatagramTestSupport.h"
#include "Support/PythonZlib.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/BinaryPacketFields.h"

using namespace servertest;
using datagram_test::CUdpSocket;
typedef SBinaryPacketFields SBPF;

namespace
{

const char MESSAGE_START[] = "<vuz:Message xmlns:vuz=\"http://www.zededer.com/vuz\">";
const char MESSAGE_END[] = "</vuz:Message>";

// Serialises the packet's fields into its own buffer and returns a copy, so the bytes outlive the
// packet, as Packet() needs for its local one. The explicit length keeps zero bytes inside the
// packet. The check is EXPECT because ASSERT cannot be used in a function that returns a value.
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

// Puts the stream header before the payload: four marker bytes, then the length as four bytes,
// lowest first. A payload of 300 bytes (0x12C) gets 2C 01 00 00. The default of -1 declares the
// true size; zero or more is written as given, so a test can declare a length that the payload
// does not have.
std::string Frame(const std::string& payload, long long declared = -1)
{
    unsigned long long length = declared >= 0 ? static_cast<unsigned long long>(declared) : payload.size();
    std::string frame("\x01\x2A\x53\xE8", 4);
    for (int i = 0; i < 4; ++i)
        frame += static_cast<char>((length >> (8 * i)) & 0xFF);
    return frame + payload;
}

// A message whose only element the server does not know: it logs the element's name.
std::string ProbeMessage(const std::string& element)
{
    return MESSAGE_START + std::string("<vuz:") + element + "/>" + MESSAGE_END;
}

// send() may take just part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a write to a closed connection into an error return; otherwise SIGPIPE would end the test
// process.
bool SendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size())
    {
        ssize_t count = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0)
            return false;
        sent += static_cast<size_t>(count);
    }
    return true;
}

// Collects what the server writes for the time; false when it ended the connection.
bool StaysOpen(int fd, int milliseconds, std::string& received)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;)
    {
        // The time left is worked out anew on each pass, so a server that keeps writing cannot
        // stretch the wait beyond the deadline.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            return true;
        pollfd entry{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check. A hang-up also makes
        // poll return 1, and recv below then reports it.
        if (poll(&entry, 1, left) != 1)
            continue;
        char buffer[4096];
        ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
        if (count <= 0)
            return false;
        received.append(buffer, static_cast<size_t>(count));
    }
}

} // namespace

// Label "threads": ServerProgramPackets.DatagramsOfUnknownSendersAreAnsweredByType
// Datagrams to the messaging port of the running server, from senders it does not know:
// answered by their type from the port they went to, never with more bytes; an unreadable
// datagram is logged and the server serves on.
TEST(ServerProgramPackets, DatagramsOfUnknownSendersAreAnsweredByType)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    SBinaryPacketFields location;
    location.m_bptPacketType = SBPF::BPT_LOCATION;
    location.m_uiDeviceID = 7;
    SBinaryPacketFields data;
    data.m_bptPacketType = SBPF::BPT_STREAM_DATA;
    // The stream reset must carry this session number back; it is checked further down.
    data.m_bySession = 9;
    struct SCase
    {
        const char* m_szName;
        std::string m_sDatagram;
        int m_iAnswerType; // -1: no answer
    };
    // The order matters: the echo request after the unreadable datagram shows that the server
    // still answers.
    const SCase cases[] = {
        {"echo request", Packet(SBPF::BPT_ECHO_REQUEST), SBPF::BPT_ECHO_REPLY},
        {"device packet", Bytes(location), SBPF::BPT_COMPRESSED_MESSAGE_PART},
        {"keep-alive smaller than a reset", Packet(SBPF::BPT_KEEP_ALIVE), -1},
        {"stream data", Bytes(data), SBPF::BPT_STREAM_RESET},
        {"no packet and no tracker text", std::string(40, '\x7F'), -1},
        {"echo request after it", Packet(SBPF::BPT_ECHO_REQUEST), SBPF::BPT_ECHO_REPLY},
    };
    struct SAnswer
    {
        bool m_bSent = false;
        std::string m_sBytes;
        int m_iFromPort = 0;
    };
    std::vector<SAnswer> answers(sizeof(cases) / sizeof(cases[0]));
    ASSERT_TRUE(instance.m_ns.RunInside([&]() {
        for (size_t i = 0; i < answers.size(); ++i)
        {
            // A new socket for each case keeps a late answer to one datagram from being taken for
            // the answer to the next.
            CUdpSocket peer;
            // The entry keeps m_bSent false, which the loop after the lambda reports as a failure.
            if (!peer.IsBound())
                continue;
            answers[i].m_bSent =
                peer.SendTo(cases[i].m_sDatagram.data(), cases[i].m_sDatagram.size(), "127.0.0.1", UDP_PORT);
            std::vector<unsigned char> bytes;
            sockaddr_in sender{};
            // A case without an answer has to sit out its whole wait, so it gets the shorter one.
            if (peer.Receive(bytes, sender, cases[i].m_iAnswerType < 0 ? 500 : 5000))
            {
                answers[i].m_sBytes.assign(bytes.begin(), bytes.end());
                answers[i].m_iFromPort = ntohs(sender.sin_port);
            }
        }
    }));
    for (size_t i = 0; i < answers.size(); ++i)
    {
        const SCase& c = cases[i];
        SCOPED_TRACE(c.m_szName);
        // Without this, a case that expects silence would pass even if its datagram had never
        // left.
        EXPECT_TRUE(answers[i].m_bSent);
        const std::string& answer = answers[i].m_sBytes;
        if (c.m_iAnswerType < 0)
        {
            EXPECT_EQ(std::string(), answer);
            continue;
        }
        EXPECT_EQ(UDP_PORT, answers[i].m_iFromPort);
        SBinaryPacketFields read;
        // Fatal, since the fields compared below mean nothing if the answer could not be read.
        ASSERT_EQ(SBPF::BPR_OK, read.ReadItemsFromPacket(answer.data(), static_cast<int>(answer.size())));
        EXPECT_EQ(c.m_iAnswerType, static_cast<int>(read.m_bptPacketType));
        EXPECT_LE(answer.size(), c.m_sDatagram.size());
        EXPECT_EQ(0, read.m_iPayloadLength);
        if (c.m_iAnswerType == SBPF::BPT_COMPRESSED_MESSAGE_PART)
        {
            EXPECT_EQ(0x10u, read.m_uiFlags);
        } // reset
        if (c.m_iAnswerType == SBPF::BPT_STREAM_RESET)
        {
            EXPECT_EQ(9, read.m_bySession);
        }
    }
    EXPECT_TRUE(instance.m_server.IsRunning());

    std::string log = StopAndReadLogs(instance);
    EXPECT_NE(std::string::npos, log.find("Invalid packet received")) << log;
    EXPECT_NE(std::string::npos, log.find("Sending packet stream reset due to missing context")) << log;
}

// A "VUZ Bin" connection on the messaging port: framed packets and messages are read, bad
// frames are skipped, and the connection stays open throughout.
TEST(ServerProgramPackets, AVUZBinConnectionReadsFramesAndSkipsBadOnes)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    SBinaryPacketFields ping;
    ping.m_bptPacketType = SBPF::BPT_PING;
    // An easily recognised ID, by which the pong is matched to this ping at the end.
    ping.m_uiTransferID = 0x0BADCAFE;
    const std::string compressed = testsupport::PythonDeflate(ProbeMessage("CompressedProbe"));
    // An empty result would be framed as one more message without payload and upset the count of
    // refused frames below.
    ASSERT_FALSE(compressed.empty());
    // The first byte tells the format; garbage, a ping, a compressed message, then frames
    // that are refused: no payload, one past the largest, no zlib stream; a plain message.
    const std::string first = std::string("\x01", 1) + "garbage" + Frame(Bytes(ping)) + Frame(compressed) +
                              Frame("", 0) + Frame("xx", 0x7FFFFFFF) + "noise" + Frame("not a zlib stream") +
                              Frame(ProbeMessage("PlainProbe"));
    // Later, in two parts, one more message.
    const std::string last = Frame(testsupport::PythonDeflate(ProbeMessage("LateProbe")));

    bool connected = false;
    bool sent = false;
    bool openAfterFirst = false;
    bool openAfterLast = false;
    std::string received;
    ASSERT_TRUE(instance.m_ns.RunInside([&]() {
        int fd = ConnectToServer();
        connected = fd >= 0;
        // This leaves the lambda alone; the flags stay false and the expectations after it report
        // the failure.
        if (!connected)
            return;
        sent = SendAll(fd, first);
        openAfterFirst = StaysOpen(fd, 1500, received);
        // Five bytes are the marker and the lowest length byte, so the cut falls inside the
        // header. The pause that follows gives the server time to read this part by itself and
        // have to keep it until the rest arrives.
        sent = sent && SendAll(fd, last.substr(0, 5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sent = sent && SendAll(fd, last.substr(5));
        // Appends to the same string as the first wait, so a pong is found whichever wait it
        // arrived in.
        openAfterLast = StaysOpen(fd, 1500, received);
        close(fd);
    }));
    EXPECT_TRUE(connected);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(openAfterFirst);
    EXPECT_TRUE(openAfterLast);
    EXPECT_TRUE(instance.m_server.IsRunning());

    std::string log = StopAndReadLogs(instance);
    EXPECT_NE(std::string::npos, log.find("New VUZ Binary TCP Connection")) << log;
    // Each message was read: the plain one, the inflated one and the late one.
    for (const char* element : {"vuz:CompressedProbe", "vuz:PlainProbe", "vuz:LateProbe"})
        EXPECT_NE(std::string::npos, log.find(std::string("Element=\"") + element + "\"")) << element << "\n" << log;
    // Two frames account for this: the one declaring 0 bytes and the one declaring 0x7FFFFFFF.
    // PlainProbe comes after both, so its entry in the log shows that the reader did not wait for
    // the declared bytes but found the next marker.
    EXPECT_EQ(2, CountOccurrences(log, "Binary message too big!")) << log;
    EXPECT_EQ(1, CountOccurrences(log, "Message decompression failure")) << log;
    // The ping was taken: its pong came back on the stream, or went to the packet path, which
    // this stream-only peer has not opened.
    bool pongFramed = false;
    const std::string magic("\x01\x2A\x53\xE8", 4);
    // A frame needs its full 8-byte header to be looked at. The search resumes one byte further
    // on, so marker bytes that merely occur inside other data do not hide a later frame.
    for (size_t at = received.find(magic); at != std::string::npos && at + 8 <= received.size() && !pongFramed;
         at = received.find(magic, at + 1))
    {
        // Reverses the length encoding of Frame(). The cast to unsigned char matters where char is
        // signed: a byte of 0xE8 would otherwise widen to a negative number and set all the higher
        // bits of the length.
        size_t length = 0;
        for (int i = 0; i < 4; ++i)
            length |= static_cast<size_t>(static_cast<unsigned char>(received[at + 4 + i])) << (8 * i);
        SBinaryPacketFields pong;
        // substr stops at the end of the received bytes, so a frame that was cut off yields a
        // shorter payload rather than a read past the end.
        std::string payload = received.substr(at + 8, length);
        pongFramed = pong.ReadItemsFromPacket(payload.data(), static_cast<int>(payload.size())) == SBPF::BPR_OK &&
                     pong.m_bptPacketType == SBPF::BPT_PONG && pong.m_uiTransferID == ping.m_uiTransferID;
    }
    EXPECT_TRUE(pongFramed || log.find("Packet sending failed - missing packet sender object!") != std::string::npos)
        << log;
}
