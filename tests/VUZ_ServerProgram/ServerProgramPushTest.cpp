// Push messaging on the real server: a mobile monitor registers its push token with curl
// (POST "/fcm"), the server reaches the stand-in push connection server over TLS (the test's
// own certificate authority from the settings), and the monitor's traffic runs through it:
// upstream messages identify the monitor, and a device's records reach the token as data
// messages. Without a push account the server keeps push off and says so.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/ExternalTools.h"
#include "Data/SyncXML.h"
#include "Registry/AccessPermissionTables.h"
#include "Security/DEREncoding.h"
#include "Support/DeviceRecordMessages.h"
#include "Support/PushStandIn.h"
#include "Support/PythonZlib.h"
#include "Support/TLSTestSupport.h"
#include "Support/WaitUntil.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/MonitorMessage.h"

using namespace servertest;
using testsupport::CPushStandIn;
using testsupport::SPushEvent;

namespace
{

const int DEVICE = 7;
const char APPLICATION[] = "vuzuzev_android";
const long long SENDER = 123456789012LL;
const char TOKEN[] = "fQ3x:APA91bH-monitor_token";

std::string TestsFolder()
{
    return std::string(VUZ_TEST_SOURCE_DIR) + "/..";
}

// A key as long as the product's own.
std::string ServerKey()
{
    return "AAAAglue" + std::string(136, 'q') + "-_:Zk9p";
}

// The settings file: alice may watch the device; the push account, when given, points at the
// stand-in on the namespace's loopback, whose certificate names "localhost" and chains to the
// test's authority.
std::string Parameters(bool withAccount, int port, const std::string& authorities)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(2);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetUserEntry(1, L"bob", L"other", false);
    tables.SetNumUserDeviceAccessPermissionEntries(1);
    tables.SetUserDeviceAccessPermissionEntry(0, L"alice", DEVICE, EDAL_LEVEL_PASSIVE);
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    CEasyXMLNode settings = root.AppendChild(L"vuz:ServerAdminSettings", g_wszProductNamespaceURI);
    CEasyXMLNode push = settings.AppendChild(L"vuz:PushMessaging", g_wszProductNamespaceURI);
    if (withAccount)
    {
        push.SetAttributeValue(L"vuz:SenderID", g_wszProductNamespaceURI, std::to_string(SENDER).c_str());
        push.SetAttributeValue(L"vuz:Host", g_wszProductNamespaceURI, "127.0.0.1");
        push.SetAttributeValue(L"vuz:Port", g_wszProductNamespaceURI, port);
        push.SetAttributeValue(L"vuz:VerifyHost", g_wszProductNamespaceURI, "localhost");
        push.SetAttributeValue(L"vuz:TrustedCAFile", g_wszProductNamespaceURI, authorities.c_str());
        CEasyXMLNode key = push.AppendChild(L"vuz:ServerKey", g_wszProductNamespaceURI);
        key.SetTextValue(ServerKey());
    }
    std::string text;
    document.GetXML(text);
    return text;
}

// A POST of the form to "/fcm" from inside the namespace: the body, a space and the status code.
std::string PostFcm(SServerInstance& instance, const std::string& credentials, const std::string& form)
{
    std::string user = credentials.empty() ? std::string() : " -u " + credentials;
    std::string answer = Capture("ip netns exec " + instance.m_ns.Name() + " curl -s --max-time 10" + user +
                   " -w ' %{http_code}' -d '" + form + "' http://127.0.0.1:" + std::to_string(TCP_PORT) + "/fcm");
    // The plain-text body ends its line.
    for (size_t at = answer.find("\r\n"); at != std::string::npos; at = answer.find("\r\n"))
        answer.erase(at, 2);
    return answer;
}

// The status code of such an answer.
std::string Status(const std::string& answer)
{
    return answer.size() < 3 ? answer : answer.substr(answer.size() - 3);
}

