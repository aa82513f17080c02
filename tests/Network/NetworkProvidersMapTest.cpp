#include "Network/NetworkProvidersMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Support/DatagramTestSupport.h"
#include "FakeAddressSource.h"
#include "Support/KeepingLogger.h"
#include "Support/MessagingContextDouble.h"
#include "Support/ReservedPort.h"
#include "Network/ConnectionsSet.h"
#include "Network/SocketConnectionsProvider.h"
#include "NetworkNamespace.h"
#include "RecordingAddressListener.h"
#include "Runtime/Scheduler.h"

using namespace context_test;

namespace
{

// A provider whose interface list reads the test's address records and whose listeners are
// real sockets served by input threads.
class CMapTestProvider : public INetworkConnectionsProvider
{
public:
    explicit CMapTestProvider(CSocketTrafficListener* traffic) : m_pstlTraffic(traffic), m_pniList(this, &m_fasSource)
    {
    }

    IInternetConnection* CreateConnectionObject() override { return nullptr; }
    IConnectionsListener* AcceptConnections(const char*, int*, IConnectionProtocolManagement*) override
    {
        return nullptr;
    }
    IPacketsReceiver* AcceptPackets(const wchar_t* interfaceName, const char* address, int* port, bool multicast,
                                    IPacketParser* parser) override
    {
        ++m_iAccepts;
        CDatagramsListener* listener = new AutoDeleteThreadObjectImpl<CDatagramsListener>();
        CStickyScope hold(static_cast<IPacketsReceiver*>(listener));
        listener->SetProvider(this, m_pstlTraffic);
        listener->SetParser(parser);
        if (!listener->StartListener(interfaceName, address, port ? *port : 0, false, multicast))
        {
            listener->Disconnect();
            return nullptr;
        }
        if (port && *port == 0)
            *port = listener->GetPortNumber();
        return listener;
    }
    IPacketsSender* CreatePacketsSender() override { return nullptr; }
    void SetTextLogger(ITextLogger*) override {}
    int ReconnectNetwork() override { return 0; }
    bool IsNetworkActive() override { return true; }
    int GetExternalBufferingRequirements() override { return 0; }
    int UpdateLocalIPAddresses() override { return ++m_iAddressUpdates; }
    bool IsLocalIPAddress(const char*) override { return false; }
    bool GetLocalIPAddress(int, char*) override { return false; }
    INetworkInterfaces* GetNetworkInterfaces() override { return m_bHasList ? &m_pniList : nullptr; }
    void GetDNSAddresses(const wchar_t*, const char*, CStringsVector&) override {}
    int GetInterfaceType() override { return 0; }

    void SetRecords(const std::vector<SFakeRecord>& records)
    {
        m_fasSource.m_vfrRecords = records;
    }

    CSocketTrafficListener* m_pstlTraffic;
    CFakeAddressSource m_fasSource;
    CPosixNetworkInterfaces m_pniList;
    bool m_bHasList = true;
    int m_iAccepts = 0;
    int m_iAddressUpdates = 0;
};

// Remembers the listening address of every datagram.
class CAddressParser : public IPacketParser
{
public:
    void ProcessPacket(IPacketsReceiver* receiver, INetworkConnectionsProvider*, const char*, int, const void*, int,
                       IReturnablePacket* packet) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vAddresses.push_back(receiver->GetListenAddress());
        if (packet)
            packet->ReturnPacket();
    }
    IReturnablePacket* AllocatePacketBuffer(void**, int*) override { return nullptr; }

    int Count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return static_cast<int>(m_vAddresses.size());
    }
    bool Heard(const std::string& address)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return std::find(m_vAddresses.begin(), m_vAddresses.end(), address) != m_vAddresses.end();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_vAddresses;
};

// A change listener that also counts being told to stop.
class CStoppableListener : public CRecordingAddressListener
{
public:
    void Disconnect() override { ++m_iDisconnects; }
    int m_iDisconnects = 0;
};

// True when a datagram to the address and port reaches the parser.
bool Arrives(CAddressParser& parser, const char* address, int port)
{
    int before = parser.Count();
    datagram_test::CUdpSocket sender("127.0.0.1", 0);
    sender.SendTo("x", 1, address, port);
    return datagram_test::WaitFor([&] { return parser.Count() > before; }, 300);
}

