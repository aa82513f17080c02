// The locations summary of the device location map: connected devices the asker may see at
// the passive level, in device order, with the attributes their fix's flags allow.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/DeviceLocationMap.h"
#include "Registry/MonitorChannelsMap.h"
#include "Registry/MonitorTestSupport.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/DeviceRecordMessages.h"
#include "Support/KeepingLogger.h"
#include "Wire/LocationPacket.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using contexttest::CContextHarness;

// Builds the status message as XML text, the form in which the fixture feeds it to a device's
// connection. Name and IMEI may be empty, which the tests use to see the attribute left out.
std::string StatusWithIMEI(int device, const std::wstring& name, const std::wstring& imei)
{
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    status.m_wsDeviceName = name;
    status.m_wsModemIMEI = imei;
    std::string text;
    mu::CreateXMLMessageString(status, text);
    return text;
}

// Position and height are filled in whatever the flags say. An attribute missing from the summary
// is therefore the work of the flags, not of an absent value.
SLocationPacket Fix(int device, unsigned int flags, unsigned int globalTime = 0)
{
    SLocationPacket location;
    location.m_uiDeviceID = static_cast<unsigned int>(device);
    location.m_uiFlags = flags;
    location.m_dLatitude = 32.1;
    location.m_dLongitude = -34.8;
    location.m_dHeight = 12.5;
    location.m_uiGlobalTime = globalTime;
    return location;
}

// Joins two separate sources: devices connect to the hub through their own harness, while fixes go
// straight into the fixture's own map. The summary is asked of that map, which is handed the hub
// and its permission tables, so a test can vary connection, permission and fix independently.
class DeviceLocationSummary : public ::testing::Test
{
protected:
    // The hub is given the logger, which is declared before it and is therefore already
    // constructed here.
    DeviceLocationSummary() : m_Hub(m_Logger) {}
    // The body runs before the members are destroyed, so the monitor channels are unbound and
    // released while their contexts and the hub still exist.
    ~DeviceLocationSummary() override
    {
        for (CMonitorChannel* channel : m_vMonitors)
        {
            monitortest::Unbind(channel);
            channel->Release();
        }
        if (Hub()->GetMonitorChannelsMap())
            Hub()->GetMonitorChannelsMap()->LoseAllMonitors();
    }

    CMessagingProtocolManagement* Hub() { return m_Hub.Get(); }
    // The configuration goes in before the status, and the hub must know the device afterwards.
    // The harness stays in the vector, which keeps the connection alive for the rest of the test;
    // the returned pointer stays valid when more devices are added, because the vector holds
    // pointers and not the harnesses themselves. EXPECT is used because ASSERT cannot return from
    // a function with a result.
    CContextHarness* Device(int device, const std::wstring& name, const std::wstring& imei = L"")
    {
        m_vDevices.emplace_back(new CContextHarness(Hub(), &m_Logger));
        EXPECT_TRUE(m_vDevices.back()->Feed(devicetest::ConfigMessage(device)));
        EXPECT_TRUE(m_vDevices.back()->Feed(StatusWithIMEI(device, name, imei)));
        EXPECT_TRUE(Hub()->HasDevice(device));
        return m_vDevices.back().get();
    }
    // Does not involve the hub, so a fix can be stored for a device that never connected.
    void Store(const SLocationPacket& location)
    {
        bool isNew = false;
        m_Map.SetDeviceLocation(location, isNew);
    }
    // The summary's text without the namespace declarations.
    std::string Summary(CMessagingConnnectionContext* context = nullptr)
    {
        CEasyXML document;
        CEasyXMLNode root = document.AddRoot(L"vuz:Message", g_wszProductNamespaceURI);
        m_Map.ToXML(Hub(), context, Hub()->GetAccessPermissionTables(), root);
        std::string text;
        document.GetXML(text);
        size_t start = text.find("<vuz:LocationsSummary");
        size_t end = text.rfind("</vuz:Message>");
        // Cuts from the summary's opening tag up to the closing tag of the root. If either is
        // missing the whole document is returned, so that a failing test can print what was really
        // written.
        return start == std::string::npos || end == std::string::npos ? text : text.substr(start, end - start);
    }
    // Every "vuz:DeviceLocation" element of the summary, as written.
    std::vector<std::string> Locations(CMessagingConnnectionContext* context = nullptr)
    {
        std::vector<std::string> found;
        std::string text = Summary(context);
        // The space after the tag name keeps the enclosing "vuz:DeviceLocations" list from
        // matching. Each element is then copied through its "/>", whose two characters are the 2
        // in the length.
        for (size_t at = text.find("<vuz:DeviceLocation "); at != std::string::npos;
             at = text.find("<vuz:DeviceLocation ", at + 1))
            found.push_back(text.substr(at, text.find("/>", at) + 2 - at));
        return found;
    }

