// The hub: packet entry and binary packet dispatch.

#include "Hub/MessagingProtocolManagement.h"

bool CMessagingProtocolManagement::ProcessContextPacket(CMessagingConnnectionContext*, SBinaryPacketFields&,
                                                        bool& release)
{
    release = true;
    return false;
}
