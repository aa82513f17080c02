// The live stream's packet store: serial order for the ordered receivers, late and dropped
// packets, gaps given up, serial restarts, resends, the resend window and the target sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/KeepingLogger.h"

using testsupport::CKeepingLogger;
#include "Runtime/Scheduler.h"
#include "Streaming/StreamTestSupport.h"

namespace
{

// Feeds numbered and timed packets into a CMediaStream and compares what reaches the hub double
// and the keeping logger with expected serials, counts and records. A packet goes from the feeder
// into the stream, which stores it, hands it on to the hub in serial order, or returns it to the
// hub as freed. Later tests take the same stored packets back out as resends, then check the
// target sets and the stitching of frames. Tests that need one stream call Make after setting the
// hub's rate, and TearDown releases that stream. Table tests either build a stream for each row or
// run their rows on one stream, where the order of the rows matters.
class MediaStreamTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pContext = NewTestContext(ETLP_TCP);
    }
    void TearDown() override
    {
        // Tests that build their own streams never call Make, so the pointer is still null here.
        // The stream lets go of its resources before its reference is released, and the context
        // goes last because packets were fed with it.
        if (m_pStream)
        {
            m_pStream->ReleaseResources();
            m_pStream->Release();
        }
        m_pContext->Release();
    }
    // Call it at most once in a test: a second call would replace m_pStream, and TearDown would
    // release only the newer stream. A rate other than the hub's default has to be set before this
    // call.
    CMediaStream* Make()
    {
        m_pStream = NewTestStream(m_hub, &m_logger);
        m_pFeeder.reset(new CStreamFeeder(m_pStream));
        return m_pStream;
    }

    CStreamHubDouble m_hub;
    CKeepingLogger m_logger;
    CMessagingConnnectionContext* m_pContext = nullptr;
    CMediaStream* m_pStream = nullptr;
    std::unique_ptr<CStreamFeeder> m_pFeeder;
};

// One packet of a scenario. The time matters as much as the serial: a lower serial with an earlier
// time is a late packet, one with a later time is a restart.
struct SArrival
{
    unsigned int m_uiSerial;
    unsigned long long m_ullTimeMs;
};

struct SOrderCase
{
    const char* m_szName;
    int m_iRate; // store capacity 3 x rate within 32 .. 500
    std::vector<SArrival> m_vArrivals;
    // Serials in the order the hub received them, which may differ from the order of arrival.
    std::vector<unsigned int> m_vDistributed;
    int m_iSkippingRecords;
    // What the hub was told about gaps given up. It stays empty for a restart, even though 5001 is
    // never delivered there.
    std::vector<int> m_vLosses;
};

} // namespace

