// The storage commands of monitors on the server's recordings, carried out by the hub over its
// real recorders collection and a scratch recordings root: the folders and names refused, the
// files renaming and deleting may touch, the level a folder deletion needs, the "Media Files
// List" as a monitor receives it, and commands that name the "Local" role over a connection.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Recording/MediaRecordersCollection.h"
#include "Registry/MonitorChannel.h"
#include "Storage/SoftwareUpdatesConfiguration.h"
#include "Registry/LocalDeviceDouble.h"
#include "Storage/PlaybackTestSupport.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

int MPM_GetStoredFolderDevice(const std::wstring& relative)
{
    return CMessagingProtocolManagement::GetStoredFolderDevice(relative);
}

using contexttest::CContextHarness;
using contexttest::CHubHolder;
typedef SCaptureDeviceCommand SCDC;
namespace fs = std::filesystem;

const int DEVICE = 9;
const int HIDDEN_DEVICE = 5;
const char REJECTED[] = "Device Command Rejected";

std::string Namespace()
{
    std::wstring uri = g_wszProductNamespaceURI;
    return std::string(uri.begin(), uri.end());
}

std::string Description(const std::string& extension, int device, const std::string& type = "Video File")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vuz:MediaFileDescription xmlns:vuz=\"" + Namespace() +
           "\" vuz:LocalDevice=\"False\"><vuz:MediaFileExtension>" + extension +
           "</vuz:MediaFileExtension><vuz:DeviceID>" + std::to_string(device) +
           "</vuz:DeviceID><vuz:StartingTime>2026/12/15 10:00:00</vuz:StartingTime>"
           "<vuz:VideoChannel vuz:Index=\"0\"/><vuz:MediaFileType>" +
           type + "</vuz:MediaFileType></vuz:MediaFileDescription>";
}

void Write(const std::string& path, const std::string& text = "x")
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A recording set: description, media file, index and signature.
void WriteSet(const std::string& folder, const std::string& base, int device, const std::string& extension = ".mp4")
{
    Write(folder + "/" + base + ".mfd", Description(extension, device));
    Write(folder + "/" + base + extension, "media");
    Write(folder + "/" + base + ".mif", "index");
    Write(folder + "/" + base + ".sig", "signature");
}

// Every path under a folder (links not followed), relative to it.
std::set<std::string> Tree(const std::string& folder)
{
    std::set<std::string> paths;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator();
         it.increment(error))
        paths.insert(fs::relative(it->path(), folder).string());
    return paths;
}

int Occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

template <typename T> std::string Text(T record)
{
    std::string text;
    mu::CreateXMLMessageString(record, text);
    return text;
}

