// RTMP players of live device streams over memory connections: the stream commands, the
// guest channel they attach, start, pause and stop, the messages that precede the first
// media, the stream metadata and the media messages' times.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Streaming/GuestMonitorChannel.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "Streaming/MediaStream.h"
#include "Streaming/StreamingMap.h"
#include "Support/KeepingLogger.h"
#include "Support/RTMPContextSupport.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MediaPacket.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using contexttest::CContextHarness;
using contexttest::CHubHolder;
using rtmpcontexttest::Command;
using rtmpcontexttest::Handshake;
using rtmpcontexttest::Property;
using rtmptest::SReceivedMessage;

typedef std::vector<unsigned char> TBytes;

const int DEVICE = 7;

const TBytes SPS_UNIT = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0A, 0xD9, 0x02};
const TBytes PPS_UNIT = {0, 0, 0, 1, 0x68, 0xCB, 0x83, 0xCB, 0x20};

TBytes Slice(unsigned char header, int size)
{
    TBytes unit = {0, 0, 0, 1, header};
    for (int i = 0; i < size; ++i)
        unit.push_back(static_cast<unsigned char>(i * 7 + 1));
    return unit;
}

// An AAC-LC 16 kHz mono ADTS frame of 7 + 20 bytes.
TBytes AdtsFrame()
{
    TBytes frame = {0xFF, 0xF1, 0x60, 0x40, 0x03, 0x60, 0xFC};
    for (int i = 0; i < 20; ++i)
        frame.push_back(static_cast<unsigned char>(i));
    return frame;
}

std::string DeviceRecords()
{
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = DEVICE;
    configuration.m_iNumVideoChannels = 1;
    configuration.m_iNumAudioChannels = 1;
    CCaptureDeviceStatus status;
    status.m_iDeviceID = DEVICE;
    status.m_wsDeviceName = L"Yard camera";
    status.m_vVideoChannels.resize(1);
    status.m_vVideoChannels[0].m_wsName = L"Gate";
    status.m_vVideoChannels[0].m_emcCodec = EMC_H264_VIDEO;
    auto& encoder = status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST];
    encoder.m_iWidth = 160;
    encoder.m_iHeight = 120;
    encoder.m_iFrameRate = 10;
    encoder.m_iBitrate = 256000;
    status.m_vAudioChannels.resize(1);
    status.m_vAudioChannels[0].m_wsName = L"Gate mic";
    status.m_vAudioChannels[0].m_emcCodec = EMC_AAC_AUDIO;
    status.m_vAudioChannels[0].m_iSampleRate = 16000;
    status.m_vAudioChannels[0].m_iNumChannels = 1;
    status.m_vAudioChannels[0].m_iBitrate = 32000;
    std::string configText;
    std::string statusText;
    mu::CreateXMLMessageString(configuration, configText);
    mu::CreateXMLMessageString(status, statusText);
    return configText + statusText;
}

// Device media of one source fed straight into the hub's stream, each packet at the time given.
class CFeeder
{
public:
    CFeeder(CMessagingProtocolManagement* hub, ESourceChannelType type, unsigned int guest,
            CMessagingConnnectionContext* device)
        : m_pDevice(device), m_eType(type)
    {
        SStreamSource source;
        source.m_iDeviceID = DEVICE;
        source.m_esctChannelType = type;
        source.m_iChannelIndex = 0;
        SStreamTarget target;
        target.m_iKind = SStreamTarget::KIND_GUEST;
        target.m_uiIdentifier = guest;
        bool started = false;
        bool first = false;
        m_pStream = hub->GetStreamingMap()->Connect(source, target, started, first, nullptr, 0, m_scope);
    }

    void Feed(const TBytes& payload, unsigned int flags, unsigned long long time)
    {
        m_vPayloads.push_back(std::make_unique<std::string>(payload.begin(), payload.end()));
        m_vPackets.push_back(std::make_unique<SBinaryPacketFields>());
        SMediaPacket media;
        media.m_iDeviceID = DEVICE;
        media.m_sctChannelType = m_eType;
        media.m_uiPacketIndex = m_uiSerial++;
        media.m_uiFlags = flags;
        media.m_ullTimestamp = time;
        media.m_pPayload = &(*m_vPayloads.back())[0];
        media.m_iPayloadLength = static_cast<int>(m_vPayloads.back()->size());
        m_pStream->Update(media, m_vPackets.back().get(), m_pDevice);
    }

    CMediaStream* m_pStream = nullptr;

private:
    CStickyScope m_scope;
    CMessagingConnnectionContext* m_pDevice;
    ESourceChannelType m_eType;
    unsigned int m_uiSerial = 1;
    std::vector<std::unique_ptr<std::string>> m_vPayloads;
    std::vector<std::unique_ptr<SBinaryPacketFields>> m_vPackets;
};

