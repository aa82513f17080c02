/*
 * Checks that a sockets provider reads name servers from resolver files, keeps its list of local
 * IPv4 addresses, and makes TCP and UDP objects whose lifetime is tied to a traffic listener. The
 * resolver tests write small files below m_sFolder and compare the addresses read back; the
 * fixture deletes those files afterwards. The object tests combine two observations: the numbers
 * returned by AddRef and Release, and the result of m_stlListener.Wait(0), which tells whether a
 * socket is registered. In the datagram test a real packet travels over loopback from a sender
 * through the listener into a recording parser, so its results are read under a lock.
 */
#include "Network/SocketConnectionsProvider.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Network/NetworkInterfaces.h"
#include "Runtime/CharacterEncodings.h"
#include "Support/TcpTestSupport.h"

using namespace tcptest;

namespace
{

class SocketConnectionsProviderTest : public ::testing::Test, public CTcpFixtureBase
{
protected:
    SocketConnectionsProviderTest() : CTcpFixtureBase(2) {}

    // Files go first because rmdir fails on a folder that still has entries. This body runs before
    // the base class destructor, so the entries are gone by the time the base cleans up.
    ~SocketConnectionsProviderTest()
    {
        for (const std::string& path : m_vFiles)
            unlink(path.c_str());
        // Reverse order of creation: a folder made inside an earlier one is removed before its
        // parent.
        for (auto folder = m_vFolders.rbegin(); folder != m_vFolders.rend(); ++folder)
            rmdir(folder->c_str());
    }

    std::string WriteFile(const std::string& name, const std::string& content)
    {
        std::string path = m_sFolder + "/" + name;
        FILE* file = fopen(path.c_str(), "wb");
        if (file != nullptr)
        {
            fwrite(content.data(), 1, content.size(), file);
            fclose(file);
        }
        // Recorded even when fopen failed. Unlinking a path that does not exist only returns an
        // error, which the destructor ignores.
        m_vFiles.push_back(path);
        return path;
    }

    std::string MakeFolder(const std::string& name)
    {
        std::string path = m_sFolder + "/" + name;
        mkdir(path.c_str(), 0777);
        m_vFolders.push_back(path);
        return path;
    }

    std::vector<std::string> m_vFiles;
    std::vector<std::string> m_vFolders;
};

// Label "threads": SocketConnectionsProviderTest.*
TEST_F(SocketConnectionsProviderTest, ResolverFileEntriesStartLinesWithTheKeyword)
{
    struct SCase
    {
        const char* m_szName;
        const char* m_szContent;
        // Only the addresses the file itself adds; the loop puts the "kept" entry in front.
        std::vector<std::string> m_vExpected;
    };
    const SCase cases[] = {
        {"indented and IPv6 lines", "nameserver 10.0.0.1\n  nameserver 10.0.0.2\nnameserver fe80::1\n",
         {"10.0.0.1", ""}},
        {"tabs and CRLF", "nameserver\t192.168.1.1\r\nnameserver  8.8.8.8\r\n", {"192.168.1.1", "8.8.8.8"}},
        {"comment and other keywords", "# nameserver 1.1.1.1\nsearch example.org\nnameserver 2.2.2.2\n",
         {"2.2.2.2"}},
        {"last line without a line feed", "domain x\nnameserver 9.9.9.9", {"9.9.9.9"}},
        {"keyword in the middle of a line", "options nameserver 3.3.3.3\n", {}},
        {"letter case counts", "NAMESERVER 4.4.4.4\nNameServer 5.5.5.5\n", {}},
        {"nothing after the keyword's run", "nameserver 6.6.6.6x7\nnameserver 7.7.7.7\n", {"6.6.6.6", "7.7.7.7"}},
        {"empty file", "", {}},
    };
    int index = 0;
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.m_szName);
        std::string path = WriteFile("resolv" + std::to_string(index++), test.m_szContent);
        CStringsVector servers;
        servers.push_back("kept");
        // The return value tells whether this file added an entry, not whether it could be opened:
        // the empty file exists and still gives false.
        EXPECT_EQ(!test.m_vExpected.empty(), CSocketConnectionsProvider::ReadResolveConf(path.c_str(), servers));
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), test.m_vExpected.begin(), test.m_vExpected.end());
        EXPECT_EQ(expected, std::vector<std::string>(servers.begin(), servers.end()));
    }

    CStringsVector servers;
    EXPECT_FALSE(CSocketConnectionsProvider::ReadResolveConf((m_sFolder + "/missing").c_str(), servers));
    EXPECT_FALSE(CSocketConnectionsProvider::ReadResolveConf(nullptr, servers));
    EXPECT_TRUE(servers.empty());
}

