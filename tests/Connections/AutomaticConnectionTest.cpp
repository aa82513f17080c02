/*
 * Exercises CAutomaticConnection, which opens a context for each usable local address toward one
 * target and settles which of them stay as paths, and the path scoring of
 * CLocalAddressConnectionMap. The fixture joins the object under test to doubles that record the
 * contexts, connection objects and probe events it causes. A test announces addresses, directly or
 * through the hub's replay of m_vAddresses, then plays the network by calling ReportConnected on
 * the contexts and checks counters, priorities and log records. A context that a test makes itself
 * and points at the object as its probe has that probe cleared before the test ends, since the
 * fixture does this just for the contexts of the hub.
 */
#include "Connections/AutomaticConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "Support/MessagingContextDouble.h"
#include "Network/ConnectionsSet.h"
#include "Connections/LocalAddressConnectionMap.h"
#include "Support/PacketStreamTestSupport.h"

using namespace context_test;

namespace
{

// A TCP connection object as the provider hands it out: it only keeps what it is given.
class CConnectionDouble : public IInternetConnection
{
public:
    // No socket stands behind this object: Connect claims success while the status stays closed.
    // Whether a path is up is decided in these tests by ReportConnected on the context, not here.
    void Disconnect() override {}
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void*, int, IDataTransportHandler*) override { return 0; }
    int Receive(void*, int) override { return 0; }
    EConnectionStatus GetConnectionStatus() override { return CS_CONNECTION_CLOSED; }
    EReconnectResult Reconnect() override { return RR_NOT_POSSIBLE; }
    EReadQueueStatus GetReadQueueStatus() override { return ERQS_EMPTY; }
    int GetAvailableReadQueueLength() override { return 0; }
    int GetAvailableWriteQueueLength() override { return 0; }
    int GetMaxWriteQueueLength() override { return 0; }
    long long GetOutputQueueDelayTime() override { return 0; }
    const char* GetLocalAddress() const override { return m_sLocal.c_str(); }
    int GetLocalPort() const override { return 0; }
    // Null is stored as empty text, because a std::string cannot be assigned from a null pointer.
    void SetLocalAddress(const char* address) override { m_sLocal = address ? address : ""; }
    void SetInterfaceName(const wchar_t* name) override { m_wsName = name ? name : L""; }
    bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return true; }
    bool HasTimePassedSincePeerNotification(long long) override { return false; }

    std::string m_sLocal;
    std::wstring m_wsName;
};

class CProviderDouble : public INetworkConnectionsProvider
{
public:
    // The AddRef belongs to m_vConnections and is paired with the Release in the destructor, so a
    // test can still read the object after the code under test has let it go.
    IInternetConnection* CreateConnectionObject() override
    {
        CConnectionDouble* connection = new AutoDeleteThreadObjectImpl<CConnectionDouble>();
        m_vConnections.push_back(connection);
        connection->AddRef();
        return connection;
    }
    IConnectionsListener* AcceptConnections(const char*, int*, IConnectionProtocolManagement*) override
    {
        return nullptr;
    }
    IPacketsReceiver* AcceptPackets(const wchar_t*, const char*, int*, bool, IPacketParser*) override
    {
        return nullptr;
    }
    IPacketsSender* CreatePacketsSender() override { return nullptr; }
    void SetTextLogger(ITextLogger*) override {}
    int ReconnectNetwork() override { return 0; }
    bool IsNetworkActive() override { return true; }
    int GetExternalBufferingRequirements() override { return 0; }
    int UpdateLocalIPAddresses() override { return 0; }
    bool IsLocalIPAddress(const char*) override { return false; }
    bool GetLocalIPAddress(int, char*) override { return false; }
    INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
    void GetDNSAddresses(const wchar_t*, const char*, CStringsVector&) override {}
    int GetInterfaceType() override { return 0; }

    ~CProviderDouble()
    {
        for (CConnectionDouble* connection : m_vConnections)
            connection->Release();
    }
    std::vector<CConnectionDouble*> m_vConnections;
};

