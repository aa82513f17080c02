// RTSP players against a serving hub on 127.0.0.1: a test device registers over TCP and
// sends an H.264 stream made by ffmpeg, cut into device packets; ffprobe describes, sets up
// and plays the device stream over interleaved TCP and over UDP and reports what it decoded.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../Data/ExternalTools.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "Support/DatagramTestSupport.h"
#include "Support/HubTestSupport.h"
#include "Support/WaitUntil.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MediaPacket.h"
#include "Wire/XMLMessageEnvelope.h"
#include "Support/DeviceRecordMessages.h"
#include "Support/MediaToolSupport.h"

namespace
{

typedef std::vector<unsigned char> TBytes;

// The stream URLs in the tests spell this number out as "device_41", so the two have to change
// together.
const int DEVICE = 41;
// Limit for one media packet's payload. A NAL unit of 2500 bytes leaves the device as three
// packets of 1000, 1000 and 500 bytes.
const size_t MAX_DEVICE_PAYLOAD = 1000;

std::string Frame(const std::string& payload)
{
    // Four fixed bytes, then the payload's length in four bytes with the lowest first; the eight
    // header bytes are not counted. A payload of 300 bytes gets the length bytes 2C 01 00 00.
    std::string frame("\x01\x2A\x53\xE8", 4);
    unsigned int size = static_cast<unsigned int>(payload.size());
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    return frame + payload;
}

// Serializes one piece of a NAL unit as a device media packet, still without the outer header that
// Frame() adds. The result is an empty string when the packet cannot be allocated.
std::string MediaPacketBytes(unsigned int serial, unsigned long long time, unsigned int flags, const TBytes& payload)
{
    SMediaPacket media;
    media.m_iDeviceID = DEVICE;
    media.m_sctChannelType = SCT_VIDEO_STREAM;
    media.m_iChannelIndex = 0;
    media.m_uiPacketIndex = serial;
    media.m_uiFlags = flags;
    media.m_ullTimestamp = time;
    // The packet fields take a pointer to writable characters, so the bytes go into a local string
    // that has to live until AllocateMediaPacket() returns.
    std::string copy(payload.begin(), payload.end());
    media.m_pPayload = &copy[0];
    media.m_iPayloadLength = static_cast<int>(copy.size());
    SBinaryPacketFields packet;
    // The returned string is copied from the packet's own block alone, so the payload has to be
    // placed in that block along with the header.
    packet.m_bPayloadInside = true;
    if (!packet.AllocateMediaPacket(media))
        return std::string();
    return std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength));
}

// The device's socket, whose input (the hub's commands) is read and dropped.
class CDeviceClient : public hubtest::CClient
{
public:
    using hubtest::CClient::CClient;
    // Returns at once when nothing is waiting, because MSG_DONTWAIT makes recv() fail instead of
    // blocking; a closed connection ends the loop as well. The device thread can therefore call it
    // between frames without upsetting its pace.
    void DropInput()
    {
        char sink[4096];
        while (recv(Fd(), sink, sizeof(sink), MSG_DONTWAIT) > 0)
        {
        }
    }
};

// A player speaking RTSP by hand; what it reads is split into replies and interleaved frames.
class CRtspClient : public hubtest::CClient
{
public:
    using hubtest::CClient::CClient;

    // What Split() keeps of one RTP packet: header fields and the NAL type, without the payload.
    struct SRtp
    {
        int m_iChannel;
        // 16 bits wide: 65535 is followed by 0, so comparisons have to mask with 0xFFFF.
        unsigned int m_uiSequence;
        unsigned int m_uiTimestamp;
        int m_iNalType; // of a whole NAL unit or of an FU-A fragment's unit
    };

