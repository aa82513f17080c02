// The first hour of an operator and a user with the real server: the console tells where to go
// while the server runs (its output going to a file), a first start logs no false failure, web
// requests of a user log no failed sends, one access level opens the same on every page, a
// device's live video plays in its stream page in Chromium, and the whole first hour walks
// through Chromium, the user following the device on the monitor page.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Data/ExternalTools.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/MediaToolSupport.h"
#include "Support/TrackerTestSupport.h"
#include "VUZ_ServerProgram/BrowserScenario.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;

namespace
{

const std::string BASE = "http://127.0.0.1:" + std::to_string(TCP_PORT);
const int CAMERA = 4731;
const unsigned long long BASE_TIME = 5000000ULL;
const unsigned long long PASS_TIME = 3000000ULL;
const char TRACKER_IMEI[] = "359710049057712";
const int TRACKER = 12;
const int TRACKER_SOURCE_PORT = 40523;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// curl inside the namespace: the status line, the headers and the body.
std::string Curl(SServerInstance& instance, const std::string& arguments)
{
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 " + arguments + " 2>&1");
}

// Waits until the condition holds of the program's output so far; the output.
template <typename F> std::string OutputWhen(SServerInstance& instance, F condition, int seconds = START_SECONDS)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string output = instance.m_server.Output();
    while (!condition(output) && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        output = instance.m_server.Output();
    }
    return output;
}

// alice may see where the tracker and the camera are ("Location Aware"), bob only that they
// are there ("Aware"), carl may watch the camera ("Passive"); the tracker is device 12, "Bike".
std::string LevelParameters()
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
    tables.SetNumUserEntries(3);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetUserEntry(1, L"bob", L"secret", false);
    tables.SetUserEntry(2, L"carl", L"secret", false);
    tables.SetNumUserDeviceAccessPermissionEntries(5);
    tables.SetUserDeviceAccessPermissionEntry(0, L"alice", TRACKER, EDAL_LEVEL_LOCATION_AWARE);
    tables.SetUserDeviceAccessPermissionEntry(1, L"alice", CAMERA, EDAL_LEVEL_LOCATION_AWARE);
    tables.SetUserDeviceAccessPermissionEntry(2, L"bob", TRACKER, EDAL_LEVEL_AWARE);
    tables.SetUserDeviceAccessPermissionEntry(3, L"bob", CAMERA, EDAL_LEVEL_AWARE);
    tables.SetUserDeviceAccessPermissionEntry(4, L"carl", CAMERA, EDAL_LEVEL_PASSIVE);
    return TrackerParametersText(tables, TRACKER_IMEI, TRACKER);
}

// The tracker's text packet as one datagram from its own port (socat in the namespace).
int SendFix(SServerInstance& instance)
{
    std::string packet = trackertest::TrackerPacket(TRACKER_IMEI, "123456", "3206.0000", "N", "03448.0000", "E");
    return tooltest::Run("printf '%s' " + tooltest::Quote(packet) + " | timeout 5 ip netns exec " + instance.m_ns.Name() +
                             " socat -u STDIN UDP4-SENDTO:127.0.0.1:" + std::to_string(UDP_PORT) +
                             ",sourceport=" + std::to_string(TRACKER_SOURCE_PORT),
                         nullptr);
}

} // namespace

// Started as "scripts/run" does it, with its output going to a file: the lines are there while
// the server runs (flushed as they are printed): the version, the data folder, today's log
// file, the ports and the administration address, the default password still to change. The
// first start logs no false failure while it makes the day's folders.
TEST(ServerProgramFirstHour, TheConsoleTellsWhereToGoWhileTheServerRuns)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    std::string output = OutputWhen(instance, [](const std::string& text) { return Has(text, "Administration site"); });
    EXPECT_TRUE(Has(output, "Zededer VUZ Server version 6.5.0.1\n")) << output;
    std::string data = Capture("realpath -z " + instance.m_folder.Path("Data")).c_str();
    EXPECT_TRUE(Has(output, "Data folder: " + data + "\n")) << output;
    size_t log = output.find("Log file: ");
    ASSERT_NE(std::string::npos, log) << output;
    std::string logFile = output.substr(log + 10, output.find('\n', log) - log - 10);
    EXPECT_TRUE(Has(logFile, "/Recordings/")) << logFile;
    EXPECT_TRUE(Has(logFile, "/DebugLog_")) << logFile;
    EXPECT_TRUE(Has(output, "Listening on TCP port 12654 and UDP port 12655\n")) << output;
    EXPECT_TRUE(Has(output, "Administration site: http://127.0.0.1:12654/admin/main_menu")) << output;
    EXPECT_TRUE(Has(output, "The administrator password is still the default one")) << output;
    EXPECT_FALSE(Has(output, "\r\n")) << output;

    // The address the console names leads to the login form.
    std::string login = Curl(instance, BASE + "/admin/main_menu");
    EXPECT_TRUE(Has(login, "url=login_page?redirect=main_menu")) << login;

    std::string logs = StopAndReadLogs(instance);
    EXPECT_FALSE(Has(logs, "Failed to create directory")) << logs;
    EXPECT_EQ(0, access(logFile.c_str(), R_OK)) << logFile;
}

