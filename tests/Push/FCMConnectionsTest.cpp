// The push applications' table and the pool of push clients: which entry a name finds, one
// client per application whatever is asked again, messages to the application's client, the
// statistics rows, and the closing of every client; against the stand-in connection server.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Network/SocketConnectionsProvider.h"
#include "Push/FCMAppServerParams.h"
#include "Push/FCMConnections.h"
#include "Runtime/Scheduler.h"
#include "Runtime/Sticky.h"
#include "Security/CertificateVerifier.h"
#include "Support/KeepingLogger.h"
#include "Support/PushStandIn.h"
#include "Support/TLSTestSupport.h"
#include "Support/TcpTestSupport.h"
#include "Support/WaitUntil.h"

using testsupport::CKeepingLogger;
using testsupport::CPushStandIn;
using testsupport::WaitUntil;

namespace
{

// The value needs more than 32 bits, so a sender id cut to an int anywhere on the way would show
// up in the identity checked after login.
const long long SENDER = 123456789012LL;

std::string TestsFolder()
{
    // The build supplies the macro as a string literal. Wrapping it in std::string lets the
    // relative step be appended, giving the folder one level above the test sources.
    return std::string(VUZ_TEST_SOURCE_DIR) + "/..";
}

} // namespace

// A name finds its first entry, compared exactly; the key comes back as registered.
TEST(FCMAppServerParams, FirstEntryOfTheExactNameIsFound)
{
    CFCMAppServerParams params;
    params.RegisterAppServerEntry("app", 1, "key-one");
    params.RegisterAppServerEntry("other", 2, "key-two");
    params.RegisterAppServerEntry("app", 3, "key-three");
    // Registering a name twice does not replace the earlier entry: two names make three entries
    // here.
    EXPECT_EQ(3, params.GetNumEntries());
    struct SCase
    {
        const char* m_szName;
        bool m_bFound;
        long long m_llSender;
        const char* m_szKey;
    };
    // "app" was registered with senders 1 and 3, so expecting 1 shows that the earlier entry wins.
    // The misses differ from a registered name only by case, by a trailing space or by being
    // empty.
    const SCase cases[] = {
        {"app", true, 1, "key-one"}, {"other", true, 2, "key-two"}, {"App", false, -1, "untouched"},
        {"app ", false, -1, "untouched"}, {"", false, -1, "untouched"},
    };
    for (const SCase& c : cases)
    {
        // Both outputs are set afresh in each round to values no entry holds, so a failed lookup
        // that wrote to either of them would be noticed.
        long long sender = -1;
        std::string key = "untouched";
        EXPECT_EQ(c.m_bFound, params.FindAppServerParams(c.m_szName, sender, key)) << c.m_szName;
        EXPECT_EQ(c.m_llSender, sender) << c.m_szName;
        EXPECT_EQ(c.m_szKey, key) << c.m_szName;
    }
    params.Clear();
    EXPECT_EQ(0, params.GetNumEntries());
}

namespace
{

// Records the tokens the pool reports. The lock is there because a report can arrive on another
// thread while the test thread is polling the list.
class CNoteCallback : public IFCMAppCallback
{
public:
    void FCM_MessageFromDevice(const std::string&, const std::string& token, const void*, int) override
    {
        std::lock_guard<std::mutex> lock(m_mLock);
        m_vMessages.push_back(token);
    }
    void FCM_DeviceUnreachable(const std::string&, const std::string& token) override
    {
        std::lock_guard<std::mutex> lock(m_mLock);
        m_vUnreachable.push_back(token);
    }
    // Returns a copy made under the lock, so the caller can compare it after the lock is released.
    std::vector<std::string> Unreachable()
    {
        std::lock_guard<std::mutex> lock(m_mLock);
        return m_vUnreachable;
    }

private:
    std::mutex m_mLock;
    std::vector<std::string> m_vMessages;
    std::vector<std::string> m_vUnreachable;
};

// A provider that has no connection to give.
class CNoConnectionsProvider : public CSocketConnectionsProvider
{
public:
    IInternetConnection* CreateConnectionObject() override { return nullptr; }
};

class FCMConnectionsTest : public ::testing::Test, public tcptest::CTcpFixtureBase
{
protected:
    FCMConnectionsTest() : tcptest::CTcpFixtureBase(2), m_klLogger(IBaseLogger::SEV_WARNING) {}

    // Runs once, before any fixture object exists. The trusted CA is set on a process-wide
    // verifier, which is why the suite's teardown sets it again.
    static void SetUpTestSuite()
    {
        tlstest::SPKIFiles& pki = tlstest::SPKIFiles::Get();
        ASSERT_TRUE(pki.m_bReady);
        ASSERT_TRUE(CCertificateVerifier::Get().SetTrustedCAFile(pki.Path("ca.pem")));
        s_sKeyFile = pki.Path("pool-server-key.txt");
        std::ofstream(s_sKeyFile) << KEY << "\n";
    }
    static void TearDownTestSuite() { CCertificateVerifier::Get().SetTrustedCAFile(""); }

