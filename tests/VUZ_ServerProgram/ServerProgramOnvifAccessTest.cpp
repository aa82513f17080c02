// Who may use the ONVIF front of the real server, as hostile callers try it: raw SOAP sent on
// keep-alive connections from several loopback addresses of the server's namespace, with no
// credentials, wrong passwords (WS-Security text and digest tokens, HTTP Basic and Digest),
// loops of guesses, replayed tokens and HTTP Digest headers, and a flood of fresh tokens. The
// device (a camera with a PTZ engine and two relays) shows what reached it as the commands it
// receives. onvif-util, which keeps one nonce for all its requests, reads the device's profiles
// and stream address again and again.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Connections/HttpAuthorization.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Network/NetworkNamespace.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/SHA1Hash.h"
#include "VUZ_ServerProgram/InteractiveProcess.h"
#include "VUZ_ServerProgram/OnvifClientSupport.h"
#include "VUZ_ServerProgram/PacketTap.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/MaintenanceMessage.h"

using namespace servertest;
using namespace onviftest;

namespace
{

const std::string DEVICE_NS = "http://www.onvif.org/ver10/device/wsdl";
const std::string MEDIA_NS = "http://www.onvif.org/ver10/media/wsdl";
const std::string PTZ_NS = "http://www.onvif.org/ver20/ptz/wsdl";
const std::string DEVICEIO_NS = "http://www.onvif.org/ver10/deviceio/wsdl";
const std::string SCHEMA_NS = "http://www.onvif.org/ver10/schema";
const std::string PATH = "/onvif/device_7";

// Unlisted users refused; the public may do anything with device 7, as may viewer and the
// users whose guesses the tests make; watcher may only watch it.
const char ACCESS_PARAMETERS[] =
    "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:AccessPermissionTables>"
    "<vuz:AllowUnlistedUsers>False</vuz:AllowUnlistedUsers>"
    "<vuz:UserPasswordTable>"
    "<vuz:UserPasswordEntry vuz:UserName=\"viewer\" vuz:Password=\"Cam3ra-pass\"/>"
    "<vuz:UserPasswordEntry vuz:UserName=\"watcher\" vuz:Password=\"Watch-pass\"/>"
    "<vuz:UserPasswordEntry vuz:UserName=\"ann\" vuz:Password=\"Ann-pass\"/>"
    "<vuz:UserPasswordEntry vuz:UserName=\"bob\" vuz:Password=\"Bob-pass\"/>"
    "<vuz:UserPasswordEntry vuz:UserName=\"cid\" vuz:Password=\"Cid-pass\"/>"
    "<vuz:UserPasswordEntry vuz:UserName=\"dan\" vuz:Password=\"Dan-pass\"/>"
    "<vuz:UserPasswordEntry vuz:UserName=\"eve\" vuz:Password=\"Eve-pass\"/>"
    "</vuz:UserPasswordTable>"
    "<vuz:DefaultDeviceAccessPermissionsTable>"
    "<vuz:AccessPermissionEntry vuz:DeviceID=\"7\" vuz:DeviceAccessLevel=\"Administrative\"/>"
    "</vuz:DefaultDeviceAccessPermissionsTable>"
    "<vuz:UserDeviceAccessPermissionsTable>"
    "<vuz:AccessPermissionEntry vuz:DeviceAccessLevel=\"Passive\">"
    "<vuz:UserName>watcher</vuz:UserName><vuz:DeviceID>7</vuz:DeviceID></vuz:AccessPermissionEntry>"
#define ADMINISTRATOR_OF_7(name)                                                                                      \
    "<vuz:AccessPermissionEntry vuz:DeviceAccessLevel=\"Administrative\">"                                            \
    "<vuz:UserName>" name "</vuz:UserName><vuz:DeviceID>7</vuz:DeviceID></vuz:AccessPermissionEntry>"
    ADMINISTRATOR_OF_7("viewer") ADMINISTRATOR_OF_7("ann") ADMINISTRATOR_OF_7("bob") ADMINISTRATOR_OF_7("cid")
    ADMINISTRATOR_OF_7("dan") ADMINISTRATOR_OF_7("eve")
#undef ADMINISTRATOR_OF_7
    "</vuz:UserDeviceAccessPermissionsTable>"
    "</vuz:AccessPermissionTables></vuz:ServerParameters>";

std::string Base64(const std::string& bytes)
{
    std::vector<char> out(bytes.size() * 2 + 8);
    unsigned length = mu::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<unsigned>(bytes.size()), out.data(),
                                        static_cast<unsigned>(out.size()));
    return std::string(out.data(), length);
}

// The UTC time now with milliseconds, as onvif-util writes a token's Created.
std::string CreatedNow()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    mu::STimeComponents t;
    mu::GetTimeComponents(static_cast<unsigned long long>(now.tv_sec), t);
    char text[64];
    snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.m_iYear, t.m_iMonth, t.m_iDay, t.m_iHour,
             t.m_iMinute, t.m_iSecond, static_cast<int>(now.tv_usec / 1000));
    return text;
}