// The "vuz:MediaFile" elements of a list as attribute maps, in order.
std::vector<std::map<std::string, std::string>> Rows(const std::string& text)
{
    std::vector<std::map<std::string, std::string>> rows;
    std::regex element("<vuz:MediaFile ([^>]*)/>");
    std::regex attribute("vuz:(\\w+)=\"([^\"]*)\"");
    for (std::sregex_iterator it(text.begin(), text.end(), element); it != std::sregex_iterator(); ++it)
    {
        std::map<std::string, std::string> row;
        std::string attributes = (*it)[1];
        for (std::sregex_iterator a(attributes.begin(), attributes.end(), attribute); a != std::sregex_iterator(); ++a)
            row[(*a)[1]] = (*a)[2];
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::string> Names(const std::string& text)
{
    std::vector<std::string> names;
    for (const auto& row : Rows(text))
        names.push_back(row.at("Name"));
    return names;
}

class StorageCommands : public ::testing::Test
{
protected:
    StorageCommands() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger), m_device(m_hub.Get(), &m_logger)
    {
        char pattern[] = "/tmp/vuz_storage_commands_XXXXXX";
        m_sTop = mkdtemp(pattern);
        m_sRoot = m_sTop + "/root";
        fs::create_directories(m_sRoot);
        Write(m_sTop + "/outside/secret.mfd", Description(".mp4", DEVICE));
        Write(m_sTop + "/outside/secret.mp4", "secret");
        symlink((m_sTop + "/outside").c_str(), (m_sRoot + "/out").c_str());
        m_hub->GetLocalRecorderConfigPtr()->SetRootDir(std::wstring(m_sRoot.begin(), m_sRoot.end()));
        // The events and locations day files stay out of the listings these tests read.
        m_hub->GetLocalRecorderConfigPtr()->m_bRecordEvents = false;
        m_hub->GetLocalRecorderConfigPtr()->m_bRecordLocations = false;
        m_hub->GetMediaRecordersCollection()->HandleConfigurationChange();

        // "admin" holds 8 by default and on device 9 but only 2 on device 5; "operator" 6
        // everywhere.
        CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
        tables->AllowUnlistedUsers(false);
        tables->SetNumUserEntries(2);
        tables->SetUserEntry(0, L"admin", L"pw", true);
        tables->SetUserEntry(1, L"operator", L"pw", true);
        tables->SetNumDefaultUserAccessPermissionEntries(2);
        tables->SetDefaultUserAccessPermissionEntry(0, L"admin", EDAL_LEVEL_ADMINISTRATIVE);
        tables->SetDefaultUserAccessPermissionEntry(1, L"operator", EDAL_LEVEL_ACTIVE);
        tables->SetNumUserDeviceAccessPermissionEntries(4);
        tables->SetUserDeviceAccessPermissionEntry(0, L"admin", DEVICE, EDAL_LEVEL_ADMINISTRATIVE);
        tables->SetUserDeviceAccessPermissionEntry(1, L"admin", HIDDEN_DEVICE, EDAL_LEVEL_SEARCHABLE);
        tables->SetUserDeviceAccessPermissionEntry(2, L"operator", DEVICE, EDAL_LEVEL_ACTIVE);
        tables->SetUserDeviceAccessPermissionEntry(3, L"operator", HIDDEN_DEVICE, EDAL_LEVEL_ACTIVE);

        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = DEVICE;
        CCaptureDeviceStatus status;
        status.m_iDeviceID = DEVICE;
        m_device.Feed(Text(configuration) + Text(status));
        m_device.Connection()->TakeSent();
        m_logger.Clear();
    }
    ~StorageCommands() override
    {
        std::error_code error;
        fs::remove_all(m_sTop, error);
    }

    std::unique_ptr<CContextHarness> Monitor(const wchar_t* user)
    {
        std::unique_ptr<CContextHarness> harness(new CContextHarness(m_hub.Get(), &m_logger));
        // The first byte settles the connection's format.
        harness->Feed(contexttest::Message(""));
        CMonitorIdentification identification;
        identification.m_wsUserName = user;
        identification.m_wsPassword = L"pw";
        EXPECT_TRUE(m_hub->HandleMonitorIdentification(*harness->Context(), identification, false));
        harness->Connection()->TakeSent();
        return harness;
    }

    static SCaptureDeviceCommand Command(SCDC::ECommandType type, const std::wstring& directory,
                                         const std::wstring& name = L"", const std::wstring& newName = L"")
    {
        SCaptureDeviceCommand command;
        command.m_ectType = type;
        command.m_iDeviceID = DEVICE;
        command.m_emrMachineRole = SCDC::MR_SERVER;
        command.m_eftcStorageSource = EFTC_RECORDING;
        command.m_wsDirectory = directory;
        command.m_wsName = name;
        command.m_wsNewName = newName;
        command.m_iReceiveToken = 77;
        // The monitor's own identifier behind the server's channel identifier.
        command.m_wsMonitorsChain = L"3";
        return command;
    }

    // A command called directly for a monitor connection: the chain as the hub makes it, the
    // server's channel identifier first.
    static SCaptureDeviceCommand For(SCaptureDeviceCommand command, CMessagingConnnectionContext* sender)
    {
        CStickyScope scope;
        if (CMonitorChannel* channel = sender ? sender->GetMonitorChannel(scope) : nullptr)
            command.AddMonitorToChainStart(static_cast<int>(channel->GetMonitorChannelID()));
        return command;
    }

    bool Run(const SCaptureDeviceCommand& original, CMessagingConnnectionContext* sender = nullptr)
    {
        SCaptureDeviceCommand command = For(original, sender);
        switch (command.m_ectType)
        {
        case SCDC::CT_GET_RECORDINGS_LIST: return m_hub->SendRecordingsList(command, sender);
        case SCDC::CT_DELETE_DIRECTORY: return m_hub->DeleteDirectory(command, sender);
        case SCDC::CT_DELETE_RECORDING: return m_hub->DeleteRecording(command, sender);
        case SCDC::CT_RENAME_RECORDING: return m_hub->RenameRecording(command, sender);
        default: return m_hub->ExtractMediaSection(command, sender);
        }
    }

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
    CContextHarness m_device;
    std::string m_sTop;
    std::string m_sRoot;
};

} // namespace

