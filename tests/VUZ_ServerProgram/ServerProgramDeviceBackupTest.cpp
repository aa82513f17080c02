// The automatic backup of a device's recordings on the real server: the administrator, with
// curl as the browser, adds the device's backup on the administration pages (or the settings
// file holds it); the device, written in the test, answers the server's list requests
// (command 35, "Media Files List") from a folder tree of MP4 recordings that ffmpeg made, and
// serves the files asked for in blocks. The recordings arrive in the device's folder of the
// downloads tree whole (ffprobe and ffmpeg read them without an error), each directory's
// transfer list beside them, and the page shows the pass resting at its end. A device with a
// sleep action is sent to sleep only once the pass has ended.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Storage/DeviceTransferTestSupport.h"
#include "Support/DeviceRecordMessages.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MonitorMessage.h"
#include "Wire/XMLMessageEnvelope.h"

using namespace servertest;

namespace
{

const int DEVICE = 7;
// MD5 of "secret", upper-case hexadecimal.
const char SECRET_HASH[] = "5EBE2294ECD0E0F08EAB7690D2A6EE69";
const std::string BASE = "http://127.0.0.1:" + std::to_string(TCP_PORT) + "/admin/";
const std::string ORIGIN = "-H 'Origin: http://127.0.0.1:" + std::to_string(TCP_PORT) + "' ";

// Downloads split per device; the administrator's password is "secret"; the other records
// given are added as they are.
std::string Parameters(const std::string& recordings, const std::string& downloads, const std::string& more = "")
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    CMediaRecorderConfiguration recorder;
    recorder.SetRootDir(std::wstring(recordings.begin(), recordings.end()));
    recorder.SetDownloadsRoot(std::wstring(downloads.begin(), downloads.end()));
    recorder.m_bSeparateDownloadsDeviceFolders = true;
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    recorder.ToXML(root);
    CEasyXMLNode admin = root.AppendChild(L"vuz:ServerAdminSettings", g_wszProductNamespaceURI);
    admin.AppendChild(L"vuz:AdminPasswordHash", g_wszProductNamespaceURI).SetTextValue(std::string(SECRET_HASH));
    std::string text;
    document.GetXML(text);
    size_t end = text.rfind("</vuz:ServerParameters>");
    if (end != std::string::npos)
        text.insert(end, more);
    return text;
}

std::string Curl(SServerInstance& instance, const std::string& arguments)
{
    std::string jar = instance.m_folder.Path("cookies.txt");
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 -b " + jar + " -c " + jar +
                   " " + arguments + " 2>&1");
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The session's request token after a login (empty on failure).
std::string AdminLogIn(SServerInstance& instance)
{
    if (!Has(Curl(instance, "-d 'password=secret' " + BASE + "login"), "url=main_menu"))
        return std::string();
    std::string page = Curl(instance, BASE + "change_password_page");
    size_t at = page.find("name='token' value='");
    return at == std::string::npos ? std::string() : page.substr(at + 20, 32);
}

// Retries the page until it holds the text or the time passes.
std::string WaitForPage(SServerInstance& instance, const std::string& page, const std::string& part,
                        int seconds = 20)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string reply;
    while (std::chrono::steady_clock::now() < deadline)
    {
        reply = Curl(instance, BASE + page);
        if (Has(reply, part))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return reply;
}

// The streams' kinds and packet counts as ffprobe reads them, errors included.
std::string Probe(const std::string& path)
{
    return Capture("ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 '" +
                   path + "' 2>&1");
}

std::string Description(int device, const std::string& start)
{
    return "<vuz:MediaFileDescription xmlns:vuz=\"http://www.zededer.com/vuz\" vuz:LocalDevice=\"True\">"
           "<vuz:MediaFileExtension>.mp4</vuz:MediaFileExtension><vuz:DeviceID>" +
           std::to_string(device) + "</vuz:DeviceID><vuz:StartingTime>" + start +
           "</vuz:StartingTime><vuz:MediaFileType>Video File</vuz:MediaFileType></vuz:MediaFileDescription>";
}

SMonitorMessage::SMediaFile Entry(EMediaFileType type, const std::wstring& name, const std::wstring& start = L"")
{
    SMonitorMessage::SMediaFile file;
    file.m_emftMediaFileType = type;
    file.m_wsName = name;
    file.m_iDeviceID = DEVICE;
    if (type != MFT_FILES_FOLDER)
    {
        file.m_wsMediaFileExtension = L".mp4";
        file.m_wsStartingTime = start;
        file.m_wsEndingTime = start;
    }
    return file;
}

