#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Data/ExternalTools.h"
#include "Support/MediaToolSupport.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerPeer.h"

using namespace servertest;

// Peers that try to make the server hold memory or refuse others, and clients whose
// handshakes go wrong, against the real server program.

namespace
{

// The 8 bytes of a "VUZ Bin" frame header announcing the length.
std::string FrameHeader(unsigned length)
{
    std::string header("\x01\x2A\x53\xE8", 4);
    for (int i = 0; i < 4; ++i)
        header += static_cast<char>((length >> (8 * i)) & 0xFF);
    return header;
}

// The sum of one column of "ss" lines (1: the receive queue, 2: the send queue).
long QueueColumnSum(const std::string& listing, int column)
{
    long sum = 0;
    size_t at = 0;
    while (at < listing.size())
    {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos)
            end = listing.size();
        const char* text = listing.c_str() + at;
        char* next = nullptr;
        long value = std::strtol(text, &next, 10);
        if (column == 2)
            value = std::strtol(next, nullptr, 10);
        sum += value;
        at = end + 1;
    }
    return sum;
}

// True once the server has taken everything its peers sent: no peer socket still holds bytes
// to send and no server socket holds input.
bool ServerReadEverything(SServerInstance& instance)
{
    const std::string ss = "ip netns exec " + instance.m_ns.Name() + " ss -Htn state established ";
    const std::string port = std::to_string(TCP_PORT);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;)
    {
        std::string peers = Capture(ss + "'( dport = :" + port + " )'");
        std::string server = Capture(ss + "'( sport = :" + port + " )'");
        if (!server.empty() && QueueColumnSum(peers, 2) == 0 && QueueColumnSum(server, 1) == 0)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Keeps every Warning and Error record in the log recorder (200 by default): the warnings
// of hundreds of peers that close would push the records a test looks for out of
// "ServerLog.xml".
const char KEEP_ALL_RECORDS[] =
    "<vuz:LoggingParameters><vuz:MaxNumberOfLogMessages>100000</vuz:MaxNumberOfLogMessages></vuz:LoggingParameters>";
const std::string KEEP_ALL_RECORDS_PARAMETERS =
    std::string("<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\">") + KEEP_ALL_RECORDS +
    "</vuz:ServerParameters>";

void Start(SServerInstance& instance)
{
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", KEEP_ALL_RECORDS_PARAMETERS));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
}

// The debug logs and the log recorder's file of a server that was stopped in order. Either
// may miss a record in a burst (the debug log's ring is small, and the recorder drops a
// record when another thread holds its lock), so both are read.
std::string StopAndReadAllLogs(SServerInstance& instance)
{
    std::string log = StopAndReadLogs(instance);
    return log + instance.m_server.DataFile("ServerLog.xml");
}

// A connection to the messaging port from a loopback address of its own (127.0.1.1 to
// 127.0.1.250 by the index), so that many peers stay within the bound of one address.
int ConnectFromPeer(int index)
{
    return ConnectToServer(("127.0.1." + std::to_string(1 + index % 250)).c_str());
}

void CloseAll(std::vector<int>& sockets)
{
    for (int fd : sockets)
        close(fd);
    sockets.clear();
}

// Idle connections from a few source addresses that never say anything; those the server
// ends are closed here too.
class CIdleFlood
{
public:
    ~CIdleFlood()
    {
        for (auto& address : m_mapSockets)
            CloseAll(address.second);
    }
    // Opens count connections from each address.
    bool Open(const std::vector<std::string>& sources, int count)
    {
        for (const std::string& source : sources)
            for (int i = 0; i < count; ++i)
            {
                int fd = ConnectToServer(source.c_str());
                if (fd < 0)
                    return false;
                m_mapSockets[source].push_back(fd);
            }
        return true;
    }
    // The connections the server has not ended, per address.
    std::map<std::string, int> Held()
    {
        std::map<std::string, int> held;
        for (auto& address : m_mapSockets)
        {
            std::vector<int> open;
            for (int fd : address.second)
            {
                pollfd ready{fd, POLLIN, 0};
                char byte;
                if (poll(&ready, 1, 0) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0)
                    close(fd);
                else
                    open.push_back(fd);
            }
            address.second.swap(open);
            held[address.first] = static_cast<int>(address.second.size());
        }
        return held;
    }
    int HeldInAll()
    {
        int all = 0;
        for (const auto& address : Held())
            all += address.second;
        return all;
    }
    // Waits until the server holds that many of them in all.
    bool WaitUntilHeld(int count, int seconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (HeldInAll() != count)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    std::map<std::string, std::vector<int>> m_mapSockets;
};

} // namespace

// Frame headers alone make the server allocate nothing: 300 peers (from addresses of their
// own: one address may hold 256 connections) that each send the 8 bytes of a header
// announcing 200000 bytes or 1 MiB (a peer not yet identified may announce at most 256 KiB;
// the 1 MiB ones are refused) add no more than the connections themselves.
TEST(ServerProgramHostilePeers, FrameHeadersAloneAllocateNothing)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    Start(instance);

    std::vector<int> sockets;
    long before = 0;
    long after = 0;
    bool ran = instance.m_ns.RunInside([&]() {
        // A few connections first, so that the threads and pools they need exist already.
        for (int i = 0; i < 10; ++i)
            sockets.push_back(ConnectToServer());
        ASSERT_TRUE(ServerReadEverything(instance));
        CloseAll(sockets);
        before = instance.m_server.ResidentKiB();
        for (int i = 0; i < 300; ++i)
        {
            int fd = ConnectFromPeer(i);
            ASSERT_GE(fd, 0);
            std::string header = FrameHeader(i % 2 ? 1048576 : 200000);
            ASSERT_EQ(8, send(fd, header.data(), header.size(), MSG_NOSIGNAL));
            sockets.push_back(fd);
        }
        ASSERT_TRUE(ServerReadEverything(instance));
        after = instance.m_server.ResidentKiB();
        CloseAll(sockets);
    });
    ASSERT_TRUE(ran);
    ASSERT_GT(before, 0);
    // The old reader took 150 x 1 MiB + 150 x 200000 bytes (180 MB) at once.
    EXPECT_LT(after - before, 64 * 1024) << "KiB before " << before << ", after " << after;

    std::string log = StopAndReadAllLogs(instance);
    EXPECT_NE(std::string::npos, log.find("Binary message too big!")) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_EQ(std::string::npos, log.find("Unidentified peers buffer limit reached"));
}

