// Session control by maintenance messages: every type's result and effect, the opening
// handshake (in memory and over a real TCP connection), the peer's disconnection time, the
// device records that only the device's own connections may change, embedded packets and
// the monitors chain.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cwchar>
#include <memory>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Sticky.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/HubTestSupport.h"
#include "Support/KeepingLogger.h"
#include "Support/ReservedPort.h"
#include "Support/WaitUntil.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/MonitorMessage.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

typedef SMaintenanceMessage SMM;
using contexttest::CContextHarness;
using testsupport::WaitUntil;

// Gives the message as the XML text that goes over a connection. The parameter is a non-const
// reference, so a temporary does not bind to it: build the message in a named variable first.
std::string Text(SMM& message)
{
    std::string text;
    mu::CreateXMLMessageString(message, text);
    return text;
}

// Sets the type and leaves the other fields at their defaults, so a case fills in just the fields
// its type needs.
SMM Message(SMM::EMessageType type)
{
    SMM message;
    message.m_emtType = type;
    return message;
}

// The default of 60 equals the disconnection time these tests expect of the hub, so a caller that
// does not pass one asks for no change.
std::string NodeAttributes(ETransportLayerProtocol transport, int disconnectionTime = 60)
{
    SMM message = Message(SMM::MMT_NODE_ATTRIBUTES);
    message.m_wsApplicationName = L"Viewer";
    message.m_wsVersion = L"2.1";
    message.m_etlpTransportProtocol = transport;
    message.m_iDisconnectionTime = disconnectionTime;
    return Text(message);
}

// A device configuration with nothing set but its number. Feeding it to a context registers the
// device there and makes that context the device's own connection, which also counts as the peer
// having identified itself.
std::string ConfigMessage(int device)
{
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = device;
    std::string text;
    mu::CreateXMLMessageString(configuration, text);
    return text;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". Callers include the quotes around a type name, so that a longer name that merely
// begins with it is not counted.
int Occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// An in-process monitor that notes what the session control tells the monitors.
class CNotingHandler : public CMonitorBehaviorBase
{
public:
    // The suffix makes the enable flag visible in the note, so one string comparison checks both
    // the node index and the flag.
    void HandleNodeConnection(const SMonitorMessage& message) override
    {
        Note("node " + std::to_string(message.m_iIndex) + (message.m_bEnable ? " recordable" : ""));
    }
    // Narrows character by character, which keeps plain ASCII texts such as those used here intact
    // but not others.
    void DisplayErrorMessage(const std::wstring& text) override
    {
        Note("error " + std::string(text.begin(), text.end()));
    }
    // The level is noted as its enum number, so expected strings depend on the numeric values of
    // the levels.
    void HandleDeviceAccessLevelChange(int device, EDeviceAccessLevel level) override
    {
        Note("level " + std::to_string(device) + " " + std::to_string(static_cast<int>(level)));
    }
    // The status itself is left out: the note proves that the monitors were told, and of which
    // node.
    void HandleNodeRecordingStatusChange(int node, const SMediaRecorderStatus&) override
    {
        Note("recording " + std::to_string(node));
    }
    // Returns a copy made under the lock, so a test can compare or count the notes while a server
    // thread is adding another.
    std::vector<std::string> Noted()
    {
        CMutexProtection lock(m_meLock, 0xFFFFFFFFUL);
        return m_vNoted;
    }
    void Clear()
    {
        CMutexProtection lock(m_meLock, 0xFFFFFFFFUL);
        m_vNoted.clear();
    }

private:
    // The handler methods above add their notes here, so the list keeps the order in which the
    // calls took the lock.
    void Note(const std::string& text)
    {
        CMutexProtection lock(m_meLock, 0xFFFFFFFFUL);
        m_vNoted.push_back(text);
    }
    CMutualExclusion m_meLock;
    std::vector<std::string> m_vNoted;
};

// Runs a hub without sockets: messages are fed as text through a harness or handed straight to the
// hub, and the effects are read from the sent text, the log records, the handler's notes and the
// context's getters.
class MaintenanceMessages : public ::testing::Test
{
protected:
    MaintenanceMessages() : m_hub(m_logger) {}

    void SetUp() override
    {
        // The fixture takes a reference of its own, given back in TearDown, so that the notes can
        // be read through m_pHandler for the whole test.
        m_pHandler = new AutoDeleteThreadObjectImpl<CNotingHandler>();
        m_pHandler->AddRef();
        m_hub->RegisterMonitorHandler(m_pHandler);
    }
    void TearDown() override { m_pHandler->Release(); }

    // An accepted context that speaks "VUZ XML" (its first message was read).
    std::unique_ptr<CContextHarness> NewContext()
    {
        std::unique_ptr<CContextHarness> harness(new CContextHarness(m_hub.Get(), &m_logger));
        // The format of a connection is settled by the first message read, so a harmless one is
        // fed before a test starts; the check below makes sure of it.
        SMM alive = Message(SMM::MMT_ALIVE);
        EXPECT_TRUE(harness->Feed(Text(alive)));
        EXPECT_EQ(ECF_VUZ_XML, (*harness)->GetConnectionFormatValue());
        // Drops whatever was sent so far, so that a test sees only the answers to its own
        // messages.
        harness->Connection()->TakeSent();
        return harness;
    }

    // Skips reading and parsing, so a test can pass types and field values directly. The result is
    // that of the hub's handler.
    bool Handle(CContextHarness& harness, const SMM& message)
    {
        return m_hub->HandleMaintenanceMessage(harness.Context(), message, false);
    }

    // The scope comes from the caller and must stay alive as long as the returned channel is used.
    // The result is null when no such device is registered.
    CCaptureDeviceChannel* Device(int device, CStickyScope& scope) { return m_hub->FindDevice(device, scope); }

    // Declared before m_hub because the hub is built with it: members are constructed in this
    // order and destroyed in reverse, so the logger outlives the hub.
    testsupport::CKeepingLogger m_logger;
    contexttest::CHubHolder m_hub;
    CNotingHandler* m_pHandler = nullptr;
};

} // namespace

