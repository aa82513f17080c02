// Checks a server's certificate chain, given as the list of a TLS Certificate message (each
// certificate behind a 3-byte big-endian length), against one trusted authority. The first
// byte picks the host name (bits 0-1) and the time of the check (bits 2-3).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Security/CertificateVerifier.h"

namespace
{
// The authority the seed chains end at (made with the openssl command).
const char kTrustedPEM[] = R"(-----BEGIN CERTIFICATE-----
MIICSTCCAbKgAwIBAgIBATANBgkqhkiG9w0BAQsFADA4MQswCQYDVQQGEwJERTES
MBAGA1UECgwJRnV6eiBSb290MRUwEwYDVQQDDAxGdXp6IFJvb3QgQ0EwHhcNMjYx
MjE0MTYxNTUzWhcNMzYxMjExMTYxNTUzWjA4MQswCQYDVQQGEwJERTESMBAGA1UE
CgwJRnV6eiBSb290MRUwEwYDVQQDDAxGdXp6IFJvb3QgQ0EwgZ8wDQYJKoZIhvcN
AQEBBQADgY0AMIGJAoGBAMFcodZ88TyN6crLUSvsGAecUny7ipKoAUIzuRWQMnv+
As5uHjHUOKR/LNhZEdttLajdjrS71fFWs+mXkBps5BNls2rwblnc6JP3VgmVmkab
M/jWUM7YamMIm5B0lQx9bZME8/37NRPVEp3tnyflUdakFL3B3A/673m3LmFrzCmj
AgMBAAGjYzBhMB0GA1UdDgQWBBQafXEzHmB9NGq1o0pfaHg+S3o2aTAfBgNVHSME
GDAWgBQafXEzHmB9NGq1o0pfaHg+S3o2aTAPBgNVHRMBAf8EBTADAQH/MA4GA1Ud
DwEB/wQEAwIBBjANBgkqhkiG9w0BAQsFAAOBgQAXr+IRGl1TR+X4UJmhC2IezpWX
MDQapEREBe/XBYEwC5RCx9vWzqH6/U3Qv1AQCDQ3m12OnHFxrK97KLMg1hhb8m7S
BeSD6C2/ErkCWfVgmI70fb5YGnfCRg2+s2/uS2CHU4qvWD7gx0M+RbMquOg2sMu3
WgpweCPNxb32AMu92Q==
-----END CERTIFICATE-----)";

// The trusted authorities live in a file of this process, written once.
void TrustOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    char path[] = "/tmp/vuz_chain_fuzz_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, kTrustedPEM, sizeof(kTrustedPEM) - 1) != static_cast<ssize_t>(sizeof(kTrustedPEM) - 1))
        std::abort();
    close(fd);
    CCertificateVerifier::Get().SetSystemBundle(path);
    CCertificateVerifier::Get().SetTrustedCAFile("");
    if (CCertificateVerifier::Get().GetTrustedCount() != 1)
        std::abort();
    unlink(path);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const hosts[] = {"www.example.test", "a.example.test", "127.0.0.1", "plain.example.test"};
    // Within every seed's validity, before it and after it.
    static const long long times[] = {1798761600LL, 1577836800LL, 2208988800LL, 1798761600LL};
    TrustOnce();
    if (size < 1)
        return 0;
    const std::string host = hosts[data[0] & 3];
    const long long now = times[(data[0] >> 2) & 3];
    std::vector<std::vector<std::uint8_t>> chain;
    size_t p = 1;
    while (size - p >= 3)
    {
        size_t n = (static_cast<size_t>(data[p]) << 16) | (static_cast<size_t>(data[p + 1]) << 8) | data[p + 2];
        p += 3;
        if (n > size - p)
            n = size - p;
        chain.emplace_back(data + p, data + p + n);
        p += n;
    }
    std::string error;
    const bool trusted = CCertificateVerifier::Get().Verify(chain, host, now, error);
    // A refusal always names its reason.
    if (!trusted && error.empty())
        __builtin_trap();
    return 0;
}
