#pragma once

// The server's global time source: an SNTP client that asks the time server from every local
// network address (one CETInterface each) and keeps the last answer as a synchronisation, an
// NTP time (seconds since 1900 in the high 32 bits, fraction in the low 32) and the local
// monotonic timestamp (microseconds) at which it held.
//
// Created as AutoDeleteThreadObjectImpl<CEarthTime>. Address changes, resends, resolver
// answers and time answers all arrive on the input threads; one mutex guards the clients.
// An answer is taken only from the address and port that were asked, in server mode, and
// when its originate timestamp is the random transmit timestamp of the query.

#include <string>
#include <vector>

#include "Network/ConnectionInterfaces.h"
#include "Network/NetworkAddressChangesListener.h"
#include "Registry/ETInterfacesVector.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/Sticky.h"

class CETInterface;
class IGlobalTimeProbe;
class ITimestampSyncProbe;
class IXMLLogger;

class CEarthTime : public IPacketParser, public INetworkAddressChangesListener
{
public:
    static const char DEFAULT_SERVER_HOST[];
    static const int NTP_PORT = 123;
    static const int PACKET_SIZE = 48;
    // Seconds from 1900-01-01 (NTP era 0) to 1970-01-01.
    static const long long NTP_UNIX_OFFSET = 2208988800LL;

    // The probes are told of every time taken from an answer; not counted, either may be null.
    explicit CEarthTime(ITimestampSyncProbe* timestampProbe = nullptr, IGlobalTimeProbe* globalTimeProbe = nullptr);
    CEarthTime(const CEarthTime&) = delete;
    CEarthTime& operator=(const CEarthTime&) = delete;

    // Counted.
    void SetXMLLogger(IXMLLogger* logger);
    // The time server's name or dotted address; clients made later and every new query use it.
    void SetServerHost(const std::string& host);
    std::string GetServerHost();
    // The server's port (123); replaced only by tests.
    void SetServerPort(int port);

    // INetworkAddressChangesListener.
    void HandleNewNetworkAddress(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                                 ENetworkInterfaceType type, int priority, const char* localAddress) override;
    void HandleNetworkAddressLoss(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                                  ENetworkInterfaceType type, int priority, const char* localAddress) override;
    // Every client's resolver, listener and sender go; the clients stay.
    void Disconnect() override;

    // A new query on every client, whatever its state.
    void ResendTimeQueries();

    // IPacketParser: one answer datagram.
    void ProcessPacket(IPacketsReceiver* receiver, INetworkConnectionsProvider* provider, const char* senderAddress,
                       int senderPort, const void* data, int length, IReturnablePacket* packet) override;
    // No buffer of ours: the listener uses its own.
    IReturnablePacket* AllocatePacketBuffer(void** buffer, int* size) override;

    void SetSynchronization(unsigned long long ntpTime, unsigned long long localTimestamp);
    // False until a synchronisation was set.
    bool GetSynchronization(unsigned long long& ntpTime, unsigned long long& localTimestamp);
    // Some answer datagram arrived.
    bool IsAnswerSeen();
    int GetNumInterfaces();

    // A difference of two NTP times in microseconds (rounded toward zero).
    static long long GetNTPTimeDiffInMicroseconds(long long ntpDifference);
    // The exact mean of two NTP times.
    static unsigned long long GetNTPMean(unsigned long long a, unsigned long long b);
    // Whole NTP seconds (32 bits, era by RFC 4330: top bit set 1968-2036, clear 2036-2104) to
    // Unix seconds.
    static long long NTPSecondsToUnixTime(unsigned int ntpSeconds);

    // Called by a client whose resolver answered later; sends its query when it is still ours.
    void HandleClientAddressResolved(CETInterface* client, const char* address);

protected:
    virtual ~CEarthTime();

private:
    bool LoggerTakes(int severity);
    void LogRejectedAnswer(const wchar_t* reason, const char* senderAddress, int senderPort);

    // Guards the clients, the settings and the flags below.
    CMutualExclusion m_meClients;
    CETInterfacesVector m_etivInterfaces;
    // Clients whose address went; kept until destruction because a resolver may still call them.
    std::vector<CETInterface*> m_vRetired;
    std::string m_sServerHost;
    int m_iServerPort;
    bool m_bAnswerSeen;
    IXMLLogger* m_pxlLogger;
    ITimestampSyncProbe* const m_ptspTimestampProbe;
    IGlobalTimeProbe* const m_pgtpGlobalTimeProbe;

    CMutualExclusion m_meResult;
    bool m_bSynchronized;
    unsigned long long m_ullNTPTime;
    unsigned long long m_ullLocalTimestamp;
};
