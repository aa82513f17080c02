#pragma once

#include "Runtime/Sticky.h"

// The giving end of a byte stream.
class IStreamWriter : public virtual ISticky
{
public:
    // Takes up to length bytes; returns how many were taken.
    virtual int Write(const void* data, int length) = 0;
    // No more bytes follow.
    virtual void SetEndOfStream() = 0;

protected:
    ~IStreamWriter() = default;
};