// What peers that have not identified themselves hold in partly received frames stays within
// one bound for all of them (32 MiB): of 160 peers (each from an address of its own, below the
// unidentified connections one address may hold) that send all but the last byte of a
// 200000-byte frame (each holding a 256 KiB block), those beyond the bound have their frames
// dropped.
TEST(ServerProgramHostilePeers, PartFramesOfUnidentifiedPeersShareOneBound)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    Start(instance);

    std::vector<int> sockets;
    bool ran = instance.m_ns.RunInside([&]() {
        std::string bytes = FrameHeader(200000) + std::string(199999, 'x');
        for (int i = 0; i < 160; ++i)
        {
            int fd = ConnectFromPeer(i);
            ASSERT_GE(fd, 0);
            size_t sent = 0;
            while (sent < bytes.size())
            {
                ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                ASSERT_GT(n, 0);
                sent += static_cast<size_t>(n);
            }
            sockets.push_back(fd);
        }
        ASSERT_TRUE(ServerReadEverything(instance));
        CloseAll(sockets);
    });
    ASSERT_TRUE(ran);

    std::string log = StopAndReadAllLogs(instance);
    EXPECT_NE(std::string::npos, log.find("Unidentified peers buffer limit reached")) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_EQ(std::string::npos, log.find("Binary message too big!"));
}

// A peer's "Node Local Addresses" adds at most 64 pairs to its address set, however many it sends.
TEST(ServerProgramHostilePeers, NodeLocalAddressesOfOnePeerAreBounded)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    Start(instance);
    bool ran = instance.m_ns.RunInside([&]() {
        CPeer peer;
        ASSERT_TRUE(peer.Connected());
        for (int round = 0; round < 4; ++round)
        {
            SMaintenanceMessage addresses;
            addresses.m_emtType = SMaintenanceMessage::MMT_NODE_LOCAL_ADDRESSES;
            for (int i = 0; i < 1000; ++i)
            {
                SMaintenanceMessage::SNetworkAppAddressParams entry;
                entry.m_wsAddress = L"10.1." + std::to_wstring(round) + L"." + std::to_wstring(i % 250);
                entry.m_iPort = 1000 + i;
                addresses.m_vNetworkAppAddresses.push_back(entry);
            }
            ASSERT_TRUE(peer.Send(Frame(Text(addresses))));
        }
        ASSERT_TRUE(ServerReadEverything(instance));
    });
    ASSERT_TRUE(ran);
    std::string log = StopAndReadAllLogs(instance);
    EXPECT_NE(std::string::npos, log.find("Node local addresses limit reached"));
}

