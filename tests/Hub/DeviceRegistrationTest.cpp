// Devices register by their configuration message on a connection and keep their status,
// rules and status extension in their channel; records of other connections are refused.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "Hub/LoginFailureLimiter.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Runtime/MutexProtection.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/DeviceRecordMessages.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using devicetest::ConfigMessage;
using devicetest::ExtensionMessage;
using devicetest::RulesMessage;
using devicetest::StatusMessage;

using contexttest::CContextHarness;

// A hub that keeps what it would send to the remote monitors.
class CRecordingHub : public CMessagingProtocolManagement
{
public:
    // Returns a copy made under the lock, so a test can look through it while connection threads
    // may still be adding entries.
    std::vector<int> Connected()
    {
        CMutexProtection lock(m_meSent, 0xFFFFFFFFUL);
        return m_vConnected;
    }
    std::vector<int> Disconnected()
    {
        CMutexProtection lock(m_meSent, 0xFFFFFFFFUL);
        return m_vDisconnected;
    }
    void ApplyCaptureDeviceEvent(SCaptureDeviceEvent& event) override
    {
        CMutexProtection lock(m_meSent, 0xFFFFFFFFUL);
        // Disconnections are filed apart; whatever else arrives is expected to be a connection.
        // The expectation does not stop the method, so an event of another type fails the test and
        // its ID still lands among the connected ones.
        if (event.m_eetType == SCaptureDeviceEvent::ET_DEVICE_DISCONNECTED)
        {
            m_vDisconnected.push_back(event.m_iDeviceID);
            return;
        }
        EXPECT_EQ(SCaptureDeviceEvent::ET_DEVICE_CONNECTED, event.m_eetType);
        m_vConnected.push_back(event.m_iDeviceID);
    }
    std::vector<std::string> Sent()
    {
        CMutexProtection lock(m_meSent, 0xFFFFFFFFUL);
        return m_vSent;
    }

protected:
    // Keeps the text instead of sending it. The copy goes by the length given, not by a
    // terminating null, so tests can compare whole messages exactly.
    void SendMessageToMonitors(const char* text, int length, CCaptureDeviceChannel* channel, int flags) override
    {
        EXPECT_NE(nullptr, channel);
        EXPECT_EQ(4, flags);
        CMutexProtection lock(m_meSent, 0xFFFFFFFFUL);
        m_vSent.emplace_back(text, static_cast<size_t>(length));
    }

private:
    // One mutex guards all three vectors below; each access in this class takes it first.
    CMutualExclusion m_meSent;
    std::vector<std::string> m_vSent;
    std::vector<int> m_vConnected;
    std::vector<int> m_vDisconnected;
};

class DeviceRegistration : public ::testing::Test
{
protected:
    // The hub is reference counted: the reference taken here is given back in the destructor, and
    // nothing deletes the hub directly. The logger it gets is a member of the fixture, which is
    // destroyed only after the destructor body has released the hub.
    DeviceRegistration() : m_pHub(new AutoDeleteThreadObjectImpl<CRecordingHub>())
    {
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pHub->SetLogger(&m_logger);
    }
    ~DeviceRegistration() override
    {
        // Resources are let go while the fixture still holds its reference; after Release the
        // pointer must not be used.
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
    }

    bool LogHasPasswordText(const std::wstring& secret) { return m_logger.Has(secret); }

    testsupport::CKeepingLogger m_logger;
    CRecordingHub* m_pHub;
};

