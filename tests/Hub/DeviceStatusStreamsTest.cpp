// Device statuses and the live streams: a status drops the streams of the channels it shows
// disabled and asks the device for nothing; a device that loses its default connection is asked
// over the next one to start the enabled channels that still have a stream. The hub's
// one-second tick closes the streams' frame-count period.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Streaming/StreamingMap.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/DeviceRecordMessages.h"
#include "Support/KeepingLogger.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MediaPacket.h"
#include "Wire/MonitorMessage.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using contexttest::CContextHarness;
using contexttest::CHubHolder;
using devicetest::ConfigMessage;

const char MULTIPLE[] = "Start Streaming Multiple Channels";

std::string StatusMessage(int device, const std::vector<bool>& video, const std::vector<bool>& audio)
{
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    status.m_vVideoChannels.resize(video.size());
    for (size_t i = 0; i < video.size(); ++i)
    {
        status.m_vVideoChannels[i].m_bEnabled = video[i];
        status.m_vVideoChannels[i].m_Encoders[EMSD_BROADCAST].m_iFrameRate = 25;
    }
    status.m_vAudioChannels.resize(audio.size());
    for (size_t i = 0; i < audio.size(); ++i)
        status.m_vAudioChannels[i].m_bEnabled = audio[i];
    std::string text;
    mu::CreateXMLMessageString(status, text);
    return text;
}

// The text of the restart command for one media type, as the device must receive it.
std::string RestartCommand(int device, ESourceChannelType type, const std::vector<int>& indices)
{
    SCaptureDeviceCommand command;
    command.m_ectType = SCaptureDeviceCommand::CT_START_STREAMING_MULTIPLE_CHANNELS;
    command.m_iDeviceID = device;
    command.m_sctMediaType = type;
    command.m_viIndices = indices;
    std::string text;
    mu::CreateXMLMessageString(command, text);
    return text;
}

// A device media packet of video channel 0 from the hub's pool.
SBinaryPacketFields* MediaPacket(CMessagingProtocolManagement* hub, int device, unsigned int index, bool frameStart)
{
    std::string payload(100, static_cast<char>(index));
    SMediaPacket media;
    media.m_iDeviceID = device;
    media.m_sctChannelType = SCT_VIDEO_STREAM;
    media.m_iChannelIndex = 0;
    media.m_uiPacketIndex = index;
    media.m_uiFlags = frameStart ? 1U : 0U;
    media.m_ullTimestamp = 5000000ULL + 40000ULL * index;
    media.m_pPayload = &payload[0];
    media.m_iPayloadLength = static_cast<int>(payload.size());
    SBinaryPacketFields* packet = hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_DATAGRAM);
    EXPECT_NE(nullptr, packet);
    if (packet && !packet->AllocateMediaPacket(media))
        ADD_FAILURE() << "media packet not built";
    return packet;
}

int Occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class DeviceStatusStreams : public ::testing::Test
{
protected:
    DeviceStatusStreams() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger) {}

    // A connection of the device; the first registers it with the status given.
    std::unique_ptr<CContextHarness> Connection(int device, const std::string& status = "")
    {
        std::unique_ptr<CContextHarness> harness(new CContextHarness(m_hub.Get(), &m_logger));
        EXPECT_TRUE(harness->Feed(ConfigMessage(device) + status));
        harness->Connection()->TakeSent();
        return harness;
    }
    CStreamingMap* Streams() { return m_hub->GetStreamingMap(); }
    void Watch(int device, ESourceChannelType type, int index)
    {
        SStreamSource source{device, type, index};
        SStreamTarget target;
        target.m_iKind = SStreamTarget::KIND_MONITOR;
        target.m_uiIdentifier = 50;
        bool started = false;
        bool first = false;
        CStickyScope scope;
        ASSERT_NE(nullptr, Streams()->Connect(source, target, started, first, nullptr, 3000000ULL, scope));
    }
    bool Has(int device, ESourceChannelType type, int index)
    {
        CStickyScope scope;
        return Streams()->GetMediaStream(SStreamSource{device, type, index}, scope) != nullptr;
    }

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
};

} // namespace

