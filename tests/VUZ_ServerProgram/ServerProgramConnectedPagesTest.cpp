// The administration site's lists of who is connected and what is being transferred, on the
// real server with curl as the administrator's browser: devices announcing their versions and
// names, a monitor application's user, peers fetching a stored file; the lists follow them
// as they come and go, and reload themselves after a delay that grows with their rows.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/ExternalTools.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Storage/FileUploadTestSupport.h"
#include "VUZ_ServerProgram/BrowserScenario.h"
#include "VUZ_ServerProgram/RecordedMedia.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MediaPacket.h"

using namespace servertest;

namespace
{

// MD5 of "secret", upper-case hexadecimal.
const char SECRET_HASH[] = "5EBE2294ECD0E0F08EAB7690D2A6EE69";
const std::string BASE = "http://127.0.0.1:" + std::to_string(TCP_PORT) + "/admin/";
const char FILE_FOLDER[] = "2026/12 December/15";
const char FILE_NAME[] = "10_00_00_0001_1.raw";

// alice ("secret") may watch every device; peers without a user may fetch stored files; the
// administrator's password is "secret".
std::string Parameters(const std::string& recordings)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(true);
    tables.SetDefaultAccessLevel(EDAL_LEVEL_PASSIVE);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    CMediaRecorderConfiguration recorder;
    recorder.SetRootDir(std::wstring(recordings.begin(), recordings.end()));
    return AdminParametersText(tables, recorder, SECRET_HASH);
}

// curl inside the namespace with the instance's cookie jar: headers and body.
std::string Curl(SServerInstance& instance, const std::string& arguments)
{
    std::string jar = instance.m_folder.Path("cookies.txt");
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 -b " + jar + " -c " + jar +
                   " " + arguments + " 2>&1");
}

std::wstring Wide(const char* text)
{
    std::string narrow(text);
    return std::wstring(narrow.begin(), narrow.end());
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Logs the administrator in; false when the site did not take the password.
bool AdminLogIn(SServerInstance& instance)
{
    return Has(Curl(instance, "-d 'password=secret' " + BASE + "login"), "url=main_menu");
}

// The page again and again until the condition holds of it (or the seconds pass); the last one.
template <typename F> std::string PageWhen(SServerInstance& instance, const std::string& page, F condition,
                                           int seconds = 15)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string reply = Curl(instance, BASE + page);
    while (!condition(reply) && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        reply = Curl(instance, BASE + page);
    }
    return reply;
}

// The cells of the first table row that holds the part.
std::vector<std::string> RowWith(const std::string& page, const std::string& part)
{
    std::vector<std::string> cells;
    size_t at = page.find(part);
    if (at == std::string::npos)
        return cells;
    size_t begin = page.rfind("<tr>", at);
    size_t end = page.find("</tr>", at);
    for (size_t cell = page.find("<td>", begin); cell != std::string::npos && cell < end;
         cell = page.find("<td>", cell + 4))
        cells.push_back(page.substr(cell + 4, page.find("</td>", cell) - cell - 4));
    return cells;
}

