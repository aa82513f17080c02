// The hub's settings: connection switches, the bound of unidentified datagram sessions and
// push applications.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/FCMConnections.h"

void CMessagingProtocolManagement::RegisterFCMAppServerEntry(const std::string& name, long long senderId,
                                                             const std::string& key)
{
    if (m_pfcmPushConnections)
        m_pfcmPushConnections->RegisterAppServerEntry(name, senderId, key);
}

void CMessagingProtocolManagement::SetMaxUnidentifiedDatagramSessions(int count)
{
    if (count > 0)
        m_iMaxUnidentifiedSessions = count;
}
