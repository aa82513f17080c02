// Monitor messages that devices send travel along their monitors chain: to one monitor, to the
// in-process monitors, or to every monitor that may see the device. Monitors are introduced
// to the devices they may see, and an introduction never carries a password.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "DeviceModel/GeoFences.h"
#include "Hub/IServesUserDeviceImage.h"
#include "Network/ConnectionsSet.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Registry/MonitorChannel.h"
#include "Registry/MonitorChannelsMap.h"
#include "Registry/MonitorTestSupport.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/MonitorMessage.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using contexttest::CContextHarness;
using contexttest::Message;
using monitortest::CMonitorContext;

// The device number the fixture is built around. The image test writes it out in its expected
// texts ("device=17" and "<vuz:DeviceID>17</vuz:DeviceID>"), so a change here has to be made there
// as well. Tests that need another device use a number of their own, such as 23, 31, 41 or 42.
const int DEVICE = 17;

// Notes the events the hub applies.
class CEventsHub : public CMessagingProtocolManagement
{
public:
    // The event is copied into the list and the base class is not called, so in these tests an
    // event is noted here in place of what the hub would otherwise do with it.
    void ApplyCaptureDeviceEvent(SCaptureDeviceEvent& event) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vEvents.push_back(event);
    }
    // Hands out a copy made under the lock. A caller can walk it or compare its size with a later
    // call while the hub goes on adding events.
    std::vector<SCaptureDeviceEvent> Events()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vEvents;
    }

private:
    std::mutex m_mutex;
    std::vector<SCaptureDeviceEvent> m_vEvents;
};

// An in-process monitor that notes the monitor messages (type and chain) and the status
// extensions it hears of.
class CNoteHandler : public CMonitorBehaviorBase
{
public:
    // Writes the type as its number, then "|", then the chain. A message of type 2 without a chain
    // becomes "2|", the text the disconnection tests expect, so renumbering EMessageType changes
    // those expectations. The chain is narrowed character by character, which is enough for its
    // digits and commas.
    void HandleMonitorMessage(const SMonitorMessage& message) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vMessages.push_back(std::to_string(message.m_emtType) + "|" +
                              std::string(message.m_wsMonitorsChain.begin(), message.m_wsMonitorsChain.end()));
    }
    // One entry is added per call, also when the device is already in the list. The route test
    // depends on that: two extensions of device 17 read back as {17, 17}.
    void AcceptCaptureDeviceStatusExtension(const CCaptureDeviceStatusExtension& extension) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vExtensions.push_back(extension.m_iDeviceID);
    }
    std::vector<std::string> Messages()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vMessages;
    }
    std::vector<int> Extensions()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vExtensions;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_vMessages;
    std::vector<int> m_vExtensions;
};

// Empty strings are allowed for both secrets. The tests use that for a second connection of a
// registered device and for devices whose password plays no part.
std::string ConfigMessage(int device, const std::wstring& password, const std::wstring& code)
{
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = device;
    configuration.m_wsPassword = password;
    configuration.m_wsSMSCommandAuthCode = code;
    std::string text;
    mu::CreateXMLMessageString(configuration, text);
    return text;
}

std::string ExtensionMessage(int device)
{
    CCaptureDeviceStatusExtension extension;
    extension.m_iDeviceID = device;
    std::string text;
    mu::CreateXMLMessageString(extension, text);
    return text;
}

// A later reading for the same sensor name is measured against this maximum, so the name here and
// the one in the reading must match exactly.
std::string RulesMessage(int device, const std::wstring& sensor, int maximum)
{
    CCaptureDeviceRules rules;
    rules.m_iDeviceID = device;
    rules.SetMaxTemperature(sensor, maximum, true);
    std::string text;
    mu::CreateXMLMessageString(rules, text);
    return text;
}

std::string MonitorMessage(SMonitorMessage& message)
{
    std::string text;
    mu::CreateXMLMessageString(message, text);
    return text;
}

// A device (17, registered with a password) on an accepted connection, three in-process
// monitors and two monitor connections in VUZ XML: "alice" may see the device, "bob" may not.
class MonitorMessages : public ::testing::Test
{
protected:
    // Builds from the hub outwards: the hub needs its resources and its logger first, then the
    // access tables, then the in-process monitors, and last the connections, which are given the
    // hub and the logger. The destructor goes back in roughly the opposite order.
    MonitorMessages() : m_pHub(new AutoDeleteThreadObjectImpl<CEventsHub>())
    {
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pHub->SetLogger(&m_logger);
        CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
        // The defaults are closed and their entries removed, so that the rows set just below
        // decide who sees what. A default entry left in place could give bob access and hide a
        // wrong route.
        tables->SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
        tables->RemoveAllDefaultUserAccessPermissionEntries();
        tables->RemoveAllDefaultDeviceAccessPermissionEntries();
        monitortest::SetUserLevels(*tables, {{L"alice", DEVICE, EDAL_LEVEL_ACTIVE}, {L"bob", DEVICE, EDAL_LEVEL_FORBIDDEN}});
        // Three monitors let a test tell "the second one" from "one of them" and from "all of
        // them". The extra reference keeps a handler readable after the hub has let go of it, and
        // the returned identifier is what a chain uses to name it.
        for (int i = 0; i < 3; ++i)
        {
            CNoteHandler* handler = new AutoDeleteThreadObjectImpl<CNoteHandler>();
            handler->AddRef();
            m_vHandlers.push_back(handler);
            m_vHandlerIDs.push_back(m_pHub->RegisterMonitorHandler(handler));
        }
        m_pDevice = new CContextHarness(m_pHub, &m_logger);
        m_pAlice = new CMonitorContext(m_pHub, &m_logger, true, true, ECF_VUZ_XML);
        m_pBob = new CMonitorContext(m_pHub, &m_logger, true, true, ECF_VUZ_XML);
        m_pAliceChannel = monitortest::NewMonitor(m_pAlice->Get(), {L"alice"});
        m_pBobChannel = monitortest::NewMonitor(m_pBob->Get(), {L"bob"});
        // The identifier the map returns is the first number of a chain that leads to this
        // monitor. It is kept as it comes, since the tests build their chains from it and assume
        // no fixed value.
        m_uiAlice = m_pHub->GetMonitorChannelsMap()->AcceptNewMonitorChannel(m_pAliceChannel);
        m_uiBob = m_pHub->GetMonitorChannelsMap()->AcceptNewMonitorChannel(m_pBobChannel);
    }
    ~MonitorMessages() override
    {
        // The order matters. The map drops the monitors first, then the channels are unbound from
        // their contexts and released, and after that the contexts are deleted. The hub goes after
        // the connections that point to it, and the handlers go last, once UnregisterMonitors has
        // run.
        m_pHub->GetMonitorChannelsMap()->LoseAllMonitors();
        monitortest::Unbind(m_pAliceChannel);
        monitortest::Unbind(m_pBobChannel);
        m_pAliceChannel->Release();
        m_pBobChannel->Release();
        delete m_pAlice;
        delete m_pBob;
        delete m_pDevice;
        m_pHub->UnregisterMonitors();
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
        for (CNoteHandler* handler : m_vHandlers)
            handler->Release();
    }

    // The device registers with its password and SMS code, then its status extension.
    void RegisterDevice()
    {
        // Both messages are fed as one piece of text, configuration first, so the device exists
        // when its extension arrives. A failing ASSERT leaves this helper but not the test that
        // called it, so the test goes on without its device and fails further down.
        ASSERT_TRUE(m_pDevice->Feed(ConfigMessage(DEVICE, L"hunter2", L"9876") + ExtensionMessage(DEVICE)));
        ASSERT_TRUE(m_pHub->HasDevice(DEVICE));
    }

