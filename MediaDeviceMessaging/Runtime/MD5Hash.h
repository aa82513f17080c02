#pragma once

// MD5 (RFC 1321): the running state with its update and final steps, one-shot digests in raw
// and hex form, and CMD5Hash, an incremental digest object. Hex digits come from
// mu::BufferToHex in the chosen letter case.

#include <cstdint>
#include <string>

#include "Runtime/CharacterEncodings.h"

namespace mu
{
static_assert(sizeof(unsigned int) == 4, "MD5 words are 32-bit");

struct MD5_CTX
{
    std::uint32_t m_uiBitCount[2];  // message length in bits: low word, high word
    std::uint32_t m_uiState[4];     // chaining words A, B, C, D
    unsigned char m_ucBuffer[64];   // bytes of the block not yet processed
    unsigned char m_ucDigest[16];   // filled by MD5Final
};

// Starts a new message: zero length and the four initial chaining words.
void MD5Init(MD5_CTX* context);
// Feeds bytes; each full 64-byte block goes through Transform.
void MD5Update(MD5_CTX* context, const unsigned char* data, unsigned int length);
// Pads the message, processes the last block(s) and writes the 16-byte digest.
void MD5Final(unsigned char* digest, MD5_CTX* context);
// The compression of one block, given as 16 words read little-endian, into the state.
void Transform(unsigned int* state, unsigned int* block);

void GetMD5Hash(const void* data, unsigned int length, unsigned char* digest);
void GetMD5Hash(const void* data, unsigned int length, ELetterCase letterCase, std::string& hex);
// The digest of the text's UTF-8 form.
void GetMD5Hash(const std::wstring& text, ELetterCase letterCase, std::string& hex);
void GetMD5Hash(const std::wstring& text, ELetterCase letterCase, std::wstring& hex);
} // namespace mu

// An MD5 digest fed in pieces; one thread at a time. Not fed again after Final.
class CMD5Hash
{
public:
    CMD5Hash();
    ~CMD5Hash();

    CMD5Hash(const CMD5Hash&) = delete;
    CMD5Hash& operator=(const CMD5Hash&) = delete;

    void Update(const void* data, unsigned int length);
    // Writes the 16-byte digest.
    void Final(void* digest);

private:
    mu::MD5_CTX* m_pmcContext;
};
