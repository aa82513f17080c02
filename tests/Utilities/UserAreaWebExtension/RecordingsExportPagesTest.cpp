// The recordings export of the user area: the form's checks, the device options of a period,
// the export on the storage scheduler into a tar or gzipped tar archive that GNU tar and
// bsdtar read, the progress log polled to its end, the bound on an export's size and a full
// disk under the archive.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cwchar>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/ExternalTools.h"
#include "Data/SyncXML.h"
#include "Data/TextLogBuffer.h"
#include "DeviceModel/HasLastDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/FileTestSupport.h"
#include "Runtime/Scheduler.h"
#include "Runtime/SettableClock.h"
#include "Runtime/Sticky.h"
#include "Support/KeepingLogger.h"
#include "UserAreaWebExtension/RecordingsExportArchive.h"
#include "UserAreaWebExtension/RecordingsExportHub.h"
#include "UserAreaWebExtension/UserAreaSessionContext.h"
#include "UserAreaWebExtension/UserAreaWebExtension.h"
#include "Utilities/UserAreaWebExtension/UserAreaContextDouble.h"

using filetest::CScratchFolder;

namespace
{

const std::string DAY = "2024/05 May/07";
const char PERIOD[] = "start=2024-05-07&end=2024-05-07";

class CExportNamesDouble : public IHasLastDeviceStatus
{
public:
    bool GetLastDeviceStatus(int, CCaptureDeviceStatus&) override { return false; }
    bool GetLastDeviceName(int device, std::wstring& name) override
    {
        auto found = m_mapNames.find(device);
        if (found == m_mapNames.end())
            return false;
        name = found->second;
        return true;
    }
    bool GetLastDeviceGeoFences(int, SGeoFences&) override { return false; }
    bool GetLastDeviceZoneName(int, int, std::wstring&) override { return false; }

    std::map<int, std::wstring> m_mapNames;
};

// The hub as the export sees it: a storage scheduler on a clock the test moves, the late
// answers it was asked to send, and the server log.
class CExportHubDouble : public IRecordingsExportHub
{
public:
    struct SSent
    {
        int m_iContext;
        std::string m_sType;
        std::string m_sContent;
    };

    CExportHubDouble() : m_pScheduler(new AutoDeleteThreadObjectImpl<CScheduler>(&m_clock)) { m_pScheduler->AddRef(); }
    ~CExportHubDouble() { m_pScheduler->Release(); }

    IScheduler* GetExportScheduler() override { return m_pScheduler; }
    std::wstring GetRecordingsRoot() override { return m_wsRoot; }
    bool SendHTTPContent(int contextIndex, const char* contentType, const std::string& content, bool) override
    {
        m_vSent.push_back({contextIndex, contentType, content});
        return true;
    }
    IXMLLogger* GetLogger() override { return &m_logger; }

    // Runs what is due on the storage scheduler.
    void RunDue()
    {
        while (m_pScheduler->CountPresentPendingTasks() > 0)
            m_pScheduler->Poll();
    }
    bool Logged(const std::string& text) const { return m_logger.Has(std::wstring(text.begin(), text.end())); }

    CSettableClock m_clock;
    CScheduler* m_pScheduler;
    std::wstring m_wsRoot;
    std::vector<SSent> m_vSent;
    testsupport::CKeepingLogger m_logger;
};

// A connection that also says where the request came from and whether its answer comes later.
class CExportContext : public CUserAreaContextDouble
{
public:
    explicit CExportContext(int id) : CUserAreaContextDouble(id) {}
    const char* GetOrigin() override { return m_sOrigin.empty() ? nullptr : m_sOrigin.c_str(); }
    void SetReplyContinues(bool continues) override { m_bReplyContinues = continues; }

