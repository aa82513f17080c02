/*
 * Encrypts and decrypts with AES in CBC mode through nettle. CAESCipher hands out a new encoder or
 * decoder for its key size, and Init must load the key and the starting chaining value before
 * Encode is called. Encode leaves the last cipher block in m_ucIV, so successive calls continue
 * one CBC stream.
 */
#include "Security/AESCipher.h"

#include <cstdint>
#include <cstring>

#include <nettle/cbc.h>


namespace
{
// nettle's CBC functions take the block function in this generic form.
void Aes128Encrypt(const void* ctx, size_t length, std::uint8_t* dst, const std::uint8_t* src)
{
    aes128_encrypt(static_cast<const aes128_ctx*>(ctx), length, dst, src);
}
void Aes128Decrypt(const void* ctx, size_t length, std::uint8_t* dst, const std::uint8_t* src)
{
    aes128_decrypt(static_cast<const aes128_ctx*>(ctx), length, dst, src);
}
void Aes256Encrypt(const void* ctx, size_t length, std::uint8_t* dst, const std::uint8_t* src)
{
    aes256_encrypt(static_cast<const aes256_ctx*>(ctx), length, dst, src);
}
void Aes256Decrypt(const void* ctx, size_t length, std::uint8_t* dst, const std::uint8_t* src)
{
    aes256_decrypt(static_cast<const aes256_ctx*>(ctx), length, dst, src);
}
} // namespace

CAESCipher::CAESCipher(int keyBytes) : m_iKeySize(keyBytes) {}

// The object comes from new and is the caller's to delete; its key schedule is all zero until
// Init.
IBlockEncoder* CAESCipher::CreateEncoder()
{
    return new CAESEncoder(m_iKeySize);
}

IBlockEncoder* CAESCipher::CreateDecoder()
{
    return new CAESDecoder(m_iKeySize);
}

CAESEncoderBase::CAESEncoderBase(int keyBytes) : m_iKeySize(keyBytes)
{
    std::memset(&m_ac256, 0, sizeof(m_ac256));
    std::memset(m_ucIV, 0, sizeof(m_ucIV));
}

CAESEncoderBase::~CAESEncoderBase()
{
    // The key schedule is key material.
    volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(&m_ac256);
    // The writes go through a volatile pointer because the compiler could drop plain stores to an
    // object whose life is ending.
    for (size_t i = 0; i < sizeof(m_ac256); ++i)
        p[i] = 0;
}

void CAESEncoder::Init(const void* key, const void* iv)
{
    std::memcpy(m_ucIV, iv, AES_BLOCK_SIZE);
    const std::uint8_t* k = static_cast<const std::uint8_t*>(key);
    // Any size other than 32 takes the 16-byte path. Encode makes the same test, so it uses the
    // union member that was set here.
    if (m_iKeySize == AES256_KEY_SIZE)
        aes256_set_encrypt_key(&m_ac256, k);
    else
        aes128_set_encrypt_key(&m_ac128, k);
}

void CAESEncoder::Encode(const void* in, void* out, int length)
{
    if (length <= 0)
        return;
    std::uint8_t* dst = static_cast<std::uint8_t*>(out);
    const std::uint8_t* src = static_cast<const std::uint8_t*>(in);
    // Only whole blocks are processed: a length of 40 gives n = 32, and the last 8 bytes of out
    // are not written.
    size_t n = static_cast<size_t>(length) - static_cast<size_t>(length) % AES_BLOCK_SIZE;
    if (m_iKeySize == AES256_KEY_SIZE)
        cbc_encrypt(&m_ac256, Aes256Encrypt, AES_BLOCK_SIZE, m_ucIV, n,
                    dst, src);
    else
        cbc_encrypt(&m_ac128, Aes128Encrypt, AES_BLOCK_SIZE, m_ucIV, n,
                    dst, src);
}

void CAESDecoder::Init(const void* key, const void* iv)
{
    std::memcpy(m_ucIV, iv, AES_BLOCK_SIZE);
    const std::uint8_t* k = static_cast<const std::uint8_t*>(key);
    // Decryption runs on a different key schedule from encryption, so these calls cannot be
    // exchanged for those in CAESEncoder.
    if (m_iKeySize == AES256_KEY_SIZE)
        aes256_set_decrypt_key(&m_ac256, k);
    else
        aes128_set_decrypt_key(&m_ac128, k);
}

void CAESDecoder::Encode(const void* in, void* out, int length)
{
    if (length <= 0)
        return;
    std::uint8_t* dst = static_cast<std::uint8_t*>(out);
    const std::uint8_t* src = static_cast<const std::uint8_t*>(in);
    size_t n = static_cast<size_t>(length) - static_cast<size_t>(length) % AES_BLOCK_SIZE;
    if (m_iKeySize == AES256_KEY_SIZE)
        cbc_decrypt(&m_ac256, Aes256Decrypt, AES_BLOCK_SIZE, m_ucIV, n,
                    dst, src);
    else
        cbc_decrypt(&m_ac128, Aes128Decrypt, AES_BLOCK_SIZE, m_ucIV, n,
                    dst, src);
}
