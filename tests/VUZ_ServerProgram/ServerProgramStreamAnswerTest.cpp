// An answer that ends its connection is the last thing said on it. A raw socket asks, in one
// write, for a live HTTP-FLV stream of a streaming camera and for alice's device menu: the bytes
// after the stream's head parse as FLV tags from the "FLV" header to the end, no HTTP status line
// is among them, and the connection ends when the stream does (the camera leaves). A HEAD of the
// stream with the menu behind it gets the head alone, then the connection ends.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>

#include "Registry/AccessPermissionTables.h"
#include "Support/BasicCredentials.h"
#include "Support/MediaToolSupport.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;

namespace
{

const int CAMERA = 4761;
const unsigned long long BASE_TIME = 5000000ULL;
const unsigned long long PASS_TIME = 3000000ULL;
// The camera's passes (3 s of media each, sent at twice its pace) at most.
const int MAX_PASSES = 60;
// Tags read from the stream before the camera leaves: more than a pass of video and audio.
const int WANTED_TAGS = 120;
const std::string STREAM = "/stream/device_" + std::to_string(CAMERA) + "_camera_1_mic_1.flv";

// alice ("secret") may watch the camera; nobody else is let in.
std::string Parameters()
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
    tables.SetUserEntryByName(L"alice", L"secret", false);
    tables.AddUserDeviceAccessPermissionEntry(L"alice", CAMERA, EDAL_LEVEL_PASSIVE);
    return ServerParametersText(tables);
}

// A raw client connection: what it has read, and whether the server has closed it.
class CRawClient
{
public:
    CRawClient() : m_fd(ConnectToServer()) {}
    ~CRawClient()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CRawClient(const CRawClient&) = delete;
    CRawClient& operator=(const CRawClient&) = delete;

    bool Send(const std::string& bytes)
    {
        return m_fd >= 0 && send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until the condition holds, the server closes or the seconds pass.
    template <typename F> bool ReadUntil(F condition, int seconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!condition() && !m_bClosed && std::chrono::steady_clock::now() < deadline)
        {
            pollfd ready{m_fd, POLLIN, 0};
            if (poll(&ready, 1, 100) != 1)
                continue;
            char chunk[65536];
            ssize_t n = recv(m_fd, chunk, sizeof(chunk), 0);
            if (n <= 0)
                m_bClosed = true;
            else
                m_sRead.append(chunk, static_cast<size_t>(n));
        }
        return condition();
    }
    bool ReadUntilClosed(int seconds)
    {
        return ReadUntil([this]() { return m_bClosed; }, seconds);
    }

    const std::string& Read() const { return m_sRead; }
    bool Closed() const { return m_bClosed; }

private:
    int m_fd;
    std::string m_sRead;
    bool m_bClosed = false;
};

uint32_t Big(const std::string& bytes, size_t at, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

// The FLV file in bytes, read from its header on: the whole tags it holds (-1 when a byte is
// not where FLV puts it) and where the whole tags end.
int WholeTags(const std::string& flv, size_t& end, std::string& why)
{
    end = 0;
    if (flv.size() < 13)
        return 0;
    if (flv.compare(0, 3, "FLV") != 0 || flv[3] != 1 || flv[4] != 5 || Big(flv, 5, 4) != 9 || Big(flv, 9, 4) != 0)
    {
        why = "no FLV header with video and audio";
        return -1;
    }
    int tags = 0;
    size_t at = 13;
    end = at;
    while (at + 11 <= flv.size())
    {
        unsigned type = static_cast<unsigned char>(flv[at]);
        uint32_t size = Big(flv, at + 1, 3);
        if ((type != 8 && type != 9 && type != 18) || Big(flv, at + 8, 3) != 0)
        {
            why = "no tag header at byte " + std::to_string(at);
            return -1;
        }
        if (at + 11 + size + 4 > flv.size())
            break;
        if (Big(flv, at + 11 + size, 4) != 11 + size)
        {
            why = "wrong previous tag size after the tag at byte " + std::to_string(at);
            return -1;
        }
        at += 11 + size + 4;
        end = at;
        ++tags;
    }
    return tags;
}

class ServerProgramStreamAnswer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_INSTANCE_READY(m_instance);
        REQUIRE_TOOL("ffmpeg", "ffmpeg");
        ASSERT_TRUE(m_instance.m_folder.MakeFolder("Data"));
        ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters()));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    }

    SServerInstance m_instance;
    mediatest::CTempDir m_dir;
};

} // namespace