    // Both monitors' outputs drained, then the registry offers them the devices they may see.
    void Introduce()
    {
        // Pending output has to be written before the registry is asked. Without this step a
        // device stays pending instead of being announced, which the waiting case of
        // MonitorsForgetADeviceWhoseConnectionEndedAndMeetItAgain uses on purpose.
        m_pAlice->Get()->ContinueWriteReliableBuffer();
        m_pBob->Get()->ContinueWriteReliableBuffer();
        m_pHub->GetCaptureDeviceChannelsMap()->FillDevicesToSend(m_pAlice->Get());
        m_pHub->GetCaptureDeviceChannelsMap()->FillDevicesToSend(m_pBob->Get());
    }

    // The result tells that the connection took the text, not that the hub accepted the message: a
    // refused message is also fed with true. Tests have to look at the outputs, the handlers or
    // the log to learn what became of it.
    bool FromDevice(SMonitorMessage& message) { return m_pDevice->Feed(MonitorMessage(message)); }

    // Declared before the other members, so it is still there while the destructor body takes down
    // the hub and the connections that log to it.
    testsupport::CKeepingLogger m_logger;
    CEventsHub* m_pHub;
    std::vector<CNoteHandler*> m_vHandlers;
    std::vector<int> m_vHandlerIDs;
    CContextHarness* m_pDevice;
    CMonitorContext* m_pAlice;
    CMonitorContext* m_pBob;
    CMonitorChannel* m_pAliceChannel;
    CMonitorChannel* m_pBobChannel;
    unsigned int m_uiAlice = 0;
    unsigned int m_uiBob = 0;
};

// Introduces the device to both monitors in one go and compares their outputs: alice gets
// configuration, status extension and access level, while bob is neither told of the device nor
// left waiting for it.
TEST_F(MonitorMessages, AMonitorThatMaySeeTheDeviceIsIntroducedWithoutAnyPasswordAndOneThatMayNotIsNot)
{
    SKIP_UNLESS_ACCESS_LEVELS_ANSWER();
    RegisterDevice();
    // The introduction is built while the registry holds its lock: it must not lock it again.
    testing::internal::CaptureStdout();
    // The capture covers this call alone. A second lock by the same thread would show as a
    // "Relocking" line on the standard output, which is the sign the check below looks for.
    Introduce();
    // Ends the capture before the expectations, so that their own failure texts reach the console
    // again.
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, printed.find("Relocking")) << printed;

    std::string alice = m_pAlice->TakeSent();
    EXPECT_TRUE(m_pAlice->Get()->IsDeviceAnnounced(DEVICE));
    EXPECT_NE(std::string::npos, alice.find("vuz:CaptureDeviceConfig")) << alice;
    EXPECT_NE(std::string::npos, alice.find("vuz:CaptureDeviceStatusExtension")) << alice;
    // The level message tells the monitor what it may do with the device.
    EXPECT_NE(std::string::npos, alice.find("Set Device Access Level")) << alice;
    // These are the password and the SMS code that RegisterDevice sent. Both are searched for in
    // everything alice received, not just in the configuration.
    EXPECT_EQ(std::string::npos, alice.find("hunter2")) << alice;
    EXPECT_EQ(std::string::npos, alice.find("9876")) << alice;

    EXPECT_FALSE(m_pBob->Get()->IsDeviceAnnounced(DEVICE));
    // Not being announced is not enough: a pending device would still be introduced to bob the
    // next time his output has room.
    EXPECT_FALSE(m_pBob->Get()->IsDevicePending(DEVICE));
    EXPECT_EQ(std::string::npos, m_pBob->TakeSent().find("vuz:CaptureDeviceConfig"));
}

// The image the monitor's user chose for the device comes with the introduction, once, after
// the device's records; a user without an image, or a hub without the image service, gets none.
TEST_F(MonitorMessages, AnIntroductionCarriesTheImageAddressOfTheMonitorsUser)
{
    SKIP_UNLESS_ACCESS_LEVELS_ANSWER();
    class CImagesDouble : public IServesUserDeviceImage
    {
    public:
        bool GetUserDeviceImageURL(int device, const std::wstring& user, std::string& url) override
        {
            // The user is noted before the answer is chosen, so a request that gets no image is
            // seen too. That makes the empty list further down proof that nobody was asked about
            // at all.
            m_vAsked.push_back(user);
            if (user != L"alice" || device != DEVICE)
                return false;
            // The address holds a bare "&". In the message it must appear as "&amp;", as the
            // expected element below has it, since it is carried as XML text.
            url = "/user/DeviceImage?device=17&user=alice";
            return true;
        }
        std::vector<std::wstring> m_vAsked;
    } images;
    RegisterDevice();
    // Builds the introduction directly, without sending it, so it can be repeated however often
    // the device was already announced. A newline after each text marks where a message ends. The
    // check inside is an EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    auto introduction = [&](CMonitorContext* monitor) {
        CStringsVector texts;
        EXPECT_TRUE(m_pHub->BuildDeviceConnectionMessagesForMonitor(DEVICE, &texts, monitor->Get()));
        std::string all;
        for (const std::string& text : texts)
            all += text + "\n";
        return all;
    };
    EXPECT_EQ(std::string::npos, introduction(m_pAlice).find("Device Image Address"));
    m_pHub->SetUserDeviceImageService(&images);
    std::string alice = introduction(m_pAlice);
    size_t address = alice.find("Device Image Address");
    ASSERT_NE(std::string::npos, address) << alice;
    // Searching again from one character past the first hit finds a second image message if there
    // is one.
    EXPECT_EQ(std::string::npos, alice.find("Device Image Address", address + 1));
    EXPECT_NE(std::string::npos, alice.find("<vuz:Address>/user/DeviceImage?device=17&amp;user=alice</vuz:Address>"))
        << alice;
    // rfind steps back to the newline that ends the previous message, so the search for the device
    // starts with the image message. A search from the beginning could be satisfied by an earlier
    // record of the same device.
    EXPECT_NE(std::string::npos, alice.find("<vuz:DeviceID>17</vuz:DeviceID>", alice.rfind("\n", address)));
    // Positions in the joined text stand for the order of the messages: the extension has to start
    // before the address.
    EXPECT_LT(alice.find("vuz:CaptureDeviceStatusExtension"), address);
    ASSERT_FALSE(images.m_vAsked.empty());
    EXPECT_EQ(L"alice", images.m_vAsked.back());
    // Without a connection nobody's image is asked for.
    images.m_vAsked.clear();
    CStringsVector texts;
    EXPECT_TRUE(m_pHub->BuildDeviceConnectionMessagesForMonitor(DEVICE, &texts, nullptr));
    EXPECT_TRUE(images.m_vAsked.empty());
    // The hub was given a pointer to a local object, so it has to be taken back before the test
    // returns. The introduction after it shows that the image goes away together with the service.
    m_pHub->SetUserDeviceImageService(nullptr);
    EXPECT_EQ(std::string::npos, introduction(m_pAlice).find("Device Image Address"));
}

