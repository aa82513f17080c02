#pragma once

#include "Runtime/Sticky.h"

// The taking end of a byte stream.
class IStreamReader : public virtual ISticky
{
public:
    // Copies up to capacity bytes into buffer, waiting until at least minimum bytes were
    // read or the stream has ended. Returns the bytes copied.
    virtual int Read(void* buffer, int minimum, int capacity) = 0;
    // False once the stream has ended and everything in it was read.
    virtual bool IsStreaming() = 0;

protected:
    ~IStreamReader() = default;
};
