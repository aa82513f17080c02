/*
 * Exercises one device channel by itself: the connection contexts it lists, the records it keeps,
 * its usage flag, its traffic figures and its conversion of device timestamps to local ones. A
 * fixture supplies a hub, three contexts and one counted channel, and each test calls the channel
 * and reads the result back. Reference counts are compared as well as values, since the channel
 * holds a reference on each context in its list. The time tests start from an estimated offset,
 * move on to one synchronised through an earth time, and finish with the latency that can be
 * computed from it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/ConnectedDeviceEntry.h"
#include "Registry/EarthTime.h"
#include "Registry/EventsHistory.h"
#include "Support/ConnectionContextSupport.h"
#include "Wire/MonitorMessage.h"
#include "RegistryTestSupport.h"

using registrytest::CTestContext;

namespace
{

// Members are built in declaration order, so the loggers exist before the hub and the hub before
// the contexts that take its pointer. The destructor body runs before any member is destroyed, so
// the channel gives its context references back while the contexts still exist.
class CaptureDeviceChannelTest : public ::testing::Test
{
protected:
    CaptureDeviceChannelTest() : m_Hub(m_Logger), m_A(m_Hub.Get(), &m_Logger), m_B(m_Hub.Get(), &m_Logger),
                                 m_C(m_Hub.Get(), &m_Logger)
    {
        // The raw pointer stands for the one reference taken here. A test that releases the
        // channel itself must also null the pointer, or the destructor releases it a second time.
        m_pChannel = new registrytest::CCountedChannel();
        m_pChannel->AddRef();
    }
    ~CaptureDeviceChannelTest() override
    {
        if (m_pChannel)
            m_pChannel->Release();
    }

    testsupport::CKeepingLogger m_Logger{IBaseLogger::SEV_UNDEFINED};
    // The channel's own records, apart from the hub's.
    testsupport::CKeepingLogger m_Records{IBaseLogger::SEV_UNDEFINED};
    contexttest::CHubHolder m_Hub;
    CTestContext m_A;
    CTestContext m_B;
    CTestContext m_C;
    CCaptureDeviceChannel* m_pChannel;
};

TEST_F(CaptureDeviceChannelTest, ContextsAreHeldInOrderAndTheFirstIsTheDefault)
{
    m_pChannel->AddConnectionContext(m_A.Get());
    m_pChannel->AddConnectionContext(m_B.Get());
    m_pChannel->AddConnectionContext(m_C.Get());
    EXPECT_EQ(3, m_pChannel->GetNumContexts());
    // One reference belongs to the test context itself and the second to the channel's list, which
    // is why 1 means "given back" throughout these tests.
    EXPECT_EQ(2, m_A.References());
    EXPECT_TRUE(m_pChannel->IsDeviceContext(m_B.Get()));
    EXPECT_FALSE(m_pChannel->IsDeviceContext(nullptr));

    // Further down: false, and the reference goes back.
    EXPECT_FALSE(m_pChannel->RemoveConnectionContext(m_B.Get()));
    EXPECT_EQ(1, m_B.References());
    EXPECT_FALSE(m_pChannel->IsDeviceContext(m_B.Get()));
    // Removing a context that is not listed answers false too, so false does not tell "removed,
    // but not the default" from "not found".
    EXPECT_FALSE(m_pChannel->RemoveConnectionContext(m_B.Get()));

    // The default: true, and the next one takes its place.
    EXPECT_TRUE(m_pChannel->RemoveConnectionContext(m_A.Get()));
    CStickyScope scope;
    // The list was A, B, C; with B and then A gone, C has moved up to the front.
    EXPECT_EQ(m_C.Get(), m_pChannel->GetDefaultConnectionContext(scope));
    EXPECT_EQ(m_C.Get(), scope.m_p);
    EXPECT_EQ(1, m_pChannel->GetNumContexts());
}

TEST_F(CaptureDeviceChannelTest, ReleasingTheChannelGivesEveryContextBack)
{
    m_pChannel->AddConnectionContext(m_A.Get());
    m_pChannel->AddConnectionContext(m_B.Get());
    m_pChannel->Release();
    // Keeps the fixture's destructor from releasing the same reference again.
    m_pChannel = nullptr;
    EXPECT_EQ(1, m_A.References());
    EXPECT_EQ(1, m_B.References());
}

TEST_F(CaptureDeviceChannelTest, EmptyListLeavesOrEmptiesTheScope)
{
    // The scope starts out holding A so that the two misses can be told apart: the default lookup
    // leaves A in place, while the most-available lookup clears it.
    CStickyScope scope(m_A.Get());
    EXPECT_EQ(nullptr, m_pChannel->GetDefaultConnectionContext(scope));
    EXPECT_EQ(m_A.Get(), scope.m_p);
    EXPECT_EQ(nullptr, m_pChannel->GetMostAvailableContext(scope));
    EXPECT_EQ(nullptr, scope.m_p);
    EXPECT_FALSE(m_pChannel->HasContexts());
}

TEST_F(CaptureDeviceChannelTest, MostAvailableContextByQueueThenPriority)
{
    struct SCase
    {
        // The arrays are indexed by context in the order A, B, C, and expected is an index into
        // the same order.
        int queued[3];
        int priority[3];
        int expected;
    };
    const SCase cases[] = {
        {{10, 5, 7}, {-1, -1, -1}, 1},   // shortest queue
        {{5, 5, 5}, {0, -1, -1}, 1},     // equal queues: the smaller priority, the earlier on a tie
        {{5, 5, 5}, {-1, -1, -1}, 0},    // full tie: the first
        {{3, 5, 5}, {2, -1, -1}, 0},     // the queue outranks the priority
        {{5, 5, 4}, {-1, -1, 3}, 2},
    };
    CTestContext* contexts[3] = {&m_A, &m_B, &m_C};
    for (CTestContext* context : contexts)
        m_pChannel->AddConnectionContext(context->Get());
    // The three contexts are reused, so each case writes all six values and nothing carries over
    // from the case before. In the second case the queues are equal at 5, A has priority 0, B and
    // C have -1, and B wins because it comes before C.
    for (const SCase& c : cases)
    {
        for (int i = 0; i < 3; ++i)
        {
            contexts[i]->Connection()->m_iQueued = c.queued[i];
            contexts[i]->Get()->SetPriority(c.priority[i]);
        }
        CStickyScope scope;
        EXPECT_EQ(contexts[c.expected]->Get(), m_pChannel->GetMostAvailableContext(scope)) << "case " << (&c - cases);
        EXPECT_EQ(contexts[c.expected]->Get(), scope.m_p);
    }
}

TEST_F(CaptureDeviceChannelTest, ConfigurationFromXMLKeepsThePasswordACopyDoesNot)
{
    registrytest::CRecordXML xml = registrytest::ConfigurationXML(41, L"secret");
    m_pChannel->SetConfiguration(xml.Element());
    EXPECT_EQ(41, m_pChannel->GetDeviceID());
    EXPECT_EQ(L"secret", m_pChannel->GetDevicePassword());

    // A copy whose passwords were cleared changes the record and the identifier only.
    CCaptureDeviceConfiguration cleared = *m_pChannel->GetDeviceConfig();
    cleared.ClearPasswords();
    cleared.m_iDeviceID = 42;
    m_pChannel->SetConfiguration(cleared);
    EXPECT_EQ(42, m_pChannel->GetDeviceID());
    // The record and the password are held apart: the copy empties the record's field, while
    // GetDevicePassword still answers the value that came with the XML.
    EXPECT_EQ(L"", m_pChannel->GetDeviceConfig()->m_wsPassword);
    EXPECT_EQ(L"secret", m_pChannel->GetDevicePassword());
}

// The status is kept, and the device's connections are shown under its name.
TEST_F(CaptureDeviceChannelTest, StatusRecordIsKeptAndNamesTheConnections)
{
    m_pChannel->AddConnectionContext(m_A.Get());
    m_pChannel->AddConnectionContext(m_B.Get());
    registrytest::CRecordXML xml = registrytest::StatusXML(41, L"Truck 7");
    // The name reaches both listed contexts as their title. C was never added to the channel, so
    // its title must not change.
    m_pChannel->SetStatus(xml.Element());
    EXPECT_EQ(L"Truck 7", m_pChannel->GetDeviceStatus()->m_wsDeviceName);
    EXPECT_EQ(L"Truck 7", m_pChannel->GetDeviceName());
    EXPECT_EQ(L"Truck 7", m_A.Get()->GetTitle());
    EXPECT_EQ(L"Truck 7", m_B.Get()->GetTitle());
    EXPECT_NE(L"Truck 7", m_C.Get()->GetTitle());
}

TEST_F(CaptureDeviceChannelTest, FeaturesWithoutASetAreNotAllowed)
{
    EXPECT_FALSE(m_pChannel->HasAllowedFeatures());
    // With no feature set at all the answer is a refusal, not "everything allowed".
    EXPECT_FALSE(m_pChannel->IsDeviceFeatureAllowed(EDF_VIEW_LOCATION));
    m_pChannel->AddDeviceAllowedFeature(EDF_VIEW_SIGNAL);
    // Adding the same feature twice is accepted and changes nothing in the answers below.
    m_pChannel->AddDeviceAllowedFeature(EDF_VIEW_SIGNAL);
    EXPECT_TRUE(m_pChannel->HasAllowedFeatures());
    EXPECT_TRUE(m_pChannel->IsDeviceFeatureAllowed(EDF_VIEW_SIGNAL));
    EXPECT_FALSE(m_pChannel->IsDeviceFeatureAllowed(EDF_VIEW_LOCATION));
}

TEST_F(CaptureDeviceChannelTest, UsageFlag)
{
    EXPECT_FALSE(m_pChannel->IsInUse());
    m_pChannel->SetUsage(true);
    EXPECT_TRUE(m_pChannel->IsInUse());
    m_pChannel->SetUsage(false);
    EXPECT_FALSE(m_pChannel->IsInUse());
    EXPECT_EQ(0, m_Records.Count(L"Device Disconnected"));
}

// Leaving use records "Device Disconnected" once, and only in a history the device has.
TEST_F(CaptureDeviceChannelTest, LeavingUseRecordsDeviceDisconnectedInTheDevicesOwnHistory)
{
    registrytest::CRecordXML xml = registrytest::ConfigurationXML(41);
    m_pChannel->SetConfiguration(xml.Element());
    m_pChannel->SetUsage(true);
    CEventsHistory* history = nullptr;
    bool created = false;
    // The history has to exist before the channel leaves use, because leaving use writes to a
    // history but does not create one. The configuration set above supplies the 41 that the entry
    // later shows as its device.
    m_pChannel->GetOrCreateEventsHistory(&history, created);
    ASSERT_NE(nullptr, history);
    m_pChannel->SetUsage(false);
    // Asserted rather than expected, since entry 0 is read next.
    ASSERT_EQ(1, history->GetNumberOfEntries());
    int number = 0;
    std::wstring time, device, type, element, value, comment;
    ASSERT_TRUE(history->GetEventEntry(0, number, time, device, type, element, value, comment));
    EXPECT_EQ(L"Device Disconnected", type);
    EXPECT_EQ(L"41", device);
    // Not in use any more: nothing further.
    m_pChannel->SetUsage(false);
    EXPECT_EQ(1, history->GetNumberOfEntries());
}

TEST_F(CaptureDeviceChannelTest, RoutingStatisticsAndConnectedDeviceEntry)
{
    SConnectedDeviceEntry empty;
    // The entry is filled with leftovers first to show that a channel without contexts resets the
    // fields instead of skipping them.
    empty.m_iReceivedBytes = 9;
    empty.m_sRemoteAddress = "x";
    m_pChannel->FillConnectedDeviceEntry(&empty);
    EXPECT_EQ(0, empty.m_iReceivedBytes);
    EXPECT_EQ("", empty.m_sRemoteAddress);

    registrytest::CRecordXML xml = registrytest::ConfigurationXML(41);
    m_pChannel->SetConfiguration(xml.Element());
    m_pChannel->AddConnectionContext(m_A.Get());
    m_pChannel->AddConnectionContext(m_B.Get());
    // The version is the default connection's peer's.
    m_A.Get()->SetRemoteSoftwareParams(EZELApplicationType(), EHWSWPlatformType(), 0x06050001, false, false, false);
    // B gets a different version so that an answer taken from the wrong connection would show up
    // below.
    m_B.Get()->SetRemoteSoftwareParams(EZELApplicationType(), EHWSWPlatformType(), 0x05000000, false, false, false);
    m_A.Get()->GetReceivedSummary()->Count(100);
    m_A.Get()->GetReceivedSummary()->HandlePeriodComplete();
    // Traffic is split on purpose: A only receives, 100 bytes in one call, and B only sends, 30 +
    // 20 = 50 bytes in two calls. Both periods are completed before the figures are read.
    m_B.Get()->GetSentSummary()->Count(30);
    m_B.Get()->GetSentSummary()->Count(20);
    m_B.Get()->GetSentSummary()->HandlePeriodComplete();

    SMonitorMessage message;
    // The return value is the number of rows, one for each context in list order.
    EXPECT_EQ(2, m_pChannel->FillRoutingStatisticsMessage(message));
    EXPECT_EQ(SMonitorMessage::MT_DEVICE_ROUTING_STATISTICS, message.m_emtType);
    EXPECT_EQ(41, message.m_iDeviceID);
    ASSERT_EQ(2u, message.m_vRouteStatistics.size());
    EXPECT_EQ("127.0.0.1", message.m_vRouteStatistics[0].m_sAddress);
    EXPECT_EQ(100, message.m_vRouteStatistics[0].m_iSize);
    // Row 0 shows A's received bytes and row 1 shows B's sent bytes, so the size of a route covers
    // traffic in either direction.
    EXPECT_EQ(50, message.m_vRouteStatistics[1].m_iSize);

    SConnectedDeviceEntry entry;
    m_pChannel->FillConnectedDeviceEntry(&entry);
    EXPECT_EQ(41u, entry.m_uiDeviceID);
    // The entry adds up the contexts of the device: 100 received comes from A, 50 sent from B. The
    // packet numbers count the calls, one and two, not the bytes.
    EXPECT_EQ(100, entry.m_iReceivedBytes);
    EXPECT_EQ(50, entry.m_iSentBytes);
    EXPECT_EQ(1u, entry.m_uiReceivedPackets);
    EXPECT_EQ(2u, entry.m_uiSentPackets);
    EXPECT_EQ(0x06050001, entry.m_iVersionNumber);
    EXPECT_EQ("127.0.0.1", entry.m_sRemoteAddress);
}

// ---- Time base ----

const unsigned long long L0 = 1000000000000ULL;
// Both values are in microseconds. The device clock lies far behind the local one, so the offset
// added to a device timestamp is positive.
const unsigned long long D0 = 5000000ULL;

TEST_F(CaptureDeviceChannelTest, FirstPacketEstimatesTheTimeBaseHalfASecondEarly)
{
    // Without a time base the device timestamp comes back unconverted.
    EXPECT_EQ(D0, m_pChannel->GetLocalTimestamp(D0));
    m_pChannel->SetTimestamp(D0, L0);
    EXPECT_EQ(CCaptureDeviceChannel::TBS_ESTIMATED, m_pChannel->GetTimeBaseState());
    // In numbers, 1000000000000 - 5000000 - 500000 = 999994500000, so D0 converts to 999999500000,
    // half a second before the packet arrived.
    EXPECT_EQ(static_cast<long long>(L0 - D0 - 500000), m_pChannel->GetTimeOffset());
    EXPECT_EQ(L0 - 500000, m_pChannel->GetLocalTimestamp(D0));
}

TEST_F(CaptureDeviceChannelTest, DriftBeyondSixtySecondsEstimatesAgain)
{
    struct SCase
    {
        long long drift; // converted minus local, microseconds
        bool reestimated;
        const wchar_t* warning;
    };
    // The limit itself is still tolerated: exactly 60 s either way keeps the offset, and one
    // microsecond more replaces it.
    const SCase cases[] = {
        {-60000000, false, nullptr},
        {60000000, false, nullptr},
        {-60000001, true, L"Device timestamp much earlier than my timestamp"},
        {60000001, true, L"Device timestamp much later than my timestamp"},
    };
    for (const SCase& c : cases)
    {
        // Each case needs a new channel, because a replaced offset would shift the starting point
        // of the next case.
        CCaptureDeviceChannel* channel = new registrytest::CCountedChannel();
        channel->AddRef();
        channel->SetLogger(&m_Records);
        m_Records.Clear();
        channel->SetTimestamp(D0, L0);
        long long offset = channel->GetTimeOffset();
        // A later packet whose converted time lies drift away from its arrival.
        unsigned long long device = D0 + 1000000;
        unsigned long long converted = device + static_cast<unsigned long long>(offset);
        // A negative drift wraps when cast to unsigned, and subtracting it wraps back, which adds
        // its magnitude. For -60000001 the converted time is 1000000500000 and the arrival becomes
        // 1000060500001, so the device appears to be early.
        unsigned long long local = converted - static_cast<unsigned long long>(c.drift);
        channel->SetTimestamp(device, local);
        if (c.reestimated)
        {
            // The new offset is derived exactly like the first one, from the current packet and
            // with the same half second taken off.
            EXPECT_EQ(static_cast<long long>(local - device - 500000), channel->GetTimeOffset()) << c.drift;
            // The warning text is touched in this branch alone, since it is null in the other
            // cases and a string cannot be built from null.
            EXPECT_EQ(1, m_Records.Count(std::wstring(c.warning))) << c.drift;
            EXPECT_EQ(1, m_Records.CountAt(IBaseLogger::SEV_WARNING));
        }
        else
        {
            EXPECT_EQ(offset, channel->GetTimeOffset()) << c.drift;
            // An empty log also shows that the very first estimate is made without a record.
            EXPECT_EQ(0, m_Records.Size()) << c.drift;
        }
        channel->Release();
    }
}

TEST_F(CaptureDeviceChannelTest, DriftWarningNeedsALoggerThatTakesWarnings)
{
    m_Records.SetLowest(IBaseLogger::SEV_ERROR);
    m_pChannel->SetLogger(&m_Records);
    m_pChannel->SetTimestamp(D0, L0);
    // The same device timestamp arrives 200 s later, so its converted time is 200.5 s too early
    // and beyond the limit. The logger takes nothing below an error, yet the offset is still
    // replaced: logging and estimating do not depend on each other.
    m_pChannel->SetTimestamp(D0, L0 + 200000000ULL);
    EXPECT_EQ(0, m_Records.Size());
    EXPECT_EQ(static_cast<long long>(L0 + 200000000ULL - D0 - 500000), m_pChannel->GetTimeOffset());
}

class CaptureDeviceChannelEarthTimeTest : public CaptureDeviceChannelTest
{
protected:
    CaptureDeviceChannelEarthTimeTest()
    {
        m_pEarth = new AutoDeleteThreadObjectImpl<CEarthTime>();
        m_pEarth->AddRef();
        // The channel writes to its own logger here, so the record counts below are not mixed with
        // what the hub writes.
        m_pChannel->SetLogger(&m_Records);
    }
    ~CaptureDeviceChannelEarthTimeTest() override { m_pEarth->Release(); }

    // The device reports that at its timestamp T the NTP time was N.
    void SendTimestampSync(unsigned long long t, unsigned long long n)
    {
        // The pair travels as XML, so the tests cover writing and reading the extension as well as
        // its effect on the channel.
        CCaptureDeviceStatusExtension extension;
        extension.SetTimestampSync(t, n);
        registrytest::CRecordXML xml([&](CEasyXMLNode& parent) { extension.ToXML(parent); });
        m_pChannel->SetStatusExtension(xml.Element());
    }

    CEarthTime* m_pEarth;
};

TEST_F(CaptureDeviceChannelEarthTimeTest, TimestampSyncSynchronisesTheTimeBase)
{
    // An NTP time has whole seconds in its upper 32 bits and the fraction in its lower 32. This
    // value uses the top bit, so it has to stay unsigned.
    const unsigned long long n0 = 3900000000ULL << 32;
    // Nothing without an earth time, nor while it is unsynchronised.
    SendTimestampSync(D0, n0);
    EXPECT_EQ(CCaptureDeviceChannel::TBS_NONE, m_pChannel->GetTimeBaseState());
    m_pChannel->SetEarthTime(m_pEarth);
    SendTimestampSync(D0, n0);
    EXPECT_EQ(CCaptureDeviceChannel::TBS_NONE, m_pChannel->GetTimeBaseState());

    // The device's NTP time is 2.5 s after the server's pair.
    m_pEarth->SetSynchronization(n0, L0);
    // 2 << 32 is two seconds and 1 << 31 is half of one, which gives the 2500000 microseconds
    // expected below.
    SendTimestampSync(D0, n0 + (2ULL << 32) + (1ULL << 31));
    EXPECT_EQ(CCaptureDeviceChannel::TBS_SYNCHRONIZED, m_pChannel->GetTimeBaseState());
    // The local time at the reported moment is L0 + 2500000, and D0 is taken from it. Unlike an
    // estimate, a synchronised offset has no half second removed.
    EXPECT_EQ(static_cast<long long>(L0 - D0) + 2500000, m_pChannel->GetTimeOffset());
    EXPECT_EQ(L0 + 2500000, m_pChannel->GetLocalTimestamp(D0));
}

TEST_F(CaptureDeviceChannelEarthTimeTest, LatencyIsReportedOncePerSign)
{
    long long latency = 77;
    m_pChannel->SetTimestamp(D0, L0);
    // An estimated time base is not enough for a latency: the call answers false and leaves the 77
    // untouched.
    EXPECT_FALSE(m_pChannel->GetLatency(D0, L0, latency));
    EXPECT_EQ(77, latency);

    m_pChannel->SetEarthTime(m_pEarth);
    m_pEarth->SetSynchronization(1ULL << 32, L0);
    // Server and device name the same NTP time, so D0 converts to exactly L0 and the latencies
    // below are simply the distance from L0.
    SendTimestampSync(D0, 1ULL << 32); // offset = L0 - D0
    m_Records.Clear();

    // False here does not mean "no result": the latency is written as 0. The return value is true
    // just for a positive latency, so -20 below is delivered with false as well.
    EXPECT_FALSE(m_pChannel->GetLatency(D0, L0, latency));
    EXPECT_EQ(0, latency);
    EXPECT_EQ(0, m_Records.Size());

    EXPECT_TRUE(m_pChannel->GetLatency(D0, L0 + 300, latency));
    EXPECT_EQ(300, latency);
    EXPECT_TRUE(m_pChannel->GetLatency(D0, L0 + 400, latency));
    // The second positive latency, 400, adds no record, so the report still carries the first
    // value, 300.
    EXPECT_EQ(1, m_Records.Count(L"Latency report"));
    EXPECT_EQ(L"300", m_Records.Parameter(0, L"Latency"));
    EXPECT_EQ(std::to_wstring(L0 + 300), m_Records.Parameter(0, L"Cur-TS"));

    EXPECT_FALSE(m_pChannel->GetLatency(D0, L0 - 20, latency));
    EXPECT_EQ(-20, latency);
    EXPECT_FALSE(m_pChannel->GetLatency(D0, L0 - 30, latency));
    // The change to a negative sign brings one more report, for -20, and the -30 after it brings
    // none.
    EXPECT_EQ(2, m_Records.Count(L"Latency report"));
    EXPECT_EQ(L"-20", m_Records.Parameter(1, L"Latency"));
}

TEST(EarthTime, NTPDifferencesInMicroseconds)
{
    struct SCase
    {
        long long ntp;
        long long micro;
    };
    // The fractions are parts of 2^32: 1 << 31 is a half and 3 << 30 is three quarters. Negative
    // differences must give the mirrored result.
    const SCase cases[] = {
        {0, 0}, {1LL << 32, 1000000}, {-(1LL << 32), -1000000}, {1LL << 31, 500000}, {-(3LL << 30), -750000},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(c.micro, CEarthTime::GetNTPTimeDiffInMicroseconds(c.ntp)) << c.ntp;
}

} // namespace
