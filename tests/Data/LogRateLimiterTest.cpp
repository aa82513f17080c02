// The rate limiter of peer-caused log records: per source and in total per period, the
// counts of held-back records, the bounded source table, and the cut of peers' texts.
#include "Data/LogRateLimiter.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
const unsigned long long SECOND = 1000000ULL;

// How many of count records for the source pass at now.
int Passed(CLogRateLimiter& limiter, const std::string& source, int count, unsigned long long now)
{
    int passed = 0;
    for (int i = 0; i < count; ++i)
    {
        unsigned int suppressed = 0;
        if (limiter.Allow(source, now, suppressed))
            ++passed;
    }
    return passed;
}
} // namespace

TEST(LogRateLimiter, EachSourceHasItsOwnShareOfAPeriod)
{
    CLogRateLimiter limiter(3, 100, 60 * SECOND, 16);
    EXPECT_EQ(3, Passed(limiter, "10.0.0.1", 50, 0));
    EXPECT_EQ(3, Passed(limiter, "10.0.0.2", 50, SECOND));
    // Still in the period: nothing more.
    EXPECT_EQ(0, Passed(limiter, "10.0.0.1", 5, 59 * SECOND));
    // A new period: the next record carries the count of what was held back.
    unsigned int suppressed = 0;
    ASSERT_TRUE(limiter.Allow("10.0.0.1", 60 * SECOND, suppressed));
    EXPECT_EQ(52u, suppressed);
    ASSERT_TRUE(limiter.Allow("10.0.0.1", 60 * SECOND, suppressed));
    EXPECT_EQ(0u, suppressed);
}

TEST(LogRateLimiter, TheTotalBoundsManySources)
{
    CLogRateLimiter limiter(3, 10, 60 * SECOND, 1000);
    int passed = 0;
    for (int source = 0; source < 100; ++source)
        passed += Passed(limiter, "10.0.1." + std::to_string(source), 3, SECOND);
    EXPECT_EQ(10, passed);
    unsigned long long count = 0;
    ASSERT_TRUE(limiter.CollectSuppressed(2 * SECOND, count));
    EXPECT_EQ(290u, count);
    // Collected counts are not reported again, and a collection comes once a period at most.
    EXPECT_EQ(0, Passed(limiter, "10.0.1.0", 1, 3 * SECOND));
    EXPECT_FALSE(limiter.CollectSuppressed(30 * SECOND, count));
    EXPECT_EQ(0u, count);
    ASSERT_TRUE(limiter.CollectSuppressed(62 * SECOND, count));
    EXPECT_EQ(1u, count);
    unsigned int suppressed = 0;
    ASSERT_TRUE(limiter.Allow("10.0.1.0", 62 * SECOND, suppressed));
    EXPECT_EQ(0u, suppressed);
}

// Addresses that keep changing (a spoofed flood) share one entry once the table is full;
// entries whose period passed make room again, and nothing held back is lost.
TEST(LogRateLimiter, AFullSourceTableSharesOneEntry)
{
    CLogRateLimiter limiter(2, 1000, 60 * SECOND, 4);
    for (int source = 0; source < 4; ++source)
        EXPECT_EQ(2, Passed(limiter, "a" + std::to_string(source), 3, 0));
    int passed = 0;
    for (int source = 4; source < 40; ++source)
        passed += Passed(limiter, "a" + std::to_string(source), 1, SECOND);
    EXPECT_EQ(2, passed);
    unsigned long long count = 0;
    ASSERT_TRUE(limiter.CollectSuppressed(2 * SECOND, count));
    EXPECT_EQ(4u + 34u, count);
    // After the period a new source finds room.
    EXPECT_EQ(2, Passed(limiter, "b", 2, 61 * SECOND));
}

TEST(LogRateLimiter, PeerTextsAreCutAndMadePrintable)
{
    struct SCase
    {
        std::string m_sText;
        size_t m_stMax;
        std::string m_sShown;
    };
    const SCase cases[] = {
        {"connect", 64, "connect"},
        {std::string(4 * 1024 * 1024, 'A'), 64, std::string(64, 'A') + "..."},
        {"abcdef", 3, "abc..."},
        {"abc", 3, "abc"},
        {"a\r\nb\x01", 64, "a??b?"},
        // A UTF-8 sequence is kept whole or not at all; a broken one becomes '?'.
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9..."},
        {"\xC3(x", 64, "?(x"},
        {"\xE2\x82", 64, "??"},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(c.m_sShown, CLogRateLimiter::PeerText(c.m_sText, c.m_stMax)) << c.m_sText.substr(0, 16);
}
