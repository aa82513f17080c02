#pragma once

// Text loggers whose lines go into their own stream buffer, for long web jobs whose progress a
// page fetches piece by piece, and the map that finds them by a random number.

#include <cstdarg>
#include <map>
#include <string>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/SafeStreamBuffer.h"

// Created as AutoDeleteThreadObjectImpl<CTextLogBuffer>. One writer (the job) and one reader
// (the page) at a time; writes never wait, so a full buffer loses what does not fit.
class CTextLogBuffer : public CSafeStreamBuffer, public ITextLogger
{
public:
    CTextLogBuffer();

    IBaseLogger::Severity GetLowestLoggerServerity() override;
    // The text, then the line terminator.
    void LogMessage(IBaseLogger::Severity severity, const char* text) override;
    void LogMessageF(IBaseLogger::Severity severity, const char* format, ...) override
        __attribute__((format(printf, 3, 4)));
    // A line longer than 511 bytes is lost.
    void LogMessageV(IBaseLogger::Severity severity, const char* format, va_list arguments) override
        __attribute__((format(printf, 3, 0)));

    // Lines end with "<br/>" instead of CR LF and their text is escaped, so that the text can
    // go into an HTML page as it is.
    void SetHTMLMode();

protected:
    ~CTextLogBuffer();

private:
    void WriteLine(const char* text, size_t length);

    const IBaseLogger::Severity m_eLowestSeverity;
    std::string m_sLineTerminator;
    bool m_bHTMLMode;
};

// The buffers of running jobs under random identifiers. Pointers handed out carry no
// reference: the map's entry keeps a buffer alive until ReturnLogBuffer or DeleteLogBuffer
// removes it.
class CTextLogBuffersMap
{
public:
    CTextLogBuffersMap();
    // Releases the buffers still registered.
    ~CTextLogBuffersMap();

    CTextLogBuffersMap(const CTextLogBuffersMap&) = delete;
    CTextLogBuffersMap& operator=(const CTextLogBuffersMap&) = delete;

    // A new 4096-byte buffer under a new unpredictable identifier; null when three numbers
    // drawn in a row were all in use.
    CTextLogBuffer* CreateLogBuffer(int& id);
    CTextLogBuffer* GetLogBuffer(int id);
    // After a read: removes and releases the buffer once its job ended and all was read.
    void ReturnLogBuffer(int id, CTextLogBuffer* buffer);
    void DeleteLogBuffer(int id);

private:
    std::map<int, CTextLogBuffer*> m_mBuffers; // each entry holds one reference
    CMutualExclusion m_meLock;
};
