// The administration site's server-wide actions on the real server, with curl as the
// administrator's browser: a restart of the listeners while a device records (the set in
// progress ends whole and signed, and the recording goes on once the device is back), the
// disconnection of every client (they can connect again), and the settings file written at
// shutdown; and the TLS pair of the settings presented on the messaging port.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/ExternalTools.h"
#include "Data/SyncXML.h"
#include "Recording/DigitalSignature.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Support/MediaToolSupport.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/RecordedMedia.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/CaptureDeviceCommand.h"

using namespace servertest;

namespace
{

const int DEVICE = 5120;
const char PASS_PHRASE[] = "lifecycletestpassphrase12345678";
// MD5 of "secret", upper-case hexadecimal.
const char SECRET_HASH[] = "5EBE2294ECD0E0F08EAB7690D2A6EE69";
const std::string BASE = "http://127.0.0.1:" + std::to_string(TCP_PORT) + "/admin/";

// alice may record the device; the recordings are signed FLV sets; the administrator's
// password is "secret".
std::string Parameters(const std::string& recordings)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetNumUserDeviceAccessPermissionEntries(1);
    tables.SetUserDeviceAccessPermissionEntry(0, L"alice", DEVICE, EDAL_LEVEL_ACTIVE);
    CMediaRecorderConfiguration recorder;
    recorder.SetRootDir(std::wstring(recordings.begin(), recordings.end()));
    recorder.m_bSignFiles = true;
    recorder.m_iBufferSize = 1048576;
    recorder.m_eAudioVideoFileFormat = EMFF_FLV;
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    recorder.ToXML(root);
    CEasyXMLNode admin = root.AppendChild(L"vuz:ServerAdminSettings", g_wszProductNamespaceURI);
    admin.AppendChild(L"vuz:SignaturePassPhrase", g_wszProductNamespaceURI).SetTextValue(std::string(PASS_PHRASE));
    admin.AppendChild(L"vuz:AdminPasswordHash", g_wszProductNamespaceURI).SetTextValue(std::string(SECRET_HASH));
    std::string text;
    document.GetXML(text);
    return text;
}

class CDevice : public CMediaDevice
{
public:
    CDevice() : CMediaDevice(DEVICE, 1000000ULL, L"Dock camera") {}
};

// curl inside the namespace with the instance's cookie jar: headers and body, then the exit
// code of curl on a line of its own ("EXIT=52" for a connection closed without a reply).
std::string Curl(SServerInstance& instance, const std::string& arguments)
{
    std::string jar = instance.m_folder.Path("cookies.txt");
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 -b " + jar + " -c " + jar +
                   " " + arguments + " 2>&1; echo EXIT=$?");
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Logs the administrator in with the password; the session's request token (empty on
// failure).
std::string AdminLogIn(SServerInstance& instance, const std::string& password)
{
    std::string reply = Curl(instance, "-d 'password=" + password + "' " + BASE + "login");
    if (!Has(reply, "url=main_menu"))
        return std::string();
    std::string page = Curl(instance, BASE + "change_password_page");
    size_t at = page.find("name='token' value='");
    return at == std::string::npos ? std::string() : page.substr(at + 20, 32);
}

// Reads until the server ends the connection; false when it is still open at the deadline.
bool WaitForClose(CPeer& peer, int milliseconds = 10000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (peer.Read(50))
        if (std::chrono::steady_clock::now() > deadline)
            return false;
    return true;
}

SCaptureDeviceCommand StartRecording()
{
    SCaptureDeviceCommand command;
    command.m_ectType = SCaptureDeviceCommand::CT_START_RECORDING;
    command.m_iDeviceID = DEVICE;
    command.m_emrMachineRole = SCaptureDeviceCommand::MR_SERVER;
    command.m_iVideoChannel = 0;
    command.m_iAudioChannel = 0;
    return command;
}

