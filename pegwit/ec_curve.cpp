/*
 * Does the group arithmetic of the curve, writing results over the first operand. Scalar
 * multiplication drives the rest: it walks the bits of the multiplier, doubles a running point and
 * adds it to or subtracts it from an accumulator, and those steps sort out infinity, equal and
 * opposite points before they use a slope formula. The field products and inverses need the log
 * tables, so gfInit must have succeeded first.
 */
#include "ec_curve.h"

#include <cstring>

void ecClear(ecPoint* p)
{
    gfClear(p->x);
    gfClear(p->y);
}

int ecIsInfinity(const ecPoint* p)
{
    // Two empty coordinates can stand for infinity because (0, 0) is not on the curve: it would
    // need b = 0.
    return p->x[0] == 0 && p->y[0] == 0;
}

void ecCopy(ecPoint* p, const ecPoint* q)
{
    gfCopy(p->x, q->x);
    gfCopy(p->y, q->y);
}

int ecEqual(const ecPoint* p, const ecPoint* q)
{
    return gfEqual(p->x, q->x) && gfEqual(p->y, q->y);
}

int ecCheck(const ecPoint* p)
{
    if (ecIsInfinity(p))
        return 1;
    // y^2 + x*y == x^3 + b
    gfPoint left, right, t1, t2, b;
    gfSquare(t1, p->y);
    gfMultiply(t2, p->x, p->y);
    gfAdd(left, t1, t2);
    gfSquare(t1, p->x);
    gfMultiply(t2, t1, p->x);
    gfSetSmall(b, EC_B);
    gfAdd(right, t2, b);
    return gfEqual(left, right);
}

int ecCalcY(ecPoint* p, const gfPoint x)
{
    gfPoint b;
    gfSetSmall(b, EC_B);
    if (x[0] == 0)
    {
        // y^2 = b: y = b^(2^254)
        gfClear(p->x);
        gfCopy(p->y, b);
        // Squaring 255 times gives any element back, so 254 times gives its square root.
        for (int i = 0; i < GF_M - 1; ++i)
            gfSquare(p->y, p->y);
        return 0;
    }
    // y = x*z with z^2 + z = x + b / x^2
    gfPoint square, inverse, c, z, t;
    gfSquare(square, x);
    if (gfInvert(inverse, square))
        return 1;
    gfMultiply(t, b, inverse);
    gfAdd(c, x, t);
    // p has not been written yet, so it keeps its old value when no y exists.
    if (gfSolveQuad(z, c))
        return 1;
    gfCopy(p->x, x);
    gfMultiply(p->y, x, z);
    // The other solution is x + y; take the lower packed value.
    gfPoint other;
    gfAdd(other, p->x, p->y);
    vlPoint a1, a2;
    gfPack(p->y, a1);
    gfPack(other, a2);
    if (vlGreater(a1, a2))
        gfCopy(p->y, other);
    return 0;
}

void ecNegate(ecPoint* p)
{
    gfAdd(p->y, p->x, p->y);
}

void ecDouble(ecPoint* p)
{
    if (p->x[0] == 0)
    {
        // Infinity stays; the point of order 2 gives infinity.
        ecClear(p);
        return;
    }
    gfPoint lambda, t1, t2, x2;
    // lambda = x + y / x
    gfInvert(t1, p->x);
    gfMultiply(lambda, p->y, t1);
    gfAdd(lambda, lambda, p->x);
    // x' = lambda^2 + lambda
    gfSquare(t1, lambda);
    gfAdd(x2, t1, lambda);
    // y' = x^2 + lambda * x' + x'
    gfSquare(t1, p->x);
    gfMultiply(t2, lambda, x2);
    gfAdd(p->y, t1, t2);
    gfAdd(p->y, p->y, x2);
    gfCopy(p->x, x2);
}

void ecAdd(ecPoint* p, const ecPoint* q)
{
    if (ecIsInfinity(q))
        return;
    if (ecIsInfinity(p))
    {
        ecCopy(p, q);
        return;
    }
    if (gfEqual(p->x, q->x))
    {
        // Points with equal x are either the same or each other's negative, and the slope formula
        // would have to invert 0 for both.
        if (gfEqual(p->y, q->y))
            ecDouble(p);
        else
            ecClear(p);
        return;
    }
    gfPoint lambda, sumX, sumY, inverse, x3, t1, t2;
    // lambda = (y1 + y2) / (x1 + x2)
    gfAdd(sumY, p->y, q->y);
    gfAdd(sumX, p->x, q->x);
    gfInvert(inverse, sumX);
    gfMultiply(lambda, sumY, inverse);
    // x3 = lambda^2 + lambda + x1 + x2
    gfSquare(t1, lambda);
    gfAdd(t1, t1, lambda);
    gfAdd(x3, t1, sumX);
    // y3 = lambda * (x1 + x3) + x3 + y1
    gfAdd(t1, p->x, x3);
    gfMultiply(t2, lambda, t1);
    gfAdd(t2, t2, x3);
    gfAdd(p->y, t2, p->y);
    gfCopy(p->x, x3);
}

void ecSub(ecPoint* p, const ecPoint* q)
{
    ecPoint negative;
    ecCopy(&negative, q);
    ecNegate(&negative);
    ecAdd(p, &negative);
}

// With h = 3k, h - k = 2k, so bit i of h minus bit i of k is a signed digit of weight 2^(i-1); bit
// 0 is the same in both and is skipped. For k = 7, h = 21 (10101 against 00111): i = 1 subtracts
// P, i = 2 and 3 do nothing, i = 4 adds 8P, giving 7P. A zero k, or one too long to triple, gives
// infinity.
void ecMultiply(ecPoint* p, const vlPoint k)
{
    vlPoint h;
    if (k[0] == 0 || vlShortMultiply(h, k, 3) != 0)
    {
        ecClear(p);
        return;
    }
    int top = vlNumBits(h) - 1;
    ecPoint s, accumulator;
    ecCopy(&s, p);
    ecClear(&accumulator);
    for (int i = 1; i <= top; ++i)
    {
        int hi = vlTakeBit(h, i);
        int ki = vlTakeBit(k, i);
        if (hi == 1 && ki == 0)
            ecAdd(&accumulator, &s);
        else if (hi == 0 && ki == 1)
            ecSub(&accumulator, &s);
        if (i < top)
            ecDouble(&s);
    }
    ecCopy(p, &accumulator);
}
