#pragma once

// The network connections provider over POSIX sockets: it makes TCP connections, TCP
// servers, UDP listeners and UDP senders, registers every one that owns a socket in the
// socket traffic listener, keeps the list of local IPv4 addresses, owns the interface list
// and reads the name servers for host name resolution.

#include <atomic>
#include <string>

#include "Network/ConnectionInterfaces.h"
#include "Runtime/MutualExclusion.h"

class CSocketTrafficListener;
class CPosixNetworkInterfaces;
class CReliableConnection;
class CConnectionsServer;
class CDatagramsListener;

class CSocketConnectionsProvider : public INetworkConnectionsProvider
{
public:
    CSocketConnectionsProvider();
    ~CSocketConnectionsProvider();

    CSocketConnectionsProvider(const CSocketConnectionsProvider&) = delete;
    CSocketConnectionsProvider& operator=(const CSocketConnectionsProvider&) = delete;

    // INetworkConnectionsProvider
    IInternetConnection* CreateConnectionObject() override;
    IConnectionsListener* AcceptConnections(const char* address, int* port,
                                            IConnectionProtocolManagement* receiver) override;
    IPacketsReceiver* AcceptPackets(const wchar_t* interfaceName, const char* address, int* port, bool multicast,
                                    IPacketParser* parser) override;
    IPacketsSender* CreatePacketsSender() override;
    // Operating-system failures go to the process text logger; nothing to keep.
    void SetTextLogger(ITextLogger* logger) override;
    int ReconnectNetwork() override;
    bool IsNetworkActive() override;
    int GetExternalBufferingRequirements() override;
    int UpdateLocalIPAddresses() override;
    bool IsLocalIPAddress(const char* address) override;
    // The buffer needs room for a dotted address and its NUL (16 bytes); every entry fits.
    bool GetLocalIPAddress(int index, char* buffer) override;
    INetworkInterfaces* GetNetworkInterfaces() override;
    // The local address is not used.
    void GetDNSAddresses(const wchar_t* interfaceName, const char* localAddress, CStringsVector& servers) override;
    int GetInterfaceType() override;

    // Must be set before the first object with a socket is made; not owned.
    void SetSocketTrafficListener(CSocketTrafficListener* listener);
    CSocketTrafficListener* GetSocketTrafficListener() const { return m_pstlListener; }

    // Rebuilds the local address list from the interface list as it stands (unless the list
    // was given by hand); returns the list's length. With print, each address found is
    // written to standard output.
    int FindLocalIPAddresses(bool print);
    // Appends a hand-given local address (such as a line of "local_ips.txt"); from then on
    // the list is never rebuilt from the interfaces. Blanks around the text are ignored;
    // anything but a dotted IPv4 address is refused with a log record (false).
    bool AddManualLocalIPAddress(const char* address);

    void EnableLocalHost(bool include);
    void SetSingleInterface(const char* name);

    // Where the name servers are read from: the general file, the one used for "ppp0", and
    // the folder of per-interface files (a file named after each interface). Defaults:
    // "/etc/resolv.conf", "/etc/ppp/resolv.conf", "/var/volatile/run/resolv/".
    void SetResolverFilePaths(const char* generalFile, const char* pppFile, const char* interfaceFolder);

    // Length of the queue of connections waiting to be accepted, for TCP servers started
    // from then on; values below 1 take the default, the system's SOMAXCONN.
    void SetListenBacklog(int backlog);
    int GetListenBacklog() const { return m_iListenBacklog.load(); }
    // Sockets each UDP listener on a given port opens (SO_REUSEPORT beyond one), for
    // listeners started from then on; values below 1 take 1, the default. Multicast
    // listeners and listeners on a port of the system's choice keep one.
    void SetDatagramSocketsPerPort(int count);
    int GetDatagramSocketsPerPort() const { return m_iDatagramSockets.load(); }

    void RegisterReliableConnection(CReliableConnection* connection);
    void UnregisterReliableConnection(CReliableConnection* connection);
    // The connection's event flags changed outside a service of its socket.
    void UpdateReliableConnectionEventFlags(CReliableConnection* connection);
    // The connection's flags changed outside a service; its next poll cycle asks them again.
    void NoteReliableConnectionEventFlagsChanged(CReliableConnection* connection);
    void RegisterConnectionsServer(CConnectionsServer* server);
    void UnregisterConnectionsServer(CConnectionsServer* server);
    void RegisterDatagramsListener(CDatagramsListener* listener);
    void UnregisterDatagramsListener(CDatagramsListener* listener);

    // Adds O_NONBLOCK to the descriptor's status flags; false on failure.
    static bool SetNonBlockingSocket(int socket);
    // Appends the address of every "nameserver" line of a resolver file; true when at least
    // one entry was appended. An entry is the run of digits and dots behind the keyword,
    // empty when the keyword is followed by anything else (an IPv6 address or a name).
    static bool ReadResolveConf(const char* path, CStringsVector& servers);

private:
    void AddHandler(ISocketTrafficHandler* handler);
    void RemoveHandler(ISocketTrafficHandler* handler);

    CMutualExclusion m_meExclusion;          // guards the address list and the resolver paths
    CStringsVector m_svLocalAddresses;       // dotted IPv4 texts
    bool m_bManualAddresses;
    CPosixNetworkInterfaces* m_ppniInterfaces;
    CSocketTrafficListener* m_pstlListener;
    std::string m_sResolvConfPath;
    std::string m_sPppResolvConfPath;
    std::string m_sInterfaceResolvFolder;
    std::atomic<int> m_iListenBacklog;
    std::atomic<int> m_iDatagramSockets;
};

// The process's provider, made on the first call.
CSocketConnectionsProvider* GetSocketNetworkConnectionsProvider();
