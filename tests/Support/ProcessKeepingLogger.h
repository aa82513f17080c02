#pragma once

#include "Support/KeepingLogger.h"
#include "Support/TextLoggerScope.h"

namespace testsupport
{

// A keeping logger that is the process text logger while it lives. Create it before any
// thread that may log starts, and let it go after they stopped.
class CProcessKeepingLogger : public CKeepingLogger
{
public:
    explicit CProcessKeepingLogger(IBaseLogger::Severity lowest = IBaseLogger::SEV_STATUS)
        : CKeepingLogger(lowest), m_tlsScope(this)
    {
    }

private:
    CTextLoggerScope m_tlsScope;
};

} // namespace testsupport
