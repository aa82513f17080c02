#pragma once

#include "Runtime/Sticky.h"

// An answer that goes out in pieces as the connection drains. Reference counted. The holder
// calls ContinueWriteReliableBuffer on every write-space event of the connection, then
// IsDone, and drops the agent when done; before dropping or replacing it, Close then Release.
class IWSUploadAgent : public ISticky
{
public:
    // The connection's output queue has drained: continue sending.
    virtual void ContinueWriteReliableBuffer() = 0;
    // Stop: whatever is still scheduled is cancelled.
    virtual void Close() = 0;
    // Nothing more will be sent (finished or failed).
    virtual bool IsDone() const = 0;

protected:
    ~IWSUploadAgent() = default;
};
