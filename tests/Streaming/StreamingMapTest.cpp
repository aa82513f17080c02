#include <gtest/gtest.h>

#include "Runtime/Sticky.h"
#include "Streaming/MediaStream.h"
#include "Streaming/StreamingMap.h"

namespace
{

SStreamSource Source(int device, ESourceChannelType type, int index)
{
    SStreamSource source;
    source.m_iDeviceID = device;
    source.m_esctChannelType = type;
    source.m_iChannelIndex = index;
    return source;
}

CMediaStream* NewStream(const SStreamSource& source)
{
    CMediaStream* stream = new AutoDeleteThreadObjectImpl<CMediaStream>(source);
    stream->AddRef();
    return stream;
}

} // namespace

TEST(StreamingMap, FindsStreamsBySourceAndDropsADevicesStreams)
{
    CMediaStream* video = NewStream(Source(1, SCT_VIDEO_STREAM, 0));
    CMediaStream* audio = NewStream(Source(1, SCT_AUDIO_STREAM, 0));
    CMediaStream* other = NewStream(Source(2, SCT_VIDEO_STREAM, 0));
    CMediaStream* twin = NewStream(Source(1, SCT_VIDEO_STREAM, 0));
    {
        CStreamingMap map(nullptr);
        EXPECT_TRUE(map.AddMediaStream(video));
        EXPECT_TRUE(map.AddMediaStream(audio));
        EXPECT_TRUE(map.AddMediaStream(other));
        EXPECT_FALSE(map.AddMediaStream(twin)); // the source has its stream
        EXPECT_FALSE(map.AddMediaStream(nullptr));

        struct SCase
        {
            SStreamSource m_source;
            CMediaStream* m_pStream;
        };
        const SCase cases[] = {
            {Source(1, SCT_VIDEO_STREAM, 0), video}, {Source(1, SCT_AUDIO_STREAM, 0), audio},
            {Source(2, SCT_VIDEO_STREAM, 0), other}, {Source(1, SCT_VIDEO_STREAM, 1), nullptr},
            {Source(3, SCT_VIDEO_STREAM, 0), nullptr},
        };
        for (const SCase& c : cases)
        {
            CStickyScope scope;
            EXPECT_EQ(c.m_pStream, map.GetMediaStream(c.m_source, scope));
            EXPECT_EQ(static_cast<ISticky*>(c.m_pStream), scope.m_p);
        }
        // The scope's reference came and went: the map and the test hold one each.
        EXPECT_EQ(3, video->AddRef());
        video->Release();

        map.DisconnectDevice(1);
        CStickyScope scope;
        EXPECT_EQ(nullptr, map.GetMediaStream(Source(1, SCT_VIDEO_STREAM, 0), scope));
        EXPECT_EQ(nullptr, map.GetMediaStream(Source(1, SCT_AUDIO_STREAM, 0), scope));
        EXPECT_EQ(other, map.GetMediaStream(Source(2, SCT_VIDEO_STREAM, 0), scope));
        EXPECT_EQ(2, video->AddRef()); // the map let its reference go
        video->Release();
        EXPECT_TRUE(map.AddMediaStream(twin));
    }
    // The map released what it still held.
    EXPECT_EQ(2, other->AddRef());
    other->Release();
    for (CMediaStream* stream : {video, audio, other, twin})
        stream->Release();
}

TEST(MediaStream, KeepsAnIndexOfItsPackets)
{
    CMediaStream* stream = NewStream(Source(1, SCT_VIDEO_STREAM, 0));
    stream->AddPacketToMap(5);
    stream->AddPacketToMap(6);
    stream->AddPacketToMap(5);
    EXPECT_EQ(2, stream->GetNumPacketsInMap());
    EXPECT_TRUE(stream->RemovePacketFromMap(5));
    EXPECT_FALSE(stream->RemovePacketFromMap(5));
    EXPECT_FALSE(stream->IsPacketInMap(5));
    EXPECT_TRUE(stream->IsPacketInMap(6));
    stream->Release();
}
