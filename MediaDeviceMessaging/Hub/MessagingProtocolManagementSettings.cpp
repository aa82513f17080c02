// The hub's settings: connection switches and push applications.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/FCMConnections.h"

void CMessagingProtocolManagement::RegisterFCMAppServerEntry(const std::string& name, long long senderId,
                                                             const std::string& key)
{
    if (m_pfcmPushConnections)
        m_pfcmPushConnections->RegisterAppServerEntry(name, senderId, key);
}
