// The HTTP command endpoints of the real server, called with curl (Basic and Digest, header
// names in odd letter cases): a device written in the test connects and receives the PTZ,
// port value, SMS and recording commands with their fields; a GET without the session token,
// a user below "Active" and a page of another site send it nothing; the recording answers tell
// what happened.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/XMLMessageEnvelope.h"

using namespace servertest;

namespace
{

typedef SCaptureDeviceCommand SCDC;

const int DEVICE = 4722;

// "operator" may act on the device (6); "viewer" may only watch it (5). The passwords are
// kept in the clear, so the server's challenge is Digest.
std::string Parameters()
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(2);
    tables.SetUserEntry(0, L"operator", L"secret", true);
    tables.SetUserEntry(1, L"viewer", L"secret", true);
    tables.SetNumUserDeviceAccessPermissionEntries(2);
    tables.SetUserDeviceAccessPermissionEntry(0, L"operator", DEVICE, EDAL_LEVEL_ACTIVE);
    tables.SetUserDeviceAccessPermissionEntry(1, L"viewer", DEVICE, EDAL_LEVEL_PASSIVE);
    return ServerParametersText(tables);
}

bool RegisterDevice(CPeer& device)
{
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = L"Device Program";
    attributes.m_wsVersion = L"6.5";
    attributes.m_etlpTransportProtocol = ETLP_TCP;
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = DEVICE;
    configuration.m_iNumVideoChannels = 1;
    configuration.m_iNumAudioChannels = 1;
    CCaptureDeviceStatus status;
    status.m_iDeviceID = DEVICE;
    status.m_wsDeviceName = L"Yard";
    status.m_vVideoChannels.resize(1);
    status.m_vVideoChannels[0].m_bEnabled = true;
    status.m_vAudioChannels.resize(1);
    return device.Send(Frame(Text(attributes)) + Frame(Text(configuration)) + Frame(Text(status)));
}

// The device commands in the device's text after the mark.
std::vector<SCaptureDeviceCommand> Commands(const std::string& text, size_t from)
{
    std::vector<SCaptureDeviceCommand> commands;
    const std::string open = "<vuz:Message";
    const std::string close = "</vuz:Message>";
    for (size_t at = text.find(open, from); at != std::string::npos; at = text.find(open, at + 1))
    {
        size_t end = text.find(close, at);
        if (end == std::string::npos)
            break;
        std::string message = text.substr(at, end + close.size() - at);
        CEasyXML document;
        CEasyXMLNode element = document.LoadFromText(message.data(), static_cast<int>(message.size()))
                                   .GetChildByName(L"vuz:CaptureDeviceCommand");
        if (!element.IsValid())
            continue;
        SCaptureDeviceCommand command;
        command.FromXML(element);
        commands.push_back(command);
    }
    return commands;
}

// One curl request inside the namespace: the head(s) and the body.
std::string Curl(SServerInstance& instance, const std::string& arguments, const std::string& target)
{
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 " + arguments +
                   " 'http://127.0.0.1:" + std::to_string(TCP_PORT) + target + "' 2>&1");
}

// The status line of the last answer curl printed (after a challenge, the retried one's).
std::string LastStatus(const std::string& answer)
{
    size_t at = answer.rfind("HTTP/1.1 ");
    return at == std::string::npos ? std::string() : answer.substr(at, answer.find("\r\n", at) - at);
}