bool Reaches(CAddressParser& parser, const char* address, int port)
{
    datagram_test::CUdpSocket sender("127.0.0.1", 0);
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        sender.SendTo("x", 1, address, port);
        if (datagram_test::WaitFor([&] { return parser.Heard(address); }, 300))
            return true;
    }
    return false;
}

class NetworkProvidersMapTest : public ::testing::Test
{
protected:
    NetworkProvidersMapTest() : m_mtpProvider(&m_stlTraffic), m_itInput(&m_stlTraffic, 1)
    {
        m_npmMap.SetConnectionsSet(&m_csSet);
        m_npmMap.SetLogger(&m_xlLogger);
    }
    ~NetworkProvidersMapTest() override
    {
        m_npmMap.DisconnectEverything();
        m_itInput.Stop();
    }

    void Records(const std::vector<SFakeRecord>& records)
    {
        m_mtpProvider.SetRecords(records);
    }

    CSocketTrafficListener m_stlTraffic;
    CMapTestProvider m_mtpProvider;
    datagram_test::CInputThreads m_itInput;
    testsupport::CKeepingLogger m_xlLogger;
    // The port of the tests that choose one: the test's addresses share it.
    testsupport::CReservedPort m_rpPort;
    CConnectionsSet m_csSet;
    CNetworkProvidersMap m_npmMap;
    CAddressParser m_apParser;
};

} // namespace

// Label "threads": NetworkProvidersMapTest.*
// Start-up on two local addresses opens one socket on each with the requested port; the
// three-second test then follows the addresses: a new one gets its listener and is announced
// before a lost one is, whose listener closes and whose connections are disconnected.
TEST_F(NetworkProvidersMapTest, ListenersFollowTheLocalAddresses)
{
    Records({Record("eth7", kUp, "127.0.0.2"), Record("wlan7", kUp, "127.0.0.3")});
    m_mtpProvider.m_pniList.Update();
    CStaticStickyImpl<CStoppableListener> listener;
    m_npmMap.AddChangesListener(&m_mtpProvider, &listener);
    EXPECT_TRUE(listener.m_vsEvents.empty());

    int port = m_rpPort.Port();
    ASSERT_NE(0, port);
    int requested = port;
    ASSERT_TRUE(m_npmMap.StartDatagramsListener(&m_mtpProvider, nullptr, "", requested, &m_apParser));
    EXPECT_EQ(port, requested);
    EXPECT_EQ(port, m_npmMap.GetDatagramListeningPortForAddress(&m_mtpProvider, nullptr, "127.0.0.2"));
    EXPECT_EQ(port, m_npmMap.GetDatagramListeningPortForAddress(&m_mtpProvider, L"wlan7", "127.0.0.3"));
    EXPECT_TRUE(Reaches(m_apParser, "127.0.0.2", port));
    EXPECT_TRUE(Reaches(m_apParser, "127.0.0.3", port));

    // A connection that uses the address about to go.
    CContextRef onLost;
    onLost->Peer(&m_mtpProvider, "127.0.0.9", 0, 12655, "127.0.0.3");
    m_csSet.AddConnectionContext(onLost.Get());

    CScheduler* scheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    CStickyScope holdScheduler(scheduler);
    int before = m_xlLogger.Size();
    Records({Record("eth7", kUp, "127.0.0.2"), Record("eth8", kUp, "127.0.0.4")});
    m_npmMap.RescheduleChangesTest(scheduler, 0);
    scheduler->Poll();

    EXPECT_EQ((std::vector<std::string>{"new eth8 2 1 127.0.0.4", "loss wlan7 3 2 127.0.0.3"}), listener.m_vsEvents);
    EXPECT_EQ(1, m_mtpProvider.m_iAddressUpdates);
    IBaseLogger::Severity severity = IBaseLogger::SEV_UNDEFINED;
    int listening = m_xlLogger.Find(L"Listening to packets (automatically)", before, &severity);
    EXPECT_GE(listening, 0);
    EXPECT_EQ(IBaseLogger::SEV_WARNING, severity);
    int lost = m_xlLogger.Find(L"Lost local address", before);
    int closing = m_xlLogger.Find(L"Disconnecting packets receiver", before);
    int contexts = m_xlLogger.Find(L"Connection contexts disconnected", before);
    int detected = m_xlLogger.Find(L"Network changes detected", before);
    EXPECT_LT(listening, lost);
    EXPECT_LT(lost, closing);
    EXPECT_LT(closing, contexts);
    EXPECT_LT(contexts, detected);
    EXPECT_EQ(1, onLost->m_iDisconnects.load());
    EXPECT_EQ(0, m_csSet.GetNumConnections());

    EXPECT_EQ(port, m_npmMap.GetDatagramListeningPortForAddress(&m_mtpProvider, nullptr, "127.0.0.4"));
    EXPECT_EQ(0, m_npmMap.GetDatagramListeningPortForAddress(&m_mtpProvider, nullptr, "127.0.0.3"));
    EXPECT_TRUE(Reaches(m_apParser, "127.0.0.4", port));

    // The next run is due 3 seconds after this one ended.
    long long wait = 0;
    ASSERT_TRUE(scheduler->GetTimeToNextTask(wait));
    EXPECT_GT(wait, 2500000);
    EXPECT_LE(wait, 3000000);

    // A run with nothing changed opens, closes, announces and logs nothing.
    int accepts = m_mtpProvider.m_iAccepts;
    before = m_xlLogger.Size();
    m_npmMap.RescheduleChangesTest(scheduler, 0);
    m_npmMap.RescheduleChangesTest(scheduler, 0);
    EXPECT_EQ(1, scheduler->CountPresentPendingTasks());
    scheduler->Poll();
    EXPECT_EQ(2u, listener.m_vsEvents.size());
    EXPECT_EQ(before, m_xlLogger.Size());
    EXPECT_EQ(accepts, m_mtpProvider.m_iAccepts);

    // Shutting the provider down closes the sockets and stops the change listeners.
    m_npmMap.DisconnectEverything();
    EXPECT_EQ(1, listener.m_iDisconnects);
    EXPECT_EQ(0, m_npmMap.GetDatagramListeningPortForAddress(&m_mtpProvider, nullptr, "127.0.0.2"));
    EXPECT_FALSE(Arrives(m_apParser, "127.0.0.2", port));
    scheduler->AbortAll();
}

