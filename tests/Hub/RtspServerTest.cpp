// The RTSP server's DESCRIBE with stand-ins for the services it uses: which outcome of the guest
// attach and of the device status gives which answer, when the player is challenged for a login,
// and when the device is asked to stream.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Connections/ConnectionLifetimeHub.h"
#include "Connections/MessagingConnnectionContext.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/INodeConnectionNotification.h"
#include "Hub/IProtocolLog.h"
#include "Hub/IUserAuthentication.h"
#include "Hub/RtspServer.h"
#include "Registry/IConnectedDeviceStatus.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Sticky.h"
#include "Streaming/GuestMonitorChannel.h"
#include "Streaming/IGuestSessions.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"

namespace
{

using contexttest::CContextHarness;
using contexttest::CHubHolder;

// The guest double attaches this device whatever identifier it is given, and the status double
// knows no other, so the digits in the test URLs are only passed through as text.
const int DEVICE = 7;

// Attaches a guest of the device's first camera, or refuses with the set result.
class CGuestSessionsDouble : public IGuestSessions
{
public:
    CGuestMonitorChannelsMap* GetGuestMonitorChannelsMap() const override { return nullptr; }
    int AttachGuestMonitor(CMessagingConnnectionContext&, const std::string& identifier, CGuestMonitorChannel** out,
                           CStickyScope& scope) override
    {
        // Noted before the result is looked at, so a refused attach counts as asked too.
        m_vAttached.push_back(identifier);
        *out = nullptr;
        // A non-zero result leaves *out null and makes no channel, so m_pChannel keeps the null
        // that Reset gave it.
        if (m_iAttachResult != 0)
            return m_iAttachResult;
        m_pChannel = new AutoDeleteThreadObjectImpl<CGuestMonitorChannel>();
        scope.Assign(m_pChannel);
        // A second hold beside the caller's scope: it lets a test read the channel after the
        // DESCRIBE has returned and that scope is gone.
        m_keep.Assign(m_pChannel);
        m_pChannel->m_iDeviceID = DEVICE;
        // Index 0 exists in a status with one camera and is out of range in a status with none,
        // which is how the "camera missing from the status" case comes about.
        m_pChannel->m_iVideoChannelIndex = 0;
        *out = m_pChannel;
        return 0;
    }
    void ReleaseGuestMonitorOfConnection(CMessagingConnnectionContext&) override { ++m_iReleased; }
    void StartStopStreamingGuestMonitor(CMessagingConnnectionContext&, CGuestMonitorChannel* channel,
                                        bool start) override
    {
        // Stops and other channels are not counted. After a refused attach m_pChannel is null, so
        // a start with a null channel would count and fail that case.
        if (start && channel == m_pChannel)
            ++m_iStarted;
    }
    bool WriteGuestRTSPAnswer(CGuestMonitorChannel*, const std::string&) override { return false; }
    int GetGuestStreamHeader(const SStreamSource&, CMemBlockPtr&) override { return 0; }

    // Needed before each case that shares the connection: it drops the previous channel and zeroes
    // the counts, so the expectations see one DESCRIBE only.
    void Reset(int attachResult)
    {
        m_iAttachResult = attachResult;
        m_vAttached.clear();
        m_keep.Assign(nullptr);
        m_pChannel = nullptr;
        m_iReleased = 0;
        m_iStarted = 0;
    }

    int m_iAttachResult = 0;
    std::vector<std::string> m_vAttached;
    CStickyScope m_keep;
    CGuestMonitorChannel* m_pChannel = nullptr; // held by m_keep
    int m_iReleased = 0;
    int m_iStarted = 0;
};

class CAuthenticationDouble : public IUserAuthentication
{
public:
    bool HandleMonitorIdentification(CMessagingConnnectionContext&, CMonitorIdentification&, bool) override
    {
        return false;
    }
    bool CheckForUserAuthenticationHeader(CMessagingConnnectionContext&, const char* method) override
    {
        // A std::string can't be built from a null pointer, so a null method is kept as an empty
        // name.
        m_vMethods.push_back(method ? method : "");
        return false;
    }
    bool CheckForUserIdentificationQueryParameters(CMessagingConnnectionContext&, const CURLParamsMap&) override
    {
        return false;
    }
    void CheckUserSessionCookie(CMessagingConnnectionContext&) override {}
    bool ScheduleRequestUserAuthenticationFromHttpClient(CMessagingConnnectionContext&) override
    {
        // Only counted, nothing is sent to the player. That is why the "access refused" case
        // expects an empty reply together with one challenge.
        ++m_iChallenges;
        return true;
    }
    bool ScheduleUserLogin(CMessagingConnnectionContext&, const std::string&, const std::string&,
                           const std::string&) override
    {
        return false;
    }

