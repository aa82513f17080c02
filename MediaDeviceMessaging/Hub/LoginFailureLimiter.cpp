#include "Hub/LoginFailureLimiter.h"
#include "Runtime/MutexProtection.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
} // namespace

CLoginFailureLimiter::CLoginFailureLimiter()
    : m_pfnClock(nullptr), m_ullLastPrune(0), m_ullLastDevicePrune(0), m_ullBlockTime(BLOCK_TIME)
{
}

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

void CLoginFailureLimiter::SetBlockTime(unsigned long long blockTime)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_ullBlockTime = blockTime;
}

bool CLoginFailureLimiter::IsOver(const SEntry& entry, unsigned long long now)
{
    return now >= entry.m_ullBlockedUntil && now >= entry.m_ullKnownUntil &&
           now - entry.m_ullWindowStart >= FAILURE_WINDOW;
}

bool CLoginFailureLimiter::IsBlocked(const std::string& address, const std::wstring& user, unsigned long long now)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    TAddressEntries::iterator from = m_mAddresses.find(address);
    if (from != m_mAddresses.end() && now < from->second.m_ullBlockedUntil)
        return true;
    TEntries::iterator found = m_mEntries.find(TKey(address, user));
    return found != m_mEntries.end() && now < found->second.m_ullBlockedUntil;
}

int CLoginFailureLimiter::GetBlockSecondsLeft(const std::string& address, const std::wstring& user,
                                              unsigned long long now)
{
    unsigned long long until = 0;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        TAddressEntries::iterator from = m_mAddresses.find(address);
        if (from != m_mAddresses.end())
            until = from->second.m_ullBlockedUntil;
        TEntries::iterator found = m_mEntries.find(TKey(address, user));
        if (found != m_mEntries.end() && found->second.m_ullBlockedUntil > until)
            until = found->second.m_ullBlockedUntil;
    }
    if (now >= until)
        return 0;
    return static_cast<int>((until - now + 999999ULL) / 1000000ULL);
}

CLoginFailureLimiter::EBlock CLoginFailureLimiter::GetBlock(const std::string& address, const std::wstring& user,
                                                            unsigned long long now, int& seconds)
{
    unsigned long long addressUntil = 0;
    unsigned long long pairUntil = 0;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        TAddressEntries::iterator from = m_mAddresses.find(address);
        if (from != m_mAddresses.end())
            addressUntil = from->second.m_ullBlockedUntil;
        TEntries::iterator found = m_mEntries.find(TKey(address, user));
        if (found != m_mEntries.end())
            pairUntil = found->second.m_ullBlockedUntil;
    }
    EBlock block = pairUntil > addressUntil ? LB_USER : LB_ADDRESS;
    unsigned long long until = block == LB_USER ? pairUntil : addressUntil;
    if (now >= until)
    {
        seconds = 0;
        return LB_NONE;
    }
    seconds = static_cast<int>((until - now + 999999ULL) / 1000000ULL);
    return block;
}

std::string CLoginFailureLimiter::PauseText(int seconds, EBlock block)
{
    return std::string(block == LB_USER ? "Logins of this name from this address" : "Logins from this address") +
           " are paused for " + std::to_string(seconds) + (seconds == 1 ? " second." : " seconds.");
}

bool CLoginFailureLimiter::CountFailure(SEntry& entry, int limit, unsigned long long now)
{
    entry.m_ullLastTouch = now;
    if (now - entry.m_ullWindowStart >= FAILURE_WINDOW)
    {
        entry.m_ullWindowStart = now;
        entry.m_iFailures = 0;
    }
    if (++entry.m_iFailures < limit)
        return false;
    entry.m_ullBlockedUntil = now + m_ullBlockTime;
    entry.m_ullWindowStart = now;
    entry.m_iFailures = 0;
    return true;
}

CLoginFailureLimiter::EBlock CLoginFailureLimiter::RecordFailure(const std::string& address,
                                                                 const std::wstring& user, unsigned long long now)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (now - m_ullLastPrune >= FAILURE_WINDOW)
    {
        m_ullLastPrune = now;
        PruneLocked(m_mEntries, now);
        PruneLocked(m_mAddresses, now);
    }
    TAddressEntries::iterator from = m_mAddresses.find(address);
    if (from == m_mAddresses.end())
    {
        if (m_mAddresses.size() >= static_cast<size_t>(MAX_ENTRIES))
            PruneLocked(m_mAddresses, now);
        from = m_mAddresses.emplace(address, SEntry()).first;
        from->second.m_ullWindowStart = now;
    }
    if (now < from->second.m_ullBlockedUntil)
    {
        from->second.m_ullLastTouch = now;
        return LB_NONE;
    }
    TKey key(address, user);
    TEntries::iterator found = m_mEntries.find(key);
    if (found == m_mEntries.end())
    {
        if (m_mEntries.size() >= static_cast<size_t>(MAX_ENTRIES))
            PruneLocked(m_mEntries, now);
        found = m_mEntries.emplace(key, SEntry()).first;
        found->second.m_ullWindowStart = now;
    }
    SEntry& entry = found->second;
    if (now < entry.m_ullBlockedUntil)
    {
        entry.m_ullLastTouch = now;
        return LB_NONE;
    }
    bool userBlocked = CountFailure(entry, MAX_FAILURES, now);
    if (CountFailure(from->second, MAX_ADDRESS_FAILURES, now))
        return LB_ADDRESS;
    return userBlocked ? LB_USER : LB_NONE;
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

