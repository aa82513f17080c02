/*
 * Keeps the live sessions in one map behind one mutex. A cookie enters with the current time, each
 * successful revalidation moves that time forward, and a stale entry leaves at its next
 * revalidation or in the periodic cleanup, whichever comes first. Both apply the same limit, so a
 * stale cookie is refused whether or not the cleanup has reached it. The scheduler is handed the
 * address of a member, so the map must outlive the scheduled task.
 */
#include "ServerAdminWebExtension/SessionCookiesMap.h"

#include "Runtime/CharacterEncodings.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Randomizer.h"
#include "Runtime/Scheduler.h"
#include "Runtime/SystemClock.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
}

CSessionCookiesMap::CSessionCookiesMap(IClock* clock)
    : m_stmCleanup(this, &CSessionCookiesMap::TimeToFindExpiredCookies), m_pClock(clock ? clock : CSystemClock::Get())
{
}

void CSessionCookiesMap::SetClock(IClock* clock)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_pClock = clock ? clock : CSystemClock::Get();
}

CSessionCookiesMap::~CSessionCookiesMap()
{
}

// Callers hold m_meExclusion, because SetClock may replace m_pClock from another thread.
unsigned long long CSessionCookiesMap::Now() const
{
    return m_pClock->GetTimestamp();
}

bool CSessionCookiesMap::CreateCookie(std::string& cookie)
{
    cookie.clear();
    unsigned char bytes[COOKIE_BYTES];
    if (!mu::GetSecureRandomBytes(bytes, sizeof(bytes)))
        return false;
    // 16 bytes make at most 24 Base64 characters, so the buffer has room to spare.
    char text[64];
    unsigned length = mu::base64_encode(bytes, sizeof(bytes), text, sizeof(text));
    cookie.assign(text, length);
    // Taken this late because the steps above touch nothing shared.
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_mapCookies.emplace(cookie, Now());
    return true;
}

bool CSessionCookiesMap::RevalidateCookie(const std::string& cookie)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto found = m_mapCookies.find(cookie);
    if (found == m_mapCookies.end())
        return false;
    unsigned long long now = Now();
    // Last used at 1,000,000,000, a cookie is renewed at 1,599,999,999 and removed at
    // 1,600,000,000. Adding to the stored time, not subtracting it from now, avoids an unsigned
    // wrap when a newly set clock reads earlier.
    if (now >= found->second + IDLE_LIMIT)
    {
        m_mapCookies.erase(found);
        return false;
    }
    found->second = now;
    return true;
}

void CSessionCookiesMap::ExpireCookie(const std::string& cookie)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_mapCookies.erase(cookie);
}

int CSessionCookiesMap::ExpireOtherCookies(const std::string& kept)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    int ended = 0;
    for (auto it = m_mapCookies.begin(); it != m_mapCookies.end();)
    {
        // A kept value that is not in the map ends every session.
        if (it->first != kept)
        {
            it = m_mapCookies.erase(it);
            ++ended;
        }
        else
            ++it;
    }
    return ended;
}

int CSessionCookiesMap::GetNumCookies()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mapCookies.size());
}

void CSessionCookiesMap::ScheduleCleanupTask(IScheduler* scheduler)
{
    if (scheduler)
        scheduler->Schedule(CLEANUP_PERIOD, "cookies cleanup", &m_stmCleanup, nullptr, nullptr, nullptr, 0);
}

void CSessionCookiesMap::RemoveTasks(IScheduler* scheduler)
{
    if (scheduler)
        scheduler->RemoveTask(&m_stmCleanup, nullptr);
}

void CSessionCookiesMap::TimeToFindExpiredCookies(IScheduler*, void*, int, bool& reschedule)
{
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        unsigned long long now = Now();
        for (auto it = m_mapCookies.begin(); it != m_mapCookies.end();)
        {
            if (now >= it->second + IDLE_LIMIT)
                it = m_mapCookies.erase(it);
            else
                ++it;
        }
    }
    reschedule = true;
}
