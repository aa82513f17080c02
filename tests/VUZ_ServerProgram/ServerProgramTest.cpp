/*
 * Runs the real server program as a process of its own and judges it from outside, by its exit
 * code, its console output and the files it leaves in its data folder. A test takes a fresh
 * instance, which bundles a scratch folder, a network namespace and the process, and writes any
 * input files before the start. It then waits until the server's ports are open, because only then
 * is a signal sure to meet a running server. The text checks follow the stop, when logs and saved
 * settings are complete.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;

// Label "threads": ServerProgram.ATerminationSignalEndsTheServerInOrder
TEST(ServerProgram, ATerminationSignalEndsTheServerInOrder)
{
    // A new instance for each signal keeps the files and ports of the SIGTERM run from satisfying
    // the checks of the SIGINT run.
    for (int signal : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signal);
        SServerInstance instance;
        ASSERT_INSTANCE_READY(instance);
        CServerNamespace& ns = instance.m_ns;
        CServerProcess& server = instance.m_server;
        ASSERT_TRUE(server.Start(ns.Name(), {}));
        ASSERT_TRUE(ns.WaitForServerPorts(START_SECONDS)) << server.Output();

        ASSERT_TRUE(server.Signal(signal));
        EXPECT_EQ(0, server.WaitForExit(STOP_SECONDS)) << server.Output();
        EXPECT_TRUE(server.HasDataFile("ServerLog.xml"));
        EXPECT_FALSE(server.HasDataFile("Crashes.txt")) << server.DataFile("Crashes.txt");
        // The whole shutdown ran: the settings were saved and the debug log has the end.
        EXPECT_TRUE(server.HasDataFile("ServerParameters.xml"));
        std::string log = server.DebugLogs();
        EXPECT_NE(std::string::npos, log.find("Started VUZ Server.")) << log;
        // The signal is logged by number, so for SIGTERM, 15 on Linux, the text sought is
        // Signal="15". The closing quote keeps a longer number from matching.
        EXPECT_NE(std::string::npos, log.find("Received termination signal Signal=\"" + std::to_string(signal) + "\""))
            << log;
        EXPECT_NE(std::string::npos, log.find("Quitting Server Program.")) << log;
    }
}

TEST(ServerProgram, ASecondInstanceFailsToStartAndShutsDown)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    CServerNamespace& ns = instance.m_ns;
    CServerProcess& server = instance.m_server;
    ASSERT_TRUE(server.Start(ns.Name(), {}));
    ASSERT_TRUE(ns.WaitForServerPorts(START_SECONDS)) << server.Output();

    // The second process has its own folder but shares the first one's namespace: its files can be
    // told apart, while its ports collide with those already taken.
    filetest::CScratchFolder secondFolder;
    CServerProcess second(secondFolder);
    ASSERT_TRUE(second.IsInstalled());
    ASSERT_TRUE(second.Start(ns.Name(), {}));
    // Exit code 2 marks a failed start, as against 0 for an orderly stop. The process must end by
    // itself here, since no signal is sent to it.
    EXPECT_EQ(2, second.WaitForExit(STOP_SECONDS)) << second.Output();
    std::string log = second.DataFile("ServerLog.xml");
    EXPECT_NE(std::string::npos, log.find("Server start failed.")) << log;
    EXPECT_FALSE(second.HasDataFile("Crashes.txt"));
    EXPECT_TRUE(second.HasDataFile("ServerParameters.xml"));

    // The first one goes on serving.
    EXPECT_TRUE(server.IsRunning());
    // A living process could still have lost its listening socket, so a new TCP connection is
    // tried as well.
    EXPECT_TRUE(ns.TcpAccepts(TCP_PORT));
    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(0, server.WaitForExit(STOP_SECONDS)) << server.Output();
}

TEST(ServerProgram, NoRandSwitchesTheRandomSourceOncePerOccurrence)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    CServerNamespace& ns = instance.m_ns;
    CServerProcess& server = instance.m_server;
    // The unrelated option between the two checks that an argument in the middle neither ends the
    // scan nor adds to the count.
    ASSERT_TRUE(server.Start(ns.Name(), {"-norand", "-other", "-norand"}));
    ASSERT_TRUE(ns.WaitForServerPorts(START_SECONDS)) << server.Output();
    ASSERT_TRUE(server.Signal(SIGTERM));
    ASSERT_EQ(0, server.WaitForExit(STOP_SECONDS)) << server.Output();
    EXPECT_EQ(2, CountOccurrences(server.Output(), "Randomization disabled.\r\n")) << server.Output();
}

TEST(ServerProgram, LocalAddressesComeFromTheFileBesideTheProgram)
{
    struct SCase
    {
        const char* m_szFile; // null: no file
        int m_iFileAddresses;
        bool m_bInterfaceScan;
    };
    // The file text mixes a blank line, a line ending in "\r\n" and a last line without a line
    // end. Three addresses are expected, so the blank line must yield none.
    const SCase cases[] = {
        {"127.0.0.2\n\n127.0.0.3\r\n127.0.0.4", 3, false},
        {nullptr, 0, true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szFile ? c.m_szFile : "no file");
        SServerInstance instance;
        ASSERT_INSTANCE_READY(instance);
        CServerNamespace& ns = instance.m_ns;
        filetest::CScratchFolder& folder = instance.m_folder;
        CServerProcess& server = instance.m_server;
        if (c.m_szFile)
        {
            ASSERT_TRUE(folder.WriteFile("bin/local_ips.txt", c.m_szFile));
        }
        ASSERT_TRUE(server.Start(ns.Name(), {}));
        ASSERT_TRUE(ns.WaitForServerPorts(START_SECONDS)) << server.Output();
        ASSERT_TRUE(server.Signal(SIGTERM));
        ASSERT_EQ(0, server.WaitForExit(STOP_SECONDS)) << server.Output();

        std::string output = server.Output();
        EXPECT_EQ(c.m_iFileAddresses, CountOccurrences(output, "Adding local ip address from file: ")) << output;
        if (c.m_szFile)
        {
            // The closing quote directly before the line end proves that the text was trimmed: a
            // "\r" kept from the second address would break the match for 127.0.0.3.
            EXPECT_EQ(1, CountOccurrences(output, "Adding local ip address from file: \"127.0.0.2\"\n"));
            EXPECT_EQ(1, CountOccurrences(output, "Adding local ip address from file: \"127.0.0.3\"\n"));
            EXPECT_EQ(1, CountOccurrences(output, "Adding local ip address from file: \"127.0.0.4\"\n"));
        }
        // The count is turned into a bool before comparing, so without a file exactly one loopback
        // line must appear.
        EXPECT_EQ(c.m_bInterfaceScan, CountOccurrences(output, "Found local IP address=127.0.0.1") == 1) << output;
    }
}

// The access tables come from the server parameters file: a file whose tables refuse unlisted
// users starts a server without the warning that the factory tables give, and the file stays
// the owner's only.
TEST(ServerProgram, AccessTablesFromTheParametersFileDecideTheStartWarning)
{
    const std::string warning = "access tables admit any user with administrative rights";
    for (bool withTables : {false, true})
    {
        SCOPED_TRACE(withTables);
        SServerInstance instance;
        ASSERT_INSTANCE_READY(instance);
        if (withTables)
        {
            // The folder and file must exist before the start for the server to begin with these
            // tables. The other round writes nothing and gets the factory tables.
            ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
            ASSERT_TRUE(instance.m_folder.WriteFile(
                "Data/ServerParameters.xml",
                "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:AccessPermissionTables>"
                "<vuz:AllowUnlistedUsers>False</vuz:AllowUnlistedUsers></vuz:AccessPermissionTables>"
                "</vuz:ServerParameters>"));
        }
        ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
        ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
        std::string log = StopAndReadLogs(instance);
        EXPECT_NE(std::string::npos, log.find("Started VUZ Server.")) << log;
        EXPECT_EQ(withTables ? 0 : 1, CountOccurrences(log, warning)) << log;

        std::string saved = instance.m_server.DataFile("ServerParameters.xml");
        // In the round without tables the test wrote no such file, so this element can only come
        // from the server's own saving.
        EXPECT_NE(std::string::npos, saved.find("vuz:AccessPermissionTables")) << saved;
        struct stat status;
        ASSERT_EQ(0, stat(instance.m_folder.Path("Data/ServerParameters.xml").c_str(), &status));
        // The mask drops the file type bits from the mode; 0600 leaves reading and writing to the
        // owner and nothing to group or others.
        EXPECT_EQ(0600u, status.st_mode & 0777u);
        EXPECT_TRUE(instance.m_server.HasDataFile("Devices"));
    }
}