TEST_F(MediaStreamTest, SerialOrderGapsAndRestartsAsTheOrderedReceiversSeeThem)
{
    std::vector<unsigned int> run32;
    // Serial 1 followed by 3 to 35 makes 34 packets, two more than the 32 the store holds. Their
    // times end at 35 ms, far below the maximum delay, so only a full store can end the wait for
    // 2.
    std::vector<SArrival> full = {{1, 0}};
    for (unsigned int serial = 3; serial <= 35; ++serial)
        full.push_back({serial, serial});
    // After the gap is given up nothing else is lost: the waiting packets and those that follow
    // all come out, still in order.
    std::vector<unsigned int> fullOut = {1};
    for (unsigned int serial = 3; serial <= 35; ++serial)
        fullOut.push_back(serial);
    // The delay is measured between packet times: 4100 - 1000 = 3100 ms exceeds 3000 and gives up
    // on 2, while 3900 - 1000 = 2900 ms leaves 3 and 4 waiting. In the swapped row, 2 has time 10
    // against 20 for 3, so it fills the gap and starts no new sequence.
    const SOrderCase cases[] = {
        {"in order", 10, {{1, 0}, {2, 10}, {3, 20}}, {1, 2, 3}, 0, {}},
        {"one swapped", 10, {{1, 0}, {3, 20}, {2, 10}}, {1, 2, 3}, 0, {}},
        {"sequence starts at the first packet", 10, {{40, 0}, {41, 1}}, {40, 41}, 0, {}},
        // 2 never comes: 4 is more than the maximum delay (3 s) after 3, which waits.
        {"gap given up after the maximum delay", 10, {{1, 0}, {3, 1000}, {4, 4100}}, {1, 3, 4}, 1, {2}},
        {"gap kept within the maximum delay", 10, {{1, 0}, {3, 1000}, {4, 3900}}, {1}, 0, {}},
        // The store (32) fills while 2 is missing.
        {"gap given up when the store is full", 10, full, fullOut, 1, {2}},
        // 5001 lost, then the device numbers again from 0 while time goes on.
        {"serial restart", 10, {{5000, 0}, {5002, 20}, {0, 40}, {1, 60}}, {5000, 5002, 0, 1}, 0, {}},
    };
    for (const SOrderCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        // Each row gets its own hub, logger and stream, since the next expected serial, the losses
        // and the log records would otherwise carry over.
        CStreamHubDouble hub;
        hub.m_iRate = c.m_iRate;
        CKeepingLogger logger;
        CMediaStream* stream = NewTestStream(hub, &logger);
        CStreamFeeder feeder(stream);
        for (const SArrival& arrival : c.m_vArrivals)
            EXPECT_TRUE(feeder.Feed(arrival.m_uiSerial, arrival.m_ullTimeMs, m_pContext));
        EXPECT_EQ(c.m_vDistributed, hub.Distributed());
        EXPECT_EQ(c.m_iSkippingRecords, logger.Count(std::wstring(L"Skipping media stream packets")));
        EXPECT_EQ(c.m_vLosses, hub.m_vLosses);
        stream->ReleaseResources();
        stream->Release();
    }
}

TEST_F(MediaStreamTest, ARestartHandsOverTheWaitingPacketsAndEmptiesTheStore)
{
    Make();
    m_pFeeder->Feed(5000, 0, m_pContext);
    m_pFeeder->Feed(5002, 20, m_pContext);
    // 5002 waits for 5001 and has not been handed over yet, so the restart below has a packet to
    // flush.
    EXPECT_TRUE(m_pStream->IsPacketInMap(5002));
    // Serial 0 is lower than 5002 but its time, 40, is later than 20. That pair marks a restart,
    // and 5002 goes out ahead of the new sequence.
    m_pFeeder->Feed(0, 40, m_pContext);
    EXPECT_EQ((std::vector<unsigned int>{5000, 5002, 0}), m_hub.Distributed());
    // Both older packets went back to the hub; the new sequence is stored.
    EXPECT_EQ((std::vector<unsigned int>{5000, 5002}), m_hub.m_vFreed);
    // Only serial 0 is left.
    EXPECT_EQ(1, m_pStream->GetNumPacketsInMap());
    // Starts as false so that the check for true shows the call has set it. The flag is needed
    // because 0 is a valid last serial, as it is here.
    bool started = false;
    EXPECT_EQ(0u, m_pStream->GetLastDistributedSerial(started));
    EXPECT_TRUE(started);
}

