// Stored files over HTTP, through the hub's GET and HEAD handling on an in-memory connection
// with a scratch recordings root: the byte ranges a Range header names, the paths refused,
// the listing's escaping and the files it shows to each user, and the answers of HEAD, of
// ranges and of unsatisfiable ranges, written before any body.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/SyncXML.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Recording/MediaRecordersCollection.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Storage/UploadAgentsCollection.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using contexttest::CContextHarness;
using contexttest::CHubHolder;
namespace fs = std::filesystem;
typedef CMessagingProtocolManagement MPM;

const int DEVICE = 9;
const int HIDDEN_DEVICE = 5;
// "admin:pw" and "operator:pw".
const char ADMIN[] = "Authorization: Basic YWRtaW46cHc=\r\n";
const char OPERATOR[] = "Authorization: Basic b3BlcmF0b3I6cHc=\r\n";
const char NOT_FOUND[] = "HTTP/1.1 404 Not Found\r\n";

std::string Description(int device)
{
    std::wstring uri = g_wszProductNamespaceURI;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vuz:MediaFileDescription xmlns:vuz=\"" +
           std::string(uri.begin(), uri.end()) +
           "\"><vuz:MediaFileExtension>.mp4</vuz:MediaFileExtension><vuz:DeviceID>" + std::to_string(device) +
           "</vuz:DeviceID><vuz:MediaFileType>Video File</vuz:MediaFileType></vuz:MediaFileDescription>";
}

void Write(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class HttpStoredFiles : public ::testing::Test
{
protected:
    HttpStoredFiles() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger)
    {
        char pattern[] = "/tmp/vuz_http_files_XXXXXX";
        m_sTop = mkdtemp(pattern);
        m_sRoot = m_sTop + "/root";
        fs::create_directories(m_sRoot);
        Write(m_sTop + "/outside/secret.mfd", Description(DEVICE));
        Write(m_sTop + "/outside/secret.mp4", "secret");
        symlink((m_sTop + "/outside").c_str(), (m_sRoot + "/out").c_str());
        // A link inside a day folder, described like a recording, to a file outside.
        Write(m_sRoot + "/day/linked.mfd", Description(DEVICE));
        symlink((m_sTop + "/outside/secret.mp4").c_str(), (m_sRoot + "/day/linked.mp4").c_str());
        Write(m_sRoot + "/day/clip.mfd", Description(DEVICE));
        Write(m_sRoot + "/day/clip.mp4", "0123456789");
        Write(m_sRoot + "/day/other.mfd", Description(HIDDEN_DEVICE));
        Write(m_sRoot + "/day/other.mp4", "other");
        Write(m_sRoot + "/day/orphan.mp4", "no description");
        Write(m_sRoot + "/day/ServerLog_1.txt", "server log");
        Write(m_sRoot + "/day/DeviceLog_9.txt", "device log");
        Write(m_sRoot + "/day/a b/ServerLog_2.txt", "spaced");
        Write(m_sRoot + "/day/<b>&'x/ServerLog_<i>.txt", "marked");
        symlink((m_sTop + "/outside/secret.mp4").c_str(), (m_sRoot + "/day/linked.mp4").c_str());
        m_hub->GetLocalRecorderConfigPtr()->SetRootDir(std::wstring(m_sRoot.begin(), m_sRoot.end()));
        m_hub->GetLocalRecorderConfigPtr()->m_bRecordEvents = false;
        m_hub->GetLocalRecorderConfigPtr()->m_bRecordLocations = false;
        m_hub->GetMediaRecordersCollection()->HandleConfigurationChange();

        // "admin": 8 by default and on device 9, 2 on device 5; "operator": 5 by default and on
        // device 9 (no "View Log"), 2 on device 5. Nobody else gets in.
        CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
        tables->AllowUnlistedUsers(false);
        tables->SetNumUserEntries(2);
        tables->SetUserEntry(0, L"admin", L"pw", true);
        tables->SetUserEntry(1, L"operator", L"pw", true);
        tables->SetNumDefaultUserAccessPermissionEntries(2);
        tables->SetDefaultUserAccessPermissionEntry(0, L"admin", EDAL_LEVEL_ADMINISTRATIVE);
        tables->SetDefaultUserAccessPermissionEntry(1, L"operator", EDAL_LEVEL_PASSIVE);
        tables->SetNumUserDeviceAccessPermissionEntries(4);
        tables->SetUserDeviceAccessPermissionEntry(0, L"admin", DEVICE, EDAL_LEVEL_ADMINISTRATIVE);
        tables->SetUserDeviceAccessPermissionEntry(1, L"admin", HIDDEN_DEVICE, EDAL_LEVEL_SEARCHABLE);
        tables->SetUserDeviceAccessPermissionEntry(2, L"operator", DEVICE, EDAL_LEVEL_PASSIVE);
        tables->SetUserDeviceAccessPermissionEntry(3, L"operator", HIDDEN_DEVICE, EDAL_LEVEL_SEARCHABLE);
        m_logger.Clear();
    }
    ~HttpStoredFiles() override
    {
        std::error_code error;
        fs::remove_all(m_sTop, error);
    }

    // One request on a new connection; what the server wrote back at once.
    std::string Ask(const std::string& method, const std::string& target, const std::string& headers = ADMIN)
    {
        CContextHarness harness(m_hub.Get(), &m_logger);
        harness.Feed(method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + headers + "\r\n");
        return harness.Connection()->TakeSent();
    }

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
    std::string m_sTop;
    std::string m_sRoot;
};

} // namespace

