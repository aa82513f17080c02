/*
 * Computes SHA-1 over input that arrives in pieces. SHA1Reset starts a context, SHA1Input counts
 * the bits, hashes whole 64-byte blocks through ProcessBlock and keeps the rest in Message_Block,
 * SHA1Result pads and finishes, and SHA1GetDigest writes the bytes out. A full block is hashed at
 * once, so Message_Block_Index stays between 0 and 63 from one SHA1Input call to the next.
 * SHA1Input returns nothing; its failures show up as 0 from SHA1Result.
 */
#include "sha1.h"

#include <cstring>

namespace
{

// bits must be 1 to 31, because 0 would shift right by the full width of 32, which is undefined.
inline std::uint32_t Rotl(std::uint32_t value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}

inline std::uint32_t LoadBigEndian(const std::uint8_t* p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// One 64-byte block into the five hash words. The message schedule is kept in a ring of 16
// words; the rounds are unrolled five at a time so that the variables rotate by name.
void ProcessBlock(std::uint32_t* h, const std::uint8_t* block)
{
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i)
        w[i] = LoadBigEndian(block + 4 * i);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];

// Ring offsets 13, 8, 2 and 0 are the words 3, 8, 14 and 16 back: SHA1_W(16) combines w[13], w[8],
// w[2] and w[0], then overwrites w[0]. It has a side effect, so each step must evaluate it once,
// in round order.
#define SHA1_W(i) (w[(i) & 15] = Rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
#define SHA1_STEP(f, k, v, a, b, c, d, e) \
    e += Rotl(a, 5) + (f) + (k) + (v);    \
    b = Rotl(b, 30);
// Picks the bit of c where b is 1 and the bit of d where b is 0.
#define F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define F2(b, c, d) ((b) ^ (c) ^ (d))
#define F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
#define ROUND5(F, K, i, W)                          \
    SHA1_STEP(F(b, c, d), K, W(i), a, b, c, d, e)   \
    SHA1_STEP(F(a, b, c), K, W(i + 1), e, a, b, c, d) \
    SHA1_STEP(F(e, a, b), K, W(i + 2), d, e, a, b, c) \
    SHA1_STEP(F(d, e, a), K, W(i + 3), c, d, e, a, b) \
    SHA1_STEP(F(c, d, e), K, W(i + 4), b, c, d, e, a)
#define W0(i) w[i]

    const std::uint32_t K1 = 0x5A827999, K2 = 0x6ED9EBA1, K3 = 0x8F1BBCDC, K4 = 0xCA62C1D6;
    // Rounds 0 to 15 use the words as loaded and round 16 derives the first new one, so rounds 15
    // to 19 are written out singly.
    ROUND5(F1, K1, 0, W0)
    ROUND5(F1, K1, 5, W0)
    ROUND5(F1, K1, 10, W0)
    SHA1_STEP(F1(b, c, d), K1, w[15], a, b, c, d, e)
    SHA1_STEP(F1(a, b, c), K1, SHA1_W(16), e, a, b, c, d)
    SHA1_STEP(F1(e, a, b), K1, SHA1_W(17), d, e, a, b, c)
    SHA1_STEP(F1(d, e, a), K1, SHA1_W(18), c, d, e, a, b)
    SHA1_STEP(F1(c, d, e), K1, SHA1_W(19), b, c, d, e, a)
    ROUND5(F2, K2, 20, SHA1_W)
    ROUND5(F2, K2, 25, SHA1_W)
    ROUND5(F2, K2, 30, SHA1_W)
    ROUND5(F2, K2, 35, SHA1_W)
    ROUND5(F3, K3, 40, SHA1_W)
    ROUND5(F3, K3, 45, SHA1_W)
    ROUND5(F3, K3, 50, SHA1_W)
    ROUND5(F3, K3, 55, SHA1_W)
    ROUND5(F2, K4, 60, SHA1_W)
    ROUND5(F2, K4, 65, SHA1_W)
    ROUND5(F2, K4, 70, SHA1_W)
    ROUND5(F2, K4, 75, SHA1_W)

#undef W0
#undef ROUND5
#undef F3
#undef F2
#undef F1
#undef SHA1_STEP
#undef SHA1_W

    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

// Adds bytes to the message length; false when it passes 2^64 - 1 bits.
bool AddLength(SHA1Context* context, unsigned int bytes)
{
    std::uint64_t bits = (static_cast<std::uint64_t>(context->Length_High) << 32) | context->Length_Low;
    std::uint64_t added = static_cast<std::uint64_t>(bytes) << 3;
    // The unsigned sum wraps on overflow and then comes out smaller than bits; the stored length
    // is left unchanged.
    if (bits + added < bits)
        return false;
    bits += added;
    context->Length_Low = static_cast<std::uint32_t>(bits);
    context->Length_High = static_cast<std::uint32_t>(bits >> 32);
    return true;
}

} // namespace

