#pragma once

// What an input brought itself: a page may show it back (a name asked for, a field posted),
// so a check for a secret in a reply skips a secret that the input carried, as it was sent
// or URL-decoded ("%41" and "+" for a space, as forms and query strings are read).

#include <initializer_list>
#include <string>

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

// The secret is in one of the texts, as it is or URL-decoded (once or twice).
inline bool Brought(const std::string& secret, std::initializer_list<const std::string*> texts)
{
    for (const std::string* text : texts)
    {
        if (text->find(secret) != std::string::npos)
            return true;
        const std::string once = URLDecoded(*text);
        if (once.find(secret) != std::string::npos || URLDecoded(once).find(secret) != std::string::npos)
            return true;
    }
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
