#pragma once

// Pieces shared by the TLS session tests: an in-memory connection whose arriving bytes the
// test releases as it likes, a session that exposes its internals, and openssl-made keys and
// certificates in a temporary folder.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Data/XMLLogMessage.h"
#include "Network/BufferedConnectionReader.h"
#include "Runtime/Sticky.h"
#include "Security/StdSecureSession.h"
#include "Security/TLSKeyDerivation.h"
#include "Security/TLSServerCredentials.h"
#include "Support/KeepingLogger.h"
#include "Support/MemoryConnection.h"
#include "Support/NullLogger.h"

namespace tlstest
{

// A null logger that also writes each XML record out, as a keeping logger would, so that
// the record writing is exercised; the text is dropped.
class CWritingNullLogger : public testsupport::CNullLogger
{
public:
    explicit CWritingNullLogger(IBaseLogger::Severity lowest) : testsupport::CNullLogger(lowest) {}
    using testsupport::CNullLogger::LogMessage;
    void LogMessage(IBaseLogger::Severity, CEasyXML& record) override
    {
        std::wstring text;
        record.GetXML(text);
    }
};

// A session with its internals in reach of the tests.
class CTestSession : public CStdSecureSession
{
public:
    using CStdSecureSession::EncodeAndSendContent;
    using CStdSecureSession::FindPublicKey;
    using CStdSecureSession::Read;

    int State() const { return m_iSessionState; }
    int ReaderState() const { return m_iReaderState; }
    int Minor() const { return m_ucMinorVersion; }
    std::uint64_t SendSequence() const { return m_ullSendSequence; }
    std::uint64_t ReceiveSequence() const { return m_ullReceiveSequence; }
    bool PreMasterPresent() const { return m_bPreMasterSecretPresent; }
    std::vector<std::uint8_t> PreMaster() const
    {
        return std::vector<std::uint8_t>(m_mbpPreMasterSecret.GetData(),
                                         m_mbpPreMasterSecret.GetData() + m_mbpPreMasterSecret.GetSize());
    }
    const std::uint8_t* Randoms() const { return m_ucRandoms; }

    // Puts the session straight into the protected, established state of the suite (index
    // into the suite table) and version, with the key block given.
    // With finished false the keys are in force but no Finished has been verified yet.
    void InstallKeys(int suite, int minor, const std::vector<std::uint8_t>& keyBlock, bool finished = true)
    {
        m_iCipherSuite = suite;
        m_iCipherKind = s_CipherSuites[suite].m_iCipherKind;
        m_ucMinorVersion = static_cast<std::uint8_t>(minor);
        m_bSuiteAgreed = CreateCipher();
        m_iKeyBlockLength = mu::GetKeyBlockLength(m_iKeySize, m_iIVSize);
        m_mbpKeyBlock.AssignData(keyBlock.data(), static_cast<unsigned int>(m_iKeyBlockLength));
        SetKeysFromKeyBlock();
        m_bPreMasterSecretPresent = true;
        m_bOwnCipherChanged = true;
        m_bPeerCipherChanged = true;
        m_bHandshakeComplete = finished;
        m_iSessionState = finished ? SS_ESTABLISHED : SS_HANDSHAKING;
    }
    // Sends a client hello naming version 3.minor (the session's own always names 3.1).
    // The suites offered are given; the pre-master secret will name 3.preMasterMinor.
    void SendClientHelloVersion(int minor, const std::vector<std::uint16_t>& suites, int preMasterMinor = -1)
    {
        m_iSessionState = SS_HANDSHAKING;
        const int n = static_cast<int>(suites.size()) * 2;
        std::vector<std::uint8_t> record{22, 3, 1, 0, static_cast<std::uint8_t>(47 + n), 1, 0, 0,
                                         static_cast<std::uint8_t>(43 + n), 3, static_cast<std::uint8_t>(minor)};
        mu::SecureRandomForNettle(nullptr, 32, m_ucRandoms);
        record.insert(record.end(), m_ucRandoms, m_ucRandoms + 32);
        record.insert(record.end(), {4, 9, 9, 9, 9, 0, static_cast<std::uint8_t>(n)});
        for (std::uint16_t s : suites)
            record.insert(record.end(), {static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s & 0xFF)});
        record.insert(record.end(), {1, 0});
        m_ucOfferedVersion[0] = 3;
        m_ucOfferedVersion[1] = static_cast<std::uint8_t>(preMasterMinor >= 0 ? preMasterMinor : minor);
        m_bClientHelloDone = true;
        UpdateHandshakeHash(record.data() + 5, static_cast<int>(record.size()) - 5);
        m_piicInnerConnection->Send(record.data(), static_cast<int>(record.size()), nullptr);
    }
    int KeyBlockLength() const { return m_iKeyBlockLength; }
    int BlockSize() const { return m_iBlockSize; }
};

