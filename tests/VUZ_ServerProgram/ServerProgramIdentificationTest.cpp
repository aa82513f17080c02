#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;

namespace
{

std::string Identification(const std::string& user, const std::string& password)
{
    return "<vuz:Message xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:MonitorIdentification>"
           "<vuz:UserName>" + user + "</vuz:UserName><vuz:Password>" + password +
           "</vuz:Password></vuz:MonitorIdentification></vuz:Message>";
}

// Connects, sends the identification and collects what the server answers within the time.
std::string Identify(const std::string& user, const std::string& password, int milliseconds)
{
    int fd = ConnectToServer();
    if (fd < 0)
        return "(no connection)";
    std::string message = Identification(user, password);
    std::string received;
    if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size()))
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline && received.find("</vuz:Message>") == std::string::npos)
        {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, 50) != 1)
                continue;
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            received.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return received;
}

} // namespace

// A monitor application logs in with its identification message against the tables of the
// parameters file: a wrong password gets no answer, the right one gets the monitor's
// identifier; repeated failures block the pair for a while, even with the right password; no
// password reaches the logs.
TEST(ServerProgramIdentification, MonitorsLogInAgainstTheStoredTablesAndRepeatedFailuresAreBlocked)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", ALICE_ONLY_PARAMETERS));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    std::string wrong, right, blocked, unlisted;
    instance.m_ns.RunInside([&]() {
        wrong = Identify("alice", "guess-0", 1000);
        right = Identify("alice", "secret", 10000);
        unlisted = Identify("mallory", "anything", 1000);
        // The success forgot the first failure: five more block the pair.
        for (int i = 1; i <= 5; ++i)
            Identify("alice", "guess-" + std::to_string(i), 300);
        blocked = Identify("alice", "secret", 1500);
    });
    EXPECT_EQ(std::string::npos, wrong.find("Set Monitor ID")) << wrong;
    EXPECT_NE(std::string::npos, right.find("Set Monitor ID")) << right;
    EXPECT_NE(std::string::npos, right.find("<vuz:MonitorID>1</vuz:MonitorID>")) << right;
    EXPECT_EQ(std::string::npos, unlisted.find("Set Monitor ID")) << unlisted;
    EXPECT_EQ(std::string::npos, blocked.find("Set Monitor ID")) << blocked;

    std::string log = StopAndReadLogs(instance);
    EXPECT_NE(std::string::npos, log.find("Remote monitor accepted locally")) << log;
    EXPECT_NE(std::string::npos, log.find("User Rejection (internal permissions)")) << log;
    EXPECT_EQ(1, CountOccurrences(log, "Too many failed logins")) << log;
    for (const char* secret : {"secret", "guess-0", "guess-5", "anything"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}
