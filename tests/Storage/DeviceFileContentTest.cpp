// "Request File Content" for the server's own storage: the request's checks, the device
// transfer's packets (device file blocks and blocks-sent packets with the rest of the
// monitors chain), the file error packet for failures after the agent exists, and the
// acknowledgements routed back to the agent.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "Hub/MessagingProtocolManagement.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Storage/FileUploadTestSupport.h"
#include "Storage/StorageTestSupport.h"
#include "Storage/UploadAgentsCollection.h"
#include "Support/ConnectionContextSupport.h"
#include "Wire/CaptureDeviceCommand.h"

namespace
{

using namespace uploadtest;
typedef SCaptureDeviceCommand SCDC;

// A recording's description is a file of the same name with the ending .mfd. The device number
// between these two halves decides whose access rules apply to the recording.
const char DESCRIPTION_START[] = "<vuz:D xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:DeviceID>";
const char DESCRIPTION_END[] = "</vuz:DeviceID></vuz:D>";

// Prepares a storage root with one readable recording, one of a restricted device and a link that
// leads outside, plus a monitor connected to the hub. Tests hand a command to the hub, then read
// the packets that came out on the monitor's connection.
class DeviceFileContent : public ::testing::Test
{
protected:
    DeviceFileContent() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger), m_monitor(m_hub.Get(), &m_logger) {}

    void SetUp() override
    {
        m_sRoot = m_scratch / "root";
        ASSERT_EQ(0, mkdir(m_sRoot.c_str(), 0700));
        m_hub->GetLocalRecorderConfigPtr()->SetRootDir(storagetest::Wide(m_sRoot));
        CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
        // Everyone gets in with a general level, so a refusal for missing rights can only come
        // from the entry for device 5 below.
        tables->AllowUnlistedUsers(true);
        tables->SetDefaultAccessLevel(EDAL_LEVEL_PASSIVE);
        // Device 5's recordings are only to be found, not played, by everyone.
        tables->SetNumDefaultDeviceAccessPermissionEntries(1);
        tables->SetDefaultDeviceAccessPermissionEntry(0, 5, EDAL_LEVEL_AWARE);
        Store("day/clip.raw", std::string(2500, 'c'), 0);
        // A recording of device 5, which this connection may not see.
        Store("day/other.raw", std::string(10, 'o'), 5);
        // This file lies beside the root, not in it. The link inside the root points to it and has
        // a description for device 0, so the request passes the access rule and is stopped only
        // when the file itself is opened.
        std::ofstream(m_scratch / "secret.raw") << "secret";
        std::ofstream(m_scratch / "secret.mfd") << DESCRIPTION_START << 0 << DESCRIPTION_END;
        ASSERT_EQ(0, symlink((m_scratch / "secret.raw").c_str(), (m_sRoot + "/day/link.raw").c_str()));
        std::ofstream(m_sRoot + "/day/link.mfd") << DESCRIPTION_START << 0 << DESCRIPTION_END;
        // The monitor's connection carries packets itself.
        SMaintenanceMessage attributes;
        attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        attributes.m_etlpTransportProtocol = ETLP_TCP;
        std::string text;
        mu::CreateXMLMessageString(attributes, text);
        ASSERT_TRUE(m_monitor.Feed(Frame(text)));
        // Drops whatever the connection sent during setup, so that a test's packet counts start
        // from zero.
        m_monitor.Connection()->TakeSent();
    }

    void Store(const std::string& relative, const std::string& bytes, int device)
    {
        std::string path = m_sRoot + "/" + relative;
        // An ofstream makes no folders and SetUp creates only the root, so `day` has to exist by
        // the time this call returns.
        storagetest::WriteFile(path, 0);
        std::ofstream(path, std::ios::binary) << bytes;
        // Cutting at the last dot turns day/clip.raw into day/clip.mfd.
        std::ofstream(path.substr(0, path.rfind('.')) + ".mfd") << DESCRIPTION_START << device << DESCRIPTION_END;
    }

    // A valid request that the tests then spoil one field at a time. Device 9 and token 33 are
    // only echoed in the packets; access goes by the device in the recording's description. Of the
    // chain 4,7,8 the packets carry 7 and 8. Position 0 with size 0 asks for the whole file.
    SCaptureDeviceCommand Request(const std::wstring& directory, const std::wstring& name)
    {
        SCaptureDeviceCommand command;
        command.m_ectType = SCDC::CT_REQUEST_FILE_CONTENT;
        command.m_iDeviceID = 9;
        command.m_wsMonitorsChain = L"4,7,8";
        command.m_emrMachineRole = SCDC::MR_SERVER;
        command.m_eftcStorageSource = EFTC_RECORDING;
        command.m_wsDirectory = directory;
        command.m_wsName = name;
        command.m_llPosition = 0;
        command.m_llSize = 0;
        command.m_iReceiveToken = 33;
        return command;
    }

