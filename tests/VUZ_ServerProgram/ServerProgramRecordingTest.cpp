// Recording through the real server, end to end: a device streams H.264 and AAC made by
// ffmpeg; a monitor starts and stops a recording by command and the signed file set in the
// dated folder holds the very frames streamed; an input-port alarm starts and ends a
// recording by itself; a monitor without the level is refused; after a kill -9 the server
// resumes the manual recording in a new file set and leaves the interrupted one as it was.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Data/ExternalTools.h"
#include "Data/ZlibCompress.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Recording/DigitalSignature.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/MemBlockPtr.h"
#include "Support/MediaToolSupport.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/RecordedMedia.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MediaChannelAttributes.h"
#include "Wire/MediaPacket.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"
#include "Support/WaitUntil.h"

using namespace servertest;

namespace
{

using servertest::CFrameReader;
using servertest::Frame;
using servertest::Text;

const int DEVICE = 4712;
const char PASS_PHRASE[] = "recordingtestpassphrase12345678";
const unsigned long long BASE_TIME = 1000000ULL;

typedef mediatest::TBytes TBytes;

// The settings: alice may record the device (active), bob only watch it (passive); the
// recordings are signed and pass through the recording ring; an input-port alarm records
// video and audio for one second after it ends.
std::string Parameters(const std::string& recordings)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(2);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetUserEntry(1, L"bob", L"secret", false);
    tables.SetNumUserDeviceAccessPermissionEntries(2);
    tables.SetUserDeviceAccessPermissionEntry(0, L"alice", DEVICE, EDAL_LEVEL_ACTIVE);
    tables.SetUserDeviceAccessPermissionEntry(1, L"bob", DEVICE, EDAL_LEVEL_PASSIVE);
    CMediaRecorderConfiguration recorder;
    recorder.SetRootDir(std::wstring(recordings.begin(), recordings.end()));
    recorder.m_bSignFiles = true;
    recorder.m_iBufferSize = 1048576;
    recorder.m_bRecordVideoOnAlarm = true;
    recorder.m_bRecordAudioOnAlarm = true;
    recorder.m_bRecordIfMotionDetected = false;
    recorder.m_iRecordingEventTime = 1;
    recorder.m_eAudioVideoFileFormat = EMFF_FLV;
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    recorder.ToXML(root);
    CEasyXMLNode admin = root.AppendChild(L"vuz:ServerAdminSettings", g_wszProductNamespaceURI);
    CEasyXMLNode phrase = admin.AppendChild(L"vuz:SignaturePassPhrase", g_wszProductNamespaceURI);
    phrase.SetTextValue(std::string(PASS_PHRASE));
    std::string text;
    document.GetXML(text);
    return text;
}

// The device of these tests.
class CDevice : public CMediaDevice
{
public:
    CDevice() : CMediaDevice(DEVICE, BASE_TIME, L"Yard camera") {}
};

SCaptureDeviceCommand RecordingCommand(SCaptureDeviceCommand::ECommandType type, int index)
{
    SCaptureDeviceCommand command;
    command.m_ectType = type;
    command.m_iDeviceID = DEVICE;
    command.m_emrMachineRole = SCaptureDeviceCommand::MR_SERVER;
    command.m_iVideoChannel = 0;
    command.m_iAudioChannel = 0;
    command.m_iIndex = index;
    return command;
}

// The identifiers of the recordings of the last "Media Recording Status" after the mark, and
// whether they are manual; false when none came.
bool LastRecordingStatus(const std::string& text, size_t from, std::vector<std::pair<int, bool>>& recordings)
{
    size_t at = text.rfind("Media Recording Status");
    if (at == std::string::npos || at < from)
        return false;
    size_t end = text.find("</vuz:Message>", at);
    std::string message = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    recordings.clear();
    for (size_t r = message.find("<vuz:Recording "); r != std::string::npos; r = message.find("<vuz:Recording ", r + 1))
    {
        size_t close = message.find('>', r);
        std::string element = message.substr(r, close - r);
        size_t id = element.find("vuz:Identifier=\"");
        if (id == std::string::npos)
            continue;
        int identifier = std::atoi(element.c_str() + id + 16);
        bool manual = element.find("vuz:Manual=\"True\"") != std::string::npos ||
                      element.find("vuz:Manual=\"true\"") != std::string::npos ||
                      element.find("vuz:Manual=\"1\"") != std::string::npos;
        recordings.emplace_back(identifier, manual);
    }
    return true;
}

