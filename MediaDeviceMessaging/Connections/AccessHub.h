#pragma once

#include <memory>
#include <string>

#include "Wire/MessagingEnumerations.h"

class CMessagingConnnectionContext;
class CUnidentifiedPeersBudget;
struct SConnectionChannelContext;

// What a connection context takes from the hub to identify its peer and to check the peer's
// access to devices.
class IAccessHub
{
public:
    virtual const std::shared_ptr<CUnidentifiedPeersBudget>& GetUnidentifiedPeersBudget() const = 0;
    virtual void HandleMonitorIdentificationMessage(CMessagingConnnectionContext& context,
                                                    SConnectionChannelContext* channel) = 0;
    // A cookie a WebSocket client sent; true when its user was added.
    virtual bool HandleCookieMonitorIdentification(CMessagingConnnectionContext& context,
                                                   const std::string& cookie) = 0;
    virtual bool IsDeviceAccessSufficient(int device, CMessagingConnnectionContext* context,
                                          EDeviceAccessLevel level) = 0;
    virtual EDeviceAccessLevel GetDeviceAccessLevel(int device, CMessagingConnnectionContext* context) = 0;

protected:
    ~IAccessHub() = default;
};
