// Stored files sent by the server's upload agents to a receiver written in the test over a
// real TCP connection: whole files of the edge sizes and a few megabytes byte for byte, with
// lost blocks asked for again, refusals of forged and out-of-range answers and of paths out
// of the root, connection ends, the agent bounds and the progress page.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "Connections/MessagingConnnectionContext.h"
#include "Registry/AccessPermissionTables.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Storage/FileUploadAgent.h"
#include "Storage/FileUploadEntry.h"
#include "Storage/StorageTestSupport.h"
#include "Storage/UploadAgentsCollection.h"
#include "Storage/FileUploadTestSupport.h"
#include "Support/HubTestSupport.h"
#include "Support/WaitUntil.h"

namespace
{

using namespace uploadtest;
using storagetest::CScratchFolder;
using testsupport::WaitUntil;

std::string RandomBytes(size_t size, unsigned int seed)
{
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(rng() & 0xFF);
    return bytes;
}

class FileUploadTcp : public hubtest::CServingHubTest
{
protected:
    void SetUp() override
    {
        hubtest::CServingHubTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(m_pHub->CreateSendingContextThread());
        ASSERT_TRUE(m_pHub->StartStorageThread());
        m_sRoot = m_scratch / "root";
        ASSERT_EQ(0, mkdir(m_sRoot.c_str(), 0700));
        m_pHub->GetLocalRecorderConfigPtr()->SetRootDir(storagetest::Wide(m_sRoot));
        // Peers that name no user get the passive level: enough to read files of no device.
        CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
        tables->AllowUnlistedUsers(true);
        tables->SetDefaultAccessLevel(EDAL_LEVEL_PASSIVE);
    }
    void TearDown() override
    {
        if (getenv("DUMP_LOG"))
        {
            for (const std::wstring& line : m_logger.XML())
                printf("%ls\n", line.c_str());
            for (const std::string& line : m_logger.Lines())
                printf("%s\n", line.c_str());
        }
        hubtest::CServingHubTest::TearDown();
    }

    // A stored file of the server's own recordings (its description names no device).
    void Store(const std::string& relative, const std::string& bytes)
    {
        std::string path = m_sRoot + "/" + relative;
        storagetest::WriteFile(path, 0);
        std::ofstream(path, std::ios::binary) << bytes;
        std::string base = path.substr(0, path.rfind('.'));
        std::ofstream(base + ".mfd") << "<vuz:MediaFileDescription xmlns:vuz=\"http://www.zededer.com/vuz\">"
                                        "<vuz:DeviceID>0</vuz:DeviceID></vuz:MediaFileDescription>";
    }

    CUploadAgentsCollection* Agents() { return m_pHub->GetUploadAgentsCollection(); }

    // Requests the file and, after its first block, the rest; the blocks that end at or below
    // the acknowledged bound are acknowledged, then nothing: the agent sends its window and
    // waits. Returns where the blocks received end; the blocks are kept when asked.
    unsigned long long ReceiveWindow(CStreamPeer& peer, const wchar_t* name, unsigned int token,
                                     unsigned long long acknowledged, std::vector<SReceivedPacket>* blocks = nullptr)
    {
        unsigned long long end = 0;
        if (!peer.Send(FileRequest(L"d", name, token)))
            return end;
        SReceivedPacket packet;
        bool asked = false;
        while (peer.Next(packet, 1000))
        {
            if (packet.m_iType == SBPF::BPT_NODE_BLOCKS_SENT && !asked)
            {
                asked = true;
                EXPECT_TRUE(peer.Send(ChunkRequestPacket(token, end, 0)));
            }
            if (packet.m_iType == SBPF::BPT_NODE_FILE_BLOCK && !packet.m_sPayload.empty())
            {
                if (blocks)
                    blocks->push_back(packet);
                end = std::max<unsigned long long>(end, packet.m_ullOffset + packet.m_sPayload.size());
                if (end <= acknowledged)
                {
                    EXPECT_TRUE(peer.Send(AckPacket(token, packet.m_ullOffset)));
                }
            }
        }
        return end;
    }

