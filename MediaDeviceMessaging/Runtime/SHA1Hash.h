#pragma once

// SHA-1 (FIPS 180) one-shot digests in raw and upper-case hex form.

#include <string>

namespace mu
{
// The 20-byte digest of the bytes.
void GetSha1Hash(const void* data, unsigned int length, unsigned char* digest);
// 40 upper-case hex digits.
void GetSha1Hash(const void* data, unsigned int length, std::string& hex);
// The digest of the text's UTF-8 form.
void GetSha1Hash(const std::wstring& text, std::string& hex);
void GetSha1Hash(const std::wstring& text, std::wstring& hex);
} // namespace mu
