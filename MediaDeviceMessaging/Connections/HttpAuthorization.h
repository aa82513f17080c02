#pragma once

// HTTP Basic and Digest authentication (RFC 2617, MD5, "qop=auth"): the challenges the
// server sends and the parsed Authorization header of one request. The Digest nonce carries
// its own issue time (the monotonic clock in microseconds) and an HMAC of it under a key made
// when the process starts, so no table of nonces is kept and no other nonce is taken.

#include <string>

enum EHttpAuthType : int
{
    EHAT_NONE = 0,
    EHAT_BASIC = 1,
    EHAT_DIGEST = 2
};

struct SHttpAuthorization
{
    // A nonce is fresh for this long after its issue.
    static const unsigned long long NONCE_LIFETIME = 300000000ULL; // microseconds

    SHttpAuthorization();

    // Scheme 0, flag false, user name, realm, nonce, uri and response emptied.
    void Reset();
    // Fills the record from an Authorization header value; never fails.
    void Parse(const std::string& headerValue);
    // The RFC 2617 request digest of the record's fields, the method and the clear password.
    void GetPasswordDigest(const std::string& method, const std::string& pass, std::string& digest) const;
    // The answer is to this challenge and request: the realm and uri are the given ones, and
    // either qop is "auth" with a client nonce and a nonce count of 8 hex digits that is not 0,
    // or the answer has the short form without qop, client nonce and count.
    bool MatchesRequest(const std::string& realm, const std::string& uri) const;
    // False unless the nonce is fresh; then the digest must equal the response exactly.
    bool CheckPasswordDigest(const std::string& method, const std::string& pass) const;

    EHttpAuthType m_ehatType;
    bool m_bNonceFresh;
    std::string m_sUserName;
    std::string m_sRealm;
    std::string m_sNonce;
    std::string m_sUri;
    std::string m_sQop;
    std::string m_sNc;
    std::string m_sCNonce;
    // The Digest response, or the Basic password.
    std::string m_sResponse;
};

namespace mu
{
// The Digest realm of a request to host: "user", and "@" with the host name without its port
// when it has a usable one. A host (may be null) with characters outside a host name is left
// out.
std::string MakeAuthenticationRealm(const char* host);
// A nonce issued at the time (microseconds of the monotonic clock): 16 hex digits of the time,
// least significant byte first, then 32 of the MAC.
void MakeDigestNonce(unsigned long long issued, std::string& nonce);
// A WWW-Authenticate value; its length, 0 for another type or when it does not fit.
int PrintAuthReqLine(char* buffer, int size, EHttpAuthType type, const char* realm);
// The whole 401 reply; false (reply untouched) when the challenge cannot be built.
bool RequestHttpAuthentication(const std::string& realm, EHttpAuthType type, std::string& reply);
bool RequestRTSPAuthentication(int cseq, const std::string& realm, EHttpAuthType type, std::string& reply);
} // namespace mu
