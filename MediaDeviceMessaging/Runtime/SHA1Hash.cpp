/*
 * Computes SHA-1 digests with nettle. The overloads build on one another: wide text is converted
 * to UTF-8, hashed as bytes, and the raw digest is then written as hex.
 */
#include "Runtime/SHA1Hash.h"

#include <nettle/sha1.h>

#include "Runtime/CharacterEncodings.h"

namespace mu
{
void GetSha1Hash(const void* data, unsigned int length, unsigned char* digest)
{
    sha1_ctx context;
    sha1_init(&context);
    // Empty input skips the update, so data may be null; the digest of zero bytes still results.
    if (length > 0)
        sha1_update(&context, length, static_cast<const uint8_t*>(data));
    sha1_digest(&context, SHA1_DIGEST_SIZE, digest);
}

void GetSha1Hash(const void* data, unsigned int length, std::string& hex)
{
    unsigned char digest[SHA1_DIGEST_SIZE];
    GetSha1Hash(data, length, digest);
    BufferToHex(digest, SHA1_DIGEST_SIZE, LC_UPPER, hex);
}

void GetSha1Hash(const std::wstring& text, std::string& hex)
{
    std::string utf8;
    ConvertString(text.data(), int(text.size()), utf8);
    GetSha1Hash(utf8.data(), static_cast<unsigned int>(utf8.size()), hex);
}

void GetSha1Hash(const std::wstring& text, std::wstring& hex)
{
    std::string narrow;
    GetSha1Hash(text, narrow);
    // Hex digits are ASCII, so each char widens unchanged.
    hex.assign(narrow.begin(), narrow.end());
}
} // namespace mu
