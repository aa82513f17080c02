// Load generator for recording on command: starts VUZ_Server in a network namespace of its own,
// registers devices that stream H.264-like video and monitors that ask the server's storage to
// record every device ("Start Recording"), records for a while, halts the devices, waits until
// the server has filed what they delivered, stops the recordings ("Stop Recording") and prints
// what reached the disk against what the devices delivered and against dd on the same file
// system.
//
// The two figures of the recording ceiling, each against its peer in the same run:
//   bench_RecordingLoad devices=1000   250 MB/s offered: "result.recorded_vs_dd" (goal >= 0.5)
//   bench_RecordingLoad devices=500    125 MB/s offered: "result.media_missing_bytes" (goal 0)
//
//   bench_RecordingLoad [name=value ...]
//     devices=100    device connections, one video channel each
//     kbps=2000      media rate of each device (kbit/s)
//     fps=25         frames per second; a key frame (SPS, PPS, IDR) every second
//     payload=1400   largest media packet payload; frames are cut into fragments of this size
//     seconds=30     measured recording window (after a 3-second warm-up)
//     monitors=1     monitor connections; the devices are shared out among them
//     threads=2      generator threads
//     buffer=67108864 the recorder's ring (BufferSize, bytes; 0: files written on the input threads)
//     format=raw     video file format: raw, flv, avi or mp4
//     sign=0         1: recordings are signed
//     stream=command devices stream once the server asks them to ("Start Streaming"); always:
//                    from their registration on
//     root=<folder>  where the recordings folder is made (default /tmp, which must not be tmpfs)
//     keep=0         1: leave the recordings on disk
//     pool=0         >0: the server's binary packets pool (its default is 10000)
//     inputs=0       >0: the server's input threads (its default is 1)
//     server=<path>  runs another build of the program
// Figures are printed as "name: value" lines; the exit status is 0 when the server ran and
// stopped cleanly. Offered counts the media a device queued, delivered what its socket took;
// a device whose connection holds more than 1 MiB unsent skips whole frames (counted apart).

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MediaPacket.h"
#include "Wire/MonitorIdentification.h"

#include "LoadSupport.h"

namespace
{

using namespace loadbench;

const int FIRST_DEVICE = 200000;
const unsigned FLAG_FIRST = 1;
const unsigned FLAG_LAST = 2;
const unsigned FLAG_KEY = 8;
const unsigned FLAG_PARAMETER_SETS = 0x10;
// A device whose connection holds more than this unsent skips whole frames.
const size_t MAX_BACKLOG = 1u << 20;
const char TEXT_LOST_PACKETS[] = "Cannot buffer media packet for recording";
const char TEXT_STITCHER_GAP[] = "Media packet stitcher dropping";
// A packet taken back from a stream's resend store because the packets pool ran dry.
const char TEXT_SAVED_PACKET[] = "Using saved packet";

// ---------------------------------------------------------------------------------------------
// Messages.

std::wstring UserName(int user) { return L"recorder" + std::to_wstring(user); }
std::wstring UserPassword(int user) { return L"pw" + std::to_wstring(user); }

std::string DeviceRegistration(int device, int bitrate, int fps)
{
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = device;
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    status.m_wsDeviceName = L"Recorded device " + std::to_wstring(device);
    status.m_vVideoChannels.resize(1);
    status.m_vVideoChannels[0].m_bEnabled = true;
    status.m_vVideoChannels[0].m_emcCodec = EMC_H264_VIDEO;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iFrameRate = fps;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iBitrate = bitrate;
    return NodeAttributes(L"Device Program", false) + Frame(Text(configuration)) + Frame(Text(status));
}

// A command for the server's own storage (machine role "Server").
std::string RecordingCommand(bool start, int device, int recording)
{
    SCaptureDeviceCommand command;
    command.m_ectType = start ? SCaptureDeviceCommand::CT_START_RECORDING : SCaptureDeviceCommand::CT_STOP_RECORDING;
    command.m_emrMachineRole = SCaptureDeviceCommand::MR_SERVER;
    command.m_iDeviceID = device;
    command.m_iVideoChannel = 0;
    command.m_iAudioChannel = -1;
    command.m_iIndex = recording;
    return Frame(Text(command));
}

EMediaFileFormat FileFormat(const std::string& name)
{
    if (name == "flv")
        return EMFF_FLV;
    if (name == "avi")
        return EMFF_AVI;
    if (name == "mp4")
        return EMFF_MP4;
    return EMFF_RAW;
}

// The settings file: monitor user i may record devices i, i + monitors, ... (level Active, the
// level the recording commands need); the recorder configuration with the recordings root.
std::string Settings(int devices, int monitors, const std::string& recordings)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
    tables.SetNumUserEntries(monitors);
    for (int user = 0; user < monitors; ++user)
        tables.SetUserEntry(user, UserName(user), UserPassword(user), false);
    tables.SetNumUserDeviceAccessPermissionEntries(devices);
    for (int i = 0; i < devices; ++i)
        tables.SetUserDeviceAccessPermissionEntry(i, UserName(i % monitors), FIRST_DEVICE + i, EDAL_LEVEL_ACTIVE);
    CMediaRecorderConfiguration recording;
    recording.SetRootDir(std::wstring(recordings.begin(), recordings.end()));
    recording.m_iBufferSize = static_cast<int>(Option("buffer", 67108864));
    recording.m_bDeleteOldFiles = false;
    recording.m_bSignFiles = Option("sign", 0) != 0;
    recording.m_bRecordEvents = false;
    recording.m_bRecordLocations = false;
    recording.m_eVideoFileFormat = FileFormat(TextOption("format", "raw"));
    recording.m_eAudioVideoFileFormat = recording.m_eVideoFileFormat.load();
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    {
        // Every peer comes from the loopback address: the per-address and unidentified limits
        // are off. The server's input threads and binary packets pool when asked; every other
        // setting keeps its default.
        CEasyXMLNode admin = root.AppendChild(L"vuz:ServerAdminSettings", g_wszProductNamespaceURI);
        CEasyXMLNode limits = admin.AppendChild(L"vuz:ConnectionLimits", g_wszProductNamespaceURI);
        limits.SetAttributeValue(L"vuz:MaxPerAddress", g_wszProductNamespaceURI, L"0");
        limits.SetAttributeValue(L"vuz:MaxUnidentified", g_wszProductNamespaceURI, L"0");
        limits.SetAttributeValue(L"vuz:MaxUnidentifiedPerAddress", g_wszProductNamespaceURI, L"0");
        limits.SetAttributeValue(L"vuz:IdentificationSeconds", g_wszProductNamespaceURI, L"30");
        if (Option("pool", 0) > 0)
        {
            CEasyXMLNode pool = admin.AppendChild(L"vuz:PacketsPool", g_wszProductNamespaceURI);
            pool.SetAttributeValue(L"vuz:Size", g_wszProductNamespaceURI, std::to_wstring(Option("pool", 0)));
        }
        if (Option("inputs", 0) > 0)
        {
            CEasyXMLNode threads = admin.AppendChild(L"vuz:Threads", g_wszProductNamespaceURI);
            threads.SetChildValue(L"vuz:Input", g_wszProductNamespaceURI, std::to_wstring(Option("inputs", 0)));
        }
    }
    tables.ToXML(root);
    recording.ToXML(root);
    return XMLText(document);
}

