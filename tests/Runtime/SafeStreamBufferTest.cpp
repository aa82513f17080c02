/*
 * Tests a ring buffer that passes a byte stream from one producer to one consumer, either by
 * copying (Write, Read) or through blocks inside its storage (AllocateBlock, PollBlockToRead and
 * their commits). A writer cursor generates a position-dependent pattern and a reader cursor
 * checks it, so lost, repeated or reordered bytes show up as mismatches. StateOf reads the ring's
 * positions back from its printed state. The single-threaded tests fix exact positions and
 * refusals; the later ones run a second thread to cover waiting, resets, growth and large
 * transfers.
 */
#include "Runtime/SafeStreamBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BlockedThreadProbe.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"

namespace
{

// The byte at a position of a test stream; not periodic within 2^24 bytes.
unsigned char PatternByte(unsigned long long position)
{
    // The shifted terms break the period of the product: positions 0 and 256 give the same low
    // byte of position * 131, which is 0, but position >> 8 makes the second one 1.
    return static_cast<unsigned char>((position * 131u) ^ (position >> 8) ^ (position >> 16));
}

// Produces and checks the pattern stream in order.
struct SPatternCursor
{
    // Fill and Check both advance this by the full count. A copied cursor is therefore a cheap way
    // to look ahead without moving the original.
    unsigned long long m_ullPosition = 0;

    void Fill(char* out, int count)
    {
        for (int i = 0; i < count; ++i)
            out[i] = static_cast<char>(PatternByte(m_ullPosition++));
    }
    // The number of bytes that are not the next bytes of the stream.
    int Check(const char* in, int count)
    {
        // The position moves on after a mismatch too, so one missing byte puts the rest of the
        // stream out of step and gives a high count instead of a single error.
        int bad = 0;
        for (int i = 0; i < count; ++i)
            bad += static_cast<unsigned char>(in[i]) != PatternByte(m_ullPosition++) ? 1 : 0;
        return bad;
    }
};

// One counted buffer held for the scope of a test.
template <class TImpl>
class CHeldBuffer
{
public:
    // Takes the one reference that the destructor releases, then sizes the ring. The one-byte
    // block is not committed, so the ring stays empty at position 0; it is allocated only to learn
    // the address of the storage. That address holds until the storage moves, so tests that grow
    // the ring poll for the new one.
    explicit CHeldBuffer(int size) : m_pBuffer(new TImpl)
    {
        m_pBuffer->AddRef();
        EXPECT_TRUE(m_pBuffer->SetBufferSize(size));
        // An empty ring at position 0 places the first block at the start of the storage.
        m_pStart = m_pBuffer->AllocateBlock(1);
    }
    ~CHeldBuffer() { m_pBuffer->Release(); }

    CSafeStreamBuffer* operator->() const { return m_pBuffer; }
    CSafeStreamBuffer* Get() const { return m_pBuffer; }
    char* Start() const { return m_pStart; }

private:
    TImpl* m_pBuffer;
    char* m_pStart;
};

using CSimpleBuffer = CHeldBuffer<AutoDeleteSimpleObjectImpl<CSafeStreamBuffer>>;
using CThreadBuffer = CHeldBuffer<AutoDeleteThreadObjectImpl<CSafeStreamBuffer>>;

// The ring as PrintState reports it. The -1 defaults are values no healthy ring prints, so a field
// that could not be parsed stands out in the later comparisons.
struct SState
{
    int m_iSize = -1;
    int m_iUsed = -1;
    int m_iHasData = -1;
    int m_iWritePos = -1;
    int m_iReadPos = -1;
};

// Goes through the printed text because that is where these tests get the raw positions. The
// literal words must match PrintState exactly: sscanf stops at the first difference and then
// returns fewer than 5 fields.
SState StateOf(CSafeStreamBuffer* buffer)
{
    char text[200];
    buffer->PrintState(text, sizeof(text), "ring");
    SState state;
    EXPECT_EQ(5, std::sscanf(text, "ring: Enabled Size=%d Used=%d HasData=%d WrtPtr=%d RdPtr=%d", &state.m_iSize,
                             &state.m_iUsed, &state.m_iHasData, &state.m_iWritePos, &state.m_iReadPos))
        << text;
    return state;
}

// ---- Ring positions, wraps and measures ----

// W: Write n (result), R: Read(min 0, capacity n) (result), A: AllocateBlock(n) and commit
// it whole (n, or 0 when refused), P: PollBlockToRead (size) and commit n of it.
struct SStep
{
    // The count is at most 64, the size of the local array that the W and R steps use.
    char m_cOp;
    int m_iCount;
    int m_iExpected;
};

struct SRingCase
{
    const char* m_pszName;
    std::vector<SStep> m_vecSteps;
    // State after the last step. The used value is the data end, not the number of unread bytes:
    // after 10 written and 6 read it is 10, while the read queue is 4.
    int m_iWritePos, m_iReadPos, m_iUsed, m_iHasData;
    // The available size sums all free bytes, whereas the largest block must lie in one piece.
    // With the write position at 10 and the read position at 6 of 16, 12 bytes are free, but as 6
    // in the tail and 6 in the head.
    int m_iReadQueue, m_iAvailable, m_iLargestBlock;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const SRingCase& c, std::ostream* out)
{
    *out << c.m_pszName;
}

class SafeStreamBufferRing : public ::testing::TestWithParam<SRingCase>
{
};

// Runs the steps of one row on a 16-byte ring and then compares the whole state. The content is
// checked during the steps and the positions only at the end, so a row describes one situation
// through its final numbers.
TEST_P(SafeStreamBufferRing, StepsKeepOrderAndPositions)
{
    const SRingCase& c = GetParam();
    CSimpleBuffer ring(16);
    SPatternCursor writer, reader;
    for (size_t i = 0; i < c.m_vecSteps.size(); ++i)
    {
        const SStep& step = c.m_vecSteps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << " " << step.m_cOp << step.m_iCount);
        char bytes[64];
        switch (step.m_cOp)
        {
        case 'W':
        {
            // Write may take fewer bytes than offered, so the input comes from a copy of the
            // cursor. The real writer advances only by what was placed: of 20 bytes offered to an
            // empty ring 16 go in, and the next write continues at stream position 16.
            SPatternCursor probe = writer;
            probe.Fill(bytes, step.m_iCount);
            int placed = ring->Write(bytes, step.m_iCount);
            EXPECT_EQ(step.m_iExpected, placed);
            writer.Fill(bytes, placed);
            break;
        }
        case 'R':
        {
            int got = ring->Read(bytes, 0, step.m_iCount);
            EXPECT_EQ(step.m_iExpected, got);
            EXPECT_EQ(0, reader.Check(bytes, got));
            break;
        }
        case 'A':
        {
            char* block = ring->AllocateBlock(step.m_iCount);
            // A refused block must leave the writer cursor alone, since nothing of the stream went
            // into the ring.
            EXPECT_EQ(step.m_iExpected, block != nullptr ? step.m_iCount : 0);
            if (block != nullptr)
            {
                writer.Fill(block, step.m_iCount);
                EXPECT_TRUE(ring->CommitWrittenBlock(block, step.m_iCount));
            }
            break;
        }
        case 'P':
        {
            int size = -1;
            char* block = ring->PollBlockToRead(size);
            // The polled size covers only what is readable in one piece. The step may commit less
            // than that, as the row does that polls 7 bytes and takes 3.
            EXPECT_EQ(step.m_iExpected, size);
            EXPECT_EQ(size > 0, block != nullptr);
            if (block != nullptr)
            {
                EXPECT_EQ(0, reader.Check(block, step.m_iCount));
                EXPECT_TRUE(ring->CommitReadBlock(block, step.m_iCount));
            }
            break;
        }
        }
    }
    SState state = StateOf(ring.Get());
    EXPECT_EQ(c.m_iWritePos, state.m_iWritePos);
    EXPECT_EQ(c.m_iReadPos, state.m_iReadPos);
    EXPECT_EQ(c.m_iUsed, state.m_iUsed);
    EXPECT_EQ(c.m_iHasData, state.m_iHasData);
    EXPECT_EQ(c.m_iReadQueue, ring->GetReadQueueLength());
    EXPECT_EQ(c.m_iAvailable, ring->GetAvailableSizeToWrite());
    EXPECT_EQ(c.m_iLargestBlock, ring->GetLargestAvailableBlockSizeToWrite());
    // The cursors count stream bytes without wrapping, so their distance must equal the queue
    // length wherever the ring positions ended up.
    EXPECT_EQ(writer.m_ullPosition - reader.m_ullPosition, static_cast<unsigned long long>(c.m_iReadQueue));
}

