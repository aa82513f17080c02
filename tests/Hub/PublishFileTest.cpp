// Files that peers hand over for publishing: where the storing puts them at a fixed local time
// (per-device folders or not), the address answered and that the "/Downloads/" route decodes
// it back to the stored name, the insane clock, names taken in the same second, names and
// folders that would lead elsewhere, the access rule of stored files, and the request from a
// connection: a task on the local storage scheduler that answers "File Published".

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Scheduler.h"
#include "Runtime/Sticky.h"
#include "Runtime/URLCoding.h"
#include "Storage/PublishFileTask.h"
#include "Storage/RemoteFilePublisher.h"
#include "Storage/RemoteFilePublishersMap.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using contexttest::CContextHarness;
using contexttest::CHubHolder;
namespace fs = std::filesystem;
typedef CMessagingProtocolManagement MPM;
typedef SMaintenanceMessage SMM;

mu::STimeComponents s_now;

void FixedTime(mu::STimeComponents& time)
{
    time = s_now;
}

mu::STimeComponents Time(int year, int month, int day, int hour, int minute, int second)
{
    mu::STimeComponents time;
    time.m_iYear = year;
    time.m_iMonth = month;
    time.m_iDay = day;
    time.m_iHour = hour;
    time.m_iMinute = minute;
    time.m_iSecond = second;
    return time;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Narrow(const std::wstring& text)
{
    return mu::WideStringToNarrow(text);
}

// Every regular file and link below the folder, relative to it.
std::vector<std::string> FilesBelow(const std::string& folder)
{
    std::vector<std::string> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory(error) || it->is_symlink(error))
            files.push_back(fs::relative(it->path(), folder).string());
    std::sort(files.begin(), files.end());
    return files;
}

const std::wstring BASE_URL = L"http://files.example:12654/Downloads/";

class PublishFile : public ::testing::Test
{
protected:
    PublishFile() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger)
    {
        char pattern[] = "/tmp/vuz_publish_XXXXXX";
        m_sTop = mkdtemp(pattern);
        m_sRoot = m_sTop + "/Downloads";
        fs::create_directories(m_sRoot);
        fs::create_directories(m_sTop + "/Recordings");
        fs::create_directories(m_sTop + "/outside");
        CMediaRecorderConfiguration* configuration = m_hub->GetLocalRecorderConfigPtr();
        configuration->SetRootDir(Wide(m_sTop + "/Recordings"));
        configuration->SetDownloadsRoot(Wide(m_sRoot));
        configuration->m_bSeparateDownloadsDeviceFolders = true;
        s_now = Time(2022, 5, 31, 14, 5, 9);
        m_hub->SetLocalCalendarTimeSource(&FixedTime);
        m_logger.Clear();
    }
    ~PublishFile() override
    {
        std::error_code error;
        fs::remove_all(m_sTop, error);
    }

    static std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

    int Publish(int device, const std::wstring& name, const std::string& data, std::wstring& url,
                CMessagingConnnectionContext* requester = nullptr)
    {
        return m_hub->PublishFile(device, L"files.example", name, data.data(), static_cast<int>(data.size()), url,
                                  requester);
    }

    // The path the "/Downloads/" route hands on for the address.
    static std::string RoutedPath(const std::wstring& url)
    {
        std::string path = Narrow(url.substr(BASE_URL.size()));
        mu::DecodeURL(path);
        return path;
    }

    // Unlisted users get the level by default and on every device.
    void SetPublicLevel(EDeviceAccessLevel level)
    {
        CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
        tables->AllowUnlistedUsers(true);
        tables->SetDefaultAccessLevel(level);
    }

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
    std::string m_sTop;
    std::string m_sRoot;
};

} // namespace

