/*
 * Signs and verifies with points from ec_curve and numbers modulo n from ec_vlong. A signature
 * combines the private value x, a one-time k drawn from cpNonceGenerator and the message value e;
 * verification gets k G back as s G + r Q, because s = k - x r and Q = x G. Making a public key
 * fills the field's log tables through gfInit, while cpSign and cpVerify use them as they are, so
 * gfInit must have succeeded before either runs.
 */
#include "ec_crypt.h"

#include <cstring>
#include <string.h>

#include <nettle/hmac.h>

namespace
{

// n = 0x1026dd85081b82314691ced9bbec30547840e4bf72d8b5e0d258442bbcd31, 241 bits, as 16
// digits, least significant first.
const word16 ORDER_DIGITS[16] = {0xcd31, 0x42bb, 0x2584, 0x5e0d, 0x2d8b, 0x4bf7, 0x840e, 0x0547,
                                 0xbec3, 0xed9b, 0x691c, 0x2314, 0x81b8, 0xd850, 0x026d, 0x0001};

// G, coefficients of t^0 .. t^16 (see the header for how it was derived; counter 2).
const word16 BASE_X[GF_K] = {0x099e, 0x36e7, 0x117b, 0x49b6, 0x69e6, 0x46c0, 0x5cf2, 0x0041, 0x688e,
                             0x7f0f, 0x72b7, 0x38e5, 0x6789, 0x4bfa, 0x48c0, 0x3e41, 0x6067};
const word16 BASE_Y[GF_K] = {0x4ffc, 0x6b3e, 0x27fd, 0x6481, 0x2ced, 0x4bc1, 0x1f89, 0x7b2b, 0x4fe1,
                             0x51ab, 0x45ed, 0x2eca, 0x49c2, 0x12a4, 0x3ac2, 0x560b, 0x45a6};

const int ORDER_BITS = 241;
const int ORDER_BYTES = (ORDER_BITS + 7) / 8;   // 31

void LoadElement(gfPoint p, const word16* coefficients)
{
    gfClear(p);
    for (int i = 0; i < GF_K; ++i)
        p[i + 1] = coefficients[i];
    // Start from all 17 coefficients and drop zero ones at the top, since gfEqual and the
    // arithmetic rely on a count whose last coefficient is non-zero.
    p[0] = GF_K;
    while (p[0] > 0 && p[p[0]] == 0)
        --p[0];
}

int CharacterValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return -1;
}

// Key and parts are consumed before out is written, so out may be the key or one of the parts, as
// the updates of m_K and m_V need.
void Hmac(const std::uint8_t key[32], const std::uint8_t* const* parts, const size_t* lengths, int count,
          std::uint8_t out[32])
{
    hmac_sha256_ctx context;
    hmac_sha256_set_key(&context, 32, key);
    for (int i = 0; i < count; ++i)
        hmac_sha256_update(&context, lengths[i], parts[i]);
    hmac_sha256_digest(&context, 32, out);
    explicit_bzero(&context, sizeof(context));
}

} // namespace

void cpGetOrder(vlPoint n)
{
    vlClear(n);
    for (int i = 0; i < 16; ++i)
        n[i + 1] = ORDER_DIGITS[i];
    n[0] = 16;
}

void cpGetBasePoint(ecPoint* g)
{
    LoadElement(g->x, BASE_X);
    LoadElement(g->y, BASE_Y);
}

void cpPrivateFromText(vlPoint x, const std::string& passPhrase)
{
    vlClear(x);
    for (char c : passPhrase)
    {
        unsigned char code = static_cast<unsigned char>(c);
        if (code >= 1 && code <= 32)
            continue;
        int value = CharacterValue(c);
        if (value < 0)
            break;
        // Values above 15 carry into the digit above: "1z" gives 16 * 1 + 35 = 51.
        vlShortLshift(x, 4);
        vlPoint digit;
        vlShortSet(digit, static_cast<word16>(value));
        vlAdd(x, digit);
    }
}

void cpMakePublicKey(ecPoint* publicKey, const vlPoint x)
{
    gfInit();
    cpGetBasePoint(publicKey);
    ecMultiply(publicKey, x);
}

