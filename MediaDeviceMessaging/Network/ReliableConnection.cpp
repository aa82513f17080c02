#include "Network/ReliableConnection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "Runtime/LoggerInterfaces.h"
#include "Network/HostAddressResolution.h"
#include "Network/SocketConnectionsProvider.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/SafeStreamBuffer.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long kWaitForever = 0xFFFFFFFFUL;
// Shorter writes are made under the send lock: releasing and taking it again would cost
// more than a sender waiting for them.
const int kOutsideWriteMinimum = 16384;

bool IsDottedIPv4(const char* text, in_addr* address)
{
    in_addr parsed;
    if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1)
        return false;
    if (address != nullptr)
        *address = parsed;
    return true;
}

bool TextLoggerTakes(IBaseLogger::Severity severity)
{
    return g_ptlTextLogger != nullptr && g_ptlTextLogger->GetLowestLoggerServerity() <= severity;
}

} // namespace

CReliableConnection::CReliableConnection(CSocketConnectionsProvider* provider)
    : m_iSocket(-1),
      m_iLastSocketError(0),
      m_iLocalPort(0),
      m_iRemotePort(0),
      m_iDirection(DIRECTION_NONE),
      m_bAllowResolution(false),
      m_iStatus(CS_CONNECTION_CLOSED),
      m_bReadable(false),
      m_bOutputReady(false),
      m_bWriting(false),
      m_bStarting(false),
      m_iInputEvents(0),
      m_bInputBudgeted(false),
      m_iInputBudget(0),
      m_pssbQueue(nullptr),
      m_iQueuedBytes(0),
      m_phCurrent(),
      m_pCurrentBlock(nullptr),
      m_bDelivering(false),
      m_tDeliverer(),
      m_bSocketHasRoom(false),
      m_bSocketFull(false),
      m_bWriterOutside(false),
      m_iClosing(0),
      m_bOutputShut(false),
      m_iRefusedLength(INT_MAX),
      m_pscpProvider(provider),
      m_pcpmReceiver(nullptr),
      m_pharResolver(nullptr)
{
    std::memset(&m_saRemote, 0, sizeof(m_saRemote));
    m_saRemote.sin_family = AF_INET;
    m_ptNotificationTimer.StartTimer();
    m_pssbQueue = new (std::nothrow) AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
    if (m_pssbQueue != nullptr)
    {
        m_pssbQueue->AddRef();
        if (!m_pssbQueue->SetBufferSize(SEND_QUEUE_SIZE))
        {
            m_pssbQueue->Release();
            m_pssbQueue = nullptr;
        }
    }
}

CReliableConnection::~CReliableConnection()
{
    CloseSocketAndAbortQueue();
    StopResolution();
    if (m_pssbQueue != nullptr)
        m_pssbQueue->Release();
}

// ---- Socket setup ----

bool CReliableConnection::SetSocketOptions(int socket)
{
    int on = 1;
    int size = SOCKET_BUFFER_SIZE;
    linger lingerOption;
    lingerOption.l_onoff = 1;
    lingerOption.l_linger = 1;
    bool ok = setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0;
    ok = setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) == 0 && ok;
    ok = setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) == 0 && ok;
    ok = setsockopt(socket, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof(lingerOption)) == 0 && ok;
    return ok;
}

void CReliableConnection::LogSocketError(const char* step, int error)
{
    m_iLastSocketError = error;
    if (!TextLoggerTakes(IBaseLogger::SEV_ERROR))
        return;
    char text[256];
    const char* message = strerror_r(error, text, sizeof(text));
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Failed to %s: socket error %d = %s", step, error,
                    message);
}

void CReliableConnection::RestartNotificationTimer()
{
    CMutexProtection lock(m_meTimerLock, kWaitForever);
    m_ptNotificationTimer.StartTimer();
}

bool CReliableConnection::HasTimePassedSincePeerNotification(long long microseconds)
{
    CMutexProtection lock(m_meTimerLock, kWaitForever);
    return m_ptNotificationTimer.HasTimePassed(microseconds);
}

void CReliableConnection::SetClockSource(CPreciseTimer::PFN_RawClock clock)
{
    CMutexProtection lock(m_meTimerLock, kWaitForever);
    m_ptResolutionTimer.SetClockSource(clock);
}

// ---- Connecting ----

void CReliableConnection::SetLocalAddress(const char* address)
{
    CMutexProtection lock(m_meTimerLock, kWaitForever);
    m_sLocalAddress = address != nullptr ? address : "";
}

void CReliableConnection::SetInterfaceName(const wchar_t* name)
{
    CMutexProtection lock(m_meTimerLock, kWaitForever);
    m_wsInterfaceName = name != nullptr ? name : L"";
}

const char* CReliableConnection::GetLocalAddress() const
{
    return m_sLocalAddress.c_str();
}

int CReliableConnection::GetLocalPort() const
{
    return m_iLocalPort;
}