// The device's side of the list requests: each command 35 in what the server sent is
// answered with the list of its directory, along the command's monitors chain.
class CListAnswers
{
public:
    CListAnswers(downloadtest::CDeviceClient& device,
                 std::map<std::wstring, std::vector<SMonitorMessage::SMediaFile>> tree)
        : m_device(device), m_tree(std::move(tree))
    {
    }

    void AnswerNew()
    {
        const std::string& text = m_device.Messages();
        for (;;)
        {
            size_t at = text.find("\"Get Recordings List\"", m_stCursor);
            if (at == std::string::npos)
                return;
            size_t start = text.rfind("<vuz:CaptureDeviceCommand", at);
            size_t end = text.find("</vuz:CaptureDeviceCommand>", at);
            if (start == std::string::npos || end == std::string::npos)
                return;
            m_stCursor = end;
            std::string element = text.substr(start, end - start);
            std::string chain = Attribute(element, "vuz:MonitorsChain");
            std::string directory = Child(element, "vuz:Directory");
            m_vAsked.push_back(directory);
            SMonitorMessage list;
            list.m_emtType = SMonitorMessage::MT_MEDIA_FILES_LIST;
            list.m_iDeviceID = DEVICE;
            list.m_wsMonitorsChain = std::wstring(chain.begin(), chain.end());
            list.m_wsDirectory = std::wstring(directory.begin(), directory.end());
            list.m_vMediaFiles = m_tree[list.m_wsDirectory];
            std::string message;
            mu::CreateXMLMessageString(list, message);
            m_device.SendFramed(message);
        }
    }
    const std::vector<std::string>& Asked() const { return m_vAsked; }

private:
    static std::string Attribute(const std::string& element, const std::string& name)
    {
        size_t at = element.find(name + "=\"");
        if (at == std::string::npos)
            return std::string();
        at += name.size() + 2;
        return element.substr(at, element.find('"', at) - at);
    }
    static std::string Child(const std::string& element, const std::string& name)
    {
        size_t at = element.find("<" + name + ">");
        if (at == std::string::npos)
            return std::string();
        at += name.size() + 2;
        return element.substr(at, element.find("</" + name + ">", at) - at);
    }

    downloadtest::CDeviceClient& m_device;
    std::map<std::wstring, std::vector<SMonitorMessage::SMediaFile>> m_tree;
    size_t m_stCursor = 0;
    std::vector<std::string> m_vAsked;
};

// The device's tree: the top holds the folder 2026, which holds one recording and the folder
// 05 with another.
const std::string FIRST = "2026/10_00_00_0001_1";
const std::string SECOND = "2026/05/11_00_00_0002_1";
const std::string LOCAL = "Data/Downloads/Device 7/";

std::map<std::wstring, std::vector<SMonitorMessage::SMediaFile>> Tree()
{
    return {
        {L"", {Entry(MFT_FILES_FOLDER, L"2026")}},
        {L"2026",
         {Entry(MFT_FILES_FOLDER, L"05"), Entry(MFT_MIXED_FILE, L"10_00_00_0001_1", L"2026/05/07 10:00:00")}},
        {L"2026/05", {Entry(MFT_MIXED_FILE, L"11_00_00_0002_1", L"2026/05/07 11:00:00")}},
    };
}

// The device's recordings (MP4 made by ffmpeg with their descriptions) and the settings; the
// server started.
void StartWithRecordings(SServerInstance& instance, const std::string& moreParameters = "")
{
    filetest::CScratchFolder& folder = instance.m_folder;
    for (const char* name : {"Data", "Data/Recordings", "Data/Downloads", "device", "device/2026", "device/2026/05"})
        ASSERT_TRUE(folder.MakeFolder(name)) << name;
    for (const std::string& recording : {FIRST, SECOND})
    {
        std::string made = Capture("ffmpeg -v error -y -f lavfi -i testsrc=duration=2:size=160x120:rate=10 "
                                   "-f lavfi -i sine=duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac '" +
                                   folder.Path("device/" + recording + ".mp4") + "' 2>&1");
        ASSERT_TRUE(made.empty()) << made;
        ASSERT_TRUE(folder.WriteFile("device/" + recording + ".mfd", Description(DEVICE, "2026/05/07 10:00:00")));
    }
    ASSERT_TRUE(folder.WriteFile(
        "Data/ServerParameters.xml",
        Parameters(folder.Path("Data/Recordings"), folder.Path("Data/Downloads"), moreParameters)));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
}

// What the device saw of one pass.
struct SDeviceRun
{
    bool m_bConnected = false;
    bool m_bServed = false;
    std::vector<std::string> m_vAsked;
    // The server's messages to the device before the pass ended, and after it.
    std::string m_sDuringPass;
    std::string m_sAfterPass;
};