// A command: the name, the transaction, null, then the texts.
CRTMPValuesVector Values(const char* name, double transaction, std::vector<std::string> texts = {})
{
    CRTMPValuesVector values;
    values.emplace_back(name);
    values.emplace_back(transaction);
    values.emplace_back(SRTMPValue::RVT_NULL);
    for (const std::string& text : texts)
        values.emplace_back(text);
    return values;
}

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char byte : bytes)
    {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

class RtmpPlay : public ::testing::Test
{
protected:
    RtmpPlay() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger), m_device(m_hub.Get(), &m_logger) {}

    void SetUp() override
    {
        ASSERT_TRUE(m_device.Feed(DeviceRecords()));
        ASSERT_TRUE(m_hub->HasDevice(DEVICE));
        SetPublicLevel(EDAL_LEVEL_PASSIVE);
    }

    // RTMP carries no user: the public level of the device decides.
    void SetPublicLevel(EDeviceAccessLevel level)
    {
        CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
        tables->AllowUnlistedUsers(true);
        tables->SetNumDefaultDeviceAccessPermissionEntries(1);
        tables->SetDefaultDeviceAccessPermissionEntry(0, DEVICE, level);
    }

    // A player after handshake, connect and createStream.
    std::unique_ptr<CContextHarness> Player()
    {
        std::unique_ptr<CContextHarness> player(new CContextHarness(m_hub.Get(), &m_logger));
        (*player)->SetLocalAddress("127.0.0.1");
        EXPECT_TRUE(Handshake(*player));
        EXPECT_TRUE(player->Feed(Command(Values("connect", 1))));
        EXPECT_TRUE(player->Feed(Command(Values("createStream", 2))));
        player->Connection()->TakeSent();
        return player;
    }

    CGuestMonitorChannel* Guest(CContextHarness& player, CStickyScope& scope)
    {
        unsigned int id = player->GetGuestMonitorChannelID();
        return id ? m_hub->GetGuestMonitorChannelsMap()->FindChannel(id, scope) : nullptr;
    }

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
    CContextHarness m_device;
};

// What a player received, kept whole: the chunk size the server set applies to all that follows.
struct SPlayerLog
{
    std::string m_sBytes;
    size_t m_uiSeen = 0;
};

// The messages that arrived since the last call.
std::vector<SReceivedMessage> Received(CContextHarness& player, SPlayerLog& log)
{
    log.m_sBytes += player.Connection()->TakeSent();
    std::vector<SReceivedMessage> all = rtmpcontexttest::Messages(log.m_sBytes);
    std::vector<SReceivedMessage> fresh;
    for (size_t i = log.m_uiSeen; i < all.size(); ++i)
        fresh.push_back(std::move(all[i]));
    log.m_uiSeen = all.size();
    return fresh;
}

std::vector<std::string> Rendered(const std::vector<SReceivedMessage>& messages)
{
    std::vector<std::string> texts;
    for (const SReceivedMessage& message : messages)
        texts.push_back(rtmpcontexttest::Render(message));
    return texts;
}

} // namespace

// play without FCSubscribe attaches the guest, answers chunk size, stream begin and the reset
// status, and nothing more before media; then the play start messages, the metadata, the
// sequence headers and the media follow in order.
TEST_F(RtmpPlay, PlayAnswersThenTheFirstMediaBringStartMessagesMetadataAndHeaders)
{
    auto player = Player();
    SPlayerLog log;
    ASSERT_TRUE(player->Feed(Command(Values("play", 4, {"device_7_camera_1"}), 1)));
    std::vector<std::string> answers = Rendered(Received(*player, log));
    ASSERT_EQ(3u, answers.size());
    EXPECT_EQ("1/0: 00100000", answers[0]);
    EXPECT_EQ("4/0: 000000000001", answers[1]);
    EXPECT_EQ(0u, answers[2].find("20/1: \"onStatus\",0,null,{level:\"status\",code:\"NetStream.Play.Reset\","
                                  "description:\"Playing and resetting.\",details:\"device_7_camera_1\",clientid:"))
        << answers[2];

    CStickyScope scope;
    CGuestMonitorChannel* channel = Guest(*player, scope);
    ASSERT_NE(nullptr, channel);
    EXPECT_EQ(CGuestMonitorChannel::EMSF_RTMP, channel->GetStreamFormat());
    EXPECT_EQ(CGuestMonitorChannel::EGS_PLAYING, channel->m_iGuestState);
    EXPECT_EQ(1, channel->m_iStreamingCount);

    CFeeder video(m_hub.Get(), SCT_VIDEO_STREAM, channel->GetIdentifier(), m_device.Context());
    ASSERT_NE(nullptr, video.m_pStream);
    video.Feed(SPS_UNIT, 1 | 2 | 8 | 0x10, 5000000);
    video.Feed(PPS_UNIT, 1 | 2 | 8 | 0x10, 5000000);
    TBytes idr = Slice(0x65, 300);
    TBytes inter = Slice(0x41, 100);
    video.Feed(idr, 1 | 2 | 8, 5000000);
    video.Feed(inter, 1 | 2, 5100000);

    std::vector<SReceivedMessage> messages = Received(*player, log);
    ASSERT_EQ(8u, messages.size());
    EXPECT_EQ("NetStream.Play.Start", Property(messages[0].m_rvvValues[3], "code"));
    EXPECT_EQ("5000000", Property(messages[0].m_rvvValues[3], "timecodeOffset"));
    EXPECT_EQ("|RtmpSampleAccess", messages[1].Name());
    EXPECT_EQ(18u, messages[1].m_rppParams.m_uiMessageType);
    EXPECT_EQ("onStatus", messages[2].Name());
    EXPECT_EQ("NetStream.Data.Start", Property(messages[2].m_rvvValues[1], "code"));
    EXPECT_EQ("4/0: 002000000001", rtmpcontexttest::Render(messages[3]));
    EXPECT_EQ("onMetaData", messages[4].Name());
    // The AVC sequence header, then the key frame and the inter frame with their times.
    EXPECT_EQ(9u, messages[5].m_rppParams.m_uiMessageType);
    EXPECT_EQ("1700000000" "0142C00A", Hex(messages[5].m_sPayload.substr(0, 9)));
    for (size_t i = 5; i < messages.size(); ++i)
        EXPECT_EQ(1u, messages[i].m_rppParams.m_uiStreamID) << i;
    EXPECT_EQ(Hex(std::string("\x17\x01\x00\x00\x00\x00\x00\x01\x2D", 9)) +
                  Hex(std::string(idr.begin() + 4, idr.end())),
              Hex(messages[6].m_sPayload));
    EXPECT_EQ(0u, messages[6].m_rppParams.m_uiTimestamp);
    EXPECT_EQ(0x27, static_cast<unsigned char>(messages[7].m_sPayload[0]));
    EXPECT_EQ(100u, messages[7].m_rppParams.m_uiTimestamp);
    channel->ReleaseConnectionContext(player->Context());
}

