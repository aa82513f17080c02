/*
 * Decides whether a login or device identification is refused, from failures counted per pair and
 * per address. Users and devices have separate pools; a listed device's pair at its latest address
 * sits in m_mListedDevices, its end time mirrored in m_sListedDue. A caller takes the time from
 * Now(), asks for a block, then records the outcome. Recording a failure prunes first, changes the
 * entry's times, then touches it, because the pools and the due set are ordered by those times.
 * One mutex guards the tables; methods ending in Locked expect it to be held.
 */
#include "Hub/LoginFailureLimiter.h"
#include "Runtime/MutexProtection.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
} // namespace

CLoginFailureLimiter::CLoginFailureLimiter()
    : m_mEntries(MAX_ENTRIES, FAILURE_WINDOW), m_mAddresses(MAX_ENTRIES, FAILURE_WINDOW),
      m_mDevices(MAX_ENTRIES, FAILURE_WINDOW), m_mDeviceAddresses(MAX_ENTRIES, FAILURE_WINDOW), m_pfnClock(nullptr),
      m_ullBlockTime(BLOCK_TIME)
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
    // Blocks already running keep their end, since CountFailure adds this to the time when a block
    // starts.
    m_ullBlockTime = blockTime;
}

bool CLoginFailureLimiter::IsBlocked(const std::string& address, const std::wstring& user, unsigned long long now)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    SLoginFailureEntry* from = m_mAddresses.Find(address);
    if (from && now < from->m_ullBlockedUntil)
        return true;
    SLoginFailureEntry* found = m_mEntries.Find(TKey(address, user));
    // The end is exclusive: at exactly m_ullBlockedUntil the pair may try again. Asking neither
    // creates nor touches an entry.
    return found && now < found->m_ullBlockedUntil;
}

int CLoginFailureLimiter::GetBlockSecondsLeft(const std::string& address, const std::wstring& user,
                                              unsigned long long now)
{
    unsigned long long until = 0;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        if (SLoginFailureEntry* from = m_mAddresses.Find(address))
            until = from->m_ullBlockedUntil;
        SLoginFailureEntry* found = m_mEntries.Find(TKey(address, user));
        if (found && found->m_ullBlockedUntil > until)
            until = found->m_ullBlockedUntil;
    }
    if (now >= until)
        return 0;
    // until is past now here, so the unsigned difference cannot wrap. 1 microsecond left gives 1
    // second, 1000000 gives 1 and 1000001 gives 2.
    return static_cast<int>((until - now + 999999ULL) / 1000000ULL);
}

CLoginFailureLimiter::EBlock CLoginFailureLimiter::GetBlock(const std::string& address, const std::wstring& user,
                                                            unsigned long long now, int& seconds)
{
    unsigned long long addressUntil = 0;
    unsigned long long pairUntil = 0;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        if (SLoginFailureEntry* from = m_mAddresses.Find(address))
            addressUntil = from->m_ullBlockedUntil;
        if (SLoginFailureEntry* found = m_mEntries.Find(TKey(address, user)))
            pairUntil = found->m_ullBlockedUntil;
    }
    // Without entries both ends are 0, which picks LB_ADDRESS for the moment; the test against now
    // below turns that into LB_NONE.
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

int CLoginFailureLimiter::GetPause(const std::string& address, const std::wstring& user, unsigned long long now,
                                   std::string& text)
{
    int seconds = 0;
    EBlock block = GetBlock(address, user, now, seconds);
    // A running block rounds up to at least 1 second, so 0 means not paused.
    text = seconds > 0 ? PauseText(seconds, block) : std::string();
    return seconds;
}

std::string CLoginFailureLimiter::PauseText(int seconds, EBlock block)
{
    return std::string(block == LB_USER ? "Logins of this name from this address" : "Logins from this address") +
           " are paused for " + std::to_string(seconds) + (seconds == 1 ? " second." : " seconds.");
}