TEST_F(MediaStreamTest, LatePacketsAreCountedAndTooLateOnesAreNotStored)
{
    Make();
    // The distances in the rows below are chosen for a capacity of 32, so another capacity would
    // make them meaningless and the test stops.
    ASSERT_EQ(32u, m_pStream->GetStoreCapacity());
    m_pFeeder->Feed(1, 0, m_pContext);
    // Opens a gap from 2 to 99 and makes 100 the newest serial, from which lateness is measured.
    m_pFeeder->Feed(100, 10, m_pContext);
    struct SRow
    {
        unsigned int m_uiSerial;
        bool m_bStored;
        // Running totals, because all rows use one stream. The 1 in the last row was counted for
        // 80: being 10 behind is less than half the capacity and adds nothing.
        unsigned int m_uiLate;
        unsigned int m_uiDropped;
    };
    // Newest stored 100, capacity 32: 60 is 40 behind, 80 is 20 (>= 16), 90 is 10; all
    // older in time too (a lower serial with a later time would be a restart).
    const SRow rows[] = {{60, false, 0, 1}, {80, true, 1, 1}, {90, true, 1, 1}};
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.m_uiSerial);
        // Time 5 lies before the 10 of serial 100, which keeps these packets late instead of
        // starting a new sequence.
        EXPECT_EQ(row.m_bStored, m_pFeeder->Feed(row.m_uiSerial, 5, m_pContext));
        EXPECT_EQ(row.m_bStored, m_pStream->IsPacketInMap(row.m_uiSerial));
        unsigned int late = 0;
        unsigned int dropped = 0;
        m_pStream->GetLateCounts(late, dropped);
        EXPECT_EQ(row.m_uiLate, late);
        EXPECT_EQ(row.m_uiDropped, dropped);
    }
}

TEST_F(MediaStreamTest, AnOverwrittenSerialGivesTheOlderPacketBack)
{
    Make();
    m_pFeeder->Feed(1, 0, m_pContext);
    // The serial is equal, not lower, so the later time causes no restart; the new packet takes
    // over the entry.
    m_pFeeder->Feed(1, 5, m_pContext);
    EXPECT_EQ(1, m_logger.Count(std::wstring(L"Overwrite existing packet")));
    // The packet that was replaced goes back to the hub, and the store still counts one entry for
    // the serial.
    EXPECT_EQ((std::vector<unsigned int>{1}), m_hub.m_vFreed);
    EXPECT_EQ(1, m_pStream->GetNumPacketsInMap());
}

TEST_F(MediaStreamTest, APacketTheHubDidNotKeepLeavesNoEntryBehind)
{
    Make();
    // With this off, the hub double does not hold on to the packets it is given, so the stream
    // must not keep an index entry for them.
    m_hub.m_bKeep = false;
    EXPECT_FALSE(m_pFeeder->Feed(1, 0, m_pContext));
    // 3 would have to wait for 2, and a packet that is not kept cannot wait, so it is never
    // distributed.
    EXPECT_FALSE(m_pFeeder->Feed(3, 10, m_pContext));
    // 1 was handed over in sequence while it was alive; neither is indexed afterwards.
    EXPECT_EQ((std::vector<unsigned int>{1}), m_hub.Distributed());
    EXPECT_EQ(0, m_pStream->GetNumPacketsInMap());
}

TEST_F(MediaStreamTest, WithoutAStorePacketsOfAConnectionGoStraightThrough)
{
    // A rate of 0 gives no store at all; the lower limit of 32 does not apply to it.
    m_hub.m_iRate = 0;
    Make();
    EXPECT_EQ(0u, m_pStream->GetStoreCapacity());
    // With nowhere to wait there is no reordering: 3 and then 1 reach the hub as they arrive.
    // False here means not stored, although the packet was handed on.
    EXPECT_FALSE(m_pFeeder->Feed(3, 0, m_pContext));
    EXPECT_FALSE(m_pFeeder->Feed(1, 0, m_pContext));
    // Without a connection the packet is not distributed, which is why 2 is absent from the
    // result.
    EXPECT_FALSE(m_pFeeder->Feed(2, 0, nullptr));
    EXPECT_EQ((std::vector<unsigned int>{3, 1}), m_hub.Distributed());
}

