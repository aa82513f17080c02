#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Push/FCMXMPPClient.h"
#include "Runtime/Scheduler.h"
#include "Runtime/Sticky.h"
#include "Security/CertificateVerifier.h"
#include "Security/DEREncoding.h"
#include "Support/KeepingLogger.h"
#include "Support/PushStandIn.h"
#include "Support/SocketSessionSupport.h"
#include "Support/TLSTestSupport.h"
#include "Support/TcpTestSupport.h"
#include "Support/WaitUntil.h"

using testsupport::CKeepingLogger;
using testsupport::CPushStandIn;
using testsupport::SPushEvent;
using testsupport::WaitUntil;

namespace
{

const long long SENDER = 123456789012LL;
const char* const APP = "vuz_test_app";

std::string TestsFolder()
{
    return std::string(VUZ_TEST_SOURCE_DIR) + "/..";
}

// What the client tells its application.
class CRecordingCallback : public IFCMAppCallback
{
public:
    // One record for either callback: m_bUnreachable tells which one made it, and m_sData is left
    // empty for an unreachable device.
    struct SCall
    {
        std::string m_sApp;
        std::string m_sToken;
        std::string m_sData;
        bool m_bUnreachable;
    };
    void FCM_MessageFromDevice(const std::string& app, const std::string& token, const void* data,
                               int length) override
    {
        std::lock_guard<std::mutex> lock(m_mLock);
        // Copied by length and not as a C string, so binary data with zero or control bytes is
        // kept whole and stays valid after the call has returned.
        m_vCalls.push_back({app, token, std::string(static_cast<const char*>(data), static_cast<size_t>(length)), false});
    }
    void FCM_DeviceUnreachable(const std::string& app, const std::string& token) override
    {
        std::lock_guard<std::mutex> lock(m_mLock);
        m_vCalls.push_back({app, token, "", true});
    }
    // Returns a copy made under the lock, so a test can walk through it while the client's threads
    // go on adding calls.
    std::vector<SCall> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mLock);
        return m_vCalls;
    }

private:
    std::mutex m_mLock;
    std::vector<SCall> m_vCalls;
};