// BlockAtStartSetsDataEnd as an example: after 12 written and 8 read the tail has 4 free bytes and
// the head 8, so a block of 6 goes to the start. The write position becomes 6 and the data end
// stays 12, so the reader skips 12 to 16. Unread are 4 + 6 = 10, and 2 bytes are free between 6
// and 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeStreamBufferRing,
    ::testing::Values(
        // name, steps, WrtPtr RdPtr Used HasData, read queue, available, largest block
        SRingCase{"OverfullWriteFills", {{'W', 20, 16}}, 0, 0, 16, 1, 16, 0, 0},
        SRingCase{"PartlyRead", {{'W', 10, 10}, {'R', 6, 6}}, 10, 6, 10, 1, 4, 12, 6},
        SRingCase{"WriterWrapsToHead", {{'W', 10, 10}, {'R', 6, 6}, {'W', 8, 8}}, 2, 6, 16, 1, 12, 4, 4},
        SRingCase{"ReaderWrapsAtDataEnd", {{'W', 10, 10}, {'R', 6, 6}, {'W', 8, 8}, {'R', 10, 10}}, 2, 0, 2, 1, 2, 14, 14},
        SRingCase{"DrainedRingKeepsPositions", {{'W', 10, 10}, {'R', 10, 10}}, 10, 10, 10, 0, 0, 16, 16},
        SRingCase{"WriteWrapsInEmptiedRing", {{'W', 10, 10}, {'R', 10, 10}, {'W', 10, 10}}, 4, 10, 16, 1, 10, 6, 6},
        SRingCase{"FullAfterWrap", {{'W', 10, 10}, {'R', 6, 6}, {'W', 12, 12}, {'W', 1, 0}}, 6, 6, 16, 1, 16, 0, 0},
        SRingCase{"ReadAskingMoreThanQueued", {{'W', 5, 5}, {'R', 9, 5}, {'R', 9, 0}}, 5, 5, 5, 0, 0, 16, 16},
        SRingCase{"FullRingDrainsAcrossTheWrap", {{'W', 10, 10}, {'R', 6, 6}, {'W', 12, 12}, {'R', 16, 16}, {'R', 16, 0}},
                  6, 6, 6, 0, 0, 16, 16},
        // Blocks: 10 written, 6 read: 8 fits neither tail nor head, 6 fits the tail, then
        // the head before the read position takes 5.
        SRingCase{"BlocksWrapTheWriter", {{'W', 10, 10}, {'R', 6, 6}, {'A', 8, 0}, {'A', 6, 6}, {'A', 5, 5}}, 5, 6, 16, 1,
                  15, 1, 1},
        SRingCase{"BlockAtStartSetsDataEnd", {{'W', 12, 12}, {'R', 8, 8}, {'A', 6, 6}}, 6, 8, 12, 1, 10, 2, 2},
        SRingCase{"ReaderDrainsTailThenHead", {{'W', 12, 12}, {'R', 8, 8}, {'A', 6, 6}, {'P', 4, 4}, {'P', 6, 6}}, 6, 6,
                  6, 0, 0, 16, 16},
        SRingCase{"EmptyRingTakesWholeBlockAtStart", {{'W', 10, 10}, {'R', 10, 10}, {'A', 12, 12}}, 12, 0, 12, 1, 12, 4, 4},
        // A block wrapped into an emptied ring leaves the read position at the data end; the
        // reader must continue at the start and lose nothing.
        SRingCase{"WrappedBlockIntoEmptiedRingByPoll", {{'W', 10, 10}, {'R', 10, 10}, {'A', 10, 10}, {'P', 10, 10}}, 10,
                  10, 10, 0, 0, 16, 16},
        SRingCase{"WrappedBlockIntoEmptiedRingByRead", {{'W', 10, 10}, {'R', 10, 10}, {'A', 10, 10}, {'R', 16, 10}}, 10,
                  10, 10, 0, 0, 16, 16},
        SRingCase{"ShortWrappedBlockIntoEmptiedRing", {{'W', 10, 10}, {'R', 10, 10}, {'A', 7, 7}, {'P', 3, 7}, {'R', 9, 4}},
                  7, 7, 7, 0, 0, 16, 16}),
    [](const ::testing::TestParamInfo<SRingCase>& info) { return std::string(info.param.m_pszName); });

