// The one-second tick of a connection context over an in-memory connection whose peer silence
// the test decides: the times derived from the disconnection time, keep-alives by format,
// time-outs, reconnects of closed outgoing connections, the peer's announced time and the
// connection log records.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/MaintenanceMessage.h"

namespace
{

using contexttest::CHubHolder;
using Times = CMessagingConnnectionContext::SConnectionMaintenanceTimes;

// The peer has been silent (for the transport) exactly when the test says so; connects
// are counted and leave the connection closed.
class CTickConnection : public tlstest::CMemoryConnection
{
public:
    bool HasTimePassedSincePeerNotification(long long) override { return m_bQuiet.load(); }
    bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override
    {
        ++m_iConnects;
        return true;
    }
    int GetCurrentWriteQueueLength() override { return m_iQueued.load(); }
    std::atomic<bool> m_bQuiet{false};
    std::atomic<int> m_iConnects{0};
    std::atomic<int> m_iQueued{0};   // bytes the test says wait in the send queue
};

// A "VUZ Bin" frame of the payload: the magic, the length (little-endian), the payload.
std::string BinFrame(const std::string& payload)
{
    std::string frame("\x01\x2A\x53\xE8", 4);
    for (int shift = 0; shift < 32; shift += 8)
        frame += static_cast<char>((payload.size() >> shift) & 0xFF);
    return frame + payload;
}

class ConnectionMaintenance : public ::testing::Test
{
protected:
    ConnectionMaintenance() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger) {}

    ~ConnectionMaintenance() override { Drop(); }

    void Make(bool accepted, EConnectionFormat format, int disconnectionTime = 60)
    {
        Drop();
        m_pConnection = new AutoDeleteThreadObjectImpl<CTickConnection>();
        m_pConnection->AddRef();
        m_pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
        m_pContext->AddRef();
        m_pContext->SetTCPContextParameters(m_hub.Get(), m_pConnection, accepted, "peer.example", "127.0.0.1", 40000,
                                            false, &m_logger, nullptr, format, false);
        m_pContext->SetDisconnectionTime(disconnectionTime, accepted);
    }

    void Drop()
    {
        if (m_pContext)
        {
            if (m_pContext->IsActive())
                m_pContext->Disconnect();
            m_pContext->Release();
            m_pContext = nullptr;
        }
        if (m_pConnection)
        {
            m_pConnection->Release();
            m_pConnection = nullptr;
        }
    }

    // The result of the last tick.
    int Ticks(int count)
    {
        int result = 0;
        for (int i = 0; i < count; ++i)
            result = m_pContext->OneSecondPassed();
        return result;
    }

    // An accepted conversation that has found its format from one message of the peer.
    void MakeAcceptedXML(bool registered, bool quiet)
    {
        Make(true, ECF_VUZ_BINARY_ZLIB);
        m_pConnection->Deliver(contexttest::Message("<vuz:MaintenanceMessage vuz:Type=\"Alive\"/>"));
        ASSERT_TRUE(m_pContext->Conversation());
        ASSERT_EQ(ECF_VUZ_XML, m_pContext->GetConnectionFormatValue());
        if (registered)
            m_pContext->SetPeerRegistered();
        m_pConnection->m_bQuiet = quiet;
        m_pConnection->TakeSent();
        m_logger.Clear();
    }

    static int Occurrences(const std::string& text, const std::string& part)
    {
        int count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
    CTickConnection* m_pConnection = nullptr;
    CMessagingConnnectionContext* m_pContext = nullptr;
};

} // namespace

TEST(ConnectionMaintenanceTimes, DerivedFromTheDisconnectionTimeBySide)
{
    struct SRow
    {
        int t;
        bool accepted;
        int near;
        int keepAlive;
        int quiet;
    };
    const SRow rows[] = {
        {60, true, 45, 20, 30}, {60, false, 45, 17, 35}, {61, false, 45, 18, 36},
        {61, true, 45, 21, 30}, {20, false, 15, 5, 11},  {3600, true, 2700, 1259, 1800},
    };
    for (const SRow& row : rows)
    {
        Times times;
        times.Set(row.t, row.accepted);
        SCOPED_TRACE(std::to_string(row.t) + (row.accepted ? " accepted" : " outgoing"));
        EXPECT_EQ(row.t, times.m_iDisconnectionTime);
        EXPECT_EQ(row.near, times.m_iNearDisconnectionTime);
        EXPECT_EQ(row.keepAlive, times.m_iKeepAliveTime);
        EXPECT_EQ(row.quiet, times.m_iQuietTime);
    }
}