bool CReliableConnection::Connect(const char* host, bool allowResolution, int port,
                                  IConnectionProtocolManagement* receiver)
{
    CFunctionSwitch fs("RC::Connect");
    SafeCloseSocket();
    {
        CMutexProtection lock(m_meTimerLock, kWaitForever);
        m_pcpmReceiver = receiver;
        m_sRemoteHost = host != nullptr ? host : "";
        m_sRemoteAddress.clear();
        m_iDirection = DIRECTION_OUTGOING;
        m_bAllowResolution = allowResolution;
        m_iRemotePort = port;
        std::memset(&m_saRemote, 0, sizeof(m_saRemote));
        m_saRemote.sin_family = AF_INET;
        m_saRemote.sin_port = htons(static_cast<unsigned short>(port));
    }
    m_iStatus.store(CS_CONNECTING);

    in_addr address;
    if (IsDottedIPv4(host, &address))
    {
        {
            CMutexProtection lock(m_meTimerLock, kWaitForever);
            m_saRemote.sin_addr = address;
            m_sRemoteAddress = host;
        }
        return ConnectToResolvedAddress();
    }
    if (!allowResolution || host == nullptr || host[0] == '\0')
    {
        m_iStatus.store(CS_CONNECTION_CLOSED);
        return false;
    }

    CHostAddressResolution* resolver = nullptr;
    {
        CMutexProtection lock(m_meTimerLock, kWaitForever);
        if (m_pharResolver == nullptr)
        {
            m_pharResolver = new (std::nothrow) AutoDeleteThreadObjectImpl<CHostAddressResolution>(
                m_pscpProvider, m_sLocalAddress.empty() ? nullptr : m_sLocalAddress.c_str(),
                m_wsInterfaceName.empty() ? nullptr : m_wsInterfaceName.c_str());
            if (m_pharResolver != nullptr)
            {
                m_pharResolver->AddRef();
                m_pharResolver->SetServiceType(1);
            }
        }
        resolver = m_pharResolver;
        if (resolver != nullptr)
            resolver->AddRef();
        m_ptResolutionTimer.StartTimer();
    }
    if (resolver == nullptr)
    {
        m_iStatus.store(CS_CONNECTION_CLOSED);
        return false;
    }
    CStickyScope holdResolver(resolver);
    resolver->Release();
    if (!resolver->Resolve(host, port, &address, this))
        return true;
    {
        CMutexProtection lock(m_meTimerLock, kWaitForever);
        m_saRemote.sin_addr = address;
        m_sRemoteAddress = resolver->GetAnswerText();
    }
    return ConnectToResolvedAddress();
}

void CReliableConnection::HandleAddressResolved(const char* text, in_addr* address)
{
    CFunctionSwitch fs("RC::HAR");
    if (address == nullptr)
        return;
    {
        CMutexProtection lock(m_meTimerLock, kWaitForever);
        m_saRemote.sin_addr = *address;
        m_sRemoteAddress = text != nullptr ? text : "";
    }
    if (m_iStatus.load() == CS_CONNECTING && m_iSocket.load() == -1)
        ConnectToResolvedAddress();
}

bool CReliableConnection::ConnectToResolvedAddress()
{
    CFunctionSwitch fs("RC::CTRA");
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == -1)
    {
        LogSocketError("create a TCP client socket", errno);
        m_iStatus.store(CS_CONNECTION_CLOSED);
        return false;
    }
    SetSocketOptions(fd);

    std::string localAddress;
    std::wstring interfaceName;
    sockaddr_in remote;
    {
        CMutexProtection lock(m_meTimerLock, kWaitForever);
        localAddress = m_sLocalAddress;
        interfaceName = m_wsInterfaceName;
        remote = m_saRemote;
    }
    if (!localAddress.empty())
    {
        sockaddr_in local;
        std::memset(&local, 0, sizeof(local));
        local.sin_family = AF_INET;
        int error = 0;
        if (inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) != 1)
            error = EINVAL;
        else if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
            error = errno;
        if (error != 0)
        {
            LogSocketError("bind a TCP client socket", error);
            close(fd);
            m_iStatus.store(CS_CONNECTION_CLOSED);
            return false;
        }
    }
    if (!interfaceName.empty())
    {
        std::string device;
        mu::ConvertString(interfaceName.c_str(), static_cast<int>(interfaceName.size()), device);
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size()));
    }

    if (m_iStatus.load() != CS_CONNECTING)
    {
        // Given up meanwhile (a resolution that took too long).
        close(fd);
        return false;
    }
    CSocketConnectionsProvider::SetNonBlockingSocket(fd);
    int result = connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
    int error = result == 0 ? 0 : errno;
    m_iSocket.store(fd);
    if (result != 0 && error != EINPROGRESS)
    {
        // Not registered: a socket left behind would never be polled or closed.
        LogSocketError("connect a TCP client socket", error);
        {
            std::unique_lock<std::shared_mutex> descriptor(m_smDescriptor);
            m_iSocket.store(-1);
            // With the linger option on, close would block this thread (an input thread) for
            // up to its second while a silent peer leaves the end unacknowledged; off, the
            // system still sends what is queued and ends the connection in order, behind it.
            linger off{0, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
            close(fd);
        }
        m_iStatus.store(CS_CONNECTION_CLOSED);
        return false;
    }
    if (m_pscpProvider != nullptr)
        m_pscpProvider->RegisterReliableConnection(this);
    if (result == 0)
        Open();
    return true;
}

void CReliableConnection::Attach(int socket, const char* peerAddress, int peerPort, bool accepted,
                                 IConnectionProtocolManagement* receiver)
{
    CFunctionSwitch fs("RC::Attach");
    SafeCloseSocket();
    {
        CMutexProtection lock(m_meTimerLock, kWaitForever);
        m_sRemoteHost = peerAddress != nullptr ? peerAddress : "";
        m_sRemoteAddress = m_sRemoteHost;
        m_iRemotePort = peerPort;
        m_iDirection = accepted ? DIRECTION_ACCEPTED : DIRECTION_OUTGOING;
        m_pcpmReceiver = receiver;
    }
    m_iSocket.store(socket);
    if (m_pscpProvider != nullptr)
        m_pscpProvider->RegisterReliableConnection(this);
    Open();
}