// No folder or name of a command leads out of the category's root, and a refused command
// touches nothing, inside the root or beside it.
TEST_F(StorageCommands, RefusedFoldersAndNamesTouchNothing)
{
    WriteSet(m_sRoot + "/day", "clip", DEVICE);
    Write(m_sRoot + "/day/a/b/keep.txt");
    struct SCase
    {
        SCDC::ECommandType m_ectType;
        const wchar_t* m_wszDirectory;
        const wchar_t* m_wszName;
        const wchar_t* m_wszNewName;
        const wchar_t* m_wszWarning;
    };
    const wchar_t* LIST = L"Send recordings list - invalid relative directory";
    const wchar_t* FOLDER = L"Delete directory invalid relative directory";
    const wchar_t* DELETE_FOLDER = L"Delete recording invalid relative directory";
    const wchar_t* DELETE_NAME = L"Delete recording invalid file name";
    const wchar_t* RENAME_FOLDER = L"Rename recording invalid relative directory";
    const wchar_t* RENAME_NAME = L"Rename recording invalid file name";
    const wchar_t* RENAME_NEW = L"Rename recording invalid new file name";
    const SCase cases[] = {
        {SCDC::CT_GET_RECORDINGS_LIST, L"..", L"", L"", LIST},
        {SCDC::CT_GET_RECORDINGS_LIST, L"day/../..", L"", L"", LIST},
        {SCDC::CT_GET_RECORDINGS_LIST, L"a/..", L"", L"", LIST},
        {SCDC::CT_GET_RECORDINGS_LIST, L"/tmp", L"", L"", LIST},
        {SCDC::CT_GET_RECORDINGS_LIST, L"day//a", L"", L"", LIST},
        {SCDC::CT_GET_RECORDINGS_LIST, L"out", L"", L"", LIST},
        {SCDC::CT_DELETE_DIRECTORY, L"..", L"", L"", FOLDER},
        {SCDC::CT_DELETE_DIRECTORY, L"/tmp", L"", L"", FOLDER},
        {SCDC::CT_DELETE_DIRECTORY, L"day//a", L"", L"", FOLDER},
        {SCDC::CT_DELETE_DIRECTORY, L"out", L"", L"", FOLDER},
        {SCDC::CT_DELETE_DIRECTORY, L"out/", L"", L"", FOLDER},
        {SCDC::CT_DELETE_RECORDING, L"..", L"clip", L"", DELETE_FOLDER},
        {SCDC::CT_DELETE_RECORDING, L"out", L"secret", L"", DELETE_FOLDER},
        {SCDC::CT_DELETE_RECORDING, L"", L"day/clip", L"", DELETE_NAME},
        {SCDC::CT_DELETE_RECORDING, L"day", L"..", L"", DELETE_NAME},
        {SCDC::CT_DELETE_RECORDING, L"day", L"", L"", DELETE_NAME},
        {SCDC::CT_RENAME_RECORDING, L"/tmp", L"clip", L"other", RENAME_FOLDER},
        {SCDC::CT_RENAME_RECORDING, L"out", L"secret", L"other", RENAME_FOLDER},
        {SCDC::CT_RENAME_RECORDING, L"day", L"a\\clip", L"other", RENAME_NAME},
        {SCDC::CT_RENAME_RECORDING, L"day", L"clip", L"../clip", RENAME_NEW},
        {SCDC::CT_RENAME_RECORDING, L"day", L"clip", L"a/other", RENAME_NEW},
        {SCDC::CT_RENAME_RECORDING, L"day", L"clip", L"a\\other", RENAME_NEW},
    };
    std::set<std::string> root = Tree(m_sRoot);
    std::set<std::string> outside = Tree(m_sTop + "/outside");
    auto admin = Monitor(L"admin");
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_wszDirectory, c.m_wszDirectory + wcslen(c.m_wszDirectory)) + " | " +
                     std::string(c.m_wszName, c.m_wszName + wcslen(c.m_wszName)));
        for (CMessagingConnnectionContext* sender : {static_cast<CMessagingConnnectionContext*>(nullptr),
                                                    admin->Context()})
        {
            m_logger.Clear();
            EXPECT_FALSE(Run(Command(c.m_ectType, c.m_wszDirectory, c.m_wszName, c.m_wszNewName), sender));
            EXPECT_EQ(1, m_logger.CountAt(c.m_wszWarning, IBaseLogger::SEV_WARNING));
            EXPECT_EQ("", admin->Connection()->TakeSent());
            EXPECT_EQ(root, Tree(m_sRoot));
            EXPECT_EQ(outside, Tree(m_sTop + "/outside"));
        }
    }
    // A folder with a trailing separator is a folder.
    EXPECT_TRUE(Run(Command(SCDC::CT_GET_RECORDINGS_LIST, L"day/a/"), admin->Context()));
    EXPECT_EQ(std::vector<std::string>{"b"}, Names(admin->Connection()->TakeSent()));
}

