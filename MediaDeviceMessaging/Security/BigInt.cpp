/*
 * Does signed decimal arithmetic the way it is done on paper, digit by digit, over buffers each
 * number owns. Text or a machine integer becomes a digit array; the operators choose a sign and
 * pass the magnitudes to unsigned helpers that build a new number, which normalise() then brings
 * to its one valid form. Comparison rests on that form, and division, powers and modular powers
 * rest on comparison, so code that edits digits or length directly has to normalise before the
 * number is used again. Errors by the caller go to FatalProgramError, and the code after such a
 * call relies on it not returning.
 */
#include "Security/BigInt.h"

#include <cstring>
#include <new>
#include <vector>

#include "Runtime/ExceptionReport.h"
#include "Runtime/StateReport.h"

namespace {

// Has to match the size of the two slot arrays in the class, since takeBuffer() hands out a slot
// for any capacity up to this.
const std::uint32_t kSlotDigits = 512;
const std::uint32_t kZeroCapacity = 10;

const char kShiftOverflow[] = "Error BIGINT00: Overflow on shift right.";
// Also reported when a result buffer for an arithmetic operation cannot be allocated, not just
// when a number grows.
const char kGrowFailed[] = "Error BIGINT01: BigInt creation error (out of memory?).";
const char kTextEmpty[] = "Error BIGINT03: Input string empty.";
const char kTextNotDigits[] = "Error BIGINT04: Input string contains characters other than digits.";
const char kTextNoMemory[] = "Error BIGINT05: BigInt creation error (out of memory?).";
const char kNumberNoMemory[] = "Error BIGINT06: BigInt creation error (out of memory?).";
const char kCopyNoMemory[] = "Error BIGINT08: BigInt creation error (out of memory?).";
const char kAssignNoMemory[] = "Error BIGINT09: BigInt assignment error (out of memory?).";
const char kDivideByZero[] = "Error BIGINT11: Attempt to divide by zero.";
// Same wording as BIGINT11; the number tells operator% apart from division. A zero modulus in
// SetPowerMod() goes straight to divide() and so shows up as BIGINT11.
const char kModuloByZero[] = "Error BIGINT12: Attempt to divide by zero.";
const char kNegativeExponents[] = "Error BIGINT13: Negative exponents not supported!";
const char kNegativeExponent[] = "Error BIGINT14: Negative exponent not supported.";
const char kIndexRange[] = "Error BIGINT15: Index out of range.";
const char kDigitRange[] = "Error BIGINT16: Digit value out of range.";

// Why parseText() refused a text. initFromText() turns the reason into its fatal message, while
// FromString() drops it and just answers false.
enum ETextError
{
    ETE_NONE,
    ETE_EMPTY,
    ETE_NOT_DIGITS,
    ETE_NO_MEMORY,
};

// Number of decimal digits in value; 0 counts as one digit. divide() uses it to place its
// estimate.
std::uint32_t DigitCount(std::uint32_t value)
{
    std::uint32_t count = 1;
    while (value >= 10)
    {
        value /= 10;
        ++count;
    }
    return count;
}

}  // namespace

// These are built during static initialisation, and ++ and -- read BigIntOne, so static
// initialisers in other source files cannot count on them being ready.
const BigInt BigIntZero;
const BigInt BigIntOne(1UL);
const BigInt ULongMax(4294967295UL);
const BigInt SqrtULongMax(65535UL);

// Room for length digits plus about 60 percent for growth; the fraction is cut off, so 1 gives 2
// and 2 gives 4. Up to 319 digits give at most 511 and stay inline, while 320 give 513 and go to
// the heap.
std::uint32_t BigInt::CapacityFor(std::uint32_t length)
{
    return static_cast<std::uint32_t>(1.6 * static_cast<double>(length) + 1.0);
}

// Hands out a free inline slot if the capacity fits, otherwise heap memory, or null when that
// fails. It leaves m_pucDigits and m_uCapacity alone: the caller sets both, and frees the old
// buffer through releaseBuffer().
unsigned char* BigInt::takeBuffer(std::uint32_t capacity)
{
    if (capacity <= kSlotDigits && !m_bSlotAInUse)
    {
        m_bSlotAInUse = true;
        return m_vucSlotA;
    }
    if (capacity <= kSlotDigits && !m_bSlotBInUse)
    {
        m_bSlotBInUse = true;
        return m_vucSlotB;
    }
    return new (std::nothrow) unsigned char[capacity];
}

// The address decides what to do: a slot is only marked free, anything else is deleted. Null is
// harmless, because delete[] ignores it.
void BigInt::releaseBuffer(unsigned char* buffer)
{
    if (buffer == m_vucSlotA)
        m_bSlotAInUse = false;
    else if (buffer == m_vucSlotB)
        m_bSlotBInUse = false;
    else
        delete[] buffer;
}