    // Reads until the reply carrying "CSeq: <cseq>" came (its header and body), or the limit.
    bool WaitReply(int cseq, std::string& reply, int milliseconds = 10000)
    {
        // The line end belongs to the tag; without it a wait for CSeq 1 would also accept a reply
        // to CSeq 10.
        std::string tag = "CSeq: " + std::to_string(cseq) + "\r\n";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < deadline)
        {
            // Replies already split off are searched before the socket is touched, since an
            // earlier read may have brought this one along with media. They are never removed, so
            // a number used twice on a connection would find the old reply.
            for (const std::string& r : m_vReplies)
                if (r.find(tag) != std::string::npos)
                {
                    reply = r;
                    return true;
                }
            pollfd ready{Fd(), POLLIN, 0};
            // Waiting in steps of 50 ms lets the loop look at the deadline again even when the
            // server sends nothing.
            if (poll(&ready, 1, 50) != 1)
                continue;
            char buffer[4096];
            ssize_t n = recv(Fd(), buffer, sizeof(buffer), 0);
            // The server closed the connection or the read failed, so the wait ends before its
            // limit.
            if (n <= 0)
                return false;
            m_sInput.append(buffer, static_cast<size_t>(n));
            Split();
        }
        return false;
    }
    // A receive buffer this small makes a player that does not read stall its server soon.
    void SetReceiveBuffer(int size) { setsockopt(Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)); }
    // The first place where the RTP sequence numbers jump; 0 when there is none.
    size_t FirstGap() const
    {
        // Starts at the second packet, which leaves 0 free to mean "no gap". The index returned is
        // that of the first packet after the jump; a step from 65535 to 0 is not a jump, as (65535
        // + 1) & 0xFFFF is 0.
        for (size_t n = 1; n < m_vRtp.size(); ++n)
            if (((m_vRtp[n - 1].m_uiSequence + 1) & 0xFFFF) != m_vRtp[n].m_uiSequence)
                return n;
        return 0;
    }
    // Reads for a while more.
    void ReadFor(int milliseconds)
    {
        std::string ignored;
        // No request carries CSeq -1, so the wait runs its full time and collects replies and
        // packets on the way; it ends sooner if the connection closes.
        WaitReply(-1, ignored, milliseconds);
    }

    // Complete replies, header and body, in order of arrival, kept for the life of the client.
    std::vector<std::string> m_vReplies;
    std::vector<SRtp> m_vRtp;
    // Input that is neither an interleaved RTP frame nor an RTSP reply was read.
    bool m_bBroken = false;

private:
    // Takes whole frames and whole replies off the front of m_sInput and stops at the first
    // incomplete one, which stays there until the next read adds to it. TCP keeps no message
    // borders, so one read may hold several items or a part of one.
    void Split()
    {
        for (;;)
        {
            if (m_sInput.size() >= 4 && m_sInput[0] == '$')
            {
                // An interleaved frame is '$', a channel byte, a length with the high byte first,
                // then the data. Length bytes 05 78 mean 1400 bytes, so the frame takes up 1404.
                // The casts keep bytes above 7F from turning negative.
                size_t length = (static_cast<unsigned char>(m_sInput[2]) << 8) | static_cast<unsigned char>(m_sInput[3]);
                if (m_sInput.size() < 4 + length)
                    return;
                const unsigned char* rtp = reinterpret_cast<const unsigned char*>(m_sInput.data()) + 4;
                // 0x80 is RTP version 2 without padding, extension or contributing sources, which
                // puts the payload at byte 12. The minimum of 14 covers the two payload bytes read
                // below.
                if (length >= 14 && rtp[0] == 0x80)
                {
                    int nal = rtp[12] & 0x1F;
                    // Type 28 is an FU-A fragment, whose second byte holds the type of the unit it
                    // was cut from. Payload bytes 7C 85 give 28 first and then 5, a piece of a key
                    // picture.
                    if (nal == 28)
                        nal = rtp[13] & 0x1F;
                    m_vRtp.push_back({static_cast<unsigned char>(m_sInput[1]), static_cast<unsigned int>((rtp[2] << 8) | rtp[3]),
                                      (static_cast<unsigned int>(rtp[4]) << 24) | (rtp[5] << 16u) | (rtp[6] << 8u) |
                                          rtp[7],
                                      nal});
                }
                else
                    m_bBroken = true;
                // The frame is removed even when its content was not accepted, so that reading
                // goes on at the next frame border.
                m_sInput.erase(0, 4 + length);
                continue;
            }
            if (m_sInput.empty())
                return;
            // Compares just as many characters as have arrived, up to nine: "RTSP" alone passes
            // and waits for more, while "RTP" is broken input. Broken input is left in place, so
            // nothing behind it is parsed any more.
            if (m_sInput[0] != '$' && std::string("RTSP/1.0 ").compare(0, std::min<size_t>(9, m_sInput.size()),
                                                                        m_sInput, 0, 9) != 0)
            {
                m_bBroken = true;
                return;
            }
            // A '$' frame with fewer than four bytes received gets here too; it cannot contain the
            // blank line and so waits like an unfinished reply.
            size_t end = m_sInput.find("\r\n\r\n");
            if (end == std::string::npos)
                return;
            size_t body = 0;
            size_t at = m_sInput.find("Content-Length: ");
            // A Content-Length found behind the blank line may belong to a later reply already in
            // the buffer, so it does not count here. The 16 is the length of the searched text
            // including its space.
            if (at != std::string::npos && at < end)
                body = static_cast<size_t>(std::atoi(m_sInput.c_str() + at + 16));
            if (m_sInput.size() < end + 4 + body)
                return;
            m_vReplies.push_back(m_sInput.substr(0, end + 4 + body));
            if (m_vReplies.back().compare(0, 9, "RTSP/1.0 ") != 0)
                m_bBroken = true;
            m_sInput.erase(0, end + 4 + body);
        }
    }

    // Received bytes not yet taken by Split(); after a pass it starts at the border of a frame or
    // reply, unless broken input stopped the parsing.
    std::string m_sInput;
};