// A user's web requests (Basic credentials, the login form's cookie) while a device is
// connected: their connections are no monitors to send to, and nothing is logged as failed.
// The levels open the same on every page: "Location Aware" shows the positions on the
// locations query and offers the map, no stream; "Aware" neither; "Passive" the stream links,
// which open.
TEST(ServerProgramFirstHour, EveryPageOpensWhatTheLevelOpensAndWebRequestsLogNoFalseFailures)
{
    if (!tooltest::HasTool("socat"))
        GTEST_SKIP() << "socat (package socat) is not installed";
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", LevelParameters()));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    bool ran = instance.m_ns.RunInside([&]() {
        CMediaDevice camera(CAMERA, BASE_TIME, L"Gate camera");
        camera.DeclareChannels(1, 1);
        ASSERT_TRUE(camera.Register(0));
        ASSERT_EQ(0, SendFix(instance));
        std::string locations;
        for (int i = 0; i < 100 && !Has(locations, "vuz:Latitude"); ++i)
        {
            locations = Curl(instance, "-u alice:secret " + BASE + "/queries/getdevicelocations");
            if (!Has(locations, "vuz:Latitude"))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(Has(locations, "vuz:DeviceID=\"12\"")) << locations;
        EXPECT_TRUE(Has(locations, "vuz:Latitude=\"32.100000\"")) << locations;
        locations = Curl(instance, "-u bob:secret " + BASE + "/queries/getdevicelocations");
        EXPECT_TRUE(Has(locations, "vuz:DeviceLocations")) << locations;
        EXPECT_FALSE(Has(locations, "vuz:DeviceID=\"12\"")) << locations;

        const std::string stream = "/stream/device_" + std::to_string(CAMERA) + "_camera_1";
        std::string menu = Curl(instance, "-u alice:secret " + BASE + "/user_menu");
        EXPECT_TRUE(Has(menu, "Gate camera")) << menu;
        EXPECT_TRUE(Has(menu, "<a href='map?device_id=12")) << menu;
        EXPECT_FALSE(Has(menu, "/stream/")) << menu;
        EXPECT_TRUE(Has(Curl(instance, "-u alice:secret " + BASE + stream + ".html"), "Access Denied"));
        menu = Curl(instance, "-u bob:secret " + BASE + "/user_menu");
        EXPECT_TRUE(Has(menu, "Gate camera")) << menu;
        EXPECT_FALSE(Has(menu, "map?device_id=")) << menu;
        EXPECT_FALSE(Has(menu, "/stream/")) << menu;

        // carl, through the login form's cookie this time.
        std::string login = Curl(instance, "-d 'username=carl&password=secret' " + BASE + "/userlogin");
        size_t at = login.find("Set-Cookie: usid=");
        ASSERT_NE(std::string::npos, at) << login;
        std::string usid = login.substr(at + 17, login.find_first_of(";\r", at) - at - 17);
        menu = Curl(instance, "-H 'Cookie: usid=" + usid + "' " + BASE + "/user_menu");
        EXPECT_TRUE(Has(menu, "<a href='" + stream + ".html")) << menu;
        EXPECT_TRUE(Has(menu, "<a href='" + stream + "_mic_1.html")) << menu;
        std::string page = Curl(instance, "-H 'Cookie: usid=" + usid + "' " + BASE + stream + ".html");
        EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK")) << page;
        EXPECT_TRUE(Has(page, "<video id=\"VideoObject\"")) << page;
    });
    ASSERT_TRUE(ran);
    std::string logs = StopAndReadLogs(instance);
    EXPECT_TRUE(Has(logs, "Remote monitor accepted locally")) << logs;
    EXPECT_FALSE(Has(logs, "Failed to send")) << logs;
    EXPECT_FALSE(Has(logs, "Send Device Connection Messages Failure")) << logs;
}

