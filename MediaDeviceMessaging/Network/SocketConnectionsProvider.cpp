/*
 * Creates the server's socket objects (TCP connections, connection servers, datagram listeners and
 * senders), keeps the list of local IPv4 addresses, reads name servers from resolver files and
 * passes socket registrations on to the traffic listener. The created objects, datagram listeners
 * apart, get a pointer to this provider, which has to outlive them. SetSocketTrafficListener
 * belongs before the accept calls, because a registration made without a listener is dropped
 * silently. The address list and the resolver paths share one mutex, while the socket-count and
 * backlog settings are read without it.
 */
#include "Network/SocketConnectionsProvider.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "Runtime/LoggerInterfaces.h"
#include "Network/ConnectionsServer.h"
#include "Network/DatagramSender.h"
#include "Network/DatagramsListener.h"
#include "Network/PosixNetworkInterfaces.h"
#include "Network/ReliableConnection.h"
#include "Network/SocketTrafficListener.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FileSystem.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long kWaitForever = 0xFFFFFFFFUL;
const char kNameServerKeyword[] = "nameserver";
// sizeof counts the terminating NUL, so one is taken off: 10 characters.
const size_t kNameServerKeywordLength = sizeof(kNameServerKeyword) - 1;
const size_t kDottedAddressSize = 16;   // "255.255.255.255" and its NUL

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

// The interface list is created in the body and given this provider, at a point where the members
// above already hold their defaults. The destructor deletes it.
CSocketConnectionsProvider::CSocketConnectionsProvider()
    : m_bManualAddresses(false),
      m_ppniInterfaces(nullptr),
      m_pstlListener(nullptr),
      m_sResolvConfPath("/etc/resolv.conf"),
      m_sPppResolvConfPath("/etc/ppp/resolv.conf"),
      m_sInterfaceResolvFolder("/var/volatile/run/resolv/"),
      m_iListenBacklog(SOMAXCONN),
      m_iDatagramSockets(1)
{
    m_ppniInterfaces = new CPosixNetworkInterfaces(this);
}

// Counts below 1 become 1. AcceptPackets reads the value for each new listener, so listeners
// already started keep what they have.
void CSocketConnectionsProvider::SetDatagramSocketsPerPort(int count)
{
    m_iDatagramSockets = count > 1 ? count : 1;
}

// Zero or a negative number brings back the system maximum, SOMAXCONN.
void CSocketConnectionsProvider::SetListenBacklog(int backlog)
{
    m_iListenBacklog = backlog > 0 ? backlog : SOMAXCONN;
}

CSocketConnectionsProvider::~CSocketConnectionsProvider()
{
    delete m_ppniInterfaces;
}

// The one shared instance, built on the first call. The language makes that construction safe when
// several threads arrive together, and the caller must not delete the result.
CSocketConnectionsProvider* GetSocketNetworkConnectionsProvider()
{
    static CSocketConnectionsProvider s_scpProvider;
    return &s_scpProvider;
}

// ---- Factory ----

IInternetConnection* CSocketConnectionsProvider::CreateConnectionObject()
{
    return new (std::nothrow) AutoDeleteThreadObjectImpl<CReliableConnection>(this);
}

// Returns null when memory runs out or the server cannot start; the server is registered only
// after a successful start.
IConnectionsListener* CSocketConnectionsProvider::AcceptConnections(const char* address, int* port,
                                                                    IConnectionProtocolManagement* receiver)
{
    CFunctionSwitch fs("SCP::AC");
    CConnectionsServer* server = new (std::nothrow) AutoDeleteThreadObjectImpl<CConnectionsServer>(this, receiver);
    if (server == nullptr)
        return nullptr;
    // Keeps the server alive through the set-up. The failure path has no delete of its own:
    // Disconnect comes first, then the end of this scope lets the object go.
    CStickyScope hold(static_cast<IConnectionsListener*>(server));
    if (!server->StartServer(address, port))
    {
        server->Disconnect();
        return nullptr;
    }
    RegisterConnectionsServer(server);
    // The traffic listener holds the server now; the caller takes its own first reference.
    return server;
}

