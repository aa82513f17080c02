/*
 * Checks CMemBlockPtr as a memory block that either owns its bytes or borrows a caller's buffer,
 * and that also serves as a file-like stream with a position. Write appends at the position and
 * moves it, growing an owned block but stopping at the end of a borrowed one, while Read and
 * WriteBlock leave the position alone. The later tests follow ownership and position through
 * copying, assignment, resizing and clearing, which treat the two kinds of block differently.
 */
#include "Runtime/MemBlockPtr.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace
{
    std::string Bytes(const CMemBlockPtr& block, unsigned int count)
    {
        return std::string(reinterpret_cast<const char*>(block.GetData()), count);
    }

    // Writes through the interface that file producers see.
    int WriteThrough(IFileWriter& writer, const std::string& text)
    {
        return writer.Write(text.data(), static_cast<int>(text.size()));
    }
}

TEST(MemBlockPtrTest, OwnedBlockGrowsAsOutputStream)
{
    struct SStep
    {
        int m_iWrite;
        unsigned int m_uiSize;
        unsigned int m_uiPosition;
    };
    // GetSize reports the room allocated, not the bytes written. Position 40 no longer fits in 32,
    // so the size becomes 64; the third write ends exactly at 64 and needs no growth, and one more
    // byte takes it to 128.
    const SStep firstRun[] = {{10, 32, 10}, {30, 64, 40}, {24, 64, 64}, {1, 128, 65}};
    CMemBlockPtr block;
    std::string expected;
    for (const SStep& step : firstRun)
    {
        // The fill letter depends on the bytes written so far, giving runs of a, k, o and m, so a
        // run stored at the wrong place shows up in the comparison.
        std::string text(static_cast<size_t>(step.m_iWrite), static_cast<char>('a' + expected.size() % 26));
        EXPECT_EQ(step.m_iWrite, WriteThrough(block, text));
        expected += text;
        EXPECT_EQ(step.m_uiSize, block.GetSize());
        EXPECT_EQ(step.m_uiPosition, block.GetPos());
    }
    EXPECT_EQ(expected, Bytes(block, block.GetPos()));
    EXPECT_FALSE(block.IsStatic());

    CMemBlockPtr big;
    EXPECT_EQ(100, WriteThrough(big, std::string(100, 'x')));
    // A first write larger than the smallest allocation gets exactly the size it needs.
    EXPECT_EQ(100u, big.GetSize());
    EXPECT_EQ(0, big.Write("x", -1));
    EXPECT_EQ(0, big.Write("x", 0));
    EXPECT_EQ(100u, big.GetPos());
}

TEST(MemBlockPtrTest, BorrowedBlockNeverGrows)
{
    // Five bytes are lent; the sixth is the terminator, which must survive for the string
    // comparison below to work.
    char memory[6] = "-----";
    CMemBlockPtr block(CMemBlockPtr::StaticBlock(), memory, 5);
    ASSERT_TRUE(block.SetPosition(2));
    // From position 2 just 5 - 2 = 3 of the 8 bytes fit, and the return value tells the caller so.
    EXPECT_EQ(3, block.Write("ABCDEFGH", 8));
    EXPECT_EQ(5u, block.GetPos());
    EXPECT_EQ(5u, block.GetSize());
    EXPECT_EQ(0, block.Write("Z", 1));
    EXPECT_STREQ("--ABC", memory);
    EXPECT_TRUE(block.IsStatic());
    EXPECT_EQ(reinterpret_cast<unsigned char*>(memory), block.GetData());
}

TEST(MemBlockPtrTest, ReadLeavesThePosition)
{
    CMemBlockPtr block("0123456789", 10);
    char buffer[16] = {};
    ASSERT_TRUE(block.SetPosition(6));
    EXPECT_EQ(4, block.Read(buffer, 16));
    EXPECT_EQ("6789", std::string(buffer, 4));
    EXPECT_EQ(6u, block.GetPosition());
    // Starts at 6 again, because the read before it did not move the position.
    EXPECT_EQ(2, block.Read(buffer, 2));
    EXPECT_EQ(0, block.Read(buffer, -1));

    EXPECT_TRUE(block.SetPosition(10)); // the end itself
    EXPECT_EQ(0, block.Read(buffer, 16));
    EXPECT_FALSE(block.SetPosition(11));
    // This is 2 to the power of 32: cut to 32 bits it would become 0 and be accepted.
    EXPECT_FALSE(block.SetPosition(0x100000000ull));
    EXPECT_EQ(10u, block.GetPosition());
    EXPECT_TRUE(block.Flush());
}

TEST(MemBlockPtrTest, WriteBlockStaysInside)
{
    CMemBlockPtr block("0123456789", 10);
    ASSERT_TRUE(block.SetPosition(3));
    EXPECT_TRUE(block.WriteBlock(6, 4, "WXYZ"));
    EXPECT_EQ("012345WXYZ", Bytes(block, 10));
    EXPECT_FALSE(block.WriteBlock(7, 4, "abcd")); // one byte past the end
    // Offset plus count wraps round to 1 here, so a bounds check on the plain sum would let it
    // through.
    EXPECT_FALSE(block.WriteBlock(0xFFFFFFFFFFFFFFFFull, 2, "ab"));
    EXPECT_FALSE(block.WriteBlock(11, 0, ""));
    // An empty write is allowed at the very end (10) but not beyond it (11).
    EXPECT_TRUE(block.WriteBlock(10, 0, ""));
    EXPECT_EQ("012345WXYZ", Bytes(block, 10));
    EXPECT_EQ(10u, block.GetSize());
    EXPECT_EQ(3u, block.GetPos());

    IRandomPositionWriter& writer = block;
    EXPECT_TRUE(writer.WriteBlock(0, 2, "ab"));
    EXPECT_EQ("ab2345WXYZ", Bytes(block, 10));
}

