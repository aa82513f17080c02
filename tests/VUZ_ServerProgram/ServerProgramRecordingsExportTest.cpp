// Recordings export through the real server: a device streams H.264 and AAC made by ffmpeg into
// an MP4 recording; then curl logs alice into the user area, asks for the devices with
// recordings on the day, posts the export form with the session's token, polls the export's
// log to its end, and GNU tar and bsdtar unpack the archive (plain, then gzipped with the
// recordings joined), whose MP4 ffprobe reads.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/ExternalTools.h"
#include "Data/SyncXML.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Support/MediaToolSupport.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/RecordedMedia.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/CaptureDeviceCommand.h"

using namespace servertest;

namespace
{
const int DEVICE = 4716;
const std::string HOST = "http://127.0.0.1:" + std::to_string(TCP_PORT);
typedef SCaptureDeviceCommand SCDC;

// alice administers the device (she starts its recording); recordings of audio and video are MP4.
std::string Parameters(const std::string& recordings)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetNumUserDeviceAccessPermissionEntries(1);
    tables.SetUserDeviceAccessPermissionEntry(0, L"alice", DEVICE, EDAL_LEVEL_ADMINISTRATIVE);
    CMediaRecorderConfiguration recorder;
    recorder.SetRootDir(std::wstring(recordings.begin(), recordings.end()));
    recorder.m_bRecordIfMotionDetected = false;
    recorder.m_eAudioVideoFileFormat = EMFF_MP4;
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    recorder.ToXML(root);
    std::string text;
    document.GetXML(text);
    return text;
}

SCaptureDeviceCommand Command(SCDC::ECommandType type)
{
    SCaptureDeviceCommand command;
    command.m_ectType = type;
    command.m_iDeviceID = DEVICE;
    command.m_emrMachineRole = SCDC::MR_SERVER;
    command.m_iVideoChannel = 0;
    command.m_iAudioChannel = 0;
    command.m_wsMonitorsChain = L"1";
    return command;
}

// curl inside the namespace with alice's cookie jar: headers and body.
std::string Curl(SServerInstance& instance, const std::string& arguments)
{
    std::string jar = instance.m_folder.Path("alice.txt");
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 -b " + jar + " -c " + jar +
                   " " + arguments + " 2>&1");
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string Body(const std::string& reply)
{
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// The files under the folder whose names end with the suffix.
std::vector<std::string> FilesEndingWith(const std::string& folder, const std::string& suffix)
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    {
        std::string path = it->path().string();
        if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(path);
    }
    return found;
}

// Asks for the export with alice's session and token; the text of its log read to the end.
std::string Export(SServerInstance& instance, const std::string& day, const std::string& fields)
{
    std::string page = Curl(instance, HOST + "/user/export_recordings");
    size_t at = page.find("name='token' value='");
    if (at == std::string::npos)
    {
        ADD_FAILURE() << page;
        return std::string();
    }
    at += 20;
    std::string token = page.substr(at, page.find('\'', at) - at);
    std::string reply = Curl(instance, "--data-urlencode start=" + day + " --data-urlencode end=" + day +
                                           " --data-urlencode 'device=" + std::to_string(DEVICE) +
                                           ": Yard camera' -d token=" + token + " " + fields + " " + HOST +
                                           "/user/do_export_recordings");
    at = reply.find("get_log_messages?number=");
    if (at == std::string::npos)
    {
        ADD_FAILURE() << reply;
        return std::string();
    }
    std::string number = std::to_string(std::atoi(reply.c_str() + at + 24));
    std::string log;
    for (int i = 0; i < 120; ++i)
    {
        reply = Curl(instance, HOST + "/user/get_log_messages?number=" + number);
        // The last poll is answered too: "No Content" ends the page's polling.
        if (Has(reply, "HTTP/1.1 204 No Content"))
            return log;
        EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK")) << reply;
        if (!Has(reply, "HTTP/1.1 200 OK"))
            return log;
        log += Body(reply);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ADD_FAILURE() << "the export's log did not end: " << log;
    return log;
}

// Unpacks the archive with the tool into a folder of its own; ffprobe must read the MP4 there,
// which holds the recorded pictures.
void UnpackAndProbe(SServerInstance& instance, const std::string& command, const std::string& archive,
                    const std::string& into, const std::vector<std::string>& pictures)
{
    ASSERT_TRUE(instance.m_folder.MakeFolder(into));
    std::string output;
    ASSERT_EQ(0, tooltest::Run(command + " " + tooltest::Quote(archive) + " -C " +
                                   tooltest::Quote(instance.m_folder.Path(into)),
                               &output))
        << command << ": " << output;
    std::vector<std::string> media = FilesEndingWith(instance.m_folder.Path(into), ".mp4");
    ASSERT_EQ(1u, media.size()) << command;
    std::string errors;
    EXPECT_EQ(0, tooltest::Run("ffprobe -v error " + tooltest::Quote(media[0]), &errors)) << errors;
    EXPECT_EQ("", errors);
    EXPECT_EQ(pictures, FrameHashes(media[0], "v")) << command;
    EXPECT_FALSE(FilesEndingWith(instance.m_folder.Path(into), ".mfd").empty()) << command;
}

} // namespace

