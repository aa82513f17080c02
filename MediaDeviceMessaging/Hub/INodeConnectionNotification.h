#pragma once

class CMessagingConnnectionContext;

// Tells the in-process monitor handlers that a peer node connected or left.
class INodeConnectionNotification
{
public:
    virtual void SendNodeConnectionNotificationToMonitorHandlers(CMessagingConnnectionContext& context,
                                                                 bool connected) = 0;

protected:
    ~INodeConnectionNotification() = default;
};
