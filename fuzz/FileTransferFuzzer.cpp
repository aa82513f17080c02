// Drives the sending side of file transfers with arbitrary requests and answers: a node
// connection asks for stored files (maintenance requests with any directory, name, range and
// token) and sends acknowledgements, acknowledgement lists and chunk requests with any token
// and offsets, or raw packet bytes; the hub's schedulers run between steps. The agents stay
// within their bounds, nothing is read outside the root, and once the agents are closed every
// packet they took is back in the pool.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Hub/AccessPermissionTables.h"
#include "Recording/MediaRecorderConfiguration.h"
#include "Storage/UploadAgentsCollection.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/NullLogger.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/XMLMessageEnvelope.h"

#include "FuzzCheck.h"

namespace
{

using fuzzsupport::Check;
typedef SBinaryPacketFields SBPF;

std::string Frame(const std::string& payload)
{
    std::string frame("\x01\x2A\x53\xE8", 4);
    unsigned int size = static_cast<unsigned int>(payload.size());
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    return frame + payload;
}

const char DESCRIPTION[] = "<vuz:D xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:DeviceID>0</vuz:DeviceID></vuz:D>";

// A root with a few stored files, a file outside it and links that lead out.
struct SFiles
{
    SFiles()
    {
        char pattern[] = "/tmp/vuz_fuzz_transfer_XXXXXX";
        if (!mkdtemp(pattern))
            std::abort();
        m_sTop = pattern;
        m_sRoot = m_sTop + "/root";
        mkdir(m_sRoot.c_str(), 0700);
        mkdir((m_sRoot + "/d").c_str(), 0700);
        std::ofstream(m_sRoot + "/d/a.raw") << std::string(2500, 'a');
        std::ofstream(m_sRoot + "/d/a.mfd") << DESCRIPTION;
        std::ofstream(m_sRoot + "/d/e.raw");
        std::ofstream(m_sRoot + "/d/e.mfd") << DESCRIPTION;
        std::ofstream(m_sTop + "/s.raw") << "secret";
        std::ofstream(m_sTop + "/s.mfd") << DESCRIPTION;
        symlink((m_sTop + "/s.raw").c_str(), (m_sRoot + "/d/l.raw").c_str());
        std::ofstream(m_sRoot + "/d/l.mfd") << DESCRIPTION;
        symlink(m_sTop.c_str(), (m_sRoot + "/up").c_str());
    }
    std::string m_sTop;
    std::string m_sRoot;
};

// Reads fields off the input.
class CInput
{
public:
    CInput(const uint8_t* data, size_t size) : m_pData(data), m_stSize(size) {}
    bool Empty() const { return m_stAt >= m_stSize; }
    uint8_t Byte() { return m_stAt < m_stSize ? m_pData[m_stAt++] : 0; }
    unsigned long long Number(int bytes)
    {
        unsigned long long value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= static_cast<unsigned long long>(Byte()) << (8 * i);
        return value;
    }
    std::string Bytes(size_t length)
    {
        length = std::min(length, m_stSize - std::min(m_stAt, m_stSize));
        std::string text(reinterpret_cast<const char*>(m_pData + m_stAt), length);
        m_stAt += length;
        return text;
    }

private:
    const uint8_t* m_pData;
    size_t m_stSize;
    size_t m_stAt = 0;
};

const wchar_t* const DIRECTORIES[] = {L"d", L"", L"..", L"up", L"d/../..", L"/tmp", L"d//", L"up/root/d"};
const wchar_t* const NAMES[] = {L"a.raw", L"e.raw", L"l.raw", L"s.raw", L"none.raw", L"", L"../s.raw", L"a.mfd"};

std::string Request(CInput& input)
{
    SMaintenanceMessage message;
    message.m_emtType = SMaintenanceMessage::MMT_REQUEST_FILE_CONTENT;
    message.m_wsDirectory = DIRECTORIES[input.Byte() % 8];
    message.m_wsFileName = NAMES[input.Byte() % 8];
    message.m_iReceiveToken = static_cast<int>(input.Byte() % 6);
    message.m_iOffset = static_cast<int>(input.Number(2)) - 100;
    message.m_iSize = static_cast<int>(input.Number(2));
    message.m_eftcFileTransferCategory = static_cast<EFileTransferCategory>(input.Byte() % 5);
    std::string text;
    mu::CreateXMLMessageString(message, text);
    return Frame(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SFiles files;
    testsupport::CNullLogger logger(IBaseLogger::SEV_UNDEFINED);
    contexttest::CHubHolder hub(logger);
    hub->GetLocalRecorderConfigPtr()->SetRootDir(std::wstring(files.m_sRoot.begin(), files.m_sRoot.end()));
    hub->GetAccessPermissionTables()->AllowUnlistedUsers(true);
    hub->GetAccessPermissionTables()->SetDefaultAccessLevel(EDAL_LEVEL_PASSIVE);
    CUploadAgentsCollection* agents = hub->GetUploadAgentsCollection();
    agents->SetMaxAgentsPerConnection(3);
    int baseline = hub->GetBinaryPacketsUsedPoolSize();
    CInput input(data, size);
    {
        contexttest::CContextHarness harness(hub.Get(), &logger);
        SMaintenanceMessage attributes;
        attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        attributes.m_etlpTransportProtocol = ETLP_TCP;
        std::string text;
        mu::CreateXMLMessageString(attributes, text);
        harness.Feed(Frame(text));
        for (int step = 0; step < 64 && !input.Empty() && harness->IsActive(); ++step)
        {
            SBinaryPacketFields packet;
            std::vector<unsigned long long> offsets;
            switch (input.Byte() % 6)
            {
            case 0:
                harness.Feed(Request(input));
                break;
            case 1:
                packet.m_bptPacketType = SBPF::BPT_BLOCK_RECEIVED;
                packet.m_uiTransferID = input.Byte() % 6;
                packet.m_ullBlockOffset = input.Number(2) * (input.Byte() & 1 ? 1000 : 1);
                break;
            case 2:
                packet.m_bptPacketType = SBPF::BPT_REQUEST_SEQUENCE;
                packet.m_uiTransferID = input.Byte() % 6;
                packet.m_ullBlockOffset = input.Number(2);
                packet.m_ullLastBlockOffset = input.Number(input.Byte() & 1 ? 8 : 2);
                break;
            case 3:
                packet.m_bptPacketType = SBPF::BPT_BLOCKS_RECEIVED;
                packet.m_uiTransferID = input.Byte() % 6;
                for (int i = input.Byte() % 8; i > 0; --i)
                    offsets.push_back(1000ULL * (input.Byte() % 4));
                packet.m_iArrayCount = static_cast<int>(offsets.size());
                packet.m_pullBlockOffsets = offsets.data();
                break;
            case 4:
            {
                // Raw bytes as a received packet of any type.
                std::string bytes = input.Bytes(input.Byte() % 64);
                SBinaryPacketFields raw;
                if (raw.ReadItemsFromPacket(bytes.data(), static_cast<int>(bytes.size())) == SBPF::BPR_OK)
                    hub->HandleFileBlocksReceivedPacket(raw, harness.Context());
                break;
            }
            default:
                for (int i = input.Byte() % 16; i >= 0; --i)
                    hub->Poll();
                break;
            }
            if (packet.m_bptPacketType != 0)
            {
                packet.m_uiDeviceID = input.Byte() & 0x80 ? input.Byte() : 0;
                std::string bytes;
                if (packet.CreatePacketFromItems())
                    bytes.assign(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength));
                SBinaryPacketFields received;
                if (received.ReadItemsFromPacket(bytes.data(), static_cast<int>(bytes.size())) == SBPF::BPR_OK)
                    hub->HandleFileBlocksReceivedPacket(received, harness.Context());
            }
            Check(agents->GetAgentsCount() <= 3);
        }
        for (int i = 0; i < 8; ++i)
            hub->Poll();
        // Nothing outside the root went out.
        Check(harness.Connection()->TakeSent().find("secret") == std::string::npos);
    }
    agents->ReleaseAllResources();
    for (int i = 0; i < 8; ++i)
        hub->Poll();
    Check(hub->GetBinaryPacketsUsedPoolSize() == baseline);
    return 0;
}
