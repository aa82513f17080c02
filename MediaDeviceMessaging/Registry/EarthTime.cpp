#include "Registry/EarthTime.h"

#include "Runtime/MutexProtection.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
}

CEarthTime::CEarthTime() : m_bSynchronized(false), m_ullNTPTime(0), m_ullLocalTimestamp(0) {}

void CEarthTime::SetSynchronization(unsigned long long ntpTime, unsigned long long localTimestamp)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_ullNTPTime = ntpTime;
    m_ullLocalTimestamp = localTimestamp;
    m_bSynchronized = true;
}

bool CEarthTime::GetSynchronization(unsigned long long& ntpTime, unsigned long long& localTimestamp)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!m_bSynchronized)
        return false;
    ntpTime = m_ullNTPTime;
    localTimestamp = m_ullLocalTimestamp;
    return true;
}

long long CEarthTime::GetNTPTimeDiffInMicroseconds(long long ntpDifference)
{
    bool negative = ntpDifference < 0;
    unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(ntpDifference) : static_cast<unsigned long long>(ntpDifference);
    unsigned long long seconds = magnitude >> 32;
    unsigned long long fraction = magnitude & 0xFFFFFFFFULL;
    unsigned long long micro = seconds * 1000000ULL + ((fraction * 1000000ULL) >> 32);
    return negative ? -static_cast<long long>(micro) : static_cast<long long>(micro);
}
