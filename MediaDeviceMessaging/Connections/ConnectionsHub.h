#pragma once

#include "Connections/AccessHub.h"
#include "Connections/ConnectionLifetimeHub.h"
#include "Connections/MessagesHub.h"
#include "Connections/MonitorsHub.h"
#include "Connections/PacketsHub.h"
#include "Connections/StreamingHub.h"
#include "Connections/WebHub.h"
#include "Network/ConnectionInterfaces.h"
#include "Runtime/Sticky.h"

// The hub as a connection context holds it: counted, the receiver of the connections the
// context opens, and each concern the context hands to it.
class IConnectionsHub : public virtual ISticky,
                        public IConnectionProtocolManagement,
                        public IPacketsHub,
                        public IConnectionLifetimeHub,
                        public IAccessHub,
                        public IStreamingHub,
                        public IWebHub,
                        public IMessagesHub,
                        public IMonitorsHub
{
protected:
    ~IConnectionsHub() = default;
};
