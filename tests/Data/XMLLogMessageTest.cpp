/*
 * Checks the XML log record: the text form its parameters take, what a logger receives and which
 * severities get through. Helpers build the expected vuz:Message text by hand to compare with the
 * record's own document, so names, values and order are tested together. A keeping logger, created
 * with a lowest severity, stores the documents and severities it is sent. Send and SendText pass a
 * message on whatever that lowest severity is, while SendSevereText holds back what lies below it.
 * Callers who build records themselves make that test before building.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "Data/XMLLogMessage.h"
#include "Support/KeepingLogger.h"

namespace
{

// An unscoped enum, to show that a parameter of enum type is written as its number: TC_TEMPERATURE
// gives 52.
enum ETestChannel
{
    TC_NONE = 0,
    TC_AUDIO = 2,
    TC_TEMPERATURE = 52
};

// Takes the base document type, so it serves both a record and the documents a logger has kept.
std::wstring Xml(const CEasyXML& doc)
{
    std::wstring text;
    doc.GetXML(text);
    return text;
}

// "<vuz:Message ...>" with the namespace declaration, text and the given parameter elements.
std::wstring MessageXml(const std::wstring& text, const std::wstring& parameters)
{
    // Attributes are written in name order, the declaration among them.
    std::wstring open = L"<vuz:Message vuz:Text=\"" + text + L"\" xmlns:vuz=\"" + std::wstring(g_wszProductNamespaceURI) + L"\"";
    // Without children the root is written as a single self-closing tag, so the expected text
    // needs a form of its own.
    if (parameters.empty())
        return open + L"/>";
    return open + L">" + parameters + L"</vuz:Message>";
}

// Name and value go in unescaped, so the tests must pass text without markup characters.
std::wstring ParameterXml(const std::wstring& name, const std::wstring& value)
{
    return L"<vuz:Parameter vuz:Name=\"" + name + L"\" vuz:Value=\"" + value + L"\"/>";
}

// The mix of argument types matters because C++ converts any pointer to bool implicitly. A string
// type without a fitting overload could compile all the same and be written as True.
TEST(XMLLogMessage, ParametersOfEveryTypeInTheirTextForm)
{
    // The two bytes C3 A9 are é in UTF-8, so the expected wide text has the single character
    // U+00E9: narrow strings are decoded, not widened byte by byte.
    const std::string utf8 = "caf\xc3\xa9";
    const std::wstring wide = L"Remote Address";
    const char* narrow = "12.34.56.78";
    char mutableNarrow[] = "buffer";
    wchar_t mutableWide[] = L"wide buffer";
    int local = 0;

    CXMLLogMessage record(L"Disconnection time change");
    record.AddParameter(L"Disconnection time", 30);
    record.AddParameter(L"Negative", -7);
    record.AddParameter(L"Channel type", TC_TEMPERATURE);
    record.AddParameter(L"Total bytes", 123456789012345LL);
    // Written as a subtraction because 9223372036854775808 does not fit in a long long, so the
    // smallest value has no direct literal.
    record.AddParameter(L"Smallest", static_cast<long long>(-9223372036854775807LL - 1));
    record.AddParameter(L"Recording", true);
    record.AddParameter(L"Secure", false);
    record.AddParameter(L"Host", narrow);
    record.AddParameter(L"Buffer", mutableNarrow);
    record.AddParameter(L"Name", utf8);
    record.AddParameter(L"Wide", L"w\u00e9");
    record.AddParameter(L"Wide buffer", mutableWide);
    record.AddParameter(L"Address name", wide);
    // Above 2147483647, so a conversion to a 32-bit int on the way would print a negative number.
    record.AddParameter(L"Unsigned", 4000000000u);
    record.AddPointerParameter(L"Object", &local);

    wchar_t pointer[20];
    // The prefix is added whatever %p prints. Where the platform's own text already starts with
    // 0x, as with glibc, the value begins with 0x0x.
    std::swprintf(pointer, 20, L"0x%p", static_cast<void*>(&local));

    const std::wstring expected = MessageXml(
        L"Disconnection time change",
        ParameterXml(L"Disconnection time", L"30") + ParameterXml(L"Negative", L"-7") +
            ParameterXml(L"Channel type", L"52") + ParameterXml(L"Total bytes", L"123456789012345") +
            ParameterXml(L"Smallest", L"-9223372036854775808") + ParameterXml(L"Recording", L"True") +
            ParameterXml(L"Secure", L"False") + ParameterXml(L"Host", L"12.34.56.78") +
            ParameterXml(L"Buffer", L"buffer") + ParameterXml(L"Name", L"caf\u00e9") +
            ParameterXml(L"Wide", L"w\u00e9") + ParameterXml(L"Wide buffer", L"wide buffer") +
            ParameterXml(L"Address name", L"Remote Address") + ParameterXml(L"Unsigned", L"4000000000") +
            ParameterXml(L"Object", pointer));
    EXPECT_EQ(expected, Xml(record));

    // The pointer text is "0x" before the platform's own %p text.
    std::wstring platform(pointer + 2);
    wchar_t direct[20];
    std::swprintf(direct, 20, L"%p", static_cast<void*>(&local));
    EXPECT_EQ(std::wstring(direct), platform);
}

TEST(XMLLogMessage, DocumentFormReadsBack)
{
    CXMLLogMessage record(L"Session closed");
    record.AddParameter(L"Device ID", 1234);
    // The same name with another type: adding must append a second element and not replace the
    // first.
    record.AddParameter(L"Device ID", true);

    CEasyXML parsed;
    CEasyXMLNode root = parsed.LoadFromText(Xml(record).c_str());
    ASSERT_TRUE(root.IsValid());
    std::wstring local, uri, value;
    // With two arguments GetName gives the local name and the namespace URI apart; the
    // one-argument form used on the children gives the name with its prefix.
    ASSERT_TRUE(root.GetName(local, uri));
    EXPECT_EQ(L"Message", local);
    EXPECT_EQ(std::wstring(g_wszProductNamespaceURI), uri);
    ASSERT_TRUE(root.GetAttributeValue(L"vuz:Text", value));
    EXPECT_EQ(L"Session closed", value);

    // A repeated name gives a second element, in the order of adding.
    std::vector<std::wstring> values;
    // The values are collected and compared after the loop, so a missing or surplus parameter
    // fails the test as well as a wrong one.
    for (CEasyXMLNode p = root.GetFirstChild(); p.IsValid(); p = p.GetNextSibling())
    {
        std::wstring name;
        ASSERT_TRUE(p.GetName(name));
        EXPECT_EQ(L"vuz:Parameter", name);
        ASSERT_TRUE(p.GetAttributeValue(L"vuz:Name", name));
        EXPECT_EQ(L"Device ID", name);
        ASSERT_TRUE(p.GetAttributeValue(L"vuz:Value", value));
        values.push_back(value);
    }
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((std::vector<std::wstring>{L"1234", L"True"}), values);
}

TEST(XMLLogMessage, EmptyTextAndNoParameters)
{
    CXMLLogMessage record(L"");
    EXPECT_EQ(MessageXml(L"", L""), Xml(record));
    // Starts with other text, so an empty result can only come from the call having set it.
    std::wstring value = L"unchanged";
    ASSERT_TRUE(record.GetRoot().GetAttributeValue(L"vuz:Text", value));
    EXPECT_EQ(L"", value);
}

TEST(XMLLogMessage, SendHandsTheSameDocumentThatOutlivesTheRecord)
{
    testsupport::CKeepingLogger logger(IBaseLogger::SEV_STATUS);
    {
        CXMLLogMessage record(L"Kept");
        record.AddParameter(L"Port", 12654);
        record.Send(&logger, IBaseLogger::SEV_WARNING);
        ASSERT_EQ(1u, logger.Records().size());
        // The logger holds a handle on the record's own document, not a copy of it.
        record.AddParameter(L"Later", 1);
        // A parameter added after sending appears in the logger's document too, which a copy taken
        // by Send would not show.
        EXPECT_EQ(Xml(record), Xml(logger.Documents()[0]));
    }
    // The record is gone by now, yet the document still holds both parameters: the logger's handle
    // keeps it alive.
    EXPECT_EQ(MessageXml(L"Kept", ParameterXml(L"Port", L"12654") + ParameterXml(L"Later", L"1")), Xml(logger.Documents()[0]));
    EXPECT_EQ(IBaseLogger::SEV_WARNING, logger.SeverityOf(0));
    // Send itself applies no severity test.
    EXPECT_EQ(0, logger.LowestQueries());
}

TEST(XMLLogMessage, NullLoggerIsAccepted)
{
    // The static forms must return quietly when there is no logger.
    CXMLLogMessage::SendText(nullptr, IBaseLogger::SEV_ERROR, L"Nobody");
    CXMLLogMessage::SendSevereText(nullptr, IBaseLogger::SEV_ERROR, L"Nobody");
    // Sending to no logger leaves the record whole, to be sent again.
    CXMLLogMessage record(L"Nobody");
    record.AddParameter(L"Port", 12654);
    record.Send(nullptr, IBaseLogger::SEV_ERROR);
    EXPECT_EQ(MessageXml(L"Nobody", ParameterXml(L"Port", L"12654")), Xml(record));
    testsupport::CKeepingLogger logger(IBaseLogger::SEV_STATUS);
    record.Send(&logger, IBaseLogger::SEV_ERROR);
    ASSERT_EQ(1u, logger.Records().size());
    EXPECT_EQ(Xml(record), Xml(logger.Documents()[0]));
}

TEST(XMLLogMessage, SendTextIgnoresTheLowestSeverity)
{
    // The lowest severity is set above that of the message, so a severity test inside SendText
    // would leave no record.
    testsupport::CKeepingLogger logger(IBaseLogger::SEV_ERROR);
    CXMLLogMessage::SendText(&logger, IBaseLogger::SEV_STATUS, L"Plain text");
    ASSERT_EQ(1u, logger.Records().size());
    EXPECT_EQ(IBaseLogger::SEV_STATUS, logger.SeverityOf(0));
    EXPECT_EQ(MessageXml(L"Plain text", L""), Xml(logger.Documents()[0]));
}

// One row of the severity table: the logger's lowest severity, that of the message, and whether it
// should arrive.
struct SSevereCase
{
    IBaseLogger::Severity m_eLowest;
    IBaseLogger::Severity m_eSeverity;
    bool m_bSent;
};

class XMLLogMessageSevere : public ::testing::TestWithParam<SSevereCase>
{
};

TEST_P(XMLLogMessageSevere, SendsOnlyWhatTheLoggerTakes)
{
    const SSevereCase& c = GetParam();
    testsupport::CKeepingLogger logger(c.m_eLowest);
    CXMLLogMessage::SendSevereText(&logger, c.m_eSeverity, L"Severe");
    // Stops the test on a wrong count, so SeverityOf(0) is asked only when there is a first
    // record.
    ASSERT_EQ(c.m_bSent ? 1u : 0u, logger.Records().size());
    if (c.m_bSent)
    {
        EXPECT_EQ(c.m_eSeverity, logger.SeverityOf(0));
    }
}

// A severity equal to the lowest one is taken. SEV_UNDEFINED gets no special treatment: it is
// dropped under SEV_STATUS but sent when the lowest is itself undefined.
INSTANTIATE_TEST_SUITE_P(
    Severities, XMLLogMessageSevere,
    ::testing::Values(SSevereCase{IBaseLogger::SEV_ERROR, IBaseLogger::SEV_UNDEFINED, false},
                      SSevereCase{IBaseLogger::SEV_ERROR, IBaseLogger::SEV_STATUS, false},
                      SSevereCase{IBaseLogger::SEV_ERROR, IBaseLogger::SEV_WARNING, false},
                      SSevereCase{IBaseLogger::SEV_ERROR, IBaseLogger::SEV_ERROR, true},
                      SSevereCase{IBaseLogger::SEV_STATUS, IBaseLogger::SEV_UNDEFINED, false},
                      SSevereCase{IBaseLogger::SEV_STATUS, IBaseLogger::SEV_STATUS, true},
                      SSevereCase{IBaseLogger::SEV_UNDEFINED, IBaseLogger::SEV_UNDEFINED, true}));

// The calling order every caller follows: test first, build only what will be taken.
int ReportIfWanted(IXMLLogger* logger, IBaseLogger::Severity severity, int& built)
{
    // The null test must come first, since the lowest severity is asked of the logger. Only a
    // smaller severity is turned away; an equal one goes on.
    if (!logger || severity < logger->GetLowestLoggerServerity())
        return 0;
    CXMLLogMessage record(L"Report");
    // Counts records built, not sent, so the test can see that a refused message costs no
    // document.
    ++built;
    record.AddParameter(L"Severity", static_cast<int>(severity));
    record.Send(logger, severity);
    return 1;
}

TEST(XMLLogMessage, CallingOrderBuildsNothingBelowTheLowestSeverity)
{
    testsupport::CKeepingLogger logger(IBaseLogger::SEV_ERROR);
    int built = 0;
    // Runs through the severities up to SEV_ERROR, whose value is 3. Only that last one reaches
    // the logger's lowest severity, so one record is built and its parameter reads 3.
    for (int s = IBaseLogger::SEV_UNDEFINED; s <= IBaseLogger::SEV_ERROR; ++s)
        ReportIfWanted(&logger, static_cast<IBaseLogger::Severity>(s), built);
    EXPECT_EQ(1, built);
    ASSERT_EQ(1u, logger.Records().size());
    EXPECT_EQ(MessageXml(L"Report", ParameterXml(L"Severity", L"3")), Xml(logger.Documents()[0]));
}

} // namespace
