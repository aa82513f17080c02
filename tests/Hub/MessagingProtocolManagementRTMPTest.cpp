#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/RTMPContextSupport.h"

using contexttest::CContextHarness;
using contexttest::CHubHolder;
using rtmpcontexttest::Answers;
using rtmpcontexttest::Command;
using rtmpcontexttest::Handshake;

namespace
{

class HubRTMP : public ::testing::Test
{
protected:
    HubRTMP() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger) {}

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
};

// A command: the name, the transaction (none when negative), null, then the texts.
CRTMPValuesVector Values(const char* name, double transaction, std::vector<std::string> texts = {})
{
    CRTMPValuesVector values;
    values.emplace_back(name);
    if (transaction < 0)
        return values;
    values.emplace_back(transaction);
    values.emplace_back(SRTMPValue::RVT_NULL);
    for (const std::string& text : texts)
        values.emplace_back(text);
    return values;
}

const char CONNECT_RESULT[] =
    "20/0: \"_result\",1,{fmsVer:\"FMS/3,5,7,7009\",capabilities:31,mode:1},{level:\"status\","
    "code:\"NetConnection.Connect.Success\",description:\"Connection succeeded\",objectEncoding:0,"
    "data:[version:\"3,5,7,7009\"]}";

} // namespace

// What a player's commands are answered with, in order, on the message stream they came on.
TEST_F(HubRTMP, CommandsAreAnsweredAsAPlayerExpects)
{
    CRTMPValuesVector connect = Values("connect", 1);
    connect[2] = SRTMPValue(rtmptest::Object({{"app", SRTMPValue("live")}, {"tcUrl", SRTMPValue("rtmp://x/live")}}));
    struct SCase
    {
        std::string m_sBytes;
        std::vector<std::string> m_vsAnswers;
        const wchar_t* m_wszLog;
    };
    const SCase cases[] = {
        {Command(connect),
         {"5/0: 001312D0", "6/0: 001312D002", "4/0: 000000000000", CONNECT_RESULT},
         L"RTMP connect"},
        {Command(Values("createStream", 2)), {"20/0: \"_result\",2,null,1"}, L"RTMP create stream"},
        {Command(Values("getStreamLength", 5, {"device_7_camera_1"}), 1), {"20/1: \"_result\",5,null,null"},
         L"RTMP get stream length"},
        {Command(Values("_checkbw", 3)), {"20/0: \"_result\",3,null,null"}, L"RTMP unknown command"},
        // No stream is served: play sets the chunk size and finds nothing to play.
        {Command(Values("play", 4, {"device_7_camera_1"}), 1), {"1/0: 00100000"}, L"RTMP play"},
        {Command(Values("play", 4), 1), {"1/0: 00100000"}, L"RTMP play"},
        {Command(Values("FCSubscribe", 4, {"device_7_camera_1"})), {}, L"RTMP FC subscribe"},
        {Command(Values("pause", 6), 1), {}, L"RTMP pause"},
        {Command(Values("deleteStream", 7), 1), {}, L"RTMP delete stream"},
        {Command(Values("closeStream", 8), 1), {}, L"RTMP close stream"},
        // No transaction: no usable command.
        {Command(Values("createStream", -1)), {}, L"RTMP Invoke"},
        // The player's window acknowledgement size.
        {rtmptest::Chunked(2, 0, 5, 0, std::string("\x00\x26\x25\xA0", 4)), {"20/0: \"onBWDone\",0,null"}, nullptr},
        // Acknowledgements, user control and other messages get nothing.
        {rtmptest::Chunked(2, 0, 3, 0, std::string(4, '\0')), {}, nullptr},
        {rtmptest::Chunked(2, 0, 4, 0, std::string("\x00\x03\x00\x00\x00\x01\x00\x00\x0B\xB8", 10)), {}, nullptr},
        {rtmptest::Chunked(4, 0, 18, 1, rtmptest::Encoded(Values("@setDataFrame", 0))), {}, nullptr},
    };
    CContextHarness harness(m_hub.Get(), &m_logger);
    ASSERT_TRUE(Handshake(harness));
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_vsAnswers.empty() ? std::string("no answer") : c.m_vsAnswers.back());
        m_logger.Clear();
        ASSERT_TRUE(harness.Feed(c.m_sBytes));
        EXPECT_EQ(c.m_vsAnswers, Answers(harness));
        if (c.m_wszLog)
        {
            EXPECT_GE(m_logger.Find(c.m_wszLog), 0);
        }
        EXPECT_TRUE(harness->IsActive());
    }
    EXPECT_EQ(1048576u, harness->GetRTMPOutChunkSize());
}

// Unknown commands and streams that are not there are logged with their names.
TEST_F(HubRTMP, UnknownCommandsAndMissingStreamsAreLoggedByName)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    ASSERT_TRUE(Handshake(harness));
    ASSERT_TRUE(harness.Feed(Command(Values("releaseStream", 2, {"feed"}))));
    IBaseLogger::Severity severity = IBaseLogger::SEV_UNDEFINED;
    int at = m_logger.Find(L"RTMP unknown command", 0, &severity);
    ASSERT_GE(at, 0);
    EXPECT_EQ(IBaseLogger::SEV_WARNING, severity);
    EXPECT_EQ(L"releaseStream", m_logger.Parameter(static_cast<size_t>(at), L"Command"));

    ASSERT_TRUE(harness.Feed(Command(Values("play", 4, {"device_9_camera_2"}), 1)));
    at = m_logger.Find(L"RTMP stream not available");
    ASSERT_GE(at, 0);
    EXPECT_EQ(L"device_9_camera_2", m_logger.Parameter(static_cast<size_t>(at), L"Stream"));
    at = m_logger.Find(L"RTMP play", 0, &severity);
    ASSERT_GE(at, 0);
    EXPECT_EQ(IBaseLogger::SEV_STATUS, severity);
}

// The command name is the player's own text: a long one is cut short in the record, and a
// player that sends unknown commands without end is logged at a bounded rate.
TEST_F(HubRTMP, UnknownCommandRecordsAreCutShortAndBounded)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    ASSERT_TRUE(Handshake(harness));
    const std::string name(10000, 'n');
    ASSERT_TRUE(harness.Feed(Command(Values(name.c_str(), 2))));
    int at = m_logger.Find(L"RTMP unknown command");
    ASSERT_GE(at, 0);
    EXPECT_EQ(std::wstring(64, L'n') + L"...", m_logger.Parameter(static_cast<size_t>(at), L"Command"));
    for (int i = 0; i < 30; ++i)
    {
        ASSERT_TRUE(harness.Feed(Command(Values("_checkbw", 3 + i))));
        EXPECT_TRUE(harness->IsActive());
    }
    // Every command is still answered.
    EXPECT_EQ(31u, Answers(harness).size());
    EXPECT_EQ(static_cast<int>(CLogRateLimiter::DEFAULT_RECORDS_PER_SOURCE), m_logger.Count(L"RTMP unknown command"));
}
