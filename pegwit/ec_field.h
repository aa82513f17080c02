#pragma once

// GF(2^255) as polynomials of degree below 17 in t over GF(2^15). A field element is an
// array of 16-bit words: word 0 holds the number of coefficients, words 1.. the 15-bit
// coefficients of t^0, t^1, ...; zero has no coefficients. Coefficient products go through
// the process-wide log tables that gfInit fills once.

#include "ec_param.h"
#include "ec_vlong.h"

typedef word16 lunit;
typedef lunit gfPoint[GF_POINT_UNITS];

// Fills the log and antilog tables once per process (thread-safe); 0 when they are ready, 1
// when memory is short.
int gfInit();
// Product and quotient of two GF(2^15) elements (b != 0 for the quotient).
lunit gfSmallMul(lunit a, lunit b);
lunit gfSmallDivide(lunit a, lunit b);

void gfClear(gfPoint p);
void gfCopy(gfPoint p, const gfPoint q);
int gfEqual(const gfPoint p, const gfPoint q);
// A value of a single coefficient (t^0) below 2^15.
void gfSetSmall(gfPoint p, lunit value);
// p = q + r (the output may be one of the inputs).
void gfAdd(gfPoint p, const gfPoint q, const gfPoint r);
// r = p * q; r must differ from p and q.
void gfMultiply(gfPoint r, const gfPoint p, const gfPoint q);
// r = p^2 (r may be p).
void gfSquare(gfPoint r, const gfPoint p);
// b = a^-1; returns 1 when a is 0 (b is then unspecified), else 0.
int gfInvert(gfPoint b, const gfPoint a);
// Divides every coefficient by the GF(2^15) element b != 0.
void gfSmallDiv(gfPoint p, lunit b);
// a = a + alpha * t^j * b.
void gfAddMul(gfPoint a, lunit alpha, int j, const gfPoint b);
// Reduces modulo t^17 + t^3 + 1 and drops leading zero coefficients.
void gfReduce(gfPoint p);
// k = sum of coefficient_i * 2^(15 i).
void gfPack(const gfPoint p, vlPoint k);
// The trace of p to GF(2): 0 or 1.
int gfTrace(const gfPoint p);
// A solution z of z^2 + z = b when the trace of b is 0; returns 1 (no solution) otherwise.
int gfSolveQuad(gfPoint z, const gfPoint b);
