/*
 * Feeds bytes straight into a messaging context through a harness whose connection is driven by
 * the test, and judges the outcome by what the context logs. A message is wrapped by Frame,
 * compressed first where a test needs it, and fed in; each one that gets through to dispatch
 * leaves one log entry with the handler's name, so counting those entries shows what was lost,
 * repeated or taken too early. The logger and the hub are shared by all harnesses of a test, so
 * the logger is cleared between cases. Compression is done by Python's zlib as an independent
 * partner, so python3 and a writable /tmp are required.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "Support/ConnectionContextSupport.h"
#include "Wire/BinaryPacketFields.h"

using contexttest::CContextHarness;
using contexttest::CHubHolder;
using contexttest::EventMessage;

namespace
{

const wchar_t EVENT_HANDLER[] = L"HandleCaptureDeviceEvent";

// Runs python3 with the script over the input bytes; its standard output.
std::string RunPython(const std::string& script, const std::string& input)
{
    // mkstemp replaces the X characters in place, so the names must be writable arrays and not
    // pointers to literals. The shell later opens both files by these names.
    char inName[] = "/tmp/vuz_binary_in_XXXXXX";
    char outName[] = "/tmp/vuz_binary_out_XXXXXX";
    int in = mkstemp(inName);
    int out = mkstemp(outName);
    EXPECT_GE(in, 0);
    EXPECT_GE(out, 0);
    EXPECT_EQ(static_cast<ssize_t>(input.size()), write(in, input.data(), input.size()));
    close(in);
    close(out);
    // The script stands between single quotes for the shell, so it must not contain a single quote
    // itself.
    std::string command = "python3 -c '" + script + "' < " + inName + " > " + outName;
    EXPECT_EQ(0, std::system(command.c_str()));
    std::ifstream file(outName, std::ios::binary);
    std::string result((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    unlink(inName);
    unlink(outName);
    return result;
}

std::string Deflate(const std::string& text)
{
    return RunPython("import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))", text);
}

// Puts the four magic bytes and the payload length, lowest byte first, in front of the payload:
// 300 bytes (0x12C) give 2C 01 00 00. A declared value of 0 or more replaces the true length,
// which lets a test announce more or less than it sends.
std::string Frame(const std::string& payload, long long declared = -1)
{
    unsigned long long length = declared >= 0 ? static_cast<unsigned long long>(declared) : payload.size();
    std::string frame("\x01\x2A\x53\xE8", 4);
    for (int i = 0; i < 4; ++i)
        frame += static_cast<char>((length >> (8 * i)) & 0xFF);
    return frame + payload;
}

class MessagingConnnectionContextBinary : public ::testing::Test
{
protected:
    MessagingConnnectionContextBinary() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger) {}

    // Declared before the hub, which is constructed with it; members are destroyed in reverse
    // order, so the logger also outlives the hub.
    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
};

} // namespace

TEST_F(MessagingConnnectionContextBinary, FramesSplitAtEveryByteAreDispatchedOnceWhenComplete)
{
    // The first byte tells the format; garbage with a part of the magic, a plain frame, a
    // compressed frame (made by zlib itself).
    const std::string garbage("\x01garbage\x01\x2A", 10);
    // The garbage ends in 01 2A, the first half of the magic, and the real frame follows at once.
    // The reader sees 01 2A 01 2A 53 E8 and has to start matching again at the second 01, or it
    // would miss the frame.
    const std::string stream = garbage + Frame(EventMessage(1)) + Frame(Deflate(EventMessage(2)));
    for (size_t cut = 1; cut < stream.size(); ++cut)
    {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        m_logger.Clear();
        CContextHarness harness(m_hub.Get(), &m_logger);
        // The whole stream is delivered, but SetVisible limits how much of it can be read. Each
        // cut thus acts like a read that ended at that byte, inside the magic, the length or the
        // payload.
        harness.Connection()->Deliver(stream);
        harness.Connection()->SetVisible(cut);
        EXPECT_TRUE(harness->Conversation());
        // Nothing is parsed short: a message goes only once its whole frame is there.
        size_t firstEnd = garbage.size() + Frame(EventMessage(1)).size();
        // At most 1 here, because cut stays below the size of the stream and the second frame
        // always lacks at least one byte.
        EXPECT_EQ(cut >= firstEnd ? 1 : 0, m_logger.Count(EVENT_HANDLER));
        harness.Connection()->SetVisible(stream.size());
        EXPECT_TRUE(harness->Conversation());
        // The count runs over both calls, so 2 also shows that the first message was not
        // dispatched again when the rest arrived.
        ASSERT_EQ(2, m_logger.Count(EVENT_HANDLER));
        EXPECT_TRUE(harness->IsActive());
        EXPECT_EQ(0, m_logger.CountAt(IBaseLogger::SEV_ERROR));
    }
}

TEST_F(MessagingConnnectionContextBinary, TheReaderResynchronisesOnTheNextMagicAfterBadFrames)
{
    struct SCase
    {
        const char* m_szName;
        std::string m_sBad;
        const wchar_t* m_wszText;
        IBaseLogger::Severity m_eSeverity;
    };
    const std::string bomb = Deflate(std::string(CMessagingConnnectionContext::MAX_XML_MESSAGE_SIZE + 1, ' '));
    ASSERT_LT(bomb.size(), 4096u); // a small message that inflates past the reader's bound
    // The cases differ in where the frame is rejected: the first three by the declared length
    // alone, the others by their payload, depending on whether it starts like text, like a packet
    // or like neither. A declared length of 0 gets the same log text as one that is too large.
    const SCase cases[] = {
        {"zero length", Frame("", 0), L"Binary message too big!", IBaseLogger::SEV_ERROR},
        {"too long", Frame("xx", CMessagingConnnectionContext::MAX_BINARY_PAYLOAD_SIZE + 1LL),
         L"Binary message too big!", IBaseLogger::SEV_ERROR},
        {"largest length", Frame("xx", 0xFFFFFFFFLL), L"Binary message too big!", IBaseLogger::SEV_ERROR},
        {"four bytes", Frame("<vuz"), L"Message decompression failure", IBaseLogger::SEV_WARNING},
        {"not zlib", Frame("garbage payload"), L"Message decompression failure", IBaseLogger::SEV_WARNING},
        {"decompression bomb", Frame(bomb), L"Decompressed message too big", IBaseLogger::SEV_ERROR},
        {"invalid packet", Frame("VUZ\x19\x02xx"), L"Invalid embedded packet", IBaseLogger::SEV_ERROR},
        {"text without end", Frame("<vuz:Message>"), L"Missing end of message", IBaseLogger::SEV_WARNING},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        m_logger.Clear();
        CContextHarness harness(m_hub.Get(), &m_logger);
        // The good frame after the noise must still be found. For the oversized lengths this means
        // the reader neither waits for the announced bytes nor skips them, since either would
        // swallow the good frame.
        EXPECT_TRUE(harness.Feed(c.m_sBad + "noise" + Frame(EventMessage(3))));
        EXPECT_EQ(1, m_logger.CountAt(c.m_wszText, c.m_eSeverity)) << std::string(m_logger.AllXML().begin(),
                                                                           m_logger.AllXML().end());
        EXPECT_EQ(1, m_logger.Count(EVENT_HANDLER));
        EXPECT_TRUE(harness->IsActive());
        EXPECT_EQ(0, harness.Connection()->Disconnects());
        EXPECT_EQ(std::string(), harness.Connection()->Sent());
    }
}

TEST_F(MessagingConnnectionContextBinary, AFrameThatClaimsMoreThanArrivedIsWaitedFor)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    const std::string frame = Frame(EventMessage(4));
    // The pieces are 3 + 5 bytes for the header, 10 bytes of payload, and the rest from offset 18.
    // The state between reads has to survive in the context.
    EXPECT_TRUE(harness.Feed(frame.substr(0, 3)));
    EXPECT_TRUE(harness.Feed(frame.substr(3, 5))); // the header in reads of 3 and 5 bytes
    EXPECT_TRUE(harness.Feed(frame.substr(8, 10)));
    EXPECT_EQ(0, m_logger.Count(EVENT_HANDLER));
    EXPECT_EQ(CMessagingConnnectionContext::RS_READING_PAYLOAD, harness->GetReadState());
    EXPECT_TRUE(harness.Feed(frame.substr(18)));
    EXPECT_EQ(1, m_logger.Count(EVENT_HANDLER));
    EXPECT_EQ(CMessagingConnnectionContext::RS_READY, harness->GetReadState());
}

TEST_F(MessagingConnnectionContextBinary, WrittenMessagesAreFramedZlibThatPythonInflates)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    // The context learns the stream format from the first byte received, so it needs this one
    // before it is asked to write.
    ASSERT_TRUE(harness.Feed(std::string("\x01", 1)));
    ASSERT_EQ(ECF_VUZ_BINARY_ZLIB, harness->GetConnectionFormatValue());
    // A short text, one that shrinks greatly, and a single character whose compressed form is
    // longer than the text itself.
    const std::string texts[] = {EventMessage(5), std::string(200000, 'a') + EventMessage(6), "x"};
    for (const std::string& text : texts)
    {
        harness.Connection()->TakeSent();
        ASSERT_TRUE(harness->SendBinaryStreamFormatXMLMessage(text.data(), static_cast<int>(text.size()), nullptr));
        std::string sent = harness.Connection()->TakeSent();
        ASSERT_GT(sent.size(), 8u);
        EXPECT_EQ(std::string("\x01\x2A\x53\xE8", 4), sent.substr(0, 4));
        unsigned long long length = 0;
        // The inner cast to unsigned char matters: where char is signed, a byte of 0x80 or more
        // would be widened as a negative number and set all the higher bits of length.
        for (int i = 0; i < 4; ++i)
            length |= static_cast<unsigned long long>(static_cast<unsigned char>(sent[4 + i])) << (8 * i);
        ASSERT_EQ(sent.size() - 8, length);
        EXPECT_EQ(text, RunPython("import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))",
                                  sent.substr(8)));
    }
    // And what the writer wrote reads back on another context.
    std::string event = EventMessage(7);
    harness->SendBinaryStreamFormatXMLMessage(event.data(), static_cast<int>(event.size()), nullptr);
    CContextHarness reader(m_hub.Get(), &m_logger);
    m_logger.Clear();
    EXPECT_TRUE(reader.Feed(harness.Connection()->TakeSent()));
    EXPECT_EQ(1, m_logger.Count(EVENT_HANDLER));
}

TEST_F(MessagingConnnectionContextBinary, AnEmbeddedBinaryPacketReachesTheDispatchAndGoesBackToThePool)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    SBinaryPacketFields pong;
    pong.m_bptPacketType = SBinaryPacketFields::BPT_PONG;
    pong.m_uiTransferID = 77;
    ASSERT_TRUE(pong.CreatePacketFromItems());
    // Taken before the frame is fed; the same count afterwards shows that the packet borrowed for
    // parsing was given back, even though its token was refused.
    int available = m_hub->GetBinaryPacketsAvailableCount();
    EXPECT_TRUE(harness.Feed(Frame(std::string(pong.m_pPacketPtr, static_cast<size_t>(pong.m_iPacketLength)))));
    // The pong's token is not the context's keep-alive number.
    int at = m_logger.Find(L"Invalid pong context token");
    ASSERT_GE(at, 0);
    EXPECT_EQ(L"77", m_logger.Parameter(static_cast<size_t>(at), L"Input"));
    EXPECT_EQ(available, m_hub->GetBinaryPacketsAvailableCount());
}

TEST_F(MessagingConnnectionContextBinary, ExternalCompressedMessagesInflateFromZlibAndBombsAreRefused)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    // Both messages are in one zlib stream, so a single call has to dispatch two.
    std::string compressed = Deflate(EventMessage(8) + EventMessage(9));
    EXPECT_TRUE(harness->HandleExternalCompressedMessage(compressed.data(), static_cast<int>(compressed.size())));
    EXPECT_EQ(2, m_logger.Count(EVENT_HANDLER));

    m_logger.Clear();
    std::string bomb = Deflate(std::string(8 * 1024 * 1024, '<'));
    EXPECT_FALSE(harness->HandleExternalCompressedMessage(bomb.data(), static_cast<int>(bomb.size())));
    EXPECT_EQ(1, m_logger.CountAt(L"Decompressed message too big", IBaseLogger::SEV_ERROR));
    EXPECT_EQ(0, m_logger.Count(EVENT_HANDLER));
    EXPECT_FALSE(harness->HandleExternalCompressedMessage("xyz", 3));
    EXPECT_EQ(1, m_logger.CountAt(L"External message decompression failure", IBaseLogger::SEV_WARNING));
}

TEST_F(MessagingConnnectionContextBinary, DatagramMessagePacketsAreReassembledAndRepeatsNotDispatched)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    const std::string compressed = Deflate(EventMessage(10));
    // The division rounds down and the last part takes the remainder: 200 bytes would be split
    // into 66, 66 and 68.
    const size_t third = compressed.size() / 3;
    struct SPart
    {
        unsigned int m_uiFlags;
        unsigned int m_uiNumber;
        std::string m_sPayload;
        int m_iDispatchedAfter;
    };
    // The last column is a running total. The repeated number 3 carries the complete message on
    // purpose: if it were processed, the total would rise to 2 one step too early.
    const SPart parts[] = {
        {0x04 | 0x20, 1, compressed.substr(0, third), 0},
        {0x04 | 0x20, 2, compressed.substr(third, third), 0},
        {0x04, 3, compressed.substr(2 * third), 1},
        // The same number again: acknowledged, not dispatched.
        {0x04, 3, compressed, 1},
        // Unnumbered and whole.
        {0, 0, compressed, 2},
    };
    for (const SPart& part : parts)
    {
        SCOPED_TRACE(part.m_uiNumber);
        SBinaryPacketFields packet;
        std::string payload = part.m_sPayload;
        ASSERT_TRUE(packet.AllocateCompressedMessagePacket(&payload[0], static_cast<int>(payload.size()),
                                                           part.m_uiFlags, part.m_uiNumber, 0));
        EXPECT_TRUE(harness->HandleCompressedMessagePacket(packet));
        EXPECT_EQ(part.m_iDispatchedAfter, m_logger.Count(EVENT_HANDLER));
    }
    EXPECT_EQ(1, m_logger.CountAt(L"Not processing packet with last acknowledge number", IBaseLogger::SEV_WARNING));
}

TEST_F(MessagingConnnectionContextBinary, APingInAFrameIsAnsweredOnThePacketPathAndGoesBackToThePool)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    SBinaryPacketFields ping;
    ping.m_bptPacketType = SBinaryPacketFields::BPT_PING;
    ping.m_uiTransferID = 9;
    ASSERT_TRUE(ping.CreatePacketFromItems());
    const std::string bytes(ping.m_pPacketPtr, static_cast<size_t>(ping.m_iPacketLength));
    int available = m_hub->GetBinaryPacketsAvailableCount();
    EXPECT_TRUE(harness.Feed(Frame(bytes)));
    // A "VUZ Bin" stream expects a packet path beside it: the pong goes there, and this
    // context has none yet.
    EXPECT_EQ(1, m_logger.CountAt(L"Packet sending failed - missing packet sender object!", IBaseLogger::SEV_WARNING));
    // Nothing may be written to the stream: the pong is not sent there as a substitute when the
    // packet path is absent.
    EXPECT_EQ(std::string(), harness.Connection()->TakeSent());
    EXPECT_EQ(available, m_hub->GetBinaryPacketsAvailableCount());
    // The same token again is not answered.
    EXPECT_TRUE(harness.Feed(Frame(bytes)));
    EXPECT_EQ(1, m_logger.CountAt(L"Invalid ping context token", IBaseLogger::SEV_WARNING));
    // Still 1 from the first ping, so the repeated token did not even lead to an attempt to
    // answer.
    EXPECT_EQ(1, m_logger.CountAt(L"Packet sending failed - missing packet sender object!", IBaseLogger::SEV_WARNING));
    EXPECT_EQ(available, m_hub->GetBinaryPacketsAvailableCount());
    EXPECT_TRUE(harness->IsActive());
}