// Renaming and deleting act on the recording's own files only: not on files that merely share
// the start of its name, not on a name without a description, not through a link.
TEST_F(StorageCommands, RenameAndDeleteTouchOnlyTheSetsFiles)
{
    std::string day = m_sRoot + "/day";
    WriteSet(day, "12_00_00_0009_1", DEVICE);
    WriteSet(day, "taken", DEVICE);
    const std::vector<std::string> bystanders = {"12_00_00_0009_1.txt", "12_00_00_0009_1", "12_00_00_0009_10.mp4",
                                                 "12_00_00_0009_1.mp4.bak", "EventsLog_2026_12_15.txt"};
    for (const std::string& name : bystanders)
        Write(day + "/" + name, "bystander");
    auto admin = Monitor(L"admin");
    CMessagingConnnectionContext* sender = admin->Context();

    // A new name another set holds: refused before any file moves.
    std::set<std::string> before = Tree(m_sRoot);
    EXPECT_FALSE(Run(Command(SCDC::CT_RENAME_RECORDING, L"day", L"12_00_00_0009_1", L"taken"), sender));
    EXPECT_EQ(before, Tree(m_sRoot));

    ASSERT_TRUE(Run(Command(SCDC::CT_RENAME_RECORDING, L"day", L"12_00_00_0009_1", L"kept"), sender));
    for (const char* extension : {".mfd", ".mp4", ".mif", ".sig"})
    {
        EXPECT_TRUE(fs::exists(day + "/kept" + extension)) << extension;
        EXPECT_FALSE(fs::exists(day + "/12_00_00_0009_1" + extension)) << extension;
    }
    for (const std::string& name : bystanders)
        EXPECT_TRUE(fs::exists(day + "/" + name)) << name;
    // The answer is the folder's list with the new name.
    std::vector<std::string> names = Names(admin->Connection()->TakeSent());
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "kept"));

    // A name without its own description is no recording: neither a log nor a bare file goes.
    for (const char* name : {"EventsLog_2026_12_15.txt", "12_00_00_0009_1"})
    {
        EXPECT_FALSE(Run(Command(SCDC::CT_DELETE_RECORDING, L"day", std::wstring(name, name + strlen(name))), sender));
        EXPECT_TRUE(fs::exists(day + "/" + name)) << name;
        EXPECT_FALSE(Run(Command(SCDC::CT_RENAME_RECORDING, L"day", std::wstring(name, name + strlen(name)), L"x"),
                         sender));
    }
    EXPECT_EQ(2, m_logger.Count(std::wstring(L"Delete recording without description refused")));

    // A companion that is a link: the link goes, its target stays.
    fs::remove(day + "/kept.sig");
    symlink((m_sTop + "/outside/secret.mp4").c_str(), (day + "/kept.sig").c_str());
    ASSERT_TRUE(Run(Command(SCDC::CT_DELETE_RECORDING, L"day", L"kept"), sender));
    for (const char* extension : {".mfd", ".mp4", ".mif", ".sig"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(day + "/kept" + extension))) << extension;
    EXPECT_TRUE(fs::exists(m_sTop + "/outside/secret.mp4"));
    for (const std::string& name : bystanders)
        EXPECT_TRUE(fs::exists(day + "/" + name)) << name;
    EXPECT_TRUE(fs::exists(day + "/taken.mfd"));

    // A description that is a link to one outside the root names no recording here.
    symlink((m_sTop + "/outside/secret.mfd").c_str(), (day + "/secret.mfd").c_str());
    EXPECT_FALSE(Run(Command(SCDC::CT_DELETE_RECORDING, L"day", L"secret"), sender));
    EXPECT_TRUE(fs::exists(m_sTop + "/outside/secret.mfd"));
}

