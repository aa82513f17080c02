/*
 * Pins down the exact bytes that the packing functions write for integers, floats and wave
 * headers, and the values they read back. Most tests walk a table of cases, write into a small
 * buffer, compare the raw bytes and then read the same bytes again. Guard bytes next to a field
 * reveal writes outside it, and the offset of one keeps the field's address odd within its buffer.
 * The remaining tests cover rounding to integers and powers of two, where the results at the
 * limits matter most.
 */
#include "Runtime/BytePacking.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace
{
using Bytes = std::vector<unsigned char>;

// Fields are written one byte into a buffer so that the address is never aligned.
const int kOffset = 1;

// Copies only the field itself, leaving out the guard byte before it, so that the result compares
// directly with a table entry.
Bytes Field(const unsigned char* buffer, int size)
{
    return Bytes(buffer + kOffset, buffer + kOffset + size);
}

// One integer with its width in bytes, its byte order and the bytes expected in memory. The value
// is held in 64 bits so that one table serves the three widths.
struct SIntCase
{
    int m_iSize;
    bool m_bBigEndian;
    unsigned long long m_ullValue;
    Bytes m_vBytes;
};

// Picks the writer by width and byte order folded into one number, size * 2 plus 1 for big-endian:
// two bytes little-endian is 4, eight bytes big-endian is 17. A new width needs its case here and
// in Read.
void Write(const SIntCase& c, void* to)
{
    switch (c.m_iSize * 2 + c.m_bBigEndian)
    {
    case 4: mu::IntToTwoBytesLE(static_cast<unsigned int>(c.m_ullValue), to); break;
    case 5: mu::IntToTwoBytesBE(static_cast<unsigned int>(c.m_ullValue), to); break;
    case 8: mu::IntToFourBytesLE(static_cast<unsigned int>(c.m_ullValue), to); break;
    case 9: mu::IntToFourBytesBE(static_cast<unsigned int>(c.m_ullValue), to); break;
    case 16: mu::IntToEightBytesLE(c.m_ullValue, to); break;
    case 17: mu::IntToEightBytesBE(c.m_ullValue, to); break;
    default: FAIL() << "no such width";
    }
}

// Uses the same key as Write. FAIL() returns without a value and so cannot stand in this function;
// an unknown width gives 0 instead, after Write has already reported it.
unsigned long long Read(const SIntCase& c, const void* from)
{
    switch (c.m_iSize * 2 + c.m_bBigEndian)
    {
    case 4: return static_cast<unsigned long long>(mu::TwoBytesToIntLE(from));
    case 5: return static_cast<unsigned long long>(mu::TwoBytesToIntBE(from));
    case 8: return mu::FourBytesToIntLE(from);
    case 9: return mu::FourBytesToIntBE(from);
    case 16: return mu::EightBytesToIntLE(from);
    case 17: return mu::EightBytesToIntBE(from);
    }
    return 0;
}

TEST(BytePacking, IntegersWriteExactBytesAndReadThemBack)
{
    // Values with the top bit set, such as 0xFFFF and 0x80000001, show that reading does not
    // extend the sign: a negative int widened to 64 bits would not equal the table value.
    const SIntCase cases[] = {
        {2, false, 0x1234, {0x34, 0x12}},
        {2, true, 0x1234, {0x12, 0x34}},
        {2, false, 0xFFFF, {0xFF, 0xFF}},
        {2, true, 0x8001, {0x80, 0x01}},
        {4, false, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
        {4, true, 0x12345678, {0x12, 0x34, 0x56, 0x78}},
        {4, false, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
        {4, true, 0x80000001, {0x80, 0x00, 0x00, 0x01}},
        {8, false, 0x0102030405060708ULL, {8, 7, 6, 5, 4, 3, 2, 1}},
        {8, true, 0x0102030405060708ULL, {1, 2, 3, 4, 5, 6, 7, 8}},
        {8, false, 0xFFFFFFFFFFFFFFFFULL, Bytes(8, 0xFF)},
        {8, true, 0x8000000000000000ULL, {0x80, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.m_iSize * 8 << (c.m_bBigEndian ? " BE " : " LE ")
                                          << std::hex << c.m_ullValue);
        unsigned char buffer[16];
        // The fill differs from zero, so that a stray zero byte written beside the field is
        // noticed too.
        std::memset(buffer, 0xAA, sizeof(buffer));
        Write(c, buffer + kOffset);
        EXPECT_EQ(Field(buffer, c.m_iSize), c.m_vBytes);
        // Neighbouring bytes stay untouched.
        EXPECT_EQ(buffer[0], 0xAA);
        // For the widest field this is index 9, well inside the 16 bytes.
        EXPECT_EQ(buffer[kOffset + c.m_iSize], 0xAA);
        EXPECT_EQ(Read(c, buffer + kOffset), c.m_ullValue);
    }
}

TEST(BytePacking, TwoByteWritersKeepTheLow16Bits)
{
    // The upper half, 0x1234, is dropped without an error, and both byte orders store 0x5678.
    unsigned char b[2];
    mu::IntToTwoBytesLE(0x12345678, b);
    EXPECT_EQ(Bytes(b, b + 2), (Bytes{0x78, 0x56}));
    mu::IntToTwoBytesBE(0x12345678, b);
    EXPECT_EQ(Bytes(b, b + 2), (Bytes{0x56, 0x78}));
}

TEST(BytePacking, SignedAndUnsignedTwoBytes)
{
    const unsigned char ff[] = {0xFF, 0xFF};
    // The same two bytes mean -1 to the short reader and 65535 to the int readers, so the choice
    // of reader decides the sign.
    EXPECT_EQ(mu::TwoBytesToShortLE(ff), -1);
    EXPECT_EQ(mu::TwoBytesToIntLE(ff), 65535);
    EXPECT_EQ(mu::TwoBytesToIntBE(ff), 65535);

    unsigned char b[2];
    mu::ShortToTwoBytesLE(-2, b);
    EXPECT_EQ(Bytes(b, b + 2), (Bytes{0xFE, 0xFF}));
    EXPECT_EQ(mu::TwoBytesToShortLE(b), -2);
    // The lowest short has only its top bit set, so it returns intact only if that bit is taken as
    // the sign.
    mu::ShortToTwoBytesLE(SHRT_MIN, b);
    EXPECT_EQ(mu::TwoBytesToShortLE(b), SHRT_MIN);
}

// Three bytes in little-endian order and the value they give under the chosen sign rule; the
// big-endian form is derived from them in the test.
struct SThreeReadCase
{
    Bytes m_vLE;
    bool m_bSigned;
    int m_iValue;
};

TEST(BytePacking, ThreeBytesSignRuleOnReading)
{
    // With the sign rule on, bit 23 counts as negative: 0x800000 is 8388608 - 16777216 = -8388608.
    // With it off, the same bytes stay 8388608. 0x7FFFFF is the largest value on which both rules
    // agree.
    const SThreeReadCase cases[] = {
        {{0xFF, 0xFF, 0xFF}, true, -1},
        {{0xFF, 0xFF, 0xFF}, false, 16777215},
        {{0x00, 0x00, 0x80}, true, -8388608},
        {{0x00, 0x00, 0x80}, false, 8388608},
        {{0xFF, 0xFF, 0x7F}, true, 8388607},
        {{0x56, 0x34, 0x12}, true, 0x123456},
        {{0x00, 0x00, 0x00}, true, 0},
    };
    for (const auto& c : cases)
    {
        // Reversing the bytes lets one table check both orders.
        Bytes be(c.m_vLE.rbegin(), c.m_vLE.rend());
        EXPECT_EQ(mu::ThreeBytesToIntLE(c.m_vLE.data(), c.m_bSigned), c.m_iValue) << c.m_iValue;
        EXPECT_EQ(mu::ThreeBytesToIntBE(be.data(), c.m_bSigned), c.m_iValue) << c.m_iValue;
    }
}

// An int and the three little-endian bytes expected for it, including ints that do not fit into 24
// bits.
struct SThreeWriteCase
{
    int m_iValue;
    Bytes m_vLE;
};

TEST(BytePacking, ThreeBytesSignRuleOnWriting)
{
    // The writer keeps the low 23 bits and puts the sign of the int into bit 23. So 8388608, whose
    // low 23 bits are zero, is stored as 0, and -8388609 becomes FF FF FF, which reads back as -1.
    // Callers that need the true value must stay between -8388608 and 8388607.
    const SThreeWriteCase cases[] = {
        {-1, {0xFF, 0xFF, 0xFF}},
        {0, {0x00, 0x00, 0x00}},
        {0x123456, {0x56, 0x34, 0x12}},
        {8388607, {0xFF, 0xFF, 0x7F}},
        {-8388608, {0x00, 0x00, 0x80}},
        // Beyond the 24-bit range the value keeps its sign rather than wrapping.
        {8388608, {0x00, 0x00, 0x00}},
        {0x01800001, {0x01, 0x00, 0x00}},
        {-8388609, {0xFF, 0xFF, 0xFF}},
        {INT_MIN, {0x00, 0x00, 0x80}},
    };
    for (const auto& c : cases)
    {
        unsigned char buffer[4] = {0xAA, 0, 0, 0};
        mu::IntToThreeBytesLE(c.m_iValue, buffer + kOffset);
        EXPECT_EQ(Field(buffer, 3), c.m_vLE) << c.m_iValue;
        mu::IntToThreeBytesBE(c.m_iValue, buffer + kOffset);
        EXPECT_EQ(Field(buffer, 3), Bytes(c.m_vLE.rbegin(), c.m_vLE.rend())) << c.m_iValue;
        // Checked after both writers have run, so it covers the little-endian and the big-endian
        // one.
        EXPECT_EQ(buffer[0], 0xAA);
    }
    // Values within the range come back unchanged.
    for (int v : {-8388608, -70000, -1, 0, 1, 70000, 8388607})
    {
        unsigned char b[3];
        // Reading with the sign rule on is needed here; without it -1 would come back as 16777215.
        mu::IntToThreeBytesLE(v, b);
        EXPECT_EQ(mu::ThreeBytesToIntLE(b, true), v);
        mu::IntToThreeBytesBE(v, b);
        EXPECT_EQ(mu::ThreeBytesToIntBE(b, true), v);
    }
}

// Copies the bits with memcpy because reading a float through an integer pointer breaks the
// aliasing rules. The result is a plain number, so it can be compared with FourBytesToIntLE on a
// host of either byte order.
uint32_t HostBits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

TEST(BytePacking, FloatKnownBytes)
{
    struct SCase
    {
        float m_fValue;
        Bytes m_vBytes;
    };
    // 1.5 is 0x3FC00000: sign 0, exponent 127 and the top fraction bit for the half. Stored with
    // the lowest byte first that gives 00 00 C0 3F.
    const SCase cases[] = {
        {1.5f, {0x00, 0x00, 0xC0, 0x3F}},
        {-2.0f, {0x00, 0x00, 0x00, 0xC0}},
        {100.0f, {0x00, 0x00, 0xC8, 0x42}},
        {0.0f, {0x00, 0x00, 0x00, 0x00}},
        {1.0f, {0x00, 0x00, 0x80, 0x3F}},
        {0.5f, {0x00, 0x00, 0x00, 0x3F}},
    };
    for (const auto& c : cases)
    {
        unsigned char buffer[5] = {0xAA};
        mu::FloatToFourBytesLE(c.m_fValue, buffer + kOffset);
        EXPECT_EQ(Field(buffer, 4), c.m_vBytes) << c.m_fValue;
        EXPECT_EQ(mu::FloatFromFourBytesLE(buffer + kOffset), c.m_fValue);
    }
}

TEST(BytePacking, FloatZeroNegativeZeroAndNaNWriteZeroBytes)
{
    // These three share one encoding, so the sign of -0.0 and the fact that a value was NaN are
    // lost on writing; the reader then gives plain 0.
    for (float v : {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN()})
    {
        // Starts with non-zero bytes, so a writer that returned early without storing the zeros
        // would fail.
        unsigned char b[4] = {1, 2, 3, 4};
        mu::FloatToFourBytesLE(v, b);
        EXPECT_EQ(Bytes(b, b + 4), Bytes(4, 0));
    }
}

// The arithmetic packing must give the IEEE 754 pattern, and unpacking the exact value.
TEST(BytePacking, FloatRoundTripMatchesIEEE)
{
    // The list aims at the edges of the format: neighbours of a power of two, the last whole
    // numbers with an exact step of one, the largest and smallest normal values, subnormals and
    // the infinities. Negative zero and NaN are absent because their written bytes differ from the
    // host's pattern.
    const float values[] = {
        1.0f, -1.0f, 0.1f, -0.1f, 1.0f / 3.0f, 3.14159265f, 123456.789f, -98765.4321f,
        std::nextafter(1.0f, 2.0f), std::nextafter(2.0f, 1.0f), 16777215.0f, 16777216.0f,
        FLT_MAX, -FLT_MAX, FLT_MIN, -FLT_MIN, 1e-30f, 1e30f, 8388607.5f,
        // Below FLT_MIN: the subnormal encoding.
        FLT_MIN / 2, -FLT_MIN / 3, std::numeric_limits<float>::denorm_min(),
        std::nextafter(FLT_MIN, 0.0f),
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    for (float v : values)
    {
        unsigned char b[4];
        mu::FloatToFourBytesLE(v, b);
        // Compares bits rather than values, so an error in the last fraction bit fails. The next
        // check then reads the bytes back and expects the very same value.
        EXPECT_EQ(mu::FourBytesToIntLE(b), HostBits(v)) << v;
        EXPECT_EQ(mu::FloatFromFourBytesLE(b), v) << v;
    }
}

TEST(BytePacking, FloatUnpackingOfSpecialPatterns)
{
    unsigned char b[4];
    // The pattern is built through the integer writer because the float writer does not produce
    // it: it stores -0.0 as all zeros.
    mu::IntToFourBytesLE(0x80000000u, b);
    float negativeZero = mu::FloatFromFourBytesLE(b);
    EXPECT_EQ(negativeZero, 0.0f);
    // -0.0 and 0.0 compare equal, so only the sign bit can tell that the reader kept it.
    EXPECT_TRUE(std::signbit(negativeZero));

    mu::IntToFourBytesLE(0x7FC00000u, b);
    // NaN is unequal even to itself, so an equality check could not succeed here.
    EXPECT_TRUE(std::isnan(mu::FloatFromFourBytesLE(b)));

    // Sign bit set, exponent all ones and fraction zero: negative infinity, which differs from a
    // NaN only by the empty fraction.
    mu::IntToFourBytesLE(0xFF800000u, b);
    EXPECT_EQ(mu::FloatFromFourBytesLE(b), -std::numeric_limits<float>::infinity());
}

TEST(BytePacking, Rounding)
{
    struct SCase
    {
        double m_dValue;
        int m_iResult;
    };
    // Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. Values beyond the int range,
    // infinities included, stop at INT_MAX or INT_MIN, and NaN gives 0; a bare cast of any of
    // these to int would be undefined behaviour.
    const SCase cases[] = {
        {0.0, 0},         {2.5, 3},          {-2.5, -3},      {2.4999, 2},
        {-0.4, 0},        {0.5, 1},          {-0.5, -1},      {7.0, 7},
        {-7.49, -7},      {2147483646.6, 2147483647},         {1e12, INT_MAX},
        {-1e12, INT_MIN}, {-2147483648.4, INT_MIN},           {HUGE_VAL, INT_MAX},
        {-HUGE_VAL, INT_MIN}, {NAN, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(mu::RoundToInt(c.m_dValue), c.m_iResult) << c.m_dValue;
        // The long form is held to the same int limits, also on platforms where long has 64 bits.
        EXPECT_EQ(mu::RoundToLong(c.m_dValue), c.m_iResult) << c.m_dValue;
    }
}

TEST(BytePacking, PowersOfTwo)
{
    struct SCase
    {
        unsigned long long m_ullValue;
        int m_iLog2;
    };
    // Log2 gives 0 for anything that is not an exact power of two, so 3 and 1000 give the same
    // answer as 1. A caller that must tell them apart has to ask IsPowerOfTwo first.
    const SCase cases[] = {{0, 0},   {1, 0},       {2, 1},          {3, 0},
                           {1024, 10}, {1000, 0},  {1ULL << 40, 40}, {1ULL << 63, 63},
                           {(1ULL << 63) + 1, 0},  {~0ULL, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(mu::Log2(c.m_ullValue), c.m_iLog2) << c.m_ullValue;

    EXPECT_FALSE(mu::IsPowerOfTwo(0));
    EXPECT_TRUE(mu::IsPowerOfTwo(1));
    EXPECT_TRUE(mu::IsPowerOfTwo(64));
    EXPECT_FALSE(mu::IsPowerOfTwo(65));
    // The test goes by the bit pattern: -64 is 0xFFFFFFC0 with many bits set, while INT_MIN is the
    // single bit 0x80000000 and therefore counts as a power of two.
    EXPECT_FALSE(mu::IsPowerOfTwo(-64));
    EXPECT_TRUE(mu::IsPowerOfTwo(INT_MIN));
    EXPECT_FALSE(mu::IsPowerOfTwo(0u));
    EXPECT_TRUE(mu::IsPowerOfTwo(0x80000000u));
    EXPECT_FALSE(mu::IsPowerOfTwo(0xFFFFFFFFu));
}

TEST(WaveHeader, WritesTheCanonicalBytes)
{
    unsigned char header[mu::WAVE_HEADER_SIZE];
    // One channel, two bytes per sample, 8000 samples a second and 16000 data bytes. The container
    // length is 16000 + 36 = 16036, or 0x3EA4, since it leaves out the first 8 of the 44 header
    // bytes. The byte rate 8000 * 1 * 2 happens to equal the data size.
    mu::SetWaveHeader(header, 1, 2, 8000, 16000);
    const Bytes expected = {
        'R', 'I', 'F', 'F', 0xA4, 0x3E, 0x00, 0x00, // 16036
        'W', 'A', 'V', 'E', 'f',  'm',  't',  ' ',
        0x10, 0x00, 0x00, 0x00,                     // format chunk length
        0x01, 0x00,                                 // PCM
        0x01, 0x00,                                 // channels
        0x40, 0x1F, 0x00, 0x00,                     // 8000 Hz
        0x80, 0x3E, 0x00, 0x00,                     // 16000 bytes per second
        0x02, 0x00,                                 // block alignment
        0x10, 0x00,                                 // bits per sample
        'd', 'a', 't', 'a', 0x80, 0x3E, 0x00, 0x00, // 16000 data bytes
    };
    EXPECT_EQ(Bytes(header, header + sizeof(header)), expected);

    int channels = 0, bytesPerSample = 0, sampleRate = 0;
    unsigned int dataSize = 0;
    ASSERT_TRUE(mu::GetWaveHeaderAttributes(header, channels, bytesPerSample, sampleRate, dataSize));
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(bytesPerSample, 2);
    EXPECT_EQ(sampleRate, 8000);
    EXPECT_EQ(dataSize, 16000u);
}

TEST(WaveHeader, StereoRoundTrip)
{
    unsigned char header[mu::WAVE_HEADER_SIZE];
    // The data size plus 36 is 0xFFFFFF24 and just fits into 32 bits; it also shows that sizes
    // above INT_MAX survive as unsigned.
    mu::SetWaveHeader(header, 2, 3, 48000, 0xFFFFFF00u);
    EXPECT_EQ(mu::FourBytesToIntLE(header + 4), 0xFFFFFF24u); // data size + 36, 32-bit
    // 48000 * 2 * 3 = 288000 bytes a second. The block alignment below is 2 * 3 = 6 and the sample
    // width 3 * 8 = 24 bits.
    EXPECT_EQ(mu::FourBytesToIntLE(header + 28), 288000u);
    EXPECT_EQ(mu::TwoBytesToIntLE(header + 32), 6);
    EXPECT_EQ(mu::TwoBytesToIntLE(header + 34), 24);

    int channels = 0, bytesPerSample = 0, sampleRate = 0;
    unsigned int dataSize = 0;
    ASSERT_TRUE(mu::GetWaveHeaderAttributes(header, channels, bytesPerSample, sampleRate, dataSize));
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(bytesPerSample, 3);
    EXPECT_EQ(sampleRate, 48000);
    EXPECT_EQ(dataSize, 0xFFFFFF00u);
}

TEST(WaveHeader, RefusesOtherLayoutsAndLeavesOutputsUntouched)
{
    unsigned char good[mu::WAVE_HEADER_SIZE];
    mu::SetWaveHeader(good, 1, 2, 8000, 100);
    // Four characters that replace one tag of a good header, at the offset where that tag stands.
    struct SDamage
    {
        int m_iOffset;
        const char* m_pszText;
    };
    // Each entry breaks a single tag and leaves the rest valid, so a refusal can only come from
    // that tag. "DATA" shows that the letter case counts.
    const SDamage damages[] = {
        {0, "RIFX"},       // another container
        {8, "AVI "},       // another form
        {12, "LIST"},      // another chunk before the format
        {36, "LIST"},      // the data chunk not at 36
        {36, "DATA"},
    };
    for (const auto& d : damages)
    {
        unsigned char header[mu::WAVE_HEADER_SIZE];
        std::memcpy(header, good, sizeof(header));
        std::memcpy(header + d.m_iOffset, d.m_pszText, 4);
        // Four different values that no wave header here would yield, so an output set before the
        // refusal is noticed.
        int channels = -5, bytesPerSample = -6, sampleRate = -7;
        unsigned int dataSize = 99;
        EXPECT_FALSE(mu::GetWaveHeaderAttributes(header, channels, bytesPerSample, sampleRate, dataSize))
            << d.m_iOffset << " " << d.m_pszText;
        EXPECT_EQ(channels, -5);
        EXPECT_EQ(bytesPerSample, -6);
        EXPECT_EQ(sampleRate, -7);
        EXPECT_EQ(dataSize, 99u);
    }
}
} // namespace
