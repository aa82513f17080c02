/*
 * Tests the registry of monitor channels: how it numbers and loses monitors, which of them a
 * message or packet about a device reaches, and how users and calls are listed in rows and pages.
 * The fixture keeps the connections, channels and devices and registers monitors in a map of its
 * own, which consults the fixture's permission tables. The hub has another map, used where a
 * connection ends or a conversation is reset. A message about a device reaches a monitor only
 * after the device's introduction, so tests drain the connections between sends. One test adds,
 * loses and sends on several threads at once.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Registry/ConnectedUserEntry.h"
#include "Registry/MonitorChannel.h"
#include "Registry/MonitorChannelsMap.h"
#include "Registry/UserDeviceCallEntry.h"
#include "Support/KeepingLogger.h"
#include "MonitorTestSupport.h"
#include "RegistryTestSupport.h"

using monitortest::CMonitorContext;
using monitortest::NewMonitor;

namespace
{

const char TEXT[] = "<vuz:Message><vuz:Note/></vuz:Message>";
// The length without the terminating zero, which sizeof counts.
const int TEXT_LENGTH = sizeof(TEXT) - 1;

class MonitorChannelsMapTest : public ::testing::Test
{
protected:
    // The map works with the address of m_Tables, so levels that a test changes later apply to the
    // next message without the map being told.
    MonitorChannelsMapTest() : m_Hub(m_Logger), m_Map(&m_Tables) {}

    void TearDown() override
    {
        // A channel and its context hold each other, so the link is cut before the fixture's
        // reference is given up. Releasing alone would leave the pair holding on to itself.
        for (CMonitorChannel* channel : m_vChannels)
        {
            monitortest::Unbind(channel);
            channel->Release();
        }
        m_vChannels.clear();
        for (CCaptureDeviceChannel* device : m_vDevices)
            device->Release();
        // The map has its own reference on each monitor that the test has not lost; those
        // references go here.
        m_Map.LoseAllMonitors();
    }

    // A new monitor connection kept by the fixture.
    CMonitorContext* Connection(bool ready = true, EConnectionFormat format = ECF_VUZ_BINARY_ZLIB,
                                bool accepted = true)
    {
        // The helper's constructor takes accepted before format, the reverse of this method's
        // parameters.
        m_vContexts.emplace_back(new CMonitorContext(m_Hub.Get(), &m_Logger, ready, accepted, format));
        return m_vContexts.back().get();
    }
    // A monitor on the connection (none: a monitor whose connection is gone), registered.
    CMonitorChannel* Monitor(CMonitorContext* connection, const std::vector<std::wstring>& users = {L"anna"})
    {
        // The fixture keeps the reference that NewMonitor returned, and the map takes another on
        // acceptance. A test can therefore lose a monitor and still examine its channel. It also
        // stays in m_vChannels, which TearDown unbinds and releases.
        CMonitorChannel* channel = NewMonitor(connection ? connection->Get() : nullptr, users);
        m_vChannels.push_back(channel);
        m_Map.AcceptNewMonitorChannel(channel);
        return channel;
    }
    // Device 7 with its own connection.
    CCaptureDeviceChannel* Device(CMonitorContext* own, int id = 7)
    {
        // The binding to own is what marks that connection as the device's. A monitor on the same
        // connection is left out of the traffic about this device.
        CCaptureDeviceChannel* device = registrytest::NewChannel(id, own->Get());
        m_vDevices.push_back(device);
        return device;
    }

    testsupport::CKeepingLogger m_Logger{IBaseLogger::SEV_UNDEFINED};
    monitortest::CHub m_Hub;
    // Declared before m_Map, which is given its address, so the tables are destroyed after the
    // map.
    CAccessPermissionTables m_Tables;
    // Held by pointer because Connection hands out raw pointers, which must stay valid while the
    // vector grows.
    std::vector<std::unique_ptr<CMonitorContext>> m_vContexts;
    CMonitorChannelsMap m_Map;
    std::vector<CMonitorChannel*> m_vChannels;
    std::vector<CCaptureDeviceChannel*> m_vDevices;
    CBinaryPacketsPool m_Pool{4};
};

TEST_F(MonitorChannelsMapTest, IdentifiersOnlyGrow)
{
    CMonitorChannel* first = Monitor(Connection());
    CMonitorChannel* second = Monitor(Connection());
    // Numbering starts at 1 and follows the order of acceptance.
    EXPECT_EQ(1u, first->GetMonitorChannelID());
    EXPECT_EQ(2u, second->GetMonitorChannelID());

    CStickyScope scope;
    EXPECT_EQ(first, m_Map.FindMonitorChannel(1, scope));
    EXPECT_EQ(first, scope.m_p);
    EXPECT_TRUE(m_Map.LoseMonitorChannel(m_Hub.Get(), 1));
    // Losing the same identifier again does no harm and answers false, so the return value tells
    // whether this call was the one that removed the monitor.
    EXPECT_FALSE(m_Map.LoseMonitorChannel(m_Hub.Get(), 1));
    // A miss leaves the scope as it was.
    EXPECT_EQ(nullptr, m_Map.FindMonitorChannel(1, scope));
    EXPECT_EQ(first, scope.m_p);

    CMonitorChannel* third = Monitor(Connection());
    // Identifier 1 is free again, yet the new monitor gets 3. An identifier kept from a lost
    // monitor therefore cannot lead to a different one.
    EXPECT_EQ(3u, third->GetMonitorChannelID());
    EXPECT_EQ(2, m_Map.GetNumMonitors());
    EXPECT_EQ(second, m_Map.FindMonitorChannel(2, scope));
    EXPECT_EQ(third, m_Map.FindMonitorChannel(3, scope));
}

TEST_F(MonitorChannelsMapTest, ALostMonitorHangsUpItsCallsAndLeavesItsConnection)
{
    CMonitorContext* connection = Connection();
    CMonitorChannel* channel = Monitor(connection);
    channel->AddDeviceCall(9);
    channel->AddDeviceCall(4);
    // Taken while the channel is bound, so it includes the channel's reference on the context, the
    // one that must be missing after the loss.
    int references = connection->References();

    EXPECT_TRUE(m_Map.LoseMonitorChannel(m_Hub.Get(), channel->GetMonitorChannelID()));
    std::vector<monitortest::SSentCommand> commands = m_Hub.Get()->Commands();
    ASSERT_EQ(2u, commands.size());
    EXPECT_EQ(4, commands[0].m_iDeviceID);
    EXPECT_EQ(9, commands[1].m_iDeviceID);
    for (const monitortest::SSentCommand& command : commands)
    {
        EXPECT_EQ(SCaptureDeviceCommand::CT_CALL_REQUEST, command.m_ectType);
        EXPECT_FALSE(command.m_bEnable);
    }
    CStickyScope scope;
    EXPECT_EQ(nullptr, channel->GetConnectionContext(scope));
    EXPECT_EQ(references - 1, connection->References());
    // The fixture's reference (and the connection's) are all that is left.
    EXPECT_EQ(3, channel->AddRef());
    channel->Release();

    // Losing every monitor hangs nothing up, but each lets go of its connection: a channel and
    // its context hold each other.
    CMonitorContext* otherConnection = Connection();
    CMonitorChannel* other = Monitor(otherConnection);
    other->AddDeviceCall(5);
    int otherReferences = otherConnection->References();
    m_Map.LoseAllMonitors();
    EXPECT_EQ(0, m_Map.GetNumMonitors());
    // Still the two commands from the first monitor: device 5 is not hung up by LoseAllMonitors.
    EXPECT_EQ(2u, m_Hub.Get()->Commands().size());
    EXPECT_EQ(nullptr, other->GetConnectionContext(scope));
    EXPECT_EQ(otherReferences - 1, otherConnection->References());
}

TEST_F(MonitorChannelsMapTest, AnEmptyMapAnswersNothing)
{
    CStickyScope scope;
    SConnectedUserEntry users[2];
    SUserDeviceCallEntry calls[2];
    EXPECT_EQ(nullptr, m_Map.FindMonitorChannel(1, scope));
    EXPECT_EQ(0, m_Map.SendMessageToMonitors(TEXT, TEXT_LENGTH, nullptr, 4));
    EXPECT_EQ(0, m_Map.SendDevicePacketToMonitors(nullptr, nullptr, EDF_UNDEFINED));
    EXPECT_EQ(0, m_Map.GetConnectedUsers(nullptr, 0));
    EXPECT_EQ(0, m_Map.GetConnectedUsers(users, 2));
    EXPECT_EQ(0, m_Map.SearchConnectedUsers(L"anna", users, 2));
    EXPECT_EQ(0, m_Map.GetUserDeviceCalls(nullptr, 0));
    EXPECT_EQ(0, m_Map.GetUserDeviceCalls(calls, 2));
}

// A message about no particular device goes to every monitor with a connection, whatever
// its users and side.
TEST_F(MonitorChannelsMapTest, AMessageWithoutADeviceReachesEveryConnectedMonitor)
{
    // Not ready, and still expected to receive: readiness gates device datagrams, not messages
    // like this one.
    CMonitorContext* named = Connection(false, ECF_VUZ_XML);
    CMonitorContext* anonymous = Connection(true, ECF_VUZ_XML);
    CMonitorContext* outgoing = Connection(true, ECF_VUZ_XML, false);
    Monitor(named);
    Monitor(anonymous, {});
    Monitor(outgoing, {L"server"});
    // Registered without a connection, so it is not counted: four monitors are in the map and
    // three are reached.
    Monitor(nullptr);
    for (auto& context : m_vContexts)
        context->TakeSent();

    EXPECT_EQ(3, m_Map.SendMessageToMonitors(TEXT, TEXT_LENGTH, nullptr, 4));
    for (auto& context : m_vContexts)
        EXPECT_NE(std::string::npos, context->TakeSent().find(TEXT));
}

// Messages about device 7: the device's own connection, connections without broadcast of
// remote devices and monitors below "Aware" are left out; a monitor that has not met the
// device gets its introduction first and the messages only after it.
TEST_F(MonitorChannelsMapTest, AMessageAboutADeviceWaitsForTheDevicesIntroduction)
{
    SKIP_UNLESS_ACCESS_LEVELS_ANSWER();
    // The user on the device's own connection gets the administrative level here. That monitor is
    // left out because of its connection, not for want of a level.
    monitortest::SetUserLevels(m_Tables, {{L"aware", 7, EDAL_LEVEL_AWARE},
                                          {L"searchable", 7, EDAL_LEVEL_SEARCHABLE},
                                          {L"device", 7, EDAL_LEVEL_ADMINISTRATIVE}});
    CMonitorContext* aware = Connection(true, ECF_VUZ_XML);
    CMonitorContext* searchable = Connection(true, ECF_VUZ_XML);
    CMonitorContext* outgoing = Connection(true, ECF_VUZ_XML, false);
    CMonitorContext* own = Connection(true, ECF_VUZ_XML);
    Monitor(aware, {L"aware"});
    Monitor(searchable, {L"searchable"});
    Monitor(outgoing, {L"server"});
    Monitor(own, {L"device"});
    CCaptureDeviceChannel* device = Device(own);

    struct SCase
    {
        CMonitorContext* context;
        bool queued;
        bool receives;
    };
    const SCase cases[] = {
        {aware, true, true},
        {searchable, false, false},
        {outgoing, false, false},
        {own, false, false},
    };
    for (auto& context : m_vContexts)
        context->TakeSent();
    // The result is 0 although one monitor may see the device. That monitor is queued for the
    // introduction instead, and only the second message below counts it as a recipient.
    EXPECT_EQ(0, m_Map.SendMessageToMonitors(TEXT, TEXT_LENGTH, device, 4));
    for (const SCase& c : cases)
    {
        CMessagingConnnectionContext* context = c.context->Get();
        // Either state will do, because the introduction may already have been written when the
        // device was queued.
        EXPECT_EQ(c.queued, context->IsDevicePending(7) || context->IsDeviceAnnounced(7)) << (&c - cases);
        // Sent only looks and does not empty the output. An introduction already written is thus
        // still there for TakeSent to find below.
        EXPECT_EQ(std::string::npos, c.context->Connection()->Sent().find(TEXT)) << (&c - cases);
        // The output drains: a queued device is introduced now.
        context->ContinueWriteReliableBuffer();
        EXPECT_EQ(c.queued, c.context->TakeSent().find("<introduction device=\"7\"/>") != std::string::npos)
            << (&c - cases);
    }

    EXPECT_EQ(1, m_Map.SendMessageToMonitors(TEXT, TEXT_LENGTH, device, 4));
    for (const SCase& c : cases)
        EXPECT_EQ(c.receives, c.context->TakeSent().find(TEXT) != std::string::npos) << (&c - cases);
}

// Between messages about a device, the tables, a monitor's users and the map's members change:
// each message reaches exactly the monitors that may see the device at that moment.
TEST_F(MonitorChannelsMapTest, MessagesAboutADeviceFollowEveryChangeOfWhoMaySeeIt)
{
    SKIP_UNLESS_ACCESS_LEVELS_ANSWER();
    // bert and carl have no entry for device 7, so they fall back to this default, which lies
    // below Aware and keeps them out at first.
    m_Tables.SetDefaultAccessLevel(EDAL_LEVEL_SEARCHABLE);
    monitortest::SetUserLevels(m_Tables, {{L"anna", 7, EDAL_LEVEL_AWARE}, {L"device", 7, EDAL_LEVEL_ADMINISTRATIVE}});
    CMonitorContext* own = Connection(true, ECF_VUZ_XML);
    Monitor(own, {L"device"});
    CCaptureDeviceChannel* device = Device(own);
    std::map<std::string, CMonitorContext*> contexts;
    std::map<std::string, CMonitorChannel*> monitors;
    for (const char* name : {"anna", "bert", "carl"})
    {
        contexts[name] = Connection(true, ECF_VUZ_XML);
        std::string user(name);
        monitors[name] = Monitor(contexts[name], {std::wstring(user.begin(), user.end())});
    }
    // Who takes the message once every monitor that may see the device has been introduced.
    auto receivers = [&]() {
        // This first send is preparation: on a monitor that has just been allowed to see the
        // device it only queues the introduction. The drain then writes it and TakeSent discards
        // all output so far, so the names are gathered from the second send alone.
        m_Map.SendMessageToMonitors(TEXT, TEXT_LENGTH, device, 4);
        for (auto& context : m_vContexts)
        {
            context->Get()->ContinueWriteReliableBuffer();
            context->TakeSent();
        }
        m_Map.SendMessageToMonitors(TEXT, TEXT_LENGTH, device, 4);
        std::set<std::string> names;
        // The map is captured by reference, so a connection that a later step adds to contexts is
        // examined as well.
        for (auto& entry : contexts)
            if (entry.second->TakeSent().find(TEXT) != std::string::npos)
                names.insert(entry.first);
        return names;
    };
    EXPECT_EQ((std::set<std::string>{"anna"}), receivers());

    // bert is already registered when his level rises. The next message has to go by the changed
    // tables and not by an answer worked out for an earlier one.
    monitortest::SetUserLevels(m_Tables, {{L"anna", 7, EDAL_LEVEL_AWARE},
                                          {L"device", 7, EDAL_LEVEL_ADMINISTRATIVE},
                                          {L"bert", 7, EDAL_LEVEL_ACTIVE}});
    EXPECT_EQ((std::set<std::string>{"anna", "bert"}), receivers());

    CMonitorIdentification second;
    second.m_wsUserName = L"anna";
    second.m_wsPassword = L"secret";
    // One user with a sufficient level is enough: carl's own name still has only the default, but
    // the monitor now carries anna as well.
    monitors["carl"]->AddIdentification(second);
    EXPECT_EQ((std::set<std::string>{"anna", "bert", "carl"}), receivers());

    // bert's monitor stays registered and connected, but without a user it no longer receives
    // anything about the device.
    monitors["bert"]->Logout();
    EXPECT_EQ((std::set<std::string>{"anna", "carl"}), receivers());

    // Only the monitor is lost. The user anna keeps her level, so carl's monitor goes on receiving
    // through its second identification.
    EXPECT_TRUE(m_Map.LoseMonitorChannel(m_Hub.Get(), monitors["anna"]->GetMonitorChannelID()));
    EXPECT_EQ((std::set<std::string>{"carl"}), receivers());

    // "dora" is just the key for this connection; the user on it is anna. Levels go with the user
    // name, so the new monitor is allowed at once.
    contexts["dora"] = Connection(true, ECF_VUZ_XML);
    Monitor(contexts["dora"], {L"anna"});
    EXPECT_EQ((std::set<std::string>{"carl", "dora"}), receivers());
}

// Packets that need no level: every ready monitor but the device's own connection takes it;
// each recipient completes it once and the rest is completed by the caller.
TEST_F(MonitorChannelsMapTest, APacketGoesToEveryReadyMonitorButTheDevicesOwn)
{
    CMonitorContext* ready = Connection();
    CMonitorContext* anonymous = Connection();
    CMonitorContext* notReady = Connection(false);
    CMonitorContext* introducing = Connection();
    CMonitorContext* own = Connection();
    Monitor(ready);
    Monitor(anonymous, {});
    Monitor(notReady);
    Monitor(introducing);
    Monitor(own);
    Monitor(nullptr);
    // The waiting introduction is for device 12, while the packet is about device 7: one pending
    // introduction holds back the packets of other devices too.
    introducing->Get()->QueueDeviceToSend(12);
    CCaptureDeviceChannel* device = Device(own);
    for (auto& context : m_vContexts)
        context->TakeSent();

    // Counts each registered monitor, including those that will take nothing, because the packet
    // is made to wait for this many completions.
    const int monitors = 6;
    monitortest::CCompletions completions;
    SBinaryPacketFields* packet = monitortest::TakeSentPacket(m_Pool, 7, monitors, &completions);
    ASSERT_NE(nullptr, packet);
    int recipients = m_Map.SendDevicePacketToMonitors(packet, device, EDF_UNDEFINED);
    EXPECT_EQ(2, recipients);
    EXPECT_FALSE(ready->TakeSent().empty());
    EXPECT_FALSE(anonymous->TakeSent().empty());
    EXPECT_TRUE(notReady->TakeSent().empty());
    EXPECT_TRUE(introducing->TakeSent().empty());
    EXPECT_TRUE(own->TakeSent().empty());
    EXPECT_TRUE(completions.Results().empty());
    // Six completions are expected and the two recipients have given theirs, so the four left are
    // supplied here. Only the last of them reports a result and returns the packet to its pool.
    // One too few would leave the packet in use.
    for (int i = recipients; i < monitors; ++i)
        packet->HandleTransportDone(packet->m_pPacketPtr, 0, 0);
    EXPECT_EQ(1u, completions.Results().size());
    EXPECT_EQ(0, m_Pool.GetNumUsedPackets());
}

// The feature of a packet decides the level a monitor needs for the device.
TEST_F(MonitorChannelsMapTest, APacketsFeatureDecidesTheLevelItNeeds)
{
    SKIP_UNLESS_ACCESS_LEVELS_ANSWER();
    monitortest::SetUserLevels(m_Tables, {{L"three", 7, EDAL_LEVEL_AWARE},
                                          {L"four", 7, EDAL_LEVEL_LOCATION_AWARE},
                                          {L"six", 7, EDAL_LEVEL_ACTIVE}});
    CMonitorContext* three = Connection();
    CMonitorContext* four = Connection();
    CMonitorContext* six = Connection();
    Monitor(three, {L"three"});
    Monitor(four, {L"four"});
    Monitor(six, {L"six"});
    // No monitor sits on this connection, so leaving out the device's own connection plays no part
    // in the results.
    CCaptureDeviceChannel* device = Device(Connection());

    struct SCase
    {
        EDeviceFeature feature;
        bool three, four, six;
    };
    // Each row shows from which level up a feature is delivered: signal and battery from Aware,
    // location from Location Aware, while motion sensing reaches only the Active user. The
    // undefined feature asks for no level.
    const SCase cases[] = {
        {EDF_VIEW_LOCATION, false, true, true},
        {EDF_VIEW_SIGNAL, true, true, true},
        {EDF_VIEW_BATTERY_STATUS, true, true, true},
        {EDF_VIEW_MOTION_SENSING, false, false, true},
        {EDF_UNDEFINED, true, true, true},
    };
    for (const SCase& c : cases)
    {
        for (auto& context : m_vContexts)
            context->TakeSent();
        monitortest::CCompletions completions;
        SBinaryPacketFields* packet = monitortest::TakeSentPacket(m_Pool, 7, 3, &completions);
        ASSERT_NE(nullptr, packet);
        int recipients = m_Map.SendDevicePacketToMonitors(packet, device, c.feature);
        // The flags add up to the expected number of recipients. For the location row 0 + 1 + 1 is
        // 2, which leaves one of the three completions to be supplied below.
        EXPECT_EQ(int(c.three) + int(c.four) + int(c.six), recipients) << c.feature;
        EXPECT_EQ(c.three, !three->TakeSent().empty()) << c.feature;
        EXPECT_EQ(c.four, !four->TakeSent().empty()) << c.feature;
        EXPECT_EQ(c.six, !six->TakeSent().empty()) << c.feature;
        for (int i = recipients; i < 3; ++i)
            packet->HandleTransportDone(packet->m_pPacketPtr, 0, 0);
        EXPECT_EQ(0, m_Pool.GetNumUsedPackets()) << c.feature;
    }
}

TEST_F(MonitorChannelsMapTest, ACompleteDeviceIsQueuedOnReadyMonitorsThatMaySeeIt)
{
    SKIP_UNLESS_ACCESS_LEVELS_ANSWER();
    monitortest::SetUserLevels(m_Tables, {{L"aware", 7, EDAL_LEVEL_AWARE}, {L"searchable", 7, EDAL_LEVEL_SEARCHABLE}});
    CMonitorContext* aware = Connection();
    CMonitorContext* searchable = Connection();
    CMonitorContext* notReady = Connection(false);
    CMonitorContext* own = Connection();
    Monitor(aware, {L"aware"});
    Monitor(searchable, {L"searchable"});
    Monitor(notReady, {L"admin"});
    Monitor(own, {L"admin"});
    CCaptureDeviceChannel* device = Device(own);

    EXPECT_EQ(1, m_Map.SendCompleteDeviceToMonitors(device));
    EXPECT_TRUE(aware->Get()->IsDevicePending(7) || aware->Get()->IsDeviceAnnounced(7));
    for (CMonitorContext* left : {searchable, notReady, own})
        EXPECT_FALSE(left->Get()->IsDevicePending(7) || left->Get()->IsDeviceAnnounced(7));
    // While the introduction is pending the connection takes no device datagrams.
    if (aware->Get()->IsDevicePending(7))
    {
        EXPECT_EQ(0, m_Map.SendCompleteDeviceToMonitors(device));
    }
    aware->Get()->ContinueWriteReliableBuffer();
    EXPECT_TRUE(aware->Get()->IsDeviceAnnounced(7));
    // Queued whatever the connection answers: an introduced device counts again.
    EXPECT_EQ(1, m_Map.SendCompleteDeviceToMonitors(device));
    EXPECT_EQ(0, m_Map.SendCompleteDeviceToMonitors(nullptr));
}

TEST_F(MonitorChannelsMapTest, ConnectedUsersFillAsManyRowsAsThereIsRoom)
{
    CMonitorContext* anna = Connection(true, ECF_VUZ_XML);
    Monitor(anna, {L"anna"});
    Monitor(Connection(), {L""});
    Monitor(nullptr, {L"carl"});
    // The rows report the bytes of the last completed period. What is sent here shows up only
    // because the period is closed right after it.
    anna->Get()->SendXMLTextMessage(TEXT, TEXT_LENGTH, nullptr, 0);
    anna->Get()->HandleSummaryPeriodComplete();

    // A null array or a room of 0 asks for the total, 3 here, and writes nothing. With a positive
    // room the result is the number of rows filled: 2 for a room of 2, and 3 for a room of 4.
    EXPECT_EQ(3, m_Map.GetConnectedUsers(nullptr, 2));
    SConnectedUserEntry rows[4];
    for (SConnectedUserEntry& row : rows)
    {
        // Marks the fields, so that one the call leaves alone can be told from one it has written.
        row.m_wsUserName = L"before";
        row.m_sRemoteAddress = "before";
        row.m_iReceivedBytes = -1;
        row.m_iSentBytes = -1;
    }
    EXPECT_EQ(3, m_Map.GetConnectedUsers(rows, 0));
    EXPECT_EQ(L"before", rows[0].m_wsUserName);
    // A negative room holds no row.
    EXPECT_EQ(0, m_Map.GetConnectedUsers(rows, -1));
    EXPECT_EQ(L"before", rows[0].m_wsUserName);

    EXPECT_EQ(2, m_Map.GetConnectedUsers(rows, 2));
    EXPECT_EQ(L"anna", rows[0].m_wsUserName);
    EXPECT_EQ("127.0.0.1", rows[0].m_sRemoteAddress);
    EXPECT_GT(rows[0].m_iSentBytes, 0);
    EXPECT_EQ(anna->Get()->GetSentSummary()->m_iLastPeriodBytes, rows[0].m_iSentBytes);
    EXPECT_EQ(anna->Get()->GetReceivedSummary()->m_iLastPeriodBytes, rows[0].m_iReceivedBytes);
    // No named user: the name stays as it was.
    EXPECT_EQ(L"before", rows[1].m_wsUserName);
    EXPECT_EQ("127.0.0.1", rows[1].m_sRemoteAddress);
    EXPECT_EQ(L"before", rows[2].m_wsUserName);

    EXPECT_EQ(3, m_Map.GetConnectedUsers(rows, 4));
    EXPECT_EQ(L"carl", rows[2].m_wsUserName);
    // Without a connection the address is emptied and the byte counts are set to 0 over the marks.
    // Only a missing user name leaves its field as it was.
    EXPECT_EQ("", rows[2].m_sRemoteAddress);
    EXPECT_EQ(0, rows[2].m_iReceivedBytes);
    EXPECT_EQ(0, rows[2].m_iSentBytes);
    EXPECT_EQ(L"before", rows[3].m_wsUserName);
}

// One page of the monitors in the order of the whole list, with the total; nothing from past
// the end or without room.
TEST_F(MonitorChannelsMapTest, ConnectedUsersPageCopiesOnlyItsRows)
{
    for (const wchar_t* name : {L"u0", L"u1", L"u2", L"u3", L"u4"})
        Monitor(Connection(), {name});
    SConnectedUserEntry all[5];
    ASSERT_EQ(5, m_Map.GetConnectedUsers(all, 5));
    // A page is cut off at the end of the list: from row 4 of five only one row is left, so {4, 2}
    // fills 1. A negative start is taken as 0, as {-2, 1} shows, whereas the paged list of calls
    // gives nothing for one.
    struct
    {
        int m_iFirst;
        int m_iRoom;
        int m_iFrom;   // the row of the whole list the page starts with
        int m_iFilled;
    } cases[] = {{0, 2, 0, 2}, {2, 2, 2, 2}, {4, 2, 4, 1}, {5, 2, 0, 0}, {7, 2, 0, 0}, {1, 0, 0, 0}, {-2, 1, 0, 1}};
    for (const auto& c : cases)
    {
        SConnectedUserEntry rows[4];
        // Preset to a value that no list can have, because the total has to be set even when the
        // page holds no row.
        int total = -1;
        ASSERT_EQ(c.m_iFilled, m_Map.GetConnectedUsersPage(c.m_iFirst, rows, c.m_iRoom, total)) << c.m_iFirst;
        EXPECT_EQ(5, total);
        for (int i = 0; i < c.m_iFilled; ++i)
            EXPECT_EQ(all[c.m_iFrom + i].m_wsUserName, rows[i].m_wsUserName) << c.m_iFirst;
    }
}

TEST_F(MonitorChannelsMapTest, SearchedUsersMatchWholeWordsOnConnectedMonitors)
{
    Monitor(Connection(), {L"anna smith"});
    Monitor(Connection(), {L"bob"});
    Monitor(nullptr, {L"anna"});
    Monitor(Connection(), {L"ANNA lee"});

    struct SCase
    {
        const wchar_t* text;
        bool withRows;
        int maximum;
        int count;
    };
    // Three monitors carry an anna, but the one without a connection does not count, which leaves
    // 2. Case is ignored, as "ANNA lee" shows, while "ann" is only part of a word and finds
    // nothing. A positive maximum limits the count, and a negative one yields 0.
    const SCase cases[] = {
        {L"anna", false, 0, 2}, // 0: no limit
        {L"anna", true, 0, 2},  // counted, no row written: the room is not known
        {L"anna", true, 1, 1},
        {L"anna", true, 3, 2},
        {L"anna", true, -1, 0},
        {L"ann", true, 3, 0},
        {L"bob", true, 3, 1},
    };
    for (const SCase& c : cases)
    {
        SConnectedUserEntry rows[3];
        for (SConnectedUserEntry& row : rows)
            row.m_wsUserName = L"unwritten";
        EXPECT_EQ(c.count, m_Map.SearchConnectedUsers(c.text, c.withRows ? rows : nullptr, c.maximum))
            << (&c - cases);
        // Rows are written only with an array and a positive maximum. The case with an array and
        // maximum 0 counts 2 users and must leave all three rows alone.
        int written = c.withRows && c.maximum > 0 ? c.count : 0;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(i < written, rows[i].m_wsUserName != L"unwritten") << (&c - cases) << " row " << i;
    }
    SConnectedUserEntry rows[3];
    EXPECT_EQ(2, m_Map.SearchConnectedUsers(L"anna", rows, 3));
    // The rows follow the order in which the monitors were registered, with bob and the
    // unconnected anna passed over.
    EXPECT_EQ(L"anna smith", rows[0].m_wsUserName);
    EXPECT_EQ(L"ANNA lee", rows[1].m_wsUserName);
}

TEST_F(MonitorChannelsMapTest, DeviceCallsAreListedPerNamedUserUpToTheRoom)
{
    Monitor(Connection(), {L"anna"})->AddDeviceCall(2);
    // The last entry is the channel that Monitor has just created and registered, here anna's.
    m_vChannels.back()->AddDeviceCall(1);
    Monitor(Connection(), {L"bob"})->AddDeviceCall(5);
    m_vChannels.back()->AddDeviceCall(3);
    Monitor(Connection(), {L""})->AddDeviceCall(8);
    Monitor(Connection(), {L"carl"});

    // Two calls of anna and two of bob. Call 8 belongs to a monitor whose user has no name, so it
    // is neither listed nor counted.
    EXPECT_EQ(4, m_Map.GetUserDeviceCalls(nullptr, 0));
    SUserDeviceCallEntry rows[5];
    // With an array given, a room of 0 is taken literally and the answer is 0. GetConnectedUsers
    // returns the total in the same case.
    EXPECT_EQ(0, m_Map.GetUserDeviceCalls(rows, 0));
    EXPECT_EQ(0, m_Map.GetUserDeviceCalls(rows, -2));
    EXPECT_EQ(3, m_Map.GetUserDeviceCalls(rows, 3));
    // Within a monitor the calls come in ascending order, so 1 stands before 2 although 2 was
    // added first. The room of 3 ends the list in the middle of bob's calls.
    const std::pair<std::wstring, unsigned int> expected[] = {{L"anna", 1}, {L"anna", 2}, {L"bob", 3}};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(expected[i].first, rows[i].m_wsUserName) << i;
        EXPECT_EQ(expected[i].second, rows[i].m_uiDeviceID) << i;
    }
    EXPECT_EQ(4, m_Map.GetUserDeviceCalls(rows, 5));
    EXPECT_EQ(L"bob", rows[3].m_wsUserName);
    EXPECT_EQ(5u, rows[3].m_uiDeviceID);
}

// A page of calls from a position: the order of the whole list, across the monitors'
// boundaries; nothing past the end, before the start or without room.
TEST_F(MonitorChannelsMapTest, DeviceCallsArePagedFromAPosition)
{
    Monitor(Connection(), {L"anna"})->AddDeviceCall(1);
    m_vChannels.back()->AddDeviceCall(2);
    m_vChannels.back()->AddDeviceCall(3);
    Monitor(Connection(), {L""})->AddDeviceCall(8);
    Monitor(Connection(), {L"bob"})->AddDeviceCall(4);
    Monitor(Connection(), {L"carl"});
    Monitor(Connection(), {L"dora"})->AddDeviceCall(5);
    m_vChannels.back()->AddDeviceCall(6);

    ASSERT_EQ(6, m_Map.GetUserDeviceCalls(nullptr, 0));
    SUserDeviceCallEntry all[6];
    ASSERT_EQ(6, m_Map.GetUserDeviceCalls(all, 6));
    // The whole list is anna's 1, 2 and 3, bob's 4 and dora's 5 and 6. {2, 2} runs from anna's
    // last call into bob's, {3, 3} has to pass carl, who has none, and {5, 4} finds a single call
    // left. A start of -1 fills nothing.
    struct
    {
        int m_iFirst;
        int m_iRoom;
        int m_iFilled;
    } cases[] = {{0, 6, 6}, {0, 2, 2}, {2, 2, 2}, {3, 3, 3}, {4, 2, 2}, {5, 4, 1},
                 {6, 2, 0}, {50, 2, 0}, {-1, 2, 0}, {1, 0, 0}};
    for (const auto& c : cases)
    {
        SUserDeviceCallEntry rows[6];
        ASSERT_EQ(c.m_iFilled, m_Map.GetUserDeviceCalls(c.m_iFirst, rows, c.m_iRoom)) << c.m_iFirst;
        for (int i = 0; i < c.m_iFilled; ++i)
        {
            EXPECT_EQ(all[c.m_iFirst + i].m_wsUserName, rows[i].m_wsUserName) << c.m_iFirst << " row " << i;
            EXPECT_EQ(all[c.m_iFirst + i].m_uiDeviceID, rows[i].m_uiDeviceID) << c.m_iFirst << " row " << i;
        }
    }
    // In this form a null array gives 0; the total is asked for through the form without a
    // position, as above.
    EXPECT_EQ(0, m_Map.GetUserDeviceCalls(0, nullptr, 2));
}

// The hub's side: its fan-out goes to its map, an ended connection loses its monitor, and a
// device application logged in as a monitor is named in the "Device User" message.
class MonitorChannelsHubTest : public MonitorChannelsMapTest
{
protected:
    // The hub's map is not the fixture's m_Map, so identifiers and counts of the two are
    // independent.
    CMonitorChannelsMap* HubMap() { return m_Hub.Get()->GetMonitorChannelsMap(); }
    CMonitorChannel* HubMonitor(CMonitorContext* connection, const std::vector<std::wstring>& users)
    {
        CMonitorChannel* channel = NewMonitor(connection->Get(), users);
        // Keeping the channel here lets TearDown unbind and release it, even though it is not
        // registered in m_Map.
        m_vChannels.push_back(channel);
        HubMap()->AcceptNewMonitorChannel(channel);
        return channel;
    }
};

TEST_F(MonitorChannelsHubTest, TheHubsMessagesGoThroughItsMap)
{
    ASSERT_NE(nullptr, HubMap());
    CMonitorContext* connection = Connection(true, ECF_VUZ_XML);
    HubMonitor(connection, {L"anna"});
    connection->TakeSent();
    m_Hub.Get()->SendMessageToMonitors(TEXT, TEXT_LENGTH, nullptr, 4);
    EXPECT_NE(std::string::npos, connection->TakeSent().find(TEXT));
}

TEST_F(MonitorChannelsHubTest, AnEndedConnectionLosesItsMonitor)
{
    CMonitorContext* connection = Connection();
    CMonitorChannel* channel = HubMonitor(connection, {L"anna"});
    channel->AddDeviceCall(6);
    ASSERT_EQ(1, HubMap()->GetNumMonitors());

    // The test names only the connection: the hub finds the monitor through it, takes it out of
    // its map, hangs up its call and clears the link on both sides.
    EXPECT_TRUE(m_Hub.Get()->HandleConnectionTermination(*connection->Get()));
    EXPECT_EQ(0, HubMap()->GetNumMonitors());
    CStickyScope scope;
    EXPECT_EQ(nullptr, connection->Get()->GetMonitorChannel(scope));
    EXPECT_EQ(nullptr, channel->GetConnectionContext(scope));
    std::vector<monitortest::SSentCommand> commands = m_Hub.Get()->Commands();
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ(6, commands[0].m_iDeviceID);
    EXPECT_FALSE(commands[0].m_bEnable);
    // Only the fixture holds the channel now.
    EXPECT_EQ(2, channel->AddRef());
    channel->Release();
}

TEST_F(MonitorChannelsHubTest, TheDeviceUserMessageNamesTheMonitorOnTheDevicesConnection)
{
    CMonitorContext* named = Connection();
    CMonitorContext* unnamed = Connection();
    CMonitorContext* plain = Connection();
    // The unnamed identification comes first and has to be skipped, since the message must name
    // anna.
    HubMonitor(named, {L"", L"anna"});
    HubMonitor(unnamed, {L""});
    CCaptureDeviceChannelsMap* devices = m_Hub.Get()->GetCaptureDeviceChannelsMap();
    ASSERT_NE(nullptr, devices);
    const std::pair<int, CMonitorContext*> registered[] = {{7, named}, {8, unnamed}, {9, plain}};
    for (const auto& entry : registered)
    {
        CCaptureDeviceChannel* device = registrytest::NewChannel(entry.first, entry.second->Get());
        bool contextIsNew = false, deviceIsNew = false;
        EXPECT_TRUE(devices->AcceptNewCaptureDeviceChannel(device, entry.second->Get(), contextIsNew, deviceIsNew));
        // The map refers to the accepted device by itself, so the reference from NewChannel can
        // go. These devices are not in m_vDevices, and TearDown does not release them.
        device->Release();
    }

    std::string out = "unchanged";
    // Three different reasons for having no message: the monitor of device 8 has no named user,
    // the connection of device 9 has no monitor, and device 10 is not registered. In each case the
    // output must stay as it was.
    for (int device : {8, 9, 10})
    {
        EXPECT_FALSE(m_Hub.Get()->GetDeviceUserMaintenanceMessage(device, out)) << device;
        EXPECT_EQ("unchanged", out) << device;
    }
    ASSERT_TRUE(m_Hub.Get()->GetDeviceUserMaintenanceMessage(7, out));
    EXPECT_NE(std::string::npos, out.find("vuz:MaintenanceMessage")) << out;
    EXPECT_NE(std::string::npos, out.find("Device User")) << out;
    // The angle brackets make sure that the value is the whole content of an element. A bare 7
    // could also turn up inside some other number.
    EXPECT_NE(std::string::npos, out.find(">anna<")) << out;
    EXPECT_NE(std::string::npos, out.find(">7<")) << out;
    // Takes the devices out of the hub's map, and must come before the fixture's connections are
    // destroyed, since the devices are bound to them.
    devices->LoseAllDevices();
}

} // namespace

namespace
{

// Label "threads": MonitorChannelsMapThreads.*
// Monitors are added and lost on two threads while two others fan messages and packets out
// and ask the queries: every monitor gets its own identifier, every lost monitor hangs up its
// call once, and every packet comes back to its pool.
TEST(MonitorChannelsMapThreads, MonitorsComeAndGoWhileTrafficIsFannedOut)
{
    testsupport::CKeepingLogger logger{IBaseLogger::SEV_ERROR};
    monitortest::CHub hub(logger);
    CAccessPermissionTables tables;
    const int ADDERS = 2;
    const int ROUNDS = 60;
    const int CONNECTIONS = 4;
    std::vector<std::unique_ptr<CMonitorContext>> connections;
    // Four connections for each adder and one more for the device: 2 * 4 + 1 = 9. No adder touches
    // the last one.
    for (int i = 0; i < ADDERS * CONNECTIONS + 1; ++i)
        connections.emplace_back(new CMonitorContext(hub.Get(), &logger));
    CStickyScope holdDevice;
    CCaptureDeviceChannel* device = registrytest::NewChannel(7, connections.back()->Get());
    holdDevice.Assign(device);
    device->Release();

    {
        CMonitorChannelsMap map(&tables);
        // One vector for each adder, created before the threads start, so each thread appends to
        // its own and needs no lock.
        std::vector<std::vector<unsigned int>> kept(ADDERS);
        std::vector<std::vector<unsigned int>> all(ADDERS);
        std::atomic<int> addersRunning{ADDERS};
        std::vector<std::thread> threads;
        for (int a = 0; a < ADDERS; ++a)
        {
            // The adder's number is captured by value because the loop goes on changing it while
            // the thread runs; everything else is shared by reference.
            threads.emplace_back([&, a] {
                for (int r = 0; r < ROUNDS; ++r)
                {
                    // Each adder cycles through its own four connections: adder 1 in round 6 takes
                    // index 1 * 4 + 2 = 6. The highest index reached is 7, so the device's
                    // connection at 8 stays without a monitor.
                    CMonitorContext* connection = connections[static_cast<size_t>(a * CONNECTIONS + r % CONNECTIONS)].get();
                    CMonitorChannel* channel = NewMonitor(connection->Get(), {L"user" + std::to_wstring(a)});
                    // A different device number for each monitor, such as 1005 for adder 1 in
                    // round 5. The count of distinct hang-ups at the end relies on this, so ROUNDS
                    // has to stay below 1000.
                    channel->AddDeviceCall(a * 1000 + r);
                    unsigned int id = map.AcceptNewMonitorChannel(channel);
                    all[static_cast<size_t>(a)].push_back(id);
                    // Even rounds lose their monitor at once and odd rounds keep it, which leaves
                    // 30 of each adder's 60 in the map.
                    if (r % 2 == 0)
                    {
                        EXPECT_TRUE(map.LoseMonitorChannel(hub.Get(), id));
                        // Losing the monitor does not clear the connection's own link to the
                        // channel, so it is done here; otherwise the connection would go on
                        // holding a lost channel.
                        connection->Get()->SetMonitorChannel(nullptr);
                    }
                    else
                    {
                        kept[static_cast<size_t>(a)].push_back(id);
                    }
                    // Gives up the reference from NewMonitor. From here on a kept monitor lives
                    // through the references of the map and its connection.
                    channel->Release();
                }
                --addersRunning;
            });
        }
        for (int f = 0; f < 2; ++f)
        {
            threads.emplace_back([&] {
                // Each of these threads has a pool of its own, so the final check for packets in
                // use concerns only the packets it sent itself.
                CBinaryPacketsPool pool(2);
                SConnectedUserEntry users[4];
                SUserDeviceCallEntry calls[4];
                const int PENDING = 1000;
                // Runs as long as monitors come and go, and for at least 50 rounds in case the
                // adders finish sooner.
                for (int i = 0; addersRunning.load() > 0 || i < 50; ++i)
                {
                    map.SendMessageToMonitors(TEXT, TEXT_LENGTH, nullptr, 0);
                    map.SendMessageToMonitors(TEXT, TEXT_LENGTH, device, 0);
                    SBinaryPacketFields* packet = monitortest::TakeSentPacket(pool, 7, PENDING, nullptr);
                    // A failure here leaves only this thread's function; the other threads carry
                    // on and are still joined.
                    ASSERT_NE(nullptr, packet);
                    int recipients = map.SendDevicePacketToMonitors(packet, device, EDF_UNDEFINED);
                    EXPECT_LE(recipients, ADDERS * ROUNDS);
                    // Recipients complete their share and this loop the rest, 1000 in total.
                    // PENDING therefore has to exceed the number of monitors that can be
                    // registered, at most 2 * 60 = 120.
                    for (int k = recipients; k < PENDING; ++k)
                        packet->HandleTransportDone(packet->m_pPacketPtr, 0, 0);
                    EXPECT_LE(map.GetConnectedUsers(users, 4), 4);
                    EXPECT_LE(map.SearchConnectedUsers(L"user0", users, 4), 4);
                    EXPECT_LE(map.GetUserDeviceCalls(calls, 4), 4);
                    CStickyScope scope;
                    // Goes through the identifiers 1 to 50 again and again, whether present, lost
                    // or not yet given out. The result is not checked; the scope gives back a
                    // reference that was found.
                    map.FindMonitorChannel(static_cast<unsigned int>(i % 50 + 1), scope);
                }
                EXPECT_EQ(0, pool.GetNumUsedPackets());
            });
        }
        for (std::thread& thread : threads)
            thread.join();

        std::set<unsigned int> identifiers;
        for (const std::vector<unsigned int>& ids : all)
            identifiers.insert(ids.begin(), ids.end());
        // 120 distinct values, the smallest 1 and the largest 120, together prove that no
        // identifier was given twice and none was left out.
        EXPECT_EQ(static_cast<size_t>(ADDERS * ROUNDS), identifiers.size());
        EXPECT_EQ(1u, *identifiers.begin());
        EXPECT_EQ(static_cast<unsigned int>(ADDERS * ROUNDS), *identifiers.rbegin());
        EXPECT_EQ(ADDERS * ROUNDS / 2, map.GetNumMonitors());
        for (const std::vector<unsigned int>& ids : kept)
            for (unsigned int id : ids)
                EXPECT_TRUE(map.LoseMonitorChannel(hub.Get(), id));
        EXPECT_EQ(0, map.GetNumMonitors());
    }

    std::set<int> hungUp;
    for (const monitortest::SSentCommand& command : hub.Get()->Commands())
        hungUp.insert(command.m_iDeviceID);
    // 60 monitors were lost by the adders and 60 after the threads had ended. The plain count and
    // the count of distinct devices must both be 120, otherwise some call was hung up twice or not
    // at all.
    EXPECT_EQ(static_cast<size_t>(ADDERS * ROUNDS), hub.Get()->Commands().size());
    EXPECT_EQ(static_cast<size_t>(ADDERS * ROUNDS), hungUp.size());
    // The device was created on this connection and has to let go of it before the connections are
    // destroyed.
    device->RemoveConnectionContext(connections.back()->Get());
}

} // namespace

namespace
{

// A conversation that starts again on the same context ends its monitor: the registry lets go
// of the channel and hangs up its calls, so no unreachable monitor is left behind.
TEST_F(MonitorChannelsMapTest, AResetConversationTakesItsMonitorOutOfTheHubsMap)
{
    // The hub's map and not m_Map, because the reset reaches the registry through the hub that the
    // connection was created with.
    CMonitorChannelsMap* map = m_Hub.Get()->GetMonitorChannelsMap();
    ASSERT_NE(nullptr, map);
    CMonitorContext* connection = Connection();
    CMonitorChannel* channel = NewMonitor(connection->Get(), {L"anna"});
    // The channel is not put into m_vChannels, so this scope is what keeps it alive for the test,
    // and TearDown has nothing to release for it.
    CStickyScope hold(channel);
    channel->Release();
    unsigned int id = map->AcceptNewMonitorChannel(channel);
    channel->AddDeviceCall(5);

    // The test does not call LoseMonitorChannel itself: the reset alone has to remove the monitor
    // from the map and send the one hang-up command for device 5.
    connection->Get()->ResetConversation();

    CStickyScope scope;
    EXPECT_EQ(nullptr, map->FindMonitorChannel(id, scope));
    EXPECT_EQ(0, map->GetNumMonitors());
    std::vector<monitortest::SSentCommand> commands = m_Hub.Get()->Commands();
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ(5, commands[0].m_iDeviceID);
    EXPECT_FALSE(commands[0].m_bEnable);
}

} // namespace