TEST_F(ConnectionMaintenance, PeerDisconnectionTimeIsCappedAndNeverShortensTheOwn)
{
    // On the accepted side the announced time waits for the peer to identify itself.
    for (bool accepted : {false, true})
    {
        SCOPED_TRACE(accepted ? "accepted" : "outgoing");
        Make(accepted, ECF_VUZ_XML);
        m_logger.Clear();
        EXPECT_FALSE(m_pContext->SetPeerDisconnectionTime(30));
        EXPECT_EQ(60, m_pContext->GetDisconnectionTime());
        EXPECT_FALSE(m_pContext->SetPeerDisconnectionTime(-5));
        EXPECT_EQ(60, m_pContext->GetDisconnectionTime());
        EXPECT_FALSE(m_logger.Has(std::wstring(L"Disconnection time change")));

        EXPECT_EQ(!accepted, m_pContext->SetPeerDisconnectionTime(7200));
        if (accepted)
        {
            EXPECT_EQ(60, m_pContext->GetDisconnectionTime());
            EXPECT_FALSE(m_logger.Has(std::wstring(L"Disconnection time change")));
            m_pContext->SetPeerRegistered();
        }
        EXPECT_EQ(3600, m_pContext->GetDisconnectionTime());
        // The times follow, on the context's side.
        EXPECT_EQ(accepted ? 1259 : 1079, m_pContext->GetMaintenanceTimes().m_iKeepAliveTime);
        int at = m_logger.Find(L"Disconnection time change");
        ASSERT_GE(at, 0);
        EXPECT_EQ(L"3600", m_logger.Parameter(at, L"Disconnection time"));
        EXPECT_EQ(L"peer.example", m_logger.Parameter(at, L"Remote Address"));
        // Nothing lowers it again.
        EXPECT_FALSE(m_pContext->SetPeerDisconnectionTime(90));
        EXPECT_EQ(3600, m_pContext->GetDisconnectionTime());
    }
}

// An accepted VUZ XML conversation of a registered peer, T = 60: keep-alive 20, quiet 30,
// near 45. Its silence needs no word of the transport, which also counts this side's own
// keep-alives leaving.
TEST_F(ConnectionMaintenance, AcceptedVUZTickByCounterState)
{
    struct SRow
    {
        const char* name;
        int ticks;
        int result; // of the last tick
        bool alive;
        int alives; // "Alive" maintenance messages sent
        int tests;  // "Test Message" maintenance messages sent
        const wchar_t* record;
        IBaseLogger::Severity severity;
    };
    const SRow rows[] = {
        {"before the keep-alive time", 19, 0, true, 0, 0, nullptr, IBaseLogger::SEV_UNDEFINED},
        {"keep-alive while input is recent", 20, 0, true, 1, 0, nullptr, IBaseLogger::SEV_UNDEFINED},
        {"keep-alive asks for an answer after the quiet time", 40, 0, true, 1, 1, nullptr,
         IBaseLogger::SEV_UNDEFINED},
        {"near disconnection", 45, 0, true, 1, 1, L"Near disconnection state (TCP)", IBaseLogger::SEV_WARNING},
        {"one second before the time-out", 59, 0, true, 1, 1, nullptr, IBaseLogger::SEV_UNDEFINED},
        {"time-out", 60, 2, false, 1, 1, L"TCP Connection Receive Timeout", IBaseLogger::SEV_ERROR},
    };
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        MakeAcceptedXML(true, false);
        EXPECT_EQ(row.result, Ticks(row.ticks));
        EXPECT_EQ(row.alive, m_pContext->IsAlive());
        std::string sent = m_pConnection->TakeSent();
        EXPECT_EQ(row.alives, Occurrences(sent, "\"Alive\"")) << sent;
        EXPECT_EQ(row.tests, Occurrences(sent, "\"Test Message\"")) << sent;
        if (row.record)
        {
            EXPECT_EQ(1, m_logger.CountAt(row.record, row.severity));
        }
        EXPECT_EQ(row.alive ? 0 : 1, m_logger.Count(std::wstring(L"TCP Connection Receive Timeout")));
        EXPECT_EQ(0, m_logger.Count(std::wstring(L"Unidentified connection timeout")));
    }
}

