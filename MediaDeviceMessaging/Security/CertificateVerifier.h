#pragma once

// Checks a TLS server's certificate chain: each certificate within its validity, each signed
// by the next (intermediates must be authorities), ending at a trusted authority, and the
// first one naming the host. Trusted are the system's authorities ("/etc/ssl/certs") and
// those of the file set with SetTrustedCAFile.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CX509Certificate;

class CCertificateVerifier
{
public:
    // The process-wide verifier.
    static CCertificateVerifier& Get();

    // A PEM file of further trusted authorities (a setting; empty for none). False when the
    // file holds no usable certificate; the system authorities stay trusted either way.
    bool SetTrustedCAFile(const std::string& path);
    // The bundle of system authorities (the default is Debian's); read again on next use.
    void SetSystemBundle(const std::string& path);

    // chain: the server's certificates in the order sent (DER). now: seconds since 1970.
    // On failure, error names the reason.
    bool Verify(const std::vector<std::vector<std::uint8_t>>& chain, const std::string& host, long long now,
                std::string& error);

    // Number of trusted authorities now (loads the system bundle when not loaded yet).
    size_t GetTrustedCount();

private:
    CCertificateVerifier();
    void LoadLocked();

    std::mutex m_mutex;
    bool m_bLoaded;
    std::string m_sSystemBundle;
    std::string m_sExtraFile;
    std::vector<std::shared_ptr<CX509Certificate>> m_vAnchors;
};
