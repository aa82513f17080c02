#include "Registry/MonitorChannel.h"
#include "Runtime/MutexProtection.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Hub/AccessPermissionTables.h"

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

void CMonitorChannel::ClearLoggedOut()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_bLoggedOut = false;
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
EDeviceAccessLevel CMonitorChannel::GetDeviceAccessLevel(int deviceID, CAccessPermissionTables* tables)
{
    if (!tables)
        return EDAL_LEVEL_FORBIDDEN;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_vIdentifications.empty() && tables->AreUnlistedUsersAllowed())
        return tables->GetPublicDeviceAccessLevel(deviceID);
    EDeviceAccessLevel level = EDAL_LEVEL_FORBIDDEN;
    for (const CMonitorIdentification& user : m_vIdentifications)
    {
        EDeviceAccessLevel held = tables->GetUserDeviceAccessLevel(user.m_wsUserName, deviceID);
        if (CAccessPermissionTables::IsAccessPermitted(held, level))
            level = held;
    }
    return level;
}
EDeviceAccessLevel CMonitorChannel::GetDefaultAccessLevel(CAccessPermissionTables* tables)
{
    if (!tables)
        return EDAL_LEVEL_FORBIDDEN;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    EDeviceAccessLevel level = EDAL_LEVEL_FORBIDDEN;
    for (const CMonitorIdentification& user : m_vIdentifications)
    {
        EDeviceAccessLevel held = tables->GetDefaultUserAccessLevel(user.m_wsUserName);
        if (CAccessPermissionTables::IsAccessPermitted(held, level))
            level = held;
    }
    return level;
}
bool CMonitorChannel::IsDeviceAccessLevelSufficient(int deviceID, CAccessPermissionTables* tables,
                                                    EDeviceAccessLevel required)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_pmccContext && m_pmccContext->IsServerOpenedLink())
        return true;
    if (!tables)
        return false;
    if (m_vIdentifications.empty())
    {
        // Without users only the unlisted-users rule applies.
        if (!tables->AreUnlistedUsersAllowed())
            return CAccessPermissionTables::IsAccessPermitted(EDAL_LEVEL_FORBIDDEN, required);
        return tables->IsPublicDeviceAccessSufficient(deviceID, required);
    }
    for (const CMonitorIdentification& user : m_vIdentifications)
        if (tables->IsUserDeviceAccessSufficient(user.m_wsUserName, deviceID, required))
            return true;
    return false;
}
void CMonitorChannel::AddDeviceCall(int) {}
void CMonitorChannel::RemoveDeviceCall(int) {}
std::vector<int> CMonitorChannel::GetDeviceCalls() { return {}; }
void CMonitorChannel::DisconnectAllDeviceCalls(CMessagingProtocolManagement*) {}
void CMonitorChannel::SetMonitorChannelID(unsigned int id) { m_uiMonitorChannelID = id; }
unsigned int CMonitorChannel::GetMonitorChannelID() const { return m_uiMonitorChannelID; }
