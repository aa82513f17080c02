#include "Data/JSONObject.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cwchar>
#include <utility>

#include "Data/LoggerInterfaces.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/StateReport.h"

// The value model of CJSONObject and the JSON text form of every JSON class: printing and
// the parser, which is tolerant (letter case of keywords, hexadecimal and octal integers,
// trailing commas) and reports the first problem it meets as a warning.

namespace
{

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

// A character named in a message: its low 8 bits.
int CharForLog(wchar_t c)
{
    return static_cast<int>(static_cast<unsigned>(c) & 0xFFu);
}

// At most maxCount characters of text as UTF-8, "..." marking a cut.
std::string TextForLog(const wchar_t* text, size_t count, size_t maxCount)
{
    std::string out;
    mu::ConvertString(text, static_cast<int>(count < maxCount ? count : maxCount), out);
    if (count > maxCount)
        out.append("...");
    return out;
}

// ---- Characters ----

inline bool IsWhiteSpace(wchar_t c)
{
    return c == L' ' || c == L'\n' || c == L'\r' || c == L'\t';
}

inline const wchar_t* SkipWhiteSpace(const wchar_t* p)
{
    while (IsWhiteSpace(*p))
        ++p;
    return p;
}

// Characters that end a token of null, true, false or a number.
inline bool IsTokenEnd(wchar_t c)
{
    switch (c)
    {
    case L'\0':
    case L'"':
    case L'\'':
    case L',':
    case L';':
    case L'{':
    case L'[':
    case L']':
    case L'}':
    case L'\t':
    case L'\r':
    case L'\n':
    case L' ':
        return true;
    default:
        return false;
    }
}

inline bool IsDecimalDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

bool IsWordIgnoreCase(const wchar_t* token, size_t length, const char* word)
{
    for (size_t i = 0; i < length; ++i)
    {
        wchar_t c = token[i];
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
        if (word[i] == '\0' || c != static_cast<wchar_t>(word[i]))
            return false;
    }
    return word[length] == '\0';
}

// Four hexadecimal digits at text (not read past a NUL); -1 when they are not there.
int FourHexDigits(const wchar_t* text)
{
    int code = 0;
    for (int i = 0; i < 4; ++i)
    {
        int digit = mu::HexCharToInt(text[i]);
        if (digit < 0)
            return -1;
        code = code * 16 + digit;
    }
    return code;
}

// ---- Numbers ----

enum ENumberRead
{
    NR_NONE,
    NR_INTEGER,
    NR_REAL
};

// The token as a number, read as the C library reads it with automatic base. An integer
// beyond the 32-bit range is kept as a real rather than clamped.
ENumberRead ReadNumber(const wchar_t* token, const wchar_t* end, int& integer, double& real)
{
    size_t length = static_cast<size_t>(end - token);

    // Plain decimal integers and JSON numbers, the usual forms, without the library.
    const wchar_t* p = token;
    bool negative = *p == L'-';
    if (negative)
        ++p;
    const wchar_t* digits = p;
    while (p < end && IsDecimalDigit(*p))
        ++p;
    size_t digitCount = static_cast<size_t>(p - digits);
    bool leadingZero = digitCount > 1 && *digits == L'0';
    if (p == end && digitCount > 0 && digitCount <= 18 && !leadingZero)
    {
        long long value = 0;
        for (const wchar_t* d = digits; d < end; ++d)
            value = value * 10 + (*d - L'0');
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
        if (p < end && *p == L'.')
        {
            const wchar_t* fraction = ++p;
            while (p < end && IsDecimalDigit(*p))
                ++p;
            if (p == fraction)
                p = token; // not the plain form
        }
        if (p != token && p < end && (*p == L'e' || *p == L'E'))
        {
            ++p;
            if (p < end && (*p == L'+' || *p == L'-'))
                ++p;
            const wchar_t* exponent = p;
            while (p < end && IsDecimalDigit(*p))
                ++p;
            if (p == exponent)
                p = token;
        }
        if (p == end)
        {
            char narrow[64];
            for (size_t i = 0; i < length; ++i)
                narrow[i] = static_cast<char>(token[i]);
            double value;
            std::from_chars_result result = std::from_chars(narrow, narrow + length, value);
            if (result.ec == std::errc() && result.ptr == narrow + length)
            {
                real = value;
                return NR_REAL;
            }
        }
    }

    // Everything else as the C library reads it: 0x and 0 prefixes, a plus sign, infinity
    // and not-a-number words, magnitudes beyond the range of a double.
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

// ---- Output: wide text as it is, or UTF-8 ----

void AppendAscii(std::string& text, const char* ascii, size_t count)
{
    text.append(ascii, count);
}

void AppendAscii(std::wstring& text, const char* ascii, size_t count)
{
    size_t at = text.size();
    text.resize(at + count);
    for (size_t i = 0; i < count; ++i)
        text[at + i] = static_cast<wchar_t>(ascii[i]);
}

template <class S, size_t N>
void AppendLiteral(S& text, const char (&literal)[N])
{
    AppendAscii(text, literal, N - 1);
}

void AppendChars(std::wstring& text, const wchar_t* chars, size_t count)
{
    text.append(chars, count);
}

// Surrogate pairs are joined and unpaired surrogates dropped as by mu::ConvertString; a pair
// is never split, since only ASCII characters end a run.
void AppendChars(std::string& text, const wchar_t* chars, size_t count)
{
    size_t at = text.size();
    text.resize(at + count);
    size_t ascii = 0;
    while (ascii < count && static_cast<unsigned>(chars[ascii]) < 0x80)
    {
        text[at + ascii] = static_cast<char>(chars[ascii]);
        ++ascii;
    }
    if (ascii == count)
        return;
    text.resize(at + ascii);
    int rest = static_cast<int>(count - ascii);
    int length = mu::GetConvertedStringLength(chars + ascii, rest);
    at = text.size();
    text.resize(at + static_cast<size_t>(length));
    mu::ConvertString(chars + ascii, rest, &text[at], length + 1);
}

template <class S>
void AppendInteger(S& text, int value)
{
    char buffer[16];
    std::to_chars_result result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    AppendAscii(text, buffer, static_cast<size_t>(result.ptr - buffer));
}

// "%g" when that reads back as the same number, else the shortest text that does; a value
// that is not finite has no JSON form and prints as null.
template <class S>
void AppendReal(S& text, double value)
{
    if (!std::isfinite(value))
    {
        AppendLiteral(text, "null");
        return;
    }
    char buffer[40];
    char* end = buffer + sizeof(buffer);
    std::to_chars_result printed = std::to_chars(buffer, end, value, std::chars_format::general, 6);
    double back = 0.0;
    std::from_chars_result read = std::from_chars(buffer, printed.ptr, back);
    if (read.ec != std::errc() || back != value)
        printed = std::to_chars(buffer, end, value);
    AppendAscii(text, buffer, static_cast<size_t>(printed.ptr - buffer));
}

// ---- Strings ----

// Characters below 128 written with a backslash: 0 none, 1 as \u00xx, else the letter.
constexpr std::array<char, 128> MakeEscapes()
{
    std::array<char, 128> escapes{};
    for (int c = 0; c < 32; ++c)
        escapes[c] = 1;
    escapes['\b'] = 'b';
    escapes['\t'] = 't';
    escapes['\n'] = 'n';
    escapes['\f'] = 'f';
    escapes['\r'] = 'r';
    escapes['"'] = '"';
    escapes['\\'] = '\\';
    escapes['/'] = '/';
    return escapes;
}

constexpr std::array<char, 128> kEscapes = MakeEscapes();

template <class S>
void AppendEscapeStringToJSONText(S& text, const std::wstring& value)
{
    text.reserve(text.size() + value.size() + 2);
    text.push_back('"');
    const wchar_t* p = value.data();
    const wchar_t* end = p + value.size();
    const wchar_t* run = p;
    for (; p < end; ++p)
    {
        unsigned code = static_cast<unsigned>(*p);
        if (code >= 128 || kEscapes[code] == 0)
            continue;
        AppendChars(text, run, static_cast<size_t>(p - run));
        run = p + 1;
        char escape[6] = {'\\', kEscapes[code], 0, 0, 0, 0};
        if (escape[1] != 1)
        {
            AppendAscii(text, escape, 2);
            continue;
        }
        static const char kHex[] = "0123456789abcdef";
        escape[1] = 'u';
        escape[2] = '0';
        escape[3] = '0';
        escape[4] = kHex[(code >> 4) & 0xF];
        escape[5] = kHex[code & 0xF];
        AppendAscii(text, escape, 6);
    }
    AppendChars(text, run, static_cast<size_t>(end - run));
    text.push_back('"');
}

template <class S>
void AppendMembers(const CJSONVarsMap& members, S& text)
{
    AppendLiteral(text, "{ ");
    bool first = true;
    for (const CJSONVarsMap::value_type& member : members)
    {
        if (!first)
            AppendLiteral(text, ", ");
        first = false;
        AppendEscapeStringToJSONText(text, member.first);
        text.push_back(':');
        member.second.AppendText(text);
    }
    AppendLiteral(text, " }");
}

template <class S>
void AppendElements(const CJSONArray& elements, S& text)
{
    AppendLiteral(text, "[ ");
    bool first = true;
    for (const CJSONObjectPtr& element : elements)
    {
        if (!first)
            AppendLiteral(text, ", ");
        first = false;
        element.AppendText(text);
    }
    AppendLiteral(text, " ]");
}

} // namespace

// ---- Value model ----

CJSONObject::~CJSONObject()
{
    FreeChildren();
}

void CJSONObject::FreeChildren()
{
    // Detach first: releasing a child must never see a half-freed parent.
    CJSONVarsMap* members = m_pjvmMembers;
    CJSONArray* elements = m_pjaElements;
    m_pjvmMembers = nullptr;
    m_pjaElements = nullptr;
    delete members;
    delete elements;
}

CJSONVarsMap* CJSONObject::SetStructure()
{
    if (m_pjaElements != nullptr)
    {
        CJSONArray* elements = m_pjaElements;
        m_pjaElements = nullptr;
        delete elements;
    }
    if (m_pjvmMembers == nullptr)
        m_pjvmMembers = new CJSONVarsMap();
    m_iType = JT_STRUCTURE;
    return m_pjvmMembers;
}

CJSONArray* CJSONObject::SetArray()
{
    if (m_pjvmMembers != nullptr)
    {
        CJSONVarsMap* members = m_pjvmMembers;
        m_pjvmMembers = nullptr;
        delete members;
    }
    if (m_pjaElements == nullptr)
        m_pjaElements = new CJSONArray();
    m_iType = JT_ARRAY;
    return m_pjaElements;
}

bool CJSONObject::GetValue(int& value) const
{
    if (m_iType != JT_INTEGER)
        return false;
    value = m_iValue;
    return true;
}

bool CJSONObject::GetValue(double& value) const
{
    if (m_iType != JT_REAL)
        return false;
    value = m_dValue;
    return true;
}

bool CJSONObject::GetValue(bool& value) const
{
    if (m_iType != JT_BOOLEAN)
        return false;
    value = m_bValue;
    return true;
}

bool CJSONObject::GetValue(std::wstring& value) const
{
    if (m_iType != JT_STRING)
        return false;
    value = m_wsValue;
    return true;
}

bool CJSONObject::GetValue(std::string& value) const
{
    if (m_iType != JT_STRING)
        return false;
    mu::ConvertString(m_wsValue.data(), static_cast<int>(m_wsValue.size()), value);
    return true;
}

#define JSON_OBJECT_CONTAINER_GETTERS(T)                                              \
    bool CJSONObject::GetValue(int index, T& value) const                             \
    {                                                                                 \
        return m_iType == JT_ARRAY && m_pjaElements->GetValue(index, value);          \
    }                                                                                 \
    bool CJSONObject::GetValue(const std::wstring& name, T& value) const              \
    {                                                                                 \
        return m_iType == JT_STRUCTURE && m_pjvmMembers->GetValue(name, value);       \
    }

JSON_OBJECT_CONTAINER_GETTERS(int)
JSON_OBJECT_CONTAINER_GETTERS(double)
JSON_OBJECT_CONTAINER_GETTERS(bool)
JSON_OBJECT_CONTAINER_GETTERS(std::wstring)
JSON_OBJECT_CONTAINER_GETTERS(std::string)

void CJSONObject::SetValue(int value)
{
    m_iType = JT_INTEGER;
    m_iValue = value;
    FreeChildren();
}

void CJSONObject::SetValue(double value)
{
    m_iType = JT_REAL;
    m_dValue = value;
    FreeChildren();
}

void CJSONObject::SetValue(bool value)
{
    m_iType = JT_BOOLEAN;
    m_bValue = value;
    FreeChildren();
}

// The text is taken before the children go: it may be one of theirs.
void CJSONObject::SetValue(const std::wstring& value)
{
    m_iType = JT_STRING;
    m_wsValue = value;
    FreeChildren();
}

void CJSONObject::SetValue(const std::string& value)
{
    m_iType = JT_STRING;
    mu::ConvertString(value.data(), static_cast<int>(value.size()), m_wsValue);
    FreeChildren();
}

void CJSONObject::SetValue(const wchar_t* value)
{
    m_iType = JT_STRING;
    if (value != nullptr)
        m_wsValue = value;
    else
        m_wsValue.clear();
    FreeChildren();
}

void CJSONObject::SetValue(const char* value)
{
    m_iType = JT_STRING;
    if (value != nullptr)
        mu::ConvertString(value, static_cast<int>(std::char_traits<char>::length(value)), m_wsValue);
    else
        m_wsValue.clear();
    FreeChildren();
}

// Containers: the value may live inside the members or elements that change of kind frees,
// so it is held first.
#define JSON_OBJECT_CONTAINER_SETTERS(T)                                           \
    void CJSONObject::SetValue(int index, T value)                                 \
    {                                                                              \
        CJSONObjectPtr element(value);                                             \
        SetArray()->SetValue(index, element);                                      \
    }                                                                              \
    void CJSONObject::SetValue(const std::wstring& name, T value)                  \
    {                                                                              \
        CJSONObjectPtr member(value);                                              \
        std::wstring key(name);                                                    \
        SetStructure()->SetValue(key, member);                                     \
    }

JSON_OBJECT_CONTAINER_SETTERS(int)
JSON_OBJECT_CONTAINER_SETTERS(double)
JSON_OBJECT_CONTAINER_SETTERS(bool)
JSON_OBJECT_CONTAINER_SETTERS(const std::wstring&)
JSON_OBJECT_CONTAINER_SETTERS(const std::string&)
JSON_OBJECT_CONTAINER_SETTERS(const wchar_t*)
JSON_OBJECT_CONTAINER_SETTERS(const char*)

void CJSONObject::SetValue(int index, const CJSONObjectPtr& value)
{
    CJSONObjectPtr element(value);
    SetArray()->SetValue(index, element);
}

void CJSONObject::SetValue(const std::wstring& name, const CJSONObjectPtr& value)
{
    CJSONObjectPtr member(value);
    std::wstring key(name);
    SetStructure()->SetValue(key, member);
}

// ---- Printing ----

template <class S>
void CJSONObject::AppendTextTo(S& text) const
{
    switch (m_iType)
    {
    case JT_INTEGER:
        AppendInteger(text, m_iValue);
        break;
    case JT_REAL:
        AppendReal(text, m_dValue);
        break;
    case JT_BOOLEAN:
        if (m_bValue)
            AppendLiteral(text, "true");
        else
            AppendLiteral(text, "false");
        break;
    case JT_STRING:
        AppendEscapeStringToJSONText(text, m_wsValue);
        break;
    case JT_STRUCTURE:
        m_pjvmMembers->AppendText(text);
        break;
    case JT_ARRAY:
        m_pjaElements->AppendText(text);
        break;
    default:
        AppendLiteral(text, "null");
        break;
    }
}

void CJSONObject::AppendText(std::wstring& text) const
{
    AppendTextTo(text);
}

void CJSONObject::AppendText(std::string& text) const
{
    AppendTextTo(text);
}

void CJSONObject::AppendEscapeStringToText(std::wstring& text) const
{
    AppendEscapeStringToJSONText(text, m_wsValue);
}

void CJSONObject::AppendEscapeStringToText(std::wstring& text, const std::wstring& value)
{
    AppendEscapeStringToJSONText(text, value);
}

void CJSONVarsMap::AppendText(std::wstring& text) const
{
    AppendMembers(*this, text);
}

void CJSONVarsMap::AppendText(std::string& text) const
{
    AppendMembers(*this, text);
}

void CJSONArray::AppendText(std::wstring& text) const
{
    AppendElements(*this, text);
}

void CJSONArray::AppendText(std::string& text) const
{
    AppendElements(*this, text);
}

// ---- Parsing ----

bool CJSONObject::FromText(const wchar_t* text)
{
    CFunctionSwitch fs("JO::FT1");
    if (text == nullptr)
        return false;
    const wchar_t* position = text;
    if (!FromText(&position, 0))
    {
        if (position != nullptr)
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "JSON parse failed at char #%d",
                            static_cast<int>(position - text));
        return false;
    }
    const wchar_t* rest = SkipWhiteSpace(position);
    if (*rest != L'\0')
    {
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Invalid char after JSON object: %c",
                        CharForLog(*rest));
        return false;
    }
    return true;
}

