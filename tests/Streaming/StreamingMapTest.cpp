// The streaming map: stream keys and their order, connecting and disconnecting targets,
// channels switched off, the frame counts and the report; and the map and its streams used
// from several threads at once (labelled "threads").
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <deque>
#include <thread>

#include "DeviceModel/CaptureDeviceStatus.h"
#include "Support/KeepingLogger.h"

using testsupport::CKeepingLogger;
#include "Runtime/MemBlockPtr.h"
#include "Streaming/StreamTestSupport.h"
#include "Streaming/StreamingMap.h"
#include "Wire/CaptureDeviceEvent.h"

namespace
{
const SStreamTarget LOCAL{SStreamTarget::KIND_LOCAL, 1};
const SStreamTarget MONITOR{SStreamTarget::KIND_MONITOR, 5};
const SStreamTarget MONITOR2{SStreamTarget::KIND_MONITOR, 6};
const SStreamTarget GUEST{SStreamTarget::KIND_GUEST, 3};
// Kind 3 is outside the three known kinds: the map still makes a stream for it but adds no target.
const SStreamTarget BAD_KIND{3, 1};

// The scope is local, so the stream is let go again on return and a check leaves nothing held that
// could outlast a later Disconnect.
bool Has(CStreamingMap& map, const SStreamSource& source)
{
    CStickyScope scope;
    return map.GetMediaStream(source, scope) != nullptr;
}
} // namespace

TEST(StreamSource, KeysOrderByDeviceTypeAndIndexAsSignedNumbers)
{
    // Compared as unsigned, -1 would be the largest device number and sort last.
    EXPECT_TRUE(TestSource(-1) < TestSource(0));
    EXPECT_FALSE(TestSource(0) < TestSource(-1));
    // The channel type decides before the index: video with index 9 still sorts ahead of audio
    // with index 0.
    EXPECT_TRUE(TestSource(1, SCT_VIDEO_STREAM, 9) < TestSource(1, SCT_AUDIO_STREAM, 0));
    EXPECT_TRUE(TestSource(1, SCT_AUDIO_STREAM, -1) < TestSource(1, SCT_AUDIO_STREAM, 0));
    EXPECT_TRUE((SStreamTarget{0, 9}) < (SStreamTarget{1, 0}));
    // The target's id is an unsigned field but is ordered as signed: 0xFFFFFFFF counts as -1 and
    // comes before 0.
    EXPECT_TRUE((SStreamTarget{1, 0xFFFFFFFFu}) < (SStreamTarget{1, 0}));
    SMediaPacket media;
    media.m_iDeviceID = 4;
    media.m_sctChannelType = SCT_SERIAL_PORT_STREAM;
    media.m_iChannelIndex = 2;
    EXPECT_TRUE(TestSource(4, SCT_SERIAL_PORT_STREAM, 2) == SStreamSource::FromMediaPacket(media));

    CStreamTargetsVector targets;
    // Kinds run 0, 1, 2, 3, 0. The two of kind 0 are the local targets, kinds 1 and 2 give one
    // monitor and one guest, and kind 3 is stored but counted nowhere, so the three counts add up
    // to 4 while the size is 5.
    for (unsigned int i = 0; i < 5; ++i)
        targets.Add({static_cast<int>(i % 4), i});
    int local = 0, monitors = 0, guests = 0;
    targets.CountTargets(local, monitors, guests);
    EXPECT_EQ(2, local);
    EXPECT_EQ(1, monitors);
    EXPECT_EQ(1, guests);
    CStreamTargetsVector copy = targets;
    EXPECT_EQ(5u, copy.size());
}