// Range header values against a file size, 64-bit sizes included: single ranges, open and
// suffix ranges, the ends clamped to the file, unsatisfiable starts and invalid values (the
// whole file).
TEST(HttpByteRanges, HeaderValuesGiveTheStartAndCount)
{
    const unsigned long long BIG = 5ULL << 30;
    struct SCase
    {
        const char* m_pszHeader;
        unsigned long long m_ullSize;
        MPM::EHTTPByteRange m_eResult;
        unsigned long long m_ullStart;
        unsigned long long m_ullCount;
    } cases[] = {
        {"bytes=0-99", 1000, MPM::HBR_SATISFIABLE, 0, 100},
        {"bytes=100-", 1000, MPM::HBR_SATISFIABLE, 100, 900},
        {"bytes=-500", 1000, MPM::HBR_SATISFIABLE, 500, 500},
        {"bytes=-5000", 1000, MPM::HBR_SATISFIABLE, 0, 1000},
        {"bytes=990-2000", 1000, MPM::HBR_SATISFIABLE, 990, 10},
        {"bytes=999-999", 1000, MPM::HBR_SATISFIABLE, 999, 1},
        {" Bytes=5-6 ", 1000, MPM::HBR_SATISFIABLE, 5, 2},
        {"bytes=1000-", 1000, MPM::HBR_UNSATISFIABLE, 0, 0},
        {"bytes=1000-1001", 1000, MPM::HBR_UNSATISFIABLE, 0, 0},
        {"bytes=-0", 1000, MPM::HBR_UNSATISFIABLE, 0, 0},
        {"bytes=0-", 0, MPM::HBR_UNSATISFIABLE, 0, 0},
        {"bytes=-1", 0, MPM::HBR_UNSATISFIABLE, 0, 0},
        {"", 1000, MPM::HBR_NONE, 0, 0},
        {"items=0-1", 1000, MPM::HBR_NONE, 0, 0},
        {"bytes=5-4", 1000, MPM::HBR_NONE, 0, 0},
        {"bytes=0-1,5-6", 1000, MPM::HBR_NONE, 0, 0},
        {"bytes=x-1", 1000, MPM::HBR_NONE, 0, 0},
        {"bytes=-", 1000, MPM::HBR_NONE, 0, 0},
        {"bytes=99999999999999999999-", 1000, MPM::HBR_NONE, 0, 0},
        {"bytes=5368709000-", BIG, MPM::HBR_SATISFIABLE, 5368709000ULL, BIG - 5368709000ULL},
        {"bytes=4294967296-4294967395", BIG, MPM::HBR_SATISFIABLE, 4294967296ULL, 100},
        {"bytes=-100", BIG, MPM::HBR_SATISFIABLE, BIG - 100, 100},
        {"bytes=5368709120-", BIG, MPM::HBR_UNSATISFIABLE, 0, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszHeader);
        unsigned long long start = 77;
        unsigned long long count = 77;
        EXPECT_EQ(c.m_eResult, MPM::ResolveHTTPByteRange(c.m_pszHeader, c.m_ullSize, start, count));
        EXPECT_EQ(c.m_ullStart, start);
        EXPECT_EQ(c.m_ullCount, count);
    }
}

