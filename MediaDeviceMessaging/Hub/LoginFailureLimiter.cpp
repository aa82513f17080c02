#include "Hub/LoginFailureLimiter.h"
#include "Runtime/MutexProtection.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
} // namespace

CLoginFailureLimiter::CLoginFailureLimiter() : m_pfnClock(nullptr), m_ullLastPrune(0) {}

void CLoginFailureLimiter::SetClockSource(CPreciseTimer::PFN_RawClock clock)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_pfnClock = clock;
}

unsigned long long CLoginFailureLimiter::Now() const
{
    CPreciseTimer::PFN_RawClock clock = m_pfnClock;
    unsigned long long raw = clock ? clock() : CPreciseTimer::GetCurrentRawTime();
    return raw / 1000ULL;
}

bool CLoginFailureLimiter::IsOver(const SEntry& entry, unsigned long long now)
{
    return now >= entry.m_ullBlockedUntil && now - entry.m_ullWindowStart >= FAILURE_WINDOW;
}

bool CLoginFailureLimiter::IsBlocked(const std::string& address, const std::wstring& user, unsigned long long now)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    TEntries::iterator found = m_mEntries.find(TKey(address, user));
    return found != m_mEntries.end() && now < found->second.m_ullBlockedUntil;
}

bool CLoginFailureLimiter::RecordFailure(const std::string& address, const std::wstring& user,
                                         unsigned long long now)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    TKey key(address, user);
    TEntries::iterator found = m_mEntries.find(key);
    if (found == m_mEntries.end())
    {
        if (m_mEntries.size() >= static_cast<size_t>(MAX_ENTRIES) || now - m_ullLastPrune >= FAILURE_WINDOW)
            PruneLocked(now);
        found = m_mEntries.emplace(key, SEntry()).first;
        found->second.m_ullWindowStart = now;
    }
    SEntry& entry = found->second;
    entry.m_ullLastTouch = now;
    if (now < entry.m_ullBlockedUntil)
        return false;
    if (now - entry.m_ullWindowStart >= FAILURE_WINDOW)
    {
        entry.m_ullWindowStart = now;
        entry.m_iFailures = 0;
    }
    if (++entry.m_iFailures < MAX_FAILURES)
        return false;
    entry.m_ullBlockedUntil = now + BLOCK_TIME;
    entry.m_ullWindowStart = now;
    entry.m_iFailures = 0;
    return true;
}

void CLoginFailureLimiter::RecordSuccess(const std::string& address, const std::wstring& user)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_mEntries.erase(TKey(address, user));
}

int CLoginFailureLimiter::GetNumEntries()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mEntries.size());
}

void CLoginFailureLimiter::PruneLocked(unsigned long long now)
{
    m_ullLastPrune = now;
    for (TEntries::iterator it = m_mEntries.begin(); it != m_mEntries.end();)
    {
        if (IsOver(it->second, now))
            it = m_mEntries.erase(it);
        else
            ++it;
    }
    while (m_mEntries.size() >= static_cast<size_t>(MAX_ENTRIES))
    {
        TEntries::iterator oldest = m_mEntries.begin();
        for (TEntries::iterator it = m_mEntries.begin(); it != m_mEntries.end(); ++it)
            if (it->second.m_ullLastTouch < oldest->second.m_ullLastTouch)
                oldest = it;
        m_mEntries.erase(oldest);
    }
}
