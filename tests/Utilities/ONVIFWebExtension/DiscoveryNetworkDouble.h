/*
 * Plays both ends of the network for discovery code. CDiscoveryNetwork hands out listeners and
 * senders, and the senders write into its one CSentDatagrams log through a reference, marked by
 * whether a listener or the network made them. A test gets the newest listener from Listener(),
 * feeds its parser, then reads m_sent. The log and the listener list are locked separately, so
 * sending and opening may happen on other threads than the test's. The network must outlive its
 * senders and listeners, since they refer to its log.
 */
#pragma once

// A network provider for the discovery tests that opens nothing: its UDP listener keeps the
// parser it was given (the test plays the input thread and hands it datagrams), and every
// datagram any of its senders sends is recorded with its target and the time it left. Its
// interface list holds a loopback and one ethernet interface.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "Network/ConnectionInterfaces.h"
#include "Network/NetworkInterfaces.h"
#include "Runtime/Sticky.h"

namespace discoverytest
{

// The target is copied at the moment of sending, so a later SetTarget on the same sender does not
// change it.
struct SSentDatagram
{
    std::string m_sHost;
    int m_iPort = 0;
    bool m_bBroadcast = false;
    bool m_bFromListener = false;  // made by the listener (answers and announcements)
    std::string m_sText;
    std::chrono::steady_clock::time_point m_tpSent;
};

// Get hands out a copy, so a test can walk it while other threads go on adding.
class CSentDatagrams
{
public:
    void Add(const SSentDatagram& datagram)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vDatagrams.push_back(datagram);
    }
    std::vector<SSentDatagram> Get() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vDatagrams;
    }
    size_t Count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vDatagrams.size();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vDatagrams.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<SSentDatagram> m_vDatagrams;
};

// Made without a reference, as the network layer makes senders.
class CRecordingSender : public IPacketsSender
{
public:
    CRecordingSender(CSentDatagrams& sent, bool fromListener) : m_sent(sent), m_bFromListener(fromListener) {}

    void Disconnect() override { m_bDisconnected = true; }
    // A null host counts as an empty one: the call returns false, IsReadyToSend turns false and
    // Send drops data until a host is set. Port and broadcast flag are stored even then.
    bool SetTarget(const char* host, bool, bool broadcast, int port) override
    {
        m_sHost = host ? host : "";
        m_iPort = port;
        m_bBroadcast = broadcast;
        return !m_sHost.empty();
    }
    int Send(const void* data, int length, IDataTransportHandler*, ITrailingBuffersProvider*) override
    {
        if (m_bDisconnected || m_sHost.empty())
            return 0;
        SSentDatagram datagram;
        datagram.m_sHost = m_sHost;
        datagram.m_iPort = m_iPort;
        datagram.m_bBroadcast = m_bBroadcast;
        datagram.m_bFromListener = m_bFromListener;
        // Copied by length, not up to a terminator, so zero bytes inside a datagram are kept. The
        // length must not be negative, as the cast would make it huge.
        datagram.m_sText.assign(static_cast<const char*>(data), static_cast<size_t>(length));
        datagram.m_tpSent = std::chrono::steady_clock::now();
        m_sent.Add(datagram);
        return length;
    }
    const char* GetPreciseRemoteAddress() override { return m_sHost.c_str(); }
    int GetLocalPortNumber() override { return 3702; }
    bool IsReadyToSend() override { return !m_sHost.empty(); }

protected:
    virtual ~CRecordingSender() = default;

private:
    CSentDatagrams& m_sent;
    bool m_bFromListener;
    // Atomic, so Disconnect may come from another thread than Send. The target fields are plain,
    // so SetTarget and Send must not overlap.
    std::atomic<bool> m_bDisconnected{false};
    std::string m_sHost;
    int m_iPort = 0;
    bool m_bBroadcast = false;
};

// Holds the parser as a bare pointer without a reference of its own, so a test may use GetParser
// only while the parser's owner keeps it alive.
class CRecordingListener : public IPacketsReceiver
{
public:
    CRecordingListener(CSentDatagrams& sent, IPacketParser* parser, const std::string& address, int port)
        : m_sent(sent), m_pppParser(parser), m_sAddress(address), m_iPort(port)
    {
    }

    void Disconnect() override { m_bClosed = true; }
    IPacketsSender* CreatePacketsSender() override
    {
        return new AutoDeleteThreadObjectImpl<CRecordingSender>(m_sent, true);
    }
    int GetPortNumber() override { return m_bClosed ? -1 : m_iPort; }
    const char* GetListenAddress() override { return m_sAddress.c_str(); }
    const wchar_t* GetInterfaceName() override { return L""; }

