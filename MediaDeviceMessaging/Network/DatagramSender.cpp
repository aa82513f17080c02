/*
 * Sends IPv4 UDP datagrams either through a socket opened at the first send or through a counted
 * socket shared with others, and tells a handler the outcome. SetTarget stores the host and port
 * and tries to turn the host into an address; while the address is still 0, Send tries again
 * before it gives up on a datagram. The static makers bind a socket to a local port and hand it to
 * a new sender through SetSocket. Setting up and closing hold one recursive mutex, because the
 * methods that lock it call one another.
 */
#include "Network/DatagramSender.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "Runtime/LoggerInterfaces.h"
#include "Network/DeferredDatagrams.h"
#include "Network/HostAddressResolution.h"
#include "Network/SocketRef.h"
#include "Runtime/MiscLinuxSystemUsage.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"

// Opens no socket: -1 marks that state until Send, SetOwnSocket or SetSocket changes it. Null
// texts become empty strings, since a standard string cannot be built from null.
CDatagramSender::CDatagramSender(INetworkConnectionsProvider* provider, const char* localAddress, int localPort,
                                 const wchar_t* interfaceName)
    : m_iSocket(-1),
      m_bOwnSocket(false),
      m_bResolveNames(false),
      m_sLocalAddress(localAddress != nullptr ? localAddress : ""),
      m_wsInterfaceName(interfaceName != nullptr ? interfaceName : L""),
      m_iLocalPort(localPort),
      m_iTargetPort(0),
      m_psrSharedSocket(nullptr),
      m_pncpProvider(provider),
      m_pharResolver(nullptr)
{
    memset(&m_saTargetAddress, 0, sizeof(m_saTargetAddress));
    m_saTargetAddress.sin_family = AF_INET;
}

CDatagramSender::~CDatagramSender()
{
    SafeCloseSocket();
    // A resolver made before any socket existed is not released by SafeCloseSocket.
    if (m_pharResolver != nullptr)
    {
        m_pharResolver->Disconnect();
        m_pharResolver->Release();
        m_pharResolver = nullptr;
    }
}

// The target survives, so a later Send opens a socket of the sender's own and goes on to the same
// address, even if a shared socket was used before.
void CDatagramSender::Disconnect()
{
    std::lock_guard<std::recursive_mutex> state(m_mtxState);
    SafeCloseSocket();
}

