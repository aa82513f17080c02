#pragma once

// Asked by a sender, with the indexes 1, 2, ... in turn after it wrote a packet's main
// bytes, for further buffers to send right behind them; false ends the sequence.
class ITrailingBuffersProvider
{
public:
    virtual bool GetTrailingBuffer(int index, void** data, int* length) = 0;

protected:
    ~ITrailingBuffersProvider() = default;
};