std::string Body(const std::string& answer)
{
    size_t end = answer.rfind("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

} // namespace

// Label "threads": ServerProgramCommandEndpoints.*
TEST(ServerProgramCommandEndpoints, ScriptsDriveADeviceWithPlainRequests)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters()));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    const std::string id = std::to_string(DEVICE);
    const std::string basic = "--basic -u operator:secret ";
    const std::string digest = "--digest -u operator:secret ";

    bool ran = instance.m_ns.RunInside([&]() {
        CPeer device;
        ASSERT_TRUE(RegisterDevice(device));
        ASSERT_TRUE(ServerHasRead(device));

        // Basic, with odd header cases: the move reaches the device as command 21.
        size_t mark = device.Mark();
        std::string answer = Curl(instance,
                                  basic + "-H 'CONTENT-type: application/x-www-form-urlencoded' -H 'hOsT: 127.0.0.1' "
                                          "--data 'device_id=" + id + "&index=0&operation=Move&angle=270&speed=40&time=800'",
                                  "/Commands/PTZ");
        EXPECT_EQ("HTTP/1.1 200 OK", LastStatus(answer)) << answer;
        EXPECT_EQ("OK\r\n", Body(answer));
        ASSERT_TRUE(device.WaitForText("Move Camera", mark)) << device.Text().substr(mark);
        std::vector<SCaptureDeviceCommand> commands = Commands(device.Text(), mark);
        ASSERT_EQ(1u, commands.size());
        EXPECT_EQ(SCDC::CT_MOVE_CAMERA, commands[0].m_ectType);
        EXPECT_EQ(270, commands[0].m_iAngle);
        EXPECT_EQ(40, commands[0].m_iCameraSpeed);
        EXPECT_EQ(800, commands[0].m_iTimeInMilliseconds);
        EXPECT_EQ(0, commands[0].m_iIndex);

        // Digest (curl posts an empty body first and answers the challenge): an SMS in UTF-8
        // and a port value.
        mark = device.Mark();
        answer = Curl(instance, digest + "--data-urlencode 'phone_number=+36 1 234' --data-urlencode 'message=Kapu nyitva \xc3\xa9' "
                                         "--data 'device_id=" + id + "'",
                      "/command/sms");
        EXPECT_EQ("HTTP/1.1 200 OK", LastStatus(answer)) << answer;
        answer = Curl(instance, digest + "--data 'device_id=" + id + "&index=1&value=1'", "/command/setportvalue");
        EXPECT_EQ("HTTP/1.1 200 OK", LastStatus(answer)) << answer;
        ASSERT_TRUE(device.WaitForText("Set Port Value", mark)) << device.Text().substr(mark);
        commands = Commands(device.Text(), mark);
        ASSERT_EQ(2u, commands.size());
        EXPECT_EQ(SCDC::CT_SEND_SMS, commands[0].m_ectType);
        EXPECT_EQ(L"+36 1 234", commands[0].m_wsPhoneNumber);
        EXPECT_EQ(L"Kapu nyitva \u00e9", commands[0].m_wsText);
        EXPECT_EQ(SCDC::CT_SET_PORT_VALUE, commands[1].m_ectType);
        EXPECT_EQ(1, commands[1].m_iIndex);
        EXPECT_EQ(1, commands[1].m_iValue);

        // Refused, nothing reaches the device: a GET without the token (as a page of another
        // site would make a browser send it), a bad value, a user who may only watch, and a
        // POST from another site's page.
        mark = device.Mark();
        answer = Curl(instance, basic, "/command/setportvalue?device_id=" + id + "&index=1&value=0");
        EXPECT_EQ("HTTP/1.1 405 Method Not Allowed", LastStatus(answer)) << answer;
        EXPECT_NE(std::string::npos, answer.find("\r\nAllow: POST\r\n")) << answer;
        answer = Curl(instance, basic + "--data 'device_id=" + id + "&index=1&value=2'", "/command/setportvalue");
        EXPECT_EQ("HTTP/1.1 400 Bad Request", LastStatus(answer)) << answer;
        answer = Curl(instance, "--basic -u viewer:secret --data 'device_id=" + id + "&index=1&value=0'",
                      "/command/setportvalue");
        EXPECT_EQ("HTTP/1.1 401 Unauthorized", LastStatus(answer)) << answer;
        answer = Curl(instance, basic + "-H 'origin: http://evil.example' --data 'device_id=" + id + "&index=1&value=0'",
                      "/command/setportvalue");
        EXPECT_EQ("HTTP/1.1 403 Forbidden", LastStatus(answer)) << answer;

        // Recording: on the device it is handed over (202), on the server nothing is recorded
        // yet, so a stop finds nothing (404).
        answer = Curl(instance, basic + "--data 'device_id=" + id + "&video_ch=0&target=server&action=stop'",
                      "/command/record");
        EXPECT_EQ("HTTP/1.1 404 Not Found", LastStatus(answer)) << answer;
        EXPECT_EQ("Recording not found\r\n", Body(answer));
        // Nothing before the recording start: a later command would come after it.
        answer = Curl(instance, basic + "--data 'device_id=" + id + "&video_ch=0&target=device&action=start'",
                      "/command/record");
        EXPECT_EQ("HTTP/1.1 202 Accepted", LastStatus(answer)) << answer;
        ASSERT_TRUE(device.WaitForText("Start Recording", mark)) << device.Text().substr(mark);
        commands = Commands(device.Text(), mark);
        ASSERT_EQ(1u, commands.size()) << device.Text().substr(mark);
        EXPECT_EQ(SCDC::CT_START_RECORDING, commands[0].m_ectType);
        EXPECT_EQ(SCDC::MR_DEVICE, commands[0].m_emrMachineRole);
        EXPECT_EQ(0, commands[0].m_iVideoChannel);
        EXPECT_EQ(-1, commands[0].m_iAudioChannel);
    });
    EXPECT_TRUE(ran);
    std::string log = StopAndReadLogs(instance);
    EXPECT_NE(std::string::npos, log.find("Command request without POST or the session token refused")) << log;
    EXPECT_NE(std::string::npos, log.find("Command request from another site refused")) << log;
    EXPECT_EQ(std::string::npos, log.find("secret")) << log;
}