// A channel that kept its passwords (a device on a link this server opened) is introduced
// without them all the same, and with no level message when no monitor connection is named.
TEST_F(MonitorMessages, AnIntroductionNeverCarriesThePasswordsTheRecordsHold)
{
    // The channel is filled by hand and never registered with the hub, so its configuration surely
    // holds both secrets when the introduction is built. The overload that takes a channel is used
    // because the hub has no device 23 to look up.
    CCaptureDeviceChannel* channel = new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
    channel->AddRef();
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = 23;
    configuration.m_wsPassword = L"hunter2";
    configuration.m_wsSMSCommandAuthCode = L"9876";
    channel->SetConfiguration(configuration);
    CStringsVector texts;
    ASSERT_TRUE(m_pHub->BuildDeviceConnectionMessagesForMonitor(channel, &texts, nullptr));
    ASSERT_FALSE(texts.empty());
    // The whole introduction is searched, so a secret that slipped into another message than the
    // configuration is found as well.
    for (const std::string& text : texts)
    {
        EXPECT_EQ(std::string::npos, text.find("hunter2")) << text;
        EXPECT_EQ(std::string::npos, text.find("9876")) << text;
        EXPECT_EQ(std::string::npos, text.find("Set Device Access Level")) << text;
    }
    EXPECT_NE(std::string::npos, texts[0].find("vuz:DeviceID=\"23\"")) << texts[0];
    // The record the channel keeps is left alone.
    channel->LockRecords();
    // GetDeviceConfig gives a pointer to the record, hence the lock around the read. Had the
    // introduction blanked the channel's own record instead of a copy, the password would be empty
    // here.
    EXPECT_EQ(L"hunter2", channel->GetDeviceConfig()->m_wsPassword);
    channel->UnlockRecords();
    channel->Release();
}

// Where a message from the device goes, by its chain.
TEST_F(MonitorMessages, TheChainDecidesTheRoute)
{
    SKIP_UNLESS_ACCESS_LEVELS_ANSWER();
    RegisterDevice();
    Introduce();
    // Takes the introductions off both outputs, so that a "vuz:MonitorCommand" found in the loop
    // belongs to the message of that case.
    m_pAlice->TakeSent();
    m_pBob->TakeSent();

    struct SCase
    {
        const char* m_szName;
        SMonitorMessage::EMessageType m_emtType;
        std::wstring m_wsChain;
        bool m_bAliceGets;
        const char* m_szChainAliceSees; // the chain in the text alice receives
        int m_iHandler;                 // 0: none, -1: every handler, else the handler of that rank (1-based)
        const char* m_szHandlerChain;
    };
    const std::wstring alice = std::to_wstring(m_uiAlice);
    const std::wstring second = std::to_wstring(m_vHandlerIDs[1]);
    const std::wstring bob = std::to_wstring(m_uiBob);
    // A chain is used up from the front. If alice's identifier were 7, "7,3" would go to her
    // connection and arrive there as "3", the part still to be travelled. A single identifier is
    // looked up among the in-process monitors instead, so the second handler's number alone
    // reaches rank 2. An empty chain goes to alice and all three handlers, and bob's is refused by
    // his access level.
    const SCase cases[] = {
        {"to one monitor by the chain", SMonitorMessage::MT_MEDIA_FILES_LIST, alice + L",3", true,
         "<vuz:MonitorsChain>3</vuz:MonitorsChain>", 0, ""},
        {"one identifier left: an in-process monitor", SMonitorMessage::MT_MEDIA_FILES_LIST, second, false, "", 2, ""},
        {"no chain: every monitor that may see the device", SMonitorMessage::MT_DYNAMIC_INPUT_PORT_DEFINITION, L"",
         true, "", -1, ""},
        {"a chain to a monitor that may not see the device", SMonitorMessage::MT_MEDIA_FILES_LIST, bob + L",2", false,
         "", 0, ""},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        // The handlers keep their notes from case to case, so the loop compares each count with
        // the one taken just before the message.
        std::vector<size_t> before;
        for (CNoteHandler* handler : m_vHandlers)
            before.push_back(handler->Messages().size());
        SMonitorMessage message;
        message.m_emtType = c.m_emtType;
        message.m_iDeviceID = DEVICE;
        message.m_wsMonitorsChain = c.m_wsChain;
        // Name and index matter to the port definition, which adds a port named "door" to the
        // device. They are set in all cases to keep the loop simple.
        message.m_wsName = L"door";
        message.m_iIndex = 0;
        ASSERT_TRUE(FromDevice(message));

        std::string toAlice = m_pAlice->TakeSent();
        // Comparing the two booleans checks both directions: a message that should come and does
        // not, and one that should not come and does.
        EXPECT_EQ(c.m_bAliceGets, toAlice.find("vuz:MonitorCommand") != std::string::npos) << toAlice;
        if (c.m_bAliceGets && *c.m_szChainAliceSees)
        {
            EXPECT_NE(std::string::npos, toAlice.find(c.m_szChainAliceSees)) << toAlice;
        }
        EXPECT_EQ(std::string::npos, m_pBob->TakeSent().find("vuz:MonitorCommand"));
        for (size_t i = 0; i < m_vHandlers.size(); ++i)
        {
            // The rank in the table counts from 1 and i from 0. For rank 2 the handler at i = 1 is
            // expected to gain one message and the others none, while -1 expects one more for all
            // of them.
            bool expected = c.m_iHandler == -1 || c.m_iHandler == static_cast<int>(i) + 1;
            EXPECT_EQ(before[i] + (expected ? 1 : 0), m_vHandlers[i]->Messages().size()) << "handler " << i + 1;
        }
    }
    // The refused route is logged.
    EXPECT_TRUE(m_logger.Has(L"Monitor message refused for monitor without access"));
    // The port definition changed the status extension, and the in-process monitors heard of
    // it (once more than of the registration's record).
    for (CNoteHandler* handler : m_vHandlers)
        EXPECT_EQ((std::vector<int>{DEVICE, DEVICE}), handler->Extensions());
}

// Sends the same response three times: enabled, disabled, and enabled with a shorter chain. The
// calls are read from the monitor channels, which is where the hub keeps them.
TEST_F(MonitorMessages, ACallResponseAddsAndRemovesTheMonitorsCall)
{
    RegisterDevice();
    // The first number picks alice's channel. The ",1" behind it matters because a chain without a
    // comma is read as an in-process monitor, as the last step shows.
    const std::wstring chain = std::to_wstring(m_uiAlice) + L",1";
    SMonitorMessage message;
    message.m_emtType = SMonitorMessage::MT_CALL_RESPONSE;
    message.m_iDeviceID = DEVICE;
    message.m_wsMonitorsChain = chain;
    message.m_bEnable = true;
    ASSERT_TRUE(FromDevice(message));
    EXPECT_EQ(std::vector<int>{DEVICE}, m_pAliceChannel->GetDeviceCalls());
    EXPECT_TRUE(m_pBobChannel->GetDeviceCalls().empty());

    message.m_wsMonitorsChain = chain;
    message.m_bEnable = false;
    ASSERT_TRUE(FromDevice(message));
    EXPECT_TRUE(m_pAliceChannel->GetDeviceCalls().empty());

    // Without a comma the chain names an in-process monitor: no channel's calls change.
    message.m_wsMonitorsChain = std::to_wstring(m_uiAlice);
    // Enabled again on purpose: if the hub took the number for alice's channel, a call would
    // appear. With a disabling message the list would be empty either way and the check would
    // prove nothing.
    message.m_bEnable = true;
    ASSERT_TRUE(FromDevice(message));
    EXPECT_TRUE(m_pAliceChannel->GetDeviceCalls().empty());
}