// At 14:05:09 on 31 May 2022: the day folder (below "Device 7" only when the tree is split
// and the device is above 0), the "14_05_09_" name and the address, whose path the
// "/Downloads/" route decodes back to exactly the stored file, names with blanks, '#', '%',
// '?', '+' and non-ASCII letters included.
TEST_F(PublishFile, StoresInTheDayFolderAndAnswersTheAddressItIsServedUnder)
{
    struct SCase
    {
        int m_iDevice;
        bool m_bSplit;
        std::wstring m_wsName;
        std::string m_sStored;
        std::wstring m_wsUrlPath;
    } cases[] = {
        {7, true, L"name", "Device 7/2022/05 May/31/14_05_09_name", L"Device+7/2022/05+May/31/14_05_09_name"},
        {7, false, L"name", "2022/05 May/31/14_05_09_name", L"2022/05+May/31/14_05_09_name"},
        {0, true, L"name", "2022/05 May/31/14_05_09_name", L"2022/05+May/31/14_05_09_name"},
        {-3, true, L"name", "2022/05 May/31/14_05_09_name", L"2022/05+May/31/14_05_09_name"},
        {12, true, L"a b#1%?+.bin", "Device 12/2022/05 May/31/14_05_09_a b#1%?+.bin",
         L"Device+12/2022/05+May/31/14_05_09_a%20b%231%25%3F%2B.bin"},
        {7, true, L"K\u00e4se.txt", "Device 7/2022/05 May/31/14_05_09_K\xc3\xa4se.txt",
         L"Device+7/2022/05+May/31/14_05_09_K%C3%A4se.txt"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_sStored);
        m_hub->GetLocalRecorderConfigPtr()->m_bSeparateDownloadsDeviceFolders = c.m_bSplit;
        std::string data = "published " + c.m_sStored;
        std::wstring url;
        EXPECT_EQ(MPM::PFR_STORED, Publish(c.m_iDevice, c.m_wsName, data, url));
        EXPECT_EQ(BASE_URL + c.m_wsUrlPath, url);
        EXPECT_EQ(data, ReadFile(m_sRoot + "/" + c.m_sStored));
        EXPECT_EQ(c.m_sStored, RoutedPath(url));
        fs::remove_all(m_sRoot + "/Device 7");
        fs::remove_all(m_sRoot + "/Device 12");
        fs::remove_all(m_sRoot + "/2022");
    }
    EXPECT_TRUE(m_logger.Has(std::wstring(L"File published")));
}

// Without a separate downloads root the recordings root takes the files; with no root at all
// no folder can be made (3); an empty file is a file.
TEST_F(PublishFile, RootsAndEmptyData)
{
    CMediaRecorderConfiguration* configuration = m_hub->GetLocalRecorderConfigPtr();
    std::wstring url;
    EXPECT_EQ(MPM::PFR_STORED, Publish(7, L"empty", "", url));
    EXPECT_TRUE(fs::is_regular_file(m_sRoot + "/Device 7/2022/05 May/31/14_05_09_empty"));
    EXPECT_EQ(0u, fs::file_size(m_sRoot + "/Device 7/2022/05 May/31/14_05_09_empty"));

    configuration->SetDownloadsRoot(L"");
    EXPECT_EQ(MPM::PFR_STORED, Publish(7, L"x", "x", url));
    EXPECT_EQ("x", ReadFile(m_sTop + "/Recordings/Device 7/2022/05 May/31/14_05_09_x"));

    configuration->SetRootDir(L"");
    m_logger.Clear();
    EXPECT_EQ(MPM::PFR_FOLDER_NOT_CREATED, Publish(7, L"y", "y", url));
    EXPECT_EQ(BASE_URL, url);
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Publish file folder not created")));
}

// A clock outside 2013 to 2112 (or with impossible fields) answers 2 with the bare address and
// stores nothing, 31 May 2012 among them.
TEST_F(PublishFile, AnInsaneClockAnswersTwoAndStoresNothing)
{
    const mu::STimeComponents times[] = {Time(2012, 5, 31, 14, 5, 9), Time(1970, 1, 1, 0, 0, 0),
                                         Time(2113, 1, 1, 0, 0, 0), Time(2022, 5, 31, 24, 0, 0),
                                         Time(2022, 13, 1, 0, 0, 0)};
    for (const mu::STimeComponents& time : times)
    {
        SCOPED_TRACE(time.m_iYear);
        s_now = time;
        std::wstring url;
        EXPECT_EQ(MPM::PFR_CLOCK_NOT_SANE, Publish(7, L"name", "data", url));
        EXPECT_EQ(BASE_URL, url);
    }
    EXPECT_TRUE(FilesBelow(m_sRoot).empty());
}