// The keep-alives of the tick ("Alive" at the keep-alive time, "Test Message" after the quiet
// time) leave as exactly the bytes of sending their records, on a plain XML conversation and
// on a framed ("VUZ Bin", compressed) one.
TEST_F(ConnectionMaintenance, KeepAlivesLeaveAsTheBytesOfTheirRecordsInEitherFormat)
{
    const std::string alive = contexttest::Message("<vuz:MaintenanceMessage vuz:Type=\"Alive\"/>");
    struct SRow
    {
        const char* name;
        std::string input;
        EConnectionFormat format;
    };
    const SRow rows[] = {
        {"plain XML", alive, ECF_VUZ_XML},
        {"framed", BinFrame(alive), ECF_VUZ_BINARY_ZLIB},
    };
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        Make(true, ECF_VUZ_BINARY_ZLIB);
        m_pConnection->Deliver(row.input);
        ASSERT_TRUE(m_pContext->Conversation());
        ASSERT_EQ(row.format, m_pContext->GetConnectionFormatValue());
        m_pContext->SetPeerRegistered();
        m_pConnection->TakeSent();
        Ticks(20);
        const std::string keepAlive = m_pConnection->TakeSent();
        Ticks(20);
        const std::string test = m_pConnection->TakeSent();
        const struct
        {
            SMaintenanceMessage::EMessageType type;
            const std::string& sent;
        } kinds[] = {{SMaintenanceMessage::MMT_ALIVE, keepAlive}, {SMaintenanceMessage::MMT_TEST_MESSAGE, test}};
        for (const auto& kind : kinds)
        {
            SCOPED_TRACE(kind.type);
            SMaintenanceMessage record;
            record.m_emtType = kind.type;
            ASSERT_TRUE(m_pContext->SendMessage(record, 0));
            std::string expected = m_pConnection->TakeSent();
            EXPECT_FALSE(expected.empty());
            EXPECT_EQ(expected, kind.sent);
            // The sent-text ring keeps the keep-alive's text as it keeps any message's.
            unsigned int number = 0;
            std::string text;
            ASSERT_TRUE(m_pContext->GetSentText(0, number, text));
            EXPECT_NE(std::string::npos, text.find(kind.type == SMaintenanceMessage::MMT_ALIVE ? "\"Alive\""
                                                                                         : "\"Test Message\""));
        }
        EXPECT_EQ(row.format == ECF_VUZ_XML ? 1 : 0, Occurrences(keepAlive, "\"Alive\""));
    }
}

// A keep-alive is a write nothing waits for: output that had drained stays drained when the
// connection took it whole, and is waited for again when it had to be queued.
TEST_F(ConnectionMaintenance, AKeepAliveLeavesDrainedOutputDrainedUnlessItWasQueued)
{
    const struct
    {
        const char* name;
        bool drainedBefore;
        int queued;
        bool drainedAfter;
    } rows[] = {
        {"drained, taken whole", true, 0, true},
        {"drained, queued", true, 120, false},
        {"not drained, taken whole", false, 0, false},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        MakeAcceptedXML(true, false);
        Ticks(19);
        if (row.drainedBefore)
            m_pContext->ContinueWriteReliableBuffer();
        ASSERT_EQ(row.drainedBefore, m_pContext->IsOutputDrained());
        m_pConnection->m_iQueued = row.queued;
        Ticks(1);
        EXPECT_EQ(1, Occurrences(m_pConnection->TakeSent(), "\"Alive\""));
        EXPECT_EQ(row.drainedAfter, m_pContext->IsOutputDrained());
    }
}

