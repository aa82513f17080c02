/*
 * Formats printf-style text in two passes, one to measure and one to write, and separately tests
 * text for printable ASCII.
 */
#include "Runtime/TextFormat.h"

#include <cstdarg>
#include <cstdio>

namespace mu
{

std::string Format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    // Measuring uses up the first argument list, so writing needs its own copy.
    va_copy(copy, arguments);
    int size = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text;
    if (size > 0)
    {
        // One extra character holds the terminating NUL, trimmed again below.
        text.resize(static_cast<size_t>(size) + 1);
        std::vsnprintf(&text[0], text.size(), format, copy);
        text.resize(static_cast<size_t>(size));
    }
    va_end(copy);
    return text;
}

bool IsPrintableText(const std::string& text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return false;
    return true;
}

} // namespace mu
