#include <gtest/gtest.h>

#include <string>

#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;

namespace
{

// curl inside the namespace: the status line, the headers and the body it received.
std::string Curl(SServerInstance& instance, const std::string& arguments)
{
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 " + arguments +
                   " http://127.0.0.1:" + std::to_string(TCP_PORT) + "/ 2>&1");
}

} // namespace

// curl on the messaging port gets the status page with the server's title; with the user name
// and password of the parameters file its connection is identified as alice's; a wrong
// password is refused and no password reaches the logs.
TEST(ServerProgramHttp, CurlGetsTheStatusPageAndBasicAuthorizationIdentifiesTheConnection)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", ALICE_ONLY_PARAMETERS));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    std::string plain = Curl(instance, "");
    EXPECT_EQ(0u, plain.find("HTTP/1.1 200 OK\r\n")) << plain;
    EXPECT_NE(std::string::npos, plain.find("<title>Zededer</title>")) << plain;
    EXPECT_NE(std::string::npos, plain.find("<td>127.0.0.1</td>")) << plain;

    std::string head = Curl(instance, "-I");
    EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(std::string::npos, head.find("<html>")) << head;

    std::string wrong = Curl(instance, "-u alice:guess-1");
    EXPECT_EQ(0u, wrong.find("HTTP/1.1 200 OK\r\n")) << wrong;
    std::string right = Curl(instance, "-u alice:secret");
    EXPECT_EQ(0u, right.find("HTTP/1.1 200 OK\r\n")) << right;

    std::string post = Curl(instance, "-X POST -d a=1");
    EXPECT_EQ(0u, post.find("HTTP/1.1 404 Not Found\r\n")) << post;

    std::string log = StopAndReadLogs(instance);
    EXPECT_EQ(1, CountOccurrences(log, "Remote monitor accepted locally")) << log;
    EXPECT_NE(std::string::npos, log.find("User Rejection (internal permissions)")) << log;
    for (const char* secret : {"secret", "guess-1"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}