bool CJSONObject::FromText(const wchar_t** position, int depth)
{
    if (position == nullptr || *position == nullptr)
        return false;
    const wchar_t* p = SkipWhiteSpace(*position);
    switch (*p)
    {
    case L'\0':
        *position = nullptr;
        LogWarning("JSON text ended where a value was expected.");
        return false;
    case L'[':
    case L'{':
        if (depth >= kJSONMaxDepth)
        {
            *position = p;
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "JSON nesting deeper than %d levels.",
                            kJSONMaxDepth);
            return false;
        }
        *position = p + 1;
        if (*p == L'[')
            return SetArray()->ReadArray(position, depth);
        return SetStructure()->ReadStruct(position, depth);
    case L'"':
        *position = p + 1;
        return ReadString(position);
    default:
        *position = p;
        return ReadNonStringValues(position);
    }
}

bool CJSONObject::ReadString(const wchar_t** position)
{
    if (position == nullptr || *position == nullptr)
        return false;
    const wchar_t* p = *position;
    m_wsValue.clear();
    for (;;)
    {
        const wchar_t* run = p;
        while (*p != L'"' && *p != L'\\' && *p != L'\0')
            ++p;
        m_wsValue.append(run, p);
        if (*p == L'"')
            break;
        if (*p == L'\0' || p[1] == L'\0')
        {
            *position = nullptr;
            LogWarning("JSON string not terminated.");
            return false;
        }
        ++p; // over the backslash
        wchar_t c = *p++;
        switch (c)
        {
        case L'b':
            m_wsValue.push_back(L'\b');
            break;
        case L'f':
            m_wsValue.push_back(L'\f');
            break;
        case L'n':
            m_wsValue.push_back(L'\n');
            break;
        case L'r':
            m_wsValue.push_back(L'\r');
            break;
        case L't':
            m_wsValue.push_back(L'\t');
            break;
        case L'u':
        {
            int code = FourHexDigits(p);
            if (code < 0)
            {
                size_t shown = 0;
                while (shown < 4 && p[shown] != L'\0')
                    ++shown;
                LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Invalid JSON string hex char sequence: %s",
                                TextForLog(p, shown, 4).c_str());
                *position = p - 1;
                return false;
            }
            p += 4;
            // An escaped surrogate pair is one character.
            if (code >= 0xD800 && code <= 0xDBFF && p[0] == L'\\' && p[1] == L'u')
            {
                int low = FourHexDigits(p + 2);
                if (low >= 0xDC00 && low <= 0xDFFF)
                {
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    p += 6;
                }
            }
            m_wsValue.push_back(static_cast<wchar_t>(code));
            break;
        }
        default:
            m_wsValue.push_back(c);
            break;
        }
    }
    *position = p + 1;
    m_iType = JT_STRING;
    FreeChildren();
    return true;
}

