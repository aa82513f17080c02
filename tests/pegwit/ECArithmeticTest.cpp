/*
 * Checks the field, curve-point and multi-digit integer arithmetic of ec_crypt.h through algebraic
 * laws, an independent count of curve points and comparison with GMP. The field and curve tests
 * run on a fixture that calls gfInit first and draws random elements and points from a generator
 * with a fixed seed. The value of cpGetOrder, by which the point tests multiply, is itself
 * confirmed by a count over the small field that is lifted to the large one. The integer tests run
 * without the fixture and exchange numbers with GMP as hexadecimal text.
 */
#include <gtest/gtest.h>

#include <gmp.h>

#include <random>
#include <string>

#include "pegwit/ec_crypt.h"

namespace
{

// gtest builds a new fixture object for each test, so each one starts from the same seed and sees
// the same values whichever tests ran before it.
class ECArithmetic : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so no test goes on after gfInit has
    // failed.
    void SetUp() override { ASSERT_EQ(0, gfInit()); }

    void RandomElement(gfPoint p)
    {
        gfClear(p);
        for (int i = 1; i <= GF_K; ++i)
            p[i] = static_cast<lunit>(m_Random() & 0x7FFF);
        // The length in p[0] must be the index of the highest nonzero coefficient. If p[17] is 0
        // and p[16] is not, the length becomes 16; if all are zero it ends at 0, which is the zero
        // element.
        p[0] = GF_K;
        while (p[0] > 0 && p[p[0]] == 0)
            --p[0];
    }

    void RandomPoint(ecPoint* p)
    {
        // Only about half of all x belong to a point. ecCalcY returns nonzero for the others, and
        // a new x is drawn until one fits.
        gfPoint x;
        do
            RandomElement(x);
        while (ecCalcY(p, x) != 0);
    }

    std::mt19937 m_Random{12345};
};

// A GF(2^15) trace to GF(2).
int SmallTrace(lunit c)
{
    // Adds c, c^2, c^4 and so on up to the power 2^(GF_L - 1). Addition in characteristic 2 is
    // XOR, and the sum is always 0 or 1.
    lunit sum = c, power = c;
    for (int i = 1; i < GF_L; ++i)
    {
        power = gfSmallMul(power, power);
        sum ^= power;
    }
    return sum;
}

// Whether z equals the hexadecimal text (leading zeros allowed, empty = 0).
bool SameAs(const mpz_t z, const std::string& hex)
{
    mpz_t other;
    // GMP rejects an empty string as a number, while vlToHex writes zero as empty text, so that
    // case is replaced by "0".
    mpz_init_set_str(other, hex.empty() ? "0" : hex.c_str(), 16);
    bool same = mpz_cmp(z, other) == 0;
    mpz_clear(other);
    return same;
}

} // namespace

TEST_F(ECArithmetic, FieldLawsOnRandomElements)
{
    for (int round = 0; round < 50; ++round)
    {
        gfPoint a, b, c, t1, t2, t3, t4;
        RandomElement(a);
        RandomElement(b);
        RandomElement(c);
        // (a b) c = a (b c)
        gfMultiply(t1, a, b);
        gfMultiply(t2, t1, c);
        gfMultiply(t1, b, c);
        gfMultiply(t3, a, t1);
        EXPECT_TRUE(gfEqual(t2, t3));
        // a (b + c) = a b + a c
        gfAdd(t1, b, c);
        gfMultiply(t2, a, t1);
        gfMultiply(t3, a, b);
        gfMultiply(t4, a, c);
        gfAdd(t1, t3, t4);
        EXPECT_TRUE(gfEqual(t2, t1));
        // a b = b a; a a = a^2
        gfMultiply(t1, a, b);
        gfMultiply(t2, b, a);
        EXPECT_TRUE(gfEqual(t1, t2));
        gfMultiply(t1, a, a);
        gfSquare(t2, a);
        EXPECT_TRUE(gfEqual(t1, t2));
        // a a^-1 = 1
        ASSERT_EQ(0, gfInvert(t1, a));
        gfMultiply(t2, a, t1);
        gfSetSmall(t3, 1);
        EXPECT_TRUE(gfEqual(t2, t3));
        // a + a = 0
        gfAdd(t1, a, a);
        EXPECT_EQ(0, t1[0]);
    }
    gfPoint zero, out;
    gfClear(zero);
    // Zero has no inverse; gfInvert reports this by returning 1 instead of 0.
    EXPECT_EQ(1, gfInvert(out, zero));
    // The multiplicative group of GF(2^255) has order 2^255 - 1: a^(2^255) = a.
    gfPoint a, power;
    RandomElement(a);
    gfCopy(power, a);
    // After i passes power holds a^(2^i). Source and destination are the same array, so this also
    // exercises squaring in place.
    for (int i = 0; i < GF_M; ++i)
        gfSquare(power, power);
    EXPECT_TRUE(gfEqual(a, power));
}