// Fixture of the tests: the base class supplies the serving hub, and ServeDevice() adds a device
// on its own thread. A test makes its frames first, then calls ServeDevice(), and then connects
// its players.
class RtspServerTcp : public hubtest::CServingHubTest
{
protected:
    void TearDown() override
    {
        // The device thread uses this object and the hub's port, so it is stopped and joined
        // before the base class takes the hub down. A skipped test never started it, hence the
        // check for joinable().
        m_bStop = true;
        if (m_device.joinable())
            m_device.join();
        // With DUMP_LOG set in the environment, the collected log lines are printed after the
        // test.
        if (getenv("DUMP_LOG"))
            for (const std::string& line : m_logger.Lines())
                printf("%s\n", line.c_str());
        hubtest::CServingHubTest::TearDown();
    }

    // Any user may watch the device, which registers and streams.
    void ServeDevice(const std::vector<std::vector<TBytes>>& frames)
    {
        // The single default entry opens the device to users that are not listed, which lets the
        // players here send no credentials. The rights are in place before the device connects.
        CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
        tables->AllowUnlistedUsers(true);
        tables->SetNumDefaultDeviceAccessPermissionEntries(1);
        tables->SetDefaultDeviceAccessPermissionEntry(0, DEVICE, EDAL_LEVEL_PASSIVE);
        StartDevice(frames);
        // The status comes after the configuration: a DESCRIBE before it finds no stream.
        ASSERT_TRUE(testsupport::WaitUntil([&]() {
            CCaptureDeviceStatus status;
            return m_pHub->HasDevice(DEVICE) && m_pHub->GetDeviceStatus(DEVICE, status);
        }));
    }