TEST(StreamingMap, ConnectTellsWhetherTheStreamStartedAndTheTargetWasFirstOfItsSet)
{
    CStreamHubDouble hub;
    CKeepingLogger logger;
    CStreamingMap map(&hub);
    struct SRow
    {
        const char* m_szName;
        SStreamSource m_ssSource;
        SStreamTarget m_stTarget;
        bool m_bStarted;
        bool m_bFirst;
        int m_iTargets;
    };
    // The rows run in order against one map, and each builds on the streams and targets left by
    // those before it. Source 2 reports started twice: its first target was of an unknown kind and
    // left it empty, so the monitor is the one that truly starts it.
    const SRow rows[] = {
        {"first local target makes the stream", TestSource(1), LOCAL, true, true, 1},
        {"first remote target of a running stream", TestSource(1), MONITOR, false, true, 2},
        {"second remote target", TestSource(1), GUEST, false, false, 3},
        {"the same target again", TestSource(1), GUEST, false, false, 3},
        {"a target of an unknown kind makes an empty stream", TestSource(2), BAD_KIND, true, false, 0},
        {"then a real target starts it", TestSource(2), MONITOR, true, true, 1},
    };
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.m_szName);
        // Both flags begin as the opposite of what is expected, so a Connect that left one
        // unwritten would fail the row.
        bool started = !row.m_bStarted;
        bool first = !row.m_bFirst;
        CStickyScope scope;
        CMediaStream* stream = map.Connect(row.m_ssSource, row.m_stTarget, started, first, &logger, 2500000, scope);
        ASSERT_NE(nullptr, stream);
        EXPECT_EQ(row.m_bStarted, started);
        EXPECT_EQ(row.m_bFirst, first);
        EXPECT_EQ(row.m_iTargets, stream->GetTargetsCount());
        EXPECT_EQ(2500000u, stream->GetMaxDelay());
        // The hub double's default rate of 10 gives 3 x 10 = 30 packets, which is raised to the
        // smallest store of 32.
        EXPECT_EQ(32u, stream->GetStoreCapacity());
    }
    // Six connects, but only two different sources.
    EXPECT_EQ(2, map.GetStreamsCount());
}

TEST(StreamingMap, DisconnectErasesAStreamWithItsLastTarget)
{
    CStreamHubDouble hub;
    CStreamingMap map(&hub);
    bool ended = false;
    bool emptied = false;
    // An empty map: ended, emptied left as it was.
    map.Disconnect(TestSource(1), MONITOR, ended, emptied);
    // The flag emptied is still the false it was set to above; a caller must initialise it,
    // because Disconnect does not write it when there is no such stream.
    EXPECT_TRUE(ended);
    EXPECT_FALSE(emptied);

    bool started, first;
    CStickyScope scope;
    map.Connect(TestSource(1), MONITOR, started, first, nullptr, 3000000, scope);
    map.Connect(TestSource(1), MONITOR2, started, first, nullptr, 3000000, scope);
    map.Connect(TestSource(1), LOCAL, started, first, nullptr, 3000000, scope);
    // The test lets go of its own hold on the stream first, so the disconnects below act on a
    // stream that only the map still has.
    scope.Assign(nullptr);
    // The second monitor is still connected, so neither the stream nor its set of remote targets
    // has ended.
    map.Disconnect(TestSource(1), MONITOR, ended, emptied);
    EXPECT_FALSE(ended);
    EXPECT_FALSE(emptied);
    // Remote and local targets are separate sets: with the last monitor gone the remote set is
    // empty, though the local target keeps the stream running.
    map.Disconnect(TestSource(1), MONITOR2, ended, emptied);
    EXPECT_FALSE(ended);
    EXPECT_TRUE(emptied);
    // The last target of the last set: the set is emptied and the stream ends with it, so the map
    // must no longer find it.
    map.Disconnect(TestSource(1), LOCAL, ended, emptied);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(emptied);
    CStickyScope found(nullptr);
    EXPECT_EQ(nullptr, map.GetMediaStream(TestSource(1), found));

    // One target leaving every stream: the streams left without targets are named.
    map.Connect(TestSource(1), MONITOR, started, first, nullptr, 3000000, scope);
    map.Connect(TestSource(2), MONITOR, started, first, nullptr, 3000000, scope);
    map.Connect(TestSource(2), GUEST, started, first, nullptr, 3000000, scope);
    map.Connect(TestSource(-3), MONITOR, started, first, nullptr, 3000000, scope);
    scope.Assign(nullptr);
    CStreamSourcesVector gone;
    // The monitor leaves all three streams. Stream 2 survives through its guest; the other two are
    // named in key order, which is signed, so -3 comes before 1.
    map.Disconnect(MONITOR, gone);
    ASSERT_EQ(2u, gone.size());
    EXPECT_EQ(-3, gone[0].m_iDeviceID);
    EXPECT_EQ(1, gone[1].m_iDeviceID);
    EXPECT_TRUE(Has(map, TestSource(2)));
}

