#pragma once

// Fixed-width reading and writing of multi-byte fields in an explicit byte order, at
// addresses of any alignment and independent of the host's byte order; a few numeric
// helpers; the 44-byte PCM WAVE header.

namespace mu
{
// Reading.
int TwoBytesToIntLE(const void* data);     // 0..65535
short TwoBytesToShortLE(const void* data); // signed
int TwoBytesToIntBE(const void* data);     // 0..65535
// With isSigned, bit 23 is the sign and is extended into bits 24..31.
int ThreeBytesToIntLE(const void* data, bool isSigned);
int ThreeBytesToIntBE(const void* data, bool isSigned);
unsigned int FourBytesToIntLE(const void* data);
unsigned int FourBytesToIntBE(const void* data);
unsigned long long EightBytesToIntLE(const void* data);
unsigned long long EightBytesToIntBE(const void* data);
float FloatFromFourBytesLE(const void* data);

// Writing.
void IntToTwoBytesLE(unsigned int value, void* data); // low 16 bits
void IntToTwoBytesBE(unsigned int value, void* data);
void ShortToTwoBytesLE(short value, void* data);
// The low 23 bits and the value's sign in bit 23: a value beyond the 24-bit range keeps
// its sign instead of wrapping.
void IntToThreeBytesLE(int value, void* data);
void IntToThreeBytesBE(int value, void* data);
void IntToFourBytesLE(unsigned int value, void* data);
void IntToFourBytesBE(unsigned int value, void* data);
void IntToEightBytesLE(unsigned long long value, void* data);
void IntToEightBytesBE(unsigned long long value, void* data);
// IEEE 754 single precision, little-endian, computed arithmetically.
void FloatToFourBytesLE(float value, void* data);

// Halves round away from zero; results beyond the int range are clamped, NaN gives 0.
int RoundToInt(double value);
int RoundToLong(double value);
// n for a value of exactly 2^n with n >= 1, otherwise 0.
int Log2(unsigned long long value);
bool IsPowerOfTwo(int value);
bool IsPowerOfTwo(unsigned int value);

// PCM WAVE header: "RIFF", one "fmt " chunk and the head of the "data" chunk.
const int WAVE_HEADER_SIZE = 44;
void SetWaveHeader(unsigned char* header, int channels, int bytesPerSample, int sampleRate,
                   unsigned int dataSize);
// False, with the outputs untouched, unless the header has the canonical layout.
bool GetWaveHeaderAttributes(const unsigned char* header, int& channels, int& bytesPerSample,
                             int& sampleRate, unsigned int& dataSize);
} // namespace mu