// Waits until the monitor's last recording status lists count recordings.
bool WaitForRecordings(CPeer& monitor, size_t from, size_t count, std::vector<std::pair<int, bool>>& recordings,
                       int milliseconds = 10000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;)
    {
        if (LastRecordingStatus(monitor.Text(), from, recordings) && recordings.size() == count)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        monitor.Read(50);
    }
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

// The lines of a log that carry one of the words.
std::string Excerpt(const std::string& log, std::initializer_list<const char*> words)
{
    std::istringstream lines(log);
    std::string line, kept;
    while (std::getline(lines, line))
        for (const char* word : words)
            if (line.find(word) != std::string::npos)
            {
                kept += line + "\n";
                break;
            }
    return kept;
}

std::string Probe(const std::string& path, const std::string& entries)
{
    std::string output;
    tooltest::Run("ffprobe -v error -show_entries " + entries + " -of default=noprint_wrappers=1 " +
                      tooltest::Quote(path),
                  &output);
    return output;
}

bool SignatureHolds(const std::string& media, const std::string& signature)
{
    TBytes file = mediatest::ReadFile(media);
    TBytes sig = mediatest::ReadFile(signature);
    std::string publicKey;
    if (file.empty() || sig.empty() || !digisign::GetPublicKeyText(PASS_PHRASE, publicKey))
        return false;
    void* context = digisign::CreateSignatureContext();
    digisign::SignBuffer(context, file.data(), static_cast<int>(file.size()));
    return digisign::VerifySignature(context, publicKey, std::string(sig.begin(), sig.end()));
}

class ServerProgramRecording : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_instance.m_ns.IsReady())
            GTEST_SKIP() << "network namespaces are not permitted here";
        ASSERT_TRUE(m_instance.m_folder.IsValid());
        ASSERT_TRUE(m_instance.m_server.IsInstalled());
        REQUIRE_TOOL("ffmpeg", "ffmpeg");
        REQUIRE_TOOL("ffprobe", "ffmpeg");
        std::string why;
        if (!m_media.Make(m_dir, why))
            GTEST_SKIP() << why;
        m_sRecordings = m_instance.m_folder.Path("Data/Recordings");
        ASSERT_TRUE(m_instance.m_folder.MakeFolder("Data"));
        ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(m_sRecordings)));
    }
    void Start()
    {
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    }

    SServerInstance m_instance;
    mediatest::CTempDir m_dir;
    CSourceMedia m_media;
    std::string m_sRecordings;
};

} // namespace

