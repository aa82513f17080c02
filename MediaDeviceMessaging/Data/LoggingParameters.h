#pragma once

// The settings of the in-memory log recorder: the lowest severity it keeps and how many
// records it keeps, plus a display switch of the log viewer page, and the size bound of a
// day's debug log file. Sent and stored as the element "vuz:LoggingParameters" (XML message
// type 6).

#include <atomic>

#include "Runtime/LoggerInterfaces.h"
#include "Data/XMLAble.h"

class CEasyXMLNode;

// One row of the severity name table.
struct SLoggingSeverityStringEnumeration
{
    int m_eValue;
    const wchar_t* m_szName;
};

// {0 "Undefined"}, {1 "Status"}, {2 "Warning"}, {3 "Error"}.
extern const SLoggingSeverityStringEnumeration g_SeverityStringEnumerations[4];

// The fields are atomic so that the administration site may change them while logging
// threads read them; each is read on its own at every use.
struct SLoggingParameters : public IXMLAble
{
    static const long long BYTES_PER_MEGABYTE = 1024 * 1024;
    // A day's debug log file holds at most this many megabytes unless the settings say otherwise.
    static const int DEFAULT_MAX_DEBUG_LOG_MEGABYTES = 100;

    SLoggingParameters();
    SLoggingParameters(const SLoggingParameters& other);
    SLoggingParameters& operator=(const SLoggingParameters& other);

    void ToXML(CEasyXMLNode& parent) override;
    void FromXML(CEasyXMLNode& element) override;
    int GetExtraBinaryData(void*** data) override;
    int GetXMLMessageType() override;

    // Severity 2 (Warning), 200 records, no auto refresh, 100 MB of debug log a day.
    void Reset();
    // Binds "vuz:LogSeverity", "vuz:MaxNumberOfLogMessages", "vuz:LogViewer"/"vuz:AutoRefresh"
    // and "vuz:MaxDebugLogFileSize" (megabytes); a missing or unknown item leaves its field
    // unchanged on load.
    void SyncXML(CEasyXMLNode& element, bool bSave);

    // The name of row index, null outside 0..3.
    static const wchar_t* GetLogSeverityName(int index);
    // The row named exactly name (case matters), -1 when none.
    static int GetLogSeverityIndex(const wchar_t* name);

    // The lowest severity kept.
    std::atomic<IBaseLogger::Severity> m_eLogSeverity;
    // How many records are kept at most; 0 or less keeps all.
    std::atomic<int> m_iMaxNumberOfLogMessages;
    // Display setting of the log viewer page only.
    std::atomic<bool> m_bAutoRefresh;
    // The size bound of a day's debug log file in megabytes; 0 or less: no bound.
    std::atomic<int> m_iMaxDebugLogFileMegabytes;

    // The bound in bytes, 0 for none.
    unsigned long long GetMaxDebugLogFileBytes() const;
};
