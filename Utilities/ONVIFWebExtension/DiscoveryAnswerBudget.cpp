/*
 * Keeps token buckets that cap how many bytes of discovery answers leave, per address and in
 * total. Both public calls lock, then go through Find, which refills the total and the address's
 * own bucket before either is judged. HasRoom only looks; Take checks both buckets and then
 * charges both.
 */
#include "ONVIFWebExtension/DiscoveryAnswerBudget.h"

#include <algorithm>
#include <iterator>

void CDiscoveryAnswerBudget::Refill(SBucket& bucket, long long burst, long long perSecond, long long nowMs)
{
    // A clock that stands still or steps back adds nothing and leaves the stamp alone.
    if (nowMs <= bucket.m_llAtMs)
        return;
    const long long elapsed = nowMs - bucket.m_llAtMs;
    // Past a full refill the bucket is full, whatever the span.
    if (elapsed >= burst * 1000 / perSecond + 1)
        bucket.m_llBytes = burst;
    else
        bucket.m_llBytes = std::min(burst, bucket.m_llBytes + elapsed * perSecond / 1000);
    bucket.m_llAtMs = nowMs;
}

CDiscoveryAnswerBudget::SBucket* CDiscoveryAnswerBudget::Find(const std::string& address, long long nowMs)
{
    // The total starts full, so the first call only stamps its time.
    if (!m_bTotalStarted)
    {
        m_bTotal.m_llAtMs = nowMs;
        m_bTotalStarted = true;
    }
    Refill(m_bTotal, TOTAL_BURST, TOTAL_PER_SECOND, nowMs);
    auto found = m_mAddresses.find(address);
    if (found != m_mAddresses.end())
    {
        Refill(found->second, ADDRESS_BURST, ADDRESS_PER_SECOND, nowMs);
        return &found->second;
    }
    if (m_mAddresses.size() >= MAX_ADDRESSES)
    {
        // Only a full table is swept: refilled buckets go, since a new one would start just as
        // full.
        for (auto it = m_mAddresses.begin(); it != m_mAddresses.end();)
        {
            Refill(it->second, ADDRESS_BURST, ADDRESS_PER_SECOND, nowMs);
            it = it->second.m_llBytes >= ADDRESS_BURST ? m_mAddresses.erase(it) : std::next(it);
        }
        if (m_mAddresses.size() >= MAX_ADDRESSES)
            return nullptr;
    }
    SBucket& bucket = m_mAddresses[address];
    bucket.m_llBytes = ADDRESS_BURST;
    bucket.m_llAtMs = nowMs;
    return &bucket;
}

bool CDiscoveryAnswerBudget::HasRoom(const std::string& address, long long nowMs)
{
    std::lock_guard<std::mutex> lock(m_mLock);
    SBucket* bucket = Find(address, nowMs);
    return bucket && bucket->m_llBytes > 0 && m_bTotal.m_llBytes > 0;
}

bool CDiscoveryAnswerBudget::Take(const std::string& address, long long bytes, long long nowMs)
{
    std::lock_guard<std::mutex> lock(m_mLock);
    SBucket* bucket = Find(address, nowMs);
    // Both limits are tested before either bucket is charged, so a refusal costs nothing.
    if (!bucket || bytes < 0 || bytes > bucket->m_llBytes || bytes > m_bTotal.m_llBytes)
        return false;
    bucket->m_llBytes -= bytes;
    m_bTotal.m_llBytes -= bytes;
    return true;
}
