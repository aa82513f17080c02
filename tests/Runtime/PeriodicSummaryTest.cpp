/*
 * Feeds packet sizes and period ends to a traffic summary and compares its six counters. Count
 * adds to the totals and to the current period, and HandlePeriodComplete moves the current period
 * into the last one and starts again from zero. Totals carry on across periods until Reset.
 */
#include "Runtime/PeriodicSummary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// The order of the fields matters, as the tables fill them by position: totals, current period,
// last period, with bytes before packets.
struct SExpected
{
    unsigned long long m_ullTotalBytes, m_ullTotalPackets;
    int m_iCurrentBytes, m_iCurrentPackets, m_iLastBytes, m_iLastPackets;
};

void ExpectCounters(const SExpected& e, const CPeriodicSummary& s, const std::string& name)
{
    EXPECT_EQ(e.m_ullTotalBytes, s.m_ullTotalBytes) << name;
    EXPECT_EQ(e.m_ullTotalPackets, s.m_ullTotalPackets) << name;
    EXPECT_EQ(e.m_iCurrentBytes, s.m_iCurrentPeriodBytes) << name;
    EXPECT_EQ(e.m_iCurrentPackets, s.m_iCurrentPeriodPackets) << name;
    EXPECT_EQ(e.m_iLastBytes, s.m_iLastPeriodBytes) << name;
    EXPECT_EQ(e.m_iLastPackets, s.m_iLastPeriodPackets) << name;
}

// Each step is a packet size, or -1 for the end of a period.
TEST(PeriodicSummary, CountsAndPeriods)
{
    struct SCase
    {
        const char* m_pszName;
        std::vector<int> m_vecSteps;
        SExpected m_eExpected;
    };
    const SCase cases[] = {
        {"new", {}, {0, 0, 0, 0, 0, 0}},
        {"two packets, period, one packet", {100, 100, -1, 10}, {210, 3, 10, 1, 200, 2}},
        {"empty period clears the last one", {100, -1, -1}, {100, 1, 0, 0, 0, 0}},
        {"last period is the latest complete one", {5, -1, 7, 8, -1, 1}, {21, 4, 1, 1, 15, 2}},
        {"zero-byte packets count", {0, 0, -1}, {0, 2, 0, 0, 0, 2}},
    };
    for (const SCase& c : cases)
    {
        CPeriodicSummary summary;
        for (int step : c.m_vecSteps)
        {
            // Zero is a valid packet size, so only negative steps end a period. For 100, 100, -1,
            // 10 the last period gets 200 bytes in 2 packets, the current one holds 10 in 1, and
            // the totals are 210 and 3.
            if (step < 0)
                summary.HandlePeriodComplete();
            else
                summary.Count(step);
        }
        ExpectCounters(c.m_eExpected, summary, c.m_pszName);
    }
}

TEST(PeriodicSummary, SumAndReset)
{
    CPeriodicSummary a, b, sum;
    a.Count(100);
    a.HandlePeriodComplete();
    a.Count(40);
    b.Count(7);
    b.Count(3);
    b.HandlePeriodComplete();
    // The second period is empty and replaces b's last period of 10 bytes with 0. The last period
    // of the sum, 100 bytes in 1 packet, therefore comes from a alone.
    b.HandlePeriodComplete();
    b.Count(1);
    sum += a;
    sum += b;
    ExpectCounters({151, 5, 41, 2, 100, 1}, sum, "sum");
    ExpectCounters({140, 2, 40, 1, 100, 1}, a, "the added summary is unchanged");

    sum.Reset();
    ExpectCounters({0, 0, 0, 0, 0, 0}, sum, "reset");
}

TEST(PeriodicSummary, TotalsGoBeyond32Bits)
{
    CPeriodicSummary summary;
    for (int i = 0; i < 3; ++i)
    {
        // One such packet fits a 32-bit int but two do not, so the period ends after each. The
        // total of 6000000000 needs more than 32 bits.
        summary.Count(2000000000);
        summary.HandlePeriodComplete();
    }
    EXPECT_EQ(6000000000ULL, summary.m_ullTotalBytes);
    EXPECT_EQ(2000000000, summary.m_iLastPeriodBytes);
}

}  // namespace
