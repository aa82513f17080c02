/*
 * Checks the defaults of SLoggingParameters, its XML form, its severity names and its copying.
 * SaveInSettings writes the parameters below a settings root, and LoadFromSettings finds that
 * element again and reads it into an object that already has values. The tests therefore show both
 * what is read and what stays untouched. Settings builds such a text by hand for input that ToXML
 * would not write.
 */
#include <gtest/gtest.h>

#include <string>

#include "Data/EasyXML.h"
#include "Data/LoggingParameters.h"
#include "Data/SyncXML.h"

namespace
{
const wchar_t* const NS = g_wszProductNamespaceURI;

std::wstring SaveInSettings(SLoggingParameters& parameters)
{
    CEasyXML document;
    // ToXML adds its own element below the node it is given, so a root is needed first.
    CEasyXMLNode root = document.AddRoot(L"vuz:Settings", NS);
    parameters.ToXML(root);
    std::wstring xml;
    document.GetXML(xml);
    return xml;
}

// Loads the "vuz:LoggingParameters" element of a settings text into parameters.
bool LoadFromSettings(const std::wstring& xml, SLoggingParameters& parameters)
{
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromText(xml.c_str());
    CEasyXMLNode element = root.GetChildByName(L"vuz:LoggingParameters");
    // Failing here keeps a missing element apart from one that is present but empty, which FromXML
    // accepts without changing a field.
    if (!element.IsValid())
        return false;
    parameters.FromXML(element);
    return true;
}

// The inner text is inserted as markup without escaping, so a case can pass several elements or
// none.
std::wstring Settings(const std::wstring& inner)
{
    return L"<vuz:Settings xmlns:vuz=\"" + std::wstring(NS) + L"\"><vuz:LoggingParameters>" + inner +
           L"</vuz:LoggingParameters></vuz:Settings>";
}
} // namespace

TEST(LoggingParameters, DefaultsAndMessageType)
{
    SLoggingParameters parameters;
    EXPECT_EQ(IBaseLogger::SEV_WARNING, parameters.m_eLogSeverity.load());
    EXPECT_EQ(200, parameters.m_iMaxNumberOfLogMessages.load());
    EXPECT_FALSE(parameters.m_bAutoRefresh.load());
    EXPECT_EQ(100, parameters.m_iMaxDebugLogFileMegabytes.load());
    // The setting is in megabytes and the getter gives bytes: 100 * 1024 * 1024 = 104857600.
    EXPECT_EQ(100ULL * 1024 * 1024, parameters.GetMaxDebugLogFileBytes());
    EXPECT_EQ(6, parameters.GetXMLMessageType());
    void** data = nullptr;
    EXPECT_EQ(0, parameters.GetExtraBinaryData(&data));
}

TEST(LoggingParameters, WrittenAsTheLoggingParametersElement)
{
    SLoggingParameters parameters;
    parameters.m_eLogSeverity = IBaseLogger::SEV_ERROR;
    parameters.m_iMaxNumberOfLogMessages = 35;
    parameters.m_bAutoRefresh = true;
    parameters.m_iMaxDebugLogFileMegabytes = 12;
    // The whole text is compared, so element names, order and nesting are all fixed: the severity
    // is written by name, the flag as "True" inside vuz:LogViewer, and the file size in megabytes.
    EXPECT_EQ(L"<vuz:Settings xmlns:vuz=\"" + std::wstring(NS) +
                  L"\"><vuz:LoggingParameters><vuz:LogSeverity>Error</vuz:LogSeverity>"
                  L"<vuz:MaxNumberOfLogMessages>35</vuz:MaxNumberOfLogMessages>"
                  L"<vuz:LogViewer><vuz:AutoRefresh>True</vuz:AutoRefresh></vuz:LogViewer>"
                  L"<vuz:MaxDebugLogFileSize>12</vuz:MaxDebugLogFileSize>"
                  L"</vuz:LoggingParameters></vuz:Settings>",
              SaveInSettings(parameters));
}

TEST(LoggingParameters, RoundTrip)
{
    const IBaseLogger::Severity severities[] = {IBaseLogger::SEV_UNDEFINED, IBaseLogger::SEV_STATUS,
                                                IBaseLogger::SEV_WARNING, IBaseLogger::SEV_ERROR};
    for (IBaseLogger::Severity severity : severities)
    {
        SLoggingParameters saved;
        saved.m_eLogSeverity = severity;
        // The other fields are derived from the severity to vary from pass to pass. A severity of
        // value 3 gives 13 messages, auto refresh on and 3 megabytes, which is 3145728 bytes.
        saved.m_iMaxNumberOfLogMessages = 10 + severity;
        saved.m_bAutoRefresh = severity % 2 == 1;
        saved.m_iMaxDebugLogFileMegabytes = severity;

        // A fresh object starts with the defaults 200 and 100, which no saved value equals, so a
        // number that was not loaded is noticed.
        SLoggingParameters loaded;
        ASSERT_TRUE(LoadFromSettings(SaveInSettings(saved), loaded));
        EXPECT_EQ(severity, loaded.m_eLogSeverity.load());
        EXPECT_EQ(10 + severity, loaded.m_iMaxNumberOfLogMessages.load());
        EXPECT_EQ(severity % 2 == 1, loaded.m_bAutoRefresh.load());
        EXPECT_EQ(static_cast<int>(severity), loaded.m_iMaxDebugLogFileMegabytes.load());
        // 0 (or less) is no bound.
        EXPECT_EQ(static_cast<unsigned long long>(severity) * 1024 * 1024, loaded.GetMaxDebugLogFileBytes());
    }
}