// A peer that is not the device cannot change what is known of it.
TEST_F(MonitorMessages, RecordChangesFromAnotherConnectionAreRefused)
{
    RegisterDevice();
    // A second connection to the same hub that never sent a configuration, so no device belongs to
    // it. The message is the one that adds a call when the device itself sends it, which leaves
    // the sender as the sole difference.
    CContextHarness other(m_pHub, &m_logger);
    SMonitorMessage message;
    message.m_emtType = SMonitorMessage::MT_CALL_RESPONSE;
    message.m_iDeviceID = DEVICE;
    message.m_wsMonitorsChain = std::to_wstring(m_uiAlice) + L",1";
    message.m_bEnable = true;
    // Feed still gives true: the connection goes on, and the refusal shows in the log and in the
    // unchanged calls.
    ASSERT_TRUE(other.Feed(MonitorMessage(message)));
    EXPECT_TRUE(m_pAliceChannel->GetDeviceCalls().empty());
    EXPECT_TRUE(m_logger.Has(L"Monitor message rejected because of no device context"));
}

// The server's own monitors (its backups) take a list of a device's recordings from the
// device only; another peer's list for them is refused.
TEST_F(MonitorMessages, AListForAnInProcessMonitorIsTakenFromTheDeviceOnly)
{
    RegisterDevice();
    CContextHarness other(m_pHub, &m_logger);
    SMonitorMessage message;
    message.m_emtType = SMonitorMessage::MT_MEDIA_FILES_LIST;
    message.m_iDeviceID = DEVICE;
    // A single number without a comma, so the list is meant for the second in-process monitor.
    message.m_wsMonitorsChain = std::to_wstring(m_vHandlerIDs[1]);
    message.m_wsDirectory = L"2026";
    size_t before = m_vHandlers[1]->Messages().size();
    ASSERT_TRUE(other.Feed(MonitorMessage(message)));
    EXPECT_EQ(before, m_vHandlers[1]->Messages().size());
    EXPECT_TRUE(m_logger.Has(L"Monitor message rejected because of no device context"));
    // The same message, now over the device's own connection. It arrives, which shows that the
    // refusal above was due to the sender and not to the chain or the contents.
    ASSERT_TRUE(FromDevice(message));
    EXPECT_EQ(before + 1, m_vHandlers[1]->Messages().size());
}

// A list with no chain would reach every in-process monitor (every waiting backup): it too is
// taken from the device's own connection only.
TEST_F(MonitorMessages, AListWithoutAChainIsTakenFromTheDeviceOnly)
{
    RegisterDevice();
    CContextHarness other(m_pHub, &m_logger);
    SMonitorMessage message;
    message.m_emtType = SMonitorMessage::MT_MEDIA_FILES_LIST;
    message.m_iDeviceID = DEVICE;
    message.m_wsDirectory = L"2026";
    // One count per handler, since a list without a chain goes to all of them and each has to be
    // compared with its own earlier value.
    std::vector<size_t> before;
    for (CNoteHandler* handler : m_vHandlers)
        before.push_back(handler->Messages().size());
    ASSERT_TRUE(other.Feed(MonitorMessage(message)));
    for (size_t i = 0; i < m_vHandlers.size(); ++i)
        EXPECT_EQ(before[i], m_vHandlers[i]->Messages().size()) << "handler " << i + 1;
    EXPECT_TRUE(m_logger.Has(L"Monitor message rejected because of no device context"));
    // Must come after the refused attempt. The final counts are exactly one higher, so the list of
    // the other connection did not arrive late either.
    ASSERT_TRUE(FromDevice(message));
    for (size_t i = 0; i < m_vHandlers.size(); ++i)
        EXPECT_EQ(before[i] + 1, m_vHandlers[i]->Messages().size()) << "handler " << i + 1;
}

// A monitor application that logged in through its push token is no device: what it sends
// about a device (a change of its records, a list for the backups, a web answer) is refused as
// from any other connection that is not the device's.
TEST_F(MonitorMessages, APushContextSpeaksForNoDevice)
{
    RegisterDevice();
    // Held by a reference of the test's own until the end, because it is not wrapped in a harness
    // that would look after it.
    contexttest::CCountedContext* push = new contexttest::CCountedContext();
    push->AddRef();
    push->SetFCMContextParameters(m_pHub, &m_logger, "application", "token");
    push->SetFCMUser(L"alice");
    CMonitorIdentification identification;
    identification.m_wsUserName = L"alice";
    // Gives alice's entry the same password as the identification carries, and has to happen
    // before the login. The case of interest is a monitor with a valid login, which still must not
    // speak for the device.
    m_pHub->GetAccessPermissionTables()->SetUserEntryByName(L"alice", L"secret-a", false);
    identification.m_wsPassword = L"secret-a";
    m_pHub->HandleMonitorIdentification(*push, identification, false);

    struct SCase
    {
        const char* m_szName;
        SMonitorMessage::EMessageType m_emtType;
        std::wstring m_wsChain;
    };
    // The first three kinds are accepted when device 17 sends them, as the tests above show, so
    // their refusal here comes from the push context alone.
    const SCase cases[] = {
        {"a call response", SMonitorMessage::MT_CALL_RESPONSE, std::to_wstring(m_uiAlice) + L",1"},
        {"a list for a backup", SMonitorMessage::MT_MEDIA_FILES_LIST, std::to_wstring(m_vHandlerIDs[1])},
        {"a list for every backup", SMonitorMessage::MT_MEDIA_FILES_LIST, L""},
        {"a web answer", SMonitorMessage::MT_WEB_CONTENT, L""},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        // Emptied for each case, as the warning is the same for all four and one left from an
        // earlier case would satisfy the check.
        m_logger.Clear();
        std::vector<size_t> before;
        for (CNoteHandler* handler : m_vHandlers)
            before.push_back(handler->Messages().size());
        SMonitorMessage message;
        message.m_emtType = c.m_emtType;
        message.m_iDeviceID = DEVICE;
        message.m_wsMonitorsChain = c.m_wsChain;
        // The fields below serve different kinds: the flag is for the call response, the token and
        // the text for the web answer. One message layout is used for the whole table.
        message.m_bEnable = true;
        message.m_iReceiveToken = 1;
        message.m_wsText = L"HTTP/1.1 200 OK";
        std::string text = MonitorMessage(message);
        // The text goes straight to the hub with the push context named as its sender, since no
        // harness feeds this context.
        m_pHub->ProcessExternalBinaryMessage(push, text.data(), static_cast<int>(text.size()));
        EXPECT_TRUE(m_logger.Has(L"Monitor message rejected because of no device context"));
        EXPECT_TRUE(m_pAliceChannel->GetDeviceCalls().empty());
        for (size_t i = 0; i < m_vHandlers.size(); ++i)
            EXPECT_EQ(before[i], m_vHandlers[i]->Messages().size()) << "handler " << i + 1;
    }
    // The context was given the hub and the logger, so it is ended here, while the fixture still
    // has both.
    push->Disconnect();
    push->Release();
}

// For the filter, true means the message is held back and false that it goes on. Two calls with
// the same header differ only in m_bStreamHeaderReceived.
TEST_F(MonitorMessages, StreamHeadersArePassedOnOnlyWhenTheyArrivedFromAConnection)
{
    SMonitorMessage header;
    header.m_emtType = SMonitorMessage::MT_SET_STREAM_HEADER;
    header.m_iDeviceID = DEVICE;
    EXPECT_TRUE(m_pHub->FilterMonitorMessages(header));
    header.m_bStreamHeaderReceived = true;
    EXPECT_FALSE(m_pHub->FilterMonitorMessages(header));
}

