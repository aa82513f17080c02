#pragma once

// The vocabulary between the socket layer and everything above it: byte-stream connections
// and their network form, the provider that creates every network object, the callback
// through which a TCP connection reports its life, datagram receivers, senders and parsers,
// and the pair of interfaces through which the input threads poll sockets.

#include <climits>
#include <string>
#include <vector>

#include "Runtime/DataTransportHandler.h"
#include "Network/ReturnablePacket.h"
#include "Network/TrailingBuffersProvider.h"
#include "Runtime/Sticky.h"

struct in_addr;
class ITextLogger;
class INetworkInterfaces;
class IMessagingConnectionContext;
class IConnectionProtocolManagement;
class INetworkConnectionsProvider;
class IPacketsSender;

// A list of narrow texts, such as addresses.
class CStringsVector : public std::vector<std::string>
{
public:
    using std::vector<std::string>::vector;
};

// An object with network activity that can be ended. Ending it does not end the object:
// it stays valid until its last Release, and a second Disconnect does no harm.
class IDisconnectable : public virtual ISticky
{
public:
    virtual void Disconnect() = 0;

protected:
    ~IDisconnectable() = default;
};

// Anything that queues bytes for the network.
class ILink : public IDisconnectable
{
public:
    // Bytes waiting in the send queue, not yet handed to the network.
    virtual int GetCurrentWriteQueueLength() = 0;

protected:
    ~ILink() = default;
};

// One piece of a gathered send.
struct SSendPiece
{
    const void* m_pData;
    int m_iLength;
};

// A byte-stream connection. Send and Receive never wait and may be called from any thread.
class IConnection : public ILink
{
public:
    enum EConnectionStatus
    {
        CS_CONNECTION_STATUS_UNKNOWN = 0,
        CS_CONNECTION_CLOSED = 1,
        CS_CONNECTING = 2,
        CS_CONNECTION_OPEN = 3
    };

    enum EReconnectResult
    {
        RR_SUCCESS = 0,
        RR_FAILURE = 1,
        RR_NOT_POSSIBLE = 2
    };

    enum EReadQueueStatus
    {
        ERQS_UNDEFINED = 0,
        ERQS_UNKNOWN = 1,
        ERQS_ERROR = 2,
        ERQS_EMPTY = 3,
        ERQS_NOT_EMPTY = 4
    };

    // Copies the whole block into the send queue and returns its length, or returns 0 and
    // queues nothing. Every accepted block is reported to the handler (may be null) exactly
    // once, possibly before Send returns; a refused block is never reported.
    virtual int Send(const void* data, int length, IDataTransportHandler* handler) = 0;
    // The pieces in order as one block, taken as Send takes one: whole (the summed length is
    // returned) or not at all (0). No handler hears of it. This form copies them into one
    // block first; a socket connection writes them with one gathered write instead, and
    // when the socket takes the whole block at once no CE_WRITE follows for it (the caller
    // asks for one with RequestWriteReport when it has more to send).
    virtual int SendGathered(const SSendPiece* pieces, int count)
    {
        std::string block;
        for (int i = 0; i < count; ++i)
        {
            if (pieces[i].m_iLength < 0 || (pieces[i].m_iLength > 0 && !pieces[i].m_pData))
                return 0;
            block.append(static_cast<const char*>(pieces[i].m_pData), static_cast<size_t>(pieces[i].m_iLength));
        }
        if (block.empty() || block.size() > static_cast<size_t>(INT_MAX))
            return 0;
        return Send(block.data(), static_cast<int>(block.size()), nullptr);
    }
    // CE_WRITE is reported once output has been served again, even when nothing is queued.
    // Here nothing: every block of this form is followed by CE_WRITE already.
    virtual void RequestWriteReport() {}
    // Copies up to size bytes that have already arrived; 0 when none or not open.
    virtual int Receive(void* buffer, int size) = 0;
    virtual EConnectionStatus GetConnectionStatus() = 0;
    // Closes and starts again towards the last target; RR_NOT_POSSIBLE without a target.
    virtual EReconnectResult Reconnect() = 0;
    virtual EReadQueueStatus GetReadQueueStatus() = 0;
    // Bytes Receive could deliver now.
    virtual int GetAvailableReadQueueLength() = 0;
    // The largest block Send would accept now.
    virtual int GetAvailableWriteQueueLength() = 0;
    // The largest block Send could ever accept.
    virtual int GetMaxWriteQueueLength() = 0;
    // How long the block being written has waited since it was queued (raw clock
    // nanoseconds); 0 when nothing is being written.
    virtual long long GetOutputQueueDelayTime() = 0;

protected:
    ~IConnection() = default;
};