// The connections set closes the traffic periods of the contexts that had traffic in this
// second or the last and counts the connected ones from their reports, without looking at
// the quiet ones: its per-second figures and totals, each context's last period and the
// connected count are those of asking every member every second.
TEST_F(ConnectionMaintenance, TheSetsTrafficFiguresAndConnectedCountFollowTheContextsReports)
{
    const int count = 4;
    std::vector<CTickConnection*> connections;
    std::vector<CMessagingConnnectionContext*> contexts;
    for (int i = 0; i < count; ++i)
    {
        connections.push_back(new AutoDeleteThreadObjectImpl<CTickConnection>());
        connections.back()->AddRef();
        contexts.push_back(new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>());
        contexts.back()->AddRef();
        contexts.back()->SetTCPContextParameters(m_hub.Get(), connections.back(), true, "peer.example", "127.0.0.1",
                                                 40000 + i, false, &m_logger, nullptr, ECF_VUZ_BINARY_ZLIB, false);
    }
    const std::string block(60, 'x');
    auto send = [&](int i) { ASSERT_TRUE(contexts[i]->SendMessage(block.data(), static_cast<int>(block.size()), nullptr)); };
    // Counted and reported up before it joined the set.
    send(3);
    contexts[3]->ReportConnectionState(true);
    CConnectionsSet set;
    for (CMessagingConnnectionContext* context : contexts)
        set.AddConnectionContext(context);
    const int sentBytes = static_cast<int>(block.size()) + 40;
    // Per second: who sends, who receives 100 bytes, who changes its reported state; then the
    // figures of the closed second.
    struct SSecond
    {
        std::vector<int> senders, receivers, up, down, reset, leave;
        int sentBytes, sentPackets, receivedBytes, connected;
        std::vector<int> lastSent;   // each context's last-period sent bytes
    };
    const SSecond seconds[] = {
        {{0, 1}, {2}, {0, 1}, {}, {}, {}, 3 * sentBytes, 3, 140, 3, {sentBytes, sentBytes, 0, sentBytes}},
        {{}, {}, {}, {}, {}, {}, 0, 0, 0, 3, {0, 0, 0, 0}},
        {{1}, {}, {2}, {1}, {}, {}, sentBytes, 1, 0, 3, {0, sentBytes, 0, 0}},
        {{1, 1}, {2, 2}, {}, {}, {0}, {}, 2 * sentBytes, 2, 280, 2, {0, 2 * sentBytes, 0, 0}},
        {{}, {}, {}, {}, {}, {3}, 0, 0, 0, 1, {0, 0, 0, 0}},
    };
    long long totalSent = 0;
    long long totalReceived = 0;
    for (size_t at = 0; at < sizeof(seconds) / sizeof(seconds[0]); ++at)
    {
        SCOPED_TRACE(at);
        const SSecond& second = seconds[at];
        for (int i : second.senders)
            send(i);
        for (int i : second.receivers)
            contexts[i]->SumTCPReadSize(100);
        for (int i : second.up)
            contexts[i]->ReportConnectionState(true);
        for (int i : second.down)
            contexts[i]->ReportConnectionState(false);
        for (int i : second.reset)
            contexts[i]->ResetConversation();
        for (int i : second.leave)
            set.ReleaseConnectionContext(contexts[i]);
        set.HandleSummaryPeriodComplete();
        set.OneSecondPassed();
        long long bytes = 0, packets = 0;
        int lastBytes = 0, lastPackets = 0;
        set.GetSentSummary(bytes, packets, lastBytes, lastPackets);
        totalSent += second.sentBytes;
        EXPECT_EQ(second.sentBytes, lastBytes);
        EXPECT_EQ(second.sentPackets, lastPackets);
        EXPECT_EQ(totalSent, bytes);
        set.GetReceivedSummary(bytes, packets, lastBytes, lastPackets);
        totalReceived += second.receivedBytes;
        EXPECT_EQ(second.receivedBytes, lastBytes);
        EXPECT_EQ(totalReceived, bytes);
        EXPECT_EQ(second.connected, set.GetConnectedCount());
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(second.lastSent[i], contexts[i]->GetSentSummary()->m_iLastPeriodBytes) << "context " << i;
    }
    set.ReleaseAll();
    for (int i = 0; i < count; ++i)
    {
        contexts[i]->Disconnect();
        contexts[i]->Release();
        connections[i]->Release();
    }
}