// A whole folder goes only for a sender with the administrative level on this server; the
// answer lists its parent.
TEST_F(StorageCommands, DeletingAFolderNeedsTheAdministrativeLevel)
{
    WriteSet(m_sRoot + "/2024/05", "clip", DEVICE);
    Write(m_sRoot + "/2024/06/other.txt");
    auto operatorMonitor = Monitor(L"operator");
    auto admin = Monitor(L"admin");
    for (SCDC::EMachineRole role : {SCDC::MR_SERVER, SCDC::MR_LOCAL})
    {
        SCaptureDeviceCommand command = Command(SCDC::CT_DELETE_DIRECTORY, L"2024/05");
        command.m_emrMachineRole = role;
        ASSERT_TRUE(operatorMonitor->Feed(Text(command)));
        EXPECT_TRUE(fs::exists(m_sRoot + "/2024/05/clip.mfd"));
        EXPECT_EQ(1, Occurrences(operatorMonitor->Connection()->TakeSent(), REJECTED));
    }
    ASSERT_TRUE(admin->Feed(Text(Command(SCDC::CT_DELETE_DIRECTORY, L"2024/05"))));
    EXPECT_FALSE(fs::exists(m_sRoot + "/2024/05"));
    EXPECT_TRUE(fs::exists(m_sRoot + "/2024/06/other.txt"));
    std::string answer = admin->Connection()->TakeSent();
    EXPECT_NE(std::string::npos, answer.find("<vuz:Directory>2024/</vuz:Directory>")) << answer;
    EXPECT_EQ(std::vector<std::string>{"06"}, Names(answer));

    // A single section answers with the root's list; nothing of the root itself goes.
    ASSERT_TRUE(admin->Feed(Text(Command(SCDC::CT_DELETE_DIRECTORY, L"2024"))));
    EXPECT_FALSE(fs::exists(m_sRoot + "/2024"));
    EXPECT_TRUE(fs::exists(m_sRoot));
    answer = admin->Connection()->TakeSent();
    EXPECT_EQ(std::string::npos, answer.find("<vuz:Directory>2024")) << answer;
    EXPECT_NE(std::string::npos, answer.find("Media Files List")) << answer;
    EXPECT_TRUE(Names(answer).empty()) << "the link to the outside is no folder";
    EXPECT_TRUE(fs::exists(m_sTop + "/outside/secret.mp4"));
}

// The list a monitor receives: the header fields in their order, the five groups in order
// and sorted, the values of a recording, names escaped, and only what the monitor may see.
TEST_F(StorageCommands, TheListGivesTheFieldsInOrderAndOnlyWhatTheMonitorMaySee)
{
    std::string day = m_sRoot + "/day";
    fs::create_directories(day + "/b_folder");
    fs::create_directories(day + "/a_folder");
    Write(day + "/EventsLog_2020_01_01.txt");
    Write(day + "/DeviceLocations_5.txt");
    Write(day + "/notes.txt");
    WriteSet(day, "12_00_00_0009_1", DEVICE);
    WriteSet(day, "12_00_00_0005_1", HIDDEN_DEVICE);
    WriteSet(day, "a&b<\"c\">", DEVICE, ".avi");
    Write(day + "/broken.mfd", "not a description");
    // An index that is a link (here to a pipe that would never answer) is not read.
    WriteSet(day, "linked", DEVICE);
    fs::remove(day + "/linked.mif");
    ASSERT_EQ(0, mkfifo((m_sTop + "/outside/pipe").c_str(), 0600));
    symlink((m_sTop + "/outside/pipe").c_str(), (day + "/linked.mif").c_str());
    m_hub->SetStorageDiskSpaceProbe([](const wchar_t*, unsigned long long& total, unsigned long long& free) {
        total = 10ULL << 30;
        free = (3ULL << 20) + 5;
        return true;
    });
    auto admin = Monitor(L"admin");
    ASSERT_TRUE(admin->Feed(Text(Command(SCDC::CT_GET_RECORDINGS_LIST, L"day"))));
    std::string answer = admin->Connection()->TakeSent();

    const char* order[] = {"<vuz:DeviceID>9<",       "<vuz:MonitorsChain>3<",  "<vuz:Directory>day<",
                           "<vuz:FreeSpaceMBytes>3<", "<vuz:ReceiveToken>77<",  "<vuz:StorageHostType>Node<",
                           "<vuz:StorageSource>Recording<", "<vuz:MediaFilesList>"};
    size_t last = 0;
    for (const char* field : order)
    {
        size_t at = answer.find(field);
        ASSERT_NE(std::string::npos, at) << field << "\n" << answer;
        EXPECT_GT(at, last) << field;
        last = at;
    }
    // The hidden device's locations log and recording are left out, notes.txt and the broken
    // description too.
    EXPECT_EQ((std::vector<std::string>{"a_folder", "b_folder", "EventsLog_2020_01_01.txt", "12_00_00_0009_1",
                                        "a&amp;b&lt;&quot;c&quot;&gt;"}),
              Names(answer))
        << answer;
    auto rows = Rows(answer);
    ASSERT_EQ(5u, rows.size());
    EXPECT_EQ("Files Folder", rows[0]["MediaType"]);
    EXPECT_EQ(0u, rows[0].count("DeviceID"));
    EXPECT_EQ("Events Log", rows[2]["MediaType"]);
    EXPECT_EQ("Video File", rows[3]["MediaType"]);
    EXPECT_EQ("2026/12/15 10:00:00", rows[3]["StartingTime"]);
    EXPECT_EQ("9", rows[3]["DeviceID"]);
    EXPECT_EQ(".mp4", rows[3]["MediaFileExtension"]);
    EXPECT_EQ("0", rows[3]["VideoChannel"]);
    EXPECT_EQ(0u, rows[3].count("AudioChannel"));
    EXPECT_EQ(1u, rows[3].count("EndingTime"));
    EXPECT_EQ(1u, rows[3].count("Duration"));
    EXPECT_EQ(1, m_logger.CountAt(L"Media file with no permission rejected from list", IBaseLogger::SEV_WARNING));
    EXPECT_EQ(2, m_logger.CountAt(L"Media file with bad status rejected from list", IBaseLogger::SEV_WARNING));

    // In process (no sender) everything is listed.
    SCaptureDeviceCommand own = Command(SCDC::CT_GET_RECORDINGS_LIST, L"day");
    own.m_wsMonitorsChain.clear();
    EXPECT_TRUE(m_hub->SendRecordingsList(own, nullptr));

    // A folder that is missing gives the header with no rows.
    ASSERT_TRUE(admin->Feed(Text(Command(SCDC::CT_GET_RECORDINGS_LIST, L"missing"))));
    answer = admin->Connection()->TakeSent();
    EXPECT_NE(std::string::npos, answer.find("<vuz:Directory>missing<")) << answer;
    EXPECT_TRUE(Names(answer).empty());
    EXPECT_TRUE(m_logger.Has(std::wstring(L"No media files confirmed.")));
}

