#include "Connections/StreamSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

namespace
{

// The streams of devices whose numbers are multiples of the table's bucket count, as a fleet
// numbered in round steps or a peer aiming at one bucket would have them, spread over the
// buckets: a packet's look-up walks a few streams, not all of them.
TEST(StreamSource, StreamsOfDevicesNumberedInStepsOfTheBucketCountSpreadOverTheBuckets)
{
    const int count = 1000;
    struct SCase
    {
        const char* name;
        ESourceChannelType type;
        int index;
    };
    const SCase cases[] = {
        {"first video channel", SCT_VIDEO_STREAM, 0},
        {"second audio channel", SCT_AUDIO_STREAM, 1},
    };
    for (const SCase& c : cases)
    {
        std::unordered_set<SStreamSource, SStreamSourceHash> streams;
        streams.reserve(count);
        const size_t buckets = streams.bucket_count();
        for (int step = 1; step <= count; ++step)
        {
            SStreamSource source;
            source.m_iDeviceID = static_cast<int>(step * buckets);
            source.m_esctChannelType = c.type;
            source.m_iChannelIndex = c.index;
            streams.insert(source);
        }
        ASSERT_EQ(buckets, streams.bucket_count()) << c.name;
        size_t heaviest = 0;
        for (size_t bucket = 0; bucket < buckets; ++bucket)
            heaviest = std::max(heaviest, streams.bucket_size(bucket));
        EXPECT_LE(heaviest, 16u) << c.name;
    }
}

} // namespace
