/*
 * Manages the life of an SSL 3 or TLS 1.x session object around its handshake and record code.
 * Certificate and key arrive as two separate base64 texts, and each arrival tries to turn the pair
 * into the process-wide server credentials. The constructor gives every pointer a value and then
 * runs the same Reset that later prepares the object for another connection. Reset takes the
 * session lock and ResetState the write lock inside it, so code needing both must take them in
 * that order.
 */
#include "Security/StdSecureSession.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Runtime/LoggerInterfaces.h"
#include "Data/XMLLogMessage.h"
#include "Runtime/MutexProtection.h"
#include "Security/DEREncoding.h"
#include "Security/StdSecureSessionInternals.h"
#include "Security/TLSServerCredentials.h"

// CStdSecureSession: the server credentials from the settings, the session's making, reset
// and description. The record layer is in StdSecureSessionRecords.cpp, the key derivation in
// StdSecureSessionKeys.cpp and the handshake in StdSecureSessionHandshake.cpp.

using namespace mu::stdsecuresession;

namespace
{
// The texts last given by the settings; a pair made of both becomes the credentials in force.
std::mutex g_mSettings;
std::string g_sCertificateB64;
std::string g_sPrivateKeyB64;

// The caller holds g_mSettings. While one text is missing or does not decode, or when FromDER
// yields nothing, the credentials in force stay as they are, so the two setters may be called in
// either order.
void ApplyServerSettings()
{
    std::vector<std::uint8_t> cert, key;
    std::string error;
    if (g_sCertificateB64.empty() || g_sPrivateKeyB64.empty() || !mu::Base64Decode(g_sCertificateB64, cert) ||
        !mu::Base64Decode(g_sPrivateKeyB64, key))
        return;
    auto credentials = CTLSServerCredentials::FromDER(cert, key, error);
    if (credentials)
        CTLSServerCredentials::SetCurrent(credentials);
    // The decoded private key is overwritten before the vector frees its memory. The volatile
    // pointer keeps the compiler from dropping writes that nothing reads afterwards.
    volatile std::uint8_t* wipe = key.data();
    for (size_t i = 0; i < key.size(); ++i)
        wipe[i] = 0;
}
} // namespace

void SetServerCertificate(const char* base64)
{
    std::lock_guard<std::mutex> guard(g_mSettings);
    // Null is stored as an empty text, which stops ApplyServerSettings early; it does not withdraw
    // credentials already set.
    g_sCertificateB64 = base64 ? base64 : "";
    ApplyServerSettings();
}

void SetServerPrivateKey(const char* base64)
{
    std::lock_guard<std::mutex> guard(g_mSettings);
    g_sPrivateKeyB64 = base64 ? base64 : "";
    ApplyServerSettings();
}

// Each row pairs a standard suite number with an index into s_vszCipherNames: 0x002F, the RSA
// suite with AES-128 in CBC mode and SHA-1, goes with 2. Both tables must be changed together.
const CStdSecureSession::SCipherSuite CStdSecureSession::s_CipherSuites[3] = {
    {0x0035, 3}, {0x002F, 2}, {0x000A, 1}};
// Entry 0 also serves as the name for a cipher kind outside the table.
const char* const CStdSecureSession::s_vszCipherNames[4] = {"Undefined", "3DES", "AES-128", "AES-256"};

