#include "Network/ConnectionsSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Support/MessagingContextDouble.h"

using namespace context_test;

namespace
{

INetworkConnectionsProvider* const kProvider = reinterpret_cast<INetworkConnectionsProvider*>(0x4100);
INetworkConnectionsProvider* const kOtherProvider = reinterpret_cast<INetworkConnectionsProvider*>(0x4200);

class CCountingProbe : public IActiveConnectionsCountProbe
{
public:
    void HandleActiveConnectionsCountChange(int count) override { m_vCounts.push_back(count); }
    std::vector<int> m_vCounts;
};

// True when another thread can use the set now, i.e. this thread does not hold its mutex.
bool SetIsFree(CConnectionsSet& set)
{
    auto result = std::async(std::launch::async, [&set] { return set.GetNumConnections(); });
    return result.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
}

class ConnectionsSetTest : public ::testing::Test
{
protected:
    // A context added to the set; the set holds the only reference.
    CContextDouble* Add(const std::function<void(CContextDouble&)>& setUp = nullptr)
    {
        CContextRef context;
        if (setUp)
            setUp(*context.Get());
        m_csSet.AddConnectionContext(context.Get());
        return context.Get();
    }

    CConnectionsSet m_csSet;
};

} // namespace

// Label "threads": ConnectionsSetTest.*
TEST_F(ConnectionsSetTest, IndexesRunFromOneAndAreNeverReused)
{
    CContextDouble* first = Add();
    CContextDouble* second = Add();
    EXPECT_EQ(1, first->GetIndex());
    EXPECT_EQ(2, second->GetIndex());
    m_csSet.ReleaseConnectionContext(second);
    EXPECT_EQ(3, Add()->GetIndex());

    CStickyScope scope;
    EXPECT_EQ(first, m_csSet.FindContextByIndex(1, scope));
    EXPECT_EQ(first, scope.m_p);
    // An index that left the set: null, and the scope keeps what it held.
    EXPECT_EQ(nullptr, m_csSet.FindContextByIndex(2, scope));
    EXPECT_EQ(first, scope.m_p);
    EXPECT_EQ(2, m_csSet.GetNumConnections());
}

// Every member that claims a datagram counts it; the last claiming one in set order is the
// answer. Nobody claiming empties the scope.
TEST_F(ConnectionsSetTest, PacketArrivalIsCountedByEveryClaimingMember)
{
    CContextDouble* a = Add([](CContextDouble& c) { c.Peer(kProvider, "127.0.0.9", 0, 5000, "127.0.0.1"); });
    CContextDouble* b = Add([](CContextDouble& c) { c.Peer(kProvider, "127.0.0.9", 0, 5000, "127.0.0.1"); });
    CContextDouble* c = Add([](CContextDouble& c) { c.Peer(kProvider, "127.0.0.9", 0, 5001, "127.0.0.1"); });
    CContextDouble* elsewhere = Add([](CContextDouble& c) { c.Peer(kProvider, "127.0.0.9", 0, 5000, "127.0.0.2"); });
    CContextDouble* inactive = Add([](CContextDouble& c) {
        c.Peer(kProvider, "127.0.0.9", 0, 5000, "127.0.0.1");
        c.m_bActive = false;
    });

    CStickyScope scope;
    IMessagingConnectionContext* found =
        m_csSet.HandlePacketArrival(kProvider, nullptr, "127.0.0.1", "127.0.0.9", 5000, 100, scope);
    EXPECT_EQ(1, a->m_iDatagrams.load());
    EXPECT_EQ(1, b->m_iDatagrams.load());
    EXPECT_EQ(0, c->m_iDatagrams.load());
    EXPECT_EQ(0, elsewhere->m_iDatagrams.load());
    EXPECT_EQ(0, inactive->m_iDatagrams.load());
    EXPECT_EQ(128, a->m_psReceived.m_iCurrentPeriodBytes);
    IMessagingConnectionContext* last = std::max<IMessagingConnectionContext*>(a, b); // set order is identity order
    EXPECT_EQ(last, found);
    EXPECT_EQ(static_cast<ISticky*>(last), scope.m_p);

    // The local address and the interface narrow the match; another provider or port
    // matches nobody.
    EXPECT_EQ(nullptr, m_csSet.HandlePacketArrival(kProvider, L"eth7", "127.0.0.1", "127.0.0.9", 5000, 1, scope));
    EXPECT_EQ(elsewhere, m_csSet.HandlePacketArrival(kProvider, nullptr, "127.0.0.2", "127.0.0.9", 5000, 1, scope));
    EXPECT_EQ(nullptr, m_csSet.HandlePacketArrival(kOtherProvider, nullptr, nullptr, "127.0.0.9", 5000, 1, scope));
    EXPECT_EQ(nullptr, scope.m_p);
    EXPECT_EQ(nullptr, m_csSet.HandlePacketArrival(kProvider, nullptr, nullptr, "127.0.0.9", 5002, 1, scope));

    // The same walk without counting.
    EXPECT_EQ(c, m_csSet.FindMatchingContext(kProvider, nullptr, nullptr, "127.0.0.9", 0, 5001, scope));
    EXPECT_EQ(0, c->m_iDatagrams.load());
}