TEST(StreamingMap, ChannelsSwitchedOffAndDevicesGoneLoseTheirStreams)
{
    CStreamHubDouble hub;
    CStreamingMap map(&hub);
    // Four channels of device 7 and one of device 8. The last has the same type and index as the
    // first, so an event or a removal that ignored the device number would show up in the counts.
    const SStreamSource sources[] = {TestSource(7, SCT_VIDEO_STREAM, 0), TestSource(7, SCT_VIDEO_STREAM, 1),
                                     TestSource(7, SCT_AUDIO_STREAM, 0), TestSource(7, SCT_SERIAL_PORT_STREAM, 0),
                                     TestSource(8, SCT_VIDEO_STREAM, 0)};
    for (const SStreamSource& source : sources)
    {
        bool started, first;
        CStickyScope scope;
        map.Connect(source, MONITOR, started, first, nullptr, 3000000, scope);
    }
    struct SRow
    {
        SCaptureDeviceEvent::EEventType m_eType;
        int m_iIndex;
        int m_iValue;
        // Streams left in the whole map after the event, not just those of the device.
        int m_iLeft;
    };
    const SRow events[] = {
        {SCaptureDeviceEvent::ET_VIDEO_CHANNEL_ENABLED, 1, 1, 5}, // enabled: nothing
        {SCaptureDeviceEvent::ET_VIDEO_CHANNEL_ENABLED, 1, 0, 4},
        {SCaptureDeviceEvent::ET_SERIAL_PORT_ENABLE, 0, 0, 3},
    };
    // The events add up. Of five streams, enabling video channel 1 removes none, disabling it
    // leaves 4, and disabling serial port 0 leaves 3: video 0 and audio 0 of device 7, and video 0
    // of device 8.
    for (const SRow& row : events)
    {
        SCaptureDeviceEvent event;
        event.m_eetType = row.m_eType;
        event.m_iDeviceID = 7;
        event.m_iIndex = row.m_iIndex;
        event.m_iValue = row.m_iValue;
        map.ApplyCaptureDeviceEvent(event);
        EXPECT_EQ(row.m_iLeft, map.GetStreamsCount()) << row.m_eType << "/" << row.m_iValue;
    }
    EXPECT_TRUE(Has(map, sources[0]));
    EXPECT_FALSE(Has(map, sources[1]));

    // A status with the audio channel off drops its stream; no device to ask again.
    CCaptureDeviceStatus status;
    status.m_iDeviceID = 7;
    status.m_vVideoChannels.resize(2);
    status.m_vAudioChannels.resize(1);
    // The null second argument stands for having no device to ask, so the map has only the status
    // itself to go by.
    map.ApplyCaptureDeviceStatus(status, nullptr, true);
    CStreamSourcesVector keys;
    map.GetDeviceStreamSources(7, keys);
    // Each key left must be either something other than video, or a video channel that the status
    // calls enabled. The loop passes on an empty list too, so it tells which streams may stay and
    // not how many.
    for (const SStreamSource& key : keys)
        EXPECT_EQ(status.IsVideoChannelEnabled(key.m_iChannelIndex) || key.m_esctChannelType != SCT_VIDEO_STREAM,
                  true);

    // Every stream's key, the other device's among them.
    CStreamSourcesVector all;
    EXPECT_EQ(map.GetStreamsCount(), map.GetStreamSources(all));
    EXPECT_EQ(static_cast<size_t>(map.GetStreamsCount()), all.size());
    // The one key with another device number is that of device 8; this shows that events and the
    // status for device 7 left it alone.
    EXPECT_EQ(1, std::count_if(all.begin(), all.end(), [](const SStreamSource& key) { return key.m_iDeviceID != 7; }));

    map.DisconnectDevice(7);
    // The vector still holds keys from the earlier call, so the check relies on the returned count
    // and not on its size.
    EXPECT_EQ(0, map.GetDeviceStreamSources(7, keys));
    EXPECT_EQ(1, map.GetStreamsCount());
    EXPECT_EQ(1, map.GetStreamSources(all));
    map.DisconnectEverything();
    EXPECT_EQ(0, map.GetStreamsCount());
}

