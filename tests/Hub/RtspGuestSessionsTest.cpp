// RTSP sessions of guest players over memory connections: the RTP port pairs of UDP tracks
// (shared by the players of one stream),
// the end of a session with and without TEARDOWN, a further DESCRIBE, the request count and
// the node notifications, and the transports a SETUP refuses.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Runtime/MutexProtection.h"
#include "Streaming/GuestMonitorChannel.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/MonitorMessage.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using contexttest::CContextHarness;
using contexttest::CHubHolder;

// The number and the URL belong together: device 7 appears in the path as device_7, so changing
// one means changing the other.
const int DEVICE = 7;
const char URL[] = "rtsp://127.0.0.1:12654/stream/device_7_camera_1.sdp";

// Builds the two XML messages a device would send about itself, configuration first and status
// after it, joined into one string that SetUp feeds in a single call. Both carry the same device
// ID.
std::string DeviceRecords()
{
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = DEVICE;
    configuration.m_iNumVideoChannels = 1;
    CCaptureDeviceStatus status;
    status.m_iDeviceID = DEVICE;
    status.m_wsDeviceName = L"Guest camera";
    // One entry, to agree with the single video channel declared in the configuration; the URLs
    // call it camera_1 although its index here is 0.
    status.m_vVideoChannels.resize(1);
    status.m_vVideoChannels[0].m_emcCodec = EMC_H264_VIDEO;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iFrameRate = 10;
    std::string configText;
    std::string statusText;
    mu::CreateXMLMessageString(configuration, configText);
    mu::CreateXMLMessageString(status, statusText);
    return configText + statusText;
}

// True while some socket holds the UDP port on 127.0.0.1.
bool IsUdpPortTaken(int port)
{
    // The probe tries to bind the port itself and closes at once, so it leaves nothing held. Any
    // failure counts as taken, including a socket that could not be created, because bind then
    // fails too.
    int probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<unsigned short>(port));
    inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    bool taken = bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0;
    close(probe);
    return taken;
}

// An even port that is free on 127.0.0.1 together with the next one.
int FreePortPair()
{
    // The start depends on the process ID, so test processes running side by side tend to begin at
    // different ports. Process 4321 starts at 30000 + 321 * 2 = 30642. Steps of two keep the port
    // even.
    for (int port = 30000 + (getpid() % 2000) * 2; port < 60000; port += 2)
        if (!IsUdpPortTaken(port) && !IsUdpPortTaken(port + 1))
            return port;
    // Zero means that no pair was free; callers must check for it before using the result.
    return 0;
}

// An in-process monitor that notes the node notifications.
class CNodeNotes : public CMonitorBehaviorBase
{
public:
    void HandleNodeConnection(const SMonitorMessage& message) override { Note("connected " + std::to_string(message.m_iIndex)); }
    void HandleNodeDisconnection(const SMonitorMessage& message) override
    {
        Note("disconnected " + std::to_string(message.m_iIndex));
    }
    // Returns a copy made under the lock, so a test can compare it while notifications may still
    // add entries.
    std::vector<std::string> Noted()
    {
        CMutexProtection lock(m_meLock, 0xFFFFFFFFUL);
        return m_vNoted;
    }

private:
    void Note(const std::string& text)
    {
        CMutexProtection lock(m_meLock, 0xFFFFFFFFUL);
        m_vNoted.push_back(text);
    }
    CMutualExclusion m_meLock;
    std::vector<std::string> m_vNoted;
};

