/*
 * Passes formatted lines to a log buffer, strips hidden folder prefixes from them and holds
 * progress back once space gets short. LogMessageF and LogMessageV end in LogMessage, which
 * measures each line and counts those it drops. LogOutcome skips that measurement, reports the
 * count and resets it. Folders should be hidden before the first line is logged, as text already
 * passed on is not changed.
 */
#include "UserAreaWebExtension/ExportProgressLogger.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "Data/TextLogBuffer.h"
#include "Data/XMLEscapes.h"
#include "Runtime/CharacterEncodings.h"

namespace
{
const int kProgressLineSize = 512;
// The longest line terminator of a log buffer ("<br/>").
const int kProgressTerminatorSize = 5;
} // namespace

CExportProgressLogger::CExportProgressLogger(CTextLogBuffer* buffer)
    : m_ptlbBuffer(buffer), m_iLeftOutLines(0)
{
}

IBaseLogger::Severity CExportProgressLogger::GetLowestLoggerServerity()
{
    return m_ptlbBuffer ? m_ptlbBuffer->GetLowestLoggerServerity() : IBaseLogger::SEV_STATUS;
}

void CExportProgressLogger::HideFolder(const std::wstring& folder)
{
    if (folder.empty())
        return;
    std::string prefix = mu::WideStringToNarrow(folder);
    // Trailing separators are cut and one is put back, so "/data" and "/data//" both give
    // "/data/". The root folder ends as "/" alone and is refused below, since hiding it would
    // erase every separator.
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    prefix += '/';
    if (prefix.size() < 2)
        return;
    m_vHidden.push_back(prefix);
    // Longer prefixes must go first: removing "/data/" before "/data/ann/" would leave "ann/" in
    // front of the file name.
    std::sort(m_vHidden.begin(), m_vHidden.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string CExportProgressLogger::Shown(const std::string& text) const
{
    std::string shown = text;
    for (const std::string& prefix : m_vHidden)
    {
        // The erase moves the rest of the text to this index, so the search goes on from the same
        // place.
        for (size_t at = shown.find(prefix); at != std::string::npos; at = shown.find(prefix, at))
            shown.erase(at, prefix.size());
    }
    return shown;
}

void CExportProgressLogger::LogMessage(IBaseLogger::Severity severity, const char* text)
{
    if (!text || !m_ptlbBuffer || severity < m_ptlbBuffer->GetLowestLoggerServerity())
        return;
    const std::string shown = Shown(text);
    text = shown.c_str();
    // As the buffer writes it: escaped for the page, then the terminator.
    std::string escaped(text);
    mu::EscapeXML(escaped);
    // The size is taken after escaping, because escaping can lengthen the text: 100 escaped bytes
    // need 100 + 5 + 1024 = 1129 free bytes.
    long long needed = static_cast<long long>(escaped.size()) + kProgressTerminatorSize + OUTCOME_ROOM;
    if (m_ptlbBuffer->GetAvailableSizeToWrite() < needed)
    {
        ++m_iLeftOutLines;
        return;
    }
    m_ptlbBuffer->LogMessage(severity, text);
}

void CExportProgressLogger::LogMessageF(IBaseLogger::Severity severity, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogMessageV(severity, format, arguments);
    va_end(arguments);
}

void CExportProgressLogger::LogMessageV(IBaseLogger::Severity severity, const char* format, va_list arguments)
{
    if (!format)
        return;
    char line[kProgressLineSize];
    int length = std::vsnprintf(line, sizeof(line), format, arguments);
    if (length < 0)
        return;
    // vsnprintf returns the full length without the terminating zero, so 511 characters fit and
    // 512 do not.
    if (length >= kProgressLineSize)
    {
        // Too long for the buffer's lines.
        ++m_iLeftOutLines;
        return;
    }
    LogMessage(severity, line);
}

void CExportProgressLogger::LogOutcome(IBaseLogger::Severity severity, const char* format, ...)
{
    if (!m_ptlbBuffer)
        return;
    if (m_iLeftOutLines > 0)
    {
        m_ptlbBuffer->LogMessageF(IBaseLogger::SEV_STATUS, "(%d progress lines are not shown.)", m_iLeftOutLines);
        m_iLeftOutLines = 0;
    }
    char line[kProgressLineSize];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    if (length < 0)
        return;
    // An outcome longer than 511 bytes is cut to fit the line, not dropped like a progress line.
    m_ptlbBuffer->LogMessage(severity, Shown(line).c_str());
}