// Label "threads": SafeStreamBuffer.*
TEST(SafeStreamBuffer, PrintStateOfFullRing)
{
    // A full ring has equal read and write positions, just like an empty one; HasData tells the
    // two apart. The returned length counts the line end but not the terminator.
    CSimpleBuffer ring(16);
    char bytes[20] = {};
    EXPECT_EQ(16, ring->Write(bytes, 20));
    char text[100];
    int length = ring->PrintState(text, sizeof(text), "Pending");
    EXPECT_STREQ("Pending: Enabled Size=16 Used=16 HasData=1 WrtPtr=0 RdPtr=0\r\n", text);
    EXPECT_EQ(static_cast<int>(std::strlen(text)), length);
}

TEST(SafeStreamBuffer, NewBufferHasNoRoomUntilSized)
{
    // Held by hand, because CHeldBuffer would already have set a size. The final Release must
    // return 0, which shows that the calls in between left no reference behind.
    AutoDeleteSimpleObjectImpl<CSafeStreamBuffer>* buffer = new AutoDeleteSimpleObjectImpl<CSafeStreamBuffer>;
    EXPECT_EQ(1, buffer->AddRef());
    char bytes[4] = {1, 2, 3, 4};
    int size = -1;
    EXPECT_EQ(0, buffer->Write(bytes, 4));
    EXPECT_EQ(nullptr, buffer->AllocateBlock(1));
    EXPECT_EQ(nullptr, buffer->PollBlockToRead(size));
    // The size starts at -1, so the 0 shows that a poll without data sets its output as well as
    // returning null.
    EXPECT_EQ(0, size);
    EXPECT_EQ(0, buffer->Read(bytes, 0, 4));
    EXPECT_EQ(0, buffer->GetAvailableSizeToWrite());
    EXPECT_TRUE(buffer->IsStreaming());
    EXPECT_TRUE(buffer->SetBufferSize(8));
    EXPECT_EQ(4, buffer->Write(bytes, 4));
    EXPECT_EQ(0, buffer->Release());
}

// ---- Block placement and commit rules ----

TEST(SafeStreamBuffer, CommitWrittenBlockRules)
{
    // With 10 written and 6 read the unread bytes are 6 to 10, which leaves a tail of 6 and a head
    // of 6. The block of 6 just fits the tail and so starts at offset 10.
    CSimpleBuffer ring(16);
    char bytes[16] = {};
    ASSERT_EQ(10, ring->Write(bytes, 10));
    ASSERT_EQ(6, ring->Read(bytes, 0, 6));
    char* start = ring.Start();
    char* atWrite = ring->AllocateBlock(6);
    ASSERT_EQ(start + 10, atWrite);

    struct SCommit
    {
        const char* m_pszName;
        char* m_pBlock;
        // The committed count is what was filled in and the allocated count is what was asked for.
        // Both go into the call, because the allocated length decides whether the block could have
        // been placed at the start.
        int m_iCommitted, m_iAllocated;
        bool m_bExpected;
    };
    // The third row is refused because an allocation of 6 fits the tail of 6 and would not have
    // gone to the start. The first row succeeds although its address is not a block, since a zero
    // count changes nothing.
    const SCommit refused[] = {
        {"zero commits nothing", start + 3, 0, 6, true},
        {"address between", start + 11, 4, 6, false},
        {"start without a tail shortage", start, 4, 6, false},
        {"more committed than allocated", atWrite, 6, 4, false},
        {"negative count", atWrite, -1, 6, false},
        {"allocated beyond the size", atWrite, 6, 17, false},
    };
    // All rows share one ring and one allocated block. That works only because none of them moves
    // the write position, which is checked after each row.
    for (const SCommit& c : refused)
    {
        EXPECT_EQ(c.m_bExpected, ring->CommitWrittenBlock(c.m_pBlock, c.m_iCommitted, c.m_iAllocated)) << c.m_pszName;
        SState state = StateOf(ring.Get());
        EXPECT_EQ(10, state.m_iWritePos) << c.m_pszName;
        EXPECT_EQ(4, ring->GetReadQueueLength()) << c.m_pszName;
    }
    // A partial commit publishes only the committed bytes.
    EXPECT_TRUE(ring->CommitWrittenBlock(atWrite, 2, 6));
    SState state = StateOf(ring.Get());
    EXPECT_EQ(12, state.m_iWritePos);
    EXPECT_EQ(12, state.m_iUsed);
}

TEST(SafeStreamBuffer, WrappedPartialCommitKeepsOrder)
{
    CSimpleBuffer ring(16);
    SPatternCursor writer, reader;
    char bytes[16];
    writer.Fill(bytes, 12);
    ASSERT_EQ(12, ring->Write(bytes, 12));
    ASSERT_EQ(8, ring->Read(bytes, 0, 8));
    // The result is not needed here; the call moves the reader cursor past the 8 bytes already
    // taken.
    reader.Check(bytes, 8);
    // Tail 4, head 8: a block of 6 goes to the start; only 4 of it are committed.
    char* block = ring->AllocateBlock(6);
    ASSERT_EQ(ring.Start(), block);
    writer.Fill(block, 4);
    // The allocated length of 6 has to be passed along. The 4 committed bytes alone would have
    // fitted the tail of 4, and a block at the start is valid only when the tail was too short for
    // it.
    EXPECT_TRUE(ring->CommitWrittenBlock(block, 4, 6));
    SState state = StateOf(ring.Get());
    EXPECT_EQ(4, state.m_iWritePos);
    EXPECT_EQ(12, state.m_iUsed) << "the data end is the old write position";
    char out[16];
    // Takes 4 bytes from 8 to 12, meets the data end and continues with 4 bytes from the start.
    EXPECT_EQ(8, ring->Read(out, 0, 16));
    EXPECT_EQ(0, reader.Check(out, 8));
}