class CProbeDouble : public IConnectionProbe
{
public:
    void HandleConnectionStateChange(IMessagingConnectionContext*, const char* localAddress, int priority,
                                     bool connected) override
    {
        m_vEvents.push_back(std::string(connected ? "up " : "down ") + localAddress + " " + std::to_string(priority));
    }
    std::vector<std::string> m_vEvents;
};

// The arguments of one address announcement except the provider, in the order
// HandleNewNetworkAddress takes them.
struct SAddress
{
    const wchar_t* m_wszName;
    ENetworkInterfaceType m_enitType;
    int m_iPriority;
    const char* m_szAddress;
};

// The smaller number is the better priority: eth0 with 1 beats wlan0 with 2, and both beat ppp0
// with 7.
const SAddress kEth0{L"eth0", ENIT_ETHERNET, 1, "127.0.0.2"};
const SAddress kWlan0{L"wlan0", ENIT_WIFI, 2, "127.0.0.3"};
const SAddress kPpp0{L"ppp0", ENIT_CELLULAR, 7, "127.0.0.4"};

// Starts each test with a prioritizing connection over any transport. Tests that need another
// policy or protocol change it before they announce the addresses concerned.
class AutomaticConnectionTest : public ::testing::Test
{
protected:
    AutomaticConnectionTest()
    {
        m_pac = new AutoDeleteThreadObjectImpl<CAutomaticConnection>();
        // This reference is the fixture's own and is given back by the Release at the end of the
        // destructor.
        m_pac->AddRef();
        m_pac->SetConnectionsSet(&m_csSet);
        m_pac->SetProvider(&m_pdProvider);
        m_pac->SetLogger(&m_xlLogger);
        m_pac->SetTarget("127.0.0.9");
        // The first port is used for streams and the second for datagrams, as the checks of
        // m_iRemoteStreamPort and m_iRemoteDatagramPort show.
        m_pac->SetPorts(12654, 12655);
        m_pac->SetTransportProtocol(ETLP_ANY);
        m_pac->SetConnectionFormat(ECF_VUZ_BINARY_ZLIB);
        m_pac->SetUtilizationPolicy(ENIUP_PRIORITIZE);
        m_pac->SetConnectionProbe(&m_pdProbe);
        m_pac->SetProtocol(&m_hub);
        // The providers map's announcement of every current address.
        m_hub.m_fnApply = [this](INetworkConnectionsProvider* provider, INetworkAddressChangesListener* listener) {
            // The list is read when the replay runs, not when the function is set, so a test can
            // change m_vAddresses between two replays.
            for (const SAddress& address : m_vAddresses)
                listener->HandleNewNetworkAddress(provider, address.m_wszName, address.m_enitType,
                                                  address.m_iPriority, address.m_szAddress);
        };
    }
    ~AutomaticConnectionTest() override
    {
        // The object gives up its paths first, then the set ends its connections. The probes are
        // cleared before the Release so that no context of the hub can report to an object that
        // may be gone.
        m_pac->Disconnect();
        m_csSet.DisconnectAll();
        for (CContextDouble* context : m_hub.m_vCreated)
            context->SetConnectionProbe(nullptr);
        m_pac->Release();
    }

    // Goes straight to the object, so the hub's count of replays, m_iApplied, is not involved.
    void Announce(const SAddress& address)
    {
        m_pac->HandleNewNetworkAddress(&m_pdProvider, address.m_wszName, address.m_enitType, address.m_iPriority,
                                       address.m_szAddress);
    }
    // The index is the order of creation and also counts contexts that have since been dropped.
    // Too large an index gives nullptr instead of reading past the vector.
    CContextDouble* Created(size_t i) { return i < m_hub.m_vCreated.size() ? m_hub.m_vCreated[i] : nullptr; }

    // Members are destroyed in reverse order, so the provider double outlives the hub and the
    // connections set that work with it.
    CProviderDouble m_pdProvider;
    CTestConnectionHub m_hub;
    CConnectionsSet m_csSet;
    CStaticStickyImpl<CProbeDouble> m_pdProbe;
    testsupport::CKeepingLogger m_xlLogger;
    CAutomaticConnection* m_pac;
    std::vector<SAddress> m_vAddresses;
};

} // namespace

