/*
 * Holds the logging settings in atomics and carries them to and from XML. SyncXML does both
 * directions: ToXML calls it on a newly appended element, FromXML on the one it is given. Fields
 * are copied, saved and loaded one at a time, so a change made meanwhile by another thread can
 * leave a mix of old and new settings.
 */
#include "Data/LoggingParameters.h"

#include <cwchar>
#include <string>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"

// The name lookups below go by row position, so the order and number of rows must agree with their
// bounds 0..3.
const SLoggingSeverityStringEnumeration g_SeverityStringEnumerations[4] = {
    {IBaseLogger::SEV_UNDEFINED, L"Undefined"},
    {IBaseLogger::SEV_STATUS, L"Status"},
    {IBaseLogger::SEV_WARNING, L"Warning"},
    {IBaseLogger::SEV_ERROR, L"Error"},
};

SLoggingParameters::SLoggingParameters()
{
    Reset();
}

SLoggingParameters::SLoggingParameters(const SLoggingParameters& other) : IXMLAble()
{
    *this = other;
}

SLoggingParameters& SLoggingParameters::operator=(const SLoggingParameters& other)
{
    // Atomics cannot be copied as such, so each value is loaded and stored explicitly. The copy
    // constructor relies on this too.
    m_eLogSeverity = other.m_eLogSeverity.load();
    m_iMaxNumberOfLogMessages = other.m_iMaxNumberOfLogMessages.load();
    m_bAutoRefresh = other.m_bAutoRefresh.load();
    m_iMaxDebugLogFileMegabytes = other.m_iMaxDebugLogFileMegabytes.load();
    return *this;
}

void SLoggingParameters::Reset()
{
    m_eLogSeverity = IBaseLogger::SEV_WARNING;
    m_iMaxNumberOfLogMessages = 200;
    m_bAutoRefresh = false;
    m_iMaxDebugLogFileMegabytes = DEFAULT_MAX_DEBUG_LOG_MEGABYTES;
}

unsigned long long SLoggingParameters::GetMaxDebugLogFileBytes() const
{
    int megabytes = m_iMaxDebugLogFileMegabytes;
    // The sign is tested before the cast, which would make a negative setting enormous. 100
    // megabytes give 104857600 bytes.
    return megabytes > 0 ? static_cast<unsigned long long>(megabytes) * BYTES_PER_MEGABYTE : 0;
}

void SLoggingParameters::SyncXML(CEasyXMLNode& element, bool bSave)
{
    // The enumeration helper works on a plain variable. Starting from the current value is what
    // keeps the field when the helper sets nothing.
    IBaseLogger::Severity severity = m_eLogSeverity;
    SyncXMLChildEnum(element, L"vuz:LogSeverity", g_wszProductNamespaceURI, g_SeverityStringEnumerations, bSave,
                     severity);

    if (bSave)
    {
        element.SetChildValue(L"vuz:MaxNumberOfLogMessages", g_wszProductNamespaceURI,
                              m_iMaxNumberOfLogMessages.load());
        CEasyXMLNode viewer = element.SyncChild(L"vuz:LogViewer", g_wszProductNamespaceURI, true);
        viewer.SetChildValue(L"vuz:AutoRefresh", g_wszProductNamespaceURI, m_bAutoRefresh.load());
        element.SetChildValue(L"vuz:MaxDebugLogFileSize", g_wszProductNamespaceURI,
                              m_iMaxDebugLogFileMegabytes.load());
        return;
    }

    m_eLogSeverity = severity;
    // Each number goes through a local and is stored only after a successful read. Zero and
    // negative numbers are accepted, since they stand for no limit.
    int maximum = 0;
    if (element.GetChildValue(L"vuz:MaxNumberOfLogMessages", maximum))
        m_iMaxNumberOfLogMessages = maximum;
    bool autoRefresh = false;
    if (element.GetChildByName(L"vuz:LogViewer").GetChildValue(L"vuz:AutoRefresh", autoRefresh))
        m_bAutoRefresh = autoRefresh;
    int debugLogMegabytes = 0;
    if (element.GetChildValue(L"vuz:MaxDebugLogFileSize", debugLogMegabytes))
        m_iMaxDebugLogFileMegabytes = debugLogMegabytes;
}

void SLoggingParameters::ToXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:LoggingParameters", g_wszProductNamespaceURI);
    SyncXML(element, true);
}

void SLoggingParameters::FromXML(CEasyXMLNode& element)
{
    SyncXML(element, false);
}

int SLoggingParameters::GetExtraBinaryData(void***)
{
    return 0;
}

int SLoggingParameters::GetXMLMessageType()
{
    return 6;
}

const wchar_t* SLoggingParameters::GetLogSeverityName(int index)
{
    if (index < 0 || index > 3)
        return nullptr;
    return g_SeverityStringEnumerations[index].m_szName;
}

int SLoggingParameters::GetLogSeverityIndex(const wchar_t* name)
{
    if (name == nullptr)
        return -1;
    // The result is a row position that GetLogSeverityName accepts: "Warning" gives 2.
    for (int i = 0; i < 4; ++i)
        if (std::wcscmp(g_SeverityStringEnumerations[i].m_szName, name) == 0)
            return i;
    return -1;
}