TEST(SafeStreamBuffer, CommitReadBlockRules)
{
    // The refusals come first and must leave all 10 bytes queued, so that the full commit after
    // them still matches the polled block.
    CSimpleBuffer ring(16);
    char bytes[16] = {};
    ASSERT_EQ(10, ring->Write(bytes, 10));
    int size = 0;
    char* block = ring->PollBlockToRead(size);
    ASSERT_EQ(ring.Start(), block);
    ASSERT_EQ(10, size);
    EXPECT_TRUE(ring->CommitReadBlock(block + 5, 0)) << "zero consumes nothing";
    EXPECT_FALSE(ring->CommitReadBlock(block + 1, 2)) << "not at the read position";
    EXPECT_FALSE(ring->CommitReadBlock(block, 11)) << "beyond the write position";
    EXPECT_FALSE(ring->CommitReadBlock(block, -1));
    EXPECT_EQ(10, ring->GetReadQueueLength());
    EXPECT_TRUE(ring->CommitReadBlock(block, 10));
    EXPECT_EQ(0, ring->GetReadQueueLength());
    // The address now equals the read position, so it is the count that is refused: no byte is
    // left to consume.
    EXPECT_FALSE(ring->CommitReadBlock(block + 10, 1)) << "nothing left";
}

// ---- Transport completion by address ----

TEST(SafeStreamBuffer, HandleTransportDoneCommitsByAddress)
{
    struct SDone
    {
        const char* m_pszName;
        int m_iOffset, m_iLength;
        bool m_bExpected;
        int m_iReadQueueAfter;
    };
    // Each row starts from 12 written and 8 read on a 16-byte ring (RdPtr 8, WrtPtr 12).
    const SDone rows[] = {
        {"send from the read position", 8, 3, true, 1},
        {"send of everything readable", 8, 4, true, 0},
        {"send beyond the write position", 8, 5, false, 4},
        {"receive at the write position", 12, 4, true, 8},
        {"receive beyond the end of the storage", 12, 5, false, 4},
        {"receive wrapped to the start", 0, 8, true, 12},
        {"receive at the start beyond the read position", 0, 9, false, 4},
        {"zero length", 8, 0, false, 4},
        {"other address", 5, 1, false, 4},
    };
    for (const SDone& row : rows)
    {
        // A fresh ring for each row, since the accepted completions move the positions.
        CSimpleBuffer ring(16);
        char bytes[16] = {};
        ASSERT_EQ(12, ring->Write(bytes, 12));
        ASSERT_EQ(8, ring->Read(bytes, 0, 8));
        EXPECT_EQ(row.m_bExpected, ring->HandleTransportDone(ring.Start() + row.m_iOffset, row.m_iLength, 0))
            << row.m_pszName;
        EXPECT_EQ(row.m_iReadQueueAfter, ring->GetReadQueueLength()) << row.m_pszName;
    }
}

TEST(SafeStreamBuffer, HandleTransportDoneNeverSkipsUnreadTail)
{
    CSimpleBuffer ring(16);
    SPatternCursor writer, reader;
    char bytes[16];
    writer.Fill(bytes, 16);
    ASSERT_EQ(16, ring->Write(bytes, 16));
    ASSERT_EQ(10, ring->Read(bytes, 0, 10));
    reader.Check(bytes, 10);
    writer.Fill(bytes, 4);
    ASSERT_EQ(4, ring->Write(bytes, 4));  // head 0..4, tail 10..16 unread
    // The read position is 10 and the write position 4, so the start is neither. Accepting it
    // would drop the 6 unread tail bytes, which the read below still expects ahead of the 4 head
    // bytes.
    EXPECT_FALSE(ring->HandleTransportDone(ring.Start(), 4, 0)) << "the tail has not been sent";
    char out[16];
    EXPECT_EQ(10, ring->Read(out, 0, 16));
    EXPECT_EQ(0, reader.Check(out, 10));
}

TEST(SafeStreamBuffer, TransportSendsFromPolledBlocks)
{
    CSimpleBuffer ring(16);
    SPatternCursor writer, reader;
    char bytes[16];
    writer.Fill(bytes, 14);
    ASSERT_EQ(14, ring->Write(bytes, 14));
    ASSERT_EQ(10, ring->Read(bytes, 0, 10));
    reader.Check(bytes, 10);
    writer.Fill(bytes, 8);
    ASSERT_EQ(8, ring->Write(bytes, 8));  // 14..16 and 0..6
    // The tail first, then the head after the reader wrapped.
    for (int expected : {6, 6})
    {
        int size = 0;
        char* block = ring->PollBlockToRead(size);
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(expected, size);
        EXPECT_EQ(0, reader.Check(block, size));
        EXPECT_TRUE(ring->HandleTransportDone(block, size, 0));
    }
    EXPECT_EQ(0, ring->GetReadQueueLength());
    EXPECT_EQ(reader.m_ullPosition, writer.m_ullPosition);
}

// ---- Growth ----

