/*
 * Does big-number arithmetic in libcrypto on BigInt values: random primes, modular powers and
 * modular squares. Values cross between the two number types as decimal text, through FromBigInt
 * on the way in and ToBigInt on the way out. The functions named Try return false on bad input or
 * a libcrypto failure, while GeneratePrime, ExpMod and SquareMod call FatalProgramError. A local
 * CBNScope frees the numbers and the context however a calculation returns.
 */
#include "Security/BNUtil.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "Runtime/ExceptionReport.h"
#include "Runtime/Randomizer.h"
#include "Runtime/StateReport.h"

namespace
{

const char kPrimeFailed[] = "BN couldnt generate a prime";
const char kExpModFailed[] = "BN modular power failed";
const char kSquareModFailed[] = "BN modular square failed";

// Owns the numbers and the context of one call.
class CBNScope
{
public:
    CBNScope() : m_pContext(BN_CTX_new()) {}
    ~CBNScope()
    {
        for (BIGNUM* number : m_vNumbers)
            BN_free(number);
        BN_CTX_free(m_pContext);
    }
    CBNScope(const CBNScope&) = delete;
    CBNScope& operator=(const CBNScope&) = delete;

    BN_CTX* Context() const { return m_pContext; }

    // A new number (null when out of memory).
    BIGNUM* New()
    {
        BIGNUM* number = BN_new();
        if (number != nullptr)
            m_vNumbers.push_back(number);
        return number;
    }

    // A new number holding the value (null on failure).
    BIGNUM* FromBigInt(const BigInt& value)
    {
        BIGNUM* number = New();
        if (number == nullptr)
            return nullptr;
        std::string text = value.ToString();
        // BN_dec2bn fills the number it is given, so the scope still owns it. It returns the count
        // of characters read, minus sign included, so the comparison rejects a partial parse.
        if (BN_dec2bn(&number, text.c_str()) != static_cast<int>(text.size()))
            return nullptr;
        return number;
    }

private:
    BN_CTX* m_pContext;
    std::vector<BIGNUM*> m_vNumbers;
};

// The value of a libcrypto number; false when it cannot be converted.
bool ToBigInt(const BIGNUM* number, BigInt& value)
{
    char* text = BN_bn2dec(number);
    if (text == nullptr)
        return false;
    bool converted = BigInt::FromString(text, std::strlen(text), value);
    // BN_bn2dec allocates the text, so it is freed whether or not the conversion worked.
    OPENSSL_free(text);
    return converted;
}

} // namespace

BigInt bnutil::GeneratePrime(unsigned int bits)
{
    CFunctionSwitch fs("BNU::GP");
    // Two bits are the least that can hold the two forced top bits; with bits = 2 the candidate is
    // 3.
    if (bits < 2 || bits > 16384)
        FatalProgramError(kPrimeFailed);
    CBNScope scope;
    BIGNUM* candidate = scope.New();
    if (scope.Context() == nullptr || candidate == nullptr)
        FatalProgramError(kPrimeFailed);
    unsigned int bytes = (bits + 7) / 8;
    // The buffer is big-endian, so the unused bits are at the top of buffer[0]. For 12 bits there
    // are 2 bytes and an excess of 4: the mask is 0x0F, the top bits are 0x08 and 0x04 of
    // buffer[0], and candidates run from 0xC01 to 0xFFF.
    unsigned int excess = bytes * 8 - bits;
    std::vector<unsigned char> buffer(bytes);
    for (;;)
    {
        if (!mu::GetSecureRandomBytes(buffer.data(), bytes))
            FatalProgramError(kPrimeFailed);
        buffer[0] &= static_cast<unsigned char>(0xFF >> excess);
        // The top two bits, then odd.
        unsigned int top = bits - 1;
        // With both top bits set, the product of two such primes of equal size has full length:
        // 0xC01 squared still takes 24 bits.
        buffer[bytes - 1 - top / 8] |= static_cast<unsigned char>(1u << (top % 8));
        unsigned int second = bits - 2;
        buffer[bytes - 1 - second / 8] |= static_cast<unsigned char>(1u << (second % 8));
        buffer[bytes - 1] |= 1;
        if (BN_bin2bn(buffer.data(), static_cast<int>(bytes), candidate) == nullptr)
            FatalProgramError(kPrimeFailed);
        // The result is 1 for a prime, 0 for a composite and negative on error. After a composite
        // the loop draws wholly new random bytes.
        int prime = BN_check_prime(candidate, scope.Context(), nullptr);
        if (prime < 0)
            FatalProgramError(kPrimeFailed);
        if (prime == 1)
            break;
    }
    BigInt value;
    if (!ToBigInt(candidate, value))
        FatalProgramError(kPrimeFailed);
    return value;
}

