#pragma once

// Receives UDP datagrams on one local IPv4 address and port and hands each to an
// IPacketParser. The input threads call ReadInput while the socket is reserved for them; it
// receives into parser-supplied buffers with recvmmsg, up to MAX_PER_CALL datagrams a call and
// DRAIN_LIMIT a wake-up (then the thread goes back to its poll; the socket stays ready), and
// queues them as a chain headed by one of five records; ProcessInputObject then runs the
// parser over the chain after the socket is free for polling again. With all records busy,
// or no parser buffer, the datagrams are processed inside ReadInput. Each wake-up asks the
// parser for about as many buffers as the last one took, and for twice as many while calls
// come back full. Datagrams that the parser sends through this port's sockets while it
// processes a wake-up's datagrams leave together at its end (CDeferredDatagrams).
// A listener on a given port may hold several sockets bound to it with SO_REUSEPORT
// (SetSocketCount): each extra socket is a listener of its own, polled on its own, so that
// several input threads receive at once; the kernel keeps each sender's datagrams on one
// socket. Such sockets process their datagrams inside ReadInput, while the socket is
// reserved for the reading thread, so one sender's datagrams are handled in arrival order,
// and each socket hands itself to the parser as the receiver, so that answers leave from the
// socket the datagrams came in on.
// Created as AutoDeleteThreadObjectImpl<CDatagramsListener>.

#include <netinet/in.h>

#include <atomic>
#include <string>
#include <vector>

#include "Network/ConnectionInterfaces.h"
#include "Runtime/MutualExclusion.h"

class CDatagramAttributesPool;
class CSocketRef;
class CSocketTrafficListener;

class CDatagramsListener : public IPacketsReceiver, public ISocketTrafficHandler
{
public:
    enum
    {
        RECEIVE_BUFFER_SIZE = 4096,
        NUM_DATAGRAM_RECORDS = 5,
        // Datagrams read per wake-up at most, and per receive call.
        DRAIN_LIMIT = 64,
        MAX_PER_CALL = 32,
        // Buffers asked for the first call of a wake-up at least.
        MIN_READ_GUESS = 2,
        // Asked for both socket buffers: the windows of many packet streams (about 1,800
        // datagrams of a full frame with the kernel's per-datagram overhead), which keep coming
        // while an input thread does a second's routine work for a thousand devices.
        SOCKET_BUFFER_BYTES = 4 * 1024 * 1024
    };

    CDatagramsListener();

    CDatagramsListener(const CDatagramsListener&) = delete;
    CDatagramsListener& operator=(const CDatagramsListener&) = delete;

    // The provider that made the listener (handed to the parser and to senders) and the
    // traffic listener that polls it: a started listener registers itself there and leaves
    // it when closed. Neither is counted.
    void SetProvider(INetworkConnectionsProvider* provider, CSocketTrafficListener* trafficListener);
    // The receiver of the datagrams (not counted).
    void SetParser(IPacketParser* parser);
    // Sockets bound to the port for the next StartListener (at least 1, the default: one
    // socket, without SO_REUSEPORT). Only for a given port, never for multicast.
    void SetSocketCount(int count);
    // The sockets open: this listener's and its extra ones.
    int GetSocketCount();
    // Opens, binds and (with multicast) joins the group named by the address. False, with a
    // log line, when the socket cannot be made, bound or its port read.
    bool StartListener(const wchar_t* interfaceName, const char* address, int port, bool blocking, bool multicast);

    // IPacketsReceiver
    void Disconnect() override;
    IPacketsSender* CreatePacketsSender() override;
    int GetPortNumber() override;
    const char* GetListenAddress() override;
    const wchar_t* GetInterfaceName() override;

    // ISocketTrafficHandler
    int GetSocket() override;
    void* ReadInput() override;
    void ProcessInputObject(void* object) override;
    int GetEventFlags() override;
    void HandleOutput() override;
    // Restarts the socket with the same settings; a failed restart closes the listener.
    void HandleError() override;

    void SafeCloseSocket();

protected:
    ~CDatagramsListener();

private:
    // Under the mutex.
    bool StartListenerLocked(const wchar_t* interfaceName, const char* address, int port, bool blocking,
                             bool multicast);
    void SafeCloseSocketLocked();
    void JoinMulticastGroup(const char* group, const wchar_t* interfaceName);
    // Hands a received datagram to the parser, or gives its buffer back when it cannot be used.
    struct SAddressText;
    void Deliver(const sockaddr_in& sender, int length, void* buffer, int size, IReturnablePacket* owner,
                 SAddressText& text);
    // Under the mutex: a parser that gave buffers before and now gives none is logged once.
    void NoteBufferOffer(bool given);
    // Under the mutex, after the listener's own socket is bound: the extra sockets.
    void OpenExtraSockets();

    CMutualExclusion m_meExclusion;          // guards the members below
    std::atomic<int> m_iSocket;              // -1 when closed
    int m_iPort;                             // -1 when closed
    std::string m_sListenAddress;
    std::wstring m_wsInterfaceName;
    bool m_bBlocking;
    bool m_bMulticast;
    CSocketRef* m_psrSocketRef;              // counted owner of the descriptor, shared with senders
    std::atomic<INetworkConnectionsProvider*> m_pncpProvider;
    CSocketTrafficListener* m_pstlTrafficListener;
    bool m_bRegistered;                      // the handler is in the traffic listener
    std::atomic<IPacketParser*> m_pppParser;
    CDatagramAttributesPool* m_pdapRecords;
    CDatagramAttributesPool* m_pdapFollowers;  // the rest of each chain
    int m_iSocketCount;                      // sockets asked for the port
    bool m_bExtraSocket;                     // one of another listener's extra sockets
    bool m_bSharedPort;                      // bound with SO_REUSEPORT
    std::vector<CDatagramsListener*> m_vExtraSockets;  // referenced
    bool m_bBuffersGiven;                    // the parser has supplied a buffer
    bool m_bNoBufferLogged;
    int m_iReadGuess;                        // buffers for the first call of a wake-up
    unsigned char m_abReceiveBuffer[RECEIVE_BUFFER_SIZE];
};
