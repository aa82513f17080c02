// The NAL units of device video units in the forms devices send them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Wire/H264NalUnits.h"

namespace
{

typedef std::vector<unsigned char> TBytes;

struct SUnit
{
    int m_iOffset;
    int m_iLength;
    int m_iType;
};

struct SCase
{
    const char* m_szName;
    TBytes m_vData;
    std::vector<SUnit> m_vUnits;
};

TEST(H264NalUnits, EveryPacketFormYieldsItsUnits)
{
    const std::vector<SCase> cases = {
        {"empty", {}, {}},
        {"4-byte start code, one slice", {0, 0, 0, 1, 0x65, 0x88, 0x84}, {{4, 3, 5}}},
        {"3-byte start code, one slice", {0, 0, 1, 0x41, 0x9A}, {{3, 2, 1}}},
        {"SPS, PPS and IDR in one packet, mixed start codes",
         {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88},
         {{4, 3, 7}, {10, 2, 8}, {16, 2, 5}}},
        // Zeros before a start code are no part of the unit before it; the last unit keeps its
        // bytes (a slice may end in zero bytes of its own, cabac_zero_words).
        {"trailing zeros", {0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 0, 1, 0x41, 0x9A, 0, 0}, {{4, 2, 6}, {11, 4, 1}}},
        // A packet without a start code: a single unit behind a 4-byte prefix of another kind
        // (its length), as a device's one-unit packet.
        {"length-prefixed", {0, 0, 0, 3, 0x41, 0x9A, 0x01}, {{4, 3, 1}}},
        {"too short for a prefixed unit", {0, 0, 0, 3}, {}},
        {"start codes only", {0, 0, 0, 1, 0, 0, 1}, {}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        std::vector<mu::SNalUnit> units =
            mu::SplitH264NalUnits(c.m_vData.empty() ? nullptr : c.m_vData.data(), static_cast<int>(c.m_vData.size()));
        ASSERT_EQ(c.m_vUnits.size(), units.size());
        for (size_t i = 0; i < units.size(); ++i)
        {
            EXPECT_EQ(c.m_vUnits[i].m_iOffset, units[i].m_iOffset) << i;
            EXPECT_EQ(c.m_vUnits[i].m_iLength, units[i].m_iLength) << i;
            EXPECT_EQ(c.m_vUnits[i].m_iType, units[i].m_iType) << i;
        }
    }
}

TEST(H264NalUnits, ASliceIsFoundAmongOtherUnits)
{
    const TBytes headers = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x06, 0x05};
    EXPECT_FALSE(mu::HasH264Slice(mu::SplitH264NalUnits(headers.data(), static_cast<int>(headers.size()))));
    TBytes picture = headers;
    picture.insert(picture.end(), {0, 0, 1, 0x65, 0x88});
    EXPECT_TRUE(mu::HasH264Slice(mu::SplitH264NalUnits(picture.data(), static_cast<int>(picture.size()))));
}

} // namespace