// FCSubscribe attaches the guest and play uses it; two pauses stop and restart the device
// streams; deleteStream stops them; a second play repeats the play start and the metadata.
TEST_F(RtmpPlay, FCSubscribeAttachesPauseTogglesAndDeleteStreamStops)
{
    auto player = Player();
    ASSERT_TRUE(player->Feed(Command(Values("FCSubscribe", 3, {"device_7_camera_1"}))));
    std::vector<std::string> answers = rtmpcontexttest::Answers(*player);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ("20/0: \"onFCSubscribe\",0,null,{code:\"NetStream.Play.Start\",context:undefined,"
              "description:\"device_7_camera_1\"}",
              answers[0]);
    unsigned int id = (*player)->GetGuestMonitorChannelID();
    ASSERT_NE(0u, id);
    CStickyScope scope;
    CGuestMonitorChannel* channel = Guest(*player, scope);
    ASSERT_NE(nullptr, channel);
    EXPECT_EQ(CGuestMonitorChannel::EGS_ATTACHED, channel->m_iGuestState);
    EXPECT_EQ(0, channel->m_iStreamingCount);

    ASSERT_TRUE(player->Feed(Command(Values("play", 4, {"device_7_camera_1"}), 1)));
    EXPECT_EQ(id, (*player)->GetGuestMonitorChannelID());
    EXPECT_EQ(CGuestMonitorChannel::EGS_PLAYING, channel->m_iGuestState);
    EXPECT_EQ(1, channel->m_iStreamingCount);

    struct SStep
    {
        const char* m_pszCommand;
        int m_iState;
        int m_iStreaming;
    };
    const SStep steps[] = {{"pause", CGuestMonitorChannel::EGS_ATTACHED, 0},
                           {"pause", CGuestMonitorChannel::EGS_PLAYING, 1},
                           {"deleteStream", CGuestMonitorChannel::EGS_PLAYING, 0}};
    for (const SStep& step : steps)
    {
        player->Connection()->TakeSent();
        ASSERT_TRUE(player->Feed(Command(Values(step.m_pszCommand, 5), 1)));
        EXPECT_TRUE(rtmpcontexttest::Answers(*player).empty()) << step.m_pszCommand;
        EXPECT_EQ(step.m_iState, channel->m_iGuestState) << step.m_pszCommand;
        EXPECT_EQ(step.m_iStreaming, channel->m_iStreamingCount) << step.m_pszCommand;
    }

    // A second play: the same guest, whose flags start over.
    channel->m_bPlayStartSent = channel->m_bMetadataSent = channel->m_bVideoHeaderSent = true;
    ASSERT_TRUE(player->Feed(Command(Values("play", 6, {"device_7_camera_1"}), 1)));
    EXPECT_EQ(id, (*player)->GetGuestMonitorChannelID());
    EXPECT_FALSE(channel->m_bPlayStartSent || channel->m_bMetadataSent || channel->m_bVideoHeaderSent);
    EXPECT_EQ(1, channel->m_iStreamingCount);

    // The guest leaves with the connection.
    (*player)->Disconnect();
    CStickyScope after;
    EXPECT_EQ(nullptr, m_hub->GetGuestMonitorChannelsMap()->FindChannel(id, after));
}

// Streams that cannot be played get no answer after the chunk size: a device the public
// level does not let see, an unknown device, a channel out of range, no stream name.
TEST_F(RtmpPlay, StreamsThatCannotBeAttachedGetNoAnswer)
{
    struct SCase
    {
        EDeviceAccessLevel m_eLevel;
        std::vector<std::string> m_vsTexts;
    };
    const SCase cases[] = {
        {EDAL_LEVEL_LOCATION_AWARE, {"device_7_camera_1"}},
        {EDAL_LEVEL_PASSIVE, {"device_8_camera_1"}},
        {EDAL_LEVEL_PASSIVE, {"device_7_camera_2"}},
        {EDAL_LEVEL_PASSIVE, {}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_vsTexts.empty() ? std::string("no name") : c.m_vsTexts[0]);
        SetPublicLevel(c.m_eLevel);
        auto player = Player();
        ASSERT_TRUE(player->Feed(Command(Values("play", 4, c.m_vsTexts), 1)));
        EXPECT_EQ(std::vector<std::string>{"1/0: 00100000"}, rtmpcontexttest::Answers(*player));
        EXPECT_EQ(0u, (*player)->GetGuestMonitorChannelID());
        EXPECT_TRUE((*player)->IsActive());
    }
}