// Label "threads": DeviceRegistration.*
TEST_F(DeviceRegistration, ConfigurationRegistersTheDeviceAndItsRecordsAreKept)
{
    CContextHarness device(m_pHub, &m_logger);
    ASSERT_TRUE(device.Feed(ConfigMessage(17, L"secret", L"1234")));
    ASSERT_TRUE(m_pHub->HasDevice(17));
    EXPECT_EQ(2, m_pHub->GetDeviceAppLocation(17));
    EXPECT_EQ(1, m_pHub->GetNumDeviceConnections(17));
    int found = m_logger.Find(L"Found Capture Device");
    // The position found is cast to size_t below, where a negative "not found" would turn into a
    // huge index, so the test has to stop here.
    ASSERT_GE(found, 0);
    EXPECT_EQ(L"17", m_logger.Parameter(static_cast<size_t>(found), L"ID"));

    // The kept record and what the monitors get hold no password; the log holds none either.
    CCaptureDeviceConfiguration configuration;
    ASSERT_TRUE(m_pHub->GetDeviceConfig(17, configuration));
    EXPECT_EQ(17, configuration.m_iDeviceID);
    EXPECT_TRUE(configuration.m_wsPassword.empty());
    EXPECT_TRUE(configuration.m_wsSMSCommandAuthCode.empty());
    std::vector<std::string> sent = m_pHub->Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(std::string::npos, sent[0].find("secret"));
    EXPECT_EQ(std::string::npos, sent[0].find("1234"));
    EXPECT_NE(std::string::npos, sent[0].find("vuz:CaptureDeviceConfig"));
    EXPECT_FALSE(LogHasPasswordText(L"secret"));

    // No status yet: the status getter answers false.
    CCaptureDeviceStatus status;
    EXPECT_FALSE(m_pHub->GetDeviceStatus(17, status));

    // Three records travel in one feed, one behind the other. Their order matters below, where the
    // messages to the monitors are compared by position.
    ASSERT_TRUE(device.Feed(StatusMessage(17, L"Front door") + RulesMessage(17) + ExtensionMessage(17)));
    ASSERT_TRUE(m_pHub->GetDeviceStatus(17, status));
    EXPECT_EQ(L"Front door", status.m_wsDeviceName);
    std::wstring name;
    ASSERT_TRUE(m_pHub->GetDeviceName(17, name));
    EXPECT_EQ(L"Front door", name);
    IHasLastDeviceStatus& last = *m_pHub;
    // The name still holds "Front door" from the getter above; without clearing it, a getter that
    // answered true but wrote nothing would pass.
    name.clear();
    ASSERT_TRUE(last.GetLastDeviceName(17, name));
    EXPECT_EQ(L"Front door", name);
    EXPECT_FALSE(last.GetLastDeviceName(18, name));
    CCaptureDeviceRules rules;
    ASSERT_TRUE(m_pHub->GetDeviceRules(17, rules));
    EXPECT_EQ(17, rules.m_iDeviceID);
    CCaptureDeviceStatusExtension extension;
    ASSERT_TRUE(m_pHub->GetDeviceStatusExtension(17, extension));
    EXPECT_EQ(17, extension.m_iDeviceID);
    // The three records went to the monitors as received.
    sent = m_pHub->Sent();
    // One message for the configuration fed first plus one for each of the three records: 1 + 3 =
    // 4.
    ASSERT_EQ(4u, sent.size());
    EXPECT_EQ(StatusMessage(17, L"Front door"), sent[1]);
    EXPECT_EQ(RulesMessage(17), sent[2]);
    EXPECT_EQ(ExtensionMessage(17), sent[3]);
}

TEST_F(DeviceRegistration, AConfigurationWithoutPasswordsGoesToTheMonitorsAsReceived)
{
    CContextHarness device(m_pHub, &m_logger);
    ASSERT_TRUE(device.Feed(ConfigMessage(5)));
    std::vector<std::string> sent = m_pHub->Sent();
    ASSERT_EQ(1u, sent.size());
    // Exact equality, unlike the text searches of the test above: with no password to take out,
    // the configuration must be passed on unchanged.
    EXPECT_EQ(ConfigMessage(5), sent[0]);
}

TEST_F(DeviceRegistration, InvalidIdentifiersAreRefusedWithAWarning)
{
    // Zero is the edge just below the valid identifiers, -3 an ordinary negative one.
    for (int id : {0, -3})
    {
        SCOPED_TRACE(id);
        // Without clearing, the second round would find the warning of the first and pass on it.
        m_logger.Clear();
        CContextHarness device(m_pHub, &m_logger);
        // The feed itself must succeed: a refused identifier is reported in the log, not as a
        // failure to handle the message.
        ASSERT_TRUE(device.Feed(ConfigMessage(id)));
        // Starts at a value other than the expected one, so the check below passes only if Find
        // has filled it in.
        IBaseLogger::Severity severity = IBaseLogger::SEV_UNDEFINED;
        EXPECT_GE(m_logger.Find(L"Invalid device identifier", 0, &severity), 0);
        EXPECT_EQ(IBaseLogger::SEV_WARNING, severity);
        EXPECT_FALSE(m_pHub->HasDevice(id));
        EXPECT_TRUE(m_pHub->Sent().empty());
    }
}

