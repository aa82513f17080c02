/*
 * Checks calendar arithmetic on broken-down times and their text forms, from 1970 to past the year
 * 2400. Make builds the times and Text turns them into strings, which serve both for comparison
 * and for failure messages. Conversions to seconds are compared with fixed values and then day by
 * day with the C library. The later tests cover the fixed-width time texts, their parsing and the
 * wording of time spans, including refused input and short buffers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "Runtime/CalendarTime.h"

using mu::STimeComponents;

namespace
{

// Stores the fields as given, without a range check, so tests can build times such as month 13 or
// hour 24. The time of day defaults to midnight.
STimeComponents Make(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    STimeComponents t;
    t.m_iYear = year;
    t.m_iMonth = month;
    t.m_iDay = day;
    t.m_iHour = hour;
    t.m_iMinute = minute;
    t.m_iSecond = second;
    return t;
}

// The text holds only four digits of the year and two of the other fields, so two different times
// with oversized fields can look alike.
std::string Text(const STimeComponents& t)
{
    std::string s;
    mu::GetTimeComponentsAsString(t, s);
    return s;
}

// A time and its count of seconds since the start of 1970. The count is 64 bits wide because
// several cases lie beyond 2147483647.
struct SCalendarCase
{
    STimeComponents m_stTime;
    long long m_llSeconds;
};

// Values checked against the C library's timegm and an independent calendar.
const SCalendarCase s_aCalendarCases[] = {
    {Make(1970, 1, 1), 0},
    {Make(1970, 1, 1, 0, 0, 1), 1},
    {Make(1970, 12, 31, 23, 59, 59), 31535999},
    {Make(1972, 2, 29), 68169600},
    {Make(1999, 12, 31, 23, 59, 59), 946684799},
    {Make(2000, 2, 29), 951782400},
    {Make(2000, 3, 1), 951868800},
    {Make(2024, 2, 29, 12, 34, 56), 1709210096},
    {Make(2038, 1, 19, 3, 14, 7), 2147483647},
    {Make(2038, 1, 19, 3, 14, 8), 2147483648},
    {Make(2100, 2, 28), 4107456000},
    {Make(2100, 3, 1), 4107542400},
    {Make(2100, 12, 31, 23, 59, 59), 4133980799},
    {Make(2101, 1, 1), 4133980800},
    {Make(2106, 2, 7, 6, 28, 16), 4294967296},
    {Make(2400, 2, 29), 13574563200},
    {Make(2400, 3, 1), 13574649600},
    {Make(2400, 12, 31, 23, 59, 59), 13601087999},
};

// Runs its test once per table row, so a failing date is reported on its own and does not hide the
// others.
class CalendarRoundTrip : public ::testing::TestWithParam<SCalendarCase>
{
};

TEST_P(CalendarRoundTrip, FieldsToSecondsAndBack)
{
    const SCalendarCase& c = GetParam();
    // The table covers both leap rules: 2400 has a 29 February, while in 2100 the step from 28
    // February to 1 March is 4107542400 - 4107456000 = 86400, a single day.
    EXPECT_EQ(c.m_stTime.GetStandardTimeValue(), c.m_llSeconds) << Text(c.m_stTime);

    STimeComponents back;
    back.FromStandardTimeValue(c.m_llSeconds);
    EXPECT_EQ(Text(back), Text(c.m_stTime));
    // The texts above give a readable message; this comparison also tests the equality operator
    // itself.
    EXPECT_TRUE(back == c.m_stTime);
}

INSTANTIATE_TEST_SUITE_P(Dates, CalendarRoundTrip, ::testing::ValuesIn(s_aCalendarCases));

TEST(CalendarTime, EveryDayAgreesWithTheCLibraryThrough2401)
{
    // One reading per day at 12:34:56 from 1970 to past 2400: both directions, both leap rules.
    for (long long seconds = 45296; seconds < 13633000000LL; seconds += 86400)
    {
        // Most of the loop lies beyond the 32-bit range, so this comparison needs a 64-bit time_t.
        time_t value = static_cast<time_t>(seconds);
        tm fields{};
        // ASSERT is used throughout the loop, so that one wrong rule stops at its first day
        // instead of reporting thousands of them.
        ASSERT_NE(gmtime_r(&value, &fields), nullptr);
        // The C struct counts years from 1900 and months from 0, hence the two corrections.
        STimeComponents expected = Make(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
                                        fields.tm_min, fields.tm_sec);
        STimeComponents actual;
        actual.FromStandardTimeValue(seconds);
        ASSERT_TRUE(actual == expected) << seconds << ": " << Text(actual) << " != " << Text(expected);
        ASSERT_EQ(expected.GetStandardTimeValue(), seconds) << Text(expected);
    }
}

TEST(CalendarTime, StandardTimeValueEdges)
{
    // A month outside 1 to 12 gives 0, the same number as the start of 1970, so the result alone
    // does not show that the date was refused.
    EXPECT_EQ(Make(2024, 13, 1).GetStandardTimeValue(), 0);
    EXPECT_EQ(Make(2024, 0, 1).GetStandardTimeValue(), 0);
    // Day and time fields are not range-checked: they simply count on.
    EXPECT_EQ(Make(2024, 1, 32).GetStandardTimeValue(), Make(2024, 2, 1).GetStandardTimeValue());
    // Hour 24 counts on into the next day, which in the leap year 2024 is 29 February.
    EXPECT_EQ(Make(2024, 2, 28, 24).GetStandardTimeValue(), Make(2024, 2, 29).GetStandardTimeValue());
}

TEST(CalendarTime, LeapYearsAndMonthLengths)
{
    // Divisible by 4 makes a leap year, except for full centuries, which must be divisible by 400:
    // 2000 and 2400 pass, 1900 and 2100 do not.
    EXPECT_TRUE(mu::IsLeapYear(2000));
    EXPECT_TRUE(mu::IsLeapYear(2024));
    EXPECT_TRUE(mu::IsLeapYear(2400));
    EXPECT_FALSE(mu::IsLeapYear(1900));
    EXPECT_FALSE(mu::IsLeapYear(2100));
    EXPECT_FALSE(mu::IsLeapYear(2023));

    EXPECT_EQ(mu::GetNumDaysInMonth(2, 2000), 29);
    EXPECT_EQ(mu::GetNumDaysInMonth(2, 2100), 28);
    EXPECT_EQ(mu::GetNumDaysInMonth(2, 2023), 28);
    EXPECT_EQ(mu::GetNumDaysInMonth(4, 2023), 30);
    EXPECT_EQ(mu::GetNumDaysInMonth(12, 2023), 31);
    // A month that does not exist has 0 days, so it must be ruled out before the result is used as
    // a divisor or an upper limit.
    EXPECT_EQ(mu::GetNumDaysInMonth(13, 2024), 0);
    EXPECT_EQ(mu::GetNumDaysInMonth(0, 2024), 0);
}

TEST(CalendarTime, DayOfWeekAndNames)
{
    // Days count from 1 for Sunday to 7 for Saturday, one more than tm_wday in the C library. The
    // dates after 29 February 2000 and 2100 would slip by a day under a wrong leap rule.
    struct
    {
        STimeComponents m_stDate;
        int m_iDay;
        const char* m_szName;
    } cases[] = {
        {Make(1970, 1, 1), 5, "Thursday"},   {Make(2000, 1, 1), 7, "Saturday"},
        {Make(2000, 2, 29), 3, "Tuesday"},   {Make(2024, 7, 14), 1, "Sunday"},
        {Make(2100, 3, 1), 2, "Monday"},     {Make(2400, 2, 29), 3, "Tuesday"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(mu::CalcDayOfWeek(c.m_stDate), c.m_iDay) << Text(c.m_stDate);
        EXPECT_STREQ(mu::GetDayOfWeekName(c.m_iDay), c.m_szName);
    }
    // Numbers out of range give a printable word instead of a null pointer, so the result can go
    // straight into a message.
    EXPECT_STREQ(mu::GetDayOfWeekName(0), "Undefined");
    EXPECT_STREQ(mu::GetDayOfWeekName(8), "Undefined");

    EXPECT_STREQ(mu::GetMonthName(1), L"January");
    EXPECT_STREQ(mu::GetMonthName(12), L"December");
    EXPECT_STREQ(mu::GetMonthName(0), L"Undefined");
    EXPECT_STREQ(mu::GetMonthName(13), L"Undefined");
    // Entry 0 is a placeholder, which lets a month number from 1 to 12 index the table without
    // subtracting one.
    EXPECT_STREQ(mu::g_vMonthNames[0], L"Undefined");
}

TEST(CalendarTime, CurrentTimeSanity)
{
    // Sane means from the start of 2013 to the end of 2112 with the fields in range. Second 60 is
    // refused, so a leap second does not count as sane.
    struct
    {
        STimeComponents m_stTime;
        bool m_bSane;
    } cases[] = {
        {Make(2012, 12, 31, 23, 59, 59), false}, {Make(2013, 1, 1), true},
        {Make(2112, 12, 31, 23, 59, 59), true},  {Make(2113, 1, 1), false},
        {Make(2024, 7, 15, 10, 0, 60), false},   {Make(2024, 7, 0), false},
        {Make(2024, 13, 1), false},              {Make(2024, 7, 15, 24), false},
        {Make(2024, 7, 15, 23, 60), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mu::IsCurrentTimeSane(c.m_stTime), c.m_bSane) << Text(c.m_stTime);
}

TEST(CalendarTime, ComparisonIsLexicographic)
{
    // The first differing field decides, from year down to second. The end of 2023 is therefore
    // earlier than this time although its month, day and clock fields are all larger.
    STimeComponents a = Make(2024, 7, 15, 10, 0, 0);
    // A time must not be less than itself; sorting and ordered containers of the standard library
    // rely on that.
    EXPECT_FALSE(a < a);
    EXPECT_TRUE(a < Make(2024, 7, 15, 10, 0, 1));
    EXPECT_TRUE(Make(2023, 12, 31, 23, 59, 59) < a);
    EXPECT_TRUE(Make(2024, 6, 30, 23, 59, 59) < a);
    EXPECT_FALSE(Make(2024, 7, 16) < a);
    EXPECT_FALSE(a == Make(2024, 7, 15, 10, 0, 1));
}

TEST(CalendarTime, DaySeconds)
{
    STimeComponents t = Make(2024, 7, 15, 1, 2, 3);
    // 1 * 3600 + 2 * 60 + 3 = 3723 seconds. The minutes are 60 + 2 = 62, with the odd seconds
    // dropped.
    EXPECT_EQ(t.GetNumDaySeconds(), 3723);
    EXPECT_EQ(t.GetNumDayMinutes(), 62);

    // 86400 would be midnight of the next day. It is refused rather than carried over, and the
    // time keeps its old value, as the text below shows.
    EXPECT_FALSE(t.SetFromNumDaySeconds(86400));
    EXPECT_FALSE(t.SetFromNumDaySeconds(-1));
    EXPECT_EQ(Text(t), "2024/07/15 01:02:03");

    // 3661 is 3600 + 60 + 1. Only the clock fields change; the date stays.
    EXPECT_TRUE(t.SetFromNumDaySeconds(3661));
    EXPECT_EQ(Text(t), "2024/07/15 01:01:01");
    EXPECT_TRUE(t.SetFromNumDaySeconds(86399));
    EXPECT_EQ(Text(t), "2024/07/15 23:59:59");
}

TEST(CalendarTime, StandardTimeStructBridge)
{
    tm fields{};
    // Two fields that the conversion must leave alone. 15 July 2024 is a Monday, which would be 1,
    // so a recomputed weekday would not pass as the 4 set here.
    fields.tm_wday = 4;
    fields.tm_isdst = 1;
    mu::TimeComponentsToStandardTimeStruct(&fields, Make(2024, 7, 15, 10, 20, 30));
    // 2024 - 1900 = 124, and July is 6 because the C struct counts months from 0.
    EXPECT_EQ(fields.tm_year, 124);
    EXPECT_EQ(fields.tm_mon, 6);
    EXPECT_EQ(fields.tm_mday, 15);
    EXPECT_EQ(fields.tm_hour, 10);
    EXPECT_EQ(fields.tm_min, 20);
    EXPECT_EQ(fields.tm_sec, 30);
    EXPECT_EQ(fields.tm_wday, 4);
    EXPECT_EQ(fields.tm_isdst, 1);

    STimeComponents back;
    mu::StandardTimeStructToTimeComponents(&fields, back);
    EXPECT_EQ(Text(back), "2024/07/15 10:20:30");
}

TEST(TimeTexts, AllFormsGiveTheSameText)
{
    STimeComponents t = Make(2024, 2, 9, 3, 4, 5);
    std::string narrow;
    std::wstring wide;
    mu::GetTimeComponentsAsString(t, narrow);
    mu::GetTimeComponentsAsString(t, wide);
    EXPECT_EQ(narrow, "2024/02/09 03:04:05");
    EXPECT_EQ(wide, L"2024/02/09 03:04:05");

    // Nineteen characters and the terminator: 20 is the smallest buffer that works, and the
    // returned length leaves the terminator out.
    char chars[20];
    EXPECT_EQ(mu::GetTimeComponentsAsChars(t, chars, sizeof(chars)), 19);
    EXPECT_STREQ(chars, "2024/02/09 03:04:05");
    wchar_t wideChars[32];
    // The capacity counts characters, not bytes; sizeof would overstate it for wide characters.
    EXPECT_EQ(mu::GetTimeComponentsAsChars(t, wideChars, 32), 19);
    EXPECT_STREQ(wideChars, L"2024/02/09 03:04:05");
}

TEST(TimeTexts, NarrowFormsKeepTheLastDigits)
{
    // The columns keep their width whatever the fields hold: 12345 shows as 2345 and month 123 as
    // 23. Short values are padded with zeros.
    EXPECT_EQ(Text(Make(12345, 123, 1, 0, 0, 0)), "2345/23/01 00:00:00");
    EXPECT_EQ(Text(Make(7, 1, 1)), "0007/01/01 00:00:00");
}

TEST(TimeTexts, SmallBufferGetsAnEmptyText)
{
    STimeComponents t = Make(2024, 2, 9, 3, 4, 5);
    // One short of the 20 needed, since the terminator has no room.
    char chars[19];
    std::memset(chars, 'x', sizeof(chars));
    EXPECT_EQ(mu::GetTimeComponentsAsChars(t, chars, sizeof(chars)), 0);
    EXPECT_EQ(chars[0], '\0');
    // Only the terminator at the front is written; no partial text is left behind it.
    EXPECT_EQ(chars[1], 'x');

    wchar_t wideChars[19];
    wideChars[0] = L'x';
    EXPECT_EQ(mu::GetTimeComponentsAsChars(t, wideChars, 19), 0);
    EXPECT_EQ(wideChars[0], L'\0');

    char untouched = 'x';
    // With a capacity of 0 not even the terminator may be stored, so the character stays as it
    // was.
    EXPECT_EQ(mu::GetTimeComponentsAsChars(t, &untouched, 0), 0);
    EXPECT_EQ(untouched, 'x');
}

// A text, whether the parser takes it, and what is then stored. Refused texts carry a null there,
// as the test does not read it for them.
struct SParseCase
{
    const wchar_t* m_szText;
    bool m_bAccepted;
    const char* m_szStored; // as the narrow text form
};

class TimeTextParse : public ::testing::TestWithParam<SParseCase>
{
};

TEST_P(TimeTextParse, ParsesFixedForm)
{
    const SParseCase& c = GetParam();
    // A known earlier time: after a refusal it must still be there in full, even when the fault
    // lies in the last digit and the date before it was valid.
    STimeComponents t = Make(1999, 9, 9, 9, 9, 9);
    EXPECT_EQ(mu::GetTimeComponentsFromString(c.m_szText, t), c.m_bAccepted);
    EXPECT_EQ(Text(t), c.m_bAccepted ? c.m_szStored : "1999/09/09 09:09:09");
}

// Only the form is checked, so 30 February at 25:61:99 is stored as it stands; a caller that needs
// a real date must test the ranges itself. Text after the 19th character is ignored. Digits of
// other scripts, such as the Arabic-Indic threes in the last case, are refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, TimeTextParse,
    ::testing::Values(SParseCase{L"2024/07/15 10:00:00", true, "2024/07/15 10:00:00"},
                      SParseCase{L"2024/02/30 25:61:99", true, "2024/02/30 25:61:99"},
                      SParseCase{L"2024/07/15 10:00:00 extra", true, "2024/07/15 10:00:00"},
                      SParseCase{L"2024-07-15 10:00:00", false, nullptr},
                      SParseCase{L"2024/07/15 10:00:0", false, nullptr},
                      SParseCase{L"", false, nullptr},
                      SParseCase{L"2024/07/15T10:00:00", false, nullptr},
                      SParseCase{L"2024/07/15 10.00:00", false, nullptr},
                      SParseCase{L"2024/07/15 10:00:0x", false, nullptr},
                      SParseCase{L"202a/07/15 10:00:00", false, nullptr},
                      SParseCase{L"2024/07/15 10:00:\x0663\x0663", false, nullptr}));

TEST(TimeTexts, ParsesFullDate)
{
    // This form is stricter about length than the one above: ten characters with dashes, and even
    // a trailing space is refused.
    struct
    {
        const char* m_szText;
        bool m_bAccepted;
    } cases[] = {
        {"2024-07-15", true},   {"2024/07/15", false},  {"2024-7-15", false},
        {"2024-07-1x", false},  {"2024-07-15 ", false}, {"", false},
        {"20240715xx", false},
    };
    for (const auto& c : cases)
    {
        STimeComponents t = Make(1999, 9, 9, 9, 9, 9);
        EXPECT_EQ(mu::GetTimeComponentsFromFullDate(c.m_szText, t), c.m_bAccepted) << c.m_szText;
        // On success the clock is reset to midnight, so the nines of the old time must be gone; on
        // refusal they must all remain.
        EXPECT_EQ(Text(t), c.m_bAccepted ? "2024/07/15 00:00:00" : "1999/09/09 09:09:09") << c.m_szText;
    }
}

// A span in seconds with its expected wording in the long and in the short form.
struct SSpanCase
{
    long long m_llSeconds;
    const char* m_szLong;
    const char* m_szShort;
};

class TimeSpanTexts : public ::testing::TestWithParam<SSpanCase>
{
};

TEST_P(TimeSpanTexts, LongAndShortForms)
{
    const SSpanCase& c = GetParam();
    char text[64];
    // The return value is the length of the text without its terminator, checked for both forms
    // below.
    int length = mu::GetTimeSpanString(c.m_llSeconds, text, sizeof(text));
    EXPECT_STREQ(text, c.m_szLong);
    EXPECT_EQ(length, static_cast<int>(std::strlen(c.m_szLong)));
    length = mu::GetShortTimeSpanString(c.m_llSeconds, text, sizeof(text));
    EXPECT_STREQ(text, c.m_szShort);
    EXPECT_EQ(length, static_cast<int>(std::strlen(c.m_szShort)));
}

// The long form names the largest unit and the next smaller one if that is not zero. So 3601 is
// just "1 hours", and the single second is lost. The short form loses nothing: 3000000000 is 4960
// weeks, 2 days and 19200 seconds, which is 05:20:00. Units keep their plural even for 1.
INSTANTIATE_TEST_SUITE_P(
    Spans, TimeSpanTexts,
    ::testing::Values(SSpanCase{0, "0 seconds", "0s"}, SSpanCase{59, "59 seconds", "59s"},
                      SSpanCase{60, "1 minutes", "00:01:00"}, SSpanCase{61, "1 minutes and 1 seconds", "00:01:01"},
                      SSpanCase{3599, "59 minutes and 59 seconds", "00:59:59"},
                      SSpanCase{3600, "1 hours", "01:00:00"}, SSpanCase{3601, "1 hours", "01:00:01"},
                      SSpanCase{3661, "1 hours and 1 minutes", "01:01:01"},
                      SSpanCase{86400, "1 days", "1d 00:00:00"},
                      SSpanCase{90000, "1 days and 1 hours", "1d 01:00:00"},
                      SSpanCase{90061, "1 days and 1 hours", "1d 01:01:01"},
                      SSpanCase{604800, "1 weeks", "1w 0d 00:00:00"},
                      SSpanCase{694800, "1 weeks and 1 days", "1w 1d 01:00:00"},
                      SSpanCase{694861, "1 weeks and 1 days", "1w 1d 01:01:01"},
                      SSpanCase{3000000000LL, "4960 weeks and 2 days", "4960w 2d 05:20:00"}));

TEST(TimeSpanTexts, MinutesForm)
{
    // The input counts minutes here, not seconds. 1441 is one day and one minute; the hours in
    // between are zero, so only the day is named.
    char text[64];
    mu::GetTimeSpanStringMinutes(0, text, sizeof(text));
    EXPECT_STREQ(text, "0 minutes");
    mu::GetTimeSpanStringMinutes(59, text, sizeof(text));
    EXPECT_STREQ(text, "59 minutes");
    mu::GetTimeSpanStringMinutes(61, text, sizeof(text));
    EXPECT_STREQ(text, "1 hours and 1 minutes");
    mu::GetTimeSpanStringMinutes(1441, text, sizeof(text));
    EXPECT_STREQ(text, "1 days");
}

TEST(TimeSpanTexts, TruncatesToTheBufferAndReportsTheFullLength)
{
    // Room for five characters and the terminator. The result 21 is the length of "1 hours and 1
    // minutes", so a return value not below the buffer size tells the caller that the text was
    // cut.
    char text[6];
    EXPECT_EQ(mu::GetTimeSpanString(3661, text, sizeof(text)), 21);
    EXPECT_STREQ(text, "1 hou");
    // A null buffer of size 0 only measures: "01:01:01" has 8 characters.
    EXPECT_EQ(mu::GetShortTimeSpanString(3661, nullptr, 0), 8);
}

} // namespace