TEST(MemBlockPtrTest, CopiesOfBorrowedAndOwnedBlocks)
{
    char memory[4] = {'a', 'b', 'c', 'd'};
    {
        CMemBlockPtr borrowed(CMemBlockPtr::StaticBlock(), memory, 4);
        ASSERT_TRUE(borrowed.SetPosition(2));
        CMemBlockPtr copy(borrowed);
        EXPECT_EQ(borrowed.GetData(), copy.GetData());
        EXPECT_TRUE(copy.IsStatic());
        EXPECT_EQ(2u, copy.GetPos());

        CMemBlockPtr assigned("xyz", 3);
        ASSERT_TRUE(assigned.SetPosition(1));
        assigned = borrowed;
        EXPECT_EQ(borrowed.GetData(), assigned.GetData());
        // Assigning from a borrowed block resets the position to 0, whereas the copy constructor
        // above took over the source's 2.
        EXPECT_EQ(0u, assigned.GetPos());
        // Destroying the copies must not free the foreign memory (the sanitizer would report it).
    }
    EXPECT_EQ('a', memory[0]);

    CMemBlockPtr owned("hello", 5);
    ASSERT_TRUE(owned.SetPosition(4));
    CMemBlockPtr duplicate(owned);
    EXPECT_NE(owned.GetData(), duplicate.GetData());
    EXPECT_EQ("hello", Bytes(duplicate, 5));
    EXPECT_EQ(4u, duplicate.GetPos());
    duplicate.GetData()[0] = 'J';
    EXPECT_EQ("hello", Bytes(owned, 5));

    CMemBlockPtr target("0123456789", 10);
    ASSERT_TRUE(target.SetPosition(3));
    target = owned;
    EXPECT_EQ(5u, target.GetSize());
    EXPECT_EQ("hello", Bytes(target, 5));
    EXPECT_EQ(3u, target.GetPos()); // an owned source keeps the target's position
    // Self-assignment must not release the bytes before copying them.
    target = target;
    EXPECT_EQ("hello", Bytes(target, 5));
}

TEST(MemBlockPtrTest, ResizeAndAssign)
{
    char memory[4] = {'a', 'b', 'c', 'd'};
    CMemBlockPtr block(CMemBlockPtr::StaticBlock(), memory, 4);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(memory), block.ResizeIfNeeded(3));
    EXPECT_TRUE(block.IsStatic());
    unsigned char* grown = block.Resize(16);
    ASSERT_NE(nullptr, grown);
    // Growing a borrowed block moves it to memory of its own, and the caller's buffer stays as it
    // was.
    EXPECT_NE(reinterpret_cast<unsigned char*>(memory), grown);
    EXPECT_FALSE(block.IsStatic());
    EXPECT_EQ(16u, block.GetSize());
    EXPECT_EQ(std::string("abcd", 4), std::string(memory, 4));

    memcpy(block.GetData(), "0123456789abcdef", 16);
    EXPECT_EQ(block.GetData(), block.ResizeIfNeeded(8)); // never shrinks
    EXPECT_EQ(16u, block.GetSize());
    ASSERT_NE(nullptr, block.ResizeIfNeeded(20));
    EXPECT_EQ("0123456789abcdef", Bytes(block, 16)); // contents kept up to the old size

    EXPECT_TRUE(block.AssignData("xy", 2));
    EXPECT_EQ(2u, block.GetSize());
    EXPECT_EQ("xy", Bytes(block, 2));
    EXPECT_TRUE(block.AssignData(nullptr, 0));
    EXPECT_EQ(nullptr, block.GetData());

    block.AssignStaticBlock(memory, 4);
    EXPECT_TRUE(block.IsStatic());
    block.Clear();
    EXPECT_EQ(nullptr, block.GetData());
    EXPECT_EQ(0u, block.GetSize());
    EXPECT_FALSE(block.IsStatic());

    CMemBlockPtr sized(7);
    EXPECT_EQ(7u, sized.GetSize());
    EXPECT_NE(nullptr, sized.GetData());
    CMemBlockPtr empty(0u);
    EXPECT_EQ(nullptr, empty.GetData());
    EXPECT_TRUE(empty.Create(0));
}

TEST(MemBlockPtrTest, PositionBeyondAShrunkBlockIsHarmless)
{
    // The string is a temporary that ends with this statement, so the block needs its own copy of
    // the bytes.
    CMemBlockPtr block(std::string(64, 'x').data(), 64);
    ASSERT_TRUE(block.SetPosition(60));
    ASSERT_NE(nullptr, block.Resize(10));
    char buffer[8];
    // The position is still 60 in a block of 10 bytes; an unsigned 10 - 60 would wrap to a huge
    // count instead of giving nothing to read.
    EXPECT_EQ(0, block.Read(buffer, 8));
    EXPECT_FALSE(block.WriteBlock(8, 4, "abcd"));
    EXPECT_EQ(4, block.Write("abcd", 4)); // grows to hold the write at the old position
    EXPECT_EQ(64u, block.GetPos());
    EXPECT_GE(block.GetSize(), 64u);
    EXPECT_EQ("abcd", std::string(reinterpret_cast<char*>(block.GetData()) + 60, 4));
}