namespace
{

// An in-process monitor that notes the records the hub hands it.
class CRecordsHandler : public CMonitorBehaviorBase
{
public:
    // A password left in either field adds " secret" to the note, so "configuration 17" becomes
    // "configuration 17 secret" and a plain comparison of the notes reveals the leak.
    void AcceptCaptureDeviceConfiguration(const CCaptureDeviceConfiguration& configuration) override
    {
        Note("configuration " + std::to_string(configuration.m_iDeviceID) +
             (configuration.m_wsPassword.empty() && configuration.m_wsSMSCommandAuthCode.empty() ? "" : " secret"));
    }
    // The name is narrowed character by character, which keeps its text only for plain ASCII names
    // such as those used here.
    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status) override
    {
        Note("status " + std::to_string(status.m_iDeviceID) + " " +
             std::string(status.m_wsDeviceName.begin(), status.m_wsDeviceName.end()));
    }
    void AcceptCaptureDeviceRules(const CCaptureDeviceRules& rules) override
    {
        Note("rules " + std::to_string(rules.m_iDeviceID));
    }
    void AcceptCaptureDeviceStatusExtension(const CCaptureDeviceStatusExtension& extension) override
    {
        Note("extension " + std::to_string(extension.m_iDeviceID));
    }
    std::vector<std::string> Noted()
    {
        CMutexProtection lock(m_meLock, 0xFFFFFFFFUL);
        return m_vNoted;
    }

private:
    // The accept methods go through here, so the lock is taken in one place and the notes keep the
    // order in which the records arrived.
    void Note(const std::string& text)
    {
        CMutexProtection lock(m_meLock, 0xFFFFFFFFUL);
        m_vNoted.push_back(text);
    }

    CMutualExclusion m_meLock;
    std::vector<std::string> m_vNoted;
};

} // namespace

// Every accepted record reaches the in-process monitors, the configuration without its
// passwords; refused records reach nobody.
TEST_F(DeviceRegistration, AcceptedRecordsReachTheMonitorHandlers)
{
    CRecordsHandler* handler = new AutoDeleteThreadObjectImpl<CRecordsHandler>();
    CStickyScope scope(handler);
    EXPECT_EQ(2, m_pHub->RegisterMonitorHandler(handler));
    CContextHarness device(m_pHub, &m_logger);
    CContextHarness other(m_pHub, &m_logger);
    ASSERT_TRUE(device.Feed(ConfigMessage(17, L"secret", L"1234")));
    // This connection never sent a configuration for device 17, so its three records must leave no
    // note. They come before the genuine ones, and a leak would show as extra entries between the
    // configuration and "status 17 Front door".
    ASSERT_TRUE(other.Feed(StatusMessage(17, L"Impostor") + RulesMessage(17) + ExtensionMessage(17)));
    ASSERT_TRUE(device.Feed(StatusMessage(17, L"Front door") + RulesMessage(17) + ExtensionMessage(17)));
    EXPECT_EQ(std::vector<std::string>({"configuration 17", "status 17 Front door", "rules 17", "extension 17"}),
              handler->Noted());
}

TEST_F(DeviceRegistration, RecordsOfUnregisteredDevicesOrOtherConnectionsAreRefused)
{
    CContextHarness device(m_pHub, &m_logger);
    CContextHarness other(m_pHub, &m_logger);
    // At this point no connection has registered device 17, so this covers the unregistered case;
    // the feed further down covers a registered device and a foreign connection.
    ASSERT_TRUE(other.Feed(StatusMessage(17, L"Early")));
    ASSERT_TRUE(device.Feed(ConfigMessage(17) + StatusMessage(17, L"Mine")));
    // All three record types are tried, since each could be let through on its own; the count of
    // sent messages at the end covers the rules and the extension, which the name does not show.
    ASSERT_TRUE(other.Feed(StatusMessage(17, L"Theirs") + RulesMessage(17) + ExtensionMessage(17)));
    std::wstring name;
    ASSERT_TRUE(m_pHub->GetDeviceName(17, name));
    EXPECT_EQ(L"Mine", name);
    EXPECT_EQ(2u, m_pHub->Sent().size()); // the configuration and the own status only
}

