// Software updates offered by the real server: the settings file names the updates folder,
// the server builds its catalogue at start-up, and a peer that can upgrade and runs an older
// version is offered the package when it connects and fetches it byte for byte. A peer that
// cannot upgrade, or already runs that version, is offered nothing and cannot fetch it.
// The administrator manages the catalogue through the site with curl and in the browser.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Registry/AccessPermissionTables.h"
#include "Storage/FileUploadTestSupport.h"
#include "Storage/SoftwareUpdatesConfiguration.h"
#include "Support/PageToken.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/BrowserScenario.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/MaintenanceMessage.h"
#include "../Data/ExternalTools.h"

namespace
{

using namespace servertest;

const int PACKAGE_VERSION = 0x02000000; // 2.0.0.0
const int OLDER_VERSION = 0x01090000;   // 1.9.0.0
// A name the XML texts must escape.
const wchar_t PACKAGE_NAME[] = L"device&linux.ldr";

// MD5 of "secret", the administrator's password.
const char SECRET_HASH[] = "5EBE2294ECD0E0F08EAB7690D2A6EE69";

std::string Parameters(const std::string& updates, bool enable = true, bool withPassword = false)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(true);
    tables.SetDefaultAccessLevel(EDAL_LEVEL_PASSIVE);
    CSoftwareUpdatesConfiguration configuration;
    configuration.m_bEnableSoftwareUpdates = enable;
    configuration.m_wsRootDirectory = std::wstring(updates.begin(), updates.end());
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    configuration.ToXML(root);
    std::string text;
    document.GetXML(text);
    if (withPassword)
    {
        size_t end = text.rfind("</vuz:ServerParameters>");
        text.insert(end, std::string("<vuz:ServerAdminSettings><vuz:AdminPasswordHash>") + SECRET_HASH +
                             "</vuz:AdminPasswordHash></vuz:ServerAdminSettings>");
    }
    return text;
}

// A loader package: random bytes with the version record (Device Application, Linux x86)
// across the first 1,024-byte boundary.
std::string Package(size_t size)
{
    std::mt19937 rng(151);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(rng() & 0x7F); // no stray record token (its last byte is 0xA5)
    std::string record("\x01\x2F\x38\xA5", 4);
    for (int i = 3; i >= 0; --i)
        record.push_back(static_cast<char>((PACKAGE_VERSION >> (8 * i)) & 0xFF));
    record += std::string("\x02\0\0\0\x06\0\0\0", 8);
    bytes.replace(1020, record.size(), record);
    return bytes;
}

// A peer that introduces itself with its software parameters and keeps every byte it gets.
class CUpgradingPeer
{
public:
    CUpgradingPeer(bool canUpgrade, int version) : m_fd(ConnectToServer())
    {
        SMaintenanceMessage attributes;
        attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        attributes.m_wsApplicationName = L"Device Application";
        attributes.m_wsVersion = L"1.9";
        attributes.m_etlpTransportProtocol = ETLP_TCP;
        attributes.m_iDisconnectionTime = 60;
        attributes.m_ezelaptApplicationType = EZELAPPT_DEVICE_APPLICATION;
        attributes.m_ehwswptPlatform = EHWSWPT_LINUX_x86;
        attributes.m_iVersionNumber = version;
        attributes.m_bCanUpgradeSoftware = canUpgrade;
        m_bConnected = m_fd >= 0 && Send(Frame(Text(attributes)));
    }
    ~CUpgradingPeer()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CUpgradingPeer(const CUpgradingPeer&) = delete;
    CUpgradingPeer& operator=(const CUpgradingPeer&) = delete;

