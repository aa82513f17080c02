// Feeds arbitrary bytes to a TLS session as records from its peer: to a server, and to a
// client that has sent its hello; the first byte chooses the role and how the bytes are cut
// into reads. The same bytes also go to the certificate parser and the host name check.
#include <cstdint>
#include <cstring>
#include <string>

#include "Support/NullLogger.h"
#include "Support/TLSTestSupport.h"
#include "Security/CertificateVerifier.h"
#include "Security/X509Certificate.h"

// The session copies each record out of the reader, so the reader's size only sets the cost
// of each input: one smaller than the tests' comes from the allocator's cached blocks.
static const unsigned int kReaderSize = 1 << 14;
// Takes records of every severity, so that they are all made, and keeps none.
static testsupport::CNullLogger g_nlLogger(IBaseLogger::SEV_UNDEFINED);

namespace
{
void EnsureCredentials()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    std::string cert, key, error;
    if (CTLSServerCredentials::Generate(1024, "fuzz", 2, cert, key))
        CTLSServerCredentials::SetCurrent(CTLSServerCredentials::FromPEM(cert, key, error));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    EnsureCredentials();
    {
        CX509Certificate certificate;
        if (certificate.Parse(data + 1, size - 1))
        {
            certificate.MatchesHost("localhost");
            certificate.MatchesHost("127.0.0.1");
        }
    }
    const bool server = (data[0] & 1) == 0;
    const size_t step = 1 + (data[0] >> 1);
    tlstest::SEnd end(server, kReaderSize);
    end.S().SetLogger(&g_nlLogger);
    end.S().SetPeerHostName("localhost");
    if (!server)
        end.S().Send("x", 1, nullptr);
    end.C().Deliver(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    for (size_t visible = step; visible < size + step; visible += step)
    {
        end.C().SetVisible(visible);
        end.ReadAll();
    }
    return 0;
}
