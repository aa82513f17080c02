// Commands to devices through the hub: the monitor's command message, its routing to the
// device's default connection or to an indexed server connection, the rejection answer, the
// commands the server carries out itself, the storage-command queue and its bound, and the
// permission checks on every road.

#include <gtest/gtest.h>

#include <atomic>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Connections/MessagingConnnectionContext.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/CaptureDeviceCommandsQueue.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/Scheduler.h"
#include "Streaming/MediaStream.h"
#include "Streaming/StreamingMap.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Support/WaitUntil.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using contexttest::CContextHarness;
using contexttest::CHubHolder;
typedef SCaptureDeviceCommand SCDC;

const int DEVICE = 9;
const char LIST[] = "Media Files List";
const char REJECTED[] = "Device Command Rejected";

// The type and device come from the caller, while media type and index stay at video channel 0,
// the channel the fixture registers as enabled. HasStream() looks up the same source by default,
// so a plain start command and a plain lookup match.
SCaptureDeviceCommand Command(SCDC::ECommandType type, int device = DEVICE)
{
    SCaptureDeviceCommand command;
    command.m_ectType = type;
    command.m_iDeviceID = device;
    command.m_sctMediaType = SCT_VIDEO_STREAM;
    command.m_iIndex = 0;
    return command;
}

// Works on a copy of the command, so a test can serialise one command, change a field and
// serialise it again.
std::string Text(SCaptureDeviceCommand command)
{
    std::string text;
    mu::CreateXMLMessageString(command, text);
    return text;
}

// Counts matches that do not overlap, as each search resumes behind the last hit: "aa" occurs
// twice in "aaaa". The part must not be empty, or the search would stay at one position for good.
// A part that begins a longer name counts there too: "Start Streaming" is also found in "Start
// Streaming Multiple Channels".
int Occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Gives each test a fresh hub with three users of rising access level and one connected device.
// Tests feed message text into a monitor's harness and then read what the hub sent to the device
// and back to the monitor. TakeSent() hands over the text and empties the buffer, so an expected
// "" means nothing was sent since the last call.
class DeviceCommands : public ::testing::Test
{
protected:
    DeviceCommands() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger), m_device(m_hub.Get(), &m_logger)
    {
        CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
        tables->AllowUnlistedUsers(false);
        const wchar_t* users[] = {L"viewer", L"operator", L"admin"};
        const EDeviceAccessLevel levels[] = {EDAL_LEVEL_PASSIVE, EDAL_LEVEL_ACTIVE, EDAL_LEVEL_ADMINISTRATIVE};
        // The tables get their sizes first, then the entries are set by index. The device table
        // needs four: three users on device 9 from the loop, and index 3 for the administrator on
        // device 31.
        tables->SetNumUserEntries(3);
        tables->SetNumUserDeviceAccessPermissionEntries(4);
        tables->SetNumDefaultUserAccessPermissionEntries(3);
        // Each user gets the same level on device 9 and as a default for other devices. For i = 1
        // the operator is active on both, which is what refuses him the server indexed commands.
        for (int i = 0; i < 3; ++i)
        {
            tables->SetUserEntry(i, users[i], L"pw", true);
            tables->SetUserDeviceAccessPermissionEntry(i, users[i], DEVICE, levels[i]);
            tables->SetDefaultUserAccessPermissionEntry(i, users[i], levels[i]);
        }
        // Device 31 is never connected.
        tables->SetUserDeviceAccessPermissionEntry(3, L"admin", 31, EDAL_LEVEL_ADMINISTRATIVE);
        // Device 9 registers with video channel 0 enabled and channel 1 disabled.
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = DEVICE;
        CCaptureDeviceStatus status;
        status.m_iDeviceID = DEVICE;
        status.m_vVideoChannels.resize(2);
        status.m_vVideoChannels[0].m_bEnabled = true;
        status.m_vVideoChannels[1].m_bEnabled = false;
        std::string config;
        std::string state;
        mu::CreateXMLMessageString(configuration, config);
        mu::CreateXMLMessageString(status, state);
        // Both messages go in as one piece of text, the configuration before the status. The two
        // channel states in the status decide later which start commands create a stream.
        m_device.Feed(config + state);
        // What the hub sent during registration, and what it logged, is dropped so that tests can
        // compare with "" and search the log for their own records.
        m_device.Connection()->TakeSent();
        m_logger.Clear();
    }

    // Builds one more connection to the hub and identifies it as the given user. With null no
    // identification takes place, so the connection has no monitor channel. The caller owns the
    // harness and must keep it for as long as the monitor is to stay connected.
    std::unique_ptr<CContextHarness> Monitor(const wchar_t* user)
    {
        std::unique_ptr<CContextHarness> harness(new CContextHarness(m_hub.Get(), &m_logger));
        if (user)
        {
            CMonitorIdentification identification;
            identification.m_wsUserName = user;
            identification.m_wsPassword = L"pw";
            // EXPECT is used here because ASSERT returns without a value and so cannot stand in a
            // function that returns the harness.
            EXPECT_TRUE(m_hub->HandleMonitorIdentification(*harness->Context(), identification, false));
            // The flag is read at this moment, so a test has to set it before it calls Monitor().
            // Other users are not affected by it.
            if (std::wstring(user) == L"viewer" && m_bLogoutViewer)
            {
                // The monitor channel stays, without users.
                identification.m_wsUserName = L"logout";
                identification.m_wsPassword = L"quilvent";
                EXPECT_TRUE(m_hub->HandleMonitorIdentification(*harness->Context(), identification, false));
            }
        }
        harness->Connection()->TakeSent();
        return harness;
    }

    // A context of the format whose commands reach the filter directly.
    std::unique_ptr<CContextHarness> Sender(EConnectionFormat format)
    {
        // No identification is made, so this sender has no user and its rights come from the
        // public level of the device.
        std::unique_ptr<CContextHarness> harness(new CContextHarness(m_hub.Get(), &m_logger));
        (*harness)->SetTCPContextParameters(m_hub.Get(), harness->Connection(), false, "127.0.0.1", "127.0.0.1", 40001,
                                            false, &m_logger, nullptr, format, false);
        return harness;
    }

    // Returns 0 when the context has no monitor channel. The scope is declared before the pointer
    // is fetched and lives until the identifier has been read.
    static unsigned MonitorID(CContextHarness& harness)
    {
        CStickyScope scope;
        CMonitorChannel* channel = harness->GetMonitorChannel(scope);
        return channel ? channel->GetMonitorChannelID() : 0;
    }

    // A stream is found by device, media type and channel index together, so a stream on channel 0
    // does not answer for channel 1.
    bool HasStream(int index = 0)
    {
        SStreamSource source;
        source.m_iDeviceID = DEVICE;
        source.m_esctChannelType = SCT_VIDEO_STREAM;
        source.m_iChannelIndex = index;
        CStickyScope scope;
        return m_hub->GetStreamingMap()->GetMediaStream(source, scope) != nullptr;
    }

    // The order of these members matters: they are built from top to bottom and destroyed in
    // reverse. The hub takes the logger, and the device harness takes the hub, so each must come
    // after the one it uses.
    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
    CContextHarness m_device;
    bool m_bLogoutViewer = false;
};

} // namespace

