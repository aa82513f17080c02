/*
 * Receives UDP datagrams on a port and hands them to a packet parser. ReadInput drains the socket
 * into buffers the parser lends and returns the datagrams as a linked chain of records, which
 * ProcessInputObject walks, passing each one to Deliver. Where the port is shared among several
 * sockets, or no record is free, ReadInput delivers by itself instead. StartListener opens, binds
 * and registers the socket, and closing it also forgets the provider, traffic listener and parser,
 * so these must be set again before another start. One mutex guards the socket's state, and
 * packets are processed outside it.
 */
#include "Network/DatagramsListener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <atomic>

#include "Runtime/LoggerInterfaces.h"
#include "Network/DatagramAttributesPool.h"
#include "Network/DatagramSender.h"
#include "Network/DeferredDatagrams.h"
#include "Network/NetworkInterfaces.h"
#include "Network/SocketRef.h"
#include "Network/SocketTrafficListener.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"

namespace
{

const unsigned long INFINITE_LOCK_WAIT = 0xFFFFFFFFUL;

void LogSocketError(const char* step, int error)
{
    char text[256];
    // The GNU strerror_r may return a fixed text and leave the buffer untouched, so its result is
    // used and not the buffer.
    const char* message = strerror_r(error, text, sizeof(text));
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Failed to %s: socket error %d = %s", step, error,
                    message);
}

// Asks for buffers that hold a packet stream's window; a system limit below that is logged
// once per process with the sizes granted.
void SizeSocketBuffers(int descriptor)
{
    int asked = CDatagramsListener::SOCKET_BUFFER_BYTES;
    setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &asked, sizeof(asked));
    setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &asked, sizeof(asked));
    // setsockopt succeeds even when the kernel caps the size, so the sizes granted are read back.
    int received = 0;
    int sent = 0;
    socklen_t length = sizeof(received);
    getsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &received, &length);
    length = sizeof(sent);
    getsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &sent, &length);
    // Atomic because listeners may start on several threads. The exchange is reached only when a
    // size falls short, so a socket that got its full size does not use up the one message.
    static std::atomic<bool> s_bLimitLogged{false};
    if ((received < asked || sent < asked) && !s_bLimitLogged.exchange(true))
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                        "UDP socket buffers granted: receive %d bytes, send %d bytes (asked %d each)", received,
                        sent, asked);
}

// Dotted decimal of an address in network order, as inet_ntoa writes it; text holds 16.
void FormatAddress(const in_addr& address, char* text)
{
    // The address is in network order, so its bytes in memory are the octets from left to right on
    // any machine.
    const unsigned char* octets = reinterpret_cast<const unsigned char*>(&address.s_addr);
    char* out = text;
    for (int i = 0; i < 4; ++i)
    {
        unsigned value = octets[i];
        // The first branch writes the tens digit even when it is 0: 105 gives 1, then 05 gives 0,
        // then 5. Without it the text would read 15. For 42 the second branch writes 4 and the
        // last step 2.
        if (value >= 100)
        {
            *out++ = static_cast<char>('0' + value / 100);
            value %= 100;
            *out++ = static_cast<char>('0' + value / 10);
            value %= 10;
        }
        else if (value >= 10)
        {
            *out++ = static_cast<char>('0' + value / 10);
            value %= 10;
        }
        *out++ = static_cast<char>('0' + value);
        *out++ = i < 3 ? '.' : '\0';
    }
}

} // namespace

// The text of the latest sender address, reused while datagrams come from the same address.
struct CDatagramsListener::SAddressText
{
    bool m_bValid = false;
    in_addr m_iaAddress;
    char m_szText[INET_ADDRSTRLEN];

    // The pointer is good until Get is called with another address, and no longer than this
    // object, which lives on the stack of one read. The flag is needed because the stored address
    // has no value before the first call.
    const char* Get(const in_addr& address)
    {
        if (!m_bValid || m_iaAddress.s_addr != address.s_addr)
        {
            FormatAddress(address, m_szText);
            m_iaAddress = address;
            m_bValid = true;
        }
        return m_szText;
    }
};

