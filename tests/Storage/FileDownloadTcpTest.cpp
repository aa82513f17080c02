// Files fetched by the server's download agents from a node written in the test over a real
// TCP connection and over datagrams with seeded loss: whole files of the edge sizes and a
// few megabytes arrive byte for byte under their final name, missing ranges are asked for
// again, a cut transfer leaves only its ".partial" file, forged, out-of-range and corrupt
// blocks are refused and counted, local names out of the root or at links are refused, and
// the agents end with their connection, within their bounds.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "Registry/AccessPermissionTables.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Network/MessagingContextsVector.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/LockScope.h"
#include "Storage/DownloadAgentsCollection.h"
#include "Storage/DeviceTransferTestSupport.h"
#include "Storage/DownloadedFileWriter.h"
#include "Storage/FileDownloadAgent.h"
#include "Storage/FileDownloadEntry.h"
#include "Storage/FileTransferTestSupport.h"
#include "Storage/StorageTestSupport.h"
#include "Support/DeviceRecordMessages.h"
#include "Support/HubTestSupport.h"
#include "Support/WaitUntil.h"

namespace
{

using namespace downloadtest;
using uploadtest::CDatagramPeer;
using uploadtest::CStreamPeer;
using storagetest::CScratchFolder;
using testsupport::WaitUntil;

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

class FileDownloadTcp : public CDownloadHubTest
{
protected:
    CDownloadAgentsCollection* Agents() { return m_pHub->GetDownloadAgentsCollection(); }

    // The server's context of the connection accepted after the last one asked for (a
    // reference in the scope).
    CMessagingConnnectionContext* NewestContext(CStickyScope& scope)
    {
        CMessagingConnnectionContext* newest = nullptr;
        WaitUntil([&]() {
            newest = nullptr;
            CMessagingContextsVector snapshot(m_pHub->GetConnectionsSet(), nullptr);
            for (IMessagingConnectionContext* member : snapshot.Contexts())
            {
                auto* context = dynamic_cast<CMessagingConnnectionContext*>(member);
                if (context && context->IsAccepted() && context->IsAlive() && context->GetIndex() > m_iLastIndex &&
                    (!newest || context->GetIndex() > newest->GetIndex()))
                    newest = context;
            }
            if (newest)
                scope.Assign(newest);
            return newest != nullptr;
        });
        if (newest)
            m_iLastIndex = newest->GetIndex();
        return newest;
    }
    int m_iLastIndex = 0;

    int Fetch(CMessagingConnnectionContext* source, const std::string& name, size_t size,
              const std::string& directory = "in")
    {
        SFileDownloadRequest request;
        request.m_pSource = source;
        request.m_eHostType = ESHT_NODE;
        request.m_wsRemoteDirectory = L"remote";
        request.m_wsRemoteName = storagetest::Wide(name);
        request.m_bSizeKnown = true;
        request.m_ullSize = size;
        request.m_eLocalCategory = EFTC_DOWNLOADS;
        request.m_wsLocalDirectory = storagetest::Wide(directory);
        request.m_wsLocalName = storagetest::Wide(name);
        return m_pHub->StartFileDownload(request);
    }

