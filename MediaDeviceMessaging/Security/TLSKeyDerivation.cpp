/*
 * Derives the secrets of an SSL 3.0 or TLS 1.0 session. Both protocols take the same path: a
 * pre-master secret and the two randoms give the master secret, which then gives the key block and
 * the Finished values. The TLS functions go through PRF11, which joins two PHash11 streams, while
 * the SSL ones use PRFSSL or, for Finished, their own nested hashes. Nothing is kept between
 * calls, so callers own each buffer and must size the outputs beforehand.
 */
#include "Security/TLSKeyDerivation.h"

#include <cstring>
#include <vector>

#include "Security/HashContext.h"

namespace mu
{

namespace
{
// The largest digest of nettle's hashes (SHA-512).
constexpr int MAX_DIGEST_SIZE = 64;

// The writes go through a volatile pointer because the buffers are not read again, and a compiler
// could otherwise drop the stores.
void WipeBytes(void* data, size_t length)
{
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < length; ++i)
        p[i] = 0;
}

// ClientRandom and ServerRandom are where the layout of the 64 bytes is applied: offset 0 for the
// client, 32 for the server.
const std::uint8_t* ClientRandom(const std::uint8_t* randoms)
{
    return randoms;
}
const std::uint8_t* ServerRandom(const std::uint8_t* randoms)
{
    return randoms + TLS_RANDOM_SIZE;
}
} // namespace

// The secret is set once, so the loop relies on Digest leaving the context keyed and ready for the
// next message.
void PHash11(const void* secret, int secretLength, const std::uint8_t* seed, int seedLength, std::uint8_t* out,
             int outLength, const nettle_hash* hash)
{
    if (outLength <= 0)
        return;
    SHashContext hc;
    hc.Init(hash);
    hc.SetKey(secretLength, secret);
    const int digestSize = static_cast<int>(hash->digest_size);
    std::uint8_t a[MAX_DIGEST_SIZE];
    std::uint8_t block[MAX_DIGEST_SIZE];
    // A digest that does not fit the two local buffers ends the call with out unwritten.
    if (digestSize <= 0 || digestSize > MAX_DIGEST_SIZE)
        return;

    // A(1)
    hc.Update(seedLength, seed);
    hc.Digest(digestSize, a);
    int written = 0;
    while (written < outLength)
    {
        hc.Update(digestSize, a);
        hc.Update(seedLength, seed);
        hc.Digest(digestSize, block);
        // The last block may be cut: 48 bytes take three full MD5 blocks of 16, but SHA-1 blocks
        // of 20, 20 and 8.
        int n = outLength - written < digestSize ? outLength - written : digestSize;
        std::memcpy(out + written, block, static_cast<size_t>(n));
        written += n;
        if (written < outLength)
        {
            // A(i) is replaced in place, which works because Update has taken it in before Digest
            // writes. The step is skipped once the output is full, as no further block needs it.
            hc.Update(digestSize, a);
            hc.Digest(digestSize, a);
        }
    }
    WipeBytes(a, sizeof(a));
    WipeBytes(block, sizeof(block));
}

void PRF11(const void* secret, int secretLength, const char* label, const void* seed, int seedLength, void* out,
           int outLength)
{
    if (outLength <= 0)
        return;
    // The label goes in without its terminating zero, which would otherwise change every derived
    // byte.
    size_t labelLength = std::strlen(label);
    if (seedLength < 0)
        seedLength = 0;
    std::vector<std::uint8_t> data(labelLength + static_cast<size_t>(seedLength));
    std::memcpy(data.data(), label, labelLength);
    if (seedLength > 0)
        std::memcpy(data.data() + labelLength, seed, static_cast<size_t>(seedLength));

    if (secretLength < 0)
        secretLength = 0;
    // A 48-byte secret gives halves at offsets 0 and 24. With 5 bytes half is 3, so s1 covers
    // bytes 0 to 2 and s2 bytes 2 to 4.
    const int half = (secretLength + 1) / 2;
    const std::uint8_t* s = static_cast<const std::uint8_t*>(secret);
    const std::uint8_t* s1 = s;
    const std::uint8_t* s2 = s + (secretLength - half);

    // Each stream is produced in full before the XOR, since their blocks of 16 and 20 bytes do not
    // line up.
    std::vector<std::uint8_t> md5Part(static_cast<size_t>(outLength));
    std::vector<std::uint8_t> sha1Part(static_cast<size_t>(outLength));
    PHash11(s1, half, data.data(), static_cast<int>(data.size()), md5Part.data(), outLength, &nettle_md5);
    PHash11(s2, half, data.data(), static_cast<int>(data.size()), sha1Part.data(), outLength, &nettle_sha1);
    std::uint8_t* o = static_cast<std::uint8_t*>(out);
    for (int i = 0; i < outLength; ++i)
        o[i] = md5Part[static_cast<size_t>(i)] ^ sha1Part[static_cast<size_t>(i)];
    WipeBytes(md5Part.data(), md5Part.size());
    WipeBytes(sha1Part.data(), sha1Part.size());
}