// Label "threads": AutomaticConnectionTest.*
// Every address gets a context while nothing is connected; the better path replaces the worse
// one, a worse one that connects later is dropped, and the paths stay as they are.
TEST_F(AutomaticConnectionTest, PrioritizeKeepsThePathOfTheSmallestPriority)
{
    // The order of this list makes Created(0) the eth0 context and Created(1) the wlan0 one.
    m_vAddresses = {kEth0, kWlan0};
    m_hub.ApplyNetworkAddresses(&m_pdProvider, m_pac);
    ASSERT_EQ(2u, m_hub.m_vCreated.size());
    CContextDouble* eth = Created(0);
    CContextDouble* wlan = Created(1);
    EXPECT_EQ(1, eth->m_iPriority);
    EXPECT_EQ(ENIT_ETHERNET, eth->m_enitType);
    EXPECT_EQ("127.0.0.2", eth->m_sLocalAddress);
    EXPECT_EQ(L"eth0", eth->m_wsInterfaceName);
    EXPECT_EQ(12655, eth->m_iRemoteDatagramPort);
    EXPECT_EQ(ECF_VUZ_BINARY_ZLIB, eth->m_ecfFormat);
    EXPECT_TRUE(eth->m_bOutgoing);
    EXPECT_TRUE(eth->m_bPacketStream);
    // The contexts report to the object under test, which passes on to m_pdProbe what its own user
    // should hear. The cast selects the matching base, because the object implements several
    // interfaces.
    EXPECT_EQ(static_cast<IConnectionProbe*>(m_pac), eth->m_picpProbe);
    EXPECT_EQ(45, eth->m_iDisconnectionTime);
    EXPECT_EQ(1, eth->m_iOneSecondCalls.load()); // started at once
    EXPECT_GT(eth->GetIndex(), 0);
    EXPECT_EQ(2, m_csSet.GetNumConnections());

    // The worse address connects first, so the current priority is 2 until eth0 comes up.
    wlan->ReportConnected(true);
    EXPECT_EQ(1, m_pac->GetConnectionsCount());
    EXPECT_EQ(2, m_pac->GetCurrentPriority());
    EXPECT_EQ(static_cast<IHasPreferredConnectionContext*>(m_pac), wlan->m_phpccPreferred);
    EXPECT_EQ(0, eth->m_iDisconnects.load()); // a better one may still come

    // Priority 1 beats 2: the wlan0 path is disconnected and loses its link for preferred
    // contexts. The count stays 1, since one path replaces the other.
    eth->ReportConnected(true);
    EXPECT_EQ(1, wlan->m_iDisconnects.load());
    EXPECT_EQ(nullptr, wlan->m_phpccPreferred);
    EXPECT_EQ(1, m_pac->GetConnectionsCount());
    EXPECT_EQ(1, m_pac->GetCurrentPriority());
    // The probe heard the first path come; the swap to a better one is no loss.
    EXPECT_EQ((std::vector<std::string>{"up 127.0.0.3 2", "up 127.0.0.2 1"}), m_pdProbe.m_vEvents);

    // A worse context that connects now is dropped; the paths stay.
    CContextRef late;
    // Made by the test, not through the hub, with the same target but priority 7, to stand for an
    // attempt that finishes after a better path is up.
    late->Peer(&m_pdProvider, "127.0.0.9", 0, 12655, "127.0.0.4");
    late->m_iPriority = 7;
    late->SetConnectionProbe(m_pac);
    m_csSet.AddConnectionContext(late.Get());
    late->m_bReportOnDisconnect = false;
    // Here the reporting context itself is the one to go, exactly once, while the eth0 path keeps
    // count and priority at 1.
    late->ReportConnected(true);
    EXPECT_EQ(1, m_xlLogger.Count(L"Automatic disconnection by priority"));
    EXPECT_EQ(1, late->m_iDisconnects.load());
    EXPECT_EQ(1, m_pac->GetConnectionsCount());
    EXPECT_EQ(1, m_pac->GetCurrentPriority());
    late->SetConnectionProbe(nullptr);

    // While connected, a new address of a worse or equal priority opens nothing.
    size_t made = m_hub.m_vCreated.size();
    Announce(kPpp0);
    EXPECT_EQ(made, m_hub.m_vCreated.size());
    EXPECT_EQ(1, m_xlLogger.Count(L"Automatic connection found new lower priority network address"));
}

