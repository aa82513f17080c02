/*
 * Holds the shared text logger pointer and a printf-style helper that filters by severity before
 * any argument is formatted.
 */
#include "Runtime/LoggerInterfaces.h"

ITextLogger* g_ptlTextLogger = nullptr;

void LogTextMessageF(ITextLogger* logger, IBaseLogger::Severity severity, const char* format, ...)
{
    if (logger == nullptr || severity < logger->GetLowestLoggerServerity())
        return;
    va_list arguments;
    va_start(arguments, format);
    logger->LogMessageV(severity, format, arguments);
    va_end(arguments);
}