    std::vector<std::string> m_vMethods;
    int m_iChallenges = 0;
};

// The device's status with the set number of cameras, or none.
class CDeviceStatusDouble : public IConnectedDeviceStatus
{
public:
    bool GetDeviceStatus(int device, CCaptureDeviceStatus& status) override
    {
        // The status is missing either by m_bKnown or because another device is asked for; the
        // caller's status is left untouched then.
        if (!m_bKnown || device != DEVICE)
            return false;
        status.m_iDeviceID = DEVICE;
        // The count must not be negative: the cast would turn -1 into a huge size and the resize
        // would throw.
        status.m_vVideoChannels.resize(static_cast<size_t>(m_iCameras));
        return true;
    }

    bool m_bKnown = true;
    int m_iCameras = 1;
};

// Fixed answers that keep the server running and allow both kinds of connection; only terminations
// of monitor connections are counted.
class CLifetimeDouble : public IConnectionLifetimeHub
{
public:
    bool IsShuttingDown() const override { return false; }
    bool AreInsecureConnectionsAllowed() const override { return true; }
    bool AreSecureConnectionsAllowed() const override { return true; }
    bool IsRemoteDeviceBroadcastEnabled() const override { return false; }
    CConnectionsSet* GetConnectionsSet() const override { return nullptr; }
    bool HandleConnectionTermination(CMessagingConnnectionContext&) override { return true; }
    void HandleMonitorsConnectionTermination(CMessagingConnnectionContext&) override { ++m_iTerminations; }
    void HandleDevicesConnectionTermination(CMessagingConnnectionContext&) override {}
    void EndConversationSoon(CMessagingConnnectionContext&) override {}

    int m_iTerminations = 0;
};

class CNodesDouble : public INodeConnectionNotification
{
public:
    void SendNodeConnectionNotificationToMonitorHandlers(CMessagingConnnectionContext&, bool connected) override
    {
        // Keeps the flags in order, so a test checks both how many notes were sent and what each
        // one said.
        m_vNotes.push_back(connected);
    }

    std::vector<bool> m_vNotes;
};

class CLogDouble : public IProtocolLog
{
public:
    IXMLLogger* GetLogger() const override { return nullptr; }
    bool TakesPeerRecord(IBaseLogger::Severity, const std::string&, unsigned int& suppressed) override
    {
        suppressed = 0;
        return false;
    }
};

// Members are built in the order they are declared: the logger before the hub, the hub before the
// player, and the server last because it is given the doubles. It is also destroyed first, while
// they still exist.
class RtspServerDescribe : public ::testing::Test
{
protected:
    RtspServerDescribe()
        : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger), m_player(m_hub.Get(), &m_logger),
          m_server(m_guests, m_authentication, m_devices, m_lifetime, m_nodes, m_log)
    {
    }

    // The DESCRIBE of the URL and the bytes the player got at once.
    std::string Describe(const std::string& url)
    {
        // Throws away what earlier requests left on the shared connection, so the returned bytes
        // belong to this DESCRIBE alone.
        m_player.Connection()->TakeSent();
        // The handler is expected to return true for every outcome, the 404 answers included.
        EXPECT_TRUE(m_server.HandleRTSPDescribeQuery(*m_player.Context(), url.c_str()));
        return m_player.Connection()->TakeSent();
    }

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
    CContextHarness m_player;
    CGuestSessionsDouble m_guests;
    CAuthenticationDouble m_authentication;
    CDeviceStatusDouble m_devices;
    CLifetimeDouble m_lifetime;
    CNodesDouble m_nodes;
    CLogDouble m_log;
    CRtspServer m_server;
};

} // namespace

