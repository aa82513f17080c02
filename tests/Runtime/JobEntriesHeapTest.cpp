#include "Runtime/JobEntriesHeap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "Runtime/Randomizer.h"
#include "Support/OwnTestProcess.h"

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

void Arrived(IScheduler*, void*, int, bool&) {}
void OtherArrived(IScheduler*, void*, int, bool&) {}

// The array of entries as the standard heap algorithms keep it.
struct SReferenceHeap
{
    std::vector<SJobEntry> m_vEntries;

    void Push(const SJobEntry& entry)
    {
        m_vEntries.push_back(entry);
        std::push_heap(m_vEntries.begin(), m_vEntries.end(), SLaterJobEntryComp());
    }
    void Pop()
    {
        std::pop_heap(m_vEntries.begin(), m_vEntries.end(), SLaterJobEntryComp());
        m_vEntries.pop_back();
    }
};

// State, due time and (when pending) sequence number of every entry in array order.
void AddToLayout(const SJobEntry& entry, std::vector<std::tuple<int, long long, int>>& layout)
{
    bool pending = entry.m_iState == SJobEntry::JES_PENDING;
    layout.emplace_back(entry.m_iState, entry.m_llDueTime, pending ? entry.m_iSequenceNumber : 0);
}

std::vector<std::tuple<int, long long, int>> Layout(const SReferenceHeap& reference)
{
    std::vector<std::tuple<int, long long, int>> layout;
    for (const SJobEntry& entry : reference.m_vEntries)
        AddToLayout(entry, layout);
    return layout;
}

std::vector<std::tuple<int, long long, int>> Layout(const CJobEntriesHeap& heap)
{
    std::vector<std::tuple<int, long long, int>> layout;
    for (int i = 0; i < heap.GetLength(); ++i)
        AddToLayout(heap.GetEntry(i), layout);
    return layout;
}

}  // namespace

// Every push, pop, removal and drop leaves the array exactly as the standard algorithms
// leave an array of the entries (with many equal due times, and with hardly any), and the
// index answers as a scan.
class JobEntriesHeapOrder : public ::testing::TestWithParam<unsigned>
{
};

TEST_P(JobEntriesHeapOrder, ArrayOrderAndLookUpsMatchAPlainHeapOfEntries)
{
    const unsigned dueRange = GetParam();
    std::mt19937 random(2024);
    IScheduledTask* const tasks[] = {nullptr, reinterpret_cast<IScheduledTask*>(0x1000),
                                     reinterpret_cast<IScheduledTask*>(0x2000)};
    PFN_ScheduledTimeArrived const callbacks[] = {nullptr, Arrived, OtherArrived};
    int contexts[2];
    CJobEntriesHeap heap(1);
    SReferenceHeap reference;
    int sequence = 0;
    for (int step = 0; step < 6000; ++step)
    {
        unsigned op = random() % 10;
        if (op < 4 || reference.m_vEntries.empty())
        {
            SJobEntry entry = EntryDueAt(static_cast<long long>(random() % dueRange), ++sequence);
            entry.m_pstTask = tasks[random() % 3];
            entry.m_pfnTimeArrived = callbacks[random() % 3];
            entry.m_pContext = &contexts[random() % 2];
            entry.m_iID = static_cast<int>(random() % 3);
            ASSERT_TRUE(heap.Push(entry));
            reference.Push(entry);
        }
        else if (op < 6)
        {
            heap.Pop();
            reference.Pop();
        }
        else if (op < 9)
        {
            int index = static_cast<int>(random() % reference.m_vEntries.size());
            if (reference.m_vEntries[static_cast<size_t>(index)].m_iState == SJobEntry::JES_PENDING)
            {
                heap.MarkRemoved(index);
                reference.m_vEntries[static_cast<size_t>(index)].m_iState = SJobEntry::JES_REMOVED;
            }
        }
        else
        {
            ASSERT_TRUE(heap.DropRemoved());
            SReferenceHeap rebuilt;
            while (!reference.m_vEntries.empty())
            {
                if (reference.m_vEntries.front().m_iState == SJobEntry::JES_PENDING)
                    rebuilt.Push(reference.m_vEntries.front());
                reference.Pop();
            }
            reference = rebuilt;
        }
        ASSERT_EQ(Layout(reference), Layout(heap)) << "step " << step;

        // One query of each kind against a scan of the reference array.
        IScheduledTask* task = tasks[random() % 3];
        PFN_ScheduledTimeArrived arrived = callbacks[random() % 3];
        void* context = &contexts[random() % 2];
        int id = static_cast<int>(random() % 3);
        for (bool byKey : {false, true})
        {
            int first = -1;
            std::vector<int> all;
            for (size_t i = 0; i < reference.m_vEntries.size(); ++i)
            {
                const SJobEntry& entry = reference.m_vEntries[i];
                bool matches = entry.m_iState == SJobEntry::JES_PENDING &&
                               ((task && entry.m_pstTask == task) || (arrived && entry.m_pfnTimeArrived == arrived)) &&
                               (!byKey || (entry.m_pContext == context && entry.m_iID == id));
                if (!matches)
                    continue;
                if (first < 0)
                    first = static_cast<int>(i);
                all.push_back(static_cast<int>(i));
            }
            ASSERT_EQ(first, heap.FindFirst(task, arrived, byKey, context, id)) << "step " << step;
            ASSERT_EQ(first >= 0, heap.HasMatch(task, arrived, byKey, context, id)) << "step " << step;
            if (!byKey)
            {
                std::vector<int> found;
                ASSERT_TRUE(heap.FindAll(task, arrived, found));
                ASSERT_EQ(all, found) << "step " << step;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(JobEntriesHeap, JobEntriesHeapOrder, ::testing::Values(40u, 1u << 30));

namespace
{

// Run by the test below in processes of their own, as the server with "-norand": prints the
// index's hash of the keys of one callback and context with device numbers as their ids.
TEST(JobEntriesHeap, DISABLED_PrintsTheHashesOfDeviceNumberKeys)
{
    CRandomizer::SetSerialNonRandomizer();
    std::printf("keyed");
    for (int device = 1000; device <= 5000; device += 1000)
        std::printf(" %016llx",
                    static_cast<unsigned long long>(CJobEntriesHeap::HashKey(0x1000, nullptr, device, 0)));
    std::printf("\n");
}

std::string HashesOfAnotherProcess()
{
    return testsupport::LineOfOwnTestProcess("JobEntriesHeap.DISABLED_PrintsTheHashesOfDeviceNumberKeys", "keyed ");
}

} // namespace

// Jobs keyed by device numbers (a device's tasks, a connection's) go to buckets that each
// process chooses anew: the same keys hash differently in two runs, also under "-norand", so
// a peer cannot pick device numbers that all share one bucket of the scheduler's index.
TEST(JobEntriesHeap, EachProcessHashesTheSameDeviceKeysElsewhere)
{
    const std::string first = HashesOfAnotherProcess();
    const std::string second = HashesOfAnotherProcess();
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
}
