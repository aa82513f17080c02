#pragma once

// Triple DES (EDE, three keys) in CBC mode (nettle).

#include <nettle/des.h>

#include "Security/BlockCipher.h"

class C3DESCipher : public IBlockCipher
{
public:
    int GetBlockSize() const override { return DES3_BLOCK_SIZE; }
    int GetKeySize() const override { return DES3_KEY_SIZE; }
    int GetIVSize() const override { return DES3_BLOCK_SIZE; }
    IBlockEncoder* CreateEncoder() override;
    IBlockEncoder* CreateDecoder() override;
};

class C3DESEncoderBase : public IBlockEncoder
{
public:
    // direction: 1 encrypt, 0 decrypt.
    explicit C3DESEncoderBase(int direction);
    ~C3DESEncoderBase() override;

    // Keys from bytes 0-7, 8-15 and 16-23; parity is ignored and weak keys are taken.
    void Init(const void* key, const void* iv) override;
    void Encode(const void* in, void* out, int length) override;
    void* GetIV() override { return m_ucIV; }

private:
    int m_iDirection;
    des3_ctx m_dcContext;
    unsigned char m_ucIV[DES3_BLOCK_SIZE];
};

class C3DESBlockEncoder : public C3DESEncoderBase
{
public:
    C3DESBlockEncoder() : C3DESEncoderBase(1) {}
};

class C3DESBlockDecoder : public C3DESEncoderBase
{
public:
    C3DESBlockDecoder() : C3DESEncoderBase(0) {}
};