// Grows the buffer and keeps the digits; it never shrinks one. Length and sign stay as they are.
void BigInt::expandTo(std::uint32_t capacity)
{
    if (capacity <= m_uCapacity)
        return;
    // The new buffer is taken before the old one is released because the digits still have to be
    // copied across. This is why there are two slots: a number living in one can move to the other
    // without the heap.
    unsigned char* buffer = takeBuffer(capacity);
    if (!buffer)
        FatalProgramError(kGrowFailed);
    std::memcpy(buffer, m_pucDigits, m_uLength);
    releaseBuffer(m_pucDigits);
    m_pucDigits = buffer;
    m_uCapacity = capacity;
}

BigInt::BigInt()
    : m_bSlotAInUse(true), m_bSlotBInUse(false), m_pucDigits(m_vucSlotA), m_uCapacity(kZeroCapacity), m_uLength(1),
      m_bPositive(true)
{
    m_pucDigits[0] = 0;
}

// Makes a zero with a cleared buffer of the given capacity for a result about to be written. The
// caller fills in the digits, sets m_uLength and then calls normalise().
BigInt::BigInt(SUninitialised, std::uint32_t capacity)
    : m_bSlotAInUse(false), m_bSlotBInUse(false), m_pucDigits(nullptr), m_uCapacity(capacity), m_uLength(1),
      m_bPositive(true)
{
    m_pucDigits = takeBuffer(capacity);
    if (!m_pucDigits)
        FatalProgramError(kGrowFailed);
    std::memset(m_pucDigits, 0, capacity);
}

BigInt::BigInt(const char* text) : BigInt()
{
    initFromText(text, text ? std::strlen(text) : 0);
}

BigInt::BigInt(const std::string& text) : BigInt()
{
    initFromText(text.data(), text.size());
}

BigInt::BigInt(unsigned long value) : BigInt()
{
    // 24 digits are enough for a 64-bit unsigned long, which has at most 20.
    unsigned char digits[24];
    std::uint32_t length = int2uchar(value, digits, 0);
    std::uint32_t capacity = CapacityFor(length);
    releaseBuffer(m_pucDigits);
    unsigned char* buffer = takeBuffer(capacity);
    if (!buffer)
        FatalProgramError(kNumberNoMemory);
    m_pucDigits = buffer;
    m_uCapacity = capacity;
    std::memcpy(m_pucDigits, digits, length);
    m_uLength = length;
}

// The copy gets a buffer of its own. Copying the pointer member by member would leave it aimed at
// a slot inside the other object.
BigInt::BigInt(const BigInt& other)
    : m_bSlotAInUse(false), m_bSlotBInUse(false), m_pucDigits(nullptr), m_uCapacity(other.m_uCapacity),
      m_uLength(other.m_uLength), m_bPositive(other.m_bPositive)
{
    // Keeps the source's capacity only when it is reasonable for the length; one too tight or more
    // than four times too big is worked out afresh. A one-digit number with capacity 10 is copied
    // with capacity 2, as 10 > 4.
    if (m_uCapacity <= m_uLength + 2 || m_uCapacity > 4 * m_uLength)
        m_uCapacity = CapacityFor(m_uLength);
    if (m_uCapacity < m_uLength)
        m_uCapacity = m_uLength;
    m_pucDigits = takeBuffer(m_uCapacity);
    if (!m_pucDigits)
        FatalProgramError(kCopyNoMemory);
    std::memcpy(m_pucDigits, other.m_pucDigits, m_uLength);
}

BigInt::~BigInt()
{
    releaseBuffer(m_pucDigits);
}

BigInt& BigInt::operator=(const BigInt& other)
{
    // Needed for correctness, not just speed: below, the old buffer is released before the digits
    // are copied, so self-assignment could lose them.
    if (this == &other)
        return *this;
    std::uint32_t length = other.m_uLength;
    if (m_uCapacity < length + 2 || m_uCapacity > 4 * length)
    {
        std::uint32_t capacity = CapacityFor(length);
        // Releasing first lets the slot just freed be taken again. The old digits are not needed,
        // unlike in expandTo().
        releaseBuffer(m_pucDigits);
        m_pucDigits = takeBuffer(capacity);
        if (!m_pucDigits)
            FatalProgramError(kAssignNoMemory);
        m_uCapacity = capacity;
    }
    std::memcpy(m_pucDigits, other.m_pucDigits, length);
    m_uLength = length;
    m_bPositive = other.m_bPositive;
    return *this;
}