    void SetUp() override
    {
        // Writing to a socket the peer has closed raises SIGPIPE, whose default action would end
        // the whole test process.
        signal(SIGPIPE, SIG_IGN);
        const std::string missing = testsupport::PushStandInMissing(TestsFolder());
        if (!missing.empty())
            GTEST_SKIP() << missing;
        tlstest::SPKIFiles& pki = tlstest::SPKIFiles::Get();
        m_pStandIn.reset(new CPushStandIn(testsupport::PushStandInScript(TestsFolder()),
                                          {"--cert", pki.Path("server.pem"), "--key", pki.Path("server.key"),
                                           "--sender", std::to_string(SENDER), "--server-key-file", s_sKeyFile,
                                           "--unknown-token", "gone"}));
        ASSERT_TRUE(m_pStandIn->Start()) << m_pStandIn->Output();
        m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
        // This reference belongs to the fixture and is balanced by the Release in TearDown.
        m_pScheduler->AddRef();
        m_pPool.reset(new CFCMConnections());
        m_pPool->SetXMLLogger(&m_klLogger);
        m_pPool->SetCallback(&m_ncCallback);
        m_pPool->SetScheduler(m_pScheduler);
        SFCMServerSettings settings;
        settings.m_sHost = "127.0.0.1";
        settings.m_iPort = m_pStandIn->Port();
        // The connection goes to a numeric address, so the name to check the server's certificate
        // against is given separately.
        settings.m_sVerifyHost = "localhost";
        m_pPool->SetServerSettings(settings);
        StartInput();
    }
    void TearDown() override
    {
        // The clients go before the input threads and the stand-in.
        m_pPool.reset();
        StopInput();
        m_pStandIn.reset();
        if (m_pScheduler)
        {
            m_pScheduler->AbortAll();
            m_pScheduler->Release();
        }
    }

    std::string Log() const
    {
        // Each wide character is cut to a char. That is enough for finding the key, which is plain
        // ASCII; other characters may be garbled.
        const std::wstring all = m_klLogger.AllXML();
        return std::string(all.begin(), all.end());
    }

    static const char KEY[];
    // Static because SetUpTestSuite fills it before the first fixture object is constructed.
    static std::string s_sKeyFile;
    CKeepingLogger m_klLogger;
    CNoteCallback m_ncCallback;
    IScheduler* m_pScheduler = nullptr;
    std::unique_ptr<CPushStandIn> m_pStandIn;
    // The pool is given plain pointers to the logger and the callback. Declared last, it is also
    // destroyed first, so both outlive it even without the reset in TearDown.
    std::unique_ptr<CFCMConnections> m_pPool;
};
const char FCMConnectionsTest::KEY[] = "AAAApool-key-of-the-test:+/=";
std::string FCMConnectionsTest::s_sKeyFile;

} // namespace

// Label "threads": FCMConnectionsTest.*

// An application not in the table gets no client, and nothing is sent for it.
TEST_F(FCMConnectionsTest, UnknownApplicationGetsNoClient)
{
    m_pPool->RegisterAppServerEntry("app", SENDER, KEY);
    EXPECT_FALSE(m_pPool->Connect(&m_scpProvider, "other"));
    EXPECT_EQ(1, m_klLogger.Count(L"Missing server parameters for FCM application"));
    // With no row buffer the call returns the number of clients, which the tests use as a plain
    // count.
    EXPECT_EQ(0, m_pPool->GetStatistics(nullptr, 0));
    EXPECT_FALSE(m_pPool->EnqueueDataMessage("other", "token", "x", 1));
    // "app" is registered but was never connected. Registering alone makes no client, so the
    // message is refused.
    EXPECT_FALSE(m_pPool->EnqueueDataMessage("app", "token", "x", 1));

    // A client whose connection cannot start is not kept.
    CNoConnectionsProvider none;
    // The name is in the table this time, so the lookup succeeds and the failure comes from the
    // provider's null connection.
    EXPECT_FALSE(m_pPool->Connect(&none, "app"));
    EXPECT_EQ(0, m_pPool->GetStatistics(nullptr, 0));
    EXPECT_EQ(0, m_pStandIn->Count("connection"));
    EXPECT_EQ(std::string::npos, Log().find(KEY));
}