TEST_F(DeviceRegistration, ASecondConnectionJoinsTheDeviceAndTheDeviceGoesWithItsLastConnection)
{
    CContextHarness first(m_pHub, &m_logger);
    CContextHarness second(m_pHub, &m_logger);
    ASSERT_TRUE(first.Feed(ConfigMessage(17)));
    ASSERT_TRUE(first.Feed(ConfigMessage(17))); // same connection again: no second context
    EXPECT_EQ(1, m_pHub->GetNumDeviceConnections(17));
    ASSERT_TRUE(second.Feed(ConfigMessage(17)));
    EXPECT_EQ(2, m_pHub->GetNumDeviceConnections(17));
    // Each of the three configurations is logged, the repeated one included, while the monitors
    // hear of the device once. The log therefore counts messages and the event counts devices.
    EXPECT_EQ(3, m_logger.Count(std::wstring(L"Found Capture Device")));
    EXPECT_EQ(std::vector<int>{17}, m_pHub->Connected()); // one "Device Connected" only
    {
        // The block ends the hold of both scopes on the channel and the context before the
        // connections are terminated further down.
        CStickyScope scope;
        CCaptureDeviceChannel* channel = m_pHub->FindDevice(17, scope);
        ASSERT_NE(nullptr, channel);
        CStickyScope contextScope;
        // Joining does not change the default: it stays with the connection that registered the
        // device.
        EXPECT_EQ(first.Context(), channel->GetDefaultConnectionContext(contextScope));
    }
    // The second connection now may send the device's records.
    ASSERT_TRUE(second.Feed(StatusMessage(17, L"Via second")));
    std::wstring name;
    ASSERT_TRUE(m_pHub->GetDeviceName(17, name));
    EXPECT_EQ(L"Via second", name);

    // The hub is told of the end directly, as no socket is involved. The default connection goes
    // first, so the device has to live on with a connection that merely joined it.
    m_pHub->HandleConnectionTermination(*first.Context());
    EXPECT_TRUE(m_pHub->HasDevice(17));
    EXPECT_EQ(1, m_pHub->GetNumDeviceConnections(17));
    EXPECT_TRUE(m_pHub->Disconnected().empty());
    m_pHub->HandleConnectionTermination(*second.Context());
    EXPECT_FALSE(m_pHub->HasDevice(17));
    // One "Device Disconnected", when the last connection went.
    EXPECT_EQ(std::vector<int>{17}, m_pHub->Disconnected());
    CCaptureDeviceConfiguration configuration;
    // The configuration was kept in the device's channel, so it is gone with the device; the
    // connection count of an unknown device is 0, not an error.
    EXPECT_FALSE(m_pHub->GetDeviceConfig(17, configuration));
    EXPECT_EQ(0, m_pHub->GetNumDeviceConnections(17));
}

TEST_F(DeviceRegistration, ListedDevicesNeedTheirPasswordAlsoOnASecondConnection)
{
    CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
    ASSERT_NE(nullptr, tables);
    // With unlisted devices refused, only the row set below lets anyone in: device 17 with the
    // password "right".
    tables->AllowUnlistedDevices(false);
    tables->SetNumDeviceEntries(1);
    ASSERT_TRUE(tables->SetDeviceEntry(0, 17, L"right"));

    CContextHarness first(m_pHub, &m_logger);
    ASSERT_TRUE(first.Feed(ConfigMessage(17, L"right")));
    ASSERT_TRUE(m_pHub->HasDevice(17));

    CContextHarness intruder(m_pHub, &m_logger);
    // The device is registered already, so this shows that joining it is checked against the table
    // just as the first registration is.
    ASSERT_TRUE(intruder.Feed(ConfigMessage(17, L"wrong")));
    int rejected = m_logger.Find(L"Device Rejection (internal permissions)");
    ASSERT_GE(rejected, 0);
    EXPECT_EQ(L"17", m_logger.Parameter(static_cast<size_t>(rejected), L"Device ID"));
    EXPECT_EQ(1, m_pHub->GetNumDeviceConnections(17));
    EXPECT_TRUE(intruder->IsActive()); // the connection stays open
    // Its records are not taken.
    ASSERT_TRUE(intruder.Feed(StatusMessage(17, L"Spoofed")));
    std::wstring name;
    // No connection has sent an accepted status, so the test leaves open whether a name is found
    // at all; it fails only if the refused one was stored.
    EXPECT_FALSE(m_pHub->GetDeviceName(17, name) && name == L"Spoofed");

    CContextHarness unlisted(m_pHub, &m_logger);
    ASSERT_TRUE(unlisted.Feed(ConfigMessage(18, L"any")));
    // Device 18 has no row, so it is refused whatever password it sends.
    EXPECT_FALSE(m_pHub->HasDevice(18));

    CContextHarness second(m_pHub, &m_logger);
    ASSERT_TRUE(second.Feed(ConfigMessage(17, L"right")));
    // The first and this one. The refused attempt in between neither counted as a connection nor
    // kept the right password from working.
    EXPECT_EQ(2, m_pHub->GetNumDeviceConnections(17));
    EXPECT_FALSE(LogHasPasswordText(L"right"));
    EXPECT_FALSE(LogHasPasswordText(L"wrong"));
}

