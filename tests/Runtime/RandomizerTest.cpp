#include "Runtime/Randomizer.h"

#include <gtest/gtest.h>

#include <bitset>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Runtime/Clocks.h"

namespace
{

TEST(Randomizer, SerialSourceIsFixed)
{
    CSerialNonRandomizer serial;
    for (int expected : {1, 2, 3, 4})
        EXPECT_EQ(expected, serial.GetRandomNumber());
    for (int value : {0, 42, -7})
        EXPECT_EQ(1, serial.GetRandomFromRandom(value)) << value;
    EXPECT_EQ(1009843200, serial.GetTimeBasedRandomNumber());
    // Until the wall clock's second changes, which a time-based number would show.
    long long second = mu::GetCurrentTimestampInteger();
    while (mu::GetCurrentTimestampInteger() == second)
        mu::SleepMS(1);
    EXPECT_EQ(1009843200, serial.GetTimeBasedRandomNumber()) << "however much time passes";
}

TEST(Randomizer, OwnOperations)
{
    CRandomizer* randomizer = CRandomizer::Get();
    ASSERT_NE(nullptr, randomizer);
    EXPECT_EQ(randomizer, CRandomizer::Get());
    for (int value : {42, 0, -1})
        EXPECT_EQ(value, randomizer->GetRandomFromRandom(value));
    long long before = mu::GetCurrentTimestampInteger();
    long long now = randomizer->GetTimeBasedRandomNumber();
    EXPECT_GE(now, before);
    EXPECT_LE(now, mu::GetCurrentTimestampInteger());
    std::set<int> seen;
    for (int i = 0; i < 64; ++i)
    {
        int value = randomizer->GetRandomNumber();
        EXPECT_GE(value, 0);
        seen.insert(value);
    }
    EXPECT_GE(seen.size(), 63u);
}

// The switch is for the rest of the process, so the whole story is one test.
TEST(Randomizer, SerialSwitchFollowsInterfaceOnly)
{
    CRandomizer* randomizer = CRandomizer::Get();
    EXPECT_EQ(static_cast<IRandomizer*>(randomizer), CRandomizer::GetInterface());

    CRandomizer::SetSerialNonRandomizer();
    IRandomizer* source = CRandomizer::GetInterface();
    EXPECT_EQ(static_cast<IRandomizer*>(CSerialNonRandomizer::Get()), source);
    EXPECT_EQ(1, source->GetRandomNumber());
    EXPECT_EQ(2, CRandomizer::GetInterface()->GetRandomNumber());
    EXPECT_EQ(3, CRandomizer::GetInterface()->GetRandomNumber());
    EXPECT_EQ(1009843200, source->GetTimeBasedRandomNumber());

    // The randomizer's own numbers and the secret source are untouched by the switch.
    EXPECT_EQ(42, randomizer->GetRandomFromRandom(42));
    EXPECT_GT(randomizer->GetTimeBasedRandomNumber(), 1009843200);
    std::set<int> numbers;
    for (int i = 0; i < 16; ++i)
        numbers.insert(randomizer->GetRandomNumber());
    EXPECT_GE(numbers.size(), 15u);
    unsigned char first[32], second[32];
    ASSERT_TRUE(mu::GetSecureRandomBytes(first, sizeof(first)));
    ASSERT_TRUE(mu::GetSecureRandomBytes(second, sizeof(second)));
    EXPECT_NE(0, std::memcmp(first, second, sizeof(first)));
}

TEST(Randomizer, SecureBytesFillEveryLength)
{
    // Short, odd and long requests (the generator may answer long ones in parts).
    for (size_t length : {size_t{1}, size_t{3}, size_t{16}, size_t{257}, size_t{65536}, size_t{1} << 22})
    {
        std::vector<unsigned char> a(length + 2, 0xEE), b(length + 2, 0xEE);
        ASSERT_TRUE(mu::GetSecureRandomBytes(a.data() + 1, length)) << length;
        ASSERT_TRUE(mu::GetSecureRandomBytes(b.data() + 1, length)) << length;
        EXPECT_EQ(0xEE, a.front()) << length;
        EXPECT_EQ(0xEE, a.back()) << "nothing written past the length: " << length;
        if (length >= 16)
        {
            EXPECT_NE(0, std::memcmp(a.data() + 1, b.data() + 1, length)) << length;
        }
    }
    EXPECT_TRUE(mu::GetSecureRandomBytes(nullptr, 0));
    EXPECT_FALSE(mu::GetSecureRandomBytes(nullptr, 4));
}

TEST(Randomizer, SecureOutputsAreDistinctAndBalanced)
{
    // 1000 values of 128 bits: any repeat would mean a broken source.
    std::set<std::string> tokens;
    for (int i = 0; i < 1000; ++i)
    {
        char token[16];
        ASSERT_TRUE(mu::GetSecureRandomBytes(token, sizeof(token)));
        tokens.insert(std::string(token, sizeof(token)));
    }
    EXPECT_EQ(1000u, tokens.size());

    // 32-bit values: with 200 draws a single chance repeat is possible, two are not.
    std::set<std::uint32_t> numbers;
    for (int i = 0; i < 200; ++i)
        numbers.insert(mu::GetSecureRandomNumber());
    EXPECT_GE(numbers.size(), 199u);

    // About half of the bits are set (the bound is over 70 standard deviations wide).
    std::vector<unsigned char> block(65536);
    ASSERT_TRUE(mu::GetSecureRandomBytes(block.data(), block.size()));
    size_t ones = 0;
    for (unsigned char byte : block)
        ones += std::bitset<8>(byte).count();
    size_t bits = block.size() * 8;
    EXPECT_GT(ones, bits * 45 / 100);
    EXPECT_LT(ones, bits * 55 / 100);
}

}  // namespace
