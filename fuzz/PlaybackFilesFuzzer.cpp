// Plays a recording whose files come from the input: its description (".mfd"), its index
// (".mif", or ".index" of the earlier generation) and its media file (".raw"), written to a
// scratch folder, then played with the agent's schedulers on the manual clock. Input: one
// control byte (bit 0: the index is ".index", bit 1: the recording is read with a scrambling
// key, bit 2: a position by index and bit 3: a position by time before playing, bit 4: a
// double speed), two bytes (big-endian) of description length and the description, two
// bytes of index length and the index, then the media file. No packet is larger than the
// agent's packet size, and closing the agent gives every packet back to the pool.
#include <cstdint>
#include <fstream>
#include <string>

#include "Storage/PlaybackTestSupport.h"

#include "FuzzCheck.h"

namespace
{
using fuzzsupport::Check;
using namespace playbacktest;

const unsigned MAX_PACKET = 700;

void WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                   static_cast<std::streamsize>(size));
}

// Takes a two-byte big-endian length and that many bytes (fewer at the end of the input).
bool TakePart(const uint8_t*& data, size_t& size, const uint8_t*& part, size_t& partSize)
{
    if (size < 2)
        return false;
    partSize = (static_cast<size_t>(data[0]) << 8) | data[1];
    data += 2;
    size -= 2;
    if (partSize > size)
        partSize = size;
    part = data;
    data += partSize;
    size -= partSize;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static storagetest::CScratchFolder scratch;
    if (size < 1 || size > (1 << 18))
        return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    const uint8_t* description = nullptr;
    const uint8_t* index = nullptr;
    size_t descriptionSize = 0;
    size_t indexSize = 0;
    if (!TakePart(data, size, description, descriptionSize) || !TakePart(data, size, index, indexSize))
        return 0;

    const std::string folder = scratch.Path() + "/Rec";
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    std::filesystem::create_directories(folder, error);
    WriteFile(folder + "/p.mfd", description, descriptionSize);
    WriteFile(folder + ((control & 1) != 0 ? "/p.index" : "/p.mif"), index, indexSize);
    WriteFile(folder + "/p.raw", data, size);

    CFakeServices* services = new AutoDeleteThreadObjectImpl<CFakeServices>();
    services->AddRef();
    CPlaybackAgent* agent = new AutoDeleteThreadObjectImpl<CPlaybackAgent>(&CManualClock::Read);
    agent->AddRef();
    agent->SetAgentNumber(3);
    agent->SetMaxPacketDataSize(MAX_PACKET);
    agent->SetPlaybackServices(services);
    agent->SetMonitorsChain(L"41");
    agent->SetDeviceID(7);
    agent->SetFileEncryption((control & 2) != 0, L"k3y");
    agent->SetRootFolder(storagetest::Wide(scratch.Path()));
    if (agent->Init(L"Rec", storagetest::Wide(folder + "/"), L"p"))
    {
        agent->SendAgentInitializationMessage();
        if ((control & 4) != 0)
            agent->SetPosition(1, control >> 5, true);
        if ((control & 8) != 0)
            agent->FindTime(control >> 4);
        if ((control & 16) != 0)
            agent->SetSpeedFactor(2.0);
        if (agent->Play(2, true))
            services->Run(3000000);
        agent->Pause(3);
        agent->Play(4, false);
        services->Run(1000000);
        agent->GetIndexPosition();
        agent->IsEndReached();
    }
    for (const SReceived& packet : services->m_vPackets)
        Check(packet.m_vData.size() <= MAX_PACKET);
    agent->Close();
    services->Run(10000);
    Check(services->m_bppPool.GetNumUsedPackets() == 0);
    agent->Release();
    services->Release();
    return 0;
}