bool CLoginFailureLimiter::CountFailure(SLoginFailureEntry& entry, int limit, unsigned long long now)
{
    // The window is fixed, not sliding: one begun at 10 s still counts a failure at 69.9 s, while
    // one at 70 s opens a new window with a count of 1.
    if (now - entry.m_ullWindowStart >= FAILURE_WINDOW)
    {
        entry.m_ullWindowStart = now;
        entry.m_iFailures = 0;
    }
    // With a limit of 5, four failures return false and the fifth starts the block.
    if (++entry.m_iFailures < limit)
        return false;
    entry.m_ullBlockedUntil = now + m_ullBlockTime;
    // The count starts afresh, so once the block ends it takes the full limit again to start
    // another.
    entry.m_ullWindowStart = now;
    entry.m_iFailures = 0;
    return true;
}

CLoginFailureLimiter::EBlock CLoginFailureLimiter::RecordFailure(const std::string& address,
                                                                 const std::wstring& user, unsigned long long now)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Pruning erases entries, so it comes before any reference into the pools is taken.
    m_mEntries.Prune(now);
    m_mAddresses.Prune(now);
    SLoginFailureEntry& from = m_mAddresses.FindOrAdd(address, now);
    if (now < from.m_ullBlockedUntil)
    {
        // A blocked address returns before its pair is looked up, so names tried meanwhile add no
        // pair entries. The touch makes it the last to go among the blocked addresses.
        m_mAddresses.Touch(from, now);
        return LB_NONE;
    }
    SLoginFailureEntry& entry = m_mEntries.FindOrAdd(TKey(address, user), now);
    if (now < entry.m_ullBlockedUntil)
    {
        m_mEntries.Touch(entry, now);
        return LB_NONE;
    }
    // The pair and its address live in different pools, so making room for the pair cannot
    // invalidate from.
    bool userBlocked = CountFailure(entry, MAX_FAILURES, now);
    m_mEntries.Touch(entry, now);
    bool addressBlocked = CountFailure(from, MAX_ADDRESS_FAILURES, now);
    m_mAddresses.Touch(from, now);
    // One failure can start both blocks: with four names failing five times each within a window,
    // the 20th failure is the last name's fifth. The wider block is reported.
    if (addressBlocked)
        return LB_ADDRESS;
    return userBlocked ? LB_USER : LB_NONE;
}

void CLoginFailureLimiter::RecordSuccess(const std::string& address, const std::wstring& user)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Erasing the entry also ends a running block of the pair. The address entry stays, so one
    // good login does not clear the failures of other names there.
    m_mEntries.Erase(TKey(address, user));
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

SLoginFailureEntry* CLoginFailureLimiter::FindDeviceLocked(const std::string& address, int device, bool& listed)
{
    TListedDevices::iterator held = m_mListedDevices.find(device);
    // A device has one listed pair, so a match on the device alone is not enough; from another
    // address its pair is looked up among the capped ones.
    listed = held != m_mListedDevices.end() && held->second.m_sAddress == address;
    if (listed)
        return &held->second.m_entry;
    return m_mDevices.Find(TDeviceKey(device, address));
}

void CLoginFailureLimiter::TouchDeviceLocked(int device, SLoginFailureEntry& entry, bool listed,
                                             unsigned long long now)
{
    if (!listed)
    {
        m_mDevices.Touch(entry, now);
        return;
    }
    // Precondition: listed came from FindDeviceLocked or the device was just put in the map, so
    // find cannot miss.
    SListedDevice& held = m_mListedDevices.find(device)->second;
    unsigned long long over = entry.OverAt(FAILURE_WINDOW);
    if (held.m_ullDueAt == over)
        return;
    // The old due time is part of the record's key, so the record is erased before m_ullDueAt
    // changes. A device just added has 0 there and no record to erase.
    m_sListedDue.erase(std::make_pair(held.m_ullDueAt, device));
    held.m_ullDueAt = over;
    m_sListedDue.emplace(over, device);
}

