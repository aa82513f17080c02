// The recorders' index by stream: a packet finds exactly the recorders whose device and channel
// it carries, in identifier order, and the index follows recorders coming and going.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Recording/MediaRecorder.h"
#include "Recording/MediaRecordersIndex.h"
#include "Runtime/Sticky.h"
#include "Wire/MediaPacket.h"

namespace
{

struct SRecorderShape
{
    int m_iIdentifier;
    int m_iDevice;
    int m_iVideo;
    int m_iAudio;
};

class MediaRecordersIndex : public ::testing::Test
{
protected:
    ~MediaRecordersIndex() override
    {
        for (CMediaRecorder* recorder : m_vRecorders)
            recorder->Release();
    }

    CMediaRecorder* Make(const SRecorderShape& shape)
    {
        CMediaRecorder* recorder = new AutoDeleteThreadObjectImpl<CMediaRecorder>();
        recorder->AddRef();
        recorder->SetIdentifier(shape.m_iIdentifier);
        recorder->SetDeviceID(shape.m_iDevice);
        recorder->SetVideoChannel(shape.m_iVideo);
        recorder->SetAudioChannel(shape.m_iAudio);
        m_vRecorders.push_back(recorder);
        return recorder;
    }

    static SMediaPacket Packet(int device, ESourceChannelType type, int index)
    {
        SMediaPacket packet;
        packet.m_iDeviceID = device;
        packet.m_sctChannelType = type;
        packet.m_iChannelIndex = index;
        return packet;
    }

    // The identifiers the index gives for the packet, e.g. "3 7"; "" for none.
    std::string Found(const SMediaPacket& packet) const
    {
        const CMediaRecordersIndex::Recorders* recorders = m_index.Find(packet);
        std::string text;
        if (!recorders)
            return text;
        EXPECT_FALSE(recorders->empty()) << "an empty list is never handed out";
        for (CMediaRecorder* recorder : *recorders)
        {
            EXPECT_TRUE(recorder->IsPacketForThisRecorder(packet));
            text += (text.empty() ? "" : " ") + std::to_string(recorder->GetIdentifier());
        }
        return text;
    }

    CMediaRecordersIndex m_index;
    std::vector<CMediaRecorder*> m_vRecorders;
};

TEST_F(MediaRecordersIndex, APacketFindsTheRecordersOfItsStreamInIdentifierOrder)
{
    // Added out of identifier order on purpose.
    const SRecorderShape shapes[] = {
        {7, 100, 0, 0},   // video 0 with audio 0
        {3, 100, -1, 0},  // audio 0 alone
        {5, 100, 1, -1},  // video 1 alone
        {9, 101, 0, 1},   // another device, video 0 with audio 1
        {4, 100, 0, -1},  // video 0 alone
    };
    for (const SRecorderShape& shape : shapes)
        m_index.Add(Make(shape));

    struct SCase
    {
        int m_iDevice;
        ESourceChannelType m_eType;
        int m_iIndex;
        const char* m_szFound;
    };
    const SCase cases[] = {
        {100, SCT_VIDEO_STREAM, 0, "4 7"},
        {100, SCT_AUDIO_STREAM, 0, "3 7"},
        {100, SCT_VIDEO_STREAM, 1, "5"},
        {100, SCT_AUDIO_STREAM, 1, ""},
        {101, SCT_VIDEO_STREAM, 0, "9"},
        {101, SCT_AUDIO_STREAM, 1, "9"},
        {101, SCT_AUDIO_STREAM, 0, ""},
        {102, SCT_VIDEO_STREAM, 0, ""},
        {100, SCT_VIDEO_STREAM, -1, ""},   // a recorder without video is not a recorder of channel -1
        {100, SCT_AUDIO_STREAM, -1, ""},
        {100, SCT_UNDEFINED, 0, ""},
        {100, SCT_END_OF_STREAM, 0, ""},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE("device " + std::to_string(c.m_iDevice) + " type " + std::to_string(c.m_eType) + " index " +
                     std::to_string(c.m_iIndex));
        SMediaPacket packet = Packet(c.m_iDevice, c.m_eType, c.m_iIndex);
        EXPECT_EQ(c.m_szFound, Found(packet));
        // The same answer as asking every recorder.
        std::string asked;
        for (int identifier = 0; identifier < 10; ++identifier)
            for (CMediaRecorder* recorder : m_vRecorders)
                if (recorder->GetIdentifier() == identifier && recorder->IsPacketForThisRecorder(packet))
                    asked += (asked.empty() ? "" : " ") + std::to_string(identifier);
        EXPECT_EQ(asked, Found(packet));
    }
}

TEST_F(MediaRecordersIndex, RemovingARecorderLeavesTheOthersOfItsStreams)
{
    CMediaRecorder* both = Make({2, 100, 0, 0});
    CMediaRecorder* video = Make({1, 100, 0, -1});
    CMediaRecorder* audio = Make({3, 100, -1, 0});
    m_index.Add(both);
    m_index.Add(video);
    m_index.Add(audio);
    m_index.Add(both);   // a second add lists it once
    EXPECT_EQ(2u, m_index.GetStreamCount());
    EXPECT_EQ("1 2", Found(Packet(100, SCT_VIDEO_STREAM, 0)));
    EXPECT_EQ("2 3", Found(Packet(100, SCT_AUDIO_STREAM, 0)));

    m_index.Remove(both);
    EXPECT_EQ("1", Found(Packet(100, SCT_VIDEO_STREAM, 0)));
    EXPECT_EQ("3", Found(Packet(100, SCT_AUDIO_STREAM, 0)));
    m_index.Remove(both);   // not listed any more: nothing changes
    EXPECT_EQ("1", Found(Packet(100, SCT_VIDEO_STREAM, 0)));

    // A stream whose last recorder goes is gone from the index.
    m_index.Remove(video);
    EXPECT_EQ("", Found(Packet(100, SCT_VIDEO_STREAM, 0)));
    EXPECT_EQ(1u, m_index.GetStreamCount());
    m_index.Remove(audio);
    EXPECT_EQ(0u, m_index.GetStreamCount());

    // Listed again after removal, in its place by identifier.
    m_index.Add(audio);
    m_index.Add(both);
    EXPECT_EQ("2 3", Found(Packet(100, SCT_AUDIO_STREAM, 0)));
    m_index.Clear();
    EXPECT_EQ("", Found(Packet(100, SCT_AUDIO_STREAM, 0)));
    EXPECT_EQ(0u, m_index.GetStreamCount());
}

} // namespace