    CScratchFolder m_scratch;
    std::string m_sRoot;
};

// Label "threads": FileUploadTcp.*
TEST_F(FileUploadTcp, FilesOfEveryEdgeSizeArriveByteForByte)
{
    struct SCase
    {
        const char* m_szName;
        size_t m_stSize;
        double m_dLoss;
    };
    const SCase cases[] = {
        {"empty", 0, 0.0},
        {"one byte", 1, 0.0},
        {"one block", 1000, 0.0},
        {"one block and one byte", 1001, 0.0},
        {"a few megabytes", 3 * 1000 * 1000 + 17, 0.0},
        {"a megabyte with 5% of the blocks lost", 1000 * 1000 + 3, 0.05},
    };
    unsigned int token = 100;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        std::string name = std::string("day/") + std::to_string(token) + ".raw";
        std::string bytes = RandomBytes(c.m_stSize, token);
        Store(name, bytes);
        CStreamPeer peer(m_tcpPort.Port());
        ASSERT_TRUE(peer.Connected());
        ++token;
        CNodeReceiver receiver(peer, token, c.m_stSize, c.m_dLoss, token);
        EXPECT_EQ(END_COMPLETE, receiver.Run(L"day", storagetest::Wide(std::to_string(token - 1) + ".raw"), 20000))
            << receiver.Describe();
        EXPECT_TRUE(receiver.Data() == bytes) << "the received file differs";
        EXPECT_EQ(0, receiver.BadBlocks());
        EXPECT_FALSE(peer.Malformed());
        if (c.m_dLoss > 0)
        {
            // Lost blocks (and lost acknowledgements) were sent again.
            EXPECT_GT(receiver.Dropped(), 0);
            EXPECT_GT(receiver.DataPackets(), static_cast<int>((c.m_stSize + 999) / 1000) + receiver.Dropped() / 2);
        }
        if (c.m_stSize > 1000)
        {
            EXPECT_GE(receiver.BlocksSent(), 1);
        }
    }
    // Acknowledgements of blocks sent twice are stale, not refused.
    EXPECT_EQ(0ULL, Agents()->GetRefusedRequests());
}

// The same transfer with the packets going both ways as datagrams, a seeded 5% of the data
// blocks and of the acknowledgements lost.
TEST_F(FileUploadTcp, OverDatagramsWithLossTheFileArrivesByteForByte)
{
    for (size_t size : {size_t(1001), size_t(2 * 1000 * 1000 + 5)})
    {
        SCOPED_TRACE(size);
        std::string bytes = RandomBytes(size, static_cast<unsigned int>(size));
        Store("udp/" + std::to_string(size) + ".raw", bytes);
        CDatagramPeer peer(m_tcpPort.Port(), m_udpPort.Port());
        ASSERT_TRUE(peer.Ready());
        CNodeReceiver receiver(peer, static_cast<unsigned int>(size), size, 0.05, 5);
        EXPECT_EQ(END_COMPLETE, receiver.Run(L"udp", storagetest::Wide(std::to_string(size) + ".raw"), 20000))
            << receiver.Describe();
        EXPECT_TRUE(receiver.Data() == bytes) << "the received file differs";
        EXPECT_GT(peer.Datagrams(), 0);
        if (size > 100000)
        {
            EXPECT_GT(receiver.Dropped(), 0);
            EXPECT_GT(receiver.DroppedAcks(), 0);
            EXPECT_GT(receiver.DataPackets(), static_cast<int>((size + 999) / 1000) + receiver.Dropped() / 2);
        }
    }
}

