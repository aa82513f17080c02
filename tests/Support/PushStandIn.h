/*
 * Forks a node process with pipes on its standard streams and lets a reader thread turn its output
 * into a list of events. Waiting calls sleep on a condition variable that the reader signals after
 * each piece of output and at its end. The events, the raw output and the end flag are shared
 * under one mutex. An object serves one run, as the end flag is never reset.
 */
#pragma once

// Runs the stand-in push connection server (tests/Push/standin/standin.js: node with the npm ltx
// parser, XMPP over TLS) as a child process and follows what it reports. Each line it writes
// is "EVENT <name> <json>"; commands go to it as JSON lines (see the script's head).
//
//   CPushStandIn server(PushStandInScript(VUZ_TEST_SOURCE_DIR "/.."), {"--cert", pem, "--key", key});
//   ASSERT_TRUE(server.Start()) << server.Output();
//   server.Port();  server.WaitForCount("delivered", 5);  server.Command(R"({"cmd":"drain"})");
//
// A launcher prefix (for example {"ip", "netns", "exec", name}) runs it in a network namespace.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Data/JSONObjectPtr.h"

namespace testsupport
{

// The script under the tests folder (the parent of a test program's VUZ_TEST_SOURCE_DIR).
inline std::string PushStandInScript(const std::string& testsFolder)
{
    return testsFolder + "/Push/standin/standin.js";
}

// Why the stand-in cannot run here, or empty when it can.
inline std::string PushStandInMissing(const std::string& testsFolder)
{
    if (::system("command -v node >/dev/null 2>&1") != 0)
        return "node is not installed";
    if (::access((testsFolder + "/Push/standin/node_modules/ltx/package.json").c_str(), R_OK) != 0)
        return "the npm ltx package is not installed in tests/Push/standin (scripts/test installs it)";
    return "";
}

struct SPushEvent
{
    std::string m_sName;
    std::string m_sJSON;

    // The JSON is parsed anew at each call. Text that does not parse leaves the default: empty
    // here, -1 in Number, false in Flag.
    std::string Text(const wchar_t* field) const
    {
        CJSONObjectPtr json;
        std::string value;
        if (json.FromText(m_sJSON.data(), static_cast<int>(m_sJSON.size())))
            json.GetObject(field).GetValue(value);
        return value;
    }
    int Number(const wchar_t* field) const
    {
        CJSONObjectPtr json;
        int value = -1;
        if (json.FromText(m_sJSON.data(), static_cast<int>(m_sJSON.size())))
            json.GetObject(field).GetValue(value);
        return value;
    }
    bool Flag(const wchar_t* field) const
    {
        CJSONObjectPtr json;
        bool value = false;
        if (json.FromText(m_sJSON.data(), static_cast<int>(m_sJSON.size())))
            json.GetObject(field).GetValue(value);
        return value;
    }
};

class CPushStandIn
{
public:
    CPushStandIn(const std::string& script, const std::vector<std::string>& options,
                 const std::vector<std::string>& launcher = {})
    {
        // The launcher comes first, so {"ip", "netns", "exec", "n1"} gives "ip netns exec n1 node
        // <script> <options>", and execvp looks up "ip".
        m_vArgs = launcher;
        m_vArgs.push_back("node");
        m_vArgs.push_back(script);
        m_vArgs.insert(m_vArgs.end(), options.begin(), options.end());
    }
    ~CPushStandIn() { Stop(); }

    CPushStandIn(const CPushStandIn&) = delete;
    CPushStandIn& operator=(const CPushStandIn&) = delete;

