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
// BM_NewListedDevice/<devices>: a new listed device each time from a new address, the clock
// moving on so that the exemption of the device known longest ends meanwhile.
// BM_NewUnlistedDevice/<devices>: a new unlisted device each time from a new address (past the
// cap, one capped entry goes for each).
// The limiter does the same work for each identification whatever the number of devices. In the
// two fleet benchmarks the devices' entries (about 100 bytes each) are also read in a random
// order: 1,000 of them stay in the processor's caches, 100,000 do not, and each identification
// then waits on memory; the others show the limiter's own cost.
//
// The whole device identification check as the hub makes it (IsDeviceBlocked, the access
// tables' AcceptDevice with its listed flag, then RecordDeviceSuccess), with <devices> listed in
// the device password table, each with its own password, and known to the limiter:
// BM_IdentificationReturningDevice/<devices>: one device again and again, as BM_ReturningDevice.
// BM_IdentificationFleetReconnect/<devices>: the fleet in a shuffled order, as BM_FleetReconnect.
// Only these:
//
//   scripts/bench LoginFailureLimiterBench --benchmark_filter=BM_Identification

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Hub/LoginFailureLimiter.h"
#include "Registry/AccessPermissionTables.h"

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

// The devices in a shuffled order, each with the address it identifies from, read one after
// the other (as the hub has the address at hand).
std::vector<std::pair<std::string, int>> Shuffled(const SFleet& fleet, int devices, bool newAddresses)
{
    std::vector<std::pair<std::string, int>> order;
    for (int i = 0; i < devices; ++i)
        order.emplace_back(fleet.m_vAddresses[i], i + 1);
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    if (newAddresses)
        for (size_t i = 0; i < order.size(); ++i)
            order[i].first = Address(devices + static_cast<int>(i));
    return order;
}

void BM_FleetReconnect(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    SFleet fleet(devices);
    std::vector<std::pair<std::string, int>> order = Shuffled(fleet, devices, false);
    size_t next = 0;
    for (auto _ : state)
    {
        fleet.Identify(order[next].first, order[next].second, true);
        next = next + 1 == order.size() ? 0 : next + 1;
    }
    Report(state, fleet);
}

void BM_FleetNewAddresses(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    SFleet fleet(devices);
    // Every round through the fleet, each device from an address it has not used yet.
    std::vector<std::pair<std::string, int>> order = Shuffled(fleet, devices, true);
    size_t next = 0;
    int round = 1;
    for (auto _ : state)
    {
        fleet.Identify(order[next].first, order[next].second, true);
        if (++next == order.size())
        {
            state.PauseTiming();
            next = 0;
            ++round;
            for (size_t i = 0; i < order.size(); ++i)
                order[i].first = Address(round * devices + static_cast<int>(i));
            state.ResumeTiming();
        }
    }
    Report(state, fleet);
}

void BM_NewListedDevice(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    // The fleet identified over the last KNOWN_TIME, evenly: as each new device comes in, the
    // exemption of the one that identified first ends, so that <devices> stay known.
    const unsigned long long step = CLoginFailureLimiter::KNOWN_TIME / static_cast<unsigned long long>(devices);
    CLoginFailureLimiter limiter;
    unsigned long long now = START;
    int device = 0;
    for (; device < devices; ++device, now += step)
        limiter.RecordDeviceSuccess(Address(device), device + 1, now, true);
    std::vector<std::string> addresses;
    for (int i = 0; i < 1000000; ++i)
        addresses.push_back(Address(devices + i));
    size_t next = 0;
    for (auto _ : state)
    {
        const std::string& address = addresses[next];
        next = next + 1 == addresses.size() ? 0 : next + 1;
        bool blocked = limiter.IsDeviceBlocked(address, ++device, now);
        benchmark::DoNotOptimize(blocked);
        limiter.RecordDeviceSuccess(address, device, now, true);
        now += step;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["entries"] = limiter.GetNumDeviceEntries();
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

// A fleet known to the limiter and listed in the access tables, device i + 1 with the password
// Password(i).
std::wstring Password(int i)
{
    return L"device-password-" + std::to_wstring(i);
}

struct SListedFleet : SFleet
{
    CAccessPermissionTables m_tables;
    std::vector<std::wstring> m_vPasswords;

    explicit SListedFleet(int devices) : SFleet(devices)
    {
        m_tables.AllowUnlistedDevices(false);
        for (int i = 0; i < devices; ++i)
        {
            m_vPasswords.push_back(Password(i));
            m_tables.SetDeviceEntryByID(i + 1, m_vPasswords.back());
        }
    }

    // As the hub's device password check.
    void Check(const std::string& address, int device, const std::wstring& password)
    {
        ++m_ullNow;
        bool accepted = false;
        if (!m_limiter.IsDeviceBlocked(address, device, m_ullNow))
        {
            bool listed = false;
            accepted = m_tables.AcceptDevice(device, password, listed);
            if (accepted)
                m_limiter.RecordDeviceSuccess(address, device, m_ullNow, listed);
        }
        benchmark::DoNotOptimize(accepted);
    }
};

void ReportListed(benchmark::State& state, SListedFleet& fleet)
{
    Report(state, fleet);
    state.counters["rows"] = fleet.m_tables.GetNumDeviceEntries();
}

void BM_IdentificationReturningDevice(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    SListedFleet fleet(devices);
    const int device = devices / 2;
    const std::string address = fleet.m_vAddresses[device];
    const std::wstring password = fleet.m_vPasswords[device];
    for (auto _ : state)
        fleet.Check(address, device + 1, password);
    ReportListed(state, fleet);
}

void BM_IdentificationFleetReconnect(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    SListedFleet fleet(devices);
    // Address, device and password side by side, read in order.
    struct SIdentification
    {
        std::string m_sAddress;
        int m_iDevice;
        std::wstring m_wsPassword;
    };
    std::vector<SIdentification> order;
    for (const auto& shuffled : Shuffled(fleet, devices, false))
        order.push_back({shuffled.first, shuffled.second, fleet.m_vPasswords[shuffled.second - 1]});
    size_t next = 0;
    for (auto _ : state)
    {
        fleet.Check(order[next].m_sAddress, order[next].m_iDevice, order[next].m_wsPassword);
        next = next + 1 == order.size() ? 0 : next + 1;
    }
    ReportListed(state, fleet);
}

} // namespace

BENCHMARK(BM_ReturningDevice)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_FleetReconnect)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_FleetNewAddresses)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_NewListedDevice)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_NewUnlistedDevice)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_IdentificationReturningDevice)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_IdentificationFleetReconnect)->Arg(1000)->Arg(10000)->Arg(100000);
