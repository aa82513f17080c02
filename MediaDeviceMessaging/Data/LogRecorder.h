#pragma once

// Keeps the latest log records of the server in memory for the administration site's page of
// log messages and for the log file written at exit ("ServerLog.xml"). A structured and a
// text logger at once; text lines are kept as records holding only "vuz:Text".
//
// Storing never waits: a record that finds the lock busy is dropped and counted, and the count
// is reported by a record stored ahead of the next one that gets through.

#include <atomic>
#include <cstdarg>
#include <deque>
#include <string>

#include "Data/EasyXML.h"
#include "Runtime/LoggerInterfaces.h"
#include "Data/LoggingParameters.h"
#include "Runtime/MutualExclusion.h"

// Created as AutoDeleteThreadObjectImpl<CLogRecorder>.
class CLogRecorder : public IXMLLogger, public ITextLogger, public SLoggingParameters
{
public:
    CLogRecorder();

    CLogRecorder(const CLogRecorder&) = delete;
    CLogRecorder& operator=(const CLogRecorder&) = delete;

    IBaseLogger::Severity GetLowestLoggerServerity() override;
    void SetLowestLogSeverity(IBaseLogger::Severity severity);

    void LogMessage(IBaseLogger::Severity severity, CEasyXML& record) override;
    // Stores the record whatever its severity (shares the document, no copy).
    void LogMessage(CEasyXML& record);
    void LogMessage(IBaseLogger::Severity severity, const char* text) override;
    // The formatted line is cut to 499 bytes.
    void LogMessageF(IBaseLogger::Severity severity, const char* format, ...) override
        __attribute__((format(printf, 3, 4)));
    void LogMessageV(IBaseLogger::Severity severity, const char* format, va_list arguments) override
        __attribute__((format(printf, 3, 0)));

    // Gives document a new root "vuz:Message" whose "vuz:Text" is the UTF-8 text.
    static void GetXMLLogMessage(const char* text, CEasyXML& document);

    int GetNumberOfMessages();
    // Records stored since creation; eviction and Clear do not lower it.
    int GetTotalMessageCount();
    // The record at index, oldest first. base is the total count the caller saw when it
    // began: when records were evicted since, index is shifted so that it still names the
    // same record. False when there is no such record.
    bool GetLogMessage(int index, int base, unsigned long long& time, CEasyXML& record);
    void Clear();

    // name="value", with \ before each quote and backslash of the value, so that the value
    // ends only at its closing quote.
    static void AppendParameterText(std::wstring& text, const std::wstring& name, const std::wstring& value);
    // Appends the element's text ("vuz:Text", else its name unless it is "vuz:Message"), its
    // parameters as ' name="value"' (AppendParameterText), the line end, and then each other
    // child the same way.
    static void CollectTextMessage(CEasyXMLNode& element, std::wstring& text, const std::wstring& lineEnd);

    // "vuz:LogMessages" holding a copy of every record, oldest first.
    bool SaveInXMLFile(const wchar_t* path);
    // UTF-8 text: a date line whenever the local date changes, then "hh:mm:ss " and the
    // record's text rendering.
    bool SaveInTextFile(const wchar_t* path, const wchar_t* lineEnd);
    // Appends a table of the records (time, message, parameters; texts escaped). When html
    // grows beyond maxLength the oldest rows are left out (all of them when even the table's
    // frame goes beyond it); a negative maxLength is no limit.
    void AppendHTMLTable(std::string& html, int maxLength);

protected:
    ~CLogRecorder();

    struct SRecordedMessage
    {
        unsigned long long m_ullTime; // Unix seconds when stored
        CEasyXML m_exRecord;          // shares the sender's document
    };

    // Under the lock.
    void StoreLocked(CEasyXML& record);

    std::deque<SRecordedMessage> m_dqRecords; // oldest first
    CMutualExclusion m_meLock;
    std::atomic<int> m_iDroppedCount; // refused while the lock was busy, not yet reported
    int m_iTotalCount;
};
