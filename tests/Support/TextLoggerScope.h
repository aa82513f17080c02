#pragma once

#include "Runtime/LoggerInterfaces.h"

namespace testsupport
{

// Makes a logger the process text logger for a scope and puts the previous one back after.
// Create it before any thread that may log starts, and let it go after they stopped.
class CTextLoggerScope
{
public:
    explicit CTextLoggerScope(ITextLogger* logger) : m_ptlPrevious(g_ptlTextLogger) { g_ptlTextLogger = logger; }
    ~CTextLoggerScope() { g_ptlTextLogger = m_ptlPrevious; }

    CTextLoggerScope(const CTextLoggerScope&) = delete;
    CTextLoggerScope& operator=(const CTextLoggerScope&) = delete;

private:
    ITextLogger* m_ptlPrevious;
};

} // namespace testsupport
