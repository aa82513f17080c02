/*
 * Checks the SHA-1 functions against known digests, with each message fed in pieces of several
 * sizes, and then their behaviour on empty input and on input after the result. Each run follows
 * the order SHA1Reset, SHA1Input, SHA1Result, and only then is the digest read and turned into
 * text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "pegwit/sha1.h"

namespace
{

// Call it after SHA1Result has returned 1. Upper case and two characters per byte match the
// expected strings.
std::string Digest(SHA1Context& context)
{
    std::uint8_t digest[SHA1HashSize];
    SHA1GetDigest(&context, digest);
    std::string text;
    char hex[3];
    for (std::uint8_t byte : digest)
    {
        std::snprintf(hex, sizeof(hex), "%02X", byte);
        text += hex;
    }
    return text;
}

} // namespace

// The test vectors of RFC 3174, fed in pieces of every size so that partial and whole blocks
// meet at every position.
TEST(SHA1, RFC3174Vectors)
{
    struct SCase
    {
        std::string m_strInput;
        long m_lRepeat;
        const char* m_szDigest;
    };
    // The second message has 56 bytes, so the padding byte and the 8-byte length no longer fit
    // into its 64-byte block and a second one is needed. The last one has 640 bytes, exactly ten
    // blocks, so its padding fills a block of its own.
    const SCase cases[] = {
        {"abc", 1, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {"a", 1000000, "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
        {"0123456701234567012345670123456701234567012345670123456701234567", 10,
         "DEA356A2CDDD90C7A7ECEDC5EBB563934F460452"},
    };
    for (const SCase& c : cases)
    {
        std::string message;
        for (long i = 0; i < c.m_lRepeat; ++i)
            message += c.m_strInput;
        // 63 and 65 shift the piece boundary by one byte per block, 64 keeps it aligned, and 1000
        // spans several blocks in one call.
        for (unsigned int piece : {1u, 3u, 63u, 64u, 65u, 1000u})
        {
            SHA1Context context;
            SHA1Reset(&context);
            for (size_t at = 0; at < message.size(); at += piece)
            {
                // The last piece may be shorter: 56 bytes in pieces of 3 end with one of 2.
                unsigned int length = static_cast<unsigned int>(std::min<size_t>(piece, message.size() - at));
                SHA1Input(&context, reinterpret_cast<const std::uint8_t*>(message.data() + at), length);
            }
            ASSERT_EQ(1, SHA1Result(&context));
            EXPECT_EQ(c.m_szDigest, Digest(context)) << c.m_strInput << " x" << c.m_lRepeat << " in " << piece;
        }
    }
}

TEST(SHA1, EmptyInputAndInputAfterTheResult)
{
    SHA1Context context;
    SHA1Reset(&context);
    SHA1Input(&context, reinterpret_cast<const std::uint8_t*>("x"), 0);
    ASSERT_EQ(1, SHA1Result(&context));
    EXPECT_EQ("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", Digest(context));
    // A second result pads nothing more.
    ASSERT_EQ(1, SHA1Result(&context));
    EXPECT_EQ("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", Digest(context));
    // Input after the digest corrupts the context.
    SHA1Input(&context, reinterpret_cast<const std::uint8_t*>("x"), 1);
    EXPECT_EQ(0, SHA1Result(&context));
}
