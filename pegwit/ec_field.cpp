/*
 * Computes in GF(2^255) by turning products of 15-bit coefficients into sums of logarithms, looked
 * up in two tables shared by the whole process. Multiplication and squaring build an unreduced
 * polynomial in the same array type and fold it back with gfReduce; inversion, packing and the
 * quadratic solver are built on these steps. Results are trimmed so that the last counted
 * coefficient is non-zero, but words above the count may hold leftovers and must not be read as
 * zeros. gfInit has to succeed before anything that multiplies, squares or divides non-zero
 * values.
 */
#include "ec_field.h"

#include <cstring>
#include <mutex>
#include <new>

namespace
{

const int TOGGLE = 32767;          // 2^15 - 1: the order of the multiplicative group
const lunit LOG_OF_ZERO = 0x7FFF;  // sentinel of the log table
const lunit ROOT_POLY = 0x8003;    // x^15 + x + 1

lunit* s_pExpt = nullptr;   // antilog: x^i
lunit* s_pLogt = nullptr;   // log of each non-zero element
int s_iInitResult = 1;
std::once_flag s_ofTablesOnce;

void FillTables()
{
    lunit* expt = new (std::nothrow) lunit[TOGGLE + 1];
    lunit* logt = new (std::nothrow) lunit[TOGGLE + 1];
    if (!expt || !logt)
    {
        delete[] expt;
        delete[] logt;
        s_iInitResult = 1;
        return;
    }
    expt[0] = 1;
    for (int i = 1; i <= TOGGLE; ++i)
    {
        // Each step multiplies by x, and a bit 15 that appears is folded back: 0x4000 becomes
        // 0x8000, then 0x8000 ^ 0x8003 = 3, so x^15 = x + 1.
        unsigned int value = static_cast<unsigned int>(expt[i - 1]) << 1;
        if (value & (1u << GF_L))
            value ^= ROOT_POLY;
        expt[i] = static_cast<lunit>(value);
    }
    for (int i = 0; i <= TOGGLE; ++i)
        logt[i] = LOG_OF_ZERO;
    // Stopping before TOGGLE keeps the log of 1 at 0, as x^32767 is 1 again.
    for (int i = 0; i < TOGGLE; ++i)
        logt[expt[i]] = static_cast<lunit>(i);
    logt[0] = LOG_OF_ZERO;
    s_pExpt = expt;
    s_pLogt = logt;
    s_iInitResult = 0;
}

void Trim(gfPoint p)
{
    while (p[0] > 0 && p[p[0]] == 0)
        --p[0];
}

} // namespace

int gfInit()
{
    // The tables are filled at most once and kept; after a failed allocation later calls return 1
    // again without another try.
    std::call_once(s_ofTablesOnce, FillTables);
    return s_iInitResult;
}

lunit gfSmallMul(lunit a, lunit b)
{
    if (a == 0 || b == 0)
        return 0;
    int sum = s_pLogt[a] + s_pLogt[b];
    // Logs are at most 32766, so one subtraction is enough: 20000 + 20000 = 40000 becomes 7233.
    if (sum >= TOGGLE)
        sum -= TOGGLE;
    return s_pExpt[sum];
}

lunit gfSmallDivide(lunit a, lunit b)
{
    if (a == 0)
        return 0;
    // b must not be 0: the sentinel 0x7FFF would act like a log of 0 and the result would simply
    // be a.
    int difference = s_pLogt[a] - s_pLogt[b];
    if (difference < 0)
        difference += TOGGLE;
    return s_pExpt[difference];
}

void gfClear(gfPoint p)
{
    std::memset(p, 0, sizeof(gfPoint));
}

void gfCopy(gfPoint p, const gfPoint q)
{
    std::memmove(p, q, sizeof(gfPoint));
}

int gfEqual(const gfPoint p, const gfPoint q)
{
    return std::memcmp(p, q, (p[0] + 1) * sizeof(lunit)) == 0;
}

void gfSetSmall(gfPoint p, lunit value)
{
    gfClear(p);
    value &= TOGGLE;
    if (value != 0)
    {
        p[0] = 1;
        p[1] = value;
    }
}

// Addition is XOR, so it is also subtraction. p[0] is written only after the loops, which still
// read the counts of q and r when p is one of them.
void gfAdd(gfPoint p, const gfPoint q, const gfPoint r)
{
    if (q[0] >= r[0])
    {
        int count = q[0];
        for (int i = 1; i <= r[0]; ++i)
            p[i] = q[i] ^ r[i];
        for (int i = r[0] + 1; i <= count; ++i)
            p[i] = q[i];
        p[0] = static_cast<lunit>(count);
    }
    else
    {
        int count = r[0];
        for (int i = 1; i <= q[0]; ++i)
            p[i] = q[i] ^ r[i];
        for (int i = q[0] + 1; i <= count; ++i)
            p[i] = r[i];
        p[0] = static_cast<lunit>(count);
    }
    Trim(p);
}

void gfReduce(gfPoint p)
{
    // Going down lets one pass suffice: word 33, the highest of a product, folds into words 16 and
    // 19, and word 19 is folded again when j reaches it.
    for (int j = p[0]; j > GF_K; --j)
    {
        // t^j = t^(j-17) * (t^3 + 1)
        lunit c = p[j];
        p[j] = 0;
        if (c != 0)
        {
            p[j - GF_K] ^= c;
            p[j - GF_K + GF_T] ^= c;
        }
    }
    if (p[0] > GF_K)
        p[0] = GF_K;
    Trim(p);
}

