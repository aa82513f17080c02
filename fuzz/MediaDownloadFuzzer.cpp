// Drives the media download agent with a storage host's answers: the recording's folder and
// base name (some that leave the root), the host type, the times, a downloads tree split per
// device or not and local entries already present (links that lead out among them) come from
// the input, then the device's data blocks (any token, device, announced size, offset,
// payload and CRC; whole files such as the set's description in one block), blocks-sent
// packets and file errors go through the hub's download packet entry, with stops, restarts,
// new recordings and scheduler runs between them. At most one file transfer runs, the owner
// hears one end for every set that began, nothing is written outside the downloads root or
// through a link, and once the agent is gone no transfer is left and every packet is back in
// the pool.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/LoggerInterfaces.h"
#include "Storage/DownloadAgentsCollection.h"
#include "Storage/MediaDownloadAgent.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/NullLogger.h"
#include "Wire/BinaryPacketFields.h"

#include "FuzzCheck.h"
#include "FuzzInput.h"

namespace
{

namespace fs = std::filesystem;
using fuzzsupport::Check;
typedef SBinaryPacketFields SBPF;

const int DEVICE = 7;
const char SECRET[] = "outside";

// The downloads root, the recordings root and a file outside both, removed at exit.
struct SFiles
{
    SFiles()
    {
        char pattern[] = "/tmp/vuz_fuzz_media_download_XXXXXX";
        if (!mkdtemp(pattern))
            std::abort();
        m_Top = pattern;
        m_Downloads = m_Top / "downloads";
        m_Recordings = m_Top / "recordings";
        fs::create_directories(m_Recordings);
        std::ofstream(m_Top / "secret.sig") << SECRET;
    }
    ~SFiles()
    {
        std::error_code error;
        fs::remove_all(m_Top, error);
    }
    fs::path m_Top;
    fs::path m_Downloads;
    fs::path m_Recordings;
};

using fuzzsupport::CInput;

const wchar_t* const DIRECTORIES[] = {L"2024/05 May/06", L"", L"..", L"up", L"a/../..", L"/tmp", L"d//", L"up/downloads"};
const wchar_t* const NAMES[] = {L"rec", L"", L"../rec", L"a/b", L"rec.", L"r\nc"};
const EStorageHostType HOSTS[] = {ESHT_DEVICE, ESHT_NODE, ESHT_MONITOR, ESHT_UNDEFINED};
const wchar_t* const TIMES[][2] = {{L"2024/05/06 10:00:00", L"2024/05/06 10:05:00"},
                                   {L"", L""},
                                   {L"2024/13/40 99:99:99", L"not a time"},
                                   {L"2024/05/06 10:00:00", L""}};

// The owner of the agent: the ends it is told.
class COwner : public IFileDownloadProgressInterface
{
public:
    void HandleTransferEnd(EFileTransferEndReason) override { ++m_iEnds; }
    void HandleTransportProgress(const wchar_t*, unsigned long long, unsigned long long, int) override {}
    int m_iEnds = 0;
};

// A device's answer as it would send it: a data block, blocks-sent or a file error.
void Answer(CMessagingProtocolManagement* hub, CMessagingConnnectionContext* context, SBPF::EBinaryPacketType type,
            unsigned int token, unsigned int device, unsigned long long size, unsigned long long offset,
            const std::string& payload, bool badCRC)
{
    SBinaryPacketFields packet;
    packet.m_bptPacketType = type;
    packet.m_uiTransferID = token;
    packet.m_uiDeviceID = device;
    packet.m_ullPlaybackValueC = size;
    packet.m_ullBlockOffset = offset;
    unsigned int crc = static_cast<unsigned int>(
        crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
    packet.m_uiBlockCRC = crc + (badCRC ? 1 : 0);
    packet.m_pPayloadPtr = const_cast<char*>(payload.data());
    packet.m_iPayloadLength = static_cast<int>(payload.size());
    if (!packet.CreatePacketFromItems())
        return;
    std::string bytes(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength));
    SBinaryPacketFields received;
    if (received.ReadItemsFromPacket(bytes.data(), static_cast<int>(bytes.size())) != SBPF::BPR_OK)
        return;
    bool release = true;
    hub->HandleDownloadPacket(context, received, release);
}

// The local entries a set may meet: the downloads root made anew, with a link that leads
// out, and per the input a link where the signature goes, a media file already there and the
// device's folder as a link out.
void PrepareDownloads(const SFiles& files, uint8_t control)
{
    std::error_code error;
    fs::remove_all(files.m_Downloads, error);
    fs::create_directories(files.m_Downloads / "2024" / "05 May" / "06");
    fs::create_directory_symlink(files.m_Top, files.m_Downloads / "up", error);
    fs::path day = files.m_Downloads / "2024" / "05 May" / "06";
    if (control & 0x08)
        fs::create_symlink(files.m_Top / "secret.sig", day / "rec_Device.sig", error);
    if (control & 0x10)
        std::ofstream(day / "rec_Device.flv") << "present";
    if (control & 0x20)
        fs::create_directory_symlink(files.m_Top, files.m_Downloads / "Device 7", error);
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    static SFiles files;
    static testsupport::CNullLogger logger(IBaseLogger::SEV_UNDEFINED);
    static contexttest::CHubHolder hub(logger);
    g_ptlTextLogger = &logger;
    CInput input(data, size);
    uint8_t setup = input.Byte();
    uint8_t entries = input.Byte();
    PrepareDownloads(files, entries);
    CMediaRecorderConfiguration* configuration = hub->GetLocalRecorderConfigPtr();
    configuration->SetRootDir(files.m_Recordings.wstring());
    configuration->SetDownloadsRoot(files.m_Downloads.wstring());
    configuration->m_bSeparateDownloadsDeviceFolders = (setup & 0x04) != 0;
    CDownloadAgentsCollection* downloads = hub->GetDownloadAgentsCollection();
    const int baseline = hub->GetBinaryPacketsUsedPoolSize();

    COwner owner;
    int begun = 0;
    {
        contexttest::CContextHarness harness(hub.Get(), &logger);
        std::unique_ptr<CMediaDownloadAgent> agent(hub->CreateMediaDownloadAgent());
        Check(agent != nullptr);
        agent->SetProgressInterface(&owner);
        auto start = [&](uint8_t choice) {
            agent->SetDownloadRequestParams(DEVICE, HOSTS[choice & 3], EFTC_RECORDING, DIRECTORIES[(choice >> 3) & 7],
                                            NAMES[(entries & 7) % 6]);
            const wchar_t* const* times = TIMES[(choice >> 6) & 3];
            agent->SetMediaFileTimes(times[0], times[1]);
            int result = agent->StartDownload();
            Check(result == CMediaDownloadAgent::MDR_NOTHING_TO_FETCH ||
                  result == CMediaDownloadAgent::MDR_UNDER_WAY || result == CMediaDownloadAgent::MDR_FAILED);
            if (result != CMediaDownloadAgent::MDR_FAILED)
                ++begun;
        };
        start(setup);
        for (int step = 0; step < 96 && !input.Empty(); ++step)
        {
            uint8_t op = input.Byte();
            unsigned int token = op & 0x80 ? static_cast<unsigned int>(input.Number(4))
                                           : static_cast<unsigned int>(agent->GetRunningAgentID());
            unsigned int device = op & 0x40 ? input.Byte() : DEVICE;
            switch (op & 7)
            {
            case 0:
            case 1:
            {
                // A block of a file of any announced size.
                uint8_t shape = input.Byte();
                unsigned long long announced = shape & 1 ? input.Number(2) : input.Number(shape & 2 ? 8 : 1);
                unsigned long long offset = shape & 4 ? 0 : input.Number(shape & 8 ? 8 : 2);
                std::string payload = input.Bytes(input.Byte() * (shape & 16 ? 16u : 1u));
                Answer(hub.Get(), harness.Context(), SBPF::BPT_DEVICE_FILE_BLOCK, token, device, announced, offset,
                       payload, shape == 0xFF);
                break;
            }
            case 2:
            case 3:
            {
                // A whole file in one block (the description among them).
                std::string payload = input.Bytes(input.Number(2) % 8192);
                Answer(hub.Get(), harness.Context(), SBPF::BPT_DEVICE_FILE_BLOCK, token, device, payload.size(), 0,
                       payload, false);
                break;
            }
            case 4:
                Answer(hub.Get(), harness.Context(), SBPF::BPT_DEVICE_BLOCKS_SENT, token, device, input.Number(2), 0,
                       std::string(), false);
                break;
            case 5:
                Answer(hub.Get(), harness.Context(), SBPF::BPT_FILE_TRANSFER_ERROR, token, device, 0, 0, std::string(),
                       false);
                break;
            case 6:
                for (int i = input.Byte() % 8; i >= 0; --i)
                    hub->Poll();
                break;
            default:
            {
                uint8_t control = input.Byte();
                switch (control & 3)
                {
                case 0:
                    agent->StopDownload(static_cast<EFileTransferEndReason>(input.Byte() % 10));
                    break;
                case 1:
                    start(control);
                    break;
                case 2:
                    // Another agent for the next recording; the old one's end reaches the owner.
                    agent.reset(hub->CreateMediaDownloadAgent());
                    Check(agent != nullptr);
                    agent->SetProgressInterface(&owner);
                    start(control);
                    break;
                default:
                    start(setup);
                    break;
                }
                break;
            }
            }
            Check(downloads->GetAgentsCount() <= 1);
            Check(owner.m_iEnds <= begun);
        }
        agent.reset();
        for (int i = 0; i < 4; ++i)
            hub->Poll();
        // Every set that began was told its end, once.
        Check(owner.m_iEnds == begun);
    }
    Check(downloads->GetAgentsCount() == 0);
    Check(hub->GetBinaryPacketsUsedPoolSize() == baseline);
    // Nothing outside the downloads root was written or replaced.
    Check(ReadAll(files.m_Top / "secret.sig") == SECRET);
    for (const fs::directory_entry& entry : fs::directory_iterator(files.m_Top))
    {
        std::string name = entry.path().filename().string();
        Check(name == "downloads" || name == "recordings" || name == "secret.sig");
    }
    Check(fs::is_empty(files.m_Recordings));
    return 0;
}
