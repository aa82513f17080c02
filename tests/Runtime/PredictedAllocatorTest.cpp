#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Runtime/PredictedAllocator.h"

namespace
{
typedef std::vector<unsigned int, PredictedAllocator<unsigned int, 5>> CShortList;

// Whether the vector's elements live inside the vector object itself.
bool UsesInsideRoom(const CShortList& list)
{
    uintptr_t data = reinterpret_cast<uintptr_t>(list.data());
    uintptr_t self = reinterpret_cast<uintptr_t>(&list);
    return data >= self && data < self + sizeof(list);
}
} // namespace

TEST(PredictedAllocator, ShortListsStayInside)
{
    CShortList list;
    list.reserve(5);
    EXPECT_TRUE(UsesInsideRoom(list));
    for (unsigned int i = 0; i < 5; ++i)
        list.push_back(i);
    EXPECT_TRUE(UsesInsideRoom(list));
    list.push_back(5); // the sixth goes to the heap
    EXPECT_FALSE(UsesInsideRoom(list));
    EXPECT_EQ((std::vector<unsigned int>{0, 1, 2, 3, 4, 5}), std::vector<unsigned int>(list.begin(), list.end()));
    list.clear();
    list.shrink_to_fit(); // the heap block goes back; the room is free again
    list.reserve(3);
    EXPECT_TRUE(UsesInsideRoom(list));
}

TEST(PredictedAllocator, BlocksSwappedWithTemporariesAreFreedCorrectly)
{
    // assign(n, value) with n above the capacity builds a temporary vector on a copy of
    // the allocator and swaps blocks with it.
    CShortList list;
    list.reserve(5);
    list.assign(40, 7);
    EXPECT_EQ(40u, list.size());
    list.assign(3, 1);
    list.shrink_to_fit();
    list.assign(60, 2);
    EXPECT_EQ(2u, list[59]);
    list.clear();
    list.shrink_to_fit();
    list.reserve(2);
    EXPECT_TRUE(UsesInsideRoom(list)); // the room came back when the temporary freed it
}

TEST(PredictedAllocator, CopiesHaveTheirOwnElements)
{
    CShortList list;
    list.reserve(5);
    list.assign({1, 2, 3});
    CShortList copy(list);
    copy[0] = 9;
    EXPECT_EQ(1u, list[0]);
    EXPECT_EQ(9u, copy[0]);
    copy = list;
    EXPECT_EQ(1u, copy[0]);
    EXPECT_TRUE(UsesInsideRoom(list));
}
