// The allowed values of the media configurations of the real server: a device registers on the
// messaging port with its capabilities (image sizes with rotation, frame rate, audio bitrates
// and sample rates, codecs, channel counts); the npm onvif client asks for the options of every
// configuration kind, the source options also through the device IO service, and finds the
// device's own ranges. Every SOAP answer the client receives is checked well-formed with
// xmllint.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/OnvifClientSupport.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/MaintenanceMessage.h"

using namespace servertest;
using namespace onviftest;

namespace
{

// Device 7 with two cameras that rotate (sizes up to 1280x720), one AAC microphone of 16 to
// 60 kbit/s at 8 or 16 kHz and two speakers.
bool RegisterDevice(CPeer& peer)
{
    if (!peer.Connected())
        return false;
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = L"Device Program";
    attributes.m_wsVersion = L"6.5";
    attributes.m_etlpTransportProtocol = ETLP_TCP;
    CCaptureDeviceConfiguration config;
    config.m_iDeviceID = DEVICE;
    config.m_wsHardwareID = L"00A0C9F1E2D4";
    config.m_wsDeviceModel = L"VX-300";
    config.m_wsSoftwareVersion = L"6.5.3";
    config.m_iNumVideoChannels = 2;
    config.m_iNumAudioChannels = 1;
    config.m_iNumAudioOutChannels = 2;
    config.m_vImageSizes = {CCaptureDeviceConfiguration::SImageSize(L"nHD", 640, 360, 30),
                            CCaptureDeviceConfiguration::SImageSize(L"HD", 1280, 720, 25),
                            CCaptureDeviceConfiguration::SImageSize(L"QnHD", 320, 180, 30)};
    config.m_evfrsVideoRotation = EVFRS_YES;
    config.m_iMaxVideoFrameRate = 30;
    config.m_iMaxVideoBitrate = 4000000;
    config.m_emcDefaultVideoCodec = EMC_H264_VIDEO;
    config.m_emcDefaultAudioCodec = EMC_AAC_AUDIO;
    config.m_iMinAudioBitrate = 16000;
    config.m_iMaxAudioBitrate = 60000;
    config.m_viAudioSampleRates = {8000, 16000};
    CCaptureDeviceStatus status;
    status.m_iDeviceID = DEVICE;
    status.m_wsDeviceName = L"Yard camera";
    return peer.Send(Frame(Text(attributes)) + Frame(Text(config)) + Frame(Text(status))) && ServerHasRead(peer);
}

} // namespace

TEST(ServerProgramOnvifOptions, TheNpmClientReadsTheDevicesOwnRangesThroughMediaAndDeviceIO)
{
    std::string missing = MissingClient();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data") &&
                instance.m_folder.WriteFile("Data/ServerParameters.xml", ONVIF_PARAMETERS));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}) && instance.m_ns.WaitForServerPorts(START_SECONDS))
        << instance.m_server.Output();
    std::unique_ptr<CPeer> device;
    bool registered = false;
    instance.m_ns.RunInside([&]() {
        device.reset(new CPeer());
        registered = RegisterDevice(*device);
    });
    ASSERT_TRUE(registered) << instance.m_server.Output();
    ASSERT_TRUE(instance.m_folder.MakeFolder("answers"));

    std::string output = Capture("ip netns exec " + instance.m_ns.Name() + " node " + OnvifFolder() +
                                 "/options.js 127.0.0.1 " + std::to_string(TCP_PORT) + " /onvif/device_" +
                                 std::to_string(DEVICE) + " viewer Cam3ra-pass " + instance.m_folder.Path("answers") +
                                 " 2>&1");

    // The client's own calls: the H.264 sizes in the device's order with its frame rate, and
    // the AAC bitrates in steps of 8 kbit/s up to the last one within 60.
    std::string line = StepLine(output, "VideoEncoderOptions");
    EXPECT_TRUE(Has(line, " ok ")) << output;
    EXPECT_TRUE(Has(line, "\"qualityRange\":{\"min\":1,\"max\":1}")) << line;
    EXPECT_TRUE(Has(line, "\"resolutionsAvailable\":[{\"width\":640,\"height\":360},{\"width\":1280,\"height\":720},"
                          "{\"width\":320,\"height\":180}]"))
        << line;
    EXPECT_TRUE(Has(line, "\"frameRateRange\":{\"min\":1,\"max\":30}")) << line;
    EXPECT_TRUE(Has(line, "\"govLengthRange\":{\"min\":24,\"max\":30}")) << line;
    EXPECT_TRUE(Has(line, "\"H264ProfilesSupported\":\"Main\"")) << line;
    EXPECT_TRUE(Has(line, "\"extension\":{\"H264\":")) << line;
    line = StepLine(output, "AudioEncoderOptions");
    EXPECT_TRUE(Has(line, " ok ")) << output;
    EXPECT_TRUE(Has(line, "\"encoding\":\"AAC\"")) << line;
    EXPECT_TRUE(Has(line, "\"bitrateList\":{\"items\":[16,24,32,40,48,56]}")) << line;
    EXPECT_TRUE(Has(line, "\"sampleRateList\":{\"items\":[8,16]}")) << line;

    // Requests through the client's request path: rotation makes both maxima 1280.
    line = StepLine(output, "VideoSourceOptions");
    EXPECT_TRUE(Has(line, " ok ")) << output;
    EXPECT_TRUE(Has(line, "\"widthRange\":{\"min\":320,\"max\":1280}")) << line;
    EXPECT_TRUE(Has(line, "\"heightRange\":{\"min\":180,\"max\":1280}")) << line;
    EXPECT_TRUE(Has(line, "\"videoSourceTokensAvailable\":[0,1]")) << line;
    EXPECT_TRUE(Has(StepLine(output, "AudioSourceOptions"), "\"options\":{\"inputTokensAvailable\":0}")) << output;
    line = StepLine(output, "AudioDecoderOptions");
    EXPECT_TRUE(Has(line, "\"AACDecOptions\":{\"bitrate\":{\"items\":[16,24,32,40,48,56]},"
                          "\"sampleRateRange\":{\"items\":[8,16]}}"))
        << output;
    line = StepLine(output, "AudioOutputOptions");
    EXPECT_TRUE(Has(line, "\"outputTokensAvailable\":[0,1],\"outputLevelRange\":{\"min\":0,\"max\":100}")) << output;
    // The device IO service names its options elements otherwise.
    line = StepLine(output, "DeviceIOVideoSourceOptions");
    EXPECT_TRUE(Has(line, "\"videoSourceConfigurationOptions\":{")) << output;
    EXPECT_TRUE(Has(line, "\"widthRange\":{\"min\":320,\"max\":1280}")) << line;
    EXPECT_TRUE(Has(StepLine(output, "DeviceIOAudioSourceOptions"), "\"audioSourceOptions\":{\"inputTokensAvailable\":0}"))
        << output;

    // ... in the device IO namespace.
    std::string deviceIO = instance.m_folder.ReadFile("answers/09-DeviceIOVideoSourceOptions.xml");
    EXPECT_TRUE(Has(deviceIO, "<par:GetVideoSourceConfigurationOptionsResponse "
                              "xmlns:par=\"http://www.onvif.org/ver10/deviceIO/wsdl\"><par:VideoSourceConfigurationOptions"))
        << deviceIO;

    std::vector<std::string> answers = FilesIn(instance.m_folder.Path("answers"));
    EXPECT_EQ(10u, answers.size()) << output;
    for (const std::string& name : answers)
        EXPECT_EQ("", XmlLint(instance.m_folder.Path("answers/" + name))) << name;
    device.reset();
    StopAndReadLogs(instance);
}