// A byte-stream connection whose sending side can end while it still reads (a TCP half-close).
class IHalfClosable
{
public:
    // Ends the sending side when nothing waits in the send queue: true once it has ended,
    // false (and nothing done) while bytes wait or the connection is not open. Send refuses
    // every block afterwards.
    virtual bool ShutdownOutput() = 0;

protected:
    ~IHalfClosable() = default;
};

// A byte-stream connection whose reading can wait: while held, no input is reported and
// what arrives stays in the socket.
class IInputHoldable
{
public:
    virtual void HoldInput(bool held) = 0;

protected:
    ~IInputHoldable() = default;
};

// A connection over IPv4.
class IInternetConnection : public IConnection
{
public:
    // The local address in dotted form; empty until known.
    virtual const char* GetLocalAddress() const = 0;
    virtual int GetLocalPort() const = 0;
    // Address to bind before the next connect; null means none.
    virtual void SetLocalAddress(const char* address) = 0;
    // Interface to bind to before the next connect; null means none.
    virtual void SetInterfaceName(const wchar_t* name) = 0;
    // Starts an outgoing connection (a dotted address, or a name when resolution is allowed)
    // whose events go to the receiver. True when open or under way, false when it failed at once.
    virtual bool Connect(const char* host, bool allowResolution, int port,
                         IConnectionProtocolManagement* receiver) = 0;
    // True when at least that many microseconds have passed since the peer last made the
    // socket readable or writable (since creation when never).
    virtual bool HasTimePassedSincePeerNotification(long long microseconds) = 0;

protected:
    ~IInternetConnection() = default;
};

// Told when an asynchronous name resolution succeeded (at most once per resolution, never
// on failure); text is the dotted form of the address.
class IAddressResolutionHandler
{
public:
    virtual void HandleAddressResolved(const char* text, in_addr* address) = 0;

protected:
    ~IAddressResolutionHandler() = default;
};

// The one callback through which a TCP connection reports its life to the protocol layer.
class IConnectionProtocolManagement
{
public:
    enum EConversationExtent
    {
        CE_NEW = 0,           // not reported by the transports of this system
        CE_START = 1,         // opened; local address and port known
        CE_READ = 2,          // at least one byte can be read
        CE_WRITE = 3,         // output served and the send queue is empty
        CE_END = 4,           // ended; socket closed, queued blocks reported
        CE_THREAD_OWNER = 5   // not reported by the transports of this system
    };

    // incoming: accepted by a server. remoteHost: the Connect target (name or address);
    // remoteAddress: the peer's dotted address. provider: the one that made the connection.
    virtual void ManageConnectionProtocol(bool incoming, const char* remoteHost, const char* remoteAddress,
                                          int remotePort, const char* localAddress, int localPort,
                                          IInternetConnection* connection, EConversationExtent event,
                                          INetworkConnectionsProvider* provider) = 0;

protected:
    ~IConnectionProtocolManagement() = default;
};

// A listening TCP server.
class IConnectionsListener : public IDisconnectable
{
public:
    virtual int GetPortNumber() = 0;

protected:
    ~IConnectionsListener() = default;
};

// A UDP listener.
class IPacketsReceiver : public IDisconnectable
{
public:
    // A sender on the receiver's own socket, so that replies leave from the listening port.
    virtual IPacketsSender* CreatePacketsSender() = 0;
    virtual int GetPortNumber() = 0;
    virtual const char* GetListenAddress() = 0;
    virtual const wchar_t* GetInterfaceName() = 0;

protected:
    ~IPacketsReceiver() = default;
};

// A UDP sender.
class IPacketsSender : public IDisconnectable
{
public:
    // True when the destination's address is known now (a name may be resolved later).
    virtual bool SetTarget(const char* host, bool allowResolution, bool broadcast, int port) = 0;
    // Sends one datagram (the trailing buffers follow the data in it) and returns the bytes
    // sent; the handler (may be null) is called before Send returns.
    virtual int Send(const void* data, int length, IDataTransportHandler* handler,
                     ITrailingBuffersProvider* trailing) = 0;
    // The target in dotted form once known.
    virtual const char* GetPreciseRemoteAddress() = 0;
    virtual int GetLocalPortNumber() = 0;
    // A socket exists and the target address is known.
    virtual bool IsReadyToSend() = 0;

protected:
    ~IPacketsSender() = default;
};

