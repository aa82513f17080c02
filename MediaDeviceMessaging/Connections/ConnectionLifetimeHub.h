#pragma once

class CConnectionsSet;
class CMessagingConnnectionContext;

// What a connection context takes from the hub about connections as such: the hub's state and
// switches, the connections set, and the handling of a conversation's end.
class IConnectionLifetimeHub
{
public:
    virtual bool IsShuttingDown() const = 0;
    virtual bool AreInsecureConnectionsAllowed() const = 0;
    virtual bool AreSecureConnectionsAllowed() const = 0;
    virtual bool IsRemoteDeviceBroadcastEnabled() const = 0;
    virtual CConnectionsSet* GetConnectionsSet() const = 0;
    virtual bool HandleConnectionTermination(CMessagingConnnectionContext& context) = 0;
    virtual void HandleMonitorsConnectionTermination(CMessagingConnnectionContext& context) = 0;
    virtual void HandleDevicesConnectionTermination(CMessagingConnnectionContext& context) = 0;
    // Ends the context's conversation a little later, outside the caller's locks.
    virtual void EndConversationSoon(CMessagingConnnectionContext& context) = 0;

protected:
    ~IConnectionLifetimeHub() = default;
};