// Equal or worse contexts of the same target are dropped when a path connects; an address
// whose context already exists gets no second one.
TEST_F(AutomaticConnectionTest, ConnectedPathDropsOtherAttemptsOfItsStanding)
{
    // An attempt at the same target from another local address, with the same priority as eth0. It
    // never reports connected.
    CContextRef other;
    other->Peer(&m_pdProvider, "127.0.0.9", 0, 12655, "127.0.0.6");
    other->m_iPriority = 1;
    m_csSet.AddConnectionContext(other.Get());

    Announce(kEth0);
    // The repeated announcement must find the context of the first one: one context is created and
    // one record logged.
    Announce(kEth0);
    EXPECT_EQ(1u, m_hub.m_vCreated.size());
    EXPECT_EQ(1, m_xlLogger.Count(L"Automatic connection ignoring existing context"));

    // Equal standing is enough to be dropped, but the context that just connected must not count
    // among the others. In the test before, the better eth0 attempt was left running when wlan0
    // connected.
    Created(0)->ReportConnected(true);
    EXPECT_EQ(1, other->m_iDisconnects.load());
    EXPECT_EQ(0, Created(0)->m_iDisconnects.load());
    EXPECT_EQ(1, m_xlLogger.Count(L"Connections disconnected by priority"));
}

// The only path's address goes: the path is disconnected, the probe hears it, and every
// remaining address is tried again.
TEST_F(AutomaticConnectionTest, LosingTheOnlyPathTriesEveryAddressAgain)
{
    m_vAddresses = {kEth0};
    m_hub.ApplyNetworkAddresses(&m_pdProvider, m_pac);
    CContextDouble* eth = Created(0);
    eth->ReportConnected(true);

    // Changed before the loss is reported, because handling the loss replays the addresses at once
    // and eth0 must no longer be among them.
    m_vAddresses = {kWlan0};
    m_pac->HandleNetworkAddressLoss(&m_pdProvider, L"eth0", ENIT_ETHERNET, 1, "127.0.0.2");
    EXPECT_EQ(1, eth->m_iDisconnects.load());
    EXPECT_EQ((std::vector<std::string>{"up 127.0.0.2 1", "down 127.0.0.2 1"}), m_pdProbe.m_vEvents);
    // With no path left the priority reads -1, which cannot be mistaken for one of the priorities
    // used here.
    EXPECT_EQ(-1, m_pac->GetCurrentPriority());
    EXPECT_EQ(0, m_pac->GetConnectionsCount());
    // One replay is the test's own call at the start, the second is the retry the loss caused.
    EXPECT_EQ(2, m_hub.m_iApplied);
    ASSERT_EQ(2u, m_hub.m_vCreated.size());
    EXPECT_EQ("127.0.0.3", Created(1)->m_sLocalAddress);

    // A loss of an address without a path changes nothing.
    m_pac->HandleNetworkAddressLoss(&m_pdProvider, L"wlan0", ENIT_WIFI, 2, "127.0.0.3");
    // Created(1) exists but never reported connected, so it is an attempt and not a path, and the
    // loss leaves it running.
    EXPECT_EQ(0, Created(1)->m_iDisconnects.load());
}

