#pragma once

// The time as the server's components read it. Components take a clock through their
// constructor or SetClock and read CSystemClock::Get() unless given another; tests give a
// CSettableClock that moves only when they advance it.
class IClock
{
public:
    // The monotonic raw clock in nanoseconds (CPreciseTimer::GetCurrentRawTime).
    virtual unsigned long long GetRawTime() = 0;
    // The wall clock in Unix seconds (mu::GetCurrentUTCTime).
    virtual long long GetUTCTime() = 0;

    // The raw clock in microseconds (mu::GetTimestamp).
    unsigned long long GetTimestamp() { return GetRawTime() / 1000ULL; }

protected:
    ~IClock() = default;
};