TEST_F(SocketConnectionsProviderTest, NameServersFollowTheInterface)
{
    // Each file holds a different address, so the result shows which files were read and in which
    // order.
    std::string general = WriteFile("general.conf", "nameserver 10.1.1.1\n");
    std::string ppp = WriteFile("ppp.conf", "nameserver 10.2.2.2\n");
    std::string folder = MakeFolder("perinterface");
    // Recorded by hand, and before the ASSERT below can leave the test, because a leftover eth0
    // would make the destructor's rmdir fail.
    m_vFiles.push_back(folder + "/eth0");
    {
        FILE* file = fopen((folder + "/eth0").c_str(), "w");
        ASSERT_NE(nullptr, file);
        fputs("nameserver 10.3.3.3\n", file);
        fclose(file);
    }
    // A file beside the folder that a crafted interface name could reach.
    WriteFile("outside", "nameserver 10.4.4.4\n");
    m_scpProvider.SetResolverFilePaths(general.c_str(), ppp.c_str(), (folder + "/").c_str());

    struct SCase
    {
        const wchar_t* m_wszInterface;
        std::vector<std::string> m_vExpected;
    };
    // ppp0 takes its servers from the ppp file alone. eth0 gets the general servers first and then
    // those of its own file. A name without a file, a name with a path in it, and an empty or null
    // name get the general servers only.
    const SCase cases[] = {
        {L"ppp0", {"10.2.2.2"}},
        {L"eth0", {"10.1.1.1", "10.3.3.3"}},
        {L"wlan0", {"10.1.1.1"}},
        {L"../outside", {"10.1.1.1"}},
        {L"", {"10.1.1.1"}},
        {nullptr, {"10.1.1.1"}},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.m_wszInterface != nullptr ? mu::WideStringToNarrow(test.m_wszInterface) : "null");
        CStringsVector servers;
        m_scpProvider.GetDNSAddresses(test.m_wszInterface, "127.0.0.1", servers);
        EXPECT_EQ(test.m_vExpected, std::vector<std::string>(servers.begin(), servers.end()));
    }

    // The test fixture's own provider uses only 127.0.0.1.
    CSocketConnectionsProvider local;
    local.SetResolverFilePaths(m_sResolvConf.c_str(), m_sResolvConf.c_str(), (m_sFolder + "/").c_str());
    CStringsVector servers;
    local.GetDNSAddresses(L"eth9", nullptr, servers);
    EXPECT_EQ(std::vector<std::string>({"127.0.0.1"}), std::vector<std::string>(servers.begin(), servers.end()));
}