// A client hello offering only suites the server lacks is answered with the fatal alert
// handshake_failure (40) before the close, every time.
TEST(ServerProgramHostilePeers, AClientHelloWithoutACommonSuiteGetsTheAlertEveryTime)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    Start(instance);
    const char* peer = R"PY(
import socket, struct
def hello(suites):
    body = b'\x03\x01' + bytes(32) + b'\x00' + struct.pack('>H', 2 * len(suites))
    body += b''.join(struct.pack('>H', s) for s in suites) + b'\x01\x00'
    message = b'\x01' + struct.pack('>I', len(body))[1:] + body
    return b'\x16\x03\x01' + struct.pack('>H', len(message)) + message
answers = {}
for i in range(30):
    s = socket.create_connection(('127.0.0.1', 12654), timeout=10)
    s.sendall(hello([0x0005, 0xC013]))
    data = b''
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError as error:
        data += b' ' + type(error).__name__.encode()
    s.close()
    answers[data.hex()] = answers.get(data.hex(), 0) + 1
print(answers)
)PY";
    ASSERT_TRUE(instance.m_folder.WriteFile("hello.py", peer));
    std::string output = Capture("ip netns exec " + instance.m_ns.Name() + " /usr/bin/python3 " +
                                 instance.m_folder.Path("hello.py") + " 2>&1");
    EXPECT_EQ("{'15030100020228': 30}\n", output);
    std::string log = StopAndReadAllLogs(instance);
    EXPECT_NE(std::string::npos, log.find("Client Hello: Failed to find cipher")) << log.substr(0, 4000);
}

namespace
{

const int FLOODED_DEVICE = 4731;

struct SFloodCase
{
    const char* m_szName;
    // "vuz:MaxUnidentified", 0 for its default.
    int m_iMaxUnidentified;
    // What the server holds of the flood: every address its number of unidentified
    // connections (128), or the total when that is smaller.
    int m_iHeld;
    // Newcomers end flood connections to get in.
    bool m_bNewcomersEnd;
};

class ServerProgramConnectionSlots : public ::testing::TestWithParam<SFloodCase>
{
};

} // namespace