void CReliableConnection::Open()
{
    CFunctionSwitch fs("RC::Open");
    m_iInputEvents = 0;
    sockaddr_in local;
    socklen_t length = sizeof(local);
    int port = 0;
    char text[INET_ADDRSTRLEN] = "unknown";
    int named;
    {
        std::shared_lock<std::shared_mutex> descriptor(m_smDescriptor);
        named = getsockname(m_iSocket.load(), reinterpret_cast<sockaddr*>(&local), &length);
    }
    if (named == 0)
    {
        port = ntohs(local.sin_port);
        if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)) == nullptr)
            std::strcpy(text, "unknown");
    }
    {
        CMutexProtection lock(m_meTimerLock, kWaitForever);
        m_iLocalPort = port;
        if (m_sLocalAddress.empty())
            m_sLocalAddress = text;
    }
    // The socket is registered already; no other event is served before CE_START is.
    m_bStarting.store(true);
    m_iStatus.store(CS_CONNECTION_OPEN);
    Report(IConnectionProtocolManagement::CE_START);
    m_bStarting.store(false);
    // The flags the listener may have asked during the report were none.
    if (m_pscpProvider != nullptr)
        m_pscpProvider->NoteReliableConnectionEventFlagsChanged(this);
}

void CReliableConnection::Report(IConnectionProtocolManagement::EConversationExtent event)
{
    std::string remoteHost;
    std::string remoteAddress;
    std::string localAddress;
    int remotePort;
    int localPort;
    bool incoming;
    IConnectionProtocolManagement* receiver;
    {
        CMutexProtection lock(m_meTimerLock, kWaitForever);
        receiver = m_pcpmReceiver;
        if (receiver == nullptr)
            return;
        remoteHost = m_sRemoteHost;
        remoteAddress = m_sRemoteAddress;
        localAddress = m_sLocalAddress;
        remotePort = m_iRemotePort;
        localPort = m_iLocalPort;
        incoming = m_iDirection == DIRECTION_ACCEPTED;
        // Registered with the receiver taken, so that a Disconnect that clears it afterwards
        // finds this call and waits for it.
        m_vReportingThreads.push_back(pthread_self());
    }
    receiver->ManageConnectionProtocol(incoming, remoteHost.c_str(), remoteAddress.c_str(), remotePort,
                                       localAddress.c_str(), localPort, this, event, m_pscpProvider);
    CMutexProtection lock(m_meTimerLock, kWaitForever);
    pthread_t self = pthread_self();
    auto found = std::find_if(m_vReportingThreads.begin(), m_vReportingThreads.end(),
                              [self](pthread_t thread) { return pthread_equal(thread, self) != 0; });
    if (found != m_vReportingThreads.end())
        m_vReportingThreads.erase(found);
    m_weReportEnded.Signal();
}

void CReliableConnection::WaitForOtherReports()
{
    pthread_t self = pthread_self();
    for (;;)
    {
        {
            CMutexProtection lock(m_meTimerLock, kWaitForever);
            if (std::all_of(m_vReportingThreads.begin(), m_vReportingThreads.end(),
                            [self](pthread_t thread) { return pthread_equal(thread, self) != 0; }))
                return;
            // Reset under the lock: a call that ends after this finds the event reset and signals it.
            m_weReportEnded.Reset();
        }
        m_weReportEnded.Wait(kWaitForever);
    }
}

// ---- Status ----

IConnection::EConnectionStatus CReliableConnection::GetConnectionStatus()
{
    if (m_iStatus.load() == CS_CONNECTING && m_iSocket.load() == -1)
    {
        CHostAddressResolution* resolver = nullptr;
        {
            CMutexProtection lock(m_meTimerLock, kWaitForever);
            if (m_pharResolver != nullptr && m_ptResolutionTimer.HasTimePassed(RESOLUTION_TIME_LIMIT))
            {
                resolver = m_pharResolver;
                resolver->AddRef();
            }
        }
        if (resolver != nullptr)
        {
            // The name was not resolved in time: no answer may start the connection now.
            resolver->Disconnect();
            resolver->Release();
            int connecting = CS_CONNECTING;
            if (m_iSocket.load() == -1)
                m_iStatus.compare_exchange_strong(connecting, CS_CONNECTION_CLOSED);
        }
    }
    return static_cast<EConnectionStatus>(m_iStatus.load());
}

IConnection::EReconnectResult CReliableConnection::Reconnect()
{
    CFunctionSwitch fs("RC::Reconnect");
    SafeCloseSocket();
    std::string host;
    int port;
    bool allowResolution;
    IConnectionProtocolManagement* receiver;
    {
        CMutexProtection lock(m_meTimerLock, kWaitForever);
        if (m_sRemoteHost.empty() || m_iRemotePort == 0 || m_iDirection != DIRECTION_OUTGOING)
            return RR_NOT_POSSIBLE;
        host = m_sRemoteHost;
        port = m_iRemotePort;
        allowResolution = m_bAllowResolution;
        receiver = m_pcpmReceiver;
    }
    return Connect(host.c_str(), allowResolution, port, receiver) ? RR_SUCCESS : RR_FAILURE;
}

void CReliableConnection::Disconnect()
{
    CFunctionSwitch fs("RC::Disconnect");
    {
        CMutexProtection lock(m_meTimerLock, kWaitForever);
        m_sRemoteHost.clear();
        m_sRemoteAddress.clear();
        m_iRemotePort = 0;
        m_sLocalAddress.clear();
        m_iLocalPort = 0;
        m_iDirection = DIRECTION_NONE;
        // The owner has let go: nothing more is reported to it, it may be gone.
        m_pcpmReceiver = nullptr;
    }
    SafeCloseSocket();
    // The close hands the blocks it cut short to a thread already reporting finished blocks,
    // if any: the owner may let go of their handlers once this returns.
    WaitForOtherDeliveries();
    StopResolution();
    WaitForOtherReports();
}

void CReliableConnection::StopResolution()
{
    CHostAddressResolution* resolver = nullptr;
    {
        CMutexProtection lock(m_meTimerLock, kWaitForever);
        resolver = m_pharResolver;
        m_pharResolver = nullptr;
    }
    if (resolver == nullptr)
        return;
    resolver->Disconnect();
    resolver->Release();
}

IConnection::EReadQueueStatus CReliableConnection::GetReadQueueStatus()
{
    switch (m_iStatus.load())
    {
    case CS_CONNECTION_CLOSED:
        return ERQS_ERROR;
    case CS_CONNECTION_OPEN:
        return m_bReadable.load() && !IsInputBudgetSpent() ? ERQS_NOT_EMPTY : ERQS_EMPTY;
    default:
        return ERQS_UNDEFINED;
    }
}