// Driven by the sweeps of the hub's connections set, a quiet registered conversation is ticked
// only when one of its times comes (and at least every MAX_TICK_SLEEP_SECONDS), and its
// keep-alive, its test message, its near disconnection and its time-out come at the very
// seconds of a tick every second (the table above). A disconnection time shortened while it
// sleeps wakes it at the next sweep.
TEST_F(ConnectionMaintenance, TheSetsSweepsTickAQuietConversationAtItsTimesOnly)
{
    struct SCase
    {
        const char* name;
        int shortenAfter;   // the sweep after which the time becomes shortenTo (0: never)
        int shortenTo;
        // (sweep, the second it is armed for after that sweep) whenever that changes
        std::vector<std::pair<int, long long>> armed;
        std::vector<int> alives, tests;
        int nearAt, timeoutAt;
    };
    const SCase cases[] = {
        {"the times of 60 s", 0, 0,
         {{1, 9}, {9, 17}, {17, 20}, {20, 28}, {28, 36}, {36, 40}, {40, 45}, {45, 53}, {53, 60}},
         {20}, {40}, 45, 60},
        // 24 s from the 21st second: keep-alive 8 s after the last (at 28), near disconnection
        // at 18 s of silence (already passed: at the next sweep), the time-out at 24.
        {"shortened to 24 s", 21, 24, {{1, 9}, {9, 17}, {17, 20}, {20, 28}, {22, 24}}, {20}, {}, 22, 24},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        MakeAcceptedXML(true, false);
        CConnectionsSet* set = m_hub->GetConnectionsSet();
        // Seconds of this case: the set's clock goes on from the case before.
        const long long base = set->GetTickSecond();
        set->AddConnectionContext(m_pContext);
        std::vector<std::pair<int, long long>> armed;
        std::vector<int> alives, tests;
        int nearAt = 0, timeoutAt = 0;
        long long last = set->GetTickDue(m_pContext);
        for (int sweep = 1; sweep <= 70 && timeoutAt == 0; ++sweep)
        {
            set->OneSecondPassed();
            std::string sent = m_pConnection->TakeSent();
            if (Occurrences(sent, "\"Alive\"") > 0)
                alives.push_back(sweep);
            if (Occurrences(sent, "\"Test Message\"") > 0)
                tests.push_back(sweep);
            if (nearAt == 0 && m_logger.Count(std::wstring(L"Near disconnection state (TCP)")) > 0)
                nearAt = sweep;
            if (m_logger.Count(std::wstring(L"TCP Connection Receive Timeout")) > 0)
            {
                timeoutAt = sweep;
                break;
            }
            long long due = set->GetTickDue(m_pContext);
            if (due != last)
                armed.emplace_back(sweep, due - base);
            last = due;
            if (sweep == c.shortenAfter)
                m_pContext->SetDisconnectionTime(c.shortenTo, true);
        }
        EXPECT_EQ(c.armed, armed);
        EXPECT_EQ(c.alives, alives);
        EXPECT_EQ(c.tests, tests);
        EXPECT_EQ(c.nearAt, nearAt);
        EXPECT_EQ(c.timeoutAt, timeoutAt);
        EXPECT_FALSE(m_pContext->IsAlive());
        set->ReleaseConnectionContext(m_pContext);
    }
}

// However it talks, an accepted peer has the identification time (30 s unless the hub says
// otherwise) to identify itself, register, or finish a request; then it is ended.
TEST_F(ConnectionMaintenance, TalkingPeerThatNeverIdentifiesIsEndedAfterTheIdentificationTime)
{
    struct SRow
    {
        const char* m_szName;
        const char* m_szFirst; // what the peer sends first
        const char* m_szEvery; // and every ten seconds
        bool m_bRegistered;
        int m_iEndedAt; // tick, 0: never within 60
    };
    const std::string alive = contexttest::Message("<vuz:MaintenanceMessage vuz:Type=\"Alive\"/>");
    const SRow rows[] = {
        {"VUZ peer that never identifies", alive.c_str(), alive.c_str(), false, 30},
        {"registered VUZ peer", alive.c_str(), alive.c_str(), true, 0},
        {"HTTP header that never ends", "GET / HTTP/1.1\r\n", "X-Slow: a\r\n", false, 30},
        {"HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", false, 0},
    };
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.m_szName);
        Make(true, ECF_VUZ_BINARY_ZLIB);
        m_pConnection->Deliver(row.m_szFirst);
        ASSERT_TRUE(m_pContext->Conversation());
        if (row.m_bRegistered)
            m_pContext->SetPeerRegistered();
        m_logger.Clear();
        int endedAt = 0;
        for (int tick = 1; tick <= 60 && endedAt == 0; ++tick)
        {
            if (tick % 10 == 0 && row.m_szEvery[0] != '\0')
            {
                m_pConnection->Deliver(row.m_szEvery);
                m_pContext->Conversation();
            }
            if (m_pContext->OneSecondPassed() == 2 && !m_pContext->IsAlive())
                endedAt = tick;
        }
        EXPECT_EQ(row.m_iEndedAt, endedAt);
        EXPECT_EQ(row.m_iEndedAt != 0 ? 1 : 0, m_logger.CountAt(L"Unidentified connection timeout", IBaseLogger::SEV_ERROR));
        EXPECT_EQ(0, m_logger.Count(std::wstring(L"TCP Connection Receive Timeout")));
    }
    // A shorter identification time from the hub.
    Make(true, ECF_VUZ_BINARY_ZLIB);
    m_pContext->SetIdentificationTime(5);
    m_pConnection->Deliver(alive);
    ASSERT_TRUE(m_pContext->Conversation());
    EXPECT_EQ(0, Ticks(4));
    EXPECT_EQ(2, Ticks(1));
    EXPECT_FALSE(m_pContext->IsAlive());
}

