#include "Data/JSONObject.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Data/JSONInternals.h"
#include "Data/JSONObjectRefCountWrapper.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/StateReport.h"

// The JSON parser of every JSON class. It is tolerant (letter case of keywords, hexadecimal
// and octal integers, trailing commas) and reports the first problem it meets as a warning.
// It reads wide text and UTF-8 alike: UTF-8 is never taken through a wide copy of the whole
// text.

namespace
{

using mu::json::Unit;

// ---- Logging ----

bool WarningsWanted()
{
    return g_ptlTextLogger != nullptr && IBaseLogger::SEV_WARNING >= g_ptlTextLogger->GetLowestLoggerServerity();
}

void LogWarning(const char* text)
{
    if (WarningsWanted())
        g_ptlTextLogger->LogMessage(IBaseLogger::SEV_WARNING, text);
}

// ---- Characters: wide units, or the bytes of valid UTF-8 ----

// The character of valid UTF-8 at p; returns its byte count.
inline int DecodeUtf8Char(const char* text, uint32_t& code)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    unsigned b = p[0];
    if (b < 0x80)
    {
        code = b;
        return 1;
    }
    if (b < 0xE0)
    {
        code = ((b & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        return 2;
    }
    if (b < 0xF0)
    {
        code = ((b & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        return 3;
    }
    code = ((b & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    return 4;
}

// The character at p as a wide character, moving p behind it.
inline wchar_t TakeChar(const wchar_t*& p)
{
    return *p++;
}

inline wchar_t TakeChar(const char*& p)
{
    uint32_t code;
    p += DecodeUtf8Char(p, code);
    return static_cast<wchar_t>(code);
}

// The character behind the one at p (a NUL is not passed).
inline const wchar_t* NextChar(const wchar_t* p)
{
    return p + 1;
}

inline const char* NextChar(const char* p)
{
    unsigned b = Unit(*p);
    return p + (b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4);
}

// Characters from from to to.
size_t CharCount(const wchar_t* from, const wchar_t* to)
{
    return static_cast<size_t>(to - from);
}

size_t CharCount(const char* from, const char* to)
{
    size_t count = 0;
    for (; from < to; ++from)
        count += (Unit(*from) & 0xC0u) != 0x80u;
    return count;
}


void AppendUtf8(std::string& out, const wchar_t* from, const wchar_t* to)
{
    std::string converted;
    mu::ConvertString(from, static_cast<int>(to - from), converted);
    out += converted;
}

void AppendUtf8(std::string& out, const char* from, const char* to)
{
    out.append(from, to);
}

// At most maxCount characters of text (up to end) as UTF-8, "..." marking a cut.
template <class C>
std::string TextForLog(const C* text, const C* end, size_t maxCount)
{
    const C* cut = text;
    for (size_t n = 0; cut < end && n < maxCount; ++n)
        cut = NextChar(cut);
    std::string out;
    AppendUtf8(out, text, cut);
    if (cut < end)
        out.append("...");
    return out;
}

// The characters of from..to appended to a wide string.
inline void AppendRun(std::wstring& out, const wchar_t* from, const wchar_t* to)
{
    out.append(from, to);
}

inline void AppendRun(std::wstring& out, const char* from, const char* to)
{
    // Short runs, names and most texts, go through a buffer on the stack in one append.
    const size_t kShort = 128;
    if (static_cast<size_t>(to - from) <= kShort)
    {
        wchar_t buffer[kShort];
        wchar_t* w = buffer;
        const char* p = from;
        while (p < to)
        {
            unsigned b = Unit(*p);
            if (b < 0x80)
            {
                *w++ = static_cast<wchar_t>(b);
                ++p;
                continue;
            }
            uint32_t code;
            p += DecodeUtf8Char(p, code);
            *w++ = static_cast<wchar_t>(code);
        }
        out.append(buffer, static_cast<size_t>(w - buffer));
        return;
    }
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(to - from)); // never more characters than bytes
    wchar_t* w = &out[at];
    const char* p = from;
    while (p < to)
    {
        unsigned b = Unit(*p);
        if (b < 0x80)
        {
            *w++ = static_cast<wchar_t>(b);
            ++p;
            continue;
        }
        uint32_t code;
        p += DecodeUtf8Char(p, code);
        *w++ = static_cast<wchar_t>(code);
    }
    out.resize(static_cast<size_t>(w - out.data()));
}

// The length of the longest valid UTF-8 prefix of text: shortest forms only, no surrogates,
// nothing above U+10FFFF. length when the whole text is valid.
size_t ValidUtf8Length(const char* text, size_t length)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length)
    {
        if (length - i >= 8)
        {
            uint64_t word;
            std::memcpy(&word, p + i, sizeof(word));
            if ((word & 0x8080808080808080ull) == 0)
            {
                i += 8;
                continue;
            }
        }
        unsigned b = p[i];
        if (b < 0x80)
        {
            ++i;
            continue;
        }
        size_t follow;
        uint32_t code;
        uint32_t minimum;
        if (b >= 0xC0 && b <= 0xDF)
        {
            follow = 1;
            code = b & 0x1Fu;
            minimum = 0x80;
        }
        else if (b >= 0xE0 && b <= 0xEF)
        {
            follow = 2;
            code = b & 0x0Fu;
            minimum = 0x800;
        }
        else if (b >= 0xF0 && b <= 0xF4)
        {
            follow = 3;
            code = b & 0x07u;
            minimum = 0x10000;
        }
        else
            return i;
        if (length - i <= follow)
            return i;
        for (size_t k = 1; k <= follow; ++k)
        {
            unsigned c = p[i + k];
            if ((c & 0xC0u) != 0x80u)
                return i;
            code = (code << 6) | (c & 0x3Fu);
        }
        if (code < minimum || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return i;
        i += follow + 1;
    }
    return length;
}

template <class C>
inline bool IsWhiteSpace(C c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// ASCII characters that end a token of null, true, false or a number.
constexpr std::array<bool, 128> MakeTokenEnds()
{
    std::array<bool, 128> ends{};
    const char kEnds[] = {'\0', '"', '\'', ',', ';', '{', '[', ']', '}', '\t', '\r', '\n', ' '};
    for (char c : kEnds)
        ends[static_cast<size_t>(c)] = true;
    return ends;
}

constexpr std::array<bool, 128> kTokenEnds = MakeTokenEnds();

template <class C>
inline bool IsTokenEnd(C c)
{
    unsigned u = Unit(c);
    return u < 128 && kTokenEnds[u];
}

template <class C>
inline bool IsDecimalDigit(C c)
{
    return c >= '0' && c <= '9';
}

template <class C>
bool IsWordIgnoreCase(const C* token, size_t length, const char* word)
{
    for (size_t i = 0; i < length; ++i)
    {
        unsigned c = Unit(token[i]);
        if (c >= 'A' && c <= 'Z')
            c = c - 'A' + 'a';
        if (word[i] == '\0' || c != static_cast<unsigned>(word[i]))
            return false;
    }
    return word[length] == '\0';
}


// The order of member names: character code by character code, as std::wstring orders them,
// without a library call for names that differ early.
inline bool NameBefore(const std::wstring& left, const std::wstring& right)
{
    size_t count = left.size() < right.size() ? left.size() : right.size();
    const wchar_t* l = left.data();
    const wchar_t* r = right.data();
    for (size_t i = 0; i < count; ++i)
    {
        if (l[i] != r[i])
            return l[i] < r[i];
    }
    return left.size() < right.size();
}

// ---- Numbers ----

enum ENumberRead
{
    NR_NONE,
    NR_INTEGER,
    NR_REAL
};

// A real in the plain JSON form, shorter than 64 characters.
bool PlainReal(const char* token, const char* end, double& real)
{
    double value;
    std::from_chars_result result = std::from_chars(token, end, value);
    if (result.ec != std::errc() || result.ptr != end)
        return false;
    real = value;
    return true;
}

bool PlainReal(const wchar_t* token, const wchar_t* end, double& real)
{
    char narrow[64];
    size_t length = static_cast<size_t>(end - token);
    for (size_t i = 0; i < length; ++i)
        narrow[i] = static_cast<char>(token[i]);
    return PlainReal(narrow, narrow + length, real);
}

// The token as the C library reads it: integer with automatic base, else real.
ENumberRead LibraryNumber(const wchar_t* token, const wchar_t* end, int& integer, double& real)
{
    wchar_t* stop = nullptr;
    errno = 0;
    long value = std::wcstol(token, &stop, 0);
    if (stop == end)
    {
        if (errno != ERANGE && value >= INT_MIN && value <= INT_MAX)
        {
            integer = static_cast<int>(value);
            return NR_INTEGER;
        }
        if (errno != ERANGE)
        {
            real = static_cast<double>(value);
            return NR_REAL;
        }
    }
    double number = std::wcstod(token, &stop);
    if (stop == end)
    {
        real = number;
        return NR_REAL;
    }
    return NR_NONE;
}

ENumberRead LibraryNumber(const char* token, const char* end, int& integer, double& real)
{
    std::wstring wide;
    AppendRun(wide, token, end);
    return LibraryNumber(wide.c_str(), wide.c_str() + wide.size(), integer, real);
}

// The token as a number, read as the C library reads it with automatic base. An integer
// beyond the 32-bit range is kept as a real rather than clamped.
template <class C>
ENumberRead ReadNumber(const C* token, const C* end, int& integer, double& real)
{
    size_t length = static_cast<size_t>(end - token);

    // Plain decimal integers and JSON numbers, the usual forms, without the library.
    const C* p = token;
    bool negative = *p == '-';
    if (negative)
        ++p;
    const C* digits = p;
    while (p < end && IsDecimalDigit(*p))
        ++p;
    size_t digitCount = static_cast<size_t>(p - digits);
    bool leadingZero = digitCount > 1 && *digits == '0';
    if (p == end && digitCount > 0 && digitCount <= 18 && !leadingZero)
    {
        long long value = 0;
        for (const C* d = digits; d < end; ++d)
            value = value * 10 + static_cast<int>(Unit(*d) - '0');
        if (negative)
            value = -value;
        if (value >= INT_MIN && value <= INT_MAX)
        {
            integer = static_cast<int>(value);
            return NR_INTEGER;
        }
        real = static_cast<double>(value);
        return NR_REAL;
    }
    if (digitCount > 0 && !leadingZero && length < 64)
    {
        if (p < end && *p == '.')
        {
            const C* fraction = ++p;
            while (p < end && IsDecimalDigit(*p))
                ++p;
            if (p == fraction)
                p = token; // not the plain form
        }
        if (p != token && p < end && (*p == 'e' || *p == 'E'))
        {
            ++p;
            if (p < end && (*p == '+' || *p == '-'))
                ++p;
            const C* exponent = p;
            while (p < end && IsDecimalDigit(*p))
                ++p;
            if (p == exponent)
                p = token;
        }
        if (p == end && PlainReal(token, end, real))
            return NR_REAL;
    }

    // Everything else as the C library reads it: 0x and 0 prefixes, a plus sign, infinity
    // and not-a-number words, magnitudes beyond the range of a double.
    return LibraryNumber(token, end, integer, real);
}

} // namespace

// ---- Parsing ----

// The parser over wide text ending with a NUL, or over checked UTF-8 bytes up to an end
// (a NUL is read there). Positions are in the text's own units; messages name characters.
template <class C>
struct CJSONObject::STextReader
{
    // Only UTF-8 is read up to an end; wide text ends with its NUL.
    static constexpr bool kBounded = std::is_same<C, char>::value;

    explicit STextReader(const C* end = nullptr) : m_pEnd(end) {}

    C At(const C* p) const { return kBounded && p >= m_pEnd ? C(0) : *p; }

    const C* SkipWhiteSpace(const C* p) const
    {
        while (IsWhiteSpace(At(p)))
            ++p;
        return p;
    }

    // A character named in a message: the low 8 bits of the one at p.
    int CharForLog(const C* p) const
    {
        if (At(p) == 0)
            return 0;
        return static_cast<int>(static_cast<unsigned>(TakeChar(p)) & 0xFFu);
    }

    // Four hexadecimal digits at p; -1 when they are not there.
    int FourHexDigits(const C* p) const
    {
        int code = 0;
        for (int i = 0; i < 4; ++i)
        {
            int digit = mu::HexCharToInt(At(p + i));
            if (digit < 0)
                return -1;
            code = code * 16 + digit;
        }
        return code;
    }

    // One value and nothing but white space after it.
    bool Whole(CJSONObject& value, const C* text)
    {
        const C* position = text;
        if (!Value(value, &position, 0))
        {
            if (position != nullptr)
                LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "JSON parse failed at char #%d",
                                static_cast<int>(CharCount(text, position)));
            return false;
        }
        const C* rest = SkipWhiteSpace(position);
        if (At(rest) != 0)
        {
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Invalid char after JSON object: %c",
                            CharForLog(rest));
            return false;
        }
        return true;
    }

    bool Value(CJSONObject& value, const C** position, int depth)
    {
        if (position == nullptr || *position == nullptr)
            return false;
        const C* p = SkipWhiteSpace(*position);
        switch (At(p))
        {
        case '\0':
            *position = nullptr;
            LogWarning("JSON text ended where a value was expected.");
            return false;
        case '[':
        case '{':
            if (depth >= kJSONMaxDepth)
            {
                *position = p;
                LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "JSON nesting deeper than %d levels.",
                                kJSONMaxDepth);
                return false;
            }
            *position = p + 1;
            if (*p == '[')
                return ArrayValue(value, position, depth);
            return StructValue(value, position, depth);
        case '"':
            *position = p + 1;
            return StringValue(value, position);
        default:
            *position = p;
            return NonString(value, position);
        }
    }

    bool StringValue(CJSONObject& value, const C** position)
    {
        if (position == nullptr || *position == nullptr)
            return false;
        // A string keeps what was read before a problem; any other value is left as it was.
        if (value.m_iType == JT_STRING)
            return String(value.m_wsValue, position);
        if (value.m_iType == JT_NULL)
        {
            // The usual case, a new value: read in place, and null again on a problem.
            if (String(value.BecomeString(), position))
                return true;
            value.BecomeScalar(JT_NULL);
            return false;
        }
        std::wstring text;
        if (!String(text, position))
            return false;
        value.BecomeString().swap(text);
        return true;
    }

    // The characters from just behind the opening quote into out; on success the position is
    // behind the closing quote.
    bool String(std::wstring& out, const C** position) const
    {
        const C* p = *position;
        out.clear();
        for (;;)
        {
            const C* run = p;
            C c = At(p);
            while (c != '"' && c != '\\' && c != 0)
                c = At(++p);
            AppendRun(out, run, p);
            if (c == '"')
                break;
            if (c == 0 || At(p + 1) == 0)
            {
                *position = nullptr;
                LogWarning("JSON string not terminated.");
                return false;
            }
            ++p; // over the backslash
            wchar_t escaped = TakeChar(p);
            switch (escaped)
            {
            case L'b':
                out.push_back(L'\b');
                break;
            case L'f':
                out.push_back(L'\f');
                break;
            case L'n':
                out.push_back(L'\n');
                break;
            case L'r':
                out.push_back(L'\r');
                break;
            case L't':
                out.push_back(L'\t');
                break;
            case L'u':
            {
                int code = FourHexDigits(p);
                if (code < 0)
                {
                    const C* shown = p;
                    for (int i = 0; i < 4 && At(shown) != 0; ++i)
                        shown = NextChar(shown);
                    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                                    "Invalid JSON string hex char sequence: %s", TextForLog(p, shown, 4).c_str());
                    *position = p - 1;
                    return false;
                }
                p += 4;
                // An escaped surrogate pair is one character.
                if (code >= 0xD800 && code <= 0xDBFF && At(p) == '\\' && At(p + 1) == 'u')
                {
                    int low = FourHexDigits(p + 2);
                    if (low >= 0xDC00 && low <= 0xDFFF)
                    {
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        p += 6;
                    }
                }
                out.push_back(static_cast<wchar_t>(code));
                break;
            }
            default:
                out.push_back(escaped);
                break;
            }
        }
        *position = p + 1;
        return true;
    }