int CReliableConnection::GetAvailableReadQueueLength()
{
    // Readers stop at the end of the event's share as at the end of the input.
    if (IsInputBudgetSpent())
        return 0;
    // What the input event found and no receive has taken yet is there still.
    int known = m_iKnownInput.load(std::memory_order_relaxed);
    if (known > 0 && m_bInputBudgeted.load(std::memory_order_relaxed))
        return known;
    int available = 0;
    int result;
    {
        std::shared_lock<std::shared_mutex> descriptor(m_smDescriptor);
        int fd = m_iSocket.load();
        if (m_iStatus.load() != CS_CONNECTION_OPEN || fd == -1)
            return 0;
        result = ioctl(fd, FIONREAD, &available);
    }
    if (result != 0)
    {
        int error = errno;
        if (TextLoggerTakes(IBaseLogger::SEV_ERROR))
        {
            CMutexProtection lock(m_meTimerLock, kWaitForever);
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Error in IOCTL FIONREAD of %s:%d - %d",
                            m_sRemoteHost.c_str(), m_iRemotePort, error);
        }
        return 0;
    }
    if (available == 0)
        WarnOfEmptyReadQueue();
    return available;
}

int CReliableConnection::CountInputWaiting()
{
    int available = 0;
    int result;
    int error;
    {
        std::shared_lock<std::shared_mutex> descriptor(m_smDescriptor);
        int fd = m_iSocket.load();
        if (m_iStatus.load() != CS_CONNECTION_OPEN || fd == -1)
            return 0;
        result = ioctl(fd, FIONREAD, &available);
        error = result != 0 ? errno : 0;
    }
    if (result != 0)
    {
        if (TextLoggerTakes(IBaseLogger::SEV_ERROR))
        {
            CMutexProtection lock(m_meTimerLock, kWaitForever);
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Error in IOCTL FIONREAD of %s:%d - %d",
                            m_sRemoteHost.c_str(), m_iRemotePort, error);
        }
        return 0;
    }
    if (available > 0)
        return available;
    // The peer closed, or nothing arrived after all.
    WarnOfEmptyReadQueue();
    return 0;
}

void CReliableConnection::WarnOfEmptyReadQueue()
{
    if (!m_bReadable.load() || m_iInputEvents.load() <= 1 || !TextLoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    CMutexProtection lock(m_meTimerLock, kWaitForever);
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                    "Empty read queue length after data can be read at %s:%d - connection will be closed",
                    m_sRemoteHost.c_str(), m_iRemotePort);
}

int CReliableConnection::GetAvailableWriteQueueLength()
{
    if (m_iStatus.load() != CS_CONNECTION_OPEN || m_pssbQueue == nullptr)
        return 0;
    // Nothing queued: the whole queue is free (the answer may be old by the time it is used,
    // as any answer without the send lock).
    if (m_iQueuedBytes.load(std::memory_order_acquire) == 0)
        return MAX_BLOCK_SIZE;
    int largest = m_pssbQueue->GetLargestAvailableBlockSizeToWrite();
    return largest > HEADER_SIZE ? largest - HEADER_SIZE : 0;
}

int CReliableConnection::GetMaxWriteQueueLength()
{
    return MAX_BLOCK_SIZE;
}

int CReliableConnection::GetCurrentWriteQueueLength()
{
    return m_iQueuedBytes.load(std::memory_order_relaxed);
}

long long CReliableConnection::GetOutputQueueDelayTime()
{
    CMutexProtection lock(m_meSendLock, kWaitForever);
    if (m_pCurrentBlock == nullptr)
        return 0;
    long long delay =
        static_cast<long long>(CPreciseTimer::GetCurrentRawTime()) - static_cast<long long>(m_phCurrent.m_ullQueuedAt);
    return delay > 0 ? delay : 0;
}

// ---- Sending ----

void CReliableConnection::LogNoPlace(int length)
{
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "TCP Send: no place for block of size %d", length);
}

int CReliableConnection::Send(const void* data, int length, IDataTransportHandler* handler)
{
    CFunctionSwitch fs("RC::Send");
    if (data == nullptr || length <= 0)
        return 0;
    SSendPiece piece{data, length};
    return SendPieces(&piece, 1, length, handler, true);
}

int CReliableConnection::SendGathered(const SSendPiece* pieces, int count)
{
    CFunctionSwitch fs("RC::SG");
    if (pieces == nullptr || count <= 0 || count > MAX_GATHERED_PIECES)
        return 0;
    long long total = 0;
    for (int i = 0; i < count; ++i)
    {
        if (pieces[i].m_iLength < 0 || (pieces[i].m_iLength > 0 && pieces[i].m_pData == nullptr))
            return 0;
        total += pieces[i].m_iLength;
    }
    if (total <= 0 || total > INT_MAX)
        return 0;
    return SendPieces(pieces, count, static_cast<int>(total), nullptr, false);
}

void CReliableConnection::RequestWriteReport()
{
    CMutexProtection lock(m_meSendLock, kWaitForever);
    if (m_iStatus.load() != CS_CONNECTION_OPEN || m_bOutputShut || m_iSocket.load() == -1)
        return;
    // Already polled (output was not known ready): CE_WRITE follows anyway.
    if (m_bOutputReady.exchange(false) && m_pscpProvider != nullptr)
        m_pscpProvider->NoteReliableConnectionEventFlagsChanged(this);
}

namespace
{

// Copies the pieces' bytes from offset on (of their joined run) to out.
void CopyPiecesFrom(const SSendPiece* pieces, int count, int offset, char* out)
{
    for (int i = 0; i < count; ++i)
    {
        int length = pieces[i].m_iLength;
        if (offset >= length)
        {
            offset -= length;
            continue;
        }
        std::memcpy(out, static_cast<const char*>(pieces[i].m_pData) + offset, static_cast<size_t>(length - offset));
        out += length - offset;
        offset = 0;
    }
}

} // namespace