// A device program: it announces its application, version and version number, then its
// configuration and its status with its name.
class CNamedDevice
{
public:
    CNamedDevice(int device, const std::wstring& name, int versionNumber)
        : m_iDevice(device), m_wsName(name), m_iVersionNumber(versionNumber)
    {
    }
    bool Register()
    {
        SMaintenanceMessage attributes;
        attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        attributes.m_wsApplicationName = L"Device Program";
        attributes.m_wsVersion = L"6.5.0.1";
        attributes.m_iVersionNumber = m_iVersionNumber;
        attributes.m_etlpTransportProtocol = ETLP_TCP;
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = m_iDevice;
        configuration.m_iNumVideoChannels = 1;
        return m_peer.Connected() &&
               m_peer.Send(Frame(Text(attributes)) + Frame(Text(configuration)) + Frame(Status())) &&
               ServerHasRead(m_peer);
    }
    std::string Status() const
    {
        CCaptureDeviceStatus status;
        status.m_iDeviceID = m_iDevice;
        status.m_wsDeviceName = m_wsName;
        status.m_vVideoChannels.resize(1);
        status.m_vVideoChannels[0].m_bEnabled = true;
        status.m_vVideoChannels[0].m_emcCodec = EMC_H264_VIDEO;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iFrameRate = 25;
        status.m_vAudioChannels.resize(1);
        status.m_vAudioChannels[0].m_bEnabled = true;
        status.m_vAudioChannels[0].m_emcCodec = EMC_AAC_AUDIO;
        status.m_vAudioChannels[0].m_iSampleRate = 44100;
        status.m_vAudioChannels[0].m_iNumChannels = 1;
        return Text(status);
    }
    // One whole video frame (first and last fragment) of channel 0.
    bool SendVideoFrame(unsigned int index) { return SendFrame(SCT_VIDEO_STREAM, index, 40000ULL * index); }
    // One whole audio frame of channel 0 at the time given.
    bool SendAudioFrame(unsigned int index, unsigned long long time) { return SendFrame(SCT_AUDIO_STREAM, index, time); }
    bool SendFrame(ESourceChannelType channel, unsigned int index, unsigned long long time)
    {
        std::string payload(600, static_cast<char>(index & 0xFF));
        SMediaPacket media;
        media.m_iDeviceID = m_iDevice;
        media.m_sctChannelType = channel;
        media.m_uiPacketIndex = index;
        media.m_uiFlags = 3;
        media.m_ullTimestamp = 1000000ULL + time;
        media.m_pPayload = &payload[0];
        media.m_iPayloadLength = static_cast<int>(payload.size());
        SBinaryPacketFields packet;
        packet.m_bPayloadInside = true;
        return packet.AllocateMediaPacket(media) &&
               m_peer.Send(Frame(std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength))));
    }
    CPeer& Peer() { return m_peer; }
    void Close() { m_peer.Close(); }

private:
    int m_iDevice;
    std::wstring m_wsName;
    int m_iVersionNumber;
    CPeer m_peer;
};

class ServerProgramConnectedPages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_INSTANCE_READY(m_instance);
        REQUIRE_TOOL("curl", "curl");
        ASSERT_TRUE(m_instance.m_folder.MakeFolder("Data"));
        std::string recordings = m_instance.m_folder.Path("Data/Recordings");
        ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(recordings)));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    }

    SServerInstance m_instance;
};

} // namespace