// Requests with the same name in the same second keep every file: "_2", "_3" before the
// extension (or at the end without one), each address naming its own file. A link already
// at the name is neither followed nor replaced.
TEST_F(PublishFile, TheSameNameInTheSameSecondNeverOverwrites)
{
    const std::string day = m_sRoot + "/Device 7/2022/05 May/31/";
    std::wstring first, second, third, plain, plain2;
    EXPECT_EQ(MPM::PFR_STORED, Publish(7, L"clip.mp4", "one", first));
    EXPECT_EQ(MPM::PFR_STORED, Publish(7, L"clip.mp4", "two", second));
    EXPECT_EQ(MPM::PFR_STORED, Publish(7, L"clip.mp4", "three", third));
    EXPECT_EQ(MPM::PFR_STORED, Publish(7, L"notes", "a", plain));
    EXPECT_EQ(MPM::PFR_STORED, Publish(7, L"notes", "b", plain2));
    EXPECT_EQ("one", ReadFile(day + "14_05_09_clip.mp4"));
    EXPECT_EQ("two", ReadFile(day + "14_05_09_clip_2.mp4"));
    EXPECT_EQ("three", ReadFile(day + "14_05_09_clip_3.mp4"));
    EXPECT_EQ("b", ReadFile(day + "14_05_09_notes_2"));
    EXPECT_EQ("Device 7/2022/05 May/31/14_05_09_clip_2.mp4", RoutedPath(second));
    EXPECT_EQ("Device 7/2022/05 May/31/14_05_09_clip_3.mp4", RoutedPath(third));
    EXPECT_EQ("Device 7/2022/05 May/31/14_05_09_notes_2", RoutedPath(plain2));

    // A link to a file outside the tree sits where the next file would go.
    std::ofstream(m_sTop + "/outside/target") << "outside";
    ASSERT_EQ(0, symlink((m_sTop + "/outside/target").c_str(), (day + "14_05_09_linked").c_str()));
    std::wstring url;
    EXPECT_EQ(MPM::PFR_STORED, Publish(7, L"linked", "new", url));
    EXPECT_EQ("outside", ReadFile(m_sTop + "/outside/target"));
    EXPECT_EQ("new", ReadFile(day + "14_05_09_linked_2"));
}

// Names that are no bare file name are refused (4) with a log record and leave no folder
// behind; a folder of the day that is a link, or a file, is not entered (3).
TEST_F(PublishFile, NamesAndFoldersThatLeadElsewhereAreRefused)
{
    const std::wstring names[] = {L"",   L".",       L"..",          L"../../outside/x", L"a/b",
                                  L"a\\b", L"/etc/x", std::wstring(L"a\0b", 3), L"tab\there"};
    for (const std::wstring& name : names)
    {
        SCOPED_TRACE(Narrow(name));
        m_logger.Clear();
        std::wstring url;
        EXPECT_EQ(MPM::PFR_FILE_NOT_CREATED, Publish(7, name, "data", url));
        EXPECT_EQ(BASE_URL, url);
        EXPECT_TRUE(m_logger.Has(std::wstring(L"Publish file invalid file name")));
    }
    EXPECT_TRUE(FilesBelow(m_sRoot).empty());
    EXPECT_TRUE(FilesBelow(m_sTop + "/outside").empty());

    // "Device 7" is a link to a folder outside the tree; "Device 8/2022" is a file.
    ASSERT_EQ(0, symlink((m_sTop + "/outside").c_str(), (m_sRoot + "/Device 7").c_str()));
    fs::create_directories(m_sRoot + "/Device 8");
    std::ofstream(m_sRoot + "/Device 8/2022") << "a file";
    for (int device : {7, 8})
    {
        SCOPED_TRACE(device);
        m_logger.Clear();
        std::wstring url;
        EXPECT_EQ(MPM::PFR_FOLDER_NOT_CREATED, Publish(device, L"name", "data", url));
        EXPECT_EQ(BASE_URL, url);
        EXPECT_TRUE(m_logger.Has(std::wstring(L"Publish file folder not created")));
    }
    EXPECT_TRUE(FilesBelow(m_sTop + "/outside").empty());
}