// With all paths kept, the preferred path is by round-trip time and queue delay when any
// queue waits, else random; one path answers for itself.
TEST_F(AutomaticConnectionTest, AllTogetherKeepsEveryPathAndSpreadsTraffic)
{
    m_pac->SetUtilizationPolicy(ENIUP_ALL_TOGETHER);
    m_vAddresses = {kEth0, kWlan0, kPpp0};
    m_hub.ApplyNetworkAddresses(&m_pdProvider, m_pac);
    ASSERT_EQ(3u, m_hub.m_vCreated.size());
    CContextDouble* eth = Created(0);
    CStickyScope scope;
    // Only eth0 is up here, so the next call gets back the very context it passed in, even though
    // Created(2) is not connected.
    eth->ReportConnected(true);
    // One path: the asking context itself, whatever it is.
    EXPECT_EQ(Created(2), m_pac->GetPreferredConnectionContext(Created(2), scope));
    // Nothing was chosen from among several paths, so the scope is left without a context to hold.
    EXPECT_EQ(nullptr, scope.m_p);
    Created(1)->ReportConnected(true);
    Created(2)->ReportConnected(true);
    EXPECT_EQ(3, m_pac->GetConnectionsCount());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0, Created(i)->m_iDisconnects.load());

    std::set<IMessagingConnectionContext*> chosen;
    // If three paths are equally likely, the chance that 300 draws miss one of them is below 1 in
    // 10^52, so the check on the set's size does not fail by bad luck.
    for (int i = 0; i < 300; ++i)
        chosen.insert(m_pac->GetPreferredConnectionContext(eth, scope));
    EXPECT_EQ(3u, chosen.size());

    // The waiting queue of Created(1) switches the choice from random to scored. The sums are 900,
    // 500 + 600 = 1100 and 1000, so Created(0) wins although Created(1) has the shortest round
    // trip.
    Created(0)->m_llRoundTrip = 900;
    Created(1)->m_llRoundTrip = 500;
    Created(1)->m_llQueueDelay = 600;
    Created(2)->m_llRoundTrip = 1000;
    EXPECT_EQ(Created(0), m_pac->GetPreferredConnectionContext(eth, scope));
    // With several paths the scope refers to the chosen context, so it stays held while the caller
    // uses it.
    EXPECT_EQ(static_cast<ISticky*>(Created(0)), scope.m_p);

    Created(0)->m_dSaturation = 0.5;
    Created(1)->m_dSaturation = 1.0;
    // This is the mean of the two values set here, (0.5 + 1.0) / 2.
    EXPECT_DOUBLE_EQ(0.75, m_pac->GetAverageQueueSaturation());
    // The shortest delay counts, not the 600 that waits on Created(1).
    EXPECT_EQ(0, m_pac->GetShortestOutputQueueDelayTime());

    // Paths that go leave the others; the last one's loss is told, with no new attempts.
    Created(0)->ReportConnected(false);
    Created(1)->ReportConnected(false);
    EXPECT_EQ(1, m_pac->GetConnectionsCount());
    Created(2)->ReportConnected(false);
    EXPECT_EQ("down 127.0.0.4 7", m_pdProbe.m_vEvents.back());
    // Still only the test's own replay, whereas losing the address of the only path under
    // ENIUP_PRIORITIZE brought the count to 2.
    EXPECT_EQ(1, m_hub.m_iApplied);
    EXPECT_EQ(-1, m_pac->GetAverageQueueSaturation());
}

