#pragma once

// Signed integer of any size held as decimal digits, one per byte (0 to 9), least
// significant first. A value is normalised: no leading zero digits except the single digit
// of zero, and zero is never negative.
//
// Digit buffers of up to 512 digits live in one of the two inline slots; larger ones on
// the heap. Misuse by the program (division by zero, bad digit index, malformed text given
// to a constructor, ...) takes the fatal path with a fixed "Error BIGINTnn" text. Text that
// comes from a peer must be read with FromString, which answers false instead.

#include <cstddef>
#include <cstdint>
#include <string>

class BigInt
{
public:
    BigInt();
    BigInt(const char* text);
    BigInt(const std::string& text);
    BigInt(unsigned long value);
    BigInt(const BigInt& other);
    ~BigInt();
    BigInt& operator=(const BigInt& other);

    // Reads an optional "+" or "-" and then decimal digits (at least one character in all);
    // false for an empty text or any other character, value then unchanged. For untrusted text.
    static bool FromString(const char* text, std::size_t length, BigInt& value);

    std::string ToString(bool unused = false) const;
    operator std::string() const { return ToString(); }

    unsigned char GetDigit(unsigned long index) const;
    void SetDigit(unsigned long index, unsigned char digit);
    std::uint32_t GetLength() const { return m_uLength; }
    bool IsNegative() const { return !m_bPositive; }
    bool IsZero() const { return m_uLength == 1 && m_pucDigits[0] == 0; }

    BigInt Abs() const;
    BigInt operator-() const;

    bool operator<(const BigInt& other) const;
    bool operator<=(const BigInt& other) const;
    bool operator>(const BigInt& other) const;
    bool operator>=(const BigInt& other) const;
    bool operator==(const BigInt& other) const;
    bool operator!=(const BigInt& other) const;

    BigInt operator+(const BigInt& other) const;
    BigInt operator-(const BigInt& other) const;
    BigInt operator*(const BigInt& other) const;
    BigInt operator/(const BigInt& other) const;
    BigInt operator%(const BigInt& other) const;
    BigInt& operator+=(const BigInt& other);
    BigInt& operator-=(const BigInt& other);
    BigInt& operator*=(const BigInt& other);
    BigInt& operator/=(const BigInt& other);
    BigInt& operator%=(const BigInt& other);
    BigInt& operator++();
    BigInt operator++(int);
    BigInt& operator--();
    BigInt operator--(int);

    // Quotient and remainder of the magnitudes of a and b (b not zero).
    static void divide(const BigInt& a, const BigInt& b, BigInt& quotient, BigInt& remainder);

    BigInt GetPower(unsigned long n) const;
    void SetPower(unsigned long n);
    BigInt GetPower(BigInt n) const;
    void SetPower(BigInt n);
    // value^e mod m for a non-negative value and modulus.
    BigInt GetPowerMod(const BigInt& e, const BigInt& m) const;
    void SetPowerMod(const BigInt& e, const BigInt& m);
    // The same in Montgomery form with R = 10^(digits of m); false, value unchanged, when m
    // is divisible by 2 or 5.
    bool SetMont10PowerMod(const BigInt& e, const BigInt& m);

    // g = gcd(a, b) and a*x + b*y = g.
    static void extendedEuclideanAlgorithm(const BigInt& a, const BigInt& b, BigInt& g, BigInt& x, BigInt& y);
    // Montgomery reduction of T with n' (n*n' = -1 mod 10^k), modulus n.
    static BigInt montReduction(BigInt T, BigInt nPrime, BigInt n, unsigned long k);

    // Multiplies by 10^k; divides by 10^k dropping the lowest k digits (k below the length).
    void shiftLeft(unsigned long k);
    void shiftRight(unsigned long k);

    // Helpers on least-significant-first digit arrays.
    static std::uint32_t int2uchar(unsigned long value, unsigned char* digits, std::uint32_t width);
    static void char2uchar(unsigned char* bytes, std::uint32_t n);
    static bool allCharsAreDigits(const char* text, std::uint32_t n);
    // 0 equal, 1 a greater, 2 a smaller.
    static int compareNumbers(const unsigned char* a, std::uint32_t na, const unsigned char* b, std::uint32_t nb,
                              bool signA, bool signB);
    // product needs na + nb digits.
    static void longMultiply(const unsigned char* a, std::uint32_t na, const unsigned char* b, std::uint32_t nb,
                             unsigned char* product);
    // Adds b (nb digits) to a (na >= nb digits) into sum (na digits, then zeros up to width
    // when zeroFill); returns the final carry.
    static unsigned char add(const unsigned char* a, std::uint32_t na, const unsigned char* b, std::uint32_t nb,
                             unsigned char* sum, std::uint32_t width, bool zeroFill);
    // x += y, x -= y over 2n digits; the borrow of quickSub runs on in x up to end.
    static unsigned char quickAdd(unsigned char* x, const unsigned char* y, std::uint32_t n);
    static void quickSub(unsigned char* x, const unsigned char* y, const unsigned char* end, std::uint32_t n);
    static std::uint32_t toInt(const unsigned char* digits, std::uint32_t n);
    // product needs 2n digits followed by 8n + 64 digits of scratch.
    static void karatsubaMultiply(const unsigned char* a, const unsigned char* b, std::uint32_t n,
                                  unsigned char* product);

private:
    struct SUninitialised
    {
    };
    BigInt(SUninitialised, std::uint32_t capacity);

    unsigned char* takeBuffer(std::uint32_t capacity);
    void releaseBuffer(unsigned char* buffer);
    void expandTo(std::uint32_t capacity);
    void initFromText(const char* text, std::size_t length);
    bool parseText(const char* text, std::size_t length, int& errorCode);
    void normalise();
    static std::uint32_t CapacityFor(std::uint32_t length);
    static BigInt AddMagnitudes(const BigInt& a, const BigInt& b);
    static BigInt SubtractMagnitudes(const BigInt& larger, const BigInt& smaller);
    static int CompareMagnitudes(const BigInt& a, const BigInt& b);

    unsigned char m_vucSlotA[512];
    unsigned char m_vucSlotB[512];
    bool m_bSlotAInUse;
    bool m_bSlotBInUse;
    unsigned char* m_pucDigits;
    std::uint32_t m_uCapacity;
    std::uint32_t m_uLength;
    bool m_bPositive;
};

extern const BigInt BigIntZero;
extern const BigInt BigIntOne;
extern const BigInt ULongMax;
extern const BigInt SqrtULongMax;
