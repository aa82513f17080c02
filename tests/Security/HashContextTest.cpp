/*
 * Checks a keyed hash context against published HMAC answers for MD5 and SHA-1. The parameterised
 * test feeds each vector through Init, SetKey, Update and Digest in that order, then goes on
 * without a new SetKey to show that Digest leaves the context keyed for another message. The
 * remaining tests cover output lengths below and above the digest size, assignment between
 * contexts that use different hashes, and calls on a context that was never given a hash.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <nettle/md5.h>
#include <nettle/sha1.h>

#include "HexBytes.h"
#include "Security/HashContext.h"

namespace
{

struct SHMACVector
{
    const char* name;
    // Points at nettle's own static descriptor, so copies of the vector stay valid.
    const nettle_hash* hash;
    std::string key;
    std::string data;
    const char* digest;
};

// RFC 2202 test cases 1, 2, 3 and 6 for HMAC-MD5 and HMAC-SHA-1.
std::vector<SHMACVector> RFC2202()
{
    // With the 80-byte key, longer than the 64-byte block of both hashes, HMAC has to hash the key
    // down before using it.
    const std::string longKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";
    return {
        {"md5_1", &nettle_md5, std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"md5_2", &nettle_md5, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {"md5_3", &nettle_md5, std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {"md5_6", &nettle_md5, std::string(80, '\xaa'), longKeyText, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"sha1_1", &nettle_sha1, std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"sha1_2", &nettle_sha1, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"sha1_3", &nettle_sha1, std::string(20, '\xaa'), std::string(50, '\xdd'),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"sha1_6", &nettle_sha1, std::string(80, '\xaa'), longKeyText, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
}

// Gives a view into the string without copying, so the string must outlive the pointer.
const std::uint8_t* Bytes(const std::string& s)
{
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

class HMACVectorTest : public ::testing::TestWithParam<SHMACVector>
{
};

TEST_P(HMACVectorTest, DigestMatchesAndContextIsReusable)
{
    const SHMACVector& v = GetParam();
    SHashContext hc;
    hc.Init(v.hash);
    hc.SetKey(static_cast<int>(v.key.size()), v.key.data());
    // Sized for SHA-1's 20 bytes, the larger of the two digests; MD5 fills only 16.
    std::uint8_t out[20];
    const int size = static_cast<int>(v.hash->digest_size);
    // Fed in two pieces.
    const int half = static_cast<int>(v.data.size() / 2);
    hc.Update(half, Bytes(v.data));
    // Taking the remainder by subtraction keeps an odd length whole; "Hi There" splits into 4 and
    // 4.
    hc.Update(static_cast<int>(v.data.size()) - half, Bytes(v.data) + half);
    hc.Digest(size, out);
    EXPECT_EQ(v.digest, ToHex(out, size));

    // Ready for the next message with the same key.
    hc.Update(static_cast<int>(v.data.size()), Bytes(v.data));
    hc.Digest(size, out);
    EXPECT_EQ(v.digest, ToHex(out, size));

    // A copy of the keyed context gives the same answer and leaves the original alone.
    SHashContext copy(hc);
    copy.Update(static_cast<int>(v.data.size()), Bytes(v.data));
    copy.Digest(size, out);
    EXPECT_EQ(v.digest, ToHex(out, size));
}

// The vector names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(RFC2202, HMACVectorTest, ::testing::ValuesIn(RFC2202()),
                         [](const ::testing::TestParamInfo<SHMACVector>& info) { return info.param.name; });

TEST(HashContextTest, ShortDigestIsPrefix)
{
    // RFC 2202 HMAC-SHA-1 case 5, truncated to 96 bits; and 12 bytes of a 20-byte digest.
    SHashContext hc;
    hc.Init(&nettle_sha1);
    std::string key(20, '\x0c'), data("Test With Truncation");
    hc.SetKey(20, key.data());
    hc.Update(static_cast<int>(data.size()), Bytes(data));
    // Zeroed so that the 8 bytes after the 12 requested ones print as sixteen '0' digits if
    // untouched.
    std::uint8_t out[20] = {};
    hc.Digest(12, out);
    EXPECT_EQ("4c1a03424b55e07fe7f27be1", ToHex(out, 12));
    EXPECT_EQ(std::string(16, '0'), ToHex(out + 12, 8));  // nothing written past the length

    // A length above the digest size writes only the digest.
    hc.Update(static_cast<int>(data.size()), Bytes(data));
    // Four bytes longer than the digest and prefilled, so a write past byte 20 would show.
    std::uint8_t big[24];
    std::memset(big, 0x77, sizeof(big));
    hc.Digest(24, big);
    EXPECT_EQ("4c1a03424b55e07fe7f27be1d58bb9324a9a5a04", ToHex(big, 20));
    EXPECT_EQ("77777777", ToHex(big + 20, 4));
}

TEST(HashContextTest, AssignmentSwitchesHashAndStorage)
{
    SHashContext md5;
    md5.Init(&nettle_md5);
    md5.SetKey(4, "Jefe");
    SHashContext target;
    target.Init(&nettle_sha1);
    target.SetKey(4, "other");
    // The target already holds a SHA-1 state, which has to give way to an MD5 one.
    target = md5;
    ASSERT_EQ(&nettle_md5, target.m_pnhHash);
    // Shared storage would let updates through one context change the other.
    EXPECT_NE(md5.m_pStateContext, target.m_pStateContext);
    std::string data("what do ya want for nothing?");
    target.Update(static_cast<int>(data.size()), Bytes(data));
    std::uint8_t out[16];
    target.Digest(16, out);
    // This is the md5_2 answer, so the key came across along with the hash.
    EXPECT_EQ("750c783e6ab0b503eaa86e310a5db738", ToHex(out, 16));

    // An uninitialised context does nothing.
    SHashContext empty;
    std::uint8_t untouched[4] = {1, 2, 3, 4};
    empty.SetKey(4, "Jefe");
    empty.Update(4, untouched);
    empty.Digest(4, untouched);
    EXPECT_EQ("01020304", ToHex(untouched, 4));
}

} // namespace
