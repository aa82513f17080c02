// Connection context: the send path.

#include "Connections/MessagingConnnectionContext.h"

#include "Wire/BinaryPacketFields.h"

bool CMessagingConnnectionContext::SendPacketWithHandler(SBinaryPacketFields*, IDataTransportHandler*, bool)
{
    return false;
}

bool CMessagingConnnectionContext::SendMessage(IInternetConnection* connection, const void* data, int length,
                                               IDataTransportHandler* handler)
{
    return connection && length >= 0 && connection->Send(data, length, handler) == length;
}

bool CMessagingConnnectionContext::SendMessage(const void* data, int length, IDataTransportHandler* handler)
{
    CStickyScope scope;
    IInternetConnection* connection = GetConnection(scope);
    return connection && SendMessage(connection, data, length, handler);
}

void CMessagingConnnectionContext::RemoveSendPathTasks()
{
}

void CMessagingConnnectionContext::ReleaseSendPathResources()
{
}