TEST_F(ECArithmetic, PointLaws)
{
    for (int round = 0; round < 10; ++round)
    {
        ecPoint p, q, t1, t2;
        RandomPoint(&p);
        RandomPoint(&q);
        ASSERT_TRUE(ecCheck(&p));
        // P + (-P) = infinity
        ecCopy(&t1, &p);
        ecSub(&t1, &p);
        EXPECT_TRUE(ecIsInfinity(&t1));
        // 2P = P + P, and on the curve
        ecCopy(&t1, &p);
        ecDouble(&t1);
        ecCopy(&t2, &p);
        ecAdd(&t2, &p);
        EXPECT_TRUE(ecEqual(&t1, &t2));
        EXPECT_TRUE(ecCheck(&t1));
        // P + Q = Q + P, on the curve
        ecCopy(&t1, &p);
        ecAdd(&t1, &q);
        ecCopy(&t2, &q);
        ecAdd(&t2, &p);
        EXPECT_TRUE(ecEqual(&t1, &t2));
        EXPECT_TRUE(ecCheck(&t1));
        // 5P by multiplication and by additions
        vlPoint five;
        vlShortSet(five, 5);
        ecCopy(&t1, &p);
        ecMultiply(&t1, five);
        // The sum starts at infinity, the neutral element. The first addition is therefore
        // infinity + P and the second is P + P, so both special cases of ecAdd are met on the way
        // to 5P.
        ecClear(&t2);
        for (int i = 0; i < 5; ++i)
            ecAdd(&t2, &p);
        EXPECT_TRUE(ecEqual(&t1, &t2));
        // (#E) P = infinity
        vlPoint order;
        cpGetOrder(order);
        vlPoint cofactor;
        // Despite its name, the variable receives the full group order, EC_COFACTOR times n. A
        // random point need not lie in the subgroup of order n, so multiplying by n alone would
        // not have to give infinity.
        vlShortMultiply(cofactor, order, EC_COFACTOR);
        ecCopy(&t1, &p);
        ecMultiply(&t1, cofactor);
        EXPECT_TRUE(ecIsInfinity(&t1));
    }
}

TEST_F(ECArithmetic, BasePointHasOrderN)
{
    ecPoint g, t;
    cpGetBasePoint(&g);
    // Infinity times n is infinity as well, so without this check a base point at infinity would
    // pass the order test below.
    ASSERT_FALSE(ecIsInfinity(&g));
    EXPECT_TRUE(ecCheck(&g));
    vlPoint n;
    cpGetOrder(n);
    ecCopy(&t, &g);
    ecMultiply(&t, n);
    EXPECT_TRUE(ecIsInfinity(&t));
    // (n - 1) G = -G
    vlPoint one, nMinusOne;
    vlShortSet(one, 1);
    vlCopy(nMinusOne, n);
    vlSubtract(nMinusOne, one);
    ecCopy(&t, &g);
    ecMultiply(&t, nMinusOne);
    ecNegate(&t);
    EXPECT_TRUE(ecEqual(&t, &g));
}

