/*
 * Arithmetic on unsigned integers held as a digit count in word 0 and 16-bit digits from the least
 * significant up. Results are trimmed so that the top digit is non-zero and zero has count 0;
 * comparison and bit counting depend on this, and words above the count are not part of the value.
 * Reduction and modular multiplication are built from the shifts, comparison and subtraction, one
 * bit at a time.
 */
#include "ec_vlong.h"

#include <cstdio>
#include <cstring>

namespace
{

const int MAX_DIGITS = VL_UNITS + 1;   // the spare word takes a carry

void Trim(vlPoint p)
{
    while (p[0] > 0 && p[p[0]] == 0)
        --p[0];
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

void vlClear(vlPoint p)
{
    std::memset(p, 0, sizeof(vlPoint));
}

void vlCopy(vlPoint p, const vlPoint q)
{
    std::memcpy(p, q, sizeof(vlPoint));
}

void vlShortSet(vlPoint p, word16 u)
{
    vlClear(p);
    if (u != 0)
    {
        p[0] = 1;
        p[1] = u;
    }
}

int vlEqual(const vlPoint p, const vlPoint q)
{
    return std::memcmp(p, q, (p[0] + 1) * sizeof(word16)) == 0;
}

int vlNumBits(const vlPoint k)
{
    if (k[0] == 0)
        return 0;
    word16 top = k[k[0]];
    int bits = (k[0] - 1) * 16;
    while (top != 0)
    {
        ++bits;
        top >>= 1;
    }
    return bits;
}

int vlTakeBit(const vlPoint k, int i)
{
    // Bits above the number read as 0, which ecMultiply needs when k is shorter than 3k. Bit 20 is
    // bit 4 of word 2.
    if (i < 0 || i >= k[0] * 16)
        return 0;
    return (k[(i >> 4) + 1] >> (i & 15)) & 1;
}

void vlAdd(vlPoint u, const vlPoint v)
{
    word32 carry = 0;
    int count = u[0] > v[0] ? u[0] : v[0];
    for (int i = 1; i <= count; ++i)
    {
        word32 a = i <= u[0] ? u[i] : 0;
        word32 b = i <= v[0] ? v[i] : 0;
        carry += a + b;
        u[i] = static_cast<word16>(carry);
        carry >>= 16;
    }
    u[0] = static_cast<word16>(count);
    // A carry out of the 19th digit is dropped, so sums are modulo 2^304.
    if (carry != 0 && count < MAX_DIGITS)
    {
        u[count + 1] = static_cast<word16>(carry);
        u[0] = static_cast<word16>(count + 1);
    }
    Trim(u);
}

// u must be at least v: a borrow out of the top digit is lost, so callers compare first or add the
// modulus.
void vlSubtract(vlPoint u, const vlPoint v)
{
    word32 borrow = 0;
    for (int i = 1; i <= u[0]; ++i)
    {
        word32 b = (i <= v[0] ? v[i] : 0) + borrow;
        word32 a = u[i];
        borrow = a < b ? 1 : 0;
        u[i] = static_cast<word16>(a + (borrow << 16) - b);
    }
    Trim(u);
}

void vlShortLshift(vlPoint u, int n)
{
    if (u[0] == 0 || n <= 0)
        return;
    // Callers keep n at 15 or less, as 16 - n is itself a shift count. The digits are then moved
    // from the top down, so that u[i - 1] is still the old one when its high bits are taken.
    word16 overflow = static_cast<word16>(u[u[0]] >> (16 - n));
    for (int i = u[0]; i > 1; --i)
        u[i] = static_cast<word16>((u[i] << n) | (u[i - 1] >> (16 - n)));
    u[1] = static_cast<word16>(u[1] << n);
    if (overflow != 0 && u[0] < MAX_DIGITS)
    {
        ++u[0];
        u[u[0]] = overflow;
    }
    Trim(u);
}

void vlShortRshift(vlPoint u, int n)
{
    if (u[0] == 0 || n <= 0)
        return;
    for (int i = 1; i < u[0]; ++i)
        u[i] = static_cast<word16>((u[i] >> n) | (u[i + 1] << (16 - n)));
    u[u[0]] = static_cast<word16>(u[u[0]] >> n);
    Trim(u);
}

int vlShortMultiply(vlPoint p, const vlPoint q, word16 d)
{
    // The product can be one digit longer than q, so q may have at most 17 digits; on refusal p is
    // unchanged.
    if (q[0] > VL_UNITS - 1)
    {
        std::printf("ERROR: not enough room for multiplication\n");
        return -1;
    }
    vlPoint result;
    vlClear(result);
    word32 carry = 0;
    for (int i = 1; i <= q[0]; ++i)
    {
        carry += static_cast<word32>(q[i]) * d;
        result[i] = static_cast<word16>(carry);
        carry >>= 16;
    }
    result[0] = q[0];
    if (carry != 0)
    {
        ++result[0];
        result[result[0]] = static_cast<word16>(carry);
    }
    Trim(result);
    vlCopy(p, result);
    return 0;
}

int vlGreater(const vlPoint p, const vlPoint q)
{
    // More digits means a larger number only because neither operand has leading zeros.
    if (p[0] != q[0])
        return p[0] > q[0];
    for (int i = p[0]; i > 0; --i)
    {
        if (p[i] != q[i])
            return p[i] > q[i];
    }
    return 0;
}

void vlRemainder(vlPoint u, const vlPoint v)
{
    if (v[0] == 0)
        return;
    if (vlGreater(v, u))
        return;
    // Shift a copy of v left until it passes u, then subtract back down bit by bit.
    vlPoint t;
    vlCopy(t, v);
    int shift = 0;
    while (!vlGreater(t, u))
    {
        // Another shift would lose the top bit and t might never pass u. Stopping is enough, since
        // u is then already below 2t.
        if (t[0] >= MAX_DIGITS && t[t[0]] >= 0x8000)
            break;
        vlShortLshift(t, 1);
        ++shift;
    }
    // For u = 23 and v = 5, t has grown to 40 with shift 3; 40 is too large, 20 leaves 3, and 10
    // and 5 are too large, so the remainder is 3.
    while (shift >= 0)
    {
        if (!vlGreater(t, u))
            vlSubtract(u, t);
        vlShortRshift(t, 1);
        --shift;
    }
}

// Doubles and adds, with t = w * 2^i mod m at bit i of v. For 5 * 3 mod 7, t runs 3, 6, 5 and the
// result goes 3, then 3 + 5 = 8, reduced to 1. Reducing at each step keeps the numbers short, and
// u may be one of the inputs because it is written last.
void vlMulMod(vlPoint u, const vlPoint v, const vlPoint w, const vlPoint m)
{
    vlPoint t;
    vlCopy(t, w);
    vlRemainder(t, m);
    vlPoint result;
    vlClear(result);
    int bits = vlNumBits(v);
    for (int i = 0; i < bits; ++i)
    {
        if (vlTakeBit(v, i))
        {
            vlAdd(result, t);
            vlRemainder(result, m);
        }
        vlShortLshift(t, 1);
        vlRemainder(t, m);
    }
    vlCopy(u, result);
}

// Each digit gives four characters, so 0x1026d becomes "0001026d" and zero the empty text;
// vlFromHex accepts both.
std::string vlToHex(const vlPoint k)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (int i = k[0]; i > 0; --i)
    {
        for (int shift = 12; shift >= 0; shift -= 4)
            text += DIGITS[(k[i] >> shift) & 15];
    }
    return text;
}

bool vlFromHex(vlPoint k, const std::string& text)
{
    vlClear(k);
    if (text.size() % 4 != 0 || text.size() / 4 > VL_UNITS)
        return false;
    int digits = static_cast<int>(text.size() / 4);
    for (int i = 0; i < digits; ++i)
    {
        word16 digit = 0;
        for (int j = 0; j < 4; ++j)
        {
            int value = HexValue(text[i * 4 + j]);
            if (value < 0)
            {
                vlClear(k);
                return false;
            }
            digit = static_cast<word16>((digit << 4) | value);
        }
        k[digits - i] = digit;
    }
    k[0] = static_cast<word16>(digits);
    Trim(k);
    return true;
}

bool vlFromBytes(vlPoint k, const unsigned char* bytes, int length)
{
    vlClear(k);
    if (length < 0 || length > 2 * VL_UNITS)
        return false;
    for (int i = 0; i < length; ++i)
    {
        // Bytes are big-endian: 01 02 03 puts 0x0203 into word 1 and 0x0001 into word 2. An odd
        // length leaves the top digit half filled, hence the rounding up of the count.
        int position = length - 1 - i;   // byte position from the least significant end
        k[position / 2 + 1] |= static_cast<word16>(bytes[i] << (8 * (position % 2)));
    }
    k[0] = static_cast<word16>((length + 1) / 2);
    Trim(k);
    return true;
}

bool vlToBytes(const vlPoint k, unsigned char* bytes, int length)
{
    // A value that does not fit is refused before any byte is written; a shorter one is padded
    // with zero bytes in front.
    if (length < 0 || vlNumBits(k) > 8 * length)
        return false;
    for (int i = 0; i < length; ++i)
    {
        int position = length - 1 - i;
        int digit = position / 2 + 1;
        bytes[i] = digit <= k[0] ? static_cast<unsigned char>(k[digit] >> (8 * (position % 2))) : 0;
    }
    return true;
}