// One device decides both the folder and the right: writing into a device's folder needs
// "Active" on that device (device 0: the default level), whatever the file is called; a
// viewer of a device publishes nothing, and a peer of one device cannot write into another
// device's folder. Refusals answer 4 and are logged.
TEST_F(PublishFile, ThePeerNeedsActiveOnTheDeviceWhoseFolderItWrites)
{
    // user -> default level, level on device 7, level on device 8.
    CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
    tables->AllowUnlistedUsers(false);
    const struct
    {
        const wchar_t* m_wszUser;
        EDeviceAccessLevel m_edalDefault, m_edalSeven, m_edalEight;
    } users[] = {{L"viewer", EDAL_LEVEL_PASSIVE, EDAL_LEVEL_PASSIVE, EDAL_LEVEL_PASSIVE},
                 {L"owner", EDAL_LEVEL_SEARCHABLE, EDAL_LEVEL_ACTIVE, EDAL_LEVEL_SEARCHABLE},
                 {L"operator", EDAL_LEVEL_ACTIVE, EDAL_LEVEL_ACTIVE, EDAL_LEVEL_ACTIVE}};
    int row = 0;
    for (const auto& user : users)
    {
        tables->SetNumUserEntries(row + 1);
        tables->SetUserEntry(row, user.m_wszUser, L"pw", true);
        tables->SetNumDefaultUserAccessPermissionEntries(row + 1);
        tables->SetDefaultUserAccessPermissionEntry(row, user.m_wszUser, user.m_edalDefault);
        tables->SetNumUserDeviceAccessPermissionEntries(2 * row + 2);
        tables->SetUserDeviceAccessPermissionEntry(2 * row, user.m_wszUser, 7, user.m_edalSeven);
        tables->SetUserDeviceAccessPermissionEntry(2 * row + 1, user.m_wszUser, 8, user.m_edalEight);
        ++row;
    }
    struct SCase
    {
        const wchar_t* m_wszUser;
        int m_iDevice;
        std::wstring m_wsName;
        std::string m_sStored; // empty: refused
    } cases[] = {
        {L"viewer", 7, L"Image_0.jpg", ""},
        {L"viewer", 0, L"Image_0.jpg", ""},
        {L"owner", 7, L"report.pdf", "Device 7/2022/05 May/31/14_05_09_report.pdf"},
        // A name that looks like another device's file changes nothing.
        {L"owner", 7, L"DeviceLog_8.txt", "Device 7/2022/05 May/31/14_05_09_DeviceLog_8.txt"},
        {L"owner", 8, L"Image_7.jpg", ""},
        {L"owner", 0, L"report.pdf", ""},
        {L"operator", 0, L"notes.txt", "2022/05 May/31/14_05_09_notes.txt"},
        {L"operator", 8, L"notes.txt", "Device 8/2022/05 May/31/14_05_09_notes.txt"},
    };
    std::vector<std::string> stored;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(Narrow(c.m_wszUser) + " " + std::to_string(c.m_iDevice) + " " + Narrow(c.m_wsName));
        CContextHarness peer(m_hub.Get(), &m_logger);
        peer.Feed(contexttest::Message(""));
        CMonitorIdentification identification;
        identification.m_wsUserName = c.m_wszUser;
        identification.m_wsPassword = L"pw";
        ASSERT_TRUE(m_hub->HandleMonitorIdentification(*peer.Context(), identification, false));
        m_logger.Clear();
        std::wstring url;
        int result = Publish(c.m_iDevice, c.m_wsName, "bytes", url, peer.Context());
        if (c.m_sStored.empty())
        {
            EXPECT_EQ(MPM::PFR_FILE_NOT_CREATED, result);
            EXPECT_EQ(BASE_URL, url);
            EXPECT_TRUE(m_logger.Has(std::wstring(L"Publish file permission denied")));
            continue;
        }
        EXPECT_EQ(MPM::PFR_STORED, result);
        EXPECT_EQ(c.m_sStored, RoutedPath(url));
        stored.push_back(c.m_sStored);
    }
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, FilesBelow(m_sRoot));
}

