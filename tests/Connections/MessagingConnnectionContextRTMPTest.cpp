#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Runtime/BytePacking.h"
#include "Runtime/Clocks.h"
#include "Runtime/PeriodicSummary.h"
#include "Support/RTMPContextSupport.h"

using contexttest::CContextHarness;
using contexttest::CHubHolder;
using rtmpcontexttest::Answers;
using rtmpcontexttest::Block;
using rtmpcontexttest::Command;
using rtmpcontexttest::Handshake;
using rtmpcontexttest::Messages;
using rtmpcontexttest::Render;
using rtmptest::Chunked;

namespace
{

class RTMPContext : public ::testing::Test
{
protected:
    RTMPContext() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger) {}

    std::string Log() const
    {
        std::wstring all = m_logger.AllXML();
        return std::string(all.begin(), all.end());
    }

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
};

std::string Hex(const std::vector<int>& bytes)
{
    std::string text;
    for (int byte : bytes)
        text += static_cast<char>(byte);
    return text;
}

unsigned int NowMS() { return static_cast<unsigned int>(mu::GetTimestamp() / 1000ULL); }

CRTMPValuesVector CreateStream(double transaction)
{
    CRTMPValuesVector values;
    values.emplace_back("createStream");
    values.emplace_back(transaction);
    values.emplace_back(SRTMPValue::RVT_NULL);
    return values;
}

} // namespace

// C0 is answered with S0 at once; C1 in pieces is gathered before S1 (time, four zero bytes,
// random bytes) and S2 (C1 with the server's read time in bytes 4 to 7) go; C2 in pieces is
// only counted; then the connection counts as connected and every handshake byte as received.
TEST_F(RTMPContext, HandshakeAnswersC0C1AndC2InPieces)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    unsigned int before = NowMS();
    ASSERT_TRUE(harness.Feed("\x03"));
    EXPECT_EQ(std::string("\x03"), harness.Connection()->TakeSent());
    EXPECT_EQ(CMessagingConnnectionContext::RTMP_WAITING_C1, harness->GetRTMPState());

    const std::string c1 = Block(1);
    ASSERT_TRUE(harness.Feed(c1.substr(0, 1)));
    ASSERT_TRUE(harness.Feed(c1.substr(1, 700)));
    EXPECT_EQ(std::string(), harness.Connection()->Sent());
    EXPECT_EQ(CMessagingConnnectionContext::RTMP_WAITING_C1, harness->GetRTMPState());
    ASSERT_TRUE(harness.Feed(c1.substr(701)));
    unsigned int after = NowMS();
    std::string sent = harness.Connection()->TakeSent();
    ASSERT_EQ(2 * rtmpcontexttest::BLOCK, sent.size());
    const unsigned char* s1 = reinterpret_cast<const unsigned char*>(sent.data());
    const unsigned char* s2 = s1 + rtmpcontexttest::BLOCK;
    EXPECT_LE(before, mu::FourBytesToIntBE(s1));
    EXPECT_GE(after, mu::FourBytesToIntBE(s1));
    EXPECT_EQ(0u, mu::FourBytesToIntBE(s1 + 4));
    // S2 is C1 but for bytes 4 to 7, the server's time.
    EXPECT_EQ(c1.substr(0, 4), sent.substr(rtmpcontexttest::BLOCK, 4));
    EXPECT_EQ(c1.substr(8), sent.substr(rtmpcontexttest::BLOCK + 8));
    EXPECT_LE(before, mu::FourBytesToIntBE(s2 + 4));
    EXPECT_GE(after, mu::FourBytesToIntBE(s2 + 4));
    EXPECT_GE(m_logger.Find(L"RTMP HS 1 Complete"), 0);
    EXPECT_EQ(CMessagingConnnectionContext::RTMP_WAITING_C2, harness->GetRTMPState());

    const std::string c2 = Block(2);
    ASSERT_TRUE(harness.Feed(c2.substr(0, 1000)));
    EXPECT_EQ(CMessagingConnnectionContext::RTMP_WAITING_C2, harness->GetRTMPState());
    EXPECT_EQ(m_logger.Find(L"RTMP HS 2 Complete"), -1);
    ASSERT_TRUE(harness.Feed(c2.substr(1000)));
    EXPECT_EQ(std::string(), harness.Connection()->Sent());
    EXPECT_EQ(CMessagingConnnectionContext::RTMP_READING_MESSAGES, harness->GetRTMPState());
    EXPECT_GE(m_logger.Find(L"RTMP HS 2 Complete"), 0);
    // Connected already: reporting it again changes nothing.
    EXPECT_FALSE(harness->ReportConnectionState(true));
    EXPECT_EQ(int(2 * rtmpcontexttest::BLOCK), harness->GetReceivedSummary()->m_iCurrentPeriodBytes);
    EXPECT_TRUE(harness->IsActive());
}

