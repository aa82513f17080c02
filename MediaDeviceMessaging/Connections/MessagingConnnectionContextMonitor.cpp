// The monitor side of a connection context: its monitor channel and title, whether it can
// take device media now, and its access to devices through the hub.

#include "Connections/MessagingConnnectionContext.h"
#include "Runtime/MutexProtection.h"

#include "Connections/HasPreferredConnectionContext.h"
#include "Connections/ConnectionMonitorChannel.h"
#include "Connections/ConnectionsHub.h"

namespace
{
// Keeps a connection's monitor channel and title, and passes device questions and device packets
// on. The channel pointer and the title are read under m_meConnection, and a reader takes the
// channel into a sticky scope under that same lock, so it can go on using the channel after the
// lock is gone. Access answers come from the hub; without a hub access is refused.
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
} // namespace

void CMessagingConnnectionContext::SetMonitorChannel(IConnectionMonitorChannel* channel)
{
    // A null channel only drops the old one; the identified mark stays as it was.
    ReplaceCountedReference(m_meConnection, m_pmcMonitorChannel, channel);
    // A monitor channel is made for a user that identified itself.
    if (channel)
        SetPeerIdentified();
}

bool CMessagingConnnectionContext::UnbindMonitorChannel(IConnectionMonitorChannel* channel)
{
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        if (!channel || m_pmcMonitorChannel != channel)
            return false;
        // Test and clear share one lock, so of two threads unbinding the same channel only one
        // reaches the release.
        m_pmcMonitorChannel = nullptr;
    }
    // The context's reference is given up outside the lock, so nothing that a last release runs
    // does so under m_meConnection.
    channel->Release();
    return true;
}

IConnectionMonitorChannel* CMessagingConnnectionContext::GetBoundMonitorChannel(CStickyScope& scope)
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    if (!m_pmcMonitorChannel)
        return nullptr;
    // Taken before the lock goes: otherwise another thread could unbind and release the channel
    // between the read and its use.
    scope.Assign(m_pmcMonitorChannel);
    return m_pmcMonitorChannel;
}

CMonitorChannel* CMessagingConnnectionContext::GetMonitorChannel(CStickyScope& scope)
{
    IConnectionMonitorChannel* channel = GetBoundMonitorChannel(scope);
    return channel ? channel->AsMonitorChannel() : nullptr;
}

void CMessagingConnnectionContext::SetTitle(const std::wstring& title)
{
    // An empty title keeps the earlier one.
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
    IConnectionMonitorChannel* channel = GetBoundMonitorChannel(scope);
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

bool CMessagingConnnectionContext::SendDevicePacketIfAvailable(SBinaryPacketFields* packet, bool& available)
{
    // False tells the caller that the packet was not touched here; once it is true, the return
    // value is the outcome of the send.
    available = false;
    CStickyScope scope;
    IInternetConnection* connection = nullptr;
    if (!m_bDeviceDatagrams.load() || !IsAvailableForFreeDatagrams(scope, connection))
        return false;
    available = true;
    // Without a connection at the test the send looks again, as a send of its own does.
    return SendPacketWithHandlerOn(packet, packet, false, connection ? &connection : nullptr);
}

bool CMessagingConnnectionContext::IsDeviceAccessSufficient(int device, EDeviceAccessLevel level)
{
    CStickyScope scope;
    IConnectionsHub* hub = GetHub(scope);
    return hub && hub->IsDeviceAccessSufficient(device, this, level);
}

EDeviceAccessLevel CMessagingConnnectionContext::GetDeviceAccessLevel(int device)
{
    CStickyScope scope;
    IConnectionsHub* hub = GetHub(scope);
    return hub ? hub->GetDeviceAccessLevel(device, this) : EDAL_LEVEL_FORBIDDEN;
}
