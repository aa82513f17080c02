#pragma once

// One logger of both kinds that forwards every call to each logger registered for that
// kind. The list lock is held only to read or change the lists; the loggers are called
// afterwards, on the caller's thread, from a snapshot that holds a reference on each.

#include <cstdarg>
#include <vector>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/PredictedAllocator.h"
#include "Runtime/MutualExclusion.h"

// Snapshots keep room for this many loggers so that forwarding to a handful allocates once.
const size_t MULTIPLE_LOGGERS_PREDICTED_COUNT = 5;

// The structured loggers of one forwarded call, each holding one reference.
class CXMLLoggersVector
{
public:
    CXMLLoggersVector();
    ~CXMLLoggersVector();

    CXMLLoggersVector(const CXMLLoggersVector&) = delete;
    CXMLLoggersVector& operator=(const CXMLLoggersVector&) = delete;

    void Add(IXMLLogger* logger);
    void LogMessage(IBaseLogger::Severity severity, CEasyXML& record);
    void Clear();

    size_t size() const { return m_vLoggers.size(); }
    IXMLLogger* operator[](size_t index) const { return m_vLoggers[index]; }

private:
    std::vector<IXMLLogger*, PredictedAllocator<IXMLLogger*, MULTIPLE_LOGGERS_PREDICTED_COUNT>> m_vLoggers;
};

// The text loggers of one forwarded call, each holding one reference.
class CTextLoggersVector
{
public:
    CTextLoggersVector();
    ~CTextLoggersVector();

    CTextLoggersVector(const CTextLoggersVector&) = delete;
    CTextLoggersVector& operator=(const CTextLoggersVector&) = delete;

    void Add(ITextLogger* logger);
    void LogMessage(IBaseLogger::Severity severity, const char* text);
    // Each logger gets its own copy of the list, positioned where it was on entry.
    void LogMessageV(IBaseLogger::Severity severity, const char* format, va_list arguments)
        __attribute__((format(printf, 3, 0)));
    void Clear();

    size_t size() const { return m_vLoggers.size(); }
    ITextLogger* operator[](size_t index) const { return m_vLoggers[index]; }

private:
    std::vector<ITextLogger*, PredictedAllocator<ITextLogger*, MULTIPLE_LOGGERS_PREDICTED_COUNT>> m_vLoggers;
};

// Created as AutoDeleteThreadObjectImpl<CMultipleLoggers>. Applies no severity test of its
// own: each registered logger applies its own.
class CMultipleLoggers : public IXMLLogger, public ITextLogger
{
public:
    CMultipleLoggers();
    ~CMultipleLoggers();

    CMultipleLoggers(const CMultipleLoggers&) = delete;
    CMultipleLoggers& operator=(const CMultipleLoggers&) = delete;

    // Each takes one reference; a logger already in the list is left as it is. For an
    // object of both kinds pass its ITextLogger side here.
    void RegisterXMLLogger(IXMLLogger* logger);
    void RegisterTextLogger(ITextLogger* logger);
    // Releases every structured logger, then every text logger, in registration order.
    void UnregisterLoggers();

    // The lowest of SEV_ERROR and every registered logger's own lowest severity.
    IBaseLogger::Severity GetLowestLoggerServerity() override;

    void LogMessage(IBaseLogger::Severity severity, CEasyXML& record) override;
    void LogMessage(IBaseLogger::Severity severity, const char* text) override;
    void LogMessageF(IBaseLogger::Severity severity, const char* format, ...) override
        __attribute__((format(printf, 3, 4)));
    void LogMessageV(IBaseLogger::Severity severity, const char* format, va_list arguments) override
        __attribute__((format(printf, 3, 0)));

    // Adds the registered loggers to the snapshot; leaves it unchanged when the lock fails.
    void ToXMLLoggers(CXMLLoggersVector& snapshot);
    void ToTextLoggers(CTextLoggersVector& snapshot);

private:
    CMutualExclusion m_meLoggersLock;
    std::vector<IXMLLogger*> m_vpxlXMLLoggers;
    std::vector<ITextLogger*> m_vptlTextLoggers;
};
