#include "ONVIFWebExtension/DiscoveryAnswerBudget.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
const long long KIB = 1024;
} // namespace

// An address gets its burst at once, then its refill; another address is not touched by it.
TEST(DiscoveryAnswerBudget, AnAddressGetsItsBurstThenItsRefill)
{
    CDiscoveryAnswerBudget budget;
    const long long burst = CDiscoveryAnswerBudget::ADDRESS_BURST;
    EXPECT_TRUE(budget.HasRoom("10.0.0.9", 1000));
    EXPECT_TRUE(budget.Take("10.0.0.9", burst - 100, 1000));
    // What does not fit is not taken, and what is left still may be.
    EXPECT_FALSE(budget.Take("10.0.0.9", 101, 1000));
    EXPECT_TRUE(budget.Take("10.0.0.9", 100, 1000));
    EXPECT_FALSE(budget.HasRoom("10.0.0.9", 1000));
    EXPECT_TRUE(budget.HasRoom("10.0.0.8", 1000));

    // A quarter second gives a quarter of the rate.
    EXPECT_TRUE(budget.HasRoom("10.0.0.9", 1250));
    EXPECT_FALSE(budget.Take("10.0.0.9", 4 * KIB + 1, 1250));
    EXPECT_TRUE(budget.Take("10.0.0.9", 4 * KIB, 1250));
    // A long quiet fills the bucket up to the burst, no further.
    EXPECT_FALSE(budget.Take("10.0.0.9", burst + 1, 1000000));
    EXPECT_TRUE(budget.Take("10.0.0.9", burst, 1000000));
    // A clock that goes back gives nothing.
    EXPECT_FALSE(budget.Take("10.0.0.9", 1, 500));
}

// Many addresses together get no more than the total.
TEST(DiscoveryAnswerBudget, AllAddressesTogetherAreHeldToTheTotal)
{
    CDiscoveryAnswerBudget budget;
    const long long burst = CDiscoveryAnswerBudget::ADDRESS_BURST;
    long long given = 0;
    for (int i = 0; i < 100; ++i)
    {
        const std::string address = "10.1.0." + std::to_string(i);
        if (budget.Take(address, burst, 0))
            given += burst;
    }
    EXPECT_EQ(CDiscoveryAnswerBudget::TOTAL_BURST, given);
    EXPECT_FALSE(budget.HasRoom("10.2.0.1", 0));
    // A second later the total has its refill: two new askers' bursts, and no more.
    EXPECT_TRUE(budget.HasRoom("10.2.0.1", 1000));
    EXPECT_TRUE(budget.Take("10.2.0.1", CDiscoveryAnswerBudget::TOTAL_PER_SECOND / 2, 1000));
    EXPECT_TRUE(budget.Take("10.2.0.3", CDiscoveryAnswerBudget::TOTAL_PER_SECOND / 2, 1000));
    EXPECT_FALSE(budget.Take("10.2.0.2", 1, 1000));
}

// The table of addresses is bounded: a full table forgets the addresses whose buckets have
// filled up again, and refuses a new address while none has.
TEST(DiscoveryAnswerBudget, TheTableOfAddressesIsBounded)
{
    CDiscoveryAnswerBudget budget;
    const size_t most = CDiscoveryAnswerBudget::MAX_ADDRESSES;
    for (size_t i = 0; i < most; ++i)
        ASSERT_TRUE(budget.Take("a" + std::to_string(i), 1, 0)) << i;
    EXPECT_FALSE(budget.HasRoom("newcomer", 0));
    EXPECT_FALSE(budget.Take("newcomer", 1, 0));
    // An address already known is still served.
    EXPECT_TRUE(budget.Take("a0", 1, 0));
    // Once the buckets are full again their addresses make room.
    EXPECT_TRUE(budget.Take("newcomer", 1, 10));
}