int CLoginFailureLimiter::GetNumAddressEntries()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mAddresses.size());
}

bool CLoginFailureLimiter::IsDeviceBlocked(const std::string& address, int device, unsigned long long now)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    TDeviceEntries::iterator found = m_mDevices.find(std::make_pair(address, device));
    if (found != m_mDevices.end())
    {
        if (now < found->second.m_ullBlockedUntil)
            return true;
        if (now < found->second.m_ullKnownUntil)
            return false;
    }
    TAddressEntries::iterator from = m_mDeviceAddresses.find(address);
    return from != m_mDeviceAddresses.end() && now < from->second.m_ullBlockedUntil;
}

CLoginFailureLimiter::EBlock CLoginFailureLimiter::RecordDeviceFailure(const std::string& address, int device,
                                                                       unsigned long long now)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (now - m_ullLastDevicePrune >= FAILURE_WINDOW)
    {
        m_ullLastDevicePrune = now;
        PruneLocked(m_mDevices, now);
        PruneLocked(m_mDeviceAddresses, now);
    }
    SEntry& from = FindOrAddLocked(m_mDeviceAddresses, address, now);
    bool addressBlocked = now < from.m_ullBlockedUntil;
    TDeviceEntries::iterator found = m_mDevices.find(std::make_pair(address, device));
    bool known = found != m_mDevices.end() && now < found->second.m_ullKnownUntil;
    if (addressBlocked && !known)
    {
        from.m_ullLastTouch = now;
        return LB_NONE;
    }
    SEntry& entry = FindOrAddLocked(m_mDevices, std::make_pair(address, device), now);
    if (now < entry.m_ullBlockedUntil)
    {
        entry.m_ullLastTouch = now;
        return LB_NONE;
    }
    bool pairBlocked = CountFailure(entry, MAX_FAILURES, now);
    if (!addressBlocked && CountFailure(from, MAX_ADDRESS_FAILURES, now))
        return LB_ADDRESS;
    return pairBlocked ? LB_USER : LB_NONE;
}

void CLoginFailureLimiter::RecordDeviceSuccess(const std::string& address, int device, unsigned long long now)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    SEntry& entry = FindOrAddLocked(m_mDevices, std::make_pair(address, device), now);
    entry.m_ullWindowStart = now;
    entry.m_iFailures = 0;
    entry.m_ullLastTouch = now;
    entry.m_ullKnownUntil = now + KNOWN_TIME;
}

int CLoginFailureLimiter::GetNumDeviceEntries()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mDevices.size());
}

template <typename Map>
typename Map::mapped_type& CLoginFailureLimiter::FindOrAddLocked(Map& entries, const typename Map::key_type& key,
                                                                 unsigned long long now)
{
    typename Map::iterator found = entries.find(key);
    if (found != entries.end())
        return found->second;
    if (entries.size() >= static_cast<size_t>(MAX_ENTRIES))
        PruneLocked(entries, now);
    found = entries.emplace(key, SEntry()).first;
    found->second.m_ullWindowStart = now;
    found->second.m_ullLastTouch = now;
    return found->second;
}

template <typename Map> void CLoginFailureLimiter::PruneLocked(Map& entries, unsigned long long now)
{
    for (typename Map::iterator it = entries.begin(); it != entries.end();)
    {
        if (IsOver(it->second, now))
            it = entries.erase(it);
        else
            ++it;
    }
    while (entries.size() >= static_cast<size_t>(MAX_ENTRIES))
    {
        // The least recently touched entry that is neither blocked nor known; a blocked or
        // known one only when every entry is one.
        typename Map::iterator oldest = entries.end();
        typename Map::iterator oldestBlocked = entries.end();
        for (typename Map::iterator it = entries.begin(); it != entries.end(); ++it)
        {
            bool blocked = now < it->second.m_ullBlockedUntil || now < it->second.m_ullKnownUntil;
            typename Map::iterator& best = blocked ? oldestBlocked : oldest;
            if (best == entries.end() || it->second.m_ullLastTouch < best->second.m_ullLastTouch)
                best = it;
        }
        entries.erase(oldest != entries.end() ? oldest : oldestBlocked);
    }
}
