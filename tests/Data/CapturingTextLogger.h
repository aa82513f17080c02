#pragma once

// A text logger for tests: keeps every line it takes and stands in as the process text
// logger for the life of the object.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "Runtime/LoggerInterfaces.h"

class CCapturingTextLogger : public ITextLogger
{
public:
    explicit CCapturingTextLogger(Severity lowest = SEV_STATUS) : m_eLowest(lowest), m_ptlPrevious(g_ptlTextLogger)
    {
        g_ptlTextLogger = this;
    }
    ~CCapturingTextLogger() { g_ptlTextLogger = m_ptlPrevious; }

    int AddRef() override { return 1; }
    int Release() override { return 1; }
    Severity GetLowestLoggerServerity() override { return m_eLowest; }
    void LogMessage(Severity, const char* text) override { m_vLines.push_back(text); }
    void LogMessageF(Severity severity, const char* format, ...) override
    {
        va_list arguments;
        va_start(arguments, format);
        LogMessageV(severity, format, arguments);
        va_end(arguments);
    }
    void LogMessageV(Severity, const char* format, va_list arguments) override
    {
        char line[4096];
        std::vsnprintf(line, sizeof(line), format, arguments);
        m_vLines.push_back(line);
    }

    std::vector<std::string> m_vLines;

private:
    Severity m_eLowest;
    ITextLogger* m_ptlPrevious;
};