TEST_F(MediaStreamTest, ParameterSetsSeenIsClearedByASerialThatSkips)
{
    struct SRow
    {
        unsigned int m_uiFirst;
        unsigned int m_uiSecond;
        bool m_bStillSeen;
    };
    // 8 follows 7 directly and keeps the mark; 9 leaves out 8, so parameter sets may have been
    // lost with it and the mark is cleared.
    const SRow rows[] = {{7, 8, true}, {7, 9, false}};
    for (const SRow& row : rows)
    {
        CStreamHubDouble hub;
        CKeepingLogger logger;
        CMediaStream* stream = NewTestStream(hub, &logger);
        CStreamFeeder feeder(stream);
        feeder.Feed(row.m_uiFirst, 0, m_pContext);
        // Set by hand after the first packet, so that only the serial of the second one can change
        // it.
        stream->SetParameterSetsSeen(true);
        feeder.Feed(row.m_uiSecond, 10, m_pContext);
        EXPECT_EQ(row.m_bStillSeen, stream->HaveParameterSetsBeenSeen()) << row.m_uiSecond;
        stream->ReleaseResources();
        stream->Release();
    }
}

TEST_F(MediaStreamTest, AGapOverALossyPathIsAskedForAfterAShortDelay)
{
    CScheduler* scheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    // The test holds its own reference until the end, because the hub double only carries the
    // pointer to the scheduler.
    scheduler->AddRef();
    m_hub.m_pisScheduler = scheduler;
    CMessagingConnnectionContext* udp = NewTestContext(ETLP_UDP);
    struct SRow
    {
        const char* m_szName;
        CMessagingConnnectionContext* m_pContext;
        int m_iConnections;
        bool m_bRequested;
    };
    // A single TCP connection delivers in order and repeats lost data itself, so a gap there needs
    // no request. Over UDP, or with packets spread over several connections, a gap may be a loss
    // or just a packet overtaken by another.
    const SRow rows[] = {{"plain datagrams", udp, 1, true},
                         {"one stream connection", m_pContext, 1, false},
                         {"several connections", m_pContext, 2, true}};
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.m_szName);
        m_hub.m_iConnections = row.m_iConnections;
        CMediaStream* stream = NewTestStream(m_hub, &m_logger);
        CStreamFeeder feeder(stream);
        feeder.Feed(1, 0, row.m_pContext);
        // Opens the gap at 2 that may schedule a request.
        feeder.Feed(3, 10, row.m_pContext);
        char queue[2048] = {};
        // The pending task is recognized by its name in the printed queue, so renaming the task
        // breaks this check.
        scheduler->PrintQueue(queue, sizeof(queue));
        EXPECT_EQ(row.m_bRequested, std::string(queue).find("request missing packets") != std::string::npos) << queue;
        // 2 arrives meanwhile: the request finds nothing missing and sends nothing.
        feeder.Feed(2, 5, row.m_pContext);
        long long wait = 0;
        if (row.m_bRequested)
        {
            ASSERT_TRUE(scheduler->GetTimeToNextTask(wait));
            // The value is the time still left, already shortened by the steps since the gap was
            // seen. It is therefore checked against a range and not for equality with the full
            // delay.
            EXPECT_GT(wait, 50000);
            EXPECT_LE(wait, CMediaStream::MISSING_PACKETS_REQUEST_DELAY);
        }
        // The stream's leaving removes its pending request with the references it holds.
        stream->ReleaseResources();
        // Checked before the last Release: ReleaseResources alone has to empty the queue, as a
        // pending request holds references.
        EXPECT_FALSE(scheduler->GetTimeToNextTask(wait));
        stream->Release();
    }
    udp->Release();
    // The hub double outlives the scheduler, so its pointer is cleared before the last reference
    // goes.
    m_hub.m_pisScheduler = nullptr;
    scheduler->Release();
}

namespace
{
// One request and its outcome. m_iSent is both the return value and the number of packets the hub
// must have received; m_szRecord is null when the request counts as served.
struct SResendCase
{
    const char* m_szName;
    unsigned int m_uiFirst;
    unsigned int m_uiCount;
    unsigned int m_uiFirstSent; // when any
    int m_iSent;
    const wchar_t* m_szRecord;  // the record of a request not fully served
    const wchar_t* m_szIndex;   // its "Index" parameter, when it has one
};
} // namespace

