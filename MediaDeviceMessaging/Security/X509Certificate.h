#pragma once

// The parts of an X.509 certificate that a TLS client checks: names, validity, the RSA
// public key, the basic constraints, the subject alternative names, and the issuer's
// signature (RSA PKCS #1 v1.5 with SHA-1, SHA-256, SHA-384 or SHA-512).

#include <cstdint>
#include <string>
#include <vector>

#include <nettle/rsa.h>

class CX509Certificate
{
public:
    CX509Certificate();
    ~CX509Certificate();
    CX509Certificate(const CX509Certificate&) = delete;
    CX509Certificate& operator=(const CX509Certificate&) = delete;

    // Parses the DER form (copied). False for anything malformed or not carrying an RSA key.
    bool Parse(const std::uint8_t* der, size_t length);

    const std::vector<std::uint8_t>& GetEncoding() const { return m_vEncoding; }
    // The DER of the subject and issuer names, compared byte for byte when chaining.
    const std::vector<std::uint8_t>& GetSubject() const { return m_vSubject; }
    const std::vector<std::uint8_t>& GetIssuer() const { return m_vIssuer; }
    long long GetNotBefore() const { return m_llNotBefore; }
    long long GetNotAfter() const { return m_llNotAfter; }
    bool IsCA() const { return m_bCA; }
    // How many authorities may follow this one down a chain (its basic constraints); -1 for no limit.
    int GetPathLength() const { return m_iPathLength; }
    const rsa_public_key& GetPublicKey() const { return m_rpkKey; }

    // The issuer's key verifies this certificate's signature.
    bool IsSignedBy(const rsa_public_key& issuerKey) const;
    // The host (a DNS name or a dotted IPv4 address) is one this certificate names: a DNS or
    // IP subject alternative name, or, without DNS names, the last common name. A leading
    // "*." matches exactly one label.
    bool MatchesHost(const std::string& host) const;

private:
    std::vector<std::uint8_t> m_vEncoding;
    std::vector<std::uint8_t> m_vSubject;
    std::vector<std::uint8_t> m_vIssuer;
    std::vector<std::uint8_t> m_vSigned;     // the TBSCertificate encoding
    std::vector<std::uint8_t> m_vSignature;
    int m_iSignatureHash;                    // 1 SHA-1, 256, 384, 512; 0 unsupported
    long long m_llNotBefore;
    long long m_llNotAfter;
    bool m_bCA;
    int m_iPathLength;
    std::vector<std::string> m_vDNSNames;
    std::vector<std::vector<std::uint8_t>> m_vIPAddresses;
    std::string m_sCommonName;
    rsa_public_key m_rpkKey;
};
