/*
 * Runs the real server in a network namespace and reaches its TCP port over encryption in two
 * ways: with the openssl command as a TLS 1.0 client, and with the project's own secure connection
 * class wrapped around a plain socket. Each test starts its own instance, waits for the ports,
 * talks to the server, then stops it and searches the logs for how the connection was recognised.
 * The second test does its traffic in a lambda inside the namespace and carries the outcome out in
 * locals that are checked afterwards.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "Network/BufferedConnectionReader.h"
#include "Security/SecureInternetConnection.h"
#include "Support/ServerFraming.h"
#include "Support/SocketSessionSupport.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/MaintenanceMessage.h"

using namespace servertest;

namespace
{

// An array rather than a pointer, so that sizeof yields the text's length plus one for the
// terminating zero, which the sender subtracts.
const char EVENT_MESSAGE[] = "<vuz:Message xmlns:vuz=\"http://www.zededer.com/vuz\">"
                             "<vuz:CaptureDeviceEvent vuz:Type=\"Device Connected\" vuz:DeviceID=\"7\"/>"
                             "</vuz:Message>";

} // namespace

TEST(ServerProgramConnections, TLSOnTheMessagingPortWorksFromTheFirstStart)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    // The installation's own key is stored for the owner only.
    struct stat key {};
    ASSERT_EQ(0, stat(instance.m_folder.Path("Data/TLSPrivateKey.pem").c_str(), &key));
    // The mask drops the file type bits that st_mode also holds; 0600 leaves read and write to the
    // owner alone.
    EXPECT_EQ(0600u, key.st_mode & 0777u);

    // OpenSSL 3 with its defaults: it asks for secure renegotiation, which the server answers.
    std::string output = Capture("timeout 20 ip netns exec " + instance.m_ns.Name() +
                                 " openssl s_client -connect 127.0.0.1:" + std::to_string(TCP_PORT) +
                                 " -tls1 -cipher 'AES128-SHA:@SECLEVEL=0' </dev/null 2>&1");
    // The report is judged by its text, as Capture returns the output. Input from /dev/null ends
    // s_client after the handshake, and SECLEVEL=0 lets OpenSSL 3 offer TLS 1.0 at all.
    EXPECT_NE(std::string::npos, output.find("Cipher is AES128-SHA")) << output;
    EXPECT_NE(std::string::npos, output.find("Secure Renegotiation IS supported")) << output;
    EXPECT_NE(std::string::npos, output.find("Protocol  : TLSv1")) << output;
    EXPECT_EQ(std::string::npos, output.find("Cipher is (NONE)")) << output;

    std::string log = StopAndReadLogs(instance);
    EXPECT_NE(std::string::npos, log.find("New SSL Connection")) << log;
}

TEST(ServerProgramConnections, TheOwnSecureSessionStartsAndCarriesXML)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    bool sent = false;
    bool answered = false;
    std::string reply;
    instance.m_ns.RunInside([&]() {
        int fd = ConnectToServer();
        // Leaving here keeps both flags false, so a failed connect still fails the checks after
        // the lambda.
        if (fd < 0)
            return;
        tlstest::CSocketConnection* plain = new AutoDeleteThreadObjectImpl<tlstest::CSocketConnection>(fd);
        CStickyScope holdPlain(plain);
        CBufferedConnectionReader reader(plain, 1 << 17);
        // Declared after the reader and the plain connection it uses, so its holder is destroyed
        // before theirs.
        CSecureInternetConnection* secure = new AutoDeleteThreadObjectImpl<CSecureInternetConnection>();
        CStickyScope holdSecure(secure);
        secure->SetWrappedConnection(plain, &reader);
        int length = static_cast<int>(sizeof(EVENT_MESSAGE) - 1);
        sent = secure->Send(EVENT_MESSAGE, length, nullptr) == length;
        // The server's handshake answers come back; the stored message leaves once they have.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline && !secure->IsInErrorState() && !answered)
        {
            // The result is dropped: the call is made to take in what the server sent, which moves
            // the reader's position above zero.
            secure->GetReadQueueStatus();
            answered = reader.GetFilePosition() > 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A test message behind the event: its answer shows that both reached the server.
        SMaintenanceMessage test;
        test.m_emtType = SMaintenanceMessage::MMT_TEST_MESSAGE;
        std::string testText = Text(test);
        sent = sent && secure->Send(testText.data(), static_cast<int>(testText.size()), nullptr) ==
                           static_cast<int>(testText.size());
        // The limit counts from the first loop's deadline, so about 20 seconds cover both loops:
        // an answer after 1 second leaves 19 here. The reply is searched as a whole because its
        // text may arrive split between chunks.
        while (sent && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10) &&
               !secure->IsInErrorState() && reply.find("Test Message Received") == std::string::npos)
        {
            secure->GetReadQueueStatus();
            char chunk[4096];
            int n = secure->Receive(chunk, sizeof(chunk));
            if (n > 0)
                reply.append(chunk, static_cast<size_t>(n));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        secure->Disconnect();
    });
    EXPECT_TRUE(sent);
    EXPECT_TRUE(answered);
    EXPECT_NE(std::string::npos, reply.find("Test Message Received")) << reply;

    std::string log = StopAndReadLogs(instance);
    EXPECT_NE(std::string::npos, log.find("New VUZ Binary Secure TCP Connection")) << log;
    // The first decrypted byte was read as the start of VUZ XML.
    EXPECT_NE(std::string::npos, log.find("New VUZ XML Connection")) << log;
}
