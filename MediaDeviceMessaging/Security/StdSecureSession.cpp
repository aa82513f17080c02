#include "Security/StdSecureSession.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <nettle/asn1.h>
#include <nettle/bignum.h>
#include <nettle/memops.h>
#include <nettle/rsa.h>

#include "Runtime/LoggerInterfaces.h"
#include "Data/XMLLogMessage.h"
#include "Runtime/BytePacking.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Randomizer.h"
#include "Security/AESCipher.h"
#include "Security/C3DESCipher.h"
#include "Security/CertificateVerifier.h"
#include "Security/DEREncoding.h"
#include "Security/TLSKeyDerivation.h"
#include "Security/TLSRecordMAC.h"
#include "Security/TLSServerCredentials.h"

namespace
{
constexpr int RECORD_HEADER_SIZE = 5;
constexpr int MAC_SIZE = 20;
constexpr int MAX_RECORD_PLAINTEXT = 16384;
constexpr int MAX_RECORD_LENGTH = 65535;
constexpr unsigned long WAIT_FOREVER = static_cast<unsigned long>(-1);

// The texts last given by the settings; a pair made of both becomes the credentials in force.
std::mutex g_mSettings;
std::string g_sCertificateB64;
std::string g_sPrivateKeyB64;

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
    volatile std::uint8_t* wipe = key.data();
    for (size_t i = 0; i < key.size(); ++i)
        wipe[i] = 0;
}
} // namespace

void SetServerCertificate(const char* base64)
{
    std::lock_guard<std::mutex> guard(g_mSettings);
    g_sCertificateB64 = base64 ? base64 : "";
    ApplyServerSettings();
}

void SetServerPrivateKey(const char* base64)
{
    std::lock_guard<std::mutex> guard(g_mSettings);
    g_sPrivateKeyB64 = base64 ? base64 : "";
    ApplyServerSettings();
}

const CStdSecureSession::SCipherSuite CStdSecureSession::s_CipherSuites[3] = {
    {0x0035, 3}, {0x002F, 2}, {0x000A, 1}};
const char* const CStdSecureSession::s_vszCipherNames[4] = {"Undefined", "3DES", "AES-128", "AES-256"};

CStdSecureSession::CStdSecureSession()
    : m_bServerRole(false), m_piicInnerConnection(nullptr), m_pbcrInnerReader(nullptr), m_pxlLogger(nullptr),
      m_ucMinorVersion(0), m_iSessionState(SS_IDLE),
      m_iReaderState(RS_HEADER), m_ucContentType(0), m_ucVersionMajor(0), m_ucVersionMinor(0),
      m_usRecordLength(0), m_iRecordProgress(0), m_pucCurrentRecord(m_ucRecordHeader), m_iCurrentRecordLength(0),
      m_bClientHelloDone(false), m_bServerHelloDone(false), m_bCertificateRequested(false), m_iKeyBlockLength(0), m_iClientMACSecret(0), m_iServerMACSecret(0), m_pbcCipher(nullptr),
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
    if (logger)
        logger->AddRef();
    if (m_pxlLogger)
        m_pxlLogger->Release();
    m_pxlLogger = logger;
}

bool CStdSecureSession::WillLog(int severity) const
{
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
    m_sPeerHostName = host ? host : "";
}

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
    m_ucOfferedVersion[0] = m_ucOfferedVersion[1] = 0;
    m_spCredentials.reset();
    m_vServerCertificates.clear();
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
    m_pucCurrentRecord = m_ucRecordHeader;
    m_iCurrentRecordLength = 0;
    m_mbpPlaintextInput.Clear();
    m_mbpPendingOutput.Clear();
    if (m_pbcrInnerReader)
        m_pbcrInnerReader->Reset();
    delete m_pbeWriteEncoder;
    m_pbeWriteEncoder = nullptr;
    delete m_pbeReadEncoder;
    m_pbeReadEncoder = nullptr;
    delete m_pbcCipher;
    m_pbcCipher = nullptr;
}

