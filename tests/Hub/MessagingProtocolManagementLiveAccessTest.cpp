// A device's live stream judged again after the access tables changed: alice's and bob's
// monitor connections (real TCP connections to the hub, each bound to a monitor channel with
// its user) are targets of the stream; the tables change and the hub is told which devices
// (by the tables themselves, or by the test for a change they do not see).
// The targets no longer allowed to start the stream leave it, the others stay, and a stream
// left without targets is stopped at its device.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MonitorChannel.h"
#include "Registry/MonitorChannelsMap.h"
#include "Streaming/MediaStream.h"
#include "Streaming/StreamTargetsVector.h"
#include "Streaming/StreamingMap.h"
#include "Support/HubTestSupport.h"
#include "Support/ServerFraming.h"
#include "Support/WaitUntil.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using testsupport::WaitUntil;

const int DEVICE = 51;
// No device with this number connects; it exists to be named in a recheck that must leave the
// stream of the first device alone.
const int OTHER_DEVICE = 52;

// Puts a payload into the hub's TCP framing: four fixed bytes, then the size as 32 bits with the
// lowest byte first. A payload of 300 bytes (0x12C) gets the size bytes 2C 01 00 00.
std::string Frame(const std::string& payload)
{
    std::string frame("\x01\x2A\x53\xE8", 4);
    unsigned int size = static_cast<unsigned int>(payload.size());
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    return frame + payload;
}