TEST_F(RtspServerDescribe, EachOutcomeOfTheAttachAndTheStatusGivesItsAnswer)
{
    const std::string stream = "rtsp://127.0.0.1:12654/stream/device_7_camera_1.sdp";
    struct SCase
    {
        const char* m_szName;
        std::string m_sUrl;
        // As the cases show, 0 attaches, 1 ends in a 404 and 2 in a login challenge. In the first
        // two rows the 0 is never used, since the URL is turned down before the attach.
        int m_iAttachResult;
        bool m_bStatusKnown;
        int m_iCameras;
        // Empty: nothing is answered at once.
        std::string m_sReply;
        bool m_bAttachAsked;
        int m_iChallenges;
        int m_iStarted;
    };
    // The handler is called with a URL alone and no CSeq header, and the answer is expected to
    // carry 0.
    const std::string notFound = "RTSP/1.0 404 Not Found\r\nCSeq: 0\r\nContent-Length: 0\r\n\r\n";
    // Example, "camera missing from the status": the attach gives channel index 0, the status has
    // 0 cameras, so the player gets the 404; one release, no challenge and no start are counted.
    const SCase cases[] = {
        {"path outside the streams", "rtsp://127.0.0.1:12654/other/device_7_camera_1.sdp", 0, true, 1, notFound,
         false, 0, 0},
        {"no .sdp name", "rtsp://127.0.0.1:12654/stream/device_7_camera_1", 0, true, 1, notFound, false, 0, 0},
        {"access refused", stream, 2, true, 1, "", true, 1, 0},
        {"no such stream", stream, 1, true, 1, notFound, true, 0, 0},
        {"device status missing", stream, 0, false, 1, notFound, true, 0, 0},
        {"camera missing from the status", stream, 0, true, 0, notFound, true, 0, 0},
        {"attached", stream, 0, true, 1, "", true, 0, 1},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        m_guests.Reset(c.m_iAttachResult);
        // Assigned in place, which clears the methods and the challenges while the server goes on
        // using the same object.
        m_authentication = CAuthenticationDouble();
        m_devices.m_bKnown = c.m_bStatusKnown;
        m_devices.m_iCameras = c.m_iCameras;

        // Must come first in the round: the checks below read what this DESCRIBE left in the
        // doubles.
        EXPECT_EQ(c.m_sReply, Describe(c.m_sUrl));
        // Credentials the request carries count before anything else.
        EXPECT_EQ(std::vector<std::string>{"DESCRIBE"}, m_authentication.m_vMethods);
        // The identifier is the last part of the URL without ".sdp"; a URL turned down earlier
        // leaves the list empty.
        EXPECT_EQ(c.m_bAttachAsked ? std::vector<std::string>{"device_7_camera_1"} : std::vector<std::string>(),
                  m_guests.m_vAttached);
        // A further DESCRIBE replaces the connection's guest: the earlier one goes first.
        EXPECT_EQ(c.m_bAttachAsked ? 1 : 0, m_guests.m_iReleased);
        EXPECT_EQ(c.m_iChallenges, m_authentication.m_iChallenges);
        // The device is asked to stream only for a guest that can be described.
        EXPECT_EQ(c.m_iStarted, m_guests.m_iStarted);
    }
    // The first request of the connection announced the node; none of the later ones did.
    EXPECT_EQ(std::vector<bool>{true}, m_nodes.m_vNotes);
    // Not reset between the cases, so this covers all seven: neither a 404 nor a challenge ends
    // the connection through the hub.
    EXPECT_EQ(0, m_lifetime.m_iTerminations);
}

TEST_F(RtspServerDescribe, AnAttachedGuestWaitsForItsFirstMediaAsAnRtspGuest)
{
    // The answer with the SDP goes with the first media packet it can be built from.
    EXPECT_EQ("", Describe("rtsp://127.0.0.1:12654/STREAM/Device_7_Camera_1.SDP"));
    // The URL was written in mixed case, yet its folder and extension were accepted and the
    // identifier arrives in lower case.
    EXPECT_EQ(std::vector<std::string>{"device_7_camera_1"}, m_guests.m_vAttached);
    // Stops the test here on a null channel, since the lines below dereference it.
    ASSERT_NE(nullptr, m_guests.m_pChannel);
    // Held until the test ends, so the format and the state are read under the channel's own lock.
    CMutexProtection turn(m_guests.m_pChannel->DistributionLock(), 0xFFFFFFFFUL);
    EXPECT_EQ(CGuestMonitorChannel::EMSF_RTSP, m_guests.m_pChannel->GetStreamFormat());
    // No media has been passed on, so the guest is still merely attached, which fits the empty
    // reply above, although the device has already been asked to stream.
    EXPECT_EQ(CGuestMonitorChannel::EGS_ATTACHED, m_guests.m_pChannel->m_iGuestState);
    EXPECT_EQ(1, m_guests.m_iStarted);
}