// A player's Set Chunk Size applies to the chunks it sends after it.
TEST_F(RtmpPlay, ThePlayersChunkSizeIsHonoured)
{
    auto player = Player();
    ASSERT_TRUE(player->Feed(rtmptest::Chunked(2, 0, 1, 0, std::string("\x00\x00\x10\x00", 4))));
    // A play longer than 128 bytes in one chunk of 4096.
    std::string name = "device_7_camera_1";
    CRTMPValuesVector play = Values("play", 4, {name});
    play.emplace_back(std::string(200, 'x'));
    ASSERT_TRUE(player->Feed(Command(play, 1, 4096)));
    std::vector<std::string> answers = rtmpcontexttest::Answers(*player);
    ASSERT_EQ(3u, answers.size());
    EXPECT_NE(std::string::npos, answers[2].find("details:\"device_7_camera_1\"")) << answers[2];
    CStickyScope scope;
    CGuestMonitorChannel* channel = Guest(*player, scope);
    ASSERT_NE(nullptr, channel);
    channel->ReleaseConnectionContext(player->Context());
}

// The metadata: chunk stream 4 with video, 5 for audio only; properties by track.
TEST_F(RtmpPlay, MetadataDescribesTheGuestsTracks)
{
    struct SCase
    {
        const char* m_pszStream;
        unsigned int m_uiChunkStream;
        const char* m_pszTitle;
        size_t m_uiTracks;
    };
    const SCase cases[] = {{"device_7_camera_1", 4, "Gate", 1},
                           {"device_7_mic_1", 5, "Gate mic", 1},
                           {"device_7_camera_1_mic_1", 4, "Gate", 2}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszStream);
        auto player = Player();
        SPlayerLog log;
        ASSERT_TRUE(player->Feed(Command(Values("play", 4, {c.m_pszStream}), 1)));
        CStickyScope scope;
        CGuestMonitorChannel* channel = Guest(*player, scope);
        ASSERT_NE(nullptr, channel);
        bool video = channel->m_iVideoChannelIndex >= 0;
        bool audio = channel->m_iAudioChannelIndex >= 0;
        CFeeder videoFeed(m_hub.Get(), SCT_VIDEO_STREAM, channel->GetIdentifier(), m_device.Context());
        CFeeder audioFeed(m_hub.Get(), SCT_AUDIO_STREAM, channel->GetIdentifier(), m_device.Context());
        if (video)
        {
            videoFeed.Feed(SPS_UNIT, 1 | 2 | 8 | 0x10, 1000000);
            videoFeed.Feed(PPS_UNIT, 1 | 2 | 8 | 0x10, 1000000);
        }
        if (audio)
            audioFeed.Feed(AdtsFrame(), 1 | 2, 1000000);
        if (video)
            videoFeed.Feed(Slice(0x65, 50), 1 | 2 | 8, 1000000);
        if (audio)
            audioFeed.Feed(AdtsFrame(), 1 | 2, 1064000);
        std::vector<SReceivedMessage> messages = Received(*player, log);
        const SReceivedMessage* meta = nullptr;
        for (const SReceivedMessage& message : messages)
            if (message.Name() == "onMetaData")
                meta = &message;
        ASSERT_NE(nullptr, meta);
        // Written whole behind its 12-byte header, whose first byte names the chunk stream.
        size_t named = log.m_sBytes.find(std::string("\x02\x00\x0AonMetaData", 13));
        ASSERT_NE(std::string::npos, named);
        ASSERT_GE(named, 12u);
        EXPECT_EQ(c.m_uiChunkStream, static_cast<unsigned char>(log.m_sBytes[named - 12]));
        EXPECT_EQ(18u, meta->m_rppParams.m_uiMessageType);
        ASSERT_EQ(2u, meta->m_rvvValues.size());
        const SRTMPValue& object = meta->m_rvvValues[1];
        EXPECT_EQ(c.m_pszTitle, Property(object, "title"));
        EXPECT_EQ(video ? "Yard camera" : "?", Property(object, "videodevice"));
        EXPECT_EQ(video ? "160" : "?", Property(object, "width"));
        EXPECT_EQ(video ? "120" : "?", Property(object, "height"));
        EXPECT_EQ(video ? "avc1" : "?", Property(object, "videocodecid"));
        EXPECT_EQ(video ? "256" : "?", Property(object, "videodatarate"));
        EXPECT_EQ(audio ? "mp4a" : "?", Property(object, "audiocodecid"));
        EXPECT_EQ(audio ? "16000" : "?", Property(object, "audiosamplerate"));
        EXPECT_EQ(audio ? "1" : "?", Property(object, "audiochannels"));
        const SRTMPValue* tracks = object.GetObject()->Find("trackinfo");
        ASSERT_NE(nullptr, tracks);
        ASSERT_EQ(SRTMPValue::RVT_STRICT_ARRAY, tracks->m_eType);
        const CRTMPValuesVector& list = *tracks->m_prvvStrictArray;
        ASSERT_EQ(audio && video ? 2u : 1u, list.size());
        if (audio)
        {
            EXPECT_EQ("audio", Property(list[0], "type"));
            EXPECT_EQ("1408", Property(list[0], "config"));
            EXPECT_EQ("16000", Property(list[0], "timescale"));
        }
        if (video)
        {
            const SRTMPValue& track = list[list.size() - 1];
            EXPECT_EQ("video", Property(track, "type"));
            EXPECT_EQ("42C00A", Property(track, "profile-level-id"));
            EXPECT_EQ("Z0LACtkC,aMuDyyA=", Property(track, "sprop-parameter-sets"));
        }
        // The sequence headers come after the metadata, before any media.
        size_t at = static_cast<size_t>(meta - messages.data());
        ASSERT_LT(at + 1, messages.size());
        EXPECT_EQ(0, messages[at + 1].m_sPayload[1]) << "a sequence header";
        channel->ReleaseConnectionContext(player->Context());
    }
}

