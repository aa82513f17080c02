/*
 * Encrypts and decrypts text with RSA on big integers, and generates the key pairs. Text is cut
 * into chunks, a chunk becomes one number with three decimal digits per byte, and the encrypted
 * numbers are written in decimal, each followed by a blank; decryption splits at the blanks and
 * reverses the steps. EncryptText and DecryptText return a failure code, which the Try methods
 * turn into false and Encrypt and Decrypt hand to Fail for a fatal error.
 */
#include "Security/RSA.h"

#include "Runtime/ExceptionReport.h"
#include "Runtime/StateReport.h"
#include "Security/BNUtil.h"

namespace
{

const char kKeyGeneration[] = "Error RSA00: Error in key generation.";
const char kKeyTooShort[] = "Error RSA01: Keys must be at least 8 digits long.";
const char kChunkTooLarge[] = "Error RSA02: Chunk too large.";
const char kNoPositiveD[] = "Cant get positive d, WTF !!!??";
const char kBadKey[] = "Error RSA03: Unusable key.";
const char kBadChunk[] = "Error BIGINT04: Input string contains characters other than digits.";

// Also keeps the chunk size in EncryptText above zero, without which its loop would not advance: 8
// digits give (8 - 2) / 3 = 2 bytes.
const std::uint32_t kMinimumModulusDigits = 8;

} // namespace

RSAKeyPair RSA::GenerateKeyPair(unsigned long bits, unsigned long)
{
    CFunctionSwitch fs("RSA::GKP");
    const BigInt e(65537UL);
    // With an odd number of bits p gets the extra one: 1023 splits into 512 and 511.
    unsigned int pBits = static_cast<unsigned int>((bits + 1) / 2);
    unsigned int qBits = static_cast<unsigned int>(bits - pBits);
    BigInt n;
    BigInt phi;
    BigInt d;
    for (;;)
    {
        BigInt p = bnutil::GeneratePrime(pBits);
        BigInt q = bnutil::GeneratePrime(qBits);
        // Equal primes would make n a square, for which the phi computed below does not hold.
        if (p == q)
            continue;
        n = p * q;
        phi = (q - BigIntOne) * (p - BigIntOne);
        BigInt g;
        BigInt y;
        // Finds d with e * d + phi * y = g. Only when g is 1 is d the inverse of e; otherwise new
        // primes are drawn.
        extendedEuclideanAlgorithm(e, phi, g, d, y);
        if (g == BigIntOne)
            break;
    }
    // The inverse may come out negative; adding phi gives an equivalent exponent.
    if (d.IsNegative())
        d += phi;
    if (d.IsNegative())
        FatalProgramError(kNoPositiveD);
    return RSAKeyPair(RSAKey(n, d), RSAKey(n, e));
}

RSA::EFailure RSA::CheckKey(const RSAKey& key)
{
    if (key.m_biModulus.GetLength() < kMinimumModulusDigits)
        return EF_KEY_LENGTH;
    if (key.m_biModulus.IsNegative() || key.m_biExponent.IsNegative())
        return EF_KEY_VALUE;
    return EF_NONE;
}

// The failing cases have no break, so the switch relies on FatalProgramError not returning.
void RSA::Fail(EFailure failure)
{
    switch (failure)
    {
    case EF_NONE:
        return;
    case EF_KEY_LENGTH:
        FatalProgramError(kKeyTooShort);
    case EF_KEY_VALUE:
        FatalProgramError(kBadKey);
    case EF_CHUNK_TEXT:
        FatalProgramError(kBadChunk);
    case EF_CHUNK_TOO_LARGE:
        FatalProgramError(kChunkTooLarge);
    }
}

RSA::EFailure RSA::EncryptText(const std::string& text, const RSAKey& key, std::string& result)
{
    std::string encrypted;
    // A chunk of k bytes encodes to 3k + 1 digits, and these must be fewer than the modulus has
    // for the number to stay below it. A modulus of 309 digits gives 102 bytes, hence 307 digits.
    std::size_t chunkSize = (key.m_biModulus.GetLength() - 2) / 3;
    for (std::size_t start = 0; start < text.size(); start += chunkSize)
    {
        BigInt c;
        if (!bnutil::TryExpMod(encode(text.substr(start, chunkSize)), key.m_biExponent, key.m_biModulus, c))
            return EF_KEY_VALUE;
        encrypted += c.ToString();
        encrypted += ' ';
    }
    // Swapped in last, so a failure on a later chunk leaves the caller's string as it was.
    result.swap(encrypted);
    return EF_NONE;
}

RSA::EFailure RSA::DecryptText(const std::string& text, const RSAKey& key, std::string& result)
{
    std::string decrypted;
    std::size_t start = 0;
    for (;;)
    {
        // A number counts only with its closing blank, which EncryptText writes after the last one
        // too. Whatever follows the final blank is ignored.
        std::size_t blank = text.find(' ', start);
        if (blank == std::string::npos)
            break;
        BigInt c;
        if (!BigInt::FromString(text.data() + start, blank - start, c) || c.IsNegative())
            return EF_CHUNK_TEXT;
        // Encryption leaves remainders of the modulus, so a larger number cannot have come from
        // this key.
        if (c >= key.m_biModulus)
            return EF_CHUNK_TOO_LARGE;
        BigInt m;
        if (!bnutil::TryExpMod(c, key.m_biExponent, key.m_biModulus, m))
            return EF_KEY_VALUE;
        decrypted += decode(m);
        start = blank + 1;
    }
    result.swap(decrypted);
    return EF_NONE;
}

