#pragma once

// The session cookies ("usid") of users who logged in through the login form: cookie value
// to user name and last use. A cookie left unused for 10 minutes is refused and removed; a
// clean-up task removes stale cookies every minute. Kept in memory only. Every cookie that
// ends, however it ends, is told to the users' observer, outside the map's lock.

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "Runtime/MutualExclusion.h"
#include "Runtime/ScheduledTaskMethod.h"

class IClock;
class IScheduler;
class ISessionCookieUsers;

struct SUserSessionCredentials
{
    unsigned long long m_ullLastUse = 0; // microseconds of the monotonic clock
    std::wstring m_wsUserName;
};

class CUserSessionCookiesMap
{
public:
    static const unsigned long long IDLE_LIMIT = 600000000ULL;     // microseconds
    static const long long CLEANUP_PERIOD = 60000000LL;            // microseconds

    // Cookies age on the clock (the system's when null), which outlives the map.
    explicit CUserSessionCookiesMap(IClock* clock = nullptr);
    virtual ~CUserSessionCookiesMap();

    CUserSessionCookiesMap(const CUserSessionCookiesMap&) = delete;
    CUserSessionCookiesMap& operator=(const CUserSessionCookiesMap&) = delete;

    // A new cookie value (16 secret random bytes as 24 Base64 characters) for the user; a
    // value that is already in the map is drawn again.
    void CreateCookie(std::string& cookie, const std::wstring& user);
    // Whether cookies' users are still known, and where ended cookies are told; null: every
    // user is known and nobody is told. The observer outlives the map's use.
    void SetSessionCookieUsers(ISessionCookieUsers* users);
    // The user of a known, fresh cookie whose user is still known (its last use becomes now);
    // false otherwise, and a stale cookie or one of an unknown user is removed.
    bool RevalidateCookie(const std::string& cookie, std::wstring& user);
    void ExpireCookie(const std::string& cookie);
    // Every cookie of those users ends; the number that did.
    int ExpireUserCookies(const std::vector<std::wstring>& users);
    // "cookies cleanup" every 60 seconds on the scheduler.
    void ScheduleCleanupTask(IScheduler* scheduler);
    void RemoveTasks(IScheduler* scheduler);
    void TimeToFindExpiredCookies(IScheduler* scheduler, void* context, int id, bool& reschedule);
    int GetNumCookies();

protected:
    // One candidate cookie value; tests make values repeat.
    virtual void MakeCookieValue(std::string& cookie);

private:
    static bool IsStale(unsigned long long lastUse, unsigned long long now);
    void TellEnded(const std::vector<std::string>& cookies);

    std::map<std::string, SUserSessionCredentials> m_mCookies;
    CMutualExclusion m_meExclusion;
    CScheduledTaskMethod<CUserSessionCookiesMap>* m_pTask;
    IClock* m_pClock;
    std::atomic<ISessionCookieUsers*> m_pscuUsers{nullptr};
};
