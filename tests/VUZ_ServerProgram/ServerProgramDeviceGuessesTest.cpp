// A scripted device guessing a device password on the real server: past the failure limit
// the right password from the guesser's address is refused until the block ends, over one
// connection as over many, while the real device from another address and other devices from
// the guesser's address still connect.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "Hub/LoginFailureLimiter.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/MaintenanceMessage.h"

using namespace servertest;

namespace
{

// Blocks of the first run.
const int BLOCK_SECONDS = 10;
const char GUESSER[] = "127.0.0.1";
const char REAL_DEVICE[] = "127.0.0.2";
const char OTHER_GUESSER[] = "127.0.0.3";
const char MONITOR[] = "127.0.0.9";

// Devices 7 ("right7") and 8 ("right8") are listed, no other device is let in; alice
// ("secret") sees every device. Blocks last blockSeconds; a connection may stay unidentified
// for two minutes beyond that, as the guesser's does until its block ends.
std::string Parameters(int blockSeconds)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedDevices(false);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetNumDeviceEntries(2);
    tables.SetDeviceEntry(0, 7, L"right7");
    tables.SetDeviceEntry(1, 8, L"right8");
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    CEasyXMLNode admin = root.AppendChild(L"vuz:ServerAdminSettings", g_wszProductNamespaceURI);
    CEasyXMLNode logins = admin.AppendChild(L"vuz:LoginLimits", g_wszProductNamespaceURI);
    logins.SetAttributeValue(L"vuz:BlockSeconds", g_wszProductNamespaceURI, blockSeconds);
    CEasyXMLNode connections = admin.AppendChild(L"vuz:ConnectionLimits", g_wszProductNamespaceURI);
    connections.SetAttributeValue(L"vuz:IdentificationSeconds", g_wszProductNamespaceURI, blockSeconds + 120);
    std::string text;
    document.GetXML(text);
    return text;
}

// A device program's configuration; the hardware identifier tells the monitor which
// identification was let in.
std::string Config(int device, const std::wstring& password, const std::wstring& hardwareID)
{
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = device;
    configuration.m_wsPassword = password;
    configuration.m_wsHardwareID = hardwareID;
    return Frame(Text(configuration));
}

std::string Attributes()
{
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = L"Device Program";
    attributes.m_wsVersion = L"6.5";
    attributes.m_etlpTransportProtocol = ETLP_TCP;
    return Frame(Text(attributes));
}

// A new connection from the address identifies the device and has been read.
std::unique_ptr<CPeer> Identify(const char* source, int device, const std::wstring& password,
                                const std::wstring& hardwareID)
{
    std::unique_ptr<CPeer> peer(new CPeer(source));
    EXPECT_TRUE(peer->Connected()) << source;
    EXPECT_TRUE(peer->Send(Attributes() + Config(device, password, hardwareID)) && ServerHasRead(*peer)) << source;
    return peer;
}

bool Told(CPeer& monitor, const std::string& hardwareID)
{
    return monitor.WaitForText(hardwareID);
}

