/*
 * Derives a request token from an identity text and checks a presented one by deriving it again,
 * so no token is stored. Make and Check depend on the one key that TokenKey draws at its first
 * use.
 */
#include "Security/RequestTokens.h"

#include <cstdint>

#include <nettle/hmac.h>

#include "Runtime/CharacterEncodings.h"
#include "Runtime/Randomizer.h"

namespace
{

const int TOKEN_KEY_BYTES = 32;
const int TOKEN_BYTES = 16;

const unsigned char* TokenKey()
{
    struct SKey
    {
        unsigned char m_ucBytes[TOKEN_KEY_BYTES];
        SKey() { mu::GetSecretBytes(m_ucBytes, sizeof(m_ucBytes)); }
    };
    // Initialised once even when first calls coincide; a second draw would invalidate tokens
    // already handed out.
    static const SKey s_key;
    return s_key.m_ucBytes;
}

} // namespace

std::string CRequestTokens::Make(const std::string& identity)
{
    if (identity.empty())
        return std::string();
    hmac_sha256_ctx hmac;
    hmac_sha256_set_key(&hmac, TOKEN_KEY_BYTES, TokenKey());
    hmac_sha256_update(&hmac, identity.size(), reinterpret_cast<const std::uint8_t*>(identity.data()));
    std::uint8_t mac[TOKEN_BYTES];
    // Nettle writes just the first 16 of the 32 digest bytes, which become 32 hex digits.
    hmac_sha256_digest(&hmac, TOKEN_BYTES, mac);
    std::string token;
    mu::BufferToHex(mac, TOKEN_BYTES, mu::LC_LOWER, token);
    return token;
}

bool CRequestTokens::Check(const std::string& token, const std::string& identity)
{
    if (token.empty())
        return false;
    std::string expected = Make(identity);
    return !expected.empty() && EqualInConstantTime(token, expected);
}

bool CRequestTokens::EqualInConstantTime(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}