// How many recordings the last "Media Recording Status" after the mark lists (-1: none came).
int ListedRecordings(const std::string& text, size_t from)
{
    size_t at = text.rfind("Media Recording Status");
    if (at == std::string::npos || at < from)
        return -1;
    size_t end = text.find("</vuz:Message>", at);
    std::string message = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return CountOccurrences(message, "<vuz:Recording ");
}

bool WaitForRecordings(CPeer& monitor, size_t from, int count)
{
    return monitor.WaitFor([&]() { return ListedRecordings(monitor.Text(), from) == count; });
}

std::vector<std::string> Find(const std::string& folder, const std::string& pattern)
{
    std::istringstream lines(
        Capture("find " + tooltest::Quote(folder) + " -name " + tooltest::Quote(pattern) + " | sort"));
    std::vector<std::string> files;
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty())
            files.push_back(line);
    return files;
}

// The set is whole: its companions are there, ffprobe reads every frame that was streamed
// and the signature holds for the file as it is.
void ExpectWholeSignedSet(const std::string& media, const std::string& sourceVideo, const std::string& sourceAudio)
{
    std::string base = media.substr(0, media.size() - 4);
    EXPECT_EQ(0, access((base + ".mfd").c_str(), F_OK)) << base;
    EXPECT_EQ(0, access((base + ".mif").c_str(), F_OK)) << base;
    ASSERT_TRUE(FileAppears(base + ".sig")) << base;
    std::string errors;
    EXPECT_EQ(0, tooltest::Run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + tooltest::Quote(media),
                               &errors));
    EXPECT_EQ(FrameHashes(sourceVideo, "v"), FrameHashes(media, "v")) << media;
    EXPECT_EQ(FrameHashes(sourceAudio, "a"), FrameHashes(media, "a")) << media;
    mediatest::TBytes file = mediatest::ReadFile(media);
    mediatest::TBytes signature = mediatest::ReadFile(base + ".sig");
    std::string publicKey;
    ASSERT_TRUE(digisign::GetPublicKeyText(PASS_PHRASE, publicKey));
    void* context = digisign::CreateSignatureContext();
    digisign::SignBuffer(context, file.data(), static_cast<int>(file.size()));
    EXPECT_TRUE(digisign::VerifySignature(context, publicKey, std::string(signature.begin(), signature.end())))
        << base;
}

class ServerProgramAdminLifecycle : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_INSTANCE_READY(m_instance);
        REQUIRE_TOOL("ffmpeg", "ffmpeg");
        REQUIRE_TOOL("ffprobe", "ffmpeg");
        REQUIRE_TOOL("curl", "curl");
        std::string why;
        if (!m_media.Make(m_dir, why))
            GTEST_SKIP() << why;
        m_sRecordings = m_instance.m_folder.Path("Data/Recordings");
        ASSERT_TRUE(m_instance.m_folder.MakeFolder("Data"));
        ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(m_sRecordings)));
    }
    void Start()
    {
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    }
    // A device and alice, made inside the namespace; alice has started a recording of the
    // device and the device was asked to stream.
    void ConnectAndRecord(std::unique_ptr<CDevice>& device, std::unique_ptr<CPeer>& alice, int listed = 0)
    {
        bool ran = m_instance.m_ns.RunInside([&]() {
            device.reset(new CDevice());
            alice.reset(new CPeer());
            ASSERT_TRUE(device->Register(0));
            ASSERT_TRUE(LogIn(*alice, L"alice"));
            if (listed == 0)
            {
                size_t mark = alice->Mark();
                SCaptureDeviceCommand start = StartRecording();
                ASSERT_TRUE(alice->Send(Frame(Text(start))));
                ASSERT_TRUE(WaitForRecordings(*alice, mark, 1)) << alice->Text();
            }
            else
                ASSERT_TRUE(WaitForRecordings(*alice, 0, listed)) << alice->Text();
            ASSERT_TRUE(device->Peer().WaitForText("Start Streaming")) << device->Peer().Text();
        });
        ASSERT_TRUE(ran);
    }

    SServerInstance m_instance;
    mediatest::CTempDir m_dir;
    CSourceMedia m_media;
    std::string m_sRecordings;
};

} // namespace