// The port is read and written: 0 asks for a free one, and the number actually bound is stored
// back on success. A null port is treated as 0, but then nothing is reported back.
IPacketsReceiver* CSocketConnectionsProvider::AcceptPackets(const wchar_t* interfaceName, const char* address,
                                                            int* port, bool multicast, IPacketParser* parser)
{
    CFunctionSwitch fs("SCP::AP");
    CDatagramsListener* listener = new (std::nothrow) AutoDeleteThreadObjectImpl<CDatagramsListener>();
    if (listener == nullptr)
        return nullptr;
    CStickyScope hold(static_cast<IPacketsReceiver*>(listener));
    // A started listener enters the traffic listener itself.
    listener->SetProvider(this, m_pstlListener);
    listener->SetParser(parser);
    // Several sockets can share the load only on a fixed unicast port. With port 0 the system
    // would choose a port for each socket separately, and multicast delivers a copy of a datagram
    // to every member socket.
    if (!multicast && port != nullptr && *port != 0)
        listener->SetSocketCount(m_iDatagramSockets.load());
    // Input threads poll the socket; it never blocks them.
    if (!listener->StartListener(interfaceName, address, port != nullptr ? *port : 0, false, multicast))
    {
        listener->Disconnect();
        return nullptr;
    }
    if (port != nullptr && *port == 0)
        *port = listener->GetPortNumber();
    return listener;
}

IPacketsSender* CSocketConnectionsProvider::CreatePacketsSender()
{
    return new (std::nothrow) AutoDeleteThreadObjectImpl<CDatagramSender>(this);
}

// ---- Settings without effect here ----

void CSocketConnectionsProvider::SetTextLogger(ITextLogger* /*logger*/)
{
}

int CSocketConnectionsProvider::ReconnectNetwork()
{
    return 3;
}

bool CSocketConnectionsProvider::IsNetworkActive()
{
    return true;
}

int CSocketConnectionsProvider::GetExternalBufferingRequirements()
{
    return 0;
}

int CSocketConnectionsProvider::GetInterfaceType()
{
    return 0;
}

// ---- Local addresses ----

int CSocketConnectionsProvider::UpdateLocalIPAddresses()
{
    return FindLocalIPAddresses(false);
}

// Rebuilds the list from the interfaces and returns its size. Interfaces without an address are
// skipped, so the result can be smaller than the interface count, and an index into this list is
// not an interface index.
int CSocketConnectionsProvider::FindLocalIPAddresses(bool print)
{
    CFunctionSwitch fs("SCP::FLIPA");
    CMutexProtection lock(m_meExclusion, kWaitForever);
    // One accepted manual address switches discovery off for good: from then on the list is
    // returned as it stands.
    if (m_bManualAddresses)
        return static_cast<int>(m_svLocalAddresses.size());
    m_svLocalAddresses.clear();
    int count = m_ppniInterfaces->GetNumInterfaces();
    for (int i = 0; i < count; ++i)
    {
        const char* address = m_ppniInterfaces->GetAddress(i);
        if (address == nullptr || address[0] == '\0')
            continue;
        if (print)
        {
            const wchar_t* name = m_ppniInterfaces->GetName(i);
            std::printf("Found local IP address=%s interface=%ls\n", address, name != nullptr ? name : L"");
        }
        m_svLocalAddresses.push_back(address);
    }
    return static_cast<int>(m_svLocalAddresses.size());
}

// Accepts a dotted IPv4 address with blanks around it. The address is appended, not substituted:
// entries found earlier stay, and a repeated address gets a second entry. A refused text leaves
// the list and the manual mode unchanged.
bool CSocketConnectionsProvider::AddManualLocalIPAddress(const char* address)
{
    CFunctionSwitch fs("SCP::AMLIPA");
    std::string text = address != nullptr ? address : "";
    size_t first = 0;
    while (first < text.size() && IsBlank(text[first]))
        ++first;
    size_t last = text.size();
    while (last > first && IsBlank(text[last - 1]))
        --last;
    text = text.substr(first, last - first);
    in_addr parsed;
    // The length test keeps entries to 15 characters, which with the NUL fill the 16 bytes
    // GetLocalIPAddress promises to stay within. inet_pton returns 1 only for a valid address.
    if (text.empty() || text.size() >= kDottedAddressSize || inet_pton(AF_INET, text.c_str(), &parsed) != 1)
    {
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                        "Local IP address \"%.64s\" refused: not a dotted IPv4 address", text.c_str());
        return false;
    }
    CMutexProtection lock(m_meExclusion, kWaitForever);
    m_bManualAddresses = true;
    m_svLocalAddresses.push_back(text);
    return true;
}