// An address that changes within one run is one new and one lost address, new first; so is
// an address that moves to another interface name.
TEST_F(NetworkProvidersMapTest, NewAddressesAreAnnouncedBeforeLosses)
{
    Records({Record("eth7", kUp, "127.0.0.2"), Record("wlan7", kUp, "127.0.0.3")});
    m_mtpProvider.m_pniList.Update();
    CStaticStickyImpl<CStoppableListener> listener;
    m_npmMap.AddChangesListener(&m_mtpProvider, &listener);
    m_npmMap.AddChangesListener(&m_mtpProvider, &listener); // once is enough

    Records({Record("eth7", kUp, "127.0.0.5"), Record("tun7", kUp, "127.0.0.3")});
    EXPECT_EQ(2, m_npmMap.TestNetworkChanges());
    EXPECT_EQ((std::vector<std::string>{"new eth7 2 1 127.0.0.5", "new tun7 5 6 127.0.0.3", "loss eth7 2 1 127.0.0.2",
                                        "loss wlan7 3 2 127.0.0.3"}),
              listener.m_vsEvents);

    // Everything current, as new, to a listener that need not be registered.
    CStaticStickyImpl<CRecordingAddressListener> asked;
    m_npmMap.HandleAllNetworkAddressesAsNew(&m_mtpProvider, &asked);
    EXPECT_EQ((std::vector<std::string>{"new eth7 2 1 127.0.0.5", "new tun7 5 6 127.0.0.3"}), asked.m_vsEvents);

    m_npmMap.RemoveChangesListener(&m_mtpProvider, &asked); // not registered: nothing
    m_npmMap.RemoveChangesListener(&m_mtpProvider, &listener);
    Records({});
    EXPECT_EQ(2, m_npmMap.TestNetworkChanges());
    EXPECT_EQ(4u, listener.m_vsEvents.size());
}

