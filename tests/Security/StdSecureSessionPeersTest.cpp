/*
 * Runs the library's TLS session over loopback sockets against the real openssl and gnutls
 * command-line programs, started as child processes. Where our side is the server, a test opens a
 * listener, starts the peer with that port, and exchanges text through the accepted socket; where
 * it is the client, it reserves a port, waits for the peer to report that it is ready, then
 * connects. Results are judged from three sources: the text exchanged, the peer's printed output
 * and the records kept by the logger. The server credentials and the trusted CA are process-wide
 * state, which the fixture sets before the tests and clears after them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Security/CertificateVerifier.h"
#include "Support/ReservedPort.h"
#include "Support/SocketSessionSupport.h"
#include "Support/TLSTestSupport.h"

using namespace tlstest;
using testsupport::CKeepingLogger;

namespace
{

// Declared ahead because the fixture's ServeOnce calls both before their definitions.
std::string Narrow(CKeepingLogger& logger);
int FatalAlertsSent(CKeepingLogger& logger);

class StdSecureSessionPeersTest : public ::testing::Test
{
protected:
    // Loads the credentials and the trusted CA once for the whole suite. An ASSERT that fails
    // returns at once, so the later steps run only when the earlier ones succeeded.
    static void SetUpTestSuite()
    {
        SPKIFiles& pki = SPKIFiles::Get();
        ASSERT_TRUE(pki.m_bReady);
        s_spServer = LoadCredentials(pki.Path("server.pem"), pki.Path("server.key"));
        ASSERT_TRUE(s_spServer);
        ASSERT_TRUE(CCertificateVerifier::Get().SetTrustedCAFile(pki.Path("ca.pem")));
    }
    static void TearDownTestSuite()
    {
        CTLSServerCredentials::SetCurrent(nullptr);
        CCertificateVerifier::Get().SetTrustedCAFile("");
    }
    void SetUp() override
    {
        // Peers can exit while we still write to their socket or input. With the default action
        // SIGPIPE would kill the whole test program; ignored, the write merely fails with an
        // error.
        signal(SIGPIPE, SIG_IGN);
        CTLSServerCredentials::SetCurrent(s_spServer);
    }

    // Our server on an accepted socket echoes what the peer program sends; the peer shows the
    // echo on its output.
    static void ServeOnce(CListener& listener, CChildProcess& peer, const char* expectedDescription)
    {
        // A failed ASSERT here returns from ServeOnce alone, so the caller's loop still goes on to
        // its next cipher.
        int fd = listener.Accept(10000);
        ASSERT_GE(fd, 0) << peer.Output();
        CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
        CSocketSession server(fd, true, &logger);
        const std::string line = "hello from the peer\n";
        // The line may be written before the handshake has run: it waits in the peer's input until
        // the peer has a session to send it through.
        peer.Write(line);
        std::string got = server.ReadAtLeast(line.size(), 10000);
        ASSERT_EQ(line, got) << peer.Output() << Narrow(logger);
        std::string reply = "echo: " + got;
        // Send must report the full plaintext length, here 26: 6 bytes of "echo: " plus the 20
        // bytes of the line with its newline.
        EXPECT_EQ(static_cast<int>(reply.size()),
                  server.Session().Send(reply.data(), static_cast<int>(reply.size()), nullptr));
        EXPECT_TRUE(peer.WaitFor("echo: hello from the peer", 10000)) << peer.Output();
        std::string description;
        // The peer was started with a single cipher allowed, so the description shows that this
        // suite, and no fallback, was negotiated.
        server.Session().GetConnectionTypeDescription(description);
        EXPECT_EQ(expectedDescription, description);
        EXPECT_EQ(0, FatalAlertsSent(logger)) << Narrow(logger);
    }

    static std::shared_ptr<const CTLSServerCredentials> s_spServer;
};
std::shared_ptr<const CTLSServerCredentials> StdSecureSessionPeersTest::s_spServer;

// Each wide character is cut down to one char, so text outside ASCII would be garbled. That is
// acceptable because the result goes only into failure messages.
std::string Narrow(CKeepingLogger& logger)
{
    const std::wstring all = logger.AllXML();
    return std::string(all.begin(), all.end());
}

// Closing sends a warning close_notify; anything else sent is a failure.
int FatalAlertsSent(CKeepingLogger& logger)
{
    // Level 1 is a warning in TLS and 2 is fatal. The level is compared as text, so a sent alert
    // logged with anything but "1" counts.
    int n = 0;
    for (int i = 0; i < logger.Size(); ++i)
        if (logger.MessageText(static_cast<size_t>(i)) == L"Sent Alert" &&
            logger.Parameter(static_cast<size_t>(i), L"Level") != L"1")
            ++n;
    return n;
}

// NONE clears GnuTLS's defaults, so just the listed items are enabled. The string ends in "+"
// because the caller appends the cipher: with "3DES-CBC" it ends in ":+SIGN-ALL:+3DES-CBC".
const char* const g_szGnuTLSBase = "NONE:+VERS-TLS1.0:+RSA:+SHA1:+COMP-NULL:+SIGN-ALL:+";

} // namespace

// openssl s_client (TLS 1.0) against our server with each suite OpenSSL 3 still offers; it
// verifies our chain against the test CA.
TEST_F(StdSecureSessionPeersTest, OpenSSLClientAgainstOurServer)
{
    struct SCase
    {
        const char* m_pszCipher;
        const char* m_pszDescription;
    };
    const SCase cases[] = {{"AES256-SHA", "TLS 1.0 with AES-256"}, {"AES128-SHA", "TLS 1.0 with AES-128"}};
    SPKIFiles& pki = SPKIFiles::Get();
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszCipher);
        // The listener must exist before the child starts, since its port goes into the child's
        // command line.
        CListener listener;
        // OpenSSL 3 permits TLS 1.0 only at security level 0, hence the suffix on the cipher.
        // Without -verify_return_error a bad chain would be printed but the handshake would
        // continue.
        CChildProcess peer({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.Port()), "-tls1",
                            "-cipher", std::string(c.m_pszCipher) + ":@SECLEVEL=0", "-CAfile", pki.Path("ca.pem"), "-verify_return_error", "-verify_ip", "127.0.0.1",
                            "-quiet"});
        ServeOnce(listener, peer, c.m_pszDescription);
    }
}

// gnutls-cli (TLS 1.0 only) against our server, 3DES included; it checks our chain.
TEST_F(StdSecureSessionPeersTest, GnuTLSClientAgainstOurServer)
{
    struct SCase
    {
        const char* m_pszCipher;
        const char* m_pszDescription;
    };
    const SCase cases[] = {{"AES-256-CBC", "TLS 1.0 with AES-256"},
                           {"AES-128-CBC", "TLS 1.0 with AES-128"},
                           {"3DES-CBC", "TLS 1.0 with 3DES"}};
    SPKIFiles& pki = SPKIFiles::Get();
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszCipher);
        CListener listener;
        CChildProcess peer({"gnutls-cli", "127.0.0.1", "-p", std::to_string(listener.Port()), "--x509cafile",
                            pki.Path("ca.pem"), "--priority", std::string(g_szGnuTLSBase) + c.m_pszCipher});
        ServeOnce(listener, peer, c.m_pszDescription);
    }
}

namespace
{
// Our client on a socket to the peer server: the first write starts the handshake, the
// answer comes back.
std::string ClientExchange(int port, const std::string& text, std::string& description, CKeepingLogger& logger)
{
    int fd = ConnectLoopback(port, 10000);
    // A failed connect gives back a text of its own, not an empty string, because the wrong-name
    // test reads an empty answer as a refusal.
    if (fd < 0)
        return "no connection";
    // "localhost" is the name the server's certificate has to carry; the wrong-name test depends
    // on it.
    CSocketSession client(fd, false, &logger, "localhost");
    client.Session().Send(text.data(), static_cast<int>(text.size()), nullptr);
    // Asking for as many bytes as were sent fits both kinds of server: a reversed line is as long
    // as the original, and an echo is identical.
    std::string got = client.ReadAtLeast(text.size(), 10000);
    client.Session().GetConnectionTypeDescription(description);
    return got;
}
} // namespace

// Our client against openssl s_server (TLS 1.0, reversing echo) in each suite it offers.
TEST_F(StdSecureSessionPeersTest, OurClientAgainstOpenSSLServer)
{
    struct SCase
    {
        const char* m_pszCipher;
        const char* m_pszDescription;
    };
    const SCase cases[] = {{"AES256-SHA", "TLS 1.0 with AES-256"}, {"AES128-SHA", "TLS 1.0 with AES-128"}};
    SPKIFiles& pki = SPKIFiles::Get();
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszCipher);
        // Here the peer does the listening, so its port has to be chosen before it starts; 0 means
        // that none was obtained.
        testsupport::CReservedPort reserved;
        const int port = reserved.Port();
        ASSERT_NE(0, port);
        CChildProcess peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-tls1",
                            "-cipher", std::string(c.m_pszCipher) + ":@SECLEVEL=0", "-cert", pki.Path("server.pem"),
                            "-key", pki.Path("server.key"), "-rev", "-naccept", "1", "-legacy_renegotiation"});
        // s_server prints ACCEPT once it is listening. Connecting sooner could be refused.
        ASSERT_TRUE(peer.WaitFor("ACCEPT", 10000)) << peer.Output();
        CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
        std::string description;
        std::string got = ClientExchange(port, "stressed\n", description, logger);
        // "stressed" reversed is "desserts", so a match proves that the server decrypted the line
        // and worked on it, which a plain reflection of our bytes could not.
        EXPECT_NE(std::string::npos, got.find("desserts")) << got << peer.Output();
        EXPECT_EQ(c.m_pszDescription, description);
        EXPECT_EQ(0, FatalAlertsSent(logger)) << Narrow(logger);
    }
}

// Our client against gnutls-serv (TLS 1.0, echo) in every suite, 3DES included.
TEST_F(StdSecureSessionPeersTest, OurClientAgainstGnuTLSServer)
{
    struct SCase
    {
        const char* m_pszCipher;
        const char* m_pszDescription;
    };
    const SCase cases[] = {{"AES-256-CBC", "TLS 1.0 with AES-256"},
                           {"AES-128-CBC", "TLS 1.0 with AES-128"},
                           {"3DES-CBC", "TLS 1.0 with 3DES"}};
    SPKIFiles& pki = SPKIFiles::Get();
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszCipher);
        testsupport::CReservedPort reserved;
        const int port = reserved.Port();
        ASSERT_NE(0, port);
        CChildProcess peer({"gnutls-serv", "--echo", "-p", std::to_string(port), "--x509certfile",
                            pki.Path("server.pem"), "--x509keyfile", pki.Path("server.key"), "--priority",
                            std::string(g_szGnuTLSBase) + c.m_pszCipher});
        // As with s_server, the client must not connect before the peer reports that it is
        // listening.
        ASSERT_TRUE(peer.WaitFor("listening", 10000)) << peer.Output();
        CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
        std::string description;
        const std::string text = "echo this back, please\n";
        std::string got = ClientExchange(port, text, description, logger);
        EXPECT_EQ(text, got) << peer.Output() << Narrow(logger);
        EXPECT_EQ(c.m_pszDescription, description);
    }
}

// A real server whose certificate does not name the host we asked for is refused.
TEST_F(StdSecureSessionPeersTest, OurClientRefusesWrongNameFromOpenSSLServer)
{
    SPKIFiles& pki = SPKIFiles::Get();
    testsupport::CReservedPort reserved;
    const int port = reserved.Port();
    ASSERT_NE(0, port);
    // This certificate is the one thing meant to fail: the cipher is one that works in the tests
    // above.
    CChildProcess peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-tls1", "-cipher",
                        "AES128-SHA:@SECLEVEL=0", "-cert", pki.Path("other.pem"), "-key", pki.Path("other.key"),
                        "-rev", "-naccept", "1"});
    ASSERT_TRUE(peer.WaitFor("ACCEPT", 10000)) << peer.Output();
    CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    std::string description;
    std::string got = ClientExchange(port, "stressed\n", description, logger);
    EXPECT_EQ("", got);
    // The empty answer alone could also come from a timeout; the single log record ties it to the
    // certificate check.
    EXPECT_EQ(1, logger.Count(L"Server certificate not trusted"));
}

namespace
{
// Pumps the server until the logger holds a record with the text, or the time is up.
bool PumpUntilLogged(CSocketSession& server, CKeepingLogger& logger, const wchar_t* text, int milliseconds)
{
    // The steady clock keeps the limit unaffected by changes to the system time. It is tested
    // between pumps, and text already logged returns true without pumping.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!logger.Has(text) && std::chrono::steady_clock::now() < deadline)
        server.Pump(20);
    // Looked up again because the last pump may have logged the record just as the time ran out.
    return logger.Has(text);
}
} // namespace

// openssl s_client, without leave to talk to servers that ignore secure renegotiation, sees
// it supported; when it asks to renegotiate, our server declines with no_renegotiation.
TEST_F(StdSecureSessionPeersTest, OpenSSLClientRenegotiationIsDeclined)
{
    SPKIFiles& pki = SPKIFiles::Get();
    CListener listener;
    // Unlike the earlier s_client test this one omits -quiet, which would hide the session report
    // and switch off the interactive commands, both needed below.
    CChildProcess peer({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.Port()), "-tls1",
                        "-cipher", "AES128-SHA:@SECLEVEL=0", "-CAfile", pki.Path("ca.pem"), "-verify_return_error",
                        "-verify_ip", "127.0.0.1"});
    int fd = listener.Accept(10000);
    ASSERT_GE(fd, 0) << peer.Output();
    CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    CSocketSession server(fd, true, &logger);
    peer.Write("before\n");
    // Receiving these 7 bytes proves that the first handshake is complete, so what follows is a
    // true renegotiation.
    ASSERT_EQ("before\n", server.ReadAtLeast(7, 10000)) << peer.Output() << Narrow(logger);
    EXPECT_TRUE(peer.WaitFor("Secure Renegotiation IS supported", 10000)) << peer.Output();
    // A line starting with R is a command to s_client, not data: it starts a new handshake on the
    // open session.
    peer.Write("R\n");
    ASSERT_TRUE(peer.WaitFor("RENEGOTIATING", 10000)) << peer.Output();
    // The server must be pumped here, or it would not read the peer's new handshake request and
    // answer it.
    ASSERT_TRUE(PumpUntilLogged(server, logger, L"Renegotiation refused", 10000)) << peer.Output() << Narrow(logger);
    // The refusal must be exactly one alert of level 1 (warning) and description 100, which is
    // no_renegotiation. Being a warning, it is left out by FatalAlertsSent.
    int declined = 0;
    for (int i = 0; i < logger.Size(); ++i)
        if (logger.MessageText(static_cast<size_t>(i)) == L"Sent Alert" &&
            logger.Parameter(static_cast<size_t>(i), L"Level") == L"1" &&
            logger.Parameter(static_cast<size_t>(i), L"Description") == L"100")
            ++declined;
    EXPECT_EQ(1, declined) << Narrow(logger);
    EXPECT_EQ(0, FatalAlertsSent(logger)) << Narrow(logger);
}

// gnutls-cli and our server close cleanly both ways: each close_notify is answered, and the
// peer reports an orderly end rather than a cut connection.
TEST_F(StdSecureSessionPeersTest, CloseNotifyWithGnuTLSBothWays)
{
    SPKIFiles& pki = SPKIFiles::Get();
    for (bool peerCloses : {true, false})
    {
        SCOPED_TRACE(peerCloses ? "peer closes" : "server closes");
        CListener listener;
        CChildProcess peer({"gnutls-cli", "127.0.0.1", "-p", std::to_string(listener.Port()), "--x509cafile",
                            pki.Path("ca.pem"), "--priority", std::string(g_szGnuTLSBase) + "AES-128-CBC"});
        int fd = listener.Accept(10000);
        ASSERT_GE(fd, 0) << peer.Output();
        CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
        {
            // The inner block destroys the session before the alerts are counted, so one sent
            // during destruction is counted too. The logger is declared outside because the
            // session holds a pointer to it.
            CSocketSession server(fd, true, &logger);
            peer.Write("first\n");
            ASSERT_EQ("first\n", server.ReadAtLeast(6, 10000)) << peer.Output() << Narrow(logger);
            if (peerCloses)
            {
                // End of input makes gnutls-cli finish its session with a close_notify, which our
                // side logs as a received alert.
                peer.CloseInput();
                ASSERT_TRUE(PumpUntilLogged(server, logger, L"Received alert", 10000)) << peer.Output();
            }
            else
                server.Session().Disconnect();
            EXPECT_TRUE(peer.WaitFor("Peer has closed the GnuTLS connection", 10000)) << peer.Output();
        }
        // Description 0 is close_notify. Exactly one is expected in either direction: none would
        // leave the peer's close unanswered, and two would mean that destroying the session
        // repeated it.
        int closeNotify = 0;
        for (int i = 0; i < logger.Size(); ++i)
            if (logger.MessageText(static_cast<size_t>(i)) == L"Sent Alert" &&
                logger.Parameter(static_cast<size_t>(i), L"Description") == L"0")
                ++closeNotify;
        EXPECT_EQ(1, closeNotify) << Narrow(logger);
        EXPECT_EQ(0, FatalAlertsSent(logger)) << Narrow(logger);
        // GnuTLS uses this wording when the TCP connection ends without a close_notify.
        EXPECT_EQ(std::string::npos, peer.Output().find("non-properly terminated")) << peer.Output();
    }
}