int cpSign(const vlPoint x, const vlPoint k, const vlPoint e, vlPoint r, vlPoint s)
{
    vlPoint n, t;
    cpGetOrder(n);
    ecPoint point;
    cpGetBasePoint(&point);
    ecMultiply(&point, k);
    gfPack(point.x, r);
    vlAdd(r, e);
    vlRemainder(r, n);
    vlClear(s);
    if (r[0] == 0)
        return 1;
    vlMulMod(t, x, r, n);
    vlCopy(s, k);
    vlRemainder(s, n);
    // Both values are below n, so adding n once keeps the subtraction from going below zero: with
    // n = 7, s = 2 and t = 5 it becomes 9 - 5 = 4.
    if (vlGreater(t, s))
        vlAdd(s, n);
    vlSubtract(s, t);
    // Since r is public, t = x r mod n would reveal x; explicit_bzero is not optimised away as a
    // plain memset of a dying local may be.
    explicit_bzero(t, sizeof(t));
    return s[0] == 0 ? 1 : 0;
}

int cpVerify(const ecPoint* publicKey, const vlPoint e, const vlPoint r, const vlPoint s)
{
    vlPoint n;
    cpGetOrder(n);
    if (r[0] == 0 || s[0] == 0 || !vlGreater(n, r) || !vlGreater(n, s))
        return 0;
    // ecCheck accepts the point at infinity, so that is refused separately; with it r Q would
    // vanish and the key would play no part.
    if (ecIsInfinity(publicKey) || !ecCheck(publicKey))
        return 0;
    ecPoint sum, term;
    cpGetBasePoint(&sum);
    ecMultiply(&sum, s);
    ecCopy(&term, publicKey);
    ecMultiply(&term, r);
    ecAdd(&sum, &term);
    vlPoint v;
    gfPack(sum.x, v);
    vlAdd(v, e);
    vlRemainder(v, n);
    return vlEqual(v, r);
}

cpNonceGenerator::cpNonceGenerator(const vlPoint x, const std::uint8_t digest[SHA1HashSize]) : m_bFirst(true)
{
    vlPoint n, reduced;
    cpGetOrder(n);
    vlCopy(reduced, x);
    vlRemainder(reduced, n);
    std::uint8_t secret[ORDER_BYTES];
    std::uint8_t message[ORDER_BYTES];
    vlToBytes(reduced, secret, ORDER_BYTES);
    // bits2octets: the 160-bit digest is shorter than n, so it is used as it is.
    std::memset(message, 0, sizeof(message));
    // The digest is right-aligned: 11 zero bytes, then its 20, which is the same number in the
    // width of n.
    std::memcpy(message + ORDER_BYTES - SHA1HashSize, digest, SHA1HashSize);

    std::memset(m_V, 0x01, sizeof(m_V));
    std::memset(m_K, 0x00, sizeof(m_K));
    for (std::uint8_t separator = 0; separator <= 1; ++separator)
    {
        const std::uint8_t* parts[] = {m_V, &separator, secret, message};
        const size_t lengths[] = {sizeof(m_V), 1, sizeof(secret), sizeof(message)};
        Hmac(m_K, parts, lengths, 4, m_K);
        const std::uint8_t* again[] = {m_V};
        const size_t againLengths[] = {sizeof(m_V)};
        Hmac(m_K, again, againLengths, 1, m_V);
    }
    explicit_bzero(secret, sizeof(secret));
    explicit_bzero(reduced, sizeof(reduced));
}

cpNonceGenerator::~cpNonceGenerator()
{
    explicit_bzero(m_K, sizeof(m_K));
    explicit_bzero(m_V, sizeof(m_V));
}

void cpNonceGenerator::Next(vlPoint k)
{
    vlPoint n;
    cpGetOrder(n);
    const size_t vLength[] = {sizeof(m_V)};
    for (;;)
    {
        // K and V advance before each candidate but the first, so both a refused candidate and a
        // further call after cpSign returned 1 lead to another k.
        if (!m_bFirst)
        {
            std::uint8_t zero = 0;
            const std::uint8_t* parts[] = {m_V, &zero};
            const size_t lengths[] = {sizeof(m_V), 1};
            Hmac(m_K, parts, lengths, 2, m_K);
            const std::uint8_t* v[] = {m_V};
            Hmac(m_K, v, vLength, 1, m_V);
        }
        m_bFirst = false;
        const std::uint8_t* v[] = {m_V};
        Hmac(m_K, v, vLength, 1, m_V);
        // bits2int: the leftmost 241 bits of the 256-bit block.
        vlFromBytes(k, m_V, sizeof(m_V));
        for (int shift = 256 - ORDER_BITS; shift > 0; shift -= 15)
            vlShortRshift(k, shift > 15 ? 15 : shift);
        // n is just above 2^240, so about half of the 241-bit candidates are refused; drawing
        // again instead of reducing modulo n avoids favouring some values of k.
        if (k[0] != 0 && vlGreater(n, k))
            return;
    }
}
