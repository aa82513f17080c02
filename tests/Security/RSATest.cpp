/*
 * Tests RSA text encryption from the number layer up: prime generation and modular powers are
 * compared with plain BigInt arithmetic, key pairs are proved by encrypting and decrypting, and
 * bad text or keys from a peer are refused without ending the process. Many cases are table rows,
 * with SCOPED_TRACE naming the row that failed. Work that needs a fresh process, would spoil later
 * tests or ends the process runs in a child through EXPECT_EXIT, and the parent judges it by exit
 * code and error output.
 */
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Runtime/Randomizer.h"
#include "Security/BNUtil.h"
#include "Security/BigInt.h"
#include "Security/RSA.h"
#include "Security/RSA_Singletone.h"
#include "SecureSessionTestSupport.h"

namespace
{

BigInt PowerOfTwo(unsigned long n)
{
    return BigInt(2UL).GetPower(n);
}

// Trial division up to the square root. The callers pass values below 2^40, so d stays near 2^20
// at most and d * d cannot overflow.
bool IsSmallPrime(unsigned long long value)
{
    if (value < 2)
        return false;
    for (unsigned long long d = 2; d * d <= value; ++d)
        if (value % d == 0)
            return false;
    return true;
}

std::string RandomText(std::size_t length)
{
    std::string text(length, '\0');
    if (length > 0)
        mu::GetSecureRandomBytes(&text[0], length);
    return text;
}

// RSA::Encrypt ends each chunk with a blank, so the number of blanks is the number of chunks.
int CountBlanks(const std::string& text)
{
    int count = 0;
    for (char c : text)
        if (c == ' ')
            ++count;
    return count;
}

// One 1024-bit pair for the tests that need the process size.
const RSAKeyPair& LargePair()
{
    // Generated on the first call and then shared, so the slow 1024-bit generation is paid once;
    // tests must not expect a fresh pair.
    static const RSAKeyPair s_pair = RSA::GenerateKeyPair(1024);
    return s_pair;
}

TEST(RSATest, EncodingTable)
{
    struct SRow
    {
        std::string text;
        const char* number;
    };
    // Each byte becomes three decimal digits, the groups are written backwards and a 1 goes in
    // front to keep leading zeros. "abc" is 097 098 099, reversed 990 890 790, which gives
    // 1990890790. "A" is 065, so 1560.
    const SRow rows[] = {
        {"abc", "1990890790"},
        {"A", "1560"},
        {"", "1"},
        {std::string("\0\xff", 2), "1552000"},
    };
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.number);
        EXPECT_EQ(row.number, RSA::encode(row.text).ToString());
        EXPECT_EQ(row.text, RSA::decode(BigInt(row.number)));
    }
    // Every byte value survives; the leading 1 and a partial group are dropped; a group
    // above 255 is kept to 8 bits (999 -> 231).
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    EXPECT_EQ(all, RSA::decode(RSA::encode(all)));
    // Groups are taken from the low end: 790 reversed is 097, the letter a, and the remaining 42
    // is too short for a group.
    EXPECT_EQ("a", RSA::decode(BigInt("42790")));
    EXPECT_EQ(std::string(1, static_cast<char>(231)), RSA::decode(BigInt("999")));
}

TEST(RSATest, GeneratedPrimesHaveTheirBitsAndArePrime)
{
    for (unsigned int bits = 2; bits <= 40; ++bits)
    {
        SCOPED_TRACE(bits);
        BigInt p = bnutil::GeneratePrime(bits);
        // The two top bits are both set, so p is at least three quarters of 2^bits. For 2 bits the
        // range is 3 <= p < 4, which leaves only 3.
        EXPECT_GE(p, PowerOfTwo(bits - 1) + PowerOfTwo(bits >= 2 ? bits - 2 : 0));
        EXPECT_LT(p, PowerOfTwo(bits));
        EXPECT_TRUE(IsSmallPrime(std::stoull(p.ToString())));
    }
    // Two draws of a large size differ.
    EXPECT_NE(bnutil::GeneratePrime(256), bnutil::GeneratePrime(256));
}