// Formats without an answered keep-alive rely on the transport: a browser or player that takes
// a long answer says nothing but keeps reading.
TEST_F(ConnectionMaintenance, OtherFormatsTimeOutOnlyWhenTheTransportConfirms)
{
    for (bool quiet : {false, true})
    {
        SCOPED_TRACE(quiet ? "transport confirms" : "transport saw the peer");
        Make(true, ECF_VUZ_BINARY_ZLIB);
        m_pConnection->Deliver("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(m_pContext->Conversation());
        ASSERT_EQ(ECF_HTTP, m_pContext->GetConnectionFormatValue());
        m_pConnection->m_bQuiet = quiet;
        EXPECT_EQ(quiet ? 2 : 0, Ticks(60));
        EXPECT_EQ(!quiet, m_pContext->IsAlive());
        EXPECT_EQ(quiet ? 1 : 0, m_logger.Count(std::wstring(L"TCP Connection Receive Timeout")));
        m_logger.Clear();
    }
}

TEST_F(ConnectionMaintenance, InputLeavesTheNearDisconnectionState)
{
    MakeAcceptedXML(true, true);
    EXPECT_TRUE(m_pContext->IsAvailableForFreeDatagrams());
    Ticks(45);
    EXPECT_EQ(1, m_pContext->GetTCPNearDisconnectionState());
    // A peer near its disconnection time gets no free datagrams.
    EXPECT_FALSE(m_pContext->IsAvailableForFreeDatagrams());
    m_pConnection->Deliver(contexttest::Message("<vuz:MaintenanceMessage vuz:Type=\"Alive\"/>"));
    EXPECT_TRUE(m_pContext->Conversation());
    EXPECT_EQ(0, m_pContext->GetTCPNearDisconnectionState());
    EXPECT_TRUE(m_pContext->IsAvailableForFreeDatagrams());
    EXPECT_EQ(0, m_pContext->GetTCPSilentSeconds());
    EXPECT_EQ(1, m_logger.CountAt(L"Leaving near disconnection state (TCP)", IBaseLogger::SEV_STATUS));
    // The silence counts from the input again: no time-out 60 seconds after the first one.
    EXPECT_EQ(0, Ticks(59));
    EXPECT_TRUE(m_pContext->IsAlive());
}

TEST_F(ConnectionMaintenance, ClosedOutgoingConnectionReconnectsAtOnceThenEveryTenSeconds)
{
    Make(false, ECF_VUZ_XML);
    m_pConnection->Disconnect(); // closed
    std::vector<int> attempts;
    for (int tick = 1; tick <= 25; ++tick)
    {
        EXPECT_EQ(0, m_pContext->OneSecondPassed());
        attempts.push_back(m_pConnection->m_iConnects.load());
    }
    EXPECT_EQ(1, attempts[0]);
    EXPECT_EQ(1, attempts[9]);
    EXPECT_EQ(2, attempts[10]);
    EXPECT_EQ(2, attempts[19]);
    EXPECT_EQ(3, attempts[20]);
    EXPECT_EQ(3, m_pContext->GetReconnectAttempts());
    EXPECT_TRUE(m_pContext->IsAlive());
}

TEST_F(ConnectionMaintenance, ClosedAcceptedConnectionIsReleased)
{
    Make(true, ECF_VUZ_XML);
    m_pConnection->Disconnect();
    EXPECT_EQ(1, m_pContext->OneSecondPassed());
    EXPECT_FALSE(m_pContext->IsAlive());
    EXPECT_EQ(0, m_pConnection->m_iConnects.load());
}

// Keep-alives of the other formats: the output idle for the keep-alive time and the input
// quiet (for the transport) for the quiet time.
TEST_F(ConnectionMaintenance, KeepAliveByFormatAndSide)
{
    struct SRow
    {
        const char* name;
        bool accepted;
        int format; // -1: WebSocket after an accepted start; -2: HTTP found from a request
        bool quiet;
        int ticks;
        const char* expected; // in the output; null: nothing is sent
    };
    const SRow rows[] = {
        {"accepted WebSocket before the keep-alive time", true, -1, true, 19, nullptr},
        {"accepted WebSocket", true, -1, true, 20, "vuz:Alive"},
        {"accepted WebSocket with recent input", true, -1, false, 25, nullptr},
        {"accepted HTTP", true, -2, true, 59, nullptr},
        {"outgoing HTTP", false, ECF_HTTP, true, 17, "HEAD / HTTP/1.1\r\nHost: peer.example\r\n"},
        {"outgoing HTTP with recent input", false, ECF_HTTP, false, 30, nullptr},
        {"outgoing RTSP", false, ECF_RTSP, true, 17, "OPTIONS * RTSP/1.0\r\n"},
    };
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        Make(row.accepted, row.format >= 0 ? static_cast<EConnectionFormat>(row.format) : ECF_VUZ_BINARY_ZLIB);
        if (row.format == -1)
            m_pContext->SetWebSocketFormat();
        if (row.format == -2)
        {
            m_pConnection->Deliver("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            ASSERT_TRUE(m_pContext->Conversation());
            ASSERT_EQ(ECF_HTTP, m_pContext->GetConnectionFormatValue());
        }
        m_pConnection->TakeSent();
        m_pConnection->m_bQuiet = row.quiet;
        EXPECT_EQ(0, Ticks(row.ticks));
        std::string sent = m_pConnection->TakeSent();
        if (row.expected)
        {
            EXPECT_NE(std::string::npos, sent.find(row.expected)) << sent;
        }
        else
        {
            EXPECT_EQ("", sent);
        }
        EXPECT_TRUE(m_pContext->IsAlive());
    }
}

TEST_F(ConnectionMaintenance, AvoidBusyCPUContextIsNeitherTimedOutNorWaitedFor)
{
    m_pConnection = new AutoDeleteThreadObjectImpl<CTickConnection>();
    m_pConnection->AddRef();
    m_pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    m_pContext->AddRef();
    m_pContext->SetTCPContextParameters(m_hub.Get(), m_pConnection, true, "peer.example", "127.0.0.1", 40000, true,
                                        &m_logger, nullptr, ECF_VUZ_XML, false);
    m_pContext->SetDisconnectionTime(2, true);
    m_pConnection->m_bQuiet = true;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Ticks(5));
    // No tick sleeps on the thread that serves every connection.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_TRUE(m_pContext->IsAlive());
}

