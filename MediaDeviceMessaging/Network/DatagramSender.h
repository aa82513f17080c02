#pragma once

// Sends UDP datagrams over IPv4 to one target (an address or a host name and a port) and
// reports every send to the caller's handler before Send returns. Made by the connections
// provider (a socket of its own, opened at the first send) or by a datagram listener (the
// listener's socket, shared through a CSocketRef, so that datagrams leave from the listening
// port). Created as AutoDeleteThreadObjectImpl<CDatagramSender>. No lock of its own: one
// owner drives a sender at a time. A listener's sender sends on a thread with an open batch
// (CDeferredDatagrams) into that batch: a copy leaves with it, and the send counts as done.

#include <netinet/in.h>

#include <mutex>
#include <string>

#include "Network/ConnectionInterfaces.h"

class CHostAddressResolution;
class CSocketRef;

class CDatagramSender : public IPacketsSender
{
public:
    // The local address and the interface name go to the name resolver; the local port is
    // the listener's for a listener-made sender.
    explicit CDatagramSender(INetworkConnectionsProvider* provider, const char* localAddress = nullptr,
                             int localPort = 0, const wchar_t* interfaceName = nullptr);

    CDatagramSender(const CDatagramSender&) = delete;
    CDatagramSender& operator=(const CDatagramSender&) = delete;

    void Disconnect() override;
    bool SetTarget(const char* host, bool resolveNames, bool broadcast, int port) override;
    // The trailing buffers are not sent: every datagram is the given block alone.
    int Send(const void* data, int length, IDataTransportHandler* handler, ITrailingBuffersProvider* trailing) override;
    const char* GetPreciseRemoteAddress() override;
    int GetLocalPortNumber() override;
    bool IsReadyToSend() override;

    // A sender whose datagrams leave from a socket bound to the local port (on the local
    // address when one is given); null when the port cannot be had. Created without a
    // reference, as CreatePacketsSender does.
    static IPacketsSender* CreateBound(INetworkConnectionsProvider* provider, const char* localAddress, int port);
    // A socket bound to the local port (on the local address when one is given), with one
    // reference for the caller; null when the port cannot be had. lending: bound with
    // SO_REUSEPORT, so that it can lend its sending threads sockets on the same port
    // (CSocketRef::GetSendingSocket).
    static CSocketRef* BindSocket(const char* localAddress, int port, bool lending = false);
    // A sender whose datagrams leave from the socket (which it references), without a
    // reference of its own, as CreateBound makes it.
    static IPacketsSender* CreateOnSocket(INetworkConnectionsProvider* provider, const char* localAddress, int port,
                                          CSocketRef* socket);

    // Opens a socket of the sender's own.
    void SetOwnSocket();
    // Sends through a listener's socket (a new reference is taken; null leaves no socket).
    void SetSocket(CSocketRef* socket);
    void SafeCloseSocket();
    bool TranslateAddressNameToNumbers();

protected:
    ~CDatagramSender();

private:
    // The socket and the target are set up lazily by the first send, which may come from a
    // scheduler thread while a disconnection closes them: every use holds this lock.
    std::recursive_mutex m_mtxState;
    sockaddr_in m_saTargetAddress;       // an address of 0: not resolved yet
    int m_iSocket;
    bool m_bOwnSocket;
    bool m_bResolveNames;
    std::string m_sLocalAddress;
    std::string m_sTargetHost;
    std::string m_sPreciseRemoteAddress;
    std::wstring m_wsInterfaceName;
    int m_iLocalPort;
    int m_iTargetPort;
    CSocketRef* m_psrSharedSocket;
    INetworkConnectionsProvider* m_pncpProvider;
    CHostAddressResolution* m_pharResolver;
};
