#pragma once

// The SNTP client of one local network address: its resolver, datagram listener and sender,
// and the state of its last query. Every operation runs with the owning CEarthTime's client
// mutex held.

#include <netinet/in.h>

#include <string>

#include "Network/ConnectionInterfaces.h"
#include "Runtime/PreciseTimer.h"

class CEarthTime;
class CHostAddressResolution;

class CETInterface final : public IAddressResolutionHandler
{
public:
    CETInterface(CEarthTime* owner, INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                 const char* localAddress);
    ~CETInterface();

    CETInterface(const CETInterface&) = delete;
    CETInterface& operator=(const CETInterface&) = delete;

    // The provider, interface name and local address identify the client.
    bool Matches(INetworkConnectionsProvider* provider, const wchar_t* interfaceName, const char* localAddress) const;
    bool HasReceiver(IPacketsReceiver* receiver) const { return receiver && receiver == m_pprReceiver; }

    void SetServerHost(const std::string& host) { m_sServerHost = host; }
    void SetServerPort(int port) { m_iServerPort = port; }

    // Starts over: resolves the server's name and sends the query when the address is known
    // at once (else when the resolver answers).
    void StartTimeQuery();
    // Sends the query to the resolved address; true when it went out.
    bool SendTimeQuery();
    // A later answer of the resolver.
    void SetResolvedAddress(const char* address) { m_sServerAddress = address ? address : ""; }
    // Resolver, listener and sender disconnected and released.
    void Disconnect();

    // IAddressResolutionHandler: passed to the owner, which takes its mutex.
    void HandleAddressResolved(const char* text, in_addr* address) override;

    // An answer matches the query: from the queried address and port, while the query waits.
    bool IsAwaitingAnswerFrom(const char* address, int port) const;
    unsigned long long GetTransmitTimestamp() const { return m_ullTransmitTimestamp; }
    const std::string& GetServerAddress() const { return m_sServerAddress; }
    // The round trip since the send, in microseconds; stops the stopwatch.
    unsigned long long StopRoundTrip();

    void SetAnswered() { m_bAnswered = true; }
    // The query was answered with a result: later datagrams for it are refused.
    void SetDone() { m_bDone = true; }
    bool IsQuerySent() const { return m_bQuerySent; }
    bool IsAnswered() const { return m_bAnswered; }
    bool IsDone() const { return m_bDone; }

private:
    CEarthTime* m_petOwner;
    INetworkConnectionsProvider* m_pncpProvider;
    std::wstring m_wsInterfaceName;
    std::string m_sLocalAddress;
    std::string m_sServerHost;
    std::string m_sServerAddress;
    int m_iServerPort;
    CHostAddressResolution* m_pharResolver;   // counted
    IPacketsReceiver* m_pprReceiver;          // counted
    IPacketsSender* m_ppsSender;              // counted
    int m_iListenerPort;
    bool m_bQuerySent;
    bool m_bAnswered;
    bool m_bDone;
    unsigned long long m_ullTransmitTimestamp;
    CPreciseTimer m_ptRoundTrip;
};