// Not one socket could be opened for the every-address request: a failure, logged at Error.
// One address that works is enough.
TEST_F(NetworkProvidersMapTest, EveryAddressRequestFailsWhenNoListenerOpens)
{
    // A poll in progress keeps a closed socket bound until it returns, and this test opens a
    // listener again on the port its own closed one had: nothing polls here.
    m_itInput.Stop();
    // 192.0.2.0/24 is on no interface of this host: binding to it fails.
    Records({Record("eth7", kUp, "192.0.2.7")});
    m_mtpProvider.m_pniList.Update();
    int port = m_rpPort.Port();
    ASSERT_NE(0, port);
    IBaseLogger::Severity severity = IBaseLogger::SEV_UNDEFINED;
    EXPECT_FALSE(m_npmMap.StartDatagramsListener(&m_mtpProvider, nullptr, "", port, &m_apParser));
    EXPECT_GE(m_xlLogger.Find(L"Failed to start listening", 0, &severity), 0);
    EXPECT_EQ(IBaseLogger::SEV_ERROR, severity);

    // A sender for that address: its entry has no listener and there is no default one.
    int before = m_xlLogger.Size();
    EXPECT_EQ(nullptr, m_npmMap.CreatePacketsSender(&m_mtpProvider, L"eth7", "192.0.2.7"));
    int missingReceiver = m_xlLogger.Find(L"Missing packets receiver to create sender", before);
    int missingAddress = m_xlLogger.Find(L"Missing listen address to create sender", before);
    int missingDefault = m_xlLogger.Find(L"Missing default packets receiver", before);
    EXPECT_GE(missingReceiver, 0);
    EXPECT_LT(missingReceiver, missingAddress);
    EXPECT_LT(missingAddress, missingDefault);

    // An address that is not local, with binding on.
    before = m_xlLogger.Size();
    EXPECT_FALSE(m_npmMap.StartDatagramsListener(&m_mtpProvider, nullptr, "127.0.0.77", port, &m_apParser));
    EXPECT_GE(m_xlLogger.Find(L"Missing listen address", before), 0);

    Records({Record("eth7", kUp, "192.0.2.7"), Record("wlan7", kUp, "127.0.0.3")});
    m_npmMap.TestNetworkChanges();
    EXPECT_TRUE(m_npmMap.StartDatagramsListener(&m_mtpProvider, nullptr, "", port, &m_apParser));
    EXPECT_EQ(port, m_npmMap.GetDatagramListeningPortForAddress(&m_mtpProvider, nullptr, "127.0.0.3"));
}

TEST_F(NetworkProvidersMapTest, NoAddressesIsAFailureToo)
{
    m_mtpProvider.m_pniList.Update();
    int port = m_rpPort.Port();
    ASSERT_NE(0, port);
    EXPECT_FALSE(m_npmMap.StartDatagramsListener(&m_mtpProvider, nullptr, "", port, &m_apParser));
    // Later addresses still get listeners until the request is withdrawn.
    Records({Record("eth7", kUp, "127.0.0.2")});
    m_npmMap.TestNetworkChanges();
    EXPECT_EQ(port, m_npmMap.GetDatagramListeningPortForAddress(&m_mtpProvider, nullptr, "127.0.0.2"));
    m_npmMap.StopDatagramListeners(&m_mtpProvider, nullptr, "", 0);
    EXPECT_EQ(0, m_npmMap.GetDatagramListeningPortForAddress(&m_mtpProvider, nullptr, "127.0.0.2"));
}

// Without address binding there is one listener on every address, the default one, and
// senders and ports come from it. A port given with an address stops only its own listener.
TEST_F(NetworkProvidersMapTest, DefaultListenerWithoutAddressBinding)
{
    Records({Record("eth7", kUp, "127.0.0.2")});
    m_mtpProvider.m_pniList.Update();
    m_npmMap.EnableAddressBinding(false);
    EXPECT_EQ(nullptr, m_npmMap.FindServerProvider(0));
    int port = 0;
    ASSERT_TRUE(m_npmMap.StartDatagramsListener(&m_mtpProvider, nullptr, "", port, &m_apParser));
    EXPECT_NE(0, port);
    EXPECT_EQ(port, m_npmMap.GetDatagramListeningPortForAddress(&m_mtpProvider, nullptr, "127.0.0.2"));
    EXPECT_TRUE(Arrives(m_apParser, "127.0.0.2", port));
    CStickyScope sender(m_npmMap.CreatePacketsSender(&m_mtpProvider, nullptr, "127.0.0.2"));
    EXPECT_NE(nullptr, sender.m_p);
    EXPECT_TRUE(m_npmMap.FindOrAddPacketsReceiver(&m_mtpProvider, nullptr, "", &m_apParser));

    CStaticStickyImpl<CStoppableListener> server;
    m_npmMap.SetConnectionsServer(&m_mtpProvider, &server);
    EXPECT_EQ(&m_mtpProvider, m_npmMap.FindServerProvider(0));
    EXPECT_EQ(nullptr, m_npmMap.FindServerProvider(1));
    m_npmMap.StopDatagramListeners(&m_mtpProvider, nullptr, "", 0);
    EXPECT_EQ(0, m_npmMap.GetDatagramListeningPortForAddress(&m_mtpProvider, nullptr, "127.0.0.2"));
    m_npmMap.DisconnectEverything();
    EXPECT_EQ(1, server.m_iDisconnects);
    EXPECT_GE(m_xlLogger.Find(L"Disconnecting main server"), 0);
}

