#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Runtime/Scheduler.h"
#include "Runtime/SettableClock.h"
#include "ServerAdminWebExtension/SessionCookiesMap.h"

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
    CSettableClock clock;
    CSessionCookiesMap map(&clock);
    std::string cookie;
    ASSERT_TRUE(map.CreateCookie(cookie));
    clock.Advance(599000000LL);
    EXPECT_TRUE(map.RevalidateCookie(cookie));
    clock.Advance(599000000LL);
    EXPECT_TRUE(map.RevalidateCookie(cookie));
    clock.Advance(600000000LL);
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
    CSettableClock clock;
    CSessionCookiesMap map(&clock);
    std::string old;
    std::string fresh;
    ASSERT_TRUE(map.CreateCookie(old));
    clock.Advance(300000000LL);
    ASSERT_TRUE(map.CreateCookie(fresh));
    clock.Advance(300000000LL);
    bool reschedule = false;
    map.TimeToFindExpiredCookies(nullptr, nullptr, 0, reschedule);
    EXPECT_TRUE(reschedule);
    EXPECT_EQ(1, map.GetNumCookies());
    EXPECT_TRUE(map.RevalidateCookie(fresh));
    EXPECT_FALSE(map.RevalidateCookie(old));
}

// A new administrator password ends every session but the one that set it.
TEST(SessionCookiesMap, OtherCookiesEndButTheKeptOne)
{
    CSessionCookiesMap map;
    std::string kept;
    std::string first;
    std::string second;
    ASSERT_TRUE(map.CreateCookie(first));
    ASSERT_TRUE(map.CreateCookie(kept));
    ASSERT_TRUE(map.CreateCookie(second));
    EXPECT_EQ(2, map.ExpireOtherCookies(kept));
    EXPECT_TRUE(map.RevalidateCookie(kept));
    EXPECT_FALSE(map.RevalidateCookie(first));
    EXPECT_FALSE(map.RevalidateCookie(second));
    // Without a session of its own (an empty cookie) every session ends.
    EXPECT_EQ(1, map.ExpireOtherCookies(""));
    EXPECT_EQ(0, map.GetNumCookies());
}