// One run against a server whose blocks last blockSeconds. Each block begins after the first
// guess was sent, so what the server has read less than blockSeconds after that was read within
// the block. setupSeconds is the time from the first guess until the server had read the first
// try that followed the refusals; when that is the block's length or more, timely is false and
// the run ends there, having checked nothing of the block.
void RunGuesses(int blockSeconds, double& setupSeconds, bool& timely)
{
    setupSeconds = 0;
    timely = false;
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(blockSeconds)));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    std::vector<std::unique_ptr<CPeer>> peers;
    double acceptedAfter = 0;
    bool ran = instance.m_ns.RunInside([&]() {
        CPeer monitor(MONITOR);
        ASSERT_TRUE(LogIn(monitor, L"alice"));

        // Over one connection: many wrong guesses, then the right password.
        auto guessing = std::chrono::steady_clock::now();
        auto since = [&guessing]() {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - guessing).count();
        };
        CPeer guesser(GUESSER);
        std::string guesses = Attributes();
        for (int i = 0; i < 20 * CLoginFailureLimiter::MAX_FAILURES; ++i)
            guesses += Config(7, L"guess-" + std::to_wstring(i), L"hw-guess");
        ASSERT_TRUE(guesser.Send(guesses) && ServerHasRead(guesser));
        // Meanwhile the real device from its own address, and another device from the
        // guesser's address, connect.
        peers.push_back(Identify(REAL_DEVICE, 7, L"right7", L"hw-real-7"));
        ASSERT_TRUE(Told(monitor, "hw-real-7")) << monitor.Text();
        peers.push_back(Identify(GUESSER, 8, L"right8", L"hw-other-8"));
        ASSERT_TRUE(Told(monitor, "hw-other-8")) << monitor.Text();
        ASSERT_TRUE(guesser.Send(Config(7, L"right7", L"hw-blocked-one")) && ServerHasRead(guesser));

        // Over many connections, one guess each.
        for (int i = 0; i < CLoginFailureLimiter::MAX_FAILURES; ++i)
            Identify(OTHER_GUESSER, 7, L"again-" + std::to_wstring(i), L"hw-guess");
        peers.push_back(Identify(OTHER_GUESSER, 8, L"right8", L"hw-other-8b"));
        ASSERT_TRUE(Told(monitor, "hw-other-8b")) << monitor.Text();
        peers.push_back(Identify(OTHER_GUESSER, 7, L"right7", L"hw-blocked-many"));

        // The refused connection stays open; once the block ends the right password gets in
        // on it. Each try while blocked is refused without being counted.
        int tries = 0;
        while (monitor.Text().find("hw-after-") == std::string::npos && since() < blockSeconds + 60)
        {
            std::string tag = "hw-after-" + std::to_string(++tries);
            ASSERT_TRUE(guesser.Send(Config(7, L"right7", std::wstring(tag.begin(), tag.end())))) << tries;
            ASSERT_TRUE(ServerHasRead(guesser)) << tries;
            if (tries == 1)
            {
                setupSeconds = since();
                if (setupSeconds >= blockSeconds)
                    return;
                timely = true;
            }
            monitor.WaitForText("hw-after-", 0, 200);
        }
        ASSERT_NE(std::string::npos, monitor.Text().find("hw-after-")) << monitor.Text();
        acceptedAfter = since();
        // Whatever was let in before reached the monitor before that.
        ASSERT_TRUE(ServerHasRead(monitor));
        for (const char* refused : {"hw-guess", "hw-blocked-one", "hw-blocked-many"})
            EXPECT_EQ(std::string::npos, monitor.Text().find(refused)) << refused;
        EXPECT_GT(tries, 1);
    });
    ASSERT_TRUE(ran);
    // Logging never waits: the debug log drops lines while its ring is full, the log recorder a
    // record that finds its lock busy. A record is counted in the one that holds more of them.
    const std::string logs[] = {StopAndReadLogs(instance), instance.m_server.DataFile("ServerLog.xml")};
    auto count = [&logs](const char* text) {
        return std::max(CountOccurrences(logs[0], text), CountOccurrences(logs[1], text));
    };
    if (!timely)
        return;
    // Its block began after the guessing began.
    EXPECT_GE(acceptedAfter, blockSeconds);

    // One block for each guessing pair, none for an address.
    EXPECT_EQ(2, count("Too many failed device identifications")) << logs[0];
    EXPECT_EQ(0, count("Too many failed device identifications from the address")) << logs[0];
    EXPECT_LE(1, count("Device rejected after too many failed identifications")) << logs[0];
    for (const char* secret : {"right7", "right8", "guess-", "again-"})
        EXPECT_EQ(0, count(secret)) << secret;
}

} // namespace

// A run whose setup outlasted its blocks is made again, with blocks three times as long as that
// setup took: the checks of the block hold whatever the machine's speed.
TEST(ServerProgramDeviceGuesses, TheRightPasswordFromAGuessingAddressWaitsOutTheBlockWhileOtherDevicesConnect)
{
    int blockSeconds = BLOCK_SECONDS;
    for (int run = 1;; ++run)
    {
        SCOPED_TRACE("blocks of " + std::to_string(blockSeconds) + " s");
        double setupSeconds = 0;
        bool timely = false;
        RunGuesses(blockSeconds, setupSeconds, timely);
        if (IsSkipped() || HasFatalFailure() || timely)
            return;
        ASSERT_LT(run, 3) << "the setup took " << setupSeconds << " s";
        blockSeconds = static_cast<int>(std::ceil(3 * setupSeconds));
    }
}

namespace
{

const int GUESSED_FIRST = 100;
const std::string ADMIN = "http://127.0.0.1:" + std::to_string(TCP_PORT) + "/admin/";

// Devices 7 and 8 listed, and the devices a guesser tries, so that its guesses are refused;
// unlisted devices are let in with any password. alice ("secret") sees every device; the
// administrator's password is "secret". Blocks outlast the test.
std::string RemovalParameters()
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedDevices(true);
    tables.SetUserEntryByName(L"alice", L"secret", false);
    tables.SetDeviceEntryByID(7, L"right7");
    tables.SetDeviceEntryByID(8, L"right8");
    for (int device = GUESSED_FIRST; device < GUESSED_FIRST + CLoginFailureLimiter::MAX_ADDRESS_FAILURES; ++device)
        tables.SetDeviceEntryByID(device, L"kept");
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    CEasyXMLNode admin = root.AppendChild(L"vuz:ServerAdminSettings", g_wszProductNamespaceURI);
    admin.AppendChild(L"vuz:AdminPasswordHash", g_wszProductNamespaceURI)
        .SetTextValue(CAccessPermissionTables::HashPassword(L"secret"));
    admin.AppendChild(L"vuz:LoginLimits", g_wszProductNamespaceURI)
        .SetAttributeValue(L"vuz:BlockSeconds", g_wszProductNamespaceURI, 3600);
    admin.AppendChild(L"vuz:ConnectionLimits", g_wszProductNamespaceURI)
        .SetAttributeValue(L"vuz:IdentificationSeconds", g_wszProductNamespaceURI, 0);
    std::string text;
    document.GetXML(text);
    return text;
}