// An ended context that is still active stays a member; an ended inactive one leaves. The
// probes hear the count of live contexts that are up, only when it changes.
TEST_F(ConnectionsSetTest, OnceASecondReleasesEndedContextsAndCountsConnectedOnes)
{
    CCountingProbe probe;
    m_csSet.RegisterActiveConnectionsCountProbe(&probe);
    CContextDouble* up = Add([](CContextDouble& c) { c.m_bReportedUp = true; });
    CContextDouble* endedActive = Add([](CContextDouble& c) { c.m_iOneSecondResult = 1; });
    Add([](CContextDouble& c) {
        c.m_iOneSecondResult = 1;
        c.m_bActive = false;
    });
    int living = CContextDouble::s_iLiving.load();

    EXPECT_EQ(2, m_csSet.OneSecondPassed());
    EXPECT_EQ(2, m_csSet.GetNumConnections());
    EXPECT_EQ(living - 1, CContextDouble::s_iLiving.load()); // deleted with the snapshot
    EXPECT_EQ(1, up->m_iOneSecondCalls.load());
    EXPECT_EQ((std::vector<int>{1}), probe.m_vCounts);

    EXPECT_EQ(1, m_csSet.OneSecondPassed());
    EXPECT_EQ((std::vector<int>{1}), probe.m_vCounts);
    endedActive->m_bActive = false;
    up->m_bReportedUp = false;
    EXPECT_EQ(2, m_csSet.OneSecondPassed());
    EXPECT_EQ((std::vector<int>{1, 0}), probe.m_vCounts);
    EXPECT_EQ(1, m_csSet.GetNumConnections());
    m_csSet.UnregisterActiveConnectionsCountProbe(&probe);
    up->m_bReportedUp = true;
    m_csSet.OneSecondPassed();
    EXPECT_EQ(1, m_csSet.GetConnectedCount());
    EXPECT_EQ(2u, probe.m_vCounts.size());
}

// The once-a-second run ticks a member at the second it named after its last tick, never more
// than MAX_TICK_SLEEP_SECONDS later, at the next run when it is woken through the set's tick
// clock, and never again once it has left the set, even when it leaves while the run ticks
// another member.
TEST_F(ConnectionsSetTest, MembersAreTickedAtTheSecondsTheyName)
{
    CContextDouble* everyThird = Add([](CContextDouble& c) { c.m_iSleepSeconds = 3; });
    CContextDouble* sleeper = Add([](CContextDouble& c) { c.m_iSleepSeconds = 1000; });
    CContextDouble* woken = Add([](CContextDouble& c) { c.m_iSleepSeconds = 1000; });
    CContextDouble* leaving = Add();
    CStickyScope keep(leaving);
    CContextDouble* remover = Add();
    remover->m_fnOnOneSecond = [this, remover, leaving] {
        if (remover->m_iOneSecondCalls.load() == 3)
            m_csSet.ReleaseConnectionContext(leaving);
    };
    ASSERT_EQ(CConnectionsSet::MAX_TICK_SLEEP_SECONDS, 8);
    struct SRow
    {
        long long m_llSecond;
        int m_iEveryThird, m_iSleeper, m_iWoken, m_iLeaving;
    };
    // The calls so far after each run; the woken member is woken after the run of second 4.
    const SRow rows[] = {
        {1, 1, 1, 1, 1},  {2, 1, 1, 1, 2},  {3, 1, 1, 1, 3},  {4, 2, 1, 1, 3},
        {5, 2, 1, 2, 3},  {6, 2, 1, 2, 3},  {7, 3, 1, 2, 3},  {8, 3, 1, 2, 3},
        {9, 3, 2, 2, 3},  {10, 4, 2, 2, 3}, {13, 5, 2, 3, 3}, {17, 6, 3, 3, 3},
    };
    long long second = 0;
    for (const SRow& row : rows)
    {
        while (second < row.m_llSecond)
        {
            m_csSet.OneSecondPassed();
            ++second;
            if (second == 4)
                woken->m_spTickClock->Wake(woken);
        }
        SCOPED_TRACE(second);
        EXPECT_EQ(second, m_csSet.GetTickSecond());
        EXPECT_EQ(row.m_iEveryThird, everyThird->m_iOneSecondCalls.load());
        EXPECT_EQ(row.m_iSleeper, sleeper->m_iOneSecondCalls.load());
        EXPECT_EQ(row.m_iWoken, woken->m_iOneSecondCalls.load());
        EXPECT_EQ(row.m_iLeaving, leaving->m_iOneSecondCalls.load());
        EXPECT_EQ(second < 3 ? second + 1 : -1, m_csSet.GetTickDue(leaving));
        EXPECT_EQ(second + 1, m_csSet.GetTickDue(remover));
    }
    EXPECT_EQ(4, m_csSet.GetNumConnections());
}