// Sends the same disconnection over two connections of device 17. The first lowers the count from
// 2 to 1 and is told to nobody. The second takes the last connection away, and then the event and
// the handlers' messages follow.
TEST_F(MonitorMessages, TheDisconnectionOfADeviceStillReachedElsewhereIsNotDistributed)
{
    RegisterDevice();
    CContextHarness second(m_pHub, &m_logger);
    // A configuration with the same device number over another connection adds a connection to
    // device 17 instead of replacing the first. The count of 2 makes sure of that before the
    // disconnection is tried.
    ASSERT_TRUE(second.Feed(ConfigMessage(DEVICE, L"", L"")));
    ASSERT_EQ(2, m_pHub->GetNumDeviceConnections(DEVICE));
    Introduce();
    m_pAlice->TakeSent();

    SMonitorMessage message;
    message.m_emtType = SMonitorMessage::MT_DEVICE_DISCONNECTION;
    message.m_iDeviceID = DEVICE;
    ASSERT_TRUE(second.Feed(MonitorMessage(message)));
    EXPECT_TRUE(m_pHub->HasDevice(DEVICE));
    EXPECT_EQ(1, m_pHub->GetNumDeviceConnections(DEVICE));
    EXPECT_EQ(std::string::npos, m_pAlice->TakeSent().find("Device Disconnection"));
    // An absolute check is enough here, since no monitor message has reached the handlers up to
    // this point.
    for (CNoteHandler* handler : m_vHandlers)
        EXPECT_TRUE(handler->Messages().empty());

    // The last connection goes: the device is gone, its disconnection applied and told.
    ASSERT_TRUE(FromDevice(message));
    EXPECT_FALSE(m_pHub->HasDevice(DEVICE));
    std::vector<SCaptureDeviceEvent> events = m_pHub->Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(SCaptureDeviceEvent::ET_DEVICE_DISCONNECTED, events.back().m_eetType);
    for (CNoteHandler* handler : m_vHandlers)
        EXPECT_EQ(std::vector<std::string>{"2|"}, handler->Messages());
}

// The monitors hear of a device whose connection ended and forget it, whether it was
// introduced to them or still waiting for its introduction; when it comes back it is
// introduced to them again. Every monitor connection hears of it, also one that may not see it.
TEST_F(MonitorMessages, MonitorsForgetADeviceWhoseConnectionEndedAndMeetItAgain)
{
    SKIP_UNLESS_ACCESS_LEVELS_ANSWER();
    CConnectionsSet* connections = m_pHub->GetConnectionsSet();
    ASSERT_NE(nullptr, connections);
    // Both monitor contexts are put into the hub's set by hand, so that the end of a device can be
    // told over them. They are taken out again at the end of the test, before the fixture deletes
    // them.
    connections->AddConnectionContext(m_pAlice->Get());
    connections->AddConnectionContext(m_pBob->Get());
    for (bool waiting : {false, true})
    {
        SCOPED_TRACE(waiting ? "waiting for its introduction" : "introduced");
        // Each round uses connections of its own instead of the fixture's device, because the
        // round ends by terminating them.
        std::unique_ptr<CContextHarness> device(new CContextHarness(m_pHub, &m_logger));
        ASSERT_TRUE(device->Feed(ConfigMessage(DEVICE, L"hunter2", L"9876")));
        // Leaves out the draining that Introduce does first, so the device is noted for alice and
        // waits.
        if (waiting)
            m_pHub->GetCaptureDeviceChannelsMap()->FillDevicesToSend(m_pAlice->Get());
        else
            Introduce();
        // In either round exactly one of the two states holds: announced but not pending, or
        // pending but not announced.
        EXPECT_EQ(waiting, m_pAlice->Get()->IsDevicePending(DEVICE));
        EXPECT_EQ(!waiting, m_pAlice->Get()->IsDeviceAnnounced(DEVICE));
        m_pAlice->TakeSent();
        m_pBob->TakeSent();

        EXPECT_TRUE(m_pHub->HandleConnectionTermination(*device->Context()));
        EXPECT_FALSE(m_pHub->HasDevice(DEVICE));
        // Both notes are checked in both rounds. A leftover of either kind could keep the device
        // from being introduced when it comes back.
        EXPECT_FALSE(m_pAlice->Get()->IsDevicePending(DEVICE));
        EXPECT_FALSE(m_pAlice->Get()->IsDeviceAnnounced(DEVICE));
        EXPECT_NE(std::string::npos, m_pAlice->TakeSent().find("Device Disconnection"));
        EXPECT_NE(std::string::npos, m_pBob->TakeSent().find("Device Disconnection"));

        // Back on a new connection: introduced to alice once more.
        std::unique_ptr<CContextHarness> again(new CContextHarness(m_pHub, &m_logger));
        ASSERT_TRUE(again->Feed(ConfigMessage(DEVICE, L"hunter2", L"9876")));
        Introduce();
        EXPECT_TRUE(m_pAlice->Get()->IsDeviceAnnounced(DEVICE));
        EXPECT_NE(std::string::npos, m_pAlice->TakeSent().find("vuz:CaptureDeviceConfig"));
        // Ends the new connection too and empties the outputs, so that the next round starts
        // without the device and with nothing old to read.
        EXPECT_TRUE(m_pHub->HandleConnectionTermination(*again->Context()));
        m_pAlice->TakeSent();
        m_pBob->TakeSent();
    }
    connections->ReleaseConnectionContext(m_pAlice->Get());
    connections->ReleaseConnectionContext(m_pBob->Get());
}

// When everything ends (an orderly stop), the monitors' connections end first: the devices that
// end after them are told to no monitor, which at a fleet's size would be a message per device
// and monitor, and their disconnection is still applied (recorders and in-process monitors).
// The set of connections holds its members in the order of their addresses: of two contexts of
// one kind, the device takes the one that sorts first and a second monitor of alice the other,
// so that ending the members in the set's order alone would tell that monitor every time.
TEST_F(MonitorMessages, WhenEverythingEndsTheMonitorsGoFirstAndHearOfNoDevice)
{
    SKIP_UNLESS_ACCESS_LEVELS_ANSWER();
    CConnectionsSet* connections = m_pHub->GetConnectionsSet();
    ASSERT_NE(nullptr, connections);
    CContextHarness one(m_pHub, &m_logger);
    CContextHarness other(m_pHub, &m_logger);
    // std::less gives a total order for pointers to separate objects, which a plain comparison
    // with < does not promise. If the context of "one" sorts first, "one" becomes the device and
    // "other" alice's second monitor; otherwise they swap roles.
    const bool oneFirst = std::less<IMessagingConnectionContext*>()(one.Context(), other.Context());
    CContextHarness& device = oneFirst ? one : other;
    CContextHarness& monitor = oneFirst ? other : one;

    ASSERT_TRUE(device.Feed(ConfigMessage(DEVICE, L"hunter2", L"9876") + ExtensionMessage(DEVICE)));
    ASSERT_TRUE(m_pHub->HasDevice(DEVICE));
    // The second monitor of alice speaks VUZ XML, as the fixture's monitors do.
    ASSERT_TRUE(monitor.Feed("<"));
    monitor->SetTransportProtocol(ETLP_TCP);
    monitor->SetDeviceDatagramsEnabled(true);
    // Unbinds the channel before giving up its reference. As a deleter it also runs when an ASSERT
    // leaves the test early, and since the channel is declared after the two harnesses it goes
    // before the context it is bound to.
    auto unbind = [](CMonitorChannel* bound) {
        monitortest::Unbind(bound);
        bound->Release();
    };
    std::unique_ptr<CMonitorChannel, decltype(unbind)> channel(monitortest::NewMonitor(monitor.Context(), {L"alice"}),
                                                               unbind);
    m_pHub->GetMonitorChannelsMap()->AcceptNewMonitorChannel(channel.get());
    Introduce();
    // The same two steps that Introduce takes for the fixture's monitors, done for this third
    // monitor connection.
    monitor->ContinueWriteReliableBuffer();
    m_pHub->GetCaptureDeviceChannelsMap()->FillDevicesToSend(monitor.Context());
    // Preconditions of the checks at the end: a monitor that never met the device might hear
    // nothing of its end for that reason alone.
    ASSERT_TRUE(m_pAlice->Get()->IsDeviceAnnounced(DEVICE));
    ASSERT_TRUE(monitor->IsDeviceAnnounced(DEVICE));
    ASSERT_NE(std::string::npos, monitor.Connection()->TakeSent().find("vuz:CaptureDeviceConfig"));
    // The device's connection joins the set as well, so that DisconnectEverything has both
    // monitors and a device to end and their order makes a difference.
    for (CMessagingConnnectionContext* member : {device.Context(), monitor.Context(), m_pAlice->Get(), m_pBob->Get()})
        connections->AddConnectionContext(member);
    m_pAlice->TakeSent();
    m_pBob->TakeSent();

    m_pHub->DisconnectEverything();
    EXPECT_EQ(0, connections->GetNumConnections());
    EXPECT_EQ(0, m_pHub->GetMonitorChannelsMap()->GetNumMonitors());
    EXPECT_FALSE(m_pHub->HasDevice(DEVICE));
    std::vector<SCaptureDeviceEvent> events = m_pHub->Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(SCaptureDeviceEvent::ET_DEVICE_DISCONNECTED, events.back().m_eetType);
    // The in-process monitors are no connections and so are not ended with them: each still gets
    // the one disconnection, of type 2 and without a chain.
    for (CNoteHandler* handler : m_vHandlers)
        EXPECT_EQ(std::vector<std::string>{"2|"}, handler->Messages());
    EXPECT_EQ(std::string::npos, monitor.Connection()->TakeSent().find("Device Disconnection"));
    EXPECT_EQ(std::string::npos, m_pAlice->TakeSent().find("Device Disconnection"));
    EXPECT_EQ(std::string::npos, m_pBob->TakeSent().find("Device Disconnection"));
}

