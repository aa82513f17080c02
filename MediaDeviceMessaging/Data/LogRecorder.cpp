/*
 * Turns text and XML log calls into timestamped records in a bounded deque and renders that deque
 * as XML, plain text or an HTML table. Formatted text passes through LogMessageV to the text form
 * of LogMessage, which wraps it in a small document and hands it to the form that stores records.
 * Storing only tries the lock, whereas the readers, Clear and the exports wait for it. The text
 * file and the HTML table both write parameters through AppendParameterText, so they quote them
 * alike.
 */
#include "Data/LogRecorder.h"

#include <cstring>
#include <vector>

#include "Data/SyncXML.h"
#include "Data/XMLEscapes.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/FileAccess.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/TextConversions.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const wchar_t PARAMETER_NAME[] = L"vuz:Parameter";

// An empty or negative length succeeds without touching the file, because a piece may render to
// nothing. A short write counts as a failure.
bool WriteAll(CFileAccess& file, const char* data, int length)
{
    return length <= 0 || file.Write(data, length) == length;
}
} // namespace

CLogRecorder::CLogRecorder() : m_iDroppedCount(0), m_iTotalCount(0) {}

CLogRecorder::~CLogRecorder() = default;

IBaseLogger::Severity CLogRecorder::GetLowestLoggerServerity()
{
    return m_eLogSeverity;
}

void CLogRecorder::SetLowestLogSeverity(IBaseLogger::Severity severity)
{
    m_eLogSeverity = severity;
}

void CLogRecorder::LogMessage(IBaseLogger::Severity severity, CEasyXML& record)
{
    if (severity < m_eLogSeverity)
        return;
    LogMessage(record);
}

void CLogRecorder::LogMessage(CEasyXML& record)
{
    // A record logged from inside a region that holds the lock on this thread (an export that
    // fails to write) counts as refused: taking the lock again would change the records
    // under the export's feet.
    if (m_meLock.IsLockedByCurrentThread() || !m_meLock.Lock(0))
    {
        ++m_iDroppedCount;
        return;
    }
    // Taking the count and zeroing it is one atomic step, so a refusal counted by another thread
    // meanwhile is either in this notice or kept for the next one.
    int dropped = m_iDroppedCount.exchange(0);
    if (dropped != 0)
    {
        char text[300];
        mu::SNPrintF(text, sizeof(text), "%d message%s could not be logged", dropped, dropped < 2 ? "" : "s");
        CEasyXML notice;
        GetXMLLogMessage(text, notice);
        // The notice is an ordinary record: it takes a place under the limit and raises the total
        // count.
        StoreLocked(notice);
    }
    StoreLocked(record);
    m_meLock.Unlock();
}

void CLogRecorder::StoreLocked(CEasyXML& record)
{
    unsigned long long now = static_cast<unsigned long long>(mu::GetCurrentUTCTime());
    // The limit is read once, so a change made by another thread cannot alter it in the middle of
    // the eviction.
    int maximum = m_iMaxNumberOfLogMessages;
    // Room is made before the push, so the deque never ends up above the limit. A loop is needed
    // because the limit may have been lowered: with 200 records and a new limit of 50, 151 go and
    // the new record is the fiftieth. The lower limit therefore takes effect at the next store,
    // not when it is set.
    while (maximum > 0 && m_dqRecords.size() >= static_cast<size_t>(maximum))
        m_dqRecords.pop_front();
    m_dqRecords.push_back(SRecordedMessage{now, record});
    ++m_iTotalCount;
}

void CLogRecorder::LogMessage(IBaseLogger::Severity severity, const char* text)
{
    // The severity is tested before the document is built, so a line below the threshold costs no
    // XML work.
    if (severity < m_eLogSeverity || text == nullptr)
        return;
    CEasyXML record;
    GetXMLLogMessage(text, record);
    LogMessage(record);
}

void CLogRecorder::LogMessageF(IBaseLogger::Severity severity, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogMessageV(severity, format, arguments);
    va_end(arguments);
}

void CLogRecorder::LogMessageV(IBaseLogger::Severity severity, const char* format, va_list arguments)
{
    // Tested here too, so that a rejected line is not even formatted.
    if (severity < m_eLogSeverity)
        return;
    char text[500];
    // The terminators set before and after formatting keep the buffer a valid string whatever the
    // formatter leaves in it.
    text[0] = '\0';
    mu::VSNPrintF(text, sizeof(text), format, arguments);
    text[sizeof(text) - 1] = '\0';
    LogMessage(severity, text);
}