// Compares text exactly against the list as last filled; it starts no discovery, so before the
// first FindLocalIPAddresses or manual entry the answer is false.
bool CSocketConnectionsProvider::IsLocalIPAddress(const char* address)
{
    if (address == nullptr)
        return false;
    CMutexProtection lock(m_meExclusion, kWaitForever);
    for (const std::string& entry : m_svLocalAddresses)
        if (entry == address)
            return true;
    return false;
}

// The buffer must hold 16 bytes. On false it is left untouched.
bool CSocketConnectionsProvider::GetLocalIPAddress(int index, char* buffer)
{
    if (buffer == nullptr)
        return false;
    CMutexProtection lock(m_meExclusion, kWaitForever);
    if (index < 0 || index >= static_cast<int>(m_svLocalAddresses.size()))
        return false;
    const std::string& entry = m_svLocalAddresses[static_cast<size_t>(index)];
    // Entries are dotted addresses; the cut only guards the caller's 16 bytes.
    size_t length = entry.size() < kDottedAddressSize ? entry.size() : kDottedAddressSize - 1;
    std::memcpy(buffer, entry.data(), length);
    buffer[length] = '\0';
    return true;
}

// The provider keeps ownership; the pointer is valid as long as the provider is.
INetworkInterfaces* CSocketConnectionsProvider::GetNetworkInterfaces()
{
    return m_ppniInterfaces;
}

// Changes the interface list only. The stored addresses follow at the next FindLocalIPAddresses,
// as they do after SetSingleInterface.
void CSocketConnectionsProvider::EnableLocalHost(bool include)
{
    m_ppniInterfaces->EnableLocalHost(include);
}

void CSocketConnectionsProvider::SetSingleInterface(const char* name)
{
    m_ppniInterfaces->SetSingleInterface(name);
}

// ---- Name servers ----

void CSocketConnectionsProvider::SetResolverFilePaths(const char* generalFile, const char* pppFile,
                                                      const char* interfaceFolder)
{
    // A null file path becomes empty, and ReadResolveConf skips an empty path. The folder must end
    // with a slash, since the interface name is appended to it directly.
    CMutexProtection lock(m_meExclusion, kWaitForever);
    m_sResolvConfPath = generalFile != nullptr ? generalFile : "";
    m_sPppResolvConfPath = pppFile != nullptr ? pppFile : "";
    m_sInterfaceResolvFolder = interfaceFolder != nullptr ? interfaceFolder : "";
}

// Appends to servers without clearing it. For ppp0 only the PPP file is read; otherwise the
// general file comes first, then the interface's own file, and a server named in both appears
// twice.
void CSocketConnectionsProvider::GetDNSAddresses(const wchar_t* interfaceName, const char* /*localAddress*/,
                                                 CStringsVector& servers)
{
    CFunctionSwitch fs("SCP::GDNSA");
    std::string name;
    if (interfaceName != nullptr)
        mu::ConvertString(interfaceName, static_cast<int>(std::wcslen(interfaceName)), name);
    std::string general;
    std::string ppp;
    std::string folder;
    {
        // The paths are copied so that the file reads below run without the lock.
        CMutexProtection lock(m_meExclusion, kWaitForever);
        general = m_sResolvConfPath;
        ppp = m_sPppResolvConfPath;
        folder = m_sInterfaceResolvFolder;
    }
    if (name == "ppp0")
    {
        ReadResolveConf(ppp.c_str(), servers);
        return;
    }
    ReadResolveConf(general.c_str(), servers);
    // An interface name is one path component; anything else would leave the folder.
    if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..")
        ReadResolveConf((folder + name).c_str(), servers);
}

