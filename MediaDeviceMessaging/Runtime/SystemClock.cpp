/*
 * Forwards both clock readings to the runtime's time helpers, through one function-local instance
 * built at the first Get.
 */
#include "Runtime/SystemClock.h"

#include "Runtime/Clocks.h"
#include "Runtime/PreciseTimer.h"

IClock* CSystemClock::Get()
{
    static CSystemClock s_scClock;
    return &s_scClock;
}

unsigned long long CSystemClock::GetRawTime()
{
    return CPreciseTimer::GetCurrentRawTime();
}

long long CSystemClock::GetUTCTime()
{
    return mu::GetCurrentUTCTime();
}