// Each media message carries the guest's absolute time in milliseconds: with frames 33.366 ms
// apart and audio in between, summed rounded deltas would drift from it.
TEST_F(RtmpPlay, MediaTimesAreAbsoluteMillisecondsWithoutDrift)
{
    auto player = Player();
    ASSERT_TRUE(player->Feed(Command(Values("play", 4, {"device_7_camera_1_mic_1"}), 1)));
    CStickyScope scope;
    CGuestMonitorChannel* channel = Guest(*player, scope);
    ASSERT_NE(nullptr, channel);
    CFeeder video(m_hub.Get(), SCT_VIDEO_STREAM, channel->GetIdentifier(), m_device.Context());
    CFeeder audio(m_hub.Get(), SCT_AUDIO_STREAM, channel->GetIdentifier(), m_device.Context());
    const unsigned long long start = 7000000;
    // Audio first, so that both sequence headers are known when the video starts.
    audio.Feed(AdtsFrame(), 1 | 2, start);
    unsigned long long audioTime = start + 64000;
    video.Feed(SPS_UNIT, 1 | 2 | 8 | 0x10, start);
    video.Feed(PPS_UNIT, 1 | 2 | 8 | 0x10, start);
    for (int i = 0; i < 60; ++i)
    {
        unsigned long long time = start + static_cast<unsigned long long>(i) * 33366ULL;
        for (; audioTime <= time; audioTime += 64000)
            audio.Feed(AdtsFrame(), 1 | 2, audioTime);
        video.Feed(Slice(i % 30 == 0 ? 0x65 : 0x41, 40), i % 30 == 0 ? (1 | 2 | 8) : (1 | 2), time);
    }
    SPlayerLog log;
    std::vector<SReceivedMessage> messages = Received(*player, log);
    int videoCount = 0;
    unsigned int last = 0;
    for (const SReceivedMessage& message : messages)
    {
        unsigned int type = message.m_rppParams.m_uiMessageType;
        if ((type != 8 && type != 9) || message.m_sPayload.size() < 2 || message.m_sPayload[1] == 0)
            continue;
        // In time order across both media.
        EXPECT_LE(last, message.m_rppParams.m_uiTimestamp);
        last = message.m_rppParams.m_uiTimestamp;
        if (type == 9)
        {
            EXPECT_EQ(static_cast<unsigned int>(videoCount * 33366 / 1000), message.m_rppParams.m_uiTimestamp)
                << videoCount;
            ++videoCount;
        }
    }
    EXPECT_GE(videoCount, 55);
    channel->ReleaseConnectionContext(player->Context());
}

// Every media message goes to the connection in one write, header and all chunks: when the
// connection refuses one, the player receives nothing of it, and its video starts again at
// the next key picture (the pictures between would not decode).
TEST_F(RtmpPlay, ARefusedMediaMessageLeavesNoPartAndVideoRestartsAtAKeyPicture)
{
    auto player = Player();
    ASSERT_TRUE(player->Feed(Command(Values("play", 4, {"device_7_camera_1"}), 1)));
    SPlayerLog log;
    Received(*player, log);
    CStickyScope scope;
    CGuestMonitorChannel* channel = Guest(*player, scope);
    ASSERT_NE(nullptr, channel);

    CFeeder video(m_hub.Get(), SCT_VIDEO_STREAM, channel->GetIdentifier(), m_device.Context());
    ASSERT_NE(nullptr, video.m_pStream);
    video.Feed(SPS_UNIT, 1 | 2 | 8 | 0x10, 5000000);
    video.Feed(PPS_UNIT, 1 | 2 | 8 | 0x10, 5000000);
    // Larger than the first chunk of 128 bytes the player was told of at first.
    video.Feed(Slice(0x65, 300), 1 | 2 | 8, 5000000);
    video.Feed(Slice(0x41, 200), 1 | 2, 5100000);
    std::vector<SReceivedMessage> before = Received(*player, log);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(0x27, static_cast<unsigned char>(before.back().m_sPayload[0]));

    player.get()->Connection()->RefuseNextSends(1);
    video.Feed(Slice(0x41, 200), 1 | 2, 5200000);
    video.Feed(Slice(0x41, 200), 1 | 2, 5300000);
    video.Feed(Slice(0x65, 300), 1 | 2 | 8, 5400000);
    video.Feed(Slice(0x41, 200), 1 | 2, 5500000);

    // All that arrived reads as whole messages: the refused one left no header behind.
    std::vector<SReceivedMessage> after = Received(*player, log);
    ASSERT_EQ(2u, after.size());
    EXPECT_EQ(9u, after[0].m_rppParams.m_uiMessageType);
    EXPECT_EQ(0x17, static_cast<unsigned char>(after[0].m_sPayload[0]));
    EXPECT_EQ(400u, after[0].m_rppParams.m_uiTimestamp);
    EXPECT_EQ(0x27, static_cast<unsigned char>(after[1].m_sPayload[0]));
    EXPECT_EQ(500u, after[1].m_rppParams.m_uiTimestamp);
    EXPECT_EQ(rtmpcontexttest::Messages(log.m_sBytes).size(), log.m_uiSeen);
    channel->ReleaseConnectionContext(player->Context());
}