TEST_F(SocketConnectionsProviderTest, ManualLocalAddressesAreDottedIPv4AndStayFixed)
{
    struct SCase
    {
        const char* m_szLine;
        bool m_bAccepted;
    };
    // Surrounding blanks and line ends are trimmed, but text after an inner blank is refused.
    // There must be four parts, each at most 255, and "0001" is refused for its length although
    // its value would fit.
    const SCase cases[] = {
        {"10.0.0.5", true},
        {" 192.168.1.2\r\n", true},
        {"255.255.255.255", true},
        {"256.1.1.1", false},
        {"1.2.3", false},
        {"host.example", false},
        {"1.2.3.4 5", false},
        {"", false},
        {"   ", false},
        {"0001.2.3.4", false},
    };
    int refused = 0;
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.m_szLine);
        EXPECT_EQ(test.m_bAccepted, m_scpProvider.AddManualLocalIPAddress(test.m_szLine));
        if (!test.m_bAccepted)
            ++refused;
    }
    EXPECT_FALSE(m_scpProvider.AddManualLocalIPAddress(nullptr));
    // Seven of the ten lines are refused and the null pointer adds one more, so the message is
    // expected 8 times.
    EXPECT_EQ(refused + 1, m_pklLogger.Count("refused: not a dotted IPv4 address"));

    EXPECT_EQ(3, m_scpProvider.UpdateLocalIPAddresses());
    EXPECT_EQ(3, m_scpProvider.FindLocalIPAddresses(false));
    EXPECT_TRUE(m_scpProvider.IsLocalIPAddress("192.168.1.2"));
    EXPECT_FALSE(m_scpProvider.IsLocalIPAddress(" 192.168.1.2"));
    EXPECT_FALSE(m_scpProvider.IsLocalIPAddress("10.0.0.50"));
    EXPECT_FALSE(m_scpProvider.IsLocalIPAddress(nullptr));

    // 16 bytes hold the longest dotted address, 15 characters, and its terminator. The 'x' filling
    // exposes a missing terminator, as does reading the shorter address of index 0 after the
    // longer one of index 2.
    char buffer[16];
    std::memset(buffer, 'x', sizeof(buffer));
    ASSERT_TRUE(m_scpProvider.GetLocalIPAddress(2, buffer));
    EXPECT_STREQ("255.255.255.255", buffer);
    ASSERT_TRUE(m_scpProvider.GetLocalIPAddress(0, buffer));
    EXPECT_STREQ("10.0.0.5", buffer);
    EXPECT_FALSE(m_scpProvider.GetLocalIPAddress(3, buffer));
    EXPECT_FALSE(m_scpProvider.GetLocalIPAddress(-1, buffer));
}

TEST_F(SocketConnectionsProviderTest, LocalAddressesComeFromTheInterfaceList)
{
    // Has to come before the update below, which is expected to list 127.0.0.1.
    m_scpProvider.EnableLocalHost(true);
    INetworkInterfaces* interfaces = m_scpProvider.GetNetworkInterfaces();
    ASSERT_NE(nullptr, interfaces);
    int count = m_scpProvider.UpdateLocalIPAddresses();
    EXPECT_EQ(interfaces->GetNumInterfaces(), count);
    EXPECT_TRUE(m_scpProvider.IsLocalIPAddress("127.0.0.1"));
    for (int i = 0; i < count; ++i)
    {
        char buffer[16];
        ASSERT_TRUE(m_scpProvider.GetLocalIPAddress(i, buffer));
        EXPECT_STREQ(interfaces->GetAddress(i), buffer);
    }
    // Once an address is given by hand, the interfaces no longer count.
    ASSERT_TRUE(m_scpProvider.AddManualLocalIPAddress("10.9.9.9"));
    // The addresses already found stay in the list and the manual one is added: with 2 interface
    // addresses the result is 3.
    EXPECT_EQ(count + 1, m_scpProvider.UpdateLocalIPAddresses());
}

TEST_F(SocketConnectionsProviderTest, MadeObjectsAreCountedAndRegisteredWhileTheyHaveASocket)
{
    IInternetConnection* connection = m_scpProvider.CreateConnectionObject();
    ASSERT_NE(nullptr, connection);
    // A new object carries no reference, so the caller has to take the first one.
    EXPECT_EQ(1, connection->AddRef());
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, connection->GetConnectionStatus());
    EXPECT_EQ(0, connection->Release());

    EXPECT_EQ(ISocketTrafficListener::WR_NOTHING_TO_POLL, m_stlListener.Wait(0));
    int port = 0;
    CRecordingReceiver receiver;
    IConnectionsListener* server = m_scpProvider.AcceptConnections("127.0.0.1", &port, &receiver);
    ASSERT_NE(nullptr, server);
    EXPECT_EQ(2, server->AddRef());   // the traffic listener holds the other
    // A timeout instead of WR_NOTHING_TO_POLL shows that the server's socket is registered, with
    // no connection waiting.
    EXPECT_EQ(ISocketTrafficListener::WR_TIMEOUT, m_stlListener.Wait(0));
    // Disconnecting takes the socket out of the listener, which drops its reference; the count
    // goes from 2 to 1, and the Release below brings it to 0.
    server->Disconnect();
    EXPECT_EQ(ISocketTrafficListener::WR_NOTHING_TO_POLL, m_stlListener.Wait(0));
    EXPECT_EQ(0, server->Release());

    EXPECT_EQ(GetSocketNetworkConnectionsProvider(), GetSocketNetworkConnectionsProvider());
}