// Returns true when at least one name server line was taken; a missing, unreadable or empty file
// gives false.
bool CSocketConnectionsProvider::ReadResolveConf(const char* path, CStringsVector& servers)
{
    CFunctionSwitch fs("SCP::RRC");
    if (path == nullptr || path[0] == '\0' || !mu::FileExists(path))
        return false;
    std::wstring widePath;
    mu::ConvertString(path, static_cast<int>(std::strlen(path)), widePath);
    CFileAccess file;
    if (!file.Open(widePath.c_str(), CFileAccess::FM_READ_EXISTING, false))
        return false;
    unsigned long long size = file.GetSize();
    // Read takes an int length; this limit keeps the size, and the size plus one below, within its
    // range.
    if (size > 0x7FFFFFFEULL)
        return false;
    std::string content(static_cast<size_t>(size) + 1, '\0');
    // A short read counts as a failure, so a partly read file adds no servers.
    if (size > 0 && file.Read(&content[0], static_cast<int>(size)) != static_cast<int>(size))
        return false;
    content.resize(static_cast<size_t>(size));

    bool appended = false;
    size_t position = 0;
    // The keyword has 10 characters, so a match needs at least one more after it. Adding on the
    // right instead of subtracting from the size avoids unsigned wrap-around, as position may be
    // one past the end.
    while (content.size() > position + 10)
    {
        size_t found = content.find(kNameServerKeyword, position);
        if (found == std::string::npos)
            break;
        if (found != position && content[found - 1] != '\n')
        {
            position = found + kNameServerKeywordLength;
            continue;
        }
        size_t cursor = found + kNameServerKeywordLength;
        while (cursor < content.size() && (content[cursor] == ' ' || content[cursor] == '\t'))
            ++cursor;
        size_t end = cursor;
        while (end < content.size() && ((content[end] >= '0' && content[end] <= '9') || content[end] == '.'))
            ++end;
        servers.push_back(content.substr(cursor, end - cursor));
        appended = true;
        position = end + 1;
    }
    return appended;
}

// ---- Traffic listener registration ----

void CSocketConnectionsProvider::SetSocketTrafficListener(CSocketTrafficListener* listener)
{
    // The listener is not owned and the pointer is stored without a lock, so set it before other
    // threads use the provider.
    m_pstlListener = listener;
}

void CSocketConnectionsProvider::AddHandler(ISocketTrafficHandler* handler)
{
    if (m_pstlListener != nullptr)
        m_pstlListener->AddHandler(handler);
}

void CSocketConnectionsProvider::RemoveHandler(ISocketTrafficHandler* handler)
{
    if (m_pstlListener != nullptr)
        m_pstlListener->RemoveHandler(handler);
}

// The conversion to ISocketTrafficHandler happens in the call, here and in the matching
// unregister, so the listener gets the same handler pointer both times.
void CSocketConnectionsProvider::RegisterReliableConnection(CReliableConnection* connection)
{
    AddHandler(connection);
}

void CSocketConnectionsProvider::UnregisterReliableConnection(CReliableConnection* connection)
{
    RemoveHandler(connection);
}

void CSocketConnectionsProvider::UpdateReliableConnectionEventFlags(CReliableConnection* connection)
{
    if (m_pstlListener != nullptr)
        m_pstlListener->UpdateEventFlags(connection);
}

void CSocketConnectionsProvider::NoteReliableConnectionEventFlagsChanged(CReliableConnection* connection)
{
    if (m_pstlListener != nullptr)
        m_pstlListener->NoteEventFlagsChanged(connection);
}

void CSocketConnectionsProvider::RegisterConnectionsServer(CConnectionsServer* server)
{
    AddHandler(server);
}

void CSocketConnectionsProvider::UnregisterConnectionsServer(CConnectionsServer* server)
{
    RemoveHandler(server);
}

void CSocketConnectionsProvider::RegisterDatagramsListener(CDatagramsListener* listener)
{
    AddHandler(listener);
}

void CSocketConnectionsProvider::UnregisterDatagramsListener(CDatagramsListener* listener)
{
    RemoveHandler(listener);
}

// Reads the current flags first so that adding O_NONBLOCK keeps the others. False when either call
// fails.
bool CSocketConnectionsProvider::SetNonBlockingSocket(int socket)
{
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags == -1)
        return false;
    return fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}