TEST_F(ServerProgramRecording, ACommandedRecordingHoldsTheStreamedFramesSigned)
{
    Start();
    bool ran = m_instance.m_ns.RunInside([&]() {
        CDevice device;
        ASSERT_TRUE(device.Register(0));
        CPeer alice;
        CPeer bob;
        ASSERT_TRUE(LogIn(alice, L"alice"));
        ASSERT_TRUE(LogIn(bob, L"bob"));
        // A ready monitor hears the (empty) recording status at once.
        std::vector<std::pair<int, bool>> recordings;
        ASSERT_TRUE(WaitForRecordings(alice, 0, 0, recordings)) << alice.Text();

        // bob may watch but not record.
        size_t bobMark = bob.Mark();
        SCaptureDeviceCommand start = RecordingCommand(SCaptureDeviceCommand::CT_START_RECORDING, 0);
        ASSERT_TRUE(bob.Send(Frame(Text(start))));
        EXPECT_TRUE(bob.WaitForText("Device Command Rejected", bobMark)) << bob.Text();

        size_t mark = alice.Mark();
        ASSERT_TRUE(alice.Send(Frame(Text(start))));
        ASSERT_TRUE(WaitForRecordings(alice, mark, 1, recordings)) << alice.Text();
        EXPECT_TRUE(recordings[0].second);
        int id = recordings[0].first;
        // The recorders ask the device for both streams.
        ASSERT_TRUE(device.Peer().WaitForText("Start Streaming")) << device.Peer().Text();

        ASSERT_TRUE(device.Stream(m_media, 0));
        // All of it reached the server; the stop files what the ring still holds.
        ASSERT_TRUE(ServerHasRead(device.Peer()));

        // bob cannot stop it; alice can, and a second stop finds nothing to stop.
        bobMark = bob.Mark();
        SCaptureDeviceCommand stop = RecordingCommand(SCaptureDeviceCommand::CT_STOP_RECORDING, id);
        ASSERT_TRUE(bob.Send(Frame(Text(stop))));
        EXPECT_TRUE(bob.WaitForText("Device Command Rejected", bobMark)) << bob.Text();
        mark = alice.Mark();
        ASSERT_TRUE(alice.Send(Frame(Text(stop))));
        ASSERT_TRUE(WaitForRecordings(alice, mark, 0, recordings)) << alice.Text();
        mark = alice.Mark();
        ASSERT_TRUE(alice.Send(Frame(Text(stop))));
        EXPECT_TRUE(alice.WaitForText("Device Command Rejected", mark)) << alice.Text();
    });
    ASSERT_TRUE(ran);

    // One signed set in the dated folder: root / YYYY / MM Month / DD.
    std::vector<std::string> media = Find(m_sRecordings, "*.flv");
    ASSERT_EQ(1u, media.size()) << Capture("find " + m_sRecordings);
    std::string base = media[0].substr(0, media[0].size() - 4);
    std::string folder = base.substr(0, base.rfind('/'));
    EXPECT_EQ(3, std::count(folder.begin() + static_cast<long>(m_sRecordings.size()), folder.end(), '/')) << folder;
    EXPECT_EQ(0, access((base + ".mfd").c_str(), F_OK));
    EXPECT_EQ(0, access((base + ".mif").c_str(), F_OK));
    ASSERT_TRUE(FileAppears(base + ".sig"));
    EXPECT_TRUE(SignatureHolds(media[0], base + ".sig"));

    std::string codecs = Probe(media[0], "stream=codec_name");
    EXPECT_NE(std::string::npos, codecs.find("codec_name=h264")) << codecs;
    EXPECT_NE(std::string::npos, codecs.find("codec_name=aac")) << codecs;
    std::string format = Probe(media[0], "format=duration");
    double duration = std::atof(format.substr(format.find('=') + 1).c_str());
    EXPECT_NEAR(m_media.m_dSeconds, duration, 1.0) << format;
    EXPECT_EQ(FrameHashes(m_dir.File("v.h264"), "v"), FrameHashes(media[0], "v"));
    EXPECT_EQ(FrameHashes(m_dir.File("a.aac"), "a"), FrameHashes(media[0], "a"));

    std::string log = StopAndReadLogs(m_instance);
    EXPECT_EQ(std::string::npos, log.find(PASS_PHRASE));
}