const char SECURITY_OPEN[] =
    "<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
    "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
    "<wsse:UsernameToken><wsse:Username>";
const char PROFILE[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0";

std::string DigestToken(const std::string& user, const std::string& password, const std::string& nonce,
                        const std::string& created)
{
    std::string all = nonce + created + password;
    unsigned char digest[20];
    mu::GetSha1Hash(all.data(), static_cast<unsigned>(all.size()), digest);
    return SECURITY_OPEN + user + "</wsse:Username><wsse:Password Type=\"" + PROFILE + "#PasswordDigest\">" +
           Base64(std::string(reinterpret_cast<char*>(digest), sizeof(digest))) + "</wsse:Password><wsse:Nonce>" +
           Base64(nonce) + "</wsse:Nonce><wsu:Created>" + created +
           "</wsu:Created></wsse:UsernameToken></wsse:Security>";
}

std::string DigestToken(const std::string& user, const std::string& password, const std::string& nonce)
{
    return DigestToken(user, password, nonce, CreatedNow());
}

std::string TextToken(const std::string& user, const std::string& password)
{
    return SECURITY_OPEN + user + "</wsse:Username><wsse:Password Type=\"" + PROFILE + "#PasswordText\">" + password +
           "</wsse:Password></wsse:UsernameToken></wsse:Security>";
}

std::string Envelope(const std::string& header, const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
           "<s:Header>" +
           header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

std::string Operation(const std::string& name, const std::string& uri, const std::string& content = "")
{
    return "<o:" + name + " xmlns:o=\"" + uri + "\" xmlns:tt=\"" + SCHEMA_NS + "\">" + content + "</o:" + name + ">";
}

// The operations whose refusal matters: a read, a relay switch, a camera move and an encoder
// change (the device offers 160x120, the encoder runs 320x240).
struct SOperation
{
    const char* m_szName;
    std::string m_sBody;
};
const SOperation OPERATIONS[] = {
    {"GetProfiles", Operation("GetProfiles", MEDIA_NS)},
    {"SetRelayOutputState",
     Operation("SetRelayOutputState", DEVICEIO_NS,
               "<o:RelayOutputToken>0</o:RelayOutputToken><o:LogicalState>active</o:LogicalState>")},
    {"ContinuousMove", Operation("ContinuousMove", PTZ_NS,
                                 "<o:ProfileToken>0</o:ProfileToken><o:Velocity><tt:PanTilt x=\"0.5\" y=\"0\"/>"
                                 "</o:Velocity>")},
    {"SetVideoEncoderConfiguration",
     Operation("SetVideoEncoderConfiguration", MEDIA_NS,
               "<o:Configuration token=\"0\"><tt:Name>Gate</tt:Name><tt:Encoding>H264</tt:Encoding>"
               "<tt:Resolution><tt:Width>160</tt:Width><tt:Height>120</tt:Height></tt:Resolution>"
               "</o:Configuration><o:ForcePersistence>true</o:ForcePersistence>")},
};

// One keep-alive HTTP connection to the server's port from an address of the namespace's
// loopback; requests go one after another.
class CHttpConnection
{
public:
    struct SReply
    {
        int m_iStatus = 0;
        std::string m_sHead;
        std::string m_sBody;
    };

    CHttpConnection(SServerInstance& instance, const std::string& source)
    {
        instance.m_ns.RunInside([&]() {
            m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, source.c_str(), &local.sin_addr);
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_port = htons(static_cast<uint16_t>(TCP_PORT));
            server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (m_fd >= 0 && (bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
                              connect(m_fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0))
            {
                close(m_fd);
                m_fd = -1;
            }
        });
    }
    ~CHttpConnection()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CHttpConnection(const CHttpConnection&) = delete;
    CHttpConnection& operator=(const CHttpConnection&) = delete;

    bool IsConnected() const { return m_fd >= 0; }

    // The reply's status, 0 when none came.
    int Post(const std::string& body, const std::string& authorization = "", const std::string& path = PATH,
             const std::string& type = "application/soap+xml; charset=utf-8")
    {
        std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:12654\r\nContent-Type: " + type +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        if (!authorization.empty())
            request += "Authorization: " + authorization + "\r\n";
        request += "\r\n" + body;
        m_reply = SReply();
        if (!SendAll(request) || !ReadReply())
            return 0;
        return m_reply.m_iStatus;
    }

    const SReply& Reply() const { return m_reply; }

    // The nonce of the last reply's Digest challenge, or empty.
    std::string ChallengeNonce() const
    {
        const std::string key = "WWW-Authenticate: Digest ";
        size_t at = m_reply.m_sHead.find(key);
        if (at == std::string::npos)
            return "";
        at = m_reply.m_sHead.find("nonce=\"", at);
        if (at == std::string::npos)
            return "";
        at += 7;
        return m_reply.m_sHead.substr(at, m_reply.m_sHead.find('"', at) - at);
    }

private:
    bool SendAll(const std::string& bytes)
    {
        size_t sent = 0;
        while (m_fd >= 0 && sent < bytes.size())
        {
            ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return m_fd >= 0;
    }

    bool Fill()
    {
        pollfd ready{m_fd, POLLIN, 0};
        if (m_fd < 0 || poll(&ready, 1, 20000) != 1)
            return false;
        char chunk[65536];
        ssize_t n = recv(m_fd, chunk, sizeof(chunk), 0);
        if (n <= 0)
            return false;
        m_sBuffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    bool ReadReply()
    {
        size_t end;
        while ((end = m_sBuffer.find("\r\n\r\n")) == std::string::npos)
            if (!Fill())
                return false;
        m_reply.m_sHead = m_sBuffer.substr(0, end + 2);
        m_sBuffer.erase(0, end + 4);
        m_reply.m_iStatus = std::atoi(m_reply.m_sHead.substr(9, 3).c_str());
        size_t length = 0;
        size_t at = m_reply.m_sHead.find("Content-Length: ");
        if (at != std::string::npos)
            length = static_cast<size_t>(std::atol(m_reply.m_sHead.c_str() + at + 16));
        while (m_sBuffer.size() < length)
            if (!Fill())
                return false;
        m_reply.m_sBody = m_sBuffer.substr(0, length);
        m_sBuffer.erase(0, length);
        return true;
    }

    int m_fd = -1;
    std::string m_sBuffer;
    SReply m_reply;
};

// An HTTP Digest answer to the server's challenge nonce for a POST to the device's path.
std::string DigestAuthorization(const std::string& user, const std::string& password, const std::string& nonce,
                                const std::string& count, const std::string& cnonce)
{
    SHttpAuthorization answer;
    answer.m_sUserName = user;
    answer.m_sRealm = "user@127.0.0.1";
    answer.m_sNonce = nonce;
    answer.m_sUri = PATH;
    answer.m_sQop = "auth";
    answer.m_sNc = count;
    answer.m_sCNonce = cnonce;
    std::string response;
    answer.GetPasswordDigest("POST", password, response);
    return "Digest username=\"" + user + "\", realm=\"user@127.0.0.1\", nonce=\"" + nonce + "\", uri=\"" + PATH +
           "\", qop=auth, nc=" + count + ", cnonce=\"" + cnonce + "\", response=\"" + response + "\"";
}

std::string Basic(const std::string& user, const std::string& password)
{
    return "Basic " + Base64(user + ":" + password);
}

// Device 7 as a device program sends it: one camera (320x240 running, 160x120 offered too)
// moved by one PTZ engine, and two relays.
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
    configuration.m_wsHardwareID = L"00A0C9F1E2D6";
    configuration.m_wsDeviceModel = L"PT-IO";
    configuration.m_iNumVideoChannels = 1;
    configuration.m_vImageSizes = {CCaptureDeviceConfiguration::SImageSize(L"QQVGA", 160, 120, 25),
                                   CCaptureDeviceConfiguration::SImageSize(L"QVGA", 320, 240, 25)};
    configuration.m_iMaxVideoFrameRate = 25;
    configuration.m_iMaxVideoBitrate = 1000000;
    configuration.m_vPtzEngines.resize(1);
    configuration.m_vPtzEngines[0].m_iVideoChannel = 0;
    configuration.m_vOutputPorts.resize(2);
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
    status.m_vPtzEngines.resize(1);
    status.m_vPtzEngines[0].m_wsName = L"Gate dome";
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

// The server with device 7 registered.
class CAccessServer
{
public:
    // The public level of device 7 may be another one than "Administrative".
    bool Start(SServerInstance& instance, const std::string& publicLevel = "Administrative")
    {
        std::string parameters = ACCESS_PARAMETERS;
        const std::string level = "vuz:DeviceID=\"7\" vuz:DeviceAccessLevel=\"Administrative\"";
        parameters.replace(parameters.find(level), level.size(),
                           "vuz:DeviceID=\"7\" vuz:DeviceAccessLevel=\"" + publicLevel + "\"");
        if (!instance.m_folder.MakeFolder("Data") ||
            !instance.m_folder.WriteFile("Data/ServerParameters.xml", parameters) ||
            !instance.m_server.Start(instance.m_ns.Name(), {}) || !instance.m_ns.WaitForServerPorts(START_SECONDS))
            return false;
        bool registered = false;
        instance.m_ns.RunInside([&]() {
            m_pDevice.reset(new CPeer());
            registered = RegisterDevice(*m_pDevice);
        });
        return registered;
    }

    // The commands the device received after the mark, once everything sent before a test
    // message behind them has been read.
    std::vector<std::string> CommandsSince(size_t mark, size_t expected = 0)
    {
        if (expected)
            m_pDevice->WaitFor([&]() { return Commands(m_pDevice->Text().substr(mark)).size() >= expected; }, 10000);
        ServerHasRead(*m_pDevice);
        return Commands(m_pDevice->Text().substr(mark));
    }

    std::unique_ptr<CPeer> m_pDevice;
};

std::string Describe(const CHttpConnection& connection)
{
    return connection.Reply().m_sHead + "\n" + connection.Reply().m_sBody;
}

} // namespace

TEST(ServerProgramOnvifAccess, CallersWithoutOrWithFailedCredentialsGetTheFaultAndReachNothing)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    CAccessServer server;
    ASSERT_TRUE(server.Start(instance)) << instance.m_server.Output();

    // A challenge nonce for the Digest answers with a wrong password.
    CHttpConnection asker(instance, "127.0.0.1");
    ASSERT_TRUE(asker.IsConnected());
    ASSERT_EQ(401, asker.Post(Envelope("", OPERATIONS[0].m_sBody)));
    std::string nonce = asker.ChallengeNonce();
    ASSERT_FALSE(nonce.empty()) << Describe(asker);

    // Each kind of caller from an address of its own, so that no address is held.
    int serial = 0;
    const struct
    {
        const char* m_szCaller;
        const char* m_szSource;
        std::function<std::string(const std::string&)> m_fnHeader;
        std::function<std::string()> m_fnAuthorization;
        int m_iStatus;
        const char* m_szSubcode;
    } callers[] = {
        {"no credentials", "127.0.0.2", [](const std::string&) { return std::string(); },
         [] { return std::string(); }, 401, "ter:NotAuthorized"},
        {"a wrong text password", "127.0.0.3", [](const std::string&) { return TextToken("viewer", "Wrong-pass"); },
         [] { return std::string(); }, 400, "wsse:FailedAuthentication"},
        {"a wrong digest password", "127.0.0.4",
         [&](const std::string&) { return DigestToken("viewer", "Wrong-pass", "n" + std::to_string(++serial)); },
         [] { return std::string(); }, 400, "wsse:FailedAuthentication"},
        {"an unlisted user's digest", "127.0.0.4",
         [&](const std::string&) { return DigestToken("mallory", "Cam3ra-pass", "n" + std::to_string(++serial)); },
         [] { return std::string(); }, 400, "wsse:FailedAuthentication"},
        {"a wrong Basic password", "127.0.0.5", [](const std::string&) { return std::string(); },
         [] { return Basic("viewer", "Wrong-pass"); }, 401, "ter:NotAuthorized"},
        {"a wrong Digest password", "127.0.0.6", [](const std::string&) { return std::string(); },
         [&] { return DigestAuthorization("viewer", "Wrong-pass", nonce, "00000001", "c" + std::to_string(++serial)); },
         401, "ter:NotAuthorized"},
    };
    size_t mark = server.m_pDevice->Mark();
    for (const auto& caller : callers)
    {
        CHttpConnection connection(instance, caller.m_szSource);
        ASSERT_TRUE(connection.IsConnected()) << caller.m_szSource;
        for (const SOperation& operation : OPERATIONS)
        {
            SCOPED_TRACE(std::string(caller.m_szCaller) + ": " + operation.m_szName);
            std::string request = Envelope(caller.m_fnHeader(operation.m_szName), operation.m_sBody);
            EXPECT_EQ(caller.m_iStatus, connection.Post(request, caller.m_fnAuthorization()))
                << Describe(connection);
            EXPECT_TRUE(Has(connection.Reply().m_sBody, std::string(">") + caller.m_szSubcode + "<"))
                << Describe(connection);
            EXPECT_EQ(caller.m_iStatus == 401,
                      Has(connection.Reply().m_sHead, "WWW-Authenticate: Digest realm=\"user@127.0.0.1\",qop=\"auth\""))
                << Describe(connection);
        }
    }
    EXPECT_TRUE(server.CommandsSince(mark).empty()) << server.m_pDevice->Text().substr(mark);

    // A user whose credentials are fine but whose level is too low is told so.
    CHttpConnection owner(instance, "127.0.0.1");
    for (const SOperation& operation : OPERATIONS)
    {
        EXPECT_EQ(400, owner.Post(Envelope(DigestToken("watcher", "Watch-pass", "w" + std::to_string(++serial)),
                                           operation.m_sBody)))
            << operation.m_szName;
        EXPECT_TRUE(Has(owner.Reply().m_sBody, ">ter:NotAuthorized<")) << Describe(owner);
        EXPECT_FALSE(Has(owner.Reply().m_sBody, "could not be authenticated")) << Describe(owner);
    }
    EXPECT_TRUE(server.CommandsSince(mark).empty()) << server.m_pDevice->Text().substr(mark);

    // The encoder kept its size; the owner's relay switch reaches the device, and so does a
    // client that answers the Digest challenge (curl).
    EXPECT_EQ(200, owner.Post(Envelope(DigestToken("viewer", "Cam3ra-pass", "v1"),
                                       Operation("GetVideoEncoderConfiguration", MEDIA_NS,
                                                 "<o:ConfigurationToken>0</o:ConfigurationToken>"))))
        << Describe(owner);
    EXPECT_TRUE(Has(owner.Reply().m_sBody, "Width>320</")) << Describe(owner);
    EXPECT_EQ(200, owner.Post(Envelope(DigestToken("viewer", "Cam3ra-pass", "v2"), OPERATIONS[1].m_sBody)))
        << Describe(owner);
    ASSERT_TRUE(instance.m_folder.WriteFile("relay.xml", Envelope("", OPERATIONS[1].m_sBody)));
    EXPECT_EQ("200", Capture("ip netns exec " + instance.m_ns.Name() +
                             " curl -s --max-time 20 --digest -u viewer:Cam3ra-pass -o /dev/null -w '%{http_code}' "
                             "-H 'Content-Type: application/soap+xml' --data-binary @" +
                             instance.m_folder.Path("relay.xml") + " http://127.0.0.1:12654" + PATH));
    std::vector<std::string> commands = server.CommandsSince(mark, 2);
    ASSERT_EQ(2u, commands.size()) << server.m_pDevice->Text().substr(mark);
    for (const std::string& command : commands)
        EXPECT_TRUE(Has(command, "vuz:Type=\"Set Port Value\"")) << command;

    std::string logs = StopAndReadLogs(instance);
    EXPECT_FALSE(Has(logs, "Cam3ra-pass"));
    EXPECT_FALSE(Has(logs, "Wrong-pass"));
}

TEST(ServerProgramOnvifAccess, OnvifGuessesCountInTheServersLoginLimit)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    CAccessServer server;
    ASSERT_TRUE(server.Start(instance)) << instance.m_server.Output();
    const std::string information = Operation("GetDeviceInformation", DEVICE_NS);

    // Five wrong guesses on one connection, whatever the kind of credentials, hold the user on
    // that address: the right password is refused there, through ONVIF and through the hub's
    // own login, and still works from another address.
    int serial = 0;
    std::string nonce;
    const struct
    {
        const char* m_szKind;
        const char* m_szUser;
        const char* m_szPassword;
        const char* m_szSource;
        std::function<int(CHttpConnection&, const std::string&, const std::string&)> m_fnTry;
    } kinds[] = {
        {"text token", "ann", "Ann-pass", "127.0.0.2",
         [&](CHttpConnection& c, const std::string& user, const std::string& password) {
             return c.Post(Envelope(TextToken(user, password), information));
         }},
        {"digest token", "bob", "Bob-pass", "127.0.0.3",
         [&](CHttpConnection& c, const std::string& user, const std::string& password) {
             return c.Post(Envelope(DigestToken(user, password, "g" + std::to_string(++serial)), information));
         }},
        {"Basic", "cid", "Cid-pass", "127.0.0.4",
         [&](CHttpConnection& c, const std::string& user, const std::string& password) {
             return c.Post(Envelope("", information), Basic(user, password));
         }},
        {"Digest", "dan", "Dan-pass", "127.0.0.5",
         [&](CHttpConnection& c, const std::string& user, const std::string& password) {
             if (nonce.empty())
             {
                 c.Post(Envelope("", information));
                 nonce = c.ChallengeNonce();
             }
             ++serial;
             return c.Post(Envelope("", information),
                           DigestAuthorization(user, password, nonce, "00000001", "c" + std::to_string(serial)));
         }},
    };
    for (const auto& kind : kinds)
    {
        SCOPED_TRACE(kind.m_szKind);
        CHttpConnection guesser(instance, kind.m_szSource);
        ASSERT_TRUE(guesser.IsConnected());
        for (int i = 0; i < 5; ++i)
        {
            int status = kind.m_fnTry(guesser, kind.m_szUser, "guess-" + std::to_string(i));
            EXPECT_TRUE(status == 400 || status == 401) << Describe(guesser);
        }
        int status = kind.m_fnTry(guesser, kind.m_szUser, kind.m_szPassword);
        EXPECT_TRUE(status == 400 || status == 401) << Describe(guesser);
        EXPECT_FALSE(Has(guesser.Reply().m_sBody, "GetDeviceInformationResponse")) << Describe(guesser);
        // The hub's own pages refuse the same login from there.
        std::string hub = Capture("ip netns exec " + instance.m_ns.Name() + " curl -s --max-time 20 --interface " +
                                  kind.m_szSource + " -u " + kind.m_szUser + ":" + kind.m_szPassword +
                                  " -o /dev/null -w '%{http_code}' -d 'device_id=7&index=1&value=1' "
                                  "http://127.0.0.1:12654/command/setportvalue");
        EXPECT_EQ("401", hub);
        CHttpConnection other(instance, "127.0.0.1");
        nonce.clear();
        EXPECT_EQ(200, kind.m_fnTry(other, kind.m_szUser, kind.m_szPassword)) << Describe(other);
        nonce.clear();
    }

    // A user held for wrong Basic passwords on the hub's command endpoint gets no further
    // through ONVIF.
    for (int i = 0; i < 5; ++i)
        Capture("ip netns exec " + instance.m_ns.Name() +
                " curl -s --max-time 20 --interface 127.0.0.6 -u eve:guess -o /dev/null "
                "-d 'device_id=7&index=1&value=1' "
                "http://127.0.0.1:12654/command/setportvalue");
    CHttpConnection held(instance, "127.0.0.6");
    EXPECT_EQ(400, held.Post(Envelope(DigestToken("eve", "Eve-pass", "e1"), information))) << Describe(held);
    EXPECT_EQ(400, held.Post(Envelope(TextToken("eve", "Eve-pass"), information))) << Describe(held);
    EXPECT_EQ(401, held.Post(Envelope("", information), Basic("eve", "Eve-pass"))) << Describe(held);

    // Names sprayed from one address hold the address: there even viewer is refused.
    CHttpConnection sprayer(instance, "127.0.0.7");
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(400, sprayer.Post(Envelope(TextToken("user" + std::to_string(i), "x"), information)));
    EXPECT_EQ(400, sprayer.Post(Envelope(DigestToken("viewer", "Cam3ra-pass", "s1"), information)))
        << Describe(sprayer);
    CHttpConnection owner(instance, "127.0.0.1");
    EXPECT_EQ(200, owner.Post(Envelope(DigestToken("viewer", "Cam3ra-pass", "s2"), information))) << Describe(owner);

    std::string logs = StopAndReadLogs(instance);
    EXPECT_TRUE(Has(logs, "Too many failed logins")) << logs;
    EXPECT_TRUE(Has(logs, "Too many failed logins from the address")) << logs;
    EXPECT_TRUE(Has(logs, "User rejected after too many failed logins")) << logs;
}

TEST(ServerProgramOnvifAccess, ATokenIsTakenOnceAndAFloodOfFreshTokensPushesNoneOut)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    // Only a user may read the device: a token that is refused gets nothing.
    CAccessServer server;
    ASSERT_TRUE(server.Start(instance, "Searchable")) << instance.m_server.Output();
    const std::string information = Operation("GetDeviceInformation", DEVICE_NS);

    // viewer's token is taken once; the same nonce with a fresh Created is a new token.
    CHttpConnection owner(instance, "127.0.0.1");
    const std::string created = CreatedNow();
    const std::string token = DigestToken("viewer", "Cam3ra-pass", "kept-nonce", created);
    EXPECT_EQ(200, owner.Post(Envelope(token, information))) << Describe(owner);
    EXPECT_EQ(400, owner.Post(Envelope(token, information))) << Describe(owner);
    EXPECT_TRUE(Has(owner.Reply().m_sBody, "wsse:FailedAuthentication")) << Describe(owner);
    std::string again = CreatedNow();
    while (again == created)
        again = CreatedNow();
    EXPECT_EQ(200, owner.Post(Envelope(DigestToken("viewer", "Cam3ra-pass", "kept-nonce", again), information)))
        << Describe(owner);

    // A captured HTTP Digest header does not carry another body: the relay switch sent with
    // the header of a read is refused and reaches nothing; the next count is taken.
    ASSERT_EQ(401, owner.Post(Envelope("", information)));
    std::string nonce = owner.ChallengeNonce();
    ASSERT_FALSE(nonce.empty());
    std::string captured = DigestAuthorization("viewer", "Cam3ra-pass", nonce, "00000001", "0a4f113b");
    EXPECT_EQ(200, owner.Post(Envelope("", information), captured)) << Describe(owner);
    size_t mark = server.m_pDevice->Mark();
    CHttpConnection attacker(instance, "127.0.0.3");
    EXPECT_EQ(401, attacker.Post(Envelope("", OPERATIONS[1].m_sBody), captured)) << Describe(attacker);
    EXPECT_TRUE(server.CommandsSince(mark).empty()) << server.m_pDevice->Text().substr(mark);
    EXPECT_EQ(200, owner.Post(Envelope("", OPERATIONS[1].m_sBody),
                              DigestAuthorization("viewer", "Cam3ra-pass", nonce, "00000002", "0a4f113b")))
        << Describe(owner);
    EXPECT_EQ(1u, server.CommandsSince(mark, 1).size());

    // Another valid user sends 8,200 fresh tokens in a row; viewer's token stays refused. On a
    // loaded machine the flood may outlast the server's silence time-out: the device speaks
    // meanwhile as a live one does, so that its service stays.
    CHttpConnection flooder(instance, "127.0.0.2");
    int answered = 0;
    std::string firstRefusal;
    const auto floodStart = std::chrono::steady_clock::now();
    auto deviceSpoke = floodStart;
    for (int i = 0; i < 8200; ++i)
    {
        if (std::chrono::steady_clock::now() - deviceSpoke > std::chrono::seconds(10))
        {
            EXPECT_TRUE(ServerHasRead(*server.m_pDevice));
            deviceSpoke = std::chrono::steady_clock::now();
        }
        int status = flooder.Post(Envelope(DigestToken("ann", "Ann-pass", "flood-" + std::to_string(i)), information));
        if (status == 200)
            ++answered;
        else if (firstRefusal.empty())
            firstRefusal = "request " + std::to_string(i) + " after " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::steady_clock::now() - floodStart)
                                              .count()) +
                           " s: status " + std::to_string(status) + "\n" + Describe(flooder);
    }
    EXPECT_EQ(8200, answered) << firstRefusal;
    // The owner's connection sat idle through the flood, as long as that took: the server may
    // have closed it meanwhile, so the check asks on a new one.
    CHttpConnection later(instance, "127.0.0.1");
    EXPECT_EQ(400, later.Post(Envelope(token, information))) << Describe(later);
    EXPECT_TRUE(Has(later.Reply().m_sBody, "wsse:FailedAuthentication")) << Describe(later);

    std::string logs = StopAndReadLogs(instance);
    EXPECT_TRUE(Has(logs, "User rejected with replayed password digest")) << logs;
    EXPECT_TRUE(Has(logs, "User rejected with a replayed HTTP digest")) << logs;
}