TEST(RSATest, ExpModAndSquareModMatchBigIntArithmetic)
{
    struct SRow
    {
        const char* base;
        const char* exponent;
        const char* modulus;
    };
    const SRow rows[] = {
        {"4", "13", "497"},
        {"0", "0", "7"},
        {"5", "0", "2"},
        {"123456789012345678901234567890", "65537", "998244353998244353998244353"},
        {"98765", "3", "1000000"},
    };
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.base);
        // BigInt's own power is the reference; the bnutil functions must agree with it, also for a
        // zero base or exponent.
        BigInt expected = BigInt(row.base).GetPowerMod(BigInt(row.exponent), BigInt(row.modulus));
        EXPECT_EQ(expected, bnutil::ExpMod(BigInt(row.base), BigInt(row.exponent), BigInt(row.modulus)));
        BigInt x(row.base);
        BigInt m(row.modulus);
        EXPECT_EQ((x * x) % m, bnutil::SquareMod(x, m));
    }
    // x^0 mod 1 is 0.
    EXPECT_EQ(BigIntZero, bnutil::ExpMod(BigInt("5"), BigInt("0"), BigInt("1")));
    // The refused calls below (zero or negative modulus, negative exponent) must leave this value
    // as it is.
    BigInt result("77");
    EXPECT_FALSE(bnutil::TryExpMod(BigInt("2"), BigInt("3"), BigInt("0"), result));
    EXPECT_FALSE(bnutil::TryExpMod(BigInt("2"), BigInt("-3"), BigInt("7"), result));
    EXPECT_FALSE(bnutil::TryExpMod(BigInt("2"), BigInt("3"), BigInt("-7"), result));
    EXPECT_FALSE(bnutil::TrySquareMod(BigInt("2"), BigInt("0"), result));
    EXPECT_EQ(BigInt("77"), result);
}

// The residues of a series of squares are those of squaring one step at a time.
TEST(RSATest, SquareModResiduesFollowTheSquares)
{
    struct SRow
    {
        const char* x;
        const char* modulus;
        int count;
    };
    // Declared before the rows because one of them keeps a pointer into this string. It is a
    // 301-digit modulus.
    const std::string big = std::string(300, '7') + "1";
    const SRow rows[] = {
        {"3", "100", 2},
        {"-4321", "200003", 16},
        {"0", "7", 3},
        {"123456789012345678901234567890", big.c_str(), 1024},
    };
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.x);
        std::vector<unsigned int> residues(static_cast<size_t>(row.count));
        // Entry i is x squared i + 1 times modulo the modulus, then modulo 1000. For -4321 and
        // 200003 the first square is 18671041, its remainder 70762 and the entry 762.
        ASSERT_TRUE(bnutil::TrySquareModResidues(BigInt(row.x), BigInt(row.modulus), row.count, 1000, residues.data()));
        BigInt x(row.x);
        const BigInt m(row.modulus);
        for (int i = 0; i < row.count; ++i)
        {
            BigInt square;
            ASSERT_TRUE(bnutil::TrySquareMod(x, m, square));
            // The reduced square feeds the next step, which keeps the numbers below the modulus
            // over 1024 rounds.
            x = square;
            ASSERT_EQ((x % BigInt(1000UL)).ToString(), std::to_string(residues[static_cast<size_t>(i)])) << i;
        }
    }
    // Refused arguments, here a modulus or residue divisor that is not positive, must not write to
    // the output.
    unsigned int residue = 5;
    EXPECT_FALSE(bnutil::TrySquareModResidues(BigInt("2"), BigInt("0"), 1, 1000, &residue));
    EXPECT_FALSE(bnutil::TrySquareModResidues(BigInt("2"), BigInt("-7"), 1, 1000, &residue));
    EXPECT_FALSE(bnutil::TrySquareModResidues(BigInt("2"), BigInt("7"), 1, 0, &residue));
    EXPECT_EQ(5u, residue);
}

