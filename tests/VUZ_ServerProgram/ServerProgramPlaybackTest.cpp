// Playback through the real server, end to end: a device streams video frames, a monitor
// records them, then plays the recording back and receives the very frames the device sent,
// ended by one end-of-stream packet. A monitor that may not see the device is refused even
// when its command claims the "Local" machine role, and so is a playback past the limit of
// the server parameters.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MediaPacket.h"
#include "Wire/MonitorIdentification.h"

using namespace servertest;

namespace
{

const int DEVICE = 4713;
const int OTHER_DEVICE = 999;
const int FRAMES = 30;
const unsigned long long STEP = 40000; // microseconds between frames

typedef SCaptureDeviceCommand SCDC;

// alice administers everything; dave may watch another device only; erin may watch the
// device and nothing else. A monitor plays one recording at a time.
std::string Parameters(const std::string& recordings)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(3);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetUserEntry(1, L"dave", L"secret", false);
    tables.SetUserEntry(2, L"erin", L"secret", false);
    tables.SetNumDefaultUserAccessPermissionEntries(3);
    tables.SetDefaultUserAccessPermissionEntry(0, L"alice", EDAL_LEVEL_ADMINISTRATIVE);
    tables.SetDefaultUserAccessPermissionEntry(1, L"dave", EDAL_LEVEL_AWARE);
    tables.SetDefaultUserAccessPermissionEntry(2, L"erin", EDAL_LEVEL_FORBIDDEN);
    tables.SetNumUserDeviceAccessPermissionEntries(3);
    tables.SetUserDeviceAccessPermissionEntry(0, L"alice", DEVICE, EDAL_LEVEL_ADMINISTRATIVE);
    tables.SetUserDeviceAccessPermissionEntry(1, L"dave", OTHER_DEVICE, EDAL_LEVEL_PASSIVE);
    tables.SetUserDeviceAccessPermissionEntry(2, L"erin", DEVICE, EDAL_LEVEL_PASSIVE);
    CMediaRecorderConfiguration recorder;
    recorder.SetRootDir(std::wstring(recordings.begin(), recordings.end()));
    recorder.m_bRecordIfMotionDetected = false;
    recorder.m_eVideoFileFormat = EMFF_RAW;
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    recorder.ToXML(root);
    // One playback at a time per monitor.
    CEasyXMLNode admin = root.AppendChild(L"vuz:ServerAdminSettings", g_wszProductNamespaceURI);
    CEasyXMLNode playback = admin.AppendChild(L"vuz:Playback", g_wszProductNamespaceURI);
    playback.SetAttributeValue(L"vuz:MaxAgentsPerMonitor", g_wszProductNamespaceURI, L"1");
    std::string text;
    document.GetXML(text);
    return text;
}

// The bytes of video frame n.
std::string FrameBytes(int n)
{
    std::string bytes(1200 + static_cast<size_t>(n) * 37, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((n * 131 + static_cast<int>(i) * 7) & 0xFF);
    return bytes;
}

class CDevice
{
public:
    bool Register()
    {
        SMaintenanceMessage attributes;
        attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        attributes.m_wsApplicationName = L"Device Program";
        attributes.m_wsVersion = L"6.5";
        attributes.m_etlpTransportProtocol = ETLP_TCP;
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = DEVICE;
        CCaptureDeviceStatus status;
        status.m_iDeviceID = DEVICE;
        status.m_wsDeviceName = L"Gate camera";
        status.m_vVideoChannels.resize(1);
        status.m_vVideoChannels[0].m_bEnabled = true;
        status.m_vVideoChannels[0].m_emcCodec = EMC_H264_VIDEO;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iFrameRate = 25;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iBitrate = 400000;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iWidth = 160;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iHeight = 120;
        // The records are taken once a test message behind them is answered.
        return m_peer.Send(Frame(Text(attributes)) + Frame(Text(configuration)) + Frame(Text(status))) &&
               ServerHasRead(m_peer);
    }
    // Every frame in one packet, in real time.
    bool Stream()
    {
        auto started = std::chrono::steady_clock::now();
        for (int n = 0; n < FRAMES; ++n)
        {
            auto due = started + std::chrono::microseconds(static_cast<long long>(n * STEP));
            while (std::chrono::steady_clock::now() < due)
                m_peer.Read(5);
            std::string payload = FrameBytes(n);
            SMediaPacket media;
            media.m_iDeviceID = DEVICE;
            media.m_sctChannelType = SCT_VIDEO_STREAM;
            media.m_uiPacketIndex = static_cast<unsigned int>(n);
            media.m_uiFlags = 1 | 2 | 8;
            media.m_ullTimestamp = 1000000ULL + static_cast<unsigned long long>(n) * STEP;
            media.m_pPayload = &payload[0];
            media.m_iPayloadLength = static_cast<int>(payload.size());
            SBinaryPacketFields packet;
            packet.m_bPayloadInside = true;
            if (!packet.AllocateMediaPacket(media) ||
                !m_peer.Send(Frame(std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength)))))
                return false;
        }
        m_peer.Read(100);
        return true;
    }
    CPeer& Peer() { return m_peer; }

