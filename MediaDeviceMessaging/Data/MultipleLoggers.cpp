/*
 * Forwards each logging call to a changing set of loggers. Registering and unregistering edit two
 * member lists under one mutex; a forwarded call holds that mutex only while it copies the
 * matching list into a local snapshot, then calls the loggers unlocked. Each snapshot entry
 * carries its own reference, given back when the snapshot is destroyed, so a logger unregistered
 * by another thread in mid-call lives until that call is done with it.
 */
#include "Data/MultipleLoggers.h"

#include <algorithm>

#include "Runtime/MutexProtection.h"

// ---- CXMLLoggersVector ----

CXMLLoggersVector::CXMLLoggersVector()
{
    // Reserving the full count makes the first allocation fit the allocator's built-in room.
    // Without it the first element would take the room alone and the next growth would go to the
    // heap; as it stands, only a sixth logger does.
    m_vLoggers.reserve(MULTIPLE_LOGGERS_PREDICTED_COUNT);
}

CXMLLoggersVector::~CXMLLoggersVector()
{
    Clear();
}

void CXMLLoggersVector::Add(IXMLLogger* logger)
{
    logger->AddRef();
    m_vLoggers.push_back(logger);
}

void CXMLLoggersVector::LogMessage(IBaseLogger::Severity severity, CEasyXML& record)
{
    for (IXMLLogger* logger : m_vLoggers)
        logger->LogMessage(severity, record);
}

void CXMLLoggersVector::Clear()
{
    for (IXMLLogger* logger : m_vLoggers)
        logger->Release();
    // Emptying the list after the releases lets the destructor run Clear again without releasing a
    // logger twice.
    m_vLoggers.clear();
}

// ---- CTextLoggersVector ----

CTextLoggersVector::CTextLoggersVector()
{
    m_vLoggers.reserve(MULTIPLE_LOGGERS_PREDICTED_COUNT);
}

CTextLoggersVector::~CTextLoggersVector()
{
    Clear();
}

void CTextLoggersVector::Add(ITextLogger* logger)
{
    logger->AddRef();
    m_vLoggers.push_back(logger);
}

void CTextLoggersVector::LogMessage(IBaseLogger::Severity severity, const char* text)
{
    for (ITextLogger* logger : m_vLoggers)
        logger->LogMessage(severity, text);
}

void CTextLoggersVector::LogMessageV(IBaseLogger::Severity severity, const char* format, va_list arguments)
{
    // A va_list is consumed by the callee: every logger reads its own copy.
    for (ITextLogger* logger : m_vLoggers)
    {
        va_list copy;
        va_copy(copy, arguments);
        logger->LogMessageV(severity, format, copy);
        va_end(copy);
    }
}

void CTextLoggersVector::Clear()
{
    for (ITextLogger* logger : m_vLoggers)
        logger->Release();
    m_vLoggers.clear();
}

// ---- CMultipleLoggers ----

CMultipleLoggers::CMultipleLoggers() = default;

CMultipleLoggers::~CMultipleLoggers()
{
    UnregisterLoggers();
}

void CMultipleLoggers::RegisterXMLLogger(IXMLLogger* logger)
{
    if (!logger)
        return;
    CMutexProtection protection(m_meLoggersLock, 0xFFFFFFFFUL);
    if (!protection.IsLocked())
        return;
    // The search and the insertion happen under one lock, so two threads registering the same
    // logger cannot both add it. A repeated registration takes no reference, because
    // UnregisterLoggers releases once per entry.
    if (std::find(m_vpxlXMLLoggers.begin(), m_vpxlXMLLoggers.end(), logger) != m_vpxlXMLLoggers.end())
        return;
    logger->AddRef();
    m_vpxlXMLLoggers.push_back(logger);
}

void CMultipleLoggers::RegisterTextLogger(ITextLogger* logger)
{
    if (!logger)
        return;
    CMutexProtection protection(m_meLoggersLock, 0xFFFFFFFFUL);
    if (!protection.IsLocked())
        return;
    if (std::find(m_vptlTextLoggers.begin(), m_vptlTextLoggers.end(), logger) != m_vptlTextLoggers.end())
        return;
    logger->AddRef();
    m_vptlTextLoggers.push_back(logger);
}

void CMultipleLoggers::UnregisterLoggers()
{
    std::vector<IXMLLogger*> xmlLoggers;
    std::vector<ITextLogger*> textLoggers;
    {
        CMutexProtection protection(m_meLoggersLock, 0xFFFFFFFFUL);
        if (!protection.IsLocked())
            return;
        // Swapping leaves the member lists empty, so a second call finds nothing to release. If
        // the lock is not obtained, both lists and their references stay as they were.
        xmlLoggers.swap(m_vpxlXMLLoggers);
        textLoggers.swap(m_vptlTextLoggers);
    }
    // Released unlocked: a logger's last release may log through us.
    for (IXMLLogger* logger : xmlLoggers)
        logger->Release();
    for (ITextLogger* logger : textLoggers)
        logger->Release();
}

IBaseLogger::Severity CMultipleLoggers::GetLowestLoggerServerity()
{
    // The loggers are asked outside the lock, which they may need to log through us.
    CXMLLoggersVector xmlLoggers;
    CTextLoggersVector textLoggers;
    ToXMLLoggers(xmlLoggers);
    ToTextLoggers(textLoggers);
    // This is also the answer when no logger is registered or when neither list could be copied.
    IBaseLogger::Severity lowest = SEV_ERROR;
    for (size_t i = 0; i < xmlLoggers.size(); ++i)
        lowest = std::min(lowest, xmlLoggers[i]->GetLowestLoggerServerity());
    for (size_t i = 0; i < textLoggers.size(); ++i)
        lowest = std::min(lowest, textLoggers[i]->GetLowestLoggerServerity());
    return lowest;
}

void CMultipleLoggers::LogMessage(IBaseLogger::Severity severity, CEasyXML& record)
{
    CXMLLoggersVector snapshot;
    // With an empty snapshot the message is dropped without an error.
    ToXMLLoggers(snapshot);
    snapshot.LogMessage(severity, record);
}

void CMultipleLoggers::LogMessage(IBaseLogger::Severity severity, const char* text)
{
    CTextLoggersVector snapshot;
    ToTextLoggers(snapshot);
    snapshot.LogMessage(severity, text);
}

void CMultipleLoggers::LogMessageF(IBaseLogger::Severity severity, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogMessageV(severity, format, arguments);
    va_end(arguments);
}

void CMultipleLoggers::LogMessageV(IBaseLogger::Severity severity, const char* format, va_list arguments)
{
    CTextLoggersVector snapshot;
    ToTextLoggers(snapshot);
    snapshot.LogMessageV(severity, format, arguments);
}

void CMultipleLoggers::ToXMLLoggers(CXMLLoggersVector& snapshot)
{
    CMutexProtection protection(m_meLoggersLock, 10);
    if (!protection.IsLocked())
        return;
    // The references must be taken while the lock is held; after it, UnregisterLoggers on another
    // thread could release the last one before Add runs.
    for (IXMLLogger* logger : m_vpxlXMLLoggers)
        snapshot.Add(logger);
}

void CMultipleLoggers::ToTextLoggers(CTextLoggersVector& snapshot)
{
    CMutexProtection protection(m_meLoggersLock, 10);
    if (!protection.IsLocked())
        return;
    for (ITextLogger* logger : m_vptlTextLoggers)
        snapshot.Add(logger);
}
