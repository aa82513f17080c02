/*
 * Checks how CMultipleLoggers hands text and structured log records to its registered loggers and
 * how it holds references on them. The fixture creates the fan-out and the loggers and keeps one
 * reference on each, so that References shows what the fan-out adds. A record sent to the fan-out
 * ends in a logger's Take, which notes the call in an optional shared SCallOrder, drops what is
 * below its own severity and keeps the rest for the test to read. Two derived loggers change Take:
 * one logs back through the fan-out, the other judges records sent by several threads while
 * loggers come and go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Data/MultipleLoggers.h"
#include "Data/XMLLogMessage.h"
#include "Support/KeepingLogger.h"

namespace
{

// Raised and lowered by CTestLogger's constructor and destructor, so a leaked reference shows up
// as a count above zero. Atomic because loggers can be created and destroyed on different threads.
std::atomic<int> g_iLiveLoggers(0);

// Which logger was called, in call order, across all loggers of a test.
struct SCallOrder
{
    // Guards the list in Note only; the tests read and clear m_vIds directly once the logging
    // calls have returned.
    std::mutex m_mtx;
    std::vector<int> m_vIds;

    void Note(int id)
    {
        std::lock_guard<std::mutex> guard(m_mtx);
        m_vIds.push_back(id);
    }
};

// A record's text: a text record's line, a structured record's XML.
std::string TextOf(const testsupport::SLogRecord& record)
{
    // Each wide character is narrowed by itself, so only ASCII text comes through unchanged.
    return record.m_bXML ? std::string(record.m_wsXML.begin(), record.m_wsXML.end()) : record.m_sText;
}

// A logger of both kinds that applies its own lowest severity, as the real loggers do, and
// keeps what it accepted.
class CTestLogger : public testsupport::CKeepingLogger
{
public:
    // The order may be null, and it is not owned: it must live as long as records are sent to this
    // logger.
    CTestLogger(int id, IBaseLogger::Severity lowest, SCallOrder* order = nullptr)
        : CKeepingLogger(lowest), m_iId(id), m_pOrder(order)
    {
        ++g_iLiveLoggers;
    }
    ~CTestLogger() { --g_iLiveLoggers; }

    // The structured records accepted, as text.
    std::vector<std::string> XMLTexts()
    {
        std::vector<std::string> texts;
        for (const std::wstring& xml : XML())
            texts.push_back(std::string(xml.begin(), xml.end()));
        return texts;
    }

    int m_iId;

protected:
    void Take(const testsupport::SLogRecord& record) override
    {
        // Noted before the severity check, so the order shows every call, including those whose
        // record is dropped.
        if (m_pOrder)
            m_pOrder->Note(m_iId);
        // A record exactly at the lowest severity is kept.
        if (record.m_eSeverity < Lowest())
            return;
        Keep(record);
    }

private:
    SCallOrder* m_pOrder;
};

// A new object starts with no references, so its creator must call AddRef; the last Release
// destroys it. That is why a logger held by its test and one list counts 2.
typedef AutoDeleteThreadObjectImpl<CTestLogger> CTestLoggerImpl;
typedef AutoDeleteThreadObjectImpl<CMultipleLoggers> CFanOutImpl;

// Release returns the remaining count, which is the count before the call. The caller must hold a
// reference, otherwise this pair would destroy the object.
int References(ISticky* object)
{
    object->AddRef();
    return object->Release();
}

// Holds one reference on each object it creates and gives them back at the end.
class MultipleLoggersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pFanOut = new CFanOutImpl();
        m_pFanOut->AddRef();
    }
    // The fan-out goes first and gives back what it holds, so the releases after it are the last
    // ones and the live count must be zero. A logger kept outside m_vLoggers has to be released by
    // its own test.
    void TearDown() override
    {
        m_pFanOut->Release();
        for (CTestLoggerImpl* logger : m_vLoggers)
            logger->Release();
        EXPECT_EQ(0, g_iLiveLoggers.load());
    }

    // The id is the logger's index in m_vLoggers, which lets tests compare noted ids with creation
    // order. The caller gets a borrowed pointer and must not release it.
    CTestLoggerImpl* NewLogger(IBaseLogger::Severity lowest, SCallOrder* order = nullptr)
    {
        CTestLoggerImpl* logger = new CTestLoggerImpl(int(m_vLoggers.size()), lowest, order);
        logger->AddRef();
        m_vLoggers.push_back(logger);
        return logger;
    }

    CFanOutImpl* m_pFanOut = nullptr;
    std::vector<CTestLoggerImpl*> m_vLoggers;
};

// Label "threads": MultipleLoggersTest.*
TEST_F(MultipleLoggersTest, RegisteringTwiceKeepsOneEntryAndOneReference)
{
    CTestLoggerImpl* logger = NewLogger(IBaseLogger::SEV_UNDEFINED);
    m_pFanOut->RegisterXMLLogger(logger);
    m_pFanOut->RegisterXMLLogger(logger);
    // The test's reference plus one list entry; the repeated registration added neither an entry
    // nor a reference.
    EXPECT_EQ(2, References(logger));

    CXMLLogMessage::SendText(m_pFanOut, IBaseLogger::SEV_STATUS, L"Once");
    EXPECT_EQ(1u, logger->XMLTexts().size());
    // Only the structured list holds it: text goes nowhere.
    m_pFanOut->LogMessage(IBaseLogger::SEV_ERROR, "not registered for text");
    EXPECT_TRUE(logger->Lines().empty());
}

TEST_F(MultipleLoggersTest, BothListsHoldAReferenceAndUnregisterGivesBothBack)
{
    CTestLoggerImpl* logger = NewLogger(IBaseLogger::SEV_UNDEFINED);
    m_pFanOut->RegisterXMLLogger(logger);
    m_pFanOut->RegisterTextLogger(logger);
    m_pFanOut->RegisterTextLogger(logger);
    // One reference of the test and one for each of the two lists. The lists are separate, so the
    // same logger may be in both, but only once in each.
    EXPECT_EQ(3, References(logger));

    m_pFanOut->UnregisterLoggers();
    EXPECT_EQ(1, References(logger));
    m_pFanOut->LogMessageF(IBaseLogger::SEV_ERROR, "%s", "after");
    CXMLLogMessage::SendText(m_pFanOut, IBaseLogger::SEV_ERROR, L"after");
    EXPECT_TRUE(logger->Lines().empty());
    EXPECT_TRUE(logger->XMLTexts().empty());
    // With both lists empty the answer falls back to error, although the logger just removed
    // accepted lower severities.
    EXPECT_EQ(IBaseLogger::SEV_ERROR, m_pFanOut->GetLowestLoggerServerity());
}

TEST_F(MultipleLoggersTest, DestructionReleasesTheLoggers)
{
    CTestLoggerImpl* logger = NewLogger(IBaseLogger::SEV_UNDEFINED);
    // A second fan-out, so that its destruction can be observed here while the logger is still
    // alive; the fixture's own lasts until TearDown.
    CFanOutImpl* other = new CFanOutImpl();
    other->AddRef();
    other->RegisterXMLLogger(logger);
    other->RegisterTextLogger(logger);
    EXPECT_EQ(3, References(logger));
    other->Release();
    EXPECT_EQ(1, References(logger));
}

TEST_F(MultipleLoggersTest, NoLoggersMeansErrorSeverityAndNowhere)
{
    // Callers compare a severity with this value before building a record, so without loggers they
    // skip everything below an error.
    EXPECT_EQ(IBaseLogger::SEV_ERROR, m_pFanOut->GetLowestLoggerServerity());
    m_pFanOut->LogMessage(IBaseLogger::SEV_ERROR, "nowhere");
    m_pFanOut->LogMessageF(IBaseLogger::SEV_ERROR, "%d %s", 1, "nowhere");
    CXMLLogMessage::SendText(m_pFanOut, IBaseLogger::SEV_ERROR, L"nowhere");
}

// One logger is registered for each severity listed, in the list of its kind.
struct SLowestCase
{
    std::vector<IBaseLogger::Severity> m_veXML;
    std::vector<IBaseLogger::Severity> m_veText;
    IBaseLogger::Severity m_eExpected;
};

class MultipleLoggersLowest : public MultipleLoggersTest, public ::testing::WithParamInterface<SLowestCase>
{
};

// The result is a minimum over both lists that starts at error: Warning in the structured list and
// Undefined in the text list give Undefined.
TEST_P(MultipleLoggersLowest, IsTheLowestOfErrorAndEveryLogger)
{
    for (IBaseLogger::Severity s : GetParam().m_veXML)
        m_pFanOut->RegisterXMLLogger(NewLogger(s));
    for (IBaseLogger::Severity s : GetParam().m_veText)
        m_pFanOut->RegisterTextLogger(NewLogger(s));
    EXPECT_EQ(GetParam().m_eExpected, m_pFanOut->GetLowestLoggerServerity());
}

// The lowest severity sits at the end of a list or in just one of them, so looking only at the
// first entry or at one list would give a wrong answer.
INSTANTIATE_TEST_SUITE_P(
    Severities, MultipleLoggersLowest,
    ::testing::Values(SLowestCase{{}, {}, IBaseLogger::SEV_ERROR},
                      SLowestCase{{IBaseLogger::SEV_ERROR}, {IBaseLogger::SEV_ERROR}, IBaseLogger::SEV_ERROR},
                      SLowestCase{{IBaseLogger::SEV_WARNING, IBaseLogger::SEV_STATUS}, {}, IBaseLogger::SEV_STATUS},
                      SLowestCase{{IBaseLogger::SEV_WARNING}, {IBaseLogger::SEV_UNDEFINED}, IBaseLogger::SEV_UNDEFINED},
                      SLowestCase{{}, {IBaseLogger::SEV_ERROR, IBaseLogger::SEV_WARNING}, IBaseLogger::SEV_WARNING}));

// The program's set-up: a recorder at Warning and a daily log at Status, both in both roles.
TEST_F(MultipleLoggersTest, EachLoggerAppliesItsOwnSeverity)
{
    CTestLoggerImpl* recorder = NewLogger(IBaseLogger::SEV_WARNING);
    CTestLoggerImpl* dailyLog = NewLogger(IBaseLogger::SEV_STATUS);
    m_pFanOut->RegisterTextLogger(recorder);
    m_pFanOut->RegisterXMLLogger(recorder);
    m_pFanOut->RegisterTextLogger(dailyLog);
    m_pFanOut->RegisterXMLLogger(dailyLog);
    ASSERT_EQ(IBaseLogger::SEV_STATUS, m_pFanOut->GetLowestLoggerServerity());

    // The same check callers use to avoid building a record nobody wants; here Status meets the
    // daily log's Status and the record is sent.
    if (IBaseLogger::SEV_STATUS >= m_pFanOut->GetLowestLoggerServerity())
    {
        CXMLLogMessage record(L"Started");
        record.AddParameter(L"Port", 12654);
        record.Send(m_pFanOut, IBaseLogger::SEV_STATUS);
    }
    LogTextMessageF(m_pFanOut, IBaseLogger::SEV_STATUS, "Started %s.", "VUZ Server");
    LogTextMessageF(m_pFanOut, IBaseLogger::SEV_ERROR, "Server start %s.", "failed");

    // Status is below the recorder's Warning, so it keeps only the error line, while the daily log
    // keeps all three records.
    EXPECT_TRUE(recorder->XMLTexts().empty());
    EXPECT_EQ((std::vector<std::string>{"Server start failed."}), recorder->Lines());
    ASSERT_EQ(1u, dailyLog->XMLTexts().size());
    EXPECT_NE(std::string::npos, dailyLog->XMLTexts()[0].find("vuz:Value=\"12654\""));
    EXPECT_EQ((std::vector<std::string>{"Started VUZ Server.", "Server start failed."}), dailyLog->Lines());
}

TEST_F(MultipleLoggersTest, SixLoggersOfAKindAreCalledInRegistrationOrder)
{
    SCallOrder order;
    std::vector<CTestLoggerImpl*> loggers;
    for (int i = 0; i < 6; ++i)
        loggers.push_back(NewLogger(IBaseLogger::SEV_UNDEFINED, &order));
    // Registered in an order that differs from creation order.
    const int registration[] = {3, 0, 5, 1, 4, 2};
    for (int index : registration)
    {
        m_pFanOut->RegisterXMLLogger(loggers[index]);
        m_pFanOut->RegisterTextLogger(loggers[index]);
    }
    // Ids equal creation indices, so the registration sequence 3, 0, 5, 1, 4, 2 is itself the
    // expected call order.
    const std::vector<int> expected(std::begin(registration), std::end(registration));

    CXMLLogMessage::SendText(m_pFanOut, IBaseLogger::SEV_STATUS, L"Six");
    EXPECT_EQ(expected, order.m_vIds);
    // Note only appends, so the list is emptied before the next call is checked.
    order.m_vIds.clear();
    m_pFanOut->LogMessage(IBaseLogger::SEV_STATUS, "six");
    EXPECT_EQ(expected, order.m_vIds);
    order.m_vIds.clear();
    m_pFanOut->LogMessageF(IBaseLogger::SEV_STATUS, "%d", 6);
    EXPECT_EQ(expected, order.m_vIds);

    for (CTestLoggerImpl* logger : loggers)
    {
        EXPECT_EQ((std::vector<std::string>{"six", "6"}), logger->Lines());
        EXPECT_EQ(1u, logger->XMLTexts().size());
        // Two list entries and the test's own reference; the snapshots gave theirs back.
        EXPECT_EQ(3, References(logger));
    }
}

// The attribute lets the compiler check the arguments against the format, which is parameter 2
// with its values from 3 on. It stands on a separate declaration because GCC does not accept it on
// a definition.
void ForwardV(ITextLogger* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ForwardV(ITextLogger* logger, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // After this call the list's state is indeterminate, so it may only be ended, not read again.
    logger->LogMessageV(IBaseLogger::SEV_WARNING, format, arguments);
    va_end(arguments);
}

// Every logger must read the argument list from its start: a list consumed by the first
// logger and passed on to the next gives it garbage.
TEST_F(MultipleLoggersTest, EveryTextLoggerGetsTheArgumentsIntact)
{
    for (int i = 0; i < 4; ++i)
        m_pFanOut->RegisterTextLogger(NewLogger(IBaseLogger::SEV_UNDEFINED));

    // Strings, ints and a long long are mixed so that a wrong starting position shows in the text.
    // 9000000000 does not fit in 32 bits, so reading it at the wrong width shows as well.
    const char* const expected1 = "device alpha id 17 at 10.1.2.3 port 12654 state ready code -5 tail end 9000000000";
    m_pFanOut->LogMessageF(IBaseLogger::SEV_WARNING, "device %s id %d at %s port %d state %s code %d tail %s %lld",
                           "alpha", 17, "10.1.2.3", 12654, "ready", -5, "end", 9000000000LL);
    ForwardV(m_pFanOut, "%d message%s", 2, "s");
    LogTextMessageF(m_pFanOut, IBaseLogger::SEV_ERROR, "%s/%s/%s/%d/%d/%d/%s", "a", "b", "c", 1, 2, 3, "d");

    for (CTestLoggerImpl* logger : m_vLoggers)
        EXPECT_EQ((std::vector<std::string>{expected1, "2 messages", "a/b/c/1/2/3/d"}), logger->Lines())
            << "logger " << logger->m_iId;
}

// A logger that itself logs through the fan-out from inside a call.
class CEchoLogger : public CTestLogger
{
public:
    CEchoLogger(int id, ITextLogger* fanOut) : CTestLogger(id, IBaseLogger::SEV_UNDEFINED), m_ptlFanOut(fanOut) {}

protected:
    void Take(const testsupport::SLogRecord& record) override
    {
        // Keeps the record before logging again, so the logger's own lines read "first" and then
        // "echo:first".
        CTestLogger::Take(record);
        std::string text = TextOf(record);
        // The echoed line comes back to this logger too; without the prefix check it would be
        // echoed again without end.
        if (text.compare(0, 5, "echo:") != 0)
            m_ptlFanOut->LogMessageF(IBaseLogger::SEV_STATUS, "echo:%s", text.c_str());
    }

private:
    // Not counted: the fan-out already holds a reference on this logger, and one in the other
    // direction would keep both alive.
    ITextLogger* m_ptlFanOut;
};

TEST_F(MultipleLoggersTest, ALoggerMayLogThroughTheFanOut)
{
    CTestLoggerImpl* plain = NewLogger(IBaseLogger::SEV_UNDEFINED);
    // Of another type than m_vLoggers holds, so the test takes and gives back the reference
    // itself.
    AutoDeleteThreadObjectImpl<CEchoLogger>* echo = new AutoDeleteThreadObjectImpl<CEchoLogger>(99, m_pFanOut);
    echo->AddRef();
    m_pFanOut->RegisterTextLogger(echo);
    m_pFanOut->RegisterTextLogger(plain);

    m_pFanOut->LogMessage(IBaseLogger::SEV_WARNING, "first");
    EXPECT_EQ((std::vector<std::string>{"first", "echo:first"}), echo->Lines());
    // The echo logger is called first and logs from inside that call. The nested line reaches both
    // loggers before the outer call gets to this one, so it sees "echo:first" before "first". A
    // non-recursive lock held by the fan-out during its calls would deadlock here.
    EXPECT_EQ((std::vector<std::string>{"echo:first", "first"}), plain->Lines());

    // Gives back the fan-out's reference first, so that the Release below destroys the echo logger
    // while the fan-out it points to still exists.
    m_pFanOut->UnregisterLoggers();
    echo->Release();
}

// Together 1600 text messages, plus at most as many structured records.
const int WRITER_THREADS = 4;
const int WRITER_MESSAGES = 400;

// "thread writer 2 message 17 of run" converts all four fields and passes. The width 15 leaves
// room for the terminating null in the 16-byte buffers, and the range checks catch numbers no
// writer sends.
bool IsWriterText(const std::string& text)
{
    char who[16] = {0}, tail[16] = {0};
    int t = -1, i = -1;
    return std::sscanf(text.c_str(), "thread %15s %d message %d of %15s", who, &t, &i, tail) == 4 &&
           std::strcmp(who, "writer") == 0 && std::strcmp(tail, "run") == 0 && t >= 0 && t < WRITER_THREADS &&
           i >= 0 && i < WRITER_MESSAGES;
}

// Global because the loggers that count are destroyed during the test, long before the totals are
// read.
std::atomic<int> g_iDelivered(0);
std::atomic<int> g_iGarbled(0);

// Checks what the writers send as it arrives.
class CCheckingLogger : public CTestLogger
{
public:
    explicit CCheckingLogger(int id) : CTestLogger(id, IBaseLogger::SEV_UNDEFINED) {}

protected:
    // Does not call the base version: records are judged and counted but not kept. Text starting
    // with "thread" must match the writers' format in full, and anything else must be the
    // structured record.
    void Take(const testsupport::SLogRecord& record) override
    {
        std::string text = TextOf(record);
        bool good = text.compare(0, 6, "thread") == 0 ? IsWriterText(text) : text.find("vuz:Text=\"Record\"") != std::string::npos;
        ++(good ? g_iDelivered : g_iGarbled);
    }
};

// Loggers come and go while other threads log: nothing arrives garbled, nothing is used
// after its last release, and every reference comes back.
TEST_F(MultipleLoggersTest, RegisterAndUnregisterWhileLogging)
{
    // The counters outlive a test, so a repeated run in the same process would otherwise start
    // with old totals.
    g_iDelivered = 0;
    g_iGarbled = 0;
    std::atomic<bool> stop(false);
    std::atomic<bool> registered(false);

    std::thread registrar([&] {
        int id = 1000;
        while (!stop.load())
        {
            for (int i = 0; i < 3; ++i)
            {
                AutoDeleteThreadObjectImpl<CCheckingLogger>* logger = new AutoDeleteThreadObjectImpl<CCheckingLogger>(id++);
                // A reference is held across both registrations and given up afterwards, so that
                // UnregisterLoggers can drop the last one.
                logger->AddRef();
                m_pFanOut->RegisterXMLLogger(logger);
                m_pFanOut->RegisterTextLogger(logger);
                logger->Release(); // the fan-out holds it now
            }
            registered = true;
            // Keep them until some traffic got through, or the writers are done.
            int seen = g_iDelivered.load();
            // With 40 deliveries seen, this waits for the 41st before the loggers are swapped. The
            // stop flag is needed because no more deliveries come once the writers have finished.
            while (g_iDelivered.load() == seen && !stop.load())
                std::this_thread::yield();
            m_pFanOut->UnregisterLoggers();
        }
    });
    // Without this wait the writers could send everything before the first logger is registered,
    // and nothing would be delivered.
    while (!registered.load())
        std::this_thread::yield();

    std::vector<std::thread> writers;
    for (int t = 0; t < WRITER_THREADS; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < WRITER_MESSAGES; ++i)
            {
                m_pFanOut->LogMessageF(IBaseLogger::SEV_STATUS, "thread %s %d message %d of %s", "writer", t, i, "run");
                // While the lists are empty the answer is error and no record is built. The
                // loggers may also go between this check and Send, and the record then reaches
                // nobody.
                if (m_pFanOut->GetLowestLoggerServerity() <= IBaseLogger::SEV_STATUS)
                {
                    CXMLLogMessage record(L"Record");
                    record.AddParameter(L"Thread", t);
                    record.Send(m_pFanOut, IBaseLogger::SEV_STATUS);
                }
            }
        });

    // The writers finish before stop is set, so that loggers keep being swapped for as long as
    // anything is logged.
    for (std::thread& writer : writers)
        writer.join();
    stop = true;
    registrar.join();
    m_pFanOut->UnregisterLoggers();

    EXPECT_EQ(0, g_iGarbled.load());
    // No exact total is expected, because it depends on how many loggers were registered at the
    // moment of each message.
    EXPECT_GT(g_iDelivered.load(), 0);
    // This test keeps no logger of its own, so the count must be zero already here, before
    // TearDown.
    EXPECT_EQ(0, g_iLiveLoggers.load());
}

} // namespace