TEST_F(ServerProgramAdminLifecycle, ARestartFromTheSiteEndsTheRecordingWholeAndItGoesOn)
{
    Start();
    std::unique_ptr<CDevice> device;
    std::unique_ptr<CPeer> alice;
    ConnectAndRecord(device, alice);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(device->Stream(m_media, 0, 4.0));
    ASSERT_TRUE(ServerHasRead(device->Peer()));

    std::string token = AdminLogIn(m_instance, "secret");
    ASSERT_EQ(32u, token.size());
    // Without the token the restart is refused and nothing happens.
    EXPECT_TRUE(Has(Curl(m_instance, BASE + "restart_server"), "HTTP/1.1 403 Forbidden"));
    EXPECT_TRUE(ServerHasRead(device->Peer()));
    // The restart answers nothing: its connection ends with every other.
    std::string reply = Curl(m_instance, BASE + "restart_server?token=" + token);
    EXPECT_TRUE(Has(reply, "EXIT=52")) << reply;
    EXPECT_TRUE(WaitForClose(device->Peer()));
    EXPECT_TRUE(WaitForClose(*alice));
    ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    EXPECT_TRUE(m_instance.m_server.IsRunning());

    // The set the restart ended is whole and signed before the device comes back.
    std::vector<std::string> first = Find(m_sRecordings, "*.flv");
    ASSERT_EQ(1u, first.size()) << Capture("find " + m_sRecordings);
    ExpectWholeSignedSet(first[0], m_dir.File("v.h264"), m_dir.File("a.aac"));

    // The recording is still running: the device back, it goes on in a new set.
    ConnectAndRecord(device, alice, 1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(device->Stream(m_media, 10000000ULL, 4.0));
    ASSERT_TRUE(ServerHasRead(device->Peer()));
    device.reset();
    alice.reset();
    std::string logs = StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(logs, "Server restarted")) << logs.substr(0, 4000);

    std::vector<std::string> all = Find(m_sRecordings, "*.flv");
    ASSERT_EQ(2u, all.size()) << Capture("find " + m_sRecordings);
    ExpectWholeSignedSet(all[0] == first[0] ? all[1] : all[0], m_dir.File("v.h264"), m_dir.File("a.aac"));
}

// Both disconnection actions answer with a page that returns to the main menu, then end
// every client connection; the clients can connect again at once.
TEST_F(ServerProgramAdminLifecycle, DisconnectingTheClientsFromTheSiteLetsThemComeBack)
{
    Start();
    std::string token = AdminLogIn(m_instance, "secret");
    ASSERT_EQ(32u, token.size());
    for (const char* action : {"disconnect_remote_clients", "disconnect_recover_packets"})
    {
        SCOPED_TRACE(action);
        std::unique_ptr<CDevice> device;
        std::unique_ptr<CPeer> alice;
        bool ran = m_instance.m_ns.RunInside([&]() {
            device.reset(new CDevice());
            alice.reset(new CPeer());
            ASSERT_TRUE(device->Register(0));
            ASSERT_TRUE(LogIn(*alice, L"alice"));
        });
        ASSERT_TRUE(ran);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(Has(Curl(m_instance, BASE + action), "HTTP/1.1 403 Forbidden"));
        EXPECT_TRUE(ServerHasRead(device->Peer()));
        std::string reply = Curl(m_instance, BASE + action + "?token=" + token);
        EXPECT_TRUE(Has(reply, "content='1; url=main_menu'")) << reply;
        EXPECT_TRUE(WaitForClose(device->Peer()));
        EXPECT_TRUE(WaitForClose(*alice));
        ran = m_instance.m_ns.RunInside([&]() {
            CDevice again;
            EXPECT_TRUE(again.Register(0));
            CPeer monitor;
            EXPECT_TRUE(LogIn(monitor, L"alice"));
        });
        ASSERT_TRUE(ran);
        // The session outlives its connection.
        EXPECT_TRUE(Has(Curl(m_instance, BASE + "main_menu"), "Server Administration"));
    }
    std::string logs = StopAndReadLogs(m_instance);
    EXPECT_EQ(2, CountOccurrences(logs, "Disconnecting all clients")) << logs.substr(0, 4000);
}