// The pointers must be null before Reset runs, since it deletes the encoders and the cipher and
// calls the reader. The role and the SHA-1 setup of the MAC contexts are done here alone;
// ResetState leaves them as they are.
CStdSecureSession::CStdSecureSession()
    : m_bServerRole(false), m_piicInnerConnection(nullptr), m_pbcrInnerReader(nullptr), m_pxlLogger(nullptr),
      m_ucMinorVersion(0), m_iSessionState(SS_IDLE),
      m_iReaderState(RS_HEADER), m_ucContentType(0), m_ucVersionMajor(0), m_ucVersionMinor(0),
      m_usRecordLength(0), m_iRecordProgress(0), m_pucCurrentRecord(m_ucRecordHeader), m_iCurrentRecordLength(0),
      m_bClientHelloDone(false), m_bServerHelloDone(false), m_bCertificateRequested(false),
      m_bSecureRenegotiation(false), m_bCloseNotifySent(false), m_iKeyBlockLength(0), m_iClientMACSecret(0), m_iServerMACSecret(0), m_pbcCipher(nullptr),
      m_pbeWriteEncoder(nullptr), m_pbeReadEncoder(nullptr), m_iBlockSize(0), m_iKeySize(0), m_iIVSize(0),
      m_iCipherSuite(-1), m_iCipherKind(0), m_ullSendSequence(0), m_ullReceiveSequence(0), m_bSuiteAgreed(false),
      m_bConnectionUsable(true), m_bPreMasterSecretPresent(false), m_bOwnCipherChanged(false),
      m_bPeerCipherChanged(false), m_bHandshakeComplete(false), m_bSendFailureNotReported(true),
      m_iPlaintextWaiting(0), m_iPlaintextOffset(0)
{
    std::memset(m_ucRecordHeader, 0, sizeof(m_ucRecordHeader));
    std::memset(m_ucRandoms, 0, sizeof(m_ucRandoms));
    m_ucOfferedVersion[0] = m_ucOfferedVersion[1] = 0;
    std::memset(m_ucMasterSecret, 0, sizeof(m_ucMasterSecret));
    std::memset(m_ucClientVerifyData, 0, sizeof(m_ucClientVerifyData));
    std::memset(m_ucServerVerifyData, 0, sizeof(m_ucServerVerifyData));
    md5_init(&m_mcHandshakeMD5);
    sha1_init(&m_scHandshakeSHA1);
    m_hcWriteMAC.Init(&nettle_sha1);
    m_hcReadMAC.Init(&nettle_sha1);
    m_hcMACWork.Init(&nettle_sha1);
    m_hcReadMACWork.Init(&nettle_sha1);
    Reset();
}

CStdSecureSession::~CStdSecureSession()
{
    // The reader is owned and goes first, while the connection reference is still held.
    delete m_pbcrInnerReader;
    m_pbcrInnerReader = nullptr;
    if (m_piicInnerConnection)
        m_piicInnerConnection->Release();
    if (m_pxlLogger)
        m_pxlLogger->Release();
    delete m_pbeWriteEncoder;
    delete m_pbeReadEncoder;
    delete m_pbcCipher;
}

// The connection is shared by reference count, but the reader passes into the session's ownership
// and the caller must not delete it. Passing the current reader again changes nothing; without
// that test it would be deleted and then kept.
void CStdSecureSession::SetInternalConnection(IInternetConnection* connection, CBufferedConnectionReader* reader)
{
    if (connection != m_piicInnerConnection)
    {
        if (connection)
            connection->AddRef();
        if (m_piicInnerConnection)
            m_piicInnerConnection->Release();
        m_piicInnerConnection = connection;
    }
    if (reader != m_pbcrInnerReader)
    {
        delete m_pbcrInnerReader;
        m_pbcrInnerReader = reader;
    }
}

void CStdSecureSession::SetLogger(IXMLLogger* logger)
{
    if (logger == m_pxlLogger)
        return;
    // The new logger is referenced before the old one is released, and the early return covers
    // setting the same one twice.
    if (logger)
        logger->AddRef();
    if (m_pxlLogger)
        m_pxlLogger->Release();
    m_pxlLogger = logger;
}

bool CStdSecureSession::WillLog(int severity) const
{
    // The logger's lowest level is a threshold: with a level of 2, severities 2 and 3 are logged
    // and 1 is not.
    return m_pxlLogger && static_cast<int>(m_pxlLogger->GetLowestLoggerServerity()) <= severity;
}

void CStdSecureSession::Log(int severity, const wchar_t* text)
{
    if (WillLog(severity))
        CXMLLogMessage::SendText(m_pxlLogger, static_cast<IBaseLogger::Severity>(severity), text);
}

void CStdSecureSession::Reset()
{
    CMutexProtection lock(m_meSession, WAIT_FOREVER);
    ResetState();
}

