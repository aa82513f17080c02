/*
 * Checks the SHA-1 functions of mu against known digests, against the sha1sum command and for wide
 * text. Sha1Hex wraps the overload that gives an uppercase hex string; the raw 20-byte form and
 * the two wide-text forms are called directly. For sha1sum the same bytes go through a file in a
 * scratch folder, and the digest is lowered before the two are compared.
 */
#include "Runtime/SHA1Hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Runtime/DigestToolSupport.h"
#include "Runtime/FileTestSupport.h"

namespace
{
std::string Sha1Hex(const std::string& bytes)
{
    std::string hex;
    mu::GetSha1Hash(bytes.data(), static_cast<unsigned int>(bytes.size()), hex);
    return hex;
}

TEST(SHA1Hash, FIPS180Vectors)
{
    struct SCase
    {
        std::string m_sInput;
        const char* m_pszDigest;
    };
    const SCase cases[] = {
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
        // The WebSocket handshake example of RFC 6455 (key + GUID).
        {"dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
         "B37A4F2CC0624F1690F64606CF385945B2BEC4EA"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sha1Hex(c.m_sInput), c.m_pszDigest) << c.m_sInput.substr(0, 64);

    unsigned char digest[20];
    mu::GetSha1Hash("abc", 3, digest);
    const unsigned char expected[20] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                                        0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
    EXPECT_EQ(std::memcmp(digest, expected, 20), 0);
}

TEST(SHA1Hash, AgreesWithSha1sum)
{
    REQUIRE_TOOL("sha1sum", "coreutils");
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    // SHA-1 pads with one 0x80 byte and an 8-byte length up to a multiple of 64: 55 + 1 + 8 = 64
    // still fills one block, while 56 needs a second. The last size ends 3 bytes into a block.
    const size_t sizes[] = {1, 55, 56, 64, 65, 4096, 2 * 1024 * 1024 + 3};
    for (size_t size : sizes)
    {
        std::string bytes = digesttest::PseudoRandomBytes(size, static_cast<unsigned int>(size) * 7u);
        ASSERT_TRUE(folder.WriteFile("data.bin", bytes));
        std::string reference = digesttest::RunDigestTool("sha1sum", folder.Path("data.bin"));
        ASSERT_EQ(reference.size(), 40u) << "sha1sum did not run";
        EXPECT_EQ(digesttest::ToLower(Sha1Hex(bytes)), reference) << size << " bytes";
    }
}

TEST(SHA1Hash, WideTextIsDigestedAsUtf8)
{
    // U+00E9 is C3 A9 in UTF-8. The array has no terminator, so sizeof gives exactly the 3 bytes
    // to hash.
    const unsigned char utf8[] = {0xC3, 0xA9, '!'};
    std::string expected;
    mu::GetSha1Hash(utf8, sizeof(utf8), expected);

    std::string narrow;
    mu::GetSha1Hash(std::wstring(L"\u00e9!"), narrow);
    EXPECT_EQ(narrow, expected);

    std::wstring wide;
    mu::GetSha1Hash(std::wstring(L"\u00e9!"), wide);
    EXPECT_EQ(wide, std::wstring(expected.begin(), expected.end()));

    // The string still holds the previous digest, so this also shows that a call replaces its
    // content.
    mu::GetSha1Hash(std::wstring(L"abc"), wide);
    EXPECT_EQ(wide, L"A9993E364706816ABA3E25717850C26C9CD0D89D");
}
} // namespace