// Every test gets a fresh hub with device 7 registered. Players are separate connections to that
// hub: DESCRIBE gives a player its guest channel, SETUP then chooses a transport for it, and
// TEARDOWN or Disconnect ends it. Replies are read back from the memory connection directly after
// the request is fed, with no waiting.
class RtspGuestSessions : public ::testing::Test
{
protected:
    RtspGuestSessions() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger), m_device(m_hub.Get(), &m_logger) {}

    void SetUp() override
    {
        // The device has to be known to the hub before any player asks for its stream, hence the
        // check that follows.
        ASSERT_TRUE(m_device.Feed(DeviceRecords()));
        ASSERT_TRUE(m_hub->HasDevice(DEVICE));
        CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
        // Players here send no credentials, so their access comes from the default entry. Entry 0
        // grants the passive level for this device, which is enough to watch; the test of a player
        // without access overwrites this same entry.
        tables->AllowUnlistedUsers(true);
        tables->SetNumDefaultDeviceAccessPermissionEntries(1);
        tables->SetDefaultDeviceAccessPermissionEntry(0, DEVICE, EDAL_LEVEL_PASSIVE);
    }

    // The caller owns the player. Its address is the one the URLs name and the one IsUdpPortTaken
    // probes.
    std::unique_ptr<CContextHarness> Player()
    {
        std::unique_ptr<CContextHarness> player(new CContextHarness(m_hub.Get(), &m_logger));
        (*player)->SetLocalAddress("127.0.0.1");
        return player;
    }

    // One request and what the player got for it.
    static std::string Ask(CContextHarness& player, const std::string& request, int cseq,
                           const std::string& headers = std::string())
    {
        // Drops whatever was sent earlier, so the returned text holds only what this request
        // caused.
        player.Connection()->TakeSent();
        // Each line in headers must bring its own CRLF, as the last CRLF added here is the blank
        // line that ends the request. With no headers, that blank line follows CSeq directly.
        EXPECT_TRUE(player.Feed(request + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n"));
        return player.Connection()->TakeSent();
    }

    // Needs an earlier DESCRIBE on the same player; without a guest channel the answer is 454.
    static std::string Setup(CContextHarness& player, const std::string& transport, int cseq)
    {
        return Ask(player, std::string("SETUP ") + URL + "/trackID=2", cseq, "Transport: " + transport + "\r\n");
    }

    CGuestMonitorChannelsMap* Map() { return m_hub->GetGuestMonitorChannelsMap(); }

    // Members are built in this order and destroyed in reverse: the hub uses the logger, and the
    // device connection uses both.
    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
    CContextHarness m_device;
};

} // namespace

TEST_F(RtspGuestSessions, UdpTracksOfOneStreamShareAPairAndAFullRangeAnswers453)
{
    int port = FreePortPair();
    ASSERT_NE(0, port);
    // A range of one pair.
    Map()->SetUDPPortRange(port, port);
    const std::string udp = "RTP/AVP;unicast;client_port=40000-40001";
    // For port 30642 this reads ";server_port=30642-30643" plus the line end, so a match also
    // proves that nothing follows the pair in the header.
    const std::string pairText = ";server_port=" + std::to_string(port) + "-" + std::to_string(port + 1) + "\r\n";
    // A multicast group's guest needs a pair of its own.
    const std::string multicast = "RTP/AVP;multicast;destination=239.1.2.3;port=5000-5001";
    auto first = Player();
    auto second = Player();
    auto third = Player();
    Ask(*first, std::string("DESCRIBE ") + URL, 1);
    Ask(*second, std::string("DESCRIBE ") + URL, 1);
    Ask(*third, std::string("DESCRIBE ") + URL, 1);

    std::string reply = Setup(*first, udp, 2);
    // Finding the text at position 0 means the reply starts with it; a failed find gives npos and
    // so fails as well.
    EXPECT_EQ(0u, reply.find("RTSP/1.0 200 OK\r\nCSeq: 2\r\n")) << reply;
    EXPECT_NE(std::string::npos, reply.find("Transport: " + udp + pairText)) << reply;
    // The RTP and RTCP sockets are bound.
    EXPECT_TRUE(IsUdpPortTaken(port));
    EXPECT_TRUE(IsUdpPortTaken(port + 1));
    // The same track set up again keeps one pair.
    EXPECT_EQ(0u, Setup(*first, udp, 3).find("RTSP/1.0 200 OK\r\n"));
    // Counts pairs, not SETUP requests or players; GetUDPPortPairHolders counts the guests on one
    // pair.
    EXPECT_EQ(1, Map()->GetReservedUDPPortPairs());

    // Another player of the same stream shares the pair; a multicast one finds the range full.
    reply = Setup(*second, udp, 2);
    EXPECT_EQ(0u, reply.find("RTSP/1.0 200 OK\r\nCSeq: 2\r\n")) << reply;
    EXPECT_NE(std::string::npos, reply.find(pairText)) << reply;
    EXPECT_EQ(1, Map()->GetReservedUDPPortPairs());
    EXPECT_EQ(2, Map()->GetUDPPortPairHolders(port));
    reply = Setup(*third, multicast, 2);
    EXPECT_EQ(0u, reply.find("RTSP/1.0 453 Not Enough Bandwidth\r\nCSeq: 2\r\nSession: ")) << reply;
    // Interleaved TCP needs no port.
    EXPECT_EQ(0u, Setup(*third, "RTP/AVP/TCP;unicast;interleaved=0-1", 3).find("RTSP/1.0 200 OK\r\n"));

    // TEARDOWN lets the first go; the pair stays with the second.
    reply = Ask(*first, std::string("TEARDOWN ") + URL, 4);
    // Compared whole: the answer to TEARDOWN carries no Session header.
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n", reply);
    EXPECT_EQ(1, Map()->GetUDPPortPairHolders(port));
    EXPECT_TRUE(IsUdpPortTaken(port));
    // The end of the connection gives it back.
    (*second)->Disconnect();
    // With the last holder gone, both the reservation and the two sockets must be released by the
    // time Disconnect returns.
    EXPECT_EQ(0, Map()->GetReservedUDPPortPairs());
    EXPECT_FALSE(IsUdpPortTaken(port));
    EXPECT_FALSE(IsUdpPortTaken(port + 1));
    // A new DESCRIBE gives the third player a fresh guest in place of the one set up for
    // interleaved TCP. The multicast SETUP refused earlier now succeeds, since the only pair is
    // free again.
    Ask(*third, std::string("DESCRIBE ") + URL, 4);
    reply = Setup(*third, multicast, 5);
    EXPECT_EQ(0u, reply.find("RTSP/1.0 200 OK\r\nCSeq: 5\r\n")) << reply;
    EXPECT_NE(std::string::npos, reply.find(pairText)) << reply;
    (*third)->Disconnect();
    EXPECT_FALSE(IsUdpPortTaken(port));
}