// The rights a peer holds on the storage commands, by its levels: listing rows, playing back
// and fetching a file need "Passive" (playback) on the recording's device, renaming, deleting
// and cutting a section "Active" (modify recordings) on it, deleting a folder the
// administrative default level. The machine role comes from the peer: "Local" over a
// connection is checked like "Server". Only commands made in the process pass unchecked.
TEST_F(StorageCommands, PeersGetTheRightsOfTheirLevels)
{
    // user -> (default level, level on the recordings' device); "admin" and "operator" as set up.
    CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
    const struct
    {
        const wchar_t* m_wszUser;
        EDeviceAccessLevel m_edalDefault;
        EDeviceAccessLevel m_edalDevice;
    } users[] = {{L"viewer", EDAL_LEVEL_PASSIVE, EDAL_LEVEL_PASSIVE},
                 {L"aware", EDAL_LEVEL_ADVANCED, EDAL_LEVEL_AWARE},
                 {L"player", EDAL_LEVEL_FORBIDDEN, EDAL_LEVEL_PASSIVE}};
    for (const auto& user : users)
    {
        int row = tables->GetNumUserEntries();
        tables->SetNumUserEntries(row + 1);
        tables->SetUserEntry(row, user.m_wszUser, L"pw", true);
        row = tables->GetNumDefaultUserAccessPermissionEntries();
        tables->SetNumDefaultUserAccessPermissionEntries(row + 1);
        tables->SetDefaultUserAccessPermissionEntry(row, user.m_wszUser, user.m_edalDefault);
        row = tables->GetNumUserDeviceAccessPermissionEntries();
        tables->SetNumUserDeviceAccessPermissionEntries(row + 1);
        tables->SetUserDeviceAccessPermissionEntry(row, user.m_wszUser, DEVICE, user.m_edalDevice);
    }

    enum EWhat { LIST, PLAY, FETCH, RENAME, DELETE, DELETE_FOLDER, SECTION };
    const char* const whatNames[] = {"list", "play", "fetch", "rename", "delete", "delete folder", "section"};
    // (default level, device level) of each user, then what each command lets through.
    const struct
    {
        const wchar_t* m_wszUser;
        bool m_bAllowed[7]; // by EWhat
    } cases[] = {
        //                 list   play   fetch  rename delete folder section
        {L"admin",        {true,  true,  true,  true,  true,  true,  true}},  // 8, 8
        {L"operator",     {true,  true,  true,  true,  true,  false, true}},  // 6, 6
        {L"viewer",       {true,  true,  true,  false, false, false, false}}, // 5, 5
        {L"player",       {true,  true,  true,  false, false, false, false}}, // 1, 5
        {L"aware",        {false, false, false, false, false, false, false}}, // 7, 3
    };
    const std::string day = m_sRoot + "/day";
    auto restore = [&]() {
        std::error_code error;
        fs::remove_all(day, error);
        WriteSet(day, "clip", DEVICE);
        playbacktest::SRecordingLayout layout;
        layout.m_iDevice = DEVICE;
        std::vector<playbacktest::SFrame> frames;
        for (int i = 0; i < 3; ++i)
            frames.push_back(playbacktest::MakeFrame(SCT_VIDEO_STREAM, i * 40000ULL, 16, i));
        ASSERT_TRUE(playbacktest::WriteRecording(day, "play", frames, layout));
    };
    for (const auto& c : cases)
    {
        for (SCDC::EMachineRole role : {SCDC::MR_SERVER, SCDC::MR_LOCAL})
        {
            for (int what = LIST; what <= SECTION; ++what)
            {
                SCOPED_TRACE(std::string(c.m_wszUser, c.m_wszUser + wcslen(c.m_wszUser)) + " " + whatNames[what] +
                             (role == SCDC::MR_LOCAL ? " (Local)" : " (Server)"));
                restore();
                auto monitor = Monitor(c.m_wszUser);
                m_logger.Clear();
                SCaptureDeviceCommand command = Command(SCDC::CT_GET_RECORDINGS_LIST, L"day");
                switch (what)
                {
                case PLAY: command = Command(SCDC::CT_INITIALIZE_PLAYBACK, L"day", L"play"); break;
                case FETCH: command = Command(SCDC::CT_REQUEST_FILE_CONTENT, L"day", L"clip.mp4"); break;
                case RENAME: command = Command(SCDC::CT_RENAME_RECORDING, L"day", L"clip", L"renamed"); break;
                case DELETE: command = Command(SCDC::CT_DELETE_RECORDING, L"day", L"clip"); break;
                case DELETE_FOLDER: command = Command(SCDC::CT_DELETE_DIRECTORY, L"day"); break;
                case SECTION:
                    command = Command(SCDC::CT_CLONE_MEDIA_SECTION, L"day", L"clip");
                    command.m_iSourceDeviceID = DEVICE;
                    command.m_wsTime = L"2024/05/07 10:00:05";
                    break;
                default: break;
                }
                command.m_emrMachineRole = role;
                ASSERT_TRUE(monitor->Feed(Text(command)));
                std::string answer = monitor->Connection()->TakeSent();
                bool allowed = false;
                switch (what)
                {
                case LIST:
                {
                    std::vector<std::string> names = Names(answer);
                    allowed = std::find(names.begin(), names.end(), "clip") != names.end();
                    break;
                }
                case PLAY: allowed = answer.find("Playback Initialization") != std::string::npos; break;
                case FETCH:
                    allowed = Occurrences(answer, REJECTED) == 0 &&
                              !m_logger.Has(std::wstring(L"File access for upload was not allowed at server side")) &&
                              !m_logger.Has(std::wstring(L"Request File Content refused"));
                    break;
                case RENAME: allowed = fs::exists(day + "/renamed.mfd") && !fs::exists(day + "/clip.mfd"); break;
                case DELETE: allowed = !fs::exists(day + "/clip.mfd") && fs::exists(day + "/play.mfd"); break;
                case DELETE_FOLDER: allowed = !fs::exists(day); break;
                case SECTION: allowed = answer.find("Media Section Not Found") != std::string::npos; break;
                }
                EXPECT_EQ(c.m_bAllowed[what], allowed) << answer;
                if (!c.m_bAllowed[what] && what != LIST)
                {
                    EXPECT_EQ(1, Occurrences(answer, REJECTED)) << answer;
                }
                // The files of a refused command stay.
                if (!c.m_bAllowed[what])
                {
                    EXPECT_TRUE(fs::exists(day + "/clip.mfd"));
                }
            }
        }
    }

    // Made in the process: no check.
    restore();
    SCaptureDeviceCommand own = Command(SCDC::CT_RENAME_RECORDING, L"day", L"clip", L"clip2");
    own.m_emrMachineRole = SCDC::MR_LOCAL;
    m_hub->ExecuteLocalStorageCommand(own, nullptr);
    EXPECT_TRUE(fs::exists(m_sRoot + "/day/clip2.mfd"));
    own = Command(SCDC::CT_DELETE_DIRECTORY, L"day");
    own.m_emrMachineRole = SCDC::MR_LOCAL;
    m_hub->ExecuteLocalStorageCommand(own, nullptr);
    EXPECT_FALSE(fs::exists(m_sRoot + "/day"));
}

