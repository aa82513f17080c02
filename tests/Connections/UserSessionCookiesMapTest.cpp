#include "Connections/UserSessionCookiesMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Connections/ISessionCookieUsers.h"
#include "Runtime/Scheduler.h"
#include "Runtime/SettableClock.h"
#include "Runtime/Sticky.h"

namespace
{
const unsigned long long MINUTE = 60000000ULL;

bool IsBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// 128 secret bits each.
TEST(UserSessionCookiesMap, NewCookiesAreTwentyFourBase64CharactersAndDistinct)
{
    CUserSessionCookiesMap map;
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i)
    {
        std::string cookie;
        map.CreateCookie(cookie, L"user" + std::to_wstring(i));
        ASSERT_EQ(24u, cookie.size()) << cookie;
        EXPECT_EQ("==", cookie.substr(22)) << cookie;
        for (size_t k = 0; k < 22; ++k)
            EXPECT_TRUE(IsBase64Char(cookie[k])) << cookie;
        EXPECT_TRUE(seen.insert(cookie).second) << "repeated " << cookie;
    }
    EXPECT_EQ(200, map.GetNumCookies());
    // Each cookie names its own user.
    for (const std::string& cookie : seen)
    {
        std::wstring user;
        EXPECT_TRUE(map.RevalidateCookie(cookie, user));
        EXPECT_EQ(0u, user.rfind(L"user", 0));
    }
}

namespace
{
// Hands out the listed values in turn.
class CRepeatingCookiesMap : public CUserSessionCookiesMap
{
public:
    std::vector<std::string> m_vValues;
    size_t m_nNext = 0;

protected:
    void MakeCookieValue(std::string& cookie) override { cookie = m_vValues.at(m_nNext++); }
};
} // namespace

// A value that is already some user's session is drawn again: the second user never gets the
// first user's cookie.
TEST(UserSessionCookiesMap, ARepeatedValueIsDrawnAgain)
{
    CRepeatingCookiesMap map;
    map.m_vValues = {"first", "first", "first", "second"};
    std::string alice;
    std::string bob;
    map.CreateCookie(alice, L"alice");
    map.CreateCookie(bob, L"bob");
    EXPECT_EQ("first", alice);
    EXPECT_EQ("second", bob);
    std::wstring user;
    ASSERT_TRUE(map.RevalidateCookie(alice, user));
    EXPECT_EQ(L"alice", user);
    ASSERT_TRUE(map.RevalidateCookie(bob, user));
    EXPECT_EQ(L"bob", user);
}

TEST(UserSessionCookiesMap, RevalidationByIdleTime)
{
    struct SCase
    {
        const char* m_pszName;
        unsigned long long m_ullAge;
        bool m_bValid;
    };
    const SCase cases[] = {
        {"just made", 0, true},
        {"9 minutes", 9 * MINUTE, true},
        {"a second short of 10 minutes", 10 * MINUTE - 1000000, true},
        {"10 minutes", 10 * MINUTE, false},
        {"11 minutes", 11 * MINUTE, false},
    };
    for (const SCase& c : cases)
    {
        CSettableClock clock;
        CUserSessionCookiesMap map(&clock);
        std::string cookie;
        map.CreateCookie(cookie, L"anna");
        clock.Advance(static_cast<long long>(c.m_ullAge));
        std::wstring user = L"before";
        EXPECT_EQ(c.m_bValid, map.RevalidateCookie(cookie, user)) << c.m_pszName;
        EXPECT_EQ(c.m_bValid ? L"anna" : L"before", user) << c.m_pszName;
        // A refused cookie is gone; a valid one stays.
        EXPECT_EQ(c.m_bValid ? 1 : 0, map.GetNumCookies()) << c.m_pszName;
    }
}

TEST(UserSessionCookiesMap, UseEveryNineMinutesKeepsTheCookie)
{
    CSettableClock clock;
    CUserSessionCookiesMap map(&clock);
    std::string cookie;
    map.CreateCookie(cookie, L"bob");
    std::wstring user;
    for (int i = 0; i < 5; ++i)
    {
        clock.Advance(static_cast<long long>(9 * MINUTE));
        ASSERT_TRUE(map.RevalidateCookie(cookie, user)) << "use " << i;
    }
    // Each use restarted the 10 minutes: a minute later it is still valid.
    clock.Advance(static_cast<long long>(MINUTE));
    EXPECT_TRUE(map.RevalidateCookie(cookie, user));
    EXPECT_EQ(L"bob", user);
}