// Occupies the odd port of the first pair from outside the hub. With port 30642 the holder sits on
// 30643, the range 30642 to 30644 offers two pairs, and the first player must be given 30644.
TEST_F(RtspGuestSessions, APortHeldByAnotherProgramIsPassedOver)
{
    int port = FreePortPair();
    ASSERT_NE(0, port);
    int holder = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<unsigned short>(port + 1));
    inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
    // The first pair's RTCP port is taken: the second pair is used, then none is left for a
    // guest that cannot share it.
    Map()->SetUDPPortRange(port, port + 2);
    auto first = Player();
    auto second = Player();
    Ask(*first, std::string("DESCRIBE ") + URL, 1);
    Ask(*second, std::string("DESCRIBE ") + URL, 1);
    std::string reply = Setup(*first, "RTP/AVP;unicast;client_port=40000-40001", 2);
    EXPECT_NE(std::string::npos, reply.find(";server_port=" + std::to_string(port + 2) + "-")) << reply;
    EXPECT_FALSE(IsUdpPortTaken(port)); // the half-taken pair was let go
    reply = Setup(*second, "RTP/AVP;multicast;destination=239.1.2.3;port=5000-5001", 2);
    EXPECT_EQ(0u, reply.find("RTSP/1.0 453 ")) << reply;
    // The holder stays open to this point, so the first pair is still unusable when the second
    // player is refused.
    close(holder);
}

TEST_F(RtspGuestSessions, TheConnectionsEndReleasesItsGuestWithoutTeardown)
{
    auto player = Player();
    Ask(*player, std::string("DESCRIBE ") + URL, 1);
    unsigned int id = (*player)->GetGuestMonitorChannelID();
    ASSERT_NE(0u, id);
    // Keeps the channel object usable through the raw pointer after the map has dropped it; the
    // checks below call it when FindChannel no longer finds it.
    CStickyScope held;
    CGuestMonitorChannel* channel = Map()->FindChannel(id, held);
    ASSERT_NE(nullptr, channel);

    // A further DESCRIBE replaces the channel: the first one lets go of the connection.
    Ask(*player, std::string("DESCRIBE ") + URL, 2);
    unsigned int next = (*player)->GetGuestMonitorChannelID();
    EXPECT_NE(id, next);
    CStickyScope contextScope;
    EXPECT_EQ(nullptr, channel->GetConnectionContext(contextScope));
    // A separate scope for the lookup, so that held goes on holding the first channel.
    CStickyScope found;
    EXPECT_EQ(nullptr, Map()->FindChannel(id, found));

    CStickyScope nextHeld;
    CGuestMonitorChannel* current = Map()->FindChannel(next, nextHeld);
    ASSERT_NE(nullptr, current);
    (*player)->Disconnect();
    EXPECT_EQ(nullptr, current->GetConnectionContext(contextScope));
    EXPECT_EQ(nullptr, Map()->FindChannel(next, found));
    // The context forgets its channel too, and the map reports nothing left over.
    EXPECT_EQ(0u, (*player)->GetGuestMonitorChannelID());
    char report[4096];
    EXPECT_EQ(0, Map()->ReportState(report, sizeof(report)));
}

