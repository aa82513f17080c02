// Recording as AVI through the real server, end to end: a device streams H.264 and AAC made
// by ffmpeg, a monitor records it with AVI chosen for audio and video; the signed set holds
// the very pictures and sounds streamed (ffprobe, framemd5), its RIFF header fields and idx1
// agree with the chunks, and the server's playback of the set sends every chunk once, in
// order, and ends.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Data/ExternalTools.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Recording/DigitalSignature.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Support/MediaToolSupport.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/RecordedMedia.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MediaPacket.h"

using namespace servertest;

namespace
{

using servertest::Frame;
using servertest::Text;

const int DEVICE = 4714;
// The settings file hands this phrase to the server for signing; SignatureHolds derives the public
// key from the same phrase, and the test ends by checking that no debug log contains it.
const char PASS_PHRASE[] = "avirecordingtestpassphrase1234567";
const unsigned long long BASE_TIME = 1000000ULL;

typedef mediatest::TBytes TBytes;

// alice may record and play the device; recordings of audio and video are AVI files, signed,
// through the recording ring.
std::string Parameters(const std::string& recordings)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetNumUserDeviceAccessPermissionEntries(1);
    tables.SetUserDeviceAccessPermissionEntry(0, L"alice", DEVICE, EDAL_LEVEL_ACTIVE);
    CMediaRecorderConfiguration recorder;
    // Widens the path char by char, which is right only while the path is plain ASCII.
    recorder.SetRootDir(std::wstring(recordings.begin(), recordings.end()));
    recorder.m_bSignFiles = true;
    recorder.m_iBufferSize = 1048576;
    recorder.m_bRecordIfMotionDetected = false;
    recorder.m_eAudioVideoFileFormat = EMFF_AVI;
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

// Fills what the commands to this device share. The callers add the rest: the recording to stop,
// or the monitor chain and index of a playback.
SCaptureDeviceCommand Command(SCaptureDeviceCommand::ECommandType type)
{
    SCaptureDeviceCommand command;
    command.m_ectType = type;
    command.m_iDeviceID = DEVICE;
    command.m_emrMachineRole = SCaptureDeviceCommand::MR_SERVER;
    command.m_iVideoChannel = 0;
    command.m_iAudioChannel = 0;
    return command;
}

// The number in the first element of that tag at or after the mark. The tag must be written
// without attributes; for "vuz:PlaybackIndex" (17 characters) the value starts 19 past the "<",
// and atoi stops at the closing tag. It is -1 when the element is absent and 0 when its text is no
// number.
int ElementValue(const std::string& text, const std::string& tag, size_t from)
{
    size_t at = text.find("<" + tag + ">", from);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + tag.size() + 2);
}

// The entries come back as plain "key=value" lines that the test searches. With -count_frames
// ffprobe reads the stream through, so nb_read_frames counts the frames really found, whereas
// nb_frames is what the container declares.
std::string ProbeStream(const std::string& path, const char* stream, const std::string& entries)
{
    std::string output;
    tooltest::Run(std::string("ffprobe -v error -count_frames -select_streams ") + stream + " -show_entries " + entries +
                      " -of default=noprint_wrappers=1 " + tooltest::Quote(path),
                  &output);
    return output;
}

// Little-endian, as RIFF stores its numbers: the bytes 10 27 00 00 (hexadecimal) give 10000. The
// top byte is cast first because a value of 128 or more shifted by 24 would not fit a signed int.
// The caller guarantees that o + 3 lies inside the file.
unsigned int U32(const TBytes& b, size_t o)
{
    return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (static_cast<unsigned int>(b[o + 3]) << 24);
}

// The offset is that of the chunk's header (the identifier) in the whole file; the size is the one
// stored there, without the 8 header bytes and without the pad byte.
struct SChunk
{
    std::string m_sId;
    size_t m_uOffset;
    unsigned int m_uiSize;
};

