// The stored recordings of the real server, managed by a monitor over TCP: the server records a
// device's video by command; the monitor lists the dated folder, renames the recording and
// deletes it, then deletes the folder, each answered by the folder's list. Other monitors get
// the rights of their levels on the device, whichever role their commands name: an operator
// and a viewer list the recording, a monitor only aware of the device lists without it; the
// viewer may not rename it and the operator may not delete the folder.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MediaPacket.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"

using namespace servertest;

namespace
{

using servertest::CFrameReader;
using servertest::Frame;
using servertest::Text;
// Drives a real server process as a device and four monitors, each on a connection of its own, and
// checks each outcome in the answers and, where files are touched, on disk. The helpers build the
// settings, the device's registration, its video and the commands; the test sends them as frames
// and searches the text that comes back. The steps depend on each other: one recording is made,
// refused changes must leave it intact, and only then is it renamed and deleted and its folder
// removed.
typedef SCaptureDeviceCommand SCDC;

// One id ties the permission entries, the device's registration, its media packets and every
// command together; a different id in one of them would address another device.
const int DEVICE = 4713;
// Both texts are searched for in what a peer has received, so they must match the server's wording
// exactly.
const char LIST[] = "Media Files List";
const char REJECTED[] = "Device Command Rejected";

// The settings: "admin" administers the server, "operator" may act on the device (6), "viewer"
// may watch it (5) and is forbidden elsewhere, "aware" only knows of it (3).
std::string Parameters(const std::string& recordings)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    // The two levels differ on purpose for the last two users: "viewer" would be refused the list
    // if the default level decided, and "aware" would see the recording. Only a server that puts
    // the device entry above the default passes.
    const struct
    {
        const wchar_t* m_wszUser;
        EDeviceAccessLevel m_edalDefault;
        EDeviceAccessLevel m_edalDevice;
    } users[] = {{L"admin", EDAL_LEVEL_ADMINISTRATIVE, EDAL_LEVEL_ADMINISTRATIVE},
                 {L"operator", EDAL_LEVEL_ACTIVE, EDAL_LEVEL_ACTIVE},
                 {L"viewer", EDAL_LEVEL_FORBIDDEN, EDAL_LEVEL_PASSIVE},
                 {L"aware", EDAL_LEVEL_ACTIVE, EDAL_LEVEL_AWARE}};
    int count = static_cast<int>(sizeof(users) / sizeof(users[0]));
    // The three tables are sized before the loop fills them by index. All take the same count,
    // here 4, so row i describes the same user in each, and a new row in the array above extends
    // all three.
    tables.SetNumUserEntries(count);
    tables.SetNumDefaultUserAccessPermissionEntries(count);
    tables.SetNumUserDeviceAccessPermissionEntries(count);
    for (int i = 0; i < count; ++i)
    {
        tables.SetUserEntry(i, users[i].m_wszUser, L"secret", false);
        tables.SetDefaultUserAccessPermissionEntry(i, users[i].m_wszUser, users[i].m_edalDefault);
        tables.SetUserDeviceAccessPermissionEntry(i, users[i].m_wszUser, DEVICE, users[i].m_edalDevice);
    }
    return RecordingParametersText(tables, recordings);
}

// True means only that the message was sent; no answer is awaited here.
bool Introduce(CPeer& peer, const wchar_t* application)
{
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = application;
    attributes.m_wsVersion = L"6.5";
    attributes.m_etlpTransportProtocol = ETLP_TCP;
    return peer.Send(Frame(Text(attributes)));
}

// The introduction goes first, and nothing more is sent if it fails. Configuration and status then
// follow in one write, as two frames.
bool RegisterDevice(CPeer& device)
{
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = DEVICE;
    CCaptureDeviceStatus status;
    status.m_iDeviceID = DEVICE;
    // The only video channel has index 0, the index that the media packets and the commands use.
    status.m_vVideoChannels.resize(1);
    status.m_vVideoChannels[0].m_bEnabled = true;
    status.m_vVideoChannels[0].m_emcCodec = EMC_H264_VIDEO;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iFrameRate = 10;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iWidth = 160;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iHeight = 120;
    return Introduce(device, L"Device Program") && device.Send(Frame(Text(configuration)) + Frame(Text(status)));
}