TEST_F(ConnectionMaintenance, ConnectionTokenPacketNeedsTheToken)
{
    Make(false, ECF_VUZ_BINARY_ZLIB);
    EXPECT_FALSE(m_pContext->SendConnectionTokenPacket());
    EXPECT_EQ(1, m_logger.CountAt(L"Missing remote connection token", IBaseLogger::SEV_WARNING));
    // Before any datagram went both ways a maintenance packet is the token test, here none.
    EXPECT_FALSE(m_pContext->SendMaintenancePacket());
    m_pContext->SetPeerConnectionToken(1234);
    EXPECT_FALSE(m_pContext->SendConnectionTokenPacket());
    EXPECT_EQ(1, m_logger.CountAt(L"Missing datagram sending object", IBaseLogger::SEV_WARNING));
}

TEST_F(ConnectionMaintenance, ConnectionLogParameters)
{
    Make(false, ECF_VUZ_XML);
    m_pContext->SetLocalTCPContextParameters("127.0.0.2", 5555);
    m_pContext->LogReliableConnectionBeginning();
    int at = m_logger.Find(L"Reliable Connection Beginning");
    ASSERT_GE(at, 0);
    EXPECT_EQ(L"peer.example", m_logger.Parameter(at, L"Remote Address"));
    EXPECT_EQ(L"127.0.0.2", m_logger.Parameter(at, L"Local Address"));
    EXPECT_EQ(L"5555", m_logger.Parameter(at, L"Local Port"));
    EXPECT_EQ(L"40000", m_logger.Parameter(at, L"Port"));
    // No interface name: no "Interface" parameter.
    EXPECT_EQ(L"", m_logger.Parameter(at, L"Interface"));

    // Without any remote name the minimal set is empty, though a numeric address is known.
    m_pContext->SetRemoteAddress("");
    m_pContext->SetReliableRemoteNumericAddress("10.0.0.9");
    CXMLLogMessage record(L"probe");
    m_pContext->AppendMinimalConnectionParameters(record);
    record.Send(&m_logger, IBaseLogger::SEV_ERROR);
    at = m_logger.Find(L"probe");
    ASSERT_GE(at, 0);
    EXPECT_EQ(L"", m_logger.Parameter(at, L"Remote Address"));
}