// A peer that reads the hub's frames (message texts and packets).
class CReadingClient : public hubtest::CClient
{
public:
    using hubtest::CClient::CClient;
    // The message texts received so far.
    const std::string& Received()
    {
        // Takes what has already arrived and never blocks: poll with time 0 ends the loop when
        // nothing is waiting, and recv ends it when the hub has closed. The text only grows, so a
        // caller can remember its size and later search from there.
        char chunk[65536];
        for (;;)
        {
            pollfd ready{Fd(), POLLIN, 0};
            if (poll(&ready, 1, 0) != 1)
                break;
            ssize_t n = recv(Fd(), chunk, sizeof(chunk), 0);
            if (n <= 0)
                break;
            m_reader.Add(chunk, static_cast<size_t>(n));
        }
        return m_reader.Text();
    }
    // The port in host byte order. The hub sees it as the remote port of the connection, which is
    // how AcceptedContext finds the matching context.
    int LocalPort() const
    {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        getsockname(Fd(), reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

private:
    // Kept across calls, so a frame that arrives in two reads is put together.
    servertest::CFrameReader m_reader;
};

// How each case changes the tables after alice and bob joined the stream with "Active": by an
// edit that the tables tell the hub of themselves, or unheard, with the hub then told of the
// devices named (or every device).
struct SCase
{
    // Also becomes part of the test's name, where letters, digits and underscores are allowed.
    const char* m_szName;
    std::function<void(CAccessPermissionTables&, CMonitorChannel& alice)> m_fnChange;
    // When true, the edit itself has to reach the hub, and the two fields that follow are not
    // used.
    bool m_bToldByTables;
    std::vector<int> m_viDevices;
    bool m_bEveryDevice;
    bool m_bAliceStays;
    bool m_bBobStays;
};

// Found by GoogleTest through the parameter's type; without it a failing case would be shown as
// raw bytes.
void PrintTo(const SCase& row, std::ostream* os)
{
    *os << row.m_szName;
}

void SetRow(CAccessPermissionTables& tables, int index, const wchar_t* user, EDeviceAccessLevel level)
{
    tables.SetUserDeviceAccessPermissionEntry(index, user, DEVICE, level);
}

class LiveStreamAccess : public hubtest::CServingHubTest, public ::testing::WithParamInterface<SCase>
{
protected:
    void TearDown() override
    {
        // The clients close first, then the test's own channel references go, and the hub is taken
        // down last, while nothing here still points into it.
        m_vMonitors.clear();
        m_pDevice.reset();
        for (CMonitorChannel* channel : m_vChannels)
            channel->Release();
        hubtest::CServingHubTest::TearDown();
    }

    void ConnectDevice()
    {
        m_pDevice.reset(new CReadingClient(m_tcpPort.Port()));
        ASSERT_TRUE(m_pDevice->Connected());
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = DEVICE;
        CCaptureDeviceStatus status;
        status.m_iDeviceID = DEVICE;
        // One enabled video channel, at index 0, the one that Source names.
        status.m_vVideoChannels.resize(1);
        status.m_vVideoChannels[0].m_bEnabled = true;
        std::string config;
        std::string text;
        mu::CreateXMLMessageString(configuration, config);
        mu::CreateXMLMessageString(status, text);
        // Both frames go out in one send, configuration before status, so the hub has to split
        // them by their sizes.
        ASSERT_TRUE(m_pDevice->Send(Frame(config) + Frame(text)));
        ASSERT_TRUE(WaitUntil([&]() { return m_pHub->HasDevice(DEVICE); }));
    }

    CMessagingConnnectionContext* AcceptedContext(int port, CStickyScope& scope)
    {
        CMessagingConnnectionContext* found = nullptr;
        // The hub accepts on its own thread, so the set is searched again until the context
        // appears. Each candidate has its own scope and is let go at once; a match is assigned to
        // the caller's scope, which keeps it alive after the return. Null means that the time ran
        // out.
        WaitUntil([&]() {
            for (int index = 0; index < 1000 && !found; ++index)
            {
                CStickyScope candidate;
                CMessagingConnnectionContext* context = dynamic_cast<CMessagingConnnectionContext*>(
                    m_pHub->GetConnectionsSet()->FindContextByIndex(index, candidate));
                if (context && context->GetReliableRemotePort() == port)
                {
                    scope.Assign(context);
                    found = context;
                }
            }
            return found != nullptr;
        });
        return found;
    }

    // A monitor connection logged in as the user: its channel is bound to its accepted
    // context; the channel's identifier.
    CMonitorChannel* ConnectMonitor(const wchar_t* user)
    {
        // The vector holds pointers, so the reference to this client stays valid when the next
        // monitor is added.
        m_vMonitors.emplace_back(new CReadingClient(m_tcpPort.Port()));
        CReadingClient& peer = *m_vMonitors.back();
        EXPECT_TRUE(peer.Connected());
        // The hub learns a connection's format from its first data. A keep-alive settles it
        // without causing any other action, and the channel is bound only after that.
        SBinaryPacketFields keepAlive;
        keepAlive.m_bptPacketType = SBinaryPacketFields::BPT_KEEP_ALIVE;
        EXPECT_TRUE(keepAlive.CreatePacketFromItems());
        EXPECT_TRUE(peer.Send(Frame(std::string(keepAlive.m_pPacketPtr, static_cast<size_t>(keepAlive.m_iPacketLength)))));
        CStickyScope scope;
        CMessagingConnnectionContext* context = AcceptedContext(peer.LocalPort(), scope);
        EXPECT_NE(nullptr, context);
        if (!context)
            return nullptr;
        EXPECT_TRUE(WaitUntil([&]() {
            // The hub's thread may be changing the conversation while the test reads it, so each
            // look takes the lock.
            CMessagingConnnectionContext::CConversationLock lock(*context);
            return context->GetConnectionFormatValue() == ECF_VUZ_BINARY_ZLIB;
        }));
        CMonitorChannel* channel = new AutoDeleteThreadObjectImpl<CMonitorChannel>();
        // The test's own reference, released in TearDown; it keeps the pointer usable even after
        // the hub has dropped the channel.
        channel->AddRef();
        m_vChannels.push_back(channel);
        m_pHub->GetMonitorChannelsMap()->AcceptNewMonitorChannel(channel);
        // Channel and context are linked in both directions, here and below. The user is added
        // before the context learns of the channel, so the connection does not appear with a
        // channel that has no user.
        channel->SetConnectionContext(context);
        CMonitorIdentification identification;
        identification.m_wsUserName = user;
        channel->AddIdentification(identification);
        context->SetMonitorChannel(channel);
        return channel;
    }

    // Makes the monitor a target directly in the streaming map, without a start request from its
    // connection. The assertion leaves this helper alone, so the test checks the number of targets
    // afterwards.
    void Join(unsigned int id)
    {
        SStreamTarget target;
        target.m_iKind = SStreamTarget::KIND_MONITOR;
        target.m_uiIdentifier = id;
        bool started = false;
        bool first = false;
        CStickyScope scope;
        ASSERT_NE(nullptr, m_pHub->GetStreamingMap()->Connect(Source(), target, started, first, nullptr, 3000000, scope));
    }

    // Connect and Monitors have to use the same source, or they would speak of different streams.
    static SStreamSource Source()
    {
        SStreamSource source;
        source.m_iDeviceID = DEVICE;
        source.m_esctChannelType = SCT_VIDEO_STREAM;
        source.m_iChannelIndex = 0;
        return source;
    }

    // The monitor channels the stream has as targets; none when there is no stream.
    std::vector<unsigned int> Monitors()
    {
        std::vector<unsigned int> ids;
        CStickyScope scope;
        CMediaStream* stream = m_pHub->GetStreamingMap()->GetMediaStream(Source(), scope);
        // A stream that is gone reads the same as one without targets, which suits the case where
        // both users lose access.
        if (!stream)
            return ids;
        CStreamTargetsVector targets;
        stream->GetStreamTargets(targets);
        for (const SStreamTarget& target : targets)
            if (target.m_iKind == SStreamTarget::KIND_MONITOR)
                ids.push_back(target.m_uiIdentifier);
        return ids;
    }

    std::unique_ptr<CReadingClient> m_pDevice;
    std::vector<std::unique_ptr<CReadingClient>> m_vMonitors;
    std::vector<CMonitorChannel*> m_vChannels;
};

bool Holds(const std::vector<unsigned int>& ids, unsigned int id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

// Label "threads": Changes/LiveStreamAccess.*
TEST_P(LiveStreamAccess, EachTargetIsJudgedByTheUsersItsConnectionHasNow)
{
    const SCase& row = GetParam();
    ConnectDevice();
    CAccessPermissionTables& tables = *m_pHub->GetAccessPermissionTables();
    // Without this, a user with no entry could be let in, and losing the entry or the login would
    // not show.
    tables.AllowUnlistedUsers(false);
    // The entries have to exist before they are set by index: 0 is alice's and 1 is bob's, and the
    // cases edit them by these numbers.
    tables.SetNumUserDeviceAccessPermissionEntries(2);
    SetRow(tables, 0, L"alice", EDAL_LEVEL_ACTIVE);
    SetRow(tables, 1, L"bob", EDAL_LEVEL_ACTIVE);
    CMonitorChannel* alice = ConnectMonitor(L"alice");
    CMonitorChannel* bob = ConnectMonitor(L"bob");
    ASSERT_TRUE(alice && bob);
    unsigned int aliceID = alice->GetMonitorChannelID();
    unsigned int bobID = bob->GetMonitorChannelID();
    Join(aliceID);
    Join(bobID);
    ASSERT_EQ(2u, Monitors().size());

    // Marks the end of what the device had received before the change, so a later search cannot
    // find an older message.
    size_t before = m_pDevice->Received().size();
    if (row.m_bToldByTables)
        row.m_fnChange(tables, *alice);
    else
    {
        // Taken off so that the tables report nothing during the change; the recheck below is then
        // the hub's sole notice and its arguments decide which streams are judged. The observer is
        // put back before the recheck.
        tables.SetAccessRowsObserver(nullptr);
        row.m_fnChange(tables, *alice);
        tables.SetAccessRowsObserver(m_pHub);
        m_pHub->RecheckLiveStreamAccess(row.m_viDevices, row.m_bEveryDevice);
    }

    // Read without waiting: the targets have to be gone by the time the edit or the recheck
    // returns.
    std::vector<unsigned int> left = Monitors();
    EXPECT_EQ(row.m_bAliceStays, Holds(left, aliceID));
    EXPECT_EQ(row.m_bBobStays, Holds(left, bobID));
    bool removed = !row.m_bAliceStays || !row.m_bBobStays;
    // The record has to appear exactly when somebody was removed, so a recheck that changes
    // nothing stays silent.
    EXPECT_EQ(removed, m_logger.Has(std::wstring(L"Live stream access withdrawn")));
    if (!row.m_bAliceStays && !row.m_bBobStays)
    {
        // The stream without targets is stopped at its device.
        EXPECT_TRUE(WaitUntil([&]() {
            return m_pDevice->Received().find("Stop Streaming", before) != std::string::npos;
        })) << m_pDevice->Received().substr(before);
    }
    else
    {
        // The stream goes on: the device is told nothing.
        EXPECT_EQ(std::string::npos, m_pDevice->Received().find("Stop Streaming", before));
    }
}

// Passive is the lowest level that keeps a target: alice at passive stays, at location-aware she
// leaves. Naming another device leaves her in place despite the lower level, while a recheck of
// every device removes her. Bob's entry is untouched except in the case that removes both.
INSTANTIATE_TEST_SUITE_P(
    Changes, LiveStreamAccess,
    ::testing::Values(
        SCase{"NothingChanged", [](CAccessPermissionTables&, CMonitorChannel&) {}, false, {DEVICE}, false, true, true},
        SCase{"AliceLoweredBelowPassive",
              [](CAccessPermissionTables& t, CMonitorChannel&) { SetRow(t, 0, L"alice", EDAL_LEVEL_LOCATION_AWARE); },
              true, {}, false, false, true},
        SCase{"AliceLoweredToPassiveStays",
              [](CAccessPermissionTables& t, CMonitorChannel&) { SetRow(t, 0, L"alice", EDAL_LEVEL_PASSIVE); },
              true, {}, false, true, true},
        SCase{"AliceLoweredButAnotherDeviceNamed",
              [](CAccessPermissionTables& t, CMonitorChannel&) { SetRow(t, 0, L"alice", EDAL_LEVEL_AWARE); },
              false, {OTHER_DEVICE}, false, true, true},
        SCase{"AliceLoweredEveryDevice",
              [](CAccessPermissionTables& t, CMonitorChannel&) { SetRow(t, 0, L"alice", EDAL_LEVEL_AWARE); },
              false, {}, true, false, true},
        SCase{"BothRowsRemovedAndTheDefaultForbidden",
              [](CAccessPermissionTables& t, CMonitorChannel&) {
                  // With both entries gone the default level decides, so it is lowered as well.
                  // Each of the two edits may reach the hub; what counts is the state after the
                  // second.
                  t.RemoveAllUserDeviceAccessPermissionEntries();
                  t.SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
              },
              true, {}, false, false, false},
        SCase{"AliceWithoutUsersAndUnlistedRefused",
              [](CAccessPermissionTables&, CMonitorChannel& alice) { alice.Logout(); }, false, {}, true, false,
              true},
        SCase{"AliceWithoutUsersAndThePublicLevelPassive",
              [](CAccessPermissionTables& t, CMonitorChannel& alice) {
                  // Without a user, alice is judged by what unlisted users may do. That is allowed
                  // here, and the device's default entry grants passive, which is enough to stay;
                  // the case before differs in lacking this permission.
                  alice.Logout();
                  t.AllowUnlistedUsers(true);
                  t.SetNumDefaultDeviceAccessPermissionEntries(1);
                  t.SetDefaultDeviceAccessPermissionEntry(0, DEVICE, EDAL_LEVEL_PASSIVE);
              },
              false, {}, true, true, true}),
    [](const ::testing::TestParamInfo<SCase>& info) { return std::string(info.param.m_szName); });
