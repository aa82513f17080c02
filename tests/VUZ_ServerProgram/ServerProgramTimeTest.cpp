// The server program's time client asks the time server of its parameters file: chronyd in
// the server's namespace. The server's clock is never set.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Registry/ChronyServer.h"
#include "ServerProcess.h"

using namespace servertest;

// Label "threads": ServerProgramTime.*
TEST(ServerProgramTime, AsksTheTimeServerOfTheParametersFileAndLogsTheTrafficSummaryAtShutdown)
{
    // Missing root rights or a missing chronyd skip the test instead of failing it, as neither
    // says anything about the server.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces";
    if (access(sntptest::CHRONYD, X_OK) != 0)
        GTEST_SKIP() << "chronyd is not installed";
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    filetest::CScratchFolder chronyFolder;
    ASSERT_TRUE(chronyFolder.IsValid());
    sntptest::CChronyServer chrony(instance.m_ns.Name(), chronyFolder);
    ASSERT_TRUE(chrony.Started());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The server must not start before chronyd holds UDP port 123, or its query could find nobody
    // listening. The loop looks every 50 ms for up to 10 seconds, and the assertion after it tells
    // success from a timeout.
    while (!instance.m_ns.UdpBound(123) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(instance.m_ns.UdpBound(123)) << chronyFolder.ReadFile("chronyd.log");

    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    // The loopback address reaches chronyd because both processes run in the same namespace.
    ASSERT_TRUE(instance.m_folder.WriteFile(
        "Data/ServerParameters.xml",
        "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:ServerAdminSettings>"
        "<vuz:TimeServer>127.0.0.1</vuz:TimeServer></vuz:ServerAdminSettings></vuz:ServerParameters>"));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    // chronyd got the query; its answer is taken while the shutdown disconnects the peers.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (chrony.NtpRequests() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(chrony.NtpRequests(), 0) << chronyFolder.ReadFile("chronyd.log");
    // Stopping comes only after a counted request, since the traffic summary checked below is
    // written at shutdown.
    std::string log = StopAndReadLogs(instance);
    EXPECT_NE(std::string::npos, log.find("Earth time")) << log;
    EXPECT_NE(std::string::npos, log.find("127.0.0.1")) << log;
    EXPECT_NE(std::string::npos, log.find("Daily traffic summary")) << log;
    // Together with "Earth time" above, the two absent texts show that the answer was used and not
    // dropped, yet no setting of the clock was logged.
    EXPECT_EQ(std::string::npos, log.find("Time Set")) << log;
    EXPECT_EQ(std::string::npos, log.find("Time answer dropped")) << log;
}