// True only when the address is known on return. After false for a new host the address stays 0
// and Send repeats the translation; setting the same host again keeps the address found earlier.
bool CDatagramSender::SetTarget(const char* host, bool resolveNames, bool broadcast, int port)
{
    CFunctionSwitch fs("DS::ST");
    std::lock_guard<std::recursive_mutex> state(m_mtxState);
    std::string target = host != nullptr ? host : "";
    // The address of another host must not receive what is meant for this one while its
    // name is still being resolved.
    if (target != m_sTargetHost)
    {
        m_saTargetAddress.sin_addr.s_addr = 0;
        m_sPreciseRemoteAddress.clear();
    }
    m_sTargetHost = target;
    m_saTargetAddress.sin_family = AF_INET;
    m_iTargetPort = port;
    m_saTargetAddress.sin_port = htons(static_cast<unsigned short>(port));
    m_bResolveNames = resolveNames;
    int on = broadcast ? 1 : 0;
    // Without a socket yet this fails unnoticed; broadcast senders are made by listeners.
    setsockopt(m_iSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    return TranslateAddressNameToNumbers();
}

bool CDatagramSender::TranslateAddressNameToNumbers()
{
    CFunctionSwitch fs("DS::TANTN");
    std::lock_guard<std::recursive_mutex> state(m_mtxState);
    in_addr address;
    if (inet_pton(AF_INET, m_sTargetHost.c_str(), &address) == 1)
    {
        m_saTargetAddress.sin_addr = address;
        m_sPreciseRemoteAddress = m_sTargetHost;
        return true;
    }
    if (!m_bResolveNames)
        return false;
    // The resolver is kept for later names until the socket is closed. The reference taken here is
    // given back in SafeCloseSocket or in the destructor.
    if (m_pharResolver == nullptr)
    {
        m_pharResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>(
            m_pncpProvider, m_sLocalAddress.c_str(), m_wsInterfaceName.c_str());
        m_pharResolver->AddRef();
        m_pharResolver->SetServiceType(2);
    }
    if (!m_pharResolver->Resolve(m_sTargetHost.c_str(), m_iTargetPort, &address, nullptr))
        return false;
    m_saTargetAddress.sin_addr = address;
    m_sPreciseRemoteAddress = m_pharResolver->GetAnswerText();
    return true;
}

int CDatagramSender::Send(const void* data, int length, IDataTransportHandler* handler,
                          ITrailingBuffersProvider* /*trailing*/)
{
    CFunctionSwitch fs("DS::Send");
    int count = 0;
    int result = TR_COMPLETE;
    {
        std::lock_guard<std::recursive_mutex> state(m_mtxState);
        // Both steps are lazy: a socket that could not be opened and a name that had no answer are
        // tried again at the next send.
        if (m_iSocket == -1)
            SetOwnSocket();
        if (m_saTargetAddress.sin_addr.s_addr == 0)
            TranslateAddressNameToNumbers();
        if (m_saTargetAddress.sin_addr.s_addr == 0)
        {
            result = TR_TARGET_UNKNOWN;
        }
        else if (m_psrSharedSocket != nullptr &&
                 CDeferredDatagrams::Add(m_psrSharedSocket, m_saTargetAddress, data, length > 0 ? length : 0))
        {
            // Leaves with the thread's batch.
            count = length > 0 ? length : 0;
        }
        else
        {
            // Reached with a socket of the sender's own, or when no batch took the datagram. A
            // negative length goes out as an empty datagram. If opening the socket failed, the
            // descriptor is still -1 and sendto reports that as an ordinary error.
            ssize_t sent = sendto(m_iSocket, data, static_cast<size_t>(length > 0 ? length : 0), 0,
                                  reinterpret_cast<const sockaddr*>(&m_saTargetAddress), sizeof(m_saTargetAddress));
            if (sent < 0)
            {
                // Read before the logging below, whose calls may change errno. The handler gets
                // this value as the result, and the count becomes -1.
                result = errno;
                count = static_cast<int>(sent);
                if (g_ptlTextLogger != nullptr && g_ptlTextLogger->GetLowestLoggerServerity() <= IBaseLogger::SEV_ERROR)
                {
                    wchar_t* text = mu::GetWindowsErrorString(static_cast<unsigned long>(result));
                    g_ptlTextLogger->LogMessageF(IBaseLogger::SEV_ERROR, "Failed to send UDP packet: socket error %d = %ls",
                                                 result, text != nullptr ? text : L"");
                    free(text);
                }
            }
            else if (sent == 0 && length > 0)
            {
                result = TR_DATAGRAM_NOT_SENT;
            }
            else
            {
                count = static_cast<int>(sent);
            }
        }
    }
    // Called after the lock above is released, so the handler does not run under m_mtxState and
    // cannot hold up a Disconnect on another thread.
    if (handler != nullptr)
        handler->HandleTransportDone(data, count, result);
    return count;
}

const char* CDatagramSender::GetPreciseRemoteAddress()
{
    return m_sPreciseRemoteAddress.c_str();
}

int CDatagramSender::GetLocalPortNumber()
{
    std::lock_guard<std::recursive_mutex> state(m_mtxState);
    return m_iLocalPort;
}

// A sender with a socket of its own answers false until that socket is open, even with a known
// address; Send would still open it and go ahead.
bool CDatagramSender::IsReadyToSend()
{
    std::lock_guard<std::recursive_mutex> state(m_mtxState);
    return m_iSocket != -1 && m_saTargetAddress.sin_addr.s_addr != 0;
}

IPacketsSender* CDatagramSender::CreateBound(INetworkConnectionsProvider* provider, const char* localAddress, int port)
{
    CFunctionSwitch fs("DS::CB");
    CSocketRef* shared = BindSocket(localAddress, port);
    if (shared == nullptr)
        return nullptr;
    IPacketsSender* sender = CreateOnSocket(provider, localAddress, port, shared);
    // The sender holds its own reference by now. If none was made, this gives back the last one.
    shared->Release();
    return sender;
}

CSocketRef* CDatagramSender::BindSocket(const char* localAddress, int port, bool lending)
{
    // Port 0 is refused because the system would then pick a port, and the caller asked for a
    // given one.
    if (port <= 0 || port > 65535)
        return nullptr;
    int descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (descriptor == -1)
        return nullptr;
    int reuse = 1;
    // Must come before bind, which checks whether the port may be shared.
    if (lending && setsockopt(descriptor, SOL_SOCKET, SO_REUSEPORT, &reuse, sizeof(reuse)) != 0)
    {
        close(descriptor);
        return nullptr;
    }
    sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<unsigned short>(port));
    // A missing or unreadable local address means all interfaces, not a failure.
    if (localAddress == nullptr || inet_pton(AF_INET, localAddress, &local.sin_addr) != 1)
        local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(descriptor, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
    {
        close(descriptor);
        return nullptr;
    }
    // From here the descriptor belongs to the CSocketRef; before this, each failure has to close
    // it by hand.
    CSocketRef* shared = new (std::nothrow) AutoDeleteThreadObjectImpl<CSocketRef>(descriptor);
    if (shared == nullptr)
    {
        close(descriptor);
        return nullptr;
    }
    shared->AddRef();
    return shared;
}

IPacketsSender* CDatagramSender::CreateOnSocket(INetworkConnectionsProvider* provider, const char* localAddress,
                                                int port, CSocketRef* socket)
{
    if (socket == nullptr)
        return nullptr;
    CDatagramSender* sender = new (std::nothrow) AutoDeleteThreadObjectImpl<CDatagramSender>(provider, localAddress, port);
    // The new sender has no socket yet, so the SafeCloseSocket inside SetSocket returns at once
    // and the local port given to the constructor is kept.
    if (sender != nullptr)
        sender->SetSocket(socket);
    return sender;
}

void CDatagramSender::SetOwnSocket()
{
    std::lock_guard<std::recursive_mutex> state(m_mtxState);
    SafeCloseSocket();
    m_iSocket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    m_bOwnSocket = true;
    sockaddr_in local;
    socklen_t size = sizeof(local);
    if (m_iSocket != -1 && getsockname(m_iSocket, reinterpret_cast<sockaddr*>(&local), &size) == 0)
        m_iLocalPort = ntohs(local.sin_port);
}

// The caller must hold a reference of its own during the call: when the same socket is set again,
// SafeCloseSocket gives the sender's reference back before AddRef takes a new one.
void CDatagramSender::SetSocket(CSocketRef* socket)
{
    std::lock_guard<std::recursive_mutex> state(m_mtxState);
    SafeCloseSocket();
    if (socket != m_psrSharedSocket)
    {
        if (socket != nullptr)
            socket->AddRef();
        CSocketRef* previous = m_psrSharedSocket;
        m_psrSharedSocket = socket;
        if (previous != nullptr)
            previous->Release();
    }
    if (socket != nullptr)
        m_iSocket = socket->GetSocket();
}

// Can be called repeatedly. Only a descriptor the sender opened is closed here; a shared one is
// left to its CSocketRef. The resolver goes too, and the next name translation makes a new one.
void CDatagramSender::SafeCloseSocket()
{
    std::lock_guard<std::recursive_mutex> state(m_mtxState);
    if (m_iSocket == -1)
        return;
    if (m_bOwnSocket)
        close(m_iSocket);
    if (m_pharResolver != nullptr)
    {
        m_pharResolver->Disconnect();
        m_pharResolver->Release();
        m_pharResolver = nullptr;
    }
    if (m_psrSharedSocket != nullptr)
    {
        m_psrSharedSocket->Release();
        m_psrSharedSocket = nullptr;
    }
    m_iSocket = -1;
    m_bOwnSocket = false;
    m_iLocalPort = 0;
}
