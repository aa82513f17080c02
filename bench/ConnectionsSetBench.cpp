// The connections set's datagram arrival: the sender of every datagram is looked up under the
// set's mutex among the registered contexts (provider, local address, remote address and
// datagram port). Only the members whose remote datagram port is the sender's can claim it,
// and only those are asked, so the cost no longer grows with the number of contexts (asking
// every member cost about 30 ns per context and datagram).
//
//   scripts/bench ConnectionsSetBench
//
// BM_PacketArrival/<contexts>: that many datagram peers of one provider on 127.0.0.1, each
// with its own remote port; every datagram matches exactly one of them (cycling through
// all), as the hub's datagram entry looks up the sender of each arriving datagram.
// BM_PacketArrivalMiss/<contexts>: a datagram nobody claims (a new peer).
// BM_PacketArrivalShuffled/<contexts>: the same, the senders taken in a shuffled order (as
// datagrams of many peers arrive) rather than one after the other in memory.
// BM_PacketArrivalOnePort/<contexts>: peers all sending from port 12655, each from its own
// address (devices behind their own NAT), in a shuffled order.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Support/MessagingContextDouble.h"
#include "Network/ConnectionsSet.h"

namespace
{

INetworkConnectionsProvider* const kProvider = reinterpret_cast<INetworkConnectionsProvider*>(0x4100);

void Fill(CConnectionsSet& set, int count)
{
    for (int i = 0; i < count; ++i)
    {
        context_test::CContextDouble* context = new context_test::CCountedContext();
        context->AddRef();
        context->Peer(kProvider, "127.0.0.9", 0, 20000 + i, "127.0.0.1", L"eth0");
        set.AddConnectionContext(context);
        context->Release();
    }
}

// The address text of peer i: 10.x.y.z.
std::string PeerAddress(int i)
{
    return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255);
}

void FillOnePort(CConnectionsSet& set, int count)
{
    for (int i = 0; i < count; ++i)
    {
        context_test::CContextDouble* context = new context_test::CCountedContext();
        context->AddRef();
        context->Peer(kProvider, PeerAddress(i).c_str(), 0, 12655, "127.0.0.1", L"eth0");
        set.AddConnectionContext(context);
        context->Release();
    }
}

void BM_PacketArrivalOnePort(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    CConnectionsSet set;
    FillOnePort(set, count);
    std::vector<std::string> addresses;
    for (int i = 0; i < count; ++i)
        addresses.push_back(PeerAddress(i));
    std::shuffle(addresses.begin(), addresses.end(), std::mt19937(5));
    int next = 0;
    for (auto _ : state)
    {
        CStickyScope scope;
        IMessagingConnectionContext* found = set.HandlePacketArrival(kProvider, L"eth0", "127.0.0.1",
                                                                     addresses[next].c_str(), 12655, 1100, scope);
        benchmark::DoNotOptimize(found);
        if (++next == count)
            next = 0;
    }
    state.SetItemsProcessed(state.iterations());
    set.DisconnectAll();
}

void BM_PacketArrival(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    CConnectionsSet set;
    Fill(set, count);
    int next = 0;
    for (auto _ : state)
    {
        CStickyScope scope;
        IMessagingConnectionContext* found =
            set.HandlePacketArrival(kProvider, L"eth0", "127.0.0.1", "127.0.0.9", 20000 + next, 1100, scope);
        benchmark::DoNotOptimize(found);
        if (++next == count)
            next = 0;
    }
    state.SetItemsProcessed(state.iterations());
    set.DisconnectAll();
}

void BM_PacketArrivalShuffled(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    CConnectionsSet set;
    Fill(set, count);
    std::vector<int> ports;
    for (int i = 0; i < count; ++i)
        ports.push_back(20000 + i);
    std::shuffle(ports.begin(), ports.end(), std::mt19937(5));
    int next = 0;
    for (auto _ : state)
    {
        CStickyScope scope;
        IMessagingConnectionContext* found =
            set.HandlePacketArrival(kProvider, L"eth0", "127.0.0.1", "127.0.0.9", ports[next], 1100, scope);
        benchmark::DoNotOptimize(found);
        if (++next == count)
            next = 0;
    }
    state.SetItemsProcessed(state.iterations());
    set.DisconnectAll();
}

void BM_PacketArrivalMiss(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    CConnectionsSet set;
    Fill(set, count);
    for (auto _ : state)
    {
        CStickyScope scope;
        benchmark::DoNotOptimize(
            set.HandlePacketArrival(kProvider, L"eth0", "127.0.0.1", "127.0.0.9", 19999, 1100, scope));
    }
    state.SetItemsProcessed(state.iterations());
    set.DisconnectAll();
}

} // namespace

BENCHMARK(BM_PacketArrival)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_PacketArrivalShuffled)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_PacketArrivalOnePort)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_PacketArrivalMiss)->Arg(10)->Arg(1000)->Arg(10000);