namespace
{
// Time moves only when a test changes this value, so a block can be made to end at once, without
// sleeping. It keeps its value between tests, so each test that uses it sets it first.
unsigned long long g_ullLimiterClock = 0; // nanoseconds
unsigned long long LimiterClock()
{
    return g_ullLimiterClock;
}
} // namespace

// Refused identifications count in the login failure limiter: past the limit the right
// password from that address is refused too, on the same connection, which stays open, until
// the block ends.
TEST_F(DeviceRegistration, RefusedIdentificationsBlockTheDeviceFromThatAddressUntilTheBlockEnds)
{
    CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
    ASSERT_NE(nullptr, tables);
    tables->AllowUnlistedDevices(false);
    tables->SetNumDeviceEntries(1);
    ASSERT_TRUE(tables->SetDeviceEntry(0, 17, L"right"));
    // The time is set before the clock is handed to the limiter, so the limiter never reads a
    // value left by another test.
    g_ullLimiterClock = 1000000000000ULL;
    m_pHub->GetLoginFailureLimiter()->SetClockSource(&LimiterClock);

    CContextHarness guesser(m_pHub, &m_logger);
    // Exactly as many failures as the limit, over one connection and with passwords that differ
    // ("wrong-0", "wrong-1" and so on). The clock stands still meanwhile, so none of them ages.
    for (int i = 0; i < CLoginFailureLimiter::MAX_FAILURES; ++i)
        ASSERT_TRUE(guesser.Feed(ConfigMessage(17, L"wrong-" + std::to_wstring(i))));
    // The block is announced once, not once per failure.
    EXPECT_EQ(1, m_logger.Count(L"Too many failed device identifications"));
    int blocked = m_logger.Find(L"Too many failed device identifications");
    ASSERT_GE(blocked, 0);
    EXPECT_EQ(L"17", m_logger.Parameter(static_cast<size_t>(blocked), L"Device ID"));

    // The password is correct now, so a refusal can only come from the block.
    ASSERT_TRUE(guesser.Feed(ConfigMessage(17, L"right")));
    EXPECT_FALSE(m_pHub->HasDevice(17));
    EXPECT_TRUE(m_logger.Has(L"Device rejected after too many failed identifications"));
    EXPECT_TRUE(guesser->IsActive());

    // The clock runs in nanoseconds and the block time is multiplied by 1000, so the constant
    // counts microseconds. The clock has not moved since the block began, so this lands exactly on
    // its end, where the device must be let in already.
    g_ullLimiterClock += 1000ULL * CLoginFailureLimiter::BLOCK_TIME;
    ASSERT_TRUE(guesser.Feed(ConfigMessage(17, L"right")));
    EXPECT_TRUE(m_pHub->HasDevice(17));
    // Still one: neither the refused right password nor the accepted one started a second block.
    EXPECT_EQ(1, m_logger.Count(L"Too many failed device identifications"));
    EXPECT_FALSE(LogHasPasswordText(L"right"));
    // The limiter is taken off the test's clock before the fixture shuts the hub down.
    m_pHub->GetLoginFailureLimiter()->SetClockSource(nullptr);
}