TEST(UserSessionCookiesMap, LogoutRefusesTheCookieAtOnce)
{
    CUserSessionCookiesMap map;
    std::string first;
    std::string second;
    map.CreateCookie(first, L"one");
    map.CreateCookie(second, L"two");
    map.ExpireCookie(first);
    std::wstring user;
    EXPECT_FALSE(map.RevalidateCookie(first, user));
    EXPECT_TRUE(user.empty());
    EXPECT_TRUE(map.RevalidateCookie(second, user));
    EXPECT_EQ(L"two", user);
    map.ExpireCookie("unknown");
    EXPECT_FALSE(map.RevalidateCookie("", user));
    EXPECT_EQ(1, map.GetNumCookies());
}

TEST(UserSessionCookiesMap, CleanupTaskRemovesStaleCookiesEveryMinuteUntilRemoved)
{
    const long long minute = static_cast<long long>(MINUTE);
    CSettableClock clock;
    CScheduler* scheduler = new AutoDeleteThreadObjectImpl<CScheduler>(&clock);
    CStickyScope hold(scheduler);
    {
        CUserSessionCookiesMap map(&clock);
        std::string fresh;
        std::string stale;
        map.CreateCookie(stale, L"stale");
        clock.Advance(10 * minute);
        map.CreateCookie(fresh, L"fresh");
        map.ScheduleCleanupTask(scheduler);
        std::vector<char> queue(1024);
        scheduler->PrintQueue(queue.data(), int(queue.size()));
        EXPECT_NE(nullptr, std::strstr(queue.data(), "cookies cleanup")) << queue.data();

        clock.Advance(minute - 1);
        scheduler->Poll();
        EXPECT_EQ(2, map.GetNumCookies()) << "not yet due";
        clock.Advance(1);
        scheduler->Poll();
        EXPECT_EQ(1, map.GetNumCookies());
        std::wstring user;
        EXPECT_TRUE(map.RevalidateCookie(fresh, user));

        // Runs again every minute: the fresh cookie goes with the run at its 10 minutes.
        clock.Advance(9 * minute);
        scheduler->Poll();
        EXPECT_EQ(1, map.GetNumCookies()) << "9 minutes idle";
        clock.Advance(minute);
        scheduler->Poll();
        EXPECT_EQ(0, map.GetNumCookies());

        // Removed from the scheduler: no more runs.
        map.CreateCookie(stale, L"stale");
        map.RemoveTasks(scheduler);
        clock.Advance(11 * minute);
        scheduler->Poll();
        EXPECT_EQ(1, map.GetNumCookies());
    }
    // The map and its task are gone; the scheduler runs on without them.
    clock.Advance(2 * minute);
    scheduler->Poll();
    EXPECT_EQ(0, scheduler->CountPresentPendingTasks());
}

namespace
{
// The users the tables still hold, and the cookies the map said ended.
class CCookieUsersDouble : public ISessionCookieUsers
{
public:
    bool IsSessionUserKnown(const std::wstring& user) override { return m_setKnown.count(user) > 0; }
    void SessionCookiesEnded(const std::vector<std::string>& cookies) override
    {
        m_vEnded.insert(m_vEnded.end(), cookies.begin(), cookies.end());
    }

    std::set<std::wstring> m_setKnown{L"alice", L"bob"};
    std::vector<std::string> m_vEnded;
};
} // namespace

// Every cookie of the users ends at once, however many logins made them; other users' cookies
// stay, and the ended ones are told.
TEST(UserSessionCookiesMap, AUsersCookiesEndTogether)
{
    CCookieUsersDouble users;
    CUserSessionCookiesMap map;
    map.SetSessionCookieUsers(&users);
    std::string alice1;
    std::string alice2;
    std::string bob;
    std::string carol;
    map.CreateCookie(alice1, L"alice");
    map.CreateCookie(bob, L"bob");
    map.CreateCookie(alice2, L"alice");
    users.m_setKnown.insert(L"carol");
    map.CreateCookie(carol, L"carol");
    EXPECT_EQ(3, map.ExpireUserCookies({L"alice", L"carol"}));
    std::wstring user;
    EXPECT_FALSE(map.RevalidateCookie(alice1, user));
    EXPECT_FALSE(map.RevalidateCookie(alice2, user));
    EXPECT_FALSE(map.RevalidateCookie(carol, user));
    ASSERT_TRUE(map.RevalidateCookie(bob, user));
    EXPECT_EQ(L"bob", user);
    EXPECT_EQ((std::set<std::string>{alice1, alice2, carol}),
              std::set<std::string>(users.m_vEnded.begin(), users.m_vEnded.end()));
    EXPECT_EQ(3u, users.m_vEnded.size());
    EXPECT_EQ(0, map.ExpireUserCookies({L"alice"}));
    EXPECT_EQ(3u, users.m_vEnded.size()) << "nothing more ended";
}

