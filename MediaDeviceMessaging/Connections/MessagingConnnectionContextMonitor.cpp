// The monitor side of a connection context: its monitor channel and title, whether it can
// take device media now, and its access to devices through the hub.

#include "Connections/MessagingConnnectionContext.h"
#include "Runtime/MutexProtection.h"

#include "Connections/HasPreferredConnectionContext.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/MonitorChannel.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// Free output-queue bytes a stream connection needs before it takes a free datagram.
const unsigned int MIN_FREE_DATAGRAM_QUEUE_BYTES = 3299;
} // namespace

void CMessagingConnnectionContext::SetMonitorChannel(CMonitorChannel* channel)
{
    ReplaceCountedReference(m_meConnection, m_pmcMonitorChannel, channel);
}

CMonitorChannel* CMessagingConnnectionContext::GetMonitorChannel(CStickyScope& scope)
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    if (!m_pmcMonitorChannel)
        return nullptr;
    scope.Assign(m_pmcMonitorChannel);
    return m_pmcMonitorChannel;
}

void CMessagingConnnectionContext::SetTitle(const std::wstring& title)
{
    if (title.empty())
        return;
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    m_wsTitle = title;
}

std::wstring CMessagingConnnectionContext::GetTitle()
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    return m_wsTitle;
}

bool CMessagingConnnectionContext::HasRemoteIdentification()
{
    CStickyScope scope;
    CMonitorChannel* channel = GetMonitorChannel(scope);
    return channel && channel->HasIdentifications();
}

void CMessagingConnnectionContext::SetDeviceDatagramsEnabled(bool enable)
{
    m_bDeviceDatagrams = enable;
}

bool CMessagingConnnectionContext::IsDeviceDatagramsEnabled() const
{
    return m_bDeviceDatagrams.load();
}

bool CMessagingConnnectionContext::IsAvailableForFreeDatagrams()
{
    CStickyScope scope;
    IInternetConnection* connection = nullptr;
    return IsAvailableForFreeDatagrams(scope, connection);
}

bool CMessagingConnnectionContext::IsAvailableForFreeDatagrams(CStickyScope& scope, IInternetConnection*& connection)
{
    connection = nullptr;
    if (m_iChannelKind.load() == CK_PUSH_OR_EXTERNAL)
        return true;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        // Devices still waiting for their introduction go first.
        if (!m_setPendingDevices.empty())
            return false;
        connection = m_piicConnection;
        scope.Assign(connection);
    }
    if (connection)
    {
        // An unknown (negative) free length counts as room.
        unsigned int available = static_cast<unsigned int>(connection->GetAvailableWriteQueueLength());
        return available > MIN_FREE_DATAGRAM_QUEUE_BYTES;
    }
    return true;
}

bool CMessagingConnnectionContext::IsAvailableForDeviceDatagrams()
{
    return m_bDeviceDatagrams.load() && IsAvailableForFreeDatagrams();
}

bool CMessagingConnnectionContext::SendDevicePacketIfAvailable(SBinaryPacketFields* packet, bool& available)
{
    available = false;
    CStickyScope scope;
    IInternetConnection* connection = nullptr;
    if (!m_bDeviceDatagrams.load() || !IsAvailableForFreeDatagrams(scope, connection))
        return false;
    available = true;
    // Without a connection at the test the send looks again, as a send of its own does.
    return SendPacketWithHandlerOn(packet, packet, false, connection ? &connection : nullptr);
}

bool CMessagingConnnectionContext::IsRemoteDeviceBroadcastAllowed()
{
    return m_bAccepted.load();
}

CMessagingConnnectionContext* CMessagingConnnectionContext::GetPreferredConnectionContext(CStickyScope& scope)
{
    IHasPreferredConnectionContext* provider = m_phpccPreferred;
    if (!provider)
        return this;
    return dynamic_cast<CMessagingConnnectionContext*>(provider->GetPreferredConnectionContext(this, scope));
}

bool CMessagingConnnectionContext::IsDeviceAccessSufficient(int device, EDeviceAccessLevel level)
{
    CStickyScope scope;
    CMessagingProtocolManagement* hub = GetHub(scope);
    return hub && hub->IsDeviceAccessSufficient(device, this, level);
}

EDeviceAccessLevel CMessagingConnnectionContext::GetDeviceAccessLevel(int device)
{
    CStickyScope scope;
    CMessagingProtocolManagement* hub = GetHub(scope);
    return hub ? hub->GetDeviceAccessLevel(device, this) : EDAL_LEVEL_FORBIDDEN;
}
