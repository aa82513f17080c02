#pragma once

// Key derivation of SSL 3.0 (RFC 6101) and TLS 1.0 (RFC 2246): the pseudo-random
// functions, the master secret, the key block and the Finished verify data. The session
// keeps the secrets; these functions only compute.
//
// `randoms` is always the 64 bytes client random followed by server random.

#include <cstdint>

#include <nettle/md5.h>
#include <nettle/nettle-meta.h>
#include <nettle/sha1.h>

namespace mu
{

constexpr int TLS_RANDOM_SIZE = 32;
constexpr int TLS_MASTER_SECRET_SIZE = 48;
constexpr int TLS_MAC_SECRET_SIZE = 20;
constexpr int TLS_VERIFY_DATA_SIZE = 12;
constexpr int SSL_VERIFY_DATA_SIZE = 36;

// P_hash: HMAC over the hash keyed with the secret; A(1) = HMAC(seed), block i =
// HMAC(A(i) + seed), A(i + 1) = HMAC(A(i)), the last block cut short.
void PHash11(const void* secret, int secretLength, const std::uint8_t* seed, int seedLength, std::uint8_t* out,
             int outLength, const nettle_hash* hash);

// The TLS 1.0 PRF: P_MD5(S1, label + seed) XOR P_SHA-1(S2, label + seed), the secret split
// into halves of (length + 1) / 2 bytes that share the middle byte when the length is odd.
void PRF11(const void* secret, int secretLength, const char* label, const void* seed, int seedLength, void* out,
           int outLength);

// The SSL 3.0 function: block i = MD5(secret, SHA-1(label_i, secret, R1, R2)) with label_i
// i copies of the letter 64 + i; R1, R2 the client then the server random when
// clientRandomFirst, else the other way round. A length of 0 or less writes nothing.
void PRFSSL(const void* secret, int secretLength, const std::uint8_t* randoms, bool clientRandomFirst, void* out,
            int outLength);

// The 48-byte master secret.
void CalculateMasterSecretTLS(const void* preMaster, int preMasterLength, const std::uint8_t* randoms,
                              std::uint8_t* master);
// Only a 48-byte pre-master secret is used; false (and master untouched) otherwise.
bool CalculateMasterSecretSSL(const void* preMaster, int preMasterLength, const std::uint8_t* randoms,
                              std::uint8_t* master);

// Key block: client MAC secret (20), server MAC secret (20), client key, server key (key
// size each), client IV, server IV (IV size each).
inline int GetKeyBlockLength(int keySize, int ivSize)
{
    return 2 * (keySize + ivSize) + 2 * TLS_MAC_SECRET_SIZE;
}
struct SKeyBlockOffsets
{
    int m_iClientMACSecret;
    int m_iServerMACSecret;
    int m_iClientKey;
    int m_iServerKey;
    int m_iClientIV;
    int m_iServerIV;
};
SKeyBlockOffsets GetKeyBlockOffsets(int keySize, int ivSize);

void CalculateKeyBlockTLS(const std::uint8_t* master, const std::uint8_t* randoms, std::uint8_t* keyBlock,
                          int length);
void CalculateKeyBlockSSL(const std::uint8_t* master, const std::uint8_t* randoms, std::uint8_t* keyBlock,
                          int length);

// Both Finished values, from copies of the running handshake hashes (left unchanged).
// TLS: 12 bytes each; SSL: 36 bytes each.
void CalculateVerifyHandshakeDataTLS(const std::uint8_t* master, const md5_ctx& handshakeMD5,
                                     const sha1_ctx& handshakeSHA1, std::uint8_t* clientVerify,
                                     std::uint8_t* serverVerify);
void CalculateVerifyHandshakeDataSSL(const std::uint8_t* master, const md5_ctx& handshakeMD5,
                                     const sha1_ctx& handshakeSHA1, std::uint8_t* clientVerify,
                                     std::uint8_t* serverVerify);

} // namespace mu