typedef AutoDeleteThreadObjectImpl<CTestSession> CSessionObject;
typedef AutoDeleteThreadObjectImpl<CMemoryConnection> CConnectionObject;

// A session over a new memory connection, each holding the references the owner would. Its
// logger takes records of every severity.
struct SEnd
{
    CSessionObject* m_pSession;
    CConnectionObject* m_pConnection;
    testsupport::CKeepingLogger m_xlLogger{IBaseLogger::SEV_UNDEFINED};

    // The reader over the connection holds readerSize bytes.
    explicit SEnd(bool server, unsigned int readerSize = 1 << 17)
    {
        m_pConnection = new CConnectionObject();
        m_pConnection->AddRef();
        m_pSession = new CSessionObject();
        m_pSession->AddRef();
        m_pSession->m_bServerRole = server;
        m_pSession->SetLogger(&m_xlLogger);
        m_pSession->SetInternalConnection(m_pConnection, new CBufferedConnectionReader(m_pConnection, readerSize));
    }
    ~SEnd()
    {
        m_pSession->Release();
        m_pConnection->Release();
    }
    CTestSession& S() { return *m_pSession; }
    CMemoryConnection& C() { return *m_pConnection; }
    // Everything the application can read now.
    std::string ReadAll()
    {
        std::string out;
        char buffer[4096];
        for (;;)
        {
            int n = m_pSession->Receive(buffer, sizeof(buffer));
            if (n <= 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
};

// Runs a shell command; its exit status.
inline int Run(const std::string& command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadText(const std::string& path)
{
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
        text.append(buffer, n);
    std::fclose(f);
    return text;
}

// A test CA, a server certificate it signed for "localhost" and 127.0.0.1, and a
// self-signed certificate of another name, all made by the openssl command once per run.
struct SPKIFiles
{
    std::string m_sFolder;
    bool m_bReady = false;

    std::string Path(const char* name) const { return m_sFolder + "/" + name; }

    static SPKIFiles& Get()
    {
        static SPKIFiles files;
        return files;
    }
    ~SPKIFiles()
    {
        if (!m_sFolder.empty())
            Run("rm -rf " + m_sFolder);
    }

private:
    SPKIFiles()
    {
        char pattern[] = "/tmp/vuz_tls_pki_XXXXXX";
        if (!mkdtemp(pattern))
            return;
        m_sFolder = pattern;
        const std::string d = m_sFolder;
        const std::string q = " >/dev/null 2>&1";
        m_bReady =
            Run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj /CN=VUZ-Test-CA -keyout " + d +
                "/ca.key -out " + d + "/ca.pem -addext basicConstraints=critical,CA:TRUE" + q) == 0 &&
            Run("openssl genrsa -traditional -out " + d + "/server.key 2048" + q) == 0 &&
            Run("openssl req -new -key " + d + "/server.key -subj /CN=localhost -out " + d + "/server.csr" + q) ==
                0 &&
            Run("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > " + d +
                "/ext.cnf") == 0 &&
            Run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                "/ca.key -CAcreateserial -days 30 -sha256 -extfile " + d + "/ext.cnf -out " + d + "/server.pem" +
                q) == 0 &&
            Run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj /CN=other.example -keyout " + d +
                "/other.key -out " + d + "/other.pem" + q) == 0;
    }
};

// Credentials from PEM files (null when they fail).
inline std::shared_ptr<const CTLSServerCredentials> LoadCredentials(const std::string& certPath,
                                                                    const std::string& keyPath)
{
    std::string error;
    return CTLSServerCredentials::FromPEM(ReadText(certPath), ReadText(keyPath), error);
}

} // namespace tlstest
