#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include <nettle/bignum.h>
#include <nettle/rsa.h>

#include "Runtime/Randomizer.h"
#include "Security/CertificateVerifier.h"
#include "Security/DEREncoding.h"
#include "Security/X509Certificate.h"
#include "Support/TLSTestSupport.h"

using namespace tlstest;
using testsupport::CKeepingLogger;

namespace
{

class StdSecureSessionHandshakeTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        SPKIFiles& pki = SPKIFiles::Get();
        ASSERT_TRUE(pki.m_bReady);
        s_spServer = LoadCredentials(pki.Path("server.pem"), pki.Path("server.key"));
        s_spOther = LoadCredentials(pki.Path("other.pem"), pki.Path("other.key"));
        ASSERT_TRUE(s_spServer && s_spOther);
        ASSERT_TRUE(CCertificateVerifier::Get().SetTrustedCAFile(pki.Path("ca.pem")));
    }
    static void TearDownTestSuite()
    {
        CTLSServerCredentials::SetCurrent(nullptr);
        CCertificateVerifier::Get().SetTrustedCAFile("");
    }
    void SetUp() override { CTLSServerCredentials::SetCurrent(s_spServer); }

    static std::shared_ptr<const CTLSServerCredentials> s_spServer;
    static std::shared_ptr<const CTLSServerCredentials> s_spOther;
};
std::shared_ptr<const CTLSServerCredentials> StdSecureSessionHandshakeTest::s_spServer;
std::shared_ptr<const CTLSServerCredentials> StdSecureSessionHandshakeTest::s_spOther;

// A client and a server over memory connections; Pump lets both read until nothing moves.
struct SWiredPair
{
    SEnd m_eServer{true};
    SEnd m_eClient{false};
    std::string m_sServerGot, m_sClientGot;

    explicit SWiredPair(const char* host = "localhost")
    {
        m_eServer.C().SetPeer(&m_eClient.C());
        m_eClient.C().SetPeer(&m_eServer.C());
        m_eClient.S().SetPeerHostName(host);
    }
    void Pump()
    {
        for (int i = 0; i < 20; ++i)
        {
            std::string a = m_eServer.ReadAll();
            std::string b = m_eClient.ReadAll();
            m_sServerGot += a;
            m_sClientGot += b;
        }
    }
};

std::string Record(int type, int minor, const std::string& fragment)
{
    std::string h{static_cast<char>(type), 3, static_cast<char>(minor), static_cast<char>(fragment.size() >> 8),
                  static_cast<char>(fragment.size() & 0xFF)};
    return h + fragment;
}

std::string Message(int type, const std::string& body)
{
    std::string h{static_cast<char>(type), static_cast<char>(body.size() >> 16),
                  static_cast<char>((body.size() >> 8) & 0xFF), static_cast<char>(body.size() & 0xFF)};
    return h + body;
}

std::string U16(int v)
{
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// A client hello body.
std::string HelloBody(int major, int minor, const std::vector<int>& suites, const std::string& tail = std::string("\x01\x00", 2))
{
    std::string b{static_cast<char>(major), static_cast<char>(minor)};
    b += std::string(32, 'R');
    b += std::string("\x00", 1);
    b += U16(static_cast<int>(suites.size()) * 2);
    for (int s : suites)
        b += U16(s);
    return b + tail;
}

struct SRecordView
{
    int m_iType;
    int m_iMinor;
    std::string m_sFragment;
};

std::vector<SRecordView> Records(const std::string& wire)
{
    std::vector<SRecordView> out;
    size_t p = 0;
    while (p + 5 <= wire.size())
    {
        size_t n = (static_cast<std::uint8_t>(wire[p + 3]) << 8) | static_cast<std::uint8_t>(wire[p + 4]);
        out.push_back({static_cast<std::uint8_t>(wire[p]), wire[p + 2], wire.substr(p + 5, n)});
        p += 5 + n;
    }
    return out;
}

// The fatal alert a session sent in the plain (before its own change of cipher), 0 if none.
int PlainAlert(const std::string& wire)
{
    for (const SRecordView& r : Records(wire))
        if (r.m_iType == 21 && r.m_sFragment.size() == 2 && r.m_sFragment[0] == 2)
            return static_cast<std::uint8_t>(r.m_sFragment[1]);
    return 0;
}

// Structured records with the text whose parameter has the value.
int Logged(CKeepingLogger& logger, const wchar_t* text, const wchar_t* parameter, const wchar_t* value)
{
    int n = 0;
    for (int i = 0; i < logger.Size(); ++i)
        if (logger.MessageText(static_cast<size_t>(i)) == text &&
            logger.Parameter(static_cast<size_t>(i), parameter) == value)
            ++n;
    return n;
}

int AlertsSent(CKeepingLogger& logger, int description)
{
    std::wstring text = L"vuz:Name=\"Description\" vuz:Value=\"" + std::to_wstring(description) + L"\"";
    return logger.Count(text.c_str());
}

std::string Encrypt(const rsa_public_key& key, const std::vector<std::uint8_t>& block)
{
    // A raw k-byte block raised to e: for crafting blocks with any padding.
    mpz_t m, c;
    mpz_init(m);
    mpz_init(c);
    nettle_mpz_set_str_256_u(m, block.size(), block.data());
    mpz_powm(c, m, key.e, key.n);
    std::string out(key.size, '\0');
    nettle_mpz_get_str_256(key.size, reinterpret_cast<std::uint8_t*>(&out[0]), c);
    mpz_clear(m);
    mpz_clear(c);
    return out;
}

// 0, 2, the padding bytes, 0, filler, the secret: k bytes in all.
std::vector<std::uint8_t> PKCS1Block(size_t k, const std::vector<std::uint8_t>& secret, size_t paddingBytes)
{
    std::vector<std::uint8_t> block{0, 2};
    block.insert(block.end(), paddingBytes, 0x5A);
    block.push_back(0);
    block.insert(block.end(), k - block.size() - secret.size(), 0x11);
    block.insert(block.end(), secret.begin(), secret.end());
    return block;
}

} // namespace

