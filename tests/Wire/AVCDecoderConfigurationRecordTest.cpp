// The H.264 stream header built from one SPS and one PPS.

#include <gtest/gtest.h>

#include <vector>

#include "Wire/AVCDecoderConfigurationRecord.h"

namespace
{

// Compares the bytes built from one SPS and one PPS with a literal record, then checks that
// unusable sets yield an empty vector.
typedef std::vector<unsigned char> TBytes;

TEST(AVCDecoderConfigurationRecord, HoldsProfileLevelAndBothSetsWithTheirLengths)
{
    const TBytes sps = {0x67, 0x42, 0xC0, 0x1E, 0xD9};
    const TBytes pps = {0x68, 0xCE, 0x38, 0x80};
    // Record bytes 1 to 3 repeat sps[1] to sps[3]; each set follows its own two-byte length, high
    // byte first.
    EXPECT_EQ(TBytes({1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 5, 0x67, 0x42, 0xC0, 0x1E, 0xD9, 1, 0, 4, 0x68, 0xCE, 0x38,
                      0x80}),
              mu::MakeAVCDecoderConfigurationRecord(sps.data(), sps.size(), pps.data(), pps.size()));
    // A set of 300 bytes: its length takes both bytes of the field.
    TBytes longSps(300, 0x11);
    longSps[0] = 0x67;
    TBytes record = mu::MakeAVCDecoderConfigurationRecord(longSps.data(), longSps.size(), pps.data(), pps.size());
    // 11 is 6 bytes before the SPS length, 2 for that length, 1 before the PPS length and 2 for
    // it.
    ASSERT_EQ(11u + 300u + 4u, record.size());
    // 300 = 1 * 256 + 44.
    EXPECT_EQ(1, record[6]);
    EXPECT_EQ(44, record[7]);
}

TEST(AVCDecoderConfigurationRecord, SetsItCannotCarryGiveNoRecord)
{
    const TBytes sps = {0x67, 0x42, 0xC0, 0x1E};
    const TBytes pps = {0x68, 0xCE};
    // 65536 bytes, one more than a two-byte length can express.
    const TBytes huge(0x10000, 0x68);
    struct SCase
    {
        const TBytes* m_pSPS;
        // Kept apart from the vector so a case can pass fewer bytes than it holds: 3 of 4 leaves
        // no sps[3] to copy.
        size_t m_uSPS;
        const TBytes* m_pPPS;
        size_t m_uPPS;
    } const cases[] = {
        {&sps, 3, &pps, 2}, {&sps, 4, &pps, 0}, {&huge, huge.size(), &pps, 2}, {&sps, 4, &huge, huge.size()}};
    for (const SCase& c : cases)
        EXPECT_TRUE(mu::MakeAVCDecoderConfigurationRecord(c.m_pSPS->data(), c.m_uSPS, c.m_pPPS->data(), c.m_uPPS)
                        .empty())
            << c.m_uSPS << " " << c.m_uPPS;
    EXPECT_TRUE(mu::MakeAVCDecoderConfigurationRecord(nullptr, 4, pps.data(), 2).empty());
    // Four SPS bytes are enough, so the refusals above come from the one input each changes.
    EXPECT_FALSE(mu::MakeAVCDecoderConfigurationRecord(sps.data(), 4, pps.data(), 2).empty());
}

} // namespace
