// The hub's one-second period adapts the resend window of every device's streaming video to
// the second's resend statistics.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Streaming/MediaStream.h"
#include "Streaming/StreamingMap.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MediaPacket.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using contexttest::CContextHarness;
using contexttest::CHubHolder;

// A multiple of 5 keeps the expected WINDOW * 6 / 5 exact at 1200000, which is still well under
// MAX_DELAY, so the upper limit does not hide the growth.
const unsigned long long WINDOW = 1000000;
const unsigned long long MAX_DELAY = 3000000;

// Builds the text a device sends about itself: configuration first, then status, both with the
// same device ID. The devices of the test differ only in that ID and in the streaming flag.
std::string DeviceRecords(int device, bool streaming)
{
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = device;
    configuration.m_iNumVideoChannels = 1;
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    status.m_vVideoChannels.resize(1);
    status.m_vVideoChannels[0].m_emcCodec = EMC_H264_VIDEO;
    status.m_vVideoChannels[0].m_bStreaming = streaming;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iFrameRate = 10;
    std::string configText;
    std::string statusText;
    mu::CreateXMLMessageString(configuration, configText);
    mu::CreateXMLMessageString(status, statusText);
    return configText + statusText;
}

// A device on a context of its own, its video stream watched by a guest, with packets stored
// for resending.
struct SDevice
{
    // Fatal gtest assertions cannot be used in a constructor, so a failed step is only recorded,
    // in m_bRegistered or as a null m_pStream, and the test asserts on both before it uses the
    // stream.
    SDevice(CMessagingProtocolManagement* hub, IXMLLogger* logger, int device, bool streaming)
        : m_harness(hub, logger), m_monitor(hub, logger), m_iDevice(device)
    {
        m_monitor->SetDeviceDatagramsEnabled(true);
        // The && asks the hub for the device only once the records were accepted.
        m_bRegistered = m_harness.Feed(DeviceRecords(device, streaming)) && hub->HasDevice(device);
        SStreamSource source;
        source.m_iDeviceID = device;
        source.m_esctChannelType = SCT_VIDEO_STREAM;
        source.m_iChannelIndex = 0;
        SStreamTarget target;
        target.m_iKind = SStreamTarget::KIND_GUEST;
        // Gives each stream a guest of its own: 907, 908 and 909 for devices 7, 8 and 9.
        target.m_uiIdentifier = 900 + static_cast<unsigned int>(device);
        bool started = false;
        bool first = false;
        m_pStream = hub->GetStreamingMap()->Connect(source, target, started, first, nullptr, MAX_DELAY, m_scope);
        if (!m_pStream)
            return;
        // Stores serials 100 to 109. The test later asks for packets from 500 on, which lie
        // outside this range.
        for (unsigned int serial = 100; serial < 110; ++serial)
        {
            // The explicit length 5 is needed because the literal starts with zero bytes; taken as
            // a plain C string it would be empty. The bytes are an H.264 start code and the header
            // of a non-IDR slice, and with the filler the payload has 55 bytes.
            m_vPayloads.push_back(std::make_unique<std::string>(std::string("\0\0\0\x01\x41", 5) + std::string(50, 'x')));
            m_vPackets.push_back(std::make_unique<SBinaryPacketFields>());
            SMediaPacket media;
            media.m_iDeviceID = device;
            media.m_sctChannelType = SCT_VIDEO_STREAM;
            media.m_uiPacketIndex = serial;
            media.m_uiFlags = 1 | 2;
            // Steps of 100000 give 1000000 to 1900000, matching the status's 10 frames a second
            // when counted in microseconds.
            media.m_ullTimestamp = 1000000 + (serial - 100) * 100000ULL;
            media.m_pPayload = &(*m_vPayloads.back())[0];
            media.m_iPayloadLength = static_cast<int>(m_vPayloads.back()->size());
            m_pStream->Update(media, m_vPackets.back().get(), m_harness.Context());
        }
        // A clean period, then a window to adapt from.
        unsigned int received = 0, resent = 0, unserved = 0;
        m_pStream->GetResendingStats(received, resent, unserved, true);
        m_pStream->SetMaxDelay(MAX_DELAY);
        m_pStream->SetResendWindow(WINDOW);
    }

    CContextHarness m_harness;
    // A monitor whose resend requests the stream serves.
    CContextHarness m_monitor;
    int m_iDevice;
    bool m_bRegistered = false;
    // Handed to Connect and kept as a member, so that it lasts as long as the device object and
    // not just for the constructor.
    CStickyScope m_scope;
    CMediaStream* m_pStream = nullptr;
    // Payloads and packet fields are allocated one by one, so the pointers given to Update stay
    // valid while these vectors grow.
    std::vector<std::unique_ptr<std::string>> m_vPayloads;
    std::vector<std::unique_ptr<SBinaryPacketFields>> m_vPackets;
};

TEST(VideoResendWindow, TheOneSecondPeriodAdaptsEveryStreamingDevicesWindow)
{
    testsupport::CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    // Declared after the logger and before the devices: destruction runs backwards, so the devices
    // go first, then the hub, and the logger last.
    CHubHolder hub(logger);
    // Two devices whose video streams, one whose status says it does not.
    std::vector<std::unique_ptr<SDevice>> devices;
    devices.push_back(std::make_unique<SDevice>(hub.Get(), &logger, 7, true));
    devices.push_back(std::make_unique<SDevice>(hub.Get(), &logger, 8, true));
    devices.push_back(std::make_unique<SDevice>(hub.Get(), &logger, 9, false));
    for (auto& device : devices)
    {
        ASSERT_TRUE(device->m_bRegistered) << device->m_iDevice;
        ASSERT_NE(nullptr, device->m_pStream) << device->m_iDevice;
        // Requests for packets the stream no longer holds: the window is too short.
        for (int i = 0; i < 5; ++i)
            device->m_pStream->SendStoredPackets(500, 2, device->m_monitor.Context());
    }
    ASSERT_NE(nullptr, hub->GetCaptureDeviceChannelsMap());
    hub->GetCaptureDeviceChannelsMap()->HandleOneSecondPeriod();
    EXPECT_EQ(WINDOW * 6 / 5, devices[0]->m_pStream->GetResendWindow());
    EXPECT_EQ(WINDOW * 6 / 5, devices[1]->m_pStream->GetResendWindow());
    // Device 9 got the same packets and the same five requests, so only the streaming flag in its
    // status explains the unchanged window.
    EXPECT_EQ(WINDOW, devices[2]->m_pStream->GetResendWindow());

    // The next second starts a new period: without requests the window stays.
    hub->GetCaptureDeviceChannelsMap()->HandleOneSecondPeriod();
    // Had the first second's requests been counted again, the window would have grown once more,
    // to 1440000.
    EXPECT_EQ(WINDOW * 6 / 5, devices[0]->m_pStream->GetResendWindow());
}

} // namespace