TEST(StreamingMap, FrameCountsHeadersAndTheReport)
{
    CStreamHubDouble hub;
    CKeepingLogger logger;
    CStreamingMap map(&hub);
    CMessagingConnnectionContext* context = NewTestContext(ETLP_TCP);
    bool started, first;
    CStickyScope scope;
    CMediaStream* video = map.Connect(TestSource(7), MONITOR, started, first, &logger, 3000000, scope);
    CStreamFeeder feeder(video);
    // Flag 1 starts a frame: three frames in four packets.
    feeder.Feed(1, 0, context, 1);
    feeder.Feed(2, 1, context, 0);
    feeder.Feed(3, 2, context, 1 | 2);
    feeder.Feed(4, 3, context, 1);
    // The audio stream's frames are no pictures: the device's frame rate leaves them out.
    CStickyScope other;
    CMediaStream* audio = map.Connect(TestSource(7, SCT_AUDIO_STREAM, 0), LOCAL, started, first, &logger, 3000000, other);
    CStreamFeeder audioFeeder(audio);
    // These five packets carry the frame start flag as well. If they were counted, the summary
    // below would be 8 and not 3.
    for (unsigned int serial = 1; serial <= 5; ++serial)
        audioFeeder.Feed(serial, serial, context, 1 | 2);
    // Frames are counted for the running period but only published when it completes. So the
    // summary is 0 before the first call, 3 after it, and 0 again after a second period in which
    // nothing was fed.
    EXPECT_EQ(0u, map.GetDeviceLastFrameStartCountSummary(7));
    map.HandlePeriodComplete();
    EXPECT_EQ(3u, map.GetDeviceLastFrameStartCountSummary(7));
    map.HandlePeriodComplete();
    EXPECT_EQ(0u, map.GetDeviceLastFrameStartCountSummary(7));

    CMemBlockPtr header;
    // A stream that was fed nothing but "abc" and a device that has no stream at all both give
    // length 0, so a caller need not look the stream up first.
    EXPECT_EQ(0, map.GetMP4StreamHeader(TestSource(7), EMSD_BROADCAST, header));
    EXPECT_EQ(0, map.GetMP4StreamHeader(TestSource(99), EMSD_BROADCAST, header));

    char report[1024];
    int length = map.ReportState(report, sizeof(report));
    // The text is built from the returned length, so the check does not depend on a terminator in
    // the buffer.
    std::string text(report, static_cast<size_t>(length));
    // Streams are reported in key order, video before audio, with a line break between them. The
    // target shows as M5 because MONITOR has id 5.
    EXPECT_EQ(0u, text.find("Stm dev=7 cht=1 ch=0 Remote:M5 Buffer:1000.00ms Broadcast-Encoder:"));
    EXPECT_NE(std::string::npos, text.find("\r\nStm dev=7 cht=2 ch=0 Local:1 "));
    // Only whole pieces: a buffer for the first stream's header alone.
    length = map.ReportState(report, 22);
    // The stream's header piece has 21 characters and fits into the 22 bytes offered. The targets
    // piece that comes next does not fit, and it is left out whole and not cut.
    EXPECT_EQ(std::string("Stm dev=7 cht=1 ch=0 "), std::string(report, static_cast<size_t>(length)));
    // Both scopes are emptied before the map drops its streams, and the context is released only
    // after the last stream that was fed through it has gone.
    scope.Assign(nullptr);
    other.Assign(nullptr);
    map.DisconnectEverything();
    context->Release();
}

