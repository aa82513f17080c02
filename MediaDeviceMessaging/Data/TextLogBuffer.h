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
    // Who may read the lines (empty: anyone who knows the identifier); set before the buffer
    // is registered, fixed afterwards.
    const std::wstring& GetOwner() const { return m_wsOwner; }
    void SetOwner(const std::wstring& owner) { m_wsOwner = owner; }

protected:
    ~CTextLogBuffer();

private:
    void WriteLine(const char* text, size_t length);

    const IBaseLogger::Severity m_eLowestSeverity;
    std::string m_sLineTerminator;
    bool m_bHTMLMode;
    std::wstring m_wsOwner;
};

// The buffers of running jobs under random identifiers. Every buffer handed out carries a
// reference for the caller, who gives it back with ReturnLogBuffer: the job writing and the
// page reading may each hold a buffer while the other, or the clean-up, removes its entry, and
// the buffer goes only when the entry and every holder have let it go.
class CTextLogBuffersMap
{
public:
    CTextLogBuffersMap();
    // Releases the buffers still registered.
    ~CTextLogBuffersMap();

    CTextLogBuffersMap(const CTextLogBuffersMap&) = delete;
    CTextLogBuffersMap& operator=(const CTextLogBuffersMap&) = delete;

    // A new 4096-byte buffer under a new unpredictable identifier, readable by owner, with a
    // reference for the caller; null when three numbers drawn in a row were all in use.
    CTextLogBuffer* CreateLogBuffer(int& id, const std::wstring& owner = std::wstring());
    // The registered buffer with a reference for the caller, or null.
    CTextLogBuffer* GetLogBuffer(int id);
    // Gives back the caller's reference. When the buffer is the entry's and its job ended and
    // all was read, the entry is removed as well.
    void ReturnLogBuffer(int id, CTextLogBuffer* buffer);
    // Removes the entry; holders keep the buffer until they give it back.
    void DeleteLogBuffer(int id);

private:
    std::map<int, CTextLogBuffer*> m_mBuffers; // each entry holds one reference
    CMutualExclusion m_meLock;
};
