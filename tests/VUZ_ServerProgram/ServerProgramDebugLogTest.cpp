// The daily debug log keeps every record of a burst. alice and bob take turns on one kept
// connection (curl), so that each of 300 requests gets a monitor channel of its own and its
// record "Remote monitor accepted locally": the file holds all 300 Remote IDs, or says how
// many lines it lost where it lost them. Then alice alone asks 30 times on one connection: her
// channel is kept, one record for all.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Registry/AccessPermissionTables.h"
#include "Support/MediaToolSupport.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;

namespace
{

const int TURNS = 300;
const int ALICE_ALONE = 30;
const std::string MENU = "http://127.0.0.1:" + std::to_string(TCP_PORT) + "/user_menu";

std::string Parameters(const std::string& recordings)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetUserEntryByName(L"alice", L"secret", false);
    tables.SetUserEntryByName(L"bob", L"other", false);
    return RecordingParametersText(tables, recordings);
}

// One curl, one kept connection: the users' requests in turn. The connections curl opened.
int AskInTurns(SServerInstance& instance, const std::vector<std::string>& users, int requests)
{
    std::string command = "ip netns exec " + instance.m_ns.Name() + " curl -s";
    for (int i = 0; i < requests; ++i)
    {
        if (i > 0)
            command += " --next";
        command += " -o /dev/null -w '%{http_code} %{num_connects}\\n' -u " + users[i % users.size()] + " " + MENU;
    }
    std::istringstream answers(Capture(command));
    int code = 0, connects = 0, answered = 0, opened = 0;
    while (answers >> code >> connects)
    {
        EXPECT_EQ(200, code);
        ++answered;
        opened += connects;
    }
    EXPECT_EQ(requests, answered);
    return opened;
}

// The Remote IDs of the records in the text, and the lines its notices say were lost.
std::set<int> RemoteIDs(const std::string& text, long long& lost, int& records)
{
    std::set<int> ids;
    records = 0;
    static const std::regex record("Remote monitor accepted locally Remote ID=\"([0-9]+)\"");
    for (std::sregex_iterator it(text.begin(), text.end(), record), end; it != end; ++it)
    {
        ids.insert(std::stoi((*it)[1]));
        ++records;
    }
    lost = 0;
    static const std::regex notice("(^|\n)([0-9]+) log lines lost\r\n");
    for (std::sregex_iterator it(text.begin(), text.end(), notice), end; it != end; ++it)
        lost += std::stoll((*it)[2]);
    return ids;
}

// The server started with its debug log on.
class ServerProgramDebugLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_INSTANCE_READY(instance);
        REQUIRE_TOOL("curl", "curl");
        filetest::CScratchFolder& folder = instance.m_folder;
        ASSERT_TRUE(folder.MakeFolder("Data"));
        ASSERT_TRUE(folder.WriteFile("Data/ServerParameters.xml", Parameters(folder.Path("Data/Recordings"))));
        ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
        ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    }

    SServerInstance instance;
};

} // namespace

TEST_F(ServerProgramDebugLog, ABurstOfRecordsIsKeptOrItsLossSaid)
{

    EXPECT_EQ(1, AskInTurns(instance, {"alice:secret", "bob:other"}, TURNS));
    EXPECT_EQ(1, AskInTurns(instance, {"alice:secret"}, ALICE_ALONE));
    std::string logs = StopAndReadLogs(instance);

    long long lost = 0;
    int records = 0;
    std::set<int> ids = RemoteIDs(logs, lost, records);
    ASSERT_FALSE(ids.empty()) << logs.substr(0, 4000);
    // Every turn made a channel and alice alone one more: consecutive identifiers, each record
    // in the file or counted as lost.
    int first = *ids.begin();
    EXPECT_EQ(records, static_cast<int>(ids.size()));
    EXPECT_LE(*ids.rbegin(), first + TURNS);
    EXPECT_EQ(TURNS + 1, static_cast<long long>(ids.size()) + lost)
        << ids.size() << " records, " << lost << " lines said lost";
}

// A single record of a quiet server reaches the day's file within about a second, while the
// server runs: not only once kilobytes wait, at an Error or at the end.
TEST_F(ServerProgramDebugLog, ARecordReachesTheFileWhileTheServerRuns)
{
    auto written = [&](const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (instance.m_server.DebugLogs().find(text) == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    };

    const std::string page = "/no-such-page-for-the-debug-log";
    EXPECT_EQ("404", Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -o /dev/null -w '%{http_code}' " +
                             "http://127.0.0.1:" + std::to_string(TCP_PORT) + page));
    EXPECT_TRUE(written(page)) << instance.m_server.DebugLogs();
    EXPECT_TRUE(instance.m_server.IsRunning());
    StopAndReadLogs(instance);
}