    std::string Local(const std::string& name, const std::string& directory = "in")
    {
        return m_sRoot + "/" + directory + "/" + name;
    }
};

// Label "threads": FileDownloadTcp.*
TEST_F(FileDownloadTcp, FilesOfEveryEdgeSizeArriveByteForByte)
{
    struct SCase
    {
        const char* m_szName;
        size_t m_stSize;
    };
    const SCase cases[] = {
        {"empty", 0},
        {"one byte", 1},
        {"one block", 1000},
        {"one block and one byte", 1001},
        {"a few megabytes", 3 * 1000 * 1000 + 17},
    };
    unsigned int seed = 1;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        std::string name = "file" + std::to_string(++seed) + ".raw";
        std::string bytes = RandomBytes(c.m_stSize, seed);
        CStreamPeer peer(m_tcpPort.Port());
        ASSERT_TRUE(peer.Connected());
        CStickyScope scope;
        CMessagingConnnectionContext* source = NewestContext(scope);
        ASSERT_NE(nullptr, source);
        CNodeSender sender(peer, bytes);
        int token = Fetch(source, name, c.m_stSize);
        ASSERT_GT(token, 0);
        EXPECT_TRUE(sender.Serve([&]() { return Exists(Local(name)) && Agents()->GetAgentsCount() == 0; }));
        EXPECT_TRUE(Contents(Local(name)) == bytes) << "the stored file differs";
        EXPECT_FALSE(Exists(Local(name) + ".partial"));
        if (c.m_stSize > 0)
        {
            // The request named the remote file and the agent's token; blocks were acknowledged.
            EXPECT_EQ(static_cast<unsigned int>(token), sender.FirstRequest().m_uiToken);
            EXPECT_EQ("remote", sender.FirstRequest().m_sDirectory);
            EXPECT_EQ(name, sender.FirstRequest().m_sName);
            EXPECT_EQ(static_cast<long long>(c.m_stSize), sender.FirstRequest().m_llSize);
            // The acknowledgements may still be on their way when the file is complete.
            sender.Serve([&]() { return sender.Acks() + sender.AckLists() > 0; });
            EXPECT_GT(sender.Acks() + sender.AckLists(), 0);
        }
        else
            EXPECT_EQ(0, sender.Requests());
    }
}

// Blocks (and the server's acknowledgements and requests) go as datagrams; a seeded 5% of
// the blocks is lost: the missing ranges are asked for again by chunk requests.
TEST_F(FileDownloadTcp, OverDatagramsWithLossTheFileArrivesByteForByte)
{
    unsigned int seed = 40;
    for (size_t size : {size_t(1001), size_t(2 * 1000 * 1000 + 5)})
    {
        SCOPED_TRACE(size);
        std::string name = "lossy" + std::to_string(size) + ".raw";
        std::string bytes = RandomBytes(size, ++seed);
        CDatagramPeer peer(m_tcpPort.Port(), m_udpPort.Port());
        ASSERT_TRUE(peer.Ready());
        CStickyScope scope;
        CMessagingConnnectionContext* source = NewestContext(scope);
        ASSERT_NE(nullptr, source);
        CNodeSender sender(peer, bytes, 0.05, seed);
        ASSERT_GT(Fetch(source, name, size), 0);
        EXPECT_TRUE(sender.Serve([&]() { return Exists(Local(name)) && Agents()->GetAgentsCount() == 0; }));
        EXPECT_TRUE(Contents(Local(name)) == bytes) << "the stored file differs";
        EXPECT_FALSE(Exists(Local(name) + ".partial"));
        if (sender.Dropped() > 0)
        {
            EXPECT_GT(sender.ChunkRequests() + sender.Requests(), 1);
        }
        sender.Serve([&]() { return sender.Acks() + sender.AckLists() > 0; });
        EXPECT_GT(sender.Acks() + sender.AckLists(), 0);
    }
}

