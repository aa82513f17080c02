#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <nettle/sha1.h>

#include "Security/AESCipher.h"
#include "Security/C3DESCipher.h"
#include "Security/HashContext.h"
#include "Security/TLSRecordMAC.h"
#include "Support/TLSTestSupport.h"

using namespace tlstest;
using testsupport::CKeepingLogger;

namespace
{

std::vector<std::uint8_t> TestKeyBlock()
{
    std::vector<std::uint8_t> block(136);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return block;
}

// Two established sessions, client and server, wired to each other.
struct SPair
{
    SEnd m_eServer{true};
    SEnd m_eClient{false};
    SPair(int suite, int minor)
    {
        m_eServer.C().SetPeer(&m_eClient.C());
        m_eClient.C().SetPeer(&m_eServer.C());
        m_eServer.S().InstallKeys(suite, minor, TestKeyBlock());
        m_eClient.S().InstallKeys(suite, minor, TestKeyBlock());
    }
};

// Record lengths in a byte stream of records.
std::vector<int> RecordLengths(const std::string& wire)
{
    std::vector<int> lengths;
    size_t p = 0;
    while (p + 5 <= wire.size())
    {
        int n = (static_cast<std::uint8_t>(wire[p + 3]) << 8) | static_cast<std::uint8_t>(wire[p + 4]);
        lengths.push_back(n);
        p += 5 + static_cast<size_t>(n);
    }
    return lengths;
}

std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return s;
}

int AlertsSent(CKeepingLogger& logger, int description)
{
    std::wstring text = L"vuz:Name=\"Description\" vuz:Value=\"" + std::to_wstring(description) + L"\"";
    return logger.Count(L"Sent Alert") > 0 ? logger.Count(text.c_str()) : 0;
}

const char* const g_vszSuites[] = {"AES-256", "AES-128", "3DES"};

} // namespace

// Every suite in both versions: application bytes of many sizes arrive unchanged in both
// directions, cut into records of at most 16384 bytes, each padded to whole blocks.
TEST(StdSecureSessionRecordTest, RoundTripsInEverySuiteAndVersion)
{
    const size_t sizes[] = {1, 11, 12, 15, 16, 1000, 16384, 16385, 40000};
    for (int suite = 0; suite < 3; ++suite)
        for (int minor = 0; minor <= 1; ++minor)
        {
            SCOPED_TRACE(std::string(g_vszSuites[suite]) + (minor ? " TLS 1.0" : " SSL 3.0"));
            SPair pair(suite, minor);
            const int block = pair.m_eClient.S().BlockSize();
            for (size_t n : sizes)
            {
                const std::string data = Pattern(n);
                pair.m_eClient.C().TakeSent();
                ASSERT_EQ(static_cast<int>(n), pair.m_eClient.S().Send(data.data(), static_cast<int>(n), nullptr));
                std::vector<int> lengths = RecordLengths(pair.m_eClient.C().Sent());
                ASSERT_EQ((n + 16383) / 16384, lengths.size());
                size_t last = n - 16384 * (lengths.size() - 1);
                EXPECT_EQ(static_cast<int>((last + 21 + block - 1) / block * block), lengths.back());
                EXPECT_EQ(data, pair.m_eServer.ReadAll());
                ASSERT_EQ(static_cast<int>(n), pair.m_eServer.S().Send(data.data(), static_cast<int>(n), nullptr));
                EXPECT_EQ(data, pair.m_eClient.ReadAll());
            }
            EXPECT_EQ(0, pair.m_eServer.m_xlLogger.Count(L"Sent Alert"));
            EXPECT_EQ(0, pair.m_eClient.m_xlLogger.Count(L"Sent Alert"));
        }
}