bool bnutil::TryExpMod(const BigInt& base, const BigInt& exponent, const BigInt& modulus, BigInt& result)
{
    CFunctionSwitch fs("BNU::TEM");
    if (modulus.IsNegative() || modulus.IsZero() || exponent.IsNegative())
        return false;
    CBNScope scope;
    BIGNUM* b = scope.FromBigInt(base);
    BIGNUM* e = scope.FromBigInt(exponent);
    BIGNUM* m = scope.FromBigInt(modulus);
    BIGNUM* r = scope.New();
    if (scope.Context() == nullptr || b == nullptr || e == nullptr || m == nullptr || r == nullptr)
        return false;
    if (BN_mod_exp(r, b, e, m, scope.Context()) != 1)
        return false;
    return ToBigInt(r, result);
}

bool bnutil::TrySquareMod(const BigInt& x, const BigInt& modulus, BigInt& result)
{
    if (modulus.IsNegative() || modulus.IsZero())
        return false;
    CBNScope scope;
    BIGNUM* v = scope.FromBigInt(x);
    BIGNUM* m = scope.FromBigInt(modulus);
    BIGNUM* square = scope.New();
    BIGNUM* quotient = scope.New();
    BIGNUM* remainder = scope.New();
    if (scope.Context() == nullptr || v == nullptr || m == nullptr || square == nullptr || quotient == nullptr ||
        remainder == nullptr)
        return false;
    // The square is never negative, so neither is the remainder: x = -3 with modulus 5 gives 9 and
    // then 4.
    if (BN_mul(square, v, v, scope.Context()) != 1 || BN_div(quotient, remainder, square, m, scope.Context()) != 1)
        return false;
    return ToBigInt(remainder, result);
}

bool bnutil::TrySquareModResidues(const BigInt& x, const BigInt& modulus, int count, unsigned int divisor,
                                  unsigned int* residues)
{
    if (modulus.IsNegative() || modulus.IsZero() || divisor == 0 || count < 0 || (count > 0 && residues == nullptr))
        return false;
    CBNScope scope;
    BIGNUM* v = scope.FromBigInt(x);
    BIGNUM* m = scope.FromBigInt(modulus);
    BIGNUM* square = scope.New();
    if (scope.Context() == nullptr || v == nullptr || m == nullptr || square == nullptr)
        return false;
    // Each round squares the previous remainder, so residues[i] is x to the power 2^(i+1), reduced
    // by modulus and then by divisor. With x = 3, modulus 35 and divisor 4, the remainders 9, 11
    // and 16 give 1, 3 and 0.
    for (int i = 0; i < count; ++i)
    {
        // The remainder takes the sign of the square: never negative.
        if (BN_mul(square, v, v, scope.Context()) != 1 || BN_div(nullptr, v, square, m, scope.Context()) != 1)
            return false;
        BN_ULONG residue = BN_mod_word(v, divisor);
        // All ones is the error value of BN_mod_word; a real residue is below divisor and so
        // cannot equal it.
        if (residue == static_cast<BN_ULONG>(-1))
            return false;
        residues[i] = static_cast<unsigned int>(residue);
    }
    return true;
}

BigInt bnutil::ExpMod(BigInt base, BigInt exponent, BigInt modulus)
{
    BigInt result;
    if (!TryExpMod(base, exponent, modulus, result))
        FatalProgramError(kExpModFailed);
    return result;
}

BigInt bnutil::SquareMod(BigInt& x, BigInt& modulus)
{
    BigInt result;
    if (!TrySquareMod(x, modulus, result))
        FatalProgramError(kSquareModFailed);
    return result;
}