// A chain has one head record and at most DRAIN_LIMIT - 1 followers, so the second pool is sized
// to complete as many full chains as the first pool has heads.
CDatagramsListener::CDatagramsListener()
    : m_iSocket(-1),
      m_iPort(-1),
      m_bBlocking(false),
      m_bMulticast(false),
      m_psrSocketRef(nullptr),
      m_pncpProvider(nullptr),
      m_pstlTrafficListener(nullptr),
      m_bRegistered(false),
      m_pppParser(nullptr),
      m_pdapRecords(new CDatagramAttributesPool(NUM_DATAGRAM_RECORDS)),
      m_pdapFollowers(new CDatagramAttributesPool(NUM_DATAGRAM_RECORDS * (DRAIN_LIMIT - 1))),
      m_iSocketCount(1),
      m_bExtraSocket(false),
      m_bSharedPort(false),
      m_bBuffersGiven(false),
      m_bNoBufferLogged(false),
      m_iReadGuess(MIN_READ_GUESS)
{
}

// A chain from ReadInput must have gone through ProcessInputObject before this, since its records
// are freed into these pools.
CDatagramsListener::~CDatagramsListener()
{
    SafeCloseSocket();
    delete m_pdapRecords;
    delete m_pdapFollowers;
}

// Call this before StartListener, which registers with the traffic listener; closing uses the same
// pointer to leave it again.
void CDatagramsListener::SetProvider(INetworkConnectionsProvider* provider, CSocketTrafficListener* trafficListener)
{
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    m_pncpProvider = provider;
    m_pstlTrafficListener = trafficListener;
}

// Takes no lock, as the pointer is atomic. Deliver reads it anew for each datagram, so a change
// also reaches datagrams already read but not yet delivered.
void CDatagramsListener::SetParser(IPacketParser* parser)
{
    m_pppParser = parser;
}

// Takes effect at the next start, and only for a fixed port without multicast. Counts below 1
// become 1.
void CDatagramsListener::SetSocketCount(int count)
{
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    m_iSocketCount = count > 1 ? count : 1;
}

// 0 when closed. May be less than the count asked for, as OpenExtraSockets stops at the first
// socket that fails.
int CDatagramsListener::GetSocketCount()
{
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    return m_iSocket == -1 ? 0 : 1 + static_cast<int>(m_vExtraSockets.size());
}

bool CDatagramsListener::StartListener(const wchar_t* interfaceName, const char* address, int port, bool blocking,
                                       bool multicast)
{
    CFunctionSwitch fs("DL::SL");
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    // Null becomes empty text here, because StartListenerLocked looks at the first character of
    // both without a check.
    std::wstring name = interfaceName != nullptr ? interfaceName : L"";
    std::string text = address != nullptr ? address : "";
    return StartListenerLocked(name.c_str(), text.c_str(), port, blocking, multicast);
}

