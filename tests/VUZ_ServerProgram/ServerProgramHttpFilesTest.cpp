// The real server's stored files over HTTP, fetched with curl: a recording whole, by single,
// open and suffix ranges and by HEAD, an unsatisfiable range, a 5 GiB sparse recording by
// ranges past 4 GiB and whole, the listing with its escaped names, the credentials challenge
// of an unknown client for files and listings, even with the factory access tables, and the
// refusals of paths out of the recordings root. Bodies are compared by their SHA-256 with the
// bytes on disk.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/XMLMessageEnvelope.h"

using namespace servertest;

namespace
{

const int DEVICE = 4713;
const char DAY[] = "Data/Recordings/2026/12 December/15";
const unsigned long long BIG_SIZE = 5ULL << 30;
const unsigned long long CLIP_SIZE = 300000;

// "admin" administers the server and the device; "viewer" may only see that it exists.
std::string Parameters(const std::string& recordings)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(2);
    tables.SetUserEntry(0, L"admin", L"secret", false);
    tables.SetUserEntry(1, L"viewer", L"secret", false);
    tables.SetNumDefaultUserAccessPermissionEntries(2);
    tables.SetDefaultUserAccessPermissionEntry(0, L"admin", EDAL_LEVEL_ADMINISTRATIVE);
    tables.SetDefaultUserAccessPermissionEntry(1, L"viewer", EDAL_LEVEL_SEARCHABLE);
    tables.SetNumUserDeviceAccessPermissionEntries(2);
    tables.SetUserDeviceAccessPermissionEntry(0, L"admin", DEVICE, EDAL_LEVEL_ADMINISTRATIVE);
    tables.SetUserDeviceAccessPermissionEntry(1, L"viewer", DEVICE, EDAL_LEVEL_SEARCHABLE);
    return RecordingParametersText(tables, recordings);
}

std::string Description()
{
    std::wstring uri = g_wszProductNamespaceURI;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vuz:MediaFileDescription xmlns:vuz=\"" +
           std::string(uri.begin(), uri.end()) +
           "\"><vuz:MediaFileExtension>.mp4</vuz:MediaFileExtension><vuz:DeviceID>" + std::to_string(DEVICE) +
           "</vuz:DeviceID><vuz:MediaFileType>Video File</vuz:MediaFileType></vuz:MediaFileDescription>";
}

std::string Sha256OfFile(const std::string& path)
{
    return Capture("sha256sum '" + path + "' 2>/dev/null").substr(0, 64);
}

std::string Sha256OfBytes(const filetest::CScratchFolder& folder, const std::string& bytes)
{
    folder.WriteFile("expected.bin", bytes);
    return Sha256OfFile(folder.Path("expected.bin"));
}

std::string ReadFile(const std::string& path)
{
    return Capture("cat '" + path + "' 2>/dev/null");
}