namespace
{

// The media messages (audio and video, sequence headers left out) of a player's messages.
std::vector<SReceivedMessage> MediaOnly(const std::vector<SReceivedMessage>& messages)
{
    std::vector<SReceivedMessage> media;
    for (const SReceivedMessage& message : messages)
    {
        unsigned int type = message.m_rppParams.m_uiMessageType;
        if ((type == 8 || type == 9) && message.m_sPayload.size() >= 2 && message.m_sPayload[1] != 0)
            media.push_back(message);
    }
    return media;
}

// Frames of video every 100 ms from the time given, each with audio at its time and 50 ms
// later; frame i is a key picture when i + shift is a multiple of keyEvery, and its slice has
// size + i bytes.
void FeedBoth(CFeeder& video, CFeeder& audio, unsigned long long from, int frames, int keyEvery, int size, int shift = 0)
{
    for (int i = 0; i < frames; ++i)
    {
        unsigned long long time = from + static_cast<unsigned long long>(i) * 100000ULL;
        audio.Feed(AdtsFrame(), 1 | 2, time);
        bool key = (i + shift) % keyEvery == 0;
        video.Feed(Slice(key ? 0x65 : 0x41, size + i), key ? (1 | 2 | 8) : (1 | 2), time);
        audio.Feed(AdtsFrame(), 1 | 2, time + 50000);
    }
}

} // namespace

// Players of one stream share the media's bytes, yet one that comes later gets its own play
// start, metadata and sequence headers, times that start at its own first media, and chunks
// of the size it was told of; the same pictures reach both players with the same payloads.
TEST_F(RtmpPlay, PlayersThatJoinLaterGetTheirOwnStartTimesAndChunksAndTheSamePayloads)
{
    const char* name = "device_7_camera_1_mic_1";
    auto first = Player();
    ASSERT_TRUE(first->Feed(Command(Values("play", 4, {name}), 1)));
    CStickyScope scope;
    CGuestMonitorChannel* firstChannel = Guest(*first, scope);
    ASSERT_NE(nullptr, firstChannel);
    CFeeder video(m_hub.Get(), SCT_VIDEO_STREAM, firstChannel->GetIdentifier(), m_device.Context());
    CFeeder audio(m_hub.Get(), SCT_AUDIO_STREAM, firstChannel->GetIdentifier(), m_device.Context());
    const unsigned long long start = 3000000;
    audio.Feed(AdtsFrame(), 1 | 2, start);
    video.Feed(SPS_UNIT, 1 | 2 | 8 | 0x10, start);
    video.Feed(PPS_UNIT, 1 | 2 | 8 | 0x10, start);
    FeedBoth(video, audio, start, 10, 10, 200);

    // The second player is told of chunks of 2000 bytes (the metadata still fits one): its
    // pictures are cut apart from the first player's.
    auto second = Player();
    ASSERT_TRUE(second->Feed(Command(Values("play", 4, {name}), 1)));
    CGuestMonitorChannel* secondChannel = Guest(*second, scope);
    ASSERT_NE(nullptr, secondChannel);
    ASSERT_TRUE((*second)->SendSetRTMPMaxChunkSize(2000));
    CFeeder joinVideo(m_hub.Get(), SCT_VIDEO_STREAM, secondChannel->GetIdentifier(), m_device.Context());
    CFeeder joinAudio(m_hub.Get(), SCT_AUDIO_STREAM, secondChannel->GetIdentifier(), m_device.Context());
    // Inter pictures first: the second player's video waits for the key picture at 2.5 s.
    FeedBoth(video, audio, start + 1000000, 20, 10, 4500, 5);

    SPlayerLog firstLog;
    SPlayerLog secondLog;
    std::vector<SReceivedMessage> firstAll = Received(*first, firstLog);
    std::vector<SReceivedMessage> secondAll = Received(*second, secondLog);

    // The second player's own start, in order, before any of its media.
    std::vector<std::string> order;
    for (const SReceivedMessage& message : secondAll)
    {
        unsigned int type = message.m_rppParams.m_uiMessageType;
        if (type == 20 && message.m_rvvValues.size() > 3)
            order.push_back(Property(message.m_rvvValues[3], "code"));
        else if (type == 18)
            order.push_back(message.Name());
        else if ((type == 8 || type == 9) && message.m_sPayload.size() >= 2)
            order.push_back(std::string(type == 8 ? "audio" : "video") + (message.m_sPayload[1] == 0 ? " header" : ""));
    }
    ASSERT_GE(order.size(), 8u);
    const std::vector<std::string> expectedStart = {"NetStream.Play.Reset", "NetStream.Play.Start",
                                                    "|RtmpSampleAccess",    "onMetaData",
                                                    "audio header",         "video header"};
    std::vector<std::string> seenStart;
    for (const std::string& entry : order)
        if (entry != "audio" && entry != "video")
            seenStart.push_back(entry);
        else
            break;
    // onStatus NetStream.Data.Start is a data message of its own.
    seenStart.erase(std::remove(seenStart.begin(), seenStart.end(), "onStatus"), seenStart.end());
    EXPECT_EQ(expectedStart, seenStart);

    std::vector<SReceivedMessage> firstMedia = MediaOnly(firstAll);
    std::vector<SReceivedMessage> secondMedia = MediaOnly(secondAll);
    ASSERT_FALSE(secondMedia.empty());
    EXPECT_EQ(0u, secondMedia[0].m_rppParams.m_uiTimestamp);
    // The second player's first picture is the key picture at 2.5 s.
    const SReceivedMessage* secondKey = nullptr;
    for (const SReceivedMessage& message : secondMedia)
        if (message.m_rppParams.m_uiMessageType == 9)
        {
            secondKey = &message;
            break;
        }
    ASSERT_NE(nullptr, secondKey);
    EXPECT_EQ(0x17, static_cast<unsigned char>(secondKey->m_sPayload[0]));
    EXPECT_EQ(500u, secondKey->m_rppParams.m_uiTimestamp);
    // Every picture the second player got, the first got too, with the same payload (each
    // picture's slice has a length of its own) and a time that differs by the same amount.
    size_t from = 0;
    long long offset = -1;
    for (const SReceivedMessage& message : secondMedia)
    {
        if (message.m_rppParams.m_uiMessageType != 9)
            continue;
        while (from < firstMedia.size() && firstMedia[from].m_sPayload != message.m_sPayload)
            ++from;
        ASSERT_LT(from, firstMedia.size()) << "a message the first player did not get";
        long long difference = static_cast<long long>(firstMedia[from].m_rppParams.m_uiTimestamp) -
                               static_cast<long long>(message.m_rppParams.m_uiTimestamp);
        if (offset < 0)
            offset = difference;
        EXPECT_EQ(offset, difference);
        ++from;
    }
    // The players' times start a second apart.
    EXPECT_EQ(1000, offset);
    // The first player's video went on without a gap: one message for each picture.
    EXPECT_EQ(30, std::count_if(firstMedia.begin(), firstMedia.end(), [](const SReceivedMessage& message) {
                  return message.m_rppParams.m_uiMessageType == 9;
              }));
    firstChannel->ReleaseConnectionContext(first->Context());
    secondChannel->ReleaseConnectionContext(second->Context());
}

