#include <gtest/gtest.h>

#include <string>

#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;

// rtmpdump plays a stream from the messaging port: it completes the handshake, its connect is
// answered with the window size, the peer bandwidth and "NetConnection.Connect.Success", its
// createStream with stream 1; the server has no such stream, so the play is answered with
// the new chunk size alone and rtmpdump gives up without media. The server's logs tell the
// same, and the server keeps serving.
TEST(ServerProgramRtmp, RtmpdumpCompletesConnectAndCreateStreamAndGetsNoStream)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    std::string out = Capture("ip netns exec " + instance.m_ns.Name() + " timeout 30 rtmpdump -V -m 3 -r rtmp://127.0.0.1:" +
                              std::to_string(TCP_PORT) + "/live/device_7_camera_1 -o /dev/null 2>&1; echo \"exit $?\"");
    EXPECT_NE(std::string::npos, out.find("HandShake: Handshaking finished")) << out;
    EXPECT_NE(std::string::npos, out.find("HandleServerBW: server BW = 1250000")) << out;
    EXPECT_NE(std::string::npos, out.find("HandleClientBW: client BW = 1250000 2")) << out;
    EXPECT_NE(std::string::npos, out.find("NetConnection.Connect.Success")) << out;
    EXPECT_NE(std::string::npos, out.find("HandleInvoke, received result for method call <createStream>")) << out;
    EXPECT_NE(std::string::npos, out.find("Invoking play")) << out;
    EXPECT_NE(std::string::npos, out.find("HandleChangeChunkSize, received: chunk size change to 1048576")) << out;
    // No play start, no media: rtmpdump fails.
    EXPECT_EQ(std::string::npos, out.find("NetStream.Play.Start")) << out;
    EXPECT_EQ(std::string::npos, out.find("exit 0")) << out;

    // The server answers HTTP after the RTMP connection.
    std::string page = Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 http://127.0.0.1:" +
                               std::to_string(TCP_PORT) + "/ 2>&1");
    EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK\r\n")) << page;

    std::string log = StopAndReadLogs(instance);
    EXPECT_NE(std::string::npos, log.find("New RTMP Connection")) << log;
    EXPECT_NE(std::string::npos, log.find("RTMP connect")) << log;
    EXPECT_NE(std::string::npos, log.find("RTMP create stream")) << log;
    EXPECT_NE(std::string::npos, log.find("RTMP play")) << log;
    EXPECT_NE(std::string::npos, log.find("device_7_camera_1")) << log;
}