// Replaces the value with the one in text. All characters are checked before anything changes, so
// an empty or malformed text leaves the number as it was; running out of memory for the buffer
// leaves it zero.
bool BigInt::parseText(const char* text, std::size_t length, int& errorCode)
{
    errorCode = ETE_NONE;
    if (!text || length == 0)
    {
        errorCode = ETE_EMPTY;
        return false;
    }
    bool positive = true;
    std::size_t pos = 0;
    if (text[0] == '+' || text[0] == '-')
    {
        positive = text[0] == '+';
        pos = 1;
    }
    for (std::size_t i = pos; i < length; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
        {
            errorCode = ETE_NOT_DIGITS;
            return false;
        }
    }
    // Leading zeros are skipped to keep the number normalised: "-007" becomes the single digit 7
    // with a minus sign.
    while (pos < length && text[pos] == '0')
        ++pos;
    std::size_t digits = length - pos;
    if (digits == 0)
    {
        // Zero (also a sign alone or a text of zeros): never negative.
        m_pucDigits[0] = 0;
        m_uLength = 1;
        m_bPositive = true;
        return true;
    }
    // The limit is 2147483640 digits. CapacityFor() makes about 3.44 billion of that, which still
    // fits in 32 bits; a length near the 32-bit maximum would not.
    if (digits > 0xFFFFFFF0u / 2)
    {
        errorCode = ETE_NO_MEMORY;
        return false;
    }
    std::uint32_t length32 = static_cast<std::uint32_t>(digits);
    std::uint32_t capacity = CapacityFor(length32);
    releaseBuffer(m_pucDigits);
    unsigned char* buffer = takeBuffer(capacity);
    if (!buffer)
    {
        // Back to zero in a free inline slot.
        m_pucDigits = takeBuffer(kZeroCapacity);
        m_uCapacity = kZeroCapacity;
        m_pucDigits[0] = 0;
        m_uLength = 1;
        m_bPositive = true;
        errorCode = ETE_NO_MEMORY;
        return false;
    }
    // Text has the most significant digit first and the buffer the least significant, so it is
    // read from the end: "123" is stored as 3, 2, 1.
    for (std::uint32_t i = 0; i < length32; ++i)
        buffer[i] = static_cast<unsigned char>(text[length - 1 - i] - '0');
    m_pucDigits = buffer;
    m_uCapacity = capacity;
    m_uLength = length32;
    m_bPositive = positive;
    return true;
}

void BigInt::initFromText(const char* text, std::size_t length)
{
    int errorCode = ETE_NONE;
    if (parseText(text, length, errorCode))
        return;
    if (errorCode == ETE_EMPTY)
        FatalProgramError(kTextEmpty);
    if (errorCode == ETE_NOT_DIGITS)
        FatalProgramError(kTextNotDigits);
    FatalProgramError(kTextNoMemory);
}

bool BigInt::FromString(const char* text, std::size_t length, BigInt& value)
{
    // Parsing goes into a local number because parseText() can reset its own object to zero when
    // memory runs out; value is assigned only after success.
    BigInt parsed;
    int errorCode = ETE_NONE;
    if (!parsed.parseText(text, length, errorCode))
        return false;
    value = parsed;
    return true;
}

std::string BigInt::ToString(bool) const
{
    std::string text;
    text.reserve(m_uLength + 1);
    if (!m_bPositive)
        text.push_back('-');
    for (std::uint32_t i = m_uLength; i > 0; --i)
        text.push_back(static_cast<char>('0' + m_pucDigits[i - 1]));
    return text;
}

unsigned char BigInt::GetDigit(unsigned long index) const
{
    if (index >= m_uLength)
        FatalProgramError(kIndexRange);
    return m_pucDigits[index];
}

// Can only change an existing digit. Clearing the top digit shortens the number, so an index that
// was valid may not be afterwards: setting digit 2 of 105 to 0 leaves 5, with length 1.
void BigInt::SetDigit(unsigned long index, unsigned char digit)
{
    if (index >= m_uLength)
        FatalProgramError(kIndexRange);
    if (digit > 9)
        FatalProgramError(kDigitRange);
    m_pucDigits[index] = digit;
    normalise();
}

// Drops leading zeros but keeps at least one digit, and makes zero positive. compareNumbers()
// decides by sign and then by length before it looks at digits, so 007 or a negative zero would
// compare wrongly.
void BigInt::normalise()
{
    while (m_uLength > 1 && m_pucDigits[m_uLength - 1] == 0)
        --m_uLength;
    if (IsZero())
        m_bPositive = true;
}

BigInt BigInt::Abs() const
{
    BigInt result(*this);
    result.m_bPositive = true;
    return result;
}

BigInt BigInt::operator-() const
{
    BigInt result(*this);
    if (!result.IsZero())
        result.m_bPositive = !m_bPositive;
    return result;
}

// ---- comparison ----

int BigInt::compareNumbers(const unsigned char* a, std::uint32_t na, const unsigned char* b, std::uint32_t nb,
                           bool signA, bool signB)
{
    if (signA != signB)
        return signA ? 1 : 2;
    // For two negative numbers the larger magnitude is the smaller value, so the answers swap: -5
    // against -12 has fewer digits and yields 1, greater.
    int greater = signA ? 1 : 2;
    int smaller = signA ? 2 : 1;
    if (na != nb)
        return na > nb ? greater : smaller;
    for (std::uint32_t i = na; i > 0; --i)
    {
        if (a[i - 1] != b[i - 1])
            return a[i - 1] > b[i - 1] ? greater : smaller;
    }
    return 0;
}

// Compares absolute values by passing both signs as positive: 0 equal, 1 a larger, 2 b larger.
int BigInt::CompareMagnitudes(const BigInt& a, const BigInt& b)
{
    return compareNumbers(a.m_pucDigits, a.m_uLength, b.m_pucDigits, b.m_uLength, true, true);
}

bool BigInt::operator<(const BigInt& other) const
{
    return compareNumbers(m_pucDigits, m_uLength, other.m_pucDigits, other.m_uLength, m_bPositive,
                          other.m_bPositive) == 2;
}

