#pragma once

// A block cipher in CBC mode behind two interfaces: the cipher is the factory and tells its
// sizes, an encoder is one direction of one CBC stream.

class IBlockEncoder
{
public:
    // Sets the key (the cipher's key size) and copies the IV (the cipher's IV size).
    virtual void Init(const void* key, const void* iv) = 0;
    // Encrypts (encoder) or decrypts (decoder) length bytes, a multiple of the block size.
    // The IV held by the object chains across calls.
    virtual void Encode(const void* in, void* out, int length) = 0;
    // The IV held by the object; the caller may read it and write it back.
    virtual void* GetIV() = 0;
    virtual ~IBlockEncoder() = default;
};

class IBlockCipher
{
public:
    virtual int GetBlockSize() const = 0;
    // Bytes.
    virtual int GetKeySize() const = 0;
    // Bytes.
    virtual int GetIVSize() const = 0;
    // New objects owned by the caller.
    virtual IBlockEncoder* CreateEncoder() = 0;
    virtual IBlockEncoder* CreateDecoder() = 0;
    virtual ~IBlockCipher() = default;
};