    // Starts it and waits until it listens; false (see Output) when it did not.
    bool Start(int milliseconds = 15000)
    {
        // Close-on-exec keeps the parent's pipe ends out of the new program, which would otherwise
        // hold its own input open. The dup2 copies on 0, 1 and 2 do not inherit the flag and stay
        // open.
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return false;
        if (::pipe2(out, O_CLOEXEC) != 0)
        {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        m_iPid = ::fork();
        if (m_iPid == 0)
        {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            std::vector<char*> args;
            for (const std::string& a : m_vArgs)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends are closed here by now; an output write end left open in the parent
        // would keep the reader from ever seeing the end.
        m_iIn = in[1];
        m_iOut = out[0];
        if (m_iPid < 0)
            return false;
        // The reader has to run before the wait, since it files the "listening" event. When exec
        // fails, the child exits with 127, its output ends and the wait returns false early.
        m_tReader = std::thread([this]() { ReadOutput(); });
        return WaitForCount("listening", 1, milliseconds);
    }

    // The process is reaped first, then the reader joined, as its read returns once the write ends
    // are closed. The output descriptor is closed last because the reader uses it until then.
    // Members are reset, so the destructor may follow an explicit call.
    void Stop()
    {
        if (m_iIn >= 0)
            ::close(m_iIn);
        m_iIn = -1;
        if (m_iPid > 0)
        {
            ::kill(m_iPid, SIGTERM);
            int status;
            ::waitpid(m_iPid, &status, 0);
            m_iPid = -1;
        }
        if (m_tReader.joinable())
            m_tReader.join();
        if (m_iOut >= 0)
            ::close(m_iOut);
        m_iOut = -1;
    }

    // Gives 0 as long as no "listening" event has arrived.
    int Port() const
    {
        std::vector<SPushEvent> listening = Events("listening");
        return listening.empty() ? 0 : listening.front().Number(L"port");
    }

    // One JSON command line.
    void Command(const std::string& json)
    {
        std::string line = json + "\n";
        // After a failed write the input is closed and later commands are dropped without notice.
        if (m_iIn >= 0 && ::write(m_iIn, line.data(), line.size()) < 0)
        {
            ::close(m_iIn);
            m_iIn = -1;
        }
    }

    // Returns copies, so the caller can use them unlocked while the reader adds more.
    std::vector<SPushEvent> Events(const std::string& name) const
    {
        std::lock_guard<std::mutex> lock(m_mLock);
        std::vector<SPushEvent> found;
        for (const SPushEvent& e : m_vEvents)
            if (e.m_sName == name)
                found.push_back(e);
        return found;
    }
    int Count(const std::string& name) const { return static_cast<int>(Events(name).size()); }

    // The count is the total since the start: with 3 events there, waiting for 5 needs 2 more.
    bool WaitForCount(const std::string& name, int count, int milliseconds = 15000)
    {
        std::unique_lock<std::mutex> lock(m_mLock);
        // Counts in place, because Count would lock the mutex already held here. The end of the
        // output wakes the wait early and makes the result false, even if the count was reached.
        return m_cvChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [&]() {
            int n = 0;
            for (const SPushEvent& e : m_vEvents)
                if (e.m_sName == name)
                    ++n;
            return n >= count || m_bEnded;
        }) && !m_bEnded;
    }

    // Everything it wrote so far.
    std::string Output() const
    {
        std::lock_guard<std::mutex> lock(m_mLock);
        return m_sOutput;
    }

private:
    void ReadOutput()
    {
        char buffer[4096];
        // Kept across reads, as a line may arrive in pieces; an unfinished last line shows in the
        // output but makes no event.
        std::string line;
        for (;;)
        {
            ssize_t n = ::read(m_iOut, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            // Taken only after the blocking read, so queries are not held up while the process is
            // silent.
            std::lock_guard<std::mutex> lock(m_mLock);
            m_sOutput.append(buffer, static_cast<size_t>(n));
            for (ssize_t i = 0; i < n; ++i)
            {
                if (buffer[i] != '\n')
                {
                    line += buffer[i];
                    continue;
                }
                if (line.compare(0, 6, "EVENT ") == 0)
                {
                    // In "EVENT listening {}" the space is found at 15, so the name is the 9
                    // characters from 6 and the JSON starts at 16. Without a space the rest is the
                    // name and the JSON is "{}".
                    size_t space = line.find(' ', 6);
                    SPushEvent e;
                    e.m_sName = line.substr(6, space == std::string::npos ? std::string::npos : space - 6);
                    e.m_sJSON = space == std::string::npos ? "{}" : line.substr(space + 1);
                    m_vEvents.push_back(e);
                }
                line.clear();
            }
            m_cvChanged.notify_all();
        }
        std::lock_guard<std::mutex> lock(m_mLock);
        m_bEnded = true;
        m_cvChanged.notify_all();
    }

    std::vector<std::string> m_vArgs;
    pid_t m_iPid = -1;
    int m_iIn = -1;
    int m_iOut = -1;
    std::thread m_tReader;
    // Mutable so that const queries can lock it. The process id and the descriptors are not under
    // it, so Start, Command and Stop belong on one thread.
    mutable std::mutex m_mLock;
    std::condition_variable m_cvChanged;
    std::vector<SPushEvent> m_vEvents;
    std::string m_sOutput;
    bool m_bEnded = false;
};

} // namespace testsupport
