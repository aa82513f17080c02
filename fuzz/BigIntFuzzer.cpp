// Reads decimal texts with BigInt::FromString, as a peer's key numbers are read, and checks
// the arithmetic on them against GMP. The first byte picks the operation; the rest is up to
// three texts separated by ','. Any difference from GMP stops the run with a message.
#include <gmp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Security/BigInt.h"

namespace
{
// Compared with the length of a value already read, so leading zeros do not count. A longer value
// still has its reading checked, but no operation runs on it.
const size_t MAX_DIGITS = 700;        // beyond the inline slots, products beyond them too
// Division takes time quadratic in the quotient's digits, many steps per digit when the
// divisor is short: dividends below a 1024-bit number's size keep a run short.
const size_t MAX_DIVIDEND_DIGITS = 240;
const size_t MAX_EUCLID_DIGITS = 200; // the extended algorithm recurses once per step
const size_t MAX_POWER_DIGITS = 60;   // modulus and base of the modular powers
const size_t MAX_BASE_DIGITS = 20;    // base of the plain powers (exponents below 100)
const size_t MAX_EXPONENT_DIGITS = 25;

// Owns one GMP integer, which starts at zero. Copying is deleted because two copies of an mpz_t
// would share one limb buffer and clear it twice.
class CMpz
{
public:
    CMpz() { mpz_init(m_z); }
    explicit CMpz(const BigInt& value) : CMpz() { Set(value); }
    ~CMpz() { mpz_clear(m_z); }
    CMpz(const CMpz&) = delete;
    CMpz& operator=(const CMpz&) = delete;