TEST_F(ConnectionMaintenance, SendMessageRecordsBySeverity)
{
    Make(true, ECF_VUZ_XML);
    SMaintenanceMessage message;
    message.m_emtType = SMaintenanceMessage::MMT_ALIVE;
    m_logger.SetLowest(IBaseLogger::SEV_WARNING);
    m_pContext->LogSendMessage(message, true);
    m_pContext->LogSendMessage(message, false);
    EXPECT_EQ(0, m_logger.Count(std::wstring(L"Sent: ")));
    int at = m_logger.Find(L"Failed to send: vuz:MaintenanceMessage");
    ASSERT_GE(at, 0);
    EXPECT_EQ(L"Alive", m_logger.Parameter(at, L"Type"));
    m_logger.SetLowest(IBaseLogger::SEV_UNDEFINED);
    m_pContext->LogSendMessage(message, true);
    EXPECT_EQ(1, m_logger.Count(std::wstring(L"Sent: vuz:MaintenanceMessage")));
}

TEST_F(ConnectionMaintenance, TwoScheduledStartsStartTheOutgoingConversationOnce)
{
    m_pConnection = new AutoDeleteThreadObjectImpl<CTickConnection>();
    m_pConnection->AddRef();
    m_pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    m_pContext->AddRef();
    m_pContext->SetTransportProtocol(ETLP_TCP);
    m_pContext->SetTCPContextParameters(m_hub.Get(), m_pConnection, false, "peer.example", "127.0.0.1", 40000, false,
                                        &m_logger, nullptr, ECF_VUZ_XML, false);
    IScheduler* scheduler = m_hub->GetSendingScheduler();
    ASSERT_NE(nullptr, scheduler);
    m_pContext->ScheduleStartClientConversation();
    m_pContext->ScheduleStartClientConversation();
    EXPECT_EQ("", m_pConnection->Sent());
    for (int i = 0; i < 5; ++i)
        scheduler->Poll();
    std::string sent = m_pConnection->TakeSent();
    EXPECT_EQ(1, Occurrences(sent, "\"Node Attributes\"")) << sent;
    EXPECT_EQ(CMessagingConnnectionContext::RS_READY, m_pContext->GetReadState());
}

TEST_F(ConnectionMaintenance, OutgoingHTTPConversationStartsWithAHeadRequest)
{
    Make(false, ECF_HTTP);
    EXPECT_TRUE(m_pContext->StartClientConversation());
    EXPECT_EQ("HEAD / HTTP/1.1\r\nHost: peer.example\r\n\r\n", m_pConnection->TakeSent());
}

// A tracker's datagram context has no stream: its UDP silence alone ends it on the accepted side.
TEST_F(ConnectionMaintenance, SilentTrackerDatagramPeerIsEnded)
{
    m_pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    m_pContext->AddRef();
    m_pContext->SetUDPContextParameters(m_hub.Get(), true, "10.0.0.7", "10.0.0.7", 5000, &m_logger, nullptr,
                                        ECF_TRACKER_UDP);
    m_pContext->SetDisconnectionTime(60, true);
    EXPECT_EQ(0, Ticks(44));
    EXPECT_EQ(0, m_pContext->GetUDPNearDisconnectionState());
    EXPECT_EQ(0, Ticks(1));
    EXPECT_EQ(1, m_pContext->GetUDPNearDisconnectionState());
    EXPECT_EQ(1, m_logger.CountAt(L"Near disconnection state (UDP)", IBaseLogger::SEV_WARNING));
    // A datagram of the peer starts the silence again.
    m_pContext->HandleUDPProgress();
    EXPECT_EQ(0, m_pContext->GetUDPNearDisconnectionState());
    EXPECT_EQ(1, m_logger.CountAt(L"Leaving near disconnection state (UDP)", IBaseLogger::SEV_STATUS));
    EXPECT_EQ(0, Ticks(59));
    EXPECT_TRUE(m_pContext->IsAlive());
    EXPECT_EQ(2, m_pContext->OneSecondPassed());
    EXPECT_FALSE(m_pContext->IsAlive());
    int at = m_logger.Find(L"Connection Receive Timeouts (UDP)");
    ASSERT_GE(at, 0);
    EXPECT_EQ(L"60", m_logger.Parameter(at, L"UDP Timeout"));
    EXPECT_EQ(1, m_pContext->OneSecondPassed());
}
