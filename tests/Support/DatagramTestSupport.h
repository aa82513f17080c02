#pragma once

// Shared pieces of the datagram and name-resolution tests: a connections provider that makes
// real datagram listeners and senders, an input thread that polls them, plain UDP sockets on
// 127.0.0.1, and a waiting resolution handler.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Network/ConnectionInterfaces.h"
#include "Network/DatagramSender.h"
#include "Network/DatagramsListener.h"
#include "Network/NetworkInterfaces.h"
#include "Network/SocketTrafficListener.h"
#include "Support/InputThreads.h"
#include "Runtime/Sticky.h"

namespace datagram_test
{

// Polls until the condition holds or the time is up; the condition's last value.
inline bool WaitFor(const std::function<bool()>& condition, int milliseconds = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A fixed interface list.
class CFixedInterfaces : public INetworkInterfaces
{
public:
    struct SEntry
    {
        std::wstring m_wsName;
        std::string m_sAddress;
        std::string m_sBroadcast;
        ENetworkInterfaceType m_enitType;
    };

    std::vector<SEntry> m_vEntries;

    int GetNumInterfaces() override { return static_cast<int>(m_vEntries.size()); }
    const wchar_t* GetName(int index) override { return Valid(index) ? m_vEntries[index].m_wsName.c_str() : nullptr; }
    const char* GetAddress(int index) override
    {
        return Valid(index) ? m_vEntries[index].m_sAddress.c_str() : nullptr;
    }
    const char* GetMask(int index) override { return Valid(index) ? "255.255.255.0" : nullptr; }
    const char* GetBroadAddr(int index) override
    {
        return Valid(index) ? m_vEntries[index].m_sBroadcast.c_str() : nullptr;
    }
    int GetPriority(int index) override { return Valid(index) ? index : -1; }
    ENetworkInterfaceType GetType(int index) override
    {
        return Valid(index) ? m_vEntries[index].m_enitType : ENIT_UNKNOWN;
    }
    void SetChangesListener(INetworkAddressChangesListener*) override {}
    bool Update() override { return false; }
    bool EnableUpdate(bool) override { return false; }

private:
    bool Valid(int index) const { return index >= 0 && index < static_cast<int>(m_vEntries.size()); }
};

// Makes datagram listeners the way the server's provider does (blocking mode, registered in
// the traffic listener) and senders with sockets of their own. The name servers and the
// interface list are the test's.
class CTestProvider : public INetworkConnectionsProvider
{
public:
    explicit CTestProvider(CSocketTrafficListener* traffic) : m_pstlTraffic(traffic) {}

    CStringsVector m_vNameServers;
    CFixedInterfaces m_fiInterfaces;
    bool m_bHasInterfaces = false;
    std::atomic<int> m_iAcceptCalls{0};
    std::atomic<int> m_iDNSCalls{0};

    IInternetConnection* CreateConnectionObject() override { return nullptr; }
    IConnectionsListener* AcceptConnections(const char*, int*, IConnectionProtocolManagement*) override
    {
        return nullptr;
    }
    IPacketsReceiver* AcceptPackets(const wchar_t* interfaceName, const char* address, int* port, bool multicast,
                                    IPacketParser* parser) override
    {
        ++m_iAcceptCalls;
        CDatagramsListener* listener = new AutoDeleteThreadObjectImpl<CDatagramsListener>();
        listener->SetProvider(this, m_pstlTraffic);
        listener->SetParser(parser);
        if (!listener->StartListener(interfaceName, address, port != nullptr ? *port : 0, true, multicast))
        {
            listener->AddRef();
            listener->Release();
            return nullptr;
        }
        if (port != nullptr && *port == 0)
            *port = listener->GetPortNumber();
        return listener;
    }
    IPacketsSender* CreatePacketsSender() override { return new AutoDeleteThreadObjectImpl<CDatagramSender>(this); }
    void SetTextLogger(ITextLogger*) override {}
    int ReconnectNetwork() override { return 3; }
    bool IsNetworkActive() override { return true; }
    int GetExternalBufferingRequirements() override { return 0; }
    int UpdateLocalIPAddresses() override { return 0; }
    bool IsLocalIPAddress(const char*) override { return false; }
    bool GetLocalIPAddress(int, char*) override { return false; }
    INetworkInterfaces* GetNetworkInterfaces() override { return m_bHasInterfaces ? &m_fiInterfaces : nullptr; }
    void GetDNSAddresses(const wchar_t*, const char*, CStringsVector& servers) override
    {
        ++m_iDNSCalls;
        servers.insert(servers.end(), m_vNameServers.begin(), m_vNameServers.end());
    }
    int GetInterfaceType() override { return 0; }

private:
    CSocketTrafficListener* m_pstlTraffic;
};

using testsupport::CInputThreads;

// A plain UDP socket bound to an address of the test (127.0.0.1 unless told otherwise). Only
// a socket bound to a given port may share it (SO_REUSEADDR): to a socket that may, port 0 can
// bring a port that another such socket holds, and two peers of a test would be one sender.
class CUdpSocket
{
public:
    explicit CUdpSocket(const char* address = "127.0.0.1", int port = 0)
    {
        m_iSocket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        int on = 1;
        if (port != 0)
            setsockopt(m_iSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in local = MakeAddress(address, port);
        m_bBound = bind(m_iSocket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
        socklen_t size = sizeof(local);
        getsockname(m_iSocket, reinterpret_cast<sockaddr*>(&local), &size);
        m_iPort = ntohs(local.sin_port);
    }
    ~CUdpSocket()
    {
        if (m_iSocket != -1)
            close(m_iSocket);
    }
    CUdpSocket(const CUdpSocket&) = delete;
    CUdpSocket& operator=(const CUdpSocket&) = delete;

    static sockaddr_in MakeAddress(const char* address, int port)
    {
        sockaddr_in result{};
        result.sin_family = AF_INET;
        result.sin_port = htons(static_cast<unsigned short>(port));
        inet_pton(AF_INET, address, &result.sin_addr);
        return result;
    }

    bool IsBound() const { return m_bBound; }
    int GetPort() const { return m_iPort; }
    int GetSocket() const { return m_iSocket; }

    bool SendTo(const void* data, size_t length, const char* address, int port)
    {
        sockaddr_in target = MakeAddress(address, port);
        return sendto(m_iSocket, data, length, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)) ==
               static_cast<ssize_t>(length);
    }
    bool SendTo(const std::vector<unsigned char>& data, const sockaddr_in& target)
    {
        return sendto(m_iSocket, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                      sizeof(target)) == static_cast<ssize_t>(data.size());
    }

    // One datagram within the time as text, or an empty text.
    std::string ReceiveText(int milliseconds = 3000)
    {
        std::vector<unsigned char> data;
        sockaddr_in sender{};
        if (!Receive(data, sender, milliseconds))
            return std::string();
        return std::string(data.begin(), data.end());
    }

    // One datagram within the time, or false.
    bool Receive(std::vector<unsigned char>& data, sockaddr_in& sender, int milliseconds = 3000,
                 in_addr* destination = nullptr)
    {
        pollfd entry{m_iSocket, POLLIN, 0};
        if (poll(&entry, 1, milliseconds) != 1)
            return false;
        data.resize(70000);
        iovec vector{data.data(), data.size()};
        char control[256];
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof(sender);
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        ssize_t length = recvmsg(m_iSocket, &message, 0);
        if (length < 0)
            return false;
        data.resize(static_cast<size_t>(length));
        if (destination != nullptr)
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                    *destination = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
        return true;
    }
    // True when nothing arrives within the time.
    bool ReceivesNothing(int milliseconds = 300)
    {
        pollfd entry{m_iSocket, POLLIN, 0};
        return poll(&entry, 1, milliseconds) == 0;
    }

private:
    int m_iSocket;
    int m_iPort = 0;
    bool m_bBound = false;
};

// Remembers every resolution it is told of.
class CWaitingHandler : public IAddressResolutionHandler
{
public:
    void HandleAddressResolved(const char* text, in_addr* address) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vTexts.push_back(text != nullptr ? text : "");
        char dotted[INET_ADDRSTRLEN] = "";
        if (address != nullptr)
            inet_ntop(AF_INET, address, dotted, sizeof(dotted));
        m_vAddresses.push_back(dotted);
        m_cv.notify_all();
    }
    bool WaitCalled(int milliseconds = 5000)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_cv.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return !m_vTexts.empty(); });
    }
    std::vector<std::string> Texts()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vTexts;
    }
    std::vector<std::string> Addresses()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vAddresses;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_vTexts;
    std::vector<std::string> m_vAddresses;
};

// Holds the first reference on a counted object and releases it at the end of the scope.
template <class T>
class CHeld
{
public:
    explicit CHeld(T* object) : m_p(object)
    {
        if (m_p != nullptr)
            m_p->AddRef();
    }
    ~CHeld() { Reset(); }
    CHeld(const CHeld&) = delete;
    CHeld& operator=(const CHeld&) = delete;

    void Reset()
    {
        if (m_p != nullptr)
            m_p->Release();
        m_p = nullptr;
    }
    T* operator->() const { return m_p; }
    T* Get() const { return m_p; }

private:
    T* m_p;
};

// A listener held as CHeld holds it, closed at the end of the scope, whatever ends the test: one
// left open stays registered in its traffic listener and goes only with it, calling back into
// it as it goes.
class CHeldListener : public CHeld<CDatagramsListener>
{
public:
    explicit CHeldListener(CDatagramsListener* listener) : CHeld<CDatagramsListener>(listener) {}
    ~CHeldListener()
    {
        if (Get() != nullptr)
            Get()->Disconnect();
    }
};

} // namespace datagram_test
