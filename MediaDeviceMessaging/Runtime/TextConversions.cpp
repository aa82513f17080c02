/*
 * Turns numbers, booleans, byte counts and bit rates into text, parses text back into values, and
 * compares, trims and rewrites strings. Templates in the unnamed namespace carry the logic shared
 * by narrow and wide text, and the public overloads choose the character type. Number formatting
 * prints into a fixed stack buffer and then assigns the output by the returned length. Case
 * folding knows only the ASCII letters, while printing and parsing of doubles go through the C
 * library and follow its locale.
 */
#include "Runtime/TextConversions.h"

#include "Runtime/CharacterEncodings.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <type_traits>

namespace mu
{

namespace
{

// Enough for the longest %d text of 11 characters, a %g text such as -1.79769e+308, and a grouped
// INT_MIN of 14 characters.
const int kNumberBuffer = 30;
const int kInt64Buffer = 40;

// Copies an ASCII text into a wide string.
void Widen(const char* text, int length, std::wstring& out)
{
    // Each char becomes one wchar_t, which is right for ASCII only. A negative length, which
    // snprintf returns on failure, gives an empty text.
    out.assign(text, text + (length > 0 ? length : 0));
}

int ClampToInt(long long value)
{
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// Works by explicit range, so bytes of multi-byte characters pass unchanged and negative char
// values need no care, unlike with the C library's tolower.
template <typename C>
C Lower(C c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<C>(c - 'A' + 'a') : c;
}

template <typename C>
C Upper(C c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<C>(c - 'a' + 'A') : c;
}

template <typename S>
int LowerInPlace(S& text)
{
    for (auto& c : text)
        c = Lower(c);
    return static_cast<int>(text.size());
}

template <typename S>
int UpperInPlace(S& text)
{
    for (auto& c : text)
        c = Upper(c);
    return static_cast<int>(text.size());
}

// C is compared as the type given: signed char for narrow texts, wchar_t for wide.
template <typename C>
int Compare(const C* a, const C* b)
{
    // Null compares as an empty text, so null and "" are equal.
    static const C kEmpty[1] = {0};
    if (a == nullptr)
        a = kEmpty;
    if (b == nullptr)
        b = kEmpty;
    // The end of a text counts as a difference at that position: "ab" against "abc" gives -3, and
    // "abc" against "ab" gives 3.
    for (int position = 1;; ++position, ++a, ++b)
    {
        C ca = *a;
        C cb = *b;
        if (ca == 0)
            return cb == 0 ? 0 : -position;
        if (cb == 0)
            return position;
        // Folding to upper case also fixes the order of the characters between Z and a: an
        // underscore sorts after every letter.
        ca = Upper(ca);
        cb = Upper(cb);
        if (ca != cb)
            return ca > cb ? position : -position;
    }
}

template <typename S>
void Trim(S& text)
{
    // Everything up to code 32 is blank, including tabs, line breaks and NUL. Without the unsigned
    // cast, bytes above 127 would be negative where char is signed and would be trimmed too.
    auto blank = [](typename S::value_type c) {
        using U = typename std::make_unsigned<typename S::value_type>::type;
        return static_cast<U>(c) <= 32;
    };
    size_t end = text.size();
    while (end > 0 && blank(text[end - 1]))
        --end;
    size_t begin = 0;
    // Stopping at end keeps an all-blank text in range; it comes out empty.
    while (begin < end && blank(text[begin]))
        ++begin;
    // The tail goes first because both indexes refer to the untrimmed text; erasing the head first
    // would shift end.
    text.erase(end);
    text.erase(0, begin);
}

template <typename S>
void ReplaceBreaks(S& text, const S& replacement)
{
    // Building a separate result means that line breaks inside the replacement are not replaced
    // again, and that the replacement may be the text itself.
    S result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        auto c = text[i];
        if (c == '\r' || c == '\n')
        {
            result += replacement;
            // CR LF counts as one break, so "a\r\n\nb" with "-" becomes "a--b". The reverse order,
            // LF CR, counts as two.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        }
        else
        {
            result.push_back(c);
        }
    }
    text.swap(result);
}

template <typename C>
int NullsToSpaces(C* text, int length)
{
    // The length must come from the caller, since a NUL does not end the text here. The result is
    // the number of characters replaced.
    if (text == nullptr)
        return 0;
    int replaced = 0;
    for (int i = 0; i < length; ++i)
    {
        if (text[i] == 0)
        {
            text[i] = ' ';
            ++replaced;
        }
    }
    return replaced;
}

template <typename C>
bool AllDigits(const C* text, int count)
{
    // A count of zero or less is true for any text, null included. A NUL is not a digit, so a text
    // shorter than count fails at its terminator and is not read further.
    if (text == nullptr)
        return count <= 0;
    for (int i = 0; i < count; ++i)
        if (!(text[i] >= '0' && text[i] <= '9'))
            return false;
    return true;
}

template <typename C>
bool FirstIsYes(const std::basic_string<C>& text)
{
    if (text.empty())
        return false;
    // Only the first character decides: "yes" and "True" are true, while "1" and " yes" are false.
    C c = text[0];
    return c == 'T' || c == 't' || c == 'Y' || c == 'y';
}

} // namespace

// ---- Bounded printf ----

int SNPrintF(char* buffer, int size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = VSNPrintF(buffer, size, format, args);
    va_end(args);
    return result;
}

int VSNPrintF(char* buffer, int size, const char* format, va_list args)
{
    // Without a usable buffer this only measures. In both cases the result is the full length
    // without the NUL, so a result of size or more means the text was cut.
    if (buffer == nullptr || size <= 0)
        return std::vsnprintf(nullptr, 0, format, args);
    return std::vsnprintf(buffer, static_cast<size_t>(size), format, args);
}

int SWPrintF(wchar_t* buffer, int size, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = VSWPrintF(buffer, size, format, args);
    va_end(args);
    return result;
}

int VSWPrintF(wchar_t* buffer, int size, const wchar_t* format, va_list args)
{
    // Unlike the narrow form, this cannot measure: vswprintf reports a text that does not fit as a
    // negative value, not as the needed length.
    if (buffer == nullptr || size <= 0)
        return -1;
    int result = std::vswprintf(buffer, static_cast<size_t>(size), format, args);
    if (result < 0)
        buffer[size - 1] = L'\0'; // the C library leaves a cut text unterminated
    return result;
}

// ---- Numbers and booleans to text ----

void IntToString(int value, std::wstring& out)
{
    char text[kNumberBuffer];
    Widen(text, std::snprintf(text, sizeof(text), "%d", value), out);
}

void IntToString(int value, std::string& out)
{
    char text[kNumberBuffer];
    out.assign(text, std::snprintf(text, sizeof(text), "%d", value));
}

void Int64ToString(long long value, std::string& out)
{
    char text[kInt64Buffer];
    out.assign(text, std::snprintf(text, sizeof(text), "%lld", value));
}

void Int64ToString(long long value, std::wstring& out)
{
    char text[kInt64Buffer];
    Widen(text, std::snprintf(text, sizeof(text), "%lld", value), out);
}

void Int64ToHexDisplay(long long value, std::wstring& out)
{
    char text[kInt64Buffer];
    // Always 16 digits, negative values in two's complement: 255 gives 0x00000000000000FF and -1
    // gives 0xFFFFFFFFFFFFFFFF.
    Widen(text, std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(value)), out);
}

void DoubleToString(double value, std::wstring& out)
{
    char text[kNumberBuffer];
    // %g keeps six significant digits, so 1234567.0 becomes 1.23457e+06 and does not parse back to
    // the same value.
    Widen(text, std::snprintf(text, sizeof(text), "%g", value), out);
}

void DoubleToString(double value, std::string& out)
{
    char text[kNumberBuffer];
    out.assign(text, std::snprintf(text, sizeof(text), "%g", value));
}

void BoolToString(bool value, std::wstring& out)
{
    out = value ? L"True" : L"False";
}

void IntToDisplayDecimal(int value, std::wstring& out)
{
    // The magnitude is taken in 64 bits so that INT_MIN has one too.
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(static_cast<long long>(value))
                                             : static_cast<unsigned long long>(value);
    wchar_t text[kNumberBuffer];
    // Digits are written from the end of the buffer backwards, which needs no reversal; pos is the
    // first used character, and no terminator is stored.
    int pos = kNumberBuffer;
    int digits = 0;
    do
    {
        // A comma goes in before every fourth digit counted from the right: for -1234567 it
        // follows 7, 6, 5 and then 4, 3, 2, giving -1,234,567. The do loop makes zero print as 0.
        if (digits > 0 && digits % 3 == 0)
            text[--pos] = L',';
        text[--pos] = static_cast<wchar_t>(L'0' + magnitude % 10);
        magnitude /= 10;
        ++digits;
    } while (magnitude != 0);
    if (value < 0)
        text[--pos] = L'-';
    out.assign(text + pos, kNumberBuffer - pos);
}

void GetByteCountString(unsigned long long bytes, std::string& out)
{
    char text[kNumberBuffer];
    int length;
    // Units are steps of 1024, and the row is chosen before rounding: 1536 gives "1.5 KB", while
    // 1048575 still gives "1024.0 KB".
    if (bytes < 1024ULL)
        length = std::snprintf(text, sizeof(text), "%d bytes", static_cast<int>(bytes));
    else if (bytes < (1ULL << 20))
        length = std::snprintf(text, sizeof(text), "%3.1f KB", bytes / 1024.0);
    else if (bytes < (1ULL << 30))
        length = std::snprintf(text, sizeof(text), "%3.2f MB", bytes / 1048576.0);
    else
        length = std::snprintf(text, sizeof(text), "%.3f GB", bytes / 1073741824.0);
    // snprintf returns the uncut length, so it is capped at what the buffer can hold.
    out.assign(text, length < kNumberBuffer ? length : kNumberBuffer - 1);
}

void GetByteCountString(unsigned long long bytes, std::wstring& out)
{
    std::string narrow;
    GetByteCountString(bytes, narrow);
    ConvertString(narrow.data(), static_cast<int>(narrow.size()), out);
}

void GetBitrateString(unsigned long long bytesPerSecond, std::string& out)
{
    char text[kNumberBuffer];
    int length;
    // Checked before multiplying, because the product would wrap in 64 bits; this branch
    // multiplies as double instead.
    if (bytesPerSecond > ULLONG_MAX / 8)
    {
        // The bit count has no 64-bit value; only the last row can apply.
        length = std::snprintf(text, sizeof(text), "%.3f Gb/s", bytesPerSecond * 8.0 / 1073741824.0);
    }
    else
    {
        // The row is chosen by bits, again in steps of 1024: 125000 bytes per second are 1000000
        // bits and print as "976.6 Kbps".
        unsigned long long bits = bytesPerSecond * 8;
        if (bits < 1024ULL)
            length = std::snprintf(text, sizeof(text), "%d bps", static_cast<int>(bits));
        else if (bits < (1ULL << 20))
            length = std::snprintf(text, sizeof(text), "%3.1f Kbps", bits / 1024.0);
        else if (bits < (1ULL << 30))
            length = std::snprintf(text, sizeof(text), "%3.2f Mb/s", bits / 1048576.0);
        else
            length = std::snprintf(text, sizeof(text), "%.3f Gb/s", bits / 1073741824.0);
    }
    out.assign(text, length < kNumberBuffer ? length : kNumberBuffer - 1);
}

void GetBitrateString(unsigned long long bytesPerSecond, std::wstring& out)
{
    std::string narrow;
    GetBitrateString(bytesPerSecond, narrow);
    ConvertString(narrow.data(), static_cast<int>(narrow.size()), out);
}

// ---- Text to numbers and booleans ----

int StringToInt(const std::wstring& text)
{
    // Parsing in 64 bits first lets an oversized number saturate: "3000000000" gives INT_MAX.
    // Leading white space is skipped and parsing stops at the first non-digit, so "12abc" gives 12
    // and a text without a number gives 0.
    return ClampToInt(std::wcstoll(text.c_str(), nullptr, 10));
}

int StringToInt(const std::string& text)
{
    return ClampToInt(std::strtoll(text.c_str(), nullptr, 10));
}

long long StringToInt64(const std::string& text)
{
    // Values out of range saturate at the 64-bit limits. A result of 0 can mean either a zero or
    // no number at all.
    return std::strtoll(text.c_str(), nullptr, 10);
}

long long StringToInt64(const std::wstring& text)
{
    return std::wcstoll(text.c_str(), nullptr, 10);
}

double StringToDouble(const std::wstring& text)
{
    return std::wcstod(text.c_str(), nullptr);
}

double StringToDouble(const std::string& text)
{
    return std::strtod(text.c_str(), nullptr);
}

bool StringToBool(const std::wstring& text) { return FirstIsYes(text); }
bool StringToBool(const std::string& text) { return FirstIsYes(text); }

// The type of value selects the parser among these overloads. The returned value is the parsed
// one, not a success flag, so false from the bool overload says nothing about failure.
int StringToValue(const std::wstring& text, int& value)
{
    value = StringToInt(text);
    return value;
}

bool StringToValue(const std::wstring& text, bool& value)
{
    value = StringToBool(text);
    return value;
}

void StringToValue(const std::wstring& text, double& value)
{
    value = StringToDouble(text);
}

long long StringToValue(const std::wstring& text, long long& value)
{
    value = StringToInt64(text);
    return value;
}

// ---- Letter case ----

int StringToLowerCase(const char* text, int length, std::string& out)
{
    // Null or a non-positive length empties out, so no earlier content survives. Otherwise exactly
    // length bytes are taken, embedded NULs included.
    if (text == nullptr || length <= 0)
    {
        out.clear();
        return 0;
    }
    out.assign(text, length);
    return LowerInPlace(out);
}

int StringToLowerCase(std::string& text) { return LowerInPlace(text); }
int StringToLowerCase(std::wstring& text) { return LowerInPlace(text); }

int StringToUpperCase(const char* text, int length, std::string& out)
{
    if (text == nullptr || length <= 0)
    {
        out.clear();
        return 0;
    }
    out.assign(text, length);
    return UpperInPlace(out);
}

int StringToUpperCase(std::string& text) { return UpperInPlace(text); }
int StringToUpperCase(std::wstring& text) { return UpperInPlace(text); }

// Changes the text in place up to its terminator, which must exist, and returns its length.
int StringToUpperCase(char* text)
{
    if (text == nullptr)
        return 0;
    int length = 0;
    for (; text[length] != '\0'; ++length)
        text[length] = Upper(text[length]);
    return length;
}

wchar_t CharToLowerCase(wchar_t c) { return Lower(c); }
wchar_t CharToUpperCase(wchar_t c) { return Upper(c); }

bool IsCharMatchIgnoreCase(wchar_t a, wchar_t b)
{
    return a == b || Lower(a) == Lower(b);
}

int CompareIgnoreCase(const char* a, const char* b)
{
    // Viewing the bytes as signed char gives one order on every platform, with bytes above 127
    // sorting before ASCII.
    return Compare(reinterpret_cast<const signed char*>(a), reinterpret_cast<const signed char*>(b));
}

int CompareIgnoreCase(const wchar_t* a, const wchar_t* b)
{
    return Compare(a, b);
}

// ---- Character classes ----

bool IsSpace(wchar_t c) { return c == L' '; }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsDigit025(wchar_t c) { return c >= L'0' && c <= L'5'; }

bool IsAlphaNumeric(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9');
}

bool AreDigits(const wchar_t* text, int count) { return AllDigits(text, count); }
bool AreDigits(const char* text, int count) { return AllDigits(text, count); }

// ---- Tidying text ----

void TrimSideWhiteSpaces(std::string& text) { Trim(text); }
void TrimSideWhiteSpaces(std::wstring& text) { Trim(text); }

void ReplaceNewLines(std::string& text, const std::string& replacement) { ReplaceBreaks(text, replacement); }
void ReplaceNewLines(std::wstring& text, const std::wstring& replacement) { ReplaceBreaks(text, replacement); }

// Returns the characters written, without the NUL. A null input gives an empty text, and a null
// replacement removes the breaks.
int ReplaceNewLines(const char* in, char* out, const char* replacement, int inLength, int outSize)
{
    if (out == nullptr || outSize <= 0)
        return 0;
    if (replacement == nullptr)
        replacement = "";
    int pos = 0;
    for (int i = 0; in != nullptr && i < inLength && pos < outSize; ++i)
    {
        char c = in[i];
        if (c != '\r' && c != '\n')
        {
            out[pos++] = c;
            continue;
        }
        // A replacement that does not fit is cut at the end of the buffer.
        for (const char* r = replacement; *r != '\0' && pos < outSize; ++r)
            out[pos++] = *r;
        if (c == '\r' && i + 1 < inLength && in[i + 1] == '\n')
            ++i;
    }
    // The NUL is written only when room is left. "a\r\nb" with a one-space replacement returns 3
    // for an outSize of 4 or 3, but only the former is terminated; callers must use the returned
    // length when it equals outSize.
    if (pos < outSize)
        out[pos] = '\0';
    return pos;
}

int ReplaceNullsWithSpaces(char* text, int length) { return NullsToSpaces(text, length); }
int ReplaceNullsWithSpaces(wchar_t* text, int length) { return NullsToSpaces(text, length); }

wchar_t* wcsnrev(wchar_t* text, int count)
{
    if (text == nullptr)
        return text;
    // Swaps inwards from both ends, leaving the middle of an odd count in place; a count below 2
    // changes nothing. The count must leave out the terminator, or the NUL would move to the
    // front.
    for (int i = 0, j = count - 1; i < j; ++i, --j)
    {
        wchar_t c = text[i];
        text[i] = text[j];
        text[j] = c;
    }
    return text;
}

} // namespace mu
