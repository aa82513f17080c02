#pragma once

// The settings of the in-memory log recorder: the lowest severity it keeps and how many
// records it keeps, plus a display switch of the log viewer page. Sent and stored as the
// element "vuz:LoggingParameters" (XML message type 6).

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
    SLoggingParameters();
    SLoggingParameters(const SLoggingParameters& other);
    SLoggingParameters& operator=(const SLoggingParameters& other);

    void ToXML(CEasyXMLNode& parent) override;
    void FromXML(CEasyXMLNode& element) override;
    int GetExtraBinaryData(void*** data) override;
    int GetXMLMessageType() override;

    // Severity 2 (Warning), 200 records, no auto refresh.
    void Reset();
    // Binds "vuz:LogSeverity", "vuz:MaxNumberOfLogMessages" and "vuz:LogViewer"/"vuz:AutoRefresh";
    // a missing or unknown item leaves its field unchanged on load.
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
};
