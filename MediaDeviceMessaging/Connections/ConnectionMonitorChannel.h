#pragma once

#include <string>

#include "Runtime/Sticky.h"

class CMessagingConnnectionContext;
class CMonitorChannel;

// A monitor channel as the connection context bound to it sees it. Counted.
class IConnectionMonitorChannel : public virtual ISticky
{
public:
    virtual unsigned int GetMonitorChannelID() const = 0;
    // Takes a reference to the new context and releases the old one; null unbinds.
    virtual void SetConnectionContext(CMessagingConnnectionContext* context) = 0;
    virtual bool HasIdentifications() = 0;
    virtual bool GetAnyUserName(std::wstring& name) = 0;
    // The channel itself, for the hub.
    virtual CMonitorChannel* AsMonitorChannel() = 0;

protected:
    ~IConnectionMonitorChannel() = default;
};