// What one device's folder receives in a local day is bounded in files and bytes; the other
// devices keep their own room, and the next day starts afresh.
TEST_F(PublishFile, EachDeviceHasABoundPerDay)
{
    m_hub->SetPublishedFilesLimits(3, 10);
    struct SCase
    {
        int m_iDevice;
        int m_iBytes;
        bool m_bStored;
    } cases[] = {
        {7, 4, true}, {7, 4, true}, {7, 4, false}, // 12 bytes > 10
        {8, 10, true}, {8, 1, false},              // the other device's own room
        {7, 2, true}, {7, 0, false},               // the fourth file > 3
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.m_iDevice) + " " + std::to_string(c.m_iBytes));
        std::wstring url;
        EXPECT_EQ(c.m_bStored ? MPM::PFR_STORED : MPM::PFR_FILE_NOT_CREATED,
                  Publish(c.m_iDevice, L"f.bin", std::string(static_cast<size_t>(c.m_iBytes), 'x'), url));
    }
    EXPECT_EQ(3, m_logger.Count(L"Publish file bound of the device reached"));
    EXPECT_EQ(3u, FilesBelow(m_sRoot + "/Device 7").size());
    EXPECT_EQ(1u, FilesBelow(m_sRoot + "/Device 8").size());
    s_now = Time(2022, 6, 1, 0, 0, 1);
    std::wstring url;
    EXPECT_EQ(MPM::PFR_STORED, Publish(7, L"f.bin", "0123456789", url));
}

// A "Publish File" read from the connection is stored by the task "publish file" on the local
// storage scheduler, not on the reading thread; the task answers "File Published" with the
// request's token, the address and the result. A request announcing more data than follows
// it stores only the bytes that came.
TEST_F(PublishFile, ARequestFromTheConnectionIsAnsweredByTheStorageTask)
{
    SetPublicLevel(EDAL_LEVEL_ACTIVE);
    m_hub->EnqueueLocalStorageCommands(true);
    IScheduler* storage = m_hub->GetLocalStorageScheduler();
    CContextHarness peer(m_hub.Get(), &m_logger);
    SMM alive;
    alive.m_emtType = SMM::MMT_ALIVE;
    std::string text;
    mu::CreateXMLMessageString(alive, text);
    ASSERT_TRUE(peer.Feed(text));
    peer.Connection()->TakeSent();

    SMM request;
    request.m_emtType = SMM::MMT_PUBLISH_FILE;
    request.m_iReceiveToken = 4711;
    request.m_wsAddress = L"files.example";
    request.m_wsFileName = L"Motion_7 shot.jpg";
    request.m_iDeviceID = 7;
    std::string data = std::string("jpeg\0bytes", 10);
    request.m_iExtraDataSize = static_cast<int>(data.size());
    mu::CreateXMLMessageString(request, text);
    ASSERT_TRUE(peer.Feed(text + std::string(1, '\0') + data));
    EXPECT_EQ("", peer.Connection()->TakeSent());
    EXPECT_TRUE(FilesBelow(m_sRoot).empty());

    storage->Poll();
    std::string answer = peer.Connection()->TakeSent();
    EXPECT_NE(std::string::npos, answer.find("File Published")) << answer;
    EXPECT_NE(std::string::npos, answer.find("4711")) << answer;
    EXPECT_NE(std::string::npos,
              answer.find("http://files.example:12654/Downloads/Device+7/2022/05+May/31/14_05_09_Motion_7%20shot.jpg"))
        << answer;
    EXPECT_NE(std::string::npos, answer.find(">0<")) << answer;
    EXPECT_EQ(data, ReadFile(m_sRoot + "/Device 7/2022/05 May/31/14_05_09_Motion_7 shot.jpg"));

    // 100 bytes announced, 5 follow.
    request.m_iExtraDataSize = 100;
    request.m_wsFileName = L"Motion_7 short.jpg";
    mu::CreateXMLMessageString(request, text);
    ASSERT_TRUE(peer.Feed(text + std::string(1, '\0') + "short"));
    storage->Poll();
    answer = peer.Connection()->TakeSent();
    EXPECT_NE(std::string::npos, answer.find("14_05_09_Motion_7%20short.jpg")) << answer;
    EXPECT_EQ("short", ReadFile(m_sRoot + "/Device 7/2022/05 May/31/14_05_09_Motion_7 short.jpg"));

    // A "File Published" reaching the server is ignored.
    SMM published = CPublishFileTask::BuildAnswer(5, L"http://x/Downloads/y", 0);
    mu::CreateXMLMessageString(published, text);
    ASSERT_TRUE(peer.Feed(text));
    storage->Poll();
    EXPECT_EQ("", peer.Connection()->TakeSent());
    EXPECT_EQ(2u, FilesBelow(m_sRoot).size());
}

