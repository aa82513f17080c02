/*
 * Checks the MD5 code against published digests, against the md5sum tool and against itself when
 * the same bytes arrive in pieces of different sizes. One helper digests a string in a single
 * call, the other drives a CMD5Hash object through Update calls and one Final, and both return hex
 * text so that results compare directly. Further tests cover the letter case of the hex form and
 * wide strings, which have to be digested as their UTF-8 bytes.
 */
#include "Runtime/MD5Hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Runtime/DigestToolSupport.h"
#include "Runtime/FileTestSupport.h"

namespace
{
std::string Md5Hex(const std::string& bytes, mu::ELetterCase letterCase = mu::LC_LOWER)
{
    std::string hex;
    mu::GetMD5Hash(bytes.data(), static_cast<unsigned int>(bytes.size()), letterCase, hex);
    return hex;
}

// The piece size must not be zero, or the loop would never advance. For empty input Update is not
// called at all, so Final has to give the digest of no bytes from a fresh object.
std::string Md5HexInPieces(const std::string& bytes, size_t piece)
{
    CMD5Hash hash;
    for (size_t done = 0; done < bytes.size(); done += piece)
    {
        // The last piece is whatever remains: a million bytes in pieces of 4096 end with one of
        // 576.
        size_t count = bytes.size() - done < piece ? bytes.size() - done : piece;
        hash.Update(bytes.data() + done, static_cast<unsigned int>(count));
    }
    unsigned char digest[16];
    hash.Final(digest);
    std::string hex;
    mu::BufferToHex(digest, 16, mu::LC_LOWER, hex);
    return hex;
}

TEST(MD5Hash, RFC1321TestSuite)
{
    struct SCase
    {
        const char* m_pszInput;
        const char* m_pszDigest;
    };
    const SCase cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Md5Hex(c.m_pszInput), c.m_pszDigest) << '"' << c.m_pszInput << '"';
        EXPECT_EQ(Md5HexInPieces(c.m_pszInput, 1), c.m_pszDigest) << '"' << c.m_pszInput << '"';
    }
}

TEST(MD5Hash, LetterCaseOfHexForms)
{
    EXPECT_EQ(Md5Hex("", mu::LC_UPPER), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(Md5Hex("", mu::LC_LOWER), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5Hex("abc", mu::LC_UPPER), "900150983CD24FB0D6963F7D28E17F72");
    // Any value other than upper-case gives lower-case digits.
    EXPECT_EQ(Md5Hex("abc", static_cast<mu::ELetterCase>(0)), "900150983cd24fb0d6963f7d28e17f72");

    unsigned char digest[16];
    mu::GetMD5Hash("abc", 3, digest);
    const unsigned char expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                        0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(std::memcmp(digest, expected, 16), 0);
}

TEST(MD5Hash, IncrementalFeedingMatchesOneShot)
{
    CMD5Hash hash;
    hash.Update("a", 1);
    // An empty update between two others must leave the running state as it is.
    hash.Update("", 0);
    hash.Update("bc", 2);
    unsigned char digest[16];
    hash.Final(digest);
    std::string hex;
    mu::BufferToHex(digest, 16, mu::LC_LOWER, hex);
    EXPECT_EQ(hex, "900150983cd24fb0d6963f7d28e17f72");

    const std::string million(1000000, 'a');
    const char* expected = "7707d6ae4e027c70eea2a935c2296f21";
    EXPECT_EQ(Md5Hex(million), expected);
    EXPECT_EQ(Md5HexInPieces(million, 1), expected);
    EXPECT_EQ(Md5HexInPieces(million, 4096), expected);
    // Pieces of 63 are one byte short of a block, so the block boundary falls at a different place
    // in successive pieces.
    EXPECT_EQ(Md5HexInPieces(million, 63), expected);
}

// Lengths around the padding boundaries and pieces that straddle the 64-byte blocks,
// checked against the host's md5sum.
TEST(MD5Hash, AgreesWithMd5sum)
{
    REQUIRE_TOOL("md5sum", "coreutils");
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    // Padding adds one marker byte and an 8-byte length: 55 bytes fill one 64-byte block exactly
    // (55 + 1 + 8), while 56 spill into a second. The same step recurs at 119 and 120.
    const size_t sizes[] = {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000, 3 * 1024 * 1024 + 17};
    for (size_t size : sizes)
    {
        std::string bytes = digesttest::PseudoRandomBytes(size, static_cast<unsigned int>(size));
        ASSERT_TRUE(folder.WriteFile("data.bin", bytes));
        std::string reference = digesttest::RunDigestTool("md5sum", folder.Path("data.bin"));
        // Stops here if the tool gave no 32-digit digest, so that a failed run is not reported as
        // a wrong hash.
        ASSERT_EQ(reference.size(), 32u) << "md5sum did not run";
        EXPECT_EQ(Md5Hex(bytes), reference) << size << " bytes";
        EXPECT_EQ(Md5HexInPieces(bytes, 7), reference) << size << " bytes in pieces of 7";
        EXPECT_EQ(Md5HexInPieces(bytes, 65), reference) << size << " bytes in pieces of 65";
    }
}

TEST(MD5Hash, WideTextIsDigestedAsUtf8)
{
    // The bytes are spelled out so that the expected digest does not depend on the conversion
    // under test; U+00E9 becomes C3 A9 in UTF-8.
    const unsigned char utf8[] = {'c', 'a', 'f', 0xC3, 0xA9};
    std::string expected;
    mu::GetMD5Hash(utf8, sizeof(utf8), mu::LC_UPPER, expected);

    std::string narrow;
    mu::GetMD5Hash(std::wstring(L"caf\u00e9"), mu::LC_UPPER, narrow);
    EXPECT_EQ(narrow, expected);

    std::wstring wide;
    mu::GetMD5Hash(std::wstring(L"caf\u00e9"), mu::LC_UPPER, wide);
    // Hex digits are ASCII, so widening them one by one gives the expected wide text.
    EXPECT_EQ(wide, std::wstring(expected.begin(), expected.end()));

    mu::GetMD5Hash(std::wstring(L"abc"), mu::LC_LOWER, wide);
    EXPECT_EQ(wide, L"900150983cd24fb0d6963f7d28e17f72");

    // A character beyond the basic plane takes its four UTF-8 bytes.
    const unsigned char four[] = {0xF0, 0x9F, 0x98, 0x80};
    mu::GetMD5Hash(four, sizeof(four), mu::LC_LOWER, expected);
    // One element holds the whole code point, which needs a 32-bit wchar_t; a 16-bit one would cut
    // it to 0xF600.
    mu::GetMD5Hash(std::wstring(1, static_cast<wchar_t>(0x1F600)), mu::LC_LOWER, narrow);
    EXPECT_EQ(narrow, expected);
}
} // namespace
