// A GPS tracker of another maker, registered in the parameters file, sends its text packets
// over UDP (socat) to the real server: a logged-in monitor is introduced to the device and
// hears its position; a tracker whose IMEI is not registered is dropped with a Warning.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/ServerFraming.h"
#include "Support/TrackerTestSupport.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/LocationPacket.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MonitorIdentification.h"

#include "../Data/ExternalTools.h"

using namespace servertest;

namespace
{

const char IMEI[] = "359710049057798";
const char UNKNOWN_IMEI[] = "860000000000001";
const int DEVICE = 12;
// The trackers' own UDP ports in the server's namespace.
const int TRACKER_PORT = 40512;
const int UNKNOWN_TRACKER_PORT = 40513;

// alice may watch the tracker; the tracker is registered as device 12 with positions.
std::string Parameters()
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetNumUserDeviceAccessPermissionEntries(1);
    tables.SetUserDeviceAccessPermissionEntry(0, L"alice", DEVICE, EDAL_LEVEL_PASSIVE);
    return TrackerParametersText(tables, IMEI, DEVICE);
}

// A monitor over TCP that keeps the raw bytes besides the framed text.
class CMonitor
{
public:
    CMonitor() : m_fd(ConnectToServer()) {}
    ~CMonitor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CMonitor(const CMonitor&) = delete;
    CMonitor& operator=(const CMonitor&) = delete;

