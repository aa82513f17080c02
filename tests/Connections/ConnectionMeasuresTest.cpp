// The connection measures read by the hub and the registries, the summaries, the
// administration row and the state report, from contexts with a known backlog.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Network/ConnectionEntry.h"
#include "Support/ConnectionContextSupport.h"

using contexttest::CHubHolder;

namespace
{

typedef CMessagingConnnectionContext MCC;

// A memory connection whose output queue reports the test's figures.
class CBackloggedConnection : public tlstest::CMemoryConnection
{
public:
    int GetAvailableWriteQueueLength() override { return m_iFree; }
    int GetMaxWriteQueueLength() override { return m_iMax; }
    int m_iFree = 1 << 20;
    int m_iMax = 1 << 20;
};

typedef AutoDeleteThreadObjectImpl<CBackloggedConnection> CCountedConnection;
typedef AutoDeleteThreadObjectImpl<MCC> CCountedContext;

// A context that the test owns; it is disconnected before it goes.
class CHeldContext
{
public:
    CHeldContext() : m_pContext(new CCountedContext()) { m_pContext->AddRef(); }
    ~CHeldContext()
    {
        if (m_pContext->IsActive())
            m_pContext->Disconnect();
        m_pContext->Release();
    }
    CHeldContext(const CHeldContext&) = delete;
    CHeldContext& operator=(const CHeldContext&) = delete;
    MCC* operator->() const { return m_pContext; }
    MCC* Get() const { return m_pContext; }

private:
    MCC* m_pContext;
};

class ConnectionMeasures : public ::testing::Test
{
protected:
    ConnectionMeasures() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger), m_pConnection(new CCountedConnection())
    {
        m_pConnection->AddRef();
    }
    ~ConnectionMeasures() override { m_pConnection->Release(); }

    // An accepted stream context over the backlogged connection; TCP alone when tcpOnly.
    void SetUpStream(CHeldContext& context, bool tcpOnly)
    {
        if (tcpOnly)
            context->SetTransportProtocol(ETLP_TCP);
        context->SetTCPContextParameters(m_hub.Get(), m_pConnection, true, "peer.example", "127.0.0.9", 40000, false,
                                         &m_logger, nullptr, ECF_VUZ_BINARY_ZLIB, false);
    }

    // An accepted datagram-only "VUZ Bin" context without a datagram sender: its messages
    // stay queued.
    void SetUpDatagrams(CHeldContext& context)
    {
        context->SetUDPContextParameters(m_hub.Get(), true, "peer.example", "127.0.0.9", 5000, &m_logger, nullptr,
                                         ECF_VUZ_BINARY_ZLIB);
    }

    static bool Queue(CHeldContext& context)
    {
        static const char TEXT[] = "<vuz:Message xmlns:vuz=\"http://www.zededer.com/vuz\"/>";
        return context->SendXMLTextMessage(TEXT, static_cast<int>(sizeof(TEXT) - 1), nullptr, 4);
    }

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
    CBackloggedConnection* m_pConnection;
};

} // namespace

// Label "threads": ConnectionMeasures.*
TEST_F(ConnectionMeasures, QueueSaturationIsKnownOnlyForTCPOnlyConnectionsWithSaneFigures)
{
    struct SCase
    {
        bool m_bTCPOnly;
        int m_iFree;
        int m_iMax;
        double m_dSaturation;
    };
    const SCase cases[] = {
        {false, 3000, 12000, -1},  // TCP and UDP without a packet stream
        {true, 3000, 12000, 0.75}, {true, 12000, 12000, 0},   {true, 0, 12000, 1},
        {true, 3000, 0, -1},       {true, -1, 12000, -1},     {true, 12001, 12000, -1},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.m_iFree) + "/" + std::to_string(c.m_iMax));
        CHeldContext context;
        SetUpStream(context, c.m_bTCPOnly);
        m_pConnection->m_iFree = c.m_iFree;
        m_pConnection->m_iMax = c.m_iMax;
        EXPECT_DOUBLE_EQ(c.m_dSaturation, context->GetQueueSaturation());
        // Without a preferred-path provider the average is the context's own.
        EXPECT_DOUBLE_EQ(c.m_dSaturation, context->GetAverageQueueSaturation());
    }
    CHeldContext datagrams;
    SetUpDatagrams(datagrams);
    EXPECT_DOUBLE_EQ(-1, datagrams->GetQueueSaturation());
}

TEST_F(ConnectionMeasures, AStreamConnectionTakesFreeDatagramsOnlyAboveItsFreeBytesThreshold)
{
    struct SCase
    {
        int m_iFree;
        bool m_bAvailable;
    };
    // A negative (unknown) free length counts as room.
    const SCase cases[] = {{3299, false}, {3300, true}, {0, false}, {-1, true}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_iFree);
        CHeldContext context;
        SetUpStream(context, true);
        m_pConnection->m_iFree = c.m_iFree;
        EXPECT_EQ(c.m_bAvailable, context->IsAvailableForFreeDatagrams());
        // The device-datagram flag comes first.
        EXPECT_FALSE(context->IsAvailableForDeviceDatagrams());
        context->SetDeviceDatagramsEnabled(true);
        EXPECT_EQ(c.m_bAvailable, context->IsAvailableForDeviceDatagrams());
    }
}

TEST_F(ConnectionMeasures, PendingDeviceIntroductionsHoldDeviceMediaBack)
{
    CHeldContext context;
    SetUpStream(context, true);
    context->SetDeviceDatagramsEnabled(true);
    ASSERT_TRUE(context->IsAvailableForDeviceDatagrams());
    ASSERT_EQ(2, context->QueueDeviceToSend(5)); // queued: the output has not drained yet
    EXPECT_FALSE(context->IsAvailableForDeviceDatagrams());
}