// Every type of the table: its result and what it does on an accepted connection that is the
// own connection of device 7.
TEST_F(MaintenanceMessages, EveryTypeHasItsResultAndEffect)
{
    struct SCase
    {
        // An int instead of the enum, so that the table can also hold numbers such as -1; it is
        // cast when the message is built.
        int m_iType;
        bool m_bResult;
        // Null when the message needs no field besides its type.
        std::function<void(SMM&)> m_fFill;
        // Null when the result is the one thing checked. It gets the text sent since the context
        // was set up.
        std::function<void(CContextHarness&, const std::string& sent)> m_fCheck;
    };
    // The row for type 20 puts a raw pointer to this text into its message, so the string has to
    // outlive the loop. It is not const because that pointer is taken with &binaryData[0].
    std::string binaryData = "not a binary packet";
    // A true result means the message was dealt with, not that it had an effect: types 14, 15 and
    // 17 are ignored on this accepted connection and still give true.
    const SCase cases[] = {
        {0, false, nullptr, nullptr},
        {1, true, nullptr,
         [](CContextHarness&, const std::string& sent) {
             EXPECT_EQ(1, Occurrences(sent, "\"Test Message Received\""));
         }},
        {2, false, nullptr, [](CContextHarness&, const std::string& sent) { EXPECT_EQ("", sent); }},
        {3, true, [](SMM& m) { m.m_iPortNumber = 5000; },
         [](CContextHarness& c, const std::string&) {
             // The message carries just a port, so the address checked on the next line cannot
             // have come from it.
             EXPECT_EQ(5000, c->GetRemoteDatagramPort());
             EXPECT_EQ("127.0.0.1", c->GetPacketRemoteAddress());
         }},
        {4, true, [](SMM& m) { m.m_bHasRecordableStorage = true; },
         [this](CContextHarness& c, const std::string&) {
             EXPECT_TRUE(c->IsReadyReceived());
             EXPECT_TRUE(c->HasRemoteRecordableStorage());
             // The note ends in "recordable" because the storage flag of the message is passed on
             // to the monitors as the enable flag.
             EXPECT_EQ(std::vector<std::string>{"node " + std::to_string(c->GetIndex()) + " recordable"},
                       m_pHandler->Noted());
         }},
        {5, true, [](SMM& m) { m.m_wsApplicationName = L"Viewer"; m.m_etlpTransportProtocol = ETLP_TCP; },
         [](CContextHarness& c, const std::string& sent) {
             EXPECT_EQ(L"Viewer", c->GetRemoteApplicationName());
             EXPECT_EQ(CMessagingConnnectionContext::CK_TCP, c->GetChannelKind());
             // With TCP named as the transport there is no token test to wait for: the parameters
             // are ready at once, and "Send Features" follows the node attributes in the same
             // answer.
             EXPECT_TRUE(c->AreParametersReady());
             EXPECT_EQ(1, Occurrences(sent, "\"Node Attributes\""));
             EXPECT_EQ(1, Occurrences(sent, "\"Send Features\""));
         }},
        {6, true, [](SMM& m) { m.m_iConnectionToken = 4321; },
         [](CContextHarness& c, const std::string&) {
             EXPECT_EQ(4321, c->GetPeerConnectionToken());
             EXPECT_NE(4321, c->GetToken()); // the peer never chooses this side's token
         }},
        {7, false, nullptr, nullptr},
        {8, true, nullptr, [](CContextHarness&, const std::string& sent) { EXPECT_EQ("", sent); }},
        {9, true, nullptr,
         [](CContextHarness& c, const std::string& sent) {
             EXPECT_TRUE(c->AreFeaturesRequested());
             EXPECT_EQ("", sent); // the parameters are not ready yet
         }},
        {10, true, nullptr, [](CContextHarness&, const std::string& sent) { EXPECT_EQ("", sent); }},
        {11, true, [](SMM& m) { m.m_wsFileName = L"a.mp4"; },
         [this](CContextHarness& c, const std::string&) {
             EXPECT_TRUE(c->IsFileTransferUsed());
             // Handed to the access rule of stored files (no root here: refused).
             EXPECT_TRUE(m_logger.Has(std::wstring(L"Server file access denied of unidentified file")));
         }},
        {12, true, [](SMM& m) { m.m_iReceiveToken = 3; }, nullptr},
        {13, true, [](SMM& m) { m.m_iDeviceID = 7; m.m_edalDeviceAccessLevel = EDAL_LEVEL_PASSIVE; },
         [this](CContextHarness&, const std::string&) {
             CStickyScope scope;
             ASSERT_NE(nullptr, Device(7, scope));
             EXPECT_EQ(EDAL_LEVEL_PASSIVE, Device(7, scope)->GetDeviceAccessLevel());
             // The 7 is the device and the 5 is the number behind EDAL_LEVEL_PASSIVE, so
             // renumbering the levels changes this string.
             EXPECT_EQ(std::vector<std::string>{"level 7 5"}, m_pHandler->Noted());
         }},
        {14, true, [](SMM& m) { m.m_wsAddress = L"127.0.0.9"; },
         [this](CContextHarness& c, const std::string&) {
             EXPECT_TRUE(c->IsActive());
             EXPECT_FALSE(m_logger.Has(std::wstring(L"Switching server")));
         }},
        {15, true, nullptr, [](CContextHarness& c, const std::string&) { EXPECT_TRUE(c->IsActive()); }},
        {16, true,
         [](SMM& m) {
             // The same address goes in with ports 12655, 12655 and 12656. Two entries are
             // expected to remain: an exact repeat is dropped, while another port on the same
             // address counts as another entry.
             SMM::SNetworkAppAddressParams entry;
             entry.m_wsAddress = L"10.0.0.2";
             entry.m_iPort = 12655;
             m.m_vNetworkAppAddresses = {entry, entry};
             entry.m_iPort = 12656;
             m.m_vNetworkAppAddresses.push_back(entry);
         },
         [](CContextHarness& c, const std::string&) { EXPECT_EQ(2u, c->GetRemoteAppAddresses().size()); }},
        {17, true,
         [](SMM& m) {
             // A complete address and port are given, so that an empty list cannot be the reason
             // why no connection is started.
             SMM::SNetworkAppAddressParams entry;
             entry.m_wsAddress = L"127.0.0.1";
             entry.m_iPort = 40123;
             m.m_vNetworkAppAddresses = {entry};
         },
         [this](CContextHarness&, const std::string&) {
             EXPECT_FALSE(m_logger.Has(std::wstring(L"Starting new connection")));
             // The count is zero although this context is alive: a harness context is not in the
             // connections set, so anything found there would have been opened by the request.
             EXPECT_EQ(0, m_hub->GetConnectionsSet()->GetNumConnections());
         }},
        {18, true, [](SMM& m) { m.m_bEnable = false; },
         [](CContextHarness& c, const std::string&) { EXPECT_FALSE(c->IsDeviceInformationEnabled()); }},
        {19, true, [](SMM& m) { m.m_iDeviceID = 7; m.m_vDeviceFeatures = {EDF_WATCH_VIDEO}; },
         [this](CContextHarness&, const std::string&) {
             CStickyScope scope;
             ASSERT_NE(nullptr, Device(7, scope));
             // The list names one feature; the next line checks that a feature left out of it is
             // not allowed.
             EXPECT_TRUE(Device(7, scope)->IsDeviceFeatureAllowed(EDF_WATCH_VIDEO));
             EXPECT_FALSE(Device(7, scope)->IsDeviceFeatureAllowed(EDF_HEAR_AUDIO));
         }},
        {20, true,
         [&binaryData](SMM& m) {
             m.m_pExtraData = &binaryData[0];
             m.m_iExtraDataSize = static_cast<int>(binaryData.size());
         },
         [this](CContextHarness&, const std::string&) {
             // Undecodable data is recorded and the message still counts as handled. The zero
             // below shows that the packet taken for decoding was given back.
             EXPECT_TRUE(m_logger.Has(std::wstring(L"Invalid binary packet in message")));
             EXPECT_EQ(0, m_hub->GetBinaryPacketsUsedPoolSize());
         }},
        {21, true, nullptr,
         [this](CContextHarness& c, const std::string&) {
             EXPECT_EQ(std::vector<std::string>{"recording " + std::to_string(c->GetIndex())}, m_pHandler->Noted());
         }},
        {22, true, nullptr, nullptr},
        {23, true, nullptr, nullptr},
        {24, true, [](SMM& m) { m.m_wsError = L"disk full"; },
         [this](CContextHarness&, const std::string&) {
             EXPECT_EQ(std::vector<std::string>{"error disk full"}, m_pHandler->Noted());
         }},
        {25, true, [](SMM& m) { m.m_wsName = L"Gate"; }, nullptr},
        {26, true, [](SMM& m) { m.m_iDeviceID = 7; m.m_wsName = L"alice"; },
         [this](CContextHarness&, const std::string&) {
             CStickyScope scope;
             ASSERT_NE(nullptr, Device(7, scope));
             EXPECT_EQ(L"alice", Device(7, scope)->GetUserName());
         }},
        {27, true, nullptr, nullptr},
        {28, false, nullptr, nullptr},
        {-1, false, nullptr, nullptr},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_iType);
        // Cleared in each row, or a record left by an earlier row could satisfy or spoil a check.
        m_logger.Clear();
        // A new context for each row, because received flags, tokens and requested features stay
        // with a context.
        std::unique_ptr<CContextHarness> context = NewContext();
        ASSERT_TRUE(context->Feed(ConfigMessage(7)));
        // Rows 13, 19 and 26 change device 7, which takes effect because this connection owns it;
        // the precondition is checked before the message is handled.
        ASSERT_TRUE(m_hub->VerifyContextForDevice(7, context->Context()));
        // Registering the device may itself send text or notify the monitors. Both are emptied
        // here, so that the checks see the effect of the one message under test.
        context->Connection()->TakeSent();
        m_pHandler->Clear();
        SMM message = Message(static_cast<SMM::EMessageType>(c.m_iType));
        if (c.m_fFill)
            c.m_fFill(message);
        EXPECT_EQ(c.m_bResult, Handle(*context, message));
        if (c.m_fCheck)
            c.m_fCheck(*context, context->Connection()->TakeSent());
        // Ends the owner of device 7 before the next row registers that number on a new
        // connection. An ASSERT that fails inside a check leaves only the lambda, so this still
        // runs.
        context->Context()->Disconnect();
    }
}

