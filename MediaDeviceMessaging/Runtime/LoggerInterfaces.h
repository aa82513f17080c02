#pragma once

#include <cstdarg>

#include "Runtime/Sticky.h"

class CEasyXML;

// Common base of every logger: announces the lowest severity the logger takes, so that a
// caller builds a record only when it will be used. Virtual base of ISticky so that an
// object implementing several logger interfaces has one reference count.
class IBaseLogger : public virtual ISticky
{
public:
    enum Severity
    {
        SEV_UNDEFINED = 0,
        SEV_STATUS = 1,
        SEV_WARNING = 2,
        SEV_ERROR = 3
    };

    virtual Severity GetLowestLoggerServerity() = 0;

protected:
    ~IBaseLogger() = default;
};

// Takes structured records. The logger may keep its own handle on the document beyond the
// call; it never changes the document.
class IXMLLogger : public IBaseLogger
{
public:
    virtual void LogMessage(IBaseLogger::Severity severity, CEasyXML& record) = 0;

protected:
    ~IXMLLogger() = default;
};

// Takes lines of UTF-8 text without a line terminator.
class ITextLogger : public IBaseLogger
{
public:
    virtual void LogMessage(IBaseLogger::Severity severity, const char* text) = 0;
    virtual void LogMessageF(IBaseLogger::Severity severity, const char* format, ...)
        __attribute__((format(printf, 3, 4))) = 0;
    virtual void LogMessageV(IBaseLogger::Severity severity, const char* format, va_list arguments)
        __attribute__((format(printf, 3, 0))) = 0;

protected:
    ~ITextLogger() = default;
};

// The process text logger: set once by the program entry before other threads start, never
// cleared, holds no reference of its own. Null until set; code writing to it tests it first.
extern ITextLogger* g_ptlTextLogger;

// Logs through the logger's LogMessageV when the logger is not null and takes the severity.
void LogTextMessageF(ITextLogger* logger, IBaseLogger::Severity severity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
