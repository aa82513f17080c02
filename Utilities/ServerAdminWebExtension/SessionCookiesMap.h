#pragma once

// The administrator's session cookies: each maps to its last use (microseconds of the
// monotonic clock). A cookie dies when it goes unused for IDLE_LIMIT, at logout, and with the
// process. A cookie is 16 bytes (128 bits) from the secure generator in Base64.

#include <map>
#include <string>

#include "Runtime/MutualExclusion.h"
#include "Runtime/ScheduledTaskMethod.h"

class IClock;
class IScheduler;

class CSessionCookiesMap
{
public:
    static const unsigned long long IDLE_LIMIT = 600000000ULL;
    static const long long CLEANUP_PERIOD = 60000000LL;
    static const int COOKIE_BYTES = 16;

    // Cookies age on the clock (the system's when null), which outlives the map.
    explicit CSessionCookiesMap(IClock* clock = nullptr);
    ~CSessionCookiesMap();

    CSessionCookiesMap(const CSessionCookiesMap&) = delete;
    CSessionCookiesMap& operator=(const CSessionCookiesMap&) = delete;

    // Another clock from now on (the system's when null).
    void SetClock(IClock* clock);

    // A new cookie, kept with its last use = now. False (cookie empty) when the secure
    // generator could not be read.
    bool CreateCookie(std::string& cookie);
    // Present and used less than IDLE_LIMIT ago: its last use becomes now, true. Present but
    // idle for IDLE_LIMIT or more: removed, false. Absent: false.
    bool RevalidateCookie(const std::string& cookie);
    void ExpireCookie(const std::string& cookie);
    // Every cookie but the kept one ends (the administrator password changed); the number
    // that did.
    int ExpireOtherCookies(const std::string& kept);
    int GetNumCookies();

    // The task "cookies cleanup" every CLEANUP_PERIOD on the scheduler, and its removal.
    void ScheduleCleanupTask(IScheduler* scheduler);
    void RemoveTasks(IScheduler* scheduler);
    // Removes every cookie idle for IDLE_LIMIT or more; asks to run again.
    void TimeToFindExpiredCookies(IScheduler* scheduler, void* context, int id, bool& reschedule);

private:
    unsigned long long Now() const;

    std::map<std::string, unsigned long long> m_mapCookies;
    CMutualExclusion m_meExclusion;
    CScheduledTaskMethod<CSessionCookiesMap> m_stmCleanup;
    IClock* m_pClock;
};
