// HTTP requests per core: the server program's status page ("GET /") against nginx serving a file
// of the same bytes, each pinned to one core, driven by wrk on other cores over keep-alive
// connections, in the same run.
//
//   bench_HttpLoad [name=value ...]
//     runs=3          passes; each pass measures the server program, then nginx
//     seconds=10      wrk's measured window (after warmup=2 seconds of wrk not measured)
//     threads=2       wrk's threads (-t)
//     connections=32  wrk's connections (-c)
//     core=<n>        the core both servers are pinned to, one after the other (default: the last)
//     wrk_cores=a,b   the cores wrk is pinned to (default: the two before the server's core)
//     servers=vuz,nginx
//     syscalls=1      after each measured window, one more wrk window under "strace -c -f" of the
//                     server: its system calls per request (slow; the figures above stay clean)
//     perf=<file>     records the server program's profile over its windows (perf record -g), in
//                     <file>.<run>
//     path=/          the server program's page (nginx serves the bytes of its first answer)
//     auth=none       basic: every request names the user "bench" by a Basic Authorization header;
//                     cookie: by the session cookie of one login at "/userlogin" (the user is put
//                     in the server's access tables for the run)
//     server=<path>   runs another build of the server program
//     logs=<folder>   keeps the server program's data folder and output
//
// The server program runs as the other load generators run it (LoadSupport.h: a network namespace
// of its own, its own data folder, the connection limits off); it is started with the benchmark's
// main thread pinned to the core, so that every thread it makes stays there. nginx (nginx-light,
// one process: master_process off, access log off, keep-alive without a request limit; its
// configuration and the page in a scratch folder) runs in the same namespace on the same core
// once the server program has stopped, and wrk (package wrk) runs in that namespace on its cores.
// The page nginx serves is the one the server program answered first.
//
// Figures per pass and server: requests/s (wrk's), cores (the server's user + system time from
// /proc/<pid>/stat over wrk's run, divided by its wall time) and requests per core (requests /
// CPU seconds); wrk's socket errors and non-2xx answers. Per pass the ratio of the server
// program's requests per core to nginx's (goal: at least 1.0), and at the end min/median/max of
// each figure over the passes. Needs root (ip netns).

#include <sys/prctl.h>
#include <sys/stat.h>

#include "Data/EasyXML.h"
#include "LoadSupport.h"
#include "Registry/AccessPermissionTables.h"
#include "Runtime/CharacterEncodings.h"

namespace
{

using namespace loadbench;

const int NGINX_PORT = 8080;
const char NGINX[] = "/usr/sbin/nginx";
const char WRK[] = "/usr/bin/wrk";

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::vector<int> Cores(const std::string& list)
{
    std::vector<int> cores;
    std::stringstream items(list);
    std::string item;
    while (std::getline(items, item, ','))
        if (!item.empty())
            cores.push_back(std::atoi(item.c_str()));
    return cores;
}

cpu_set_t CpuSet(const std::vector<int>& cores)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int core : cores)
        CPU_SET(core, &set);
    return set;
}

bool EnterNamespace(const std::string& space)
{
    int fd = open(("/var/run/netns/" + space).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        close(fd);
    return entered;
}

double CpuSeconds(pid_t pid) { return double(ReadFigures(pid).m_ullCpuTicks) / double(sysconf(_SC_CLK_TCK)); }

// A child in the namespace, pinned to the cores, its output to a file; -1 when it cannot start.
pid_t Spawn(const std::string& space, const std::vector<int>& cores, const std::vector<std::string>& arguments,
            const std::string& output)
{
    std::vector<std::string> texts(arguments);
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(&text[0]);
    argv.push_back(nullptr);
    cpu_set_t set = CpuSet(cores);
    pid_t pid = fork();
    if (pid == 0)
    {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || (!space.empty() && !EnterNamespace(space)) || (!cores.empty() && sched_setaffinity(0, sizeof(set), &set) != 0))
            _exit(120);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(121);
    }
    return pid;
}