int CReliableConnection::SendPieces(const SSendPiece* pieces, int count, int length, IDataTransportHandler* handler,
                                    bool reportWritten)
{
    const void* data = pieces[0].m_pData;
    if (m_pssbQueue == nullptr)
        return 0;
    // A block this long was refused while the socket was full, and neither the queue nor the
    // socket has had room since: it is refused as it would be under the send lock, without
    // keeping the thread that moves the queue waiting for that lock.
    if (length >= m_iRefusedLength.load(std::memory_order_acquire) && length <= MAX_BLOCK_SIZE)
    {
        if (m_iStatus.load() != CS_CONNECTION_OPEN)
            return 0;
        LogNoPlace(length);
        return 0;
    }
    CMutexProtection lock(m_meSendLock, kWaitForever);
    if (m_iStatus.load() != CS_CONNECTION_OPEN || m_bOutputShut)
        return 0;
    if (length > MAX_BLOCK_SIZE)
    {
        lock.Unlock();
        LogNoPlace(length);
        return 0;
    }
    // A block left queued behind an empty queue: the listener is told at once that output
    // is wanted, so that a thread already waiting sees when the socket has room again.
    bool queueWasEmpty = IsQueueEmptyLocked();
    if (!queueWasEmpty && MayWriteLocked())
    {
        // Blocks queued before this one leave first; handlers may run meanwhile.
        WriteQueuedBlocksLocked();
        if (m_iStatus.load() != CS_CONNECTION_OPEN)
            return 0;
        queueWasEmpty = IsQueueEmptyLocked();
    }
    // A block the socket may take at once gets its place in the queue only when the socket
    // leaves part of it: an empty queue has room for any block (MAX_BLOCK_SIZE is the queue's
    // size less one header), and the queue changes only under this lock.
    bool writeFirst = queueWasEmpty && m_pCurrentBlock == nullptr && MayWriteLocked();
    char* block = writeFirst ? nullptr : m_pssbQueue->AllocateBlock(length + HEADER_SIZE);
    if (!writeFirst && block == nullptr && !m_bWriterOutside && !m_bSocketFull)
    {
        // The input thread that would move the queue may not have seen the socket writable
        // yet: what the socket takes now is moved and the queue looked at again. Nothing is
        // tried when the socket is known to be full or another thread is writing.
        WriteQueuedBlocksLocked();
        if (m_iStatus.load() != CS_CONNECTION_OPEN)
            return 0;
        block = m_pssbQueue->AllocateBlock(length + HEADER_SIZE);
    }
    if (!writeFirst && block == nullptr)
    {
        // Until the queue gives back room or the socket is found writable again, this
        // length is refused as it was now.
        if (m_bWriterOutside || m_bSocketFull)
            m_iRefusedLength.store(std::min(length, m_iRefusedLength.load(std::memory_order_relaxed)),
                                   std::memory_order_relaxed);
        lock.Unlock();
        LogNoPlace(length);
        return 0;
    }
    SPacketHeader header;
    header.m_pCallerData = data;
    header.m_pData = nullptr;
    header.m_iLength = length;
    header.m_iWritten = 0;
    header.m_iResult = 0;
    header.m_ullQueuedAt = 0;
    header.m_pdthHandler = handler;

    // Written at once when the socket is known to take it: it was found writable, or the
    // latest write was taken whole. Output readiness is polled after such a write when the
    // caller wants CE_WRITE to follow as it would otherwise (Send); a gathered block taken
    // whole costs no poll. With nothing queued before it, the block goes out of the caller's
    // memory and only what the socket does not take is copied.
    bool socketHasRoom = MayWriteLocked();
    if (socketHasRoom && IsQueueEmptyLocked() && m_pCurrentBlock == nullptr)
    {
        ssize_t sent;
        if (count == 1)
            sent = send(m_iSocket.load(), data, static_cast<size_t>(length), MSG_NOSIGNAL);
        else
        {
            iovec parts[MAX_GATHERED_PIECES];
            for (int i = 0; i < count; ++i)
            {
                parts[i].iov_base = const_cast<void*>(pieces[i].m_pData);
                parts[i].iov_len = static_cast<size_t>(pieces[i].m_iLength);
            }
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<size_t>(count);
            sent = sendmsg(m_iSocket.load(), &message, MSG_NOSIGNAL);
        }
        int error = sent < 0 ? errno : 0;
        if (sent == length)
        {
            // Output is polled again after the write, so that CE_WRITE follows; nothing is
            // queued to tell the listener, so it is told here.
            if (reportWritten && m_bOutputReady.exchange(false) && m_pscpProvider != nullptr)
                m_pscpProvider->NoteReliableConnectionEventFlagsChanged(this);
            m_bSocketHasRoom = true;
            m_bSocketFull = false;
            AddFinishedLocked(header, length, 0);
            DeliverFinishedLocked();
            return length;
        }
        if (sent > 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
        {
            header.m_iWritten = sent > 0 ? static_cast<int>(sent) : 0;
            m_bOutputReady.store(false);
            m_bSocketHasRoom = false;
            m_bSocketFull = error != EINTR;
            m_bWriting.store(true);
            socketHasRoom = false;
        }
    }
    if (block == nullptr)
    {
        block = m_pssbQueue->AllocateBlock(length + HEADER_SIZE);
        if (block == nullptr)
        {
            // Cannot happen while the queue is empty; the peer must not get the rest of a
            // block without its start, so the connection ends.
            LogNoPlace(length);
            m_bOutputShut = true;
            shutdown(m_iSocket.load(), SHUT_RDWR);
            return 0;
        }
    }
    header.m_pData = block + HEADER_SIZE;
    header.m_ullQueuedAt = CPreciseTimer::GetCurrentRawTime();
    std::memcpy(block, &header, sizeof(header));
    // The bytes already written are not needed again: only the rest is copied.
    CopyPiecesFrom(pieces, count, header.m_iWritten, block + HEADER_SIZE + header.m_iWritten);
    m_pssbQueue->CommitWrittenBlock(block, length + HEADER_SIZE);
    m_iQueuedBytes.fetch_add(length + HEADER_SIZE, std::memory_order_relaxed);
    if (socketHasRoom)
        WriteQueuedBlocksLocked();
    if (queueWasEmpty && !IsQueueEmptyLocked())
        NotifyOutputWantedLocked();
    return length;
}

void CReliableConnection::HoldInput(bool held)
{
    if (m_bInputHeld.exchange(held) == held)
        return;
    // A record being served is brought in line when its service ends.
    if (m_pscpProvider != nullptr && m_iSocket.load() != -1)
        m_pscpProvider->UpdateReliableConnectionEventFlags(this);
}

void CReliableConnection::NotifyOutputWantedLocked()
{
    if (m_pscpProvider != nullptr && m_iSocket.load() != -1)
        m_pscpProvider->UpdateReliableConnectionEventFlags(this);
}

void CReliableConnection::WriteQueuedBlocksLocked()
{
    for (;;)
    {
        // The thread writing outside the lock goes on with the queue itself.
        if (m_bWriterOutside)
            return;
        if (m_pCurrentBlock != nullptr)
        {
            // A block whose write failed waits for the socket's error to close the connection.
            if (m_phCurrent.m_iResult != 0)
                return;
            if (m_phCurrent.m_iWritten < m_phCurrent.m_iLength && ContinueCurrentBlockLocked() != WO_COMPLETE)
                return;
            FinishCurrentBlockLocked();
            continue;
        }
        if (IsQueueEmptyLocked() || WriteNextBlockLocked() != WO_COMPLETE)
            return;
        FinishCurrentBlockLocked();
    }
}

CReliableConnection::EWriteOutcome CReliableConnection::WriteNextBlockLocked(bool outside)
{
    int fd = m_iSocket.load();
    if (fd == -1 || m_pCurrentBlock != nullptr)
        return WO_NOTHING;
    int size = 0;
    char* block = m_pssbQueue->PollBlockToRead(size);
    if (block == nullptr || size < HEADER_SIZE)
        return WO_NOTHING;
    m_pCurrentBlock = block;
    std::memcpy(&m_phCurrent, block, sizeof(m_phCurrent));
    m_phCurrent.m_pData = block + HEADER_SIZE;
    return ContinueCurrentBlockLocked(outside);
}

CReliableConnection::EWriteOutcome CReliableConnection::ContinueCurrentBlockLocked(bool outside)
{
    if (m_pCurrentBlock == nullptr)
        return WO_NOTHING;
    m_bOutputReady.store(false);
    m_bWriting.store(true);
    int remaining = m_phCurrent.m_iLength - m_phCurrent.m_iWritten;
    if (remaining <= 0)
    {
        m_bWriting.store(false);
        return WO_COMPLETE;
    }
    const int fd = m_iSocket.load();
    const char* from = m_phCurrent.m_pData + m_phCurrent.m_iWritten;
    ssize_t sent;
    int error;
    if (outside && m_iClosing == 0 && remaining >= kOutsideWriteMinimum)
    {
        // Senders meanwhile queue behind the current block, which stays this thread's; a
        // close waits for the write to end, so the descriptor stays this socket's.
        m_bWriterOutside = true;
        m_meSendLock.Unlock();
        sent = send(fd, from, static_cast<size_t>(remaining), MSG_NOSIGNAL);
        error = sent < 0 ? errno : 0;
        m_meSendLock.Lock(kWaitForever);
        m_bWriterOutside = false;
    }
    else
    {
        sent = send(fd, from, static_cast<size_t>(remaining), MSG_NOSIGNAL);
        error = sent < 0 ? errno : 0;
    }
    if (sent < 0)
    {
        m_bSocketHasRoom = false;
        m_bSocketFull = error == EAGAIN || error == EWOULDBLOCK;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
            return WO_PARTIAL;
        m_phCurrent.m_iResult = error;
        m_bWriting.store(false);
        if (TextLoggerTakes(IBaseLogger::SEV_WARNING))
        {
            char text[256];
            const char* message = strerror_r(error, text, sizeof(text));
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "TCP send socket error %d: %s", error, message);
        }
        return WO_FAILED;
    }
    m_phCurrent.m_iWritten += static_cast<int>(sent);
    if (m_phCurrent.m_iWritten < m_phCurrent.m_iLength)
    {
        m_bSocketHasRoom = false;
        m_bSocketFull = true;
        return WO_PARTIAL;
    }
    m_bWriting.store(false);
    m_bSocketHasRoom = true;
    m_bSocketFull = false;
    return WO_COMPLETE;
}