// The worked sizes: with AES, 11 bytes make a 32-byte fragment and 12 bytes 48; 16385 bytes
// go out as 16384 and 1.
TEST(StdSecureSessionRecordTest, FragmentSizes)
{
    SPair pair(1, 1);
    const std::string eleven(11, 'a'), twelve(12, 'b'), big(16385, 'c');
    pair.m_eClient.S().Send(eleven.data(), 11, nullptr);
    pair.m_eClient.S().Send(twelve.data(), 12, nullptr);
    pair.m_eClient.S().Send(big.data(), 16385, nullptr);
    const std::vector<int> expected = {32, 48, 16384 + 21 + 11, 32};
    EXPECT_EQ(expected, RecordLengths(pair.m_eClient.C().Sent()));
}

// Records reach the session in two pieces, cut at every byte of the stream: the same bytes
// come out, nothing is refused, and a cut header is noted.
TEST(StdSecureSessionRecordTest, RecordsSplitAtEveryByteBoundary)
{
    for (int suite : {1, 2})
    {
        SPair source(suite, 1);
        const std::string messages = Pattern(1) + Pattern(100) + Pattern(20);
        source.m_eClient.S().Send(messages.data(), 1, nullptr);
        source.m_eClient.S().Send(messages.data() + 1, 100, nullptr);
        source.m_eClient.S().Send(messages.data() + 101, 20, nullptr);
        const std::string wire = source.m_eClient.C().Sent();
        for (size_t cut = 0; cut <= wire.size(); ++cut)
        {
            SEnd server(true);
            server.S().InstallKeys(suite, 1, TestKeyBlock());
            server.C().Deliver(wire);
            server.C().SetVisible(cut);
            std::string got = server.ReadAll();
            server.C().SetVisible(wire.size());
            got += server.ReadAll();
            ASSERT_EQ(messages, got) << "cut at " << cut;
            ASSERT_EQ(0, server.m_xlLogger.Count(L"Sent Alert")) << "cut at " << cut;
        }
        SEnd server(true);
        server.S().InstallKeys(suite, 1, TestKeyBlock());
        server.C().Deliver(wire);
        server.C().SetVisible(3);
        server.ReadAll();
        EXPECT_EQ(1, server.m_xlLogger.Count(L"Secure static record partial read"));
    }
}

namespace
{
// A memory connection that counts how often it is asked how much it has.
class CCountingConnection : public CMemoryConnection
{
public:
    int GetAvailableReadQueueLength() override
    {
        ++m_iQueries;
        return CMemoryConnection::GetAvailableReadQueueLength();
    }
    int m_iQueries = 0;
};
} // namespace

