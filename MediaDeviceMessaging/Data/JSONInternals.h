#pragma once

// What the JSON parser (JSONParser.cpp) and printer (JSONPrinter.cpp) share. Nothing else
// includes this.

namespace mu
{
namespace json
{

// ---- Characters: wide units, or the bytes of valid UTF-8 ----

inline unsigned Unit(wchar_t c)
{
    return static_cast<unsigned>(c);
}

inline unsigned Unit(char c)
{
    return static_cast<unsigned char>(c);
}

} // namespace json
} // namespace mu