// A message read from the connection is handled with its fields; a null context is refused.
TEST_F(MaintenanceMessages, MessagesReadFromTheConnectionAreHandled)
{
    std::unique_ptr<CContextHarness> context = NewContext();
    SMM test = Message(SMM::MMT_TEST_MESSAGE);
    SMM user = Message(SMM::MMT_DEVICE_USER);
    user.m_iDeviceID = 7;
    user.m_wsName = L"bob";
    // Three messages arrive in one piece and must be split by the reader. The configuration comes
    // first, because the user message is taken only from a connection that owns device 7.
    ASSERT_TRUE(context->Feed(ConfigMessage(7) + Text(test) + Text(user)));
    EXPECT_EQ(1, Occurrences(context->Connection()->TakeSent(), "\"Test Message Received\""));
    CStickyScope scope;
    ASSERT_NE(nullptr, Device(7, scope));
    EXPECT_EQ(L"bob", Device(7, scope)->GetUserName());
    EXPECT_FALSE(m_hub->HandleMaintenanceMessage(nullptr, test, false));

    // Data announced beyond the reader's bound is refused unread; the connection goes on.
    std::string huge = contexttest::Message("<vuz:MaintenanceMessage vuz:Type=\"Binary Packet\">"
                                            "<vuz:DataSize>2000000</vuz:DataSize></vuz:MaintenanceMessage>");
    // The first message announces 2000000 bytes that do not follow. A reader that waited for them
    // would swallow the test message as data, and the answer expected below would not come.
    ASSERT_TRUE(context->Feed(huge + Text(test)));
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Maintenance message data too large")));
    // Shows that the refusal came from the reader, before the message got as far as the packet
    // decoder.
    EXPECT_FALSE(m_logger.Has(std::wstring(L"Invalid binary packet in message")));
    EXPECT_EQ(1, Occurrences(context->Connection()->TakeSent(), "\"Test Message Received\""));
}

