#pragma once

// Entity escapes of the XML model, for wide and 8-bit strings. The workers are templates over
// the string type and a policy type that holds the table.

#include <cstring>
#include <cwchar>
#include <string>

// Characters that are written as entities. "&null;" is our own entity: it lets a NUL character
// inside a string survive a write and a read.
struct SEscapeXMLText
{
    // How many characters the replacement adds (0 for a character copied unchanged).
    static int GetExtraLength(unsigned int code)
    {
        static const unsigned char s_aExtra[64] = {
            5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // NUL
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, //
            0, 0, 5, 0, 0, 0, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, // '"', '&', '\''
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 3, 0, // '<', '>'
        };
        return code < 64 ? s_aExtra[code] : 0;
    }
    // The replacement of a character code, or null when the character is copied unchanged.
    static const char* GetReplacement(unsigned int code, int& length)
    {
        if (!GetExtraLength(code))
            return nullptr;
        switch (code)
        {
        case 0: length = 6; return "&null;";
        case '"': length = 6; return "&quot;";
        case '&': length = 5; return "&amp;";
        case '\'': length = 6; return "&apos;";
        case '<': length = 4; return "&lt;";
        default: length = 4; return "&gt;";
        }
    }
};

// Entities read back, in the order they are tried after an ampersand. Numeric character
// references ("&#65;", "&#x41;") are handled by the worker itself.
struct SUnEscapeXMLText
{
    struct SEntity
    {
        const char* m_pszText; // the text after the ampersand
        int m_iLength;
        char m_cCharacter;
    };
    static const SEntity* GetEntities(int& count)
    {
        static const SEntity s_aEntities[] = {
            {"gt;", 3, '>'},     {"lt;", 3, '<'},     {"amp;", 4, '&'},
            {"quot;", 5, '"'},   {"apos;", 5, '\''},  {"null;", 5, '\0'},
        };
        count = int(sizeof(s_aEntities) / sizeof(s_aEntities[0]));
        return s_aEntities;
    }
};

namespace mu
{
namespace xmlesc
{
inline unsigned int CharCode(char c) { return (unsigned char)c; }
inline unsigned int CharCode(wchar_t c) { return (unsigned int)c; }

inline const char* FindChar(const char* begin, const char* end, char c)
{
    return (const char*)std::memchr(begin, c, size_t(end - begin));
}
inline const wchar_t* FindChar(const wchar_t* begin, const wchar_t* end, wchar_t c)
{
    return std::wmemchr(begin, c, size_t(end - begin));
}

// A numeric reference keeps the character code; the 8-bit variant keeps its low 8 bits.
inline char CodeToChar(unsigned int code, char*) { return char(code & 0xFF); }
inline wchar_t CodeToChar(unsigned int code, wchar_t*) { return wchar_t(code); }

// Reads "#digits;" or "#xhexdigits;" at p (just after an ampersand). Returns the position after
// the ';' and stores the code, or returns null when the reference is not well formed (no
// digits, another character before the ';', no ';' or a code beyond U+10FFFF).
template <class TChar>
const TChar* ReadNumericReference(const TChar* p, const TChar* end, unsigned int& code)
{
    if (p >= end || *p != '#')
        return nullptr;
    ++p;
    bool hex = false;
    if (p < end && (*p == 'x' || *p == 'X'))
    {
        hex = true;
        ++p;
    }
    unsigned int value = 0;
    int digits = 0;
    bool tooLarge = false;
    for (; p < end; ++p)
    {
        unsigned int c = CharCode(*p);
        unsigned int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        ++digits;
        if (!tooLarge)
        {
            value = value * (hex ? 16 : 10) + digit;
            if (value > 0x10FFFF)
                tooLarge = true;
        }
    }
    if (digits == 0 || tooLarge || p >= end || *p != ';')
        return nullptr;
    code = value;
    return p + 1;
}
} // namespace xmlesc
} // namespace mu