namespace
{

// The text of each element of the local name in the XML, whatever its prefix, in order.
std::vector<std::string> ElementTexts(const std::string& xml, const std::string& name)
{
    std::vector<std::string> texts;
    for (size_t at = xml.find(name); at != std::string::npos; at = xml.find(name, at + 1))
    {
        size_t open = xml.rfind('<', at);
        if (open == std::string::npos || xml[open + 1] == '/' || at + name.size() >= xml.size())
            continue;
        std::string prefix = xml.substr(open + 1, at - open - 1);
        char after = xml[at + name.size()];
        if ((!prefix.empty() && (prefix.back() != ':' || prefix.find_first_of(" \t\r\n<>/\"=") != std::string::npos)) ||
            (after != '>' && after != ' ' && after != '/'))
            continue;
        size_t textStart = xml.find('>', at);
        size_t textEnd = textStart == std::string::npos ? std::string::npos : xml.find('<', textStart);
        if (textEnd != std::string::npos && xml[textStart - 1] != '/')
            texts.push_back(xml.substr(textStart + 1, textEnd - textStart - 1));
    }
    return texts;
}

// The nonce and Created text of each WS-Security token in a client's byte stream, in order:
// the stream is cut at each mention of the token's element, and a piece with one nonce and one
// Created time is a token.
std::vector<std::pair<std::string, std::string>> UsernameTokens(const std::string& stream)
{
    std::vector<std::pair<std::string, std::string>> tokens;
    for (size_t at = stream.find("UsernameToken"); at != std::string::npos;)
    {
        size_t next = stream.find("UsernameToken", at + 1);
        std::string piece = stream.substr(at, next == std::string::npos ? std::string::npos : next - at);
        std::vector<std::string> nonce = ElementTexts(piece, "Nonce");
        std::vector<std::string> created = ElementTexts(piece, "Created");
        if (nonce.size() == 1 && created.size() == 1)
            tokens.emplace_back(nonce[0], created[0]);
        at = next;
    }
    return tokens;
}

// The lines of the server's debug log that hold the record's text.
std::vector<std::string> Records(const std::string& logs, const std::string& text)
{
    std::vector<std::string> records;
    for (size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1))
    {
        size_t start = logs.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        size_t end = logs.find('\n', at);
        records.push_back(logs.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        at = end;
    }
    return records;
}

// The value of a parameter in a debug log line (written as Name="value"); empty when it has none.
std::string ParameterOf(const std::string& record, const std::string& name)
{
    const std::string key = " " + name + "=\"";
    size_t at = record.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    return record.substr(at, record.find('"', at) - at);
}

} // namespace