// curl inside the namespace with the instance's cookie jar: headers and body.
std::string AdminCurl(SServerInstance& instance, const std::string& arguments)
{
    std::string jar = instance.m_folder.Path("cookies.txt");
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 -b " + jar + " -c " + jar +
                   " " + arguments + " 2>&1");
}

// The administrator logs in; the session's request token (empty when the login failed).
std::string AdminToken(SServerInstance& instance)
{
    if (AdminCurl(instance, "-d 'password=secret' " + ADMIN + "login").find("url=main_menu") == std::string::npos)
        return std::string();
    std::string page = AdminCurl(instance, ADMIN + "edit_user");
    size_t at = page.find("name='token' value='");
    return at == std::string::npos ? std::string() : page.substr(at + 20, page.find('\'', at + 20) - at - 20);
}

} // namespace

// A listed device keeps connecting from an address whose guesser has it blocked; once the
// administrator deletes the device's row on the site, the device is refused there at once (as
// an unlisted device it would be let in with any password), while device 8 keeps connecting.
TEST(ServerProgramDeviceGuesses, ADeviceDeletedOnTheAdministrationSiteLosesItsExemptionAtOnce)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", RemovalParameters()));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    const std::string token = AdminToken(instance);
    ASSERT_FALSE(token.empty());

    std::vector<std::unique_ptr<CPeer>> peers;
    std::unique_ptr<CPeer> monitor;
    bool ran = instance.m_ns.RunInside([&]() {
        monitor.reset(new CPeer(MONITOR));
        ASSERT_TRUE(LogIn(*monitor, L"alice"));
        peers.push_back(Identify(GUESSER, 7, L"right7", L"hw-7-first"));
        peers.push_back(Identify(GUESSER, 8, L"right8", L"hw-8-first"));
        ASSERT_TRUE(Told(*monitor, "hw-7-first") && Told(*monitor, "hw-8-first")) << monitor->Text();

        // A guesser behind the same address tries other devices until the address is blocked.
        CPeer guesser(GUESSER);
        std::string guesses = Attributes();
        for (int device = GUESSED_FIRST; device < GUESSED_FIRST + CLoginFailureLimiter::MAX_ADDRESS_FAILURES;
             ++device)
            guesses += Config(device, L"guess", L"hw-guess");
        ASSERT_TRUE(guesser.Send(guesses) && ServerHasRead(guesser));
        peers.push_back(Identify(GUESSER, GUESSED_FIRST, L"kept", L"hw-blocked"));
        peers.push_back(Identify(GUESSER, 7, L"right7", L"hw-7-exempt"));
        ASSERT_TRUE(Told(*monitor, "hw-7-exempt")) << monitor->Text();
    });
    ASSERT_TRUE(ran);
    ASSERT_FALSE(HasFatalFailure());

    std::string deleted = AdminCurl(instance, "-H 'Origin: http://127.0.0.1:" + std::to_string(TCP_PORT) +
                                                  "' -d 'devid=7&token=" + token + "' " + ADMIN + "delete_device");
    ASSERT_NE(std::string::npos, deleted.find("url=devices")) << deleted;

    ran = instance.m_ns.RunInside([&]() {
        peers.push_back(Identify(GUESSER, 7, L"any", L"hw-7-deleted"));
        peers.push_back(Identify(GUESSER, 8, L"right8", L"hw-8-after"));
        ASSERT_TRUE(Told(*monitor, "hw-8-after")) << monitor->Text();
        // Whatever was let in before reached the monitor before that.
        ASSERT_TRUE(ServerHasRead(*monitor));
        for (const char* refused : {"hw-guess", "hw-blocked", "hw-7-deleted"})
            EXPECT_EQ(std::string::npos, monitor->Text().find(refused)) << refused;
    });
    ASSERT_TRUE(ran);
    peers.clear();
    monitor.reset();
    const std::string logs[] = {StopAndReadLogs(instance), instance.m_server.DataFile("ServerLog.xml")};
    auto count = [&logs](const char* text) {
        return std::max(CountOccurrences(logs[0], text), CountOccurrences(logs[1], text));
    };
    // The address was blocked once (rejections themselves are logged at most so often per address).
    EXPECT_EQ(1, count("Too many failed device identifications from the address")) << logs[0];
}