// A device let in by its row of the devices table is known to the limiter as listed, outside
// its cap; one let in as unlisted is not.
TEST_F(DeviceRegistration, OnlyADeviceLetInByItsRowIsKnownAsListed)
{
    CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
    ASSERT_NE(nullptr, tables);
    // Unlisted devices are allowed so that 17, by its row, and 18, without one, both get in and
    // differ only in how.
    tables->AllowUnlistedDevices(true);
    tables->SetNumDeviceEntries(1);
    ASSERT_TRUE(tables->SetDeviceEntry(0, 17, L"right"));
    CLoginFailureLimiter* limiter = m_pHub->GetLoginFailureLimiter();

    CContextHarness listed(m_pHub, &m_logger);
    ASSERT_TRUE(listed.Feed(ConfigMessage(17, L"right")));
    ASSERT_TRUE(m_pHub->HasDevice(17));
    EXPECT_EQ(1, limiter->GetNumListedDeviceEntries());

    CContextHarness unlisted(m_pHub, &m_logger);
    ASSERT_TRUE(unlisted.Feed(ConfigMessage(18, L"any")));
    ASSERT_TRUE(m_pHub->HasDevice(18));
    EXPECT_EQ(1, limiter->GetNumListedDeviceEntries());
    // Both devices have an entry, 17 and 18, but the listed count stayed at 1 when 18 came in.
    EXPECT_EQ(2, limiter->GetNumDeviceEntries());
}

// A device known at its address keeps connecting while a guesser there has the address
// blocked, until its row of the devices table goes or changes, by whatever edit: from then on
// it is refused there as any other device is, until the block ends. Other devices keep theirs.
TEST_F(DeviceRegistration, ADeviceLosesItsExemptionOnceItsRowOfTheDevicesTableGoesOrChanges)
{
    CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
    ASSERT_NE(nullptr, tables);
    tables->AllowUnlistedDevices(true);
    // Devices 17, 18 and 19 each lose their exemption through one of the edits below; 20 is left
    // alone and must keep its own throughout.
    for (int device : {17, 18, 19, 20})
        tables->SetDeviceEntryByID(device, L"right");
    // The guesses are spread over many listed devices, one wrong password each, so it is the
    // failures of the address that add up and not those of a single device.
    const int GUESSED = 100;
    for (int device = GUESSED; device < GUESSED + CLoginFailureLimiter::MAX_ADDRESS_FAILURES; ++device)
        tables->SetDeviceEntryByID(device, L"kept");
    g_ullLimiterClock = 1000000000000ULL;
    CLoginFailureLimiter* limiter = m_pHub->GetLoginFailureLimiter();
    limiter->SetClockSource(&LimiterClock);

    // A connection of its own identifies the device; whether it was let in.
    auto connects = [this](int device, const std::wstring& password) {
        CContextHarness peer(m_pHub, &m_logger);
        EXPECT_TRUE(peer.Feed(ConfigMessage(device, password)));
        // Read before the disconnect, which takes the device away again. Each call must leave the
        // device unregistered, or the next one would find it there and report it as let in
        // although it was refused.
        bool in = m_pHub->HasDevice(device);
        peer->Disconnect();
        EXPECT_FALSE(m_pHub->HasDevice(device));
        return in;
    };
    // These successful logins make the four devices known at the address, so they have to come
    // before the guessing starts.
    for (int device : {17, 18, 19, 20})
        ASSERT_TRUE(connects(device, L"right")) << device;
    {
        CContextHarness guesser(m_pHub, &m_logger);
        for (int device = GUESSED; device < GUESSED + CLoginFailureLimiter::MAX_ADDRESS_FAILURES; ++device)
            ASSERT_TRUE(guesser.Feed(ConfigMessage(device, L"wrong")));
    }
    // Makes sure the address is really blocked; without that the successful connections below
    // would prove nothing.
    ASSERT_EQ(1, m_logger.Count(L"Too many failed device identifications from the address"));
    // This device sends its right password but has only failed from here so far, so it is not
    // exempt and the block holds for it.
    EXPECT_FALSE(connects(GUESSED, L"kept"));
    for (int device : {17, 18, 19, 20})
        EXPECT_TRUE(connects(device, L"right")) << device;

    struct SCase
    {
        const char* m_szEdit;
        std::function<void()> m_fnEdit;
        int m_iDevice;
        const wchar_t* m_wszPassword; // what the device then sends
    } cases[] = {
        {"removed from the table", [&]() { ASSERT_TRUE(tables->RemoveDeviceEntryByID(17)); }, 17, L"any"},
        {"its password changed", [&]() { tables->SetDeviceEntryByID(18, L"new"); }, 18, L"new"},
        {"a settings restore changed its row",
         [&]() {
             // The tables as they are, but for the row of device 19.
             CEasyXML saved;
             // The tables are written as a child element of a root, so the round trip needs a
             // document with a root of its own on both sides.
             CEasyXMLNode root = saved.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
             tables->ToXML(root);
             CAccessPermissionTables copy;
             CEasyXMLNode element = root.GetChildByName(L"vuz:AccessPermissionTables");
             copy.FromXML(element);
             // The copy matches the live tables but for this one password. Loading it back touches
             // every row, yet only device 19 may lose its exemption; device 20, whose row comes
             // back the same, must keep it.
             copy.SetDeviceEntryByID(19, L"restored");
             CEasyXML restored;
             CEasyXMLNode restoredRoot = restored.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
             copy.ToXML(restoredRoot);
             CEasyXMLNode restoredTables = restoredRoot.GetChildByName(L"vuz:AccessPermissionTables");
             tables->FromXML(restoredTables);
         },
         19, L"restored"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szEdit);
        // The edits run one after another on the same tables and the clock does not move, so the
        // block is still in force in each case.
        c.m_fnEdit();
        // The password sent fits the edited table: the new one for 18 and 19, while 17 has no row
        // left and unlisted devices are allowed. The refusal therefore comes from the block and
        // not from a wrong password.
        EXPECT_FALSE(connects(c.m_iDevice, c.m_wszPassword));
        EXPECT_TRUE(connects(20, L"right"));
    }

    // Once the block ends the device gets in again, and is known there again.
    g_ullLimiterClock += 1000ULL * CLoginFailureLimiter::BLOCK_TIME;
    EXPECT_TRUE(connects(18, L"new"));
    limiter->SetClockSource(nullptr);
}