    bool Send(const std::string& bytes)
    {
        return m_fd >= 0 && send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until the condition holds or the time passes.
    template <typename F> bool WaitFor(F condition, int milliseconds = 10000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (!condition())
        {
            if (m_fd < 0 || std::chrono::steady_clock::now() > deadline)
                return false;
            pollfd ready{m_fd, POLLIN, 0};
            if (poll(&ready, 1, 50) != 1)
                continue;
            char chunk[65536];
            ssize_t n = recv(m_fd, chunk, sizeof(chunk), 0);
            if (n <= 0)
                return condition();
            m_frReader.Add(chunk, static_cast<size_t>(n));
            m_sRaw.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }
    bool HasText(const std::string& part) const { return m_frReader.Text().find(part) != std::string::npos; }
    // The location packets among the frames received.
    std::vector<SLocationPacket> Fixes() const
    {
        std::vector<SLocationPacket> fixes;
        size_t at = 0;
        while (at + 8 <= m_sRaw.size() && std::memcmp(m_sRaw.data() + at, "\x01\x2A\x53\xE8", 4) == 0)
        {
            unsigned int size = 0;
            for (int i = 0; i < 4; ++i)
                size |= static_cast<unsigned int>(static_cast<unsigned char>(m_sRaw[at + 4 + i])) << (8 * i);
            if (at + 8 + size > m_sRaw.size())
                break;
            SBinaryPacketFields packet;
            if (m_sRaw.compare(at + 8, 3, "VUZ") == 0 &&
                packet.ReadItemsFromPacket(m_sRaw.data() + at + 8, static_cast<int>(size)) ==
                    SBinaryPacketFields::BPR_OK &&
                (packet.m_bptPacketType == SBinaryPacketFields::BPT_LOCATION ||
                 packet.m_bptPacketType == SBinaryPacketFields::BPT_GLOBAL_TIME_LOCATION))
            {
                SLocationPacket fix;
                packet.GetLocationPacket(fix);
                fixes.push_back(fix);
            }
            at += 8 + size;
        }
        return fixes;
    }
    const std::string& Text() const { return m_frReader.Text(); }

private:
    int m_fd;
    CFrameReader m_frReader;
    std::string m_sRaw;
};

// socat in the server's namespace sends the text as one datagram to the server's UDP port,
// from the tracker's own port: the reports of one tracker come from one address.
void SendTracker(const std::string& space, const std::string& text, int sourcePort)
{
    std::string output;
    ASSERT_EQ(0, tooltest::Run("printf '%s' " + tooltest::Quote(text) + " | timeout 5 ip netns exec " + space +
                                   " socat -u STDIN UDP4-SENDTO:127.0.0.1:" + std::to_string(UDP_PORT) +
                                   ",sourceport=" + std::to_string(sourcePort),
                               &output))
        << output;
}

} // namespace

// Label "threads": ServerProgramTrackers.*
TEST(ServerProgramTrackers, ARegisteredTrackerReachesAMonitorAndAnUnknownOneIsDropped)
{
    if (!tooltest::HasTool("socat"))
        GTEST_SKIP() << "socat (package socat) is not installed";
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters()));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    bool loggedIn = false, readyTaken = false, introduced = false, located = false;
    size_t reports = 0;
    std::string monitorText;
    std::vector<SLocationPacket> fixes;
    instance.m_ns.RunInside([&]() {
        CMonitor monitor;
        SMaintenanceMessage attributes;
        attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        attributes.m_wsApplicationName = L"Monitor Application";
        attributes.m_wsVersion = L"6.5";
        attributes.m_etlpTransportProtocol = ETLP_TCP;
        CMonitorIdentification identification;
        identification.m_wsUserName = L"alice";
        identification.m_wsPassword = L"secret";
        if (!monitor.Send(Frame(Text(attributes)) + Frame(Text(identification))))
            return;
        loggedIn = monitor.WaitFor([&]() { return monitor.HasText("Set Monitor ID"); });
        // The answer to a test message sent behind "Ready" shows that the server has taken it.
        SMaintenanceMessage ready;
        ready.m_emtType = SMaintenanceMessage::MMT_READY;
        SMaintenanceMessage test;
        test.m_emtType = SMaintenanceMessage::MMT_TEST_MESSAGE;
        monitor.Send(Frame(Text(ready)) + Frame(Text(test)));
        readyTaken = monitor.WaitFor([&]() { return monitor.HasText("Test Message Received"); });

        // Both trackers repeat their reports, as trackers do, until the monitor hears a fix: a
        // fix that comes while the device is still being introduced to the monitor is not
        // relayed to it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (readyTaken && !located && std::chrono::steady_clock::now() < deadline)
        {
            SendTracker(instance.m_ns.Name(),
                        trackertest::TrackerPacket(UNKNOWN_IMEI, "123000", "3100.0000", "N", "03400.0000", "E"),
                        UNKNOWN_TRACKER_PORT);
            SendTracker(instance.m_ns.Name(),
                        trackertest::TrackerPacket(IMEI, "123456", "3206.0000", "N", "03448.0000", "E"),
                        TRACKER_PORT);
            ++reports;
            located = monitor.WaitFor([&]() { return !monitor.Fixes().empty(); }, 500);
        }
        introduced = monitor.WaitFor([&]() { return monitor.HasText("vuz:CaptureDeviceConfig"); });
        monitorText = monitor.Text();
        fixes = monitor.Fixes();
    });
    EXPECT_TRUE(loggedIn) << monitorText;
    EXPECT_TRUE(readyTaken) << monitorText;
    EXPECT_TRUE(introduced) << monitorText;
    EXPECT_NE(std::string::npos, monitorText.find("Bike")) << monitorText;
    EXPECT_NE(std::string::npos, monitorText.find(IMEI)) << monitorText;
    EXPECT_TRUE(located) << reports << " reports";
    // At most one fix a report, each the tracker's.
    ASSERT_FALSE(fixes.empty());
    EXPECT_LE(fixes.size(), reports);
    for (const SLocationPacket& fix : fixes)
    {
        EXPECT_EQ(static_cast<unsigned int>(DEVICE), fix.m_uiDeviceID);
        EXPECT_NEAR(32.1, fix.m_dLatitude, 1e-6);
        EXPECT_NEAR(34.8, fix.m_dLongitude, 1e-6);
        // The wire keeps the position to about a millionth of a degree; 12:34:56 as a time of day.
        EXPECT_EQ(45296u, fix.m_uiGlobalTime);
    }

    std::string log = StopAndReadLogs(instance);
    EXPECT_NE(std::string::npos, log.find("Tracker Packet Session Beginning")) << log;
    EXPECT_NE(std::string::npos, log.find("Tracker packet for unknown device")) << log;
    EXPECT_NE(std::string::npos, log.find(UNKNOWN_IMEI)) << log;
    EXPECT_EQ(std::string::npos, log.find("missing information retriever")) << log;
    // The saved file keeps the registration.
    std::string saved = instance.m_server.DataFile("ServerParameters.xml");
    EXPECT_NE(std::string::npos, saved.find(IMEI)) << saved;
}