// Video units with the key-frame and header flags a device sets.
bool SendVideo(CPeer& device, int frames)
{
    // All the frames are gathered here and sent in one write at the end, so a packet that can't be
    // built means that nothing is sent.
    std::string bytes;
    // Counts units, not frames: frame 0 takes 0, 1 and 2, frame 1 takes 3. For 20 frames, two of
    // them with three units and 18 with one, that makes 24 packets.
    unsigned index = 0;
    auto add = [&](unsigned char type, unsigned flags, unsigned long long time) {
        // The length 4 is needed because the literal starts with zero bytes, and without it the
        // string would be empty. After the start code comes the H.264 unit's type byte, then 200
        // filler bytes, so the payload is 205 bytes long and holds no decodable picture.
        std::string payload = std::string("\0\0\0\1", 4) + static_cast<char>(type) + std::string(200, '\x42');
        SMediaPacket media;
        media.m_iDeviceID = DEVICE;
        media.m_sctChannelType = SCT_VIDEO_STREAM;
        media.m_iChannelIndex = 0;
        media.m_uiPacketIndex = index++;
        media.m_uiFlags = flags | 1u | 2u;
        media.m_ullTimestamp = 1000000ULL + time;
        // The packet fields point into the local string, which stays alive until the packet has
        // been built from it below.
        media.m_pPayload = &payload[0];
        media.m_iPayloadLength = static_cast<int>(payload.size());
        SBinaryPacketFields packet;
        packet.m_bPayloadInside = true;
        if (!packet.AllocateMediaPacket(media))
            return false;
        // The length is passed explicitly since a binary packet may hold zero bytes.
        bytes += Frame(std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength)));
        return true;
    };
    for (int frame = 0; frame < frames; ++frame)
    {
        unsigned long long time = static_cast<unsigned long long>(frame) * 100000ULL;
        // Every tenth frame is a key frame: parameter sets 0x67 and 0x68, then the key slice 0x65,
        // in that order and with one timestamp. Frames 0 and 10 of 20 are such, so the video can
        // be decoded from its first unit on as far as the order of units goes.
        if (frame % 10 == 0 && !(add(0x67, 0x18, time) && add(0x68, 0x18, time) && add(0x65, 0x8, time)))
            return false;
        if (frame % 10 != 0 && !add(0x41, 0, time))
            return false;
    }
    return device.Send(bytes);
}

// The defaults address the server's own recordings of the device. A caller changes single fields
// afterwards, such as the role.
SCaptureDeviceCommand Command(SCDC::ECommandType type, const std::string& directory = "",
                              const std::wstring& name = L"", const std::wstring& newName = L"")
{
    SCaptureDeviceCommand command;
    command.m_ectType = type;
    command.m_iDeviceID = DEVICE;
    command.m_emrMachineRole = SCDC::MR_SERVER;
    command.m_eftcStorageSource = EFTC_RECORDING;
    // Widens byte by byte, which is right for ASCII names only.
    command.m_wsDirectory.assign(directory.begin(), directory.end());
    command.m_wsName = name;
    command.m_wsNewName = newName;
    // The administrator's list is later expected to carry this same token.
    command.m_iReceiveToken = 5;
    command.m_wsMonitorsChain = L"1";
    command.m_iVideoChannel = 0;
    command.m_iAudioChannel = -1;
    return command;
}

std::string Say(SCaptureDeviceCommand command)
{
    return Text(command);
}

