#pragma once

// Turns a host name into an IPv4 address without blocking: a dotted address directly, else
// the last answer, the hosts file, and failing those a DNS query (names with a dot) or a
// NetBIOS broadcast query (names without). The answer arrives later on an input thread and
// goes to the waiting IAddressResolutionHandler.

#include <netinet/in.h>

#include <string>
#include <vector>

#include "Network/ConnectionInterfaces.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/PreciseTimer.h"

// A NetBIOS name: at most 15 characters, a scope and the name type.
struct nmb_name
{
    char name[16];
    char scope[64];
    unsigned int name_type;
};

namespace mu
{

// Clears the record, takes the name upper-cased (ASCII) and cut to 15 characters, sets the type.
void make_nmb_name(nmb_name* record, const char* name, int type);
// Writes the 16-byte NetBIOS name: the first 15 characters padded with the pad byte, then the type.
void put_name(char* destination, const char* name, int pad, unsigned int type);
// Follows the compression pointers at *offset (at most 10, each pointing before the last byte
// of the datagram); the first pointer adds 2 to *occupied. False on a bad pointer.
bool handle_name_ptrs(const unsigned char* buffer, int* offset, int length, bool* gotPointer, int* occupied);
// Reads the NetBIOS name at the offset; returns the bytes it occupies there (2 for a pointer),
// 0 when it cannot be read.
int parse_nmb_name(const unsigned char* buffer, int offset, int length, nmb_name* record);

} // namespace mu

// Created as AutoDeleteThreadObjectImpl<CHostAddressResolution>; one resolver per user.
class CHostAddressResolution : private IPacketParser, public IDisconnectable
{
public:
    enum EResolutionState
    {
        HARS_RESOLVED = 0,              // the answer address and text are valid
        HARS_SERVER_NOT_DOTTED = 1,     // returned only
        HARS_QUERY_NOT_SENT = 4,        // the query could not be sent completely
        HARS_EXAMINING = 5,             // a datagram is being examined
        HARS_EMPTY_DATAGRAM = 8,
        HARS_SHORT_DATAGRAM = 9,        // fewer than 26 bytes
        HARS_NOT_AN_ANSWER = 10,        // not a response to the query, or no usable address record
        HARS_NO_ANSWER_RECORDS = 11,
        HARS_BAD_RESPONSE = 14,         // the response could not be parsed
        HARS_NO_PROVIDER = 15,          // returned only
        HARS_NO_RECEIVER = 16,          // returned only
        HARS_NO_SENDER = 17,            // returned only
        HARS_QUERY_PENDING = 18,
        HARS_NOTHING_ASKED = 19,
        HARS_NO_NAME_SERVER = 20        // returned only
    };

    enum
    {
        QUERY_BUFFER_SIZE = 272,
        DNS_PORT = 53,
        NETBIOS_PORT = 137,
        QUERY_REPEAT_TIME = 3000000     // microseconds before an unanswered name is asked again
    };

    // The query socket is bound to the local address and the interface (either may be null),
    // which also select the broadcast interfaces and the name servers.
    CHostAddressResolution(INetworkConnectionsProvider* provider, const char* localAddress,
                           const wchar_t* interfaceName);

    CHostAddressResolution(const CHostAddressResolution&) = delete;
    CHostAddressResolution& operator=(const CHostAddressResolution&) = delete;

    // True when the address is known now (written to out when given). Otherwise a query is
    // pending or the attempt failed, and the handler is called once on success. The port is
    // not used.
    bool Resolve(const char* host, int port, in_addr* out, IAddressResolutionHandler* handler);
    // Closes the query socket: no answer can arrive any more. The state is kept.
    void Disconnect() override;
    void SetServiceType(int type);

    bool GetHostsFilePath(std::wstring& path);
    // Replaces the hosts file ("/etc/hosts").
    void SetHostsFilePath(const wchar_t* path);
    // Replaces the name servers' port (53).
    void SetDNSServerPort(int port);
    // Replaces the clock that times the repeat of a query (the raw clock when null).
    void SetClockSource(CPreciseTimer::PFN_RawClock clock);

    // The dotted form of the address that Resolve answered last.
    std::string GetAnswerText();
    int GetState();

protected:
    ~CHostAddressResolution();

private:
    // Reaches the answer parser without a socket (tests and fuzzing).
    friend class CHostAddressResolutionProbe;

    void ProcessPacket(IPacketsReceiver* receiver, INetworkConnectionsProvider* provider, const char* senderAddress,
                       int senderPort, const void* data, int length, IReturnablePacket* packet) override;
    IReturnablePacket* AllocatePacketBuffer(void** buffer, int* size) override;

    // All under the lock.
    bool FindInHostsFile(const char* name, std::string& answer);
    int StartQuery(const char* name, IPacketsReceiver*& closed);
    int SendDNSQuery();
    int SendNetBIOSQuery();
    int SendQuery(const char* server, int port);
    bool BuildDNSQuery(const char* name);
    void BuildNetBIOSQuery(const char* name);
    int ExamineAnswer(const char* senderAddress, int senderPort, const unsigned char* data, int length,
                      in_addr& address, const char*& refusal);

    CMutualExclusion m_meExclusion;      // guards every member below
    std::string m_sLocalAddress;
    std::string m_sLastAskedName;
    std::string m_sAnswerText;
    std::wstring m_wsInterfaceName;
    std::wstring m_wsHostsFilePath;
    INetworkConnectionsProvider* m_pncpProvider;
    IPacketsReceiver* m_pprReceiver;     // counted; reopened for every query
    IAddressResolutionHandler* m_parhHandler;
    in_addr m_iaAnswerAddress;           // the answer for the last asked name
    CPreciseTimer m_ptQueryTimer;
    unsigned char m_abQueryBuffer[QUERY_BUFFER_SIZE];
    int m_iQueryLength;
    int m_iServiceType;
    int m_iState;
    int m_iDNSPort;
    // The query now asked: its identifier, its kind and the servers it went to.
    unsigned short m_usQueryID;
    bool m_bNetBIOSQuery;
    std::vector<in_addr_t> m_vQueriedServers;
};