// Changes to what a device may do or what others see of it come from the device's own
// connections; its allowed features also from a link this server opened. From any other
// connection they are refused with a Warning record and change nothing.
TEST_F(MaintenanceMessages, DeviceRecordsComeOnlyFromTheDevicesOwnConnections)
{
    enum ESender
    {
        OWN,
        STRANGER,
        SERVER_OPENED
    };
    struct SCase
    {
        SMM::EMessageType m_eType;
        ESender m_eSender;
        // Whether the device's record is expected to change.
        bool m_bTaken;
        // Null means that no Warning record at all is expected.
        const wchar_t* m_wszWarning;
    };
    const SCase cases[] = {
        {SMM::MMT_DEVICE_ALLOWED_FEATURES, OWN, true, nullptr},
        {SMM::MMT_DEVICE_ALLOWED_FEATURES, STRANGER, false, L"Invalid context for device allowed features message"},
        {SMM::MMT_DEVICE_ALLOWED_FEATURES, SERVER_OPENED, true, nullptr},
        {SMM::MMT_SET_DEVICE_ACCESS_LEVEL, OWN, true, nullptr},
        {SMM::MMT_SET_DEVICE_ACCESS_LEVEL, STRANGER, false, L"Invalid context for device access level message"},
        {SMM::MMT_SET_DEVICE_ACCESS_LEVEL, SERVER_OPENED, false, L"Invalid context for device access level message"},
        {SMM::MMT_DEVICE_USER, OWN, true, nullptr},
        {SMM::MMT_DEVICE_USER, STRANGER, false, L"Invalid context for device user message"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.m_eType) + " " + std::to_string(c.m_eSender));
        // Registers device 9 on a connection of its own; the other context below registers nothing
        // and so is a stranger to it.
        std::unique_ptr<CContextHarness> device = NewContext();
        ASSERT_TRUE(device->Feed(ConfigMessage(9)));
        std::unique_ptr<CContextHarness> other = NewContext();
        // Marks the link as opened by this side. That is enough for the allowed features, but not
        // for the access level.
        if (c.m_eSender == SERVER_OPENED)
            (*other)->SetOutgoingConnectionFlags(true);
        m_logger.Clear();
        m_pHandler->Clear();
        // The fields of all three message types are filled in at once; each type uses its own,
        // which keeps the table short.
        SMM message = Message(c.m_eType);
        message.m_iDeviceID = 9;
        message.m_vDeviceFeatures = {EDF_WATCH_VIDEO};
        message.m_edalDeviceAccessLevel = EDAL_LEVEL_FORBIDDEN;
        message.m_wsName = L"mallory";
        // A refused change also gives true, so a refusal shows only in the unchanged record and
        // the warning.
        EXPECT_TRUE(Handle(c.m_eSender == OWN ? *device : *other, message));
        CStickyScope scope;
        CCaptureDeviceChannel* channel = Device(9, scope);
        ASSERT_NE(nullptr, channel);
        // Looks at the part of the device's record that belongs to the type sent: its features,
        // its level or its user name.
        bool taken = c.m_eType == SMM::MMT_DEVICE_ALLOWED_FEATURES ? channel->HasAllowedFeatures()
                     : c.m_eType == SMM::MMT_SET_DEVICE_ACCESS_LEVEL
                         ? channel->GetDeviceAccessLevel() == EDAL_LEVEL_FORBIDDEN
                         : channel->GetUserName() == L"mallory";
        EXPECT_EQ(c.m_bTaken, taken);
        if (c.m_wszWarning)
        {
            // Find gives the position of the record, negative when there is none, so it is checked
            // before a parameter is read at that position.
            int at = m_logger.Find(c.m_wszWarning);
            ASSERT_GE(at, 0);
            EXPECT_EQ(L"9", m_logger.Parameter(static_cast<size_t>(at), L"Device ID"));
        }
        // Counts the warnings of the whole row, so a second or unrelated one fails the test too.
        EXPECT_EQ(c.m_wszWarning ? 1 : 0, m_logger.CountAt(IBaseLogger::SEV_WARNING));
        // The rows reuse device 9: the first gives it allowed features and the second expects
        // none. What one row set must therefore be gone when the next registers the device.
        device->Context()->Disconnect();
        other->Context()->Disconnect();
    }
    // No device of that number: nothing changes and the user message says so.
    std::unique_ptr<CContextHarness> lone = NewContext();
    m_logger.Clear();
    SMM user = Message(SMM::MMT_DEVICE_USER);
    user.m_iDeviceID = 12;
    user.m_wsName = L"x";
    EXPECT_TRUE(Handle(*lone, user));
    EXPECT_TRUE(m_logger.Has(std::wstring(L"No on-line device for device user message")));
}