TEST_F(ServerProgramRecording, AnInputPortAlarmRecordsUntilItEnds)
{
    Start();
    bool ran = m_instance.m_ns.RunInside([&]() {
        CDevice device;
        ASSERT_TRUE(device.Register(0));
        CPeer alice;
        ASSERT_TRUE(LogIn(alice, L"alice"));
        std::vector<std::pair<int, bool>> recordings;
        ASSERT_TRUE(WaitForRecordings(alice, 0, 0, recordings)) << alice.Text();

        // The port leaves its normal value: a recording that is not manual begins.
        size_t mark = alice.Mark();
        ASSERT_TRUE(device.SendStatus(1));
        ASSERT_TRUE(WaitForRecordings(alice, mark, 1, recordings)) << alice.Text();
        EXPECT_FALSE(recordings[0].second);
        ASSERT_TRUE(device.Peer().WaitForText("Start Streaming")) << device.Peer().Text();
        ASSERT_TRUE(device.Stream(m_media, 0, 4.0));

        // Back to normal: the recording ends one second later.
        mark = alice.Mark();
        ASSERT_TRUE(device.SendStatus(0));
        EXPECT_TRUE(WaitForRecordings(alice, mark, 0, recordings, 8000)) << alice.Text();
    });
    ASSERT_TRUE(ran);
    std::vector<std::string> media = Find(m_sRecordings, "*.flv");
    ASSERT_EQ(1u, media.size()) << Capture("find " + m_sRecordings);
    EXPECT_EQ(FrameHashes(m_dir.File("v.h264"), "v"), FrameHashes(media[0], "v"));
    StopAndReadLogs(m_instance);
}

TEST_F(ServerProgramRecording, AKilledServerResumesTheManualRecordingInANewSet)
{
    Start();
    bool ran = m_instance.m_ns.RunInside([&]() {
        CDevice device;
        ASSERT_TRUE(device.Register(0));
        CPeer alice;
        ASSERT_TRUE(LogIn(alice, L"alice"));
        std::vector<std::pair<int, bool>> recordings;
        size_t mark = alice.Mark();
        SCaptureDeviceCommand start = RecordingCommand(SCaptureDeviceCommand::CT_START_RECORDING, 0);
        ASSERT_TRUE(alice.Send(Frame(Text(start))));
        ASSERT_TRUE(WaitForRecordings(alice, mark, 1, recordings)) << alice.Text();
        ASSERT_TRUE(device.Peer().WaitForText("Start Streaming")) << device.Peer().Text();
        ASSERT_TRUE(device.Stream(m_media, 0, 4.0));
        // All of it reached the server, and a stop of no recording has the ring filed.
        ASSERT_TRUE(ServerHasRead(device.Peer()));
        SCaptureDeviceCommand none = RecordingCommand(SCaptureDeviceCommand::CT_STOP_RECORDING, 9999);
        mark = alice.Mark();
        ASSERT_TRUE(alice.Send(Frame(Text(none))));
        ASSERT_TRUE(alice.WaitForText("Device Command Rejected", mark)) << alice.Text();
    });
    ASSERT_TRUE(ran);
    std::vector<std::string> before = Find(m_sRecordings, "*.flv");
    ASSERT_EQ(1u, before.size()) << Capture("find " + m_sRecordings);
    // The saved list names the running manual recording (written with the next coalesced save).
    EXPECT_TRUE(testsupport::WaitUntil([&]() {
        return m_instance.m_server.DataFile("ServerParameters.xml").find("vuz:MediaRecorderStatus") != std::string::npos;
    })) << m_instance.m_server.DataFile("ServerParameters.xml");
    ASSERT_TRUE(m_instance.m_server.Signal(SIGKILL));
    m_instance.m_server.WaitForExit(10);
    TBytes interrupted = mediatest::ReadFile(before[0]);
    ASSERT_FALSE(interrupted.empty());

    // Started again at once: a new set never takes a name the old one holds.
    Start();
    ran = m_instance.m_ns.RunInside([&]() {
        CPeer alice;
        ASSERT_TRUE(LogIn(alice, L"alice"));
        std::vector<std::pair<int, bool>> recordings;
        // The resumed recording is there before the device comes back.
        ASSERT_TRUE(WaitForRecordings(alice, 0, 1, recordings)) << alice.Text();
        EXPECT_TRUE(recordings[0].second);
        CDevice device;
        ASSERT_TRUE(device.Register(0));
        ASSERT_TRUE(device.Peer().WaitForText("Start Streaming")) << device.Peer().Text();
        ASSERT_TRUE(device.Stream(m_media, 10000000ULL, 4.0));
        // All of it reached the server; the orderly stop files what the ring still holds.
        ASSERT_TRUE(ServerHasRead(device.Peer()));
    });
    ASSERT_TRUE(ran);
    std::string log = StopAndReadLogs(m_instance);

    std::vector<std::string> after = Find(m_sRecordings, "*.flv");
    ASSERT_EQ(2u, after.size()) << Capture("find " + m_sRecordings);
    ASSERT_NE(after.end(), std::find(after.begin(), after.end(), before[0]));
    // The interrupted set is as the killed process left it, and still readable.
    EXPECT_EQ(interrupted, mediatest::ReadFile(before[0]));
    EXPECT_FALSE(FrameHashes(before[0], "v").empty());
    std::string resumed = after[0] == before[0] ? after[1] : after[0];
    std::vector<std::string> source = FrameHashes(m_dir.File("v.h264"), "v");
    std::vector<std::string> recorded = FrameHashes(resumed, "v");
    EXPECT_EQ(source, recorded) << source.size() << " source frames, " << recorded.size() << " recorded\n"
                                << Capture("ffprobe -v error -show_entries packet=pts_time,size,flags -select_streams v "
                                           "-of compact " + tooltest::Quote(resumed) + " | head -20")
                                << "\n" << Excerpt(log, {"Record", "Stream"});
    std::string base = resumed.substr(0, resumed.size() - 4);
    EXPECT_TRUE(SignatureHolds(resumed, base + ".sig"));
}