// A request is checked before its data is copied: one the peer may not write is answered at
// once and queues nothing. At most 8 requests wait for the storage thread; the next one is
// answered at once with 4, and room comes back as the waiting ones are stored.
TEST_F(PublishFile, RequestsAreCheckedBeforeTheyQueueAndTheQueueIsBounded)
{
    m_hub->EnqueueLocalStorageCommands(true);
    IScheduler* storage = m_hub->GetLocalStorageScheduler();
    CContextHarness peer(m_hub.Get(), &m_logger);
    auto request = [&](int token, const std::wstring& name) {
        SMM message;
        message.m_emtType = SMM::MMT_PUBLISH_FILE;
        message.m_iReceiveToken = token;
        message.m_wsAddress = L"files.example";
        message.m_wsFileName = name;
        message.m_iDeviceID = 7;
        std::string data(1000, 'j');
        message.m_iExtraDataSize = static_cast<int>(data.size());
        std::string text;
        mu::CreateXMLMessageString(message, text);
        return peer.Feed(text + std::string(1, '\0') + data);
    };

    SetPublicLevel(EDAL_LEVEL_PASSIVE);
    m_logger.Clear();
    ASSERT_TRUE(request(1, L"Image_0.jpg"));
    std::string answer = peer.Connection()->TakeSent();
    EXPECT_NE(std::string::npos, answer.find("File Published")) << answer;
    EXPECT_NE(std::string::npos, answer.find(">4<")) << answer;
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Publish file access denied")));
    EXPECT_EQ(0, m_hub->GetQueuedPublishRequestsCount());

    SetPublicLevel(EDAL_LEVEL_ACTIVE);
    const int bound = MPM::MAX_QUEUED_PUBLISH_REQUESTS;
    for (int token = 10; token < 10 + bound; ++token)
        ASSERT_TRUE(request(token, L"Image_" + std::to_wstring(token) + L".jpg"));
    EXPECT_EQ("", peer.Connection()->TakeSent());
    EXPECT_EQ(bound, m_hub->GetQueuedPublishRequestsCount());
    ASSERT_TRUE(request(99, L"Image_99.jpg"));
    answer = peer.Connection()->TakeSent();
    EXPECT_NE(std::string::npos, answer.find(">99<")) << answer;
    EXPECT_NE(std::string::npos, answer.find(">4<")) << answer;
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Publish file refused: too many requests waiting")));

    storage->Poll();
    EXPECT_EQ(0, m_hub->GetQueuedPublishRequestsCount());
    EXPECT_EQ(static_cast<size_t>(bound), FilesBelow(m_sRoot).size());
    ASSERT_TRUE(request(100, L"Image_100.jpg"));
    EXPECT_EQ(1, m_hub->GetQueuedPublishRequestsCount());
}

// The task holds the connection until it has run or is aborted; an aborted task answers
// nothing and stores nothing; a task whose connection is gone stores and drops the answer.
TEST_F(PublishFile, TheTaskHoldsTheConnectionUntilItEnds)
{
    SetPublicLevel(EDAL_LEVEL_ACTIVE);
    std::unique_ptr<CContextHarness> peer(new CContextHarness(m_hub.Get(), &m_logger));
    CMessagingConnnectionContext* context = peer->Context();
    auto references = [context]() {
        int count = context->AddRef();
        context->Release();
        return count - 1;
    };
    int before = references();
    SMM request;
    request.m_emtType = SMM::MMT_PUBLISH_FILE;
    request.m_iReceiveToken = 1;
    request.m_wsFileName = L"Image_0.jpg";
    std::string data = "abc";
    request.m_pExtraData = &data[0];
    request.m_iExtraDataSize = 3;

    AutoDeleteThreadObjectImpl<CScheduler>* scheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    scheduler->AddRef();
    scheduler->Schedule(0, "publish file", new CPublishFileTask(m_hub.Get(), context, request), nullptr, nullptr,
                        nullptr, 0);
    EXPECT_EQ(before + 1, references());
    scheduler->AbortAll();
    EXPECT_EQ(before, references());
    EXPECT_EQ("", peer->Connection()->TakeSent());
    EXPECT_TRUE(FilesBelow(m_sRoot).empty());

    // The data is the task's own copy: the sender's buffer may go at once.
    scheduler->Schedule(0, "publish file", new CPublishFileTask(m_hub.Get(), context, request), nullptr, nullptr,
                        nullptr, 0);
    data = "xyz";
    context->Disconnect();
    scheduler->Poll();
    EXPECT_EQ(before, references());
    EXPECT_EQ("abc", ReadFile(m_sRoot + "/2022/05 May/31/14_05_09_Image_0.jpg"));
    scheduler->Release();
}