// The peer's disconnection time is taken only when longer than the hub's own, at most an
// hour, and only once the peer has identified itself (here: registered a device).
TEST_F(MaintenanceMessages, ThePeersDisconnectionTimeIsBoundedByTheHubsAndAnHour)
{
    struct SCase
    {
        int m_iAnnounced;
        int m_iUsed;
    };
    // The time used is the announced one raised to at least 60 and cut to at most 3600: 30 stays
    // at 60, 61 is taken as it is, 3601 becomes 3600. The negative and the largest int value check
    // the two ends.
    const SCase cases[] = {{-5, 60}, {0, 60}, {30, 60}, {60, 60}, {61, 61}, {600, 600}, {3600, 3600},
                           {3601, 3600}, {7200, 3600}, {2147483647, 3600}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_iAnnounced);
        std::unique_ptr<CContextHarness> context = NewContext();
        (*context)->SetDisconnectionTime(m_hub->GetDisconnectionTime(), true);
        m_logger.Clear();
        // The peer is not identified yet, so the announced time is held back: the value stays at
        // 60 and no change is recorded.
        ASSERT_TRUE(context->Feed(NodeAttributes(ETLP_TCP, c.m_iAnnounced)));
        EXPECT_EQ(60, (*context)->GetDisconnectionTime());
        EXPECT_FALSE(m_logger.Has(std::wstring(L"Disconnection time change")));
        // The distance of c from the start of the table is the row number, so the rows register
        // devices 500 to 509, a different one each time. The registration is what puts the held
        // time into effect.
        ASSERT_TRUE(context->Feed(ConfigMessage(500 + static_cast<int>(&c - cases))));
        EXPECT_EQ(c.m_iUsed, (*context)->GetDisconnectionTime());
        // A record is expected only if the value really changed, so announcing 30 or 60 leaves
        // none.
        EXPECT_EQ(c.m_iUsed != 60, m_logger.Has(std::wstring(L"Disconnection time change")));
        (*context)->Disconnect();
    }
}

// A peer whose transport is "Any" waits for its token test: "Send Features" before that
// sends nothing; the features go out once when the parameters become ready, and again for
// every later "Send Features".
TEST_F(MaintenanceMessages, FeaturesGoOutWhenBothTheRequestAndTheParametersAreThere)
{
    std::unique_ptr<CContextHarness> context = NewContext();
    ASSERT_TRUE(context->Feed(NodeAttributes(ETLP_ANY)));
    std::string opening = context->Connection()->TakeSent();
    // The mixed bundle, then the node attributes again.
    EXPECT_EQ(2, Occurrences(opening, "\"Node Attributes\""));
    // With "Any" the peer may still use datagrams, so the opening also tells it the UDP port and
    // this side's token; a pure TCP peer does not get the port.
    EXPECT_EQ(1, Occurrences(opening, "\"Set UDP Port Number\""));
    EXPECT_NE(std::string::npos,
              opening.find("<vuz:ConnectionToken>" + std::to_string((*context)->GetToken()) + "<"));
    EXPECT_FALSE((*context)->AreParametersReady());
    EXPECT_EQ(0, Occurrences(opening, "\"Send Features\""));

    SMM features = Message(SMM::MMT_SEND_FEATURES);
    ASSERT_TRUE(context->Feed(Text(features)));
    // The request is remembered but not answered, because the connection parameters are still
    // open.
    EXPECT_EQ("", context->Connection()->TakeSent());

    // The token test arrived.
    m_hub->ProceedWithConnectionParametersReady(context->Context());
    // The remembered request is served now, without being repeated: the identification and "Ready"
    // go out, followed by this side's own "Send Features".
    std::string ready = context->Connection()->TakeSent();
    EXPECT_EQ(1, Occurrences(ready, "<vuz:MonitorIdentification"));
    EXPECT_EQ(1, Occurrences(ready, "\"Ready\""));
    EXPECT_EQ(1, Occurrences(ready, "\"Send Features\""));
    EXPECT_LT(ready.find("\"Ready\""), ready.find("\"Send Features\""));

    ASSERT_TRUE(context->Feed(Text(features)));
    std::string again = context->Connection()->TakeSent();
    EXPECT_EQ(1, Occurrences(again, "\"Ready\""));
    // A later request gets the features again, but this side does not ask the peer for its
    // features a second time.
    EXPECT_EQ(0, Occurrences(again, "\"Send Features\""));

    // A new conversation goes through the handshake again.
    (*context)->ResetConversation();
    // The parameters, the remembered request and the token test all have to be cleared; any one
    // left over would let the next handshake skip a step.
    EXPECT_FALSE((*context)->AreParametersReady());
    EXPECT_FALSE((*context)->AreFeaturesRequested());
    EXPECT_FALSE((*context)->IsTokenTestReceived());
}