TEST_F(DeviceCommands, AMonitorsCommandReachesTheDevicesDefaultConnectionWithTheMonitorFirstInTheChain)
{
    auto monitor = Monitor(L"operator");
    SCaptureDeviceCommand move = Command(SCDC::CT_MOVE_CAMERA);
    // A chain that is already filled shows that the hub puts its own monitor identifier in front
    // and keeps the rest. With identifier 3 the device would receive "3,77".
    move.m_wsMonitorsChain = L"77";
    ASSERT_TRUE(monitor->Feed(Text(move)));
    std::string sent = m_device.Connection()->TakeSent();
    EXPECT_EQ(1, Occurrences(sent, "Move Camera"));
    std::string chain = "vuz:MonitorsChain=\"" + std::to_string(MonitorID(*monitor)) + ",77\"";
    EXPECT_EQ(1, Occurrences(sent, chain)) << sent;
    // A delivered command gives the monitor no answer from the hub; an answer here would mean a
    // rejection.
    EXPECT_EQ("", monitor->Connection()->TakeSent());
}

TEST_F(DeviceCommands, RefusedOrUndeliveredCommandsAreAnsweredWithTheChainAndTheBareCommand)
{
    struct SCase
    {
        const char* m_szName;
        const wchar_t* m_wszUser; // null: no monitor channel
        SCDC::ECommandType m_ectType;
        int m_iDevice;
        const wchar_t* m_wszLog;
        // Tells how far the command came. The two permission refusals happen before the hub adds
        // the monitor to the chain, so "5,6" comes back unchanged. For the unknown device the
        // check has passed and the identifier is already in front when the routing fails.
        bool m_bChainHasMonitor;
    };
    const SCase cases[] = {
        {"level too low", L"viewer", SCDC::CT_MOVE_CAMERA, DEVICE, L"Command Rejection (internal permissions)", false},
        {"no monitor channel", nullptr, SCDC::CT_MOVE_CAMERA, DEVICE, L"Command Rejection (no monitor channel)",
         false},
        {"unknown device", L"admin", SCDC::CT_MOVE_CAMERA, 31, L"Failed to find channel for device command", true},
    };
    // Without a user only the public level counts: device 9 is public at 8 for that case.
    m_hub->GetAccessPermissionTables()->SetNumDefaultDeviceAccessPermissionEntries(1);
    m_hub->GetAccessPermissionTables()->SetDefaultDeviceAccessPermissionEntry(0, DEVICE, EDAL_LEVEL_ADMINISTRATIVE);
    m_hub->GetAccessPermissionTables()->AllowUnlistedUsers(true);
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        // Each case looks for its record in an empty log, so a record of the case before cannot
        // satisfy it.
        m_logger.Clear();
        auto monitor = Monitor(c.m_wszUser);
        SCaptureDeviceCommand command = Command(c.m_ectType, c.m_iDevice);
        command.m_wsMonitorsChain = L"5,6";
        ASSERT_TRUE(monitor->Feed(Text(command)));
        EXPECT_EQ("", m_device.Connection()->TakeSent());
        int at = m_logger.Find(c.m_wszLog);
        // Find() gives a negative value when there is no such record. The test must stop here,
        // since the cast to size_t below would turn that into a huge index.
        ASSERT_GE(at, 0);
        EXPECT_EQ(IBaseLogger::SEV_WARNING, m_logger.SeverityOf(static_cast<size_t>(at)));
        // The refused command travels as escaped text inside the answer, hence the "&lt;" in the
        // patterns below. A closing tag starts with "&lt;/" and so does not add to the count.
        std::string answer = monitor->Connection()->TakeSent();
        EXPECT_EQ(1, Occurrences(answer, REJECTED)) << answer;
        std::string chain = c.m_bChainHasMonitor ? std::to_string(MonitorID(*monitor)) + ",5,6" : "5,6";
        EXPECT_EQ(1, Occurrences(answer, "<vuz:MonitorsChain>" + chain + "</vuz:MonitorsChain>")) << answer;
        // The command is the value's bare element, not a message.
        EXPECT_EQ(1, Occurrences(answer, "&lt;vuz:CaptureDeviceCommand")) << answer;
        EXPECT_EQ(0, Occurrences(answer, "&lt;vuz:Message")) << answer;
        EXPECT_EQ(1, Occurrences(answer, "Move Camera")) << answer;
    }
}