SLoginFailureEntry CLoginFailureLimiter::UnlistLocked(TListedDevices::iterator held)
{
    m_sListedDue.erase(std::make_pair(held->second.m_ullDueAt, held->first));
    // Copied before the erase, which invalidates held.
    SLoginFailureEntry kept = held->second.m_entry;
    m_mListedDevices.erase(held);
    return kept;
}

void CLoginFailureLimiter::PruneDevicesLocked(unsigned long long now)
{
    m_mDevices.Prune(now);
    m_mDeviceAddresses.Prune(now);
    // The set is sorted by due time, so the loop stops at the first pair that is not over yet.
    while (!m_sListedDue.empty() && m_sListedDue.begin()->first <= now)
    {
        int device = m_sListedDue.begin()->second;
        m_sListedDue.erase(m_sListedDue.begin());
        m_mListedDevices.erase(device);
    }
}

bool CLoginFailureLimiter::IsDeviceBlocked(const std::string& address, int device, unsigned long long now)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    bool listed = false;
    if (SLoginFailureEntry* found = FindDeviceLocked(address, device, listed))
    {
        // The order matters: the pair's own block beats its exemption, and the exemption beats the
        // block of the address.
        if (now < found->m_ullBlockedUntil)
            return true;
        if (now < found->m_ullKnownUntil)
            return false;
    }
    SLoginFailureEntry* from = m_mDeviceAddresses.Find(address);
    return from && now < from->m_ullBlockedUntil;
}

CLoginFailureLimiter::EBlock CLoginFailureLimiter::RecordDeviceFailure(const std::string& address, int device,
                                                                       unsigned long long now)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    PruneDevicesLocked(now);
    SLoginFailureEntry& from = m_mDeviceAddresses.FindOrAdd(address, now);
    bool addressBlocked = now < from.m_ullBlockedUntil;
    bool listed = false;
    SLoginFailureEntry* entry = FindDeviceLocked(address, device, listed);
    bool known = entry && now < entry->m_ullKnownUntil;
    // An unknown device at a blocked address gets no pair entry. A known one goes on, and its
    // failures count against its pair alone.
    if (addressBlocked && !known)
    {
        m_mDeviceAddresses.Touch(from, now);
        return LB_NONE;
    }
    if (!entry)
        entry = &m_mDevices.FindOrAdd(TDeviceKey(device, address), now);
    // A new entry is in the capped pool and listed is still false, which sends the touch to that
    // pool.
    if (now < entry->m_ullBlockedUntil)
    {
        TouchDeviceLocked(device, *entry, listed, now);
        return LB_NONE;
    }
    bool pairBlocked = CountFailure(*entry, MAX_FAILURES, now);
    TouchDeviceLocked(device, *entry, listed, now);
    if (!addressBlocked)
    {
        bool started = CountFailure(from, MAX_ADDRESS_FAILURES, now);
        m_mDeviceAddresses.Touch(from, now);
        if (started)
            return LB_ADDRESS;
    }
    return pairBlocked ? LB_USER : LB_NONE;
}

