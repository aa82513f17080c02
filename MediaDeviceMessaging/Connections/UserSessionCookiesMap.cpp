#include "Connections/UserSessionCookiesMap.h"

#include <algorithm>
#include <cstdint>

#include "Connections/ISessionCookieUsers.h"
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

void CUserSessionCookiesMap::SetSessionCookieUsers(ISessionCookieUsers* users) { m_pscuUsers = users; }

void CUserSessionCookiesMap::TellEnded(const std::vector<std::string>& cookies)
{
    ISessionCookieUsers* users = m_pscuUsers.load();
    if (users && !cookies.empty())
        users->SessionCookiesEnded(cookies);
}

bool CUserSessionCookiesMap::RevalidateCookie(const std::string& cookie, std::wstring& user)
{
    std::wstring name;
    bool fresh;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        auto it = m_mCookies.find(cookie);
        if (it == m_mCookies.end())
            return false;
        unsigned long long now = m_pClock->GetTimestamp();
        fresh = !IsStale(it->second.m_ullLastUse, now);
        if (fresh)
        {
            it->second.m_ullLastUse = now;
            name = it->second.m_wsUserName;
        }
        else
            m_mCookies.erase(it);
    }
    if (!fresh)
    {
        TellEnded({cookie});
        return false;
    }
    // The user is asked without the map's lock: the tables have locks of their own.
    ISessionCookieUsers* users = m_pscuUsers.load();
    bool known = !users || users->IsSessionUserKnown(name);
    bool present;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        auto it = m_mCookies.find(cookie);
        present = it != m_mCookies.end() && it->second.m_wsUserName == name;
        if (present && !known)
            m_mCookies.erase(it);
    }
    if (!present)
        return false;
    if (!known)
    {
        TellEnded({cookie});
        return false;
    }
    user = name;
    return true;
}

void CUserSessionCookiesMap::ExpireCookie(const std::string& cookie)
{
    bool removed;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        removed = m_mCookies.erase(cookie) > 0;
    }
    if (removed)
        TellEnded({cookie});
}

int CUserSessionCookiesMap::ExpireUserCookies(const std::vector<std::wstring>& users)
{
    std::vector<std::string> ended;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (auto it = m_mCookies.begin(); it != m_mCookies.end();)
        {
            if (std::find(users.begin(), users.end(), it->second.m_wsUserName) != users.end())
            {
                ended.push_back(it->first);
                it = m_mCookies.erase(it);
            }
            else
                ++it;
        }
    }
    TellEnded(ended);
    return static_cast<int>(ended.size());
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
    std::vector<std::string> ended;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        unsigned long long now = m_pClock->GetTimestamp();
        for (auto it = m_mCookies.begin(); it != m_mCookies.end();)
        {
            if (IsStale(it->second.m_ullLastUse, now))
            {
                ended.push_back(it->first);
                it = m_mCookies.erase(it);
            }
            else
                ++it;
        }
    }
    TellEnded(ended);
    reschedule = true;
}

int CUserSessionCookiesMap::GetNumCookies()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mCookies.size());
}