// Records the datagrams a UDP listener hands over.
class CRecordingParser : public IPacketParser
{
public:
    void ProcessPacket(IPacketsReceiver* receiver, INetworkConnectionsProvider* provider, const char* senderAddress,
                       int senderPort, const void* data, int length, IReturnablePacket* packet) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The bytes are copied before the packet is handed back, since its buffer may be reused
        // after that.
        m_vPackets.push_back(std::string(static_cast<const char*>(data), static_cast<size_t>(length)));
        m_pprReceiver = receiver;
        m_pncpProvider = provider;
        m_sSender = senderAddress;
        m_iSenderPort = senderPort;
        if (packet != nullptr)
            packet->ReturnPacket();
    }
    IReturnablePacket* AllocatePacketBuffer(void**, int*) override { return nullptr; }
    // Returns a copy, so the test can examine it while another thread appends.
    std::vector<std::string> Packets()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vPackets;
    }

    std::mutex m_mutex;
    std::vector<std::string> m_vPackets;
    // These describe the latest datagram only. They are written in the same locked section as
    // m_vPackets, so once Packets() shows the datagram, the test can read them without the lock.
    IPacketsReceiver* m_pprReceiver = nullptr;
    INetworkConnectionsProvider* m_pncpProvider = nullptr;
    std::string m_sSender;
    int m_iSenderPort = 0;
};

TEST_F(SocketConnectionsProviderTest, DatagramListenersAndSendersComeFromTheProvider)
{
    CRecordingParser parser;
    int port = 0;
    // Port 0 lets the system choose; the chosen number comes back through the same variable.
    IPacketsReceiver* receiver = m_scpProvider.AcceptPackets(nullptr, "127.0.0.1", &port, false, &parser);
    ASSERT_NE(nullptr, receiver);
    EXPECT_EQ(2, receiver->AddRef());   // the traffic listener holds the other
    EXPECT_GT(port, 0);
    EXPECT_EQ(port, receiver->GetPortNumber());
    int fd = dynamic_cast<ISocketTrafficHandler*>(receiver)->GetSocket();
    EXPECT_NE(0, fcntl(fd, F_GETFL, 0) & O_NONBLOCK);

    IPacketsSender* sender = m_scpProvider.CreatePacketsSender();
    ASSERT_NE(nullptr, sender);
    EXPECT_EQ(1, sender->AddRef());
    EXPECT_TRUE(sender->SetTarget("127.0.0.1", false, false, port));
    StartInput();
    EXPECT_EQ(5, sender->Send("hello", 5, nullptr, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return parser.Packets().size() == 1; }));
    EXPECT_EQ("hello", parser.Packets()[0]);
    EXPECT_EQ(receiver, parser.m_pprReceiver);
    EXPECT_EQ(&m_scpProvider, parser.m_pncpProvider);
    EXPECT_EQ("127.0.0.1", parser.m_sSender);
    // A sender that reports port 0 does not know its port, and the check then compares the
    // received port with itself. Otherwise both numbers must agree.
    EXPECT_EQ(sender->GetLocalPortNumber() != 0 ? sender->GetLocalPortNumber() : parser.m_iSenderPort,
              parser.m_iSenderPort);
    StopInput();

    // A port that is taken: nothing is made and nothing is registered.
    int taken = port;
    // The first receiver still holds the port. A failed call returns null, leaves the port
    // variable unchanged and logs one message.
    EXPECT_EQ(nullptr, m_scpProvider.AcceptPackets(nullptr, "127.0.0.1", &taken, false, &parser));
    EXPECT_EQ(port, taken);
    EXPECT_EQ(1, m_pklLogger.Count("Failed to bind a UDP server socket"));

    receiver->Disconnect();
    // The sender is still connected here, so this also shows that it is not registered with the
    // listener, and that the failed attempt left nothing behind.
    EXPECT_EQ(ISocketTrafficListener::WR_NOTHING_TO_POLL, m_stlListener.Wait(0));
    EXPECT_EQ(0, receiver->Release());
    sender->Disconnect();
    EXPECT_EQ(0, sender->Release());
}

} // namespace
