// The hub's settings: connection switches and the bound of unidentified datagram sessions.

#include "Hub/MessagingProtocolManagement.h"

void CMessagingProtocolManagement::SetMaxUnidentifiedDatagramSessions(int count)
{
    if (count > 0)
        m_iMaxUnidentifiedSessions = count;
}