// "/Recordings" is redirected; paths with "..", empty sections or links out of the root are
// refused with the not-found answer and never reach a file outside the root.
TEST_F(HttpStoredFiles, RefusedPathsAreNotFound)
{
    std::string redirect = Ask("GET", "/Recordings");
    EXPECT_TRUE(StartsWith(redirect, "HTTP/1.1 200 OK\r\n")) << redirect;
    EXPECT_TRUE(Has(redirect, "content='0;url=/Recordings/'")) << redirect;

    const char* const refused[] = {"/Recordings/../x",      "/Recordings//x",        "/Recordings/%2e%2e/x",
                                   "/Recordings/day/../../outside/secret.mp4",       "/Recordings/day/..",
                                   "/Recordings/out/",      "/Recordings/out/secret.mp4",
                                   "/Recordings/day/linked.mp4", "/Recordings/day/clip.avi",
                                   "/Recordings/day%2f..%2f..%2foutside/secret.mp4",  "/Downloads/day/a%00b"};
    for (const char* target : refused)
    {
        SCOPED_TRACE(target);
        m_logger.Clear();
        std::string reply = Ask("GET", target);
        EXPECT_TRUE(StartsWith(reply, NOT_FOUND)) << reply;
        EXPECT_FALSE(Has(reply, "secret")) << reply;
        EXPECT_EQ(1, m_logger.Count(L"HTTP GET page not found!"));
    }
    m_logger.Clear();
    Ask("GET", "/Recordings//x");
    EXPECT_EQ(1, m_logger.Count(L"Send http file invalid relative directory"));
    EXPECT_EQ(0, m_hub->GetUploadAgentsCollection()->GetAgentsCount());
}

// Names are text in the page and percent-encoded in links; the back row appears below the
// root only; a percent-encoded space or a "+" reaches the folder with a space.
TEST_F(HttpStoredFiles, ListingEscapesNamesAndLinks)
{
    std::string top = Ask("GET", "/Recordings/");
    EXPECT_TRUE(StartsWith(top, "HTTP/1.1 200 OK\r\n")) << top;
    EXPECT_TRUE(Has(top, "<title>Recording directory of </title>")) << top;
    EXPECT_TRUE(Has(top, "<a href='day/'>day</a>")) << top;
    EXPECT_FALSE(Has(top, "href='../'")) << top;
    // The link out of the root is not offered.
    EXPECT_FALSE(Has(top, "out/")) << top;

    std::string day = Ask("GET", "/Recordings/day/");
    EXPECT_TRUE(Has(day, "<a href='../'>../</a>")) << day;
    EXPECT_TRUE(Has(day, "<a href='%3Cb%3E%26%27x/'>&lt;b&gt;&amp;&#39;x</a>")) << day;
    EXPECT_TRUE(Has(day, "<a href='a%20b/'>a b</a>")) << day;
    EXPECT_FALSE(Has(day, "<b>")) << day;
    EXPECT_FALSE(Has(day, "linked.mp4")) << day;

    std::string marked = Ask("GET", "/Recordings/day/%3Cb%3E%26%27x/");
    EXPECT_TRUE(Has(marked, "<title>Recording directory of day/&lt;b&gt;&amp;&#39;x/</title>")) << marked;
    EXPECT_TRUE(Has(marked, "<a href='ServerLog_%3Ci%3E.txt'>ServerLog_&lt;i&gt;.txt</a>")) << marked;
    EXPECT_FALSE(Has(marked, "<i>")) << marked;

    for (const char* target : {"/Recordings/day/a%20b/", "/Recordings/day/a+b/"})
    {
        std::string spaced = Ask("GET", target);
        EXPECT_TRUE(Has(spaced, "ServerLog_2.txt")) << target << "\n" << spaced;
    }
}

