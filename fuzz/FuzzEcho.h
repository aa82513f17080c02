#pragma once

// What an input brought itself: a page may show it back (a name asked for, a field posted),
// so a check for a secret in a reply skips a secret that the input carried. The input's text
// reaches a page read as forms and query strings are ("%41" and "+" for a space) and escaped
// for where it lands: HTML escaping drops control characters but tab, CR and LF, and an
// escaped text that the input wrote escaped already reads back as the plain one. So a secret
// counts as brought when some reading of an input text holds it: URL-decoded, entities
// decoded, script escapes undone and control characters dropped, a few times over in any
// order. And a secret shows in a reply in any of the forms a page can carry it in.

#include <cstdio>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace fuzzsupport
{
inline int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The text with "%XX" and "+" decoded; a "%" without two hex digits stays.
inline std::string URLDecoded(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '+')
            out += ' ';
        else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0)
        {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        }
        else
            out += text[i];
    }
    return out;
}

// The number's character in UTF-8 (nothing for one beyond Unicode).
inline void AppendUTF8(std::string& out, unsigned long code)
{
    if (code < 0x80)
        out += static_cast<char>(code);
    else if (code < 0x800)
    {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    else if (code < 0x10000)
    {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    else if (code <= 0x10FFFF)
    {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The text with the five named entities and "&#NN;" / "&#xHH;" decoded.
inline std::string EntitiesDecoded(const std::string& text)
{
    static const char* const NAMED[][2] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        bool decoded = false;
        if (text[i] == '&')
        {
            for (const auto& entity : NAMED)
                if (text.compare(i, std::char_traits<char>::length(entity[0]), entity[0]) == 0)
                {
                    out += entity[1];
                    i += std::char_traits<char>::length(entity[0]) - 1;
                    decoded = true;
                    break;
                }
            if (!decoded && i + 2 < text.size() && text[i + 1] == '#')
            {
                const bool hex = text[i + 2] == 'x' || text[i + 2] == 'X';
                size_t at = i + (hex ? 3 : 2);
                unsigned long code = 0;
                size_t digits = 0;
                for (; at < text.size() && digits < 8; ++at, ++digits)
                {
                    int value = HexValue(text[at]);
                    if (value < 0 || (!hex && value > 9))
                        break;
                    code = code * (hex ? 16 : 10) + static_cast<unsigned long>(value);
                }
                if (digits > 0 && at < text.size() && text[at] == ';')
                {
                    AppendUTF8(out, code);
                    i = at;
                    decoded = true;
                }
            }
        }
        if (!decoded)
            out += text[i];
    }
    return out;
}

// The text with the script escapes "\xHH", "\uHHHH" and a backslash before any other
// character undone.
inline std::string ScriptUnescaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '\\' || i + 1 >= text.size())
        {
            out += text[i];
            continue;
        }
        const size_t digits = text[i + 1] == 'x' ? 2 : text[i + 1] == 'u' ? 4 : 0;
        unsigned long code = 0;
        bool whole = digits > 0 && i + 1 + digits < text.size();
        for (size_t d = 0; whole && d < digits; ++d)
        {
            int value = HexValue(text[i + 2 + d]);
            whole = value >= 0;
            code = code * 16 + static_cast<unsigned long>(value < 0 ? 0 : value);
        }
        if (whole)
        {
            AppendUTF8(out, code);
            i += 1 + digits;
        }
        else
            out += text[++i];
    }
    return out;
}

// The text without the control characters that HTML escaping drops (all but tab, CR, LF).
inline std::string WithoutControls(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\r' || c == '\n')
            out += c;
    return out;
}

