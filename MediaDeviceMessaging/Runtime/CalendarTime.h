#pragma once

#include <ctime>
#include <string>

namespace mu
{

// Calendar fields of one moment. Carries no time zone: UTC or local is up to whoever filled
// it. Nothing enforces the ranges.
struct STimeComponents
{
    int m_iYear;   // full year
    int m_iMonth;  // 1..12
    int m_iDay;    // 1..31
    int m_iHour;   // 0..23
    int m_iMinute; // 0..59
    int m_iSecond; // 0..59

    STimeComponents() : m_iYear(0), m_iMonth(0), m_iDay(0), m_iHour(0), m_iMinute(0), m_iSecond(0) {}

    // Lexicographic over year, month, day, hour, minute, second.
    bool operator<(const STimeComponents& other) const;

    int GetNumDaySeconds() const;
    int GetNumDayMinutes() const;
    // Sets the time of day; false (fields unchanged) outside 0..86399. The date stays.
    bool SetFromNumDaySeconds(int seconds);

    // Unix seconds of the fields read as UTC (Gregorian calendar); 0 when the month is
    // outside 1..12. Day and time fields are not range-checked: day 32 of January is 1 February.
    long long GetStandardTimeValue() const;
    // Fills all six fields from Unix seconds (Gregorian calendar).
    void FromStandardTimeValue(long long seconds);
};

bool operator==(const STimeComponents& a, const STimeComponents& b);

// "Undefined" at 0, "January" .. "December" at 1..12.
extern const wchar_t* const g_vMonthNames[13];

bool IsLeapYear(int year);
// 0 for a month outside 1..12.
int GetNumDaysInMonth(int month, int year);
// 1 = Sunday .. 7 = Saturday.
int CalcDayOfWeek(const STimeComponents& time);
// "Sunday" .. "Saturday" for 1..7, "Undefined" otherwise.
const char* GetDayOfWeekName(int day);
// "January" .. "December" for 1..12, "Undefined" otherwise.
const wchar_t* GetMonthName(int month);
// Plausibility test for the current time: year 2013..2112 and every field in its range.
bool IsCurrentTimeSane(const STimeComponents& time);

void StandardTimeStructToTimeComponents(tm* source, STimeComponents& time);
// Leaves the other members of the tm untouched.
void TimeComponentsToStandardTimeStruct(tm* target, const STimeComponents& time);

// 'YYYY/MM/DD hh:mm:ss'
void GetTimeComponentsAsString(const STimeComponents& time, std::wstring& out);
void GetTimeComponentsAsString(const STimeComponents& time, std::string& out);
// The 19 characters and a NUL when size >= 20 (returns 19); else an empty text when size >= 1
// (returns 0).
int GetTimeComponentsAsChars(const STimeComponents& time, char* out, int size);
int GetTimeComponentsAsChars(const STimeComponents& time, wchar_t* out, int size);

// Parses 'YYYY/MM/DD hh:mm:ss' (text after it ignored, values not range-checked); on a
// mismatch returns false and leaves the record unchanged.
bool GetTimeComponentsFromString(const std::wstring& text, STimeComponents& time);
// Parses exactly 'YYYY-MM-DD'; the time becomes 00:00:00.
bool GetTimeComponentsFromFullDate(const std::string& text, STimeComponents& time);

// "1 hours and 1 minutes" style texts; return the snprintf result.
int GetTimeSpanString(long long seconds, char* out, int size);
int GetTimeSpanStringMinutes(long long minutes, char* out, int size);
// "1w 1d 01:01:01" style text.
int GetShortTimeSpanString(long long seconds, char* out, int size);

} // namespace mu