// Label "threads": ServerProgramRecordingsExport.*
TEST(ServerProgramRecordingsExport, AUserExportsADaysRecordingsIntoArchivesThatToolsUnpack)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    if (!tooltest::HasTool("ffmpeg") || !tooltest::HasTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    REQUIRE_TOOL("tar", "tar");
    REQUIRE_TOOL("bsdtar", "libarchive-tools");
    mediatest::CTempDir dir;
    CSourceMedia media;
    std::string why;
    if (!media.Make(dir, why))
        GTEST_SKIP() << why;
    std::string recordings = instance.m_folder.Path("Data/Recordings");
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(recordings)));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    // The device records its whole stream into one MP4 set.
    std::string description;
    bool ran = instance.m_ns.RunInside([&]() {
        CMediaDevice device(DEVICE, 2000000ULL, L"Yard camera");
        ASSERT_TRUE(device.Register(0));
        CPeer alice;
        ASSERT_TRUE(LogIn(alice, L"alice"));
        size_t mark = alice.Mark();
        SCaptureDeviceCommand start = Command(SCDC::CT_START_RECORDING);
        ASSERT_TRUE(alice.Send(Frame(Text(start))));
        ASSERT_TRUE(alice.WaitFor([&]() { return LastRecording(alice.Text(), mark) >= 0; })) << alice.Text();
        int id = LastRecording(alice.Text(), mark);
        ASSERT_TRUE(device.Peer().WaitForText("Start Streaming")) << device.Peer().Text();
        ASSERT_TRUE(device.Stream(media, 0, 2.0));
        ASSERT_TRUE(ServerHasRead(device.Peer()));
        mark = alice.Mark();
        SCaptureDeviceCommand stop = Command(SCDC::CT_STOP_RECORDING);
        stop.m_iIndex = id;
        ASSERT_TRUE(alice.Send(Frame(Text(stop))));
        ASSERT_TRUE(alice.WaitFor([&]() { return LastRecording(alice.Text(), mark) == -2; })) << alice.Text();
        for (int i = 0; i < 100 && description.empty(); ++i)
        {
            alice.Read(100);
            std::vector<std::string> found = FilesEndingWith(recordings, ".mfd");
            if (!found.empty())
                description = found[0];
        }
    });
    ASSERT_TRUE(ran);
    ASSERT_FALSE(description.empty()) << "no recording was made";
    // The day folder "YYYY/MM Month/DD" as the date of the form.
    std::filesystem::path dayFolder = std::filesystem::path(description).parent_path();
    std::string day = dayFolder.parent_path().parent_path().filename().string() + "-" +
                      dayFolder.parent_path().filename().string().substr(0, 2) + "-" + dayFolder.filename().string();

    std::string reply = Curl(instance, "-d username=alice -d password=secret " + HOST + "/userlogin");
    ASSERT_TRUE(Has(reply, "Set-Cookie: usid=")) << reply;

    // The device of the day, as the form's drop-down gets it.
    reply = Curl(instance, "'" + HOST + "/user/get_active_dev_options_in_period?start=" + day + "&end=" + day + "'");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK") && Has(reply, "Content-Type: text/html")) << reply;
    EXPECT_EQ("<option>" + std::to_string(DEVICE) + ": Yard camera</option>", Body(reply));

    const std::string exports = instance.m_folder.Path("Data/Users/alice/Exports/");
    std::string log = Export(instance, day, "-d name=clips");
    // The page names the archive within alice's folder, and no path of the server.
    EXPECT_TRUE(Has(log, "Target file Exports/clips.tar done.<br/>")) << log;
    EXPECT_FALSE(Has(log, instance.m_folder.Path("Data"))) << log;
    ASSERT_TRUE(std::filesystem::is_regular_file(exports + "clips.tar")) << log;
    EXPECT_FALSE(std::filesystem::exists(exports + "clips")) << "the export folder is emptied into the archive";
    std::string members;
    ASSERT_EQ(0, tooltest::Run("tar -tf " + tooltest::Quote(exports + "clips.tar"), &members)) << members;
    EXPECT_FALSE(Has("\n" + members, "\n/")) << members;
    EXPECT_FALSE(Has(members, "..")) << members;
    std::string recorded = description.substr(0, description.size() - 4) + ".mp4";
    std::vector<std::string> pictures = FrameHashes(recorded, "v");
    ASSERT_FALSE(pictures.empty()) << recorded;
    UnpackAndProbe(instance, "tar -xf", exports + "clips.tar", "gnu", pictures);
    UnpackAndProbe(instance, "bsdtar -xf", exports + "clips.tar", "bsd", pictures);

    log = Export(instance, day, "-d name=joined -d integrate=on -d compress=on");
    EXPECT_TRUE(Has(log, "Target file Exports/joined.tar.gz done.<br/>")) << log;
    EXPECT_FALSE(Has(log, instance.m_folder.Path("Data"))) << log;
    ASSERT_TRUE(std::filesystem::is_regular_file(exports + "joined.tar.gz")) << log;
    EXPECT_FALSE(std::filesystem::exists(exports + "joined"));
    UnpackAndProbe(instance, "tar -xzf", exports + "joined.tar.gz", "gnu_gz", pictures);
    UnpackAndProbe(instance, "bsdtar -xf", exports + "joined.tar.gz", "bsd_gz", pictures);
    EXPECT_TRUE(FilesEndingWith(exports, ".part").empty());

    // The recordings themselves stay.
    EXPECT_FALSE(FilesEndingWith(recordings, ".mp4").empty());
    StopAndReadLogs(instance);
}