    bool Connected() const { return m_bConnected; }
    bool Send(const std::string& bytes)
    {
        return SendWhole(m_fd, bytes);
    }
    // Reads what arrives within the time; false when the connection ended.
    bool Read(int milliseconds)
    {
        return ReadAppending(m_fd, m_sBytes, milliseconds);
    }
    std::string Received() const
    {
        CFrameReader reader;
        reader.Add(m_sBytes.data(), m_sBytes.size());
        return reader.Text();
    }
    bool WaitForText(const std::string& part, int milliseconds = 30000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (Received().find(part) == std::string::npos)
            if (std::chrono::steady_clock::now() > deadline || !Read(50))
                return false;
        return true;
    }
    // Asks for the package and acknowledges its blocks until it is whole, an error arrives
    // or nothing comes for the time; returns the bytes received, at their offsets.
    std::string Fetch(const std::wstring& name, size_t size, unsigned int token, int milliseconds = 30000)
    {
        std::string data(size, '\0');
        // 1 for every byte received.
        std::string have(size, '\0');
        size_t received = 0;
        size_t handled = 0;
        m_iDataPackets = 0;
        m_sBytes.clear();
        if (!Send(Frame(uploadtest::FileRequest(L"", name, token, 0, 0, EFTC_SOFTWARE_UPDATE))))
            return std::string();
        auto last = std::chrono::steady_clock::now();
        while (received < size && std::chrono::steady_clock::now() - last < std::chrono::milliseconds(milliseconds))
        {
            if (!Read(100))
                break;
            std::vector<uploadtest::SReceivedPacket> packets = uploadtest::PacketsOf(m_sBytes);
            for (; handled < packets.size(); ++handled)
            {
                const uploadtest::SReceivedPacket& packet = packets[handled];
                if (packet.m_uiToken != token)
                    continue;
                if (packet.m_iType == SBinaryPacketFields::BPT_FILE_TRANSFER_ERROR)
                    return std::string();
                if (packet.m_iType == SBinaryPacketFields::BPT_NODE_BLOCKS_SENT)
                {
                    // The next range still missing is asked for.
                    size_t first = have.find('\0');
                    if (first == std::string::npos)
                        continue;
                    size_t end = have.find('\1', first);
                    if (end == std::string::npos)
                        end = size;
                    Send(Frame(uploadtest::ChunkRequestPacket(token, first, end - first)));
                    continue;
                }
                if (packet.m_iType != SBinaryPacketFields::BPT_NODE_FILE_BLOCK || packet.m_sPayload.empty() ||
                    packet.m_ullOffset + packet.m_sPayload.size() > size)
                    continue;
                ++m_iDataPackets;
                std::memcpy(&data[packet.m_ullOffset], packet.m_sPayload.data(), packet.m_sPayload.size());
                if (have.compare(packet.m_ullOffset, packet.m_sPayload.size(),
                                 std::string(packet.m_sPayload.size(), '\0')) == 0)
                    received += packet.m_sPayload.size();
                have.replace(packet.m_ullOffset, packet.m_sPayload.size(), packet.m_sPayload.size(), '\1');
                last = std::chrono::steady_clock::now();
                Send(Frame(uploadtest::AckPacket(token, packet.m_ullOffset)));
            }
        }
        return received >= size ? data : std::string();
    }
    int DataPackets() const { return m_iDataPackets; }

private:
    int m_fd;
    bool m_bConnected = false;
    std::string m_sBytes;
    int m_iDataPackets = 0;
};

std::string Field(const std::string& text, const std::string& element)
{
    std::string open = "<" + element + ">";
    size_t at = text.find(open);
    if (at == std::string::npos)
        return std::string();
    at += open.size();
    size_t end = text.find("</" + element + ">", at);
    return end == std::string::npos ? std::string() : text.substr(at, end - at);
}