// The settings file is written at shutdown with what changed during the run, even when it
// was removed meanwhile: the new password and the running recording are there after the
// next start.
TEST_F(ServerProgramAdminLifecycle, TheSettingsAreWrittenAtShutdownAndHoldAfterTheNextStart)
{
    Start();
    std::unique_ptr<CDevice> device;
    std::unique_ptr<CPeer> alice;
    ConnectAndRecord(device, alice);
    ASSERT_FALSE(HasFatalFailure());
    std::string token = AdminLogIn(m_instance, "secret");
    ASSERT_EQ(32u, token.size());
    std::string reply = Curl(m_instance, "-d 'oldpass=secret&newpass1=N3w%20pass&newpass2=N3w%20pass&token=" + token +
                                             "' " + BASE + "password_change");
    ASSERT_TRUE(Has(reply, "Password Changed")) << reply;
    ASSERT_EQ(0, unlink(m_instance.m_folder.Path("Data/ServerParameters.xml").c_str()));
    unlink(m_instance.m_folder.Path("Data/ServerParameters.bak").c_str());
    device.reset();
    alice.reset();
    StopAndReadLogs(m_instance);

    std::string saved = m_instance.m_server.DataFile("ServerParameters.xml");
    EXPECT_TRUE(Has(saved, "vuz:MediaRecorderStatus")) << saved;
    EXPECT_TRUE(Has(saved, "vuz:AdminPasswordHash")) << saved;
    EXPECT_FALSE(Has(saved, std::string("<vuz:AdminPasswordHash>") + SECRET_HASH)) << saved;
    EXPECT_FALSE(Has(saved, "N3w"));

    Start();
    ASSERT_TRUE(Capture("rm -f " + m_instance.m_folder.Path("cookies.txt")).empty());
    EXPECT_TRUE(AdminLogIn(m_instance, "secret").empty());
    EXPECT_EQ(32u, AdminLogIn(m_instance, "N3w%20pass").size());
    // The recording resumed at start: listed before the device is back.
    bool ran = m_instance.m_ns.RunInside([&]() {
        CPeer monitor;
        ASSERT_TRUE(LogIn(monitor, L"alice"));
        EXPECT_TRUE(WaitForRecordings(monitor, 0, 1)) << monitor.Text();
    });
    ASSERT_TRUE(ran);
    StopAndReadLogs(m_instance);
}