// The random part of S1 differs between connections; a command behind C2 in the same read is
// read and answered at once.
TEST_F(RTMPContext, S1IsRandomAndMessagesBehindC2AreRead)
{
    CContextHarness first(m_hub.Get(), &m_logger);
    CContextHarness second(m_hub.Get(), &m_logger);
    ASSERT_TRUE(first.Feed("\x03" + Block(1)));
    ASSERT_TRUE(second.Feed("\x03" + Block(1)));
    std::string one = first.Connection()->TakeSent();
    std::string two = second.Connection()->TakeSent();
    ASSERT_EQ(one.size(), two.size());
    EXPECT_NE(one.substr(1 + 8, rtmpcontexttest::BLOCK - 8), two.substr(1 + 8, rtmpcontexttest::BLOCK - 8));

    ASSERT_TRUE(first.Feed(Block(2) + Command(CreateStream(2))));
    EXPECT_EQ(std::vector<std::string>{"20/0: \"_result\",2,null,1"}, Answers(first));
}

// A handshake write that fails ends the conversation: S0 (the reader then finds no valid
// state) and S1.
TEST_F(RTMPContext, FailedHandshakeWritesEndTheConversation)
{
    CContextHarness s0(m_hub.Get(), &m_logger);
    s0.Connection()->RefuseNextSends(1);
    EXPECT_FALSE(s0.Feed("\x03" + Block(1)));
    EXPECT_FALSE(s0->IsActive());
    EXPECT_GE(m_logger.Find(L"Invalid RTMP state"), 0) << Log();

    m_logger.Clear();
    CContextHarness s1(m_hub.Get(), &m_logger);
    ASSERT_TRUE(s1.Feed("\x03"));
    s1.Connection()->RefuseNextSends(1);
    EXPECT_FALSE(s1.Feed(Block(1)));
    EXPECT_FALSE(s1->IsActive());
    IBaseLogger::Severity severity = IBaseLogger::SEV_UNDEFINED;
    EXPECT_GE(m_logger.Find(L"RTMP Failure", 0, &severity), 0) << Log();
    EXPECT_EQ(IBaseLogger::SEV_ERROR, severity);
    EXPECT_EQ(-1, m_logger.Find(L"RTMP HS 1 Complete"));
}

// Commands go out as a full header on chunk stream 3 and pieces of the outgoing chunk size,
// each later piece after a one-byte header; a new chunk size applies to the next command.
TEST_F(RTMPContext, CommandsAreChunkedAtTheOutgoingChunkSize)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    ASSERT_TRUE(Handshake(harness));
    std::string payload;
    for (int i = 0; i < 300; ++i)
        payload += static_cast<char>(i & 0xFF);
    const unsigned char* data = reinterpret_cast<const unsigned char*>(payload.data());

    ASSERT_TRUE(harness->SendRTMPInvoke(data, 300, 1));
    std::string header = Hex({0x03, 0, 0, 0, 0x00, 0x01, 0x2C, 0x14, 1, 0, 0, 0});
    EXPECT_EQ(header + payload.substr(0, 128) + "\xC3" + payload.substr(128, 128) + "\xC3" + payload.substr(256),
              harness.Connection()->TakeSent());

    // Pieces of a payload that continues a chunk: the first one fills that chunk.
    ASSERT_TRUE(harness->SendRTMPPayloadChunks(data, 300, 5, 100));
    EXPECT_EQ(payload.substr(0, 28) + "\xC5" + payload.substr(28, 128) + "\xC5" + payload.substr(156, 128) + "\xC5" +
                  payload.substr(284),
              harness.Connection()->TakeSent());
    ASSERT_TRUE(harness->SendRTMPPayloadChunks(data, 0, 5, 0));
    EXPECT_EQ(std::string(), harness.Connection()->TakeSent());

    ASSERT_TRUE(harness->SendSetRTMPMaxChunkSize(1048576));
    EXPECT_EQ(Hex({0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x00}), harness.Connection()->TakeSent());
    EXPECT_EQ(1048576u, harness->GetRTMPOutChunkSize());
    ASSERT_TRUE(harness->SendRTMPInvoke(data, 300, 1));
    EXPECT_EQ(header + payload, harness.Connection()->TakeSent());

    // A write that fails fails the command; a size of 0 is refused and changes nothing.
    harness.Connection()->RefuseNextSends(1);
    EXPECT_FALSE(harness->SendRTMPInvoke(data, 300, 1));
    EXPECT_FALSE(harness->SendSetRTMPMaxChunkSize(0));
    EXPECT_EQ(1048576u, harness->GetRTMPOutChunkSize());
    EXPECT_EQ(std::string(), harness.Connection()->TakeSent());
}