// With a tick slice, a second ticks its due members a slice at a time: each call at least
// one, in the order they fell due, each once; an ended inactive member goes as soon as its
// tick is done. What a second left undone is ticked first in the next second, a slice at a
// time as well: a member falls behind under load but is never skipped nor ticked twice.
TEST_F(ConnectionsSetTest, ASlicedSecondTicksItsMembersASliceAtATime)
{
    std::vector<CContextDouble*> ticked;
    std::vector<CContextDouble*> members;
    for (int i = 0; i < 4; ++i)
        members.push_back(Add([&ticked](CContextDouble& c) {
            c.m_fnOnOneSecond = [&ticked, &c] {
                ticked.push_back(&c);
                // Longer than the slice, whatever the clock's grain.
                std::this_thread::sleep_for(std::chrono::microseconds(2));
            };
        }));
    CContextDouble* ending = members[1];
    ending->m_iOneSecondResult = 1;
    ending->m_bActive = false;
    m_csSet.SetTickSlice(1000); // spent by every first tick
    int living = CContextDouble::s_iLiving.load();

    EXPECT_EQ(1, m_csSet.OneSecondPassed());
    EXPECT_EQ((std::vector<CContextDouble*>{members[0]}), ticked);
    EXPECT_TRUE(m_csSet.HasPendingTicks());
    EXPECT_TRUE(m_csSet.ContinueTicks());
    EXPECT_EQ(3, m_csSet.GetNumConnections());
    EXPECT_EQ(living - 1, CContextDouble::s_iLiving.load());
    EXPECT_TRUE(m_csSet.ContinueTicks());
    EXPECT_FALSE(m_csSet.ContinueTicks());
    EXPECT_FALSE(m_csSet.HasPendingTicks());
    EXPECT_FALSE(m_csSet.ContinueTicks());
    EXPECT_EQ((std::vector<CContextDouble*>{members[0], members[1], members[2], members[3]}), ticked);

    CContextDouble* a = members[0];
    CContextDouble* c = members[2];
    CContextDouble* d = members[3];
    struct SRow
    {
        std::vector<CContextDouble*> m_vTicked;   // by the second's own call, then by the rest
        int m_iA, m_iC, m_iD;                     // ticks so far
        long long m_llDueC;                       // c's next second
    };
    // Second 2 is left unfinished.
    const SRow rows[] = {
        {{a}, 2, 1, 1, -1},
        {{c, d, a}, 3, 2, 2, 3},
        {{c, d, a}, 4, 3, 3, 5},
    };
    long long second = 1;
    for (const SRow& row : rows)
    {
        ticked.clear();
        m_csSet.OneSecondPassed();
        ++second;
        SCOPED_TRACE(second);
        EXPECT_EQ(std::vector<CContextDouble*>{row.m_vTicked.front()}, ticked);
        if (second > 2)
            while (m_csSet.ContinueTicks())
                ;
        EXPECT_EQ(row.m_vTicked, ticked);
        EXPECT_EQ(row.m_iA, a->m_iOneSecondCalls.load());
        EXPECT_EQ(row.m_iC, c->m_iOneSecondCalls.load());
        EXPECT_EQ(row.m_iD, d->m_iOneSecondCalls.load());
        EXPECT_EQ(row.m_llDueC, m_csSet.GetTickDue(c));
    }
    EXPECT_FALSE(m_csSet.HasPendingTicks());
}

// Disconnection by criteria: priority (never the excepted context, equal priorities go),
// local address of a provider, server side.
TEST_F(ConnectionsSetTest, DisconnectionByCriteria)
{
    auto path = [](int priority, const char* local) {
        return [priority, local](CContextDouble& c) {
            c.Peer(kProvider, "127.0.0.9", 12654, 12655, local);
            c.m_iPriority = priority;
        };
    };
    CContextDouble* except = Add(path(2, "127.0.0.2"));
    CContextDouble* equal = Add(path(2, "127.0.0.3"));
    CContextDouble* worse = Add(path(5, "127.0.0.4"));
    CContextDouble* better = Add(path(1, "127.0.0.5"));
    CContextDouble* elsewhere = Add([](CContextDouble& c) {
        c.Peer(kProvider, "127.0.0.8", 12654, 12655, "127.0.0.3");
        c.m_iPriority = 7;
        c.m_bServerSide = true;
    });
    worse->AddRef(); // to look at it after it left

    EXPECT_EQ(2, m_csSet.DisconnectByPriority(kProvider, 2, "127.0.0.9", 0, 12655, except));
    EXPECT_EQ(0, except->m_iDisconnects.load());
    EXPECT_EQ(0, better->m_iDisconnects.load());
    EXPECT_EQ(0, elsewhere->m_iDisconnects.load());
    EXPECT_EQ(1, worse->m_iDisconnects.load());
    EXPECT_EQ(3, m_csSet.GetNumConnections());
    worse->Release();
    (void)equal;

    EXPECT_EQ(1, m_csSet.DisconnectByLocalAddress(kProvider, "127.0.0.3"));
    EXPECT_EQ(0, m_csSet.DisconnectByLocalAddress(kOtherProvider, "127.0.0.2"));
    EXPECT_EQ(2, m_csSet.DisconnectIfServer(false)); // except and better
    EXPECT_EQ(0, m_csSet.GetNumConnections());
}

// The context's own Disconnect and once-a-second work, and the start of a conversation, run
// with the set's mutex released: they may call back into the set from any thread.
TEST_F(ConnectionsSetTest, CallsThatMayComeBackRunWithoutTheSetLocked)
{
    std::vector<bool> free;
    auto check = [&] { free.push_back(SetIsFree(m_csSet)); };
    CContextDouble* member = Add([&](CContextDouble& c) { c.m_fnOnDisconnect = check; });
    CContextDouble* ticking = Add([&](CContextDouble& c) { c.m_fnOnOneSecond = check; });
    CContextDouble* provided = Add([&](CContextDouble& c) {
        c.m_pncpProvider = kProvider;
        c.m_fnOnDisconnect = check;
    });
    (void)ticking;

    EXPECT_TRUE(m_csSet.DisconnectIfMember(member));
    EXPECT_FALSE(m_csSet.DisconnectIfMember(member));
    m_csSet.OneSecondPassed();
    m_csSet.DisconnectFromNetworkProvider(kProvider);
    EXPECT_EQ(1, provided->m_iDisconnects.load());
    EXPECT_EQ(2, m_csSet.GetNumConnections()); // it leaves at a later second

    CContextFactoryDouble factory;
    factory.m_fnSetUp = [&](CContextDouble& c) { c.m_fnOnStart = check; };
    m_csSet.SetContextFactory(&factory);
    CStickyScope made, again, other;
    m_csSet.FindOrAddFCMConnectionContext(nullptr, nullptr, "app", "token", L"alice", made);
    CStickyScope scope;
    CContextDouble* fcm = static_cast<CContextDouble*>(m_csSet.GetFCMConnectionContext("app", "token", scope));
    ASSERT_NE(nullptr, fcm);
    m_csSet.FindOrAddFCMConnectionContext(nullptr, nullptr, "app", "token", L"bob", again);
    m_csSet.FindOrAddFCMConnectionContext(nullptr, nullptr, "app", "other", L"bob", other);
    EXPECT_EQ(2, factory.m_iCreated);
    EXPECT_EQ(1, fcm->m_iConversationStarts.load());

    ASSERT_EQ(5u, free.size());
    for (bool entry : free)
        EXPECT_TRUE(entry);
}

