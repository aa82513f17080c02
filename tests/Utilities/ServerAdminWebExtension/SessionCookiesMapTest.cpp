#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Runtime/Scheduler.h"
#include "ServerAdminWebExtension/SessionCookiesMap.h"

namespace
{

unsigned long long s_ullNow = 1000000000ULL;
unsigned long long TestClock()
{
    return s_ullNow;
}

} // namespace

// Cookies are 128 random bits in Base64 (24 characters, "==" at the end), never the same.
TEST(SessionCookiesMap, CookiesAre128RandomBitsInBase64)
{
    CSessionCookiesMap map;
    std::set<std::string> made;
    for (int i = 0; i < 50; ++i)
    {
        std::string cookie;
        ASSERT_TRUE(map.CreateCookie(cookie));
        EXPECT_EQ(24u, cookie.size());
        EXPECT_EQ("==", cookie.substr(22));
        made.insert(cookie);
    }
    EXPECT_EQ(50u, made.size());
    EXPECT_EQ(50, map.GetNumCookies());
}

// A cookie used 599 s after its last use stays and restarts its time; at 600 s it is refused
// and removed; an expired cookie is refused at once.
TEST(SessionCookiesMap, ACookieLivesWhileUsedWithin600Seconds)
{
    CSessionCookiesMap map;
    map.SetClock(TestClock);
    std::string cookie;
    ASSERT_TRUE(map.CreateCookie(cookie));
    s_ullNow += 599000000ULL;
    EXPECT_TRUE(map.RevalidateCookie(cookie));
    s_ullNow += 599000000ULL;
    EXPECT_TRUE(map.RevalidateCookie(cookie));
    s_ullNow += 600000000ULL;
    EXPECT_FALSE(map.RevalidateCookie(cookie));
    EXPECT_EQ(0, map.GetNumCookies());
    EXPECT_FALSE(map.RevalidateCookie("nonsense"));

    std::string other;
    ASSERT_TRUE(map.CreateCookie(other));
    map.ExpireCookie(other);
    EXPECT_FALSE(map.RevalidateCookie(other));
}

// The clean-up removes exactly the cookies idle for 600 s or more and asks to run again.
TEST(SessionCookiesMap, TheCleanupRemovesIdleCookies)
{
    CSessionCookiesMap map;
    map.SetClock(TestClock);
    std::string old;
    std::string fresh;
    ASSERT_TRUE(map.CreateCookie(old));
    s_ullNow += 300000000ULL;
    ASSERT_TRUE(map.CreateCookie(fresh));
    s_ullNow += 300000000ULL;
    bool reschedule = false;
    map.TimeToFindExpiredCookies(nullptr, nullptr, 0, reschedule);
    EXPECT_TRUE(reschedule);
    EXPECT_EQ(1, map.GetNumCookies());
    EXPECT_TRUE(map.RevalidateCookie(fresh));
    EXPECT_FALSE(map.RevalidateCookie(old));
}