// Drives a scheduler on a thread of its own, as the server's input threads drive its main one.
class CSchedulerThread
{
public:
    // The thread starts in the constructor's body, when m_bStop is already initialised, since the
    // loop reads it at once.
    CSchedulerThread() : m_pScheduler(new AutoDeleteThreadObjectImpl<CScheduler>())
    {
        m_pScheduler->AddRef();
        m_tThread = std::thread([this]() {
            while (!m_bStop.load())
            {
                // The 2 ms pause keeps the lateness of a poll small against the shortest times the
                // tests set, a 50 ms retry delay and a 300 ms ready timeout.
                m_pScheduler->Poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~CSchedulerThread()
    {
        // The order matters: stop and join first, so that no Poll is running when the remaining
        // work is aborted, and give up the reference from the constructor last.
        m_bStop = true;
        m_tThread.join();
        m_pScheduler->AbortAll();
        m_pScheduler->Release();
    }
    // Lends the pointer without a new reference; it is good for as long as this object lives.
    IScheduler* Get() { return m_pScheduler; }

private:
    IScheduler* m_pScheduler;
    std::atomic<bool> m_bStop{false};
    std::thread m_tThread;
};

// googletest makes a new fixture object for each test, so the log, the recorded calls and the
// scheduler start empty each time. Only the key and its file are shared, through the static
// members.
class FCMXMPPClientTest : public ::testing::Test, public tcptest::CTcpFixtureBase
{
protected:
    FCMXMPPClientTest() : tcptest::CTcpFixtureBase(2), m_klLogger(IBaseLogger::SEV_WARNING) {}

    static void SetUpTestSuite()
    {
        tlstest::SPKIFiles& pki = tlstest::SPKIFiles::Get();
        ASSERT_TRUE(pki.m_bReady);
        // The verifier is one object for the whole process, so this trust applies to each test of
        // the suite. It is what makes server.pem acceptable and other.pem not.
        ASSERT_TRUE(CCertificateVerifier::Get().SetTrustedCAFile(pki.Path("ca.pem")));
        // The application's key: as long as the product's own, with characters that need care.
        s_sServerKey = "AAAA" + std::string(140, 'k') + "+/=&<>\"'";
        s_sKeyFile = pki.Path("server-key.txt");
        std::ofstream(s_sKeyFile) << s_sServerKey << "\n";
    }
    static void TearDownTestSuite() { CCertificateVerifier::Get().SetTrustedCAFile(""); }

    void SetUp() override
    {
        // Some tests have the connection cut under the client. A write to a closed socket would by
        // default raise SIGPIPE and end the whole test process; ignored, it comes back as an
        // error.
        signal(SIGPIPE, SIG_IGN);
        // A non-empty text is the reason to skip. googletest calls TearDown after a skip as well,
        // so StopInput then runs without StartInput having run.
        const std::string missing = testsupport::PushStandInMissing(TestsFolder());
        if (!missing.empty())
            GTEST_SKIP() << missing;
        StartInput();
    }
    void TearDown() override
    {
        // The client goes before the input threads and the stand-in.
        m_pClient.reset();
        StopInput();
        m_pStandIn.reset();
    }

    // The stand-in with the test's certificate (or the one named), and these options.
    void StartStandIn(std::vector<std::string> options, const char* cert = "server.pem",
                      const char* key = "server.key")
    {
        tlstest::SPKIFiles& pki = tlstest::SPKIFiles::Get();
        std::vector<std::string> all = {"--cert", pki.Path(cert), "--key", pki.Path(key), "--sender",
                                        std::to_string(SENDER), "--server-key-file", s_sKeyFile};
        all.insert(all.end(), options.begin(), options.end());
        m_pStandIn.reset(new CPushStandIn(testsupport::PushStandInScript(TestsFolder()), all));
        ASSERT_TRUE(m_pStandIn->Start()) << m_pStandIn->Output();
    }

    void MakeClient(const std::string& key = s_sServerKey, const std::string& verifyHost = "localhost",
                    int port = 0)
    {
        m_pClient.reset(new CFCMXMPPClient());
        m_pClient->SetApplication(APP, SENDER, key);
        m_pClient->SetCallback(&m_rcCallback);
        m_pClient->SetLogger(&m_klLogger);
        m_pClient->SetScheduler(m_stScheduler.Get());
        SFCMServerSettings settings;
        settings.m_sHost = "127.0.0.1";
        settings.m_iPort = port ? port : m_pStandIn->Port();
        settings.m_sVerifyHost = verifyHost;
        // Short delays, so that several reconnections fit well within the 15 seconds a wait may
        // take.
        settings.m_iRetryFirstMilliseconds = 50;
        settings.m_iRetryLongestMilliseconds = 400;
        m_pClient->SetServerSettings(settings);
    }

    // Looks at the state from time to time, so a state that passes quickly can be missed. Use it
    // for states that last, such as PS_READY or PS_AUTHENTICATION_FAILURE. The time is an upper
    // limit, not a delay.
    bool WaitForState(CFCMXMPPClient::EProtocolState state, int milliseconds = 15000)
    {
        return WaitUntil([&]() { return m_pClient->GetState() == state; }, milliseconds);
    }

    // Narrows each wide character to one char, which is enough to search for ASCII text but would
    // garble anything else.
    std::string Log() const
    {
        const std::wstring all = m_klLogger.AllXML();
        return std::string(all.begin(), all.end());
    }

    static std::string s_sServerKey;
    static std::string s_sKeyFile;
    CKeepingLogger m_klLogger;
    CRecordingCallback m_rcCallback;
    CSchedulerThread m_stScheduler;
    std::unique_ptr<CPushStandIn> m_pStandIn;
    std::unique_ptr<CFCMXMPPClient> m_pClient;
};
std::string FCMXMPPClientTest::s_sServerKey;
std::string FCMXMPPClientTest::s_sKeyFile;

std::string Base64(const std::string& text)
{
    return mu::Base64Encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Label "threads": FCMXMPPClientTest.*

TEST_F(FCMXMPPClientTest, MessagesQueuedBeforeReadyAreSentInOrderOnceBound)
{
    StartStandIn({});
    MakeClient();
    // Queued before there is any connection.
    const std::vector<std::string> payloads = {std::string("first\0with zero", 15), "<second & \"third\">",
                                               std::string(3000, 'p')};
    // The payloads cover a zero byte (kept because the length 15 is given explicitly), characters
    // that XML or JSON has to escape, and a long text of 3000 characters.
    for (const std::string& p : payloads)
        ASSERT_TRUE(m_pClient->EnqueueDataMessage("token-a", p.data(), static_cast<int>(p.size())));
    ASSERT_TRUE(m_pClient->Connect(&m_scpProvider));
    ASSERT_TRUE(m_pStandIn->WaitForCount("delivered", 3)) << m_pStandIn->Output() << Log();
    ASSERT_TRUE(WaitForState(CFCMXMPPClient::PS_READY));

    // One stream, one authentication with the application's identity and key, one binding.
    std::vector<SPushEvent> streams = m_pStandIn->Events("stream");
    ASSERT_EQ(2u, streams.size());  // the first and the one after authentication
    EXPECT_EQ("fcm.googleapis.com", streams[0].Text(L"to"));
    EXPECT_EQ("1.0", streams[0].Text(L"version"));
    EXPECT_EQ("jabber:client", streams[0].Text(L"xmlns"));
    EXPECT_TRUE(streams[1].Flag(L"authenticated"));
    std::vector<SPushEvent> auths = m_pStandIn->Events("auth");
    ASSERT_EQ(1u, auths.size());
    EXPECT_TRUE(auths[0].Flag(L"accepted")) << auths[0].m_sJSON;
    EXPECT_EQ("123456789012@fcm.googleapis.com", auths[0].Text(L"identity"));
    EXPECT_EQ(1, m_pStandIn->Count("bound"));
    EXPECT_EQ(1, m_pStandIn->Count("connection"));
    // Pins the negotiated protocol version: a client that settles on another one fails here.
    EXPECT_EQ("TLSv1", m_pStandIn->Events("connection")[0].Text(L"protocol"));

    // In enqueue order, each as asked, with identifiers of one prefix and running numbers.
    std::vector<SPushEvent> delivered = m_pStandIn->Events("delivered");
    std::vector<SPushEvent> downstream = m_pStandIn->Events("downstream");
    ASSERT_EQ(3u, downstream.size());
    std::string prefix;
    for (size_t i = 0; i < payloads.size(); ++i)
    {
        EXPECT_EQ(Base64(payloads[i]), delivered[i].Text(L"data")) << i;
        EXPECT_EQ("token-a", delivered[i].Text(L"to"));
        // The caller gives only a token and data. Priority, lifetime and the receipt request are
        // added by the client.
        EXPECT_EQ("high", downstream[i].Text(L"priority"));
        EXPECT_EQ(300, downstream[i].Number(L"time_to_live"));
        EXPECT_TRUE(downstream[i].Flag(L"delivery_receipt_requested"));
        const std::string id = delivered[i].Text(L"message_id");
        // An identifier is "0x", sixteen characters, "_" and the running number. The fixed part is
        // 2 + 16 + 1 = 19 long, so the first message's identifier has 20 characters and its number
        // starts at index 19. The length is asserted first because the checks below index into the
        // string.
        ASSERT_EQ(19u + std::to_string(i + 1).size(), id.size()) << id;
        EXPECT_EQ("0x", id.substr(0, 2));
        EXPECT_EQ('_', id[18]);
        EXPECT_EQ(std::to_string(i + 1), id.substr(19));
        if (i == 0)
            prefix = id.substr(0, 19);
        EXPECT_EQ(prefix, id.substr(0, 19));
    }
    // Acks and receipts counted; nothing left waiting.
    ASSERT_TRUE(WaitUntil([&]() {
        SFCMClientStatisticEntry s;
        m_pClient->GetStatistics(&s);
        return s.m_uiAcks == 3 && s.m_uiReceipts == 3;
    })) << Log();
    SFCMClientStatisticEntry stats;
    m_pClient->GetStatistics(&stats);
    EXPECT_EQ(APP, stats.m_sAppName);
    EXPECT_EQ("Ready", stats.m_sState);
    EXPECT_EQ(3u, stats.m_uiDataMessagesSent);
    EXPECT_EQ(0u, stats.m_uiNacks);
    // The first connection does not count as a reconnection.
    EXPECT_EQ(0u, stats.m_uiReconnections);
    EXPECT_EQ(0, m_pClient->GetUnacknowledgedCount());
    EXPECT_EQ(0, m_pClient->GetQueuedCount());

    // The key reaches no log, in clear or inside the encoded authentication.
    const std::string log = Log();
    // Shows that the authentication step was logged at all; without it the two checks for absence
    // below could pass on an empty log.
    EXPECT_NE(std::string::npos, log.find("Sending authentication reply"));
    // Searches for the run of letters only, because the special characters of the key may be
    // escaped in the XML log and would hide a match.
    EXPECT_EQ(std::string::npos, log.find(std::string(140, 'k')));
    // The SASL PLAIN form: a zero byte, the identity, a zero byte, the key.
    std::string plain = std::string(1, '\0') + "123456789012@fcm.googleapis.com" + std::string(1, '\0') + s_sServerKey;
    const std::string encoded = Base64(plain);
    // A piece from the middle is enough to find even a partly logged text. The 185 plain bytes
    // encode to 248 characters, and the 40 from index 124 stand for bytes 93 to 122, well inside
    // the key, which starts at byte 33.
    EXPECT_EQ(std::string::npos, log.find(encoded.substr(encoded.size() / 2, 40)));

    // Closing ends the stream before the connection.
    m_pClient->Close();
    EXPECT_TRUE(m_pStandIn->WaitForCount("stream-end", 1)) << m_pStandIn->Output();
    EXPECT_EQ(CFCMXMPPClient::PS_CLOSING, m_pClient->GetState());
}

// Two connections end in the middle of the burst, so the client has to keep what was not acked and
// send it again under the same identifier. A repeat shows up as a "duplicate" event, which is why
// exactly one "delivered" event per message is expected.
TEST_F(FCMXMPPClientTest, BurstThroughADrainAndABrokenConnectionDeliversEveryMessageOnce)
{
    // The connection carrying the 15th data message is drained; the one opened then (the
    // second) is cut when its 10th data message arrives, before that message is acked.
    StartStandIn({"--drain-after", "15", "--break-after", "2:10"});
    MakeClient();
    ASSERT_TRUE(m_pClient->Connect(&m_scpProvider));
    ASSERT_TRUE(WaitForState(CFCMXMPPClient::PS_READY)) << m_pStandIn->Output() << Log();

    // Well above the 15 and 10 messages that end the first two connections, so plenty is left for
    // the third.
    const int total = 90;
    std::set<std::string> sent;
    for (int i = 0; i < total; ++i)
    {
        const std::string payload = "message " + std::to_string(i);
        sent.insert(Base64(payload));
        // A full queue refuses; the producer offers the message again once there is room.
        ASSERT_TRUE(WaitUntil(
            [&]() {
                // A false return means nothing was queued, so repeating the call cannot send the
                // message twice. The tokens rotate over three devices.
                return m_pClient->EnqueueDataMessage("token-" + std::to_string(i % 3), payload.data(),
                                                     static_cast<int>(payload.size()));
            },
            20000))
            << i << Log();
    }
    ASSERT_TRUE(m_pStandIn->WaitForCount("delivered", total, 30000)) << m_pStandIn->Output() << Log();
    ASSERT_TRUE(WaitUntil([&]() { return m_pClient->GetUnacknowledgedCount() == 0 && m_pClient->GetQueuedCount() == 0; }))
        << Log();

    std::vector<SPushEvent> delivered = m_pStandIn->Events("delivered");
    EXPECT_EQ(static_cast<size_t>(total), delivered.size());
    // A multiset keeps repeats: a payload delivered twice would make it differ from the sent ones,
    // which are distinct because each holds its number. The plain sets count distinct identifiers
    // and connections.
    std::multiset<std::string> got;
    std::set<std::string> ids;
    std::set<int> connections;
    for (const SPushEvent& e : delivered)
    {
        got.insert(e.Text(L"data"));
        ids.insert(e.Text(L"message_id"));
        connections.insert(e.Number(L"connection"));
    }
    EXPECT_EQ(std::multiset<std::string>(sent.begin(), sent.end()), got);
    EXPECT_EQ(static_cast<size_t>(total), ids.size());
    // Delivered over three connections: the first, the one opened on the drain, the one after the cut.
    EXPECT_EQ(3u, connections.size());
    EXPECT_EQ(1, m_pStandIn->Count("draining"));
    EXPECT_EQ(1, m_pStandIn->Count("break"));
    // Messages sent again carried their first identifier: none counts twice.
    for (const SPushEvent& e : m_pStandIn->Events("duplicate"))
        EXPECT_EQ(1u, ids.count(e.Text(L"message_id")));
    EXPECT_TRUE(WaitForState(CFCMXMPPClient::PS_READY));
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("FCM XMPP connection draining")) << log;
    EXPECT_NE(std::string::npos, log.find("FCM XMPP reconnection scheduled")) << log;
    // A draining nack is no fault of the device.
    for (const CRecordingCallback::SCall& call : m_rcCallback.Calls())
        EXPECT_FALSE(call.m_bUnreachable) << call.m_sToken;
    SFCMClientStatisticEntry stats;
    m_pClient->GetStatistics(&stats);
    // One for the drain and one for the cut.
    EXPECT_EQ(2u, stats.m_uiReconnections);
}

TEST_F(FCMXMPPClientTest, AServerThatFailsVerificationIsNotTalkedTo)
{
    struct SCase
    {
        const char* m_szName;
        const char* m_szCert;
        const char* m_szKey;
        const char* m_szVerifyHost;
    };
    // Each case spoils one thing: the first keeps the good host name and changes the certificate,
    // the second keeps the trusted certificate and asks for another name.
    const SCase cases[] = {
        {"certificate of an unknown authority", "other.pem", "other.key", "localhost"},
        {"certificate for another name", "server.pem", "server.key", "push.example.org"},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.m_szName);
        // The logger lives through both cases, so the first one's entries would otherwise satisfy
        // the second one's wait.
        m_klLogger.Clear();
        StartStandIn({}, test.m_szCert, test.m_szKey);
        MakeClient(s_sServerKey, test.m_szVerifyHost);
        const std::string payload = "never sent";
        ASSERT_TRUE(m_pClient->EnqueueDataMessage("token-a", payload.data(), static_cast<int>(payload.size())));
        ASSERT_TRUE(m_pClient->Connect(&m_scpProvider));
        // Tried again after a delay, refused each time.
        ASSERT_TRUE(WaitUntil([&]() { return m_klLogger.Count(std::wstring(L"Server certificate not trusted")) >= 2; }))
            << Log() << m_pStandIn->Output();
        ASSERT_TRUE(WaitUntil([&]() { return m_pStandIn->Count("tls-error") + m_pStandIn->Count("closed") >= 2; }))
            << m_pStandIn->Output();
        EXPECT_EQ(0, m_pStandIn->Count("stream")) << m_pStandIn->Output();
        EXPECT_EQ(0, m_pStandIn->Count("auth"));
        // Between retries the client moves through several states, so only the one it must not
        // reach is checked.
        EXPECT_NE(CFCMXMPPClient::PS_READY, m_pClient->GetState());
        // The failed attempts neither send nor lose the queued message.
        EXPECT_EQ(1, m_pClient->GetQueuedCount());
        const int at = m_klLogger.Find(L"Server certificate not trusted");
        // A negative index means no match. It has to be ruled out before the cast to size_t, which
        // would turn it into a huge index.
        ASSERT_GE(at, 0);
        EXPECT_FALSE(m_klLogger.Parameter(static_cast<size_t>(at), L"Reason").empty());
        EXPECT_NE(std::string::npos, Log().find("FCM XMPP reconnection scheduled"));
        m_pClient.reset();
        m_pStandIn.reset();
    }
}

TEST_F(FCMXMPPClientTest, AServerThatNeverAnswersIsGivenUpAndTriedAgain)
{
    // Takes the TCP connection and says nothing, not even to the TLS hello.
    tlstest::CListener silent;
    MakeClient(s_sServerKey, "localhost", silent.Port());
    // Given after MakeClient's settings and before Connect, to add the 300 ms limit for getting
    // ready. No name to verify is set, as no certificate ever arrives.
    SFCMServerSettings settings;
    settings.m_sHost = "127.0.0.1";
    settings.m_iPort = silent.Port();
    settings.m_iRetryFirstMilliseconds = 50;
    settings.m_iReadyTimeoutMilliseconds = 300;
    m_pClient->SetServerSettings(settings);
    ASSERT_TRUE(m_pClient->Connect(&m_scpProvider));
    int first = silent.Accept(10000);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(WaitUntil([&]() { return m_klLogger.Has(std::wstring(L"FCM XMPP connection not ready in time")); }))
        << Log();
    const int at = m_klLogger.Find(L"FCM XMPP connection not ready in time");
    // TCP was up but the TLS hello went unanswered, so the client got no further than this state.
    EXPECT_EQ(L"Connected", m_klLogger.Parameter(static_cast<size_t>(at), L"State"));
    // The first connection is closed and a new one comes.
    EXPECT_TRUE(WaitUntil([&]() {
        // The client's TLS hello may still be waiting to be read, so each poll takes one byte
        // until the end of the connection shows. A result of 0 is an orderly close and an error
        // such as a reset also counts as closed, while EAGAIN means still open. MSG_DONTWAIT keeps
        // the poll from blocking.
        char byte;
        ssize_t n = ::recv(first, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }));
    int second = silent.Accept(10000);
    EXPECT_GE(second, 0) << Log();
    EXPECT_NE(CFCMXMPPClient::PS_READY, m_pClient->GetState());
    // The listener is a local variable and goes before TearDown runs, so the client is dropped
    // here, while the listener and both accepted sockets still exist.
    m_pClient.reset();
    ::close(first);
    if (second >= 0)
        ::close(second);
}

TEST_F(FCMXMPPClientTest, RefusedCredentialsAreFinalAndTheQueueIsBounded)
{
    StartStandIn({});
    MakeClient("not the key");
    ASSERT_TRUE(m_pClient->Connect(&m_scpProvider));
    ASSERT_TRUE(WaitForState(CFCMXMPPClient::PS_AUTHENTICATION_FAILURE)) << m_pStandIn->Output() << Log();
    ASSERT_TRUE(m_pStandIn->WaitForCount("closed", 1));
    std::vector<SPushEvent> auths = m_pStandIn->Events("auth");
    ASSERT_EQ(1u, auths.size());
    EXPECT_FALSE(auths[0].Flag(L"accepted"));
    EXPECT_NE(std::string::npos, Log().find("FCM XMPP Authentication Failure!"));
    // Unlike a lost connection or a certificate that is not trusted, refused credentials schedule
    // no new attempt.
    EXPECT_EQ(std::string::npos, Log().find("FCM XMPP reconnection scheduled"));

    // Queued up to the bound, then refused and logged.
    for (int i = 0; i < CFCMXMPPClient::MAX_QUEUED_MESSAGES; ++i)
        EXPECT_TRUE(m_pClient->EnqueueDataMessage("token-a", "x", 1)) << i;
    // Without a session nothing leaves the queue, so exactly MAX_QUEUED_MESSAGES fit and this is
    // the first one too many. Its own token lets the log entry be tied to the refused message.
    EXPECT_FALSE(m_pClient->EnqueueDataMessage("token-b", "yy", 2));
    const int at = m_klLogger.Find(L"FCM XMPP output queue full: message dropped");
    ASSERT_GE(at, 0) << Log();
    EXPECT_EQ(L"token-b", m_klLogger.Parameter(static_cast<size_t>(at), L"Device_Token"));
    EXPECT_EQ(L"Authentication Failure", m_klLogger.Parameter(static_cast<size_t>(at), L"State"));
    SFCMClientStatisticEntry stats;
    m_pClient->GetStatistics(&stats);
    EXPECT_EQ("Authentication Failure", stats.m_sState);
    // Still one connection: a refused authentication is not tried again.
    EXPECT_EQ(1, m_pStandIn->Count("connection"));
}

TEST_F(FCMXMPPClientTest, AFramingErrorEndsTheSessionAndANewOneCarriesOn)
{
    StartStandIn({});
    MakeClient();
    ASSERT_TRUE(m_pClient->Connect(&m_scpProvider));
    ASSERT_TRUE(WaitForState(CFCMXMPPClient::PS_READY)) << m_pStandIn->Output() << Log();
    struct SCase
    {
        const char* m_szName;
        const char* m_szRaw;
        const char* m_szError;
    };
    // Each text breaks a different rule inside the open stream, and the parser's exact wording is
    // compared, so rewording an error message means changing it here too.
    const SCase cases[] = {
        {"crossed end tags", "<message><gcm xmlns=\"google:mobile:data\">{}</message></gcm>",
         "end tag </message> does not close <gcm>"},
        {"comment", "<!-- x -->", "comment in the stream"},
        {"text in the stream", "garbage<message/>", "text directly inside the stream"},
        {"unquoted attribute", "<message id=1></message>", "malformed tag"},
    };
    // The number of the connection in use. In the first case the stream end is number 1, then
    // round becomes 2: the second "bound" event is awaited, the reconnections are round - 1 = 1,
    // and the next message has to arrive on connection 2.
    int round = 1;
    std::vector<std::string> ids;
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.m_szName);
        // Without this, the wait and Find below would match the previous case's framing error.
        m_klLogger.Clear();
        m_pStandIn->Command(std::string("{\"cmd\":\"raw\",\"text\":") + "\"" +
                            [&]() {
                                // Makes the text fit into a JSON string, so xmlns="google becomes
                                // xmlns=\"google. Quotes and backslashes are enough, as the raw
                                // texts hold no control characters.
                                std::string escaped;
                                for (const char* c = test.m_szRaw; *c; ++c)
                                {
                                    if (*c == '"' || *c == '\\')
                                        escaped += '\\';
                                    escaped += *c;
                                }
                                return escaped;
                            }() +
                            "\"}");
        ASSERT_TRUE(WaitUntil([&]() { return m_klLogger.Has(std::wstring(L"FCM XMPP framing error")); }))
            << Log() << m_pStandIn->Output();
        const int at = m_klLogger.Find(L"FCM XMPP framing error");
        std::wstring error = m_klLogger.Parameter(static_cast<size_t>(at), L"Error");
        EXPECT_EQ(std::string(test.m_szError), std::string(error.begin(), error.end()));
        // The session ends cleanly (our stream end first), and a new one gets ready.
        ASSERT_TRUE(m_pStandIn->WaitForCount("stream-end", round)) << m_pStandIn->Output();
        ++round;
        ASSERT_TRUE(m_pStandIn->WaitForCount("bound", round)) << m_pStandIn->Output() << Log();
        ASSERT_TRUE(WaitForState(CFCMXMPPClient::PS_READY));
        // The counters start again with the new connection, but for the reconnections.
        SFCMClientStatisticEntry stats;
        m_pClient->GetStatistics(&stats);
        EXPECT_EQ(static_cast<std::uint32_t>(round - 1), stats.m_uiReconnections);
        EXPECT_EQ(0u, stats.m_uiDataMessagesSent);
        EXPECT_EQ(0u, stats.m_uiAcks);
        const std::string payload = std::string("after ") + test.m_szName;
        ASSERT_TRUE(m_pClient->EnqueueDataMessage("token-a", payload.data(), static_cast<int>(payload.size())));
        // Asks for this payload on this connection. The identifier is stored just once, because
        // the first match ends the wait.
        ASSERT_TRUE(WaitUntil([&]() {
            for (const SPushEvent& e : m_pStandIn->Events("delivered"))
                if (e.Text(L"data") == Base64(payload) && e.Number(L"connection") == round)
                {
                    ids.push_back(e.Text(L"message_id"));
                    return true;
                }
            return false;
        })) << m_pStandIn->Output();
    }
    // The identifiers keep their prefix and go on counting across the connections.
    ASSERT_EQ(4u, ids.size());
    // One message was sent after each case, so the identifiers end in 1, 2, 3 and 4 although the
    // message counters were reset every time.
    for (size_t i = 0; i < ids.size(); ++i)
    {
        EXPECT_EQ(ids[0].substr(0, 19), ids[i].substr(0, 19));
        EXPECT_EQ(std::to_string(i + 1), ids[i].substr(19));
    }
}

// An upstream message that is ignored leaves no event to wait for. So each case is followed by a
// good message, the marker, whose arrival shows that the case before it is done; this relies on
// messages being handled in order.
TEST_F(FCMXMPPClientTest, UpstreamMessagesReachTheApplicationAndAreAcked)
{
    StartStandIn({"--unknown-token", "gone-token"});
    MakeClient();
    ASSERT_TRUE(m_pClient->Connect(&m_scpProvider));
    ASSERT_TRUE(WaitForState(CFCMXMPPClient::PS_READY)) << m_pStandIn->Output() << Log();

    // Delivery and ack are separate outcomes: a message with missing or undecodable data is acked
    // though the application never sees it, while one without a category gets neither. A null log
    // text means no entry is checked for.
    struct SCase
    {
        const char* m_szName;
        std::string m_sCommand;
        bool m_bDelivered;
        bool m_bAcked;
        const wchar_t* m_szLog;
    };
    // 13 characters of text and two control bytes, to show that binary data reaches the
    // application unchanged.
    const std::string bytes("<vuz:Message>\x01\x02", 15);
    const SCase cases[] = {
        {"a device's message", "{\"cmd\":\"upstream\",\"token\":\"dev-1\",\"category\":\"com.example\",\"data\":\"" +
                                   Base64(bytes) + "\"}",
         true, true, nullptr},
        {"no data", "{\"cmd\":\"upstream-raw\",\"token\":\"dev-2\",\"json\":{\"category\":\"c\",\"message_id\":\"m-2\"}}",
         false, true, L"FCM XMPP no data in message"},
        {"data that is not Base64",
         "{\"cmd\":\"upstream-raw\",\"token\":\"dev-3\",\"json\":{\"category\":\"c\",\"message_id\":\"m-3\","
         "\"data\":{\"data\":\"%%%not base64\"}}}",
         false, true, L"FCM XMPP data decode error"},
        {"no category", "{\"cmd\":\"upstream-raw\",\"token\":\"dev-4\",\"json\":{\"message_id\":\"m-4\",\"data\":{\"data\":\"QQ==\"}}}",
         false, false, nullptr},
        {"gcm text that is not JSON", "{\"cmd\":\"raw\",\"text\":\"<message><gcm xmlns='google:mobile:data'>{oops</gcm></message>\"}",
         false, false, L"FCM XMPP JSON message text parse failure"},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.m_szName);
        // Calls and acks pile up over the cases, so each case is measured from the counts before
        // it. The first goes from 0 to 2 calls and 0 to 2 acks; the second, acked but not
        // delivered, ends at 3 calls and 4 acks.
        const size_t callsBefore = m_rcCallback.Calls().size();
        const int acksBefore = m_pStandIn->Count("client-ack");
        m_pStandIn->Command(test.m_sCommand);
        // A device's message sent afterwards shows that the one before it has been handled.
        const std::string marker = std::string("after ") + test.m_szName;
        m_pStandIn->Command("{\"cmd\":\"upstream\",\"token\":\"marker\",\"category\":\"c\",\"data\":\"" + Base64(marker) +
                            "\"}");
        ASSERT_TRUE(WaitUntil([&]() {
            std::vector<CRecordingCallback::SCall> calls = m_rcCallback.Calls();
            return !calls.empty() && calls.back().m_sData == marker;
        })) << Log() << m_pStandIn->Output();
        // The marker's ack may come after its callback, hence a second wait. It accepts more than
        // expected, and the exact count below then catches a surplus ack.
        ASSERT_TRUE(WaitUntil([&]() { return m_pStandIn->Count("client-ack") >= acksBefore + (test.m_bAcked ? 2 : 1); }))
            << m_pStandIn->Output();
        std::vector<CRecordingCallback::SCall> calls = m_rcCallback.Calls();
        EXPECT_EQ(callsBefore + (test.m_bDelivered ? 2 : 1), calls.size());
        if (test.m_bDelivered)
        {
            // The expected values here fit the first case, the only one that is delivered; another
            // such case would need values of its own.
            EXPECT_EQ(APP, calls[callsBefore].m_sApp);
            EXPECT_EQ("dev-1", calls[callsBefore].m_sToken);
            EXPECT_EQ(bytes, calls[callsBefore].m_sData);
            EXPECT_FALSE(calls[callsBefore].m_bUnreachable);
        }
        std::vector<SPushEvent> acks = m_pStandIn->Events("client-ack");
        EXPECT_EQ(static_cast<size_t>(acksBefore + (test.m_bAcked ? 2 : 1)), acks.size());
        if (test.m_bAcked)
        {
            // Takes the one digit after "dev-" from the command, so the "no data" case expects
            // "dev-2". The case's ack is at acksBefore and the marker's follows it.
            EXPECT_EQ(std::string("dev-") + test.m_sCommand[test.m_sCommand.find("dev-") + 4],
                      acks[static_cast<size_t>(acksBefore)].Text(L"to"));
        }
        // The log is not cleared between the cases, so each case needs a text that no other one
        // causes.
        if (test.m_szLog)
        {
            EXPECT_TRUE(m_klLogger.Has(std::wstring(test.m_szLog))) << Log();
        }
    }

    // A nack: the device is reported unreachable, the connection carries on.
    ASSERT_TRUE(m_pClient->EnqueueDataMessage("gone-token", "x", 1));
    ASSERT_TRUE(WaitUntil([&]() {
        for (const CRecordingCallback::SCall& call : m_rcCallback.Calls())
            if (call.m_bUnreachable)
                return true;
        return false;
    })) << Log();
    for (const CRecordingCallback::SCall& call : m_rcCallback.Calls())
        if (call.m_bUnreachable)
        {
            EXPECT_EQ("gone-token", call.m_sToken);
            EXPECT_EQ(APP, call.m_sApp);
        }
    const int at = m_klLogger.Find(L"FCM XMPP message send failure");
    ASSERT_GE(at, 0);
    EXPECT_EQ(L"DEVICE_UNREGISTERED", m_klLogger.Parameter(static_cast<size_t>(at), L"Error"));
    EXPECT_EQ(CFCMXMPPClient::PS_READY, m_pClient->GetState());
    // A nack settles a message just as an ack does, so it is not kept for sending again.
    EXPECT_EQ(0, m_pClient->GetUnacknowledgedCount());
    SFCMClientStatisticEntry stats;
    m_pClient->GetStatistics(&stats);
    EXPECT_EQ(1u, stats.m_uiNacks);
    // With data: dev-1, dev-3 and the five markers.
    EXPECT_EQ(7u, stats.m_uiUpstreamMessages);
}

} // namespace
