// The ONVIF front of the real server: a device with a hardware identifier registers on the
// messaging port and is driven as an ONVIF device by the npm onvif client (its WS-Security
// digest accepted, a wrong password refused), by curl for the HTTP edge cases, and by
// onvif-tools' onvif-util, which finds it by WS-Discovery and logs in. Every SOAP answer the
// npm client and curl receive is checked well-formed with xmllint.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Network/NetworkNamespace.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/OnvifClientSupport.h"
#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;
using namespace onviftest;

namespace
{

// A server with the parameters and device 7 registered with its hardware identifier.
class CRunningOnvifServer
{
public:
    bool Start(SServerInstance& instance, const std::string& parameters = ONVIF_PARAMETERS)
    {
        if (!instance.m_folder.MakeFolder("Data") ||
            !instance.m_folder.WriteFile("Data/ServerParameters.xml", parameters) ||
            !instance.m_server.Start(instance.m_ns.Name(), {}) || !instance.m_ns.WaitForServerPorts(START_SECONDS))
            return false;
        bool registered = false;
        instance.m_ns.RunInside([&]() {
            m_pDevice.reset(new CMediaDevice(DEVICE, 0, L"Gate camera"));
            m_pDevice->DeclareChannels(1, 1);
            m_pDevice->DeclareIdentity(L"00A0C9F1E2D3", L"VX-200", L"6.5.3");
            m_pDevice->DeclareVideoCapabilities({CCaptureDeviceConfiguration::SImageSize(L"QQVGA", 160, 120, 25),
                                                 CCaptureDeviceConfiguration::SImageSize(L"QVGA", 320, 240, 25),
                                                 CCaptureDeviceConfiguration::SImageSize(L"VGA", 640, 480, 15)},
                                                25, 1000000);
            registered = m_pDevice->Register(0);
        });
        return registered;
    }

    std::unique_ptr<CMediaDevice> m_pDevice;
};

} // namespace

TEST(ServerProgramOnvif, TheNpmClientReadsTheDeviceWithItsDigestAndAWrongPasswordIsRefused)
{
    std::string missing = MissingClient();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    CRunningOnvifServer server;
    ASSERT_TRUE(server.Start(instance)) << instance.m_server.Output();
    ASSERT_TRUE(instance.m_folder.MakeFolder("answers"));

    std::string output = Capture("ip netns exec " + instance.m_ns.Name() + " node " + OnvifFolder() +
                                 "/client.js 127.0.0.1 " + std::to_string(TCP_PORT) + " /onvif/device_" +
                                 std::to_string(DEVICE) + " viewer Cam3ra-pass Wrong-pass " +
                                 instance.m_folder.Path("answers") + " 2>&1");

    std::string line = StepLine(output, "GetSystemDateAndTime");
    EXPECT_TRUE(Has(line, " ok ")) << output;
    line = StepLine(output, "GetDeviceInformation");
    EXPECT_TRUE(Has(line, " ok ")) << output;
    EXPECT_TRUE(Has(line, "\"manufacturer\":\"Quorlith\"")) << line;
    EXPECT_TRUE(Has(line, "\"model\":\"VX-200\"")) << line;
    EXPECT_TRUE(Has(line, "\"firmwareVersion\":\"6.5.3\"")) << line;
    EXPECT_TRUE(Has(line, "\"serialNumber\":7,")) << line;
    EXPECT_TRUE(Has(line, "\"hardwareId\":\"00A0C9F1E2D3\"")) << line;
    line = StepLine(output, "GetCapabilities");
    EXPECT_TRUE(Has(line, " ok ")) << output;
    EXPECT_TRUE(Has(line, "http://127.0.0.1:12654/onvif/device_7")) << line;
    line = StepLine(output, "GetServices");
    EXPECT_TRUE(Has(line, " ok ")) << output;
    // A camera without a PTZ engine: device, media and device IO.
    EXPECT_EQ(3, CountOccurrences(line, "\"XAddr\":\"http://127.0.0.1:12654/onvif/device_7\"")) << line;
    EXPECT_FALSE(Has(line, "http://www.onvif.org/ver20/ptz/wsdl")) << line;
    EXPECT_TRUE(Has(line, "http://www.onvif.org/ver10/deviceIO/wsdl")) << line;
    line = StepLine(output, "GetScopes");
    EXPECT_TRUE(Has(line, " ok ")) << output;
    EXPECT_TRUE(Has(line, "onvif://www.onvif.org/type/Network_Video_Transmitter")) << line;

    // The clock is public; anything else with a wrong password is refused with the fault.
    EXPECT_TRUE(Has(StepLine(output, "WrongPasswordGetSystemDateAndTime"), " ok ")) << output;
    line = StepLine(output, "WrongPasswordGetDeviceInformation");
    EXPECT_TRUE(Has(line, " error 400 ")) << output;
    EXPECT_TRUE(Has(line, "The security token could not be authenticated or authorized")) << line;
    EXPECT_TRUE(Has(StepLine(output, "WrongPasswordGetScopes"), " error 400 ")) << output;

    std::vector<std::string> answers = FilesIn(instance.m_folder.Path("answers"));
    EXPECT_GE(answers.size(), 8u) << output;
    for (const std::string& name : answers)
        EXPECT_EQ("", XmlLint(instance.m_folder.Path("answers/" + name))) << name;

    std::string logs = StopAndReadLogs(instance);
    EXPECT_FALSE(Has(logs, "Cam3ra-pass"));
    EXPECT_FALSE(Has(logs, "Wrong-pass"));
}