namespace
{

// Notes what the publishers tell it.
class CRequester : public IFilePublishingRequester
{
public:
    void HandleFilePublished(int token, bool answered, const std::wstring& url, int result) override
    {
        m_vHeard.push_back(std::to_string(token) + (answered ? " answered " : " unanswered ") + Narrow(url) + " " +
                           std::to_string(result));
    }
    std::vector<std::string> m_vHeard;
};

std::string Text(SMM& message)
{
    std::string text;
    mu::CreateXMLMessageString(message, text);
    return text;
}

} // namespace

// A file handed to a peer: the request goes with its data under a token of its own, the peer's
// "File Published" reaches the requester once, and only from the connection asked; the end of
// the connection tells the requesters of its open requests that no answer comes.
TEST_F(PublishFile, TheAnswerToAFileHandedToAPeerReachesItsRequester)
{
    CRemoteFilePublishersMap* publishers = m_hub->GetRemoteFilePublishers();
    ASSERT_NE(nullptr, publishers);
    std::unique_ptr<CContextHarness> asked(new CContextHarness(m_hub.Get(), &m_logger));
    CContextHarness other(m_hub.Get(), &m_logger);
    SMM alive;
    alive.m_emtType = SMM::MMT_ALIVE;
    ASSERT_TRUE(asked->Feed(Text(alive)));
    ASSERT_TRUE(other.Feed(Text(alive)));
    asked->Connection()->TakeSent();

    CRequester requester;
    SMM request;
    request.m_wsAddress = L"files.example";
    request.m_wsFileName = L"Image_0.jpg";
    std::string data = "jpeg";
    request.m_pExtraData = &data[0];
    request.m_iExtraDataSize = static_cast<int>(data.size());
    int first = publishers->PublishFile(asked->Context(), request, &requester);
    int second = publishers->PublishFile(asked->Context(), request, &requester);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_NE(first, second);
    std::string sent = asked->Connection()->TakeSent();
    EXPECT_EQ(2u, [&]() {
        size_t count = 0;
        for (size_t at = sent.find("Publish File"); at != std::string::npos; at = sent.find("Publish File", at + 1))
            ++count;
        return count;
    }()) << sent;
    EXPECT_NE(std::string::npos, sent.find("jpeg")) << "the data goes with the request";
    EXPECT_EQ(2, publishers->GetCount());

    // Another peer cannot answer for the request; the asked one can, once.
    SMM answer = CPublishFileTask::BuildAnswer(first, L"http://files.example:12654/Downloads/x", 0);
    ASSERT_TRUE(other.Feed(Text(answer)));
    EXPECT_TRUE(requester.m_vHeard.empty());
    ASSERT_TRUE(asked->Feed(Text(answer)));
    ASSERT_TRUE(asked->Feed(Text(answer)));
    EXPECT_EQ((std::vector<std::string>{std::to_string(first) + " answered http://files.example:12654/Downloads/x 0"}),
              requester.m_vHeard);
    EXPECT_EQ(1, publishers->GetCount());

    // The connection ends before the second answer.
    asked.reset();
    ASSERT_EQ(2u, requester.m_vHeard.size());
    EXPECT_EQ(std::to_string(second) + " unanswered  -1", requester.m_vHeard[1]);
    EXPECT_EQ(0, publishers->GetCount());
}