// A cookie whose user the tables no longer hold is refused and removed, and stays refused
// when a user of that name comes back.
TEST(UserSessionCookiesMap, ACookieOfAUserNoLongerKnownIsRefused)
{
    CCookieUsersDouble users;
    CUserSessionCookiesMap map;
    map.SetSessionCookieUsers(&users);
    std::string alice;
    std::string bob;
    map.CreateCookie(alice, L"alice");
    map.CreateCookie(bob, L"bob");
    users.m_setKnown.erase(L"alice");
    std::wstring user = L"before";
    EXPECT_FALSE(map.RevalidateCookie(alice, user));
    EXPECT_EQ(L"before", user);
    EXPECT_EQ(std::vector<std::string>{alice}, users.m_vEnded);
    users.m_setKnown.insert(L"alice");
    EXPECT_FALSE(map.RevalidateCookie(alice, user));
    EXPECT_TRUE(map.RevalidateCookie(bob, user));
    EXPECT_EQ(1, map.GetNumCookies());
}

// However a cookie ends, its end is told once, and only an ended one.
TEST(UserSessionCookiesMap, EveryEndOfACookieIsTold)
{
    const long long minute = static_cast<long long>(MINUTE);
    const struct
    {
        const char* m_pszWay;
        void (*m_pfnEnd)(CUserSessionCookiesMap& map, CSettableClock& clock, CScheduler& scheduler,
                         CCookieUsersDouble& users, const std::string& cookie);
    } ways[] = {
        {"logout", [](CUserSessionCookiesMap& map, CSettableClock&, CScheduler&, CCookieUsersDouble&,
                      const std::string& cookie) { map.ExpireCookie(cookie); }},
        {"stale when shown", [](CUserSessionCookiesMap& map, CSettableClock& clock, CScheduler&, CCookieUsersDouble&,
                                const std::string& cookie) {
             clock.Advance(10 * minute);
             std::wstring user;
             map.RevalidateCookie(cookie, user);
         }},
        {"clean-up", [](CUserSessionCookiesMap& map, CSettableClock& clock, CScheduler& scheduler,
                        CCookieUsersDouble&, const std::string&) {
             map.ScheduleCleanupTask(&scheduler);
             clock.Advance(10 * minute);
             scheduler.Poll();
             map.RemoveTasks(&scheduler);
         }},
        {"user's change", [](CUserSessionCookiesMap& map, CSettableClock&, CScheduler&, CCookieUsersDouble&,
                             const std::string&) { map.ExpireUserCookies({L"alice"}); }},
        {"user gone", [](CUserSessionCookiesMap& map, CSettableClock&, CScheduler&, CCookieUsersDouble& users,
                         const std::string& cookie) {
             users.m_setKnown.clear();
             std::wstring user;
             map.RevalidateCookie(cookie, user);
         }},
    };
    for (const auto& way : ways)
    {
        SCOPED_TRACE(way.m_pszWay);
        CSettableClock clock;
        CScheduler* scheduler = new AutoDeleteThreadObjectImpl<CScheduler>(&clock);
        CStickyScope hold(scheduler);
        CCookieUsersDouble users;
        CUserSessionCookiesMap map(&clock);
        map.SetSessionCookieUsers(&users);
        std::string cookie;
        map.CreateCookie(cookie, L"alice");
        std::wstring user;
        ASSERT_TRUE(map.RevalidateCookie(cookie, user));
        EXPECT_TRUE(users.m_vEnded.empty());
        way.m_pfnEnd(map, clock, *scheduler, users, cookie);
        EXPECT_EQ(std::vector<std::string>{cookie}, users.m_vEnded);
        EXPECT_EQ(0, map.GetNumCookies());
        // An ended cookie is not told again.
        map.ExpireCookie(cookie);
        EXPECT_FALSE(map.RevalidateCookie(cookie, user));
        EXPECT_EQ(1u, users.m_vEnded.size());
    }
}

// Label "threads": UserSessionCookiesMapThreads.*
TEST(UserSessionCookiesMapThreads, ConcurrentUseKeepsEveryLiveCookie)
{
    CUserSessionCookiesMap map;
    std::vector<std::string> kept(4);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&, t] {
            std::wstring name = L"user" + std::to_wstring(t);
            map.CreateCookie(kept[size_t(t)], name);
            for (int i = 0; i < 300; ++i)
            {
                std::string cookie;
                map.CreateCookie(cookie, name);
                std::wstring user;
                if (!map.RevalidateCookie(cookie, user) || user != name)
                    ++failures;
                map.ExpireCookie(cookie);
                bool reschedule = false;
                if (i % 50 == 0)
                    map.TimeToFindExpiredCookies(nullptr, nullptr, 0, reschedule);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(4, map.GetNumCookies());
    for (int t = 0; t < 4; ++t)
    {
        std::wstring user;
        EXPECT_TRUE(map.RevalidateCookie(kept[size_t(t)], user));
        EXPECT_EQ(L"user" + std::to_wstring(t), user);
    }
}
} // namespace
