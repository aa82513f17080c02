// Load generator for block file transfers: starts VUZ_Server in a network namespace of its own,
// stores a file of random bytes in its recordings, fetches it over the loopback TCP port 12654
// with a receiver written here (the request for the file, block acknowledgements, chunk requests
// for what is missing, a SHA-256 of the result) and copies the same file with socat over the
// loopback of the same namespace for comparison.
//
//   bench_FileTransferLoad [name=value ...]
//     mb=200         file size in megabytes (10^6 bytes)
//     runs=1         transfers through the server (the best and the median are printed)
//     socat=1        0: no socat copy
//     root=<folder>  where the stored file and socat's copy go (default /tmp)
//     server=<path>  runs another build of the program
//     logs=<folder>  keeps the server's data folder and output
//     perf=<file>    records the server's profile over the transfers (perf record -g)
// Figures are printed as "name: value" lines; the exit status is 0 when every transfer arrived
// whole and the server stopped cleanly.

#include <nettle/sha2.h>
#include <poll.h>
#include <sys/resource.h>
#include <zlib.h>

#include <random>

#include "Data/SyncXML.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Storage/FileUploadTestSupport.h"

#include "LoadSupport.h"

namespace
{

using namespace loadbench;
typedef SBinaryPacketFields SBPF;

const char DIRECTORY[] = "2026/12 December/15";
const char NAME[] = "10_00_00_0001_1.raw";
const char DESCRIPTION[] = "<vuz:MediaFileDescription xmlns:vuz=\"http://www.zededer.com/vuz\">"
                           "<vuz:DeviceID>0</vuz:DeviceID></vuz:MediaFileDescription>";

std::string Parameters(const std::string& recordings)
{
    // Peers that name no user read files of no device at the passive level.
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(true);
    tables.SetDefaultAccessLevel(EDAL_LEVEL_PASSIVE);
    CMediaRecorderConfiguration recorder;
    recorder.SetRootDir(std::wstring(recordings.begin(), recordings.end()));
    recorder.m_bDeleteOldFiles = false;
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    recorder.ToXML(root);
    return XMLText(document);
}

std::string Hex(const unsigned char* digest, size_t size)
{
    std::string text;
    char two[3];
    for (size_t i = 0; i < size; ++i)
    {
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        text += two;
    }
    return text;
}

std::string Sha256(const char* data, size_t size)
{
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, size, reinterpret_cast<const uint8_t*>(data));
    unsigned char digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof(digest), digest);
    return Hex(digest, sizeof(digest));
}

unsigned int U32(const unsigned char* at)
{
    return static_cast<unsigned int>(at[0]) | static_cast<unsigned int>(at[1]) << 8 |
           static_cast<unsigned int>(at[2]) << 16 | static_cast<unsigned int>(at[3]) << 24;
}

unsigned long long U64(const unsigned char* at)
{
    return static_cast<unsigned long long>(U32(at)) | static_cast<unsigned long long>(U32(at + 4)) << 32;
}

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
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Received blocks acknowledged in one packet at most (fewer when the socket runs dry).
const size_t ACK_BATCH = 32;

// What one fetch through the server did.
struct SFetch
{
    bool m_bComplete = false;
    double m_dSeconds = 0;
    std::string m_sSha256;
    long long m_llDataPackets = 0;
    long long m_llBadBlocks = 0;
    long long m_llAckPackets = 0;
    long long m_llChunkRequests = 0;
    long long m_llRepeatedRequests = 0;
    long long m_llBlocksSent = 0;
    double m_dCpuSeconds = 0; // the receiver's own
};