namespace
{
// A hub double whose reserved map holds a bounded number of packets of every stream and gives
// the oldest up as the hub does: the stream that kept it forgets it through the streaming map.
class CEvictingHubDouble : public CStreamHubDouble
{
public:
    // The 40 places are shared by all the streams. Storing the 41st packet hands out the oldest
    // one and leaves 40, and that oldest packet often belongs to a different stream from the one
    // being fed. This is what makes one stream's thread reach into another stream.
    bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* packet, SBinaryPacketFields** evicted) override
    {
        std::lock_guard<std::mutex> lock(m_mePool);
        *evicted = nullptr;
        m_dqKept.push_back(packet);
        if (m_dqKept.size() > 40)
        {
            *evicted = m_dqKept.front();
            m_dqKept.pop_front();
        }
        return true;
    }
    // Called separately from the store, after m_mePool has been released there. Looking up the map
    // and entering another stream with the pool locked would allow two threads to wait for each
    // other.
    void CompleteReservedPacketEviction(SBinaryPacketFields* evicted) override
    {
        // The owner is found again from the channel index written into the packet, which the test
        // has to fill in before feeding.
        SStreamSource source = TestSource(CStreamFeeder::DEVICE, SCT_VIDEO_STREAM, static_cast<int>(evicted->m_uiChannelIndex));
        CStickyScope scope;
        // The stream may have been erased since the packet was stored; then there is nothing left
        // to forget it. The scope keeps a stream that was found alive during the call.
        CMediaStream* stream = m_pMap->GetMediaStream(source, scope);
        if (stream)
            stream->RemovePacketFromMap(evicted->m_uiPacketIndex);
    }
    void FreeDeviceMediaPacketFromReservedMap(const SMediaPacket&) override
    {
        std::lock_guard<std::mutex> lock(m_mePool);
        ++m_iFreed;
    }
    void DistributeSequentiallyRequestedDeviceMedia(CMediaStream*, const SMediaPacket&, CStreamTargetsVector&) override
    {
        // Counted without taking m_mePool, hence the atomic; m_iFreed is a plain int because it
        // changes only under that mutex.
        ++m_iDistributed;
    }

    // The map's constructor needs the hub, so the pointer back can only be set once both exist. It
    // is used unchecked and must be set before the first packet is fed.
    CStreamingMap* m_pMap = nullptr;
    std::mutex m_mePool;
    // Borrowed pointers, oldest first. The packets belong to the test and must outlive the
    // feeding.
    std::deque<SBinaryPacketFields*> m_dqKept;
    int m_iFreed = 0;
    std::atomic<int> m_iDistributed{0};
};
} // namespace