// The socketless contexts are found again by their identity; one of each is made.
TEST_F(ConnectionsSetTest, SocketlessContextsAreFoundOrMadeOnce)
{
    CContextFactoryDouble factory;
    m_csSet.SetContextFactory(&factory);
    IBinaryMessageWriter* writer = reinterpret_cast<IBinaryMessageWriter*>(0x77);
    CStickyScope first, second;
    IMessagingConnectionContext* made = m_csSet.FindOrAddExternalConnectionContext(nullptr, nullptr, writer, first);
    ASSERT_NE(nullptr, made);
    EXPECT_TRUE(made->IsServerSide());
    EXPECT_EQ(made, m_csSet.FindOrAddExternalConnectionContext(nullptr, nullptr, writer, second));
    EXPECT_EQ(1, factory.m_iCreated);
    EXPECT_EQ(1, made->GetIndex());

    CStickyScope held, again;
    IMessagingConnectionContext* pushed =
        m_csSet.FindOrAddFCMConnectionContext(nullptr, nullptr, "app", "token", L"alice", held);
    CStickyScope scope;
    IMessagingConnectionContext* fcm = m_csSet.GetFCMConnectionContext("app", "token", scope);
    ASSERT_NE(nullptr, fcm);
    EXPECT_EQ(pushed, fcm);
    EXPECT_EQ(1, static_cast<CContextDouble*>(fcm)->m_iConversationStarts.load());
    // The second registration finds the first context, registered for its first user.
    EXPECT_EQ(fcm, m_csSet.FindOrAddFCMConnectionContext(nullptr, nullptr, "app", "token", L"bob", again));
    EXPECT_EQ(L"alice", fcm->GetFCMUser());
    EXPECT_EQ(1, static_cast<CContextDouble*>(fcm)->m_iConversationStarts.load());
    EXPECT_EQ(nullptr, m_csSet.GetFCMConnectionContext("app", "other", scope));
    EXPECT_EQ(fcm, scope.m_p ? static_cast<IMessagingConnectionContext*>(fcm) : nullptr);
}

// A page of rows: the members from the first position on in the set's order, at most the
// room; nothing past the end or before the start. The pages join into the whole list.
TEST_F(ConnectionsSetTest, RowsArePagedFromAPosition)
{
    for (int i = 0; i < 45; ++i)
        Add();
    SConnectionEntry all[45];
    ASSERT_EQ(45, m_csSet.GetConnectionEntries(0, all, 45));
    struct
    {
        int m_iFirst;
        int m_iRoom;
        int m_iFilled;
    } cases[] = {{0, 20, 20}, {20, 20, 20}, {40, 20, 5}, {44, 1, 1}, {45, 20, 0},
                 {100, 20, 0}, {-1, 20, 0}, {10, 0, 0}, {10, -5, 0}};
    for (const auto& c : cases)
    {
        SConnectionEntry rows[20];
        ASSERT_EQ(c.m_iFilled, m_csSet.GetConnectionEntries(c.m_iFirst, rows, c.m_iRoom)) << c.m_iFirst;
        for (int i = 0; i < c.m_iFilled; ++i)
            EXPECT_EQ(all[c.m_iFirst + i].m_iIndex, rows[i].m_iIndex) << c.m_iFirst << " row " << i;
    }
    EXPECT_EQ(0, m_csSet.GetConnectionEntries<SConnectionEntry>(0, nullptr, 20));
}

// Reports and rows: the state report stops at a member that writes nothing and never runs
// past the buffer; rows fill at most the room given.
TEST_F(ConnectionsSetTest, ReportsRowsAndQueries)
{
    CContextDouble* a = Add([](CContextDouble& c) { c.m_iToken = 70; });
    CContextDouble* b = Add([](CContextDouble& c) {
        c.m_bServerSide = true;
        c.m_bPeerReady = true;
        c.m_iDownloadPercent = 40;
        c.m_bExpectingInput = true;
    });
    CContextDouble* c = Add();

    EXPECT_EQ(3, m_csSet.GetConnectionEntries<SConnectionEntry>(nullptr, 0));
    SConnectionEntry rows[2];
    EXPECT_EQ(2, m_csSet.GetConnectionEntries(rows, 2));
    EXPECT_NE(rows[0].m_iIndex, rows[1].m_iIndex);

    char text[64];
    std::memset(text, 'x', sizeof(text));
    int length = m_csSet.ReportState(text, sizeof(text));
    EXPECT_EQ(9, length); // "[1][2][3]" in set order
    char small[5];
    EXPECT_LE(m_csSet.ReportState(small, sizeof(small)), 5);
    b->m_bSilentReport = true;
    EXPECT_LT(m_csSet.ReportState(text, sizeof(text)), 9);

    CStickyScope scope;
    EXPECT_EQ(a, m_csSet.GetContextByToken(70, scope));
    EXPECT_EQ(b, m_csSet.FindClientServerContext(true, scope));
    EXPECT_EQ(nullptr, m_csSet.FindClientServerContext(false, scope));
    int percent = 0;
    EXPECT_TRUE(m_csSet.GetHTTPDownloadProgress(b->GetIndex(), percent));
    EXPECT_EQ(40, percent);
    EXPECT_FALSE(m_csSet.GetHTTPDownloadProgress(a->GetIndex(), percent));
    EXPECT_TRUE(m_csSet.IsExpectingNetworkInput());
    m_csSet.HandleDeviceDisconnection(31);
    m_csSet.StopConnectionTimers();
    m_csSet.StartConnectionTimers();
    EXPECT_EQ((std::vector<int>{31}), c->m_vDevicesGone);
    EXPECT_EQ(1, c->m_iTimerStops);
    EXPECT_EQ(1, c->m_iTimerStarts);

    IConnection* connection = reinterpret_cast<IConnection*>(0x9900);
    c->m_picConnection = connection;
    EXPECT_EQ(c, m_csSet.FindContext(connection, scope));
    EXPECT_EQ(nullptr, m_csSet.FindContext(nullptr, scope));
}