// Label "threads": ServerProgramStreamAnswer.NothingIsAnsweredIntoAStream
TEST_F(ServerProgramStreamAnswer, NothingIsAnsweredIntoAStream)
{
    CSourceMedia media;
    std::string why;
    if (!media.Make(m_dir, why))
        GTEST_SKIP() << why;
    const std::string alice = httptest::BasicAuthorizationLine("alice", "secret");
    const std::string menu = "GET /user_menu HTTP/1.1\r\nHost: server\r\n" + alice + "\r\n";

    bool ran = m_instance.m_ns.RunInside([&]() {
        CMediaDevice camera(CAMERA, BASE_TIME, L"Quay camera");
        camera.DeclareChannels(1, 1);
        ASSERT_TRUE(camera.Register(0));
        // The menu asked alone on a connection of its own is answered: alice may see it.
        {
            CRawClient alone;
            ASSERT_TRUE(alone.Send(menu));
            EXPECT_TRUE(alone.ReadUntil([&]() { return alone.Read().find("</html>") != std::string::npos; }, 30))
                << alone.Read();
            EXPECT_EQ(0u, alone.Read().find("HTTP/1.1 200 OK\r\n")) << alone.Read();
        }

        // The head of the stream with the menu behind it: the head alone, then the end.
        {
            CRawClient head;
            ASSERT_TRUE(head.Send("HEAD " + STREAM + " HTTP/1.1\r\nHost: server\r\n" + alice + "\r\n" + menu));
            EXPECT_TRUE(head.ReadUntilClosed(30)) << head.Read();
            EXPECT_EQ(0u, head.Read().find("HTTP/1.1 200 OK\r\n")) << head.Read();
            EXPECT_NE(std::string::npos, head.Read().find("\r\nConnection: close\r\n")) << head.Read();
            EXPECT_EQ(head.Read().size(), head.Read().find("\r\n\r\n") + 4) << head.Read();
        }

        std::atomic<bool> over(false);
        std::thread streaming([&]() {
            for (int pass = 0; pass < MAX_PASSES && !over; ++pass)
                camera.Stream(media, static_cast<unsigned long long>(pass) * PASS_TIME, 2.0);
        });
        CRawClient player;
        ASSERT_TRUE(player.Send("GET " + STREAM + " HTTP/1.1\r\nHost: server\r\n" + alice + "\r\n" + menu));
        EXPECT_TRUE(player.ReadUntil([&]() { return player.Read().find("\r\n\r\n") != std::string::npos; }, 30))
            << player.Read();
        const size_t headEnd = player.Read().find("\r\n\r\n") + 4;
        const std::string head = player.Read().substr(0, headEnd);
        EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n")) << head;
        EXPECT_NE(std::string::npos, head.find("\r\nContent-Type: video/x-flv\r\n")) << head;
        EXPECT_NE(std::string::npos, head.find("\r\nConnection: close\r\n")) << head;
        size_t end = 0;
        EXPECT_TRUE(player.ReadUntil([&]() { return WholeTags(player.Read().substr(headEnd), end, why) >= WANTED_TAGS; },
                                     60))
            << why;
        EXPECT_FALSE(player.Closed());

        // The camera leaves: the stream is over, and so is its connection.
        over = true;
        streaming.join();
        camera.Close();
        EXPECT_TRUE(player.ReadUntilClosed(30));
        const std::string flv = player.Read().substr(headEnd);
        int tags = WholeTags(flv, end, why);
        EXPECT_GE(tags, WANTED_TAGS) << why;
        // The stream ends at a whole tag (a tag cut by the close would be the last bytes).
        EXPECT_EQ(std::string::npos, flv.find("HTTP/1.")) << flv.substr(end, 200);
        EXPECT_EQ(std::string::npos, flv.find("Devices")) << flv.substr(end, 200);
        EXPECT_EQ(flv.size(), end) << tags << " tags, then: " << flv.substr(end, 200);
    });
    ASSERT_TRUE(ran);
    std::string logs = StopAndReadLogs(m_instance);
    if (HasFailure())
        std::cerr << logs.substr(0, 20000);
}
