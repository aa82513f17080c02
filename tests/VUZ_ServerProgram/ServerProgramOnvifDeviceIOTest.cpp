// The ONVIF device IO side of the real server: a device with a camera, a microphone, a speaker,
// two relay outputs and two digital inputs registers on the messaging port, and the npm onvif
// client lists its sources and outputs, lists the relays and inputs and switches relays through
// the device IO and the device services. Each switch is checked as the "Set Port Value"
// command the device receives; a client with a wrong password switches nothing. Every SOAP
// answer the client receives is checked well-formed with xmllint.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Network/NetworkNamespace.h"
#include "VUZ_ServerProgram/OnvifClientSupport.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/MaintenanceMessage.h"

using namespace servertest;
using namespace onviftest;

namespace
{

// Device 7 as a device program sends it: camera "Gate" at 320x240 and 10 frames/s, a stereo
// microphone, a speaker, a 1500 ms pulse relay resting at 0, a plain relay resting at 1 and two
// inputs.
bool RegisterDevice(CPeer& peer)
{
    if (!peer.Connected())
        return false;
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = L"Device Program";
    attributes.m_wsVersion = L"6.5";
    attributes.m_etlpTransportProtocol = ETLP_TCP;
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = DEVICE;
    configuration.m_wsHardwareID = L"00A0C9F1E2D5";
    configuration.m_wsDeviceModel = L"IO-4";
    configuration.m_iNumVideoChannels = 1;
    configuration.m_iNumAudioChannels = 1;
    configuration.m_iNumAudioOutChannels = 1;
    configuration.m_vImageSizes = {CCaptureDeviceConfiguration::SImageSize(L"QVGA", 320, 240, 25)};
    configuration.m_iMaxVideoFrameRate = 25;
    configuration.m_iMaxVideoBitrate = 1000000;
    configuration.m_vOutputPorts.resize(2);
    configuration.m_vOutputPorts[0].m_iPulseTimeMS = 1500;
    configuration.m_vOutputPorts[0].m_iDefaultValue = 0;
    configuration.m_vOutputPorts[1].m_iPulseTimeMS = 0;
    configuration.m_vOutputPorts[1].m_iDefaultValue = 1;
    configuration.m_vInputPorts.resize(2);
    CCaptureDeviceStatus status;
    status.m_iDeviceID = DEVICE;
    status.m_wsDeviceName = L"Gate unit";
    status.m_vVideoChannels.resize(1);
    status.m_vVideoChannels[0].m_wsName = L"Gate";
    status.m_vVideoChannels[0].m_bEnabled = true;
    status.m_vVideoChannels[0].m_emcCodec = EMC_H264_VIDEO;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iFrameRate = 10;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iBitrate = 200000;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iWidth = 320;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iHeight = 240;
    status.m_vAudioChannels.resize(1);
    status.m_vAudioChannels[0].m_iNumChannels = 2;
    status.m_vAudioOutChannels.resize(1);
    return peer.Send(Frame(Text(attributes)) + Frame(Text(configuration)) + Frame(Text(status))) &&
           ServerHasRead(peer);
}

// The commands in the text, one "vuz:CaptureDeviceCommand" element each, in order.
std::vector<std::string> Commands(const std::string& text)
{
    std::vector<std::string> found;
    const std::string start = "<vuz:CaptureDeviceCommand";
    for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1))
    {
        size_t end = text.find("</vuz:CaptureDeviceCommand>", at);
        found.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return found;
}

std::string Field(const std::string& name, const std::string& value)
{
    return "<vuz:" + name + ">" + value + "</vuz:" + name + ">";
}

// The commands the device has received after the mark, once there are as many as expected
// (or the time passed) and a test message sent behind them is answered, so that a command
// sent beyond those expected is among them too.
std::vector<std::string> WaitForCommands(CPeer& peer, size_t mark, size_t count)
{
    peer.WaitFor([&]() { return Commands(peer.Text().substr(mark)).size() >= count; }, 10000);
    ServerHasRead(peer);
    return Commands(peer.Text().substr(mark));
}

std::string RunClient(SServerInstance& instance, const std::string& password, const std::string& folder)
{
    return Capture("ip netns exec " + instance.m_ns.Name() + " node " + OnvifFolder() + "/deviceio.js 127.0.0.1 " +
                   std::to_string(TCP_PORT) + " /onvif/device_" + std::to_string(DEVICE) + " viewer " + password +
                   " " + instance.m_folder.Path(folder) + " 2>&1");
}

} // namespace

