#pragma once

// A logger double that takes every record and keeps none.

#include <atomic>
#include <cstdarg>
#include <cstddef>

#include "Runtime/LoggerInterfaces.h"

namespace testsupport
{

// Announces the lowest severity it was made with and drops every record. Text records are
// read, and formatted first, so that a bad text or argument shows; only their length is
// counted. Reference counting is a no-op.
class CNullLogger : public IXMLLogger, public ITextLogger
{
public:
    explicit CNullLogger(IBaseLogger::Severity lowest = IBaseLogger::SEV_STATUS) : m_eLowest(lowest) {}
    virtual ~CNullLogger() = default;

    int AddRef() override { return 2; }
    int Release() override { return 1; }
    IBaseLogger::Severity GetLowestLoggerServerity() override { return m_eLowest; }
    void LogMessage(IBaseLogger::Severity, CEasyXML&) override {}
    void LogMessage(IBaseLogger::Severity severity, const char* text) override;
    void LogMessageF(IBaseLogger::Severity severity, const char* format, ...) override
        __attribute__((format(printf, 3, 4)));
    void LogMessageV(IBaseLogger::Severity severity, const char* format, va_list arguments) override
        __attribute__((format(printf, 3, 0)));

    // Characters of the text records so far.
    size_t Characters() const { return m_uCharacters.load(); }

private:
    IBaseLogger::Severity m_eLowest;
    std::atomic<size_t> m_uCharacters{0};
};

} // namespace testsupport