TEST(ServerProgramOnvif, HttpEdgesAnswerWithFaultsThatAreWellFormed)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    CRunningOnvifServer server;
    ASSERT_TRUE(server.Start(instance)) << instance.m_server.Output();
    const std::string url = "http://127.0.0.1:" + std::to_string(TCP_PORT) + "/onvif/device_" + std::to_string(DEVICE);
    const std::string inside = "ip netns exec " + instance.m_ns.Name() + " ";
    auto post = [&](const std::string& body, const std::string& file) {
        EXPECT_TRUE(instance.m_folder.WriteFile(file + ".in", body));
        return Capture(inside + "curl -s --max-time 10 -o " + instance.m_folder.Path(file + ".xml") +
                       " -w '%{http_code}' -H 'Content-Type: application/soap+xml; charset=utf-8' --data-binary @" +
                       instance.m_folder.Path(file + ".in") + " " + url);
    };
    const std::string envelope = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>";
    const std::string end = "</s:Body></s:Envelope>";

    EXPECT_EQ("405", Capture(inside + "curl -s --max-time 10 -o /dev/null -w '%{http_code}' " + url));

    EXPECT_EQ("400", post("not xml at all", "text"));
    EXPECT_EQ("400", post("<Envelope><Body/></Envelope>", "plain"));
    EXPECT_EQ("200", post(envelope + "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>" + end,
                          "time"));
    // Without credentials an unlisted user is refused and asked for them.
    EXPECT_EQ("401", post(envelope + "<GetScopes xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>" + end, "scopes"));
    // A device that is not connected is not the front's: the hub answers 404.
    EXPECT_EQ("404", Capture(inside + "curl -s --max-time 10 -o /dev/null -w '%{http_code}' -d x " +
                             "http://127.0.0.1:" + std::to_string(TCP_PORT) + "/onvif/device_8"));

    const char* files[] = {"text", "plain", "time", "scopes"};
    for (const char* file : files)
        EXPECT_EQ("", XmlLint(instance.m_folder.Path(std::string(file) + ".xml"))) << file;
    EXPECT_TRUE(Has(instance.m_folder.ReadFile("text.xml"), "ter:WellFormed"));
    EXPECT_TRUE(Has(instance.m_folder.ReadFile("plain.xml"), "ter:TagMismatch"));
    EXPECT_TRUE(Has(instance.m_folder.ReadFile("scopes.xml"), "ter:NotAuthorized"));

    // With the user's HTTP Basic credentials an unknown operation gets the unsupported-action
    // fault.
    std::string unknown = Capture(inside + "curl -s --max-time 10 -u viewer:Cam3ra-pass -o " +
                                  instance.m_folder.Path("unknown.xml") + " -w '%{http_code}' --data-binary '" +
                                  envelope + "<SetHostname xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>" + end +
                                  "' " + url);
    EXPECT_EQ("500", unknown);
    EXPECT_EQ("", XmlLint(instance.m_folder.Path("unknown.xml")));
    EXPECT_TRUE(Has(instance.m_folder.ReadFile("unknown.xml"), "ter:ActionNotSupported"));
    StopAndReadLogs(instance);
}