// The caller holds m_meExclusion and passes texts that are not null. On failure no socket stays
// open.
bool CDatagramsListener::StartListenerLocked(const wchar_t* interfaceName, const char* address, int port,
                                             bool blocking, bool multicast)
{
    // Closing an open socket clears the parser, provider and traffic listener as well. To reopen,
    // call Disconnect, set them again and then start; on a listener already closed this call
    // leaves them alone.
    SafeCloseSocketLocked();

    int descriptor = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (descriptor == -1)
    {
        LogSocketError("create a socket for a UDP server", errno);
        return false;
    }
    // The descriptor now belongs to this object, so the failure paths below close it through
    // SafeCloseSocketLocked, which looks at m_psrSocketRef and not at m_iSocket.
    m_psrSocketRef = new AutoDeleteThreadObjectImpl<CSocketRef>(descriptor);
    m_psrSocketRef->AddRef();
    m_bBlocking = blocking;
    m_bMulticast = multicast;
    SizeSocketBuffers(descriptor);

    // This option governs sending, so it matters to the senders that share this socket; their
    // SetTarget sets it again on the same descriptor.
    int on = multicast ? 1 : 0;
    setsockopt(descriptor, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    if (!blocking)
    {
        // The flags are read first so that the others are kept. ReadInput does not depend on this
        // mode, as it passes MSG_DONTWAIT with each read.
        int flags = fcntl(descriptor, F_GETFL, 0);
        if (flags != -1)
            fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
    }
    if (*interfaceName != L'\0')
    {
        std::string device;
        mu::ConvertString(interfaceName, static_cast<int>(wcslen(interfaceName)), device);
        setsockopt(descriptor, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size()));
    }
    if (multicast)
    {
        // Set before bind, so that several listeners on this host can receive on the same port. A
        // failure is only logged, and bind then decides.
        int reuse = 1;
        if (setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0)
            LogSocketError("reuse broadcast address", errno);
    }
    // Every socket of a shared port is bound with SO_REUSEPORT (the kernel lets only sockets
    // of the same user join them).
    m_bSharedPort = !multicast && port != 0 && (m_bExtraSocket || m_iSocketCount > 1);
    if (m_bSharedPort)
    {
        int reuse = 1;
        if (setsockopt(descriptor, SOL_SOCKET, SO_REUSEPORT, &reuse, sizeof(reuse)) != 0)
        {
            LogSocketError("share a UDP server port", errno);
            // The listener goes on with a single socket and opens no extra ones. An extra socket
            // that gets here will fail to bind, since the port is taken, and OpenExtraSockets
            // stops there.
            m_bSharedPort = false;
        }
    }

    sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<unsigned short>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    int bound = -1;
    // The order of the tests matters: empty text or a multicast group keeps INADDR_ANY, and only
    // otherwise does inet_pton fill in the address. Text it cannot read gets EINVAL, so that the
    // log below names a cause.
    if (*address == '\0' || multicast || inet_pton(AF_INET, address, &local.sin_addr) == 1)
        bound = bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    else
        errno = EINVAL;
    if (bound != 0)
    {
        LogSocketError("bind a UDP server socket", errno);
        SafeCloseSocketLocked();
        return false;
    }
    // Set only once bound, so a failed start never shows a descriptor, but before the group is
    // joined, as JoinMulticastGroup reads it.
    m_iSocket = descriptor;

    if (multicast)
        JoinMulticastGroup(address, interfaceName);

    m_iPort = port;
    m_sListenAddress = address;
    m_wsInterfaceName = interfaceName;
    // With port 0 the system has chosen one. Storing the real number gives senders the right port
    // and lets HandleError reopen on the same one.
    if (port == 0)
    {
        sockaddr_in bound_address;
        socklen_t size = sizeof(bound_address);
        if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound_address), &size) != 0)
        {
            LogSocketError("get UDP server port number", errno);
            SafeCloseSocketLocked();
            return false;
        }
        m_iPort = ntohs(bound_address.sin_port);
    }

    // Registered only when the descriptor and port are final. A read that starts at once on
    // another thread waits for the mutex held here.
    if (m_pstlTrafficListener != nullptr)
    {
        m_pstlTrafficListener->AddHandler(this);
        m_bRegistered = true;
    }
    if (m_bSharedPort && !m_bExtraSocket)
        OpenExtraSockets();
    return true;
}

// Each extra socket is a whole listener with the same parser and provider. The flag m_bExtraSocket
// makes it share the port and keeps it from opening extras in turn.
void CDatagramsListener::OpenExtraSockets()
{
    // Starts at 1 because this listener has the first socket. If 4 are wanted and the start at i =
    // 2 fails, this one and one extra are open, and the log says 2 of 4.
    for (int i = 1; i < m_iSocketCount; ++i)
    {
        CDatagramsListener* extra = new AutoDeleteThreadObjectImpl<CDatagramsListener>();
        extra->AddRef();
        extra->m_bExtraSocket = true;
        extra->SetProvider(m_pncpProvider.load(), m_pstlTrafficListener);
        extra->SetParser(m_pppParser.load());
        if (!extra->StartListener(m_wsInterfaceName.c_str(), m_sListenAddress.c_str(), m_iPort, m_bBlocking, false))
        {
            // The sockets open so far serve the port.
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "UDP port %d: %d of %d sockets opened",
                            m_iPort, i, m_iSocketCount);
            extra->Disconnect();
            extra->Release();
            break;
        }
        m_vExtraSockets.push_back(extra);
    }
}