// The most available of several paths, in the 32-bit arithmetic of its scores.
TEST(LocalAddressConnectionMapTest, MostAvailablePath)
{
    struct SPath
    {
        int m_iQueue;
        long long m_llRoundTrip;
        long long m_llDelay;
    };
    struct SCase
    {
        const char* m_szName;
        std::vector<SPath> m_vPaths; // addresses "10.0.0.1", "10.0.0.2", ... in this order
        int m_iExpected;
    };
    // After the shift by 10 this leaves 2^32 + 1, whose low 32 bits are 1. The path then scores 3
    // * 1 = 3 against 2 * 2 = 4 and wins; without the cut to 32 bits it would lose.
    const long long kWrapped = (1LL << 32) + 1; // only its low 32 bits count after the shift
    // The lowest score wins. With a delay on any path the score is round trip plus delay: 500,
    // 1100 and 50 choose index 2. Otherwise it is queue length times the shifted round trip: 1000
    // * 1024 = 1024000 beats 10 * 2^20 = 10485760, so both paths must share one shift. In the
    // wrapping case 50000 * 50000 = 2500000000 turns into -1794967296 and beats 1.
    const std::vector<SCase> cases = {
        {"delay: smallest round trip plus delay over all paths", {{0, 500, 0}, {0, 1000, 100}, {0, 50, 0}}, 2},
        {"delay: tie goes to the earlier path", {{0, 100, 50}, {0, 150, 0}}, 0},
        {"size: shift 10 below 2^21 ns", {{1000, 1 << 20, 0}, {10, 1 << 30, 0}}, 0},
        {"size: shift 20 above 2^21 ns", {{100, 3000000, 0}, {1, 500000000, 0}}, 0},
        {"size: a path without round trip scores 0", {{5, 0, 0}, {1, 4096, 0}}, 0},
        {"size: plain queue lengths without any round trip", {{5, 0, 0}, {3, 0, 0}}, 1},
        {"size: the 32-bit product wraps negative", {{1, 1024, 0}, {50000, 50000LL << 10, 0}}, 1},
        {"size: low 32 bits of the shifted round trip", {{3, kWrapped << 10, 0}, {2, 2LL << 10, 0}}, 0},
        {"size: tie goes to the earlier path", {{2, 2048, 0}, {1, 4096, 0}}, 0},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.m_szName);
        CLocalAddressConnectionMap map;
        std::vector<CContextDouble*> contexts;
        for (size_t i = 0; i < test.m_vPaths.size(); ++i)
        {
            CContextDouble* context = new CCountedContext();
            context->m_iWriteQueue = test.m_vPaths[i].m_iQueue;
            context->m_llRoundTrip = test.m_vPaths[i].m_llRoundTrip;
            context->m_llQueueDelay = test.m_vPaths[i].m_llDelay;
            // Below ten paths the text order of these addresses equals the order of insertion, so
            // "earlier path" in the tie cases means the same either way.
            map.Set("10.0.0." + std::to_string(i + 1), context);
            contexts.push_back(context);
        }
        EXPECT_EQ(contexts[static_cast<size_t>(test.m_iExpected)], map.GetMostAvailableContext());
    }
}

// Disconnect leaves the guest channel and the streams it fed, stops those streams at their
// devices, unregisters from the address changes and ends every path; afterwards reports and
// announcements change nothing.
TEST_F(AutomaticConnectionTest, DisconnectLeavesEverythingItWasPartOf)
{
    CGuestChannelsMapDouble guests;
    CStreamingMapDouble streams;
    // Two sources on different devices, so that the checks can tell whether both are stopped and
    // in which order.
    SStreamSource first, second;
    first.m_iDeviceID = 5;
    second.m_iDeviceID = 6;
    streams.m_vSources = {first, second};
    CGuestChannelDouble* channel = new CCountedGuestChannel(77u);
    CStickyScope holdChannel(channel);
    m_pac->SetGuestChannelsMap(&guests);
    m_pac->SetStreamingMap(&streams);
    m_pac->SetGuestMonitorChannel(channel);
    CMonitorIdentification identification;
    identification.m_wsUserName = L"relay";
    m_pac->SetMonitorIdentification(&identification);

    // The channel, buffer and user name are checked on the context right after this call, before
    // it connects, so they have to be set on the object beforehand.
    Announce(kEth0);
    CContextDouble* eth = Created(0);
    EXPECT_EQ(77u, eth->m_uiGuestChannel);
    EXPECT_EQ(channel->GetReliableSendingBuffer(), eth->m_pcssBuffer);
    EXPECT_EQ(1, channel->m_iAttached);
    EXPECT_EQ(L"relay", eth->m_wsUserName);
    eth->ReportConnected(true);

    // One call must undo every link: guest 77 leaves the channels map, the streams are asked once
    // for that guest as target, and both devices they name are stopped.
    m_pac->Disconnect();
    EXPECT_EQ((std::vector<unsigned int>{77}), guests.m_vRemoved);
    ASSERT_EQ(1u, streams.m_vTargets.size());
    EXPECT_EQ(SStreamTarget::KIND_GUEST, streams.m_vTargets[0].m_iKind);
    EXPECT_EQ(77u, streams.m_vTargets[0].m_uiIdentifier);
    EXPECT_EQ((std::vector<int>{5, 6}), m_hub.m_vStopped);
    // The listener must be removed as the same interface pointer, which is why the vector is typed
    // by interface.
    EXPECT_EQ((std::vector<INetworkAddressChangesListener*>{m_pac}), m_hub.m_vRemoved);
    EXPECT_EQ(1, eth->m_iDisconnects.load());
    EXPECT_EQ(nullptr, eth->m_phpccPreferred);
    EXPECT_EQ(0, m_pac->GetConnectionsCount());

    Announce(kWlan0);
    EXPECT_EQ(1u, m_hub.m_vCreated.size());
    CContextRef late;
    // Even a context that names the object as its probe and reports connected must not become a
    // path any more.
    late->SetConnectionProbe(m_pac);
    late->ReportConnected(true);
    EXPECT_EQ(0, m_pac->GetConnectionsCount());
    late->SetConnectionProbe(nullptr);
}