void gfMultiply(gfPoint r, const gfPoint p, const gfPoint q)
{
    if (p[0] == 0 || q[0] == 0)
    {
        r[0] = 0;
        return;
    }
    lunit logq[GF_K + 1];
    for (int j = 1; j <= q[0]; ++j)
        logq[j] = s_pLogt[q[j]];
    int count = p[0] + q[0] - 1;
    std::memset(r, 0, sizeof(gfPoint));
    for (int i = 1; i <= p[0]; ++i)
    {
        if (p[i] == 0)
            continue;
        int logp = s_pLogt[p[i]];
        for (int j = 1; j <= q[0]; ++j)
        {
            // A zero has no log; its sentinel would make this term p[i] instead of 0.
            if (q[j] == 0)
                continue;
            int sum = logp + logq[j];
            if (sum >= TOGGLE)
                sum -= TOGGLE;
            r[i + j - 1] ^= s_pExpt[sum];
        }
    }
    r[0] = static_cast<lunit>(count);
    gfReduce(r);
}

void gfSquare(gfPoint r, const gfPoint p)
{
    if (p[0] == 0)
    {
        r[0] = 0;
        return;
    }
    // Cross terms occur twice and cancel under XOR, so only the squared coefficients remain, at
    // even powers of t.
    int count = 2 * p[0] - 1;
    // From the top down, so that r may be p.
    for (int i = p[0]; i >= 1; --i)
    {
        lunit c = p[i];
        lunit square = 0;
        if (c != 0)
        {
            int twice = 2 * s_pLogt[c];
            if (twice >= TOGGLE)
                twice -= TOGGLE;
            square = s_pExpt[twice];
        }
        r[2 * i - 1] = square;
        if (i > 1)
            r[2 * i - 2] = 0;
    }
    for (int i = count + 1; i < GF_POINT_UNITS; ++i)
        r[i] = 0;
    r[0] = static_cast<lunit>(count);
    gfReduce(r);
}

void gfSmallDiv(gfPoint p, lunit b)
{
    for (int i = 1; i <= p[0]; ++i)
        p[i] = gfSmallDivide(p[i], b);
}

void gfAddMul(gfPoint a, lunit alpha, int j, const gfPoint b)
{
    int top = b[0] + j;
    // Words above the old count may be leftovers, so they are cleared before the XOR below reaches
    // them.
    for (int i = a[0] + 1; i <= top && i < GF_POINT_UNITS; ++i)
        a[i] = 0;
    if (top > a[0])
        a[0] = static_cast<lunit>(top);
    for (int i = 1; i <= b[0]; ++i)
        a[i + j] ^= gfSmallMul(alpha, b[i]);
    Trim(a);
}

int gfInvert(gfPoint b, const gfPoint a)
{
    if (a[0] == 0)
        return 1;
    gfPoint c, f, g;
    // b is overwritten before a is copied, so the two must be different arrays.
    gfSetSmall(b, 1);
    gfClear(c);
    gfCopy(f, a);
    // g = t^17 + t^3 + 1
    gfClear(g);
    g[0] = GF_K + 1;
    g[1] = 1;
    g[GF_T + 1] = 1;
    g[GF_K + 1] = 1;
    // b * a = f and c * a = g (mod the reduction polynomial) throughout.
    for (;;)
    {
        // The reduction polynomial is irreducible, so for a non-zero reduced a the remainders end
        // in a constant; dividing b by it turns b * a = f into b * a = 1.
        if (f[0] == 1)
        {
            gfSmallDiv(b, f[1]);
            gfReduce(b);
            return 0;
        }
        if (f[0] < g[0])
        {
            gfPoint swap;
            gfCopy(swap, f);
            gfCopy(f, g);
            gfCopy(g, swap);
            gfCopy(swap, b);
            gfCopy(b, c);
            gfCopy(c, swap);
        }
        int j = f[0] - g[0];
        // alpha makes the leading terms equal, so they cancel and f gets shorter each round; b
        // takes the same step to keep its relation to f.
        lunit alpha = gfSmallDivide(f[f[0]], g[g[0]]);
        gfAddMul(f, alpha, j, g);
        gfAddMul(b, alpha, j, c);
    }
}

void gfPack(const gfPoint p, vlPoint k)
{
    vlClear(k);
    for (int i = p[0]; i > 0; --i)
    {
        // Coefficients are below 2^15, so the addition fills the freed bits without a carry:
        // coefficients 1 and 2 give 2 * 32768 + 1 = 65537.
        vlShortLshift(k, GF_L);
        vlPoint coefficient;
        vlShortSet(coefficient, p[i]);
        vlAdd(k, coefficient);
    }
}

int gfTrace(const gfPoint p)
{
    // Sum of p^(2^i) for i = 0 .. 254; the result is 0 or 1.
    gfPoint sum, power;
    gfCopy(sum, p);
    gfCopy(power, p);
    for (int i = 1; i < GF_M; ++i)
    {
        gfSquare(power, power);
        gfAdd(sum, sum, power);
    }
    return sum[0] == 0 ? 0 : sum[1];
}

int gfSolveQuad(gfPoint z, const gfPoint b)
{
    // The half-trace: sum of b^(4^i) for i = 0 .. 127 (the degree 255 is odd).
    gfPoint sum, power;
    gfCopy(sum, b);
    gfCopy(power, b);
    for (int i = 1; i <= (GF_M - 1) / 2; ++i)
    {
        gfSquare(power, power);
        gfSquare(power, power);
        gfAdd(sum, sum, power);
    }
    gfPoint check, square;
    // The half-trace h satisfies h^2 + h = b + trace(b), so the comparison fails exactly when the
    // trace is 1. z is written only on success.
    gfSquare(square, sum);
    gfAdd(check, square, sum);
    if (!gfEqual(check, b))
        return 1;
    gfCopy(z, sum);
    return 0;
}