    // A device that registers and then sends its stream in a loop, 10 frames a second of
    // device time (faster in real time), until the test ends.
    void StartDevice(const std::vector<std::vector<TBytes>>& frames)
    {
        std::string config = devicetest::CameraConfigMessage(DEVICE);
        std::string record = devicetest::CameraStatusMessage(DEVICE, L"Camera", 160, 120, 10, 200000);
        int port = m_tcpPort.Port();
        // The thread outlives this call, so it gets its own copies of the frames and messages. It
        // shares only the object itself, which TearDown() keeps valid by joining.
        m_device = std::thread([this, port, frames, config, record]() {
            CDeviceClient device(port);
            // The configuration goes ahead of the status in one send; if that fails the thread
            // ends, and ServeDevice() then runs into its wait limit.
            if (!device.Connected() || !device.Send(Frame(config) + Frame(record)))
                return;
            unsigned int serial = 1;
            // In microseconds, starting at 1 s. Neither the time nor the serial restarts when the
            // frames are repeated, so the hub sees one continuous stream across the loop's end.
            unsigned long long time = 1000000;
            while (!m_bStop)
            {
                for (const std::vector<TBytes>& frame : frames)
                {
                    // Looking at the flag before each frame keeps the join short; otherwise the
                    // whole source would be sent first.
                    if (m_bStop)
                        break;
                    // The whole access unit is searched before its first packet goes out, since
                    // the parameter sets ahead of a key picture carry the key flag as well. The
                    // type is read at index 4, so a unit has to begin with a four-byte start code.
                    bool key = false;
                    for (const TBytes& unit : frame)
                        key = key || (unit[4] & 0x1F) == 5;
                    for (const TBytes& unit : frame)
                    {
                        int type = unit[4] & 0x1F;
                        // Bit 8 marks a key frame, 0x10 a parameter set (types 7 and 8); below, 1
                        // marks the first piece of a unit and 2 the last. A 25-byte sequence
                        // parameter set in a key frame gets 0x1B, and a 2500-byte key picture is
                        // sent with flags 9, 8 and 10.
                        unsigned int common = (key ? 8u : 0u) | (type == 7 || type == 8 ? 0x10u : 0u);
                        for (size_t at = 0; at < unit.size(); at += MAX_DEVICE_PAYLOAD)
                        {
                            size_t end = std::min(unit.size(), at + MAX_DEVICE_PAYLOAD);
                            unsigned int flags = common | (at == 0 ? 1u : 0u) | (end == unit.size() ? 2u : 0u);
                            // The serial counts packets, whereas the time is the same for all
                            // pieces and units of one frame.
                            std::string bytes = Frame(MediaPacketBytes(serial++, time, flags,
                                                                 TBytes(unit.begin() + static_cast<long>(at),
                                                                        unit.begin() + static_cast<long>(end))));
                            if (!device.Send(bytes))
                                return;
                        }
                    }
                    // One frame is 0.1 s of device time but about 20 ms of real time, so the 20
                    // source frames, 2 s of video, are sent in somewhat more than 0.4 s.
                    time += 100000;
                    device.DropInput();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        });
    }

    // Written by the test's thread in TearDown() and read by the device thread, hence atomic.
    std::atomic<bool> m_bStop{false};
    std::thread m_device;
};

// The stream made by ffmpeg at test time, as access units; empty (with the reason) when
// ffmpeg cannot make it.
std::vector<std::vector<TBytes>> MakeSource(const std::string& file, std::string& reason,
                                            const std::string& size = "160x120", const std::string& quality = "")
{
    std::string output;
    if (!tooltest::HasTool("ffmpeg") || !tooltest::HasTool("ffprobe"))
    {
        reason = "ffmpeg (package ffmpeg) is not installed";
        return {};
    }
    // Two seconds at 10 frames a second give 20 frames, with key frames at most 10 apart. The
    // baseline profile has no B-frames, so stream order is display order and the device can simply
    // raise its time with each access unit.
    if (tooltest::Run("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=" + size +
                          ":rate=10 -t 2 -c:v libx264 "
                          "-profile:v baseline -g 10 " +
                          quality + " -bitexact -flags +bitexact -fflags +bitexact -f h264 " + tooltest::Quote(file),
                      &output) != 0)
    {
        reason = "ffmpeg cannot encode H.264 (libx264): " + output;
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    TBytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return mediatest::GroupAccessUnits(stream);
}

// The MD5 column of ffmpeg's framemd5 output, one entry a decoded frame.
std::vector<std::string> FrameMd5s(const std::string& command)
{
    std::string output;
    // The exit status is not looked at: a failed command shows in a list of sums that is too
    // short, which the callers check.
    tooltest::Run(command, &output);
    std::vector<std::string> sums;
    size_t start = 0;
    while (start < output.size())
    {
        size_t end = output.find('\n', start);
        std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? output.size() : end + 1;
        size_t comma = line.rfind(',');
        // Header lines start with '#', and error messages may be mixed in because the commands
        // join stderr to stdout.
        if (line.empty() || line[0] == '#' || comma == std::string::npos)
            continue;
        size_t at = line.find_first_not_of(' ', comma + 1);
        // A data line looks like "0, 3, 3, 1, 28800, <sum>". Requiring exactly 32 characters after
        // the last comma sorts out messages that happen to contain a comma.
        if (at != std::string::npos && line.size() - at == 32)
            sums.push_back(line.substr(at));
    }
    return sums;
}

using mediatest::CTempDir;

} // namespace

// Label "threads": RtspServerTcp.*
TEST_F(RtspServerTcp, FfprobeReadsTheDeviceStreamOverTcpAndUdp)
{
    if (!tooltest::HasTool("ffmpeg") || !tooltest::HasTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg (package ffmpeg) is not installed";
    CTempDir dir;
    ASSERT_FALSE(dir.m_sPath.empty());
    std::string output;
    if (tooltest::Run("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=160x120:rate=10 -t 2 -c:v libx264 "
                      "-profile:v baseline -g 10 -bitexact -flags +bitexact -fflags +bitexact -f h264 " +
                          tooltest::Quote(dir.File("v.h264")),
                      &output) != 0)
        GTEST_SKIP() << "ffmpeg cannot encode H.264 (libx264): " << output;
    std::ifstream in(dir.File("v.h264"), std::ios::binary);
    TBytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<TBytes>> frames = mediatest::GroupAccessUnits(stream);
    ASSERT_EQ(20u, frames.size());

    // A fatal failure inside ServeDevice() leaves just that method, so the macro is needed to end
    // the test here too.
    ASSERT_NO_FATAL_FAILURE(ServeDevice(frames));

    for (const char* transport : {"tcp", "udp"})
    {
        SCOPED_TRACE(transport);
        std::string report;
        // The time limit keeps a player that gets no stream from hanging the test, and its errors
        // land in the report shown on failure.
        tooltest::Run(std::string("timeout 30 ffprobe -v error -rtsp_transport ") + transport +
                          " -show_entries stream=codec_name,profile,width,height -of default=nw=1 "
                          "rtsp://127.0.0.1:" +
                          std::to_string(m_tcpPort.Port()) + "/stream/device_41_camera_1.sdp 2>&1",
                      &report);
        EXPECT_NE(std::string::npos, report.find("codec_name=h264")) << report;
        EXPECT_NE(std::string::npos, report.find("width=160")) << report;
        EXPECT_NE(std::string::npos, report.find("height=120")) << report;
        // No guest is left once the player went.
        EXPECT_TRUE(testsupport::WaitUntil([&]() {
            // The hub notices a departed player with some delay, so this is polled. It also keeps
            // a guest of the TCP round from being taken for one of the UDP round.
            char text[4096];
            return m_pHub->GetGuestMonitorChannelsMap()->ReportState(text, sizeof(text)) == 0;
        }));
    }
}

TEST_F(RtspServerTcp, PlayAnnouncesTheSequenceAndTimeOfTheFirstPackets)
{
    CTempDir dir;
    ASSERT_FALSE(dir.m_sPath.empty());
    std::string reason;
    std::vector<std::vector<TBytes>> frames = MakeSource(dir.File("v.h264"), reason);
    if (frames.empty())
        GTEST_SKIP() << reason;
    ASSERT_NO_FATAL_FAILURE(ServeDevice(frames));

    std::string url = "rtsp://127.0.0.1:" + std::to_string(m_tcpPort.Port()) + "/stream/device_41_camera_1.sdp";
    CRtspClient player(m_tcpPort.Port());
    ASSERT_TRUE(player.Connected());
    std::string reply;
    ASSERT_TRUE(player.Send("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"));
    ASSERT_TRUE(player.WaitReply(1, reply));
    ASSERT_EQ(0u, reply.find("RTSP/1.0 200 OK")) << reply;
    // Channel 0 is asked for RTP and channel 1 for RTCP, which is why the first packet is expected
    // on channel 0 below.
    ASSERT_TRUE(player.Send("SETUP " + url + "/trackID=2 RTSP/1.0\r\nCSeq: 2\r\n"
                            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"));
    ASSERT_TRUE(player.WaitReply(2, reply));
    ASSERT_EQ(0u, reply.find("RTSP/1.0 200 OK")) << reply;
    size_t at = reply.find("Session: ");
    ASSERT_NE(std::string::npos, at);
    // Reading the number with atoi() cuts off whatever follows it on the line, such as a timeout
    // parameter.
    std::string session = std::to_string(std::atoi(reply.c_str() + at + 9));
    ASSERT_TRUE(player.Send("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n"));
    ASSERT_TRUE(player.WaitReply(3, reply));
    ASSERT_EQ(0u, reply.find("RTSP/1.0 200 OK")) << reply;
    std::string prefix = "RTP-Info: url=" + url + "/trackID=2;seq=";
    at = reply.find(prefix);
    ASSERT_NE(std::string::npos, at) << reply;
    unsigned int seq = 0;
    unsigned int rtptime = 0;
    ASSERT_EQ(2, std::sscanf(reply.c_str() + at + prefix.size(), "%u;rtptime=%u\r\n", &seq, &rtptime)) << reply;
    // The device time of the frames starts at 1 s: 90,000 ticks, then 9,000 a frame.
    EXPECT_GE(rtptime, 90000u);
    EXPECT_LT(seq, 65536u);

    // The first packets played carry the announced number and a time not before the announced
    // one, at most a group of pictures (10 frames) later: playing starts at a key frame.
    ASSERT_TRUE(testsupport::WaitUntil([&]() {
        // Packets that arrived together with the PLAY reply are already in m_vRtp, so the first
        // entry is really the first packet played.
        player.ReadFor(50);
        return !player.m_vRtp.empty();
    }));
    EXPECT_EQ(0, player.m_vRtp[0].m_iChannel);
    EXPECT_EQ(seq, player.m_vRtp[0].m_uiSequence);
    EXPECT_GE(player.m_vRtp[0].m_uiTimestamp, rtptime);
    // The difference is unsigned and would wrap to a huge value for an earlier timestamp, which
    // the check above reports separately. The limit is 90,000 ticks, one second of device time.
    EXPECT_LE(player.m_vRtp[0].m_uiTimestamp - rtptime, 9000u * 10);
}

TEST_F(RtspServerTcp, PlayedFramesAreByteIdenticalToTheSource)
{
    CTempDir dir;
    ASSERT_FALSE(dir.m_sPath.empty());
    std::string reason;
    std::vector<std::vector<TBytes>> frames = MakeSource(dir.File("v.h264"), reason);
    if (frames.empty())
        GTEST_SKIP() << reason;
    std::vector<std::string> source =
        FrameMd5s("ffmpeg -v error -nostdin -i " + tooltest::Quote(dir.File("v.h264")) + " -f framemd5 - 2>&1");
    ASSERT_EQ(20u, source.size());
    ASSERT_NO_FATAL_FAILURE(ServeDevice(frames));

    for (const char* transport : {"tcp", "udp"})
    {
        SCOPED_TRACE(transport);
        // Asking for 25 frames out of a 20-frame loop forces playback across the loop's end.
        // Passthrough stops ffmpeg from repeating or dropping pictures to fit a frame rate, which
        // would spoil the comparison.
        std::vector<std::string> played = FrameMd5s(
            std::string("timeout 30 ffmpeg -v error -nostdin -rtsp_transport ") + transport + " -i rtsp://127.0.0.1:" +
            std::to_string(m_tcpPort.Port()) + "/stream/device_41_camera_1.sdp -frames:v 25 -fps_mode passthrough "
                                               "-f framemd5 - 2>&1");
        ASSERT_EQ(25u, played.size());
        // The device sends its 20 frames in a loop; playing starts at a key frame, so the frames
        // played are the source's from there on, in order, across the loop's end.
        size_t first = 0;
        // Playback joins the loop at an unknown point, so the first picture played is looked up by
        // its sum. If it is source frame 10, played frame 10 has to equal source frame (10 + 10) %
        // 20 = 0.
        while (first < source.size() && source[first] != played[0])
            ++first;
        ASSERT_LT(first, source.size());
        for (size_t n = 0; n < played.size(); ++n)
            EXPECT_EQ(source[(first + n) % source.size()], played[n]) << "frame " << n;
    }
}

namespace
{

// DESCRIBE, SETUP of the video track and PLAY on a player's connection; false (with the
// reply) when one is not answered 200.
bool StartPlaying(CRtspClient& player, const std::string& url, const std::string& transport, std::string& reply)
{
    // Uses CSeq 1 to 3, so it can run once per connection and later requests need higher numbers.
    if (!player.Send("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n") ||
        !player.WaitReply(1, reply) || reply.find("RTSP/1.0 200 OK") != 0)
        return false;
    if (!player.Send("SETUP " + url + "/trackID=2 RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport + "\r\n\r\n") ||
        !player.WaitReply(2, reply) || reply.find("RTSP/1.0 200 OK") != 0)
        return false;
    size_t at = reply.find("Session: ");
    std::string session = at == std::string::npos ? "" : std::to_string(std::atoi(reply.c_str() + at + 9));
    // The PLAY exchange overwrites the reply, but callers want the SETUP reply with its Transport
    // line, so that one is handed back on success.
    std::string setup = reply;
    if (!player.Send("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n") ||
        !player.WaitReply(3, reply) || reply.find("RTSP/1.0 200 OK") != 0)
        return false;
    reply = setup;
    return true;
}

// Finds out by trying to bind the port on loopback: a failing bind counts as taken. The probe is
// closed at once so that it does not hold the port itself.
bool IsUdpPortBound(int port)
{
    int probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<unsigned short>(port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool taken = bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0;
    close(probe);
    return taken;
}

} // namespace

TEST_F(RtspServerTcp, APlayerThatGoesWithoutTeardownLeavesNoGuestAndNoPorts)
{
    CTempDir dir;
    ASSERT_FALSE(dir.m_sPath.empty());
    std::string reason;
    std::vector<std::vector<TBytes>> frames = MakeSource(dir.File("v.h264"), reason);
    if (frames.empty())
        GTEST_SKIP() << reason;
    ASSERT_NO_FATAL_FAILURE(ServeDevice(frames));

    std::string url = "rtsp://127.0.0.1:" + std::to_string(m_tcpPort.Port()) + "/stream/device_41_camera_1.sdp";
    datagram_test::CUdpSocket rtp;
    ASSERT_TRUE(rtp.IsBound());
    CRtspClient player(m_tcpPort.Port());
    ASSERT_TRUE(player.Connected());
    std::string reply;
    // Only the RTP port has a socket behind it; the next number is announced for RTCP because the
    // transport line names a pair.
    ASSERT_TRUE(StartPlaying(player, url,
                             "RTP/AVP;unicast;client_port=" + std::to_string(rtp.GetPort()) + "-" +
                                 std::to_string(rtp.GetPort() + 1),
                             reply))
        << reply;
    size_t at = reply.find(";server_port=");
    ASSERT_NE(std::string::npos, at) << reply;
    // The reply names a pair such as "5000-5001"; atoi() stops at the dash and gives the RTP port,
    // which has to be the even one.
    int port = std::atoi(reply.c_str() + at + 13);
    EXPECT_GE(port, int(CGuestMonitorChannelsMap::FIRST_UDP_PORT));
    EXPECT_LE(port, int(CGuestMonitorChannelsMap::LAST_UDP_PORT));
    EXPECT_EQ(0, port % 2);
    // The media come from that port.
    std::vector<unsigned char> datagram;
    sockaddr_in from{};
    ASSERT_TRUE(rtp.Receive(datagram, from, 5000));
    EXPECT_EQ(port, ntohs(from.sin_port));
    EXPECT_EQ(1, m_pHub->GetGuestMonitorChannelsMap()->GetReservedUDPPortPairs());

    // Closing the connection without a TEARDOWN request leaves the hub to find out by itself that
    // the guest is gone. Guest, reservation and both sockets have to go, and they may do so at
    // different moments, so all are polled together.
    player.Close();
    EXPECT_TRUE(testsupport::WaitUntil([&]() {
        char text[4096];
        return m_pHub->GetGuestMonitorChannelsMap()->ReportState(text, sizeof(text)) == 0 &&
               m_pHub->GetGuestMonitorChannelsMap()->GetReservedUDPPortPairs() == 0 && !IsUdpPortBound(port) &&
               !IsUdpPortBound(port + 1);
    }));
}

TEST_F(RtspServerTcp, AStalledInterleavedPlayerLosesOnlyItsOwnPackets)
{
    CTempDir dir;
    ASSERT_FALSE(dir.m_sPath.empty());
    std::string reason;
    // Large frames, so that the stalled player's queues fill soon.
    std::vector<std::vector<TBytes>> frames = MakeSource(dir.File("v.h264"), reason, "320x240", "-qp 8");
    if (frames.empty())
        GTEST_SKIP() << reason;
    ASSERT_NO_FATAL_FAILURE(ServeDevice(frames));

    std::string url = "rtsp://127.0.0.1:" + std::to_string(m_tcpPort.Port()) + "/stream/device_41_camera_1.sdp";
    const std::string interleaved = "RTP/AVP/TCP;unicast;interleaved=0-1";
    CRtspClient stalled(m_tcpPort.Port());
    CRtspClient reading(m_tcpPort.Port());
    ASSERT_TRUE(stalled.Connected() && reading.Connected());
    // Shrunk before playing starts, so that little media fits on the player's side and the hub's
    // writes back up early.
    stalled.SetReceiveBuffer(4096);
    std::string reply;
    ASSERT_TRUE(StartPlaying(stalled, url, interleaved, reply)) << reply;
    ASSERT_TRUE(StartPlaying(reading, url, interleaved, reply)) << reply;

    // The stalled player reads nothing until its guest has dropped what it could not queue.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&]() {
            // This player has to be read while waiting; otherwise it would stall as well and lose
            // packets of its own. The log line is the sign that the hub has begun dropping for the
            // other one.
            reading.ReadFor(20);
            return m_logger.Has(L"Cannot write RTP TCP block");
        },
        60000));
    // The other player meanwhile got every packet, in order, and goes on getting them.
    size_t before = reading.m_vRtp.size();
    reading.ReadFor(1000);
    EXPECT_GT(reading.m_vRtp.size(), before);
    ASSERT_FALSE(reading.m_vRtp.empty());
    for (size_t n = 1; n < reading.m_vRtp.size(); ++n)
        ASSERT_EQ((reading.m_vRtp[n - 1].m_uiSequence + 1) & 0xFFFF, reading.m_vRtp[n].m_uiSequence) << n;
    EXPECT_FALSE(reading.m_bBroken);

    // The stalled player reads again: its stream stays framed across what was dropped, its
    // numbering shows the gap, and its video starts again with the parameter sets.
    stalled.SetReceiveBuffer(1 << 20);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&]() {
            // What was queued before the drop arrives first and is numbered without a break, so
            // the gap shows up only after that backlog is read. Broken framing ends the wait
            // early, to fail in the check below.
            stalled.ReadFor(20);
            return stalled.m_bBroken || stalled.FirstGap() != 0;
        },
        60000));
    EXPECT_FALSE(stalled.m_bBroken);
    size_t resumed = stalled.FirstGap();
    ASSERT_NE(0u, resumed);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&]() {
            stalled.ReadFor(20);
            // The search begins behind the gap, as a sequence parameter set (type 7) from before
            // the stall would prove nothing about the restart.
            for (size_t n = resumed; n < stalled.m_vRtp.size(); ++n)
                if (stalled.m_vRtp[n].m_iNalType == 7)
                    return true;
            return false;
        },
        30000));
    // It is served again: a request is answered behind the media.
    ASSERT_TRUE(stalled.Send("OPTIONS " + url + " RTSP/1.0\r\nCSeq: 4\r\n\r\n"));
    EXPECT_TRUE(stalled.WaitReply(4, reply, 30000));
    EXPECT_FALSE(stalled.m_bBroken);
}

