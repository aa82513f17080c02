#include "Data/JSONObject.h"

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Data/JSONInternals.h"
#include "Data/JSONObjectRefCountWrapper.h"

// The JSON printer of every JSON class, into wide text or UTF-8 alike: UTF-8 is never taken
// through a wide copy of the whole text.

namespace
{

using mu::json::Unit;

// ---- Numbers ----

// "%g" when that reads back as the same number, else the shortest text that does; a value
// that is not finite has no JSON form and prints as null. Returns the length written to out
// (at least 40 bytes).
size_t FormatReal(double value, char* out)
{
    const size_t kRoom = 40;
    if (!std::isfinite(value))
    {
        std::memcpy(out, "null", 4);
        return 4;
    }
    if (value != 0.0 && std::fabs(value) < DBL_MIN)
    {
        // Subnormal numbers have too few bits for the shortcut below.
        std::to_chars_result printed = std::to_chars(out, out + kRoom, value, std::chars_format::general, 6);
        double back = 0.0;
        std::from_chars_result read = std::from_chars(out, printed.ptr, back);
        if (read.ec != std::errc() || back != value)
            printed = std::to_chars(out, out + kRoom, value);
        return static_cast<size_t>(printed.ptr - out);
    }
    // The shortest digits that read back. Six or fewer are exactly what "%g" prints (a
    // normal double carries far more than six digits), so they are laid out as "%g" does.
    char shortest[kRoom];
    std::to_chars_result printed = std::to_chars(shortest, shortest + kRoom, value, std::chars_format::scientific);
    const char* p = shortest;
    bool negative = *p == '-';
    if (negative)
        ++p;
    char digits[20];
    size_t count = 0;
    for (; *p != 'e'; ++p)
    {
        if (*p != '.')
        {
            if (count >= 6)
                return static_cast<size_t>(std::to_chars(out, out + kRoom, value).ptr - out);
            digits[count++] = *p;
        }
    }
    ++p; // over the e
    int exponent = 0;
    std::from_chars(*p == '+' ? p + 1 : p, printed.ptr, exponent);

    char* o = out;
    if (negative)
        *o++ = '-';
    if (exponent >= -4 && exponent < 6)
    {
        if (exponent < 0)
        {
            *o++ = '0';
            *o++ = '.';
            for (int i = -1; i > exponent; --i)
                *o++ = '0';
            for (size_t i = 0; i < count; ++i)
                *o++ = digits[i];
        }
        else
        {
            size_t whole = static_cast<size_t>(exponent) + 1;
            for (size_t i = 0; i < whole; ++i)
                *o++ = i < count ? digits[i] : '0';
            if (count > whole)
            {
                *o++ = '.';
                for (size_t i = whole; i < count; ++i)
                    *o++ = digits[i];
            }
        }
        return static_cast<size_t>(o - out);
    }
    *o++ = digits[0];
    if (count > 1)
    {
        *o++ = '.';
        for (size_t i = 1; i < count; ++i)
            *o++ = digits[i];
    }
    *o++ = 'e';
    *o++ = exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10)
        *o++ = '0';
    o = std::to_chars(o, out + kRoom, magnitude).ptr;
    return static_cast<size_t>(o - out);
}

// ---- Strings ----

// Characters below 128 written with a backslash: 0 none, 1 as \u00xx, else the letter.
constexpr std::array<char, 128> MakeEscapes()
{
    std::array<char, 128> escapes{};
    for (int c = 0; c < 32; ++c)
        escapes[static_cast<size_t>(c)] = 1;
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

// A character at or above 128: wide text keeps it as it is; UTF-8 joins a surrogate pair
// (p moves over the low half) and drops unpaired surrogates and codes above U+10FFFE, as
// mu::ConvertString does.
inline wchar_t* PutNonAscii(wchar_t* out, const wchar_t*& p, const wchar_t*)
{
    *out++ = *p;
    return out;
}

inline char* PutNonAscii(char* out, const wchar_t*& p, const wchar_t* end)
{
    uint32_t code = static_cast<uint32_t>(*p);
    if (code >= 0xD800 && code <= 0xDFFF)
    {
        uint32_t low = p + 1 < end ? static_cast<uint32_t>(p[1]) : 0;
        if (code > 0xDBFF || low < 0xDC00 || low > 0xDFFF)
            return out;
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        ++p;
    }
    if (code < 0x800)
    {
        out[0] = static_cast<char>(0xC0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3F));
        return out + 2;
    }
    if (code < 0x10000)
    {
        out[0] = static_cast<char>(0xE0 | (code >> 12));
        out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code & 0x3F));
        return out + 3;
    }
    if (code > 0x10FFFE)
        return out;
    out[0] = static_cast<char>(0xF0 | (code >> 18));
    out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code & 0x3F));
    return out + 4;
}

} // namespace

// ---- Printing ----

namespace
{

// The buffer in which a thread gathers printed text, kept from one print to the next so
// that a long text is not built by growing the caller's text again and again.
template <class C>
struct SKeptText
{
    std::vector<C> m_vBuffer;
    bool m_bInUse = false;
};

template <class C>
SKeptText<C>& KeptText()
{
    thread_local SKeptText<C> t_ktText;
    return t_ktText;
}

} // namespace