// The receiving side of one node transfer over a TCP connection: every data block is checked
// (CRC-32, bounds) and written at its offset; the blocks of each read from the socket are
// acknowledged together in one acknowledgement list; a blocks-sent packet is answered with a
// chunk request for the first missing range; a second without data repeats the file request.
SFetch Fetch(unsigned long long size, unsigned int token, std::string& data)
{
    SFetch fetch;
    data.assign(size, '\0');
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(TCP_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        Say("fetch: cannot connect (%s)\n", std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return fetch;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = L"Fetcher";
    attributes.m_wsVersion = L"1.0";
    attributes.m_etlpTransportProtocol = ETLP_TCP;
    attributes.m_iDisconnectionTime = 60;
    std::wstring directory(DIRECTORY, DIRECTORY + std::strlen(DIRECTORY));
    std::wstring name(NAME, NAME + std::strlen(NAME));
    auto start = Clock::now();
    if (!SendAll(fd, Frame(Text(attributes))) ||
        !SendAll(fd, uploadtest::Frame(uploadtest::FileRequest(directory, name, token))))
    {
        close(fd);
        return fetch;
    }

    uploadtest::CRanges ranges;
    std::vector<char> buffer(4 << 20);
    size_t filled = 0;
    std::vector<unsigned long long> acks;
    auto lastData = Clock::now();
    auto deadline = Clock::now() + std::chrono::seconds(Option("limit", 300));
    bool ended = false;
    bool drained = false;
    while (!ended && Clock::now() < deadline)
    {
        // Reads go on without waiting while the socket holds data.
        int polled = 1;
        if (drained)
        {
            pollfd ready{fd, POLLIN, 0};
            polled = poll(&ready, 1, 1000);
        }
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled == 0)
        {
            // Nothing for a second: the request goes again for the first missing range.
            unsigned long long offset = 0;
            unsigned long long length = 0;
            if (Clock::now() - lastData > std::chrono::seconds(1) && ranges.FirstMissing(size, offset, length))
            {
                ++fetch.m_llRepeatedRequests;
                SendAll(fd, uploadtest::Frame(uploadtest::FileRequest(directory, name, token, static_cast<int>(offset),
                                                                       static_cast<int>(length))));
            }
            continue;
        }
        ssize_t n = recv(fd, buffer.data() + filled, buffer.size() - filled, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        drained = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (drained)
            n = 0;
        else if (n <= 0)
        {
            Say("fetch: the server closed the connection\n");
            break;
        }
        filled += static_cast<size_t>(n);
        size_t at = 0;
        bool askRest = false;
        while (filled - at >= 8)
        {
            const unsigned char* head = reinterpret_cast<const unsigned char*>(buffer.data() + at);
            if (std::memcmp(head, "\x01\x2A\x53\xE8", 4) != 0)
            {
                Say("fetch: stray bytes from the server\n");
                ended = true;
                break;
            }
            size_t length = U32(head + 4);
            if (filled - at - 8 < length)
                break;
            const unsigned char* packet = head + 8;
            at += 8 + length;
            if (length < 9 || std::memcmp(packet, "VUZ", 3) != 0 || U32(packet + 5) != token)
                continue; // XML messages and other transfers
            int type = packet[3];
            if (type == SBPF::BPT_FILE_TRANSFER_ERROR)
            {
                Say("fetch: file error packet\n");
                ended = true;
                break;
            }
            if (type == SBPF::BPT_NODE_BLOCKS_SENT)
            {
                ++fetch.m_llBlocksSent;
                askRest = true;
                continue;
            }
            if (type != SBPF::BPT_NODE_FILE_BLOCK || length < 25)
                continue;
            ++fetch.m_llDataPackets;
            unsigned long long offset = U64(packet + 9);
            unsigned int crc = U32(packet + 17);
            size_t payload = U32(packet + 21);
            if (payload == 0)
                continue;
            if (payload != length - 25 || offset > size || size - offset < payload ||
                crc != static_cast<unsigned int>(crc32(0L, packet + 25, static_cast<uInt>(payload))))
            {
                ++fetch.m_llBadBlocks;
                continue;
            }
            std::memcpy(&data[offset], packet + 25, payload);
            ranges.Add(offset, payload);
            acks.push_back(offset);
            lastData = Clock::now();
        }
        std::memmove(buffer.data(), buffer.data() + at, filled - at);
        filled -= at;
        // The blocks received, acknowledged together once the socket is drained or enough
        // of them wait.
        std::string answer;
        for (size_t first = 0; (drained || acks.size() >= ACK_BATCH) && first < acks.size(); first += 65535)
        {
            std::vector<unsigned long long> part(acks.begin() + static_cast<long>(first),
                                                 acks.begin() + static_cast<long>(std::min(acks.size(), first + 65535)));
            answer += uploadtest::Frame(part.size() == 1 ? uploadtest::AckPacket(token, part[0])
                                                         : uploadtest::AckListPacket(token, part));
            ++fetch.m_llAckPackets;
        }
        if (drained || acks.size() >= ACK_BATCH)
            acks.clear();
        unsigned long long offset = 0;
        unsigned long long length = 0;
        if (!ranges.FirstMissing(size, offset, length))
        {
            fetch.m_bComplete = true;
            ended = true;
        }
        else if (askRest)
        {
            ++fetch.m_llChunkRequests;
            answer += uploadtest::Frame(uploadtest::ChunkRequestPacket(token, offset, length));
        }
        if (!answer.empty() && !SendAll(fd, answer))
        {
            Say("fetch: cannot send to the server\n");
            break;
        }
    }
    fetch.m_dSeconds = Seconds(Clock::now() - start);
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    fetch.m_dCpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    close(fd);
    if (fetch.m_bComplete)
        fetch.m_sSha256 = Sha256(data.data(), data.size());
    return fetch;
}

// Runs the function on a thread inside the namespace.
void RunInside(const std::string& space, const std::function<void()>& function)
{
    std::thread thread([&]() {
        int fd = open(("/var/run/netns/" + space).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
            std::abort();
        close(fd);
        function();
    });
    thread.join();
}

// socat sends the file to a socat listener that writes it out, both in the namespace; the
// seconds from the sender's start to the listener's end, or a negative value.
double SocatCopy(const std::string& space, const std::string& file, const std::string& copy)
{
    std::string prefix = "ip netns exec " + space + " ";
    std::string listener = prefix + "socat -u TCP-LISTEN:23456,bind=127.0.0.1,reuseaddr OPEN:'" + copy +
                           "',creat,trunc & listener=$!; ";
    // The listener is up once its port answers.
    std::string wait = "for i in $(seq 100); do " + prefix +
                       "ss -ltn 2>/dev/null | grep -q ':23456 ' && break; sleep 0.05; done; ";
    std::string timed = "start=$(date +%s.%N); " + prefix + "socat -u OPEN:'" + file +
                        "' TCP:127.0.0.1:23456 && wait $listener && end=$(date +%s.%N) && "
                        "echo \"$end - $start\" | bc -l";
    std::string script = listener + wait + timed;
    // The script goes through a file: its quotes stay as written.
    std::string path = copy + ".sh";
    std::ofstream(path) << script << "\n";
    std::string result = Shell("bash '" + path + "' 2>&1");
    unlink(path.c_str());
    char* end = nullptr;
    double seconds = std::strtod(result.c_str(), &end);
    if (end == result.c_str() || seconds <= 0)
    {
        Say("socat: %s\n", result.c_str());
        return -1;
    }
    return seconds;
}

bool Run()
{
    unsigned long long size = static_cast<unsigned long long>(Option("mb", 200)) * 1000000ULL;
    int runs = static_cast<int>(std::max(1L, Option("runs", 1)));
    std::string base = TextOption("root", "/tmp");
    char pattern[4096];
    std::snprintf(pattern, sizeof(pattern), "%s/vuz_transfer_XXXXXX", base.c_str());
    if (!mkdtemp(pattern))
    {
        Say("cannot make a folder under %s\n", base.c_str());
        return false;
    }
    std::string folder = pattern;
    std::string recordings = folder + "/Recordings";
    std::string dated = recordings + "/" + DIRECTORY;
    std::string file = dated + "/" + NAME;
    Shell("mkdir -p '" + dated + "'");

    std::string bytes(size, '\0');
    {
        std::mt19937_64 rng(2026);
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8)
        {
            unsigned long long value = rng();
            std::memcpy(&bytes[i], &value, 8);
        }
        for (size_t i = bytes.size() & ~size_t(7); i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(rng());
    }
    std::string expected = Sha256(bytes.data(), bytes.size());
    {
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::ofstream(dated + "/10_00_00_0001_1.mfd") << DESCRIPTION;
    }
    bytes.clear();
    bytes.shrink_to_fit();
    Say("file: %llu bytes, sha256 %s\n", size, expected.c_str());

    CServer server;
    if (!server.Start(Parameters(recordings)))
    {
        Say("server: did not start\n");
        Shell("rm -rf '" + folder + "'");
        return false;
    }
    // perf=<file>: the server's profile over the transfers.
    pid_t perf = -1;
    std::string perfFile = TextOption("perf", std::string());
    if (!perfFile.empty())
    {
        std::string pid = std::to_string(server.Pid());
        perf = fork();
        if (perf == 0)
        {
            execlp("perf", "perf", "record", "-q", "-g", "-F", "4999", "-e", TextOption("perfevent", "cpu-clock").c_str(), "-p", pid.c_str(), "-o", perfFile.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    bool whole = true;
    std::vector<double> rates;
    std::string data;
    for (int run = 0; run < runs; ++run)
    {
        SFetch fetch;
        SCpuSpan cpu;
        cpu.Begin(server);
        RunInside(server.Namespace(), [&]() { fetch = Fetch(size, static_cast<unsigned int>(100 + run), data); });
        bool same = fetch.m_bComplete && fetch.m_sSha256 == expected;
        whole = whole && same;
        double rate = fetch.m_dSeconds > 0 ? static_cast<double>(size) / 1e6 / fetch.m_dSeconds : 0;
        Say("server run %d: %s in %.3f s, %.1f MB/s, receiver CPU %.2f s, server CPU %.2f s (data packets %lld, bad %lld, acknowledgement packets %lld, "
            "chunk requests %lld, blocks-sent %lld, repeated requests %lld)\n",
            run + 1, same ? "sha256 matches" : fetch.m_bComplete ? "SHA256 DIFFERS" : "INCOMPLETE",
            fetch.m_dSeconds, rate, fetch.m_dCpuSeconds, cpu.CpuSeconds(server), fetch.m_llDataPackets, fetch.m_llBadBlocks, fetch.m_llAckPackets,
            fetch.m_llChunkRequests, fetch.m_llBlocksSent, fetch.m_llRepeatedRequests);
        if (same)
            rates.push_back(rate);
    }
    data.clear();
    data.shrink_to_fit();
    if (perf > 0)
    {
        kill(perf, SIGINT);
        waitpid(perf, nullptr, 0);
    }

    double socatRate = 0;
    if (Option("socat", 1) != 0)
    {
        std::string copy = folder + "/socat_copy.raw";
        double seconds = SocatCopy(server.Namespace(), file, copy);
        std::string sum = Shell("sha256sum '" + copy + "' | cut -d' ' -f1");
        while (!sum.empty() && sum.back() == '\n')
            sum.pop_back();
        bool same = sum == expected;
        if (seconds > 0)
            socatRate = static_cast<double>(size) / 1e6 / seconds;
        Say("socat: %s in %.3f s, %.1f MB/s\n", same ? "sha256 matches" : "SHA256 DIFFERS", seconds, socatRate);
        if (!same)
            socatRate = 0;
        unlink(copy.c_str());
    }
    bool clean = server.Stop();
    Shell("rm -rf '" + folder + "'");

    std::sort(rates.begin(), rates.end());
    if (!rates.empty())
    {
        double best = rates.back();
        double median = rates[rates.size() / 2];
        Say("server_mb_per_s: %.1f (best of %zu; median %.1f)\n", best, rates.size(), median);
        if (socatRate > 0)
        {
            Say("socat_mb_per_s: %.1f\n", socatRate);
            Say("ratio_server_to_socat: %.3f (goal 0.5)\n", best / socatRate);
        }
    }
    return whole && clean;
}

} // namespace

int main(int argc, char** argv)
{
    if (!ReadOptions(argc, argv, 1,
                     "usage: %s [mb=200] [runs=1] [socat=1] [root=/tmp] [server=<path>] [logs=<folder>]\n"))
        return 2;
    signal(SIGPIPE, SIG_IGN);
    Say("machine: %ld CPUs, load average %.1f\n", sysconf(_SC_NPROCESSORS_ONLN), LoadAverage());
    return Run() ? 0 : 1;
}