bool BigInt::operator<=(const BigInt& other) const
{
    return !(*this > other);
}

bool BigInt::operator>(const BigInt& other) const
{
    return compareNumbers(m_pucDigits, m_uLength, other.m_pucDigits, other.m_uLength, m_bPositive,
                          other.m_bPositive) == 1;
}

bool BigInt::operator>=(const BigInt& other) const
{
    return !(*this < other);
}

bool BigInt::operator==(const BigInt& other) const
{
    return compareNumbers(m_pucDigits, m_uLength, other.m_pucDigits, other.m_uLength, m_bPositive,
                          other.m_bPositive) == 0;
}

bool BigInt::operator!=(const BigInt& other) const
{
    return !(*this == other);
}

// ---- digit-array helpers ----

std::uint32_t BigInt::int2uchar(unsigned long value, unsigned char* digits, std::uint32_t width)
{
    // Writes at least one digit, so 0 becomes a single 0. width is only a minimum to pad up to,
    // not a limit, and the returned count leaves out the padding.
    std::uint32_t count = 0;
    do
    {
        digits[count++] = static_cast<unsigned char>(value % 10);
        value /= 10;
    } while (value != 0);
    for (std::uint32_t i = count; i < width; ++i)
        digits[i] = 0;
    return count;
}

void BigInt::char2uchar(unsigned char* bytes, std::uint32_t n)
{
    for (std::uint32_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(bytes[i] - '0');
}

bool BigInt::allCharsAreDigits(const char* text, std::uint32_t n)
{
    for (std::uint32_t i = 0; i < n; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

// Schoolbook multiplication, one row for each digit of a. product is cleared first and read while
// it builds up, so it must not overlap a or b.
void BigInt::longMultiply(const unsigned char* a, std::uint32_t na, const unsigned char* b, std::uint32_t nb,
                          unsigned char* product)
{
    std::memset(product, 0, na + nb);
    for (std::uint32_t i = 0; i < na; ++i)
    {
        unsigned carry = 0;
        unsigned ai = a[i];
        for (std::uint32_t j = 0; j < nb; ++j)
        {
            // At most 9 + 9 * 9 + 9 = 99, so the carry stays a single digit.
            unsigned cell = product[i + j] + ai * b[j] + carry;
            product[i + j] = static_cast<unsigned char>(cell % 10);
            carry = cell / 10;
        }
        std::uint32_t k = i + nb;
        while (carry)
        {
            unsigned cell = product[k] + carry;
            product[k++] = static_cast<unsigned char>(cell % 10);
            carry = cell / 10;
        }
    }
}

// The final carry is returned, not stored, so the caller has to put it in sum[na] or lose it.
unsigned char BigInt::add(const unsigned char* a, std::uint32_t na, const unsigned char* b, std::uint32_t nb,
                          unsigned char* sum, std::uint32_t width, bool zeroFill)
{
    unsigned carry = 0;
    for (std::uint32_t i = 0; i < na; ++i)
    {
        unsigned cell = a[i] + (i < nb ? b[i] : 0) + carry;
        sum[i] = static_cast<unsigned char>(cell % 10);
        carry = cell / 10;
    }
    if (zeroFill)
    {
        for (std::uint32_t i = na; i < width; ++i)
            sum[i] = 0;
    }
    return static_cast<unsigned char>(carry);
}

// Adds in place over 2n digits, so both arrays need that many; a carry out of the top is left to
// the caller.
unsigned char BigInt::quickAdd(unsigned char* x, const unsigned char* y, std::uint32_t n)
{
    unsigned carry = 0;
    for (std::uint32_t i = 0; i < 2 * n; ++i)
    {
        unsigned cell = x[i] + y[i] + carry;
        x[i] = static_cast<unsigned char>(cell % 10);
        carry = cell / 10;
    }
    return static_cast<unsigned char>(carry);
}

void BigInt::quickSub(unsigned char* x, const unsigned char* y, const unsigned char* end, std::uint32_t n)
{
    int borrow = 0;
    for (std::uint32_t i = 0; i < 2 * n; ++i)
    {
        int cell = x[i] - y[i] - borrow;
        borrow = cell < 0 ? 1 : 0;
        x[i] = static_cast<unsigned char>(cell + 10 * borrow);
    }
    // A borrow left after the 2n digits travels up through the higher digits of x; one that
    // reaches end is dropped, so x has to be at least y.
    for (unsigned char* p = x + 2 * n; borrow && p < end; ++p)
    {
        int cell = *p - borrow;
        borrow = cell < 0 ? 1 : 0;
        *p = static_cast<unsigned char>(cell + 10 * borrow);
    }
}

// Exact for up to 9 digits, since 999999999 fits in 32 bits. Ten digits may wrap round, and
// callers here pass at most 9.
std::uint32_t BigInt::toInt(const unsigned char* digits, std::uint32_t n)
{
    std::uint32_t value = 0;
    for (std::uint32_t i = n; i > 0; --i)
        value = value * 10 + digits[i - 1];
    return value;
}

namespace {

// Multiplies two n-digit numbers with three half-size products in place of four. With a = a1 *
// 10^low + a0 and b likewise, the middle term is (a0 + a1)(b0 + b1) - a0b0 - a1b1. For 70012 *
// 80003, low is 3: 12 * 3 = 36, 70 * 80 = 5600, 82 * 83 = 6806, and 6806 - 36 - 5600 = 1170. That
// gives 5600000000 + 1170000 + 36 = 5601170036.
void KaratsubaCore(const unsigned char* a, const unsigned char* b, std::uint32_t n, unsigned char* product,
                   unsigned char* scratch)
{
    if (n <= 5)
    {
        std::uint32_t va = BigInt::toInt(a, n);
        std::uint32_t vb = BigInt::toInt(b, n);
        // 65535 squared is 4294836225, which fits even a 32-bit unsigned long. Up to 4 digits
        // always pass; a 5-digit value above the limit is split into parts of 3 and 2 digits with
        // 4-digit sums, so the recursion ends.
        if (va <= 65535 && vb <= 65535)
        {
            // The width of 2n fills the unused high digits with zeros. The callers add up all 2n
            // cells, and these may still hold old scratch data.
            std::uint32_t digits = BigInt::int2uchar(static_cast<unsigned long>(va) * vb, product, 2 * n);
            (void)digits;
            return;
        }
    }
    // For an odd n the low half is the longer one, as add() needs its first operand to be at least
    // as long as its second.
    std::uint32_t high = n / 2;
    std::uint32_t low = n - high;
    // product: low x low in [0, 2 low), high x high in [2 low, 2n).
    KaratsubaCore(a, b, low, product, scratch);
    if (high)
        KaratsubaCore(a + low, b + low, high, product + 2 * low, scratch);
    // scratch: the two sums of low + 1 digits, then their product of 2 (low + 1) digits.
    std::uint32_t sumDigits = low + 1;
    unsigned char* sumA = scratch;
    unsigned char* sumB = sumA + sumDigits;
    unsigned char* middle = sumB + sumDigits;
    // Each level keeps 4 * (low + 1) digits of scratch for itself, and the recursive call for the
    // middle product works behind them so that the sums survive.
    unsigned char* deeper = middle + 2 * sumDigits;
    sumA[low] = BigInt::add(a, low, a + low, high, sumA, low, false);
    sumB[low] = BigInt::add(b, low, b + low, high, sumB, low, false);
    KaratsubaCore(sumA, sumB, sumDigits, middle, deeper);
    // middle -= low x low, middle -= high x high (both fit: the difference is not negative).
    const unsigned char* end = middle + 2 * sumDigits;
    int borrow = 0;
    for (std::uint32_t i = 0; i < 2 * sumDigits; ++i)
    {
        int cell = middle[i] - (i < 2 * low ? product[i] : 0) - (i < 2 * high ? product[2 * low + i] : 0) - borrow;
        borrow = 0;
        // Two digits are subtracted at once, so the borrow can be 2: 0 - 9 - 9 - 2 = -20 needs 10
        // added twice.
        while (cell < 0)
        {
            cell += 10;
            ++borrow;
        }
        middle[i] = static_cast<unsigned char>(cell);
    }
    (void)end;
    // product += middle * 10^low, the carry running to the end of the product.
    unsigned carry = 0;
    // middle may have more cells than are left in product: for n = 5 it has 8 and only 7 remain.
    // The one left out is zero, because the full result fits in 2n digits.
    for (std::uint32_t i = low; i < 2 * n; ++i)
    {
        unsigned cell = product[i] + (i - low < 2 * sumDigits ? middle[i - low] : 0) + carry;
        product[i] = static_cast<unsigned char>(cell % 10);
        carry = cell / 10;
    }
}

}  // namespace

void BigInt::karatsubaMultiply(const unsigned char* a, const unsigned char* b, std::uint32_t n,
                               unsigned char* product)
{
    KaratsubaCore(a, b, n, product, product + 2 * n);
}

// ---- addition and subtraction ----

BigInt BigInt::AddMagnitudes(const BigInt& a, const BigInt& b)
{
    // add() needs the longer number first; with equal lengths the order does not matter.
    const BigInt& longer = a.m_uLength >= b.m_uLength ? a : b;
    const BigInt& shorter = a.m_uLength >= b.m_uLength ? b : a;
    BigInt result(SUninitialised(), CapacityFor(longer.m_uLength + 1));
    unsigned char carry = add(longer.m_pucDigits, longer.m_uLength, shorter.m_pucDigits, shorter.m_uLength,
                              result.m_pucDigits, longer.m_uLength + 1, true);
    // The extra top digit takes the carry, as in 99 + 1 = 100; when the carry is 0, normalise()
    // removes it again.
    result.m_pucDigits[longer.m_uLength] = carry;
    result.m_uLength = longer.m_uLength + 1;
    result.normalise();
    return result;
}

// Needs larger >= smaller in magnitude, since a borrow left at the end is dropped. Callers check
// with CompareMagnitudes() first. 100 - 1 gives 099, which normalise() shortens to 99.
BigInt BigInt::SubtractMagnitudes(const BigInt& larger, const BigInt& smaller)
{
    BigInt result(SUninitialised(), CapacityFor(larger.m_uLength));
    int borrow = 0;
    for (std::uint32_t i = 0; i < larger.m_uLength; ++i)
    {
        int cell = larger.m_pucDigits[i] - (i < smaller.m_uLength ? smaller.m_pucDigits[i] : 0) - borrow;
        borrow = cell < 0 ? 1 : 0;
        result.m_pucDigits[i] = static_cast<unsigned char>(cell + 10 * borrow);
    }
    result.m_uLength = larger.m_uLength;
    result.normalise();
    return result;
}

BigInt BigInt::operator+(const BigInt& other) const
{
    if (m_bPositive == other.m_bPositive)
    {
        BigInt result = AddMagnitudes(*this, other);
        result.m_bPositive = m_bPositive;
        result.normalise();
        return result;
    }
    // Unlike signs: a subtraction of magnitudes, the sign of the larger one.
    int order = CompareMagnitudes(*this, other);
    if (order == 0)
        return BigInt();
    BigInt result = order == 1 ? SubtractMagnitudes(*this, other) : SubtractMagnitudes(other, *this);
    result.m_bPositive = order == 1 ? m_bPositive : other.m_bPositive;
    result.normalise();
    return result;
}

BigInt BigInt::operator-(const BigInt& other) const
{
    // Unlike signs make this an addition of magnitudes with the left operand's sign: -5 - 3 = -8
    // and 5 - (-3) = 8.
    if (m_bPositive != other.m_bPositive)
    {
        BigInt result = AddMagnitudes(*this, other);
        result.m_bPositive = m_bPositive;
        result.normalise();
        return result;
    }
    int order = CompareMagnitudes(*this, other);
    if (order == 0)
        return BigInt();
    BigInt result = order == 1 ? SubtractMagnitudes(*this, other) : SubtractMagnitudes(other, *this);
    // Swapped operands flip the sign.
    result.m_bPositive = order == 1 ? m_bPositive : !m_bPositive;
    result.normalise();
    return result;
}

// ---- multiplication and division ----

BigInt BigInt::operator*(const BigInt& other) const
{
    if (IsZero() || other.IsZero())
        return BigInt();
    std::uint32_t digits = m_uLength + other.m_uLength;
    BigInt result(SUninitialised(), digits + 10);
    longMultiply(m_pucDigits, m_uLength, other.m_pucDigits, other.m_uLength, result.m_pucDigits);
    // The product has na + nb digits or one fewer: 12 * 12 fills four cells with 0144, and
    // normalise() drops the zero.
    result.m_uLength = digits;
    result.m_bPositive = m_bPositive == other.m_bPositive;
    result.normalise();
    return result;
}

// Long division by repeated estimates: each round subtracts a multiple of the divisor from r and
// adds that multiple to q. Both inputs are copied first and the outputs written last, so an output
// may be the same object as an input, but quotient and remainder must be two different objects.
void BigInt::divide(const BigInt& a, const BigInt& b, BigInt& quotient, BigInt& remainder)
{
    CFunctionSwitch fs("BI::D");
    if (b.IsZero())
        FatalProgramError(kDivideByZero);
    BigInt divisor = b.Abs();
    BigInt r = a.Abs();
    BigInt q;
    while (CompareMagnitudes(r, divisor) != 2)
    {
        std::uint32_t rLen = r.m_uLength;
        std::uint32_t bLen = divisor.m_uLength;
        std::uint32_t d = rLen - bLen;
        // Estimate e = estimate * 10^shift from the leading digits.
        std::uint32_t estimate = 0;
        std::uint32_t shift = 0;
        // With d above 8 the quotient is too long for one 32-bit estimate, so the leading digits
        // of both are divided and a shift gives the result d digits in all. This may come out
        // about ten times too low, in which case the loop simply goes round again.
        if (d > 8)
        {
            std::uint32_t bTop = bLen < 8 ? bLen : 8;
            estimate = toInt(r.m_pucDigits + rLen - 9, 9) / toInt(divisor.m_pucDigits + bLen - bTop, bTop);
            shift = d - DigitCount(estimate);
        }
        else
        {
            // Here the same number of low digits is cut from both numbers, so the estimate already
            // has the right scale and shift stays 0. For 1000 / 7 nothing is cut: the estimate is
            // 142 and 6 remains.
            std::uint32_t count = rLen < 9 ? rLen : 9;
            estimate =
                toInt(r.m_pucDigits + rLen - count, count) / toInt(divisor.m_pucDigits + bLen - (count - d), count - d);
        }
        BigInt product;
        for (;;)
        {
            product = BigInt(static_cast<unsigned long>(estimate)) * divisor;
            product.shiftLeft(shift);
            if (CompareMagnitudes(product, r) != 1)
                break;
            // Lowers an estimate that came out too high, because the divisor's low digits were
            // ignored. For 3000000000 / 1000000009 the estimate 3 gives 3000000027, so it drops to
            // 2 and leaves 999999982. A larger estimate is cut tenfold instead. It cannot reach 0,
            // as r is at least the divisor, so each round makes progress.
            if (shift == 0 && estimate < 10)
                --estimate;
            else if (shift > 0)
                --shift;
            else
                estimate /= 10;
        }
        r = SubtractMagnitudes(r, product);
        BigInt step(static_cast<unsigned long>(estimate));
        step.shiftLeft(shift);
        q = AddMagnitudes(q, step);
    }
    quotient = q;
    remainder = r;
}

// Rounds toward zero, so -7 / 2 is -3. Equal magnitudes skip the division and use the 1 that
// result starts with.
BigInt BigInt::operator/(const BigInt& other) const
{
    if (other.IsZero())
        FatalProgramError(kDivideByZero);
    if (IsZero())
        return BigInt();
    int order = CompareMagnitudes(*this, other);
    if (order == 2)
        return BigInt();
    bool positive = m_bPositive == other.m_bPositive;
    BigInt result(1UL);
    if (order != 0)
    {
        BigInt remainder;
        divide(*this, other, result, remainder);
    }
    result.m_bPositive = positive;
    result.normalise();
    return result;
}

// The remainder takes the sign of the left operand, matching the rounding of operator/: -7 % 3 is
// -1, not 2. Code that needs a residue from 0 up has to start from a non-negative value.
BigInt BigInt::operator%(const BigInt& other) const
{
    if (other.IsZero())
        FatalProgramError(kModuloByZero);
    int order = CompareMagnitudes(*this, other);
    if (order == 0)
        return BigInt();
    if (order == 2 && m_bPositive)
        return *this;
    BigInt quotient;
    BigInt remainder;
    divide(*this, other, quotient, remainder);
    remainder.m_bPositive = m_bPositive;
    remainder.normalise();
    return remainder;
}

BigInt& BigInt::operator+=(const BigInt& other)
{
    // The sum is a complete temporary before the assignment, so x += x works; the other compound
    // operators do the same.
    return *this = *this + other;
}

BigInt& BigInt::operator-=(const BigInt& other)
{
    return *this = *this - other;
}

BigInt& BigInt::operator*=(const BigInt& other)
{
    return *this = *this * other;
}

BigInt& BigInt::operator/=(const BigInt& other)
{
    return *this = *this / other;
}

BigInt& BigInt::operator%=(const BigInt& other)
{
    return *this = *this % other;
}

BigInt& BigInt::operator++()
{
    return *this = *this + BigIntOne;
}

BigInt BigInt::operator++(int)
{
    BigInt before(*this);
    *this = *this + BigIntOne;
    return before;
}

BigInt& BigInt::operator--()
{
    return *this = *this - BigIntOne;
}

BigInt BigInt::operator--(int)
{
    BigInt before(*this);
    *this = *this - BigIntOne;
    return before;
}

// ---- shifts ----

void BigInt::shiftLeft(unsigned long k)
{
    // Zero is left alone, since zeros placed under it would give a number with leading zeros.
    if (IsZero() || k == 0)
        return;
    std::uint32_t length = m_uLength + static_cast<std::uint32_t>(k);
    expandTo(length);
    std::memmove(m_pucDigits + k, m_pucDigits, m_uLength);
    std::memset(m_pucDigits, 0, k);
    m_uLength = length;
}

// Digits are cut off whatever the sign, so it rounds toward zero: -125 shifted by 1 is -12.
// Shifting out every digit is fatal instead of giving zero, so callers must check the length
// first.
void BigInt::shiftRight(unsigned long k)
{
    if (k >= m_uLength)
        FatalProgramError(kShiftOverflow);
    if (k == 0)
        return;
    std::memmove(m_pucDigits, m_pucDigits + k, m_uLength - k);
    m_uLength -= static_cast<std::uint32_t>(k);
    normalise();
}

// ---- powers ----

BigInt BigInt::GetPower(unsigned long n) const
{
    // Square and multiply from the lowest bit of n up; n = 0 gives 1, even for a zero base. For n
    // = 5, result takes the base, the base is squared twice, and result takes base^4.
    BigInt result(1UL);
    BigInt base(*this);
    while (n > 0)
    {
        if (n & 1)
        {
            result = result * base;
            --n;
        }
        // Stops before one more squaring, which would be the largest multiplication and go unused.
        if (n == 0)
            break;
        base = base * base;
        n /= 2;
    }
    return result;
}

void BigInt::SetPower(unsigned long n)
{
    *this = GetPower(n);
}

BigInt BigInt::GetPower(BigInt n) const
{
    if (n.IsNegative())
        FatalProgramError(kNegativeExponents);
    static const BigInt two(2UL);
    BigInt result(1UL);
    BigInt base(*this);
    while (!n.IsZero())
    {
        // Ten is even, so the lowest decimal digit alone tells whether n is odd.
        if (n.m_pucDigits[0] & 1)
        {
            result = result * base;
            n = n - BigIntOne;
        }
        if (n.IsZero())
            break;
        base = base * base;
        n = n / two;
    }
    return result;
}

void BigInt::SetPower(BigInt n)
{
    *this = GetPower(n);
}

BigInt BigInt::GetPowerMod(const BigInt& e, const BigInt& m) const
{
    BigInt result(*this);
    result.SetPowerMod(e, m);
    return result;
}

// Works from the highest exponent bit down, reducing after each product so numbers stay near the
// size of m. 3^5 mod 7 has bits 101: 1 becomes 3, then 9 mod 7 = 2, then 4, and 4 * 3 = 12 mod 7 =
// 5. divide() ignores signs, which is why the value must not be negative.
void BigInt::SetPowerMod(const BigInt& e, const BigInt& m)
{
    CFunctionSwitch fs("BI::SPM");
    if (e.IsNegative())
        FatalProgramError(kNegativeExponent);
    static const BigInt two(2UL);
    std::vector<bool> bits;
    BigInt rest(e);
    // Halving yields the bits lowest first, so the loop below walks them from the back.
    while (!rest.IsZero())
    {
        bits.push_back(rest.m_pucDigits[0] & 1);
        rest = rest / two;
    }
    // 1 mod m, the power for a zero exponent.
    BigInt result(m == BigIntOne ? 0UL : 1UL);
    BigInt quotient;
    for (std::size_t i = bits.size(); i > 0; --i)
    {
        divide(result * result, m, quotient, result);
        if (bits[i - 1])
            divide(result * *this, m, quotient, result);
    }
    *this = result;
}

// Computes T / 10^k mod n without a division: adding the right multiple of n makes the low k
// digits zero, and they are then shifted away. With n = 7, k = 1, n' = 7 and T = 15: 105 is cut to
// 5, 15 + 5 * 7 = 50, and the result is 5. T must be non-negative and below n * 10^k.
BigInt BigInt::montReduction(BigInt T, BigInt nPrime, BigInt n, unsigned long k)
{
    BigInt mm = T * nPrime;
    if (mm.m_uLength > k)
    {
        // Keeping the lowest k digits is the reduction mod 10^k; the new top digits may be zero,
        // hence the normalise().
        mm.m_uLength = static_cast<std::uint32_t>(k);
        mm.normalise();
    }
    BigInt t = T + mm * n;
    // t is a multiple of 10^k, so with k digits or fewer it can only be zero; shiftRight() would
    // treat that as a fatal error.
    if (t.m_uLength <= k)
        t = BigInt();
    else
        t.shiftRight(k);
    // For T in range t is below 2n here, so one subtraction is enough.
    if (t >= n)
        t = t - n;
    return t;
}

bool BigInt::SetMont10PowerMod(const BigInt& e, const BigInt& m)
{
    CFunctionSwitch fs("BI::SMPM");
    if (e.IsNegative())
        FatalProgramError(kNegativeExponent);
    unsigned char lowest = m.m_pucDigits[0];
    // The method needs m to share no factor with R, a power of ten. The last digit shows
    // divisibility by 2 or 5, and 0 is caught as even.
    if (lowest % 2 == 0 || lowest == 5)
        return false;
    std::uint32_t k = m.m_uLength;
    BigInt R(1UL);
    R.shiftLeft(k);
    BigInt g;
    BigInt x;
    BigInt y;
    extendedEuclideanAlgorithm(R, m, g, x, y);
    if (g != BigIntOne)
        return false;
    // R * x + m * y = 1 makes y the inverse of m modulo R, and n' is its negative brought into the
    // range 0 to R. For m = 7 and R = 10, y is 3 and n' is 7: 7 * 7 = 49, which is -1 mod 10.
    BigInt nPrime = y.IsNegative() ? -y : R - y;
    static const BigInt two(2UL);
    std::vector<bool> bits;
    BigInt rest(e);
    while (!rest.IsZero())
    {
        bits.push_back(rest.m_pucDigits[0] & 1);
        rest = rest / two;
    }
    // u is the base and t the number 1, both multiplied by R. Each montReduction() of a product
    // removes one factor R, so values keep this form through the loop, and the last call takes the
    // remaining R out.
    BigInt u = (*this * R) % m;
    BigInt t = R % m;
    for (std::size_t i = bits.size(); i > 0; --i)
    {
        t = montReduction(t * t, nPrime, m, k);
        if (bits[i - 1])
            t = montReduction(t * u, nPrime, m, k);
    }
    *this = montReduction(t, nPrime, m, k);
    return true;
}

// Recurses until b is 0, where a * 1 + b * 0 = a, and rebuilds the factors on the way back. For 10
// and 7 it gives g = 1, x = -2, y = 3. The outputs must be separate objects from each other and
// from a and b, which are still read after g and x are written.
void BigInt::extendedEuclideanAlgorithm(const BigInt& a, const BigInt& b, BigInt& g, BigInt& x, BigInt& y)
{
    if (b.IsZero())
    {
        g = a;
        x = BigIntOne;
        y = BigIntZero;
        return;
    }
    BigInt xPrime;
    BigInt yPrime;
    extendedEuclideanAlgorithm(b, a % b, g, xPrime, yPrime);
    x = yPrime;
    y = xPrime - (a / b) * yPrime;
}