TEST(ServerProgramSoftwareUpdates, AnOlderPeerIsOfferedThePackageAndFetchesIt)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    for (const char* folder : {"Data", "Data/Updates"})
        ASSERT_TRUE(instance.m_folder.MakeFolder(folder)) << folder;
    std::string updates = instance.m_folder.Path("Data/Updates");
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(updates)));
    const std::string package = Package(150 * 1000 + 7);
    std::string name(PACKAGE_NAME, PACKAGE_NAME + wcslen(PACKAGE_NAME));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/Updates/" + name, package));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    std::string offer;
    std::string fetched;
    std::string sameVersionText;
    std::string unableText;
    int unofferedPackets = -1;
    bool ran = instance.m_ns.RunInside([&]() {
        CUpgradingPeer older(true, OLDER_VERSION);
        if (!older.Connected() || !older.WaitForText("Software Upgrade Available"))
            return;
        offer = older.Received();
        fetched = older.Fetch(PACKAGE_NAME, package.size(), 31);

        CUpgradingPeer same(true, PACKAGE_VERSION);
        if (same.Connected() && same.WaitForText("Send Features"))
            sameVersionText = same.Received();

        CUpgradingPeer unable(false, OLDER_VERSION);
        if (unable.Connected() && unable.WaitForText("Send Features"))
            unableText = unable.Received();
        // Not offered: the package is not served to it.
        std::string refused = unable.Fetch(PACKAGE_NAME, package.size(), 32, 1500);
        unofferedPackets = refused.empty() ? unable.DataPackets() : -2;
    });
    ASSERT_TRUE(ran);
    EXPECT_EQ("device&amp;linux.ldr", Field(offer, "vuz:FileName")) << offer;
    EXPECT_EQ(std::to_string(package.size()), Field(offer, "vuz:Size")) << offer;
    EXPECT_EQ(std::string::npos, offer.find("Send Features")) << offer;
    EXPECT_TRUE(fetched == package) << "the fetched package differs";

    EXPECT_FALSE(sameVersionText.empty());
    EXPECT_EQ(std::string::npos, sameVersionText.find("Software Upgrade Available")) << sameVersionText;
    EXPECT_FALSE(unableText.empty());
    EXPECT_EQ(std::string::npos, unableText.find("Software Upgrade Available")) << unableText;
    EXPECT_EQ(0, unofferedPackets);

    std::string logs = StopAndReadLogs(instance);
    // The offer's record shows the name escaped.
    size_t at = logs.find("Software upgrade for client");
    ASSERT_NE(std::string::npos, at) << logs;
    std::string line = logs.substr(at, logs.find('\n', at) - at);
    EXPECT_NE(std::string::npos, line.find("File name=\"device&amp;linux.ldr\"")) << line;
    EXPECT_NE(std::string::npos, line.find("Size=\"150007\"")) << line;
}

const std::string HOST = "http://127.0.0.1:" + std::to_string(TCP_PORT);
const std::string ADMIN = HOST + "/admin/";
const std::string SAME_ORIGIN = "-H 'Origin: " + HOST + "' ";

// curl inside the namespace with the administrator's cookie jar: headers and body.
std::string Curl(SServerInstance& instance, const std::string& arguments)
{
    std::string jar = instance.m_folder.Path("admin.txt");
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 60 -b " + jar + " -c " + jar +
                   " " + arguments + " 2>&1");
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The table row of the file in the catalogue page; empty when it is not listed.
std::string RowOf(const std::string& page, const std::string& name)
{
    size_t at = page.find("<td>" + name + "</td>");
    if (at == std::string::npos)
        return std::string();
    size_t start = page.rfind("<tr>", at);
    return page.substr(start, page.find("</tr>", at) - start);
}

// A server whose administrator password is "secret" and whose updates folder is
// Data/Updates (offering switched off), with a file outside that folder.
class ServerProgramSoftwareUpdatePages : public ::testing::Test
{
protected:
    void Start()
    {
        ASSERT_INSTANCE_READY(m_instance);
        for (const char* folder : {"Data", "Data/Updates"})
            ASSERT_TRUE(m_instance.m_folder.MakeFolder(folder)) << folder;
        m_sUpdates = m_instance.m_folder.Path("Data/Updates");
        ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(m_sUpdates, false, true)));
        ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/outside.ldr", "keep me"));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    }
    std::string List() { return Curl(m_instance, ADMIN + "software_updates_list"); }

    SServerInstance m_instance;
    std::string m_sUpdates;
};

} // namespace

