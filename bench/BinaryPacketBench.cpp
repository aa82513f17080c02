// The media relay path: parsing a 1,000-byte media packet in place, building the same
// packet into a pool record, and taking and returning a pool record (one thread, and four
// threads sharing the pool).
#include <benchmark/benchmark.h>

#include <vector>

#include "Wire/BinaryPacketFields.h"
#include "Wire/BinaryPacketsPool.h"
#include "Wire/MediaPacket.h"

namespace
{
const int PACKET_SIZE = 1000;
// The payload is whatever is left of the packet: 1000 - 33 = 967 bytes. BM_BuildMediaPacket checks
// the sum, so a header that grew to 35 bytes would give 1002 and report an error.
const int HEADER_SIZE = 33;

std::vector<char> MakeMediaPacket()
{
    static char payload[PACKET_SIZE - HEADER_SIZE];
    for (size_t i = 0; i < sizeof(payload); ++i)
        payload[i] = static_cast<char>(i);
    SBinaryPacketFields builder;
    SMediaPacket media;
    media.m_iDeviceID = 1234;
    media.m_sctChannelType = SCT_VIDEO_STREAM;
    media.m_uiPacketIndex = 99;
    media.m_ullTimestamp = 123456789;
    media.m_pPayload = payload;
    media.m_iPayloadLength = sizeof(payload);
    builder.AllocateMediaPacket(media);
    // Copies the bytes out, so the result does not depend on the builder, which is destroyed on
    // return.
    return std::vector<char>(builder.m_pPacketPtr, builder.m_pPacketPtr + builder.m_iPacketLength);
}

// Built on the first call and then shared by every benchmark and thread here; C++ makes that first
// construction happen once even when threads race to it.
CBinaryPacketsPool& SharedPool()
{
    static CBinaryPacketsPool pool(1000);
    return pool;
}

void BM_ParseMediaPacket(benchmark::State& state)
{
    std::vector<char> bytes = MakeMediaPacket();
    SBinaryPacketFields packet;
    for (auto _ : state)
    {
        int result = packet.ReadItemsFromPacket(bytes.data(), static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(packet.m_pPayloadPtr);
    }
    // Checked once after the loop, so the check adds nothing to the measured time; 0 means the
    // packet parsed.
    if (packet.ReadItemsFromPacket(bytes.data(), static_cast<int>(bytes.size())) != 0)
        state.SkipWithError("the packet does not parse");
}

void BM_BuildMediaPacket(benchmark::State& state)
{
    std::vector<char> bytes = MakeMediaPacket();
    CBinaryPacketsPool& pool = SharedPool();
    // Taken once before the loop, so the timing covers only rebuilding the same record, without
    // the pool's cost.
    SBinaryPacketFields* packet = pool.GetAvailable();
    if (!packet)
    {
        state.SkipWithError("no free record");
        return;
    }
    SMediaPacket media;
    media.m_iDeviceID = 1234;
    media.m_sctChannelType = SCT_VIDEO_STREAM;
    media.m_uiPacketIndex = 99;
    media.m_ullTimestamp = 123456789;
    // Points into bytes, just past the header, so bytes must outlive the loop.
    media.m_pPayload = bytes.data() + HEADER_SIZE;
    media.m_iPayloadLength = PACKET_SIZE - HEADER_SIZE;
    for (auto _ : state)
    {
        bool built = packet->AllocateMediaPacket(media);
        benchmark::DoNotOptimize(built);
        benchmark::ClobberMemory();
    }
    // Read before ReturnPacket, since another thread may take the record afterwards.
    if (packet->m_iPacketLength != PACKET_SIZE)
        state.SkipWithError("wrong packet length");
    pool.ReturnPacket(packet);
}

void BM_PoolTakeAndReturn(benchmark::State& state)
{
    CBinaryPacketsPool& pool = SharedPool();
    for (auto _ : state)
    {
        SBinaryPacketFields* packet = pool.GetAvailable();
        benchmark::DoNotOptimize(packet);
        if (packet)
            pool.ReturnPacket(packet);
    }
}
} // namespace

BENCHMARK(BM_ParseMediaPacket);
BENCHMARK(BM_ParseMediaPacket)->Threads(4);
BENCHMARK(BM_BuildMediaPacket);
BENCHMARK(BM_BuildMediaPacket)->Threads(4);
BENCHMARK(BM_PoolTakeAndReturn);
BENCHMARK(BM_PoolTakeAndReturn)->Threads(4);
