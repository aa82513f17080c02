// The writer base: interleaving of two channels by timestamp through the bounded pending
// buffer, splitting of ADTS packets, the scrambled byte path with back-patches, the index
// file, the codec header requests and the signature of the finished file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Recording/DigitalSignature.h"
#include "Recording/FileFormatStreamWriter.h"
#include "Runtime/Sticky.h"
#include "Support/KeepingLogger.h"
#include "Support/TextLoggerScope.h"
#include "WriterTestSupport.h"

using namespace writertest;

namespace
{
// One frame as it left the writer base. The tests compare the order of these records, so each
// keeps the channel, timestamp and flags that came out with the data.
struct SDelivered
{
    ESourceChannelType m_esctChannel;
    unsigned long long m_ullTimestamp;
    unsigned int m_uiFlags;
    TBytes m_vData;
};

// Sends every frame through the base's split and interleaving and keeps what comes out.
class CCollectingWriter : public CFileFormatStreamWriter
{
public:
    int Write(const void* data, int length) override
    {
        // The return value is the full length whatever the split does with the bytes. Tests judge
        // the split by the delivered records, not by this result.
        SplitMultiFramePacket(data, length);
        return length;
    }
    // Succeeds without writing anything, so a file made by these tests holds only the bytes passed
    // to WriteMediaFile.
    bool WriteFileHeader() override { return true; }
    void WriteDelayedPacket(const void* data, int length, ESourceChannelType channel, unsigned long long timestamp,
                            unsigned flags) override
    {
        // The bytes are copied into the record, so it stays valid whatever later happens to the
        // buffer behind the pointer.
        const auto* p = static_cast<const unsigned char*>(data);
        m_vDelivered.push_back({channel, timestamp, flags, TBytes(p, p + length)});
    }
    void Close() override
    {
        // Frames still waiting for the other channel must be delivered before the base closes.
        FlushDelayedPackets();
        CFileFormatStreamWriter::Close();
    }
    using CFileFormatStreamWriter::ReportState;
    std::vector<SDelivered> m_vDelivered;
};

typedef AutoDeleteThreadObjectImpl<THeadersWriter<CCollectingWriter>> TCollecting;

// Holds one reference to the writer from construction to the end of the test, also when a failed
// ASSERT returns early.
class CWriterScope
{
public:
    CWriterScope() : m_pWriter(new TCollecting()) { m_pWriter->AddRef(); }
    ~CWriterScope() { m_pWriter->Release(); }
    TCollecting* operator->() { return m_pWriter; }
    TCollecting* m_pWriter;
};

// Write takes only bytes and a length, so channel, timestamp and flags travel through the writer's
// current members. They must be set before the call, and they keep their values until the next
// Put.
void Put(TCollecting* writer, ESourceChannelType channel, unsigned long long timestamp, const TBytes& data,
         unsigned flags = 0)
{
    writer->m_esctCurrentChannel = channel;
    writer->m_ullCurrentTimestamp = timestamp;
    writer->m_uiCurrentFlags = flags;
    writer->Write(data.data(), static_cast<int>(data.size()));
}

// Builds an ADTS frame with a 7 byte header and no checksum. The 13 bit length counts the header
// too and is spread over bytes 3 to 5: two bits, eight bits, then three bits. A payload of 20
// gives length 27, so byte 3 is 0x80, byte 4 is 3 and byte 5 is 0x7F.
TBytes Adts(int payload, unsigned char fill)
{
    int length = payload + 7;
    TBytes frame = {0xFF, 0xF1, 0x4C, static_cast<unsigned char>(0x80 | ((length >> 11) & 3)),
                    static_cast<unsigned char>((length >> 3) & 0xFF),
                    static_cast<unsigned char>(((length & 7) << 5) | 0x1F), 0xFC};
    frame.resize(static_cast<size_t>(length), fill);
    return frame;
}
} // namespace

TEST(FileFormatStreamWriter, InterleavesTwoChannelsByTimestampWithWaitingFrameFirstOnTies)
{
    CWriterScope writer;
    // The arguments are device, audio channel and video channel. With both channels present, a
    // frame may have to wait until the other channel shows how far it has come.
    writer->SetChannels(5, 0, 0);
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, 0, {1});
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, 40000, {2});
    Put(writer.m_pWriter, SCT_AUDIO_STREAM, 20000, {3});
    Put(writer.m_pWriter, SCT_AUDIO_STREAM, 40000, {4});
    Put(writer.m_pWriter, SCT_AUDIO_STREAM, 60000, {5});
    // This frame has the latest timestamp and no audio follows it, so the flush has to bring it
    // out. Its flags value of 8 shows that flags are kept along with the data.
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, 80000, {6}, 8);
    writer->FlushDelayedPackets();
    std::vector<std::pair<unsigned long long, unsigned char>> order;
    for (const SDelivered& d : writer->m_vDelivered)
        order.push_back({d.m_ullTimestamp, d.m_vData[0]});
    // At 40000 the video frame 2 was already waiting when audio frame 4 arrived, so it goes first.
    std::vector<std::pair<unsigned long long, unsigned char>> expected = {
        {0, 1}, {20000, 3}, {40000, 2}, {40000, 4}, {60000, 5}, {80000, 6}};
    EXPECT_EQ(expected, order);
    EXPECT_EQ(8u, writer->m_vDelivered.back().m_uiFlags);
    EXPECT_EQ(SCT_VIDEO_STREAM, writer->m_vDelivered.back().m_esctChannel);
}