// A listing shows each user only the files it could download: the description's device and
// feature decide, a file without description is hidden, the server's own logs need the
// default level.
TEST_F(HttpStoredFiles, ListingShowsOnlyWhatTheUserMayRead)
{
    struct SCase
    {
        const char* m_pszWho;
        std::string m_sHeaders;
        std::vector<std::string> m_vShown;
        std::vector<std::string> m_vHidden;
    } cases[] = {
        {"admin", ADMIN, {"clip.mp4", "clip.mfd", "ServerLog_1.txt", "DeviceLog_9.txt"}, {"other.mp4", "orphan.mp4"}},
        {"operator", OPERATOR, {"clip.mp4", "ServerLog_1.txt"}, {"DeviceLog_9.txt", "other.mp4", "orphan.mp4"}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszWho);
        std::string page = Ask("GET", "/Recordings/day/", c.m_sHeaders);
        EXPECT_TRUE(StartsWith(page, "HTTP/1.1 200 OK\r\n")) << page;
        EXPECT_TRUE(Has(page, "<a href='a%20b/'>")) << page;
        for (const std::string& name : c.m_vShown)
            EXPECT_TRUE(Has(page, "<a href='" + name + "'>" + name + "</a>")) << name << "\n" << page;
        for (const std::string& name : c.m_vHidden)
            EXPECT_FALSE(Has(page, name)) << name << "\n" << page;
    }
    std::string film = Ask("GET", "/Recordings/day/");
    EXPECT_TRUE(Has(film, "<tr><td><img src='/images/film.png'/></td><td><a href='clip.mp4'>")) << film;
    EXPECT_TRUE(Has(film, "<td style='text-align:right'>10 bytes</td>")) << film;
    // A listing logs no refusals.
    EXPECT_EQ(0, m_logger.Count(L"Server file access denied by device feature"));
}

// A refused download asks for credentials (no answer at once, no not-found page) and leaves
// no agent; HEAD answers the header alone and leaves no agent; a range is answered 206 with
// its Content-Range and an unsatisfiable one 416 with the size.
TEST_F(HttpStoredFiles, HeadRangesAndRefusalsAreAnsweredBeforeAnyBody)
{
    std::string refused = Ask("GET", "/Recordings/day/DeviceLog_9.txt", OPERATOR);
    EXPECT_EQ("", refused);
    EXPECT_EQ(1, m_logger.Count(L"Server file access denied by device feature"));
    EXPECT_EQ(0, m_logger.Count(L"HTTP GET page not found!"));
    EXPECT_EQ(0, m_hub->GetUploadAgentsCollection()->GetAgentsCount());

    EXPECT_EQ("", Ask("GET", "/Recordings/day/orphan.mp4"));
    EXPECT_EQ(1, m_logger.Count(L"Server file access denied of unidentified file"));

    struct SCase
    {
        const char* m_pszMethod;
        const char* m_pszRange;
        std::string m_sReply;
    } cases[] = {
        {"HEAD", "",
         "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Length: 10\r\n\r\n"},
        {"HEAD", "Range: bytes=2-4\r\n",
         "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\n"
         "Content-Range: bytes 2-4/10\r\nContent-Length: 3\r\n\r\n"},
        {"HEAD", "Range: bytes=-3\r\n",
         "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\n"
         "Content-Range: bytes 7-9/10\r\nContent-Length: 3\r\n\r\n"},
        {"GET", "Range: bytes=10-\r\n",
         "HTTP/1.1 416 Range Not Satisfiable\r\nAccept-Ranges: bytes\r\nContent-Range: bytes */10\r\n"
         "Content-Length: 0\r\n\r\n"},
        {"HEAD", "Range: bytes=10-\r\n",
         "HTTP/1.1 416 Range Not Satisfiable\r\nAccept-Ranges: bytes\r\nContent-Range: bytes */10\r\n"
         "Content-Length: 0\r\n\r\n"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_pszMethod) + " " + c.m_pszRange);
        EXPECT_EQ(c.m_sReply, Ask(c.m_pszMethod, "/Recordings/day/clip.mp4", std::string(ADMIN) + c.m_pszRange));
        EXPECT_EQ(0, m_hub->GetUploadAgentsCollection()->GetAgentsCount());
    }
}

