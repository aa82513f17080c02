/*
 * Decides whether a digest answer is new, using three maps that must agree: counts by user and
 * nonce, the same keys by expiry, and the number of records per user. Take first drops expired
 * records, then raises a known nonce's count or adds a record within the user's share. The public
 * methods take the lock; DropExpired relies on Take holding it.
 */
#include "Hub/DigestNonceCounts.h"

CDigestNonceCounts::EResult CDigestNonceCounts::Take(const std::wstring& user, const std::string& nonce,
                                                     unsigned long long count, unsigned long long expiry,
                                                     unsigned long long now)
{
    std::lock_guard<std::mutex> lock(m_mtxLock);
    DropExpired(now);
    TKey key(user, nonce);
    auto found = m_mNonces.find(key);
    if (found != m_mNonces.end())
    {
        // The short form (count 0) never rises above a record.
        if (count <= found->second.m_ullCount)
            return DN_REPLAYED;
        found->second.m_ullCount = count;
        return DN_TAKEN;
    }
    size_t& held = m_mPerUser[user];
    if (held >= m_uPerUser)
    {
        // With a share of 0 the lookup above has just added an empty entry; it is removed, so that
        // no user stays without records.
        if (held == 0)
            m_mPerUser.erase(user);
        return DN_FULL;
    }
    m_mNonces.emplace(key, SEntry{count, expiry});
    m_mExpiries.emplace(expiry, key);
    ++held;
    return DN_TAKEN;
}

void CDigestNonceCounts::DropExpired(unsigned long long now)
{
    while (!m_mExpiries.empty() && m_mExpiries.begin()->first < now)
    {
        auto oldest = m_mExpiries.begin();
        auto user = m_mPerUser.find(oldest->second.first);
        if (user != m_mPerUser.end() && --user->second == 0)
            m_mPerUser.erase(user);
        m_mNonces.erase(oldest->second);
        m_mExpiries.erase(oldest);
    }
}

size_t CDigestNonceCounts::GetCount() const
{
    std::lock_guard<std::mutex> lock(m_mtxLock);
    return m_mNonces.size();
}

size_t CDigestNonceCounts::GetUserCount(const std::wstring& user) const
{
    std::lock_guard<std::mutex> lock(m_mtxLock);
    auto found = m_mPerUser.find(user);
    return found == m_mPerUser.end() ? 0 : found->second;
}