TEST(ServerProgramOnvifDeviceIO, TheNpmClientListsTheDevicesIOAndSwitchesItsRelays)
{
    std::string missing = MissingClient();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data") &&
                instance.m_folder.WriteFile("Data/ServerParameters.xml", ONVIF_PARAMETERS) &&
                instance.m_folder.MakeFolder("answers") && instance.m_folder.MakeFolder("intruder"));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}) && instance.m_ns.WaitForServerPorts(START_SECONDS))
        << instance.m_server.Output();
    std::unique_ptr<CPeer> device;
    bool registered = false;
    instance.m_ns.RunInside([&]() {
        device.reset(new CPeer());
        registered = RegisterDevice(*device);
    });
    ASSERT_TRUE(registered) << instance.m_server.Output();

    size_t mark = device->Mark();
    std::string output = RunClient(instance, "Cam3ra-pass", "answers");
    // The library's own calls through the media service.
    EXPECT_EQ("ok [{\"$\":{\"token\":0},\"name\":\"Gate\",\"framerate\":10,"
              "\"resolution\":{\"width\":320,\"height\":240}}]",
              StepValue(output, "GetVideoSources"))
        << output;
    EXPECT_EQ("ok [{\"$\":{\"token\":0},\"channels\":2}]", StepValue(output, "GetAudioSources")) << output;
    EXPECT_EQ("ok [{\"$\":{\"token\":0}}]", StepValue(output, "GetAudioOutputs")) << output;
    // The device IO operations, as the library parses the answers.
    EXPECT_EQ("ok [{\"getRelayOutputsResponse\":[{\"relayOutputs\":["
              "{\"$\":{\"token\":\"0\"},\"properties\":[{\"mode\":[\"Monostable\"],\"delayTime\":[\"PT1S\"],"
              "\"idleState\":[\"closed\"]}]},"
              "{\"$\":{\"token\":\"1\"},\"properties\":[{\"mode\":[\"Bistable\"],\"idleState\":[\"open\"]}]}]}]}]",
              StepValue(output, "GetRelayOutputs"))
        << output;
    EXPECT_EQ("ok [{\"getDigitalInputsResponse\":[{\"digitalInputs\":[{\"$\":{\"token\":\"0\"}},"
              "{\"$\":{\"token\":\"1\"}}]}]}]",
              StepValue(output, "GetDigitalInputs"))
        << output;
    for (const char* step : {"SetRelayOutputStateActive", "SetRelayOutputStateInactive"})
        EXPECT_EQ("ok [{\"setRelayOutputStateResponse\":[\"\"]}]", StepValue(output, step)) << output;

    // Relay 1 closed through the device IO service, relay 0 opened through the device service.
    std::vector<std::string> commands = WaitForCommands(*device, mark, 2);
    ASSERT_EQ(2u, commands.size()) << device->Text().substr(mark);
    const std::pair<const char*, const char*> switched[] = {{"1", "1"}, {"0", "0"}};
    for (size_t i = 0; i < 2; ++i)
    {
        EXPECT_TRUE(Has(commands[i], "vuz:Type=\"Set Port Value\"")) << commands[i];
        EXPECT_TRUE(Has(commands[i], "vuz:DeviceID=\"7\"")) << commands[i];
        EXPECT_TRUE(Has(commands[i], Field("Index", switched[i].first))) << commands[i];
        EXPECT_TRUE(Has(commands[i], Field("Value", switched[i].second))) << commands[i];
    }

    // A wrong password lists and switches nothing.
    mark = device->Mark();
    std::string intruder = RunClient(instance, "Wrong-pass", "intruder");
    for (const char* step : {"GetVideoSources", "GetRelayOutputs", "SetRelayOutputStateActive",
                             "SetRelayOutputStateInactive"})
        EXPECT_TRUE(Has(StepLine(intruder, step), " error 400 ")) << step << "\n" << intruder;
    ASSERT_TRUE(ServerHasRead(*device));
    EXPECT_TRUE(Commands(device->Text().substr(mark)).empty()) << device->Text().substr(mark);

    std::vector<std::string> answers = FilesIn(instance.m_folder.Path("answers"));
    EXPECT_EQ(8u, answers.size()) << output;
    for (const std::string& name : answers)
        EXPECT_EQ("", XmlLint(instance.m_folder.Path("answers/" + name))) << name;
    StopAndReadLogs(instance);
}