void CDatagramsListener::JoinMulticastGroup(const char* group, const wchar_t* interfaceName)
{
    ip_mreq request;
    memset(&request, 0, sizeof(request));
    if (*group != '\0' && inet_pton(AF_INET, group, &request.imr_multiaddr) != 1)
        request.imr_multiaddr.s_addr = 0;
    int descriptor = m_iSocket;
    INetworkConnectionsProvider* provider = m_pncpProvider;
    INetworkInterfaces* interfaces = provider != nullptr ? provider->GetNetworkInterfaces() : nullptr;
    if (interfaces == nullptr || *interfaceName != L'\0')
    {
        // One membership: on the named interface, or on the system's choice.
        request.imr_interface.s_addr = htonl(INADDR_ANY);
        if (interfaces != nullptr)
        {
            // If no interface has the name, or its address cannot be read, INADDR_ANY stays and
            // the system chooses.
            int count = interfaces->GetNumInterfaces();
            for (int i = 0; i < count; ++i)
            {
                const wchar_t* name = interfaces->GetName(i);
                if (name != nullptr && wcscmp(name, interfaceName) == 0)
                {
                    const char* address = interfaces->GetAddress(i);
                    if (address == nullptr || inet_pton(AF_INET, address, &request.imr_interface) != 1)
                        request.imr_interface.s_addr = htonl(INADDR_ANY);
                    break;
                }
            }
        }
        if (setsockopt(descriptor, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0)
            LogSocketError("add IP multicast membership", errno);
        return;
    }
    // A membership holds for one interface, so the group is joined on each loopback, Ethernet and
    // Wi-Fi interface with a readable IPv4 address. A failure on one is logged and the rest are
    // still tried.
    int count = interfaces->GetNumInterfaces();
    for (int i = 0; i < count; ++i)
    {
        ENetworkInterfaceType type = interfaces->GetType(i);
        if (type != ENIT_LOCALHOST && type != ENIT_ETHERNET && type != ENIT_WIFI)
            continue;
        const char* address = interfaces->GetAddress(i);
        if (address == nullptr || inet_pton(AF_INET, address, &request.imr_interface) != 1)
            continue;
        if (setsockopt(descriptor, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0)
            LogSocketError("add IP multicast membership", errno);
    }
}

void CDatagramsListener::Disconnect()
{
    SafeCloseSocket();
}

void CDatagramsListener::SafeCloseSocket()
{
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    SafeCloseSocketLocked();
}

// The caller holds m_meExclusion. Calling it on a closed listener is harmless. The listen address,
// interface name and the blocking and multicast modes are kept.
void CDatagramsListener::SafeCloseSocketLocked()
{
    for (CDatagramsListener* extra : m_vExtraSockets)
    {
        extra->Disconnect();
        extra->Release();
    }
    m_vExtraSockets.clear();
    // Tests the reference and not m_iSocket, which is still -1 when a start fails at bind.
    if (m_psrSocketRef == nullptr)
        return;
    // The traffic listener finds the handler by its descriptor: leave it before that changes.
    if (m_bRegistered && m_pstlTrafficListener != nullptr)
    {
        // A thread polling the socket keeps it bound past close, so a reopen on the port
        // could fail: wake that poll and wait for it. Senders keep the sending side.
        shutdown(m_iSocket, SHUT_RD);
        m_pstlTrafficListener->RemoveHandler(this, true);
    }
    m_bRegistered = false;
    m_pncpProvider = nullptr;
    m_pstlTrafficListener = nullptr;
    m_iSocket = -1;
    // Gives back only this listener's reference. Senders made from the socket hold their own, so
    // they can go on sending after the listener has closed.
    m_psrSocketRef->Release();
    m_psrSocketRef = nullptr;
    m_iPort = -1;
    m_bSharedPort = false;
    // Deliver takes a missing parser as closed and returns the buffers of datagrams read before.
    m_pppParser = nullptr;
}

IPacketsSender* CDatagramsListener::CreatePacketsSender()
{
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    CDatagramSender* sender = new AutoDeleteThreadObjectImpl<CDatagramSender>(
        m_pncpProvider.load(), m_sListenAddress.c_str(), m_iPort, m_wsInterfaceName.c_str());
    // Without a socket the sender is still made, and opens one of its own at its first send.
    if (m_psrSocketRef != nullptr)
        sender->SetSocket(m_psrSocketRef);
    return sender;
}

int CDatagramsListener::GetPortNumber()
{
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    return m_iPort;
}

// The pointer is good until the next start replaces the text; closing leaves it as it is.
const char* CDatagramsListener::GetListenAddress()
{
    return m_sListenAddress.c_str();
}

const wchar_t* CDatagramsListener::GetInterfaceName()
{
    return m_wsInterfaceName.c_str();
}

int CDatagramsListener::GetSocket()
{
    return m_iSocket;
}

int CDatagramsListener::GetEventFlags()
{
    return SEF_INPUT;
}

// GetEventFlags asks for input alone, so there is nothing to write here.
void CDatagramsListener::HandleOutput()
{
}

// Warns once per listener, and only if the parser gave a buffer earlier. A parser that never lends
// buffers is served from the listener's own without a warning.
void CDatagramsListener::NoteBufferOffer(bool given)
{
    if (given)
    {
        m_bBuffersGiven = true;
        return;
    }
    if (!m_bBuffersGiven || m_bNoBufferLogged)
        return;
    m_bNoBufferLogged = true;
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                    "UDP listener on port %d: the parser gave no receive buffer; datagrams are read into the "
                    "listener's own buffer",
                    m_iPort);
}

// Each round gathers records and buffers, fills them with one recvmmsg call and adds them to the
// chain, until a call brings fewer than asked or DRAIN_LIMIT is reached. The caller must pass a
// chain that is not null to ProcessInputObject, which frees the records and hands on the buffers.
// Null means that nothing is left to process, also when datagrams were delivered here.
void* CDatagramsListener::ReadInput()
{
    CFunctionSwitch fs("DL::RI");
    // Answers to what is delivered here leave together, after the listener's mutex is free.
    CDeferredDatagrams answers;
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    SInPacketAttributes* head = nullptr;
    SInPacketAttributes* last = nullptr;
    SAddressText text;
    // A socket of a shared port processes what it reads before another thread may read it.
    const bool ordered = m_bSharedPort;
    // Bounds one wake-up, so a busy socket cannot keep the thread and the mutex for good.
    int budget = DRAIN_LIMIT;
    // Starts from what the last wake-up took plus half: 10 datagrams give 15, before the limits
    // MIN_READ_GUESS and MAX_PER_CALL apply.
    int asked = m_iReadGuess;
    int taken = 0;
    while (budget > 0)
    {
        // Read again in each round, because the mutex is let go during delivery and the listener
        // may have been closed meanwhile.
        int descriptor = m_iSocket;
        if (descriptor == -1)
            break;
        IPacketParser* parser = m_pppParser;
        int count = std::min(std::min(asked, budget), static_cast<int>(MAX_PER_CALL));
        // Records first: a chain takes a call's datagrams only when it has a record for each.
        SInPacketAttributes* records[MAX_PER_CALL];
        int recordCount = 0;
        bool atOnce = ordered;
        if (!ordered)
        {
            // The head comes from one pool and the followers from the other, and
            // ProcessInputObject frees them by their place in the chain, so the two must not be
            // mixed. Without a head record the datagrams are delivered at once and need none.
            SInPacketAttributes* first = head == nullptr ? m_pdapRecords->Allocate() : m_pdapFollowers->Allocate();
            if (first != nullptr)
                records[recordCount++] = first;
            else if (head == nullptr)
                atOnce = true;
            else
                break; // no record for the rest of the chain: the socket stays ready
            while (!atOnce && recordCount < count)
            {
                SInPacketAttributes* record = m_pdapFollowers->Allocate();
                if (record == nullptr)
                    break;
                records[recordCount++] = record;
            }
            if (!atOnce)
                count = recordCount;
        }
        void* buffers[MAX_PER_CALL];
        int sizes[MAX_PER_CALL];
        IReturnablePacket* owners[MAX_PER_CALL];
        int buffered = 0;
        while (parser != nullptr && buffered < count)
        {
            void* buffer = nullptr;
            int size = RECEIVE_BUFFER_SIZE;
            IReturnablePacket* owner = parser->AllocatePacketBuffer(&buffer, &size);
            // An owner without a usable buffer is returned and counts as a refusal. Buffers
            // gathered before it are still used, for a smaller read.
            if (owner != nullptr && (buffer == nullptr || size <= 0))
            {
                owner->ReturnPacket();
                owner = nullptr;
            }
            if (owner == nullptr)
                break;
            buffers[buffered] = buffer;
            sizes[buffered] = size;
            owners[buffered] = owner;
            ++buffered;
        }
        if (parser != nullptr)
            NoteBufferOffer(buffered > 0);
        // Records beyond the buffers go back. The head is not changed until datagrams are linked
        // below, so this test still tells which pool record i came from.
        for (int i = buffered; i < recordCount; ++i)
            (i == 0 && head == nullptr ? m_pdapRecords : m_pdapFollowers)->Free(records[i]);
        if (recordCount > buffered)
            recordCount = buffered;
        if (buffered == 0)
        {
            if (head != nullptr)
                break; // no buffer for the rest of the chain: the socket stays ready
            // No parser buffer: the listener's own, one datagram, processed at once.
            sockaddr_in sender;
            memset(&sender, 0, sizeof(sender));
            socklen_t addressLength = sizeof(sender);
            int length = static_cast<int>(recvfrom(descriptor, m_abReceiveBuffer, RECEIVE_BUFFER_SIZE,
                                                   MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&sender),
                                                   &addressLength));
            lock.Unlock();
            Deliver(sender, length, m_abReceiveBuffer, RECEIVE_BUFFER_SIZE, nullptr, text);
            // Nothing was waiting, the read failed or the datagram was empty. The head is null on
            // this path, so no chain is lost by returning.
            if (length <= 0)
                return nullptr;
            lock.Lock(INFINITE_LOCK_WAIT);
            --budget;
            ++taken;
            continue;
        }
        // Never wait here: the socket may be blocking, and other threads need the mutex.
        mmsghdr messages[MAX_PER_CALL];
        iovec vectors[MAX_PER_CALL];
        sockaddr_in senders[MAX_PER_CALL];
        memset(messages, 0, sizeof(messages[0]) * static_cast<size_t>(buffered));
        memset(senders, 0, sizeof(senders[0]) * static_cast<size_t>(buffered));
        for (int i = 0; i < buffered; ++i)
        {
            vectors[i].iov_base = buffers[i];
            vectors[i].iov_len = static_cast<size_t>(sizes[i]);
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof(senders[i]);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // MSG_TRUNC: a datagram cut to its buffer reports its whole length.
        int got = recvmmsg(descriptor, messages, static_cast<unsigned int>(buffered), MSG_DONTWAIT | MSG_TRUNC,
                           nullptr);
        // An error, which includes an empty socket, counts as no datagrams, so the buffers and
        // records gathered for this call go back below.
        if (got < 0)
            got = 0;
        for (int i = got; i < buffered; ++i)
            owners[i]->ReturnPacket();
        for (int i = got; i < recordCount; ++i)
            (i == 0 && head == nullptr ? m_pdapRecords : m_pdapFollowers)->Free(records[i]);
        taken += got;
        budget -= got;
        if (atOnce)
        {
            // The parser runs without the mutex, so it can call this listener and others can close
            // it. After a close, Deliver finds no parser and returns the remaining buffers.
            lock.Unlock();
            for (int i = 0; i < got; ++i)
                Deliver(senders[i], static_cast<int>(messages[i].msg_len), buffers[i], sizes[i], owners[i], text);
            lock.Lock(INFINITE_LOCK_WAIT);
        }
        else
        {
            for (int i = 0; i < got; ++i)
            {
                SInPacketAttributes* record = records[i];
                record->m_pBuffer = buffers[i];
                record->m_iBufferSize = sizes[i];
                record->m_prpOwner = owners[i];
                record->m_pNext = nullptr;
                record->m_saSenderAddress = senders[i];
                record->m_iAddressLength = sizeof(record->m_saSenderAddress);
                // May be larger than the buffer size for a datagram that was cut; Deliver compares
                // the two and drops it.
                record->m_iReceivedLength = static_cast<int>(messages[i].msg_len);
                if (head == nullptr)
                    head = record;
                else
                    last->m_pNext = record;
                last = record;
            }
        }
        // Drained, or the buffers or records ran out.
        if (got < count)
            break;
        // A full call suggests that more is waiting, so the request doubles: 4, 8, 16, up to
        // MAX_PER_CALL or the budget left.
        asked = 2 * count;
    }
    // The next wake-up asks first for about as many buffers as this one took.
    m_iReadGuess = std::max(static_cast<int>(MIN_READ_GUESS), std::min(taken + taken / 2, static_cast<int>(MAX_PER_CALL)));
    return head;
}

// Takes no lock; the chain belongs to this call alone. What the parser sends on this thread
// through the listener's socket is gathered in the batch opened here, and leaves together when the
// function ends.
void CDatagramsListener::ProcessInputObject(void* object)
{
    SInPacketAttributes* record = static_cast<SInPacketAttributes*>(object);
    CDeferredDatagrams answers;
    SAddressText text;
    CDatagramAttributesPool* pool = m_pdapRecords;
    while (record != nullptr)
    {
        sockaddr_in sender = record->m_saSenderAddress;
        int length = record->m_iReceivedLength;
        void* buffer = record->m_pBuffer;
        int size = record->m_iBufferSize;
        IReturnablePacket* owner = record->m_prpOwner;
        SInPacketAttributes* next = record->m_pNext;
        // Everything, the link included, is copied out first, because another thread may reuse the
        // record as soon as it is freed. Freeing it before delivery keeps slow parsing from using
        // up the pool.
        pool->Free(record);
        // Only the first record is from the head pool; the rest are followers.
        pool = m_pdapFollowers;
        Deliver(sender, length, buffer, size, owner, text);
        record = next;
    }
}

// Settles the buffer once: it goes to the parser with its owner, or is returned here. With a null
// owner the buffer is the listener's own and the next read overwrites it, so the parser must take
// what it needs before it returns.
void CDatagramsListener::Deliver(const sockaddr_in& sender, int length, void* buffer, int size,
                                 IReturnablePacket* owner, SAddressText& text)
{
    CFunctionSwitch fs("DL::Deliver");
    IPacketParser* parser = m_pppParser;
    int port = ntohs(sender.sin_port);
    // With MSG_TRUNC the length is that of the whole datagram: 3000 bytes read into a 2048-byte
    // buffer report 3000. Only the start has arrived, so it is dropped and not parsed in part.
    if (length > size)
    {
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                        "Dropped a UDP datagram of %d bytes from %s:%d: larger than the %d-byte receive buffer", length,
                        text.Get(sender.sin_addr), port, size);
        length = 0;
    }
    // Closed meanwhile (no parser), or nothing received: the buffer goes back unused.
    if (length < 1 || parser == nullptr)
    {
        if (owner != nullptr)
            owner->ReturnPacket();
        return;
    }
    // The address text lives on the reader's stack and changes with the next sender, so the parser
    // must copy it to keep it.
    parser->ProcessPacket(this, m_pncpProvider, text.Get(sender.sin_addr), port, buffer, length, owner);
}

