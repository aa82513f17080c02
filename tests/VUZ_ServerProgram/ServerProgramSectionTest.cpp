// Sections of recordings through the real server: a device streams H.264 and AAC made by
// ffmpeg into an MP4 recording, a monitor asks for one second of it ("Clone media section")
// and is told of a "New Media Section" whose MP4 file ffprobe plays, holding the streamed
// pictures from a key frame on; a name that is not stored is answered "Media Section Not
// Found".

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/RecordedMedia.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/CaptureDeviceCommand.h"

using namespace servertest;

namespace
{
const int DEVICE = 4714;
typedef SCaptureDeviceCommand SCDC;

// alice administers the server; recordings of audio and video are MP4.
std::string Parameters(const std::string& recordings)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetNumDefaultUserAccessPermissionEntries(1);
    tables.SetDefaultUserAccessPermissionEntry(0, L"alice", EDAL_LEVEL_ADMINISTRATIVE);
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

// The text of the element in the first message of that type after the mark.
std::string Field(const std::string& text, size_t from, const std::string& type, const std::string& element)
{
    size_t at = text.find(type, from);
    if (at == std::string::npos)
        return std::string();
    size_t end = text.find("</vuz:MonitorCommand>", at);
    std::string message = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t open = message.find("<" + element + ">");
    if (open == std::string::npos)
        return std::string();
    open += element.size() + 2;
    return message.substr(open, message.find("</" + element + ">", open) - open);
}

} // namespace

TEST(ServerProgramSection, AMonitorGetsAPlayableSectionOfAnMP4Recording)
{
    SServerInstance instance;
    if (!instance.m_ns.IsReady())
        GTEST_SKIP() << "network namespaces are not permitted here";
    ASSERT_TRUE(instance.m_folder.IsValid());
    ASSERT_TRUE(instance.m_server.IsInstalled());
    if (!tooltest::HasTool("ffmpeg") || !tooltest::HasTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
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

    std::string sectionPath, folder, base;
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
        // All of it reached the server; the stop files what the ring still holds.
        ASSERT_TRUE(ServerHasRead(device.Peer()));
        // Stopped: the MP4 gets its moov.
        mark = alice.Mark();
        SCaptureDeviceCommand stop = Command(SCDC::CT_STOP_RECORDING);
        stop.m_iIndex = id;
        ASSERT_TRUE(alice.Send(Frame(Text(stop))));
        ASSERT_TRUE(alice.WaitFor([&]() { return LastRecording(alice.Text(), mark) == -2; })) << alice.Text();
        std::string description;
        for (int i = 0; i < 100 && description.empty(); ++i)
        {
            alice.Read(100);
            std::error_code error;
            for (auto it = std::filesystem::recursive_directory_iterator(recordings, error);
                 it != std::filesystem::recursive_directory_iterator(); it.increment(error))
                if (it->path().extension() == ".mfd")
                    description = it->path().string();
        }
        ASSERT_FALSE(description.empty()) << "no recording was made";
        std::filesystem::path set(description);
        folder = std::filesystem::relative(set.parent_path(), recordings).string();
        base = set.stem().string();

        // One second from 1 s into the recording, named by its directory and base name.
        SCaptureDeviceCommand section = Command(SCDC::CT_CLONE_MEDIA_SECTION);
        section.m_wsDirectory.assign(folder.begin(), folder.end());
        section.m_wsName.assign(base.begin(), base.end());
        section.m_llTimestamp = 1000000;
        section.m_iTime = 1;
        section.m_iIndex = 9;
        section.m_eftcStorageSource = EFTC_RECORDING;
        mark = alice.Mark();
        ASSERT_TRUE(alice.Send(Frame(Text(section))));
        ASSERT_TRUE(alice.WaitForText("New Media Section", mark)) << alice.Text().substr(mark);
        std::string name = Field(alice.Text(), mark, "New Media Section", "vuz:Name");
        EXPECT_EQ(0u, name.rfind("Section_", 0)) << alice.Text().substr(mark);
        EXPECT_EQ(".mp4", Field(alice.Text(), mark, "New Media Section", "vuz:MediaFileExtension"));
        EXPECT_EQ(folder, Field(alice.Text(), mark, "New Media Section", "vuz:Directory"));
        sectionPath = recordings + "/" + folder + "/" + name + ".mp4";

        // A recording that is not there.
        section.m_wsName = L"10_00_00_4714_9";
        mark = alice.Mark();
        ASSERT_TRUE(alice.Send(Frame(Text(section))));
        EXPECT_TRUE(alice.WaitForText("Media Section Not Found", mark)) << alice.Text().substr(mark);
    });
    ASSERT_TRUE(ran);
    StopAndReadLogs(instance);

    ASSERT_TRUE(std::filesystem::exists(sectionPath)) << sectionPath;
    std::string errors;
    EXPECT_EQ(0, tooltest::Run("ffprobe -v error " + tooltest::Quote(sectionPath), &errors)) << errors;
    EXPECT_EQ("", errors);
    // The streamed pictures from a key frame (one every 10 pictures) at or after 1 s, for 1 s.
    std::vector<std::string> source = FrameHashes(dir.File("v.h264"), "v");
    std::vector<std::string> cut = FrameHashes(sectionPath, "v");
    ASSERT_EQ(30u, source.size());
    ASSERT_FALSE(cut.empty());
    auto at = std::search(source.begin(), source.end(), cut.begin(), cut.end());
    ASSERT_NE(source.end(), at);
    size_t first = static_cast<size_t>(at - source.begin());
    EXPECT_TRUE(first == 10 || first == 20) << first;
    EXPECT_EQ(std::min<size_t>(11, 30 - first), cut.size());
    EXPECT_FALSE(FrameHashes(sectionPath, "a").empty());
}
