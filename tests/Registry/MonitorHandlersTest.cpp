/*
 * Checks how monitor messages and binary packets turn into handler callbacks, how a handler list
 * addresses one handler or all of them, and how a hub numbers and lets go of its handlers. A
 * logging handler appends one line per callback to a vector owned by the test, and the tests
 * compare that whole vector, so a missing, extra or misplaced callback fails. Handlers and hubs
 * are reference counted: whoever creates one holds a reference and must release it, while a
 * handler list keeps references of its own. Logs and flags are lent to the handlers by pointer and
 * must outlive them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/GeoFences.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Recording/MediaRecordersCollection.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Registry/MonitorHandlersVector.h"
#include "Runtime/Sticky.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/LocationPlaybackPacket.h"
#include "Wire/MonitorMessage.h"
#include "Wire/PlaybackMediaPacket.h"

namespace
{

// Converts each wide character to one char by value, so the result is right only for plain ASCII
// such as the names and texts used in these tests.
std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// Writes every callback it gets, with its arguments, into a shared log, prefixed by its name.
class CLoggingHandler : public CMonitorBehaviorBase
{
public:
    // Both pointers are borrowed and must stay valid for the handler's whole life. With a null
    // destroyed pointer the destruction goes unreported.
    CLoggingHandler(std::vector<std::string>* log, const std::string& name, bool* destroyed = nullptr)
        : m_pLog(log), m_sName(name), m_pDestroyed(destroyed)
    {
    }

    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status) override
    {
        Note("Status " + std::to_string(status.m_iDeviceID));
    }
    void HandleMonitorMessage(const SMonitorMessage& message) override
    {
        // Logged before the base is called, so "Message N" always precedes the entry of the
        // callback that the base picks for it. Without the call to the base no specific callback
        // would run at all.
        Note("Message " + std::to_string(message.m_emtType));
        CMonitorBehaviorBase::HandleMonitorMessage(message);
    }
    void HandlePlaybackPacket(const SPlaybackMediaPacket& media) override
    {
        Note("Playback " + std::to_string(media.m_iDeviceID));
    }
    void HandlePlaybackLocationPacket(const SLocationPlaybackPacket& location) override
    {
        Note("PlaybackLocation " + std::to_string(location.m_uiDeviceID));
    }
    void HandleBinaryPacket(SBinaryPacketFields& packet) override
    {
        // The same order as for monitor messages: first the packet's own entry, then whatever
        // callback the base derives from its type.
        Note("Packet " + std::to_string(packet.m_bptPacketType));
        CMonitorBehaviorBase::HandleBinaryPacket(packet);
    }

    void HandleDeviceDisconnection(int device) override { Note("DeviceDisconnection " + std::to_string(device)); }
    void DisplayTextMessage(const std::wstring& text) override { Note("Text " + Narrow(text)); }
    void AcceptMediaFilesList(const SMonitorMessage&) override { Note("MediaFilesList"); }
    void HandleNodeConnection(const SMonitorMessage&) override { Note("NodeConnection"); }
    void HandleNodeDisconnection(const SMonitorMessage&) override { Note("NodeDisconnection"); }
    void AcceptPlaybackInitialization(const SMonitorMessage&) override { Note("PlaybackInitialization"); }
    void HandleDiagnosticInformation(int device, int index, const char* data, int size) override
    {
        // A size of zero or less gives an empty text, because a negative int cast to size_t would
        // become an enormous length.
        Note("Diagnostic " + std::to_string(device) + " " + std::to_string(index) + " " +
             std::string(data ? data : "", size > 0 ? static_cast<size_t>(size) : 0));
    }
    void HandleWebContent(int token, const void* data, int size) override
    {
        // The bytes are taken by length, not up to a terminating zero. The size is logged again
        // after them, so the entry shows both the content and the byte count passed with it.
        Note("WebContent " + std::to_string(token) + " " +
             std::string(static_cast<const char*>(data), static_cast<size_t>(size)) + " " + std::to_string(size));
    }
    void HandleDynamicInputPortProperties(int device, const std::wstring& name, int value, int defaultValue) override
    {
        Note("InputPort " + std::to_string(device) + " " + Narrow(name) + " " + std::to_string(value) + " " +
             std::to_string(defaultValue));
    }
    void HandleDynamicInputPortRemoval(int device, const std::wstring& name) override
    {
        Note("InputPortRemoval " + std::to_string(device) + " " + Narrow(name));
    }
    void HandleCallResponse(int device, bool accepted) override
    {
        Note("CallResponse " + std::to_string(device) + " " + (accepted ? "yes" : "no"));
    }
    void HandleNewMediaSection(const SMonitorMessage&) override { Note("NewMediaSection"); }
    void HandleMediaSectionNotFound(const SMonitorMessage&) override { Note("MediaSectionNotFound"); }
    void HandleAbstractPlaybackFileNotFound(const SMonitorMessage&) override { Note("AbstractPlaybackNotFound"); }
    void HandleDeviceGeoFences(int device, const SGeoFences& fences) override
    {
        // Each name brings its own leading space, so an empty list logs just the device and the
        // count, as in "GeoFences 12 0", with no trailing blank.
        std::string names;
        for (const SGeoFence& fence : fences.m_vFences)
            names += " " + Narrow(fence.m_wsName);
        Note("GeoFences " + std::to_string(device) + " " + std::to_string(fences.m_vFences.size()) + names);
    }
    void HandleDeviceStorageConditions(const SMonitorMessage&) override { Note("StorageConditions"); }
    void HandleDeviceRoutingStatistics(const SMonitorMessage&) override { Note("RoutingStatistics"); }
    void HandlePortForwardingConnectionMessage(const SMonitorMessage& message) override
    {
        Note("PortForwarding " + std::to_string(message.m_emtType));
    }
    void HandleUDPPacketFromDevice(SBinaryPacketFields&) override { Note("UDPPacketFromDevice"); }
    void HandleVideoChannelRatesChange(SBinaryPacketFields&) override { Note("VideoChannelRatesChange"); }

protected:
    // Protected, so a test can't delete a handler or put one on the stack; it goes away through
    // its reference count. The flag lets a test see at which call that happened.
    ~CLoggingHandler() override
    {
        if (m_pDestroyed)
            *m_pDestroyed = true;
    }

private:
    // Puts no separator between name and text, so a name that should stand apart has to end with a
    // space, like "a ".
    void Note(const std::string& text) { m_pLog->push_back(m_sName + text); }

    std::vector<std::string>* m_pLog;
    std::string m_sName;
    bool* m_pDestroyed;
};

// The concrete class that gets instantiated; it derives from the logging handler, and objects of
// it are destroyed when their last reference is released.
typedef AutoDeleteThreadObjectImpl<CLoggingHandler> CCountedHandler;

// Returns the handler with one reference that belongs to the caller, who must call Release once,
// even after handing the handler to a list.
CLoggingHandler* MakeHandler(std::vector<std::string>* log, const std::string& name = "",
                             bool* destroyed = nullptr)
{
    CLoggingHandler* handler = new CCountedHandler(log, name, destroyed);
    handler->AddRef();
    return handler;
}

// The XML text of the fences as a device sends it as the extra data of message 29.
std::string FencesText(const std::vector<std::wstring>& names)
{
    SGeoFences fences;
    for (const std::wstring& name : names)
    {
        SGeoFence fence;
        fence.m_wsName = name;
        fences.m_vFences.push_back(fence);
    }
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:Fences", g_wszProductNamespaceURI);
    // Passing true writes the fences into the node, which is why the document's text can be read
    // right after. Only the names were set; all other fence fields keep their defaults.
    fences.SyncXML(root, true);
    std::string text;
    document.GetXML(text);
    return text;
}

// One row of the dispatch table. It holds only what differs between cases; the device, index,
// token and other values are the same for all rows and are set in the test's loop.
struct SDispatchCase
{
    const char* title;
    SMonitorMessage::EMessageType type;
    std::string data;       // extra binary data ("vuz:DataSize" its length)
    std::wstring text;      // "vuz:Text"
    std::string expected;   // the callback the base calls, empty for none
};

} // namespace

// Every monitor message type reaches the handler's HandleMonitorMessage; the base turns the
// listed ones into their callbacks with the message's fields and ignores the others.
TEST(MonitorBehaviorBase, MonitorMessagesGoToTheirCallbacks)
{
    const std::string fences = FencesText({L"yard", L"gate"});
    // The numbers in the expected texts come from the fields set in the loop below: device 12,
    // index 3, token 77, value 5, default 1. So an input port definition gives "InputPort 12 door
    // 5 1". Web content takes the extra data when there is some and falls back to the text
    // otherwise, where L"abc" arrives as 3 bytes. Geofence data that is absent or can't be parsed
    // still produces the callback, with an empty list.
    const std::vector<SDispatchCase> cases = {
        {"device disconnection", SMonitorMessage::MT_DEVICE_DISCONNECTION, "", L"", "DeviceDisconnection 12"},
        {"device text", SMonitorMessage::MT_DEVICE_TEXT_MESSAGE, "", L"hello", "Text hello"},
        {"monitor text", SMonitorMessage::MT_MONITOR_TEXT_MESSAGE, "", L"hi", "Text hi"},
        {"media files list", SMonitorMessage::MT_MEDIA_FILES_LIST, "", L"", "MediaFilesList"},
        {"playback initialization", SMonitorMessage::MT_PLAYBACK_INITIALIZATION, "", L"", "PlaybackInitialization"},
        {"node connection", SMonitorMessage::MT_NODE_CONNECTION, "", L"", "NodeConnection"},
        {"node disconnection", SMonitorMessage::MT_NODE_DISCONNECTION, "", L"", "NodeDisconnection"},
        {"diagnostic information", SMonitorMessage::MT_DIAGNOSTIC_INFORMATION, "diag", L"", "Diagnostic 12 3 diag"},
        {"web content with data", SMonitorMessage::MT_WEB_CONTENT, "<p>", L"ignored", "WebContent 77 <p> 3"},
        {"web content from the text", SMonitorMessage::MT_WEB_CONTENT, "", L"abc", "WebContent 77 abc 3"},
        {"input port definition", SMonitorMessage::MT_DYNAMIC_INPUT_PORT_DEFINITION, "", L"", "InputPort 12 door 5 1"},
        {"input port removed", SMonitorMessage::MT_DYNAMIC_INPUT_PORT_REMOVED, "", L"", "InputPortRemoval 12 door"},
        {"call response", SMonitorMessage::MT_CALL_RESPONSE, "", L"", "CallResponse 12 yes"},
        {"new media section", SMonitorMessage::MT_NEW_MEDIA_SECTION, "", L"", "NewMediaSection"},
        {"media section not found", SMonitorMessage::MT_MEDIA_SECTION_NOT_FOUND, "", L"", "MediaSectionNotFound"},
        {"abstract playback not found", SMonitorMessage::MT_ABSTRACT_PLAYBACK_NOT_FOUND, "", L"",
         "AbstractPlaybackNotFound"},
        {"geofences", SMonitorMessage::MT_DEVICE_GEOFENCES, fences, L"", "GeoFences 12 2 yard gate"},
        {"geofences not XML", SMonitorMessage::MT_DEVICE_GEOFENCES, "<vuz:Fences><unclosed", L"", "GeoFences 12 0"},
        {"geofences without data", SMonitorMessage::MT_DEVICE_GEOFENCES, "", L"", "GeoFences 12 0"},
        {"storage conditions", SMonitorMessage::MT_DEVICE_STORAGE_CONDITIONS, "", L"", "StorageConditions"},
        {"routing statistics", SMonitorMessage::MT_DEVICE_ROUTING_STATISTICS, "", L"", "RoutingStatistics"},
        {"client connected", SMonitorMessage::MT_CLIENT_CONNECTED, "", L"", "PortForwarding 33"},
        {"client disconnected", SMonitorMessage::MT_CLIENT_DISCONNECTED, "", L"", "PortForwarding 34"},
        {"client data", SMonitorMessage::MT_CLIENT_DATA, "", L"", "PortForwarding 35"},
        {"set monitor id", SMonitorMessage::MT_SET_MONITOR_ID, "", L"", ""},
        {"set stream header", SMonitorMessage::MT_SET_STREAM_HEADER, "", L"", ""},
        {"set MP4 stream header", SMonitorMessage::MT_SET_MP4_STREAM_HEADER, "", L"", ""},
        {"packet", SMonitorMessage::MT_PACKET, "", L"", ""},
        {"device access level", SMonitorMessage::MT_DEVICE_ACCESS_LEVEL, "", L"", ""},
        {"channel control value", SMonitorMessage::MT_CHANNEL_CONTROL_VALUE_CHANGE, "", L"", ""},
        {"channel rates", SMonitorMessage::MT_CHANNEL_RATES_CHANGE, "", L"", ""},
        {"output port definition", SMonitorMessage::MT_DYNAMIC_OUTPUT_PORT_DEFINITION, "", L"", ""},
        {"output port removed", SMonitorMessage::MT_DYNAMIC_OUTPUT_PORT_REMOVED, "", L"", ""},
        {"temperature reading", SMonitorMessage::MT_DYNAMIC_TEMPERATURE_READING, "", L"", ""},
        {"temperature reading removed", SMonitorMessage::MT_DYNAMIC_TEMPERATURE_READING_REMOVED, "", L"", ""},
        {"device timestamp sync", SMonitorMessage::MT_DEVICE_TIMESTAMP_SYNC, "", L"", ""},
        {"encoder control value", SMonitorMessage::MT_ENCODER_CONTROL_VALUE_CHANGE, "", L"", ""},
        {"device command rejected", SMonitorMessage::MT_DEVICE_COMMAND_REJECTED, "", L"", ""},
    };
    for (const SDispatchCase& test : cases)
    {
        SCOPED_TRACE(test.title);
        std::vector<std::string> log;
        CLoggingHandler* handler = MakeHandler(&log);
        SMonitorMessage message;
        message.m_emtType = test.type;
        message.m_iDeviceID = 12;
        message.m_iIndex = 3;
        message.m_iReceiveToken = 77;
        message.m_iValue = 5;
        message.m_iDefaultValue = 1;
        message.m_bEnable = true;
        message.m_wsName = L"door";
        message.m_wsText = test.text;
        // A local copy, because the table is const and the message gets a pointer to writable
        // bytes. It has to live until the handler has dealt with the message.
        std::string data = test.data;
        // Empty data is passed as a null pointer with size 0, which is what the rows without data
        // exercise.
        message.m_pExtraData = data.empty() ? nullptr : &data[0];
        message.m_iExtraDataSize = static_cast<int>(data.size());
        handler->HandleMonitorMessage(message);
        // The first entry is expected for every type, the second only where the base has a
        // callback. A device text of type 3 gives "Message 3" and then "Text hello"; a type the
        // base ignores gives the first entry alone.
        std::vector<std::string> expected = {"Message " + std::to_string(test.type)};
        if (!test.expected.empty())
            expected.push_back(test.expected);
        EXPECT_EQ(expected, log);
        handler->Release();
    }
}

TEST(MonitorBehaviorBase, ErrorMessagesAreShownAsTexts)
{
    std::vector<std::string> log;
    CLoggingHandler* handler = MakeHandler(&log);
    // The logging handler doesn't override this method, so the base's own version runs and has to
    // arrive at DisplayTextMessage with the text unchanged.
    handler->DisplayErrorMessage(L"disk full");
    EXPECT_EQ(std::vector<std::string>({"Text disk full"}), log);
    handler->Release();
}

TEST(MonitorBehaviorBase, BinaryPackets34And66HaveCallbacks)
{
    // A null expected text marks a type for which the base calls nothing further, so the log must
    // hold the "Packet N" entry alone.
    const struct
    {
        SBinaryPacketFields::EBinaryPacketType type;
        const char* expected;
    } cases[] = {
        {SBinaryPacketFields::BPT_VIDEO_ENCODER_STATUS, "VideoChannelRatesChange"},
        {SBinaryPacketFields::BPT_DEVICE_TO_MONITOR, "UDPPacketFromDevice"},
        {SBinaryPacketFields::BPT_VIDEO, nullptr},
        {SBinaryPacketFields::BPT_MONITOR_TO_DEVICE, nullptr},
        {SBinaryPacketFields::BPT_LOCATION, nullptr},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.type);
        std::vector<std::string> log;
        CLoggingHandler* handler = MakeHandler(&log);
        SBinaryPacketFields packet;
        packet.m_bptPacketType = test.type;
        handler->HandleBinaryPacket(packet);
        std::vector<std::string> expected = {"Packet " + std::to_string(test.type)};
        if (test.expected)
            expected.push_back(test.expected);
        EXPECT_EQ(expected, log);
        handler->Release();
    }
}

namespace
{

// A hub that keeps the commands sent through it instead of routing them.
class CCommandKeepingHub : public CMessagingProtocolManagement
{
public:
    // Copies the chain at the moment of the call, since the test reuses and changes the same
    // command object afterwards. Returning true reports the command as sent.
    bool SendCommandToDevice(SCaptureDeviceCommand& command, bool ackRequested) override
    {
        m_vChains.push_back(command.m_wsMonitorsChain);
        m_vAcks.push_back(ackRequested);
        return true;
    }

    // The two vectors grow together: entry i of each comes from the same call.
    std::vector<std::wstring> m_vChains;
    std::vector<bool> m_vAcks;
};

} // namespace

// The command's monitors chain becomes the handler's identifier alone, whatever it held.
TEST(MonitorBehaviorBase, CommandsCarryTheHandlerIdentifierAlone)
{
    CCommandKeepingHub* hub = new AutoDeleteThreadObjectImpl<CCommandKeepingHub>();
    hub->AddRef();
    std::vector<std::string> log;
    CLoggingHandler* handler = MakeHandler(&log);
    // Set by hand, since this handler isn't added to any list that would number it.
    handler->SetMonitorIdentifier(3);

    SCaptureDeviceCommand command;
    command.m_wsMonitorsChain = L"7,9";
    handler->SendCommandToDevice(command, true); // no hub yet: goes nowhere
    EXPECT_TRUE(hub->m_vChains.empty());

    handler->SetMessagingProtocol(hub);
    // Set again so that this call starts from foreign identifiers, whatever the call without a hub
    // did to the chain. The second call then starts from an empty chain, and both must end up as
    // "3".
    command.m_wsMonitorsChain = L"7,9";
    handler->SendCommandToDevice(command, true);
    command.m_wsMonitorsChain.clear();
    handler->SendCommandToDevice(command, false);
    EXPECT_EQ(std::vector<std::wstring>({L"3", L"3"}), hub->m_vChains);
    EXPECT_EQ(std::vector<bool>({true, false}), hub->m_vAcks);
    // The command is passed by reference, so the rewritten chain is visible in the caller's object
    // too, not just in what the hub received.
    EXPECT_EQ(3, command.GetFirstMonitorInChain());

    // Makes the handler let go of its hub before both objects are released; otherwise its
    // reference would still count on the hub.
    handler->ReleaseResources();
    handler->Release();
    hub->Release();
}

namespace
{

// Three handlers "a", "b", "c" registered in that order, all writing into one log.
class MonitorHandlersVectorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name : {"a ", "b ", "c "})
        {
            CLoggingHandler* handler = MakeHandler(&m_log, name);
            m_vector.AddMonitorHandler(handler);
            // Gives up the creator's reference; from here on the list's own reference keeps the
            // handler alive.
            handler->Release();
        }
    }

    // Declared before the list and therefore destroyed after it, so the log pointers inside the
    // handlers stay valid for as long as the list holds them.
    std::vector<std::string> m_log;
    CMonitorHandlersVector m_vector;
};

} // namespace

TEST_F(MonitorHandlersVectorTest, FanOutReachesEveryHandlerInRegistrationOrder)
{
    CCaptureDeviceStatus status;
    status.m_iDeviceID = 4;
    m_vector.AcceptCaptureDeviceStatus(status);
    SBinaryPacketFields packet;
    // The base has no callback for video packets, so each handler adds a single "Packet 1" entry.
    packet.m_bptPacketType = SBinaryPacketFields::BPT_VIDEO;
    m_vector.PassPacketToAllMonitors(packet);
    EXPECT_EQ(std::vector<std::string>({"a Status 4", "b Status 4", "c Status 4", "a Packet 1", "b Packet 1",
                                        "c Packet 1"}),
              m_log);
}

// A monitor message goes to the addressed handler; any index that addresses none goes to all.
TEST_F(MonitorHandlersVectorTest, MonitorMessagesGoToTheAddressedHandlerOrToAll)
{
    // Indexes count from 1, so 2 addresses "b". The result tells whether one handler was
    // addressed: it is false for 0, 4 and -1, although the message then reaches all three. When it
    // goes to all, each handler finishes its own dispatch before the next one gets the message,
    // hence the entries in pairs.
    const struct
    {
        int index;
        bool result;
        std::vector<std::string> reached;
    } cases[] = {
        {2, true, {"b Message 3", "b Text x"}},
        {1, true, {"a Message 3", "a Text x"}},
        {3, true, {"c Message 3", "c Text x"}},
        {0, false, {"a Message 3", "a Text x", "b Message 3", "b Text x", "c Message 3", "c Text x"}},
        {4, false, {"a Message 3", "a Text x", "b Message 3", "b Text x", "c Message 3", "c Text x"}},
        {-1, false, {"a Message 3", "a Text x", "b Message 3", "b Text x", "c Message 3", "c Text x"}},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.index);
        // The fixture's log is shared by all cases of the loop, so entries of the previous case
        // have to go first.
        m_log.clear();
        SMonitorMessage message;
        message.m_emtType = SMonitorMessage::MT_DEVICE_TEXT_MESSAGE;
        message.m_wsText = L"x";
        EXPECT_EQ(test.result, m_vector.SendMonitorMessage(test.index, message));
        EXPECT_EQ(test.reached, m_log);
    }
}

// Packets and playback records go to the addressed handler only; 0 or an index beyond the
// list reaches nobody.
TEST_F(MonitorHandlersVectorTest, AddressedPacketsReachOneHandlerOrNobody)
{
    // A null name means that nobody is reached and that the calls return false.
    const struct
    {
        int index;
        const char* name;
    } cases[] = {{1, "a "}, {3, "c "}, {0, nullptr}, {4, nullptr}, {-1, nullptr}};
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.index);
        m_log.clear();
        SBinaryPacketFields packet;
        packet.m_bptPacketType = SBinaryPacketFields::BPT_VIDEO;
        SPlaybackMediaPacket media;
        media.m_iDeviceID = 8;
        SLocationPlaybackPacket location;
        location.m_uiDeviceID = 9;
        bool delivered = test.name != nullptr;
        EXPECT_EQ(delivered, m_vector.PassPacketToMonitor(test.index, packet));
        // The playback methods take an unsigned index. Casting -1 would turn it into a huge
        // number, a different case from the negative index tested on the packet method.
        if (test.index >= 0)
        {
            EXPECT_EQ(delivered, m_vector.SendPlaybackPacket(media, static_cast<unsigned int>(test.index)));
            EXPECT_EQ(delivered,
                      m_vector.SendPlaybackLocationPacket(location, static_cast<unsigned int>(test.index)));
        }
        // Stays empty when no handler is addressed: unlike monitor messages, these calls don't
        // fall back to all handlers. Otherwise the entries follow the order of the three calls
        // above.
        std::vector<std::string> expected;
        if (delivered)
            expected = {std::string(test.name) + "Packet 1", std::string(test.name) + "Playback 8",
                        std::string(test.name) + "PlaybackLocation 9"};
        EXPECT_EQ(expected, m_log);
    }
}

// Clear lets go of the handlers; identifiers keep counting.
TEST(MonitorHandlersVector, ClearReleasesTheHandlersAndKeepsTheCount)
{
    // The log and the flag are declared before the list so that they outlive it, as it still holds
    // the second handler when the test ends.
    std::vector<std::string> log;
    bool destroyed = false;
    CMonitorHandlersVector vector;
    CLoggingHandler* first = MakeHandler(&log, "", &destroyed);
    EXPECT_EQ(1, vector.AddMonitorHandler(first));
    // Only the list's reference is left after this, so the handler surviving here and dying in
    // Clear shows that the list holds a reference and gives it up.
    first->Release();
    EXPECT_FALSE(destroyed);
    vector.Clear();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(0, vector.GetNumHandlers());

    CLoggingHandler* second = MakeHandler(&log);
    // The identifier comes from a running count, not from the list's length: the list is empty
    // here, yet the new handler gets 2 rather than 1 again.
    EXPECT_EQ(2, vector.AddMonitorHandler(second));
    second->Release();
}

// The hub's recorders are handler 1; later handlers follow with their identifiers; shutdown
// lets go of the handlers and breaks their hold on the hub.
TEST(HubMonitorHandlers, RecordersComeFirstAndHandlersFollowInOrder)
{
    CMessagingProtocolManagement* hub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    hub->AddRef();
    // Asserted rather than expected, as the handler list used below depends on it; the null checks
    // that follow stop the test for the same reason, before a pointer is used.
    ASSERT_TRUE(hub->InitializeResources());
    EXPECT_EQ(1, hub->GetRecordersMonitorID());
    ASSERT_NE(nullptr, hub->GetMonitorHandlers());
    // The dynamic cast gives null if handler 1 is of another class, so this checks which handler
    // comes first as well as that there is one.
    CMediaRecordersCollection* recorders =
        dynamic_cast<CMediaRecordersCollection*>(hub->GetMonitorHandlers()->GetHandler(1));
    ASSERT_NE(nullptr, recorders);
    EXPECT_EQ(1u, recorders->GetMonitorIdentifier());

    std::vector<std::string> log;
    bool destroyed[3] = {false, false, false};
    for (int i = 0; i < 3; ++i)
    {
        CLoggingHandler* handler = MakeHandler(&log, "", &destroyed[i]);
        handler->SetMessagingProtocol(hub);
        // The recorders already hold 1, so i = 0, 1, 2 gives 2, 3, 4. The returned number and the
        // identifier stored in the handler must agree.
        EXPECT_EQ(i + 2, hub->RegisterMonitorHandler(handler));
        EXPECT_EQ(static_cast<unsigned int>(i + 2), handler->GetMonitorIdentifier());
        handler->Release();
    }
    // The recorders plus the three handlers registered in the loop.
    EXPECT_EQ(4, hub->GetMonitorHandlers()->GetNumHandlers());

    // Handlers keep their own hub reference until they let go of it; the recorders let go of
    // theirs when the hub releases its resources.
    for (int i = 2; i <= 4; ++i)
        static_cast<CLoggingHandler*>(hub->GetMonitorHandlers()->GetHandler(i))->ReleaseResources();
    // Has to come after the loop above, because it empties the list through which that loop finds
    // the handlers. The loop starts at 2 to skip the recorders, which aren't a logging handler and
    // would make its static cast invalid.
    hub->ReleaseAllResources();
    EXPECT_EQ(0, hub->GetMonitorHandlers()->GetNumHandlers());
    // The test gave up its own references at registration, so all three flags being set means that
    // the hub's list held the last ones and has released them.
    for (bool gone : destroyed)
        EXPECT_TRUE(gone);
    hub->Release(); // the last reference: a leak here shows under the leak checker
}