    std::string m_sOrigin;
    bool m_bReplyContinues = false;
};

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string Body(const std::string& reply)
{
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// The area over a scratch users folder and recordings root. alice is the hub's user on
// connection 1 and may watch devices 12 and 14 (13 only as "Aware"); bob is the user on
// connection 2.
class CExportBench
{
public:
    explicit CExportBench(const std::string& usersFolder = std::string())
    {
        m_area.SetUserAreaHub(&m_hub);
        m_area.SetRecordingsExportHub(&m_exportHub);
        m_area.SetDeviceStatusRetriever(&m_names);
        m_area.SetUsersFolder(usersFolder.empty() ? m_folder.WPath("users") : filetest::Widen(usersFolder));
        m_sUsers = usersFolder.empty() ? m_folder.Path("users") : usersFolder;
        m_exportHub.m_wsRoot = m_folder.WPath("recordings");
        CAccessPermissionTables& tables = m_hub.m_aptTables;
        tables.AllowUnlistedUsers(false);
        tables.SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
        tables.SetUserEntryByName(L"alice", L"secret", false);
        tables.SetUserEntryByName(L"bob", L"hunter2", false);
        tables.AddUserDeviceAccessPermissionEntry(L"alice", 12, EDAL_LEVEL_PASSIVE);
        tables.AddUserDeviceAccessPermissionEntry(L"alice", 13, EDAL_LEVEL_AWARE);
        tables.AddUserDeviceAccessPermissionEntry(L"alice", 14, EDAL_LEVEL_ADMINISTRATIVE);
        m_hub.m_mapUsers[1] = L"alice";
        m_hub.m_mapUsers[2] = L"bob";
        m_alice.m_sCookies = "usid=A11CE";
        m_bob.m_sCookies = "usid=B0B";
    }
    ~CExportBench()
    {
        // The pending tasks hold the area's log buffers.
        m_exportHub.m_pScheduler->AbortAll();
        m_area.ReleasePrivateData(m_alice.m_pPrivateData);
        m_area.ReleasePrivateData(m_bob.m_pPrivateData);
    }

    // A recording set of the device in the day folder: description and media bytes.
    void AddRecording(const std::string& base, int device, const std::string& media)
    {
        std::string folder = m_folder.Path("recordings/" + DAY);
        ASSERT_TRUE(mu::CreateDirectoriesPath(filetest::Widen(folder)));
        CEasyXML document;
        CEasyXMLNode root = document.AddRoot(L"vuz:MediaFileDescription", g_wszProductNamespaceURI);
        root.SetChildValue(L"vuz:MediaFileExtension", g_wszProductNamespaceURI, std::wstring(L".h264"));
        root.SetChildValue(L"vuz:DeviceID", g_wszProductNamespaceURI, device);
        root.SetChildValue(L"vuz:StartingTime", g_wszProductNamespaceURI, std::wstring(L"2024/05/07 10:00:00"));
        root.SetChildValue(L"vuz:MediaFileType", g_wszProductNamespaceURI, std::wstring(L"Video File"));
        ASSERT_TRUE(document.SaveToFile(filetest::Widen(folder + "/" + base + ".mfd").c_str()));
        ASSERT_TRUE(m_folder.WriteFile("recordings/" + DAY + "/" + base + ".h264", media));
    }

    std::string Get(CExportContext& context, const std::string& url)
    {
        m_bHandled = m_area.Get(&context, url.c_str(), true);
        return context.Take();
    }
    std::string Post(CExportContext& context, const std::string& url, const std::string& body)
    {
        m_bHandled = m_area.Post(&context, url.c_str(), body.data(), static_cast<int>(body.size()));
        return context.Take();
    }
    // alice's token, as the form carries it.
    std::string Token()
    {
        std::string page = Get(m_alice, "/user/export_recordings");
        size_t at = page.find("name='token' value='");
        if (at == std::string::npos)
            return std::string();
        at += 20;
        return page.substr(at, page.find('\'', at) - at);
    }
    // Posts alice's export form with her token; the log number of the progress page, or -1.
    int StartExport(const std::string& fields, std::string* reply = nullptr)
    {
        std::string page = Post(m_alice, "/user/do_export_recordings", fields + "&token=" + Token());
        if (reply)
            *reply = page;
        size_t at = page.find("get_log_messages?number=");
        return at == std::string::npos ? -1 : std::atoi(page.c_str() + at + 24);
    }
    // Polls the log as the progress page does until the answer is not 200; the text read.
    std::string PollToTheEnd(int number)
    {
        std::string text;
        for (int i = 0; i < 100; ++i)
        {
            std::string reply = Get(m_alice, "/user/get_log_messages?number=" + std::to_string(number));
            EXPECT_TRUE(m_bHandled) << "the last poll is answered too";
            if (!m_bHandled || Has(reply, "HTTP/1.1 204 No Content\r\n"))
                return text;
            EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK") && Has(reply, "Content-Type: text/plain")) << reply;
            text += Body(reply);
        }
        ADD_FAILURE() << "the log did not end";
        return text;
    }
    std::string Exports(const std::string& name = std::string()) const
    {
        return m_sUsers + "/alice/Exports" + (name.empty() ? "" : "/" + name);
    }

    CScratchFolder m_folder;
    std::string m_sUsers;
    CUserAreaHubDouble m_hub;
    CExportHubDouble m_exportHub;
    CExportNamesDouble m_names;
    CUserAreaWebExtension m_area;
    CExportContext m_alice{1};
    CExportContext m_bob{2};
    bool m_bHandled = false;
};

// The archive's member names as GNU tar lists them.
std::vector<std::string> Members(const std::string& archive)
{
    std::string output;
    EXPECT_EQ(0, tooltest::Run("tar -tf " + tooltest::Quote(archive), &output)) << output;
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        names.push_back(output.substr(start, end - start));
    return names;
}

} // namespace

// Each check in its turn answers with its own error and starts nothing.
TEST(RecordingsExportForm, EachFieldIsCheckedInItsTurn)
{
    CExportBench bench;
    const std::string good = std::string(PERIOD) + "&device=12%3A+Yard&name=export1";
    const struct
    {
        std::string fields;
        const char* error; // null: the export starts
    } cases[] = {
        {"start=2024-5-7&end=2024-05-07&device=x&name=.", "Invalid start date."},
        {"end=2024-05-07&device=12&name=a", "Invalid start date."},
        {"start=2024-05-07&end=07.05.2024&device=x&name=.", "Invalid end date."},
        {std::string(PERIOD) + "&device=Yard%3A+12&name=.", "Invalid device ID."},
        {std::string(PERIOD) + "&device=0%3A+Zero&name=.", "Invalid device ID."},
        {std::string(PERIOD) + "&name=a", "Invalid device ID."},
        {std::string(PERIOD) + "&device=12&name=", "Invalid name."},
        {std::string(PERIOD) + "&device=12", "Invalid name."},
        {std::string(PERIOD) + "&device=12&name=.", "Invalid name."},
        {std::string(PERIOD) + "&device=12&name=..", "Invalid name."},
        {std::string(PERIOD) + "&device=12&name=+x", "Invalid name."},
        {std::string(PERIOD) + "&device=12&name=a%2Fb", "Invalid name."},
        {std::string(PERIOD) + "&device=12&name=..%2Fbob", "Invalid name."},
        {std::string(PERIOD) + "&device=12&name=" + std::string(201, 'n'), "Invalid name."},
        {std::string(PERIOD) + "&device=12&name=" + std::string(200, 'n'), nullptr},
        {std::string(PERIOD) + "&device=13%3A+Gate&name=a", "Invalid access permissions."},
        {std::string(PERIOD) + "&device=99&name=a", "Invalid access permissions."},
        {good, nullptr},
        {std::string(PERIOD) + "&device=14&name=...", nullptr},
        {std::string(PERIOD) + "&device=14&name=x+y.z-1_%C3%9Cber", nullptr},
    };
    for (const auto& test : cases)
    {
        std::string reply;
        int number = bench.StartExport(test.fields, &reply);
        int queued = bench.m_exportHub.m_pScheduler->GetQueueLength();
        bench.m_exportHub.m_pScheduler->AbortAll();
        if (test.error)
        {
            EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK") && Has(reply, std::string("Error: ") + test.error))
                << test.fields << "\n" << reply;
            EXPECT_EQ(0, queued) << test.fields;
        }
        else
        {
            EXPECT_GE(number, 0) << test.fields << "\n" << reply;
            EXPECT_TRUE(Has(reply, "<title>Export Recordings</title>") && Has(reply, "id='log_text'")) << reply;
            EXPECT_EQ(1, queued) << test.fields;
        }
    }
    EXPECT_FALSE(Exists(bench.Exports())) << "nothing ran";
}

// The export folder's path is bounded, so that the day folders below it can be made and the
// log's lines about its files stay whole: the name that would pass the bound is refused, and
// an export one character shorter goes through to its archive.
TEST(RecordingsExportForm, ANameThatMakesTheFolderPathTooLongIsInvalid)
{
    CScratchFolder scratch;
    // A users folder of 240 characters: with "/alice/Exports/" a name of 15 reaches the bound
    // of 270.
    std::string users = scratch.Path(std::string(240 - scratch.Path().size() - 1, 'u'));
    ASSERT_EQ(0, mkdir(users.c_str(), 0700));
    CExportBench bench(users);
    bench.AddRecording("10_00_00_0012_1", 12, "frames");
    std::string reply;
    EXPECT_LT(bench.StartExport(std::string(PERIOD) + "&device=12&name=" + std::string(16, 'n'), &reply), 0);
    EXPECT_TRUE(Has(reply, "Error: Invalid name.")) << reply;
    int number = bench.StartExport(std::string(PERIOD) + "&device=12&name=" + std::string(15, 'n'), &reply);
    ASSERT_GE(number, 0) << reply;
    bench.m_exportHub.RunDue();
    std::string text = bench.PollToTheEnd(number);
    EXPECT_TRUE(Has(text, std::string(15, 'n') + ".tar done.")) << text;
}

// The user's name is the name of the user's folder: one that is no plain folder name (a user
// the administrator named "../x") exports nothing, and nothing is written outside the users
// folder.
TEST(RecordingsExportForm, AUserNameThatIsNoFolderNameExportsNothing)
{
    CExportBench bench;
    bench.AddRecording("10_00_00_0012_1", 12, "frames");
    for (const wchar_t* name : {L"../x", L".."})
    {
        SCOPED_TRACE(std::string(name, name + std::wcslen(name)));
        bench.m_hub.m_aptTables.SetUserEntryByName(name, L"secret", false);
        bench.m_hub.m_aptTables.AddUserDeviceAccessPermissionEntry(name, 12, EDAL_LEVEL_ADMINISTRATIVE);
        bench.m_hub.m_mapUsers[3] = name;
        CExportContext odd(3);
        odd.m_sCookies = "usid=0DD";
        std::string page = bench.Get(odd, "/user/export_recordings");
        size_t at = page.find("name='token' value='");
        ASSERT_NE(std::string::npos, at) << page;
        at += 20;
        std::string token = page.substr(at, page.find('\'', at) - at);
        std::string reply =
            bench.Post(odd, "/user/do_export_recordings", std::string(PERIOD) + "&device=12&name=out&token=" + token);
        EXPECT_TRUE(Has(reply, "HTTP/1.1 403 Forbidden")) << reply;
        EXPECT_EQ(0, bench.m_exportHub.m_pScheduler->GetQueueLength());
        bench.m_exportHub.RunDue();
        bench.m_area.ReleasePrivateData(odd.m_pPrivateData);
        odd.m_pPrivateData = nullptr;
    }
    EXPECT_FALSE(Exists(bench.m_folder.Path("x")));
    EXPECT_FALSE(Exists(bench.m_folder.Path("Exports")));
    EXPECT_FALSE(Exists(bench.m_folder.Path("out.tar")));
}

// A user runs one export at a time: a second one while the first waits or runs is refused
// with its reason; another user's export goes on, and once hers has ended the next one starts.
TEST(RecordingsExportForm, AUserRunsOneExportAtATime)
{
    CExportBench bench;
    bench.AddRecording("10_00_00_0012_1", 12, "frames");
    bench.m_hub.m_aptTables.AddUserDeviceAccessPermissionEntry(L"bob", 12, EDAL_LEVEL_PASSIVE);
    int first = bench.StartExport(std::string(PERIOD) + "&device=12&name=first");
    ASSERT_GE(first, 0);
    std::string reply;
    EXPECT_LT(bench.StartExport(std::string(PERIOD) + "&device=12&name=second", &reply), 0);
    EXPECT_TRUE(Has(reply, "HTTP/1.1 429 Too Many Requests\r\n") && Has(reply, "still runs")) << reply;
    EXPECT_EQ(1, bench.m_exportHub.m_pScheduler->GetQueueLength());

    std::string page = bench.Get(bench.m_bob, "/user/export_recordings");
    size_t at = page.find("name='token' value='") + 20;
    std::string token = page.substr(at, page.find('\'', at) - at);
    reply = bench.Post(bench.m_bob, "/user/do_export_recordings",
                       std::string(PERIOD) + "&device=12&name=bobs&token=" + token);
    EXPECT_TRUE(Has(reply, "get_log_messages?number=")) << reply;

    bench.m_exportHub.RunDue();
    EXPECT_TRUE(Has(bench.PollToTheEnd(first), "done."));
    int next = bench.StartExport(std::string(PERIOD) + "&device=12&name=second", &reply);
    EXPECT_GE(next, 0) << reply;
}

// An export that changes the user's folder comes only from the area's own form of the session.
TEST(RecordingsExportForm, ForeignSitesAndMissingTokensAreRefused)
{
    CExportBench bench;
    const std::string fields = std::string(PERIOD) + "&device=12&name=export1";
    const std::string token = bench.Token();
    ASSERT_FALSE(token.empty());

    std::string reply = bench.Post(bench.m_alice, "/user/do_export_recordings", fields);
    EXPECT_TRUE(Has(reply, "HTTP/1.1 403")) << reply;
    // The token with its first character changed (never to itself).
    std::string forged = token;
    forged[0] = forged[0] == '0' ? '1' : '0';
    reply = bench.Post(bench.m_alice, "/user/do_export_recordings", fields + "&token=" + forged);
    EXPECT_TRUE(Has(reply, "HTTP/1.1 403")) << reply;
    // bob's session does not take alice's token.
    bench.Get(bench.m_bob, "/user/export_recordings");
    reply = bench.Post(bench.m_bob, "/user/do_export_recordings", fields + "&token=" + token);
    EXPECT_TRUE(Has(reply, "HTTP/1.1 403")) << reply;
    bench.m_alice.m_sOrigin = "http://evil.example";
    reply = bench.Post(bench.m_alice, "/user/do_export_recordings", fields + "&token=" + token);
    EXPECT_TRUE(Has(reply, "HTTP/1.1 403") && Has(reply, "another site")) << reply;

    EXPECT_EQ(0, bench.m_exportHub.m_pScheduler->GetQueueLength());
    ASSERT_EQ(4u, bench.m_hub.m_vRefusals.size());
    EXPECT_TRUE(Has(bench.m_hub.m_vRefusals[3], "another site refused /user/do_export_recordings"));

    bench.m_alice.m_sOrigin = "http://127.0.0.1:12654";
    EXPECT_GE(bench.StartExport(fields), 0);
}

// The options come later on the request's connection: the devices with stored data in the
// period that the user may watch, by identifier, with their names escaped.
TEST(RecordingsExportOptions, TheUserSeesTheDevicesSheMayWatch)
{
    CExportBench bench;
    for (int device : {14, 12, 13})
        bench.AddRecording("10_00_0" + std::to_string(device - 10) + "_00" + std::to_string(device) + "_1", device,
                           "media");
    bench.m_names.m_mapNames[12] = L"<Yard> & gate";

    std::string reply = bench.Get(bench.m_alice, std::string("/user/get_active_dev_options_in_period?") + PERIOD);
    EXPECT_TRUE(bench.m_bHandled);
    EXPECT_EQ("", reply) << "the answer comes from the storage thread";
    EXPECT_TRUE(bench.m_alice.m_bReplyContinues);
    bench.m_exportHub.RunDue();
    ASSERT_EQ(1u, bench.m_exportHub.m_vSent.size());
    EXPECT_EQ(1, bench.m_exportHub.m_vSent[0].m_iContext);
    EXPECT_EQ("text/html", bench.m_exportHub.m_vSent[0].m_sType);
    EXPECT_EQ("<option>12: &lt;Yard&gt; &amp; gate</option><option>14: </option>",
              bench.m_exportHub.m_vSent[0].m_sContent);

    // A day without recordings, and bob, who may watch none of them.
    bench.Get(bench.m_alice, "/user/get_active_dev_options_in_period?start=2024-05-08&end=2024-06-30");
    bench.Get(bench.m_bob, std::string("/user/get_active_dev_options_in_period?") + PERIOD);
    bench.m_exportHub.RunDue();
    ASSERT_EQ(3u, bench.m_exportHub.m_vSent.size());
    EXPECT_EQ("", bench.m_exportHub.m_vSent[1].m_sContent);
    EXPECT_EQ(2, bench.m_exportHub.m_vSent[2].m_iContext);
    EXPECT_EQ("", bench.m_exportHub.m_vSent[2].m_sContent);

    // Nobody on the connection: no device names, nothing scheduled.
    CExportContext stranger(3);
    reply = bench.Get(stranger, std::string("/user/get_active_dev_options_in_period?") + PERIOD);
    EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK") && Has(reply, "Content-Length: 0\r\n")) << reply;
    EXPECT_EQ(0, bench.m_exportHub.m_pScheduler->GetQueueLength());
    bench.m_area.ReleasePrivateData(stranger.m_pPrivateData);

    reply = bench.Get(bench.m_alice, "/user/get_active_dev_options_in_period?start=2024-05&end=2024-05-07");
    EXPECT_TRUE(Has(reply, "Error: Invalid start date.")) << reply;
    reply = bench.Get(bench.m_alice, "/user/get_active_dev_options_in_period?start=2024-05-07");
    EXPECT_TRUE(Has(reply, "Error: Invalid end date.")) << reply;
    EXPECT_EQ(0, bench.m_exportHub.m_pScheduler->GetQueueLength());
}

// The device of the option text is exported into Exports/<name>.tar or .tar.gz: members named
// relative to the export folder, which is gone; GNU tar and bsdtar give back the recordings.
TEST(RecordingsExportArchive, TheOptionsDeviceEndsUpInAPlainOrCompressedArchive)
{
    REQUIRE_TOOL("tar", "tar");
    REQUIRE_TOOL("bsdtar", "libarchive-tools");
    for (bool compress : {false, true})
    {
        CExportBench bench;
        const std::string media(70000, 'v');
        bench.AddRecording("10_00_00_0012_1", 12, media);
        bench.AddRecording("10_00_01_0014_1", 14, "not this device");
        std::string fields = std::string(PERIOD) + "&device=12%3A+Yard+camera&name=clips" +
                             (compress ? "&compress=on" : "");
        int number = bench.StartExport(fields);
        ASSERT_GE(number, 0);
        bench.m_exportHub.RunDue();

        const std::string archive = bench.Exports(compress ? "clips.tar.gz" : "clips.tar");
        ASSERT_TRUE(Exists(archive)) << archive;
        EXPECT_FALSE(Exists(bench.Exports("clips"))) << "the export folder is emptied into the archive";
        EXPECT_FALSE(Exists(archive + ".part"));
        std::string head = bench.m_folder.ReadFile(archive.substr(bench.m_folder.Path().size() + 1)).substr(0, 2);
        EXPECT_EQ(compress, head == "\x1f\x8b") << "gzip magic";

        std::vector<std::string> members = Members(archive);
        EXPECT_FALSE(members.empty());
        for (const std::string& member : members)
        {
            EXPECT_NE('/', member[0]) << member;
            EXPECT_FALSE(member == "." || member == ".." || Has("/" + member + "/", "/../") ||
                         Has("/" + member + "/", "/./"))
                << member;
        }
        for (const char* tool : {"tar -xf", "bsdtar -xf"})
        {
            std::string into = bench.m_folder.Path(std::string("out_") + tool[0] + tool[1]);
            ASSERT_TRUE(mu::CreateDirectoriesPath(filetest::Widen(into)));
            std::string output;
            ASSERT_EQ(0, tooltest::Run(std::string(tool) + " " + tooltest::Quote(archive) + " -C " +
                                           tooltest::Quote(into),
                                       &output))
                << output;
            std::string extracted = into.substr(bench.m_folder.Path().size() + 1) + "/" + DAY + "/";
            EXPECT_EQ(media, bench.m_folder.ReadFile(extracted + "10_00_00_0012_1.h264")) << tool;
            EXPECT_TRUE(Has(bench.m_folder.ReadFile(extracted + "10_00_00_0012_1.mfd"), "<vuz:DeviceID>12<"));
            EXPECT_FALSE(Exists(into + "/" + DAY + "/10_00_01_0014_1.h264")) << tool;
        }
        EXPECT_TRUE(bench.m_exportHub.Logged("Recordings export done"));
    }
}

// The progress page reads the log piece by piece up to the outcome, which names the archive
// within the user's folder and no path of the server; the polls after the end are answered
// "No Content" until the log goes ten seconds after the end; other users and unknown numbers
// are not found.
TEST(RecordingsExportLog, ThePageReadsToTheEndThenTheLogIsGone)
{
    CExportBench bench;
    bench.AddRecording("10_00_00_0012_1", 12, "frames");
    int number = bench.StartExport(std::string(PERIOD) + "&device=12&name=first");
    ASSERT_GE(number, 0);
    const std::string poll = "/user/get_log_messages?number=" + std::to_string(number);

    // Before the export runs: nothing yet, and only for alice.
    std::string reply = bench.Get(bench.m_alice, poll);
    EXPECT_TRUE(bench.m_bHandled);
    EXPECT_EQ("", Body(reply));
    bench.Get(bench.m_bob, poll);
    EXPECT_FALSE(bench.m_bHandled) << "bob must not read alice's export";
    ASSERT_EQ(1u, bench.m_hub.m_vRefusals.size());
    EXPECT_TRUE(Has(bench.m_hub.m_vRefusals[0], "another user"));

    bench.m_exportHub.RunDue();
    std::string text = bench.PollToTheEnd(number);
    EXPECT_TRUE(Has(text, "Starting file export.<br/>")) << text;
    EXPECT_TRUE(Has(text, "Creating target file: Exports/first.tar<br/>")) << text;
    EXPECT_TRUE(Has(text, "Target file Exports/first.tar done.<br/>")) << text;
    EXPECT_TRUE(Has(text, DAY + "/10_00_00_0012_1.h264")) << text;
    EXPECT_FALSE(Has(text, bench.m_folder.Path())) << text;
    EXPECT_EQ(text.size() - 5, text.rfind("<br/>"));
    reply = bench.Get(bench.m_alice, poll);
    EXPECT_TRUE(bench.m_bHandled);
    EXPECT_EQ(0u, reply.find("HTTP/1.1 204 No Content\r\n")) << reply;
    bench.m_exportHub.m_clock.AdvanceSeconds(10);
    bench.m_exportHub.RunDue();
    bench.Get(bench.m_alice, poll);
    EXPECT_FALSE(bench.m_bHandled);
    bench.Get(bench.m_alice, "/user/get_log_messages?number=" + std::to_string(number ^ 1));
    EXPECT_FALSE(bench.m_bHandled);

    // A log nobody reads goes ten seconds after the end.
    number = bench.StartExport(std::string(PERIOD) + "&device=12&name=second");
    ASSERT_GE(number, 0);
    bench.m_exportHub.RunDue();
    CTextLogBuffersMap* logs = bench.m_area.GetExportLogBuffers();
    bench.m_exportHub.m_clock.AdvanceSeconds(9);
    bench.m_exportHub.RunDue();
    CTextLogBuffer* log = logs->GetLogBuffer(number);
    EXPECT_NE(nullptr, log) << "still there after 9 s";
    logs->ReturnLogBuffer(number, log);
    bench.m_exportHub.m_clock.AdvanceSeconds(1);
    bench.m_exportHub.RunDue();
    EXPECT_EQ(nullptr, logs->GetLogBuffer(number)) << "gone after 10 s";
    bench.Get(bench.m_alice, "/user/get_log_messages?number=" + std::to_string(number));
    EXPECT_FALSE(bench.m_bHandled);
}

// Many files and a page that never reads: progress lines are left out, the outcome is not.
TEST(RecordingsExportLog, TheOutcomeIsNeverCrowdedOut)
{
    CExportBench bench;
    for (int i = 0; i < 40; ++i)
    {
        char base[32];
        std::snprintf(base, sizeof(base), "10_%02d_00_0012_1", i);
        bench.AddRecording(base, 12, "frames");
    }
    int number = bench.StartExport(std::string(PERIOD) + "&device=12&name=many");
    ASSERT_GE(number, 0);
    bench.m_exportHub.RunDue();
    std::string text = bench.PollToTheEnd(number);
    EXPECT_LE(text.size(), 4096u);
    EXPECT_TRUE(Has(text, "progress lines are not shown.)<br/>")) << text;
    EXPECT_TRUE(Has(text, "Target file Exports/many.tar done.<br/>")) << text;
}

// An export whose recordings take more than the bound copies nothing and says so.
TEST(RecordingsExportArchive, AnExportOverTheBoundCopiesNothing)
{
    CExportBench bench;
    bench.AddRecording("10_00_00_0012_1", 12, std::string(5000, 'v'));
    bench.m_area.SetMaxExportSize(4096);
    int number = bench.StartExport(std::string(PERIOD) + "&device=12&name=big");
    ASSERT_GE(number, 0);
    bench.m_exportHub.RunDue();
    std::string text = bench.PollToTheEnd(number);
    EXPECT_TRUE(Has(text, "The export is too large")) << text;
    EXPECT_FALSE(Has(text, "done.")) << text;
    EXPECT_FALSE(Exists(bench.Exports("big")));
    EXPECT_FALSE(Exists(bench.Exports("big.tar")));
    EXPECT_TRUE(bench.m_exportHub.Logged("Recordings export failed"));

    bench.m_area.SetMaxExportSize(8192);
    number = bench.StartExport(std::string(PERIOD) + "&device=12&name=big");
    bench.m_exportHub.RunDue();
    EXPECT_TRUE(Has(bench.PollToTheEnd(number), "done.")) << "the recording and its description fit";
}

// A volume that fills up, in a private mount namespace: while the recordings are copied, and
// while the archive is written. Either way the log says the export failed, no archive and no
// temporary file are left, and an archive of the same name made before stays as it was.
TEST(RecordingsExportArchive, AFullDiskIsAFailureAndKeepsTheEarlierArchive)
{
    const struct
    {
        const char* volume;
        const char* expected;
    } cases[] = {
        {"size=160k", "Export failed: recordings could not be written to "},
        {"size=480k", "Export failed: target file "},
    };
    for (const auto& test : cases)
    {
        CScratchFolder mountPoint;
        ASSERT_TRUE(mountPoint.IsValid());
        bool mounted = false;
        // Only this thread sees the volume: the mount namespace is its own.
        std::thread inside([&]() {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", mountPoint.Path().c_str(), "tmpfs", 0, test.volume) != 0)
                return;
            mounted = true;
            [&]() {
                CExportBench bench(mountPoint.Path("users"));
                bench.AddRecording("10_00_00_0012_1", 12, std::string(300 * 1024, 'v'));
                ASSERT_TRUE(mu::CreateDirectoriesPath(filetest::Widen(bench.Exports())));
                ASSERT_EQ(0, tooltest::Run("printf earlier > " + tooltest::Quote(bench.Exports("clips.tar"))));
                int number = bench.StartExport(std::string(PERIOD) + "&device=12&name=clips");
                ASSERT_GE(number, 0);
                bench.m_exportHub.RunDue();
                std::string text = bench.PollToTheEnd(number);
                EXPECT_TRUE(Has(text, test.expected)) << test.volume << "\n" << text;
                EXPECT_FALSE(Has(text, ".tar done.")) << text;
                EXPECT_FALSE(Exists(bench.Exports("clips.tar.part")));
                std::string earlier;
                tooltest::Run("cat " + tooltest::Quote(bench.Exports("clips.tar")), &earlier);
                EXPECT_EQ("earlier", earlier);
                EXPECT_TRUE(bench.m_exportHub.Logged("Recordings export failed"));
            }();
            umount2(mountPoint.Path().c_str(), MNT_DETACH);
        });
        inside.join();
        if (!mounted)
            GTEST_SKIP() << "mounting a tmpfs in a private mount namespace is not permitted here";
    }
}