TEST_F(RtspGuestSessions, TheFirstRequestAnnouncesTheNodeAndTheEndTellsItWent)
{
    CNodeNotes* notes = new AutoDeleteThreadObjectImpl<CNodeNotes>();
    // Taken before the registration, so the heap object is held for as long as the test reads its
    // notes.
    CStickyScope notesScope(notes);
    m_hub->RegisterMonitorHandler(notes);
    auto player = Player();
    // Read while the player is connected, to build the expected texts from it.
    std::string node = std::to_string((*player)->GetIndex());
    Ask(*player, "OPTIONS *", 1);
    Ask(*player, std::string("DESCRIBE ") + URL, 2);
    Ask(*player, std::string("GET_PARAMETER ") + URL, 3);
    EXPECT_EQ(3, (*player)->GetRTSPRequestCount());
    // Three requests were counted, yet only one connection was noted: the later ones do not
    // announce the node again.
    EXPECT_EQ(std::vector<std::string>{"connected " + node}, notes->Noted());
    (*player)->Disconnect();
    EXPECT_EQ((std::vector<std::string>{"connected " + node, "disconnected " + node}), notes->Noted());
}

TEST_F(RtspGuestSessions, SetupRefusesTransportsTheStreamDoesNotAllow)
{
    struct SCase
    {
        const char* m_pszStream;
        const char* m_pszTransport;
        const char* m_pszStatus;
    };
    // The first row names the same camera with a stream suffix that rules out multicast. The
    // second and third differ only in the destination address, which decides between 461 and 200.
    const SCase cases[] = {
        {"device_7_camera_1_no_multicast", "RTP/AVP;multicast;destination=239.1.2.3;port=5000-5001",
         "RTSP/1.0 461 Unsupported Transport"},
        // The media go to the player's own address only.
        {"device_7_camera_1", "RTP/AVP;unicast;destination=192.0.2.9;client_port=5000-5001",
         "RTSP/1.0 461 Unsupported Transport"},
        {"device_7_camera_1", "RTP/AVP;unicast;destination=127.0.0.1;client_port=5000-5001", "RTSP/1.0 200 OK"},
        {"device_7_camera_1", "RTP/AVP/TCP;unicast;interleaved=0-1", "RTSP/1.0 200 OK"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszTransport);
        // A new player per row, so no row inherits a session or transport from the one before.
        auto player = Player();
        std::string url = std::string("rtsp://127.0.0.1:12654/stream/") + c.m_pszStream + ".sdp";
        Ask(*player, "DESCRIBE " + url, 1);
        std::string id = std::to_string((*player)->GetGuestMonitorChannelID());
        std::string reply = Ask(*player, "SETUP " + url + "/trackID=2", 2, std::string("Transport: ") +
                                                                              c.m_pszTransport + "\r\n");
        // Refusals and successes alike must name the session, with the ID that DESCRIBE created: a
        // 461 leaves the guest in place for another try.
        EXPECT_EQ(0u, reply.find(std::string(c.m_pszStatus) + "\r\nCSeq: 2\r\nSession: " + id + ";timeout=60\r\n"))
            << reply;
    }
}

TEST_F(RtspGuestSessions, APlayerWithoutAccessToTheDeviceGetsNoGuest)
{
    // Replaces the passive entry from SetUp with a level that does not allow watching.
    m_hub->GetAccessPermissionTables()->SetDefaultDeviceAccessPermissionEntry(0, DEVICE, EDAL_LEVEL_LOCATION_AWARE);
    auto player = Player();
    // Empties the device's side first, so the later comparison with an empty string sees only what
    // the DESCRIBE set off.
    m_device.Connection()->TakeSent();
    std::string reply = Ask(*player, std::string("DESCRIBE ") + URL, 1);
    EXPECT_EQ(std::string::npos, reply.find("200 OK")) << reply;
    EXPECT_EQ(0u, (*player)->GetGuestMonitorChannelID());
    char report[4096];
    EXPECT_EQ(0, Map()->ReportState(report, sizeof(report)));
    // The device was not asked to stream for it.
    EXPECT_EQ("", m_device.Connection()->TakeSent());
    // The refused DESCRIBE left no guest behind, so SETUP has no session to work on.
    reply = Setup(*player, "RTP/AVP/TCP;unicast;interleaved=0-1", 2);
    EXPECT_EQ(0u, reply.find("RTSP/1.0 454 Session Not Found\r\nCSeq: 2\r\n")) << reply;
}

TEST_F(RtspGuestSessions, ARequestUrlWithAControlByteStaysOutOfTheAnswer)
{
    auto player = Player();
    Ask(*player, std::string("DESCRIBE ") + URL, 1);
    std::string id = std::to_string((*player)->GetGuestMonitorChannelID());
    Setup(*player, "RTP/AVP/TCP;unicast;interleaved=0-1", 2);
    // A NUL byte in the URL would cut the header text and leave the answer without its end.
    std::string reply = Ask(*player, std::string("PLAY rtsp://h\0x/stream/device_7_camera_1.sdp", 44), 3);
    // Comparing the whole answer shows that it is complete up to its closing blank line and that
    // no part of the URL is repeated in it.
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n", reply);
}