TEST_F(MediaStreamTest, AResendAnswersTheNewestFiftyOfTheStoredPacketsInTheRange)
{
    // 3 x 30 = 90 entries, room for all 80 packets fed below, so none of 100 to 179 is pushed out.
    m_hub.m_iRate = 30; // 90 packets
    Make();
    for (unsigned int serial = 100; serial < 180; ++serial)
        m_pFeeder->Feed(serial, serial, m_pContext);
    ASSERT_EQ(80, m_pStream->GetNumPacketsInMap());
    // The first row covers 100 to 179, and 180 - 50 = 130 is where the newest fifty begin; the 30
    // left out do not make the request unserved. The row from 170 asks up to 189, gets 170 to 179
    // and records 180 as the first serial not kept.
    const SResendCase cases[] = {
        {"80 from 100: the newest 50", 100, 80, 130, 50, nullptr, nullptr},
        {"10 within the store", 150, 10, 150, 10, nullptr, nullptr},
        {"all older than the oldest stored", 1, 10, 0, 0, L"Exceeded last packet to resend", nullptr},
        {"all newer than the newest stored", 200, 5, 0, 0, L"Requested packet not kept", L"200"},
        {"running past the newest stored", 170, 20, 170, 10, L"Requested packet not kept", L"180"},
        {"nothing asked", 120, 0, 0, 0, nullptr, nullptr},
    };
    for (const SResendCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        m_hub.m_vResent.clear();
        m_logger.Clear();
        unsigned int received = 0, resent = 0, unserved = 0;
        // Reading with true sets the counts back to zero, so the checks below see this row's
        // request alone.
        m_pStream->GetResendingStats(received, resent, unserved, true);
        EXPECT_EQ(c.m_iSent, m_pStream->SendStoredPackets(c.m_uiFirst, c.m_uiCount, m_pContext));
        // Stops the test on a wrong size, because the loop below indexes the vector up to m_iSent.
        ASSERT_EQ(static_cast<size_t>(c.m_iSent), m_hub.m_vResent.size());
        for (int i = 0; i < c.m_iSent; ++i)
        {
            // Only this stream's own packets of the range, in serial order.
            EXPECT_EQ(CStreamFeeder::DEVICE, m_hub.m_vResent[static_cast<size_t>(i)].m_iDeviceID);
            EXPECT_EQ(c.m_uiFirstSent + static_cast<unsigned int>(i), m_hub.m_vResent[static_cast<size_t>(i)].m_uiPacketIndex);
        }
        m_pStream->GetResendingStats(received, resent, unserved, false);
        EXPECT_EQ(static_cast<unsigned int>(c.m_iSent), resent);
        // Counts requests, not packets: the ten serials missing from 180 to 189 add 1.
        EXPECT_EQ(c.m_szRecord ? 1u : 0u, unserved);
        if (c.m_szRecord)
        {
            EXPECT_EQ(1, m_logger.Count(std::wstring(c.m_szRecord)));
        }
        int record = c.m_szIndex ? m_logger.Find(c.m_szRecord) : -1;
        // The record count above is a plain expectation and lets the test go on, so a record that
        // was not found, -1, must not be used as an index.
        if (c.m_szIndex && record >= 0)
        {
            EXPECT_EQ(std::wstring(c.m_szIndex), m_logger.Parameter(static_cast<size_t>(record), L"Index"));
        }
    }
}