void PRFSSL(const void* secret, int secretLength, const std::uint8_t* randoms, bool clientRandomFirst, void* out,
            int outLength)
{
    if (outLength <= 0)
        return;
    if (secretLength < 0)
        secretLength = 0;
    const std::uint8_t* s = static_cast<const std::uint8_t*>(secret);
    // The order of the randoms separates the two uses: client first for the master secret, server
    // first for the key block.
    const std::uint8_t* r1 = clientRandomFirst ? ClientRandom(randoms) : ServerRandom(randoms);
    const std::uint8_t* r2 = clientRandomFirst ? ServerRandom(randoms) : ClientRandom(randoms);
    std::uint8_t* o = static_cast<std::uint8_t*>(out);
    std::vector<std::uint8_t> label;
    std::uint8_t inner[SHA1_DIGEST_SIZE];
    std::uint8_t block[MD5_DIGEST_SIZE];
    int written = 0;
    for (int i = 1; written < outLength; ++i)
    {
        // Round 1 hashes "A", round 2 "BB", round 3 "CCC", so each 16-byte block differs though
        // the other inputs stay the same. A 48-byte master secret takes these three rounds.
        label.assign(static_cast<size_t>(i), static_cast<std::uint8_t>(64 + i));
        sha1_ctx sc;
        sha1_init(&sc);
        sha1_update(&sc, label.size(), label.data());
        sha1_update(&sc, static_cast<size_t>(secretLength), s);
        sha1_update(&sc, TLS_RANDOM_SIZE, r1);
        sha1_update(&sc, TLS_RANDOM_SIZE, r2);
        sha1_digest(&sc, SHA1_DIGEST_SIZE, inner);
        md5_ctx mc;
        md5_init(&mc);
        md5_update(&mc, static_cast<size_t>(secretLength), s);
        md5_update(&mc, SHA1_DIGEST_SIZE, inner);
        md5_digest(&mc, MD5_DIGEST_SIZE, block);
        int n = outLength - written < MD5_DIGEST_SIZE ? outLength - written : MD5_DIGEST_SIZE;
        std::memcpy(o + written, block, static_cast<size_t>(n));
        written += n;
    }
    WipeBytes(inner, sizeof(inner));
    WipeBytes(block, sizeof(block));
}

// A pre-master secret of another length than 48 is accepted here, unlike in the SSL variant,
// because PRF11 splits whatever length it gets.
void CalculateMasterSecretTLS(const void* preMaster, int preMasterLength, const std::uint8_t* randoms,
                              std::uint8_t* master)
{
    PRF11(preMaster, preMasterLength, "master secret", randoms, 2 * TLS_RANDOM_SIZE, master,
          TLS_MASTER_SECRET_SIZE);
}

bool CalculateMasterSecretSSL(const void* preMaster, int preMasterLength, const std::uint8_t* randoms,
                              std::uint8_t* master)
{
    if (preMasterLength != TLS_MASTER_SECRET_SIZE)
        return false;
    PRFSSL(preMaster, preMasterLength, randoms, true, master, TLS_MASTER_SECRET_SIZE);
    return true;
}

// The order is fixed by the protocol, and both peers must cut the block alike. With keySize 16 and
// ivSize 16 the offsets are 0, 20, 40, 56, 72 and 88, and the block ends at 104, the value of
// GetKeyBlockLength. With ivSize 0 both IV offsets equal the end of the block.
SKeyBlockOffsets GetKeyBlockOffsets(int keySize, int ivSize)
{
    SKeyBlockOffsets o;
    o.m_iClientMACSecret = 0;
    o.m_iServerMACSecret = TLS_MAC_SECRET_SIZE;
    o.m_iClientKey = 2 * TLS_MAC_SECRET_SIZE;
    o.m_iServerKey = o.m_iClientKey + keySize;
    o.m_iClientIV = o.m_iServerKey + keySize;
    o.m_iServerIV = o.m_iClientIV + ivSize;
    return o;
}

void CalculateKeyBlockTLS(const std::uint8_t* master, const std::uint8_t* randoms, std::uint8_t* keyBlock,
                          int length)
{
    // PRF11 takes its seed as one run of bytes, so the randoms are copied into server-then-client
    // order, the reverse of how they are stored.
    std::uint8_t seed[2 * TLS_RANDOM_SIZE];
    std::memcpy(seed, ServerRandom(randoms), TLS_RANDOM_SIZE);
    std::memcpy(seed + TLS_RANDOM_SIZE, ClientRandom(randoms), TLS_RANDOM_SIZE);
    PRF11(master, TLS_MASTER_SECRET_SIZE, "key expansion", seed, sizeof(seed), keyBlock, length);
}