// Appends the characters [begin, end) to out, each special character replaced by its entity.
template <class TString, class TPolicy>
void AppendCharsReplacedWithStrings(const typename TString::value_type* begin,
                                    const typename TString::value_type* end, TString& out)
{
    const typename TString::value_type* run = begin;
    for (const typename TString::value_type* p = begin; p < end; ++p)
    {
        int length;
        const char* replacement = TPolicy::GetReplacement(mu::xmlesc::CharCode(*p), length);
        if (!replacement)
            continue;
        out.append(run, size_t(p - run));
        out.append(replacement, replacement + length);
        run = p + 1;
    }
    out.append(run, size_t(end - run));
}

// True when any character of the text has a replacement.
template <class TString, class TPolicy>
bool HasSpecialCharsToReplace(const TString& text)
{
    for (auto c : text)
        if (TPolicy::GetExtraLength(mu::xmlesc::CharCode(c)))
            return true;
    return false;
}

// The length of the text once every special character is replaced.
template <class TString, class TPolicy>
int GetCharsReplacedWithStringsLength(const TString& text)
{
    int total = int(text.size());
    for (auto c : text)
        total += TPolicy::GetExtraLength(mu::xmlesc::CharCode(c));
    return total;
}

// Replaces, in place, every special character of the text by its entity.
template <class TString, class TPolicy>
void ReplaceCharsWithStrings(TString& text)
{
    if (!HasSpecialCharsToReplace<TString, TPolicy>(text))
        return;
    TString out;
    out.reserve(size_t(GetCharsReplacedWithStringsLength<TString, TPolicy>(text)));
    AppendCharsReplacedWithStrings<TString, TPolicy>(text.data(), text.data() + text.size(), out);
    text.swap(out);
}

// Appends [begin, end) to out with every entity and numeric character reference replaced by
// its character. An ampersand that starts none of them is copied unchanged; the result is
// not scanned again ("&amp;lt;" gives "&lt;").
template <class TString, class TPolicy>
void AppendAllSubstringsReplacedWithChar(const typename TString::value_type* begin,
                                         const typename TString::value_type* end, TString& out)
{
    typedef typename TString::value_type TChar;
    int entityCount;
    const typename TPolicy::SEntity* entities = TPolicy::GetEntities(entityCount);
    const TChar* run = begin;
    const TChar* p = begin;
    while (p < end)
    {
        const TChar* amp = mu::xmlesc::FindChar(p, end, TChar('&'));
        if (!amp)
            break;
        out.append(run, size_t(amp - run));
        const TChar* after = amp + 1;
        const TChar* next = nullptr;
        for (int i = 0; i < entityCount && !next; ++i)
        {
            const typename TPolicy::SEntity& e = entities[i];
            if (end - after < e.m_iLength)
                continue;
            int k = 0;
            while (k < e.m_iLength && mu::xmlesc::CharCode(after[k]) == (unsigned char)e.m_pszText[k])
                ++k;
            if (k == e.m_iLength)
            {
                out.push_back(TChar(e.m_cCharacter));
                next = after + k;
            }
        }
        if (!next)
        {
            unsigned int code;
            next = mu::xmlesc::ReadNumericReference(after, end, code);
            if (next)
                out.push_back(mu::xmlesc::CodeToChar(code, (TChar*)nullptr));
            else
            {
                out.push_back(TChar('&'));
                next = after;
            }
        }
        p = run = next;
    }
    out.append(run, size_t(end - run));
}

// Replaces, in place, every entity and numeric character reference by its character.
template <class TString, class TPolicy>
void ReplaceAllSubstringsWithChar(TString& text)
{
    typedef typename TString::value_type TChar;
    if (!mu::xmlesc::FindChar(text.data(), text.data() + text.size(), TChar('&')))
        return;
    TString out;
    out.reserve(text.size());
    AppendAllSubstringsReplacedWithChar<TString, TPolicy>(text.data(), text.data() + text.size(), out);
    text.swap(out);
}

namespace mu
{
// Escape a text in place for use inside XML or HTML.
void EscapeXML(std::wstring& text);
void EscapeXML(std::string& text);
// The reverse, in place.
void UnEscapeXML(std::wstring& text);
void UnEscapeXML(std::string& text);
} // namespace mu