// A WAV set that a killed process left without its header is mended when the server starts,
// before anything new is recorded; a closed set is left alone.
TEST_F(ServerProgramRecording, AnInterruptedWAVSetIsMendedAtStartUp)
{
    const std::string folder = "Data/Recordings/2026/03 March/09";
    ASSERT_TRUE(m_instance.m_folder.MakeFolder("Data/Recordings") &&
                m_instance.m_folder.MakeFolder("Data/Recordings/2026") &&
                m_instance.m_folder.MakeFolder("Data/Recordings/2026/03 March") && m_instance.m_folder.MakeFolder(folder));
    auto describe = [&](const std::string& base) {
        CEasyXML document;
        CEasyXMLNode root = document.AddRoot(L"vuz:MediaFileDescription", g_wszProductNamespaceURI);
        root.SetChildValue(L"vuz:MediaFileExtension", g_wszProductNamespaceURI, std::wstring(L".wav"));
        SAudioChannelAttributes audio;
        audio.m_emcCodec = EMC_PCM_AUDIO;
        audio.m_iSampleRate = 8000;
        audio.m_iNumberOfChannels = 1;
        audio.m_iChannelSampleSize = 2;
        audio.ToXML(root);
        std::string text;
        document.GetXML(text);
        return m_instance.m_folder.WriteFile(folder + "/" + base + ".mfd", text);
    };
    // 44 zero bytes where the header belongs, then one second of samples.
    std::string open(44, '\0');
    open.append(16000, '\x11');
    std::string closed = "RIFF" + std::string(40, '\x01') + std::string(16000, '\x11');
    ASSERT_TRUE(describe("10_00_00_4712_1") && describe("10_05_00_4712_1"));
    ASSERT_TRUE(m_instance.m_folder.WriteFile(folder + "/10_00_00_4712_1.wav", open));
    ASSERT_TRUE(m_instance.m_folder.WriteFile(folder + "/10_05_00_4712_1.wav", closed));
    Start();
    StopAndReadLogs(m_instance);

    std::string mended = m_instance.m_folder.ReadFile(folder + "/10_00_00_4712_1.wav");
    ASSERT_EQ(open.size(), mended.size());
    EXPECT_EQ("RIFF", mended.substr(0, 4));
    EXPECT_EQ(open.substr(44), mended.substr(44));
    std::string format = Probe(m_instance.m_folder.Path(folder + "/10_00_00_4712_1.wav"), "format=duration");
    EXPECT_NEAR(1.0, std::atof(format.substr(format.find('=') + 1).c_str()), 0.01) << format;
    EXPECT_EQ(closed, m_instance.m_folder.ReadFile(folder + "/10_05_00_4712_1.wav"));
}
