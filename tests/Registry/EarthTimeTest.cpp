/*
 * These tests drive the SNTP client CEarthTime, first through its static arithmetic and then
 * through real UDP exchanges on the loopback address. In the fixture tests a reported network
 * address makes the client send a query to the test's own server socket, and the test answers it
 * by echoing the query's transmit timestamp. Accepted answers reach the recording probes and
 * dropped ones leave a logger record. Answers are processed on input threads, so the tests wait
 * for a probe counter or a record count before they check results.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Registry/EarthTime.h"
#include "Registry/GlobalTimeProbe.h"
#include "Registry/TimestampSyncProbe.h"
#include "Registry/SntpTestSupport.h"
#include "Runtime/Clocks.h"
#include "Support/DatagramTestSupport.h"
#include "Support/KeepingLogger.h"

namespace
{

using datagram_test::CInputThreads;
using datagram_test::CTestProvider;
using datagram_test::CUdpSocket;
using datagram_test::WaitFor;

// NTP timestamps are 32.32 fixed point, with whole seconds in the upper 32 bits and the fraction
// in the lower 32, so shifting a seconds count left by 32 makes a full timestamp.
const unsigned long long ONE_SECOND = 1ULL << 32;
// 2024-01-01 00:00:00 UTC in NTP seconds (era 0).
const unsigned long long NEW_YEAR_2024 = 3913056000ULL;

TEST(EarthTimeArithmetic, MeanOfTwoNTPTimesIsExact)
{
    // An inexact mean rounds down, as 1 and 2 give 1. The rows near 2^64 fail for a plain (a + b)
    // / 2, whose sum would overflow 64 bits.
    struct
    {
        unsigned long long a, b, mean;
    } cases[] = {
        {ONE_SECOND, ONE_SECOND, ONE_SECOND},
        {1, 2, 1},
        {3, 3, 3},
        // Both past 2^63 (every date after 1968): no wrap of the sum.
        {NEW_YEAR_2024 << 32, (NEW_YEAR_2024 << 32) + 2 * ONE_SECOND, (NEW_YEAR_2024 << 32) + ONE_SECOND},
        {~0ULL, ~0ULL, ~0ULL},
        {~0ULL, ~0ULL - 2, ~0ULL - 1},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.mean, CEarthTime::GetNTPMean(c.a, c.b)) << c.a << " " << c.b;
        // Swapping the arguments catches a mean built on b - a, which would wrap when a is the
        // larger.
        EXPECT_EQ(c.mean, CEarthTime::GetNTPMean(c.b, c.a));
    }
}

TEST(EarthTimeArithmetic, NTPSecondsBecomeUnixTimeAcrossTheEraRollover)
{
    // The top bit of the seconds selects the era. When set, the value counts from 1900: 0x80000000
    // is 2147483648 - 2208988800 = -61505152. When clear, 2^32 is added first, so 0 becomes
    // 4294967296 - 2208988800 = 2085978496, one second after 0xFFFFFFFF.
    struct
    {
        unsigned int ntp;
        long long unix;
    } cases[] = {
        {static_cast<unsigned int>(NEW_YEAR_2024), 1704067200LL},
        {2208988800U, 0},                      // 1970-01-01
        {0x80000000U, -61505152LL},            // 1968-01-20, the first of era 0 read this way
        {0xFFFFFFFFU, 2085978495LL},           // 2036-02-07 06:28:15
        {0U, 2085978496LL},                    // 2036-02-07 06:28:16, era 1
        {0x7FFFFFFFU, 2085978496LL + 0x7FFFFFFFLL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.unix, CEarthTime::NTPSecondsToUnixTime(c.ntp)) << c.ntp;
}

// Stands in for both listeners and keeps the last values reported. The fields are atomic because
// the callbacks run on an input thread while the test thread polls them.
class CRecordingProbes : public ITimestampSyncProbe, public IGlobalTimeProbe
{
public:
    // The counter is raised last, so a test that sees the new count also sees the timestamps
    // belonging to it.
    void HandleTimestampSync(unsigned long long ntpTime, unsigned long long localTimestamp) override
    {
        m_ullNTP = ntpTime;
        m_ullLocal = localTimestamp;
        ++m_iSyncs;
    }
    void HandleGlobalTime(long long unixSeconds) override
    {
        m_llGlobal = unixSeconds;
        ++m_iGlobals;
    }

    std::atomic<unsigned long long> m_ullNTP{0};
    std::atomic<unsigned long long> m_ullLocal{0};
    std::atomic<long long> m_llGlobal{0};
    std::atomic<int> m_iSyncs{0};
    std::atomic<int> m_iGlobals{0};
};

// A time client on 127.0.0.1 asking a time server socket of the test's own.
class EarthTimeTest : public ::testing::Test
{
protected:
    EarthTimeTest() : m_provider(&m_traffic), m_threads(&m_traffic), m_logger(IBaseLogger::SEV_STATUS)
    {
        // The same object is passed twice, once for each probe interface it implements.
        m_pTime = new AutoDeleteThreadObjectImpl<CEarthTime>(&m_probes, &m_probes);
        m_pTime->AddRef();
        m_pTime->SetXMLLogger(&m_logger);
        m_pTime->SetServerHost("127.0.0.1");
        m_pTime->SetServerPort(m_server.GetPort());
    }
    // The client is disconnected and the threads stopped before the reference from the constructor
    // is given back. All this happens in the destructor body, while the probes, logger and sockets
    // the client was given still exist.
    ~EarthTimeTest() override
    {
        m_pTime->Disconnect();
        m_threads.Stop();
        m_pTime->Release();
    }

    // The next query the server socket receives, with its sender.
    bool ReceiveQuery(std::vector<unsigned char>& query, sockaddr_in& from)
    {
        return m_server.Receive(query, from, 3000);
    }

    bool Synchronized()
    {
        unsigned long long ntp, local;
        return m_pTime->GetSynchronization(ntp, local);
    }

    // Declared ahead of the provider and the threads because both take its address when
    // constructed; members are also destroyed in reverse, so it outlives them.
    CSocketTrafficListener m_traffic;
    CTestProvider m_provider;
    CInputThreads m_threads;
    CUdpSocket m_server;
    testsupport::CKeepingLogger m_logger;
    CRecordingProbes m_probes;
    CEarthTime* m_pTime;
};

// Label "threads": EarthTimeTest.*
TEST_F(EarthTimeTest, QueryCarriesARandomTransmitTimestampAndTheAnswerSynchronises)
{
    // Taken before the query can be sent, as the lower bound for the local timestamp checked at
    // the end.
    unsigned long long start = mu::GetTimestamp();
    m_pTime->HandleNewNetworkAddress(&m_provider, L"", ENIT_UNKNOWN, 0, "");
    std::vector<unsigned char> query;
    sockaddr_in from{};
    ASSERT_TRUE(ReceiveQuery(query, from));
    ASSERT_EQ(48u, query.size());
    // 0x23 is leap indicator 0, version 4, mode 3 (client). Bytes 1 to 39 stay zero, and the last
    // eight of the 48 bytes hold the transmit timestamp.
    EXPECT_EQ(0x23, query[0]);
    for (size_t i = 1; i < 40; ++i)
        EXPECT_EQ(0, query[i]) << i;
    unsigned long long transmit = sntptest::QueryTransmit(query);
    EXPECT_NE(0u, transmit);

    // The server's receive and transmit times lie half a second apart, so their mean is t2 plus a
    // quarter second and the logged server interval is 0.500000. The global time drops the
    // fraction and stays at 1704067200.
    unsigned long long t2 = NEW_YEAR_2024 << 32;
    unsigned long long t3 = t2 + ONE_SECOND / 2;
    ASSERT_TRUE(m_server.SendTo(sntptest::Answer(0x24, transmit, t2, t3), from));
    ASSERT_TRUE(WaitFor([&] { return m_probes.m_iSyncs.load() == 1; }));
    unsigned long long after = mu::GetTimestamp();

    unsigned long long ntp = 0, local = 0;
    ASSERT_TRUE(m_pTime->GetSynchronization(ntp, local));
    EXPECT_EQ(t2 + ONE_SECOND / 4, ntp);
    EXPECT_EQ(ntp, m_probes.m_ullNTP.load());
    EXPECT_EQ(local, m_probes.m_ullLocal.load());
    // Half the round trip before the answer was taken: between the query and the answer.
    EXPECT_LE(local, after);
    EXPECT_GE(local, start);
    EXPECT_EQ(1704067200LL, m_probes.m_llGlobal.load());
    int record = m_logger.Find(L"Earth time");
    ASSERT_GE(record, 0);
    EXPECT_EQ(IBaseLogger::SEV_WARNING, m_logger.SeverityOf(record));
    EXPECT_EQ(L"2024/01/01 00:00:00", m_logger.Parameter(record, L"Global-Time"));
    EXPECT_EQ(L"127.0.0.1", m_logger.Parameter(record, L"Server-Address"));
    EXPECT_EQ(L"0.500000", m_logger.Parameter(record, L"Server-rcv2snd-Time"));
}

// Each forged or broken answer is dropped with a record; the genuine one is taken afterwards
// and a replay of it is dropped too.
TEST_F(EarthTimeTest, AnswersThatDoNotMatchTheQueryAreDroppedWithARecord)
{
    m_pTime->HandleNewNetworkAddress(&m_provider, L"", ENIT_UNKNOWN, 0, "");
    std::vector<unsigned char> query;
    sockaddr_in from{};
    ASSERT_TRUE(ReceiveQuery(query, from));
    unsigned long long transmit = sntptest::QueryTransmit(query);
    unsigned long long t = NEW_YEAR_2024 << 32;
    CUdpSocket otherPort;
    // Equal to the genuine answer sent later except for byte 1, the stratum, so a zero there is by
    // itself enough for the drop.
    std::vector<unsigned char> kissOfDeath = sntptest::Answer(0x24, transmit, t, t);
    kissOfDeath[1] = 0;

    // The low three bits of the first byte are the mode: 0x23 is client, 0x25 broadcast and 0x24
    // server. 0xE4 is server mode with both leap bits set, meaning an unsynchronized clock. The
    // other rows spoil one property each of an otherwise valid answer.
    struct
    {
        const char* name;
        std::vector<unsigned char> answer;
        bool fromOtherPort;
        const wchar_t* reason;
    } cases[] = {
        {"client mode", sntptest::Answer(0x23, transmit, t, t), false, L"Not a server answer"},
        {"broadcast mode", sntptest::Answer(0x25, transmit, t, t), false, L"Not a server answer"},
        {"47 bytes", sntptest::Answer(0x24, transmit, t, t, 47), false, L"Short answer"},
        {"wrong originate", sntptest::Answer(0x24, transmit ^ 1, t, t), false, L"Wrong originate timestamp"},
        {"no originate", sntptest::Answer(0x24, 0, t, t), false, L"Wrong originate timestamp"},
        {"another port", sntptest::Answer(0x24, transmit, t, t), true, L"Unexpected sender"},
        {"alarm leap indicator", sntptest::Answer(0xE4, transmit, t, t), false, L"Unsynchronized server"},
        {"kiss of death", kissOfDeath, false, L"Unsynchronized server"},
        {"no transmit timestamp", sntptest::Answer(0x24, transmit, t, 0), false, L"Unsynchronized server"},
    };
    int expected = 0;
    for (const auto& c : cases)
    {
        CUdpSocket& sender = c.fromOtherPort ? otherPort : m_server;
        ASSERT_TRUE(sender.SendTo(c.answer, from)) << c.name;
        ++expected;
        // Records accumulate over the loop, so the wait is for the running total and not for one
        // record.
        ASSERT_TRUE(WaitFor([&] { return m_logger.Count(L"Time answer dropped") == expected; })) << c.name;
        // Find without a start gives the first record; expected - 1 further steps reach the one
        // this case added. For the third case that is two steps.
        int record = m_logger.Find(L"Time answer dropped");
        for (int i = 1; i < expected; ++i)
            record = m_logger.Find(L"Time answer dropped", record + 1);
        EXPECT_EQ(c.reason, m_logger.Parameter(record, L"Reason")) << c.name;
        EXPECT_FALSE(Synchronized()) << c.name;
        EXPECT_EQ(0, m_probes.m_iSyncs.load()) << c.name;
    }
    // Dropped answers still count as seen, although none of them synchronised the client.
    EXPECT_TRUE(m_pTime->IsAnswerSeen());

    // The nine drops must not use up the pending query, so its transmit timestamp is still
    // accepted here. Acceptance does use it up: the identical second datagram becomes the tenth
    // drop and the sync count stays at 1.
    std::vector<unsigned char> genuine = sntptest::Answer(0x24, transmit, t, t);
    ASSERT_TRUE(m_server.SendTo(genuine, from));
    ASSERT_TRUE(WaitFor([&] { return m_probes.m_iSyncs.load() == 1; }));
    ASSERT_TRUE(m_server.SendTo(genuine, from));
    ASSERT_TRUE(WaitFor([&] { return m_logger.Count(L"Time answer dropped") == expected + 1; }));
    EXPECT_EQ(1, m_probes.m_iSyncs.load());
}

TEST_F(EarthTimeTest, AddressAfterTheFirstResultWaitsForTheResend)
{
    m_pTime->HandleNewNetworkAddress(&m_provider, L"", ENIT_UNKNOWN, 0, "");
    std::vector<unsigned char> query;
    sockaddr_in from{};
    ASSERT_TRUE(ReceiveQuery(query, from));
    ASSERT_TRUE(m_server.SendTo(sntptest::Answer(0x24, sntptest::QueryTransmit(query), ONE_SECOND, ONE_SECOND), from));
    ASSERT_TRUE(WaitFor([&] { return m_probes.m_iSyncs.load() == 1; }));

    m_pTime->HandleNewNetworkAddress(&m_provider, L"lo", ENIT_LOCALHOST, 0, "127.0.0.1");
    EXPECT_EQ(2, m_pTime->GetNumInterfaces());
    // The new address is registered at once but sends nothing, since a result already exists.
    EXPECT_TRUE(m_server.ReceivesNothing(300));

    // The hourly resend asks from both addresses, each with a transmit timestamp of its own.
    m_pTime->ResendTimeQueries();
    std::vector<unsigned char> first, second;
    sockaddr_in firstFrom{}, secondFrom{};
    ASSERT_TRUE(ReceiveQuery(first, firstFrom));
    ASSERT_TRUE(ReceiveQuery(second, secondFrom));
    // Different source ports show that each address has a socket of its own. The two queries may
    // arrive in either order, because the checks treat them alike.
    EXPECT_NE(firstFrom.sin_port, secondFrom.sin_port);
    EXPECT_NE(sntptest::QueryTransmit(first), sntptest::QueryTransmit(second));

    // An answer meant for one client is refused by the other.
    ASSERT_TRUE(m_server.SendTo(sntptest::Answer(0x24, sntptest::QueryTransmit(first), ONE_SECOND, ONE_SECOND),
                                secondFrom));
    ASSERT_TRUE(WaitFor([&] { return m_logger.Count(L"Wrong originate timestamp") == 1; }));
    EXPECT_EQ(1, m_probes.m_iSyncs.load());

    m_pTime->HandleNetworkAddressLoss(&m_provider, L"lo", ENIT_LOCALHOST, 0, "127.0.0.1");
    EXPECT_EQ(1, m_pTime->GetNumInterfaces());
    // Reporting the same loss twice must not remove the remaining interface.
    m_pTime->HandleNetworkAddressLoss(&m_provider, L"lo", ENIT_LOCALHOST, 0, "127.0.0.1");
    EXPECT_EQ(1, m_pTime->GetNumInterfaces());
}

TEST_F(EarthTimeTest, DatagramOfNoClientIsLogged)
{
    // ProcessPacket is called directly with a null client, so it runs on the test thread and the
    // results can be checked without waiting.
    const std::vector<unsigned char> answer = sntptest::Answer(0x24, 1, ONE_SECOND, ONE_SECOND);
    m_pTime->ProcessPacket(nullptr, &m_provider, "127.0.0.1", 123, answer.data(), static_cast<int>(answer.size()),
                           nullptr);
    EXPECT_EQ(1, m_logger.Count(L"Cannot find ET interface"));
    EXPECT_TRUE(m_pTime->IsAnswerSeen());
    EXPECT_FALSE(Synchronized());
}

// 256 is above the largest IPv4 octet, 255, so the host is no numeric address and would need a
// name lookup. It is set before the address is reported, because that report is what starts a
// query.
TEST_F(EarthTimeTest, UnresolvableServerLeavesNoResult)
{
    // The provider knows no name server: the name stays unresolved and nothing is sent.
    m_pTime->SetServerHost("256.1.1.1");
    m_pTime->HandleNewNetworkAddress(&m_provider, L"", ENIT_UNKNOWN, 0, "");
    EXPECT_TRUE(m_server.ReceivesNothing(300));
    EXPECT_FALSE(Synchronized());
}

} // namespace
