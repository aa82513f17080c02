/*
 * Remembers accepted credentials until they expire, so that a second use of one is noticed.
 * Remember drops the expired tokens, looks for the new one, checks the shares and then records it.
 * The token map, the expiry index and the two count maps describe the same tokens, so adding or
 * dropping one has to touch all four under the mutex.
 */
#include "ONVIFWebExtension/WsseNonceMemory.h"

#include "Runtime/MutexProtection.h"

namespace
{
const unsigned long LOCK_FOREVER = 0xFFFFFFFFUL;
}

// A share of 0 is taken as 1.
CWsseNonceMemory::CWsseNonceMemory(size_t perUser, size_t perAddress)
    : m_uPerUser(perUser ? perUser : 1), m_uPerAddress(perAddress ? perAddress : 1)
{
}

void CWsseNonceMemory::Decrease(std::map<std::wstring, size_t>& counts, const std::wstring& name)
{
    auto found = counts.find(name);
    // A count that reaches 0 loses its row, so the map holds just the names with live tokens.
    if (found != counts.end() && --found->second == 0)
        counts.erase(found);
}

void CWsseNonceMemory::Decrease(std::map<std::string, size_t>& counts, const std::string& name)
{
    auto found = counts.find(name);
    if (found != counts.end() && --found->second == 0)
        counts.erase(found);
}

void CWsseNonceMemory::DropExpired(long long now)
{
    // A token expiring at 100 is still kept when now is 100 and goes at 101.
    while (!m_mExpiries.empty() && m_mExpiries.begin()->first < now)
    {
        auto token = m_mTokens.find(m_mExpiries.begin()->second);
        if (token != m_mTokens.end())
        {
            Decrease(m_mPerUser, token->first.first);
            Decrease(m_mPerAddress, token->second.m_strAddress);
            m_mTokens.erase(token);
        }
        m_mExpiries.erase(m_mExpiries.begin());
    }
}

CWsseNonceMemory::EResult CWsseNonceMemory::Remember(const std::wstring& user, const std::string& key,
                                                     const std::string& address, long long expiry, long long now)
{
    CMutexProtection lock(m_meLock, LOCK_FOREVER);
    DropExpired(now);
    TKey token(user, key);
    // Asked before the shares, so that a replay is reported as one even when the share is full.
    if (m_mTokens.count(token))
        return NM_REPLAYED;
    auto users = m_mPerUser.find(user);
    auto addresses = m_mPerAddress.find(address);
    if ((users != m_mPerUser.end() && users->second >= m_uPerUser) ||
        (addresses != m_mPerAddress.end() && addresses->second >= m_uPerAddress))
        return NM_FULL;
    m_mTokens.emplace(token, SEntry{expiry, address});
    m_mExpiries.emplace(expiry, token);
    m_mPerUser[user]++;
    m_mPerAddress[address]++;
    return NM_TAKEN;
}

size_t CWsseNonceMemory::GetCount() const
{
    CMutexProtection lock(m_meLock, LOCK_FOREVER);
    return m_mTokens.size();
}

size_t CWsseNonceMemory::GetUserCount(const std::wstring& user) const
{
    CMutexProtection lock(m_meLock, LOCK_FOREVER);
    auto found = m_mPerUser.find(user);
    return found == m_mPerUser.end() ? 0 : found->second;
}

size_t CWsseNonceMemory::GetAddressCount(const std::string& address) const
{
    CMutexProtection lock(m_meLock, LOCK_FOREVER);
    auto found = m_mPerAddress.find(address);
    return found == m_mPerAddress.end() ? 0 : found->second;
}