// Feeds one reading below and one above the maximum of 50 for the sensor "engine". Both are passed
// on to alice, but only 55 raises an event.
TEST_F(MonitorMessages, AReadingAboveTheSensorsMaximumRaisesOneEventAndStillReachesTheMonitors)
{
    SKIP_UNLESS_ACCESS_LEVELS_ANSWER();
    RegisterDevice();
    ASSERT_TRUE(m_pDevice->Feed(RulesMessage(DEVICE, L"engine", 50)));
    Introduce();
    m_pAlice->TakeSent();
    // Counted after registration, rules and introduction, so that events from those steps do not
    // disturb the comparison.
    size_t before = m_pHub->Events().size();

    for (int value : {45, 55})
    {
        SCOPED_TRACE(value);
        SMonitorMessage reading;
        reading.m_emtType = SMonitorMessage::MT_DYNAMIC_TEMPERATURE_READING;
        reading.m_iDeviceID = DEVICE;
        reading.m_wsName = L"engine";
        reading.m_iValue = value;
        ASSERT_TRUE(FromDevice(reading));
        EXPECT_NE(std::string::npos, m_pAlice->TakeSent().find("Dynamic Temperature Reading"));
    }
    std::vector<SCaptureDeviceEvent> events = m_pHub->Events();
    // Two readings and one more event: 45 raised none. The value and the sensor name below show
    // that the event comes from the second reading.
    ASSERT_EQ(before + 1, events.size());
    EXPECT_EQ(SCaptureDeviceEvent::ET_TEMPERATURE_TOO_HIGH, events.back().m_eetType);
    EXPECT_EQ(55, events.back().m_iValue);
    EXPECT_EQ(L"engine", events.back().m_wsName);
}