// Our client against our server in every suite and both versions: the pending bytes written
// before the handshake arrive after it, data flows both ways, and each side names the
// version and cipher.
TEST_F(StdSecureSessionHandshakeTest, FullHandshakeInEverySuiteAndVersion)
{
    struct SCase
    {
        std::uint16_t m_usSuite;
        int m_iMinor;
        const char* m_pszDescription;
    };
    const SCase cases[] = {{0x0035, 1, "TLS 1.0 with AES-256"}, {0x002F, 1, "TLS 1.0 with AES-128"},
                           {0x000A, 1, "TLS 1.0 with 3DES"},    {0x0035, 0, "SSL 3.0 with AES-256"},
                           {0x002F, 0, "SSL 3.0 with AES-128"}, {0x000A, 0, "SSL 3.0 with 3DES"}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszDescription);
        SWiredPair pair;
        pair.m_eClient.S().SendClientHelloVersion(c.m_iMinor, {c.m_usSuite});
        EXPECT_EQ(5, pair.m_eClient.S().Send("early", 5, nullptr));
        std::string description;
        pair.m_eServer.S().GetConnectionTypeDescription(description);
        EXPECT_EQ("SSL Handshake", description);
        EXPECT_EQ(0, pair.m_eClient.S().GetAvailableWriteQueueLength());
        pair.Pump();
        EXPECT_EQ(5, pair.m_eServer.S().Send("hello", 5, nullptr));
        pair.Pump();
        EXPECT_EQ("early", pair.m_sServerGot);
        EXPECT_EQ("hello", pair.m_sClientGot);
        pair.m_eServer.S().GetConnectionTypeDescription(description);
        EXPECT_EQ(c.m_pszDescription, description);
        pair.m_eClient.S().GetConnectionTypeDescription(description);
        EXPECT_EQ(c.m_pszDescription, description);
        EXPECT_EQ(CStdSecureSession::SS_ESTABLISHED, pair.m_eClient.S().State());
        EXPECT_EQ(0, pair.m_eServer.m_xlLogger.Count(L"Sent Alert"));
        EXPECT_EQ(0, pair.m_eClient.m_xlLogger.Count(L"Sent Alert"));
        // The key exchange carries exactly k encrypted bytes (with the TLS length prefix).
        const std::vector<SRecordView> sent = Records(pair.m_eClient.C().Sent());
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(16, sent[1].m_sFragment[0]);
        EXPECT_EQ(4 + 256 + (c.m_iMinor ? 2 : 0), static_cast<int>(sent[1].m_sFragment.size()));
    }
}

// The session's own hello (first write of a client) offers TLS 1.0 and gets AES-256; a
// wrong pre-master version from the client makes the server go on with a random secret, so
// the handshake fails only at the Finished check (alert 51).
TEST_F(StdSecureSessionHandshakeTest, OwnHelloAndWrongPreMasterVersion)
{
    {
        SWiredPair pair;
        pair.m_eClient.S().Send("ping", 4, nullptr);
        pair.Pump();
        EXPECT_EQ("ping", pair.m_sServerGot);
        std::string description;
        pair.m_eClient.S().GetConnectionTypeDescription(description);
        EXPECT_EQ("TLS 1.0 with AES-256", description);
        const std::vector<SRecordView> hello = Records(pair.m_eClient.C().Sent());
        EXPECT_EQ(58u, 5 + hello[0].m_sFragment.size());
    }
    {
        SWiredPair pair;
        pair.m_eClient.S().SendClientHelloVersion(1, {0x002F}, 0);
        pair.m_eClient.S().Send("secret", 6, nullptr);
        pair.Pump();
        // The keys differ, so the client's protected Finished already fails its MAC.
        EXPECT_EQ("", pair.m_sServerGot);
        EXPECT_EQ(1, pair.m_eServer.m_xlLogger.Count(L"Sent Alert"));
        EXPECT_EQ(1, AlertsSent(pair.m_eServer.m_xlLogger, 20));
        EXPECT_EQ(0, pair.m_eServer.m_xlLogger.Count(L"Client Key Exchange Failed"));
        EXPECT_EQ(1, pair.m_eServer.C().Disconnects());
    }
}