// The group order: count the points over GF(2^15), where the curve is defined, and lift the
// count to GF(2^255) = GF((2^15)^17) with the Frobenius trace recurrence.
TEST_F(ECArithmetic, CurveOrderIsCofactorTimesN)
{
    const lunit b = EC_B;
    long count = 2;   // the point at infinity and (0, sqrt(b))
    for (unsigned int x = 1; x < 32768; ++x)
    {
        // For x != 0, putting y = x z into y^2 + x y = x^3 + b and dividing by x^2 gives z^2 + z =
        // x + b / x^2. This has two solutions, z and z + 1, exactly when the trace of the right
        // side is 0, hence two points or none for each x.
        lunit x2 = gfSmallMul(static_cast<lunit>(x), static_cast<lunit>(x));
        lunit c = static_cast<lunit>(x ^ gfSmallDivide(b, x2));
        if (SmallTrace(c) == 0)
            count += 2;
    }
    EXPECT_EQ(32460, count);

    mpz_t q, a, s0, s1, s2, t, total, n;
    mpz_inits(q, a, s0, s1, s2, t, total, n, nullptr);
    mpz_set_ui(q, 32768);
    // The Frobenius trace: 32768 + 1 - 32460 = 309.
    mpz_set_si(a, 32768 + 1 - count);
    mpz_set_ui(s0, 2);
    mpz_set(s1, a);
    // Computes s_k = a s_(k-1) - q s_(k-2) from s_0 = 2 and s_1 = a. For example s_2 = 309 * 309 -
    // 32768 * 2 = 29945, and s_3 is already negative, so the values must be signed. After the loop
    // s1 holds s_(GF_K).
    for (int k = 2; k <= GF_K; ++k)
    {
        mpz_mul(s2, a, s1);
        mpz_mul(t, q, s0);
        mpz_sub(s2, s2, t);
        mpz_set(s0, s1);
        mpz_set(s1, s2);
    }
    // The number of points over the large field is 2^GF_M + 1 - s_(GF_K).
    mpz_ui_pow_ui(total, 2, GF_M);
    mpz_add_ui(total, total, 1);
    mpz_sub(total, total, s1);

    vlPoint order;
    cpGetOrder(order);
    mpz_set_str(n, vlToHex(order).c_str(), 16);
    EXPECT_TRUE(SameAs(n, "1026dd85081b82314691ced9bbec30547840e4bf72d8b5e0d258442bbcd31"));
    mpz_mul_ui(t, n, EC_COFACTOR);
    EXPECT_EQ(0, mpz_cmp(t, total));
    EXPECT_EQ(241u, mpz_sizeinbase(n, 2));
    // GMP returns 0 only for a number proved composite, and 1 or 2 for a probable or certain
    // prime.
    EXPECT_NE(0, mpz_probab_prime_p(n, 40));
    mpz_clears(q, a, s0, s1, s2, t, total, n, nullptr);
}

TEST(ECIntegers, HexForms)
{
    struct SCase
    {
        const char* m_szHex;   // input digits, four per 16-bit digit
        const char* m_szText;
    };
    // Leading zeros are dropped by whole 16-bit digits, not by single characters: "00010000" keeps
    // its three zeros because the top digit is 1. Output is in lower case.
    const SCase cases[] = {
        {"1234", "1234"},
        {"00010000", "00010000"},
        {"", ""},
        {"0000", ""},
        {"0000abcd", "abcd"},
        {"ABCD0001", "abcd0001"},
    };
    for (const SCase& c : cases)
    {
        vlPoint k;
        ASSERT_TRUE(vlFromHex(k, c.m_szHex)) << c.m_szHex;
        EXPECT_EQ(c.m_szText, vlToHex(k)) << c.m_szHex;
    }
    vlPoint k;
    // Refused are a length that is not a multiple of four, a character that is not hexadecimal,
    // and one digit more than VL_UNITS.
    EXPECT_FALSE(vlFromHex(k, "123"));
    EXPECT_FALSE(vlFromHex(k, "12g4"));
    EXPECT_FALSE(vlFromHex(k, std::string(4 * (VL_UNITS + 1), '1')));
}

TEST(ECIntegers, ArithmeticAgainstGMP)
{
    std::mt19937 random(7);
    vlPoint n;
    cpGetOrder(n);
    mpz_t zn, zu, zv, zr;
    mpz_inits(zn, zu, zv, zr, nullptr);
    mpz_set_str(zn, vlToHex(n).c_str(), 16);
    for (int round = 0; round < 200; ++round)
    {
        vlPoint u, v, r;
        vlClear(u);
        vlClear(v);
        // The length of v varies from 1 to 16 digits, so products of unequal sizes are covered
        // too.
        int digits = 1 + static_cast<int>(random() % 16);
        for (int i = 1; i <= 16; ++i)
        {
            u[i] = static_cast<word16>(random());
            v[i] = i <= digits ? static_cast<word16>(random()) : 0;
        }
        u[0] = 16;
        v[0] = static_cast<word16>(digits);
        while (v[0] > 0 && v[v[0]] == 0)
            --v[0];
        mpz_set_str(zu, vlToHex(u).c_str(), 16);
        mpz_set_str(zv, v[0] ? vlToHex(v).c_str() : "0", 16);
        vlMulMod(r, u, v, n);
        mpz_mul(zr, zu, zv);
        mpz_mod(zr, zr, zn);
        EXPECT_TRUE(SameAs(zr, vlToHex(r)));
        // vlRemainder reduces its first argument in place, so it works on a copy. u has up to 256
        // bits against the 241 of n, which leaves real reduction to do.
        vlCopy(r, u);
        vlRemainder(r, n);
        mpz_mod(zr, zu, zn);
        EXPECT_TRUE(SameAs(zr, vlToHex(r)));
    }
    mpz_clears(zn, zu, zv, zr, nullptr);
}
