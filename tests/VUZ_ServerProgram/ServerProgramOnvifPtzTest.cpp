// The ONVIF PTZ service of the real server: a device with one camera moved by one PTZ engine
// registers on the messaging port, and the npm onvif client lists the engine's node,
// configuration and presets, moves and zooms the camera, sets and goes to its home position,
// saves and goes to presets and sends an auxiliary command. Each request that moves the camera
// is checked as the device command the device receives; a client with a wrong password moves
// nothing. Every SOAP answer the client receives is checked well-formed with xmllint.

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

// Device 7 as a device program sends it: one camera, one PTZ engine ("Gate dome") for it with
// up to 8 saved locations ("Gate" and "Yard" so far, no home) and one camera preset, number 5
// "Wiper".
class CPtzDevice
{
public:
    bool Register()
    {
        if (!m_peer.Connected())
            return false;
        SMaintenanceMessage attributes;
        attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        attributes.m_wsApplicationName = L"Device Program";
        attributes.m_wsVersion = L"6.5";
        attributes.m_etlpTransportProtocol = ETLP_TCP;
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = DEVICE;
        configuration.m_wsHardwareID = L"00A0C9F1E2D4";
        configuration.m_wsDeviceModel = L"PT-90";
        configuration.m_iNumVideoChannels = 1;
        configuration.m_vImageSizes = {CCaptureDeviceConfiguration::SImageSize(L"QVGA", 320, 240, 25)};
        configuration.m_iMaxVideoFrameRate = 25;
        configuration.m_iMaxVideoBitrate = 1000000;
        configuration.m_iMaxNumPtzStoredLocations = 8;
        configuration.m_vPtzEngines.resize(1);
        configuration.m_vPtzEngines[0].m_iVideoChannel = 0;
        return m_peer.Send(Frame(Text(attributes)) + Frame(Text(configuration))) && SendStatus() &&
               ServerHasRead(m_peer);
    }

    // The status with the engine's locations and home as they are now.
    bool SendStatus()
    {
        CCaptureDeviceStatus status;
        status.m_iDeviceID = DEVICE;
        status.m_wsDeviceName = L"Gate camera";
        status.m_vVideoChannels.resize(1);
        status.m_vVideoChannels[0].m_bEnabled = true;
        status.m_vVideoChannels[0].m_emcCodec = EMC_H264_VIDEO;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iFrameRate = 10;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iBitrate = 200000;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iWidth = 320;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iHeight = 240;
        status.m_vPtzEngines.resize(1);
        status.m_vPtzEngines[0].m_wsName = L"Gate dome";
        status.m_vPtzEngines[0].m_vwsLocationNames = m_vwsLocations;
        status.m_vPtzEngines[0].m_iDefaultLocationIndex = m_iHome;
        status.m_vPtzEngines[0].m_vPresets.resize(1);
        status.m_vPtzEngines[0].m_vPresets[0].m_iNumber = 5;
        status.m_vPtzEngines[0].m_vPresets[0].m_wsName = L"Wiper";
        return m_peer.Send(Frame(Text(status))) && ServerHasRead(m_peer);
    }

    CPeer& Peer() { return m_peer; }

    std::vector<std::wstring> m_vwsLocations{L"Gate", L"Yard"};
    int m_iHome = -1;

private:
    CPeer m_peer;
};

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

std::string Type(const std::string& command)
{
    const std::string key = "vuz:Type=\"";
    size_t at = command.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    return command.substr(at, command.find('"', at) - at);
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

std::string RunClient(SServerInstance& instance, const std::string& password, const std::string& prefix,
                      const std::string& steps)
{
    return Capture("ip netns exec " + instance.m_ns.Name() + " node " + OnvifFolder() + "/ptz.js 127.0.0.1 " +
                   std::to_string(TCP_PORT) + " /onvif/device_" + std::to_string(DEVICE) + " viewer " + password +
                   " " + instance.m_folder.Path("answers") + " " + prefix + " " + steps + " 2>&1");
}

} // namespace

