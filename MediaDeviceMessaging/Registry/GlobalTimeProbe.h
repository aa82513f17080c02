#pragma once

// Told of every accepted time answer: the server's transmit time in whole Unix seconds.
class IGlobalTimeProbe
{
public:
    virtual void HandleGlobalTime(long long unixSeconds) = 0;

protected:
    ~IGlobalTimeProbe() = default;
};