// The server's choice: the best suite of its own order whatever the client's order, TLS 1.0
// for every client version from 3.1 on, SSL 3.0 for 3.0; extensions and several compression
// methods are taken; nothing usable, or a version 2 hello, is answered with alert 40.
TEST_F(StdSecureSessionHandshakeTest, ServerChoosesSuiteAndVersion)
{
    struct SCase
    {
        const char* m_pszName;
        std::string m_sBody;
        int m_iSuite;  // 0: alert 40 expected
        int m_iMinor;
    };
    const std::string extensions = std::string("\x03\x00\x01\x02", 4) + U16(8) + U16(0xFF01) + U16(1) +
                                   std::string(1, '\0') + U16(0x0017) + U16(0);
    const std::vector<SCase> cases = {
        {"3DES and AES-256", HelloBody(3, 1, {0x000A, 0x0035}), 0x0035, 1},
        {"AES-128 only", HelloBody(3, 1, {0x002F}), 0x002F, 1},
        {"SSL 3.0", HelloBody(3, 0, {0x000A}), 0x000A, 0},
        {"TLS 1.1 client", HelloBody(3, 2, {0x002F, 0x000A}), 0x002F, 1},
        {"TLS 1.2 client", HelloBody(3, 3, {0x0035}), 0x0035, 1},
        {"extensions and compressions", HelloBody(3, 1, {0xC02F, 0x002F}, extensions), 0x002F, 1},
        {"nothing usable", HelloBody(3, 1, {0x0004}), 0, 1},
        {"version 2", HelloBody(2, 0, {0x0035}), 0, 1},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        SEnd server(true);
        server.C().Deliver(Record(22, 1, Message(1, c.m_sBody)));
        server.ReadAll();
        const std::vector<SRecordView> out = Records(server.C().Sent());
        if (c.m_iSuite == 0)
        {
            EXPECT_EQ(40, PlainAlert(server.C().Sent()));
            EXPECT_EQ(1u, out.size());
            continue;
        }
        ASSERT_EQ(3u, out.size());
        // The hello with extensions carries an empty renegotiation_info: it answers with one.
        EXPECT_EQ(c.m_sBody.size() > 45 ? 53u : 46u, out[0].m_sFragment.size());
        EXPECT_EQ(s_spServer->GetCertificate().size() + 10, out[1].m_sFragment.size());
        EXPECT_EQ(std::string("\x0e\x00\x00\x00", 4), out[2].m_sFragment);
        EXPECT_EQ(c.m_iMinor, out[0].m_iMinor);
        EXPECT_EQ(c.m_iMinor, out[0].m_sFragment[5]);
        EXPECT_EQ(U16(c.m_iSuite), out[0].m_sFragment.substr(43, 2));
        EXPECT_EQ('\0', out[0].m_sFragment[45]);
    }
}

// Every truncation of a client hello, and a hello whose inner lengths run past it, is
// answered with alert 40 and nothing is read beyond the message.
TEST_F(StdSecureSessionHandshakeTest, MalformedClientHellosAreRefused)
{
    const std::string plain = HelloBody(3, 1, {0x0035});
    const std::string body = HelloBody(3, 1, {0x0035}, std::string("\x01\x00", 2) + U16(4) + U16(1) + U16(0));
    for (size_t cut = 0; cut < body.size(); ++cut)
    {
        SEnd server(true);
        server.C().Deliver(Record(22, 1, Message(1, body.substr(0, cut))));
        server.ReadAll();
        const std::string sent = server.C().Sent();
        // Cut right after the compression methods it is a whole hello without extensions.
        EXPECT_EQ(cut == plain.size() ? 0 : 40, PlainAlert(sent)) << "cut at " << cut;
        EXPECT_EQ(cut == plain.size() ? 3u : 1u, Records(sent).size()) << "cut at " << cut;
    }
    std::string lying = HelloBody(3, 1, {0x0035});
    lying[34] = 32;  // a session identifier longer than what follows
    SEnd server(true);
    server.C().Deliver(Record(22, 1, Message(1, lying.substr(0, 40))));
    server.ReadAll();
    EXPECT_EQ(40, PlainAlert(server.C().Sent()));
}

