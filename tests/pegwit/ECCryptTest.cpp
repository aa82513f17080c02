/*
 * Checks the key and signature layer of ec_crypt.h: the stored base point, private values made
 * from text, signing with verification, and nonce generation. The base point is derived again from
 * its text with nettle's SHA-256 and compared with the stored one. One signature is made and must
 * verify, after which each input of the verification is altered in turn and must be refused. The
 * tests that compute with points call gfInit themselves before anything else.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <nettle/sha2.h>

#include "pegwit/ec_crypt.h"

namespace
{

// The derivation of the base point documented in ec_crypt.h.
void DeriveBasePoint(ecPoint* g, unsigned int& counter)
{
    for (counter = 0;; ++counter)
    {
        sha256_ctx context;
        sha256_init(&context);
        const char* text = EC_BASE_POINT_TEXT;
        sha256_update(&context, std::strlen(text), reinterpret_cast<const std::uint8_t*>(text));
        // The counter is hashed as four bytes, most significant first, whatever the byte order of
        // the machine: 1 becomes 00 00 00 01.
        std::uint8_t number[4] = {static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                                  static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
        sha256_update(&context, 4, number);
        std::uint8_t digest[SHA256_DIGEST_SIZE];
        sha256_digest(&context, sizeof(digest), digest);
        vlPoint value;
        vlFromBytes(value, digest, sizeof(digest));
        gfPoint x;
        gfClear(x);
        // Cuts the number into 15-bit coefficients from the low end: each pass takes the low 15
        // bits of the lowest digit, then shifts them out. 17 coefficients use 255 of the 256
        // digest bits.
        for (int i = 1; i <= GF_K; ++i)
        {
            x[i] = static_cast<lunit>(value[1] & 0x7FFF);
            vlShortRshift(value, 15);
        }
        x[0] = GF_K;
        while (x[0] > 0 && x[x[0]] == 0)
            --x[0];
        // No point has this x, so the next counter value is tried.
        if (ecCalcY(g, x) != 0)
            continue;
        vlPoint cofactor;
        vlShortSet(cofactor, EC_COFACTOR);
        // Multiplying by the cofactor moves the point into the subgroup of order n. A point whose
        // order divides the cofactor becomes infinity and cannot serve as a base point, so the
        // search goes on. On return, counter is the value that succeeded.
        ecMultiply(g, cofactor);
        if (!ecIsInfinity(g))
            return;
    }
}

// Writes all GF_K coefficients, with 0 for those above the length p[0], whose array entries need
// not be set. One entry such as "0x7fff," takes seven characters and the terminator, which fills
// the buffer of 8.
std::string Coefficients(const gfPoint p)
{
    std::string text;
    char word[8];
    for (int i = 1; i <= GF_K; ++i)
    {
        std::snprintf(word, sizeof(word), "0x%04x,", i <= p[0] ? p[i] : 0);
        text += word;
    }
    return text;
}

// ASSERT_TRUE needs a function that returns void, and on failure it leaves only this helper; the
// calling test carries on.
void SetE(vlPoint e, const char* hex)
{
    ASSERT_TRUE(vlFromHex(e, hex));
}

} // namespace

TEST(ECCrypt, BasePointIsTheDerivedOne)
{
    ASSERT_EQ(0, gfInit());
    ecPoint derived, stored;
    unsigned int counter = 0;
    DeriveBasePoint(&derived, counter);
    cpGetBasePoint(&stored);
    EXPECT_TRUE(ecEqual(&derived, &stored)) << "counter " << counter << "\nx " << Coefficients(derived.x) << "\ny "
                                            << Coefficients(derived.y);
}

TEST(ECCrypt, PrivateValueOfPassPhrase)
{
    struct SCase
    {
        const char* m_szPassPhrase;
        const char* m_szValue;   // hexadecimal, four characters per digit
    };
    const SCase cases[] = {
        {"1234", "1234"},
        {"abc", "0abc"},
        {"ABC", "0abc"},
        {"g", "0010"},          // letters beyond 'f' count 16 .. 35
        {"1g", "0020"},         // 1 * 16 + 16
        {"z", "0023"},
        {"12-34", "0012"},      // '-' ends the text
        {"1 2\t3\n4", "1234"},  // codes 1 .. 32 are skipped
        {"", ""},
        {"-1", ""},
    };
    // Each character multiplies the value by 16 and adds its own, so "1234" gives 0x1234. vlToHex
    // then pads to four characters per digit, and a value of zero appears as empty text.
    for (const SCase& c : cases)
    {
        vlPoint x;
        cpPrivateFromText(x, c.m_szPassPhrase);
        EXPECT_EQ(c.m_szValue, vlToHex(x)) << c.m_szPassPhrase;
    }
}

TEST(ECCrypt, SignatureVerifiesAndChangesAreRefused)
{
    ASSERT_EQ(0, gfInit());
    vlPoint x, e, k, r, s;
    cpPrivateFromText(x, "k3v9x0q7m2w8e5r1t6y4u0i9o8p7a6s");
    SetE(e, "0123456789abcdef0123456789abcdef0123");
    // A fixed nonce makes the signature the same on every run.
    vlShortSet(k, 0x4321);
    ASSERT_EQ(0, cpSign(x, k, e, r, s));
    ecPoint q;
    cpMakePublicKey(&q, x);
    EXPECT_TRUE(ecCheck(&q));
    EXPECT_TRUE(cpVerify(&q, e, r, s));

    vlPoint changed;
    // Another digest, r or s, or another public key: refused.
    vlCopy(changed, e);
    // Digit 1 is the lowest, so this turns the final 0123 of e into 0122: a difference of one bit
    // is enough.
    changed[1] ^= 1;
    EXPECT_FALSE(cpVerify(&q, changed, r, s));
    vlCopy(changed, r);
    changed[3] ^= 0x100;
    EXPECT_FALSE(cpVerify(&q, e, changed, s));
    vlCopy(changed, s);
    changed[1] ^= 1;
    EXPECT_FALSE(cpVerify(&q, e, r, changed));
    ecPoint other;
    vlPoint y;
    cpPrivateFromText(y, "another");
    cpMakePublicKey(&other, y);
    EXPECT_FALSE(cpVerify(&other, e, r, s));
    // r or s out of [1, n - 1].
    vlPoint n, zero;
    cpGetOrder(n);
    vlClear(zero);
    EXPECT_FALSE(cpVerify(&q, e, zero, s));
    EXPECT_FALSE(cpVerify(&q, e, r, zero));
    // r + n is congruent to r modulo n, so arithmetic modulo n alone could not tell them apart.
    // Only a check of the range refuses it.
    vlCopy(changed, r);
    vlAdd(changed, n);
    EXPECT_FALSE(cpVerify(&q, e, changed, s));
}

TEST(ECCrypt, NonceDependsOnKeyAndDigestOnly)
{
    std::uint8_t digest[SHA1HashSize];
    for (int i = 0; i < SHA1HashSize; ++i)
        digest[i] = static_cast<std::uint8_t>(i * 7);
    vlPoint x, y, n;
    cpPrivateFromText(x, "abc");
    cpPrivateFromText(y, "abd");
    cpGetOrder(n);
    vlPoint k1, k2, k3, k4, k5;
    {
        cpNonceGenerator first(x, digest);
        first.Next(k1);
        // A second call on the same generator must give another value, which the comparison of k1
        // with k5 confirms.
        first.Next(k5);
    }
    {
        cpNonceGenerator again(x, digest);
        again.Next(k2);
    }
    {
        cpNonceGenerator otherKey(y, digest);
        otherKey.Next(k3);
    }
    // Must come after the three generators above, which share the unchanged digest. Only the last
    // byte differs for the next one.
    digest[19] ^= 1;
    {
        cpNonceGenerator otherDigest(x, digest);
        otherDigest.Next(k4);
    }
    EXPECT_TRUE(vlEqual(k1, k2));
    EXPECT_FALSE(vlEqual(k1, k3));
    EXPECT_FALSE(vlEqual(k1, k4));
    EXPECT_FALSE(vlEqual(k1, k5));
    // k2 is left out because it equals k1. Element 0 is the digit count, so a nonzero one together
    // with the comparison below places each nonce in 1 to n - 1.
    for (vlPoint* k : {&k1, &k3, &k4, &k5})
    {
        EXPECT_NE(0, (*k)[0]);
        EXPECT_TRUE(vlGreater(n, *k));
        // Not a small number: the candidates use the whole range.
        EXPECT_GT(vlNumBits(*k), 200);
    }
}
