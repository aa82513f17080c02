#pragma once

#include "Runtime/LoggerInterfaces.h"

// Whether a record of the severity would be taken: false without a logger. Test it before
// building a record.
inline bool LoggerWants(IBaseLogger* logger, IBaseLogger::Severity severity)
{
    return logger && logger->GetLowestLoggerServerity() <= severity;
}