// Gathers the printed text in the thread's kept buffer (or one of its own while that one is in
// use) and adds it to the caller's text at the end, at once.
template <class C>
struct CJSONObject::STextWriter
{
    static const size_t kFirstSize = 4096;
    // The kept buffer is given up after a text longer than this many bytes.
    static const size_t kMostKeptBytes = 4u << 20;
    // Characters of a string written at a time: each may take six.
    static const size_t kStringSlice = kFirstSize / 6;

    explicit STextWriter(std::basic_string<C>& text) : m_sText(text), m_pKept(&KeptText<C>())
    {
        if (m_pKept->m_bInUse)
            m_pKept = nullptr;
        else
            m_pKept->m_bInUse = true;
        m_pvBuffer = m_pKept != nullptr ? &m_pKept->m_vBuffer : &m_vOwn;
        if (m_pvBuffer->size() < kFirstSize)
            m_pvBuffer->resize(kFirstSize);
        m_pAt = m_pvBuffer->data();
        m_pEnd = m_pAt + m_pvBuffer->size();
    }

    ~STextWriter()
    {
        m_sText.append(m_pvBuffer->data(), static_cast<size_t>(m_pAt - m_pvBuffer->data()));
        if (m_pKept == nullptr)
            return;
        if (m_pvBuffer->size() * sizeof(C) > kMostKeptBytes)
            std::vector<C>().swap(*m_pvBuffer);
        m_pKept->m_bInUse = false;
    }

    STextWriter(const STextWriter&) = delete;
    STextWriter& operator=(const STextWriter&) = delete;

    // Room for count more characters.
    C* Room(size_t count)
    {
        if (static_cast<size_t>(m_pEnd - m_pAt) < count)
        {
            size_t used = static_cast<size_t>(m_pAt - m_pvBuffer->data());
            size_t size = m_pvBuffer->size() * 2;
            m_pvBuffer->resize(size > used + count ? size : used + count);
            m_pAt = m_pvBuffer->data() + used;
            m_pEnd = m_pvBuffer->data() + m_pvBuffer->size();
        }
        return m_pAt;
    }

    void Done(C* end) { m_pAt = end; }

    void Ascii(const char* ascii, size_t count)
    {
        C* p = Room(count);
        for (size_t i = 0; i < count; ++i)
            p[i] = static_cast<C>(ascii[i]);
        Done(p + count);
    }

    template <size_t N>
    void Literal(const char (&literal)[N])
    {
        Ascii(literal, N - 1);
    }

    void String(const std::wstring& value)
    {
        const wchar_t* p = value.data();
        const wchar_t* end = p + value.size();
        C* out = Room(1);
        *out++ = '"';
        Done(out);
        while (p < end)
        {
            const wchar_t* stop = p + (static_cast<size_t>(end - p) < kStringSlice ? end - p : kStringSlice);
            out = Room(static_cast<size_t>(stop - p) * 6);
            for (; p < stop; ++p)
            {
                unsigned code = Unit(*p);
                if (code >= 128)
                {
                    out = PutNonAscii(out, p, end);
                    continue;
                }
                char escape = kEscapes[code];
                if (escape == 0)
                {
                    *out++ = static_cast<C>(code);
                    continue;
                }
                *out++ = '\\';
                if (escape != 1)
                {
                    *out++ = static_cast<C>(escape);
                    continue;
                }
                static const char kHex[] = "0123456789abcdef";
                out[0] = 'u';
                out[1] = '0';
                out[2] = '0';
                out[3] = static_cast<C>(kHex[(code >> 4) & 0xF]);
                out[4] = static_cast<C>(kHex[code & 0xF]);
                out += 5;
            }
            Done(out);
        }
        out = Room(1);
        *out++ = '"';
        Done(out);
    }

    void Value(const CJSONObject* value)
    {
        if (value == nullptr)
        {
            Literal("null");
            return;
        }
        switch (value->m_iType)
        {
        case JT_INTEGER:
        {
            char buffer[16];
            std::to_chars_result result = std::to_chars(buffer, buffer + sizeof(buffer), value->m_iValue);
            Ascii(buffer, static_cast<size_t>(result.ptr - buffer));
            break;
        }
        case JT_REAL:
        {
            char buffer[40];
            Ascii(buffer, FormatReal(value->m_dValue, buffer));
            break;
        }
        case JT_BOOLEAN:
            if (value->m_bValue)
                Literal("true");
            else
                Literal("false");
            break;
        case JT_STRING:
            String(value->m_wsValue);
            break;
        case JT_STRUCTURE:
            Members(value->m_jvmMembers);
            break;
        case JT_ARRAY:
            Elements(value->m_jaElements);
            break;
        default:
            Literal("null");
            break;
        }
    }

