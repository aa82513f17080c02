/*
 * Converts integers and floats to and from byte sequences of a fixed order, and builds and reads
 * 44-byte WAVE headers with the same helpers. Values are assembled and split by shifts on single
 * bytes, so the results depend on neither the host's byte order nor the buffer's alignment. No
 * function checks its pointer or buffer size; the caller must supply as many bytes as the name or
 * header layout implies.
 */
#include "Runtime/BytePacking.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

// The casts below rely on these widths, for example when a 16-bit pattern becomes a negative short
// or a uint32_t is returned as unsigned int.
static_assert(sizeof(short) == 2, "short must be 16 bits");
static_assert(sizeof(int) == 4 && sizeof(unsigned int) == 4, "int must be 32 bits");
static_assert(sizeof(unsigned long long) == 8, "long long must be 64 bits");

namespace
{
inline const unsigned char* Bytes(const void* data)
{
    return static_cast<const unsigned char*>(data);
}

inline unsigned char* Bytes(void* data)
{
    return static_cast<unsigned char*>(data);
}

// The 24-bit field with the sign rule: bit 23 is extended when the value is read as signed.
inline int ThreeBytesValue(uint32_t field, bool isSigned)
{
    // The bytes FE FF FF in little-endian order form 0xFFFFFE, which reads as -2 when signed and
    // 16777214 when unsigned.
    if (isSigned && (field & 0x800000u) != 0)
        field |= 0xFF000000u;
    return static_cast<int>(field);
}

// Low 23 bits of the value and its sign in bit 23.
inline uint32_t ThreeBytesField(int value)
{
    // Values from -8388608 to 8388607 survive a round trip through a signed read: -1 becomes
    // 0xFFFFFF and is extended back to -1. Outside that range the higher bits are dropped.
    uint32_t field = static_cast<uint32_t>(value) & 0x7FFFFFu;
    if (value < 0)
        field |= 0x800000u;
    return field;
}

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. Not-a-number gives 0.
int RoundClamped(double value)
{
    if (value == 0 || std::isnan(value))
        return 0;
    double rounded = std::trunc(value > 0 ? value + 0.5 : value - 0.5);
    // The limits are tested before the cast because converting a double outside the int range is
    // undefined; infinities end up here too.
    if (rounded >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (rounded <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(rounded);
}
} // namespace

namespace mu
{
int TwoBytesToIntLE(const void* data)
{
    const unsigned char* p = Bytes(data);
    return p[0] | (p[1] << 8);
}

// Narrowing through uint16_t keeps the bit pattern, so FE FF is first 65534 and then -2.
short TwoBytesToShortLE(const void* data)
{
    return static_cast<short>(static_cast<uint16_t>(TwoBytesToIntLE(data)));
}

int TwoBytesToIntBE(const void* data)
{
    const unsigned char* p = Bytes(data);
    return (p[0] << 8) | p[1];
}

int ThreeBytesToIntLE(const void* data, bool isSigned)
{
    const unsigned char* p = Bytes(data);
    return ThreeBytesValue(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16), isSigned);
}

int ThreeBytesToIntBE(const void* data, bool isSigned)
{
    const unsigned char* p = Bytes(data);
    return ThreeBytesValue((uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]), isSigned);
}

// Each byte is widened to unsigned before shifting, since a top byte of 128 or more shifted by 24
// would not fit a signed int.
unsigned int FourBytesToIntLE(const void* data)
{
    const unsigned char* p = Bytes(data);
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

unsigned int FourBytesToIntBE(const void* data)
{
    const unsigned char* p = Bytes(data);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

unsigned long long EightBytesToIntLE(const void* data)
{
    const unsigned char* p = Bytes(data);
    unsigned long long value = 0;
    // Starts with the last byte, the most significant one in this order; each step moves the
    // earlier bytes up by eight bits.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

unsigned long long EightBytesToIntBE(const void* data)
{
    const unsigned char* p = Bytes(data);
    unsigned long long value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | p[i];
    return value;
}

// Decodes the IEEE 754 single-precision layout arithmetically. For 00 00 C0 3F the word is
// 0x3FC00000: exponent field 127 and fraction 4194304, so the result is (1 + 0.5) * 2^0 = 1.5.
float FloatFromFourBytesLE(const void* data)
{
    uint32_t word = FourBytesToIntLE(data);
    if (word == 0)
        return 0.0f;
    bool negative = (word & 0x80000000u) != 0;
    int exponent = static_cast<int>((word >> 23) & 0xFF);
    uint32_t fraction = word & 0x7FFFFFu;
    double magnitude;
    if (exponent == 0)
        magnitude = std::ldexp(static_cast<double>(fraction), -149); // zero or subnormal
    else if (exponent == 255)
        magnitude = fraction == 0 ? HUGE_VAL : NAN;
    else
        magnitude = std::ldexp(1.0 + fraction / 8388608.0, exponent - 127);
    // Every finite magnitude above has at most 24 significant bits and fits a float exactly.
    float result = static_cast<float>(magnitude);
    // The sign is applied last, so a word with only the sign bit set gives negative zero.
    return negative ? -result : result;
}

void IntToTwoBytesLE(unsigned int value, void* data)
{
    unsigned char* p = Bytes(data);
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
}

void IntToTwoBytesBE(unsigned int value, void* data)
{
    unsigned char* p = Bytes(data);
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value);
}

// Goes through uint16_t so that a negative value is written as its 16-bit pattern: -2 becomes FE
// FF.
void ShortToTwoBytesLE(short value, void* data)
{
    IntToTwoBytesLE(static_cast<uint16_t>(value), data);
}

void IntToThreeBytesLE(int value, void* data)
{
    uint32_t field = ThreeBytesField(value);
    unsigned char* p = Bytes(data);
    p[0] = static_cast<unsigned char>(field);
    p[1] = static_cast<unsigned char>(field >> 8);
    p[2] = static_cast<unsigned char>(field >> 16);
}

void IntToThreeBytesBE(int value, void* data)
{
    uint32_t field = ThreeBytesField(value);
    unsigned char* p = Bytes(data);
    p[0] = static_cast<unsigned char>(field >> 16);
    p[1] = static_cast<unsigned char>(field >> 8);
    p[2] = static_cast<unsigned char>(field);
}

void IntToFourBytesLE(unsigned int value, void* data)
{
    unsigned char* p = Bytes(data);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

void IntToFourBytesBE(unsigned int value, void* data)
{
    unsigned char* p = Bytes(data);
    // The lowest byte goes to the highest address, so 0x12345678 is stored as 12 34 56 78; the
    // little-endian version stores 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        p[3 - i] = static_cast<unsigned char>(value >> (8 * i));
}

void IntToEightBytesLE(unsigned long long value, void* data)
{
    unsigned char* p = Bytes(data);
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

void IntToEightBytesBE(unsigned long long value, void* data)
{
    unsigned char* p = Bytes(data);
    for (int i = 0; i < 8; ++i)
        p[7 - i] = static_cast<unsigned char>(value >> (8 * i));
}

// Inverse of FloatFromFourBytesLE for nonzero numbers. For -6.5 the magnitude is halved twice to
// 1.625, giving exponent field 129 and fraction 5242880, so the word is 0xC0D00000, stored as 00
// 00 D0 C0.
void FloatToFourBytesLE(float value, void* data)
{
    uint32_t word = 0;
    double magnitude = std::fabs(static_cast<double>(value));
    // Zero, negative zero and not-a-number are written as four zero bytes.
    if (magnitude > 0)
    {
        uint32_t sign = std::signbit(value) ? 0x80000000u : 0;
        // Infinity must be handled before scaling, because halving it never brings it below 2 and
        // the loop would not end.
        if (std::isinf(magnitude))
        {
            word = sign | 0x7F800000u;
        }
        else
        {
            int exponent = 0;
            // The two loops bring the magnitude into the range from 1 up to but not including 2.
            // Working in double keeps even the smallest float exact while it is scaled up.
            while (magnitude >= 2.0)
            {
                magnitude /= 2;
                ++exponent;
            }
            while (magnitude < 1.0)
            {
                magnitude *= 2;
                --exponent;
            }
            if (exponent >= -126)
            {
                // First 23 binary digits of the fraction, cut rather than rounded.
                uint32_t fraction = static_cast<uint32_t>((magnitude - 1.0) * 8388608.0);
                word = sign | (static_cast<uint32_t>(exponent + 127) << 23) | fraction;
            }
            else
            {
                // Below 2^-126: exponent field 0 and the value in units of 2^-149.
                uint32_t fraction = static_cast<uint32_t>(std::ldexp(magnitude, exponent + 149));
                word = sign | fraction;
            }
        }
    }
    IntToFourBytesLE(word, data);
}

int RoundToInt(double value)
{
    return RoundClamped(value);
}

int RoundToLong(double value)
{
    return RoundClamped(value);
}

// Gives the exponent of an exact power of two, so 8 gives 3. Any other value gives 0, as does 1,
// so a result of 0 alone does not show that the input was a power of two.
int Log2(unsigned long long value)
{
    if (value < 2 || (value & (value - 1)) != 0)
        return 0;
    int n = 0;
    while (value > 1)
    {
        value >>= 1;
        ++n;
    }
    return n;
}

bool IsPowerOfTwo(int value)
{
    return IsPowerOfTwo(static_cast<unsigned int>(value));
}

bool IsPowerOfTwo(unsigned int value)
{
    // Subtracting 1 flips the lowest set bit and those below it, so the AND is zero only when a
    // single bit was set: 8 & 7 is 0, but 6 & 5 is 4. Zero needs its own test.
    return value != 0 && (value & (value - 1)) == 0;
}

// Writes exactly 44 bytes. Stereo with 2 bytes per sample at 44100 Hz gives a block of 4 bytes,
// 176400 bytes per second and 16 bits per sample.
void SetWaveHeader(unsigned char* header, int channels, int bytesPerSample, int sampleRate,
                   unsigned int dataSize)
{
    uint32_t blockAlign = static_cast<uint32_t>(channels) * static_cast<uint32_t>(bytesPerSample);
    std::memcpy(header, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 on top of the sample data.
    IntToFourBytesLE(dataSize + 36, header + 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    IntToFourBytesLE(16, header + 16);
    IntToTwoBytesLE(1, header + 20);
    IntToTwoBytesLE(static_cast<unsigned char>(channels), header + 22);
    IntToFourBytesLE(static_cast<uint32_t>(sampleRate), header + 24);
    IntToFourBytesLE(blockAlign * static_cast<uint32_t>(sampleRate), header + 28);
    IntToTwoBytesLE(static_cast<unsigned char>(blockAlign), header + 32);
    IntToTwoBytesLE(static_cast<unsigned char>(static_cast<uint32_t>(bytesPerSample) * 8), header + 34);
    std::memcpy(header + 36, "data", 4);
    IntToFourBytesLE(dataSize, header + 40);
}

// Accepts only the layout SetWaveHeader writes, with the "data" tag at offset 36; a file with
// another chunk before it is refused. On false the outputs are untouched.
bool GetWaveHeaderAttributes(const unsigned char* header, int& channels, int& bytesPerSample,
                             int& sampleRate, unsigned int& dataSize)
{
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVEfmt ", 8) != 0 ||
        std::memcmp(header + 36, "data", 4) != 0)
        return false;
    // Channels and bits per sample are taken from the low byte of their two-byte fields, matching
    // the single byte SetWaveHeader puts there.
    channels = header[22];
    sampleRate = static_cast<int>(FourBytesToIntLE(header + 24));
    bytesPerSample = header[34] / 8;
    dataSize = FourBytesToIntLE(header + 40);
    return true;
}
} // namespace mu