// With curl: the administrator uploads a package from a Windows client path, sees it listed,
// switches the offering on (refused without the token) so that an older peer is offered it,
// moves the folder with and without rescanning, is refused a deletion outside the folder and
// deletes the package; a 20 MB upload is stored and a 33 MB one refused.
TEST_F(ServerProgramSoftwareUpdatePages, TheAdministratorManagesTheCatalogue)
{
    REQUIRE_TOOL("curl", "curl");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Has(Curl(m_instance, "-d password=secret " + ADMIN + "login"), "url=main_menu"));
    std::string list = List();
    EXPECT_TRUE(Has(list, "No software update files found.")) << list;
    EXPECT_TRUE(Has(list, "Software updates are disabled.")) << list;
    const std::string token = pagetest::TokenOf(list);
    ASSERT_EQ(32u, token.size()) << list;

    // The upload form's own target, with a body as a browser on Windows sends it.
    std::string form = Curl(m_instance, ADMIN + "upload_software_file");
    size_t at = form.find("action='software_file_content?context_id=");
    ASSERT_NE(std::string::npos, at) << form;
    const std::string package = Package(90 * 1000 + 3);
    const std::string boundary = "----vuzform42";
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\dir\\pkg.ldr\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       package + "\r\n--" + boundary + "--\r\n";
    ASSERT_TRUE(m_instance.m_folder.WriteFile("body.bin", body));
    std::string upload = "-H 'Content-Type: multipart/form-data; boundary=" + boundary + "' --data-binary @" +
                         m_instance.m_folder.Path("body.bin") + " ";
    std::string reply = Curl(m_instance, SAME_ORIGIN + upload + "'" + ADMIN + "software_file_content?token=" + token + "'");
    EXPECT_TRUE(Has(reply, "url=software_updates_list")) << reply;
    EXPECT_TRUE(m_instance.m_folder.ReadFile("Data/Updates/pkg.ldr") == package);
    // Without the token nothing is stored.
    reply = Curl(m_instance, SAME_ORIGIN + upload + "'" + ADMIN + "software_file_content'");
    EXPECT_TRUE(Has(reply, "403 Forbidden")) << reply;

    std::string row = RowOf(List(), "pkg.ldr");
    EXPECT_TRUE(Has(row, "<td>Device Application</td><td>Linux x86</td><td>2.0.0.0</td>")) << row;

    EXPECT_TRUE(Has(Curl(m_instance, "'" + ADMIN + "enable_software_updates?enable=true'"), "403 Forbidden"));
    EXPECT_TRUE(Has(Curl(m_instance, "'" + ADMIN + "enable_software_updates?enable=true&token=" + token + "'"),
                    "url=software_updates_list"));
    EXPECT_TRUE(Has(List(), "Software updates are enabled."));
    std::string offer;
    ASSERT_TRUE(m_instance.m_ns.RunInside([&]() {
        CUpgradingPeer older(true, OLDER_VERSION);
        if (older.Connected() && older.WaitForText("Software Upgrade Available"))
            offer = older.Received();
    }));
    EXPECT_EQ("pkg.ldr", Field(offer, "vuz:FileName")) << offer;

    // Another folder: the catalogue stays until rescanned.
    std::string other = m_instance.m_folder.Path("Data/Other");
    EXPECT_TRUE(Has(Curl(m_instance, SAME_ORIGIN + "-d 'swupdatesdir=" + other + "&token=" + token + "' " + ADMIN +
                                         "set_swupdate_params"),
                    "url=software_updates_list"));
    EXPECT_FALSE(RowOf(List(), "pkg.ldr").empty());
    EXPECT_TRUE(Has(Curl(m_instance, SAME_ORIGIN + "-d 'swupdatesdir=" + other + "&rescan=on&token=" + token + "' " +
                                         ADMIN + "set_swupdate_params"),
                    "url=software_updates_list"));
    EXPECT_TRUE(Has(List(), "No software update files found."));
    Curl(m_instance, SAME_ORIGIN + "-d 'swupdatesdir=" + m_sUpdates + "&rescan=on&token=" + token + "' " + ADMIN +
                         "set_swupdate_params");
    EXPECT_FALSE(RowOf(List(), "pkg.ldr").empty());

    reply = Curl(m_instance, "'" + ADMIN + "del_software_update_file?filename=..%2Foutside.ldr&token=" + token + "'");
    EXPECT_TRUE(Has(reply, "403 Forbidden") && Has(reply, "Invalid file name")) << reply;
    EXPECT_EQ("keep me", m_instance.m_folder.ReadFile("Data/outside.ldr"));
    reply = Curl(m_instance, "'" + ADMIN + "del_software_update_file?filename=pkg.ldr&token=" + token + "'");
    EXPECT_TRUE(Has(reply, "url=software_updates_list")) << reply;
    EXPECT_TRUE(Has(List(), "No software update files found."));
    EXPECT_FALSE(m_instance.m_folder.ReadFile("Data/Updates/pkg.ldr") == package);

    // Large bodies: up to 32 MiB on a logged-in connection.
    const std::string action = "'" + ADMIN + "software_file_content?token=" + token + "'";
    ASSERT_TRUE(m_instance.m_folder.WriteFile("big.ldr", Package(20 * 1000 * 1000)));
    reply = Curl(m_instance, SAME_ORIGIN + "-F 'file=@" + m_instance.m_folder.Path("big.ldr") + "' " + action);
    EXPECT_TRUE(Has(reply, "url=software_updates_list")) << reply.substr(0, 2000);
    EXPECT_TRUE(m_instance.m_folder.ReadFile("Data/Updates/big.ldr") == Package(20 * 1000 * 1000));
    ASSERT_TRUE(m_instance.m_folder.WriteFile("huge.bin", std::string(33 * 1000 * 1000 + 600 * 1000, 'h')));
    reply = Curl(m_instance, SAME_ORIGIN + "-F 'file=@" + m_instance.m_folder.Path("huge.bin") + "' " + action);
    EXPECT_TRUE(Has(reply, "HTTP/1.1 4")) << reply.substr(0, 2000);
    EXPECT_FALSE(m_instance.m_server.HasDataFile("Updates/huge.bin"));

    std::string logs = StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(logs, "Software update file deletion refused")) << logs.substr(0, 4000);
}