// A rejected command comes back with the command's text as its value; with one identifier
// left the rejection is this server's own and is only logged.
TEST_F(MonitorMessages, ACommandRejectionIsLoggedWhenItIsForThisServerAndPassedOnOtherwise)
{
    RegisterDevice();
    SCaptureDeviceCommand command;
    command.m_ectType = SCaptureDeviceCommand::CT_REQUEST_FILE_CONTENT;
    command.m_iDeviceID = DEVICE;
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:CaptureDeviceCommand", g_wszProductNamespaceURI);
    // With true the command writes itself into the node. The resulting document is then carried as
    // plain text in the value of the rejection message.
    command.SyncXML(root, true);
    std::wstring value;
    document.GetXML(value);

    struct SCase
    {
        const char* m_szName;
        std::wstring m_wsChain;
        bool m_bLogged;
        bool m_bAliceGets;
        bool m_bHandlersGet;
    };
    // With "5" a single identifier is left, so the rejection ends at this server's log. With
    // alice's identifier in front it goes on to her. Without a chain the in-process monitors get
    // it and nothing is logged. Introduce is not called here, so alice has not been introduced to
    // the device.
    const SCase cases[] = {
        {"for this server", L"5", true, false, false},
        {"for a monitor further on", std::to_wstring(m_uiAlice) + L",5", false, true, false},
        {"without a chain", L"", false, false, true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        // Find looks through all kept entries, so the rejection logged in the first case would
        // otherwise count for the later ones.
        m_logger.Clear();
        // The first handler stands for all three, as no chain in the table names an in-process
        // monitor.
        size_t before = m_vHandlers[0]->Messages().size();
        SMonitorMessage message;
        message.m_emtType = SMonitorMessage::MT_DEVICE_COMMAND_REJECTED;
        message.m_wsMonitorsChain = c.m_wsChain;
        message.m_wsValue = value;
        ASSERT_TRUE(FromDevice(message));
        int found = m_logger.Find(L"Command Rejection Received");
        EXPECT_EQ(c.m_bLogged, found >= 0);
        if (found >= 0)
        {
            // The name comes from the command inside the value, so this shows that the text is
            // read back as a command before it is logged. The parameter is looked up only when an
            // entry was found, since the index is negative otherwise.
            EXPECT_EQ(L"Request File Content", m_logger.Parameter(static_cast<size_t>(found), L"Command"));
        }
        EXPECT_EQ(c.m_bAliceGets, m_pAlice->TakeSent().find("Device Command Rejected") != std::string::npos);
        EXPECT_EQ(before + (c.m_bHandlersGet ? 1 : 0), m_vHandlers[0]->Messages().size());
    }
}

// Calls the distribution directly with device 99, which nobody registered. The false result and
// the logged device number are both part of what is expected.
TEST_F(MonitorMessages, AMessageForAMissingDeviceIsDroppedWithAWarning)
{
    SMonitorMessage message;
    message.m_emtType = SMonitorMessage::MT_DEVICE_TEXT_MESSAGE;
    message.m_iDeviceID = 99;
    message.m_wsText = L"hello";
    EXPECT_FALSE(m_pHub->DistributeMonitorMessage(message, 4));
    int found = m_logger.Find(L"Missing device for monitor message");
    ASSERT_GE(found, 0);
    EXPECT_EQ(L"99", m_logger.Parameter(static_cast<size_t>(found), L"Device"));
}

// A hub whose access checks answer one level for every device.
class CLevelHub : public CMessagingProtocolManagement
{
public:
    // Ignores both arguments and gives whatever level the test set last. The introduction can so
    // be tried at any level without rows in the permission tables.
    EDeviceAccessLevel GetDeviceAccessLevel(int, CMessagingConnnectionContext*) override { return m_edalLevel; }
    EDeviceAccessLevel m_edalLevel = EDAL_LEVEL_UNDEFINED;
};

// What an introduction holds by the monitor's level and the device's fences.
TEST(DeviceIntroduction, TheLevelDecidesWhetherAndWhatIsIntroduced)
{
    testsupport::CKeepingLogger logger;
    CLevelHub* hub = new AutoDeleteThreadObjectImpl<CLevelHub>();
    hub->AddRef();
    hub->InitializeResources();
    hub->SetLogger(&logger);
    {
        // The inner block makes sure that the monitor's context, which points to the hub and the
        // logger, is gone before the hub is released below.
        CMonitorContext monitor(hub, &logger, true, true, ECF_VUZ_XML);
        CCaptureDeviceChannel* fenced = new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
        CCaptureDeviceChannel* bare = new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
        fenced->AddRef();
        bare->AddRef();
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = 31;
        fenced->SetConfiguration(configuration);
        // Both channels get the same configuration for device 31, so the fences are the sole
        // difference between them.
        bare->SetConfiguration(configuration);
        SGeoFences fences;
        fences.m_vFences.resize(1);
        fences.m_vFences[0].m_wsName = L"yard";
        fenced->SetGeoFences(fences);

        struct SCase
        {
            EDeviceAccessLevel m_edalLevel;
            bool m_bFenced;
            // Without a vector the hub is only asked whether the device would be introduced, and
            // no texts are built.
            bool m_bTexts;
            bool m_bResult;
            bool m_bFences; // a "Device Geo-fences" message is among the texts
        };
        // Searchable gives different answers to the two questions: false for the bare check, true
        // when texts are asked for. Aware already passes the check. A location-aware monitor gets
        // no fences although the channel has one, while a passive one does. The administrative
        // level has none to receive because the bare channel holds no fences.
        const SCase cases[] = {
            {EDAL_LEVEL_FORBIDDEN, true, true, false, false}, {EDAL_LEVEL_SEARCHABLE, true, false, false, false},
            {EDAL_LEVEL_SEARCHABLE, true, true, true, false}, {EDAL_LEVEL_AWARE, true, false, true, false},
            {EDAL_LEVEL_LOCATION_AWARE, true, true, true, false}, {EDAL_LEVEL_PASSIVE, true, true, true, true},
            {EDAL_LEVEL_ADMINISTRATIVE, false, true, true, false},
        };
        for (const SCase& c : cases)
        {
            SCOPED_TRACE(std::to_string(c.m_edalLevel) + (c.m_bFenced ? " fenced" : " bare") +
                         (c.m_bTexts ? " texts" : " check"));
            hub->m_edalLevel = c.m_edalLevel;
            CStringsVector texts;
            EXPECT_EQ(c.m_bResult, hub->BuildDeviceConnectionMessagesForMonitor(
                                       c.m_bFenced ? fenced : bare, c.m_bTexts ? &texts : nullptr, monitor.Get()));
            // A refusal must not leave a half-built introduction behind, so the vector has to be
            // empty. For a mere check it was not passed at all, and there are no texts to look at.
            if (!c.m_bResult || !c.m_bTexts)
            {
                EXPECT_TRUE(texts.empty());
                continue;
            }
            // The order is fixed: configuration first, access level second, and the fences, if
            // there are any, at the very end.
            ASSERT_GE(texts.size(), 2u);
            EXPECT_NE(std::string::npos, texts[0].find("vuz:CaptureDeviceConfig")) << texts[0];
            EXPECT_NE(std::string::npos, texts[1].find("Set Device Access Level")) << texts[1];
            std::string last = texts.back();
            bool geofences = last.find("Device Geo-fences") != std::string::npos;
            EXPECT_EQ(c.m_bFences, geofences) << last;
            if (geofences)
            {
                // The fences document follows the message text behind a NUL byte.
                size_t nul = last.find('\0');
                ASSERT_NE(std::string::npos, nul);
                // find and substr work with the string's length, so the NUL does not cut the text
                // short. With the NUL at position 300 of a 421-byte message, the document is the
                // last 120 bytes.
                std::string document = last.substr(nul + 1);
                EXPECT_NE(std::string::npos, document.find("vuz:Fences")) << document;
                EXPECT_NE(std::string::npos, document.find("yard")) << document;
                // The message text has to name the length of the document, and the NUL is not
                // counted in it. In the example just above, "120" must appear.
                EXPECT_NE(std::string::npos, last.find(std::to_string(document.size()))) << last;
            }
        }
        fenced->Release();
        bare->Release();
    }
    hub->ReleaseAllResources();
    hub->Release();
}

// "Allow User Device Access": device 41 (user "alice") lets the user of device 42 ("bob") see it.
class MutualDeviceAccess : public MonitorMessages
{
protected:
    // Makes each connection a device and a monitor at once: 41 with alice, 42 with bob. The
    // password "pw41" is the one the allow test later looks for. The outputs are emptied last, so
    // that a test reads just what its request caused.
    void SetUp() override
    {
        ASSERT_TRUE(m_source.Feed(ConfigMessage(41, L"pw41", L"")));
        ASSERT_TRUE(m_target.Feed(ConfigMessage(42, L"", L"")));
        m_pSourceMonitor = monitortest::NewMonitor(m_source.Context(), {L"alice"});
        m_pTargetMonitor = monitortest::NewMonitor(m_target.Context(), {L"bob"});
        m_source.Connection()->TakeSent();
        m_target.Connection()->TakeSent();
    }
    // Runs before the two harness members are destroyed, so the channels are unbound while their
    // contexts still exist.
    void TearDown() override
    {
        monitortest::Unbind(m_pSourceMonitor);
        monitortest::Unbind(m_pTargetMonitor);
        m_pSourceMonitor->Release();
        m_pTargetMonitor->Release();
    }
    // The defaults form a request that is in order when it comes over the source's connection. A
    // test changes one argument, the source or the user, to get one particular refusal. The flag
    // chooses between allowing and withdrawing.
    SCaptureDeviceCommand Command(bool allow, int source = 41, const std::wstring& user = L"alice")
    {
        SCaptureDeviceCommand command;
        command.m_ectType = SCaptureDeviceCommand::CT_ALLOW_USER_DEVICE_ACCESS;
        command.m_iDeviceID = 42;
        command.m_iSourceDeviceID = source;
        command.m_wsName = user;
        command.m_bEnable = allow;
        return command;
    }
    CAccessPermissionTables& Tables() { return *m_pHub->GetAccessPermissionTables(); }

    // Initialised after the fixture's constructor has made the hub, and destroyed before its
    // destructor releases it. Moving these two out of the derived class would need the same care.
    CContextHarness m_source{m_pHub, &m_logger};
    CContextHarness m_target{m_pHub, &m_logger};
    CMonitorChannel* m_pSourceMonitor = nullptr;
    CMonitorChannel* m_pTargetMonitor = nullptr;
};

// Each request has one thing wrong: a source device that is not connected, or a connection that is
// not the source's. Both come back as true, meaning handled here and not to be passed on, with a
// warning and no new row.
TEST_F(MutualDeviceAccess, RequestsThatCannotBeTracedToTheirDevicesAreDropped)
{
    struct SCase
    {
        const char* m_szName;
        int m_iSource;
        bool m_bFromSource;
        const wchar_t* m_wszWarning;
    };
    const SCase cases[] = {
        {"source not connected", 49, true, L"Source device not found for access"},
        {"another connection than the source's", 41, false, L"Source device does not belong to requesting peer"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        m_logger.Clear();
        int rows = Tables().GetNumUserDeviceAccessPermissionEntries();
        EXPECT_TRUE(m_pHub->FilterAllowUserDeviceAccessRequest(
            Command(true, c.m_iSource), c.m_bFromSource ? m_source.Context() : m_target.Context()));
        int found = m_logger.Find(c.m_wszWarning);
        ASSERT_GE(found, 0);
        // The log has to name the source the request claimed, 49 or 41, and not the device of the
        // connection it came over.
        EXPECT_EQ(std::to_wstring(c.m_iSource), m_logger.Parameter(static_cast<size_t>(found), L"Source device ID"));
        EXPECT_EQ(L"alice", m_logger.Parameter(static_cast<size_t>(found), L"Source user name"));
        EXPECT_EQ(rows, Tables().GetNumUserDeviceAccessPermissionEntries());
    }
    // A connection that the peer did not open goes on to the device unchanged.
    EXPECT_FALSE(m_pHub->FilterAllowUserDeviceAccessRequest(Command(true), nullptr));
}

// Follows one permission through its life: the allow gives bob access to 41 and introduces it to
// him, and the withdraw removes his row and lowers alice's level on 42.
TEST_F(MutualDeviceAccess, AllowGrantsActiveAndIntroducesTheDeviceAndWithdrawTakesItBack)
{
    // The result false lets the command go on to the device, yet the grant has already been made
    // here, as the rows below show.
    EXPECT_FALSE(m_pHub->FilterAllowUserDeviceAccessRequest(Command(true), m_source.Context()));
    EXPECT_EQ(EDAL_LEVEL_ACTIVE, Tables().GetUserDeviceAccessLevel(L"bob", 41));
    EXPECT_GE(Tables().FindDeviceEntry(41), 0);
    // The grant also leaves a device entry for 41 with the password it registered with, so the
    // device can still prove itself against the table.
    EXPECT_TRUE(Tables().AcceptDevice(41, L"pw41"));
    EXPECT_GE(Tables().FindUserEntry(L"bob", L"secret"), 0);
    std::string toTarget = m_target.Connection()->TakeSent();
    EXPECT_NE(std::string::npos, toTarget.find("Set Device Access Level")) << toTarget;
    EXPECT_NE(std::string::npos, toTarget.find("vuz:CaptureDeviceConfig")) << toTarget;
    // The introduction goes out at a moment when the password has just been written to the tables.
    // It must not reach bob all the same.
    EXPECT_EQ(std::string::npos, toTarget.find("pw41")) << toTarget;

    // alice's own level on 42 is lowered when she withdraws; bob loses his row for 41.
    monitortest::SetUserLevels(Tables(), {{L"alice", 42, EDAL_LEVEL_ACTIVE}, {L"bob", 41, EDAL_LEVEL_ACTIVE}});
    // Here true is no refusal: the withdraw has been carried out in full and does not have to go
    // on to the device.
    EXPECT_TRUE(m_pHub->FilterAllowUserDeviceAccessRequest(Command(false), m_source.Context()));
    EXPECT_EQ(-1, Tables().FindUserDeviceAccessPermissionEntry(L"bob", 41));
    int row = Tables().FindUserDeviceAccessPermissionEntry(L"alice", 42);
    ASSERT_GE(row, 0);
    std::wstring name;
    int device = 0;
    EDeviceAccessLevel level = EDAL_LEVEL_UNDEFINED;
    ASSERT_TRUE(Tables().GetUserDeviceAccessPermissionEntry(row, name, device, level));
    // The two rows are treated differently: bob's is gone, while alice's stays and drops from
    // active to searchable.
    EXPECT_EQ(EDAL_LEVEL_SEARCHABLE, level);
    EXPECT_NE(std::string::npos, m_source.Connection()->TakeSent().find("Set Device Access Level"));
}

// The user a request names must be one of the sending connection's own users before any row
// changes: a withdraw in another user's name lowers nothing and removes nothing, an allow
// adds nothing.
TEST_F(MutualDeviceAccess, ARequestInAnotherUsersNameChangesNoRow)
{
    for (bool allow : {false, true})
    {
        SCOPED_TRACE(allow ? "allow" : "withdraw");
        // The rows are set anew in each round, at levels a wrong change would show in: carol's
        // administrative level could only be lowered, and bob's row could be removed. Everything
        // else in the request is in order, as 41 does belong to the source's connection.
        monitortest::SetUserLevels(Tables(), {{L"carol", 42, EDAL_LEVEL_ADMINISTRATIVE},
                                              {L"bob", 41, EDAL_LEVEL_ACTIVE}});
        int devices = Tables().GetNumDeviceEntries();
        int users = Tables().GetNumUserEntries();
        m_logger.Clear();
        EXPECT_TRUE(m_pHub->FilterAllowUserDeviceAccessRequest(Command(allow, 41, L"carol"), m_source.Context()));
        EXPECT_TRUE(m_logger.Has(std::wstring(L"Source user identification could not be verified")));
        EXPECT_EQ(EDAL_LEVEL_ADMINISTRATIVE, Tables().GetUserDeviceAccessLevel(L"carol", 42));
        EXPECT_EQ(EDAL_LEVEL_ACTIVE, Tables().GetUserDeviceAccessLevel(L"bob", 41));
        EXPECT_EQ(devices, Tables().GetNumDeviceEntries());
        EXPECT_EQ(users, Tables().GetNumUserEntries());
        // Neither side is sent anything, so the refusal shows in the log alone.
        EXPECT_EQ("", m_source.Connection()->TakeSent());
        EXPECT_EQ("", m_target.Connection()->TakeSent());
    }
}

// Label "threads": MonitorMessagesThreads.*
// Introductions are read while the device's own connection replaces its records.
TEST(MonitorMessagesThreads, IntroductionsNeverReadARecordBeingReplaced)
{
    testsupport::CKeepingLogger logger(IBaseLogger::SEV_WARNING);
    CMessagingProtocolManagement* hub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    hub->AddRef();
    hub->InitializeResources();
    hub->SetLogger(&logger);
    {
        // In a block of its own, so that the connection ends before the hub it belongs to is
        // released.
        CContextHarness device(hub, &logger);
        ASSERT_TRUE(device.Feed(ConfigMessage(DEVICE, L"", L"")));
        const int rounds = 200;
        // The feeder replaces the status and the extension 200 times through the device's
        // connection, while the main thread builds 200 introductions of the same device. The two
        // threads are not kept in step, so reads and replacements can meet at any point.
        std::thread feeder([&] {
            for (int i = 0; i < rounds; ++i)
            {
                CCaptureDeviceStatus status;
                status.m_iDeviceID = DEVICE;
                // A different name in each round makes the last status recognisable: with 200
                // rounds it is "name 199".
                status.m_wsDeviceName = L"name " + std::to_wstring(i);
                std::string text;
                mu::CreateXMLMessageString(status, text);
                device.Feed(text + ExtensionMessage(DEVICE));
            }
        });
        for (int i = 0; i < rounds; ++i)
        {
            CStringsVector texts;
            // No monitor connection is named, so the main thread works on the device's records
            // without a second connection taking part.
            EXPECT_TRUE(hub->BuildDeviceConnectionMessagesForMonitor(DEVICE, &texts, nullptr));
        }
        // The join has to come before the final check, which expects the last status to have been
        // applied. It is also needed because destroying a thread that is still joinable ends the
        // program.
        feeder.join();
        // Once the connection is done, the introduction holds its last status.
        CStringsVector texts;
        ASSERT_TRUE(hub->BuildDeviceConnectionMessagesForMonitor(DEVICE, &texts, nullptr));
        std::string all;
        for (const std::string& text : texts)
            all += text;
        EXPECT_NE(std::string::npos, all.find("name " + std::to_string(rounds - 1))) << all;
    }
    hub->ReleaseAllResources();
    hub->Release();
}

} // namespace