// Twenty records reach the session in pieces of 1 to 7 bytes and all at once: the same bytes
// come out, nothing is refused, a header cut by a piece is noted once per cut, and records the
// reader already holds are taken from it without asking the connection for each one.
TEST(StdSecureSessionRecordTest, RecordsInPiecesAndRecordsAlreadyHeld)
{
    SPair source(1, 1);
    std::string messages;
    for (size_t i = 0; i < 20; ++i)
    {
        const std::string message = Pattern(10 + 7 * i);
        source.m_eClient.S().Send(message.data(), static_cast<int>(message.size()), nullptr);
        messages += message;
    }
    const std::string wire = source.m_eClient.C().Sent();
    std::vector<size_t> headers;
    for (size_t p = 0; p + 5 <= wire.size(); p += 5 + ((static_cast<std::uint8_t>(wire[p + 3]) << 8) |
                                                       static_cast<std::uint8_t>(wire[p + 4])))
        headers.push_back(p);
    ASSERT_EQ(20u, headers.size());

    for (size_t piece = 0; piece <= 7; ++piece)
    {
        SCOPED_TRACE(piece == 0 ? std::string("all at once") : "pieces of " + std::to_string(piece));
        CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
        auto* connection = new AutoDeleteThreadObjectImpl<CCountingConnection>();
        connection->AddRef();
        auto* session = new CSessionObject();
        session->AddRef();
        session->m_bServerRole = true;
        session->SetLogger(&logger);
        session->SetInternalConnection(connection, new CBufferedConnectionReader(connection, 1 << 17));
        session->InstallKeys(1, 1, TestKeyBlock());
        connection->Deliver(wire);
        std::string got;
        char buffer[4096];
        const size_t step = piece == 0 ? wire.size() : piece;
        for (size_t visible = step; visible < wire.size() + step; visible += step)
        {
            connection->SetVisible(visible);
            for (int n; (n = session->Receive(buffer, sizeof(buffer))) > 0;)
                got.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(messages, got);
        EXPECT_EQ(0, logger.Count(L"Sent Alert"));
        int cuts = 0;
        for (size_t header : headers)
            for (size_t end = header + 1; end < header + 5; ++end)
                cuts += end % step == 0 ? 1 : 0;
        EXPECT_EQ(cuts, logger.Count(L"Secure static record partial read"));
        if (piece == 0)
        {
            EXPECT_LT(connection->m_iQueries, 5);
        }
        session->Release();
        connection->Release();
    }
}

namespace
{
// Builds a protected record from the client's side of the test key block (first record of
// the stream) with full control over content, MAC and padding.
struct SCraft
{
    int m_iSuite;
    int m_iMinor;

    std::string Record(int type, const std::string& content, int paddingLength, int paddingValue, bool breakMAC,
                       int flipPaddingByte = -1) const
    {
        const std::vector<std::uint8_t> kb = TestKeyBlock();
        const int kind = CStdSecureSession::s_CipherSuites[m_iSuite].m_iCipherKind;
        std::unique_ptr<IBlockCipher> cipher(kind == 1 ? static_cast<IBlockCipher*>(new C3DESCipher())
                                                       : new CAESCipher(kind == 2 ? 16 : 32));
        const int k = cipher->GetKeySize(), v = cipher->GetIVSize();
        const mu::SKeyBlockOffsets o = mu::GetKeyBlockOffsets(k, v);
        std::unique_ptr<IBlockEncoder> enc(cipher->CreateEncoder());
        enc->Init(kb.data() + o.m_iClientKey, kb.data() + o.m_iClientIV);
        std::uint8_t mac[20];
        if (m_iMinor == 0)
            mu::CalculateRecordMACSSL(kb.data() + o.m_iClientMACSecret, 0, static_cast<std::uint8_t>(type),
                                      content.data(), static_cast<int>(content.size()), mac);
        else
        {
            SHashContext keyed, work;
            keyed.Init(&nettle_sha1);
            keyed.SetKey(20, kb.data() + o.m_iClientMACSecret);
            mu::CalculateRecordMACTLS(keyed, work, 0, static_cast<std::uint8_t>(type), 1, content.data(),
                                      static_cast<int>(content.size()), mac);
        }
        if (breakMAC)
            mac[7] ^= 1;
        std::string plain = content + std::string(reinterpret_cast<char*>(mac), 20) +
                            std::string(static_cast<size_t>(paddingLength), static_cast<char>(paddingValue)) +
                            std::string(1, static_cast<char>(paddingLength));
        if (flipPaddingByte >= 0)
            plain[content.size() + 20 + static_cast<size_t>(flipPaddingByte)] ^= 0x40;
        std::string out(plain.size(), '\0');
        enc->Encode(plain.data(), &out[0], static_cast<int>(plain.size()));
        return Header(type, out.size()) + out;
    }
    static std::string Header(int type, size_t length)
    {
        std::string h(5, '\0');
        h[0] = static_cast<char>(type);
        h[1] = 3;
        h[2] = 1;
        h[3] = static_cast<char>(length >> 8);
        h[4] = static_cast<char>(length & 0xFF);
        return h;
    }
};
} // namespace

// Protected records that are too short, not whole blocks, badly padded or with a wrong MAC
// are refused with one fatal alert: 21 for a length that cannot be a protected record, and
// bad_record_mac (20) alike for a bad padding and a bad MAC. Only a good record is delivered
// and counted.
TEST(StdSecureSessionRecordTest, RefusedProtectedRecords)
{
    struct SCase
    {
        const char* m_pszName;
        int m_iSuite;
        int m_iMinor;
        std::function<std::string(const SCraft&)> m_fRecord;
        int m_iAlert;  // 0: accepted
        const wchar_t* m_pszLog;
    };
    const std::string five = "hello";
    const std::vector<SCase> cases = {
        {"good TLS record", 1, 1, [&](const SCraft& c) { return c.Record(23, five, 6, 6, false); }, 0, nullptr},
        {"good SSL record", 1, 0, [&](const SCraft& c) { return c.Record(23, five, 6, 0x55, false); }, 0, nullptr},
        {"good record with long padding", 1, 1, [&](const SCraft& c) { return c.Record(23, five, 38, 38, false); },
         0, nullptr},
        {"empty record", 1, 1, [](const SCraft&) { return SCraft::Header(23, 0); }, 21,
         L"Invalid encryption data length"},
        {"one block only", 1, 1, [](const SCraft&) { return SCraft::Header(23, 16) + std::string(16, 'x'); }, 21,
         L"Invalid encryption data length"},
        {"3DES two blocks", 2, 1, [](const SCraft&) { return SCraft::Header(23, 16) + std::string(16, 'x'); }, 21,
         L"Invalid encryption data length"},
        {"not whole blocks", 1, 1, [](const SCraft&) { return SCraft::Header(23, 33) + std::string(33, 'x'); }, 21,
         L"Invalid encryption data length"},
        {"one padding byte wrong", 1, 1, [&](const SCraft& c) { return c.Record(23, five, 6, 6, false, 2); }, 20,
         L"Invalid record hash value"},
        {"first padding byte wrong", 1, 1, [&](const SCraft& c) { return c.Record(23, five, 38, 38, false, 0); },
         20, L"Invalid record hash value"},
        {"padding longer than the record", 1, 1,
         [&](const SCraft& c) { return c.Record(23, five, 6, 6, false).substr(0, 5) + std::string(32, 'z'); }, 20,
         L"Invalid record hash value"},
        {"wrong MAC", 1, 1, [&](const SCraft& c) { return c.Record(23, five, 6, 6, true); }, 20,
         L"Invalid record hash value"},
        {"wrong MAC SSL", 2, 0, [&](const SCraft& c) { return c.Record(23, five, 6, 0, true); }, 20,
         L"Invalid record hash value"},
        {"SSL padding of a whole block", 1, 0, [&](const SCraft& c) { return c.Record(23, five, 22, 22, false); },
         20, L"Invalid record hash value"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        SEnd server(true);
        server.S().InstallKeys(c.m_iSuite, c.m_iMinor, TestKeyBlock());
        SCraft craft{c.m_iSuite, c.m_iMinor};
        server.C().Deliver(c.m_fRecord(craft));
        std::string got = server.ReadAll();
        if (c.m_iAlert == 0)
        {
            EXPECT_EQ(five, got);
            EXPECT_EQ(1u, server.S().ReceiveSequence());
            EXPECT_EQ(0, server.m_xlLogger.Count(L"Sent Alert"));
            continue;
        }
        EXPECT_EQ("", got);
        EXPECT_EQ(1, AlertsSent(server.m_xlLogger, c.m_iAlert));
        EXPECT_EQ(1, server.m_xlLogger.Count(L"Sent Alert"));
        EXPECT_EQ(1, server.m_xlLogger.Count(c.m_pszLog));
        EXPECT_EQ(0, server.m_xlLogger.Count(L"Invalid encryption padding length"));
        EXPECT_EQ(0u, server.S().ReceiveSequence());
        EXPECT_EQ(1, server.C().Disconnects());
        EXPECT_EQ(CStdSecureSession::SS_FAILED, server.S().State());
    }
}

// Plain records a fresh server refuses: application data before any handshake (never
// delivered), and alerts that are not exactly two bytes.
TEST(StdSecureSessionRecordTest, RefusedPlainRecords)
{
    struct SCase
    {
        const char* m_pszName;
        std::string m_sRecord;
        int m_iAlert;
        std::string m_sDelivered;
    };
    const std::vector<SCase> cases = {
        {"application data before the handshake", SCraft::Header(23, 5) + "hello", 10, ""},
        {"alert of one byte", SCraft::Header(21, 1) + "\x02", 10, ""},
        {"alert of three bytes", SCraft::Header(21, 3) + std::string("\x01\x00\x00", 3), 10, ""},
        {"empty alert", SCraft::Header(21, 0), 10, ""},
        {"unknown content type", SCraft::Header(24, 1) + "x", 10, ""},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        SEnd server(true);
        server.C().Deliver(c.m_sRecord);
        EXPECT_EQ(c.m_sDelivered, server.ReadAll());
        const std::string alert = std::string("\x15\x03\x00\x00\x02\x02", 6) + static_cast<char>(c.m_iAlert);
        EXPECT_EQ(alert, server.C().Sent());
        EXPECT_EQ(1, server.C().Disconnects());
        EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, server.S().GetConnectionStatus());
    }
}

// Application data under the new keys but before the peer's Finished has been verified is a
// protocol error: refused with alert 10 and never delivered.
TEST(StdSecureSessionRecordTest, ProtectedApplicationDataBeforeFinishedIsRefused)
{
    SEnd server(true);
    server.S().InstallKeys(1, 1, TestKeyBlock(), false);
    SCraft craft{1, 1};
    server.C().Deliver(craft.Record(23, "early", 6, 6, false));
    EXPECT_EQ("", server.ReadAll());
    EXPECT_EQ(1, AlertsSent(server.m_xlLogger, 10));
    EXPECT_EQ(1, server.m_xlLogger.Count(L"Application data before the handshake completed"));
    EXPECT_EQ(1, server.C().Disconnects());
}

// Alerts from the peer: a warning (close notify too) changes nothing; a fatal one closes a
// server's connection and makes a client reconnect and start over.
TEST(StdSecureSessionRecordTest, ReceivedAlerts)
{
    {
        SEnd server(true);
        server.C().Deliver(SCraft::Header(21, 2) + std::string("\x01\x00", 2));
        server.ReadAll();
        EXPECT_EQ(0, server.C().Disconnects());
        EXPECT_EQ(1, server.m_xlLogger.Count(L"Received alert"));
        server.C().Deliver(SCraft::Header(21, 2) + std::string("\x02\x28", 2));
        server.ReadAll();
        EXPECT_EQ(1, server.C().Disconnects());
    }
    {
        SEnd client(false);
        client.S().Send("x", 1, nullptr);  // client hello goes out
        client.C().Deliver(SCraft::Header(21, 2) + std::string("\x02\x28", 2));
        client.ReadAll();
        EXPECT_EQ(1, client.C().Reconnects());
        EXPECT_EQ(CStdSecureSession::SS_IDLE, client.S().State());
    }
}

// A record the inner connection does not take is undone: sequence and IV as before, the
// next record reads fine on the other side; a run of failures is logged once.
TEST(StdSecureSessionRecordTest, RefusedSendIsUndone)
{
    SPair pair(0, 1);
    pair.m_eClient.S().Send("one", 3, nullptr);
    pair.m_eClient.C().RefuseNextSends(2);
    EXPECT_EQ(0, pair.m_eClient.S().Send("lost", 4, nullptr));
    EXPECT_EQ(0, pair.m_eClient.S().Send("lost", 4, nullptr));
    EXPECT_EQ(1u, pair.m_eClient.S().SendSequence());
    EXPECT_EQ(1, pair.m_eClient.m_xlLogger.Count(L"Failed to send encrypted record"));
    EXPECT_EQ(3, pair.m_eClient.S().Send("two", 3, nullptr));
    EXPECT_EQ("onetwo", pair.m_eServer.ReadAll());
    pair.m_eClient.C().RefuseNextSends(1);
    pair.m_eClient.S().Send("lost", 4, nullptr);
    EXPECT_EQ(2, pair.m_eClient.m_xlLogger.Count(L"Failed to send encrypted record"));
}