// Receives the datagrams of a UDP listener.
class IPacketParser
{
public:
    // One datagram of at least one byte. With a packet handle the buffer is the parser's
    // own and goes back through ReturnPacket when no longer needed (possibly later); without
    // one the bytes are valid only during the call.
    virtual void ProcessPacket(IPacketsReceiver* receiver, INetworkConnectionsProvider* provider,
                               const char* senderAddress, int senderPort, const void* data, int length,
                               IReturnablePacket* packet) = 0;
    // Offers a receive buffer for the next datagram; the size comes in as 4096 and may be
    // changed. Null: the receiver uses its own buffer.
    virtual IReturnablePacket* AllocatePacketBuffer(void** buffer, int* size) = 0;

protected:
    ~IPacketParser() = default;
};

// Creates every network object and knows the local addresses.
class INetworkConnectionsProvider
{
public:
    // A new unconnected TCP connection; the caller takes the first reference.
    virtual IInternetConnection* CreateConnectionObject() = 0;
    // A listening TCP server on the address (empty or null: every address) and port (0: any,
    // the chosen port is written back); null on failure.
    virtual IConnectionsListener* AcceptConnections(const char* address, int* port,
                                                    IConnectionProtocolManagement* receiver) = 0;
    // A UDP listener (0: any port, written back); with multicast the address is a group
    // joined on the interface. Null on failure.
    virtual IPacketsReceiver* AcceptPackets(const wchar_t* interfaceName, const char* address, int* port,
                                            bool multicast, IPacketParser* parser) = 0;
    // A new UDP sender with a socket of its own (opened on first use).
    virtual IPacketsSender* CreatePacketsSender() = 0;
    virtual void SetTextLogger(ITextLogger* logger) = 0;
    virtual int ReconnectNetwork() = 0;
    virtual bool IsNetworkActive() = 0;
    virtual int GetExternalBufferingRequirements() = 0;
    // Refreshes the local address list; returns its length.
    virtual int UpdateLocalIPAddresses() = 0;
    virtual bool IsLocalIPAddress(const char* address) = 0;
    // Copies the address at that index (room for a dotted address and its NUL); false when
    // out of range.
    virtual bool GetLocalIPAddress(int index, char* buffer) = 0;
    virtual INetworkInterfaces* GetNetworkInterfaces() = 0;
    // Appends the name-server addresses that apply to the interface.
    virtual void GetDNSAddresses(const wchar_t* interfaceName, const char* localAddress,
                                 CStringsVector& servers) = 0;
    virtual int GetInterfaceType() = 0;

protected:
    ~INetworkConnectionsProvider() = default;
};

// A socket served by the input threads, keyed in the traffic listener by its descriptor.
class ISocketTrafficHandler : public virtual ISticky
{
public:
    // Results of GetEventFlags, combined.
    enum ESocketEventFlags
    {
        SEF_NONE = 0,     // do not poll this socket now
        SEF_INPUT = 1,    // input (or an incoming connection) is wanted
        SEF_OUTPUT = 2    // writability (or the end of a connect) is wanted
    };

    virtual int GetEventFlags() = 0;
    // Whether every change of the flags made outside a service is told to the listener (by
    // UpdateEventFlags or NoteEventFlagsChanged): such a handler is left out of the listener's
    // pass over idle sockets.
    virtual bool ReportsEventFlagChanges() { return false; }
    virtual int GetSocket() = 0;
    // Input is ready: reads what must be read while no other thread polls the socket and
    // returns an object for ProcessInputObject (or null).
    virtual void* ReadInput() = 0;
    // Called right after ReadInput with its result, once other threads may poll again.
    virtual void ProcessInputObject(void* object) = 0;
    // The socket is writable (or a pending connect finished).
    virtual void HandleOutput() = 0;
    // The poll reported an error, a hang-up or an invalid descriptor.
    virtual void HandleError() = 0;

protected:
    ~ISocketTrafficHandler() = default;
};

// The poll cycle that the input threads run.
class ISocketTrafficListener
{
public:
    enum EWaitResult
    {
        WR_SERVED = 1,           // ready sockets were served
        WR_TIMEOUT = 2,          // no events, or the lock was busy for a zero wait
        WR_NOTHING_TO_POLL = 4,  // no socket to poll
        WR_POLL_FAILED = 5       // the poll call failed
    };

    // One cycle: polls for at most that long and serves the ready sockets on this thread.
    virtual int Wait(unsigned milliseconds) = 0;
    // Time spent inside poll since the last call (raw clock nanoseconds); restarts from 0.
    virtual unsigned long long GetAndResetRawWaitTime() = 0;

protected:
    ~ISocketTrafficListener() = default;
};

// Told when a messaging connection becomes connected or disconnected (only on a change).
class IConnectionProbe : public virtual ISticky
{
public:
    // priority: the path priority the connection was given, -1 when none.
    virtual void HandleConnectionStateChange(IMessagingConnectionContext* context, const char* localAddress,
                                             int priority, bool connected) = 0;

protected:
    ~IConnectionProbe() = default;
};
