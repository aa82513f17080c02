#pragma once

// A packet buffer that goes back to its owner once asynchronous processing is finished.
class IReturnablePacket
{
public:
    virtual void ReturnPacket() = 0;

protected:
    ~IReturnablePacket() = default;
};
