#pragma once

#include "Network/ConnectionInterfaces.h"
#include "Network/NetworkInterfaces.h"

// Told when a local address becomes usable or goes away. Disconnect means: stop everything
// done on this provider's addresses.
class INetworkAddressChangesListener : public IDisconnectable
{
public:
    virtual void HandleNewNetworkAddress(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                                         ENetworkInterfaceType type, int priority, const char* localAddress) = 0;
    virtual void HandleNetworkAddressLoss(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                                          ENetworkInterfaceType type, int priority, const char* localAddress) = 0;

protected:
    ~INetworkAddressChangesListener() = default;
};
