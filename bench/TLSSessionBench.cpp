// Full TLS 1.0 handshakes per second and bulk throughput of our server session, against
// openssl s_server with the same key, certificate and suite, both driven in the same run by
// the same client, openssl s_time:
//
//   scripts/bench TLSSessionBench
//
// Handshakes: `s_time -new` (a new connection and a full handshake each time, nothing sent).
// Throughput: `s_time -new -www /bulk.bin`, a page of kPageBytes fetched per connection, so
// the handshake is a small part of each connection. Our server runs on its own thread over a
// plain loopback socket: one connection at a time, as s_time makes them; it answers the
// request line with a short HTTP header and the page, as s_server -WWW does. Key: RSA of the
// argument's size (2048, and 4096 as the server generates for itself), made by the openssl
// command. The machine is shared, so each benchmark alternates the two servers for kRounds
// rounds and reports the best round of each and their ratio (ours / OpenSSL).
//
// OpenSSL 3 refuses a TLS 1.0 server without secure renegotiation unless told otherwise;
// s_time has no option for it, so it runs with a small configuration file that allows it
// (and security level 0 for the TLS 1.0 suite), the equivalent of s_client's
// -legacy_server_connect and @SECLEVEL=0.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "Support/ReservedPort.h"
#include "Support/SocketSessionSupport.h"
#include "Security/DEREncoding.h"
#include "Security/TLSServerCredentials.h"

using namespace tlstest;

namespace
{
constexpr size_t kPageBytes = 64u << 20;
constexpr int kSeconds = 3;
constexpr int kRounds = 3;

struct SBenchFiles
{
    std::string m_sFolder;
    bool m_bReady = false;

    // The files for one key size; made on first use. Makes that key's pair current.
    static SBenchFiles& Get(int bits)
    {
        static SBenchFiles files2048(2048), files4096(4096);
        SBenchFiles& files = bits == 4096 ? files4096 : files2048;
        CTLSServerCredentials::SetCurrent(files.m_spCredentials);
        return files;
    }
    std::string Path(const char* name) const { return m_sFolder + "/" + name; }
    ~SBenchFiles()
    {
        if (!m_sFolder.empty() && std::system(("rm -rf " + m_sFolder).c_str()) != 0)
            std::fprintf(stderr, "cannot remove %s\n", m_sFolder.c_str());
    }

private:
    std::shared_ptr<const CTLSServerCredentials> m_spCredentials;

    explicit SBenchFiles(int kKeyBits)
    {
        char pattern[] = "/tmp/vuz_tls_bench_XXXXXX";
        if (!mkdtemp(pattern))
            return;
        m_sFolder = pattern;
        const std::string d = m_sFolder;
        m_bReady = std::system(("openssl req -x509 -newkey rsa:" + std::to_string(kKeyBits) +
                                " -nodes -sha256 -days 2 -subj /CN=localhost -keyout " + d + "/key.pem -out " + d +
                                "/cert.pem >/dev/null 2>&1")
                                   .c_str()) == 0;
        std::ofstream page(d + "/bulk.bin", std::ios::binary);
        std::string chunk(1 << 20, 'v');
        for (size_t i = 0; i < kPageBytes / chunk.size(); ++i)
            page.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        std::ofstream conf(d + "/client.cnf");
        conf << "openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n[ssl_sect]\n"
                "system_default = system_default_sect\n[system_default_sect]\n"
                "Options = UnsafeLegacyServerConnect\nCipherString = DEFAULT:@SECLEVEL=0\nMinProtocol = TLSv1\n";
        std::string error;
        std::ifstream c(d + "/cert.pem"), k(d + "/key.pem");
        std::string certText((std::istreambuf_iterator<char>(c)), std::istreambuf_iterator<char>());
        std::string keyText((std::istreambuf_iterator<char>(k)), std::istreambuf_iterator<char>());
        auto credentials = CTLSServerCredentials::FromPEM(certText, keyText, error);
        m_bReady = m_bReady && credentials != nullptr;
        m_spCredentials = credentials;
    }
};

// Our server: serves connections one after another until stopped.
class COurServer
{
public:
    COurServer() : m_bStop(false), m_tThread([this]() { Loop(); }) {}
    ~COurServer()
    {
        m_bStop = true;
        m_tThread.join();
    }
    int Port() const { return m_lListener.Port(); }

private:
    void Loop()
    {
        const std::string header = "HTTP/1.0 200 ok\r\nContent-type: text/plain\r\n\r\n";
        std::string page(kPageBytes, 'v');
        while (!m_bStop)
        {
            int fd = m_lListener.Accept(100);
            if (fd < 0)
                continue;
            CSocketSession server(fd, true);
            std::string request;
            while (!server.Ended() && !m_bStop)
            {
                request += server.Pump(100);
                if (request.find("\r\n\r\n") != std::string::npos)
                {
                    server.Session().Send(header.data(), static_cast<int>(header.size()), nullptr);
                    for (size_t done = 0; done < page.size(); done += 1 << 20)
                        server.Session().Send(page.data() + done, 1 << 20, nullptr);
                    break;
                }
            }
            // The reader over the session closes the connection when the session goes.
        }
    }