// A device's own folder ("Device %d") is listed only to whoever may play that device back.
TEST_F(StorageCommands, DeviceFoldersAreListedToWhoMayPlayTheDeviceBack)
{
    fs::create_directories(m_sRoot + "/Device 9/2026");
    fs::create_directories(m_sRoot + "/Device 5/2026");
    fs::create_directories(m_sRoot + "/Device 12x");
    fs::create_directories(m_sRoot + "/2026");
    auto admin = Monitor(L"admin"); // 8 on device 9, 2 on device 5
    ASSERT_TRUE(admin->Feed(Text(Command(SCDC::CT_GET_RECORDINGS_LIST, L""))));
    std::vector<std::string> names = Names(admin->Connection()->TakeSent());
    EXPECT_EQ((std::vector<std::string>{"2026", "Device 12x", "Device 9"}), names);
    EXPECT_EQ(0, MPM_GetStoredFolderDevice(L"Device 12x/a"));
    EXPECT_EQ(9, MPM_GetStoredFolderDevice(L"Device 9/2026"));
    EXPECT_EQ(0, MPM_GetStoredFolderDevice(L"2026/Device 9"));
    EXPECT_EQ(0, MPM_GetStoredFolderDevice(L"Device 0"));
    EXPECT_EQ(0, MPM_GetStoredFolderDevice(L"Device 99999999999"));
}

