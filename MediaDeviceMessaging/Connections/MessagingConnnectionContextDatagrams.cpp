// Connection context: the datagram sender of a datagram peer.

#include "Connections/MessagingConnnectionContext.h"

IPacketsSender* CMessagingConnnectionContext::GetPacketsSender(CStickyScope&)
{
    return nullptr;
}