// The protocol and user control messages, byte for byte.
TEST_F(RTMPContext, ControlMessagesAreWrittenWhole)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    ASSERT_TRUE(Handshake(harness));
    CMessagingConnnectionContext* context = harness.Context();
    struct SCase
    {
        const char* m_szName;
        std::function<bool()> m_fnSend;
        std::string m_sBytes;
    };
    const SCase cases[] = {
        {"window size", [&] { return context->SendWindowAcknowledgementSize(); },
         Hex({0x02, 0, 0, 0, 0, 0, 4, 0x05, 0, 0, 0, 0, 0x00, 0x13, 0x12, 0xD0})},
        {"peer bandwidth", [&] { return context->SendPeerBandwidth(); },
         Hex({0x02, 0, 0, 0, 0, 0, 5, 0x06, 0, 0, 0, 0, 0x00, 0x13, 0x12, 0xD0, 0x02})},
        {"chunk size", [&] { return context->SendSetRTMPMaxChunkSize(4096); },
         Hex({0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00})},
        {"stream begin", [&] { return context->SendRTMPClearStream(1); },
         Hex({0x02, 0, 0, 0, 0, 0, 6, 0x04, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01})},
        {"ready", [&] { return context->SendRTMPControlReady(0x01020304); },
         Hex({0x02, 0, 0, 0, 0, 0, 6, 0x04, 0, 0, 0, 0, 0x00, 0x20, 0x01, 0x02, 0x03, 0x04})},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        EXPECT_TRUE(c.m_fnSend());
        EXPECT_EQ(c.m_sBytes, harness.Connection()->TakeSent());
        harness.Connection()->RefuseNextSends(1);
        EXPECT_FALSE(c.m_fnSend());
    }
    // Only the chunk size that went out applies.
    EXPECT_EQ(4096u, harness->GetRTMPOutChunkSize());
}

// Every AMF0 command and data message as a player decodes it: its type, its message stream
// and its values in order.
TEST_F(RTMPContext, AMF0MessagesCarryTheirNamesAndStatusCodes)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    ASSERT_TRUE(Handshake(harness));
    CMessagingConnnectionContext* context = harness.Context();
    context->SetRTMPClientID(77);
    struct SCase
    {
        std::function<bool()> m_fnSend;
        std::string m_sMessage;
    };
    const SCase cases[] = {
        {[&] { return context->SendRTMPConnectionSuccess(0); },
         "20/0: \"_result\",1,{fmsVer:\"FMS/3,5,7,7009\",capabilities:31,mode:1},{level:\"status\","
         "code:\"NetConnection.Connect.Success\",description:\"Connection succeeded\",objectEncoding:0,"
         "data:[version:\"3,5,7,7009\"]}"},
        {[&] { return context->SendRTMPCreateStreamReply(0, 4, 1); }, "20/0: \"_result\",4,null,1"},
        {[&] { return context->SendRTMPEmptyReply(1, 5); }, "20/1: \"_result\",5,null,null"},
        {[&] { return context->InvokeBWDone(0); }, "20/0: \"onBWDone\",0,null"},
        {[&] { return context->InvokeFCSubscribe("cam", 1); },
         "20/1: \"onFCSubscribe\",0,null,{code:\"NetStream.Play.Start\",context:undefined,description:\"cam\"}"},
        {[&] { return context->InvokePlayStartStatus("not sent", 123456789012LL, 1); },
         "20/1: \"onStatus\",0,null,{level:\"status\",code:\"NetStream.Play.Start\",description:\"Starting to "
         "stream\",clientid:77,isFastPlay:false,timecodeOffset:123456789012}"},
        {[&] { return context->InvokeRTMPStatus("d", 1, "Some.Code", "Some text"); },
         "20/1: \"onStatus\",0,null,{level:\"status\",code:\"Some.Code\",description:\"Some text\",details:\"d\","
         "clientid:77}"},
        {[&] { return context->InvokePlayResetStatus("device_7_camera_1", 1); },
         "20/1: \"onStatus\",0,null,{level:\"status\",code:\"NetStream.Play.Reset\",description:\"Playing and "
         "resetting.\",details:\"device_7_camera_1\",clientid:77}"},
        {[&] { return context->InvokeRTMPPublish("feed", "live", 1); }, "20/1: \"publish\",0,null,\"feed\",\"live\""},
        {[&] { return context->NotifySampleAccess(1); }, "18/1: \"|RtmpSampleAccess\",false,false"},
        {[&] { return context->InvokeRTMPDataStart(1); }, "18/1: \"onStatus\",{code:\"NetStream.Data.Start\"}"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_sMessage);
        EXPECT_TRUE(c.m_fnSend());
        std::string sent = harness.Connection()->TakeSent();
        int result = 0;
        std::vector<rtmptest::SReceivedMessage> messages = Messages(sent, &result);
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ(SRTMPPacket::RPR_NEED_MORE, result);
        EXPECT_TRUE(messages[0].m_bDecoded);
        EXPECT_EQ(c.m_sMessage, Render(messages[0]));
        // Commands on chunk stream 3, data messages on 4, each with a full header.
        EXPECT_EQ(messages[0].m_rppParams.m_uiMessageType == 18 ? 0x04 : 0x03, static_cast<unsigned char>(sent[0]));
    }
}