TEST(ServerProgramOnvifPtz, TheNpmClientMovesTheCameraThroughDeviceCommands)
{
    std::string missing = MissingClient();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data") &&
                instance.m_folder.WriteFile("Data/ServerParameters.xml", ONVIF_PARAMETERS) &&
                instance.m_folder.MakeFolder("answers"));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}) && instance.m_ns.WaitForServerPorts(START_SECONDS))
        << instance.m_server.Output();
    std::unique_ptr<CPtzDevice> device;
    bool registered = false;
    instance.m_ns.RunInside([&]() {
        device.reset(new CPtzDevice());
        registered = device->Register();
    });
    ASSERT_TRUE(registered) << instance.m_server.Output();
    CPeer& peer = device->Peer();

    // The engine as node, configuration and presets; then a pan (with the library's zero zoom
    // beside it), a zoom out, a home that does not exist yet, a new home, an auxiliary command
    // and one the device does not have.
    size_t mark = peer.Mark();
    std::string output =
        RunClient(instance, "Cam3ra-pass", "a",
                  "nodes configurations presets move:0.5:0 zoom:-0.5 home sethome aux:Wiper aux:Sunrise");
    std::string line = StepLine(output, "nodes");
    EXPECT_TRUE(Has(line, " ok ")) << output;
    // The node as its type has it: name, the continuous velocity spaces it supports, presets,
    // home, auxiliary commands (FixedHomePosition is an attribute).
    EXPECT_TRUE(Has(line, "\"0\":{\"name\":\"Gate dome\",\"supportedPTZSpaces\":{\"continuousPanTiltVelocitySpace\":"
                          "{\"URI\":\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace\","
                          "\"XRange\":{\"min\":-1,\"max\":1},\"YRange\":{\"min\":-1,\"max\":1}},"
                          "\"continuousZoomVelocitySpace\":{\"URI\":"
                          "\"http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace\",\"XRange\":{\"min\":-1,"
                          "\"max\":1}}},\"maximumNumberOfPresets\":8,\"homeSupported\":true,\"auxiliaryCommands\":\"Wiper\"}"))
        << line;
    line = StepLine(output, "configurations");
    EXPECT_TRUE(Has(line, "\"Gate dome\":{")) << line;
    EXPECT_TRUE(Has(line, "\"token\":\"0\",\"nodeToken\":\"0\"")) << line;
    EXPECT_TRUE(Has(line, "\"defaultPTZSpeed\":{\"x\":\"50.0\",\"y\":\"50.0\"}")) << line;
    EXPECT_EQ("ok {\"Gate\":0,\"Yard\":1}", StepValue(output, "presets")) << output;
    const char* const answered[] = {"move:0.5:0", "zoom:-0.5", "home", "sethome", "aux:Wiper", "aux:Sunrise"};
    for (const char* step : answered)
        EXPECT_TRUE(Has(StepLine(output, step), " ok ")) << step << "\n" << output;

    // A half-speed pan to the right: 90 degrees at speed 35 of 100, for two seconds, and no
    // zoom for the zero zoom velocity. The home is the next free location, 2, named "Home".
    std::vector<std::string> commands = WaitForCommands(peer, mark, 5);
    ASSERT_EQ(5u, commands.size()) << peer.Text().substr(mark);
    const char* const types[] = {"Move Camera", "Zoom Camera", "Set Camera Location Name", "Save Camera Location",
                                 "Go to preset number"};
    for (size_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ(types[i], Type(commands[i])) << commands[i];
        EXPECT_TRUE(Has(commands[i], "vuz:DeviceID=\"7\"")) << commands[i];
        EXPECT_TRUE(Has(commands[i], Field("Index", "0"))) << commands[i];
    }
    EXPECT_TRUE(Has(commands[0], Field("Angle", "90"))) << commands[0];
    EXPECT_TRUE(Has(commands[0], Field("Speed", "35"))) << commands[0];
    EXPECT_TRUE(Has(commands[0], Field("TimeInMilliseconds", "2000"))) << commands[0];
    EXPECT_TRUE(Has(commands[1], Field("Direction", "Out"))) << commands[1];
    EXPECT_TRUE(Has(commands[1], Field("TimeInMilliseconds", "2000"))) << commands[1];
    EXPECT_TRUE(Has(commands[2], Field("LocationIndex", "2")) && Has(commands[2], Field("Name", "Home")))
        << commands[2];
    EXPECT_TRUE(Has(commands[3], Field("LocationIndex", "2"))) << commands[3];
    EXPECT_TRUE(Has(commands[4], Field("Value", "5"))) << commands[4];

    // The device saved its home and reports it.
    device->m_vwsLocations.push_back(L"Home");
    device->m_iHome = 2;
    ASSERT_TRUE(device->SendStatus());

    // A wrong password moves nothing; the owner then sees the home among the presets, goes
    // home, saves a new preset into the next free location and goes to a preset.
    mark = peer.Mark();
    std::string intruder = RunClient(instance, "Wrong-pass", "b", "move:1:1 home");
    for (const char* step : {"move:1:1", "home"})
        EXPECT_TRUE(Has(StepLine(intruder, step), " error 400 ONVIF SOAP Fault: The security token could not be"))
            << intruder;
    output = RunClient(instance, "Cam3ra-pass", "c", "presets home setpreset:Pier goto:1");
    EXPECT_EQ("ok {\"Gate\":0,\"Yard\":1,\"Home\":2}", StepValue(output, "presets")) << output;
    EXPECT_EQ("ok 3", StepValue(output, "setpreset:Pier")) << output;
    commands = WaitForCommands(peer, mark, 4);
    ASSERT_EQ(4u, commands.size()) << peer.Text().substr(mark);
    EXPECT_EQ("Move Camera To Location", Type(commands[0]));
    EXPECT_TRUE(Has(commands[0], Field("LocationIndex", "2"))) << commands[0];
    EXPECT_EQ("Save Camera Location", Type(commands[1]));
    EXPECT_TRUE(Has(commands[1], Field("LocationIndex", "3"))) << commands[1];
    EXPECT_EQ("Set Camera Location Name", Type(commands[2]));
    EXPECT_TRUE(Has(commands[2], Field("LocationIndex", "3")) && Has(commands[2], Field("Name", "Pier")))
        << commands[2];
    EXPECT_EQ("Move Camera To Location", Type(commands[3]));
    EXPECT_TRUE(Has(commands[3], Field("LocationIndex", "1"))) << commands[3];

    std::vector<std::string> answers = FilesIn(instance.m_folder.Path("answers"));
    EXPECT_GE(answers.size(), 20u) << output;
    for (const std::string& name : answers)
        EXPECT_EQ("", XmlLint(instance.m_folder.Path("answers/" + name))) << name;
    StopAndReadLogs(instance);
}