void CReliableConnection::FinishCurrentBlockLocked()
{
    if (m_pCurrentBlock == nullptr)
        return;
    int bytes = m_phCurrent.m_iLength + HEADER_SIZE;
    AddFinishedLocked(m_phCurrent, m_phCurrent.m_iWritten, m_phCurrent.m_iResult);
    m_pssbQueue->CommitReadBlock(m_pCurrentBlock, bytes);
    m_iQueuedBytes.fetch_sub(bytes, std::memory_order_relaxed);
    QueueRoomReleasedLocked();
    m_pCurrentBlock = nullptr;
    std::memset(&m_phCurrent, 0, sizeof(m_phCurrent));
    DeliverFinishedLocked();
}

void CReliableConnection::AddFinishedLocked(const SPacketHeader& header, int written, int result)
{
    if (header.m_pdthHandler == nullptr)
        return;
    SFinishedBlock entry;
    entry.m_pCallerData = header.m_pCallerData;
    entry.m_iWritten = written;
    entry.m_iResult = result;
    entry.m_pdthHandler = header.m_pdthHandler;
    m_dqFinished.push_back(entry);
}

void CReliableConnection::DeliverFinishedLocked()
{
    // Blocks can be finished on two threads at once (a Send that writes at once and an
    // input thread); one thread at a time reports, so handlers hear of them in queue order.
    // Nothing to report: no thread waits for this one, so the delivery-ended event stays.
    if (m_bDelivering || m_dqFinished.empty())
        return;
    m_bDelivering = true;
    m_tDeliverer = pthread_self();
    while (!m_dqFinished.empty())
    {
        SFinishedBlock entry = m_dqFinished.front();
        m_dqFinished.pop_front();
        m_meSendLock.Unlock();
        entry.m_pdthHandler->HandleTransportDone(entry.m_pCallerData, entry.m_iWritten, entry.m_iResult);
        m_meSendLock.Lock(kWaitForever);
    }
    m_bDelivering = false;
    m_weDeliveryEnded.Signal();
}