// Only the first "Ready" is taken: a second one changes nothing and notifies nobody.
TEST_F(MaintenanceMessages, ASecondReadyChangesNothing)
{
    std::unique_ptr<CContextHarness> context = NewContext();
    SMM ready = Message(SMM::MMT_READY);
    // The two messages carry opposite flags, downloads first and storage second, so taking
    // anything from the second one would show in one of the checks below.
    ready.m_bHasDownloadsFolder = true;
    EXPECT_TRUE(Handle(*context, ready));
    ready.m_bHasDownloadsFolder = false;
    ready.m_bHasRecordableStorage = true;
    EXPECT_TRUE(Handle(*context, ready));
    EXPECT_TRUE((*context)->HasRemoteDownloadsFolder());
    EXPECT_FALSE((*context)->HasRemoteRecordableStorage());
    // One note without "recordable": the monitors were told once, with the flags of the first
    // message.
    EXPECT_EQ(std::vector<std::string>{"node " + std::to_string((*context)->GetIndex())}, m_pHandler->Noted());
    // A connection that is no logged-in monitor does not take device media for it.
    EXPECT_FALSE((*context)->IsDeviceDatagramsEnabled());
}

// "Start New Connections" needs the initiating-side flag; "Change Server Address" and
// "Disconnect" are ignored on the accepting side.
TEST_F(MaintenanceMessages, ConnectionRequestsOnlyFromTheSideTheyBelongTo)
{
    SMM start = Message(SMM::MMT_START_NEW_CONNECTIONS);
    SMM::SNetworkAppAddressParams entry;
    entry.m_wsAddress = L"127.0.0.1";
    entry.m_iPort = 40999;
    start.m_vNetworkAppAddresses = {entry};
    start.m_iIndex = 2;

    std::unique_ptr<CContextHarness> accepted = NewContext();
    EXPECT_TRUE(Handle(*accepted, start));
    // Has to be checked before the initiating context gets the same request, since the log is not
    // cleared in between and that request does leave this record.
    EXPECT_FALSE(m_logger.Has(std::wstring(L"Starting new connection")));

    std::unique_ptr<CContextHarness> initiating = NewContext();
    (*initiating)->SetOutgoingConnectionFlags(true);
    EXPECT_TRUE(Handle(*initiating, start));
    int at = m_logger.Find(L"Starting new connection");
    ASSERT_GE(at, 0);
    // The port in the record shows that the connection is started to the entry given in the
    // message.
    EXPECT_EQ(L"40999", m_logger.Parameter(static_cast<size_t>(at), L"Port"));

    SMM change = Message(SMM::MMT_CHANGE_SERVER_ADDRESS);
    change.m_wsAddress = L"127.0.0.2";
    SMM disconnect = Message(SMM::MMT_DISCONNECT);
    // Ignoring the two messages is not an error: both give true, the connection stays active and
    // no switch of server is recorded.
    EXPECT_TRUE(Handle(*accepted, change));
    EXPECT_TRUE(Handle(*accepted, disconnect));
    EXPECT_TRUE((*accepted)->IsActive());
    EXPECT_FALSE(m_logger.Has(std::wstring(L"Switching server")));
    // On the connecting side "Disconnect" ends the connection.
    EXPECT_TRUE(Handle(*initiating, disconnect));
    EXPECT_FALSE((*initiating)->IsActive());
}

// A file request that names a file outside its folder is refused before any agent is asked.
TEST_F(MaintenanceMessages, AFileRequestStaysInsideItsFolder)
{
    struct SCase
    {
        const wchar_t* m_wszDirectory;
        const wchar_t* m_wszFile;
        bool m_bRefused;
    };
    // A directory may have several levels, but a file name may hold no separator: "sub/x" is
    // refused though it stays inside. "a/../../etc" goes down one level and up two, so it leaves
    // the folder. Backslashes separate as well. Dots that are part of a name, as in "..a" and
    // "b..", are no step upwards.
    const SCase cases[] = {
        {L"", L"update.bin", false},       {L"2024/05", L"a.mp4", false},  {L"..", L"passwd", true},
        {L"a/../../etc", L"passwd", true}, {L"/etc", L"passwd", true},     {L"", L"../x", true},
        {L"", L"sub/x", true},             {L"a\\..\\..", L"x", true},     {L"..a", L"b..", false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_wszFile, c.m_wszFile + wcslen(c.m_wszFile)));
        std::unique_ptr<CContextHarness> context = NewContext();
        m_logger.Clear();
        SMM request = Message(SMM::MMT_REQUEST_FILE_CONTENT);
        request.m_wsDirectory = c.m_wszDirectory;
        request.m_wsFileName = c.m_wszFile;
        EXPECT_TRUE(Handle(*context, request));
        // Exactly one of the two records is expected per row, which shows that the path is checked
        // first and a refused one does not reach the access rule.
        EXPECT_EQ(c.m_bRefused, m_logger.Has(std::wstring(L"Invalid file request path")));
        // A path inside passes on to the access rule, which cannot place a file without a root.
        EXPECT_EQ(!c.m_bRefused, m_logger.Has(std::wstring(L"Server file access denied of unidentified file")));
    }
}