void CLoginFailureLimiter::RecordDeviceSuccess(const std::string& address, int device, unsigned long long now,
                                               bool listed, unsigned long long tablesGeneration)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Checked against a row that has changed since: the device proves itself again.
    if (tablesGeneration < m_ullRowsChangedAt)
        return;
    // Must come before the find below, since pruning may erase this very device and leave held
    // dangling.
    PruneDevicesLocked(now);
    TDeviceKey key(device, address);
    TListedDevices::iterator held = m_mListedDevices.find(device);
    SLoginFailureEntry* entry = nullptr;
    if (listed)
    {
        if (held == m_mListedDevices.end())
        {
            held = m_mListedDevices.emplace(device, SListedDevice()).first;
            held->second.m_sAddress = address;
            // Taken out of the capped pool, so that a pair is never kept in both places; its
            // block, if any, comes along.
            if (!m_mDevices.Take(key, held->second.m_entry))
                held->second.m_entry.m_ullWindowStart = now;
        }
        else if (held->second.m_sAddress != address)
        {
            // The pair of the device's earlier address joins the capped ones.
            TDeviceKey earlier(device, held->second.m_sAddress);
            SLoginFailureEntry kept = held->second.m_entry;
            held->second.m_sAddress = address;
            // m_ullDueAt is left as it was, so that TouchDeviceLocked can still find and replace
            // the old record. Taking the new pair before giving back the earlier one keeps Give
            // from evicting it first.
            held->second.m_entry = SLoginFailureEntry();
            if (!m_mDevices.Take(key, held->second.m_entry))
                held->second.m_entry.m_ullWindowStart = now;
            m_mDevices.Give(earlier, kept, now);
        }
        entry = &held->second.m_entry;
    }
    else
    {
        if (held != m_mListedDevices.end())
        {
            // No longer listed: its pair joins the capped ones.
            TDeviceKey earlier(device, held->second.m_sAddress);
            SLoginFailureEntry kept = UnlistLocked(held);
            // At the same address the entry is written back in place and indexed by the touch at
            // the end; FindOrAdd below then finds it and evicts nothing.
            if (earlier == key)
                m_mDevices.FindOrAdd(key, now) = kept;
            else
                m_mDevices.Give(earlier, kept, now);
        }
        entry = &m_mDevices.FindOrAdd(key, now);
    }
    // m_ullBlockedUntil is not reset, so a success does not end a running block of the pair.
    entry->m_ullWindowStart = now;
    entry->m_iFailures = 0;
    entry->m_ullKnownUntil = now + KNOWN_TIME;
    TouchDeviceLocked(device, *entry, listed, now);
}

void CLoginFailureLimiter::ForgetDeviceExemptions(const std::vector<int>& devices, unsigned long long now)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    ForgetDeviceExemptionsLocked(devices, now);
}

void CLoginFailureLimiter::ForgetDeviceExemptionsLocked(const std::vector<int>& devices, unsigned long long now)
{
    for (int device : devices)
    {
        TListedDevices::iterator held = m_mListedDevices.find(device);
        if (held != m_mListedDevices.end())
        {
            // Its pair, without the exemption, joins the capped ones while it still counts.
            TDeviceKey pair(device, held->second.m_sAddress);
            SLoginFailureEntry kept = UnlistLocked(held);
            kept.m_ullKnownUntil = 0;
            // Without the exemption, a pair that last succeeded an hour ago, with no failures
            // since, is over and is dropped.
            if (kept.OverAt(FAILURE_WINDOW) > now)
                m_mDevices.Give(pair, kept, now);
        }
        m_mDevices.VisitFrom(TDeviceKey(device, std::string()),
                             [this, device, now](const TDeviceKey& key, SLoginFailureEntry& entry) {
                                 // Keys sort by device first, so the first other device ends the
                                 // walk.
                                 if (key.first != device)
                                     return false;
                                 if (entry.m_ullKnownUntil != 0)
                                 {
                                     entry.m_ullKnownUntil = 0;
                                     // Update moves index records but not the entries being
                                     // walked, and losing an exemption does not count as recent
                                     // use.
                                     m_mDevices.Update(entry, now);
                                 }
                                 return true;
                             });
    }
}

void CLoginFailureLimiter::DevicePasswordRowsChanged(const std::vector<int>& devices, unsigned long long generation)
{
    unsigned long long now = Now();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Only ever raised, so a late call with an older generation cannot readmit stale successes.
    // After a change at 7, a success that read 6 is ignored and one that read 7 counts.
    if (generation > m_ullRowsChangedAt)
        m_ullRowsChangedAt = generation;
    // Done under the same lock as the raise, so no success gets in between and restores an
    // exemption.
    ForgetDeviceExemptionsLocked(devices, now);
}

int CLoginFailureLimiter::GetNumDeviceEntries()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // A pair is in one of the two tables, so none is counted twice.
    return static_cast<int>(m_mDevices.size() + m_mListedDevices.size());
}

int CLoginFailureLimiter::GetNumListedDeviceEntries()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mListedDevices.size());
}