// Bytes [offset, offset + count) of a file on disk.
std::string Slice(const std::string& path, unsigned long long offset, unsigned long long count)
{
    std::string bytes(count, '\0');
    int file = open(path.c_str(), O_RDONLY);
    ssize_t got = file >= 0 ? pread(file, &bytes[0], count, static_cast<off_t>(offset)) : -1;
    if (file >= 0)
        close(file);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

struct SReply
{
    std::string m_sHeaders;
    std::string m_sBodyPath;
    std::string m_sCurl;
};

// One curl request inside the namespace: the headers received and the body saved in a file.
SReply Curl(SServerInstance& instance, const std::string& target, const std::string& options)
{
    static int serial = 0;
    ++serial;
    SReply reply;
    std::string headers = instance.m_folder.Path("headers_" + std::to_string(serial));
    reply.m_sBodyPath = instance.m_folder.Path("body_" + std::to_string(serial));
    reply.m_sCurl = Capture("ip netns exec " + instance.m_ns.Name() + " curl -s --path-as-is --max-time 60 -D '" +
                            headers + "' -o '" + reply.m_sBodyPath + "' " + options + " 'http://127.0.0.1:" +
                            std::to_string(TCP_PORT) + target + "' 2>&1");
    reply.m_sHeaders = ReadFile(headers);
    return reply;
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(ServerProgramHttpFiles, CurlFetchesListingsWholeFilesRangesAndHeads)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    std::string recordings = instance.m_folder.Path("Data/Recordings");
    std::string day = instance.m_folder.Path(DAY);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_EQ(0, system(("mkdir -p '" + day + "/<script>' '" + instance.m_folder.Path("outside") + "'").c_str()));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(recordings)));

    // A recording of random bytes and a 5 GiB sparse one with marks around 4 GiB and at its end.
    std::mt19937 random(7);
    std::string clip(CLIP_SIZE, '\0');
    for (char& c : clip)
        c = static_cast<char>(random());
    std::string dayFolder = std::string(DAY);
    ASSERT_TRUE(instance.m_folder.WriteFile(dayFolder + "/clip.mp4", clip));
    ASSERT_TRUE(instance.m_folder.WriteFile(dayFolder + "/clip.mfd", Description()));
    ASSERT_TRUE(instance.m_folder.WriteFile(dayFolder + "/big.mfd", Description()));
    std::string big = day + "/big.mp4";
    {
        int file = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(0, ftruncate(file, static_cast<off_t>(BIG_SIZE)));
        std::string mark = clip.substr(0, 4096);
        ASSERT_EQ(4096, pwrite(file, mark.data(), mark.size(), static_cast<off_t>((4ULL << 30) - 2048)));
        ASSERT_EQ(4096, pwrite(file, mark.data(), mark.size(), static_cast<off_t>(BIG_SIZE - 4096)));
        close(file);
    }
    // A described link to a file outside the root.
    ASSERT_TRUE(instance.m_folder.WriteFile("outside/secret.mp4", "secret bytes"));
    ASSERT_TRUE(instance.m_folder.WriteFile(dayFolder + "/linked.mfd", Description()));
    ASSERT_EQ(0, symlink(instance.m_folder.Path("outside/secret.mp4").c_str(), (day + "/linked.mp4").c_str()));

    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    const std::string admin = "-u admin:secret";
    const std::string clipUrl = "/Recordings/2026/12%20December/15/clip.mp4";
    const std::string bigUrl = "/Recordings/2026/12%20December/15/big.mp4";

    // Whole, single range, open range, suffix range, HEAD and an unsatisfiable range.
    struct SCase
    {
        std::string m_sOptions;
        std::string m_sStatus;
        unsigned long long m_ullStart;
        unsigned long long m_ullCount;
    } cases[] = {
        {"", "HTTP/1.1 200 OK\r\n", 0, CLIP_SIZE},
        {"-H 'Range: bytes=100-199'", "HTTP/1.1 206 Partial Content\r\n", 100, 100},
        {"-H 'Range: bytes=299000-'", "HTTP/1.1 206 Partial Content\r\n", 299000, 1000},
        {"-H 'Range: bytes=-500'", "HTTP/1.1 206 Partial Content\r\n", CLIP_SIZE - 500, 500},
        {"-H 'Range: bytes=123456-999999'", "HTTP/1.1 206 Partial Content\r\n", 123456, CLIP_SIZE - 123456},
        // Requests that end their connection after the reply get the whole body first.
        {"--http1.0", "HTTP/1.1 200 OK\r\n", 0, CLIP_SIZE},
        {"-H 'Connection: close' -H 'Range: bytes=1000-'", "HTTP/1.1 206 Partial Content\r\n", 1000,
         CLIP_SIZE - 1000},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_sOptions);
        SReply reply = Curl(instance, clipUrl, admin + " " + c.m_sOptions);
        EXPECT_EQ(0u, reply.m_sHeaders.find(c.m_sStatus)) << reply.m_sHeaders << reply.m_sCurl;
        EXPECT_TRUE(Has(reply.m_sHeaders, "Content-Length: " + std::to_string(c.m_ullCount) + "\r\n"))
            << reply.m_sHeaders;
        if (c.m_ullCount != CLIP_SIZE)
        {
            EXPECT_TRUE(Has(reply.m_sHeaders, "Content-Range: bytes " + std::to_string(c.m_ullStart) + "-" +
                                                  std::to_string(c.m_ullStart + c.m_ullCount - 1) + "/" +
                                                  std::to_string(CLIP_SIZE) + "\r\n"))
                << reply.m_sHeaders;
        }
        EXPECT_EQ(Sha256OfBytes(instance.m_folder, clip.substr(c.m_ullStart, c.m_ullCount)),
                  Sha256OfFile(reply.m_sBodyPath));
    }
    SReply head = Curl(instance, clipUrl, admin + " -I");
    EXPECT_EQ(0u, head.m_sHeaders.find("HTTP/1.1 200 OK\r\n")) << head.m_sHeaders;
    EXPECT_TRUE(Has(head.m_sHeaders, "Content-Length: 300000\r\n")) << head.m_sHeaders;
    // curl -I writes the header as its output: nothing follows it.
    EXPECT_EQ(head.m_sHeaders, ReadFile(head.m_sBodyPath));
    SReply beyond = Curl(instance, clipUrl, admin + " -H 'Range: bytes=300000-'");
    EXPECT_EQ(0u, beyond.m_sHeaders.find("HTTP/1.1 416 Range Not Satisfiable\r\n")) << beyond.m_sHeaders;
    EXPECT_TRUE(Has(beyond.m_sHeaders, "Content-Range: bytes */300000\r\n")) << beyond.m_sHeaders;
    EXPECT_EQ("", ReadFile(beyond.m_sBodyPath));

    // Two bodies, one after the other, on one kept-alive connection.
    {
        std::string first = instance.m_folder.Path("again_1");
        std::string second = instance.m_folder.Path("again_2");
        std::string url = "'http://127.0.0.1:" + std::to_string(TCP_PORT) + clipUrl + "'";
        std::string connects = Capture("ip netns exec " + instance.m_ns.Name() + " curl -s --max-time 60 " + admin +
                                       " -w '%{num_connects} ' -o '" + first + "' " + url + " -H 'Range: bytes=-700'" +
                                       " -o '" + second + "' " + url);
        EXPECT_EQ("1 0 ", connects);
        EXPECT_EQ(Sha256OfBytes(instance.m_folder, clip.substr(CLIP_SIZE - 700)), Sha256OfFile(first));
        EXPECT_EQ(Sha256OfBytes(instance.m_folder, clip.substr(CLIP_SIZE - 700)), Sha256OfFile(second));
    }

    // The 5 GiB file: HEAD, ranges across 4 GiB and at the end, a suffix range, and the start
    // of the whole body.
    SReply bigHead = Curl(instance, bigUrl, admin + " -I");
    EXPECT_EQ(0u, bigHead.m_sHeaders.find("HTTP/1.1 200 OK\r\n")) << bigHead.m_sHeaders;
    EXPECT_TRUE(Has(bigHead.m_sHeaders, "Content-Length: 5368709120\r\n")) << bigHead.m_sHeaders;
    struct SBigCase
    {
        std::string m_sRange;
        unsigned long long m_ullStart;
        unsigned long long m_ullCount;
    } bigCases[] = {
        {"bytes=4294965248-4294969343", (4ULL << 30) - 2048, 4096},
        {"bytes=5368705024-", BIG_SIZE - 4096, 4096},
        {"bytes=-3000", BIG_SIZE - 3000, 3000},
    };
    for (const SBigCase& c : bigCases)
    {
        SCOPED_TRACE(c.m_sRange);
        SReply reply = Curl(instance, bigUrl, admin + " -H 'Range: " + c.m_sRange + "'");
        EXPECT_EQ(0u, reply.m_sHeaders.find("HTTP/1.1 206 Partial Content\r\n")) << reply.m_sHeaders;
        EXPECT_TRUE(Has(reply.m_sHeaders, "Content-Range: bytes " + std::to_string(c.m_ullStart) + "-" +
                                              std::to_string(c.m_ullStart + c.m_ullCount - 1) + "/5368709120\r\n"))
            << reply.m_sHeaders;
        EXPECT_EQ(Sha256OfBytes(instance.m_folder, Slice(big, c.m_ullStart, c.m_ullCount)),
                  Sha256OfFile(reply.m_sBodyPath));
    }
    {
        // A slow reader: the connection's queue fills and the body goes on as it drains.
        SReply slow = Curl(instance, bigUrl, admin + " --limit-rate 4M -H 'Range: bytes=4282384384-4307550207'");
        EXPECT_EQ(0u, slow.m_sHeaders.find("HTTP/1.1 206 Partial Content\r\n")) << slow.m_sHeaders;
        EXPECT_EQ(Sha256OfBytes(instance.m_folder, Slice(big, 4282384384ULL, 24ULL << 20)),
                  Sha256OfFile(slow.m_sBodyPath));
    }
    {
        // The whole body is announced; its first mebibyte is read and the client hangs up.
        std::string headers = instance.m_folder.Path("big_whole_headers");
        std::string start = Capture("ip netns exec " + instance.m_ns.Name() +
                                    " curl -s --max-time 60 -D '" + headers + "' " + admin + " 'http://127.0.0.1:" +
                                    std::to_string(TCP_PORT) + bigUrl + "' | head -c 1048576 | sha256sum");
        std::string whole = ReadFile(headers);
        EXPECT_EQ(0u, whole.find("HTTP/1.1 200 OK\r\n")) << whole;
        EXPECT_TRUE(Has(whole, "Content-Length: 5368709120\r\n")) << whole;
        EXPECT_EQ(Sha256OfBytes(instance.m_folder, Slice(big, 0, 1048576)), start.substr(0, 64));
    }

    // The listing: names as text, links encoded, the recordings the user may read.
    SReply listing = Curl(instance, "/Recordings/2026/12%20December/15/", admin);
    std::string page = ReadFile(listing.m_sBodyPath);
    EXPECT_EQ(0u, listing.m_sHeaders.find("HTTP/1.1 200 OK\r\n")) << listing.m_sHeaders;
    EXPECT_TRUE(Has(page, "<a href='%3Cscript%3E/'>&lt;script&gt;</a>")) << page;
    EXPECT_FALSE(Has(page, "<script>")) << page;
    EXPECT_TRUE(Has(page, "<a href='clip.mp4'>clip.mp4</a>")) << page;
    EXPECT_TRUE(Has(page, "<td style='text-align:right'>5.000 GB</td>")) << page;
    EXPECT_FALSE(Has(page, "linked.mp4")) << page;

    // Without rights: the credentials challenge, for the listings as for the files (the
    // viewer's default level is below "Passive"); out of the root: not found.
    for (const std::string& who : {std::string(), std::string("-u viewer:secret")})
    {
        for (const std::string& target : {clipUrl, std::string("/Recordings/2026/12%20December/15/"),
                                          std::string("/Recordings/")})
        {
            SReply refused = Curl(instance, target, who);
            EXPECT_EQ(0u, refused.m_sHeaders.find("HTTP/1.1 401 ")) << who << target << refused.m_sHeaders;
            EXPECT_TRUE(Has(refused.m_sHeaders, "WWW-Authenticate: ")) << refused.m_sHeaders;
            EXPECT_FALSE(Has(ReadFile(refused.m_sBodyPath), "clip.mp4")) << target;
        }
    }
    for (const char* target : {"/Recordings/../Recordings/2026/", "/Recordings//2026/",
                               "/Recordings/2026/12%20December/15/linked.mp4", "/Recordings/%2e%2e/outside/secret.mp4"})
    {
        SReply refused = Curl(instance, target, admin);
        EXPECT_EQ(0u, refused.m_sHeaders.find("HTTP/1.1 404 Not Found\r\n")) << target << refused.m_sHeaders;
        EXPECT_FALSE(Has(ReadFile(refused.m_sBodyPath), "secret bytes")) << target;
    }
    SReply redirect = Curl(instance, "/Downloads", admin);
    EXPECT_TRUE(Has(ReadFile(redirect.m_sBodyPath), "url=/Downloads/")) << redirect.m_sHeaders;

    std::string log = StopAndReadLogs(instance);
    EXPECT_GE(CountOccurrences(log, "HTTP GET page not found!"), 4) << log;
}