// Values that do not fit their buffer send nothing; the data messages report success once
// encoded, whatever the write did, the commands report the failed write.
TEST_F(RTMPContext, OverflowsSendNothingAndDataMessagesIgnoreTheWrite)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    ASSERT_TRUE(Handshake(harness));
    const std::string details(600, 'x');
    EXPECT_FALSE(harness->InvokeRTMPStatus(details, 1, "C", "D"));
    EXPECT_FALSE(harness->InvokeFCSubscribe(details, 1));
    EXPECT_FALSE(harness->InvokeRTMPPublish(details, "live", 1));
    EXPECT_TRUE(harness->InvokeRTMPStatus(std::string(400, 'x'), 1, "C", "D"));
    harness.Connection()->TakeSent();
    EXPECT_FALSE(harness->InvokeFCSubscribe(details, 1));
    EXPECT_EQ(std::string(), harness.Connection()->TakeSent());

    harness.Connection()->RefuseNextSends(1);
    EXPECT_TRUE(harness->NotifySampleAccess(1));
    harness.Connection()->RefuseNextSends(1);
    EXPECT_FALSE(harness->InvokeBWDone(0));
    EXPECT_EQ(std::string(), harness.Connection()->TakeSent());
}

// The player's messages split at every byte are read once complete; each wait is logged.
TEST_F(RTMPContext, AMessageSplitAnywhereIsHandledOnce)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    ASSERT_TRUE(Handshake(harness));
    CRTMPValuesVector values = CreateStream(2);
    values.emplace_back(std::string(200, 'p'));
    std::string bytes = Command(values);
    ASSERT_GT(bytes.size(), 128u + 12u);
    m_logger.Clear();
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
        ASSERT_TRUE(harness.Feed(bytes.substr(i, 1)));
    EXPECT_EQ(std::string(), harness.Connection()->Sent());
    IBaseLogger::Severity severity = IBaseLogger::SEV_UNDEFINED;
    ASSERT_GE(m_logger.Find(L"RTMP Pending", 0, &severity), 0);
    EXPECT_EQ(IBaseLogger::SEV_WARNING, severity);
    ASSERT_TRUE(harness.Feed(bytes.substr(bytes.size() - 1)));
    EXPECT_EQ(std::vector<std::string>{"20/0: \"_result\",2,null,1"}, Answers(harness));
    EXPECT_GE(m_logger.Find(L"RTMP Packet"), 0);
}