std::string Base64(const std::string& bytes)
{
    return mu::Base64Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// A data message's payload: Base64 of the zlib-compressed message, read back by Python.
std::string Inflate(const std::string& base64)
{
    return testsupport::RunPythonOver(
        "import sys,base64,zlib; sys.stdout.buffer.write(zlib.decompress(base64.b64decode(sys.stdin.read())))",
        base64);
}

// The messages delivered to the token so far, inflated (each message once), in order.
std::vector<std::string> DeliveredTo(const CPushStandIn& standIn, const std::string& token)
{
    static std::map<std::string, std::string> s_mInflated;
    std::vector<std::string> texts;
    for (const SPushEvent& e : standIn.Events("delivered"))
    {
        if (e.Text(L"to") != token)
            continue;
        std::string id = e.Text(L"message_id");
        auto known = s_mInflated.find(id);
        if (known == s_mInflated.end())
            known = s_mInflated.emplace(id, Inflate(e.Text(L"data"))).first;
        texts.push_back(known->second);
    }
    return texts;
}

bool AnyHolds(const std::vector<std::string>& texts, const std::string& part)
{
    for (const std::string& text : texts)
        if (text.find(part) != std::string::npos)
            return true;
    return false;
}

// Waits until a message holding the part has been delivered to the token.
bool WaitForDelivered(const CPushStandIn& standIn, const std::string& token, const std::string& part)
{
    return testsupport::WaitUntil([&]() { return AnyHolds(DeliveredTo(standIn, token), part); }, 15000);
}

// A device's own upstream message to the server: the message's bytes in Base64.
void Upstream(CPushStandIn& standIn, const std::string& token, const std::string& message)
{
    standIn.Command(std::string(R"({"cmd":"upstream","token":")") + token +
                    R"(","category":"com.example.monitor","data":")" + Base64(message) + "\"}");
}

} // namespace