TEST_F(DeviceCommands, ACommandWithoutADeviceIsIgnoredWithoutAnswer)
{
    // The administrator has rights on every device by default, so the silence below cannot come
    // from a level that is too low.
    auto monitor = Monitor(L"admin");
    for (int device : {0, -4})
    {
        // Feed() still returns true: the message was taken in and the connection goes on, but
        // neither side hears anything of it.
        ASSERT_TRUE(monitor->Feed(Text(Command(SCDC::CT_MOVE_CAMERA, device))));
        EXPECT_EQ("", monitor->Connection()->TakeSent());
        EXPECT_EQ("", m_device.Connection()->TakeSent());
    }
    // Nor from a connection that takes no device information.
    monitor->Context()->SetDeviceInformationEnabled(false);
    // The command now names the connected device 9, so the switch on the connection is the one
    // thing left that can hold it back.
    ASSERT_TRUE(monitor->Feed(Text(Command(SCDC::CT_MOVE_CAMERA))));
    EXPECT_EQ("", m_device.Connection()->TakeSent());
    EXPECT_EQ("", monitor->Connection()->TakeSent());
}

TEST_F(DeviceCommands, ServerIndexedCommandsGoToTheIndexedConnectionAndNeedAdministrativeRights)
{
    auto server = Sender(ECF_VUZ_XML);
    // The connection gets its index by joining the set. That index is what the commands below
    // carry.
    m_hub->GetConnectionsSet()->AddConnectionContext(server->Context());
    int index = server->Context()->GetIndex();
    ASSERT_GT(index, 0);
    server->Connection()->TakeSent();

    // With the server role a text message is server indexed: m_iDeviceID then holds the index of a
    // connection and not a device number.
    SCaptureDeviceCommand text = Command(SCDC::CT_TEXT_MESSAGE, index);
    text.m_emrMachineRole = SCDC::MR_SERVER;
    ASSERT_TRUE(text.IsServerIndexed());
    // No sender is passed, so no level is checked and this part tests the routing alone.
    EXPECT_TRUE(m_hub->SendCommandToDevice(text));
    EXPECT_EQ(1, Occurrences(server->Connection()->TakeSent(), "Text Message"));

    // An index 100 above the one just given belongs to no connection of this small hub, so the
    // lookup has to fail. The log must name the index that was asked for.
    SCaptureDeviceCommand missing = Command(SCDC::CT_TEXT_MESSAGE, index + 100);
    missing.m_emrMachineRole = SCDC::MR_SERVER;
    EXPECT_FALSE(m_hub->SendCommandToDevice(missing));
    int at = m_logger.Find(L"Failed to find connection for server indexed device command");
    ASSERT_GE(at, 0);
    EXPECT_EQ(std::to_wstring(index + 100), m_logger.Parameter(static_cast<size_t>(at), L"ServerID"));

    // From monitors: an operator (level 6 everywhere) is refused, an administrator passes.
    auto operatorMonitor = Monitor(L"operator");
    // The same command that passed without a sender is refused here, so the difference lies in the
    // operator's level and not in the route.
    ASSERT_TRUE(operatorMonitor->Feed(Text(text)));
    EXPECT_EQ("", server->Connection()->TakeSent());
    EXPECT_EQ(1, Occurrences(operatorMonitor->Connection()->TakeSent(), REJECTED));
    auto adminMonitor = Monitor(L"admin");
    ASSERT_TRUE(adminMonitor->Feed(Text(text)));
    EXPECT_EQ(1, Occurrences(server->Connection()->TakeSent(), "Text Message"));
    EXPECT_EQ("", adminMonitor->Connection()->TakeSent());
    // Takes the connection out of the hub's set while the harness that owns it still exists.
    m_hub->GetConnectionsSet()->ReleaseConnectionContext(server->Context());
}

TEST_F(DeviceCommands, EveryRoadWithASenderChecksItsLevel)
{
    // A guest (RTSP) without users: the public level of device 9 is 1, so nothing passes.
    auto guest = Sender(ECF_RTSP);
    SCaptureDeviceCommand start = Command(SCDC::CT_START_STREAMING);
    EXPECT_FALSE(m_hub->SendCommandToDevice(start, guest->Context(), true));
    // The refusal has to come before the streaming map is touched. Otherwise a stream would remain
    // with a target that was not allowed to watch.
    EXPECT_FALSE(HasStream());
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Command Rejection (internal permissions)")));
    EXPECT_EQ("", m_device.Connection()->TakeSent());
    // The hub's own commands hold every right.
    SCaptureDeviceCommand move = Command(SCDC::CT_MOVE_CAMERA);
    EXPECT_TRUE(m_hub->SendCommandToDevice(move));
    EXPECT_EQ(1, Occurrences(m_device.Connection()->TakeSent(), "Move Camera"));
}