// The sender stops in the middle: after ten quiet checks the agent asks again with a new
// request for what is missing, and the transfer completes; a transfer whose connection
// ends leaves only its ".partial" file.
TEST_F(FileDownloadTcp, ACutTransferResumesOrLeavesOnlyItsPartialFile)
{
    std::string bytes = RandomBytes(300000, 5);
    {
        CStreamPeer peer(m_tcpPort.Port());
        ASSERT_TRUE(peer.Connected());
        CStickyScope scope;
        CMessagingConnnectionContext* source = NewestContext(scope);
        ASSERT_NE(nullptr, source);
        CNodeSender sender(peer, bytes);
        sender.BreakAfter(100000);
        ASSERT_GT(Fetch(source, "resumed.raw", bytes.size()), 0);
        EXPECT_FALSE(sender.Serve([&]() { return false; }, 10000));
        EXPECT_FALSE(Exists(Local("resumed.raw")));
        CNodeSender rest(peer, bytes);
        rest.SkipSeenRequests();
        EXPECT_TRUE(rest.Serve([&]() { return Exists(Local("resumed.raw")) && Agents()->GetAgentsCount() == 0; }));
        // The repeated request asked for the bytes still missing, not for the whole file.
        EXPECT_GE(rest.Requests(), 1);
        EXPECT_GT(rest.FirstRequest().m_llOffset, 0);
        EXPECT_TRUE(Contents(Local("resumed.raw")) == bytes);
    }
    {
        CStreamPeer peer(m_tcpPort.Port());
        ASSERT_TRUE(peer.Connected());
        CStickyScope scope;
        CMessagingConnnectionContext* source = NewestContext(scope);
        ASSERT_NE(nullptr, source);
        CNodeSender sender(peer, bytes);
        sender.BreakAfter(100000);
        ASSERT_GT(Fetch(source, "cut.raw", bytes.size()), 0);
        EXPECT_FALSE(sender.Serve([&]() { return false; }, 10000));
        peer.Close();
    }
    EXPECT_TRUE(WaitUntil([&]() { return Agents()->GetAgentsCount() == 0; }, 30000));
    EXPECT_FALSE(Exists(Local("cut.raw")));
    ASSERT_TRUE(Exists(Local("cut.raw") + ".partial"));
    EXPECT_LE(Contents(Local("cut.raw") + ".partial").size(), bytes.size());
}

// Blocks with a forged token, past the announced size, with a wrong CRC or from another
// connection are refused and counted, and nothing of them is written.
TEST_F(FileDownloadTcp, ForgedOutOfRangeAndCorruptBlocksAreRefusedAndCounted)
{
    std::string bytes = RandomBytes(5000, 9);
    CStreamPeer peer(m_tcpPort.Port());
    ASSERT_TRUE(peer.Connected());
    CStickyScope scope;
    CMessagingConnnectionContext* source = NewestContext(scope);
    ASSERT_NE(nullptr, source);
    int token = Fetch(source, "target.raw", bytes.size());
    ASSERT_GT(token, 0);
    CStreamPeer other(m_tcpPort.Port());
    ASSERT_TRUE(other.Connected());
    std::string block = bytes.substr(0, 1000);
    std::string garbage(1000, 'X');
    unsigned int good = static_cast<unsigned int>(token);
    unsigned int forged = good ^ 0x5A5A5A;
    ASSERT_TRUE(peer.Send(NodeBlockPacket(forged, 0, garbage, Crc(garbage))));
    ASSERT_TRUE(peer.Send(NodeBlockPacket(good, 4500, garbage, Crc(garbage))));
    ASSERT_TRUE(peer.Send(NodeBlockPacket(good, 0xFFFFFFFFFFFFFF00ULL, garbage, Crc(garbage))));
    ASSERT_TRUE(peer.Send(NodeBlockPacket(good, 0, garbage, Crc(garbage) + 1)));
    ASSERT_TRUE(other.Send(NodeBlockPacket(good, 0, garbage, Crc(garbage))));
    ASSERT_TRUE(peer.Send(SimplePacket(SBPF::BPT_NODE_BLOCKS_SENT, forged)));
    ASSERT_TRUE(WaitUntil([&]() { return Agents()->GetRefusedBlocks() >= 6; }, 5000));
    EXPECT_EQ(6ULL, Agents()->GetRefusedBlocks());
    {
        CLockScope lock;
        CFileDownloadAgent* agent = Agents()->GetDownloadAgent(token, lock);
        ASSERT_NE(nullptr, agent);
        EXPECT_EQ(0ULL, agent->GetBytesReceived());
        EXPECT_TRUE(agent->GetReceivedRanges().empty());
    }
    // The real blocks still complete the file, with none of the garbage in it.
    CNodeSender sender(peer, bytes);
    EXPECT_TRUE(sender.Serve([&]() { return Exists(Local("target.raw")) && Agents()->GetAgentsCount() == 0; }));
    EXPECT_TRUE(Contents(Local("target.raw")) == bytes);
}