// "Device" storage commands are this server's business only for a device of a local handler;
// for any other device they go their ordinary way, to the device.
TEST_F(StorageCommands, DeviceRoleCommandsRunHereOnlyForLocalDevices)
{
    const int LOCAL_DEVICE = 11;
    localdevicetest::CLocalDevice* local = new AutoDeleteThreadObjectImpl<localdevicetest::CLocalDevice>(
        LOCAL_DEVICE, L"Local");
    CStickyScope scope(local);
    m_hub->RegisterCaptureDeviceHandler(local);
    fs::create_directories(m_sRoot + "/day");
    auto admin = Monitor(L"admin");
    m_device.Connection()->TakeSent();

    SCaptureDeviceCommand command = Command(SCDC::CT_GET_RECORDINGS_LIST, L"");
    command.m_emrMachineRole = SCDC::MR_DEVICE;
    command.m_iDeviceID = LOCAL_DEVICE;
    ASSERT_TRUE(admin->Feed(Text(command)));
    EXPECT_EQ(std::vector<std::string>{"day"}, Names(admin->Connection()->TakeSent()));
    EXPECT_EQ(0, local->m_iCommands);

    // The remote device 9 keeps its own storage: the command reaches it and the server lists nothing.
    command.m_iDeviceID = DEVICE;
    ASSERT_TRUE(admin->Feed(Text(command)));
    EXPECT_EQ(std::string::npos, admin->Connection()->TakeSent().find("Media Files List"));
    EXPECT_NE(std::string::npos, m_device.Connection()->TakeSent().find("Get Recordings List"));
}

// A section of a recording that is not in the folder: the monitor hears "Media Section Not
// Found" for its request; a request without a time is refused.
TEST_F(StorageCommands, ASectionRequestForAMissingRecordingIsAnsweredAsNotFound)
{
    auto admin = Monitor(L"admin");
    SCaptureDeviceCommand command = Command(SCDC::CT_CLONE_MEDIA_SECTION, L"day", L"clip");
    command.m_iIndex = 12;
    command.m_wsTime = L"2024/05/07 10:00:05";
    ASSERT_TRUE(admin->Feed(Text(command)));
    std::string answer = admin->Connection()->TakeSent();
    EXPECT_NE(std::string::npos, answer.find("Media Section Not Found")) << answer;
    EXPECT_NE(std::string::npos, answer.find("<vuz:Index>12<")) << answer;
    EXPECT_EQ(0, Occurrences(answer, REJECTED));

    command.m_wsTime.clear();
    ASSERT_TRUE(admin->Feed(Text(command)));
    answer = admin->Connection()->TakeSent();
    EXPECT_EQ(std::string::npos, answer.find("Media Section")) << answer;
    EXPECT_EQ(1, Occurrences(answer, REJECTED)) << answer;
}

TEST_F(StorageCommands, CategoryRoots)
{
    std::wstring root = L"unchanged";
    EXPECT_FALSE(m_hub->GetFileTransferCategoryRootDirectory(EFTC_UNDEFINED, root));
    EXPECT_EQ(L"unchanged", root);
    // The software updates folder is the catalogue's own.
    m_hub->GetSoftwareUpdatesConfigPtr()->m_wsRootDirectory = L"/srv/updates";
    ASSERT_TRUE(m_hub->GetFileTransferCategoryRootDirectory(EFTC_SOFTWARE_UPDATE, root));
    EXPECT_EQ(L"/srv/updates", root);
    ASSERT_TRUE(m_hub->GetFileTransferCategoryRootDirectory(EFTC_DOWNLOADS, root));
    EXPECT_EQ(std::wstring(m_sRoot.begin(), m_sRoot.end()), root);
    m_hub->GetLocalRecorderConfigPtr()->SetDownloadsRoot(L"/srv/downloads");
    ASSERT_TRUE(m_hub->GetFileTransferCategoryRootDirectory(EFTC_DOWNLOADS, root));
    EXPECT_EQ(L"/srv/downloads", root);
    ASSERT_TRUE(m_hub->GetFileTransferCategoryRootDirectory(EFTC_RECORDING, root));
    EXPECT_EQ(std::wstring(m_sRoot.begin(), m_sRoot.end()), root);
}