    // The order of the members matters: they are destroyed in reverse, so the contexts and devices
    // go before the hub and the logger they were given.
    testsupport::CKeepingLogger m_Logger{IBaseLogger::SEV_UNDEFINED};
    monitortest::CHub m_Hub;
    CDeviceLocationMap m_Map;
    std::vector<std::unique_ptr<CContextHarness>> m_vDevices;
    std::vector<std::unique_ptr<monitortest::CMonitorContext>> m_vContexts;
    // Plain pointers, each standing for a reference that the destructor releases.
    std::vector<CMonitorChannel*> m_vMonitors;
};

const unsigned int POSITION = SLocationPacket::LF_POSITION_VALID;
const unsigned int HEIGHT = SLocationPacket::LF_HEIGHT_VALID;
const unsigned int TIME = SLocationPacket::LF_GLOBAL_TIME_VALID;

} // namespace

TEST_F(DeviceLocationSummary, WithoutLocatedDevicesTheListIsEmpty)
{
    std::string text = Summary();
    EXPECT_NE(std::string::npos, text.find("<vuz:LocationsSummary")) << text;
    // An empty list is still written, as a self-closing element, rather than left out.
    EXPECT_NE(std::string::npos, text.find("<vuz:DeviceLocations/>")) << text;
    EXPECT_TRUE(Locations().empty());
}

// Each fix's flags choose its attributes; a global time below a day writes no date or time.
TEST_F(DeviceLocationSummary, TheFlagsChooseTheAttributes)
{
    struct SCase
    {
        const char* m_szName;
        SLocationPacket m_lpFix;
        std::string m_sExpected;
    };
    // The document model writes attributes in name order.
    const SCase cases[] = {
        {"position only", Fix(7, POSITION),
         "<vuz:DeviceLocation vuz:DeviceID=\"7\" vuz:IMEI=\"357\" vuz:Latitude=\"32.100000\" "
         "vuz:Longitude=\"-34.800000\" vuz:Name=\"Van\"/>"},
        {"height", Fix(7, HEIGHT),
         "<vuz:DeviceLocation vuz:DeviceID=\"7\" vuz:Height=\"12.5\" vuz:IMEI=\"357\" vuz:Name=\"Van\"/>"},
        {"time of day only", Fix(7, TIME, 86399),
         "<vuz:DeviceLocation vuz:DeviceID=\"7\" vuz:IMEI=\"357\" vuz:Name=\"Van\"/>"},
        {"one full day", Fix(7, TIME, 86400),
         "<vuz:DeviceLocation vuz:DeviceID=\"7\" vuz:GlobalDate=\"1970/01/02\" vuz:GlobalTime=\"00:00:00\" "
         "vuz:IMEI=\"357\" vuz:Name=\"Van\"/>"},
        {"a global time without its flag", Fix(7, POSITION | HEIGHT, 1700000000),
         "<vuz:DeviceLocation vuz:DeviceID=\"7\" vuz:Height=\"12.5\" vuz:IMEI=\"357\" vuz:Latitude=\"32.100000\" "
         "vuz:Longitude=\"-34.800000\" vuz:Name=\"Van\"/>"},
        {"everything", Fix(7, POSITION | HEIGHT | TIME, 1700000000),
         "<vuz:DeviceLocation vuz:DeviceID=\"7\" vuz:GlobalDate=\"2023/11/14\" vuz:GlobalTime=\"22:13:20\" "
         "vuz:Height=\"12.5\" vuz:IMEI=\"357\" vuz:Latitude=\"32.100000\" vuz:Longitude=\"-34.800000\" "
         "vuz:Name=\"Van\"/>"},
    };
    // One connected device serves all cases. Each case stores a new fix over the previous one, so
    // the summary holds a single element every time.
    Device(7, L"Van", L"357");
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.m_szName);
        Store(test.m_lpFix);
        std::vector<std::string> found = Locations();
        ASSERT_EQ(1u, found.size()) << Summary();
        // The whole element is compared, so an unexpected attribute fails too. For the times:
        // 86399 is one second short of a day and writes nothing, 86400 is midnight of 1970/01/02,
        // and 1700000000 is 19675 days and 80000 seconds, which gives 2023/11/14 22:13:20.
        EXPECT_EQ(test.m_sExpected, found[0]);
    }
}