void CStdSecureSession::SetPeerHostName(const char* host)
{
    CMutexProtection lock(m_meSession, WAIT_FOREVER);
    // The name belongs to the settings of the object, not to one connection: ResetState does not
    // clear it.
    m_sPeerHostName = host ? host : "";
}

// Expects the session lock to be held and takes the write lock itself, so no sender holding that
// lock sees half-cleared state. Connection, reader, logger and role survive, which lets the same
// object start a new handshake.
void CStdSecureSession::ResetState()
{
    CMutexProtection write(m_meWrite, WAIT_FOREVER);
    m_iCipherSuite = -1;
    m_iCipherKind = 0;
    m_ucMinorVersion = 0;
    m_ullSendSequence = 0;
    m_ullReceiveSequence = 0;
    m_bSuiteAgreed = false;
    m_bPreMasterSecretPresent = false;
    m_bOwnCipherChanged = false;
    m_bPeerCipherChanged = false;
    m_bHandshakeComplete = false;
    m_bClientHelloDone = false;
    m_bServerHelloDone = false;
    m_bCertificateRequested = false;
    m_bSecureRenegotiation = false;
    m_bCloseNotifySent = false;
    m_ucOfferedVersion[0] = m_ucOfferedVersion[1] = 0;
    m_spCredentials.reset();
    m_vServerCertificates.clear();
    // The secrets are zeroed in place and their blocks kept; the null test covers a session that
    // has not allocated them yet.
    if (m_mbpPreMasterSecret.GetData())
        std::memset(m_mbpPreMasterSecret.GetData(), 0, m_mbpPreMasterSecret.GetSize());
    if (m_mbpKeyBlock.GetData())
        std::memset(m_mbpKeyBlock.GetData(), 0, m_mbpKeyBlock.GetSize());
    m_bConnectionUsable = true;
    m_bSendFailureNotReported = true;
    m_iSessionState = SS_IDLE;
    m_iReaderState = RS_HEADER;
    m_iRecordProgress = 0;
    std::memset(m_ucMasterSecret, 0, sizeof(m_ucMasterSecret));
    std::memset(m_ucClientVerifyData, 0, sizeof(m_ucClientVerifyData));
    std::memset(m_ucServerVerifyData, 0, sizeof(m_ucServerVerifyData));
    m_iBlockSize = 0;
    m_iKeySize = 0;
    m_iIVSize = 0;
    m_iKeyBlockLength = 0;
    m_iPlaintextWaiting = 0;
    m_iPlaintextOffset = 0;
    md5_init(&m_mcHandshakeMD5);
    sha1_init(&m_scHandshakeSHA1);
    // The record reader starts again at a header: this pointer, the RS_HEADER state and the zero
    // progress belong together, and changing one alone would put incoming bytes in the wrong
    // place.
    m_pucCurrentRecord = m_ucRecordHeader;
    m_iCurrentRecordLength = 0;
    m_mbpPlaintextInput.Clear();
    m_mbpPendingOutput.Clear();
    if (m_pbcrInnerReader)
        m_pbcrInnerReader->Reset();
    delete m_pbeWriteEncoder;
    // Nulled at once because a later reset and the destructor delete the same pointers again,
    // which is harmless only for null.
    m_pbeWriteEncoder = nullptr;
    delete m_pbeReadEncoder;
    m_pbeReadEncoder = nullptr;
    delete m_pbcCipher;
    m_pbcCipher = nullptr;
}

void CStdSecureSession::GetConnectionTypeDescription(std::string& text)
{
    // Until the handshake is complete, version and cipher may still be unset or change, so a fixed
    // text is given.
    if (!m_bHandshakeComplete)
    {
        text = "SSL Handshake";
        return;
    }
    char buffer[51];
    int kind = m_iCipherKind >= 0 && m_iCipherKind < 4 ? m_iCipherKind : 0;
    if (m_ucMinorVersion == 0)
        std::snprintf(buffer, sizeof(buffer), "%s.%d with %s", "SSL 3", 0, s_vszCipherNames[kind]);
    else
        std::snprintf(buffer, sizeof(buffer), "%s.%d with %s", "TLS 1", m_ucMinorVersion - 1,
                      s_vszCipherNames[kind]);
    text = buffer;
}