namespace
{

// The resident memory of the process in KiB (0 when unknown).
long ResidentKiB(int pid)
{
    std::string status = Capture("cat /proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// The sizes of the upload files the process holds open (unnamed files under the updates folder).
std::vector<long long> UploadFiles(int pid)
{
    std::vector<long long> sizes;
    std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
    std::string listing = Capture("ls " + folder + " 2>/dev/null");
    for (size_t start = 0; start < listing.size();)
    {
        size_t end = listing.find('\n', start);
        std::string name = listing.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? listing.size() : end + 1;
        char target[4096] = {};
        if (name.empty() || readlink((folder + name).c_str(), target, sizeof(target) - 1) <= 0 ||
            !Has(target, "/.upload-"))
            continue;
        struct stat info;
        if (stat((folder + name).c_str(), &info) == 0)
            sizes.push_back(static_cast<long long>(info.st_size));
    }
    return sizes;
}

std::string CookieOf(const std::string& jar)
{
    size_t at = jar.find("\tsid\t");
    return at == std::string::npos ? std::string() : jar.substr(at + 5, jar.find('\n', at) - at - 5);
}

} // namespace

// Refused uploads and folders: a file that is no package is refused with the reason and not
// kept; the folder may not be the data folder, and a settings restore that points it there
// lets no upload replace the settings file.
TEST_F(ServerProgramSoftwareUpdatePages, OnlyPackagesAreKeptAndNeverOverTheSettings)
{
    REQUIRE_TOOL("curl", "curl");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Has(Curl(m_instance, "-d password=secret " + ADMIN + "login"), "url=main_menu"));
    const std::string token = pagetest::TokenOf(List());
    ASSERT_EQ(32u, token.size());
    const std::string action = "'" + ADMIN + "software_file_content?token=" + token + "'";

    ASSERT_TRUE(m_instance.m_folder.WriteFile("notes.ldr", std::string(9000, 'n')));
    std::string reply = Curl(m_instance, SAME_ORIGIN + "-F 'file=@" + m_instance.m_folder.Path("notes.ldr") + "' " + action);
    EXPECT_TRUE(Has(reply, "415 Unsupported Media Type") && Has(reply, "Not a software update package")) << reply;
    EXPECT_EQ("", Capture("ls -A " + m_sUpdates));
    EXPECT_TRUE(Has(List(), "No software update files found."));

    for (const std::string& folder : {std::string("%20"), m_instance.m_folder.Path("Data"),
                                      m_instance.m_folder.Path("bin"), m_instance.m_folder.Path("")})
    {
        reply = Curl(m_instance, SAME_ORIGIN + "-d 'swupdatesdir=" + folder + "&rescan=on&token=" + token + "' " +
                                     ADMIN + "set_swupdate_params");
        EXPECT_TRUE(Has(reply, "400 Bad Request") && Has(reply, "Invalid software updates directory")) << reply;
    }
    EXPECT_TRUE(Has(Curl(m_instance, ADMIN + "config_software_updates"), "value='" + m_sUpdates + "'"));

    // A restored settings file names the data folder: uploads are refused there.
    std::string jar = m_instance.m_folder.Path("admin.txt");
    std::string restored = Capture("ip netns exec " + m_instance.m_ns.Name() + " curl -s --max-time 60 -b " + jar +
                                   " " + ADMIN + "server_parameters.xml");
    size_t at = restored.find("<vuz:RootDirectory>" + m_sUpdates);
    ASSERT_NE(std::string::npos, at) << restored;
    restored.replace(at, 19 + m_sUpdates.size(), "<vuz:RootDirectory>" + m_instance.m_folder.Path("Data"));
    ASSERT_TRUE(m_instance.m_folder.WriteFile("restore.xml", restored));
    reply = Curl(m_instance, SAME_ORIGIN + "-F 'file=@" + m_instance.m_folder.Path("restore.xml") + "' '" + ADMIN +
                                 "upload_settings_file?token=" + token + "'");
    ASSERT_TRUE(Has(reply, "Parameters Saved")) << reply;
    std::string settings = m_instance.m_folder.ReadFile("Data/ServerParameters.xml");
    ASSERT_TRUE(m_instance.m_folder.WriteFile("ServerParameters.xml", Package(5000)));
    reply = Curl(m_instance, SAME_ORIGIN + "-F 'file=@" + m_instance.m_folder.Path("ServerParameters.xml") + "' " +
                                 action);
    EXPECT_TRUE(Has(reply, "409 Conflict")) << reply;
    EXPECT_EQ(settings, m_instance.m_folder.ReadFile("Data/ServerParameters.xml"));

    std::string logs = StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(logs, "Software update file refused")) << logs.substr(0, 4000);
    EXPECT_TRUE(Has(logs, "Software updates folder refused"));
}