TEST_F(DeviceCommands, TheStreamTargetComesFromTheSendersFormat)
{
    m_hub->GetAccessPermissionTables()->SetNumDefaultDeviceAccessPermissionEntries(1);
    // These senders have no users, so the public level gives them the passive right on device 9.
    m_hub->GetAccessPermissionTables()->SetDefaultDeviceAccessPermissionEntry(0, DEVICE, EDAL_LEVEL_PASSIVE);
    struct SCase
    {
        int m_iFormat; // -1: no sender
        // The expected result of the filter: true when the hub keeps the command to itself, false
        // when it is still to go to the device.
        bool m_bHandled;
    };
    // A first target always makes a new stream the device must start, so the filter does not
    // keep the command; a format it does not know leaves the streams alone.
    const SCase cases[] = {
        {ECF_VUZ_XML, false}, {ECF_VUZ_BINARY_ZLIB, false}, {ECF_RTMP, false},      {ECF_HTTP, false},
        {ECF_RTSP, false},    {-1, false},                  {ECF_WEB_SOCKET, false}, {ECF_TRACKER_UDP, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_iFormat);
        std::unique_ptr<CContextHarness> sender;
        // The sender stays null for -1, and the calls below then pass a null context, which stands
        // for a command of the hub itself.
        if (c.m_iFormat >= 0)
            sender = Sender(static_cast<EConnectionFormat>(c.m_iFormat));
        SCaptureDeviceCommand start = Command(SCDC::CT_START_STREAMING);
        // The chain is part of what identifies the target. Start and stop carry the same "40", so
        // that the stop finds the target the start has added.
        start.m_wsMonitorsChain = L"40";
        EXPECT_EQ(c.m_bHandled, m_hub->FilterCaptureDeviceStreamingMessages(start, sender ? sender->Context() : nullptr));
        // Depends on the order of the enumeration: the formats that can be a stream target, and
        // the -1 for no sender, lie at or below ECF_RTSP, while the web socket and tracker formats
        // in the table lie above it. A new format placed in between would change what this line
        // expects.
        bool known = c.m_iFormat <= ECF_RTSP;
        EXPECT_EQ(known, HasStream());
        if (!known)
            continue;
        // The same sender again is the only target of its set: nothing more for the device.
        EXPECT_TRUE(m_hub->FilterCaptureDeviceStreamingMessages(start, sender ? sender->Context() : nullptr));
        SCaptureDeviceCommand stop = Command(SCDC::CT_STOP_STREAMING);
        stop.m_wsMonitorsChain = L"40";
        // The last target leaves: the device must stop.
        EXPECT_FALSE(m_hub->FilterCaptureDeviceStreamingMessages(stop, sender ? sender->Context() : nullptr));
        // An empty stream must also leave the map. The next case relies on that, since its start
        // has to count as the first one again.
        EXPECT_FALSE(HasStream());
    }
}

TEST_F(DeviceCommands, SecondMonitorOfAStreamGetsARefreshAndTheLastStopReachesTheDevice)
{
    auto first = Monitor(L"viewer");
    auto second = Monitor(L"viewer");
    SCaptureDeviceCommand start = Command(SCDC::CT_START_STREAMING);
    ASSERT_TRUE(first->Feed(Text(start)));
    std::string sent = m_device.Connection()->TakeSent();
    EXPECT_EQ(1, Occurrences(sent, "Start Streaming")) << sent;
    ASSERT_TRUE(HasStream());

    // The stream already runs, so the device is not told to start again. It is asked for a refresh
    // instead, which lets the second monitor begin with a fresh key frame.
    ASSERT_TRUE(second->Feed(Text(start)));
    sent = m_device.Connection()->TakeSent();
    EXPECT_EQ(0, Occurrences(sent, "Start Streaming")) << sent;
    EXPECT_EQ(1, Occurrences(sent, "Refresh Encoder")) << sent;

    SCaptureDeviceCommand stop = Command(SCDC::CT_STOP_STREAMING);
    ASSERT_TRUE(first->Feed(Text(stop)));
    // One of two targets has left, so the hub keeps the stop to itself. Passing it on would cut
    // off the second monitor.
    EXPECT_EQ("", m_device.Connection()->TakeSent());
    EXPECT_TRUE(HasStream());
    ASSERT_TRUE(second->Feed(Text(stop)));
    EXPECT_EQ(1, Occurrences(m_device.Connection()->TakeSent(), "Stop Streaming"));
    EXPECT_FALSE(HasStream());
    EXPECT_EQ("", first->Connection()->TakeSent());
    EXPECT_EQ("", second->Connection()->TakeSent());
}

// A monitor whose connection ends leaves its streams; the device stops only those left without
// a target.
TEST_F(DeviceCommands, AnEndingMonitorConnectionStopsTheStreamsLeftWithoutTarget)
{
    auto first = Monitor(L"viewer");
    auto second = Monitor(L"viewer");
    SCaptureDeviceCommand start = Command(SCDC::CT_START_STREAMING);
    ASSERT_TRUE(first->Feed(Text(start)));
    ASSERT_TRUE(second->Feed(Text(start)));
    // Drops the start and the refresh, so that the checks below see just what the ending
    // connections cause.
    m_device.Connection()->TakeSent();

    // No stop command is fed here. The hub itself must find the streams of the ending connection,
    // remove its targets and write the stop for the device.
    m_hub->HandleConnectionTermination(*first->Context());
    EXPECT_EQ(0, Occurrences(m_device.Connection()->TakeSent(), "Stop Streaming"));
    EXPECT_TRUE(HasStream());
    m_hub->HandleConnectionTermination(*second->Context());
    std::string sent = m_device.Connection()->TakeSent();
    EXPECT_EQ(1, Occurrences(sent, "Stop Streaming")) << sent;
    EXPECT_EQ(1, Occurrences(sent, "vuz:DeviceID=\"" + std::to_string(DEVICE) + "\"")) << sent;
    EXPECT_FALSE(HasStream());
}

