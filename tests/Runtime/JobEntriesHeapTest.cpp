#include "Runtime/JobEntriesHeap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace
{

SJobEntry EntryDueAt(long long due, int sequence)
{
    SJobEntry entry{};
    entry.m_llDueTime = due;
    entry.m_iSequenceNumber = sequence;
    entry.m_iState = SJobEntry::JES_PENDING;
    return entry;
}

TEST(JobEntriesHeap, TopIsAlwaysTheEarliestAndTheArrayGrows)
{
    CJobEntriesHeap heap(1);
    ASSERT_TRUE(heap.IsValid());
    EXPECT_EQ(nullptr, heap.GetTop());
    heap.Pop();  // empty: nothing happens
    EXPECT_EQ(0, heap.GetLength());

    std::mt19937 random(7);
    std::vector<long long> dues;
    for (int i = 0; i < 1000; ++i)
    {
        long long due = static_cast<long long>(random() % 300) - 100;  // duplicates and negatives
        dues.push_back(due);
        ASSERT_TRUE(heap.Push(EntryDueAt(due, i + 1)));
    }
    EXPECT_EQ(1000, heap.GetLength());
    std::sort(dues.begin(), dues.end());
    std::vector<int> sequences;
    for (long long due : dues)
    {
        ASSERT_NE(nullptr, heap.GetTop());
        EXPECT_EQ(due, heap.GetTop()->m_llDueTime);
        sequences.push_back(heap.GetTop()->m_iSequenceNumber);
        heap.Pop();
    }
    EXPECT_EQ(0, heap.GetLength());
    std::sort(sequences.begin(), sequences.end());
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(i + 1, sequences[static_cast<size_t>(i)]) << "every entry came out once";
}

}  // namespace