// The player's Set Chunk Size is honoured up to 0x7FFFFFFF for what it sends; the outgoing
// chunk size stays. A chunk size of 0 and a message longer than the reader takes end the
// conversation with a record.
TEST_F(RTMPContext, PeerChunkSizeIsHonouredAndOversizeEnds)
{
    auto setChunkSize = [](unsigned int size) {
        std::string payload(4, '\0');
        mu::IntToFourBytesBE(size, &payload[0]);
        return Chunked(2, 0, 1, 0, payload);
    };
    CRTMPValuesVector values = CreateStream(3);
    values.emplace_back(std::string(3000, 'p'));
    const std::string command = Command(values, 0, 4096);

    {
        CContextHarness harness(m_hub.Get(), &m_logger);
        ASSERT_TRUE(Handshake(harness));
        ASSERT_TRUE(harness.Feed(setChunkSize(4096) + command));
        EXPECT_EQ(4096u, harness->GetRTMPInChunkSize());
        EXPECT_EQ(128u, harness->GetRTMPOutChunkSize());
        EXPECT_EQ(std::vector<std::string>{"20/0: \"_result\",3,null,1"}, Answers(harness));
    }
    {
        // The largest size: a 1 MiB video message in one chunk, then the command.
        CContextHarness harness(m_hub.Get(), &m_logger);
        ASSERT_TRUE(Handshake(harness));
        ASSERT_TRUE(harness.Feed(setChunkSize(0x7FFFFFFF)));
        EXPECT_EQ(0x7FFFFFFFu, harness->GetRTMPInChunkSize());
        ASSERT_TRUE(harness.Feed(Chunked(6, 0, 9, 1, std::string(1048576, 'v'), 0x7FFFFFFF)));
        ASSERT_TRUE(harness.Feed(command));
        EXPECT_EQ(std::vector<std::string>{"20/0: \"_result\",3,null,1"}, Answers(harness));
        EXPECT_TRUE(harness->IsActive());
    }
    struct SCase
    {
        const char* m_szName;
        std::string m_sBytes;
    };
    const SCase ending[] = {
        {"chunk size 0", setChunkSize(0)},
        {"16 MiB announced", Hex({0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x14, 0, 0, 0, 0})},
        {"just above the largest message",
         Hex({0x03, 0, 0, 0, 0x40, 0x00, 0x01, 0x14, 0, 0, 0, 0})},
    };
    for (const SCase& c : ending)
    {
        SCOPED_TRACE(c.m_szName);
        m_logger.Clear();
        CContextHarness harness(m_hub.Get(), &m_logger);
        ASSERT_TRUE(Handshake(harness));
        EXPECT_FALSE(harness.Feed(c.m_sBytes));
        EXPECT_FALSE(harness->IsActive());
        EXPECT_EQ(1, harness.Connection()->Disconnects());
        int at = m_logger.Find(L"RTMP Failure");
        ASSERT_GE(at, 0) << Log();
        EXPECT_NE(L"", m_logger.Parameter(static_cast<size_t>(at), L"Result"));
    }
}

// Commands that cannot be decoded get no answer and leave the reader in step: the next
// command is answered.
TEST_F(RTMPContext, BadCommandsAreIgnoredAndTheReaderStaysInStep)
{
    std::string deep;
    for (int i = 0; i < 2000; ++i)
        deep += "\x03\x00\x01x";
    CRTMPValuesVector numberFirst;
    numberFirst.emplace_back(1);
    numberFirst.emplace_back(2);
    CRTMPValuesVector nameOnly;
    nameOnly.emplace_back("createStream");
    const std::string payloads[] = {
        std::string(),                                     // empty
        Hex({0x02, 0x00, 0x0C}) + "create",                // string cut short
        Hex({0xFF, 0x01, 0x02, 0x03}),                     // unknown marker
        std::string("\x02\x00\x0C" "createStream", 15) + deep, // objects nested 2,000 deep
        rtmptest::Encoded(numberFirst),
        rtmptest::Encoded(nameOnly),
    };
    CContextHarness harness(m_hub.Get(), &m_logger);
    ASSERT_TRUE(Handshake(harness));
    for (const std::string& payload : payloads)
    {
        SCOPED_TRACE(payload.size());
        ASSERT_TRUE(harness.Feed(Chunked(3, 0, 20, 0, payload)));
        EXPECT_EQ(std::vector<std::string>{}, Answers(harness));
        EXPECT_TRUE(harness->IsActive());
    }
    ASSERT_TRUE(harness.Feed(Command(CreateStream(9))));
    EXPECT_EQ(std::vector<std::string>{"20/0: \"_result\",9,null,1"}, Answers(harness));
}