// The four lists need the administrator; with nothing connected each says so and reloads
// after 3 seconds. Devices and a user that connect are listed in identifier order with their
// addresses, escaped names and versions; a device that streams shows its received rate and
// frame rate; the lists lose the peers that leave and reload later for more rows.
TEST_F(ServerProgramConnectedPages, TheListsFollowTheDevicesAndUsersThatComeAndGo)
{
    struct
    {
        const char* m_pszPage;
        const char* m_pszEmpty;
    } pages[] = {
        {"connected_devices", "No connected devices found."},
        {"connected_users", "No connected users found."},
        {"file_uploads", "No file uploads found."},
        {"file_downloads", "No file downloads found."},
    };
    for (const auto& page : pages)
    {
        std::string reply = Curl(m_instance, BASE + page.m_pszPage);
        EXPECT_TRUE(Has(reply, std::string("url=login_page?redirect=") + page.m_pszPage)) << reply;
        EXPECT_FALSE(Has(reply, page.m_pszEmpty));
    }
    ASSERT_TRUE(AdminLogIn(m_instance));
    for (const auto& page : pages)
    {
        std::string reply = Curl(m_instance, BASE + page.m_pszPage);
        EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK")) << reply;
        EXPECT_TRUE(Has(reply, std::string("<p>") + page.m_pszEmpty + "</p>")) << reply;
        EXPECT_TRUE(Has(reply, "<meta http-equiv='refresh' content='3'/>")) << reply;
    }

    std::unique_ptr<CNamedDevice> devices[3];
    std::unique_ptr<CPeer> alice;
    bool ran = m_instance.m_ns.RunInside([&]() {
        devices[0].reset(new CNamedDevice(7301, L"Gate <b>\"one\"</b> & co", 0x06050001));
        devices[1].reset(new CNamedDevice(7300, L"Dock", 0x05000A02));
        devices[2].reset(new CNamedDevice(7302, L"P\u00e4rnu", 0));
        for (auto& device : devices)
            ASSERT_TRUE(device->Register());
        alice.reset(new CPeer());
        ASSERT_TRUE(LogIn(*alice, L"alice"));
    });
    ASSERT_TRUE(ran);
    ASSERT_FALSE(HasFatalFailure());

    std::string page = Curl(m_instance, BASE + "connected_devices");
    EXPECT_TRUE(Has(page, "<b>Total:</b> 3<")) << page;
    EXPECT_TRUE(Has(page, "content='4'")) << page;
    size_t first = page.find("<td>7300</td>");
    size_t second = page.find("<td>7301</td>");
    size_t third = page.find("<td>7302</td>");
    ASSERT_NE(std::string::npos, third) << page;
    EXPECT_TRUE(first < second && second < third) << page;
    std::vector<std::string> row = RowWith(page, "<td>7301</td>");
    ASSERT_EQ(9u, row.size()) << page;
    EXPECT_EQ("127.0.0.1", row[0]);
    EXPECT_EQ("Gate &lt;b&gt;&quot;one&quot;&lt;/b&gt; &amp; co", row[2]);
    EXPECT_EQ("6.5.0.1", row[3]);
    EXPECT_EQ("0", row[6]) << "no live stream, no frames";
    EXPECT_EQ("5.0.10.2", RowWith(page, "<td>7300</td>")[3]);
    EXPECT_EQ("P\xc3\xa4rnu", RowWith(page, "<td>7302</td>")[2]);
    EXPECT_FALSE(Has(page, "<b>\"one\""));

    page = Curl(m_instance, BASE + "connected_users");
    EXPECT_TRUE(Has(page, "<b>Total:</b> 1<")) << page;
    row = RowWith(page, "<td>alice</td>");
    ASSERT_EQ(4u, row.size()) << page;
    EXPECT_EQ("127.0.0.1", row[0]);

    // alice watches and listens to a device, which then streams 25 pictures and 50 audio
    // frames a second: its row shows what came in the last second, the pictures' frame rate
    // without the audio frames.
    for (ESourceChannelType media : {SCT_VIDEO_STREAM, SCT_AUDIO_STREAM})
    {
        SCaptureDeviceCommand start;
        start.m_ectType = SCaptureDeviceCommand::CT_START_STREAMING;
        start.m_iDeviceID = 7300;
        start.m_sctMediaType = media;
        start.m_iIndex = 0;
        ASSERT_TRUE(alice->Send(Frame(Text(start))));
    }
    ASSERT_TRUE(devices[1]->Peer().WaitForText("Start Streaming")) << devices[1]->Peer().Text();
    std::atomic<bool> streaming{true};
    std::thread streamer([&]() {
        for (unsigned int index = 0; streaming && devices[1]->SendVideoFrame(index) &&
                                     devices[1]->SendAudioFrame(2 * index, 40000ULL * index) &&
                                     devices[1]->SendAudioFrame(2 * index + 1, 40000ULL * index + 20000ULL);
             ++index)
        {
            alice->Read(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    page = PageWhen(m_instance, "connected_devices", [](const std::string& reply) {
        std::vector<std::string> cells = RowWith(reply, "<td>7300</td>");
        // The first period of the stream may hold a part of a second only; a whole one holds
        // the audio frames too (more packets than pictures alone).
        return cells.size() == 9 && cells[4] != "0 bps" && std::atoi(cells[5].c_str()) >= 40 &&
               std::atoi(cells[6].c_str()) >= 10;
    });
    streaming = false;
    streamer.join();
    row = RowWith(page, "<td>7300</td>");
    ASSERT_EQ(9u, row.size()) << page;
    EXPECT_NE("0 bps", row[4]) << page;
    EXPECT_NE("0", row[5]) << page;
    int frames = std::atoi(row[6].c_str());
    EXPECT_GE(frames, 10) << page;
    EXPECT_LE(frames, 30) << page;
    EXPECT_EQ("0", RowWith(page, "<td>7302</td>")[6]) << page;

    // One device leaves, then the others and alice.
    devices[0]->Close();
    page = PageWhen(m_instance, "connected_devices",
                    [](const std::string& reply) { return !Has(reply, "<td>7301</td>"); });
    EXPECT_FALSE(Has(page, "<td>7301</td>")) << page;
    EXPECT_TRUE(Has(page, "<b>Total:</b> 2<")) << page;
    EXPECT_TRUE(Has(page, "content='4'")) << page;
    devices[1]->Close();
    devices[2]->Close();
    alice.reset();
    page = PageWhen(m_instance, "connected_devices",
                    [](const std::string& reply) { return Has(reply, "No connected devices found."); });
    EXPECT_TRUE(Has(page, "<p>No connected devices found.</p>")) << page;
    EXPECT_TRUE(Has(page, "content='3'")) << page;
    page = PageWhen(m_instance, "connected_users",
                    [](const std::string& reply) { return Has(reply, "No connected users found."); });
    EXPECT_TRUE(Has(page, "<p>No connected users found.</p>")) << page;
    StopAndReadLogs(m_instance);
}

// A fleet longer than a page: the devices list shows 20 rows a page in identifier order with
// the total of all and the paging block; "from" picks the page, the last one holding the rest.
TEST_F(ServerProgramConnectedPages, AFleetLongerThanAPageIsListedTwentyAtATime)
{
    const int count = 45;
    std::vector<std::unique_ptr<CNamedDevice>> devices;
    bool ran = m_instance.m_ns.RunInside([&]() {
        // Registered last to first: the list is ordered by identifier, not by arrival.
        for (int i = count - 1; i >= 0; --i)
        {
            devices.emplace_back(new CNamedDevice(8000 + i, L"Unit " + std::to_wstring(i), 0));
            ASSERT_TRUE(devices.back()->Register()) << i;
        }
    });
    ASSERT_TRUE(ran);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(AdminLogIn(m_instance));
    struct
    {
        const char* m_pszQuery;
        int m_iFirst;
        int m_iRows;
        const char* m_pszPageOf;
    } cases[] = {{"", 8000, 20, "Page 1 of 3"}, {"?from=20", 8020, 20, "Page 2 of 3"},
                 {"?from=40", 8040, 5, "Page 3 of 3"}, {"?from=999", 8000, 20, "Page 1 of 3"}};
    for (const auto& c : cases)
    {
        std::string page = PageWhen(m_instance, std::string("connected_devices") + c.m_pszQuery,
                                    [](const std::string& reply) { return Has(reply, "<b>Total:</b> 45<"); });
        EXPECT_TRUE(Has(page, "<b>Total:</b> 45<")) << page;
        EXPECT_TRUE(Has(page, "content='" + std::to_string(c.m_iRows / 2 + 3) + "'")) << page;
        EXPECT_TRUE(Has(page, std::string("<p>") + c.m_pszPageOf + " ")) << page;
        int rows = 0;
        for (size_t at = page.find("<tr><td>"); at != std::string::npos; at = page.find("<tr><td>", at + 1))
            ++rows;
        EXPECT_EQ(c.m_iRows, rows) << c.m_pszQuery;
        std::vector<std::string> first = RowWith(page, "<td>" + std::to_string(c.m_iFirst) + "</td>");
        ASSERT_EQ(9u, first.size()) << page;
        EXPECT_EQ("Unit " + std::to_string(c.m_iFirst - 8000), first[2]);
        EXPECT_FALSE(Has(page, "<td>" + std::to_string(c.m_iFirst + c.m_iRows) + "</td>")) << c.m_pszQuery;
        if (c.m_iFirst > 8000)
        {
            EXPECT_FALSE(Has(page, "<td>" + std::to_string(c.m_iFirst - 1) + "</td>")) << c.m_pszQuery;
        }
    }
    StopAndReadLogs(m_instance);
}

// Peers fetching a stored file without acknowledging it: each fetch is a row with its path,
// progress, sent size, status and an idle-time limit shared among the running fetches; the
// rows go with their peers.
TEST_F(ServerProgramConnectedPages, FilesBeingFetchedAreListedWithTheirProgress)
{
    std::string folder = std::string("Data/Recordings/") + FILE_FOLDER;
    std::error_code error;
    std::filesystem::create_directories(m_instance.m_folder.Path(folder), error);
    ASSERT_FALSE(error) << error.message();
    std::mt19937 rng(7);
    std::string bytes(2 * 1000 * 1000, '\0');
    for (char& c : bytes)
        c = static_cast<char>(rng() & 0xFF);
    ASSERT_TRUE(m_instance.m_folder.WriteFile(folder + "/" + FILE_NAME, bytes));
    ASSERT_TRUE(m_instance.m_folder.WriteFile(folder + "/10_00_00_0001_1.mfd",
                                              "<vuz:MediaFileDescription xmlns:vuz=\"http://www.zededer.com/vuz\">"
                                              "<vuz:DeviceID>0</vuz:DeviceID></vuz:MediaFileDescription>"));
    ASSERT_TRUE(AdminLogIn(m_instance));

    std::unique_ptr<uploadtest::CStreamPeer> fetchers[2];
    auto fetch = [&](int i) {
        bool ran = m_instance.m_ns.RunInside([&]() {
            fetchers[i].reset(new uploadtest::CStreamPeer(TCP_PORT));
            ASSERT_TRUE(fetchers[i]->Connected());
            ASSERT_TRUE(fetchers[i]->Send(uploadtest::FileRequest(Wide(FILE_FOLDER), Wide(FILE_NAME), 40 + i)));
        });
        ASSERT_TRUE(ran);
    };
    auto rows = [](const std::string& reply) {
        int count = 0;
        for (size_t at = reply.find(FILE_NAME); at != std::string::npos; at = reply.find(FILE_NAME, at + 1))
            ++count;
        return count;
    };

    // The first fetch alone: an idle-time limit of 30 s.
    fetch(0);
    ASSERT_FALSE(HasFatalFailure());
    std::string page = PageWhen(m_instance, "file_uploads", [&](const std::string& reply) { return rows(reply) == 1; });
    std::vector<std::string> row = RowWith(page, FILE_NAME);
    ASSERT_EQ(9u, row.size()) << page;
    EXPECT_EQ("127.0.0.1", row[0]);
    EXPECT_TRUE(Has(row[1], std::string(FILE_FOLDER) + "/" + FILE_NAME)) << row[1];
    EXPECT_EQ('%', row[2].back()) << row[2];
    EXPECT_TRUE(row[7] == "Sending Blocks" || row[7] == "Waiting for Ack") << row[7];
    EXPECT_EQ("30 sec", row[8]);
    EXPECT_FALSE(Has(page, "Total:"));
    EXPECT_TRUE(Has(page, "content='3'")) << page;
    // The blocks sent before the window closed are counted.
    page = PageWhen(m_instance, "file_uploads", [](const std::string& reply) {
        std::vector<std::string> cells = RowWith(reply, FILE_NAME);
        return cells.size() == 9 && cells[5] != "0 bytes" && cells[6] != "0";
    });
    row = RowWith(page, FILE_NAME);
    ASSERT_EQ(9u, row.size()) << page;
    EXPECT_NE("0 bytes", row[5]) << page;

    // A second fetch while the first runs: half the limit.
    fetch(1);
    ASSERT_FALSE(HasFatalFailure());
    page = PageWhen(m_instance, "file_uploads", [&](const std::string& reply) { return rows(reply) == 2; });
    EXPECT_EQ(2, rows(page)) << page;
    EXPECT_TRUE(Has(page, "<td>30 sec</td>")) << page;
    EXPECT_TRUE(Has(page, "<td>15 sec</td>")) << page;
    EXPECT_TRUE(Has(page, "content='4'")) << page;

    // The fetches end with their connections.
    fetchers[0].reset();
    fetchers[1].reset();
    page = PageWhen(m_instance, "file_uploads",
                    [](const std::string& reply) { return Has(reply, "No file uploads found."); }, 40);
    EXPECT_TRUE(Has(page, "<p>No file uploads found.</p>")) << page;
    EXPECT_TRUE(Has(Curl(m_instance, BASE + "file_downloads"), "<p>No file downloads found.</p>"));
    StopAndReadLogs(m_instance);
}

// In a browser: the list shows a device whose name holds markup as text, and reloads itself
// until the device that left is gone from it.
TEST_F(ServerProgramConnectedPages, InABrowserTheListReloadsItselfAsADeviceLeaves)
{
    SKIP_UNLESS_BROWSER();
    std::unique_ptr<CNamedDevice> device;
    bool ran = m_instance.m_ns.RunInside([&]() {
        device.reset(new CNamedDevice(7401, L"Gate <script>window.injected = 1</script>", 0x06050001));
        ASSERT_TRUE(device->Register());
    });
    ASSERT_TRUE(ran);
    ASSERT_FALSE(HasFatalFailure());
    const std::string listed = std::string(VUZ_BROWSER_ARTIFACTS_DIR) + "/admin_connected_devices-01-device-listed.png";
    unlink(listed.c_str());
    std::string output;
    std::thread browser([&]() { output = RunBrowserScenario(m_instance, "admin_connected_devices"); });
    // The device leaves once the browser has seen it.
    bool seen = FileAppears(listed, 60);
    device->Close();
    browser.join();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(Has(output, "PASS admin_connected_devices")) << output;
    StopAndReadLogs(m_instance);
}