// An embedded packet that does not decode goes back to the pool; a valid one is dispatched
// and goes back too.
TEST_F(MaintenanceMessages, EmbeddedPacketsReturnToThePool)
{
    std::unique_ptr<CContextHarness> context = NewContext();
    // The number of packets in use is compared with this value after each message, so a packet not
    // given back shows as a higher count.
    int before = m_hub->GetBinaryPacketsUsedPoolSize();
    std::string data = "\x01\x02\x03";
    SMM message = Message(SMM::MMT_BINARY_PACKET);
    message.m_pExtraData = &data[0];
    message.m_iExtraDataSize = static_cast<int>(data.size());
    EXPECT_TRUE(Handle(*context, message));
    EXPECT_EQ(before, m_hub->GetBinaryPacketsUsedPoolSize());
    int at = m_logger.Find(L"Invalid binary packet in message");
    ASSERT_GE(at, 0);
    // The record carries the size of the data and the decoder's error, which must not be zero.
    EXPECT_EQ(L"3", m_logger.Parameter(static_cast<size_t>(at), L"Size"));
    EXPECT_NE(L"0", m_logger.Parameter(static_cast<size_t>(at), L"Error"));

    // No data at all.
    message.m_pExtraData = nullptr;
    // A null pointer with size 0 takes the same way as undecodable data. The count of 2 below
    // includes the record of the first message, as the log is not cleared.
    message.m_iExtraDataSize = 0;
    EXPECT_TRUE(Handle(*context, message));
    EXPECT_EQ(before, m_hub->GetBinaryPacketsUsedPoolSize());
    EXPECT_EQ(2, m_logger.Count(std::wstring(L"Invalid binary packet in message")));
}

TEST(MaintenanceMonitorsChain, PositiveIdentifiersInOrder)
{
    struct SCase
    {
        const wchar_t* m_wszText;
        std::vector<unsigned int> m_vExpected;
    };
    // Entries that give no positive number are skipped. "x,5y, 6" yields 5 and 6: "x" has no
    // digits, what follows the 5 is ignored and the leading blank is skipped. 4294967295, the
    // largest 32-bit unsigned value, is kept, while 99999999999 does not fit and is dropped
    // instead of being cut.
    const SCase cases[] = {
        {L"3,0,-2,7", {3, 7}}, {L"", {}},           {L"0,-1", {}},        {L"x,5y, 6", {5, 6}},
        {L"12", {12}},         {L",,4,", {4}},      {L"99999999999", {}}, {L"4294967295", {4294967295U}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_wszText, c.m_wszText + wcslen(c.m_wszText)));
        // Starts as a non-null dummy, so that the null expected for an empty result must have been
        // written by the function.
        unsigned int* identifiers = reinterpret_cast<unsigned int*>(1);
        int count = CMessagingProtocolManagement::ParseMonitorsChain(c.m_wszText, &identifiers);
        // An ASSERT, because the count is used below to read the array.
        ASSERT_EQ(c.m_vExpected.size(), static_cast<size_t>(count));
        if (count == 0)
            EXPECT_EQ(nullptr, identifiers);
        else
            EXPECT_EQ(c.m_vExpected, std::vector<unsigned int>(identifiers, identifiers + count));
        // The array belongs to the caller and came from new[]. Deleting null, as in the empty
        // cases, does nothing.
        delete[] identifiers;
    }
}

// ---- The opening handshake over TCP ----

namespace
{

// Runs a listening server with input threads, so the hub handles messages on threads other than
// the test's; what they change has to be waited for.
class MaintenanceHandshakeTcp : public hubtest::CHubTest
{
protected:
    void SetUp() override
    {
        hubtest::CHubTest::SetUp();
        // A fatal failure inside the base SetUp returns from that function only, so the hub is
        // checked before it is used.
        ASSERT_NE(nullptr, m_pHub);
        m_pHandler = new AutoDeleteThreadObjectImpl<CNotingHandler>();
        m_pHandler->AddRef();
        // Registered before the server starts, so that no connection can be made unnoticed.
        m_pHub->RegisterMonitorHandler(m_pHandler);
        ASSERT_TRUE(m_pHub->StartServer(&m_provider, "127.0.0.1", m_tcpPort.Port(), m_udpPort.Port()));
        // The result is the number of threads started, so fewer than the two asked for fails here.
        ASSERT_EQ(2, m_pHub->StartInputThreads(&m_listener, 2));
    }
    void TearDown() override
    {
        // The base goes first, so the test's reference to the handler still holds while it runs.
        // The pointer is null if SetUp stopped early, since TearDown runs then too.
        hubtest::CHubTest::TearDown();
        if (m_pHandler)
            m_pHandler->Release();
    }

    testsupport::CReservedPort m_tcpPort;
    testsupport::CReservedPort m_udpPort;
    CNotingHandler* m_pHandler = nullptr;
};

// A TCP client of the test's own that collects what the server sends.
class CPeer : public hubtest::CClient
{
public:
    explicit CPeer(int port) : hubtest::CClient(port) {}

