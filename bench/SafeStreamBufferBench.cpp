// Throughput of the thread-safe stream buffer between a producer and a consumer thread,
// against plain memcpy of the same bytes in the same block sizes.
//
//   scripts/bench SafeStreamBufferBench
//
// Each iteration moves kTotal bytes in blocks of the argument's size through a ring of
// kRingSize bytes (the size of a TCP connection's send queue). The producer is the benchmark
// thread; the consumer is a second thread. Both ends copy (Write into the ring, Read out of
// it), or, for the block variant, fill and drain blocks in place with one memcpy each.
// The memcpy baseline copies the same bytes from the same source block into a destination
// area of the ring's size, one block at a time, on one thread.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "Runtime/SafeStreamBuffer.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"

namespace
{

const long long kRingSize = 262144;
const long long kTotal = 64LL << 20;

struct SRing
{
    SRing() : m_pBuffer(new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>)
    {
        m_pBuffer->AddRef();
        m_pBuffer->SetBufferSize(static_cast<int>(kRingSize));
    }
    ~SRing() { m_pBuffer->Release(); }
    CSafeStreamBuffer* m_pBuffer;
};

// Waiting for room or data: short pauses first (no system call), then giving up the
// processor, so that an oversubscribed machine still runs the other side.
class CBackoff
{
public:
    void Wait()
    {
        if (++m_iRounds > 16)
        {
            std::this_thread::yield();
            return;
        }
        for (int i = 0; i < 64; ++i)
            __builtin_ia32_pause();
    }
    void Done() { m_iRounds = 0; }

private:
    int m_iRounds = 0;
};

// Consumer with Read: waits on the buffer's event while it is empty.
void ReadAll(CSafeStreamBuffer* ring, int block, long long* checksum)
{
    std::vector<char> out(static_cast<size_t>(block));
    long long sum = 0;
    for (;;)
    {
        int got = ring->Read(out.data(), 1, block);
        if (got == 0)
            break;
        sum += out[0];
    }
    *checksum = sum;
    FreeThreadExVarsStorage();
}

// Consumer with the block interface: polls, backs off while empty.
void PollAll(CSafeStreamBuffer* ring, int block, long long* checksum)
{
    std::vector<char> out(static_cast<size_t>(block));
    long long sum = 0;
    CBackoff backoff;
    for (;;)
    {
        int size = 0;
        char* data = ring->PollBlockToRead(size);
        if (data == nullptr)
        {
            if (!ring->IsStreaming())
                break;
            backoff.Wait();
            continue;
        }
        backoff.Done();
        if (size > block)
            size = block;
        std::memcpy(out.data(), data, static_cast<size_t>(size));
        ring->CommitReadBlock(data, size);
        sum += out[0];
    }
    *checksum = sum;
    FreeThreadExVarsStorage();
}

void BM_SafeStreamBufferWriteRead(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    std::vector<char> source(static_cast<size_t>(block), 'x');
    for (auto _ : state)
    {
        SRing ring;
        long long checksum = 0;
        std::thread consumer(ReadAll, ring.m_pBuffer, block, &checksum);
        long long left = kTotal;
        while (left > 0)
        {
            int length = left < block ? static_cast<int>(left) : block;
            int offset = 0;
            CBackoff backoff;
            for (;;)
            {
                offset += ring.m_pBuffer->Write(source.data() + offset, length - offset);
                if (offset == length)
                    break;
                backoff.Wait();
            }
            left -= length;
        }
        ring.m_pBuffer->SetEndOfStream();
        consumer.join();
        benchmark::DoNotOptimize(checksum);
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_SafeStreamBufferBlocks(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    std::vector<char> source(static_cast<size_t>(block), 'x');
    for (auto _ : state)
    {
        SRing ring;
        long long checksum = 0;
        std::thread consumer(PollAll, ring.m_pBuffer, block, &checksum);
        long long left = kTotal;
        CBackoff backoff;
        while (left > 0)
        {
            int length = left < block ? static_cast<int>(left) : block;
            char* target = ring.m_pBuffer->AllocateBlock(length);
            if (target == nullptr)
            {
                backoff.Wait();
                continue;
            }
            backoff.Done();
            std::memcpy(target, source.data(), static_cast<size_t>(length));
            ring.m_pBuffer->CommitWrittenBlock(target, length);
            left -= length;
        }
        ring.m_pBuffer->SetEndOfStream();
        consumer.join();
        benchmark::DoNotOptimize(checksum);
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_Memcpy(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    std::vector<char> source(static_cast<size_t>(block), 'x');
    std::vector<char> target(static_cast<size_t>(kRingSize));
    for (auto _ : state)
    {
        long long left = kTotal;
        int offset = 0;
        while (left > 0)
        {
            int length = left < block ? static_cast<int>(left) : block;
            if (offset + length > kRingSize)
                offset = 0;
            std::memcpy(target.data() + offset, source.data(), static_cast<size_t>(length));
            benchmark::ClobberMemory();
            offset += length;
            left -= length;
        }
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

// Reference for what two threads can move through a ring of the same size on this machine:
// bare atomic positions, the same back-off, no lock, no event, no bookkeeping.
void BM_BareTwoThreadRing(benchmark::State& state)
{
    const long long block = state.range(0);
    std::vector<char> source(static_cast<size_t>(block), 'x');
    std::vector<char> ring(static_cast<size_t>(kRingSize));
    for (auto _ : state)
    {
        alignas(64) std::atomic<long long> written(0);
        alignas(64) std::atomic<long long> read(0);
        long long checksum = 0;
        std::thread consumer([&] {
            std::vector<char> out(static_cast<size_t>(block));
            long long done = 0;
            CBackoff backoff;
            while (done < kTotal)
            {
                long long available = written.load(std::memory_order_acquire) - done;
                long long offset = done % kRingSize;
                long long count = std::min(std::min(available, kRingSize - offset), block);
                if (count == 0)
                {
                    backoff.Wait();
                    continue;
                }
                backoff.Done();
                std::memcpy(out.data(), ring.data() + offset, static_cast<size_t>(count));
                checksum += out[0];
                done += count;
                read.store(done, std::memory_order_release);
            }
        });
        long long done = 0;
        CBackoff backoff;
        while (done < kTotal)
        {
            long long room = kRingSize - (done - read.load(std::memory_order_acquire));
            long long offset = done % kRingSize;
            long long count = std::min(std::min(room, kRingSize - offset), block);
            if (count == 0)
            {
                backoff.Wait();
                continue;
            }
            backoff.Done();
            std::memcpy(ring.data() + offset, source.data(), static_cast<size_t>(count));
            done += count;
            written.store(done, std::memory_order_release);
        }
        consumer.join();
        benchmark::DoNotOptimize(checksum);
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

}  // namespace

BENCHMARK(BM_SafeStreamBufferWriteRead)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SafeStreamBufferBlocks)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTwoThreadRing)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