// The device connects over WiFi (configuration, status, status extension), the test's steps
// run, then the device answers the lists and serves the files until the pass has ended (the
// top list asked for the third time); it then reads on until the condition holds on what the
// server sent after the pass (or a few seconds passed).
SDeviceRun RunDevice(SServerInstance& instance, const std::function<void()>& steps,
                     const std::function<bool(const std::string&)>& afterPass)
{
    SDeviceRun run;
    bool ran = instance.m_ns.RunInside([&]() {
        downloadtest::CDeviceClient device(TCP_PORT);
        if (!device.Connected())
            return;
        SMaintenanceMessage attributes;
        attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        attributes.m_wsApplicationName = L"Device Program";
        attributes.m_etlpTransportProtocol = ETLP_TCP;
        std::string text;
        mu::CreateXMLMessageString(attributes, text);
        CCaptureDeviceStatusExtension extension;
        extension.m_iDeviceID = DEVICE;
        extension.m_enitConnectionType = ENIT_WIFI;
        std::string extensionText;
        mu::CreateXMLMessageString(extension, extensionText);
        run.m_bConnected = device.SendFramed(text) && device.SendFramed(devicetest::ConfigMessage(DEVICE)) &&
                           device.SendFramed(devicetest::StatusMessage(DEVICE, L"Field unit <7>")) &&
                           device.SendFramed(extensionText);
        if (!run.m_bConnected)
            return;
        steps();
        CListAnswers lists(device, Tree());
        downloadtest::CDeviceFileServer files(device, instance.m_folder.Path("device"), DEVICE);
        run.m_bServed = files.Serve([&]() {
            lists.AnswerNew();
            return lists.Asked().size() >= 5;
        });
        run.m_vAsked = lists.Asked();
        size_t passEnd = device.Messages().size();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!afterPass(device.Messages().substr(passEnd)) && std::chrono::steady_clock::now() < deadline)
        {
            downloadtest::SReceivedPacket packet;
            device.Next(packet, 50);
        }
        run.m_sDuringPass = device.Messages().substr(0, passEnd);
        run.m_sAfterPass = device.Messages().substr(passEnd);
    });
    EXPECT_TRUE(ran);
    return run;
}

// Each recording whole in the device's folder of the downloads tree, its transfer list beside
// it, nothing left half fetched.
void ExpectRecordingsFetched(SServerInstance& instance)
{
    filetest::CScratchFolder& folder = instance.m_folder;
    for (const std::string& recording : {FIRST, SECOND})
    {
        SCOPED_TRACE(recording);
        std::string fetched = folder.Path(LOCAL + recording + "_Device.mp4");
        ASSERT_EQ(0, access(fetched.c_str(), F_OK)) << Capture("find '" + folder.Path("Data/Downloads") + "'");
        EXPECT_TRUE(folder.ReadFile(LOCAL + recording + "_Device.mp4") == folder.ReadFile("device/" + recording + ".mp4"));
        EXPECT_EQ(0, access(folder.Path(LOCAL + recording + "_Device.mfd").c_str(), F_OK));
        EXPECT_EQ("", Capture("ffmpeg -v error -i '" + fetched + "' -f null - 2>&1"));
        // Every packet of both streams is read, as from the device's own file.
        std::string probe = Probe(fetched);
        EXPECT_TRUE(Has(probe, "video,20\n")) << probe;
        EXPECT_TRUE(Has(probe, "audio,")) << probe;
        EXPECT_EQ(Probe(folder.Path("device/" + recording + ".mp4")), probe);
    }
    EXPECT_EQ("10_00_00_0001_1.mp4\r\n", folder.ReadFile(LOCAL + "2026/transfers_list_7.txt"));
    EXPECT_EQ("11_00_00_0002_1.mp4\r\n", folder.ReadFile(LOCAL + "2026/05/transfers_list_7.txt"));
    EXPECT_NE(0, access(folder.Path(LOCAL + "transfers_list_7.txt").c_str(), F_OK));
    EXPECT_EQ("", Capture("find '" + folder.Path("Data/Downloads") + "' -name '*.partial'"));
}

const std::vector<std::string> PASS = {"", "2026", "2026/05", "2026", ""};

} // namespace

