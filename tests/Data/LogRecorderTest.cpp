/*
 * Checks how CLogRecorder stores, drops and renders log records. Records enter through LogMessage
 * or LogMessageF and are read back by index, as an HTML table, or from an XML or text file. The
 * tests own a recorder through CRecorderRef, mostly fill it with LogText and compare HeldTexts
 * with the expected order. CTestRecorder opens the lock, so that stores can be made to fail, and
 * the queue, so that records carry fixed times. Tests that compare rendered times set the time
 * zone first, because the output shows local time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Data/LogRecorder.h"
#include "Data/SyncXML.h"
#include "Data/XMLLogMessage.h"
#include "Data/LogTestSupport.h"
#include "Runtime/Clocks.h"
#include "Runtime/FileTestSupport.h"
#include "Runtime/Sticky.h"

namespace
{
const wchar_t* const NS = g_wszProductNamespaceURI;
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

// Local times in the Central European zone.
const unsigned long long MAY_6_23_59_58 = 1715032798ULL;
// 22:00:00 UTC on 6 May, which is midnight in a zone two hours ahead in summer. In UTC all three
// times fall on the same day, so a change of date between them shows that local time is used.
const unsigned long long MAY_7_00_00_00 = 1715032800ULL;
const unsigned long long MAY_7_00_00_03 = 1715032803ULL;

// Reaches the recorder's lock and queue, to hold the lock and to store records with chosen times.
class CTestRecorder : public CLogRecorder
{
public:
    CMutualExclusion& RecordsLock() { return m_meLock; }
    // Goes around the severity check, the maximum and the lock, so it fits only a recorder that no
    // other thread uses. The total is raised as well, since GetLogMessage works out its index
    // shift from it.
    void AddAt(unsigned long long time, const CEasyXML& record)
    {
        m_dqRecords.push_back(SRecordedMessage{time, record});
        ++m_iTotalCount;
    }
};

// Owns one reference to a recorder on the heap: taken in the constructor, given back in the
// destructor. Do not copy it, as a copy would release a reference it never took.
class CRecorderRef
{
public:
    CRecorderRef() : m_pRecorder(new AutoDeleteThreadObjectImpl<CTestRecorder>()) { m_pRecorder->AddRef(); }
    ~CRecorderRef() { m_pRecorder->Release(); }
    CTestRecorder* operator->() const { return m_pRecorder; }
    CTestRecorder& operator*() const { return *m_pRecorder; }

private:
    CTestRecorder* m_pRecorder;
};

std::wstring TextOf(const CEasyXML& record)
{
    std::wstring text;
    record.GetRoot().GetAttributeValue(L"vuz:Text", text);
    return text;
}

// Texts of the records held, oldest first.
std::vector<std::wstring> HeldTexts(CLogRecorder& recorder)
{
    std::vector<std::wstring> texts;
    // The total is read once and passed as the base of each index. The walk ends at the first
    // index without a record, so call this when no other thread is logging.
    int total = recorder.GetTotalMessageCount();
    unsigned long long time;
    CEasyXML record;
    for (int i = 0; recorder.GetLogMessage(i, total, time, record); ++i)
        texts.push_back(TextOf(record));
    return texts;
}

void LogText(CLogRecorder& recorder, const wchar_t* text)
{
    CXMLLogMessage record(text);
    recorder.LogMessage(IBaseLogger::SEV_ERROR, record);
}

// A record that covers the rendering cases: parameters of its own, a child with text and a
// parameter, and a child without text that holds another one. TextRenderingOfRecords and the text
// export both expect its exact lines.
CXMLLogMessage NestedRecord()
{
    CXMLLogMessage record(L"Disconnection time change");
    record.AddParameter(L"Remote Address", L"127.0.0.1");
    record.AddParameter(L"Count", 3);
    CEasyXMLNode detail = record.GetRoot().AppendChild(L"vuz:Detail", NS);
    detail.SetAttributeValue(L"vuz:Text", NS, L"inner");
    CEasyXMLNode parameter = detail.AppendChild(L"vuz:Parameter", NS);
    parameter.SetAttributeValue(L"vuz:Name", NS, L"X");
    parameter.SetAttributeValue(L"vuz:Value", NS, L"1");
    CEasyXMLNode extra = record.GetRoot().AppendChild(L"vuz:Extra", NS);
    extra.AppendChild(L"vuz:Deep", NS);
    return record;
}
} // namespace

// Label "threads": LogRecorder.*
TEST(LogRecorder, KeepsTheLatestRecords)
{
    CRecorderRef recorder;
    recorder->m_iMaxNumberOfLogMessages = 3;
    for (const wchar_t* text : {L"A", L"B", L"C", L"D"})
        LogText(*recorder, text);
    // Four stores against a maximum of 3 push out A, the oldest. The total still counts it, which
    // is how evicted records can be told from those never stored.
    EXPECT_EQ((std::vector<std::wstring>{L"B", L"C", L"D"}), HeldTexts(*recorder));
    EXPECT_EQ(3, recorder->GetNumberOfMessages());
    EXPECT_EQ(4, recorder->GetTotalMessageCount());
}

TEST(LogRecorder, NoLimitAtZeroOrBelow)
{
    // Zero and a negative maximum both have to mean unlimited, so neither may be taken as "keep
    // nothing".
    for (int maximum : {0, -5})
    {
        CRecorderRef recorder;
        recorder->m_iMaxNumberOfLogMessages = maximum;
        for (int i = 0; i < 250; ++i)
            LogText(*recorder, L"x");
        EXPECT_EQ(250, recorder->GetNumberOfMessages()) << maximum;
    }
}

TEST(LogRecorder, LoweredMaximumIsEnforcedByTheNextStore)
{
    CRecorderRef recorder;
    for (int i = 1; i <= 200; ++i)
        LogText(*recorder, std::to_wstring(i).c_str());
    EXPECT_EQ(200, recorder->GetNumberOfMessages());
    // Changing the maximum evicts nothing by itself; trimming happens inside a store. The next one
    // makes 201 records and drops the oldest 191, so 192 to 200 and the new one remain.
    recorder->m_iMaxNumberOfLogMessages = 10;
    EXPECT_EQ(200, recorder->GetNumberOfMessages());
    LogText(*recorder, L"new");
    std::vector<std::wstring> texts = HeldTexts(*recorder);
    ASSERT_EQ(10u, texts.size());
    EXPECT_EQ(L"192", texts.front());
    EXPECT_EQ(L"new", texts.back());
    EXPECT_EQ(201, recorder->GetTotalMessageCount());
}

TEST(LogRecorder, StoringSharesTheSendersDocument)
{
    CRecorderRef recorder;
    CXMLLogMessage record(L"shared");
    recorder->LogMessage(IBaseLogger::SEV_ERROR, record);
    // The recorder keeps a reference to the sender's document, not a copy, so a parameter added
    // after the store shows up in the stored record. A sender must not reuse a record it has
    // logged for another message.
    record.AddParameter(L"Later", 1);
    unsigned long long time = 0;
    CEasyXML stored;
    ASSERT_TRUE(recorder->GetLogMessage(0, 1, time, stored));
    EXPECT_TRUE(stored.GetRoot().GetChildByName(L"vuz:Parameter").IsValid());
    long long now = mu::GetCurrentUTCTime();
    // The stored time must lie within the last 60 seconds. The second check adds to the time
    // instead of subtracting from now, which keeps the unsigned arithmetic from wrapping.
    EXPECT_LE(time, static_cast<unsigned long long>(now));
    EXPECT_GE(time + 60, static_cast<unsigned long long>(now));
}

TEST(LogRecorder, SeverityBelowTheSettingIsNotKept)
{
    CRecorderRef recorder;
    EXPECT_EQ(IBaseLogger::SEV_WARNING, recorder->GetLowestLoggerServerity());
    CXMLLogMessage status(L"status");
    // Each way of logging, by record, by line and by format, has to apply the severity setting;
    // one that forgot it would leave a record here.
    recorder->LogMessage(IBaseLogger::SEV_STATUS, status);
    recorder->LogMessage(IBaseLogger::SEV_STATUS, "status line");
    recorder->LogMessageF(IBaseLogger::SEV_STATUS, "status %d", 1);
    EXPECT_EQ(0, recorder->GetNumberOfMessages());

    CXMLLogMessage warning(L"warning");
    recorder->LogMessage(IBaseLogger::SEV_WARNING, warning);
    // The setting acts at the moment of storing: the warning already held stays, and status lines
    // are accepted from here on.
    recorder->SetLowestLogSeverity(IBaseLogger::SEV_STATUS);
    EXPECT_EQ(IBaseLogger::SEV_STATUS, recorder->GetLowestLoggerServerity());
    recorder->LogMessage(IBaseLogger::SEV_STATUS, "status line");
    EXPECT_EQ((std::vector<std::wstring>{L"warning", L"status line"}), HeldTexts(*recorder));
}

TEST(LogRecorder, TextLinesBecomeTextRecords)
{
    CRecorderRef recorder;
    // The literal is split before the "e" because a hex escape takes all hex digits that follow,
    // and "e" is one. The bytes are UTF-8 and must arrive as two wide characters, not four.
    recorder->LogMessage(IBaseLogger::SEV_ERROR, "Gr\xC3\xBC\xC3\x9F" "e");
    // A formatted line keeps at most 499 characters: 600 go in, 499 come out, and the rest is
    // dropped without an error.
    recorder->LogMessageF(IBaseLogger::SEV_ERROR, "%s", std::string(600, 'x').c_str());
    recorder->LogMessageF(IBaseLogger::SEV_ERROR, "%d items", 12);

    std::vector<std::wstring> texts = HeldTexts(*recorder);
    ASSERT_EQ(3u, texts.size());
    EXPECT_EQ(L"Gr\u00FC\u00DFe", texts[0]);
    EXPECT_EQ(std::wstring(499, L'x'), texts[1]);
    EXPECT_EQ(L"12 items", texts[2]);

    CEasyXML document;
    CLogRecorder::GetXMLLogMessage("plain", document);
    std::wstring xml;
    document.GetXML(xml);
    EXPECT_EQ(L"<vuz:Message vuz:Text=\"plain\" xmlns:vuz=\"" + std::wstring(NS) + L"\"/>", xml);
}

// A store does not wait for the lock. If it can't get it, the record is lost but counted, and the
// next store that succeeds first writes a notice with that count and then its own record.
TEST(LogRecorder, RecordsRefusedWhileLockedAreReportedBeforeTheNextOne)
{
    CRecorderRef recorder;
    // Held by this thread: a record logged from inside the recorder's own locked region.
    ASSERT_TRUE(recorder->RecordsLock().Lock(WAIT_FOREVER));
    // Owning the lock doesn't help this thread: both records are refused at once. Waiting would
    // deadlock the thread on itself, and entering again would change the queue in the middle of
    // another operation.
    LogText(*recorder, L"lost 1");
    recorder->LogMessage(IBaseLogger::SEV_ERROR, "lost 2");
    recorder->RecordsLock().Unlock();
    EXPECT_EQ(0, recorder->GetTotalMessageCount());
    // This store finds two refused records, so it adds the notice and then C. The count starts
    // again from zero, which is why the later notice speaks of one message and not three.
    LogText(*recorder, L"C");

    // Held by another thread.
    std::promise<void> locked, release;
    // The two promises fix the order: the main thread logs only after the lock is taken, and the
    // holder keeps it until that record has been refused. Without them the result would depend on
    // timing.
    std::thread holder([&] {
        recorder->RecordsLock().Lock(WAIT_FOREVER);
        locked.set_value();
        release.get_future().wait();
        recorder->RecordsLock().Unlock();
    });
    locked.get_future().wait();
    LogText(*recorder, L"lost 3");
    release.set_value();
    // Joining ensures the lock is free before D is logged; otherwise D could be refused as well.
    holder.join();
    LogText(*recorder, L"D");

    EXPECT_EQ((std::vector<std::wstring>{L"2 messages could not be logged", L"C", L"1 message could not be logged",
                                         L"D"}),
              HeldTexts(*recorder));
    // Notices are records too: two of them plus C and D make 4.
    EXPECT_EQ(4, recorder->GetTotalMessageCount());
}

// Refusals can't be predicted here, so the test checks a sum: each record sent is either held or
// included in the count of a notice. The reader adds contention by rendering the table again and
// again.
TEST(LogRecorder, ConcurrentLoggingCountsEveryRefusedRecord)
{
    CRecorderRef recorder;
    // No limit, because an evicted record or notice would take its share of the sum with it.
    recorder->m_iMaxNumberOfLogMessages = 0;
    const int threads = 4;
    const int perThread = 400;
    std::atomic<bool> done(false);
    std::thread reader([&] {
        while (!done)
        {
            std::string html;
            recorder->AppendHTMLTable(html, 1 << 20);
            recorder->GetNumberOfMessages();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i)
                recorder->LogMessage(IBaseLogger::SEV_ERROR, "record");
        });
    for (std::thread& writer : writers)
        writer.join();
    done = true;
    reader.join();
    // All threads have ended, so this store gets the lock and brings out the refusals still
    // waiting to be reported. Without it, those after the last successful store would be missing
    // from the sum.
    recorder->LogMessage(IBaseLogger::SEV_ERROR, "last");

    int accounted = 0;
    for (const std::wstring& text : HeldTexts(*recorder))
    {
        int dropped = 0;
        // The pattern fits both "1 message" and "2 messages". A notice adds only the number it
        // reports and not itself; "record" and "last" do not start with a number and count as one
        // each. The sum is 4 * 400 + 1 = 1601.
        if (std::swscanf(text.c_str(), L"%d message", &dropped) == 1)
            accounted += dropped;
        else
            ++accounted;
    }
    EXPECT_EQ(threads * perThread + 1, accounted);
    EXPECT_EQ(recorder->GetNumberOfMessages(), recorder->GetTotalMessageCount());
}

// A caller pages through the records with the total it saw at the start as base. Records evicted
// since then move the rest forward, and GetLogMessage lowers the index by that shift.
TEST(LogRecorder, GetLogMessageFollowsEvictedRecords)
{
    CRecorderRef recorder;
    recorder->m_iMaxNumberOfLogMessages = 3;
    for (const wchar_t* text : {L"R1", L"R2", L"R3", L"R4", L"R5"})
        LogText(*recorder, text);

    struct SCase
    {
        int m_iIndex;
        int m_iBase;
        const wchar_t* m_szText; // null: no record
    };
    // R3, R4 and R5 are held and the total is 5. With base 4 one record came since, so index 1
    // becomes 0 and gives R3, while index 0 becomes -1: R2 is gone, and no other record may be
    // given in its place.
    const SCase cases[] = {
        {0, 5, L"R3"}, {2, 5, L"R5"}, {3, 5, nullptr}, {-1, 5, nullptr},
        // The caller began when the total was 4 and R2 was still held at index 0.
        {1, 4, L"R3"}, {0, 4, nullptr},
    };
    for (const SCase& c : cases)
    {
        unsigned long long time = 0;
        CEasyXML record;
        bool found = recorder->GetLogMessage(c.m_iIndex, c.m_iBase, time, record);
        EXPECT_EQ(c.m_szText != nullptr, found) << c.m_iIndex << " " << c.m_iBase;
        if (found && c.m_szText)
        {
            EXPECT_EQ(c.m_szText, TextOf(record));
        }
    }

    // Without a limit nothing is evicted, so nothing is shifted.
    recorder->m_iMaxNumberOfLogMessages = 0;
    // Now R3 to R6 are held and the total is 6. With base 2 a shift would make the index -4, but
    // without a limit index 0 is used as it is.
    LogText(*recorder, L"R6");
    unsigned long long time = 0;
    CEasyXML record;
    ASSERT_TRUE(recorder->GetLogMessage(0, 2, time, record));
    EXPECT_EQ(L"R3", TextOf(record));

    // Clearing empties the queue but leaves the total at 6, so the count never runs backwards for
    // a caller that holds an older base.
    recorder->Clear();
    EXPECT_EQ(0, recorder->GetNumberOfMessages());
    EXPECT_EQ(6, recorder->GetTotalMessageCount());
    EXPECT_FALSE(recorder->GetLogMessage(0, 6, time, record));
}

TEST(LogRecorder, TextRenderingOfRecords)
{
    std::wstring text = L">";
    CXMLLogMessage nested = NestedRecord();
    CEasyXMLNode root = nested.GetRoot();
    // The text is appended, so the ">" stays in front. Elements are visited depth first and each
    // ends with the separator; parameters stay on the line of their element, and a child without
    // text is shown by its name.
    CLogRecorder::CollectTextMessage(root, text, L"|");
    EXPECT_EQ(L">Disconnection time change Remote Address=\"127.0.0.1\" Count=\"3\"|inner X=\"1\"|vuz:Extra|vuz:Deep|",
              text);

    CEasyXML bare;
    CEasyXMLNode message = bare.AddRoot(L"vuz:Message", NS);
    message.AppendChild(L"vuz:Event", NS);
    text.clear();
    // The top element is treated differently from its children: without text it gives an empty
    // line, not its name.
    CLogRecorder::CollectTextMessage(message, text, L"\r\n");
    EXPECT_EQ(L"\r\nvuz:Event\r\n", text);
}

namespace
{
// The fields of a rendered record after its text, as a reader takes them: ' name="value"' each,
// a backslash in the value taking the next character as it is. Empty when the rest is not such
// fields.
std::vector<std::pair<std::wstring, std::wstring>> ReadFields(const std::wstring& rest)
{
    std::vector<std::pair<std::wstring, std::wstring>> fields;
    size_t at = 0;
    while (at < rest.size())
    {
        size_t open = rest.find(L"=\"", at);
        // A field has to start with a space and have an opening quote; anything else means that a
        // value ended early and its remainder is being read as a field.
        if (rest[at] != L' ' || open == std::wstring::npos)
            return {};
        std::wstring name = rest.substr(at + 1, open - at - 1);
        std::wstring value;
        size_t i = open + 2;
        for (; i < rest.size() && rest[i] != L'"'; ++i)
        {
            // The backslash is skipped and the character after it taken unseen, so an escaped
            // quote does not end the loop. For a\"b the value is a"b.
            if (rest[i] == L'\\' && i + 1 < rest.size())
                ++i;
            value += rest[i];
        }
        // The text ran out before a closing quote, as happens when a final backslash in a value is
        // not escaped and swallows the quote.
        if (i >= rest.size())
            return {};
        fields.emplace_back(name, value);
        at = i + 1;
    }
    return fields;
}
} // namespace

// A name a peer chose, holding quotes and backslashes, stays one value: the record reads back
// with its own fields only.
TEST(LogRecorder, AValueNeverEndsEarly)
{
    // The first value tries to close its quotes and add a second address. The second would swallow
    // the closing quote if backslashes were left alone. The third would break out if only quotes
    // were escaped, since its \" would become \\" and end the value.
    const wchar_t* const values[] = {L"a\" Remote Address=\"1.2.3.4", L"ends in \\", L"\\\" Remote Address=\\\"x",
                                     L"plain"};
    for (const wchar_t* value : values)
    {
        SCOPED_TRACE(testing::PrintToString(std::wstring(value)));
        CXMLLogMessage record(L"User Rejection");
        record.AddParameter(L"User Name", value);
        record.AddParameter(L"Remote Address", L"127.0.0.1");
        CEasyXMLNode root = record.GetRoot();
        std::wstring text;
        // The separator is empty because ReadFields accepts nothing after the last closing quote.
        CLogRecorder::CollectTextMessage(root, text, L"");
        const std::wstring head = L"User Rejection";
        ASSERT_EQ(head, text.substr(0, head.size()));
        std::vector<std::pair<std::wstring, std::wstring>> fields = ReadFields(text.substr(head.size()));
        ASSERT_EQ(2u, fields.size()) << testing::PrintToString(text);
        EXPECT_EQ(L"User Name", fields[0].first);
        EXPECT_EQ(value, fields[0].second);
        EXPECT_EQ(L"Remote Address", fields[1].first);
        EXPECT_EQ(L"127.0.0.1", fields[1].second);
    }

    // The log page shows the same text, escaped for HTML.
    CRecorderRef recorder;
    CXMLLogMessage record(L"User Rejection");
    record.AddParameter(L"User Name", L"a\" Remote Address=\"1.2.3.4");
    recorder->LogMessage(IBaseLogger::SEV_WARNING, record);
    std::string html;
    // The maximum of -1 keeps the row, whereas 0 drops every row in OldestRowsGiveWayToTheLimit.
    recorder->AppendHTMLTable(html, -1);
    // Escaping happens in two steps: the quote first gets its backslash, then becomes &quot;, so
    // the backslash stands before the entity.
    EXPECT_NE(std::string::npos, html.find("User Name=&quot;a\\&quot; Remote Address=\\&quot;1.2.3.4&quot; ")) << html;
}

TEST(LogRecorder, XMLExport)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CRecorderRef recorder;
    LogText(*recorder, L"first");
    CXMLLogMessage second(L"second");
    second.AddParameter(L"Remote Address", L"127.0.0.1");
    recorder->LogMessage(IBaseLogger::SEV_ERROR, second);

    ASSERT_TRUE(recorder->SaveInXMLFile(folder.WPath("ServerLog.xml").c_str()));
    std::string bytes = folder.ReadFile("ServerLog.xml");
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ("\xEF\xBB\xBF", bytes.substr(0, 3));

    CEasyXML loaded;
    // The parser is handed the text after the three bytes of the byte order mark, with the length
    // reduced to match.
    CEasyXMLNode root = loaded.LoadFromText(bytes.data() + 3, int(bytes.size()) - 3);
    std::wstring name;
    root.GetName(name);
    EXPECT_EQ(L"vuz:LogMessages", name);
    std::vector<std::wstring> texts;
    for (CEasyXMLNode child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        child.GetName(name);
        EXPECT_EQ(L"vuz:Message", name);
        std::wstring text;
        child.GetAttributeValue(L"vuz:Text", text);
        texts.push_back(text);
    }
    EXPECT_EQ((std::vector<std::wstring>{L"first", L"second"}), texts);
    std::wstring value;
    root.GetFirstChild().GetNextSibling().GetChildByName(L"vuz:Parameter").GetAttributeValue(L"vuz:Value", value);
    EXPECT_EQ(L"127.0.0.1", value);

    // A missing folder is not created; the export reports failure.
    EXPECT_FALSE(recorder->SaveInXMLFile(folder.WPath("missing/ServerLog.xml").c_str()));
}

TEST(LogRecorder, TextExportWritesADateLineWhenTheDateChanges)
{
    // Must be in force before the export, which turns the stored times into local ones.
    logtest::CTimeZoneScope zone(logtest::CENTRAL_EUROPE_ZONE);
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CRecorderRef recorder;
    CXMLLogMessage first(L"first");
    first.AddParameter(L"a", 1);
    recorder->AddAt(MAY_6_23_59_58, first);
    recorder->AddAt(MAY_7_00_00_00, CXMLLogMessage(L"Gr\u00FC\u00DFe"));
    recorder->AddAt(MAY_7_00_00_03, NestedRecord());

    ASSERT_TRUE(recorder->SaveInTextFile(folder.WPath("log.txt").c_str(), L"\r\n"));
    // A date line comes before the first record and again when the local day changes, so the third
    // record gets none. Only the first line of a record has a time; the lines of its children
    // follow without one.
    EXPECT_EQ("\xEF\xBB\xBF"
              "Date (dd/mm/yyyy): 06/05/2024\r\n"
              "23:59:58 first a=\"1\"\r\n"
              "Date (dd/mm/yyyy): 07/05/2024\r\n"
              "00:00:00 Gr\xC3\xBC\xC3\x9F" "e\r\n"
              "00:00:03 Disconnection time change Remote Address=\"127.0.0.1\" Count=\"3\"\r\n"
              "inner X=\"1\"\r\n"
              "vuz:Extra\r\n"
              "vuz:Deep\r\n",
              folder.ReadFile("log.txt"));

    // An existing file is replaced.
    ASSERT_TRUE(recorder->SaveInTextFile(folder.WPath("log.txt").c_str(), L"\n"));
    // Finding the new text at position 0 shows the replacement: had the file been appended to, it
    // would still begin with the old \r\n lines.
    EXPECT_EQ(0u, folder.ReadFile("log.txt").find("\xEF\xBB\xBF" "Date (dd/mm/yyyy): 06/05/2024\n23:59:58 first"));

    EXPECT_FALSE(recorder->SaveInTextFile(folder.WPath("missing/log.txt").c_str(), L"\r\n"));
}

// Three records for the table: one with characters to escape and a child element, a plain one, and
// one without text. Their times are fixed, so whole rows can be compared.
class LogRecorderHTML : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CXMLLogMessage first(L"<b>bold</b> & co");
        first.AddParameter(L"q", L"\"x\" 'y'");
        first.AddParameter(L"n", 2);
        first.GetRoot().AppendChild(L"vuz:Extra", NS);
        m_recorder->AddAt(MAY_6_23_59_58, first);
        m_recorder->AddAt(MAY_7_00_00_03, CXMLLogMessage(L"plain"));
        CEasyXML untitled;
        untitled.AddRoot(L"vuz:Message", NS);
        m_recorder->AddAt(MAY_7_00_00_03, untitled);
    }

    // The limit applies to the whole string, the prefix included, so the expected lengths below
    // count it too.
    std::string Table(const std::string& prefix, int maxLength)
    {
        std::string html = prefix;
        m_recorder->AppendHTMLTable(html, maxLength);
        return html;
    }

    logtest::CTimeZoneScope m_zone{logtest::CENTRAL_EUROPE_ZONE};
    CRecorderRef m_recorder;
};

namespace
{
const std::string HEADER = "<table border='1'><tr><th>Time</th><th>Message</th><th>Parameters</th></tr>";
// The value gets backslashes before its double quotes only; the apostrophes are just escaped for
// HTML. The vuz:Extra child leaves no trace, as the table shows the record's own parameters.
const std::string ROW1 = "<tr><td>2024/05/06 23:59:58</td><td>&lt;b&gt;bold&lt;/b&gt; &amp; co</td>"
                         "<td>q=&quot;\\&quot;x\\&quot; &apos;y&apos;&quot; n=&quot;2&quot; </td></tr>";
const std::string ROW2 = "<tr><td>2024/05/07 00:00:03</td><td>plain</td><td></td></tr>";
const std::string ROW3 = "<tr><td>2024/05/07 00:00:03</td><td></td><td></td></tr>";
const std::string PREFIX = "<html><body>";
} // namespace

TEST_F(LogRecorderHTML, RowsAreEscaped)
{
    const std::string whole = PREFIX + HEADER + ROW1 + ROW2 + ROW3 + "</table>";
    EXPECT_EQ(whole, Table(PREFIX, 1 << 20));
    // A table of exactly the maximum length loses nothing: the limit is inclusive.
    EXPECT_EQ(whole, Table(PREFIX, int(whole.size())));
}

TEST_F(LogRecorderHTML, OldestRowsGiveWayToTheLimit)
{
    const std::string start = PREFIX + HEADER;
    const std::string end = "</table>";
    struct SCase
    {
        int m_iMaxLength;
        std::string m_sExpected;
    };
    // Rows are dropped whole, oldest first, until the text with its closing tag fits. One
    // character less than the full length therefore costs all of ROW1, and the next two cases fit
    // exactly.
    const SCase cases[] = {
        {int((start + ROW1 + ROW2 + ROW3 + end).size()) - 1, start + ROW2 + ROW3 + end},
        {int((start + ROW2 + ROW3 + end).size()), start + ROW2 + ROW3 + end},
        {int((start + ROW3 + end).size()), start + ROW3 + end},
        // Not even the empty table fits: every row goes, the frame stays.
        {int(start.size()) + 3, start + end},
        // The table itself begins at or beyond the limit: every row goes too, so that a page
        // cut to a small write queue never grows back to the whole log.
        {int(start.size()), start + end},
        {0, start + end},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(c.m_sExpected, Table(PREFIX, c.m_iMaxLength)) << c.m_iMaxLength;
}

TEST(LogRecorder, HTMLTableOfAnEmptyRecorder)
{
    CRecorderRef recorder;
    std::string html;
    // The header alone is longer than 10 characters, yet the frame is written in full: the limit
    // removes rows only.
    recorder->AppendHTMLTable(html, 10);
    EXPECT_EQ(HEADER + "</table>", html);
}
