// What the web extensions keep on a connection: their private-data slots, the attached
// storage upload agent, and the free room of the output queue they pace their answers by.

#include "Connections/MessagingConnnectionContext.h"

#include "Connections/WebExtensionsDataMap.h"
#include "Runtime/MutexProtection.h"

#include <new>

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
} // namespace

// The map is made on the first request with create set; a mere lookup on a connection without one
// returns null and allocates nothing. Null also results when the map cannot be allocated.
void** CMessagingConnnectionContext::GetWebExtensionDataPtr(IWebServerExtension* extension, bool create)
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    if (!m_pwedmWebExtensionsData)
    {
        if (!create)
            return nullptr;
        m_pwedmWebExtensionsData = new (std::nothrow) CWebExtensionsDataMap();
        if (!m_pwedmWebExtensionsData)
            return nullptr;
    }
    // Still under the mutex, so FreeWebExtensionsData cannot detach and delete the map during the
    // lookup.
    return m_pwedmWebExtensionsData->GetDataPtr(extension, create);
}

// The map is detached under the mutex but freed after its release, so the clean-up does not run
// with the connection locked. A second call finds null and returns.
void CMessagingConnnectionContext::FreeWebExtensionsData()
{
    CWebExtensionsDataMap* slots;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        slots = m_pwedmWebExtensionsData;
        m_pwedmWebExtensionsData = nullptr;
    }
    if (!slots)
        return;
    slots->FreeAllData();
    delete slots;
}

// Only the pointer is stored: an agent set earlier is neither deleted nor told, so its lifetime is
// the caller's matter.
void CMessagingConnnectionContext::SetFileUploadAgent(CFileUploadAgent* agent)
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    m_pfuaFileUploadAgent = agent;
}

CFileUploadAgent* CMessagingConnnectionContext::GetFileUploadAgent()
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    return m_pfuaFileUploadAgent;
}

// Zero stands for a missing connection, a full queue and a negative answer alike, so callers can
// use the result directly as a byte budget without checking its sign.
int CMessagingConnnectionContext::GetReliableOutputQueueAvailableLength()
{
    CStickyScope scope;
    IInternetConnection* connection = GetConnection(scope);
    if (!connection)
        return 0;
    int available = connection->GetAvailableWriteQueueLength();
    return available > 0 ? available : 0;
}