// Label "threads": ServerProgramPush.MonitorRegistersItsTokenAndTalksThroughThePushServer
TEST(ServerProgramPush, MonitorRegistersItsTokenAndTalksThroughThePushServer)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    REQUIRE_TOOL("curl", "curl");
    const std::string missing = testsupport::PushStandInMissing(TestsFolder());
    if (!missing.empty())
        GTEST_SKIP() << missing;
    tlstest::SPKIFiles& pki = tlstest::SPKIFiles::Get();
    ASSERT_TRUE(pki.m_bReady);
    ASSERT_TRUE(instance.m_folder.WriteFile("server-key.txt", ServerKey() + "\n"));

    CPushStandIn standIn(testsupport::PushStandInScript(TestsFolder()),
                         {"--cert", pki.Path("server.pem"), "--key", pki.Path("server.key"), "--host", "127.0.0.1",
                          "--sender", std::to_string(SENDER), "--server-key-file",
                          instance.m_folder.Path("server-key.txt")},
                         {"ip", "netns", "exec", instance.m_ns.Name()});
    ASSERT_TRUE(standIn.Start()) << standIn.Output();
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml",
                                            Parameters(true, standIn.Port(), pki.Path("ca.pem"))));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    const std::string connect = std::string("action=connect&appname=") + APPLICATION + "&token=" + TOKEN;
    // Nobody identified: the challenge, and no push connection.
    EXPECT_EQ("401", Status(PostFcm(instance, "", connect)));
    EXPECT_EQ(0, standIn.Count("connection"));

    // alice's monitor registers its token: the server logs in at the push server and introduces
    // itself to the token.
    EXPECT_EQ("OK 200", PostFcm(instance, "alice:secret", connect));
    ASSERT_TRUE(standIn.WaitForCount("bound", 1)) << standIn.Output();
    std::vector<SPushEvent> auth = standIn.Events("auth");
    ASSERT_EQ(1u, auth.size());
    EXPECT_TRUE(auth[0].Flag(L"accepted")) << auth[0].m_sJSON;
    EXPECT_EQ(std::to_string(SENDER) + "@fcm.googleapis.com", auth[0].Text(L"identity"));
    ASSERT_TRUE(WaitForDelivered(standIn, TOKEN, "vuz:MaintenanceMessage")) << standIn.Output();
    // Registering again changes nothing; bob may not take the token over.
    EXPECT_EQ("OK 200", PostFcm(instance, "alice:secret", connect));
    EXPECT_EQ("Forbidden 403", PostFcm(instance, "bob:other", connect));

    // The monitor answers through the push server: its attributes, its login and Ready.
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = L"Mobile Monitor";
    attributes.m_wsVersion = L"6.5";
    CMonitorIdentification identification;
    identification.m_wsUserName = L"alice";
    identification.m_wsPassword = L"secret";
    Upstream(standIn, TOKEN, Text(attributes));
    Upstream(standIn, TOKEN, Text(identification));
    ASSERT_TRUE(WaitForDelivered(standIn, TOKEN, "Set Monitor ID")) << standIn.Output();
    SMaintenanceMessage ready;
    ready.m_emtType = SMaintenanceMessage::MMT_READY;
    Upstream(standIn, TOKEN, Text(ready));

    // A device comes: the monitor hears of it through the push server.
    bool registered = false;
    instance.m_ns.RunInside([&]() {
        CPeer device;
        SMaintenanceMessage deviceAttributes;
        deviceAttributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        deviceAttributes.m_wsApplicationName = L"Device Program";
        deviceAttributes.m_wsVersion = L"6.5";
        registered = device.Send(Frame(Text(deviceAttributes)) + Frame(devicetest::ConfigMessage(DEVICE)) +
                                 Frame(devicetest::StatusMessage(DEVICE, L"Gate camera"))) &&
                     ServerHasRead(device);
        registered = registered && WaitForDelivered(standIn, TOKEN, "Gate camera");
    });
    EXPECT_TRUE(registered) << standIn.Output();
    EXPECT_TRUE(AnyHolds(DeliveredTo(standIn, TOKEN), "vuz:CaptureDeviceConfig"));
    // Every message reached the push server once.
    EXPECT_EQ(0, standIn.Count("duplicate"));

    // An upstream message of a token nobody registered goes nowhere.
    Upstream(standIn, "stranger", Text(identification));
    ASSERT_TRUE(standIn.WaitForCount("client-ack", 4)) << standIn.Output();

    EXPECT_EQ("OK 200", PostFcm(instance, "alice:secret",
                                std::string("action=disconnect&appname=") + APPLICATION + "&token=" + TOKEN));
    std::string log = StopAndReadLogs(instance);
    EXPECT_NE(std::string::npos, log.find("Connecting to a device as an FCM client")) << log;
    EXPECT_NE(std::string::npos, log.find("FCM message from device but no context")) << log;
    EXPECT_NE(std::string::npos, log.find("FCM token registered by another user")) << log;
    EXPECT_EQ(std::string::npos, log.find(ServerKey())) << "the server key reached the log";
    EXPECT_EQ(std::string::npos, instance.m_server.Output().find(ServerKey()));
}

// Without a push account nothing connects anywhere: the start-up says push is off, and a
// registration is refused.
TEST(ServerProgramPush, WithoutAnAccountPushStaysOff)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    REQUIRE_TOOL("curl", "curl");
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(false, 0, "")));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    EXPECT_EQ("Bad Request 400",
              PostFcm(instance, "alice:secret", std::string("action=connect&appname=") + APPLICATION + "&token=t"));
    std::string log = StopAndReadLogs(instance);
    std::string all = log + instance.m_server.Output();
    EXPECT_EQ(1, CountOccurrences(all, "Push messaging is off")) << all;
    EXPECT_NE(std::string::npos, log.find("Missing server parameters for FCM application")) << log;
}