    CListener m_lListener;
    std::atomic<bool> m_bStop;
    std::thread m_tThread;
};

// Runs s_time against the port; connections per second and bytes per connection.
bool RunSTime(const SBenchFiles& files, int port, const char* cipher, bool bulk, double& perSecond,
              double& bytesPerConnection)
{
    std::string command = "OPENSSL_CONF=" + files.Path("client.cnf") +
                          " openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -tls1 -cipher " +
                          cipher + ":@SECLEVEL=0 -time " + std::to_string(kSeconds) +
                          (bulk ? " -www /bulk.bin" : "") + " 2>&1";
    const auto start = std::chrono::steady_clock::now();
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return false;
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
        output.append(buffer, n);
    pclose(p);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // "N connections in T real seconds, B bytes read per connection"; T is whole seconds,
    // too coarse for a few long connections, so the run's own wall time is used.
    std::smatch m;
    std::regex line("([0-9]+) connections in ([0-9.]+) real seconds, ([0-9]+) bytes read per connection");
    if (!std::regex_search(output, m, line))
    {
        std::fprintf(stderr, "s_time: %s\n", output.c_str());
        return false;
    }
    perSecond = std::stod(m[1]) / elapsed;
    bytesPerConnection = std::stod(m[3]);
    return true;
}

// openssl s_server with the same key and suite, serving the page from its folder.
class COpenSSLServer
{
public:
    COpenSSLServer(const SBenchFiles& files, const char* cipher)
        : m_iPort(m_rpPort.Port()),
          m_cpProcess({"sh", "-c",
                       "cd " + files.m_sFolder + " && exec openssl s_server -accept 127.0.0.1:" +
                           std::to_string(m_iPort) + " -tls1 -cipher " + cipher +
                           ":@SECLEVEL=0 -cert cert.pem -key key.pem -WWW -quiet"})
    {
        int fd = ConnectLoopback(m_iPort, 10000);
        if (fd >= 0)
            ::close(fd);
    }
    int Port() const { return m_iPort; }

private:
    testsupport::CReservedPort m_rpPort;
    int m_iPort;
    CChildProcess m_cpProcess;
};

// Alternates our server and s_server; the best round of each.
void Compare(benchmark::State& state, bool bulk)
{
    const int bits = static_cast<int>(state.range(0));
    SBenchFiles& files = SBenchFiles::Get(bits);
    if (!files.m_bReady)
        return state.SkipWithError("no key");
    const char* cipher = "AES128-SHA";
    double ours = 0, theirs = 0;
    for (auto _ : state)
    {
        COurServer our;
        COpenSSLServer openssl(files, cipher);
        for (int round = 0; round < kRounds; ++round)
        {
            double perSecond = 0, bytes = 0;
            if (!RunSTime(files, our.Port(), cipher, bulk, perSecond, bytes))
                return state.SkipWithError("s_time failed against our server");
            ours = std::max(ours, bulk ? perSecond * bytes / 1e6 : perSecond);
            if (!RunSTime(files, openssl.Port(), cipher, bulk, perSecond, bytes))
                return state.SkipWithError("s_time failed against s_server");
            theirs = std::max(theirs, bulk ? perSecond * bytes / 1e6 : perSecond);
        }
    }
    const char* unit = bulk ? "MB/s" : "handshakes/s";
    state.counters[std::string("ours ") + unit] = ours;
    state.counters[std::string("openssl ") + unit] = theirs;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

void BM_Handshakes(benchmark::State& state)
{
    Compare(state, false);
}

void BM_Bulk_AES128(benchmark::State& state)
{
    Compare(state, true);
}

} // namespace

BENCHMARK(BM_Handshakes)->Arg(2048)->Arg(4096)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Bulk_AES128)->Arg(2048)->Iterations(1)->Unit(benchmark::kSecond);
