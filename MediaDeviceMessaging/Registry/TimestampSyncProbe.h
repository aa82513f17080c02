#pragma once

// Told of every accepted time answer: the server's time (NTP 32.32) and the local monotonic
// timestamp (microseconds) at which it held.
class ITimestampSyncProbe
{
public:
    virtual void HandleTimestampSync(unsigned long long ntpTime, unsigned long long localTimestamp) = 0;

protected:
    ~ITimestampSyncProbe() = default;
};