TEST_F(MediaStreamTest, TheResendWindowGrowsWithUnservedRequestsAndShrinksToItsFloor)
{
    m_hub.m_iRate = 30;
    // Ten packets in a store of 90, so all of them stay available for the resends of every row.
    Make();
    // Packets 100 .. 109 with times 0 .. 900 ms; the newest is 500 ms later than 104.
    for (unsigned int serial = 100; serial < 110; ++serial)
        m_pFeeder->Feed(serial, (serial - 100) * 100, m_pContext);
    struct SRow
    {
        const char* m_szName;
        unsigned long long m_ullWindow;
        int m_iServedRequests;  // each resends the 10 stored packets
        int m_iUnservedRequests;
        unsigned int m_uiLatencyFrom; // first serial resent, sets the maximum latency
        unsigned long long m_ullAfter;
    };
    // Growth: 1000000 x 1.2 = 1200000, and 2800000 x 1.2 = 3360000 is cut to 3000000. Shrinking:
    // 1200000 x 0.9 = 1080000, and 1050000 x 0.9 = 945000 is raised to 1000000. From 104 the
    // latency is 900 - 400 = 500 ms.
    const SRow rows[] = {
        {"grows by a fifth", 1000000, 1, 5, 100, 1200000},
        {"grows to the maximum delay", 2800000, 0, 3, 100, 3000000},
        {"shrinks by a tenth", 1200000, 1, 0, 104, 1080000},
        {"shrinks no lower than a second", 1050000, 1, 0, 104, 1000000},
        {"stays without a latency measured", 1500000, 0, 0, 100, 1500000},
    };
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.m_szName);
        unsigned int received = 0, resent = 0, unserved = 0;
        // The counts of the previous row are cleared before the window is set, so each row starts
        // from its own window and its own requests.
        m_pStream->GetResendingStats(received, resent, unserved, true);
        m_pStream->SetResendWindow(row.m_ullWindow);
        for (int i = 0; i < row.m_iServedRequests; ++i)
            m_pStream->SendStoredPackets(row.m_uiLatencyFrom, 110 - row.m_uiLatencyFrom, m_pContext);
        for (int i = 0; i < row.m_iUnservedRequests; ++i)
            m_pStream->SendStoredPackets(500, 2, m_pContext);
        m_pStream->GetResendingStats(received, resent, unserved, true);
        EXPECT_EQ(row.m_ullAfter, m_pStream->GetResendWindow());
    }
}

TEST_F(MediaStreamTest, TargetSetsEncoderCountsAndTheReport)
{
    Make();
    struct SRow
    {
        SStreamTarget m_stTarget;
        bool m_bFirst;
    };
    // Being first is judged for each set: monitors and guests share the remote set, so guest 9 is
    // not first, while local 1 opens a set of its own.
    const SRow joins[] = {
        {{SStreamTarget::KIND_MONITOR, 4}, true},  {{SStreamTarget::KIND_MONITOR, 2}, false},
        {{SStreamTarget::KIND_LOCAL, 1}, true},    {{SStreamTarget::KIND_GUEST, 9}, false},
        {{3, 5}, false},
    };
    for (const SRow& row : joins)
    {
        // Starts as the opposite of the expected value, so a call that leaves it untouched fails
        // the check.
        bool first = !row.m_bFirst;
        m_pStream->AddTarget(row.m_stTarget, first);
        EXPECT_EQ(row.m_bFirst, first) << row.m_stTarget.m_iKind << "/" << row.m_stTarget.m_uiIdentifier;
    }
    // Broadcast counts the remote targets 4, 2 and 9, Recording the local one. A destination
    // outside the two counts 0.
    EXPECT_EQ(3, m_pStream->GetNumEncoderTargets(EMSD_BROADCAST));
    EXPECT_EQ(1, m_pStream->GetNumEncoderTargets(EMSD_RECORDING));
    EXPECT_EQ(0, m_pStream->GetNumEncoderTargets(static_cast<EMediaStreamDestination>(2)));
    int local = 0, monitors = 0, guests = 0;
    m_pStream->CountTargets(local, monitors, guests);
    EXPECT_EQ(1, local);
    EXPECT_EQ(2, monitors);
    EXPECT_EQ(1, guests);
    // Local first, then remote, each in target order.
    CStreamTargetsVector targets;
    m_pStream->GetStreamTargets(targets);
    // Five targets were added but four are listed: the one of kind 3 appears neither here nor in
    // the counts above.
    ASSERT_EQ(4u, targets.size());
    EXPECT_EQ(1u, targets[0].m_uiIdentifier);
    EXPECT_EQ(2u, targets[1].m_uiIdentifier);
    EXPECT_EQ(4u, targets[2].m_uiIdentifier);
    EXPECT_EQ(9u, targets[3].m_uiIdentifier);
    char report[512];
    int length = m_pStream->ReportState(report, sizeof(report));
    // The text is built from the returned length and not up to a terminator, so a wrong length
    // fails here too.
    EXPECT_EQ(std::string("Local:1 Remote:M2,M4,G9 Buffer:1000.00ms "
                          "Broadcast-Encoder: HReady=0 HSize=0 MP4HSize=0; "
                          "Recording-Encoder: HReady=0 HSize=0 MP4HSize=0; "),
              std::string(report, static_cast<size_t>(length)));
    // A report that does not fit its target list is cut after the last whole piece.
    EXPECT_EQ(0, m_pStream->ReportState(report, 5));

    bool emptied = false;
    m_pStream->RemoveTarget({3, 5}, emptied);
    EXPECT_TRUE(emptied);
    // Monitor 2 and guest 9 remain, so the remote set is not empty and the stream is still
    // required.
    m_pStream->RemoveTarget({SStreamTarget::KIND_MONITOR, 4}, emptied);
    EXPECT_FALSE(emptied);
    EXPECT_FALSE(m_pStream->IsNotRequired());
}

