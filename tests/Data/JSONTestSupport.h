#pragma once

// Test helpers for the JSON classes: a text logger that keeps every line it is given, set as
// the process text logger for the life of the object.

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/CharacterEncodings.h"

namespace jsontest
{

class CCapturedTextLog : public ITextLogger
{
public:
    explicit CCapturedTextLog(IBaseLogger::Severity lowest = IBaseLogger::SEV_STATUS)
        : m_eLowest(lowest), m_ptlPrevious(g_ptlTextLogger)
    {
        g_ptlTextLogger = this;
    }
    virtual ~CCapturedTextLog() { g_ptlTextLogger = m_ptlPrevious; }

    int AddRef() override { return 1; }
    int Release() override { return 1; }
    IBaseLogger::Severity GetLowestLoggerServerity() override { return m_eLowest; }

    void LogMessage(IBaseLogger::Severity severity, const char* text) override { Add(severity, text); }
    void LogMessageF(IBaseLogger::Severity severity, const char* format, ...) override
    {
        va_list arguments;
        va_start(arguments, format);
        LogMessageV(severity, format, arguments);
        va_end(arguments);
    }
    void LogMessageV(IBaseLogger::Severity severity, const char* format, va_list arguments) override
    {
        char text[512];
        std::vsnprintf(text, sizeof(text), format, arguments);
        Add(severity, text);
    }

    // Every line, each checked to be a warning.
    std::vector<std::string> m_vLines;
    bool m_bAllWarnings = true;

private:
    void Add(IBaseLogger::Severity severity, const char* text)
    {
        m_bAllWarnings = m_bAllWarnings && severity == IBaseLogger::SEV_WARNING;
        m_vLines.push_back(text);
    }

    IBaseLogger::Severity m_eLowest;
    ITextLogger* m_ptlPrevious;
};

// Wide text from UTF-8 test literals, and back.
inline std::wstring Wide(const std::string& utf8)
{
    std::wstring wide;
    mu::ConvertString(utf8.data(), static_cast<int>(utf8.size()), wide);
    return wide;
}

inline std::string Narrow(const std::wstring& wide)
{
    std::string utf8;
    mu::ConvertString(wide.data(), static_cast<int>(wide.size()), utf8);
    return utf8;
}

} // namespace jsontest
