/*
 * Computes MD5 digests, either in one call or piece by piece through CMD5Hash, which wraps the
 * same three steps. MD5Init sets the state, MD5Update counts bits and cuts the input into 64-byte
 * blocks, and MD5Final pads the message by feeding MD5Update once more. Each full block is decoded
 * to 16 words and mixed into the four chaining words by Transform. The hex and wide-string forms
 * are layers over the raw one-shot digest.
 */
#include "Runtime/MD5Hash.h"

#include <cstring>

namespace
{
const std::uint32_t kInitialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// One 0x80 byte, then zeros. The longest padding MD5Final asks for is 64 bytes (index 56 gives 120
// - 56), so the array is just long enough.
const unsigned char kPadding[64] = {0x80};

// n must lie in 1..31, because a shift of a 32-bit value by 32 is undefined; the steps use 4 to
// 23.
inline std::uint32_t RotateLeft(std::uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Bitwise choice: where a bit of x is set the result takes y's bit, elsewhere z's. G makes the
// same kind of choice with z as the selector.
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & z) | (y & ~z); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

// Expands to two statements, so it cannot be the body of an unbraced if. Only the first register
// changes; callers rotate the register names from step to step instead of moving values.
#define MD5_STEP(f, a, b, c, d, x, s, ac) \
    (a) += f((b), (c), (d)) + (x) + std::uint32_t(ac); \
    (a) = RotateLeft((a), (s)) + (b)

// Assembles the words byte by byte, so the result does not depend on host byte order or alignment:
// 01 02 03 04 becomes 0x04030201. The casts come before the shifts because a promoted signed int
// could overflow at << 24.
void DecodeBlock(const unsigned char* bytes, unsigned int* words)
{
    for (int i = 0; i < 16; i++)
        words[i] = std::uint32_t(bytes[4 * i]) | (std::uint32_t(bytes[4 * i + 1]) << 8) |
                   (std::uint32_t(bytes[4 * i + 2]) << 16) | (std::uint32_t(bytes[4 * i + 3]) << 24);
}

// Inverse of DecodeBlock for count words; bytes must have room for 4 * count.
void EncodeWords(const std::uint32_t* words, int count, unsigned char* bytes)
{
    for (int i = 0; i < count; i++)
    {
        bytes[4 * i] = static_cast<unsigned char>(words[i]);
        bytes[4 * i + 1] = static_cast<unsigned char>(words[i] >> 8);
        bytes[4 * i + 2] = static_cast<unsigned char>(words[i] >> 16);
        bytes[4 * i + 3] = static_cast<unsigned char>(words[i] >> 24);
    }
}

void TransformBytes(std::uint32_t* state, const unsigned char* block)
{
    unsigned int words[16];
    DecodeBlock(block, words);
    mu::Transform(state, words);
}
} // namespace