TEST(SafeStreamBuffer, ResizeMovesWrappedDataInOrder)
{
    // Writes 64, reads 20 and writes 10 more, so 44 unread bytes lie in the tail and 10 in the
    // head. Only 10 bytes are free, which forces the block of 100 to grow the storage to 64 + 100
    // = 164, with the 54 unread bytes joined at its start.
    CSimpleBuffer ring(64);
    SPatternCursor writer, reader;
    char bytes[64];
    writer.Fill(bytes, 64);
    ASSERT_EQ(64, ring->Write(bytes, 64));
    ASSERT_EQ(20, ring->Read(bytes, 0, 20));
    reader.Check(bytes, 20);
    writer.Fill(bytes, 10);
    ASSERT_EQ(10, ring->Write(bytes, 10));  // WrtPtr 10, RdPtr 20, Used 64
    int size = 0;
    char* oldBlock = ring->PollBlockToRead(size);
    ASSERT_EQ(44, size);

    char* block = ring->AllocateBlockResizeIfNeeded(100, 0);
    ASSERT_NE(nullptr, block);
    SState state = StateOf(ring.Get());
    EXPECT_EQ(164, state.m_iSize);
    EXPECT_EQ(0, state.m_iReadPos);
    EXPECT_EQ(54, state.m_iWritePos);
    EXPECT_EQ(54, state.m_iUsed);
    // The consumer may still be using its block: the old storage stays readable until the
    // consumer next calls in, and the commit then tells it to take the block again.
    SPatternCursor peek = reader;
    // A copy of the cursor reads the old block, because these bytes are not consumed yet and are
    // checked again at their new place.
    EXPECT_EQ(0, peek.Check(oldBlock, 44));
    EXPECT_FALSE(ring->CommitReadBlock(oldBlock, 4)) << "the reader must restart after the move";

    char* start = ring->PollBlockToRead(size);
    ASSERT_EQ(54, size);
    // The new block directly follows the 54 moved bytes, so its commit continues the stream
    // without a wrap.
    EXPECT_EQ(block, start + 54);
    EXPECT_EQ(0, reader.Check(start, 54));
    writer.Fill(block, 100);
    EXPECT_TRUE(ring->CommitWrittenBlock(block, 100));
    EXPECT_TRUE(ring->CommitReadBlock(start, 54));
    char out[100];
    EXPECT_EQ(100, ring->Read(out, 0, 100));
    EXPECT_EQ(0, reader.Check(out, 100));
}

// A growth moves the unread data and tells the reader to restart, but what a Read call had
// already taken before stays taken: the call returns every byte once, in order.
TEST(SafeStreamBuffer, ReadKeepsWhatItTookBeforeGrowth)
{
    CThreadBuffer ring(16);
    SPatternCursor writer, reader;
    char bytes[32];
    char out[32];
    int got = -1;
    std::thread consumer([&] {
        // Minimum and capacity are both 20, so the call cannot return with the first 10 bytes and
        // has to wait through the growth.
        got = ring->Read(out, 20, 20);
        FreeThreadExVarsStorage();
    });
    writer.Fill(bytes, 10);
    ASSERT_EQ(10, ring->Write(bytes, 10));
    // An empty queue shows that the reader has already taken the first 10 bytes. Growing earlier
    // would only move them as unread data and miss the case under test.
    while (ring->GetReadQueueLength() != 0)
        std::this_thread::yield();
    // The reader has taken 10 bytes (read position 10) and waits for 10 more. A block of 20
    // does not fit the 16-byte storage, which grows.
    char* block = ring->AllocateBlockResizeIfNeeded(20, 0);
    ASSERT_NE(nullptr, block);
    writer.Fill(block, 20);
    ASSERT_TRUE(ring->CommitWrittenBlock(block, 20));
    consumer.join();
    ASSERT_EQ(20, got);
    EXPECT_EQ(0, reader.Check(out, 20));
    // Of the 20 bytes in the new block the waiting call took 10 to reach its minimum, and the
    // other 10 are still queued. The storage has grown to 16 + 20 = 36.
    EXPECT_EQ(10, ring->Read(out, 0, 32));
    EXPECT_EQ(0, reader.Check(out, 10));
    EXPECT_EQ(36, StateOf(ring.Get()).m_iSize);
}

TEST(SafeStreamBuffer, ResizeIfNeededCases)
{
    struct SCase
    {
        const char* m_pszName;
        int m_iWrite, m_iRead;  // set-up on a 16-byte ring
        // A maximum of 0 sets no limit, as the rows that grow with 0 show.
        int m_iLength, m_iMaximum;
        bool m_bBlock;
        int m_iSizeAfter;
        int m_iOffsetFromReadStart;  // block offset from the first readable byte (-1: not checked)
    };
    // Growth adds the requested length to the current size: 16 + 8 = 24 passes a maximum of 24 and
    // fails one of 20. With 12 written and 4 read, 8 bytes are free but split into 4 and 4, hence
    // the growth. A completely full ring is refused and does not grow, while an emptied one can
    // start again at offset 0 and give 12 bytes without growing.
    const SCase cases[] = {
        {"fits the tail", 4, 0, 8, 0, true, 16, 4},
        {"fits the head", 12, 8, 6, 0, true, 16, -1},
        {"full ring", 16, 0, 4, 0, false, 16, -1},
        {"contiguous data grows", 12, 4, 8, 0, true, 24, 8},
        {"growth beyond the maximum", 12, 4, 8, 20, false, 16, -1},
        {"growth within the maximum", 12, 4, 8, 24, true, 24, 8},
        {"empty ring, longer than the storage", 0, 0, 20, 0, true, 36, 0},
        {"emptied ring, no contiguous room, fits", 10, 10, 12, 0, true, 16, -1},
    };
    for (const SCase& c : cases)
    {
        CSimpleBuffer ring(16);
        char bytes[16] = {};
        ASSERT_EQ(c.m_iWrite, ring->Write(bytes, c.m_iWrite)) << c.m_pszName;
        ASSERT_EQ(c.m_iRead, ring->Read(bytes, 0, c.m_iRead)) << c.m_pszName;
        char* block = ring->AllocateBlockResizeIfNeeded(c.m_iLength, c.m_iMaximum);
        EXPECT_EQ(c.m_bBlock, block != nullptr) << c.m_pszName;
        SState state = StateOf(ring.Get());
        EXPECT_EQ(c.m_iSizeAfter, state.m_iSize) << c.m_pszName;
        // Allocating alone must not change what the consumer can read, even when the storage has
        // moved.
        EXPECT_EQ(c.m_iWrite - c.m_iRead, ring->GetReadQueueLength()) << c.m_pszName;
        if (block != nullptr)
        {
            std::memset(block, 0x5A, static_cast<size_t>(c.m_iLength));
            EXPECT_TRUE(ring->CommitWrittenBlock(block, c.m_iLength)) << c.m_pszName;
            EXPECT_EQ(c.m_iWrite - c.m_iRead + c.m_iLength, ring->GetReadQueueLength()) << c.m_pszName;
            // The offset is comparable only where the block follows the unread data in one piece.
            // A block placed in the head lies before the first readable byte, so those rows use
            // -1.
            if (c.m_iOffsetFromReadStart >= 0)
            {
                int size = 0;
                char* first = ring->PollBlockToRead(size);
                EXPECT_EQ(first + c.m_iOffsetFromReadStart, block) << c.m_pszName;
            }
        }
    }
}

