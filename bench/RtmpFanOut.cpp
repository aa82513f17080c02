// RTMP fan-out: one live stream of about 1 Mbit/s (H.264 640x360 at 25 frames a second with
// one key frame a second, and AAC at 48 kHz; made once by ffmpeg) played over RTMP by N
// players, served by the VUZ server program and, in the same run, by nginx with its RTMP
// module relaying the same stream.
//
//   bench_RtmpFanOut [name=value ...]
//     players=50,100,200,400,800  the player counts tried, in order
//     runs=3          passes over the counts (each pass: both servers at each count)
//     window=10       seconds measured at each count, after a warm-up of warmup=3 seconds
//     threads=4       player threads of the load client
//     servers=vuz,nginx
//     keepgoing=0     1: larger counts are tried after a count with loss
//     chunk=4096      nginx's outgoing chunk size (its default)
//     server=<path>   runs another build of the VUZ program
//     perf=<file>     records the VUZ server's profile over its windows (perf record), in
//                     <file>.<N>.<run>; perfgraph=dwarf unwinds a build without frame pointers
//     logs=<folder>   keeps the servers' folders there
//
// Every process lives in a network namespace of the benchmark's own, on its loopback. The VUZ
// server gets the stream from a device simulated here: registered with one video and one audio
// channel, the stream cut into device packets of at most 1386 bytes and sent in real time. nginx
// (a child with its own configuration in a scratch folder, one process: master_process off) gets
// the same stream from "ffmpeg -re" publishing the FLV that the device's packets were cut from.
// Both servers start anew for each count.
//
// Each player is a client written here on an epoll loop: handshake, connect, createStream, play,
// Set Chunk Size and Window Acknowledgement Size from the server honoured, acknowledgements sent,
// pings answered. It counts every video frame (video messages of a new timestamp) and audio frame
// with their timestamps; a step of more than 1.5 frame durations between two frames counts the
// frames in between as lost. Its lag is how much later than its earliest a frame arrives
// compared with its timestamp: arrival - timestamp, less the smallest such value the player saw.
// A count is served without loss when, in the window, every player received media, none lost a
// frame, none fell more than 2 s behind, none was closed, and every player received at least
// 90 % of the frames the stream made in the window.
//
// Figures per count and server: cpu_s (the server process's user + system time over the window,
// /proc/<pid>/stat), cores (cpu_s / window), players/core (N / cores); the load client's own cores
// and the load average, since the figures hold only where cores are to spare. A summary gives
// per pass and server the largest N without loss and its players per core, and per N the ratio
// of VUZ's players per core to nginx's.
//
// Needs root (ip netns), ffmpeg with libx264, nginx with libnginx-mod-rtmp (scripts/bench
// installs them).

#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <iterator>

#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/MediaToolSupport.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MediaPacket.h"

#include "LoadSupport.h"

namespace
{

using namespace loadbench;
typedef std::vector<unsigned char> TBytes;

const int FPS = 25;
const int WIDTH = 640;
const int HEIGHT = 360;
const int SAMPLE_RATE = 48000;
const int SOURCE_SECONDS = 60;
const size_t DEVICE_PAYLOAD = 1386;
const int DEVICE = 4177;
const int VUZ_PORT = 12654;
const int NGINX_PORT = 19350;
const char NGINX[] = "/usr/sbin/nginx";
const char NGINX_MODULE[] = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
const long long MAX_BEHIND_MS = 2000;
const int HANDSHAKE_SECONDS = 60;

// ReadFigures gives the process's CPU time in clock ticks, and dividing by ticks per second turns
// it into seconds. Measure subtracts two readings, so a window has to be long compared with one
// tick for the difference to mean anything.
double CpuSeconds(pid_t pid) { return double(ReadFigures(pid).m_ullCpuTicks) / double(sysconf(_SC_CLK_TCK)); }

// Counts from the epoch of Clock, so a single value means nothing on its own. OnBehind relies only
// on differences between such values.
long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The command goes through the shell, which is why callers put paths in single quotes. A command
// that could not be started and one that ended with a non-zero status both give false.
bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Connects while the socket is still blocking and switches it to non-blocking only afterwards, so
// a descriptor returned here is connected in either mode and no caller has to handle a connect in
// progress. Gives -1 on failure with nothing left open; otherwise the caller owns the descriptor.
int ConnectTcp(int port, bool blocking)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        close(fd);
        return -1;
    }
    // Without this, small messages such as acknowledgements and ping answers could wait in the
    // kernel for earlier data to be acknowledged.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (!blocking)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Meant for a blocking socket: on a non-blocking one a full send buffer would count as failure. A
