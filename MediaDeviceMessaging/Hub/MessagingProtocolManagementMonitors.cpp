// The hub's in-process monitors and the commands sent on their behalf.

#include "Hub/MessagingProtocolManagement.h"

#include "Registry/MonitorHandlersVector.h"
#include "Wire/CaptureDeviceCommand.h"

// Returns the id that the vector assigned and also stores it in the handler. The result is 0, and
// the handler stays untouched, when the handler or the vector is missing.
int CMessagingProtocolManagement::RegisterMonitorHandler(IMonitorHandler* handler)
{
    if (!handler || !m_pmhvMonitorHandlers)
        return 0;
    int id = m_pmhvMonitorHandlers->AddMonitorHandler(handler);
    handler->SetMonitorIdentifier(static_cast<unsigned int>(id));
    return id;
}

void CMessagingProtocolManagement::UnregisterMonitors()
{
    if (m_pmhvMonitorHandlers)
        m_pmhvMonitorHandlers->Clear();
}