TEST(SafeStreamBuffer, SetBufferSizeKeepsData)
{
    struct SCase
    {
        const char* m_pszName;
        int m_iWrite, m_iRead, m_iNewSize;
        bool m_bExpected;
        int m_iSizeAfter;
    };
    // The limit for shrinking is the data end, not the number of unread bytes: 8 bytes are unread,
    // but they lie from 2 to 10, so size 10 is accepted and 9 is refused with the ring left as it
    // was.
    const SCase cases[] = {
        {"same size", 10, 2, 16, true, 16},
        {"larger", 10, 2, 32, true, 32},
        {"down to the data end", 10, 2, 10, true, 10},
        {"below the data end", 10, 2, 9, false, 16},
    };
    for (const SCase& c : cases)
    {
        CSimpleBuffer ring(16);
        SPatternCursor writer, reader;
        char bytes[16];
        writer.Fill(bytes, c.m_iWrite);
        ASSERT_EQ(c.m_iWrite, ring->Write(bytes, c.m_iWrite));
        ASSERT_EQ(c.m_iRead, ring->Read(bytes, 0, c.m_iRead));
        reader.Check(bytes, c.m_iRead);
        EXPECT_EQ(c.m_bExpected, ring->SetBufferSize(c.m_iNewSize)) << c.m_pszName;
        EXPECT_EQ(c.m_iSizeAfter, StateOf(ring.Get()).m_iSize) << c.m_pszName;
        char out[64];
        EXPECT_EQ(c.m_iWrite - c.m_iRead, ring->Read(out, 0, 64)) << c.m_pszName;
        EXPECT_EQ(0, reader.Check(out, c.m_iWrite - c.m_iRead)) << c.m_pszName;
        // The ring still takes and gives bytes in order after the change.
        writer.Fill(bytes, 8);
        // The first data has been read completely, so 8 bytes fit even the ring of size 10.
        EXPECT_EQ(8, ring->Write(bytes, 8)) << c.m_pszName;
        EXPECT_EQ(8, ring->Read(out, 0, 64)) << c.m_pszName;
        EXPECT_EQ(0, reader.Check(out, 8)) << c.m_pszName;
    }
}

// ---- Reset ----

TEST(SafeStreamBuffer, ResetEmptiesAndVoidsOutstandingBlocks)
{
    CSimpleBuffer ring(16);
    char bytes[16] = {};
    ASSERT_EQ(10, ring->Write(bytes, 10));
    // Set here only so that the reset has an end of stream to clear.
    ring->SetEndOfStream();
    int size = 0;
    char* readBlock = ring->PollBlockToRead(size);
    ASSERT_NE(nullptr, readBlock);
    char* writeBlock = ring->AllocateBlock(4);
    ASSERT_NE(nullptr, writeBlock);

    ring->Reset();
    SState state = StateOf(ring.Get());
    EXPECT_EQ(0, state.m_iReadPos);
    EXPECT_EQ(0, state.m_iWritePos);
    EXPECT_EQ(0, state.m_iUsed);
    EXPECT_EQ(0, state.m_iHasData);
    EXPECT_TRUE(ring->IsStreaming()) << "the end of the stream is cleared";
    // The block was valid at offset 10 until the reset moved the write position back to 0.
    EXPECT_FALSE(ring->CommitWrittenBlock(writeBlock, 4)) << "allocated before the reset";
    // These 4 bytes make the old read block look plausible again: it points to the start, where
    // the read position is now, and 2 bytes would be available. Its commit must still fail,
    // because it was polled before the reset and would consume new data unseen.
    ASSERT_EQ(4, ring->Write(bytes, 4));
    EXPECT_FALSE(ring->CommitReadBlock(readBlock, 2)) << "polled before the reset";
    EXPECT_EQ(4, ring->GetReadQueueLength());

    // Fresh blocks work again.
    char* block = ring->AllocateBlock(4);
    ASSERT_NE(nullptr, block);
    EXPECT_TRUE(ring->CommitWrittenBlock(block, 4));
    char* polled = ring->PollBlockToRead(size);
    // The 4 bytes written after the reset and the 4 of the new block lie side by side, so one poll
    // returns all 8.
    ASSERT_EQ(8, size);
    EXPECT_TRUE(ring->CommitReadBlock(polled, 8));
}

// A reset during a Write makes it start over with its whole input: whatever the timing,
// the ring then holds either nothing or exactly the input from its first byte.
TEST(SafeStreamBuffer, ResetDuringWriteRestartsTheWrite)
{
    const int kSize = 1 << 20;
    std::vector<char> input(kSize);
    SPatternCursor fill;
    fill.Fill(input.data(), kSize);
    std::vector<char> output(kSize);
    for (int round = 0; round < 40; ++round)
    {
        CThreadBuffer ring(kSize);
        std::atomic<bool> started(false);
        int placed = -1;
        std::thread writer([&] {
            started = true;
            placed = ring->Write(input.data(), kSize);
            FreeThreadExVarsStorage();
        });
        // Waits until the writer thread runs, so that the yields below measure from about the
        // start of its Write. The growing number of yields moves the reset from early in the call
        // to later, or past its end.
        while (!started)
            std::this_thread::yield();
        for (int spin = 0; spin < round * 50; ++spin)
            std::this_thread::yield();
        ring->Reset();
        writer.join();
        // The full size is expected whatever the timing: a restarted Write begins again with its
        // first byte and still has to place everything.
        ASSERT_EQ(kSize, placed);
        int queued = ring->GetReadQueueLength();
        // Zero means the reset came after the Write had finished; the full size means it came
        // before or during it. Any other count would be the rest of a write that was not
        // restarted.
        ASSERT_TRUE(queued == 0 || queued == kSize) << queued;
        ASSERT_EQ(queued, ring->Read(output.data(), 0, kSize));
        ASSERT_EQ(0, std::memcmp(input.data(), output.data(), static_cast<size_t>(queued)));
    }
}

