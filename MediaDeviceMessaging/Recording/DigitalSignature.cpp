/*
 * Bytes are hashed piece by piece into a heap SHA-1 context, and the digest is then signed or
 * checked with pegwit's elliptic-curve calls. CreateSignatureContext, the SignBuffer calls and one
 * closing call, CompleteSignatureContext or VerifySignature, must come in that order. The closing
 * call frees the context even when it fails, so the pointer is dead afterwards. Big numbers are
 * digit arrays whose element 0 holds the count of digits in use. The private value is recomputed
 * from the pass phrase when needed, not kept in the context.
 */
#include "Recording/DigitalSignature.h"

#include <string.h>

#include <new>

#include "Runtime/Randomizer.h"
#include "pegwit/ec_crypt.h"

namespace
{

const int PASS_PHRASE_LENGTH = 31;
const char PASS_PHRASE_SYMBOLS[] = "abcdefghijklmnopqrstuvwxyz0123456789";

// e: nine 16-bit digits, the low and high halves of H0 .. H3 and the low half of H4.
void DigestToInteger(const SHA1Context& context, vlPoint e)
{
    vlClear(e);
    for (int i = 0; i < 9; ++i)
    {
        std::uint32_t word = context.Intermediate_Hash[i / 2];
        // Digits run from the least significant up: with H0 = 0x12345678, e[1] is 0x5678 and e[2]
        // is 0x1234.
        e[i + 1] = static_cast<word16>(i % 2 == 0 ? word : word >> 16);
    }
    e[0] = 9;
    // Leading zero digits are cut so that e[0] points at the highest non-zero digit; a value of
    // zero ends with count 0.
    while (e[0] > 0 && e[e[0]] == 0)
        --e[0];
}

// Ends the digest and frees the context; false without one.
bool FinishDigest(void* context, vlPoint e, std::uint8_t digest[SHA1HashSize])
{
    if (!context)
        return false;
    SHA1Context* sha = static_cast<SHA1Context*>(context);
    // This must come first: DigestToInteger reads the state words, which are the hash only once
    // the padding is processed.
    SHA1Result(sha);
    DigestToInteger(*sha, e);
    SHA1GetDigest(sha, digest);
    explicit_bzero(sha, sizeof(*sha));
    delete sha;
    return true;
}

// The private value of the pass phrase, reduced modulo n; false when it is 0.
bool PrivateValue(const std::string& passPhrase, vlPoint x)
{
    vlPoint n;
    cpGetOrder(n);
    cpPrivateFromText(x, passPhrase);
    // The reduction precedes the zero test because a non-zero multiple of n also becomes 0.
    vlRemainder(x, n);
    return x[0] != 0;
}

bool SplitPair(const std::string& text, vlPoint first, vlPoint second)
{
    std::string::size_type colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    return vlFromHex(first, text.substr(0, colon)) && vlFromHex(second, text.substr(colon + 1));
}

// The field element of a packed value below 2^255.
bool Unpack(const vlPoint packed, gfPoint p)
{
    if (vlNumBits(packed) > GF_M)
        return false;
    vlPoint rest;
    vlCopy(rest, packed);
    gfClear(p);
    for (int i = 1; i <= GF_K; ++i)
    {
        // Regroups 16-bit digits into 15-bit ones: 0x18001 gives p[1] = 1 and, after the shift,
        // p[2] = 3. Once the value is used up, the remaining digits become 0.
        p[i] = rest[0] ? static_cast<lunit>(rest[1] & 0x7FFF) : 0;
        vlShortRshift(rest, GF_L);
    }
    p[0] = GF_K;
    while (p[0] > 0 && p[p[0]] == 0)
        --p[0];
    return true;
}

std::string PointText(const ecPoint& point)
{
    vlPoint x, y;
    gfPack(point.x, x);
    gfPack(point.y, y);
    return vlToHex(x) + ":" + vlToHex(y);
}

} // namespace

namespace digisign
{

void* CreateSignatureContext()
{
    // The result is not looked at here; the closing calls run gfInit again and return false if it
    // fails.
    gfInit();
    SHA1Context* context = new (std::nothrow) SHA1Context;
    if (context)
        SHA1Reset(context);
    return context;
}

void SignBuffer(void* context, const void* data, int length)
{
    if (context && data && length > 0)
        SHA1Input(static_cast<SHA1Context*>(context), static_cast<const std::uint8_t*>(data),
                  static_cast<unsigned int>(length));
}

bool CompleteSignatureContext(void* context, const std::string& passPhrase, std::string& signature)
{
    vlPoint e, x, k, r, s;
    std::uint8_t digest[SHA1HashSize];
    if (!FinishDigest(context, e, digest))
        return false;
    if (gfInit() != 0 || !PrivateValue(passPhrase, x))
        return false;
    cpNonceGenerator nonces(x, digest);
    // A non-zero result means that this k gave no signature, so the next nonce is tried.
    do
        nonces.Next(k);
    while (cpSign(x, k, e, r, s) != 0);
    signature = vlToHex(r) + ":" + vlToHex(s);
    explicit_bzero(x, sizeof(x));
    explicit_bzero(k, sizeof(k));
    return true;
}

bool VerifySignature(void* context, const std::string& publicKey, const std::string& signature)
{
    vlPoint e;
    std::uint8_t digest[SHA1HashSize];
    if (!FinishDigest(context, e, digest))
        return false;
    if (gfInit() != 0)
        return false;
    vlPoint r, s, packedX, packedY;
    ecPoint q;
    if (!SplitPair(signature, r, s) || !SplitPair(publicKey, packedX, packedY) || !Unpack(packedX, q.x) ||
        !Unpack(packedY, q.y))
        return false;
    return cpVerify(&q, e, r, s) != 0;
}

bool GetPublicKeyText(const std::string& passPhrase, std::string& publicKey)
{
    vlPoint x;
    if (gfInit() != 0 || !PrivateValue(passPhrase, x))
        return false;
    ecPoint q;
    cpMakePublicKey(&q, x);
    explicit_bzero(x, sizeof(x));
    publicKey = PointText(q);
    return true;
}

std::string GetBasePointText()
{
    ecPoint g;
    cpGetBasePoint(&g);
    return PointText(g);
}

bool CreatePassPhrase(std::string& passPhrase)
{
    std::string text;
    const unsigned int symbols = sizeof(PASS_PHRASE_SYMBOLS) - 1;   // 36
    // 252 is 7 * 36, so each symbol comes from exactly seven byte values and bytes 252 to 255 are
    // skipped. Byte 37 gives index 1, the letter b.
    const unsigned int limit = 256 - 256 % symbols;                 // 252: no bias
    while (static_cast<int>(text.size()) < PASS_PHRASE_LENGTH)
    {
        unsigned char bytes[64];
        if (!mu::GetSecureRandomBytes(bytes, sizeof(bytes)))
        {
            explicit_bzero(&text[0], text.size());
            return false;
        }
        for (unsigned char byte : bytes)
        {
            if (byte < limit && static_cast<int>(text.size()) < PASS_PHRASE_LENGTH)
                text += PASS_PHRASE_SYMBOLS[byte % symbols];
        }
        explicit_bzero(bytes, sizeof(bytes));
    }
    // The caller's string changes only here, so a failed random read leaves it as it was.
    passPhrase.swap(text);
    return true;
}

} // namespace digisign