// Local names that leave the root, links at the final or the ".partial" name, an existing
// file and an asking peer without the right are refused: no agent starts and nothing
// outside is touched.
TEST_F(FileDownloadTcp, LocalNamesOutOfTheRootOrAtLinksAreRefused)
{
    CStreamPeer peer(m_tcpPort.Port());
    ASSERT_TRUE(peer.Connected());
    CStickyScope scope;
    CMessagingConnnectionContext* source = NewestContext(scope);
    ASSERT_NE(nullptr, source);
    std::string outside = m_scratch / "outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
    std::string victim = outside + "/victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(0, mkdir((m_sRoot + "/in").c_str(), 0700));
    ASSERT_EQ(0, symlink(victim.c_str(), (m_sRoot + "/in/final.raw").c_str()));
    ASSERT_EQ(0, symlink(victim.c_str(), (m_sRoot + "/in/part.raw.partial").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (m_sRoot + "/linked").c_str()));
    std::ofstream(m_sRoot + "/in/present.raw") << "present";

    EXPECT_EQ(0, Fetch(source, "a.raw", 10, "../outside"));
    EXPECT_EQ(0, Fetch(source, "a.raw", 10, "in/../../outside"));
    EXPECT_EQ(0, Fetch(source, "../a.raw", 10));
    EXPECT_EQ(0, Fetch(source, "a.raw", 10, "linked"));
    EXPECT_EQ(0, Fetch(source, "a.raw", 10, "linked/deeper"));
    EXPECT_EQ(0, Fetch(source, "final.raw", 10));
    EXPECT_EQ(0, Fetch(source, "part.raw", 10));
    EXPECT_EQ(0, Fetch(source, "present.raw", 10));
    EXPECT_EQ(0, Agents()->GetAgentsCount());
    EXPECT_EQ("keep", Contents(victim));
    EXPECT_EQ("present", Contents(m_sRoot + "/in/present.raw"));
    EXPECT_FALSE(Exists(outside + "/a.raw.partial"));
    EXPECT_FALSE(Exists(outside + "/deeper"));

    // A peer that asks for a download needs the right to write the file.
    SFileDownloadRequest request;
    request.m_pSource = source;
    request.m_pAsking = source;
    request.m_wsRemoteName = L"a.raw";
    request.m_bSizeKnown = true;
    request.m_ullSize = 10;
    request.m_wsLocalDirectory = L"in";
    request.m_wsLocalName = L"asked.raw";
    EXPECT_EQ(0, m_pHub->StartFileDownload(request));
    EXPECT_FALSE(Exists(Local("asked.raw") + ".partial"));
}