TEST(ServerProgramOnvif, OnvifUtilFindsTheDeviceAndReadsItsInformationAndClock)
{
    if (Capture("command -v onvif-util").empty())
        GTEST_SKIP() << "onvif-util is not installed (Debian package onvif-tools; scripts/test installs it)";
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    // The client finds cameras by WS-Discovery: it runs in a namespace of its own joined to the
    // server's by an ethernet pair that carries the multicast group.
    CTestNetworkNamespace client;
    ASSERT_TRUE(client.IsCreated() && client.Ip("link set lo up"));
    const std::string server = "ip -n " + instance.m_ns.Name() + " ";
    const std::string peer = "ip -n " + client.Name() + " ";
    ASSERT_EQ(0, std::system((server + "link add eth0 type veth peer name eth0 netns " + client.Name() + " && " +
                              server + "addr add 10.77.0.1/24 dev eth0 && " + peer + "addr add 10.77.0.2/24 dev eth0")
                                 .c_str()));
    for (const std::string& side : {server, peer})
        ASSERT_EQ(0, std::system((side + "link set eth0 multicast on && " + side + "link set eth0 up && " + side +
                                  "route add 224.0.0.0/4 dev eth0")
                                     .c_str()));
    // Probers see a transmitter whose public level is at least "Passive".
    std::string parameters = ONVIF_PARAMETERS;
    size_t searchable = parameters.find("\"Searchable\"");
    ASSERT_NE(std::string::npos, searchable);
    parameters.replace(searchable, 12, "\"Passive\"");
    CRunningOnvifServer onvif;
    ASSERT_TRUE(onvif.Start(instance, parameters)) << instance.m_server.Output();

    // onvif-util listens half a second for the answer to its one probe, and a probe answer may
    // wait up to half a second: it asks again until it finds the camera (or the minute passes).
    std::string output;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Has(output, "successfully connected to host") && std::chrono::steady_clock::now() < deadline)
        output = Capture("printf 'get time\\nquit\\n' | timeout 20 ip netns exec " + client.Name() +
                         " onvif-util -u viewer -p Cam3ra-pass 10.77.0.1 2>&1");
    EXPECT_TRUE(Has(output, "successfully connected to host")) << output;
    EXPECT_TRUE(Has(output, "serial: 7")) << output;
    // "get time": the device's clock as the server answers it.
    EXPECT_TRUE(Has(output, "Time Set By: Manual")) << output;
    EXPECT_TRUE(Has(output, "Timezone:    UTC0")) << output;
    StopAndReadLogs(instance);
}

TEST(ServerProgramOnvif, TheNpmClientChangesAVideoEncoderAndAValueOutsideTheDevicesSizesIsRefused)
{
    std::string missing = MissingClient();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    CRunningOnvifServer server;
    ASSERT_TRUE(server.Start(instance)) << instance.m_server.Output();
    ASSERT_TRUE(instance.m_folder.MakeFolder("answers"));

    std::string output = Capture("ip netns exec " + instance.m_ns.Name() + " node " + OnvifFolder() +
                                 "/configurations.js 127.0.0.1 " + std::to_string(TCP_PORT) + " /onvif/device_" +
                                 std::to_string(DEVICE) + " viewer Cam3ra-pass " + instance.m_folder.Path("answers") +
                                 " 320x240 15 400 1234x567 2>&1");

    // The camera as the device reports it: 160x120 at 10 frames/s and 200 kbit/s.
    std::string line = StepLine(output, "GetVideoEncoderConfigurations");
    EXPECT_TRUE(Has(line, " ok [{")) << output;
    EXPECT_EQ(1, CountOccurrences(line, "\"token\":")) << line;
    EXPECT_TRUE(Has(line, "\"resolution\":{\"width\":160,\"height\":120}")) << line;
    EXPECT_TRUE(Has(line, "\"frameRateLimit\":10")) << line;
    EXPECT_TRUE(Has(line, "\"bitrateLimit\":200")) << line;
    line = StepLine(output, "GetVideoEncoderConfiguration");
    EXPECT_TRUE(Has(line, " ok {")) << output;
    EXPECT_TRUE(Has(line, "\"resolution\":{\"width\":160,\"height\":120}")) << line;

    // A listed size is taken and read back.
    line = StepLine(output, "SetVideoEncoderConfiguration");
    EXPECT_TRUE(Has(line, " ok {")) << output;
    EXPECT_TRUE(Has(line, "\"name\":\"Gate encoder\"")) << line;
    EXPECT_TRUE(Has(line, "\"resolution\":{\"width\":320,\"height\":240}")) << line;
    EXPECT_TRUE(Has(line, "\"frameRateLimit\":15")) << line;
    EXPECT_TRUE(Has(line, "\"bitrateLimit\":400")) << line;

    // A size the device does not offer: the invalid-argument fault, and nothing changes.
    line = StepLine(output, "SetRefusedVideoEncoderConfiguration");
    EXPECT_TRUE(Has(line, " error 400 ")) << output;
    line = StepLine(output, "GetVideoEncoderConfigurationAfterRefusal");
    EXPECT_TRUE(Has(line, "\"resolution\":{\"width\":320,\"height\":240}")) << output;

    std::vector<std::string> answers = FilesIn(instance.m_folder.Path("answers"));
    EXPECT_GE(answers.size(), 7u) << output;
    bool fault = false;
    for (const std::string& name : answers)
    {
        EXPECT_EQ("", XmlLint(instance.m_folder.Path("answers/" + name))) << name;
        std::string text = instance.m_folder.ReadFile("answers/" + name);
        fault = fault || (Has(text, "ter:InvalidArgVal") && Has(text, "ter:ConfigModify") && Has(text, "1234x567"));
    }
    EXPECT_TRUE(fault) << "no answer carries the invalid-argument fault";

    std::string logs = StopAndReadLogs(instance);
    EXPECT_TRUE(Has(logs, "ONVIF configuration change refused")) << logs;
}