TEST(RSATest, GeneratedPairsHaveTheSizeAndInvertEachOther)
{
    for (unsigned long bits : {64UL, 65UL, 128UL, 256UL})
    {
        SCOPED_TRACE(bits);
        RSAKeyPair pair = RSA::GenerateKeyPair(bits);
        const BigInt& n = pair.m_rkPublicKey.m_biModulus;
        EXPECT_EQ(n, pair.m_rkPrivateKey.m_biModulus);
        EXPECT_EQ(BigInt(65537UL), pair.m_rkPublicKey.m_biExponent);
        // The modulus has exactly the requested number of bits, also for the odd size 65, where
        // the two primes cannot be equally long in bits.
        EXPECT_GE(n, PowerOfTwo(bits - 1));
        EXPECT_LT(n, PowerOfTwo(bits));
        const BigInt& d = pair.m_rkPrivateKey.m_biExponent;
        EXPECT_FALSE(d.IsNegative());
        EXPECT_LT(d, n);
        // These messages are all below 2^63, the smallest possible 64-bit modulus. A larger
        // message would come back reduced modulo n and the comparison would fail.
        for (const char* m : {"0", "1", "2", "123456789", "98765432109876"})
        {
            BigInt c = bnutil::ExpMod(BigInt(m), pair.m_rkPublicKey.m_biExponent, n);
            EXPECT_EQ(BigInt(m), bnutil::ExpMod(c, d, n)) << m;
        }
        // At the small sizes 100 bytes do not fit in one chunk, so this also covers splitting and
        // joining.
        std::string text = RandomText(100);
        EXPECT_EQ(text, RSA::Decrypt(RSA::Encrypt(text, pair.m_rkPublicKey), pair.m_rkPrivateKey));
    }
}

TEST(RSATest, ChunksFollowTheModulusDigits)
{
    const RSAKeyPair& pair = LargePair();
    std::uint32_t digits = pair.m_rkPublicKey.m_biModulus.GetLength();
    // 2^1023 has 308 decimal digits and 2^1024 has 309, so a 1024-bit modulus can have either
    // length.
    ASSERT_TRUE(digits == 308 || digits == 309);
    struct SRow
    {
        std::size_t length;
        int chunks;
    };
    // A chunk of k bytes encodes to 3k + 1 digits and must stay below the modulus. 102 bytes give
    // 307 digits, which fits both lengths, while 103 would give 310. Hence the steps at 103 and
    // 205.
    const SRow rows[] = {{0, 0}, {1, 1}, {17, 1}, {102, 1}, {103, 2}, {204, 2}, {205, 3}};
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.length);
        std::string text = RandomText(row.length);
        std::string encrypted = RSA::Encrypt(text, pair.m_rkPublicKey);
        EXPECT_EQ(row.chunks, CountBlanks(encrypted));
        if (!encrypted.empty())
        {
            EXPECT_EQ(' ', encrypted.back());
        }
        EXPECT_EQ(text, RSA::Decrypt(encrypted, pair.m_rkPrivateKey));
    }

    // Text after the last blank is not decrypted.
    std::string encrypted = RSA::Encrypt(RandomText(205), pair.m_rkPublicKey);
    // Removes the blank that ends the third chunk. That chunk held one byte, so 204 of the 205
    // remain.
    encrypted.pop_back();
    EXPECT_EQ(204u, RSA::Decrypt(encrypted, pair.m_rkPrivateKey).size());
}

TEST(RSATest, EightDigitModulusGivesTwoByteChunks)
{
    // Not a real key: the chunk size depends only on the digits of the modulus.
    RSAKey key(BigInt("12345679"), BigInt("3"));
    // Two bytes encode to 7 digits, below the 8 of the modulus, while three would need 10. The
    // five letters therefore split as 2, 2 and 1.
    EXPECT_EQ(3, CountBlanks(RSA::Encrypt("hello", key)));
}