// Label "threads": StreamingMapThreads.*
TEST(StreamingMapThreads, FeedingEvictingAndTargetsChangingAtOnceNeverWaitInACycle)
{
    // Declared before the map so that it is destroyed after it, since the map keeps a pointer to
    // the hub.
    CEvictingHubDouble hub;
    CStreamingMap map(&hub);
    hub.m_pMap = &map;
    CKeepingLogger logger;
    CMessagingConnnectionContext* context = NewTestContext(ETLP_TCP);
    const int STREAMS = 3;
    const unsigned int PACKETS = 1500;
    std::atomic<bool> done{false};
    // The packets outlive every thread: any thread may give up any stream's packet.
    std::vector<std::vector<std::unique_ptr<SBinaryPacketFields>>> packets(STREAMS);
    for (int channel = 0; channel < STREAMS; ++channel)
        for (unsigned int serial = 0; serial < PACKETS; ++serial)
        {
            packets[static_cast<size_t>(channel)].push_back(std::make_unique<SBinaryPacketFields>());
            packets[static_cast<size_t>(channel)].back()->m_uiChannelIndex = static_cast<unsigned int>(channel);
            // Element i holds packet number i + 1, which is why the feeding thread picks its
            // packet with index - 1.
            packets[static_cast<size_t>(channel)].back()->m_uiPacketIndex = serial + 1;
        }
    std::vector<std::thread> threads;
    for (int channel = 0; channel < STREAMS; ++channel)
    {
        // The channel is captured by value because the loop variable changes while the thread
        // runs. Everything else is shared by reference and stays valid, as the threads are joined
        // before the test returns.
        threads.emplace_back([&, channel]() {
            std::string payload = "frame";
            for (unsigned int serial = 1; serial <= PACKETS; ++serial)
            {
                // Taken anew for every packet, so a stream is held for one Update only and can
                // disappear between two packets.
                CStickyScope scope;
                CMediaStream* stream = map.GetMediaStream(TestSource(CStreamFeeder::DEVICE, SCT_VIDEO_STREAM, channel), scope);
                // The thread further down removes the local target from all streams. When no
                // monitor holds the stream at that moment it is gone, and this thread makes it
                // again.
                if (!stream)
                {
                    bool started, first;
                    stream = map.Connect(TestSource(CStreamFeeder::DEVICE, SCT_VIDEO_STREAM, channel), LOCAL, started,
                                         first, &logger, 3000000, scope);
                }
                // Every fifth packet swaps places with the next one.
                unsigned int index = serial % 5 == 0 && serial < PACKETS ? serial + 1 : serial % 5 == 1 && serial > 1 ? serial - 1 : serial;
                // Packets 5 and 6 go in as 6, 5, then 7 follows as itself. Serial 1 stays put
                // because it has no predecessor, and 1500 stays because it has no successor, so
                // each number from 1 to 1500 is fed exactly once and the lookup never leaves the
                // vector.
                SMediaPacket media = CStreamFeeder::Media(index, index, 1, payload);
                media.m_iChannelIndex = channel;
                stream->Update(media, packets[static_cast<size_t>(channel)][index - 1].get(), context);
            }
        });
    }
    threads.emplace_back([&]() {
        // The id grows with each round, so every round connects a monitor the streams have not
        // seen before.
        unsigned int id = 100;
        while (!done.load())
        {
            for (int channel = 0; channel < STREAMS; ++channel)
            {
                SStreamSource source = TestSource(CStreamFeeder::DEVICE, SCT_VIDEO_STREAM, channel);
                SStreamTarget monitor{SStreamTarget::KIND_MONITOR, id};
                bool started, first, ended, emptied;
                {
                    // The block ends the hold on the stream before Disconnect, so this thread is
                    // not keeping alive a stream it may be erasing.
                    CStickyScope scope;
                    map.Connect(source, monitor, started, first, &logger, 3000000, scope);
                }
                map.Disconnect(source, monitor, ended, emptied);
            }
            // Closing the period and writing the report go through the map's streams while others
            // feed and change them, which adds two more paths to the contest for the locks.
            map.HandlePeriodComplete();
            char report[4096];
            map.ReportState(report, sizeof(report));
            ++id;
        }
    });
    threads.emplace_back([&]() {
        while (!done.load())
        {
            for (int channel = 0; channel < STREAMS; ++channel)
            {
                CStickyScope scope;
                CMediaStream* stream = map.GetMediaStream(TestSource(CStreamFeeder::DEVICE, SCT_VIDEO_STREAM, channel), scope);
                if (stream)
                {
                    // The scope keeps the stream valid here even if another thread erases it from
                    // the map in the meantime.
                    stream->SendStoredPackets(1, 80, context);
                    unsigned int a, b, c;
                    stream->GetResendingStats(a, b, c, true);
                }
            }
            // The local target leaves now and then: the stream goes and is made again.
            CStreamSourcesVector gone;
            // Drops the local target from every stream in one call, so streams end at points the
            // feeding threads cannot foresee.
            map.Disconnect(LOCAL, gone);
            std::this_thread::yield();
        }
    });
    // The feeding threads are the first three in the vector and end by themselves. They are joined
    // before done is set, so the other two threads keep interfering for the whole run; joining
    // those first would wait for ever, since they loop until done.
    for (int i = 0; i < STREAMS; ++i)
        threads[static_cast<size_t>(i)].join();
    done = true;
    for (size_t i = static_cast<size_t>(STREAMS); i < threads.size(); ++i)
        threads[i].join();
    // The main proof is that the joins return at all, as a cycle of locks would hang the test.
    // This check adds that packets really got through.
    EXPECT_GT(hub.m_iDistributed.load(), 0);
    map.DisconnectEverything();
    context->Release();
}

