#pragma once

// A logger double that keeps every record it is given so that a test can look at them.

#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Runtime/LoggerInterfaces.h"

namespace testsupport
{

// One record as the logger took it.
struct SLogRecord
{
    IBaseLogger::Severity m_eSeverity = IBaseLogger::SEV_UNDEFINED;
    bool m_bXML = false;
    // A text record's line.
    std::string m_sText;
    // A structured record: its XML text when it arrived, and the logger's own handle on it.
    std::wstring m_wsXML;
    CEasyXML m_exDocument;
};

// Takes text and structured records and keeps them in arrival order. It announces its lowest
// severity but keeps what is below it too, so a test sees what the code chose to send. Every
// call may come from any thread. Reference counting is a no-op: the test owns the object, or
// wraps it in a counting template.
class CKeepingLogger : public IXMLLogger, public ITextLogger
{
public:
    explicit CKeepingLogger(IBaseLogger::Severity lowest = IBaseLogger::SEV_STATUS);
    virtual ~CKeepingLogger() = default;

    CKeepingLogger(const CKeepingLogger&) = delete;
    CKeepingLogger& operator=(const CKeepingLogger&) = delete;

    int AddRef() override { return 2; }
    int Release() override { return 1; }
    IBaseLogger::Severity GetLowestLoggerServerity() override;
    void LogMessage(IBaseLogger::Severity severity, CEasyXML& record) override;
    void LogMessage(IBaseLogger::Severity severity, const char* text) override;
    void LogMessageF(IBaseLogger::Severity severity, const char* format, ...) override
        __attribute__((format(printf, 3, 4)));
    void LogMessageV(IBaseLogger::Severity severity, const char* format, va_list arguments) override
        __attribute__((format(printf, 3, 0)));

    void SetLowest(IBaseLogger::Severity lowest);
    IBaseLogger::Severity Lowest() const;
    // How often the code asked for the lowest severity.
    int LowestQueries() const;

    // Positions below count both kinds of record, as Records() lists them.
    std::vector<SLogRecord> Records() const;
    int Size() const;
    IBaseLogger::Severity SeverityOf(size_t position) const;
    // The text records' lines; the structured records' XML texts and documents.
    std::vector<std::string> Lines() const;
    std::vector<std::wstring> XML() const;
    std::vector<CEasyXML> Documents() const;
    // Every structured record's XML text, one a line.
    std::wstring AllXML() const;

    // Text lines that contain the text; structured records whose XML contains it.
    int Count(const std::string& part) const;
    int Count(const std::wstring& part) const;
    bool Has(const std::string& part) const { return Count(part) > 0; }
    bool Has(const std::wstring& part) const { return Count(part) > 0; }
    // Records of either kind at the severity.
    int CountAt(IBaseLogger::Severity severity) const;
    // Structured records at the severity whose XML contains the text.
    int CountAt(const std::wstring& part, IBaseLogger::Severity severity) const;
    // Position of the first structured record at or after from whose XML contains the text,
    // with its severity; -1 when there is none.
    int Find(const std::wstring& part, int from = 0, IBaseLogger::Severity* severity = nullptr) const;

    // The message text and a named parameter's value of the structured record at the position
    // (empty when there is none).
    std::wstring MessageText(size_t position) const;
    std::wstring Parameter(size_t position, const wchar_t* name) const;

    void Clear();

protected:
    // Every record comes here, outside the logger's lock; the default keeps it. A test's own
    // logger may check, filter or act on records and keep them through Keep.
    virtual void Take(const SLogRecord& record);
    void Keep(const SLogRecord& record);

private:
    mutable std::mutex m_mutex;
    IBaseLogger::Severity m_eLowest;
    int m_iLowestQueries = 0;
    std::vector<SLogRecord> m_vRecords;
};

} // namespace testsupport