TEST_F(NetworkProvidersMapTest, AddressListenerStopsOnlyForItsPort)
{
    // A poll in progress keeps a closed socket bound until it returns, and this test opens a
    // listener again on the port its own closed one had: nothing polls here.
    m_itInput.Stop();
    Records({Record("eth7", kUp, "127.0.0.2")});
    m_mtpProvider.m_pniList.Update();
    int port = m_rpPort.Port();
    ASSERT_NE(0, port);
    ASSERT_TRUE(m_npmMap.StartDatagramsListener(&m_mtpProvider, nullptr, "", port, &m_apParser));
    m_npmMap.StopDatagramListeners(&m_mtpProvider, nullptr, "127.0.0.2", port + 1);
    EXPECT_EQ(port, m_npmMap.GetDatagramListeningPortForAddress(&m_mtpProvider, nullptr, "127.0.0.2"));
    m_npmMap.StopDatagramListeners(&m_mtpProvider, nullptr, "127.0.0.2", port);
    EXPECT_EQ(0, m_npmMap.GetDatagramListeningPortForAddress(&m_mtpProvider, nullptr, "127.0.0.2"));
    // An explicit start on the address opens it again, on the port asked for.
    int again = port;
    EXPECT_TRUE(m_npmMap.StartDatagramsListener(&m_mtpProvider, L"eth7", "127.0.0.2", again, &m_apParser));
    EXPECT_EQ(port, m_npmMap.GetDatagramListeningPortForAddress(&m_mtpProvider, nullptr, "127.0.0.2"));
    EXPECT_TRUE(m_npmMap.HasInterfaces());
}

// Label "threads": NetworkProvidersMapSystemTest.*
// The socket provider with the host's own interfaces, in a network namespace of the test:
// every address gets its socket on the server's datagram port, and the change test follows
// addresses added to and removed from an interface.
TEST(NetworkProvidersMapSystemTest, ListenersFollowTheInterfacesOfTheHost)
{
    CTestNetworkNamespace ns;
    SKIP_WITHOUT_NAMESPACE(ns);
    ASSERT_TRUE(ns.Ip("link set lo up"));
    ASSERT_TRUE(ns.Ip("link add eth7 type veth peer name eth8"));
    ASSERT_TRUE(ns.Ip("addr add 10.77.7.1/24 dev eth7"));
    ASSERT_TRUE(ns.Ip("link set eth7 up"));
    ASSERT_TRUE(ns.Ip("link set eth8 up"));

    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    provider.SetResolverFilePaths("", "", "");
    provider.SetSocketTrafficListener(&traffic);
    CConnectionsSet set;
    CNetworkProvidersMap map;
    map.SetConnectionsSet(&set);
    CAddressParser parser;
    ASSERT_TRUE(ns.RunInside([&]() {
        ASSERT_NE(nullptr, provider.GetNetworkInterfaces());
        provider.GetNetworkInterfaces()->Update();
        int port = 12655;
        EXPECT_TRUE(map.StartDatagramsListener(&provider, nullptr, "", port, &parser));
        EXPECT_EQ(12655, map.GetDatagramListeningPortForAddress(&provider, nullptr, "127.0.0.1"));
        EXPECT_EQ(12655, map.GetDatagramListeningPortForAddress(&provider, L"eth7", "10.77.7.1"));
    }));

    ASSERT_TRUE(ns.Ip("addr add 10.77.8.2/24 dev eth7"));
    ASSERT_TRUE(ns.Ip("addr del 10.77.7.1/24 dev eth7"));
    ASSERT_TRUE(ns.RunInside([&]() {
        EXPECT_EQ(2, map.TestNetworkChanges());
        EXPECT_EQ(12655, map.GetDatagramListeningPortForAddress(&provider, nullptr, "10.77.8.2"));
        EXPECT_EQ(0, map.GetDatagramListeningPortForAddress(&provider, nullptr, "10.77.7.1"));
        map.DisconnectEverything();
        EXPECT_EQ(0, map.GetDatagramListeningPortForAddress(&provider, nullptr, "127.0.0.1"));
    }));
    provider.SetSocketTrafficListener(nullptr);
}

