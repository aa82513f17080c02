// Software updates offered by the real server: the settings file names the updates folder,
// the server builds its catalogue at start-up, and a peer that can upgrade and runs an older
// version is offered the package when it connects and fetches it byte for byte. A peer that
// cannot upgrade, or already runs that version, is offered nothing and cannot fetch it.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Registry/AccessPermissionTables.h"
#include "Storage/FileUploadTestSupport.h"
#include "Storage/SoftwareUpdatesConfiguration.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/MaintenanceMessage.h"

namespace
{

using namespace servertest;

const int PACKAGE_VERSION = 0x02000000; // 2.0.0.0
const int OLDER_VERSION = 0x01090000;   // 1.9.0.0
// A name the XML texts must escape.
const wchar_t PACKAGE_NAME[] = L"device&linux.ldr";

std::string Parameters(const std::string& updates)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(true);
    tables.SetDefaultAccessLevel(EDAL_LEVEL_PASSIVE);
    CSoftwareUpdatesConfiguration configuration;
    configuration.m_bEnableSoftwareUpdates = true;
    configuration.m_wsRootDirectory = std::wstring(updates.begin(), updates.end());
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    configuration.ToXML(root);
    std::string text;
    document.GetXML(text);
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
        size_t sent = 0;
        while (m_fd >= 0 && sent < bytes.size())
        {
            ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return sent == bytes.size();
    }
    // Reads what arrives within the time; false when the connection ended.
    bool Read(int milliseconds)
    {
        pollfd ready{m_fd, POLLIN, 0};
        if (m_fd < 0 || poll(&ready, 1, milliseconds) != 1)
            return m_fd >= 0;
        char chunk[65536];
        ssize_t n = recv(m_fd, chunk, sizeof(chunk), 0);
        if (n <= 0)
            return false;
        m_sBytes.append(chunk, static_cast<size_t>(n));
        return true;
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

} // namespace
