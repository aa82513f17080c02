// The hub's settings: packet pool sizes, connection switches and push applications.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/FCMConnections.h"
#include "Runtime/MutexProtection.h"
#include "Wire/BinaryPacketsPool.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

void CMessagingProtocolManagement::SetBinaryPacketsPoolSize(int count)
{
    CMutexProtection lock(m_mePoolExclusion, WAIT_FOREVER);
    if (!m_pbppPacketsPool || m_iBinaryPacketsPoolSize.load() <= 0 || m_iBinaryPacketsPoolSize.load() == count)
        return;
    m_iBinaryPacketsPoolSize = count;
    m_pbppPacketsPool->SetNumPackets(count);
}

int CMessagingProtocolManagement::SetConnectionPacketsPoolSize(int count)
{
    if (count > 0 && count < m_iBinaryPacketsPoolSize.load())
        m_iConnectionPacketsPoolSize = count;
    return count;
}

int CMessagingProtocolManagement::GetCurrentBinaryPacketsPoolSize()
{
    CMutexProtection lock(m_mePoolExclusion, WAIT_FOREVER);
    return m_pbppPacketsPool ? m_pbppPacketsPool->GetNumPackets() : 0;
}

int CMessagingProtocolManagement::GetMinimalReservedPacketsNumber() const
{
    int number = m_iMinimalReservedNumber.load();
    return number > 0 ? number : 1;
}

void CMessagingProtocolManagement::RegisterFCMAppServerEntry(const std::string& name, long long senderId,
                                                             const std::string& key)
{
    if (m_pfcmPushConnections)
        m_pfcmPushConnections->RegisterAppServerEntry(name, senderId, key);
}
