// The datagram path of a VUZ peer on the messaging port of the running server: the peer's own
// token test (type 10) from its UDP socket opens it; the same token guessed from another
// address afterwards takes nothing over.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <vector>

#include "Support/DatagramTestSupport.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MaintenanceMessage.h"

using namespace servertest;
using datagram_test::CUdpSocket;
typedef SBinaryPacketFields SBPF;

namespace
{

// The peer's own token, which the server's token packets carry back to it.
const int PEER_TOKEN = 0x5EED;

std::string TokenTest(int token)
{
    SBinaryPacketFields packet;
    packet.m_bptPacketType = SBPF::BPT_CONNECTION_TOKEN_TEST;
    packet.m_uiConnectionToken = static_cast<unsigned int>(token);
    if (!packet.CreatePacketFromItems())
        return std::string();
    return std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength));
}

// The token of the first type-10 datagram within the time (other datagrams are passed over);
// 0 when none came.
unsigned int ReceivedToken(CUdpSocket& socket, int milliseconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;)
    {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        std::vector<unsigned char> data;
        sockaddr_in sender{};
        if (left <= 0 || !socket.Receive(data, sender, left))
            return 0;
        SBinaryPacketFields packet;
        if (packet.ReadItemsFromPacket(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size())) ==
                SBPF::BPR_OK &&
            packet.m_bptPacketType == SBPF::BPT_CONNECTION_TOKEN_TEST)
            return packet.m_uiConnectionToken;
    }
}

// Datagrams that came within the time.
int Datagrams(CUdpSocket& socket, int milliseconds)
{
    int count = 0;
    std::vector<unsigned char> data;
    sockaddr_in sender{};
    while (socket.Receive(data, sender, milliseconds))
        ++count;
    return count;
}

} // namespace

// Label "threads": ServerProgramDatagramPath.*
TEST(ServerProgramDatagramPath, AGuessedTokenFromAnotherAddressTakesNothingOver)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    bool ran = false;
    std::string text;
    int token = 0;
    unsigned int opened = 0;
    int guessed = -1;
    unsigned int again = 0;
    int guessedLater = -1;
    ASSERT_TRUE(instance.m_ns.RunInside([&]() {
        CPeer peer;
        CUdpSocket own;
        CUdpSocket guesser("127.0.0.2");
        if (!peer.Connected() || !own.IsBound() || !guesser.IsBound())
            return;
        SMaintenanceMessage attributes;
        attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        attributes.m_wsApplicationName = L"Viewer";
        attributes.m_wsVersion = L"2.1";
        attributes.m_etlpTransportProtocol = ETLP_ANY;
        SMaintenanceMessage peerToken;
        peerToken.m_emtType = SMaintenanceMessage::MMT_SET_CONNECTION_TOKEN;
        peerToken.m_iConnectionToken = PEER_TOKEN;
        const char mark[] = "<vuz:ConnectionToken>";
        if (!peer.Send(Frame(Text(peerToken)) + Frame(Text(attributes))) || !peer.WaitForText(mark))
            return;
        text = peer.Text();
        token = std::stoi(text.substr(text.find(mark) + sizeof(mark) - 1));
        const std::string test = TokenTest(token);
        // The peer's own socket opens the path: the server answers there with the peer's token.
        own.SendTo(test.data(), test.size(), "127.0.0.1", UDP_PORT);
        opened = ReceivedToken(own, 10000);
        // The token from another address: no answer there, and the path stays the peer's.
        guesser.SendTo(test.data(), test.size(), "127.0.0.1", UDP_PORT);
        guessed = Datagrams(guesser, 1000);
        own.SendTo(test.data(), test.size(), "127.0.0.1", UDP_PORT);
        again = ReceivedToken(own, 10000);
        guessedLater = Datagrams(guesser, 500);
        ran = ServerHasRead(peer);
    }));
    ASSERT_TRUE(ran) << text;
    EXPECT_NE(0, token);
    EXPECT_EQ(static_cast<unsigned int>(PEER_TOKEN), opened);
    EXPECT_EQ(0, guessed);
    EXPECT_EQ(static_cast<unsigned int>(PEER_TOKEN), again);
    EXPECT_EQ(0, guessedLater);
    EXPECT_TRUE(instance.m_server.IsRunning());

    std::string log = StopAndReadLogs(instance);
    size_t rejected = log.find("Connection token rejected");
    ASSERT_NE(std::string::npos, rejected) << log;
    EXPECT_NE(std::string::npos, log.find("127.0.0.2", rejected)) << log;
}
