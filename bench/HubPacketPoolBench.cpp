// The hub's packet pool on the media path: receive buffers, keeping relayed media packets in
// the reserved map and freeing them, and taking kept packets over when the pool is dry. The
// "allocs" counter is the heap allocations per iteration (none expected on these paths).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "Hub/DeviceLocalTimeSource.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/Sticky.h"
#include "Wire/MediaPacket.h"

namespace
{
std::atomic<long long> g_llAllocations(0);
} // namespace

void* operator new(size_t size)
{
    ++g_llAllocations;
    void* block = std::malloc(size ? size : 1);
    if (!block)
        throw std::bad_alloc();
    return block;
}

// The replaced operator new takes its blocks from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, size_t) noexcept
{
    std::free(block);
}
#pragma GCC diagnostic pop

namespace
{

const int DEVICE = 7;
const int POOL_SIZE = 2048;

class CDeviceTimes : public IDeviceLocalTimeSource
{
public:
    bool GetLocalTimestamp(int device, unsigned long long deviceTimestamp, unsigned long long& local) override
    {
        local = deviceTimestamp;
        return device == DEVICE;
    }
};

class CHubScope
{
public:
    CHubScope() : m_pHub(new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>())
    {
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pHub->SetDeviceLocalTimeSource(&m_times);
    }
    ~CHubScope()
    {
        m_pHub->RemoveAllPacketsFromReservedMap();
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
    }

    CMessagingProtocolManagement* operator->() const { return m_pHub; }

private:
    CDeviceTimes m_times;
    CMessagingProtocolManagement* m_pHub;
};

void Fill(SBinaryPacketFields& packet, unsigned int index)
{
    packet.m_bptPacketType = SBinaryPacketFields::BPT_VIDEO;
    packet.m_uiDeviceID = DEVICE;
    packet.m_uiChannelIndex = 0;
    packet.m_uiPacketIndex = index;
    packet.m_ullTimestamp = 1000ULL * index;
    packet.m_bpsStatus = BPS_RESERVED;
}

void ReportAllocations(benchmark::State& state, long long before)
{
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_llAllocations.load() - before),
                                                  benchmark::Counter::kAvgIterations);
}

void BM_ReceiveBuffer(benchmark::State& state)
{
    CHubScope hub;
    long long before = g_llAllocations.load();
    for (auto _ : state)
    {
        void* buffer = nullptr;
        int size = 0;
        IReturnablePacket* packet = hub->AllocatePacketBuffer(&buffer, &size);
        benchmark::DoNotOptimize(buffer);
        packet->ReturnPacket();
    }
    ReportAllocations(state, before);
}
BENCHMARK(BM_ReceiveBuffer);

// A relayed packet is kept, then freed by its stream; half the pool stays kept meanwhile.
void BM_KeepAndFree(benchmark::State& state)
{
    CHubScope hub;
    unsigned int index = 0;
    for (int i = 0; i < POOL_SIZE / 2; ++i)
    {
        SBinaryPacketFields* packet = hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_DATAGRAM);
        Fill(*packet, ++index);
        hub->StoreDeviceMediaPacketInReservedMap(packet);
    }
    long long before = g_llAllocations.load();
    for (auto _ : state)
    {
        SBinaryPacketFields* packet = hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_DATAGRAM);
        Fill(*packet, ++index);
        hub->StoreDeviceMediaPacketInReservedMap(packet);
        SMediaPacket media;
        packet->GetMediaPacket(media);
        hub->FreeDeviceMediaPacketFromReservedMap(media);
    }
    ReportAllocations(state, before);
}
BENCHMARK(BM_KeepAndFree);

// The pool is dry: each packet is the oldest kept one taken over, then kept again as the
// newest.
void BM_TakeOverKept(benchmark::State& state)
{
    CHubScope hub;
    unsigned int index = 0;
    for (int i = 0; i < POOL_SIZE; ++i)
    {
        SBinaryPacketFields* packet = hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_DATAGRAM);
        Fill(*packet, ++index);
        hub->StoreDeviceMediaPacketInReservedMap(packet);
    }
    long long before = g_llAllocations.load();
    for (auto _ : state)
    {
        SBinaryPacketFields* packet = hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_DATAGRAM);
        Fill(*packet, ++index);
        hub->StoreDeviceMediaPacketInReservedMap(packet);
    }
    ReportAllocations(state, before);
}
BENCHMARK(BM_TakeOverKept);

} // namespace