// A device's disconnection reaches the members that took it into their introductions and
// every member that does not tell what it knows; a member is told once per time it took the
// device, and a member that left is not told.
TEST_F(ConnectionsSetTest, ADisconnectedDeviceIsForgottenByTheMembersThatKnowIt)
{
    auto telling = [](CContextDouble& context) { context.m_bTellsKnownDevices = true; };
    CContextDouble* a = Add(telling);
    CContextDouble* b = Add(telling);
    CContextDouble* quiet = Add();
    CContextRef gone;
    gone.Get()->m_bTellsKnownDevices = true;
    m_csSet.AddConnectionContext(gone.Get());
    a->KnowDevice(5);
    a->KnowDevice(6);
    a->KnowDevice(5); // taken again before it went: told once
    b->KnowDevice(6);
    gone.Get()->KnowDevice(5);
    m_csSet.ReleaseConnectionContext(gone.Get());

    struct SStep
    {
        int m_iDevice;
        std::vector<int> m_vA, m_vB, m_vQuiet; // what each member has been told so far
    };
    const SStep steps[] = {
        {7, {}, {}, {7}},
        {5, {5}, {}, {7, 5}},
        {5, {5}, {}, {7, 5, 5}}, // gone again without having come back: a and b do not know it
        {6, {5, 6}, {6}, {7, 5, 5, 6}},
    };
    for (const SStep& step : steps)
    {
        m_csSet.HandleDeviceDisconnection(step.m_iDevice);
        EXPECT_EQ(step.m_vA, a->m_vDevicesGone) << step.m_iDevice;
        EXPECT_EQ(step.m_vB, b->m_vDevicesGone) << step.m_iDevice;
        EXPECT_EQ(step.m_vQuiet, quiet->m_vDevicesGone) << step.m_iDevice;
    }
    EXPECT_TRUE(gone.Get()->m_vDevicesGone.empty());

    // Taken again after it came back: told again; noted during a once-a-second run as well.
    b->KnowDevice(5);
    m_csSet.OneSecondPassed();
    m_csSet.HandleDeviceDisconnection(5);
    EXPECT_EQ((std::vector<int>{6, 5}), b->m_vDevicesGone);
    // A member that leaves takes what it knew with it; the device is not told to it.
    a->KnowDevice(8);
    m_csSet.ReleaseConnectionContext(a);
    m_csSet.HandleDeviceDisconnection(8);
    EXPECT_EQ((std::vector<int>{6, 5}), b->m_vDevicesGone);
}

// Members note devices on their own threads while the devices disconnect on another: each
// member is told of every device it noted before the device went, once and in order.
TEST_F(ConnectionsSetTest, DevicesNotedOnOtherThreadsAreToldWhenTheyGo)
{
    const int devices = 2000;
    auto telling = [](CContextDouble& context) { context.m_bTellsKnownDevices = true; };
    CContextDouble* members[2] = {Add(telling), Add(telling)};
    std::atomic<int> noted[2] = {{0}, {0}};
    std::vector<std::thread> noters;
    for (int m = 0; m < 2; ++m)
        noters.emplace_back([&, m]() {
            for (int device = 1; device <= devices; ++device)
            {
                members[m]->KnowDevice(device);
                noted[m] = device;
            }
        });
    std::thread ticks([&]() {
        for (int i = 0; i < 50; ++i)
            m_csSet.OneSecondPassed();
    });
    for (int device = 1; device <= devices; ++device)
    {
        while (noted[0].load() < device || noted[1].load() < device)
            std::this_thread::yield();
        m_csSet.HandleDeviceDisconnection(device);
    }
    for (std::thread& noter : noters)
        noter.join();
    ticks.join();
    std::vector<int> all(devices);
    for (int device = 1; device <= devices; ++device)
        all[device - 1] = device;
    EXPECT_EQ(all, members[0]->m_vDevicesGone);
    EXPECT_EQ(all, members[1]->m_vDevicesGone);
}

// A member is found by its current connection: the answer follows a connection handed from one
// member to another, and a member that left is never answered again.
TEST_F(ConnectionsSetTest, ContextsAreFoundByTheirCurrentConnection)
{
    IConnection* first = reinterpret_cast<IConnection*>(0x9100);
    IConnection* second = reinterpret_cast<IConnection*>(0x9200);
    CContextDouble* a = Add([&](CContextDouble& context) { context.m_picConnection = first; });
    CContextDouble* b = Add();
    CStickyScope scope;
    EXPECT_EQ(a, m_csSet.FindContext(first, scope));
    EXPECT_EQ(a, m_csSet.FindContext(first, scope));

    a->m_picConnection = second;
    b->m_picConnection = first;
    EXPECT_EQ(b, m_csSet.FindContext(first, scope));
    EXPECT_EQ(a, m_csSet.FindContext(second, scope));

    // b goes with its last reference; a new member on the same connection takes its place.
    scope.Assign(nullptr);
    m_csSet.ReleaseConnectionContext(b);
    EXPECT_EQ(nullptr, m_csSet.FindContext(first, scope));
    CContextDouble* c = Add([&](CContextDouble& context) { context.m_picConnection = first; });
    EXPECT_EQ(c, m_csSet.FindContext(first, scope));
    scope.Assign(nullptr);
    m_csSet.ReleaseAll();
    EXPECT_EQ(nullptr, m_csSet.FindContext(first, scope));
    EXPECT_EQ(nullptr, m_csSet.FindContext(second, scope));
}

