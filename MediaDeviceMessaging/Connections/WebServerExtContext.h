#pragma once

#include "Runtime/Sticky.h"

// The view a web extension has of one HTTP connection. Reference counted.
class IWebServerExtContext : public ISticky
{
public:
    // Raw bytes to the connection; true when they were accepted for sending, false when the
    // connection refused them (gone, or its queue is full).
    virtual bool Write(const void* data, int length) = 0;

protected:
    ~IWebServerExtContext() = default;
};
