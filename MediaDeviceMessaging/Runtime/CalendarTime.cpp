/*
 * Converts calendar fields to and from Unix seconds, text and the C library's tm, and answers
 * questions about months, weekdays and leap years. Seconds are reached through a day count from
 * 1970-01-01, which GetStandardTimeValue builds and FromStandardTimeValue takes apart, both with
 * floor division so that moments before 1970 work. The narrow and fixed-buffer formatters share
 * FormatTimeDigits; the parsers check the shape of the text before they store the first field. The
 * span functions return what snprintf returns, so a result not below the buffer size means the
 * text was cut.
 */
#include "Runtime/CalendarTime.h"

#include <cstdio>
#include <cwchar>

namespace mu
{

namespace
{

// February has its common-year length here; GetNumDaysInMonth answers 29 for a leap year before it
// reaches this table.
const int s_aDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Indexed by month - 1: the days of the year before the month's first day. March gives 59 here and
// 60 in the leap table.
const int s_aDaysBeforeMonth[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
const int s_aDaysBeforeMonthLeap[13] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};
const char* const s_aDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Rounds towards minus infinity, where the built-in division truncates towards zero. FloorDiv(-1,
// 86400) corrects the quotient 0 to -1, so the last second of 1969 falls in day -1 and not in day
// 0.
long long FloorDiv(long long a, long long b)
{
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Leap years in 1 .. year-1 of the proleptic Gregorian calendar (floor division, any year).
long long LeapYearsBefore(long long year)
{
    // For 1970 this counts up to 1969: 492 - 19 + 4 = 477.
    long long y = year - 1;
    return FloorDiv(y, 4) - FloorDiv(y, 100) + FloorDiv(y, 400);
}

// Days from 1970-01-01 to 1 January of the year.
long long DaysBeforeYear(long long year)
{
    // For 2000: 365 * 30 = 10950 plus 484 - 477 = 7 leap days gives 10957.
    return 365 * (year - 1970) + LeapYearsBefore(year) - LeapYearsBefore(1970);
}

// Accepts ASCII digits only, because ParseNumber subtracts '0' from whatever passes this test.
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Writes the last `count` decimal digits of the value's magnitude.
void PutDigits(char* out, long long value, int count)
{
    // Negating in unsigned arithmetic is defined even for the smallest long long, whose magnitude
    // does not fit the signed type.
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    // Fills from the right with leading zeros. Higher digits and the sign are lost: with a count
    // of 4, year 12345 becomes 2345.
    for (int i = count - 1; i >= 0; --i)
    {
        out[i] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    }
}

// 19 characters, no NUL.
void FormatTimeDigits(const STimeComponents& time, char* out)
{
    // Each field takes a fixed width whatever its value, so out-of-range fields cannot push the
    // text past the 19 characters the callers provide.
    PutDigits(out, time.m_iYear, 4);
    out[4] = '/';
    PutDigits(out + 5, time.m_iMonth, 2);
    out[7] = '/';
    PutDigits(out + 8, time.m_iDay, 2);
    out[10] = ' ';
    PutDigits(out + 11, time.m_iHour, 2);
    out[13] = ':';
    PutDigits(out + 14, time.m_iMinute, 2);
    out[16] = ':';
    PutDigits(out + 17, time.m_iSecond, 2);
}

// Does no checking of its own; callers must have found a digit at each of the positions first.
template <typename TChar>
int ParseNumber(const TChar* text, int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i)
        value = value * 10 + static_cast<int>(text[i] - '0');
    return value;
}

// A negative size cast directly to size_t would become a huge limit. As 0 it makes snprintf write
// nothing and still return the length the text needs.
size_t BufferSize(int size) { return size > 0 ? static_cast<size_t>(size) : 0; }

} // namespace

const wchar_t* const g_vMonthNames[13] = {L"Undefined", L"January", L"February", L"March",
                                          L"April", L"May", L"June", L"July", L"August",
                                          L"September", L"October", L"November", L"December"};

// Compares the fields as they stand, without normalising: day 32 of January sorts before 1
// February, although GetStandardTimeValue gives both the same number.
bool STimeComponents::operator<(const STimeComponents& other) const
{
    if (m_iYear != other.m_iYear)
        return m_iYear < other.m_iYear;
    if (m_iMonth != other.m_iMonth)
        return m_iMonth < other.m_iMonth;
    if (m_iDay != other.m_iDay)
        return m_iDay < other.m_iDay;
    if (m_iHour != other.m_iHour)
        return m_iHour < other.m_iHour;
    if (m_iMinute != other.m_iMinute)
        return m_iMinute < other.m_iMinute;
    return m_iSecond < other.m_iSecond;
}

// Fields are not range-checked, so 01:02:03 gives 3723 and hour 25 gives 90000 or more. The sum is
// formed in long long and narrowed at the end.
int STimeComponents::GetNumDaySeconds() const
{
    return static_cast<int>(3600LL * m_iHour + 60LL * m_iMinute + m_iSecond);
}

int STimeComponents::GetNumDayMinutes() const
{
    return static_cast<int>(60LL * m_iHour + m_iMinute);
}

bool STimeComponents::SetFromNumDaySeconds(int seconds)
{
    if (seconds < 0 || seconds >= 86400)
        return false;
    // For 3723: hour 1, minute 62 % 60 = 2, second 3.
    m_iHour = seconds / 3600;
    m_iMinute = (seconds / 60) % 60;
    m_iSecond = seconds % 60;
    return true;
}

long long STimeComponents::GetStandardTimeValue() const
{
    if (m_iMonth < 1 || m_iMonth > 12)
        return 0;
    const int* before = IsLeapYear(m_iYear) ? s_aDaysBeforeMonthLeap : s_aDaysBeforeMonth;
    // The day is 1-based, hence the - 1: 2 January 1970 gives 0 + 0 + 2 - 1 = 1 day.
    long long days = DaysBeforeYear(m_iYear) + before[m_iMonth - 1] + m_iDay - 1LL;
    return days * 86400 + 3600LL * m_iHour + 60LL * m_iMinute + m_iSecond;
}

void STimeComponents::FromStandardTimeValue(long long seconds)
{
    // With floor division the remainder daySeconds stays within 0..86399 for negative input too:
    // -1 gives day -1 and 86399, which is 23:59:59.
    long long days = FloorDiv(seconds, 86400);
    long long daySeconds = seconds - days * 86400;
    m_iHour = static_cast<int>(daySeconds / 3600);
    m_iMinute = static_cast<int>((daySeconds / 60) % 60);
    m_iSecond = static_cast<int>(daySeconds % 60);

    // Gregorian 400-year eras counted from 0000-03-01, so the leap day ends each year.
    long long z = days + 719468;
    // 400 Gregorian years have exactly 146097 days. Day 0 (1970-01-01) gives z = 719468, era 4 and
    // dayOfEra 135080.
    long long era = FloorDiv(z, 146097);
    long long dayOfEra = z - era * 146097;                                                 // 0..146096
    // The corrections take out the leap days gathered so far, so that dividing by 365 does not run
    // ahead. For 135080: (135080 - 92 + 3 - 0) / 365 = 369.
    long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365; // 0..399
    long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);  // 0..365
    // From March on, month lengths repeat in groups of five months with 153 days, which lets a
    // linear formula replace a table. Day 306 gives 1532 / 153 = 10, which is January.
    long long monthIndex = (5 * dayOfYear + 2) / 153;                                       // 0 = March
    long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    // January and February close a year that began in March, so they belong to the next calendar
    // year: 369 + 1600 + 1 = 1970.
    long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    m_iYear = static_cast<int>(year);
    m_iMonth = static_cast<int>(month);
    m_iDay = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
}

bool operator==(const STimeComponents& a, const STimeComponents& b)
{
    return a.m_iYear == b.m_iYear && a.m_iMonth == b.m_iMonth && a.m_iDay == b.m_iDay &&
           a.m_iHour == b.m_iHour && a.m_iMinute == b.m_iMinute && a.m_iSecond == b.m_iSecond;
}

bool IsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int GetNumDaysInMonth(int month, int year)
{
    if (month < 1 || month > 12)
        return 0;
    if (month == 2 && IsLeapYear(year))
        return 29;
    return s_aDaysInMonth[month - 1];
}

int CalcDayOfWeek(const STimeComponents& time)
{
    // Gives 1 for January and February and 0 for the later months. Those two then count as months
    // 11 and 12 of the previous year, which puts the leap day last.
    long long a = (14 - static_cast<long long>(time.m_iMonth)) / 12;
    long long y = time.m_iYear - a;
    long long m = time.m_iMonth + 12 * a - 2;
    // For 1 January 1970, y is 1969 and m is 11: 1 + 1969 + 492 - 19 + 4 + 28 = 2475, 2475 % 7 =
    // 4, and the result 5 is Thursday.
    return static_cast<int>((time.m_iDay + y + y / 4 - y / 100 + y / 400 + (31 * m) / 12) % 7 + 1);
}

const char* GetDayOfWeekName(int day)
{
    if (day < 1 || day > 7)
        return "Undefined";
    return s_aDayNames[day - 1];
}

const wchar_t* GetMonthName(int month)
{
    if (month < 1 || month > 12)
        return g_vMonthNames[0];
    return g_vMonthNames[month];
}

// The day is compared with 31 whatever the month, so 30 February passes.
bool IsCurrentTimeSane(const STimeComponents& time)
{
    return time.m_iYear >= 2013 && time.m_iYear <= 2112 && time.m_iMonth >= 1 && time.m_iMonth <= 12 &&
           time.m_iDay >= 1 && time.m_iDay <= 31 && time.m_iHour >= 0 && time.m_iHour <= 23 &&
           time.m_iMinute >= 0 && time.m_iMinute <= 59 && time.m_iSecond >= 0 && time.m_iSecond <= 59;
}

void StandardTimeStructToTimeComponents(tm* source, STimeComponents& time)
{
    // A tm counts years from 1900 and months from 0.
    time.m_iYear = source->tm_year + 1900;
    time.m_iMonth = source->tm_mon + 1;
    time.m_iDay = source->tm_mday;
    time.m_iHour = source->tm_hour;
    time.m_iMinute = source->tm_min;
    time.m_iSecond = source->tm_sec;
}

// Since tm_isdst keeps the caller's value, set it before handing the result to mktime.
void TimeComponentsToStandardTimeStruct(tm* target, const STimeComponents& time)
{
    target->tm_year = time.m_iYear - 1900;
    target->tm_mon = time.m_iMonth - 1;
    target->tm_mday = time.m_iDay;
    target->tm_hour = time.m_iHour;
    target->tm_min = time.m_iMinute;
    target->tm_sec = time.m_iSecond;
}

void GetTimeComponentsAsString(const STimeComponents& time, std::wstring& out)
{
    wchar_t buffer[80];
    // Here %04d is a minimum width, so unlike the narrow version a five-digit year or a minus sign
    // appears in full. The limit counts characters, not bytes; a negative result leaves an empty
    // text.
    int length = std::swprintf(buffer, sizeof(buffer) / sizeof(buffer[0]), L"%04d/%02d/%02d %02d:%02d:%02d",
                               time.m_iYear, time.m_iMonth, time.m_iDay, time.m_iHour, time.m_iMinute,
                               time.m_iSecond);
    out.assign(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

void GetTimeComponentsAsString(const STimeComponents& time, std::string& out)
{
    char buffer[19];
    FormatTimeDigits(time, buffer);
    out.assign(buffer, sizeof(buffer));
}

int GetTimeComponentsAsChars(const STimeComponents& time, char* out, int size)
{
    // 19 characters plus the NUL: the text is written whole or not at all.
    if (size < 20)
    {
        if (size >= 1)
            out[0] = '\0';
        return 0;
    }
    FormatTimeDigits(time, out);
    out[19] = '\0';
    return 19;
}

int GetTimeComponentsAsChars(const STimeComponents& time, wchar_t* out, int size)
{
    if (size < 20)
    {
        if (size >= 1)
            out[0] = L'\0';
        return 0;
    }
    char buffer[19];
    FormatTimeDigits(time, buffer);
    for (int i = 0; i < 19; ++i)
        out[i] = static_cast<wchar_t>(buffer[i]);
    out[19] = L'\0';
    return 19;
}

bool GetTimeComponentsFromString(const std::wstring& text, STimeComponents& time)
{
    if (text.size() < 19)
        return false;
    const wchar_t* p = text.c_str();
    static const int s_aDigitPositions[14] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
    // All positions are checked before the first assignment below, which is what keeps the record
    // unchanged on a mismatch.
    for (int position : s_aDigitPositions)
        if (!IsDigit(p[position]))
            return false;
    if (p[4] != L'/' || p[7] != L'/' || p[10] != L' ' || p[13] != L':' || p[16] != L':')
        return false;
    time.m_iYear = ParseNumber(p, 4);
    time.m_iMonth = ParseNumber(p + 5, 2);
    time.m_iDay = ParseNumber(p + 8, 2);
    time.m_iHour = ParseNumber(p + 11, 2);
    time.m_iMinute = ParseNumber(p + 14, 2);
    time.m_iSecond = ParseNumber(p + 17, 2);
    return true;
}

bool GetTimeComponentsFromFullDate(const std::string& text, STimeComponents& time)
{
    // The length must match exactly; unlike GetTimeComponentsFromString, trailing text is refused.
    if (text.size() != 10)
        return false;
    const char* p = text.c_str();
    static const int s_aDigitPositions[8] = {0, 1, 2, 3, 5, 6, 8, 9};
    for (int position : s_aDigitPositions)
        if (!IsDigit(static_cast<unsigned char>(p[position])))
            return false;
    if (p[4] != '-' || p[7] != '-')
        return false;
    time.m_iYear = ParseNumber(p, 4);
    time.m_iMonth = ParseNumber(p + 5, 2);
    time.m_iDay = ParseNumber(p + 8, 2);
    time.m_iHour = 0;
    time.m_iMinute = 0;
    time.m_iSecond = 0;
    return true;
}

int GetTimeSpanString(long long seconds, char* out, int size)
{
    // Negative spans also end here and print as plain seconds.
    if (seconds < 60)
        return std::snprintf(out, BufferSize(size), "%lld seconds", seconds);
    long long minutes = seconds / 60;
    long long rest = seconds % 60;
    // Seconds are named only below one hour. 90 gives "1 minutes and 30 seconds", while 3661 goes
    // on as 61 minutes and loses its last second.
    if (minutes < 60 && rest != 0)
        return std::snprintf(out, BufferSize(size), "%lld minutes and %lld seconds", minutes, rest);
    return GetTimeSpanStringMinutes(minutes, out, size);
}

// Names at most the two largest units and drops the rest: 1501 minutes are 25 hours and 1 minute
// and print as "1 days and 1 hours".
int GetTimeSpanStringMinutes(long long minutes, char* out, int size)
{
    if (minutes < 60)
        return std::snprintf(out, BufferSize(size), "%lld minutes", minutes);
    long long hours = minutes / 60;
    if (hours < 24)
    {
        if (minutes % 60 == 0)
            return std::snprintf(out, BufferSize(size), "%lld hours", hours);
        return std::snprintf(out, BufferSize(size), "%lld hours and %lld minutes", hours, minutes % 60);
    }
    long long days = hours / 24;
    if (days < 7)
    {
        if (hours % 24 == 0)
            return std::snprintf(out, BufferSize(size), "%lld days", days);
        return std::snprintf(out, BufferSize(size), "%lld days and %lld hours", days, hours % 24);
    }
    if (days % 7 == 0)
        return std::snprintf(out, BufferSize(size), "%lld weeks", days / 7);
    return std::snprintf(out, BufferSize(size), "%lld weeks and %lld days", days / 7, days % 7);
}

// Keeps every unit down to the second, unlike the long forms: 90061 gives "1d 01:01:01". Below one
// minute, negative values included, it prints only seconds.
int GetShortTimeSpanString(long long seconds, char* out, int size)
{
    if (seconds < 60)
        return std::snprintf(out, BufferSize(size), "%llds", seconds);
    long long hours = seconds / 3600;
    long long days = hours / 24;
    long long minutes = (seconds / 60) % 60;
    long long rest = seconds % 60;
    if (hours < 24)
        return std::snprintf(out, BufferSize(size), "%02lld:%02lld:%02lld", hours, minutes, rest);
    if (days < 7)
        return std::snprintf(out, BufferSize(size), "%lldd %02lld:%02lld:%02lld", days, hours % 24, minutes, rest);
    return std::snprintf(out, BufferSize(size), "%lldw %lldd %02lld:%02lld:%02lld", days / 7, days % 7, hours % 24,
                         minutes, rest);
}

} // namespace mu