TEST_F(DeviceCommands, StartStreamingOfADisabledOrAbsentChannelIsSwallowed)
{
    auto monitor = Monitor(L"viewer");
    // Channel 1 exists but is disabled; 5 lies beyond the two channels of the status. Both are
    // dropped the same way, with no stream, no message to the device and no rejection to the
    // monitor.
    for (int index : {1, 5})
    {
        SCaptureDeviceCommand start = Command(SCDC::CT_START_STREAMING);
        start.m_iIndex = index;
        ASSERT_TRUE(monitor->Feed(Text(start)));
        EXPECT_FALSE(HasStream(index));
    }
    EXPECT_EQ("", m_device.Connection()->TakeSent());
    EXPECT_EQ("", monitor->Connection()->TakeSent());
}

TEST_F(DeviceCommands, MultipleChannelsStartOnlyTheEnabledOnes)
{
    auto monitor = Monitor(L"viewer");
    SCaptureDeviceCommand start = Command(SCDC::CT_START_STREAMING_MULTIPLE_CHANNELS);
    start.m_viIndices = {0, 1};
    ASSERT_TRUE(monitor->Feed(Text(start)));
    // The command goes on to the device as one message, although just one of its two channels gave
    // a new stream.
    EXPECT_EQ(1, Occurrences(m_device.Connection()->TakeSent(), "Start Streaming Multiple Channels"));
    EXPECT_TRUE(HasStream(0));
    EXPECT_FALSE(HasStream(1));
    // Nothing new to start: the server keeps it; an empty list likewise.
    ASSERT_TRUE(monitor->Feed(Text(start)));
    start.m_viIndices.clear();
    ASSERT_TRUE(monitor->Feed(Text(start)));
    // This covers both feeds above. The repeated start adds no target on channel 0, so it does not
    // even cause a refresh.
    EXPECT_EQ("", m_device.Connection()->TakeSent());
}

TEST_F(DeviceCommands, CallRequestOffForgetsTheCallAndStillReachesTheDevice)
{
    auto monitor = Monitor(L"operator");
    {
        // The inner block ends the scope before the first command is fed.
        CStickyScope scope;
        (*monitor)->GetMonitorChannel(scope)->AddDeviceCall(DEVICE);
    }
    SCaptureDeviceCommand call = Command(SCDC::CT_CALL_REQUEST);
    call.m_bEnable = true;
    ASSERT_TRUE(monitor->Feed(Text(call)));
    // This scope stays open to the end of the test, because the channel pointer is used again
    // after the next command.
    CStickyScope scope;
    CMonitorChannel* channel = (*monitor)->GetMonitorChannel(scope);
    // The call was already noted by hand, and switching it on again must leave a single entry and
    // not a second one.
    EXPECT_EQ(std::vector<int>{DEVICE}, channel->GetDeviceCalls());
    call.m_bEnable = false;
    ASSERT_TRUE(monitor->Feed(Text(call)));
    EXPECT_TRUE(channel->GetDeviceCalls().empty());
    // Counts the request to switch on and the one to switch off. The hub's own note of the call is
    // extra work and does not replace the delivery.
    EXPECT_EQ(2, Occurrences(m_device.Connection()->TakeSent(), "Call Request"));
}

TEST_F(DeviceCommands, CommandsAbove103AndForeignStorageGoToTheDevice)
{
    // The local role alone does not make a command the server's: this type goes to the device even
    // with it, whereas the recordings list below is kept by the server for that role.
    SCaptureDeviceCommand zone = Command(SCDC::CT_SET_TIMEZONE);
    zone.m_emrMachineRole = SCDC::MR_LOCAL;
    EXPECT_FALSE(m_hub->FilterCaptureDeviceStreamingMessages(zone, nullptr));
    SCaptureDeviceCommand list = Command(SCDC::CT_GET_RECORDINGS_LIST);
    list.m_emrMachineRole = SCDC::MR_DEVICE;
    EXPECT_FALSE(m_hub->FilterCaptureDeviceStreamingMessages(list, nullptr));
    // The server's own storage without a sender is not the server's either.
    list.m_emrMachineRole = SCDC::MR_SERVER;
    EXPECT_FALSE(m_hub->FilterCaptureDeviceStreamingMessages(list, nullptr));
    list.m_emrMachineRole = SCDC::MR_LOCAL;
    EXPECT_TRUE(m_hub->FilterCaptureDeviceStreamingMessages(list, nullptr));
    // The mutual access request of an in-process monitor is the device's to answer.
    EXPECT_FALSE(m_hub->FilterCaptureDeviceStreamingMessages(Command(SCDC::CT_ALLOW_USER_DEVICE_ACCESS), nullptr));
}