// Tokens are unpredictable and unique; closing keeps or sets the reason; a connection that
// ends closes its agents only; agents per connection are bounded.
TEST_F(FileDownloadTcp, AgentsEndWithTheirConnectionAndAreBounded)
{
    CStreamPeer first(m_tcpPort.Port());
    ASSERT_TRUE(first.Connected());
    CStickyScope firstScope;
    CMessagingConnnectionContext* one = NewestContext(firstScope);
    ASSERT_NE(nullptr, one);
    CStreamPeer second(m_tcpPort.Port());
    ASSERT_TRUE(second.Connected());
    CStickyScope secondScope;
    CMessagingConnnectionContext* two = NewestContext(secondScope);
    ASSERT_NE(nullptr, two);
    ASSERT_NE(one, two);

    Agents()->SetMaxAgentsPerConnection(3);
    std::set<int> tokens;
    for (int i = 0; i < 4; ++i)
    {
        int token = Fetch(one, "one" + std::to_string(i) + ".raw", 100);
        if (i < 3)
            EXPECT_GT(token, 0);
        else
            EXPECT_EQ(0, token);
        tokens.insert(token);
    }
    int kept = Fetch(two, "two.raw", 100);
    ASSERT_GT(kept, 0);
    tokens.insert(kept);
    EXPECT_EQ(5u, tokens.size());
    EXPECT_EQ(1ULL, Agents()->GetRefusedAgents());
    // Not a counter: consecutive tokens are far apart.
    auto it = tokens.upper_bound(0);
    int a = *it++;
    int b = *it;
    EXPECT_GT(std::abs(static_cast<long long>(b) - a), 16);

    SFileDownloadEntry rows[8];
    EXPECT_EQ(4, Agents()->GetFileDownloadsSummary(nullptr, 0));
    ASSERT_EQ(4, Agents()->GetFileDownloadsSummary(rows, 8));
    EXPECT_EQ("127.0.0.1", rows[0].m_sRemoteAddress.substr(0, 9));
    EXPECT_EQ(L"remote/", rows[0].m_wsPath.substr(0, 7));

    first.Close();
    EXPECT_TRUE(WaitUntil([&]() { return Agents()->GetAgentsCount() == 1; }, 8000));
    CLockScope lock;
    EXPECT_NE(nullptr, Agents()->GetDownloadAgent(kept, lock));
    lock.Assign(nullptr);
    Agents()->CloseDownloadAgent(kept, EFTER_USER_ABORT);
    EXPECT_EQ(nullptr, Agents()->GetDownloadAgent(kept, lock));
    // Closing again does nothing.
    Agents()->CloseDownloadAgent(kept, EFTER_USER_ABORT);
    EXPECT_EQ(0, Agents()->GetAgentsCount());
    EXPECT_TRUE(Exists(Local("two.raw") + ".partial"));
    EXPECT_FALSE(Exists(Local("two.raw")));
}

// A maintenance message 12 and a file error packet end the transfer: "File not found"
// before any byte, "File read error" after some.
TEST_F(FileDownloadTcp, FileErrorsEndTheTransferWithTheirReason)
{
    std::string bytes = RandomBytes(4000, 3);
    CStreamPeer peer(m_tcpPort.Port());
    ASSERT_TRUE(peer.Connected());
    CStickyScope scope;
    CMessagingConnnectionContext* source = NewestContext(scope);
    ASSERT_NE(nullptr, source);
    int token = Fetch(source, "gone.raw", bytes.size());
    ASSERT_GT(token, 0);
    ASSERT_TRUE(peer.Send(SimplePacket(SBPF::BPT_FILE_TRANSFER_ERROR, static_cast<unsigned int>(token))));
    EXPECT_TRUE(WaitUntil([&]() { return Agents()->GetAgentsCount() == 0; }, 5000));
    EXPECT_FALSE(Exists(Local("gone.raw")));

    token = Fetch(source, "half.raw", bytes.size());
    ASSERT_GT(token, 0);
    std::string block = bytes.substr(0, 1000);
    ASSERT_TRUE(peer.Send(NodeBlockPacket(static_cast<unsigned int>(token), 0, block, Crc(block))));
    ASSERT_TRUE(WaitUntil([&]() {
        CLockScope lock;
        CFileDownloadAgent* agent = Agents()->GetDownloadAgent(token, lock);
        return agent && agent->GetBytesReceived() == 1000;
    }));
    SMaintenanceMessage error;
    error.m_emtType = SMaintenanceMessage::MMT_FILE_REQUEST_ERROR;
    error.m_iReceiveToken = token;
    error.m_wsDirectory = L"remote";
    error.m_wsFileName = L"half.raw";
    std::string text;
    mu::CreateXMLMessageString(error, text);
    ASSERT_TRUE(peer.Send(text));
    EXPECT_TRUE(WaitUntil([&]() { return Agents()->GetAgentsCount() == 0; }, 5000));
    EXPECT_FALSE(Exists(Local("half.raw")));
    EXPECT_EQ(block, Contents(Local("half.raw") + ".partial"));
}