// Label "threads": ServerProgramSoftwareUpdatePages.StalledUploadsHoldNoMemoryAndAreDropped
// Uploads that announce 30 MiB and stall after 64 KiB: their bodies go to unnamed files, not to
// memory, and each is dropped after the idle time, its file with it.
TEST_F(ServerProgramSoftwareUpdatePages, StalledUploadsHoldNoMemoryAndAreDropped)
{
    REQUIRE_TOOL("curl", "curl");
    Start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Has(Curl(m_instance, "-d password=secret " + ADMIN + "login"), "url=main_menu"));
    const std::string token = pagetest::TokenOf(List());
    const std::string cookie = CookieOf(m_instance.m_folder.ReadFile("admin.txt"));
    ASSERT_FALSE(cookie.empty());
    const int pid = m_instance.m_server.Pid();
    const long before = ResidentKiB(pid);
    ASSERT_GT(before, 0);

    const int uploads = 8;
    const size_t announced = 30u << 20;
    const size_t sent = 64u << 10;
    long after = 0;
    std::vector<long long> files;
    int dropped = 0;
    double droppedAfter = 0;
    ASSERT_TRUE(m_instance.m_ns.RunInside([&]() {
        std::vector<int> sockets;
        std::string body = "--vuzstall\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s.ldr\"\r\n\r\n";
        body.resize(sent, 'x');
        for (int i = 0; i < uploads; ++i)
        {
            int fd = ConnectToServer();
            if (fd < 0)
                continue;
            std::string request = "POST /admin/software_file_content?token=" + token +
                                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(TCP_PORT) + "\r\nOrigin: " + HOST +
                                  "\r\nCookie: sid=" + cookie +
                                  "\r\nContent-Type: multipart/form-data; boundary=vuzstall\r\nContent-Length: " +
                                  std::to_string(announced) + "\r\n\r\n" + body;
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
                sockets.push_back(fd);
            else
                close(fd);
        }
        // Every body has arrived as far as it was sent.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;)
        {
            files = UploadFiles(pid);
            if ((files.size() == sockets.size() &&
                 std::all_of(files.begin(), files.end(), [&](long long size) { return size >= (long long)sent; })) ||
                std::chrono::steady_clock::now() > deadline)
                break;
            usleep(100000);
        }
        after = ResidentKiB(pid);
        // Then nothing more comes: the server ends each connection after the idle time.
        auto start = std::chrono::steady_clock::now();
        deadline = start + std::chrono::seconds(150);
        for (int fd : sockets)
        {
            // Whatever answer comes first is read; the end of the connection counts.
            bool ended = false;
            while (!ended && std::chrono::steady_clock::now() < deadline)
            {
                pollfd ready{fd, POLLIN, 0};
                if (poll(&ready, 1, 500) <= 0)
                    continue;
                char chunk[4096];
                ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
                ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
            }
            dropped += ended ? 1 : 0;
            close(fd);
        }
        droppedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }));
    EXPECT_EQ(static_cast<size_t>(uploads), files.size());
    for (long long size : files)
        EXPECT_GE(size, static_cast<long long>(sent));
    // 8 x 30 MiB held in memory would be 240 MiB.
    EXPECT_LT(after - before, 64L * 1024) << "resident memory grew from " << before << " to " << after << " KiB";
    EXPECT_EQ(uploads, dropped) << "after " << droppedAfter << " s";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!UploadFiles(pid).empty() && std::chrono::steady_clock::now() < deadline)
        usleep(100000);
    EXPECT_TRUE(UploadFiles(pid).empty());
    EXPECT_EQ("", Capture("ls -A " + m_sUpdates));
    StopAndReadLogs(m_instance);
}

// In the browser: a package uploaded through the form is listed and deleted with its button.
TEST_F(ServerProgramSoftwareUpdatePages, UploadAndDeleteInTheBrowser)
{
    SKIP_UNLESS_BROWSER();
    Start();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_BROWSER_SCENARIO_PASSES(m_instance, "admin_software_updates");
    StopAndReadLogs(m_instance);
}