namespace
{
// A hub double that, like an MP4 recorder fed by a stream, asks the streaming map for the
// headers of the device's video and audio streams while the feeding stream holds its mutex.
class CHeaderAskingHubDouble : public CStreamHubDouble
{
public:
    // Runs inside Update on the feeding thread. The video thread asks for the audio stream's
    // header while the audio thread asks for the video stream's, so each reaches across to the
    // stream the other may be holding.
    void DistributeSequentiallyRequestedDeviceMedia(CMediaStream*, const SMediaPacket&, CStreamTargetsVector&) override
    {
        CMemBlockPtr header;
        for (ESourceChannelType type : {SCT_VIDEO_STREAM, SCT_AUDIO_STREAM})
            m_pMap->GetMP4StreamHeader(TestSource(CStreamFeeder::DEVICE, type, 0), EMSD_BROADCAST, header);
        ++m_iDistributed;
    }

    CStreamingMap* m_pMap = nullptr;
    std::atomic<int> m_iDistributed{0};
};
} // namespace

// The video and audio streams are fed on two input threads while a third connects and
// disconnects monitors: the map's, the streams' and the headers' locks are taken in one order.
TEST(StreamingMapThreads, HeadersAreAskedForWhileStreamsAreFedAndTargetsChange)
{
    CHeaderAskingHubDouble hub;
    CStreamingMap map(&hub);
    hub.m_pMap = &map;
    CKeepingLogger logger;
    CMessagingConnnectionContext* context = NewTestContext(ETLP_TCP);
    const ESourceChannelType TYPES[2] = {SCT_VIDEO_STREAM, SCT_AUDIO_STREAM};
    for (ESourceChannelType type : TYPES)
    {
        bool started, first;
        CStickyScope scope;
        // The local target stays for the whole test and the changing thread touches monitors only,
        // so neither stream ends while it is being fed.
        map.Connect(TestSource(CStreamFeeder::DEVICE, type, 0), LOCAL, started, first, &logger, 3000000, scope);
    }
    const unsigned int PACKETS = 3000;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (ESourceChannelType type : TYPES)
        threads.emplace_back([&, type]() {
            std::string payload = "frame";
            // Unlike in the test above, one hold lasts for all the packets, because the stream is
            // never replaced.
            CStickyScope scope;
            CMediaStream* stream = map.GetMediaStream(TestSource(CStreamFeeder::DEVICE, type, 0), scope);
            // A failed ASSERT returns from this lambda only. The test itself goes on, and the
            // distributed count at the end would fall short.
            ASSERT_NE(nullptr, stream);
            for (unsigned int serial = 0; serial < PACKETS; ++serial)
            {
                SMediaPacket media = CStreamFeeder::Media(serial, serial, 1, payload);
                // Media fills in the video type, so the audio thread has to overwrite it for its
                // packets to match its stream.
                media.m_sctChannelType = type;
                // No binary packet goes with the media here; the hub double's store never looks at
                // that pointer.
                stream->Update(media, nullptr, context);
            }
        });
    std::thread changer([&]() {
        unsigned int id = 100;
        while (!done.load())
        {
            for (ESourceChannelType type : TYPES)
            {
                SStreamTarget monitor{SStreamTarget::KIND_MONITOR, id};
                bool started, first, ended, emptied;
                {
                    // Closed before Disconnect so that the monitor is removed without this thread
                    // still holding the stream.
                    CStickyScope scope;
                    map.Connect(TestSource(CStreamFeeder::DEVICE, type, 0), monitor, started, first, &logger, 3000000,
                                scope);
                }
                map.Disconnect(TestSource(CStreamFeeder::DEVICE, type, 0), monitor, ended, emptied);
            }
            ++id;
        }
    });
    // The feeders finish on their own and are joined first, so targets keep changing until the
    // last packet is in; only then is the changing thread told to stop.
    for (std::thread& thread : threads)
        thread.join();
    done = true;
    changer.join();
    // Each thread feeds 3000 packets in order, and each packet must be distributed exactly once,
    // whatever the monitors do: 2 x 3000 = 6000.
    EXPECT_EQ(static_cast<int>(2 * PACKETS), hub.m_iDistributed.load());
    map.DisconnectEverything();
    context->Release();
}