// Listings need the level reading needs: a device's own folder the playback of that device,
// any other folder the default level "Passive"; they show only the folders of devices the
// user may play back. A request without credentials is nobody's, even when the tables
// admit any user as administrator: it is asked for credentials and sees no folder and no file.
TEST_F(HttpStoredFiles, ListingsNeedTheLevelOfReadingAndCredentials)
{
    const char WATCHER[] = "Authorization: Basic d2F0Y2hlcjpwdw==\r\n"; // "watcher:pw"
    CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
    tables->SetNumUserEntries(3);
    tables->SetUserEntry(2, L"watcher", L"pw", true);
    tables->SetNumDefaultUserAccessPermissionEntries(3);
    tables->SetDefaultUserAccessPermissionEntry(2, L"watcher", EDAL_LEVEL_SEARCHABLE);
    tables->SetNumUserDeviceAccessPermissionEntries(5);
    tables->SetUserDeviceAccessPermissionEntry(4, L"watcher", DEVICE, EDAL_LEVEL_PASSIVE);
    Write(m_sRoot + "/Device 9/2026/clip.mfd", Description(DEVICE));
    Write(m_sRoot + "/Device 9/2026/clip.mp4", "nine");
    Write(m_sRoot + "/Device 5/2026/other.mfd", Description(HIDDEN_DEVICE));
    Write(m_sRoot + "/Device 5/2026/other.mp4", "five");

    struct SCase
    {
        const char* m_pszWho;
        std::string m_sHeaders;
        const char* m_pszTarget;
        bool m_bListed;
        std::vector<std::string> m_vShown;
        std::vector<std::string> m_vHidden;
    } cases[] = {
        {"admin", ADMIN, "/Recordings/", true, {"Device%209/", "day/"}, {"Device 5"}},
        {"admin", ADMIN, "/Recordings/Device%209/2026/", true, {"clip.mp4"}, {}},
        {"admin", ADMIN, "/Recordings/Device%205/", false, {}, {}},
        {"admin", ADMIN, "/Recordings/Device%205/2026/", false, {}, {}},
        {"operator", OPERATOR, "/Recordings/", true, {"Device%209/", "day/"}, {"Device 5"}},
        {"watcher", WATCHER, "/Recordings/", false, {}, {}},
        {"watcher", WATCHER, "/Recordings/day/", false, {}, {}},
        {"watcher", WATCHER, "/Recordings/Device%209/2026/", true, {"clip.mp4"}, {}},
        {"nobody", "", "/Recordings/", false, {}, {}},
        {"nobody", "", "/Recordings/day/", false, {}, {}},
        {"nobody", "", "/Downloads/", false, {}, {}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_pszWho) + " " + c.m_pszTarget);
        std::string page = Ask("GET", c.m_pszTarget, c.m_sHeaders);
        if (!c.m_bListed)
        {
            // The credentials challenge follows; no listing is answered.
            EXPECT_EQ("", page);
            continue;
        }
        EXPECT_TRUE(StartsWith(page, "HTTP/1.1 200 OK\r\n")) << page;
        for (const std::string& name : c.m_vShown)
            EXPECT_TRUE(Has(page, "<a href='" + name)) << name << "\n" << page;
        for (const std::string& name : c.m_vHidden)
            EXPECT_FALSE(Has(page, name)) << name << "\n" << page;
    }

    // The factory tables admit any user as administrator; still a request without
    // credentials gets neither a listing nor a file, not even the server's own log.
    tables->SetDefaultPermissions();
    m_logger.Clear();
    for (const char* target : {"/Recordings/", "/Recordings/day/", "/Recordings/day/ServerLog_1.txt",
                               "/Recordings/day/clip.mp4"})
    {
        SCOPED_TRACE(target);
        EXPECT_EQ("", Ask("GET", target, ""));
    }
    EXPECT_EQ(4, m_logger.Count(L"Server file access denied without credentials"));
    EXPECT_EQ(0, m_hub->GetUploadAgentsCollection()->GetAgentsCount());
    // Any user with any password is one of them.
    std::string page = Ask("GET", "/Recordings/day/", "Authorization: Basic YW55b25lOng=\r\n"); // "anyone:x"
    EXPECT_TRUE(StartsWith(page, "HTTP/1.1 200 OK\r\n")) << page;
    EXPECT_TRUE(Has(page, "ServerLog_1.txt")) << page;
}