void SHA1Reset(SHA1Context* context)
{
    std::memset(context, 0, sizeof(*context));
    context->Intermediate_Hash[0] = 0x67452301;
    context->Intermediate_Hash[1] = 0xEFCDAB89;
    context->Intermediate_Hash[2] = 0x98BADCFE;
    context->Intermediate_Hash[3] = 0x10325476;
    context->Intermediate_Hash[4] = 0xC3D2E1F0;
}

void SHA1Input(SHA1Context* context, const std::uint8_t* message, unsigned int length)
{
    if (length == 0 || !context || !message)
        return;
    // The hash words already include the padding, so more input could no longer give a valid
    // digest.
    if (context->Computed)
    {
        context->Corrupted = 1;
        return;
    }
    if (context->Corrupted)
        return;
    if (!AddLength(context, length))
    {
        context->Corrupted = 1;
        return;
    }
    // Top up a partial block first, then whole blocks straight from the input.
    if (context->Message_Block_Index > 0)
    {
        // With index 60 and 100 new bytes, 4 complete the block, 64 are hashed directly and 32
        // remain buffered.
        unsigned int room = 64 - context->Message_Block_Index;
        unsigned int take = length < room ? length : room;
        std::memcpy(context->Message_Block + context->Message_Block_Index, message, take);
        context->Message_Block_Index += take;
        message += take;
        length -= take;
        if (context->Message_Block_Index < 64)
            return;
        SHA1ProcessMessageBlock(context);
    }
    while (length >= 64)
    {
        ProcessBlock(context->Intermediate_Hash, message);
        message += 64;
        length -= 64;
    }
    if (length > 0)
    {
        std::memcpy(context->Message_Block, message, length);
        context->Message_Block_Index = static_cast<int>(length);
    }
}

void SHA1ProcessMessageBlock(SHA1Context* context)
{
    ProcessBlock(context->Intermediate_Hash, context->Message_Block);
    context->Message_Block_Index = 0;
}

void SHA1PadMessage(SHA1Context* context)
{
    context->Message_Block[context->Message_Block_Index++] = 0x80;
    // The length needs the last 8 bytes. A 55-byte message ends at index 56 and fits one block; a
    // 56-byte one reaches 57 and takes a second.
    if (context->Message_Block_Index > 56)
    {
        std::memset(context->Message_Block + context->Message_Block_Index, 0, 64 - context->Message_Block_Index);
        SHA1ProcessMessageBlock(context);
    }
    std::memset(context->Message_Block + context->Message_Block_Index, 0, 56 - context->Message_Block_Index);
    for (int i = 0; i < 4; ++i)
    {
        context->Message_Block[56 + i] = static_cast<std::uint8_t>(context->Length_High >> (24 - 8 * i));
        context->Message_Block[60 + i] = static_cast<std::uint8_t>(context->Length_Low >> (24 - 8 * i));
    }
    SHA1ProcessMessageBlock(context);
}

int SHA1Result(SHA1Context* context)
{
    if (!context || context->Corrupted)
        return 0;
    // Padding changes the hash, so a repeated call must skip it and just return 1.
    if (!context->Computed)
    {
        SHA1PadMessage(context);
        std::memset(context->Message_Block, 0, sizeof(context->Message_Block));
        context->Computed = 1;
    }
    return 1;
}

void SHA1GetDigest(const SHA1Context* context, std::uint8_t digest[SHA1HashSize])
{
    // For i = 5 this takes word 1 shifted right by 16, its second highest byte.
    for (int i = 0; i < SHA1HashSize; ++i)
        digest[i] = static_cast<std::uint8_t>(context->Intermediate_Hash[i >> 2] >> (8 * (3 - (i & 3))));
}