    // What a value fetched ahead holds: its text, or its members or elements with the first
    // of them.
    static void PrefetchContents(const CJSONObject* value)
    {
        if (value == nullptr)
            return;
        switch (value->m_iType)
        {
        case JT_STRING:
            __builtin_prefetch(value->m_wsValue.data());
            break;
        case JT_STRUCTURE:
        {
            // The second cache line only when the members reach it: an empty vector has no
            // storage to step into.
            const std::vector<CJSONVarsMap::value_type>& members = value->m_jvmMembers.m_vMembers;
            if (members.empty())
                break;
            __builtin_prefetch(members.data());
            if (members.size() * sizeof(members[0]) > 64)
                __builtin_prefetch(reinterpret_cast<const char*>(members.data()) + 64);
            break;
        }
        case JT_ARRAY:
            __builtin_prefetch(value->m_jaElements.data());
            break;
        default:
            break;
        }
    }

    // The names and values of the first members, or the first elements, of a value whose
    // contents were fetched before.
    static void PrefetchFirstChildren(const CJSONObject* value)
    {
        const size_t kFirst = 4;
        if (value == nullptr)
            return;
        if (value->m_iType == JT_STRUCTURE)
        {
            const std::vector<CJSONVarsMap::value_type>& members = value->m_jvmMembers.m_vMembers;
            for (size_t i = 0; i < members.size() && i < kFirst; ++i)
            {
                __builtin_prefetch(members[i].first.data());
                __builtin_prefetch(members[i].second.m_pjorcwObject);
            }
        }
        else if (value->m_iType == JT_ARRAY)
        {
            const CJSONArray& elements = value->m_jaElements;
            for (size_t i = 0; i < elements.size() && i < kFirst; ++i)
                __builtin_prefetch(elements[i].m_pjorcwObject);
        }
    }

    void Members(const CJSONVarsMap& members)
    {
        Literal("{ ");
        const CJSONVarsMap::value_type* member = members.m_vMembers.data();
        size_t count = members.m_vMembers.size();
        // Members lie apart in memory: the names and values of the next few are fetched
        // while this one is written.
        const size_t kAhead = 4;
        for (size_t i = 0; i < count && i < kAhead; ++i)
        {
            __builtin_prefetch(member[i].first.data());
            __builtin_prefetch(member[i].second.m_pjorcwObject);
        }
        for (size_t i = 0; i < count; ++i)
        {
            if (i + kAhead < count)
            {
                __builtin_prefetch(member[i + kAhead].first.data());
                __builtin_prefetch(member[i + kAhead].second.m_pjorcwObject);
            }
            if (i + 2 < count)
                PrefetchContents(member[i + 2].second.m_pjorcwObject);
            if (i + 1 < count)
                PrefetchFirstChildren(member[i + 1].second.m_pjorcwObject);
            if (i > 0)
                Literal(", ");
            String(member[i].first);
            Literal(":");
            Value(member[i].second.m_pjorcwObject);
        }
        Literal(" }");
    }

    void Elements(const CJSONArray& elements)
    {
        Literal("[ ");
        size_t count = elements.size();
        const size_t kAhead = 4;
        for (size_t i = 0; i < count && i < kAhead; ++i)
            __builtin_prefetch(elements[i].m_pjorcwObject);
        for (size_t i = 0; i < count; ++i)
        {
            if (i + kAhead < count)
                __builtin_prefetch(elements[i + kAhead].m_pjorcwObject);
            if (i + 2 < count)
                PrefetchContents(elements[i + 2].m_pjorcwObject);
            if (i + 1 < count)
                PrefetchFirstChildren(elements[i + 1].m_pjorcwObject);
            if (i > 0)
                Literal(", ");
            Value(elements[i].m_pjorcwObject);
        }
        Literal(" ]");
    }

    std::basic_string<C>& m_sText;
    SKeptText<C>* m_pKept;        // null when the writer uses a buffer of its own
    std::vector<C> m_vOwn;
    std::vector<C>* m_pvBuffer;
    C* m_pAt;
    C* m_pEnd;
};

void CJSONObject::AppendText(std::wstring& text) const
{
    STextWriter<wchar_t>(text).Value(this);
}

void CJSONObject::AppendText(std::string& text) const
{
    STextWriter<char>(text).Value(this);
}

void CJSONObject::AppendEscapeStringToText(std::wstring& text) const
{
    // A value of another kind has no text: it appends the empty one.
    STextWriter<wchar_t>(text).String(m_iType == JT_STRING ? m_wsValue : std::wstring());
}

void CJSONObject::AppendEscapeStringToText(std::wstring& text, const std::wstring& value)
{
    STextWriter<wchar_t>(text).String(value);
}

void CJSONVarsMap::AppendText(std::wstring& text) const
{
    CJSONObject::STextWriter<wchar_t>(text).Members(*this);
}

void CJSONVarsMap::AppendText(std::string& text) const
{
    CJSONObject::STextWriter<char>(text).Members(*this);
}

void CJSONArray::AppendText(std::wstring& text) const
{
    CJSONObject::STextWriter<wchar_t>(text).Elements(*this);
}

void CJSONArray::AppendText(std::string& text) const
{
    CJSONObject::STextWriter<char>(text).Elements(*this);
}