// Closes the socket and starts again on the same address and port, all under one hold of the
// mutex, so no other thread sees the listener half restored. The start opens the extra sockets
// again as well.
void CDatagramsListener::HandleError()
{
    CFunctionSwitch fs("DL::HE");
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    int descriptor = m_iSocket;
    if (descriptor == -1)
        return;
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Socket %d error", descriptor);
    // A restart keeps the parser, the provider and the registration.
    IPacketParser* parser = m_pppParser;
    INetworkConnectionsProvider* provider = m_pncpProvider;
    CSocketTrafficListener* trafficListener = m_pstlTrafficListener;
    bool registered = m_bRegistered;
    // Copied because the start below assigns these members while it still reads its arguments.
    std::wstring name = m_wsInterfaceName;
    std::string address = m_sListenAddress;
    int port = m_iPort;
    SafeCloseSocketLocked();
    // Put back after the close, which cleared them. The start closes once more, but with no socket
    // left that returns early and leaves these values in place.
    m_pppParser = parser;
    m_pncpProvider = provider;
    m_pstlTrafficListener = registered ? trafficListener : nullptr;
    bool restarted = StartListenerLocked(name.c_str(), address.c_str(), port, m_bBlocking, m_bMulticast);
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Socket restart listening result: %s",
                    restarted ? "Success" : "Failure");
    if (!restarted)
        SafeCloseSocketLocked();
}