TEST(RSATest, PeerTextIsRefusedWithoutTheFatalPath)
{
    RSAKeyPair pair = RSA::GenerateKeyPair(64);
    const RSAKey& priv = pair.m_rkPrivateKey;
    std::string good = RSA::Encrypt("key", pair.m_rkPublicKey);
    std::string n = priv.m_biModulus.ToString();
    struct SRow
    {
        const char* name;
        std::string text;
    };
    // A chunk must be a plain number from 0 up to the modulus minus one. The second row starts
    // with a valid chunk, so it also shows that no partial text is handed out when a later token
    // fails.
    const SRow rows[] = {
        {"letters", "12a "},
        {"empty token", good + " "},
        {"sign and letter", "+ x "},
        {"blank inside", "1 2x "},
        {"negative", "-5 "},
        {"equal to modulus", n + " "},
        {"above modulus", n + "0 "},
    };
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::string result = "unchanged";
        EXPECT_FALSE(RSA::TryDecrypt(row.text, priv, result));
        EXPECT_EQ("unchanged", result);
    }
    std::string result;
    EXPECT_TRUE(RSA::TryDecrypt(good, priv, result));
    EXPECT_EQ("key", result);

    // A modulus of seven digits, a negative modulus and a negative exponent, all refused by the
    // Try functions with a plain false.
    const RSAKey badKeys[] = {
        RSAKey(BigInt("1234567"), BigInt("3")),
        RSAKey(BigInt("-12345678"), BigInt("3")),
        RSAKey(BigInt("12345678"), BigInt("-3")),
    };
    for (const RSAKey& key : badKeys)
    {
        SCOPED_TRACE(key.m_biModulus.ToString() + " " + key.m_biExponent.ToString());
        EXPECT_FALSE(RSA::TryEncrypt("abc", key, result));
        EXPECT_FALSE(RSA::TryDecrypt("5 ", key, result));
    }
}

TEST(RSATest, GcdAndModularLinearEquation)
{
    EXPECT_EQ(BigInt("6"), RSA::GCD(BigInt("54"), BigInt("24")));
    EXPECT_EQ(BigInt("17"), RSA::GCD(BigInt("17"), BigInt("0")));
    // 3x = 4 (mod 7): x = 6 (3 * 6 = 18 = 4 mod 7).
    BigInt x = RSA::solveModularLinearEquation(BigInt("3"), BigInt("4"), BigInt("7"));
    // Adding 7 and reducing again turns a negative remainder into the usual one, so a solution
    // such as -1 is accepted as well as 6.
    EXPECT_EQ(BigInt("4"), ((BigInt("3") * x) % BigInt("7") + BigInt("7")) % BigInt("7"));
}

// Label "threads": RSATest.ProcessPairIsOneAndOfTheProcessSize
TEST(RSATest, ProcessPairIsOneAndOfTheProcessSize)
{
    // One slot per thread, so the writes need no lock; the slots are read only after the joins.
    const RSA_Singletone* seen[4] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&seen, i] { seen[i] = &RSA_Singletone::GetInstance(); });
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(seen[0], seen[i]);
    const RSAKeyPair& pair = seen[0]->GetKeyPair();
    EXPECT_GE(pair.m_rkPublicKey.m_biModulus, PowerOfTwo(1023));
    EXPECT_LT(pair.m_rkPublicKey.m_biModulus, PowerOfTwo(1024));
    EXPECT_EQ(BigInt(65537UL), pair.m_rkPublicKey.m_biExponent);
    EXPECT_EQ("session key", RSA::Decrypt(RSA::Encrypt("session key", pair.m_rkPublicKey), pair.m_rkPrivateKey));
}