TEST_F(DeviceRegistration, ALinkOpenedByTheServerSkipsThePasswordCheckButKeepsNoPasswordInItsRecords)
{
    CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
    ASSERT_NE(nullptr, tables);
    tables->AllowUnlistedDevices(false); // would refuse the device on an accepted connection
    // The in-process monitors (they write the device's cache files) never see the passwords.
    CRecordsHandler* handler = new AutoDeleteThreadObjectImpl<CRecordsHandler>();
    CStickyScope handlerScope(handler);
    // Registered before the link sends anything, so the handler sees the configuration from the
    // start.
    m_pHub->RegisterMonitorHandler(handler);

    // The connection and its context are set up by hand instead of through the harness, to give
    // the context the parameters of a link opened by the server. Each gets a reference here that
    // is released at the end of the test.
    contexttest::CCountedMemoryConnection* connection = new contexttest::CCountedMemoryConnection();
    connection->AddRef();
    contexttest::CCountedContext* link = new contexttest::CCountedContext();
    link->AddRef();
    link->SetTCPContextParameters(m_pHub, connection, false, "127.0.0.1", "127.0.0.1", 40001, false, &m_logger,
                                  nullptr, ECF_VUZ_XML, false);
    {
        CStickyScope linkScope(link);
        SConnectionChannelContext* channel = link->GetChannelContext(0);
        // The message is put straight into the channel context and handled from there, so no bytes
        // have to pass through the connection.
        channel->m_sMessageText = ConfigMessage(40, L"kept", L"9876");
        ASSERT_TRUE(link->HandleXML(channel));
        ASSERT_TRUE(m_pHub->HasDevice(40));
        CCaptureDeviceConfiguration configuration;
        ASSERT_TRUE(m_pHub->GetDeviceConfig(40, configuration));
        EXPECT_TRUE(configuration.m_wsPassword.empty());
        EXPECT_TRUE(configuration.m_wsSMSCommandAuthCode.empty());
        // The in-process monitors do get the configuration, and the missing " secret" shows that
        // both passwords were removed first. The remote monitors, checked next, get nothing.
        EXPECT_EQ(std::vector<std::string>{"configuration 40"}, handler->Noted());
        EXPECT_TRUE(m_pHub->Sent().empty()); // the monitors are not told

        // The status of such a device is not forwarded, its rules and status extension are.
        channel->m_sMessageText = StatusMessage(40, L"Remote");
        ASSERT_TRUE(link->HandleXML(channel));
        EXPECT_TRUE(m_pHub->Sent().empty());
        channel->m_sMessageText = RulesMessage(40);
        ASSERT_TRUE(link->HandleXML(channel));
        channel->m_sMessageText = ExtensionMessage(40);
        ASSERT_TRUE(link->HandleXML(channel));
        std::vector<std::string> sent = m_pHub->Sent();
        ASSERT_EQ(2u, sent.size());
        EXPECT_EQ(RulesMessage(40), sent[0]);
        EXPECT_EQ(ExtensionMessage(40), sent[1]);
        // The hub has to let go of the context while it still exists, so this comes before the
        // scope ends and the last references are released.
        m_pHub->HandleConnectionTermination(*link);
        EXPECT_FALSE(m_pHub->HasDevice(40));
    }
    link->Release();
    connection->Release();
}

