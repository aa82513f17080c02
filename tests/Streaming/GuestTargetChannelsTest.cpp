// The guest channels a stream hands to its distribution: in step with the guests joining and
// leaving through the streaming map, and kept alive by a snapshot taken before a guest left.

#include <gtest/gtest.h>

#include <vector>

#include "Runtime/Sticky.h"
#include "Streaming/GuestMonitorChannel.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "Streaming/GuestTargetChannels.h"
#include "Streaming/StreamTestSupport.h"
#include "Streaming/StreamingMap.h"

namespace
{

CGuestMonitorChannel* NewChannel()
{
    CGuestMonitorChannel* channel = new AutoDeleteThreadObjectImpl<CGuestMonitorChannel>();
    channel->AddRef();
    return channel;
}

CStreamTargetsVector Snapshot(CStreamingMap& map)
{
    CStickyScope scope;
    CMediaStream* stream = map.GetMediaStream(TestSource(1), scope);
    CStreamTargetsVector targets;
    if (stream)
        stream->GetStreamTargets(targets);
    return targets;
}

// The identifiers of the snapshot's guest list, each with whether its channel is known.
std::vector<std::pair<unsigned int, CGuestMonitorChannel*>> Guests(const CStreamTargetsVector& targets)
{
    std::vector<std::pair<unsigned int, CGuestMonitorChannel*>> list;
    if (targets.GuestChannels())
        for (const CGuestTargetChannels::SEntry& entry : targets.GuestChannels()->Entries())
            list.push_back({entry.m_uiIdentifier, entry.m_pChannel});
    return list;
}

SStreamTarget Guest(unsigned int id)
{
    return SStreamTarget{SStreamTarget::KIND_GUEST, id};
}

} // namespace

TEST(GuestTargetChannels, TheStreamsListFollowsGuestsJoiningAndLeaving)
{
    CStreamHubDouble hub;
    CGuestMonitorChannelsMap channels;
    CStreamingMap map(&hub);
    map.SetGuestChannels(&channels);
    CGuestMonitorChannel* a = NewChannel();
    CGuestMonitorChannel* b = NewChannel();
    unsigned int idA = channels.AddChannel(a);
    unsigned int idB = channels.AddChannel(b);
    bool started = false;
    bool first = false;
    CStickyScope scope;
    // Monitors are not in it; guests are, in the target set's order, whatever the join order;
    // a guest the channels map does not know has no channel until it joins again with one.
    map.Connect(TestSource(1), SStreamTarget{SStreamTarget::KIND_MONITOR, 9}, started, first, nullptr, 0, scope);
    map.Connect(TestSource(1), Guest(idB), started, first, nullptr, 0, scope);
    map.Connect(TestSource(1), Guest(77), started, first, nullptr, 0, scope);
    map.Connect(TestSource(1), Guest(idA), started, first, nullptr, 0, scope);
    map.Connect(TestSource(1), Guest(idA), started, first, nullptr, 0, scope);
    typedef std::vector<std::pair<unsigned int, CGuestMonitorChannel*>> TList;
    EXPECT_EQ((TList{{idA, a}, {idB, b}, {77u, nullptr}}), Guests(Snapshot(map)));
    CGuestMonitorChannel* late = NewChannel();
    unsigned int idLate = channels.AddChannel(late);
    ASSERT_NE(77u, idLate);
    map.Connect(TestSource(1), Guest(idLate), started, first, nullptr, 0, scope);
    EXPECT_EQ((TList{{idA, a}, {idB, b}, {idLate, late}, {77u, nullptr}}), Guests(Snapshot(map)));

    bool ended = false;
    bool emptied = false;
    map.Disconnect(TestSource(1), Guest(idB), ended, emptied);
    map.Disconnect(TestSource(1), Guest(77), ended, emptied);
    EXPECT_EQ((TList{{idA, a}, {idLate, late}}), Guests(Snapshot(map)));
    map.Disconnect(TestSource(1), Guest(idA), ended, emptied);
    map.Disconnect(TestSource(1), Guest(idLate), ended, emptied);
    EXPECT_FALSE(ended); // the monitor keeps the stream
    EXPECT_TRUE(Guests(Snapshot(map)).empty());
    channels.ReleaseAllChannels();
    a->Release();
    b->Release();
    late->Release();
}

TEST(GuestTargetChannels, ASnapshotKeepsTheChannelOfAGuestThatLeftMeanwhile)
{
    CStreamHubDouble hub;
    CGuestMonitorChannelsMap channels;
    CStreamingMap map(&hub);
    map.SetGuestChannels(&channels);
    CGuestMonitorChannel* channel = NewChannel();
    unsigned int id = channels.AddChannel(channel);
    bool started = false;
    bool first = false;
    CStickyScope scope;
    map.Connect(TestSource(1), Guest(id), started, first, nullptr, 0, scope);
    CStreamTargetsVector during = Snapshot(map);
    CStreamTargetsVector copy = during;

    // The guest leaves the way the hub lets one go: out of the channels map, off the stream.
    EXPECT_TRUE(channels.RemoveChannel(id));
    bool ended = false;
    bool emptied = false;
    map.Disconnect(TestSource(1), Guest(id), ended, emptied);
    EXPECT_TRUE(ended);
    channel->Release(); // this test's own reference

    // The snapshots' list holds the only reference left; the channel tells it was let go.
    ASSERT_EQ(1u, during.GuestChannels()->Entries().size());
    CGuestMonitorChannel* held = during.GuestChannels()->Entries()[0].m_pChannel;
    ASSERT_EQ(channel, held);
    EXPECT_TRUE(held->IsRemoved());
    EXPECT_EQ(id, held->GetIdentifier());
    EXPECT_EQ(2, held->AddRef());
    EXPECT_EQ(1, held->Release());
    during.Clear();
    EXPECT_EQ(nullptr, during.GuestChannels());
    // The copy shares the list: the channel goes with the last of them (ASan tells otherwise).
    EXPECT_EQ(id, copy.GuestChannels()->Entries()[0].m_pChannel->GetIdentifier());
}