// A user the administrator named "../x" logs in and asks for an export: the export folder
// would be outside the users folder, so nothing is exported and nothing is written there.
TEST(ServerProgramRecordingsExport, AUserNameThatLeavesTheUsersFolderExportsNothing)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetUserEntryByName(L"../x", L"secret", false);
    tables.AddUserDeviceAccessPermissionEntry(L"../x", DEVICE, EDAL_LEVEL_ADMINISTRATIVE);
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    std::string text;
    document.GetXML(text);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", text));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    std::string reply = Curl(instance, "--data-urlencode username=../x -d password=secret " + HOST + "/userlogin");
    ASSERT_TRUE(Has(reply, "Set-Cookie: usid=")) << reply;
    std::string page = Curl(instance, HOST + "/user/export_recordings");
    size_t at = page.find("name='token' value='");
    ASSERT_NE(std::string::npos, at) << page;
    at += 20;
    std::string token = page.substr(at, page.find('\'', at) - at);
    reply = Curl(instance, "-d start=2026-01-01 -d end=2026-01-01 -d device=" + std::to_string(DEVICE) +
                               " -d name=out -d token=" + token + " " + HOST + "/user/do_export_recordings");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 403 Forbidden")) << reply;
    // Had it started, its log would tell when it is done.
    at = reply.find("get_log_messages?number=");
    for (int i = 0; at != std::string::npos && i < 120; ++i)
    {
        std::string poll = Curl(instance, HOST + "/user/get_log_messages?number=" +
                                              std::to_string(std::atoi(reply.c_str() + at + 24)));
        if (!Has(poll, "HTTP/1.1 200 OK"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::string logs = StopAndReadLogs(instance);
    EXPECT_FALSE(std::filesystem::exists(instance.m_folder.Path("Data/x"))) << "written outside the users folder";
    EXPECT_TRUE(Has(logs, "Export for a user name that is no folder name refused")) << logs;
}