TEST_F(DeviceStatusStreams, AStatusDropsTheStreamsOfDisabledChannelsAndAsksTheDeviceForNothing)
{
    const int DEVICE = 9;
    auto device = Connection(DEVICE, StatusMessage(DEVICE, {true, true, true}, {true, true}));
    const SStreamSource sources[] = {
        {DEVICE, SCT_VIDEO_STREAM, 0}, {DEVICE, SCT_VIDEO_STREAM, 1}, {DEVICE, SCT_VIDEO_STREAM, 2},
        {DEVICE, SCT_AUDIO_STREAM, 0}, {DEVICE, SCT_AUDIO_STREAM, 1}, {DEVICE, SCT_SERIAL_PORT_STREAM, 0},
        {DEVICE + 1, SCT_VIDEO_STREAM, 1},
    };
    for (const SStreamSource& source : sources)
        Watch(source.m_iDeviceID, source.m_esctChannelType, source.m_iChannelIndex);

    struct SCase
    {
        const char* m_szName;
        std::vector<bool> m_vVideo;
        std::vector<bool> m_vAudio;
        std::vector<bool> m_vPresent; // per source, after the status
    };
    const SCase cases[] = {
        {"all enabled", {true, true, true}, {true, true}, {true, true, true, true, true, true, true}},
        {"video 1 off", {true, false, true}, {true, true}, {true, false, true, true, true, true, true}},
        // A channel enabled again does not bring its stream back.
        {"audio 0 off, video 1 on", {true, true, true}, {false, true}, {true, false, true, false, true, true, true}},
        // Channels the status does not list keep their streams.
        {"fewer channels", {true}, {}, {true, false, true, false, true, true, true}},
        // Only video and audio streams of this device go.
        {"all off", {false, false, false}, {false, false}, {false, false, false, false, false, true, true}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        ASSERT_TRUE(device->Feed(StatusMessage(DEVICE, c.m_vVideo, c.m_vAudio)));
        for (size_t i = 0; i < sizeof(sources) / sizeof(sources[0]); ++i)
            EXPECT_EQ(c.m_vPresent[i], Has(sources[i].m_iDeviceID, sources[i].m_esctChannelType,
                                           sources[i].m_iChannelIndex))
                << i;
        EXPECT_EQ(0, Occurrences(device->Connection()->TakeSent(), MULTIPLE));
    }
}

TEST_F(DeviceStatusStreams, AStatusFromAnotherConnectionChangesNoStream)
{
    const int DEVICE = 9;
    auto device = Connection(DEVICE, StatusMessage(DEVICE, {true}, {true}));
    Watch(DEVICE, SCT_VIDEO_STREAM, 0);
    // A connection that is not one of the device's is refused before the streams are touched.
    CContextHarness stranger(m_hub.Get(), &m_logger);
    stranger.Feed(StatusMessage(DEVICE, {false}, {false}));
    EXPECT_TRUE(Has(DEVICE, SCT_VIDEO_STREAM, 0));
}

// The device is reached over connections A (its default) and B; one of them goes. Only when
// the default goes while another remains are the device's streamed, enabled channels asked
// for again, video first, over the remaining connection.
TEST_F(DeviceStatusStreams, LosingTheDefaultConnectionAsksTheNextOneToStartTheStreamedChannels)
{
    enum ELoss
    {
        TERMINATION,  // the connection ends
        DISCONNECTION // the device says over it that it left that connection
    };
    struct SCase
    {
        const char* m_szName;
        bool m_bDefaultGoes;
        ELoss m_eLoss;
        std::vector<SStreamSource> m_vWatched; // device field: 0 stands for the case's device
        std::vector<int> m_vVideo;             // the indices asked for; empty: no video command
        std::vector<int> m_vAudio;
    };
    // The status: video 0 on, 1 off, 2 on; audio 0 on, 1 on.
    const SCase cases[] = {
        {"default ends", true, TERMINATION,
         {{0, SCT_VIDEO_STREAM, 0}, {0, SCT_VIDEO_STREAM, 2}, {0, SCT_AUDIO_STREAM, 1}, {0, SCT_SERIAL_PORT_STREAM, 0}},
         {0, 2}, {1}},
        {"default disconnected", true, DISCONNECTION,
         {{0, SCT_VIDEO_STREAM, 2}, {0, SCT_AUDIO_STREAM, 0}}, {2}, {0}},
        // The stream of the disabled channel goes and is not asked for.
        {"disabled channel", true, TERMINATION, {{0, SCT_VIDEO_STREAM, 1}, {0, SCT_AUDIO_STREAM, 0}}, {}, {0}},
        {"video only", true, TERMINATION, {{0, SCT_VIDEO_STREAM, 0}}, {0}, {}},
        {"no stream", true, TERMINATION, {}, {}, {}},
        {"other ends", false, TERMINATION, {{0, SCT_VIDEO_STREAM, 0}, {0, SCT_AUDIO_STREAM, 1}}, {}, {}},
        {"other disconnected", false, DISCONNECTION, {{0, SCT_VIDEO_STREAM, 0}}, {}, {}},
    };
    int device = 20;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        ++device;
        auto a = Connection(device, StatusMessage(device, {true, false, true}, {true, true}));
        auto b = Connection(device);
        ASSERT_EQ(2, m_hub->GetNumDeviceConnections(device));
        for (const SStreamSource& source : c.m_vWatched)
            Watch(device, source.m_esctChannelType, source.m_iChannelIndex);
        // Another device's stream is never asked for.
        Watch(device + 100, SCT_VIDEO_STREAM, 0);

        CContextHarness& lost = c.m_bDefaultGoes ? *a : *b;
        CContextHarness& kept = c.m_bDefaultGoes ? *b : *a;
        if (c.m_eLoss == TERMINATION)
        {
            m_hub->HandleConnectionTermination(*lost.Context());
        }
        else
        {
            SMonitorMessage message;
            message.m_emtType = SMonitorMessage::MT_DEVICE_DISCONNECTION;
            message.m_iDeviceID = device;
            std::string text;
            mu::CreateXMLMessageString(message, text);
            lost.Feed(text);
        }
        EXPECT_EQ(1, m_hub->GetNumDeviceConnections(device));

        std::string sent = kept.Connection()->TakeSent();
        std::string video = RestartCommand(device, SCT_VIDEO_STREAM, c.m_vVideo);
        std::string audio = RestartCommand(device, SCT_AUDIO_STREAM, c.m_vAudio);
        int expected = (c.m_vVideo.empty() ? 0 : 1) + (c.m_vAudio.empty() ? 0 : 1);
        EXPECT_EQ(expected, Occurrences(sent, MULTIPLE)) << sent;
        size_t videoAt = sent.find(video);
        size_t audioAt = sent.find(audio);
        EXPECT_EQ(!c.m_vVideo.empty(), videoAt != std::string::npos) << video << "\n" << sent;
        EXPECT_EQ(!c.m_vAudio.empty(), audioAt != std::string::npos) << audio << "\n" << sent;
        if (!c.m_vVideo.empty() && !c.m_vAudio.empty())
        {
            EXPECT_LT(videoAt, audioAt);
        }
        EXPECT_EQ(0, Occurrences(lost.Connection()->TakeSent(), MULTIPLE));
        EXPECT_FALSE(Has(device, SCT_VIDEO_STREAM, 1));
        // The device is still connected: its other streams go on.
        for (const SStreamSource& source : c.m_vWatched)
        {
            if (source.m_esctChannelType != SCT_VIDEO_STREAM || source.m_iChannelIndex != 1)
            {
                EXPECT_TRUE(Has(device, source.m_esctChannelType, source.m_iChannelIndex)) << source.m_iChannelIndex;
            }
        }
        Streams()->DisconnectDevice(device);
        Streams()->DisconnectDevice(device + 100);
    }
}

