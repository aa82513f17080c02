// Feeds arbitrary bytes to a TLS session as records from its peer: to a server, and to a
// client that has sent its hello; the first byte chooses the role and how the bytes are cut
// into reads, the second the lowest severity the logger takes (0-15 every record, 16-31
// status, 32-47 warnings, else errors only) and, from 252 on, that the session is made for
// this input alone. The same bytes also go to the certificate parser and the host name check.
#include <cstdint>
#include <cstring>
#include <string>

#include "Support/TLSTestSupport.h"
#include "Security/CertificateVerifier.h"
#include "Security/X509Certificate.h"

// The session copies each record out of the reader, so the reader's size only sets the cost
// of each input: one smaller than the tests' comes from the allocator's cached blocks.
static const unsigned int kReaderSize = 1 << 14;

// Loggers that write each record's XML and keep none, one for each lowest severity;
// records below it are not made at all.
static tlstest::CWritingNullLogger g_wnlLoggers[4] = {
    tlstest::CWritingNullLogger(IBaseLogger::SEV_UNDEFINED), tlstest::CWritingNullLogger(IBaseLogger::SEV_STATUS),
    tlstest::CWritingNullLogger(IBaseLogger::SEV_WARNING), tlstest::CWritingNullLogger(IBaseLogger::SEV_ERROR)};

namespace
{
void EnsureCredentials()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    std::string cert, key, error;
    // The smallest modulus the session takes for a pre-master secret is 472 bits: a 512-bit
    // key is made quicker and costs each handshake less than a full-size one.
    if (CTLSServerCredentials::Generate(512, "fuzz", 2, cert, key))
        CTLSServerCredentials::SetCurrent(CTLSServerCredentials::FromPEM(cert, key, error));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    EnsureCredentials();
    {
        CX509Certificate certificate;
        if (certificate.Parse(data + 2, size - 2))
        {
            certificate.MatchesHost("localhost");
            certificate.MatchesHost("127.0.0.1");
        }
    }
    const bool server = (data[0] & 1) == 0;
    const size_t step = 1 + (data[0] >> 1);
    // The session is made once: each input resets it as a new connection would find it.
    // Some inputs also make and destroy it, so that those paths stay in reach.
    static tlstest::SEnd* s_pEnd = nullptr;
    const bool fresh = data[1] >= 252;
    if (fresh)
    {
        delete s_pEnd;
        s_pEnd = nullptr;
    }
    if (s_pEnd == nullptr)
        s_pEnd = new tlstest::SEnd(server, kReaderSize);
    tlstest::SEnd& end = *s_pEnd;
    end.C().Clear();
    end.S().Reset();
    end.S().m_bServerRole = server;
    end.S().SetLogger(&g_wnlLoggers[data[1] < 48 ? data[1] >> 4 : 3]);
    end.S().SetPeerHostName("localhost");
    if (!server)
        end.S().Send("x", 1, nullptr);
    end.C().Deliver(std::string(reinterpret_cast<const char*>(data + 2), size - 2));
    for (size_t visible = step; visible < size + step; visible += step)
    {
        end.C().SetVisible(visible);
        end.ReadAll();
    }
    if (fresh)
    {
        delete s_pEnd;
        s_pEnd = nullptr;
    }
    return 0;
}