TEST_F(DeviceCommands, StorageCommandsQueueOnceAndTheBoundRefusesWithAnAnswer)
{
    // From here on storage commands wait in the queue instead of running inside Feed(). The
    // storage thread is not started in this test, so nothing drains the queue before Poll() and
    // the counts are exact.
    m_hub->EnqueueLocalStorageCommands(true);
    IScheduler* storage = m_hub->GetLocalStorageScheduler();
    ASSERT_NE(storage, m_hub->GetScheduler());
    auto monitor = Monitor(L"viewer");
    SCaptureDeviceCommand list = Command(SCDC::CT_GET_RECORDINGS_LIST);
    list.m_emrMachineRole = SCDC::MR_LOCAL;
    // The monitor's own identifier behind the server's channel: the list comes back to it.
    list.m_wsMonitorsChain = L"1";
    CCaptureDeviceCommandsQueue* queue = m_hub->GetCaptureDeviceCommandsQueue();
    const int bound = queue->GetMaxCommandsPerDevice();
    for (int i = 0; i < bound; ++i)
        ASSERT_TRUE(monitor->Feed(Text(list)));
    // Every accepted command counts against the bound of the device, even though all of them are
    // identical.
    EXPECT_EQ(bound, queue->GetDeviceCount(DEVICE));
    // One task for the whole run.
    EXPECT_EQ(1, storage->GetQueueLength());
    EXPECT_TRUE(storage->FindTask(nullptr, &CMessagingProtocolManagement::TimeToDequeueStorageCommand, m_hub.Get(), 0));
    EXPECT_EQ("", monitor->Connection()->TakeSent());
    EXPECT_EQ("", m_device.Connection()->TakeSent());

    // The next one is refused and the monitor hears of it.
    ASSERT_TRUE(monitor->Feed(Text(list)));
    // The refusal is immediate, while the accepted commands are still unanswered. It also leaves
    // the queue as it was, as the count below shows.
    EXPECT_EQ(1, Occurrences(monitor->Connection()->TakeSent(), REJECTED));
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Device command queue full")));
    EXPECT_EQ(bound, queue->GetDeviceCount(DEVICE));

    // The task drains everything; each command is answered to its sender (a viewer may list).
    storage->Poll();
    // Poll() runs the task on this thread, and that one run must empty the queue, since no second
    // task was scheduled.
    EXPECT_EQ(0, queue->GetCount());
    std::string answers = monitor->Connection()->TakeSent();
    EXPECT_EQ(bound, Occurrences(answers, LIST));
    EXPECT_EQ(0, Occurrences(answers, REJECTED));
    // Shows that the queue takes commands again after a full drain and that the earlier refusal
    // has no lasting effect.
    ASSERT_TRUE(monitor->Feed(Text(list)));
    EXPECT_EQ(1, queue->GetCount());
}

TEST(CaptureDeviceCommandsQueue, KeepsOrderHoldsItsSendersAndBoundsEachDevice)
{
    testsupport::CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    CHubHolder hub(logger);
    CContextHarness sender(hub.Get(), &logger);
    // The bound of 2 holds for each device. The value EnqueueCommand() returns is the length of
    // the whole queue, or -1 when the device has no room.
    CCaptureDeviceCommandsQueue queue(2);
    SCaptureDeviceCommand command = Command(SCDC::CT_GET_RECORDINGS_LIST, 1);
    // The reference count is read through AddRef(), which returns the new count; subtracting 1
    // gives the count before the call. The Release() that follows must not be left out, or later
    // readings would be one too high.
    int before = sender->AddRef() - 1;
    sender->Release();
    EXPECT_EQ(1, queue.EnqueueCommand(command, sender.Context()));
    // The index serves as a mark to tell the two commands of device 1 apart when they come out
    // again.
    command.m_iIndex = 1;
    EXPECT_EQ(2, queue.EnqueueCommand(command, nullptr));
    // Device 1 already has its two entries. The refused call must not keep a reference to the
    // sender either, which the count below confirms.
    EXPECT_EQ(-1, queue.EnqueueCommand(command, sender.Context()));
    command.m_iDeviceID = 2;
    // Device 2 has its own room, so the command is taken although device 1 is full. The result 3
    // is the total: two for device 1 and one for device 2.
    EXPECT_EQ(3, queue.EnqueueCommand(command, sender.Context()));
    // Two of the three entries name this sender. The one with a null sender and the refused one
    // add nothing.
    EXPECT_EQ(before + 2, sender->AddRef() - 1);
    sender->Release();

    CStickyScope scope;
    SCaptureDeviceCommand out;
    CMessagingConnnectionContext* context = nullptr;
    ASSERT_TRUE(queue.DequeueCommand(out, &context, scope));
    EXPECT_EQ(0, out.m_iIndex);
    EXPECT_EQ(sender.Context(), context);
    EXPECT_EQ(sender.Context(), scope.m_p);
    // The entry's reference moved into the scope.
    EXPECT_EQ(before + 2, sender->AddRef() - 1);
    sender->Release();
    // Using the same scope again lets go of the first entry's reference, and the null sender puts
    // nothing in its place. The count therefore falls from before + 2 to before + 1.
    ASSERT_TRUE(queue.DequeueCommand(out, &context, scope));
    EXPECT_EQ(1, out.m_iIndex);
    EXPECT_EQ(nullptr, context);
    EXPECT_EQ(nullptr, scope.m_p);
    EXPECT_EQ(before + 1, sender->AddRef() - 1);
    sender->Release();
    // Room again for device 1.
    command.m_iDeviceID = 1;
    // Two dequeued entries have freed device 1. The total is 2: the waiting entry of device 2 and
    // this new one.
    EXPECT_EQ(2, queue.EnqueueCommand(command, nullptr));
    // Device 2 comes out first because it was queued earlier; the order is that of arrival and not
    // by device.
    ASSERT_TRUE(queue.DequeueCommand(out, &context, scope));
    EXPECT_EQ(2, out.m_iDeviceID);
    ASSERT_TRUE(queue.DequeueCommand(out, &context, scope));
    // An empty queue reports false and does not wait for a command.
    EXPECT_FALSE(queue.DequeueCommand(out, &context, scope));
}

