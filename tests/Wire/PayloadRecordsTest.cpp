/*
 * Checks two wire records through their public fields and their text output. The feedback tests
 * build a record, merge a second one into it and compare the result field by field, so each case
 * shows whether the merge accumulates or replaces. Times are in microseconds, which makes the
 * 120-second merge window 120000000 units. The battery test runs a table of flag and voltage pairs
 * through the report text.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "Wire/BatteryStatusReport.h"
#include "Wire/RTMediaFeedbackReport.h"

namespace
{
SRTMediaFeedbackReport Feedback(unsigned flags, unsigned arrived, unsigned missing, unsigned highest,
                                long long first, long long last, unsigned long long bytes)
{
    SRTMediaFeedbackReport report;
    report.m_uiFlags = flags;
    report.m_uiPacketsArrived = arrived;
    report.m_uiPacketsMissing = missing;
    report.m_uiHighestValue = highest;
    report.m_llFirstTime = first;
    report.m_llLastTime = last;
    report.m_ullDataBytes = bytes;
    return report;
}

// Uses EXPECT rather than ASSERT, so one run lists each field that differs.
void ExpectReport(const SRTMediaFeedbackReport& r, unsigned flags, unsigned arrived, unsigned missing,
                  unsigned highest, long long first, long long last, unsigned long long bytes)
{
    EXPECT_EQ(flags, r.m_uiFlags);
    EXPECT_EQ(arrived, r.m_uiPacketsArrived);
    EXPECT_EQ(missing, r.m_uiPacketsMissing);
    EXPECT_EQ(highest, r.m_uiHighestValue);
    EXPECT_EQ(first, r.m_llFirstTime);
    EXPECT_EQ(last, r.m_llLastTime);
    EXPECT_EQ(bytes, r.m_ullDataBytes);
}
} // namespace

TEST(RTMediaFeedbackReport, MergeIntoEmptyAdoptsTimesAndKeepsFlags)
{
    // With nothing arrived and both times zero, the receiver takes the incoming times but keeps
    // its own flags; its counts still add, as in 3 + 2 = 5 missing.
    SRTMediaFeedbackReport report = Feedback(0x5, 0, 3, 1, 0, 0, 10);
    report.MergeWith(Feedback(0x9, 20, 2, 77, 1000, 5000, 900));
    ExpectReport(report, 0x5, 20, 5, 77, 1000, 5000, 910);
}

TEST(RTMediaFeedbackReport, MergeAccumulatesWithinTheWindow)
{
    SRTMediaFeedbackReport report = Feedback(1, 10, 1, 500, 1000000, 2000000, 100);
    // A later report inside the 120 seconds: counts add up, the larger highest value and
    // the later last time are kept.
    report.MergeWith(Feedback(2, 5, 2, 400, 1500000, 3000000, 50));
    ExpectReport(report, 1, 15, 3, 500, 1000000, 3000000, 150);
    // The incoming last time of 2500000 is older than the stored 3000000, so only the highest
    // value moves.
    report.MergeWith(Feedback(2, 1, 0, 900, 1000000, 2500000, 1));
    ExpectReport(report, 1, 16, 3, 900, 1000000, 3000000, 151);
    // Exactly 120 seconds after the first time still merges.
    report.MergeWith(Feedback(2, 1, 0, 0, 1000000, 121000000, 1));
    ExpectReport(report, 1, 17, 3, 900, 1000000, 121000000, 152);
}

TEST(RTMediaFeedbackReport, MergeReplacesOnEarlierStartOrLateEnd)
{
    SRTMediaFeedbackReport report = Feedback(1, 10, 1, 500, 1000000, 2000000, 100);
    // Starting one microsecond before the stored first time is enough to replace the whole record,
    // flags included.
    report.MergeWith(Feedback(7, 3, 4, 5, 999999, 1000000, 6));
    ExpectReport(report, 7, 3, 4, 5, 999999, 1000000, 6);

    report = Feedback(1, 10, 1, 500, 1000000, 2000000, 100);
    // 121000001 - 1000000 is 120000001, one past the window.
    report.MergeWith(Feedback(8, 3, 4, 5, 1000000, 121000001, 6));
    ExpectReport(report, 8, 3, 4, 5, 1000000, 121000001, 6);
}

TEST(RTMediaFeedbackReport, MergeOfExtremeTimesFromAPeerIsSafe)
{
    SRTMediaFeedbackReport report = Feedback(1, 10, 0, 0, LLONG_MIN, LLONG_MIN, 0);
    // The span from LLONG_MIN to LLONG_MAX does not fit in a signed 64-bit value, so a plain
    // subtraction would overflow here.
    report.MergeWith(Feedback(2, 1, 0, 0, LLONG_MIN, LLONG_MAX, 0));
    EXPECT_EQ(2u, report.m_uiFlags); // ends far beyond the window: replaced
    report = Feedback(1, 10, 0, 0, LLONG_MAX, LLONG_MAX, 0);
    // Here adding the window to the first time would overflow instead; the span is zero, so the
    // counts must add up.
    report.MergeWith(Feedback(2, 1, 0, 0, LLONG_MAX, LLONG_MAX, 0));
    EXPECT_EQ(11u, report.m_uiPacketsArrived);
    char line[128];
    EXPECT_GT(report.DiagnosticInformation(line, sizeof(line)), 0);
}

TEST(RTMediaFeedbackReport, ResetAndDiagnosticLine)
{
    SRTMediaFeedbackReport report = Feedback(1, 10, 2, 3, 1000000, 4500000, 5000);
    char line[128];
    int length = report.DiagnosticInformation(line, sizeof(line));
    // The span of 3500000 is cut to whole seconds, not rounded.
    EXPECT_STREQ("#arrived: 10 ; #missing: 2 ; data: 5000 bytes ; tspan: 3 seconds\r\n", line);
    EXPECT_EQ(static_cast<int>(std::string(line).size()), length);
    // A short buffer is cut and the full length still reported.
    char small[8];
    EXPECT_EQ(length, report.DiagnosticInformation(small, sizeof(small)));
    // Eight bytes hold seven characters and the terminator.
    EXPECT_STREQ("#arrive", small);
    report.Reset();
    ExpectReport(report, 0, 0, 0, 0, 0, 0, 0);
}

TEST(BatteryStatusReport, ReportTexts)
{
    struct
    {
        unsigned flags;
        double voltage;
        const char* text;
    } cases[] = {
        {0x19, 3.7, "Full"}, {0x9, 3.7, "Charging"}, {0x1, 3.7, "3.70v"}, {0x5, 12.345, "12.35v"},
        {0x4, 3.7, "Unknown"}, {0, 0, "Unknown"},
    };
    for (const auto& c : cases)
    {
        SBatteryStatusReport report;
        report.m_uiFlags = c.flags;
        report.m_dVoltage = c.voltage;
        char text[32];
        EXPECT_EQ(static_cast<int>(std::string(c.text).size()), report.Report(text, sizeof(text)));
        EXPECT_STREQ(c.text, text) << "flags " << c.flags;
    }
}