    // Reads until the text holds the part that many times (or the limit passes).
    bool WaitFor(const std::string& part, int times, int milliseconds = 10000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        // Text already received is counted before anything is read, so a part that came along with
        // an earlier read is found without waiting.
        while (Occurrences(m_sReceived, part) < times)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pollfd ready{Fd(), POLLIN, 0};
            // Waits at most 50 milliseconds at a time, so that the deadline is looked at again
            // even when the server sends nothing.
            if (poll(&ready, 1, 50) != 1)
                continue;
            char buffer[4096];
            ssize_t n = recv(Fd(), buffer, sizeof(buffer), 0);
            // Zero means that the server closed the connection and a negative value is an error;
            // either way the part can no longer come.
            if (n <= 0)
                return false;
            m_sReceived.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    // Hands over the text and leaves the buffer empty, so later waits and counts start from zero.
    std::string Take()
    {
        std::string text;
        text.swap(m_sReceived);
        return text;
    }

private:
    std::string m_sReceived;
};

} // namespace

// Label "threads": MaintenanceHandshakeTcp.*
// A client of transport "TCP": its node attributes are answered with the server's opening
// message and "Send Features"; its "Send Features" with the server's features and "Ready";
// its first "Ready" tells the in-process monitors that the node connected, a second one
// nobody.
TEST_F(MaintenanceHandshakeTcp, NodeAttributesFeaturesAndReady)
{
    CPeer peer(m_tcpPort.Port());
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(peer.Send(NodeAttributes(ETLP_TCP, 120)));
    // "Send Features" is the last message of the opening, so once it is there the earlier ones can
    // be counted without further waiting.
    ASSERT_TRUE(peer.WaitFor("\"Send Features\"", 1));
    std::string opening = peer.Take();
    EXPECT_EQ(1, Occurrences(opening, "\"Node Attributes\""));
    EXPECT_EQ(0, Occurrences(opening, "\"Set UDP Port Number\""));
    EXPECT_EQ(0, Occurrences(opening, "\"Ready\""));
    // The server announces its own time, not the 120 the peer asked for.
    EXPECT_NE(std::string::npos, opening.find("<vuz:DisconnectionTime>60<"));
    EXPECT_LT(opening.find("\"Node Attributes\""), opening.find("\"Send Features\""));

    SMM features = Message(SMM::MMT_SEND_FEATURES);
    ASSERT_TRUE(peer.Send(Text(features)));
    ASSERT_TRUE(peer.WaitFor("\"Ready\"", 1));
    EXPECT_EQ(1, Occurrences(peer.Take(), "<vuz:MonitorIdentification"));

    SMM ready = Message(SMM::MMT_READY);
    ASSERT_TRUE(peer.Send(Text(ready)));
    // The note is made on a server thread after Send has returned, hence the wait.
    ASSERT_TRUE(WaitUntil([&]() { return m_pHandler->Noted().size() == 1; }));
    ASSERT_TRUE(peer.Send(Text(ready)));
    // The second "Ready" gets no answer to wait for, so a test message is sent behind it. Messages
    // of one connection are handled in order: when the answer arrives, the "Ready" before it has
    // been handled, and the count below is final.
    SMM test = Message(SMM::MMT_TEST_MESSAGE);
    ASSERT_TRUE(peer.Send(Text(test)));
    ASSERT_TRUE(peer.WaitFor("\"Test Message Received\"", 1));
    EXPECT_EQ(1u, m_pHandler->Noted().size());

    CStickyScope scope;
    CMessagingConnnectionContext* context =
        dynamic_cast<CMessagingConnnectionContext*>(m_pHub->GetConnectionsSet()->FindContextByIndex(1, scope));
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(std::vector<std::string>{"node " + std::to_string(context->GetIndex())}, m_pHandler->Noted());
    EXPECT_TRUE(context->IsReadyReceived());
    EXPECT_EQ(L"Viewer", context->GetRemoteApplicationName());
    // The time the peer asked for waits until it identifies itself.
    EXPECT_EQ(60, context->GetDisconnectionTime());
    CMonitorIdentification identification;
    identification.m_wsUserName = L"viewer";
    identification.m_wsPassword = L"pw";
    std::string login;
    mu::CreateXMLMessageString(identification, login);
    ASSERT_TRUE(peer.Send(login));
    // 120 lies between the hub's 60 and the limit of an hour, so it is taken unchanged, on a
    // server thread some time after the login was sent.
    EXPECT_TRUE(WaitUntil([&]() { return context->GetDisconnectionTime() == 120; }));
}

// ---- Local addresses ----

namespace
{

class MaintenanceLocalAddresses : public hubtest::CHubTest
{
protected:
    // The local addresses are the given ones; the result of SendLocalAddresses and what went.
    bool Send(const std::vector<const char*>& addresses, std::string& sent)
    {
        // Fills the provider before the context asks for its local addresses.
        for (const char* address : addresses)
            m_provider.AddManualLocalIPAddress(address);
        CContextHarness context(m_pHub, &m_logger);
        SMM alive = Message(SMM::MMT_ALIVE);
        // The connection needs its message format before the hub can send on it; the answers to
        // this first message are dropped below.
        EXPECT_TRUE(context.Feed(Text(alive)));
        context.Connection()->TakeSent();
        // Ties the context to the provider that holds the addresses just added, which is also the
        // one a test starts its datagram listener on.
        context->SetProvider(&m_provider);
        bool result = m_pHub->SendLocalAddresses(context.Context());
        sent = context.Connection()->TakeSent();
        context->Disconnect();
        return result;
    }
};

} // namespace

// Each local address with a datagram listener is announced with the listener's port.
TEST_F(MaintenanceLocalAddresses, ListenersOfTheLocalAddressesAreAnnounced)
{
    testsupport::CReservedPort port;
    // Has to run before the addresses are sent, because the announced port is that of a listener
    // already running.
    ASSERT_TRUE(m_pHub->StartDatagramsListener(&m_provider, nullptr, "127.0.0.1", port.Port()));
    std::string sent;
    ASSERT_TRUE(Send({"127.0.0.1"}, sent));
    EXPECT_EQ(1, Occurrences(sent, "\"Node Local Addresses\""));
    EXPECT_EQ(1, Occurrences(sent, "127.0.0.1")) << sent;
    EXPECT_NE(std::string::npos, sent.find(std::to_string(port.Port()))) << sent;
}

// Local addresses on which no datagram listener can run still give the message, empty.
TEST_F(MaintenanceLocalAddresses, WithoutListenersTheListIsEmpty)
{
    std::string sent;
    // The address is from a block reserved for documentation, which a host does not normally have,
    // so no listener can be bound to it. The call must still succeed and send the message.
    ASSERT_TRUE(Send({"192.0.2.1"}, sent));
    EXPECT_EQ(1, Occurrences(sent, "\"Node Local Addresses\""));
    EXPECT_EQ(std::string::npos, sent.find("192.0.2.1")) << sent;
}