// The server's RSA step: a good block gives the client's secret; a wrong version, a short
// padding, a wrong length or a wrong length prefix each give a random secret without any
// answer (the handshake would fail only at the Finished check).
TEST_F(StdSecureSessionHandshakeTest, KeyExchangeFailuresAreSilent)
{
    const rsa_public_key& key = s_spServer->GetPublicKey();
    std::vector<std::uint8_t> secret(48);
    for (size_t i = 0; i < secret.size(); ++i)
        secret[i] = static_cast<std::uint8_t>(i + 1);
    secret[0] = 3;
    secret[1] = 1;
    std::vector<std::uint8_t> ssl = secret;
    ssl[1] = 0;
    struct SCase
    {
        const char* m_pszName;
        std::string m_sBody;
        bool m_bAccepted;
    };
    const std::string good = Encrypt(key, PKCS1Block(key.size, secret, key.size - 51));
    const std::vector<SCase> cases = {
        {"good", U16(static_cast<int>(good.size())) + good, true},
        {"wrong version bytes", U16(static_cast<int>(key.size)) + Encrypt(key, PKCS1Block(key.size, ssl, key.size - 51)),
         false},
        {"seven padding bytes", U16(static_cast<int>(key.size)) + Encrypt(key, PKCS1Block(key.size, secret, 7)), false},
        {"no length prefix", good, false},
        {"prefix too long", U16(static_cast<int>(good.size()) + 1) + good, false},
        {"one byte short", U16(static_cast<int>(good.size()) - 1) + good.substr(1), false},
        {"empty", "", false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        SEnd server(true);
        server.C().Deliver(Record(22, 1, Message(1, HelloBody(3, 1, {0x002F}))));
        server.ReadAll();
        server.C().TakeSent();
        server.C().Deliver(Record(22, 1, Message(16, c.m_sBody)));
        server.ReadAll();
        EXPECT_EQ("", server.C().Sent());
        EXPECT_TRUE(server.S().PreMasterPresent());
        EXPECT_EQ(0, server.C().Disconnects());
        ASSERT_EQ(48u, server.S().PreMaster().size());
        EXPECT_EQ(c.m_bAccepted, server.S().PreMaster() == secret);
    }
}

// Messages out of place: each is answered with the fatal alert named, and the session ends.
TEST_F(StdSecureSessionHandshakeTest, MessagesOutOfOrderAreRefused)
{
    const std::string hello = Record(22, 1, Message(1, HelloBody(3, 1, {0x0035})));
    const std::string serverHello =
        Record(22, 1, Message(2, std::string("\x03\x01", 2) + std::string(32, 'S') + std::string("\x00", 1) +
                                     U16(0x002F) + std::string("\x00", 1)));
    struct SCase
    {
        const char* m_pszName;
        bool m_bServer;
        bool m_bClientSendsHello;
        std::string m_sInput;
        int m_iAlert;
    };
    const std::vector<SCase> cases = {
        {"key exchange before any hello", true, false, Record(22, 1, Message(16, U16(2) + "xx")), 40},
        {"plain finished after the hello", true, false, hello + Record(22, 1, Message(20, std::string(12, 'f'))), 10},
        {"second client hello", true, false, hello + hello, 10},
        {"server hello to a server", true, false, serverHello, 10},
        {"hello request to a client", false, true, Record(22, 1, Message(0, "")), 10},
        {"server hello before our hello", false, false, serverHello, 10},
        {"certificate before the server hello", false, true, Record(22, 1, Message(11, std::string(3, '\0'))), 10},
        {"hello done without a server hello", false, true, Record(22, 1, Message(14, "")), 40},
        {"server key exchange", false, true, serverHello + Record(22, 1, Message(12, "k")), 10},
        {"certificate request to a server", true, false, hello + Record(22, 1, Message(13, std::string("\x01\x01\x00\x00", 4))), 10},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        SEnd end(c.m_bServer);
        end.S().SetPeerHostName("localhost");
        if (c.m_bClientSendsHello)
            end.S().Send("x", 1, nullptr);
        end.C().TakeSent();
        end.C().Deliver(c.m_sInput);
        EXPECT_EQ("", end.ReadAll());
        EXPECT_EQ(c.m_iAlert, PlainAlert(end.C().Sent()));
        EXPECT_EQ(1, AlertsSent(end.m_xlLogger, c.m_iAlert));
        EXPECT_EQ(c.m_bServer ? 1 : 0, end.C().Disconnects());
        EXPECT_EQ(c.m_bServer ? 0 : 1, end.C().Reconnects());
    }
}

// The client takes only what it offered: SSL 3.0 or TLS 1.0, a suite of its table, null
// compression; anything else ends the handshake with alert 40 before a key is sent.
TEST_F(StdSecureSessionHandshakeTest, ClientRefusesUnusableServerHello)
{
    auto serverHello = [](int minor, int suite, int compression) {
        return Record(22, 1, Message(2, std::string{3, static_cast<char>(minor)} + std::string(32, 'S') +
                                            std::string("\x00", 1) + U16(suite) +
                                            std::string(1, static_cast<char>(compression))));
    };
    struct SCase
    {
        const char* m_pszName;
        std::string m_sInput;
    };
    const std::vector<SCase> cases = {{"TLS 1.1", serverHello(2, 0x002F, 0)},
                                      {"TLS 1.2", serverHello(3, 0x0035, 0)},
                                      {"unknown suite", serverHello(1, 0x0004, 0)},
                                      {"compression", serverHello(1, 0x002F, 1)},
                                      {"truncated", Record(22, 1, Message(2, std::string("\x03\x01", 2)))}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        SEnd client(false);
        client.S().Send("x", 1, nullptr);
        client.C().TakeSent();
        client.C().Deliver(c.m_sInput);
        client.ReadAll();
        EXPECT_EQ(40, PlainAlert(client.C().Sent()));
        EXPECT_EQ(1u, Records(client.C().Sent()).size());
    }
}

// The client checks the server's chain against the trusted authorities and the host name:
// a wrong name, an unknown issuer or no name to check end the handshake with alert 42 before
// any key is sent; an empty certificate list with alert 41.
TEST_F(StdSecureSessionHandshakeTest, ClientVerifiesServerCertificate)
{
    struct SCase
    {
        const char* m_pszName;
        bool m_bOtherPair;
        const char* m_pszHost;
        int m_iAlert;
    };
    const SCase cases[] = {{"trusted, right name", false, "localhost", 0},
                           {"trusted, address", false, "127.0.0.1", 0},
                           {"trusted, other name", false, "vuz.example", 42},
                           {"self-signed, unknown", true, "other.example", 42},
                           {"no host name", false, "", 42}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        CTLSServerCredentials::SetCurrent(c.m_bOtherPair ? s_spOther : s_spServer);
        SWiredPair pair(c.m_pszHost);
        pair.m_eClient.S().Send("data", 4, nullptr);
        pair.Pump();
        if (c.m_iAlert == 0)
        {
            EXPECT_EQ("data", pair.m_sServerGot);
            continue;
        }
        EXPECT_EQ("", pair.m_sServerGot);
        EXPECT_EQ(c.m_iAlert, PlainAlert(pair.m_eClient.C().Sent()));
        EXPECT_EQ(1, pair.m_eClient.m_xlLogger.Count(L"Server certificate not trusted"));
        for (const SRecordView& r : Records(pair.m_eClient.C().Sent()))
            EXPECT_FALSE(r.m_iType == 22 && r.m_sFragment[0] == 16) << "key exchange sent";
    }

    SEnd client(false);
    client.S().Send("x", 1, nullptr);
    client.C().TakeSent();
    const std::string serverHello = Message(2, std::string("\x03\x01", 2) + std::string(32, 'S') +
                                                   std::string("\x00", 1) + U16(0x002F) + std::string("\x00", 1));
    client.C().Deliver(Record(22, 1, serverHello + Message(11, std::string(3, '\0')) + Message(14, "")));
    client.ReadAll();
    EXPECT_EQ(41, PlainAlert(client.C().Sent()));
}

// Asked for a certificate, the client answers after the server hello done and before its
// key exchange: with an empty list in TLS 1.0, with a no-certificate warning in SSL 3.0; it
// never sends the server certificate of its own process.
TEST_F(StdSecureSessionHandshakeTest, ClientAnswersCertificateRequestWithoutCertificate)
{
    const std::vector<std::uint8_t>& der = s_spServer->GetCertificate();
    const std::string cert(der.begin(), der.end());
    for (int minor : {1, 0})
    {
        SCOPED_TRACE(minor ? "TLS 1.0" : "SSL 3.0");
        SEnd client(false);
        client.S().SetPeerHostName("localhost");
        client.S().Send("x", 1, nullptr);
        client.C().TakeSent();
        const std::string serverHello =
            Message(2, std::string{3, static_cast<char>(minor)} + std::string(32, 'S') + std::string("\x00", 1) +
                           U16(0x002F) + std::string("\x00", 1));
        const std::string certificate = Message(11, std::string{0, static_cast<char>((cert.size() + 3) >> 8),
                                                                static_cast<char>((cert.size() + 3) & 0xFF), 0,
                                                                static_cast<char>(cert.size() >> 8),
                                                                static_cast<char>(cert.size() & 0xFF)} +
                                                        cert);
        const std::string request = Message(13, std::string("\x01\x01\x00\x00", 4));
        client.C().Deliver(Record(22, minor, serverHello + certificate + request + Message(14, "")));
        client.ReadAll();
        const std::vector<SRecordView> out = Records(client.C().Sent());
        ASSERT_GE(out.size(), 3u);
        if (minor)
            EXPECT_EQ(std::string("\x0b\x00\x00\x03\x00\x00\x00", 7), out[0].m_sFragment);
        else
        {
            EXPECT_EQ(21, out[0].m_iType);
            EXPECT_EQ(std::string("\x01\x29", 2), out[0].m_sFragment);
        }
        EXPECT_EQ(16, out[1].m_sFragment[0]);
        EXPECT_EQ(20, out[2].m_iType);
    }
}

// A handshake message that goes on in the next record is not taken from the first one.
TEST_F(StdSecureSessionHandshakeTest, MessageSplitOverRecordsIsNotTaken)
{
    const std::string message = Message(1, HelloBody(3, 1, {0x0035}));
    SEnd server(true);
    server.C().Deliver(Record(22, 1, message.substr(0, 20)));
    server.ReadAll();
    EXPECT_EQ("", server.C().Sent());
    EXPECT_EQ(0, server.m_xlLogger.Count(L"Received Client Hello"));
}

// Label "threads": StdSecureSessionHandshakeTest.*FromAnotherThread
// Writes from another thread while the handshake completes on the reading thread: every
// byte arrives, in order, and every record decrypts.
TEST_F(StdSecureSessionHandshakeTest, WritesDuringTheHandshakeFromAnotherThread)
{
    SWiredPair pair;
    pair.m_eClient.S().Send("<", 1, nullptr);
    std::atomic<bool> go{false};
    std::string expected = "<";
    for (int i = 0; i < 400; ++i)
        expected += std::to_string(i) + ",";
    std::thread writer([&]() {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < 400; ++i)
        {
            std::string piece = std::to_string(i) + ",";
            while (pair.m_eClient.S().Send(piece.data(), static_cast<int>(piece.size()), nullptr) == 0)
                std::this_thread::yield();
        }
    });
    go = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pair.m_sServerGot.size() < expected.size() && std::chrono::steady_clock::now() < deadline)
    {
        pair.Pump();
        std::this_thread::yield();
    }
    writer.join();
    pair.Pump();
    EXPECT_EQ(expected, pair.m_sServerGot);
    EXPECT_EQ(0, pair.m_eServer.m_xlLogger.Count(L"Sent Alert"));
}

