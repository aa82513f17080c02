// Feeds arbitrary bytes to a TLS session as records from its peer: to a server, and to a
// client that has sent its hello; the first byte chooses the role and how the bytes are cut
// into reads (pieces of 1 to 128 bytes, larger when that takes more than 64 reads), the
// second the lowest severity the logger takes (0-15 every record, 16-31 status, 32-47
// warnings, 48-127 errors only, else no logger at all; a logger for one input in 8 by the
// input's hash) and, from 252 on, for one input in 64 by the hash, that the session is made
// for this input alone. The same bytes also go to the certificate parser and the host name
// check.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "Network/BufferedConnectionReader.h"
#include "Runtime/Sticky.h"
#include "Security/CertificateVerifier.h"
#include "Security/StdSecureSession.h"
#include "Security/TLSServerCredentials.h"
#include "Security/X509Certificate.h"
#include "Support/TLSTestSupport.h"

// An input is cut into at most this many reads. Each read costs the same whatever its size,
// and a long input cut into single bytes costs hundreds: pieces of a few bytes cut headers
// and bodies at every offset as well, across the inputs.
static const size_t kMostReads = 64;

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

// The peer's bytes, readable up to a limit the harness moves; what the session sends is
// dropped. As the tests' memory connection: a disconnect closes it for sending, a reconnect
// succeeds and leaves it as it is. One thread, no locks.
class CFeedConnection : public IInternetConnection
{
public:
    // A new connection's state with these bytes to come.
    void Start(const uint8_t* data, size_t size)
    {
        m_pInput = data;
        m_uSize = size;
        m_uRead = 0;
        m_uVisible = 0;
        m_bOpen = true;
    }
    // The bytes up to `count` may be read.
    void SetVisible(size_t count) { m_uVisible = std::min(count, m_uSize); }

    void Disconnect() override { m_bOpen = false; }
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void* data, int length, IDataTransportHandler* handler) override
    {
        if (!m_bOpen || length <= 0)
            return 0;
        if (handler != nullptr)
            handler->HandleTransportDone(data, length, length);
        return length;
    }
    int Receive(void* buffer, int size) override
    {
        size_t count = size > 0 ? std::min(static_cast<size_t>(size), m_uVisible - m_uRead) : 0;
        std::memcpy(buffer, m_pInput + m_uRead, count);
        m_uRead += count;
        return static_cast<int>(count);
    }
    EConnectionStatus GetConnectionStatus() override { return m_bOpen ? CS_CONNECTION_OPEN : CS_CONNECTION_CLOSED; }
    EReconnectResult Reconnect() override { return RR_SUCCESS; }
    EReadQueueStatus GetReadQueueStatus() override { return m_uRead < m_uVisible ? ERQS_NOT_EMPTY : ERQS_EMPTY; }
    int GetAvailableReadQueueLength() override { return static_cast<int>(m_uVisible - m_uRead); }
    int GetAvailableWriteQueueLength() override { return 1 << 20; }
    int GetMaxWriteQueueLength() override { return 1 << 20; }
    long long GetOutputQueueDelayTime() override { return 0; }
    const char* GetLocalAddress() const override { return "127.0.0.1"; }
    int GetLocalPort() const override { return 1; }
    void SetLocalAddress(const char*) override {}
    void SetInterfaceName(const wchar_t*) override {}
    bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return true; }
    bool HasTimePassedSincePeerNotification(long long) override { return false; }

private:
    const uint8_t* m_pInput = nullptr;
    size_t m_uSize = 0;
    size_t m_uRead = 0;
    size_t m_uVisible = 0;
    bool m_bOpen = true;
};

// A session over a feed connection, each holding the references an owner would.
struct SEnd
{
    SEnd() : m_pConnection(new AutoDeleteSimpleObjectImpl<CFeedConnection>()),
             m_pSession(new AutoDeleteThreadObjectImpl<CStdSecureSession>())
    {
        m_pConnection->AddRef();
        m_pSession->AddRef();
        m_pSession->SetInternalConnection(m_pConnection, new CBufferedConnectionReader(m_pConnection, kReaderSize));
    }
    ~SEnd()
    {
        m_pSession->Release();
        m_pConnection->Release();
    }
    SEnd(const SEnd&) = delete;
    SEnd& operator=(const SEnd&) = delete;

    CFeedConnection* m_pConnection;
    CStdSecureSession* m_pSession;
};

// FNV-1a of the input.
uint32_t InputHash(const uint8_t* data, size_t size)
{
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    return hash;
}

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
    const size_t step = std::max<size_t>(1 + (data[0] >> 1), (size - 2 + kMostReads - 1) / kMostReads);
    // The session is made once: each input resets it as a new connection would find it.
    // Few inputs also make and destroy it, so that those paths stay in reach: mutations of
    // such an input mostly keep its second byte, and a new session costs more than the rest.
    static SEnd* s_pEnd = nullptr;
    const uint32_t hash = InputHash(data, size);
    const bool fresh = data[1] >= 252 && hash >> 26 == 0;
    if (fresh)
    {
        delete s_pEnd;
        s_pEnd = nullptr;
    }
    if (s_pEnd == nullptr)
        s_pEnd = new SEnd();
    CFeedConnection& connection = *s_pEnd->m_pConnection;
    CStdSecureSession& session = *s_pEnd->m_pSession;
    const uint8_t* records = data + 2;
    const size_t length = size - 2;
    connection.Start(records, length);
    session.Reset();
    session.m_bServerRole = server;
    // Building and writing records costs more than all else an input does, and inputs that
    // log are kept for the records' coverage, so most of them would soon log: one in 8 does.
    const bool logged = data[1] < 128 && (hash & 7) == 0;
    session.SetLogger(logged ? &g_wnlLoggers[data[1] < 48 ? data[1] >> 4 : 3] : nullptr);
    session.SetPeerHostName("localhost");
    if (!server)
        session.Send("x", 1, nullptr);
    char buffer[4096];
    for (size_t visible = step; visible < length + step; visible += step)
    {
        connection.SetVisible(visible);
        while (session.Receive(buffer, sizeof(buffer)) > 0)
        {
        }
    }
    // What the session made for this input goes now, not in the next input's reset: an input
    // that ends holding more blocks than it found is run again to look for leaks. The bytes
    // are the input's: nothing may read them once it returns.
    session.Reset();
    connection.Start(nullptr, 0);
    if (fresh)
    {
        delete s_pEnd;
        s_pEnd = nullptr;
    }
    return 0;
}
