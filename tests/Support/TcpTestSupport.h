#pragma once

// Shared pieces of the TCP tests: input threads that run a traffic listener's poll cycle, a
// receiver that records connection events, and plain sockets of the test's own on 127.0.0.1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Network/ConnectionInterfaces.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"
#include "Support/InputThreads.h"
#include "Support/ProcessKeepingLogger.h"
#include "Support/WaitUntil.h"

namespace tcptest
{

using testsupport::WaitUntil;

using testsupport::CInputThreads;

// One reported event with what came with it.
struct SEvent
{
    IInternetConnection* m_piicConnection;
    IConnectionProtocolManagement::EConversationExtent m_eEvent;
    bool m_bIncoming;
    std::string m_sRemoteHost;
    std::string m_sRemoteAddress;
    int m_iRemotePort;
    std::string m_sLocalAddress;
    int m_iLocalPort;
    INetworkConnectionsProvider* m_pncpProvider;
};

// Records the events of every connection and holds a reference on each connection from its
// CE_START until the receiver goes. A hook may act on each event (on the reporting thread).
class CRecordingReceiver : public IConnectionProtocolManagement
{
public:
    typedef std::function<void(IInternetConnection*, EConversationExtent)> CHook;

    ~CRecordingReceiver() { ReleaseAll(); }

    void SetHook(const CHook& hook)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_hook = hook;
    }

    void ManageConnectionProtocol(bool incoming, const char* remoteHost, const char* remoteAddress, int remotePort,
                                  const char* localAddress, int localPort, IInternetConnection* connection,
                                  EConversationExtent event, INetworkConnectionsProvider* provider) override
    {
        CHook hook;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_vEvents.push_back({connection, event, incoming, remoteHost, remoteAddress, remotePort, localAddress,
                                 localPort, provider});
            if (event == CE_START && m_setHeld.insert(connection).second)
                connection->AddRef();
            hook = m_hook;
        }
        if (hook)
            hook(connection, event);
    }

    std::vector<SEvent> Events()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vEvents;
    }
    std::vector<EConversationExtent> EventsOf(IInternetConnection* connection)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<EConversationExtent> events;
        for (const SEvent& event : m_vEvents)
            if (event.m_piicConnection == connection)
                events.push_back(event.m_eEvent);
        return events;
    }
    int Count(IInternetConnection* connection, EConversationExtent kind)
    {
        int count = 0;
        for (EConversationExtent event : EventsOf(connection))
            if (event == kind)
                ++count;
        return count;
    }
    int CountAll(EConversationExtent kind)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        int count = 0;
        for (const SEvent& event : m_vEvents)
            if (event.m_eEvent == kind)
                ++count;
        return count;
    }
    // The connections that reported CE_START with the given direction, in order.
    std::vector<IInternetConnection*> Started(bool incoming)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<IInternetConnection*> started;
        for (const SEvent& event : m_vEvents)
            if (event.m_eEvent == CE_START && event.m_bIncoming == incoming)
                started.push_back(event.m_piicConnection);
        return started;
    }
    void ReleaseAll()
    {
        std::set<IInternetConnection*> held;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            held.swap(m_setHeld);
            m_hook = nullptr;
        }
        for (IInternetConnection* connection : held)
        {
            connection->Disconnect();
            connection->Release();
        }
    }

private:
    std::mutex m_mutex;
    std::vector<SEvent> m_vEvents;
    std::set<IInternetConnection*> m_setHeld;
    CHook m_hook;
};

// Completion calls of one or more sends, in the order they came.
class CRecordingTransportHandler : public IDataTransportHandler
{
public:
    struct SDone
    {
        const void* m_pData;
        int m_iLength;
        int m_iResult;
    };

    bool HandleTransportDone(const void* data, int length, int result) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vDone.push_back({data, length, result});
        m_cv.notify_all();
        return true;
    }
    std::vector<SDone> Done()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vDone;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vDone.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<SDone> m_vDone;
};

inline sockaddr_in LoopbackAddress(int port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline int LocalPortOf(int socket)
{
    sockaddr_in address;
    socklen_t length = sizeof(address);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

// A plain blocking listening socket on 127.0.0.1 with a port of the system's choice.
class CPlainListener
{
public:
    CPlainListener() : m_iSocket(socket(AF_INET, SOCK_STREAM, 0)), m_iPort(-1)
    {
        sockaddr_in address = LoopbackAddress(0);
        if (m_iSocket >= 0 && bind(m_iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            listen(m_iSocket, 16) == 0)
            m_iPort = LocalPortOf(m_iSocket);
    }
    ~CPlainListener()
    {
        if (m_iSocket >= 0)
            close(m_iSocket);
    }
    int Port() const { return m_iPort; }
    int Socket() const { return m_iSocket; }
    // Waits for one connection; -1 when none came in time.
    int Accept(int milliseconds = 10000)
    {
        pollfd entry = {m_iSocket, POLLIN, 0};
        if (poll(&entry, 1, milliseconds) != 1)
            return -1;
        return accept(m_iSocket, nullptr, nullptr);
    }

private:
    int m_iSocket;
    int m_iPort;
};

// A plain blocking client socket connected to 127.0.0.1:port; -1 on failure.
inline int ConnectPlain(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address = LoopbackAddress(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly count bytes from a blocking socket (false on end or error or time-out).
inline bool ReadExactly(int fd, std::string& out, size_t count, int milliseconds = 10000)
{
    out.clear();
    char buffer[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (out.size() < count)
    {
        pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 50) < 0)
            return false;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        size_t want = count - out.size();
        ssize_t got = recv(fd, buffer, want < sizeof(buffer) ? want : sizeof(buffer), 0);
        if (got <= 0)
            return false;
        out.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

// A listener, a provider that registers in it and whose name servers are only
// 127.0.0.1, and input threads.
class CTcpFixtureBase
{
public:
    explicit CTcpFixtureBase(int inputThreads = 2)
    {
        char pattern[] = "/tmp/vuz_tcp_XXXXXX";
        char* folder = mkdtemp(pattern);
        m_sFolder = folder != nullptr ? folder : "/tmp";
        m_sResolvConf = m_sFolder + "/resolv.conf";
        FILE* file = fopen(m_sResolvConf.c_str(), "w");
        if (file != nullptr)
        {
            fputs("nameserver 127.0.0.1\n", file);
            fclose(file);
        }
        m_scpProvider.SetResolverFilePaths(m_sResolvConf.c_str(), m_sResolvConf.c_str(), (m_sFolder + "/").c_str());
        m_scpProvider.SetSocketTrafficListener(&m_stlListener);
        m_iInputThreads = inputThreads;
    }
    ~CTcpFixtureBase()
    {
        StopInput();
        // What is still registered goes with the listener, without calling back into it.
        m_scpProvider.SetSocketTrafficListener(nullptr);
        unlink(m_sResolvConf.c_str());
        rmdir(m_sFolder.c_str());
    }

    void StartInput() { m_pitThreads.reset(new CInputThreads(m_stlListener, m_iInputThreads)); }
    void StopInput()
    {
        if (m_pitThreads)
            m_pitThreads->Stop();
    }

    // A derived fixture stops the input threads before its receivers go.
    testsupport::CProcessKeepingLogger m_pklLogger;
    CSocketConnectionsProvider m_scpProvider;
    CSocketTrafficListener m_stlListener;
    std::string m_sFolder;
    std::string m_sResolvConf;
    int m_iInputThreads;
    std::unique_ptr<CInputThreads> m_pitThreads;
};

} // namespace tcptest