// The server's application writes while the reading path takes the client's hello and
// completes the handshake: what was written before the end is sent once it is done.
TEST_F(StdSecureSessionHandshakeTest, ServerWritesDuringTheHandshakeFromAnotherThread)
{
    SWiredPair pair;
    std::atomic<bool> go{false};
    std::string expected;
    for (int i = 0; i < 400; ++i)
        expected += std::to_string(i) + ",";
    std::thread writer([&]() {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < 400; ++i)
        {
            std::string chunk = std::to_string(i) + ",";
            while (pair.m_eServer.S().Send(chunk.data(), static_cast<int>(chunk.size()), nullptr) == 0)
                std::this_thread::yield();
        }
    });
    go = true;
    pair.m_eClient.S().Send("<", 1, nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pair.m_sClientGot.size() < expected.size() && std::chrono::steady_clock::now() < deadline)
    {
        pair.Pump();
        std::this_thread::yield();
    }
    writer.join();
    pair.Pump();
    EXPECT_EQ(expected, pair.m_sClientGot);
    EXPECT_EQ("<", pair.m_sServerGot);
}

// The DER search for the server's key finds it in a real certificate and gives up on
// nesting deeper than it walks, without exhausting the stack.
TEST_F(StdSecureSessionHandshakeTest, PublicKeySearchIsBounded)
{
    const std::vector<std::uint8_t>& der = s_spServer->GetCertificate();
    rsa_public_key key;
    rsa_public_key_init(&key);
    EXPECT_TRUE(CTestSession::FindPublicKey(der.data(), static_cast<unsigned>(der.size()), &key));
    EXPECT_EQ(0, mpz_cmp(key.n, s_spServer->GetPublicKey().n));
    // 3000 nested SEQUENCEs around the real certificate.
    std::vector<std::uint8_t> nested = der;
    for (int i = 0; i < 3000; ++i)
    {
        std::vector<std::uint8_t> outer;
        mu::DERAppend(outer, mu::DER_SEQUENCE, nested);
        nested.swap(outer);
    }
    EXPECT_FALSE(CTestSession::FindPublicKey(nested.data(), static_cast<unsigned>(nested.size()), &key));
    rsa_public_key_clear(&key);
}