// The factory tables admit any user name as administrator; a request without any credentials
// is still nobody's: neither the recordings listing nor the day's debug log (with every peer's
// address in it) reaches an anonymous curl, while any named user gets both.
TEST(ServerProgramHttpFiles, ARequestWithoutCredentialsIsNobodysEvenWithFactoryTables)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    // A day's debug log as the server writes it into the recordings tree (it keeps its own
    // in its buffer for a while), with a peer's address in it.
    const std::string day = "Data/Recordings/2026/12 December/15";
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_EQ(0, system(("mkdir -p '" + instance.m_folder.Path(day) + "'").c_str()));
    ASSERT_TRUE(instance.m_folder.WriteFile(day + "/DebugLog_2026_12_15.txt",
                                            "<Status Text=\"Remote monitor accepted locally\" "
                                            "Remote_Address=\"127.0.0.1\"/>\n"));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    const std::string folder = "/Recordings/2026/12%20December/15/";
    const std::string url = folder + "DebugLog_2026_12_15.txt";

    for (const std::string& target : {std::string("/Recordings/"), folder, url})
    {
        SCOPED_TRACE(target);
        SReply anonymous = Curl(instance, target, "");
        EXPECT_EQ(0u, anonymous.m_sHeaders.find("HTTP/1.1 401 ")) << anonymous.m_sHeaders << anonymous.m_sCurl;
        EXPECT_FALSE(Has(ReadFile(anonymous.m_sBodyPath), "DebugLog_")) << ReadFile(anonymous.m_sBodyPath);
        EXPECT_FALSE(Has(ReadFile(anonymous.m_sBodyPath), "Remote_Address"));
        SReply named = Curl(instance, target, "-u anyone:anything");
        EXPECT_EQ(0u, named.m_sHeaders.find("HTTP/1.1 200 OK\r\n")) << named.m_sHeaders << named.m_sCurl;
        if (target == url)
        {
            EXPECT_TRUE(Has(ReadFile(named.m_sBodyPath), "Remote_Address")) << ReadFile(named.m_sBodyPath);
        }
    }
    StopAndReadLogs(instance);
}