    // Polls the hub a few times so that the agents get their turns to send, then empties the
    // connection. Each call therefore returns only the packets that are new since the last one.
    std::vector<SReceivedPacket> Sent()
    {
        for (int i = 0; i < 8; ++i)
            m_hub->Poll();
        return PacketsOf(m_monitor.Connection()->TakeSent());
    }

    // Feeds an answer to the hub as if the monitor had sent it. The packet is parsed from its
    // bytes, so the wire format is tested along with the routing. A failed assertion leaves only
    // this helper, not the calling test.
    void Answer(const std::string& bytes)
    {
        SBinaryPacketFields packet;
        ASSERT_EQ(SBPF::BPR_OK, packet.ReadItemsFromPacket(bytes.data(), static_cast<int>(bytes.size())));
        m_hub->HandleFileBlocksReceivedPacket(packet, m_monitor.Context());
    }

    storagetest::CScratchFolder m_scratch;
    std::string m_sRoot;
    // The order of these three matters: the hub is built with the logger and the monitor with the
    // hub, and members are built in the order of declaration and destroyed in reverse.
    testsupport::CKeepingLogger m_logger;
    contexttest::CHubHolder m_hub;
    contexttest::CContextHarness m_monitor;
};

TEST_F(DeviceFileContent, ADeviceTransferCarriesTheRestOfTheChainTheDeviceAndTheFileSize)
{
    ASSERT_TRUE(m_hub->SendDeviceFileContent(Request(L"day", L"clip.raw"), m_monitor.Context()));
    std::vector<SReceivedPacket> sent = Sent();
    // Only the first 1000 of the 2500 bytes go out, followed by a blocks-sent packet; the rest
    // waits for the monitor's answers.
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(SBPF::BPT_DEVICE_FILE_BLOCK, sent[0].m_iType);
    EXPECT_EQ((std::vector<unsigned int>{7, 8}), sent[0].m_vMonitors);
    EXPECT_EQ(9u, sent[0].m_uiDevice);
    EXPECT_EQ(33u, sent[0].m_uiToken);
    EXPECT_EQ(2500u, sent[0].m_ullFileSize);
    EXPECT_EQ(0u, sent[0].m_ullOffset);
    EXPECT_EQ(std::string(1000, 'c'), sent[0].m_sPayload);
    EXPECT_EQ(SBPF::BPT_DEVICE_BLOCKS_SENT, sent[1].m_iType);
    EXPECT_EQ((std::vector<unsigned int>{7, 8}), sent[1].m_vMonitors);

    // The answers name the device and the chain's rest; they reach the agent, not the device.
    SBinaryPacketFields ack;
    ack.m_bptPacketType = SBPF::BPT_BLOCK_RECEIVED;
    ack.m_vMonitorIDs = {7, 8};
    ack.m_uiDeviceID = 9;
    ack.m_uiTransferID = 33;
    ack.m_ullBlockOffset = 0;
    Answer(PacketBytes(ack));
    SBinaryPacketFields chunk;
    chunk.m_bptPacketType = SBPF::BPT_REQUEST_SEQUENCE;
    chunk.m_vMonitorIDs = {7, 8};
    chunk.m_uiDeviceID = 9;
    chunk.m_uiTransferID = 33;
    // The request starts at 1000, just behind the block already received. With the last offset at
    // 0 everything up to the end of the file follows, 1500 bytes.
    chunk.m_ullBlockOffset = 1000;
    chunk.m_ullLastBlockOffset = 0;
    Answer(PacketBytes(chunk));
    sent = Sent();
    std::string rest;
    // Payloads are joined before the comparison, so the test fixes the bytes and their order but
    // not how they are cut into packets.
    for (const SReceivedPacket& packet : sent)
        if (packet.m_iType == SBPF::BPT_DEVICE_FILE_BLOCK)
            rest += packet.m_sPayload;
    EXPECT_EQ(std::string(1500, 'c'), rest);
    EXPECT_EQ(SBPF::BPT_DEVICE_BLOCKS_SENT, sent.back().m_iType);
    // Both answers found their agent. This zero is also the base for the count of 2 below.
    EXPECT_EQ(0ULL, m_hub->GetUploadAgentsCollection()->GetRefusedRequests());
    // The same chain with another token, or another chain, finds no transfer.
    ack.m_uiTransferID = 34;
    Answer(PacketBytes(ack));
    // The token is put back first, so that this time only the chain is wrong.
    ack.m_uiTransferID = 33;
    ack.m_vMonitorIDs = {7};
    Answer(PacketBytes(ack));
    EXPECT_EQ(2ULL, m_hub->GetUploadAgentsCollection()->GetRefusedRequests());
}

