// Live streams end with the rights they were started with: alice and bob each watch a camera
// with a monitor application (binary packets over TCP) and a raw RTSP player (RTP interleaved
// in the connection), and alice also with curl over HTTP-FLV. The administrator lowers
// alice's level on the camera below "Passive", or deletes her, on the administration site:
// her monitor gets no media the camera sends after that page has answered (one second of
// slack for what was on its way), her RTSP and HTTP-FLV connections end, and bob's streams go
// on.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Support/MediaToolSupport.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MaintenanceMessage.h"

using namespace servertest;

namespace
{

const int CAMERA = 4731;
// MD5 of "secret", upper-case hexadecimal: the administrator's password.
const char SECRET_HASH[] = "5EBE2294ECD0E0F08EAB7690D2A6EE69";
const std::string ADMIN = "http://127.0.0.1:" + std::to_string(TCP_PORT) + "/admin/";
const std::string STREAM = "device_" + std::to_string(CAMERA) + "_camera_1";
// One pass of the camera's media, in device microseconds.
const unsigned long long PASS_TIME = 3000000ULL;
const unsigned long long SECOND = 1000000ULL;
// Waits for what must happen; a loaded machine is slow, a fault makes them run out.
const int DEADLINE_MS = 60000;

// alice (row 0) and bob (row 1), both "secret", may watch the camera ("Active"); nobody else
// may log in. The administrator's password is "secret".
std::string Parameters()
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(2);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetUserEntry(1, L"bob", L"secret", false);
    tables.SetNumUserDeviceAccessPermissionEntries(2);
    tables.SetUserDeviceAccessPermissionEntry(0, L"alice", CAMERA, EDAL_LEVEL_ACTIVE);
    tables.SetUserDeviceAccessPermissionEntry(1, L"bob", CAMERA, EDAL_LEVEL_ACTIVE);
    CMediaRecorderConfiguration recorder;
    return AdminParametersText(tables, recorder, SECRET_HASH);
}

// Anybody may watch the camera ("Passive", its public level), bob ("secret") with "Active"
// of his own. The administrator's password is "secret".
std::string PublicParameters()
{
    CAccessPermissionTables tables;
    MakeDevicePublic(tables, CAMERA);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"bob", L"secret", false);
    tables.SetNumUserDeviceAccessPermissionEntries(1);
    tables.SetUserDeviceAccessPermissionEntry(0, L"bob", CAMERA, EDAL_LEVEL_ACTIVE);
    CMediaRecorderConfiguration recorder;
    return AdminParametersText(tables, recorder, SECRET_HASH);
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A raw RTSP player over TCP: DESCRIBE (with Basic credentials when it has them), SETUP of the video track
// interleaved in the connection, PLAY; then it counts what comes.
class CRtspPlayer
{
public:
    explicit CRtspPlayer(const std::string& basic) : m_fd(ConnectToServer()), m_sBasic(basic) {}
    ~CRtspPlayer()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CRtspPlayer(const CRtspPlayer&) = delete;
    CRtspPlayer& operator=(const CRtspPlayer&) = delete;

