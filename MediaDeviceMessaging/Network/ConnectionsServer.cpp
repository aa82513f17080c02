#include "Network/ConnectionsServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "Runtime/LoggerInterfaces.h"
#include "Network/ReliableConnection.h"
#include "Network/SocketConnectionsProvider.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/PreciseTimer.h"
#include "Runtime/StateReport.h"

namespace
{
const unsigned long kWaitForever = 0xFFFFFFFFUL;
// Connections taken per readiness report: the rest wait for the next round, so that the
// thread's other sockets are served in between.
const int kAcceptsPerRound = 64;

// A descriptor held in reserve, given up for a moment to take a connection that cannot be kept.
int OpenSpareDescriptor()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool IsResourceExhaustion(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
} // namespace

CConnectionsServer::CConnectionsServer(CSocketConnectionsProvider* provider, IConnectionProtocolManagement* receiver)
    : m_iSocket(-1),
      m_iPortNumber(-1),
      m_iLastSocketError(0),
      m_pscpProvider(provider),
      m_pcpmReceiver(receiver),
      m_iSpareDescriptor(-1),
      m_ullPausedUntil(0),
      m_uPauseMilliseconds(ACCEPT_PAUSE_MILLISECONDS),
      m_bExhausted(false),
      m_llEpisodeTurnedAway(0),
      m_llTurnedAway(0)
{
}

CConnectionsServer::~CConnectionsServer()
{
    SafeCloseSocket();
}

int CConnectionsServer::ThreadMain(void* /*argument*/)
{
    return 0;
}

void CConnectionsServer::LogSocketError(const char* step, int error)
{
    m_iLastSocketError = error;
    if (g_ptlTextLogger == nullptr || g_ptlTextLogger->GetLowestLoggerServerity() > IBaseLogger::SEV_ERROR)
        return;
    char text[256];
    const char* message = strerror_r(error, text, sizeof(text));
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Failed to %s: socket error %d = %s", step, error,
                    message);
}

bool CConnectionsServer::StartServer(const char* address, int* port)
{
    CFunctionSwitch fs("CS::SS");
    SafeCloseSocket();
    CMutexProtection lock(m_meExclusion, kWaitForever);
    int requested = port != nullptr ? *port : 0;
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == -1)
    {
        LogSocketError("create a TCP server socket", errno);
        return false;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));

    sockaddr_in local;
    std::memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<unsigned short>(requested));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    int error = 0;
    if (address != nullptr && address[0] != '\0' && inet_pton(AF_INET, address, &local.sin_addr) != 1)
        error = EINVAL;
    else if (requested < 0 || requested > 65535)
        error = EINVAL;
    else if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
        error = errno;
    if (error != 0)
    {
        LogSocketError("bind a TCP server socket", error);
        close(fd);
        return false;
    }
    int backlog = m_pscpProvider != nullptr ? m_pscpProvider->GetListenBacklog() : SOMAXCONN;
    if (!CSocketConnectionsProvider::SetNonBlockingSocket(fd) || listen(fd, backlog) != 0)
    {
        LogSocketError("listen to socket", errno);
        close(fd);
        return false;
    }
    int chosen = requested;
    if (requested == 0)
    {
        sockaddr_in bound;
        socklen_t length = sizeof(bound);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        {
            LogSocketError("get TCP server port number", errno);
            close(fd);
            return false;
        }
        chosen = ntohs(bound.sin_port);
        if (port != nullptr)
            *port = chosen;
    }
    m_iPortNumber.store(chosen);
    m_iSocket.store(fd);
    if (m_iSpareDescriptor == -1)
        m_iSpareDescriptor = OpenSpareDescriptor();
    return true;
}