// The text of an XML attribute or element value after the given name, or "".
std::string ValueAfter(const std::string& text, size_t from, const std::string& name)
{
    size_t at = text.find(name, from);
    if (at == std::string::npos)
        return std::string();
    at += name.size();
    while (at < text.size() && (text[at] == '=' || text[at] == '"' || text[at] == '>' || text[at] == ' '))
        ++at;
    size_t end = at;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-'))
        ++end;
    return text.substr(at, end - at);
}

// ---------------------------------------------------------------------------------------------
// What the peers saw, shared with the main thread.

struct SCounters : SConnectionCounters
{
    std::atomic<int> m_iStreaming{0};           // devices asked to stream and not asked to stop
    std::atomic<int> m_iStartStreamingSeen{0};
    std::atomic<int> m_iStopStreamingSeen{0};
    std::atomic<long long> m_llPacketsSent{0};
    std::atomic<long long> m_llPayloadSent{0};  // media payload bytes
    std::atomic<long long> m_llPayloadDelivered{0}; // of these, the bytes the device's socket took
    std::atomic<long long> m_llFramesSkipped{0}; // not sent: the device's connection backed up
    std::atomic<int> m_iRejectedStarts{0};
    std::atomic<int> m_iRejectedStops{0};
    std::atomic<int> m_iStatusMessages{0};
};

SCounters g_counters;
// Set at the end of the window: the devices send no more media.
std::atomic<bool> g_bHalted{false};

// The newest recording list a monitor received: device -> recording identifiers.
struct SRecordingList
{
    std::mutex m_mutex;
    bool m_bReceived = false;
    std::multimap<int, int> m_mapByDevice;

    void Replace(const std::string& text)
    {
        std::multimap<int, int> found;
        for (size_t at = text.find("<vuz:Recording "); at != std::string::npos;
             at = text.find("<vuz:Recording ", at + 1))
        {
            size_t end = text.find("</vuz:Recording>", at);
            std::string entry = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            std::string id = ValueAfter(entry, 0, "vuz:Identifier");
            std::string device = ValueAfter(entry, 0, "<vuz:DeviceID");
            if (!id.empty() && !device.empty())
                found.emplace(std::atoi(device.c_str()), std::atoi(id.c_str()));
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bReceived = true;
        m_mapByDevice.swap(found);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mapByDevice.size();
    }
    std::multimap<int, int> Copy()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mapByDevice;
    }
};

SRecordingList g_recordings;

// ---------------------------------------------------------------------------------------------
// Peers: a device or a monitor on one TCP connection, run by one worker thread.

class CPeer;
using CWorker = CEpollWorker<CPeer>;

class CPeer : public SPeerBase
{
public:
    CPeer(ERole role, int device, int user) : SPeerBase(role, device, user) {}
    virtual ~CPeer() { Close(false); }

    bool Open(CWorker& worker);
    void Close(bool byServer);
    void OnEvents(unsigned events);
    void Tick(Clock::time_point now);
    void SendBytes(const std::string& bytes);

private:
    void Flush();
    void UpdateInterest();
    void TakeBytes(const char* data, size_t length);
    void TakeText(const std::string& text);
    void SendFrame(Clock::time_point now);

    CWorker* m_pWorker = nullptr;
    // Bytes given to the output so far, and the media frames not yet sent whole: the output
    // byte count at each frame's end, with its payload bytes.
    unsigned long long m_ullAppended = 0;
    std::deque<std::pair<unsigned long long, long long>> m_dqFrames;

public:
    size_t Unsent() const { return m_oOut.Pending(); }

    // Device media.
    bool m_bStreaming = false;
    bool m_bKeyNext = true;
    unsigned m_uiFrame = 0;      // frames since the stream began
    unsigned m_uiPacketIndex = 0;
    Clock::time_point m_tpStreamStart;
    std::string m_sPayload;      // scratch for one fragment
};

// Settings the peers read (written before the workers start).
struct SMediaShape
{
    int m_iFps = 25;
    int m_iBitrate = 2000000; // bit/s
    int m_iKeyFrameBytes = 0;
    int m_iFrameBytes = 0;
    int m_iPayload = 1400;
    bool m_bStreamAlways = false;
};
SMediaShape g_shape;

