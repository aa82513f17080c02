#pragma once

// The curve y^2 + x*y = x^3 + b over GF(2^255), b = 161 (a constant of GF(2^15)). A point
// is two field elements; the point at infinity has both with no coefficients.

#include "ec_field.h"
#include "ec_vlong.h"

struct ecPoint
{
    gfPoint x;
    gfPoint y;
};

#define EC_B 161

void ecClear(ecPoint* p);   // the point at infinity
int ecIsInfinity(const ecPoint* p);
void ecCopy(ecPoint* p, const ecPoint* q);
int ecEqual(const ecPoint* p, const ecPoint* q);
// Whether p satisfies the curve equation (the point at infinity counts).
int ecCheck(const ecPoint* p);
// The point with this x, the y with the lower packed value of the two; 1 when there is none.
int ecCalcY(ecPoint* p, const gfPoint x);
void ecNegate(ecPoint* p);  // -(x, y) = (x, x + y)
// p = p + q; p = p - q; p = 2p.
void ecAdd(ecPoint* p, const ecPoint* q);
void ecSub(ecPoint* p, const ecPoint* q);
void ecDouble(ecPoint* p);
// p = k * p (signed-digit method).
void ecMultiply(ecPoint* p, const vlPoint k);