TEST_F(DeviceFileContent, RefusedRequestsLogTheirReasonAndFailuresAfterTheAgentExistAnswerWithAFileError)
{
    struct SCase
    {
        const char* m_szName;
        const wchar_t* m_wszDirectory;
        const wchar_t* m_wszName;
        const wchar_t* m_wszChain;
        SCDC::EMachineRole m_emrRole;
        long long m_llPosition;
        const wchar_t* m_wszWarning; // null: a file error packet answers
    };
    // The first six are stopped by the request's checks, with a warning and no packet. The last
    // three pass them and fail on the file itself, so the monitor gets an error packet. The chain
    // "0,-3" counts as empty because neither number is a usable identification. Offset 2501 is the
    // first one refused for a file of 2500 bytes; 2500 is still accepted, as the last test shows.
    const SCase cases[] = {
        {"parent steps", L"..", L"secret.raw", L"4", SCDC::MR_SERVER, 0, L"Send file invalid relative directory"},
        {"absolute", L"/tmp", L"secret.raw", L"4", SCDC::MR_SERVER, 0, L"Send file invalid relative directory"},
        {"name with a separator", L"", L"day/clip.raw", L"4", SCDC::MR_SERVER, 0, L"Send file invalid file name"},
        {"a device's file without its rights", L"day", L"other.raw", L"4", SCDC::MR_SERVER, 0,
         L"File access for upload was not allowed at server side"},
        {"the local role over a connection is checked too", L"day", L"other.raw", L"4", SCDC::MR_LOCAL, 0,
         L"File access for upload was not allowed at server side"},
        {"empty chain", L"day", L"clip.raw", L"0,-3", SCDC::MR_SERVER, 0,
         L"Empty monitor identification for file upload was rejected."},
        {"a link out of the root", L"day", L"link.raw", L"4", SCDC::MR_SERVER, 0, nullptr},
        {"missing file", L"day", L"none.raw", L"4", SCDC::MR_SERVER, 0, nullptr},
        {"offset past the end", L"day", L"clip.raw", L"4", SCDC::MR_SERVER, 2501, nullptr},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        // Without this a warning left by an earlier case could satisfy the check of a later one,
        // since several cases share a text.
        m_logger.Clear();
        SCaptureDeviceCommand command = Request(c.m_wszDirectory, c.m_wszName);
        command.m_wsMonitorsChain = c.m_wszChain;
        command.m_emrMachineRole = c.m_emrRole;
        command.m_llPosition = c.m_llPosition;
        // A missing file: no description either, so the access rule cannot place it.
        if (std::wstring(c.m_wszName) == L"none.raw")
            std::ofstream(m_sRoot + "/day/none.mfd") << DESCRIPTION_START << 0 << DESCRIPTION_END;
        // The result is false in both groups; only the log and the sent packets tell them apart.
        EXPECT_FALSE(m_hub->SendDeviceFileContent(command, m_monitor.Context()));
        std::vector<SReceivedPacket> sent = Sent();
        if (c.m_wszWarning)
        {
            EXPECT_TRUE(m_logger.Has(std::wstring(c.m_wszWarning)));
            EXPECT_TRUE(sent.empty());
        }
        else
        {
            ASSERT_EQ(1u, sent.size());
            EXPECT_EQ(SBPF::BPT_FILE_TRANSFER_ERROR, sent[0].m_iType);
            // Token and device come back in the error, so the monitor can tell which of its
            // requests failed.
            EXPECT_EQ(33u, sent[0].m_uiToken);
            EXPECT_EQ(9u, sent[0].m_uiDevice);
        }
        // A transfer that never started keeps no agent.
        EXPECT_EQ(0, m_hub->GetUploadAgentsCollection()->GetAgentsCount());
    }
    EXPECT_FALSE(m_logger.Has(std::wstring(L"secret")));
}

// A range that starts at the end of the file is answered with one empty data packet that
// carries the file size.
TEST_F(DeviceFileContent, ARangeAtTheEndIsAnsweredWithOneEmptyDataPacket)
{
    SCaptureDeviceCommand command = Request(L"day", L"clip.raw");
    command.m_llPosition = 2500;
    ASSERT_TRUE(m_hub->SendDeviceFileContent(command, m_monitor.Context()));
    std::vector<SReceivedPacket> sent = Sent();
    // The empty block is the whole answer: no blocks-sent packet follows it, unlike in a transfer
    // with data.
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(SBPF::BPT_DEVICE_FILE_BLOCK, sent[0].m_iType);
    EXPECT_EQ("", sent[0].m_sPayload);
    // Offset and file size are equal, which tells the receiver that nothing is left to fetch.
    EXPECT_EQ(2500u, sent[0].m_ullOffset);
    EXPECT_EQ(2500u, sent[0].m_ullFileSize);
}

} // namespace
