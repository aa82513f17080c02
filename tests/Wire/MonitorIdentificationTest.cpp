/*
 * Checks how a record of user name and password is written as message XML, read back, compared and
 * turned into URL parameters. The helpers build a record, write it through
 * mu::CreateXMLMessageString and parse it with mu::ParseXMLMessage, so a test can compare exact
 * text or go through a complete write and read. Reading starts from a record the test supplies,
 * which tells a text that arrived from one that was left alone. The tests share no changeable
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "Data/SyncXML.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{
// Narrowed one wide character at a time, which keeps the text intact only as long as the namespace
// is plain ASCII.
const std::string URI(g_wszProductNamespaceURI, g_wszProductNamespaceURI + std::wcslen(g_wszProductNamespaceURI));

CMonitorIdentification Identification(const wchar_t* user, const wchar_t* password)
{
    CMonitorIdentification identification;
    identification.m_wsUserName = user;
    identification.m_wsPassword = password;
    return identification;
}

// Takes a copy, so a const table entry can be passed although the writer is handed a modifiable
// record.
std::string MessageText(CMonitorIdentification identification)
{
    std::string text;
    mu::CreateXMLMessageString(identification, text);
    return text;
}

std::string Envelope(const std::string& record)
{
    return "<vuz:Message xmlns:vuz=\"" + URI + "\">" + record + "</vuz:Message>";
}

// Reads the identification of a message text into a record that starts as given.
CMonitorIdentification ReadIdentification(const std::string& text,
                                          CMonitorIdentification identification = CMonitorIdentification())
{
    CEasyXML document;
    CEasyXMLNode root;
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a record.
    EXPECT_TRUE(mu::ParseXMLMessage(document, text.data(), static_cast<int>(text.size()), nullptr, root)) << text;
    CEasyXMLNode element = root.GetChildByName(L"vuz:MonitorIdentification");
    EXPECT_TRUE(element.IsValid()) << text;
    EXPECT_EQ(mu::GetDispatchedXMLMessageType(element), XMT_MONITOR_IDENTIFICATION);
    identification.FromXML(element);
    return identification;
}

TEST(MonitorIdentification, GoldenTexts)
{
    // Quotes are escaped in element text as well, although XML requires that only inside
    // attributes.
    EXPECT_EQ(MessageText(Identification(L"operator", L"p&ss<1>\"")),
              Envelope("<vuz:MonitorIdentification><vuz:UserName>operator</vuz:UserName>"
                       "<vuz:Password>p&amp;ss&lt;1&gt;&quot;</vuz:Password></vuz:MonitorIdentification>"));
    // An empty record still writes both children.
    EXPECT_EQ(MessageText(CMonitorIdentification()),
              Envelope("<vuz:MonitorIdentification><vuz:UserName/><vuz:Password/></vuz:MonitorIdentification>"));
}

TEST(MonitorIdentification, RoundTrips)
{
    // A hex escape swallows every hex digit after it, so the letter behind \x00f6 must not be 0-9
    // or a-f; r and l end the escapes here.
    const CMonitorIdentification cases[] = {
        Identification(L"", L""),
        Identification(L"guard", L""),
        Identification(L"", L"only a password"),
        Identification(L"J\x00f6rg M\x00fcller", L"\x05e1\x05d5\x05d3 & <tag> 'q' \"d\""),
        // (the XML reader drops white space at the start of an element's text)
        Identification(L"spaced  out  ", L"tab\tand\nnew line "),
    };
    for (const CMonitorIdentification& written : cases)
    {
        std::string text = MessageText(written);
        SCOPED_TRACE(text);
        // Both texts start as "old", so the cases with an empty text pass only if the empty
        // element clears what was there.
        CMonitorIdentification read = ReadIdentification(text, Identification(L"old", L"old"));
        EXPECT_TRUE(read == written);
        EXPECT_EQ(MessageText(read), text);
    }
}

TEST(MonitorIdentification, AbsentChildKeepsItsText)
{
    CMonitorIdentification read = ReadIdentification(
        Envelope("<vuz:MonitorIdentification><vuz:UserName>new</vuz:UserName></vuz:MonitorIdentification>"),
        Identification(L"old", L"kept"));
    EXPECT_EQ(read.m_wsUserName, L"new");
    EXPECT_EQ(read.m_wsPassword, L"kept");

    read = ReadIdentification(Envelope("<vuz:MonitorIdentification/>"), Identification(L"old", L"kept"));
    EXPECT_EQ(read.m_wsUserName, L"old");
    EXPECT_EQ(read.m_wsPassword, L"kept");

    // An empty child is present: it empties the text.
    read = ReadIdentification(Envelope("<vuz:MonitorIdentification><vuz:Password/></vuz:MonitorIdentification>"),
                              Identification(L"old", L"gone"));
    EXPECT_EQ(read.m_wsUserName, L"old");
    EXPECT_EQ(read.m_wsPassword, L"");
}

TEST(MonitorIdentification, EqualityComparesBothTextsExactly)
{
    struct SCase
    {
        CMonitorIdentification m_a, m_b;
        bool m_bEqual;
    };
    // The last row joins to "userpass" on both sides, so a comparison of the concatenated texts
    // would wrongly call it equal.
    const SCase cases[] = {
        {Identification(L"user", L"Secret"), Identification(L"user", L"Secret"), true},
        {Identification(L"", L""), CMonitorIdentification(), true},
        {Identification(L"user", L"Secret"), Identification(L"user", L"secret"), false},
        {Identification(L"user", L"Secret"), Identification(L"User", L"Secret"), false},
        {Identification(L"user", L"Secret"), Identification(L"user", L"Secret "), false},
        {Identification(L"user", L"pass"), Identification(L"userpass", L""), false},
    };
    for (const SCase& c : cases)
    {
        EXPECT_EQ(c.m_a == c.m_b, c.m_bEqual) << std::string(c.m_a.m_wsUserName.begin(), c.m_a.m_wsUserName.end());
        EXPECT_EQ(c.m_b == c.m_a, c.m_bEqual);
        EXPECT_EQ(c.m_a != c.m_b, !c.m_bEqual);
    }
    // Texts of different lengths that share a prefix differ.
    CMonitorIdentification embedded = Identification(L"user", L"");
    // The explicit length 3 keeps what follows the null character. A comparison that stops at the
    // null would see just "a" and report equality.
    embedded.m_wsPassword = std::wstring(L"a\0b", 3);
    EXPECT_FALSE(embedded == Identification(L"user", L"a"));
}

TEST(MonitorIdentification, DefaultURLParams)
{
    struct SCase
    {
        const wchar_t* m_szUser;
        const wchar_t* m_szPassword;
        bool m_bWithPassword;
        bool m_bResult;
        const char* m_szParams; // what the output holds afterwards
    };
    // An empty password drops its parameter, while an empty user name makes the call return false.
    // Non-ASCII text is escaped byte by byte from UTF-8: U+00E9 becomes %C3%A9 and U+20AC becomes
    // %E2%82%AC.
    const SCase cases[] = {
        {L"John Smith", L"a&b", true, true, "username=John%20Smith&password=a%26b"},
        {L"John Smith", L"a&b", false, true, "username=John%20Smith"},
        {L"guard", L"", true, true, "username=guard"},
        {L"", L"secret", true, false, "untouched"},
        {L"", L"", false, false, "untouched"},
        {L"a-b.c/d_e~", L"=?#+%", true, true, "username=a-b.c/d_e%7E&password=%3D%3F%23%2B%25"},
        {L"\x00e9\x05d0", L"\x20ac", true, true, "username=%C3%A9%D7%90&password=%E2%82%AC"},
    };
    for (const SCase& c : cases)
    {
        // The preset text shows whether a refused call left the output alone or cleared it.
        std::string params = "untouched";
        EXPECT_EQ(Identification(c.m_szUser, c.m_szPassword).GetDefaultURLParams(params, c.m_bWithPassword),
                  c.m_bResult);
        EXPECT_EQ(params, c.m_szParams);
    }
    // A name that has no UTF-8 form (a lone surrogate) produces nothing.
    std::string params = "untouched";
    EXPECT_FALSE(Identification(L"\xd800", L"x").GetDefaultURLParams(params, true));
    EXPECT_EQ(params, "untouched");
}

TEST(MonitorIdentification, RecordContract)
{
    CMonitorIdentification identification = Identification(L"user", L"pass");
    EXPECT_EQ(identification.GetXMLMessageType(), 9);
    // A known pointer goes in, so the test sees that a record without binary data leaves it
    // unchanged besides reporting size 0.
    void* marker = &identification;
    void** data = &marker;
    EXPECT_EQ(identification.GetExtraBinaryData(&data), 0);
    EXPECT_EQ(data, &marker);

    std::string text;
    CMemBlockPtr block;
    const char* bytes = nullptr;
    int length = 0;
    ASSERT_TRUE(mu::PrepareXMLMessage(identification, text, block, &bytes, &length, nullptr));
    // Building the string from the returned length proves that nothing, not even a terminator, is
    // counted behind the text when there is no binary data.
    EXPECT_EQ(std::string(bytes, length), text);
}
} // namespace
