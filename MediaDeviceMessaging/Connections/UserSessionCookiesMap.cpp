#include "Connections/UserSessionCookiesMap.h"

#include <cstdint>

#include "Runtime/CharacterEncodings.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Randomizer.h"
#include "Runtime/SystemClock.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const int COOKIE_BYTES = 16;
} // namespace

CUserSessionCookiesMap::CUserSessionCookiesMap(IClock* clock)
    : m_pTask(new CScheduledTaskMethod<CUserSessionCookiesMap>(this, &CUserSessionCookiesMap::TimeToFindExpiredCookies)),
      m_pClock(clock ? clock : CSystemClock::Get())
{
}

CUserSessionCookiesMap::~CUserSessionCookiesMap() { delete m_pTask; }

bool CUserSessionCookiesMap::IsStale(unsigned long long lastUse, unsigned long long now)
{
    // A last use is read from the monotonic clock before it is stored, so it never lies after
    // a later reading; the difference is taken modulo 2^64.
    return now - lastUse >= IDLE_LIMIT;
}

void CUserSessionCookiesMap::MakeCookieValue(std::string& cookie)
{
    // The value is all that identifies the session: 128 bits from the secure generator.
    unsigned char bytes[COOKIE_BYTES];
    mu::GetSecretBytes(bytes, sizeof(bytes));
    char text[4 * ((COOKIE_BYTES + 2) / 3) + 1];
    unsigned length = mu::base64_encode(bytes, COOKIE_BYTES, text, sizeof(text));
    cookie.assign(text, length);
}

void CUserSessionCookiesMap::CreateCookie(std::string& cookie, const std::wstring& user)
{
    SUserSessionCredentials credentials;
    credentials.m_ullLastUse = m_pClock->GetTimestamp();
    credentials.m_wsUserName = user;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // A value that is already some session's is never handed out again.
    do
        MakeCookieValue(cookie);
    while (!m_mCookies.emplace(cookie, credentials).second);
}

bool CUserSessionCookiesMap::RevalidateCookie(const std::string& cookie, std::wstring& user)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto it = m_mCookies.find(cookie);
    if (it == m_mCookies.end())
        return false;
    unsigned long long now = m_pClock->GetTimestamp();
    if (IsStale(it->second.m_ullLastUse, now))
    {
        m_mCookies.erase(it);
        return false;
    }
    it->second.m_ullLastUse = now;
    user = it->second.m_wsUserName;
    return true;
}

void CUserSessionCookiesMap::ExpireCookie(const std::string& cookie)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_mCookies.erase(cookie);
}

void CUserSessionCookiesMap::ScheduleCleanupTask(IScheduler* scheduler)
{
    if (scheduler)
        scheduler->Schedule(CLEANUP_PERIOD, "cookies cleanup", m_pTask, nullptr, nullptr, nullptr, 0);
}

void CUserSessionCookiesMap::RemoveTasks(IScheduler* scheduler)
{
    if (scheduler)
        scheduler->RemoveTask(m_pTask, nullptr);
}

void CUserSessionCookiesMap::TimeToFindExpiredCookies(IScheduler*, void*, int, bool& reschedule)
{
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        unsigned long long now = m_pClock->GetTimestamp();
        for (auto it = m_mCookies.begin(); it != m_mCookies.end();)
        {
            if (IsStale(it->second.m_ullLastUse, now))
                it = m_mCookies.erase(it);
            else
                ++it;
        }
    }
    reschedule = true;
}

int CUserSessionCookiesMap::GetNumCookies()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mCookies.size());
}