// One client per application, made from the first entry of its name; later connects find it.
// Messages reach the token through the application's client; the rows follow the list order.
TEST_F(FCMConnectionsTest, OneClientPerApplicationCarriesItsMessages)
{
    m_pPool->RegisterAppServerEntry("app", SENDER, KEY);
    m_pPool->RegisterAppServerEntry("app", 999, "a later entry of the same name");
    m_pPool->RegisterAppServerEntry("second", SENDER, KEY);
    EXPECT_EQ(3, m_pPool->GetNumAppServerEntries());

    ASSERT_TRUE(m_pPool->Connect(&m_scpProvider, "app"));
    // The repeated connect also succeeds, yet the count below stays at 1.
    ASSERT_TRUE(m_pPool->Connect(&m_scpProvider, "app"));
    EXPECT_EQ(1, m_pPool->GetStatistics(nullptr, 0));
    // Binding comes after authentication, so once it is seen the auth events can be read without a
    // further wait.
    ASSERT_TRUE(m_pStandIn->WaitForCount("bound", 1)) << m_pStandIn->Output() << Log();
    std::vector<testsupport::SPushEvent> auth = m_pStandIn->Events("auth");
    ASSERT_EQ(1u, auth.size());
    EXPECT_TRUE(auth[0].Flag(L"accepted")) << auth[0].m_sJSON;
    EXPECT_EQ(std::to_string(SENDER) + "@fcm.googleapis.com", auth[0].Text(L"identity"));

    ASSERT_TRUE(m_pPool->EnqueueDataMessage("app", "token-a", "hello", 5));
    ASSERT_TRUE(m_pStandIn->WaitForCount("delivered", 1)) << m_pStandIn->Output();
    testsupport::SPushEvent delivered = m_pStandIn->Events("delivered")[0];
    EXPECT_EQ("token-a", delivered.Text(L"to"));
    // The payload travels as base64: the five bytes split into "hel", giving "aGVs", and "lo",
    // giving "bG8=" with one padding character.
    EXPECT_EQ("aGVsbG8=", delivered.Text(L"data"));
    EXPECT_FALSE(m_pPool->EnqueueDataMessage("App", "token-a", "hello", 5));

    // A nack reaches the pool's callback.
    ASSERT_TRUE(m_pPool->EnqueueDataMessage("app", "gone", "x", 1));
    // The whole list is compared, so the earlier delivery to "token-a" must not have been reported
    // as unreachable. Polling is needed because the nack comes back asynchronously.
    EXPECT_TRUE(WaitUntil([&]() { return m_ncCallback.Unreachable() == std::vector<std::string>{"gone"}; }, 10000));

    // This application has the same sender and key as "app" but still gets its own connection,
    // since clients are told apart by application name.
    ASSERT_TRUE(m_pPool->Connect(&m_scpProvider, "second"));
    ASSERT_TRUE(m_pStandIn->WaitForCount("bound", 2)) << m_pStandIn->Output();
    EXPECT_EQ(2, m_pPool->GetStatistics(nullptr, 0));
    SFCMClientStatisticEntry rows[2];
    // With a buffer the result is the number of rows filled, limited by its size: 1 here although
    // two clients exist.
    EXPECT_EQ(1, m_pPool->GetStatistics(rows, 1));
    EXPECT_EQ("app", rows[0].m_sAppName);
    EXPECT_EQ(2, m_pPool->GetStatistics(rows, 2));
    EXPECT_EQ("app", rows[0].m_sAppName);
    EXPECT_EQ("second", rows[1].m_sAppName);
    // Both "hello" and the message to "gone" count as sent; the refused one is counted again as a
    // nack.
    EXPECT_EQ(2u, rows[0].m_uiDataMessagesSent);
    EXPECT_EQ(1u, rows[0].m_uiNacks);
    // The stand-in's bind answer is on its way to the client: Ready follows it.
    EXPECT_TRUE(WaitUntil(
        [&]() { return m_pPool->GetStatistics(rows, 2) == 2 && rows[1].m_sState == "Ready"; }, 10000))
        << rows[1].m_sState;

    // Closing ends both streams; nothing is carried afterwards and a connect makes a new client.
    m_pPool->DisconnectAll();
    EXPECT_EQ(0, m_pPool->GetStatistics(nullptr, 0));
    EXPECT_TRUE(m_pStandIn->WaitForCount("closed", 2)) << m_pStandIn->Output();
    EXPECT_EQ(2, m_pStandIn->Count("stream-end"));
    EXPECT_FALSE(m_pPool->EnqueueDataMessage("app", "token-a", "late", 4));
    // Disconnecting leaves the table of applications in place, so no new registration is needed.
    EXPECT_TRUE(m_pPool->Connect(&m_scpProvider, "app"));
    EXPECT_TRUE(m_pStandIn->WaitForCount("bound", 3)) << m_pStandIn->Output();
    // Checked last, so the log searched covers the logins, the nack, the closing and the
    // reconnect.
    EXPECT_EQ(std::string::npos, Log().find(KEY));
}