// A context added for its connection is found by it without a question to any other member;
// one added with a connection it does not own is not found by that one.
TEST_F(ConnectionsSetTest, ContextAddedForItsConnectionIsFoundWithoutAskingTheOthers)
{
    IConnection* connection = reinterpret_cast<IConnection*>(0x9300);
    IConnection* other = reinterpret_cast<IConnection*>(0x9400);
    std::vector<CContextDouble*> members;
    for (int i = 0; i < 20; ++i)
        members.push_back(Add());
    CContextRef added;
    added->m_picConnection = connection;
    m_csSet.AddConnectionContext(added.Get(), connection);
    CContextRef notOwner;
    m_csSet.AddConnectionContext(notOwner.Get(), other);
    for (CContextDouble* member : members)
        member->m_iOwnConnectionQuestions = 0;

    CStickyScope scope;
    EXPECT_EQ(added.Get(), m_csSet.FindContext(connection, scope));
    for (CContextDouble* member : members)
        EXPECT_EQ(0, member->m_iOwnConnectionQuestions.load());
    EXPECT_EQ(nullptr, m_csSet.FindContext(other, scope));

    // Its connection changes: found by the new one only.
    added->m_picConnection = other;
    EXPECT_EQ(added.Get(), m_csSet.FindContext(other, scope));
    EXPECT_EQ(nullptr, m_csSet.FindContext(connection, scope));
    scope.Assign(nullptr);
    m_csSet.ReleaseAll();
}

// The figures of a second are the members' last periods; the totals add them up.
TEST_F(ConnectionsSetTest, TrafficFiguresOfEachSecond)
{
    CContextDouble* a = Add();
    CContextDouble* b = Add();
    a->m_psReceived.Count(100);
    a->m_psReceived.Count(50);
    b->m_psSent.Count(1000);
    m_csSet.HandleSummaryPeriodComplete();
    long long bytes, packets;
    int lastBytes, lastPackets;
    m_csSet.GetReceivedSummary(bytes, packets, lastBytes, lastPackets);
    EXPECT_EQ(150, bytes);
    EXPECT_EQ(2, packets);
    EXPECT_EQ(150, lastBytes);
    b->m_psReceived.Count(10);
    m_csSet.HandleSummaryPeriodComplete();
    m_csSet.GetReceivedSummary(bytes, packets, lastBytes, lastPackets);
    EXPECT_EQ(160, bytes);
    EXPECT_EQ(10, lastBytes);
    EXPECT_EQ(1, lastPackets);
    m_csSet.GetSentSummary(bytes, packets, lastBytes, lastPackets);
    EXPECT_EQ(1000, bytes);
    EXPECT_EQ(0, lastBytes);
}

// DisconnectAll disconnects and releases every member, also one added by a Disconnect.
TEST_F(ConnectionsSetTest, DisconnectAllEmptiesTheSet)
{
    int living = CContextDouble::s_iLiving.load();
    Add([&](CContextDouble& c) { c.m_fnOnDisconnect = [&] { Add(); }; });
    Add();
    m_csSet.DisconnectAll();
    EXPECT_EQ(0, m_csSet.GetNumConnections());
    EXPECT_EQ(living, CContextDouble::s_iLiving.load());
}

// Datagram arrival asks only the members that can claim the datagram, and gives exactly the
// answer and the counts of asking every member, also as ports change and members leave.
TEST_F(ConnectionsSetTest, PacketArrivalMatchesTheWalkOverEveryMember)
{
    std::uint32_t state = 12345;
    auto next = [&state](std::uint32_t range) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % range;
    };
    const char* locals[] = {"127.0.0.1", "127.0.0.2"};
    const char* remotes[] = {"127.0.0.8", "127.0.0.9"};
    INetworkConnectionsProvider* providers[] = {kProvider, kOtherProvider};
    std::vector<CContextDouble*> members;
    for (int i = 0; i < 60; ++i)
        members.push_back(Add([&](CContextDouble& c) {
            c.Peer(providers[next(2)], remotes[next(2)], 0, 5000 + static_cast<int>(next(5)), locals[next(2)]);
            c.m_bActive = next(8) != 0;
        }));

    for (int round = 0; round < 4; ++round)
    {
        for (int i = 0; i < 200; ++i)
        {
            INetworkConnectionsProvider* provider = providers[next(2)];
            const char* local = next(3) == 0 ? nullptr : locals[next(2)];
            const char* remote = remotes[next(2)];
            int port = next(7) == 0 ? 0 : 5000 + static_cast<int>(next(6));
            std::vector<int> expected;
            for (CContextDouble* member : members)
                expected.push_back(member->m_iDatagrams.load() +
                                   (member->VerifyContext(provider, nullptr, local, remote, 0, port) ? 1 : 0));
            CStickyScope walk, found;
            IMessagingConnectionContext* everyMember =
                m_csSet.FindMatchingContext(provider, nullptr, local, remote, 0, port, walk);
            ASSERT_EQ(everyMember, m_csSet.HandlePacketArrival(provider, nullptr, local, remote, port, 10, found));
            for (size_t m = 0; m < members.size(); ++m)
                ASSERT_EQ(expected[m], members[m]->m_iDatagrams.load());
        }
        // Some peers move to other ports, some leave.
        for (int i = 0; i < 10; ++i)
        {
            CContextDouble* member = members[next(static_cast<std::uint32_t>(members.size()))];
            member->m_iRemoteDatagramPort = 5000 + static_cast<int>(next(6));
            m_csSet.UpdateRemoteDatagramPort(member);
        }
        CContextDouble* leaving = members.back();
        members.pop_back();
        m_csSet.Disconnect(leaving);
    }
}

