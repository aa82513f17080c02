/*
 * Adds up the lengths of text records; the variadic form hands its arguments to the va_list form.
 */
#include "Support/NullLogger.h"

#include <cstdio>
#include <cstring>

namespace testsupport
{

void CNullLogger::LogMessage(IBaseLogger::Severity, const char* text)
{
    m_uCharacters += std::strlen(text);
}

void CNullLogger::LogMessageF(IBaseLogger::Severity severity, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogMessageV(severity, format, arguments);
    va_end(arguments);
}

void CNullLogger::LogMessageV(IBaseLogger::Severity, const char* format, va_list arguments)
{
    char text[1024];
    int length = std::vsnprintf(text, sizeof(text), format, arguments);
    // vsnprintf returns the full length even when the text is cut to 1023 characters, and a
    // negative value on failure.
    if (length > 0)
        m_uCharacters += static_cast<size_t>(length);
}

} // namespace testsupport
