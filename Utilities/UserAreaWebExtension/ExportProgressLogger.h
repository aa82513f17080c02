#pragma once

// The text logger an export's steps write their progress into. Lines go on to the export's
// log buffer while it keeps room for the closing lines, which LogOutcome always writes: a page
// that reads seldom loses progress lines, never the outcome. Lives on the stack of the export;
// nothing keeps it, so its count is not used.

#include <cstdarg>
#include <string>
#include <vector>

#include "Runtime/LoggerInterfaces.h"

class CTextLogBuffer;

class CExportProgressLogger : public ITextLogger
{
public:
    // Room in bytes that progress lines leave free for the closing lines.
    static const int OUTCOME_ROOM = 1024;

    // The buffer is not counted here: its holder keeps it for as long as this logger lives.
    explicit CExportProgressLogger(CTextLogBuffer* buffer);

    CExportProgressLogger(const CExportProgressLogger&) = delete;
    CExportProgressLogger& operator=(const CExportProgressLogger&) = delete;

    int AddRef() override { return 1; }
    int Release() override { return 1; }
    IBaseLogger::Severity GetLowestLoggerServerity() override;
    void LogMessage(IBaseLogger::Severity severity, const char* text) override;
    void LogMessageF(IBaseLogger::Severity severity, const char* format, ...) override
        __attribute__((format(printf, 3, 4)));
    void LogMessageV(IBaseLogger::Severity severity, const char* format, va_list arguments) override
        __attribute__((format(printf, 3, 0)));

    // A closing line, after a note of the progress lines that were left out.
    void LogOutcome(IBaseLogger::Severity severity, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Progress lines not written since the last outcome.
    int GetLeftOutLines() const { return m_iLeftOutLines; }

    // Every line shows the paths within the folder without the folder: "<folder>/a/b" as "a/b".
    // An empty folder hides nothing.
    void HideFolder(const std::wstring& folder);
    // The text as the lines show it.
    std::string Shown(const std::string& text) const;

private:
    CTextLogBuffer* m_ptlbBuffer;
    int m_iLeftOutLines;
    std::vector<std::string> m_vHidden; // UTF-8 folders with their separator, longest first
};