    bool NonString(CJSONObject& value, const C** position)
    {
        if (position == nullptr || *position == nullptr)
            return false;
        const C* token = *position;
        const C* end = token;
        while (!IsTokenEnd(At(end)))
            ++end;
        size_t length = static_cast<size_t>(end - token);
        if (length == 0)
        {
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Empty JSON value, ending with --> %c <--",
                            CharForLog(end));
            return false;
        }

        if (IsWordIgnoreCase(token, length, "null"))
            value.BecomeScalar(JT_NULL);
        else if (IsWordIgnoreCase(token, length, "true") || IsWordIgnoreCase(token, length, "false"))
        {
            value.BecomeScalar(JT_BOOLEAN);
            value.m_bValue = length == 4;
        }
        else
        {
            int integer = 0;
            double real = 0.0;
            switch (ReadNumber(token, end, integer, real))
            {
            case NR_INTEGER:
                value.BecomeScalar(JT_INTEGER);
                value.m_iValue = integer;
                break;
            case NR_REAL:
                value.BecomeScalar(JT_REAL);
                value.m_dValue = real;
                break;
            default:
                LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Unrecognizable JSON object value: %s",
                                TextForLog(token, end, 64).c_str());
                return false;
            }
        }
        *position = end;
        return true;
    }

    // A structure or an array is made once its contents are read, so that it lies in memory
    // next to its members or elements.
    bool StructValue(CJSONObject& value, const C** position, int depth)
    {
        size_t start = m_vMembers.size();
        bool read = Members(position, depth);
        CJSONVarsMap& members = *value.SetStructure();
        members.clear();
        SettleMembers(members, start);
        return read;
    }

    bool ArrayValue(CJSONObject& value, const C** position, int depth)
    {
        size_t start = m_vElements.size();
        bool read = Elements(position, depth);
        CJSONArray& elements = *value.SetArray();
        elements.clear();
        SettleElements(elements, start);
        return read;
    }

    bool Struct(CJSONVarsMap& members, const C** position, int depth)
    {
        if (position == nullptr || *position == nullptr)
            return false;
        members.clear();
        size_t start = m_vMembers.size();
        bool read = Members(position, depth);
        SettleMembers(members, start);
        return read;
    }

    // Moves the members read from start on into members in name order: the last of a
    // repeated name stays, and a null value removes its name. Each member moves once, into a
    // vector of the size needed.
    void SettleMembers(CJSONVarsMap& members, size_t start)
    {
        CJSONVarsMap::value_type* read = m_vMembers.data() + start;
        size_t count = m_vMembers.size() - start;
        m_vOrder.resize(count);
        uint32_t* order = m_vOrder.data();
        for (size_t i = 0; i < count; ++i)
            order[i] = static_cast<uint32_t>(i);
        // Stable, so that the last of a repeated name stays last. Short lists, the usual
        // kind, are sorted in place; long ones in n log n.
        auto before = [read](uint32_t left, uint32_t right) { return NameBefore(read[left].first, read[right].first); };
        const size_t kShort = 32;
        if (count <= kShort)
        {
            for (size_t i = 1; i < count; ++i)
            {
                uint32_t moving = order[i];
                size_t at = i;
                while (at > 0 && before(moving, order[at - 1]))
                {
                    order[at] = order[at - 1];
                    --at;
                }
                order[at] = moving;
            }
        }
        else
            std::stable_sort(order, order + count, before);

        size_t kept = 0;
        for (size_t i = 0; i < count; ++i)
        {
            const CJSONVarsMap::value_type& member = read[order[i]];
            if (i + 1 < count && read[order[i + 1]].first == member.first)
                order[i] = UINT32_MAX;
            else if (member.second.GetType() == JT_NULL)
                order[i] = UINT32_MAX;
            else
                ++kept;
        }
        std::vector<CJSONVarsMap::value_type>& settled = members.m_vMembers;
        settled.reserve(kept);
        for (size_t i = 0; i < count; ++i)
            if (order[i] != UINT32_MAX)
                settled.push_back(std::move(read[order[i]]));
        m_vMembers.erase(m_vMembers.begin() + static_cast<std::ptrdiff_t>(start), m_vMembers.end());
    }

    // The members in text order, null values and repeated names included, onto m_vMembers.
    bool Members(const C** position, int depth)
    {
        std::vector<CJSONVarsMap::value_type>& members = m_vMembers;
        CJSONObjectPtr spare;
        std::wstring name;
        const C* p = *position;
        for (;;)
        {
            p = SkipWhiteSpace(p);
            C c = At(p);
            if (c == 0)
            {
                *position = nullptr;
                LogWarning("JSON struct not terminated.");
                return false;
            }
            if (c != '"')
            {
                *position = c == '}' ? p + 1 : p;
                return c == '}';
            }
            *position = p + 1;
            if (!String(name, position))
                return false;
            p = SkipWhiteSpace(*position);
            c = At(p);
            if (c == 0)
            {
                *position = nullptr;
                LogWarning("Missing colon after JSON variable name.");
                return false;
            }
            if (c != ':')
            {
                *position = p;
                LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                                "Expecting colon after JSON variable name, found %c.", CharForLog(p));
                return false;
            }
            *position = p + 1;
            if (!Value(*spare.CreateOrUse(), position, depth + 1))
                return false;
            // A null value only removes its name: an empty handle says so, and the value
            // serves the next member.
            if (spare.GetType() == JT_NULL)
                members.emplace_back(std::move(name), CJSONObjectPtr());
            else
                members.emplace_back(std::move(name), std::move(spare));
            p = SkipWhiteSpace(*position);
            switch (At(p))
            {
            case '\0':
                *position = nullptr;
                LogWarning("JSON struct not terminated after value.");
                return false;
            case ',':
                ++p;
                break;
            case '}':
                *position = p + 1;
                return true;
            default:
                *position = p;
                LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                                "Unexpected character after JSON struct variable: %c", CharForLog(p));
                return false;
            }
        }
    }

    bool Array(CJSONArray& elements, const C** position, int depth)
    {
        if (position == nullptr || *position == nullptr)
            return false;
        elements.clear();
        size_t start = m_vElements.size();
        bool read = Elements(position, depth);
        SettleElements(elements, start);
        return read;
    }

    // Moves the elements read from start on into elements, once, into a vector of the size
    // needed.
    void SettleElements(CJSONArray& elements, size_t start)
    {
        elements.assign(std::make_move_iterator(m_vElements.begin() + static_cast<std::ptrdiff_t>(start)),
                        std::make_move_iterator(m_vElements.end()));
        m_vElements.erase(m_vElements.begin() + static_cast<std::ptrdiff_t>(start), m_vElements.end());
    }

    // The elements in text order, onto m_vElements.
    bool Elements(const C** position, int depth)
    {
        std::vector<CJSONObjectPtr>& elements = m_vElements;
        const C* p = *position;
        for (;;)
        {
            p = SkipWhiteSpace(p);
            C c = At(p);
            if (c == 0)
            {
                *position = nullptr;
                LogWarning("JSON array not terminated.");
                return false;
            }
            if (c == ']')
            {
                *position = p + 1;
                return true;
            }
            *position = p;
            CJSONObjectPtr element;
            if (!Value(*element.CreateOrUse(), position, depth + 1))
                return false;
            elements.push_back(std::move(element));
            p = SkipWhiteSpace(*position);
            switch (At(p))
            {
            case '\0':
                *position = nullptr;
                LogWarning("JSON array not terminated after element.");
                return false;
            case ',':
                ++p;
                break;
            case ']':
                *position = p + 1;
                return true;
            default:
                *position = p;
                LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                                "Invalid char after JSON array element: %c", CharForLog(p));
                return false;
            }
        }
    }

    const C* m_pEnd;
    // Members and elements of the structures and arrays open around the value being read,
    // and the name order of a structure's members.
    std::vector<CJSONVarsMap::value_type> m_vMembers;
    std::vector<CJSONObjectPtr> m_vElements;
    std::vector<uint32_t> m_vOrder;
};