// A registered device as the sending side: its blocks (type 15) announce the file size, a
// blocks-sent packet (type 23) is answered with a chunk request for the missing range, a
// size of 0 completes at once, and a file error (type 22) ends the transfer.
TEST_F(FileDownloadTcp, ADevicesBlocksAnnounceTheSizeAndMissingRangesAreRequested)
{
    CDeviceClient device(m_tcpPort.Port());
    ASSERT_TRUE(device.Connected());
    ASSERT_TRUE(device.Register(m_pHub, 17, L"pw17"));
    auto fetch = [&](const std::string& name) {
        SFileDownloadRequest request;
        request.m_iDeviceID = 17;
        request.m_eHostType = ESHT_DEVICE;
        request.m_wsRemoteDirectory = L"remote";
        request.m_wsRemoteName = storagetest::Wide(name);
        request.m_wsLocalDirectory = L"dev";
        request.m_wsLocalName = storagetest::Wide(name);
        return static_cast<unsigned int>(m_pHub->StartFileDownload(request));
    };
    std::string bytes = RandomBytes(1500, 17);
    unsigned int token = fetch("whole.raw");
    ASSERT_GT(token, 0u);
    ASSERT_TRUE(device.SendFramed(DeviceBlockPacket(17, token, 1500, 0, bytes.substr(0, 1000))));
    ASSERT_TRUE(device.WaitFor(SBPF::BPT_BLOCK_RECEIVED, 5000));
    EXPECT_EQ(0ULL, device.m_last.m_ullOffset);
    EXPECT_EQ(17u, device.m_last.m_uiDevice);
    // Another size in a later block is refused.
    ASSERT_TRUE(device.SendFramed(DeviceBlockPacket(17, token, 900, 1000, bytes.substr(1000))));
    ASSERT_TRUE(device.SendFramed(SimplePacket(SBPF::BPT_DEVICE_BLOCKS_SENT, token, 17)));
    ASSERT_TRUE(device.WaitFor(SBPF::BPT_REQUEST_SEQUENCE, 5000));
    EXPECT_EQ(1000ULL, device.m_last.m_ullOffset);
    EXPECT_EQ(500ULL, device.m_last.m_ullSize);
    ASSERT_TRUE(device.SendFramed(DeviceBlockPacket(17, token, 1500, 1000, bytes.substr(1000))));
    EXPECT_TRUE(WaitUntil([&]() { return Exists(Local("whole.raw", "dev")); }, 5000));
    EXPECT_TRUE(Contents(Local("whole.raw", "dev")) == bytes);
    EXPECT_EQ(1ULL, Agents()->GetRefusedBlocks());

    token = fetch("empty.raw");
    ASSERT_GT(token, 0u);
    ASSERT_TRUE(device.SendFramed(DeviceBlockPacket(17, token, 0, 0, std::string())));
    EXPECT_TRUE(WaitUntil([&]() { return Exists(Local("empty.raw", "dev")); }, 5000));
    EXPECT_EQ("", Contents(Local("empty.raw", "dev")));

    token = fetch("missing.raw");
    ASSERT_GT(token, 0u);
    // A block with a wrong CRC is refused; the file error ends the transfer.
    ASSERT_TRUE(device.SendFramed(DeviceBlockPacket(17, token, 1500, 0, bytes.substr(0, 1000), 1)));
    ASSERT_TRUE(device.SendFramed(SimplePacket(SBPF::BPT_FILE_TRANSFER_ERROR, token, 17)));
    EXPECT_TRUE(WaitUntil([&]() { return Agents()->GetAgentsCount() == 0; }, 5000));
    EXPECT_EQ(2ULL, Agents()->GetRefusedBlocks());
    EXPECT_FALSE(Exists(Local("missing.raw", "dev")));
    EXPECT_EQ("", Contents(Local("missing.raw", "dev") + ".partial"));
}

} // namespace