TEST_F(RtspServerTcp, GStreamerPlaysTheDeviceStream)
{
    if (!tooltest::HasTool("gst-launch-1.0"))
        GTEST_SKIP() << "gst-launch-1.0 (package gstreamer1.0-tools) is not installed";
    CTempDir dir;
    ASSERT_FALSE(dir.m_sPath.empty());
    std::string reason;
    std::vector<std::vector<TBytes>> frames = MakeSource(dir.File("v.h264"), reason);
    if (frames.empty())
        GTEST_SKIP() << reason;
    ASSERT_NO_FATAL_FAILURE(ServeDevice(frames));

    for (const char* protocol : {"tcp", "udp"})
    {
        SCOPED_TRACE(protocol);
        std::string output;
        // The pipeline ends by itself once 15 decoded pictures reached the sink.
        int status = tooltest::Run(std::string("timeout 60 gst-launch-1.0 -v rtspsrc protocols=") + protocol +
                                       " location=rtsp://127.0.0.1:" + std::to_string(m_tcpPort.Port()) +
                                       "/stream/device_41_camera_1.sdp ! rtph264depay ! h264parse ! avdec_h264 ! "
                                       "fakesink num-buffers=15 2>&1",
                                   &output);
        EXPECT_EQ(0, status) << output;
        EXPECT_NE(std::string::npos, output.find("encoding-name=(string)H264")) << output;
        EXPECT_NE(std::string::npos, output.find("video/x-raw")) << output;
        EXPECT_NE(std::string::npos, output.find("width=(int)160")) << output;
        EXPECT_NE(std::string::npos, output.find("height=(int)120")) << output;
        EXPECT_NE(std::string::npos, output.find("Got EOS")) << output;
        EXPECT_TRUE(testsupport::WaitUntil([&]() {
            char text[4096];
            return m_pHub->GetGuestMonitorChannelsMap()->ReportState(text, sizeof(text)) == 0;
        }));
    }
}