private:
    CPeer m_peer;
};

SCaptureDeviceCommand Command(SCDC::ECommandType type)
{
    SCaptureDeviceCommand command;
    command.m_ectType = type;
    command.m_iDeviceID = DEVICE;
    command.m_emrMachineRole = SCDC::MR_SERVER;
    // The monitor's own handler: the server puts the monitor's channel in front of it.
    command.m_wsMonitorsChain = L"1";
    return command;
}

// The integer in the first element named tag after from, -1 without one.
int ElementValue(const std::string& text, const std::string& tag, size_t from)
{
    size_t at = text.find("<" + tag + ">", from);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + tag.size() + 2);
}

class ServerProgramPlayback : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_INSTANCE_READY(m_instance);
        m_sRecordings = m_instance.m_folder.Path("Data/Recordings");
        ASSERT_TRUE(m_instance.m_folder.MakeFolder("Data"));
        ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(m_sRecordings)));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    }

    SServerInstance m_instance;
    std::string m_sRecordings;
};

} // namespace

TEST_F(ServerProgramPlayback, AMonitorPlaysBackTheFramesTheDeviceSent)
{
    bool ran = m_instance.m_ns.RunInside([&]() {
        CDevice device;
        ASSERT_TRUE(device.Register());
        CPeer alice;
        CPeer dave;
        ASSERT_TRUE(LogIn(alice, L"alice"));
        ASSERT_TRUE(LogIn(dave, L"dave"));

        // Record the stream.
        SCaptureDeviceCommand start = Command(SCDC::CT_START_RECORDING);
        start.m_iVideoChannel = 0;
        start.m_iAudioChannel = -1;
        size_t mark = alice.Mark();
        ASSERT_TRUE(alice.Send(Frame(Text(start))));
        ASSERT_TRUE(alice.WaitForText("vuz:Identifier=", mark)) << alice.Text();
        int recording = std::atoi(alice.Text().c_str() + alice.Text().find("vuz:Identifier=\"", mark) + 16);
        ASSERT_TRUE(device.Peer().WaitForText("Start Streaming")) << device.Peer().Text();
        ASSERT_TRUE(device.Stream());
        // All of it reached the server; the stop files what the ring still holds.
        ASSERT_TRUE(ServerHasRead(device.Peer()));
        SCaptureDeviceCommand stop = Command(SCDC::CT_STOP_RECORDING);
        stop.m_iIndex = recording;
        mark = alice.Mark();
        ASSERT_TRUE(alice.Send(Frame(Text(stop))));
        ASSERT_TRUE(alice.WaitForText("Media Recording Status", mark)) << alice.Text();
        // The set's description exists since its first packet; the commands below run on the
        // storage thread after the stop has closed the set.

        std::string found = Capture("cd " + m_sRecordings + " && find . -name '*.mfd'");
        ASSERT_FALSE(found.empty()) << Capture("find " + m_sRecordings);
        std::string path = found.substr(2, found.find('\n') - 2);
        std::string directory = path.substr(0, path.rfind('/'));
        std::string base = path.substr(path.rfind('/') + 1);
        base = base.substr(0, base.size() - 4);

        SCaptureDeviceCommand open = Command(SCDC::CT_INITIALIZE_PLAYBACK);
        open.m_eftcStorageSource = EFTC_RECORDING;
        open.m_wsDirectory = std::wstring(directory.begin(), directory.end());
        open.m_wsName = std::wstring(base.begin(), base.end());

        // dave may not see the device: refused whatever role his command claims.
        SCaptureDeviceCommand sneaky = open;
        sneaky.m_emrMachineRole = SCDC::MR_LOCAL;
        sneaky.m_iDeviceID = OTHER_DEVICE;
        size_t daveMark = dave.Mark();
        ASSERT_TRUE(dave.Send(Frame(Text(sneaky))));
        EXPECT_TRUE(dave.WaitForText("Device Command Rejected", daveMark)) << dave.Text();
        EXPECT_EQ(std::string::npos, dave.Text().find("Playback Initialization"));
        // erin, forbidden everywhere but a viewer of the device, plays its recording back.
        {
            CPeer erin;
            ASSERT_TRUE(LogIn(erin, L"erin"));
            size_t erinMark = erin.Mark();
            ASSERT_TRUE(erin.Send(Frame(Text(open))));
            ASSERT_TRUE(erin.WaitForText("Playback Initialization", erinMark)) << erin.Text();
            EXPECT_EQ(std::string::npos, erin.Text().find("Device Command Rejected", erinMark));
            ASSERT_TRUE(erin.WaitForText("</vuz:Message>", erin.Text().find("Playback Initialization", erinMark)));
            SCaptureDeviceCommand close = Command(SCDC::CT_CLOSE_PLAYBACK);
            close.m_iIndex = ElementValue(erin.Text(), "vuz:PlaybackIndex", erin.Text().find("Playback Initialization"));
            ASSERT_TRUE(erin.Send(Frame(Text(close))));
        }
        // Nor may a path lead out of the recordings.
        SCaptureDeviceCommand outside = open;
        outside.m_wsDirectory = L"../..";
        mark = alice.Mark();
        ASSERT_TRUE(alice.Send(Frame(Text(outside))));
        EXPECT_TRUE(alice.WaitForText("Device Command Rejected", mark)) << alice.Text();

        mark = alice.Mark();
        ASSERT_TRUE(alice.Send(Frame(Text(open))));
        ASSERT_TRUE(alice.WaitForText("Playback Initialization", mark)) << alice.Text();
        ASSERT_TRUE(alice.WaitForText("</vuz:Message>", alice.Text().find("Playback Initialization", mark)));
        size_t at = alice.Text().find("Playback Initialization", mark);
        int agent = ElementValue(alice.Text(), "vuz:PlaybackIndex", at);
        ASSERT_GT(agent, 0) << alice.Text().substr(at);
        EXPECT_EQ(FRAMES + 1, ElementValue(alice.Text(), "vuz:Size", at)) << alice.Text().substr(at);
        // A second playback of the same monitor is past the limit.
        mark = alice.Mark();
        ASSERT_TRUE(alice.Send(Frame(Text(open))));
        EXPECT_TRUE(alice.WaitForText("Device Command Rejected", mark)) << alice.Text();
        EXPECT_EQ(std::string::npos, alice.Text().find("Playback Initialization", mark));

        SCaptureDeviceCommand play = Command(SCDC::CT_START_PLAYBACK);
        play.m_iIndex = agent;
        play.m_iCommandIndex = 1;
        play.m_bResetBuffer = true;
        size_t before = alice.Packets().size();
        auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(alice.Send(Frame(Text(play))));
        auto ended = [&]() {
            for (size_t i = before; i < alice.Packets().size(); ++i)
                if (alice.Packets()[i].m_iType == SBinaryPacketFields::BPT_PLAYBACK_END)
                    return true;
            return false;
        };
        ASSERT_TRUE(alice.WaitFor(ended, 15000));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        std::string sent, received;
        for (int n = 0; n < FRAMES; ++n)
            sent += FrameBytes(n);
        int ends = 0;
        for (size_t i = before; i < alice.Packets().size(); ++i)
        {
            const SPacket& p = alice.Packets()[i];
            if (p.m_iType == SBinaryPacketFields::BPT_PLAYBACK_VIDEO)
                received += p.m_sPayload;
            else if (p.m_iType == SBinaryPacketFields::BPT_PLAYBACK_END)
                ++ends;
        }
        EXPECT_EQ(1, ends);
        EXPECT_TRUE(received == sent) << "received " << received.size() << " bytes of " << sent.size();
        // Paced by the recording: about its length, less the lead the agent may take.
        EXPECT_GT(seconds, (FRAMES - 1) * STEP / 1e6 - 0.8);

        SCaptureDeviceCommand close = Command(SCDC::CT_CLOSE_PLAYBACK);
        close.m_iIndex = agent;
        ASSERT_TRUE(alice.Send(Frame(Text(close))));
    });
    ASSERT_TRUE(ran);
    // The refusals were the playback's own.
    std::string log = StopAndReadLogs(m_instance);
    // A close that the storage thread reaches after the monitor hung up finds no channel.
    int lateClose = CountOccurrences(log, "Reason=\"No monitor channel\" Command=\"Close Playback\"");
    EXPECT_EQ(3, CountOccurrences(log, "Playback command refused") - lateClose) << log.substr(0, 4000);
}