// A reset during a Read discards what that call read: the caller gets the old data whole or
// only the data written after the reset, never a mix.
TEST(SafeStreamBuffer, ResetDuringReadRestartsTheRead)
{
    const int kSize = 1 << 20;
    std::vector<char> before(kSize, 'a');
    std::vector<char> after(64, 'b');
    std::vector<char> output(kSize);
    for (int round = 0; round < 40; ++round)
    {
        CThreadBuffer ring(kSize);
        ASSERT_EQ(kSize, ring->Write(before.data(), kSize));
        std::atomic<bool> started(false);
        int got = -1;
        std::thread reader([&] {
            started = true;
            // The minimum of 1 keeps the call waiting when the reset empties the ring, so it then
            // returns the bytes written afterwards and not 0.
            got = ring->Read(output.data(), 1, kSize);
            FreeThreadExVarsStorage();
        });
        while (!started)
            std::this_thread::yield();
        for (int spin = 0; spin < round * 50; ++spin)
            std::this_thread::yield();
        ring->Reset();
        ASSERT_EQ(64, ring->Write(after.data(), 64));
        reader.join();
        ASSERT_TRUE(got == kSize || got == 64) << got;
        // The count tells which data the call must have returned: the full size is the old content
        // and 64 the new. The comparison then finds even a single byte of the other kind.
        char expected = got == kSize ? 'a' : 'b';
        ASSERT_EQ(std::vector<char>(static_cast<size_t>(got), expected),
                  std::vector<char>(output.begin(), output.begin() + got));
    }
}

// ---- Blocking and the end of the stream ----

TEST(SafeStreamBuffer, ReadWaitsForDataOrEndOfStream)
{
    CThreadBuffer ring(64);
    char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    char out[100];

    // Returns at once: nothing wanted, nothing to hold.
    EXPECT_EQ(0, ring->Read(out, 0, 100));
    EXPECT_EQ(0, ring->Read(out, 1, 0));

    struct SWake
    {
        const char* m_pszName;
        int m_iMinimum;
        // The two parts are consecutive pieces of the same array, so the result can be compared
        // with the array from its start. With a minimum of 5, the first 3 bytes do not end the
        // wait; the next 4 do, and the call returns all 7.
        int m_iFirst, m_iSecond;  // bytes written before and after the reader is waiting
        bool m_bEndOfStream;      // ends the stream instead of the second write
        int m_iExpected;
    };
    const SWake rows[] = {
        {"data committed", 1, 0, 3, false, 3},
        {"minimum reached over two writes", 5, 3, 4, false, 7},
        {"end of stream without data", 1, 0, 0, true, 0},
        {"end of stream below the minimum", 5, 2, 0, true, 2},
    };
    for (const SWake& row : rows)
    {
        // The ring is shared by the rows, so the reset also has to clear an end of stream set by
        // the row before. Otherwise the next reader would return without waiting.
        ring->Reset();
        ASSERT_EQ(row.m_iFirst, ring->Write(bytes, row.m_iFirst));
        std::atomic<bool> done(false);
        std::atomic<long> readerId{0};
        int got = -1;
        std::thread reader([&] {
            // Publishes the thread id before the Read, so that the probe below can tell when this
            // very thread is blocked.
            readerId.store(CurrentThreadId());
            got = ring->Read(out, row.m_iMinimum, 100);
            done = true;
            FreeThreadExVarsStorage();
        });
        // Only after the reader is seen blocked does the test wake it. Without this the data could
        // arrive before the Read, and the row would pass without any waiting.
        EXPECT_TRUE(WaitUntilBlocked(readerId)) << row.m_pszName;
        EXPECT_FALSE(done) << row.m_pszName << ": returned before it could";
        if (row.m_bEndOfStream)
        {
            ring->SetEndOfStream();
        }
        else
        {
            char* block = ring->AllocateBlock(row.m_iSecond);
            ASSERT_NE(nullptr, block);
            std::memcpy(block, bytes + row.m_iFirst, static_cast<size_t>(row.m_iSecond));
            ASSERT_TRUE(ring->CommitWrittenBlock(block, row.m_iSecond));
        }
        reader.join();
        EXPECT_EQ(row.m_iExpected, got) << row.m_pszName;
        EXPECT_EQ(0, std::memcmp(bytes, out, static_cast<size_t>(got > 0 ? got : 0))) << row.m_pszName;
    }
}