// Messages a player's connection did not take wait in its channel, their bodies shared with
// the other players': they reach it whole and in order once its connection takes them again,
// after the player that shared them has gone and the distribution has moved on.
TEST_F(RtmpPlay, QueuedMessagesOutliveThePlayersTheyWereSharedWith)
{
    const char* name = "device_7_camera_1_mic_1";
    auto slow = Player();
    auto other = Player();
    ASSERT_TRUE(slow->Feed(Command(Values("play", 4, {name}), 1)));
    ASSERT_TRUE(other->Feed(Command(Values("play", 4, {name}), 1)));
    CStickyScope scope;
    CGuestMonitorChannel* slowChannel = Guest(*slow, scope);
    CGuestMonitorChannel* otherChannel = Guest(*other, scope);
    ASSERT_NE(nullptr, slowChannel);
    ASSERT_NE(nullptr, otherChannel);
    CFeeder video(m_hub.Get(), SCT_VIDEO_STREAM, slowChannel->GetIdentifier(), m_device.Context());
    CFeeder audio(m_hub.Get(), SCT_AUDIO_STREAM, slowChannel->GetIdentifier(), m_device.Context());
    CFeeder otherVideo(m_hub.Get(), SCT_VIDEO_STREAM, otherChannel->GetIdentifier(), m_device.Context());
    CFeeder otherAudio(m_hub.Get(), SCT_AUDIO_STREAM, otherChannel->GetIdentifier(), m_device.Context());
    const unsigned long long start = 4000000;
    audio.Feed(AdtsFrame(), 1 | 2, start);
    video.Feed(SPS_UNIT, 1 | 2 | 8 | 0x10, start);
    video.Feed(PPS_UNIT, 1 | 2 | 8 | 0x10, start);
    FeedBoth(video, audio, start, 3, 30, 100);

    slow->Connection()->RefuseNextSends(1000);
    FeedBoth(video, audio, start + 300000, 5, 30, 150, 1);
    EXPECT_GT(slowChannel->GetOutgoingMessageCount(), 5);
    otherChannel->ReleaseConnectionContext(other->Context());
    (*other)->Disconnect();
    other.reset();

    slow->Connection()->RefuseNextSends(0);
    FeedBoth(video, audio, start + 800000, 2, 30, 150, 1);
    EXPECT_EQ(0, slowChannel->GetOutgoingMessageCount());
    SPlayerLog log;
    std::vector<SReceivedMessage> media = MediaOnly(Received(*slow, log));
    // Every picture once, in order, each with its own slice; the audio between them in time
    // order.
    std::vector<int> pictures;
    unsigned int last = 0;
    for (const SReceivedMessage& message : media)
    {
        EXPECT_LE(last, message.m_rppParams.m_uiTimestamp);
        last = message.m_rppParams.m_uiTimestamp;
        if (message.m_rppParams.m_uiMessageType == 9)
            pictures.push_back(static_cast<int>(message.m_sPayload.size()) - 10);
    }
    EXPECT_EQ((std::vector<int>{100, 101, 102, 150, 151, 152, 153, 154, 150, 151}), pictures);
    slowChannel->ReleaseConnectionContext(slow->Context());
}

