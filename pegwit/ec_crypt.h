#pragma once

// The signature primitive over the curve of ec_curve.h and the curve parameters: the base
// point G of prime order n, with #E = 32460 * n.
//
// G is derived, not chosen: for counter = 0, 1, ... take SHA-256 of the text
// "VUZ recording signature base point" followed by the counter as four big-endian bytes,
// read the digest as a big-endian 256-bit number and use its bits 15i .. 15i + 14 as the
// coefficient of t^i (i = 0 .. 16); the first such x with a curve point (the y of lower
// packed value) gives P, and G = 32460 * P, which is not the point at infinity.

#include <string>

#include "ec_curve.h"
#include "ec_vlong.h"
#include "sha1.h"

#define EC_COFACTOR 32460
#define EC_BASE_POINT_TEXT "VUZ recording signature base point"

// n and G.
void cpGetOrder(vlPoint n);
void cpGetBasePoint(ecPoint* g);

// The private value of a pass phrase: each digit or letter (a-z and A-Z count 10 .. 35)
// gives v = 16 v + value; characters with codes 1 .. 32 are skipped; any other character
// ends the text.
void cpPrivateFromText(vlPoint x, const std::string& passPhrase);

// Q = x * G.
void cpMakePublicKey(ecPoint* publicKey, const vlPoint x);

// r = (pack(k G).x + e) mod n, s = (k - x r) mod n. Returns 0, or 1 when r or s is 0 (then
// another k is needed).
int cpSign(const vlPoint x, const vlPoint k, const vlPoint e, vlPoint r, vlPoint s);
// 1 when 0 < r < n, 0 < s < n and (pack((s G + r Q).x) + e) mod n = r.
int cpVerify(const ecPoint* publicKey, const vlPoint e, const vlPoint r, const vlPoint s);

// Deterministic per-signature k in [1, n - 1] from the private value and the 20-byte
// message digest (RFC 6979, HMAC-SHA-256). Next gives the candidates in order.
class cpNonceGenerator
{
public:
    cpNonceGenerator(const vlPoint x, const std::uint8_t digest[SHA1HashSize]);
    ~cpNonceGenerator();
    void Next(vlPoint k);

private:
    std::uint8_t m_K[32];
    std::uint8_t m_V[32];
    bool m_bFirst;
};