TEST_F(FileUploadTcp, UntilTheReceiverAnswersOneBlockAndABlocksSentPacketGoOut)
{
    Store("d/first.raw", RandomBytes(5000, 7));
    CStreamPeer peer(m_tcpPort.Port());
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(peer.Send(FileRequest(L"d", L"first.raw", 9)));
    std::vector<int> types;
    SReceivedPacket packet;
    while (peer.Next(packet, 700))
        types.push_back(packet.m_iType);
    EXPECT_EQ((std::vector<int>{SBPF::BPT_NODE_FILE_BLOCK, SBPF::BPT_NODE_BLOCKS_SENT}), types);
    // The answer (a chunk request for the rest) streams the range.
    ASSERT_TRUE(peer.Send(ChunkRequestPacket(9, 1000, 0)));
    unsigned long long bytes = 0;
    while (bytes < 4000 && peer.Next(packet, 2000))
        if (packet.m_iType == SBPF::BPT_NODE_FILE_BLOCK)
            bytes += packet.m_sPayload.size();
    EXPECT_EQ(4000ULL, bytes);
}

// The last block of the file is lost and never acknowledged: once the whole file was read, the
// receiver's request for it (a chunk request after the blocks-sent packet, or a repeated file
// request) must bring that block again, not only an empty data packet.
TEST_F(FileUploadTcp, ARequestForTheLastBlockStillInFlightSendsItAgain)
{
    std::string bytes = RandomBytes(4500, 12);
    Store("d/tail.raw", bytes);
    CStreamPeer peer(m_tcpPort.Port());
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(peer.Send(FileRequest(L"d", L"tail.raw", 31)));
    SReceivedPacket packet;
    auto nextOfTransfer = [&](int milliseconds) {
        while (peer.Next(packet, milliseconds))
            if (packet.m_uiToken == 31)
                return true;
        return false;
    };
    ASSERT_TRUE(nextOfTransfer(5000));
    ASSERT_EQ(SBPF::BPT_NODE_FILE_BLOCK, packet.m_iType);
    ASSERT_TRUE(nextOfTransfer(5000));
    ASSERT_EQ(SBPF::BPT_NODE_BLOCKS_SENT, packet.m_iType);
    // The rest streams; every block but the last (4000, 500 bytes) is acknowledged.
    ASSERT_TRUE(peer.Send(ChunkRequestPacket(31, 1000, 0)));
    std::set<unsigned long long> offsets;
    while (nextOfTransfer(2000) && packet.m_iType == SBPF::BPT_NODE_FILE_BLOCK)
    {
        offsets.insert(packet.m_ullOffset);
        if (packet.m_ullOffset != 4000)
        {
            ASSERT_TRUE(peer.Send(AckPacket(31, packet.m_ullOffset)));
        }
    }
    ASSERT_EQ(SBPF::BPT_NODE_BLOCKS_SENT, packet.m_iType);
    EXPECT_EQ((std::set<unsigned long long>{1000, 2000, 3000, 4000}), offsets);

    struct SCase
    {
        const char* m_szName;
        std::string m_sRequest;
        bool m_bPacket;
    };
    const SCase cases[] = {
        {"chunk request", ChunkRequestPacket(31, 4000, 500), true},
        {"repeated file request", FileRequest(L"d", L"tail.raw", 31, 4000, 500), false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        ASSERT_TRUE(peer.Send(c.m_sRequest));
        std::string resent;
        while (resent.empty() && nextOfTransfer(2000))
            if (packet.m_iType == SBPF::BPT_NODE_FILE_BLOCK && !packet.m_sPayload.empty())
            {
                EXPECT_EQ(4000ULL, packet.m_ullOffset);
                resent = packet.m_sPayload;
            }
        EXPECT_TRUE(resent == bytes.substr(4000)) << resent.size() << " bytes sent again";
        // Then the range is done again.
        EXPECT_TRUE(nextOfTransfer(2000));
        EXPECT_EQ(SBPF::BPT_NODE_BLOCKS_SENT, packet.m_iType);
    }
}

// Answers that name no transfer of the connection, or a range past the end, are refused and
// counted; requests for paths out of the root get no data.
TEST_F(FileUploadTcp, ForgedAndOutOfRangeAnswersAndPathsOutOfTheRootAreRefused)
{
    Store("d/clip.raw", RandomBytes(3000, 3));
    std::ofstream(m_scratch / "secret.raw") << "outside";
    std::ofstream(m_scratch / "secret.mfd") << "<vuz:D xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:DeviceID>0</vuz:DeviceID></vuz:D>";
    ASSERT_EQ(0, symlink((m_scratch / "secret.raw").c_str(), (m_sRoot + "/d/link.raw").c_str()));
    std::ofstream(m_sRoot + "/d/link.mfd") << "<vuz:D xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:DeviceID>0</vuz:DeviceID></vuz:D>";
    ASSERT_EQ(0, symlink(m_scratch.Path().c_str(), (m_sRoot + "/up").c_str()));

    CStreamPeer peer(m_tcpPort.Port());
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(peer.Send(FileRequest(L"d", L"clip.raw", 5)));
    SReceivedPacket packet;
    ASSERT_TRUE(peer.Next(packet, 5000));
    ASSERT_EQ(SBPF::BPT_NODE_FILE_BLOCK, packet.m_iType);
    ASSERT_TRUE(WaitUntil([&]() { return Agents()->GetAgentsCount() == 1; }));
    // The blocks-sent packet after the first block.
    while (peer.Next(packet, 300))
        EXPECT_EQ(SBPF::BPT_NODE_BLOCKS_SENT, packet.m_iType);

    struct SCase
    {
        const char* m_szName;
        std::string m_sPayload;
        bool m_bPacket; // a binary packet, else an XML message
    };
    const SCase cases[] = {
        {"acknowledgement of a forged token", AckPacket(6, 0), true},
        {"acknowledgement list of a forged token", AckListPacket(77, {0}), true},
        {"chunk request of a forged token", ChunkRequestPacket(6, 0, 0), true},
        {"acknowledgement past the end", AckPacket(5, 3000), true},
        {"acknowledgement list with an offset past the end", AckListPacket(5, {0, 7000}), true},
        {"chunk request past the end", ChunkRequestPacket(5, 3001, 10), true},
        {"parent steps", FileRequest(L"..", L"secret.raw", 11), false},
        {"a link out of the root", FileRequest(L"d", L"link.raw", 12), false},
        {"a folder link out of the root", FileRequest(L"up", L"secret.raw", 13), false},
        {"absolute", FileRequest(L"/tmp", L"secret.raw", 14), false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        unsigned long long before = Agents()->GetRefusedRequests();
        size_t warnings = m_logger.XML().size();
        ASSERT_TRUE(peer.Send(c.m_sPayload));
        // Refused requests are counted where the checks know them; every one sends nothing.
        EXPECT_FALSE(peer.Next(packet, 300)) << "type " << packet.m_iType << " token " << packet.m_uiToken;
        if (c.m_bPacket)
            EXPECT_TRUE(WaitUntil([&]() { return Agents()->GetRefusedRequests() == before + 1; }));
        else
            EXPECT_GT(m_logger.XML().size(), warnings);
        EXPECT_EQ(1, Agents()->GetAgentsCount());
    }
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Failed to find matching upload agent")));
    EXPECT_TRUE(m_logger.Has(std::wstring(L"File upload offset exceeds file size")));
    // The real transfer still goes on.
    ASSERT_TRUE(peer.Send(ChunkRequestPacket(5, 1000, 0)));
    unsigned long long bytes = 0;
    while (bytes < 2000 && peer.Next(packet, 2000))
        if (packet.m_iType == SBPF::BPT_NODE_FILE_BLOCK && packet.m_uiToken == 5)
            bytes += packet.m_sPayload.size();
    EXPECT_EQ(2000ULL, bytes);
}

// A client that sends its next request the moment it has the last byte of a body gets its
// answer on the same connection, every time: the body's end is not mistaken for a body still
// going out.
TEST_F(FileUploadTcp, TheNextRequestOnAKeptAliveConnectionMayFollowTheLastByteOfABody)
{
    std::string bytes = RandomBytes(3000, 9);
    Store("d/clip.raw", bytes);
    struct CHttpClient : hubtest::CClient
    {
        using CClient::CClient;
        // One answer: its header and a body of the length it gives, within the limit.
        bool ReadAnswer(std::string& body, int milliseconds = 10000)
        {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
            size_t end = std::string::npos;
            size_t length = 0;
            for (;;)
            {
                if (end == std::string::npos && (end = m_sInput.find("\r\n\r\n")) != std::string::npos)
                {
                    size_t at = m_sInput.find("Content-Length: ");
                    if (at == std::string::npos || at > end)
                        return false;
                    length = std::stoul(m_sInput.substr(at + 16));
                    end += 4;
                }
                if (end != std::string::npos && m_sInput.size() >= end + length)
                {
                    body = m_sInput.substr(end, length);
                    m_sInput.erase(0, end + length);
                    return true;
                }
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                pollfd ready{Fd(), POLLIN, 0};
                if (poll(&ready, 1, 50) != 1)
                    continue;
                char buffer[65536];
                ssize_t n = recv(Fd(), buffer, sizeof(buffer), 0);
                if (n <= 0)
                    return false;
                m_sInput.append(buffer, static_cast<size_t>(n));
            }
        }
        std::string m_sInput;
    };
    CHttpClient client(m_tcpPort.Port());
    ASSERT_TRUE(client.Connected());
    const std::string request =
        "GET /Recordings/d/clip.raw HTTP/1.1\r\nHost: test\r\nAuthorization: Basic YWxpY2U6cHc=\r\n\r\n";
    for (int i = 0; i < 200; ++i)
    {
        ASSERT_TRUE(client.Send(request)) << "request " << i;
        std::string body;
        ASSERT_TRUE(client.ReadAnswer(body)) << "request " << i;
        ASSERT_EQ(bytes, body) << "request " << i;
    }
    EXPECT_EQ(0, m_logger.Count(std::wstring(L"HTTP request during a file body")));
}

// The receiver asks again, past the new end, for the range it misses of a file that shrank
// while the agent waited for acknowledgements: the transfer ends with a file error packet.
TEST_F(FileUploadTcp, ARepeatedRequestPastTheEndOfAShrunkFileEndsTheTransfer)
{
    Store("d/shrinks.raw", RandomBytes(1000000, 7));
    CStreamPeer peer(m_tcpPort.Port());
    ASSERT_TRUE(peer.Connected());
    // The first 30,000 bytes are acknowledged, then nothing.
    unsigned long long end = ReceiveWindow(peer, L"shrinks.raw", 24, 30000);
    ASSERT_GT(end, 30000ULL);
    ASSERT_EQ(0, truncate((m_sRoot + "/d/shrinks.raw").c_str(), 20000));
    SReceivedPacket packet;
    ASSERT_TRUE(peer.Send(FileRequest(L"d", L"shrinks.raw", 24, static_cast<int>(end), 0)));
    bool ended = false;
    while (!ended && peer.Next(packet, 3000))
        ended = packet.m_iType == SBPF::BPT_FILE_TRANSFER_ERROR && packet.m_uiToken == 24;
    EXPECT_TRUE(ended);
    EXPECT_TRUE(m_logger.Has(std::wstring(L"File upload offset exceeds file size")));
}

// A file that shrinks under the window to a size off a block's bound: the read that meets the
// new end sends the short block as the file's last, and nothing beyond it; a request from the
// new end is answered with the empty data packet at that offset.
TEST_F(FileUploadTcp, AFileThatShrinksInsideABlockEndsWithItsShortBlock)
{
    Store("d/shrinks.raw", RandomBytes(1000000, 9));
    CStreamPeer peer(m_tcpPort.Port());
    ASSERT_TRUE(peer.Connected());
    std::vector<SReceivedPacket> blocks;
    const unsigned long long end = ReceiveWindow(peer, L"shrinks.raw", 25, 0, &blocks);
    // The window went out and waits for its acknowledgements; the file ends inside a later block.
    const unsigned long long shrunk = end + 20500;
    ASSERT_EQ(0, truncate((m_sRoot + "/d/shrinks.raw").c_str(), static_cast<off_t>(shrunk)));
    for (const SReceivedPacket& block : blocks)
        ASSERT_TRUE(peer.Send(AckPacket(25, block.m_ullOffset)));
    SReceivedPacket packet;
    unsigned long long reached = end;
    bool blocksSent = false;
    while (!blocksSent && peer.Next(packet, 3000))
    {
        if (packet.m_uiToken != 25)
            continue;
        EXPECT_NE(SBPF::BPT_FILE_TRANSFER_ERROR, packet.m_iType);
        blocksSent = packet.m_iType == SBPF::BPT_NODE_BLOCKS_SENT;
        if (packet.m_iType == SBPF::BPT_NODE_FILE_BLOCK && !packet.m_sPayload.empty())
        {
            reached = std::max<unsigned long long>(reached, packet.m_ullOffset + packet.m_sPayload.size());
            ASSERT_TRUE(peer.Send(AckPacket(25, packet.m_ullOffset)));
        }
    }
    EXPECT_TRUE(blocksSent);
    EXPECT_EQ(shrunk, reached);

    // The receiver asks for what it misses from there, again after a quiet while as a receiver's
    // activity checks do: the agent may still be taking the last acknowledgements.
    bool empty = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!empty && std::chrono::steady_clock::now() < deadline)
    {
        ASSERT_TRUE(peer.Send(FileRequest(L"d", L"shrinks.raw", 25, static_cast<int>(shrunk), 1000)));
        while (!empty && peer.Next(packet, 1000))
            empty = packet.m_uiToken == 25 && packet.m_iType == SBPF::BPT_NODE_FILE_BLOCK && packet.m_sPayload.empty();
    }
    EXPECT_TRUE(empty);
    EXPECT_EQ(shrunk, packet.m_ullOffset);
}

// A file that shrinks in the middle of a transfer ends it with its reason. Which side reaches
// the new end first varies: the agent reading past it sends a file error packet, and the
// receiver, which had bytes already, ends with "File read error"; or the receiver asks again,
// once the window has gone quiet, for the range it misses, and the empty data packet tells it
// that nothing is left to send. A file that is missing gets no data at all over this road.
TEST_F(FileUploadTcp, ATransferCutInTheMiddleEndsWithItsReason)
{
    std::string longer = RandomBytes(1000000, 6);
    Store("d/shrinks.raw", longer);
    CStreamPeer peer(m_tcpPort.Port());
    ASSERT_TRUE(peer.Connected());
    CNodeReceiver partial(peer, 22, longer.size());
    // The window holds at most 64 blocks beyond what arrived: reading goes past the new end.
    partial.After(10000, [&]() { ASSERT_EQ(0, truncate((m_sRoot + "/d/shrinks.raw").c_str(), 20000)); });
    EEnd end = partial.Run(L"d", L"shrinks.raw", 10000);
    if (end == END_SHORTER)
    {
        // Blocks read before the cut may have arrived beyond the new end.
        EXPECT_GE(partial.Received(), 20000ULL);
        EXPECT_EQ(longer.substr(0, 20000), partial.Data().substr(0, 20000));
    }
    else
    {
        EXPECT_EQ(END_READ_ERROR, end) << partial.Describe();
        EXPECT_TRUE(m_logger.Has(std::wstring(L"File Upload: cannot read file")) ||
                    m_logger.Has(std::wstring(L"File upload offset exceeds file size")));
    }

    CStreamPeer other(m_tcpPort.Port());
    ASSERT_TRUE(other.Connected());
    Store("d/gone.raw", "x");
    ASSERT_EQ(0, unlink((m_sRoot + "/d/gone.raw").c_str()));
    CNodeReceiver missing(other, 23, 1);
    EXPECT_EQ(END_TIMEOUT, missing.Run(L"d", L"gone.raw", 1500));
    EXPECT_EQ(0, missing.DataPackets());
    EXPECT_GE(Agents()->GetRefusedRequests(), 1ULL);
}

// A receiver that goes away ends its agent at the next activity check; agents of one
// connection and agents in all are bounded.
TEST_F(FileUploadTcp, AgentsEndWithTheirConnectionAndAreBounded)
{
    Store("d/a.raw", RandomBytes(100000, 8));
    Agents()->SetMaxAgentsPerConnection(2);
    {
        CStreamPeer peer(m_tcpPort.Port());
        ASSERT_TRUE(peer.Connected());
        for (unsigned int token = 1; token <= 3; ++token)
            ASSERT_TRUE(peer.Send(FileRequest(L"d", L"a.raw", token)));
        SReceivedPacket packet;
        std::set<unsigned int> tokens;
        while (peer.Next(packet, 700))
            tokens.insert(packet.m_uiToken);
        EXPECT_EQ((std::set<unsigned int>{1, 2}), tokens);
        EXPECT_EQ(2, Agents()->GetAgentsCount());
        EXPECT_EQ(1ULL, Agents()->GetRefusedAgents());

        SFileUploadEntry rows[4];
        EXPECT_EQ(2, Agents()->GetFileUploadsSummary(nullptr, 0));
        ASSERT_EQ(2, Agents()->GetFileUploadsSummary(rows, 4));
        EXPECT_EQ("Waiting for Ack", rows[0].m_sState);
        EXPECT_EQ(30000000ULL, rows[0].m_ullIdleLimit);
        EXPECT_EQ(15000000ULL, rows[1].m_ullIdleLimit);
        EXPECT_EQ("127.0.0.1", rows[0].m_sRemoteAddress.substr(0, 9));
    }
    // Connection gone: both agents end at their next check (3 s and 1.5 s apart).
    EXPECT_TRUE(WaitUntil([&]() { return Agents()->GetAgentsCount() == 0; }, 8000));
}

class CHttpClient : public hubtest::CClient
{
public:
    explicit CHttpClient(int port) : hubtest::CClient(port) {}
    int Handle() const { return Fd(); }
};

// The progress page of a request body being received: nothing for an unknown id, the share
// read so far for a body that names the id.
TEST_F(FileUploadTcp, TheProgressPageReportsTheShareOfABodyReceived)
{
    auto ask = [&](int id) {
        CHttpClient client(m_tcpPort.Port());
        EXPECT_TRUE(client.Connected());
        EXPECT_TRUE(client.Send("GET /queries/transfer_progress?context_id=" + std::to_string(id) +
                                " HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string answer;
        char buffer[4096];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (answer.find("</html>") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        {
            ssize_t n = recv(client.Handle(), buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0)
                answer.append(buffer, static_cast<size_t>(n));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_NE(std::string::npos, answer.find("200 OK"));
        EXPECT_NE(std::string::npos, answer.find("text/html"));
        return answer;
    };
    EXPECT_NE(std::string::npos,
              ask(77).find("<html><head><meta http-equiv='refresh' content='2'></head><body></body></html>"));

    CHttpClient uploader(m_tcpPort.Port());
    ASSERT_TRUE(uploader.Connected());
    ASSERT_TRUE(uploader.Send("POST /files?context_id=4242 HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                              std::string(250, 'a')));
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline)
    {
        answer = ask(4242);
        if (answer.find("25% Done") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(std::string::npos,
              answer.find("<html><head><meta http-equiv='refresh' content='2'></head><body>25% Done</body></html>"))
        << answer;
}

} // namespace