bool CPeer::Open(CWorker& worker)
{
    m_pWorker = &worker;
    m_fd = ConnectLoopback(false, 0);
    if (m_fd < 0)
        return false;
    m_bConnecting = true;
    m_bWantWrite = true;
    return Watch(worker.Epoll(), EPOLL_CTL_ADD, m_fd, this, EPOLLIN | EPOLLOUT);
}

void CPeer::Close(bool byServer)
{
    if (m_fd < 0)
        return;
    if (m_pWorker)
        epoll_ctl(m_pWorker->Epoll(), EPOLL_CTL_DEL, m_fd, nullptr);
    close(m_fd);
    m_fd = -1;
    if (m_bOpen)
    {
        --g_counters.m_iConnected;
        if (byServer)
            ++g_counters.m_iClosedByServer;
    }
    if (m_bStreaming)
        --g_counters.m_iStreaming;
    m_bStreaming = false;
    m_bOpen = false;
}

void CPeer::OnEvents(unsigned events)
{
    if (m_bConnecting)
    {
        int error = ConnectError(m_fd);
        m_bConnecting = false;
        if (error != 0)
        {
            Close(false);
            ++g_counters.m_iConnectFailures;
            return;
        }
        m_bOpen = true;
        ++g_counters.m_iConnected;
        m_tpNextAlive = Clock::now() + std::chrono::seconds(15);
        if (m_eRole == DEVICE)
        {
            SendBytes(DeviceRegistration(m_iDevice, g_shape.m_iBitrate, g_shape.m_iFps));
            if (g_shape.m_bStreamAlways)
            {
                m_bStreaming = true;
                m_tpStreamStart = Clock::now();
                ++g_counters.m_iStreaming;
            }
        }
        else
            SendBytes(MonitorLogin(UserName(m_iUser), UserPassword(m_iUser), false));
    }
    if (m_fd >= 0 && (events & EPOLLOUT))
        Flush();
    if (m_fd < 0 || !(events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        return;
    bool standing = ReadAvailable(m_fd, [this](const char* data, size_t length) {
        TakeBytes(data, length);
        return m_fd >= 0;
    });
    if (!standing)
        Close(true);
}

void CPeer::SendBytes(const std::string& bytes)
{
    if (m_fd < 0)
        return;
    m_oOut.Append(bytes);
    m_ullAppended += bytes.size();
    Flush();
}

void CPeer::Flush()
{
    if (m_bConnecting)
        return;
    if (!m_oOut.Flush(m_fd))
    {
        Close(true);
        return;
    }
    unsigned long long sent = m_ullAppended - m_oOut.Pending();
    while (!m_dqFrames.empty() && m_dqFrames.front().first <= sent)
    {
        g_counters.m_llPayloadDelivered += m_dqFrames.front().second;
        m_dqFrames.pop_front();
    }
    UpdateInterest();
}

void CPeer::UpdateInterest()
{
    bool want = m_oOut.Pending() > 0;
    if (want == m_bWantWrite || m_fd < 0)
        return;
    m_bWantWrite = want;
    Watch(m_pWorker->Epoll(), EPOLL_CTL_MOD, m_fd, this, EPOLLIN | (want ? EPOLLOUT : 0u));
}

void CPeer::TakeBytes(const char* data, size_t length)
{
    m_sIn.append(data, length);
    TakeFrames(
        m_sIn,
        [this](const char* payload, size_t size) {
            // Binary packets (media, acknowledgements) are not looked at.
            if (!IsBinaryPacket(payload, size))
                TakeMessage(payload, size, 8 << 20, g_counters.m_llMalformed,
                            [this](const std::string& text) { TakeText(text); });
        },
        [](const char*, size_t) { ++g_counters.m_llMalformed; });
}

void CPeer::TakeText(const std::string& text)
{
    if (text.find("\"Test Message\"") != std::string::npos || text.find(">Test Message<") != std::string::npos)
        SendBytes(Maintenance(SMaintenanceMessage::MMT_TEST_MESSAGE_RECEIVED));
    if (m_eRole == DEVICE)
    {
        if (text.find("CaptureDeviceCommand") == std::string::npos)
            return;
        if (text.find("Stop Streaming") != std::string::npos)
        {
            ++g_counters.m_iStopStreamingSeen;
            if (m_bStreaming && !g_shape.m_bStreamAlways)
            {
                m_bStreaming = false;
                --g_counters.m_iStreaming;
            }
        }
        else if (text.find("Start Streaming") != std::string::npos)
        {
            ++g_counters.m_iStartStreamingSeen;
            if (!m_bStreaming)
            {
                m_bStreaming = true;
                m_bKeyNext = true;
                m_uiFrame = 0;
                m_tpStreamStart = Clock::now();
                ++g_counters.m_iStreaming;
            }
        }
        else if (text.find("Refresh Encoder") != std::string::npos)
            m_bKeyNext = true;
        return;
    }
    if (LoginAccepted(text, m_bLoggedIn, g_counters))
        SendBytes(Maintenance(SMaintenanceMessage::MMT_READY));
    if (text.find("Media Recording Status") != std::string::npos)
    {
        ++g_counters.m_iStatusMessages;
        g_recordings.Replace(text);
    }
    if (text.find("Device Command Rejected") != std::string::npos)
    {
        if (text.find("Start Recording") != std::string::npos)
            ++g_counters.m_iRejectedStarts;
        else if (text.find("Stop Recording") != std::string::npos)
            ++g_counters.m_iRejectedStops;
    }
}

void CPeer::Tick(Clock::time_point now)
{
    if (!m_bOpen)
        return;
    if (m_eRole == DEVICE && m_bStreaming && !g_bHalted)
    {
        // Frames due by now; a peer far behind (a stalled generator) does not burst to catch up.
        auto due = [&](unsigned frame) {
            return m_tpStreamStart + std::chrono::microseconds(1000000LL * frame / g_shape.m_iFps);
        };
        if (now - due(m_uiFrame) > std::chrono::seconds(1))
        {
            m_tpStreamStart = now;
            m_uiFrame = 0;
        }
        while (m_bOpen && m_bStreaming && due(m_uiFrame) <= now)
            SendFrame(now);
        m_tpNextAlive = now + std::chrono::seconds(15);
        return;
    }
    if (now >= m_tpNextAlive)
    {
        SendBytes(Maintenance(SMaintenanceMessage::MMT_ALIVE));
        m_tpNextAlive = now + std::chrono::seconds(15);
    }
}

// One H.264-like frame in Annex B form: a key frame (SPS, PPS, IDR slice) once a second or when
// the server asked for one, else a P slice; the slice bytes are synthetic and never hold a start
// code. The frame goes out in fragments of at most the payload size with consecutive packet
// indices and one timestamp.
void CPeer::SendFrame(Clock::time_point now)
{
    (void)now;
    bool key = m_bKeyNext || m_uiFrame % static_cast<unsigned>(g_shape.m_iFps) == 0;
    unsigned long long timestamp = 1000000ULL + 1000000ULL * m_uiFrame / static_cast<unsigned>(g_shape.m_iFps);
    ++m_uiFrame;
    if (m_oOut.Pending() > MAX_BACKLOG)
    {
        ++g_counters.m_llFramesSkipped;
        m_bKeyNext = m_bKeyNext || key;
        return;
    }
    m_bKeyNext = false;
    static const char SPS[] = "\x00\x00\x00\x01\x67\x42\xC0\x1F\x8C\x8D\x40\x50\x1E\xD0\x0F\x08\x84\x6A";
    static const char PPS[] = "\x00\x00\x00\x01\x68\xCE\x3C\x80";
    static const char IDR[] = "\x00\x00\x00\x01\x65\x88\x84";
    static const char SLICE[] = "\x00\x00\x00\x01\x41\x9A\x02";
    std::string frame;
    size_t total = static_cast<size_t>(key ? g_shape.m_iKeyFrameBytes : g_shape.m_iFrameBytes);
    frame.reserve(total);
    if (key)
    {
        frame.append(SPS, sizeof(SPS) - 1);
        frame.append(PPS, sizeof(PPS) - 1);
        frame.append(IDR, sizeof(IDR) - 1);
    }
    else
        frame.append(SLICE, sizeof(SLICE) - 1);
    unsigned seed = static_cast<unsigned>(m_iDevice) * 2654435761u + m_uiFrame;
    while (frame.size() < total)
    {
        seed = seed * 1103515245u + 12345u;
        frame.push_back(static_cast<char>(1 + (seed >> 16) % 255));
    }
    std::string wire;
    long long framePayload = 0;
    size_t payload = static_cast<size_t>(g_shape.m_iPayload);
    for (size_t at = 0; at < frame.size(); at += payload)
    {
        size_t length = std::min(payload, frame.size() - at);
        unsigned flags = key ? FLAG_KEY : 0;
        if (at == 0)
            flags |= FLAG_FIRST | (key ? FLAG_PARAMETER_SETS : 0);
        if (at + length >= frame.size())
            flags |= FLAG_LAST;
        m_sPayload.assign(frame, at, length);
        SMediaPacket media;
        media.m_iDeviceID = m_iDevice;
        media.m_sctChannelType = SCT_VIDEO_STREAM;
        media.m_iChannelIndex = 0;
        media.m_uiPacketIndex = m_uiPacketIndex++;
        media.m_uiFlags = flags;
        media.m_ullTimestamp = timestamp;
        media.m_pPayload = &m_sPayload[0];
        media.m_iPayloadLength = static_cast<int>(length);
        SBinaryPacketFields packet;
        packet.m_bPayloadInside = true;
        if (!packet.AllocateMediaPacket(media))
            continue;
        wire += Frame(std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength)));
        ++g_counters.m_llPacketsSent;
        g_counters.m_llPayloadSent += static_cast<long long>(length);
        framePayload += static_cast<long long>(length);
    }
    m_dqFrames.emplace_back(m_ullAppended + wire.size(), framePayload);
    SendBytes(wire);
}