// Label "threads": ServerProgramPush.APushMonitorSpeaksForNoDeviceAndHoldsAFewTokens
// alice's monitor application, logged in through its push token, sends what only a device may
// send about the device (a change of its records, a list of its recordings for the server's
// backups, a web answer): the server refuses each, as from any connection that is not the
// device's. alice registers tokens up to the bound; the next one is refused with its status,
// while bob registers his own.
TEST(ServerProgramPush, APushMonitorSpeaksForNoDeviceAndHoldsAFewTokens)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    REQUIRE_TOOL("curl", "curl");
    const std::string missing = testsupport::PushStandInMissing(TestsFolder());
    if (!missing.empty())
        GTEST_SKIP() << missing;
    tlstest::SPKIFiles& pki = tlstest::SPKIFiles::Get();
    ASSERT_TRUE(pki.m_bReady);
    ASSERT_TRUE(instance.m_folder.WriteFile("server-key.txt", ServerKey() + "\n"));
    CPushStandIn standIn(testsupport::PushStandInScript(TestsFolder()),
                         {"--cert", pki.Path("server.pem"), "--key", pki.Path("server.key"), "--host", "127.0.0.1",
                          "--sender", std::to_string(SENDER), "--server-key-file",
                          instance.m_folder.Path("server-key.txt")},
                         {"ip", "netns", "exec", instance.m_ns.Name()});
    ASSERT_TRUE(standIn.Start()) << standIn.Output();
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml",
                                            Parameters(true, standIn.Port(), pki.Path("ca.pem"))));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    const std::string connect = std::string("action=connect&appname=") + APPLICATION + "&token=";
    ASSERT_EQ("OK 200", PostFcm(instance, "alice:secret", connect + TOKEN));
    ASSERT_TRUE(WaitForDelivered(standIn, TOKEN, "vuz:MaintenanceMessage")) << standIn.Output();
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = L"Mobile Monitor";
    attributes.m_wsVersion = L"6.5";
    CMonitorIdentification identification;
    identification.m_wsUserName = L"alice";
    identification.m_wsPassword = L"secret";
    Upstream(standIn, TOKEN, Text(attributes));
    Upstream(standIn, TOKEN, Text(identification));
    ASSERT_TRUE(WaitForDelivered(standIn, TOKEN, "Set Monitor ID")) << standIn.Output();

    bool done = false;
    instance.m_ns.RunInside([&]() {
        CPeer device;
        SMaintenanceMessage deviceAttributes;
        deviceAttributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        deviceAttributes.m_wsApplicationName = L"Device Program";
        deviceAttributes.m_wsVersion = L"6.5";
        ASSERT_TRUE(device.Send(Frame(Text(deviceAttributes)) + Frame(devicetest::ConfigMessage(DEVICE)) +
                                Frame(devicetest::StatusMessage(DEVICE, L"Gate camera"))) &&
                    ServerHasRead(device));
        ASSERT_TRUE(WaitForDelivered(standIn, TOKEN, "Gate camera")) << standIn.Output();
        const SMonitorMessage::EMessageType types[] = {SMonitorMessage::MT_DYNAMIC_INPUT_PORT_DEFINITION,
                                                       SMonitorMessage::MT_MEDIA_FILES_LIST,
                                                       SMonitorMessage::MT_WEB_CONTENT};
        int acks = standIn.Count("client-ack");
        for (SMonitorMessage::EMessageType type : types)
        {
            SMonitorMessage forged;
            forged.m_emtType = type;
            forged.m_iDeviceID = DEVICE;
            forged.m_wsName = L"forged port";
            forged.m_iReceiveToken = 1;
            Upstream(standIn, TOKEN, Text(forged));
        }
        ASSERT_TRUE(standIn.WaitForCount("client-ack", acks + 3)) << standIn.Output();
        // The device's connection stays until the server has handled them.
        EXPECT_TRUE(ServerHasRead(device));
        done = true;
    });
    ASSERT_TRUE(done);

    // Tokens of one user and application are bounded; another user's are not touched by it.
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ("OK 200", PostFcm(instance, "alice:secret", connect + "alice-extra-" + std::to_string(i))) << i;
    EXPECT_EQ("Too many push tokens for this user 429", PostFcm(instance, "alice:secret", connect + "alice-ninth"));
    EXPECT_EQ("OK 200", PostFcm(instance, "alice:secret", connect + TOKEN)) << "a known token is no new one";
    EXPECT_EQ("OK 200", PostFcm(instance, "bob:other", connect + "bobs-token"));

    std::string log = StopAndReadLogs(instance);
    size_t rejected = 0;
    for (size_t at = log.find("Monitor message rejected because of no device context"); at != std::string::npos;
         at = log.find("Monitor message rejected because of no device context", at + 1))
        ++rejected;
    EXPECT_EQ(3u, rejected) << log;
    EXPECT_NE(std::string::npos, log.find("FCM token refused: the user holds the most tokens of the application"))
        << log;
}
