/*
 * Checks a set of integer identifiers that hands them out smallest first and removes each one as
 * it is taken. Taking from an empty set gives 0, which lets a caller drain it in a loop until 0
 * appears.
 */
#include "Runtime/DeviceIDsSet.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

TEST(DeviceIDsSet, TakesIdentifiersInAscendingOrder)
{
    struct SCase
    {
        const char* m_pszName;
        std::vector<int> m_vecInserted;
        std::vector<int> m_vecTaken;  // successive GetAndRemoveFirst results, ending with 0
    };
    // The length of the expected list decides how often the set is asked: {5, 5, 2, 5} is drained
    // by two takes and the third gives 0.
    const SCase cases[] = {
        {"empty", {}, {0, 0}},
        {"unordered", {7, 3, 9}, {3, 7, 9, 0}},
        {"duplicates kept once", {5, 5, 2, 5}, {2, 5, 0}},
        {"large identifiers", {2147483647, 1, 65536}, {1, 65536, 2147483647, 0}},
    };
    for (const SCase& c : cases)
    {
        CDeviceIDsSet set;
        for (int id : c.m_vecInserted)
            set.insert(id);
        std::vector<int> taken;
        for (size_t i = 0; i < c.m_vecTaken.size(); ++i)
            taken.push_back(set.GetAndRemoveFirst());
        EXPECT_EQ(c.m_vecTaken, taken) << c.m_pszName;
        EXPECT_TRUE(set.empty()) << c.m_pszName;
    }
}

TEST(DeviceIDsSet, FindAndErase)
{
    CDeviceIDsSet set;
    set.insert(4);
    set.insert(12);
    for (int id : {4, 12})
        EXPECT_TRUE(set.Find(id)) << id;
    // 0 is what an empty set returns, so it must not be found as a member.
    for (int id : {0, 5, -4})
        EXPECT_FALSE(set.Find(id)) << id;
    set.erase(4);
    EXPECT_FALSE(set.Find(4));
    // With 4 erased, 12 is the smallest left.
    EXPECT_EQ(12, set.GetAndRemoveFirst());
    EXPECT_FALSE(set.Find(12));
}

}  // namespace