class CGenerator : public CLoadGenerator<CPeer>
{
public:
    // The peers tick at every round of the loop and stay listed once closed.
    CGenerator(const std::string& space, int threads) : CLoadGenerator(space, threads, {&g_counters, {}, false}) {}
};

// ---------------------------------------------------------------------------------------------
// Measurements.

struct SDiskUse
{
    unsigned long long m_ullMediaBytes = 0; // media files
    unsigned long long m_ullOtherBytes = 0; // ".mfd", ".mif", ".sig" and the rest of the sets
    unsigned long long m_ullLogBytes = 0;   // the server's logs, not counted as recorded
    int m_iMediaFiles = 0;
    unsigned long long Recorded() const { return m_ullMediaBytes + m_ullOtherBytes; }
};

bool EndsWith(const std::string& name, const char* ending)
{
    size_t length = std::strlen(ending);
    return name.size() >= length && name.compare(name.size() - length, length, ending) == 0;
}

// Anything of a recording's file set but its media file.
bool IsCompanion(const std::string& name)
{
    static const char* companions[] = {".mfd", ".mif", ".index", ".header", ".sig", ".partial", ".tmp"};
    for (const char* ending : companions)
        if (EndsWith(name, ending))
            return true;
    return false;
}

SDiskUse WalkRecordings(const std::string& root)
{
    SDiskUse use;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    {
        if (!it->is_regular_file(error))
            continue;
        unsigned long long size = it->file_size(error);
        if (error)
        {
            error.clear();
            continue;
        }
        std::string name = it->path().filename().string();
        // The server's daily logs ("...Log_<date>.txt") share the dated folders.
        if (EndsWith(name, ".txt"))
            use.m_ullLogBytes += size;
        else if (IsCompanion(name))
            use.m_ullOtherBytes += size;
        else
        {
            use.m_ullMediaBytes += size;
            ++use.m_iMediaFiles;
        }
    }
    return use;
}