// The chunks of one list's body [from, to); empty when a size runs past the list.
std::vector<SChunk> Chunks(const TBytes& file, size_t from, size_t to)
{
    std::vector<SChunk> chunks;
    size_t o = from;
    while (o + 8 <= to)
    {
        SChunk chunk{std::string(reinterpret_cast<const char*>(&file[o]), 4), o, U32(file, o + 4)};
        if (o + 8 + chunk.m_uiSize > to)
            return {};
        chunks.push_back(chunk);
        // Chunks start at even offsets, so an odd size is followed by one pad byte that the size
        // does not count: a chunk of 5 bytes advances the walk by 8 + 5 + 1 = 14.
        o += 8 + chunk.m_uiSize + (chunk.m_uiSize & 1);
    }
    // The walk must end exactly at the end of the list. Left-over bytes or a missing last pad byte
    // make the whole result empty, so the callers' checks on the count also prove the layout.
    return o == to ? chunks : std::vector<SChunk>();
}

// Feeds the whole media file into a new signature context and verifies the stored signature
// against it with the public key derived from PASS_PHRASE. An empty media or signature file counts
// as a failure.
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

class ServerProgramAVIRecording : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_INSTANCE_READY(m_instance);
        REQUIRE_TOOL("ffmpeg", "ffmpeg");
        REQUIRE_TOOL("ffprobe", "ffmpeg");
        std::string why;
        if (!m_media.Make(m_dir, why))
            GTEST_SKIP() << why;
        m_sRecordings = m_instance.m_folder.Path("Data/Recordings");
        ASSERT_TRUE(m_instance.m_folder.MakeFolder("Data"));
        // The settings have to be in place before the server is started below.
        ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(m_sRecordings)));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        // Start only tells that the fork succeeded. A child that could not enter the namespace or
        // run the program shows up here, as ports that never answer.
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    }

    SServerInstance m_instance;
    mediatest::CTempDir m_dir;
    CSourceMedia m_media;
    std::string m_sRecordings;
};

} // namespace