    // The DESCRIBE; its answer comes with the camera's media.
    bool Describe()
    {
        std::string credentials = m_sBasic.empty() ? std::string() : "Authorization: Basic " + m_sBasic + "\r\n";
        return Send("DESCRIBE " + Url() + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n" + credentials + "\r\n");
    }
    // Reads what has come (waits up to the time for the first bytes); false once the server
    // has closed the connection.
    bool Read(int milliseconds)
    {
        if (m_fd < 0 || m_bClosed)
            return false;
        pollfd ready{m_fd, POLLIN, 0};
        if (poll(&ready, 1, milliseconds) != 1)
            return true;
        char chunk[65536];
        ssize_t n = recv(m_fd, chunk, sizeof(chunk), 0);
        if (n <= 0)
        {
            m_bClosed = true;
            return false;
        }
        if (m_bPlaying)
            m_llMediaBytes += n;
        else
            m_sText.append(chunk, static_cast<size_t>(n));
        return true;
    }
    // Once the description has come: SETUP, and PLAY once that is answered.
    void Advance()
    {
        if (m_bPlaying || m_bClosed)
            return;
        if (m_iStep == 0 && Answered("CSeq: 1\r\n", true))
        {
            m_iStep = 1;
            m_sText.clear();
            Send("SETUP " + Url() + "/trackID=2 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
        }
        else if (m_iStep == 1 && Answered("CSeq: 2\r\n", false))
        {
            size_t at = m_sText.find("Session: ");
            std::string session = at == std::string::npos ? std::string() : m_sText.substr(at + 9, m_sText.find_first_of(";\r", at + 9) - at - 9);
            m_iStep = 2;
            m_sText.clear();
            Send("PLAY " + Url() + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\nRange: npt=0.000-\r\n\r\n");
        }
        else if (m_iStep == 2 && Answered("CSeq: 3\r\n", false))
        {
            // Media already behind the answer is counted too.
            size_t end = m_sText.find("\r\n\r\n");
            m_llMediaBytes = static_cast<long long>(m_sText.size() - end - 4);
            m_bPlaying = true;
        }
    }
    // A GET_PARAMETER while playing, as players keep their sessions.
    void KeepAlive()
    {
        if (m_bPlaying && !m_bClosed)
            Send("GET_PARAMETER " + Url() + " RTSP/1.0\r\nCSeq: " + std::to_string(++m_iSequence) + "\r\n\r\n");
    }
    bool Playing() const { return m_bPlaying; }
    bool Closed() const { return m_bClosed; }
    long long MediaBytes() const { return m_llMediaBytes; }
    const std::string& Text() const { return m_sText; }

private:
    static std::string Url() { return "rtsp://127.0.0.1:" + std::to_string(TCP_PORT) + "/stream/" + STREAM + ".sdp"; }
    bool Send(const std::string& bytes)
    {
        return m_fd >= 0 && send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // A whole "200 OK" answer with the sequence number (and, with a body, all of it).
    bool Answered(const char* sequence, bool body)
    {
        size_t end = m_sText.find("\r\n\r\n");
        if (end == std::string::npos || m_sText.compare(0, 15, "RTSP/1.0 200 OK") != 0 || !Has(m_sText.substr(0, end), sequence))
            return false;
        if (!body)
            return true;
        size_t at = m_sText.find("Content-Length: ");
        return at != std::string::npos && at < end &&
               m_sText.size() >= end + 4 + static_cast<size_t>(std::atoi(m_sText.c_str() + at + 16));
    }

    int m_fd;
    std::string m_sBasic;
    std::string m_sText;
    int m_iStep = 0;
    int m_iSequence = 3;
    bool m_bPlaying = false;
    bool m_bClosed = false;
    long long m_llMediaBytes = 0;
};

// The camera streams its media, pass after pass, until told to stop; it notes the device
// time of every video packet index it has sent.
class CCameraStreamer
{
public:
    CCameraStreamer(CMediaDevice& device, const CSourceMedia& media) : m_device(device), m_media(media) {}
    ~CCameraStreamer() { Stop(); }

    void Start()
    {
        m_thread = std::thread([this]() {
            for (unsigned long long pass = 0; !m_bStop; ++pass)
            {
                unsigned long long offset = pass * PASS_TIME;
                auto sent = [&](const SDevicePacket& p) {
                    if (p.m_esctChannel != SCT_VIDEO_STREAM)
                        return;
                    size_t fragments = (p.m_vData.size() + VIDEO_FRAGMENT - 1) / VIDEO_FRAGMENT;
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_vTimes.insert(m_vTimes.end(), fragments, offset + p.m_ullTime);
                };
                if (!m_device.Stream(m_media, offset, 1.0, sent))
                    break;
            }
        });
    }
    void Stop()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Video packets sent so far.
    size_t Sent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vTimes.size();
    }
    // The device time of the video packet with the index; false while it is not sent.
    bool TimeOf(unsigned int index, unsigned long long& time)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (index >= m_vTimes.size())
            return false;
        time = m_vTimes[index];
        return true;
    }

private:
    CMediaDevice& m_device;
    const CSourceMedia& m_media;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::mutex m_mutex;
    std::vector<unsigned long long> m_vTimes;
};

// A player program (curl over HTTP-FLV, rtmpdump) writing a stream into a file until its
// connection ends; stopped by its process identifier when the test ends first.
class CPlayerProcess
{
public:
    // command: the player's command line, which writes into the file.
    CPlayerProcess(const std::string& ns, const std::string& command, const std::string& file,
                   const std::string& pidFile)
        : m_sFile(file), m_sPidFile(pidFile)
    {
        m_thread = std::thread([this, ns, command]() {
            m_sOutput = Capture("ip netns exec " + ns + " sh -c 'echo $$ > " + m_sPidFile + "; exec timeout -k 10 120 " +
                                command + "' 2>&1; echo exit $?");
            m_bEnded = true;
        });
    }
    ~CPlayerProcess()
    {
        if (!m_bEnded)
        {
            TBytes text = mediatest::ReadFile(m_sPidFile);
            int pid = std::atoi(std::string(text.begin(), text.end()).c_str());
            if (pid > 0)
                kill(pid, SIGINT);
        }
        m_thread.join();
    }
    CPlayerProcess(const CPlayerProcess&) = delete;
    CPlayerProcess& operator=(const CPlayerProcess&) = delete;

    bool Ended() const { return m_bEnded; }
    const std::string& Output() const { return m_sOutput; }
    long long Bytes() const
    {
        struct stat status;
        return stat(m_sFile.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : 0LL;
    }

private:
    std::string m_sFile;
    std::string m_sPidFile;
    std::string m_sOutput;
    std::atomic<bool> m_bEnded{false};
    std::thread m_thread;
};

// A monitor application's video: how many packets came and the highest index.
struct SMonitorVideo
{
    size_t m_uiCount = 0;
    bool m_bAny = false;
    unsigned int m_uiHighest = 0;
};

SMonitorVideo VideoOf(const CPeer& monitor)
{
    SMonitorVideo video;
    for (const SPacket& packet : monitor.Packets())
    {
        if (packet.m_iType != SBinaryPacketFields::BPT_VIDEO)
            continue;
        ++video.m_uiCount;
        if (!video.m_bAny || packet.m_uiIndex > video.m_uiHighest)
            video.m_uiHighest = packet.m_uiIndex;
        video.m_bAny = true;
    }
    return video;
}

// Keeps the monitors and RTSP players reading, and every five seconds tells the server that
// they are there (a silent peer is let go after a minute).
class CLivePump
{
public:
    CLivePump(std::vector<CPeer*> monitors, std::vector<CRtspPlayer*> players)
        : m_vMonitors(std::move(monitors)), m_vPlayers(std::move(players))
    {
    }
    void Pump()
    {
        for (CPeer* monitor : m_vMonitors)
            monitor->Read(0);
        for (size_t i = 0; i < m_vPlayers.size(); ++i)
            m_vPlayers[i]->Read(i + 1 == m_vPlayers.size() ? 10 : 0);
        for (CRtspPlayer* player : m_vPlayers)
            player->Advance();
        if (std::chrono::steady_clock::now() - m_lastKeepAlive > std::chrono::seconds(5))
        {
            m_lastKeepAlive = std::chrono::steady_clock::now();
            SMaintenanceMessage test;
            test.m_emtType = SMaintenanceMessage::MMT_TEST_MESSAGE;
            for (CPeer* monitor : m_vMonitors)
                monitor->Send(Frame(Text(test)));
            for (CRtspPlayer* player : m_vPlayers)
                player->KeepAlive();
        }
    }
    bool WaitFor(const std::function<bool()>& condition)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DEADLINE_MS);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            Pump();
        return condition();
    }

private:
    std::vector<CPeer*> m_vMonitors;
    std::vector<CRtspPlayer*> m_vPlayers;
    std::chrono::steady_clock::time_point m_lastKeepAlive = std::chrono::steady_clock::now();
};

// The camera time of the latest video the monitor has had; 0 before any.
unsigned long long CameraTimeSeen(const CPeer& monitor, CCameraStreamer& streamer)
{
    unsigned long long time = 0;
    SMonitorVideo video = VideoOf(monitor);
    return video.m_bAny && streamer.TimeOf(video.m_uiHighest, time) ? time : 0ULL;
}

// The camera's video starts for the monitor.
bool StartVideo(CPeer& monitor)
{
    SCaptureDeviceCommand start;
    start.m_ectType = SCaptureDeviceCommand::CT_START_STREAMING;
    start.m_iDeviceID = CAMERA;
    start.m_sctMediaType = SCT_VIDEO_STREAM;
    start.m_iIndex = 0;
    return monitor.Send(Frame(Text(start))) && ServerHasRead(monitor);
}

struct SChange
{
    const char* m_szName;
    const char* m_szPage;
    const char* m_szForm;
};

void PrintTo(const SChange& change, std::ostream* os)
{
    *os << change.m_szName;
}

class CLiveAccessTest : public ::testing::Test
{
protected:
    // The server with the settings, and the camera's media.
    void Start(const std::string& parameters)
    {
        ASSERT_INSTANCE_READY(m_instance);
        REQUIRE_TOOL("ffmpeg", "ffmpeg");
        REQUIRE_TOOL("curl", "curl");
        REQUIRE_TOOL("rtmpdump", "rtmpdump");
        std::string why;
        if (!m_media.Make(m_dir, why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(m_instance.m_folder.MakeFolder("Data"));
        ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/ServerParameters.xml", parameters));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    }

    // curl inside the namespace with the administrator's cookie jar: headers and body.
    std::string Curl(const std::string& arguments)
    {
        std::string jar = m_instance.m_folder.Path("cookies.txt");
        return Capture("ip netns exec " + m_instance.m_ns.Name() + " curl -s -i --max-time 30 -b " + jar + " -c " +
                       jar + " " + arguments + " 2>&1");
    }
    bool AdminLogIn()
    {
        if (!Has(Curl("-d 'password=secret' " + ADMIN + "login"), "url=main_menu"))
            return false;
        std::string page = Curl(ADMIN + "edit_user");
        size_t at = page.find("name='token' value='");
        m_sToken = at == std::string::npos ? std::string() : page.substr(at + 20, page.find('\'', at + 20) - at - 20);
        return !m_sToken.empty();
    }
    std::string PostForm(const std::string& page, const std::string& form)
    {
        return Curl("-H 'Origin: http://127.0.0.1:" + std::to_string(TCP_PORT) + "' -d '" + form + "&token=" +
                    m_sToken + "' " + ADMIN + page);
    }
    // The administrator's change, while the players go on reading.
    std::string PostWhilePumping(const std::string& page, const std::string& form, CLivePump& pump)
    {
        std::future<std::string> answer = std::async(std::launch::async, [&]() { return PostForm(page, form); });
        while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            pump.Pump();
        return answer.get();
    }

    SServerInstance m_instance;
    mediatest::CTempDir m_dir;
    CSourceMedia m_media;
    std::string m_sToken;
};

class ServerProgramLiveAccess : public CLiveAccessTest, public ::testing::WithParamInterface<SChange>
{
protected:
    void SetUp() override { Start(Parameters()); }
};

class ServerProgramPublicLiveAccess : public CLiveAccessTest
{
protected:
    void SetUp() override { Start(PublicParameters()); }
};

} // namespace

// Label "threads": */ServerProgramLiveAccess.*/LevelLowered
TEST_P(ServerProgramLiveAccess, HerStreamsEndWithHerRightsAndHisGoOn)
{
    const SChange& change = GetParam();
    ASSERT_TRUE(AdminLogIn());
    bool ran = m_instance.m_ns.RunInside([&]() {
        CMediaDevice camera(CAMERA, 5000000ULL, L"Yard camera");
        camera.DeclareChannels(1, 1);
        ASSERT_TRUE(camera.Register(0));

        // The two monitor applications start the camera's video.
        CPeer alice;
        CPeer bob;
        ASSERT_TRUE(LogIn(alice, L"alice"));
        ASSERT_TRUE(LogIn(bob, L"bob"));
        ASSERT_TRUE(StartVideo(alice));
        ASSERT_TRUE(StartVideo(bob));

        CCameraStreamer streamer(camera, m_media);
        streamer.Start();
        // alice:secret and bob:secret.
        CRtspPlayer aliceRtsp("YWxpY2U6c2VjcmV0");
        CRtspPlayer bobRtsp("Ym9iOnNlY3JldA==");
        ASSERT_TRUE(aliceRtsp.Describe());
        ASSERT_TRUE(bobRtsp.Describe());
        CPlayerProcess flv(m_instance.m_ns.Name(),
                           "curl -sS -N -o " + m_dir.File("alice.flv") + " \"http://127.0.0.1:" +
                               std::to_string(TCP_PORT) + "/stream/" + STREAM + ".flv?up=alice,secret\"",
                           m_dir.File("alice.flv"), m_dir.File("curl.pid"));
        CLivePump pump({&alice, &bob}, {&aliceRtsp, &bobRtsp});
        auto waitFor = [&](const std::function<bool()>& condition) { return pump.WaitFor(condition); };
        auto bobSaw = [&]() { return CameraTimeSeen(bob, streamer); };

        // Everyone plays: each monitor has had a second of video, each player media bytes.
        EXPECT_TRUE(waitFor([&]() {
            return VideoOf(alice).m_uiCount >= 10 && VideoOf(bob).m_uiCount >= 10 && aliceRtsp.MediaBytes() > 10000 &&
                   bobRtsp.MediaBytes() > 10000 && flv.Bytes() > 10000;
        })) << "alice " << VideoOf(alice).m_uiCount << ", bob " << VideoOf(bob).m_uiCount << ", RTSP "
            << aliceRtsp.MediaBytes() << " " << aliceRtsp.Text() << " / " << bobRtsp.MediaBytes() << " "
            << bobRtsp.Text() << ", FLV " << flv.Bytes();
        ASSERT_FALSE(HasFailure());

        // The administrator's change; the players go on reading meanwhile.
        std::string page = PostWhilePumping(change.m_szPage, change.m_szForm, pump);
        EXPECT_TRUE(Has(page, "url=")) << page;
        // What the camera sends from now on it sends after the change.
        size_t sentBefore = streamer.Sent();
        ASSERT_GT(sentBefore, 0u);
        unsigned long long changed = 0;
        ASSERT_TRUE(streamer.TimeOf(static_cast<unsigned int>(sentBefore - 1), changed));
        long long bobRtspBefore = bobRtsp.MediaBytes();

        // bob's monitor has had three seconds of the camera's later video, and alice's players
        // have ended; they have ten seconds of it to end (a player the server lets go only once
        // it has been silent for a minute fails here).
        waitFor([&]() {
            unsigned long long saw = bobSaw();
            return saw >= changed + 3 * SECOND && ((aliceRtsp.Closed() && flv.Ended()) || saw >= changed + 10 * SECOND);
        });
        EXPECT_GE(bobSaw(), changed + 3 * SECOND) << "bob's monitor video " << VideoOf(bob).m_uiCount;
        EXPECT_TRUE(aliceRtsp.Closed()) << "alice's RTSP player had " << aliceRtsp.MediaBytes() << " bytes";
        EXPECT_TRUE(flv.Ended()) << "alice's HTTP-FLV player had " << flv.Bytes() << " bytes";
        // alice's monitor: nothing the camera sent a second after the change.
        SMonitorVideo video = VideoOf(alice);
        unsigned long long last = 0;
        ASSERT_TRUE(video.m_bAny);
        ASSERT_TRUE(streamer.TimeOf(video.m_uiHighest, last));
        EXPECT_LE(last, changed + SECOND) << "alice's monitor had video " << (last - changed) / 1000
                                          << " ms of camera time after the change";
        // bob's RTSP player goes on.
        EXPECT_TRUE(waitFor([&]() { return bobRtsp.MediaBytes() > bobRtspBefore + 20000; }))
            << bobRtsp.MediaBytes() - bobRtspBefore;
        EXPECT_FALSE(bobRtsp.Closed());
    });
    ASSERT_TRUE(ran);
    std::string log = StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(log, "Live stream access withdrawn"));
    if (HasFailure() || getenv("DUMP_LOG"))
        std::cerr << log;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ServerProgramLiveAccess,
    ::testing::Values(SChange{"LevelLowered", "set_user_device_access_level",
                              "index=0&username=alice&devid=4731&user_access_level=Aware"},
                      SChange{"UserDeleted", "delete_user", "name=alice&dispfrom=0"}),
    [](const ::testing::TestParamInfo<SChange>& info) { return std::string(info.param.m_szName); });

// Players without a user hold the camera's public level: lowered below "Passive" on the
// administration site, it ends an RTMP player (rtmpdump) and an RTSP player without
// credentials; bob's RTSP player, "Active" by his own row, goes on.
TEST_F(ServerProgramPublicLiveAccess, PlayersWithoutAUserEndWhenTheCamerasPublicLevelIsLowered)
{
    ASSERT_TRUE(AdminLogIn());
    bool ran = m_instance.m_ns.RunInside([&]() {
        CMediaDevice camera(CAMERA, 5000000ULL, L"Yard camera");
        camera.DeclareChannels(1, 1);
        ASSERT_TRUE(camera.Register(0));
        // bob's monitor application tells how far the camera's video has come.
        CPeer bob;
        ASSERT_TRUE(LogIn(bob, L"bob"));
        ASSERT_TRUE(StartVideo(bob));

        CCameraStreamer streamer(camera, m_media);
        streamer.Start();
        CRtspPlayer anonymous("");
        CRtspPlayer bobRtsp("Ym9iOnNlY3JldA==");
        ASSERT_TRUE(anonymous.Describe());
        ASSERT_TRUE(bobRtsp.Describe());
        CPlayerProcess rtmp(m_instance.m_ns.Name(),
                            "rtmpdump -q -v -r rtmp://127.0.0.1:" + std::to_string(TCP_PORT) + "/live/" + STREAM +
                                " -o " + m_dir.File("anonymous.flv"),
                            m_dir.File("anonymous.flv"), m_dir.File("rtmpdump.pid"));
        CLivePump pump({&bob}, {&anonymous, &bobRtsp});
        auto waitFor = [&](const std::function<bool()>& condition) { return pump.WaitFor(condition); };
        auto bobSaw = [&]() { return CameraTimeSeen(bob, streamer); };

        EXPECT_TRUE(waitFor([&]() {
            return VideoOf(bob).m_uiCount >= 10 && anonymous.MediaBytes() > 10000 && bobRtsp.MediaBytes() > 10000 &&
                   rtmp.Bytes() > 10000;
        })) << "bob " << VideoOf(bob).m_uiCount << ", RTSP " << anonymous.MediaBytes() << " " << anonymous.Text()
            << " / " << bobRtsp.MediaBytes() << " " << bobRtsp.Text() << ", RTMP " << rtmp.Bytes();
        ASSERT_FALSE(HasFailure());

        std::string page = PostWhilePumping("set_default_device_access_level",
                                            "index=0&devid=" + std::to_string(CAMERA) + "&def_user_access_level=Aware",
                                            pump);
        EXPECT_TRUE(Has(page, "url=")) << page;
        size_t sentBefore = streamer.Sent();
        ASSERT_GT(sentBefore, 0u);
        unsigned long long changed = 0;
        ASSERT_TRUE(streamer.TimeOf(static_cast<unsigned int>(sentBefore - 1), changed));
        long long bobRtspBefore = bobRtsp.MediaBytes();

        waitFor([&]() {
            unsigned long long saw = bobSaw();
            return saw >= changed + 3 * SECOND && ((anonymous.Closed() && rtmp.Ended()) || saw >= changed + 10 * SECOND);
        });
        EXPECT_GE(bobSaw(), changed + 3 * SECOND) << "bob's monitor video " << VideoOf(bob).m_uiCount;
        EXPECT_TRUE(anonymous.Closed()) << "the RTSP player had " << anonymous.MediaBytes() << " bytes";
        EXPECT_TRUE(rtmp.Ended()) << "the RTMP player had " << rtmp.Bytes() << " bytes";
        EXPECT_TRUE(waitFor([&]() { return bobRtsp.MediaBytes() > bobRtspBefore + 20000; }))
            << bobRtsp.MediaBytes() - bobRtspBefore;
        EXPECT_FALSE(bobRtsp.Closed());
    });
    ASSERT_TRUE(ran);
    std::string log = StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(log, "Live stream access withdrawn"));
    if (HasFailure() || getenv("DUMP_LOG"))
        std::cerr << log;
}