namespace
{

// A receiver report with one report block and a source description, as a player sends them
// on the RTCP channel of an interleaved track.
std::string InterleavedReceiverReport(int channel)
{
    // An RTCP length counts 32-bit words less one: 7 means 32 bytes for the report and 3 means 16
    // for the description, 48 together. With the interleaved header in front, the frame is 52
    // bytes.
    const unsigned char rtcp[] = {
        0x81, 201, 0x00, 0x07, 0x12, 0x34, 0x56, 0x78, // RR, one block, from the player's source
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // block: lost, highest, jitter, LSR, DLSR
        0x81, 202, 0x00, 0x03, 0x12, 0x34, 0x56, 0x78, 0x01, 0x04, 'g', 's', 't', '!', 0x00, 0x00}; // SDES CNAME
    std::string frame("$");
    frame.push_back(static_cast<char>(channel));
    frame.push_back(static_cast<char>(sizeof(rtcp) >> 8));
    frame.push_back(static_cast<char>(sizeof(rtcp) & 0xFF));
    return frame + std::string(reinterpret_cast<const char*>(rtcp), sizeof(rtcp));
}

} // namespace

TEST_F(RtspServerTcp, ThePlayersInterleavedReportsArePassedOverBetweenRequests)
{
    CTempDir dir;
    ASSERT_FALSE(dir.m_sPath.empty());
    std::string reason;
    std::vector<std::vector<TBytes>> frames = MakeSource(dir.File("v.h264"), reason);
    if (frames.empty())
        GTEST_SKIP() << reason;
    ASSERT_NO_FATAL_FAILURE(ServeDevice(frames));

    std::string url = "rtsp://127.0.0.1:" + std::to_string(m_tcpPort.Port()) + "/stream/device_41_camera_1.sdp";
    CRtspClient player(m_tcpPort.Port());
    ASSERT_TRUE(player.Connected());
    std::string reply;
    ASSERT_TRUE(StartPlaying(player, url, "RTP/AVP/TCP;unicast;interleaved=0-1", reply)) << reply;

    const std::string report = InterleavedReceiverReport(1);
    // How the reports reach the server: the pieces are sent apart, as TCP may deliver them.
    const struct
    {
        const char* m_pszName;
        // Offsets from the start of all the bytes, in rising order. With two reports the second
        // begins at 52, so the cuts at 10 and 60 fall inside the first report's data and four
        // bytes into the second's.
        std::vector<size_t> m_vCuts; // where the reports (and the request after them) are cut
        int m_iReports;
    } CASES[] = {
        {"one report with the request in the same segment", {}, 1},
        {"header cut after the marker", {1}, 1},
        {"header cut before the length's last byte", {3}, 1},
        {"data cut in the middle", {20}, 1},
        {"two reports back to back, cut across both", {10, 60}, 2},
    };
    // Starts well above the numbers used by StartPlaying(), because WaitReply() would match an old
    // reply.
    int cseq = 10;
    for (const auto& c : CASES)
    {
        SCOPED_TRACE(c.m_pszName);
        std::string bytes;
        for (int n = 0; n < c.m_iReports; ++n)
            bytes += report;
        // The request follows the last report directly, so it is answered only if the server
        // passes over exactly the bytes of the reports.
        bytes += "GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n\r\n";
        size_t from = 0;
        for (size_t cut : c.m_vCuts)
        {
            ASSERT_TRUE(player.Send(bytes.substr(from, cut - from)));
            // The pause gives the server time to read this piece before the next one comes, and
            // keeps the media drained meanwhile.
            player.ReadFor(100);
            from = cut;
        }
        ASSERT_TRUE(player.Send(bytes.substr(from)));
        size_t before = player.m_vRtp.size();
        ASSERT_TRUE(player.WaitReply(cseq, reply)) << "no answer";
        EXPECT_EQ(0u, reply.find("RTSP/1.0 200 OK")) << reply;
        EXPECT_FALSE(player.m_bBroken);
        // The media go on.
        EXPECT_TRUE(testsupport::WaitUntil([&]() {
            player.ReadFor(20);
            return player.m_vRtp.size() > before;
        }));
    }
}