// Devices in ascending order; an empty name or IMEI is left out; a device that disconnected
// keeps its entry but leaves the summary; a device whose position the public may not see
// (below "Location Aware") is left out without an asking connection.
TEST_F(DeviceLocationSummary, OnlyConnectedDevicesThePublicMaySeeAreListed)
{
    // Connected in descending order, and stored that way below, so the ascending order of the
    // summary cannot come from the order of arrival.
    Device(9, L"");
    CContextHarness* leaving = Device(8, L"Car", L"358");
    Device(7, L"Van");
    Device(6, L"Hidden");
    CAccessPermissionTables* tables = Hub()->GetAccessPermissionTables();
    // The table gets its size first, then entry 0 is filled. Device 6 alone has an entry; the
    // others are expected in the summary without one.
    tables->SetNumDefaultDeviceAccessPermissionEntries(1);
    tables->SetDefaultDeviceAccessPermissionEntry(0, 6, EDAL_LEVEL_AWARE);
    for (int device : {9, 8, 7, 6, 5})
        Store(Fix(device, POSITION));

    std::vector<std::string> found = Locations();
    // Five fixes give three elements: device 5 never connected and device 6 is below the level
    // needed.
    ASSERT_EQ(3u, found.size()) << Summary();
    EXPECT_EQ("<vuz:DeviceLocation vuz:DeviceID=\"7\" vuz:Latitude=\"32.100000\" vuz:Longitude=\"-34.800000\" "
              "vuz:Name=\"Van\"/>",
              found[0]);
    EXPECT_EQ("<vuz:DeviceLocation vuz:DeviceID=\"8\" vuz:IMEI=\"358\" vuz:Latitude=\"32.100000\" "
              "vuz:Longitude=\"-34.800000\" vuz:Name=\"Car\"/>",
              found[1]);
    EXPECT_EQ("<vuz:DeviceLocation vuz:DeviceID=\"9\" vuz:Latitude=\"32.100000\" vuz:Longitude=\"-34.800000\"/>",
              found[2]);

    // The connection is closed first and the hub told afterwards. The check that the hub no longer
    // has device 8 makes sure the shorter list is due to the disconnection.
    leaving->Context()->Disconnect();
    Hub()->HandleConnectionTermination(*leaving->Context());
    ASSERT_FALSE(Hub()->HasDevice(8));
    found = Locations();
    ASSERT_EQ(2u, found.size()) << Summary();
    SLocationPacket kept;
    // Asks the map directly, since the summary can no longer show whether the entry is still
    // there.
    EXPECT_TRUE(m_Map.FindDeviceLocation(8, kept));
}

// An asking connection sees the devices whose positions its users may see ("Location Aware").
TEST_F(DeviceLocationSummary, AnAskingConnectionSeesWhatItsUsersMaySee)
{
    SKIP_UNLESS_ACCESS_LEVELS_ANSWER();
    Device(7, L"Van");
    Device(8, L"Car");
    // The same user gets both devices, one just below the level that reveals a position and one at
    // it, so the level alone separates them.
    monitortest::SetUserLevels(*Hub()->GetAccessPermissionTables(),
                               {{L"watcher", 7, EDAL_LEVEL_AWARE}, {L"watcher", 8, EDAL_LEVEL_LOCATION_AWARE}});
    Store(Fix(7, POSITION));
    Store(Fix(8, POSITION));
    m_vContexts.emplace_back(new monitortest::CMonitorContext(Hub(), &m_Logger));
    CMonitorChannel* channel = monitortest::NewMonitor(m_vContexts.back()->Get(), {L"watcher"});
    // Noted here so that the destructor unbinds and releases the channel, also when an assertion
    // below ends the test early.
    m_vMonitors.push_back(channel);
    Hub()->GetMonitorChannelsMap()->AcceptNewMonitorChannel(channel);

    std::vector<std::string> found = Locations(m_vContexts.back()->Get());
    ASSERT_EQ(1u, found.size()) << Summary(m_vContexts.back()->Get());
    // A find result of 0 means the element starts with this text. The device number comes first
    // because attributes are written in name order, so the rest need not be spelled out.
    EXPECT_EQ(0u, found[0].find("<vuz:DeviceLocation vuz:DeviceID=\"8\""));
}