TEST_F(MediaStreamTest, FramesAreStitchedFromTheirFragmentsForGuests)
{
    Make();
    struct SRow
    {
        std::string m_sPayload;
        unsigned int m_uiFlags;
        bool m_bComplete;
        std::string m_sFrame;
    };
    // Bit 1 marks the first fragment and bit 2 the last. The rows build on each other in one
    // stream: the frame held after "xyz" is what the stray fragment gets back.
    const SRow rows[] = {
        {"ab", 1, false, ""},       // first fragment
        {"cd", 0, false, ""},       // middle
        {"ef", 2, true, "abcdef"},  // last: the frame
        {"xyz", 1 | 2, true, "xyz"}, // a frame in one packet
        {"12", 0, true, "xyz"},     // a stray middle fragment is refused; the held frame stays
        {"34", 1, false, ""},       // the next first fragment lets it go
    };
    unsigned int serial = 1;
    for (const SRow& row : rows)
    {
        // The row is const, so the packet is made over a copy, which lives until the frame has
        // been compared.
        std::string payload = row.m_sPayload;
        SMediaPacket media = CStreamFeeder::Media(serial++, 0, row.m_uiFlags, payload);
        CMemBlockPtr frame;
        EXPECT_EQ(row.m_bComplete, m_pStream->StitchMediaPacket(media, frame)) << row.m_sPayload;
        if (row.m_bComplete)
        {
            EXPECT_EQ(row.m_sFrame, std::string(reinterpret_cast<char*>(frame.GetData()), frame.GetSize()));
            unsigned char byte = 0;
            EXPECT_TRUE(m_pStream->GetByteFromCompletePacketOffset(0, byte));
            EXPECT_EQ(static_cast<unsigned char>(row.m_sFrame[0]), byte);
            // Valid offsets run from 0 to size - 1: for the six bytes of "abcdef", both -1 and 6
            // are refused.
            EXPECT_FALSE(m_pStream->GetByteFromCompletePacketOffset(-1, byte));
            EXPECT_FALSE(m_pStream->GetByteFromCompletePacketOffset(static_cast<int>(row.m_sFrame.size()), byte));
        }
    }
}