TEST(LoggingParameters, MissingOrUnknownItemsLeaveFieldsUnchanged)
{
    struct SCase
    {
        const wchar_t* m_szInner;
        IBaseLogger::Severity m_eSeverity;
        int m_iMaximum;
        bool m_bAutoRefresh;
    };
    // Names are matched by exact case, so "warning" is ignored just like the unknown "Fatal". A
    // bad item doesn't stop the others: the 0 next to "Fatal" is still taken. An empty
    // vuz:LogViewer leaves the flag alone.
    const SCase cases[] = {
        {L"", IBaseLogger::SEV_STATUS, 77, true},
        {L"<vuz:LogSeverity>warning</vuz:LogSeverity>", IBaseLogger::SEV_STATUS, 77, true},
        {L"<vuz:LogSeverity>Fatal</vuz:LogSeverity><vuz:MaxNumberOfLogMessages>0</vuz:MaxNumberOfLogMessages>",
         IBaseLogger::SEV_STATUS, 0, true},
        {L"<vuz:LogSeverity>Error</vuz:LogSeverity><vuz:LogViewer/>", IBaseLogger::SEV_ERROR, 77, true},
        {L"<vuz:LogViewer><vuz:AutoRefresh>False</vuz:AutoRefresh></vuz:LogViewer>", IBaseLogger::SEV_STATUS, 77,
         false},
    };
    for (const SCase& c : cases)
    {
        SLoggingParameters parameters;
        // The starting values differ from the defaults, so a load that reset a missing item to its
        // default would fail here as well.
        parameters.m_eLogSeverity = IBaseLogger::SEV_STATUS;
        parameters.m_iMaxNumberOfLogMessages = 77;
        parameters.m_bAutoRefresh = true;
        ASSERT_TRUE(LoadFromSettings(Settings(c.m_szInner), parameters));
        EXPECT_EQ(c.m_eSeverity, parameters.m_eLogSeverity.load()) << c.m_szInner;
        EXPECT_EQ(c.m_iMaximum, parameters.m_iMaxNumberOfLogMessages.load()) << c.m_szInner;
        EXPECT_EQ(c.m_bAutoRefresh, parameters.m_bAutoRefresh.load()) << c.m_szInner;
    }
}

TEST(LoggingParameters, SeverityNamesAndIndexes)
{
    const wchar_t* const names[] = {L"Undefined", L"Status", L"Warning", L"Error"};
    for (int i = 0; i < 4; ++i)
    {
        // Stops the test on null, because the string comparison that follows is there to check the
        // text.
        ASSERT_NE(nullptr, SLoggingParameters::GetLogSeverityName(i));
        EXPECT_STREQ(names[i], SLoggingParameters::GetLogSeverityName(i));
        EXPECT_EQ(i, SLoggingParameters::GetLogSeverityIndex(names[i]));
    }
    // Indexes outside 0 to 3 give null on both sides of the range, so a caller has to check before
    // using the name.
    EXPECT_EQ(nullptr, SLoggingParameters::GetLogSeverityName(4));
    EXPECT_EQ(nullptr, SLoggingParameters::GetLogSeverityName(-1));
    // The lookup by name answers -1 for wrong case, an empty text and null alike; -1 is never a
    // valid index.
    EXPECT_EQ(-1, SLoggingParameters::GetLogSeverityIndex(L"warning"));
    EXPECT_EQ(-1, SLoggingParameters::GetLogSeverityIndex(L""));
    EXPECT_EQ(-1, SLoggingParameters::GetLogSeverityIndex(nullptr));
}

TEST(LoggingParameters, CopyTakesEveryField)
{
    SLoggingParameters source;
    // Each field is set away from its default, so one that the copy constructor left out would
    // show up. A field added later belongs in this test too.
    source.m_eLogSeverity = IBaseLogger::SEV_STATUS;
    source.m_iMaxNumberOfLogMessages = -1;
    source.m_bAutoRefresh = true;
    source.m_iMaxDebugLogFileMegabytes = 3;
    SLoggingParameters copy(source);
    EXPECT_EQ(IBaseLogger::SEV_STATUS, copy.m_eLogSeverity.load());
    EXPECT_EQ(-1, copy.m_iMaxNumberOfLogMessages.load());
    EXPECT_TRUE(copy.m_bAutoRefresh.load());
    EXPECT_EQ(3, copy.m_iMaxDebugLogFileMegabytes.load());
    // Reset brings the defaults back on an object that was in use, here from status to warning and
    // from 3 to 100 megabytes.
    copy.Reset();
    EXPECT_EQ(IBaseLogger::SEV_WARNING, copy.m_eLogSeverity.load());
    EXPECT_EQ(100, copy.m_iMaxDebugLogFileMegabytes.load());
}