void CalculateKeyBlockSSL(const std::uint8_t* master, const std::uint8_t* randoms, std::uint8_t* keyBlock,
                          int length)
{
    PRFSSL(master, TLS_MASTER_SECRET_SIZE, randoms, false, keyBlock, length);
}

void CalculateVerifyHandshakeDataTLS(const std::uint8_t* master, const md5_ctx& handshakeMD5,
                                     const sha1_ctx& handshakeSHA1, std::uint8_t* clientVerify,
                                     std::uint8_t* serverVerify)
{
    std::uint8_t seed[MD5_DIGEST_SIZE + SHA1_DIGEST_SIZE];
    // Finishing a digest changes its context, so copies are finished and the caller can go on
    // hashing later handshake messages.
    md5_ctx mc = handshakeMD5;
    md5_digest(&mc, MD5_DIGEST_SIZE, seed);
    sha1_ctx sc = handshakeSHA1;
    sha1_digest(&sc, SHA1_DIGEST_SIZE, seed + MD5_DIGEST_SIZE);
    // The two results differ by label alone; the 36-byte seed of MD5 then SHA-1 is shared.
    PRF11(master, TLS_MASTER_SECRET_SIZE, "client finished", seed, sizeof(seed), clientVerify,
          TLS_VERIFY_DATA_SIZE);
    PRF11(master, TLS_MASTER_SECRET_SIZE, "server finished", seed, sizeof(seed), serverVerify,
          TLS_VERIFY_DATA_SIZE);
}

namespace
{
// One SSL 3.0 Finished value for the sender: MD5 part (16 bytes) then SHA-1 part (20).
void SSLVerifyFor(const char* sender, const std::uint8_t* master, const md5_ctx& handshakeMD5,
                  const sha1_ctx& handshakeSHA1, std::uint8_t* out)
{
    // Both pads are sized for MD5, which uses all 48 bytes; SHA-1 takes the first 40.
    std::uint8_t pad1[48];
    std::uint8_t pad2[48];
    std::memset(pad1, 0x36, sizeof(pad1));
    std::memset(pad2, 0x5C, sizeof(pad2));
    const std::uint8_t* s = reinterpret_cast<const std::uint8_t*>(sender);

    std::uint8_t innerMD5[MD5_DIGEST_SIZE];
    // The inner hash continues from the handshake messages already absorbed, then adds sender,
    // master secret and pad. Exactly four bytes of sender are read, without a terminator.
    md5_ctx mc = handshakeMD5;
    md5_update(&mc, 4, s);
    md5_update(&mc, TLS_MASTER_SECRET_SIZE, master);
    md5_update(&mc, 48, pad1);
    md5_digest(&mc, MD5_DIGEST_SIZE, innerMD5);
    // The outer hash starts afresh: it sees the handshake only through the inner digest.
    md5_init(&mc);
    md5_update(&mc, TLS_MASTER_SECRET_SIZE, master);
    md5_update(&mc, 48, pad2);
    md5_update(&mc, MD5_DIGEST_SIZE, innerMD5);
    md5_digest(&mc, MD5_DIGEST_SIZE, out);

    std::uint8_t innerSHA1[SHA1_DIGEST_SIZE];
    sha1_ctx sc = handshakeSHA1;
    sha1_update(&sc, 4, s);
    sha1_update(&sc, TLS_MASTER_SECRET_SIZE, master);
    sha1_update(&sc, 40, pad1);
    sha1_digest(&sc, SHA1_DIGEST_SIZE, innerSHA1);
    sha1_init(&sc);
    sha1_update(&sc, TLS_MASTER_SECRET_SIZE, master);
    sha1_update(&sc, 40, pad2);
    sha1_update(&sc, SHA1_DIGEST_SIZE, innerSHA1);
    // The SHA-1 part starts at byte 16, so out must hold 36 bytes.
    sha1_digest(&sc, SHA1_DIGEST_SIZE, out + MD5_DIGEST_SIZE);
}
} // namespace

void CalculateVerifyHandshakeDataSSL(const std::uint8_t* master, const md5_ctx& handshakeMD5,
                                     const sha1_ctx& handshakeSHA1, std::uint8_t* clientVerify,
                                     std::uint8_t* serverVerify)
{
    SSLVerifyFor("CLNT", master, handshakeMD5, handshakeSHA1, clientVerify);
    SSLVerifyFor("SRVR", master, handshakeMD5, handshakeSHA1, serverVerify);
}

} // namespace mu
