/*
 * Turns text into a form that can be placed in HTML, in one part of a URL or inside a JavaScript
 * string, building a new string and leaving the input alone. The HTML and URL forms work byte by
 * byte on UTF-8, so their wide overloads convert first; the JavaScript form works on wide
 * characters, so there the narrow overload converts.
 */
#include "Data/HTMLEscapes.h"

#include <cstdio>

#include "Runtime/CharacterEncodings.h"

namespace
{

std::string Narrow(const std::wstring& text)
{
    std::string narrow;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), narrow);
    return narrow;
}

bool IsUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

} // namespace

namespace mu
{

std::string HTMLText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
    {
        // Plain char may be signed: without the cast, UTF-8 bytes from 0x80 up could compare below
        // 0x20 and be dropped.
        unsigned char u = static_cast<unsigned char>(c);
        switch (c)
        {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            if (u >= 0x20 || c == '\t' || c == '\r' || c == '\n')
                out += c;
            break;
        }
    }
    return out;
}

std::string HTMLText(const std::wstring& text)
{
    return HTMLText(Narrow(text));
}

std::string URLComponent(const std::string& text)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text)
    {
        unsigned char u = static_cast<unsigned char>(c);
        if (IsUnreserved(u))
            out += c;
        else
        {
            out += '%';
            // High half first: a space (0x20) gives %20. The unsigned byte keeps both indexes
            // within 0 to 15.
            out += HEX[u >> 4];
            out += HEX[u & 0x0F];
        }
    }
    return out;
}

std::string URLComponent(const std::wstring& text)
{
    return URLComponent(Narrow(text));
}

std::string JavaScriptString(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
    {
        unsigned code = static_cast<unsigned>(c);
        if ((code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z') || (code >= '0' && code <= '9') ||
            code == ' ' || code == ',' || code == '.' || code == '_' || code == '-')
        {
            out += static_cast<char>(code);
            continue;
        }
        char escaped[16];
        if (code < 0x100)
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", code);
        else if (code < 0x10000)
            std::snprintf(escaped, sizeof(escaped), "\\u%04X", code);
        else if (code <= 0x10FFFF)
        {
            unsigned v = code - 0x10000;
            std::snprintf(escaped, sizeof(escaped), "\\u%04X\\u%04X", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        }
        else
            continue;
        out += escaped;
    }
    return out;
}

std::string JavaScriptString(const std::string& text)
{
    std::wstring wide;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), wide);
    return JavaScriptString(wide);
}

} // namespace mu
