// Look-ups in the hash index beside the registries' ordered maps (CIndexedMap: the device
// channels, the monitor channels, the streaming map), as every packet of a device makes one.
// Devices choose their own numbers, and unlisted devices are admitted by default: a fleet
// whose numbers are multiples of the index's bucket count puts them all in one bucket under
// the standard library's hash of an integer (the number itself), and each look-up then walks
// all of them. The seeded hash the maps use spreads them like any other numbers.
//
//   scripts/bench IndexedMapBench
//
// BM_<hash>/<keys>: 10,000 devices in the index, each looked up once per iteration (items
// per second: look-ups). <hash> is StdHash (std::hash<int>, the index's hash before) or
// SeededHash (the maps' hash); <keys> is Multiples (the numbers step * the index's bucket
// count) or Random (as many distinct random numbers). The counter heaviest_bucket is the
// largest number of devices that share a bucket. With the seeded hash, Multiples should cost
// within 1.5x of Random.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "Runtime/IndexedMap.h"
#include "Runtime/SeededHash.h"

namespace
{

const int kDevices = 10000;

struct SDevice
{
    int m_iID;
};

template <typename Hash>
struct SFleet
{
    CIndexedMap<int, SDevice*, Hash> m_mIndex;
    std::vector<int> m_viKeys;
    std::vector<SDevice> m_vDevices;
    size_t m_stHeaviest = 0;
};

template <typename Hash>
std::unique_ptr<SFleet<Hash>> MakeFleet(bool multiples)
{
    std::unique_ptr<SFleet<Hash>> fleet(new SFleet<Hash>());
    if (multiples)
    {
        // The bucket count follows the number of entries only.
        CIndexedMap<int, SDevice*, Hash> sized;
        for (int key = 1; key <= kDevices; ++key)
            sized.emplace(key, nullptr);
        const int buckets = static_cast<int>(sized.BucketCount());
        for (int step = 1; step <= kDevices; ++step)
            fleet->m_viKeys.push_back(step * buckets);
    }
    else
    {
        std::mt19937 generator(12654);
        std::uniform_int_distribution<int> numbers(1, 0x7FFFFFFF);
        std::set<int> chosen;
        while (chosen.size() < static_cast<size_t>(kDevices))
            chosen.insert(numbers(generator));
        fleet->m_viKeys.assign(chosen.begin(), chosen.end());
        std::shuffle(fleet->m_viKeys.begin(), fleet->m_viKeys.end(), generator);
    }
    fleet->m_vDevices.resize(kDevices);
    for (int i = 0; i < kDevices; ++i)
    {
        fleet->m_vDevices[i].m_iID = fleet->m_viKeys[i];
        fleet->m_mIndex.emplace(fleet->m_viKeys[i], &fleet->m_vDevices[i]);
    }
    for (int key : fleet->m_viKeys)
        fleet->m_stHeaviest = std::max(fleet->m_stHeaviest, fleet->m_mIndex.BucketLoad(key));
    return fleet;
}

// Built once per kind: a fleet in one bucket takes long to enter.
template <typename Hash>
const SFleet<Hash>& Fleet(bool multiples)
{
    static std::unique_ptr<SFleet<Hash>> s_aFleets[2];
    std::unique_ptr<SFleet<Hash>>& fleet = s_aFleets[multiples ? 1 : 0];
    if (!fleet)
        fleet = MakeFleet<Hash>(multiples);
    return *fleet;
}

template <typename Hash>
void Lookups(benchmark::State& state, bool multiples)
{
    const SFleet<Hash>& fleet = Fleet<Hash>(multiples);
    for (auto _ : state)
    {
        for (int key : fleet.m_viKeys)
        {
            SDevice* device = fleet.m_mIndex.Lookup(key);
            benchmark::DoNotOptimize(device);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDevices);
    state.counters["heaviest_bucket"] = static_cast<double>(fleet.m_stHeaviest);
}

void BM_StdHash(benchmark::State& state, bool multiples)
{
    Lookups<std::hash<int>>(state, multiples);
}
void BM_SeededHash(benchmark::State& state, bool multiples)
{
    Lookups<CSeededHash>(state, multiples);
}

BENCHMARK_CAPTURE(BM_StdHash, Random, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StdHash, Multiples, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SeededHash, Random, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SeededHash, Multiples, true)->Unit(benchmark::kMicrosecond);

} // namespace
