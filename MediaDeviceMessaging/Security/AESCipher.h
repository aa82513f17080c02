#pragma once

// AES with 16- or 32-byte keys in CBC mode (nettle).

#include <nettle/aes.h>

#include "Security/BlockCipher.h"

class CAESCipher : public IBlockCipher
{
public:
    // keyBytes: 16 (AES-128) or 32 (AES-256); the session creates no other.
    explicit CAESCipher(int keyBytes);

    int GetBlockSize() const override { return AES_BLOCK_SIZE; }
    int GetKeySize() const override { return m_iKeySize; }
    int GetIVSize() const override { return AES_BLOCK_SIZE; }
    IBlockEncoder* CreateEncoder() override;
    IBlockEncoder* CreateDecoder() override;

private:
    int m_iKeySize;
};

// The state both directions share: the key schedule, the key size and the chaining value.
class CAESEncoderBase : public IBlockEncoder
{
public:
    explicit CAESEncoderBase(int keyBytes);
    ~CAESEncoderBase() override;

    void* GetIV() override { return m_ucIV; }

protected:
    union
    {
        aes128_ctx m_ac128;
        aes256_ctx m_ac256;
    };
    int m_iKeySize;
    unsigned char m_ucIV[AES_BLOCK_SIZE];
};

class CAESEncoder : public CAESEncoderBase
{
public:
    explicit CAESEncoder(int keyBytes) : CAESEncoderBase(keyBytes) {}

    void Init(const void* key, const void* iv) override;
    void Encode(const void* in, void* out, int length) override;
};

class CAESDecoder : public CAESEncoderBase
{
public:
    explicit CAESDecoder(int keyBytes) : CAESEncoderBase(keyBytes) {}

    void Init(const void* key, const void* iv) override;
    void Encode(const void* in, void* out, int length) override;
};