    bool IsClosed() const { return m_bClosed; }
    IPacketParser* GetParser() const { return m_pppParser; }

protected:
    virtual ~CRecordingListener() = default;

private:
    CSentDatagrams& m_sent;
    IPacketParser* m_pppParser;
    std::string m_sAddress;
    int m_iPort;
    std::atomic<bool> m_bClosed{false};
};

// The list changes only when a test edits m_vEntries. Returned names and addresses point into the
// entries, so an edit can invalidate pointers handed out before it.
class CFixedInterfaces : public INetworkInterfaces
{
public:
    struct SEntry
    {
        std::wstring m_wsName;
        std::string m_sAddress;
        ENetworkInterfaceType m_eType;
    };

    std::vector<SEntry> m_vEntries{{L"lo", "127.0.0.1", ENIT_LOCALHOST}, {L"eth0", "10.1.2.3", ENIT_ETHERNET}};

    int GetNumInterfaces() override { return static_cast<int>(m_vEntries.size()); }
    const wchar_t* GetName(int i) override { return Valid(i) ? m_vEntries[i].m_wsName.c_str() : nullptr; }
    const char* GetAddress(int i) override { return Valid(i) ? m_vEntries[i].m_sAddress.c_str() : nullptr; }
    const char* GetMask(int i) override { return Valid(i) ? "255.255.255.0" : nullptr; }
    const char* GetBroadAddr(int i) override { return Valid(i) ? "10.1.2.255" : nullptr; }
    // The index doubles as the priority: lo gets 0, eth0 gets 1, and an index outside the list
    // gets -1.
    int GetPriority(int i) override { return Valid(i) ? i : -1; }
    ENetworkInterfaceType GetType(int i) override { return Valid(i) ? m_vEntries[i].m_eType : ENIT_UNKNOWN; }
    void SetChangesListener(INetworkAddressChangesListener*) override {}
    bool Update() override { return false; }
    bool EnableUpdate(bool) override { return false; }

private:
    bool Valid(int i) const { return i >= 0 && i < static_cast<int>(m_vEntries.size()); }
};

class CDiscoveryNetwork : public INetworkConnectionsProvider
{
public:
    ~CDiscoveryNetwork()
    {
        // Gives back the references taken in AcceptPackets. The body runs before the members are
        // destroyed, so m_sent still exists if a listener is deleted here.
        for (CRecordingListener* listener : m_vListeners)
            listener->Release();
    }

    IInternetConnection* CreateConnectionObject() override { return nullptr; }
    IConnectionsListener* AcceptConnections(const char*, int*, IConnectionProtocolManagement*) override
    {
        return nullptr;
    }
    IPacketsReceiver* AcceptPackets(const wchar_t*, const char* address, int* port, bool multicast,
                                    IPacketParser* parser) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Lets a test play a failed open. The flag has to be set before the code under test asks
        // for its listener.
        if (m_bRefuseListeners)
            return nullptr;
        m_bMulticast = multicast;
        // A null address becomes an empty one and a null port becomes 0. The caller's port
        // variable is read but not written.
        CRecordingListener* listener =
            new AutoDeleteThreadObjectImpl<CRecordingListener>(m_sent, parser, address ? address : "", port ? *port : 0);
        // Kept by the test; the caller takes its own reference, as with the socket provider.
        listener->AddRef();
        m_vListeners.push_back(listener);
        return listener;
    }
    IPacketsSender* CreatePacketsSender() override
    {
        return new AutoDeleteThreadObjectImpl<CRecordingSender>(m_sent, false);
    }
    void SetTextLogger(ITextLogger*) override {}
    int ReconnectNetwork() override { return 0; }
    bool IsNetworkActive() override { return true; }
    int GetExternalBufferingRequirements() override { return 0; }
    int UpdateLocalIPAddresses() override { return 1; }
    bool IsLocalIPAddress(const char*) override { return false; }
    bool GetLocalIPAddress(int, char*) override { return false; }
    INetworkInterfaces* GetNetworkInterfaces() override { return &m_interfaces; }
    void GetDNSAddresses(const wchar_t*, const char*, CStringsVector&) override {}
    int GetInterfaceType() override { return 0; }

    // The latest listener opened, or null.
    CRecordingListener* Listener()
    {
        // No reference is added for the caller, so the pointer is good while the network lives.
        // Disconnected listeners stay in the list, so the latest one may already be closed.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vListeners.empty() ? nullptr : m_vListeners.back();
    }

    CSentDatagrams m_sent;
    CFixedInterfaces m_interfaces;
    bool m_bRefuseListeners = false;
    bool m_bMulticast = false;

private:
    std::mutex m_mutex;
    std::vector<CRecordingListener*> m_vListeners;
};

} // namespace discoverytest
