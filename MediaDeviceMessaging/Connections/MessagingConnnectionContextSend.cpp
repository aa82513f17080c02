// Connection context: the send path.

#include "Connections/MessagingConnnectionContext.h"

#include "Wire/BinaryPacketFields.h"

bool CMessagingConnnectionContext::SendPacketWithHandler(SBinaryPacketFields*, IDataTransportHandler*, bool)
{
    return false;
}