// Many peers on one remote port, each at its own address (devices behind their own NAT): a
// datagram is offered only to the members at its sender's address and to members that do not
// tell their addresses; twins at one address both count it; a member found at a new address
// after it tells the set.
TEST_F(ConnectionsSetTest, ManyPeersOnOnePortAreFoundByAddressAndPort)
{
    const int kPeers = 1000;
    std::vector<CContextDouble*> peers;
    for (int i = 0; i < kPeers; ++i)
        peers.push_back(Add([i](CContextDouble& c) {
            std::string address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
            c.Peer(kProvider, address.c_str(), 0, 12655, "127.0.0.1");
        }));
    CContextDouble* twin = Add([](CContextDouble& c) { c.Peer(kProvider, "10.0.0.7", 0, 12655, "127.0.0.1"); });
    CContextDouble* untold = Add([](CContextDouble& c) {
        c.Peer(kProvider, "10.0.0.7", 0, 12655, "127.0.0.1");
        c.m_bTellsAddresses = false;
    });
    CContextDouble* twoAddresses = Add([](CContextDouble& c) {
        c.Peer(kProvider, "10.8.0.1", 0, 12655, "127.0.0.1");
        c.m_vRemoteAddresses.push_back("10.8.0.2");
    });

    auto offers = [&] {
        int total = 0;
        for (CContextDouble* peer : peers)
            total += peer->m_iArrivalOffers.load();
        return total + twin->m_iArrivalOffers.load() + untold->m_iArrivalOffers.load() +
               twoAddresses->m_iArrivalOffers.load();
    };

    CStickyScope scope;
    EXPECT_EQ(peers[300], m_csSet.HandlePacketArrival(kProvider, nullptr, "127.0.0.1", "10.0.1.44", 12655, 10, scope));
    EXPECT_EQ(1, peers[300]->m_iDatagrams.load());
    EXPECT_EQ(2, offers()) << "the sender and the member that does not tell its addresses";
    EXPECT_EQ(1, untold->m_iArrivalOffers.load());

    // Three members at one address claim the datagram; the last in set order is the answer.
    IMessagingConnectionContext* found =
        m_csSet.HandlePacketArrival(kProvider, nullptr, "127.0.0.1", "10.0.0.7", 12655, 10, scope);
    EXPECT_EQ(std::max<IMessagingConnectionContext*>({peers[7], twin, untold}), found);
    EXPECT_EQ(1, peers[7]->m_iDatagrams.load());
    EXPECT_EQ(1, twin->m_iDatagrams.load());
    EXPECT_EQ(1, untold->m_iDatagrams.load());
    EXPECT_EQ(5, offers());

    // Either of a member's addresses; another port or an unknown address is asked of nobody
    // but the member that does not tell (which does not claim it).
    EXPECT_EQ(twoAddresses, m_csSet.HandlePacketArrival(kProvider, nullptr, "127.0.0.1", "10.8.0.2", 12655, 10, scope));
    EXPECT_EQ(twoAddresses, m_csSet.HandlePacketArrival(kProvider, nullptr, "127.0.0.1", "10.8.0.1", 12655, 10, scope));
    EXPECT_EQ(nullptr, m_csSet.HandlePacketArrival(kProvider, nullptr, "127.0.0.1", "10.9.9.9", 12655, 10, scope));
    EXPECT_EQ(nullptr, scope.m_p);
    EXPECT_EQ(nullptr, m_csSet.HandlePacketArrival(kProvider, nullptr, "127.0.0.1", "10.0.1.44", 12656, 10, scope));
    EXPECT_EQ(10, offers());

    // A peer that moves to another address is found there once it tells the set.
    peers[300]->m_vRemoteAddresses.assign(1, "10.9.9.9");
    m_csSet.UpdateRemoteDatagramPort(peers[300]);
    EXPECT_EQ(peers[300], m_csSet.HandlePacketArrival(kProvider, nullptr, "127.0.0.1", "10.9.9.9", 12655, 10, scope));
    EXPECT_EQ(nullptr, m_csSet.HandlePacketArrival(kProvider, nullptr, "127.0.0.1", "10.0.1.44", 12655, 10, scope));
    EXPECT_EQ(2, peers[300]->m_iDatagrams.load());

    // A member that leaves is asked no more.
    CStickyScope keep(twin);
    m_csSet.ReleaseConnectionContext(twin);
    int before = offers();
    m_csSet.HandlePacketArrival(kProvider, nullptr, "127.0.0.1", "10.0.0.7", 12655, 10, scope);
    EXPECT_EQ(before + 2, offers());
}

