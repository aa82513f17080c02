// Parses one DER certificate as a TLS server sends it; a certificate that parses is asked
// for every name it carries, matched against a few host names and checked for a signature
// by its own key. An input that starts with '-' is a PEM file of trusted authorities
// instead, whose certificates are parsed the same way.
#include <cstdint>
#include <string>

#include "Security/DEREncoding.h"
#include "Security/X509Certificate.h"

namespace
{
void Examine(const uint8_t* data, size_t size)
{
    static const char* const hosts[] = {"www.example.test", "a.example.test", "example.test",
                                        "127.0.0.1",        "10.0.0.1",       "plain.example.test."};
    CX509Certificate certificate;
    if (!certificate.Parse(data, size))
        return;
    size_t total = certificate.GetEncoding().size() + certificate.GetSubject().size() +
                   certificate.GetIssuer().size();
    if (certificate.GetEncoding().size() != size)
        __builtin_trap();
    for (const char* host : hosts)
        total += certificate.MatchesHost(host) ? 1 : 0;
    total += certificate.IsSignedBy(certificate.GetPublicKey()) ? 1 : 0;
    total += certificate.IsCA() ? 1 : 0;
    total += static_cast<size_t>(certificate.GetPathLength() + 1);
    volatile long long validity[2] = {certificate.GetNotBefore(), certificate.GetNotAfter()};
    (void)validity;
    volatile size_t sink = total;
    (void)sink;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0 && data[0] == '-')
    {
        const std::string text(reinterpret_cast<const char*>(data), size);
        for (const auto& der : mu::PEMDecodeAll(text, "CERTIFICATE"))
            Examine(der.data(), der.size());
        return 0;
    }
    Examine(data, size);
    return 0;
}
