#include "ONVIFWebExtension/WsseNonceMemory.h"

#include "Runtime/MutexProtection.h"

CWsseNonceMemory::CWsseNonceMemory(size_t capacity) : m_uCapacity(capacity ? capacity : 1) {}

void CWsseNonceMemory::DropExpired(long long now)
{
    while (!m_dOrder.empty() && m_dOrder.front().m_llExpiry < now)
    {
        m_sNonces.erase(m_dOrder.front().m_strNonce);
        m_dOrder.pop_front();
    }
}

bool CWsseNonceMemory::Remember(const std::string& nonce, long long now)
{
    CMutexProtection lock(m_meLock, 0xFFFFFFFFUL);
    DropExpired(now);
    if (m_sNonces.count(nonce))
        return false;
    while (m_dOrder.size() >= m_uCapacity)
    {
        m_sNonces.erase(m_dOrder.front().m_strNonce);
        m_dOrder.pop_front();
    }
    // A token created up to the window ahead of now passes until twice the window from now.
    long long expiry = now + 2 * CREATED_WINDOW;
    // Expiry times only grow unless the clock steps back; keep the queue ordered anyway.
    if (!m_dOrder.empty() && m_dOrder.back().m_llExpiry > expiry)
        expiry = m_dOrder.back().m_llExpiry;
    m_dOrder.push_back({expiry, nonce});
    m_sNonces.insert(nonce);
    return true;
}

size_t CWsseNonceMemory::GetCount() const
{
    CMutexProtection lock(m_meLock, 0xFFFFFFFFUL);
    return m_dOrder.size();
}
