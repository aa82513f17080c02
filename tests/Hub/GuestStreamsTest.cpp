// Stream identifiers of guest viewers, guest channels and the SDP of their tracks.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "../Data/ExternalTools.h"
#include "Connections/MessagingConnnectionContext.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Hub/GuestBatchLease.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/MutexProtection.h"
#include "Network/SocketConnectionsProvider.h"
#include "Streaming/GuestMonitorChannel.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "Streaming/MediaStream.h"
#include "Streaming/StreamingMap.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/DatagramTestSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MediaPacket.h"
#include "Wire/XMLMessageEnvelope.h"
#include "Support/MediaToolSupport.h"

namespace
{

typedef CMessagingProtocolManagement::SStreamStringParameters SParams;

// What one identifier must give. Channel numbers in the text count from 1 and the indices from 0,
// so "camera_2" is video index 1, and -1 means that no channel is named. The parts are checked for
// refused texts too: they hold what was read before the parser gave up.
struct SIdentifierCase
{
    const char* m_pszText;
    bool m_bParses;
    int m_iDevice;
    int m_iVideo;
    int m_iAudio;
    bool m_bMulticast;
    ETransportLayerProtocol m_eTransport;
};

TEST(StreamIdentifier, PartsAndFailures)
{
    // The rows fix the limits of the parser. A device number may have ten digits and a camera
    // number nine; one digit more is refused. A single trailing "_" passes and a doubled one does
    // not. With two cameras the last one counts, so "camera_3_camera_2" ends at index 1. In
    // "device_5_camera_1234567890" device 5 stays in the result although the call fails.
    const SIdentifierCase cases[] = {
        {"device_12_camera_1_mic_1", true, 12, 0, 0, true, ETLP_ANY},
        {"device_12_camera_2_tcp", true, 12, 1, -1, true, ETLP_TCP},
        {"device_7_mic_1_no_multicast_udp", true, 7, -1, 0, false, ETLP_UDP},
        {"device_5", true, 5, -1, -1, true, ETLP_ANY},
        {"", true, 0, -1, -1, true, ETLP_ANY},
        {"device_1234567890", true, 1234567890, -1, -1, true, ETLP_ANY},
        {"device_12345678901", false, 0, -1, -1, true, ETLP_ANY},
        {"device_5_camera_123456789", true, 5, 123456788, -1, true, ETLP_ANY},
        {"device_5_camera_1234567890", false, 5, -1, -1, true, ETLP_ANY},
        {"device_5_", true, 5, -1, -1, true, ETLP_ANY},
        {"device_5__mic_1", false, 5, -1, -1, true, ETLP_ANY},
        {"_device_5", false, 0, -1, -1, true, ETLP_ANY},
        {"device_5_no_multicastx", true, 5, -1, -1, false, ETLP_ANY},
        {"device_5_no_multi", false, 5, -1, -1, true, ETLP_ANY},
        {"device_5_tcpx", false, 5, -1, -1, true, ETLP_ANY},
        {"device_5_tcp", true, 5, -1, -1, true, ETLP_TCP},
        {"device_5_udp_camera_1", true, 5, 0, -1, true, ETLP_UDP},
        {"Device_5_camera_1", false, 0, -1, -1, true, ETLP_ANY},
        {"device_5?x_camera_0", true, 5, -1, -1, true, ETLP_ANY},
        {"device_x_camera_3_camera_2", true, 0, 1, -1, true, ETLP_ANY},
        {"device_", false, 0, -1, -1, true, ETLP_ANY},
        {"device_5_camera_", false, 5, -1, -1, true, ETLP_ANY},
        {"device_5_other_1", false, 5, -1, -1, true, ETLP_ANY},
    };
    for (const SIdentifierCase& c : cases)
    {
        // A fresh result for each row: parts that the text does not reach must show their defaults
        // (device 0, both indices -1, multicast allowed, any transport), not values of the row
        // before.
        SParams out;
        EXPECT_EQ(c.m_bParses, CMessagingProtocolManagement::ParseStringStreamIdentifier(
                                   c.m_pszText, static_cast<int>(std::strlen(c.m_pszText)), out))
            << c.m_pszText;
        EXPECT_EQ(c.m_iDevice, out.m_iDeviceID) << c.m_pszText;
        EXPECT_EQ(c.m_iVideo, out.m_iVideoChannelIndex) << c.m_pszText;
        EXPECT_EQ(c.m_iAudio, out.m_iAudioChannelIndex) << c.m_pszText;
        EXPECT_EQ(c.m_bMulticast, out.m_bMulticastAllowed) << c.m_pszText;
        EXPECT_EQ(c.m_eTransport, out.m_eTransport) << c.m_pszText;
    }
}

TEST(StreamIdentifier, LowerCasedRtspPathParses)
{
    std::string text = "Device_5_Camera_1";
    // The parser tells upper from lower case, as the refused "Device_5_camera_1" row shows, so a
    // path has to be lower-cased first. The character passes through unsigned char because
    // std::tolower is undefined for negative values other than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    SParams out;
    ASSERT_TRUE(CMessagingProtocolManagement::ParseStringStreamIdentifier(text.c_str(),
                                                                           static_cast<int>(text.size()), out));
    EXPECT_EQ(5, out.m_iDeviceID);
    EXPECT_EQ(0, out.m_iVideoChannelIndex);
}

TEST(StreamIdentifier, LengthBoundsTheText)
{
    // Only the given length is read: the rest of the buffer is not part of the identifier.
    const char text[] = "device_5_camera_1XYZ";
    SParams out;
    // 17 is the length of "device_5_camera_1", so reading ends before the X and the camera number
    // is 1, index 0.
    ASSERT_TRUE(CMessagingProtocolManagement::ParseStringStreamIdentifier(text, 17, out));
    EXPECT_EQ(0, out.m_iVideoChannelIndex);
    // A null text and a negative length are refused with false instead of being read.
    EXPECT_FALSE(CMessagingProtocolManagement::ParseStringStreamIdentifier(nullptr, 3, out));
    EXPECT_FALSE(CMessagingProtocolManagement::ParseStringStreamIdentifier(text, -1, out));
}

// ---- Guest channels of a hub with one connected device ----

using contexttest::CContextHarness;
using contexttest::CHubHolder;

// The identifiers and request URLs in the tests spell this number out as "device_5_...", so a
// change here has to be made in those strings as well.
const int DEVICE = 5;

// Builds the two messages that make a device known to the hub: the configuration with its channel
// counts, then the status with the details of the same channels. The numbers come back in later
// checks: 10 frames per second as a 100 ms interval, 256000 and 32000 bits per second as
// "b=AS:256" and "b=AS:32", and 160x120 in the frame size lines of the SDP. The channel counts in
// the configuration and the sizes of the status vectors have to agree.
std::string DeviceRecords(int audioSampleRate)
{
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = DEVICE;
    configuration.m_iNumVideoChannels = 2;
    configuration.m_iNumAudioChannels = 1;
    CCaptureDeviceStatus status;
    status.m_iDeviceID = DEVICE;
    status.m_wsDeviceName = L"Guest camera";
    status.m_vVideoChannels.resize(2);
    for (auto& channel : status.m_vVideoChannels)
    {
        channel.m_emcCodec = EMC_H264_VIDEO;
        auto& encoder = channel.m_Encoders[EMSD_BROADCAST];
        encoder.m_iWidth = 160;
        encoder.m_iHeight = 120;
        encoder.m_iFrameRate = 10;
        // The actual rate of 10 and the requested rate of 12 differ, so the checks can tell them
        // apart: the channel's frame interval comes from 10 and the "a=framerate" line of the SDP
        // from 12.
        encoder.m_iRequestedFrameRate = 12;
        encoder.m_iBitrate = 256000;
    }
    status.m_vAudioChannels.resize(1);
    status.m_vAudioChannels[0].m_emcCodec = EMC_AAC_AUDIO;
    status.m_vAudioChannels[0].m_iSampleRate = audioSampleRate;
    status.m_vAudioChannels[0].m_iNumChannels = 1;
    status.m_vAudioChannels[0].m_iBitrate = 32000;
    std::string configText;
    std::string statusText;
    mu::CreateXMLMessageString(configuration, configText);
    mu::CreateXMLMessageString(status, statusText);
    // Both messages go out as one text, so a single Feed has to split them again and handle the
    // configuration before the status.
    return configText + statusText;
}

class GuestChannels : public ::testing::Test
{
protected:
    GuestChannels() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger), m_device(m_hub.Get(), &m_logger) {}

    // Makes the device known before a test attaches guests. The assertions end only this helper
    // when they fail, not the test that called it.
    void Connect(int audioSampleRate = 16000)
    {
        ASSERT_TRUE(m_device.Feed(DeviceRecords(audioSampleRate)));
        ASSERT_TRUE(m_hub->HasDevice(DEVICE));
    }