// A pair installed before the first GetInstance is the process pair, and a full handshake runs
// on it; once GetInstance has run, nothing can replace it. The pair is made once per process,
// so the test runs in a new one.
TEST(RSATest, InstalledPairIsTheProcessPairUntilFirstUse)
{
    // In this style the child starts the test binary again instead of only forking, so no earlier
    // test has already created the process pair.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Expectations that fail in the child would not reach the parent. The results are therefore
    // printed as flags on stderr and matched as one line, which also shows which flag was wrong.
    // In the key request the text starts at byte 16 and one closing byte follows it, so 17 bytes
    // are not text.
    EXPECT_EXIT(
        {
            const RSAKeyPair small = RSA::GenerateKeyPair(256);
            const RSAKeyPair other = RSA::GenerateKeyPair(256);
            const bool first = RSA_Singletone::InstallKeyPair(other);
            const bool replaced = RSA_Singletone::InstallKeyPair(small);
            const RSAKeyPair& taken = RSA_Singletone::GetInstance().GetKeyPair();
            const bool same = taken.m_rkPublicKey.m_biModulus == small.m_rkPublicKey.m_biModulus &&
                              taken.m_rkPublicKey.m_biExponent == small.m_rkPublicKey.m_biExponent &&
                              taken.m_rkPrivateKey.m_biExponent == small.m_rkPrivateKey.m_biExponent;
            const bool late = RSA_Singletone::InstallKeyPair(other);
            const bool kept = RSA_Singletone::GetInstance().GetKeyPair().m_rkPublicKey.m_biModulus ==
                              small.m_rkPublicKey.m_biModulus;

            securetest::CSessionPair pair;
            pair.m_shClient->SendSecurePacket("data", 4, nullptr);
            pair.Pump();
            const std::string& keyRequest = pair.m_rhServer.m_vWritten.at(0).m_sBytes;
            const std::string keyText = small.m_rkPublicKey.m_biModulus.ToString() + " " +
                                        small.m_rkPublicKey.m_biExponent.ToString() + std::string(1, '\0');
            const bool sent = keyRequest.substr(16, keyRequest.size() - 17) == keyText;
            const bool decrypted = pair.m_rhServer.m_vDecrypted.size() == 1 && pair.m_rhServer.m_vDecrypted[0] == "data";
            std::fprintf(stderr, "first=%d replaced=%d same=%d late=%d kept=%d sent=%d decrypted=%d\n", first,
                         replaced, same, late, kept, sent, decrypted);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "first=1 replaced=1 same=1 late=0 kept=1 sent=1 decrypted=1");
}

// The serial source of "-norand" must not make keys repeat. The switch lasts for the rest of
// the process, so it runs in a child.
TEST(RSATest, SerialSourceDoesNotReachKeys)
{
    // The child reports through its exit code: 7 when the two moduli differ, 8 when they repeat.
    // Neither is 0 or 1, so an ordinary exit or a fatal error cannot pass for success.
    EXPECT_EXIT(
        {
            CRandomizer::SetSerialNonRandomizer();
            RSAKeyPair a = RSA::GenerateKeyPair(128);
            RSAKeyPair b = RSA::GenerateKeyPair(128);
            _exit(a.m_rkPublicKey.m_biModulus != b.m_rkPublicKey.m_biModulus ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "");
}

struct SFatalRow
{
    const char* name;
    void (*action)();
    // A regular expression matched against the error output, which is why the full stops in the
    // rows are escaped.
    const char* text;
};

// Each action must end the process. The chunk 12345678 equals its modulus and is one too large; no
// prime has a single bit; 4x = 3 (mod 8) has no solution because gcd(4, 8) = 4 does not divide 3.
const SFatalRow kFatal[] = {
    {"EncryptShortKey", [] { RSA::Encrypt("abc", RSAKey(BigInt("1234567"), BigInt("3"))); },
     "Error RSA01: Keys must be at least 8 digits long\\."},
    {"DecryptShortKey", [] { RSA::Decrypt("5 ", RSAKey(BigInt("1234567"), BigInt("3"))); },
     "Error RSA01: Keys must be at least 8 digits long\\."},
    {"DecryptChunkTooLarge", [] { RSA::Decrypt("12345678 ", RSAKey(BigInt("12345678"), BigInt("3"))); },
     "Error RSA02: Chunk too large\\."},
    {"PrimeOfOneBit", [] { bnutil::GeneratePrime(1); }, "BN couldnt generate a prime"},
    {"NoSolution", [] { RSA::solveModularLinearEquation(BigInt("4"), BigInt("3"), BigInt("8")); },
     "Error RSA00: Error in key generation\\."},
};

// The parameter is an index into kFatal.
class RSADeathTest : public ::testing::TestWithParam<int>
{
};

TEST_P(RSADeathTest, MisuseTakesTheFatalPath)
{
    const SFatalRow& row = kFatal[GetParam()];
    // EXPECT_EXIT sees only stderr, so stdout is pointed there first and the text is found
    // whichever stream it is written to. An action that returns fails the test.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            row.action();
        },
        ::testing::ExitedWithCode(1), row.text);
}

// The range follows the size of the table, so a new row becomes a test without further change. Row
// names become part of test names and must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Texts, RSADeathTest, ::testing::Range(0, static_cast<int>(sizeof(kFatal) / sizeof(kFatal[0]))),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(kFatal[info.param].name); });

} // namespace