// The traffic runs inside the namespace: record, stop, find the file, play it back. The file
// itself is examined only after the server has exited.
TEST_F(ServerProgramAVIRecording, ARecordedAVISetHoldsTheStreamAndPlaysBackChunkForChunk)
{
    std::string avi;
    std::string received;
    int ends = 0;
    // A failed ASSERT in here leaves only this function, not the test, and RunInside may still
    // return true. That is why the path is checked again after the server has stopped.
    bool ran = m_instance.m_ns.RunInside([&]() {
        CDevice device;
        ASSERT_TRUE(device.Register(0));
        CPeer alice;
        ASSERT_TRUE(LogIn(alice, L"alice"));
        SCaptureDeviceCommand start = Command(SCaptureDeviceCommand::CT_START_RECORDING);
        // The mark limits the search to what arrives after the command, so that earlier messages
        // cannot pass for its answer.
        size_t mark = alice.Mark();
        ASSERT_TRUE(alice.Send(Frame(Text(start))));
        ASSERT_TRUE(alice.WaitForText("vuz:Identifier=", mark)) << alice.Text();
        // 16 is the length of the searched text up to and including the opening quote; atoi stops
        // at the closing one.
        int recording = std::atoi(alice.Text().c_str() + alice.Text().find("vuz:Identifier=\"", mark) + 16);
        // Searched from the start of the device's text, without a mark, because the request may
        // have come while alice was still waiting for her answer.
        ASSERT_TRUE(device.Peer().WaitForText("Start Streaming")) << device.Peer().Text();
        ASSERT_TRUE(device.Stream(m_media, 0));
        // All of it reached the server; the stop files what the ring still holds.
        ASSERT_TRUE(ServerHasRead(device.Peer()));
        SCaptureDeviceCommand stop = Command(SCaptureDeviceCommand::CT_STOP_RECORDING);
        stop.m_iIndex = recording;
        mark = alice.Mark();
        ASSERT_TRUE(alice.Send(Frame(Text(stop))));
        ASSERT_TRUE(alice.WaitForText("Media Recording Status", mark)) << alice.Text();
        // The set is closed once the storage thread has run a command queued behind the stop.
        mark = alice.Mark();
        ASSERT_TRUE(alice.Send(Frame(Text(stop))));
        // The recording is already stopped, so the same command is refused this time, and the
        // refusal is the sign waited for.
        ASSERT_TRUE(alice.WaitForText("Device Command Rejected", mark)) << alice.Text();

        std::string found = Capture("cd " + tooltest::Quote(m_sRecordings) + " && find . -name '*.avi'");
        ASSERT_FALSE(found.empty()) << Capture("find " + tooltest::Quote(m_sRecordings));
        // The first line break is also the last one: exactly one AVI file was recorded.
        ASSERT_EQ(found.find('\n'), found.rfind('\n')) << found;
        // Drops the "./" that find puts in front and the line break: "./d/x.avi" becomes
        // "d/x.avi". The playback command below takes the folder and the name without ".avi"
        // separately, the folder relative to the recordings.
        std::string path = found.substr(2, found.find('\n') - 2);
        avi = m_sRecordings + "/" + path;
        std::string directory = path.substr(0, path.rfind('/'));
        std::string base = path.substr(path.rfind('/') + 1);
        base = base.substr(0, base.size() - 4);

        // The server's playback of the set.
        SCaptureDeviceCommand open = Command(SCaptureDeviceCommand::CT_INITIALIZE_PLAYBACK);
        open.m_wsMonitorsChain = L"1";
        open.m_eftcStorageSource = EFTC_RECORDING;
        open.m_wsDirectory = std::wstring(directory.begin(), directory.end());
        open.m_wsName = std::wstring(base.begin(), base.end());
        mark = alice.Mark();
        ASSERT_TRUE(alice.Send(Frame(Text(open))));
        ASSERT_TRUE(alice.WaitForText("Playback Initialization", mark)) << alice.Text();
        // The title alone may have been matched; waiting for the closing tag behind it makes sure
        // the index is read from a complete message.
        ASSERT_TRUE(alice.WaitForText("</vuz:Message>", alice.Text().find("Playback Initialization", mark)));
        int agent = ElementValue(alice.Text(), "vuz:PlaybackIndex", alice.Text().find("Playback Initialization", mark));
        // Also catches a missing element (-1) and one without a number (0).
        ASSERT_GT(agent, 0) << alice.Text().substr(mark);
        SCaptureDeviceCommand play = Command(SCaptureDeviceCommand::CT_START_PLAYBACK);
        play.m_wsMonitorsChain = L"1";
        play.m_iIndex = agent;
        play.m_iCommandIndex = 1;
        play.m_bResetBuffer = true;
        size_t before = alice.Packets().size();
        ASSERT_TRUE(alice.Send(Frame(Text(play))));
        auto ended = [&]() {
            for (size_t i = before; i < alice.Packets().size(); ++i)
                if (alice.Packets()[i].m_iType == SBinaryPacketFields::BPT_PLAYBACK_END)
                    return true;
            return false;
        };
        ASSERT_TRUE(alice.WaitFor(ended, 20000));
        // A second end or a chunk sent twice would come within this time.
        alice.Read(300);
        for (size_t i = before; i < alice.Packets().size(); ++i)
        {
            const SPacket& p = alice.Packets()[i];
            // Audio and video payloads are joined in order of arrival, to be compared below with
            // the chunks in file order.
            if (p.m_iType == SBinaryPacketFields::BPT_PLAYBACK_VIDEO || p.m_iType == SBinaryPacketFields::BPT_PLAYBACK_AUDIO)
                received += p.m_sPayload;
            else if (p.m_iType == SBinaryPacketFields::BPT_PLAYBACK_END)
                ++ends;
        }
        SCaptureDeviceCommand close = Command(SCaptureDeviceCommand::CT_CLOSE_PLAYBACK);
        close.m_wsMonitorsChain = L"1";
        close.m_iIndex = agent;
        ASSERT_TRUE(alice.Send(Frame(Text(close))));
        // Makes sure the server has read the close command before alice's connection goes away
        // with this function.
        ASSERT_TRUE(ServerHasRead(alice));
    });
    ASSERT_TRUE(ran);
    std::string log = StopAndReadLogs(m_instance);
    ASSERT_FALSE(avi.empty());
    std::string base = avi.substr(0, avi.size() - 4);
    EXPECT_EQ(0, access((base + ".mfd").c_str(), F_OK));
    EXPECT_EQ(0, access((base + ".mif").c_str(), F_OK));
    EXPECT_TRUE(SignatureHolds(avi, base + ".sig"));

    // The RIFF tree: hdrl, movi, idx1; the counts patched at the close.
    TBytes file = mediatest::ReadFile(avi);
    ASSERT_GT(file.size(), 12u);
    ASSERT_EQ(0, std::memcmp(file.data(), "RIFF", 4));
    // The RIFF size leaves out the identifier and the size field themselves, 8 bytes.
    ASSERT_EQ(file.size() - 8, U32(file, 4));
    std::vector<SChunk> top = Chunks(file, 12, file.size());
    ASSERT_EQ(3u, top.size());
    ASSERT_EQ("LIST", top[1].m_sId);
    ASSERT_EQ(0, std::memcmp(&file[top[1].m_uOffset + 8], "movi", 4));
    ASSERT_EQ("idx1", top[2].m_sId);
    // The main header's data starts at 32: 12 bytes of RIFF header, 12 of the "hdrl" list header
    // and 8 of the "avih" chunk header. Its first field is the microseconds per picture, 1000000 /
    // 10 = 100000; the total number of frames follows 16 bytes later, at 48.
    EXPECT_EQ(100000u, U32(file, 32)); // 10 pictures per second
    EXPECT_EQ(static_cast<unsigned int>(m_media.m_iVideoFrames), U32(file, 48));
    // The list's body starts behind its header and the word "movi" (8 + 4 bytes); its size counts
    // from that word.
    std::vector<SChunk> movi = Chunks(file, top[1].m_uOffset + 12, top[1].m_uOffset + 8 + top[1].m_uiSize);
    ASSERT_FALSE(movi.empty());
    std::string chunks;
    int pictures = 0;
    for (size_t i = 0; i < movi.size(); ++i)
    {
        const SChunk& chunk = movi[i];
        pictures += chunk.m_sId == "01dc" ? 1 : 0;
        // An index entry has 16 bytes: identifier, flags, offset, size. The offset counts from the
        // word "movi", so the first chunk's entry holds 4.
        size_t entry = top[2].m_uOffset + 8 + 16 * i;
        ASSERT_EQ(0, std::memcmp(&file[entry], chunk.m_sId.data(), 4)) << i;
        EXPECT_EQ(chunk.m_uOffset - (top[1].m_uOffset + 8), U32(file, entry + 8)) << i;
        EXPECT_EQ(chunk.m_uiSize, U32(file, entry + 12)) << i;
        // Header and pad byte are included, because playback is expected to send chunks exactly as
        // they stand in the file.
        chunks.append(reinterpret_cast<const char*>(&file[chunk.m_uOffset]), 8 + chunk.m_uiSize + (chunk.m_uiSize & 1));
    }
    EXPECT_EQ(16 * movi.size(), top[2].m_uiSize);
    EXPECT_EQ(m_media.m_iVideoFrames, pictures);
    // Playback sent every chunk, whole and in order, then one end.
    EXPECT_EQ(1, ends);
    // Compared as a bool so that a failure prints the two sizes instead of the binary data.
    EXPECT_TRUE(received == chunks) << "received " << received.size() << " bytes of " << chunks.size();

    std::string video = ProbeStream(avi, "v", "stream=codec_name,nb_frames,nb_read_frames,duration");
    EXPECT_NE(std::string::npos, video.find("codec_name=h264")) << video;
    EXPECT_NE(std::string::npos, video.find("nb_frames=" + std::to_string(m_media.m_iVideoFrames))) << video;
    EXPECT_NE(std::string::npos, video.find("nb_read_frames=" + std::to_string(m_media.m_iVideoFrames))) << video;
    EXPECT_NE(std::string::npos, video.find("duration=3.0")) << video;
    std::string audio = ProbeStream(avi, "a", "stream=codec_name");
    EXPECT_NE(std::string::npos, audio.find("codec_name=aac")) << audio;
    // Equal hashes in equal order mean that the recording decodes to the same pictures as the
    // source, with none lost, added or swapped.
    EXPECT_EQ(FrameHashes(m_dir.File("v.h264"), "v"), FrameHashes(avi, "v"));
    EXPECT_EQ(FrameHashes(m_dir.File("a.aac"), "a"), FrameHashes(avi, "a"));
    EXPECT_EQ(std::string::npos, log.find(PASS_PHRASE));
}
