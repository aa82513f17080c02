/*
 * Log records are kept in memory so that a test can search them after the code under test has run.
 * Every logging call builds one SLogRecord and passes it through Take to Keep, which appends it to
 * a single list in order of arrival. Text and XML records share that list, told apart by m_bXML,
 * and a position counts both kinds. One mutex guards the list, the lowest severity and the query
 * counter, because logging may come from other threads than the test's. The lowest severity is
 * only reported to callers: a record below it is kept all the same.
 */
#include "Support/KeepingLogger.h"

#include <cstdio>

namespace testsupport
{

namespace
{
std::string Format(const char* format, va_list arguments)
{
    va_list measure;
    // The measuring pass uses up the argument list it is given, so it works on a copy and leaves
    // the original for the second pass.
    va_copy(measure, arguments);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A negative length is a formatting error and zero is an empty result; both give an empty
    // string.
    if (length <= 0)
        return std::string();
    // The extra byte holds the terminator vsnprintf writes: "id %d" with 42 measures 5, gets a
    // buffer of 6 and is cut back to 5.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, arguments);
    text.resize(static_cast<size_t>(length));
    return text;
}
} // namespace

CKeepingLogger::CKeepingLogger(IBaseLogger::Severity lowest) : m_eLowest(lowest) {}

IBaseLogger::Severity CKeepingLogger::GetLowestLoggerServerity()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Only this query is counted; Lowest reads the same value without touching the counter, so a
    // test can look without disturbing it.
    ++m_iLowestQueries;
    return m_eLowest;
}

void CKeepingLogger::LogMessage(IBaseLogger::Severity severity, CEasyXML& record)
{
    SLogRecord kept;
    kept.m_eSeverity = severity;
    kept.m_bXML = true;
    // The XML text is taken at the time of logging and stored beside the document, so searches
    // need not serialize again.
    record.GetXML(kept.m_wsXML);
    kept.m_exDocument = record;
    Take(kept);
}

void CKeepingLogger::LogMessage(IBaseLogger::Severity severity, const char* text)
{
    SLogRecord kept;
    kept.m_eSeverity = severity;
    // A null text still leaves a record, with an empty line.
    kept.m_sText = text != nullptr ? text : "";
    Take(kept);
}

void CKeepingLogger::LogMessageF(IBaseLogger::Severity severity, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogMessageV(severity, format, arguments);
    va_end(arguments);
}

void CKeepingLogger::LogMessageV(IBaseLogger::Severity severity, const char* format, va_list arguments)
{
    SLogRecord kept;
    kept.m_eSeverity = severity;
    kept.m_sText = Format(format, arguments);
    Take(kept);
}

void CKeepingLogger::SetLowest(IBaseLogger::Severity lowest)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_eLowest = lowest;
}

IBaseLogger::Severity CKeepingLogger::Lowest() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_eLowest;
}

int CKeepingLogger::LowestQueries() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_iLowestQueries;
}

// Hands out a copy, so the caller can walk it without the lock while logging goes on.
std::vector<SLogRecord> CKeepingLogger::Records() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_vRecords;
}

int CKeepingLogger::Size() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<int>(m_vRecords.size());
}

IBaseLogger::Severity CKeepingLogger::SeverityOf(size_t position) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // A position past the end gives SEV_UNDEFINED instead of failing.
    return position < m_vRecords.size() ? m_vRecords[position].m_eSeverity : IBaseLogger::SEV_UNDEFINED;
}

std::vector<std::string> CKeepingLogger::Lines() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::string> lines;
    for (const SLogRecord& record : m_vRecords)
        if (!record.m_bXML)
            lines.push_back(record.m_sText);
    return lines;
}

std::vector<std::wstring> CKeepingLogger::XML() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::wstring> texts;
    for (const SLogRecord& record : m_vRecords)
        if (record.m_bXML)
            texts.push_back(record.m_wsXML);
    return texts;
}

std::vector<CEasyXML> CKeepingLogger::Documents() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<CEasyXML> documents;
    for (const SLogRecord& record : m_vRecords)
        if (record.m_bXML)
            documents.push_back(record.m_exDocument);
    return documents;
}

std::wstring CKeepingLogger::AllXML() const
{
    // No lock is taken here because XML locks m_mutex itself, and a std::mutex must not be locked
    // twice by one thread.
    std::wstring all;
    for (const std::wstring& text : XML())
        all += text + L"\n";
    return all;
}

// Counts records, not occurrences: a line holding the part twice adds one, and an empty part
// matches every text record.
int CKeepingLogger::Count(const std::string& part) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    int count = 0;
    for (const SLogRecord& record : m_vRecords)
        if (!record.m_bXML && record.m_sText.find(part) != std::string::npos)
            ++count;
    return count;
}

int CKeepingLogger::Count(const std::wstring& part) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    int count = 0;
    for (const SLogRecord& record : m_vRecords)
        if (record.m_bXML && record.m_wsXML.find(part) != std::wstring::npos)
            ++count;
    return count;
}

int CKeepingLogger::CountAt(IBaseLogger::Severity severity) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    int count = 0;
    for (const SLogRecord& record : m_vRecords)
        if (record.m_eSeverity == severity)
            ++count;
    return count;
}

int CKeepingLogger::CountAt(const std::wstring& part, IBaseLogger::Severity severity) const
{
    int count = 0;
    IBaseLogger::Severity found;
    // Find does the locking and sets found on each hit, so found is never read unset. With matches
    // at 1 and 4, the searches start at 0, 2 and 5, and the last returns -1.
    for (int at = Find(part, 0, &found); at >= 0; at = Find(part, at + 1, &found))
        count += found == severity ? 1 : 0;
    return count;
}

// A negative start searches from the beginning. On a miss the severity is left untouched.
int CKeepingLogger::Find(const std::wstring& part, int from, IBaseLogger::Severity* severity) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    for (size_t i = from > 0 ? static_cast<size_t>(from) : 0; i < m_vRecords.size(); ++i)
    {
        const SLogRecord& record = m_vRecords[i];
        if (record.m_bXML && record.m_wsXML.find(part) != std::wstring::npos)
        {
            if (severity != nullptr)
                *severity = record.m_eSeverity;
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::wstring CKeepingLogger::MessageText(size_t position) const
{
    std::wstring text;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (position < m_vRecords.size() && m_vRecords[position].m_bXML)
        m_vRecords[position].m_exDocument.GetRoot().GetAttributeValue(L"vuz:Text", text);
    return text;
}

std::wstring CKeepingLogger::Parameter(size_t position, const wchar_t* name) const
{
    std::wstring value, parameterName;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (position >= m_vRecords.size() || !m_vRecords[position].m_bXML)
        return value;
    // The walk does not stop at a match, so a later parameter of the same name overrides an
    // earlier one. The name must not be null, as it is compared as a string.
    for (CEasyXMLNode p = m_vRecords[position].m_exDocument.GetRoot().GetFirstChild(); p.IsValid();
         p = p.GetNextSibling())
    {
        if (p.GetAttributeValue(L"vuz:Name", parameterName) && parameterName == name)
            p.GetAttributeValue(L"vuz:Value", value);
    }
    return value;
}

void CKeepingLogger::Clear()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Positions start from 0 again, while the lowest severity and the query count stay as they
    // were.
    m_vRecords.clear();
}

// Must be called with m_mutex free, since Keep locks it.
void CKeepingLogger::Take(const SLogRecord& record)
{
    Keep(record);
}

void CKeepingLogger::Keep(const SLogRecord& record)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_vRecords.push_back(record);
}

} // namespace testsupport