TEST(SafeStreamBuffer, EndOfStreamAfterDataIsDrained)
{
    CSimpleBuffer ring(16);
    char bytes[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(6, ring->Write(bytes, 6));
    ring->SetEndOfStream();
    EXPECT_TRUE(ring->IsStreaming()) << "data is left";
    char out[16];
    // Asks for at least 10 with only 6 queued. More data cannot come, so the call returns the 6
    // instead of waiting; after that IsStreaming turns false.
    EXPECT_EQ(6, ring->Read(out, 10, 16)) << "the end of the stream ends the wait for the minimum";
    EXPECT_FALSE(ring->IsStreaming());
    // A minimum of 1 on a drained, ended stream returns 0 at once. Consumers can use that as their
    // end condition, as the transfer test does.
    EXPECT_EQ(0, ring->Read(out, 1, 16));
    int size = -1;
    EXPECT_EQ(nullptr, ring->PollBlockToRead(size));
    EXPECT_EQ(0, size);
}

// ---- One producer and one consumer on two threads ----

struct STransferCase
{
    const char* m_pszName;
    int m_iRingSize;
    bool m_bBlockWriter;  // AllocateBlock/CommitWrittenBlock instead of Write
    bool m_bBlockReader;  // PollBlockToRead/CommitReadBlock instead of Read
    // The largest single write, block or read, and also the size of the scratch arrays of both
    // threads.
    int m_iMaxChunk;
    int m_iGrowthLimit;  // > 0: the writer uses AllocateBlockResizeIfNeeded up to this size
};

void PrintTo(const STransferCase& c, std::ostream* out)
{
    *out << c.m_pszName;
}

class SafeStreamBufferTransfer : public ::testing::TestWithParam<STransferCase>
{
};

// Label "threads": */SafeStreamBufferTransfer.*
TEST_P(SafeStreamBufferTransfer, LargeTransferArrivesIntact)
{
    const STransferCase& c = GetParam();
    const unsigned long long kTotal = 8ULL << 20;
    CThreadBuffer ring(c.m_iRingSize);
    unsigned long long written = 0, read = 0;
    unsigned int writtenSum = 2166136261u, readSum = 2166136261u;  // FNV-1a of the stream
    int bad = 0;

    std::thread producer([&] {
        std::mt19937 random(7);
        SPatternCursor cursor;
        std::vector<char> chunk(static_cast<size_t>(c.m_iMaxChunk));
        while (written < kTotal)
        {
            // Gives 1 to the maximum chunk; the check after it cuts the last chunk so that the
            // total is met exactly.
            int length = static_cast<int>(random() % static_cast<unsigned>(c.m_iMaxChunk)) + 1;
            if (static_cast<unsigned long long>(length) > kTotal - written)
                length = static_cast<int>(kTotal - written);
            // The data is produced from a copy, because a refused block or a short write must not
            // advance the stream. The loop then tries again from the same position with a new
            // random length.
            SPatternCursor probe = cursor;
            int placed = 0;
            if (c.m_bBlockWriter)
            {
                char* block = c.m_iGrowthLimit > 0 ? ring->AllocateBlockResizeIfNeeded(length, c.m_iGrowthLimit)
                                                   : ring->AllocateBlock(length);
                if (block != nullptr)
                {
                    // Commit a part of the block now and then.
                    placed = length > 2 && random() % 4 == 0 ? length / 2 : length;
                    probe.Fill(block, placed);
                    // The allocated length goes along with the possibly halved count, since the
                    // ring needs it to recognise a block that was placed at the start.
                    if (!ring->CommitWrittenBlock(block, placed, length))
                        placed = 0;
                }
            }
            else
            {
                probe.Fill(chunk.data(), length);
                placed = ring->Write(chunk.data(), length);
            }
            if (placed == 0)
            {
                std::this_thread::yield();
                continue;
            }
            // Builds the accepted bytes again from the real cursor, so the checksum describes what
            // should arrive and does not depend on the ring's memory.
            std::vector<char> sent(static_cast<size_t>(placed));
            cursor.Fill(sent.data(), placed);
            for (char b : sent)
                writtenSum = (writtenSum ^ static_cast<unsigned char>(b)) * 16777619u;
            written += static_cast<unsigned long long>(placed);
        }
        // Comes after the last commit. It lets the consumer leave its loop once the remaining
        // bytes are drained.
        ring->SetEndOfStream();
        FreeThreadExVarsStorage();
    });

    std::thread consumer([&] {
        std::mt19937 random(11);
        SPatternCursor cursor;
        std::vector<char> out(static_cast<size_t>(c.m_iMaxChunk));
        for (;;)
        {
            int got = 0;
            if (c.m_bBlockReader)
            {
                int size = 0;
                char* block = ring->PollBlockToRead(size);
                if (block == nullptr)
                {
                    // No block alone is not the end, since the producer may just be slow.
                    // IsStreaming stays true while data is left, so bytes committed right after
                    // the empty poll are still fetched in the next round.
                    if (!ring->IsStreaming())
                        break;
                    std::this_thread::yield();
                    continue;
                }
                int most = size < c.m_iMaxChunk ? size : c.m_iMaxChunk;
                int take = static_cast<int>(random() % static_cast<unsigned>(most)) + 1;
                // Copies before the commit, because the commit hands the space back to the
                // producer, which may overwrite it at once.
                std::memcpy(out.data(), block, static_cast<size_t>(take));
                // A block taken before the storage moved is polled again.
                got = ring->CommitReadBlock(block, take) ? take : 0;
            }
            else
            {
                int capacity = static_cast<int>(random() % static_cast<unsigned>(c.m_iMaxChunk)) + 1;
                got = ring->Read(out.data(), 1, capacity);
                // With a minimum of 1, Read returns 0 here only when the stream has ended and is
                // drained.
                if (got == 0)
                    break;
            }
            // After a refused commit the count is 0, so the cursor stays where it is and the same
            // bytes are polled and checked again.
            bad += cursor.Check(out.data(), got);
            for (int i = 0; i < got; ++i)
                readSum = (readSum ^ static_cast<unsigned char>(out[static_cast<size_t>(i)])) * 16777619u;
            read += static_cast<unsigned long long>(got);
        }
        FreeThreadExVarsStorage();
    });

    producer.join();
    consumer.join();
    EXPECT_EQ(kTotal, written);
    EXPECT_EQ(kTotal, read);
    EXPECT_EQ(writtenSum, readSum);
    EXPECT_EQ(0, bad);
    if (c.m_iGrowthLimit > 0)
    {
        // The first blocks may be up to 700 bytes long on a 64-byte ring, so a run that never grew
        // could not have passed them. The limit holds because a larger growth is refused and the
        // producer retries.
        int size = StateOf(ring.Get()).m_iSize;
        EXPECT_GT(size, c.m_iRingSize);
        EXPECT_LE(size, c.m_iGrowthLimit);
    }
}

// The odd-size row allows blocks of 999 on a ring of 1000, so a long block often has to wait until
// the ring is nearly or completely drained.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeStreamBufferTransfer,
    ::testing::Values(STransferCase{"WriteToRead", 4096, false, false, 3000, 0},
                      STransferCase{"WriteToBlocks", 4096, false, true, 1500, 0},
                      STransferCase{"BlocksToRead", 4096, true, false, 1500, 0},
                      STransferCase{"BlocksToBlocksOddSize", 1000, true, true, 999, 0},
                      STransferCase{"GrowingBlocksToRead", 64, true, false, 700, 65536},
                      STransferCase{"GrowingBlocksToBlocks", 64, true, true, 700, 65536}),
    [](const ::testing::TestParamInfo<STransferCase>& info) { return std::string(info.param.m_pszName); });

}  // namespace