    // Accepted RTSP-side connections get the public level of the device.
    void SetPublicLevel(EDeviceAccessLevel level)
    {
        // The table is cut to one default entry, which is then written at index 0. A later call
        // therefore replaces the earlier level instead of adding a second entry for the device.
        CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
        tables->AllowUnlistedUsers(true);
        tables->SetNumDefaultDeviceAccessPermissionEntries(1);
        tables->SetDefaultDeviceAccessPermissionEntry(0, DEVICE, level);
    }

    std::unique_ptr<CContextHarness> Guest()
    {
        // The harness starts as any connection context and is then set up as an accepted RTSP
        // connection from the local host, with the fixture's socket provider for its RTP. A test
        // that needs an outgoing context turns the flag round afterwards. The caller owns the
        // harness and has to let the channel release the context before the harness goes.
        std::unique_ptr<CContextHarness> harness(new CContextHarness(m_hub.Get(), &m_logger));
        (*harness)->SetTCPContextParameters(m_hub.Get(), harness->Connection(), false, "127.0.0.1", "127.0.0.1",
                                            40000, false, &m_logger, &m_provider, ECF_RTSP, false);
        (*harness)->SetOutgoingConnectionFlags(false);
        return harness;
    }

    // The order of the members matters: they are built from top to bottom and destroyed from
    // bottom to top. The hub takes the logger, and the device harness takes both, so the harness
    // goes first, then the hub, then the logger.
    CSocketConnectionsProvider m_provider; // the RTP senders' sockets
    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
    CContextHarness m_device;
};

} // namespace

TEST_F(GuestChannels, AttachChecksIdentifierAccessAndChannels)
{
    Connect();
    struct SCase
    {
        const char* m_pszIdentifier;
        EDeviceAccessLevel m_eLevel;
        // 0 means attached. 1 stands for an identifier that does not parse, that names no existing
        // channel or whose device is not connected. 2 means that the public level is too low. A
        // missing camera at a low level gives 2, so a caller without access does not learn which
        // channels exist.
        int m_iResult;
    };
    const SCase cases[] = {
        {"device_5_camera_1", EDAL_LEVEL_PASSIVE, 0},
        {"device_5_camera_2_mic_1_tcp", EDAL_LEVEL_PASSIVE, 0},
        {"device_5", EDAL_LEVEL_PASSIVE, 1},           // names no channel
        {"device_5_camera_3", EDAL_LEVEL_PASSIVE, 1},  // two video channels only
        {"device_5_mic_2", EDAL_LEVEL_PASSIVE, 1},     // one audio channel
        {"device_6_camera_1", EDAL_LEVEL_PASSIVE, 1},  // not connected
        {"device_5_camera_x1", EDAL_LEVEL_PASSIVE, 1}, // camera 0: no channel
        {"device_5__camera_1", EDAL_LEVEL_PASSIVE, 1},
        // The access check comes before the channel check.
        {"device_5_camera_3", EDAL_LEVEL_LOCATION_AWARE, 2},
        {"device_5_camera_1", EDAL_LEVEL_LOCATION_AWARE, 2},
    };
    // Keeps the identifier of the last attached channel across the rows. Starting at 0, it makes
    // the check below ask for a first identifier above 0 and for growing ones after it, even
    // though the earlier channel has been removed from the map by then.
    unsigned int lastID = 0;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszIdentifier);
        SetPublicLevel(c.m_eLevel);
        auto guest = Guest();
        CStickyScope scope;
        // A pointer that is neither null nor valid: finding null after a refusal proves that the
        // call itself cleared it.
        CGuestMonitorChannel* channel = reinterpret_cast<CGuestMonitorChannel*>(1);
        ASSERT_EQ(c.m_iResult, m_hub->AttachGuestMonitor(*guest->Context(), c.m_pszIdentifier, &channel, scope));
        if (c.m_iResult != 0)
        {
            EXPECT_EQ(nullptr, channel);
            EXPECT_EQ(0u, guest->Context()->GetGuestMonitorChannelID());
            continue;
        }
        ASSERT_NE(nullptr, channel);
        EXPECT_GT(channel->GetIdentifier(), lastID);
        lastID = channel->GetIdentifier();
        EXPECT_EQ(lastID, guest->Context()->GetGuestMonitorChannelID());
        EXPECT_EQ(CGuestMonitorChannel::EGS_ATTACHED, channel->m_iGuestState);
        EXPECT_EQ(1, channel->m_iUseCount);
        EXPECT_EQ(c.m_pszIdentifier, channel->m_sIdentifier);
        CStickyScope found;
        EXPECT_EQ(channel, m_hub->GetGuestMonitorChannelsMap()->FindChannel(lastID, found));
        CStickyScope contextScope;
        EXPECT_EQ(guest->Context(), channel->GetConnectionContext(contextScope));
        // The rates of the tracks come from the device status.
        EXPECT_EQ(10, channel->m_iVideoFrameRate);
        // The interval is in milliseconds: 1000 / 10 frames per second gives 100.
        EXPECT_EQ(100, channel->m_iVideoFrameInterval);
        bool audio = channel->m_iAudioChannelIndex >= 0;
        EXPECT_EQ(audio ? 16000 : 0, channel->GetAudioRTPFrequency());
        // An AAC frame holds 1024 samples, so at 16000 Hz it lasts 1024 * 1000 / 16000 = 64 ms. A
        // channel without audio keeps 0. The largest interval is the greater of the two, 100 in
        // both attached rows.
        EXPECT_EQ(audio ? 64 : 0, channel->m_iAudioFrameInterval);
        EXPECT_EQ(100, channel->m_iLargestFrameInterval);
        // Audio stands in for the transport here because the one attached row with a microphone is
        // also the one that ends in "_tcp". A new row with audio and no transport needs this check
        // changed. An identifier that names no transport leaves it open at this point.
        EXPECT_EQ(audio ? ETLP_TCP : ETLP_ANY, channel->GetTransportLayerProtocol());
        // The context is let go before the guest's harness ends with this pass of the loop;
        // otherwise the channel would still refer to it. Removing the channel from the map leaves
        // the next row to start with none.
        channel->ReleaseConnectionContext(guest->Context());
        m_hub->GetGuestMonitorChannelsMap()->RemoveChannel(lastID);
    }
}

// Outgoing contexts that serve one guest channel end: each counts one user less, and one
// stream less only when it had asked the device to stream; the channel keeps the context that
// streams until that one ends too.
TEST_F(GuestChannels, AnOutgoingGuestContextThatEndsLeavesTheChannelsCounts)
{
    Connect();
    SetPublicLevel(EDAL_LEVEL_PASSIVE);
    auto streaming = Guest();
    (*streaming)->SetOutgoingConnectionFlags(true);
    ASSERT_FALSE((*streaming)->IsAccepted());
    CStickyScope scope;
    CGuestMonitorChannel* channel = nullptr;
    // Attaching counts the first user of the channel. The stream count rises only with the start
    // request below, which also makes this context the one that the channel keeps.
    ASSERT_EQ(0, m_hub->AttachGuestMonitor(*streaming->Context(), "device_5_camera_1", &channel, scope));
    ASSERT_NE(nullptr, channel);
    unsigned int id = channel->GetIdentifier();
    m_hub->StartStopStreamingGuestMonitor(*streaming->Context(), channel, true);
    // A second outgoing context on the channel that never asked for the stream.
    auto idle = Guest();
    (*idle)->SetOutgoingConnectionFlags(true);
    (*idle)->SetGuestMonitorChannelID(id);
    // Writing the channel identifier into the idle context does not count it as a user, so the
    // count is raised by hand to match. That gives two users with one stream between them.
    channel->AddAttachedContext();
    ASSERT_EQ(2, channel->m_iUseCount);
    ASSERT_EQ(1, channel->m_iStreamingCount);

    // The idle context ends first: the users fall from 2 to 1, while the stream count stays at 1
    // because this context never asked for the stream. The channel must still return the streaming
    // context.
    m_hub->HandleMonitorsConnectionTermination(*idle->Context());
    EXPECT_EQ(1, channel->m_iUseCount);
    EXPECT_EQ(1, channel->m_iStreamingCount);
    CStickyScope kept;
    EXPECT_EQ(streaming->Context(), channel->GetConnectionContext(kept));
    // Drops the hold that the look-up took on the streaming context, so that the termination below
    // does not run with the test still holding it.
    kept.Assign(nullptr);

    m_hub->HandleMonitorsConnectionTermination(*streaming->Context());
    EXPECT_EQ(0, channel->m_iUseCount);
    EXPECT_EQ(0, channel->m_iStreamingCount);
    CStickyScope contextScope;
    EXPECT_EQ(nullptr, channel->GetConnectionContext(contextScope));
    CStickyScope found;
    // A channel without users stays in the map after its last context has ended, so the test takes
    // it out itself.
    EXPECT_EQ(channel, m_hub->GetGuestMonitorChannelsMap()->FindChannel(id, found));
    m_hub->GetGuestMonitorChannelsMap()->RemoveChannel(id);
}

