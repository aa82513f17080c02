// Device identifications in the login failure limiter with a fleet of known devices: what one
// identification costs the limiter (IsDeviceBlocked, then RecordDeviceSuccess, as the hub's
// device password check calls them) must not grow with the number of devices known. The
// limiter once kept at most 10,000 device pairs and, past that, looked at every one of them
// twice for each new pair.
//
//   scripts/bench LoginFailureLimiterBench
//
// Each benchmark first lets <devices> listed devices identify, each from its own address.
// BM_ReturningDevice/<devices>: one of them identifies again from its address, again and again.
// BM_FleetReconnect/<devices>: the devices identify again one after the other in a shuffled
// order, each from its address (the fleet back after an outage).
// BM_FleetNewAddresses/<devices>: the same, each from a new address (its earlier pair joins the
// capped ones, which are full after the first 10,000).
// BM_NewUnlistedDevice/<devices>: a new unlisted device each time from a new address (past the
// cap, one capped entry goes for each).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Hub/LoginFailureLimiter.h"

namespace
{

const unsigned long long START = 1000000000000ULL;

// Address number i: 10.x.y.z, then 11.x.y.z and on.
std::string Address(int i)
{
    return std::to_string(10 + i / 16777216) + "." + std::to_string(i / 65536 % 256) + "." +
           std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

struct SFleet
{
    CLoginFailureLimiter m_limiter;
    std::vector<std::string> m_vAddresses;
    unsigned long long m_ullNow = START;

    explicit SFleet(int devices)
    {
        for (int i = 0; i < devices; ++i)
        {
            m_vAddresses.push_back(Address(i));
            m_limiter.RecordDeviceSuccess(m_vAddresses.back(), i + 1, ++m_ullNow, true);
        }
    }

    void Identify(const std::string& address, int device, bool listed)
    {
        ++m_ullNow;
        bool blocked = m_limiter.IsDeviceBlocked(address, device, m_ullNow);
        benchmark::DoNotOptimize(blocked);
        m_limiter.RecordDeviceSuccess(address, device, m_ullNow, listed);
    }
};

void Report(benchmark::State& state, SFleet& fleet)
{
    state.SetItemsProcessed(state.iterations());
    state.counters["entries"] = fleet.m_limiter.GetNumDeviceEntries();
}

void BM_ReturningDevice(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    SFleet fleet(devices);
    const int device = devices / 2;
    const std::string address = fleet.m_vAddresses[device];
    for (auto _ : state)
        fleet.Identify(address, device + 1, true);
    Report(state, fleet);
}

void BM_FleetReconnect(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    SFleet fleet(devices);
    std::vector<int> order(devices);
    for (int i = 0; i < devices; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    size_t next = 0;
    for (auto _ : state)
    {
        int device = order[next];
        next = next + 1 == order.size() ? 0 : next + 1;
        fleet.Identify(fleet.m_vAddresses[device], device + 1, true);
    }
    Report(state, fleet);
}

void BM_FleetNewAddresses(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    SFleet fleet(devices);
    std::vector<int> order(devices);
    for (int i = 0; i < devices; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    // The addresses come from a pool of many more than the devices.
    std::vector<std::string> addresses;
    for (int i = 0; i < 1000000; ++i)
        addresses.push_back(Address(devices + i));
    size_t next = 0;
    size_t nextAddress = 0;
    for (auto _ : state)
    {
        int device = order[next];
        next = next + 1 == order.size() ? 0 : next + 1;
        nextAddress = nextAddress + 1 == addresses.size() ? 0 : nextAddress + 1;
        fleet.Identify(addresses[nextAddress], device + 1, true);
    }
    Report(state, fleet);
}

void BM_NewUnlistedDevice(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    SFleet fleet(devices);
    std::vector<std::string> addresses;
    for (int i = 0; i < 1000000; ++i)
        addresses.push_back(Address(devices + i));
    size_t next = 0;
    int device = devices + 1;
    for (auto _ : state)
    {
        next = next + 1 == addresses.size() ? 0 : next + 1;
        fleet.Identify(addresses[next], ++device, false);
    }
    Report(state, fleet);
}

} // namespace

BENCHMARK(BM_ReturningDevice)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_FleetReconnect)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_FleetNewAddresses)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_NewUnlistedDevice)->Arg(1000)->Arg(10000)->Arg(100000);
