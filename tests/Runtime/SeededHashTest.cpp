#include "Runtime/SeededHash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Runtime/Randomizer.h"
#include "Support/OwnTestProcess.h"

namespace
{

std::vector<unsigned char> Counting(size_t length)
{
    std::vector<unsigned char> bytes(length);
    for (size_t at = 0; at < length; ++at)
        bytes[at] = static_cast<unsigned char>(at);
    return bytes;
}

// The reference vectors of SipHash-2-4 (key 00 01 .. 0f, message 00 01 .. of the length):
// the rounds, the message schedule and the length byte are those of the published function.
TEST(SeededHash, SipHashMatchesTheReferenceVectors)
{
    const CSeededHash::SKey key = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    struct SCase
    {
        size_t length;
        std::uint64_t expected;
    };
    const SCase cases[] = {
        {0, 0x726fdb47dd0e0e31ULL},
        {8, 0x93f5f5799a932462ULL},
        {15, 0xa129ca6149be45e5ULL},
    };
    for (const SCase& c : cases)
    {
        std::vector<unsigned char> message = Counting(c.length);
        EXPECT_EQ(c.expected, (CSeededHash::SipHash<2, 4>(key, message.data(), message.size())))
            << "length " << c.length;
    }
}

// The word paths are the byte path over the words' little-endian bytes, under the process key.
TEST(SeededHash, WordsHashAsTheirBytes)
{
    const std::uint64_t values[] = {0, 1, 0x8000000000000000ULL, 0x0123456789abcdefULL, ~0ULL};
    for (std::uint64_t first : values)
    {
        unsigned char bytes[16];
        for (int at = 0; at < 8; ++at)
            bytes[at] = static_cast<unsigned char>(first >> (8 * at));
        EXPECT_EQ((CSeededHash::SipHash<1, 3>(CSeededHash::ProcessKey(), bytes, 8)), CSeededHash::Word(first));
        for (std::uint64_t second : values)
        {
            for (int at = 0; at < 8; ++at)
                bytes[8 + at] = static_cast<unsigned char>(second >> (8 * at));
            EXPECT_EQ((CSeededHash::SipHash<1, 3>(CSeededHash::ProcessKey(), bytes, 16)),
                      CSeededHash::Words(first, second));
        }
    }
}

// Run by the test below in processes of their own, as the server with "-norand": prints where
// the process's key puts a few device numbers.
TEST(SeededHash, DISABLED_PrintsTheValuesOfDeviceNumbersUnderTheSerialSource)
{
    CRandomizer::SetSerialNonRandomizer();
    std::printf("keyed");
    for (int device = 1000; device <= 5000; device += 1000)
        std::printf(" %016llx", static_cast<unsigned long long>(CSeededHash::Word(static_cast<std::uint64_t>(device))));
    std::printf("\n");
}

std::string ValuesOfAnotherProcess()
{
    return testsupport::LineOfOwnTestProcess("SeededHash.DISABLED_PrintsTheValuesOfDeviceNumbersUnderTheSerialSource", "keyed ");
}

// Each process draws its own key, also with the serial source of "-norand": a peer cannot learn
// the buckets from another run, and no key is built in.
TEST(SeededHash, EachProcessPlacesTheSameNumbersElsewhere)
{
    const std::string first = ValuesOfAnotherProcess();
    const std::string second = ValuesOfAnotherProcess();
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
}

} // namespace