bool CJSONObject::ReadNonStringValues(const wchar_t** position)
{
    if (position == nullptr || *position == nullptr)
        return false;
    const wchar_t* token = *position;
    const wchar_t* end = token;
    while (!IsTokenEnd(*end))
        ++end;
    size_t length = static_cast<size_t>(end - token);
    if (length == 0)
    {
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Empty JSON value, ending with --> %c <--",
                        CharForLog(*end));
        return false;
    }

    if (IsWordIgnoreCase(token, length, "null"))
        m_iType = JT_NULL;
    else if (IsWordIgnoreCase(token, length, "true") || IsWordIgnoreCase(token, length, "false"))
    {
        m_iType = JT_BOOLEAN;
        m_bValue = length == 4;
    }
    else
    {
        switch (ReadNumber(token, end, m_iValue, m_dValue))
        {
        case NR_INTEGER:
            m_iType = JT_INTEGER;
            break;
        case NR_REAL:
            m_iType = JT_REAL;
            break;
        default:
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Unrecognizable JSON object value: %s",
                            TextForLog(token, length, 64).c_str());
            return false;
        }
    }
    FreeChildren();
    *position = end;
    return true;
}

bool CJSONVarsMap::ReadStruct(const wchar_t** position, int depth)
{
    if (position == nullptr || *position == nullptr)
        return false;
    clear();
    CJSONObject name;
    const wchar_t* p = *position;
    for (;;)
    {
        p = SkipWhiteSpace(p);
        if (*p == L'\0')
        {
            *position = nullptr;
            LogWarning("JSON struct not terminated.");
            return false;
        }
        if (*p != L'"')
        {
            *position = *p == L'}' ? p + 1 : p;
            return *p == L'}';
        }
        *position = p + 1;
        if (!name.ReadString(position))
            return false;
        p = SkipWhiteSpace(*position);
        if (*p == L'\0')
        {
            *position = nullptr;
            LogWarning("Missing colon after JSON variable name.");
            return false;
        }
        if (*p != L':')
        {
            *position = p;
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                            "Expecting colon after JSON variable name, found %c.", CharForLog(*p));
            return false;
        }
        *position = p + 1;
        CJSONObjectPtr value;
        if (!value.CreateOrUse()->FromText(position, depth + 1))
            return false;
        if (value.GetType() == JT_NULL)
            erase(name.m_wsValue);
        else
            (*this)[std::move(name.m_wsValue)] = std::move(value);
        p = SkipWhiteSpace(*position);
        switch (*p)
        {
        case L'\0':
            *position = nullptr;
            LogWarning("JSON struct not terminated after value.");
            return false;
        case L',':
            ++p;
            break;
        case L'}':
            *position = p + 1;
            return true;
        default:
            *position = p;
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                            "Unexpected character after JSON struct variable: %c", CharForLog(*p));
            return false;
        }
    }
}

bool CJSONArray::ReadArray(const wchar_t** position, int depth)
{
    if (position == nullptr || *position == nullptr)
        return false;
    clear();
    const wchar_t* p = *position;
    for (;;)
    {
        p = SkipWhiteSpace(p);
        if (*p == L'\0')
        {
            *position = nullptr;
            LogWarning("JSON array not terminated.");
            return false;
        }
        if (*p == L']')
        {
            *position = p + 1;
            return true;
        }
        *position = p;
        CJSONObjectPtr element;
        if (!element.CreateOrUse()->FromText(position, depth + 1))
            return false;
        push_back(std::move(element));
        p = SkipWhiteSpace(*position);
        switch (*p)
        {
        case L'\0':
            *position = nullptr;
            LogWarning("JSON array not terminated after element.");
            return false;
        case L',':
            ++p;
            break;
        case L']':
            *position = p + 1;
            return true;
        default:
            *position = p;
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "Invalid char after JSON array element: %c",
                            CharForLog(*p));
            return false;
        }
    }
}