// Label "threads": ServerProgramOnvifAccess.OnvifUtilKeepsOneNonceAndReadsTheProfilesAndStreamAddressAgainAndAgain
TEST(ServerProgramOnvifAccess, OnvifUtilKeepsOneNonceAndReadsTheProfilesAndStreamAddressAgainAndAgain)
{
    if (Capture("command -v onvif-util").empty())
        GTEST_SKIP() << "onvif-util is not installed (Debian package onvif-tools; scripts/test installs it)";
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    // onvif-util finds cameras by WS-Discovery: it runs in a namespace of its own joined to the
    // server's by an ethernet pair that carries the multicast group.
    CTestNetworkNamespace client;
    ASSERT_TRUE(client.IsCreated() && client.Ip("link set lo up"));
    const std::string side = "ip -n " + instance.m_ns.Name() + " ";
    const std::string peer = "ip -n " + client.Name() + " ";
    ASSERT_EQ(0, std::system((side + "link add eth0 type veth peer name eth0 netns " + client.Name() + " && " + side +
                              "addr add 10.77.0.1/24 dev eth0 && " + peer + "addr add 10.77.0.2/24 dev eth0")
                                 .c_str()));
    for (const std::string& end : {side, peer})
        ASSERT_EQ(0, std::system((end + "link set eth0 multicast on && " + end + "link set eth0 up && " + end +
                                  "route add 224.0.0.0/4 dev eth0")
                                     .c_str()));
    // Probers see the device; its media are the user's only.
    CAccessServer server;
    ASSERT_TRUE(server.Start(instance, "Passive")) << instance.m_server.Output();
    // The tap on the client's side keeps what onvif-util really sent.
    CPacketTap tap;
    ASSERT_TRUE(tap.Start(client, "eth0", TCP_PORT));

    // Every request of one session carries the same nonce with a fresh Created time, stamped
    // to the millisecond: two requests in one millisecond carry one token, which the server
    // takes once. A login so refused ends onvif-util, which then starts again; a command so
    // refused is given again in the same session. A word it does not know, sent behind a
    // command, is answered once the command's answer is written.
    const auto answered = [](const std::string& text) { return Has(text, "Unrecognized command"); };
    const std::vector<std::string> program = {"ip",     "netns", "exec", client.Name(), "stdbuf",    "-o0",
                                              "onvif-util", "-u", "viewer", "-p",      "Cam3ra-pass", "10.77.0.1"};
    std::unique_ptr<CInteractiveProcess> session;
    std::string refused;
    for (int attempt = 0; attempt < 20 && !session; ++attempt)
    {
        auto started = std::make_unique<CInteractiveProcess>();
        ASSERT_TRUE(started->Start(program));
        if (started->Send("fence") && started->WaitFor(0, answered, 40))
            session = std::move(started);
        else
        {
            started->Stop();
            refused += started->Output() + "\n";
        }
    }
    // The profiles and the stream address, three times over, each command given until it
    // was answered.
    const auto readAgainAndAgain = [&](CInteractiveProcess& onvifUtil) {
        EXPECT_TRUE(Has(onvifUtil.Output(), "successfully connected to host")) << onvifUtil.Output();
        EXPECT_TRUE(Has(onvifUtil.Output(), "serial: 7")) << onvifUtil.Output();
        int streamAddresses = 0;
        for (int round = 0; round < 3; ++round)
            for (const std::string command : {"get profiles", "get rtsp"})
            {
                std::string answer;
                for (int attempt = 0; attempt < 20 && (answer.empty() || Has(answer, "ERROR")); ++attempt)
                {
                    refused += answer;
                    size_t mark = onvifUtil.Output().size();
                    ASSERT_TRUE(onvifUtil.Send(command) && onvifUtil.Send("fence")) << onvifUtil.Output();
                    ASSERT_TRUE(onvifUtil.WaitFor(mark, answered, 40)) << onvifUtil.Output();
                    answer = onvifUtil.Output().substr(mark);
                }
                EXPECT_FALSE(Has(answer, "ERROR")) << command << ":\n" << onvifUtil.Output();
                if (command == "get profiles")
                    EXPECT_TRUE(Has(answer, "Token 0: ")) << answer;
                else
                    streamAddresses +=
                        CountOccurrences(answer, "rtsp://10.77.0.1:12654/stream/device_7_camera_1.sdp");
            }
        EXPECT_EQ(3, streamAddresses) << onvifUtil.Output();
        onvifUtil.Send("quit");
        onvifUtil.Stop();
    };
    EXPECT_TRUE(session) << refused;
    if (session)
        readAgainAndAgain(*session);
    tap.Stop();

    // Each token as often as it went on the wire.
    ASSERT_EQ(0u, tap.Dropped());
    std::map<std::pair<std::string, std::string>, int> sent;
    for (const std::string& stream : tap.Streams())
        for (const auto& token : UsernameTokens(stream))
            ++sent[token];
    ASSERT_FALSE(sent.empty());
    std::map<std::string, int> repeats;
    int allRepeats = 0;
    std::string wire;
    for (const auto& token : sent)
    {
        repeats[token.first.second] += token.second - 1;
        allRepeats += token.second - 1;
        wire += token.first.first + " " + token.first.second + " x" + std::to_string(token.second) + "\n";
    }
    // Every error was a refusal of the credentials, and each came from a token sent again.
    const int refusals = CountOccurrences(refused, "FailedAuthentication");
    EXPECT_EQ(CountOccurrences(refused, "ERROR"), refusals) << refused;
    EXPECT_LE(refusals, allRepeats) << refused << "Tokens sent:\n" << wire;

    // A token is refused as a replay only when onvif-util sent it again, as often as it did.
    std::string logs = StopAndReadLogs(instance);
    std::map<std::string, int> replays;
    for (const std::string& record : Records(logs, "User rejected with replayed password digest"))
        ++replays[ParameterOf(record, "Created")];
    for (const auto& replay : replays)
        EXPECT_LE(replay.second, repeats[replay.first]) << "Created " << replay.first << "\nTokens sent:\n" << wire
                                                        << logs;
    EXPECT_TRUE(Has(logs, "User accepted with digested password")) << logs;
}
