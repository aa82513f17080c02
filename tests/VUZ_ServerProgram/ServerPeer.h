#pragma once

// A messaging-port client of the end-to-end tests: sends frames, collects what the server
// sends back (texts and binary packets) and waits for what a test expects.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MonitorIdentification.h"

namespace servertest
{

class CPeer
{
public:
    // From the source address when one is named.
    explicit CPeer(const char* source = nullptr) : m_fd(ConnectToServer(source)) {}
    ~CPeer() { Close(); }
    CPeer(const CPeer&) = delete;
    CPeer& operator=(const CPeer&) = delete;

    bool Connected() const { return m_fd >= 0; }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    bool Send(const std::string& bytes)
    {
        return SendWhole(m_fd, bytes);
    }
    bool Read(int milliseconds)
    {
        pollfd ready{m_fd, POLLIN, 0};
        if (m_fd < 0 || poll(&ready, 1, milliseconds) != 1)
            return m_fd >= 0;
        char chunk[65536];
        ssize_t n = recv(m_fd, chunk, sizeof(chunk), 0);
        if (n <= 0)
            return false;
        m_reader.Add(chunk, static_cast<size_t>(n));
        return true;
    }
    // Reads until the condition holds or the time passes.
    template <typename F> bool WaitFor(F condition, int milliseconds = 10000)
    {
        return ReadUntil(condition, [this](int ms) { return Read(ms); }, milliseconds);
    }
    // Reads until the text after the mark holds the part (or the time passes).
    bool WaitForText(const std::string& part, size_t from = 0, int milliseconds = 10000)
    {
        return WaitFor([&]() { return Text().find(part, from) != std::string::npos; }, milliseconds);
    }
    const std::string& Text() const { return m_reader.Text(); }
    const std::vector<SPacket>& Packets() const { return m_reader.Packets(); }
    size_t Mark() const { return m_reader.Text().size(); }

private:
    int m_fd;
    CFrameReader m_reader;
};

// Everything the peer sent so far has been read by the server: a "Test Message" sent behind it
// on the same connection is answered.
inline bool ServerHasRead(CPeer& peer)
{
    size_t mark = peer.Mark();
    SMaintenanceMessage test;
    test.m_emtType = SMaintenanceMessage::MMT_TEST_MESSAGE;
    return peer.Send(Frame(Text(test))) && peer.WaitForText("Test Message Received", mark);
}

// A monitor application logged in with the test password and ready (the server has taken its
// "Ready").
inline bool LogIn(CPeer& monitor, const wchar_t* user)
{
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = L"Monitor Application";
    attributes.m_wsVersion = L"6.5";
    attributes.m_etlpTransportProtocol = ETLP_TCP;
    CMonitorIdentification identification;
    identification.m_wsUserName = user;
    identification.m_wsPassword = L"secret";
    if (!monitor.Send(Frame(Text(attributes)) + Frame(Text(identification))) || !monitor.WaitForText("Set Monitor ID"))
        return false;
    SMaintenanceMessage ready;
    ready.m_emtType = SMaintenanceMessage::MMT_READY;
    return monitor.Send(Frame(Text(ready))) && ServerHasRead(monitor);
}

} // namespace servertest