// Bytes the process caused to be sent to storage (/proc/<pid>/io "write_bytes").
unsigned long long StorageWriteBytes(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string line;
    while (std::getline(io, line))
        if (line.compare(0, 12, "write_bytes:") == 0)
            return std::strtoull(line.c_str() + 12, nullptr, 10);
    return 0;
}

// CPU ticks of each thread of the process, by thread identifier, with the thread's name.
std::map<int, std::pair<std::string, unsigned long long>> ReadThreadTicks(pid_t pid)
{
    std::map<int, std::pair<std::string, unsigned long long>> threads;
    std::string folder = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
    {
        std::string tid = it->path().filename().string();
        std::ifstream stat(folder + "/" + tid + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        size_t open = line.find('(');
        size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> fields;
        std::string field;
        while (rest >> field)
            fields.push_back(field);
        if (fields.size() > 13)
            threads[std::atoi(tid.c_str())] = {line.substr(open + 1, close - open - 1),
                                               std::stoull(fields[11]) + std::stoull(fields[12])};
    }
    return threads;
}

// Busy and total jiffies of the whole machine.
struct SMachineCpu
{
    unsigned long long m_ullBusy = 0;
    unsigned long long m_ullTotal = 0;
};

SMachineCpu ReadMachineCpu()
{
    SMachineCpu cpu;
    std::ifstream stat("/proc/stat");
    std::string label;
    stat >> label;
    unsigned long long value = 0;
    for (int i = 0; i < 10 && stat >> value; ++i)
    {
        cpu.m_ullTotal += value;
        if (i != 3 && i != 4) // idle, iowait
            cpu.m_ullBusy += value;
    }
    return cpu;
}

double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// dd of the given volume into the folder; MB/s (1e6 bytes), or a negative value on failure.
double DiskRate(const std::string& folder, unsigned long long megabytes, const std::string& flags)
{
    std::string file = folder + "/dd_rate.bin";
    std::string command = "dd if=/dev/zero of='" + file + "' bs=1M count=" + std::to_string(megabytes) + " " +
                          flags + " 2>&1";
    Clock::time_point start = Clock::now();
    std::string output = Shell(command);
    double seconds = Seconds(Clock::now() - start);
    struct stat info{};
    bool written = stat(file.c_str(), &info) == 0 &&
                   static_cast<unsigned long long>(info.st_size) == (megabytes << 20);
    unlink(file.c_str());
    if (!written || seconds <= 0)
    {
        Say("  dd %s failed: %s\n", flags.c_str(), output.c_str());
        return -1;
    }
    return static_cast<double>(megabytes << 20) / 1e6 / seconds;
}

// Lines of the server's daily logs (in its data folder or, with recordings, in the dated folders
// of the recordings root) that hold the text.
std::string LogLines(const CServer& server, const std::string& root, const std::string& text)
{
    return Shell("find '" + server.Path("Data") + "' '" + root + "' -name 'DebugLog_*.txt' -exec grep -h -F '" + text +
                 "' {} +");
}

// The Warnings of lost recording packets: how many records (one per burst), and the largest
// running count of dropped packets they carry ("Dropped packets", the count when the burst
// began).
void CountLostPacketWarnings(const CServer& server, const std::string& root, long& records, long long& dropped)
{
    records = 0;
    dropped = 0;
    std::istringstream input(LogLines(server, root, TEXT_LOST_PACKETS));
    std::string line;
    while (std::getline(input, line))
    {
        ++records;
        size_t at = line.find("Dropped packets=\"");
        if (at != std::string::npos)
            dropped = std::max(dropped, std::strtoll(line.c_str() + at + 17, nullptr, 10));
    }
}

long CountLines(const std::string& text)
{
    return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

bool OnTmpfs(const std::string& folder)
{
    struct statfs info{};
    return statfs(folder.c_str(), &info) == 0 && info.f_type == 0x01021994;
}

// ---------------------------------------------------------------------------------------------

bool Run()
{
    const int devices = static_cast<int>(std::max(1L, Option("devices", 100)));
    const int monitors = static_cast<int>(std::max(1L, std::min<long>(Option("monitors", 1), devices)));
    const long kbps = std::max(1L, Option("kbps", 2000));
    const int window = static_cast<int>(std::max(1L, Option("seconds", 30)));
    g_shape.m_iFps = static_cast<int>(std::max(1L, Option("fps", 25)));
    g_shape.m_iBitrate = static_cast<int>(std::min(2000000L, kbps) * 1000);
    g_shape.m_iPayload = static_cast<int>(std::min(1400L, std::max(64L, Option("payload", 1400))));
    g_shape.m_bStreamAlways = TextOption("stream", "command") == "always";
    // A second of media: one key frame of a fifth of the second's bytes, the rest in P frames.
    const long bytesPerSecond = kbps * 1000 / 8;
    g_shape.m_iKeyFrameBytes = static_cast<int>(std::max(64L, bytesPerSecond / 5));
    g_shape.m_iFrameBytes = g_shape.m_iFps > 1
                                ? static_cast<int>(std::max(16L, (bytesPerSecond - g_shape.m_iKeyFrameBytes) /
                                                                     (g_shape.m_iFps - 1)))
                                : 0;

    // The recordings root: a folder of its own on a real disk.
    std::string parent = TextOption("root", "/tmp");
    std::string pattern = parent + "/vuz_recordload_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
    {
        Say("cannot make a folder under %s\n", parent.c_str());
        return false;
    }
    std::string root(buffer.data());
    struct SCleanup
    {
        std::string m_sRoot;
        bool m_bKeep;
        ~SCleanup()
        {
            std::error_code error;
            if (!m_bKeep)
                std::filesystem::remove_all(m_sRoot, error);
        }
    } cleanup{root, Option("keep", 0) != 0};
    if (OnTmpfs(root))
        Say("warning: %s is on tmpfs; the disk figures mean nothing there\n", root.c_str());

    Say("== recording: %d devices of %ld kbit/s (%d fps, key frame %d bytes, P frame %d bytes, packets of up to %d "
        "bytes), %d monitor(s), ring %ld bytes, format %s, root %s; load average %.1f\n",
        devices, kbps, g_shape.m_iFps, g_shape.m_iKeyFrameBytes, g_shape.m_iFrameBytes, g_shape.m_iPayload, monitors,
        Option("buffer", 67108864), TextOption("format", "raw").c_str(), root.c_str(), LoadAverage());

    CServer server;
    if (!server.Start(Settings(devices, monitors, root)))
    {
        Say("server: did not start\n");
        return false;
    }
    Say("server.pid: %d\n", static_cast<int>(server.Pid()));
    CGenerator generator(server.Namespace(), static_cast<int>(std::max(1L, Option("threads", 2))));
    for (int i = 0; i < devices; ++i)
        generator.Add([i]() { return std::unique_ptr<CPeer>(new CPeer(CPeer::DEVICE, FIRST_DEVICE + i, 0)); });
    if (!WaitFor([&]() { return g_counters.m_iConnected >= devices; }, 30))
        Say("  only %d of %d devices connected\n", g_counters.m_iConnected.load(), devices);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int i = 0; i < monitors; ++i)
        generator.Add([i]() { return std::unique_ptr<CPeer>(new CPeer(CPeer::MONITOR, 0, i)); });
    if (!WaitFor([&]() { return g_counters.m_iLoggedIn >= monitors; }, 30))
        Say("  only %d of %d monitors logged in\n", g_counters.m_iLoggedIn.load(), monitors);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    long long payloadBeforeRecording = g_counters.m_llPayloadSent;
    long long deliveredBeforeRecording = g_counters.m_llPayloadDelivered;

    // Every device's recording, asked by its monitor.
    Clock::time_point asked = Clock::now();
    generator.ForEachPeer([devices, monitors](CPeer& peer) {
        if (peer.m_eRole != CPeer::MONITOR)
            return;
        std::string commands;
        for (int i = peer.m_iUser; i < devices; i += monitors)
            commands += RecordingCommand(true, FIRST_DEVICE + i, 0);
        peer.SendBytes(commands);
    });
    // Each start announces the whole list: many devices take longer than a few seconds.
    const int startDeadline = std::max(20, devices / 10);
    bool listed = WaitFor(
        [&]() { return static_cast<int>(g_recordings.Count()) + g_counters.m_iRejectedStarts >= devices; },
        startDeadline);
    double startSeconds = Seconds(Clock::now() - asked);
    WaitFor([&]() { return g_counters.m_iStreaming >= devices; }, listed ? 5 : 1);
    Say("start.recordings_listed: %zu of %d in %.2f s (status messages %d)\n", g_recordings.Count(), devices,
        startSeconds, g_counters.m_iStatusMessages.load());
    Say("start.devices_streaming: %d (Start Streaming commands seen %d)\n", g_counters.m_iStreaming.load(),
        g_counters.m_iStartStreamingSeen.load());
    Say("start.rejected: %d\n", g_counters.m_iRejectedStarts.load());

    // Warm-up, then the measured window.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    SDiskUse disk0 = WalkRecordings(root);
    // Bursts of lost packets before the window (while the recordings were starting) and in it.
    long lostRecords0 = 0;
    long long lostPackets0 = 0;
    CountLostPacketWarnings(server, root, lostRecords0, lostPackets0);
    long long payload0 = g_counters.m_llPayloadSent;
    long long delivered0 = g_counters.m_llPayloadDelivered;
    long long packets0 = g_counters.m_llPacketsSent;
    long long skipped0 = g_counters.m_llFramesSkipped;
    unsigned long long io0 = StorageWriteBytes(server.Pid());
    SMachineCpu machine0 = ReadMachineCpu();
    double self0 = ProcessCpuSeconds();
    double load0 = LoadAverage();
    auto threads0 = ReadThreadTicks(server.Pid());
    SCpuSpan span;
    span.Begin(server);
    // Growth of the files second by second: the slowest second shows a stalled storage thread.
    double slowest = -1;
    double fastest = 0;
    unsigned long long previous = disk0.Recorded();
    Clock::time_point tick = span.m_tpStart;
    for (int second = 0; second < window; ++second)
    {
        tick += std::chrono::seconds(1);
        std::this_thread::sleep_until(tick);
        if (!server.Running())
        {
            Say("server: ended during the window\n");
            break;
        }
        SDiskUse now = WalkRecordings(root);
        unsigned long long bytes = now.Recorded();
        double rate = static_cast<double>(bytes - std::min(bytes, previous)) / 1e6;
        previous = bytes;
        slowest = slowest < 0 ? rate : std::min(slowest, rate);
        fastest = std::max(fastest, rate);
    }
    double elapsed = Seconds(Clock::now() - span.m_tpStart);
    double serverCpu = span.CpuSeconds(server);
    SProcessFigures during = server.Figures();
    auto threads1 = ReadThreadTicks(server.Pid());
    SDiskUse disk1 = WalkRecordings(root);
    long lostRecords1 = 0;
    long long lostPackets1 = 0;
    CountLostPacketWarnings(server, root, lostRecords1, lostPackets1);
    unsigned long long io1 = StorageWriteBytes(server.Pid());
    SMachineCpu machine1 = ReadMachineCpu();
    double self1 = ProcessCpuSeconds();
    double load1 = LoadAverage();
    long long payload = g_counters.m_llPayloadSent - payload0;
    long long deliveredInWindow = g_counters.m_llPayloadDelivered - delivered0;
    long long packets = g_counters.m_llPacketsSent - packets0;

    // The devices halt; what they queued goes out, and the server files what it received before
    // the recordings stop, so that the files can be held against what was delivered.
    g_bHalted = true;
    Clock::time_point halted = Clock::now();
    auto unsent = [&]() {
        unsigned long long total = 0;
        generator.ForEachPeer([&total](CPeer& peer) {
            if (peer.m_eRole == CPeer::DEVICE)
                total += peer.Unsent();
        });
        return total;
    };
    bool drained = WaitFor([&]() { return unsent() == 0; }, 60);
    unsigned long long settled = WalkRecordings(root).Recorded();
    for (int still = 0, round = 0; still < 2 && round < 120; ++round)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        unsigned long long now = WalkRecordings(root).Recorded();
        still = now == settled ? still + 1 : 0;
        settled = now;
    }
    double drainSeconds = Seconds(Clock::now() - halted);

    // Stop every listed recording.
    std::multimap<int, int> listedRecordings = g_recordings.Copy();
    int stopsSent = static_cast<int>(listedRecordings.size());
    generator.ForEachPeer([&listedRecordings, monitors](CPeer& peer) {
        if (peer.m_eRole != CPeer::MONITOR)
            return;
        std::string commands;
        for (const auto& entry : listedRecordings)
            if ((entry.first - FIRST_DEVICE) % monitors == peer.m_iUser)
                commands += RecordingCommand(false, entry.first, entry.second);
        peer.SendBytes(commands);
    });
    Clock::time_point stopAsked = Clock::now();
    bool emptied = WaitFor([&]() { return g_recordings.Count() == 0; }, stopsSent > 0 ? startDeadline : 1);
    double stopSeconds = Seconds(Clock::now() - stopAsked);
    WaitFor([&]() { return g_counters.m_iStreaming == 0; }, stopsSent > 0 ? 5 : 1);
    int stillStreaming = g_counters.m_iStreaming;
    long long payloadAll = 0;
    // Devices that were never asked to stop end here, so that nothing more arrives.
    generator.ForEachPeer([](CPeer& peer) {
        if (peer.m_eRole == CPeer::DEVICE)
            peer.Close(false);
    });
    payloadAll = g_counters.m_llPayloadSent - payloadBeforeRecording;
    long long deliveredAll = g_counters.m_llPayloadDelivered - deliveredBeforeRecording;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int closedByServer = g_counters.m_iClosedByServer;
    long lostRecords = 0;
    long long lostPackets = 0;
    CountLostPacketWarnings(server, root, lostRecords, lostPackets);
    long stitcherGaps = CountLines(LogLines(server, root, TEXT_STITCHER_GAP));
    long savedPackets = CountLines(LogLines(server, root, TEXT_SAVED_PACKET));
    bool clean = server.Stop();
    SDiskUse diskEnd = WalkRecordings(root);

    Say("stop.sent: %d, recordings listed afterwards: %zu (%s in %.2f s), rejected: %d\n", stopsSent,
        g_recordings.Count(), emptied ? "emptied" : "not emptied", stopSeconds, g_counters.m_iRejectedStops.load());
    Say("stop.devices_still_streaming: %d (Stop Streaming commands seen %d)\n", stillStreaming,
        g_counters.m_iStopStreamingSeen.load());

    const double mb = 1e6;
    double offered = static_cast<double>(payload) / elapsed / mb;
    double delivered = static_cast<double>(deliveredInWindow) / elapsed / mb;
    double recorded = static_cast<double>(disk1.Recorded() - disk0.Recorded()) /
                      elapsed / mb;
    double storage = static_cast<double>(io1 - io0) / elapsed / mb;
    Say("window.seconds: %.1f\n", elapsed);
    Say("window.offered_MBps: %.2f (%.1f Mbit/s, %.0f packets/s; frames not sent, device output backed up: %lld)\n",
        offered, offered * 8, static_cast<double>(packets) / elapsed, g_counters.m_llFramesSkipped - skipped0);
    Say("window.delivered_MBps: %.2f (media the devices' sockets took)\n", delivered);
    Say("window.recorded_MBps: %.2f (%.1f Mbit/s; the file sets grew by this much, media and companions)\n", recorded,
        recorded * 8);
    Say("window.recorded_MBps_per_second: slowest %.2f, fastest %.2f\n", slowest < 0 ? 0.0 : slowest, fastest);
    Say("window.server_storage_write_MBps: %.2f (/proc io write_bytes: pages the server dirtied for storage)\n", storage);
    double cpuPercent = 100.0 * serverCpu / elapsed;
    Say("window.server_cpu_percent_of_core: %.1f (threads %d, rss %ld KB)\n", cpuPercent, during.m_iThreads,
        during.m_lRssKB);
    std::string perThread;
    int index = 0;
    for (const auto& thread : threads1)
    {
        auto before = threads0.find(thread.first);
        unsigned long long ticks = thread.second.second - (before != threads0.end() ? before->second.second : 0);
        double percent = 100.0 * static_cast<double>(ticks) / sysconf(_SC_CLK_TCK) / elapsed;
        ++index;
        if (percent >= 0.5)
        {
            char text[96];
            std::snprintf(text, sizeof(text), "%s%s#%d %.1f", perThread.empty() ? "" : ", ",
                          thread.second.first.c_str(), index, percent);
            perThread += text;
        }
    }
    Say("window.server_threads_percent_of_core: %s (#: thread in the order of creation)\n", perThread.c_str());
    Say("window.server_cpu_percent_of_core_per_recorded_Mbps: %.3f\n",
        recorded > 0 ? cpuPercent / (recorded * 8) : 0.0);
    double machineBusy = machine1.m_ullTotal > machine0.m_ullTotal
                             ? 100.0 * static_cast<double>(machine1.m_ullBusy - machine0.m_ullBusy) /
                                   static_cast<double>(machine1.m_ullTotal - machine0.m_ullTotal)
                             : 0.0;
    Say("window.machine_busy_percent: %.1f of %ld CPUs; load average %.1f -> %.1f; generator %.1f%% of a core\n",
        machineBusy, sysconf(_SC_NPROCESSORS_ONLN), load0, load1, 100.0 * (self1 - self0) / elapsed);

    Say("drain.seconds: %.1f (devices halted until their output was sent%s and the files stopped growing)\n",
        drainSeconds, drained ? "" : ", which it was not");

    // What the devices delivered while they were asked to stream against what the files hold.
    // Raw files hold the frames byte for byte, so the difference is what got lost; a frame loses
    // all of it when one of its packets is missing.
    long long missing = deliveredAll - static_cast<long long>(diskEnd.m_ullMediaBytes);
    bool countsMissing = TextOption("format", "raw") == "raw" && !g_shape.m_bStreamAlways;
    Say("total.media_files: %d, media bytes %llu, companion bytes %llu (server logs beside them: %llu bytes)\n",
        diskEnd.m_iMediaFiles, diskEnd.m_ullMediaBytes, diskEnd.m_ullOtherBytes, diskEnd.m_ullLogBytes);
    Say("total.sent_payload_bytes: %lld (media bytes / sent: %.3f%%%s)\n", payloadAll,
        payloadAll > 0 ? 100.0 * static_cast<double>(diskEnd.m_ullMediaBytes) / static_cast<double>(payloadAll)
                       : 0.0,
        g_shape.m_bStreamAlways ? "; streams ran before and after the recordings" : "");
    Say("total.delivered_payload_bytes: %lld\n", deliveredAll);
    if (countsMissing)
    {
        Say("total.missing_media_bytes: %lld (delivered and not in the files; about %.1f frames of %d bytes)\n", missing,
            static_cast<double>(missing) / (static_cast<double>(kbps * 1000 / 8) / g_shape.m_iFps),
            static_cast<int>(kbps * 1000 / 8 / g_shape.m_iFps));
    }
    Say("dropped.warnings: %ld \"%s\" records (one per burst); running count at the last burst's start: %lld\n",
        lostRecords, TEXT_LOST_PACKETS, lostPackets);
    Say("dropped.window_warnings: %ld records began in the measured window (%ld before it, while the recordings "
        "started and warmed up)\n",
        lostRecords1 - lostRecords0, lostRecords0);
    Say("dropped.stitcher_gaps: %ld \"%s\" records (a recorded stream missed packets)\n", stitcherGaps,
        TEXT_STITCHER_GAP);
    Say("log.saved_packets_taken: %ld \"%s\" records (the binary packets pool ran dry)\n", savedPackets,
        TEXT_SAVED_PACKET);
    Say("server.stopped_cleanly: %s; closed by server %d, connect failures %d, malformed frames %lld\n",
        clean ? "yes" : "no", closedByServer, g_counters.m_iConnectFailures.load(),
        g_counters.m_llMalformed.load());

    // The disk's sequential rate for the same volume, on the same file system.
    unsigned long long volume = (diskEnd.Recorded() + (1u << 20) - 1) >> 20;
    volume = std::max<unsigned long long>(volume, 64);
    double direct = DiskRate(root, volume, "oflag=direct");
    double synced = DiskRate(root, volume, "conv=fdatasync");
    Say("dd.volume_MB: %llu\n", volume);
    Say("dd.direct_MBps: %.1f\n", direct);
    Say("dd.fdatasync_MBps: %.1f\n", synced);
    if (direct > 0 && synced > 0)
        Say("recorded_vs_dd_percent: %.1f of direct, %.1f of fdatasync (the offered load was %.1f%% of direct)\n",
            100.0 * recorded / direct, 100.0 * recorded / synced, 100.0 * offered / direct);

    // The figures of the recording ceiling, each against its peer in this run.
    Say("result.offered_MBps: %.2f\n", offered);
    if (direct > 0 && synced > 0)
    {
        Say("result.recorded_vs_dd: %.3f (recorded %.2f MB/s / dd direct %.1f MB/s; goal >= 0.5 at 250 MB/s offered; "
            "at most %.3f at this load)\n",
            recorded / direct, recorded, direct, offered / direct);
        Say("result.recorded_vs_dd_fdatasync: %.3f (dd with fdatasync %.1f MB/s; at most %.3f at this load)\n",
            recorded / synced, synced, offered / synced);
    }
    Say("result.recorded_vs_delivered: %.3f (window)\n", delivered > 0 ? recorded / delivered : 0.0);
    if (countsMissing)
        Say("result.media_missing_bytes: %lld (goal 0 at 125 MB/s offered); ring drops (count at the last burst) "
            "%lld, stitcher gaps %ld\n",
            missing, lostPackets, stitcherGaps);
    return clean;
}

} // namespace

int main(int argc, char** argv)
{
    if (!ReadOptions(argc, argv, 1,
                     "usage: %s [devices=100] [kbps=2000] [seconds=30] [monitors=1] [buffer=67108864] [format=raw] "
                     "[root=/tmp] [name=value ...]\n"))
        return 2;
    signal(SIGPIPE, SIG_IGN);
    Say("machine: %ld CPUs, load average %.1f\n", sysconf(_SC_NPROCESSORS_ONLN), LoadAverage());
    return Run() ? 0 : 1;
}