    // The value crosses over as decimal text, so this relies on ToString. The three operands have
    // had that text compared with GMP's own reading before an operation uses them.
    void Set(const BigInt& value)
    {
        const std::string text = value.ToString();
        if (mpz_set_str(m_z, text.c_str(), 10) != 0)
        {
            std::fprintf(stderr, "BigInt wrote an unreadable text: %s\n", text.c_str());
            std::abort();
        }
    }
    mpz_t& Z() { return m_z; }

private:
    mpz_t m_z;
};

std::string Text(const mpz_t z)
{
    char* raw = mpz_get_str(nullptr, 10, z);
    std::string text(raw);
    void (*release)(void*, size_t);
    // mpz_get_str allocated the text with GMP's current allocator, so it must go back through the
    // matching free function, which also wants the block size: the characters plus the terminating
    // NUL.
    mp_get_memory_functions(nullptr, nullptr, &release);
    release(raw, text.size() + 1);
    return text;
}

// The value and its text must be the normalised form of the expected number.
void Check(const char* what, const BigInt& got, const mpz_t expected)
{
    const std::string want = Text(expected);
    const std::string text = got.ToString();
    // The length leaves out the sign: "-120" must report 3 digits, and zero, written "0", must
    // report 1.
    const size_t digits = want.size() - (want[0] == '-' ? 1 : 0);
    // GMP writes neither leading zeros nor "-0", so comparing texts also catches a result with the
    // right value in the wrong form. The sign and zero queries are compared separately because
    // they could disagree with the text.
    if (text != want || got.GetLength() != digits || got.IsNegative() != (mpz_sgn(expected) < 0) ||
        got.IsZero() != (mpz_sgn(expected) == 0))
    {
        std::fprintf(stderr, "BigInt %s differs from GMP:\n got  %s (length %u)\n want %s\n", what, text.c_str(),
                     got.GetLength(), want.c_str());
        std::abort();
    }
}

void CheckTrue(const char* what, bool condition)
{
    if (!condition)
    {
        std::fprintf(stderr, "BigInt %s is wrong\n", what);
        std::abort();
    }
}

// What FromString must accept: an optional sign, then digits, one character at least.
bool IsNumberText(const std::string& text)
{
    if (text.empty())
        return false;
    // A sign alone passes: for "+" the loop starts at the end of the text and finds nothing to
    // refuse. "--5" fails on its second character.
    size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

size_t Digits(const BigInt& value)
{
    return value.GetLength();
}

void CheckSumsAndProducts(const BigInt& a, const BigInt& b)
{
    CMpz za(a), zb(b), r;
    mpz_add(r.Z(), za.Z(), zb.Z());
    Check("a + b", a + b, r.Z());
    mpz_sub(r.Z(), za.Z(), zb.Z());
    Check("a - b", a - b, r.Z());
    mpz_mul(r.Z(), za.Z(), zb.Z());
    Check("a * b", a * b, r.Z());
    mpz_neg(r.Z(), za.Z());
    Check("-a", -a, r.Z());
    mpz_abs(r.Z(), za.Z());
    Check("Abs(a)", a.Abs(), r.Z());
    // Only the sign of mpz_cmp's answer has a meaning, so each of the six operators is compared
    // with a test of it against zero.
    const int order = mpz_cmp(za.Z(), zb.Z());
    CheckTrue("a < b", (a < b) == (order < 0));
    CheckTrue("a <= b", (a <= b) == (order <= 0));
    CheckTrue("a > b", (a > b) == (order > 0));
    CheckTrue("a >= b", (a >= b) == (order >= 0));
    CheckTrue("a == b", (a == b) == (order == 0));
    CheckTrue("a != b", (a != b) == (order != 0));
}

void CheckDivision(const BigInt& a, const BigInt& b)
{
    // GMP aborts on a zero divisor too, so that case must leave before mpz_tdiv_qr.
    if (b.IsZero() || Digits(a) > MAX_DIVIDEND_DIGITS)
        return;
    CMpz za(a), zb(b), q, r;
    // Quotients round toward zero and the remainder takes the dividend's sign: -7 and 2 must give
    // -3 and -1.
    mpz_tdiv_qr(q.Z(), r.Z(), za.Z(), zb.Z());
    Check("a / b", a / b, q.Z());
    Check("a % b", a % b, r.Z());
    BigInt quotient, remainder;
    // divide is held to the magnitudes alone: for -7 and 2 it must give 3 and 1.
    BigInt::divide(a, b, quotient, remainder);
    mpz_abs(q.Z(), q.Z());
    mpz_abs(r.Z(), r.Z());
    Check("divide quotient", quotient, q.Z());
    Check("divide remainder", remainder, r.Z());
}

void CheckCompoundForms(const BigInt& a, const BigInt& b)
{
    // The product a * b becomes a dividend below and can have as many digits as both operands
    // together, hence the limit on the sum.
    if (Digits(a) + Digits(b) > MAX_DIVIDEND_DIGITS)
        return;
    CMpz za(a), zb(b), r;
    BigInt x(a);
    x += b;
    mpz_add(r.Z(), za.Z(), zb.Z());
    Check("a += b", x, r.Z());
    // The steps build on each other: x goes from a + b back to a, then to a * b and back to a. An
    // error in one step therefore shows in that step's own check.
    x -= b;
    Check("a += b, -= b", x, za.Z());
    x *= b;
    mpz_mul(r.Z(), za.Z(), zb.Z());
    Check("a *= b", x, r.Z());
    if (!b.IsZero())
    {
        x /= b;
        Check("a *= b, /= b", x, za.Z());
        x = a;
        x %= b;
        mpz_tdiv_r(r.Z(), za.Z(), zb.Z());
        Check("a %= b", x, r.Z());
    }
    x = a;
    // The postfix form must hand back the old value while x moves on; both are checked. r then
    // also serves the prefix form, which works on a temporary so that a stays unchanged.
    BigInt before = x++;
    Check("a++ (old value)", before, za.Z());
    mpz_add_ui(r.Z(), za.Z(), 1);
    Check("a++", x, r.Z());
    Check("++a", ++BigInt(a), r.Z());
    x = a;
    before = x--;
    Check("a-- (old value)", before, za.Z());
    mpz_sub_ui(r.Z(), za.Z(), 1);
    Check("a--", x, r.Z());
    Check("--a", --BigInt(a), r.Z());
    x = b;
    // The reference makes source and target the same object, so an assignment that clears its
    // target before copying would lose the value.
    const BigInt& same = x;
    x = same;
    Check("self-assignment", x, zb.Z());
}

void CheckShifts(const BigInt& a, const BigInt& b)
{
    // The shift is the last two decimal digits of b, whatever its sign, since digit 0 is the
    // lowest: 1234 gives 4 + 10 * 3 = 34. It thus stays within 0 to 99.
    const unsigned long k = b.IsZero() ? 0 : b.GetDigit(0) + 10 * (b.GetLength() > 1 ? b.GetDigit(1) : 0);
    CMpz za(a), r, scale;
    mpz_ui_pow_ui(scale.Z(), 10, k);
    BigInt x(a);
    x.shiftLeft(k);
    mpz_mul(r.Z(), za.Z(), scale.Z());
    Check("shiftLeft", x, r.Z());
    // Right shifts are checked only where at least one digit remains. Digits drop off toward zero:
    // -12345 shifted by 2 must give -123.
    if (k < a.GetLength())
    {
        BigInt y(a);
        y.shiftRight(k);
        mpz_tdiv_q(r.Z(), za.Z(), scale.Z());
        Check("shiftRight", y, r.Z());
    }
}

void CheckPowers(const BigInt& a, const BigInt& b)
{
    if (Digits(a) > MAX_BASE_DIGITS || Digits(b) > 2 || b.IsNegative())
        return;
    // b has at most two digits here, so n is its whole value. For n = 0 GMP gives 1, also for a
    // base of zero, and BigInt must agree.
    const unsigned long n = b.GetDigit(0) + 10 * (b.GetLength() > 1 ? b.GetDigit(1) : 0);
    CMpz za(a), r;
    mpz_pow_ui(r.Z(), za.Z(), n);
    Check("GetPower(unsigned long)", a.GetPower(n), r.Z());
    Check("GetPower(BigInt)", a.GetPower(b), r.Z());
    BigInt x(a);
    x.SetPower(n);
    Check("SetPower(unsigned long)", x, r.Z());
}

void CheckModularPowers(const BigInt& value, const BigInt& e, const BigInt& m)
{
    // GMP cannot reduce by a zero modulus, and a negative exponent would need an inverse that may
    // not exist.
    if (value.IsNegative() || e.IsNegative() || m.IsNegative() || m.IsZero() || Digits(value) > MAX_POWER_DIGITS ||
        Digits(m) > MAX_POWER_DIGITS || Digits(e) > MAX_EXPONENT_DIGITS)
        return;
    CMpz zv(value), ze(e), zm(m), r;
    mpz_powm(r.Z(), zv.Z(), ze.Z(), zm.Z());
    Check("GetPowerMod", value.GetPowerMod(e, m), r.Z());
    BigInt x(value);
    // SetMont10PowerMod must accept exactly the moduli that share no factor with 10: 21 is
    // accepted, 15 is refused. After a refusal x must still hold its original value.
    const bool coprime = mpz_divisible_ui_p(zm.Z(), 2) == 0 && mpz_divisible_ui_p(zm.Z(), 5) == 0;
    const bool done = x.SetMont10PowerMod(e, m);
    CheckTrue("SetMont10PowerMod's answer", done == coprime);
    if (done)
        Check("SetMont10PowerMod", x, r.Z());
    else
        Check("SetMont10PowerMod (refused)", x, zv.Z());
}

void CheckEuclid(const BigInt& a, const BigInt& b)
{
    if (Digits(a) > MAX_EUCLID_DIGITS || Digits(b) > MAX_EUCLID_DIGITS)
        return;
    BigInt g, x, y;
    BigInt::extendedEuclideanAlgorithm(a, b, g, x, y);
    CMpz za(a), zb(b), zg(g), zx(x), zy(y), gcd, sum, t;
    mpz_gcd(gcd.Z(), za.Z(), zb.Z());
    // The sign of g is left open, so only its magnitude is compared. The coefficients are not
    // unique either, so they are checked through the identity: for 12 and 18, both g = 6 with x =
    // -1, y = 1 and g = -6 with x = 1, y = -1 pass.
    CheckTrue("extendedEuclideanAlgorithm's g", mpz_cmpabs(zg.Z(), gcd.Z()) == 0);
    mpz_mul(sum.Z(), za.Z(), zx.Z());
    mpz_mul(t.Z(), zb.Z(), zy.Z());
    mpz_add(sum.Z(), sum.Z(), t.Z());
    CheckTrue("extendedEuclideanAlgorithm's a*x + b*y = g", mpz_cmp(sum.Z(), zg.Z()) == 0);
}

void CheckKaratsuba(const BigInt& a, const BigInt& b)
{
    const std::uint32_t n = a.GetLength() > b.GetLength() ? a.GetLength() : b.GetLength();
    // Both numbers get n digits, lowest first, the shorter one padded with high zeros. The 0xEE
    // fill makes a result digit that was never written fail the range test below. Only the lowest
    // 2 * n entries of product are read back.
    std::vector<unsigned char> x(n, 0), y(n, 0), product(10 * static_cast<size_t>(n) + 64, 0xEE);
    for (std::uint32_t i = 0; i < a.GetLength(); ++i)
        x[i] = a.GetDigit(i);
    for (std::uint32_t i = 0; i < b.GetLength(); ++i)
        y[i] = b.GetDigit(i);
    BigInt::karatsubaMultiply(x.data(), y.data(), n, product.data());
    std::string text;
    // Read from the highest digit down. For 12 and 5, n is 2, the result digits are 0, 6, 0, 0 and
    // the text is "0060", which GMP reads as 60.
    for (std::uint32_t i = 2 * n; i > 0; --i)
    {
        if (product[i - 1] > 9)
        {
            std::fprintf(stderr, "karatsubaMultiply wrote digit %d at %u\n", product[i - 1], i - 1);
            std::abort();
        }
        text.push_back(static_cast<char>('0' + product[i - 1]));
    }
    // The digit arrays carry no sign, so the expected product is that of the magnitudes.
    CMpz za(a.Abs()), zb(b.Abs()), want, got;
    mpz_mul(want.Z(), za.Z(), zb.Z());
    mpz_set_str(got.Z(), text.c_str(), 10);
    if (mpz_cmp(got.Z(), want.Z()) != 0)
    {
        std::fprintf(stderr, "karatsubaMultiply differs from GMP:\n got  %s\n want %s\n", text.c_str(),
                     Text(want.Z()).c_str());
        std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int operation = data[0] % 8;
    std::vector<std::string> texts;
    std::string current;
    for (size_t i = 1; i < size; ++i)
    {
        // Only the first two commas separate. A later one stays in the third text, which
        // FromString must then refuse.
        if (data[i] == ',' && texts.size() < 2)
        {
            texts.push_back(current);
            current.clear();
        }
        else
            current.push_back(static_cast<char>(data[i]));
    }
    texts.push_back(current);
    // Absent operands become 1, which is valid in every operation, also as divisor or modulus. An
    // input of the first byte alone still yields one empty text, which must be refused.
    while (texts.size() < 3)
        texts.push_back("1");

    BigInt values[3];
    for (size_t i = 0; i < 3; ++i)
    {
        // A known value goes in first, so that a refused text can be seen to leave its target
        // untouched.
        BigInt before(7UL);
        values[i] = before;
        const bool read = BigInt::FromString(texts[i].data(), texts[i].size(), values[i]);
        if (read != IsNumberText(texts[i]))
        {
            std::fprintf(stderr, "FromString answered %d for \"%s\"\n", read, texts[i].c_str());
            std::abort();
        }
        if (!read)
        {
            CheckTrue("value left by a refused text", values[i] == before);
            return 0;
        }
        // GMP reads no sign '+' and no text of a sign alone.
        std::string digits = texts[i];
        bool negative = false;
        if (digits[0] == '+' || digits[0] == '-')
        {
            negative = digits[0] == '-';
            digits.erase(0, 1);
        }
        // Starts at zero, which is the value expected for a sign alone. Negating zero leaves zero,
        // so "-0" must read as a plain 0 that is not negative.
        CMpz expected;
        if (!digits.empty())
            mpz_set_str(expected.Z(), digits.c_str(), 10);
        if (negative)
            mpz_neg(expected.Z(), expected.Z());
        Check("FromString", values[i], expected.Z());
        if (Digits(values[i]) > MAX_DIGITS)
            return 0;
    }
    const BigInt& a = values[0];
    const BigInt& b = values[1];
    const BigInt& c = values[2];
    switch (operation)
    {
    case 0:
        CheckSumsAndProducts(a, b);
        break;
    case 1:
        CheckDivision(a, b);
        break;
    case 2:
        CheckCompoundForms(a, b);
        break;
    case 3:
        CheckShifts(a, b);
        break;
    case 4:
        CheckPowers(a, b);
        break;
    case 5:
        CheckModularPowers(a, b, c);
        break;
    case 6:
        CheckEuclid(a, b);
        break;
    default:
        CheckKaratsuba(a, b);
        break;
    }
    return 0;
}