void CLogRecorder::GetXMLLogMessage(const char* text, CEasyXML& document)
{
    // Stays empty for a null text, so the record still gets its text attribute.
    std::wstring wide;
    if (text != nullptr)
        mu::ConvertString(text, static_cast<int>(std::strlen(text)), wide);
    CEasyXMLNode root = document.AddRoot(L"vuz:Message", g_wszProductNamespaceURI);
    root.SetAttributeValue(L"vuz:Text", g_wszProductNamespaceURI, wide);
}

int CLogRecorder::GetNumberOfMessages()
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    return static_cast<int>(m_dqRecords.size());
}

int CLogRecorder::GetTotalMessageCount()
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    return m_iTotalCount;
}

bool CLogRecorder::GetLogMessage(int index, int base, unsigned long long& time, CEasyXML& record)
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    // Records move towards the front only when old ones are evicted, which needs a limit.
    int maximum = m_iMaxNumberOfLogMessages;
    // Signed and wider than int, so that the shift can go below zero without wrapping. With a
    // limit of 200, a full deque, base 250 and a total of 253, three old records have gone since,
    // and index 10 is looked up at 7.
    long long position = index;
    if (maximum > 0 && m_iTotalCount > maximum)
        position += static_cast<long long>(base) - m_iTotalCount;
    // Must come before the cast to size_t, which would turn a negative position into a huge one.
    if (position < 0 || position >= static_cast<long long>(m_dqRecords.size()))
        return false;
    const SRecordedMessage& entry = m_dqRecords[static_cast<size_t>(position)];
    time = entry.m_ullTime;
    record = entry.m_exRecord;
    return true;
}

void CLogRecorder::Clear()
{
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    m_dqRecords.clear();
}

void CLogRecorder::AppendParameterText(std::wstring& text, const std::wstring& name, const std::wstring& value)
{
    text += name;
    text += L"=\"";
    // The value a"b of a parameter n is written as n="a\"b".
    for (wchar_t c : value)
    {
        // A quote or a backslash of the value never ends it.
        if (c == L'"' || c == L'\\')
            text += L'\\';
        text += c;
    }
    text += L'"';
}

void CLogRecorder::CollectTextMessage(CEasyXMLNode& element, std::wstring& text, const std::wstring& lineEnd)
{
    std::wstring value;
    if (element.GetAttributeValue(L"vuz:Text", value))
        text += value;
    else
    {
        std::wstring name;
        element.GetName(name);
        if (name != L"vuz:Message")
            text += name;
    }

    std::wstring childName;
    // Parameters get a pass of their own before the line end, so they stand on the element's line
    // even when other children come between them in the document.
    for (CEasyXMLNode child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        child.GetName(childName);
        if (childName != PARAMETER_NAME)
            continue;
        // Fresh strings for each child: a missing attribute then shows as empty and not as the
        // previous parameter's text.
        std::wstring parameterName, parameterValue;
        child.GetAttributeValue(L"vuz:Name", parameterName);
        child.GetAttributeValue(L"vuz:Value", parameterValue);
        text += L' ';
        AppendParameterText(text, parameterName, parameterValue);
    }
    text += lineEnd;

    // The other children follow after the line end, each starting its own line; the recursion goes
    // as deep as the elements are nested.
    for (CEasyXMLNode child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        child.GetName(childName);
        if (childName != PARAMETER_NAME)
            CollectTextMessage(child, text, lineEnd);
    }
}

bool CLogRecorder::SaveInXMLFile(const wchar_t* path)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:LogMessages", g_wszProductNamespaceURI);
    {
        // The lock covers only the gathering of the records. The file is written after its
        // release, so a slow disk does not make other threads' records be refused.
        CMutexProtection lock(m_meLock, WAIT_FOREVER);
        for (const SRecordedMessage& entry : m_dqRecords)
            root.AppendChild(entry.m_exRecord.GetRoot());
    }
    return path != nullptr && document.SaveToFile(path);
}

