/*
 * Exercises a single monitor channel: the users and session cookies on it, the connection context
 * it sends through, the gate that holds device datagrams back, and the calls it hangs up.
 * NewMonitor returns a channel with a reference; the tests let a CStickyScope take its own and
 * then give the first one up, so the scope keeps the channel alive. A channel and its context hold
 * each other, so a test that binds them undoes the binding before it ends. The fixture's hub
 * records commands sent to devices, and its packet pool shows whether packets come back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/MonitorChannel.h"
#include "Support/KeepingLogger.h"
#include "MonitorTestSupport.h"
#include "RegistryTestSupport.h"

using monitortest::CMonitorContext;
using monitortest::NewMonitor;

namespace
{

class MonitorChannelTest : public ::testing::Test
{
protected:
    MonitorChannelTest() : m_Hub(m_Logger) {}

    CMonitorIdentification User(const std::wstring& name, const std::wstring& password = L"pw")
    {
        CMonitorIdentification identification;
        identification.m_wsUserName = name;
        identification.m_wsPassword = password;
        return identification;
    }

    // Declared before m_Hub, which is constructed with it, so the logger exists first and is
    // destroyed last.
    testsupport::CKeepingLogger m_Logger{IBaseLogger::SEV_UNDEFINED};
    monitortest::CHub m_Hub;
    CBinaryPacketsPool m_Pool{4};
};

TEST_F(MonitorChannelTest, UsersAreKeptWithoutEqualDuplicates)
{
    CStickyScope hold;
    CMonitorChannel* channel = NewMonitor(nullptr);
    hold.Assign(channel);
    channel->Release();

    channel->AddIdentification(User(L"anna", L"one"));
    channel->AddIdentification(User(L"anna", L"one"));
    std::string text;
    EXPECT_EQ(1, channel->GetUsersLoggedInText(text));
    EXPECT_EQ("You are logged in as anna.", text);

    // Another password is another identification, but the text names each user once.
    channel->AddIdentification(User(L"anna", L"two"));
    channel->AddIdentification(User(L"ben", L"three"));
    text.clear();
    // Three identifications but two names: the value returned is the number of names written, not
    // the number of identifications kept.
    EXPECT_EQ(2, channel->GetUsersLoggedInText(text));
    EXPECT_EQ("You are logged in as anna, ben.", text);

    // The name must match as a whole and in its case, so neither "Anna" nor "ann" finds anna.
    EXPECT_TRUE(channel->FindUserByName(L"anna"));
    EXPECT_FALSE(channel->FindUserByName(L"Anna"));
    EXPECT_FALSE(channel->FindUserByName(L"ann"));
}

TEST_F(MonitorChannelTest, LogoutLeavesNoUserUntilTheNextIdentification)
{
    CStickyScope hold;
    CMonitorChannel* channel = NewMonitor(nullptr, {L"anna", L"ben"});
    hold.Assign(channel);
    channel->Release();

    channel->Logout();
    EXPECT_TRUE(channel->IsLoggedOut());
    EXPECT_FALSE(channel->HasIdentifications());
    // The text is appended to what the string already holds, which is why the other tests clear it
    // or start with an empty one.
    std::string text = "> ";
    EXPECT_EQ(0, channel->GetUsersLoggedInText(text));
    EXPECT_EQ("> You are not logged in.", text);
    std::wstring name = L"untouched";
    // With no identification at all the output stays as it was. This differs from a channel that
    // has users without names, where the output is emptied.
    EXPECT_FALSE(channel->GetAnyUserName(name));
    EXPECT_EQ(L"untouched", name);

    // Logging out is not final: the next identification is accepted and ends the logged-out state.
    channel->AddIdentification(User(L"carl"));
    EXPECT_FALSE(channel->IsLoggedOut());
    EXPECT_TRUE(channel->GetAnyUserName(name));
    EXPECT_EQ(L"carl", name);
}

// An ended user leaves the channel with every identification of that name and the cookies
// that identified it; the channel that has no user left is ended and takes no new one.
TEST_F(MonitorChannelTest, EndedUsersLeaveAndAnEmptiedChannelTakesNoOne)
{
    CStickyScope hold;
    CMonitorChannel* channel = NewMonitor(nullptr);
    hold.Assign(channel);
    channel->Release();
    channel->AddIdentification(User(L"anna", L"one"));
    channel->AddIdentification(User(L"anna", L"two"));
    channel->AddIdentification(User(L"ben"));
    channel->AddSessionCookie("A1", L"anna");
    channel->AddSessionCookie("B1", L"ben");
    EXPECT_TRUE(channel->HasAnyUser({L"carl", L"anna"}));
    EXPECT_FALSE(channel->HasAnyUser({L"carl", L"Anna"}));

    // Preset to the opposite of what is expected, so the check after the call shows that
    // RemoveUsers wrote it.
    bool ended = true;
    // Both of anna's identifications go, hence 2. ben is still there, so the channel is not ended.
    EXPECT_EQ(2, channel->RemoveUsers({L"anna"}, ended));
    EXPECT_FALSE(ended);
    EXPECT_FALSE(channel->FindUserByName(L"anna"));
    EXPECT_TRUE(channel->FindUserByName(L"ben"));
    EXPECT_FALSE(channel->HasAnySessionCookie({"A1"})) << "anna's cookie went with her";
    EXPECT_EQ(0, channel->RemoveUsers({L"anna"}, ended));

    // A cookie's end names its user once; the cookie is then forgotten.
    EXPECT_TRUE(channel->HasAnySessionCookie({"X", "B1"}));
    EXPECT_EQ(std::vector<std::wstring>{L"ben"}, channel->TakeSessionCookieUsers({"B1"}));
    EXPECT_TRUE(channel->TakeSessionCookieUsers({"B1"}).empty());

    // Taking the cookie did not remove ben himself: his one identification is still here to be
    // counted. As it was the last, the channel ends with it.
    EXPECT_EQ(1, channel->RemoveUsers({L"ben"}, ended));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(channel->IsEnded());
    // Unlike after Logout, a channel emptied by RemoveUsers refuses even a user it had before, and
    // says so by returning false.
    EXPECT_FALSE(channel->AddIdentification(User(L"ben")));
    EXPECT_FALSE(channel->HasIdentifications());
}

TEST_F(MonitorChannelTest, UnnamedUsersAreLeftOutOfNamesAndTexts)
{
    CStickyScope hold;
    CMonitorChannel* channel = NewMonitor(nullptr);
    hold.Assign(channel);
    channel->Release();

    channel->AddIdentification(User(L"", L"nameless"));
    std::wstring name = L"before";
    // Users, but none with a name: the output is emptied.
    EXPECT_FALSE(channel->GetAnyUserName(name));
    EXPECT_EQ(L"", name);
    // The same unnamed user leads to a different outcome here: on failure this method leaves the
    // caller's identification alone, while GetAnyUserName emptied its output.
    CMonitorIdentification significant = User(L"kept", L"kept");
    EXPECT_FALSE(channel->GetSignificantMonitorIdentification(significant));
    EXPECT_EQ(L"kept", significant.m_wsUserName);

    channel->AddIdentification(User(L"Zoë", L"p2"));
    channel->AddIdentification(User(L"dan", L"p3"));
    std::string text;
    // Three identifications are on the channel, but the unnamed one is neither counted nor listed.
    // The wide names come out as UTF-8, so the last letter of the first name is the two bytes C3
    // AB.
    EXPECT_EQ(2, channel->GetUsersLoggedInText(text));
    EXPECT_EQ("You are logged in as Zo\xC3\xAB, dan.", text);
    EXPECT_TRUE(channel->GetAnyUserName(name));
    EXPECT_EQ(L"Zoë", name);
    EXPECT_TRUE(channel->GetSignificantMonitorIdentification(significant));
    EXPECT_EQ(L"Zoë", significant.m_wsUserName);
    EXPECT_EQ(L"p2", significant.m_wsPassword);
}

TEST_F(MonitorChannelTest, TheContextIsReferencedWhileBound)
{
    CMonitorContext context(m_Hub.Get(), &m_Logger);
    CStickyScope hold;
    CMonitorChannel* channel = NewMonitor(nullptr);
    hold.Assign(channel);
    channel->Release();

    // The counts below are compared with this starting value, so references held by the test
    // helper itself do not matter.
    int before = context.References();
    channel->SetConnectionContext(context.Get());
    // Binding the same context again must not add a second reference, because the single unbinding
    // below would then leave one behind.
    channel->SetConnectionContext(context.Get());
    EXPECT_EQ(before + 1, context.References());

    CStickyScope scope;
    // The caller receives a reference of its own through the scope: one for the channel and one
    // for the scope make before + 2.
    EXPECT_EQ(context.Get(), channel->GetConnectionContext(scope));
    EXPECT_EQ(before + 2, context.References());

    channel->SetConnectionContext(nullptr);
    // Without a context the scope is emptied too, which gives back the reference it still held
    // from the call above. Otherwise the count below would be before + 1.
    EXPECT_EQ(nullptr, channel->GetConnectionContext(scope));
    EXPECT_EQ(nullptr, scope.m_p);
    EXPECT_EQ(before, context.References());
}

TEST_F(MonitorChannelTest, MessagesGoOverTheContextOnly)
{
    // The first flag makes the connection not ready, a state in which device datagrams are held
    // back. The XML format lets the test look for the message as plain text in the output.
    CMonitorContext context(m_Hub.Get(), &m_Logger, false, true, ECF_VUZ_XML);
    CStickyScope hold;
    CMonitorChannel* channel = NewMonitor(nullptr);
    hold.Assign(channel);
    channel->Release();

    const std::string text = "<vuz:Message/>";
    EXPECT_FALSE(channel->SendMessageToMonitor(text.data(), static_cast<int>(text.size()), 4));

    channel->SetConnectionContext(context.Get());
    // Drops what was sent so far, so the search below can find this message only.
    context.TakeSent();
    // The datagram gate does not hold XML messages back.
    EXPECT_TRUE(channel->SendMessageToMonitor(text.data(), static_cast<int>(text.size()), 4));
    EXPECT_NE(std::string::npos, context.TakeSent().find(text));
    channel->SetConnectionContext(nullptr);
}

// The device-datagram gate of a monitor's connection, as the monitor channel sees it.
TEST_F(MonitorChannelTest, DeviceDatagramsNeedReadinessRoomAndNoPendingIntroduction)
{
    struct SCase
    {
        const char* name;
        bool ready;
        int room;
        bool pendingDevice;
        bool available;
    };
    // The gate needs 3300 free bytes: 3300 passes and 3299 does not. A room of -1 means that it is
    // not known, and that holds nothing back.
    const SCase cases[] = {
        {"ready with room", true, 1 << 20, false, true},
        {"not ready", false, 1 << 20, false, false},
        {"3300 bytes free", true, 3300, false, true},
        {"3299 bytes free", true, 3299, false, false},
        {"no room", true, 0, false, false},
        {"unknown room", true, -1, false, true},
        {"an introduction pending", true, 1 << 20, true, false},
    };
    for (const SCase& c : cases)
    {
        CMonitorContext context(m_Hub.Get(), &m_Logger, c.ready);
        context.Connection()->m_iRoom = c.room;
        // Leaves an introduction waiting to be written. That closes the gate even though the
        // connection is ready and has plenty of room.
        if (c.pendingDevice)
            context.Get()->QueueDeviceToSend(7);
        CStickyScope hold;
        CMonitorChannel* channel = NewMonitor(context.Get());
        hold.Assign(channel);
        channel->Release();

        EXPECT_EQ(c.available, channel->IsAvailableForDeviceDatagrams()) << c.name;
        EXPECT_EQ(c.available, context.Get()->IsAvailableForDeviceDatagrams()) << c.name;
        // The pair has to be taken apart in each round, since the context ends with the round
        // while the channel would still refer to it.
        monitortest::Unbind(channel);
    }
    CStickyScope hold;
    CMonitorChannel* channel = NewMonitor(nullptr);
    hold.Assign(channel);
    channel->Release();
    EXPECT_FALSE(channel->IsAvailableForDeviceDatagrams());
}

TEST_F(MonitorChannelTest, AnEndedConnectionTakesFreeDatagramsWithoutAStream)
{
    CMonitorContext context(m_Hub.Get(), &m_Logger);
    context.Get()->ReleaseResources();
    // No stream connection and no legacy ring: nothing to fill.
    EXPECT_TRUE(context.Get()->IsAvailableForFreeDatagrams());
}

TEST_F(MonitorChannelTest, ADevicePacketIsDroppedWithItsResultUnlessTheMonitorIsReady)
{
    struct SCase
    {
        const char* name;
        bool bound;
        bool ready;
        int room;
        bool pendingDevice;
        bool sent;
        int result;
    };
    const int plenty = 1 << 20;
    // The outcome follows the same conditions as the availability test above. The packet's
    // completion tells which way it went: 0 when it was sent, PACKET_DROPPED_RESULT when it was
    // turned away.
    const SCase cases[] = {
        {"ready", true, true, plenty, false, true, 0},
        {"not ready", true, false, plenty, false, false, CMonitorChannel::PACKET_DROPPED_RESULT},
        {"no context", false, true, plenty, false, false, CMonitorChannel::PACKET_DROPPED_RESULT},
        {"3300 bytes free", true, true, 3300, false, true, 0},
        {"3299 bytes free", true, true, 3299, false, false, CMonitorChannel::PACKET_DROPPED_RESULT},
        {"unknown room", true, true, -1, false, true, 0},
        {"an introduction pending", true, true, plenty, true, false, CMonitorChannel::PACKET_DROPPED_RESULT},
    };
    for (const SCase& c : cases)
    {
        CMonitorContext context(m_Hub.Get(), &m_Logger, c.ready);
        context.Connection()->m_iRoom = c.room;
        if (c.pendingDevice)
            context.Get()->QueueDeviceToSend(7);
        CStickyScope hold;
        CMonitorChannel* channel = NewMonitor(c.bound ? context.Get() : nullptr);
        hold.Assign(channel);
        channel->Release();
        // Binding the channel or queueing the device may already have produced output. It is
        // dropped here, so what is found at the end comes from this packet alone.
        context.TakeSent();

        monitortest::CCompletions completions;
        // The 1 is the number of completions the packet waits for before it returns to its pool.
        SBinaryPacketFields* packet = monitortest::TakeSentPacket(m_Pool, 7, 1, &completions);
        ASSERT_NE(nullptr, packet);
        // The channel completes the packet whether it sends or drops it, so a caller must not
        // complete it again on a false return. Comparing the whole result vector also shows that
        // this happened just once.
        EXPECT_EQ(c.sent, channel->SendDevicePacketToMonitor(packet)) << c.name;
        EXPECT_EQ(std::vector<int>{c.result}, completions.Results()) << c.name;
        // Completed once, the packet is back in its pool either way.
        EXPECT_EQ(0, m_Pool.GetNumUsedPackets()) << c.name;
        EXPECT_EQ(c.sent, !context.TakeSent().empty()) << c.name;
        monitortest::Unbind(channel);
    }
}

TEST_F(MonitorChannelTest, CallsAreHungUpInAscendingOrderAndKept)
{
    CStickyScope hold;
    CMonitorChannel* channel = NewMonitor(nullptr, {L"anna"});
    hold.Assign(channel);
    channel->Release();

    channel->AddDeviceCall(9);
    channel->AddDeviceCall(4);
    channel->AddDeviceCall(12);
    channel->AddDeviceCall(4);
    channel->RemoveDeviceCall(12);
    // 4 was added twice and 12 was taken out again, which leaves two calls, listed in ascending
    // order whatever the order of adding.
    EXPECT_EQ((std::vector<int>{4, 9}), channel->GetDeviceCalls());

    channel->DisconnectAllDeviceCalls(m_Hub.Get());
    std::vector<monitortest::SSentCommand> commands = m_Hub.Get()->Commands();
    ASSERT_EQ(2u, commands.size());
    EXPECT_EQ(4, commands[0].m_iDeviceID);
    EXPECT_EQ(9, commands[1].m_iDeviceID);
    // Hanging up is a call request with m_bEnable off, not a command type of its own.
    for (const monitortest::SSentCommand& command : commands)
    {
        EXPECT_EQ(SCaptureDeviceCommand::CT_CALL_REQUEST, command.m_ectType);
        EXPECT_FALSE(command.m_bEnable);
        EXPECT_TRUE(command.m_bAck);
    }
    // Hanging up only sends commands; the calls stay in the channel's list.
    EXPECT_EQ((std::vector<int>{4, 9}), channel->GetDeviceCalls());

    // Without a hub nothing is sent.
    channel->DisconnectAllDeviceCalls(nullptr);
    EXPECT_EQ(2u, m_Hub.Get()->Commands().size());
}

TEST_F(MonitorChannelTest, TheMonitorsOwnDeviceConnectionIsRecognised)
{
    CMonitorContext deviceConnection(m_Hub.Get(), &m_Logger);
    CMonitorContext other(m_Hub.Get(), &m_Logger);
    CStickyScope holdDevice;
    CCaptureDeviceChannel* device = registrytest::NewChannel(7, deviceConnection.Get());
    holdDevice.Assign(device);
    device->Release();

    CStickyScope hold;
    CMonitorChannel* channel = NewMonitor(deviceConnection.Get());
    hold.Assign(channel);
    channel->Release();
    // The device is recognised by the connection both share, not by its number: once the monitor
    // moves to another context, the same device no longer matches.
    EXPECT_TRUE(channel->IsDeviceChannelContext(device));
    EXPECT_FALSE(channel->IsDeviceChannelContext(nullptr));
    channel->SetConnectionContext(other.Get());
    EXPECT_FALSE(channel->IsDeviceChannelContext(device));
    monitortest::Unbind(channel);
    // The device was bound to this connection as well, so it has to let go before the context
    // leaves the scope.
    device->RemoveConnectionContext(deviceConnection.Get());
}

TEST_F(MonitorChannelTest, TheContextKnowsItsIdentifiedMonitor)
{
    CMonitorContext context(m_Hub.Get(), &m_Logger);
    EXPECT_FALSE(context.Get()->HasRemoteIdentification());
    CStickyScope hold;
    CMonitorChannel* channel = NewMonitor(context.Get());
    hold.Assign(channel);
    channel->Release();
    // A bound channel alone is not enough: the answer becomes true with the first identification
    // and false again on Logout, while the channel stays bound throughout.
    EXPECT_FALSE(context.Get()->HasRemoteIdentification());
    channel->AddIdentification(User(L"anna"));
    EXPECT_TRUE(context.Get()->HasRemoteIdentification());
    channel->Logout();
    EXPECT_FALSE(context.Get()->HasRemoteIdentification());
    monitortest::Unbind(channel);
}

// A conversation reset unbinds the channel both ways; ending the context lets go of it.
TEST_F(MonitorChannelTest, ResetAndReleaseLetTheChannelGo)
{
    CMonitorContext context(m_Hub.Get(), &m_Logger);
    CStickyScope hold;
    CMonitorChannel* channel = NewMonitor(context.Get(), {L"anna"});
    hold.Assign(channel);
    channel->Release();
    int contextReferences = context.References();

    context.Get()->ResetConversation();
    CStickyScope scope;
    EXPECT_EQ(nullptr, context.Get()->GetMonitorChannel(scope));
    EXPECT_EQ(nullptr, channel->GetConnectionContext(scope));
    EXPECT_EQ(contextReferences - 1, context.References());
    // Only the test's reference is left on the channel.
    EXPECT_EQ(2, channel->AddRef());
    channel->Release();

    context.Get()->SetMonitorChannel(channel);
    // The scope's reference, the one the context has just taken and the probing one make 3. After
    // ReleaseResources the context's share is gone and the probe gives 2 again.
    EXPECT_EQ(3, channel->AddRef());
    channel->Release();
    context.Get()->ReleaseResources();
    EXPECT_EQ(nullptr, context.Get()->GetMonitorChannel(scope));
    EXPECT_EQ(2, channel->AddRef());
    channel->Release();
}

} // namespace
