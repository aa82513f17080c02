// The time client against a real NTP server: chronyd serving its own clock (never touching
// it) on 127.0.0.1:123 inside a network namespace of the test, and forged answers sent into
// the same namespace.

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Network/NetworkNamespace.h"
#include "Registry/ChronyServer.h"
#include "Registry/EarthTime.h"
#include "Registry/GlobalTimeProbe.h"
#include "Registry/SntpTestSupport.h"
#include "Registry/TimestampSyncProbe.h"
#include "Runtime/FileTestSupport.h"
#include "Support/DatagramTestSupport.h"
#include "Support/KeepingLogger.h"

namespace
{

using datagram_test::CInputThreads;
using datagram_test::CTestProvider;
using datagram_test::CUdpSocket;
using datagram_test::WaitFor;
using sntptest::CChronyServer;
using sntptest::CHRONYD;

class CCountingProbes : public ITimestampSyncProbe, public IGlobalTimeProbe
{
public:
    void HandleTimestampSync(unsigned long long, unsigned long long) override { ++m_iSyncs; }
    void HandleGlobalTime(long long unixSeconds) override { m_llGlobal = unixSeconds; }

    std::atomic<int> m_iSyncs{0};
    std::atomic<long long> m_llGlobal{0};
};

// A UDP datagram whose source is forged as 127.0.0.1:123, through a raw socket.
bool SendSpoofedFromServer(const std::vector<unsigned char>& payload, const sockaddr_in& target)
{
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0)
        return false;
    std::vector<unsigned char> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size(), 0);
    iphdr* ip = reinterpret_cast<iphdr*>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<uint16_t>(packet.size()));
    ip->saddr = htonl(INADDR_LOOPBACK);
    ip->daddr = target.sin_addr.s_addr;
    udphdr* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    udp->source = htons(123);
    udp->dest = target.sin_port;
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    udp->check = 0;
    std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    bool sent = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                       sizeof(target)) == static_cast<ssize_t>(packet.size());
    close(fd);
    return sent;
}

// The local port of the time client's listener, from the namespace's socket list.
int ClientPort(const std::string& namespaceName)
{
    std::string command = "ip netns exec " + namespaceName + " ss -Hlun | awk '{print $4}'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return 0;
    char line[128];
    int port = 0;
    while (fgets(line, sizeof(line), pipe))
    {
        const char* colon = std::strrchr(line, ':');
        if (colon && std::atoi(colon + 1) != 123)
            port = std::atoi(colon + 1);
    }
    pclose(pipe);
    return port;
}

// Label "threads": EarthTimeChrony.*
TEST(EarthTimeChrony, SynchronisesFromChronydAndDropsForgedAnswers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces";
    if (access(CHRONYD, X_OK) != 0)
        GTEST_SKIP() << "chronyd is not installed";
    CTestNetworkNamespace ns;
    SKIP_WITHOUT_NAMESPACE(ns);
    ASSERT_TRUE(ns.Ip("link set lo up"));
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CChronyServer chrony(ns.Name(), folder);
    ASSERT_TRUE(chrony.Started());

    CSocketTrafficListener traffic;
    CTestProvider provider(&traffic);
    CInputThreads threads(&traffic);
    testsupport::CKeepingLogger logger(IBaseLogger::SEV_STATUS);
    CCountingProbes probes;
    CEarthTime* earth = new AutoDeleteThreadObjectImpl<CEarthTime>(&probes, &probes);
    earth->AddRef();
    earth->SetXMLLogger(&logger);
    earth->SetServerHost("127.0.0.1");

    bool entered = ns.RunInside([&]() {
        earth->HandleNewNetworkAddress(&provider, L"", ENIT_UNKNOWN, 0, "");
        // chronyd may not listen yet: ask again until it answers.
        ASSERT_TRUE(WaitFor(
            [&] {
                if (probes.m_iSyncs.load() > 0)
                    return true;
                earth->ResendTimeQueries();
                return WaitFor([&] { return probes.m_iSyncs.load() > 0; }, 300);
            },
            15000))
            << folder.ReadFile("chronyd.log");

        unsigned long long ntp = 0, local = 0;
        ASSERT_TRUE(earth->GetSynchronization(ntp, local));
        long long now = static_cast<long long>(time(nullptr));
        long long served = static_cast<long long>(ntp >> 32) - CEarthTime::NTP_UNIX_OFFSET;
        EXPECT_NEAR(static_cast<double>(now), static_cast<double>(served), 5.0);
        EXPECT_NEAR(static_cast<double>(now), static_cast<double>(probes.m_llGlobal.load()), 5.0);
        EXPECT_GE(logger.Find(L"Earth time"), 0);

        // Answers to queries the retries above left open are dropped before the forgeries go:
        // chronyd answers in order, so they are in once the answer to one more query is taken.
        int answered = probes.m_iSyncs.load();
        earth->ResendTimeQueries();
        ASSERT_TRUE(WaitFor([&] { return probes.m_iSyncs.load() > answered; }, 5000));
        int wrongOriginate = logger.Count(L"Wrong originate timestamp");
        int unexpectedSender = logger.Count(L"Unexpected sender");
        // While chronyd is stopped the new query waits in its socket; forged answers come first.
        ASSERT_TRUE(chrony.Pause());
        int syncs = probes.m_iSyncs.load();
        earth->ResendTimeQueries();
        int port = ClientPort(ns.Name());
        ASSERT_GT(port, 0);
        sockaddr_in client = CUdpSocket::MakeAddress("127.0.0.1", port);
        unsigned long long t = ntp;
        ASSERT_TRUE(SendSpoofedFromServer(sntptest::Answer(0x24, 0x0123456789ABCDEFULL, t, t), client));
        ASSERT_TRUE(WaitFor([&] { return logger.Count(L"Wrong originate timestamp") > wrongOriginate; }));
        CUdpSocket otherPort;
        ASSERT_TRUE(otherPort.SendTo(sntptest::Answer(0x24, 0x0123456789ABCDEFULL, t, t), client));
        ASSERT_TRUE(WaitFor([&] { return logger.Count(L"Unexpected sender") > unexpectedSender; }));
        EXPECT_EQ(syncs, probes.m_iSyncs.load());

        // chronyd answers the waiting query: taken.
        ASSERT_TRUE(chrony.Resume());
        EXPECT_TRUE(WaitFor([&] { return probes.m_iSyncs.load() == syncs + 1; }, 5000));
        earth->Disconnect();
    });
    EXPECT_TRUE(entered);
    threads.Stop();
    earth->Release();
}

} // namespace
