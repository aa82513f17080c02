#pragma once

// Hands a datagram to a resolver's answer parser as if it had arrived on the query socket,
// for a query of the given kind, identifier and name asked of one name server.

#include <arpa/inet.h>

#include <string>

#include "Network/HostAddressResolution.h"

class CHostAddressResolutionProbe
{
public:
    struct SQuery
    {
        bool m_bNetBIOS = false;
        unsigned short m_usID = 0;
        std::string m_sName;
        std::string m_sServer = "127.0.0.53";  // the name server asked (DNS)
    };

    static int Examine(CHostAddressResolution& resolver, const SQuery& query, const char* senderAddress,
                       int senderPort, const unsigned char* data, int length, in_addr& address,
                       const char*& refusal)
    {
        resolver.m_bNetBIOSQuery = query.m_bNetBIOS;
        resolver.m_usQueryID = query.m_usID;
        resolver.m_sLastAskedName = query.m_sName;
        resolver.m_vQueriedServers.assign(1, inet_addr(query.m_sServer.c_str()));
        refusal = nullptr;
        return resolver.ExamineAnswer(senderAddress, senderPort, data, length, address, refusal);
    }
};