void CStdSecureSession::GetConnectionTypeDescription(std::string& text)
{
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

// ---- Connection operations ----

void CStdSecureSession::Disconnect()
{
    Log(IBaseLogger::SEV_WARNING, L"Disconnecting secure session.");
    if (m_piicInnerConnection)
        m_piicInnerConnection->Disconnect();
}

int CStdSecureSession::GetCurrentWriteQueueLength()
{
    return m_piicInnerConnection ? m_piicInnerConnection->GetCurrentWriteQueueLength() : 0;
}

int CStdSecureSession::Send(const void* data, int length, IDataTransportHandler* handler)
{
    CMutexProtection lock(m_meSession, WAIT_FOREVER);
    switch (m_iSessionState)
    {
    case SS_IDLE:
        if (!m_bServerRole)
        {
            m_iSessionState = SS_HANDSHAKING;
            SendClientHello();
        }
        return length > 0 ? m_mbpPendingOutput.Write(data, length) : 0;
    case SS_HANDSHAKING:
        return length > 0 ? m_mbpPendingOutput.Write(data, length) : 0;
    case SS_ESTABLISHED:
        return EncodeAndSendContent(TLS_CT_APPLICATION_DATA, length, data, handler) ? length : 0;
    default:
        return 0;
    }
}

int CStdSecureSession::Receive(void* buffer, int size)
{
    if (m_iPlaintextWaiting == 0)
        Read();
    if (size <= 0 || m_iPlaintextWaiting == 0)
        return 0;
    int n = size < m_iPlaintextWaiting ? size : m_iPlaintextWaiting;
    std::memcpy(buffer, m_mbpPlaintextInput.GetData() + m_iPlaintextOffset, static_cast<size_t>(n));
    m_iPlaintextOffset += n;
    m_iPlaintextWaiting -= n;
    if (m_iPlaintextWaiting == 0)
        m_iPlaintextOffset = 0;
    return n;
}

IConnection::EConnectionStatus CStdSecureSession::GetConnectionStatus()
{
    if (!m_bConnectionUsable || !m_piicInnerConnection)
        return CS_CONNECTION_CLOSED;
    return m_piicInnerConnection->GetConnectionStatus();
}

IConnection::EReconnectResult CStdSecureSession::Reconnect()
{
    Reset();
    return m_piicInnerConnection ? m_piicInnerConnection->Reconnect() : RR_NOT_POSSIBLE;
}

IConnection::EReadQueueStatus CStdSecureSession::GetReadQueueStatus()
{
    if (m_iPlaintextWaiting > 0)
        return ERQS_NOT_EMPTY;
    if (!m_pbcrInnerReader)
        return ERQS_ERROR;
    for (;;)
    {
        EReadQueueStatus status = m_pbcrInnerReader->GetReadQueueStatus();
        if (status != ERQS_NOT_EMPTY)
            return status;
        if (Read() == 0)
            return ERQS_ERROR;
        if (m_iPlaintextWaiting > 0)
            return ERQS_NOT_EMPTY;
    }
}

int CStdSecureSession::GetAvailableReadQueueLength()
{
    if (m_iPlaintextWaiting == 0)
        Read();
    return m_iPlaintextWaiting;
}

int CStdSecureSession::GetAvailableWriteQueueLength()
{
    if (!m_bHandshakeComplete || !m_piicInnerConnection)
        return 0;
    int available = m_piicInnerConnection->GetAvailableWriteQueueLength();
    if (available <= 0)
        return available;
    available -= MAC_SIZE + 1;
    return available > 0 ? available : 0;
}

int CStdSecureSession::GetMaxWriteQueueLength()
{
    return m_piicInnerConnection ? m_piicInnerConnection->GetMaxWriteQueueLength() : 0;
}

long long CStdSecureSession::GetOutputQueueDelayTime()
{
    return m_piicInnerConnection ? m_piicInnerConnection->GetOutputQueueDelayTime() : 0;
}

const char* CStdSecureSession::GetLocalAddress() const
{
    return m_piicInnerConnection->GetLocalAddress();
}

int CStdSecureSession::GetLocalPort() const
{
    return m_piicInnerConnection->GetLocalPort();
}

void CStdSecureSession::SetLocalAddress(const char* address)
{
    m_piicInnerConnection->SetLocalAddress(address);
}

void CStdSecureSession::SetInterfaceName(const wchar_t* name)
{
    m_piicInnerConnection->SetInterfaceName(name);
}

bool CStdSecureSession::Connect(const char* host, bool allowResolution, int port,
                                IConnectionProtocolManagement* receiver)
{
    Reset();
    SetPeerHostName(host);
    return m_piicInnerConnection ? m_piicInnerConnection->Connect(host, allowResolution, port, receiver) : false;
}

bool CStdSecureSession::HasTimePassedSincePeerNotification(long long microseconds)
{
    return m_piicInnerConnection->HasTimePassedSincePeerNotification(microseconds);
}

// ---- Record reader ----

int CStdSecureSession::Read()
{
    int taken = 0;
    if (!m_pbcrInnerReader)
        return 0;
    while (m_pbcrInnerReader->GetAvailableReadQueueLength() > 0)
    {
        if (m_iReaderState == RS_STOPPED)
            return taken;
        if (m_iReaderState == RS_HEADER)
        {
            int n = m_pbcrInnerReader->Read(m_ucRecordHeader + m_iRecordProgress,
                                            RECORD_HEADER_SIZE - m_iRecordProgress, false);
            if (n <= 0)
                break;
            taken += n;
            m_iRecordProgress += n;
            if (m_iRecordProgress < RECORD_HEADER_SIZE)
            {
                if (WillLog(IBaseLogger::SEV_STATUS))
                {
                    CXMLLogMessage record(L"Secure static record partial read");
                    record.AddParameter(L"Read-Size", m_iRecordProgress);
                    record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
                }
                continue;
            }
            m_ucContentType = m_ucRecordHeader[0];
            m_ucVersionMajor = m_ucRecordHeader[1];
            m_ucVersionMinor = m_ucRecordHeader[2];
            m_usRecordLength = static_cast<std::uint16_t>((m_ucRecordHeader[3] << 8) | m_ucRecordHeader[4]);
            m_mbpRecordBody.ResizeIfNeeded(m_usRecordLength);
            m_iRecordProgress = 0;
            m_iReaderState = RS_BODY;
            // A record of length 0 is complete now: handled below without waiting for input.
        }
        if (m_iReaderState != RS_BODY)
            continue;
        if (m_iRecordProgress < m_usRecordLength)
        {
            int n = m_pbcrInnerReader->Read(m_mbpRecordBody.GetData() + m_iRecordProgress,
                                            m_usRecordLength - m_iRecordProgress, false);
            if (n <= 0)
                break;
            taken += n;
            m_iRecordProgress += n;
            if (m_iRecordProgress < m_usRecordLength)
                continue;
        }
        m_pucCurrentRecord = m_mbpRecordBody.GetData();
        m_iCurrentRecordLength = m_usRecordLength;
        if (m_bPeerCipherChanged && !DecryptCompleteTLSRecord())
        {
            m_iSessionState = SS_FAILED;
            Log(IBaseLogger::SEV_ERROR, L"Failed to decrypt TLS record");
            m_iReaderState = RS_STOPPED;
            m_iRecordProgress = 0;
            m_pucCurrentRecord = m_ucRecordHeader;
            m_iCurrentRecordLength = 0;
            break;
        }
        bool handled = HandleCompleteTLSRecord();
        if (handled)
            m_iReaderState = RS_HEADER;
        else
        {
            m_iReaderState = RS_STOPPED;
            m_iSessionState = SS_FAILED;
        }
        m_pucCurrentRecord = m_ucRecordHeader;
        m_iCurrentRecordLength = 0;
        m_iRecordProgress = 0;
        if (!handled)
            break;
    }
    return taken;
}

bool CStdSecureSession::HandleCompleteTLSRecord()
{
    switch (m_ucContentType)
    {
    case TLS_CT_CHANGE_CIPHER_SPEC:
        HandleChangeCipherSpecRecord();
        return true;
    case TLS_CT_ALERT:
        if (m_iCurrentRecordLength != 2)
        {
            if (WillLog(IBaseLogger::SEV_ERROR))
            {
                CXMLLogMessage record(L"Invalid alert record length");
                record.AddParameter(L"Length", m_iCurrentRecordLength);
                record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
            }
            SendAlert(TLS_AL_FATAL, TLS_AD_UNEXPECTED_MESSAGE);
            return false;
        }
        HandleAlertRecord();
        return true;
    case TLS_CT_HANDSHAKE:
        return HandleHandshakeRecord();
    case TLS_CT_APPLICATION_DATA:
        // Only protected records of a finished handshake carry application data.
        if (!m_bHandshakeComplete || !m_bPeerCipherChanged)
        {
            Log(IBaseLogger::SEV_ERROR, L"Application data before the handshake completed");
            SendAlert(TLS_AL_FATAL, TLS_AD_UNEXPECTED_MESSAGE);
            return false;
        }
        HandleApplicationRecord();
        return true;
    default:
        if (WillLog(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Unknown TLS content type");
            record.AddParameter(L"Type", static_cast<int>(m_ucContentType));
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        SendAlert(TLS_AL_FATAL, TLS_AD_UNEXPECTED_MESSAGE);
        return false;
    }
}

void CStdSecureSession::HandleChangeCipherSpecRecord()
{
    // Received records are decrypted from here on: only with keys in place.
    if (m_bPreMasterSecretPresent && m_pbeReadEncoder && m_iKeyBlockLength > 0)
    {
        m_bPeerCipherChanged = true;
        Log(IBaseLogger::SEV_STATUS, L"Peer Changing Cipher");
    }
    else
        Log(IBaseLogger::SEV_ERROR, L"Peer changing cipher without pre-master-secret");
}

void CStdSecureSession::HandleApplicationRecord()
{
    const int length = m_iCurrentRecordLength;
    if (length <= 0)
        return;
    const unsigned int end = static_cast<unsigned int>(m_iPlaintextOffset + m_iPlaintextWaiting + length);
    unsigned char* data = m_mbpPlaintextInput.ResizeIfNeeded(end);
    if (!data)
        return;
    std::memcpy(data + m_iPlaintextOffset + m_iPlaintextWaiting, m_pucCurrentRecord, static_cast<size_t>(length));
    m_iPlaintextWaiting += length;
}

void CStdSecureSession::HandleAlertRecord()
{
    // The dispatch lets through records of exactly two bytes only.
    const int level = m_pucCurrentRecord[0];
    const int description = m_pucCurrentRecord[1];
    if (WillLog(IBaseLogger::SEV_ERROR))
    {
        CXMLLogMessage record(L"Received alert");
        record.AddParameter(L"Type", level);
        record.AddParameter(L"Description", description);
        record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
    }
    if (level == TLS_AL_FATAL)
        HandleConnectionFatalError();
}

namespace
{
// 0xFF..FF when a < b, else 0, without a branch.
inline unsigned int LessMask(unsigned int a, unsigned int b)
{
    return 0u - ((a - b) >> 31 & 1u);
}

// SHA-1 compression runs of a message of the given length (its padding included).
inline int SHA1Blocks(int length)
{
    return (length + 8) / 64 + 1;
}
} // namespace

bool CStdSecureSession::DecryptCompleteTLSRecord()
{
    const int length = m_iCurrentRecordLength;
    const int block = m_iBlockSize;
    // The smallest protected record is whole blocks holding the MAC and the padding length;
    // anything shorter or not a whole number of blocks is refused before a byte is used.
    const int minimum = block > 0 ? ((MAC_SIZE + 1 + block - 1) / block) * block : 0;
    if (block <= 0 || !m_pbeReadEncoder || length < minimum || length % block != 0)
    {
        if (WillLog(IBaseLogger::SEV_ERROR))
        {
            CXMLLogMessage record(L"Invalid encryption data length");
            record.AddParameter(L"Data-Length", length);
            record.AddParameter(L"Cipher-Block-Size", block);
            record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
        }
        SendAlert(TLS_AL_FATAL, TLS_AD_DECRYPTION_FAILED);
        return false;
    }
    unsigned char* plain = m_mbpDecryptedRecord.ResizeIfNeeded(static_cast<unsigned int>(length));
    if (!plain)
        return false;
    m_pbeReadEncoder->Encode(m_pucCurrentRecord, plain, length);

    // Padding and MAC are checked the same way whatever the padding holds, so that neither
    // the alert nor the time tells a bad padding from a bad MAC. A bad padding is taken as
    // none, the MAC is computed over the longest content, and one alert answers both.
    const unsigned int maxContent = static_cast<unsigned int>(length - MAC_SIZE - 1);
    const unsigned int padding = plain[length - 1];
    unsigned int good = LessMask(padding, maxContent + 1);  // padding <= maxContent
    if (m_ucMinorVersion == 0)
        good &= LessMask(padding, static_cast<unsigned int>(block));  // SSL 3.0: less than a block
    else
    {
        // TLS 1.0: every padding byte holds the padding length. All possible positions are
        // looked at; those beyond the padding do not count.
        const unsigned int span = maxContent < 256 ? maxContent : 255;
        for (unsigned int i = 1; i <= span; ++i)
        {
            const unsigned int inPadding = LessMask(i - 1, padding);  // i <= padding
            good &= ~(inPadding & (0u - static_cast<unsigned int>(plain[length - 1 - i] != padding)));
        }
    }
    const int content = static_cast<int>(maxContent - (padding & good));
    std::uint8_t mac[MAC_SIZE];
    CalculateRecordMAC(false, m_ullReceiveSequence, m_ucContentType, plain, content, mac);
    // Hash the blocks the longest content would have needed, so the time does not depend on
    // the padding length.
    {
        const int header = m_ucMinorVersion == 0 ? MAC_SIZE + 40 + 11 : 64 + 13;
        int extra = SHA1Blocks(header + static_cast<int>(maxContent)) - SHA1Blocks(header + content);
        std::uint8_t dummy[64];
        std::memset(dummy, 0, sizeof(dummy));
        sha1_ctx sc;
        sha1_init(&sc);
        for (; extra > 0; --extra)
            sha1_update(&sc, sizeof(dummy), dummy);
    }
    const bool macGood = mu::RecordMACsEqual(mac, plain + content);
    if (!(macGood & (good != 0)))
    {
        if (WillLog(IBaseLogger::SEV_ERROR))
        {
            CXMLLogMessage record(L"Invalid record hash value");
            record.AddParameter(L"Seq-Num", static_cast<long long>(m_ullReceiveSequence));
            record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
        }
        SendAlert(TLS_AL_FATAL, TLS_AD_BAD_RECORD_MAC);
        return false;
    }
    ++m_ullReceiveSequence;
    m_pucCurrentRecord = plain;
    m_iCurrentRecordLength = content;
    return true;
}

void CStdSecureSession::CalculateRecordMAC(bool outgoing, std::uint64_t sequence, int type, const void* data,
                                           int length, std::uint8_t* mac)
{
    if (m_ucMinorVersion == 0)
    {
        // The own direction uses the server's secret in a server, the client's in a client.
        bool serverSecret = outgoing == m_bServerRole;
        const std::uint8_t* secret =
            m_mbpKeyBlock.GetData() + (serverSecret ? m_iServerMACSecret : m_iClientMACSecret);
        mu::CalculateRecordMACSSL(secret, sequence, static_cast<std::uint8_t>(type), data, length, mac);
    }
    else
        mu::CalculateRecordMACTLS(outgoing ? m_hcWriteMAC : m_hcReadMAC, outgoing ? m_hcMACWork : m_hcReadMACWork,
                                  sequence, static_cast<std::uint8_t>(type), m_ucMinorVersion, data, length, mac);
}

// ---- Record writer ----

bool CStdSecureSession::EncodeAndSendRecord(int type, int length, const void* data, IDataTransportHandler* handler)
{
    const int block = m_iBlockSize;
    if (block <= 0 || !m_pbeWriteEncoder || length < 0)
        return false;
    const int padding = (block - (length + MAC_SIZE + 1) % block) % block;
    const int padded = length + MAC_SIZE + 1 + padding;
    if (padded > MAX_RECORD_LENGTH)
        return false;

    unsigned char* plain = m_mbpWorkBuffer.ResizeIfNeeded(static_cast<unsigned int>(padded));
    unsigned char* record = m_mbpRecordOutput.ResizeIfNeeded(static_cast<unsigned int>(padded + RECORD_HEADER_SIZE));
    if (!plain || !record)
        return false;
    record[0] = static_cast<unsigned char>(type);
    record[1] = 3;
    record[2] = m_ucMinorVersion;
    record[3] = static_cast<unsigned char>(padded >> 8);
    record[4] = static_cast<unsigned char>(padded & 0xFF);
    if (length > 0)
        std::memcpy(plain, data, static_cast<size_t>(length));
    CalculateRecordMAC(true, m_ullSendSequence, type, data, length, plain + length);
    std::memset(plain + length + MAC_SIZE, padding, static_cast<size_t>(padding + 1));

    m_mbpSavedIV.AssignData(m_pbeWriteEncoder->GetIV(), static_cast<unsigned int>(m_iIVSize));
    m_pbeWriteEncoder->Encode(plain, record + RECORD_HEADER_SIZE, padded);
    ++m_ullSendSequence;

    const int total = padded + RECORD_HEADER_SIZE;
    int sent = m_piicInnerConnection ? m_piicInnerConnection->Send(record, total, handler) : 0;
    if (sent == total)
    {
        m_bSendFailureNotReported = true;
        return true;
    }
    if (m_bSendFailureNotReported && WillLog(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage log(L"Failed to send encrypted record");
        log.AddParameter(L"Size", total);
        log.AddParameter(L"Sequence", static_cast<long long>(m_ullSendSequence));
        log.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    m_bSendFailureNotReported = false;
    --m_ullSendSequence;
    if (m_mbpSavedIV.GetData())
        std::memcpy(m_pbeWriteEncoder->GetIV(), m_mbpSavedIV.GetData(), static_cast<size_t>(m_iIVSize));
    return false;
}

bool CStdSecureSession::EncodeAndSendContent(int type, int length, const void* data, IDataTransportHandler* handler)
{
    CMutexProtection write(m_meWrite, WAIT_FOREVER);
    if (!m_bPreMasterSecretPresent)
        return false;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (length > 0)
    {
        int n = length < MAX_RECORD_PLAINTEXT ? length : MAX_RECORD_PLAINTEXT;
        if (!EncodeAndSendRecord(type, n, p, n == length ? handler : nullptr))
            return false;
        p += n;
        length -= n;
    }
    return true;
}

bool CStdSecureSession::SendPlainRecord(const std::uint8_t* record, int length)
{
    CMutexProtection write(m_meWrite, WAIT_FOREVER);
    if (!m_piicInnerConnection)
        return false;
    return m_piicInnerConnection->Send(record, length, nullptr) == length;
}

void CStdSecureSession::CompleteHandshake()
{
    CMutexProtection lock(m_meSession, WAIT_FOREVER);
    m_bHandshakeComplete = true;
    m_iSessionState = SS_ESTABLISHED;
    SendPendingOutput();
}

void CStdSecureSession::SendPendingOutput()
{
    unsigned int pending = m_mbpPendingOutput.GetPos();
    if (pending > 0)
        EncodeAndSendContent(TLS_CT_APPLICATION_DATA, static_cast<int>(pending), m_mbpPendingOutput.GetData(),
                             nullptr);
    m_mbpPendingOutput.Clear();
}

void CStdSecureSession::SendAlert(ETLSAlertLevelType level, ETLSDescriptionType description)
{
    const bool cipherChanged = m_bOwnCipherChanged;
    if (cipherChanged)
    {
        const std::uint8_t body[2] = {static_cast<std::uint8_t>(level), static_cast<std::uint8_t>(description)};
        EncodeAndSendContent(TLS_CT_ALERT, 2, body, nullptr);
    }
    else
    {
        const std::uint8_t record[7] = {TLS_CT_ALERT, 3, m_ucMinorVersion, 0, 2, static_cast<std::uint8_t>(level),
                                        static_cast<std::uint8_t>(description)};
        SendPlainRecord(record, sizeof(record));
    }
    if (WillLog(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage log(L"Sent Alert");
        log.AddParameter(L"Level", static_cast<int>(level));
        log.AddParameter(L"Description", static_cast<int>(description));
        log.AddParameter(L"Local-cipher-changed", cipherChanged);
        log.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    if (level == TLS_AL_FATAL)
        HandleConnectionFatalError();
}

void CStdSecureSession::HandleConnectionFatalError()
{
    m_bConnectionUsable = false;
    if (m_bServerRole)
        Disconnect();
    else
        Reconnect();
}

// ---- Key derivation ----

void CStdSecureSession::CalculateMasterSecret()
{
    if (m_ucMinorVersion == 0)
        CalculateMasterSecretSSL();
    else
        CalculateMasterSecretTLS();
}

void CStdSecureSession::CalculateMasterSecretSSL()
{
    // Any other length leaves the master secret zero and the Finished check fails.
    mu::CalculateMasterSecretSSL(m_mbpPreMasterSecret.GetData(), static_cast<int>(m_mbpPreMasterSecret.GetSize()),
                                 m_ucRandoms, m_ucMasterSecret);
}

void CStdSecureSession::CalculateMasterSecretTLS()
{
    mu::CalculateMasterSecretTLS(m_mbpPreMasterSecret.GetData(), static_cast<int>(m_mbpPreMasterSecret.GetSize()),
                                 m_ucRandoms, m_ucMasterSecret);
}

void CStdSecureSession::CalculateKeyBlock()
{
    m_iKeyBlockLength = mu::GetKeyBlockLength(m_iKeySize, m_iIVSize);
    if (!m_mbpKeyBlock.ResizeIfNeeded(static_cast<unsigned int>(m_iKeyBlockLength)))
    {
        m_iKeyBlockLength = 0;
        return;
    }
    if (m_ucMinorVersion == 0)
        CalculateKeyBlockSSL();
    else
        CalculateKeyBlockTLS();
}

void CStdSecureSession::CalculateKeyBlockSSL()
{
    mu::CalculateKeyBlockSSL(m_ucMasterSecret, m_ucRandoms, m_mbpKeyBlock.GetData(), m_iKeyBlockLength);
}

void CStdSecureSession::CalculateKeyBlockTLS()
{
    mu::CalculateKeyBlockTLS(m_ucMasterSecret, m_ucRandoms, m_mbpKeyBlock.GetData(), m_iKeyBlockLength);
}

bool CStdSecureSession::SetKeysFromKeyBlock()
{
    if (!m_pbeWriteEncoder || !m_pbeReadEncoder || m_iKeyBlockLength < mu::GetKeyBlockLength(m_iKeySize, m_iIVSize))
        return false;
    const mu::SKeyBlockOffsets o = mu::GetKeyBlockOffsets(m_iKeySize, m_iIVSize);
    const std::uint8_t* kb = m_mbpKeyBlock.GetData();
    m_iClientMACSecret = o.m_iClientMACSecret;
    m_iServerMACSecret = o.m_iServerMACSecret;
    const int own = m_bServerRole ? m_iServerMACSecret : m_iClientMACSecret;
    const int peer = m_bServerRole ? m_iClientMACSecret : m_iServerMACSecret;
    m_hcWriteMAC.SetKey(mu::TLS_MAC_SECRET_SIZE, kb + own);
    m_hcReadMAC.SetKey(mu::TLS_MAC_SECRET_SIZE, kb + peer);
    if (m_bServerRole)
    {
        m_pbeWriteEncoder->Init(kb + o.m_iServerKey, kb + o.m_iServerIV);
        m_pbeReadEncoder->Init(kb + o.m_iClientKey, kb + o.m_iClientIV);
    }
    else
    {
        m_pbeWriteEncoder->Init(kb + o.m_iClientKey, kb + o.m_iClientIV);
        m_pbeReadEncoder->Init(kb + o.m_iServerKey, kb + o.m_iServerIV);
    }
    return true;
}

void CStdSecureSession::CalculateVerifyHandshakeData()
{
    if (m_ucMinorVersion == 0)
        CalculateVerifyHandshakeDataSSL();
    else
        CalculateVerifyHandshakeDataTLS();
}

void CStdSecureSession::CalculateVerifyHandshakeDataSSL()
{
    mu::CalculateVerifyHandshakeDataSSL(m_ucMasterSecret, m_mcHandshakeMD5, m_scHandshakeSHA1, m_ucClientVerifyData,
                                        m_ucServerVerifyData);
}

void CStdSecureSession::CalculateVerifyHandshakeDataTLS()
{
    mu::CalculateVerifyHandshakeDataTLS(m_ucMasterSecret, m_mcHandshakeMD5, m_scHandshakeSHA1, m_ucClientVerifyData,
                                        m_ucServerVerifyData);
}

void CStdSecureSession::PRF(const void* secret, int secretLength, const char* label, const void* seed,
                            int seedLength, void* out, int outLength)
{
    // Only SSL 3.0 and TLS 1.0 are negotiated; later versions have no function here.
    if (m_ucMinorVersion < 3)
        PRF11(secret, secretLength, label, seed, seedLength, out, outLength);
}

void CStdSecureSession::PRF11(const void* secret, int secretLength, const char* label, const void* seed,
                              int seedLength, void* out, int outLength)
{
    mu::PRF11(secret, secretLength, label, seed, seedLength, out, outLength);
}

void CStdSecureSession::PHash11(const void* secret, int secretLength, const std::uint8_t* seed, int seedLength,
                                std::uint8_t* out, int outLength, const nettle_hash* hash)
{
    mu::PHash11(secret, secretLength, seed, seedLength, out, outLength, hash);
}

void CStdSecureSession::PRFSSL(const void* secret, int secretLength, bool clientRandomFirst, void* out,
                               int outLength)
{
    mu::PRFSSL(secret, secretLength, m_ucRandoms, clientRandomFirst, out, outLength);
}

// ---- Handshake ----

namespace
{
enum EHandshakeType
{
    HT_HELLO_REQUEST = 0,
    HT_CLIENT_HELLO = 1,
    HT_SERVER_HELLO = 2,
    HT_CERTIFICATE = 11,
    HT_SERVER_KEY_EXCHANGE = 12,
    HT_CERTIFICATE_REQUEST = 13,
    HT_SERVER_HELLO_DONE = 14,
    HT_CERTIFICATE_VERIFY = 15,
    HT_CLIENT_KEY_EXCHANGE = 16,
    HT_FINISHED = 20
};

constexpr int HANDSHAKE_HEADER_SIZE = 4;
constexpr int PRE_MASTER_SIZE = 48;
constexpr int MAX_DER_DEPTH = 16;

void PutHandshakeHeader(std::uint8_t* p, int type, int length)
{
    p[0] = static_cast<std::uint8_t>(type);
    mu::IntToThreeBytesBE(length, p + 1);
}

void PutRecordHeader(std::uint8_t* p, int type, std::uint8_t minor, int length)
{
    p[0] = static_cast<std::uint8_t>(type);
    p[1] = 3;
    p[2] = minor;
    mu::IntToTwoBytesBE(static_cast<unsigned int>(length), p + 3);
}

void SecureBytes(void* buffer, size_t length)
{
    mu::SecureRandomForNettle(nullptr, length, static_cast<std::uint8_t*>(buffer));
}

// Depth-first search for the key announced by an rsaEncryption identifier.
bool FindKeyAtLevel(asn1_der_iterator& i, asn1_iterator_result r, rsa_public_key* key, int depth)
{
    bool announced = false;
    while (r == ASN1_ITERATOR_PRIMITIVE || r == ASN1_ITERATOR_CONSTRUCTED)
    {
        if (r == ASN1_ITERATOR_CONSTRUCTED)
        {
            asn1_der_iterator inner;
            asn1_iterator_result ir = asn1_der_decode_constructed(&i, &inner);
            if (depth < MAX_DER_DEPTH)
            {
                asn1_der_iterator search = inner;
                if (FindKeyAtLevel(search, ir, key, depth + 1))
                    return true;
            }
            static const std::uint8_t rsaEncryption[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
            announced = ir == ASN1_ITERATOR_PRIMITIVE && inner.type == ASN1_IDENTIFIER && inner.length == 9 &&
                        std::memcmp(inner.data, rsaEncryption, 9) == 0;
        }
        else
        {
            if (announced && i.type == ASN1_BITSTRING && i.length >= 1 && i.data[0] == 0)
            {
                asn1_der_iterator k;
                if (asn1_der_iterator_first(&k, i.length - 1, i.data + 1) == ASN1_ITERATOR_CONSTRUCTED &&
                    rsa_public_key_from_der_iterator(key, 4096, &k))
                    return true;
            }
            announced = false;
        }
        r = asn1_der_iterator_next(&i);
    }
    return false;
}
} // namespace

int CStdSecureSession::FindSupportedCipherSuite(std::uint16_t code)
{
    for (int i = 0; i < 3; ++i)
        if (s_CipherSuites[i].m_usCode == code)
            return i;
    return -1;
}

bool CStdSecureSession::CreateCipher()
{
    delete m_pbeWriteEncoder;
    m_pbeWriteEncoder = nullptr;
    delete m_pbeReadEncoder;
    m_pbeReadEncoder = nullptr;
    delete m_pbcCipher;
    m_pbcCipher = nullptr;
    switch (m_iCipherKind)
    {
    case 1:
        m_pbcCipher = new C3DESCipher();
        break;
    case 2:
        m_pbcCipher = new CAESCipher(16);
        break;
    case 3:
        m_pbcCipher = new CAESCipher(32);
        break;
    default:
        return false;
    }
    m_iBlockSize = m_pbcCipher->GetBlockSize();
    m_iKeySize = m_pbcCipher->GetKeySize();
    m_iIVSize = m_pbcCipher->GetIVSize();
    m_pbeWriteEncoder = m_pbcCipher->CreateEncoder();
    m_pbeReadEncoder = m_pbcCipher->CreateDecoder();
    m_mbpSavedIV.ResizeIfNeeded(static_cast<unsigned int>(m_iIVSize));
    return true;
}

void CStdSecureSession::UpdateHandshakeHash(const std::uint8_t* data, int length)
{
    if (length <= 0)
        return;
    md5_update(&m_mcHandshakeMD5, static_cast<size_t>(length), data);
    sha1_update(&m_scHandshakeSHA1, static_cast<size_t>(length), data);
}

void CStdSecureSession::LogInputHandshakeMessage(int type, int size)
{
    if (WillLog(IBaseLogger::SEV_UNDEFINED))
    {
        CXMLLogMessage record(L"Handshake Message Arrived");
        record.AddParameter(L"Type", type);
        record.AddParameter(L"Size", size);
        record.Send(m_pxlLogger, IBaseLogger::SEV_UNDEFINED);
    }
}

bool CStdSecureSession::HandleHandshakeRecord()
{
    const std::uint8_t* record = m_pucCurrentRecord;
    const int length = m_iCurrentRecordLength;
    UpdateHandshakeHash(record, length);
    int position = 0;
    while (length - position >= HANDSHAKE_HEADER_SIZE)
    {
        const int type = record[position];
        const int size = mu::ThreeBytesToIntBE(record + position + 1, false);
        if (size > length - position - HANDSHAKE_HEADER_SIZE)
            break;  // continues in a later record: not taken
        std::uint8_t* body = const_cast<std::uint8_t*>(record) + position + HANDSHAKE_HEADER_SIZE;
        position += HANDSHAKE_HEADER_SIZE + size;

        ETLSDescriptionType alert = TLS_AD_CLOSE_NOTIFY;  // none
        bool failSession = false;
        switch (type)
        {
        case HT_CLIENT_HELLO:
            if (!m_bServerRole || m_bClientHelloDone || m_iSessionState != SS_IDLE)
            {
                alert = TLS_AD_UNEXPECTED_MESSAGE;  // renegotiation is not supported
                break;
            }
            m_iSessionState = SS_HANDSHAKING;
            m_bClientHelloDone = true;
            m_spCredentials = CTLSServerCredentials::GetCurrent();
            HandleClientHello(body, size);
            if (!m_spCredentials)
            {
                Log(IBaseLogger::SEV_ERROR, L"No server certificate configured");
                alert = TLS_AD_HANDSHAKE_FAILURE;
            }
            else if (!m_bSuiteAgreed)
                alert = TLS_AD_HANDSHAKE_FAILURE;
            else
            {
                SendServerHello();
                SendCertificate();
                SendServerHelloDone();
            }
            break;
        case HT_CLIENT_KEY_EXCHANGE:
            if (!m_bServerRole || m_bPreMasterSecretPresent)
                alert = TLS_AD_UNEXPECTED_MESSAGE;
            else if (!m_bSuiteAgreed || !m_spCredentials)
                alert = TLS_AD_HANDSHAKE_FAILURE;
            else if (!HandleClientKeyExchange(body, size))
                alert = TLS_AD_DECRYPT_ERROR;
            else
            {
                CalculateMasterSecret();
                CalculateKeyBlock();
                if (!SetKeysFromKeyBlock())
                    alert = TLS_AD_HANDSHAKE_FAILURE;
                else
                    CalculateVerifyHandshakeData();
            }
            break;
        case HT_SERVER_HELLO:
            if (m_bServerRole || !m_bClientHelloDone || m_bServerHelloDone)
                alert = TLS_AD_UNEXPECTED_MESSAGE;
            else
            {
                HandleServerHello(body, size);
                if (!m_bSuiteAgreed)
                    alert = TLS_AD_HANDSHAKE_FAILURE;
                else
                    m_bServerHelloDone = true;
            }
            break;
        case HT_CERTIFICATE:
            if (m_bServerRole || !m_bServerHelloDone || m_bPreMasterSecretPresent)
                alert = TLS_AD_UNEXPECTED_MESSAGE;
            else
                HandleCertificate(body, size);
            break;
        case HT_CERTIFICATE_REQUEST:
            // A client has no certificate of its own to prove: it answers after the server
            // hello done with an empty list (never with the server's certificate, which it
            // could not back with a certificate verify).
            if (m_bServerRole)
                SendCertificate();
            else if (!m_bServerHelloDone || m_bPreMasterSecretPresent)
                alert = TLS_AD_UNEXPECTED_MESSAGE;
            else
                m_bCertificateRequested = true;
            break;
        case HT_SERVER_HELLO_DONE:
            if (m_bServerRole || !m_bClientHelloDone || m_bPreMasterSecretPresent)
            {
                alert = TLS_AD_UNEXPECTED_MESSAGE;
                break;
            }
            Log(IBaseLogger::SEV_STATUS, L"Received Server Hello Done");
            if (!m_bSuiteAgreed || !m_bServerHelloDone)
                alert = TLS_AD_HANDSHAKE_FAILURE;  // no cipher: nothing could be protected
            else if (m_vServerCertificates.empty())
                alert = TLS_AD_NO_CERTIFICATE;
            else if (!VerifyServerCertificates())
                alert = TLS_AD_BAD_CERTIFICATE;
            else
            {
                if (m_bCertificateRequested)
                    SendEmptyClientCertificate();
                CreatePreMasterSecret();
                if (!SendClientKeyExchange())
                    alert = TLS_AD_BAD_CERTIFICATE;
                else
                {
                    CalculateMasterSecret();
                    CalculateKeyBlock();
                    if (!SetKeysFromKeyBlock())
                        alert = TLS_AD_HANDSHAKE_FAILURE;
                    else
                    {
                        ChangeCipher();
                        CalculateVerifyHandshakeData();
                        FinishHandshake(true);
                        CalculateVerifyHandshakeData();
                    }
                }
            }
            failSession = alert != TLS_AD_CLOSE_NOTIFY;
            break;
        case HT_FINISHED:
            // Only protected, only once, only after the keys were agreed.
            if (!m_bPeerCipherChanged || m_bHandshakeComplete)
                alert = TLS_AD_UNEXPECTED_MESSAGE;
            else if (!HandleFinishedHandshakeMessage(body, size))
            {
                m_iSessionState = SS_FAILED;
                alert = TLS_AD_DECRYPT_ERROR;
            }
            else if (m_bServerRole)
            {
                ChangeCipher();
                CalculateVerifyHandshakeData();
                FinishHandshake(false);
                CompleteHandshake();
            }
            else
                CompleteHandshake();
            break;
        default:
            LogInputHandshakeMessage(type, size);
            alert = TLS_AD_UNEXPECTED_MESSAGE;
            break;
        }
        if (alert != TLS_AD_CLOSE_NOTIFY)
        {
            if (failSession)
                m_iSessionState = SS_FAILED;
            SendAlert(TLS_AL_FATAL, alert);
            return false;  // the rest of the record is not taken
        }
    }
    return true;
}

void CStdSecureSession::HandleClientHello(std::uint8_t* body, int length)
{
    m_bSuiteAgreed = false;
    if (length < 2)
    {
        Log(IBaseLogger::SEV_ERROR, L"Malformed Client Hello");
        return;
    }
    const int major = body[0];
    const int minor = body[1];
    if (major <= 2)
    {
        if (WillLog(IBaseLogger::SEV_ERROR))
        {
            CXMLLogMessage record(L"Client hello incompatible version");
            record.AddParameter(L"Client-Major", major);
            record.AddParameter(L"Client-Minor", minor);
            record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
        }
        return;
    }
    // Every field is checked against the message before it is read.
    int p = 2;
    if (length < p + 32 + 1)
    {
        Log(IBaseLogger::SEV_ERROR, L"Malformed Client Hello");
        return;
    }
    m_ucOfferedVersion[0] = static_cast<std::uint8_t>(major);
    m_ucOfferedVersion[1] = static_cast<std::uint8_t>(minor);
    m_ucMinorVersion = major == 3 && minor == 0 ? 0 : 1;
    std::memcpy(m_ucRandoms, body + p, 32);
    p += 32;
    const int sessionIdLength = body[p++];
    if (sessionIdLength > 32 || length < p + sessionIdLength + 2)
    {
        Log(IBaseLogger::SEV_ERROR, L"Malformed Client Hello");
        return;
    }
    p += sessionIdLength;
    const int suitesLength = mu::TwoBytesToIntBE(body + p);
    p += 2;
    if ((suitesLength & 1) || length < p + suitesLength + 1)
    {
        Log(IBaseLogger::SEV_ERROR, L"Malformed Client Hello");
        return;
    }
    int chosen = -1;
    for (int i = 0; i < suitesLength; i += 2)
    {
        const int index = FindSupportedCipherSuite(static_cast<std::uint16_t>(mu::TwoBytesToIntBE(body + p + i)));
        if (index >= 0 && (chosen < 0 || index < chosen))
            chosen = index;
    }
    p += suitesLength;
    const int compressionCount = body[p++];
    if (length < p + compressionCount)
    {
        Log(IBaseLogger::SEV_ERROR, L"Malformed Client Hello");
        return;
    }
    p += compressionCount;
    if (length > p && (length < p + 2 || length < p + 2 + mu::TwoBytesToIntBE(body + p)))
    {
        Log(IBaseLogger::SEV_ERROR, L"Malformed Client Hello");
        return;
    }
    if (chosen < 0)
    {
        Log(IBaseLogger::SEV_ERROR, L"Client Hello: Failed to find cipher");
        return;
    }
    m_iCipherSuite = chosen;
    m_iCipherKind = s_CipherSuites[chosen].m_iCipherKind;
    m_bSuiteAgreed = CreateCipher();
    if (WillLog(IBaseLogger::SEV_STATUS))
    {
        CXMLLogMessage record(L"Received Client Hello");
        record.AddParameter(L"Client-Minor", minor);
        record.AddParameter(L"Protocol-Minor", static_cast<int>(m_ucMinorVersion));
        record.AddParameter(L"Selected-Suite", static_cast<int>(s_CipherSuites[chosen].m_usCode));
        record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
    }
}

void CStdSecureSession::SendClientHello()
{
    std::uint8_t record[58];
    PutRecordHeader(record, TLS_CT_HANDSHAKE, 1, 53);
    PutHandshakeHeader(record + 5, HT_CLIENT_HELLO, 49);
    record[9] = 3;
    record[10] = 1;
    SecureBytes(m_ucRandoms, 32);
    std::memcpy(record + 11, m_ucRandoms, 32);
    record[43] = 4;
    SecureBytes(record + 44, 4);
    mu::IntToTwoBytesBE(6, record + 48);
    for (int i = 0; i < 3; ++i)
        mu::IntToTwoBytesBE(s_CipherSuites[i].m_usCode, record + 50 + 2 * i);
    record[56] = 1;
    record[57] = 0;
    m_ucOfferedVersion[0] = 3;
    m_ucOfferedVersion[1] = 1;
    m_bClientHelloDone = true;
    UpdateHandshakeHash(record + 5, 53);
    SendPlainRecord(record, sizeof(record));
    Log(IBaseLogger::SEV_UNDEFINED, L"Sent Client Hello Message");
}

void CStdSecureSession::SendServerHello()
{
    std::uint8_t record[51];
    PutRecordHeader(record, TLS_CT_HANDSHAKE, m_ucMinorVersion, 46);
    PutHandshakeHeader(record + 5, HT_SERVER_HELLO, 42);
    record[9] = 3;
    record[10] = m_ucMinorVersion;
    SecureBytes(m_ucRandoms + 32, 32);
    std::memcpy(record + 11, m_ucRandoms + 32, 32);
    record[43] = 4;
    SecureBytes(record + 44, 4);
    mu::IntToTwoBytesBE(s_CipherSuites[m_iCipherSuite].m_usCode, record + 48);
    record[50] = 0;
    UpdateHandshakeHash(record + 5, 46);
    SendPlainRecord(record, sizeof(record));
    Log(IBaseLogger::SEV_UNDEFINED, L"Sent Server Hello Message");
}

void CStdSecureSession::SendCertificate()
{
    std::shared_ptr<const CTLSServerCredentials> credentials =
        m_spCredentials ? m_spCredentials : CTLSServerCredentials::GetCurrent();
    static const std::vector<std::uint8_t> none;
    const std::vector<std::uint8_t>& der = credentials ? credentials->GetCertificate() : none;
    const int n = static_cast<int>(der.size());
    // An empty list when there is no certificate; never a record beyond the limit.
    const int listLength = n > 0 && n + 10 <= MAX_RECORD_PLAINTEXT ? n + 3 : 0;
    std::vector<std::uint8_t> record(static_cast<size_t>(5 + 4 + 3 + listLength));
    PutRecordHeader(record.data(), TLS_CT_HANDSHAKE, m_ucMinorVersion, 4 + 3 + listLength);
    PutHandshakeHeader(record.data() + 5, HT_CERTIFICATE, 3 + listLength);
    mu::IntToThreeBytesBE(listLength, record.data() + 9);
    if (listLength > 0)
    {
        mu::IntToThreeBytesBE(n, record.data() + 12);
        std::memcpy(record.data() + 15, der.data(), der.size());
    }
    UpdateHandshakeHash(record.data() + 5, static_cast<int>(record.size()) - 5);
    SendPlainRecord(record.data(), static_cast<int>(record.size()));
    Log(IBaseLogger::SEV_STATUS, L"Sent Certificate Message");
}

void CStdSecureSession::SendEmptyClientCertificate()
{
    if (m_ucMinorVersion == 0)
    {
        // SSL 3.0 says "no certificate" with a warning alert instead.
        const std::uint8_t record[7] = {TLS_CT_ALERT, 3, 0, 0, 2, TLS_AL_WARNING, TLS_AD_NO_CERTIFICATE};
        SendPlainRecord(record, sizeof(record));
        return;
    }
    std::uint8_t record[12];
    PutRecordHeader(record, TLS_CT_HANDSHAKE, m_ucMinorVersion, 7);
    PutHandshakeHeader(record + 5, HT_CERTIFICATE, 3);
    mu::IntToThreeBytesBE(0, record + 9);
    UpdateHandshakeHash(record + 5, 7);
    SendPlainRecord(record, sizeof(record));
    Log(IBaseLogger::SEV_STATUS, L"Sent Certificate Message");
}

void CStdSecureSession::SendServerHelloDone()
{
    std::uint8_t record[9];
    PutRecordHeader(record, TLS_CT_HANDSHAKE, m_ucMinorVersion, 4);
    PutHandshakeHeader(record + 5, HT_SERVER_HELLO_DONE, 0);
    UpdateHandshakeHash(record + 5, 4);
    SendPlainRecord(record, sizeof(record));
    Log(IBaseLogger::SEV_UNDEFINED, L"Sent Server Hello Done Message");
}

bool CStdSecureSession::HandleClientKeyExchange(std::uint8_t* body, int length)
{
    const rsa_public_key& pub = m_spCredentials->GetPublicKey();
    const rsa_private_key& priv = m_spCredentials->GetPrivateKey();
    const int k = static_cast<int>(pub.size);
    const std::uint8_t* cipher = body;
    int cipherLength = length;
    bool wellFormed = true;
    if (m_ucMinorVersion != 0)
    {
        const int prefixed = length >= 2 ? mu::TwoBytesToIntBE(body) : -1;
        if (prefixed != length - 2)
        {
            if (WillLog(IBaseLogger::SEV_WARNING))
            {
                CXMLLogMessage record(L"Invalid cipher length");
                record.AddParameter(L"Cipher-length", prefixed);
                record.AddParameter(L"Total-length", length);
                record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
            wellFormed = false;
        }
        cipher = body + 2;
        cipherLength = length - 2;
    }
    if (wellFormed && cipherLength != k)
    {
        if (WillLog(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Invalid cipher length");
            record.AddParameter(L"Cipher-length", cipherLength);
            record.AddParameter(L"Key-length", k);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        wellFormed = false;
    }
    // Whatever fails from here on - padding, length, version bytes - the handshake goes on
    // with a random secret and fails at the Finished check: no early answer tells the
    // peer which part was wrong.
    std::uint8_t* secret = m_mbpPreMasterSecret.Resize(PRE_MASTER_SIZE);
    if (!secret)
        return false;
    SecureBytes(secret, PRE_MASTER_SIZE);
    if (wellFormed)
    {
        std::uint8_t decrypted[PRE_MASTER_SIZE];
        std::memset(decrypted, 0, sizeof(decrypted));
        mpz_t c;
        mpz_init(c);
        nettle_mpz_set_str_256_u(c, static_cast<size_t>(cipherLength), cipher);
        int ok = rsa_sec_decrypt(&pub, &priv, nullptr, mu::SecureRandomForNettle, PRE_MASTER_SIZE, decrypted, c);
        mpz_clear(c);
        const unsigned int versionDiff =
            static_cast<unsigned int>(decrypted[0] ^ m_ucOfferedVersion[0]) |
            static_cast<unsigned int>(decrypted[1] ^ m_ucOfferedVersion[1]);
        const int versionOk = static_cast<int>(((versionDiff | (0u - versionDiff)) >> 31) ^ 1u);
        cnd_memcpy(ok & versionOk, secret, decrypted, PRE_MASTER_SIZE);
        volatile std::uint8_t* wipe = decrypted;
        for (int i = 0; i < PRE_MASTER_SIZE; ++i)
            wipe[i] = 0;
    }
    m_bPreMasterSecretPresent = true;
    Log(IBaseLogger::SEV_STATUS, L"Client Key Exchange Accepted");
    return true;
}

bool CStdSecureSession::HandleFinishedHandshakeMessage(std::uint8_t* body, int length)
{
    const int expectedLength = m_ucMinorVersion == 0 ? mu::SSL_VERIFY_DATA_SIZE : mu::TLS_VERIFY_DATA_SIZE;
    const std::uint8_t* expected = m_bServerRole ? m_ucClientVerifyData : m_ucServerVerifyData;
    if (length == expectedLength && memeql_sec(body, expected, static_cast<size_t>(expectedLength)))
    {
        Log(IBaseLogger::SEV_STATUS, L"Finished Handshake Verified");
        return true;
    }
    Log(IBaseLogger::SEV_ERROR, L"Failed to verify finished message");
    return false;
}

void CStdSecureSession::HandleServerHello(std::uint8_t* body, int length)
{
    m_bSuiteAgreed = false;
    if (length < 2 + 32 + 1 || length < 2 + 32 + 1 + body[34] + 3 || body[34] > 32)
    {
        Log(IBaseLogger::SEV_ERROR, L"Malformed Server Hello");
        return;
    }
    const int major = body[0];
    const int minor = body[1];
    std::memcpy(m_ucRandoms + 32, body + 2, 32);
    const int p = 2 + 32 + 1 + body[34];
    const std::uint16_t code = static_cast<std::uint16_t>(mu::TwoBytesToIntBE(body + p));
    const int compression = body[p + 2];
    m_iCipherSuite = FindSupportedCipherSuite(code);
    // Only the versions offered: SSL 3.0 and TLS 1.0.
    if (m_iCipherSuite < 0 || compression != 0 || major != 3 || minor > 1)
    {
        if (WillLog(IBaseLogger::SEV_ERROR))
        {
            CXMLLogMessage record(L"Invalid server cipher and/or compression method");
            record.AddParameter(L"Cipher0", static_cast<int>(code >> 8));
            record.AddParameter(L"Cipher1", static_cast<int>(code & 0xFF));
            record.AddParameter(L"Compression-Method", compression);
            record.AddParameter(L"Server-Major", major);
            record.AddParameter(L"Server-Minor", minor);
            record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
        }
        return;
    }
    m_ucMinorVersion = static_cast<std::uint8_t>(minor);
    m_iCipherKind = s_CipherSuites[m_iCipherSuite].m_iCipherKind;
    m_bSuiteAgreed = CreateCipher();
    if (WillLog(IBaseLogger::SEV_STATUS))
    {
        CXMLLogMessage record(L"Received Server Hello");
        record.AddParameter(L"Client-Minor", minor);
        record.AddParameter(L"Protocol-Minor", static_cast<int>(m_ucMinorVersion));
        record.AddParameter(L"Suite-Code", static_cast<int>(code));
        record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
    }
}

void CStdSecureSession::HandleCertificate(std::uint8_t* body, int length)
{
    if (length < 3)
        return;
    const int listLength = mu::ThreeBytesToIntBE(body, false);
    if (listLength > length - 3)
        return;  // a list running past the message is ignored
    std::vector<std::vector<std::uint8_t>> chain;
    int p = 3;
    const int end = 3 + listLength;
    while (end - p >= 3)
    {
        const int n = mu::ThreeBytesToIntBE(body + p, false);
        if (n > end - p - 3)
            break;
        chain.emplace_back(body + p + 3, body + p + 3 + n);
        p += 3 + n;
    }
    if (!chain.empty())
        m_vServerCertificates = std::move(chain);
    if (WillLog(IBaseLogger::SEV_STATUS))
    {
        CXMLLogMessage record(L"Received Certificates");
        record.AddParameter(L"count", static_cast<int>(m_vServerCertificates.size()));
        record.AddParameter(L"total-size", listLength);
        record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
    }
}

bool CStdSecureSession::VerifyServerCertificates()
{
    std::string error;
    if (CCertificateVerifier::Get().Verify(m_vServerCertificates, m_sPeerHostName,
                                           static_cast<long long>(std::time(nullptr)), error))
        return true;
    if (WillLog(IBaseLogger::SEV_ERROR))
    {
        CXMLLogMessage record(L"Server certificate not trusted");
        record.AddParameter(L"Reason", error.c_str());
        record.AddParameter(L"Host", m_sPeerHostName.c_str());
        record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
    }
    return false;
}

void CStdSecureSession::CreatePreMasterSecret()
{
    std::uint8_t* secret = m_mbpPreMasterSecret.Resize(PRE_MASTER_SIZE);
    if (!secret)
        return;
    // The version offered in the client hello (always 3.1 in this session's own hello).
    secret[0] = m_ucOfferedVersion[0];
    secret[1] = m_ucOfferedVersion[1];
    SecureBytes(secret + 2, PRE_MASTER_SIZE - 2);
    m_bPreMasterSecretPresent = true;
}

bool CStdSecureSession::FindPublicKey(const std::uint8_t* der, unsigned length, rsa_public_key* key)
{
    asn1_der_iterator i;
    asn1_iterator_result r = asn1_der_iterator_first(&i, length, der);
    return FindKeyAtLevel(i, r, key, 0);
}

bool CStdSecureSession::SendClientKeyExchange()
{
    rsa_public_key key;
    rsa_public_key_init(&key);
    const std::vector<std::uint8_t>& certificate = m_vServerCertificates.front();
    if (!FindPublicKey(certificate.data(), static_cast<unsigned>(certificate.size()), &key))
    {
        rsa_public_key_clear(&key);
        Log(IBaseLogger::SEV_WARNING, L"Failed to find server public key in certificate");
        return false;
    }
    const int k = static_cast<int>(key.size);
    bool ok = k > PRE_MASTER_SIZE + 3 && m_bPreMasterSecretPresent;
    std::vector<std::uint8_t> record;
    if (ok)
    {
        const int prefix = m_ucMinorVersion != 0 ? 2 : 0;
        const int bodyLength = k + prefix;
        record.assign(static_cast<size_t>(5 + 4 + bodyLength), 0);
        PutRecordHeader(record.data(), TLS_CT_HANDSHAKE, m_ucMinorVersion, 4 + bodyLength);
        PutHandshakeHeader(record.data() + 5, HT_CLIENT_KEY_EXCHANGE, bodyLength);
        if (prefix)
            mu::IntToTwoBytesBE(static_cast<unsigned int>(k), record.data() + 9);
        mpz_t c;
        mpz_init(c);
        // PKCS #1 v1.5 padding with non-zero random bytes from the secure generator.
        ok = rsa_encrypt(&key, nullptr, mu::SecureRandomForNettle, PRE_MASTER_SIZE, m_mbpPreMasterSecret.GetData(),
                         c) != 0;
        if (ok)
            nettle_mpz_get_str_256(static_cast<size_t>(k), record.data() + 9 + prefix, c);  // k bytes, zeros first
        mpz_clear(c);
    }
    rsa_public_key_clear(&key);
    if (!ok)
        return false;
    UpdateHandshakeHash(record.data() + 5, static_cast<int>(record.size()) - 5);
    ok = SendPlainRecord(record.data(), static_cast<int>(record.size()));
    Log(IBaseLogger::SEV_UNDEFINED, L"Sent Client Key Exchange Message");
    return ok;
}

void CStdSecureSession::ChangeCipher()
{
    CMutexProtection write(m_meWrite, WAIT_FOREVER);
    if (m_bOwnCipherChanged)
        return;
    std::uint8_t record[6];
    PutRecordHeader(record, TLS_CT_CHANGE_CIPHER_SPEC, m_ucMinorVersion, 1);
    record[5] = 1;
    if (m_piicInnerConnection)
        m_piicInnerConnection->Send(record, sizeof(record), nullptr);
    m_bOwnCipherChanged = true;
    write.Unlock();
    Log(IBaseLogger::SEV_STATUS, L"Sent Change Cipher Message");
}

bool CStdSecureSession::FinishHandshake(bool addToHash)
{
    const int v = m_ucMinorVersion == 0 ? mu::SSL_VERIFY_DATA_SIZE : mu::TLS_VERIFY_DATA_SIZE;
    std::uint8_t message[HANDSHAKE_HEADER_SIZE + mu::SSL_VERIFY_DATA_SIZE];
    PutHandshakeHeader(message, HT_FINISHED, v);
    std::memcpy(message + HANDSHAKE_HEADER_SIZE, m_bServerRole ? m_ucServerVerifyData : m_ucClientVerifyData,
                static_cast<size_t>(v));
    if (addToHash)
        UpdateHandshakeHash(message, HANDSHAKE_HEADER_SIZE + v);
    const bool ok = EncodeAndSendContent(TLS_CT_HANDSHAKE, HANDSHAKE_HEADER_SIZE + v, message, nullptr);
    Log(IBaseLogger::SEV_STATUS, L"Sent Handshake Finish Message");
    return ok;
}