void CReliableConnection::WaitForOtherDeliveries()
{
    for (;;)
    {
        {
            CMutexProtection lock(m_meSendLock, kWaitForever);
            // A handler may disconnect from its own report: the rest follows when it returns.
            if (!m_bDelivering || pthread_equal(m_tDeliverer, pthread_self()) != 0)
                return;
            // Reset under the lock: a thread that stops reporting after this signals it.
            m_weDeliveryEnded.Reset();
        }
        m_weDeliveryEnded.Wait(kWaitForever);
    }
}

void CReliableConnection::HandleOutput()
{
    CFunctionSwitch fs("RC::HO");
    m_bOutputReady.store(true);
    RestartNotificationTimer();
    if (m_iStatus.load() == CS_CONNECTING)
    {
        Open();
        return;
    }
    if (m_pssbQueue == nullptr)
        return;

    CMutexProtection lock(m_meSendLock, 0);
    if (!lock.IsLocked())
    {
        // A sender holds the lock, usually for a write of its own. With nothing queued there
        // is nothing to move: the drained queue is reported without waiting for the lock (a
        // write that sender makes is polled for and reported again).
        if (m_iQueuedBytes.load(std::memory_order_acquire) == 0)
        {
            Report(IConnectionProtocolManagement::CE_WRITE);
            return;
        }
        lock.Lock(kWaitForever);
    }
    // Another thread serving the socket by hand writes outside the lock: it goes on with
    // the queue and reports CE_WRITE when it drains.
    if (m_bWriterOutside)
        return;
    m_bWriting.store(false);
    m_bSocketHasRoom = true;
    m_bSocketFull = false;
    QueueRoomReleasedLocked();
    bool proceed = true;
    if (m_pCurrentBlock != nullptr && m_phCurrent.m_iWritten < m_phCurrent.m_iLength)
        proceed = ContinueCurrentBlockLocked(true) == WO_COMPLETE;
    while (proceed)
    {
        FinishCurrentBlockLocked();
        if (IsQueueEmptyLocked())
        {
            lock.Unlock();
            Report(IConnectionProtocolManagement::CE_WRITE);
            lock.Lock(kWaitForever);
            if (m_bWriting.load() || IsQueueEmptyLocked())
                break;
            if (m_pCurrentBlock != nullptr)
            {
                if (ContinueCurrentBlockLocked(true) != WO_COMPLETE)
                    break;
                continue;
            }
        }
        if (WriteNextBlockLocked(true) != WO_COMPLETE)
            break;
    }
}

// ---- Receiving ----

void* CReliableConnection::ReadInput()
{
    CFunctionSwitch fs("RC::RI");
    ++m_iInputEvents;
    m_bReadable.store(true);
    RestartNotificationTimer();
    int waiting = CountInputWaiting();
    if (waiting <= 0)
    {
        SafeCloseSocket();
        Report(IConnectionProtocolManagement::CE_END);
    }
    else
    {
        m_iKnownInput.store(waiting, std::memory_order_relaxed);
        m_iInputBudget.store(INPUT_BYTES_PER_EVENT, std::memory_order_relaxed);
        m_bInputBudgeted.store(true, std::memory_order_relaxed);
        Report(IConnectionProtocolManagement::CE_READ);
        m_bInputBudgeted.store(false, std::memory_order_relaxed);
        m_iKnownInput.store(0, std::memory_order_relaxed);
    }
    return nullptr;
}

void CReliableConnection::ProcessInputObject(void* /*object*/)
{
}

int CReliableConnection::Receive(void* buffer, int size)
{
    if (buffer == nullptr || size < 1)
        return 0;
    m_bReadable.store(false);
    const bool budgeted = m_bInputBudgeted.load(std::memory_order_relaxed);
    if (budgeted)
    {
        // What is left waits in the socket for the next input event.
        int left = m_iInputBudget.load(std::memory_order_relaxed);
        if (left <= 0)
            return 0;
        if (size > left)
            size = left;
    }
    ssize_t received;
    {
        std::shared_lock<std::shared_mutex> descriptor(m_smDescriptor);
        int fd = m_iSocket.load();
        if (fd == -1 || m_iStatus.load() != CS_CONNECTION_OPEN)
            return 0;
        received = recv(fd, buffer, static_cast<size_t>(size), 0);
    }
    if (received == 0)
    {
        SafeCloseSocket();
        return 0;
    }
    if (received < 0)
    {
        m_iKnownInput.store(0, std::memory_order_relaxed);
        return 0;
    }
    int known = m_iKnownInput.load(std::memory_order_relaxed);
    if (known > 0)
        m_iKnownInput.store(known > received ? known - static_cast<int>(received) : 0, std::memory_order_relaxed);
    if (budgeted)
        m_iInputBudget.fetch_sub(static_cast<int>(received), std::memory_order_relaxed);
    return static_cast<int>(received);
}