// ---- SDP of real streams made by ffmpeg ----

namespace
{

typedef std::vector<unsigned char> TBytes;

using mediatest::CTempDir;

using mediatest::ReadFile;

std::string ReadText(const std::string& path)
{
    TBytes bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// The value of a "key=value" item of an SDP fmtp line (items split by ";" and blanks).
std::string FmtpValue(const std::string& sdp, const std::string& key)
{
    // The first match in the whole text counts, even inside a longer key: "mode" in
    // "packetization-mode=1;mode=AAC-hbr" would give "1". Use keys that no earlier item ends with.
    // A missing key gives an empty string.
    size_t at = sdp.find(key + "=");
    if (at == std::string::npos)
        return std::string();
    at += key.size() + 1;
    size_t end = sdp.find_first_of("; \r\n", at);
    // The value runs to the next ";", blank or line end, or to the end of the text when none
    // follows. Commas and "=" belong to the value, which the base64 parameter sets need.
    return sdp.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Hexadecimal values are compared in upper case, the form in which the hub's SDP carries them,
// whatever case ffmpeg writes.
std::string Upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Device media fed straight into the hub's stream of the source; the packets live as long
// as the feeder.
class CMediaFeeder
{
public:
    // Connecting does two things: it makes the guest a target of the source's stream and it
    // returns that stream for feeding. Two feeders for the same source get the same stream, so one
    // of them can serve just to add its guest. A constructor cannot assert, so the tests check
    // m_pStream before they feed.
    CMediaFeeder(CMessagingProtocolManagement* hub, ESourceChannelType type, unsigned int guest,
                 CMessagingConnnectionContext* context)
        : m_pContext(context), m_eType(type)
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

    // Passes one packet to the stream on the calling thread, so its effects are there when the
    // call returns. As the tests use the flags, 1 marks the first packet of a unit, 2 the last, 8
    // a key frame and 0x10 a parameter set; a unit that fits one packet has both 1 and 2.
    void Feed(const TBytes& payload, unsigned int flags)
    {
        // Each payload is allocated on its own because the packet points into it: the vector may
        // move its elements as it grows, but the text behind the pointer stays where it is.
        m_vPayloads.push_back(std::make_unique<std::string>(payload.begin(), payload.end()));
        m_vPackets.push_back(std::make_unique<SBinaryPacketFields>());
        SMediaPacket media;
        media.m_iDeviceID = DEVICE;
        media.m_sctChannelType = m_eType;
        media.m_uiPacketIndex = m_uiSerial++;
        media.m_uiFlags = flags;
        // The serial has already been raised by the line that sets the index, so the first packet
        // has index 1 and the time 1000000 + 100000 * 2 = 1.2 s in microseconds. Each further
        // packet is 0.1 s later. The expected RTP timestamps are computed from this.
        media.m_ullTimestamp = 1000000ULL + 100000ULL * m_uiSerial;
        media.m_pPayload = &(*m_vPayloads.back())[0];
        media.m_iPayloadLength = static_cast<int>(m_vPayloads.back()->size());
        m_pStream->Update(media, m_vPackets.back().get(), m_pContext);
    }

    CMediaStream* m_pStream = nullptr;

private:
    // A member rather than a local of the constructor, so that the hold on the stream lasts as
    // long as m_pStream is used.
    CStickyScope m_scope;
    CMessagingConnnectionContext* m_pContext;
    ESourceChannelType m_eType;
    unsigned int m_uiSerial = 1;
    std::vector<std::unique_ptr<std::string>> m_vPayloads;
    std::vector<std::unique_ptr<SBinaryPacketFields>> m_vPackets;
};

// Annex B access units, each whole in one packet.
void FeedH264(CMediaFeeder& feeder, const TBytes& stream)
{
    // Collects the positions of the four-byte start codes and adds the end of the stream as a last
    // mark, so each unit lies between two neighbouring marks. A three-byte start code makes no
    // mark; what follows it stays within the unit before.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 <= stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1)
            starts.push_back(i);
    starts.push_back(stream.size());
    TBytes unit;
    bool key = false;
    for (size_t n = 0; n + 1 < starts.size(); ++n)
    {
        unit.insert(unit.end(), stream.begin() + static_cast<long>(starts[n]),
                    stream.begin() + static_cast<long>(starts[n + 1]));
        // The low five bits of the byte behind the start code are the NAL type: 0x65 gives 5, a
        // key slice, and 0x41 gives 1, an inter slice.
        int type = stream[starts[n] + 4] & 0x1F;
        key = key || type == 5;
        // Parameter sets and other units without picture data are gathered and go out in front of
        // the next slice. A slice closes the access unit, so the stream must have one slice per
        // picture. Units after the last slice are not fed.
        if (type != 1 && type != 5)
            continue;
        feeder.Feed(unit, 1 | 2 | (key ? 8 : 0));
        unit.clear();
        key = false;
    }
}

} // namespace

TEST_F(GuestChannels, SdpOfAnH264AndAACStreamMatchesWhatFfmpegDescribes)
{
    if (!tooltest::HasTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg (package ffmpeg) is not installed";
    CTempDir dir;
    ASSERT_FALSE(dir.m_sPath.empty());
    const std::string ffmpeg = "ffmpeg -v error -nostdin -y ";
    std::string output;
    // An ffmpeg built without libx264 is a reason to skip, so this first run is not asserted. The
    // later runs need nothing optional and must succeed.
    if (tooltest::Run(ffmpeg + "-f lavfi -i testsrc2=size=160x120:rate=10 -t 1 -c:v libx264 -profile:v baseline "
                               "-g 10 -bitexact -flags +bitexact -fflags +bitexact -bsf:v h264_mp4toannexb -f h264 " +
                          tooltest::Quote(dir.File("v.h264")),
                      &output) != 0)
        GTEST_SKIP() << "ffmpeg cannot encode H.264 (libx264): " << output;
    // The sound is encoded once and then copied from the M4A file into ADTS. The frames fed to the
    // hub and the file that ffmpeg describes are therefore the same audio, and their
    // configurations can be compared.
    ASSERT_EQ(0, tooltest::Run(ffmpeg + "-f lavfi -i sine=frequency=440:sample_rate=16000 -t 1 -ac 1 -c:a aac "
                                        "-bitexact -flags +bitexact " +
                                   tooltest::Quote(dir.File("a.m4a")) + " && " + ffmpeg + "-i " +
                                   tooltest::Quote(dir.File("a.m4a")) + " -c copy -f adts " +
                                   tooltest::Quote(dir.File("a.aac")),
                               &output))
        << output;
    // ffmpeg's own description of the same elementary streams (sent nowhere: the discard port).
    ASSERT_EQ(0, tooltest::Run(ffmpeg + "-f h264 -i " + tooltest::Quote(dir.File("v.h264")) +
                                   " -c copy -f rtp -sdp_file " + tooltest::Quote(dir.File("v.sdp")) +
                                   " rtp://127.0.0.1:9",
                               &output))
        << output;
    ASSERT_EQ(0, tooltest::Run(ffmpeg + "-i " + tooltest::Quote(dir.File("a.m4a")) + " -c copy -f rtp -sdp_file " +
                                   tooltest::Quote(dir.File("a.sdp")) + " rtp://127.0.0.1:9",
                               &output))
        << output;
    std::string videoSdp = ReadText(dir.File("v.sdp"));
    std::string audioSdp = ReadText(dir.File("a.sdp"));
    std::string sprop = FmtpValue(videoSdp, "sprop-parameter-sets");
    // The comma separates the sequence parameter set from the picture parameter set, so finding
    // one shows that ffmpeg has described both.
    ASSERT_NE(std::string::npos, sprop.find(',')) << videoSdp;
    std::string config = Upper(FmtpValue(audioSdp, "config"));
    // Four hexadecimal digits are the two bytes of the basic AAC configuration. ffmpeg may write
    // more behind them, so only the first four are compared below.
    ASSERT_GE(config.size(), 4u) << audioSdp;

    Connect(16000);
    SetPublicLevel(EDAL_LEVEL_PASSIVE);
    auto guest = Guest();
    // The request URL of the latest RTSP request stands in the session's control line.
    guest->Feed("DESCRIBE rtsp://127.0.0.1:12654/stream/device_5_camera_1_mic_1.sdp RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    guest->Context()->SetLocalAddress("127.0.0.1");
    CStickyScope scope;
    CGuestMonitorChannel* channel = nullptr;
    ASSERT_EQ(0, m_hub->AttachGuestMonitor(*guest->Context(), "device_5_camera_1_mic_1", &channel, scope));
    channel->SetStreamFormat(CGuestMonitorChannel::EMSF_RTSP);
    // The identifier names no transport, which leaves it open after attaching; choosing the RTSP
    // format settles it as UDP.
    EXPECT_EQ(ETLP_UDP, channel->GetTransportLayerProtocol());

    // Without the parameter sets and the audio configuration there is no media section yet.
    std::string sdp;
    ASSERT_TRUE(m_hub->AddGuestSDPHeader(channel, sdp));
    EXPECT_FALSE(m_hub->SendGuestMP4AudioHeader(channel, 0, sdp));
    EXPECT_FALSE(m_hub->SendGuestMP4VideoHeader(channel, 0, sdp));

    CMediaFeeder video(m_hub.Get(), SCT_VIDEO_STREAM, channel->GetIdentifier(), m_device.Context());
    CMediaFeeder audio(m_hub.Get(), SCT_AUDIO_STREAM, channel->GetIdentifier(), m_device.Context());
    ASSERT_NE(nullptr, video.m_pStream);
    ASSERT_NE(nullptr, audio.m_pStream);
    FeedH264(video, ReadFile(dir.File("v.h264")));
    TBytes adts = ReadFile(dir.File("a.aac"));
    for (size_t offset = 0; offset + 7 <= adts.size();)
    {
        // The ADTS frame length has 13 bits, spread over three bytes, and counts the 7 header
        // bytes too. For the bytes 0x40, 0x03, 0x60 this gives 0 + 3 * 8 + 3 = 27: the header and
        // 20 bytes of sound.
        size_t length = (static_cast<size_t>(adts[offset + 3] & 3) << 11) |
                        (static_cast<size_t>(adts[offset + 4]) << 3) | (adts[offset + 5] >> 5);
        // A length below the header size would not be a frame, and a length of 0 would keep the
        // loop at the same offset for ever.
        ASSERT_GE(length, 7u);
        ASSERT_LE(offset + length, adts.size());
        audio.Feed(TBytes(adts.begin() + static_cast<long>(offset), adts.begin() + static_cast<long>(offset + length)),
                   1 | 2);
        offset += length;
    }

    ASSERT_TRUE(m_hub->AddGuestSDPHeader(channel, sdp));
    ASSERT_TRUE(m_hub->SendGuestMP4AudioHeader(channel, 0, sdp));
    ASSERT_TRUE(m_hub->SendGuestMP4VideoHeader(channel, 0, sdp));
    std::string id = std::to_string(channel->GetIdentifier());
    std::string expectedSession = "v=0\r\no=- " + id +
                                  " 100990977 IN IP4 127.0.0.1\r\ns=VUZ\r\nt=0 0\r\na=range:npt=now-\r\n"
                                  "a=isma-compliance:2,2.0,2\r\n"
                                  "a=control:rtsp://127.0.0.1:12654/stream/device_5_camera_1_mic_1.sdp\r\n";
    EXPECT_EQ(expectedSession, sdp.substr(0, expectedSession.size()));
    size_t audioAt = sdp.find("m=audio ");
    size_t videoAt = sdp.find("m=video ");
    ASSERT_NE(std::string::npos, audioAt) << sdp;
    ASSERT_NE(std::string::npos, videoAt) << sdp;
    EXPECT_LT(audioAt, videoAt);
    // The offset 8 skips "m=audio " or "m=video ", both eight characters long, and atoi stops at
    // the blank behind the port.
    int audioPort = std::atoi(sdp.c_str() + audioAt + 8);
    int videoPort = std::atoi(sdp.c_str() + videoAt + 8);
    EXPECT_GE(audioPort, 5432);
    // Each track takes two neighbouring ports, for RTP and RTCP, so the video section, written
    // after the audio one, starts two higher.
    EXPECT_EQ(audioPort + 2, videoPort);
    EXPECT_NE(std::string::npos, sdp.find("m=audio " + std::to_string(audioPort) +
                                          " RTP/AVP 96\r\nc=IN IP4 127.0.0.1\r\nb=AS:32\r\n"
                                          "a=rtpmap:96 mpeg4-generic/16000/1\r\n"
                                          "a=fmtp:96 profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;"
                                          "indexdeltalength=3;config=" +
                                          config.substr(0, 4) + "\r\na=mpeg4-esid:101\r\na=control:trackID=1\r\n"))
        << sdp;
    // H.264 runs on 90 kHz even beside 16 kHz audio; the parameter sets are ffmpeg's own.
    EXPECT_NE(std::string::npos,
              sdp.find("m=video " + std::to_string(videoPort) +
                       " RTP/AVP 97\r\nc=IN IP4 127.0.0.1\r\nb=AS:256\r\na=framerate:12\r\na=rtpmap:97 H264/90000\r\n"
                       "a=fmtp:97 packetization-mode=1;profile-level-id=" +
                       Upper(FmtpValue(videoSdp, "profile-level-id")) + ";sprop-parameter-sets=" + sprop +
                       "\r\na=mpeg4-esid:201\r\na=cliprect:0,0,120,160\r\na=framesize:97 160-120\r\n"
                       "a=control:trackID=2\r\n"))
        << sdp << "\nffmpeg:\n"
        << videoSdp;
    // 21 is the length of the searched line with its line end, so nothing may follow the video
    // section's last line.
    EXPECT_EQ(sdp.size(), sdp.find("a=control:trackID=2\r\n") + 21); // the video section ends the text

    // A second guest of the same stream gets ports of its own.
    std::string second;
    ASSERT_TRUE(m_hub->SendGuestMP4VideoHeader(channel, 0, second));
    // A new call for the video section reserves a new pair, even on the same channel, which moves
    // the port up by 2. Reading at offset 8 also requires the text to begin with "m=video ".
    EXPECT_EQ(videoPort + 2, std::atoi(second.c_str() + 8));
    channel->ReleaseConnectionContext(guest->Context());
}

// ---- RTP framing ----

namespace
{

// The low five bits of 0x67 and 0x68 give the NAL types 7 and 8, the two parameter sets. The bytes
// 0x42, 0xC0, 0x0A are expected again in the decoder configuration record of the FLV test, so both
// places change together.
const TBytes SPS_UNIT = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0A, 0xD9, 0x02};
const TBytes PPS_UNIT = {0, 0, 0, 1, 0x68, 0xCB, 0x83, 0xCB, 0x20};

// The result has size + 5 bytes: start code, header and content. The content steps by 7 and
// repeats after 256 bytes, so a lost or swapped 1000-byte part shows in a comparison. Neighbouring
// bytes are never equal, so no start code can appear inside the unit.
TBytes Slice(unsigned char header, int size)
{
    TBytes unit = {0, 0, 0, 1, header};
    for (int i = 0; i < size; ++i)
        unit.push_back(static_cast<unsigned char>(i * 7 + 1));
    return unit;
}

struct SRtp
{
    bool m_bMarker;
    int m_iPayloadType;
    unsigned int m_uiSequence;
    unsigned int m_uiTimestamp;
    unsigned int m_uiSSRC;
    TBytes m_vPayload;
};

// Reads the fixed 12-byte RTP header, whose numbers are big-endian, and takes everything behind it
// as payload; contributing sources and header extensions are not expected. A shorter packet gives
// zeros and an empty payload, which Depacketise passes over.
SRtp ParseRtp(const TBytes& packet)
{
    SRtp rtp{};
    if (packet.size() < 12)
        return rtp;
    rtp.m_bMarker = (packet[1] & 0x80) != 0;
    rtp.m_iPayloadType = packet[1] & 0x7F;
    rtp.m_uiSequence = (packet[2] << 8) | packet[3];
    // The top byte is widened to unsigned before the shift, since a value of 0x80 or more shifted
    // by 24 does not fit an int.
    rtp.m_uiTimestamp = (static_cast<unsigned int>(packet[4]) << 24) | (packet[5] << 16) | (packet[6] << 8) | packet[7];
    rtp.m_uiSSRC = (static_cast<unsigned int>(packet[8]) << 24) | (packet[9] << 16) | (packet[10] << 8) | packet[11];
    rtp.m_vPayload.assign(packet.begin() + 12, packet.end());
    return rtp;
}

// The NAL units a depacketiser rebuilds from the RTP payloads (single units and FU-A).
std::vector<TBytes> Depacketise(const std::vector<SRtp>& packets)
{
    std::vector<TBytes> units;
    TBytes current;
    for (const SRtp& rtp : packets)
    {
        const TBytes& p = rtp.m_vPayload;
        if (p.empty())
            continue;
        // Type 28 marks an FU-A fragment; any other payload is taken as one whole NAL unit.
        if ((p[0] & 0x1F) != 28)
        {
            units.push_back(p);
            continue;
        }
        // The start bit opens a new unit and rebuilds its header, which the fragments carry in two
        // halves: 0x5C and 0x81 give 0x40 | 0x01 = 0x41. It also drops what an unfinished unit
        // left in the buffer, so a unit whose end was lost does not appear in the result.
        if (p[1] & 0x80)
            current.assign(1, static_cast<unsigned char>((p[0] & 0xE0) | (p[1] & 0x1F)));
        current.insert(current.end(), p.begin() + 2, p.end());
        // Only the end bit hands the unit over, so the result holds units whose last fragment has
        // arrived.
        if (p[1] & 0x40)
            units.push_back(current);
    }
    return units;
}

} // namespace

TEST_F(GuestChannels, RtpOverUdpAndInterleavedTcpCarriesWholeNalUnits)
{
    // Both transports run through the same steps and must carry the same units. Each pass has its
    // own guest, channel, feeder and player, so the feeder's times start again at 1.2 s.
    for (bool tcp : {false, true})
    {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        Connect(16000);
        SetPublicLevel(EDAL_LEVEL_PASSIVE);
        auto guest = Guest();
        guest->Context()->SetLocalAddress("127.0.0.1");
        CStickyScope scope;
        CGuestMonitorChannel* channel = nullptr;
        ASSERT_EQ(0, m_hub->AttachGuestMonitor(*guest->Context(), tcp ? "device_5_camera_1_tcp" : "device_5_camera_1",
                                               &channel, scope));
        channel->SetStreamFormat(CGuestMonitorChannel::EMSF_RTSP);
        // The channel number that the interleaved frames must carry; it agrees with
        // "interleaved=2-3" in the transport text below.
        channel->m_iVideoInterleaveChannel = 2;
        CMediaFeeder video(m_hub.Get(), SCT_VIDEO_STREAM, channel->GetIdentifier(), m_device.Context());
        ASSERT_NE(nullptr, video.m_pStream);
        datagram_test::CUdpSocket player;
        ASSERT_TRUE(player.IsBound());

        // The parameter sets let the DESCRIBE answer go; the guest then plays.
        video.Feed(SPS_UNIT, 1 | 2 | 8 | 0x10);
        video.Feed(PPS_UNIT, 1 | 2 | 8 | 0x10);
        // Takes the RTSP answer out of the connection's sent bytes. Over TCP the RTP packets use
        // the same connection, and the loop below expects the rest to start with "$".
        std::string described = guest->Connection()->TakeSent();
        EXPECT_EQ(0u, described.find("RTSP/1.0 200 OK\r\n")) << described;
        EXPECT_NE(std::string::npos, described.find("Content-Type: application/sdp\r\n")) << described;
        EXPECT_NE(std::string::npos, described.find("m=video ")) << described;
        // SETUP binds the track's RTP socket in the port range and aims it at the player.
        std::string reason;
        std::string transport = tcp ? "RTP/AVP/TCP;unicast;interleaved=2-3"
                                    : "RTP/AVP;unicast;client_port=" + std::to_string(player.GetPort()) + "-" +
                                          std::to_string(player.GetPort() + 1);
        // Track 2 is the video, the "trackID=2" of the SDP. The playing state is then set
        // directly, in place of a PLAY request.
        ASSERT_EQ(200, m_hub->ApplyRTSPTrackParams(*guest->Context(), channel, 2, transport, reason));
        channel->m_iGuestState = CGuestMonitorChannel::EGS_PLAYING;

        // A slice before any key frame is not sent; then a key frame in three packets, a
        // 5,000-byte one in one packet and a small inter frame.
        TBytes early = Slice(0x41, 50);
        video.Feed(early, 1 | 2);
        TBytes idr = Slice(0x65, 2500);
        TBytes big = Slice(0x65, 5000);
        TBytes inter = Slice(0x41, 300);
        // The key frame has 2505 bytes and comes as 1000, 1000 and 505. The flag 1 stands on the
        // first part, 2 on the last and 8 on all three.
        video.Feed(TBytes(idr.begin(), idr.begin() + 1000), 1 | 8);
        video.Feed(TBytes(idr.begin() + 1000, idr.begin() + 2000), 8);
        video.Feed(TBytes(idr.begin() + 2000, idr.end()), 2 | 8);
        video.Feed(big, 1 | 2 | 8);
        video.Feed(inter, 1 | 2);

        std::vector<SRtp> packets;
        if (tcp)
        {
            std::string sent = guest->Connection()->TakeSent();
            size_t at = 0;
            while (at + 4 <= sent.size())
            {
                // An interleaved frame starts with "$", the channel number and a big-endian length
                // of two bytes, and the RTP packet follows.
                ASSERT_EQ('$', sent[at]);
                EXPECT_EQ(2, sent[at + 1]);
                size_t size = (static_cast<unsigned char>(sent[at + 2]) << 8) | static_cast<unsigned char>(sent[at + 3]);
                ASSERT_LE(at + 4 + size, sent.size());
                packets.push_back(ParseRtp(TBytes(sent.begin() + static_cast<long>(at + 4),
                                                  sent.begin() + static_cast<long>(at + 4 + size))));
                at += 4 + size;
            }
            // No bytes may be left over, which would mean a frame cut short.
            EXPECT_EQ(sent.size(), at);
        }
        else
        {
            std::vector<unsigned char> datagram;
            sockaddr_in from{};
            while (player.Receive(datagram, from, 500))
                packets.push_back(ParseRtp(datagram));
        }
        ASSERT_FALSE(packets.empty());
        std::vector<TBytes> units = Depacketise(packets);
        // RTP carries the units without their four-byte start codes, so these are cut off here.
        // The slice sent before the first key frame is not in the list.
        std::vector<TBytes> expected = {TBytes(SPS_UNIT.begin() + 4, SPS_UNIT.end()),
                                        TBytes(PPS_UNIT.begin() + 4, PPS_UNIT.end()), TBytes(idr.begin() + 4, idr.end()),
                                        TBytes(big.begin() + 4, big.end()), TBytes(inter.begin() + 4, inter.end())};
        EXPECT_EQ(expected, units);
        unsigned int sequence = packets[0].m_uiSequence;
        for (const SRtp& rtp : packets)
        {
            EXPECT_EQ(97, rtp.m_iPayloadType);
            // The SSRC is the device number, and the sequence numbers grow by one per packet from
            // any starting value and wrap at 16 bits. The 5005-byte unit has to be split to keep
            // each payload within 1400 bytes.
            EXPECT_EQ(static_cast<unsigned int>(DEVICE), rtp.m_uiSSRC);
            EXPECT_EQ(sequence++ & 0xFFFF, rtp.m_uiSequence);
            EXPECT_LE(rtp.m_vPayload.size(), 1400u);
        }
        // 90 kHz timestamps of the device time: over UDP of the key frame's first packet, over
        // TCP of the packet that completes it.
        EXPECT_EQ(static_cast<unsigned int>((1000000ULL + 100000ULL * (tcp ? 7 : 5)) * 9 / 100),
                  packets[2].m_uiTimestamp);
        // The marker belongs to the last packet of a picture: the picture parameter set in packet
        // 1 does not have it, the closing inter frame does.
        EXPECT_FALSE(packets[1].m_bMarker);
        EXPECT_TRUE(packets.back().m_bMarker);
        channel->ReleaseConnectionContext(guest->Context());
        m_hub->GetGuestMonitorChannelsMap()->RemoveChannel(channel->GetIdentifier());
        // Releasing the context and removing the channel from the map leave the guest in the
        // stream's list of targets, so it is taken out there as well before the next pass.
        m_hub->DisconnectStreamTarget(SStreamTarget::KIND_GUEST, channel->GetIdentifier());
    }
}

// RTP over UDP while a hold is open on the thread (as around what a device's connection brought
// at one read): a unit's datagrams wait for its last packet, for every player, and what an
// unfinished unit left leaves when the hold closes; without a hold each packet's datagrams
// leave with its pass. A player that missed a packet of the unit loses the unit's rest; the
// packets of the first player in the list are then not the other's, which gets packets of its
// own through the same batch. Each player's sequence numbers count the missed packet.
TEST_F(GuestChannels, AUnitsRtpWaitsInAHoldForTheUnitsLastPacket)
{
    Connect(16000);
    SetPublicLevel(EDAL_LEVEL_PASSIVE);
    std::unique_ptr<CContextHarness> guests[2];
    CStickyScope scopes[2];
    CGuestMonitorChannel* channels[2] = {};
    datagram_test::CUdpSocket players[2];
    for (int p = 0; p < 2; ++p)
    {
        guests[p] = Guest();
        guests[p]->Context()->SetLocalAddress("127.0.0.1");
        ASSERT_EQ(0, m_hub->AttachGuestMonitor(*guests[p]->Context(), "device_5_camera_1", &channels[p], scopes[p]));
        channels[p]->SetStreamFormat(CGuestMonitorChannel::EMSF_RTSP);
        ASSERT_TRUE(players[p].IsBound());
    }
    // The first in the stream's list of guests: the one with the lower identifier.
    int first = static_cast<int>(channels[0]->GetIdentifier()) < static_cast<int>(channels[1]->GetIdentifier()) ? 0 : 1;
    int other = 1 - first;
    CMediaFeeder video(m_hub.Get(), SCT_VIDEO_STREAM, channels[0]->GetIdentifier(), m_device.Context());
    // This feeder only adds the second guest to the stream; all packets go through the other one.
    // The check below confirms that both have the same stream.
    CMediaFeeder joining(m_hub.Get(), SCT_VIDEO_STREAM, channels[1]->GetIdentifier(), m_device.Context());
    ASSERT_NE(nullptr, video.m_pStream);
    ASSERT_EQ(video.m_pStream, joining.m_pStream);
    video.Feed(SPS_UNIT, 1 | 2 | 8 | 0x10);
    video.Feed(PPS_UNIT, 1 | 2 | 8 | 0x10);
    for (int p = 0; p < 2; ++p)
    {
        EXPECT_EQ(0u, guests[p]->Connection()->TakeSent().find("RTSP/1.0 200 OK\r\n")) << p;
        std::string reason;
        std::string transport = "RTP/AVP;unicast;client_port=" + std::to_string(players[p].GetPort()) + "-" +
                                std::to_string(players[p].GetPort() + 1);
        ASSERT_EQ(200, m_hub->ApplyRTSPTrackParams(*guests[p]->Context(), channels[p], 2, transport, reason));
        channels[p]->m_iGuestState = CGuestMonitorChannel::EGS_PLAYING;
    }
    std::vector<SRtp> packets[2];
    // Takes exactly the given number of datagrams for one player and appends them to its list,
    // which the checks at the end read by position. A failed assertion leaves the lambda only, not
    // the test.
    auto receive = [&](int p, size_t count) {
        for (size_t n = 0; n < count; ++n)
        {
            std::vector<unsigned char> datagram;
            sockaddr_in from{};
            ASSERT_TRUE(players[p].Receive(datagram, from, 5000)) << p << " " << n;
            packets[p].push_back(ParseRtp(datagram));
        }
    };
    auto nothing = [&]() {
        for (int p = 0; p < 2; ++p)
            EXPECT_TRUE(players[p].ReceivesNothing(0)) << p;
    };
    SStreamSource source;
    source.m_iDeviceID = DEVICE;
    source.m_esctChannelType = SCT_VIDEO_STREAM;
    source.m_iChannelIndex = 0;
    SStreamTarget firstTarget{SStreamTarget::KIND_GUEST, channels[first]->GetIdentifier()};

    // The key frame with the parameter sets before it, at once.
    TBytes idr = Slice(0x65, 300);
    video.Feed(idr, 1 | 2 | 8);
    // Two parameter sets and a key frame of 305 bytes that fits one datagram make three for each
    // player.
    receive(0, 3);
    receive(1, 3);
    TBytes inter = Slice(0x41, 3000);
    {
        CGuestBatchLease::CHold hold(nullptr);
        video.Feed(TBytes(inter.begin(), inter.begin() + 1000), 1);
        // The first player misses the unit's second packet.
        bool ended = false;
        bool emptied = false;
        // Taking the first player out of the stream between two packets makes it miss exactly the
        // second one. The other player keeps the stream alive, which is why joining again below
        // must return the same stream.
        m_hub->GetStreamingMap()->Disconnect(source, firstTarget, ended, emptied);
        video.Feed(TBytes(inter.begin() + 1000, inter.begin() + 2000), 0);
        bool started = false;
        bool firstOfSet = false;
        CStickyScope streamScope;
        ASSERT_EQ(video.m_pStream, m_hub->GetStreamingMap()->Connect(source, firstTarget, started, firstOfSet, nullptr,
                                                                     0, streamScope));
        nothing();
        // The last packet of the unit sends what has waited. The first player gets only the
        // opening packet of the unit, since its rest is of no use without the second part; the
        // other player gets all three.
        video.Feed(TBytes(inter.begin() + 2000, inter.end()), 2);
        receive(first, 1);
        receive(other, 3);
        nothing();
        // Opens the next unit and leaves it unfinished, so its only datagram waits until the block
        // ends and the hold closes. One datagram for each player follows from that.
        video.Feed(TBytes(inter.begin(), inter.begin() + 1000), 1);
        nothing();
    }
    receive(0, 1);
    receive(1, 1);
    // No hold is open any more. The remaining 2005 bytes exceed one payload of 1400, so they leave
    // at once as two datagrams.
    video.Feed(TBytes(inter.begin() + 1000, inter.end()), 2);
    receive(0, 2);
    receive(1, 2);
    nothing();

    std::vector<TBytes> expected = {TBytes(SPS_UNIT.begin() + 4, SPS_UNIT.end()),
                                    TBytes(PPS_UNIT.begin() + 4, PPS_UNIT.end()), TBytes(idr.begin() + 4, idr.end()),
                                    TBytes(inter.begin() + 4, inter.end()), TBytes(inter.begin() + 4, inter.end())};
    EXPECT_EQ(expected, Depacketise(packets[other]));
    // The datagrams add up to 3 + 3 + 1 + 2 = 9 for this player and to 3 + 1 + 1 + 2 = 7 for the
    // one that missed a packet.
    ASSERT_EQ(9u, packets[other].size());
    for (size_t n = 1; n < packets[other].size(); ++n)
        EXPECT_EQ((packets[other][0].m_uiSequence + n) & 0xFFFF, packets[other][n].m_uiSequence) << n;
    // Packets 0 to 2 are the parameter sets and the key frame and 3 to 5 the first inter unit, so
    // packet 5 ends it and has the marker.
    EXPECT_TRUE(packets[other][5].m_bMarker);
    // The first player's unit stops after its first packet; the next one comes whole.
    expected.erase(expected.begin() + 3);
    EXPECT_EQ(expected, Depacketise(packets[first]));
    ASSERT_EQ(7u, packets[first].size());
    for (size_t n = 1; n < packets[first].size(); ++n)
        EXPECT_EQ((packets[first][0].m_uiSequence + n + (n >= 4 ? 1 : 0)) & 0xFFFF, packets[first][n].m_uiSequence)
            << n;
    for (int p = 0; p < 2; ++p)
    {
        // The unit's first packet (1.5 s) on the 90 kHz clock.
        EXPECT_EQ(135000u, packets[p][3].m_uiTimestamp) << p;
        m_hub->ReleaseGuestMonitorOfConnection(*guests[p]->Context());
    }
}

// Label "threads": GuestChannels.GuestsLeaveAndJoinWhileTheStreamIsDistributed
TEST_F(GuestChannels, GuestsLeaveAndJoinWhileTheStreamIsDistributed)
{
    Connect(16000);
    SetPublicLevel(EDAL_LEVEL_PASSIVE);
    struct SPlayer
    {
        std::unique_ptr<CContextHarness> m_pGuest;
        std::unique_ptr<datagram_test::CUdpSocket> m_pSocket;
        unsigned int m_uiId = 0;
    };
    // A UDP player set up and playing, joined to the stream as the device's start command
    // joins it.
    auto join = [&](SPlayer& player) {
        // The assignment destroys the harness of the player that sat here before, so a player has
        // to be released from the hub before it joins again.
        player.m_pGuest = Guest();
        player.m_pGuest->Context()->SetLocalAddress("127.0.0.1");
        player.m_pSocket.reset(new datagram_test::CUdpSocket());
        CStickyScope scope;
        CGuestMonitorChannel* channel = nullptr;
        ASSERT_EQ(0, m_hub->AttachGuestMonitor(*player.m_pGuest->Context(), "device_5_camera_1", &channel, scope));
        channel->SetStreamFormat(CGuestMonitorChannel::EMSF_RTSP);
        player.m_uiId = channel->GetIdentifier();
        std::string reason;
        std::string transport = "RTP/AVP;unicast;client_port=" + std::to_string(player.m_pSocket->GetPort()) + "-" +
                                std::to_string(player.m_pSocket->GetPort() + 1);
        {
            // The track's transport and the playing state change in one turn under the channel's
            // distribution lock, so a distribution that takes the lock sees either both or
            // neither. The connection to the stream comes last: packets reach the guest only when
            // it is fully set up.
            CMutexProtection turn(channel->DistributionLock(), 0xFFFFFFFFUL);
            ASSERT_EQ(200, m_hub->ApplyRTSPTrackParams(*player.m_pGuest->Context(), channel, 2, transport, reason));
            channel->m_iGuestState = CGuestMonitorChannel::EGS_PLAYING;
        }
        SStreamSource source;
        source.m_iDeviceID = DEVICE;
        source.m_esctChannelType = SCT_VIDEO_STREAM;
        source.m_iChannelIndex = 0;
        bool started = false;
        bool first = false;
        CStickyScope streamScope;
        m_hub->GetStreamingMap()->Connect(source, SStreamTarget{SStreamTarget::KIND_GUEST, player.m_uiId}, started,
                                          first, nullptr, 0, streamScope);
    };
    // Waits for the player's next RTP datagram.
    auto receives = [](SPlayer& player) {
        std::vector<unsigned char> datagram;
        sockaddr_in from{};
        for (int n = 0; n < 100; ++n)
            if (player.m_pSocket->Receive(datagram, from, 5000) && datagram.size() > 12)
                return true;
        return false;
    };
    const int PLAYERS = 6;
    std::vector<SPlayer> players(PLAYERS);
    for (SPlayer& player : players)
    {
        join(player);
        // An assertion inside the lambda ends only the lambda, so the test has to ask for the
        // failure itself.
        if (HasFatalFailure())
            return;
    }
    // The first player already is a target of this stream through join, so the feeder uses the
    // same source and target to reach the stream. Its own hold lets it go on feeding after that
    // player has left.
    CMediaFeeder video(m_hub.Get(), SCT_VIDEO_STREAM, players[0].m_uiId, m_device.Context());
    ASSERT_NE(nullptr, video.m_pStream);
    std::atomic<bool> stop{false};
    // The device: a key frame with its parameter sets, then inter frames, one of them in two
    // packets, over and over.
    std::thread device([&]() {
        // From here to the join, only this thread calls Feed: the feeder's serial and packet lists
        // have no lock of their own.
        TBytes idr = Slice(0x65, 1200);
        TBytes inter = Slice(0x41, 300);
        TBytes split = Slice(0x41, 2000);
        while (!stop)
        {
            video.Feed(SPS_UNIT, 1 | 2 | 8 | 0x10);
            video.Feed(PPS_UNIT, 1 | 2 | 8 | 0x10);
            video.Feed(idr, 1 | 2 | 8);
            for (int n = 0; n < 4 && !stop; ++n)
                video.Feed(inter, 1 | 2);
            video.Feed(TBytes(split.begin(), split.begin() + 1000), 1);
            video.Feed(TBytes(split.begin() + 1000, split.end()), 2);
            // A device's pace rather than a flood.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Guests leave the way a closed connection lets them go and others join, while the
    // device's packets go out; each newcomer receives before the next change.
    bool everyoneReceived = true;
    // 24 rounds over 6 players let each of them leave and join four times. The loop ends early
    // once a newcomer gets nothing.
    for (int round = 0; round < 24 && everyoneReceived; ++round)
    {
        SPlayer& player = players[static_cast<size_t>(round % PLAYERS)];
        m_hub->ReleaseGuestMonitorOfConnection(*player.m_pGuest->Context());
        join(player);
        // A break and not a return: the thread must still be stopped and joined, because
        // destroying a std::thread that is joinable ends the program.
        if (HasFatalFailure())
            break;
        everyoneReceived = receives(player);
    }
    for (SPlayer& player : players)
        everyoneReceived = everyoneReceived && receives(player);
    // The flag is read between packets, so join waits at most for the device's current round. The
    // connections are released only after no more packets are being fed.
    stop = true;
    device.join();
    EXPECT_TRUE(everyoneReceived);
    for (SPlayer& player : players)
        m_hub->ReleaseGuestMonitorOfConnection(*player.m_pGuest->Context());
    // Each join reserved a port pair for its video track; with all guests released, not one may be
    // left.
    EXPECT_EQ(0, m_hub->GetGuestMonitorChannelsMap()->GetReservedUDPPortPairs());
}

// ---- FLV tags ----

namespace
{

struct SFlvTag
{
    int m_iType;
    unsigned int m_uiTime;
    TBytes m_vBody;
};

// The tags of an FLV byte stream without file header; false on a broken tag.
bool ParseFlvTags(const std::string& bytes, std::vector<SFlvTag>& tags)
{
    // A tag is an 11-byte header, the body and a 4-byte trailer that repeats the size of header
    // and body. A body of 300 bytes takes 315 in all, with 311 in the trailer. False also comes
    // back when the bytes end inside a tag, which callers use to wait for more; the tags read so
    // far are in the list even then.
    size_t at = 0;
    while (at + 15 <= bytes.size())
    {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
        unsigned int size = (p[1] << 16) | (p[2] << 8) | p[3];
        if (at + 15 + size > bytes.size())
            return false;
        unsigned int previous = (static_cast<unsigned int>(p[11 + size]) << 24) | (p[12 + size] << 16) |
                                (p[13 + size] << 8) | p[14 + size];
        if (previous != size + 11)
            return false;
        // The eighth header byte holds the top 8 bits of the time, above the three bytes before
        // the stream number.
        tags.push_back({p[0], (static_cast<unsigned int>(p[7]) << 24) | (p[4] << 16) | (p[5] << 8) | p[6],
                        TBytes(p + 11, p + 11 + size)});
        at += 15 + size;
    }
    return at == bytes.size();
}

} // namespace

TEST_F(GuestChannels, HttpFlvGuestGetsSequenceHeadersThenBothMediaInTimeOrder)
{
    Connect(16000);
    SetPublicLevel(EDAL_LEVEL_PASSIVE);
    auto guest = Guest();
    CStickyScope scope;
    CGuestMonitorChannel* channel = nullptr;
    ASSERT_EQ(0, m_hub->AttachGuestMonitor(*guest->Context(), "device_5_camera_1_mic_1", &channel, scope));
    channel->SetStreamFormat(CGuestMonitorChannel::EMSF_HTTP_FLV);
    ASSERT_TRUE(channel->ArePendingPacketsUsed());
    channel->m_iGuestState = CGuestMonitorChannel::EGS_PLAYING;
    CMediaFeeder video(m_hub.Get(), SCT_VIDEO_STREAM, channel->GetIdentifier(), m_device.Context());
    CMediaFeeder audio(m_hub.Get(), SCT_AUDIO_STREAM, channel->GetIdentifier(), m_device.Context());
    // An AAC-LC 16 kHz mono ADTS frame of 7 + 20 bytes.
    TBytes frame = {0xFF, 0xF1, 0x60, 0x40, 0x03, 0x60, 0xFC};
    for (int i = 0; i < 20; ++i)
        frame.push_back(static_cast<unsigned char>(i));
    // Each feeder's packets are 0.1 s apart from 1.2 s on.
    audio.Feed(frame, 1 | 2); // the audio header is known; the video one is not yet
    video.Feed(SPS_UNIT, 1 | 2 | 8 | 0x10);
    video.Feed(PPS_UNIT, 1 | 2 | 8 | 0x10);
    TBytes idr = Slice(0x65, 300);
    TBytes inter = Slice(0x41, 100);
    // Video times run from 1.2 s for the first parameter set to 1.4, 1.5 and 1.6 s for the three
    // pictures. The seven sound packets run from 1.2 to 1.8 s and so pass the last picture, which
    // lets it leave the ring.
    video.Feed(idr, 1 | 2 | 8);
    audio.Feed(frame, 1 | 2);
    video.Feed(inter, 1 | 2);
    audio.Feed(frame, 1 | 2);
    video.Feed(inter, 1 | 2);
    for (int i = 0; i < 4; ++i)  // the video waiting in the pending ring follows
        audio.Feed(frame, 1 | 2);

    std::vector<SFlvTag> tags;
    ASSERT_TRUE(ParseFlvTags(guest->Connection()->TakeSent(), tags));
    ASSERT_GE(tags.size(), 4u);
    // The sequence headers first: AAC configuration, then the decoder configuration record.
    EXPECT_EQ(8, tags[0].m_iType);
    // 0xAF with 0x00 behind it announces the configuration, while sound has 0x01 there. 0x14 0x08
    // is the configuration itself: object type 2, frequency index 8 and one channel.
    EXPECT_EQ((TBytes{0xAF, 0x00, 0x14, 0x08}), tags[0].m_vBody);
    EXPECT_EQ(9, tags[1].m_iType);
    // Only the first nine bytes are compared: key frame with H.264, the sequence header type 0,
    // three bytes of composition time, then version 1 of the record and the three bytes taken from
    // SPS_UNIT.
    EXPECT_EQ((TBytes{0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0xC0, 0x0A}), TBytes(tags[1].m_vBody.begin(),
                                                                                       tags[1].m_vBody.begin() + 9));
    // Then media in time order, each tag's time since the guest's first media packet.
    unsigned int time = 0;
    int videoTags = 0;
    for (size_t i = 2; i < tags.size(); ++i)
    {
        EXPECT_LE(time, tags[i].m_uiTime) << i;
        time = tags[i].m_uiTime;
        if (tags[i].m_iType == 9)
        {
            ++videoTags;
            const TBytes& unit = videoTags == 1 ? idr : inter;
            size_t size = unit.size() - 4;
            // Behind the type byte and the picture type 1 come three bytes of composition time and
            // the four-byte length of the unit, which replaces its start code. For the key frame
            // of 305 bytes the length is 301, so the last two bytes are 0x01 and 0x2D.
            TBytes body = {static_cast<unsigned char>(videoTags == 1 ? 0x17 : 0x27), 1, 0, 0, 0, 0, 0,
                           static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
            body.insert(body.end(), unit.begin() + 4, unit.end());
            EXPECT_EQ(body, tags[i].m_vBody) << i;
        }
        else
        {
            TBytes body = {0xAF, 0x01};
            // The sound goes out without its ADTS header of 7 bytes, since the sequence header
            // already gives the configuration.
            body.insert(body.end(), frame.begin() + 7, frame.end());
            EXPECT_EQ(body, tags[i].m_vBody) << i;
        }
    }
    // One key picture and two inter pictures; the parameter sets travel in the sequence header and
    // make no tags here.
    EXPECT_EQ(3, videoTags);
    channel->ReleaseConnectionContext(guest->Context());
}

// HTTP-FLV players come and go while the device's pictures and sound go out to the others. A
// leaving player's connection ends and its context goes the moment the stream's distribution
// has let it go: a distribution still serving it keeps it until its turn ends (AddressSanitizer
// catches a context freed under it, ThreadSanitizer a race on what the turn reaches without a
// look-up). Every player receives whole tags, newcomers included.
// Label "threads": GuestChannels.FlvPlayersLeaveAndJoinWhileTheStreamIsDistributed
TEST_F(GuestChannels, FlvPlayersLeaveAndJoinWhileTheStreamIsDistributed)
{
    Connect(16000);
    SetPublicLevel(EDAL_LEVEL_PASSIVE);
    struct SPlayer
    {
        std::unique_ptr<CContextHarness> m_pGuest;
        unsigned int m_uiId = 0;
        std::string m_sReceived;
    };
    auto join = [&](SPlayer& player) {
        player.m_pGuest = Guest();
        // A new connection begins its own row of tags, so the bytes of the previous one must not
        // stand in front of them.
        player.m_sReceived.clear();
        CStickyScope scope;
        CGuestMonitorChannel* channel = nullptr;
        ASSERT_EQ(0, m_hub->AttachGuestMonitor(*player.m_pGuest->Context(), "device_5_camera_1_mic_1", &channel, scope));
        {
            // Format and state change together under the channel's distribution lock, and the
            // streams are connected only afterwards, so the first packet finds a channel that is
            // ready for FLV.
            CMutexProtection turn(channel->DistributionLock(), 0xFFFFFFFFUL);
            channel->SetStreamFormat(CGuestMonitorChannel::EMSF_HTTP_FLV);
            channel->m_iGuestState = CGuestMonitorChannel::EGS_PLAYING;
        }
        player.m_uiId = channel->GetIdentifier();
        for (ESourceChannelType type : {SCT_VIDEO_STREAM, SCT_AUDIO_STREAM})
        {
            SStreamSource source;
            source.m_iDeviceID = DEVICE;
            source.m_esctChannelType = type;
            source.m_iChannelIndex = 0;
            bool started = false;
            bool first = false;
            CStickyScope streamScope;
            m_hub->GetStreamingMap()->Connect(source, SStreamTarget{SStreamTarget::KIND_GUEST, player.m_uiId}, started,
                                              first, nullptr, 0, streamScope);
        }
    };
    // The player's connection ends with it, as a closed connection lets its guest go.
    auto leave = [&](SPlayer& player) {
        // The hub lets the connection go first; only then is the harness destroyed together with
        // its context.
        m_hub->ReleaseGuestMonitorOfConnection(*player.m_pGuest->Context());
        player.m_pGuest.reset();
    };
    // Waits until the player has received a picture.
    auto receives = [](SPlayer& player) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline)
        {
            // The bytes are added up because a read may end in the middle of a tag. The whole text
            // is parsed again each time, and an incomplete tail simply means another wait, up to
            // the deadline.
            player.m_sReceived += player.m_pGuest->Connection()->TakeSent();
            std::vector<SFlvTag> tags;
            if (ParseFlvTags(player.m_sReceived, tags))
                for (const SFlvTag& tag : tags)
                    if (tag.m_iType == 9 && !tag.m_vBody.empty() && tag.m_vBody[1] == 1)
                        return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    const int PLAYERS = 6;
    std::vector<SPlayer> players(PLAYERS);
    for (SPlayer& player : players)
    {
        join(player);
        if (HasFatalFailure())
            return;
    }
    CMediaFeeder video(m_hub.Get(), SCT_VIDEO_STREAM, players[0].m_uiId, m_device.Context());
    CMediaFeeder audio(m_hub.Get(), SCT_AUDIO_STREAM, players[0].m_uiId, m_device.Context());
    ASSERT_NE(nullptr, video.m_pStream);
    ASSERT_NE(nullptr, audio.m_pStream);
    std::atomic<bool> stop{false};
    // The device: a key picture with its parameter sets, then inter pictures, one of them in two
    // packets, with sound between. Each feeder's packets are 0.1 s apart: a sound packet follows
    // every video packet, so that neither medium runs ahead of the other.
    std::thread device([&]() {
        TBytes frame = {0xFF, 0xF1, 0x60, 0x40, 0x03, 0x60, 0xFC};
        for (int i = 0; i < 20; ++i)
            frame.push_back(static_cast<unsigned char>(i));
        TBytes idr = Slice(0x65, 1200);
        TBytes inter = Slice(0x41, 300);
        TBytes split = Slice(0x41, 2000);
        // One sound packet per video packet keeps both feeders at the same serial and therefore at
        // the same time.
        auto feed = [&](const TBytes& unit, unsigned int flags) {
            video.Feed(unit, flags);
            audio.Feed(frame, 1 | 2);
        };
        while (!stop)
        {
            feed(SPS_UNIT, 1 | 2 | 8 | 0x10);
            feed(PPS_UNIT, 1 | 2 | 8 | 0x10);
            feed(idr, 1 | 2 | 8);
            for (int n = 0; n < 4 && !stop; ++n)
                feed(inter, 1 | 2);
            feed(TBytes(split.begin(), split.begin() + 1000), 1);
            feed(TBytes(split.begin() + 1000, split.end()), 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    bool everyoneReceived = true;
    for (int round = 0; round < 24 && everyoneReceived; ++round)
    {
        SPlayer& player = players[static_cast<size_t>(round % PLAYERS)];
        leave(player);
        join(player);
        // The device thread is running, so the test leaves the loop here and still reaches the
        // stop and the join below.
        if (HasFatalFailure())
            break;
        everyoneReceived = receives(player);
    }
    for (SPlayer& player : players)
        everyoneReceived = everyoneReceived && receives(player);
    stop = true;
    device.join();
    EXPECT_TRUE(everyoneReceived);
    for (SPlayer& player : players)
    {
        // The device thread has ended, so no more tags are being produced. What has been gathered
        // must now parse to the last byte, with no tag cut off.
        player.m_sReceived += player.m_pGuest->Connection()->TakeSent();
        std::vector<SFlvTag> tags;
        EXPECT_TRUE(ParseFlvTags(player.m_sReceived, tags));
        // The split picture arrives whole: its body holds the 2,000-byte unit behind its prefix.
        TBytes whole = Slice(0x41, 2000);
        bool splitWhole = false;
        for (const SFlvTag& tag : tags)
            splitWhole = splitWhole || (tag.m_iType == 9 && tag.m_vBody.size() == 5 + 4 + whole.size() - 4 &&
                                        std::equal(whole.begin() + 4, whole.end(), tag.m_vBody.begin() + 9));
        EXPECT_TRUE(splitWhole);
        leave(player);
    }
}
