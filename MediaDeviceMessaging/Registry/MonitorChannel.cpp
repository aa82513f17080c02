#include "Registry/MonitorChannel.h"
#include "Runtime/MutexProtection.h"

#include "Connections/MessagingConnnectionContext.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
} // namespace

CMonitorChannel::CMonitorChannel() : m_uiMonitorChannelID(0), m_pmccContext(nullptr), m_bLoggedOut(false) {}

CMonitorChannel::~CMonitorChannel()
{
    if (m_pmccContext)
        m_pmccContext->Release();
}

void CMonitorChannel::SetConnectionContext(CMessagingConnnectionContext* context)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (context == m_pmccContext)
        return;
    if (context)
        context->AddRef();
    CMessagingConnnectionContext* previous = m_pmccContext;
    m_pmccContext = context;
    lock.Unlock();
    if (previous)
        previous->Release();
}

CMessagingConnnectionContext* CMonitorChannel::GetConnectionContext(CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    scope.Assign(m_pmccContext);
    return m_pmccContext;
}

bool CMonitorChannel::IsDeviceChannelContext(CCaptureDeviceChannel*) { return false; }
bool CMonitorChannel::IsAvailableForDeviceDatagrams() { return false; }
bool CMonitorChannel::SendMessageToMonitor(const void*, int, unsigned) { return false; }
bool CMonitorChannel::SendDevicePacketToMonitor(SBinaryPacketFields*) { return false; }

void CMonitorChannel::AddIdentification(const CMonitorIdentification& identification)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_bLoggedOut = false;
    for (const CMonitorIdentification& existing : m_vIdentifications)
        if (existing == identification)
            return;
    m_vIdentifications.push_back(identification);
}

void CMonitorChannel::Logout()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_vIdentifications.clear();
    m_bLoggedOut = true;
}

bool CMonitorChannel::IsLoggedOut()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_bLoggedOut;
}

bool CMonitorChannel::HasIdentifications()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return !m_vIdentifications.empty();
}

bool CMonitorChannel::GetAnyUserName(std::wstring&) { return false; }
bool CMonitorChannel::GetSignificantMonitorIdentification(CMonitorIdentification&) { return false; }
bool CMonitorChannel::FindUserByName(const std::wstring&) { return false; }
int CMonitorChannel::GetUsersLoggedInText(std::string&) { return 0; }
EDeviceAccessLevel CMonitorChannel::GetDeviceAccessLevel(int, CAccessPermissionTables*) { return EDAL_LEVEL_FORBIDDEN; }
EDeviceAccessLevel CMonitorChannel::GetDefaultAccessLevel(CAccessPermissionTables*) { return EDAL_LEVEL_FORBIDDEN; }
bool CMonitorChannel::IsDeviceAccessLevelSufficient(int, CAccessPermissionTables*, EDeviceAccessLevel) { return false; }
void CMonitorChannel::AddDeviceCall(int) {}
void CMonitorChannel::RemoveDeviceCall(int) {}
std::vector<int> CMonitorChannel::GetDeviceCalls() { return {}; }
void CMonitorChannel::DisconnectAllDeviceCalls(CMessagingProtocolManagement*) {}
void CMonitorChannel::SetMonitorChannelID(unsigned int id) { m_uiMonitorChannelID = id; }
unsigned int CMonitorChannel::GetMonitorChannelID() const { return m_uiMonitorChannelID; }