void CReliableConnection::HandleError()
{
    CFunctionSwitch fs("RC::HE");
    if (m_iSocket.load() != -1 && TextLoggerTakes(IBaseLogger::SEV_ERROR))
    {
        int pending = 0;
        socklen_t length = sizeof(pending);
        bool read;
        int error;
        {
            std::shared_lock<std::shared_mutex> descriptor(m_smDescriptor);
            int fd = m_iSocket.load();
            read = fd != -1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0;
            error = read ? pending : fd == -1 ? EBADF : errno;
        }
        char text[256];
        const char* message = strerror_r(error, text, sizeof(text));
        CMutexProtection lock(m_meTimerLock, kWaitForever);
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR,
                        read ? "Error %d [%s] in connection from %s:%d to %s:%d"
                             : "Error %d [%s] when requesting the error in connection from %s:%d to %s:%d",
                        error, message, m_sLocalAddress.c_str(), m_iLocalPort, m_sRemoteHost.c_str(), m_iRemotePort);
    }
    SafeCloseSocket();
    Report(IConnectionProtocolManagement::CE_END);
}

// ---- Closing ----

bool CReliableConnection::ShutdownOutput()
{
    CMutexProtection lock(m_meSendLock, kWaitForever);
    if (m_bOutputShut)
        return true;
    if (m_iStatus.load() != CS_CONNECTION_OPEN || m_bWriterOutside || !IsQueueEmptyLocked())
        return false;
    std::shared_lock<std::shared_mutex> descriptor(m_smDescriptor);
    int fd = m_iSocket.load();
    if (fd == -1 || shutdown(fd, SHUT_WR) != 0)
        return false;
    m_bOutputShut = true;
    return true;
}

void CReliableConnection::SafeCloseSocket()
{
    // Unregistering may drop the traffic listener's reference; this one keeps the object
    // (and its locks) alive until the close is complete.
    if (m_iSocket.load() == -1)
        return;
    CStickyScope self(static_cast<IInternetConnection*>(this));
    CloseSocketAndAbortQueue();
}

void CReliableConnection::CloseSocketAndAbortQueue()
{
    CFunctionSwitch fs("RC::SCS");
    {
        CMutexProtection lock(m_meSendLock, kWaitForever);
        // From here on no write starts outside the lock.
        ++m_iClosing;
        bool flushed = false;
        int fd;
        for (;;)
        {
            // A write outside the lock uses the descriptor and the current block: it ends
            // soon (the socket does not block).
            while (m_bWriterOutside)
            {
                lock.Unlock();
                sched_yield();
                lock.Lock(kWaitForever);
            }
            fd = m_iSocket.load();
            if (fd == -1)
                break;
            // What is queued (a last alert or error reply) goes out first, as far as the
            // socket takes it now: the close must not drop it because the socket was not yet
            // polled. Not from a handler's own report: the blocks after the reported one are
            // cut short.
            const bool reporting = m_bDelivering && pthread_equal(m_tDeliverer, pthread_self());
            if (flushed || m_iStatus.load() != CS_CONNECTION_OPEN || reporting)
                break;
            flushed = true;
            // Reporting the blocks written releases the lock: another close may have ended
            // the socket meanwhile, so everything is looked at again.
            WriteQueuedBlocksLocked();
        }
        if (fd == -1)
        {
            --m_iClosing;
            return;
        }
        m_bOutputShut = false;
        if (m_pscpProvider != nullptr)
            m_pscpProvider->UnregisterReliableConnection(this);
        StopResolution();
        {
            std::unique_lock<std::shared_mutex> descriptor(m_smDescriptor);
            m_iSocket.store(-1);
            // With the linger option on, close would block this thread (an input thread) for
            // up to its second while a silent peer leaves the end unacknowledged; off, the
            // system still sends what is queued and ends the connection in order, behind it.
            linger off{0, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
            close(fd);
        }
        m_iStatus.store(CS_CONNECTION_CLOSED);
        m_bReadable.store(false);
        m_bOutputReady.store(false);
        m_bWriting.store(false);
        m_bSocketHasRoom = false;
        m_bSocketFull = false;
        m_iInputEvents = 0;

        // The current block first, then the rest of the queue in order.
        while (m_pssbQueue != nullptr)
        {
            int size = 0;
            char* block = m_pssbQueue->PollBlockToRead(size);
            if (block == nullptr || size < HEADER_SIZE)
                break;
            SPacketHeader header;
            std::memcpy(&header, block, sizeof(header));
            AddFinishedLocked(header, block == m_pCurrentBlock ? m_phCurrent.m_iWritten : header.m_iWritten,
                              TR_CONNECTION_CLOSED);
            m_pssbQueue->CommitReadBlock(block, header.m_iLength + HEADER_SIZE);
        }
        m_iQueuedBytes.store(0, std::memory_order_relaxed);
        QueueRoomReleasedLocked();
        m_pCurrentBlock = nullptr;
        std::memset(&m_phCurrent, 0, sizeof(m_phCurrent));
        --m_iClosing;
        DeliverFinishedLocked();
    }
}

// ---- Traffic listener ----

int CReliableConnection::GetEventFlags()
{
    if (m_bStarting.load())
        return SEF_NONE;
    switch (m_iStatus.load())
    {
    case CS_CONNECTING:
        return m_iSocket.load() != -1 ? SEF_OUTPUT : SEF_NONE;
    case CS_CONNECTION_OPEN:
    {
        const int input = m_bInputHeld.load() ? SEF_NONE : SEF_INPUT;
        if (m_bOutputReady.load() && m_iQueuedBytes.load(std::memory_order_relaxed) == 0)
            return input;
        return input | SEF_OUTPUT;
    }
    default:
        return SEF_NONE;
    }
}

int CReliableConnection::GetSocket()
{
    return m_iSocket.load();
}
