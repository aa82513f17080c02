// What devices say of themselves, shown in the browser: devices named with markup, reporting
// positions and sending events whose texts carry markup too, on every page that shows device
// data, to a user and to the administrator (the scenario device_text). Nothing of the markup
// runs or loads, the names read as text; the user's monitor page lists the positions as text
// without its map library, shows the user's marker image, and drops a device that disconnects.

// Label "threads": ServerProgramDeviceText.*

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/BrowserScenario.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/LocationPacket.h"
#include "Wire/MaintenanceMessage.h"

#include "../Data/ExternalTools.h"

using namespace servertest;

namespace
{

// MD5 of "secret", the administrator's password.
const char SECRET_HASH[] = "5EBE2294ECD0E0F08EAB7690D2A6EE69";

// The devices of the scenario: each name tries another way into a page (the scenario holds the
// same texts), and all stand within a few hundred metres of one another.
struct SHostileDevice
{
    int m_iID;
    const wchar_t* m_pwszName;
    double m_dLatitude;
    double m_dLongitude;
};
const SHostileDevice DEVICES[] = {
    {7301, L"<img src=/pwned-1 onerror=window.__pwned=1>", 32.08, 34.78},
    {7302, L"<script>window.__pwned=2;fetch('/pwned-2')</script>", 32.081, 34.781},
    {7303, L"\"'><svg onload=window.__pwned=3><img src=/pwned-3>", 32.082, 34.782},
};
const wchar_t EVENT_TEXT[] = L"<img src=/pwned-4 onerror=window.__pwned=4>";
// The device that leaves when the scenario asks.
const int LEAVING_DEVICE = 7303;

// alice ("secret") administers the devices, which log in with "devpw"; events are recorded; the
// administrator's password is "secret".
std::string Parameters(const std::string& recordings)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
    tables.SetUserEntryByName(L"alice", L"secret", false);
    for (const SHostileDevice& device : DEVICES)
    {
        tables.SetDeviceEntryByID(device.m_iID, L"devpw");
        tables.AddUserDeviceAccessPermissionEntry(L"alice", device.m_iID, EDAL_LEVEL_ADMINISTRATIVE);
    }
    CMediaRecorderConfiguration recorder;
    recorder.SetRootDir(std::wstring(recordings.begin(), recordings.end()));
    recorder.m_bRecordEvents = true;
    recorder.m_bSeparateDeviceFolders = false;
    return AdminParametersText(tables, recorder, SECRET_HASH);
}

// A device program: it names itself, reports where it is, sends an event, and answers the
// server's test messages so that its connection stays up.
class CDeviceProgram
{
public:
    explicit CDeviceProgram(const SHostileDevice& device) : m_device(device) {}

