#pragma once

// What a recording's file writer asks of the hub: whether the device is local and the MP4
// stream header of its source. The hub implements it; writers count it.

#include "Runtime/Sticky.h"
#include "Wire/MessagingEnumerations.h"

class CMemBlockPtr;
struct SStreamSource;

class IRecordingStreamHeaders : public virtual ISticky
{
public:
    virtual bool IsLocalDevice(int device) = 0;
    // The header's size; available tells whether one was found.
    virtual int RequestMP4StreamHeader(const SStreamSource& source, EMediaStreamDestination destination,
                                       CMemBlockPtr& header, bool& available) = 0;

protected:
    ~IRecordingStreamHeaders() = default;
};