// The secret is in one of the texts as some reading of it shows it: the text itself and what
// the readings above make of it, up to four of them one after another.
inline bool Brought(const std::string& secret, std::initializer_list<const std::string*> texts)
{
    for (const std::string* text : texts)
    {
        std::set<std::string> seen{*text};
        std::vector<std::string> round{*text};
        for (int depth = 0; depth <= 4 && !round.empty(); ++depth)
        {
            std::vector<std::string> next;
            for (const std::string& reading : round)
            {
                if (reading.find(secret) != std::string::npos)
                    return true;
                if (depth == 4)
                    continue;
                for (std::string other : {URLDecoded(reading), EntitiesDecoded(reading), ScriptUnescaped(reading),
                                          WithoutControls(reading)})
                    if (seen.insert(other).second)
                        next.push_back(std::move(other));
            }
            round.swap(next);
        }
    }
    return false;
}

// ---- The forms a secret can take in a page ----

// Every byte but the unreserved ones ("A-Z a-z 0-9 - . _ ~", and "!'()*" when kept) as
// "%XX" in upper or lower case hex; a space as "+" when asked.
inline std::string URLEncoded(const std::string& text, bool lower, bool plus, bool keepMarks)
{
    std::string out;
    for (char c : text)
    {
        unsigned char u = static_cast<unsigned char>(c);
        const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                                u == '-' || u == '.' || u == '_' || u == '~';
        const bool mark = u == '!' || u == '\'' || u == '(' || u == ')' || u == '*';
        if (unreserved || (keepMarks && mark))
            out += c;
        else if (plus && c == ' ')
            out += '+';
        else
        {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), lower ? "%%%02x" : "%%%02X", u);
            out += escaped;
        }
    }
    return out;
}

// "&", "<", ">", '"' and "'" as named entities ("&#39;" for the quote, or "&apos;"), or all as
// numeric ones.
inline std::string HTMLEscaped(const std::string& text, int style)
{
    std::string out;
    for (char c : text)
    {
        const char* named = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;"
                          : c == '\'' ? (style == 1 ? "&apos;" : "&#39;") : nullptr;
        if (!named)
            out += c;
        else if (style == 2)
            out += "&#" + std::to_string(static_cast<int>(c)) + ";";
        else
            out += named;
    }
    return out;
}

// Every character but ASCII letters, digits, space and ",._-" as "\xHH", or all but letters
// and digits.
inline std::string ScriptEscaped(const std::string& text, bool spaceToo)
{
    std::string out;
    for (char c : text)
    {
        unsigned char u = static_cast<unsigned char>(c);
        const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                           (!spaceToo && (u == ' ' || u == ',' || u == '.' || u == '_' || u == '-'));
        if (plain)
            out += c;
        else
        {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", u);
            out += escaped;
        }
    }
    return out;
}

// The secret as a page can carry it: as it is, URL-encoded (in a link's query or path), in a
// script string, a URL-encoded one inside a script string (a button's link), and each of these
// HTML-escaped.
inline std::vector<std::string> SecretForms(const std::string& secret)
{
    std::vector<std::string> forms;
    auto add = [&](const std::string& form) {
        for (const std::string& known : forms)
            if (known == form)
                return;
        forms.push_back(form);
    };
    add(secret);
    for (bool lower : {false, true})
        for (bool plus : {false, true})
            for (bool keepMarks : {false, true})
            {
                const std::string url = URLEncoded(secret, lower, plus, keepMarks);
                add(url);
                add(ScriptEscaped(url, false));
                add(ScriptEscaped(url, true));
            }
    add(ScriptEscaped(secret, false));
    add(ScriptEscaped(secret, true));
    const size_t plain = forms.size();
    for (size_t n = 0; n < plain; ++n)
        for (int style = 0; style < 3; ++style)
            add(HTMLEscaped(forms[n], style));
    return forms;
}

inline bool ShowsSecret(const std::string& reply, const std::string& secret)
{
    for (const std::string& form : SecretForms(secret))
        if (reply.find(form) != std::string::npos)
            return true;
    return false;
}

inline size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Every script element of the page is one of the site's own (the few pages that have one open
// it as "<script>function " or "<script type='text/javascript'>"): names and echoed input are
// escaped, so that they never open one.
inline bool OnlyOwnScripts(const std::string& page)
{
    return CountOf(page, "<script") ==
           CountOf(page, "<script>function ") + CountOf(page, "<script type='text/javascript'>");
}
} // namespace fuzzsupport