bool CLogRecorder::SaveInTextFile(const wchar_t* path, const wchar_t* lineEnd)
{
    CFileAccess file;
    if (path == nullptr || !file.Open(path, CFileAccess::FM_CREATE_OVERWRITE, false))
        return false;
    std::wstring wideLineEnd = lineEnd != nullptr ? lineEnd : L"";
    std::string narrowLineEnd;
    mu::ConvertString(wideLineEnd.c_str(), static_cast<int>(wideLineEnd.size()), narrowLineEnd);

    bool ok = file.WriteUTF8Header();
    // Held until the file is complete, because the loop walks the deque itself while writing.
    // Records logged in the meantime are refused and counted.
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    char piece[1000];
    bool first = true;
    mu::STimeComponents previous;
    std::wstring text;
    std::string utf8;
    for (const SRecordedMessage& entry : m_dqRecords)
    {
        mu::STimeComponents local;
        mu::GetLocalTimeComponents(entry.m_ullTime, local);
        // The test of first comes first, so previous is not compared before a record has set it.
        if (first || local.m_iYear != previous.m_iYear || local.m_iMonth != previous.m_iMonth ||
            local.m_iDay != previous.m_iDay)
        {
            int length = mu::SNPrintF(piece, sizeof(piece), "Date (dd/mm/yyyy): %02d/%02d/%04d%s", local.m_iDay,
                                      local.m_iMonth, local.m_iYear, narrowLineEnd.c_str());
            // The formatter may report more than fits when the line end is long, so at most the
            // 999 bytes held in piece are written. WriteAll stands before && so that later pieces
            // are still tried after a failure, while ok stays false.
            ok = WriteAll(file, piece, length < int(sizeof(piece)) ? length : int(sizeof(piece)) - 1) && ok;
        }
        first = false;
        previous = local;
        int length = mu::SNPrintF(piece, sizeof(piece), "%02d:%02d:%02d ", local.m_iHour, local.m_iMinute,
                                  local.m_iSecond);
        ok = WriteAll(file, piece, length) && ok;

        text.clear();
        CEasyXMLNode root = entry.m_exRecord.GetRoot();
        CollectTextMessage(root, text, wideLineEnd);
        mu::ConvertString(text.c_str(), static_cast<int>(text.size()), utf8);
        ok = WriteAll(file, utf8.data(), static_cast<int>(utf8.size())) && ok;
    }
    return ok;
}

void CLogRecorder::AppendHTMLTable(std::string& html, int maxLength)
{
    html += "<table border='1'><tr><th>Time</th><th>Message</th><th>Parameters</th></tr>";
    CMutexProtection lock(m_meLock, WAIT_FOREVER);
    // Marks the end of the heading row. Each entry of rowEnds is the size of html after one row,
    // so erasing from start to such an entry removes whole rows, oldest first.
    const size_t start = html.size();
    std::vector<size_t> rowEnds;
    rowEnds.reserve(m_dqRecords.size());

    char time[32];
    std::wstring message, parameters, name, value;
    std::string utf8;
    for (const SRecordedMessage& entry : m_dqRecords)
    {
        mu::STimeComponents local;
        mu::GetLocalTimeComponents(entry.m_ullTime, local);
        mu::GetTimeComponentsAsChars(local, time, sizeof(time));

        CEasyXMLNode root = entry.m_exRecord.GetRoot();
        message.clear();
        root.GetAttributeValue(L"vuz:Text", message);
        parameters.clear();
        for (CEasyXMLNode child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        {
            child.GetName(name);
            if (name != PARAMETER_NAME)
                continue;
            // These strings are reused for every row and must be emptied, or a missing attribute
            // could show an earlier value.
            name.clear();
            value.clear();
            child.GetAttributeValue(L"vuz:Name", name);
            child.GetAttributeValue(L"vuz:Value", value);
            AppendParameterText(parameters, name, value);
            parameters += L' ';
        }

        html += "<tr><td>";
        html += time;
        html += "</td><td>";
        mu::EscapeXML(message);
        mu::ConvertString(message.c_str(), static_cast<int>(message.size()), utf8);
        html += utf8;
        html += "</td><td>";
        // Escaping comes after the parameters are put together, so names are escaped as well as
        // values.
        mu::EscapeXML(parameters);
        mu::ConvertString(parameters.c_str(), static_cast<int>(parameters.size()), utf8);
        html += utf8;
        html += "</td></tr>";
        rowEnds.push_back(html.size());
    }
    html += "</table>";

    if (maxLength < 0 || rowEnds.empty())
        return;
    // The limit applies to the whole string, including what the caller had in html before the
    // table.
    const size_t limit = static_cast<size_t>(maxLength);
    if (html.size() <= limit)
        return;
    // Not even the table's frame fits: no row at all.
    if (start >= limit)
    {
        html.erase(start, rowEnds.back() - start);
        return;
    }
    // Leave out the oldest rows until the rest fits (or no row is left).
    const size_t needed = html.size() + start - limit;
    // Erasing up to a row's end leaves html.size() - (rowEnd - start) bytes, which fits once
    // rowEnd reaches needed. With size 1000, start 200 and limit 700, needed is 500: a row end at
    // 400 would leave 800 bytes, one at 560 leaves 640. When no row end reaches needed, the last
    // one stands and every row goes.
    size_t end = rowEnds.back();
    for (size_t rowEnd : rowEnds)
    {
        if (rowEnd >= needed)
        {
            end = rowEnd;
            break;
        }
    }
    html.erase(start, end - start);
}