TEST_F(DeviceStatusStreams, ADeviceThatLosesItsLastConnectionLosesItsStreams)
{
    int device = 40;
    for (bool terminated : {true, false})
    {
        SCOPED_TRACE(terminated ? "connection ends" : "device disconnection");
        ++device;
        auto connection = Connection(device, StatusMessage(device, {true}, {true, true}));
        const SStreamSource own[] = {
            {device, SCT_VIDEO_STREAM, 0}, {device, SCT_AUDIO_STREAM, 1}, {device, SCT_SERIAL_PORT_STREAM, 0}};
        for (const SStreamSource& source : own)
            Watch(device, source.m_esctChannelType, source.m_iChannelIndex);
        Watch(device + 100, SCT_VIDEO_STREAM, 0);
        if (terminated)
        {
            m_hub->HandleConnectionTermination(*connection->Context());
        }
        else
        {
            SMonitorMessage message;
            message.m_emtType = SMonitorMessage::MT_DEVICE_DISCONNECTION;
            message.m_iDeviceID = device;
            std::string text;
            mu::CreateXMLMessageString(message, text);
            connection->Feed(text);
        }
        EXPECT_FALSE(m_hub->HasDevice(device));
        for (const SStreamSource& source : own)
            EXPECT_FALSE(Has(device, source.m_esctChannelType, source.m_iChannelIndex)) << source.m_esctChannelType;
        EXPECT_TRUE(Has(device + 100, SCT_VIDEO_STREAM, 0));
        Streams()->DisconnectDevice(device + 100);
    }
}

TEST_F(DeviceStatusStreams, TheOneSecondTickClosesTheFrameCountPeriodOfTheStreams)
{
    const int DEVICE = 9;
    auto device = Connection(DEVICE, StatusMessage(DEVICE, {true}, {}));
    Watch(DEVICE, SCT_VIDEO_STREAM, 0);
    for (unsigned int index = 0; index < 5; ++index)
    {
        SBinaryPacketFields* packet = MediaPacket(m_hub.Get(), DEVICE, index, index % 2 == 0);
        ASSERT_NE(nullptr, packet);
        bool release = true;
        EXPECT_TRUE(m_hub->ProcessContextPacket(device->Context(), *packet, release));
        if (release)
            packet->ReturnPacket();
    }
    // Until the period closes the last one counts nothing.
    EXPECT_EQ(0U, Streams()->GetDeviceLastFrameStartCountSummary(DEVICE));
    bool reschedule = false;
    CMessagingProtocolManagement::OneSecondPassed(nullptr, m_hub.Get(), 0, reschedule);
    EXPECT_TRUE(reschedule);
    EXPECT_EQ(3U, Streams()->GetDeviceLastFrameStartCountSummary(DEVICE));
    CMessagingProtocolManagement::OneSecondPassed(nullptr, m_hub.Get(), 0, reschedule);
    EXPECT_EQ(0U, Streams()->GetDeviceLastFrameStartCountSummary(DEVICE));
}
