// The hub's web server extensions: their registration, and the connections by index for
// the extensions and the upload agents that answer on them.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/WebServerExtensionsSet.h"
#include "Network/ConnectionsSet.h"

#include <new>

void CMessagingProtocolManagement::RegisterWebServerExtension(IWebServerExtension* extension)
{
    if (CWebServerExtensionsSet* set = GetWebServerExtensionsSet())
        set->RegisterExtension(extension);
}

CWebServerExtensionsSet* CMessagingProtocolManagement::GetWebServerExtensionsSet()
{
    CWebServerExtensionsSet* set = m_pwsesWebExtensions.load();
    if (set)
        return set;
    CWebServerExtensionsSet* made = new (std::nothrow) CWebServerExtensionsSet();
    if (!made)
        return nullptr;
    if (m_pwsesWebExtensions.compare_exchange_strong(set, made))
        return made;
    // Another thread made it first.
    delete made;
    return set;
}

void CMessagingProtocolManagement::ReleaseWebServerExtensions(bool deleteSet)
{
    CWebServerExtensionsSet* set = deleteSet ? m_pwsesWebExtensions.exchange(nullptr) : m_pwsesWebExtensions.load();
    if (!set)
        return;
    set->ReleaseAllContexts();
    if (deleteSet)
        delete set;
}