// A TCP path: a connection object from the provider bound to the local address, the format
// and secure flag of the connection, the request's parameters. A UDP path whose sender cannot
// be had is dropped; so is everything while the hub shuts down.
TEST_F(AutomaticConnectionTest, PathKindsAndRefusals)
{
    // Only the address of this variable matters: it has to arrive unchanged in the context.
    int parameters = 0;
    m_pac->SetTransportProtocol(ETLP_TCP);
    m_pac->SetConnectionFormat(ECF_HTTP);
    m_pac->SetSecure(true);
    m_pac->SetConnectionParameters(&parameters);
    Announce(kEth0);
    ASSERT_EQ(1u, m_hub.m_vCreated.size());
    ASSERT_EQ(1u, m_pdProvider.m_vConnections.size());
    EXPECT_EQ("127.0.0.2", m_pdProvider.m_vConnections[0]->m_sLocal);
    EXPECT_EQ(L"eth0", m_pdProvider.m_vConnections[0]->m_wsName);
    CContextDouble* tcp = Created(0);
    EXPECT_EQ(ETLP_TCP, tcp->m_etlpProtocol);
    EXPECT_EQ(ECF_HTTP, tcp->m_ecfFormat);
    EXPECT_TRUE(tcp->m_bSecureStream);
    EXPECT_EQ(12654, tcp->m_iRemoteStreamPort);
    EXPECT_EQ(&parameters, tcp->m_pParameters);
    EXPECT_EQ(1, tcp->m_iOneSecondCalls.load());

    // The setters act on contexts made from now on; the TCP path above stays in the set and
    // accounts for the count of 1 below.
    m_pac->SetTransportProtocol(ETLP_UDP);
    m_pac->SetSecure(false);
    // The hub still makes this context, as Created(1), but without a sender it does not stay in
    // the set.
    m_hub.m_fnSetUp = [](CContextDouble& c) { c.m_bSenderAvailable = false; };
    Announce(kWlan0);
    EXPECT_EQ(1, m_csSet.GetNumConnections());
    m_hub.m_fnSetUp = [](CContextDouble& c) { c.m_bStartConversation = true; };
    // The same address can be tried again because the failed context is gone from the set. The new
    // one is Created(2), as the dropped one keeps its index.
    Announce(kWlan0);
    CContextDouble* udp = Created(2);
    EXPECT_FALSE(udp->m_bPacketStream);
    // This path begins with a conversation start in place of the immediate one-second call the
    // other paths got.
    EXPECT_EQ(0, udp->m_iOneSecondCalls.load());
    EXPECT_EQ(1, udp->m_iConversationStarts.load());

    m_hub.m_bShuttingDown = true;
    Announce(kPpp0);
    // The three are the TCP context, the dropped datagram one and its successor; ppp0 adds none.
    EXPECT_EQ(3u, m_hub.m_vCreated.size());
}