// partial send continues from the bytes already taken, an interrupted call is repeated, and an
// empty string succeeds without a system call. After false, part of the bytes may already be on
// their way.
bool SendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size())
    {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

// Each probe is a complete connection that is closed at once, so the server sees clients that
// leave without sending a byte before the real ones arrive.
bool WaitForPort(int port, int seconds)
{
    return WaitFor(
        [port]() {
            int fd = ConnectTcp(port, true);
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        },
        seconds);
}

// ---------------------------------------------------------------------------------------------
// The stream: an FLV for nginx's publisher and, cut from the same file, the device's packets.

struct SDevicePacket
{
    bool m_bVideo;
    unsigned long long m_ullTime; // microseconds from the start
    // Bit 8 marks every unit of a key frame and bit 0x10 a parameter set (NAL types 7 and 8). The
    // bits 1 and 2 for the first and last piece are added in MediaPacket, once the unit has been
    // cut.
    unsigned m_uiFlags;
    // One whole H.264 unit with the four bytes ahead of its NAL header, or one whole ADTS frame
    // including its header. RunDevice cuts the video units to size.
    TBytes m_vData;
};

class CSource
{
public:
    // Encodes once into the FLV and then copies both streams out of that file without encoding
    // again, so the device and the nginx publisher send the same frames. Returns the problem as
    // text, or an empty string. The packets and totals are usable only after an empty result, and
    // the FLV has to stay on disk because each nginx publisher reads it.
    std::string Make(const std::string& folder)
    {
        m_sFlv = folder + "/source.flv";
        std::string ffmpeg = "ffmpeg -v error -nostdin -y ";
        // The switch -bf 0 matters for the code below: without B-frames the units lie in display
        // order, so a frame's time can be computed from its index alone. The -g value equals the
        // frame rate, which gives one key frame a second.
        std::string encode = ffmpeg + "-f lavfi -i testsrc2=size=" + std::to_string(WIDTH) + "x" +
                             std::to_string(HEIGHT) + ":rate=" + std::to_string(FPS) +
                             " -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(SAMPLE_RATE) + " -t " +
                             std::to_string(SOURCE_SECONDS) +
                             " -vf noise=alls=8:allf=t -c:v libx264 -preset veryfast -profile:v baseline -b:v 900k "
                             "-maxrate 900k -bufsize 900k -g " +
                             std::to_string(FPS) + " -bf 0 -threads 2 -c:a aac -b:a 64k -ac 1 -f flv '" + m_sFlv + "'";
        if (!Run(encode))
            return "ffmpeg with libx264 (package ffmpeg) cannot make the stream";
        if (!Run(ffmpeg + "-i '" + m_sFlv + "' -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 '" + folder +
                 "/v.h264'") ||
            !Run(ffmpeg + "-i '" + m_sFlv + "' -map 0:a -c copy -f adts '" + folder + "/a.aac'"))
            return "ffmpeg cannot take the streams out of the FLV";

        // Each inner vector is one frame, that is all units shown at the same time. Byte 4 of a
        // unit is read as its NAL header, so a unit needs four bytes ahead of that header.
        std::vector<std::vector<TBytes>> frames = mediatest::GroupAccessUnits(mediatest::ReadFile(folder + "/v.h264"));
        for (size_t n = 0; n < frames.size(); ++n)
        {
            // The whole frame is searched for an IDR slice (type 5) before any unit is stored,
            // because parameter sets come ahead of the slice and need the key flag too. An SPS of
            // a key frame thus gets 8 | 0x10 = 0x18, and the slice itself gets 8.
            bool key = false;
            for (const TBytes& unit : frames[n])
                key = key || (unit[4] & 0x1F) == 5;
            for (const TBytes& unit : frames[n])
            {
                int type = unit[4] & 0x1F;
                unsigned flags = (key ? 8u : 0u) | (type == 7 || type == 8 ? 0x10u : 0u);
                // All units of a frame share one time: frame 1 is at 40000 microseconds, frame 25
                // at 1000000. RunDevice uses the equal times to send a frame together.
                m_vPackets.push_back({true, n * 1000000ull / FPS, flags, unit});
            }
        }
        m_iVideoFrames = int(frames.size());
        TBytes adts = mediatest::ReadFile(folder + "/a.aac");
        size_t o = 0;
        while (o + 7 <= adts.size())
        {
            // The ADTS frame length has 13 bits spread over three bytes and includes the header.
            // With low bits 0 in byte 3, 0x2A in byte 4 and 0x9F in byte 5 it is 42 * 8 + 4 = 340.
            size_t length = ((adts[o + 3] & 3u) << 11) | (unsigned(adts[o + 4]) << 3) | (unsigned(adts[o + 5]) >> 5);
            // A length below the 7-byte header would stall the loop or make it crawl, and one past
            // the end means a cut last frame. Both end the reading and keep the frames found so
            // far.
            if (length < 7 || o + length > adts.size())
                break;
            // An AAC frame holds 1024 samples, so frame 3 starts at 3 * 1024 / 48000 s = 64000
            // microseconds. Computing from the frame count instead of adding up rounded durations
            // keeps the rounding from accumulating.
            unsigned long long time = (unsigned long long)m_iAudioFrames * 1024ull * 1000000ull / SAMPLE_RATE;
            m_vPackets.push_back({false, time, 0, TBytes(adts.begin() + long(o), adts.begin() + long(o + length))});
            ++m_iAudioFrames;
            o += length;
        }
        // In time order; at one time the audio first.
        std::stable_sort(m_vPackets.begin(), m_vPackets.end(), [](const SDevicePacket& a, const SDevicePacket& b) {
            // Two packets of the same time and kind compare as equal, and the stable sort then
            // keeps them in file order. An unstable sort could move a slice ahead of its parameter
            // sets.
            return a.m_ullTime != b.m_ullTime ? a.m_ullTime < b.m_ullTime : !a.m_bVideo && b.m_bVideo;
        });
        long long bytes = 0;
        for (const SDevicePacket& p : m_vPackets)
            bytes += static_cast<long long>(p.m_vData.size());
        // Taken from the video alone. RunDevice also uses it as the length of one pass, so the
        // first frame of the next pass follows the last one by exactly one frame duration.
        m_dSeconds = double(m_iVideoFrames) / FPS;
        m_dBitrate = m_dSeconds > 0 ? double(bytes) * 8 / m_dSeconds : 0;
        // 60 s at 25 frames make 1500 frames, and 1499 are still accepted. Audio makes about 2812
        // frames (48000 / 1024 a second), and at least 2400 are asked for.
        if (m_iVideoFrames < FPS * SOURCE_SECONDS - 1 || m_iAudioFrames < 40 * SOURCE_SECONDS)
            return "unexpected stream from ffmpeg";
        return std::string();
    }

    std::string m_sFlv;
    std::vector<SDevicePacket> m_vPackets;
    int m_iVideoFrames = 0;
    int m_iAudioFrames = 0;
    double m_dSeconds = 0;
    double m_dBitrate = 0;
};

// ---------------------------------------------------------------------------------------------
// Child processes.

class CChild
{
public:
    ~CChild() { Stop(); }
    // True says only that the fork worked. A program that cannot be executed shows up later,
    // through WaitForPort or Running. The first argument must be a path, since execv does not
    // search PATH. The kernel ties the parent-death signal to the thread that forked, so call this
    // from a thread that lives as long as the child should; here that is the main thread.
    bool Start(const std::vector<std::string>& arguments, const std::string& output,
               const std::string& folder = std::string())
    {
        // execv wants writable strings, hence the copy. argv points into these strings, so the
        // vector must not change after the pointers are taken. All of it is built before the fork,
        // which leaves the child little more than system calls.
        std::vector<std::string> texts(arguments);
        std::vector<char*> argv;
        for (std::string& text : texts)
            argv.push_back(&text[0]);
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0)
        {
            // Opened before the change of folder, so a relative output path still refers to the
            // parent's folder.
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out < 0 || (!folder.empty() && chdir(folder.c_str()) != 0))
                _exit(120);
            // The descriptors made by dup2 do not inherit the close-on-exec flag, so output and
            // errors stay connected after execv while the original descriptor closes.
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            // Ends with the benchmark, however it ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null >= 0)
                dup2(null, STDIN_FILENO);
            execv(argv[0], argv.data());
            // _exit skips the exit handlers and the stdio buffers copied from the parent, which
            // would otherwise be run or written twice. Status 121 means that the program could not
            // be executed, 120 that its output file or folder could not be used.
            _exit(121);
        }
        return m_pid > 0;
    }
    // SIGTERM (SIGINT for ffmpeg), then SIGKILL after 10 s; true when it exited with 0.
    bool Stop(int signal = SIGTERM)
    {
        // A child that was not started or is already stopped counts as stopped well. This lets the
        // destructor call Stop again after an explicit call.
        if (m_pid <= 0)
            return true;
        kill(m_pid, signal);
        int status = 0;
        pid_t done = 0;
        // 200 polls of 50 ms make the 10 s. The loop also ends when waitpid reports an error, and
        // then the branch below runs as it does after a timeout.
        for (int i = 0; i < 200 && (done = waitpid(m_pid, &status, WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (done != m_pid)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        // Only a normal exit with status 0 within the 10 s is clean. A child that died from the
        // signal itself, or had to be killed, gives false.
        bool clean = done == m_pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // Once the child is collected its number may be reused by the system, so it is forgotten
        // here and no later signal can go to another process.
        m_pid = -1;
        return clean;
    }
    // waitpid gives 0 while the child runs. When the child has ended, the call collects its
    // status; later calls then get an error and answer false as well.
    bool Running() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

class CScratch
{
public:
    explicit CScratch(const char* name)
    {
        // mkdtemp writes the generated name into its argument, so the pattern is copied into a
        // writable, null-terminated buffer. If it fails the path stays empty, which the users of
        // this class check before they build anything on it.
        std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
        std::vector<char> text(pattern.begin(), pattern.end());
        text.push_back('\0');
        if (mkdtemp(text.data()))
            m_sPath = text.data();
    }
    ~CScratch()
    {
        if (m_sPath.empty())
            return;
        // The copy is made just before the folder goes. The servers stop their processes in their
        // own destructors, which run before this member's, so the logs are complete by then. The
        // random folder names keep the copies of different counts apart.
        std::string keep = TextOption("logs", std::string());
        if (!keep.empty())
            Run("mkdir -p '" + keep + "' && cp -r '" + m_sPath + "' '" + keep + "/'");
        Run("rm -rf '" + m_sPath + "'");
    }
    const std::string& Path() const { return m_sPath; }

private:
    std::string m_sPath;
};

// ---------------------------------------------------------------------------------------------
// The servers.

class IServer
{
public:
    // One object serves one count: Measure calls Start, reads Pid and Port while the server runs,
    // asks for Problem after the window and then calls Stop. The destructors of both servers stop
    // them again, so Stop has to tolerate a second call, and it also clears up after a failed
    // Start.
    virtual ~IServer() = default;
    virtual std::string Start() = 0; // the problem, empty when it runs
    virtual pid_t Pid() const = 0;
    virtual int Port() const = 0;
    virtual std::string App() const { return "live"; }
    virtual std::string Stream() const = 0;
    virtual std::string Name() const = 0;
    virtual std::string Problem() const { return std::string(); } // found while it ran
    // The value -1 stands for a server without a simulated device and is printed as it is.
    virtual long long DeviceLateMs() const { return -1; }
    // True when it stopped cleanly.
    virtual bool Stop() = 0;
};

// The VUZ server program in a scratch folder ("bin" beside "Data"), fed by the simulated device.
class CVuzServer : public IServer
{
public:
    explicit CVuzServer(const CSource& source) : m_source(source), m_folder("vuz-rtmp-fanout") {}
    ~CVuzServer() override { Stop(); }

    std::string Start() override
    {
        const std::string& folder = m_folder.Path();
        if (folder.empty() || mkdir((folder + "/bin").c_str(), 0700) != 0 ||
            mkdir((folder + "/Data").c_str(), 0700) != 0 ||
            !Run("cp '" + TextOption("server", VUZ_SERVER_BINARY) + "' '" + folder + "/bin/VUZ_Server'"))
            return "cannot install the server program";
        // Every player may watch the device (level 5) without a login.
        CAccessPermissionTables tables;
        tables.AllowUnlistedUsers(true);
        tables.SetNumDefaultDeviceAccessPermissionEntries(1);
        tables.SetDefaultDeviceAccessPermissionEntry(0, DEVICE, EDAL_LEVEL_PASSIVE);
        CEasyXML document;
        CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
        tables.ToXML(root);
        // The players all come from one address: no limit per address (nginx has none).
        std::ofstream(folder + "/Data/ServerParameters.xml")
            << AddToSettings(XMLText(document), ConnectionLimitsElement(0, 0, 0, 30));
        // The settings were written through a temporary stream that closed at the end of its
        // statement, so the file is complete before the program starts. The program runs with
        // "bin" as its working folder, beside "Data".
        if (!m_process.Start({folder + "/bin/VUZ_Server"}, folder + "/output.txt", folder + "/bin"))
            return "cannot start the server program";
        if (!WaitForPort(VUZ_PORT, 30))
            return "the server program does not listen";
        // Started only once the port answers, because RunDevice connects a single time and does
        // not retry. The wait below also watches the failure flag, so a refused device ends it
        // early.
        m_device = std::thread([this]() { RunDevice(); });
        if (!WaitFor([this]() { return m_bDeviceUp.load() || m_bDeviceFailed.load(); }, 10) || !m_bDeviceUp)
            return "the device could not register";
        // The stream's first key frame and its headers are in.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return std::string();
    }
    pid_t Pid() const override { return m_process.Pid(); }
    int Port() const override { return VUZ_PORT; }
    std::string Stream() const override { return "device_" + std::to_string(DEVICE) + "_camera_1_mic_1"; }
    std::string Name() const override { return "VUZ"; }
    std::string Problem() const override
    {
        return m_bDeviceFailed ? "the device's connection failed" : std::string();
    }
    // How late the device's sends came at worst (ms): a loaded machine or a server that reads
    // its input late.
    long long DeviceLateMs() const override { return m_llLateMs.load(); }
    // The device thread is told to stop and joined before the server goes down. In the other order
    // the closing server would break the device's connection first and be recorded as a device
    // failure.
    bool Stop() override
    {
        m_bStop = true;
        if (m_device.joinable())
            m_device.join();
        if (m_process.Pid() <= 0)
            return true;
        bool clean = m_process.Stop();
        if (!clean)
            Say("VUZ: the server did not stop cleanly\n");
        return clean;
    }

private:
    // Three messages in one block of bytes: who the node is, which channels the device has, and
    // what state they are in. The announced size, frame rate, sample rate and codecs must match
    // what CSource makes.
    std::string Register() const
    {
        SMaintenanceMessage attributes;
        attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        attributes.m_wsApplicationName = L"Device Program";
        attributes.m_wsVersion = L"6.5";
        attributes.m_etlpTransportProtocol = ETLP_TCP;
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = DEVICE;
        configuration.m_iNumVideoChannels = 1;
        configuration.m_iNumAudioChannels = 1;
        CCaptureDeviceStatus status;
        status.m_iDeviceID = DEVICE;
        status.m_wsDeviceName = L"Bench camera";
        status.m_vVideoChannels.resize(1);
        status.m_vVideoChannels[0].m_bEnabled = true;
        status.m_vVideoChannels[0].m_wsName = L"Bench";
        status.m_vVideoChannels[0].m_emcCodec = EMC_H264_VIDEO;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iFrameRate = FPS;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iBitrate = 900000;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iWidth = WIDTH;
        status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iHeight = HEIGHT;
        status.m_vAudioChannels.resize(1);
        status.m_vAudioChannels[0].m_bEnabled = true;
        status.m_vAudioChannels[0].m_emcCodec = EMC_AAC_AUDIO;
        status.m_vAudioChannels[0].m_iSampleRate = SAMPLE_RATE;
        status.m_vAudioChannels[0].m_iNumChannels = 1;
        status.m_vAudioChannels[0].m_iBitrate = 64000;
        return Frame(Text(attributes)) + Frame(Text(configuration)) + Frame(Text(status));
    }

    std::string MediaPacket(const SDevicePacket& p, unsigned long long time, size_t at, size_t length)
    {
        SMediaPacket media;
        media.m_iDeviceID = DEVICE;
        media.m_sctChannelType = p.m_bVideo ? SCT_VIDEO_STREAM : SCT_AUDIO_STREAM;
        media.m_iChannelIndex = 0;
        // Each kind of stream has its own running index, and it goes on across the passes over the
        // source. Only the device thread touches the two counters, so they need no lock.
        media.m_uiPacketIndex = p.m_bVideo ? m_uiVideo++ : m_uiAudio++;
        // The piece at offset 0 gets bit 1, the piece reaching the end gets bit 2. A 3000-byte
        // slice of a key frame goes out as 1386, 1386 and 228 bytes with flags 9, 8 and 10; a unit
        // that fits into one piece gets both bits.
        media.m_uiFlags = p.m_uiFlags | (at == 0 ? 1u : 0u) | (at + length >= p.m_vData.size() ? 2u : 0u);
        media.m_ullTimestamp = time;
        // The cast is there only because the field is not const. The bytes belong to the shared
        // source and are sent again on each pass and for each count, so nothing may change them
        // through this pointer.
        media.m_pPayload = const_cast<unsigned char*>(p.m_vData.data() + at);
        media.m_iPayloadLength = int(length);
        SBinaryPacketFields packet;
        packet.m_bPayloadInside = true;
        if (!packet.AllocateMediaPacket(media))
            return std::string();
        return Frame(std::string(packet.m_pPacketPtr, size_t(packet.m_iPacketLength)));
    }

    // Registers, then sends the stream on the clock, looping over the source.
    void RunDevice()
    {
        int fd = ConnectTcp(VUZ_PORT, true);
        if (fd < 0 || !SendAll(fd, Register()))
        {
            if (fd >= 0)
                close(fd);
            m_bDeviceFailed = true;
            return;
        }
        // This says that the registration was handed to the socket, not that the server accepted
        // it. Start waits for the flag and then allows extra time.
        m_bDeviceUp = true;
        // Added to the timestamps on the wire but not to the sending clock: the packets of time 0
        // go out at once and carry 1000000.
        const unsigned long long base = 1000000;
        unsigned long long loop = (unsigned long long)(m_source.m_dSeconds * 1e6);
        auto start = Clock::now();
        char sink[65536];
        std::string bytes;
        for (unsigned pass = 0; !m_bStop; ++pass)
        {
            for (size_t i = 0; i < m_source.m_vPackets.size() && !m_bStop;)
            {
                unsigned long long time = m_source.m_vPackets[i].m_ullTime + pass * loop;
                // Due times count from the fixed start, not from the previous send, so lateness
                // does not add up. After a stall, the packets already due go out without a pause
                // until the stream is on time again.
                auto due = start + std::chrono::microseconds(time);
                std::this_thread::sleep_until(due);
                long long late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - due).count();
                if (late > m_llLateMs.load())
                    m_llLateMs = late;
                // Everything of this time in one send.
                bytes.clear();
                // The first packet matches its own time, so the index moves on at least once for
                // each round of the outer loop.
                for (; i < m_source.m_vPackets.size() && m_source.m_vPackets[i].m_ullTime + pass * loop == time; ++i)
                {
                    const SDevicePacket& p = m_source.m_vPackets[i];
                    // Only video is cut. For audio the step is the whole frame, so the loop below
                    // runs once for it.
                    size_t step = p.m_bVideo ? DEVICE_PAYLOAD : p.m_vData.size();
                    for (size_t at = 0; at < p.m_vData.size(); at += step)
                        bytes += MediaPacket(p, base + time, at, std::min(step, p.m_vData.size() - at));
                }
                if (!SendAll(fd, bytes))
                {
                    // A send that fails while the server is being stopped is expected and is not
                    // counted as a failure.
                    m_bDeviceFailed = !m_bStop;
                    close(fd);
                    return;
                }
                // Throws away whatever the server sends to the device, so that unread answers
                // cannot fill the receive buffer and hold the server up. The socket is blocking,
                // hence MSG_DONTWAIT.
                while (recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0)
                {
                }
            }
        }
        close(fd);
    }

    // Read by the device thread without a lock, so the source must not change and must outlive
    // this object.
    const CSource& m_source;
    CScratch m_folder;
    CChild m_process;
    std::thread m_device;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bDeviceUp{false};
    std::atomic<bool> m_bDeviceFailed{false};
    std::atomic<long long> m_llLateMs{0};
    unsigned m_uiVideo = 0;
    unsigned m_uiAudio = 0;
};

// nginx with the RTMP module, one process, fed by ffmpeg publishing the source FLV in real time.
class CNginxServer : public IServer
{
public:
    explicit CNginxServer(const CSource& source) : m_source(source), m_folder("nginx-rtmp-fanout") {}
    ~CNginxServer() override { Stop(); }

    std::string Start() override
    {
        if (access(NGINX, X_OK) != 0)
            return "nginx is missing (nginx-light)";
        if (access(NGINX_MODULE, R_OK) != 0)
            return "the nginx RTMP module is missing (libnginx-mod-rtmp)";
        const std::string& folder = m_folder.Path();
        if (folder.empty() || mkdir((folder + "/logs").c_str(), 0700) != 0)
            return "no scratch folder";
        // With the daemon and the master process switched off, the child started here is the
        // process that serves the players. Its process number therefore covers all of nginx's CPU
        // time, which Measure depends on.
        std::ofstream(folder + "/nginx.conf")
            << "load_module " << NGINX_MODULE << ";\n"
            << "daemon off;\nmaster_process off;\nworker_processes 1;\nworker_rlimit_nofile 200000;\n"
            << "pid " << folder << "/nginx.pid;\nerror_log " << folder << "/logs/error.log warn;\n"
            << "events { worker_connections 100000; }\n"
            << "rtmp {\n  server {\n    listen 127.0.0.1:" << NGINX_PORT << ";\n    chunk_size "
            << Option("chunk", 4096) << ";\n    application live {\n      live on;\n    }\n  }\n}\n";
        if (!m_process.Start({NGINX, "-p", folder, "-e", folder + "/logs/error.log", "-c", folder + "/nginx.conf"},
                             folder + "/output.txt"))
            return "cannot start nginx";
        if (!WaitForPort(NGINX_PORT, 30))
            return "nginx does not listen: " + Shell("cat '" + folder + "/output.txt' '" + folder + "/logs/error.log'");
        std::string url = "rtmp://127.0.0.1:" + std::to_string(NGINX_PORT) + "/live/" + Stream();
        // Reads the FLV at its natural speed, repeats it without end and copies the streams
        // unencoded. It connects once, so it has to come after the port check.
        if (!m_publisher.Start({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-re", "-stream_loop", "-1", "-i",
                                m_source.m_sFlv, "-c", "copy", "-f", "flv", url},
                               folder + "/publisher.txt"))
            return "cannot start the ffmpeg publisher";
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        // Two seconds are enough for a refused or failed publish to end the process. Without this
        // check such a failure would look like players that receive no media.
        if (!m_publisher.Running())
            return "the ffmpeg publisher ended: " + Shell("cat '" + folder + "/publisher.txt'");
        return std::string();
    }
    pid_t Pid() const override { return m_process.Pid(); }
    int Port() const override { return NGINX_PORT; }
    std::string Stream() const override { return "x"; }
    std::string Name() const override { return "nginx"; }
    std::string Problem() const override
    {
        return m_publisher.Running() ? std::string() : "the ffmpeg publisher ended";
    }
    bool Stop() override
    {
        // The publisher goes first, so it is not cut off by a server that has already left.
        m_publisher.Stop(SIGINT);
        if (m_process.Pid() <= 0)
            return true;
        // nginx ends on SIGQUIT gracefully; its status is not judged here.
        m_process.Stop(SIGQUIT);
        return true;
    }

private:
    const CSource& m_source;
    CScratch m_folder;
    CChild m_process;
    CChild m_publisher;
};

// ---------------------------------------------------------------------------------------------
// AMF0, as much as a player needs.

void PutU16(std::string& out, unsigned value)
{
    // The conversion to char keeps the low eight bits, so the bytes go out high byte first: 1386
    // becomes 05 6A. Bits above the field's width are dropped without notice, here and in PutU24.
    out += char(value >> 8);
    out += char(value);
}
void PutU24(std::string& out, unsigned value)
{
    out += char(value >> 16);
    out += char(value >> 8);
    out += char(value);
}
void PutU32(std::string& out, unsigned value)
{
    PutU16(out, value >> 16);
    PutU16(out, value & 0xFFFF);
}
// A marker byte 2, a 16-bit length and the text: "live" becomes 02 00 04 6C 69 76 65. The text has
// to stay below 65536 bytes for the length to be right.
void AmfString(std::string& out, const std::string& text)
{
    out += '\x02';
    PutU16(out, unsigned(text.size()));
    out += text;
}
// A marker byte 0 and the eight bytes of the double, highest first, so 1 is written as 00 3F F0
// followed by six zero bytes. The bits go through an integer so that the result does not depend on
// the machine's byte order.
void AmfNumber(std::string& out, double value)
{
    out += '\x00';
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    for (int i = 7; i >= 0; --i)
        out += char(bits >> (8 * i));
}
void AmfNull(std::string& out) { out += '\x05'; }
// A property name inside an object has the length and the text but no marker byte; its value
// follows with a marker of its own.
void AmfName(std::string& out, const std::string& name)
{
    PutU16(out, unsigned(name.size()));
    out += name;
}
// An empty name followed by the marker 9. The explicit length is needed because the string starts
// with zero bytes.
void AmfObjectEnd(std::string& out) { out += std::string("\x00\x00\x09", 3); }

unsigned U16(const unsigned char* p) { return unsigned(p[0]) << 8 | p[1]; }
unsigned U24(const unsigned char* p) { return unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2]; }
unsigned U32(const unsigned char* p) { return U16(p) << 16 | U16(p + 2); }

// Reads the command name, the transaction id and, for a createStream result, the stream id (the
// first number after them); false when the message does not start as a command.
bool ReadCommand(const unsigned char* p, size_t size, std::string& name, double& transaction, double& number)
{
    if (size < 3 || p[0] != 2)
        return false;
    size_t length = U16(p + 1);
    if (3 + length > size)
        return false;
    name.assign(reinterpret_cast<const char*>(p + 3), length);
    size_t at = 3 + length;
    // Reads a number only if the marker is 0 and all nine bytes are there. Otherwise both the
    // value and the position stay as they were, so the caller's default survives.
    auto readNumber = [&](double& value) {
        if (at + 9 > size || p[at] != 0)
            return false;
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = bits << 8 | p[at + 1 + i];
        std::memcpy(&value, &bits, 8);
        at += 9;
        return true;
    };
    transaction = 0;
    // The value -1 tells the caller that no number followed. A createStream result with
    // transaction 2, null and 1 gives number 1; if an object follows the transaction instead,
    // number stays -1.
    number = -1;
    readNumber(transaction);
    if (at < size && p[at] == 5)
        ++at;
    readNumber(number);
    return true;
}

// ---------------------------------------------------------------------------------------------
// One player and the threads that run them.

// Figures a player keeps; written by its thread, read by the main thread.
struct SPlayerFigures
{
    // Totals since the connection began, except for the lag. Each value is atomic by itself, but a
    // reader may see one already raised and another not yet; Measure takes differences over
    // seconds, where that hardly matters.
    std::atomic<long long> m_llVideoFrames{0};
    std::atomic<long long> m_llAudioFrames{0};
    std::atomic<long long> m_llVideoLost{0};
    std::atomic<long long> m_llAudioLost{0};
    std::atomic<long long> m_llBackwards{0};
    std::atomic<long long> m_llBytes{0};
    std::atomic<long long> m_llMaxBehind{0}; // ms, since the last reset
    std::atomic<bool> m_bClosed{false};
    // Set when the server refuses the stream and when the chunk stream is malformed. m_bClosed
    // stands for a connection that ended or broke.
    std::atomic<bool> m_bFailed{false};
    std::atomic<bool> m_bPlaying{false}; // media received
};

// Measure raises this to start the lag maxima anew at the beginning of a window. Each player
// notices the change at its next video frame and resets its own maximum, so the main thread need
// not write into figures that another thread updates.
std::atomic<int> g_iBehindGeneration{0};

class CPlayer
{
public:
    // Takes over the descriptor. Nothing is sent here: the greeting is only queued and leaves when
    // a CPlayerThread first calls Flush. After Add, the connection's state belongs to that thread,
    // and other threads may read only the figures.
    CPlayer(int fd, const IServer& server) : m_fd(fd)
    {
        // C0 and C1: version 3, time 0, zeros, then filler.
        std::string hello(1 + 1536, '\0');
        hello[0] = 3;
        for (size_t i = 9; i < hello.size(); ++i)
            hello[i] = char(i * 7);
        m_sOut = hello;
        m_sApp = server.App();
        m_sStream = server.Stream();
        m_sTcUrl = "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/" + m_sApp;
    }
    ~CPlayer()
    {
        // The player thread may still use the descriptor until it has been joined, so a player
        // must be destroyed after its thread. Measure clears the two lists in that order.
        if (m_fd >= 0)
            close(m_fd);
    }
    int Fd() const { return m_fd; }
    SPlayerFigures& Figures() { return m_figures; }

    // Reads and answers what the socket holds; false once the connection is over.
    bool OnReadable(std::vector<unsigned char>& scratch)
    {
        // At most eight reads, 2 MiB with the 256 KiB buffer, so that one busy player cannot hold
        // up the others on the same thread. What is left is reported again by the next epoll_wait.
        for (int round = 0; round < 8; ++round)
        {
            ssize_t n = recv(m_fd, scratch.data(), scratch.size(), 0);
            if (n > 0)
            {
                m_vIn.insert(m_vIn.end(), scratch.data(), scratch.data() + n);
                m_ullReceived += (unsigned long long)n;
                m_figures.m_llBytes.store((long long)m_ullReceived, std::memory_order_relaxed);
                if (!Parse())
                    return Fail();
                // A read that did not fill the buffer has emptied the socket for now, which saves
                // a further call that would only report EAGAIN.
                if (size_t(n) < scratch.size())
                    break;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                break;
            m_figures.m_bClosed = true;
            return false;
        }
        // The acknowledgement once a window's bytes came in.
        if (m_uiWindow > 0 && m_ullReceived - m_ullAcknowledged >= m_uiWindow)
        {
            std::string payload;
            // The protocol's counter has 32 bits, so the total is cut to its low 32 bits and
            // wraps. The window check uses the 64-bit values and is not affected by the wrap.
            PutU32(payload, unsigned(m_ullReceived));
            Message(2, 3, 0, payload);
            m_ullAcknowledged = m_ullReceived;
        }
        // Sends what Parse and the acknowledgement queued during this call.
        return Flush();
    }
    // A full socket is not an error: the rest stays queued from m_stOutAt on and is tried again at
    // the next readable event, since the loop does not watch for writability. The buffer is
    // cleared only when all of it has gone.
    bool Flush()
    {
        while (m_stOutAt < m_sOut.size())
        {
            ssize_t n = send(m_fd, m_sOut.data() + m_stOutAt, m_sOut.size() - m_stOutAt, MSG_NOSIGNAL);
            if (n > 0)
            {
                m_stOutAt += size_t(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return true;
            m_figures.m_bClosed = true;
            return false;
        }
        m_sOut.clear();
        m_stOutAt = 0;
        return true;
    }

private:
    bool Fail()
    {
        m_figures.m_bFailed = true;
        return false;
    }

    // One message, type-0 header, chunks of 128 bytes (the size a peer starts with).
    void Message(unsigned chunkStream, unsigned type, unsigned streamId, const std::string& payload)
    {
        // The top two bits 0 select the full header and the low six carry the chunk stream, so
        // chunkStream has to lie between 2 and 63.
        m_sOut += char(chunkStream);
        PutU24(m_sOut, 0);
        PutU24(m_sOut, unsigned(payload.size()));
        m_sOut += char(type);
        // The message stream id is the one field of the header written low byte first.
        for (int i = 0; i < 4; ++i)
            m_sOut += char(streamId >> (8 * i));
        // A payload of 300 bytes on chunk stream 3 goes out as 128, 128 and 44 bytes, with the
        // one-byte header C3 ahead of the second and the third piece.
        for (size_t at = 0; at < payload.size(); at += 128)
        {
            if (at > 0)
                m_sOut += char(0xC0 | chunkStream);
            m_sOut.append(payload, at, 128);
        }
    }

    void SendConnect()
    {
        std::string p;
        AmfString(p, "connect");
        // Transaction 1 is what OnCommand looks for in the answer. The marker 3 written next opens
        // an object, whose names and values follow in pairs up to AmfObjectEnd.
        AmfNumber(p, 1);
        p += '\x03';
        AmfName(p, "app");
        AmfString(p, m_sApp);
        AmfName(p, "flashVer");
        AmfString(p, "LNX 9,0,124,2");
        AmfName(p, "tcUrl");
        AmfString(p, m_sTcUrl);
        AmfName(p, "fpad");
        p += std::string("\x01\x00", 2);
        AmfName(p, "capabilities");
        AmfNumber(p, 15);
        AmfName(p, "audioCodecs");
        AmfNumber(p, 3191);
        AmfName(p, "videoCodecs");
        AmfNumber(p, 252);
        AmfName(p, "videoFunction");
        AmfNumber(p, 1);
        AmfObjectEnd(p);
        Message(3, 20, 0, p);
    }

    // Drives the player from connect (step 0) over createStream (step 1) to play (step 2). Each
    // result must fit both the transaction sent and the current step, so a repeated or stray
    // answer does nothing. A refusal only marks the figures and leaves the connection open, unlike
    // a malformed chunk, which ends the reading.
    void OnCommand(const unsigned char* p, size_t size)
    {
        std::string name;
        double transaction = 0, number = -1;
        if (!ReadCommand(p, size, name, transaction, number))
            return;
        if (name == "_result" && transaction == 1 && m_iStep == 0)
        {
            std::string c;
            AmfString(c, "createStream");
            AmfNumber(c, 2);
            AmfNull(c);
            Message(3, 20, 0, c);
            m_iStep = 1;
        }
        else if (name == "_result" && transaction == 2 && m_iStep == 1)
        {
            // Falls back to stream 1 when the result carried no usable number.
            m_uiStreamId = number > 0 ? unsigned(number) : 1;
            std::string c;
            AmfString(c, "play");
            AmfNumber(c, 0);
            AmfNull(c);
            AmfString(c, m_sStream);
            AmfNumber(c, -2000);
            Message(8, 20, m_uiStreamId, c);
            // Set Buffer Length (user control 3) as players send it: 1 s.
            std::string b;
            PutU16(b, 3);
            PutU32(b, m_uiStreamId);
            PutU32(b, 1000);
            Message(2, 4, 0, b);
            m_iStep = 2;
        }
        else if (name == "_error" ||
                 (name == "onStatus" &&
                  std::string(reinterpret_cast<const char*>(p), size).find(".Failed") != std::string::npos) ||
                 std::string(reinterpret_cast<const char*>(p), size).find("StreamNotFound") != std::string::npos)
            m_figures.m_bFailed = true;
    }

    void OnBehind(long long timestamp)
    {
        // The clock and the timestamps start at different points, so one offset says nothing; its
        // growth over the smallest one seen is the lag. Offsets of 5000, 5010 and 5300 give lags
        // of 0, 10 and 300 ms.
        long long offset = NowMs() - timestamp;
        if (!m_bHaveOffset || offset < m_llMinOffset)
        {
            m_llMinOffset = offset;
            m_bHaveOffset = true;
        }
        int generation = g_iBehindGeneration.load(std::memory_order_relaxed);
        if (generation != m_iGeneration)
        {
            // Only the maximum starts anew. The smallest offset is kept from the whole connection,
            // so a lag built up before the window still shows within it.
            m_iGeneration = generation;
            m_llMaxBehind = 0;
        }
        if (offset - m_llMinOffset > m_llMaxBehind)
            m_llMaxBehind = offset - m_llMinOffset;
        m_figures.m_llMaxBehind.store(m_llMaxBehind, std::memory_order_relaxed);
    }

    void OnMessage(unsigned type, unsigned timestamp, const unsigned char* p, size_t size)
    {
        switch (type)
        {
        case 1:
            // The top bit is not part of the size, and the minimum of 1 makes sure that each chunk
            // of an unfinished message brings it forward. The new size applies from the next chunk
            // on, for all chunk streams.
            if (size >= 4)
                m_uiInChunk = std::max(1u, U32(p) & 0x7FFFFFFF);
            break;
        case 5:
            if (size >= 4)
                m_uiWindow = U32(p);
            break;
        case 4:
            // Ping request: the answer carries its time.
            if (size >= 6 && U16(p) == 6)
            {
                std::string b;
                PutU16(b, 7);
                b.append(reinterpret_cast<const char*>(p + 2), 4);
                Message(2, 4, 0, b);
            }
            break;
        case 20:
            OnCommand(p, size);
            break;
        case 9:
        {
            // Sequence headers and end-of-sequence are no frames.
            if (size < 2 || p[1] != 1)
                break;
            // Set by a video frame only, so Measure does not take a player that receives nothing
            // but audio as playing.
            m_figures.m_bPlaying = true;
            if (m_bHaveVideo && timestamp == m_uiLastVideo)
                break; // another unit of the same frame
            if (m_bHaveVideo)
            {
                // Subtracting as unsigned and reading the result as signed survives the wrap of
                // the 32-bit time: from 0xFFFFFFF0 to 0x18 is a step of 40. At 25 frames a second
                // a step above 60 ms counts as loss, and the number is rounded: 80 ms gives 100 *
                // 25 / 1000 - 1 = 1 lost frame, 120 ms gives 2.
                int step = int(timestamp - m_uiLastVideo);
                if (step < 0)
                    ++m_figures.m_llBackwards;
                else if (step * 2 > 3 * 1000 / FPS)
                    m_figures.m_llVideoLost += (step + 500 / FPS) * FPS / 1000 - 1;
            }
            m_bHaveVideo = true;
            m_uiLastVideo = timestamp;
            m_figures.m_llVideoFrames.fetch_add(1, std::memory_order_relaxed);
            OnBehind(timestamp);
            break;
        }
        case 8:
        {
            // An AAC sequence header (format 10, packet type 0) describes the stream and is no
            // frame.
            if (size < 2 || ((p[0] >> 4) == 10 && p[1] == 0))
                break;
            if (m_bHaveAudio)
            {
                // A frame lasts 21.33 ms, so whole-millisecond timestamps step by 21 or 22, and a
                // floating-point duration absorbs that. A step above 32 ms counts as loss: 43 ms
                // rounds to two durations, which is one lost frame, and 64 ms gives two.
                const double frame = 1024.0 * 1000 / SAMPLE_RATE;
                int step = int(timestamp - m_uiLastAudio);
                if (step < 0)
                    ++m_figures.m_llBackwards;
                else if (step > 1.5 * frame)
                    m_figures.m_llAudioLost += std::lround(step / frame) - 1;
            }
            m_bHaveAudio = true;
            m_uiLastAudio = timestamp;
            m_figures.m_llAudioFrames.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        default:
            break;
        }
    }

    // What has to be remembered for each chunk stream, because the shorter headers leave out
    // fields that then keep their last value. Chunks of different streams may be interleaved, so
    // each one also gathers its own unfinished message.
    struct SChunkStream
    {
        unsigned m_uiTimestamp = 0;
        unsigned m_uiField = 0; // the last timestamp field (absolute or delta)
        unsigned m_uiLength = 0;
        unsigned m_uiType = 0;
        unsigned m_uiStreamId = 0;
        std::vector<unsigned char> m_vMessage;
        bool m_bInMessage = false;
    };

    // Takes the handshake, then every whole chunk; false on a malformed stream.
    bool Parse()
    {
        size_t at = 0;
        if (!m_bHandshaken)
        {
            // Waits for the server's whole greeting of 1 + 1536 + 1536 = 3073 bytes. Anything
            // behind it is already chunk data and is read below in the same call.
            if (m_vIn.size() < 1 + 2 * 1536)
                return true;
            // C2 echoes S1; then connect.
            m_sOut.append(reinterpret_cast<const char*>(m_vIn.data() + 1), 1536);
            SendConnect();
            m_bHandshaken = true;
            at = 1 + 2 * 1536;
        }
        const size_t size = m_vIn.size();
        // The pointer stays valid through the loop because m_vIn is changed only after it; the
        // handlers called from here add to m_sOut instead.
        const unsigned char* in = m_vIn.data();
        while (at < size)
        {
            // Reads ahead with p and moves at only past a complete chunk. Each break below
            // therefore leaves an incomplete chunk in the buffer, and the next call reads it again
            // from its first byte.
            size_t p = at;
            unsigned fmt = in[p] >> 6;
            unsigned id = in[p] & 0x3F;
            ++p;
            if (id == 0)
            {
                if (p + 1 > size)
                    break;
                // Low bits 0 announce one more byte for the id, low bits 1 two more with the low
                // one first: the bytes 05 01 give 64 + 5 + 256 = 325.
                id = 64 + in[p];
                ++p;
            }
            else if (id == 1)
            {
                if (p + 2 > size)
                    break;
                id = 64 + in[p] + 256u * in[p + 1];
                p += 2;
            }
            // Bytes of header behind the id for the types 0 to 3. Type 0 has everything, type 1
            // leaves out the stream id, type 2 has only the time field and type 3 nothing.
            static const size_t HEADER[] = {11, 7, 3, 0};
            if (p + HEADER[fmt] > size)
                break;
            SChunkStream& cs = m_mapStreams[id];
            unsigned field = 0;
            bool extended = false;
            if (fmt <= 2)
            {
                field = U24(in + p);
                extended = field == 0xFFFFFF;
            }
            // A 24-bit time field of all ones says that the real value follows as 32 bits behind
            // the header, so four more bytes must have arrived before it can be read.
            size_t header = HEADER[fmt] + (extended ? 4 : 0);
            if (p + header > size)
                break;
            if (extended)
                field = U32(in + p + HEADER[fmt]);
            // Starts from the stream's last values and overwrites only what this header type
            // carries.
            unsigned length = cs.m_uiLength, type = cs.m_uiType, streamId = cs.m_uiStreamId;
            if (fmt <= 1)
            {
                length = U24(in + p + 3);
                type = in[p + 6];
            }
            if (fmt == 0)
                streamId = unsigned(in[p + 7]) | unsigned(in[p + 8]) << 8 | unsigned(in[p + 9]) << 16 |
                           unsigned(in[p + 10]) << 24;
            p += header;
            bool starts = !cs.m_bInMessage;
            if (!starts && fmt != 3)
                return false; // a new header in the middle of a message
            // The rest of the message or one chunk, whichever is smaller: with a chunk size of
            // 128, a message of 300 bytes gives 128, 128 and 44. The inner minimum keeps the
            // unsigned subtraction from going below zero.
            size_t have = starts ? 0 : cs.m_vMessage.size();
            size_t piece = std::min<size_t>(m_uiInChunk, length - std::min<size_t>(length, have));
            if (p + piece > size)
                break;
            // The state of the stream is changed only from here on, after the check that the whole
            // piece has arrived. Changing it earlier would add a delta twice when an incomplete
            // chunk is read again.
            if (starts)
            {
                // As ffmpeg reads it: a type-0 header sets the time, the others add their delta,
                // a type-3 header that starts a message adds the last field once more.
                if (fmt == 0)
                    cs.m_uiTimestamp = field;
                else if (fmt <= 2)
                    cs.m_uiTimestamp += field;
                else
                    cs.m_uiTimestamp += cs.m_uiField;
                // After a message at 1000, a header with delta 40 gives 1040, and a type-3 header
                // that starts the next message adds the remembered 40 again, giving 1080.
                if (fmt <= 2)
                    cs.m_uiField = field;
                cs.m_uiLength = length;
                cs.m_uiType = type;
                cs.m_uiStreamId = streamId;
                cs.m_vMessage.clear();
                cs.m_bInMessage = true;
            }
            cs.m_vMessage.insert(cs.m_vMessage.end(), in + p, in + p + piece);
            p += piece;
            at = p;
            // An empty message completes at once with its header. The flag is cleared here so that
            // the next chunk of this stream counts as the start of a new message.
            if (cs.m_vMessage.size() >= cs.m_uiLength)
            {
                cs.m_bInMessage = false;
                OnMessage(cs.m_uiType, cs.m_uiTimestamp, cs.m_vMessage.data(), cs.m_vMessage.size());
            }
        }
        // Drops the consumed bytes in one go after the loop and keeps the beginning of an
        // incomplete chunk for the next call.
        m_vIn.erase(m_vIn.begin(), m_vIn.begin() + long(at));
        return true;
    }

    int m_fd;
    std::string m_sApp, m_sStream, m_sTcUrl;
    std::string m_sOut;
    size_t m_stOutAt = 0;
    std::vector<unsigned char> m_vIn;
    bool m_bHandshaken = false;
    int m_iStep = 0;
    unsigned m_uiStreamId = 1;
    unsigned m_uiInChunk = 128;
    unsigned m_uiWindow = 0;
    unsigned long long m_ullReceived = 0;
    unsigned long long m_ullAcknowledged = 0;
    std::map<unsigned, SChunkStream> m_mapStreams;
    bool m_bHaveVideo = false, m_bHaveAudio = false;
    unsigned m_uiLastVideo = 0, m_uiLastAudio = 0;
    bool m_bHaveOffset = false;
    long long m_llMinOffset = 0;
    long long m_llMaxBehind = 0;
    // Differs from any value Measure has set, so the first frame takes over the current
    // generation.
    int m_iGeneration = -1;
    SPlayerFigures m_figures;
};

// One epoll loop over its players.
class CPlayerThread
{
public:
    // The thread starts in the body and not in the initializer list, since Loop uses members
    // declared after m_thread, which must exist before it runs.
    CPlayerThread() : m_iEpoll(epoll_create1(EPOLL_CLOEXEC))
    {
        m_thread = std::thread([this]() { Loop(); });
    }
    ~CPlayerThread()
    {
        // The loop sees the flag after at most one wait of 5 ms and the events at hand. The epoll
        // descriptor may be closed only after the join, because the thread uses it until then.
        m_bStop = true;
        m_thread.join();
        close(m_iEpoll);
    }
    // The player is owned by the caller and outlives this thread's use of it.
    void Add(CPlayer* player)
    {
        // Only hands the player over. The loop registers it with epoll in its own thread at its
        // next round, so the player's state is used by one thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vAdded.push_back(player);
    }
    double CpuSeconds() const { return double(m_llCpuNs.load()) / 1e9; }

private:
    void Loop()
    {
        // One buffer serves all players of this thread, since they are read one after the other
        // and each copies what it needs.
        std::vector<unsigned char> scratch(256 * 1024);
        epoll_event events[256];
        while (!m_bStop)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (CPlayer* player : m_vAdded)
                {
                    epoll_event event{};
                    event.events = EPOLLIN;
                    event.data.ptr = player;
                    epoll_ctl(m_iEpoll, EPOLL_CTL_ADD, player->Fd(), &event);
                    // Sends the queued greeting. The server speaks only after it, so without this
                    // call no readable event would ever come.
                    player->Flush();
                }
                m_vAdded.clear();
            }
            // The timeout of 5 ms bounds how long a new player or the stop flag waits when no data
            // arrives.
            int count = epoll_wait(m_iEpoll, events, 256, 5);
            for (int i = 0; i < count; ++i)
            {
                CPlayer* player = static_cast<CPlayer*>(events[i].data.ptr);
                // A finished connection stays readable and would be reported at every wait. It is
                // only taken out of the set here; the descriptor and the figures remain with the
                // player until Measure has read them.
                if (!player->OnReadable(scratch))
                    epoll_ctl(m_iEpoll, EPOLL_CTL_DEL, player->Fd(), nullptr);
            }
            timespec cpu{};
            // This clock covers the calling thread alone, so the thread has to publish its own
            // time. Other threads read the value of the last round.
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
            m_llCpuNs = (long long)cpu.tv_sec * 1000000000LL + cpu.tv_nsec;
        }
    }

    int m_iEpoll;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<long long> m_llCpuNs{0};
    std::mutex m_mutex;
    std::vector<CPlayer*> m_vAdded;
};

// ---------------------------------------------------------------------------------------------
// One count against one server.

struct SResult
{
    std::string m_sServer;
    int m_iRun = 0;
    int m_iPlayers = 0;
    // False when the server did not start or some player received no media; the note then gives
    // the reason. Without a measurement m_bLossFree stays false too.
    bool m_bMeasured = false;
    bool m_bLossFree = false;
    double m_dCpuSeconds = 0;
    double m_dWall = 0;
    double m_dCores = 0;
    std::string m_sNote;
};

// Starts the server, connects the players, waits until all of them play, lets the warm-up pass and
// then compares two snapshots taken around the window. If Start fails it returns at once and
// leaves the clearing up to the server's destructor; the other ways out stop the server here.
SResult Measure(IServer& server, int count, int run)
{
    SResult result;
    result.m_sServer = server.Name();
    result.m_iRun = run;
    result.m_iPlayers = count;
    std::string problem = server.Start();
    if (!problem.empty())
    {
        result.m_sNote = problem;
        Say("%-5s run %d N=%4d: not measured: %s\n", server.Name().c_str(), run, count, problem.c_str());
        return result;
    }
    int threads = int(std::max(1L, Option("threads", 4)));
    std::vector<std::unique_ptr<CPlayerThread>> loops;
    for (int i = 0; i < threads; ++i)
        loops.emplace_back(new CPlayerThread());
    std::vector<std::unique_ptr<CPlayer>> players;
    int refused = 0;
    for (int i = 0; i < count; ++i)
    {
        int fd = ConnectTcp(server.Port(), false);
        if (fd < 0)
        {
            ++refused;
            continue;
        }
        players.emplace_back(new CPlayer(fd, server));
        loops[size_t(i) % loops.size()]->Add(players.back().get());
        // A burst of 50, then a breath: the accept queue stays short.
        if (i % 50 == 49)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto allPlaying = [&]() {
        for (auto& player : players)
            if (!player->Figures().m_bPlaying)
                return false;
        return true;
    };
    // A single refused connection already decides the count, so the wait for media is skipped
    // then.
    bool playing = refused == 0 && WaitFor(allPlaying, HANDSHAKE_SECONDS);
    if (!playing)
    {
        int silent = 0, failed = 0;
        for (auto& player : players)
        {
            silent += player->Figures().m_bPlaying ? 0 : 1;
            failed += player->Figures().m_bFailed || player->Figures().m_bClosed ? 1 : 0;
        }
        char note[200];
        std::snprintf(note, sizeof(note), "%d players refused, %d receive no media (%d failed or closed)", refused,
                      silent, failed);
        result.m_sNote = note;
        Say("%-5s run %d N=%4d: LOSS before the window: %s\n", server.Name().c_str(), run, count, note);
        // The threads are joined before the players they point to are destroyed. Local variables
        // would go in the opposite order, the players first, which is why both lists are cleared
        // by hand.
        loops.clear();
        players.clear();
        server.Stop();
        return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(Option("warmup", 3) * 1000));

    struct SSnapshot
    {
        long long m_llVideo, m_llAudio, m_llVideoLost, m_llAudioLost, m_llBackwards, m_llBytes;
    };
    // The player threads go on counting meanwhile, so the copies are taken player by player.
    // Subtracting two of them removes whatever was counted during the connecting and the warm-up.
    auto snapshot = [&]() {
        std::vector<SSnapshot> taken;
        for (auto& player : players)
        {
            SPlayerFigures& f = player->Figures();
            taken.push_back({f.m_llVideoFrames.load(), f.m_llAudioFrames.load(), f.m_llVideoLost.load(),
                             f.m_llAudioLost.load(), f.m_llBackwards.load(), f.m_llBytes.load()});
        }
        return taken;
    };
    auto clientCpu = [&]() {
        double total = 0;
        for (auto& loop : loops)
            total += loop->CpuSeconds();
        return total;
    };
    // perf=<file>: the VUZ server's profile over each window, in <file>.<N>.<run>.
    pid_t perf = -1;
    if (!TextOption("perf", std::string()).empty() && server.Name() == "VUZ")
    {
        std::string pid = std::to_string(server.Pid());
        std::string file = TextOption("perf", std::string()) + "." + std::to_string(count) + "." + std::to_string(run);
        perf = fork();
        if (perf == 0)
        {
            std::string graph = TextOption("perfgraph", "fp");
            execlp("perf", "perf", "record", "-q", "--call-graph", graph.c_str(), "-F", "499", "-p", pid.c_str(),
                   "-o", file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    double load = LoadAverage();
    // Raised just before the window so that the lag reported belongs to it and not to the
    // start-up.
    ++g_iBehindGeneration;
    std::vector<SSnapshot> before = snapshot();
    double cpu0 = CpuSeconds(server.Pid());
    double client0 = clientCpu();
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(Option("window", 10) * 1000));
    // The server's CPU time and the clock are read before the second snapshot, and at the start
    // after the first one. The time spent copying the figures thus stays outside the span that
    // both refer to.
    double cpu1 = CpuSeconds(server.Pid());
    double wall = Seconds(Clock::now() - start);
    std::vector<SSnapshot> after = snapshot();
    double client1 = clientCpu();
    if (perf > 0)
    {
        // perf ends its recording on SIGINT and then completes its file; the wait makes sure that
        // this is done before the server is stopped.
        kill(perf, SIGINT);
        waitpid(perf, nullptr, 0);
    }

    long long videoLost = 0, audioLost = 0, backwards = 0, maxBehind = 0, bytes = 0;
    // The value -1 means that no player has been looked at yet, so that a real minimum of 0 is
    // kept.
    long long fewest = -1, most = 0, audioFewest = -1;
    int closed = 0, failed = 0;
    for (size_t i = 0; i < players.size(); ++i)
    {
        SPlayerFigures& f = players[i]->Figures();
        long long video = after[i].m_llVideo - before[i].m_llVideo;
        long long audio = after[i].m_llAudio - before[i].m_llAudio;
        fewest = fewest < 0 ? video : std::min(fewest, video);
        audioFewest = audioFewest < 0 ? audio : std::min(audioFewest, audio);
        most = std::max(most, video);
        videoLost += after[i].m_llVideoLost - before[i].m_llVideoLost;
        audioLost += after[i].m_llAudioLost - before[i].m_llAudioLost;
        backwards += after[i].m_llBackwards - before[i].m_llBackwards;
        bytes += after[i].m_llBytes - before[i].m_llBytes;
        maxBehind = std::max(maxBehind, f.m_llMaxBehind.load());
        // These flags cover the whole life of a connection and are not differences, so a player
        // that closed during the warm-up counts as well.
        closed += f.m_bClosed ? 1 : 0;
        failed += f.m_bFailed ? 1 : 0;
    }
    // Uses the time really measured, not the option: 10.0 s make 250 frames, of which the weakest
    // player must have received 225. A stream that stops altogether shows no step between frames
    // and hence no lost ones, so this minimum is what reveals it.
    double expected = wall * FPS;
    std::string serverProblem = server.Problem();
    bool lossFree = videoLost == 0 && audioLost == 0 && backwards == 0 && closed == 0 && failed == 0 &&
                    maxBehind <= MAX_BEHIND_MS && double(fewest) >= 0.9 * expected && serverProblem.empty();
    result.m_bMeasured = true;
    result.m_bLossFree = lossFree;
    result.m_dCpuSeconds = cpu1 - cpu0;
    result.m_dWall = wall;
    result.m_dCores = result.m_dCpuSeconds / wall;
    double clientCores = (client1 - client0) / wall;
    Say("%-5s run %d N=%4d: %s cpu_s %.2f in %.1f s, cores %.3f, players/core %.0f | frames/player %lld..%lld "
        "(stream %.0f), audio min %lld, lost v %lld a %lld, backwards %lld, max behind %lld ms, closed %d, "
        "failed %d, %.2f Mbit/s/player | client cores %.2f, load %.1f, device late %lld ms%s%s\n",
        server.Name().c_str(), run, count, lossFree ? "ok  " : "LOSS", result.m_dCpuSeconds, wall, result.m_dCores,
        result.m_dCores > 0 ? count / result.m_dCores : 0.0, fewest, most, expected, audioFewest, videoLost,
        audioLost, backwards, maxBehind, closed, failed, double(bytes) * 8 / wall / count / 1e6, clientCores, load,
        server.DeviceLateMs(), serverProblem.empty() ? "" : ", ", serverProblem.c_str());
    // Threads first, then players, as above; the server goes last, so its closing connections are
    // not seen by anyone who counts.
    loops.clear();
    players.clear();
    server.Stop();
    return result;
}

std::vector<int> Counts()
{
    std::vector<int> counts;
    std::stringstream list(TextOption("players", "50,100,200,400,800"));
    std::string item;
    // Empty items, text and numbers below 1 are dropped: "50,,abc,100" gives 50 and 100. Measure
    // divides by the count, so 0 must not get through.
    while (std::getline(list, item, ','))
        if (std::atoi(item.c_str()) > 0)
            counts.push_back(std::atoi(item.c_str()));
    return counts;
}

void Summary(const std::vector<SResult>& results, int runs)
{
    // These must equal what the servers' Name methods return, since the results are matched by
    // this text.
    const char* names[] = {"VUZ", "nginx"};
    Say("\nlargest N without loss (players per core at that N):\n");
    for (int run = 1; run <= runs; ++run)
    {
        Say("  run %d:", run);
        for (const char* name : names)
        {
            const SResult* best = nullptr;
            bool any = false;
            for (const SResult& r : results)
                if (r.m_iRun == run && r.m_sServer == name)
                {
                    // Tells a server that was tried without success, printed as "none", from one
                    // that was not run and is left out.
                    any = true;
                    if (r.m_bLossFree && (!best || r.m_iPlayers > best->m_iPlayers))
                        best = &r;
                }
            if (best)
                Say("  %s %d (%.0f players/core, %.3f cores)", name, best->m_iPlayers,
                    best->m_dCores > 0 ? best->m_iPlayers / best->m_dCores : 0.0, best->m_dCores);
            else if (any)
                Say("  %s none", name);
        }
        Say("\n");
    }
    Say("\nper N, median over the runs where both served without loss: players per core and the ratio VUZ/nginx\n");
    for (int count : Counts())
    {
        std::vector<double> vuz, nginx, ratio;
        for (int run = 1; run <= runs; ++run)
        {
            // Stay null for a server that had a loss or was not run at this count, so the ratio
            // below is formed only within a pass in which both served without loss.
            const SResult *v = nullptr, *n = nullptr;
            for (const SResult& r : results)
                if (r.m_iRun == run && r.m_iPlayers == count && r.m_bLossFree)
                    (r.m_sServer == "VUZ" ? v : n) = &r;
            if (v && v->m_dCores > 0)
                vuz.push_back(count / v->m_dCores);
            if (n && n->m_dCores > 0)
                nginx.push_back(count / n->m_dCores);
            // Both served the same N, so it cancels out and the ratio of players per core is the
            // inverse ratio of cores: nginx at 0.6 and VUZ at 0.3 cores give 2.
            if (v && n && v->m_dCores > 0 && n->m_dCores > 0)
                ratio.push_back(n->m_dCores / v->m_dCores);
        }
        // Works on a copy, so the caller's order is kept. With an even number it takes the upper
        // of the two middle values: 1.8 and 2.2 give 2.2. An empty list gives 0.
        auto median = [](std::vector<double> values) {
            if (values.empty())
                return 0.0;
            std::sort(values.begin(), values.end());
            return values[values.size() / 2];
        };
        Say("  N=%4d: VUZ %6.0f players/core (%zu runs), nginx %6.0f (%zu runs), ratio %.2f (%zu runs; goal 2)\n",
            count, median(vuz), vuz.size(), median(nginx), nginx.size(), median(ratio), ratio.size());
    }
}

int Main()
{
    // Every process of the benchmark lives in a namespace of its own.
    std::string space = "vuzrtmp" + std::to_string(getpid());
    if (!Run("ip netns add " + space + " 2>/dev/null"))
    {
        Say("network namespaces are not permitted here (root needed)\n");
        return 1;
    }
    int fd = open(("/var/run/netns/" + space).c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves only the calling thread. Threads and child processes created later inherit the
    // namespace, so this has to happen before the first of them is started.
    bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        close(fd);
    if (!entered || !Run("ip link set lo up"))
    {
        Say("cannot enter the network namespace\n");
        Run("ip netns del " + space);
        return 1;
    }
    // Each player takes a local port, so the range is widened. The setting belongs to the new
    // namespace and leaves the machine's own unchanged.
    Run("sysctl -q -w net.ipv4.ip_local_port_range='1024 65000'");
    rlimit files{1 << 20, 1 << 20};
    if (setrlimit(RLIMIT_NOFILE, &files) != 0)
    {
        // When the wanted limit is refused, the soft limit is at least raised to the hard one. The
        // servers inherit whatever is reached here.
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    int status = 0;
    {
        // The block around this makes the scratch folder go before the namespace is deleted. The
        // folder has to last through all runs, since each nginx publisher reads the FLV in it.
        CScratch folder("rtmp-fanout-source");
        CSource source;
        std::string problem = folder.Path().empty() ? "no scratch folder" : source.Make(folder.Path());
        if (!problem.empty())
        {
            Say("%s\n", problem.c_str());
            Run("ip netns del " + space);
            return 1;
        }
        Say("stream: %.2f Mbit/s, H.264 %dx%d at %d frames/s (%d frames) and AAC %d Hz (%d frames), %.1f s\n",
            source.m_dBitrate / 1e6, WIDTH, HEIGHT, FPS, source.m_iVideoFrames, SAMPLE_RATE, source.m_iAudioFrames,
            source.m_dSeconds);
        std::string servers = TextOption("servers", "vuz,nginx");
        bool keepGoing = Option("keepgoing", 0) != 0;
        int runs = int(std::max(1L, Option("runs", 3)));
        std::vector<SResult> results;
        for (int run = 1; run <= runs; ++run)
        {
            // Set anew for each pass, so a loss at some count skips the larger ones only within
            // the same pass.
            bool vuzFailed = false, nginxFailed = false;
            for (int count : Counts())
            {
                if (servers.find("vuz") != std::string::npos && (keepGoing || !vuzFailed))
                {
                    // Lives only in this block, so its processes and its folder are gone before
                    // nginx starts for the same count.
                    CVuzServer server(source);
                    results.push_back(Measure(server, count, run));
                    vuzFailed = !results.back().m_bLossFree;
                    // The note about silent or refused players contains the word "players" and is
                    // a result of the load. Any other note means that the VUZ server could not be
                    // run, and that makes the benchmark fail.
                    if (!results.back().m_bMeasured && results.back().m_sNote.find("players") == std::string::npos)
                        status = 1;
                }
                if (servers.find("nginx") != std::string::npos && (keepGoing || !nginxFailed))
                {
                    CNginxServer server(source);
                    results.push_back(Measure(server, count, run));
                    nginxFailed = !results.back().m_bLossFree;
                }
            }
        }
        Summary(results, runs);
    }
    // Removes the name only; the kernel frees the namespace itself when this process, the last one
    // in it, has ended.
    Run("ip netns del " + space);
    return status;
}

} // namespace

// The options are read first because everything later asks for them by name. The exit status is 2
// for wrong options, and 1 when the namespace, the stream or the VUZ server could not be set up.
// Loss at some count, or an nginx that does not start, leaves it at 0.
int main(int argc, char** argv)
{
    if (!ReadOptions(argc, argv, 1,
                     "usage: %s [players=50,100,200,400,800] [runs=3] [window=10] [warmup=3] [threads=4] "
                     "[servers=vuz,nginx] [keepgoing=0] [chunk=4096] [server=<path>] [perf=<file>] [logs=<folder>]\n"))
        return 2;
    signal(SIGPIPE, SIG_IGN);
    Say("machine: %ld CPUs, load average %.1f\n", sysconf(_SC_NPROCESSORS_ONLN), LoadAverage());
    return Main();
}