namespace mu
{
void MD5Init(MD5_CTX* context)
{
    std::memset(context, 0, sizeof(*context));
    std::memcpy(context->m_uiState, kInitialState, sizeof(kInitialState));
}

void MD5Update(MD5_CTX* context, const unsigned char* data, unsigned int length)
{
    if (length == 0)
        return;
    // The low bit count also tells how full the buffer is: bits / 8 modulo 64. It must be read
    // before the count is advanced.
    unsigned int index = (context->m_uiBitCount[0] >> 3) & 0x3F;
    std::uint32_t bitsLow = std::uint32_t(length) << 3;
    context->m_uiBitCount[0] += bitsLow;
    // An unsigned sum smaller than its addend has wrapped, so a carry goes into the high word.
    if (context->m_uiBitCount[0] < bitsLow)
        context->m_uiBitCount[1]++;
    // These are the three bits that the shift by 3 pushed out: a length of 0x20000000 adds 0 to
    // the low word and 1 here.
    context->m_uiBitCount[1] += std::uint32_t(length) >> 29;

    unsigned int room = 64 - index;
    unsigned int done = 0;
    // With 10 bytes buffered and 150 arriving, room is 54: those complete the buffered block, one
    // block of 64 is taken straight from data, and the last 32 go to the start of the buffer.
    if (length >= room)
    {
        std::memcpy(&context->m_ucBuffer[index], data, room);
        TransformBytes(context->m_uiState, context->m_ucBuffer);
        for (done = room; length - done >= 64; done += 64)
            TransformBytes(context->m_uiState, data + done);
        index = 0;
    }
    // Fewer than 64 bytes are left here. When no block was completed, done is 0 and index still
    // points behind the earlier bytes, so the new ones are appended.
    std::memcpy(&context->m_ucBuffer[index], data + done, length - done);
}

void MD5Final(unsigned char* digest, MD5_CTX* context)
{
    // The length must be saved before padding, since the MD5Update calls below advance the bit
    // count too.
    unsigned char bits[8];
    EncodeWords(context->m_uiBitCount, 2, bits);
    unsigned int index = (context->m_uiBitCount[0] >> 3) & 0x3F;
    // Pads to 56 modulo 64, leaving 8 bytes for the length. With 3 bytes buffered it adds 53 (3 +
    // 53 + 8 = 64); with 60 it adds 60 and spills into a second block (60 + 60 + 8 = 128). At
    // least one byte is added, so the 0x80 marker is present.
    unsigned int padLength = index < 56 ? 56 - index : 120 - index;
    MD5Update(context, kPadding, padLength);
    MD5Update(context, bits, 8);
    EncodeWords(context->m_uiState, 4, context->m_ucDigest);
    std::memcpy(digest, context->m_ucDigest, 16);
}

// Works on copies of the chaining words and leaves x unchanged. The order of the steps, their
// shifts and their constants are fixed by MD5; altering one changes every digest.
void Transform(unsigned int* state, unsigned int* x)
{
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // Round 1
    MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
    MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
    MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
    MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
    MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
    MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
    MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
    MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
    MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
    MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
    MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
    MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
    MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
    MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
    MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
    MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

    // Round 2
    MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
    // The word index advances by 5 modulo 16 in this round, starting at 1: 1, 6, 11, 0, 5 and so
    // on.
    MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
    MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
    MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
    MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
    MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
    MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
    MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
    MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
    MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
    MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
    MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
    MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
    MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

    // Round 3
    MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
    // Here the index advances by 3 modulo 16 from 5: 5, 8, 11, 14, 1.
    MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
    MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
    MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
    MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
    MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
    MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
    MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
    MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
    MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
    MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
    MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
    MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

    // Round 4
    MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
    // Here the index advances by 7 modulo 16 from 0: 0, 7, 14, 5, 12.
    MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
    MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
    MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
    MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
    MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
    MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
    MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
    MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
    MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
    MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
    MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

    // Adding to the old state, rather than replacing it, chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void GetMD5Hash(const void* data, unsigned int length, unsigned char* digest)
{
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, static_cast<const unsigned char*>(data), length);
    MD5Final(digest, &context);
}

void GetMD5Hash(const void* data, unsigned int length, ELetterCase letterCase, std::string& hex)
{
    unsigned char digest[16];
    GetMD5Hash(data, length, digest);
    BufferToHex(digest, 16, letterCase, hex);
}

void GetMD5Hash(const std::wstring& text, ELetterCase letterCase, std::string& hex)
{
    std::string utf8;
    ConvertString(text.data(), int(text.size()), utf8);
    GetMD5Hash(utf8.data(), static_cast<unsigned int>(utf8.size()), letterCase, hex);
}

void GetMD5Hash(const std::wstring& text, ELetterCase letterCase, std::wstring& hex)
{
    std::string narrow;
    GetMD5Hash(text, letterCase, narrow);
    // Hex digits are plain ASCII, so widening each char gives the right wide character.
    hex.assign(narrow.begin(), narrow.end());
}
} // namespace mu

// The context is owned by this object alone; copying is disabled, so the destructor deletes it
// once.
CMD5Hash::CMD5Hash() : m_pmcContext(new mu::MD5_CTX)
{
    mu::MD5Init(m_pmcContext);
}

CMD5Hash::~CMD5Hash()
{
    delete m_pmcContext;
}

void CMD5Hash::Update(const void* data, unsigned int length)
{
    mu::MD5Update(m_pmcContext, static_cast<const unsigned char*>(data), length);
}

// The context is not started anew here, so another message needs another object.
void CMD5Hash::Final(void* digest)
{
    mu::MD5Final(static_cast<unsigned char*>(digest), m_pmcContext);
}