// The text of the first list that came after the mark.
std::string ListAfter(const std::string& text, size_t from)
{
    // Gives an empty string when no list came. An empty text would also pass a check that a name
    // is absent, so callers first assert that the list has arrived.
    size_t at = text.find(LIST, from);
    if (at == std::string::npos)
        return std::string();
    size_t end = text.find("</vuz:MonitorCommand>", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

} // namespace

// The settings are on disk before the server starts, and the clients run inside the instance's
// network namespace.
TEST(ServerProgramStorageCommands, AMonitorListsRenamesAndDeletesTheServersRecordings)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    std::string recordings = instance.m_folder.Path("Data/Recordings");
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(recordings)));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    // A failed ASSERT inside the lambda leaves only the lambda, so the server is still stopped and
    // its logs read at the end.
    bool ran = instance.m_ns.RunInside([&]() {
        CPeer device;
        ASSERT_TRUE(RegisterDevice(device));
        CPeer admin;
        CPeer operatorMonitor;
        ASSERT_TRUE(LogIn(admin, L"admin"));
        ASSERT_TRUE(LogIn(operatorMonitor, L"operator"));

        // The server records the device's video.
        ASSERT_TRUE(admin.Send(Frame(Say(Command(SCDC::CT_START_RECORDING)))));
        // Video is sent only once the server has asked the device for it.
        ASSERT_TRUE(device.WaitForText("Start Streaming")) << device.Text();
        ASSERT_TRUE(SendVideo(device, 20));
        // The stop goes over another connection, and nothing orders two connections. Without this
        // wait it could overtake the video.
        ASSERT_TRUE(ServerHasRead(device));
        SCaptureDeviceCommand stop = Command(SCDC::CT_STOP_RECORDING);
        stop.m_iIndex = 1;
        ASSERT_TRUE(admin.Send(Frame(Text(stop))));
        std::string description;
        // Looks at the disk up to 100 times, with the read as the pause between looks, until a
        // description file appears.
        for (int i = 0; i < 100 && description.empty(); ++i)
        {
            admin.Read(100);
            std::error_code error;
            // With an error code, a folder that doesn't exist yet gives the end iterator instead
            // of an exception, and the next round tries again.
            for (auto it = std::filesystem::recursive_directory_iterator(recordings, error);
                 it != std::filesystem::recursive_directory_iterator(); it.increment(error))
                if (it->path().extension() == ".mfd")
                    description = it->path().string();
        }
        ASSERT_FALSE(description.empty()) << "no recording was made";
        std::filesystem::path set(description);
        // Commands name folders relative to the recordings root: for root/a/b.mfd the folder is
        // "a" and the base name "b".
        std::string folder = std::filesystem::relative(set.parent_path(), recordings).string();
        std::string base = set.stem().string();
        std::wstring wideBase(base.begin(), base.end());

        // The rights of each level on the recording, whichever role the command names.
        CPeer viewer;
        CPeer aware;
        ASSERT_TRUE(LogIn(viewer, L"viewer"));
        ASSERT_TRUE(LogIn(aware, L"aware"));
        // The refused commands must change nothing, as the second role needs the same recording
        // under the same name.
        for (SCDC::EMachineRole role : {SCDC::MR_SERVER, SCDC::MR_LOCAL})
        {
            SCOPED_TRACE(role == SCDC::MR_LOCAL ? "Local" : "Server");
            SCaptureDeviceCommand list = Command(SCDC::CT_GET_RECORDINGS_LIST, folder);
            list.m_emrMachineRole = role;
            for (CPeer* peer : {&operatorMonitor, &viewer})
            {
                // The mark is taken before sending, so that a list received earlier can't satisfy
                // the wait.
                size_t mark = peer->Mark();
                ASSERT_TRUE(peer->Send(Frame(Text(list))));
                ASSERT_TRUE(peer->WaitForText(LIST, mark)) << peer->Text().substr(mark);
                EXPECT_NE(std::string::npos, ListAfter(peer->Text(), mark).find("vuz:Name=\"" + base + "\""));
            }
            SCaptureDeviceCommand rename = Command(SCDC::CT_RENAME_RECORDING, folder, wideBase, L"Taken");
            rename.m_emrMachineRole = role;
            size_t mark = viewer.Mark();
            ASSERT_TRUE(viewer.Send(Frame(Text(rename))));
            EXPECT_TRUE(viewer.WaitForText(REJECTED, mark)) << viewer.Text().substr(mark);
            // The refusal is checked on disk too, not just in the answer.
            EXPECT_TRUE(std::filesystem::exists(set));
            SCaptureDeviceCommand remove = Command(SCDC::CT_DELETE_DIRECTORY, folder);
            remove.m_emrMachineRole = role;
            mark = operatorMonitor.Mark();
            ASSERT_TRUE(operatorMonitor.Send(Frame(Text(remove))));
            EXPECT_TRUE(operatorMonitor.WaitForText(REJECTED, mark)) << operatorMonitor.Text().substr(mark);
            EXPECT_TRUE(std::filesystem::exists(set));
        }
        {
            size_t mark = aware.Mark();
            ASSERT_TRUE(aware.Send(Frame(Say(Command(SCDC::CT_GET_RECORDINGS_LIST, folder)))));
            ASSERT_TRUE(aware.WaitForText(LIST, mark)) << aware.Text().substr(mark);
            // The list itself arrives, unlike a refusal; just the recording's name is missing from
            // it.
            EXPECT_EQ(std::string::npos, ListAfter(aware.Text(), mark).find("vuz:Name=\"" + base + "\""));
        }

        // The administrator lists the dated folder: the recording with its values.
        size_t mark = admin.Mark();
        ASSERT_TRUE(admin.Send(Frame(Say(Command(SCDC::CT_GET_RECORDINGS_LIST, folder)))));
        ASSERT_TRUE(admin.WaitForText(LIST, mark)) << admin.Text().substr(mark);
        std::string list = ListAfter(admin.Text(), mark);
        EXPECT_NE(std::string::npos, list.find("<vuz:Directory>" + folder + "</vuz:Directory>")) << list;
        EXPECT_NE(std::string::npos, list.find("<vuz:ReceiveToken>5</vuz:ReceiveToken>")) << list;
        EXPECT_NE(std::string::npos, list.find("vuz:Name=\"" + base + "\"")) << list;
        EXPECT_NE(std::string::npos, list.find("vuz:MediaType=\"Video File\"")) << list;
        EXPECT_NE(std::string::npos, list.find("vuz:DeviceID=\"" + std::to_string(DEVICE) + "\"")) << list;

        // Renamed: the list shows the new name, the files carry it.
        mark = admin.Mark();
        ASSERT_TRUE(admin.Send(Frame(Say(Command(SCDC::CT_RENAME_RECORDING, folder, wideBase, L"Gate visit")))));
        ASSERT_TRUE(admin.WaitForText(LIST, mark)) << admin.Text().substr(mark);
        list = ListAfter(admin.Text(), mark);
        EXPECT_NE(std::string::npos, list.find("vuz:Name=\"Gate visit\"")) << list;
        EXPECT_EQ(std::string::npos, list.find("vuz:Name=\"" + base + "\"")) << list;
        EXPECT_TRUE(std::filesystem::exists(set.parent_path() / "Gate visit.mfd"));
        // The variable keeps the path from before the renaming; its parent folder is still used
        // below.
        EXPECT_FALSE(std::filesystem::exists(set));

        // Deleted: gone from the list and from the disk.
        mark = admin.Mark();
        ASSERT_TRUE(admin.Send(Frame(Say(Command(SCDC::CT_DELETE_RECORDING, folder, L"Gate visit")))));
        ASSERT_TRUE(admin.WaitForText(LIST, mark)) << admin.Text().substr(mark);
        list = ListAfter(admin.Text(), mark);
        EXPECT_EQ(std::string::npos, list.find("Gate visit")) << list;
        // The search at position 0 is a prefix test, so it catches each file of the recording
        // whatever its extension. The folder itself must have outlived the deletion, or the
        // iterator would throw.
        for (const auto& entry : std::filesystem::directory_iterator(set.parent_path()))
            EXPECT_NE(0u, entry.path().filename().string().rfind("Gate visit", 0)) << entry.path();

        // A path that leads out of the root is refused.
        mark = admin.Mark();
        // For a folder "a" this is "a/../..", one level above the root.
        ASSERT_TRUE(admin.Send(Frame(Say(Command(SCDC::CT_DELETE_DIRECTORY, folder + "/../..")))));
        EXPECT_TRUE(admin.WaitForText(REJECTED, mark)) << admin.Text().substr(mark);
        EXPECT_TRUE(std::filesystem::exists(set.parent_path()));

        // The folder goes; the answer lists its parent.
        std::filesystem::path notes = set.parent_path() / "notes.txt";
        // The file makes the folder non-empty, and its absence later proves the deletion even if
        // the folder has been made again.
        ASSERT_TRUE(instance.m_folder.WriteFile("Data/Recordings/" + folder + "/notes.txt", "x"));
        mark = admin.Mark();
        ASSERT_TRUE(admin.Send(Frame(Say(Command(SCDC::CT_DELETE_DIRECTORY, folder)))));
        ASSERT_TRUE(admin.WaitForText(LIST, mark)) << admin.Text().substr(mark);
        // The folder is today's: the debug log's records of the deletion may make it again,
        // holding only the day's log.
        EXPECT_FALSE(std::filesystem::exists(notes));
        // If the folder is gone, the error code turns the loop into one with no rounds.
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(set.parent_path(), error))
            EXPECT_EQ(0u, entry.path().filename().string().rfind("DebugLog_", 0)) << entry.path();
        // The parent keeps its trailing slash: "a/b" gives "a/", while "a" gives an empty string,
        // the root.
        std::string parent = folder.find('/') == std::string::npos ? "" : folder.substr(0, folder.rfind('/') + 1);
        list = ListAfter(admin.Text(), mark);
        // An empty directory may be written as an element pair or as one self-closed element, and
        // both count.
        bool parentListed = list.find("<vuz:Directory>" + parent + "</vuz:Directory>") != std::string::npos ||
                            (parent.empty() && list.find("<vuz:Directory/>") != std::string::npos);
        EXPECT_TRUE(parentListed) << parent << "\n" << list;
    });
    EXPECT_TRUE(ran);
    StopAndReadLogs(instance);
}
