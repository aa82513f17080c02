#include "Connections/UserSessionCookiesMap.h"
#include "Runtime/MutexProtection.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
} // namespace

CUserSessionCookiesMap::CUserSessionCookiesMap() : m_pTask(nullptr) {}
CUserSessionCookiesMap::~CUserSessionCookiesMap() {}
void CUserSessionCookiesMap::CreateCookie(std::string& cookie, const std::wstring&) { cookie.clear(); }
bool CUserSessionCookiesMap::RevalidateCookie(const std::string&, std::wstring&) { return false; }
void CUserSessionCookiesMap::ExpireCookie(const std::string&) {}
void CUserSessionCookiesMap::ScheduleCleanupTask(IScheduler*) {}
void CUserSessionCookiesMap::RemoveTasks(IScheduler*) {}
void CUserSessionCookiesMap::TimeToFindExpiredCookies(IScheduler*, void*, int, bool& reschedule) { reschedule = true; }
int CUserSessionCookiesMap::GetNumCookies()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mCookies.size());
}