// A new path on the same local address takes that address's place; when the old one then
// reports its end, the new one stays a path.
TEST_F(AutomaticConnectionTest, OldPathOnAnAddressDoesNotTakeTheNewOneWithIt)
{
    // Both contexts have priority 1, and keeping all paths leaves the shared local address as the
    // only reason for one to replace the other.
    m_pac->SetUtilizationPolicy(ENIUP_ALL_TOGETHER);
    Announce(kEth0);
    CContextDouble* old = Created(0);
    old->ReportConnected(true);
    CContextRef renewed;
    renewed->Peer(&m_pdProvider, "127.0.0.9", 0, 12655, "127.0.0.2", L"eth0");
    renewed->m_iPriority = 1;
    renewed->SetConnectionProbe(m_pac);
    m_csSet.AddConnectionContext(renewed.Get());
    renewed->ReportConnected(true);
    EXPECT_EQ(1, m_pac->GetConnectionsCount());

    // The end is reported by a context that no longer holds the address. Removing by address alone
    // would take the new path away and leave 0.
    old->ReportConnected(false);
    EXPECT_EQ(1, m_pac->GetConnectionsCount());
    CStickyScope scope;
    EXPECT_EQ(renewed.Get(), m_pac->GetPreferredConnectionContext(renewed.Get(), scope));
    // Losing the address disconnects the renewed context, which shows that the entry really refers
    // to it and not to the old one.
    m_pac->HandleNetworkAddressLoss(&m_pdProvider, L"eth0", ENIT_ETHERNET, 1, "127.0.0.2");
    EXPECT_EQ(1, renewed->m_iDisconnects.load());
    EXPECT_EQ("down 127.0.0.2 1", m_pdProbe.m_vEvents.back());
    renewed->SetConnectionProbe(nullptr);
}

// The paths' connection engines report from their own threads while senders ask for the
// most available path: the paths stay whole, and once every path has gone down none is left.
TEST_F(AutomaticConnectionTest, StateReportsAndQueriesFromSeveralThreads)
{
    m_pac->SetUtilizationPolicy(ENIUP_ALL_TOGETHER);
    // The probe double appends to a plain vector without a lock, so it must not hear reports from
    // three threads.
    m_pac->SetConnectionProbe(nullptr);
    m_vAddresses = {kEth0, kWlan0, kPpp0};
    m_hub.ApplyNetworkAddresses(&m_pdProvider, m_pac);
    ASSERT_EQ(3u, m_hub.m_vCreated.size());

    // No context is created after this point, so the threads can read the hub's list of contexts
    // without a lock.
    std::atomic<bool> done{false};
    std::thread senders([&] {
        while (!done.load())
        {
            CStickyScope scope;
            IMessagingConnectionContext* path = m_pac->GetPreferredConnectionContext(Created(0), scope);
            // The answer may change from call to call. The asking context is a valid result too,
            // so only another context is checked for being one of the three.
            if (path && path != Created(0))
            {
                EXPECT_TRUE(path == Created(1) || path == Created(2));
            }
            EXPECT_LE(m_pac->GetConnectionsCount(), 3);
            m_pac->GetAverageQueueSaturation();
            m_pac->GetShortestOutputQueueDelayTime();
        }
    });
    std::vector<std::thread> engines;
    // Each thread drives its own context and ends on a down report, which is why no path may be
    // left at the end whatever the interleaving.
    for (size_t i = 0; i < 3; ++i)
        engines.emplace_back([this, i] {
            for (int round = 0; round < 300; ++round)
            {
                Created(i)->ReportConnected(true);
                Created(i)->ReportConnected(false);
            }
        });
    for (std::thread& engine : engines)
        engine.join();
    // Set after the engines have finished, so that queries run against changing paths the whole
    // time; the checks below wait for the sender thread as well.
    done = true;
    senders.join();

    EXPECT_EQ(0, m_pac->GetConnectionsCount());
    EXPECT_EQ(-1, m_pac->GetCurrentPriority());
    // A path that went down must also have lost its link back to the object for choosing a
    // preferred context.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(nullptr, Created(i)->m_phpccPreferred);
}
