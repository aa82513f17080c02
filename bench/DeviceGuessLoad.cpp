// Device password guessing against the server program in a network namespace of its own (root
// only): how fast one address gets wrong device identifications checked, and whether the right
// password still gets in after them.
//
//   bench_DeviceGuessLoad [runs=3] [guesses=2000] [connections=200] [server=<VUZ_Server>]
//
// Each run starts a fresh server whose tables list devices 7 and 8 (no unlisted devices) and
// logs in a monitor that is told every device identification let in (by a tag in the
// configuration's hardware identifier). Then, from 127.0.0.1:
//   reference  the same number of "Test Message"s pipelined on one connection: the messages a
//              second one connection gets read (the floor of any guessing);
//   one        that many wrong configurations of device 7 pipelined on one connection, then the
//              right one: wrong guesses a second, and whether the right password got in;
//   many       one wrong configuration of device 8 on each of that many new connections, then
//              the right one on another: the same figures.
// A guess counts as checked when the right password behind it still got in; otherwise only the
// limiter's allowance was checked.

#include <poll.h>

#include "LoadSupport.h"

#include "DeviceModel/CaptureDeviceConfiguration.h"

using namespace loadbench;

namespace
{

const char GUESSER[] = "127.0.0.1";
const char MONITOR[] = "127.0.0.9";

std::string Parameters()
{
    return SettingsWith(
        "<vuz:AccessPermissionTables><vuz:AllowUnlistedDevices>False</vuz:AllowUnlistedDevices>"
        "<vuz:AllowUnlistedUsers>True</vuz:AllowUnlistedUsers><vuz:DevicePasswordTable>"
        "<vuz:DevicePasswordEntry vuz:DeviceID=\"7\" vuz:Password=\"right7\"/>"
        "<vuz:DevicePasswordEntry vuz:DeviceID=\"8\" vuz:Password=\"right8\"/>"
        "</vuz:DevicePasswordTable></vuz:AccessPermissionTables>"
        "<vuz:ServerAdminSettings><vuz:ConnectionLimits vuz:MaxPerAddress=\"0\" vuz:MaxUnidentified=\"0\" "
        "vuz:IdentificationSeconds=\"0\"/></vuz:ServerAdminSettings>");
}

std::string Config(int device, const std::wstring& password, const std::wstring& tag)
{
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = device;
    configuration.m_wsPassword = password;
    configuration.m_wsHardwareID = tag;
    return Frame(Text(configuration));
}

// A blocking connection from a source address that collects the server's texts.
class CClient
{
public:
    explicit CClient(const char* source)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(TCP_PORT);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && (bind(m_fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
                          connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0))
        {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~CClient()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Send(const std::string& bytes)
    {
        size_t sent = 0;
        while (m_fd >= 0 && sent < bytes.size())
        {
            ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return m_fd >= 0;
    }
    // Reads until the texts hold the part that many times (or the seconds pass).
    bool WaitFor(const std::string& part, int count, double seconds)
    {
        auto deadline = Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
        while (Count(part) < count)
        {
            if (m_fd < 0 || Clock::now() > deadline)
                return false;
            pollfd ready{m_fd, POLLIN, 0};
            if (poll(&ready, 1, 20) != 1)
                continue;
            char chunk[65536];
            ssize_t n = recv(m_fd, chunk, sizeof(chunk), 0);
            if (n <= 0)
                return false;
            m_sInput.append(chunk, static_cast<size_t>(n));
            TakeFrames(
                m_sInput,
                [&](const char* payload, size_t size) {
                    if (!IsBinaryPacket(payload, size))
                        TakeMessage(payload, size, 1 << 20, m_llMalformed,
                                    [&](const std::string& text) { m_sTexts += text; });
                },
                [](const char*, size_t) {});
        }
        return true;
    }
    int Count(const std::string& part) const
    {
        int count = 0;
        for (size_t at = m_sTexts.find(part); at != std::string::npos; at = m_sTexts.find(part, at + part.size()))
            ++count;
        return count;
    }
    bool Connected() const { return m_fd >= 0; }

private:
    int m_fd = -1;
    std::string m_sInput;
    std::string m_sTexts;
    std::atomic<long long> m_llMalformed{0};
};

const char TEST_ANSWER[] = "Test Message Received";

struct SRun
{
    double m_dReference = 0; // messages a second
    double m_dOne = 0;       // wrong guesses a second, one connection
    bool m_bOneIn = false;
    double m_dMany = 0; // wrong guesses a second, a connection each
    bool m_bManyIn = false;
};

bool RunOnce(SRun& run)
{
    CServer server;
    if (!server.Start(Parameters()))
    {
        Say("server: did not start\n");
        return false;
    }
    const int guesses = static_cast<int>(Option("guesses", 2000));
    const int connections = static_cast<int>(Option("connections", 200));
    bool ok = false;
    std::thread inside([&]() {
        int space = open(("/var/run/netns/" + server.Namespace()).c_str(), O_RDONLY | O_CLOEXEC);
        if (space < 0 || setns(space, CLONE_NEWNET) != 0)
            return;
        close(space);
        CClient monitor(MONITOR);
        if (!monitor.Send(MonitorLogin(L"viewer", L"any", false)) ||
            !monitor.WaitFor("Set Monitor ID", 1, 30) ||
            !monitor.Send(Maintenance(SMaintenanceMessage::MMT_READY) +
                          Maintenance(SMaintenanceMessage::MMT_TEST_MESSAGE)) ||
            !monitor.WaitFor(TEST_ANSWER, 1, 30))
        {
            Say("monitor: no login\n");
            return;
        }
        std::string attributes = NodeAttributes(L"Device Program", false);

        CClient reference(GUESSER);
        std::string tests;
        for (int i = 0; i < guesses; ++i)
            tests += Maintenance(SMaintenanceMessage::MMT_TEST_MESSAGE);
        auto start = Clock::now();
        if (!reference.Send(tests) || !reference.WaitFor(TEST_ANSWER, guesses, 120))
            return;
        run.m_dReference = guesses / Seconds(Clock::now() - start);

        CClient one(GUESSER);
        std::string wrong = attributes;
        for (int i = 0; i < guesses; ++i)
            wrong += Config(7, L"guess-" + std::to_wstring(i), L"wrong");
        start = Clock::now();
        if (!one.Send(wrong + Config(7, L"right7", L"tag-one") + Maintenance(SMaintenanceMessage::MMT_TEST_MESSAGE)) ||
            !one.WaitFor(TEST_ANSWER, 1, 120))
            return;
        run.m_dOne = guesses / Seconds(Clock::now() - start);

        start = Clock::now();
        for (int i = 0; i < connections; ++i)
        {
            CClient each(GUESSER);
            if (!each.Send(attributes + Config(8, L"again-" + std::to_wstring(i), L"wrong") +
                           Maintenance(SMaintenanceMessage::MMT_TEST_MESSAGE)) ||
                !each.WaitFor(TEST_ANSWER, 1, 30))
                return;
        }
        run.m_dMany = connections / Seconds(Clock::now() - start);
        CClient last(GUESSER);
        std::string right = Config(8, L"right8", L"tag-many");
        if (!last.Send(attributes + right + Maintenance(SMaintenanceMessage::MMT_TEST_MESSAGE)) ||
            !last.WaitFor(TEST_ANSWER, 1, 30))
            return;

        // Whatever got in has reached the monitor once its next answer is there.
        if (!monitor.Send(Maintenance(SMaintenanceMessage::MMT_TEST_MESSAGE)) || !monitor.WaitFor(TEST_ANSWER, 2, 30))
            return;
        run.m_bOneIn = monitor.Count("tag-one") > 0;
        run.m_bManyIn = monitor.Count("tag-many") > 0;
        ok = true;
    });
    inside.join();
    Say("run: reference %.0f messages/s; one connection %.0f wrong guesses/s, right password %s; a connection "
        "each %.0f wrong guesses/s, right password %s; blocks logged %ld\n",
        run.m_dReference, run.m_dOne, run.m_bOneIn ? "let in" : "refused", run.m_dMany,
        run.m_bManyIn ? "let in" : "refused", server.CountInLogs("Too many failed device identifications"));
    return server.Stop() && ok;
}

void SayFigures(const char* label, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    Say("%s: min %.0f, median %.0f, max %.0f\n", label, values.front(), values[values.size() / 2], values.back());
}

} // namespace

int main(int argc, char** argv)
{
    if (!ReadOptions(argc, argv, 1, "usage: %s [runs=3] [guesses=2000] [connections=200] [server=<VUZ_Server>]\n"))
        return 2;
    const int runs = static_cast<int>(Option("runs", 3));
    std::vector<double> reference, one, many;
    int oneIn = 0, manyIn = 0;
    for (int r = 0; r < runs; ++r)
    {
        SRun run;
        if (!RunOnce(run))
            return 1;
        reference.push_back(run.m_dReference);
        one.push_back(run.m_dOne);
        many.push_back(run.m_dMany);
        oneIn += run.m_bOneIn;
        manyIn += run.m_bManyIn;
    }
    SayFigures("reference.messages_per_s", reference);
    SayFigures("one_connection.wrong_guesses_per_s", one);
    Say("one_connection.right_password_let_in: %d of %d runs\n", oneIn, runs);
    SayFigures("connection_each.wrong_guesses_per_s", many);
    Say("connection_each.right_password_let_in: %d of %d runs\n", manyIn, runs);
    return 0;
}
