#pragma once

#include "Runtime/Sticky.h"

class IMessagingConnectionContext;

// A connection of several paths, asked by any of its path contexts which path should carry
// the next traffic and how loaded the paths are. No reference counting through it.
class IHasPreferredConnectionContext
{
public:
    // The path to use instead of context; the scope holds a reference on a path it returns.
    virtual IMessagingConnectionContext* GetPreferredConnectionContext(IMessagingConnectionContext* context,
                                                                       CStickyScope& scope) = 0;
    // Mean send-queue saturation of the paths; -1 when there is no measure.
    virtual double GetAverageQueueSaturation() = 0;
    // Smallest output queue delay of the paths (raw clock nanoseconds).
    virtual long long GetShortestOutputQueueDelayTime() = 0;
    // Connected paths.
    virtual int GetConnectionsCount() = 0;

protected:
    ~IHasPreferredConnectionContext() = default;
};
