// The administration site's recording pages on the real server, with curl as the
// administrator's browser: a recording that a monitor started is listed with its device's name
// and stopped from the list (its file set is finished; a second stop finds nothing), and the
// settings form moves the recordings to another folder and file format.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/ExternalTools.h"
#include "Data/SyncXML.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Support/MediaToolSupport.h"
#include "Support/PageToken.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/BrowserScenario.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/RecordedMedia.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/CaptureDeviceCommand.h"

using namespace servertest;

namespace
{

const int DEVICE = 4713;
const unsigned long long BASE_TIME = 1000000ULL;
// MD5 of "secret", upper-case hexadecimal.
const char SECRET_HASH[] = "5EBE2294ECD0E0F08EAB7690D2A6EE69";
const std::string BASE = "http://127.0.0.1:" + std::to_string(TCP_PORT) + "/admin/";

// alice may record the device; the administrator's password is "secret"; audio-video
// recordings are FLV files.
std::string Parameters(const std::string& recordings)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetNumUserDeviceAccessPermissionEntries(1);
    tables.SetUserDeviceAccessPermissionEntry(0, L"alice", DEVICE, EDAL_LEVEL_ACTIVE);
    CMediaRecorderConfiguration recorder;
    recorder.SetRootDir(std::wstring(recordings.begin(), recordings.end()));
    recorder.m_bRecordIfMotionDetected = false;
    recorder.m_eAudioVideoFileFormat = EMFF_FLV;
    return AdminParametersText(tables, recorder, SECRET_HASH);
}

class CDevice : public CMediaDevice
{
public:
    CDevice() : CMediaDevice(DEVICE, BASE_TIME, L"Yard <camera> & gate") {}
};

SCaptureDeviceCommand RecordingCommand(SCaptureDeviceCommand::ECommandType type)
{
    SCaptureDeviceCommand command;
    command.m_ectType = type;
    command.m_iDeviceID = DEVICE;
    command.m_emrMachineRole = SCaptureDeviceCommand::MR_SERVER;
    command.m_iVideoChannel = 0;
    command.m_iAudioChannel = 0;
    return command;
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::vector<std::string> Find(const std::string& folder, const std::string& pattern)
{
    std::string listing = Capture("find " + tooltest::Quote(folder) + " -name " + tooltest::Quote(pattern) + " | sort");
    std::vector<std::string> files;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty())
            files.push_back(line);
    return files;
}

class ServerProgramRecordingPages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_INSTANCE_READY(m_instance);
        REQUIRE_TOOL("curl", "curl");
        REQUIRE_TOOL("ffmpeg", "ffmpeg");
        REQUIRE_TOOL("ffprobe", "ffmpeg");
        std::string why;
        if (!m_media.Make(m_dir, why))
            GTEST_SKIP() << why;
        m_sRecordings = m_instance.m_folder.Path("Data/Recordings");
        ASSERT_TRUE(m_instance.m_folder.MakeFolder("Data"));
        ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(m_sRecordings)));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    }

    // curl inside the namespace with the instance's cookie jar: headers and body.
    std::string Curl(const std::string& arguments)
    {
        std::string jar = m_instance.m_folder.Path("cookies.txt");
        return Capture("ip netns exec " + m_instance.m_ns.Name() + " curl -s -i --max-time 10 -b " + jar + " -c " +
                       jar + " " + arguments + " 2>&1");
    }
    bool AdminLogIn() { return Has(Curl("-d 'password=secret' " + BASE + "login"), "url=main_menu"); }

    // A recording started by alice, streamed and stopped through the list page; the list
    // page that showed it.
    void RecordAndStopFromTheList(std::string& list, int& identifier)
    {
        bool ran = m_instance.m_ns.RunInside([&]() {
            CDevice device;
            ASSERT_TRUE(device.Register(0));
            CPeer alice;
            ASSERT_TRUE(LogIn(alice, L"alice"));
            size_t mark = alice.Mark();
            SCaptureDeviceCommand start = RecordingCommand(SCaptureDeviceCommand::CT_START_RECORDING);
            ASSERT_TRUE(alice.Send(Frame(Text(start))));
            ASSERT_TRUE(alice.WaitForText("vuz:Recording ", mark)) << alice.Text();
            identifier = LastRecording(alice.Text(), mark);
            ASSERT_GE(identifier, 0) << alice.Text();
            ASSERT_TRUE(device.Peer().WaitForText("Start Streaming")) << device.Peer().Text();
            ASSERT_TRUE(device.Stream(m_media, 0, 4.0));
            ASSERT_TRUE(ServerHasRead(device.Peer()));

            list = Curl(BASE + "recordings_list");
            std::string token = pagetest::TokenOf(list);
            ASSERT_FALSE(token.empty()) << list;
            std::string stop = BASE + "stop_recording?identifier=" + std::to_string(identifier);
            // Without the token nothing stops.
            EXPECT_TRUE(Has(Curl("'" + stop + "'"), "HTTP/1.1 403"));
            mark = alice.Mark();
            std::string reply = Curl("'" + stop + "&token=" + token + "'");
            EXPECT_TRUE(Has(reply, "url=recordings_list")) << reply;
            // The monitors hear that nothing records any more.
            ASSERT_TRUE(alice.WaitForText("Media Recording Status", mark)) << alice.Text();
            EXPECT_EQ(-2, LastRecording(alice.Text(), mark)) << alice.Text();
            reply = Curl("'" + stop + "&token=" + token + "'");
            EXPECT_TRUE(Has(reply, "HTTP/1.1 404")) << reply;
            EXPECT_TRUE(Has(reply, "Recording not found"));
            EXPECT_TRUE(Has(Curl(BASE + "recordings_list"), "No recordings found."));
        });
        ASSERT_TRUE(ran);
    }

    SServerInstance m_instance;
    mediatest::CTempDir m_dir;
    CSourceMedia m_media;
    std::string m_sRecordings;
};

} // namespace