bool CJSONObject::FromText(const wchar_t* text)
{
    CFunctionSwitch fs("JO::FT1");
    if (text == nullptr)
        return false;
    return STextReader<wchar_t>().Whole(*this, text);
}

bool CJSONObject::FromUtf8Text(const char* text, size_t length)
{
    return STextReader<char>(text + length).Whole(*this, text);
}

bool CJSONObject::FromText(const wchar_t** position, int depth)
{
    return STextReader<wchar_t>().Value(*this, position, depth);
}

bool CJSONObject::ReadString(const wchar_t** position)
{
    return STextReader<wchar_t>().StringValue(*this, position);
}

bool CJSONObject::ReadNonStringValues(const wchar_t** position)
{
    return STextReader<wchar_t>().NonString(*this, position);
}

bool CJSONVarsMap::ReadStruct(const wchar_t** position, int depth)
{
    return CJSONObject::STextReader<wchar_t>().Struct(*this, position, depth);
}

bool CJSONArray::ReadArray(const wchar_t** position, int depth)
{
    return CJSONObject::STextReader<wchar_t>().Array(*this, position, depth);
}

// UTF-8 is checked whole first, so that the parser reads it as characters without checks.
bool CJSONObject::CheckUtf8Text(const char* text, int length)
{
    // A NUL would end the parser early and let a prefix of the text pass for the whole.
    const void* nul = std::memchr(text, 0, static_cast<size_t>(length));
    if (nul != nullptr)
    {
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "JSON text has a NUL character at byte #%d",
                        static_cast<int>(static_cast<const char*>(nul) - text));
        return false;
    }
    size_t valid = ValidUtf8Length(text, static_cast<size_t>(length));
    if (valid < static_cast<size_t>(length))
    {
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "JSON text is not valid UTF-8 at byte #%d",
                        static_cast<int>(valid));
        return false;
    }
    return true;
}