TEST(FileFormatStreamWriter, OneChannelNeverWaits)
{
    CWriterScope writer;
    // Audio channel -1 means there is none. Nothing can be interleaved, so both frames come out at
    // once, without a flush and even with the timestamp going backwards.
    writer->SetChannels(5, -1, 0);
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, 40000, {1});
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, 0, {2});
    ASSERT_EQ(2u, writer->m_vDelivered.size());
    EXPECT_EQ(40000u, writer->m_vDelivered[0].m_ullTimestamp);
    char state[512];
    int length = writer->ReportState(state, sizeof(state));
    EXPECT_EQ(std::string("FFSW dev=5 vid=0 aud=-1 wrterrs=0 wroteHds=0 mp4VHsize=0 mp4AHsize=0\r\n"
                          "     invid=0 inaud=0 outvid=0 outaud=0 pendingch=0\r\n"),
              std::string(state, static_cast<size_t>(length)));
}

TEST(FileFormatStreamWriter, PendingBufferStaysWithinItsBoundAndDropsWithAWarning)
{
    // Declared before the writer, so the logger and its scope outlive it and anything logged
    // during its destruction still has a target.
    testsupport::CKeepingLogger logger;
    testsupport::CTextLoggerScope scope(&logger);
    CWriterScope writer;
    writer->SetChannels(1, 0, 0);
    TBytes frame(300000, 7);
    for (int i = 0; i < 4; ++i)
        Put(writer.m_pWriter, SCT_VIDEO_STREAM, 1000u * i, frame);
    // Three frames fit in 1 MiB, the fourth is dropped.
    bool warned = false;
    // The reported size is the 300000 byte frame plus 16 more bytes for its entry. Three entries
    // take 900048 bytes of the 1048576 available; a fourth would need 1200064.
    for (const auto& record : logger.Records())
        warned |= record.m_sText.find("Recorder failed to allocate 300016 bytes for pending packet of channel") !=
                  std::string::npos;
    EXPECT_TRUE(warned);
    // Audio at 10000 is later than the waiting video at 0, 1000 and 2000, which releases all
    // three. The audio frame itself then waits, and the flush below delivers it as the fourth.
    Put(writer.m_pWriter, SCT_AUDIO_STREAM, 10000, {9});
    ASSERT_EQ(3u, writer->m_vDelivered.size());
    EXPECT_EQ(frame, writer->m_vDelivered[2].m_vData);
    writer->FlushDelayedPackets();
    EXPECT_EQ(4u, writer->m_vDelivered.size());
}

TEST(FileFormatStreamWriter, SplitsADTSFramesAndAdvancesTheirTimestamps)
{
    struct SCase
    {
        const char* m_szName;
        TBytes m_vTail;
        size_t m_uExpectedFrames;
    };
    TBytes noSync = {1, 2, 3, 4, 5, 6, 7, 8};
    // Clearing the low two bits of byte 3, all of byte 4 and the top three bits of byte 5 makes
    // the length field zero. Such a frame gives the split no distance to advance by.
    TBytes zeroLength = Adts(10, 1);
    zeroLength[3] &= 0xFC;
    zeroLength[4] = 0;
    zeroLength[5] &= 0x1F;
    // The header still announces 107 bytes while only 50 remain.
    TBytes beyond = Adts(100, 1);
    beyond.resize(50);
    // Each tail follows three good frames in the same packet. Only the tail without a sync word
    // yields a fourth delivery; the last one stops at byte 3, before the length field is complete.
    const SCase cases[] = {{"three frames", {}, 3},
                           {"tail without sync word stored whole", noSync, 4},
                           {"zero length ends the packet", zeroLength, 3},
                           {"length beyond the packet ends it", beyond, 3},
                           {"incomplete length field dropped", {0xFF, 0xF1, 0x4C, 0x80}, 3}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        CWriterScope writer;
        // Audio only, so the split frames are delivered without waiting and no flush is needed.
        writer->SetChannels(1, 0, -1);
        writer->m_acaAudioAttributes.m_iSampleRate = 48000;
        writer->Prepare();
        TBytes packet;
        for (int i = 0; i < 3; ++i)
        {
            TBytes frame = Adts(20 + i, static_cast<unsigned char>(i));
            packet.insert(packet.end(), frame.begin(), frame.end());
        }
        packet.insert(packet.end(), c.m_vTail.begin(), c.m_vTail.end());
        Put(writer.m_pWriter, SCT_AUDIO_STREAM, 1000000, packet);
        ASSERT_EQ(c.m_uExpectedFrames, writer->m_vDelivered.size());
        EXPECT_EQ(1000000u, writer->m_vDelivered[0].m_ullTimestamp);
        // An AAC frame holds 1024 samples, which last 21333.33 microseconds at 48000 Hz. Fractions
        // are cut off, giving offsets of 21333 and 42666.
        EXPECT_EQ(1021333u, writer->m_vDelivered[1].m_ullTimestamp);
        EXPECT_EQ(1042666u, writer->m_vDelivered[2].m_ullTimestamp);
        EXPECT_EQ(Adts(21, 1), writer->m_vDelivered[1].m_vData);
        if (c.m_uExpectedFrames == 4)
        {
            EXPECT_EQ(noSync, writer->m_vDelivered[3].m_vData);
        }
    }
}