bool Wait(pid_t pid)
{
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ReadText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// One request on the loopback of the namespace: the body of a 200 answer (its head in head),
// empty otherwise.
std::string Fetch(const std::string& space, int port, const std::string& path, const std::string& headers = "",
                  const std::string& post = "", std::string* head = nullptr)
{
    std::string body;
    std::thread inside([&]() {
        if (!EnterNamespace(space))
            return;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string request = (post.empty() ? "GET " : "POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
        if (!post.empty())
            request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(post.size()) + "\r\n";
        request += "\r\n" + post;
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        {
            if (fd >= 0)
                close(fd);
            return;
        }
        std::string answer;
        char buffer[4096];
        for (;;)
        {
            size_t end = answer.find("\r\n\r\n");
            if (end != std::string::npos)
            {
                size_t at = answer.find("Content-Length:");
                size_t length = at != std::string::npos && at < end ? std::strtoul(answer.c_str() + at + 15, nullptr, 10) : 0;
                if (answer.size() >= end + 4 + length)
                {
                    if (answer.compare(0, 12, "HTTP/1.1 200") == 0)
                        body = answer.substr(end + 4, length);
                    if (head)
                        *head = answer.substr(0, end + 4);
                    break;
                }
            }
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            answer.append(buffer, size_t(n));
        }
        close(fd);
    });
    inside.join();
    return body;
}

// What wrk printed.
struct SWrk
{
    bool m_bRan = false;
    long long m_llRequests = 0;
    double m_dRequestsPerSecond = 0;
    long long m_llSocketErrors = 0;
    long long m_llNon2xx = 0;
    std::string m_sLatency;
};

SWrk ParseWrk(const std::string& text)
{
    SWrk wrk;
    size_t at = text.find(" requests in ");
    if (at != std::string::npos)
    {
        size_t begin = text.rfind('\n', at);
        wrk.m_llRequests = std::atoll(text.c_str() + (begin == std::string::npos ? 0 : begin + 1));
    }
    at = text.find("Requests/sec:");
    if (at != std::string::npos)
    {
        wrk.m_bRan = true;
        wrk.m_dRequestsPerSecond = std::atof(text.c_str() + at + 13);
    }
    at = text.find("Socket errors:");
    if (at != std::string::npos)
    {
        // "connect a, read b, write c, timeout d"
        std::string line = text.substr(at, text.find('\n', at) - at);
        for (const char* name : {"connect ", "read ", "write ", "timeout "})
        {
            size_t field = line.find(name);
            if (field != std::string::npos)
                wrk.m_llSocketErrors += std::atoll(line.c_str() + field + std::strlen(name));
        }
    }
    at = text.find("Non-2xx or 3xx responses:");
    if (at != std::string::npos)
        wrk.m_llNon2xx = std::atoll(text.c_str() + at + 26);
    at = text.find("Latency");
    if (at != std::string::npos)
    {
        std::istringstream fields(text.substr(at + 7, text.find('\n', at) - at - 7));
        std::string average, deviation, most;
        fields >> average >> deviation >> most;
        wrk.m_sLatency = "avg " + average + ", max " + most;
    }
    return wrk;
}

struct SFigures
{
    bool m_bMeasured = false;
    double m_dRequestsPerSecond = 0;
    double m_dCores = 0;
    double m_dPerCore = 0;
};

// wrk against the URL for the seconds; the server's CPU over that time.
struct SWindow
{
    SWrk m_wrk;
    double m_dCpuSeconds = 0;
    double m_dWall = 0;
};

// The header line every request of the server program carries ("Name: value"), if any.
std::string g_sRequestHeader;

SWindow Drive(const std::string& space, pid_t server, const std::string& url, long seconds,
              const std::string& folder)
{
    SWindow window;
    std::string output = folder + "/wrk.txt";
    std::vector<std::string> arguments = {WRK,
                                          "-t" + std::to_string(Option("threads", 2)),
                                          "-c" + std::to_string(Option("connections", 32)),
                                          "-d" + std::to_string(seconds) + "s"};
    if (!g_sRequestHeader.empty() && url.find(":" + std::to_string(TCP_PORT) + "/") != std::string::npos)
    {
        arguments.push_back("-H");
        arguments.push_back(g_sRequestHeader);
    }
    arguments.push_back(url);
    double cpu0 = CpuSeconds(server);
    auto start = Clock::now();
    pid_t wrk = Spawn(space, Cores(TextOption("wrk_cores", "")), arguments, output);
    bool ran = Wait(wrk);
    window.m_dWall = Seconds(Clock::now() - start);
    window.m_dCpuSeconds = CpuSeconds(server) - cpu0;
    window.m_wrk = ParseWrk(ReadText(output));
    window.m_wrk.m_bRan = window.m_wrk.m_bRan && ran;
    return window;
}

// One more window under "strace -c -f": the server's system calls per request.
void CountSystemCalls(const std::string& name, const std::string& space, pid_t server, const std::string& url,
                      const std::string& folder)
{
    std::string counts = folder + "/strace.txt";
    pid_t strace = Spawn(std::string(), {},
                         {"/usr/bin/strace", "-c", "-f", "-o", counts, "-p", std::to_string(server)},
                         folder + "/strace-output.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    SWindow window = Drive(space, server, url, std::min(5L, Option("seconds", 10)), folder);
    kill(strace, SIGINT);
    Wait(strace);
    if (window.m_wrk.m_llRequests <= 0)
    {
        Say("http.%s.syscalls_per_request: not measured\n", name.c_str());
        return;
    }
    // "% time  seconds  usecs/call  calls  [errors]  syscall"
    std::istringstream lines(ReadText(counts));
    std::string line, text;
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        std::vector<std::string> words;
        std::string word;
        while (fields >> word)
            words.push_back(word);
        if (words.size() < 5 || words[0].find('.') == std::string::npos || words.back() == "total")
            continue;
        double perRequest = std::atof(words[3].c_str()) / double(window.m_wrk.m_llRequests);
        if (perRequest < 0.01)
            continue;
        char item[96];
        std::snprintf(item, sizeof(item), "%s%s %.2f", text.empty() ? "" : ", ", words.back().c_str(), perRequest);
        text += item;
    }
    Say("http.%s.syscalls_per_request: %s (%lld requests under strace)\n", name.c_str(), text.c_str(),
        window.m_wrk.m_llRequests);
}

SFigures Measure(const std::string& name, int run, const std::string& space, pid_t server, const std::string& url,
                 const std::string& folder)
{
    SFigures figures;
    long seconds = std::max(1L, Option("seconds", 10));
    if (Option("warmup", 2) > 0)
        Drive(space, server, url, Option("warmup", 2), folder);
    pid_t perf = -1;
    if (!TextOption("perf", std::string()).empty() && name == "vuz")
    {
        std::string file = TextOption("perf", std::string()) + "." + std::to_string(run);
        perf = Spawn(std::string(), {}, {"/usr/bin/perf", "record", "-q", "-g", "-F", "999", "-p",
                                         std::to_string(server), "-o", file},
                     folder + "/perf-output.txt");
    }
    double load = LoadAverage();
    SWindow window = Drive(space, server, url, seconds, folder);
    if (perf > 0)
    {
        kill(perf, SIGINT);
        Wait(perf);
    }
    if (!window.m_wrk.m_bRan || window.m_wrk.m_llRequests <= 0 || window.m_dCpuSeconds <= 0)
    {
        Say("http.%s run %d: not measured (wrk: %s)\n", name.c_str(), run,
            ReadText(folder + "/wrk.txt").c_str());
        return figures;
    }
    figures.m_bMeasured = true;
    figures.m_dRequestsPerSecond = window.m_wrk.m_dRequestsPerSecond;
    figures.m_dCores = window.m_dCpuSeconds / window.m_dWall;
    figures.m_dPerCore = double(window.m_wrk.m_llRequests) / window.m_dCpuSeconds;
    Say("http.%s run %d: requests/s %.0f, cores %.3f, requests/core %.0f | %lld requests, latency %s, "
        "socket errors %lld, non-2xx %lld, load %.1f\n",
        name.c_str(), run, figures.m_dRequestsPerSecond, figures.m_dCores, figures.m_dPerCore,
        window.m_wrk.m_llRequests, window.m_wrk.m_sLatency.c_str(), window.m_wrk.m_llSocketErrors,
        window.m_wrk.m_llNon2xx, load);
    if (window.m_wrk.m_llSocketErrors > 0 || window.m_wrk.m_llNon2xx > 0)
        Say("http.%s run %d: WARNING: errors in the answers\n", name.c_str(), run);
    if (Option("syscalls", 0) != 0)
        CountSystemCalls(name, space, server, url, folder);
    return figures;
}

// nginx with one process in the namespace, pinned to the core, serving the page.
class CNginx
{
public:
    CNginx(const std::string& folder, const std::string& page) : m_sFolder(folder)
    {
        mkdir((folder + "/html").c_str(), 0700);
        std::ofstream(folder + "/html/page.html") << page;
        std::ofstream(folder + "/nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << folder << "/nginx.pid;\nerror_log "
            << folder << "/error.log warn;\nevents { worker_connections 1024; }\n"
            << "http {\n  access_log off;\n  keepalive_requests 1000000;\n  keepalive_timeout 60s;\n"
            << "  default_type text/html;\n  client_body_temp_path " << folder << "/body;\n  proxy_temp_path "
            << folder << "/proxy;\n  fastcgi_temp_path " << folder << "/fastcgi;\n  uwsgi_temp_path " << folder
            << "/uwsgi;\n  scgi_temp_path " << folder << "/scgi;\n"
            << "  server {\n    listen 127.0.0.1:" << NGINX_PORT << ";\n    root " << folder << "/html;\n  }\n}\n";
    }
    ~CNginx() { Stop(); }
    bool Start(const std::string& space, int core)
    {
        m_pid = Spawn(space, {core},
                      {NGINX, "-p", m_sFolder, "-e", m_sFolder + "/error.log", "-c", m_sFolder + "/nginx.conf"},
                      m_sFolder + "/output.txt");
        return m_pid > 0 && WaitFor([&]() { return !Fetch(space, NGINX_PORT, "/page.html").empty(); }, 10);
    }
    void Stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGQUIT);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    pid_t Pid() const { return m_pid; }

private:
    std::string m_sFolder;
    pid_t m_pid = -1;
};

void Summary(const char* name, std::vector<double> values, const char* goal = "")
{
    if (values.empty())
    {
        Say("%s: not measured\n", name);
        return;
    }
    std::sort(values.begin(), values.end());
    int digits = values.back() >= 100 ? 0 : 3;
    Say("%s: min %.*f, median %.*f, max %.*f (%zu runs)%s\n", name, digits, values.front(), digits,
        values[values.size() / 2], digits, values.back(), values.size(), goal);
}

const char BENCH_USER[] = "bench";
const char BENCH_PASSWORD[] = "bench-secret";

// The access tables with the one user the identified requests name.
std::string UserTables()
{
    CAccessPermissionTables tables;
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"bench", L"bench-secret", false);
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    return XMLText(document);
}

// The request header that names the user: Basic credentials, or the cookie of one login.
bool IdentifyRequests(const std::string& space, const std::string& auth)
{
    g_sRequestHeader.clear();
    if (auth == "none")
        return true;
    if (auth == "basic")
    {
        std::string pair = std::string(BENCH_USER) + ":" + BENCH_PASSWORD;
        char encoded[128] = {};
        mu::base64_encode(reinterpret_cast<const unsigned char*>(pair.data()), unsigned(pair.size()), encoded,
                      sizeof(encoded));
        g_sRequestHeader = std::string("Authorization: Basic ") + encoded;
        return true;
    }
    if (auth == "cookie")
    {
        std::string head;
        Fetch(space, TCP_PORT, "/userlogin", "",
              std::string("username=") + BENCH_USER + "&password=" + BENCH_PASSWORD + "&redirect=", &head);
        size_t at = head.find("usid=");
        if (at == std::string::npos)
            return false;
        size_t end = head.find_first_of(";\r\n", at);
        g_sRequestHeader = "Cookie: " + head.substr(at, end - at);
        return true;
    }
    return false;
}

int Main()
{
    if (access(WRK, X_OK) != 0)
    {
        Say("wrk is missing (package wrk)\n");
        return 1;
    }
    std::string servers = TextOption("servers", "vuz,nginx");
    bool withNginx = servers.find("nginx") != std::string::npos;
    if (withNginx && access(NGINX, X_OK) != 0)
    {
        Say("nginx is missing (nginx-light)\n");
        return 1;
    }
    int cpus = int(sysconf(_SC_NPROCESSORS_ONLN));
    int core = int(Option("core", cpus - 1));
    if (TextOption("wrk_cores", "").empty())
        g_mapOptions["wrk_cores"] = std::to_string((core + cpus - 2) % cpus) + "," + std::to_string((core + cpus - 1) % cpus);
    Say("http: server core %d, wrk cores %s, wrk -t%ld -c%ld -d%lds, load average %.1f\n", core,
        TextOption("wrk_cores", "").c_str(), Option("threads", 2), Option("connections", 32), Option("seconds", 10),
        LoadAverage());

    int runs = int(std::max(1L, Option("runs", 3)));
    std::vector<double> vuzRate, vuzCores, vuzPerCore, nginxRate, nginxCores, nginxPerCore, ratio, rateRatio;
    int status = 0;
    for (int run = 1; run <= runs; ++run)
    {
        // The server program (and so its namespace) for the pass; started pinned to the core.
        CServer server;
        cpu_set_t all;
        sched_getaffinity(0, sizeof(all), &all);
        cpu_set_t one = CpuSet({core});
        sched_setaffinity(0, sizeof(one), &one);
        const std::string auth = TextOption("auth", "none");
        const std::string limits = ConnectionLimitsElement(0, 0, 0, 0);
        bool started = server.Start(auth == "none" ? SettingsWith(limits) : AddToSettings(UserTables(), limits));
        sched_setaffinity(0, sizeof(all), &all);
        if (!started)
        {
            Say("http: the server program did not start\n");
            return 1;
        }
        const std::string& space = server.Namespace();
        const std::string path = TextOption("path", "/");
        if (!IdentifyRequests(space, auth))
        {
            Say("http: the requests could not be identified (auth=%s)\n", auth.c_str());
            return 1;
        }
        std::string page = Fetch(space, TCP_PORT, path, g_sRequestHeader.empty() ? "" : g_sRequestHeader + "\r\n");
        if (page.empty())
        {
            Say("http: the server program's page %s did not come\n", path.c_str());
            return 1;
        }
        if (run == 1)
            Say("http: page %s of %zu bytes, requests identified: %s\n", path.c_str(), page.size(), auth.c_str());
        char folderName[] = "/tmp/vuz-http-load-XXXXXX";
        if (!mkdtemp(folderName))
            return 1;
        std::string folder = folderName;
        SFigures vuz, nginx;
        if (servers.find("vuz") != std::string::npos)
            vuz = Measure("vuz", run, space, server.Pid(), "http://127.0.0.1:" + std::to_string(TCP_PORT) + path,
                          folder);
        if (!server.Stop())
            status = 1;
        if (withNginx)
        {
            CNginx process(folder, page);
            if (process.Start(space, core))
                nginx = Measure("nginx", run, space, process.Pid(),
                                "http://127.0.0.1:" + std::to_string(NGINX_PORT) + "/page.html", folder);
            else
                Say("http.nginx run %d: nginx did not start (%s)\n", run, ReadText(folder + "/error.log").c_str());
        }
        Run("rm -rf '" + folder + "'");
        if (vuz.m_bMeasured)
        {
            vuzRate.push_back(vuz.m_dRequestsPerSecond);
            vuzCores.push_back(vuz.m_dCores);
            vuzPerCore.push_back(vuz.m_dPerCore);
        }
        if (nginx.m_bMeasured)
        {
            nginxRate.push_back(nginx.m_dRequestsPerSecond);
            nginxCores.push_back(nginx.m_dCores);
            nginxPerCore.push_back(nginx.m_dPerCore);
        }
        if (vuz.m_bMeasured && nginx.m_bMeasured)
        {
            ratio.push_back(vuz.m_dPerCore / nginx.m_dPerCore);
            rateRatio.push_back(vuz.m_dRequestsPerSecond / nginx.m_dRequestsPerSecond);
            Say("http run %d: ratio requests/core %.3f (goal >= 1.0), ratio requests/s %.3f\n", run, ratio.back(),
                rateRatio.back());
        }
    }
    Say("\n");
    Summary("http.vuz.requests_per_s", vuzRate);
    Summary("http.vuz.cores", vuzCores);
    Summary("http.vuz.requests_per_core", vuzPerCore);
    Summary("http.nginx.requests_per_s", nginxRate);
    Summary("http.nginx.cores", nginxCores);
    Summary("http.nginx.requests_per_core", nginxPerCore);
    Summary("http.ratio_requests_per_core", ratio, ", goal >= 1.0");
    Summary("http.ratio_requests_per_s", rateRatio);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (!ReadOptions(argc, argv, 1,
                     "usage: %s [runs=3] [seconds=10] [warmup=2] [threads=2] [connections=32] [core=<n>] "
                     "[wrk_cores=a,b] [servers=vuz,nginx] [path=/] [auth=none|basic|cookie] [syscalls=1] [perf=<file>] [server=<path>] [logs=<folder>]\n"))
        return 2;
    signal(SIGPIPE, SIG_IGN);
    Say("machine: %ld CPUs, load average %.1f\n", sysconf(_SC_NPROCESSORS_ONLN), LoadAverage());
    return Main();
}
