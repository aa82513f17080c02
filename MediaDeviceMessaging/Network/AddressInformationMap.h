#pragma once

// Organisation and country behind IPv4 addresses, asked of WHOIS servers (TCP port 43, one
// query line, the server answers and closes). Each address is looked up once on a thread of
// its own; the result is kept until the address is erased.

#include <map>
#include <string>
#include <vector>

#include "Network/ConnectionInterfaces.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/SimpleThread.h"
#include "Runtime/Sticky.h"
#include "Runtime/WinEvent.h"

enum EAddressInfoEntryState
{
    EAIES_UNDEFINED = 0,    // no result yet, also while the lookup runs
    EAIES_IN_PROGRESS = 1,  // not used
    EAIES_FOUND = 2,
    EAIES_FAILED = 3
};

// One address's lookup: its own thread and the receiver of its WHOIS connections' events.
// Created as AutoDeleteThreadObjectImpl<CAddressInformationEntry>.
class CAddressInformationEntry : public ISticky, private CSimpleThread, private IConnectionProtocolManagement
{
public:
    enum
    {
        ANSWER_BUFFER_SIZE = 65536,
        WHOIS_PORT = 43,
        MAX_QUERIES = 10,
        CONNECT_WAIT_MS = 60000,
        CONNECT_POLL_MS = 100
    };

    CAddressInformationEntry();

    CAddressInformationEntry(const CAddressInformationEntry&) = delete;
    CAddressInformationEntry& operator=(const CAddressInformationEntry&) = delete;

    // Takes a reference for the thread and starts it ("lookup address"). When the thread
    // cannot start, the lookup has failed at once.
    bool Start();

    // One query; the answer's length in bytes, 0 or -1 when there is none.
    int QueryWhoIs(const char* server, char* buffer);

    void Read(IInternetConnection* connection);

    // The value of the line "field:" at the start of the text or after a "\n", trimmed.
    static bool FindTextFieldValue(const char* text, int length, const std::string& field, std::string& value);
    // The first label of the domain of the first e-mail address in the text.
    static bool FindCompanyNameFromEmailPattern(const char* text, int length, std::string& value);
    // The next server named by a referral value, or false when it may not be followed: only
    // WHOIS on port 43, and no loopback, private or link-local address unless the root
    // server is one itself.
    static bool AcceptReferral(const std::string& referral, const std::string& rootServer, std::string& server);

    std::string m_sQuery;
    std::string m_sOrganisation;
    std::string m_sCountry;
    EAddressInfoEntryState m_eState;
    INetworkConnectionsProvider* m_pncpNetworkProvider;
    char* m_pAnswerBuffer;
    CWinEvent m_weDone;
    CWinEvent m_weConnected;
    CWinEvent m_weEnded;
    int m_iReceived;
    std::string m_sRootServer;  // the first server asked
    DWORD m_dwAnswerWaitMs;     // the longest wait for the end of one answer
    CMutualExclusion m_meAnswer; // guards the answer buffer and the received count

protected:
    ~CAddressInformationEntry() = default;

private:
    // Reaches the answer parser without a connection (tests and fuzzing).
    friend class CAddressInformationEntryProbe;

    int ThreadMain(void* argument) override;
    void ManageConnectionProtocol(bool incoming, const char* remoteHost, const char* remoteAddress,
                                  int remotePort, const char* localAddress, int localPort,
                                  IInternetConnection* connection, EConversationExtent event,
                                  INetworkConnectionsProvider* provider) override;
    void WaitForConnection(const std::vector<IInternetConnection*>& attempts);
    void ParseFinalAnswer(const char* text, int length);
};

class CAddressInformationMap : public std::map<std::string, CAddressInformationEntry*>
{
public:
    // The default first server of every lookup.
    static const char* const DEFAULT_ROOT_SERVER;
    enum
    {
        DEFAULT_ANSWER_WAIT_MS = 60000
    };

    CAddressInformationMap();
    ~CAddressInformationMap();

    CAddressInformationMap(const CAddressInformationMap&) = delete;
    CAddressInformationMap& operator=(const CAddressInformationMap&) = delete;

    void SetNetworkProvider(INetworkConnectionsProvider* provider);
    // Both apply to lookups started afterwards.
    void SetRootServer(const std::string& server);
    void SetAnswerWaitTime(DWORD milliseconds);

    EAddressInfoEntryState LookupAddress(const std::string& address, DWORD waitMs, std::string& organisation,
                                         std::string& country);
    bool EraseAddress(const std::string& address);
    void Clear();

    // The English name of a country code (upper case), null when unknown.
    static const char* FindCountryName(const std::string& code);

    CMutualExclusion m_meExclusion;
    INetworkConnectionsProvider* m_pncpNetworkProvider;
    std::string m_sRootServer;
    DWORD m_dwAnswerWaitMs;
};
