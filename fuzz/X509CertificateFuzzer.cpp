// Parses one DER certificate as a TLS server sends it; a certificate that parses is asked
// for every name it carries, matched against a few host names and checked for a signature
// by its own key.
#include <cstdint>
#include <string>

#include "Security/X509Certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const hosts[] = {"www.example.test", "a.example.test", "example.test",
                                        "127.0.0.1",        "10.0.0.1",       "plain.example.test."};
    CX509Certificate certificate;
    if (!certificate.Parse(data, size))
        return 0;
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
    return 0;
}