TEST_F(DeviceRegistration, InputPortsInAlarmCountPortsAwayFromTheirDefault)
{
    EXPECT_EQ(0, m_pHub->GetNumDeviceInputPortsInAlarmState(17)); // not connected
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = 17;
    // The defaults are 0, 1, 0 and the values 1, 1 and none. Port 0 is away from its default, port
    // 1 has the value 1 but that is its default, and port 2 has nothing to compare, so one port is
    // in alarm.
    configuration.m_vInputPorts.resize(3);
    configuration.m_vInputPorts[0].m_iDefaultValue = 0;
    configuration.m_vInputPorts[1].m_iDefaultValue = 1;
    configuration.m_vInputPorts[2].m_iDefaultValue = 0;
    CCaptureDeviceStatus status;
    status.m_iDeviceID = 17;
    status.m_vInputPorts.resize(2); // the third port has no value
    status.m_vInputPorts[0].m_iValue = 1;
    status.m_vInputPorts[1].m_iValue = 1;
    std::string configText;
    std::string statusText;
    mu::CreateXMLMessageString(configuration, configText);
    mu::CreateXMLMessageString(status, statusText);
    CContextHarness device(m_pHub, &m_logger);
    // The configuration goes first: it registers the device, and a status ahead of it would be
    // refused.
    ASSERT_TRUE(device.Feed(configText + statusText));
    EXPECT_EQ(1, m_pHub->GetNumDeviceInputPortsInAlarmState(17));
}

TEST_F(DeviceRegistration, TwoConnectionsRegisteringAtOnceShareOneChannel)
{
    // Which thread gets there first varies from run to run, so the race is repeated; each round
    // uses a new device, 100 to 119, and starts without a channel.
    const int rounds = 20;
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE(round);
        CContextHarness a(m_pHub, &m_logger);
        CContextHarness b(m_pHub, &m_logger);
        int device = 100 + round;
        std::thread ta([&] { a.Feed(ConfigMessage(device)); });
        std::thread tb([&] { b.Feed(ConfigMessage(device)); });
        // Both threads must be done before anything is counted, and they use the harnesses and the
        // identifier of this round by reference.
        ta.join();
        tb.join();
        // Had each thread made a channel of its own, one would have replaced the other and a
        // connection would be missing from the count.
        EXPECT_EQ(2, m_pHub->GetNumDeviceConnections(device));
        // One connection event per device: after the round with index 4 there are 5, and a second
        // event for the same device would make it 6.
        EXPECT_EQ(static_cast<size_t>(round + 1), m_pHub->Connected().size());
        m_pHub->HandleConnectionTermination(*a.Context());
        m_pHub->HandleConnectionTermination(*b.Context());
        // Both connections were held by the one channel, so ending both leaves nothing of the
        // device behind.
        EXPECT_FALSE(m_pHub->HasDevice(device));
    }
}

} // namespace