std::string RSA::Encrypt(const std::string& text, const RSAKey& key)
{
    CFunctionSwitch fs("RSA::E");
    checkKeyLength(key);
    return encryptString(text, key);
}

std::string RSA::Decrypt(const std::string& text, const RSAKey& key)
{
    CFunctionSwitch fs("RSA::D");
    checkKeyLength(key);
    return decryptString(text, key);
}

bool RSA::TryEncrypt(const std::string& text, const RSAKey& key, std::string& result)
{
    CFunctionSwitch fs("RSA::TE");
    // The key check has to run first, because the chunk size in EncryptText depends on the modulus
    // being long enough.
    return CheckKey(key) == EF_NONE && EncryptText(text, key, result) == EF_NONE;
}

bool RSA::TryDecrypt(const std::string& text, const RSAKey& key, std::string& result)
{
    CFunctionSwitch fs("RSA::TD");
    return CheckKey(key) == EF_NONE && DecryptText(text, key, result) == EF_NONE;
}

std::string RSA::encryptString(const std::string& text, const RSAKey& key)
{
    std::string result;
    Fail(EncryptText(text, key, result));
    return result;
}

std::string RSA::decryptString(const std::string& text, const RSAKey& key)
{
    std::string result;
    Fail(DecryptText(text, key, result));
    return result;
}

// Handles a single chunk without checking key or size; the caller must keep the chunk within the
// limit computed in EncryptText.
std::string RSA::encryptChunk(const std::string& chunk, const RSAKey& key)
{
    return bnutil::ExpMod(encode(chunk), key.m_biExponent, key.m_biModulus).ToString();
}

std::string RSA::decryptChunk(const BigInt& chunk, const RSAKey& key)
{
    return decode(bnutil::ExpMod(chunk, key.m_biExponent, key.m_biModulus));
}

BigInt RSA::encode(const std::string& text)
{
    std::string digits;
    digits.reserve(text.size() * 3 + 1);
    // The leading 1 protects zeros behind it: a last byte of 10 is written as 010, and its first
    // zero would vanish from the number.
    digits.push_back('1');
    // Bytes go in from last to first and digits from units to hundreds, so that decode can read
    // upward from the lowest digit. The text AB (65, 66) becomes 1660560.
    for (std::size_t i = text.size(); i > 0; --i)
    {
        unsigned int byte = static_cast<unsigned char>(text[i - 1]);
        digits.push_back(static_cast<char>('0' + byte % 10));
        digits.push_back(static_cast<char>('0' + byte / 10 % 10));
        digits.push_back(static_cast<char>('0' + byte / 100));
    }
    return BigInt(digits);
}

std::string RSA::decode(const BigInt& value)
{
    std::string text;
    // The division drops the leading 1: 1660560 has seven digits and yields two bytes.
    std::uint32_t groups = value.GetLength() / 3;
    text.reserve(groups);
    for (std::uint32_t i = 0; i < groups; ++i)
    {
        // The lowest digit of a group is the hundreds: 0, 6, 5 gives 65. A number decrypted with
        // the wrong key can hold groups up to 999, of which the low eight bits are kept.
        unsigned int byte = value.GetDigit(3 * i) * 100u + value.GetDigit(3 * i + 1) * 10u + value.GetDigit(3 * i + 2);
        text.push_back(static_cast<char>(byte & 0xFF));
    }
    return text;
}

void RSA::checkKeyLength(const RSAKey& key)
{
    if (key.m_biModulus.GetLength() < kMinimumModulusDigits)
        FatalProgramError(kKeyTooShort);
}

BigInt RSA::GCD(const BigInt& a, const BigInt& b)
{
    BigInt x = a;
    BigInt y = b;
    // Euclid's algorithm; the remainder shrinks until it is zero, and when b is zero at the start
    // the result is a.
    while (!y.IsZero())
    {
        BigInt rest = x % y;
        x = y;
        y = rest;
    }
    return x;
}

void RSA::extendedEuclideanAlgorithm(const BigInt& a, const BigInt& b, BigInt& g, BigInt& x, BigInt& y)
{
    BigInt::extendedEuclideanAlgorithm(a, b, g, x, y);
}

BigInt RSA::solveModularLinearEquation(const BigInt& a, const BigInt& b, const BigInt& n)
{
    BigInt g;
    BigInt x;
    BigInt y;
    extendedEuclideanAlgorithm(a, n, g, x, y);
    // A solution exists only when the common divisor of a and n divides b. The zero test comes
    // first to avoid a remainder by zero when both are zero.
    if (g.IsZero() || !(b % g).IsZero())
        FatalProgramError(kKeyGeneration);
    // For 3x = 6 modulo 9, g is 3 and x is 1, so the result is 1 * (6 / 3) = 2, one of several
    // solutions when g exceeds 1.
    return (x * (b / g)) % n;
}