// Label "threads": ServerProgramDeviceBackup.*
TEST(ServerProgramDeviceBackup, ADevicesRecordingsArriveWholeWithTheirTransferLists)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_NO_FATAL_FAILURE(StartWithRecordings(instance));
    std::string token;
    std::string form;
    std::string stored;
    std::vector<std::string> refusals;
    std::string resting;
    SDeviceRun run = RunDevice(
        instance,
        [&]() {
            // The administrator adds the backup of the connected device: WiFi, older files first.
            token = AdminLogIn(instance);
            if (token.empty())
                return;
            form = WaitForPage(instance, "edit_device_backup", "<option value='7'");
            for (const char* fields : {"ena=1", "devid=0&ena=1", "devid=x"})
                refusals.push_back(Curl(instance, ORIGIN + "-d '" + fields + "&token=" + token + "' " + BASE +
                                                      "set_device_backup_attributes"));
            stored = Curl(instance, ORIGIN + "-d 'devid=7&ena=1&iface=3&download_order=0&token=" + token + "' " +
                                        BASE + "set_device_backup_attributes");
        },
        // While the device is still connected, the page shows it resting after its pass.
        [&](const std::string&) {
            resting = Curl(instance, BASE + "device_backup_settings");
            return Has(resting, "<td>Resting</td>");
        });
    ASSERT_TRUE(run.m_bConnected);
    ASSERT_EQ(32u, token.size());
    EXPECT_TRUE(Has(form, "<option value='7'>Field unit &lt;7&gt;</option>")) << form;
    EXPECT_TRUE(Has(form, "<option value='3'>WiFi</option>")) << form;
    ASSERT_EQ(3u, refusals.size());
    EXPECT_TRUE(Has(refusals[0], "<h1>Error: Missing device identifier</h1>")) << refusals[0];
    for (size_t i = 1; i < refusals.size(); ++i)
        EXPECT_TRUE(Has(refusals[i], "<h1>Error: Invalid device identifier</h1>")) << refusals[i];
    EXPECT_TRUE(Has(stored, "url=device_backup_settings")) << stored;
    EXPECT_TRUE(run.m_bServed);
    EXPECT_EQ(PASS, run.m_vAsked);

    EXPECT_TRUE(Has(resting, "<tr><td>7</td><td>Field unit &lt;7&gt;</td><td>Yes</td><td>WiFi</td><td>Resting</td>"))
        << resting;
    // Gone, the device's backup is inactive.
    std::string page = WaitForPage(instance, "device_backup_settings", "<td>Inactive</td>");
    EXPECT_TRUE(Has(page, "<td>WiFi</td><td>Inactive</td>")) << page;
    ExpectRecordingsFetched(instance);
    EXPECT_TRUE(Has(instance.m_server.DataFile("ServerParameters.xml"), "vuz:Interface=\"WiFi\""));

    // The entry is removed with the session's token.
    EXPECT_TRUE(Has(Curl(instance, BASE + "cancel_device_backup?devid=7"), "403 Forbidden"));
    EXPECT_TRUE(Has(Curl(instance, "'" + BASE + "cancel_device_backup?devid=7&token=" + token + "'"),
                    "url=device_backup_settings"));
    EXPECT_TRUE(Has(Curl(instance, BASE + "device_backup_settings"), "No devices were found in the device backup map."));
    StopAndReadLogs(instance);
}

// A device with a sleep action and a backup in the settings file: its first status
// extension starts the backup, which holds the sleep command back until the pass has ended;
// then the device is sent to sleep.
TEST(ServerProgramDeviceBackup, TheSleepCommandWaitsForTheEndOfThePass)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_NO_FATAL_FAILURE(StartWithRecordings(
        instance, "<vuz:SleepManagementActions><vuz:SleepManagementAction vuz:DeviceID=\"7\" vuz:Type=\"Repeating\" "
                  "vuz:Minutes=\"30\"/></vuz:SleepManagementActions><vuz:DeviceBackupSettings>"
                  "<vuz:BackupDeviceEntry vuz:DeviceID=\"7\" vuz:Interface=\"WiFi\"/></vuz:DeviceBackupSettings>"));
    const std::string sleep = "\"Sleep Minutes\"";
    SDeviceRun run = RunDevice(instance, []() {}, [&](const std::string& after) { return Has(after, sleep); });
    ASSERT_TRUE(run.m_bConnected);
    EXPECT_TRUE(run.m_bServed);
    EXPECT_EQ(PASS, run.m_vAsked);
    EXPECT_FALSE(Has(run.m_sDuringPass, sleep)) << run.m_sDuringPass;
    EXPECT_TRUE(Has(run.m_sAfterPass, sleep)) << run.m_sAfterPass;
    ExpectRecordingsFetched(instance);
    StopAndReadLogs(instance);
    // The device's name came with its status; the command was counted.
    std::string saved = instance.m_server.DataFile("ServerParameters.xml");
    EXPECT_TRUE(Has(saved, "vuz:Name=\"Field unit &lt;7&gt;\"")) << saved;
    EXPECT_TRUE(Has(saved, "vuz:NumShutdowns=\"1\"")) << saved;
    // The sleep asked whether the device was being backed up.
    std::string recorded = instance.m_server.DataFile("ServerLog.xml");
    EXPECT_TRUE(Has(recorded, "Device Backup Check")) << recorded.substr(0, 4000);
}
