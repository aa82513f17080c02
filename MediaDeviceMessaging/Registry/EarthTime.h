#pragma once

// The server's global time source. It keeps the last SNTP synchronisation: an NTP time
// (seconds in the high 32 bits, fraction in the low 32) and the local monotonic timestamp
// (microseconds) at which it held. The SNTP client fills it.

#include "Runtime/MutualExclusion.h"
#include "Runtime/Sticky.h"

class CEarthTime : public virtual ISticky
{
public:
    CEarthTime();
    CEarthTime(const CEarthTime&) = delete;
    CEarthTime& operator=(const CEarthTime&) = delete;

    void SetSynchronization(unsigned long long ntpTime, unsigned long long localTimestamp);
    // False until a synchronisation was set.
    bool GetSynchronization(unsigned long long& ntpTime, unsigned long long& localTimestamp);

    // A difference of two NTP times in microseconds (rounded toward zero).
    static long long GetNTPTimeDiffInMicroseconds(long long ntpDifference);

protected:
    virtual ~CEarthTime() = default;

private:
    CMutualExclusion m_meExclusion;
    bool m_bSynchronized;
    unsigned long long m_ullNTPTime;
    unsigned long long m_ullLocalTimestamp;
};
