#pragma once

// The certificate and RSA private key that the TLS server presents. One pair is in force for
// the process at a time; a session takes it when a client hello arrives and keeps it to the
// end of its handshake. Nothing is built in: the pair comes from the settings
// (SetServerCertificate / SetServerPrivateKey) or, when none is configured, from the data
// folder, where a self-signed pair is made on first start.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nettle/rsa.h>

class IXMLLogger;

class CTLSServerCredentials
{
public:
    CTLSServerCredentials();
    ~CTLSServerCredentials();
    CTLSServerCredentials(const CTLSServerCredentials&) = delete;
    CTLSServerCredentials& operator=(const CTLSServerCredentials&) = delete;

    // From the certificate's DER and the key's DER (PKCS #1 RSAPrivateKey or PKCS #8). Null,
    // with error set, when either does not parse or the key is not the certificate's.
    static std::shared_ptr<const CTLSServerCredentials> FromDER(const std::vector<std::uint8_t>& certificate,
                                                                const std::vector<std::uint8_t>& key,
                                                                std::string& error);
    // The same from PEM texts.
    static std::shared_ptr<const CTLSServerCredentials> FromPEM(const std::string& certificate,
                                                                const std::string& key, std::string& error);

    // The pair in force (null when none).
    static std::shared_ptr<const CTLSServerCredentials> GetCurrent();
    static void SetCurrent(std::shared_ptr<const CTLSServerCredentials> credentials);

    // A new RSA key (e = 65537) of the given size and a self-signed certificate for it (SHA-1
    // with RSA, valid for validDays from now, the common name given), both in PEM.
    static bool Generate(unsigned bits, const char* commonName, int validDays, std::string& certificatePEM,
                         std::string& keyPEM);

    // Makes a pair current unless one is already: reads "TLSCertificate.pem" and
    // "TLSPrivateKey.pem" from the data folder, or generates them there (mode 0600) when
    // absent. A self-signed pair in use is logged as a warning. False when no pair could be had.
    static bool EnsureCurrent(const std::string& dataFolder, unsigned bits, IXMLLogger* logger);

    const std::vector<std::uint8_t>& GetCertificate() const { return m_vCertificate; }
    const rsa_public_key& GetPublicKey() const { return m_rpkPublic; }
    const rsa_private_key& GetPrivateKey() const { return m_rpkPrivate; }
    bool IsSelfSigned() const { return m_bSelfSigned; }

private:
    std::vector<std::uint8_t> m_vCertificate;
    rsa_public_key m_rpkPublic;
    rsa_private_key m_rpkPrivate;
    bool m_bSelfSigned;
};

namespace mu
{
// Fills length bytes from the secure generator; ends the process when it cannot be read.
// Of the form nettle's functions take as their random source.
void SecureRandomForNettle(void* context, size_t length, std::uint8_t* destination);
} // namespace mu
