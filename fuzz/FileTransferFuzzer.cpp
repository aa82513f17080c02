// Drives the sending side of file transfers with arbitrary requests and answers: a node
// connection asks for stored files (maintenance requests with any directory, name, range and
// token) and sends acknowledgements, acknowledgement lists and chunk requests with any token
// and offsets, or raw packet bytes; the hub's schedulers run between steps. The agents stay
// within their bounds, nothing is read outside the root, and once the agents are closed every
// packet they took is back in the pool. The same connection is the source of two running
// downloads into the server: data blocks, blocks-sent packets and file errors (types 14, 15,
// 22, 23, 24) with any token, offset, payload and CRC go through the packet entry. Nothing is
// written outside the root, and a download that got its final name has the announced size.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/LockScope.h"
#include "Storage/DownloadAgentsCollection.h"
#include "Storage/DownloadedFileWriter.h"
#include "Storage/FileUploadAgent.h"
#include "Storage/UploadAgentsCollection.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/NullLogger.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/XMLMessageEnvelope.h"

#include "FuzzCheck.h"
#include "FuzzInput.h"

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

using fuzzsupport::CInput;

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

const unsigned long long DOWNLOAD_SIZE = 2500;
const char* const DOWNLOAD_NAMES[] = {"f0.raw", "f1.raw"};

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

long long SizeOf(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// A data block, blocks-sent packet or file error of a download, as the node would send it.
std::string DownloadPacket(CInput& input, const int* tokens)
{
    SBinaryPacketFields packet;
    int kind = input.Byte() % 5;
    static const SBPF::EBinaryPacketType TYPES[] = {SBPF::BPT_NODE_FILE_BLOCK, SBPF::BPT_DEVICE_FILE_BLOCK,
                                                    SBPF::BPT_FILE_TRANSFER_ERROR, SBPF::BPT_DEVICE_BLOCKS_SENT,
                                                    SBPF::BPT_NODE_BLOCKS_SENT};
    packet.m_bptPacketType = TYPES[kind];
    uint8_t which = input.Byte();
    packet.m_uiTransferID = which & 0x80 ? static_cast<unsigned int>(input.Number(4))
                                         : static_cast<unsigned int>(tokens[which & 1]);
    packet.m_uiDeviceID = input.Byte() & 0x80 ? input.Byte() : 0;
    packet.m_ullPlaybackValueC = input.Byte() & 1 ? DOWNLOAD_SIZE : input.Number(2);
    packet.m_ullBlockOffset = input.Byte() & 1 ? 1000ULL * (input.Byte() % 4) : input.Number(input.Byte() & 1 ? 8 : 2);
    uint8_t length = input.Byte();
    std::string payload = input.Bytes(length & 1 ? 1000 : length & 2 ? 500 : length % 32);
    unsigned int crc = static_cast<unsigned int>(
        crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
    packet.m_uiBlockCRC = crc + (input.Byte() == 0xFF ? 1 : 0);
    packet.m_pPayloadPtr = const_cast<char*>(payload.data());
    packet.m_iPayloadLength = static_cast<int>(payload.size());
    if (!packet.CreatePacketFromItems())
        return std::string();
    return Frame(std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SFiles files;
    // One hub for the process: building its packet pool for every input took most of the
    // time. Each input ends with every agent closed and every packet back in the pool.
    static testsupport::CNullLogger logger(IBaseLogger::SEV_UNDEFINED);
    static contexttest::CHubHolder hub(logger);
    hub->GetLocalRecorderConfigPtr()->SetRootDir(std::wstring(files.m_sRoot.begin(), files.m_sRoot.end()));
    hub->GetAccessPermissionTables()->AllowUnlistedUsers(true);
    hub->GetAccessPermissionTables()->SetDefaultAccessLevel(EDAL_LEVEL_PASSIVE);
    CUploadAgentsCollection* agents = hub->GetUploadAgentsCollection();
    agents->SetMaxAgentsPerConnection(3);
    CDownloadAgentsCollection* downloads = hub->GetDownloadAgentsCollection();
    std::string folder = files.m_sRoot + "/in/";
    for (const char* name : DOWNLOAD_NAMES)
    {
        unlink((folder + name).c_str());
        unlink((folder + name + ".partial").c_str());
    }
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
        int tokens[2] = {0, 0};
        for (int i = 0; i < 2; ++i)
        {
            SFileDownloadRequest request;
            request.m_pSource = harness.Context();
            request.m_wsRemoteDirectory = L"d";
            request.m_wsRemoteName = L"a.raw";
            request.m_bSizeKnown = true;
            request.m_ullSize = DOWNLOAD_SIZE;
            request.m_eLocalCategory = EFTC_RECORDING;
            request.m_wsLocalDirectory = L"in";
            request.m_wsLocalName = std::wstring(DOWNLOAD_NAMES[i], DOWNLOAD_NAMES[i] + 6);
            tokens[i] = hub->StartFileDownload(request);
            Check(tokens[i] > 0);
        }
        for (int step = 0; step < 64 && !input.Empty() && harness->IsActive(); ++step)
        {
            SBinaryPacketFields packet;
            std::vector<unsigned long long> offsets;
            switch (input.Byte() % 8)
            {
            case 6:
            case 7:
                harness.Feed(DownloadPacket(input, tokens));
                break;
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
            Check(downloads->GetAgentsCount() <= 2);
        }
        for (int i = 0; i < 8; ++i)
            hub->Poll();
        // Nothing outside the root went out.
        Check(harness.Connection()->TakeSent().find("secret") == std::string::npos);
        // The agents the requests made (receive tokens 0 to 5) and the downloads, all bound
        // to this connection, are closed with it; the collections serve the next input.
        for (unsigned int token = 0; token < 6; ++token)
        {
            for (;;)
            {
                CLockScope scope;
                CFileUploadAgent* agent = agents->FindUploadAgent(harness.Context(), nullptr, 0, token, scope);
                if (!agent)
                    break;
                int id = agent->GetID();
                scope.Assign(nullptr);
                agents->CloseFileUploadAgent(id);
            }
        }
        downloads->HandleConnectionTermination(harness.Context());
    }
    for (int i = 0; i < 8; ++i)
        hub->Poll();
    Check(agents->GetAgentsCount() == 0 && downloads->GetAgentsCount() == 0);
    Check(hub->GetBinaryPacketsUsedPoolSize() == baseline);
    // Downloads wrote inside the root only; a final name means the whole announced size.
    Check(!Exists(files.m_sTop + "/f0.raw.partial") && !Exists(files.m_sTop + "/f1.raw.partial"));
    for (const char* name : DOWNLOAD_NAMES)
        Check(!Exists(folder + name) || SizeOf(folder + name) == static_cast<long long>(DOWNLOAD_SIZE));
    return 0;
}
