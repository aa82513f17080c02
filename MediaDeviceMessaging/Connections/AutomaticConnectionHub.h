#pragma once

#include "Network/MessagingConnectionContext.h"
#include "Network/NetworkAddressChangesListener.h"
#include "Runtime/Sticky.h"
#include "Connections/StreamSource.h"

class IConnectionsHub;

// What an automatic outgoing connection takes from the hub: its state, the announcements of
// local addresses, new connection contexts, and the command that stops a device's stream.
// The hub implements it; the connection holds it counted.
class IAutomaticConnectionHub : public virtual ISticky, public IMessagingContextFactory
{
public:
    // No new path is created while it is set.
    virtual bool IsShuttingDown() = 0;
    // Seconds, given to every new path.
    virtual int GetDisconnectionTime() = 0;
    // Every current local address of the provider to the listener as new.
    virtual void ApplyNetworkAddresses(INetworkConnectionsProvider* provider,
                                       INetworkAddressChangesListener* listener) = 0;
    virtual void RemoveChangesListener(INetworkConnectionsProvider* provider,
                                       INetworkAddressChangesListener* listener) = 0;
    // Sends the source's device the command that stops that stream.
    virtual void StopStreaming(const SStreamSource& source) = 0;
    // The hub as the contexts are given it.
    virtual IConnectionsHub* GetProtocolManagement() = 0;

protected:
    ~IAutomaticConnectionHub() = default;
};