// Adds a small directory tree on disk, with one file inside the recorder's root and others next to
// it, so that path checks are tested against files that really exist.
class FileContentRequests : public DeviceCommands
{
protected:
    void SetUp() override
    {
        // mkdtemp() writes the unique name into this buffer, so it has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/vuz_file_content_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_sTop = pattern;
        m_sRoot = m_sTop + "/root";
        ASSERT_EQ(0, mkdir(m_sRoot.c_str(), 0700));
        ASSERT_EQ(0, mkdir((m_sRoot + "/day").c_str(), 0700));
        std::ofstream(m_sRoot + "/day/clip.raw") << "inside";
        std::ofstream(m_sTop + "/secret.txt") << "outside";
        ASSERT_EQ(0, symlink((m_sTop + "/secret.txt").c_str(), (m_sRoot + "/day/link.raw").c_str()));
        // A sibling whose name starts like the root.
        ASSERT_EQ(0, mkdir((m_sTop + "/rootx").c_str(), 0700));
        // As plain text this path begins with the path of the root. A check that compares prefixes
        // without looking for the separator after "root" would let it through.
        std::ofstream(m_sTop + "/rootx/clip.raw") << "beside";
        // Widening character by character is enough because the path is plain ASCII.
        m_hub->GetLocalRecorderConfigPtr()->SetRootDir(std::wstring(m_sRoot.begin(), m_sRoot.end()));
        // What reaches the storage services shows as the record of a hub without them.
        m_hub->SetLocalStorageCommandExecutor(nullptr);
    }
    void TearDown() override
    {
        // Removing the tree takes away the link itself and does not follow it.
        std::string command = "rm -rf '" + m_sTop + "'";
        EXPECT_EQ(0, std::system(command.c_str()));
    }

    std::string m_sTop;
    std::string m_sRoot;
};

