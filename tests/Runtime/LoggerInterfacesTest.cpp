/*
 * Checks LogTextMessageF and the logger interfaces against a recorder that keeps the severity,
 * text and format pointer it receives. Each test logs through the function or an interface pointer
 * and then inspects the recorder. Together they require that messages below the logger's lowest
 * severity are dropped, that the format and arguments reach LogMessageV, and that a null logger is
 * ignored. One test replaces the process-wide g_ptlTextLogger and has to put it back for the tests
 * that follow.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Runtime/LoggerInterfaces.h"

namespace
{

// Records what reaches each text operation; the reference count is shared by both sides.
class CRecordingLogger : public IXMLLogger, public ITextLogger
{
public:
    explicit CRecordingLogger(IBaseLogger::Severity lowest) : m_eLowest(lowest) {}
    virtual ~CRecordingLogger() = default;

    int AddRef() override { return ++m_iReferences; }
    // Only counts: reaching zero deletes nothing, because the tests create the recorder on the
    // stack.
    int Release() override { return --m_iReferences; }
    IBaseLogger::Severity GetLowestLoggerServerity() override { return m_eLowest; }

    void LogMessage(IBaseLogger::Severity severity, CEasyXML&) override { m_vRecords.push_back({severity, "xml"}); }
    void LogMessage(IBaseLogger::Severity severity, const char* text) override { m_vRecords.push_back({severity, text}); }
    void LogMessageF(IBaseLogger::Severity severity, const char* format, ...) override
    {
        va_list arguments;
        va_start(arguments, format);
        LogMessageV(severity, format, arguments);
        va_end(arguments);
    }
    void LogMessageV(IBaseLogger::Severity severity, const char* format, va_list arguments) override
    {
        char text[256];
        // vsnprintf cuts the text to 255 characters and a terminator, so a longer message is
        // recorded shortened.
        std::vsnprintf(text, sizeof(text), format, arguments);
        m_vRecords.push_back({severity, text});
        // Keeps the pointer, not a copy of the characters, so that a test can tell whether its own
        // format string arrived.
        m_vFormats.push_back(format);
    }

    struct SRecord
    {
        IBaseLogger::Severity m_eSeverity;
        std::string m_sText;
    };

    IBaseLogger::Severity m_eLowest;
    int m_iReferences = 1;
    std::vector<SRecord> m_vRecords;
    std::vector<const char*> m_vFormats;
};

// A message is expected in the log when its severity value is at least the logger's lowest: with
// SEV_WARNING (2) as the lowest, SEV_STATUS (1) is dropped and SEV_ERROR (3) passes.
struct SFilterCase
{
    IBaseLogger::Severity m_eLowest;
    IBaseLogger::Severity m_eSeverity;
    bool m_bLogged;
};

class LogTextMessageFFilter : public ::testing::TestWithParam<SFilterCase>
{
};

TEST_P(LogTextMessageFFilter, PassesOnlySeveritiesTheLoggerTakes)
{
    const SFilterCase& c = GetParam();
    CRecordingLogger logger(c.m_eLowest);
    LogTextMessageF(&logger, c.m_eSeverity, "value %d of %s", 42, "x");
    if (!c.m_bLogged)
    {
        EXPECT_TRUE(logger.m_vRecords.empty());
        return;
    }
    ASSERT_EQ(logger.m_vRecords.size(), 1u);
    EXPECT_EQ(logger.m_vRecords[0].m_eSeverity, c.m_eSeverity);
    EXPECT_EQ(logger.m_vRecords[0].m_sText, "value 42 of x");
}

INSTANTIATE_TEST_SUITE_P(
    Severities, LogTextMessageFFilter,
    ::testing::Values(SFilterCase{IBaseLogger::SEV_ERROR, IBaseLogger::SEV_WARNING, false},
                      SFilterCase{IBaseLogger::SEV_ERROR, IBaseLogger::SEV_STATUS, false},
                      SFilterCase{IBaseLogger::SEV_ERROR, IBaseLogger::SEV_ERROR, true},
                      SFilterCase{IBaseLogger::SEV_WARNING, IBaseLogger::SEV_STATUS, false},
                      SFilterCase{IBaseLogger::SEV_WARNING, IBaseLogger::SEV_WARNING, true},
                      SFilterCase{IBaseLogger::SEV_WARNING, IBaseLogger::SEV_ERROR, true},
                      SFilterCase{IBaseLogger::SEV_UNDEFINED, IBaseLogger::SEV_UNDEFINED, true},
                      SFilterCase{IBaseLogger::SEV_STATUS, IBaseLogger::SEV_UNDEFINED, false}));

TEST(LogTextMessageF, HandsTheFormatItselfToLogMessageV)
{
    static const char* const s_szFormat = "%s=%u";
    CRecordingLogger logger(IBaseLogger::SEV_UNDEFINED);
    LogTextMessageF(&logger, IBaseLogger::SEV_STATUS, s_szFormat, "port", 12654u);
    ASSERT_EQ(logger.m_vFormats.size(), 1u);
    // Both sides are const char*, so this compares addresses: a copy of the format with the same
    // characters would fail.
    EXPECT_EQ(logger.m_vFormats[0], s_szFormat);
    EXPECT_EQ(logger.m_vRecords[0].m_sText, "port=12654");
}

TEST(LogTextMessageF, NullLoggerDoesNothing)
{
    // A null logger is not replaced by the process logger.
    CRecordingLogger process(IBaseLogger::SEV_UNDEFINED);
    ITextLogger* previous = g_ptlTextLogger;
    g_ptlTextLogger = &process;
    LogTextMessageF(nullptr, IBaseLogger::SEV_ERROR, "%s", "nobody listens");
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "%d", 1);
    g_ptlTextLogger = nullptr;
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "%d", 2);
    // Restored before the assertions, since a failing ASSERT returns at once and would leave the
    // global pointing at a destroyed recorder.
    g_ptlTextLogger = previous;
    // Of the three calls, the first passes null itself and the last passes the cleared global, so
    // just the middle one leaves a record.
    ASSERT_EQ(process.m_vRecords.size(), 1u);
    EXPECT_EQ(process.m_vRecords[0].m_sText, "1");
}

TEST(LoggerInterfaces, BothSidesShareOneReferenceCount)
{
    CRecordingLogger logger(IBaseLogger::SEV_STATUS);
    IXMLLogger* xml = &logger;
    ITextLogger* text = &logger;
    EXPECT_EQ(xml->AddRef(), 2);
    EXPECT_EQ(text->AddRef(), 3);
    ISticky* fromText = text;
    ISticky* fromXml = xml;
    // Equal addresses show that both interfaces lead to one ISticky base; two separate bases of
    // that type would lie at different addresses.
    EXPECT_EQ(fromText, fromXml);
    EXPECT_EQ(fromText->Release(), 2);
}

TEST(LoggerInterfaces, SeverityValuesAreFixed)
{
    EXPECT_EQ(static_cast<int>(IBaseLogger::SEV_UNDEFINED), 0);
    EXPECT_EQ(static_cast<int>(IBaseLogger::SEV_STATUS), 1);
    EXPECT_EQ(static_cast<int>(IBaseLogger::SEV_WARNING), 2);
    EXPECT_EQ(static_cast<int>(IBaseLogger::SEV_ERROR), 3);
}

} // namespace