// The same answer and counts as asking every member, as members change addresses and ports
// (telling the set), stop or start telling their addresses, and leave.
TEST_F(ConnectionsSetTest, PacketArrivalByAddressMatchesTheWalkOverEveryMember)
{
    std::mt19937 random(77);
    auto pick = [&random](int count) { return static_cast<int>(random() % static_cast<unsigned>(count)); };
    const char* remotes[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "fe80::1", ""};
    const char* locals[] = {"127.0.0.1", "127.0.0.2"};
    auto setUp = [&](CContextDouble& c) {
        c.Peer(pick(4) == 0 ? kOtherProvider : kProvider, remotes[pick(5)], 0, 12655 + pick(3), locals[pick(2)]);
        if (pick(3) == 0)
            c.m_vRemoteAddresses.push_back(remotes[pick(5)]);
        c.m_bTellsAddresses = pick(6) != 0;
        c.m_bActive = pick(8) != 0;
    };
    std::vector<CContextDouble*> members;
    for (int i = 0; i < 80; ++i)
        members.push_back(Add(setUp));

    for (int round = 0; round < 6; ++round)
    {
        for (int i = 0; i < 300; ++i)
        {
            INetworkConnectionsProvider* provider = pick(4) == 0 ? kOtherProvider : kProvider;
            const char* local = pick(3) == 0 ? nullptr : locals[pick(2)];
            const char* remote = pick(20) == 0 ? nullptr : remotes[pick(5)];
            int port = pick(10) == 0 ? 0 : 12655 + pick(4);
            std::vector<int> expected;
            for (CContextDouble* member : members)
                expected.push_back(member->m_iDatagrams.load() +
                                   (member->VerifyContext(provider, nullptr, local, remote, 0, port) ? 1 : 0));
            CStickyScope walk, found;
            IMessagingConnectionContext* everyMember =
                m_csSet.FindMatchingContext(provider, nullptr, local, remote, 0, port, walk);
            ASSERT_EQ(everyMember, m_csSet.HandlePacketArrival(provider, nullptr, local, remote, port, 10, found));
            for (size_t m = 0; m < members.size(); ++m)
                ASSERT_EQ(expected[m], members[m]->m_iDatagrams.load()) << "member " << m;
        }
        for (int i = 0; i < 15; ++i)
        {
            CContextDouble* member = members[static_cast<size_t>(pick(static_cast<int>(members.size())))];
            member->m_vRemoteAddresses.assign(1, remotes[pick(5)]);
            if (pick(2) == 0)
                member->m_vRemoteAddresses.push_back(remotes[pick(5)]);
            member->m_iRemoteDatagramPort = pick(6) == 0 ? 0 : 12655 + pick(3);
            member->m_bTellsAddresses = pick(6) != 0;
            m_csSet.UpdateRemoteDatagramPort(member);
        }
        CContextDouble* leaving = members.back();
        members.pop_back();
        m_csSet.Disconnect(leaving);
        members.push_back(Add(setUp));
    }
}

// The input threads, the once-a-second job and the administration pages use the set at
// once: contexts come and go, datagrams arrive, seconds close and the figures are read.
// Every datagram claimed by a context that stays is in the totals once the last second
// closes, and every context that left is deleted.
TEST_F(ConnectionsSetTest, SeveralThreadsUseTheSetAtOnce)
{
    const int kStaying = 3;
    const int kArrivals = 2000;
    int living = CContextDouble::s_iLiving.load();
    for (int i = 0; i < kStaying; ++i)
        Add([](CContextDouble& c) {
            c.Peer(kProvider, "127.0.0.9", 0, 5000, "127.0.0.1");
            c.m_bReportedUp = true;
        });

    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (int i = 0; !done.load(); ++i)
        {
            CContextRef context;
            context->Peer(kProvider, "127.0.0.9", 0, 5001, "127.0.0.1");
            context->m_bReportedUp = i % 2 == 0;
            m_csSet.AddConnectionContext(context.Get());
            std::this_thread::yield();
            m_csSet.ReleaseConnectionContext(context.Get());
        }
    });
    std::thread seconds([&] {
        while (!done.load())
        {
            m_csSet.HandleSummaryPeriodComplete();
            m_csSet.OneSecondPassed();
        }
    });
    std::thread readers([&] {
        char report[512];
        while (!done.load())
        {
            long long totalBytes = 0, totalPackets = 0;
            int lastBytes = 0, lastPackets = 0;
            m_csSet.GetReceivedSummary(totalBytes, totalPackets, lastBytes, lastPackets);
            m_csSet.GetSentSummary(totalBytes, totalPackets, lastBytes, lastPackets);
            EXPECT_GE(m_csSet.GetConnectedCount(), 0);
            EXPECT_GE(m_csSet.GetNumConnections(), kStaying);
            m_csSet.ReportState(report, sizeof(report));
            m_csSet.DisconnectByLocalAddress(kOtherProvider, "127.0.0.1");
        }
    });
    for (int i = 0; i < kArrivals; ++i)
    {
        CStickyScope scope;
        m_csSet.HandlePacketArrival(kProvider, nullptr, "127.0.0.1", "127.0.0.9", 5000, 100, scope);
        m_csSet.HandlePacketArrival(kProvider, nullptr, "127.0.0.1", "127.0.0.9", 5001, 100, scope);
    }
    done = true;
    churn.join();
    seconds.join();
    readers.join();

    m_csSet.HandleSummaryPeriodComplete();
    long long totalBytes = 0, totalPackets = 0;
    int lastBytes = 0, lastPackets = 0;
    m_csSet.GetReceivedSummary(totalBytes, totalPackets, lastBytes, lastPackets);
    // The churned contexts add what they claimed while they were members.
    EXPECT_GE(totalPackets, static_cast<long long>(kStaying) * kArrivals);
    EXPECT_EQ(kStaying, m_csSet.GetNumConnections());
    m_csSet.OneSecondPassed();
    EXPECT_EQ(kStaying, m_csSet.GetConnectedCount());
    m_csSet.ReleaseAll();
    EXPECT_EQ(living, CContextDouble::s_iLiving.load());
}