// The process pair: generated (self-signed, readable by openssl), stored with mode 0600 and
// read back on the next start; settings replace it only with a matching pair.
TEST_F(StdSecureSessionHandshakeTest, ServerCredentialsFromSettingsAndDataFolder)
{
    char pattern[] = "/tmp/vuz_tls_data_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string folder = pattern;
    CTLSServerCredentials::SetCurrent(nullptr);
    CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    ASSERT_TRUE(CTLSServerCredentials::EnsureCurrent(folder, 1024, &logger));
    auto first = CTLSServerCredentials::GetCurrent();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->IsSelfSigned());
    EXPECT_EQ(1024u, mpz_sizeinbase(first->GetPublicKey().n, 2));
    EXPECT_EQ(65537u, mpz_get_ui(first->GetPublicKey().e));
    EXPECT_EQ(1, logger.Count(L"TLS server uses a self-signed certificate"));
    struct stat st;
    ASSERT_EQ(0, stat((folder + "/TLSPrivateKey.pem").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((folder + "/TLSCertificate.pem").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(0, tlstest::Run("openssl x509 -in " + folder + "/TLSCertificate.pem -noout -checkend 311000000 >/dev/null"));
    EXPECT_NE(0, tlstest::Run("openssl x509 -in " + folder + "/TLSCertificate.pem -noout -checkend 316000000 >/dev/null"));
    EXPECT_EQ(0, tlstest::Run("openssl rsa -in " + folder + "/TLSPrivateKey.pem -check -noout >/dev/null 2>&1"));
    EXPECT_EQ(0, tlstest::Run("openssl verify -CAfile " + folder + "/TLSCertificate.pem " + folder +
                     "/TLSCertificate.pem >/dev/null 2>&1"));

    CTLSServerCredentials::SetCurrent(nullptr);
    ASSERT_TRUE(CTLSServerCredentials::EnsureCurrent(folder, 1024, nullptr));
    EXPECT_EQ(first->GetCertificate(), CTLSServerCredentials::GetCurrent()->GetCertificate());

    // Settings: base64 lines of the DER forms.
    SPKIFiles& pki = SPKIFiles::Get();
    auto b64 = [](const std::string& pemPath, const char* label) {
        auto blocks = mu::PEMDecodeAll(ReadText(pemPath), label);
        return blocks.empty() ? std::string() : mu::Base64Encode(blocks[0].data(), blocks[0].size());
    };
    SetServerCertificate(b64(pki.Path("server.pem"), "CERTIFICATE").c_str());
    SetServerPrivateKey(b64(pki.Path("other.key"), "PRIVATE KEY").c_str());
    EXPECT_EQ(first->GetCertificate(), CTLSServerCredentials::GetCurrent()->GetCertificate());
    SetServerPrivateKey(b64(pki.Path("server.key"), "RSA PRIVATE KEY").c_str());
    EXPECT_EQ(s_spServer->GetCertificate(), CTLSServerCredentials::GetCurrent()->GetCertificate());
    tlstest::Run("rm -rf " + folder);
}

// The system authorities are trusted.
TEST_F(StdSecureSessionHandshakeTest, SystemAuthoritiesAreLoaded)
{
    EXPECT_GT(CCertificateVerifier::Get().GetTrustedCount(), 50u);
}

// Randoms and session identifiers come from the secure generator: the serial source of
// "-norand" does not make two hellos alike. (Switching the serial source on is for the rest
// of the process; nothing else in this program draws from it.)
TEST_F(StdSecureSessionHandshakeTest, HellosIgnoreTheSerialRandomSource)
{
    CRandomizer::SetSerialNonRandomizer();
    std::vector<std::string> hellos;
    for (int i = 0; i < 2; ++i)
    {
        SEnd client(false);
        client.S().Send("x", 1, nullptr);
        SEnd server(true);
        server.C().Deliver(client.C().Sent());
        server.ReadAll();
        const std::vector<SRecordView> clientOut = Records(client.C().Sent());
        const std::vector<SRecordView> serverOut = Records(server.C().Sent());
        ASSERT_FALSE(clientOut.empty());
        ASSERT_FALSE(serverOut.empty());
        hellos.push_back(clientOut[0].m_sFragment.substr(6, 37));  // random, identifier length, identifier
        hellos.push_back(serverOut[0].m_sFragment.substr(6, 37));
    }
    for (size_t i = 0; i < hellos.size(); ++i)
        for (size_t j = i + 1; j < hellos.size(); ++j)
        {
            EXPECT_NE(hellos[i].substr(0, 32), hellos[j].substr(0, 32));
            EXPECT_NE(hellos[i].substr(33, 4), hellos[j].substr(33, 4));
        }
}

// A client that signals secure renegotiation (the SCSV suite or an empty renegotiation_info)
// gets an empty renegotiation_info in the server hello; one that does not gets none; one whose
// renegotiation_info is not empty on a first handshake is refused with alert 40.
TEST_F(StdSecureSessionHandshakeTest, SecureRenegotiationSignalling)
{
    const std::string emptyInfo = U16(0xFF01) + U16(1) + std::string("\x00", 1);
    const std::string otherExtension = U16(0x000B) + U16(2) + std::string("\x01\x00", 2);
    const std::string filledInfo = U16(0xFF01) + U16(13) + std::string("\x0c", 1) + std::string(12, 'v');
    const std::string compression("\x01\x00", 2);
    struct SCase
    {
        const char* m_pszName;
        std::string m_sBody;
        int m_iAlert;
        bool m_bAnswered;
    };
    const std::vector<SCase> cases = {
        {"no signal", HelloBody(3, 1, {0x0035}), 0, false},
        {"SCSV", HelloBody(3, 1, {0x0035, 0x00FF}), 0, true},
        {"SCSV in SSL 3.0", HelloBody(3, 0, {0x00FF, 0x002F}), 0, true},
        {"empty extension", HelloBody(3, 1, {0x0035}, compression + U16(static_cast<int>(emptyInfo.size())) + emptyInfo), 0, true},
        {"other extension only",
         HelloBody(3, 1, {0x0035}, compression + U16(static_cast<int>(otherExtension.size())) + otherExtension), 0, false},
        {"after another extension",
         HelloBody(3, 1, {0x0035}, compression + U16(static_cast<int>(otherExtension.size() + emptyInfo.size())) +
                                       otherExtension + emptyInfo),
         0, true},
        {"not empty on a first handshake",
         HelloBody(3, 1, {0x0035}, compression + U16(static_cast<int>(filledInfo.size())) + filledInfo), 40, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        SEnd server(true);
        server.C().Deliver(Record(22, c.m_sBody[1], Message(1, c.m_sBody)));
        server.ReadAll();
        const std::vector<SRecordView> out = Records(server.C().Sent());
        EXPECT_EQ(c.m_iAlert, PlainAlert(server.C().Sent()));
        if (c.m_iAlert)
            continue;
        ASSERT_EQ(3u, out.size());
        const std::string& hello = out[0].m_sFragment;
        const std::string extension = U16(5) + emptyInfo;
        if (c.m_bAnswered)
        {
            ASSERT_EQ(46u + extension.size(), hello.size());
            EXPECT_EQ(extension, hello.substr(46));
            EXPECT_EQ(static_cast<char>(42 + extension.size()), hello[3]);  // the message length
        }
        else
            EXPECT_EQ(46u, hello.size());
    }
}

// On an established session a new client hello is declined with a warning no_renegotiation
// alert; the session stays established and data goes on flowing both ways.
TEST_F(StdSecureSessionHandshakeTest, RenegotiationIsDeclined)
{
    SWiredPair pair;
    pair.m_eClient.S().Send("ping", 4, nullptr);
    pair.Pump();
    ASSERT_EQ("ping", pair.m_sServerGot);
    ASSERT_EQ(CStdSecureSession::SS_ESTABLISHED, pair.m_eServer.S().State());
    const std::string hello = Message(1, HelloBody(3, 1, {0x0035}));
    ASSERT_TRUE(pair.m_eClient.S().EncodeAndSendContent(22, static_cast<int>(hello.size()), hello.data(), nullptr));
    pair.Pump();
    EXPECT_EQ(1, AlertsSent(pair.m_eServer.m_xlLogger, 100));
    EXPECT_EQ(1, pair.m_eServer.m_xlLogger.Count(L"Renegotiation refused"));
    EXPECT_EQ(1, pair.m_eClient.m_xlLogger.Count(L"Received alert"));
    EXPECT_EQ(CStdSecureSession::SS_ESTABLISHED, pair.m_eServer.S().State());
    EXPECT_EQ(CStdSecureSession::SS_ESTABLISHED, pair.m_eClient.S().State());
    EXPECT_EQ(0, pair.m_eServer.C().Disconnects());
    pair.m_eServer.S().Send("pong", 4, nullptr);
    pair.m_eClient.S().Send("more", 4, nullptr);
    pair.Pump();
    EXPECT_EQ("pong", pair.m_sClientGot);
    EXPECT_EQ("pingmore", pair.m_sServerGot);
}

// Closing an established session sends one close_notify (a warning alert, protected); the
// peer answers with its own, once. A session that never finished its handshake, or that
// failed, closes without one.
TEST_F(StdSecureSessionHandshakeTest, CloseNotifyOnBothSides)
{
    {
        SWiredPair pair;
        pair.m_eClient.S().Send("ping", 4, nullptr);
        pair.Pump();
        ASSERT_EQ(CStdSecureSession::SS_ESTABLISHED, pair.m_eClient.S().State());
        pair.m_eClient.S().Disconnect();
        pair.m_eClient.S().Disconnect();
        pair.Pump();
        // Each side sent one warning close_notify and received the other's.
        for (SEnd* end : {&pair.m_eClient, &pair.m_eServer})
        {
            EXPECT_EQ(1, Logged(end->m_xlLogger, L"Sent Alert", L"Level", L"1"));
            EXPECT_EQ(1, Logged(end->m_xlLogger, L"Sent Alert", L"Description", L"0"));
            EXPECT_EQ(1, Logged(end->m_xlLogger, L"Received alert", L"Type", L"1"));
            EXPECT_EQ(1, Logged(end->m_xlLogger, L"Received alert", L"Description", L"0"));
        }
        EXPECT_EQ(CStdSecureSession::SS_ESTABLISHED, pair.m_eServer.S().State());
    }
    {
        SEnd server(true);
        server.C().Deliver(Record(22, 1, Message(1, HelloBody(3, 1, {0x0035}))));
        server.ReadAll();
        server.C().TakeSent();
        server.S().Disconnect();
        EXPECT_EQ("", server.C().Sent());
    }
}