TEST(FileFormatStreamWriter, ScrambledPatchesMatchTheSequentialRuleAndReadBackPlain)
{
    CTempDir dir;
    CWriterScope writer;
    ASSERT_TRUE(writer->Create(dir.WFile("rec"), L".bin", L".mif"));
    writer->EncryptFile(true, L"k3y!x");
    TBytes plain(10000);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(10000, writer->WriteMediaFile(plain.data(), 10000));
    const unsigned char patch[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    // The key has five characters, so a patch at offset 4 starts on its last character and wraps
    // to the first. Its first byte is stored as 0xDE ^ 'x' = 0xA6, the next as 0xAD ^ 'k' = 0xC6.
    // Restarting the key at each write would break this.
    ASSERT_TRUE(writer->SetMediaFilePosition(4));
    ASSERT_EQ(4, writer->WriteMediaFile(patch, 4));
    std::memcpy(&plain[4], patch, 4);
    unsigned char back[4] = {};
    // The write moved the position to 8, so it must be set back before reading.
    ASSERT_TRUE(writer->SetMediaFilePosition(4));
    ASSERT_EQ(4, writer->ReadMediaFile(back, 4));
    EXPECT_EQ(0, std::memcmp(back, patch, 4));
    writer->Close();
    TBytes stored = ReadFile(dir.File("rec.bin"));
    ASSERT_EQ(plain.size(), stored.size());
    const std::string key = "k3y!x";
    // Counting mismatches gives one failure line instead of up to 10000.
    size_t mismatches = 0;
    for (size_t o = 0; o < stored.size(); ++o)
        mismatches += stored[o] != static_cast<unsigned char>(plain[o] ^ key[o % key.size()]);
    EXPECT_EQ(0u, mismatches);

    // An empty key turns scrambling off.
    ASSERT_TRUE(writer->Create(dir.WFile("plain"), L".bin", L".mif"));
    writer->EncryptFile(true, L"");
    writer->WriteMediaFile(patch, 4);
    writer->Close();
    EXPECT_EQ(TBytes(patch, patch + 4), ReadFile(dir.File("plain.bin")));
}

TEST(FileFormatStreamWriter, CreateKeepsTheMediaFileWhenTheIndexCannotBeOpened)
{
    CTempDir dir;
    CWriterScope writer;
    // The index suffix is appended to the path and leads into a directory that does not exist, so
    // only the index fails to open.
    EXPECT_FALSE(writer->Create(dir.WFile("rec"), L".bin", L"/missing/x.mif"));
    // A false result from Create does not mean that nothing is open: the media file is, and the
    // caller still has to call Close.
    EXPECT_TRUE(writer->IsValid());
    writer->Close();
    EXPECT_FALSE(writer->IsValid());
}

TEST(FileFormatStreamWriter, FetchesEachMissingHeaderUntilItArrives)
{
    CWriterScope writer;
    writer->SetChannels(1, 0, 0);
    // Audio is present from the start, so the first check fails on the missing video header alone.
    writer->m_vAudioHeader = {0x12, 0x10};
    EXPECT_FALSE(writer->VerifyMP4HeadersAvailable());
    writer->m_vVideoHeader = {1, 0x42, 0xC0, 0x1E};
    EXPECT_TRUE(writer->VerifyMP4HeadersAvailable());
    // Taken once both headers are there, so a higher count afterwards would mean a header was
    // asked for again.
    int requests = writer->m_iRequests;
    EXPECT_TRUE(writer->VerifyMP4HeadersAvailable());
    EXPECT_EQ(requests, writer->m_iRequests);
}

TEST(FileFormatStreamWriter, WriteErrorsAreCountedAndKeptAcrossFiles)
{
    CTempDir dir;
    CWriterScope writer;
    ASSERT_TRUE(writer->Create(dir.WFile("rec"), L".bin", L".mif"));
    writer->Close();
    // A write that reaches no file falls short.
    TBytes data(10, 1);
    EXPECT_EQ(0, writer->WriteMediaFile(data.data(), 10));
    EXPECT_EQ(1, writer->GetWriteErrors());
    // Clears the count for the current file only; the total keeps the earlier error.
    writer->ResetFileCounters();
    EXPECT_EQ(0, writer->GetWriteErrors());
    EXPECT_EQ(1u, writer->GetTotalWriteErrors());
}