// The certificate and key of the settings are what a TLS client on the messaging port is
// shown, when they belong together; a key of another pair is refused at start and the server
// keeps its own pair. The key is in no log.
TEST(ServerProgramAdminTLS, TheSettingsPairIsPresentedOnlyWhenItBelongsTogether)
{
    REQUIRE_TOOL("openssl", "openssl");
    mediatest::CTempDir pki;
    for (const char* name : {"a", "b"})
        ASSERT_EQ(0, tooltest::Run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=" + std::string(name) +
                                   ".lifecycle.example -keyout " + pki.File(std::string(name) + ".key") + " -out " +
                                   pki.File(std::string(name) + ".pem") + " 2>/dev/null"));
    struct SCase
    {
        const char* m_pszKey;
        const char* m_pszSubject;   // null: not the settings' certificate
        const char* m_pszRecord;
    };
    const SCase cases[] = {
        {"a.key", "a.lifecycle.example", "TLS certificate and key installed"},
        {"b.key", nullptr, "TLS certificate and key not installed"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszKey);
        SServerInstance instance;
        ASSERT_INSTANCE_READY(instance);
        mediatest::TBytes certificateBytes = mediatest::ReadFile(pki.File("a.pem"));
        mediatest::TBytes keyBytes = mediatest::ReadFile(pki.File(c.m_pszKey));
        std::string certificate(certificateBytes.begin(), certificateBytes.end());
        std::string key(keyBytes.begin(), keyBytes.end());
        ASSERT_FALSE(certificate.empty() || key.empty());
        ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
        ASSERT_TRUE(instance.m_folder.WriteFile(
            "Data/ServerParameters.xml",
            "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:ServerAdminSettings>"
            "<vuz:Certificate vuz:Enable=\"True\">" + certificate + "</vuz:Certificate>"
            "<vuz:PrivateKey vuz:Enable=\"True\">" + key + "</vuz:PrivateKey>"
            "</vuz:ServerAdminSettings></vuz:ServerParameters>"));
        ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
        ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
        std::string subject = Capture("ip netns exec " + instance.m_ns.Name() +
                                      " sh -c 'openssl s_client -connect 127.0.0.1:" + std::to_string(TCP_PORT) +
                                      " -tls1 -cipher AES256-SHA:@SECLEVEL=0 </dev/null 2>/dev/null"
                                      " | openssl x509 -noout -subject'");
        EXPECT_TRUE(Has(subject, "subject=")) << subject;
        if (c.m_pszSubject)
        {
            EXPECT_TRUE(Has(subject, c.m_pszSubject)) << subject;
        }
        else
        {
            EXPECT_FALSE(Has(subject, "lifecycle.example")) << subject;
        }
        std::string logs = StopAndReadLogs(instance) + instance.m_server.DataFile("ServerLog.xml");
        EXPECT_TRUE(Has(logs, c.m_pszRecord)) << logs.substr(0, 4000);
        // No line of the key's base64 shows in a log.
        std::istringstream lines(key);
        std::string line;
        while (std::getline(lines, line))
        {
            if (line.size() > 20 && line.find('-') == std::string::npos)
            {
                EXPECT_FALSE(Has(logs, line)) << line;
            }
        }
    }
}

// Two restarts asked for at once on two connections (several input threads serve them): the
// server ends with its listeners open and takes devices again.
TEST_F(ServerProgramAdminLifecycle, TwoRestartsAtOnceLeaveTheListenersOpen)
{
    std::string parameters = Parameters(m_sRecordings);
    size_t at = parameters.find("</vuz:ServerAdminSettings>");
    ASSERT_NE(std::string::npos, at);
    parameters.insert(at, "<vuz:Threads><vuz:Input>4</vuz:Input></vuz:Threads>");
    ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/ServerParameters.xml", parameters));
    Start();
    std::string token = AdminLogIn(m_instance, "secret");
    ASSERT_EQ(32u, token.size());
    std::string jar = m_instance.m_folder.Path("cookies.txt");
    std::string one = "curl -s --max-time 10 -b " + jar + " '" + BASE + "restart_server?token=" + token + "'";
    Capture("ip netns exec " + m_instance.m_ns.Name() + " sh -c \"" + one + " & " + one + " & wait\"");
    if (!m_instance.m_ns.WaitForServerPorts(START_SECONDS))
    {
        std::string logs = StopAndReadLogs(m_instance);
        FAIL() << "the listeners did not open again\n" << logs.substr(logs.size() > 8000 ? logs.size() - 8000 : 0);
    }
    bool ran = m_instance.m_ns.RunInside([&]() {
        CDevice device;
        EXPECT_TRUE(device.Register(0));
    });
    ASSERT_TRUE(ran);
    EXPECT_TRUE(m_instance.m_ns.UdpBound(UDP_PORT));
    std::string logs = StopAndReadLogs(m_instance);
    // The second request may come too late to be read: then there is one restart only.
    EXPECT_LE(1, CountOccurrences(logs, "Server restarted")) << logs.substr(0, 4000);
    EXPECT_EQ(0, CountOccurrences(logs, "Server restart failed")) << logs.substr(0, 4000);
}