// The list shows the running recording with its device's escaped name and its trigger; its Stop
// button (with the token) ends it and the file set is finished; stopping again answers 404.
TEST_F(ServerProgramRecordingPages, ARecordingIsListedAndStoppedFromTheList)
{
    ASSERT_TRUE(AdminLogIn());
    std::string list;
    int identifier = -1;
    RecordAndStopFromTheList(list, identifier);
    EXPECT_TRUE(Has(list, "<tr><td>" + std::to_string(identifier) + "</td><td>" + std::to_string(DEVICE) +
                              "</td><td>Yard &lt;camera&gt; &amp; gate</td><td>1</td><td>1</td><td>Manual</td>"))
        << list;

    std::vector<std::string> media = Find(m_sRecordings, "*.flv");
    ASSERT_EQ(1u, media.size()) << Capture("find " + m_sRecordings);
    std::string base = media[0].substr(0, media[0].size() - 4);
    // The index is written when the set is closed.
    EXPECT_TRUE(FileAppears(base + ".mif"));
    std::string output;
    tooltest::Run("ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1 " +
                      tooltest::Quote(media[0]),
                  &output);
    EXPECT_NEAR(m_media.m_dSeconds, std::atof(output.substr(output.find('=') + 1).c_str()), 1.0) << output;
    std::string log = StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(log, "Recording to stop not found"));
}

// The form's new folder and format are in force for the next recording.
TEST_F(ServerProgramRecordingPages, TheFormMovesTheNextRecordingToTheNewFolderAndFormat)
{
    ASSERT_TRUE(AdminLogIn());
    std::string form = Curl(BASE + "config_recordings");
    std::string token = pagetest::TokenOf(form);
    ASSERT_FALSE(token.empty()) << form;
    EXPECT_TRUE(Has(form, "value='" + m_sRecordings + "'"));
    std::string moved = m_instance.m_folder.Path("Data/Moved recordings");
    std::string body = "token=" + token + "&recdir=" + moved +
                       "&dldsdir=&filesize=0&filetimesec=0&rectimesec=60&buffersize=0&audiofileformat=1"
                       "&videofileformat=1&audiovideofileformat=4";
    std::string reply = Curl("-d '" + body + "' " + BASE + "set_recording_params");
    EXPECT_TRUE(Has(reply, "url=main_menu")) << reply;
    form = Curl(BASE + "config_recordings");
    EXPECT_TRUE(Has(form, "value='" + moved + "'")) << form;

    std::string list;
    int identifier = -1;
    RecordAndStopFromTheList(list, identifier);
    EXPECT_TRUE(Find(m_sRecordings, "*.flv").empty());
    std::vector<std::string> media = Find(moved, "*.mp4");
    ASSERT_EQ(1u, media.size()) << Capture("find " + moved);
    std::string output;
    tooltest::Run("ffprobe -v error -show_entries stream=codec_name -of default=noprint_wrappers=1 " +
                      tooltest::Quote(media[0]),
                  &output);
    EXPECT_TRUE(Has(output, "codec_name=h264")) << output;
}

// In the browser: the form's time, size and format controls, applied, shown again after a
// reload and put back.
TEST_F(ServerProgramRecordingPages, TheFormInTheBrowser)
{
    SKIP_UNLESS_BROWSER();
    EXPECT_BROWSER_SCENARIO_PASSES(m_instance, "admin_recording_settings");
    StopAndReadLogs(m_instance);
    std::string saved = m_instance.m_server.DataFile("ServerParameters.xml");
    EXPECT_TRUE(Has(saved, "<vuz:AudioVideoFileFormat>FLV</vuz:AudioVideoFileFormat>")) << saved;
}