TEST_F(ConnectionMeasures, ADatagramOnlyPeerTakesFreeDatagramsWithAtMostSeventeenSlotsInUse)
{
    CHeldContext context;
    SetUpDatagrams(context);
    ASSERT_TRUE(context->IsAvailableForFreeDatagrams());
    for (int i = 0; i < 17; ++i)
        ASSERT_TRUE(Queue(context)) << i;
    EXPECT_EQ(17, context->GetLegacyRingUsedCount());
    EXPECT_TRUE(context->IsAvailableForFreeDatagrams());
    ASSERT_TRUE(Queue(context));
    EXPECT_FALSE(context->IsAvailableForFreeDatagrams());
}

TEST_F(ConnectionMeasures, PushAndExternalContextsAreAlwaysAvailable)
{
    CHeldContext context;
    context->SetExternalMessagingContextParameters(m_hub.Get(), &m_logger, nullptr);
    EXPECT_TRUE(context->IsAvailableForFreeDatagrams());
}

TEST_F(ConnectionMeasures, RoundTripTimeAndBroadcastDependOnTheConnectionKind)
{
    CHeldContext stream;
    SetUpStream(stream, true);
    EXPECT_EQ(0, stream->GetLastRoundTripTime());
    EXPECT_TRUE(stream->IsRemoteDeviceBroadcastAllowed());
    stream->SetOutgoingConnectionFlags(true);
    // The hub's switch for outgoing connections is off.
    EXPECT_FALSE(stream->IsRemoteDeviceBroadcastAllowed());

    CHeldContext datagrams;
    SetUpDatagrams(datagrams);
    // The accepted side's start value, until acknowledgements measure it.
    EXPECT_EQ(1200000, datagrams->GetLastRoundTripTime());
}

TEST_F(ConnectionMeasures, AnyRemoteAddressPrefersNamesThenNumbers)
{
    CHeldContext datagrams;
    SetUpDatagrams(datagrams);
    std::string address;
    ASSERT_TRUE(datagrams->GetAnyRemoteAddress(address));
    EXPECT_EQ("peer.example", address);

    CHeldContext numeric;
    numeric->SetUDPContextParameters(m_hub.Get(), true, "", "127.0.0.9", 5000, &m_logger, nullptr, ECF_VUZ_BINARY_ZLIB);
    ASSERT_TRUE(numeric->GetAnyRemoteAddress(address));
    EXPECT_EQ("127.0.0.9", address);

    CHeldContext none;
    address = "unchanged";
    EXPECT_FALSE(none->GetAnyRemoteAddress(address));
    EXPECT_EQ("unchanged", address);
}

TEST_F(ConnectionMeasures, TheConnectionRowShowsTheLastPeriodsTraffic)
{
    CHeldContext context;
    SetUpStream(context, true);
    context->SetTitle(L"Front door");
    context->SumTCPReadSize(100);
    context->SumTCPReadSize(60);
    ASSERT_TRUE(context->SendMessage("abcdefghij", 10, nullptr));
    // Counted in the current period: the row shows the last complete one.
    SConnectionEntry entry;
    context->FillConnectionEntry(entry);
    EXPECT_EQ(0, entry.m_iReceivedBytes);
    context->HandleSummaryPeriodComplete();
    context->FillConnectionEntry(entry);
    EXPECT_EQ(L"Front door", entry.m_wsTitle);
    EXPECT_EQ("peer.example", entry.m_sRemoteAddress);
    EXPECT_EQ(40000, entry.m_iRemotePort);
    EXPECT_EQ(100 + 40 + 60 + 40, entry.m_iReceivedBytes);
    EXPECT_EQ(2, entry.m_iReceivedPackets);
    EXPECT_EQ(10 + 40, entry.m_iSentBytes);
    EXPECT_EQ(1, entry.m_iSentPackets);
    EXPECT_FALSE(entry.m_sFormat.empty());
    EXPECT_GE(entry.m_llConnectedTime, 0);

    // A datagram context shows its datagram port.
    CHeldContext datagrams;
    SetUpDatagrams(datagrams);
    datagrams->FillConnectionEntry(entry);
    EXPECT_EQ(5000, entry.m_iRemotePort);
}

TEST_F(ConnectionMeasures, TheStateReportKeepsTheLaterPartsThatFitWhenTheFirstDoesNot)
{
    CHeldContext context;
    SetUpDatagrams(context);
    ASSERT_TRUE(Queue(context));
    ASSERT_TRUE(Queue(context));
    // This hub runs no sending thread: the head waits for it, and the report stays as it is.
    char full[4096];
    int length = context->ReportState(full, sizeof(full));
    ASSERT_GT(length, 0);
    std::string report(full, static_cast<size_t>(length));
    EXPECT_EQ(0u, report.find("MCC "));
    EXPECT_NE(std::string::npos, report.find("RemPNa=peer.example RemPNu=127.0.0.9 RemPPort=5000"));
    size_t ring = report.find("    CurSentPack=");
    ASSERT_NE(std::string::npos, ring);
    size_t entry = report.find("PacketEntry Number=");
    ASSERT_NE(std::string::npos, entry);
    std::string ringLine = report.substr(ring, entry - ring);
    EXPECT_NE(std::string::npos, ringLine.find("CurTransSrc="));

    // Room for the ring line only: the first part is dropped, the ring line kept.
    char small[512];
    std::memset(small, 'x', sizeof(small));
    int written = context->ReportState(small, static_cast<int>(ringLine.size()) + 1);
    EXPECT_EQ(ringLine, std::string(small, static_cast<size_t>(written)));
    EXPECT_EQ(0, small[written]);
    // Too small for anything.
    EXPECT_EQ(0, context->ReportState(small, 8));
    EXPECT_EQ(0, small[0]);
}
