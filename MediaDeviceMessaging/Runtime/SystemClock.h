#pragma once

#include "Runtime/Clock.h"

// The clocks of the system: the monotonic raw clock and the wall clock. Holds no state.
class CSystemClock final : public IClock
{
public:
    // The one shared instance; never null.
    static IClock* Get();

    unsigned long long GetRawTime() override;
    long long GetUTCTime() override;
};