// Five addresses open 1,050 idle connections (210 each) that stay past the time the test takes.
// An administrator's login page (14 times), a device's registration and an HTTP-FLV player's
// pictures, all from other addresses, are served all the same: each address holds at most its
// number of unidentified connections and, where the flood fills the total, a newcomer ends the
// oldest of the address that holds the most, logged once.
TEST_P(ServerProgramConnectionSlots, AFloodFromFiveAddressesLocksNobodyOut)
{
    const SFloodCase& c = GetParam();
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    REQUIRE_TOOL("curl", "curl");
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    mediatest::CTempDir dir;
    CSourceMedia media;
    std::string why;
    if (!media.Make(dir, why))
        GTEST_SKIP() << why;
    CAccessPermissionTables tables;
    MakeDevicePublic(tables, FLOODED_DEVICE);
    std::string parameters = ServerParametersText(tables);
    std::string limits = "<vuz:ServerAdminSettings><vuz:ConnectionLimits vuz:IdentificationSeconds=\"600\"" +
                         (c.m_iMaxUnidentified ? " vuz:MaxUnidentified=\"" + std::to_string(c.m_iMaxUnidentified) + "\""
                                               : std::string()) +
                         "/></vuz:ServerAdminSettings>";
    parameters.insert(parameters.rfind("</vuz:ServerParameters>"), limits + KEEP_ALL_RECORDS);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", parameters));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    const std::string inside = "ip netns exec " + instance.m_ns.Name() + " ";
    const std::string base = "http://127.0.0.1:" + std::to_string(TCP_PORT);
    const std::vector<std::string> sources = {"127.0.2.1", "127.0.2.2", "127.0.2.3", "127.0.2.4", "127.0.2.5"};
    int pages = 0;
    bool registered = false;
    std::string player;
    int playerExit = -1;
    std::atomic<bool> played{false};
    bool ran = instance.m_ns.RunInside([&]() {
        CIdleFlood flood;
        ASSERT_TRUE(flood.Open(sources, 210));
        EXPECT_TRUE(flood.WaitUntilHeld(c.m_iHeld, 60)) << flood.HeldInAll();
        for (const auto& address : flood.Held())
            EXPECT_LE(address.second, 128) << address.first;

        for (int i = 0; i < 14; ++i)
        {
            std::string code = Capture(inside + "curl -s -o /dev/null -w '%{http_code}' --max-time 10 --interface 127.0.3.1 " +
                                       base + "/admin/login_page");
            pages += code == "200" ? 1 : 0;
        }
        CMediaDevice device(FLOODED_DEVICE, 5000000ULL, L"Quay camera");
        device.DeclareChannels(1, 0);
        registered = device.Register(0);
        if (!registered)
            return;
        std::thread play([&]() {
            playerExit = tooltest::Run(inside + "timeout -s INT 60 ffmpeg -v error -nostdin -y -i " + base + "/stream/device_" +
                                           std::to_string(FLOODED_DEVICE) + "_camera_1.flv -map 0:v -c copy -frames:v 10 -f flv " +
                                           tooltest::Quote(dir.File("played.flv")),
                                       &player);
            played = true;
        });
        EXPECT_TRUE(device.Peer().WaitForText("vuz:Type=\"Start Streaming\"", 0, 60000)) << device.Peer().Text();
        // The media again and again until the player has its pictures.
        for (unsigned long long pass = 0; pass < 10 && !played; ++pass)
            EXPECT_TRUE(device.Stream(media, pass * 3000000ULL, 1.0));
        play.join();
        // The flood is still there: the first newcomer ended one of it, and then, identified, left
        // the unidentified ones one short of the total.
        const int held = c.m_bNewcomersEnd ? c.m_iHeld - 1 : c.m_iHeld;
        EXPECT_TRUE(flood.WaitUntilHeld(held, 60)) << flood.HeldInAll();
    });
    ASSERT_TRUE(ran);
    EXPECT_EQ(14, pages);
    EXPECT_TRUE(registered);
    EXPECT_EQ(0, playerExit) << player;
    std::string frames;
    tooltest::Run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 " +
                      tooltest::Quote(dir.File("played.flv")),
                  &frames);
    EXPECT_GE(std::atoi(frames.c_str()), 10) << frames;
    RecordProperty("admin_pages_answered", pages);
    RecordProperty("device_registered", registered ? 1 : 0);
    RecordProperty("player_pictures", std::atoi(frames.c_str()));
    // The flood's records come in a burst: the debug log drops lines while its ring is full, and the
    // log recorder (keeping every record here) drops a record that finds its lock busy. A record is
    // looked for in both, and counted in the one that holds more of them.
    const std::string debug = StopAndReadLogs(instance);
    const std::string recorded = instance.m_server.DataFile("ServerLog.xml");
    const char refused[] = "Connections refused: too many unidentified peers from one address";
    EXPECT_TRUE(debug.find(refused) != std::string::npos || recorded.find(refused) != std::string::npos);
    // The flood's own addresses end each other's connections while it arrives, and the first
    // newcomer one of them: at most one record each 10 s.
    const char ended[] = "Unidentified connection ended for a newcomer";
    const int ends = std::max(CountOccurrences(debug, ended), CountOccurrences(recorded, ended));
    if (c.m_bNewcomersEnd)
    {
        EXPECT_GE(ends, 1);
        EXPECT_LE(ends, 2);
    }
    else
    {
        EXPECT_EQ(0, ends);
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, ServerProgramConnectionSlots,
                         ::testing::Values(SFloodCase{"DefaultLimits", 0, 5 * 128, false},
                                           SFloodCase{"ATotalTheFloodFills", 256, 256, true}),
                         [](const ::testing::TestParamInfo<SFloodCase>& info) { return std::string(info.param.m_szName); });