IInternetConnection* CConnectionsServer::Accept()
{
    CFunctionSwitch fs("CS::Accept");
    CMutexProtection lock(m_meExclusion, kWaitForever);
    int listening = m_iSocket.load();
    // Another thread may have paused accepting while this one waited for the lock: peers
    // that come during the pause wait in the queue.
    if (listening == -1 || IsAcceptPaused())
        return nullptr;
    CSocketConnectionsProvider* provider = m_pscpProvider;
    IConnectionProtocolManagement* receiver = m_pcpmReceiver.load();
    sockaddr_in peer;
    socklen_t length = sizeof(peer);
    int fd = accept(listening, reinterpret_cast<sockaddr*>(&peer), &length);
    if (fd == -1)
    {
        // An empty queue is the normal end of a round of accepts.
        int error = errno;
        if (IsResourceExhaustion(error))
            HandleAcceptExhaustion(listening, error);
        else if (error != EAGAIN && error != EWOULDBLOCK)
            LogSocketError("accept socket", error);
        else
            m_iLastSocketError = error;
        return nullptr;
    }
    if (m_bExhausted)
    {
        m_bExhausted = false;
        if (g_ptlTextLogger != nullptr && g_ptlTextLogger->GetLowestLoggerServerity() <= IBaseLogger::SEV_WARNING)
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                            "Accepting connections again; %lld turned away while out of descriptors",
                            m_llEpisodeTurnedAway);
        m_llEpisodeTurnedAway = 0;
    }
    if (m_iSpareDescriptor == -1)
        m_iSpareDescriptor = OpenSpareDescriptor();
    // The new connection's events may call back into this server.
    lock.Unlock();
    char address[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &peer.sin_addr, address, sizeof(address)) == nullptr)
        std::strcpy(address, "unknown");
    int port = ntohs(peer.sin_port);
    CReliableConnection::SetSocketOptions(fd);
    CSocketConnectionsProvider::SetNonBlockingSocket(fd);

    CReliableConnection* connection =
        new (std::nothrow) AutoDeleteThreadObjectImpl<CReliableConnection>(provider);
    if (connection == nullptr)
    {
        close(fd);
        return nullptr;
    }
    // Held while the connection starts; the traffic listener keeps it afterwards.
    CStickyScope hold(static_cast<IInternetConnection*>(connection));
    connection->Attach(fd, address, port, true, receiver);
    return connection;
}

void CConnectionsServer::HandleAcceptExhaustion(int listening, int error)
{
    m_iLastSocketError = error;
    if (!m_bExhausted)
    {
        m_bExhausted = true;
        LogSocketError("accept socket", error);
    }
    // Paused from now: a peer turned away below finds the listener paused already.
    m_ullPausedUntil.store(CPreciseTimer::GetCurrentRawTime() + m_uPauseMilliseconds.load() * 1000000ULL);
    // The waiting connections cannot be served now: taken with the spare descriptor's room and
    // closed, their peers see the end at once instead of waiting for an answer.
    for (int i = 0; i < kAcceptsPerRound && m_iSpareDescriptor != -1; ++i)
    {
        close(m_iSpareDescriptor);
        m_iSpareDescriptor = -1;
        int fd = accept(listening, nullptr, nullptr);
        if (fd != -1)
        {
            // Counted before the peer can see the end.
            ++m_llEpisodeTurnedAway;
            ++m_llTurnedAway;
            close(fd);
        }
        m_iSpareDescriptor = OpenSpareDescriptor();
        if (fd == -1)
            break;
    }
    m_ullPausedUntil.store(CPreciseTimer::GetCurrentRawTime() + m_uPauseMilliseconds.load() * 1000000ULL);
}

bool CConnectionsServer::IsAcceptPaused() const
{
    unsigned long long until = m_ullPausedUntil.load();
    return until != 0 && CPreciseTimer::GetCurrentRawTime() < until;
}

void* CConnectionsServer::ReadInput()
{
    // One report may stand for many waiting connections.
    for (int i = 0; i < kAcceptsPerRound && !IsAcceptPaused(); ++i)
        if (Accept() == nullptr)
            break;
    return nullptr;
}

void CConnectionsServer::SafeCloseSocket()
{
    CFunctionSwitch fs("CS::SCS");
    CMutexProtection lock(m_meExclusion, kWaitForever);
    int fd = m_iSocket.load();
    if (fd == -1)
        return;
    if (m_pscpProvider != nullptr)
    {
        m_pscpProvider->UnregisterConnectionsServer(this);
        m_pscpProvider = nullptr;
    }
    m_iSocket.store(-1);
    // An input thread may still be polling the descriptor, which keeps the socket alive
    // past close; shutting it down stops listening at once.
    shutdown(fd, SHUT_RDWR);
    close(fd);
    if (m_iSpareDescriptor != -1)
    {
        close(m_iSpareDescriptor);
        m_iSpareDescriptor = -1;
    }
    m_iPortNumber.store(-1);
    m_pcpmReceiver.store(nullptr);
}

void CConnectionsServer::Disconnect()
{
    SafeCloseSocket();
}

int CConnectionsServer::GetPortNumber()
{
    return m_iPortNumber.load();
}

int CConnectionsServer::GetEventFlags()
{
    // Paused: nothing is asked, so the socket is not polled; the listener asks again later.
    return IsAcceptPaused() ? 0 : SEF_INPUT;
}

int CConnectionsServer::GetSocket()
{
    return m_iSocket.load();
}

void CConnectionsServer::ProcessInputObject(void* /*object*/)
{
}

void CConnectionsServer::HandleOutput()
{
}

void CConnectionsServer::HandleError()
{
}
