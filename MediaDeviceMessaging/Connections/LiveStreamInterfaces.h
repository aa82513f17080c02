#pragma once

// What an outgoing connection that pushes a live stream to an outside server uses of the
// live stream distribution: the guest channel it is attached to, the guest channels map and
// the streaming map that it leaves when it is disconnected.

#include <vector>

#include "Runtime/Sticky.h"
#include "Connections/StreamSource.h"
#include "Connections/StreamTarget.h"

class CSafeStreamBuffer;

// One guest channel, reference counted.
class IGuestMonitorChannel : public virtual ISticky
{
public:
    virtual unsigned int GetIdentifier() = 0;
    virtual CSafeStreamBuffer* GetReliableSendingBuffer() = 0;
    // Counts one more outgoing context attached to the channel.
    virtual void AddAttachedContext() = 0;

protected:
    ~IGuestMonitorChannel() = default;
};

class IGuestMonitorChannelsMap
{
public:
    // Removes the channel and releases the map's reference; false when there is none.
    virtual bool RemoveChannel(unsigned int id) = 0;

protected:
    ~IGuestMonitorChannelsMap() = default;
};

class IStreamingMap
{
public:
    // Removes the target from every stream; the sources of streams nobody needs any more
    // are appended to sources.
    virtual void Disconnect(const SStreamTarget& target, std::vector<SStreamSource>& sources) = 0;

protected:
    ~IStreamingMap() = default;
};