// A device streams H.264 and AAC without end; its stream page plays it in Chromium: the
// video's time advances by 3 s, pictures are decoded, nothing fails on the page.
TEST(ServerProgramFirstHour, ADevicesLiveVideoPlaysInItsStreamPage)
{
    SKIP_UNLESS_BROWSER();
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    mediatest::CTempDir dir;
    CSourceMedia media;
    std::string why;
    if (!media.Make(dir, why))
        GTEST_SKIP() << why;
    CAccessPermissionTables tables;
    MakeDevicePublic(tables, CAMERA);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", ServerParametersText(tables)));
    ASSERT_TRUE(instance.m_folder.MakeFolder("scenario"));
    ASSERT_TRUE(instance.m_folder.WriteFile("scenario/stream", "device_" + std::to_string(CAMERA) + "_camera_1_mic_1"));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    std::atomic<bool> done(false);
    std::string output;
    std::thread browser([&]() {
        output = RunBrowserScenario(instance, "stream_page", instance.m_folder.Path("scenario"));
        done = true;
    });
    bool ran = instance.m_ns.RunInside([&]() {
        CMediaDevice camera(CAMERA, BASE_TIME, L"Gate camera");
        camera.DeclareChannels(1, 1);
        ASSERT_TRUE(camera.Register(0));
        // The media again and again in real time, its times going on, until the page is done.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (unsigned long long pass = 0; !done && std::chrono::steady_clock::now() < deadline; ++pass)
            ASSERT_TRUE(camera.Stream(media, pass * PASS_TIME, 1.0)) << camera.Peer().Text();
    });
    browser.join();
    ASSERT_TRUE(ran);
    EXPECT_TRUE(Has(output, "PASS stream_page")) << output;
    StopAndReadLogs(instance);
}

// The first hour in Chromium from a fresh data folder: the status page, the operator's first
// login with the default password and its change, a user added and given the camera, the user
// logging in and following the camera on the monitor page (listed with its position, moving,
// gone once it disconnects, back once it reconnects), then playing its live video from the
// device menu. The camera streams and reports its position, a few hundred metres north once the
// scenario has written "moved" into its input folder; it disconnects when the scenario writes
// "disconnect" and comes back, with the password the operator gave it, at "reconnect".
TEST(ServerProgramFirstHour, TheOperatorsAndTheUsersFirstHourInTheBrowser)
{
    SKIP_UNLESS_BROWSER();
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    mediatest::CTempDir dir;
    CSourceMedia media;
    std::string why;
    if (!media.Make(dir, why))
        GTEST_SKIP() << why;
    ASSERT_TRUE(instance.m_folder.MakeFolder("scenario"));
    ASSERT_TRUE(instance.m_folder.WriteFile("scenario/device", std::to_string(CAMERA)));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    std::atomic<bool> done(false);
    std::string output;
    std::thread browser([&]() {
        output = RunBrowserScenario(instance, "first_hour", instance.m_folder.Path("scenario"));
        done = true;
    });
    auto asked = [&](const std::string& what) {
        return access(instance.m_folder.Path("scenario/" + what).c_str(), F_OK) == 0;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    auto going = [&]() { return !done && std::chrono::steady_clock::now() < deadline; };
    // The media again and again in real time, its times going on, a position before each pass,
    // until the scenario asks for the end (or ends).
    auto run = [&](CMediaDevice& camera, const std::string& until) {
        for (unsigned long long pass = 0; going() && !(!until.empty() && asked(until)); ++pass)
        {
            ASSERT_TRUE(camera.SendPosition(asked("moved") ? 32.2 : 32.1, 34.8)) << camera.Peer().Text();
            ASSERT_TRUE(camera.Stream(media, pass * PASS_TIME, 1.0)) << camera.Peer().Text();
        }
    };
    bool ran = instance.m_ns.RunInside([&]() {
        {
            CMediaDevice camera(CAMERA, BASE_TIME, L"Gate camera");
            camera.DeclareChannels(1, 1);
            ASSERT_TRUE(camera.Register(0));
            run(camera, "disconnect");
        }
        while (going() && !asked("reconnect"))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!going())
            return;
        CMediaDevice camera(CAMERA, BASE_TIME, L"Gate camera");
        camera.SetPassword(L"camera pass");
        camera.DeclareChannels(1, 1);
        ASSERT_TRUE(camera.Register(0)) << camera.Peer().Text();
        run(camera, std::string());
    });
    browser.join();
    ASSERT_TRUE(ran);
    EXPECT_TRUE(Has(output, "PASS first_hour")) << output;
    std::string logs = StopAndReadLogs(instance);
    EXPECT_FALSE(Has(logs, "Failed to send")) << logs;
}