// A map that goes leaves no test task behind on the scheduler it used.
TEST(NetworkProvidersMapLifeTest, DestructionRemovesThePendingTest)
{
    CScheduler* scheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    CStickyScope holdScheduler(scheduler);
    {
        CNetworkProvidersMap map;
        map.RescheduleChangesTest(scheduler, 0);
        EXPECT_EQ(1, scheduler->CountPresentPendingTasks());
    }
    EXPECT_EQ(0, scheduler->CountPresentPendingTasks());
    scheduler->Poll();
}

namespace
{

// Counts announcements; safe to call from several threads.
class CCountingAddressListener : public INetworkAddressChangesListener
{
public:
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    void Disconnect() override {}
    void HandleNewNetworkAddress(INetworkConnectionsProvider*, const wchar_t*, ENetworkInterfaceType, int,
                                 const char*) override
    {
        ++m_iNew;
    }
    void HandleNetworkAddressLoss(INetworkConnectionsProvider*, const wchar_t*, ENetworkInterfaceType, int,
                                  const char*) override
    {
        ++m_iLost;
    }
    std::atomic<int> m_iNew{0};
    std::atomic<int> m_iLost{0};
};

} // namespace

// The change test follows the addresses on its thread while other threads register and
// unregister listeners, have every address announced and ask for ports: every announcement
// the registered listener hears comes in pairs of new and lost, and the lists stay whole.
TEST_F(NetworkProvidersMapTest, ChangeTestsRunWhileOtherThreadsUseTheMap)
{
    Records({Record("eth7", kUp, "127.0.0.2")});
    m_mtpProvider.m_pniList.Update();
    m_npmMap.AddNetworkProvider(&m_mtpProvider);
    CCountingAddressListener registered;
    m_npmMap.AddChangesListener(&m_mtpProvider, &registered);

    const int kRuns = 200;
    std::atomic<bool> done{false};
    std::thread users([&] {
        CCountingAddressListener passing;
        while (!done.load())
        {
            m_npmMap.AddChangesListener(&m_mtpProvider, &passing);
            m_npmMap.HandleAllNetworkAddressesAsNew(&m_mtpProvider, &passing);
            m_npmMap.GetDatagramListeningPortForAddress(&m_mtpProvider, nullptr, "127.0.0.3");
            m_npmMap.RemoveChangesListener(&m_mtpProvider, &passing);
            EXPECT_EQ(nullptr, m_npmMap.FindServerProvider(0));
        }
    });
    for (int i = 0; i < kRuns; ++i)
    {
        // The address list changes between every two runs: 127.0.0.3 comes, then goes.
        if (i % 2 == 0)
            Records({Record("eth7", kUp, "127.0.0.2"), Record("eth8", kUp, "127.0.0.3")});
        else
            Records({Record("eth7", kUp, "127.0.0.2")});
        EXPECT_EQ(2, m_npmMap.TestNetworkChanges());
    }
    done = true;
    users.join();

    EXPECT_EQ(kRuns / 2, registered.m_iNew.load());
    EXPECT_EQ(kRuns / 2, registered.m_iLost.load());
    CCountingAddressListener last;
    m_npmMap.HandleAllNetworkAddressesAsNew(&m_mtpProvider, &last);
    EXPECT_EQ(1, last.m_iNew.load());
    m_npmMap.RemoveChangesListener(&m_mtpProvider, &registered);
}
