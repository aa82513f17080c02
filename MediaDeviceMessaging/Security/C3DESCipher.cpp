/*
 * Runs triple DES in CBC mode by handing nettle's block functions to its generic CBC loop. The
 * factory's two create methods return the same base class with a different direction flag, so
 * keying, chaining and wiping are shared. Init must come before Encode, which updates the held IV
 * in place so that consecutive calls continue one stream.
 */
#include "Security/C3DESCipher.h"

#include <cstdint>
#include <cstring>

#include <nettle/cbc.h>

namespace
{
void Des3Encrypt(const void* ctx, size_t length, std::uint8_t* dst, const std::uint8_t* src)
{
    des3_encrypt(static_cast<const des3_ctx*>(ctx), length, dst, src);
}
void Des3Decrypt(const void* ctx, size_t length, std::uint8_t* dst, const std::uint8_t* src)
{
    des3_decrypt(static_cast<const des3_ctx*>(ctx), length, dst, src);
}
} // namespace

IBlockEncoder* C3DESCipher::CreateEncoder()
{
    return new C3DESBlockEncoder();
}

IBlockEncoder* C3DESCipher::CreateDecoder()
{
    return new C3DESBlockDecoder();
}

C3DESEncoderBase::C3DESEncoderBase(int direction) : m_iDirection(direction)
{
    std::memset(&m_dcContext, 0, sizeof(m_dcContext));
    std::memset(m_ucIV, 0, sizeof(m_ucIV));
}

C3DESEncoderBase::~C3DESEncoderBase()
{
    // Volatile writes keep the compiler from dropping the clearing of the key schedule in an
    // object about to die.
    volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(&m_dcContext);
    for (size_t i = 0; i < sizeof(m_dcContext); ++i)
        p[i] = 0;
}

void C3DESEncoderBase::Init(const void* key, const void* iv)
{
    std::memcpy(m_ucIV, iv, DES3_BLOCK_SIZE);
    // nettle reports weak keys in its result but sets the schedule all the same.
    (void)des3_set_key(&m_dcContext, static_cast<const std::uint8_t*>(key));
}

void C3DESEncoderBase::Encode(const void* in, void* out, int length)
{
    if (length <= 0)
        return;
    std::uint8_t* dst = static_cast<std::uint8_t*>(out);
    const std::uint8_t* src = static_cast<const std::uint8_t*>(in);
    // Rounds down to whole blocks: a length of 20 gives 16.
    size_t n = static_cast<size_t>(length) - static_cast<size_t>(length) % DES3_BLOCK_SIZE;
    if (m_iDirection)
        cbc_encrypt(&m_dcContext, Des3Encrypt, DES3_BLOCK_SIZE, m_ucIV, n, dst, src);
    else
        cbc_decrypt(&m_dcContext, Des3Decrypt, DES3_BLOCK_SIZE, m_ucIV, n, dst, src);
}