// A player's pictures that wait for its audio are given up when too many wait; its video
// starts again at the next key picture, not with the pictures after the gap (they would not
// decode).
TEST_F(RtmpPlay, PicturesGivenUpWhileWaitingRestartTheVideoAtAKeyPicture)
{
    auto player = Player();
    ASSERT_TRUE(player->Feed(Command(Values("play", 4, {"device_7_camera_1_mic_1"}), 1)));
    CStickyScope scope;
    CGuestMonitorChannel* channel = Guest(*player, scope);
    ASSERT_NE(nullptr, channel);
    CFeeder video(m_hub.Get(), SCT_VIDEO_STREAM, channel->GetIdentifier(), m_device.Context());
    CFeeder audio(m_hub.Get(), SCT_AUDIO_STREAM, channel->GetIdentifier(), m_device.Context());
    const unsigned long long start = 2000000;
    audio.Feed(AdtsFrame(), 1 | 2, start);
    video.Feed(SPS_UNIT, 1 | 2 | 8 | 0x10, start);
    video.Feed(PPS_UNIT, 1 | 2 | 8 | 0x10, start);
    FeedBoth(video, audio, start, 2, 100, 100);
    SPlayerLog log;
    Received(*player, log);

    // Pictures alone wait for the audio, 20 kB each: six fill what may wait, the next ones
    // find no room, and at the fourth failure in a row the waiting pictures are given up.
    for (int i = 0; i < 12; ++i)
        video.Feed(Slice(0x41, 20000 + i), 1 | 2, start + 200000 + static_cast<unsigned long long>(i) * 100000ULL);
    // Both media again: inter pictures, then a key picture at 3.6 s and an inter picture.
    FeedBoth(video, audio, start + 1400000, 2, 100, 100, 1);
    FeedBoth(video, audio, start + 1600000, 2, 2, 100);
    std::vector<SReceivedMessage> media = MediaOnly(Received(*player, log));
    std::vector<std::pair<unsigned char, unsigned int>> pictures;
    for (const SReceivedMessage& message : media)
        if (message.m_rppParams.m_uiMessageType == 9)
            pictures.emplace_back(static_cast<unsigned char>(message.m_sPayload[0]), message.m_rppParams.m_uiTimestamp);
    // None of the pictures after the ones given up: the video starts again at the key picture.
    const std::vector<std::pair<unsigned char, unsigned int>> expected = {{0x17, 1600}, {0x27, 1700}};
    EXPECT_EQ(expected, pictures);
    channel->ReleaseConnectionContext(player->Context());
}

// With both media the audio released by a picture waits for that picture and leaves in the
// same write with it; audio that finds no picture after it leaves once it has waited 100 ms.
TEST_F(RtmpPlay, AudioLeavesWithThePictureAfterItOrAfterATenthOfASecond)
{
    auto player = Player();
    ASSERT_TRUE(player->Feed(Command(Values("play", 4, {"device_7_camera_1_mic_1"}), 1)));
    CStickyScope scope;
    CGuestMonitorChannel* channel = Guest(*player, scope);
    ASSERT_NE(nullptr, channel);
    CFeeder video(m_hub.Get(), SCT_VIDEO_STREAM, channel->GetIdentifier(), m_device.Context());
    CFeeder audio(m_hub.Get(), SCT_AUDIO_STREAM, channel->GetIdentifier(), m_device.Context());
    const unsigned long long start = 6000000;
    video.Feed(SPS_UNIT, 1 | 2 | 8 | 0x10, start);
    video.Feed(PPS_UNIT, 1 | 2 | 8 | 0x10, start);
    SPlayerLog log;
    auto types = [&]() {
        std::string text;
        for (const SReceivedMessage& message : MediaOnly(Received(*player, log)))
            text += message.m_rppParams.m_uiMessageType == 9 ? "V" + std::to_string(message.m_rppParams.m_uiTimestamp)
                                                             : "A" + std::to_string(message.m_rppParams.m_uiTimestamp);
        return text;
    };
    struct SStep
    {
        bool m_bVideo;
        unsigned long long m_ullMs;
        const char* m_pszArrived;
    };
    const SStep steps[] = {
        {false, 0, ""},       // waits for the picture at its time
        {true, 0, ""},        // releases the audio, then waits for the audio after it
        {false, 50, "A0V0"},  // releases the picture: both in one write
        {true, 100, ""},      // releases the audio at 50 ms, which waits for a picture
        {true, 140, ""},      // pictures wait for audio; the audio has waited 90 ms
        {true, 160, "A50"},   // and now 110 ms
    };
    for (const SStep& step : steps)
    {
        SCOPED_TRACE(step.m_ullMs);
        unsigned long long time = start + step.m_ullMs * 1000ULL;
        if (step.m_bVideo)
            video.Feed(Slice(step.m_ullMs == 0 ? 0x65 : 0x41, 50), step.m_ullMs == 0 ? (1 | 2 | 8) : (1 | 2), time);
        else
            audio.Feed(AdtsFrame(), 1 | 2, time);
        EXPECT_EQ(step.m_pszArrived, types());
    }
    channel->ReleaseConnectionContext(player->Context());
}