    bool Register()
    {
        SMaintenanceMessage attributes;
        attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        attributes.m_wsApplicationName = L"Device Program";
        attributes.m_wsVersion = L"6.5.0.1";
        attributes.m_etlpTransportProtocol = ETLP_TCP;
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = m_device.m_iID;
        configuration.m_wsPassword = L"devpw";
        configuration.m_iNumVideoChannels = 1;
        CCaptureDeviceStatus status;
        status.m_iDeviceID = m_device.m_iID;
        status.m_wsDeviceName = m_device.m_pwszName;
        status.m_bCanSleep = true;
        status.m_vVideoChannels.resize(1);
        status.m_vVideoChannels[0].m_bEnabled = true;
        status.m_vVideoChannels[0].m_wsName = m_device.m_pwszName;
        SCaptureDeviceEvent event;
        event.m_eetType = SCaptureDeviceEvent::ET_USER_EVENT;
        event.m_iDeviceID = m_device.m_iID;
        event.m_wsName = EVENT_TEXT;
        event.m_wsComment = EVENT_TEXT;
        return m_peer.Connected() &&
               m_peer.Send(Frame(Text(attributes)) + Frame(Text(configuration)) + Frame(Text(status))) &&
               ServerHasRead(m_peer) && SendFix() && m_peer.Send(Frame(Text(event))) && ServerHasRead(m_peer);
    }
    bool SendFix()
    {
        SLocationPacket location;
        location.m_uiDeviceID = static_cast<unsigned int>(m_device.m_iID);
        location.m_uiFlags = SLocationPacket::LF_POSITION_VALID;
        location.m_dLatitude = m_device.m_dLatitude;
        location.m_dLongitude = m_device.m_dLongitude;
        SBinaryPacketFields packet;
        packet.m_bPayloadInside = true;
        return packet.AllocateLocationPacket(location) &&
               m_peer.Send(Frame(std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength))));
    }
    // Reads what came and answers the test messages in it.
    void Answer()
    {
        m_peer.Read(0);
        const std::string test = "<vuz:MaintenanceMessage vuz:Type=\"Test Message\"/>";
        for (size_t at = m_peer.Text().find(test, m_stAnswered); at != std::string::npos;
             at = m_peer.Text().find(test, m_stAnswered))
        {
            m_stAnswered = at + test.size();
            SMaintenanceMessage received;
            received.m_emtType = SMaintenanceMessage::MMT_TEST_MESSAGE_RECEIVED;
            m_peer.Send(Frame(Text(received)));
        }
    }
    int ID() const { return m_device.m_iID; }
    bool Connected() const { return m_peer.Connected(); }
    void Close() { m_peer.Close(); }

private:
    SHostileDevice m_device;
    CPeer m_peer;
    size_t m_stAnswered = 0;
};

} // namespace

// The scenario walks the pages while the devices keep reporting; it asks for the leaving
// device's disconnection by a file in its input folder.
TEST(ServerProgramDeviceText, DeviceTextsReadAsTextOnEveryPage)
{
    SKIP_UNLESS_BROWSER();
    REQUIRE_TOOL("curl", "curl");
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.MakeFolder("scenario"));
    ASSERT_TRUE(
        instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(instance.m_folder.Path("Data/Recordings"))));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    // alice's marker image of the first device, drawn by the server's own builder.
    std::error_code error;
    std::filesystem::create_directories(instance.m_folder.Path("Data/Users/alice/DeviceImages"), error);
    ASSERT_FALSE(error) << error.message();
    std::string drawn = Capture("ip netns exec " + instance.m_ns.Name() + " curl -s --max-time 10 -o " +
                                instance.m_folder.Path("Data/Users/alice/DeviceImages/7301.png") +
                                " -w '%{http_code}' 'http://127.0.0.1:" + std::to_string(TCP_PORT) +
                                "/user/draw_image?name=circle&radius=10&fill=yes' 2>&1");
    ASSERT_EQ("200", drawn);

    std::vector<std::unique_ptr<CDeviceProgram>> devices;
    bool ran = instance.m_ns.RunInside([&]() {
        for (const SHostileDevice& device : DEVICES)
        {
            devices.emplace_back(new CDeviceProgram(device));
            ASSERT_TRUE(devices.back()->Register()) << device.m_iID;
        }
    });
    ASSERT_TRUE(ran);
    ASSERT_FALSE(HasFatalFailure());

    std::atomic<bool> done(false);
    std::string output;
    std::thread browser([&]() {
        output = RunBrowserScenario(instance, "device_text", instance.m_folder.Path("scenario"));
        done = true;
    });
    // The devices report again and again (the monitor page hears only the fixes made while it
    // is open); the leaving one goes when the scenario asks.
    const std::string leave = instance.m_folder.Path("scenario/disconnect");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!done && std::chrono::steady_clock::now() < deadline)
    {
        for (auto& device : devices)
        {
            if (!device->Connected())
                continue;
            if (device->ID() == LEAVING_DEVICE && access(leave.c_str(), F_OK) == 0)
            {
                device->Close();
                continue;
            }
            device->Answer();
            device->SendFix();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    browser.join();
    EXPECT_NE(std::string::npos, output.find("PASS device_text")) << output;
    devices.clear();
    StopAndReadLogs(instance);
}
