#pragma once

// Large non-negative integers as arrays of 16-bit digits: word 0 holds the number of digits
// that follow, least significant first; zero has no digits and results carry no leading
// zero digits.

#include <string>

#include "ec_param.h"

typedef word16 vlPoint[VL_UNITS + 2];

void vlClear(vlPoint p);
void vlCopy(vlPoint p, const vlPoint q);
void vlShortSet(vlPoint p, word16 u);
int vlEqual(const vlPoint p, const vlPoint q);
int vlNumBits(const vlPoint k);
// Bit i of k (0 beyond its digits).
int vlTakeBit(const vlPoint k, int i);
// u = u + v; u = u - v (v must not exceed u).
void vlAdd(vlPoint u, const vlPoint v);
void vlSubtract(vlPoint u, const vlPoint v);
// Shifts by fewer than 16 bits.
void vlShortLshift(vlPoint u, int n);
void vlShortRshift(vlPoint u, int n);
// p = q * d; -1 (and a printed error) when q has more than 17 digits.
int vlShortMultiply(vlPoint p, const vlPoint q, word16 d);
// p > q.
int vlGreater(const vlPoint p, const vlPoint q);
// u = u mod v (v != 0).
void vlRemainder(vlPoint u, const vlPoint v);
// u = v * w mod m.
void vlMulMod(vlPoint u, const vlPoint v, const vlPoint w, const vlPoint m);

// Four lowercase hexadecimal characters per digit, most significant first; zero gives "".
std::string vlToHex(const vlPoint k);
// Reads what vlToHex writes: a multiple of four hexadecimal characters, at most VL_UNITS
// digits. False on any other text.
bool vlFromHex(vlPoint k, const std::string& text);
// Big-endian bytes into an integer (at most 2 * VL_UNITS bytes) and back into exactly
// length bytes (false when the value does not fit).
bool vlFromBytes(vlPoint k, const unsigned char* bytes, int length);
bool vlToBytes(const vlPoint k, unsigned char* bytes, int length);