TEST_F(FileContentRequests, ServedOnlyToIdentifiedMonitorsForFilesInsideTheRoot)
{
    m_hub->GetAccessPermissionTables()->SetNumDefaultDeviceAccessPermissionEntries(1);
    // The public level is set to the highest one. The monitor that has logged out thus passes the
    // level check, and its refusal must come from the missing identification.
    m_hub->GetAccessPermissionTables()->SetDefaultDeviceAccessPermissionEntry(0, DEVICE, EDAL_LEVEL_ADMINISTRATIVE);
    m_hub->GetAccessPermissionTables()->AllowUnlistedUsers(true);
    struct SCase
    {
        const char* m_szName;
        const wchar_t* m_wszUser;
        const wchar_t* m_wszDirectory;
        const wchar_t* m_wszFile;
        const wchar_t* m_wszReason; // null: passed on to the storage services
    };
    // Where a path leaves the root, its target exists: from root, "day/../.." is the directory
    // above, which does hold secret.txt. The refusal is thus due to the place and not to a missing
    // file. "missing" tests that case by itself, and "root itself" names a directory where a file
    // is needed.
    const SCase cases[] = {
        {"inside", L"viewer", L"day", L"clip.raw", nullptr},
        {"parent steps", L"viewer", L"day/../..", L"secret.txt", L"Path"},
        {"absolute", L"viewer", L"", L"/etc/passwd", L"Path"},
        {"link out", L"viewer", L"day", L"link.raw", L"Path"},
        {"sibling", L"viewer", L"../rootx", L"clip.raw", L"Path"},
        {"missing", L"viewer", L"day", L"none.raw", L"Path"},
        {"root itself", L"viewer", L"", L"", L"Path"},
        {"not identified", L"viewer", L"day", L"clip.raw", L"Not identified"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        m_logger.Clear();
        // Must come before Monitor(), which reads the flag. The null test comes first, since a
        // wstring cannot be made from a null reason.
        m_bLogoutViewer = c.m_wszReason && std::wstring(c.m_wszReason) == L"Not identified";
        auto monitor = Monitor(c.m_wszUser);
        SCaptureDeviceCommand request = Command(SCDC::CT_REQUEST_FILE_CONTENT);
        request.m_emrMachineRole = SCDC::MR_LOCAL;
        request.m_eftcStorageSource = static_cast<EFileTransferCategory>(1);
        request.m_wsDirectory = c.m_wszDirectory;
        request.m_wsName = c.m_wszFile;
        ASSERT_TRUE(monitor->Feed(Text(request)));
        int at = m_logger.Find(L"Request File Content refused");
        if (!c.m_wszReason)
        {
            // A negative position means there is no such record, so the path check has let the
            // request pass.
            EXPECT_LT(at, 0);
            // Passed on to the sending of stored files, whose access rule wants the file's
            // description: refused there, with a record and the rejection.
            EXPECT_TRUE(m_logger.Has(std::wstring(L"File access for upload was not allowed at server side")));
        }
        else
        {
            ASSERT_GE(at, 0);
            EXPECT_EQ(IBaseLogger::SEV_WARNING, m_logger.SeverityOf(static_cast<size_t>(at)));
            // The reason separates the two kinds of refusal. Without it a bad path could pass as a
            // missing identification, or the other way round.
            EXPECT_EQ(c.m_wszReason, m_logger.Parameter(static_cast<size_t>(at), L"Reason"));
            EXPECT_FALSE(m_logger.Has(std::wstring(L"ExecuteLocalStorageCommand")));
        }
        // Refused by the command check or by the file's rule: the monitor is told; the device
        // hears nothing.
        EXPECT_EQ(1, Occurrences(monitor->Connection()->TakeSent(), REJECTED));
        // The role is local, so a refusal must end at the server and not fall through to the
        // device.
        EXPECT_EQ("", m_device.Connection()->TakeSent());
    }
}

TEST_F(DeviceCommands, NewcomersGetAFreshKeyFrameOnlyWhileFewTargetsShareTheEncoder)
{
    auto sender = Sender(ECF_VUZ_XML);
    SCaptureDeviceCommand start = Command(SCDC::CT_START_STREAMING);
    // Monitor 1 starts the stream; monitors 2 to 5 make 2 to 5 targets and get a refresh each;
    // the sixth target does not.
    const int refreshes[] = {0, 1, 1, 1, 1, 0, 0};
    for (int monitor = 1; monitor <= 7; ++monitor)
    {
        SCOPED_TRACE(monitor);
        // All starts come over one connection; the chain alone makes them different monitors and
        // so different targets.
        start.m_wsMonitorsChain = std::to_wstring(monitor);
        // The first start goes on to the device, so the filter returns false. The six that follow
        // are kept by the hub, whether or not they cause a refresh.
        EXPECT_EQ(monitor > 1, m_hub->FilterCaptureDeviceStreamingMessages(start, sender->Context()));
        EXPECT_EQ(refreshes[monitor - 1], Occurrences(m_device.Connection()->TakeSent(), "Refresh Encoder"));
    }
    SStreamSource source;
    source.m_iDeviceID = DEVICE;
    source.m_esctChannelType = SCT_VIDEO_STREAM;
    CStickyScope scope;
    CMediaStream* stream = m_hub->GetStreamingMap()->GetMediaStream(source, scope);
    ASSERT_NE(nullptr, stream);
    // Monitors 6 and 7 got no refresh but are targets all the same, so all seven are counted.
    EXPECT_EQ(7, stream->GetTargetsCount());
}

// Two monitors queue storage commands from their own threads while the storage thread drains
// the queue: every command is answered exactly once, run or refused by the bound.
class DeviceCommandsThreads : public DeviceCommands
{
};

// Label "threads": DeviceCommandsThreads.*
TEST_F(DeviceCommandsThreads, EveryQueuedCommandIsAnsweredOnce)
{
    // Here a real thread drains the queue, so how many commands meet the bound differs from run to
    // run. The test therefore checks sums and not the number of refusals.
    ASSERT_TRUE(m_hub->StartStorageThread());
    const int COMMANDS = 100;
    auto first = Monitor(L"viewer");
    auto second = Monitor(L"viewer");
    SCaptureDeviceCommand list = Command(SCDC::CT_GET_RECORDINGS_LIST);
    list.m_emrMachineRole = SCDC::MR_LOCAL;
    list.m_wsMonitorsChain = L"1";
    // Serialised once before the threads start. Both then just read this text, and each feeds its
    // own monitor.
    std::string text = Text(list);
    auto feed = [&](CContextHarness* monitor) {
        for (int i = 0; i < COMMANDS; ++i)
            monitor->Feed(text);
    };
    std::thread one(feed, first.get());
    std::thread two(feed, second.get());
    one.join();
    two.join();
    // TakeSent() empties the buffer, so the pieces are gathered here until the answers are
    // complete.
    std::string answers[2];
    CContextHarness* monitors[2] = {first.get(), second.get()};
    // Each command is answered: listed, or refused by the bound.
    auto answered = [&](int i) { return Occurrences(answers[i], REJECTED) + Occurrences(answers[i], LIST); };
    // Waits for at least 100 answers to each monitor. A surplus answer would pass here, which is
    // why the exact comparison comes at the very end.
    EXPECT_TRUE(testsupport::WaitUntil([&]() {
        for (int i = 0; i < 2; ++i)
            answers[i] += monitors[i]->Connection()->TakeSent();
        return answered(0) >= COMMANDS && answered(1) >= COMMANDS;
    }));
    EXPECT_EQ(0, m_hub->GetCaptureDeviceCommandsQueue()->GetCount());
    // The storage thread is done with the commands once a task queued behind them has run.
    std::atomic<bool> drained{false};
    // The lambda captures nothing, so it can be passed as a plain function, and it reaches the
    // flag through the context pointer. The flag is atomic because one thread sets it while
    // another reads it.
    ASSERT_TRUE(m_hub->GetLocalStorageScheduler()->Schedule(
        0, "test drained", nullptr,
        [](IScheduler*, void* context, int, bool&) { static_cast<std::atomic<bool>*>(context)->store(true); },
        nullptr, &drained, 0));
    ASSERT_TRUE(testsupport::WaitUntil([&]() { return drained.load(); }));
    for (int i = 0; i < 2; ++i)
    {
        // Collects what arrived after the wait above ended. With the storage thread past its
        // commands the sum is final, so 101 would reveal a command answered twice and 99 a lost
        // one.
        answers[i] += monitors[i]->Connection()->TakeSent();
        EXPECT_EQ(COMMANDS, answered(i)) << i;
    }
}
